#ifndef TAMREL_PATHMATCHER_H
#define TAMREL_PATHMATCHER_H

#include "Tamrel/InternedString.h"

#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tamrel
{

/// A set of host paths held as a prefix tree, one node per path element.
/// Subtrees are shared between matchers and copied only when changed, so
/// copies, `subTree` and `addPaths` are cheap. Not safe to change from one
/// thread while another reads the same matcher; distinct matchers sharing
/// nodes may be used from different threads.
class PathMatcher
{
    // A node exists only when it is in the set or has children, so a
    // matcher is empty exactly when it has no root. The children are in
    // text order (the pointer order of InternedString differs by process).
    struct NameLess
    {
        bool operator()( const InternedString &a, const InternedString &b ) const
        {
            return a != b && a.string() < b.string();
        }
    };
    struct Node
    {
        bool terminator = false;
        std::map<InternedString, std::shared_ptr<Node>, NameLess> children;
    };
    using ChildMap = std::map<InternedString, std::shared_ptr<Node>, NameLess>;

  public:
    /// Bits of the result of `match`.
    enum Result : unsigned
    {
        NoMatch = 0,
        /// A path strictly below the one matched is in the set.
        DescendantMatch = 1,
        /// The path itself is in the set.
        ExactMatch = 2,
        /// A path strictly above the one matched is in the set.
        AncestorMatch = 4,
        EveryMatch = DescendantMatch | ExactMatch | AncestorMatch,
    };

    PathMatcher() = default;
    /// The paths given as texts ("/a/b"; "/" is the root).
    explicit PathMatcher( const std::vector<std::string> &paths );
    template<typename PathIterator>
    PathMatcher( PathIterator first, PathIterator last )
    {
        for( ; first != last; ++first )
        {
            addPath( *first );
        }
    }

    /// True when the path was not in the set before.
    bool addPath( const Path &path );
    bool addPath( const std::string &path );
    bool addPath( const char *path ) { return addPath( std::string( path ? path : "" ) ); }
    /// True when the path was in the set. Paths below it stay.
    bool removePath( const Path &path );
    bool removePath( const std::string &path );
    bool removePath( const char *path ) { return removePath( std::string( path ? path : "" ) ); }
    /// Removes the path and every path below it; true when any was in.
    bool prune( const Path &path );
    bool prune( const std::string &path );

    /// Adds every path of `other` with `prefix` put before it; true when
    /// any was new.
    bool addPaths( const PathMatcher &other, const Path &prefix = Path() );
    /// Removes every path of `other`; true when any was in.
    bool removePaths( const PathMatcher &other );

    /// The paths at and below `root`, re-rooted: `root` itself becomes the
    /// empty path.
    PathMatcher subTree( const Path &root ) const;
    PathMatcher subTree( const std::string &root ) const;

    void clear() { m_root.reset(); }
    bool isEmpty() const { return !m_root; }
    /// The number of paths (counted, linear in the size of the tree).
    std::size_t size() const;

    /// The `Result` bits for `path`.
    unsigned match( const Path &path ) const;
    unsigned match( const std::string &path ) const;

    /// Every path as text, in sorted order.
    void paths( std::vector<std::string> &paths ) const;

    bool operator==( const PathMatcher &other ) const;
    bool operator!=( const PathMatcher &other ) const { return !( *this == other ); }

    /// "/a/b" to {a, b}; empty elements are skipped, so "/" and "" give the
    /// root.
    static Path stringToPath( const std::string &path );
    /// {a, b} to "/a/b"; the root gives "/".
    static std::string pathToString( const Path &path );

    /// Visits every node of the tree, paths in the set or not (the ancestors
    /// of the paths in the set), depth first, children in sorted order.
    /// `*it` is the node's path. The matcher must not change meanwhile.
    class RawIterator
    {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Path;
        using difference_type = std::ptrdiff_t;
        using pointer = const Path *;
        using reference = const Path &;

        RawIterator() = default;

        const Path &operator*() const { return m_path; }
        const Path *operator->() const { return &m_path; }
        RawIterator &operator++();
        RawIterator operator++( int )
        {
            RawIterator r = *this;
            ++( *this );
            return r;
        }
        bool operator==( const RawIterator &other ) const;
        bool operator!=( const RawIterator &other ) const { return !( *this == other ); }

        /// True when the current path is in the set.
        bool exactMatch() const;
        /// The next increment skips the nodes below the current one.
        void prune() { m_pruned = true; }

      private:
        friend class PathMatcher;
        struct Frame
        {
            const Node *node;
            ChildMap::const_iterator next;
        };
        explicit RawIterator( const Node *root );
        std::vector<Frame> m_stack;
        Path m_path;
        bool m_pruned = false;
    };

    /// Visits the paths in the set, in sorted order.
    class Iterator
    {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Path;
        using difference_type = std::ptrdiff_t;
        using pointer = const Path *;
        using reference = const Path &;

        Iterator() = default;

        const Path &operator*() const { return *m_raw; }
        const Path *operator->() const { return &*m_raw; }
        Iterator &operator++();
        Iterator operator++( int )
        {
            Iterator r = *this;
            ++( *this );
            return r;
        }
        bool operator==( const Iterator &other ) const { return m_raw == other.m_raw; }
        bool operator!=( const Iterator &other ) const { return m_raw != other.m_raw; }
        /// The next increment skips the paths below the current one.
        void prune() { m_raw.prune(); }

      private:
        friend class PathMatcher;
        explicit Iterator( const RawIterator &raw );
        RawIterator m_raw;
    };

    Iterator begin() const;
    Iterator end() const;
    RawIterator rawBegin() const;
    RawIterator rawEnd() const;

  private:
    std::shared_ptr<Node> m_root;
};

} // namespace Tamrel

#endif // TAMREL_PATHMATCHER_H
