// Transforms (with the Z-up turn of top-level prims) and bounds of USD scene
// locations, and the conversion of host seconds to time codes they use.

#include "MakeValue.h"
#include "SkinnedTriangle.h"
#include "USDSceneTestSupport.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/MurmurHash.h"
#include "Tamrel/TypedData.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/vec3d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/errorMark.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/bboxCache.h>
#include <pxr/usd/usdGeom/cube.h>
#include <pxr/usd/usdGeom/imageable.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/metrics.h>
#include <pxr/usd/usdGeom/points.h>
#include <pxr/usd/usdGeom/scope.h>
#include <pxr/usd/usdGeom/sphere.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xform.h>
#include <pxr/usd/usdGeom/xformCache.h>
#include <pxr/usd/usdGeom/xformOp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <vector>

// Checks the transforms, bounds and hashes that scene locations give against matrices worked out
// by hand or against USD's own computation on the same stage. Matrices act on row vectors, so a
// local transform stands to the left of its parent's and the turn from Z-up to Y-up comes last, on
// the right. The writing tests open the scene with mode 2, write through a location and look at
// the result both on the stage and through the scene; they compare the layer's text before and
// after calls that must change nothing. Stages that set no rate run at USD's 24 time codes per
// second.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace USDSceneTest;
using TamrelScene::SceneInterface;
using TamrelScene::SceneInterfacePtr;
using TamrelUSD::USDScene;
using TamrelUSD::USDScenePtr;

namespace
{

// Spells a matrix out row by row, with the translation in the last row. The argument must hold
// four rows of four numbers, as they are read without a check.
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
    // A new Imath matrix is the identity, so only the last row changes.
    Imath::M44d m;
    m.setTranslation( Imath::V3d( x, y, z ) );
    return m;
}

// A point (x, y, z) becomes (y, z, x): the old Z axis ends up along Y. The entries are only 0 and
// 1, so products with it merely reorder numbers and can be compared exactly.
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
        // The root itself stays at the identity on all stages; the turn belongs to the locations
        // right below it.
        EXPECT_EQ( root->readTransformAsMatrix( 0 ), Imath::M44d() ) << label;
        EXPECT_EQ( locationAt( root, "/identity" )->readTransformAsMatrix( 0 ),
                   c.corrected ? g_zUpToYUp : Imath::M44d() )
            << label;
        EXPECT_EQ( locationAt( root, "/identity/child" )->readTransformAsMatrix( 0 ), Imath::M44d() ) << label;

        const Imath::M44d moved = locationAt( root, "/moved" )->readTransformAsMatrix( 0 );
        // The prim's own translation applies first and the turn after it. The other order would
        // leave (1, 2, 3) in the last row instead of the (2, 3, 1) checked below.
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

// A scene remembers its stage's up axis, and must see the caller change it.
TEST( USDSceneTransformTest, anUpAxisChangedAfterReadingTurnsTheNextRead )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    UsdGeomXform::Define( stage, SdfPath( "/top" ) );
    const USDScenePtr root = sceneOf( stage );
    const SceneInterfacePtr top = locationAt( root, "/top" );
    EXPECT_EQ( top->readTransformAsMatrix( 0 ), Imath::M44d() );
    // The scene was made and read before any axis was authored. Going to Z, back to Y and to Z
    // again shows that neither answer sticks, and the same location object is used throughout.
    for( const char *upAxis : { "Z", "Y", "Z" } )
    {
        ASSERT_TRUE( UsdGeomSetStageUpAxis( stage, TfToken( upAxis ) ) );
        // The expected result follows what the stage now reports, not the text in the loop.
        const bool turned = UsdGeomGetStageUpAxis( stage ) == UsdGeomTokens->z;
        EXPECT_EQ( top->readTransformAsMatrix( 0 ), turned ? g_zUpToYUp : Imath::M44d() ) << upAxis;
    }
}

TEST( USDSceneTransformTest, readsAtSecondsTimesTimeCodesPerSecond )
{
    // 12.5 makes some of the times fall between whole time codes: 0.5 s is time code 6.25, so x
    // must be 6.25.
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
        // Both ways of reading the transform must give the very same matrix, here at one second.
        EXPECT_EQ( data->readable(), a->readTransformAsMatrix( 1.0 ) );
    }
}

// The host world transform of every location below `location`, composed
// from the local transforms the scene reads, against USD's world transform
// of the same prim (turned by `turn` on the right) at time code `code`.
void expectWorldTransformsAsUSDComputesThem( const SceneInterface &location, const Imath::M44d &parentWorld,
                                             const UsdStagePtr &stage, const Imath::M44d &turn, double seconds,
                                             double code, std::size_t &count )
{
    // Walks the hierarchy depth first, carrying the composed world matrix down. The caller passes
    // the identity for the root and a count that starts at zero and is shared by the whole
    // recursion.
    SceneInterface::NameList names;
    location.childNames( names );
    for( const Tamrel::InternedString &name : names )
    {
        const TamrelScene::ConstSceneInterfacePtr child = location.child( name );
        // Row vectors pass through the child's transform first, then the parent's. For a prim that
        // resets the stack, the scene's local matrix therefore has to undo the parent's for this
        // product to come out right.
        const Imath::M44d world = child->readTransformAsMatrix( seconds ) * parentWorld;
        const std::string path = pathText( *child );
        // The schema object tests false for an untyped prim, which is what picks the transform
        // cache below.
        const UsdGeomImageable imageable( stage->GetPrimAtPath( SdfPath( path ) ) );
        // Untyped prims have no transform of their own: their parent's.
        const GfMatrix4d usdWorld = imageable
                                        ? imageable.ComputeLocalToWorldTransform( UsdTimeCode( code ) )
                                        : UsdGeomXformCache( UsdTimeCode( code ) )
                                              .GetLocalToWorldTransform( stage->GetPrimAtPath( SdfPath( path ) ) );
        // USD's world knows nothing of the turn, so it is applied once, after everything else.
        const Imath::M44d expected = toImath( usdWorld ) * turn;
        // Undoing and reapplying a parent's scale or rotation rounds, so the matrices are compared
        // within a small tolerance.
        EXPECT_TRUE( world.equalWithAbsError( expected, 1e-9 ) ) << path << " at " << code << "\n"
                                                                 << world << "\n"
                                                                 << expected;
        // Lets the caller see that the walk really reached every location, since an empty list of
        // children would otherwise pass without a single comparison.
        ++count;
        expectWorldTransformsAsUSDComputesThem( *child, world, stage, turn, seconds, code, count );
    }
}

TEST( USDSceneTransformTest, locationsSitWhereUSDPutsThemInTheWorld )
{
    // Prims that reset the transform stack below moving and scaled parents,
    // under a top-level Scope and an untyped prim, nested, inside an
    // instance and at the top level; on Y-up and Z-up stages.
    const std::string layer = R"(#usda 1.0
(
    timeCodesPerSecond = 24
)
def Xform "moving"
{
    double3 xformOp:translate.timeSamples = { 0: (1, 0, 0), 24: (3, 2, 1) }
    float3 xformOp:scale = (2, 2, 2)
    uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:scale"]

    def Xform "reset"
    {
        double3 xformOp:translate = (0, 5, 0)
        uniform token[] xformOpOrder = ["!resetXformStack!", "xformOp:translate"]

        def Xform "below"
        {
            double3 xformOp:rotateXYZ = (0, 0, 90)
            uniform token[] xformOpOrder = ["xformOp:rotateXYZ"]

            def Xform "resetAgain"
            {
                double3 xformOp:translate.timeSamples = { 0: (0, 0, 1), 24: (0, 0, 7) }
                uniform token[] xformOpOrder = ["!resetXformStack!", "xformOp:translate"]
            }
        }
    }

    def Xform "plain"
    {
        double3 xformOp:translate = (1, 1, 1)
        uniform token[] xformOpOrder = ["xformOp:translate"]
    }
}

def Xform "topReset"
{
    double3 xformOp:translate = (4, 0, 0)
    uniform token[] xformOpOrder = ["!resetXformStack!", "xformOp:translate"]
}

def Scope "scope"
{
    def Xform "inScope"
    {
        double3 xformOp:translate = (0, 0, 3)
        uniform token[] xformOpOrder = ["xformOp:translate"]

        def Xform "resetInScope"
        {
            double3 xformOp:rotateXYZ = (45, 0, 0)
            uniform token[] xformOpOrder = ["!resetXformStack!", "xformOp:rotateXYZ"]
        }
    }
}

def "untyped"
{
    def Mesh "mesh"
    {
        double3 xformOp:translate = (1, 2, 3)
        uniform token[] xformOpOrder = ["xformOp:translate"]
    }
}

class Xform "prototype"
{
    def Xform "held"
    {
        double3 xformOp:translate = (0, 1, 0)
        uniform token[] xformOpOrder = ["!resetXformStack!", "xformOp:translate"]
    }
}

def Xform "instances"
{
    def Xform "one" (
        instanceable = true
        references = </prototype>
    )
    {
        double3 xformOp:translate = (10, 0, 0)
        uniform token[] xformOpOrder = ["xformOp:translate"]
    }

    def Xform "two" (
        instanceable = true
        references = </prototype>
    )
    {
        double3 xformOp:translate = (20, 0, 0)
        uniform token[] xformOpOrder = ["xformOp:translate"]
    }
}
)";
    // Take "/moving/reset" at time 0 on the Y-up stage: USD puts it at (0, 5, 0), while its parent
    // scales by 2 and moves by (1, 0, 0). Its local translation must then read (-0.5, 2.5, 0), as
    // 2 * (-0.5, 2.5, 0) + (1, 0, 0) gives (0, 5, 0) again.
    for( const char *upAxis : { "Y", "Z" } )
    {
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        ASSERT_TRUE( stage->GetRootLayer()->ImportFromString( layer ) );
        UsdGeomSetStageUpAxis( stage, TfToken( upAxis ) );
        const USDScenePtr root = sceneOf( stage );
        const Imath::M44d turn = std::string( upAxis ) == "Z" ? g_zUpToYUp : Imath::M44d();
        // The two middle times lie between the samples at 0 and 24, so the moving parents and the
        // reset prims below them are compared on interpolated values too.
        for( double code : { 0.0, 7.0, 12.5, 24.0 } )
        {
            std::size_t count = 0;
            expectWorldTransformsAsUSDComputesThem( *root, Imath::M44d(), stage, turn, code / 24.0, code, count );
            // Five locations from "moving" down, one for "topReset", three under "scope", two
            // under "untyped" and five under "instances", where "held" appears once in each
            // instance. The class "prototype" is not a location.
            EXPECT_EQ( count, 16u ) << upAxis;
        }
        // The turn of a top-level location that is no transform is a
        // transform of its own, never varying.
        const SceneInterfacePtr scope = locationAt( root, "/scope" );
        // A Scope has no transform operations, so all that is left to read is the turn, or the
        // identity on the Y-up stage.
        EXPECT_EQ( scope->readTransformAsMatrix( 0 ), turn ) << upAxis;
        Tamrel::MurmurHash atZero, atOne;
        scope->hash( SceneInterface::TransformHash, 0.0, atZero );
        scope->hash( SceneInterface::TransformHash, 1.0, atOne );
        EXPECT_EQ( atZero, atOne );
        Tamrel::MurmurHash rootHash;
        root->hash( SceneInterface::TransformHash, 0.0, rootHash );
        // On the Z-up stage the turn must show in the hash; on the Y-up one the scope hashes just
        // like the untransformed root.
        EXPECT_EQ( atZero != rootHash, std::string( upAxis ) == "Z" );
    }
}

TEST( USDSceneTransformTest, transformHashesOfPrimsThatResetTheStackFollowTheirAncestors )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    UsdGeomXform::Define( stage, SdfPath( "/still" ) );
    const UsdGeomXformOp moving = UsdGeomXform::Define( stage, SdfPath( "/moving" ) ).AddTranslateOp();
    // The parent slides from the origin to (1, 1, 1) over 24 frames, while none of the children
    // created below has samples of its own.
    moving.Set( GfVec3d( 0 ), UsdTimeCode( 0 ) );
    moving.Set( GfVec3d( 1 ), UsdTimeCode( 24 ) );
    for( const char *path : { "/still/reset", "/moving/reset", "/moving/plain" } )
    {
        const UsdGeomXform xform = UsdGeomXform::Define( stage, SdfPath( path ) );
        // The path's name decides: the two "reset" prims discard what they inherit, "plain" does
        // not.
        xform.SetResetXformStack( std::string( path ).find( "reset" ) != std::string::npos );
        xform.AddTranslateOp().Set( GfVec3d( 0, 1, 0 ) );
    }
    const USDScenePtr root = sceneOf( stage );
    struct Case
    {
        const char *path;
        bool varies;
    };
    // A plain child of a moving parent keeps its local transform; one that
    // resets the stack is read relative to the parent, and moves with it.
    for( const Case &c :
         { Case{ "/still/reset", false }, Case{ "/moving/reset", true }, Case{ "/moving/plain", false } } )
    {
        const SceneInterfacePtr location = locationAt( root, c.path );
        Tamrel::MurmurHash a, b;
        // The two times are frames 6 and 12, where the moving parent stands at 0.25 and 0.5 on
        // each axis. "/moving/reset" is thus at (-0.25, 0.75, -0.25) and then (-0.5, 0.5, -0.5)
        // relative to it.
        location->hash( SceneInterface::TransformHash, 0.25, a );
        location->hash( SceneInterface::TransformHash, 0.5, b );
        EXPECT_EQ( a != b, c.varies ) << c.path;
        // The matrix must vary in exactly the cases where the hash does. A hash that stayed the
        // same while the matrix moved would tell a host that its old result still holds.
        EXPECT_EQ( location->readTransformAsMatrix( 0.25 ) != location->readTransformAsMatrix( 0.5 ), c.varies )
            << c.path;
    }
}

TEST( USDSceneTransformTest, writeTransformAuthorsOneMatrixOperation )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    stage->SetTimeCodesPerSecond( 30 );
    const UsdGeomXform xform = UsdGeomXform::Define( stage, SdfPath( "/a" ) );
    // These two operations are there to be replaced: after the write, a single matrix must be all
    // that is left in the order.
    xform.AddTranslateOp().Set( GfVec3d( 1, 2, 3 ) );
    xform.AddRotateXYZOp().Set( GfVec3f( 10, 20, 30 ) );
    UsdGeomScope::Define( stage, SdfPath( "/scope" ) );

    const USDScenePtr root = sceneOf( stage, 2 );
    const SceneInterfacePtr a = locationAt( root, "/a" );
    // A quarter turn about Z with a translation of (5, 6, 7), so that a transposed or partly
    // written matrix would not compare equal.
    const Imath::M44d m = rows( { { 0, 1, 0, 0 }, { -1, 0, 0, 0 }, { 0, 0, 1, 0 }, { 5, 6, 7, 1 } } );
    a->writeTransform( TestSupport::make<Tamrel::M44dData>( m ).get(), 2.0 );

    // Starts as true so that the false expected below has to come from USD.
    bool resetsXformStack = true;
    const std::vector<UsdGeomXformOp> ops = xform.GetOrderedXformOps( &resetsXformStack );
    ASSERT_EQ( ops.size(), 1u );
    EXPECT_FALSE( resetsXformStack );
    EXPECT_EQ( ops[0].GetOpType(), UsdGeomXformOp::TypeTransform );
    EXPECT_EQ( ops[0].GetName(), TfToken( "xformOp:transform" ) );
    std::vector<double> times;
    ops[0].GetTimeSamples( &times );
    // 2 seconds at 30 time codes per second is 60, and no other sample may be authored.
    EXPECT_THAT( times, ::testing::ElementsAre( 60.0 ) );
    EXPECT_EQ( a->readTransformAsMatrix( 2.0 ), m );

    // Other data, prims that cannot be transformed and the root are left as
    // they are.
    std::string layerBefore;
    // The whole layer is kept as text, so even a stray sample or an empty operation would show in
    // the comparison at the end.
    stage->GetRootLayer()->ExportToString( &layerBefore );
    // These writes use 3 seconds, where "/a" has no sample yet, so one that went through would add
    // to the layer. A float matrix is refused like any other type: only double matrix data is
    // written.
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

// A mesh without an authored extent is bounded as USD's extent plugins bound
// it (the reader finds the point-based function without USD's registry),
// at sample times and between them, and with no points it has no bound; a
// mesh of a type derived from Mesh, a Points prim with widths and a cube
// still go through USD's registry.
TEST( USDSceneTransformTest, meshesWithoutExtentsAreBoundedAsUsdsPluginsBoundThem )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const UsdGeomMesh moving = UsdGeomMesh::Define( stage, SdfPath( "/moving" ) );
    // Halfway between the samples, at frame 2, the points are (-2, 0, 0.5) and (1.5, 4, 3), which
    // makes a box that neither sample has.
    moving.CreatePointsAttr().Set( VtVec3fArray{ { 0, 0, 0 }, { 1, 2, 3 } }, UsdTimeCode( 1 ) );
    moving.CreatePointsAttr().Set( VtVec3fArray{ { -4, 0, 1 }, { 2, 6, 3 } }, UsdTimeCode( 3 ) );
    const UsdGeomMesh still = UsdGeomMesh::Define( stage, SdfPath( "/still" ) );
    still.CreatePointsAttr().Set( VtVec3fArray{ { -1, -1, -1 }, { 0.5f, 0.25f, 2 } } );
    // One mesh has no points value at all and the next an authored but empty array; both must end
    // up without a bound.
    UsdGeomMesh::Define( stage, SdfPath( "/noPoints" ) );
    UsdGeomMesh::Define( stage, SdfPath( "/emptyPoints" ) ).CreatePointsAttr().Set( VtVec3fArray() );
    const UsdGeomPoints points = UsdGeomPoints::Define( stage, SdfPath( "/points" ) );
    points.CreatePointsAttr().Set( VtVec3fArray{ { 0, 0, 0 }, { 1, 1, 1 } } );
    // Widths are diameters: the second point reaches 1 unit around (1, 1, 1), so the box goes up
    // to 2, and the first takes it down to -0.25.
    points.CreateWidthsAttr().Set( VtFloatArray{ 0.5f, 2.0f } );
    UsdGeomCube::Define( stage, SdfPath( "/cube" ) ).CreateSizeAttr().Set( 3.0 );
    const USDScenePtr root = sceneOf( stage );

    for( const char *path : { "/moving", "/still", "/noPoints", "/emptyPoints", "/points", "/cube" } )
    {
        const SceneInterfacePtr location = locationAt( root, path );
        const UsdGeomBoundable boundable( stage->GetPrimAtPath( SdfPath( path ) ) );
        // Frames 0 and 4 lie outside the samples, where USD holds the first and the last one; 2
        // and 2.5 lie between them.
        for( const double frame : { 0.0, 1.0, 2.0, 2.5, 3.0, 4.0 } )
        {
            Imath::Box3d expected;
            VtVec3fArray extent;
            // For geometry without points USD can answer with an inverted range, its minimum above
            // its maximum. Such an answer is passed over, and the expected box stays empty as it
            // was constructed.
            if( UsdGeomBoundable::ComputeExtentFromPlugins( boundable, UsdTimeCode( frame ), &extent ) &&
                extent.size() == 2 && extent[0][0] <= extent[1][0] )
            {
                expected = Imath::Box3d( Imath::V3d( extent[0][0], extent[0][1], extent[0][2] ),
                                         Imath::V3d( extent[1][0], extent[1][1], extent[1][2] ) );
            }
            EXPECT_EQ( location->readBound( frame / 24.0 ), expected ) << path << " at frame " << frame;
        }
    }
    // Guards against a bound that ignores time.
    EXPECT_NE( locationAt( root, "/moving" )->readBound( 2.0 / 24.0 ),
               locationAt( root, "/moving" )->readBound( 1.0 / 24.0 ) );
    EXPECT_TRUE( locationAt( root, "/noPoints" )->readBound( 0 ).isEmpty() );
}

TEST( USDSceneTransformTest, boundsAreAuthoredExtentsOfTwoPoints )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const auto mesh = [&stage]( const char *path, const std::vector<GfVec3f> &extent )
    {
        const UsdGeomMesh m = UsdGeomMesh::Define( stage, SdfPath( path ) );
        // An empty list means that no extent is authored at all, which differs from authoring an
        // empty array.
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
    // Imath's empty box is inverted, with its minimum at the largest double and its maximum at the
    // lowest. The reads below must give exactly this, not a box of zero size at the origin.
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
        // An extent of one or three points is no box, and "/none" has no points to compute one
        // from, so all three read as empty although they can have a bound.
        EXPECT_EQ( locationAt( root, path )->readBound( 0 ), empty ) << path;
    }
    // Xforms and the root do not report a bound gathered from their children.
    EXPECT_FALSE( locationAt( root, "/xform" )->hasBound() );
    EXPECT_EQ( locationAt( root, "/xform" )->readBound( 0 ), empty );
    EXPECT_FALSE( root->hasBound() );
    EXPECT_EQ( root->readBound( 0 ), empty );
}

// Without an authored extent the bound is the one USD gives the geometry as
// it stands, not the schema's fallback: the unit box bounds a sphere of
// radius 1 only.
TEST( USDSceneTransformTest, boundsWithoutAnAuthoredExtentAreUSDsComputedOnes )
{
    // A rate with no exact binary value, so going from frames to seconds and back has to cope with
    // rounding.
    const double fps = 24000.0 / 1001.0;
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    stage->SetTimeCodesPerSecond( fps );
    UsdGeomSphere::Define( stage, SdfPath( "/sphere" ) ).CreateRadiusAttr().Set( 2.0 );
    const UsdAttribute radius = UsdGeomSphere::Define( stage, SdfPath( "/growing" ) ).CreateRadiusAttr();
    for( int frame = 1; frame <= 48; ++frame )
    {
        // The radius is different at every frame, from 0.5 at frame 1 to 24 at frame 48, so a
        // bound taken from the wrong frame shows.
        radius.Set( 0.5 * frame, UsdTimeCode( frame ) );
    }
    UsdGeomCube::Define( stage, SdfPath( "/cube" ) ).CreateSizeAttr().Set( 4.0 );
    const UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/mesh" ) );
    mesh.CreatePointsAttr().Set( VtArray<GfVec3f>{ GfVec3f( -1, 0, 2 ), GfVec3f( 3, 5, -4 ) } );
    const UsdGeomPoints points = UsdGeomPoints::Define( stage, SdfPath( "/points" ) );
    points.CreatePointsAttr().Set( VtArray<GfVec3f>{ GfVec3f( 0 ), GfVec3f( 1, 2, 3 ) } );
    points.CreateWidthsAttr().Set( VtArray<float>{ 1.0f, 3.0f } );
    const USDScenePtr root = sceneOf( stage );

    for( int frame = 1; frame <= 48; ++frame )
    {
        const double seconds = frame / fps;
        // Without the extents hint the cache works from the geometry's own extents. Only the
        // default purpose is included, which is the one these prims have.
        UsdGeomBBoxCache cache( UsdTimeCode( frame ), { UsdGeomTokens->default_ }, /* useExtentsHint */ false );
        for( const char *path : { "/sphere", "/growing", "/cube", "/mesh", "/points" } )
        {
            // The untransformed bound is in the prim's own space, as readBound() gives it.
            const GfRange3d usd = cache.ComputeUntransformedBound( stage->GetPrimAtPath( SdfPath( path ) ) ).GetRange();
            // Every shape here has a size, so an empty range would mean that there is nothing to
            // compare with.
            ASSERT_FALSE( usd.IsEmpty() ) << path;
            const GfVec3d min = usd.GetMin(), max = usd.GetMax();
            EXPECT_EQ( locationAt( root, path )->readBound( seconds ),
                       Imath::Box3d( Imath::V3d( min[0], min[1], min[2] ), Imath::V3d( max[0], max[1], max[2] ) ) )
                << path << " at frame " << frame;
        }
    }

    // The computed bound of an animated shape changes with its parameters,
    // so its hash does too; a still one's does not.
    const auto boundHash = [&root]( const char *path, double seconds )
    {
        Tamrel::MurmurHash h;
        locationAt( root, path )->hash( SceneInterface::BoundHash, seconds, h );
        return h;
    };
    // The radius is 0.5 at the first time and 1 at the second, so the boxes differ and the hashes
    // must as well.
    EXPECT_NE( boundHash( "/growing", 1 / fps ), boundHash( "/growing", 2 / fps ) );
    EXPECT_EQ( boundHash( "/sphere", 1 / fps ), boundHash( "/sphere", 2 / fps ) );
}

// A skeleton whose animation leaves a joint without a transform, and which
// has no rest transforms to fill it in, has no joint transforms for USD to
// bound it by: it has no bound, with a warning saying why, and no error
// fails the reading of the rest of the file (USD's own baking reads it).
TEST( USDSceneTransformTest, boundsUSDCannotComputeAreLeftOutWithAWarning )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    ASSERT_TRUE( stage->GetRootLayer()->ImportFromString( TestSupport::sparseSkeletonLayer() ) );
    const USDScenePtr root = sceneOf( stage );
    for( const double frame : { 1.0, 1.5, 2.0 } )
    {
        // Both the capture and the error mark are new for each time, so the checks below ask for
        // one warning per read and not one for the whole scene.
        MessageCapture capture;
        TfErrorMark errors;
        EXPECT_TRUE( locationAt( root, "/root/skel" )->readBound( frame / 24.0 ).isEmpty() );
        // Whatever USD raises while it tries must not be left behind as an error; the warning
        // alone reports it.
        EXPECT_TRUE( errors.IsClean() );
        const std::vector<std::string> warnings = capture.warnings( "USDScene" );
        // Stops here if there is no warning, since the next check takes the first one.
        ASSERT_EQ( warnings.size(), 1u );
        EXPECT_THAT( warnings[0],
                     ::testing::HasSubstr( "\"/root/skel\" has no bound: USD cannot compute its extent" ) );
        // The rest of the file reads.
        EXPECT_EQ( locationAt( root, "/root/mesh" )->readBound( frame / 24.0 ),
                   Imath::Box3d( Imath::V3d( 0 ), Imath::V3d( 1, 2, 0 ) ) );
    }
}

TEST( USDSceneTransformTest, sampledExtentsAreReadAtTheTimeCode )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    stage->SetTimeCodesPerSecond( 10 );
    const UsdAttribute extent = UsdGeomMesh::Define( stage, SdfPath( "/m" ) ).CreateExtentAttr();
    extent.Set( VtArray<GfVec3f>{ GfVec3f( 0 ), GfVec3f( 1 ) }, UsdTimeCode( 10 ) );
    extent.Set( VtArray<GfVec3f>{ GfVec3f( 0 ), GfVec3f( 3 ) }, UsdTimeCode( 20 ) );
    const SceneInterfacePtr m = locationAt( sceneOf( stage ), "/m" );
    // 1.5 s at 10 time codes per second is 15, halfway between the samples, so the maximum is
    // halfway between 1 and 3.
    EXPECT_EQ( m->readBound( 1.5 ).max, Imath::V3d( 2 ) );
    EXPECT_EQ( m->readBound( 2.0 ).max, Imath::V3d( 3 ) );
}

TEST( USDSceneTransformTest, writeBoundAuthorsExtentsAtTheTimeCodeInSinglePrecision )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    stage->SetTimeCodesPerSecond( 25 );
    const UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/m" ) );
    UsdGeomXform::Define( stage, SdfPath( "/x" ) );
    const USDScenePtr root = sceneOf( stage, 2 );
    const SceneInterfacePtr m = locationAt( root, "/m" );

    const Imath::Box3d first( Imath::V3d( -1 ), Imath::V3d( 1 ) );
    // Chosen for what single precision does to it: 0.1, -0.2 and a third are rounded, 1e-30 still
    // fits, and 1e300 is beyond its range.
    const Imath::Box3d second( Imath::V3d( 0.1, -0.2, 1e-30 ), Imath::V3d( 1.0 / 3.0, 2, 1e300 ) );
    m->writeBound( first, 1.0 );
    // 1.16 s at 25 fps lands a hair below frame 29 when multiplied.
    m->writeBound( second, 1.16 );

    std::vector<double> times;
    mesh.GetExtentAttr().GetTimeSamples( &times );
    // The exact comparison also shows that the second write landed on 29 itself and added a sample
    // instead of replacing the first.
    EXPECT_EQ( times, ( std::vector<double>{ 25.0, 29.0 } ) );
    // Only samples are authored: at the default time the extent has no value.
    EXPECT_FALSE( mesh.GetExtentAttr().Get( static_cast<VtArray<GfVec3f> *>( nullptr ), UsdTimeCode::Default() ) );

    // Each box is what USD's bound computation finds at its frame.
    UsdGeomBBoxCache cache( UsdTimeCode( 25 ), { UsdGeomTokens->default_ } );
    EXPECT_EQ( cache.ComputeUntransformedBound( mesh.GetPrim() ).GetRange().GetMax(), GfVec3d( 1 ) );
    // The cache keeps bounds for one time, so it must be moved to frame 29 before it is asked
    // again.
    cache.SetTime( UsdTimeCode( 29 ) );
    const GfRange3d range = cache.ComputeUntransformedBound( mesh.GetPrim() ).GetRange();
    // The values went through float on their way to the layer, so the expected ones are floats
    // widened to double. Comparing with the double 0.1 would fail.
    EXPECT_EQ( range.GetMin(), GfVec3d( GfVec3f( 0.1f, -0.2f, 1e-30f ) ) );
    EXPECT_EQ( range.GetMax()[0], static_cast<double>( static_cast<float>( 1.0 / 3.0 ) ) );
    // The 1e300 written comes back as infinity rather than as the largest float.
    EXPECT_EQ( range.GetMax()[2], std::numeric_limits<double>::infinity() );
    EXPECT_EQ( m->readBound( 1.0 ), first );
    // The scene reads back the rounded numbers too, not the doubles that were passed in.
    EXPECT_EQ( m->readBound( 1.16 ).min, Imath::V3d( 0.1f, -0.2f, 1e-30f ) );

    // The empty box stays empty.
    m->writeBound( Imath::Box3d(), 0 );
    // An empty box must not come back as a real one once its huge inverted corners have been
    // through single precision.
    EXPECT_TRUE( m->readBound( 0 ).isEmpty() );

    // Plain transforms and the root take no bound.
    std::string before;
    // Taken after the writes above, so only the two calls that follow could make a difference.
    stage->GetRootLayer()->ExportToString( &before );
    locationAt( root, "/x" )->writeBound( second, 0 );
    root->writeBound( second, 0 );
    std::string after;
    stage->GetRootLayer()->ExportToString( &after );
    EXPECT_EQ( after, before );
}

} // namespace
