#ifndef TAMRELSCENE_SCENECACHESAMPLING_H
#define TAMRELSCENE_SCENECACHESAMPLING_H

#include <Imath/ImathBox.h>
#include <Imath/ImathMatrix.h>

#include <cstddef>
#include <vector>

namespace TamrelScene
{

/// How the scene cache finds and blends the samples around a time.
namespace SceneCacheSampling
{

/// The samples to read at a time and how to blend them: the result is
/// sample `first` when `x` is 0, else (1 - x) * first + x * second.
struct Span
{
    std::size_t first = 0;
    std::size_t second = 0;
    double x = 0.0;
};

/// `times` ascending and not empty. Times before the first sample or after
/// the last clamp to it (with `x` 0).
Span span( const std::vector<double> &times, double time );

/// Blends two transforms by their scale, shear, rotation (shortest-arc
/// slerp of the quaternions) and translation. Matrices that cannot be
/// decomposed (a zero scale, for example) blend element by element.
Imath::M44d blendTransforms( const Imath::M44d &a, const Imath::M44d &b, double x );

/// Blends the corners linearly. An empty box gives the other one.
Imath::Box3d blendBoxes( const Imath::Box3d &a, const Imath::Box3d &b, double x );

} // namespace SceneCacheSampling

} // namespace TamrelScene

#endif // TAMRELSCENE_SCENECACHESAMPLING_H
