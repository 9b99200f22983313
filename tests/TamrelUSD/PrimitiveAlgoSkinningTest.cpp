// Skinned and blend-shaped points and normals, checked against USD's own
// baking of the same stage, in the world: the host's "P" (and "N") placed by
// the host's own composed location transforms, read through the USD scene,
// against the baked points (and normals) placed by the baked prim's
// local-to-world transform.

#include "TamrelUSD/PrimitiveAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/MurmurHash.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SceneInterface.h"

#include "ProgramExit.h"
#include "TamrelUSD/USDScene.h"
#include "UsdTestAssets.h"

#include <pxr/base/gf/matrix3d.h>
#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/quatf.h>
#include <pxr/base/gf/rotation.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/gf/vec3h.h>
#include <pxr/base/tf/diagnosticMgr.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/work/threadLimits.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/pointBased.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xformCache.h>
#include <pxr/usd/usdGeom/xformOp.h>
#include <pxr/usd/usdGeom/xformable.h>
#include <pxr/usd/usdSkel/animQuery.h>
#include <pxr/usd/usdSkel/animation.h>
#include <pxr/usd/usdSkel/bakeSkinning.h>
#include <pxr/usd/usdSkel/bindingAPI.h>
#include <pxr/usd/usdSkel/blendShape.h>
#include <pxr/usd/usdSkel/cache.h>
#include <pxr/usd/usdSkel/inbetweenShape.h>
#include <pxr/usd/usdSkel/root.h>
#include <pxr/usd/usdSkel/skeleton.h>
#include <pxr/usd/usdSkel/skeletonQuery.h>
#include <pxr/usd/usdSkel/skinningQuery.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

namespace
{

// Keeps USD's warnings (about damaged skeleton data, in these tests) off the
// output while it lives, and counts them.
class QuietUsdWarnings : public TfDiagnosticMgr::Delegate
{
  public:
    QuietUsdWarnings() { TfDiagnosticMgr::GetInstance().AddDelegate( this ); }
    ~QuietUsdWarnings() override { TfDiagnosticMgr::GetInstance().RemoveDelegate( this ); }

    void IssueError( const TfError & ) override {}
    void IssueFatalError( const TfCallContext &, const std::string & ) override {}
    void IssueStatus( const TfStatus & ) override {}
    void IssueWarning( const TfWarning & ) override { ++m_count; }

    int count() const { return m_count.load(); }

  private:
    std::atomic<int> m_count{ 0 };
};

// A copy of the stage's root layer, baked by UsdSkel. Baking a copy leaves the
// stage the host reads untouched.
UsdStageRefPtr bakedCopy( const UsdStageRefPtr &stage )
{
    SdfLayerRefPtr layer = SdfLayer::CreateAnonymous( "baked.usda" );
    layer->TransferContent( stage->GetRootLayer() );
    UsdStageRefPtr baked = UsdStage::Open( layer );
    EXPECT_TRUE( UsdSkelBakeSkinning( baked->Traverse() ) );
    return baked;
}

// The times the bound animation has samples at: the bake writes its results
// there, and only there are the baked values skinning results rather than
// interpolations between them.
std::vector<double> animationTimes( const UsdPrim &prim )
{
    UsdSkelCache cache;
    const UsdSkelSkeletonQuery skelQuery = cache.GetSkelQuery( UsdSkelBindingAPI( prim ).GetInheritedSkeleton() );
    std::vector<double> joints, blendShapes;
    EXPECT_TRUE( skelQuery.GetAnimQuery() ) << prim.GetPath();
    skelQuery.GetAnimQuery().GetJointTransformTimeSamples( &joints );
    skelQuery.GetAnimQuery().GetBlendShapeWeightTimeSamples( &blendShapes );
    std::set<double> times( joints.begin(), joints.end() );
    times.insert( blendShapes.begin(), blendShapes.end() );
    return std::vector<double>( times.begin(), times.end() );
}

// The host's world transform of the location at `path`: its own transform
// and its ancestors', composed as the host composes them.
Imath::M44d hostWorldTransform( const TamrelScene::ConstSceneInterfacePtr &root, const SdfPath &path, double seconds )
{
    Imath::M44d world;
    TamrelScene::ConstSceneInterfacePtr location = root;
    for( const SdfPath &prefix : path.GetPrefixes() )
    {
        location = location->child( Tamrel::InternedString( prefix.GetName() ) );
        world = location->readTransformAsMatrix( seconds ) * world;
    }
    return world;
}

GfMatrix4d toGf( const Imath::M44d &m )
{
    return GfMatrix4d( m[0][0], m[0][1], m[0][2], m[0][3], m[1][0], m[1][1], m[1][2], m[1][3], m[2][0], m[2][1],
                       m[2][2], m[2][3], m[3][0], m[3][1], m[3][2], m[3][3] );
}

VtVec3fArray toWorld( const VtVec3fArray &points, const GfMatrix4d &transform )
{
    VtVec3fArray result = points;
    for( GfVec3f &point : result )
    {
        point = GfVec3f( transform.Transform( point ) );
    }
    return result;
}

VtVec3fArray normalsToWorld( const VtVec3fArray &normals, const GfMatrix4d &transform )
{
    const GfMatrix3d normalTransform = transform.ExtractRotationMatrix().GetInverse().GetTranspose();
    VtVec3fArray result = normals;
    for( GfVec3f &normal : result )
    {
        normal = GfVec3f( GfVec3d( normal ) * normalTransform );
    }
    return result;
}

VtVec3fArray fromHost( const std::vector<Imath::V3f> &values )
{
    VtVec3fArray result( values.size() );
    for( size_t i = 0; i < values.size(); ++i )
    {
        result[i] = GfVec3f( values[i].x, values[i].y, values[i].z );
    }
    return result;
}

void expectNear( const VtVec3fArray &actual, const VtVec3fArray &expected, bool normalise, const std::string &what )
{
    ASSERT_EQ( actual.size(), expected.size() ) << what;
    float worst = 0;
    size_t worstIndex = 0;
    for( size_t i = 0; i < actual.size(); ++i )
    {
        GfVec3f a = actual[i];
        GfVec3f e = expected[i];
        if( normalise )
        {
            // Directions are what normals carry; the bake does not renormalise
            // after its last transform.
            a.Normalize();
            e.Normalize();
        }
        const float error = ( a - e ).GetLength() / std::max( 1.0f, e.GetLength() );
        if( error > worst )
        {
            worst = error;
            worstIndex = i;
        }
    }
    EXPECT_LT( worst, 1e-4f ) << what << ": element " << worstIndex << " is " << actual[worstIndex] << ", USD has "
                              << expected[worstIndex];
}

void expectNear( const std::vector<Imath::V3f> &actual, const VtVec3fArray &expected, bool normalise,
                 const std::string &what )
{
    expectNear( fromHost( actual ), expected, normalise, what );
}

TamrelScene::PointsPrimitivePtr read( const UsdPrim &prim, UsdTimeCode time )
{
    TamrelScene::PointsPrimitivePtr primitive = new TamrelScene::PointsPrimitive();
    TamrelUSD::PrimitiveAlgo::readPrimitiveVariables( UsdGeomPointBased( prim ), time, primitive.get() );
    return primitive;
}

// The eight corners of a box given as its two extremes.
VtVec3fArray corners( const VtVec3fArray &extent )
{
    VtVec3fArray result;
    for( int corner = 0; corner < 8; ++corner )
    {
        result.push_back(
            GfVec3f( extent[corner & 1][0], extent[( corner >> 1 ) & 1][1], extent[( corner >> 2 ) & 1][2] ) );
    }
    return result;
}

// The location at `path` of the scene.
TamrelScene::ConstSceneInterfacePtr locationAt( const TamrelScene::ConstSceneInterfacePtr &root, const SdfPath &path )
{
    TamrelScene::ConstSceneInterfacePtr location = root;
    for( const SdfPath &prefix : path.GetPrefixes() )
    {
        location = location->child( Tamrel::InternedString( prefix.GetName() ) );
    }
    return location;
}

// Reads each prim at every animated time and compares with the bake, in
// the world: the points and normals, and the location's bound.
void expectMatchesBake( const UsdStageRefPtr &stage, const std::vector<SdfPath> &paths )
{
    const UsdStageRefPtr baked = bakedCopy( stage );
    const TamrelScene::ConstSceneInterfacePtr scene = new TamrelUSD::USDScene( stage, 1 );
    for( const SdfPath &path : paths )
    {
        const UsdPrim prim = stage->GetPrimAtPath( path );
        ASSERT_TRUE( prim ) << path;
        const std::vector<double> times = animationTimes( prim );
        ASSERT_FALSE( times.empty() ) << path;
        for( const double time : times )
        {
            const std::string what = path.GetString() + " at " + std::to_string( time );
            const UsdGeomPointBased bakedPrim( baked->GetPrimAtPath( path ) );
            // The host turns the top-level prims of a Z-up stage to Y up: the
            // baked world is carried into the host's the same way.
            const double seconds = time / stage->GetTimeCodesPerSecond();
            const SdfPath top = path.GetPrefixes().front();
            const GfMatrix4d upAxis =
                UsdGeomXformable( stage->GetPrimAtPath( top ) ).ComputeLocalToWorldTransform( time ).GetInverse() *
                toGf( hostWorldTransform( scene, top, seconds ) );
            const GfMatrix4d bakedToWorld = bakedPrim.ComputeLocalToWorldTransform( time ) * upAxis;
            const GfMatrix4d hostToWorld = toGf( hostWorldTransform( scene, path, seconds ) );
            const TamrelScene::PointsPrimitivePtr primitive = read( prim, time );

            VtVec3fArray bakedPoints;
            ASSERT_TRUE( bakedPrim.GetPointsAttr().Get( &bakedPoints, time ) ) << what;
            const auto *points =
                primitive->variableData<Tamrel::V3fVectorData>( "P", TamrelScene::PrimitiveVariable::Vertex );
            ASSERT_TRUE( points ) << what;
            EXPECT_EQ( points->getInterpretation(), Tamrel::GeometricData::Point ) << what;
            expectNear( toWorld( fromHost( points->readable() ), hostToWorld ), toWorld( bakedPoints, bakedToWorld ),
                        false, what + " P" );

            // The bound covers the skinned points: USD's bake authors the
            // extent of the points it bakes.
            VtVec3fArray bakedExtent;
            ASSERT_TRUE( bakedPrim.GetExtentAttr().Get( &bakedExtent, time ) ) << what;
            ASSERT_EQ( bakedExtent.size(), 2u ) << what;
            const Imath::Box3d bound = locationAt( scene, path )->readBound( seconds );
            ASSERT_FALSE( bound.isEmpty() ) << what;
            const VtVec3fArray hostExtent = { GfVec3f( GfVec3d( bound.min.x, bound.min.y, bound.min.z ) ),
                                              GfVec3f( GfVec3d( bound.max.x, bound.max.y, bound.max.z ) ) };
            expectNear( toWorld( corners( hostExtent ), hostToWorld ), toWorld( corners( bakedExtent ), bakedToWorld ),
                        false, what + " bound" );

            VtVec3fArray bakedNormals;
            const bool hasNormals = bakedPrim.GetNormalsAttr().Get( &bakedNormals, time );
            const auto *normals = primitive->variableData<Tamrel::V3fVectorData>( "N" );
            ASSERT_EQ( normals != nullptr, hasNormals ) << what;
            if( normals )
            {
                EXPECT_EQ( normals->getInterpretation(), Tamrel::GeometricData::Normal ) << what;
                EXPECT_EQ( primitive->variables.at( "N" ).interpolation,
                           TamrelUSD::PrimitiveAlgo::fromUSD( bakedPrim.GetNormalsInterpolation() ) )
                    << what;
                expectNear( normalsToWorld( fromHost( normals->readable() ), hostToWorld ),
                            normalsToWorld( bakedNormals, bakedToWorld ), true, what + " N" );
            }
        }
    }
}

//////////////////////////////////////////////////////////////////////////
// A small skeleton built here
//////////////////////////////////////////////////////////////////////////

struct SkinnedStageOptions
{
    bool faceVaryingNormals = false;
    bool blendShapes = false;
    // The mesh carries its bind transform as its own transform (the usual
    // export); otherwise it has none.
    bool bindTransformOnPrim = true;
    // Translates the skeleton (and its root) away from the origin.
    bool movedSkeleton = false;
    // With blend shapes, one more whose point indices run past the points.
    bool damagedBlendShape = false;
    // The skeleton's transform animated.
    bool animatedSkeleton = false;
    // The mesh carries a transform of its own that is not its bind
    // transform (in place of the bind transform).
    bool meshTransformUnlikeBind = false;
    // Normals of this interpolation, when set (vertex or face-varying
    // otherwise, as above).
    TfToken normalsInterpolation = TfToken();
};

const SdfPath g_meshPath( "/Root/Mesh" );

// Two joints along y over a strip of two quads, animated over ten frames
// with translation, rotation and non-uniform scale; the mesh bound with a
// bind transform that rotates, scales and moves it.
UsdStageRefPtr skinnedStage( const SkinnedStageOptions &options )
{
    UsdStageRefPtr stage = UsdStage::CreateInMemory();
    stage->SetStartTimeCode( 1 );
    stage->SetEndTimeCode( 10 );

    UsdSkelRoot root = UsdSkelRoot::Define( stage, SdfPath( "/Root" ) );
    UsdSkelSkeleton skeleton = UsdSkelSkeleton::Define( stage, SdfPath( "/Root/Skel" ) );
    if( options.movedSkeleton )
    {
        UsdGeomXformable( root.GetPrim() ).AddTranslateOp().Set( GfVec3d( 0, 0, 3 ) );
        UsdGeomXformable( skeleton.GetPrim() ).AddTranslateOp().Set( GfVec3d( -2, 1, 0 ) );
    }
    if( options.animatedSkeleton )
    {
        UsdGeomXformOp rotate = UsdGeomXformable( skeleton.GetPrim() ).AddRotateXYZOp();
        UsdGeomXformOp scale = UsdGeomXformable( skeleton.GetPrim() ).AddScaleOp();
        for( int frame = 1; frame <= 10; ++frame )
        {
            rotate.Set( GfVec3f( 10.0f * frame, 0, 5.0f * frame ), frame );
            scale.Set( GfVec3f( 1, 1 + 0.1f * frame, 1 ), frame );
        }
    }
    const VtTokenArray joints = { TfToken( "a" ), TfToken( "a/b" ) };
    skeleton.CreateJointsAttr( VtValue( joints ) );
    GfMatrix4d up;
    up.SetTranslate( GfVec3d( 0, 2, 0 ) );
    skeleton.CreateBindTransformsAttr( VtValue( VtMatrix4dArray( { GfMatrix4d( 1 ), up } ) ) );
    skeleton.CreateRestTransformsAttr( VtValue( VtMatrix4dArray( { GfMatrix4d( 1 ), up } ) ) );

    UsdSkelAnimation animation = UsdSkelAnimation::Define( stage, SdfPath( "/Root/Skel/Anim" ) );
    animation.CreateJointsAttr( VtValue( joints ) );
    UsdAttribute translations = animation.CreateTranslationsAttr();
    UsdAttribute rotations = animation.CreateRotationsAttr();
    UsdAttribute scales = animation.CreateScalesAttr();
    for( int frame = 1; frame <= 10; ++frame )
    {
        const float s = float( frame - 1 ) / 9.0f;
        translations.Set( VtVec3fArray( { GfVec3f( s, 0, 0 ), GfVec3f( 0, 2, 0.5f * s ) } ), frame );
        const GfQuatf a( GfRotation( GfVec3d( 1, 0, 0 ), 40 * s ).GetQuat() );
        const GfQuatf b( GfRotation( GfVec3d( 0, 0, 1 ), 70 * s ).GetQuat() );
        rotations.Set( VtQuatfArray( { a, b } ), frame );
        scales.Set( VtVec3hArray( { GfVec3h( 1, 1, 1 ), GfVec3h( 1 + s, 1, 1 - 0.5f * s ) } ), frame );
    }
    UsdSkelBindingAPI::Apply( skeleton.GetPrim() ).CreateAnimationSourceRel().SetTargets( { animation.GetPath() } );

    UsdGeomMesh mesh = UsdGeomMesh::Define( stage, g_meshPath );
    const VtVec3fArray points = { GfVec3f( 0, 0, 0 ), GfVec3f( 1, 0, 0 ), GfVec3f( 0, 2, 0 ),
                                  GfVec3f( 1, 2, 0 ), GfVec3f( 0, 4, 0 ), GfVec3f( 1, 4, 0.5f ) };
    mesh.CreatePointsAttr( VtValue( points ) );
    mesh.CreateFaceVertexCountsAttr( VtValue( VtIntArray( { 4, 4 } ) ) );
    const VtIntArray faceVertexIndices = { 0, 1, 3, 2, 2, 3, 5, 4 };
    mesh.CreateFaceVertexIndicesAttr( VtValue( faceVertexIndices ) );
    if( options.normalsInterpolation == UsdGeomTokens->uniform ||
        options.normalsInterpolation == UsdGeomTokens->constant )
    {
        // One normal per face, or one for the whole mesh: UsdSkel leaves
        // these as they are.
        VtVec3fArray normals = { GfVec3f( 0, 0, 1 ), GfVec3f( 0, 1, 1 ).GetNormalized() };
        normals.resize( options.normalsInterpolation == UsdGeomTokens->uniform ? 2 : 1 );
        mesh.CreateNormalsAttr( VtValue( normals ) );
        mesh.SetNormalsInterpolation( options.normalsInterpolation );
    }
    else if( options.faceVaryingNormals )
    {
        VtVec3fArray normals;
        for( size_t i = 0; i < faceVertexIndices.size(); ++i )
        {
            normals.push_back( GfVec3f( 0.1f * float( i ), i < 4 ? 0.0f : 0.5f, 1 ).GetNormalized() );
        }
        mesh.CreateNormalsAttr( VtValue( normals ) );
        mesh.SetNormalsInterpolation( UsdGeomTokens->faceVarying );
    }
    else
    {
        const VtVec3fArray normals = { GfVec3f( 0, 0, 1 ), GfVec3f( 1, 0, 1 ).GetNormalized(),
                                       GfVec3f( 0, 0, 1 ), GfVec3f( 0, 1, 1 ).GetNormalized(),
                                       GfVec3f( 0, 0, 1 ), GfVec3f( 1, 1, 1 ).GetNormalized() };
        mesh.CreateNormalsAttr( VtValue( normals ) );
        mesh.SetNormalsInterpolation( UsdGeomTokens->vertex );
    }

    UsdSkelBindingAPI binding = UsdSkelBindingAPI::Apply( mesh.GetPrim() );
    binding.CreateSkeletonRel().SetTargets( { skeleton.GetPath() } );
    binding.CreateJointIndicesPrimvar( false, 2 ).Set( VtIntArray( { 0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0 } ) );
    binding.CreateJointWeightsPrimvar( false, 2 )
        .Set( VtFloatArray( { 1, 0, 1, 0, 0.5f, 0.5f, 0.75f, 0.25f, 1, 0, 0.9f, 0.1f } ) );
    GfMatrix4d bind = GfMatrix4d().SetScale( GfVec3d( 1.5, 1.5, 0.5 ) ) *
                      GfMatrix4d().SetRotate( GfRotation( GfVec3d( 0, 1, 0 ), 90 ) );
    bind.SetTranslateOnly( GfVec3d( 0.5, -1, 2 ) );
    binding.CreateGeomBindTransformAttr( VtValue( bind ) );
    if( options.bindTransformOnPrim )
    {
        UsdGeomXformable( mesh.GetPrim() ).AddTransformOp().Set( bind );
    }
    else if( options.meshTransformUnlikeBind )
    {
        UsdGeomXformable( mesh.GetPrim() ).AddTranslateOp().Set( GfVec3d( 4, -1, 2 ) );
        UsdGeomXformable( mesh.GetPrim() ).AddRotateYOp().Set( 30.0f );
    }

    if( options.blendShapes )
    {
        // The animation drives the shapes in another order than the mesh
        // lists them, and a shape the mesh does not have.
        VtTokenArray shapes = { TfToken( "lift" ), TfToken( "bend" ) };
        if( options.damagedBlendShape )
        {
            shapes.push_back( TfToken( "broken" ) );
            UsdSkelBlendShape broken =
                UsdSkelBlendShape::Define( stage, g_meshPath.AppendChild( TfToken( "broken" ) ) );
            broken.CreateOffsetsAttr( VtValue( VtVec3fArray( 2, GfVec3f( 5 ) ) ) );
            broken.CreatePointIndicesAttr( VtValue( VtIntArray( { 0, 99 } ) ) );
        }
        binding.CreateBlendShapesAttr( VtValue( shapes ) );
        SdfPathVector targets;
        for( const TfToken &shape : shapes )
        {
            targets.push_back( g_meshPath.AppendChild( shape ) );
        }
        binding.CreateBlendShapeTargetsRel().SetTargets( targets );

        UsdSkelBlendShape lift = UsdSkelBlendShape::Define( stage, g_meshPath.AppendChild( TfToken( "lift" ) ) );
        lift.CreateOffsetsAttr( VtValue( VtVec3fArray( { GfVec3f( 0, 0, 1 ), GfVec3f( 0, 0, 2 ) } ) ) );
        lift.CreatePointIndicesAttr( VtValue( VtIntArray( { 4, 5 } ) ) );
        lift.CreateNormalOffsetsAttr( VtValue( VtVec3fArray( { GfVec3f( 0, 1, 0 ), GfVec3f( 0, 0.5f, 0 ) } ) ) );
        UsdSkelInbetweenShape halfway = lift.CreateInbetween( TfToken( "halfway" ) );
        halfway.SetWeight( 0.5f );
        halfway.SetOffsets( VtVec3fArray( { GfVec3f( 0.5f, 0, 0.25f ), GfVec3f( 0, 0.5f, 0.5f ) } ) );
        halfway.SetNormalOffsets( VtVec3fArray( { GfVec3f( 1, 0, 0 ), GfVec3f( 0, 0, 0 ) } ) );

        UsdSkelBlendShape bend = UsdSkelBlendShape::Define( stage, g_meshPath.AppendChild( TfToken( "bend" ) ) );
        bend.CreateOffsetsAttr( VtValue( VtVec3fArray( 6, GfVec3f( 0.25f, 0, 0 ) ) ) );

        animation.CreateBlendShapesAttr( VtValue(
            VtTokenArray( { TfToken( "bend" ), TfToken( "unused" ), TfToken( "lift" ), TfToken( "broken" ) } ) ) );
        UsdAttribute weights = animation.CreateBlendShapeWeightsAttr();
        for( int frame = 1; frame <= 10; ++frame )
        {
            const float s = float( frame - 1 ) / 9.0f;
            weights.Set( VtFloatArray( { 1 - s, 5.0f, 1.2f * s, 1.0f } ), frame );
        }
    }
    return stage;
}

TEST( PrimitiveAlgoSkinningTest, SkinnedPointsAndNormalsMatchUSDsBake )
{
    struct Case
    {
        std::string label;
        SkinnedStageOptions options;
    };
    const std::vector<Case> cases = {
        { "vertex normals", {} },
        { "face-varying normals", { true, false, true, false } },
        { "blend shapes with inbetweens", { false, true, true, false } },
        { "blend shapes, face-varying normals", { true, true, true, false } },
        { "no transform on the prim", { false, true, false, false } },
        { "skeleton away from the origin", { false, true, true, true } },
        { "animated skeleton transform", { false, true, true, true, false, true } },
        { "mesh transform unlike its bind transform", { true, false, false, true, false, false, true } },
        { "animated skeleton, mesh transform unlike its bind transform",
          { false, true, false, false, false, true, true } },
        // UsdSkel deforms vertex, varying and face-varying normals only.
        { "uniform normals", { false, false, true, true, false, false, false, UsdGeomTokens->uniform } },
        { "constant normals", { false, false, false, false, false, true, true, UsdGeomTokens->constant } },
        // USD leaves all the shapes out when one does not fit.
        { "a damaged blend shape", { false, true, true, false, true } },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.label );
        QuietUsdWarnings quiet;
        expectMatchesBake( skinnedStage( c.options ), { g_meshPath } );
        EXPECT_EQ( quiet.count() > 0, c.options.damagedBlendShape );
    }
}

TEST( PrimitiveAlgoSkinningTest, BindTransformOnThePrimGivesUSDsPointsAndNormals )
{
    // With the usual export (the prim's transform is its bind transform and
    // the skeleton sits at the origin) the host's "P" and "N" are exactly what
    // USD bakes into the prim, with no transform between them.
    SkinnedStageOptions options;
    options.blendShapes = true;
    const UsdStageRefPtr stage = skinnedStage( options );
    const UsdStageRefPtr baked = bakedCopy( stage );
    const UsdGeomPointBased bakedMesh( baked->GetPrimAtPath( g_meshPath ) );
    for( const double time : { 1.0, 4.0, 10.0 } )
    {
        VtVec3fArray points, normals;
        ASSERT_TRUE( bakedMesh.GetPointsAttr().Get( &points, time ) );
        ASSERT_TRUE( bakedMesh.GetNormalsAttr().Get( &normals, time ) );
        const TamrelScene::PointsPrimitivePtr primitive = read( stage->GetPrimAtPath( g_meshPath ), time );
        expectNear( primitive->variableData<Tamrel::V3fVectorData>( "P" )->readable(), points, false, "P" );
        expectNear( primitive->variableData<Tamrel::V3fVectorData>( "N" )->readable(), normals, true, "N" );
    }
}

TEST( PrimitiveAlgoSkinningTest, AnimationMovesThePoints )
{
    // Guards the comparisons above against a skeleton that does nothing.
    const UsdStageRefPtr stage = skinnedStage( SkinnedStageOptions() );
    const UsdPrim mesh = stage->GetPrimAtPath( g_meshPath );
    const std::vector<Imath::V3f> first = read( mesh, 1 )->variableData<Tamrel::V3fVectorData>( "P" )->readable();
    const std::vector<Imath::V3f> last = read( mesh, 10 )->variableData<Tamrel::V3fVectorData>( "P" )->readable();
    ASSERT_EQ( first.size(), last.size() );
    EXPECT_GT( ( first[5] - last[5] ).length(), 0.5f );

    // At the rest pose the points are the authored ones.
    VtVec3fArray authored;
    UsdGeomPointBased( mesh ).GetPointsAttr().Get( &authored );
    expectNear( first, authored, false, "P at rest" );
}

//////////////////////////////////////////////////////////////////////////
// OpenUSD's own skinning assets
//////////////////////////////////////////////////////////////////////////

TEST( PrimitiveAlgoSkinningTest, OpenUSDBakeSkinningAssets )
{
    TAMREL_USD_TEST_ASSET( folder, "pxr/usd/usdSkel/testenv/testUsdSkelBakeSkinning" );
    struct Case
    {
        std::string file;
        std::vector<std::string> prims;
    };
    const std::vector<Case> cases = {
        // Linear and dual-quaternion skinning, with vertex and face-varying
        // normals, and curves whose bind transform scales.
        { "lbs.usda", { "/Root/Mesh", "/Root/MeshWithFaceVaryingNormals", "/Root/MeshWithNormals", "/Root/Curves" } },
        { "dqs.usda", { "/Root/Mesh", "/Root/MeshWithFaceVaryingNormals", "/Root/MeshWithNormals", "/Root/Curves" } },
        // Blend shapes without joints, with inbetweens (negative weights
        // among them) and normal offsets.
        { "blendshapes.usda", { "/TestPlane/Mesh" } },
        { "blendshapesWithNormals.usda", { "/TestPlane/Mesh" } },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.file );
        const UsdStageRefPtr stage = UsdStage::Open( folder + "/" + c.file );
        ASSERT_TRUE( stage );
        std::vector<SdfPath> paths;
        for( const std::string &prim : c.prims )
        {
            paths.emplace_back( prim );
        }
        expectMatchesBake( stage, paths );
    }
}

//////////////////////////////////////////////////////////////////////////
// Where skinning does not apply
//////////////////////////////////////////////////////////////////////////

TEST( PrimitiveAlgoSkinningTest, BoundOutsideASkeletonRootReadsUnskinnedButVaries )
{
    const UsdStageRefPtr stage = skinnedStage( SkinnedStageOptions() );
    // The same binding, on a mesh outside the skeleton root.
    const SdfPath outside( "/Outside" );
    UsdGeomMesh mesh = UsdGeomMesh::Define( stage, outside );
    const VtVec3fArray points = { GfVec3f( 0, 0, 0 ), GfVec3f( 1, 0, 0 ), GfVec3f( 0, 2, 0 ) };
    mesh.CreatePointsAttr( VtValue( points ) );
    UsdSkelBindingAPI binding = UsdSkelBindingAPI::Apply( mesh.GetPrim() );
    binding.CreateSkeletonRel().SetTargets( { SdfPath( "/Root/Skel" ) } );
    binding.CreateJointIndicesPrimvar( true, 1 ).Set( VtIntArray( { 1 } ) );
    binding.CreateJointWeightsPrimvar( true, 1 ).Set( VtFloatArray( { 1 } ) );

    const TamrelScene::PointsPrimitivePtr primitive = read( mesh.GetPrim(), 10 );
    expectNear( primitive->variableData<Tamrel::V3fVectorData>( "P" )->readable(), points, false, "P" );
    // Nothing authored is time-sampled, but the joints are animated.
    EXPECT_TRUE( TamrelUSD::PrimitiveAlgo::primitiveVariablesMightBeTimeVarying( UsdGeomPointBased( mesh ) ) );
    EXPECT_FALSE(
        TamrelUSD::PrimitiveAlgo::primitiveVariablesMightBeTimeVarying( UsdGeomPrimvarsAPI( mesh.GetPrim() ) ) );
}

// Replaces the joint animation of skinnedStage's skeleton by its pose at
// `frame`, held at every time.
void holdJointsStill( const UsdStageRefPtr &stage, double frame )
{
    UsdSkelAnimation animation( stage->GetPrimAtPath( SdfPath( "/Root/Skel/Anim" ) ) );
    for( UsdAttribute attribute :
         { animation.GetTranslationsAttr(), animation.GetRotationsAttr(), animation.GetScalesAttr() } )
    {
        VtValue value;
        attribute.Get( &value, frame );
        attribute.Clear();
        attribute.Set( value );
    }
}

TEST( PrimitiveAlgoSkinningTest, TimeVariationFollowsTheAnimation )
{
    SkinnedStageOptions options;
    options.blendShapes = true;
    const UsdStageRefPtr stage = skinnedStage( options );
    const UsdGeomPointBased mesh( stage->GetPrimAtPath( g_meshPath ) );
    EXPECT_TRUE( TamrelUSD::PrimitiveAlgo::primitiveVariablesMightBeTimeVarying( mesh ) );

    // Joints held still: the blend-shape weights still vary.
    holdJointsStill( stage, 1 );
    // A fresh stage: the process-wide cache keeps what it learned of the
    // first one.
    SdfLayerRefPtr layer = SdfLayer::CreateAnonymous( "still.usda" );
    layer->TransferContent( stage->GetRootLayer() );
    UsdStageRefPtr still = UsdStage::Open( layer );
    EXPECT_TRUE( TamrelUSD::PrimitiveAlgo::primitiveVariablesMightBeTimeVarying(
        UsdGeomPointBased( still->GetPrimAtPath( g_meshPath ) ) ) );

    // And neither varying: nothing does.
    UsdSkelAnimation( still->GetPrimAtPath( SdfPath( "/Root/Skel/Anim" ) ) ).GetBlendShapeWeightsAttr().Clear();
    UsdSkelAnimation( still->GetPrimAtPath( SdfPath( "/Root/Skel/Anim" ) ) )
        .GetBlendShapeWeightsAttr()
        .Set( VtFloatArray( { 0, 0, 0 } ) );
    SdfLayerRefPtr stillLayer = SdfLayer::CreateAnonymous( "stiller.usda" );
    stillLayer->TransferContent( still->GetRootLayer() );
    UsdStageRefPtr stiller = UsdStage::Open( stillLayer );
    EXPECT_FALSE( TamrelUSD::PrimitiveAlgo::primitiveVariablesMightBeTimeVarying(
        UsdGeomPointBased( stiller->GetPrimAtPath( g_meshPath ) ) ) );
}

// A skinned prim's bound follows the animation, whatever extent it
// authors: its hash changes from frame to frame, and is the same at every
// frame once the animation holds still.
TEST( PrimitiveAlgoSkinningTest, BoundHashesFollowTheAnimation )
{
    for( const bool animated : { true, false } )
    {
        SCOPED_TRACE( animated ? "animated" : "held still" );
        const UsdStageRefPtr stage = skinnedStage( SkinnedStageOptions() );
        // The rest pose's extent, as exporters author it.
        UsdGeomPointBased( stage->GetPrimAtPath( g_meshPath ) )
            .CreateExtentAttr()
            .Set( VtVec3fArray( { GfVec3f( 0 ), GfVec3f( 1, 4, 0.5f ) } ) );
        if( !animated )
        {
            holdJointsStill( stage, 5 );
        }
        const TamrelScene::ConstSceneInterfacePtr scene = new TamrelUSD::USDScene( stage, 1 );
        const TamrelScene::ConstSceneInterfacePtr mesh = locationAt( scene, g_meshPath );
        const double fps = stage->GetTimeCodesPerSecond();
        const auto boundHash = [&mesh, fps]( double frame )
        {
            Tamrel::MurmurHash h;
            mesh->hash( TamrelScene::SceneInterface::BoundHash, frame / fps, h );
            return h;
        };
        EXPECT_EQ( boundHash( 1 ) != boundHash( 2 ), animated );
        EXPECT_EQ( mesh->readBound( 1 / fps ) != mesh->readBound( 2 / fps ), animated );
    }
}

// The bound read right after the object, at the same time, is the box of
// the points that read deformed (the thread keeps it): it is the bound read
// on its own, at another time the bound of that time, and after an edit of
// the stage the bound of the stage as it is now, as the points are.
TEST( PrimitiveAlgoSkinningTest, BoundsAfterTheObjectAreTheStagesAsItIsNow )
{
    const UsdStageRefPtr stage = skinnedStage( SkinnedStageOptions() );
    const double fps = stage->GetTimeCodesPerSecond();
    const TamrelScene::ConstSceneInterfacePtr scene = new TamrelUSD::USDScene( stage, 1 );
    const TamrelScene::ConstSceneInterfacePtr mesh = locationAt( scene, g_meshPath );
    const auto freshBound = [&stage]( double frame )
    {
        // Another scene over a copy of the stage as it is: nothing it reads
        // is remembered from the reads here.
        SdfLayerRefPtr layer = SdfLayer::CreateAnonymous( "copy.usda" );
        layer->TransferContent( stage->GetRootLayer() );
        const TamrelScene::ConstSceneInterfacePtr copy = new TamrelUSD::USDScene( UsdStage::Open( layer ), 1 );
        return locationAt( copy, g_meshPath )->readBound( frame / stage->GetTimeCodesPerSecond() );
    };
    for( const double frame : { 2.0, 5.0 } )
    {
        mesh->readObject( frame / fps );
        EXPECT_EQ( mesh->readBound( frame / fps ), freshBound( frame ) ) << frame;
    }
    mesh->readObject( 3 / fps );
    EXPECT_EQ( mesh->readBound( 7 / fps ), freshBound( 7 ) );

    mesh->readObject( 4 / fps );
    const Imath::Box3d before = mesh->readBound( 4 / fps );
    mesh->readObject( 4 / fps );
    holdJointsStill( stage, 10 );
    const Imath::Box3d after = mesh->readBound( 4 / fps );
    EXPECT_NE( after, before );
    EXPECT_EQ( after, freshBound( 4 ) );

    // And the points themselves are skinned by the animation as it is now,
    // not as the skeleton's queries first found it.
    holdJointsStill( stage, 1 );
    const Tamrel::ConstObjectPtr points = mesh->readObject( 4 / fps );
    SdfLayerRefPtr layer = SdfLayer::CreateAnonymous( "copy.usda" );
    layer->TransferContent( stage->GetRootLayer() );
    const TamrelScene::ConstSceneInterfacePtr copy = new TamrelUSD::USDScene( UsdStage::Open( layer ), 1 );
    EXPECT_TRUE( points->isEqualTo( locationAt( copy, g_meshPath )->readObject( 4 / fps ).get() ) );
}

TEST( PrimitiveAlgoSkinningTest, CancelledReadThrowsBeforeSkinning )
{
    const UsdStageRefPtr stage = skinnedStage( SkinnedStageOptions() );
    Tamrel::Canceller canceller;
    canceller.cancel();
    TamrelScene::PointsPrimitivePtr primitive = new TamrelScene::PointsPrimitive();
    EXPECT_THROW( TamrelUSD::PrimitiveAlgo::readPrimitiveVariables(
                      UsdGeomPointBased( stage->GetPrimAtPath( g_meshPath ) ), 5, primitive.get(), &canceller ),
                  Tamrel::Cancelled );
    EXPECT_TRUE( primitive->variables.empty() );
}

//////////////////////////////////////////////////////////////////////////
// Threads
//////////////////////////////////////////////////////////////////////////

// A fresh copy of a stage: new prims, unknown to the process-wide cache.
UsdStageRefPtr freshCopy( const UsdStageRefPtr &stage )
{
    SdfLayerRefPtr layer = SdfLayer::CreateAnonymous( "copy.usda" );
    layer->TransferContent( stage->GetRootLayer() );
    return UsdStage::Open( layer );
}

#if defined( __SANITIZE_THREAD__ )
// Under ThreadSanitizer USD's own work runs on the calling thread, so that
// the threads racing are the readers alone: USD and TBB are not built with
// the sanitizer, and the hand-overs between TBB's workers inside them would
// bury the reports about ours.
class SerialUsdWork
{
  public:
    SerialUsdWork() : m_previous( WorkGetConcurrencyLimit() ) { WorkSetConcurrencyLimit( 1 ); }
    ~SerialUsdWork() { WorkSetConcurrencyLimit( m_previous ); }

  private:
    unsigned m_previous;
};
#else
struct SerialUsdWork
{
};
#endif

TEST( PrimitiveAlgoSkinningTest, ConcurrentReadsShareTheSkeletonCache )
{
    [[maybe_unused]] const SerialUsdWork serial;
    std::vector<UsdStageRefPtr> sources;
    for( const bool blendShapes : { false, true } )
    {
        SkinnedStageOptions options;
        options.blendShapes = blendShapes;
        options.faceVaryingNormals = blendShapes;
        sources.push_back( skinnedStage( options ) );
    }

    // What each read must give, from copies read on this thread alone.
    struct Read
    {
        size_t stage;
        double time;
        TamrelScene::PointsPrimitivePtr expected;
    };
    std::vector<Read> reads;
    for( size_t i = 0; i < sources.size(); ++i )
    {
        const UsdStageRefPtr copy = freshCopy( sources[i] );
        for( int frame = 1; frame <= 10; ++frame )
        {
            reads.push_back( { i, double( frame ), read( copy->GetPrimAtPath( g_meshPath ), frame ) } );
        }
    }

    // Fresh stages again, so that the threads race to fill the cache too.
    std::vector<UsdStageRefPtr> stages;
    for( const UsdStageRefPtr &source : sources )
    {
        stages.push_back( freshCopy( source ) );
    }
    const size_t threadCount = 8;
    std::vector<std::vector<std::string>> failures( threadCount );
    std::vector<std::thread> threads;
    for( size_t t = 0; t < threadCount; ++t )
    {
        threads.emplace_back(
            [&, t]
            {
                for( size_t n = 0; n < reads.size(); ++n )
                {
                    // Each thread in its own order.
                    const Read &r = reads[( n * ( 2 * t + 1 ) + t ) % reads.size()];
                    const UsdPrim prim = stages[r.stage]->GetPrimAtPath( g_meshPath );
                    if( !TamrelUSD::PrimitiveAlgo::primitiveVariablesMightBeTimeVarying( UsdGeomPointBased( prim ) ) )
                    {
                        failures[t].push_back( "not time-varying" );
                    }
                    const TamrelScene::PointsPrimitivePtr primitive = read( prim, r.time );
                    if( !primitive->isEqualTo( r.expected.get() ) )
                    {
                        failures[t].push_back( "stage " + std::to_string( r.stage ) + " at " +
                                               std::to_string( r.time ) );
                    }
                }
            } );
    }
    for( std::thread &thread : threads )
    {
        thread.join();
    }
    for( size_t t = 0; t < threadCount; ++t )
    {
        EXPECT_TRUE( failures[t].empty() )
            << "thread " << t << ": " << failures[t].size() << " wrong reads, first " << failures[t][0];
    }
    // The reads compared are skinned ones.
    EXPECT_TRUE( reads.front().expected->variables.count( "N" ) );
    EXPECT_FALSE( reads.front().expected->isEqualTo( reads.back().expected.get() ) );
}

} // namespace

namespace
{

TEST( PrimitiveAlgoSkinningTest, WhatIsLearnedOfAStageGoesWithIt )
{
#if defined( __SANITIZE_ADDRESS__ ) || defined( __SANITIZE_THREAD__ )
    GTEST_SKIP() << "the sanitizers' allocators keep no count of the heap in use";
#else
    // A host opens, reads and closes skinned files all day: what the reads
    // learn about each stage's skeletons must not outlive the stage. The
    // same file is opened again and again, so that USD's own process-wide
    // tables (tokens, paths) stop growing after the first rounds; from then
    // on, every stage kept would add a few kilobytes.
    const std::string file = ::testing::TempDir() + "/PrimitiveAlgoSkinningTest-reopened.usda";
    ASSERT_TRUE( skinnedStage( SkinnedStageOptions() )->Export( file ) );
    const auto readOnce = [&file]
    {
        const UsdStageRefPtr stage = UsdStage::Open( file );
        const UsdPrim mesh = stage->GetPrimAtPath( g_meshPath );
        ASSERT_TRUE( read( mesh, 5 )->variableData<Tamrel::V3fVectorData>( "P" ) );
        EXPECT_TRUE( TamrelUSD::PrimitiveAlgo::primitiveVariablesMightBeTimeVarying( UsdGeomPointBased( mesh ) ) );
    };
    // USD frees a released stage on a detached task: the heap is counted
    // once it has, or a stage still being freed would count as kept.
    const auto heapInUse = []
    {
        TamrelTest::finishDetachedWork();
        return mallinfo2().uordblks;
    };
    for( int i = 0; i < 300; ++i )
    {
        readOnce();
    }
    const size_t before = heapInUse();
    const int rounds = 100;
    for( int i = 0; i < rounds; ++i )
    {
        readOnce();
    }
    const long growth = long( heapInUse() ) - long( before );
    EXPECT_LT( growth, 1000 * rounds ) << "the heap grew by " << growth << " bytes over " << rounds << " stages";
#endif
}

} // namespace
