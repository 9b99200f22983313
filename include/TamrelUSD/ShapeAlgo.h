#ifndef TAMRELUSD_SHAPEALGO_H
#define TAMRELUSD_SHAPEALGO_H

#include "TamrelScene/MeshPrimitive.h"

#include <pxr/base/tf/token.h>

namespace TamrelUSD
{

/// USD's implicit shapes (Cube, Cylinder, Cylinder_1, Cone, Capsule,
/// Capsule_1 and Plane) as host polygon meshes. The host has no implicit
/// form of them, so they are tessellated here, the same way every time: the
/// topology depends only on the kind of shape, never on its parameters, so
/// an animated shape keeps its topology from frame to frame.
///
/// Every mesh is centred at the origin, as USD's shapes are, with the
/// interpolation "linear" and right-handed winding: seen from outside, each
/// face's corners run counter-clockwise, so face normals point away from the
/// shape's centre (for the plane, along its positive axis). It carries:
/// - "P": the points, Vertex, `V3fVectorData` with the Point
///   interpretation, as the mesh reader gives them;
/// - "N": the surface's own normals, FaceVarying, `V3fVectorData` with the
///   Normal interpretation: smooth over curved surfaces, split at the rims
///   of flat caps and at the cube's edges.
///
/// Round shapes are surfaces of revolution about their `axis` ("X", "Y" or
/// "Z", as `UsdGeomTokens` spells them), built from stations along the axis,
/// bottom (the negative end) to top: a station is either a pole, one point
/// on the axis, or a ring of `radialSegments` points. Ring point j lies at
/// angle 2πj / `radialSegments` counter-clockwise about the axis, starting
/// on the first of the other two axes in cyclic order (X for "Z", Y for
/// "X", Z for "Y"), so the points a quarter turn apart from point 0 lie
/// exactly on the cardinal directions and the mesh's bound is the shape's
/// (but for a capsule of unequal radii, whose widest latitude falls between
/// two rings, so its bound is a little narrower). Points are
/// numbered station after station; faces go band after band from the bottom,
/// one face per segment j (to j + 1, modulo `radialSegments`) in angle
/// order: quads between two rings, with the corners lower j, lower j + 1,
/// upper j + 1, upper j; triangles between a pole and a ring, with the
/// corners pole, upper j + 1, upper j at the bottom and lower j, lower
/// j + 1, pole at the top.
///
/// Every length must be finite, not negative and small enough for the
/// shape to fit single-precision points; otherwise the functions raise
/// `Tamrel::InvalidArgumentException`, as they do for an axis other than
/// "X", "Y" and "Z". Zero lengths are accepted and give collapsed faces.
///
/// The readers registered for these prim types read the shape's parameters
/// at the time asked (an unauthored one takes USD's fallback) and give this
/// mesh with the prim's constant primvars ("displayColor" as "Cs", and so
/// on, as every reader reads them). Other primvars are left out with a
/// warning: the shape has no points or faces of its own for them to follow.
/// "P" and "N" are always the tessellation's. A parameter without a value
/// (blocked, or of the wrong type), a length the functions below refuse or
/// an unknown axis gives a warning naming the prim and no object. The
/// prim's orientation is not used: the faces always face outward.
namespace ShapeAlgo
{

/// The number of segments around the axis of every round shape.
constexpr int radialSegments = 32;

/// The number of bands of latitude over each end cap of a capsule.
constexpr int capsuleCapBands = 8;

/// A cube of edge `size`: 8 points (point i at -size/2 or +size/2 on x, y
/// and z as bits 0, 1 and 2 of i are 0 or 1) and 6 quads, in the order -X,
/// +X, -Y, +Y, -Z, +Z.
TamrelScene::MeshPrimitivePtr cube( double size );

/// A cylinder, or a truncated cone, of `height` along `axis`, with
/// `radiusBottom` at -height/2 and `radiusTop` at +height/2 (USD's Cylinder
/// gives the same radius to both). Stations: bottom pole, bottom ring, top
/// ring, top pole, so 2 × `radialSegments` + 2 points and 3 ×
/// `radialSegments` faces: the bottom cap's triangles, the side's quads, the
/// top cap's triangles. The rings are shared by the side and the caps.
TamrelScene::MeshPrimitivePtr cylinder( double height, double radiusTop, double radiusBottom,
                                        const PXR_NS::TfToken &axis );

/// A cone of `height` along `axis`, its base of `radius` at -height/2 and
/// its apex at +height/2. Stations: base pole, base ring, apex, so
/// `radialSegments` + 2 points and 2 × `radialSegments` triangles, the
/// base's then the side's. The side's normals at the apex are those of the
/// middle of each triangle's segment.
TamrelScene::MeshPrimitivePtr cone( double height, double radius, const PXR_NS::TfToken &axis );

/// A capsule: a side of `height` along `axis` between two spheres centred
/// at -height/2 (of `radiusBottom`) and +height/2 (of `radiusTop`), the side
/// tangent to both (USD's Capsule gives the same radius to both, and its
/// side is then a cylinder). The side meets the spheres at the latitude
/// asin((radiusBottom - radiusTop) / height), taken as ±90° when one sphere
/// lies inside the other. Stations: the bottom pole, `capsuleCapBands`
/// rings over the bottom sphere up to that latitude, `capsuleCapBands`
/// rings over the top sphere from it, the top pole; so 2 ×
/// `capsuleCapBands` × `radialSegments` + 2 points and (2 ×
/// `capsuleCapBands` + 1) × `radialSegments` faces. Each cap's rings are
/// spaced evenly in latitude.
TamrelScene::MeshPrimitivePtr capsule( double height, double radiusTop, double radiusBottom,
                                       const PXR_NS::TfToken &axis );

/// A plane of `width` and `length` across `axis`, one quad of 4 points,
/// its normal along the positive axis. As in USD, the width runs along x
/// for the axes "Z" and "Y" and along z for "X", the length along y for "Z"
/// and "X" and along z for "Y". Its points are the corners at (-width/2,
/// -length/2), (+, -), (+, +), (-, +) in (width, length) for the axis "Z",
/// where width, length and axis are right-handed, and (-, -), (-, +),
/// (+, +), (+, -) for "X" and "Y", where they are not; so the face always
/// looks along the positive axis.
TamrelScene::MeshPrimitivePtr plane( double width, double length, const PXR_NS::TfToken &axis );

} // namespace ShapeAlgo
} // namespace TamrelUSD

#endif // TAMRELUSD_SHAPEALGO_H
