#ifndef TAMRELUSD_AUTHOREDPROPERTIES_H
#define TAMRELUSD_AUTHOREDPROPERTIES_H

// Which properties of a prim have opinions, listed once, so that the object
// readers ask USD only for the attributes a prim has values for. A mesh
// reader asks about a dozen schema attributes (normals, velocities, holes,
// corners, creases, ...) and the schema's primvars, and most prims author
// few of them; each unanswered query costs USD a walk over the prim's
// layers, which at hundreds of thousands of prims costs more than reading
// the values that are there. Not installed: the readers' shared detail.

#include "TamrelScene/Primitive.h"

#include "Tamrel/Canceller.h"

#include <pxr/base/tf/token.h>
#include <pxr/usd/pcp/primIndex.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primDefinition.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/pointBased.h>
#include <pxr/usd/usdSkel/root.h>

#include <pxr/base/vt/value.h>
#include <pxr/usd/usd/stage.h>

#include <algorithm>
#include <cstring>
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

/// USD's fallbacks for the properties of prim definitions, as the
/// definitions give them, remembered by each thread for the stage it reads:
/// a definition's fallbacks never change while its stage is open, and asking
/// the definition costs a lookup in the schema's layer each time.
class FallbackMemo
{
  public:
    /// The calling thread's memo, emptied when it held another stage's.
    static FallbackMemo &of( const PXR_NS::UsdPrim &prim )
    {
        thread_local FallbackMemo g_memo;
        const PXR_NS::UsdStagePtr stage = prim.GetStage();
        if( !g_memo.m_stage || g_memo.m_stage != stage )
        {
            g_memo.m_stage = stage;
            g_memo.m_entries.clear();
            g_memo.m_primvarFallbacks.clear();
        }
        return g_memo;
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
    struct Entry
    {
        const PXR_NS::UsdPrimDefinition *definition;
        PXR_NS::TfToken name;
        bool has;
        PXR_NS::VtValue value;
    };

    // The fallback, or null when the definition gives none.
    const PXR_NS::VtValue *find( const PXR_NS::UsdPrimDefinition &definition, const PXR_NS::TfToken &name )
    {
        for( const Entry &entry : m_entries )
        {
            if( entry.definition == &definition && entry.name == name )
            {
                return entry.has ? &entry.value : nullptr;
            }
        }
        // A few schemas' attributes are asked for, over and over: the memo
        // stays small, and is started again should a file hold many.
        if( m_entries.size() >= g_maxEntries )
        {
            m_entries.clear();
        }
        Entry entry{ &definition, name, false, PXR_NS::VtValue() };
        entry.has = definition.GetAttributeFallbackValue( name, &entry.value );
        m_entries.push_back( std::move( entry ) );
        return m_entries.back().has ? &m_entries.back().value : nullptr;
    }

    static constexpr std::size_t g_maxEntries = 256;
    PXR_NS::UsdStagePtr m_stage;
    std::vector<Entry> m_entries;
    std::vector<std::pair<const PXR_NS::UsdPrimDefinition *, PXR_NS::TfTokenVector>> m_primvarFallbacks;
};

class AuthoredProperties
{
  public:
    /// Lists the properties of `prim` that have opinions in its layers, and
    /// what its ancestors bring to it.
    explicit AuthoredProperties( const PXR_NS::UsdPrim &prim )
        : m_prim( prim ), m_everything( !prim ), m_definition( prim ? &prim.GetPrimDefinition() : nullptr ),
          m_fallbacks( prim ? &FallbackMemo::of( prim ) : nullptr )
    {
        if( m_everything )
        {
            return;
        }
        // The prim's names as its prim index composes them, as USD lists
        // them for `UsdPrim::GetAuthoredPropertyNames`, in no order.
        prim.GetPrimIndex().ComputePrimPropertyNames( &m_names );
        // One walk up: value clips give values to attributes that have no
        // opinion in the prim's layers, from a clip set authored on the prim
        // or above it (then every attribute is asked of USD, as if nothing
        // were known); ancestors with primvars of their own may pass them
        // down; the nearest skeleton root (`UsdSkelRoot::Find`) binds.
        PXR_NS::TfTokenVector ancestorNames;
        for( PXR_NS::UsdPrim p = prim; p && !p.IsPseudoRoot(); p = p.GetParent() )
        {
            if( p.HasAuthoredMetadata( PXR_NS::UsdTokens->clips ) )
            {
                m_everything = true;
                m_names.clear();
                return;
            }
            if( !m_skelRoot && p.IsA<PXR_NS::UsdSkelRoot>() )
            {
                m_skelRoot = p;
            }
            if( p != prim && !m_ancestorPrimvars )
            {
                ancestorNames.clear();
                p.GetPrimIndex().ComputePrimPropertyNames( &ancestorNames );
                m_ancestorPrimvars = std::any_of( ancestorNames.begin(), ancestorNames.end(), isPrimvarPropertyName );
            }
        }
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
        return m_everything ? PXR_NS::UsdSkelRoot::Find( m_prim ) : PXR_NS::UsdSkelRoot( m_skelRoot );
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
        return m_fallbacks->get( *m_definition, attribute.GetName(), value );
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
        return m_fallbacks->get( *m_definition, name, value );
    }

    /// The fallback of the property `name` in the prim's definition.
    bool fallback( const PXR_NS::TfToken &name, PXR_NS::VtValue *value ) const
    {
        return m_fallbacks && m_fallbacks->get( *m_definition, name, value );
    }

    /// The primvars of the prim's definition that have a fallback.
    const PXR_NS::TfTokenVector &primvarFallbacks() const { return m_fallbacks->primvarFallbacks( *m_definition ); }

  private:
    PXR_NS::UsdPrim m_prim;
    bool m_everything;
    const PXR_NS::UsdPrimDefinition *m_definition;
    FallbackMemo *m_fallbacks;
    PXR_NS::TfTokenVector m_names;
    bool m_ancestorPrimvars = false;
    PXR_NS::UsdPrim m_skelRoot;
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
