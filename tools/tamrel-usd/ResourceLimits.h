#ifndef TAMRELUSDTOOL_RESOURCELIMITS_H
#define TAMRELUSDTOOL_RESOURCELIMITS_H

namespace TamrelUSDTool
{
namespace ResourceLimits
{

/// Fits the run to the limits it was started under (`ulimit`). With the
/// address space limited (`-v`), the C library's allocator makes fewer
/// arenas: each reserves 64 MB of address space, and one per worker thread
/// on a machine of many cores would take most of a limit of a few
/// gigabytes while using a fraction of it. With the size of files limited
/// (`-f`), a write past it fails (EFBIG) and is reported, with the
/// temporary output removed, instead of the system ending the process by
/// SIGXFSZ with no word. Call first, before any thread starts.
void install();

/// True when the address space is limited (`ulimit -v`): OpenUSD then
/// crashes where it cannot reserve memory, rather than report it.
bool addressSpaceLimited();

/// What to say when memory runs out: "out of memory", with the limit on
/// the address space when one is set. Static storage, made by `install`,
/// so that it can be given when nothing more can be allocated.
const char *outOfMemoryText();

} // namespace ResourceLimits
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_RESOURCELIMITS_H
