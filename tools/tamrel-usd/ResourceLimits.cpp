#include "ResourceLimits.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/resource.h>

using namespace TamrelUSDTool;

namespace
{

// The address space glibc reserves for each arena's heap on 64-bit
// systems (its HEAP_MAX_SIZE), whatever the arena holds.
constexpr unsigned long long g_arenaReservation = 64ull << 20;

char g_outOfMemory[160] = "out of memory";
bool g_addressSpaceLimited = false;

bool arenasChosenByUser()
{
    const char *tunables = std::getenv( "GLIBC_TUNABLES" );
    return std::getenv( "MALLOC_ARENA_MAX" ) || ( tunables && std::strstr( tunables, "arena_max" ) );
}

} // namespace

void ResourceLimits::install()
{
    // Written to a file past `ulimit -f`, the system sends SIGXFSZ, whose
    // default action ends the process at once. Ignored, the write fails
    // instead, and the failure goes the way of every other write error.
    std::signal( SIGXFSZ, SIG_IGN );

    rlimit addressSpace{};
    if( getrlimit( RLIMIT_AS, &addressSpace ) != 0 || addressSpace.rlim_cur == RLIM_INFINITY )
    {
        return;
    }
    g_addressSpaceLimited = true;
    const unsigned long long limit = addressSpace.rlim_cur;
    std::snprintf( g_outOfMemory, sizeof( g_outOfMemory ),
                   "out of memory (the address space is limited to %llu MB, ulimit -v %llu)", limit >> 20,
                   limit >> 10 );
    // glibc gives each thread that meets a busy arena a new one, up to
    // eight per core, and USD's thread pool has a thread per core: on 15
    // cores that reserved 1 GB for a read that used 150 MB, and a thread
    // that could not get its stack aborted the run. An eighth of the limit
    // for the arenas leaves the rest to what is used; threads beyond the
    // arenas share them.
    if( !arenasChosenByUser() )
    {
        const unsigned long long arenas = limit / 8 / g_arenaReservation;
        mallopt( M_ARENA_MAX, static_cast<int>( arenas < 1 ? 1 : arenas > 64 ? 64 : arenas ) );
    }
}

bool ResourceLimits::addressSpaceLimited()
{
    return g_addressSpaceLimited;
}

const char *ResourceLimits::outOfMemoryText()
{
    return g_outOfMemory;
}
