/*
 * Measures the memory and time of work by doing it in fresh processes, started from this program's
 * own file with a flag that leads to `run`. For `measure` the new process reads the mesh itself
 * and prints its figures. For `runProcess` it is a runner that starts the command, waits for it
 * and prints how it ended; walks and authoring are such commands too, so they run two processes
 * down. The two ends meet only in the text on standard output, so what one prints and what the
 * other parses must change together. The figures come from /proc and wait4 as Linux gives them.
 */
#include "MemoryProbe.h"

#include "BenchSupport.h"
#include "ProductionScene.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/RunTimeTyped.h"

#include "TamrelScene/MeshPrimitive.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn, so a started process gets this one's environment.
extern char **environ;

namespace
{

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), in bytes.
std::size_t statusBytes( const char *field )
{
    std::ifstream status( "/proc/self/status" );
    // The colon makes the whole field name match, not just the start of a longer one.
    const std::string prefix = std::string( field ) + ":";
    std::string line;
    while( std::getline( status, line ) )
    {
        if( line.compare( 0, prefix.size(), prefix ) == 0 )
        {
            // stoull skips the blanks before the number and stops at the unit: "VmRSS:   1234 kB"
            // gives 1234 * 1024 = 1263616.
            return std::stoull( line.substr( prefix.size() ) ) * 1024;
        }
    }
    throw std::runtime_error( std::string( "no " ) + field + " in /proc/self/status" );
}

// Makes the kernel forget the peak so far: from here on VmHWM is the
// highest resident set since now.
void resetPeak()
{
    std::ofstream clearRefs( "/proc/self/clear_refs" );
    clearRefs << "5";
    // The stream buffers the write, so a refusal by the kernel shows only once it is closed; the
    // check has to come after.
    clearRefs.close();
    if( !clearRefs )
    {
        throw std::runtime_error( "cannot reset the peak through /proc/self/clear_refs" );
    }
}

MemoryProbe::Figures readThroughUSDScene( const std::string &fileName )
{
    const TamrelUSD::USDScenePtr scene = new TamrelUSD::USDScene( fileName, 1 );
    const TamrelScene::ConstSceneInterfacePtr location = scene->child( Tamrel::InternedString( "mesh" ) );

    MemoryProbe::Figures result;
    // The scene is already open and the location found, so their memory belongs to the baseline
    // and not to the reading. The peak is reset last before the read, and taken first after it, so
    // that little else falls between.
    result.baseline = statusBytes( "VmRSS" );
    const std::size_t fileBacked = statusBytes( "RssFile" );
    resetPeak();
    const Tamrel::ConstObjectPtr object = location->readObject( 0.0 );
    result.peak = statusBytes( "VmHWM" );
    // File-backed pages that became resident during the read. `scene` and `object` are still alive
    // here, so what they keep mapped is counted.
    result.mapped = statusBytes( "RssFile" ) - fileBacked;

    const auto *mesh = Tamrel::runTimeCast<const TamrelScene::MeshPrimitive>( object.get() );
    if( !mesh )
    {
        throw std::runtime_error( "no mesh read from " + fileName );
    }
    result.arrays = BenchSupport::hostMeshBytes( *mesh );
    return result;
}

// This program's file, for starting it again.
std::string selfPath()
{
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::read_symlink( "/proc/self/exe", ec );
    if( ec )
    {
        throw std::runtime_error( "cannot find this program's file: " + ec.message() );
    }
    return path.string();
}

// Starts `argv`, its standard output going to `outputFd`.
pid_t spawn( const std::vector<std::string> &argv, int outputFd, int closeFd = -1 )
{
    // posix_spawn takes pointers to non-const characters, hence the copy. `pointers` refers into
    // the strings of `args`, which must not change until the process is started.
    std::vector<std::string> args = argv;
    std::vector<char *> pointers;
    for( std::string &a : args )
    {
        pointers.push_back( a.data() );
    }
    pointers.push_back( nullptr );
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init( &actions );
    posix_spawn_file_actions_adddup2( &actions, outputFd, STDOUT_FILENO );
    if( closeFd >= 0 )
    {
        posix_spawn_file_actions_addclose( &actions, closeFd );
    }
    pid_t pid = 0;
    // No search of PATH is made, so `argv[0]` must be a path to the program. A failure comes back
    // as the return value, not in errno.
    const int spawned = posix_spawn( &pid, pointers[0], &actions, nullptr, pointers.data(), environ );
    posix_spawn_file_actions_destroy( &actions );
    if( spawned != 0 )
    {
        throw std::runtime_error( "cannot start " + args[0] + ": " + std::strerror( spawned ) );
    }
    return pid;
}

// Runs this program in probe mode with `args` and gives what it printed;
// throws unless it exits with status 0.
std::string runSelf( const std::vector<std::string> &args )
{
    int fds[2];
    if( ::pipe( fds ) != 0 )
    {
        throw std::runtime_error( "no pipe for the memory probe" );
    }
    std::vector<std::string> argv = { selfPath(), MemoryProbe::g_flag };
    argv.insert( argv.end(), args.begin(), args.end() );
    pid_t pid = 0;
    try
    {
        // The child is told to close the read end, which only this process uses.
        pid = spawn( argv, fds[1], fds[0] );
    }
    catch( ... )
    {
        ::close( fds[0] );
        ::close( fds[1] );
        throw;
    }
    ::close( fds[1] );
    std::string output;
    char buffer[256];
    ssize_t n;
    // Reads until end of file, which comes only when no process holds the write end any more; that
    // is why this process closed its own copy first. Reading before waiting also keeps a child
    // with much output from blocking on a full pipe.
    while( ( n = ::read( fds[0], buffer, sizeof( buffer ) ) ) > 0 )
    {
        output.append( buffer, static_cast<std::size_t>( n ) );
    }
    ::close( fds[0] );
    int status = 0;
    ::waitpid( pid, &status, 0 );
    if( !WIFEXITED( status ) || WEXITSTATUS( status ) != 0 )
    {
        throw std::runtime_error( "the memory probe " + args[0] + " failed: \"" + output + "\"" );
    }
    return output;
}

// The runner's side: runs `argv` with its output discarded, ends it after
// `timeLimit` seconds when that is positive, and prints its exit status
// (-1 when a signal ended it), whether the limit ended it and its peak
// resident set in bytes.
void runChild( const std::vector<std::string> &argv, double timeLimit )
{
    const int devNull = ::open( "/dev/null", O_WRONLY );
    const pid_t pid = spawn( argv, devNull );
    ::close( devNull );
    const auto start = std::chrono::steady_clock::now();
    bool timedOut = false;
    int status = 0;
    struct rusage usage = {};
    while( true )
    {
        // With a limit the call returns at once and the loop polls; without one it blocks until
        // the process ends, and the code below the two checks is not reached.
        const pid_t done = ::wait4( pid, &status, timeLimit > 0.0 ? WNOHANG : 0, &usage );
        if( done == pid )
        {
            break;
        }
        if( done < 0 )
        {
            throw std::runtime_error( "lost the process of " + argv[0] );
        }
        if( std::chrono::duration<double>( std::chrono::steady_clock::now() - start ).count() > timeLimit )
        {
            ::kill( pid, SIGKILL );
            timedOut = true;
            // A limit of 0 makes the next wait4 block, which reaps the killed process and fills
            // `usage`. If the process ended by itself just before the kill, its status may be 0
            // with `timedOut` still set; `runProcess` counts that as not succeeded.
            timeLimit = 0.0;
            continue;
        }
        std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
    }
    // Linux gives the peak in kilobytes.
    std::printf( "%d %d %zu\n", WIFEXITED( status ) ? WEXITSTATUS( status ) : -1, timedOut ? 1 : 0,
                 static_cast<std::size_t>( usage.ru_maxrss ) * 1024 );
}

} // namespace

namespace MemoryProbe
{

Figures measure( const std::string &what, const std::string &fileName )
{
    const std::string output = runSelf( { what, fileName } );
    Figures result;
    std::istringstream in( output );
    // The order is that of the printf at the end of `run`.
    if( !( in >> result.baseline >> result.peak >> result.arrays >> result.mapped ) )
    {
        throw std::runtime_error( "the memory probe failed: \"" + output + "\"" );
    }
    return result;
}

// A command that fails or runs out of time is reported in the result; an exception means that the
// runner itself failed.
Run runProcess( const std::vector<std::string> &argv, double timeLimit )
{
    // Measured by a process of this program started for it: a process
    // started straight from this one would count this one's resident set
    // in its peak, since Linux carries the peak over from the process image
    // an exec replaces.
    std::vector<std::string> args = { "run", std::to_string( timeLimit ) };
    args.insert( args.end(), argv.begin(), argv.end() );
    const auto start = std::chrono::steady_clock::now();
    const std::string output = runSelf( args );
    Run result;
    // Includes starting the runner and, when there is a limit, the wait of up to about 100 ms
    // until its next poll.
    result.seconds = std::chrono::duration<double>( std::chrono::steady_clock::now() - start ).count();
    int status = -1;
    int timedOut = 0;
    std::istringstream in( output );
    if( !( in >> status >> timedOut >> result.peak ) )
    {
        throw std::runtime_error( "the process runner failed: \"" + output + "\"" );
    }
    result.timedOut = timedOut != 0;
    result.succeeded = !result.timedOut && status == 0;
    return result;
}

// `locations` leaves out the root, which `run` adds before comparing. A walk that visits another
// number exits with 3 and so comes back as not succeeded.
Run runWalk( const std::string &what, const std::string &fileName, std::size_t locations, double timeLimit )
{
    return runProcess( { selfPath(), g_flag, what, fileName, std::to_string( locations ) }, timeLimit );
}

Run runAuthor( const std::string &fileName, std::size_t groups, double timeLimit, const std::string &motion )
{
    return runProcess( { selfPath(), g_flag, "author", fileName, std::to_string( groups ), motion }, timeLimit );
}

// `argv` starts at the mode's name, after the program and the flag. Messages go to stderr, because
// standard output carries the figures the starting process parses.
int run( int argc, char **argv )
{
    // Handled before the argument count is checked, since the command to run may have any number
    // of arguments.
    if( argc >= 3 && std::strcmp( argv[0], "run" ) == 0 )
    {
        try
        {
            runChild( std::vector<std::string>( argv + 2, argv + argc ), std::stod( argv[1] ) );
            return 0;
        }
        catch( const std::exception &e )
        {
            std::fprintf( stderr, "tamrel-usd-bench %s: %s\n", g_flag, e.what() );
            return 1;
        }
    }
    if( argc < 2 || argc > 4 )
    {
        std::fprintf( stderr,
                      "usage: tamrel-usd-bench %s usdScene|rawWalk|sceneWalk FILE [LOCATIONS]\n"
                      "       tamrel-usd-bench %s author FILE GROUPS [MOTION]\n"
                      "       tamrel-usd-bench %s run TIMELIMIT PROGRAM [ARGUMENTS...]\n",
                      g_flag, g_flag, g_flag );
        return 2;
    }
    try
    {
        if( std::strcmp( argv[0], "author" ) == 0 && argc >= 3 )
        {
            ProductionScene::Shape shape;
            shape.groups = std::stoull( argv[2] );
            if( argc == 4 )
            {
                shape.motion = ProductionScene::motionNamed( argv[3] );
            }
            ProductionScene::authorSceneWithSdf( argv[1], shape );
            return 0;
        }
        const bool rawWalk = std::strcmp( argv[0], "rawWalk" ) == 0;
        if( rawWalk || std::strcmp( argv[0], "sceneWalk" ) == 0 )
        {
            const std::size_t visited =
                rawWalk ? ProductionScene::walkStage( argv[1] ) : ProductionScene::walkScene( argv[1] );
            // For 1100000 locations the walk must visit 1100001. Without the third argument the
            // count is not checked.
            if( argc == 3 && visited != std::stoull( argv[2] ) + 1 )
            {
                std::fprintf( stderr, "tamrel-usd-bench %s: %zu locations visited in %s, not %s and the root\n", g_flag,
                              visited, argv[1], argv[2] );
                return 3;
            }
            return 0;
        }
        // "author" without a number of groups also ends up here as an unknown probe.
        if( std::strcmp( argv[0], "usdScene" ) != 0 )
        {
            throw std::runtime_error( std::string( "unknown probe \"" ) + argv[0] + "\"" );
        }
        const Figures figures = readThroughUSDScene( argv[1] );
        std::printf( "%zu %zu %zu %zu\n", figures.baseline, figures.peak, figures.arrays, figures.mapped );
        return 0;
    }
    catch( const std::exception &e )
    {
        std::fprintf( stderr, "tamrel-usd-bench %s: %s\n", g_flag, e.what() );
        return 1;
    }
}

} // namespace MemoryProbe
