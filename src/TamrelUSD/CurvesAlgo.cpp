#include "TamrelUSD/AuthoringAlgo.h"
#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/PrimitiveAlgo.h"
#include "Widths.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/CubicBasis.h"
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
    TfToken type;
    curves.GetTypeAttr().Get( &type, time );
    const bool linear = type == UsdGeomTokens->linear;
    TfToken wrap;
    curves.GetWrapAttr().Get( &wrap, time );
    if( wrap == UsdGeomTokens->periodic )
    {
        return true;
    }
    // Pinned ends only mean something for cubic curves: linear curves
    // always pass through their end points, so pinned is non-periodic there.
    if( wrap != UsdGeomTokens->nonperiodic && !( linear && wrap == UsdGeomTokens->pinned ) )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Unsupported wrap \"%1%\"" ) % wrap.GetString() );
    }
    return false;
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
    // counts to disagree with.
    const size_t numVertices = result->variableSize( PrimitiveVariable::Vertex );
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

    for( const auto &[name, variable] : curves->variables )
    {
        if( name != g_width )
        {
            PrimitiveAlgo::writePrimitiveVariable( name, variable, target, PrimitiveAlgo::Rules::PointBased, time );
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
