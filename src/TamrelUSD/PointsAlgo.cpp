#include "TamrelUSD/AuthoringAlgo.h"
#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/PrimitiveAlgo.h"
#include "Widths.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/PointsPrimitive.h"

#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/pointBased.h>
#include <pxr/usd/usdGeom/points.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <boost/format.hpp>

#include <cstdint>
#include <string>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using TamrelScene::PrimitiveVariable;

namespace
{

const char *const g_context = "USDScene";
const TfToken g_pointsType( "Points" );
const std::string g_id( "id" );
const std::string &g_width = Widths::name();
const std::string g_p( "P" );

template<typename T>
bool appendIds( const VtValue &value, VtInt64Array &ids )
{
    if( value.IsHolding<VtArray<T>>() )
    {
        const VtArray<T> &array = value.UncheckedGet<VtArray<T>>();
        ids.assign( array.begin(), array.end() );
        return true;
    }
    if( value.IsHolding<T>() )
    {
        ids.assign( 1, static_cast<int64_t>( value.UncheckedGet<T>() ) );
        return true;
    }
    return false;
}

// USD's ids are 64-bit integers, and USD refuses values of any other type
// for them; hosts often hold ids as 32-bit or unsigned integers, which would
// otherwise be lost.
VtValue idsValue( const VtValue &value )
{
    if( value.IsHolding<VtInt64Array>() )
    {
        return value;
    }
    VtInt64Array ids;
    if( appendIds<int64_t>( value, ids ) || appendIds<int>( value, ids ) || appendIds<unsigned int>( value, ids ) ||
        appendIds<uint64_t>( value, ids ) || appendIds<unsigned char>( value, ids ) )
    {
        return VtValue::Take( ids );
    }
    return VtValue();
}

Tamrel::ObjectPtr readPoints( UsdGeomPoints &points, UsdTimeCode time, const Tamrel::Canceller *canceller )
{
    TamrelScene::PointsPrimitivePtr result = new TamrelScene::PointsPrimitive( 0 );

    PrimitiveAlgo::readPrimitiveVariables( UsdGeomPointBased( points ), time, result.get(), canceller );

    Tamrel::Canceller::check( canceller );
    if( const auto *p = result->variableData<Tamrel::V3fVectorDataBase>( g_p ) )
    {
        result->setNumPoints( p->readable().size() );
    }

    Tamrel::Canceller::check( canceller );
    if( Tamrel::DataPtr ids = DataAlgo::fromUSD( points.GetIdsAttr(), time, true ) )
    {
        result->variables[g_id] = PrimitiveVariable( PrimitiveVariable::Vertex, ids );
    }

    Tamrel::Canceller::check( canceller );
    Widths::read( points, time, result.get(), g_context );
    PrimitiveAlgo::removeVariablesOfTheWrongSize( points.GetPrim(), result.get() );

    return result;
}

bool writePoints( const TamrelScene::PointsPrimitive *points, const AuthoringAlgo::PrimTarget &target,
                  UsdTimeCode time )
{
    if( !AuthoringAlgo::definePrim( target, g_pointsType ) )
    {
        // USD has said why (an invalid path or an expired stage).
        return false;
    }

    for( const auto &[name, variable] : points->variables )
    {
        if( name == g_id )
        {
            if( !variable.data )
            {
                Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                             boost::format( "PrimVar: %1% has no data - skipping" ) % g_id );
                continue;
            }
            // Expanded, so that indexed ids still give one id per point.
            const VtValue ids = idsValue( PrimitiveAlgo::toUSDExpanded( variable, false ) );
            if( ids.IsEmpty() )
            {
                Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                             boost::format( "Ignoring \"id\" of type %1%: USD holds ids as 64-bit integers" ) %
                                 variable.data->typeName() );
                continue;
            }
            AuthoringAlgo::setAttribute( target, UsdGeomTokens->ids, SdfValueTypeNames->Int64Array, ids, time );
        }
        else if( name == g_width )
        {
            Widths::write( target, variable, time, g_context );
        }
        else
        {
            PrimitiveAlgo::writePrimitiveVariable( name, variable, target, PrimitiveAlgo::Rules::PointBased, time );
        }
    }

    return true;
}

bool pointsMightBeTimeVarying( UsdGeomPoints &points )
{
    return points.GetIdsAttr().ValueMightBeTimeVarying() || points.GetWidthsAttr().ValueMightBeTimeVarying() ||
           PrimitiveAlgo::primitiveVariablesMightBeTimeVarying( UsdGeomPointBased( points ) );
}

const ObjectAlgo::ReaderDescription<UsdGeomPoints> g_pointsReaderDescription( TfToken( "Points" ), readPoints,
                                                                              pointsMightBeTimeVarying );
const ObjectAlgo::WriterDescription<TamrelScene::PointsPrimitive> g_pointsWriterDescription( writePoints );

} // namespace
