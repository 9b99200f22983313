#ifndef TAMRELUSD_USDSCENETAGS_H
#define TAMRELUSD_USDSCENETAGS_H

// Tags and sets, which are both USD collections: the tags of a file as bits
// per prim path, for reading the tags of every location, and the writing of
// collections, which sets and tags (when the file is closed) share. Not
// installed: the USD scene's own detail.

#include "TamrelUSD/AuthoringAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "TamrelScene/SceneInterface.h"

#include "Tamrel/InternedString.h"
#include "Tamrel/PathMatcher.h"

#include <pxr/base/tf/pxrTslRobinMap/robin_map.h>
#include <pxr/base/tf/token.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/prim.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace TamrelUSD
{

namespace USDSceneTags
{

// The tags of a file as bits, tag i of the file's list of tags as bit i:
// per prim path, the tags the prim has itself, the tags of the prims beneath
// it and the tags of its ancestors. A location's tags are then one lookup of
// its path (or, for a prim with no tags of its own or beneath it, of its
// nearest ancestor that has some): no host path is made, no lock taken and
// no name compared, which is what reading the tags of every location of a
// large scene costs.
class TagBits
{
  public:
    using Words = boost::container::small_vector<std::uint64_t, 2>;

    explicit TagBits( const std::vector<Tamrel::InternedString> &tags )
        : m_numWords( ( tags.size() + 63 ) / 64 ), m_numTags( tags.size() )
    {
        for( std::size_t i = 0; i < tags.size(); ++i )
        {
            m_indices.emplace( tags[i], i );
        }
    }

    // Makes the members of `set` (full host paths) holders of tag `tag`.
    void add( std::size_t tag, const Tamrel::PathMatcher &set )
    {
        const std::size_t word = tag / 64;
        const std::uint64_t bit = std::uint64_t( 1 ) << ( tag % 64 );
        for( Tamrel::PathMatcher::Iterator it = set.begin(); it != set.end(); ++it )
        {
            PXR_NS::SdfPath path = USDScene::toUSD( *it, /* relative = */ false );
            m_words[entry( path ) + word] |= bit;
            // Every ancestor has the tag beneath it; once one is marked,
            // so are those above it.
            for( path = path.GetParentPath(); !path.IsEmpty(); path = path.GetParentPath() )
            {
                std::uint64_t &below = m_words[entry( path ) + m_numWords + word];
                if( below & bit )
                {
                    break;
                }
                below |= bit;
            }
        }
    }

    // To be called once every set is added: gives each entry the tags of its
    // ancestors, so that a location with an entry is answered by one lookup
    // whatever the filter. Every ancestor of an entry has one (it holds the
    // tags beneath it), so the parents' words are complete when the entries
    // are taken shallowest first.
    void finish()
    {
        std::vector<std::pair<std::size_t, const PXR_NS::SdfPath *>> byDepth;
        byDepth.reserve( m_entries.size() );
        for( const auto &entry : m_entries )
        {
            byDepth.emplace_back( entry.first.GetPathElementCount(), &entry.first );
        }
        std::sort( byDepth.begin(), byDepth.end(), []( const auto &a, const auto &b ) { return a.first < b.first; } );
        for( const auto &[depth, path] : byDepth )
        {
            const std::uint64_t *parent = find( path->GetParentPath() );
            if( !parent )
            {
                continue;
            }
            std::uint64_t *above = m_words.data() + m_entries.find( *path )->second + 2 * m_numWords;
            for( std::size_t i = 0; i < m_numWords; ++i )
            {
                above[i] = parent[i] | parent[2 * m_numWords + i];
            }
        }
    }

    std::size_t numTags() const { return m_numTags; }

    // The bit of tag `name`, or false when the file's list has no such tag.
    bool indexOf( const Tamrel::InternedString &name, std::size_t &index ) const
    {
        const auto it = m_indices.find( name );
        if( it == m_indices.end() )
        {
            return false;
        }
        index = it->second;
        return true;
    }

    // The tags the prim at `path` has as `filter` asks (the host's bits:
    // descendant, local, ancestor), as bits.
    void match( const PXR_NS::SdfPath &path, int filter, Words &result ) const
    {
        result.assign( m_numWords, 0 );
        if( const std::uint64_t *words = find( path ) )
        {
            if( filter & TamrelScene::SceneInterface::LocalTag )
            {
                orWords( result, words );
            }
            if( filter & TamrelScene::SceneInterface::DescendantTag )
            {
                orWords( result, words + m_numWords );
            }
            if( filter & TamrelScene::SceneInterface::AncestorTag )
            {
                orWords( result, words + 2 * m_numWords );
            }
            return;
        }
        // Without an entry the prim has no tags of its own or beneath it;
        // its ancestors' are those of the nearest ancestor with an entry
        // (the ones in between have none), its own and those above it.
        if( filter & TamrelScene::SceneInterface::AncestorTag )
        {
            for( PXR_NS::SdfPath ancestor = path.GetParentPath(); !ancestor.IsEmpty();
                 ancestor = ancestor.GetParentPath() )
            {
                if( const std::uint64_t *words = find( ancestor ) )
                {
                    orWords( result, words );
                    orWords( result, words + 2 * m_numWords );
                    return;
                }
            }
        }
    }

    static bool has( const Words &words, std::size_t tag ) { return ( words[tag / 64] >> ( tag % 64 ) ) & 1; }

  private:
    // Where the words of `path` start, made zero when it has none yet: its
    // own tags, the tags beneath it, then (once finished) its ancestors'.
    std::size_t entry( const PXR_NS::SdfPath &path )
    {
        const auto inserted = m_entries.emplace( path, m_words.size() );
        if( inserted.second )
        {
            m_words.resize( m_words.size() + 3 * m_numWords, 0 );
        }
        return inserted.first->second;
    }

    const std::uint64_t *find( const PXR_NS::SdfPath &path ) const
    {
        const auto it = m_entries.find( path );
        return it == m_entries.end() ? nullptr : m_words.data() + it->second;
    }

    void orWords( Words &result, const std::uint64_t *words ) const
    {
        for( std::size_t i = 0; i < m_numWords; ++i )
        {
            result[i] |= words[i];
        }
    }

    const std::size_t m_numWords;
    const std::size_t m_numTags;
    std::unordered_map<Tamrel::InternedString, std::size_t> m_indices;
    // Open addressing: a lookup is one probe of one array, where a location
    // is answered at every reading of its tags.
    PXR_NS::pxr_tsl::robin_map<PXR_NS::SdfPath, std::size_t, PXR_NS::SdfPath::Hash> m_entries;
    std::vector<std::uint64_t> m_words;
};

// How `writeCollection` treats a collection of the same name that the prim
// already has: a set written again replaces it; tags join it.
enum class ExistingCollection
{
    Replace,
    Merge
};

// Writes `set` as the collection `name` of a prim of a stage.
void writeCollection( const PXR_NS::UsdPrim &prim, const PXR_NS::TfToken &name, const Tamrel::PathMatcher &set,
                      ExistingCollection existing );

// Writes `set` as the collection `name` of the prim of `target`, on a layer
// written on its own.
void writeCollection( const AuthoringAlgo::PrimTarget &target, const PXR_NS::TfToken &name,
                      const Tamrel::PathMatcher &set, ExistingCollection existing );

} // namespace USDSceneTags

} // namespace TamrelUSD

#endif // TAMRELUSD_USDSCENETAGS_H
