// Time in scene-cache layers: every whole frame reads the host's own sample
// at common frame rates, links between caches of different frame rates read
// the linked cache at the right time, and transforms between samples turn
// as the host turns them.

#include "SceneCacheLayerTesting.h"

#include "Tamrel/TypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SampledSceneInterface.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/pointBased.h>
#include <pxr/usd/usdGeom/points.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xformCache.h>
#include <pxr/usd/usdGeom/xformable.h>

#include <gtest/gtest.h>

#include <Imath/ImathMatrixAlgo.h>

#include <algorithm>
#include <cmath>
#include <numeric>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace Tamrel;
using namespace TamrelScene;
using namespace SceneCacheLayerTesting;

namespace
{

const std::string g_root = "/__TAMRELUSD_ROOT";

// A mesh of `faces` triangles in a fan around the first of `faces` + 2
// points: its topology changes with the number of faces.
MeshPrimitivePtr fan( int faces )
{
    std::vector<int> counts( faces, 3 );
    std::vector<int> indices;
    std::vector<Imath::V3f> points = { { 0, 0, 0 } };
    for( int i = 0; i <= faces; ++i )
    {
        points.emplace_back( std::cos( i * 0.5f ), std::sin( i * 0.5f ), 0.0f );
    }
    for( int i = 0; i < faces; ++i )
    {
        indices.insert( indices.end(), { 0, i + 1, i + 2 } );
    }
    return new MeshPrimitive( new IntVectorData( counts ), new IntVectorData( indices ), "linear",
                              new V3fVectorData( points, GeometricData::Point ) );
}

// Every whole frame 1 to 41 holds a mesh whose topology differs from the
// frame before and a visibility that flips: nothing can be blended, so a
// frame that reads the sample before shows the wrong mesh. The rates of
// video (24000/1001 and the like), stored as floats, open at the rate
// itself, so that their keys too are the whole frames.
TEST( SceneCacheLayerTimeTest, everyWholeFrameReadsItsOwnSample )
{
    TempDir dir;
    for( double fps : { 23.976, 24.0, 25.0, 30.0, 48.0, 24000.0 / 1001, 30000.0 / 1001, 60000.0 / 1001 } )
    {
        const std::string file = dir.file( "frames" + std::to_string( int( fps * 1000 ) ) + ".scc" );
        {
            SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
            runTimeCast<SceneCache>( root )->setFrameRate( float( fps ) );
            SceneInterfacePtr mesh = root->createChild( "mesh" );
            for( int frame = 1; frame <= 41; ++frame )
            {
                const double t = frame / fps;
                mesh->writeObject( fan( 1 + frame % 3 ).get(), t );
                mesh->writeAttribute( SceneInterface::visibilityName, make<BoolData>( frame % 2 == 0 ).get(), t );
            }
        }

        const UsdStageRefPtr stage = UsdStage::Open( file );
        ASSERT_TRUE( stage ) << fps;
        EXPECT_EQ( stage->GetTimeCodesPerSecond(), fps );
        EXPECT_EQ( stage->GetFramesPerSecond(), fps );
        const UsdGeomMesh mesh( stage->GetPrimAtPath( SdfPath( g_root + "/mesh" ) ) );
        ASSERT_TRUE( mesh ) << fps;
        std::vector<double> frames( 41 );
        std::iota( frames.begin(), frames.end(), 1.0 );
        for( const UsdAttribute &a :
             { mesh.GetPointsAttr(), mesh.GetFaceVertexCountsAttr(), mesh.GetVisibilityAttr() } )
        {
            std::vector<double> keys;
            a.GetTimeSamples( &keys );
            EXPECT_EQ( keys, frames ) << a.GetPath() << " at " << fps << " fps";
        }
        const auto host =
            runTimeCast<const SampledSceneInterface>( SharedSceneInterfaces::get( file )->child( "mesh" ) );
        ASSERT_EQ( host->numObjectSamples(), 41u );
        for( int frame = 1; frame <= 41; ++frame )
        {
            // The host's own sample of this frame, read at its stored time.
            const std::size_t i = frame - 1;
            const auto hostMesh = runTimeCast<const MeshPrimitive>( host->readObject( host->objectSampleTime( i ) ) );
            ASSERT_TRUE( hostMesh );
            const auto hostVisible = runTimeCast<const BoolData>( host->readAttribute(
                SceneInterface::visibilityName, host->attributeSampleTime( SceneInterface::visibilityName, i ) ) );
            ASSERT_TRUE( hostVisible );

            const VtIntArray counts = valueAt<VtIntArray>( mesh.GetFaceVertexCountsAttr(), frame );
            const VtIntArray indices = valueAt<VtIntArray>( mesh.GetFaceVertexIndicesAttr(), frame );
            const VtVec3fArray points = valueAt<VtVec3fArray>( mesh.GetPointsAttr(), frame );
            const std::vector<int> &hostCounts = hostMesh->verticesPerFace()->readable();
            EXPECT_EQ( std::vector<int>( counts.begin(), counts.end() ), hostCounts ) << fps << " fps, frame " << frame;
            EXPECT_EQ( std::vector<int>( indices.begin(), indices.end() ), hostMesh->vertexIds()->readable() )
                << fps << " fps, frame " << frame;
            std::string reason;
            EXPECT_TRUE( UsdGeomMesh::ValidateTopology( indices, counts, points.size(), &reason ) )
                << fps << " fps, frame " << frame << ": " << reason;
            EXPECT_EQ( mesh.ComputeVisibility( frame ),
                       hostVisible->readable() ? UsdGeomTokens->inherited : UsdGeomTokens->invisible )
                << fps << " fps, frame " << frame;
        }
    }
}

// A quad of two triangles, split along one diagonal or the other: the same
// points, face counts and number of face corners, another topology. Its
// points, normals and texture coordinates move with `frame`.
MeshPrimitivePtr splitQuad( bool alongFirstDiagonal, int frame )
{
    const float d = 0.1f * float( frame );
    const std::vector<int> indices =
        alongFirstDiagonal ? std::vector<int>{ 0, 1, 2, 0, 2, 3 } : std::vector<int>{ 0, 1, 3, 1, 2, 3 };
    MeshPrimitivePtr mesh = new MeshPrimitive(
        new IntVectorData( { 3, 3 } ), new IntVectorData( indices ), "linear",
        new V3fVectorData( { { d, 0, 0 }, { 1, d, 0 }, { 1, 1, d }, { 0, 1, 0 } }, GeometricData::Point ) );
    std::vector<Imath::V2f> uv;
    std::vector<Imath::V3f> normals;
    for( int i : indices )
    {
        uv.emplace_back( float( i ) * 0.25f + d, d );
        normals.emplace_back( d, 0, 1 );
    }
    mesh->variables["uv"] =
        PrimitiveVariable( PrimitiveVariable::FaceVarying, new V2fVectorData( uv, GeometricData::UV ) );
    mesh->variables["N"] =
        PrimitiveVariable( PrimitiveVariable::FaceVarying, new V3fVectorData( normals, GeometricData::Normal ) );
    return mesh;
}

template<typename T>
std::vector<T> hostValues( const MeshPrimitive &mesh, const char *name )
{
    return mesh.variableData<TypedData<std::vector<T>>>( name )->readable();
}

template<typename Usd, typename Host>
bool sameValues( const VtArray<Usd> &usd, const std::vector<Host> &host, bool exactly )
{
    if( usd.size() != host.size() )
    {
        return false;
    }
    for( std::size_t i = 0; i < usd.size(); ++i )
    {
        Usd expected;
        for( std::size_t d = 0; d < Usd::dimension; ++d )
        {
            expected[d] = host[i][static_cast<int>( d )];
        }
        if( exactly ? usd[i] != expected : !GfIsClose( usd[i], expected, 1e-6 ) )
        {
            return false;
        }
    }
    return true;
}

// Between two samples of a mesh whose topology differs, the host reads the
// earlier sample whole; so must every property of the mesh through USD,
// points and texture coordinates whose sizes would let USD blend them
// included. Between samples of the same topology both blend. Whole frames
// read their own sample, at every common frame rate.
TEST( SceneCacheLayerTimeTest, betweenSamplesOfAnotherTopologyTheMeshHoldsTheEarlierSample )
{
    // The diagonal of each frame 1 to 8: pairs of the same and of another
    // topology, both ways round.
    const std::vector<bool> diagonals = { true, true, false, true, false, false, true, true };
    TempDir dir;
    for( double fps : { 23.976, 24.0, 25.0, 30.0, 48.0 } )
    {
        const std::string file = dir.file( "split" + std::to_string( int( fps * 1000 ) ) + ".scc" );
        {
            SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
            runTimeCast<SceneCache>( root )->setFrameRate( float( fps ) );
            SceneInterfacePtr quad = root->createChild( "quad" );
            for( int frame = 1; frame <= 8; ++frame )
            {
                quad->writeObject( splitQuad( diagonals[frame - 1], frame ).get(), frame / fps );
            }
        }
        const UsdStageRefPtr stage = UsdStage::Open( file );
        ASSERT_TRUE( stage ) << fps;
        const UsdGeomMesh mesh( stage->GetPrimAtPath( SdfPath( g_root + "/quad" ) ) );
        ASSERT_TRUE( mesh ) << fps;
        const UsdAttribute st = mesh.GetPrim().GetAttribute( TfToken( "primvars:st" ) );
        ASSERT_TRUE( st ) << fps;
        const ConstSceneInterfacePtr host = SharedSceneInterfaces::get( file )->child( "quad" );

        for( double frame = 1; frame <= 8; frame += 0.25 )
        {
            const auto hostMesh = runTimeCast<const MeshPrimitive>( host->readObject( frame / fps ) );
            ASSERT_TRUE( hostMesh ) << fps << " fps, frame " << frame;
            // The host holds the sample before where the diagonals differ.
            const int before = int( std::floor( frame ) );
            const bool holds = frame == before || diagonals[before - 1] != diagonals[std::min( before, 7 )];
            const std::string where = std::to_string( fps ) + " fps, frame " + std::to_string( frame );

            const VtIntArray indices = valueAt<VtIntArray>( mesh.GetFaceVertexIndicesAttr(), frame );
            EXPECT_EQ( std::vector<int>( indices.begin(), indices.end() ), hostMesh->vertexIds()->readable() ) << where;
            const VtIntArray counts = valueAt<VtIntArray>( mesh.GetFaceVertexCountsAttr(), frame );
            EXPECT_EQ( std::vector<int>( counts.begin(), counts.end() ), hostMesh->verticesPerFace()->readable() )
                << where;
            const VtVec3fArray points = valueAt<VtVec3fArray>( mesh.GetPointsAttr(), frame );
            EXPECT_TRUE( sameValues( points, hostValues<Imath::V3f>( *hostMesh, "P" ), holds ) ) << where;
            EXPECT_TRUE( sameValues( valueAt<VtVec3fArray>( mesh.GetNormalsAttr(), frame ),
                                     hostValues<Imath::V3f>( *hostMesh, "N" ), holds ) )
                << where;
            EXPECT_TRUE(
                sameValues( valueAt<VtVec2fArray>( st, frame ), hostValues<Imath::V2f>( *hostMesh, "uv" ), holds ) )
                << where;
            VtVec3fArray extent;
            ASSERT_TRUE( UsdGeomPointBased::ComputeExtent( points, &extent ) ) << where;
            EXPECT_TRUE( GfIsClose( valueAt<VtVec3fArray>( mesh.GetExtentAttr(), frame )[1], extent[1], 1e-6 ) )
                << where;
            std::string reason;
            EXPECT_TRUE( UsdGeomMesh::ValidateTopology( indices, counts, points.size(), &reason ) ) << where;
        }
    }
}

// A 24 fps cache linking a 48 fps one, plainly and remapped in time, read
// through USD and through the host's own linked scene.
TEST( SceneCacheLayerTimeTest, linksAcrossFrameRatesReadTheLinkedCacheAtTheHostsTime )
{
    TempDir dir;
    const std::string linkedFile = dir.file( "fast.scc" );
    const std::string mainFile = dir.file( "slow.scc" );
    {
        // One sample per 48th of a second, each at x = its frame of 48.
        SceneInterfacePtr root = SceneInterface::create( linkedFile, IndexedIO::Write );
        runTimeCast<SceneCache>( root )->setFrameRate( 48.0f );
        SceneInterfacePtr points = root->createChild( "geo" )->createChild( "points" );
        for( int frame = 0; frame <= 96; ++frame )
        {
            points->writeObject(
                make<PointsPrimitive>( new V3fVectorData( { Imath::V3f( float( frame ), 0, 0 ) } ) ).get(),
                frame / 48.0 );
        }
    }
    {
        const ConstSceneInterfacePtr geo = SharedSceneInterfaces::get( linkedFile )->child( "geo" );
        SceneInterfacePtr root = new LinkedScene( mainFile, IndexedIO::Write );
        auto plain = runTimeCast<LinkedScene>( root->createChild( "plain" ) );
        plain->writeLink( geo.get() );
        // Frame s of this file reads the linked one at its frame 72 - s.
        SceneInterfacePtr timed = root->createChild( "timed" );
        for( int frame = 1; frame <= 24; ++frame )
        {
            timed->writeAttribute( LinkedScene::linkAttribute,
                                   LinkedScene::linkAttributeData( geo.get(), ( 72 - frame ) / 48.0 ).get(),
                                   frame / 24.0 );
        }
    }

    const UsdStageRefPtr stage = UsdStage::Open( mainFile );
    ASSERT_TRUE( stage );
    EXPECT_EQ( stage->GetTimeCodesPerSecond(), 24.0 );
    const ConstSceneInterfacePtr linked = new LinkedScene( mainFile, IndexedIO::Read );
    for( const char *link : { "plain", "timed" } )
    {
        const UsdGeomPoints points( stage->GetPrimAtPath( SdfPath( g_root + "/" + link + "/points" ) ) );
        ASSERT_TRUE( points ) << link;
        const ConstSceneInterfacePtr host = linked->scene( { link, "points" } );
        for( int frame = 1; frame <= 24; ++frame )
        {
            const auto hostPoints = runTimeCast<const PointsPrimitive>( host->readObject( frame / 24.0 ) );
            ASSERT_TRUE( hostPoints ) << link << " " << frame;
            const VtVec3fArray value = valueAt<VtVec3fArray>( points.GetPointsAttr(), frame );
            ASSERT_EQ( value.size(), 1u ) << link << " " << frame;
            const Imath::V3f &expected = hostPoints->variableData<V3fVectorData>( "P" )->readable()[0];
            EXPECT_EQ( value[0], GfVec3f( expected.x, expected.y, expected.z ) ) << link << " at frame " << frame;
        }
    }
}

Imath::M44d rotationAboutZ( double degrees, double scale, double x )
{
    Imath::M44d m;
    m.setScale( scale );
    m.rotate( Imath::V3d( 0, 0, degrees * M_PI / 180 ) );
    Imath::M44d t;
    t.setTranslation( Imath::V3d( x, 0, 0 ) );
    return m * t;
}

// A turn of 90 degrees a frame: between frames USD must turn it, as the host
// does, rather than blend the matrices, which shrinks it.
TEST( SceneCacheLayerTimeTest, transformsBetweenSamplesTurnAsTheHostTurnsThem )
{
    TempDir dir;
    const std::string file = dir.file( "turn.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        SceneInterfacePtr turning = root->createChild( "turning" );
        SceneInterfacePtr sheared = root->createChild( "sheared" );
        for( int frame = 0; frame <= 4; ++frame )
        {
            turning->writeTransform( make<M44dData>( rotationAboutZ( 90.0 * frame, 1.0 + frame, frame ) ).get(),
                                     frame / 24.0 );
            Imath::M44d shear;
            shear.setShear( Imath::V3d( 0.5 * frame, 0, 0 ) );
            sheared->writeTransform( make<M44dData>( shear * rotationAboutZ( 30.0 * frame, 1, 0 ) ).get(),
                                     frame / 24.0 );
        }
    }

    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    const ConstSceneInterfacePtr cache = SharedSceneInterfaces::get( file );
    struct Case
    {
        const char *name;
        std::vector<std::string> ops;
        std::vector<double> frames;
    };
    const std::vector<Case> cases = {
        { "turning",
          { "xformOp:translate", "xformOp:orient", "xformOp:scale" },
          { 0, 0.25, 0.5, 1, 1.5, 2.75, 3, 3.9, 4 } },
        // A shear does not survive the split: the matrix is presented, and
        // read exactly at the samples.
        { "sheared", { "xformOp:transform" }, { 0, 1, 2, 3, 4 } },
    };
    for( const Case &c : cases )
    {
        const UsdGeomXformable prim( stage->GetPrimAtPath( SdfPath( g_root + "/" + c.name ) ) );
        ASSERT_TRUE( prim ) << c.name;
        bool resets = false;
        std::vector<std::string> ops;
        for( const UsdGeomXformOp &op : prim.GetOrderedXformOps( &resets ) )
        {
            ops.push_back( op.GetOpName() );
        }
        EXPECT_EQ( ops, c.ops ) << c.name;
        const ConstSceneInterfacePtr host = cache->child( c.name );
        for( double frame : c.frames )
        {
            UsdGeomXformCache xforms( frame );
            const GfMatrix4d usd = xforms.GetLocalToWorldTransform( prim.GetPrim() );
            const Imath::M44d expected = host->readTransformAsMatrix( frame / 24.0 );
            EXPECT_TRUE( GfIsClose( usd, GfMatrix4d( expected.x ), 1e-9 ) )
                << c.name << " at frame " << frame << ": " << usd << " against " << GfMatrix4d( expected.x );
            EXPECT_NEAR( usd.GetDeterminant(), expected.determinant(), 1e-9 ) << c.name << " at frame " << frame;
        }
    }
}

} // namespace
