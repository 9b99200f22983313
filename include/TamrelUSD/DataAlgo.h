#ifndef TAMRELUSD_DATAALGO_H
#define TAMRELUSD_DATAALGO_H

#include "TamrelUSD/TypeTraits.h"

#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/valueTypeName.h>

#include <cstddef>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/timeCode.h>

#include "Tamrel/Data.h"
#include "Tamrel/TypedData.h"

#include <type_traits>

namespace TamrelUSD
{

/// Conversion of single values and arrays between host data and USD values.
///
/// The correspondence of host data classes to USD value types is fixed by
/// the traits of TypeTraits.h. A USD value carries no role of its own: the
/// role, and with it the host's geometric interpretation or the meaning
/// "colour", travels in the `SdfValueTypeName` declared for an attribute.
/// So reading takes the type name along with the value, and writers declare
/// their attributes with `valueTypeName` of the data they write.
namespace DataAlgo
{

/// The USD role for a host interpretation: "Point", "Normal", "Vector",
/// "Color" or "TextureCoordinate"; the empty token for None and for any
/// value outside the enumeration.
PXR_NS::TfToken role( Tamrel::GeometricData::Interpretation interpretation );

/// The type name to declare for an attribute holding `data` (not null):
/// USD's registered name for the converted value type with the role of the
/// data's interpretation ("Color" for colours). The invalid name when the
/// data has no USD form, or when USD registers no name for the pair (as for
/// single-precision matrices). Throws `Tamrel::InvalidArgumentException` for
/// data of a class the host's type dispatch does not know.
PXR_NS::SdfValueTypeName valueTypeName( const Tamrel::Data *data );

/// Host data for `value` declared as `valueTypeName`, or null when the
/// declared type has no host form. A value held in another type than the
/// declared one (a file's `int[]` where the schema declares `int64[]`) is
/// read as USD's casts turn it into the declared type (a double into a
/// float, `point3d[]` into `point3f[]`), else, for an array declared as an
/// array, as the array it holds with the declared role; any other value is
/// null, with no error posted. Roles become interpretations; the "Color"
/// role gives colour data of every precision (`color3d` gives the host's
/// double colours, `color4d` and the half-precision colours its
/// single-precision ones), and so does the role-less float4 that
/// `valueTypeName` declares for RGBA colours. When
/// `arrayAccepted` is false an array of exactly one element gives the
/// corresponding scalar data, and any other array gives null and a warning.
Tamrel::DataPtr fromUSD( const PXR_NS::VtValue &value, const PXR_NS::SdfValueTypeName &valueTypeName,
                         bool arrayAccepted = true );

/// As above for the attribute's value at `time`; null too when the attribute
/// has no value then (no opinion and no fallback, or blocked), and when the
/// attribute is invalid or its prim has gone.
Tamrel::DataPtr fromUSD( const PXR_NS::UsdAttribute &attribute, PXR_NS::UsdTimeCode time, bool arrayAccepted = true );

/// The host vector data for a typed array, never null. No interpretation is
/// set on geometric results; callers set the one they need.
template<typename T>
typename USDTypeTraits<T>::LumrinVectorDataType::Ptr fromUSD( const PXR_NS::VtArray<T> &array );

/// The USD value for `data` (not null), without a role; empty when the data
/// has no USD form. Scalar data gives a scalar value, or a one-element array
/// when `arrayRequired` is true; vector data always gives an array. Throws
/// `Tamrel::InvalidArgumentException` for data of a class the host's type
/// dispatch does not know.
PXR_NS::VtValue toUSD( const Tamrel::Data *data, bool arrayRequired = false );

/// The number of values `data` (not null) holds: the length of vector data,
/// 1 for scalar data. Throws `Tamrel::InvalidArgumentException` for data of
/// a class the host's type dispatch does not know.
size_t size( const Tamrel::Data *data );

namespace Private
{

/// The conversion behind the typed-array `fromUSD`, instantiated in the
/// library for every USD element type of `USDTypeTraits` except `GfVec4f`,
/// which is only ever read as a colour.
template<typename T>
typename USDTypeTraits<T>::LumrinVectorDataType::Ptr fromUSDArrayInternal( const PXR_NS::VtArray<T> &array );

} // namespace Private

template<typename T>
inline typename USDTypeTraits<T>::LumrinVectorDataType::Ptr fromUSD( const PXR_NS::VtArray<T> &array )
{
    static_assert( !std::is_same_v<T, PXR_NS::GfVec4f>,
                   "4-component float arrays are only read as colours, by fromUSD of a value with its type name" );
    return Private::fromUSDArrayInternal( array );
}

} // namespace DataAlgo
} // namespace TamrelUSD

#endif // TAMRELUSD_DATAALGO_H
