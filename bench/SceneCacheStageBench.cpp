// Scene caches opened as USD stages through the scene-cache file format,
// against the .usdc that USD itself exports from the same layer, so that
// both sides hold the same prims, properties and values:
//
// - sceneCacheStage: the production scene (10,000 groups of 10 small
//   meshes, 110,000 locations) opened with UsdStage::Open, every prim
//   visited, its local transform and each mesh's topology and points read
//   at the first frame, and the stage closed; both sides by turns in every
//   iteration. The host's shared scenes are forgotten before every opening,
//   so the scene cache is opened afresh as the .usdc is.
// - sceneCacheStageMemory: the peak resident set of that same walk, each
//   side in a process of its own.
// - sceneCacheThreads: one shared stage of an animated cache, random
//   (attribute, time) pairs read by 16 threads and by one; the speedup of
//   16 threads over one on the scene cache against the same on the .usdc.

#include "BenchSupport.h"
#include "MemoryProbe.h"
#include "ProductionScene.h"

#include "Tamrel/IndexedIO.h"
#include "Tamrel/TypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/SceneInterface.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>

#include <benchmark/benchmark.h>

#include <Imath/ImathMatrix.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace BenchSupport;

namespace
{

struct Files
{
    std::string sceneCache;
    std::string usd;
};

// The scene cache written through the host and the .usdc USD exports from
// the layer the format presents of it.
Files exportedPair( const std::string &name, const std::function<void( const std::string & )> &write )
{
    Files result{ scratchFile( name + ".scc" ), scratchFile( name + ".usdc" ) };
    write( result.sceneCache );
    {
        const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( result.sceneCache );
        if( !layer || !layer->Export( result.usd ) )
        {
            throw std::runtime_error( "cannot export " + result.sceneCache );
        }
    }
    TamrelScene::SharedSceneInterfaces::clear();
    return result;
}

const ProductionScene::Shape g_stageShape{ 10000, 10 };

const Files &stageFiles()
{
    static const Files g_files = exportedPair( "production", []( const std::string &file )
                                               { ProductionScene::writeScene( file, g_stageShape ); } );
    return g_files;
}

// The prims a walk of either file visits: the locations, the internal root
// prim that stands for the cache's root, and the pseudo-root.
std::size_t expectedPrims()
{
    return g_stageShape.locations() + 2;
}

void sceneCacheStage( benchmark::State &state )
{
    const Files &files = stageFiles();
    std::size_t ours = 0;
    std::size_t reference = 0;
    runSides( state, { { "ours",
                         [&]
                         {
                             TamrelScene::SharedSceneInterfaces::clear();
                             ours = ProductionScene::walkStage( files.sceneCache );
                         } },
                       { "reference", [&] { reference = ProductionScene::walkStage( files.usd ); } } } );
    if( ours != expectedPrims() || reference != expectedPrims() )
    {
        state.SkipWithError(
            ( "unexpected numbers of prims: " + std::to_string( ours ) + " and " + std::to_string( reference ) )
                .c_str() );
    }
    state.counters["locations"] = static_cast<double>( g_stageShape.locations() );
}

BENCHMARK( sceneCacheStage )
    ->Name( "sceneCacheStage/110000locations/paired" )
    ->UseManualTime()
    ->Unit( benchmark::kMillisecond );

// The peak resident set of a process that does nothing but the walk.
void stageMemory( benchmark::State &state, bool sceneCache )
{
    const Files &files = stageFiles();
    const std::string &file = sceneCache ? files.sceneCache : files.usd;
    MemoryProbe::Run run;
    for( auto _ : state )
    {
        // The probe checks the number of prims visited below the pseudo-root.
        run = MemoryProbe::runWalk( "rawWalk", file, expectedPrims() - 1 );
        if( !run.succeeded )
        {
            state.SkipWithError( ( "the walk of " + file + " failed" ).c_str() );
            return;
        }
    }
    state.counters["bytes"] = static_cast<double>( run.peak );
    state.counters["seconds"] = run.seconds;
    state.counters["locations"] = static_cast<double>( g_stageShape.locations() );
}

BENCHMARK_CAPTURE( stageMemory, ours, true )
    ->Name( "sceneCacheStageMemory/110000locations/ours" )
    ->Iterations( 1 )
    ->Unit( benchmark::kMillisecond );
BENCHMARK_CAPTURE( stageMemory, reference, false )
    ->Name( "sceneCacheStageMemory/110000locations/reference" )
    ->Iterations( 1 )
    ->Unit( benchmark::kMillisecond );

// The animated cache of the thread benchmark: 10 groups of 100 meshes of
// 5 x 5 quads, the groups moving and every mesh's points changing at each
// of 24 frames.
constexpr unsigned g_numThreads = 16;
constexpr std::size_t g_numReads = 48000;

const Files &threadFiles()
{
    static const Files g_files = exportedPair( "animated", writeAnimatedCache );
    return g_files;
}

struct Reads
{
    UsdStageRefPtr stage;
    std::vector<UsdAttribute> attributes;
    // Indices into `attributes` and times, in the order read.
    std::vector<std::pair<std::size_t, double>> pairs;
};

// Every attribute with values of every prim, and the same random pairs for
// either file (the prims and properties of the two are the same).
Reads reads( const std::string &file )
{
    Reads result;
    result.stage = UsdStage::Open( file, UsdStage::LoadAll );
    if( !result.stage )
    {
        throw std::runtime_error( "cannot open " + file );
    }
    for( const UsdPrim &prim : result.stage->Traverse() )
    {
        for( const UsdAttribute &a : prim.GetAuthoredAttributes() )
        {
            if( a.HasAuthoredValue() )
            {
                result.attributes.push_back( a );
            }
        }
    }
    std::mt19937_64 random( 38 );
    std::uniform_int_distribution<std::size_t> attribute( 0, result.attributes.size() - 1 );
    std::uniform_real_distribution<double> time( 1.0, g_animatedFrames );
    result.pairs.reserve( g_numReads );
    for( std::size_t i = 0; i < g_numReads; ++i )
    {
        // Whole frames, which read one sample each, and times between them.
        const double t = time( random );
        result.pairs.emplace_back( attribute( random ), i % 2 ? t : std::round( t ) );
    }
    return result;
}

// Reads every pair once with `numThreads` threads, pair i by thread
// i % numThreads.
void readPairs( const Reads &r, unsigned numThreads )
{
    std::atomic<std::size_t> values( 0 );
    auto read = [&]( unsigned first )
    {
        std::size_t found = 0;
        for( std::size_t i = first; i < r.pairs.size(); i += numThreads )
        {
            VtValue value;
            found += r.attributes[r.pairs[i].first].Get( &value, UsdTimeCode( r.pairs[i].second ) ) ? 1 : 0;
        }
        values += found;
    };
    std::vector<std::thread> threads;
    for( unsigned t = 1; t < numThreads; ++t )
    {
        threads.emplace_back( read, t );
    }
    read( 0 );
    for( std::thread &thread : threads )
    {
        thread.join();
    }
    if( values != r.pairs.size() )
    {
        throw std::runtime_error( "a value was missing" );
    }
}

void sceneCacheThreads( benchmark::State &state )
{
    const Files &files = threadFiles();
    const Reads ours = reads( files.sceneCache );
    const Reads reference = reads( files.usd );
    if( ours.attributes.size() != reference.attributes.size() )
    {
        state.SkipWithError( "the two files have different attributes" );
        return;
    }
    // Every value read once before the timing, on both sides.
    readPairs( ours, 1 );
    readPairs( reference, 1 );
    runSides( state, { { "oursOneThread", [&] { readPairs( ours, 1 ); } },
                       { "oursThreads", [&] { readPairs( ours, g_numThreads ); } },
                       { "referenceOneThread", [&] { readPairs( reference, 1 ); } },
                       { "referenceThreads", [&] { readPairs( reference, g_numThreads ); } } } );
    // The speedups, from the times summed over every iteration.
    const double oursSpeedup = state.counters["oursOneThread"].value / state.counters["oursThreads"].value;
    const double referenceSpeedup =
        state.counters["referenceOneThread"].value / state.counters["referenceThreads"].value;
    state.counters["ours"] = oursSpeedup;
    state.counters["reference"] = referenceSpeedup;
    state.counters["speedup"] = 1.0;
    state.counters["threads"] = g_numThreads;
    state.counters["reads"] = static_cast<double>( g_numReads );
}

BENCHMARK( sceneCacheThreads )
    ->Name( "sceneCacheThreads/16threads/paired" )
    ->UseManualTime()
    ->Unit( benchmark::kMillisecond );

} // namespace
