// Scene caches read through USD on eight threads at once, against what one
// thread alone reads: each thread opening the same cache through a stage of
// its own (so that the layer is found or opened while others do the same),
// and all threads reading one stage that references many caches through a
// pool of open files far smaller than their number, so that the store
// closes and reopens files under the reads.

#include "SceneCacheLayerTesting.h"

#include "Tamrel/FileIndexedIO.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SceneInterface.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/vt/value.h>
#include <pxr/base/work/threadLimits.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace Tamrel;
using namespace TamrelScene;
using namespace SceneCacheLayerTesting;

namespace
{

const std::size_t g_numThreads = 8;
const double g_frames[] = { 0, 3, 6, 12, 18, 24 };

// USD's own work runs on the threads that ask for it, so that the only
// threads at work are the test's: the thread sanitizer cannot follow the
// hand-overs of TBB's workers, which are not built with it.
class SerialUsdWork
{
  public:
    SerialUsdWork() { WorkSetConcurrencyLimit( 1 ); }
    ~SerialUsdWork() { WorkSetMaximumConcurrencyLimit(); }
};

// The pool's limit for one test, restored afterwards.
class PoolLimit
{
  public:
    explicit PoolLimit( std::size_t limit ) : m_previous( FileIndexedIO::maxOpenFiles() )
    {
        FileIndexedIO::setMaxOpenFiles( limit );
    }
    ~PoolLimit() { FileIndexedIO::setMaxOpenFiles( m_previous ); }

  private:
    std::size_t m_previous;
};

// A cache of a few animated locations: a moving mesh with primitive
// variables, points, and transforms and visibility over a second.
void writeCache( const std::string &fileName, float offset )
{
    SceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Write );
    SceneInterfacePtr group = root->createChild( "group" );
    SceneInterfacePtr mesh = group->createChild( "mesh" );
    SceneInterfacePtr points = root->createChild( "points" );
    for( double t : { 0.0, 0.25, 0.5, 1.0 } )
    {
        const float y = offset + float( t );
        group->writeTransform( transformData( offset, t ).get(), t );
        group->writeAttribute( SceneInterface::visibilityName, make<BoolData>( t < 0.75 ).get(), t );
        MeshPrimitivePtr m = new MeshPrimitive(
            new IntVectorData( { 4 } ), new IntVectorData( { 0, 1, 2, 3 } ), "linear",
            new V3fVectorData( { { 0, y, 0 }, { 1, y, 0 }, { 1, y + 1, 0 }, { 0, y + 1, 0 } }, GeometricData::Point ) );
        m->variables["uv"] =
            PrimitiveVariable( PrimitiveVariable::FaceVarying,
                               new V2fVectorData( { { 0, 0 }, { 1, 0 }, { 1, y }, { 0, 1 } }, GeometricData::UV ) );
        m->variables["heat"] =
            PrimitiveVariable( PrimitiveVariable::Vertex, new FloatVectorData( { y, y * 2, y * 3, y * 4 } ) );
        mesh->writeObject( m.get(), t );
        points->writeObject(
            make<PointsPrimitive>( new V3fVectorData( { { y, 0, 0 }, { 0, y, 0 } }, GeometricData::Point ) ).get(), t );
    }
}

using Reading = std::map<std::string, VtValue>;

// Every value of every attribute with samples, at every frame, in an order
// that starts at `offset`.
Reading readAll( const UsdStageRefPtr &stage, std::size_t offset )
{
    std::vector<UsdAttribute> attributes;
    for( const UsdPrim &prim : stage->Traverse() )
    {
        for( const UsdAttribute &a : prim.GetAttributes() )
        {
            if( a.GetNumTimeSamples() )
            {
                attributes.push_back( a );
            }
        }
    }
    const std::size_t numFrames = sizeof( g_frames ) / sizeof( g_frames[0] );
    const std::size_t count = attributes.size() * numFrames;
    Reading result;
    for( std::size_t k = 0; k < count; ++k )
    {
        const std::size_t i = ( k * 7 + offset ) % count;
        const UsdAttribute &a = attributes[i / numFrames];
        const double frame = g_frames[i % numFrames];
        VtValue value;
        a.Get( &value, frame );
        result[a.GetPath().GetString() + "@" + std::to_string( frame )] = value;
    }
    return result;
}

// Runs `read( t )` on every thread at once, after all have started.
std::vector<Reading> onEveryThread( const std::function<Reading( std::size_t )> &read )
{
    std::vector<Reading> results( g_numThreads );
    std::atomic<std::size_t> ready{ 0 };
    std::vector<std::thread> threads;
    for( std::size_t t = 0; t < g_numThreads; ++t )
    {
        threads.emplace_back(
            [&, t]()
            {
                ++ready;
                while( ready < g_numThreads )
                {
                    std::this_thread::yield();
                }
                results[t] = read( t );
            } );
    }
    for( auto &t : threads )
    {
        t.join();
    }
    return results;
}

TEST( ReliabilityConcurrencyTest, EightThreadsOpenOneCacheThroughStagesOfTheirOwn )
{
    const SerialUsdWork serialWork;
    TempDir dir;
    const std::string file = dir.file( "cache.scc" );
    writeCache( file, 0 );
    Reading serial;
    {
        const UsdStageRefPtr stage = UsdStage::Open( file );
        ASSERT_TRUE( stage );
        serial = readAll( stage, 0 );
    }
    ASSERT_GT( serial.size(), 60u );

    for( const std::size_t poolSize : { std::size_t( 256 ), std::size_t( 1 ) } )
    {
        SCOPED_TRACE( poolSize );
        const PoolLimit limit( poolSize );
        for( int round = 0; round < 3; ++round )
        {
            // Each round opens the layer anew: no stage holds it now.
            ASSERT_FALSE( SdfLayer::Find( file ) );
            SharedSceneInterfaces::clear();
            const std::vector<Reading> results = onEveryThread(
                [&]( std::size_t t )
                {
                    const UsdStageRefPtr stage = UsdStage::Open( file );
                    return stage ? readAll( stage, t * 13 ) : Reading();
                } );
            for( std::size_t t = 0; t < results.size(); ++t )
            {
                EXPECT_TRUE( results[t] == serial ) << "thread " << t << " of round " << round;
            }
        }
    }
}

TEST( ReliabilityConcurrencyTest, EightThreadsReadManyCachesThroughATinyPool )
{
    const SerialUsdWork serialWork;
    TempDir dir;
    const std::size_t numCaches = 24;
    const std::string stageFile = dir.file( "caches.usda" );
    {
        std::ofstream usda( stageFile );
        usda << "#usda 1.0\n(\n    timeCodesPerSecond = 24\n)\n\n";
        for( std::size_t i = 0; i < numCaches; ++i )
        {
            const std::string cache = dir.file( "c" + std::to_string( i ) + ".scc" );
            writeCache( cache, float( i ) );
            usda << "def \"c" << i << "\" ( prepend references = @" << cache << "@ )\n{\n}\n";
        }
    }
    const UsdStageRefPtr stage = UsdStage::Open( stageFile );
    ASSERT_TRUE( stage );
    const Reading serial = readAll( stage, 0 );
    ASSERT_GT( serial.size(), numCaches * 60 );

    const PoolLimit limit( 2 );
    const std::vector<Reading> results = onEveryThread( [&]( std::size_t t ) { return readAll( stage, t * 101 ); } );
    for( std::size_t t = 0; t < results.size(); ++t )
    {
        EXPECT_TRUE( results[t] == serial ) << "thread " << t;
    }
    EXPECT_LE( FileIndexedIO::numOpenFiles(), 2u );
}

} // namespace
