#ifndef TAMRELUSD_POINTINSTANCERALGO_H
#define TAMRELUSD_POINTINSTANCERALGO_H

// Writing a host points primitive that says it is a point instancer's: the
// points writer hands such a primitive over. Not installed: the
// converters' shared detail.

#include "TamrelUSD/AuthoringAlgo.h"

#include "TamrelScene/PointsPrimitive.h"

#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/timeCode.h>

namespace TamrelUSD
{
namespace PointInstancerAlgo
{

/// Whether `points`, written at `path`, is a point instancer's as the
/// instancer reader gives it: a "prototypeIndex" and a constant
/// "prototypeRoots" naming one location or more, every one below `path`
/// (the prototypes are written there). Points that say nothing of
/// prototypes, or whose prototypes lie elsewhere, are points.
bool isInstancer( const TamrelScene::PointsPrimitive *points, const PXR_NS::SdfPath &path );

/// Authors `points` as a `UsdGeomPointInstancer` at `time`: "P" as its
/// positions, "prototypeIndex", "instanceId", "orientation", "scale",
/// "velocity" and "angularVelocity" as its protoIndices, ids,
/// orientationsf, scales, velocities and angularVelocities,
/// "prototypeRoots" as the targets of its prototypes, and every other
/// variable as a primvar. False when the prim cannot be defined.
bool write( const TamrelScene::PointsPrimitive *points, const AuthoringAlgo::PrimTarget &target,
            PXR_NS::UsdTimeCode time );

} // namespace PointInstancerAlgo
} // namespace TamrelUSD

#endif // TAMRELUSD_POINTINSTANCERALGO_H
