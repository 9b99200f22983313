/*
 * Runs a program in a child process and hands back its exit status, peak memory and output, next
 * to helpers for temporary directories and files. A run passes through waitForRun, which opens two
 * scratch files, lets startProgram fork and execute with them as standard output and error, waits
 * for the child and then reads both files back. startProgram can also be called alone, and its
 * caller then has to wait for the process id it returns.
 */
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
    // The child writes through duplicates of this descriptor, which share one file offset, so
    // after the run it stands at the end of the output. Without the rewind the first read would
    // return nothing.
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
    // The name goes at once, but the file lives until its last descriptor closes, so nothing stays
    // in /tmp even if the test dies midway.
    unlink( name );
    return fd;
}

// Runs what `start` starts, given the files standard output and error go
// to, and waits for it.
ToolTest::ToolResult waitForRun( const std::function<pid_t( int out, int err )> &start )
{
    // Output goes to unlinked files rather than pipes, so that a large
    // output cannot block the child while this process waits.
    const int out = scratchFile();
    const int err = scratchFile();
    const pid_t pid = start( out, err );
    ToolTest::ToolResult result;
    int status = 0;
    rusage usage{};
    wait4( pid, &status, 0, &usage );
    // A run ended by a signal gets 128 plus the signal's number, as shells report it: SIGABRT, 6,
    // gives 134.
    result.status = WIFEXITED( status ) ? WEXITSTATUS( status ) : 128 + WTERMSIG( status );
    result.maxResidentKb = usage.ru_maxrss;
    result.out = slurp( out );
    result.err = slurp( err );
    close( out );
    close( err );
    return result;
}

} // namespace

ToolTest::ToolResult ToolTest::runTool( const std::vector<std::string> &args )
{
    return runProgram( TAMREL_USD_TOOL, args );
}

ToolTest::ToolResult ToolTest::runToolIn( const std::string &directory, const std::vector<std::string> &args )
{
    return waitForRun(
        [&]( int out, int err )
        {
            // Taken before the fork, so that the child only has to call chdir and allocates
            // nothing.
            const char *path = directory.c_str();
            return startProgram( TAMREL_USD_TOOL, args, {}, out, err,
                                 [path]
                                 {
                                     if( chdir( path ) != 0 )
                                     {
                                         // Differs from the 127 startProgram gives when the
                                         // program cannot be executed, so the two failures can be
                                         // told apart.
                                         _exit( 126 );
                                     }
                                 } );
        } );
}

pid_t ToolTest::startProgram( const std::string &program, const std::vector<std::string> &args,
                              const std::vector<std::string> &environment, int out, int err,
                              const std::function<void()> &inChild )
{
    std::vector<std::string> argv = { program };
    argv.insert( argv.end(), args.begin(), args.end() );
    std::vector<char *> cargv;
    for( std::string &a : argv )
    {
        // These pointers lead into the strings of argv, which must not change or go away before
        // execve has read them.
        cargv.push_back( a.data() );
    }
    cargv.push_back( nullptr );

    // Made before the fork: the child of a process with threads may only
    // make system calls until it runs the program.
    std::vector<std::string> variables = environment;
    // A sanitized build's plug-in needs its sanitizer's run time loaded
    // first, which OpenUSD's own programs, built without it, do not do.
    const std::string runtime = TAMREL_SANITIZER_RUNTIME;
    const std::string usdPrograms = TAMREL_PXR_BIN_DIR "/";
    // The trailing slash in usdPrograms keeps a sibling folder whose name merely begins the same
    // from matching. An LD_PRELOAD given by the caller takes precedence.
    if( !runtime.empty() && program.compare( 0, usdPrograms.size(), usdPrograms ) == 0 &&
        std::none_of( environment.begin(), environment.end(),
                      []( const std::string &v ) { return v.compare( 0, 11, "LD_PRELOAD=" ) == 0; } ) )
    {
        variables.push_back( "LD_PRELOAD=" + runtime );
    }
    for( char **e = environ; *e; ++e )
    {
        const std::string entry = *e;
        // The name keeps its "=", so that an override "PATH=x" replaces "PATH=/bin" but leaves
        // "PATHS=y" alone.
        const std::string name = entry.substr( 0, entry.find( '=' ) + 1 );
        if( std::none_of( environment.begin(), environment.end(),
                          [&name]( const std::string &v ) { return v.compare( 0, name.size(), name ) == 0; } ) )
        {
            variables.push_back( entry );
        }
    }
    std::vector<char *> cenv;
    for( std::string &v : variables )
    {
        cenv.push_back( v.data() );
    }
    cenv.push_back( nullptr );

    const pid_t pid = fork();
    if( pid == 0 )
    {
        const int null = open( "/dev/null", O_RDWR );
        dup2( null, 0 );
        dup2( out >= 0 ? out : null, 1 );
        dup2( err >= 0 ? err : null, 2 );
        if( inChild )
        {
            inChild();
        }
        // execve does not search PATH, so `program` has to be a path, and it returns only on
        // failure. _exit then ends the child without running the exit handlers or flushing the
        // stdio buffers it copied from the parent.
        execve( cargv[0], cargv.data(), cenv.data() );
        _exit( 127 );
    }
    return pid;
}

ToolTest::ToolResult ToolTest::runProgram( const std::string &program, const std::vector<std::string> &args,
                                           const std::vector<std::string> &environment )
{
    return waitForRun( [&]( int out, int err ) { return startProgram( program, args, environment, out, err ); } );
}

std::string ToolTest::usdProgram( const std::string &name, std::string &reason )
{
    // `reason` is written only on failure, so one string can serve several lookups and still hold
    // the last failure.
    const std::string path = TAMREL_PXR_BIN_DIR "/" + name;
    if( access( path.c_str(), X_OK ) != 0 )
    {
        reason = "the OpenUSD in use has no " + name +
                 " in " TAMREL_PXR_BIN_DIR " (an install of the user's own may be built without its tools)";
        return std::string();
    }
    return path;
}

std::string ToolTest::buildTreePluginPath()
{
    return "PXR_PLUGINPATH_NAME=" TAMREL_PLUGIN_DIR;
}

ToolTest::TempDir::TempDir()
{
    // mkdtemp replaces the six X's in place, hence a writable string rather than a literal.
    std::string pattern = ( std::filesystem::temp_directory_path() / "TamrelUSDToolTestXXXXXX" ).string();
    if( !mkdtemp( pattern.data() ) )
    {
        throw std::runtime_error( "mkdtemp failed" );
    }
    m_path = pattern;
}

ToolTest::TempDir::~TempDir()
{
    // With an error code remove_all reports failure instead of throwing a filesystem error, which
    // would end the program if it left a destructor.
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
    // Directory iteration has no specified order, so sorting is what lets tests compare the list
    // directly.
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
