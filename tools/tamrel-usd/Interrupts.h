#ifndef TAMRELUSDTOOL_INTERRUPTS_H
#define TAMRELUSDTOOL_INTERRUPTS_H

#include <string>

namespace TamrelUSDTool
{
namespace Interrupts
{

/// Makes SIGINT, SIGTERM and SIGHUP remove the temporary directories
/// registered below and then end the process by the same signal, so that
/// the shell sees the status it expects (130, 143 and 129) and no partial
/// output is left behind. The handler does only async-signal-safe work; it
/// may run on any thread while others are still writing. Call once, before
/// any output is made. An exception that nothing catches (memory running
/// out on a worker thread) also removes them, after one line saying what
/// happened.
void install();

/// Registers `directory` as one the handler removes, with every file in it,
/// when a signal ends the process. Returns the registration, to be passed to
/// `release`. A run registers a handful of directories at most; more than
/// the handler can hold throws `std::length_error`.
int hold( const std::string &directory );

/// Ends a registration once the directory is gone or its content is kept.
void release( int registration );

} // namespace Interrupts
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_INTERRUPTS_H
