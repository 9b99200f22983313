// Transforms (with the Z-up turn of top-level prims) and bounds of USD scene
// locations, and the conversion of host seconds to time codes they use.

#include "MakeValue.h"
#include "USDSceneTestSupport.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/TypedData.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/vec3d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/metrics.h>
#include <pxr/usd/usdGeom/scope.h>
#include <pxr/usd/usdGeom/xform.h>
#include <pxr/usd/usdGeom/xformOp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace USDSceneTest;
using TamrelScene::SceneInterface;
using TamrelScene::SceneInterfacePtr;
using TamrelUSD::USDScene;
using TamrelUSD::USDScenePtr;

namespace
{

Imath::M44d rows( const std::vector<std::vector<double>> &r )
{
    Imath::M44d m;
    for( int i = 0; i < 4; ++i )
    {
        for( int j = 0; j < 4; ++j )
        {
            m[i][j] = r[i][j];
        }
    }
    return m;
}

Imath::M44d translation( double x, double y, double z )
{
    Imath::M44d m;
    m.setTranslation( Imath::V3d( x, y, z ) );
    return m;
}

const Imath::M44d g_zUpToYUp = rows( { { 0, 0, 1, 0 }, { 1, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0, 0, 0, 1 } } );

TEST( USDSceneTransformTest, topLevelPrimsOfZUpStagesAreTurnedToYUp )
{
    struct Case
    {
        const char *upAxis; // null: none authored, USD's fallback (Y)
        bool corrected;
    };
    for( const Case &c : { Case{ "Z", true }, Case{ "Y", false }, Case{ nullptr, false } } )
    {
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        if( c.upAxis )
        {
            UsdGeomSetStageUpAxis( stage, TfToken( c.upAxis ) );
        }
        UsdGeomXform::Define( stage, SdfPath( "/identity" ) );
        UsdGeomXform::Define( stage, SdfPath( "/identity/child" ) );
        UsdGeomXform::Define( stage, SdfPath( "/moved" ) ).AddTranslateOp().Set( GfVec3d( 1, 2, 3 ) );
        UsdGeomXform::Define( stage, SdfPath( "/moved/child" ) ).AddTranslateOp().Set( GfVec3d( 4, 5, 6 ) );

        const USDScenePtr root = sceneOf( stage );
        const char *label = c.upAxis ? c.upAxis : "none";
        EXPECT_EQ( root->readTransformAsMatrix( 0 ), Imath::M44d() ) << label;
        EXPECT_EQ( locationAt( root, "/identity" )->readTransformAsMatrix( 0 ),
                   c.corrected ? g_zUpToYUp : Imath::M44d() )
            << label;
        EXPECT_EQ( locationAt( root, "/identity/child" )->readTransformAsMatrix( 0 ), Imath::M44d() ) << label;

        const Imath::M44d moved = locationAt( root, "/moved" )->readTransformAsMatrix( 0 );
        EXPECT_EQ( moved, c.corrected ? translation( 1, 2, 3 ) * g_zUpToYUp : translation( 1, 2, 3 ) ) << label;
        if( c.corrected )
        {
            EXPECT_EQ( moved[3][0], 2.0 );
            EXPECT_EQ( moved[3][1], 3.0 );
            EXPECT_EQ( moved[3][2], 1.0 );
            EXPECT_EQ( moved[3][3], 1.0 );
        }
        // Deeper prims are turned with their top-level ancestor.
        EXPECT_EQ( locationAt( root, "/moved/child" )->readTransformAsMatrix( 0 ), translation( 4, 5, 6 ) ) << label;
    }
}

TEST( USDSceneTransformTest, readsAtSecondsTimesTimeCodesPerSecond )
{
    for( double timeCodesPerSecond : { 24.0, 30.0, 12.5 } )
    {
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        stage->SetTimeCodesPerSecond( timeCodesPerSecond );
        const UsdGeomXformOp translate = UsdGeomXform::Define( stage, SdfPath( "/a" ) ).AddTranslateOp();
        translate.Set( GfVec3d( 0 ), UsdTimeCode( 0 ) );
        translate.Set( GfVec3d( 100, 0, 0 ), UsdTimeCode( 100 ) );

        const SceneInterfacePtr a = locationAt( sceneOf( stage ), "/a" );
        // Linear interpolation between 0 and 100: x is the time code read.
        for( double seconds : { 0.5, 1.0, 2.0 } )
        {
            EXPECT_DOUBLE_EQ( a->readTransformAsMatrix( seconds )[3][0], seconds * timeCodesPerSecond )
                << timeCodesPerSecond << " " << seconds;
        }
        const Tamrel::ConstM44dDataPtr data =
            Tamrel::runTimeCast<const Tamrel::M44dData>( Tamrel::ConstDataPtr( a->readTransform( 1.0 ) ) );
        ASSERT_TRUE( data );
        EXPECT_EQ( data->readable(), a->readTransformAsMatrix( 1.0 ) );
    }
}

TEST( USDSceneTransformTest, transformsThatResetTheStackStayRelativeToTheirParent )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    UsdGeomXform::Define( stage, SdfPath( "/a" ) ).AddTranslateOp().Set( GfVec3d( 1, 0, 0 ) );
    const UsdGeomXform b = UsdGeomXform::Define( stage, SdfPath( "/a/b" ) );
    b.SetResetXformStack( true );
    b.AddTranslateOp().Set( GfVec3d( 0, 2, 0 ) );
    EXPECT_EQ( locationAt( sceneOf( stage ), "/a/b" )->readTransformAsMatrix( 0 ), translation( 0, 2, 0 ) );
}

TEST( USDSceneTransformTest, writeTransformAuthorsOneMatrixOperation )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    stage->SetTimeCodesPerSecond( 30 );
    const UsdGeomXform xform = UsdGeomXform::Define( stage, SdfPath( "/a" ) );
    xform.AddTranslateOp().Set( GfVec3d( 1, 2, 3 ) );
    xform.AddRotateXYZOp().Set( GfVec3f( 10, 20, 30 ) );
    UsdGeomScope::Define( stage, SdfPath( "/scope" ) );

    const USDScenePtr root = sceneOf( stage, 2 );
    const SceneInterfacePtr a = locationAt( root, "/a" );
    const Imath::M44d m = rows( { { 0, 1, 0, 0 }, { -1, 0, 0, 0 }, { 0, 0, 1, 0 }, { 5, 6, 7, 1 } } );
    a->writeTransform( TestSupport::make<Tamrel::M44dData>( m ).get(), 2.0 );

    bool resetsXformStack = true;
    const std::vector<UsdGeomXformOp> ops = xform.GetOrderedXformOps( &resetsXformStack );
    ASSERT_EQ( ops.size(), 1u );
    EXPECT_FALSE( resetsXformStack );
    EXPECT_EQ( ops[0].GetOpType(), UsdGeomXformOp::TypeTransform );
    EXPECT_EQ( ops[0].GetName(), TfToken( "xformOp:transform" ) );
    std::vector<double> times;
    ops[0].GetTimeSamples( &times );
    EXPECT_THAT( times, ::testing::ElementsAre( 60.0 ) );
    EXPECT_EQ( a->readTransformAsMatrix( 2.0 ), m );

    // Other data, prims that cannot be transformed and the root are left as
    // they are.
    std::string layerBefore;
    stage->GetRootLayer()->ExportToString( &layerBefore );
    a->writeTransform( TestSupport::make<Tamrel::M44fData>( Imath::M44f() ).get(), 3.0 );
    a->writeTransform( TestSupport::make<Tamrel::IntData>( 1 ).get(), 3.0 );
    a->writeTransform( nullptr, 3.0 );
    locationAt( root, "/scope" )->writeTransform( TestSupport::make<Tamrel::M44dData>( m ).get(), 0 );
    root->writeTransform( TestSupport::make<Tamrel::M44dData>( m ).get(), 0 );
    std::string layerAfter;
    stage->GetRootLayer()->ExportToString( &layerAfter );
    EXPECT_EQ( layerAfter, layerBefore );
}

//////////////////////////////////////////////////////////////////////////
// Bounds
//////////////////////////////////////////////////////////////////////////

TEST( USDSceneTransformTest, boundsAreAuthoredExtentsOfTwoPoints )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const auto mesh = [&stage]( const char *path, const std::vector<GfVec3f> &extent )
    {
        const UsdGeomMesh m = UsdGeomMesh::Define( stage, SdfPath( path ) );
        if( !extent.empty() )
        {
            m.CreateExtentAttr().Set( VtArray<GfVec3f>( extent.begin(), extent.end() ) );
        }
    };
    mesh( "/two", { GfVec3f( -1, -2, -3 ), GfVec3f( 1, 2, 3.5f ) } );
    mesh( "/one", { GfVec3f( -1 ) } );
    mesh( "/three", { GfVec3f( -1 ), GfVec3f( 0 ), GfVec3f( 1 ) } );
    mesh( "/none", {} );
    UsdGeomXform::Define( stage, SdfPath( "/xform" ) );
    const USDScenePtr root = sceneOf( stage );

    const Imath::Box3d empty;
    EXPECT_EQ( empty.min.x, std::numeric_limits<double>::max() );
    EXPECT_EQ( empty.max.x, -std::numeric_limits<double>::max() );

    const SceneInterfacePtr two = locationAt( root, "/two" );
    EXPECT_TRUE( two->hasBound() );
    EXPECT_EQ( two->readBound( 0 ), Imath::Box3d( Imath::V3d( -1, -2, -3 ), Imath::V3d( 1, 2, 3.5 ) ) );
    for( const char *path : { "/one", "/three", "/none" } )
    {
        // Boundable: the schema declares the extent whether or not a value
        // is authored.
        EXPECT_TRUE( locationAt( root, path )->hasBound() ) << path;
        EXPECT_EQ( locationAt( root, path )->readBound( 0 ), empty ) << path;
    }
    EXPECT_FALSE( locationAt( root, "/xform" )->hasBound() );
    EXPECT_EQ( locationAt( root, "/xform" )->readBound( 0 ), empty );
    EXPECT_FALSE( root->hasBound() );
    EXPECT_EQ( root->readBound( 0 ), empty );
}

TEST( USDSceneTransformTest, sampledExtentsAreReadAtTheTimeCode )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    stage->SetTimeCodesPerSecond( 10 );
    const UsdAttribute extent = UsdGeomMesh::Define( stage, SdfPath( "/m" ) ).CreateExtentAttr();
    extent.Set( VtArray<GfVec3f>{ GfVec3f( 0 ), GfVec3f( 1 ) }, UsdTimeCode( 10 ) );
    extent.Set( VtArray<GfVec3f>{ GfVec3f( 0 ), GfVec3f( 3 ) }, UsdTimeCode( 20 ) );
    const SceneInterfacePtr m = locationAt( sceneOf( stage ), "/m" );
    EXPECT_EQ( m->readBound( 1.5 ).max, Imath::V3d( 2 ) );
    EXPECT_EQ( m->readBound( 2.0 ).max, Imath::V3d( 3 ) );
}

TEST( USDSceneTransformTest, writeBoundAuthorsOneDefaultExtentInSinglePrecision )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/m" ) );
    UsdGeomXform::Define( stage, SdfPath( "/x" ) );
    const USDScenePtr root = sceneOf( stage, 2 );
    const SceneInterfacePtr m = locationAt( root, "/m" );

    m->writeBound( Imath::Box3d( Imath::V3d( -1 ), Imath::V3d( 1 ) ), 1.0 );
    const Imath::Box3d second( Imath::V3d( 0.1, -0.2, 1e-30 ), Imath::V3d( 1.0 / 3.0, 2, 1e300 ) );
    m->writeBound( second, 2.0 );

    EXPECT_EQ( mesh.GetExtentAttr().GetNumTimeSamples(), 0u );
    VtArray<GfVec3f> extent;
    ASSERT_TRUE( mesh.GetExtentAttr().Get( &extent, UsdTimeCode::Default() ) );
    ASSERT_EQ( extent.size(), 2u );
    EXPECT_EQ( extent[0], GfVec3f( 0.1f, -0.2f, 1e-30f ) );
    EXPECT_EQ( extent[1][0], static_cast<float>( 1.0 / 3.0 ) );
    EXPECT_EQ( extent[1][2], std::numeric_limits<float>::infinity() );
    EXPECT_EQ( m->readBound( 5.0 ).min, Imath::V3d( 0.1f, -0.2f, 1e-30f ) );

    // The empty box stays empty.
    m->writeBound( Imath::Box3d(), 0 );
    EXPECT_TRUE( m->readBound( 0 ).isEmpty() );

    // Plain transforms and the root take no bound.
    std::string before;
    stage->GetRootLayer()->ExportToString( &before );
    locationAt( root, "/x" )->writeBound( second, 0 );
    root->writeBound( second, 0 );
    std::string after;
    stage->GetRootLayer()->ExportToString( &after );
    EXPECT_EQ( after, before );
}

} // namespace
