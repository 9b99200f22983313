// USD files that no one here wrote, OpenUSD's own test assets, read as host
// scenes and compared with what the USD API says of the same prims.

#include "USDSceneTestSupport.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/MurmurHash.h"

#include "TamrelScene/SceneInterface.h"

#include "UsdTestAssets.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/primFlags.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/boundable.h>
#include <pxr/usd/usdGeom/imageable.h>
#include <pxr/usd/usdGeom/metrics.h>
#include <pxr/usd/usdGeom/pointInstancer.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xformable.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace USDSceneTest;
using TamrelScene::SceneInterface;
using TamrelScene::SceneInterfacePtr;
using TamrelUSD::USDScene;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

namespace
{

Imath::M44d toImath( const GfMatrix4d &m )
{
    Imath::M44d result;
    for( int i = 0; i < 4; ++i )
    {
        for( int j = 0; j < 4; ++j )
        {
            result[i][j] = m[i][j];
        }
    }
    return result;
}

// Walks every location below `location` alongside the prim USD gives for
// it, comparing children, transforms and bounds at `times` (seconds), and
// counts the locations.
void compareWithUSD( const SceneInterfacePtr &location, const UsdPrim &prim, const std::vector<double> &times,
                     int &count )
{
    ++count;
    const UsdStagePtr stage = prim.GetStage();
    const double timeCodesPerSecond = stage->GetTimeCodesPerSecond();
    ASSERT_EQ( pathText( *location ), prim.GetPath().GetString() );

    // These files hold no tags prim and no typed prims that are not
    // imageable, so every defined child that is active, loaded and concrete
    // is a location.
    std::vector<std::string> expectedChildren;
    for( const UsdPrim &child : prim.GetFilteredChildren( UsdTraverseInstanceProxies( UsdPrimDefaultPredicate ) ) )
    {
        ASSERT_TRUE( child.GetTypeName().IsEmpty() || child.IsA<UsdGeomImageable>() ) << child.GetPath();
        expectedChildren.push_back( child.GetName() );
    }
    SceneInterface::NameList childNames;
    location->childNames( childNames );
    EXPECT_EQ( texts( childNames ), expectedChildren ) << prim.GetPath();

    const bool zUpTopLevel =
        prim.GetParent() && prim.GetParent().IsPseudoRoot() && UsdGeomGetStageUpAxis( stage ) == UsdGeomTokens->z;
    for( double time : times )
    {
        const UsdTimeCode timeCode( time * timeCodesPerSecond );
        Imath::M44d expected;
        if( const UsdGeomXformable xformable{ prim } )
        {
            GfMatrix4d local( 1 );
            bool resets = false;
            xformable.GetLocalTransformation( &local, &resets, timeCode );
            expected = toImath( local );
            if( zUpTopLevel )
            {
                // Z up turned to Y up: (x, y, z) to (y, z, x).
                expected = expected * Imath::M44d( 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1 );
            }
        }
        EXPECT_EQ( location->readTransformAsMatrix( time ), expected ) << prim.GetPath() << " at " << time;

        Imath::Box3d expectedBound;
        const UsdGeomBoundable boundable( prim );
        VtArray<GfVec3f> extent;
        if( boundable && boundable.GetExtentAttr().Get( &extent, timeCode ) && extent.size() == 2 )
        {
            expectedBound = Imath::Box3d( Imath::V3d( extent[0][0], extent[0][1], extent[0][2] ),
                                          Imath::V3d( extent[1][0], extent[1][1], extent[1][2] ) );
        }
        EXPECT_EQ( location->hasBound(), static_cast<bool>( boundable ) ) << prim.GetPath();
        EXPECT_EQ( location->readBound( time ), expectedBound ) << prim.GetPath() << " at " << time;
    }

    for( const Tamrel::InternedString &name : childNames )
    {
        compareWithUSD( location->child( name ), prim.GetChild( TfToken( name.string() ) ), times, count );
    }
}

// Opens `file` both ways and compares every location; gives the number of
// locations.
int compareFile( const std::string &file, const std::vector<double> &times )
{
    const UsdStageRefPtr stage = UsdStage::Open( file );
    EXPECT_TRUE( stage ) << file;
    int count = 0;
    if( stage )
    {
        compareWithUSD( SceneInterface::create( file, Tamrel::IndexedIO::Read ), stage->GetPseudoRoot(), times, count );
    }
    return count;
}

Tamrel::MurmurHash hashOf( const SceneInterfacePtr &scene, SceneInterface::HashType kind, double time )
{
    Tamrel::MurmurHash h;
    scene->hash( kind, time, h );
    return h;
}

TEST( USDSceneUsdAssetsTest, instancedAndInheritedCubes )
{
    TAMREL_USD_TEST_ASSET( dir, "pxr/usd/usdGeom/testenv/testUsdGeomBBoxCache" );
    const std::string file = dir + "/cubeSbdv_instanced.usda";
    EXPECT_GT( compareFile( file, { 0.0, 1.0 / 24, 1.0 } ), 40 );

    const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Read );
    SceneInterface::NameList names;
    root->childNames( names );
    // Classes are abstract: not locations.
    EXPECT_THAT( texts( names ), Not( Contains( "_class_UnitCube" ) ) );
    EXPECT_THAT( texts( names ), Contains( "instanced_parent" ) );

    // The instanced and the uninstanced copy of one source read alike, but
    // only prims inside instances share identities.
    const SceneInterfacePtr instanced = locationAt( root, "/instanced_parent/primWithLocalXform/Child" );
    const SceneInterfacePtr uninstanced = locationAt( root, "/uninstanced_parent/primWithLocalXform/Child" );
    ASSERT_TRUE( instanced && uninstanced );
    EXPECT_EQ( instanced->readTransformAsMatrix( 1.0 ), uninstanced->readTransformAsMatrix( 1.0 ) );
    EXPECT_EQ( instanced->readBound( 1.0 ), uninstanced->readBound( 1.0 ) );
    EXPECT_FALSE( instanced->readBound( 1.0 ).isEmpty() );
    EXPECT_NE( hashOf( instanced, SceneInterface::BoundHash, 1.0 ),
               hashOf( uninstanced, SceneInterface::BoundHash, 1.0 ) );
}

TEST( USDSceneUsdAssetsTest, zUpMeshBounds )
{
    TAMREL_USD_TEST_ASSET( dir, "pxr/usd/usdGeom/testenv/testUsdGeomBBoxCache" );
    const std::string file = dir + "/meshBounds.usda";
    EXPECT_GT( compareFile( file, { 0.0 } ), 3 );

    const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Read );
    // A top-level mesh without transform operations reads the turn to Y up;
    // without an authored extent, it has an empty bound.
    const SceneInterfacePtr mesh = locationAt( root, "/NoExtentButPoints" );
    ASSERT_TRUE( mesh );
    EXPECT_EQ( mesh->readTransformAsMatrix( 0 ), Imath::M44d( 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1 ) );
    EXPECT_TRUE( mesh->hasBound() );
    EXPECT_TRUE( mesh->readBound( 0 ).isEmpty() );
}

TEST( USDSceneUsdAssetsTest, payloadsAndNestedInstances )
{
    TAMREL_USD_TEST_ASSET( dir, "pxr/usd/usd/testenv/testUsdInstancingCpp.testenv" );
    const std::string file = dir + "/root.usda";
    EXPECT_GT( compareFile( file, { 0.0 } ), 10 );

    const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Read );
    // The payload is loaded: what it brings is reached through both
    // instances.
    const SceneInterfacePtr mesh0 = locationAt( root, "/instancer1/Instance0/obj_0/mesh_0" );
    const SceneInterfacePtr mesh1 = locationAt( root, "/instancer1/Instance1/obj_1/mesh_0" );
    ASSERT_TRUE( mesh0 && mesh1 );
    for( int kind = SceneInterface::TransformHash; kind <= SceneInterface::HierarchyHash; ++kind )
    {
        const auto k = static_cast<SceneInterface::HashType>( kind );
        EXPECT_EQ( hashOf( mesh0, k, 1.0 ), hashOf( mesh1, k, 1.0 ) ) << kind;
    }
    // The instances themselves (untyped: no transform, bound or object).
    for( SceneInterface::HashType kind : { SceneInterface::ChildNamesHash, SceneInterface::HierarchyHash } )
    {
        EXPECT_NE( hashOf( locationAt( root, "/instancer1/Instance0" ), kind, 1.0 ),
                   hashOf( locationAt( root, "/instancer1/Instance1" ), kind, 1.0 ) )
            << kind;
    }
}

TEST( USDSceneUsdAssetsTest, collectionsOfEveryKindReadAsUSDComputesThem )
{
    TAMREL_USD_TEST_ASSET( dir, "pxr/usd/usd/testenv/testUsdCollectionAPI" );
    const std::string file = dir + "/Test.usda";
    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Read );
    const SceneInterfacePtr test = locationAt( root, "/CollectionTest" );
    ASSERT_TRUE( test );

    MessageCapture capture;
    EXPECT_THAT( paths( test->readSet( Tamrel::InternedString( "leafGeom" ), false ) ),
                 ElementsAre( "/Geom/Shapes/Cube", "/Geom/Shapes/Cylinder" ) );

    // Whatever the expansion rule, the set holds the prims USD computes,
    // expanded into instances as the locations are, relative to the prim,
    // less what lies outside it (with one warning each). Properties, which
    // some rules take in, are not locations.
    const UsdPrim prim = stage->GetPrimAtPath( SdfPath( "/CollectionTest" ) );
    int outside = 0;
    int properties = 0;
    for( const UsdCollectionAPI &collection : UsdCollectionAPI::GetAllCollections( prim ) )
    {
        std::vector<std::string> expected;
        for( const SdfPath &path : UsdCollectionAPI::ComputeIncludedPaths(
                 collection.ComputeMembershipQuery(), stage, UsdTraverseInstanceProxies( UsdPrimDefaultPredicate ) ) )
        {
            if( !path.IsPrimPath() )
            {
                ++properties;
            }
            else if( path.HasPrefix( prim.GetPath() ) )
            {
                expected.push_back( path.ReplacePrefix( prim.GetPath(), SdfPath::AbsoluteRootPath() ).GetString() );
            }
            else
            {
                ++outside;
            }
        }
        std::sort( expected.begin(), expected.end() );
        EXPECT_EQ( paths( test->readSet( Tamrel::InternedString( collection.GetName().GetString() ), false ) ),
                   expected )
            << collection.GetName();
    }
    EXPECT_GT( properties, 0 );
    EXPECT_EQ( capture.warnings( "USDScene" ).size(), static_cast<std::size_t>( outside ) );

    // A prim whose properties only are in a collection has no member below
    // it.
    const Tamrel::InternedString coneProperties( "coneProperties" );
    EXPECT_TRUE( test->readSet( coneProperties, false ).isEmpty() );
    const SceneInterfacePtr cone = locationAt( root, "/CollectionTest/Geom/Shapes/Cone" );
    ASSERT_TRUE( cone );
    EXPECT_FALSE( cone->hasTag( coneProperties, SceneInterface::EveryTag ) );

    // The expanded collection of the whole of Geom.
    const std::vector<std::string> allGeom = paths( test->readSet( Tamrel::InternedString( "allGeom" ), false ) );
    EXPECT_THAT( allGeom, Contains( "/Geom/Shapes/Sphere/Hemisphere1" ) );
    // With descendants, Geom's own collection of that name joins, beneath
    // Geom.
    const std::vector<std::string> withDescendants =
        paths( test->readSet( Tamrel::InternedString( "allGeom" ), true ) );
    EXPECT_GE( withDescendants.size(), allGeom.size() );
    EXPECT_THAT( texts( test->setNames( false ) ), Contains( "leafGeom" ) );
}

TEST( USDSceneUsdAssetsTest, pointInstancersSet )
{
    TAMREL_USD_TEST_ASSET( dir, "pxr/usd/usdGeom/testenv/testUsdGeomPointInstancer" );
    const std::string file = dir + "/instancer.usda";
    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    std::vector<std::string> expected;
    for( const UsdPrim &prim : stage->Traverse() )
    {
        if( prim.IsA<UsdGeomPointInstancer>() )
        {
            expected.push_back( prim.GetPath().GetString() );
        }
    }
    ASSERT_FALSE( expected.empty() );
    std::sort( expected.begin(), expected.end() );
    const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Read );
    EXPECT_EQ( paths( root->readSet( Tamrel::InternedString( "usd:pointInstancers" ) ) ), expected );
    EXPECT_TRUE( locationAt( root, expected[0] )->hasTag( Tamrel::InternedString( "usd:pointInstancers" ) ) );
}

} // namespace
