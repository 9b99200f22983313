#ifndef TAMRELUSD_IDS_H
#define TAMRELUSD_IDS_H

// The ids of points and of a point instancer's instances, which USD holds as
// 64-bit integers and refuses in any other type. Not installed: the
// converters' shared detail.

#include "TamrelUSD/PrimitiveAlgo.h"

#include "Tamrel/Message.h"

#include "TamrelScene/PrimitiveVariable.h"

#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/vt/value.h>

#include <boost/format.hpp>

#include <cstdint>
#include <string>

namespace TamrelUSD
{
namespace Ids
{

template<typename T>
bool append( const PXR_NS::VtValue &value, PXR_NS::VtInt64Array &ids )
{
    if( value.IsHolding<PXR_NS::VtArray<T>>() )
    {
        const PXR_NS::VtArray<T> &array = value.UncheckedGet<PXR_NS::VtArray<T>>();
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

/// The ids of `variable` as USD holds them, one per element (indexed ids
/// expanded); hosts often hold ids as 32-bit or unsigned integers, which
/// would otherwise be lost. Empty, with a warning naming `name` and the
/// data's type, for data of another kind.
inline PXR_NS::VtValue toUSD( const std::string &name, const TamrelScene::PrimitiveVariable &variable,
                              const char *context )
{
    if( !variable.data )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, context,
                     boost::format( "PrimVar: %1% has no data - skipping" ) % name );
        return PXR_NS::VtValue();
    }
    const PXR_NS::VtValue value = PrimitiveAlgo::toUSDExpanded( variable, false );
    if( value.IsHolding<PXR_NS::VtInt64Array>() )
    {
        return value;
    }
    PXR_NS::VtInt64Array ids;
    if( append<int64_t>( value, ids ) || append<int>( value, ids ) || append<unsigned int>( value, ids ) ||
        append<uint64_t>( value, ids ) || append<unsigned char>( value, ids ) )
    {
        return PXR_NS::VtValue::Take( ids );
    }
    Tamrel::msg( Tamrel::MessageLevel::Warning, context,
                 boost::format( "Ignoring \"%1%\" of type %2%: USD holds ids as 64-bit integers" ) % name %
                     variable.data->typeName() );
    return PXR_NS::VtValue();
}

} // namespace Ids
} // namespace TamrelUSD

#endif // TAMRELUSD_IDS_H
