#ifndef TAMRELUSD_BENCH_PRODUCTIONSCENE_H
#define TAMRELUSD_BENCH_PRODUCTIONSCENE_H

// The production-size scene of the scene benchmarks: groups of small meshes
// under the root, every group moving through a second of frames, every mesh
// placed once in its group. It is made in two ways that give the same prims,
// types and values: through the host's scene interface (onto a `USDScene`
// or a scene cache), and through Sdf alone (prim and attribute specs, time
// samples, one change block), the fastest way USD itself offers. It is
// walked in two ways too: through the host's scene interface, and with
// `UsdPrimRange` and the raw USD queries.

#include "TamrelScene/SceneInterface.h"

#include <cstddef>
#include <string>

namespace ProductionScene
{

/// What moves in a scene.
enum class Motion
{
    /// The groups move through the frames; the meshes are still, each
    /// written once (at time 0), placed once.
    Groups,
    /// Nothing moves: every value is written once, at time 0.
    None,
    /// The groups move and the meshes deform (their points grow from frame
    /// to frame), every mesh written at every frame and placed once at the
    /// first.
    All,
};

/// The name of a motion, as benchmarks and the probes name it.
const char *motionName( Motion motion );
/// The motion of a name given by `motionName`; throws for any other.
Motion motionNamed( const std::string &name );

/// The size of a scene: `groups` groups of `meshesPerGroup` meshes each,
/// moving as `motion` says.
struct Shape
{
    std::size_t groups = 10000;
    std::size_t meshesPerGroup = 10;
    Motion motion = Motion::Groups;

    /// The locations below the root: every group and every mesh.
    std::size_t locations() const { return groups * ( 1 + meshesPerGroup ); }
};

/// The frames of the groups' animation, at 24 frames per second (the time
/// codes per second USD assumes when a layer names none).
constexpr int g_firstFrame = 1;
constexpr int g_lastFrame = 24;
constexpr double g_framesPerSecond = 24.0;

/// Writes the scene below `root`, a location opened for writing. The file
/// is complete once the last location object of it is released.
void writeScene( const TamrelScene::SceneInterfacePtr &root, const Shape &shape );

/// Writes the scene to `fileName` (any format the host's registry writes).
void writeScene( const std::string &fileName, const Shape &shape );

/// Authors the same prims through Sdf alone and saves them to `fileName`
/// (.usda or .usdc).
void authorSceneWithSdf( const std::string &fileName, const Shape &shape );

/// Opens `fileName` through the host's registry and visits every location:
/// its children, its transform and its object, at the time of the first
/// frame. Gives the number of locations visited, the root included.
std::size_t walkScene( const std::string &fileName );

/// The same walk with the raw USD API: `UsdPrimRange` over the stage, every
/// prim's local transformation, and the topology and points of every mesh.
/// Gives the number of prims visited, the pseudo-root included.
std::size_t walkStage( const std::string &fileName );

} // namespace ProductionScene

#endif // TAMRELUSD_BENCH_PRODUCTIONSCENE_H
