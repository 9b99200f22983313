#include "MemoryProbe.h"

#include "BenchSupport.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/RunTimeTyped.h"

#include "TamrelScene/MeshPrimitive.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

extern char **environ;

namespace
{

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), in bytes.
std::size_t statusBytes( const char *field )
{
    std::ifstream status( "/proc/self/status" );
    const std::string prefix = std::string( field ) + ":";
    std::string line;
    while( std::getline( status, line ) )
    {
        if( line.compare( 0, prefix.size(), prefix ) == 0 )
        {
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
    result.baseline = statusBytes( "VmRSS" );
    const std::size_t fileBacked = statusBytes( "RssFile" );
    resetPeak();
    const Tamrel::ConstObjectPtr object = location->readObject( 0.0 );
    result.peak = statusBytes( "VmHWM" );
    result.mapped = statusBytes( "RssFile" ) - fileBacked;

    const auto *mesh = Tamrel::runTimeCast<const TamrelScene::MeshPrimitive>( object.get() );
    if( !mesh )
    {
        throw std::runtime_error( "no mesh read from " + fileName );
    }
    result.arrays = BenchSupport::hostMeshBytes( *mesh );
    return result;
}

} // namespace

namespace MemoryProbe
{

Figures measure( const std::string &what, const std::string &fileName )
{
    int fds[2];
    if( ::pipe( fds ) != 0 )
    {
        throw std::runtime_error( "no pipe for the memory probe" );
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init( &actions );
    posix_spawn_file_actions_adddup2( &actions, fds[1], STDOUT_FILENO );
    posix_spawn_file_actions_addclose( &actions, fds[0] );
    posix_spawn_file_actions_addclose( &actions, fds[1] );

    std::string self = "/proc/self/exe";
    std::string flag = g_flag;
    std::string whatArg = what;
    std::string fileArg = fileName;
    char *argv[] = { self.data(), flag.data(), whatArg.data(), fileArg.data(), nullptr };
    pid_t pid = 0;
    const int spawned = posix_spawn( &pid, self.c_str(), &actions, nullptr, argv, environ );
    posix_spawn_file_actions_destroy( &actions );
    ::close( fds[1] );
    if( spawned != 0 )
    {
        ::close( fds[0] );
        throw std::runtime_error( std::string( "cannot start the memory probe: " ) + std::strerror( spawned ) );
    }

    std::string output;
    char buffer[256];
    ssize_t n;
    while( ( n = ::read( fds[0], buffer, sizeof( buffer ) ) ) > 0 )
    {
        output.append( buffer, static_cast<std::size_t>( n ) );
    }
    ::close( fds[0] );
    int status = 0;
    ::waitpid( pid, &status, 0 );

    Figures result;
    std::istringstream in( output );
    if( !WIFEXITED( status ) || WEXITSTATUS( status ) != 0 ||
        !( in >> result.baseline >> result.peak >> result.arrays >> result.mapped ) )
    {
        throw std::runtime_error( "the memory probe failed: \"" + output + "\"" );
    }
    return result;
}

int run( int argc, char **argv )
{
    if( argc != 2 )
    {
        std::fprintf( stderr, "usage: tamrel-usd-bench %s usdScene FILE\n", g_flag );
        return 2;
    }
    try
    {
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
