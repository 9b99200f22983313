#ifndef TAMRELUSD_TESTS_TOOL_SCENEFIXTURES_H
#define TAMRELUSD_TESTS_TOOL_SCENEFIXTURES_H

#include <cstddef>
#include <string>

namespace ToolTest
{

/// Writes a scene cache (24 frames a second) holding one of everything the
/// tool copies:
///
///     /                        the set "props" (/world/crate-1(a))
///     /world                   transform sampled at frames 1, 2, 3;
///                              attributes "user:speed" (float, frames 1
///                              and 3) and "scene:visible"; tag "hero"
///       /set/ground            a subdivision mesh of two quads with a
///                              crease, a corner, an indexed face-varying
///                              "uv" and a constant "Cs"; sampled at
///                              frames 1 and 2 (the points move)
///       /character/head        a sphere of radius 0.5
///       /character/dust        points with widths
///       /hair                  two b-spline curves
///       /camera                a perspective camera
///       /crate-1(a)            an empty location with the tag "prop"
void writeShotCache( const std::string &fileName );

/// Writes a linked scene cache: /a, a location with a transform, and /b, a
/// link to the location /inner of the scene cache `linkedFileName`, which is
/// written too.
void writeLinkedCache( const std::string &fileName, const std::string &linkedFileName );

/// A scene cache of `count` locations under the root, spread over groups of
/// 1000, each with one transform sample: a scene with many locations and
/// little data.
void writeManyLocationsCache( const std::string &fileName, std::size_t count );

} // namespace ToolTest

#endif // TAMRELUSD_TESTS_TOOL_SCENEFIXTURES_H
