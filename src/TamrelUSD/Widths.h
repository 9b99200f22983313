#ifndef TAMRELUSD_WIDTHS_H
#define TAMRELUSD_WIDTHS_H

// The widths of curves and points, which both converters read and write the
// same way: a float array attribute with an interpolation of its own, held
// on the host as the primitive variable "width". Not installed: the
// converters' shared detail.

#include "TamrelUSD/AuthoringAlgo.h"
#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/PrimitiveAlgo.h"

#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/Primitive.h"
#include "TamrelScene/PrimitiveVariable.h"

#include <pxr/base/tf/token.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/attributeSpec.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <boost/format.hpp>

#include <string>

namespace TamrelUSD
{
namespace Widths
{

/// The host name of the widths.
inline const std::string &name()
{
    static const std::string g_name( "width" );
    return g_name;
}

/// A single width where the interpolation asks for another number of them
/// (`widths = [0.5]` with USD's fallback interpolation, vertex) is one width
/// for the whole prim, as USD's extents take it: a constant width, scalar
/// data. The widths read from the attribute or the "widths" primvar are held
/// so.
inline void holdSingleWidthConstant( TamrelScene::Primitive *primitive )
{
    using TamrelScene::PrimitiveVariable;
    const auto it = primitive->variables.find( name() );
    if( it == primitive->variables.end() || it->second.interpolation == PrimitiveVariable::Constant ||
        it->second.indices || primitive->variableSize( it->second.interpolation ) == 1 )
    {
        return;
    }
    const auto *widths = Tamrel::runTimeCast<const Tamrel::FloatVectorData>( it->second.data.get() );
    if( widths && widths->readable().size() == 1 )
    {
        it->second = PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::FloatData( widths->readable()[0] ) );
    }
}

/// Stores the widths of `schema` at `time` as the variable "width" of
/// `primitive`, replacing one of that name. A single constant width reads as
/// scalar data, and so does a single width of another interpolation
/// (`holdSingleWidthConstant`). Widths with an interpolation the host does not know are left
/// out, with a warning naming the attribute, as primvars are. When the prim
/// has (or inherits) a "widths" primvar, that primvar is the widths, as USD
/// says, and the primvar reading has already stored it: the attribute is
/// then not read.
template<typename Schema>
void read( const Schema &schema, PXR_NS::UsdTimeCode time, TamrelScene::Primitive *primitive, const char *context )
{
    using TamrelScene::PrimitiveVariable;
    if( PXR_NS::UsdGeomPrimvarsAPI( schema.GetPrim() )
            .FindPrimvarWithInheritance( PXR_NS::UsdGeomTokens->widths )
            .HasAuthoredValue() )
    {
        holdSingleWidthConstant( primitive );
        return;
    }
    const PXR_NS::UsdAttribute attribute = schema.GetWidthsAttr();
    const PrimitiveVariable::Interpolation interpolation = PrimitiveAlgo::fromUSD( schema.GetWidthsInterpolation() );
    if( interpolation == PrimitiveVariable::Invalid )
    {
        if( attribute.HasAuthoredValue() )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, context,
                         boost::format( "Invalid Interpolation on %1%" ) % attribute.GetName().GetString() );
        }
        return;
    }
    if( Tamrel::DataPtr widths = DataAlgo::fromUSD( attribute, time, interpolation != PrimitiveVariable::Constant ) )
    {
        primitive->variables[name()] = PrimitiveVariable( interpolation, widths );
        holdSingleWidthConstant( primitive );
    }
}

/// USD holds widths as floats; host widths of another precision are
/// converted rather than refused by USD and lost. Empty for any other data.
inline PXR_NS::VtValue floatWidths( const PXR_NS::VtValue &value )
{
    if( value.IsHolding<PXR_NS::VtFloatArray>() )
    {
        return value;
    }
    if( value.IsHolding<PXR_NS::VtDoubleArray>() )
    {
        const PXR_NS::VtDoubleArray &widths = value.UncheckedGet<PXR_NS::VtDoubleArray>();
        return PXR_NS::VtValue( PXR_NS::VtFloatArray( widths.begin(), widths.end() ) );
    }
    if( value.IsHolding<PXR_NS::VtHalfArray>() )
    {
        const PXR_NS::VtHalfArray &widths = value.UncheckedGet<PXR_NS::VtHalfArray>();
        return PXR_NS::VtValue( PXR_NS::VtFloatArray( widths.begin(), widths.end() ) );
    }
    return PXR_NS::VtValue();
}

/// Authors `variable` as the widths of the target's prim at `time`,
/// expanded and in array form even when constant, as USD's widths attribute
/// is always an array; then its interpolation. Widths without data, or that
/// are not floating-point data, are refused with a warning.
inline void write( const AuthoringAlgo::PrimTarget &target, const TamrelScene::PrimitiveVariable &variable,
                   PXR_NS::UsdTimeCode time, const char *context )
{
    if( !variable.data )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, context,
                     boost::format( "PrimVar: %1% has no data - skipping" ) % name() );
        return;
    }
    const PXR_NS::VtValue widths = floatWidths( PrimitiveAlgo::toUSDExpanded( variable, true ) );
    if( widths.IsEmpty() )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, context,
                     boost::format( "Ignoring \"width\" of type %1%: USD widths are floats" ) %
                         variable.data->typeName() );
        return;
    }
    const PXR_NS::SdfAttributeSpecHandle attribute =
        AuthoringAlgo::createAttribute( target, PXR_NS::UsdGeomTokens->widths, PXR_NS::SdfValueTypeNames->FloatArray );
    AuthoringAlgo::setValue( target, attribute, widths, time );
    const PXR_NS::TfToken interpolation = PrimitiveAlgo::toUSD( variable.interpolation );
    if( interpolation.IsEmpty() )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, context,
                     boost::format( "Invalid Interpolation for %1%" ) % PXR_NS::UsdGeomTokens->widths.GetString() );
        return;
    }
    AuthoringAlgo::setInterpolation( target, attribute, interpolation );
}

} // namespace Widths
} // namespace TamrelUSD

#endif // TAMRELUSD_WIDTHS_H
