// USD files that no one here wrote, OpenUSD's own test assets, read as host
// scenes and compared with what the USD API says of the same prims.

#include "USDSceneTestSupport.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/MurmurHash.h"

#include "TamrelScene/SceneInterface.h"

#include "UsdTestAssets.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/primFlags.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/primTypeInfo.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/bboxCache.h>
#include <pxr/usd/usdGeom/boundable.h>
#include <pxr/usd/usdGeom/imageable.h>
#include <pxr/usd/usdGeom/metrics.h>
#include <pxr/usd/usdGeom/pointInstancer.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xformCache.h>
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

// Whether USD's prim is a location, by the rule a pipeline reads these files
// with: defined, not the tags prim, and untyped, of a type the install does
// not know, or imageable. (The traversal below only offers defined, active,
// loaded, concrete prims, instance proxies included.)
bool isLocationPrim( const UsdPrim &prim )
{
    return prim.GetName() != TfToken( "lumrinTags" ) &&
           ( prim.GetTypeName().IsEmpty() || prim.GetPrimTypeInfo().GetSchemaType().IsUnknown() ||
             prim.IsA<UsdGeomImageable>() );
}

// Walks every location below `location` alongside the prim USD gives for
// it, comparing children, world transforms (the host's composed from the
// local ones it reads, against USD's, turned to Y up on a Z-up stage) and
// bounds at `times` (seconds), and counts the locations.
void compareWithUSD( const SceneInterfacePtr &location, const UsdPrim &prim, const std::vector<double> &times,
                     const std::vector<Imath::M44d> &parentWorlds, int &count )
{
    ++count;
    const UsdStagePtr stage = prim.GetStage();
    const double timeCodesPerSecond = stage->GetTimeCodesPerSecond();
    ASSERT_EQ( pathText( *location ), prim.GetPath().GetString() );

    std::vector<std::string> expectedChildren;
    for( const UsdPrim &child : prim.GetFilteredChildren( UsdTraverseInstanceProxies( UsdPrimDefaultPredicate ) ) )
    {
        if( isLocationPrim( child ) )
        {
            expectedChildren.push_back( child.GetName() );
        }
    }
    SceneInterface::NameList childNames;
    location->childNames( childNames );
    EXPECT_EQ( texts( childNames ), expectedChildren ) << prim.GetPath();

    const Imath::M44d turn = UsdGeomGetStageUpAxis( stage ) == UsdGeomTokens->z
                                 ? Imath::M44d( 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1 )
                                 : Imath::M44d();
    std::vector<Imath::M44d> worlds;
    for( std::size_t i = 0; i < times.size(); ++i )
    {
        const double time = times[i];
        const UsdTimeCode timeCode( time * timeCodesPerSecond );
        const Imath::M44d world = location->readTransformAsMatrix( time ) * parentWorlds[i];
        worlds.push_back( world );
        if( !prim.IsPseudoRoot() )
        {
            const Imath::M44d expected =
                toImath( UsdGeomXformCache( timeCode ).GetLocalToWorldTransform( prim ) ) * turn;
            EXPECT_TRUE( world.equalWithAbsError( expected, 1e-9 ) ) << prim.GetPath() << " at " << time;
        }

        // USD's own bound of the prim: its authored extent, else the extent
        // of its geometry as it stands; an inverted box bounds nothing.
        Imath::Box3d expectedBound;
        const UsdGeomBoundable boundable( prim );
        VtArray<GfVec3f> extent;
        if( boundable && boundable.ComputeExtent( timeCode, &extent ) && extent.size() == 2 &&
            extent[0][0] <= extent[1][0] && extent[0][1] <= extent[1][1] && extent[0][2] <= extent[1][2] )
        {
            expectedBound = Imath::Box3d( Imath::V3d( extent[0][0], extent[0][1], extent[0][2] ),
                                          Imath::V3d( extent[1][0], extent[1][1], extent[1][2] ) );
        }
        EXPECT_EQ( location->hasBound(), static_cast<bool>( boundable ) ) << prim.GetPath();
        EXPECT_EQ( location->readBound( time ), expectedBound ) << prim.GetPath() << " at " << time;
    }

    for( const Tamrel::InternedString &name : childNames )
    {
        compareWithUSD( location->child( name ), prim.GetChild( TfToken( name.string() ) ), times, worlds, count );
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
        compareWithUSD( SceneInterface::create( file, Tamrel::IndexedIO::Read ), stage->GetPseudoRoot(), times,
                        std::vector<Imath::M44d>( times.size() ), count );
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
    // without an authored extent it is bounded by its points, as USD's
    // bounding-box cache bounds it, and without points it has no bound.
    const SceneInterfacePtr mesh = locationAt( root, "/NoExtentButPoints" );
    ASSERT_TRUE( mesh );
    EXPECT_EQ( mesh->readTransformAsMatrix( 0 ), Imath::M44d( 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1 ) );
    EXPECT_TRUE( mesh->hasBound() );
    const UsdStageRefPtr stage = UsdStage::Open( file );
    UsdGeomBBoxCache cache( UsdTimeCode( 0 ), { UsdGeomTokens->default_ }, /* useExtentsHint */ false );
    const GfRange3d usdBound =
        cache.ComputeUntransformedBound( stage->GetPrimAtPath( SdfPath( "/NoExtentButPoints" ) ) ).GetRange();
    ASSERT_FALSE( usdBound.IsEmpty() );
    const GfVec3d min = usdBound.GetMin(), max = usdBound.GetMax();
    EXPECT_EQ( mesh->readBound( 0 ),
               Imath::Box3d( Imath::V3d( min[0], min[1], min[2] ), Imath::V3d( max[0], max[1], max[2] ) ) );
    EXPECT_TRUE( locationAt( root, "/NoExtentEmptyPoints" )->readBound( 0 ).isEmpty() );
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

TEST( USDSceneUsdAssetsTest, lightsAndTheirSubtreesAreLocations )
{
    struct Case
    {
        const char *dir;
        const char *file;
    };
    const Case cases[] = {
        { "pxr/usd/usdLux/testenv/testUsdLuxLightListAPI", "root.usda" },
        { "pxr/usd/usdLux/testenv/testUsdLuxLightListAPI", "torch.usda" },
        { "pxr/usd/usdLux/testenv/testUsdLuxLinkingAPI", "linking_example.usda" },
    };
    for( const Case &c : cases )
    {
        int lightsFound = 0;
        TAMREL_USD_TEST_ASSET( dir, c.dir );
        const std::string file = dir + "/" + c.file;
        EXPECT_GT( compareFile( file, { 0.0 } ), 1 ) << c.file;

        // Every light USD finds is reached from the root.
        const UsdStageRefPtr stage = UsdStage::Open( file );
        const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Read );
        for( const UsdPrim &prim : stage->Traverse( UsdTraverseInstanceProxies( UsdPrimDefaultPredicate ) ) )
        {
            if( TfStringEndsWith( prim.GetTypeName().GetString(), "Light" ) )
            {
                EXPECT_TRUE( locationAt( root, prim.GetPath().GetString() ) ) << c.file << " " << prim.GetPath();
                ++lightsFound;
            }
        }
        EXPECT_GT( lightsFound, 0 ) << c.file;
    }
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
