// What the writers give back: a file converted to a scene cache and back to
// USD (and a scene cache to USD and back) holds what the source held at
// every whole and half frame, as USD's own API (or, for a scene cache, the
// host's own reading) gives it on the source: values absent or blocked at
// a time stay so, turning objects do not shrink between frames, point
// instancers stay point instancers, and -0.0 and NaN keep their bits.
#include "SceneCompare.h"
#include "ToolRunner.h"
#include "XformOpOrder.h"

#include "Tamrel/CubicBasis.h"
#include "Tamrel/SimpleTypedData.h"
#include "Tamrel/TypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/Camera.h"
#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SceneCache.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/quatf.h>
#include <pxr/base/gf/quath.h>
#include <pxr/base/gf/rotation.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/boundable.h>
#include <pxr/usd/usdGeom/camera.h>
#include <pxr/usd/usdGeom/gprim.h>
#include <pxr/usd/usdGeom/imageable.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/pointInstancer.h>
#include <pxr/usd/usdGeom/primvar.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/sphere.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xform.h>
#include <pxr/usd/usdGeom/xformable.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace ToolTest;
using TamrelScene::SceneInterface;

namespace
{

// The rates time is checked at: held values land on their own frame at each.
const double g_rates[] = { 24000.0 / 1001.0, 24.0, 25.0, 30.0, 48.0 };
const int g_firstFrame = 1;
const int g_lastFrame = 5;

void convert( const std::string &from, const std::string &to )
{
    const ToolResult r = runTool( { "convert", from, to, "--quiet" } );
    ASSERT_EQ( r.status, 0 ) << r.err;
    EXPECT_EQ( r.err, "" );
}

// Every whole and half frame of the source's range, and half a frame
// beyond each end, as time codes.
std::vector<double> wholeAndHalfFrames()
{
    std::vector<double> result;
    for( int f = g_firstFrame; f <= g_lastFrame; ++f )
    {
        result.push_back( f - 0.5 );
        result.push_back( f );
    }
    result.push_back( g_lastFrame + 0.5 );
    return result;
}

// A new stage at `rate` over the frames of the tests.
UsdStageRefPtr newStage( const std::string &fileName, double rate )
{
    const UsdStageRefPtr stage = UsdStage::CreateNew( fileName );
    stage->SetTimeCodesPerSecond( rate );
    stage->SetFramesPerSecond( rate );
    stage->SetStartTimeCode( g_firstFrame );
    stage->SetEndTimeCode( g_lastFrame );
    return stage;
}

// The source converted to a scene cache and that back to USD, opened.
UsdStageRefPtr throughSceneCache( const std::string &source, const TempDir &dir )
{
    const std::string cache = dir.file( "copy.scc" );
    const std::string back = dir.file( "back.usda" );
    std::filesystem::remove( cache );
    std::filesystem::remove( back );
    convert( source, cache );
    convert( cache, back );
    return UsdStage::Open( back );
}

std::string text( const VtValue &value )
{
    std::ostringstream s;
    s << value;
    return s.str();
}

// What USD gives of an attribute at a time: whether it has a value, and
// the value.
std::string resolved( const UsdAttribute &attribute, double time )
{
    VtValue value;
    return attribute.Get( &value, UsdTimeCode( time ) ) ? text( value ) : "none";
}

// The attribute `name` of the prim at `path` reads the same through USD in
// both stages at every whole and half frame.
void expectSameValues( const UsdStageRefPtr &source, const UsdStageRefPtr &copy, const std::string &path,
                       const TfToken &name )
{
    SCOPED_TRACE( path + "." + name.GetString() );
    const UsdAttribute a = source->GetPrimAtPath( SdfPath( path ) ).GetAttribute( name );
    const UsdAttribute b = copy->GetPrimAtPath( SdfPath( path ) ).GetAttribute( name );
    ASSERT_TRUE( a );
    for( const double t : wholeAndHalfFrames() )
    {
        EXPECT_EQ( resolved( b, t ), resolved( a, t ) ) << "at " << t;
    }
}

// The primvar as USD flattens it at every whole and half frame.
void expectSameFlattenedPrimvar( const UsdStageRefPtr &source, const UsdStageRefPtr &copy, const std::string &path,
                                 const TfToken &name )
{
    SCOPED_TRACE( path + " primvar " + name.GetString() );
    const UsdGeomPrimvar a = UsdGeomPrimvarsAPI( source->GetPrimAtPath( SdfPath( path ) ) ).GetPrimvar( name );
    const UsdGeomPrimvar b = UsdGeomPrimvarsAPI( copy->GetPrimAtPath( SdfPath( path ) ) ).GetPrimvar( name );
    ASSERT_TRUE( a );
    for( const double t : wholeAndHalfFrames() )
    {
        VtValue va, vb;
        const bool hasA = a.ComputeFlattened( &va, UsdTimeCode( t ) );
        const bool hasB = b && b.ComputeFlattened( &vb, UsdTimeCode( t ) );
        EXPECT_EQ( hasB ? text( vb ) : "none", hasA ? text( va ) : "none" ) << "at " << t;
    }
}

VtVec3fArray quadPoints( float x )
{
    VtVec3fArray points;
    for( int i = 0; i < 3; ++i )
    {
        for( int j = 0; j < 3; ++j )
        {
            points.push_back( GfVec3f( x + j, i, 0 ) );
        }
    }
    return points;
}

// A mesh of four quads on a 3 x 3 grid of points, moving along x.
UsdGeomMesh defineGrid( const UsdStageRefPtr &stage, const std::string &path )
{
    const UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( path ) );
    mesh.CreateFaceVertexCountsAttr( VtValue( VtIntArray{ 4, 4, 4, 4 } ) );
    mesh.CreateFaceVertexIndicesAttr( VtValue( VtIntArray{ 0, 1, 4, 3, 1, 2, 5, 4, 3, 4, 7, 6, 4, 5, 8, 7 } ) );
    mesh.CreateSubdivisionSchemeAttr( VtValue( UsdGeomTokens->none ) );
    for( int f = g_firstFrame; f <= g_lastFrame; ++f )
    {
        mesh.CreatePointsAttr().Set( quadPoints( f * 0.5f ), UsdTimeCode( f ) );
    }
    return mesh;
}

// The same grid as a host mesh, its points at `x` along x.
TamrelScene::MeshPrimitivePtr hostGrid( float x )
{
    const VtVec3fArray p = quadPoints( x );
    return new TamrelScene::MeshPrimitive(
        new Tamrel::IntVectorData( { 4, 4, 4, 4 } ),
        new Tamrel::IntVectorData( { 0, 1, 4, 3, 1, 2, 5, 4, 3, 4, 7, 6, 4, 5, 8, 7 } ), "linear",
        new Tamrel::V3fVectorData(
            std::vector<Imath::V3f>( reinterpret_cast<const Imath::V3f *>( p.cdata() ),
                                     reinterpret_cast<const Imath::V3f *>( p.cdata() ) + p.size() ),
            Tamrel::GeometricData::Point ) );
}

// A scene cache at `rate`, filled by `fill`, converted to USD (named
// `usd`) and back: it reads the same through the host at every whole and
// half frame.
void expectSceneCacheRoundTrip( const TempDir &dir, double rate, const std::string &usd,
                                const std::function<void( TamrelScene::SceneCache & )> &fill )
{
    const std::string source = dir.file( "source.scc" );
    {
        TamrelScene::SceneCachePtr root = new TamrelScene::SceneCache( source, Tamrel::IndexedIO::Write );
        root->setFrameRate( static_cast<float>( rate ) );
        fill( *root );
        root->close();
    }
    const std::string back = dir.file( "back.scc" );
    convert( source, usd );
    convert( usd, back );
    CompareOptions options;
    options.times.clear();
    for( const double t : wholeAndHalfFrames() )
    {
        options.times.push_back( t / rate );
    }
    options.objects = compareAsRead;
    EXPECT_EQ( compareFiles( source, back, options ), std::vector<std::string>() );
}

TEST( RoundTripWriting, ValuesAbsentOrBlockedAtATimeStayAbsentThere )
{
    for( const double rate : g_rates )
    {
        SCOPED_TRACE( rate );
        const TempDir dir;
        const std::string source = dir.file( "gaps.usda" );
        {
            const UsdStageRefPtr stage = newStage( source, rate );
            const UsdGeomMesh mesh = defineGrid( stage, "/gaps" );
            // No holes at frame 2: an empty sample between two of [1, 2].
            const UsdAttribute holes = mesh.CreateHoleIndicesAttr();
            holes.Set( VtIntArray{ 1, 2 }, UsdTimeCode( 1 ) );
            holes.Set( VtIntArray(), UsdTimeCode( 2 ) );
            holes.Set( VtIntArray{ 1, 2 }, UsdTimeCode( 3 ) );
            // A primvar blocked at frame 2 only.
            const UsdGeomPrimvar temperature = UsdGeomPrimvarsAPI( mesh ).CreatePrimvar(
                TfToken( "temperature" ), SdfValueTypeNames->FloatArray, UsdGeomTokens->vertex );
            for( int f = g_firstFrame; f <= g_lastFrame; ++f )
            {
                if( f == 2 )
                {
                    temperature.GetAttr().Set( SdfValueBlock(), UsdTimeCode( f ) );
                    continue;
                }
                temperature.Set( VtFloatArray( 9, f * 10.0f ), UsdTimeCode( f ) );
            }
            // Normals at frame 1, blocked from frame 2 on.
            mesh.CreateNormalsAttr().Set( VtVec3fArray( 9, GfVec3f( 0, 0, 1 ) ), UsdTimeCode( 1 ) );
            mesh.GetNormalsAttr().Set( SdfValueBlock(), UsdTimeCode( 2 ) );
            stage->GetRootLayer()->Save();
        }
        const UsdStageRefPtr original = UsdStage::Open( source );
        const UsdStageRefPtr copy = throughSceneCache( source, dir );
        ASSERT_TRUE( copy );
        for( const TfToken &name : { UsdGeomTokens->points, UsdGeomTokens->holeIndices, UsdGeomTokens->normals,
                                     TfToken( "primvars:temperature" ) } )
        {
            expectSameValues( original, copy, "/gaps", name );
        }
        expectSameFlattenedPrimvar( original, copy, "/gaps", TfToken( "temperature" ) );
    }
}

// The other way: a scene cache whose mesh lacks a variable at some samples
// reads the same through the host at every whole and half frame once
// converted to USD and back.
TEST( RoundTripWriting, VariablesAbsentFromSceneCacheSamplesStayAbsent )
{
    for( const double rate : g_rates )
    {
        SCOPED_TRACE( rate );
        const TempDir dir;
        expectSceneCacheRoundTrip(
            dir, rate, dir.file( "gaps.usda" ),
            [rate]( TamrelScene::SceneCache &root )
            {
                const TamrelScene::SceneInterfacePtr location = root.createChild( "gaps" );
                for( int f = g_firstFrame; f <= g_lastFrame; ++f )
                {
                    TamrelScene::MeshPrimitivePtr mesh = hostGrid( f * 0.5f );
                    if( f != 2 )
                    {
                        mesh->variables["temperature"] = TamrelScene::PrimitiveVariable(
                            TamrelScene::PrimitiveVariable::Vertex,
                            new Tamrel::FloatVectorData( std::vector<float>( 9, f * 10.0f ) ) );
                        mesh->variables["holeIndices"] = TamrelScene::PrimitiveVariable(
                            TamrelScene::PrimitiveVariable::Constant, new Tamrel::IntVectorData( { 1, 2 } ) );
                    }
                    if( f == 1 )
                    {
                        mesh->variables["N"] = TamrelScene::PrimitiveVariable(
                            TamrelScene::PrimitiveVariable::Vertex,
                            new Tamrel::V3fVectorData( std::vector<Imath::V3f>( 9, Imath::V3f( 0, 0, 1 ) ),
                                                       Tamrel::GeometricData::Normal ) );
                    }
                    location->writeObject( mesh.get(), f / rate );
                }
            } );
    }
}

GfMatrix4d localToWorld( const UsdStageRefPtr &stage, const std::string &path, double time )
{
    return UsdGeomXformable( stage->GetPrimAtPath( SdfPath( path ) ) )
        .ComputeLocalToWorldTransform( UsdTimeCode( time ) );
}

// A wheel turning a quarter a frame (USD interpolates its angle) reads, once
// through a scene cache and back, as USD reads the source at every whole
// and half frame: it does not shrink between frames. What only moves keeps
// its one matrix op.
TEST( RoundTripWriting, TurningObjectsDoNotShrinkBetweenFrames )
{
    for( const double rate : g_rates )
    {
        SCOPED_TRACE( rate );
        const TempDir dir;
        const std::string source = dir.file( "turning.usda" );
        {
            const UsdStageRefPtr stage = newStage( source, rate );
            const UsdGeomXformable wheel = UsdGeomXform::Define( stage, SdfPath( "/wheel" ) );
            const UsdGeomXformOp translate = wheel.AddTranslateOp();
            const UsdGeomXformOp rotate = wheel.AddRotateYOp();
            const UsdGeomXformable slider = UsdGeomXform::Define( stage, SdfPath( "/slider" ) );
            const UsdGeomXformOp slide = slider.AddTranslateOp();
            for( int f = g_firstFrame; f <= g_lastFrame; ++f )
            {
                translate.Set( GfVec3d( f, 0, 1 ), UsdTimeCode( f ) );
                rotate.Set( 90.0f * f, UsdTimeCode( f ) );
                slide.Set( GfVec3d( 0, f * f, 0 ), UsdTimeCode( f ) );
            }
            stage->GetRootLayer()->Save();
        }
        const UsdStageRefPtr original = UsdStage::Open( source );
        const UsdStageRefPtr copy = throughSceneCache( source, dir );
        ASSERT_TRUE( copy );
        for( const char *path : { "/wheel", "/slider" } )
        {
            for( const double t : wholeAndHalfFrames() )
            {
                EXPECT_TRUE( GfIsClose( localToWorld( copy, path, t ), localToWorld( original, path, t ), 1e-9 ) )
                    << path << " at " << t << ": " << localToWorld( copy, path, t ) << " where the source has "
                    << localToWorld( original, path, t );
            }
        }
        EXPECT_EQ( TestSupport::xformOpOrder( copy, "/wheel" ),
                   ( std::vector<TfToken>{ TfToken( "xformOp:translate" ), TfToken( "xformOp:orient" ) } ) );
        EXPECT_EQ( TestSupport::xformOpOrder( copy, "/slider" ),
                   std::vector<TfToken>{ TfToken( "xformOp:transform" ) } );
    }
}

// Bits are values: 0.0 held four frames and -0.0 at the fifth stays so,
// and a NaN held at every frame is one value, through a scene cache and
// back.
TEST( RoundTripWriting, NegativeZeroAndNaNKeepTheirBits )
{
    const auto bits = []( float v )
    {
        std::uint32_t b = 0;
        std::memcpy( &b, &v, sizeof( b ) );
        return b;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for( const double rate : g_rates )
    {
        SCOPED_TRACE( rate );
        const TempDir dir;
        const std::string source = dir.file( "bits.usda" );
        {
            const UsdStageRefPtr stage = newStage( source, rate );
            const UsdPrim prim = UsdGeomXform::Define( stage, SdfPath( "/bits" ) ).GetPrim();
            const UsdAttribute zero = prim.CreateAttribute( TfToken( "user:zero" ), SdfValueTypeNames->Float, true );
            const UsdAttribute notANumber =
                prim.CreateAttribute( TfToken( "user:nan" ), SdfValueTypeNames->Float, true );
            for( int f = g_firstFrame; f <= g_lastFrame; ++f )
            {
                zero.Set( f == g_lastFrame ? -0.0f : 0.0f, UsdTimeCode( f ) );
                notANumber.Set( nan, UsdTimeCode( f ) );
            }
            stage->GetRootLayer()->Save();
        }
        const UsdStageRefPtr original = UsdStage::Open( source );
        const UsdStageRefPtr copy = throughSceneCache( source, dir );
        ASSERT_TRUE( copy );
        for( const char *name : { "user:zero", "user:nan" } )
        {
            SCOPED_TRACE( name );
            const UsdAttribute a = original->GetPrimAtPath( SdfPath( "/bits" ) ).GetAttribute( TfToken( name ) );
            const UsdAttribute b = copy->GetPrimAtPath( SdfPath( "/bits" ) ).GetAttribute( TfToken( name ) );
            ASSERT_TRUE( b );
            for( int f = g_firstFrame; f <= g_lastFrame; ++f )
            {
                float expected = 1.0f;
                float actual = 1.0f;
                ASSERT_TRUE( a.Get( &expected, UsdTimeCode( f ) ) );
                ASSERT_TRUE( b.Get( &actual, UsdTimeCode( f ) ) ) << f;
                EXPECT_EQ( bits( actual ), bits( expected ) ) << "frame " << f;
            }
        }
        EXPECT_EQ( copy->GetAttributeAtPath( SdfPath( "/bits.user:zero" ) ).GetNumTimeSamples(), 5u );
        EXPECT_EQ( copy->GetAttributeAtPath( SdfPath( "/bits.user:nan" ) ).GetNumTimeSamples(), 0u );
    }
}

// A forest through a scene cache and back is a point instancer again: its
// instances are where USD places those of the source at every whole and
// half frame (velocities move them between samples), with the same
// prototypes, ids and indices; a gprim under a gprim it is not.
TEST( RoundTripWriting, PointInstancersComeBackAsPointInstancers )
{
    for( const double rate : g_rates )
    {
        SCOPED_TRACE( rate );
        const TempDir dir;
        const std::string source = dir.file( "forest.usda" );
        {
            const UsdStageRefPtr stage = newStage( source, rate );
            const UsdGeomPointInstancer forest = UsdGeomPointInstancer::Define( stage, SdfPath( "/forest" ) );
            defineGrid( stage, "/forest/prototypes/tree" );
            UsdGeomSphere::Define( stage, SdfPath( "/forest/prototypes/rock" ) ).CreateRadiusAttr( VtValue( 0.5 ) );
            forest.CreatePrototypesRel().SetTargets(
                { SdfPath( "/forest/prototypes/tree" ), SdfPath( "/forest/prototypes/rock" ) } );
            for( int f = g_firstFrame; f <= g_lastFrame; ++f )
            {
                const UsdTimeCode code( f );
                forest.CreatePositionsAttr().Set(
                    VtVec3fArray{ GfVec3f( f, 0, 0 ), GfVec3f( 0, f, 0 ), GfVec3f( 0, 0, 2.0f * f ) }, code );
                forest.CreateProtoIndicesAttr().Set( VtIntArray{ 0, 1, f % 2 }, code );
                forest.CreateIdsAttr().Set( VtInt64Array{ 4, 5, 6 }, code );
                forest.CreateOrientationsAttr().Set(
                    VtQuathArray{ GfQuath( 1, 0, 0, 0 ),
                                  GfQuath( GfQuatf( GfRotation( GfVec3d( 0, 1, 0 ), 30.0 * f ).GetQuat() ) ),
                                  GfQuath( 0.5, 0.5, 0.5, 0.5 ) },
                    code );
                forest.CreateScalesAttr().Set(
                    VtVec3fArray{ GfVec3f( 1 ), GfVec3f( 1.0f + 0.1f * f ), GfVec3f( 2, 1, 1 ) }, code );
                forest.CreateVelocitiesAttr().Set(
                    VtVec3fArray{ GfVec3f( rate, 0, 0 ), GfVec3f( 0, rate, 0 ), GfVec3f( 0, 0, 2 * rate ) }, code );
                forest.CreateAngularVelocitiesAttr().Set(
                    VtVec3fArray{ GfVec3f( 0 ), GfVec3f( 0, 30.0 * rate, 0 ), GfVec3f( 0 ) }, code );
            }
            stage->GetRootLayer()->Save();
        }
        const UsdStageRefPtr original = UsdStage::Open( source );
        const UsdStageRefPtr copy = throughSceneCache( source, dir );
        ASSERT_TRUE( copy );
        const UsdGeomPointInstancer a( original->GetPrimAtPath( SdfPath( "/forest" ) ) );
        const UsdGeomPointInstancer b( copy->GetPrimAtPath( SdfPath( "/forest" ) ) );
        ASSERT_TRUE( b ) << copy->GetPrimAtPath( SdfPath( "/forest" ) ).GetTypeName();
        SdfPathVector prototypesA, prototypesB;
        a.GetPrototypesRel().GetTargets( &prototypesA );
        b.GetPrototypesRel().GetTargets( &prototypesB );
        EXPECT_EQ( prototypesB, prototypesA );
        for( const SdfPath &prototype : prototypesA )
        {
            EXPECT_EQ( copy->GetPrimAtPath( prototype ).GetTypeName(),
                       original->GetPrimAtPath( prototype ).GetTypeName() )
                << prototype;
        }
        for( const double t : wholeAndHalfFrames() )
        {
            SCOPED_TRACE( t );
            VtMatrix4dArray expected, actual;
            ASSERT_TRUE( a.ComputeInstanceTransformsAtTime( &expected, UsdTimeCode( t ), UsdTimeCode( t ) ) );
            ASSERT_TRUE( b.ComputeInstanceTransformsAtTime( &actual, UsdTimeCode( t ), UsdTimeCode( t ) ) );
            ASSERT_EQ( actual.size(), expected.size() );
            for( std::size_t i = 0; i < expected.size(); ++i )
            {
                EXPECT_TRUE( GfIsClose( actual[i], expected[i], 1e-5 ) )
                    << i << ": " << actual[i] << " where the source has " << expected[i];
            }
            for( const TfToken &name : { UsdGeomTokens->protoIndices, UsdGeomTokens->ids } )
            {
                EXPECT_EQ( resolved( b.GetPrim().GetAttribute( name ), t ),
                           resolved( a.GetPrim().GetAttribute( name ), t ) )
                    << name;
            }
        }
    }
}

// The other way, a scene cache of host points that place the prototypes
// below them reads the same through the host at every whole and half frame
// once through USD and back.
TEST( RoundTripWriting, InstancingPointsOfASceneCacheComeBackWhole )
{
    using TamrelScene::PrimitiveVariable;
    for( const double rate : g_rates )
    {
        SCOPED_TRACE( rate );
        const TempDir dir;
        const std::string usd = dir.file( "forest.usda" );
        expectSceneCacheRoundTrip(
            dir, rate, usd,
            [rate]( TamrelScene::SceneCache &root )
            {
                const TamrelScene::SceneInterfacePtr forest = root.createChild( "forest" );
                const TamrelScene::SceneInterfacePtr tree = forest->createChild( "prototypes" )->createChild( "tree" );
                for( int f = g_firstFrame; f <= g_lastFrame; ++f )
                {
                    TamrelScene::PointsPrimitivePtr points =
                        new TamrelScene::PointsPrimitive( new Tamrel::V3fVectorData(
                            { Imath::V3f( f, 0, 0 ), Imath::V3f( 0, f, 0 ) }, Tamrel::GeometricData::Point ) );
                    points->variables["prototypeIndex"] =
                        PrimitiveVariable( PrimitiveVariable::Vertex, new Tamrel::IntVectorData( { 0, 0 } ) );
                    points->variables["prototypeRoots"] = PrimitiveVariable(
                        PrimitiveVariable::Constant, new Tamrel::StringVectorData( { "/forest/prototypes/tree" } ) );
                    points->variables["instanceId"] =
                        PrimitiveVariable( PrimitiveVariable::Vertex, new Tamrel::Int64VectorData( { 1, 2 } ) );
                    points->variables["orientation"] = PrimitiveVariable(
                        PrimitiveVariable::Vertex,
                        new Tamrel::QuatfVectorData( { Imath::Quatf( 1, 0, 0, 0 ), Imath::Quatf( 0, 1, 0, 0 ) } ) );
                    points->variables["scale"] = PrimitiveVariable(
                        PrimitiveVariable::Vertex,
                        new Tamrel::V3fVectorData( { Imath::V3f( 1 ), Imath::V3f( 1.0f + 0.5f * f ) } ) );
                    points->variables["Cs"] =
                        PrimitiveVariable( PrimitiveVariable::Vertex,
                                           new Tamrel::Color3fVectorData(
                                               { Imath::Color3f( 1, 0, 0 ), Imath::Color3f( 0, 0, f * 0.1f ) } ) );
                    forest->writeObject( points.get(), f / rate );
                }
                tree->writeObject( hostGrid( 0 ).get(), 1 / rate );
            } );
        EXPECT_EQ( UsdStage::Open( usd )->GetPrimAtPath( SdfPath( "/forest" ) ).GetTypeName(),
                   TfToken( "PointInstancer" ) );
    }
}

// A small shot of every kind of object, each holding values that change
// in their own way: a transform that turns, an int and a visibility held
// from one sample to the next, a mesh whose topology, holes and primvars
// change (a per-face int among them), points whose count changes, cubic
// and linear curves, a camera and a point instancer whose instances and
// indices change.
std::string everyKindShot( double rate )
{
    return TfStringPrintf( R"(#usda 1.0
(
    startTimeCode = 1
    endTimeCode = 5
    timeCodesPerSecond = %.17g
    framesPerSecond = %.17g
    upAxis = "Y"
)
def Xform "shot"
{
    double3 xformOp:translate.timeSamples = { 1: (1, 0, 1), 5: (5, 0, 1) }
    float xformOp:rotateY.timeSamples = { 1: 90, 2: 180, 3: 270, 4: 360, 5: 450 }
    uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:rotateY"]
    custom int user:take
    int user:take.timeSamples = { 1: 3, 2: 7, 4: 2 }
    custom float[] primvars:weight = [1, 2, 3] ( interpolation = "vertex" )
    custom color3f[] primvars:tone = [(1, 0.5, 0)] ( interpolation = "constant" )
    token visibility.timeSamples = { 1: "inherited", 4: "invisible", 5: "inherited" }
    def Mesh "mesh"
    {
        uniform token subdivisionScheme = "none"
        int[] faceVertexCounts.timeSamples = { 1: [4, 3], 3: [4, 4] }
        int[] faceVertexIndices.timeSamples = { 1: [0, 1, 2, 3, 1, 4, 2], 3: [0, 1, 2, 3, 1, 4, 5, 2] }
        point3f[] points.timeSamples = {
            1: [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 0)],
            2: [(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1), (2, 0, 1)],
            3: [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 0), (2, 1, 0)],
            5: [(0, 0, 2), (1, 0, 2), (1, 1, 2), (0, 1, 2), (2, 0, 2), (2, 1, 2)] }
        int[] holeIndices.timeSamples = { 1: [1], 2: [], 4: [0] }
        token visibility.timeSamples = { 1: "invisible", 2: "inherited", 3: "invisible", 5: "inherited" }
        float[] primvars:temperature ( interpolation = "vertex" )
        float[] primvars:temperature.timeSamples = { 1: [1, 2, 3, 4, 5], 2: [2, 3, 4, 5, 6], 3: [1, 1, 1, 1, 1, 1], 5: [5, 5, 5, 5, 5, 5] }
        texCoord2f[] primvars:st ( interpolation = "faceVarying" )
        texCoord2f[] primvars:st.timeSamples = { 1: [(0, 0), (1, 0), (1, 1)], 5: [(0, 0), (2, 0), (2, 2)] }
        int[] primvars:st:indices.timeSamples = { 1: [0, 1, 2, 1, 0, 1, 2], 3: [0, 1, 2, 1, 0, 1, 2, 2] }
        int[] primvars:group ( interpolation = "uniform" )
        int[] primvars:group.timeSamples = { 1: [1, 2], 2: [2, 1], 3: [3, 4] }
    }
    def Points "dust"
    {
        point3f[] points.timeSamples = { 1: [(0, 0, 0), (0, 1, 0), (0, 2, 0)], 3: [(1, 0, 0), (1, 1, 0)], 5: [(3, 0, 0), (3, 1, 0)] }
        float[] widths ( interpolation = "vertex" )
        float[] widths.timeSamples = { 1: [0.125, 0.25, 0.375], 3: [0.25, 0.5], 5: [0.5, 1] }
        int64[] ids.timeSamples = { 1: [7, 8, 9], 3: [7, 9] }
    }
    def BasisCurves "hair"
    {
        uniform token type = "cubic"
        uniform token basis = "bspline"
        int[] curveVertexCounts = [4, 5]
        point3f[] points.timeSamples = {
            1: [(0, 0, 0), (0, 1, 0), (0, 2, 0), (0, 3, 0), (1, 0, 0), (1, 1, 0), (1, 2, 0), (1, 3, 0), (1, 4, 0)],
            5: [(0, 0, 1), (0, 1, 1), (0, 2, 1), (0, 3, 1), (1, 0, 1), (1, 1, 1), (1, 2, 1), (1, 3, 1), (1, 4, 1)] }
        float[] widths = [0.05] ( interpolation = "constant" )
    }
    def BasisCurves "wire"
    {
        uniform token type = "linear"
        int[] curveVertexCounts.timeSamples = { 1: [2, 3], 3: [3, 2] }
        point3f[] points.timeSamples = {
            1: [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0), (2, 1, 0)],
            3: [(0, 0, 0), (1, 0, 0), (2, 0, 0), (0, 1, 0), (1, 1, 0)] }
    }
    def Camera "camera"
    {
        float focalLength.timeSamples = { 1: 35, 5: 50 }
        float2 clippingRange = (0.5, 500)
        float horizontalAperture = 36
        float verticalAperture = 24
    }
    def PointInstancer "forest"
    {
        point3f[] positions.timeSamples = { 1: [(0, 0, 0), (1, 0, 0)], 3: [(0, 0, 1), (1, 0, 1), (2, 0, 1)], 5: [(0, 0, 2), (1, 0, 2), (2, 0, 2)] }
        int[] protoIndices.timeSamples = { 1: [0, 1], 3: [1, 0, 1], 4: [0, 0, 1] }
        rel prototypes = [</shot/forest/prototypes/tree>, </shot/forest/prototypes/rock>]
        def Scope "prototypes"
        {
            def Mesh "tree"
            {
                int[] faceVertexCounts = [3]
                int[] faceVertexIndices = [0, 1, 2]
                point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 2, 0)]
            }
            def Sphere "rock"
            {
                double radius = 0.5
            }
        }
    }
}
)",
                           rate, rate );
}

// That shot through a scene cache and back reads as USD reads the source at
// every whole and half frame, at every rate: transforms, visibility,
// values held between samples (ints, topology, holes), primvars flattened
// and the instancer's instance transforms.
TEST( RoundTripWriting, AShotOfEveryKindComesBackThroughASceneCache )
{
    // The values read as they stand; the primvars are flattened too.
    const std::vector<std::pair<std::string, std::string>> values = {
        { "/shot", "user:take" },
        { "/shot/mesh", "faceVertexCounts" },
        { "/shot/mesh", "faceVertexIndices" },
        { "/shot/mesh", "points" },
        { "/shot/mesh", "holeIndices" },
        { "/shot/mesh", "subdivisionScheme" },
        { "/shot/dust", "points" },
        { "/shot/dust", "widths" },
        { "/shot/dust", "ids" },
        { "/shot/hair", "type" },
        { "/shot/hair", "basis" },
        { "/shot/hair", "wrap" },
        { "/shot/hair", "curveVertexCounts" },
        { "/shot/hair", "points" },
        { "/shot/hair", "widths" },
        { "/shot/wire", "type" },
        { "/shot/wire", "curveVertexCounts" },
        { "/shot/wire", "points" },
        { "/shot/camera", "projection" },
        { "/shot/camera", "focalLength" },
        { "/shot/camera", "clippingRange" },
        { "/shot/camera", "horizontalAperture" },
        { "/shot/camera", "verticalAperture" },
        { "/shot/forest", "positions" },
        { "/shot/forest", "protoIndices" },
        { "/shot/forest/prototypes/tree", "points" },
        { "/shot/forest/prototypes/rock", "radius" },
    };
    const std::vector<std::pair<std::string, std::string>> primvars = {
        { "/shot/mesh", "temperature" },
        { "/shot/mesh", "st" },
        { "/shot/mesh", "group" },
    };
    for( const double rate : g_rates )
    {
        SCOPED_TRACE( rate );
        const TempDir dir;
        const std::string source = dir.file( "shot.usda" );
        writeFile( source, everyKindShot( rate ) );
        const UsdStageRefPtr original = UsdStage::Open( source );
        const UsdStageRefPtr copy = throughSceneCache( source, dir );
        ASSERT_TRUE( original && copy );
        for( const auto &[path, name] : values )
        {
            expectSameValues( original, copy, path, TfToken( name ) );
        }
        for( const auto &[path, name] : primvars )
        {
            expectSameFlattenedPrimvar( original, copy, path, TfToken( name ) );
        }
        for( const UsdPrim &prim : original->Traverse() )
        {
            const std::string path = prim.GetPath().GetString();
            const UsdPrim copied = copy->GetPrimAtPath( prim.GetPath() );
            ASSERT_TRUE( copied ) << path;
            // A location without an object holds no prim type for the host
            // (the prototypes' Scope comes back as an Xform); objects keep
            // theirs.
            if( UsdGeomBoundable( prim ) || UsdGeomCamera( prim ) )
            {
                EXPECT_EQ( copied.GetTypeName(), prim.GetTypeName() ) << path;
            }
            // A gprim's primvars, those it inherits included, are the
            // source's: a primvar of an ancestor that USD does not
            // inherit stays uninherited.
            if( UsdGeomGprim( prim ) )
            {
                // Each primvar's name and flattened value at every whole
                // and half frame.
                const auto primvarsOf = []( const UsdPrim &of )
                {
                    std::map<std::string, std::vector<std::string>> result;
                    for( const UsdGeomPrimvar &primvar : UsdGeomPrimvarsAPI( of ).FindPrimvarsWithInheritance() )
                    {
                        std::vector<std::string> &values = result[primvar.GetPrimvarName().GetString()];
                        for( const double t : wholeAndHalfFrames() )
                        {
                            VtValue value;
                            values.push_back( primvar.ComputeFlattened( &value, UsdTimeCode( t ) ) ? text( value )
                                                                                                   : "none" );
                        }
                    }
                    return result;
                };
                EXPECT_EQ( primvarsOf( copied ), primvarsOf( prim ) ) << path;
            }
            for( const double t : wholeAndHalfFrames() )
            {
                if( UsdGeomXformable( prim ) )
                {
                    EXPECT_TRUE( GfIsClose( localToWorld( copy, path, t ), localToWorld( original, path, t ), 1e-9 ) )
                        << path << " at " << t << ": " << localToWorld( copy, path, t ) << " where the source has "
                        << localToWorld( original, path, t );
                }
                EXPECT_EQ( UsdGeomImageable( copied ).ComputeVisibility( UsdTimeCode( t ) ),
                           UsdGeomImageable( prim ).ComputeVisibility( UsdTimeCode( t ) ) )
                    << path << " at " << t;
            }
        }
        const UsdGeomPointInstancer a( original->GetPrimAtPath( SdfPath( "/shot/forest" ) ) );
        const UsdGeomPointInstancer b( copy->GetPrimAtPath( SdfPath( "/shot/forest" ) ) );
        for( const double t : wholeAndHalfFrames() )
        {
            VtMatrix4dArray expected, actual;
            ASSERT_TRUE( a.ComputeInstanceTransformsAtTime( &expected, UsdTimeCode( t ), UsdTimeCode( t ) ) );
            ASSERT_TRUE( b.ComputeInstanceTransformsAtTime( &actual, UsdTimeCode( t ), UsdTimeCode( t ) ) ) << t;
            ASSERT_EQ( actual.size(), expected.size() ) << t;
            for( std::size_t i = 0; i < expected.size(); ++i )
            {
                EXPECT_TRUE( GfIsClose( actual[i], expected[i], 1e-6 ) ) << i << " at " << t;
            }
        }
    }
}

// The other way, a scene cache of every kind of object, each changing in
// its own way (a turning transform, a held int and visibility, a mesh whose
// topology, holes and variables change, points whose count changes, cubic
// and linear curves, a camera), reads the same through the host at every
// whole and half frame once through USD and back.
TEST( RoundTripWriting, ASceneCacheOfEveryKindComesBackThroughUSD )
{
    using TamrelScene::PrimitiveVariable;
    const auto ints = []( std::vector<int> values ) { return new Tamrel::IntVectorData( std::move( values ) ); };
    const auto points = []( std::vector<Imath::V3f> values )
    { return new Tamrel::V3fVectorData( std::move( values ), Tamrel::GeometricData::Point ); };
    for( const double rate : g_rates )
    {
        SCOPED_TRACE( rate );
        const TempDir dir;
        expectSceneCacheRoundTrip(
            dir, rate, dir.file( "shot.usda" ),
            [&]( TamrelScene::SceneCache &root )
            {
                const TamrelScene::SceneInterfacePtr shot = root.createChild( "shot" );
                const TamrelScene::SceneInterfacePtr mesh = shot->createChild( "mesh" );
                const TamrelScene::SceneInterfacePtr dust = shot->createChild( "dust" );
                const TamrelScene::SceneInterfacePtr hair = shot->createChild( "hair" );
                const TamrelScene::SceneInterfacePtr wire = shot->createChild( "wire" );
                const TamrelScene::SceneInterfacePtr camera = shot->createChild( "camera" );
                for( int f = g_firstFrame; f <= g_lastFrame; ++f )
                {
                    const double t = f / rate;
                    Imath::M44d turn;
                    turn.setAxisAngle( Imath::V3d( 0, 1, 0 ), M_PI / 2 * f );
                    turn[3][0] = f;
                    shot->writeTransform( Tamrel::M44dDataPtr( new Tamrel::M44dData( turn ) ).get(), t );
                    shot->writeAttribute( "user:take", Tamrel::IntDataPtr( new Tamrel::IntData( f * 7 % 5 ) ).get(),
                                          t );
                    mesh->writeAttribute( TamrelScene::SceneInterface::visibilityName,
                                          Tamrel::BoolDataPtr( new Tamrel::BoolData( f % 3 != 0 ) ).get(), t );

                    // A quad and a triangle to frame 2, two quads after.
                    const bool early = f < 3;
                    const float z = static_cast<float>( f );
                    std::vector<Imath::V3f> p = { { 0, 0, z }, { 1, 0, z }, { 1, 1, z }, { 0, 1, z }, { 2, 0, z } };
                    if( !early )
                    {
                        p.emplace_back( 2, 1, z );
                    }
                    TamrelScene::MeshPrimitivePtr m = new TamrelScene::MeshPrimitive(
                        ints( { 4, early ? 3 : 4 } ),
                        early ? ints( { 0, 1, 2, 3, 1, 4, 2 } ) : ints( { 0, 1, 2, 3, 1, 4, 5, 2 } ), "linear",
                        points( p ) );
                    if( f != 2 )
                    {
                        m->variables["holeIndices"] =
                            PrimitiveVariable( PrimitiveVariable::Constant, ints( { f % 2 } ) );
                    }
                    m->variables["group"] = PrimitiveVariable( PrimitiveVariable::Uniform, ints( { f, 2 * f } ) );
                    m->variables["uv"] = PrimitiveVariable(
                        PrimitiveVariable::FaceVarying,
                        new Tamrel::V2fVectorData( { Imath::V2f( 0, 0 ), Imath::V2f( f, 0 ), Imath::V2f( f, f ) },
                                                   Tamrel::GeometricData::UV ),
                        early ? ints( { 0, 1, 2, 1, 0, 1, 2 } ) : ints( { 0, 1, 2, 1, 0, 1, 2, 2 } ) );
                    // A colour a face, indexed at odd frames only: USD's
                    // indices are blocked at the others.
                    m->variables["shade"] = PrimitiveVariable(
                        PrimitiveVariable::Uniform,
                        new Tamrel::Color3fVectorData( { Imath::Color3f( 1, 0, 0 ), Imath::Color3f( 0, 0, z ) } ),
                        f % 2 ? ints( { 1, 0 } ) : nullptr );
                    mesh->writeObject( m.get(), t );

                    std::vector<Imath::V3f> d = { { z, 0, 0 }, { z, 1, 0 } };
                    if( f % 2 )
                    {
                        d.emplace_back( z, 2, 0 );
                    }
                    TamrelScene::PointsPrimitivePtr pts = new TamrelScene::PointsPrimitive(
                        points( d ), new Tamrel::FloatVectorData( std::vector<float>( d.size(), 0.25f * f ) ) );
                    dust->writeObject( pts.get(), t );

                    std::vector<Imath::V3f> cvs;
                    for( int i = 0; i < 9; ++i )
                    {
                        cvs.emplace_back( i / 4, i % 4, z );
                    }
                    TamrelScene::CurvesPrimitivePtr cubic = new TamrelScene::CurvesPrimitive(
                        ints( { 4, 5 } ), Tamrel::CubicBasisf::bSpline(), false, points( cvs ) );
                    cubic->variables["width"] =
                        PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::FloatData( 0.125f * f ) );
                    hair->writeObject( cubic.get(), t );
                    cvs.resize( 5 );
                    TamrelScene::CurvesPrimitivePtr linear = new TamrelScene::CurvesPrimitive(
                        ints( { early ? 2 : 3, early ? 3 : 2 } ), Tamrel::CubicBasisf::linear(), false, points( cvs ) );
                    wire->writeObject( linear.get(), t );

                    TamrelScene::CameraPtr lens = new TamrelScene::Camera;
                    lens->setFocalLength( 30.0f + 5.0f * f );
                    lens->setClippingPlanes( Imath::V2f( 0.5f, 500.0f ) );
                    camera->writeObject( lens.get(), t );
                }
            } );
    }
}

} // namespace
