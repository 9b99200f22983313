#include "ToolRunner.h"

#include "FileBytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

std::string slurp( int fd )
{
    std::string result;
    lseek( fd, 0, SEEK_SET );
    char buffer[65536];
    ssize_t n;
    while( ( n = read( fd, buffer, sizeof( buffer ) ) ) > 0 )
    {
        result.append( buffer, static_cast<std::size_t>( n ) );
    }
    return result;
}

int scratchFile()
{
    char name[] = "/tmp/tamrel-usd-test-XXXXXX";
    const int fd = mkstemp( name );
    if( fd < 0 )
    {
        throw std::runtime_error( "mkstemp failed" );
    }
    unlink( name );
    return fd;
}

} // namespace

ToolTest::ToolResult ToolTest::runTool( const std::vector<std::string> &args )
{
    // Output goes to unlinked files rather than pipes, so that a large
    // output cannot block the child while this process waits.
    const int out = scratchFile();
    const int err = scratchFile();
    std::vector<std::string> argv = { TAMREL_USD_TOOL };
    argv.insert( argv.end(), args.begin(), args.end() );
    std::vector<char *> cargv;
    for( std::string &a : argv )
    {
        cargv.push_back( a.data() );
    }
    cargv.push_back( nullptr );

    const pid_t pid = fork();
    if( pid == 0 )
    {
        const int in = open( "/dev/null", O_RDONLY );
        dup2( in, 0 );
        dup2( out, 1 );
        dup2( err, 2 );
        execv( cargv[0], cargv.data() );
        _exit( 127 );
    }
    ToolResult result;
    int status = 0;
    rusage usage{};
    wait4( pid, &status, 0, &usage );
    result.status = WIFEXITED( status ) ? WEXITSTATUS( status ) : 128 + WTERMSIG( status );
    result.maxResidentKb = usage.ru_maxrss;
    result.out = slurp( out );
    result.err = slurp( err );
    close( out );
    close( err );
    return result;
}

ToolTest::TempDir::TempDir()
{
    std::string pattern = ( std::filesystem::temp_directory_path() / "TamrelUSDToolTestXXXXXX" ).string();
    if( !mkdtemp( pattern.data() ) )
    {
        throw std::runtime_error( "mkdtemp failed" );
    }
    m_path = pattern;
}

ToolTest::TempDir::~TempDir()
{
    std::error_code error;
    std::filesystem::remove_all( m_path, error );
}

std::string ToolTest::TempDir::file( const std::string &name ) const
{
    return m_path + "/" + name;
}

std::vector<std::string> ToolTest::TempDir::entries() const
{
    std::vector<std::string> result;
    for( const auto &entry : std::filesystem::directory_iterator( m_path ) )
    {
        result.push_back( entry.path().filename().string() );
    }
    std::sort( result.begin(), result.end() );
    return result;
}

std::string ToolTest::readFile( const std::string &fileName )
{
    return TestSupport::readBytes( fileName );
}

void ToolTest::writeFile( const std::string &fileName, const std::string &contents )
{
    TestSupport::writeBytes( fileName, contents );
}
