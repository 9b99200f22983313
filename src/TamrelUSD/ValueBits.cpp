#include "ValueBits.h"

#include <pxr/base/gf/half.h>
#include <pxr/base/gf/matrix2d.h>
#include <pxr/base/gf/matrix2f.h>
#include <pxr/base/gf/matrix3d.h>
#include <pxr/base/gf/matrix3f.h>
#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/matrix4f.h>
#include <pxr/base/gf/quatd.h>
#include <pxr/base/gf/quatf.h>
#include <pxr/base/gf/quath.h>
#include <pxr/base/gf/vec2d.h>
#include <pxr/base/gf/vec2f.h>
#include <pxr/base/gf/vec2h.h>
#include <pxr/base/gf/vec2i.h>
#include <pxr/base/gf/vec3d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/gf/vec3h.h>
#include <pxr/base/gf/vec3i.h>
#include <pxr/base/gf/vec4d.h>
#include <pxr/base/gf/vec4f.h>
#include <pxr/base/gf/vec4h.h>
#include <pxr/base/gf/vec4i.h>
#include <pxr/base/vt/array.h>
#include <pxr/usd/sdf/timeCode.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;

namespace
{

// Whether `a` and `b` hold `T` or arrays of it, and if so, in `same`,
// whether their bits are equal. Every `T` here is made of numbers alone,
// with no padding, so its bytes are its value.
template<typename T>
bool sameBitsAs( const VtValue &a, const VtValue &b, bool &same )
{
    static_assert( std::is_trivially_copyable_v<T>, "compared by its bytes" );
    if( a.IsHolding<T>() )
    {
        same = b.IsHolding<T>() && std::memcmp( &a.UncheckedGet<T>(), &b.UncheckedGet<T>(), sizeof( T ) ) == 0;
        return true;
    }
    if( a.IsHolding<VtArray<T>>() )
    {
        if( !b.IsHolding<VtArray<T>>() )
        {
            same = false;
            return true;
        }
        const VtArray<T> &x = a.UncheckedGet<VtArray<T>>();
        const VtArray<T> &y = b.UncheckedGet<VtArray<T>>();
        // Arrays that share their storage (a sample held at every frame)
        // are the same without a look at their elements.
        same = x.size() == y.size() &&
               ( x.IsIdentical( y ) || x.empty() || std::memcmp( x.cdata(), y.cdata(), x.size() * sizeof( T ) ) == 0 );
        return true;
    }
    return false;
}

template<typename... T>
bool sameBitsAsAny( const VtValue &a, const VtValue &b, bool &same )
{
    return ( sameBitsAs<T>( a, b, same ) || ... );
}

} // namespace

bool ValueBits::identical( const VtValue &a, const VtValue &b )
{
    bool same = false;
    if( sameBitsAsAny<float, double, GfHalf, GfVec2f, GfVec3f, GfVec4f, GfVec2d, GfVec3d, GfVec4d, GfVec2h, GfVec3h,
                      GfVec4h, GfQuatf, GfQuatd, GfQuath, GfMatrix2f, GfMatrix3f, GfMatrix4f, GfMatrix2d, GfMatrix3d,
                      GfMatrix4d, SdfTimeCode, int, unsigned int, int64_t, uint64_t, unsigned char, bool, GfVec2i,
                      GfVec3i, GfVec4i>( a, b, same ) )
    {
        return same;
    }
    return a == b;
}
