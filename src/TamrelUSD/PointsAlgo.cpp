/*
 * Converts between USD Points prims and host points primitives, and hands both directions and the
 * time-variance test to ObjectAlgo through the two descriptions at the end. Reading fills one
 * primitive in stages: the variables shared by point-based prims, the point count, ids, widths,
 * then a size check over the lot. Writing first diverts instancer points to PointInstancerAlgo;
 * otherwise it defines the prim and sends each variable to the ids, the widths or the shared
 * point-based rules.
 */
#include "Ids.h"
#include "PointInstancerAlgo.h"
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

Tamrel::ObjectPtr readPoints( UsdGeomPoints &points, UsdTimeCode time, const Tamrel::Canceller *canceller )
{
    TamrelScene::PointsPrimitivePtr result = new TamrelScene::PointsPrimitive( 0 );

    PrimitiveAlgo::readPrimitiveVariables( UsdGeomPointBased( points ), time, result.get(), canceller );

    Tamrel::Canceller::check( canceller );
    // The count starts at 0 and comes from "P" alone. Without "P" it stays 0, and the size check
    // below then keeps vertex and varying values instead of dropping them all.
    if( const auto *p = result->variableData<Tamrel::V3fVectorDataBase>( g_p ) )
    {
        result->setNumPoints( p->readable().size() );
    }

    Tamrel::Canceller::check( canceller );
    // A primvar that is itself named "id" is not overwritten here: when the prim has authored ids,
    // the shared reader has stored it as "primvars:id".
    if( Tamrel::DataPtr ids = DataAlgo::fromUSD( points.GetIdsAttr(), time, true ) )
    {
        result->variables[g_id] = PrimitiveVariable( PrimitiveVariable::Vertex, ids );
    }

    Tamrel::Canceller::check( canceller );
    Widths::read( points, time, result.get(), g_context );
    // Has to come last, as it compares ids and widths too with the point count: with 8 positions,
    // 7 ids are dropped with a warning.
    PrimitiveAlgo::removeVariablesOfTheWrongSize( points.GetPrim(), result.get() );

    return result;
}

bool writePoints( const TamrelScene::PointsPrimitive *points, const AuthoringAlgo::PrimTarget &target,
                  UsdTimeCode time )
{
    // Points that say they place prototypes written below them are a point
    // instancer's, and go back to being one.
    if( PointInstancerAlgo::isInstancer( points, target.path() ) )
    {
        return PointInstancerAlgo::write( points, target, time );
    }
    if( !AuthoringAlgo::definePrim( target, g_pointsType ) )
    {
        // USD has said why (an invalid path or an expired stage).
        return false;
    }

    // Built from the whole map, so that a name made valid for USD cannot meet another variable's.
    const PrimitiveAlgo::VariableNames variableNames( points->variables, target );
    for( const auto &[name, variable] : points->variables )
    {
        if( name == g_id )
        {
            const VtValue ids = Ids::toUSD( g_id, variable, g_context );
            if( !ids.IsEmpty() )
            {
                AuthoringAlgo::setAttribute( target, UsdGeomTokens->ids, SdfValueTypeNames->Int64Array, ids, time );
            }
        }
        else if( name == g_width )
        {
            Widths::write( target, variable, time, g_context );
        }
        else
        {
            // These rules expand indices into the schema's attributes: "P" with 2 values and
            // indices 0, 0, 1 is written as 3 points.
            PrimitiveAlgo::writePrimitiveVariable( variableNames( name ), variable, target,
                                                   PrimitiveAlgo::Rules::PointBased, time );
        }
    }

    // Means that the prim was defined; variables may still have been skipped.
    return true;
}

bool pointsMightBeTimeVarying( UsdGeomPoints &points )
{
    // Ids and the widths attribute are asked here because the shared test does not cover them.
    return points.GetIdsAttr().ValueMightBeTimeVarying() || points.GetWidthsAttr().ValueMightBeTimeVarying() ||
           PrimitiveAlgo::primitiveVariablesMightBeTimeVarying( UsdGeomPointBased( points ) );
}

const ObjectAlgo::ReaderDescription<UsdGeomPoints> g_pointsReaderDescription( TfToken( "Points" ), readPoints,
                                                                              pointsMightBeTimeVarying );
const ObjectAlgo::WriterDescription<TamrelScene::PointsPrimitive> g_pointsWriterDescription( writePoints );

} // namespace
