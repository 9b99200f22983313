#ifndef TAMRELUSD_BENCH_MEMORYPROBE_H
#define TAMRELUSD_BENCH_MEMORYPROBE_H

// Peak memory of one reading, measured in a process that has done nothing
// else: the benchmark program starts itself again with `g_flag`, and the
// child prints what it measured. A process that has run other benchmarks
// would hand the reading memory its allocator kept from them, and show less
// than the reading needs.

#include <cstddef>
#include <string>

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

/// The child's side: `argv` holds what and the file name. Returns the exit
/// status.
int run( int argc, char **argv );

} // namespace MemoryProbe

#endif // TAMRELUSD_BENCH_MEMORYPROBE_H
