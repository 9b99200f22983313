#ifndef TAMRELUSD_USDSCENELOCATIONS_H
#define TAMRELUSD_USDSCENELOCATIONS_H

// Which prims are locations, and the prim names host names are written as:
// what the navigation, the sets and the writing share, inline for the walks
// that ask for every child. Not installed: the USD scene's own detail.

#include "ValidNames.h"

#include "TamrelScene/SceneInterface.h"

#include "Tamrel/InternedString.h"

#include <pxr/base/tf/stringUtils.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/tf/type.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/primSpec.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primFlags.h>
#include <pxr/usd/usd/primTypeInfo.h>
#include <pxr/usd/usd/schemaRegistry.h>
#include <pxr/usd/usdGeom/imageable.h>

#include <cstddef>
#include <string>

namespace TamrelUSD
{

namespace USDSceneLocations
{

// A prim of this name is never a location, nor is anything beneath it.
const PXR_NS::TfToken g_tagsPrimName( "lumrinTags" );

//////////////////////////////////////////////////////////////////////////
// Names and paths
//////////////////////////////////////////////////////////////////////////

// The names a child can have: USD's own rule for prim names, which takes
// UTF-8 identifiers as well as ASCII ones, so that every name `childNames`
// lists can be asked for. Anything else cannot name a prim, and would only
// make USD complain about the path.
inline bool isValidChildName( const std::string &name )
{
    return ValidNames::isValidName( name );
}

// The prim name for a host name, as every path into USD makes it.
using ValidNames::validName;

inline TamrelScene::SceneInterface::Path fromUSDWithoutPrefix( const PXR_NS::SdfPath &path, std::size_t prefixSize )
{
    const std::size_t count = path.GetPathElementCount();
    TamrelScene::SceneInterface::Path result( count > prefixSize ? count - prefixSize : 0 );
    PXR_NS::SdfPath p = path;
    for( std::size_t i = result.size(); i > 0; --i )
    {
        result[i - 1] = Tamrel::InternedString( p.GetElementString() );
        p = p.GetParentPath();
    }
    return result;
}

//////////////////////////////////////////////////////////////////////////
// Which prims are locations
//////////////////////////////////////////////////////////////////////////

// Whether prims of a type can be locations: untyped prims, prims of a type
// this install of USD does not know (a studio's own schema, read as the
// untyped prim USD makes of it, not dropped with everything below it), and
// imageable ones. Known types that are not imageable (materials, shaders,
// skeletal animations, subsets) hold data for others, not locations.
inline bool isLocationType( const PXR_NS::TfToken &typeName, const PXR_NS::TfType &schemaType )
{
    // Found once: `TfType::IsA<T>` would look the type up at every call.
    static const PXR_NS::TfType g_imageable = PXR_NS::TfType::Find<PXR_NS::UsdGeomImageable>();
    return typeName.IsEmpty() || schemaType.IsUnknown() || schemaType.IsA( g_imageable );
}

inline bool isSceneChild( const PXR_NS::UsdPrim &prim )
{
    if( !prim.IsDefined() || prim.GetName() == g_tagsPrimName )
    {
        return false;
    }
    // The prim's own type information includes the stage's fallback types.
    return isLocationType( prim.GetTypeName(), prim.GetPrimTypeInfo().GetSchemaType() );
}

inline const PXR_NS::Usd_PrimFlagsPredicate &sceneChildPredicate()
{
    static const PXR_NS::Usd_PrimFlagsPredicate g_predicate =
        PXR_NS::UsdTraverseInstanceProxies( PXR_NS::UsdPrimDefaultPredicate );
    return g_predicate;
}

// Active, loaded, defined, non-abstract children, instances entered as
// instance proxies.
inline PXR_NS::UsdPrimSiblingRange sceneChildCandidates( const PXR_NS::UsdPrim &prim )
{
    return prim.GetFilteredChildren( sceneChildPredicate() );
}

// What `isListedChild` answers for the prim of `spec`, on a layer that
// holds the whole scene: a defined, active prim of a location type, not the
// tags prim.
inline bool isListedChildSpec( const PXR_NS::SdfPrimSpecHandle &spec )
{
    return spec && spec->GetSpecifier() == PXR_NS::SdfSpecifierDef && spec->GetActive() &&
           spec->GetNameToken() != g_tagsPrimName &&
           isLocationType( spec->GetTypeName(),
                           PXR_NS::UsdSchemaRegistry::GetTypeFromSchemaTypeName( spec->GetTypeName() ) );
}

// The names of the children of the prim at `path` of `layer` that
// `childNames` lists, in USD's order.
inline PXR_NS::TfTokenVector listedChildSpecs( const PXR_NS::SdfLayerHandle &layer, const PXR_NS::SdfPath &path )
{
    PXR_NS::TfTokenVector result;
    for( const PXR_NS::TfToken &name :
         layer->GetFieldAs<PXR_NS::TfTokenVector>( path, PXR_NS::SdfChildrenKeys->PrimChildren ) )
    {
        if( isListedChildSpec( layer->GetPrimAtPath( path.AppendChild( name ) ) ) )
        {
            result.push_back( name );
        }
    }
    return result;
}

} // namespace USDSceneLocations

} // namespace TamrelUSD

#endif // TAMRELUSD_USDSCENELOCATIONS_H
