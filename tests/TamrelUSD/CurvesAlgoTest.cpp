/*
 * Checks how curves travel between USD BasisCurves prims and the host's CurvesPrimitive, in both
 * directions. The reading tests build a stage from inline text, convert the prim and compare
 * basis, wrap, vertex counts, primitive variables and the exact warnings raised. The writing tests
 * start from a host primitive, inspect the attributes authored on an in-memory stage, then read
 * the prim back and compare the two objects. Several tests share one layout of two curves with 4
 * and 7 points, which the small text and host helpers provide. A message capture is set up before
 * the conversion it watches, so the order of those lines matters. The last test runs the same
 * checks over OpenUSD's own asset files, working out the expected result from the raw attributes.
 */
#include "ConverterTesting.h"
#include "UsdTestAssets.h"

#include "TamrelUSD/ObjectAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/CubicBasis.h"
#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/CurvesPrimitive.h"

#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/basisCurves.h>
#include <pxr/usd/usdGeom/boundable.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// Lets the USD types below be used unqualified; USD wraps its API in a namespace whose name
// depends on the build, so it is opened through this macro.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace ConverterTesting;
using Tamrel::CubicBasisf;
using TamrelScene::CurvesPrimitive;
using TamrelScene::CurvesPrimitivePtr;
using TamrelScene::PrimitiveVariable;

namespace
{

// Two curves of 4 and 7 points, with `extra` added to the prim.
std::string curvesText( const std::string &extra )
{
    // `extra` lands inside the braces, after the counts and points, so it can hold further
    // attributes or time samples. An empty string leaves type, basis, wrap and widths unauthored.
    // The 11 points match 4 + 7, so the topology adds up unless `extra` changes it.
    return R"(
def BasisCurves "curves"
{
    int[] curveVertexCounts = [4, 7]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0),
                        (0, 0, 1), (1, 0, 1), (2, 0, 1), (3, 0, 1), (4, 0, 1), (5, 0, 1), (6, 0, 1)]
)" + extra +
           "\n}\n";
}

// Reads the prim at the fixed path `/curves`, the one `curvesText` defines.
CurvesPrimitivePtr readCurves( const UsdStageRefPtr &stage, UsdTimeCode time = UsdTimeCode::Default() )
{
    CurvesPrimitivePtr curves = read<CurvesPrimitive>( stage->GetPrimAtPath( SdfPath( "/curves" ) ), time );
    // A fatal ASSERT needs a function returning void, so this one only records the failure. The
    // result can still be null, and callers assert on it before using it.
    EXPECT_TRUE( curves );
    return curves;
}

// Turns a basis into text so that a failed comparison prints a name instead of a matrix. The
// spellings are those of the test tables: `bSpline` here is USD's token `bspline`.
const char *basisName( const CubicBasisf &basis )
{
    if( basis == CubicBasisf::linear() )
    {
        return "linear";
    }
    if( basis == CubicBasisf::bezier() )
    {
        return "bezier";
    }
    if( basis == CubicBasisf::bSpline() )
    {
        return "bSpline";
    }
    if( basis == CubicBasisf::catmullRom() )
    {
        return "catmullRom";
    }
    // No table expects this name, so a basis equal to none of the four makes the comparison fail.
    return "other";
}

// A curves primitive over the two curves above with `basis`.
CurvesPrimitivePtr hostCurves( const CubicBasisf &basis, bool periodic )
{
    std::vector<Imath::V3f> p;
    // 11 is 4 + 7, one point for each vertex of the counts below. Point i is (i, i % 3, 0), so i =
    // 5 gives (5, 2, 0), and the whole set spans (0, 0, 0) to (10, 2, 0).
    for( int i = 0; i < 11; ++i )
    {
        p.emplace_back( float( i ), float( i % 3 ), 0.0f );
    }
    return new CurvesPrimitive( ints( { 4, 7 } ), basis, periodic, points( p ) );
}

// Runs each authored snippet through `curvesText` and `readCurves` and compares the host's basis,
// periodic flag and counts. Host curves have only a periodic flag, so the rows also pin down how
// USD's third wrap, pinned, is expressed there.
TEST( CurvesAlgoTest, BasisAndWrap )
{
    struct Case
    {
        const char *authored;
        const char *basis;
        bool periodic;
        std::vector<std::string> warnings = {};
        // Most rows keep the authored counts and leave this out. The pinned b-spline and
        // Catmull-Rom rows override it, since each curve gains a phantom point at both ends: 4 + 2
        // = 6 and 7 + 2 = 9.
        std::vector<int> counts = { 4, 7 };
    };
    // An unsupported basis falls back to linear with a warning while its periodic flag still
    // follows the wrap. The pinned hermite row therefore keeps counts of 4 and 7: once linear, it
    // gets no phantom points. An unknown wrap keeps the basis and reads as non-periodic.
    const Case cases[] = {
        { R"(uniform token type = "cubic"
             uniform token basis = "bezier")",
          "bezier",
          false,
          {} },
        { R"(uniform token type = "cubic"
             uniform token basis = "bspline"
             uniform token wrap = "periodic")",
          "bSpline",
          true,
          {} },
        { R"(uniform token type = "cubic"
             uniform token basis = "catmullRom"
             uniform token wrap = "nonperiodic")",
          "catmullRom",
          false,
          {} },
        { R"(uniform token type = "cubic"
             uniform token basis = "hermite")",
          "linear",
          false,
          { "Unsupported basis \"hermite\"" } },
        { R"(uniform token type = "cubic"
             uniform token basis = "power")",
          "linear",
          false,
          { "Unsupported basis \"power\"" } },
        // Linear curves have no basis, whatever is authored for it.
        { R"(uniform token type = "linear"
             uniform token basis = "bezier")",
          "linear",
          false,
          {} },
        { R"(uniform token type = "linear"
             uniform token basis = "hermite"
             uniform token wrap = "periodic")",
          "linear",
          true,
          {} },
        // Unauthored, the schema's fallbacks: cubic, bezier, nonperiodic.
        { "", "bezier", false, {} },
        // Linear and Bezier curves always pass through their ends: pinned
        // is non-periodic there. Pinned b-spline and Catmull-Rom curves are
        // the non-periodic curves through their two phantom points too.
        { R"(uniform token type = "linear"
             uniform token wrap = "pinned")",
          "linear",
          false,
          {} },
        { R"(uniform token type = "cubic"
             uniform token basis = "bezier"
             uniform token wrap = "pinned")",
          "bezier",
          false,
          {} },
        { R"(uniform token type = "cubic"
             uniform token basis = "bspline"
             uniform token wrap = "pinned")",
          "bSpline",
          false,
          {},
          { 6, 9 } },
        { R"(uniform token type = "cubic"
             uniform token basis = "catmullRom"
             uniform token wrap = "pinned")",
          "catmullRom",
          false,
          {},
          { 6, 9 } },
        { R"(uniform token type = "cubic"
             uniform token basis = "hermite"
             uniform token wrap = "pinned")",
          "linear",
          false,
          { "Unsupported basis \"hermite\"" } },
        { R"(uniform token type = "cubic"
             uniform token basis = "bspline"
             uniform token wrap = "sideways")",
          "bSpline",
          false,
          { "Unsupported wrap \"sideways\"" } },
    };
    for( const Case &c : cases )
    {
        // Names the failing row by its authored text, as the checks below are shared by all rows.
        SCOPED_TRACE( c.authored );
        const UsdStageRefPtr stage = stageFromText( curvesText( c.authored ) );
        // Created after the stage is built and before the read, so that the texts compared below
        // are those of the conversion.
        MessageCapture capture;
        const CurvesPrimitivePtr curves = readCurves( stage );
        // A fatal failure leaves the whole test, so the rows after a null result are not run.
        ASSERT_TRUE( curves );
        // Both sides are C strings; EXPECT_EQ would compare their addresses rather than their
        // characters.
        EXPECT_STREQ( basisName( curves->basis() ), c.basis );
        EXPECT_EQ( curves->periodic(), c.periodic );
        EXPECT_EQ( curves->verticesPerCurve()->readable(), c.counts );
        // Compares the full list in order, so a row without expected warnings also fails when
        // something unexpected is reported.
        EXPECT_EQ( capture.texts(), c.warnings );
        for( const MessageCapture::Message &message : capture.messages() )
        {
            EXPECT_EQ( message.level, Tamrel::MessageLevel::Warning );
            EXPECT_EQ( message.context, "USDScene" );
        }
    }
}

// Covers how USD's `widths` attribute becomes the host's `width` variable: a single constant
// value, an array with its interpolation, or no variable at all with the reason given as a
// warning.
TEST( CurvesAlgoTest, Widths )
{
    // None means the variable must be absent, Scalar that it holds one plain float, and Vector
    // that it holds an array, even if short.
    enum Expected
    {
        None,
        Scalar,
        Vector
    };
    struct Case
    {
        const char *authored;
        Expected expected;
        // Not looked at when `expected` is None; those rows fill it with Invalid.
        PrimitiveVariable::Interpolation interpolation;
        std::vector<float> values;
        std::vector<std::string> warnings = {};
    };
    // The sizes follow from the default Bezier basis over 4 and 7 points. Uniform needs 2 values,
    // one per curve, and vertex needs 11. Varying needs 5: the curves have (4 - 4) / 3 + 1 = 1 and
    // (7 - 4) / 3 + 1 = 2 segments, which have 2 and 3 ends. A blocked value (`None`) reads like
    // an unauthored one, without a warning.
    const Case cases[] = {
        { R"(float[] widths = [0.5] ( interpolation = "constant" ))", Scalar, PrimitiveVariable::Constant, { 0.5f } },
        // A constant value must be single; the value conversion refuses
        // the array with its warning.
        { R"(float[] widths = [0.5, 0.25] ( interpolation = "constant" ))",
          None,
          PrimitiveVariable::Invalid,
          {},
          { "Array not accepted but array length is not 1" } },
        { R"(float[] widths = [1, 2] ( interpolation = "uniform" ))", Vector, PrimitiveVariable::Uniform, { 1, 2 } },
        { R"(float[] widths = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11] ( interpolation = "vertex" ))",
          Vector,
          PrimitiveVariable::Vertex,
          { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 } },
        // Without interpolation metadata, USD's fallback of vertex; a single
        // width is one for the whole prim, as USD's extent takes it...
        { R"(float[] widths = [3])", Scalar, PrimitiveVariable::Constant, { 3 } },
        { R"(float[] widths = [3] ( interpolation = "varying" ))", Scalar, PrimitiveVariable::Constant, { 3 } },
        // ... and any other number of another interpolation's is left out.
        { R"(float[] widths = [1, 2, 3] ( interpolation = "vertex" ))",
          None,
          PrimitiveVariable::Invalid,
          {},
          { "PrimVar: width of /curves has 3 values where its vertex interpolation needs 11 - skipping" } },
        // One per segment end: the Bezier curves of 4 and 7 points have 1
        // and 2 segments.
        { R"(float[] widths = [1, 2, 3, 4, 5] ( interpolation = "varying" ))",
          Vector,
          PrimitiveVariable::Varying,
          { 1, 2, 3, 4, 5 } },
        { "", None, PrimitiveVariable::Invalid, {} },
        { R"(float[] widths = None)", None, PrimitiveVariable::Invalid, {} },
        { R"(float[] widths = [1, 2] ( interpolation = "sideways" ))",
          None,
          PrimitiveVariable::Invalid,
          {},
          { "Invalid Interpolation on widths" } },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.authored );
        const UsdStageRefPtr stage = stageFromText( curvesText( c.authored ) );
        MessageCapture capture;
        const CurvesPrimitivePtr curves = readCurves( stage );
        ASSERT_TRUE( curves );
        EXPECT_EQ( capture.texts(), c.warnings );
        const auto it = curves->variables.find( "width" );
        if( c.expected == None )
        {
            // The row ends here, because the checks below dereference the iterator.
            EXPECT_TRUE( it == curves->variables.end() );
            continue;
        }
        ASSERT_TRUE( it != curves->variables.end() );
        EXPECT_EQ( it->second.interpolation, c.interpolation );
        // Widths arrive as plain values, with no index array beside them.
        EXPECT_FALSE( it->second.indices );
        if( c.expected == Scalar )
        {
            // The cast gives null for data of another type, so an array holding one float would
            // fail here even though its value is right.
            const auto *data = Tamrel::runTimeCast<const Tamrel::FloatData>( it->second.data.get() );
            ASSERT_TRUE( data );
            EXPECT_EQ( data->readable(), c.values[0] );
        }
        else
        {
            EXPECT_EQ( values<float>( *curves, "width" ), c.values );
        }
    }
}

// Pinned b-spline and Catmull-Rom curves of two points and more (USD's own
// rule) read as the same curves through their phantom points: they begin at
// their first point and end at their last, their segments are USD's, and
// their vertex values reach their first and last values at the ends.
TEST( CurvesAlgoTest, PinnedCurvesOfTwoPointsAndMoreAreRead )
{
    // These are the two bases for which pinned wrap adds phantom points; linear and Bezier are
    // covered by the table in BasisAndWrap.
    for( const char *basis : { "bspline", "catmullRom" } )
    {
        SCOPED_TRACE( basis );
        // The counts 2, 3 and 5 make 10 points. Pinned curves have one segment fewer than points,
        // so 1, 2 and 4 segments, and their ends number 2 + 3 + 5 = 10 as well. That is why the
        // vertex and the varying primvars both carry 10 values, while the uniform one has 3.
        const UsdStageRefPtr stage = stageFromText( std::string( R"(
def BasisCurves "curves"
{
    uniform token type = "cubic"
    uniform token wrap = "pinned"
    uniform token basis = ")" ) + basis + R"("
    int[] curveVertexCounts = [2, 3, 5]
    point3f[] points = [(0, 0, 0), (1, 2, 0), (0, 0, 1), (1, 1, 1), (3, 0, 1), (0, 0, 2), (1, 0, 2), (1, 1, 2), (2, 1, 2), (2, 3, 2)]
    float[] widths = [0.1, 0.2, 0.3, 0.2, 0.1, 0.5, 0.4, 0.3, 0.2, 0.1] ( interpolation = "vertex" )
    float[] primvars:heat = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9] ( interpolation = "vertex" )
    int[] primvars:part = [1, 1, 2, 2, 2, 3, 3, 3, 3, 3] ( interpolation = "vertex" )
    float[] primvars:ends = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9] ( interpolation = "varying" )
    float[] primvars:perCurve = [1, 2, 3] ( interpolation = "uniform" )
}
)" );
        // USD's own view of the same prim, used as the reference for segments, points and values.
        const UsdGeomBasisCurves usdCurves( stage->GetPrimAtPath( SdfPath( "/curves" ) ) );
        MessageCapture capture;
        const CurvesPrimitivePtr curves = readCurves( stage );
        ASSERT_TRUE( curves );
        EXPECT_TRUE( capture.messages().empty() ) << ::testing::PrintToString( capture.texts() );
        EXPECT_FALSE( curves->periodic() );
        // The variables must fit the enlarged curves: the vertex ones need 4 + 5 + 7 = 16 values
        // after reading, while varying still needs 10 and uniform 3.
        EXPECT_TRUE( curves->arePrimitiveVariablesValid() );
        for( const char *name : { "P", "width", "heat", "part", "ends", "perCurve" } )
        {
            EXPECT_TRUE( curves->variables.count( name ) ) << name;
        }

        // USD's segments, and one varying value per segment end.
        const VtIntArray segments = usdCurves.ComputeSegmentCounts( UsdTimeCode::Default() );
        // Fatal, since the loop indexes the host's curves by USD's segment list.
        ASSERT_EQ( curves->numCurves(), segments.size() );
        size_t numEnds = 0;
        for( size_t i = 0; i < segments.size(); ++i )
        {
            EXPECT_EQ( curves->numSegments( i ), size_t( segments[i] ) ) << i;
            // A curve of s segments has s + 1 ends, so 1, 2 and 4 segments add up to 2 + 3 + 5 =
            // 10.
            numEnds += size_t( segments[i] ) + 1;
        }
        EXPECT_EQ( curves->variableSize( PrimitiveVariable::Varying ), numEnds );

        // The host's own curves begin at USD's first point and end at its
        // last, and so do their numbers.
        VtIntArray counts;
        // The authored counts, without phantom points; the host's are each larger by 2.
        usdCurves.GetCurveVertexCountsAttr().Get( &counts );
        VtVec3fArray usdPoints;
        usdCurves.GetPointsAttr().Get( &usdPoints );
        VtFloatArray usdHeat;
        UsdGeomPrimvarsAPI( usdCurves ).GetPrimvar( TfToken( "heat" ) ).Get( &usdHeat );
        const std::vector<Imath::V3f> p = values<Imath::V3f>( *curves, "P" );
        const std::vector<float> heat = values<float>( *curves, "heat" );
        const CubicBasisf &hostBasis = curves->basis();
        // Two cursors are needed because the arrays drift apart by 2 for each curve passed. The
        // starts are 0, 2 and 5 in USD's points and 0, 4 and 9 in the host's.
        size_t usdStart = 0;
        size_t hostStart = 0;
        for( size_t i = 0; i < counts.size(); ++i )
        {
            const size_t n = size_t( counts[i] );
            // Index of the first of the four control points of the curve's last segment. For the
            // third curve this is 9 + (4 - 1) * 1 = 12, so points 12 to 15 are used, the last of
            // the host's 16.
            const size_t last = hostStart + ( segments[i] - 1 ) * hostBasis.step;
            // Catmull-Rom passes through its second control point at 0 whatever the first one is,
            // but a b-spline gives (a + 4b + c) / 6 there. That equals b only when the phantom a
            // is 2b - c. For the first curve, from (0, 0, 0) to (1, 2, 0), the phantom must be
            // (-1, -2, 0).
            const Imath::V3f begin =
                hostBasis.evaluate( 0.0f, p[hostStart], p[hostStart + 1], p[hostStart + 2], p[hostStart + 3] );
            const Imath::V3f end = hostBasis.evaluate( 1.0f, p[last], p[last + 1], p[last + 2], p[last + 3] );
            const GfVec3f &first = usdPoints[usdStart];
            const GfVec3f &final = usdPoints[usdStart + n - 1];
            EXPECT_TRUE( begin.equalWithAbsError( Imath::V3f( first[0], first[1], first[2] ), 1e-5f ) ) << i << begin;
            EXPECT_TRUE( end.equalWithAbsError( Imath::V3f( final[0], final[1], final[2] ), 1e-5f ) ) << i << end;
            // The same end condition for a float primvar: the phantom values have to be extended
            // like the points, or the value at the curve's start would be off for b-splines. The
            // tolerance allows for float rounding in the evaluation.
            EXPECT_NEAR( hostBasis.evaluate( 0.0f, heat[hostStart], heat[hostStart + 1], heat[hostStart + 2],
                                             heat[hostStart + 3] ),
                         usdHeat[usdStart], 1e-5f );
            EXPECT_NEAR( hostBasis.evaluate( 1.0f, heat[last], heat[last + 1], heat[last + 2], heat[last + 3] ),
                         usdHeat[usdStart + n - 1], 1e-5f );
            usdStart += n;
            // Steps over the curve's own n values and its two phantom ones.
            hostStart += n + 2;
        }
        // Values that are not numbers repeat the ends.
        EXPECT_EQ( values<int>( *curves, "part" ),
                   ( std::vector<int>{ 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3 } ) );

        // Written back, the host's curves are USD's non-periodic ones through
        // the same points, which read as they did.
        const UsdStageRefPtr written = UsdStage::CreateInMemory();
        const UsdPrim writtenPrim = write( *curves, written, "/curves" );
        // The phantom points are ordinary points once written, and the wrap is no longer pinned,
        // so the second read must not add another pair. If it did, the counts 4, 5 and 7 would
        // grow and the objects would differ.
        EXPECT_TRUE( equalObjects( read<CurvesPrimitive>( writtenPrim ).get(), curves.get() ) );
    }

    // A pinned curve of one point is no curve.
    MessageCapture capture;
    // The counts add up to the 4 points and the first curve is long enough, so the single-point
    // second curve is the sole reason for refusal. One bad curve rejects the whole prim and not
    // just itself. The temporary stage lives until the end of the full expression, which keeps the
    // prim valid during the read.
    EXPECT_FALSE( read<CurvesPrimitive>( stageFromText( R"(
def BasisCurves "curves"
{
    uniform token type = "cubic"
    uniform token wrap = "pinned"
    uniform token basis = "bspline"
    int[] curveVertexCounts = [3, 1]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (2, 0, 0), (3, 0, 0)]
}
)" )
                                             ->GetPrimAtPath( SdfPath( "/curves" ) ) ) );
    EXPECT_EQ( capture.texts(), ( std::vector<std::string>{ "Ignoring curves \"/curves\" with invalid topology (a "
                                                            "pinned curve needs 2 vertices and more)" } ) );
}

// Writes host curves at time 1 and checks where each attribute ends up: counts as a time sample,
// the uniform tokens as defaults. It then compares USD's extent and, for the supported bases, the
// object read back.
TEST( CurvesAlgoTest, WritesBasisTypeAndWrap )
{
    struct Case
    {
        const char *name;
        CubicBasisf basis;
        bool periodic;
        TfToken type;
        // Empty when no basis may be authored.
        TfToken usdBasis;
        std::vector<std::string> warnings = {};
    };
    // Has Bezier's matrix but a step of 2 instead of 3. Comparing matrices alone would take it for
    // Bezier; it has to be reported as unsupported and written as linear.
    const CubicBasisf custom( CubicBasisf::bezier().matrix, 2 );
    const Case cases[] = {
        { "bezier", CubicBasisf::bezier(), false, UsdGeomTokens->cubic, UsdGeomTokens->bezier, {} },
        { "bSpline", CubicBasisf::bSpline(), true, UsdGeomTokens->cubic, UsdGeomTokens->bspline, {} },
        { "catmullRom", CubicBasisf::catmullRom(), false, UsdGeomTokens->cubic, UsdGeomTokens->catmullRom, {} },
        { "linear", CubicBasisf::linear(), true, UsdGeomTokens->linear, TfToken(), {} },
        { "custom", custom, false, UsdGeomTokens->linear, TfToken(), { "Unsupported basis" } },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        const CurvesPrimitivePtr curves = hostCurves( c.basis, c.periodic );
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        MessageCapture capture;
        // The explicit time matters: it is what separates attributes written as samples from those
        // that must go to the default.
        const UsdGeomBasisCurves usdCurves( write( *curves, stage, "/curves", UsdTimeCode( 1 ) ) );
        ASSERT_TRUE( usdCurves );
        EXPECT_EQ( capture.texts(), c.warnings );

        // A time sample for the counts, so that animated topology survives;
        // type, basis and wrap are uniform, which USD reads at the default
        // time only: they must be defaults, or USD tools see the fallbacks.
        EXPECT_EQ( usdCurves.GetCurveVertexCountsAttr().GetNumTimeSamples(), 1u );
        for( const UsdAttribute &attribute :
             { usdCurves.GetTypeAttr(), usdCurves.GetWrapAttr(), usdCurves.GetBasisAttr() } )
        {
            EXPECT_EQ( attribute.GetVariability(), SdfVariabilityUniform ) << attribute.GetName();
            EXPECT_EQ( attribute.GetNumTimeSamples(), 0u ) << attribute.GetName();
        }
        TfToken token;
        usdCurves.GetTypeAttr().Get( &token, UsdTimeCode::Default() );
        EXPECT_EQ( token, c.type );
        usdCurves.GetWrapAttr().Get( &token, UsdTimeCode::Default() );
        EXPECT_EQ( token, c.periodic ? UsdGeomTokens->periodic : UsdGeomTokens->nonperiodic );
        // Asks for an authored value, because a plain Get would return the schema's fallback basis
        // for linear curves too and hide the difference.
        EXPECT_EQ( usdCurves.GetBasisAttr().HasAuthoredValue(), !c.usdBasis.IsEmpty() );
        if( !c.usdBasis.IsEmpty() )
        {
            usdCurves.GetBasisAttr().Get( &token, UsdTimeCode::Default() );
            EXPECT_EQ( token, c.usdBasis );
        }
        VtIntArray counts;
        usdCurves.GetCurveVertexCountsAttr().Get( &counts, UsdTimeCode( 1 ) );
        EXPECT_EQ( counts, VtIntArray( { 4, 7 } ) );

        // USD's extent plug-in agrees with the host's bound of the points
        // (there are no widths to widen it).
        VtVec3fArray extent;
        ASSERT_TRUE( UsdGeomBoundable::ComputeExtentFromPlugins( usdCurves, UsdTimeCode( 1 ), &extent ) );
        // For the points of `hostCurves` this is the box from (0, 0, 0) to (10, 2, 0). Both sides
        // take minima and maxima of the same floats, so the comparison below can be exact.
        const Imath::Box3f bound = curves->bound();
        EXPECT_EQ( extent[0], GfVec3f( bound.min.x, bound.min.y, bound.min.z ) );
        EXPECT_EQ( extent[1], GfVec3f( bound.max.x, bound.max.y, bound.max.z ) );

        // The supported bases read back as they were.
        if( c.warnings.empty() )
        {
            const CurvesPrimitivePtr readBack = read<CurvesPrimitive>( usdCurves.GetPrim(), UsdTimeCode( 1 ) );
            EXPECT_TRUE( equalObjects( readBack.get(), curves.get() ) );
        }
    }
}

// Follows one prim through repeated writes: constant widths at two times, then indexed widths and
// double widths at a third.
TEST( CurvesAlgoTest, WidthsAreWrittenAtTheirTime )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const CurvesPrimitivePtr curves = hostCurves( CubicBasisf::bSpline(), false );

    // Constant single widths go out as an array of one, each write at its
    // own time, so animated widths read back at each time as written.
    std::vector<CurvesPrimitivePtr> writtenAt;
    for( float width : { 0.5f, 0.75f } )
    {
        curves->variables["width"] = PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::FloatData( width ) );
        // The time is derived from the width, 0.5 * 4 = 2 and 0.75 * 4 = 3, so each value gets a
        // sample of its own. These numbers are exact in binary, which lets the reads below ask for
        // times 2 and 3.
        write( *curves, stage, "/curves", UsdTimeCode( width * 4 ) );
        // A copy is kept because the next pass replaces the width on this same object.
        writtenAt.push_back( curves->copy() );
    }
    const UsdGeomBasisCurves usdCurves( stage->GetPrimAtPath( SdfPath( "/curves" ) ) );
    EXPECT_EQ( usdCurves.GetWidthsAttr().GetNumTimeSamples(), 2u );
    VtFloatArray widths;
    ASSERT_TRUE( usdCurves.GetWidthsAttr().Get( &widths, UsdTimeCode( 3 ) ) );
    EXPECT_EQ( widths, VtFloatArray( { 0.75f } ) );
    // Interpolation is metadata and holds for the whole attribute, not for one sample. The reads
    // at times 2 and 3 therefore come before the uniform writes further down, which change it.
    EXPECT_EQ( usdCurves.GetWidthsInterpolation(), UsdGeomTokens->constant );
    EXPECT_EQ( usdCurves.GetCurveVertexCountsAttr().GetNumTimeSamples(), 2u );
    EXPECT_TRUE( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( usdCurves.GetPrim() ) );
    // Each read must return the width of its own time; if the second write had replaced the first,
    // time 2 would give 0.75.
    EXPECT_TRUE(
        equalObjects( read<CurvesPrimitive>( usdCurves.GetPrim(), UsdTimeCode( 2 ) ).get(), writtenAt[0].get() ) );
    EXPECT_TRUE(
        equalObjects( read<CurvesPrimitive>( usdCurves.GetPrim(), UsdTimeCode( 3 ) ).get(), writtenAt[1].get() ) );

    // Indexed widths are expanded.
    curves->variables["width"] = PrimitiveVariable( PrimitiveVariable::Uniform, floats( { 1, 2 } ), ints( { 1, 1 } ) );
    // Both indices point at element 1 of { 1, 2 }, so the expanded result is { 2, 2 }. Writing the
    // values and dropping the indices would give { 1, 2 }, which also has the right size for two
    // curves.
    write( *curves, stage, "/curves", UsdTimeCode( 1 ) );
    ASSERT_TRUE( usdCurves.GetWidthsAttr().Get( &widths, UsdTimeCode( 1 ) ) );
    EXPECT_EQ( widths, VtFloatArray( { 2, 2 } ) );
    EXPECT_EQ( usdCurves.GetWidthsInterpolation(), UsdGeomTokens->uniform );

    // USD widths are floats: doubles are narrowed rather than refused.
    curves->variables["width"] =
        PrimitiveVariable( PrimitiveVariable::Uniform, new Tamrel::DoubleVectorData( { 0.5, 0.25 } ) );
    // Goes to time 1 again and so replaces the sample just written. 0.5 and 0.25 are exact as
    // floats, so narrowing loses nothing and the comparison can be exact.
    write( *curves, stage, "/curves", UsdTimeCode( 1 ) );
    ASSERT_TRUE( usdCurves.GetWidthsAttr().Get( &widths, UsdTimeCode( 1 ) ) );
    EXPECT_EQ( widths, VtFloatArray( { 0.5f, 0.25f } ) );
}

// Checks which attributes count towards a curves prim being possibly animated. Nothing is
// converted here, so the sampled arrays need not fit the topology.
TEST( CurvesAlgoTest, TimeVariation )
{
    struct Case
    {
        const char *authored;
        bool expected;
    };
    // Two samples are needed for a prim to count as varying; the last row, with a single one, does
    // not. The counts row adds samples to an attribute that already has a default in `curvesText`,
    // which USD allows. The uniform tokens count too when they carry samples.
    const Case cases[] = {
        { "", false },
        { "int[] curveVertexCounts.timeSamples = { 1: [4, 7], 2: [7, 4] }", true },
        { R"(uniform token type.timeSamples = { 1: "cubic", 2: "linear" })", true },
        { R"(uniform token basis.timeSamples = { 1: "bezier", 2: "bspline" })", true },
        { R"(uniform token wrap.timeSamples = { 1: "periodic", 2: "nonperiodic" })", true },
        { "float[] widths.timeSamples = { 1: [1], 2: [2] }", true },
        { "normal3f[] normals.timeSamples = { 1: [(1, 0, 0)], 2: [(0, 1, 0)] }", true },
        { "float[] widths.timeSamples = { 1: [1] }", false },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.authored );
        const UsdStageRefPtr stage = stageFromText( curvesText( c.authored ) );
        EXPECT_EQ( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( stage->GetPrimAtPath( SdfPath( "/curves" ) ) ),
                   c.expected );
    }
}

TEST( CurvesAlgoTest, BadInputAndCancellation )
{
    // Cubic curves of too few points, and counts that do not add up to the
    // points, are damaged topology: the object is left out with a warning
    // naming the prim, and the rest of the file reads.
    const UsdStageRefPtr stage = stageFromText( curvesText( "" ) + R"(
def BasisCurves "short"
{
    int[] curveVertexCounts = [2]
    point3f[] points = [(0, 0, 0), (1, 0, 0)]
}
def BasisCurves "countsPastPoints"
{
    uniform token type = "linear"
    int[] curveVertexCounts = [2, 3]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (2, 0, 0)]
}
)" );
    for( const char *path : { "/short", "/countsPastPoints" } )
    {
        SCOPED_TRACE( path );
        MessageCapture messages;
        // `/short` uses the fallback cubic Bezier basis, which needs 4 points without wrapping,
        // and has 2. `/countsPastPoints` is linear, so curves of 2 and 3 points are long enough,
        // but 2 + 3 = 5 vertices are asked of 3 points.
        EXPECT_FALSE( read<CurvesPrimitive>( stage->GetPrimAtPath( SdfPath( path ) ) ) );
        const std::vector<std::string> warnings = messages.warnings( "USDScene" );
        // Fatal, because the next line uses the first element.
        ASSERT_EQ( warnings.size(), 1u );
        EXPECT_NE( warnings[0].find( path ), std::string::npos ) << warnings[0];
    }
    // The intact prim on the same stage still converts, so the damage stays with the prims that
    // have it. This also shows that the throw below comes from the canceller and not from the
    // prim.
    EXPECT_TRUE( read<CurvesPrimitive>( stage->GetPrimAtPath( SdfPath( "/curves" ) ) ) );

    Tamrel::Canceller canceller;
    // Cancelled before the read begins, so the outcome does not depend on timing. Cancellation
    // surfaces as an exception, unlike bad topology, which returns null.
    canceller.cancel();
    EXPECT_THROW(
        read<CurvesPrimitive>( stage->GetPrimAtPath( SdfPath( "/curves" ) ), UsdTimeCode::Default(), &canceller ),
        Tamrel::Cancelled );
}

// The smallest number of control points the host accepts per curve.
// The fewest vertices a curve needs, as the host reads it; pinned b-spline
// and Catmull-Rom curves need two (USD's own rule), their phantom points
// making up the rest.
size_t minimumVertices( const CubicBasisf &basis, bool periodic, bool pinned )
{
    // `pinned` stands for the case with phantom points: the caller sets it for b-spline and
    // Catmull-Rom alone. A pinned Bezier curve arrives here as plain non-periodic and needs 4.
    if( basis == CubicBasisf::linear() || pinned )
    {
        return 2;
    }
    // A cubic segment uses four control points; a periodic curve can reuse its first point as the
    // fourth, so three are enough.
    return periodic ? 3 : 4;
}

// The vertex values of pinned curves read by the host, without the phantom
// values before and after each curve's own.
template<typename T>
std::vector<T> withoutPhantoms( const std::vector<T> &values, const VtIntArray &counts )
{
    std::vector<T> result;
    // Start of the current curve in the host's array, phantom value included. With counts 2 and 3
    // the host has 4 + 5 = 9 values: the first curve keeps indices 1 and 2, then `start` becomes 4
    // and the second keeps 5 to 7.
    size_t start = 0;
    for( const int count : counts )
    {
        // Checked before the copy, so the iterators below stay within `values` when the host
        // returned too few.
        if( start + count + 2 > values.size() )
        {
            // The function returns a value, so a fatal ASSERT cannot be used; the failure is
            // recorded and the part gathered so far is returned.
            ADD_FAILURE() << "fewer values than the curves' own and phantom ones";
            return result;
        }
        result.insert( result.end(), values.begin() + start + 1, values.begin() + start + 1 + count );
        start += count + 2;
    }
    return result;
}

// OpenUSD's own curves: every basis and wrap, widths of several
// interpolations, and topology left unset, blocked or sampled.
TEST( CurvesAlgoTest, ReadsOpenUSDTestAssets )
{
    TAMREL_USD_TEST_ASSET( basisCurves, "pxr/usd/usdGeom/testenv/testUsdGeomBasisCurves" );
    TAMREL_USD_TEST_ASSET( abc, "pxr/usd/plugin/usdAbc/testenv/testUsdAbcConversionBasisCurves" );
    TAMREL_USD_TEST_ASSET( bboxCache, "pxr/usd/usdGeom/testenv/testUsdGeomBBoxCache" );

    // Tallies checked at the end, so that the test cannot pass merely because the files held no
    // curves or no pinned ones.
    size_t numRead = 0;
    size_t numRefused = 0;
    size_t numPinned = 0;
    for( const std::string &file :
         { basisCurves + "/basisCurves.usda", abc + "/original.usda", bboxCache + "/pointsAndCurves.usda" } )
    {
        const UsdStageRefPtr stage = UsdStage::Open( file );
        ASSERT_TRUE( stage ) << file;
        for( const UsdPrim &prim : stage->Traverse() )
        {
            if( !prim.IsA<UsdGeomBasisCurves>() )
            {
                continue;
            }
            SCOPED_TRACE( prim.GetPath().GetString() );
            const UsdGeomBasisCurves usdCurves( prim );
            const UsdTimeCode time = UsdTimeCode::Default();

            TfToken type, basis, wrap;
            usdCurves.GetTypeAttr().Get( &type, time );
            usdCurves.GetBasisAttr().Get( &basis, time );
            usdCurves.GetWrapAttr().Get( &wrap, time );
            // The expectation is built from the raw tokens, independently of the converter. A
            // cubic curve with any basis other than the three below stays linear, matching the
            // fallback tested in BasisAndWrap.
            CubicBasisf expectedBasis = CubicBasisf::linear();
            if( type == UsdGeomTokens->cubic )
            {
                if( basis == UsdGeomTokens->bezier )
                {
                    expectedBasis = CubicBasisf::bezier();
                }
                else if( basis == UsdGeomTokens->bspline )
                {
                    expectedBasis = CubicBasisf::bSpline();
                }
                else if( basis == UsdGeomTokens->catmullRom )
                {
                    expectedBasis = CubicBasisf::catmullRom();
                }
            }
            const bool periodic = wrap == UsdGeomTokens->periodic;
            // True only where phantom points are added. Pinned linear and Bezier curves are
            // expected as plain non-periodic curves with their authored counts.
            const bool pinned = wrap == UsdGeomTokens->pinned && ( expectedBasis == CubicBasisf::bSpline() ||
                                                                   expectedBasis == CubicBasisf::catmullRom() );
            VtIntArray counts;
            usdCurves.GetCurveVertexCountsAttr().Get( &counts, time );
            // Counts that are unset or blocked leave the array empty. The loop then does nothing
            // and the prim is still expected to read, as zero curves, unless it has points.
            bool acceptable = true;
            size_t numVertices = 0;
            std::vector<int> hostCounts;
            for( int count : counts )
            {
                // The sign is tested first, since a negative count cast to size_t would become
                // huge and pass the minimum.
                acceptable &= count >= 0 && size_t( count ) >= minimumVertices( expectedBasis, periodic, pinned );
                numVertices += size_t( std::max( count, 0 ) );
                hostCounts.push_back( pinned ? count + 2 : count );
            }
            // USD's own rule: one point per vertex of the curves.
            VtVec3fArray authoredPoints;
            // When the points have no value, the size comparison is skipped and the counts alone
            // decide.
            if( usdCurves.GetPointsAttr().Get( &authoredPoints, time ) )
            {
                acceptable &= authoredPoints.size() == numVertices;
            }

            MessageCapture capture;
            if( !acceptable )
            {
                // The counterpart of the reads below: a prim judged unacceptable must return null,
                // and no other check applies to it.
                EXPECT_FALSE( read<CurvesPrimitive>( prim, time ) );
                // After any about the basis or wrap, the one naming the prim.
                const std::vector<std::string> warnings = capture.warnings( "USDScene" );
                // Fatal, because `back()` on an empty list is undefined.
                ASSERT_FALSE( warnings.empty() );
                EXPECT_NE( warnings.back().find( prim.GetPath().GetString() ), std::string::npos ) << warnings.back();
                ++numRefused;
                continue;
            }
            const CurvesPrimitivePtr curves = read<CurvesPrimitive>( prim, time );
            ASSERT_TRUE( curves );
            ++numRead;
            // Adds 1 for a pinned curves prim and 0 otherwise.
            numPinned += pinned;
            EXPECT_EQ( curves->verticesPerCurve()->readable(), hostCounts );
            EXPECT_STREQ( basisName( curves->basis() ), basisName( expectedBasis ) );
            EXPECT_EQ( curves->periodic(), periodic );
            // The host's segments are USD's.
            const VtIntArray segments = usdCurves.ComputeSegmentCounts( time );
            // Fatal, so that the segment loop does not index past the host's curves.
            ASSERT_EQ( segments.size(), curves->numCurves() );
            for( size_t i = 0; i < segments.size(); ++i )
            {
                EXPECT_EQ( curves->numSegments( i ), size_t( segments[i] ) ) << i;
            }

            VtVec3fArray usdPoints;
            if( usdCurves.GetPointsAttr().Get( &usdPoints, time ) )
            {
                std::vector<Imath::V3f> p = values<Imath::V3f>( *curves, "P" );
                if( pinned )
                {
                    // The phantom points have no counterpart in USD's array. Once they are
                    // removed, the remaining points must match exactly, as a curve's own points
                    // are passed on unchanged.
                    p = withoutPhantoms( p, counts );
                }
                ASSERT_EQ( p.size(), usdPoints.size() );
                for( size_t i = 0; i < p.size(); ++i )
                {
                    EXPECT_EQ( GfVec3f( p[i].x, p[i].y, p[i].z ), usdPoints[i] );
                }
            }
            // Widths of the number their interpolation asks for (as USD
            // counts them), or one for all (as USD's extent takes a single
            // width); any other number is left out.
            VtFloatArray usdWidths;
            const TfToken widthsInterpolation = usdCurves.GetWidthsInterpolation();
            // Constant widths are left out here; the Widths test covers them.
            if( usdCurves.GetWidthsAttr().Get( &usdWidths, time ) && widthsInterpolation != UsdGeomTokens->constant )
            {
                // USD's own functions supply the number, so the varying size already allows for
                // basis and wrap. Any interpolation other than vertex or varying is sized as
                // uniform.
                const size_t expected =
                    widthsInterpolation == UsdGeomTokens->vertex    ? usdCurves.ComputeVertexDataSize( time )
                    : widthsInterpolation == UsdGeomTokens->varying ? usdCurves.ComputeVaryingDataSize( time )
                                                                    : usdCurves.ComputeUniformDataSize( time );
                // Tested before the single-width case on purpose: one uniform width on a prim with
                // one curve is the right number and stays an array, whereas a lone width that does
                // not fit becomes a constant.
                if( usdWidths.size() == expected )
                {
                    const std::vector<float> widths = values<float>( *curves, "width" );
                    // Only vertex widths gain phantom values. Varying ones belong to segment ends,
                    // of which a pinned curve has as many in the host as in USD.
                    EXPECT_EQ( pinned && widthsInterpolation == UsdGeomTokens->vertex
                                   ? withoutPhantoms( widths, counts )
                                   : widths,
                               std::vector<float>( usdWidths.begin(), usdWidths.end() ) );
                }
                else if( usdWidths.size() == 1 )
                {
                    // Asks for plain float data with constant interpolation; an array of one would
                    // not satisfy it.
                    const auto *width = curves->variableData<Tamrel::FloatData>( "width", PrimitiveVariable::Constant );
                    ASSERT_TRUE( width );
                    EXPECT_EQ( width->readable(), usdWidths[0] );
                }
                else
                {
                    EXPECT_FALSE( curves->variables.count( "width" ) );
                }
            }

            // Through the host and back.
            const UsdStageRefPtr written = UsdStage::CreateInMemory();
            const UsdPrim writtenPrim = write( *curves, written, "/curves", UsdTimeCode( 1 ) );
            // Pinned curves take part as well: they go out as non-periodic curves with their
            // phantom points included, and must compare equal to the host object, not to the
            // original prim.
            EXPECT_TRUE( equalObjects( read<CurvesPrimitive>( writtenPrim, UsdTimeCode( 1 ) ).get(), curves.get() ) );
        }
    }
    EXPECT_GT( numRead, 8u );
    // The pinned Catmull-Rom curves of two points and more are read, and
    // USD's assets hold no curves the host refuses.
    EXPECT_GT( numPinned, 0u );
    EXPECT_EQ( numRefused, 0u );
}

} // namespace
