#include "Interrupts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdexcept>
#include <unistd.h>

using namespace TamrelUSDTool;

namespace
{

// The handler can neither allocate nor lock, so the directories are kept in
// fixed storage. A slot is filled once and never reused, so that no slot
// the handler reads is being rewritten meanwhile.
constexpr int g_maxDirectories = 16;

struct Slot
{
    char path[PATH_MAX];
    std::atomic<bool> held{ false };
};

static_assert( std::atomic<bool>::is_always_lock_free, "the handler reads the slots without locks" );
static_assert( std::atomic<int>::is_always_lock_free, "the handler reads the slot count without locks" );

Slot g_slots[g_maxDirectories];
std::atomic<int> g_slotsUsed{ 0 };

bool isDotEntry( const char *name )
{
    return name[0] == '.' && ( name[1] == '\0' || ( name[1] == '.' && name[2] == '\0' ) );
}

// Removes every file of `path`, then the directory. Other threads may still
// be making files there (USD saves through a temporary file of its own
// beside the one it was given), so the directory is emptied until it can
// be removed; once it is gone, nothing more can be made in it. Only system
// calls: this runs in a signal handler.
void removeDirectory( const char *path )
{
    const int directory = open( path, O_RDONLY | O_DIRECTORY | O_CLOEXEC );
    if( directory < 0 )
    {
        return;
    }
    for( int attempt = 0; attempt < 100; ++attempt )
    {
        lseek( directory, 0, SEEK_SET );
        alignas( 8 ) char buffer[4096];
        ssize_t size = 0;
        while( ( size = getdents64( directory, buffer, sizeof( buffer ) ) ) > 0 )
        {
            for( ssize_t offset = 0; offset < size; )
            {
                unsigned short length = 0;
                std::memcpy( &length, buffer + offset + offsetof( struct dirent64, d_reclen ), sizeof( length ) );
                const char *name = buffer + offset + offsetof( struct dirent64, d_name );
                if( !isDotEntry( name ) )
                {
                    unlinkat( directory, name, 0 );
                }
                if( length == 0 )
                {
                    break;
                }
                offset += length;
            }
        }
        if( rmdir( path ) == 0 || errno == ENOENT )
        {
            break;
        }
    }
    close( directory );
}

void onSignal( int signal )
{
    const int used = std::min( g_slotsUsed.load( std::memory_order_acquire ), g_maxDirectories );
    for( int i = 0; i < used; ++i )
    {
        if( g_slots[i].held.load( std::memory_order_acquire ) )
        {
            removeDirectory( g_slots[i].path );
        }
    }
    // The handler was installed to reset to the default action and to let
    // the signal arrive again at once: this ends the process by the signal.
    raise( signal );
}

} // namespace

void Interrupts::install()
{
    struct sigaction action;
    std::memset( &action, 0, sizeof( action ) );
    action.sa_handler = onSignal;
    sigemptyset( &action.sa_mask );
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for( const int signal : { SIGINT, SIGTERM, SIGHUP } )
    {
        // A signal ignored when the tool started (under nohup, or as a
        // background job of a shell without job control) stays ignored.
        struct sigaction previous;
        if( sigaction( signal, nullptr, &previous ) == 0 && previous.sa_handler == SIG_IGN )
        {
            continue;
        }
        sigaction( signal, &action, nullptr );
    }
}

int Interrupts::hold( const std::string &directory )
{
    if( directory.size() >= PATH_MAX )
    {
        throw std::length_error( "the temporary directory's name is too long: " + directory );
    }
    const int slot = g_slotsUsed.fetch_add( 1 );
    if( slot >= g_maxDirectories )
    {
        throw std::length_error( "too many temporary directories for one run" );
    }
    std::memcpy( g_slots[slot].path, directory.c_str(), directory.size() + 1 );
    g_slots[slot].held.store( true, std::memory_order_release );
    return slot;
}

void Interrupts::release( int registration )
{
    if( registration >= 0 && registration < g_maxDirectories )
    {
        g_slots[registration].held.store( false, std::memory_order_release );
    }
}
