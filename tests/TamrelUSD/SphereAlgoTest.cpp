/*
 * Checks how spheres pass between USD prims and SpherePrimitive objects, using the read and write
 * helpers of ConverterTesting. Stages are built from text or in memory, and results are compared
 * field by field or as whole objects. The radius and the primitive variables survive a round trip,
 * while a partial sweep is lost, so partial spheres come back whole. The last test takes its prims
 * from OpenUSD's assets and uses the radius USD itself resolves as the reference. The tests share
 * no state, so they can run in any order.
 */
#include "ConverterTesting.h"
#include "UsdTestAssets.h"

#include "TamrelUSD/ObjectAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/SpherePrimitive.h"

#include <pxr/base/gf/vec3f.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/boundable.h>
#include <pxr/usd/usdGeom/primvar.h>
#include <pxr/usd/usdGeom/sphere.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace ConverterTesting;
using TamrelScene::PrimitiveVariable;
using TamrelScene::SpherePrimitive;
using TamrelScene::SpherePrimitivePtr;

namespace
{

// The z limits are fractions of the radius, so a whole sphere has -1 and 1 whatever its size.
// EXPECT rather than ASSERT lets one run report each field that differs.
void expectFullSphere( const SpherePrimitive &sphere, float radius )
{
    EXPECT_EQ( sphere.radius(), radius );
    EXPECT_EQ( sphere.zMin(), -1.0f );
    EXPECT_EQ( sphere.zMax(), 1.0f );
    EXPECT_EQ( sphere.thetaMax(), 360.0f );
}

TEST( SphereAlgoTest, ReadsTheRadius )
{
    struct Case
    {
        const char *authored;
        double time;
        // Float, because the primitive holds a float while USD's attribute is a double.
        float radius;
    };
    // The sampled case is read halfway between its samples: 3 + 0.5 * (5 - 3) = 4.
    const Case cases[] = {
        { "double radius = 2.5", 0, 2.5f },
        // USD's fallback, and the same when the value is blocked.
        { "", 0, 1.0f },
        { "double radius = None", 0, 1.0f },
        { "double radius.timeSamples = { 1: 3, 2: 5 }", 1.5, 4.0f },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.authored );
        // The authored line becomes the body of the prim, so an empty one leaves a sphere with no
        // radius opinion at all.
        const UsdStageRefPtr stage =
            stageFromText( std::string( "def Sphere \"sphere\"\n{\n" ) + c.authored + "\n}\n" );
        const SpherePrimitivePtr sphere =
            read<SpherePrimitive>( stage->GetPrimAtPath( SdfPath( "/sphere" ) ), UsdTimeCode( c.time ) );
        ASSERT_TRUE( sphere );
        expectFullSphere( *sphere, c.radius );
        // The radius must not turn up a second time as a primitive variable.
        EXPECT_TRUE( sphere->variables.empty() );
    }
}

TEST( SphereAlgoTest, PartialSpheresWriteOnlyTheirRadius )
{
    // Cut at zMin -0.5 and swept through 180 degrees, neither of which UsdGeomSphere has an
    // attribute for.
    const SpherePrimitivePtr sphere = new SpherePrimitive( 3.0f, -0.5f, 1.0f, 180.0f );
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const UsdGeomSphere usdSphere( write( *sphere, stage, "/sphere", UsdTimeCode( 1 ) ) );
    ASSERT_TRUE( usdSphere );

    // Built-in attributes that merely have a fallback are not in this list, so an extent or any
    // other extra opinion from the writer would show up here.
    std::vector<std::string> authored;
    for( const UsdAttribute &attribute : usdSphere.GetPrim().GetAuthoredAttributes() )
    {
        authored.push_back( attribute.GetName() );
    }
    EXPECT_EQ( authored, ( std::vector<std::string>{ "radius" } ) );
    double radius = 0;
    ASSERT_TRUE( usdSphere.GetRadiusAttr().Get( &radius, UsdTimeCode( 1 ) ) );
    EXPECT_EQ( radius, 3.0 );
    // Get would return a default value at time 1 too. The count proves that the radius went in as
    // a sample.
    EXPECT_EQ( usdSphere.GetRadiusAttr().GetNumTimeSamples(), 1u );

    // Read back it is whole, the documented loss.
    const SpherePrimitivePtr readBack = read<SpherePrimitive>( usdSphere.GetPrim(), UsdTimeCode( 1 ) );
    ASSERT_TRUE( readBack );
    expectFullSphere( *readBack, 3.0f );

    // USD's extent plug-in bounds the whole sphere of that radius.
    VtVec3fArray extent;
    // An extent is the minimum and maximum corner, here (-3, -3, -3) and (3, 3, 3). It is compared
    // with the sphere read back, because the cut one need not have the same bound.
    ASSERT_TRUE( UsdGeomBoundable::ComputeExtentFromPlugins( usdSphere, UsdTimeCode( 1 ), &extent ) );
    const Imath::Box3f bound = readBack->bound();
    EXPECT_EQ( extent[0], GfVec3f( bound.min.x, bound.min.y, bound.min.z ) );
    EXPECT_EQ( extent[1], GfVec3f( bound.max.x, bound.max.y, bound.max.z ) );
}

TEST( SphereAlgoTest, PrimitiveVariables )
{
    // The sweep keeps its defaults. The final comparison needs them to describe a whole sphere,
    // since that is what a read gives.
    const SpherePrimitivePtr sphere = new SpherePrimitive( 0.5f );
    sphere->variables["Cs"] =
        PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::Color3fData( Imath::Color3f( 1, 0.5f, 0 ) ) );
    sphere->variables["temperature"] = PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::FloatData( 36.6f ) );
    // Not constant, so the interpolation has to survive the round trip as well as the values.
    sphere->variables["corners"] = PrimitiveVariable( PrimitiveVariable::Vertex, floats( { 1, 2, 3, 4 } ) );

    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const UsdGeomSphere usdSphere( write( *sphere, stage, "/sphere" ) );
    ASSERT_TRUE( usdSphere );

    // "Cs" is the display colour, an array of one colour.
    const UsdGeomPrimvar displayColor = usdSphere.GetDisplayColorPrimvar();
    VtVec3fArray colors;
    ASSERT_TRUE( displayColor.Get( &colors ) );
    EXPECT_EQ( colors, VtVec3fArray( { GfVec3f( 1, 0.5f, 0 ) } ) );
    EXPECT_EQ( displayColor.GetInterpolation(), UsdGeomTokens->constant );

    const SpherePrimitivePtr readBack = read<SpherePrimitive>( usdSphere.GetPrim() );
    // Equality covers the data types too: "Cs" has to come back as a single colour, not as the
    // array of one that USD stores.
    EXPECT_TRUE( equalObjects( readBack.get(), sphere.get() ) );
}

TEST( SphereAlgoTest, TimeVariation )
{
    struct Case
    {
        const char *authored;
        bool expected;
    };
    // Two samples on the radius or on a primvar count as varying. A single sample holds one value
    // at all times, so it does not.
    const Case cases[] = {
        { "double radius = 2", false },
        { "double radius.timeSamples = { 1: 1, 2: 2 }", true },
        { "float[] primvars:heat.timeSamples = { 1: [1], 2: [2] }", true },
        { "color3f[] primvars:displayColor.timeSamples = { 1: [(1, 0, 0)], 2: [(0, 1, 0)] }", true },
        { "double radius.timeSamples = { 1: 1 }", false },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.authored );
        const UsdStageRefPtr stage =
            stageFromText( std::string( "def Sphere \"sphere\"\n{\n" ) + c.authored + "\n}\n" );
        EXPECT_EQ( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( stage->GetPrimAtPath( SdfPath( "/sphere" ) ) ),
                   c.expected );
    }
}

TEST( SphereAlgoTest, CancellationStopsTheRead )
{
    const UsdStageRefPtr stage = stageFromText( R"(
def Sphere "sphere"
{
    float[] primvars:heat = [1]
}
)" );
    // Cancelled before the read starts, so the outcome does not depend on timing.
    Tamrel::Canceller canceller;
    canceller.cancel();
    EXPECT_THROW(
        read<SpherePrimitive>( stage->GetPrimAtPath( SdfPath( "/sphere" ) ), UsdTimeCode::Default(), &canceller ),
        Tamrel::Cancelled );
}

// OpenUSD's own spheres: composed through references, payloads and clips,
// and one with nothing but an extent.
TEST( SphereAlgoTest, ReadsOpenUSDTestAssets )
{
    TAMREL_USD_TEST_ASSET( flatten, "pxr/usd/usd/testenv/testUsdFlattenLayerStack" );
    TAMREL_USD_TEST_ASSET( bboxCache, "pxr/usd/usdGeom/testenv/testUsdGeomBBoxCache" );

    // Without this count the test would pass if the assets held no spheres.
    size_t numSpheres = 0;
    for( const std::string &file : { flatten + "/root.usda", bboxCache + "/pointsAndCurves.usda" } )
    {
        const UsdStageRefPtr stage = UsdStage::Open( file );
        ASSERT_TRUE( stage ) << file;
        for( const UsdPrim &prim : stage->Traverse() )
        {
            if( !prim.IsA<UsdGeomSphere>() )
            {
                continue;
            }
            SCOPED_TRACE( prim.GetPath().GetString() );
            ++numSpheres;
            // The result of Get is not checked, so the variable starts at the schema's fallback of
            // 1. No time code is given, so USD resolves the default time.
            double radius = 1.0;
            UsdGeomSphere( prim ).GetRadiusAttr().Get( &radius );
            const SpherePrimitivePtr sphere = read<SpherePrimitive>( prim );
            ASSERT_TRUE( sphere );
            expectFullSphere( *sphere, float( radius ) );

            // A new stage for each sphere, so "/sphere" holds no opinions from the one before.
            const UsdStageRefPtr written = UsdStage::CreateInMemory();
            const UsdPrim writtenPrim = write( *sphere, written, "/sphere" );
            EXPECT_TRUE( equalObjects( read<SpherePrimitive>( writtenPrim ).get(), sphere.get() ) );
        }
    }
    EXPECT_GT( numSpheres, 0u );
}

} // namespace
