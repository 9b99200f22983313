#include "TamrelUSD/DataAlgo.h"

#include "Tamrel/Dispatch.h"
#include "Tamrel/Message.h"

#include <pxr/base/gf/vec3d.h>
#include <pxr/base/gf/vec3h.h>
#include <pxr/base/gf/vec4d.h>
#include <pxr/base/gf/vec4h.h>
#include <pxr/base/tf/type.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/sdf/types.h>

#include <cstring>
#include <map>
#include <type_traits>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using Tamrel::GeometricData;
using TamrelUSD::LumrinTypeTraits;
using TamrelUSD::USDTypeTraits;
using Interpretation = Tamrel::GeometricData::Interpretation;

namespace
{

// USD's role names. Tokens compare by identity, so these compare equal to
// the roles of USD's own type names.
const TfToken g_point( "Point" );
const TfToken g_vector( "Vector" );
const TfToken g_normal( "Normal" );
const TfToken g_textureCoordinate( "TextureCoordinate" );
const TfToken g_color( "Color" );

const char *const g_fromUSDContext = "TamrelUSD::DataAlgo::fromUSD";

//////////////////////////////////////////////////////////////////////////
// Type checks behind the "bitwise" traits: the bulk copies below rely on
// them, so a mismatch must stop the build rather than scramble data.
//////////////////////////////////////////////////////////////////////////

template<typename A, typename B>
constexpr bool sameLayout()
{
    // Imath declares its own copy constructors, so its types are not
    // trivially copyable, but they are plain components in standard layout
    // and copy as bytes.
    return sizeof( A ) == sizeof( B ) && alignof( A ) == alignof( B ) && std::is_standard_layout_v<A> &&
           std::is_standard_layout_v<B>;
}

// Imath's vectors and colours, whose default constructors leave their
// components unset: a vector of them can be sized for nothing and filled
// as bytes.
template<typename T>
constexpr bool leftUnsetByDefault()
{
    return std::is_same_v<T, Imath::V2i> || std::is_same_v<T, Imath::V3i> || std::is_same_v<T, Imath::V2f> ||
           std::is_same_v<T, Imath::V3f> || std::is_same_v<T, Imath::V2d> || std::is_same_v<T, Imath::V3d> ||
           std::is_same_v<T, Imath::Color3f> || std::is_same_v<T, Imath::Color4f>;
}

template<typename T>
using HostVector = typename USDTypeTraits<T>::LumrinVectorDataType::ValueType;

template<typename T>
using HostElement = typename HostVector<T>::value_type;

template<typename T>
constexpr bool checkUSDTypeTraits()
{
    return !USDTypeTraits<T>::BitwiseEquivalent || std::is_same_v<T, HostElement<T>> || sameLayout<T, HostElement<T>>();
}

template<typename T>
constexpr bool checkLumrinTypeTraits()
{
    using U = typename LumrinTypeTraits<T>::USDType;
    if constexpr( std::is_void_v<U> )
    {
        return !LumrinTypeTraits<T>::BitwiseEquivalent;
    }
    else
    {
        return !LumrinTypeTraits<T>::BitwiseEquivalent || std::is_same_v<T, U> || sameLayout<T, U>();
    }
}

static_assert( std::is_same_v<long, std::int64_t> && std::is_same_v<unsigned long, std::uint64_t>,
               "USD's 64-bit integers and the host's must be the same types" );
static_assert( checkUSDTypeTraits<bool>() && checkUSDTypeTraits<unsigned char>() && checkUSDTypeTraits<GfHalf>() &&
               checkUSDTypeTraits<float>() && checkUSDTypeTraits<double>() && checkUSDTypeTraits<int>() &&
               checkUSDTypeTraits<unsigned int>() && checkUSDTypeTraits<long>() &&
               checkUSDTypeTraits<unsigned long>() && checkUSDTypeTraits<GfVec2i>() && checkUSDTypeTraits<GfVec3i>() &&
               checkUSDTypeTraits<GfVec2f>() && checkUSDTypeTraits<GfVec3f>() && checkUSDTypeTraits<GfVec4f>() &&
               checkUSDTypeTraits<GfVec2d>() && checkUSDTypeTraits<GfVec3d>() && checkUSDTypeTraits<GfMatrix3f>() &&
               checkUSDTypeTraits<GfMatrix4f>() && checkUSDTypeTraits<GfMatrix3d>() &&
               checkUSDTypeTraits<GfMatrix4d>() && checkUSDTypeTraits<std::string>() );
static_assert( checkLumrinTypeTraits<unsigned char>() && checkLumrinTypeTraits<half>() &&
               checkLumrinTypeTraits<float>() && checkLumrinTypeTraits<double>() && checkLumrinTypeTraits<int>() &&
               checkLumrinTypeTraits<unsigned int>() && checkLumrinTypeTraits<long>() &&
               checkLumrinTypeTraits<unsigned long>() && checkLumrinTypeTraits<Imath::V2i>() &&
               checkLumrinTypeTraits<Imath::V3i>() && checkLumrinTypeTraits<Imath::V2f>() &&
               checkLumrinTypeTraits<Imath::V3f>() && checkLumrinTypeTraits<Imath::Color3f>() &&
               checkLumrinTypeTraits<Imath::Color4f>() && checkLumrinTypeTraits<Imath::Color3<double>>() &&
               checkLumrinTypeTraits<Imath::V2d>() && checkLumrinTypeTraits<Imath::V3d>() &&
               checkLumrinTypeTraits<Imath::M33f>() && checkLumrinTypeTraits<Imath::M44f>() &&
               checkLumrinTypeTraits<Imath::M33d>() && checkLumrinTypeTraits<Imath::M44d>() &&
               checkLumrinTypeTraits<char>() && checkLumrinTypeTraits<Imath::Box3f>() );

// Reinterprets a value as another type of the same layout (checked above).
template<typename To, typename From>
To bitCast( const From &from )
{
    static_assert( sameLayout<To, From>() );
    To to;
    std::memcpy( static_cast<void *>( &to ), static_cast<const void *>( &from ), sizeof( To ) );
    return to;
}

//////////////////////////////////////////////////////////////////////////
// Element conversion, USD to host
//////////////////////////////////////////////////////////////////////////

template<typename T>
HostElement<T> fromUSDElement( const T &value )
{
    if constexpr( std::is_same_v<T, HostElement<T>> )
    {
        return value;
    }
    else
    {
        return bitCast<HostElement<T>>( value );
    }
}

// USD keeps the imaginary part first, the host the real part first.
Imath::Quatf fromUSDElement( const GfQuath &value )
{
    const GfVec3h &i = value.GetImaginary();
    return Imath::Quatf( float( value.GetReal() ), float( i[0] ), float( i[1] ), float( i[2] ) );
}

Imath::Quatf fromUSDElement( const GfQuatf &value )
{
    const GfVec3f &i = value.GetImaginary();
    return Imath::Quatf( value.GetReal(), i[0], i[1], i[2] );
}

Imath::Quatd fromUSDElement( const GfQuatd &value )
{
    const GfVec3d &i = value.GetImaginary();
    return Imath::Quatd( value.GetReal(), i[0], i[1], i[2] );
}

Tamrel::InternedString fromUSDElement( const TfToken &value )
{
    return Tamrel::InternedString( value.GetString() );
}

//////////////////////////////////////////////////////////////////////////
// Element conversion, host to USD
//////////////////////////////////////////////////////////////////////////

template<typename T>
typename LumrinTypeTraits<T>::USDType toUSDElement( const T &value )
{
    using U = typename LumrinTypeTraits<T>::USDType;
    if constexpr( std::is_same_v<T, U> )
    {
        return value;
    }
    else
    {
        return bitCast<U>( value );
    }
}

GfQuatf toUSDElement( const Imath::Quatf &value )
{
    return GfQuatf( value.r, GfVec3f( value.v.x, value.v.y, value.v.z ) );
}

GfQuatd toUSDElement( const Imath::Quatd &value )
{
    return GfQuatd( value.r, GfVec3d( value.v.x, value.v.y, value.v.z ) );
}

TfToken toUSDElement( const Tamrel::InternedString &value )
{
    return TfToken( value.string() );
}

//////////////////////////////////////////////////////////////////////////
// Reading: the converters of the registries
//////////////////////////////////////////////////////////////////////////

// The scalar data class matching a vector data class, and whether it is
// geometric.
template<typename VectorData>
struct ScalarDataOf;

template<typename T>
struct ScalarDataOf<Tamrel::TypedData<std::vector<T>>>
{
    using Type = Tamrel::TypedData<T>;
    static constexpr bool geometric = false;
};

template<typename T>
struct ScalarDataOf<Tamrel::GeometricTypedData<std::vector<T>>>
{
    using Type = Tamrel::GeometricTypedData<T>;
    static constexpr bool geometric = true;
};

template<typename T>
using ScalarTraits = ScalarDataOf<typename USDTypeTraits<T>::LumrinVectorDataType>;

template<typename T>
Tamrel::DataPtr dataFromValue( const VtValue &value, Interpretation interpretation, bool /* arrayAccepted */ )
{
    using DataType = typename ScalarTraits<T>::Type;
    // Verifying access: a value of another type is USD's coding error, and
    // converts as the default USD hands back.
    typename DataType::Ptr result = new DataType( fromUSDElement( value.Get<T>() ) );
    if constexpr( ScalarTraits<T>::geometric )
    {
        result->setInterpretation( interpretation );
    }
    return result;
}

void warnArrayNotAccepted()
{
    Tamrel::msg( Tamrel::MessageLevel::Warning, g_fromUSDContext, "Array not accepted but array length is not 1" );
}

template<typename T>
Tamrel::DataPtr dataFromArray( const VtValue &value, Interpretation interpretation, bool arrayAccepted )
{
    const VtArray<T> &array = value.Get<VtArray<T>>();
    if( arrayAccepted )
    {
        auto result = TamrelUSD::DataAlgo::Private::fromUSDArrayInternal( array );
        if constexpr( ScalarTraits<T>::geometric )
        {
            result->setInterpretation( interpretation );
        }
        return result;
    }
    if( array.size() == 1 )
    {
        return dataFromValue<T>( VtValue( array.cdata()[0] ), interpretation, false );
    }
    warnArrayNotAccepted();
    return nullptr;
}

// A USD colour as a host colour of the same number of components: copied as
// bytes where the precisions agree, else converted component by component
// (half precision widened, double precision RGBA narrowed, as the host has
// no such colour).
template<typename Color, typename T>
Color toColor( const T &value )
{
    if constexpr( sameLayout<T, Color>() )
    {
        return bitCast<Color>( value );
    }
    else
    {
        using Base = typename Color::BaseType;
        Color result;
        for( size_t i = 0; i < T::dimension; ++i )
        {
            result[i] = Base( value[i] );
        }
        return result;
    }
}

template<typename T, typename Color>
Tamrel::DataPtr colorDataFromValue( const VtValue &value, bool /* arrayAccepted */ )
{
    return new Tamrel::TypedData<Color>( toColor<Color>( value.Get<T>() ) );
}

template<typename T, typename Color>
Tamrel::DataPtr colorDataFromArray( const VtValue &value, bool arrayAccepted )
{
    const VtArray<T> &array = value.Get<VtArray<T>>();
    if( arrayAccepted )
    {
        if constexpr( sameLayout<T, Color>() )
        {
            const Color *begin = reinterpret_cast<const Color *>( array.cdata() );
            return new Tamrel::TypedData<std::vector<Color>>( std::vector<Color>( begin, begin + array.size() ) );
        }
        else
        {
            typename Tamrel::TypedData<std::vector<Color>>::Ptr result = new Tamrel::TypedData<std::vector<Color>>;
            std::vector<Color> &colors = result->writable();
            colors.reserve( array.size() );
            for( const T &element : array )
            {
                colors.push_back( toColor<Color>( element ) );
            }
            return result;
        }
    }
    if( array.size() == 1 )
    {
        return colorDataFromValue<T, Color>( VtValue( array.cdata()[0] ), false );
    }
    warnArrayNotAccepted();
    return nullptr;
}

using Converter = Tamrel::DataPtr ( * )( const VtValue &, Interpretation, bool );
using ColorConverter = Tamrel::DataPtr ( * )( const VtValue &, bool );

template<typename T>
void addConverters( std::map<TfType, Converter> &converters )
{
    converters[TfType::Find<T>()] = dataFromValue<T>;
    converters[TfType::Find<VtArray<T>>()] = dataFromArray<T>;
}

std::map<TfType, Converter> makeFromVtValueConverters()
{
    std::map<TfType, Converter> converters;
    addConverters<bool>( converters );
    addConverters<unsigned char>( converters );
    addConverters<GfHalf>( converters );
    addConverters<float>( converters );
    addConverters<double>( converters );
    addConverters<int>( converters );
    addConverters<unsigned int>( converters );
    addConverters<long>( converters );
    addConverters<unsigned long>( converters );
    addConverters<GfVec2i>( converters );
    addConverters<GfVec3i>( converters );
    addConverters<GfVec2f>( converters );
    addConverters<GfVec3f>( converters );
    addConverters<GfVec2d>( converters );
    addConverters<GfVec3d>( converters );
    addConverters<GfMatrix3f>( converters );
    addConverters<GfMatrix4f>( converters );
    addConverters<GfMatrix3d>( converters );
    addConverters<GfMatrix4d>( converters );
    addConverters<GfQuath>( converters );
    addConverters<GfQuatf>( converters );
    addConverters<GfQuatd>( converters );
    addConverters<std::string>( converters );
    addConverters<TfToken>( converters );
    return converters;
}

template<typename T, typename Color>
void addColorConverters( std::map<TfType, ColorConverter> &converters )
{
    converters[TfType::Find<T>()] = colorDataFromValue<T, Color>;
    converters[TfType::Find<VtArray<T>>()] = colorDataFromArray<T, Color>;
}

// Every precision of USD's colours: the host's own colours where it has
// them (double-precision RGB included), its single-precision ones for the
// others.
std::map<TfType, ColorConverter> makeFromVtValueColorConverters()
{
    std::map<TfType, ColorConverter> converters;
    addColorConverters<GfVec3f, Imath::Color3f>( converters );
    addColorConverters<GfVec4f, Imath::Color4f>( converters );
    addColorConverters<GfVec3d, Imath::Color3<double>>( converters );
    addColorConverters<GfVec3h, Imath::Color3f>( converters );
    addColorConverters<GfVec4h, Imath::Color4f>( converters );
    addColorConverters<GfVec4d, Imath::Color4f>( converters );
    return converters;
}

// float4 is the type this library declares for the host's RGBA colours
// (their USD role would read back as another host type, and files written
// so far rely on the declaration), so role-less float4 values read back as
// those colours. Other roles of 4-float vectors keep no host form.
std::map<TfType, ColorConverter> makeFromVtValueRolelessColorConverters()
{
    return {
        { TfType::Find<GfVec4f>(), colorDataFromValue<GfVec4f, Imath::Color4f> },
        { TfType::Find<VtArray<GfVec4f>>(), colorDataFromArray<GfVec4f, Imath::Color4f> },
    };
}

// Built while the library loads. The TfTypes of USD's value types are
// registered by USD's own libraries, which are loaded (and whose type
// registrations TfType::Find triggers) before this one.
const std::map<TfType, Converter> g_fromVtValueConverters = makeFromVtValueConverters();
const std::map<TfType, ColorConverter> g_fromVtValueColorConverters = makeFromVtValueColorConverters();
const std::map<TfType, ColorConverter> g_fromVtValueRolelessColorConverters = makeFromVtValueRolelessColorConverters();

Interpretation interpretationFromRole( const TfToken &role )
{
    if( role == g_point )
    {
        return GeometricData::Point;
    }
    if( role == g_vector )
    {
        return GeometricData::Vector;
    }
    if( role == g_normal )
    {
        return GeometricData::Normal;
    }
    if( role == g_textureCoordinate )
    {
        return GeometricData::UV;
    }
    return GeometricData::None;
}

//////////////////////////////////////////////////////////////////////////
// Type names
//////////////////////////////////////////////////////////////////////////

// The USD value type a VtValue holding the converted data holds: `void`
// for data without a USD form.
template<typename T>
struct USDValueTypeOf
{
    using Type = typename LumrinTypeTraits<T>::USDType;
};

template<typename T>
struct USDValueTypeOf<std::vector<T>>
{
    using ElementType = typename LumrinTypeTraits<T>::USDType;
    using Type = std::conditional_t<std::is_void_v<ElementType>, void, VtArray<ElementType>>;
};

template<typename T>
SdfValueTypeName findType( const TfToken &role )
{
    return SdfSchema::GetInstance().FindType( TfType::Find<typename USDValueTypeOf<T>::Type>(), role );
}

struct VtValueTypeNameFromData
{
    template<typename T>
    SdfValueTypeName operator()( const Tamrel::TypedData<T> * ) const
    {
        return findType<T>( TfToken() );
    }

    template<typename T>
    SdfValueTypeName operator()( const Tamrel::GeometricTypedData<T> *data ) const
    {
        return findType<T>( TamrelUSD::DataAlgo::role( data->getInterpretation() ) );
    }

    SdfValueTypeName operator()( const Tamrel::Color3fData * ) const { return findType<Imath::Color3f>( g_color ); }

    SdfValueTypeName operator()( const Tamrel::Color3fVectorData * ) const
    {
        return findType<std::vector<Imath::Color3f>>( g_color );
    }

    SdfValueTypeName operator()( const Tamrel::Color3dData * ) const
    {
        return findType<Imath::Color3<double>>( g_color );
    }

    SdfValueTypeName operator()( const Tamrel::Color3dVectorData * ) const
    {
        return findType<std::vector<Imath::Color3<double>>>( g_color );
    }
};

//////////////////////////////////////////////////////////////////////////
// Writing
//////////////////////////////////////////////////////////////////////////

struct VtValueFromData
{
    bool arrayRequired;

    template<typename T>
    VtValue operator()( const Tamrel::TypedData<T> *data ) const
    {
        using U = typename LumrinTypeTraits<T>::USDType;
        if constexpr( std::is_void_v<U> )
        {
            return VtValue();
        }
        else
        {
            U value = toUSDElement( data->readable() );
            if( arrayRequired )
            {
                return VtValue( VtArray<U>( 1, value ) );
            }
            return VtValue( std::move( value ) );
        }
    }

    template<typename T>
    VtValue operator()( const Tamrel::TypedData<std::vector<T>> *data ) const
    {
        using U = typename LumrinTypeTraits<T>::USDType;
        if constexpr( std::is_void_v<U> )
        {
            return VtValue();
        }
        else
        {
            const std::vector<T> &vector = data->readable();
            VtArray<U> array;
            if constexpr( LumrinTypeTraits<T>::BitwiseEquivalent )
            {
                // One copy of the whole block: the layouts are the same.
                const U *begin = reinterpret_cast<const U *>( vector.data() );
                array.assign( begin, begin + vector.size() );
            }
            else
            {
                array.reserve( vector.size() );
                // For bool the host vector is bit-packed: each element is
                // unpacked into a plain bool here.
                for( const T &element : vector )
                {
                    array.push_back( toUSDElement( element ) );
                }
            }
            return VtValue( std::move( array ) );
        }
    }
};

// The number of values of host data: the length of vector data, one for
// scalar data.
struct DataLength
{
    template<typename T>
    size_t operator()( const Tamrel::TypedData<T> * ) const
    {
        return 1;
    }

    template<typename T>
    size_t operator()( const Tamrel::TypedData<std::vector<T>> *data ) const
    {
        return data->readable().size();
    }
};

// A value held in another type than its attribute declares (a file's
// `int[] ids` where the schema says int64[], points of double precision):
// USD's own casts turn it into the declared type where they can (precision
// casts of numbers and vectors); else an array is read as the array it
// holds, with the declared role. Anything else has no host form: reading it
// as the declared type would only post USD's coding error and convert a
// default.
Tamrel::DataPtr fromHeldType( const VtValue &value, const SdfValueTypeName &valueTypeName, bool arrayAccepted )
{
    const VtValue cast = VtValue::CastToTypeid( value, valueTypeName.GetType().GetTypeid() );
    if( !cast.IsEmpty() )
    {
        return TamrelUSD::DataAlgo::fromUSD( cast, valueTypeName, arrayAccepted );
    }
    if( !value.IsArrayValued() || !valueTypeName.IsArray() )
    {
        return nullptr;
    }
    const SdfSchema &schema = SdfSchema::GetInstance();
    SdfValueTypeName held = schema.FindType( value.GetType(), valueTypeName.GetRole() );
    if( !held )
    {
        held = schema.FindType( value.GetType() );
    }
    if( !held || !TfSafeTypeCompare( value.GetTypeid(), held.GetType().GetTypeid() ) )
    {
        return nullptr;
    }
    return TamrelUSD::DataAlgo::fromUSD( value, held, arrayAccepted );
}

} // namespace

namespace TamrelUSD
{
namespace DataAlgo
{

TfToken role( Interpretation interpretation )
{
    switch( interpretation )
    {
    case GeometricData::Point:
        return g_point;
    case GeometricData::Normal:
        return g_normal;
    case GeometricData::Vector:
        return g_vector;
    case GeometricData::Color:
        return g_color;
    case GeometricData::UV:
        return g_textureCoordinate;
    case GeometricData::None:
        break;
    }
    return TfToken();
}

SdfValueTypeName valueTypeName( const Tamrel::Data *data )
{
    return Tamrel::dispatch( data, VtValueTypeNameFromData() );
}

Tamrel::DataPtr fromUSD( const VtValue &value, const SdfValueTypeName &valueTypeName, bool arrayAccepted )
{
    if( !value.IsEmpty() && !TfSafeTypeCompare( value.GetTypeid(), valueTypeName.GetType().GetTypeid() ) &&
        valueTypeName.GetType() != TfType() )
    {
        return fromHeldType( value, valueTypeName, arrayAccepted );
    }

    const TfToken &typeRole = valueTypeName.GetRole();
    if( typeRole == g_color )
    {
        // Colours of every precision are colours to the host, never plain
        // vectors.
        const auto it = g_fromVtValueColorConverters.find( valueTypeName.GetType() );
        if( it == g_fromVtValueColorConverters.end() )
        {
            return nullptr;
        }
        return it->second( value, arrayAccepted );
    }

    if( typeRole.IsEmpty() )
    {
        const auto colorIt = g_fromVtValueRolelessColorConverters.find( valueTypeName.GetType() );
        if( colorIt != g_fromVtValueRolelessColorConverters.end() )
        {
            return colorIt->second( value, arrayAccepted );
        }
    }

    const auto it = g_fromVtValueConverters.find( valueTypeName.GetType() );
    if( it == g_fromVtValueConverters.end() )
    {
        return nullptr;
    }
    return it->second( value, interpretationFromRole( typeRole ), arrayAccepted );
}

Tamrel::DataPtr fromUSD( const UsdAttribute &attribute, UsdTimeCode time, bool arrayAccepted )
{
    // USD reads through the attribute's prim without checking it: a default
    // attribute, or one whose prim is gone, has nothing to read from.
    if( !attribute.GetPrim() )
    {
        return nullptr;
    }
    VtValue value;
    if( !attribute.Get( &value, time ) )
    {
        return nullptr;
    }
    return fromUSD( value, attribute.GetTypeName(), arrayAccepted );
}

size_t size( const Tamrel::Data *data )
{
    return Tamrel::dispatch( data, DataLength() );
}

VtValue toUSD( const Tamrel::Data *data, bool arrayRequired )
{
    return Tamrel::dispatch( data, VtValueFromData{ arrayRequired } );
}

namespace Private
{

template<typename T>
typename USDTypeTraits<T>::LumrinVectorDataType::Ptr fromUSDArrayInternal( const VtArray<T> &array )
{
    using DataType = typename USDTypeTraits<T>::LumrinVectorDataType;
    if constexpr( USDTypeTraits<T>::BitwiseEquivalent && leftUnsetByDefault<HostElement<T>>() )
    {
        // Imath declares the copy constructors of its vectors and colours,
        // so a range construction would copy them element by element; their
        // default constructors leave the components alone, so sizing the
        // vector costs nothing and one block copy fills it (the C library's,
        // which streams large blocks past the cache).
        HostVector<T> vector( array.size() );
        // (An empty array has no storage to copy from or to.)
        if( !vector.empty() )
        {
            std::memcpy( static_cast<void *>( vector.data() ), array.cdata(), array.size() * sizeof( T ) );
        }
        return new DataType( std::move( vector ) );
    }
    else if constexpr( USDTypeTraits<T>::BitwiseEquivalent )
    {
        // One range construction; the element layouts are the same.
        const HostElement<T> *begin = reinterpret_cast<const HostElement<T> *>( array.cdata() );
        return new DataType( HostVector<T>( begin, begin + array.size() ) );
    }
    else
    {
        typename DataType::Ptr result = new DataType();
        HostVector<T> &vector = result->writable();
        vector.reserve( array.size() );
        for( const T &element : array )
        {
            vector.push_back( fromUSDElement( element ) );
        }
        return result;
    }
}

#define TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( TYPE )                                                             \
    template USDTypeTraits<TYPE>::LumrinVectorDataType::Ptr fromUSDArrayInternal<TYPE>( const VtArray<TYPE> & );

TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( bool )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( unsigned char )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( GfHalf )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( float )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( double )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( int )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( unsigned int )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( long )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( unsigned long )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( GfVec2i )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( GfVec3i )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( GfVec2f )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( GfVec3f )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( GfVec2d )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( GfVec3d )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( GfMatrix3f )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( GfMatrix4f )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( GfMatrix3d )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( GfMatrix4d )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( GfQuath )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( GfQuatf )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( GfQuatd )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( std::string )
TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL( TfToken )

#undef TAMRELUSD_INSTANTIATE_FROMUSDARRAYINTERNAL

} // namespace Private

} // namespace DataAlgo
} // namespace TamrelUSD
