/*
 * Implements comparison, hashing, copying, memory counting, saving and loading for data objects
 * that hold a single value or a vector. Each method lets its base class do its part first and then
 * handles the value; the geometric variant adds an interpretation on top. Saving and loading go
 * through the writeValue() and readValue() overloads, which treat an element as a run of basic
 * values, as told by ElementLayout and StoreType. The macros near the end instantiate and register
 * the classes for each element type in two lists. Two free functions then set or get the
 * interpretation of any data object by switching on its type id.
 */
#include "Tamrel/TypedData.h"

#include "Tamrel/Exception.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

namespace Tamrel
{

namespace
{

// These names are part of the stored format: loading asks for "value" by name, so renaming it
// would make existing stores unreadable.
const InternedString g_valueEntry( "value" );
const InternedString g_interpretationEntry( "interpretation" );

// How an element is stored: as `components` consecutive values of a basic
// type the store knows, in the element's own memory order (matrices row by
// row, quaternions real part first, boxes min then max).
template<typename T, typename Enable = void>
struct ElementLayout
{
    using Base = T;
    // Types without a specialization below are a single value of their own type, so they also need
    // a StoreType entry to be loaded.
    static constexpr unsigned components = 1;
};
template<typename T>
struct ElementLayout<Imath::Vec2<T>>
{
    using Base = T;
    static constexpr unsigned components = 2;
};
template<typename T>
struct ElementLayout<Imath::Vec3<T>>
{
    using Base = T;
    static constexpr unsigned components = 3;
};
template<typename T>
struct ElementLayout<Imath::Color3<T>>
{
    using Base = T;
    static constexpr unsigned components = 3;
};
template<typename T>
struct ElementLayout<Imath::Color4<T>>
{
    using Base = T;
    static constexpr unsigned components = 4;
};
template<typename T>
struct ElementLayout<Imath::Matrix33<T>>
{
    using Base = T;
    static constexpr unsigned components = 9;
};
template<typename T>
struct ElementLayout<Imath::Matrix44<T>>
{
    using Base = T;
    static constexpr unsigned components = 16;
};
template<typename T>
struct ElementLayout<Imath::Quat<T>>
{
    using Base = T;
    static constexpr unsigned components = 4;
};
template<typename V>
struct ElementLayout<Imath::Box<V>>
{
    using Base = typename V::BaseType;
    // A box is two corner vectors: with three dimensions it has 2 * 3 = 6 values.
    static constexpr unsigned components = 2 * V::dimensions();
};

// The components must fill the element exactly for the bulk copies below.
template<typename T>
constexpr bool g_packed = sizeof( T ) == sizeof( typename ElementLayout<T>::Base ) * ElementLayout<T>::components;

// Declared but not defined, so loading an element whose basic type is not listed below fails to
// compile instead of picking a wrong entry type.
template<typename B>
struct StoreType;
// Pairs each basic type with the entry type of one value and that of an array. Elements of several
// components use the array type even when there is just one element.
#define TAMREL_STORE_TYPE( TYPE, SCALAR, ARRAY )                                                                       \
    template<>                                                                                                         \
    struct StoreType<TYPE>                                                                                             \
    {                                                                                                                  \
        static constexpr IndexedIO::DataType scalar = IndexedIO::SCALAR;                                               \
        [[maybe_unused]] static constexpr IndexedIO::DataType array = IndexedIO::ARRAY;                                \
    };
TAMREL_STORE_TYPE( bool, Bool, BoolArray )
TAMREL_STORE_TYPE( char, Char, CharArray )
TAMREL_STORE_TYPE( unsigned char, UChar, UCharArray )
TAMREL_STORE_TYPE( short, Short, ShortArray )
TAMREL_STORE_TYPE( unsigned short, UShort, UShortArray )
TAMREL_STORE_TYPE( int, Int, IntArray )
TAMREL_STORE_TYPE( unsigned int, UInt, UIntArray )
TAMREL_STORE_TYPE( std::int64_t, Int64, Int64Array )
TAMREL_STORE_TYPE( std::uint64_t, UInt64, UInt64Array )
TAMREL_STORE_TYPE( half, Half, HalfArray )
TAMREL_STORE_TYPE( float, Float, FloatArray )
TAMREL_STORE_TYPE( double, Double, DoubleArray )
TAMREL_STORE_TYPE( std::string, String, StringArray )
#undef TAMREL_STORE_TYPE

[[noreturn]] void throwBadLength( const IndexedIO *directory, std::uint64_t length, unsigned components )
{
    // The directory's path is put into the message so that the bad entry can be found in a large
    // store.
    IndexedIO::EntryPath path;
    directory->path( path );
    std::string text;
    for( const auto &p : path )
    {
        text += "/" + p.string();
    }
    throw IOException( boost::format( "Object::load: \"%1%/value\" has %2% values, not a multiple of %3%" ) % text %
                       length % components );
}

// Scalars.

template<typename T>
void writeValue( IndexedIO *directory, const T &value )
{
    using Layout = ElementLayout<T>;
    // One component is written as a scalar entry, several as an array: a float becomes a Float, a
    // Vec3 of floats a FloatArray of length 3. `if constexpr` leaves the cast below uncompiled for
    // types such as std::string.
    if constexpr( Layout::components == 1 )
    {
        directory->write( g_valueEntry, value );
    }
    else
    {
        // With padding in the element, the cast pointer would read padding bytes as values.
        static_assert( g_packed<T> );
        directory->write( g_valueEntry, reinterpret_cast<const typename Layout::Base *>( &value ), Layout::components );
    }
}

// A single interned string is stored as plain String text, whereas a vector of them uses
// InternedStringArray. The two forms are not interchangeable when loading.
void writeValue( IndexedIO *directory, const InternedString &value )
{
    directory->write( g_valueEntry, value.string() );
}

template<typename T>
void readValue( const IndexedIO *directory, T &value )
{
    using Layout = ElementLayout<T>;
    using Base = typename Layout::Base;
    if constexpr( Layout::components == 1 )
    {
        Object::LoadContext::requireEntry( directory, g_valueEntry, StoreType<Base>::scalar );
        directory->read( g_valueEntry, value );
    }
    else
    {
        static_assert( g_packed<T> );
        const IndexedIO::Entry e = Object::LoadContext::requireEntry( directory, g_valueEntry, StoreType<Base>::array );
        // The length must match exactly: an array of 4 or 6 floats is refused for a Vec3, not cut
        // short to 3.
        if( e.arrayLength() != Layout::components )
        {
            throwBadLength( directory, e.arrayLength(), Layout::components );
        }
        directory->read( g_valueEntry, reinterpret_cast<Base *>( &value ), Layout::components );
    }
}

// Mirrors the writer: the text is read as an ordinary string and interned afterwards.
void readValue( const IndexedIO *directory, InternedString &value )
{
    Object::LoadContext::requireEntry( directory, g_valueEntry, IndexedIO::String );
    std::string text;
    directory->read( g_valueEntry, text );
    value = InternedString( text );
}

// Vectors: one bulk write or read of every component.

template<typename T>
void writeValue( IndexedIO *directory, const std::vector<T> &value )
{
    using Layout = ElementLayout<T>;
    static_assert( g_packed<T> );
    // The length counts basic values, not elements, so 10 Vec3s are written as 30 values. An empty
    // vector is still written, with length 0, because loading requires the entry.
    directory->write( g_valueEntry, reinterpret_cast<const typename Layout::Base *>( value.data() ),
                      value.size() * Layout::components );
}

void writeValue( IndexedIO *directory, const std::vector<bool> &value )
{
    // std::vector<bool> packs its bits, so unpack into a plain array.
    std::unique_ptr<bool[]> values( new bool[value.size() ? value.size() : 1] );
    // An empty vector copies nothing here and is written with length 0 from a buffer of one unused
    // element.
    std::copy( value.begin(), value.end(), values.get() );
    directory->write( g_valueEntry, values.get(), value.size() );
}

void writeValue( IndexedIO *directory, const std::vector<InternedString> &value )
{
    directory->write( g_valueEntry, value.data(), value.size() );
}

template<typename T>
void readValue( const IndexedIO *directory, std::vector<T> &value )
{
    using Layout = ElementLayout<T>;
    using Base = typename Layout::Base;
    static_assert( g_packed<T> );
    const IndexedIO::Entry e = Object::LoadContext::requireEntry( directory, g_valueEntry, StoreType<Base>::array );
    const std::uint64_t length = e.arrayLength();
    // For a Vec3, 6 values make two elements, while 7 leave a remainder of 1 and are refused.
    // Without this test the division below would round down and the read of `length` values would
    // run past the end of `result`.
    if( length % Layout::components )
    {
        throwBadLength( directory, length, Layout::components );
    }
    // Filled aside and swapped in at the end, so `value` keeps its old contents if the read
    // throws.
    std::vector<T> result( length / Layout::components );
    // An empty vector may have a null data pointer, so nothing is read into it.
    if( length )
    {
        directory->read( g_valueEntry, reinterpret_cast<Base *>( result.data() ), length );
    }
    value.swap( result );
}

void readValue( const IndexedIO *directory, std::vector<bool> &value )
{
    const IndexedIO::Entry e = Object::LoadContext::requireEntry( directory, g_valueEntry, IndexedIO::BoolArray );
    const std::uint64_t length = e.arrayLength();
    std::unique_ptr<bool[]> values( new bool[length ? length : 1] );
    if( length )
    {
        directory->read( g_valueEntry, values.get(), length );
    }
    // Packs the plain bools back into bits; a length of 0 clears the vector.
    value.assign( values.get(), values.get() + length );
}

void readValue( const IndexedIO *directory, std::vector<InternedString> &value )
{
    const IndexedIO::Entry e =
        Object::LoadContext::requireEntry( directory, g_valueEntry, IndexedIO::InternedStringArray );
    // One stored string makes one element, so there is no remainder to check as there is for other
    // vectors.
    std::vector<InternedString> result( e.arrayLength() );
    if( !result.empty() )
    {
        directory->read( g_valueEntry, result.data(), result.size() );
    }
    value.swap( result );
}

// Bytes held beyond the object itself.

template<typename T>
std::size_t dynamicSize( const T & )
{
    // Fallback for values held entirely inside the object. Interned strings come here too, so
    // their text is not counted.
    return 0;
}
// Must stay above the vector template. The call made there for each string finds only overloads
// declared before it, since argument lookup searches just namespace std; placed lower, this one
// would be passed over silently for the fallback that returns 0.
std::size_t dynamicSize( const std::string &s )
{
    // Up to a capacity of 15 the text is counted as lying inside the string object: capacity 15
    // adds nothing, capacity 31 adds 31.
    return s.capacity() > 15 ? s.capacity() : 0;
}
template<typename T>
std::size_t dynamicSize( const std::vector<T> &v )
{
    // Uses capacity, not size, because reserved memory is held as well: 100 reserved floats count
    // as 400 bytes even when only 10 are in use.
    std::size_t result = v.capacity() * sizeof( T );
    if constexpr( std::is_same_v<T, std::string> )
    {
        // The string objects themselves are already in the product above; only the text they keep
        // outside is added.
        for( const auto &s : v )
        {
            result += dynamicSize( s );
        }
    }
    return result;
}
std::size_t dynamicSize( const std::vector<bool> &v )
{
    // The bits are packed eight to a byte, so a capacity of 64 adds 8 bytes.
    return v.capacity() / 8;
}

} // namespace

//////////////////////////////////////////////////////////////////////////
// TypedData
//////////////////////////////////////////////////////////////////////////

template<typename T>
bool TypedData<T>::isEqualTo( const Object *other ) const
{
    // Has to come first: the cast below is unchecked and relies on the base comparison to have
    // turned away objects of another type.
    if( !Data::isEqualTo( other ) )
    {
        return false;
    }
    // Uses the value's own ==, so a floating-point value that holds a NaN is unequal even to its
    // own copy.
    return m_value == static_cast<const TypedData<T> *>( other )->m_value;
}

template<typename T>
void TypedData<T>::hash( MurmurHash &h ) const
{
    Data::hash( h );
    h.append( m_value );
}

template<typename T>
std::size_t TypedData<T>::memoryUsage() const
{
    // sizeof( T ) covers the value itself, such as the vector object, and dynamicSize() what it
    // has allocated.
    return Data::memoryUsage() + sizeof( T ) + dynamicSize( m_value );
}

template<typename T>
void TypedData<T>::copyFrom( const Object *other, CopyContext &context )
{
    Data::copyFrom( other, context );
    // The cast is unchecked, so `other` must be of this same type.
    m_value = static_cast<const TypedData<T> *>( other )->m_value;
}

template<typename T>
void TypedData<T>::saveMembers( SaveContext &context ) const
{
    Data::saveMembers( context );
    // Writes straight into the object's raw directory, where the entry is always called "value". A
    // derived class that saves there as well has to choose other names, as the interpretation
    // does.
    writeValue( context.rawContainer(), m_value );
}

template<typename T>
void TypedData<T>::loadMembers( LoadContext &context )
{
    Data::loadMembers( context );
    readValue( context.rawContainer(), m_value );
}

//////////////////////////////////////////////////////////////////////////
// GeometricTypedData
//////////////////////////////////////////////////////////////////////////

template<typename T>
bool GeometricTypedData<T>::isEqualTo( const Object *other ) const
{
    // Equal numbers with different interpretations are different data. hash() below includes the
    // interpretation as well, so the two stay in agreement.
    return TypedData<T>::isEqualTo( other ) &&
           static_cast<const GeometricTypedData<T> *>( other )->m_interpretation == m_interpretation;
}

template<typename T>
void GeometricTypedData<T>::hash( MurmurHash &h ) const
{
    TypedData<T>::hash( h );
    h.append( static_cast<int>( m_interpretation ) );
}

template<typename T>
void GeometricTypedData<T>::copyFrom( const Object *other, Object::CopyContext &context )
{
    TypedData<T>::copyFrom( other, context );
    m_interpretation = static_cast<const GeometricTypedData<T> *>( other )->m_interpretation;
}

template<typename T>
void GeometricTypedData<T>::saveMembers( Object::SaveContext &context ) const
{
    TypedData<T>::saveMembers( context );
    // Stored as a number, so renumbering the enumerators would change the meaning of existing
    // stores.
    context.rawContainer()->write( g_interpretationEntry, static_cast<int>( m_interpretation ) );
}

template<typename T>
void GeometricTypedData<T>::loadMembers( Object::LoadContext &context )
{
    TypedData<T>::loadMembers( context );
    const IndexedIO *directory = context.rawContainer();
    // Written by every version, but older stores without it are read as
    // uninterpreted.
    if( !directory->hasEntry( g_interpretationEntry ) )
    {
        // Set explicitly, since the object could already carry another interpretation that would
        // otherwise survive the load.
        m_interpretation = GeometricData::None;
        return;
    }
    Object::LoadContext::requireEntry( directory, g_interpretationEntry, IndexedIO::Int );
    int interpretation = 0;
    directory->read( g_interpretationEntry, interpretation );
    // Checked before the cast so that no value outside the enumeration gets in. The test takes
    // None as the lowest and UV as the highest enumerator; one added after UV would be refused
    // until this bound is moved.
    if( interpretation < GeometricData::None || interpretation > GeometricData::UV )
    {
        throw IOException( boost::format( "Object::load: unknown geometric interpretation %1%" ) % interpretation );
    }
    m_interpretation = static_cast<GeometricData::Interpretation>( interpretation );
}

//////////////////////////////////////////////////////////////////////////
// Instantiation and registration of every class
//////////////////////////////////////////////////////////////////////////

#define TAMREL_INSTANTIATE_SIMPLE( STEM, TYPE )                                                                        \
    template class TypedData<TYPE>;                                                                                    \
    template class TypedData<std::vector<TYPE>>;                                                                       \
    static const Object::TypeDescription<STEM##Data> g_##STEM##DataDescription;                                        \
    static const Object::TypeDescription<STEM##VectorData> g_##STEM##VectorDataDescription;

// The template methods are defined in this source file, so other files can link against them only
// for types instantiated here. The descriptions of the two DataBase classes come before those of
// the classes named after the stem, and statics in one file are constructed in that order.
#define TAMREL_INSTANTIATE_GEOMETRIC( STEM, TYPE )                                                                     \
    template class TypedData<TYPE>;                                                                                    \
    template class TypedData<std::vector<TYPE>>;                                                                       \
    template class GeometricTypedData<TYPE>;                                                                           \
    template class GeometricTypedData<std::vector<TYPE>>;                                                              \
    static const Object::TypeDescription<STEM##DataBase> g_##STEM##DataBaseDescription;                                \
    static const Object::TypeDescription<STEM##VectorDataBase> g_##STEM##VectorDataBaseDescription;                    \
    static const Object::TypeDescription<STEM##Data> g_##STEM##DataDescription;                                        \
    static const Object::TypeDescription<STEM##VectorData> g_##STEM##VectorDataDescription;

// Each list applies the macro once per element type. A type may be in only one of them, because
// explicitly instantiating the same TypedData twice is an error.
TAMREL_SIMPLE_TYPEDDATA_ELEMENTS( TAMREL_INSTANTIATE_SIMPLE )
TAMREL_GEOMETRIC_TYPEDDATA_ELEMENTS( TAMREL_INSTANTIATE_GEOMETRIC )

//////////////////////////////////////////////////////////////////////////
// Interpretation of any data
//////////////////////////////////////////////////////////////////////////

void setGeometricInterpretation( Data *data, GeometricData::Interpretation interpretation )
{
    if( !data )
    {
        return;
    }
    // Matches exact type ids, so a class with an id of its own falls to the default even if it
    // derives from a listed one. An exact match is also what makes the unchecked casts below
    // valid.
    switch( data->typeId() )
    {
// Makes two cases per stem, one for the single value and one for the vector; for a stem X these
// are XDataTypeId and XVectorDataTypeId.
#define TAMREL_SET_INTERPRETATION( STEM, TYPE )                                                                        \
    case STEM##DataTypeId:                                                                                             \
        static_cast<STEM##Data *>( data )->setInterpretation( interpretation );                                        \
        return;                                                                                                        \
    case STEM##VectorDataTypeId:                                                                                       \
        static_cast<STEM##VectorData *>( data )->setInterpretation( interpretation );                                  \
        return;
        TAMREL_GEOMETRIC_TYPEDDATA_ELEMENTS( TAMREL_SET_INTERPRETATION )
#undef TAMREL_SET_INTERPRETATION
    default:
        // Data that carries no interpretation is left as it is, without an error, so callers can
        // pass any data object.
        return;
    }
}

GeometricData::Interpretation getGeometricInterpretation( const Data *data )
{
    // Null, data without an interpretation and data explicitly set to None all give None, so the
    // caller cannot tell them apart by the result.
    if( !data )
    {
        return GeometricData::None;
    }
    switch( data->typeId() )
    {
// Has to cover the same classes as the setter; using the same element list keeps the two in step
// when a type is added.
#define TAMREL_GET_INTERPRETATION( STEM, TYPE )                                                                        \
    case STEM##DataTypeId:                                                                                             \
        return static_cast<const STEM##Data *>( data )->getInterpretation();                                           \
    case STEM##VectorDataTypeId:                                                                                       \
        return static_cast<const STEM##VectorData *>( data )->getInterpretation();
        TAMREL_GEOMETRIC_TYPEDDATA_ELEMENTS( TAMREL_GET_INTERPRETATION )
#undef TAMREL_GET_INTERPRETATION
    default:
        return GeometricData::None;
    }
}

} // namespace Tamrel
