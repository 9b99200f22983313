/*
 * Checks a matcher that holds a set of paths and says how a queried path stands to its members:
 * equal to one, above one, below one, or several of these at once. The tests build matchers from
 * path texts, change them, and compare match bits, return values and listed members with fixed
 * expectations. Sub-trees, grafts and copies are changed on one side and read on the other, to
 * check that they stay independent.
 */
#include "Tamrel/PathMatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Tamrel;

namespace
{

// Keeps the order in which paths() delivers the members, so a comparison with a literal list
// checks order as well as content.
std::vector<std::string> pathsOf( const PathMatcher &m )
{
    std::vector<std::string> result;
    m.paths( result );
    return result;
}

TEST( PathMatcherTest, MatchBits )
{
    // "/a/b/c" shows why the bits combine: it is no member, but "/a/b/c/d" lies below it and
    // "/a/b" above it, which gives D | A.
    const PathMatcher m( std::vector<std::string>{ "/a/b", "/a/b/c/d", "/x" } );
    constexpr unsigned D = PathMatcher::DescendantMatch, E = PathMatcher::ExactMatch, A = PathMatcher::AncestorMatch;
    const std::pair<const char *, unsigned> cases[] = {
        { "/", D },
        { "/a", D },
        { "/a/b", D | E },
        { "/a/b/c", D | A },
        { "/a/b/c/d", E | A },
        { "/a/b/c/d/e", A },
        { "/a/b/z", A },
        { "/a/z", PathMatcher::NoMatch },
        { "/x", E },
        { "/x/y/z", A },
        { "/y", PathMatcher::NoMatch },
    };
    for( const auto &c : cases )
    {
        EXPECT_EQ( m.match( c.first ), c.second ) << c.first;
        EXPECT_EQ( m.match( PathMatcher::stringToPath( c.first ) ), c.second ) << c.first;
    }
    // An empty matcher does not match even the root; "/" has to be added as a member, as below,
    // before it does.
    EXPECT_EQ( PathMatcher().match( "/" ), PathMatcher::NoMatch );

    PathMatcher root;
    root.addPath( "/" );
    EXPECT_EQ( root.match( "/" ), E );
    EXPECT_EQ( root.match( "/anything" ), A );
}

TEST( PathMatcherTest, AddRemovePruneAndSize )
{
    PathMatcher m;
    EXPECT_TRUE( m.isEmpty() );
    EXPECT_TRUE( m.addPath( "/a/b" ) );
    EXPECT_FALSE( m.addPath( "/a/b" ) );
    EXPECT_FALSE( m.addPath( Path{ "a", "b" } ) );
    EXPECT_TRUE( m.addPath( "/a/b/c" ) );
    EXPECT_TRUE( m.addPath( "/a" ) );
    EXPECT_EQ( m.size(), 3u );

    // Neither is a member: "/a/z" was never added, and "/" is only on the way to "/a", so both
    // calls return false.
    EXPECT_FALSE( m.removePath( "/a/z" ) );
    EXPECT_FALSE( m.removePath( "/" ) );
    EXPECT_TRUE( m.removePath( "/a/b" ) );
    EXPECT_FALSE( m.removePath( "/a/b" ) );
    // The path below the removed one stays, and so the node above it.
    EXPECT_EQ( m.match( "/a/b" ), unsigned( PathMatcher::DescendantMatch | PathMatcher::AncestorMatch ) );
    EXPECT_EQ( pathsOf( m ), ( std::vector<std::string>{ "/a", "/a/b/c" } ) );

    // Once "/a/b/c" is gone, "/a/b" leads to no member, so its node has to go as well; otherwise
    // "/a" would still report DescendantMatch.
    EXPECT_TRUE( m.removePath( "/a/b/c" ) );
    // No dead branch is left behind.
    EXPECT_EQ( m.match( "/a" ), unsigned( PathMatcher::ExactMatch ) );
    EXPECT_TRUE( m.removePath( "/a" ) );
    EXPECT_TRUE( m.isEmpty() );
    EXPECT_EQ( m, PathMatcher() );

    m.addPath( "/p/q" );
    m.addPath( "/p/q/r" );
    m.addPath( "/p/s" );
    // Unlike removePath, prune takes the members below too: "/p/q" and "/p/q/r" go in one call and
    // "/p/s" stays.
    EXPECT_TRUE( m.prune( "/p/q" ) );
    EXPECT_EQ( pathsOf( m ), ( std::vector<std::string>{ "/p/s" } ) );
    EXPECT_FALSE( m.prune( "/p/q" ) );
    EXPECT_TRUE( m.prune( "/" ) );
    EXPECT_TRUE( m.isEmpty() );
}

TEST( PathMatcherTest, SubTreeAndAddPathsShareWithoutAliasing )
{
    PathMatcher m( std::vector<std::string>{ "/a/b", "/a/b/c", "/a/d", "/e" } );
    PathMatcher sub = m.subTree( "/a" );
    EXPECT_EQ( pathsOf( sub ), ( std::vector<std::string>{ "/b", "/b/c", "/d" } ) );
    // Results are relative to the requested location, so the member "/a/b" itself becomes "/".
    EXPECT_EQ( pathsOf( m.subTree( "/a/b" ) ), ( std::vector<std::string>{ "/", "/c" } ) );
    EXPECT_TRUE( m.subTree( "/none" ).isEmpty() );
    EXPECT_TRUE( m.subTree( "/e/f" ).isEmpty() );
    EXPECT_EQ( m.subTree( "/" ), m );

    // Changing the sub-tree leaves the original alone, and the other way.
    sub.addPath( "/new" );
    sub.removePath( "/b" );
    EXPECT_EQ( m.match( "/a/new" ), unsigned( PathMatcher::NoMatch ) );
    EXPECT_EQ( m.match( "/a/b" ) & PathMatcher::ExactMatch, unsigned( PathMatcher::ExactMatch ) );
    m.removePath( "/a/d" );
    EXPECT_EQ( sub.match( "/d" ), unsigned( PathMatcher::ExactMatch ) );

    PathMatcher target( std::vector<std::string>{ "/x/b" } );
    const PathMatcher source( std::vector<std::string>{ "/b", "/b/c", "/k" } );
    // "/b" lands on the existing "/x/b", but "/x/b/c" and "/x/k" are new, so the call reports a
    // change; repeating it adds nothing and returns false.
    EXPECT_TRUE( target.addPaths( source, Path{ "x" } ) );
    EXPECT_EQ( pathsOf( target ), ( std::vector<std::string>{ "/x/b", "/x/b/c", "/x/k" } ) );
    EXPECT_FALSE( target.addPaths( source, Path{ "x" } ) );
    EXPECT_FALSE( target.addPaths( PathMatcher() ) );
    EXPECT_TRUE( target.addPaths( source ) );
    EXPECT_EQ( target.size(), 6u );

    // The grafted copies stay independent of each other and of the source.
    target.addPath( "/x/k/deep" );
    target.removePath( "/b/c" );
    EXPECT_EQ( pathsOf( source ), ( std::vector<std::string>{ "/b", "/b/c", "/k" } ) );
    EXPECT_EQ( target.match( "/k/deep" ), unsigned( PathMatcher::AncestorMatch ) );
    EXPECT_EQ( target.match( "/x/b/c" ), unsigned( PathMatcher::ExactMatch | PathMatcher::AncestorMatch ) );

    PathMatcher removal = target;
    // "/b/c" already left target above, so only "/b" and "/k" go here; removing some of the
    // source's paths is enough for true.
    EXPECT_TRUE( removal.removePaths( source ) );
    EXPECT_EQ( pathsOf( removal ), ( std::vector<std::string>{ "/x/b", "/x/b/c", "/x/k", "/x/k/deep" } ) );
    EXPECT_FALSE( removal.removePaths( source ) );
    EXPECT_EQ( target.size(), 6u );
}

TEST( PathMatcherTest, IterationIsSortedAndPrunable )
{
    // Added out of order, and with names interned in another order.
    const PathMatcher m( std::vector<std::string>{ "/b/z", "/a", "/b", "/a/c/d", "/b/y" } );
    std::vector<std::string> members;
    for( const Path &p : m )
    {
        members.push_back( PathMatcher::pathToString( p ) );
    }
    EXPECT_EQ( members, ( std::vector<std::string>{ "/a", "/a/c/d", "/b", "/b/y", "/b/z" } ) );

    std::vector<std::pair<std::string, bool>> nodes;
    // Raw iteration also visits nodes that are not members, here "/" and "/a/c", and exactMatch()
    // tells them apart.
    for( auto it = m.rawBegin(); it != m.rawEnd(); ++it )
    {
        nodes.emplace_back( PathMatcher::pathToString( *it ), it.exactMatch() );
    }
    const std::vector<std::pair<std::string, bool>> expectedNodes = {
        { "/", false }, { "/a", true },   { "/a/c", false }, { "/a/c/d", true },
        { "/b", true }, { "/b/y", true }, { "/b/z", true },
    };
    EXPECT_EQ( nodes, expectedNodes );

    std::vector<std::string> pruned;
    for( auto it = m.rawBegin(); it != m.rawEnd(); ++it )
    {
        pruned.push_back( PathMatcher::pathToString( *it ) );
        // Pruning acts on the walk and not on the const matcher: the next increment skips what
        // lies below the current node.
        if( it->size() == 1 )
        {
            it.prune();
        }
    }
    EXPECT_EQ( pruned, ( std::vector<std::string>{ "/", "/a", "/b" } ) );

    std::vector<std::string> prunedMembers;
    for( auto it = m.begin(); it != m.end(); ++it )
    {
        prunedMembers.push_back( PathMatcher::pathToString( *it ) );
        if( *it == Path{ "a" } )
        {
            it.prune();
        }
    }
    EXPECT_EQ( prunedMembers, ( std::vector<std::string>{ "/a", "/b", "/b/y", "/b/z" } ) );

    EXPECT_EQ( PathMatcher().begin(), PathMatcher().end() );
    EXPECT_EQ( PathMatcher().rawBegin(), PathMatcher().rawEnd() );
}

TEST( PathMatcherTest, EqualityAndPathTexts )
{
    PathMatcher a( std::vector<std::string>{ "/a/b", "/c" } );
    PathMatcher b;
    b.addPath( "/c" );
    b.addPath( "/a/b" );
    EXPECT_EQ( a, b );
    b.addPath( "/a" );
    EXPECT_NE( a, b );
    // "/a" stays a node because of "/a/b" and only stops being a member, which is enough to make
    // the two equal again.
    b.removePath( "/a" );
    EXPECT_EQ( a, b );

    EXPECT_EQ( PathMatcher::stringToPath( "/a//b/" ), ( Path{ "a", "b" } ) );
    // The empty text and "/" both give the empty path, which is written back as "/".
    EXPECT_EQ( PathMatcher::stringToPath( "" ), Path() );
    EXPECT_EQ( PathMatcher::stringToPath( "/" ), Path() );
    EXPECT_EQ( PathMatcher::pathToString( Path() ), "/" );
    EXPECT_EQ( PathMatcher::pathToString( Path{ "a", "b" } ), "/a/b" );
}

} // namespace
