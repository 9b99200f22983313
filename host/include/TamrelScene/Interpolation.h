#ifndef TAMRELSCENE_INTERPOLATION_H
#define TAMRELSCENE_INTERPOLATION_H

#include "Tamrel/Object.h"

namespace TamrelScene
{

namespace Interpolation
{

/// A new object between `a` (at `x` = 0) and `b` (at `x` = 1), or null when
/// the two cannot be blended. Used to read sampled scenes between samples;
/// `x` normally lies in [0, 1], and values outside extrapolate.
///
/// What blends:
///  - typed data of numbers, scalar or vector, of the same class and (for
///    vectors) the same length: floating-point values (float, double, half)
///    linearly; integer values linearly, rounded to the nearest integer and
///    kept within the type's range; Imath vectors, colours, matrices and
///    boxes component by component; quaternions by spherical interpolation
///    along the shorter arc. Geometric data keeps the interpretation of `a`.
///  - `Tamrel::CompoundData` and `Tamrel::CompoundObject` with the same
///    member names, member by member.
///  - cameras, parameter by parameter.
///  - meshes, curves, points and spheres with the same topology (faces and
///    vertex ids, subdivision scheme, crease and corner ids; vertices per
///    curve, basis and wrap; number of points) and the same variable layout
///    (names, interpolations, data classes and indices), variable by
///    variable; crease and corner sharpnesses and sphere parameters blend
///    too.
/// Inside compounds, cameras and primitives, members that are not numbers
/// (texts, bools, other objects) but have the same class on both sides are
/// taken from `a`. Everything else -- null arguments, different classes,
/// vectors of different lengths, different topology or layout, and
/// non-numeric values at the top level -- gives null, and callers use `a`
/// (the earlier sample) instead.
Tamrel::ObjectPtr linear( const Tamrel::Object *a, const Tamrel::Object *b, double x );

} // namespace Interpolation

} // namespace TamrelScene

#endif // TAMRELSCENE_INTERPOLATION_H
