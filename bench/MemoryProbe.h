#ifndef TAMRELUSD_BENCH_MEMORYPROBE_H
#define TAMRELUSD_BENCH_MEMORYPROBE_H

// Peak memory of one reading, measured in a process that has done nothing
// else: the benchmark program starts itself again with `g_flag`, and the
// child prints what it measured. A process that has run other benchmarks
// would hand the reading memory its allocator kept from them, and show less
// than the reading needs.

#include <cstddef>
#include <string>
#include <vector>

namespace MemoryProbe
{

/// The first argument that selects the probe mode.
constexpr const char *g_flag = "--tamrel-memory-probe";

/// What a child measured, in bytes.
struct Figures
{
    /// The resident set after the file was opened, before the reading.
    std::size_t baseline = 0;
    /// The highest resident set during the reading (the object kept).
    std::size_t peak = 0;
    /// The bytes of the arrays the reading delivered.
    std::size_t arrays = 0;
    /// How much the file-backed part of the resident set grew during the
    /// reading: the pages of the memory-mapped file that it brought in.
    std::size_t mapped = 0;
};

/// Runs the probe for `what` on `fileName` in a child process. `what` is
/// "usdScene" (the host reading through `USDScene::readObject`).
Figures measure( const std::string &what, const std::string &fileName );

/// What one whole child process took.
struct Run
{
    /// Whether it exited with status 0 before the time limit.
    bool succeeded = false;
    /// Whether the time limit ended it.
    bool timedOut = false;
    /// Its highest resident set (the kernel's account at its end), in bytes.
    std::size_t peak = 0;
    /// Its wall time, in seconds.
    double seconds = 0.0;
};

/// Runs the program `argv[0]` with `argv`, its output discarded, and waits
/// for it, ending it after `timeLimit` seconds when that is positive.
Run runProcess( const std::vector<std::string> &argv, double timeLimit = 0.0 );

/// Runs this program in the probe mode `what` on `fileName` as a process of
/// its own: "rawWalk" (`ProductionScene::walkStage`) or "sceneWalk"
/// (`ProductionScene::walkScene`). The walk succeeds only when it visits
/// `locations` locations below the root.
Run runWalk( const std::string &what, const std::string &fileName, std::size_t locations, double timeLimit = 0.0 );

/// Authors the production scene of `groups` groups moving as `motion`
/// names (`ProductionScene::motionName`) through Sdf into `fileName`
/// (`ProductionScene::authorSceneWithSdf`) in a process of its own, which
/// gives back all its memory when it ends.
Run runAuthor( const std::string &fileName, std::size_t groups, double timeLimit = 0.0,
               const std::string &motion = "groups" );

/// The child's side: `argv` holds what and the file name. Returns the exit
/// status. The walks take the number of locations they must visit as a
/// third argument, and exit with status 3 when they visit another number;
/// "author" takes the number of groups, and the motion's name after it.
int run( int argc, char **argv );

} // namespace MemoryProbe

#endif // TAMRELUSD_BENCH_MEMORYPROBE_H
