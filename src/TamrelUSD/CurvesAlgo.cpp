#include "TamrelUSD/AuthoringAlgo.h"
#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/PrimitiveAlgo.h"
#include "Widths.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/CubicBasis.h"
#include "Tamrel/Dispatch.h"
#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/CurvesPrimitive.h"

#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/basisCurves.h>
#include <pxr/usd/usdGeom/pointBased.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <boost/format.hpp>

#include <string>
#include <type_traits>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using TamrelScene::PrimitiveVariable;

namespace
{

const char *const g_context = "USDScene";
const TfToken g_curvesType( "BasisCurves" );
const std::string &g_width = Widths::name();

Tamrel::CubicBasisf readBasis( const UsdGeomBasisCurves &curves, UsdTimeCode time )
{
    TfToken type;
    curves.GetTypeAttr().Get( &type, time );
    if( type != UsdGeomTokens->cubic )
    {
        // Linear curves have no basis, whatever the basis attribute says.
        return Tamrel::CubicBasisf::linear();
    }

    TfToken basis;
    curves.GetBasisAttr().Get( &basis, time );
    if( basis == UsdGeomTokens->bezier )
    {
        return Tamrel::CubicBasisf::bezier();
    }
    if( basis == UsdGeomTokens->bspline )
    {
        return Tamrel::CubicBasisf::bSpline();
    }
    if( basis == UsdGeomTokens->catmullRom )
    {
        return Tamrel::CubicBasisf::catmullRom();
    }
    Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                 boost::format( "Unsupported basis \"%1%\"" ) % basis.GetString() );
    return Tamrel::CubicBasisf::linear();
}

bool readPeriodic( const UsdGeomBasisCurves &curves, UsdTimeCode time )
{
    TfToken wrap;
    curves.GetWrapAttr().Get( &wrap, time );
    if( wrap == UsdGeomTokens->periodic )
    {
        return true;
    }
    // Pinned curves are non-periodic ones (USD's basisCurves.h): linear and
    // Bezier curves pass through their end points anyway, and pinned
    // b-spline and Catmull-Rom ones are read through their phantom points.
    if( wrap != UsdGeomTokens->nonperiodic && wrap != UsdGeomTokens->pinned )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Unsupported wrap \"%1%\"" ) % wrap.GetString() );
    }
    return false;
}

// Whether the curves are pinned b-spline or Catmull-Rom curves, which begin
// at their first point and end at their last.
bool pinnedCubic( const UsdGeomBasisCurves &curves, const Tamrel::CubicBasisf &basis, UsdTimeCode time )
{
    TfToken wrap;
    curves.GetWrapAttr().Get( &wrap, time );
    return wrap == UsdGeomTokens->pinned &&
           ( basis == Tamrel::CubicBasisf::bSpline() || basis == Tamrel::CubicBasisf::catmullRom() );
}

//////////////////////////////////////////////////////////////////////////
// Pinned curves
//
// USD defines a pinned curve by a phantom point before its first and one
// after its last, P[-1] = 2 P[0] - P[1] and P[n] = 2 P[n-1] - P[n-2], which
// make the curve begin at P[0] and end at P[n-1] (usdGeom/basisCurves.h);
// a pinned curve needs 2 points and more. The host has no pinned curves:
// each is read as the non-periodic curve through its points and the two
// phantom ones, the same curve, whose segments and segment ends are USD's.
// Vertex values get phantom values the same way, numbers extrapolated as
// the points are (the values at the curve's ends are then its first and
// last), other values repeated.
//////////////////////////////////////////////////////////////////////////

template<typename T>
constexpr bool extrapolated()
{
    if constexpr( std::is_floating_point_v<T> || std::is_same_v<T, half> )
    {
        return true;
    }
    else if constexpr( std::is_class_v<T> )
    {
        // Imath's vectors and colours of floating-point components.
        if constexpr( std::is_same_v<T, Imath::V2f> || std::is_same_v<T, Imath::V3f> || std::is_same_v<T, Imath::V2d> ||
                      std::is_same_v<T, Imath::V3d> || std::is_same_v<T, Imath::Color3f> ||
                      std::is_same_v<T, Imath::Color4f> || std::is_same_v<T, Imath::Color3<double>> )
        {
            return true;
        }
    }
    return false;
}

// Vertex values of curves with the counts given, with each curve's two
// phantom values added; null for data that is not a vector of one value
// per vertex.
struct WithPhantoms
{
    const std::vector<int> &counts;
    size_t numVertices;

    template<typename T>
    Tamrel::DataPtr operator()( const Tamrel::TypedData<T> * ) const
    {
        return nullptr;
    }

    template<typename T>
    Tamrel::DataPtr operator()( const Tamrel::TypedData<std::vector<T>> *data ) const
    {
        const std::vector<T> &values = data->readable();
        if( values.size() != numVertices )
        {
            return nullptr;
        }
        // Data of the same class, its geometric interpretation too.
        typename Tamrel::TypedData<std::vector<T>>::Ptr result =
            Tamrel::runTimeCast<Tamrel::TypedData<std::vector<T>>>( Tamrel::Object::create( data->typeId() ) );
        if( !result )
        {
            return nullptr;
        }
        Tamrel::setGeometricInterpretation( result.get(), Tamrel::getGeometricInterpretation( data ) );
        std::vector<T> &out = result->writable();
        out.reserve( values.size() + 2 * counts.size() );
        size_t start = 0;
        for( const int count : counts )
        {
            const T &first = values[start];
            const T &last = values[start + count - 1];
            if constexpr( extrapolated<T>() )
            {
                out.push_back( T( first * 2 - values[start + 1] ) );
            }
            else
            {
                out.push_back( first );
            }
            out.insert( out.end(), values.begin() + start, values.begin() + start + count );
            if constexpr( extrapolated<T>() )
            {
                out.push_back( T( last * 2 - values[start + count - 2] ) );
            }
            else
            {
                out.push_back( last );
            }
            start += count;
        }
        return result;
    }
};

// The counts of the curves each with its two phantom points; empty when a
// curve has fewer than the two points a pinned curve needs.
Tamrel::IntVectorDataPtr withPhantomPoints( const VtIntArray &counts )
{
    Tamrel::IntVectorDataPtr result = new Tamrel::IntVectorData;
    std::vector<int> &out = result->writable();
    out.reserve( counts.size() );
    for( const int count : counts )
    {
        if( count < 2 )
        {
            return nullptr;
        }
        out.push_back( count + 2 );
    }
    return result;
}

// Gives every vertex variable of the curves (pinned, with the counts
// `counts`) its phantom values. Indexed values are expanded first; values
// of another number than the vertices are left as they are, for the size
// check to leave out.
void addPhantomValues( TamrelScene::CurvesPrimitive *curves, const VtIntArray &counts )
{
    const std::vector<int> original( counts.begin(), counts.end() );
    size_t numVertices = 0;
    for( const int count : original )
    {
        numVertices += size_t( count );
    }
    for( auto &[name, variable] : curves->variables )
    {
        if( variable.interpolation != PrimitiveVariable::Vertex || !variable.data )
        {
            continue;
        }
        const PrimitiveVariable expanded = variable.indices && variable.indices->readable().size() == numVertices
                                               ? PrimitiveVariable( variable.interpolation, variable.expandedData() )
                                               : variable;
        if( expanded.indices )
        {
            continue;
        }
        if( Tamrel::DataPtr data = Tamrel::dispatch( expanded.data.get(), WithPhantoms{ original, numVertices } ) )
        {
            variable = PrimitiveVariable( PrimitiveVariable::Vertex, std::move( data ) );
        }
    }
}

Tamrel::ObjectPtr readCurves( UsdGeomBasisCurves &curves, UsdTimeCode time, const Tamrel::Canceller *canceller )
{
    Tamrel::Canceller::check( canceller );
    VtIntArray curveVertexCounts;
    curves.GetCurveVertexCountsAttr().Get( &curveVertexCounts, time );
    Tamrel::IntVectorDataPtr verticesPerCurve = DataAlgo::fromUSD( curveVertexCounts );

    Tamrel::Canceller::check( canceller );
    const Tamrel::CubicBasisf basis = readBasis( curves, time );
    const bool periodic = readPeriodic( curves, time );
    const bool pinned = pinnedCubic( curves, basis, time );
    if( pinned )
    {
        verticesPerCurve = withPhantomPoints( curveVertexCounts );
        if( !verticesPerCurve )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                         boost::format( "Ignoring curves \"%1%\" with invalid topology (a pinned curve needs 2 "
                                        "vertices and more)" ) %
                             curves.GetPath().GetString() );
            return nullptr;
        }
    }

    // Damaged topology (a cubic curve of fewer than four vertices, counts
    // that do not add up to the points) leaves this prim's object out and
    // the rest of the file readable.
    TamrelScene::CurvesPrimitivePtr result;
    try
    {
        result = new TamrelScene::CurvesPrimitive( verticesPerCurve, basis, periodic );
    }
    catch( const Tamrel::InvalidArgumentException &e )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Ignoring curves \"%1%\" with invalid topology (%2%)" ) %
                         curves.GetPath().GetString() % e.what() );
        return nullptr;
    }

    PrimitiveAlgo::readPrimitiveVariables( UsdGeomPointBased( curves ), time, result.get(), canceller );

    // Curves without points are left as they are: there is nothing for the
    // counts to disagree with. Pinned curves' points are USD's own, without
    // the phantom ones.
    const size_t numVertices =
        result->variableSize( PrimitiveVariable::Vertex ) - ( pinned ? 2 * result->numCurves() : 0 );
    const auto *p = result->variableData<Tamrel::V3fVectorDataBase>( "P" );
    const size_t numPoints = p ? p->readable().size() : numVertices;
    if( numPoints != numVertices )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Ignoring curves \"%1%\" whose vertex counts add up to %2% vertices but which "
                                    "have %3% points" ) %
                         curves.GetPath().GetString() % numVertices % numPoints );
        return nullptr;
    }

    Tamrel::Canceller::check( canceller );
    Widths::read( curves, time, result.get(), g_context );
    if( pinned )
    {
        addPhantomValues( result.get(), curveVertexCounts );
    }
    PrimitiveAlgo::removeVariablesOfTheWrongSize( curves.GetPrim(), result.get() );

    return result;
}

// The USD type and basis for a host basis; the basis is empty for linear
// curves, which have none.
void basisTokens( const Tamrel::CubicBasisf &basis, TfToken &type, TfToken &usdBasis )
{
    type = UsdGeomTokens->cubic;
    if( basis == Tamrel::CubicBasisf::bezier() )
    {
        usdBasis = UsdGeomTokens->bezier;
        return;
    }
    if( basis == Tamrel::CubicBasisf::bSpline() )
    {
        usdBasis = UsdGeomTokens->bspline;
        return;
    }
    if( basis == Tamrel::CubicBasisf::catmullRom() )
    {
        usdBasis = UsdGeomTokens->catmullRom;
        return;
    }

    type = UsdGeomTokens->linear;
    usdBasis = TfToken();
    if( basis != Tamrel::CubicBasisf::linear() )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context, "Unsupported basis" );
    }
}

bool writeCurves( const TamrelScene::CurvesPrimitive *curves, const AuthoringAlgo::PrimTarget &target,
                  UsdTimeCode time )
{
    if( !AuthoringAlgo::definePrim( target, g_curvesType ) )
    {
        // USD has said why (an invalid path or an expired stage).
        return false;
    }

    AuthoringAlgo::setAttribute( target, UsdGeomTokens->curveVertexCounts, SdfValueTypeNames->IntArray,
                                 DataAlgo::toUSD( curves->verticesPerCurve() ), time );
    // Type, basis and wrap are uniform: USD reads them at the default time
    // only, so they are authored as defaults. Time samples would be passed
    // over and the fallbacks (a non-periodic cubic bezier) read in their
    // place.
    const auto setUniform = [&target]( const TfToken &name, const TfToken &value )
    {
        AuthoringAlgo::setAttribute( target, name, SdfValueTypeNames->Token, VtValue( value ), UsdTimeCode::Default(),
                                     SdfVariabilityUniform );
    };
    setUniform( UsdGeomTokens->wrap, curves->periodic() ? UsdGeomTokens->periodic : UsdGeomTokens->nonperiodic );

    TfToken type;
    TfToken basis;
    basisTokens( curves->basis(), type, basis );
    setUniform( UsdGeomTokens->type, type );
    if( !basis.IsEmpty() )
    {
        setUniform( UsdGeomTokens->basis, basis );
    }

    const PrimitiveAlgo::VariableNames variableNames( curves->variables, target );
    for( const auto &[name, variable] : curves->variables )
    {
        if( name != g_width )
        {
            PrimitiveAlgo::writePrimitiveVariable( variableNames( name ), variable, target,
                                                   PrimitiveAlgo::Rules::PointBased, time );
            continue;
        }
        Widths::write( target, variable, time, g_context );
    }

    return true;
}

bool curvesMightBeTimeVarying( UsdGeomBasisCurves &curves )
{
    return curves.GetCurveVertexCountsAttr().ValueMightBeTimeVarying() ||
           curves.GetTypeAttr().ValueMightBeTimeVarying() || curves.GetBasisAttr().ValueMightBeTimeVarying() ||
           curves.GetWrapAttr().ValueMightBeTimeVarying() || curves.GetWidthsAttr().ValueMightBeTimeVarying() ||
           PrimitiveAlgo::primitiveVariablesMightBeTimeVarying( UsdGeomPointBased( curves ) );
}

const ObjectAlgo::ReaderDescription<UsdGeomBasisCurves> g_curvesReaderDescription( TfToken( "BasisCurves" ), readCurves,
                                                                                   curvesMightBeTimeVarying );
const ObjectAlgo::WriterDescription<TamrelScene::CurvesPrimitive> g_curvesWriterDescription( writeCurves );

} // namespace
