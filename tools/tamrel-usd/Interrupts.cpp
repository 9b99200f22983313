#include "Interrupts.h"

#include "ResourceLimits.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <limits.h>
#include <new>
#include <pthread.h>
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

void removeHeldDirectories()
{
    const int used = std::min( g_slotsUsed.load( std::memory_order_acquire ), g_maxDirectories );
    for( int i = 0; i < used; ++i )
    {
        if( g_slots[i].held.load( std::memory_order_acquire ) )
        {
            removeDirectory( g_slots[i].path );
        }
    }
}

void onSignal( int signal )
{
    removeHeldDirectories();
    // The handler was installed to reset to the default action and to let
    // the signal arrive again at once: this ends the process by the signal.
    raise( signal );
}

void writeText( const char *text )
{
    std::size_t size = std::strlen( text );
    while( size > 0 )
    {
        const ssize_t written = write( STDERR_FILENO, text, size );
        if( written <= 0 )
        {
            return;
        }
        text += written;
        size -= static_cast<std::size_t>( written );
    }
}

// An exception that nothing caught: most often memory that ran out on a
// thread of USD's pool, where no caller can catch it. The run says so and
// removes its temporary output, as for any failure; memory that ran out
// ends it with status 1, anything else (a fault of the code) by abort, for
// its core. Nothing here allocates: memory may be exhausted.
// One thread ends the run; another that fails meanwhile (memory running
// out on several at once) waits for it, rather than end the process before
// the temporary output is removed. The thread ending it may fail again on
// its way out and carries on.
std::atomic<pthread_t> g_endingThread{ 0 };
static_assert( std::atomic<pthread_t>::is_always_lock_free, "the handlers take the ending thread without locks" );

void waitIfEnding()
{
    pthread_t ending = 0;
    if( !g_endingThread.compare_exchange_strong( ending, pthread_self() ) && !pthread_equal( ending, pthread_self() ) )
    {
        for( ;; )
        {
            pause();
        }
    }
}

void onTerminate()
{
    waitIfEnding();
    bool outOfMemory = false;
    const char *what = nullptr;
    if( const std::exception_ptr exception = std::current_exception() )
    {
        try
        {
            std::rethrow_exception( exception );
        }
        catch( const std::bad_alloc & )
        {
            outOfMemory = true;
        }
        catch( const std::exception &e )
        {
            // A thread whose stack cannot be mapped ("pthread_create has
            // failed: Resource temporarily unavailable", from the thread
            // pool), with the address space limited.
            what = e.what();
            outOfMemory = ResourceLimits::addressSpaceLimited() && std::strstr( what, std::strerror( EAGAIN ) );
        }
        catch( ... )
        {
        }
    }
    removeHeldDirectories();
    writeText( "tamrel-usd: " );
    if( outOfMemory )
    {
        writeText( ResourceLimits::outOfMemoryText() );
        writeText( "\n" );
        _exit( 1 );
    }
    writeText( "internal error: an exception was not caught" );
    if( what )
    {
        writeText( ": " );
        writeText( what );
    }
    writeText( "\n" );
    std::abort();
}

// A crash with the address space limited: OpenUSD reserves large ranges of
// it for its paths, and dereferences what it got when the reservation
// fails. The run says what most likely happened, removes its temporary
// output and ends by the signal, for its core.
void onCrash( int signal )
{
    waitIfEnding();
    removeHeldDirectories();
    writeText( signal == SIGSEGV ? "tamrel-usd: crashed by a segmentation fault, most likely "
                                 : "tamrel-usd: crashed by a bus error, most likely " );
    writeText( ResourceLimits::outOfMemoryText() );
    writeText( "\n" );
    raise( signal );
}

} // namespace

void Interrupts::install()
{
    std::set_terminate( onTerminate );
    if( ResourceLimits::addressSpaceLimited() )
    {
        struct sigaction crash;
        std::memset( &crash, 0, sizeof( crash ) );
        crash.sa_handler = onCrash;
        sigemptyset( &crash.sa_mask );
        crash.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction( SIGSEGV, &crash, nullptr );
        sigaction( SIGBUS, &crash, nullptr );
    }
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
