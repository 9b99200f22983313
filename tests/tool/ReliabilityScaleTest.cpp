// Large scenes through tamrel-usd convert, with the peak memory and time of
// each run recorded: a mesh of ten million points each way between a scene
// cache and a USD file, and a scene of 100,000 locations into and out of a
// USD file (the scene-cache copy of that many is in ConvertTest), which is
// run only on request. The outputs are read back and compared with what was
// written.

#include "SceneFixtures.h"
#include "ToolRunner.h"

#include "Tamrel/MurmurHash.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SceneInterface.h"

#include <pxr/base/gf/vec3f.h>
#include <pxr/base/vt/array.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/mesh.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace ToolTest;
using namespace TamrelScene;

namespace
{

const std::size_t g_numPoints = 10000000;

// A grid of quads: 2,500 rows of 4,000 points, each point moved a little
// so that no two are alike.
MeshPrimitivePtr bigMesh()
{
    const std::size_t columns = 4000;
    const std::size_t rows = g_numPoints / columns;
    Tamrel::V3fVectorDataPtr points = new Tamrel::V3fVectorData();
    points->setInterpretation( Tamrel::GeometricData::Point );
    std::vector<Imath::V3f> &p = points->writable();
    p.resize( g_numPoints );
    for( std::size_t i = 0; i < g_numPoints; ++i )
    {
        p[i] = Imath::V3f( float( i % columns ), float( i / columns ), float( i % 7 ) * 0.125f );
    }
    Tamrel::IntVectorDataPtr counts = new Tamrel::IntVectorData();
    Tamrel::IntVectorDataPtr ids = new Tamrel::IntVectorData();
    counts->writable().assign( ( rows - 1 ) * ( columns - 1 ), 4 );
    std::vector<int> &v = ids->writable();
    v.reserve( counts->readable().size() * 4 );
    for( std::size_t r = 0; r + 1 < rows; ++r )
    {
        for( std::size_t c = 0; c + 1 < columns; ++c )
        {
            const int i = int( r * columns + c );
            v.insert( v.end(), { i, i + 1, i + int( columns ) + 1, i + int( columns ) } );
        }
    }
    return new MeshPrimitive( counts, ids, "linear", points );
}

Tamrel::MurmurHash hashOf( const void *data, std::size_t bytes )
{
    Tamrel::MurmurHash h;
    h.appendRaw( data, bytes, 1 );
    return h;
}

// The points and vertex ids of the mesh at /mesh of a USD file.
std::pair<Tamrel::MurmurHash, Tamrel::MurmurHash> usdMeshHashes( const std::string &fileName, std::size_t &numPoints )
{
    const UsdStageRefPtr stage = UsdStage::Open( fileName );
    EXPECT_TRUE( stage );
    if( !stage )
    {
        return {};
    }
    const UsdGeomMesh mesh( stage->GetPrimAtPath( SdfPath( "/mesh" ) ) );
    VtArray<GfVec3f> points;
    VtArray<int> ids;
    mesh.GetPointsAttr().Get( &points, UsdTimeCode::EarliestTime() );
    mesh.GetFaceVertexIndicesAttr().Get( &ids, UsdTimeCode::EarliestTime() );
    numPoints = points.size();
    return { hashOf( points.cdata(), points.size() * sizeof( GfVec3f ) ),
             hashOf( ids.cdata(), ids.size() * sizeof( int ) ) };
}

std::pair<Tamrel::MurmurHash, Tamrel::MurmurHash> hostMeshHashes( const MeshPrimitive &mesh )
{
    const auto &p = mesh.variableData<Tamrel::V3fVectorData>( "P" )->readable();
    const auto &ids = mesh.vertexIds()->readable();
    return { hashOf( p.data(), p.size() * sizeof( Imath::V3f ) ), hashOf( ids.data(), ids.size() * sizeof( int ) ) };
}

struct TimedRun
{
    ToolResult result;
    double seconds;
};

TimedRun timedConvert( const std::string &in, const std::string &out )
{
    const auto start = std::chrono::steady_clock::now();
    TimedRun run{ runTool( { "convert", in, out, "--quiet" } ), 0.0 };
    run.seconds = std::chrono::duration<double>( std::chrono::steady_clock::now() - start ).count();
    return run;
}

void record( const std::string &what, const TimedRun &run )
{
    std::cout << "[ figures  ] " << what << ": " << run.seconds << " s, peak memory " << run.result.maxResidentKb / 1024
              << " MB\n";
    ::testing::Test::RecordProperty( what + " seconds", std::to_string( run.seconds ) );
    ::testing::Test::RecordProperty( what + " peak MB", std::to_string( run.result.maxResidentKb / 1024 ) );
}

TEST( ReliabilityScale, TenMillionPointMeshConvertsBothWays )
{
    TempDir dir;
    const std::string cache = dir.file( "big.scc" );
    std::pair<Tamrel::MurmurHash, Tamrel::MurmurHash> expected;
    std::size_t meshBytes = 0;
    {
        MeshPrimitivePtr mesh = bigMesh();
        expected = hostMeshHashes( *mesh );
        meshBytes = g_numPoints * sizeof( Imath::V3f ) + mesh->vertexIds()->readable().size() * sizeof( int ) * 2;
        SceneCachePtr root = new SceneCache( cache, Tamrel::IndexedIO::Write );
        root->createChild( "mesh" )->writeObject( mesh.get(), 0.0 );
        root->close();
    }
    const long meshMb = static_cast<long>( meshBytes >> 20 );

    // Into USD: the points and ids arrive whole.
    const std::string usd = dir.file( "big.usdc" );
    const TimedRun toUsd = timedConvert( cache, usd );
    ASSERT_EQ( toUsd.result.status, 0 ) << toUsd.result.err;
    record( "10M-point mesh .scc to .usdc", toUsd );
    std::size_t numPoints = 0;
    EXPECT_EQ( usdMeshHashes( usd, numPoints ), expected );
    EXPECT_EQ( numPoints, g_numPoints );

    // And back into a scene cache.
    const std::string back = dir.file( "back.scc" );
    const TimedRun toCache = timedConvert( usd, back );
    ASSERT_EQ( toCache.result.status, 0 ) << toCache.result.err;
    record( "10M-point mesh .usdc to .scc", toCache );
    {
        const ConstSceneInterfacePtr root = SceneInterface::create( back, Tamrel::IndexedIO::Read );
        const Tamrel::ConstObjectPtr object = root->child( "mesh" )->readObject( 0.0 );
        const auto *mesh = Tamrel::runTimeCast<const MeshPrimitive>( object.get() );
        ASSERT_TRUE( mesh );
        EXPECT_EQ( hostMeshHashes( *mesh ), expected );
    }

    // A run holds the mesh a few times over (the source's, the converted
    // arrays, the writer's buffers), not once per value.
    for( const TimedRun *run : { &toUsd, &toCache } )
    {
        EXPECT_LT( run->result.maxResidentKb / 1024, 8 * meshMb + 512 ) << meshMb << " MB of mesh";
    }
}

// Writing a USD file of this many locations takes half a minute (USD
// recomposes the stage after every prim it is given), so this one runs only
// when asked for: TAMRELUSD_HEAVY_TESTS=1 ctest -R Heavy.
TEST( ReliabilityScale, HeavyHundredThousandLocationsIntoAndOutOfUsd )
{
    if( !std::getenv( "TAMRELUSD_HEAVY_TESTS" ) )
    {
        GTEST_SKIP() << "takes over half a minute; run with TAMRELUSD_HEAVY_TESTS=1";
    }
    TempDir dir;
    const std::size_t count = 100000;
    const std::string cache = dir.file( "many.scc" );
    writeManyLocationsCache( cache, count );

    const std::string usd = dir.file( "many.usdc" );
    const TimedRun toUsd = timedConvert( cache, usd );
    ASSERT_EQ( toUsd.result.status, 0 ) << toUsd.result.err;
    record( "100,000 locations .scc to .usdc", toUsd );
    const std::string back = dir.file( "back.scc" );
    const TimedRun toCache = timedConvert( usd, back );
    ASSERT_EQ( toCache.result.status, 0 ) << toCache.result.err;
    record( "100,000 locations .usdc to .scc", toCache );

    // Every location arrived, with its transform.
    const ConstSceneInterfacePtr root = SceneInterface::create( back, Tamrel::IndexedIO::Read );
    std::size_t found = 0;
    std::size_t wrong = 0;
    SceneInterface::NameList groups;
    root->childNames( groups );
    for( const auto &g : groups )
    {
        const ConstSceneInterfacePtr group = root->child( g );
        SceneInterface::NameList items;
        group->childNames( items );
        for( const auto &i : items )
        {
            ++found;
            wrong += group->child( i )->readTransformAsMatrix( 0.0 ).translation() != Imath::V3d( 1, 2, 3 );
        }
    }
    EXPECT_EQ( groups.size(), count / 1000 );
    EXPECT_EQ( found, count );
    EXPECT_EQ( wrong, 0u );
    // USD holds every prim of the stage it writes; the scene cache side
    // releases each location when it is done.
    EXPECT_LT( toUsd.result.maxResidentKb, 2 * 1024 * 1024 );
    EXPECT_LT( toCache.result.maxResidentKb, 2 * 1024 * 1024 );
}

} // namespace
