/*
 * Turns typed host data into an ordered JSON tree and, as a separate step, writes such a tree as
 * indented text. Compound data recurses through typedValue, which records each member's type name
 * beside its value. Other data goes through the host's type dispatch to a functor, which hands
 * single values and array elements to the element overloads. The text writer walks the finished
 * tree recursively and does its own string escaping, leaving numbers, bools and nulls to the JSON
 * library. No state is kept between calls, so both steps depend on their arguments alone.
 */
#include "DataJson.h"

#include "Text.h"

#include "Tamrel/CompoundData.h"
#include "Tamrel/Dispatch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

using namespace TamrelUSDTool;
using Json = DataJson::Json;

namespace
{

// Tells array data from single values at compile time. Only std::vector matches, so a std::string
// or an Imath vector counts as one value.
template<typename T>
struct IsVector : std::false_type
{
};

template<typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type
{
};

Json element( bool value )
{
    return value;
}

Json element( float value )
{
    return DataJson::shortest( value );
}

Json element( double value )
{
    return value;
}

// The digits identify the widened float, not the half: a half nearest to 0.1 holds 0.0999755859375
// and comes out as 0.099975586.
Json element( half value )
{
    return DataJson::shortest( static_cast<float>( value ) );
}

Json element( const std::string &value )
{
    return value;
}

Json element( const Tamrel::InternedString &value )
{
    return value.string();
}

// Also viable for bool, but the plain bool overload above wins as a non-template, so bools stay
// true or false.
template<typename T>
std::enable_if_t<std::is_integral_v<T>, Json> element( T value )
{
    // Characters are small numbers here, not text.
    if constexpr( std::is_signed_v<T> )
    {
        return static_cast<std::int64_t>( value );
    }
    else
    {
        return static_cast<std::uint64_t>( value );
    }
}

// Reads count values in a row from the address of the first component, so it relies on Imath
// storing components without gaps. The overloads for built-in component types must stay declared
// above this template, since argument-dependent lookup would not find them later.
template<typename T>
Json components( const T *begin, std::size_t count )
{
    Json result = Json::array();
    for( std::size_t i = 0; i < count; ++i )
    {
        result.push_back( element( begin[i] ) );
    }
    return result;
}

template<typename T>
Json element( const Imath::Vec2<T> &value )
{
    return components( &value.x, 2 );
}

// Imath's Color3 derives from Vec3, so three-channel colours are taken here too. Color4 has no
// such base and needs its own overload.
template<typename T>
Json element( const Imath::Vec3<T> &value )
{
    return components( &value.x, 3 );
}

template<typename T>
Json element( const Imath::Color4<T> &value )
{
    return components( &value.r, 4 );
}

template<typename T>
Json element( const Imath::Matrix33<T> &value )
{
    return components( &value.x[0][0], 9 );
}

// Imath keeps the rows one after another, so walking 16 values from x[0][0] gives row 0 first,
// then row 1, and so on.
template<typename T>
Json element( const Imath::Matrix44<T> &value )
{
    return components( &value.x[0][0], 16 );
}

template<typename T>
Json element( const Imath::Quat<T> &value )
{
    return Json::array( { element( value.r ), element( value.v.x ), element( value.v.y ), element( value.v.z ) } );
}

template<typename V>
Json element( const Imath::Box<V> &value )
{
    Json result = Json::object();
    result["min"] = element( value.min );
    result["max"] = element( value.max );
    return result;
}

// Functor for dispatch; the data's concrete class picks the instantiation. ValueType must be
// either a std::vector or a type with an element overload, or the call does not compile.
struct ValueToJson
{
    template<typename DataType>
    Json operator()( const DataType *data, bool arrays ) const
    {
        using T = typename DataType::ValueType;
        const T &value = data->readable();
        if constexpr( IsVector<T>::value )
        {
            if( !arrays )
            {
                // Without arrays the elements are never visited, so a large array costs no more
                // than a small one.
                return value.size();
            }
            Json result = Json::array();
            for( const auto &e : value )
            {
                // std::vector<bool> hands out proxies.
                if constexpr( std::is_same_v<typename T::value_type, bool> )
                {
                    result.push_back( static_cast<bool>( e ) );
                }
                else
                {
                    result.push_back( element( e ) );
                }
            }
            return result;
        }
        else
        {
            return element( value );
        }
    }
};

struct SizeOf
{
    template<typename DataType>
    std::size_t operator()( const DataType *data ) const
    {
        if constexpr( IsVector<typename DataType::ValueType>::value )
        {
            return data->readable().size();
        }
        else
        {
            return 1;
        }
    }
};

// Decided by the data's class alone: a GeometricTypedData matches even when its interpretation is
// None.
template<typename DataType>
struct IsGeometricClass : std::false_type
{
};

template<typename T>
struct IsGeometricClass<Tamrel::GeometricTypedData<T>> : std::true_type
{
};

struct IsGeometric
{
    template<typename DataType>
    bool operator()( const DataType * ) const
    {
        return IsGeometricClass<DataType>::value;
    }
};

// Data of a class `Tamrel::dispatch` does not know has no JSON form.
template<typename Functor, typename Result, typename... Args>
Result dispatchOr( const Tamrel::Data *data, Result fallback, Functor &&functor, Args &&...args )
{
    // An InvalidArgumentException thrown inside the functor would be caught here as well and give
    // the fallback, so functors should not use it to report errors of their own.
    try
    {
        return Tamrel::dispatch( data, std::forward<Functor>( functor ), std::forward<Args>( args )... );
    }
    catch( const Tamrel::InvalidArgumentException & )
    {
        return fallback;
    }
}

const char g_hexDigits[] = "0123456789abcdef";

void appendEscape( std::string &out, unsigned code )
{
    out += "\\u";
    for( int shift = 12; shift >= 0; shift -= 4 )
    {
        out += g_hexDigits[( code >> shift ) & 0xf];
    }
}

// JSON's own escapes of control characters.
const char *shortEscape( unsigned char c )
{
    switch( c )
    {
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return nullptr;
    }
}

// A text as a JSON string. Control characters are escaped, DEL and the C1
// controls too (JSON leaves them raw, and a terminal acts on them). A byte
// that is not part of well-formed UTF-8 is written as the lone surrogate
// U+DC80 to U+DCFF of its value ("\xff" is "\udcff"), the escape Python's
// "surrogateescape" error handler makes and undoes: names that differ in
// such bytes stay apart (rather than all become U+FFFD), every valid text
// is written as it is, and the bytes can be had back.
void appendString( const std::string &text, std::string &out )
{
    out += '"';
    for( std::size_t i = 0; i < text.size(); )
    {
        // As unsigned, bytes from 0x80 up compare as large values; a signed char would make them
        // negative and break the range tests.
        const unsigned char c = static_cast<unsigned char>( text[i] );
        if( c >= 0x20 && c < 0x7f )
        {
            if( c == '"' || c == '\\' )
            {
                out += '\\';
            }
            out += static_cast<char>( c );
            ++i;
            continue;
        }
        if( const char *escape = shortEscape( c ) )
        {
            out += escape;
            ++i;
            continue;
        }
        // A byte below 0x80 that gets this far is a control character or DEL, one byte long. For
        // the rest, a length of 0 marks a byte to be escaped by itself, after which scanning
        // resumes at the next byte.
        const std::size_t length = c < 0x80 ? 1 : Text::characterLength( text, i );
        if( length == 0 )
        {
            appendEscape( out, 0xdc00u | c );
            ++i;
            continue;
        }
        const char32_t code = Text::codePoint( text, i, length );
        if( code <= 0x9f )
        {
            appendEscape( out, static_cast<unsigned>( code ) );
        }
        else
        {
            out.append( text, i, length );
        }
        i += length;
    }
    out += '"';
}

bool isScalar( const Json &json )
{
    return !json.is_array() && !json.is_object();
}

// True for an empty array as well, but appendText writes empty containers before asking.
bool isFlatArray( const Json &json )
{
    return json.is_array() && std::all_of( json.begin(), json.end(), isScalar );
}

// Appends without a leading indent or trailing newline, as the caller has already placed the
// cursor. At indent 0, [[1, 2], [3, 4]] opens a line, puts each inner array on its own line after
// two spaces, and closes at column 0.
void appendText( const Json &json, std::size_t indent, std::string &out )
{
    if( json.is_string() )
    {
        // The library's dump throws by default on malformed UTF-8, so strings and object keys both
        // go through appendString instead.
        appendString( json.get_ref<const std::string &>(), out );
        return;
    }
    if( isScalar( json ) )
    {
        out += json.dump();
        return;
    }
    if( json.empty() )
    {
        out += json.is_array() ? "[]" : "{}";
        return;
    }
    if( isFlatArray( json ) )
    {
        out += "[";
        for( auto it = json.begin(); it != json.end(); ++it )
        {
            out += it == json.begin() ? "" : ", ";
            appendText( *it, indent, out );
        }
        out += "]";
        return;
    }
    const std::string inner( indent + 2, ' ' );
    out += json.is_array() ? "[\n" : "{\n";
    bool first = true;
    for( auto it = json.begin(); it != json.end(); ++it )
    {
        out += first ? "" : ",\n";
        first = false;
        out += inner;
        // The library's iterators throw when asked for a key outside an object, while value()
        // works for arrays too.
        if( json.is_object() )
        {
            appendString( it.key(), out );
            out += ": ";
        }
        appendText( it.value(), indent + 2, out );
    }
    out += "\n" + std::string( indent, ' ' ) + ( json.is_array() ? "]" : "}" );
}

} // namespace

std::string DataJson::text( const Json &json, std::size_t indent )
{
    std::string result;
    appendText( json, indent, result );
    return result;
}

// Widening 0.1f directly gives 0.10000000149011612; going through the text "0.1" gives the double
// 0.1, which prints short.
double DataJson::shortest( float value )
{
    if( !std::isfinite( value ) )
    {
        return value;
    }
    char text[32];
    // to_chars writes no terminator, so one byte is held back for the one strtod needs. The
    // shortest form of a float is well under 31 characters.
    const auto result = std::to_chars( text, text + sizeof( text ) - 1, value );
    *result.ptr = '\0';
    return std::strtod( text, nullptr );
}

Json DataJson::value( const Tamrel::Data *data, bool arrays )
{
    if( !data )
    {
        return nullptr;
    }
    // Compound data is taken before dispatch because its members need their own type names. Keys
    // keep the order in which the compound is iterated, and the arrays flag is passed down to
    // nested members.
    if( const auto *compound = Tamrel::runTimeCast<const Tamrel::CompoundData>( data ) )
    {
        Json result = Json::object();
        for( const auto &[name, member] : compound->readable() )
        {
            result[name.string()] = typedValue( member.get(), arrays );
        }
        return result;
    }
    return dispatchOr( data, Json( nullptr ), ValueToJson(), arrays );
}

Json DataJson::typedValue( const Tamrel::Object *object, bool arrays )
{
    Json result = Json::object();
    // Spelled out: `object ? object->typeName() : nullptr` is a null
    // `const char *`, which no JSON text can be made of.
    result["type"] = object ? Json( object->typeName() ) : Json( nullptr );
    result["value"] = value( Tamrel::runTimeCast<const Tamrel::Data>( object ), arrays );
    return result;
}

// Null, compound and undispatchable data all count as 1, while an empty array gives 0.
std::size_t DataJson::size( const Tamrel::Data *data )
{
    if( !data || Tamrel::runTimeCast<const Tamrel::CompoundData>( data ) )
    {
        return 1;
    }
    return dispatchOr( data, std::size_t( 1 ), SizeOf() );
}

bool DataJson::isGeometric( const Tamrel::Data *data )
{
    return data && dispatchOr( data, false, IsGeometric() );
}

const char *DataJson::interpretationName( Tamrel::GeometricData::Interpretation interpretation )
{
    switch( interpretation )
    {
    case Tamrel::GeometricData::None:
        return "None";
    case Tamrel::GeometricData::Point:
        return "Point";
    case Tamrel::GeometricData::Normal:
        return "Normal";
    case Tamrel::GeometricData::Vector:
        return "Vector";
    case Tamrel::GeometricData::Color:
        return "Color";
    case Tamrel::GeometricData::UV:
        return "UV";
    }
    // Reached only by a value that is none of the enumerators above. Leaving out a default label
    // lets compilers warn when an enumerator has no case.
    return "None";
}
