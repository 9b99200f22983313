// Production-size scenes (see ProductionScene.h): 10,000 groups of 10 small
// meshes, 110,000 locations, written through USDScene against the same
// prims authored through Sdf alone, the time per location of that writing
// at two sizes, a walk of every location through USDScene against
// UsdPrimRange with the raw queries, the time of converting the scene
// (still and moving) each way against USD's own writing of the output, the
// time per location of the conversions at two sizes, and the peak memory of
// converting the scene each way against what USD needs to read or write it. The scenes are made by
// the benchmarks, in the scratch directory.
//
// At this size one writing through today's USDScene takes minutes, so the
// writing benchmarks run once (one iteration, one repetition); the ratios
// they give are far from any noise.
//
// The environment variable TAMRELUSD_BENCH_SCENE_GROUPS sets another
// number of groups (for a quick look; results.py shows the number of
// locations measured). The run at ten times the size is in
// HeavySceneBench.cpp.

#include "BenchSupport.h"
#include "MemoryProbe.h"
#include "ProductionScene.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

using namespace BenchSupport;
using namespace ProductionScene;

namespace
{

Shape bigShape()
{
    Shape result;
    if( const char *groups = std::getenv( "TAMRELUSD_BENCH_SCENE_GROUPS" ) )
    {
        result.groups = std::stoul( groups );
    }
    return result;
}

// A tenth of the big scene.
Shape smallShape()
{
    Shape result = bigShape();
    result.groups = std::max<std::size_t>( 1, result.groups / 10 );
    return result;
}

// The scratch file `name`, written by `write` the first time it is asked
// for (each caller passes a lambda of its own, and so has a file of its own).
template<typename Write>
const std::string &madeOnce( const char *name, Write write )
{
    static const std::string g_file = [&]
    {
        const std::string file = scratchFile( name );
        write( file );
        return file;
    }();
    return g_file;
}

// The big scene as a .usdc authored through Sdf, and as a scene cache
// written through the host's own scene cache.
const std::string &bigUsdFile()
{
    return madeOnce( "scene.usdc", []( const std::string &file ) { authorSceneWithSdf( file, bigShape() ); } );
}

const std::string &bigSceneCacheFile()
{
    return madeOnce( "scene.scc", []( const std::string &file ) { writeScene( file, bigShape() ); } );
}

// The scratch file `name`, written by `write` the first time it is asked
// for by that name.
const std::string &madeOnceNamed( const std::string &name, const std::function<void( const std::string & )> &write )
{
    static std::map<std::string, std::string> g_files;
    const auto found = g_files.find( name );
    if( found != g_files.end() )
    {
        return found->second;
    }
    const std::string file = scratchFile( name );
    write( file );
    return g_files.emplace( name, file ).first->second;
}

Shape bigShape( Motion motion )
{
    Shape result = bigShape();
    result.motion = motion;
    return result;
}

// The sources of the conversions: the scene moving as `shape` says, as a
// .usdc authored through Sdf and as a scene cache written through the host.
const std::string &usdSource( const Shape &shape )
{
    return madeOnceNamed( std::string( "source-" ) + motionName( shape.motion ) + "-" + std::to_string( shape.groups ) +
                              ".usdc",
                          [&]( const std::string &file ) { authorSceneWithSdf( file, shape ); } );
}

const std::string &sceneCacheSource( const Shape &shape )
{
    return madeOnceNamed( std::string( "source-" ) + motionName( shape.motion ) + "-" + std::to_string( shape.groups ) +
                              ".scc",
                          [&]( const std::string &file ) { writeScene( file, shape ); } );
}

void removeFile( const std::string &file )
{
    std::error_code ec;
    std::filesystem::remove( file, ec );
}

void checkWalk( benchmark::State &state, std::size_t visited, const Shape &shape, const char *what )
{
    if( visited != shape.locations() + 1 )
    {
        state.SkipWithError( ( std::string( what ) + " visited " + std::to_string( visited ) + " locations, not " +
                               std::to_string( shape.locations() + 1 ) )
                                 .c_str() );
    }
}

//////////////////////////////////////////////////////////////////////////
// Writing
//////////////////////////////////////////////////////////////////////////

// Ours writes through the host's scene interface onto USDScene (the file is
// saved when the root goes); the reference authors the same prims through
// Sdf in one change block and saves. Each iteration writes over the files
// of the last.
void sceneWrite( benchmark::State &state, const std::string &extension )
{
    const Shape shape = bigShape();
    const std::string ours = scratchFile( "written-ours" + extension );
    const std::string reference = scratchFile( "written-reference" + extension );
    runSides( state, { { "ours", [&] { writeScene( ours, shape ); } },
                       { "reference", [&] { authorSceneWithSdf( reference, shape ); } } } );
    state.counters["locations"] = static_cast<double>( shape.locations() );
    // What ours wrote is the scene, whole.
    checkWalk( state, walkStage( ours ), shape, "the stage written by USDScene" );
}

// The time per 1,000 locations of writing the big scene through USDScene
// ('ours') and of writing a tenth of it ('reference'): 1.0 when the cost
// per location stays flat as the scene grows.
void sceneWriteLinear( benchmark::State &state, const std::string &extension )
{
    const Shape big = bigShape();
    const Shape small = smallShape();
    const std::string bigFile = scratchFile( "linear-big" + extension );
    const std::string smallFile = scratchFile( "linear-small" + extension );
    runSides( state, { { "ours", [&] { writeScene( bigFile, big ); }, 1000.0 / static_cast<double>( big.locations() ) },
                       { "reference", [&] { writeScene( smallFile, small ); },
                         1000.0 / static_cast<double>( small.locations() ) } } );
    state.counters["locations"] = static_cast<double>( big.locations() );
}

//////////////////////////////////////////////////////////////////////////
// Walking
//////////////////////////////////////////////////////////////////////////

// Each side opens the .usdc, visits every location (children, transform,
// the topology and points of every mesh) at the first frame, and closes it.
void sceneWalk( benchmark::State &state )
{
    const Shape shape = bigShape();
    const std::string &file = bigUsdFile();
    std::size_t ours = 0;
    std::size_t reference = 0;
    runSides( state, { { "ours", [&] { ours = walkScene( file ); } },
                       { "reference", [&] { reference = walkStage( file ); } } } );
    state.counters["locations"] = static_cast<double>( shape.locations() );
    checkWalk( state, ours, shape, "the walk through USDScene" );
    checkWalk( state, reference, shape, "the raw walk" );
}

//////////////////////////////////////////////////////////////////////////
// Memory of the conversions
//////////////////////////////////////////////////////////////////////////

// The peak resident set of `tamrel-usd convert` from `input` to a new file
// of `extension`, in a process of its own, then read back by a walk.
void convertMemoryOurs( benchmark::State &state, const std::string &input, const std::string &extension )
{
    const Shape shape = bigShape();
    const std::string output = scratchFile( "converted" + extension );
    MemoryProbe::Run run;
    for( auto _ : state )
    {
        run = MemoryProbe::runProcess( { TAMREL_USD_TOOL, "convert", input, output, "--force", "--quiet" } );
    }
    // The scene cache is read back through the host, the .usdc through USD.
    const char *walk = extension == ".scc" ? "sceneWalk" : "rawWalk";
    if( !run.succeeded || !MemoryProbe::runWalk( walk, output, shape.locations() ).succeeded )
    {
        state.SkipWithError( ( "tamrel-usd convert " + input + " " + output + " failed" ).c_str() );
    }
    state.counters["bytes"] = static_cast<double>( run.peak );
    state.counters["seconds"] = run.seconds;
    state.counters["locations"] = static_cast<double>( shape.locations() );
}

void convertToSceneCache( benchmark::State &state )
{
    convertMemoryOurs( state, bigUsdFile(), ".scc" );
}

void convertToUsd( benchmark::State &state )
{
    convertMemoryOurs( state, bigSceneCacheFile(), ".usdc" );
}

// The peak resident set of the raw walk of the .usdc, in a process of its
// own: what USD needs to hold the scene and read every location.
void rawWalkMemory( benchmark::State &state )
{
    const Shape shape = bigShape();
    MemoryProbe::Run run;
    for( auto _ : state )
    {
        run = MemoryProbe::runWalk( "rawWalk", bigUsdFile(), shape.locations() );
    }
    if( !run.succeeded )
    {
        state.SkipWithError( "the raw walk failed" );
    }
    state.counters["bytes"] = static_cast<double>( run.peak );
    state.counters["seconds"] = run.seconds;
}

// The peak resident set of USD's own fastest way to write the scene to a
// .usdc (Sdf authoring in one change block, then the save), in a process of
// its own: the least any writer of a USD layer holds, since a layer is
// built whole in memory before it is saved. The reference of the
// conversion to .usdc, which must hold that layer and read the scene cache
// too.
void sdfAuthorMemory( benchmark::State &state )
{
    const Shape shape = bigShape();
    const std::string output = scratchFile( "authored-for-memory.usdc" );
    MemoryProbe::Run run;
    for( auto _ : state )
    {
        run = MemoryProbe::runAuthor( output, shape.groups );
    }
    if( !run.succeeded || !MemoryProbe::runWalk( "rawWalk", output, shape.locations() ).succeeded )
    {
        state.SkipWithError( "authoring the scene through Sdf failed" );
    }
    state.counters["bytes"] = static_cast<double>( run.peak );
    state.counters["seconds"] = run.seconds;
}

//////////////////////////////////////////////////////////////////////////
// Time of the conversions
//////////////////////////////////////////////////////////////////////////

// The conversions a user runs, by the source and the output.
struct Conversion
{
    const char *name;
    bool fromSceneCache;
    const char *extension;
    // What USD's own writer of the output saves: the same prims authored
    // through Sdf and saved as .usda for a .usda output, as .usdc for the
    // others (a scene cache holds what a .usdc holds, and USD's binary
    // writing is its fastest).
    const char *referenceExtension;
};

const Conversion g_usdcToUsda{ "usdcToUsda", false, ".usda", ".usda" };
const Conversion g_usdcToScc{ "usdcToScc", false, ".scc", ".usdc" };
const Conversion g_sccToUsdc{ "sccToUsdc", true, ".usdc", ".usdc" };

// Runs `tamrel-usd convert` as users run it, in a process of its own, and
// fails the benchmark when it does not succeed.
void runConversion( benchmark::State &state, const std::string &input, const std::string &output )
{
    const MemoryProbe::Run run = MemoryProbe::runProcess( { TAMREL_USD_TOOL, "convert", input, output, "--quiet" } );
    if( !run.succeeded )
    {
        state.SkipWithError( ( "tamrel-usd convert " + input + " " + output + " failed" ).c_str() );
    }
}

// The walk that checks an output holds every location: a scene cache
// through the host, a USD file through USD.
void checkOutput( benchmark::State &state, const std::string &output, const Shape &shape )
{
    const bool sceneCache = std::filesystem::path( output ).extension() == ".scc";
    if( !MemoryProbe::runWalk( sceneCache ? "sceneWalk" : "rawWalk", output, shape.locations() ).succeeded )
    {
        state.SkipWithError( ( output + " does not hold every location" ).c_str() );
    }
}

// 'ours': the wall time of `tamrel-usd convert` of the scene; 'reference':
// USD's own authoring of the same prims through Sdf and its save, as a
// process of its own too (so that both sides start a program that loads
// USD). Each side's last output is removed before it runs, outside its
// time.
void convertTime( benchmark::State &state, const Conversion &conversion, Motion motion )
{
    const Shape shape = bigShape( motion );
    const std::string &input = conversion.fromSceneCache ? sceneCacheSource( shape ) : usdSource( shape );
    const std::string ours = scratchFile( std::string( "timed-ours" ) + conversion.extension );
    const std::string reference = scratchFile( std::string( "timed-reference" ) + conversion.referenceExtension );
    runSides( state,
              { { "ours", [&] { runConversion( state, input, ours ); }, 1.0, [&] { removeFile( ours ); } },
                { "reference",
                  [&]
                  {
                      if( !MemoryProbe::runAuthor( reference, shape.groups, 0.0, motionName( motion ) ).succeeded )
                      {
                          state.SkipWithError( "authoring the scene through Sdf failed" );
                      }
                  },
                  1.0, [&] { removeFile( reference ); } } } );
    state.counters["locations"] = static_cast<double>( shape.locations() );
    checkOutput( state, ours, shape );
}

// The time per 1,000 locations of the conversion of the whole scene
// ('ours') and of a tenth of it ('reference'), everything moving: 1.0 when
// the cost per location stays flat as the scene grows.
void convertLinear( benchmark::State &state, const Conversion &conversion )
{
    const Shape big = bigShape( Motion::All );
    Shape small = smallShape();
    small.motion = Motion::All;
    const auto source = [&]( const Shape &shape ) -> const std::string &
    { return conversion.fromSceneCache ? sceneCacheSource( shape ) : usdSource( shape ); };
    const std::string &bigInput = source( big );
    const std::string &smallInput = source( small );
    const std::string bigOutput = scratchFile( std::string( "linear-converted-big" ) + conversion.extension );
    const std::string smallOutput = scratchFile( std::string( "linear-converted-small" ) + conversion.extension );
    runSides( state, { { "ours", [&] { runConversion( state, bigInput, bigOutput ); },
                         1000.0 / static_cast<double>( big.locations() ), [&] { removeFile( bigOutput ); } },
                       { "reference", [&] { runConversion( state, smallInput, smallOutput ); },
                         1000.0 / static_cast<double>( small.locations() ), [&] { removeFile( smallOutput ); } } } );
    state.counters["locations"] = static_cast<double>( big.locations() );
}

// Run once: one iteration, one repetition, in milliseconds.
void once( benchmark::internal::Benchmark *b )
{
    b->Iterations( 1 )->Repetitions( 1 )->Unit( benchmark::kMillisecond );
}

BENCHMARK_CAPTURE( sceneWrite, usdc, std::string( ".usdc" ) )
    ->Name( "sceneWrite/usdc/paired" )
    ->UseManualTime()
    ->Apply( once );
BENCHMARK_CAPTURE( sceneWrite, usda, std::string( ".usda" ) )
    ->Name( "sceneWrite/usda/paired" )
    ->UseManualTime()
    ->Apply( once );
BENCHMARK_CAPTURE( sceneWriteLinear, usdc, std::string( ".usdc" ) )
    ->Name( "sceneWriteLinear/usdc/paired" )
    ->UseManualTime()
    ->Apply( once );
BENCHMARK_CAPTURE( sceneWriteLinear, usda, std::string( ".usda" ) )
    ->Name( "sceneWriteLinear/usda/paired" )
    ->UseManualTime()
    ->Apply( once );
BENCHMARK( sceneWalk )
    ->Name( "sceneWalk/usdc/paired" )
    ->UseManualTime()
    ->Iterations( 1 )
    ->Repetitions( 3 )
    ->Unit( benchmark::kMillisecond );
BENCHMARK( convertToSceneCache )->Name( "convertMemory/usdcToScc/ours" )->Apply( once );
BENCHMARK( convertToUsd )->Name( "convertMemory/sccToUsdc/ours" )->Apply( once );
// The conversion to a scene cache against what USD needs to read the scene;
// the conversion to .usdc against what USD's own writer holds to write it.
BENCHMARK( rawWalkMemory )->Name( "convertMemory/usdcToScc/reference" )->Apply( once );
BENCHMARK( sdfAuthorMemory )->Name( "convertMemory/sccToUsdc/reference" )->Apply( once );

const bool g_registered = []
{
    for( const Conversion *conversion : { &g_usdcToUsda, &g_usdcToScc, &g_sccToUsdc } )
    {
        for( const Motion motion : { Motion::None, Motion::All } )
        {
            benchmark::RegisterBenchmark(
                ( std::string( "convertTime/" ) + conversion->name + "/" + motionName( motion ) + "/paired" ).c_str(),
                [conversion, motion]( benchmark::State &state ) { convertTime( state, *conversion, motion ); } )
                ->UseManualTime()
                ->Apply( once );
        }
        benchmark::RegisterBenchmark( ( std::string( "convertLinear/" ) + conversion->name + "/paired" ).c_str(),
                                      [conversion]( benchmark::State &state ) { convertLinear( state, *conversion ); } )
            ->UseManualTime()
            ->Apply( once );
    }
    return true;
}();

} // namespace
