#ifndef TAMRELUSD_TYPETRAITS_H
#define TAMRELUSD_TYPETRAITS_H

#include <pxr/base/gf/half.h>
#include <pxr/base/gf/matrix3d.h>
#include <pxr/base/gf/matrix3f.h>
#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/matrix4f.h>
#include <pxr/base/gf/quatd.h>
#include <pxr/base/gf/quatf.h>
#include <pxr/base/gf/quath.h>
#include <pxr/base/gf/vec2d.h>
#include <pxr/base/gf/vec2f.h>
#include <pxr/base/gf/vec2i.h>
#include <pxr/base/gf/vec3d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/gf/vec3i.h>
#include <pxr/base/gf/vec4f.h>
#include <pxr/base/tf/token.h>
#include <pxr/pxr.h>

#include "Tamrel/InternedString.h"
#include "Tamrel/TypedData.h"

#include <string>

namespace TamrelUSD
{

/// What the host makes of a USD element type `T` when reading arrays.
///
/// `BitwiseEquivalent` is true when the host element has the same size and
/// component order as `T`, so that a host vector can be constructed straight
/// from the USD array's element range. It is false when each element needs
/// converting (quaternions store their parts in another order, tokens become
/// interned strings).
///
/// `LumrinVectorDataType` is the host vector data class receiving an array
/// of `T`.
///
/// Only the types the host can read are specialised, so that asking for any
/// other type fails to compile rather than converting nonsense.
template<typename T>
struct USDTypeTraits;

/// What USD makes of a host element type `T` when writing.
///
/// `USDType` is the USD element type that `T` is written as, `void` when `T`
/// has no USD form. `BitwiseEquivalent` is true when a host vector of `T` can
/// be copied into a `VtArray` of `USDType` as raw bytes.
template<typename T>
struct LumrinTypeTraits
{
    using USDType = void;
    static constexpr bool BitwiseEquivalent = false;
};

#define TAMRELUSD_USD_TYPE_TRAITS( USDTYPE, VECTORDATA, BITWISE )                                                      \
    template<>                                                                                                         \
    struct USDTypeTraits<USDTYPE>                                                                                      \
    {                                                                                                                  \
        static constexpr bool BitwiseEquivalent = BITWISE;                                                             \
        using LumrinVectorDataType = Tamrel::VECTORDATA;                                                               \
    };

#define TAMRELUSD_LUMRIN_TYPE_TRAITS( HOSTTYPE, USDTYPE, BITWISE )                                                     \
    template<>                                                                                                         \
    struct LumrinTypeTraits<HOSTTYPE>                                                                                  \
    {                                                                                                                  \
        using USDType = USDTYPE;                                                                                       \
        static constexpr bool BitwiseEquivalent = BITWISE;                                                             \
    };

TAMRELUSD_USD_TYPE_TRAITS( bool, BoolVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( unsigned char, UCharVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::GfHalf, HalfVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( float, FloatVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( double, DoubleVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( int, IntVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( unsigned int, UIntVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( long, Int64VectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( unsigned long, UInt64VectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::GfVec2i, V2iVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::GfVec3i, V3iVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::GfVec2f, V2fVectorData, true )
// Without the "Color" role; colours are read into Color3fVectorData by the
// value-level conversion, which knows the role.
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::GfVec3f, V3fVectorData, true )
// Only ever read as colours (the host has no 4-component float vector).
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::GfVec4f, Color4fVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::GfVec2d, V2dVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::GfVec3d, V3dVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::GfMatrix3f, M33fVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::GfMatrix4f, M44fVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::GfMatrix3d, M33dVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::GfMatrix4d, M44dVectorData, true )
// Half-precision quaternions are widened: the host has no such type.
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::GfQuath, QuatfVectorData, false )
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::GfQuatf, QuatfVectorData, false )
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::GfQuatd, QuatdVectorData, false )
TAMRELUSD_USD_TYPE_TRAITS( std::string, StringVectorData, true )
TAMRELUSD_USD_TYPE_TRAITS( PXR_NS::TfToken, InternedStringVectorData, false )

TAMRELUSD_LUMRIN_TYPE_TRAITS( bool, bool, false )
TAMRELUSD_LUMRIN_TYPE_TRAITS( unsigned char, unsigned char, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( half, PXR_NS::GfHalf, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( float, float, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( double, double, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( int, int, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( unsigned int, unsigned int, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( long, long, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( unsigned long, unsigned long, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Imath::V2i, PXR_NS::GfVec2i, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Imath::V3i, PXR_NS::GfVec3i, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Imath::V2f, PXR_NS::GfVec2f, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Imath::V3f, PXR_NS::GfVec3f, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Imath::Color3f, PXR_NS::GfVec3f, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Imath::Color4f, PXR_NS::GfVec4f, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Imath::Color3<double>, PXR_NS::GfVec3d, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Imath::V2d, PXR_NS::GfVec2d, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Imath::V3d, PXR_NS::GfVec3d, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Imath::M33f, PXR_NS::GfMatrix3f, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Imath::M44f, PXR_NS::GfMatrix4f, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Imath::M33d, PXR_NS::GfMatrix3d, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Imath::M44d, PXR_NS::GfMatrix4d, true )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Imath::Quatf, PXR_NS::GfQuatf, false )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Imath::Quatd, PXR_NS::GfQuatd, false )
TAMRELUSD_LUMRIN_TYPE_TRAITS( std::string, std::string, false )
TAMRELUSD_LUMRIN_TYPE_TRAITS( Tamrel::InternedString, PXR_NS::TfToken, false )

#undef TAMRELUSD_USD_TYPE_TRAITS
#undef TAMRELUSD_LUMRIN_TYPE_TRAITS

} // namespace TamrelUSD

#endif // TAMRELUSD_TYPETRAITS_H
