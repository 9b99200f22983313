// How convert and layer put their output in place: a replaced file keeps
// its permissions and group, a new one follows the umask, no file is ever
// replaced without --force even when it appears while the run writes, and
// the temporary folders of runs killed outright are removed by later runs,
// and nothing else is.
#include "SceneFixtures.h"
#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace ToolTest;

namespace
{

namespace fs = std::filesystem;

const std::string g_example = TAMREL_EXAMPLES_DIR "/shot.usda";

mode_t modeOf( const std::string &file )
{
    struct stat status;
    EXPECT_EQ( stat( file.c_str(), &status ), 0 ) << file;
    return status.st_mode & 07777;
}

gid_t groupOf( const std::string &file )
{
    struct stat status;
    EXPECT_EQ( stat( file.c_str(), &status ), 0 ) << file;
    return status.st_gid;
}

// What one run started by `startTool` gave.
struct StartedRun
{
    pid_t pid = -1;
    int err = -1;
};

StartedRun startTool( const std::vector<std::string> &args, mode_t umaskValue = 022 )
{
    char name[] = "/tmp/tamrel-usd-test-err-XXXXXX";
    StartedRun run;
    run.err = mkstemp( name );
    unlink( name );
    run.pid = startProgram( TAMREL_USD_TOOL, args, {}, -1, run.err, [umaskValue] { umask( umaskValue ); } );
    return run;
}

ToolResult finish( StartedRun &run )
{
    int status = 0;
    waitpid( run.pid, &status, 0 );
    ToolResult result;
    result.status = WIFEXITED( status ) ? WEXITSTATUS( status ) : 128 + WTERMSIG( status );
    lseek( run.err, 0, SEEK_SET );
    char buffer[4096];
    ssize_t n;
    while( ( n = read( run.err, buffer, sizeof( buffer ) ) ) > 0 )
    {
        result.err.append( buffer, static_cast<std::size_t>( n ) );
    }
    close( run.err );
    return result;
}

ToolResult runWithUmask( const std::vector<std::string> &args, mode_t umaskValue )
{
    StartedRun run = startTool( args, umaskValue );
    return finish( run );
}

// A group other than the file's that this process may give a file it
// owns: any group for root, else one of its supplementary groups. 0 when
// there is none.
gid_t otherGroup( gid_t current )
{
    if( geteuid() == 0 )
    {
        return current == 1 ? 2 : 1;
    }
    std::vector<gid_t> groups( static_cast<std::size_t>( std::max( getgroups( 0, nullptr ), 0 ) ) );
    groups.resize(
        static_cast<std::size_t>( std::max( getgroups( static_cast<int>( groups.size() ), groups.data() ), 0 ) ) );
    for( const gid_t g : groups )
    {
        if( g != current )
        {
            return g;
        }
    }
    return 0;
}

// The host's name as the tool puts it in the names of its temporary
// folders.
std::string hostName()
{
    char name[256] = {};
    gethostname( name, sizeof( name ) - 1 );
    std::string result;
    for( const char *c = name; *c; ++c )
    {
        const bool plain = std::isalnum( static_cast<unsigned char>( *c ) ) || *c == '-' || *c == '.' || *c == '_';
        result += plain ? *c : '_';
    }
    return result.empty() ? "localhost" : result;
}

// The id of a process that has ended.
pid_t endedProcess()
{
    const pid_t pid = fork();
    if( pid == 0 )
    {
        _exit( 0 );
    }
    waitpid( pid, nullptr, 0 );
    return pid;
}

std::vector<std::string> hiddenEntries( const TempDir &dir )
{
    std::vector<std::string> result;
    for( const std::string &e : dir.entries() )
    {
        if( e[0] == '.' )
        {
            result.push_back( e );
        }
    }
    return result;
}

// Every command that writes a file, on every kind of output: the file it
// replaces gives the new one its permission bits (setuid and the like
// aside) and its group; without a file to replace, the umask decides.
TEST( OutputFile, ReplacedFilesKeepTheirPermissionsAndGroup )
{
    TempDir dir;
    const std::string cache = dir.file( "shot.scc" );
    writeShotCache( cache );
    const std::vector<std::vector<std::string>> commands = {
        { "convert", g_example, "OUT.scc" },  { "convert", g_example, "OUT.usda" }, { "convert", cache, "OUT.usdc" },
        { "convert", g_example, "OUT.lscc" }, { "layer", cache, "OUT.usda" },       { "layer", g_example, "OUT.scc" },
    };
    struct Case
    {
        mode_t before;
        mode_t after;
    };
    const std::vector<Case> cases = {
        { 0600, 0600 }, { 0444, 0444 }, { 0640, 0640 }, { 0664, 0664 }, { 0755, 0755 }, { 04750, 0750 },
    };
    for( const auto &command : commands )
    {
        const std::string out = dir.file( "out" + fs::path( command.back() ).extension().string() );
        std::vector<std::string> args = command;
        args.back() = out;
        args.push_back( "--force" );
        for( const Case &c : cases )
        {
            SCOPED_TRACE( ::testing::PrintToString( args ) + " over mode " + std::to_string( c.before ) );
            fs::remove( out );
            writeFile( out, "old" );
            ASSERT_EQ( chmod( out.c_str(), c.before ), 0 );
            const ToolResult r = runWithUmask( args, 022 );
            ASSERT_EQ( r.status, 0 ) << r.err;
            EXPECT_NE( readFile( out ), "old" );
            EXPECT_EQ( modeOf( out ), c.after );
        }

        SCOPED_TRACE( ::testing::PrintToString( args ) );
        fs::remove( out );
        writeFile( out, "old" );
        const gid_t group = otherGroup( groupOf( out ) );
        if( group != 0 )
        {
            ASSERT_EQ( chown( out.c_str(), static_cast<uid_t>( -1 ), group ), 0 );
            ASSERT_EQ( chmod( out.c_str(), 0660 ), 0 );
            const ToolResult r = runWithUmask( args, 022 );
            ASSERT_EQ( r.status, 0 ) << r.err;
            EXPECT_EQ( groupOf( out ), group );
            EXPECT_EQ( modeOf( out ), 0660u );
        }

        // A new file, with or without --force.
        for( const mode_t mask : { 022, 027, 002, 077 } )
        {
            fs::remove( out );
            const ToolResult r = runWithUmask( args, mask );
            ASSERT_EQ( r.status, 0 ) << r.err;
            EXPECT_EQ( modeOf( out ), 0666u & ~mask ) << "umask " << mask;
        }
    }
    EXPECT_EQ( hiddenEntries( dir ), std::vector<std::string>() );
}

// Eight runs started together into one new name: each finds no file there
// when it starts, and one of them makes it. The others fail as if the file
// had been there from the start, and the one file is whole.
TEST( OutputFile, SimultaneousRunsNeverReplaceEachOthersFile )
{
    TempDir dir;
    const std::string many = dir.file( "many.scc" );
    writeManyLocationsCache( many, 20000 );
    for( const char *extension : { ".scc", ".usdc" } )
    {
        const std::string out = dir.file( std::string( "out" ) + extension );
        SCOPED_TRACE( out );
        std::vector<StartedRun> runs;
        for( int i = 0; i < 8; ++i )
        {
            runs.push_back( startTool( { "convert", many, out, "--quiet" } ) );
        }
        int made = 0;
        for( StartedRun &run : runs )
        {
            const ToolResult r = finish( run );
            if( r.status == 0 )
            {
                ++made;
                EXPECT_EQ( r.err, "" );
                continue;
            }
            EXPECT_EQ( r.status, 1 ) << r.err;
            EXPECT_EQ( r.err,
                       "tamrel-usd: cannot write \"" + out + "\": it already exists (use --force to replace it)\n" );
        }
        EXPECT_EQ( made, 1 );
        const ToolResult listing = runTool( { "ls", out } );
        ASSERT_EQ( listing.status, 0 ) << listing.err;
        EXPECT_EQ( listing.out, runTool( { "ls", many } ).out );
    }
    EXPECT_EQ( dir.entries(), std::vector<std::string>( { "many.scc", "out.scc", "out.usdc" } ) );
}

// A run killed outright leaves its temporary folder, with the partial
// output in it. The next run into the same folder removes it, and only
// such folders: not those of live runs, of other hosts, locked ones,
// symbolic links (nor what they point to), folders holding folders, or
// names of another pattern.
TEST( OutputFile, LaterRunsRemoveWhatKilledRunsLeft )
{
    TempDir dir;
    const std::string many = dir.file( "many.scc" );
    writeManyLocationsCache( many, 100000 );

    StartedRun killed = startTool( { "convert", many, dir.file( "out.scc" ) } );
    // Killed once the writing has begun in the temporary folder. Loaded
    // machines and sanitizer builds may take a while to get there.
    bool writing = false;
    for( int i = 0; i < 6000 && !writing; ++i )
    {
        std::this_thread::sleep_for( std::chrono::milliseconds( 20 ) );
        const std::vector<std::string> hidden = hiddenEntries( dir );
        writing = !hidden.empty() && !fs::is_empty( dir.file( hidden.front() ) );
    }
    ASSERT_TRUE( writing );
    kill( killed.pid, SIGKILL );
    EXPECT_EQ( finish( killed ).status, 128 + SIGKILL );
    const std::string leftover = ".out.scc.tmp-" + hostName() + "-" + std::to_string( killed.pid ) + "-0";
    ASSERT_EQ( hiddenEntries( dir ), std::vector<std::string>( { leftover } ) );
    EXPECT_FALSE( fs::is_empty( dir.file( leftover ) ) );

    const std::string host = hostName();
    const std::string ended = std::to_string( endedProcess() );
    auto folderWithFile = [&]( const std::string &name )
    {
        fs::create_directory( dir.file( name ) );
        writeFile( dir.file( name + "/partial.scc" ), "partial" );
    };
    // Removed: ours, ended.
    const std::string removed = ".u.scc.tmp-" + host + "-" + ended + "-3";
    folderWithFile( removed );
    // Kept.
    const std::string live = ".live.scc.tmp-" + host + "-" + std::to_string( getpid() ) + "-0";
    folderWithFile( live );
    const std::string otherHost = ".x.scc.tmp-" + host + "x-" + ended + "-0";
    folderWithFile( otherHost );
    const std::string noDot = "n.scc.tmp-" + host + "-" + ended + "-0";
    folderWithFile( noDot );
    const std::string noAttempt = ".m.scc.tmp-" + host + "-" + ended;
    folderWithFile( noAttempt );
    const std::string nested = ".z.scc.tmp-" + host + "-" + ended + "-0";
    folderWithFile( nested );
    fs::create_directory( dir.file( nested + "/inner" ) );
    const std::string locked = ".w.scc.tmp-" + host + "-" + ended + "-0";
    folderWithFile( locked );
    const int lock = open( dir.file( locked ).c_str(), O_RDONLY | O_DIRECTORY );
    ASSERT_EQ( flock( lock, LOCK_EX | LOCK_NB ), 0 );
    fs::create_directory( dir.file( "precious" ) );
    writeFile( dir.file( "precious/keep.scc" ), "keep" );
    const std::string link = ".y.scc.tmp-" + host + "-" + ended + "-0";
    fs::create_directory_symlink( dir.file( "precious" ), dir.file( link ) );

    const ToolResult later = runTool( { "convert", g_example, dir.file( "other.usda" ) } );
    ASSERT_EQ( later.status, 0 ) << later.err;
    close( lock );
    std::vector<std::string> kept = { live, otherHost, noAttempt, nested, locked, link };
    std::sort( kept.begin(), kept.end() );
    EXPECT_EQ( hiddenEntries( dir ), kept );
    EXPECT_TRUE( fs::exists( dir.file( noDot + "/partial.scc" ) ) );
    EXPECT_TRUE( fs::is_symlink( dir.file( link ) ) );
    EXPECT_EQ( readFile( dir.file( "precious/keep.scc" ) ), "keep" );
    EXPECT_TRUE( fs::exists( dir.file( nested + "/partial.scc" ) ) );
    EXPECT_TRUE( fs::exists( dir.file( locked + "/partial.scc" ) ) );
    EXPECT_TRUE( fs::exists( dir.file( live + "/partial.scc" ) ) );
}

} // namespace
