// USD's NURBS curves read as host curves, for the NURBS curves a host basis
// reproduces exactly:
// - order 2 (degree 1): the polyline through the control points, whatever
//   the knots and positive weights do to its parameterisation, read with the
//   linear basis;
// - order 4 (cubic) with uniform knots (all spans of one length, so not
//   clamped) and no weights or equal ones: a uniform cubic B-spline, read
//   with the B-spline basis.
// Everything else (other orders, clamped or non-uniform cubic knots, unequal
// cubic weights, which make a curve rational, ranges that cut the curves, a
// mix of orders that no one host basis serves, damaged counts) is left out
// with a warning naming the prim and the reason, rather than read as a
// different curve. Readers only: host curves are written as basis curves.

#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/PrimitiveAlgo.h"
#include "Widths.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/CubicBasis.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/CurvesPrimitive.h"

#include <pxr/base/gf/vec2d.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/nurbsCurves.h>
#include <pxr/usd/usdGeom/pointBased.h>

#include <boost/format.hpp>

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;

namespace
{

const char *const g_context = "USDScene";

// Knot spans that differ by less than this fraction of their length are
// taken as equal: knots written out in decimal or in single precision are
// rarely exactly uniform, and the curve differs by as little.
constexpr double g_uniformTolerance = 1e-6;

template<typename T>
VtArray<T> readArray( const UsdAttribute &attribute, UsdTimeCode time )
{
    // An unauthored or blocked attribute leaves the array empty.
    VtArray<T> result;
    attribute.Get( &result, time );
    return result;
}

// Why the knots, weights and range of curve `index` cannot be held by the
// host basis for `order`; empty when they can.
std::optional<std::string> curveProblem( size_t index, int order, int numPoints, const double *knots,
                                         const double *weights, const GfVec2d *range )
{
    const int numKnots = numPoints + order;
    for( int i = 0; i < numKnots; ++i )
    {
        if( !std::isfinite( knots[i] ) )
        {
            return ( boost::format( "curve %1% has knots that are not finite numbers" ) % index ).str();
        }
        if( i > 0 && knots[i] < knots[i - 1] )
        {
            return ( boost::format( "the knots of curve %1% decrease" ) % index ).str();
        }
    }
    if( weights )
    {
        for( int i = 0; i < numPoints; ++i )
        {
            if( !std::isfinite( weights[i] ) || weights[i] <= 0 )
            {
                return ( boost::format( "curve %1% has pointWeights that are not positive numbers" ) % index ).str();
            }
            if( order == 4 && weights[i] != weights[0] )
            {
                return ( boost::format( "curve %1% has unequal pointWeights, which make it rational" ) % index ).str();
            }
        }
    }

    // The curve is defined from knot order - 1 to knot numPoints.
    const double start = knots[order - 1];
    const double end = knots[numPoints];
    if( range && ( ( *range )[0] != start || ( *range )[1] != end ) )
    {
        return ( boost::format( "the range (%1%, %2%) of curve %3% cuts it short of its knots' (%4%, %5%)" ) %
                 ( *range )[0] % ( *range )[1] % index % start % end )
            .str();
    }

    if( order == 2 )
    {
        // A knot repeated inside the domain breaks a linear curve in two.
        for( int i = order; i <= numPoints; ++i )
        {
            if( knots[i] == knots[i - 1] )
            {
                return ( boost::format( "curve %1% has a repeated knot, which breaks it in two" ) % index ).str();
            }
        }
        return std::nullopt;
    }

    const double span = knots[1] - knots[0];
    bool uniform = span > 0;
    for( int i = 2; uniform && i < numKnots; ++i )
    {
        uniform = std::abs( ( knots[i] - knots[i - 1] ) - span ) <= g_uniformTolerance * span;
    }
    if( uniform )
    {
        return std::nullopt;
    }
    const bool clamped = knots[1] == knots[0] || knots[numKnots - 1] == knots[numKnots - 2];
    return ( boost::format( "curve %1% has %2% knots; only uniform, unclamped cubic knots read as a B-spline" ) %
             index % ( clamped ? "clamped" : "non-uniform" ) )
        .str();
}

// Why the curves cannot be read, or empty when they can, with `basis` set
// to the host basis that draws them.
std::optional<std::string> unreadable( const VtIntArray &counts, const VtIntArray &orders, const VtDoubleArray &knots,
                                       const VtDoubleArray &weights, const VtVec2dArray &ranges,
                                       Tamrel::CubicBasisf &basis )
{
    if( counts.empty() )
    {
        return std::nullopt;
    }
    if( orders.size() != counts.size() )
    {
        return ( boost::format( "order has %1% values for %2% curves" ) % orders.size() % counts.size() ).str();
    }
    if( !ranges.empty() && ranges.size() != counts.size() )
    {
        return ( boost::format( "ranges has %1% values for %2% curves" ) % ranges.size() % counts.size() ).str();
    }

    size_t numPoints = 0;
    size_t numKnots = 0;
    for( size_t i = 0; i < counts.size(); ++i )
    {
        const int order = orders[i];
        if( order != 2 && order != 4 )
        {
            return ( boost::format(
                         "curve %1% has order %2%; only orders 2 (linear) and 4 (cubic B-spline) are read" ) %
                     i % order )
                .str();
        }
        if( order != orders[0] )
        {
            return ( boost::format( "its curves have orders %1% and %2%, and one basis serves all curves" ) %
                     orders[0] % order )
                .str();
        }
        if( counts[i] < order )
        {
            return ( boost::format( "curve %1% has %2% points, fewer than its order %3%" ) % i % counts[i] % order )
                .str();
        }
        numPoints += size_t( counts[i] );
        numKnots += size_t( counts[i] ) + size_t( order );
    }
    if( knots.size() != numKnots )
    {
        return ( boost::format( "knots has %1% values where its curves need %2%" ) % knots.size() % numKnots ).str();
    }
    if( !weights.empty() && weights.size() != numPoints )
    {
        return ( boost::format( "pointWeights has %1% values for %2% points" ) % weights.size() % numPoints ).str();
    }

    size_t firstPoint = 0;
    size_t firstKnot = 0;
    for( size_t i = 0; i < counts.size(); ++i )
    {
        if( std::optional<std::string> problem = curveProblem( i, orders[i], counts[i], knots.cdata() + firstKnot,
                                                               weights.empty() ? nullptr : weights.cdata() + firstPoint,
                                                               ranges.empty() ? nullptr : ranges.cdata() + i ) )
        {
            return problem;
        }
        firstPoint += size_t( counts[i] );
        firstKnot += size_t( counts[i] ) + size_t( orders[i] );
    }

    if( orders[0] == 4 )
    {
        basis = Tamrel::CubicBasisf::bSpline();
    }
    return std::nullopt;
}

void warnIgnored( const UsdGeomNurbsCurves &curves, const std::string &reason )
{
    Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                 boost::format( "Ignoring NurbsCurves \"%1%\": %2%" ) % curves.GetPath().GetString() % reason );
}

Tamrel::ObjectPtr readNurbsCurves( UsdGeomNurbsCurves &curves, UsdTimeCode time, const Tamrel::Canceller *canceller )
{
    Tamrel::Canceller::check( canceller );
    const VtIntArray counts = readArray<int>( curves.GetCurveVertexCountsAttr(), time );
    for( int count : counts )
    {
        if( count < 0 )
        {
            warnIgnored( curves, ( boost::format( "curveVertexCounts holds the negative count %1%" ) % count ).str() );
            return nullptr;
        }
    }

    Tamrel::CubicBasisf basis = Tamrel::CubicBasisf::linear();
    if( std::optional<std::string> reason = unreadable( counts, readArray<int>( curves.GetOrderAttr(), time ),
                                                        readArray<double>( curves.GetKnotsAttr(), time ),
                                                        readArray<double>( curves.GetPointWeightsAttr(), time ),
                                                        readArray<GfVec2d>( curves.GetRangesAttr(), time ), basis ) )
    {
        warnIgnored( curves, *reason );
        return nullptr;
    }

    Tamrel::Canceller::check( canceller );
    TamrelScene::CurvesPrimitivePtr result =
        new TamrelScene::CurvesPrimitive( DataAlgo::fromUSD( counts ), basis, false );
    PrimitiveAlgo::readPrimitiveVariables( UsdGeomPointBased( curves ), time, result.get(), canceller );

    // The knots were checked against the counts; points that do not match
    // them would give the host curves without the points they describe.
    const size_t numPoints = result->variableSize( TamrelScene::PrimitiveVariable::Vertex );
    const auto *points = result->variableData<Tamrel::V3fVectorData>( "P" );
    const size_t authored = points ? points->readable().size() : 0;
    if( authored != numPoints )
    {
        warnIgnored( curves,
                     ( boost::format( "it has %1% points where its curves need %2%" ) % authored % numPoints ).str() );
        return nullptr;
    }

    Tamrel::Canceller::check( canceller );
    Widths::read( curves, time, result.get(), g_context );
    PrimitiveAlgo::removeVariablesOfTheWrongSize( curves.GetPrim(), result.get() );
    return result;
}

bool nurbsCurvesMightBeTimeVarying( UsdGeomNurbsCurves &curves )
{
    return curves.GetCurveVertexCountsAttr().ValueMightBeTimeVarying() ||
           curves.GetOrderAttr().ValueMightBeTimeVarying() || curves.GetKnotsAttr().ValueMightBeTimeVarying() ||
           curves.GetRangesAttr().ValueMightBeTimeVarying() || curves.GetPointWeightsAttr().ValueMightBeTimeVarying() ||
           curves.GetWidthsAttr().ValueMightBeTimeVarying() ||
           PrimitiveAlgo::primitiveVariablesMightBeTimeVarying( UsdGeomPointBased( curves ) );
}

const ObjectAlgo::ReaderDescription<UsdGeomNurbsCurves>
    g_nurbsCurvesReaderDescription( TfToken( "NurbsCurves" ), readNurbsCurves, nurbsCurvesMightBeTimeVarying );

} // namespace
