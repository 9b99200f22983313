#ifndef TAMRELUSD_USDSCENEATTRIBUTES_H
#define TAMRELUSD_USDSCENEATTRIBUTES_H

// The questions about a prim's attributes that the attributes' reading and
// the hashes both ask, inline as they are asked of every attribute. Not
// installed: the USD scene's own detail.

#include <pxr/base/tf/token.h>
#include <pxr/usd/sdf/valueTypeName.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/modelAPI.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usdGeom/imageable.h>

#include <string>

namespace TamrelUSD
{

namespace USDSceneAttributes
{

// Custom attributes of a namespace, but for those of the namespaces USD's
// schemas give a meaning to on any prim: primvars are the objects' variables
// (an ancestor's constant ones included) and transform ops the transform.
// Read as attributes too, they would be written back beside what they are:
// a primvar without its interpolation, a constant one that every prim below
// then inherits, and an op over the transform written.
inline bool isCustomAttribute( const PXR_NS::UsdAttribute &attribute )
{
    // The name first: it costs no metadata lookup.
    const std::string &name = attribute.GetName().GetString();
    return name.find( ':' ) != std::string::npos && name.compare( 0, 9, "primvars:" ) != 0 &&
           name.compare( 0, 8, "xformOp:" ) != 0 && attribute.IsCustom();
}

// Whether USD has a host form for values of `typeName`: USD's own default
// value of the type converts. Asked of the type, never of a value, so that
// declared-only and blocked attributes are told as any other; remembered
// per type, as there are few.
bool hasHostForm( const PXR_NS::SdfValueTypeName &typeName );

// The custom attributes that are host attributes: namespaced, of a type the
// host can hold.
inline bool isHostAttribute( const PXR_NS::UsdAttribute &attribute )
{
    return isCustomAttribute( attribute ) && hasHostForm( attribute.GetTypeName() );
}

// Visibility is an imageable prim's, as USD computes it: an attribute of that
// name on another prim (an untyped one) hides nothing.
inline PXR_NS::UsdAttribute visibilityAttribute( const PXR_NS::UsdPrim &prim )
{
    return prim.IsA<PXR_NS::UsdGeomImageable>() ? PXR_NS::UsdGeomImageable( prim ).GetVisibilityAttr()
                                                : PXR_NS::UsdAttribute();
}

inline bool hasAuthoredValue( const PXR_NS::UsdAttribute &attribute )
{
    return attribute && attribute.HasAuthoredValue();
}

inline bool hasAuthoredPurpose( const PXR_NS::UsdPrim &prim )
{
    const PXR_NS::UsdGeomImageable imageable( prim );
    return imageable && imageable.GetPurposeAttr().HasAuthoredValue();
}

inline bool hasKind( const PXR_NS::UsdPrim &prim )
{
    PXR_NS::TfToken kind;
    return PXR_NS::UsdModelAPI( prim ).GetKind( &kind );
}

} // namespace USDSceneAttributes

} // namespace TamrelUSD

#endif // TAMRELUSD_USDSCENEATTRIBUTES_H
