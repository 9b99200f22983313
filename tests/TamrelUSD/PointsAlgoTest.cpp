/*
 * Exercises the conversion of point clouds between USD prims and host primitives in both
 * directions. The reading tests author a small text layer or open one of OpenUSD's own assets,
 * convert the prim and compare the resulting variables with what was authored. The writing tests
 * build a primitive in memory, write it to an in-memory stage and look at the attributes through
 * USD's API, in some cases reading the prim back to compare it with the source. Where warnings
 * matter, a MessageCapture is created after the stage and before the conversion, and its texts are
 * compared afterwards. The tests share helper functions but no objects, so they can run in any
 * order.
 */
#include "ConverterTesting.h"
#include "UsdTestAssets.h"

#include "TamrelUSD/ObjectAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/CubicBasis.h"
#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"

#include <pxr/base/gf/range3f.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/boundable.h>
#include <pxr/usd/usdGeom/pointBased.h>
#include <pxr/usd/usdGeom/points.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace ConverterTesting;
using TamrelScene::CurvesPrimitive;
using TamrelScene::CurvesPrimitivePtr;
using TamrelScene::PointsPrimitive;
using TamrelScene::PointsPrimitivePtr;
using TamrelScene::PrimitiveVariable;

namespace
{

// Three points, with `extra` added to the prim.
std::string pointsText( const std::string &extra )
{
    // The first literal leaves the prim's brace open and the last one closes it, so `extra` has to
    // be whole property lines. An empty string gives a prim with positions alone.
    return R"(
def Points "points"
{
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 2, 0)]
)" + extra +
           "\n}\n";
}

// Works on stages whose prim sits at "/points", as in pointsText(). A null result is recorded with
// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and can't be
// used in a function that returns one. Callers therefore assert on the pointer again before they
// dereference it.
PointsPrimitivePtr readPoints( const UsdStageRefPtr &stage, UsdTimeCode time = UsdTimeCode::Default() )
{
    PointsPrimitivePtr points = read<PointsPrimitive>( stage->GetPrimAtPath( SdfPath( "/points" ) ), time );
    EXPECT_TRUE( points );
    return points;
}

// Holds the same three positions as pointsText(), so a vertex variable added to it needs three
// values, or three indices. Each call makes a new primitive, which a test may change without
// affecting another case.
PointsPrimitivePtr hostPoints()
{
    return new PointsPrimitive( points( { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 2, 0 } } ) );
}

// Checks which host variables come out of the schema's `ids` and `widths`, and how primvars that
// would land on the same host names are told apart from them.
TEST( PointsAlgoTest, IdsAndWidths )
{
    struct Case
    {
        const char *authored;
        // Stays at 3 in each row: widths that are constant or refused must not alter the count,
        // which follows the positions.
        size_t numPoints;
        // Host type names of "id" and "width", empty when absent.
        std::string idType;
        std::string widthType;
        // Compared only if "width" is present, so Invalid merely fills the field in rows that
        // expect no width.
        PrimitiveVariable::Interpolation widthInterpolation;
        // Compared as a whole list, so an empty one demands that the read is silent.
        std::vector<std::string> warnings = {};
        // Host type names of the primvars "id" and "width" kept under their
        // full names, empty when absent.
        std::string idPrimvarType = "";
        // Left at the empty default, this and the field above still assert something: that no
        // variable is kept under the full name.
        std::string widthPrimvarType = "";
    };
    // The type names tell one value from an array. A constant width of [0.5] must arrive as
    // FloatData, while [0.5, 0.25] marked constant can't be reduced to one value, so it is dropped
    // with a warning and the points are still read. The same holds for an interpolation USD
    // doesn't know.
    const Case cases[] = {
        { "", 3, "", "", PrimitiveVariable::Invalid, {} },
        { "int64[] ids = [5, 6, 7]", 3, "Int64VectorData", "", PrimitiveVariable::Invalid, {} },
        { R"(float[] widths = [0.5] ( interpolation = "constant" ))",
          3,
          "",
          "FloatData",
          PrimitiveVariable::Constant,
          {} },
        { R"(float[] widths = [0.5, 0.25] ( interpolation = "constant" ))",
          3,
          "",
          "",
          PrimitiveVariable::Invalid,
          { "Array not accepted but array length is not 1" } },
        { R"(float[] widths = [1, 2, 3] ( interpolation = "vertex" ))",
          3,
          "",
          "FloatVectorData",
          PrimitiveVariable::Vertex,
          {} },
        // USD's fallback interpolation for widths is vertex.
        { "float[] widths = [1, 2, 3]", 3, "", "FloatVectorData", PrimitiveVariable::Vertex, {} },
        { R"(float[] widths = [1, 2, 3] ( interpolation = "sideways" ))",
          3,
          "",
          "",
          PrimitiveVariable::Invalid,
          { "Invalid Interpolation on widths" } },
        // The schema attributes keep the host names, and primvars of the
        // same names theirs, in full ("primvars:id", "primvars:width")...
        { "int64[] ids = [5, 6, 7]\nfloat[] widths = [1, 2, 3]\n"
          "float[] primvars:id = [1, 2, 3] ( interpolation = \"vertex\" )\n"
          "double[] primvars:width = [1, 2, 3] ( interpolation = \"vertex\" )",
          3,
          "Int64VectorData",
          "FloatVectorData",
          PrimitiveVariable::Vertex,
          {},
          "FloatVectorData",
          "DoubleVectorData" },
        // ... and leave them the host names when they have no value
        // themselves.
        { "float[] primvars:id = [1, 2, 3] ( interpolation = \"vertex\" )\n"
          "double[] primvars:width = [1, 2, 3] ( interpolation = \"varying\" )\n"
          "float[] widths = None",
          3,
          "FloatVectorData",
          "DoubleVectorData",
          PrimitiveVariable::Varying,
          {} },
    };
    for( const Case &c : cases )
    {
        // The expectations below are the same lines for each row, so a failure message needs the
        // authored text to tell which row it came from.
        SCOPED_TRACE( c.authored );
        const UsdStageRefPtr stage = stageFromText( pointsText( c.authored ) );
        // Created once the stage exists, so the list compared below starts with the read and not
        // with the parsing of the text.
        MessageCapture capture;
        const PointsPrimitivePtr points = readPoints( stage );
        ASSERT_TRUE( points );
        EXPECT_EQ( capture.texts(), c.warnings );
        EXPECT_EQ( points->getNumPoints(), c.numPoints );

        const auto id = points->variables.find( "id" );
        // An absent variable is turned into the empty string, so presence and type are checked in
        // one comparison.
        EXPECT_EQ( id == points->variables.end() ? "" : id->second.data->typeName(), c.idType );
        if( id != points->variables.end() )
        {
            // Holds for both sources of "id": the schema's ids are one per point, and the row that
            // falls back to primvars:id authors it as vertex.
            EXPECT_EQ( id->second.interpolation, PrimitiveVariable::Vertex );
        }
        const auto typeOf = [&points]( const std::string &name )
        {
            const auto it = points->variables.find( name );
            return it == points->variables.end() ? std::string() : std::string( it->second.data->typeName() );
        };
        EXPECT_EQ( typeOf( "primvars:id" ), c.idPrimvarType );
        EXPECT_EQ( typeOf( "primvars:width" ), c.widthPrimvarType );
        const auto width = points->variables.find( "width" );
        EXPECT_EQ( width == points->variables.end() ? "" : width->second.data->typeName(), c.widthType );
        if( width != points->variables.end() )
        {
            EXPECT_EQ( width->second.interpolation, c.widthInterpolation );
        }
    }
}

// Two ids and two temperatures are authored without positions. The count must not be guessed from
// the length of either, so 0 is expected and not 2.
TEST( PointsAlgoTest, PointCountComesFromThePositions )
{
    const UsdStageRefPtr stage = stageFromText( R"(
def Points "points"
{
    float[] primvars:temperature = [1, 2] ( interpolation = "vertex" )
    int64[] ids = [1, 2]
}
)" );
    const PointsPrimitivePtr points = readPoints( stage );
    ASSERT_TRUE( points );
    // No positions: no points, but the other variables stay.
    EXPECT_EQ( points->getNumPoints(), 0u );
    EXPECT_FALSE( points->variables.count( "P" ) );
    EXPECT_EQ( values<float>( *points, "temperature" ), ( std::vector<float>{ 1, 2 } ) );
    EXPECT_EQ( values<int64_t>( *points, "id" ), ( std::vector<int64_t>{ 1, 2 } ) );
}

// Writes one primitive twice to the same path, with new ids and widths before each write, and
// checks that the second write adds a time sample instead of replacing the first.
TEST( PointsAlgoTest, WritesIdsAndWidthsAtTheirTime )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const PointsPrimitivePtr points = hostPoints();
    for( int time : { 1, 2 } )
    {
        // Time 1 gets the ids 10, 11, 12 and time 2 gets 20, 21, 22, so a value found at the wrong
        // time shows up at once.
        points->variables["id"] = PrimitiveVariable(
            PrimitiveVariable::Vertex, new Tamrel::Int64VectorData( { time * 10, time * 10 + 1, time * 10 + 2 } ) );
        points->variables["width"] =
            PrimitiveVariable( PrimitiveVariable::Vertex, floats( { float( time ), 0.5f, 0.25f } ) );
        write( *points, stage, "/points", UsdTimeCode( time ) );
    }

    const UsdGeomPoints usdPoints( stage->GetPrimAtPath( SdfPath( "/points" ) ) );
    ASSERT_TRUE( usdPoints );
    EXPECT_EQ( usdPoints.GetIdsAttr().GetNumTimeSamples(), 2u );
    VtInt64Array ids;
    ASSERT_TRUE( usdPoints.GetIdsAttr().Get( &ids, UsdTimeCode( 1 ) ) );
    EXPECT_EQ( ids, VtInt64Array( { 10, 11, 12 } ) );

    // Widths animate too: each write is a sample of its own.
    EXPECT_EQ( usdPoints.GetWidthsAttr().GetNumTimeSamples(), 2u );
    VtFloatArray widths;
    // A default value would mean that a write had ignored its time code. Nothing is authored there
    // and widths have no fallback value, so Get has to fail.
    EXPECT_FALSE( usdPoints.GetWidthsAttr().Get( &widths, UsdTimeCode::Default() ) );
    ASSERT_TRUE( usdPoints.GetWidthsAttr().Get( &widths, UsdTimeCode( 1 ) ) );
    EXPECT_EQ( widths, VtFloatArray( { 1, 0.5f, 0.25f } ) );
    ASSERT_TRUE( usdPoints.GetWidthsAttr().Get( &widths, UsdTimeCode( 2 ) ) );
    EXPECT_EQ( widths, VtFloatArray( { 2, 0.5f, 0.25f } ) );
    EXPECT_EQ( usdPoints.GetWidthsInterpolation(), UsdGeomTokens->vertex );

    // After the loop `points` still holds the values of time 2, so the whole object can be
    // compared with a read at that time. For time 1 the expected values have to be spelled out.
    EXPECT_TRUE( equalObjects( read<PointsPrimitive>( usdPoints.GetPrim(), UsdTimeCode( 2 ) ).get(), points.get() ) );
    const PointsPrimitivePtr atOne = read<PointsPrimitive>( usdPoints.GetPrim(), UsdTimeCode( 1 ) );
    ASSERT_TRUE( atOne );
    EXPECT_EQ( values<float>( *atOne, "width" ), ( std::vector<float>{ 1, 0.5f, 0.25f } ) );
    EXPECT_EQ( values<int64_t>( *atOne, "id" ), ( std::vector<int64_t>{ 10, 11, 12 } ) );

    // USD's extent plug-in gives what the host's bound gives: the points
    // grown by half their widths.
    VtVec3fArray extent;
    // Evaluated at time 2, where the widths are 2, 0.5 and 0.25 and the radii so 1, 0.25 and
    // 0.125.
    ASSERT_TRUE( UsdGeomBoundable::ComputeExtentFromPlugins( usdPoints, UsdTimeCode( 2 ), &extent ) );
    const Imath::Box3f bound = points->bound();
    const GfRange3f hostRange( GfVec3f( bound.min.x, bound.min.y, bound.min.z ),
                               GfVec3f( bound.max.x, bound.max.y, bound.max.z ) );
    // The host grows every point by the largest width, so its box holds
    // USD's tighter one.
    EXPECT_TRUE( hostRange.Contains( GfRange3f( extent[0], extent[1] ) ) );
    // The first point, at the origin with radius 1, sets the minimum on all three axes.
    EXPECT_EQ( extent[0], GfVec3f( -1, -1, -1 ) );
    // The second point gives x = 1 + 0.25, the third gives y = 2 + 0.125, and z = 1 comes from the
    // first point's radius.
    EXPECT_EQ( extent[1], GfVec3f( 1.25f, 2.125f, 1 ) );
}

// USD stores ids as int64 and has no indices for them or for widths, so other integer types must
// be widened and indexed variables expanded to one value per point.
TEST( PointsAlgoTest, WritesIdsOfOtherIntegerTypesAndIndexedVariablesExpanded )
{
    struct Case
    {
        const char *name;
        PrimitiveVariable id;
        // Empty means that no ids may be written at all.
        VtInt64Array expected;
        std::vector<std::string> warnings = {};
    };
    // The value 4000000000 is above the signed 32-bit maximum of 2147483647, so it would turn
    // negative if the conversion went through int. In the indexed row, values {20, 30} with
    // indices {1, 0, 1} expand to 30, 20, 30. Floats are refused even though these are whole
    // numbers.
    const Case cases[] = {
        { "int64", PrimitiveVariable( PrimitiveVariable::Vertex, new Tamrel::Int64VectorData( { 1, 2, 3 } ) ),
          VtInt64Array( { 1, 2, 3 } ) },
        { "int", PrimitiveVariable( PrimitiveVariable::Vertex, ints( { 4, 5, 6 } ) ), VtInt64Array( { 4, 5, 6 } ) },
        { "unsigned int",
          PrimitiveVariable( PrimitiveVariable::Vertex, new Tamrel::UIntVectorData( { 7, 8, 4000000000u } ) ),
          VtInt64Array( { 7, 8, 4000000000 } ) },
        { "uint64", PrimitiveVariable( PrimitiveVariable::Vertex, new Tamrel::UInt64VectorData( { 9, 10, 11 } ) ),
          VtInt64Array( { 9, 10, 11 } ) },
        { "indexed", PrimitiveVariable( PrimitiveVariable::Vertex, ints( { 20, 30 } ), ints( { 1, 0, 1 } ) ),
          VtInt64Array( { 30, 20, 30 } ) },
        { "float",
          PrimitiveVariable( PrimitiveVariable::Vertex, floats( { 1, 2, 3 } ) ),
          VtInt64Array(),
          { "Ignoring \"id\" of type FloatVectorData: USD holds ids as 64-bit integers" } },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        const PointsPrimitivePtr points = hostPoints();
        points->variables["id"] = c.id;
        // Indexed in each case: values {1, 2} with indices {0, 1, 1} must be written as 1, 2, 2.
        // It is also there when the id is refused, which shows that one bad variable doesn't stop
        // the next.
        points->variables["width"] =
            PrimitiveVariable( PrimitiveVariable::Vertex, floats( { 1, 2 } ), ints( { 0, 1, 1 } ) );

        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        MessageCapture capture;
        const UsdGeomPoints usdPoints( write( *points, stage, "/points", UsdTimeCode( 1 ) ) );
        EXPECT_EQ( capture.texts(), c.warnings );

        VtInt64Array ids;
        // Get returns false when the attribute has no value, and `ids` then stays empty, which is
        // what the next comparison expects for the refused type.
        EXPECT_EQ( usdPoints.GetIdsAttr().Get( &ids, UsdTimeCode( 1 ) ), !c.expected.empty() );
        EXPECT_EQ( ids, c.expected );
        VtFloatArray widths;
        ASSERT_TRUE( usdPoints.GetWidthsAttr().Get( &widths, UsdTimeCode( 1 ) ) );
        EXPECT_EQ( widths, VtFloatArray( { 1, 2, 2 } ) );
    }
}

TEST( PointsAlgoTest, VariablesWithoutDataAreSkippedWithAWarning )
{
    // The names the points and curves writers take for themselves, and one
    // they hand on, each without data: skipped with a warning naming it,
    // and the rest written.
    const CurvesPrimitivePtr curves = new CurvesPrimitive( ints( { 3 } ), Tamrel::CubicBasisf::linear(), false,
                                                           points( { { 0, 0, 0 }, { 1, 0, 0 }, { 2, 0, 0 } } ) );
    struct Case
    {
        // Held by the base type so that points and curves can share one table.
        Tamrel::ObjectPtr object;
        std::string name;
    };
    // Each row has its own object, a new primitive or a copy of the curves, because the loop adds
    // a variable to it. The curve has three vertices, like the points, so the final size check
    // fits both kinds.
    const Case cases[] = {
        { hostPoints(), "width" },         { hostPoints(), "id" },
        { hostPoints(), "temperature" },   { curves->copy(), "width" },
        { curves->copy(), "temperature" },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.object->typeName() + std::string( " " ) + c.name );
        // The downcast relies on the table holding nothing but points and curves primitives. A row
        // with an object that isn't a Primitive would make it undefined behaviour.
        auto *primitive = static_cast<TamrelScene::Primitive *>( c.object.get() );
        // The variable is present in the map but its data pointer is null, so a writer that looks
        // up the name and goes straight to the data would crash here.
        primitive->variables[c.name] = PrimitiveVariable( PrimitiveVariable::Vertex, Tamrel::DataPtr() );
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        MessageCapture capture;
        // Both the points and the curves schemas derive from UsdGeomPointBased, so one schema
        // object serves to check either result.
        const UsdGeomPointBased written( write( *c.object, stage, "/prim", UsdTimeCode( 1 ) ) );
        ASSERT_TRUE( written );
        const std::vector<std::string> texts = capture.texts();
        // Exactly one message: the variable must not be reported a second time by a later step.
        // This is an ASSERT because texts[0] is read next.
        ASSERT_EQ( texts.size(), 1u );
        EXPECT_NE( texts[0].find( c.name ), std::string::npos ) << texts[0];
        VtVec3fArray usdPoints;
        EXPECT_TRUE( written.GetPointsAttr().Get( &usdPoints, UsdTimeCode( 1 ) ) );
        EXPECT_EQ( usdPoints.size(), 3u );
    }
}

// Widths are float in USD, so double and half data are converted and a single constant becomes an
// array of one. The numbers used, such as 0.25, 0.75 and 1.5, are exact in each of these types,
// which is why they can be compared for equality after the conversion.
TEST( PointsAlgoTest, WritesWidthsOfOtherPrecisionsAsFloats )
{
    struct Case
    {
        const char *name;
        PrimitiveVariable width;
        VtFloatArray expected;
        std::vector<std::string> warnings = {};
    };
    const Case cases[] = {
        { "float", PrimitiveVariable( PrimitiveVariable::Vertex, floats( { 1, 2, 3 } ) ), VtFloatArray( { 1, 2, 3 } ) },
        { "double", PrimitiveVariable( PrimitiveVariable::Vertex, new Tamrel::DoubleVectorData( { 0.5, 1, 1.5 } ) ),
          VtFloatArray( { 0.5f, 1, 1.5f } ) },
        { "half",
          PrimitiveVariable( PrimitiveVariable::Vertex, new Tamrel::HalfVectorData( { half( 0.25f ), half( 2.0f ) } ) ),
          VtFloatArray( { 0.25f, 2 } ) },
        { "constant double", PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::DoubleData( 0.75 ) ),
          VtFloatArray( { 0.75f } ) },
        { "strings",
          PrimitiveVariable( PrimitiveVariable::Vertex, new Tamrel::StringVectorData( { "a", "b", "c" } ) ),
          VtFloatArray(),
          { "Ignoring \"width\" of type StringVectorData: USD widths are floats" } },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        const PointsPrimitivePtr points = hostPoints();
        points->variables["width"] = c.width;
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        MessageCapture capture;
        const UsdGeomPoints usdPoints( write( *points, stage, "/points", UsdTimeCode( 1 ) ) );
        EXPECT_EQ( capture.texts(), c.warnings );
        VtFloatArray widths;
        EXPECT_EQ( usdPoints.GetWidthsAttr().Get( &widths, UsdTimeCode( 1 ) ), !c.expected.empty() );
        EXPECT_EQ( widths, c.expected );
        // A refused width must not leave an interpolation behind on an attribute without a value,
        // so the metadata is expected only where widths are.
        EXPECT_EQ( usdPoints.GetWidthsAttr().HasAuthoredMetadata( UsdGeomTokens->interpolation ), !c.expected.empty() );
    }
}

// Each row expected to vary puts two samples on a single property, so its result depends on that
// property alone and a property the check overlooks fails its own row. The last row has one
// sample, whose value holds at all times, and therefore doesn't count as varying.
TEST( PointsAlgoTest, TimeVariation )
{
    struct Case
    {
        const char *authored;
        bool expected;
    };
    const Case cases[] = {
        { "", false },
        { "int64[] ids.timeSamples = { 1: [1, 2, 3], 2: [3, 2, 1] }", true },
        { "float[] widths.timeSamples = { 1: [1], 2: [2] }", true },
        { "point3f[] points.timeSamples = { 1: [(0, 0, 0)], 2: [(1, 0, 0)] }", true },
        { "vector3f[] velocities.timeSamples = { 1: [(0, 0, 0)], 2: [(1, 0, 0)] }", true },
        { "float[] primvars:age.timeSamples = { 1: [1], 2: [2] }", true },
        { "int64[] ids.timeSamples = { 1: [1, 2, 3] }", false },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.authored );
        const UsdStageRefPtr stage = stageFromText( pointsText( c.authored ) );
        EXPECT_EQ( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( stage->GetPrimAtPath( SdfPath( "/points" ) ) ),
                   c.expected );
    }
}

TEST( PointsAlgoTest, CancellationStopsTheRead )
{
    const UsdStageRefPtr stage = stageFromText( pointsText( "int64[] ids = [1, 2, 3]" ) );
    Tamrel::Canceller canceller;
    // Cancelled before the read starts, so the outcome doesn't depend on timing or on a second
    // thread.
    canceller.cancel();
    EXPECT_THROW(
        read<PointsPrimitive>( stage->GetPrimAtPath( SdfPath( "/points" ) ), UsdTimeCode::Default(), &canceller ),
        Tamrel::Cancelled );
}

// OpenUSD's own point clouds: with and without widths, positions unset,
// blocked, empty and sampled.
TEST( PointsAlgoTest, ReadsOpenUSDTestAssets )
{
    TAMREL_USD_TEST_ASSET( pointsDir, "pxr/usd/usdGeom/testenv/testUsdGeomPoints" );
    TAMREL_USD_TEST_ASSET( bboxCache, "pxr/usd/usdGeom/testenv/testUsdGeomBBoxCache" );
    TAMREL_USD_TEST_ASSET( extentDir, "pxr/usd/usdGeom/testenv/testUsdGeomExtentTransform" );

    // Counts the prims visited. The checks sit inside loops that would pass without testing
    // anything if the files held no points prims.
    size_t numPrims = 0;
    for( const std::string &file :
         { pointsDir + "/points.usda", bboxCache + "/pointsAndCurves.usda", extentDir + "/testPoints.usda" } )
    {
        const UsdStageRefPtr stage = UsdStage::Open( file );
        ASSERT_TRUE( stage ) << file;
        // USD's default traversal visits prims that are active, loaded, defined and not abstract,
        // so classes and inactive prims are not compared.
        for( const UsdPrim &prim : stage->Traverse() )
        {
            if( !prim.IsA<UsdGeomPoints>() )
            {
                continue;
            }
            SCOPED_TRACE( prim.GetPath().GetString() );
            ++numPrims;
            const UsdGeomPoints usdPoints( prim );
            // A prim with nothing but time samples has no value at the default time, while one
            // with only a default gives it at time 1 too, so the two times cover both ways of
            // authoring.
            for( const UsdTimeCode time : { UsdTimeCode::Default(), UsdTimeCode( 1 ) } )
            {
                MessageCapture capture;
                const PointsPrimitivePtr points = read<PointsPrimitive>( prim, time );
                ASSERT_TRUE( points );

                VtVec3fArray usdPositions;
                // The return value is left unused on purpose of the next line: with positions
                // unset or blocked the array stays empty, and the primitive must then have 0
                // points.
                usdPoints.GetPointsAttr().Get( &usdPositions, time );
                EXPECT_EQ( points->getNumPoints(), usdPositions.size() );
                if( points->variables.count( "P" ) )
                {
                    const std::vector<Imath::V3f> p = values<Imath::V3f>( *points, "P" );
                    // Has to stop the test on a mismatch, since the loop indexes both arrays up to
                    // the size of the first.
                    ASSERT_EQ( p.size(), usdPositions.size() );
                    for( size_t i = 0; i < p.size(); ++i )
                    {
                        EXPECT_EQ( GfVec3f( p[i].x, p[i].y, p[i].z ), usdPositions[i] );
                    }
                }

                // Widths of one per point, or one for all (as USD's extent
                // takes a single width); any other number is left out, with
                // a warning naming the prim.
                VtFloatArray usdWidths;
                // The matching length is tested before the length of 1, so a prim with one point
                // and one width is expected to give an array and not a constant. If Get fails,
                // `usdWidths` stays empty and control ends in the last branch.
                if( usdPoints.GetWidthsAttr().Get( &usdWidths, time ) && usdWidths.size() == usdPositions.size() )
                {
                    EXPECT_EQ( values<float>( *points, "width" ),
                               std::vector<float>( usdWidths.begin(), usdWidths.end() ) );
                }
                else if( usdWidths.size() == 1 )
                {
                    const auto *width = points->variableData<Tamrel::FloatData>( "width", PrimitiveVariable::Constant );
                    ASSERT_TRUE( width );
                    EXPECT_EQ( width->readable(), usdWidths[0] );
                }
                else
                {
                    EXPECT_FALSE( points->variables.count( "width" ) );
                    // Empty here means that widths have no value, or have none while there are
                    // positions. Neither calls for a warning. Two widths on five points, by
                    // contrast, must be reported.
                    if( !usdWidths.empty() )
                    {
                        // Taken before the write below, while the capture holds messages from the
                        // read alone.
                        const std::vector<std::string> warnings = capture.warnings( "TamrelUSD::PrimitiveAlgo" );
                        ASSERT_EQ( warnings.size(), 1u );
                        EXPECT_NE( warnings[0].find( "width of " + prim.GetPath().GetString() ), std::string::npos )
                            << warnings[0];
                    }
                }

                // Round trip: whatever time the prim was read at, the result is written and read
                // back at time 1 and must equal the first read. This also covers primitives
                // without positions or widths.
                const UsdStageRefPtr written = UsdStage::CreateInMemory();
                const UsdPrim writtenPrim = write( *points, written, "/points", UsdTimeCode( 1 ) );
                EXPECT_TRUE(
                    equalObjects( read<PointsPrimitive>( writtenPrim, UsdTimeCode( 1 ) ).get(), points.get() ) );
            }
        }
    }
    // Each prim counts once, though it is read at two times.
    EXPECT_GT( numPrims, 10u );
}

} // namespace
