#ifndef TAMRELUSD_TRANSFORMOPS_H
#define TAMRELUSD_TRANSFORMOPS_H

// The one rule by which a host transform sampled over time becomes USD
// transform ops: what the scene-cache layer presents and what the USD scene
// writes. Not installed: the two writers' shared detail.
//
// USD interpolates a matrix op element by element, which shrinks a turning
// object between its samples (a wheel turning 90 degrees a frame is 0.7071
// of its size halfway), while the host blends the rotation of its
// transforms. A transform whose rotation turns is therefore given as a
// translation, an orientation (which USD interpolates by slerp) and, where
// it scales, a scale, in that op order, whenever every sample splits into
// those parts without shear. Any other transform is the one matrix op:
// element by element, a matrix interpolates a changing translation and
// scale exactly as their parts do.

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/quatd.h>
#include <pxr/base/gf/vec3d.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/value.h>

#include <Imath/ImathMatrix.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace TamrelUSD
{
namespace TransformOps
{

// The ops' names: "xformOp:transform", "xformOp:translate",
// "xformOp:orient" and "xformOp:scale".
const PXR_NS::TfToken &matrixName();
const PXR_NS::TfToken &translateName();
const PXR_NS::TfToken &orientName();
const PXR_NS::TfToken &scaleName();

// A transform split into the values of the translate, orient and scale ops
// that compose it again.
struct Parts
{
    PXR_NS::GfVec3d translate;
    PXR_NS::GfQuatd orient;
    PXR_NS::GfVec3d scale;
    // Whether the transform holds a shear, which the parts leave out.
    bool sheared = false;
    // Whether it scales at all.
    bool scales = false;
};

// Splits `m`; false for a transform that does not split (a zero scale).
bool split( const Imath::M44d &m, Parts &parts );

// The ops for a transform of `numSamples` samples, `sample( i )` giving
// each in turn, in op order: translate, orient and (where some sample
// scales) scale for one that turns and splits without shear at every
// sample, else the one matrix op. Fewer than two samples never turn.
std::vector<PXR_NS::TfToken> opsFor( std::size_t numSamples, const std::function<Imath::M44d( std::size_t )> &sample );

// The value of the op `name` (one of the four) for the transform `m`: a
// GfMatrix4d, or a GfVec3d or GfQuatd part; empty for a part of a
// transform that does not split.
PXR_NS::VtValue opValue( const PXR_NS::TfToken &name, const Imath::M44d &m );

// The host's matrix of a USD one, and back: the same layout and row-vector
// convention, value for value.
Imath::M44d toImath( const PXR_NS::GfMatrix4d &m );
PXR_NS::GfMatrix4d toGf( const Imath::M44d &m );

} // namespace TransformOps
} // namespace TamrelUSD

#endif // TAMRELUSD_TRANSFORMOPS_H
