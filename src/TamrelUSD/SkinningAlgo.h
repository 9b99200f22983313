#ifndef TAMRELUSD_SKINNINGALGO_H
#define TAMRELUSD_SKINNINGALGO_H

// UsdSkel's deformation of the prims bound to a skeleton, as the primitive
// variables are read, with the skeleton and skinning queries it keeps per
// stage. Not installed: the readers' shared detail.

#include "Tamrel/Canceller.h"

#include <pxr/base/vt/types.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/pointBased.h>
#include <pxr/usd/usdSkel/root.h>

namespace TamrelUSD
{

namespace SkinningAlgo
{

/// What a prim bound to a skeleton reads as at one time, in its own space:
/// its points deformed, and how its normals come with them.
struct Deformed
{
    enum class Normals
    {
        /// None to give: there are none, or they cannot be computed.
        None,
        /// `normalValues`: deformed, or as authored where UsdSkel leaves them.
        Values,
        /// The authored attribute, read as any prim's: blend shapes without
        /// normal offsets leave it as it is.
        Attribute
    };

    /// The deformed points.
    PXR_NS::VtVec3fArray points;
    /// How the normals come with them.
    Normals normals = Normals::None;
    /// The normals, when `normals` is `Normals::Values`.
    PXR_NS::VtVec3fArray normalValues;
};

/// The points, and the normals where it can, deformed by the bound
/// skeleton's blend shapes and joints. False when the prim is not deformed,
/// so that the authored attributes are read instead.
/// Normals given by the "normals" primvar take precedence over the attribute
/// and are left as they are: UsdSkel deforms the attribute only.
bool computeDeformed( const PXR_NS::UsdGeomPointBased &pointBased, const PXR_NS::UsdSkelRoot &skelRoot,
                      PXR_NS::UsdTimeCode time, bool normalsFromPrimvar, const Tamrel::Canceller *canceller,
                      Deformed &result );

/// Skeleton animation that may vary over time: the joint transforms or the
/// blend-shape weights of the skeleton bound to the prim.
bool skeletonAnimationMightBeTimeVarying( const PXR_NS::UsdPrim &prim );

/// The skeleton root a point-based prim is deformed under: its nearest
/// ancestor of that type, found through what the calling thread remembers
/// of the prim's ancestors. Invalid for prims under none.
PXR_NS::UsdSkelRoot skelRootOf( const PXR_NS::UsdPrim &prim );

/// The extent of the prim's points as `computeDeformed` deforms them, in the
/// prim's own space, as USD's extent plugins compute it from those points
/// (and the widths of points and curves): the box UsdSkel's baking gives the
/// prim. False when the prim is not deformed.
bool computeDeformedExtent( const PXR_NS::UsdGeomPointBased &pointBased, PXR_NS::UsdTimeCode time,
                            PXR_NS::VtVec3fArray &extent );

} // namespace SkinningAlgo

} // namespace TamrelUSD

#endif // TAMRELUSD_SKINNINGALGO_H
