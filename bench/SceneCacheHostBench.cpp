// The host's own scene cache at production size, below the USD layer:
//
// - sceneCacheHostWalk: every location of the 110,000-location production
//   scene (10,000 groups of 10 meshes) visited through the host's scene
//   cache (children, transform, object), against the raw USD walk of the
//   same prims as .usdc (UsdPrimRange, local transforms, topology and
//   points).
// - sceneCacheHostThreads: random (location, time) reads of one shared
//   animated scene cache (transform and object) by 16 threads, as their
//   wall time times 16, against the same reads on one thread: 1.0 is
//   scaling with the threads, 16 is none.
// - sceneCacheHostWide: `tamrel-usd ls` of a location with 1,000,000
//   children in a scene cache, against the same hierarchy as .usda; and the
//   peak resident set of each.
// - sceneCacheHostDeep: walking a scene cache 100,000 locations deep through
//   the host's scene, holding the path walked, against as many locations side
//   by side under its root (what a shape costs beside the flat one); and the
//   peak resident set of `tamrel-usd ls` of each.
//
// The inputs are written once, by the host's writer and by plain text for
// the .usda, into the benchmarks' scratch folder.

#include "BenchSupport.h"
#include "MemoryProbe.h"
#include "ProductionScene.h"

#include "Tamrel/SimpleTypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/SceneInterface.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include <benchmark/benchmark.h>

#include <Imath/ImathMatrix.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace BenchSupport;

namespace
{

const ProductionScene::Shape g_walkShape{ 10000, 10 };

struct WalkFiles
{
    std::string sceneCache;
    std::string usd;
};

const WalkFiles &walkFiles()
{
    static const WalkFiles g_files = []
    {
        WalkFiles result{ scratchFile( "hostWalk.scc" ), scratchFile( "hostWalk.usdc" ) };
        ProductionScene::writeScene( result.sceneCache, g_walkShape );
        ProductionScene::authorSceneWithSdf( result.usd, g_walkShape );
        return result;
    }();
    return g_files;
}

void sceneCacheHostWalk( benchmark::State &state )
{
    const WalkFiles &files = walkFiles();
    std::size_t ours = 0;
    std::size_t reference = 0;
    runSides( state, { { "ours", [&] { ours = ProductionScene::walkScene( files.sceneCache ); } },
                       { "reference", [&] { reference = ProductionScene::walkStage( files.usd ); } } } );
    // The locations and the scene's root, or the stage's pseudo-root.
    if( ours != g_walkShape.locations() + 1 || reference != g_walkShape.locations() + 1 )
    {
        state.SkipWithError(
            ( "unexpected numbers of locations: " + std::to_string( ours ) + " and " + std::to_string( reference ) )
                .c_str() );
    }
    state.counters["locations"] = static_cast<double>( g_walkShape.locations() );
}

BENCHMARK( sceneCacheHostWalk )
    ->Name( "sceneCacheHostWalk/110000locations/paired" )
    ->UseManualTime()
    ->Unit( benchmark::kMillisecond );

// 10 groups of 100 meshes of 5 x 5 quads, the groups moving and every mesh's
// points changing at each of 24 frames.
constexpr unsigned g_numThreads = 16;
constexpr std::size_t g_numReads = 32000;

const std::string &animatedCache()
{
    static const std::string g_file = []
    {
        const std::string file = scratchFile( "hostAnimated.scc" );
        writeAnimatedCache( file );
        return file;
    }();
    return g_file;
}

struct HostReads
{
    TamrelScene::ConstSceneInterfacePtr root;
    // Every location, held, as a reader of the scene holds those it reads.
    std::vector<TamrelScene::ConstSceneInterfacePtr> locations;
    std::vector<std::pair<std::size_t, double>> pairs;
};

HostReads hostReads()
{
    HostReads result;
    result.root = TamrelScene::SceneInterface::create( animatedCache(), Tamrel::IndexedIO::Read );
    std::vector<TamrelScene::ConstSceneInterfacePtr> stack{ result.root };
    while( !stack.empty() )
    {
        const TamrelScene::ConstSceneInterfacePtr location = stack.back();
        stack.pop_back();
        TamrelScene::SceneInterface::NameList names;
        location->childNames( names );
        for( const auto &n : names )
        {
            stack.push_back( location->child( n ) );
            result.locations.push_back( stack.back() );
        }
    }
    std::mt19937_64 random( 38 );
    std::uniform_int_distribution<std::size_t> location( 0, result.locations.size() - 1 );
    std::uniform_real_distribution<double> time( 1.0, g_animatedFrames );
    for( std::size_t i = 0; i < g_numReads; ++i )
    {
        // Whole frames, which read one sample each, and times between them.
        const double frame = time( random );
        result.pairs.emplace_back( location( random ), ( i % 2 ? frame : std::round( frame ) ) / 24.0 );
    }
    return result;
}

// Reads every pair once with `numThreads` threads, pair i by thread
// i % numThreads.
void readPairs( const HostReads &r, unsigned numThreads )
{
    std::atomic<std::size_t> objects( 0 );
    auto read = [&]( unsigned first )
    {
        std::size_t found = 0;
        double sum = 0.0;
        for( std::size_t i = first; i < r.pairs.size(); i += numThreads )
        {
            const TamrelScene::SceneInterface &location = *r.locations[r.pairs[i].first];
            sum += location.readTransformAsMatrix( r.pairs[i].second )[3][1];
            if( location.hasObject() )
            {
                found += location.readObject( r.pairs[i].second ) ? 1 : 0;
            }
        }
        benchmark::DoNotOptimize( sum );
        objects += found;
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
    benchmark::DoNotOptimize( objects.load() );
}

void sceneCacheHostThreads( benchmark::State &state )
{
    const HostReads reads = hostReads();
    readPairs( reads, 1 );
    runSides( state, { { "ours", [&] { readPairs( reads, g_numThreads ); }, double( g_numThreads ) },
                       { "reference", [&] { readPairs( reads, 1 ); } } } );
    state.counters["locations"] = static_cast<double>( reads.locations.size() );
}

BENCHMARK( sceneCacheHostThreads )
    ->Name( "sceneCacheHostThreads/16threads/paired" )
    ->UseManualTime()
    ->Unit( benchmark::kMillisecond );

// The shapes listed through the tool: a root of `wide` children, or a chain
// `deep` long, each location with a transform.
void writeShape( const std::string &file, std::size_t wide, std::size_t deep )
{
    Imath::M44d m;
    m.setTranslation( Imath::V3d( 1, 0, 0 ) );
    const Tamrel::M44dDataPtr transform = new Tamrel::M44dData( m );
    const TamrelScene::SceneInterfacePtr root = TamrelScene::SceneInterface::create( file, Tamrel::IndexedIO::Write );
    for( std::size_t i = 0; i < wide; ++i )
    {
        root->createChild( "c" + std::to_string( i ) )->writeTransform( transform.get(), 0.0 );
    }
    TamrelScene::SceneInterfacePtr location = root;
    for( std::size_t i = 0; i < deep; ++i )
    {
        location = location->createChild( "d" + std::to_string( i % 10 ) );
        location->writeTransform( transform.get(), 0.0 );
    }
}

constexpr std::size_t g_wide = 1000000;
constexpr std::size_t g_deep = 100000;

struct ShapeFiles
{
    std::string wideCache;
    std::string wideUsd;
    std::string deepCache;
    std::string flatCache;
};

const ShapeFiles &shapeFiles()
{
    static const ShapeFiles g_files = []
    {
        ShapeFiles result{ scratchFile( "wide.scc" ), scratchFile( "wide.usda" ), scratchFile( "deep.scc" ),
                           scratchFile( "flat.scc" ) };
        writeShape( result.wideCache, g_wide, 0 );
        writeShape( result.deepCache, 0, g_deep );
        writeShape( result.flatCache, g_deep, 0 );
        std::ofstream usda( result.wideUsd );
        usda << "#usda 1.0\n";
        for( std::size_t i = 0; i < g_wide; ++i )
        {
            usda << "def Xform \"c" << i << "\"\n{\n    double3 xformOp:translate = (1, 0, 0)\n"
                 << "    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n}\n";
        }
        if( !usda )
        {
            throw std::runtime_error( "cannot write " + result.wideUsd );
        }
        return result;
    }();
    return g_files;
}

MemoryProbe::Run list( const std::string &file )
{
    const MemoryProbe::Run run = MemoryProbe::runProcess( { TAMREL_USD_TOOL, "ls", file } );
    if( !run.succeeded )
    {
        throw std::runtime_error( "tamrel-usd ls " + file + " failed" );
    }
    return run;
}

void listShapes( benchmark::State &state, const std::string &ours, const std::string &reference )
{
    try
    {
        runSides( state, { { "ours", [&] { list( ours ); } }, { "reference", [&] { list( reference ); } } } );
    }
    catch( const std::exception &e )
    {
        state.SkipWithError( e.what() );
    }
}

void shapeMemory( benchmark::State &state, const std::string &file )
{
    MemoryProbe::Run run;
    for( auto _ : state )
    {
        run = list( file );
    }
    state.counters["bytes"] = static_cast<double>( run.peak );
    state.counters["seconds"] = run.seconds;
}

void sceneCacheHostWide( benchmark::State &state )
{
    listShapes( state, shapeFiles().wideCache, shapeFiles().wideUsd );
}

// Visits every location of `file` through the host's scene (its children
// and transform), depth first from a stack that holds the path being
// visited, as any reader walking a tree holds it, whatever the depth.
std::size_t walkShape( const std::string &file )
{
    struct Step
    {
        TamrelScene::ConstSceneInterfacePtr location;
        TamrelScene::SceneInterface::NameList children;
        std::size_t next = 0;
    };
    std::vector<Step> steps( 1 );
    steps[0].location = TamrelScene::SceneInterface::create( file, Tamrel::IndexedIO::Read );
    steps[0].location->childNames( steps[0].children );
    std::size_t visited = 0;
    double sum = 0.0;
    while( !steps.empty() )
    {
        Step &step = steps.back();
        if( step.next == step.children.size() )
        {
            steps.pop_back();
            continue;
        }
        Step child;
        child.location = step.location->child( step.children[step.next++] );
        sum += child.location->readTransformAsMatrix( 0.0 )[3][0];
        child.location->childNames( child.children );
        ++visited;
        steps.push_back( std::move( child ) );
    }
    benchmark::DoNotOptimize( sum );
    return visited;
}

void sceneCacheHostDeep( benchmark::State &state )
{
    std::size_t ours = 0;
    std::size_t reference = 0;
    runSides( state, { { "ours", [&] { ours = walkShape( shapeFiles().deepCache ); } },
                       { "reference", [&] { reference = walkShape( shapeFiles().flatCache ); } } } );
    if( ours != g_deep || reference != g_deep )
    {
        state.SkipWithError( "unexpected numbers of locations" );
    }
}

BENCHMARK( sceneCacheHostWide )
    ->Name( "sceneCacheHostWide/1000000children/paired" )
    ->UseManualTime()
    ->Iterations( 2 )
    ->Unit( benchmark::kMillisecond );
BENCHMARK( sceneCacheHostDeep )
    ->Name( "sceneCacheHostDeep/100000levels/paired" )
    ->UseManualTime()
    ->Iterations( 3 )
    ->Unit( benchmark::kMillisecond );

void wideMemory( benchmark::State &state, bool ours )
{
    shapeMemory( state, ours ? shapeFiles().wideCache : shapeFiles().wideUsd );
}

void deepMemory( benchmark::State &state, bool ours )
{
    shapeMemory( state, ours ? shapeFiles().deepCache : shapeFiles().flatCache );
}

BENCHMARK_CAPTURE( wideMemory, ours, true )
    ->Name( "sceneCacheHostWideMemory/1000000children/ours" )
    ->Iterations( 1 )
    ->Unit( benchmark::kMillisecond );
BENCHMARK_CAPTURE( wideMemory, reference, false )
    ->Name( "sceneCacheHostWideMemory/1000000children/reference" )
    ->Iterations( 1 )
    ->Unit( benchmark::kMillisecond );
BENCHMARK_CAPTURE( deepMemory, ours, true )
    ->Name( "sceneCacheHostDeepMemory/100000levels/ours" )
    ->Iterations( 1 )
    ->Unit( benchmark::kMillisecond );
BENCHMARK_CAPTURE( deepMemory, reference, false )
    ->Name( "sceneCacheHostDeepMemory/100000levels/reference" )
    ->Iterations( 1 )
    ->Unit( benchmark::kMillisecond );

} // namespace
