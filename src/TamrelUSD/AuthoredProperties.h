#ifndef TAMRELUSD_AUTHOREDPROPERTIES_H
#define TAMRELUSD_AUTHOREDPROPERTIES_H

// Which properties of a prim have opinions, listed once, so that the object
// readers ask USD only for the attributes a prim has values for. A mesh
// reader asks about a dozen schema attributes (normals, velocities, holes,
// corners, creases, ...) and the schema's primvars, and most prims author
// few of them; each unanswered query costs USD a walk over the prim's
// layers, which at hundreds of thousands of prims costs more than reading
// the values that are there. Not installed: the readers' shared detail.

#include "StageChanges.h"

#include "TamrelScene/Primitive.h"

#include "Tamrel/Canceller.h"

#include <pxr/base/tf/token.h>
#include <pxr/usd/pcp/layerStack.h>
#include <pxr/usd/pcp/node.h>
#include <pxr/usd/pcp/primIndex.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primDefinition.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/pointBased.h>
#include <pxr/usd/usdSkel/root.h>

#include <pxr/base/tf/notice.h>
#include <pxr/base/tf/weakBase.h>
#include <pxr/base/tf/weakPtr.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/notice.h>
#include <pxr/usd/usd/stage.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace TamrelUSD
{

/// Whether `name` is in the primvars namespace. Asked of every property of
/// every prim read: no string is made.
inline bool isPrimvarPropertyName( const PXR_NS::TfToken &name )
{
    static constexpr char g_prefix[] = "primvars:";
    return std::strncmp( name.GetText(), g_prefix, sizeof( g_prefix ) - 1 ) == 0;
}

/// The names of the properties that `prim`'s specs hold, each once and in
/// no order, into `names`, and whether one of its specs authors value clips:
/// what `PcpPrimIndex::ComputePrimPropertyNames` and
/// `UsdObject::HasAuthoredMetadata( UsdTokens->clips )` each find by a walk
/// of their own over the prim's sites, found in one. Every site of the prim
/// index is looked at, contributing or not, so that nothing is missed: a
/// name too many only costs a question to USD.
inline bool listPropertySpecs( const PXR_NS::UsdPrim &prim, PXR_NS::TfTokenVector *names )
{
    bool clips = false;
    PXR_NS::TfTokenVector siteNames;
    for( const PXR_NS::PcpNodeRef &node : prim.GetPrimIndex().GetNodeRange() )
    {
        const PXR_NS::SdfPath &path = node.GetPath();
        for( const PXR_NS::SdfLayerRefPtr &layer : node.GetLayerStack()->GetLayers() )
        {
            clips = clips || layer->HasField( path, PXR_NS::UsdTokens->clips );
            if( !layer->HasField( path, PXR_NS::SdfChildrenKeys->PropertyChildren, &siteNames ) )
            {
                continue;
            }
            if( names->empty() )
            {
                names->swap( siteNames );
                continue;
            }
            for( const PXR_NS::TfToken &name : siteNames )
            {
                if( std::find( names->begin(), names->end(), name ) == names->end() )
                {
                    names->push_back( name );
                }
            }
        }
    }
    return clips;
}

/// What the readers learn from USD about the stage they read and ask again
/// and again, remembered by each thread for one stage at a time: the
/// fallbacks of prim definitions, which never change while the stage is
/// open (asking a definition costs a lookup in its schema's layer each
/// time), and what ancestors bring to the prims beneath them (value clips,
/// primvars to inherit, a skeleton root), which siblings share and which is
/// forgotten whenever the stage changes.
class ReaderMemo
{
  public:
    /// What a prim and its ancestors bring to the prims beneath it.
    struct Ancestry
    {
        /// A clip set is authored on the prim or above it.
        bool clips = false;
        /// The prim or one above it has primvars of its own.
        bool primvars = false;
        /// The nearest skeleton root at or above the prim, or empty.
        PXR_NS::SdfPath skelRoot;
    };

    ~ReaderMemo() { forgetStage(); }

    /// The calling thread's memo, emptied when it held another stage's.
    static ReaderMemo &of( const PXR_NS::UsdPrim &prim )
    {
        thread_local ReaderMemo g_memo;
        const PXR_NS::UsdStagePtr stage = prim.GetStage();
        if( !g_memo.m_stage || g_memo.m_stage != stage )
        {
            g_memo.forgetStage();
            g_memo.m_stage = stage;
            g_memo.m_changes = std::make_unique<StageChanges>( stage );
        }
        const unsigned generation = g_memo.m_changes->generation();
        if( generation != g_memo.m_generation )
        {
            g_memo.m_ancestry.clear();
            g_memo.m_generation = generation;
        }
        return g_memo;
    }

    /// The count of the stage's changes the memo holds its answers for.
    unsigned generation() const { return m_generation; }

    /// What the ancestors of `prim` bring to it (nothing for a top-level
    /// prim). The parent prim is made only when it is not known yet: its
    /// siblings have usually asked already.
    Ancestry ofAncestors( const PXR_NS::UsdPrim &prim )
    {
        const PXR_NS::SdfPath parentPath = prim.GetPath().GetParentPath();
        if( parentPath.IsAbsoluteRootPath() || parentPath.IsEmpty() )
        {
            return Ancestry();
        }
        const auto found = m_ancestry.find( parentPath );
        if( found != m_ancestry.end() )
        {
            return found->second;
        }
        const PXR_NS::UsdPrim parent = prim.GetParent();
        return parent && !parent.IsPseudoRoot() ? ancestry( parent ) : Ancestry();
    }

    /// What `prim` (not the pseudo-root) and its ancestors bring to the
    /// prims beneath it.
    const Ancestry &ancestry( const PXR_NS::UsdPrim &prim )
    {
        const auto found = m_ancestry.find( prim.GetPath() );
        if( found != m_ancestry.end() )
        {
            return found->second;
        }
        Ancestry result = ofAncestors( prim );
        PXR_NS::TfTokenVector names;
        result.clips = listPropertySpecs( prim, &names ) || result.clips;
        result.primvars = result.primvars || std::any_of( names.begin(), names.end(), isPrimvarPropertyName );
        if( prim.IsA<PXR_NS::UsdSkelRoot>() )
        {
            result.skelRoot = prim.GetPath();
        }
        // Siblings follow each other: the memo need not hold a whole scene.
        if( m_ancestry.size() >= g_maxAncestors )
        {
            m_ancestry.clear();
        }
        return m_ancestry.emplace( prim.GetPath(), std::move( result ) ).first->second;
    }

    /// The fallback of the attribute `name` in `definition`, as
    /// `UsdPrimDefinition::GetAttributeFallbackValue` gives it.
    template<typename T>
    bool get( const PXR_NS::UsdPrimDefinition &definition, const PXR_NS::TfToken &name, T *value )
    {
        const PXR_NS::VtValue *fallback = find( definition, name );
        if( !fallback || !fallback->IsHolding<T>() )
        {
            return false;
        }
        *value = fallback->UncheckedGet<T>();
        return true;
    }

    bool get( const PXR_NS::UsdPrimDefinition &definition, const PXR_NS::TfToken &name, PXR_NS::VtValue *value )
    {
        const PXR_NS::VtValue *fallback = find( definition, name );
        if( !fallback )
        {
            return false;
        }
        *value = *fallback;
        return true;
    }

    /// The primvars of `definition` that have a fallback.
    const PXR_NS::TfTokenVector &primvarFallbacks( const PXR_NS::UsdPrimDefinition &definition )
    {
        for( const auto &entry : m_primvarFallbacks )
        {
            if( entry.first == &definition )
            {
                return entry.second;
            }
        }
        if( m_primvarFallbacks.size() >= g_maxEntries )
        {
            m_primvarFallbacks.clear();
        }
        PXR_NS::TfTokenVector names;
        for( const PXR_NS::TfToken &name : definition.GetPropertyNames() )
        {
            PXR_NS::VtValue fallback;
            if( isPrimvarPropertyName( name ) && definition.GetAttributeFallbackValue( name, &fallback ) )
            {
                names.push_back( name );
            }
        }
        m_primvarFallbacks.emplace_back( &definition, std::move( names ) );
        return m_primvarFallbacks.back().second;
    }

  private:
    // An attribute of a prim definition.
    struct Key
    {
        const PXR_NS::UsdPrimDefinition *definition;
        PXR_NS::TfToken name;
        bool operator==( const Key &other ) const { return definition == other.definition && name == other.name; }
    };
    struct KeyHash
    {
        std::size_t operator()( const Key &key ) const
        {
            return std::hash<const void *>()( key.definition ) ^ key.name.Hash();
        }
    };
    // The fallback, when the definition gives one.
    struct Entry
    {
        bool has;
        PXR_NS::VtValue value;
    };

    // The fallback, or null when the definition gives none.
    const PXR_NS::VtValue *find( const PXR_NS::UsdPrimDefinition &definition, const PXR_NS::TfToken &name )
    {
        const Key key{ &definition, name };
        auto found = m_entries.find( key );
        if( found == m_entries.end() )
        {
            // A few schemas' attributes are asked for, over and over: the
            // memo stays small, and is started again should a file hold
            // many.
            if( m_entries.size() >= g_maxEntries )
            {
                m_entries.clear();
            }
            Entry entry{ false, PXR_NS::VtValue() };
            entry.has = definition.GetAttributeFallbackValue( name, &entry.value );
            found = m_entries.emplace( key, std::move( entry ) ).first;
        }
        return found->second.has ? &found->second.value : nullptr;
    }

    void forgetStage()
    {
        m_changes.reset();
        m_stage = PXR_NS::UsdStagePtr();
        m_entries.clear();
        m_primvarFallbacks.clear();
        m_ancestry.clear();
        m_generation = 0;
    }

    static constexpr std::size_t g_maxEntries = 256;
    static constexpr std::size_t g_maxAncestors = 4096;
    PXR_NS::UsdStagePtr m_stage;
    std::unique_ptr<StageChanges> m_changes;
    unsigned m_generation = 0;
    std::unordered_map<Key, Entry, KeyHash> m_entries;
    std::vector<std::pair<const PXR_NS::UsdPrimDefinition *, PXR_NS::TfTokenVector>> m_primvarFallbacks;
    std::unordered_map<PXR_NS::SdfPath, Ancestry, PXR_NS::SdfPath::Hash> m_ancestry;
};

class AuthoredProperties
{
  public:
    /// Lists the properties of `prim` that have opinions in its layers, and
    /// what its ancestors bring to it.
    explicit AuthoredProperties( const PXR_NS::UsdPrim &prim )
        : m_prim( prim ), m_everything( !prim ), m_definition( prim ? &prim.GetPrimDefinition() : nullptr ),
          m_memo( prim ? &ReaderMemo::of( prim ) : nullptr )
    {
        if( m_everything )
        {
            return;
        }
        // Value clips give values to attributes that have no opinion in the
        // prim's layers, from a clip set authored on the prim or above it:
        // then every attribute is asked of USD, as if nothing were known.
        const ReaderMemo::Ancestry ancestry = m_memo->ofAncestors( prim );
        // The prim's names as its sites hold them, as USD lists them for
        // `UsdPrim::GetAuthoredPropertyNames`, in no order.
        if( listPropertySpecs( prim, &m_names ) || ancestry.clips )
        {
            m_everything = true;
            m_names.clear();
            return;
        }
        m_ancestorPrimvars = ancestry.primvars;
        // The nearest skeleton root, as `UsdSkelRoot::Find` finds it.
        m_skelRoot = prim.IsA<PXR_NS::UsdSkelRoot>() ? prim.GetPath() : ancestry.skelRoot;
    }

    /// The prim.
    const PXR_NS::UsdPrim &prim() const { return m_prim; }

    /// True when nothing is known of the prim's properties: every property
    /// may have a value and must be asked of USD.
    bool unknown() const { return m_everything; }

    /// The names of the properties with opinions, in no particular order
    /// (empty when `unknown()`).
    const PXR_NS::TfTokenVector &names() const { return m_names; }

    /// Whether the property `name` may have a value other than its
    /// schema's fallback.
    bool mayHaveOpinions( const PXR_NS::TfToken &name ) const
    {
        return m_everything || std::find( m_names.begin(), m_names.end(), name ) != m_names.end();
    }

    /// Whether an ancestor of the prim has primvars of its own (always
    /// true when `unknown()`).
    bool ancestorsMayHavePrimvars() const { return m_everything || m_ancestorPrimvars; }

    /// The skeleton root at or above the prim, as `UsdSkelRoot::Find` gives
    /// it (asked of USD when `unknown()`).
    PXR_NS::UsdSkelRoot skelRoot() const
    {
        if( m_everything )
        {
            return PXR_NS::UsdSkelRoot::Find( m_prim );
        }
        return m_skelRoot.IsEmpty() ? PXR_NS::UsdSkelRoot()
                                    : PXR_NS::UsdSkelRoot( m_prim.GetStage()->GetPrimAtPath( m_skelRoot ) );
    }

    /// The value of `attribute`, an attribute of the prim, at `time`, as
    /// `UsdAttribute::Get` gives it: without an opinion, USD's answer is the
    /// fallback of the prim's definition, which is read from it directly.
    template<typename T>
    bool get( const PXR_NS::UsdAttribute &attribute, PXR_NS::UsdTimeCode time, T *value ) const
    {
        if( mayHaveOpinions( attribute.GetName() ) )
        {
            return attribute.Get( value, time );
        }
        return m_memo->get( *m_definition, attribute.GetName(), value );
    }

    /// The same for the prim's attribute `name`, made only when it has
    /// opinions.
    template<typename T>
    bool get( const PXR_NS::TfToken &name, PXR_NS::UsdTimeCode time, T *value ) const
    {
        if( mayHaveOpinions( name ) )
        {
            return m_prim.GetAttribute( name ).Get( value, time );
        }
        return m_memo->get( *m_definition, name, value );
    }

    /// The fallback of the property `name` in the prim's definition.
    bool fallback( const PXR_NS::TfToken &name, PXR_NS::VtValue *value ) const
    {
        return m_memo && m_memo->get( *m_definition, name, value );
    }

    /// The primvars of the prim's definition that have a fallback.
    const PXR_NS::TfTokenVector &primvarFallbacks() const { return m_memo->primvarFallbacks( *m_definition ); }

  private:
    PXR_NS::UsdPrim m_prim;
    bool m_everything;
    const PXR_NS::UsdPrimDefinition *m_definition;
    ReaderMemo *m_memo;
    PXR_NS::TfTokenVector m_names;
    bool m_ancestorPrimvars = false;
    PXR_NS::SdfPath m_skelRoot;
};

namespace PrimitiveAlgo
{
namespace Private
{

/// `PrimitiveAlgo::readPrimitiveVariables` for a point-based prim whose
/// properties are already listed in `properties`.
void readPrimitiveVariables( const PXR_NS::UsdGeomPointBased &pointBased, const AuthoredProperties &properties,
                             PXR_NS::UsdTimeCode time, TamrelScene::Primitive *primitive,
                             const Tamrel::Canceller *canceller );

} // namespace Private
} // namespace PrimitiveAlgo

} // namespace TamrelUSD

#endif // TAMRELUSD_AUTHOREDPROPERTIES_H
