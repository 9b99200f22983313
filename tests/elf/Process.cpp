/*
 * Runs a child process for the tests and captures what it prints. The argument and environment
 * arrays are built first, then the process forks; the child points its standard streams at
 * /dev/null and two pipes, changes folder and executes the program. Meanwhile the parent drains
 * both pipes until they end and only then reaps the child, so output of any size cannot block it.
 * Failures to set up or to wait throw std::system_error, while a program that cannot be started
 * shows up only as an exit status.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ElfTest
{

namespace
{

std::system_error lastError( const std::string &what )
{
    return std::system_error( errno, std::generic_category(), what );
}

} // namespace

RunResult run( const std::filesystem::path &program, const std::vector<std::string> &args,
               const std::filesystem::path &workingDir, const std::vector<std::string> &environment )
{
    // Everything the child needs is made before fork(): a child of a
    // threaded program may only make async-signal-safe calls.
    const std::string programPath = program.string();
    const std::string dir = workingDir.string();
    // These pointers borrow from programPath and args, which outlive the execve. Arguments {
    // "cat", "x" } give four entries: the path, "cat", "x" and the closing null.
    std::vector<char *> argv{ const_cast<char *>( programPath.c_str() ) };
    for( const std::string &arg : args )
    {
        argv.push_back( const_cast<char *>( arg.c_str() ) );
    }
    argv.push_back( nullptr );
    std::vector<char *> envp;
    for( const std::string &entry : environment )
    {
        envp.push_back( const_cast<char *>( entry.c_str() ) );
    }
    // With no entries this null stands alone, and the child starts with an empty environment,
    // without even PATH.
    envp.push_back( nullptr );

    // Close-on-exec drops the original pipe ends at execve; the dup2 copies on 1 and 2 do not
    // inherit the flag and stay open.
    int outPipe[2], errPipe[2];
    if( pipe2( outPipe, O_CLOEXEC ) != 0 )
    {
        throw lastError( "pipe" );
    }
    if( pipe2( errPipe, O_CLOEXEC ) != 0 )
    {
        close( outPipe[0] );
        close( outPipe[1] );
        throw lastError( "pipe" );
    }
    const pid_t pid = fork();
    if( pid < 0 )
    {
        throw lastError( "fork" );
    }
    if( pid == 0 )
    {
        const int devNull = open( "/dev/null", O_RDONLY );
        if( devNull < 0 || dup2( devNull, 0 ) < 0 || dup2( outPipe[1], 1 ) < 0 || dup2( errPipe[1], 2 ) < 0 ||
            chdir( dir.c_str() ) != 0 )
        {
            // _exit skips the atexit handlers and stdio buffers copied from the parent, which exit
            // would run and flush a second time.
            _exit( 126 );
        }
        // This runs after chdir and searches no PATH, so a relative program path is resolved
        // against the working directory.
        execve( argv[0], argv.data(), envp.data() );
        _exit( 127 );
    }
    // While the parent holds a write end, read never reports the end of the stream and the loop
    // below would not finish.
    close( outPipe[1] );
    close( errPipe[1] );

    RunResult result;
    // Both pipes are watched together: reading one to its end first would hang once the child
    // filled the other.
    pollfd fds[2] = { { outPipe[0], POLLIN, 0 }, { errPipe[0], POLLIN, 0 } };
    std::string *sinks[2] = { &result.out, &result.err };
    int open = 2;
    while( open > 0 )
    {
        if( poll( fds, 2, -1 ) < 0 )
        {
            if( errno == EINTR )
            {
                continue;
            }
            break;
        }
        for( int i = 0; i < 2; ++i )
        {
            // A hang-up can arrive with data still buffered, so it leads to a read too, and only a
            // read of 0 ends the stream.
            if( fds[i].fd < 0 || !( fds[i].revents & ( POLLIN | POLLHUP | POLLERR ) ) )
            {
                continue;
            }
            char buffer[65536];
            const ssize_t n = read( fds[i].fd, buffer, sizeof( buffer ) );
            if( n > 0 )
            {
                sinks[i]->append( buffer, static_cast<std::size_t>( n ) );
            }
            else if( n == 0 || errno != EINTR )
            {
                close( fds[i].fd );
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other goes on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for( const pollfd &fd : fds )
    {
        if( fd.fd >= 0 )
        {
            close( fd.fd );
        }
    }
    int status = 0;
    while( waitpid( pid, &status, 0 ) < 0 )
    {
        if( errno != EINTR )
        {
            throw lastError( "waitpid" );
        }
    }
    // An exit with 3 gives 3; death by SIGSEGV, signal 11, gives 139.
    result.status = WIFEXITED( status ) ? WEXITSTATUS( status ) : 128 + WTERMSIG( status );
    return result;
}

} // namespace ElfTest
