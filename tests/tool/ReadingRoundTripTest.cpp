// What reading gives is what convert writes: files that USD reads convert
// whole, with the warnings reading gives, and what they hold comes back
// from a scene cache and from USD at every whole and half frame.
#include "SceneCompare.h"
#include "SkinnedTriangle.h"
#include "ToolRunner.h"
#include "UsdTestAssets.h"

#include "Tamrel/TypedData.h"

#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/Primitive.h"
#include "TamrelScene/SceneInterface.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/errorMark.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/base/vt/types.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/boundable.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/pointInstancer.h>
#include <pxr/usd/usdGeom/primvar.h>
#include <pxr/usd/usdGeom/xformable.h>
#include <pxr/usd/usdSkel/bakeSkinning.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace ToolTest;
using TamrelScene::SceneInterface;

namespace
{

// The distinct lines of a run's standard error.
std::set<std::string> lines( const std::string &text )
{
    std::set<std::string> result;
    std::istringstream stream( text );
    for( std::string line; std::getline( stream, line ); )
    {
        result.insert( line );
    }
    return result;
}

// Every whole and half frame from `first` to `last`, in seconds.
std::vector<double> wholeAndHalfFrames( double first, double last, double fps )
{
    std::vector<double> result;
    for( double frame = first; frame <= last; frame += 0.5 )
    {
        result.push_back( frame / fps );
    }
    return result;
}

// One value USD does not expect (ids of another type than the schema's, a
// skeleton animation that leaves a joint without a transform) fails no
// conversion: convert writes what reading gives, with the warnings reading
// gives.
TEST( ReadingRoundTrip, FilesWithOneUnexpectedValueConvertAsTheyRead )
{
    TAMREL_USD_TEST_ASSET( extentDir, "pxr/usd/usdGeom/testenv/testUsdGeomExtentTransform" );
    TempDir dir;
    const std::string skeleton = dir.file( "skeleton.usda" );
    writeFile( skeleton, TestSupport::sparseSkeletonLayer() );
    // A transform op holding a value of another type than its op's, which
    // USD applies as the identity after posting an error.
    const std::string badOp = dir.file( "badOp.usda" );
    writeFile( badOp, R"(#usda 1.0
(
    startTimeCode = 1
    endTimeCode = 3
)
def Xform "wheel"
{
    double3 xformOp:translate.timeSamples = { 1: (1, 0, 0), 3: (3, 0, 2) }
    float xformOp:rotateXYZ = 5
    float xformOp:scale = 2
    uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:rotateXYZ", "xformOp:scale"]
    def Xform "hub"
    {
        double3 xformOp:translate = (0, 1, 0)
        uniform token[] xformOpOrder = ["xformOp:translate"]
    }
}
)" );
    // A skinned mesh below an op of that kind, which USD's skinning applies
    // as the identity after posting errors; its joints only move, so that
    // the frames a conversion writes interpolate to USD's skinning between
    // them.
    const std::string badOpSkinned = dir.file( "badOpSkinned.usda" );
    writeFile( badOpSkinned, "#usda 1.0\n(\n    startTimeCode = 1\n    endTimeCode = 3\n)\n" +
                                 TfStringReplace( TestSupport::skinnedTriangle(
                                                      "root", R"(        uniform token[] joints = ["a", "a/b"]
        float3[] translations.timeSamples = { 1: [(0, 0, 0), (0, 1, 0)], 3: [(1, 1, 0), (0, 1, 0)] }
        quatf[] rotations = [(1, 0, 0, 0), (0.7071068, 0.7071068, 0, 0)]
        half3[] scales = [(1, 1, 1), (1, 1, 1)])",
                                                      true ),
                                                  "    rel skel:skeleton",
                                                  "    float xformOp:rotateXYZ = 5\n    uniform token[] xformOpOrder = "
                                                  "[\"xformOp:rotateXYZ\"]\n    rel skel:skeleton" ) );
    for( const std::string &source : { extentDir + "/testPointInstancer.usda", skeleton, badOp, badOpSkinned } )
    {
        SCOPED_TRACE( source );
        const std::string cache = dir.file( "converted.scc" );
        const ToolResult read = runTool( { "dump", source, "--frame", "1" } );
        ASSERT_EQ( read.status, 0 ) << read.err;
        const ToolResult converted = runTool( { "convert", source, cache, "--force" } );
        ASSERT_EQ( converted.status, 0 ) << converted.err;
        EXPECT_EQ( lines( converted.err ), lines( read.err ) );
        EXPECT_EQ( lines( read.err ).count( "" ), 0u );
        for( const std::string &line : lines( read.err ) )
        {
            EXPECT_EQ( line.find( "error" ), std::string::npos ) << line;
        }

        CompareOptions options;
        options.times = wholeAndHalfFrames( 1, 3, 24 );
        // A scene cache bounds the locations that hold no bound of their own
        // (the skeleton root, which USD cannot bound either) by their
        // children's.
        options.bounds = false;
        // The stage's own tags of its point instancers are made again from
        // the objects written, not copied. The prototypes' visibility is
        // authored "visible", a token USD's visibility does not take: it has
        // no value for the host to hold, and nothing is written of it.
        std::vector<std::string> differences;
        for( const std::string &difference : compareFiles( source, cache, options ) )
        {
            if( difference.find( "usd:pointInstancers" ) == std::string::npos &&
                difference.find( "attributes [scene:visible] and []" ) == std::string::npos )
            {
                differences.push_back( difference );
            }
        }
        EXPECT_EQ( differences, std::vector<std::string>() );
    }

    // The transforms with a bad op are those USD computes.
    {
        const UsdStageRefPtr stage = UsdStage::Open( badOp );
        const TamrelScene::ConstSceneInterfacePtr scene = SceneInterface::create( badOp, Tamrel::IndexedIO::Read );
        const TamrelScene::ConstSceneInterfacePtr hub = scene->child( "wheel" )->child( "hub" );
        for( const double frame : { 1.0, 1.5, 2.0, 3.0 } )
        {
            TfErrorMark errors;
            const GfMatrix4d expected = UsdGeomXformable( stage->GetPrimAtPath( SdfPath( "/wheel/hub" ) ) )
                                            .ComputeLocalToWorldTransform( UsdTimeCode( frame ) );
            EXPECT_FALSE( errors.IsClean() );
            errors.Clear();
            const Imath::M44d actual =
                hub->readTransformAsMatrix( frame / 24 ) * scene->child( "wheel" )->readTransformAsMatrix( frame / 24 );
            EXPECT_TRUE( GfIsClose( GfMatrix4d( actual.x ), expected, 1e-12 ) )
                << frame << ": " << GfMatrix4d( actual.x ) << " where USD has " << expected;
        }
    }

    // The skinned points below such an op are those USD's baking gives, in
    // the world.
    {
        const UsdStageRefPtr stage = UsdStage::Open( badOpSkinned );
        const SdfLayerRefPtr bakedLayer = SdfLayer::CreateAnonymous( "baked.usda" );
        bakedLayer->TransferContent( stage->GetRootLayer() );
        const UsdStageRefPtr baked = UsdStage::Open( bakedLayer );
        TfErrorMark errors;
        ASSERT_TRUE( UsdSkelBakeSkinning( baked->Traverse() ) );
        const UsdGeomMesh bakedMesh( baked->GetPrimAtPath( SdfPath( "/root/mesh" ) ) );
        const TamrelScene::ConstSceneInterfacePtr scene =
            SceneInterface::create( badOpSkinned, Tamrel::IndexedIO::Read );
        const TamrelScene::ConstSceneInterfacePtr mesh = scene->child( "root" )->child( "mesh" );
        for( const double frame : { 1.0, 2.0, 3.0 } )
        {
            VtVec3fArray bakedPoints;
            ASSERT_TRUE( bakedMesh.GetPointsAttr().Get( &bakedPoints, frame ) );
            const GfMatrix4d bakedToWorld = bakedMesh.ComputeLocalToWorldTransform( frame );
            const double seconds = frame / 24;
            const auto primitive = Tamrel::runTimeCast<const TamrelScene::Primitive>( mesh->readObject( seconds ) );
            ASSERT_TRUE( primitive );
            const std::vector<Imath::V3f> &points = primitive->variableData<Tamrel::V3fVectorData>( "P" )->readable();
            ASSERT_EQ( points.size(), bakedPoints.size() );
            const GfMatrix4d hostToWorld(
                ( mesh->readTransformAsMatrix( seconds ) * scene->child( "root" )->readTransformAsMatrix( seconds ) )
                    .x );
            for( std::size_t i = 0; i < points.size(); ++i )
            {
                const GfVec3d expected = bakedToWorld.Transform( GfVec3d( bakedPoints[i] ) );
                const GfVec3d actual = hostToWorld.Transform( GfVec3d( points[i].x, points[i].y, points[i].z ) );
                EXPECT_LT( ( actual - expected ).GetLength(), 1e-5 ) << frame << " " << i;
            }
        }
        EXPECT_FALSE( errors.IsClean() );
        errors.Clear();
    }

    // The instancer's int[] ids are its ids.
    const std::string cache = dir.file( "instancer.scc" );
    ASSERT_EQ( runTool( { "convert", extentDir + "/testPointInstancer.usda", cache } ).status, 0 );
    const TamrelScene::ConstSceneInterfacePtr root = SceneInterface::create( cache, Tamrel::IndexedIO::Read );
    const auto points =
        Tamrel::runTimeCast<const TamrelScene::PointsPrimitive>( root->child( "Instancer" )->readObject( 0 ) );
    ASSERT_TRUE( points );
    const auto *ids = points->variableData<Tamrel::Int64VectorData>( "instanceId" );
    ASSERT_TRUE( ids );
    // The ids USD reads, as the file holds them (int[], which USD does not
    // cast to the schema's int64[]).
    VtValue usdIds;
    ASSERT_TRUE(
        UsdGeomPointInstancer(
            UsdStage::Open( extentDir + "/testPointInstancer.usda" )->GetPrimAtPath( SdfPath( "/Instancer" ) ) )
            .GetIdsAttr()
            .Get( &usdIds ) );
    ASSERT_TRUE( usdIds.IsHolding<VtIntArray>() ) << usdIds.GetTypeName();
    const VtIntArray expected = usdIds.UncheckedGet<VtIntArray>();
    EXPECT_EQ( ids->readable(), std::vector<int64_t>( expected.begin(), expected.end() ) );
}

// A shot of three frames holding what reading carries through the host:
// primvars whose names meet the host names of the schema's members, the
// mesh attributes the host has no members for, camera values of the same
// kind, a double-precision colour, pinned curves, a point instancer whose
// instances move by their velocities between samples, and a skinned mesh.
// What moves moves linearly from frame 1 to frame 3, so that the frames a
// conversion writes interpolate to the source's values between them.
std::string roundTripShot( double rate )
{
    return TfStringPrintf( R"(#usda 1.0
(
    startTimeCode = 1
    endTimeCode = 3
    timeCodesPerSecond = %.17g
    framesPerSecond = %.17g
    upAxis = "Y"
)
def Xform "shot"
{
    def Mesh "mesh"
    {
        int[] faceVertexCounts = [4]
        int[] faceVertexIndices = [0, 1, 2, 3]
        point3f[] points.timeSamples = { 1: [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], 3: [(0, 0, 2), (1, 0, 2), (1, 1, 2), (0, 1, 2)] }
        texCoord2f[] primvars:st = [(0, 0), (1, 0), (1, 1)] ( interpolation = "faceVarying" )
        int[] primvars:st:indices = [0, 1, 2, 1]
        texCoord2f[] primvars:uv ( interpolation = "vertex" )
        texCoord2f[] primvars:uv.timeSamples = { 1: [(0, 0), (2, 0), (2, 2), (0, 2)], 3: [(0, 0), (4, 0), (4, 4), (0, 4)] }
        color3f[] primvars:displayColor = [(1, 0, 0)] ( interpolation = "constant" )
        color3f[] primvars:Cs ( interpolation = "vertex" )
        color3f[] primvars:Cs.timeSamples = { 1: [(0, 1, 0), (0, 0, 1), (1, 1, 1), (0, 0, 0)], 3: [(1, 1, 0), (0, 1, 1), (1, 0, 1), (1, 1, 1)] }
        normal3f[] normals = [(0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 0, 1)] ( interpolation = "vertex" )
        float3[] primvars:N = [(1, 0, 0)] ( interpolation = "constant" )
        float3[] primvars:P = [(5, 5, 5), (6, 6, 6), (7, 7, 7), (8, 8, 8)] ( interpolation = "vertex" )
        color3d[] primvars:tint ( interpolation = "constant" )
        color3d[] primvars:tint.timeSamples = { 1: [(0.25, 0.5, 1)], 3: [(1, 0.5, 0.25)] }
        uniform token subdivisionScheme = "catmullClark"
        token interpolateBoundary.timeSamples = { 1: "edgeOnly", 2: "none", 3: "edgeAndCorner" }
        token faceVaryingLinearInterpolation = "boundaries"
        token triangleSubdivisionRule = "smooth"
        uniform bool doubleSided = 1
    }
    def Camera "camera"
    {
        float exposure.timeSamples = { 1: -1, 3: 1 }
        uniform token stereoRole = "left"
        float4[] clippingPlanes.timeSamples = { 1: [(0, 1, 0, 1)], 3: [(0, 1, 0, 3)] }
    }
    def Camera "ortho"
    {
        token projection = "orthographic"
        float focalLength = 80
        float horizontalAperture = 200
        float verticalAperture = 100
    }
    def BasisCurves "pinned"
    {
        uniform token type = "cubic"
        uniform token basis = "bspline"
        uniform token wrap = "pinned"
        int[] curveVertexCounts = [2, 3]
        point3f[] points.timeSamples = { 1: [(0, 0, 0), (1, 1, 0), (0, 0, 1), (1, 0, 1), (2, 1, 1)], 3: [(0, 2, 0), (1, 3, 0), (0, 2, 1), (1, 2, 1), (2, 3, 1)] }
        float[] widths = [0.1, 0.2, 0.3, 0.2, 0.1] ( interpolation = "vertex" )
    }
    def PointInstancer "instancer"
    {
        point3f[] positions.timeSamples = { 1: [(0, 0, 0), (1, 0, 0)], 3: [(%.17g, 0, 0), (1, %.17g, 0)] }
        vector3f[] velocities.timeSamples = { 1: [(1, 0, 0), (0, 1, 0)], 3: [(1, 0, 0), (0, 1, 0)] }
        int[] protoIndices = [0, 0]
        rel prototypes = </shot/library/box>
    }
    def Scope "library"
    {
        def Cube "box"
        {
        }
    }
}
)",
                           rate, rate, 2.0 * 1.0 / rate, 2.0 * 1.0 / rate ) +
           TestSupport::skinnedTriangle( "character", R"(        uniform token[] joints = ["a", "a/b"]
        float3[] translations.timeSamples = { 1: [(0, 0, 0), (0, 1, 0)], 2: [(1, 0, 0), (0, 1, 0)], 3: [(1, 1, 0), (0, 1, 0)] }
        quatf[] rotations.timeSamples = { 1: [(1, 0, 0, 0), (1, 0, 0, 0)], 2: [(0.7071068, 0, 0, 0.7071068), (1, 0, 0, 0)], 3: [(0, 0, 0, 1), (0.7071068, 0.7071068, 0, 0)] }
        half3[] scales = [(1, 1, 1), (1, 1, 1)])",
                                         true );
}

// The value USD reads of a property at a time, indices applied.
VtValue usdValue( const UsdStageRefPtr &stage, const std::string &path, UsdTimeCode time )
{
    const UsdAttribute attribute = stage->GetAttributeAtPath( SdfPath( path ) );
    VtValue value;
    if( const UsdGeomPrimvar primvar{ attribute } )
    {
        primvar.ComputeFlattened( &value, time );
    }
    else if( attribute )
    {
        attribute.Get( &value, time );
    }
    return value;
}

// The eight corners of an extent, in the world of its prim.
std::vector<GfVec3d> worldCorners( const UsdStageRefPtr &stage, const std::string &path, UsdTimeCode time )
{
    const UsdGeomBoundable boundable( stage->GetPrimAtPath( SdfPath( path ) ) );
    VtVec3fArray extent;
    EXPECT_TRUE( boundable.GetExtentAttr().Get( &extent, time ) ) << path;
    std::vector<GfVec3d> result;
    if( extent.size() != 2 )
    {
        return result;
    }
    const GfMatrix4d toWorld = boundable.ComputeLocalToWorldTransform( time );
    for( int corner = 0; corner < 8; ++corner )
    {
        result.push_back( toWorld.Transform(
            GfVec3d( extent[corner & 1][0], extent[( corner >> 1 ) & 1][1], extent[( corner >> 2 ) & 1][2] ) ) );
    }
    return result;
}

// USD to a scene cache and back, and that scene cache to USD and back: at
// every whole and half frame, at every rate, USD reads of the USD copy what
// it reads of the source (USD's own baking of the source for the skinned
// mesh, its instance transforms for the instancer), and the host reads of
// the second scene cache what it reads of the first.
TEST( ReadingRoundTrip, WhatIsReadComesBackBothWays )
{
    for( const double rate : { 24000.0 / 1001.0, 24.0, 25.0, 30.0, 48.0 } )
    {
        SCOPED_TRACE( std::to_string( rate ) + " frames a second" );
        TempDir dir;
        const std::string source = dir.file( "source.usda" );
        writeFile( source, roundTripShot( rate ) );
        const std::string cache = dir.file( "shot.scc" );
        const std::string usd = dir.file( "back.usda" );
        const std::string cacheAgain = dir.file( "again.scc" );
        for( const auto &[from, to] :
             { std::make_pair( source, cache ), std::make_pair( cache, usd ), std::make_pair( usd, cacheAgain ) } )
        {
            const ToolResult r = runTool( { "convert", from, to } );
            ASSERT_EQ( r.status, 0 ) << r.err;
            EXPECT_EQ( r.err, "" ) << from << " to " << to;
        }

        const UsdStageRefPtr original = UsdStage::Open( source );
        const UsdStageRefPtr copy = UsdStage::Open( usd );
        ASSERT_TRUE( original && copy );
        // USD's own baking of the skinned mesh: the box of its skinned points.
        SdfLayerRefPtr bakedLayer = SdfLayer::CreateAnonymous( "baked.usda" );
        bakedLayer->TransferContent( original->GetRootLayer() );
        const UsdStageRefPtr baked = UsdStage::Open( bakedLayer );
        ASSERT_TRUE( UsdSkelBakeSkinning( baked->Traverse() ) );

        const std::vector<std::string> properties = {
            "/shot/mesh.primvars:st",
            "/shot/mesh.primvars:uv",
            "/shot/mesh.primvars:displayColor",
            "/shot/mesh.primvars:Cs",
            "/shot/mesh.normals",
            "/shot/mesh.primvars:N",
            "/shot/mesh.points",
            "/shot/mesh.primvars:P",
            "/shot/mesh.primvars:tint",
            "/shot/mesh.interpolateBoundary",
            "/shot/mesh.faceVaryingLinearInterpolation",
            "/shot/mesh.triangleSubdivisionRule",
            "/shot/mesh.doubleSided",
            "/shot/camera.exposure",
            "/shot/camera.stereoRole",
            "/shot/camera.clippingPlanes",
            "/shot/ortho.focalLength",
        };
        const UsdGeomPointInstancer instancer( original->GetPrimAtPath( SdfPath( "/shot/instancer" ) ) );
        const TamrelScene::ConstSceneInterfacePtr copyScene = SceneInterface::create( usd, Tamrel::IndexedIO::Read );
        const TamrelScene::ConstSceneInterfacePtr sourceScene =
            SceneInterface::create( source, Tamrel::IndexedIO::Read );
        for( double frame = 1; frame <= 3; frame += 0.5 )
        {
            SCOPED_TRACE( "frame " + std::to_string( frame ) );
            const UsdTimeCode time( frame );
            for( const std::string &property : properties )
            {
                const VtValue expected = usdValue( original, property, time );
                EXPECT_FALSE( expected.IsEmpty() ) << property;
                EXPECT_EQ( usdValue( copy, property, time ), expected ) << property;
            }
            EXPECT_EQ( copy->GetAttributeAtPath( SdfPath( "/shot/mesh.primvars:tint" ) ).GetTypeName(),
                       SdfValueTypeNames->Color3dArray );

            // The skinned mesh's bound is its skinned points' box.
            const std::vector<GfVec3d> bakedCorners = worldCorners( baked, "/character/mesh", time );
            const std::vector<GfVec3d> copiedCorners = worldCorners( copy, "/character/mesh", time );
            ASSERT_EQ( copiedCorners.size(), bakedCorners.size() );
            for( size_t i = 0; i < bakedCorners.size(); ++i )
            {
                EXPECT_LT( ( copiedCorners[i] - bakedCorners[i] ).GetLength(), 1e-5 ) << i;
            }

            // The instances are where USD's instance transforms place them.
            VtMatrix4dArray transforms;
            ASSERT_TRUE( instancer.ComputeInstanceTransformsAtTime( &transforms, time, time ) );
            const double seconds = frame / rate;
            const Tamrel::ConstObjectPtr copied =
                copyScene->child( "shot" )->child( "instancer" )->readObject( seconds );
            const auto *copiedPoints = Tamrel::runTimeCast<const TamrelScene::Primitive>( copied.get() );
            ASSERT_TRUE( copiedPoints );
            const auto *p = copiedPoints->variableData<Tamrel::V3fVectorData>( "P" );
            ASSERT_TRUE( p );
            ASSERT_EQ( p->readable().size(), transforms.size() );
            for( size_t i = 0; i < transforms.size(); ++i )
            {
                const GfVec3d expected = transforms[i].ExtractTranslation();
                EXPECT_LT(
                    ( GfVec3d( p->readable()[i].x, p->readable()[i].y, p->readable()[i].z ) - expected ).GetLength(),
                    1e-6 )
                    << i;
            }

            // The pinned curves read as they did; between frames the copy's
            // phantom points interpolate the source's, to float rounding.
            const auto curves = Tamrel::runTimeCast<const TamrelScene::CurvesPrimitive>(
                sourceScene->child( "shot" )->child( "pinned" )->readObject( seconds ) );
            auto curvesCopy = Tamrel::runTimeCast<const TamrelScene::CurvesPrimitive>(
                copyScene->child( "shot" )->child( "pinned" )->readObject( seconds ) );
            ASSERT_TRUE( curves && curvesCopy );
            const std::vector<Imath::V3f> &sourcePoints =
                curves->variableData<Tamrel::V3fVectorData>( "P" )->readable();
            const std::vector<Imath::V3f> &copiedCurvePoints =
                curvesCopy->variableData<Tamrel::V3fVectorData>( "P" )->readable();
            ASSERT_EQ( copiedCurvePoints.size(), sourcePoints.size() );
            for( size_t i = 0; i < sourcePoints.size(); ++i )
            {
                EXPECT_TRUE( copiedCurvePoints[i].equalWithAbsError( sourcePoints[i], 1e-5f ) ) << i;
            }
            TamrelScene::CurvesPrimitivePtr withSourcePoints = curvesCopy->copy();
            withSourcePoints->variables["P"] = curves->variables.at( "P" );
            EXPECT_TRUE( withSourcePoints->isEqualTo( curves.get() ) );
        }

        // The scene cache through USD and back: the host reads the same. USD
        // bounds the skeleton (and its root) by its animated joints, which
        // the host holds no object for: through USD the scene cache bounds
        // them, and so the root, by their children alone.
        CompareOptions options;
        options.times = wholeAndHalfFrames( 1, 3, rate );
        std::vector<std::string> differences;
        for( const std::string &difference : compareFiles( cache, cacheAgain, options ) )
        {
            if( !TfStringStartsWith( difference, "/character: bounds differ" ) &&
                !TfStringStartsWith( difference, "/character/skel: bounds differ" ) &&
                !TfStringStartsWith( difference, "/: bounds differ" ) )
            {
                differences.push_back( difference );
            }
        }
        EXPECT_EQ( differences, std::vector<std::string>() );
    }
}

} // namespace
