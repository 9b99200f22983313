/*
 * Stores a set of paths as a tree of nodes keyed by name, in which a terminator flag marks each
 * node where a stored path ends. Matchers share subtrees through shared pointers, so a change
 * copies the shared nodes on its way down and leaves other matchers as they were. Two rules hold
 * between calls: an empty set has a null root, and a node with no children is a terminator. Adding
 * and removing consult match() first, so calls that would change nothing return before any node is
 * copied. The raw iterator walks every node depth first, and the plain iterator stops only at
 * terminators.
 */
#include "Tamrel/PathMatcher.h"

namespace Tamrel
{

namespace
{

// `node` must be the pointer held by the parent or the matcher, since the copy replaces it in
// place. The parent must already be writable, so callers work from the root down; starting lower
// would change a node that other matchers still reach.
template<typename NodePtr>
auto *writableNode( NodePtr &node )
{
    // Nodes may be shared with other matchers (or other places of this
    // one): copy before changing. The copy is shallow, so the children
    // become shared in turn and are copied only if changed too.
    if( node.use_count() > 1 )
    {
        node = std::make_shared<typename NodePtr::element_type>( *node );
    }
    return node.get();
}

} // namespace

PathMatcher::PathMatcher( const std::vector<std::string> &paths )
{
    for( const auto &p : paths )
    {
        addPath( p );
    }
}

// Empty names are dropped, so "/a//b/" and "a/b" both give { a, b }, while "" and "/" give the
// empty path, which stands for the root.
Path PathMatcher::stringToPath( const std::string &path )
{
    Path result;
    std::size_t start = 0;
    while( start <= path.size() )
    {
        std::size_t end = path.find( '/', start );
        if( end == std::string::npos )
        {
            end = path.size();
        }
        // Two adjacent slashes leave end == start. In "/a//b" the (start, end) pairs are (0,0),
        // (1,2), (3,3) and (4,5), so only "a" and "b" are kept.
        if( end > start )
        {
            result.emplace_back( path.c_str() + start, end - start );
        }
        start = end + 1;
    }
    return result;
}

std::string PathMatcher::pathToString( const Path &path )
{
    if( path.empty() )
    {
        return "/";
    }
    std::string result;
    for( const auto &name : path )
    {
        result += "/";
        result += name.string();
    }
    return result;
}

bool PathMatcher::addPath( const Path &path )
{
    // Testing first means that adding a path twice copies no shared nodes.
    if( match( path ) & ExactMatch )
    {
        return false;
    }
    if( !m_root )
    {
        m_root = std::make_shared<Node>();
    }
    Node *node = writableNode( m_root );
    for( const auto &name : path )
    {
        // A reference into the map is needed here: writableNode() may replace the pointer, and the
        // replacement has to land in the parent. A missing name gets a null slot, filled just
        // below.
        std::shared_ptr<Node> &child = node->children[name];
        if( !child )
        {
            child = std::make_shared<Node>();
        }
        node = writableNode( child );
    }
    // For an empty path the loop has not run, so this marks the root and "/" itself is stored.
    node->terminator = true;
    return true;
}

bool PathMatcher::addPath( const std::string &path )
{
    return addPath( stringToPath( path ) );
}

namespace
{

// Removes `path[depth:]` below `node`: only the path itself, or with
// `prune` everything below it too. Nodes left without a reason to exist are
// erased on the way back up. Returns true when anything was removed.
template<typename NodePtr>
bool removeBelow( NodePtr &node, const Path &path, std::size_t depth, bool prune )
{
    // The copy is made before the path is known to exist, and `node` must not be null. Both
    // callers rule out these cases with match().
    auto *n = writableNode( node );
    if( depth == path.size() )
    {
        // Having children is enough to count as a removal when pruning, because a subtree without
        // any stored path is not kept.
        const bool removed = n->terminator || ( prune && !n->children.empty() );
        n->terminator = false;
        if( prune )
        {
            n->children.clear();
        }
        return removed;
    }
    auto it = n->children.find( path[depth] );
    if( it == n->children.end() )
    {
        return false;
    }
    const bool removed = removeBelow( it->second, path, depth + 1, prune );
    // Looked at only after the recursion, which may have replaced or emptied the child. If /a/b/c
    // is the only path, c is erased from b, then b from a, then a from the root.
    if( !it->second->terminator && it->second->children.empty() )
    {
        n->children.erase( it );
    }
    return removed;
}

} // namespace

bool PathMatcher::removePath( const Path &path )
{
    // This also guarantees a root for the code below, since a null root gives NoMatch.
    if( !( match( path ) & ExactMatch ) )
    {
        return false;
    }
    removeBelow( m_root, path, 0, false );
    // The root has no parent to erase it, so the caller does. An empty root left in place would
    // compare unequal to the null root of another empty matcher.
    if( !m_root->terminator && m_root->children.empty() )
    {
        m_root.reset();
    }
    return true;
}

bool PathMatcher::removePath( const std::string &path )
{
    return removePath( stringToPath( path ) );
}

bool PathMatcher::prune( const Path &path )
{
    // A descendant alone is enough: with only /a/b stored, pruning /a removes it. An ancestor
    // alone is not: with only /a stored, pruning /a/b changes nothing.
    if( !( match( path ) & ( ExactMatch | DescendantMatch ) ) )
    {
        return false;
    }
    removeBelow( m_root, path, 0, true );
    if( !m_root->terminator && m_root->children.empty() )
    {
        m_root.reset();
    }
    return true;
}

bool PathMatcher::prune( const std::string &path )
{
    return prune( stringToPath( path ) );
}

namespace
{

// Merges `source` into `destination`; true when a path was new. Where the
// destination has nothing, the source's subtree is shared, not copied.
template<typename NodePtr>
bool mergeInto( NodePtr &destination, const NodePtr &source )
{
    // The same node on both sides means the same paths, so whole shared subtrees are skipped
    // without a walk.
    if( !source || destination == source )
    {
        return false;
    }
    if( !destination )
    {
        // Reporting true without looking inside relies on a source subtree always holding at least
        // one path.
        destination = source;
        return true;
    }
    auto *d = writableNode( destination );
    bool added = false;
    if( source->terminator && !d->terminator )
    {
        d->terminator = true;
        added = true;
    }
    for( const auto &child : source->children )
    {
        // The recursive call stands to the left of || so that it runs for each child even after
        // something was added. A name new to the destination arrives as a null slot and takes the
        // source's subtree.
        added = mergeInto( d->children[child.first], child.second ) || added;
    }
    return added;
}

// Removes every path of `source` from `destination`; true when any was in.
template<typename NodePtr>
bool removeFrom( NodePtr &destination, const NodePtr &source )
{
    if( !destination || !source )
    {
        return false;
    }
    if( destination == source )
    {
        // Both sides share this node, so all of it goes. The null pointer left behind is erased by
        // the calling level, or is simply the empty matcher at the root.
        destination.reset();
        return true;
    }
    bool removed = false;
    auto *d = writableNode( destination );
    if( source->terminator && d->terminator )
    {
        d->terminator = false;
        removed = true;
    }
    for( const auto &child : source->children )
    {
        auto it = d->children.find( child.first );
        if( it == d->children.end() )
        {
            continue;
        }
        removed = removeFrom( it->second, child.second ) || removed;
        // The null test must come first, as the call above may have reset the pointer.
        if( !it->second || ( !it->second->terminator && it->second->children.empty() ) )
        {
            d->children.erase( it );
        }
    }
    return removed;
}

// Walks both child maps in step, which works because equal sets of names are iterated in the same
// order. The size test beforehand is what lets `ib` advance without an end check of its own.
template<typename NodePtr>
bool equalNodes( const NodePtr &a, const NodePtr &b )
{
    if( a == b )
    {
        return true;
    }
    if( !a || !b || a->terminator != b->terminator || a->children.size() != b->children.size() )
    {
        return false;
    }
    auto ia = a->children.begin();
    auto ib = b->children.begin();
    for( ; ia != a->children.end(); ++ia, ++ib )
    {
        if( ia->first != ib->first || !equalNodes( ia->second, ib->second ) )
        {
            return false;
        }
    }
    return true;
}

} // namespace

bool PathMatcher::addPaths( const PathMatcher &other, const Path &prefix )
{
    if( !other.m_root )
    {
        return false;
    }
    // Build the prefix chain over the other matcher's root, then merge it.
    std::shared_ptr<Node> grafted = other.m_root;
    // Runs from the last name to the first: for the prefix /a/b it makes { b: root }, then { a: {
    // b: root } }. `grafted` holds an extra reference to the other root, so when `other` is this
    // matcher the merge copies the root and the source stays unchanged.
    for( auto it = prefix.rbegin(); it != prefix.rend(); ++it )
    {
        auto parent = std::make_shared<Node>();
        parent->children[*it] = grafted;
        grafted = parent;
    }
    return mergeInto( m_root, grafted );
}

bool PathMatcher::removePaths( const PathMatcher &other )
{
    const bool removed = removeFrom( m_root, other.m_root );
    if( m_root && !m_root->terminator && m_root->children.empty() )
    {
        m_root.reset();
    }
    return removed;
}

// The result shares the node found, and its paths are relative to `root`: with /a/b stored, the
// subtree of /a holds /b and that of /a/b holds "/". A missing root gives an empty matcher.
PathMatcher PathMatcher::subTree( const Path &root ) const
{
    PathMatcher result;
    const std::shared_ptr<Node> *node = &m_root;
    for( const auto &name : root )
    {
        if( !*node )
        {
            return result;
        }
        auto it = ( *node )->children.find( name );
        if( it == ( *node )->children.end() )
        {
            return result;
        }
        node = &it->second;
    }
    result.m_root = *node;
    return result;
}

PathMatcher PathMatcher::subTree( const std::string &root ) const
{
    return subTree( stringToPath( root ) );
}

std::size_t PathMatcher::size() const
{
    std::size_t result = 0;
    // Counts by walking every node, so the cost grows with the tree and the result is worth
    // keeping in a loop.
    for( RawIterator it = rawBegin(), e = rawEnd(); it != e; ++it )
    {
        result += it.exactMatch();
    }
    return result;
}

// The result is a set of bits. With /a and /a/b/c stored, matching /a/b sets AncestorMatch on
// leaving a, then DescendantMatch at b, which has a child but is no terminator. If a name is
// missing, only the ancestors met so far are reported.
unsigned PathMatcher::match( const Path &path ) const
{
    if( !m_root )
    {
        return NoMatch;
    }
    unsigned result = NoMatch;
    const Node *node = m_root.get();
    for( const auto &name : path )
    {
        if( node->terminator )
        {
            result |= AncestorMatch;
        }
        auto it = node->children.find( name );
        if( it == node->children.end() )
        {
            return result;
        }
        node = it->second.get();
    }
    if( node->terminator )
    {
        result |= ExactMatch;
    }
    if( !node->children.empty() )
    {
        result |= DescendantMatch;
    }
    return result;
}

unsigned PathMatcher::match( const std::string &path ) const
{
    return match( stringToPath( path ) );
}

// Appends to `paths` without clearing it first.
void PathMatcher::paths( std::vector<std::string> &paths ) const
{
    for( const Path &p : *this )
    {
        paths.push_back( pathToString( p ) );
    }
}

bool PathMatcher::operator==( const PathMatcher &other ) const
{
    return equalNodes( m_root, other.m_root );
}

PathMatcher::Iterator PathMatcher::begin() const
{
    return Iterator( rawBegin() );
}

PathMatcher::Iterator PathMatcher::end() const
{
    return Iterator( rawEnd() );
}

// The iterator gets a plain pointer that keeps no node alive, so the matcher must outlive it and
// stay unchanged meanwhile.
PathMatcher::RawIterator PathMatcher::rawBegin() const
{
    return RawIterator( m_root.get() );
}

PathMatcher::RawIterator PathMatcher::rawEnd() const
{
    return RawIterator();
}

//////////////////////////////////////////////////////////////////////////
// Iterators
//////////////////////////////////////////////////////////////////////////

PathMatcher::RawIterator::RawIterator( const Node *root )
{
    // A null root leaves the stack empty, which is the end position. Otherwise the stack has one
    // frame more than the path has names, because the root has none.
    if( root )
    {
        m_stack.push_back( Frame{ root, root->children.begin() } );
    }
}

PathMatcher::RawIterator &PathMatcher::RawIterator::operator++()
{
    if( m_stack.empty() )
    {
        return *this;
    }
    // Moving the current frame to the end of its children makes the next step leave this subtree
    // unvisited. The flag is used up by one step.
    if( m_pruned )
    {
        m_pruned = false;
        m_stack.back().next = m_stack.back().node->children.end();
    }
    while( !m_stack.empty() )
    {
        Frame &frame = m_stack.back();
        if( frame.next != frame.node->children.end() )
        {
            // The parent moves on to the next sibling before the child is pushed, so the walk
            // resumes there once the child's frame is popped. With /a/b and /c stored, the order
            // is /, /a, /a/b, /c.
            auto child = frame.next++;
            m_path.push_back( child->first );
            const Node *node = child->second.get();
            m_stack.push_back( Frame{ node, node->children.begin() } );
            return *this;
        }
        m_stack.pop_back();
        // The last frame popped is the root's, which never added a name.
        if( !m_stack.empty() )
        {
            m_path.pop_back();
        }
    }
    return *this;
}

bool PathMatcher::RawIterator::operator==( const RawIterator &other ) const
{
    // Nodes may be shared between places of one tree, so the position is
    // told by the path, not the node.
    if( m_stack.empty() || other.m_stack.empty() )
    {
        // All end positions are equal, whichever tree they came from.
        return m_stack.empty() == other.m_stack.empty();
    }
    return m_stack.size() == other.m_stack.size() && m_stack.front().node == other.m_stack.front().node &&
           m_path == other.m_path;
}

bool PathMatcher::RawIterator::exactMatch() const
{
    return !m_stack.empty() && m_stack.back().node->terminator;
}

PathMatcher::Iterator::Iterator( const RawIterator &raw ) : m_raw( raw )
{
    if( m_raw != RawIterator() && !m_raw.exactMatch() )
    {
        ++( *this );
    }
}

// Steps at least once to leave the current match. The end test is needed because exactMatch() is
// false at the end, where the loop would otherwise spin for ever.
PathMatcher::Iterator &PathMatcher::Iterator::operator++()
{
    const RawIterator end;
    do
    {
        ++m_raw;
    } while( m_raw != end && !m_raw.exactMatch() );
    return *this;
}

} // namespace Tamrel
