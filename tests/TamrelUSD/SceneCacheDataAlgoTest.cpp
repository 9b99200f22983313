/*
 * Checks the conversion of names and paths between their host form and an internal form, in which
 * a hyphen becomes five underscores, an opening parenthesis four and a closing one three. A table
 * drives both directions for names, while paths also gain the internal root in front on the way in
 * and lose it on the way out. Reading back takes the longest match from the left, so names with
 * adjacent substitutes may come back changed, and the table records what they become. The last
 * test runs the path conversions from several threads against a result computed beforehand.
 */
#include "TamrelUSD/SceneCacheDataAlgo.h"

#include <gtest/gtest.h>

#include <thread>

using namespace TamrelUSD;
using Tamrel::InternedString;

namespace
{

using Path = std::vector<InternedString>;

Path path( std::initializer_list<const char *> names )
{
    Path result;
    for( const char *n : names )
    {
        result.emplace_back( n );
    }
    return result;
}

// The internal form is both the expected output of the first conversion and the input of the
// second. The last column equals the first just for names that survive: "))" becomes six
// underscores, which are read as five and one and give "-_".
struct NameCase
{
    const char *host;
    const char *internal;
    const char *back; // what fromInternalName gives for `internal`
};

// Names that survive the trip, and the documented ones that do not: runs of
// substitutes next to each other are read back five, four, three at a time
// from the left.
const NameCase g_nameCases[] = {
    { "", "", "" },
    { "plain", "plain", "plain" },
    { "with_single__double_", "with_single__double_", "with_single__double_" },
    { "a-b(c)", "a_____b____c___", "a-b(c)" },
    { "node-1(copy)", "node_____1____copy___", "node-1(copy)" },
    { "a-b(1)", "a_____b____1___", "a-b(1)" },
    { "-_", "______", "-_" },
    { "(-", "_________", "-(" },
    { "))", "______", "-_" },
    { "_-", "______", "-_" },
};

} // namespace

TEST( SceneCacheDataAlgoTest, NamesConvertBothWays )
{
    for( const auto &c : g_nameCases )
    {
        SCOPED_TRACE( c.host );
        const std::string internal = SceneCacheDataAlgo::toInternalName( InternedString( c.host ) );
        EXPECT_EQ( internal, c.internal );
        EXPECT_EQ( SceneCacheDataAlgo::fromInternalName( InternedString( internal ) ), c.back );
    }
}

TEST( SceneCacheDataAlgoTest, UnderscoreRunsInHostNamesAreReadAsSubstitutes )
{
    EXPECT_EQ( SceneCacheDataAlgo::fromInternalName( InternedString( "a___b" ) ), "a)b" );
    EXPECT_EQ( SceneCacheDataAlgo::fromInternalName( InternedString( "a____b" ) ), "a(b" );
    // Six underscores are read as five, a hyphen, and the one left over stays an underscore. A run
    // of two, as in the next line, is too short to stand for a character.
    EXPECT_EQ( SceneCacheDataAlgo::fromInternalName( InternedString( "x______y" ) ), "x-_y" );
    EXPECT_EQ( SceneCacheDataAlgo::fromInternalName( InternedString( "a__b" ) ), "a__b" );
}

TEST( SceneCacheDataAlgoTest, InternalRoot )
{
    // The underscore runs in this name are two and one long, below the three at which reading back
    // starts to substitute.
    EXPECT_EQ( SceneCacheDataAlgo::internalRootName(), InternedString( "__TAMRELUSD_ROOT" ) );
    EXPECT_EQ( SceneCacheDataAlgo::internalRootNameToken().GetString(), "__TAMRELUSD_ROOT" );
    // The root name must pass the name rules unchanged, or paths would not
    // come back.
    EXPECT_EQ( SceneCacheDataAlgo::fromInternalName( SceneCacheDataAlgo::internalRootName() ), "__TAMRELUSD_ROOT" );
}

TEST( SceneCacheDataAlgoTest, Paths )
{
    EXPECT_TRUE( SceneCacheDataAlgo::toInternalPath( Path() ).empty() );
    EXPECT_EQ( SceneCacheDataAlgo::toInternalPath( path( { "a" } ) ), path( { "__TAMRELUSD_ROOT", "a" } ) );
    EXPECT_EQ( SceneCacheDataAlgo::toInternalPath( path( { "a", "b-1" } ) ),
               path( { "__TAMRELUSD_ROOT", "a", "b_____1" } ) );

    EXPECT_TRUE( SceneCacheDataAlgo::fromInternalPath( Path() ).empty() );
    EXPECT_TRUE( SceneCacheDataAlgo::fromInternalPath( path( { "__TAMRELUSD_ROOT" } ) ).empty() );
    EXPECT_EQ( SceneCacheDataAlgo::fromInternalPath( path( { "__TAMRELUSD_ROOT", "a", "b_____1" } ) ),
               path( { "a", "b-1" } ) );
    // The internal root is only recognised in first position.
    EXPECT_EQ( SceneCacheDataAlgo::fromInternalPath( path( { "a", "__TAMRELUSD_ROOT" } ) ),
               path( { "a", "__TAMRELUSD_ROOT" } ) );
    // A path that does not start with the internal root keeps every element.
    EXPECT_EQ( SceneCacheDataAlgo::fromInternalPath( path( { "a", "b____c___" } ) ), path( { "a", "b(c)" } ) );
}

TEST( SceneCacheDataAlgoTest, ConcurrentConversionsAgree )
{
    const Path host = path( { "set-01", "crate(2)", "lid" } );
    const Path expected = SceneCacheDataAlgo::toInternalPath( host );
    std::vector<std::thread> threads;
    // One counter per thread, sized before the first thread starts: no two threads write the same
    // element and the vector is not reallocated under them. The size must match the thread count
    // below.
    std::vector<int> failures( 8, 0 );
    for( int t = 0; t < 8; ++t )
    {
        // The index is captured by value because the loop changes it while the thread runs; the
        // rest is captured by reference and must outlive the threads.
        threads.emplace_back(
            [&, t]
            {
                for( int i = 0; i < 2000; ++i )
                {
                    const Path internal = SceneCacheDataAlgo::toInternalPath( host );
                    if( internal != expected || SceneCacheDataAlgo::fromInternalPath( internal ) != host )
                    {
                        ++failures[t];
                    }
                }
            } );
    }
    // The counters may be read only after the joins, and destroying a thread that is still
    // joinable would end the program.
    for( auto &t : threads )
    {
        t.join();
    }
    for( int f : failures )
    {
        EXPECT_EQ( f, 0 );
    }
}
