// The production scene at ten times the size of SceneBench.cpp's: 100,000
// groups of 10 meshes, 1,100,000 locations, still and moving (as
// convertTime's). Its .usdc is authored through Sdf (and, as the reference
// of the conversion to .usda, its .usda), walked raw, converted to .usda and
// to a scene cache by the tool, the scene cache walked through the host,
// converted back to .usdc by the tool and that walked raw, and the first
// .usdc walked through USDScene; every step in a process of its own, timed,
// its peak resident set taken, and its walk checked to visit every
// location; the scene cache is also opened as a USD stage through the
// plug-in and walked as the .usdc is, against the .usdc that the tool
// exports from its layer. Each step's figures are counters of the benchmark
// "scale/<locations>locations/<motion>" (steps that did not finish within
// the time limit report a time of -1).
//
// It takes long and needs several gigabytes of disk, so it runs only when
// TAMRELUSD_BENCH_HEAVY=1 is set; TAMRELUSD_BENCH_HEAVY_LIMIT sets the
// seconds any one step may take (default 3600), and
// TAMRELUSD_BENCH_HEAVY_GROUPS another number of groups.

#include "BenchSupport.h"
#include "MemoryProbe.h"
#include "ProductionScene.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace BenchSupport;
using namespace ProductionScene;

namespace
{

double limitSeconds()
{
    const char *limit = std::getenv( "TAMRELUSD_BENCH_HEAVY_LIMIT" );
    return limit ? std::stod( limit ) : 3600.0;
}

void record( benchmark::State &state, const std::string &step, const MemoryProbe::Run &run )
{
    state.counters[step + ".seconds"] = run.succeeded ? run.seconds : -1.0;
    state.counters[step + ".peakMB"] = static_cast<double>( run.peak ) / 1e6;
}

Shape heavyShape()
{
    Shape result;
    result.groups = 100000;
    if( const char *groups = std::getenv( "TAMRELUSD_BENCH_HEAVY_GROUPS" ) )
    {
        result.groups = std::stoul( groups );
    }
    return result;
}

void heavyScene( benchmark::State &state, Motion motion )
{
    Shape shape = heavyShape();
    shape.motion = motion;
    const double limit = limitSeconds();
    const std::string usd = scratchFile( "heavy.usdc" );
    const std::string usda = scratchFile( "heavy-authored.usda" );
    const std::string converted = scratchFile( "heavy-converted.usda" );
    const std::string sceneCache = scratchFile( "heavy.scc" );
    const std::string back = scratchFile( "heavy-back.usdc" );
    const std::string layerUsd = scratchFile( "heavy-layer.usdc" );
    bool complete = true;
    for( auto _ : state )
    {
        const MemoryProbe::Run author = MemoryProbe::runAuthor( usd, shape.groups, limit, motionName( motion ) );
        record( state, "authorWithSdf", author );
        if( !author.succeeded )
        {
            complete = false;
            continue;
        }
        // USD's own writing of the .usda, the reference of the conversion to
        // .usda; removed at once (a .usda of this size is gigabytes).
        record( state, "authorUsdaWithSdf", MemoryProbe::runAuthor( usda, shape.groups, limit, motionName( motion ) ) );
        std::filesystem::remove( usda );
        const MemoryProbe::Run toUsda =
            MemoryProbe::runProcess( { TAMREL_USD_TOOL, "convert", usd, converted, "--force", "--quiet" }, limit );
        record( state, "usdcToUsda", toUsda );
        std::filesystem::remove( converted );

        const MemoryProbe::Run rawWalk = MemoryProbe::runWalk( "rawWalk", usd, shape.locations(), limit );
        record( state, "rawWalk", rawWalk );
        const MemoryProbe::Run sceneWalk = MemoryProbe::runWalk( "sceneWalk", usd, shape.locations(), limit );
        record( state, "usdSceneWalk", sceneWalk );

        const MemoryProbe::Run toSceneCache =
            MemoryProbe::runProcess( { TAMREL_USD_TOOL, "convert", usd, sceneCache, "--force", "--quiet" }, limit );
        record( state, "usdcToScc", toSceneCache );
        complete = rawWalk.succeeded && sceneWalk.succeeded && toUsda.succeeded && toSceneCache.succeeded;
        if( !toSceneCache.succeeded )
        {
            continue;
        }
        const MemoryProbe::Run sceneCacheWalk =
            MemoryProbe::runWalk( "sceneWalk", sceneCache, shape.locations(), limit );
        record( state, "sceneCacheWalk", sceneCacheWalk );
        // The scene cache as a USD stage through the plug-in, against the
        // .usdc that USD exports from its layer: the same prims and values
        // (the internal root prim among them).
        const MemoryProbe::Run toLayerUsd =
            MemoryProbe::runProcess( { TAMREL_USD_TOOL, "layer", sceneCache, layerUsd, "--force" }, limit );
        record( state, "sccLayerToUsdc", toLayerUsd );
        const MemoryProbe::Run stageWalk = MemoryProbe::runWalk( "rawWalk", sceneCache, shape.locations() + 1, limit );
        record( state, "sccStageWalk", stageWalk );
        if( toLayerUsd.succeeded )
        {
            record( state, "layerUsdcStageWalk",
                    MemoryProbe::runWalk( "rawWalk", layerUsd, shape.locations() + 1, limit ) );
        }
        complete = complete && toLayerUsd.succeeded && stageWalk.succeeded;
        const MemoryProbe::Run toUsd =
            MemoryProbe::runProcess( { TAMREL_USD_TOOL, "convert", sceneCache, back, "--force", "--quiet" }, limit );
        record( state, "sccToUsdc", toUsd );
        complete = complete && sceneCacheWalk.succeeded && toUsd.succeeded;
        if( !toUsd.succeeded )
        {
            continue;
        }
        const MemoryProbe::Run backWalk = MemoryProbe::runWalk( "rawWalk", back, shape.locations(), limit );
        record( state, "backRawWalk", backWalk );
        complete = complete && backWalk.succeeded;
    }
    state.counters["locations"] = static_cast<double>( shape.locations() );
    state.counters["limitSeconds"] = limit;
    state.counters["complete"] = complete ? 1.0 : 0.0;
}

const bool g_registered = []
{
    if( std::getenv( "TAMRELUSD_BENCH_HEAVY" ) )
    {
        for( const Motion motion : { Motion::None, Motion::All } )
        {
            const std::string name =
                "scale/" + std::to_string( heavyShape().locations() ) + "locations/" + motionName( motion );
            benchmark::RegisterBenchmark( name.c_str(),
                                          [motion]( benchmark::State &state ) { heavyScene( state, motion ); } )
                ->Iterations( 1 )
                ->Repetitions( 1 )
                ->Unit( benchmark::kSecond );
        }
    }
    return true;
}();

} // namespace
