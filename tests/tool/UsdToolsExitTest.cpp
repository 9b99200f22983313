// OpenUSD's own tools end as cleanly on a scene cache read through the
// plug-in as on the same scene as .usdc. A program ending while USD's
// detached-task thread is still inside TBB aborts ("pure virtual method
// called", exit status 134); the plug-in leaves that thread no work of its
// own, so it is no more likely to be busy at the end than for a .usdc.
#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace ToolTest;

namespace
{

// The runs of `program` on `file`, `runs` times with several at once (as a
// farm runs them, and as the end of a program meets a busy thread most
// often), that did not end well: an abort, or another failure.
struct Ends
{
    int aborted = 0;
    int failed = 0;
};

Ends runMany( const std::string &program, const std::vector<std::string> &args, int runs )
{
    std::atomic<int> next( 0 );
    std::atomic<int> aborted( 0 );
    std::atomic<int> failed( 0 );
    std::vector<std::thread> threads;
    for( int t = 0; t < 8; ++t )
    {
        threads.emplace_back(
            [&]
            {
                while( next++ < runs )
                {
                    const ToolResult r = runProgram( program, args, { buildTreePluginPath() } );
                    if( r.status == 134 || r.err.find( "pure virtual method called" ) != std::string::npos )
                    {
                        ++aborted;
                    }
                    else if( r.status != 0 )
                    {
                        ++failed;
                    }
                }
            } );
    }
    for( std::thread &t : threads )
    {
        t.join();
    }
    return { aborted, failed };
}

TEST( UsdToolsExitTest, toolsEndOnASceneCacheAsCleanlyAsOnItsUsdc )
{
    std::map<std::string, std::string> programs;
    for( const char *name : { "usdtree", "usdcat", "sdfdump" } )
    {
        std::string reason;
        programs[name] = usdProgram( name, reason );
        if( programs[name].empty() )
        {
            GTEST_SKIP() << reason;
        }
    }
    TempDir dir;
    const std::string cache = dir.file( "shot.scc" );
    const std::string usd = dir.file( "shot.usdc" );
    ASSERT_EQ( runTool( { "convert", TAMREL_EXAMPLES_DIR "/shot.usda", cache, "--quiet" } ).status, 0 );
    ASSERT_EQ( runTool( { "layer", cache, usd } ).status, 0 );

    const int runs = 40;
    for( const auto &[name, program] : programs )
    {
        const Ends onCache = runMany( program, { cache }, runs );
        const Ends onUsd = runMany( program, { usd }, runs );
        EXPECT_EQ( onCache.failed, 0 ) << name;
        EXPECT_EQ( onUsd.failed, 0 ) << name;
        EXPECT_LE( onCache.aborted, onUsd.aborted )
            << name << " aborted at its end on the scene cache in " << onCache.aborted << " of " << runs
            << " runs, on the .usdc in " << onUsd.aborted;
    }
}

} // namespace
