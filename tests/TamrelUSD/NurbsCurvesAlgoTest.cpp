// USD's NURBS curves read as host curves where a host basis draws the same
// curve, and left out with the reason otherwise.

#include "ConverterTesting.h"

#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/TimeCodeAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/CubicBasis.h"
#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/CurvesPrimitive.h"

#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/errorMark.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/nurbsCurves.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// Builds small USD stages from text, reads a NurbsCurves prim through the object registry, and
// compares the resulting host curves with the authored counts and points and with an expected
// cubic basis. The table-driven tests pass their cases to one checker, which handles both
// outcomes: curves that read without a message, or no object and one warning naming the reason.
// Other tests set the NURBS reader against the BasisCurves reader, step through held time samples
// at several frame rates, and cover time-variation queries, an empty prim and cancellation. The
// helpers agree on one prim path, "/curves", which also appears in the expected warnings.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace ConverterTesting;
using TamrelScene::CurvesPrimitive;
using TamrelScene::CurvesPrimitivePtr;
using TamrelScene::PrimitiveVariable;

namespace
{

// `count` control points, none alike.
std::string pointsText( int count )
{
    std::string result = "point3f[] points = [";
    for( int i = 0; i < count; ++i )
    {
        // The x value is the index, which makes the points distinct; y and z keep them off a
        // straight line. Point 3, for example, is (3, 1, 1), since 21 % 5 is 1 and 3 % 2 is 1.
        result += ( i ? ", (" : "(" ) + std::to_string( i ) + ", " + std::to_string( ( i * 7 ) % 5 ) + ", " +
                  std::to_string( i % 2 ) + ")";
    }
    return result + "]";
}

UsdStageRefPtr nurbsStage( const std::string &body )
{
    // The prim's name has to stay in step with the path in curvesOf() and with the warning text
    // that check() expects.
    return stageFromText( "def NurbsCurves \"curves\"\n{\n" + body + "\n}\n" );
}

UsdGeomNurbsCurves curvesOf( const UsdStageRefPtr &stage )
{
    return UsdGeomNurbsCurves( stage->GetPrimAtPath( SdfPath( "/curves" ) ) );
}

// The host curves hold the prim's counts and points at `time`, with `basis`.
void expectCurvesOf( const CurvesPrimitive &curves, const UsdGeomNurbsCurves &usdCurves,
                     const Tamrel::CubicBasisf &basis, UsdTimeCode time = UsdTimeCode::Default() )
{
    // The expected values come from the stage itself, so a caller passes the time whose samples it
    // wants. Both Get() calls must succeed, which makes this helper unfit for a prim without
    // counts or points, such as the empty one in NoCurvesAndCancellation.
    VtIntArray counts;
    VtVec3fArray points;
    ASSERT_TRUE( usdCurves.GetCurveVertexCountsAttr().Get( &counts, time ) );
    ASSERT_TRUE( usdCurves.GetPointsAttr().Get( &points, time ) );
    EXPECT_EQ( curves.verticesPerCurve()->readable(), std::vector<int>( counts.begin(), counts.end() ) );
    const std::vector<Imath::V3f> p = values<Imath::V3f>( curves, "P" );
    // A size mismatch returns here, before the loop can index past the end of `points`. As with
    // any ASSERT in a helper, it leaves this function and not the calling test, so later cases
    // still run.
    ASSERT_EQ( p.size(), points.size() );
    for( size_t i = 0; i < p.size(); ++i )
    {
        // Compared without a tolerance: the positions are small whole numbers, which floats hold
        // exactly.
        EXPECT_EQ( GfVec3f( p[i].x, p[i].y, p[i].z ), points[i] ) << i;
    }
    EXPECT_TRUE( curves.basis() == basis );
    EXPECT_FALSE( curves.periodic() );
    for( const auto &[name, variable] : curves.variables )
    {
        EXPECT_TRUE( curves.isPrimitiveVariableValid( variable ) ) << name;
    }
}

// One row of a test table. An empty `basis` is what tells check() to expect a skip, and `reason`
// is read in that case alone, so rows that read leave it as "".
struct Case
{
    std::string body;
    // The basis the curves read with, or none when they are left out.
    std::optional<Tamrel::CubicBasisf> basis;
    // The reason given when they are left out.
    std::string reason;
};

void check( const Case &c )
{
    // Adds the prim's text to any failure below, since the rows of a table share the same lines of
    // code.
    SCOPED_TRACE( c.body );
    const UsdStageRefPtr stage = nurbsStage( c.body );
    // Both captures have to exist before the read: one collects the host's messages, the other
    // USD's errors. A skip is reported through the former, so the error mark must stay clean
    // whichever way the case goes.
    MessageCapture messages;
    TfErrorMark errors;
    const Tamrel::ObjectPtr object =
        TamrelUSD::ObjectAlgo::readObject( curvesOf( stage ).GetPrim(), UsdTimeCode::Default(), nullptr );
    EXPECT_TRUE( errors.IsClean() );
    if( !c.basis )
    {
        EXPECT_FALSE( object );
        // The whole message is matched, and it must be the sole one. A reader that gave a second
        // reason, or worded it differently, would fail here.
        EXPECT_TRUE( messages.onlyWarning( "USDScene", "Ignoring NurbsCurves \"/curves\": " + c.reason ) );
        return;
    }
    EXPECT_TRUE( messages.texts().empty() );
    const auto *curves = Tamrel::runTimeCast<CurvesPrimitive>( object.get() );
    ASSERT_TRUE( curves );
    expectCurvesOf( *curves, curvesOf( stage ), *c.basis );
}

// One curve of `count` points, of `order`, with `knots` and what else
// `extra` authors.
std::string oneCurve( int count, int order, const std::string &knots, const std::string &extra = "" )
{
    // USD wants count + order knots for a curve, so 5 points of order 4 take 9. The helper does
    // not enforce this, which lets the tables author vectors of the wrong length. `extra` goes
    // last and may be empty.
    return "int[] curveVertexCounts = [" + std::to_string( count ) + "]\nint[] order = [" + std::to_string( order ) +
           "]\ndouble[] knots = " + knots + "\n" + pointsText( count ) + "\n" + extra;
}

const Tamrel::CubicBasisf g_bSpline = Tamrel::CubicBasisf::bSpline();
const Tamrel::CubicBasisf g_linear = Tamrel::CubicBasisf::linear();
const std::nullopt_t g_skipped = std::nullopt;

TEST( NurbsCurvesAlgoTest, KnotVectors )
{
    const std::string uniformRule = "; only uniform, unclamped cubic knots read as a B-spline";
    // Some rows break several rules and so pin which reason is given. [0, 1, 2, 3, 4, 3, 6, 7, 8]
    // is both non-uniform and decreasing, and the decrease is reported. One repeated end knot, as
    // in 7, 7, is enough to count as clamped. The rows with a bad order or too few points carry
    // the right number of knots (5 + 3 = 8, 3 + 4 = 7), leaving the order as the fault. In the
    // linear rows repeated end knots are accepted, while the repeated inner 1 of [0, 0, 1, 1, 3,
    // 4, 4] is not.
    const Case cases[] = {
        { oneCurve( 5, 4, "[0, 1, 2, 3, 4, 5, 6, 7, 8]" ), g_bSpline, "" },
        { oneCurve( 5, 4, "[-1.5, -1, -0.5, 0, 0.5, 1, 1.5, 2, 2.5]" ), g_bSpline, "" },
        // Written in decimal, the spans are not exactly equal.
        { oneCurve( 5, 4, "[0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8]" ), g_bSpline, "" },
        { oneCurve( 5, 4, "[0, 0, 0, 0, 1, 2, 2, 2, 2]" ), g_skipped, "curve 0 has clamped knots" + uniformRule },
        { oneCurve( 5, 4, "[0, 1, 2, 3, 4, 5, 6, 7, 7]" ), g_skipped, "curve 0 has clamped knots" + uniformRule },
        { oneCurve( 5, 4, "[0, 1, 2, 3, 5, 6, 7, 8, 9]" ), g_skipped, "curve 0 has non-uniform knots" + uniformRule },
        { oneCurve( 5, 4, "[0, 1, 2, 3, 4, 3, 6, 7, 8]" ), g_skipped, "the knots of curve 0 decrease" },
        { oneCurve( 5, 4, "[0, 1, 2, 3, nan, 5, 6, 7, 8]" ), g_skipped,
          "curve 0 has knots that are not finite numbers" },
        { oneCurve( 5, 4, "[0, 1, 2, 3, 4, 5, 6, 7]" ), g_skipped, "knots has 8 values where its curves need 9" },
        { oneCurve( 5, 4, "[]" ), g_skipped, "knots has 0 values where its curves need 9" },
        // Linear curves are the polyline through their points whatever
        // their (increasing) knots.
        { oneCurve( 5, 2, "[0, 1, 2, 3, 4, 5, 6]" ), g_linear, "" },
        { oneCurve( 5, 2, "[0, 0, 1, 2, 3, 4, 4]" ), g_linear, "" },
        { oneCurve( 5, 2, "[0, 0, 1, 5, 6, 10, 10]" ), g_linear, "" },
        { oneCurve( 5, 2, "[0, 0, 1, 1, 3, 4, 4]" ), g_skipped, "curve 0 has a repeated knot, which breaks it in two" },
        { oneCurve( 5, 3, "[0, 1, 2, 3, 4, 5, 6, 7]" ), g_skipped,
          "curve 0 has order 3; only orders 2 (linear) and 4 (cubic B-spline) are read" },
        { oneCurve( 5, 1, "[0, 1, 2, 3, 4, 5]" ), g_skipped,
          "curve 0 has order 1; only orders 2 (linear) and 4 (cubic B-spline) are read" },
        { oneCurve( 3, 4, "[0, 1, 2, 3, 4, 5, 6]" ), g_skipped, "curve 0 has 3 points, fewer than its order 4" },
    };
    for( const Case &c : cases )
    {
        check( c );
    }
}

TEST( NurbsCurvesAlgoTest, WeightsAndRanges )
{
    // Every knot equals its index, so a curve's own range can be read straight off: order 4 with 5
    // points runs from knot 3 to knot 5, hence (3, 5), and order 2 from knot 1 to knot 5, hence
    // (1, 5).
    const std::string knots = "[0, 1, 2, 3, 4, 5, 6, 7, 8]";
    // Linear curves may have unequal weights but not negative ones. Between weights 1 and -3 the
    // blended weight 1 - 4t reaches zero at t = 0.25, so the curve would leave its segment instead
    // of just moving along it.
    const Case cases[] = {
        // Equal weights cancel out: the curve is not rational.
        { oneCurve( 5, 4, knots, "double[] pointWeights = [2, 2, 2, 2, 2]" ), g_bSpline, "" },
        { oneCurve( 5, 4, knots, "double[] pointWeights = [1, 1, 2, 1, 1]" ), g_skipped,
          "curve 0 has unequal pointWeights, which make it rational" },
        { oneCurve( 5, 4, knots, "double[] pointWeights = [1, 1, 0, 1, 1]" ), g_skipped,
          "curve 0 has pointWeights that are not positive numbers" },
        { oneCurve( 5, 4, knots, "double[] pointWeights = [1, 1, 1, 1]" ), g_skipped,
          "pointWeights has 4 values for 5 points" },
        // Weights only move a linear curve's parameter along its segments.
        { oneCurve( 5, 2, "[0, 1, 2, 3, 4, 5, 6]", "double[] pointWeights = [1, 3, 1, 2, 1]" ), g_linear, "" },
        { oneCurve( 5, 2, "[0, 1, 2, 3, 4, 5, 6]", "double[] pointWeights = [1, -3, 1, 2, 1]" ), g_skipped,
          "curve 0 has pointWeights that are not positive numbers" },
        // A range is the knots' own (order - 1 to the number of points)...
        { oneCurve( 5, 4, knots, "double2[] ranges = [(3, 5)]" ), g_bSpline, "" },
        { oneCurve( 5, 2, "[0, 1, 2, 3, 4, 5, 6]", "double2[] ranges = [(1, 5)]" ), g_linear, "" },
        // ... or cuts the curve.
        { oneCurve( 5, 4, knots, "double2[] ranges = [(3, 4.5)]" ), g_skipped,
          "the range (3, 4.5) of curve 0 cuts it short of its knots' (3, 5)" },
        { oneCurve( 5, 2, "[0, 1, 2, 3, 4, 5, 6]", "double2[] ranges = [(2, 5)]" ), g_skipped,
          "the range (2, 5) of curve 0 cuts it short of its knots' (1, 5)" },
        { oneCurve( 5, 4, knots, "double2[] ranges = [(3, 5), (3, 5)]" ), g_skipped,
          "ranges has 2 values for 1 curves" },
    };
    for( const Case &c : cases )
    {
        check( c );
    }
}

TEST( NurbsCurvesAlgoTest, SeveralCurves )
{
    // Knots of several curves lie end to end in one array. With counts 4 and 6 at order 4, the
    // first curve takes 8 (0 to 7) and the second 10 (10 to 14.5). Their spacings are 1 and 0.5,
    // so uniformity has to be judged curve by curve, without the jump from 7 to 10 between them.
    const std::string twoCubics = "double[] knots = [0, 1, 2, 3, 4, 5, 6, 7, 10, 10.5, 11, 11.5, 12, 12.5, 13, 13.5, "
                                  "14, 14.5]\n" +
                                  pointsText( 10 );
    // The row with orders 4 and 2 would need 8 + 8 = 16 knots and has 18, yet the mixed orders are
    // the reason expected. The last row cuts `twoCubics` before its points and appends 9 in place
    // of 10, keeping the knots valid.
    const Case cases[] = {
        { "int[] curveVertexCounts = [4, 6]\nint[] order = [4, 4]\n" + twoCubics, g_bSpline, "" },
        { "int[] curveVertexCounts = [2, 3]\nint[] order = [2, 2]\ndouble[] knots = [0, 1, 2, 3, 5, 6, 8, 9, 10]\n" +
              pointsText( 5 ),
          g_linear, "" },
        { "int[] curveVertexCounts = [4, 6]\nint[] order = [4, 2]\n" + twoCubics, g_skipped,
          "its curves have orders 4 and 2, and one basis serves all curves" },
        { "int[] curveVertexCounts = [4, 6]\nint[] order = [4]\n" + twoCubics, g_skipped,
          "order has 1 values for 2 curves" },
        // The second curve's knots are the ones at fault.
        { "int[] curveVertexCounts = [4, 6]\nint[] order = [4, 4]\ndouble[] knots = [0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, "
          "0, 1, 2, 2, 2, 2, 2]\n" +
              pointsText( 10 ),
          g_skipped, "curve 1 has clamped knots; only uniform, unclamped cubic knots read as a B-spline" },
        { "int[] curveVertexCounts = [4, -1]\nint[] order = [4, 4]\n" + twoCubics, g_skipped,
          "curveVertexCounts holds the negative count -1" },
        { "int[] curveVertexCounts = [4, 6]\nint[] order = [4, 4]\n" +
              twoCubics.substr( 0, twoCubics.find( "point3f" ) ) + pointsText( 9 ),
          g_skipped, "it has 9 points where its curves need 10" },
    };
    for( const Case &c : cases )
    {
        check( c );
    }
}

// Widths and primvars come as the basis curves reader gives them: the same
// curves authored as basis curves read as the same host curves.
TEST( NurbsCurvesAlgoTest, ReadAsTheSameBasisCurvesRead )
{
    // Shared word for word by both prims, so that a difference in the results can come from the
    // topology attributes alone. The counts 5 and 4 give 9 vertices, which the widths, normals and
    // points match, and two curves, which the two uniform `heat` values match.
    const std::string common = R"(
    int[] curveVertexCounts = [5, 4]
    float[] widths = [1, 2, 3, 4, 5, 6, 7, 8, 9] ( interpolation = "vertex" )
    color3f[] primvars:displayColor = [(1, 0.5, 0)]
    float[] primvars:heat = [1, 2] ( interpolation = "uniform" )
    normal3f[] normals = [(0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 0, 1)] ( interpolation = "vertex" )
)" + pointsText( 9 );
    struct Pair
    {
        std::string nurbs;
        std::string basis;
    };
    // The knots cover both curves: 9 + 8 = 17 in the cubic pair and 7 + 6 = 13 in the linear one.
    // The second curve's spacing of 2 in the cubic pair leaves its shape that of a uniform
    // B-spline.
    const Pair pairs[] = {
        { "int[] order = [4, 4]\ndouble[] knots = [0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 2, 4, 6, 8, 10, 12, 14]",
          "uniform token type = \"cubic\"\nuniform token basis = \"bspline\"" },
        { "int[] order = [2, 2]\ndouble[] knots = [0, 0, 1, 2, 3, 4, 4, 0, 1, 2, 3, 4, 5]",
          "uniform token type = \"linear\"" },
    };
    for( const Pair &pair : pairs )
    {
        SCOPED_TRACE( pair.basis );
        const UsdStageRefPtr stage =
            stageFromText( "def NurbsCurves \"nurbs\"\n{\n" + common + "\n" + pair.nurbs +
                           "\n}\ndef BasisCurves \"basis\"\n{\n" + common + "\n" + pair.basis + "\n}\n" );
        MessageCapture messages;
        const CurvesPrimitivePtr nurbs = read<CurvesPrimitive>( stage->GetPrimAtPath( SdfPath( "/nurbs" ) ) );
        const CurvesPrimitivePtr basis = read<CurvesPrimitive>( stage->GetPrimAtPath( SdfPath( "/basis" ) ) );
        ASSERT_TRUE( nurbs && basis );
        EXPECT_TRUE( messages.texts().empty() );
        EXPECT_TRUE( equalObjects( nurbs.get(), basis.get() ) );
        // Equality alone would also hold if both readers dropped the same variable, so the
        // expected names are checked for as well.
        for( const char *name : { "P", "N", "Cs", "heat", "width" } )
        {
            EXPECT_TRUE( nurbs->variables.count( name ) ) << name;
        }
    }
}

// Counts, orders and knots are held from one sample to the next: every
// whole frame, reached from seconds at common rates through the library's
// one rule, reads that frame's curves, not the previous one's.
TEST( NurbsCurvesAlgoTest, HeldTopologyAtEveryFrame )
{
    constexpr int frames = 24;
    std::string counts = "int[] curveVertexCounts.timeSamples = {";
    std::string orders = "int[] order.timeSamples = {";
    std::string knots = "double[] knots.timeSamples = {";
    std::string points = "point3f[] points.timeSamples = {";
    for( int f = 1; f <= frames; ++f )
    {
        // Neighbouring frames differ in order and in point count: frame 1 has order 4 and 5
        // points, frame 2 order 2 and 6 points. Reading a neighbour's sample therefore shows up in
        // the basis and the counts. The count never drops below 4, so the cubic frames have enough
        // points.
        const int order = f % 2 ? 4 : 2;
        const int count = 4 + f % 5;
        const std::string frame = std::to_string( f ) + ": ";
        counts += frame + "[" + std::to_string( count ) + "], ";
        orders += frame + "[" + std::to_string( order ) + "], ";
        knots += frame + "[";
        for( int k = 0; k < count + order; ++k )
        {
            knots += ( k ? ", " : "" ) + std::to_string( k * 0.5 );
        }
        knots += "], ";
        // Strips the declaration that pointsText() puts in front, since a time sample takes the
        // bare array.
        points += frame + pointsText( count ).substr( std::string( "point3f[] points = " ).size() ) + ", ";
    }
    const UsdStageRefPtr stage = nurbsStage( counts + "}\n" + orders + "}\n" + knots + "}\n" + points + "}\n" );
    const UsdGeomNurbsCurves usdCurves = curvesOf( stage );
    EXPECT_TRUE( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( usdCurves.GetPrim() ) );

    for( const double fps : { 23.976, 24.0, 25.0, 30.0, 48.0 } )
    {
        for( int f = 1; f <= frames; ++f )
        {
            SCOPED_TRACE( std::to_string( fps ) + " fps, frame " + std::to_string( f ) );
            // f / fps is rounded, so multiplying it back may land a hair below f, where held
            // attributes still give frame f - 1. The conversion under test has to absorb that, and
            // the expected values below are taken at exactly f.
            const UsdTimeCode time = TamrelUSD::TimeCodeAlgo::toTimeCode( f / fps, fps );
            MessageCapture messages;
            const CurvesPrimitivePtr curves = read<CurvesPrimitive>( usdCurves.GetPrim(), time );
            ASSERT_TRUE( curves );
            EXPECT_TRUE( messages.texts().empty() );
            expectCurvesOf( *curves, usdCurves, f % 2 ? g_bSpline : g_linear, UsdTimeCode( f ) );
        }
    }
}

TEST( NurbsCurvesAlgoTest, TimeVariation )
{
    const std::string still = oneCurve( 5, 4, "[0, 1, 2, 3, 4, 5, 6, 7, 8]" );
    // The query is about the samples, not about whether the curve changes or can be read. Weights
    // going from all 1 to all 2 leave the shape alone and still count as varying, as does an order
    // sample of 2 that no longer fits the 9 knots. A single time sample does not vary.
    const struct
    {
        std::string body;
        bool varying;
    } cases[] = {
        { still, false },
        { still + "\ndouble[] knots.timeSamples = { 1: [0, 1, 2, 3, 4, 5, 6, 7, 8] }", false },
        { still + "\ndouble[] knots.timeSamples = { 1: [0, 1, 2, 3, 4, 5, 6, 7, 8], 2: [1, 2, 3, 4, 5, 6, 7, 8, 9] }",
          true },
        { still + "\nint[] order.timeSamples = { 1: [4], 2: [2] }", true },
        { still + "\ndouble2[] ranges.timeSamples = { 1: [(3, 5)], 2: [(3, 4)] }", true },
        { still + "\ndouble[] pointWeights.timeSamples = { 1: [1, 1, 1, 1, 1], 2: [2, 2, 2, 2, 2] }", true },
        { still + "\nfloat[] widths.timeSamples = { 1: [1], 2: [2] }", true },
        { still + "\nfloat primvars:heat.timeSamples = { 1: 1, 2: 2 }", true },
    };
    for( const auto &c : cases )
    {
        SCOPED_TRACE( c.body );
        const UsdStageRefPtr stage = nurbsStage( c.body );
        EXPECT_EQ( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( curvesOf( stage ).GetPrim() ), c.varying );
    }
}

TEST( NurbsCurvesAlgoTest, NoCurvesAndCancellation )
{
    // A prim with nothing authored holds no curves.
    const UsdStageRefPtr empty = nurbsStage( "" );
    MessageCapture messages;
    const CurvesPrimitivePtr curves = read<CurvesPrimitive>( curvesOf( empty ).GetPrim() );
    // An empty prim gives an object with zero curves and no warning, unlike the skipped prims,
    // which give no object.
    ASSERT_TRUE( curves );
    EXPECT_EQ( curves->numCurves(), 0u );
    EXPECT_TRUE( messages.texts().empty() );

    const UsdStageRefPtr stage = nurbsStage( oneCurve( 5, 4, "[0, 1, 2, 3, 4, 5, 6, 7, 8]" ) );
    Tamrel::Canceller canceller;
    // Cancelled before the read starts, and on curves that would otherwise read, so the exception
    // can be put down to the canceller.
    canceller.cancel();
    EXPECT_THROW( TamrelUSD::ObjectAlgo::readObject( curvesOf( stage ).GetPrim(), UsdTimeCode::Default(), &canceller ),
                  Tamrel::Cancelled );
}

} // namespace
