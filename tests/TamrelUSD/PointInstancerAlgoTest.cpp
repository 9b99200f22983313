#include "ConverterTesting.h"
#include "UsdTestAssets.h"

#include "TamrelUSD/ObjectAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/PointsPrimitive.h"

#include <pxr/base/gf/quath.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/pointInstancer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace ConverterTesting;
using TamrelScene::PointsPrimitive;
using TamrelScene::PointsPrimitivePtr;
using TamrelScene::PrimitiveVariable;

namespace
{

const char *const g_instancer = R"(
def PointInstancer "instancer"
{
    point3f[] positions = [(0, 0, 0), (1, 0, 0), (2, 0, 0)]
    int[] protoIndices = [0, 1, 0]
    int64[] ids = [10, 11, 12]
    quath[] orientations = [(1, 0, 0, 0), (0, 1, 0, 0), (0.5, 0.5, 0.5, 0.5)]
    float3[] scales = [(1, 1, 1), (2, 2, 2), (3, 3, 3)]
    vector3f[] velocities = [(0, 1, 0), (0, 2, 0), (0, 3, 0)]
    vector3f[] angularVelocities = [(0, 0, 90), (0, 0, 180), (0, 0, 270)]
    int64[] invisibleIds = [11]
    color3f[] primvars:displayColor = [(1, 0, 0)]
    rel prototypes = [</instancer/prototypes/cube>, </instancer/prototypes/ball>]

    def Scope "prototypes"
    {
        def Cube "cube"
        {
        }
        def Sphere "ball"
        {
        }
    }
}
)";

PointsPrimitivePtr readInstancer( const UsdStageRefPtr &stage, const std::string &path = "/instancer",
                                  UsdTimeCode time = UsdTimeCode::Default() )
{
    PointsPrimitivePtr points = read<PointsPrimitive>( stage->GetPrimAtPath( SdfPath( path ) ), time );
    EXPECT_TRUE( points );
    return points;
}

std::vector<std::string> prototypeRoots( const PointsPrimitive &points )
{
    const auto it = points.variables.find( "prototypeRoots" );
    if( it == points.variables.end() )
    {
        ADD_FAILURE() << "no prototypeRoots";
        return {};
    }
    EXPECT_EQ( it->second.interpolation, PrimitiveVariable::Constant );
    return values<std::string>( points, "prototypeRoots" );
}

TEST( PointInstancerAlgoTest, ReadsInstancesAsPoints )
{
    const UsdStageRefPtr stage = stageFromText( g_instancer );
    MessageCapture capture;
    const PointsPrimitivePtr points = readInstancer( stage );
    ASSERT_TRUE( points );
    EXPECT_TRUE( capture.messages().empty() );

    EXPECT_EQ( points->getNumPoints(), 3u );
    const auto *p = points->variableData<Tamrel::V3fVectorData>( "P", PrimitiveVariable::Vertex );
    ASSERT_TRUE( p );
    EXPECT_EQ( p->getInterpretation(), Tamrel::GeometricData::Point );
    EXPECT_EQ( p->readable(), ( std::vector<Imath::V3f>{ { 0, 0, 0 }, { 1, 0, 0 }, { 2, 0, 0 } } ) );

    EXPECT_EQ( values<int>( *points, "prototypeIndex" ), ( std::vector<int>{ 0, 1, 0 } ) );
    EXPECT_EQ( values<int64_t>( *points, "instanceId" ), ( std::vector<int64_t>{ 10, 11, 12 } ) );
    // USD's half quaternions, real part first on the host.
    EXPECT_EQ( values<Imath::Quatf>( *points, "orientation" ),
               ( std::vector<Imath::Quatf>{ { 1, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0.5f, 0.5f, 0.5f, 0.5f } } ) );
    EXPECT_EQ( values<Imath::V3f>( *points, "scale" ),
               ( std::vector<Imath::V3f>{ { 1, 1, 1 }, { 2, 2, 2 }, { 3, 3, 3 } } ) );
    EXPECT_EQ( values<Imath::V3f>( *points, "velocity" ),
               ( std::vector<Imath::V3f>{ { 0, 1, 0 }, { 0, 2, 0 }, { 0, 3, 0 } } ) );
    EXPECT_EQ( values<Imath::V3f>( *points, "angularVelocity" ),
               ( std::vector<Imath::V3f>{ { 0, 0, 90 }, { 0, 0, 180 }, { 0, 0, 270 } } ) );
    for( const char *name : { "prototypeIndex", "instanceId", "orientation", "scale", "velocity", "angularVelocity" } )
    {
        EXPECT_EQ( points->variables.at( name ).interpolation, PrimitiveVariable::Vertex ) << name;
    }
    EXPECT_EQ( prototypeRoots( *points ),
               ( std::vector<std::string>{ "/instancer/prototypes/cube", "/instancer/prototypes/ball" } ) );

    // Nothing else: no primvars, no invisible ids.
    EXPECT_EQ( points->variables.size(), 8u );
    EXPECT_TRUE( points->arePrimitiveVariablesValid() );

    // Written, the host points are USD points, never an instancer.
    const UsdStageRefPtr written = UsdStage::CreateInMemory();
    EXPECT_EQ( write( *points, written, "/points" ).GetTypeName(), TfToken( "Points" ) );
}

TEST( PointInstancerAlgoTest, AbsentValuesAndPrototypes )
{
    const UsdStageRefPtr stage = stageFromText( R"(
def PointInstancer "bare"
{
    point3f[] positions = [(0, 0, 0), (1, 0, 0)]
    int[] protoIndices = [0, 0]
}
def PointInstancer "empty"
{
    int[] protoIndices = [0]
    int64[] ids = None
}
def PointInstancer "forwarded"
{
    point3f[] positions = [(0, 0, 0)]
    rel prototypes = </library.prototypes>
}
def Scope "library"
{
    rel prototypes = [</library/a>, </library/b>]
    def Xform "a"
    {
    }
    def Xform "b"
    {
    }
}
)" );

    const PointsPrimitivePtr bare = readInstancer( stage, "/bare" );
    ASSERT_TRUE( bare );
    EXPECT_EQ( bare->getNumPoints(), 2u );
    EXPECT_FALSE( bare->variables.count( "instanceId" ) );
    EXPECT_FALSE( bare->variables.count( "orientation" ) );
    EXPECT_TRUE( prototypeRoots( *bare ).empty() );
    EXPECT_EQ( bare->variables.size(), 3u );

    // Without positions: no points, but the values that were there.
    const PointsPrimitivePtr empty = readInstancer( stage, "/empty" );
    ASSERT_TRUE( empty );
    EXPECT_EQ( empty->getNumPoints(), 0u );
    EXPECT_TRUE( values<Imath::V3f>( *empty, "P" ).empty() );
    EXPECT_EQ( values<int>( *empty, "prototypeIndex" ), ( std::vector<int>{ 0 } ) );
    EXPECT_FALSE( empty->variables.count( "instanceId" ) );

    // Relationships to relationships are followed to the prims.
    const PointsPrimitivePtr forwarded = readInstancer( stage, "/forwarded" );
    ASSERT_TRUE( forwarded );
    EXPECT_EQ( prototypeRoots( *forwarded ), ( std::vector<std::string>{ "/library/a", "/library/b" } ) );
}

TEST( PointInstancerAlgoTest, TimeVariation )
{
    struct Case
    {
        const char *authored;
        bool expected;
    };
    const Case cases[] = {
        { "", false },
        { "point3f[] positions.timeSamples = { 1: [(0, 0, 0)], 2: [(1, 0, 0)] }", true },
        { "int[] protoIndices.timeSamples = { 1: [0], 2: [1] }", true },
        { "int64[] ids.timeSamples = { 1: [0], 2: [1] }", true },
        { "quath[] orientations.timeSamples = { 1: [(1, 0, 0, 0)], 2: [(0, 1, 0, 0)] }", true },
        { "float3[] scales.timeSamples = { 1: [(1, 1, 1)], 2: [(2, 2, 2)] }", true },
        { "vector3f[] velocities.timeSamples = { 1: [(1, 1, 1)], 2: [(2, 2, 2)] }", true },
        { "vector3f[] angularVelocities.timeSamples = { 1: [(1, 1, 1)], 2: [(2, 2, 2)] }", true },
        // Not read, so not a reason to vary.
        { "int64[] invisibleIds.timeSamples = { 1: [0], 2: [1] }", false },
        { "color3f[] primvars:displayColor.timeSamples = { 1: [(1, 0, 0)], 2: [(0, 1, 0)] }", false },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.authored );
        const UsdStageRefPtr stage =
            stageFromText( std::string( "def PointInstancer \"instancer\"\n{\n" ) + c.authored + "\n}\n" );
        EXPECT_EQ( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( stage->GetPrimAtPath( SdfPath( "/instancer" ) ) ),
                   c.expected );
    }
}

TEST( PointInstancerAlgoTest, CancellationStopsTheRead )
{
    const UsdStageRefPtr stage = stageFromText( g_instancer );
    Tamrel::Canceller canceller;
    canceller.cancel();
    EXPECT_THROW(
        read<PointsPrimitive>( stage->GetPrimAtPath( SdfPath( "/instancer" ) ), UsdTimeCode::Default(), &canceller ),
        Tamrel::Cancelled );
}

// OpenUSD's own instancers: prototypes found through references, half
// quaternion orientations, and indices unset, blocked, empty and sampled.
TEST( PointInstancerAlgoTest, ReadsOpenUSDTestAssets )
{
    TAMREL_USD_TEST_ASSET( instancerDir, "pxr/usd/usdGeom/testenv/testUsdGeomPointInstancer" );
    TAMREL_USD_TEST_ASSET( extentDir, "pxr/usd/usdGeom/testenv/testUsdGeomExtentTransform" );
    TAMREL_USD_TEST_ASSET( subsetDir, "pxr/usd/usdGeom/testenv/testUsdGeomSubset" );

    size_t numInstancers = 0;
    for( const std::string &file : { instancerDir + "/instancer.usda", extentDir + "/testPointInstancer.usda",
                                     subsetDir + "/PointInstancer.usda" } )
    {
        const UsdStageRefPtr stage = UsdStage::Open( file );
        ASSERT_TRUE( stage ) << file;
        for( const UsdPrim &prim : stage->Traverse() )
        {
            if( !prim.IsA<UsdGeomPointInstancer>() )
            {
                continue;
            }
            ++numInstancers;
            const UsdGeomPointInstancer instancer( prim );
            for( const UsdTimeCode time : { UsdTimeCode::Default(), UsdTimeCode( 1 ) } )
            {
                SCOPED_TRACE( prim.GetPath().GetString() + " at " + ( time.IsDefault() ? "default" : "1" ) );
                const PointsPrimitivePtr points = read<PointsPrimitive>( prim, time );
                ASSERT_TRUE( points );

                VtVec3fArray positions;
                instancer.GetPositionsAttr().Get( &positions, time );
                const std::vector<Imath::V3f> p = values<Imath::V3f>( *points, "P" );
                ASSERT_EQ( p.size(), positions.size() );
                for( size_t i = 0; i < p.size(); ++i )
                {
                    EXPECT_EQ( GfVec3f( p[i].x, p[i].y, p[i].z ), positions[i] );
                }

                VtIntArray protoIndices;
                if( instancer.GetProtoIndicesAttr().Get( &protoIndices, time ) )
                {
                    EXPECT_EQ( values<int>( *points, "prototypeIndex" ),
                               std::vector<int>( protoIndices.begin(), protoIndices.end() ) );
                }
                else
                {
                    EXPECT_FALSE( points->variables.count( "prototypeIndex" ) );
                }

                // OpenUSD's own testPointInstancer.usda authors its ids as
                // int[], not the schema's int64[]; the value conversion
                // reads by the declared type and cannot give those ids back,
                // so they are only compared where the file is well typed.
                VtValue idsValue;
                if( !instancer.GetIdsAttr().Get( &idsValue, time ) )
                {
                    EXPECT_FALSE( points->variables.count( "instanceId" ) );
                }
                else if( idsValue.IsHolding<VtInt64Array>() )
                {
                    const VtInt64Array &ids = idsValue.UncheckedGet<VtInt64Array>();
                    EXPECT_EQ( values<int64_t>( *points, "instanceId" ),
                               std::vector<int64_t>( ids.begin(), ids.end() ) );
                }

                VtQuathArray orientations;
                if( instancer.GetOrientationsAttr().Get( &orientations, time ) )
                {
                    const std::vector<Imath::Quatf> q = values<Imath::Quatf>( *points, "orientation" );
                    ASSERT_EQ( q.size(), orientations.size() );
                    for( size_t i = 0; i < q.size(); ++i )
                    {
                        EXPECT_EQ( q[i].r, float( orientations[i].GetReal() ) );
                        EXPECT_EQ( q[i].v.x, float( orientations[i].GetImaginary()[0] ) );
                    }
                }

                SdfPathVector targets;
                instancer.GetPrototypesRel().GetForwardedTargets( &targets );
                std::vector<std::string> expectedRoots;
                for( const SdfPath &target : targets )
                {
                    expectedRoots.push_back( target.GetString() );
                }
                EXPECT_EQ( prototypeRoots( *points ), expectedRoots );
            }
        }
    }
    EXPECT_GE( numInstancers, 7u );
}

} // namespace
