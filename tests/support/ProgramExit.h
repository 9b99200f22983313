#ifndef TAMREL_PROGRAMEXIT_H
#define TAMREL_PROGRAMEXIT_H

// The end of our test and fuzz programs. USD frees released stages and
// layers on detached tasks, and the first of them starts a thread of USD's
// own that waits inside TBB for such tasks, forever: it is never stopped or
// joined. When a program destroys its last stage just before it ends, that
// thread is still entering TBB's scheduler while exit() destroys TBB's
// global state under it, and the process aborts ("pure virtual method
// called") in about one run of a few hundred. So the program ends here
// instead: USD's detached work is finished, output is flushed, leaks are
// checked in sanitized builds (the check exit() would run), and the process
// ends without destroying static objects.

#include <cstdio>
#include <cstdlib>
#include <iostream>

// Programs that do not link USD have no detached work to finish.
#if __has_include( <pxr/base/work/detachedTask.h>)
#include <pxr/base/work/detachedTask.h>
#define TAMREL_PROGRAMEXIT_USD 1
#endif

#if defined( __SANITIZE_ADDRESS__ )
#define TAMREL_PROGRAMEXIT_LEAKCHECK 1
#elif defined( __has_feature )
#if __has_feature( address_sanitizer )
#define TAMREL_PROGRAMEXIT_LEAKCHECK 1
#endif
#endif
#ifdef TAMREL_PROGRAMEXIT_LEAKCHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace TamrelTest
{

#ifdef TAMREL_PROGRAMEXIT_USD
/// Waits until the stages and layers released so far are freed; waiting
/// alongside USD's own waiter thread is allowed.
inline void finishDetachedWork()
{
    PXR_NS::Work_GetDetachedDispatcher().Wait();
}

/// For programs whose end is not theirs to choose (a libFuzzer target ends
/// through exit() when its time is up): starts USD's waiter thread at once,
/// so that it is settled in TBB's scheduler long before the process ends
/// instead of starting in the middle of the end.
inline void startDetachedWork()
{
    PXR_NS::WorkRunDetachedTask( [] {} );
}
#endif

/// Ends the process with `status`, as described above. Never returns.
[[noreturn]] inline void endProgram( int status )
{
#ifdef TAMREL_PROGRAMEXIT_USD
    // Stages and layers released last are freed before anything is checked.
    finishDetachedWork();
#endif
    std::cout.flush();
    std::cerr.flush();
    std::fflush( nullptr );
#ifdef TAMREL_PROGRAMEXIT_LEAKCHECK
    // Ends the process with LeakSanitizer's exit code when it finds leaks.
    __lsan_do_leak_check();
#endif
    std::_Exit( status );
}

} // namespace TamrelTest

#endif // TAMREL_PROGRAMEXIT_H
