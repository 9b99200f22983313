// Objects of USD scene locations, through readers and a writer the tests
// register.

#include "MakeValue.h"
#include "USDSceneTestSupport.h"

#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/SceneInterface.h"

#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/cube.h>
#include <pxr/usd/usdGeom/cylinder.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/xform.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

// Drives a USDScene over an in-memory stage and checks how objects pass between scene locations
// and prims. Each test starts from a fixture that registers callbacks for the test cube and
// cylinder types, authors a small stage and wraps it in a scene. Scene and test share that one
// stage, so a test can author through USD and read through the scene, or write through the scene
// and inspect the prims. Times given to the scene are seconds, which the stage's 24 time codes per
// second turn into sample positions.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace USDSceneTest;
using TamrelScene::SceneInterface;
using TamrelScene::SceneInterfacePtr;
using TamrelUSD::USDScene;
using TamrelUSD::USDScenePtr;
using ::testing::ElementsAre;

// A host class of the tests' own, written as a cube of its size.
namespace USDSceneObjectTestClasses
{

class CubeObject : public Tamrel::Object
{
  public:
    TAMREL_DECLARE_RUNTIMETYPED( CubeObject, Tamrel::Object )
    explicit CubeObject( double size = 1.0 ) : size( size ) {}
    double size;
};

// The name given here is the one expected in the last warning of
// objectsThatCannotBeWrittenAreReported.
TAMREL_DEFINE_RUNTIMETYPED_FUNCTIONS(, CubeObject, 990101, "CubeObject" )

} // namespace USDSceneObjectTestClasses

namespace
{

using USDSceneObjectTestClasses::CubeObject;

// Writes the tests' cube type. Declines cubes of no size, after authoring
// the prim: what a declining writer authored stays.
bool writeCube( const CubeObject *object, const TfWeakPtr<UsdStage> &stage, const SdfPath &path, UsdTimeCode time )
{
    const UsdGeomCube cube = defineTestCube( stage, path );
    if( object->size <= 0 )
    {
        return false;
    }
    // The result of Set is passed on, so a sample that USD refuses counts as a failed write too.
    return cube.CreateSizeAttr().Set( object->size, time );
}

Tamrel::ObjectPtr declineCylinder( UsdGeomCylinder &, UsdTimeCode, const Tamrel::Canceller * )
{
    return nullptr;
}

bool cylinderIsStill( UsdGeomCylinder & )
{
    return false;
}

class USDSceneObjectTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        registerCubeReader();
        TamrelUSD::ObjectAlgo::ReaderDescription<UsdGeomCylinder>( testCylinderType(), &declineCylinder,
                                                                   &cylinderIsStill );
        // The braces matter: with parentheses around a single &writeCube, C++ would parse the
        // statement as the declaration of a reference named writeCube, not as the creation of a
        // description.
        TamrelUSD::ObjectAlgo::WriterDescription<CubeObject>{ &writeCube };

        stage = UsdStage::CreateInMemory();
        stage->SetTimeCodesPerSecond( 24 );
        declareTestTypes( stage );
        const UsdAttribute size = defineTestCube( stage, SdfPath( "/cube" ) ).CreateSizeAttr();
        // At 24 codes per second, codes 24 and 48 are the seconds 1 and 2.
        size.Set( 1.0, UsdTimeCode( 24 ) );
        size.Set( 5.0, UsdTimeCode( 48 ) );
        stage->DefinePrim( SdfPath( "/cylinder" ), testCylinderType() );
        UsdGeomXform::Define( stage, SdfPath( "/xform" ) );
        root = sceneOf( stage, 2 );
    }

    double sizeAt( const char *path, double time ) const
    {
        // The pointer is kept in a local because the cast below yields a raw pointer into the same
        // object.
        const Tamrel::ConstObjectPtr object = locationAt( root, path )->readObject( time );
        const Tamrel::DoubleData *size = Tamrel::runTimeCast<const Tamrel::DoubleData>( object.get() );
        EXPECT_TRUE( size ) << path;
        // The -1 avoids dereferencing null and equals none of the sizes the tests expect, so the
        // caller's comparison fails as well.
        return size ? size->readable() : -1;
    }

    UsdStageRefPtr stage;
    USDScenePtr root;
};

TEST_F( USDSceneObjectTest, objectsAreReadAtTheTimeCode )
{
    EXPECT_TRUE( locationAt( root, "/cube" )->hasObject() );
    EXPECT_EQ( sizeAt( "/cube", 2.0 ), 5.0 );
    // 1.5 seconds is code 36, halfway between the samples, and USD interpolates linearly: 1 + (5 -
    // 1) / 2 = 3.
    EXPECT_EQ( sizeAt( "/cube", 1.5 ), 3.0 );

    // A reader that declines: the location has an object it cannot read.
    EXPECT_TRUE( locationAt( root, "/cylinder" )->hasObject() );
    EXPECT_FALSE( locationAt( root, "/cylinder" )->readObject( 0 ) );

    for( const SceneInterfacePtr &location : { locationAt( root, "/xform" ), SceneInterfacePtr( root ) } )
    {
        EXPECT_FALSE( location->hasObject() );
        EXPECT_FALSE( location->readObject( 0 ) );
    }
}

TEST_F( USDSceneObjectTest, theCancellerReachesTheReader )
{
    // The same read with the same canceller succeeds first, so the exception can be put down to
    // cancel() alone.
    Tamrel::Canceller canceller;
    EXPECT_TRUE( locationAt( root, "/cube" )->readObject( 1.0, &canceller ) );
    canceller.cancel();
    EXPECT_THROW( locationAt( root, "/cube" )->readObject( 1.0, &canceller ), Tamrel::Cancelled );
}

TEST_F( USDSceneObjectTest, primitiveVariablesAreNotReadOnTheirOwn )
{
    // The primvar is really authored, so an empty result means that it was not offered, not that
    // there was nothing to find.
    const UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/mesh" ) );
    UsdGeomPrimvarsAPI( mesh )
        .CreatePrimvar( TfToken( "Cs" ), SdfValueTypeNames->Color3fArray )
        .Set( VtArray<GfVec3f>{ GfVec3f( 1 ) } );
    EXPECT_TRUE(
        locationAt( root, "/mesh" )->readObjectPrimitiveVariables( { Tamrel::InternedString( "Cs" ) }, 0 ).empty() );
}

TEST_F( USDSceneObjectTest, objectsAreWrittenAtTheTimeCode )
{
    const SceneInterfacePtr a = root->createChild( Tamrel::InternedString( "a" ) );
    MessageCapture capture;
    a->writeObject( TestSupport::make<CubeObject>( 3.0 ).get(), 0.5 );
    a->writeObject( TestSupport::make<CubeObject>( 4.0 ).get(), 1.0 );
    EXPECT_TRUE( capture.messages().empty() );

    const UsdGeomCube cube( stage->GetPrimAtPath( SdfPath( "/a" ) ) );
    ASSERT_TRUE( cube );
    std::vector<double> times;
    cube.GetSizeAttr().GetTimeSamples( &times );
    // 0.5 and 1.0 seconds times 24 give codes 12 and 24. Samples stored in seconds would show up
    // here as 0.5 and 1.
    EXPECT_THAT( times, ElementsAre( 12.0, 24.0 ) );
    EXPECT_EQ( sizeAt( "/a", 0.5 ), 3.0 );
}

TEST_F( USDSceneObjectTest, objectsThatCannotBeWrittenAreReported )
{
    const SceneInterfacePtr a = root->createChild( Tamrel::InternedString( "a" ) );
    // The snapshot is taken after createChild, so the prim for /a is already in it and a
    // difference could come only from the two writes below. The declining cube writer must run
    // after the comparison, because it does change the layer.
    std::string before;
    stage->GetRootLayer()->ExportToString( &before );

    MessageCapture capture;
    a->writeObject( TestSupport::make<Tamrel::IntData>( 1 ).get(), 1.5 );
    a->writeObject( nullptr, 2.0 );
    std::string after;
    stage->GetRootLayer()->ExportToString( &after );
    EXPECT_EQ( after, before );

    // A declining writer: reported, and what it authored stays.
    a->writeObject( TestSupport::make<CubeObject>( 0.0 ).get(), 1.0 );
    EXPECT_EQ( stage->GetPrimAtPath( SdfPath( "/a" ) ).GetTypeName(), testCubeType() );

    EXPECT_THAT( capture.warnings( "USDScene::writeObject" ),
                 ElementsAre( "Unable to write IntData to \"/a\" at time 1.5",
                              "Unable to write a null object to \"/a\" at time 2",
                              "Unable to write CubeObject to \"/a\" at time 1" ) );
    // Counts messages of every context, so nothing beyond the three warnings was issued.
    EXPECT_EQ( capture.messages().size(), 3u );
}

} // namespace
