#ifndef TAMREL_MURMURHASH_H
#define TAMREL_MURMURHASH_H

#include "Tamrel/InternedString.h"

#include <Imath/ImathBox.h>
#include <Imath/ImathColor.h>
#include <Imath/ImathMatrix.h>
#include <Imath/ImathQuat.h>
#include <Imath/ImathVec.h>
#include <Imath/half.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <vector>

namespace Tamrel
{

/// A 128-bit hash built up by appending values, with the mixing of
/// MurmurHash3 (x64, 128 bit). Appending the same values in the same order
/// always gives the same hash, in any process; each append also mixes in its
/// length, so splitting data differently gives different hashes.
class MurmurHash
{
  public:
    MurmurHash() = default;
    MurmurHash( std::uint64_t h1, std::uint64_t h2 ) : m_h1( h1 ), m_h2( h2 ) {}

    /// Appends `numBytes` bytes of `numBytes / elementSize` elements of
    /// `elementSize` bytes each. The element size keeps hashes of multi-byte
    /// values independent of the machine's byte order.
    MurmurHash &appendRaw( const void *data, std::size_t numBytes, int elementSize );

    // Scalars.
    MurmurHash &append( bool value ) { return appendValue( static_cast<unsigned char>( value ) ); }
    MurmurHash &append( char value ) { return appendValue( value ); }
    MurmurHash &append( signed char value ) { return appendValue( value ); }
    MurmurHash &append( unsigned char value ) { return appendValue( value ); }
    MurmurHash &append( short value ) { return appendValue( value ); }
    MurmurHash &append( unsigned short value ) { return appendValue( value ); }
    MurmurHash &append( int value ) { return appendValue( value ); }
    MurmurHash &append( unsigned int value ) { return appendValue( value ); }
    MurmurHash &append( long value ) { return appendValue( value ); }
    MurmurHash &append( unsigned long value ) { return appendValue( value ); }
    MurmurHash &append( long long value ) { return appendValue( value ); }
    MurmurHash &append( unsigned long long value ) { return appendValue( value ); }
    MurmurHash &append( half value )
    {
        const unsigned short bits = value.bits();
        return appendValue( bits );
    }
    MurmurHash &append( float value ) { return appendValue( value ); }
    MurmurHash &append( double value ) { return appendValue( value ); }

    // Texts go in with their terminating zero, so "ab" + "c" and "a" + "bc"
    // differ.
    MurmurHash &append( const char *text );
    MurmurHash &append( const std::string &text ) { return appendRaw( text.c_str(), text.size() + 1, 1 ); }
    MurmurHash &append( const InternedString &text ) { return appendRaw( text.c_str(), text.size() + 1, 1 ); }

    /// Appends another hash's two halves.
    MurmurHash &append( const MurmurHash &other );

    // Imath types, each as one raw append of its components.
    template<typename T>
    MurmurHash &append( const Imath::Vec2<T> &v )
    {
        return appendRaw( &v.x, sizeof( v ), sizeof( T ) );
    }
    template<typename T>
    MurmurHash &append( const Imath::Vec3<T> &v )
    {
        return appendRaw( &v.x, sizeof( v ), sizeof( T ) );
    }
    template<typename T>
    MurmurHash &append( const Imath::Vec4<T> &v )
    {
        return appendRaw( &v.x, sizeof( v ), sizeof( T ) );
    }
    template<typename T>
    MurmurHash &append( const Imath::Color3<T> &v )
    {
        return appendRaw( &v.x, sizeof( v ), sizeof( T ) );
    }
    template<typename T>
    MurmurHash &append( const Imath::Color4<T> &v )
    {
        return appendRaw( &v.r, sizeof( v ), sizeof( T ) );
    }
    template<typename T>
    MurmurHash &append( const Imath::Matrix33<T> &m )
    {
        return appendRaw( &m.x[0][0], sizeof( m ), sizeof( T ) );
    }
    template<typename T>
    MurmurHash &append( const Imath::Matrix44<T> &m )
    {
        return appendRaw( &m.x[0][0], sizeof( m ), sizeof( T ) );
    }
    template<typename T>
    MurmurHash &append( const Imath::Quat<T> &q )
    {
        const T c[4] = { q.r, q.v.x, q.v.y, q.v.z };
        return appendRaw( c, sizeof( c ), sizeof( T ) );
    }
    template<typename V>
    MurmurHash &append( const Imath::Box<V> &b )
    {
        const V c[2] = { b.min, b.max };
        return appendRaw( c, sizeof( c ), sizeof( typename V::BaseType ) );
    }

    /// Arrays: one raw append for element types laid out as plain
    /// components, one append per element otherwise (texts).
    template<typename T>
    MurmurHash &append( const T *values, std::size_t numValues );
    template<typename T>
    MurmurHash &append( const std::vector<T> &values )
    {
        return append( values.data(), values.size() );
    }
    /// Bits are packed eight to a byte before appending.
    MurmurHash &append( const std::vector<bool> &values );

    std::uint64_t h1() const { return m_h1; }
    std::uint64_t h2() const { return m_h2; }

    /// 32 lower-case hexadecimal digits: h1 then h2, most significant first.
    std::string toString() const;
    /// The inverse of `toString`; throws `InvalidArgumentException` for text
    /// that is not 32 hexadecimal digits.
    static MurmurHash fromString( const std::string &text );

    bool operator==( const MurmurHash &other ) const { return m_h1 == other.m_h1 && m_h2 == other.m_h2; }
    bool operator!=( const MurmurHash &other ) const { return !( *this == other ); }
    bool operator<( const MurmurHash &other ) const
    {
        return m_h1 < other.m_h1 || ( m_h1 == other.m_h1 && m_h2 < other.m_h2 );
    }

  private:
    template<typename T>
    MurmurHash &appendValue( const T &value )
    {
        return appendRaw( &value, sizeof( T ), sizeof( T ) );
    }

    std::uint64_t m_h1 = 0;
    std::uint64_t m_h2 = 0;
};

namespace Detail
{

// The size of one component of an element type that hashes as a plain
// block of components, or 0 when elements must be appended one at a time.
template<typename T, typename Enable = void>
struct HashComponentSize
{
    static constexpr int value = 0;
};
template<typename T>
struct HashComponentSize<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>>
{
    static constexpr int value = sizeof( T );
};
template<>
struct HashComponentSize<half>
{
    static constexpr int value = sizeof( half );
};
template<typename T>
struct HashComponentSize<Imath::Vec2<T>>
{
    static constexpr int value = sizeof( T );
};
template<typename T>
struct HashComponentSize<Imath::Vec3<T>>
{
    static constexpr int value = sizeof( T );
};
template<typename T>
struct HashComponentSize<Imath::Vec4<T>>
{
    static constexpr int value = sizeof( T );
};
template<typename T>
struct HashComponentSize<Imath::Color3<T>>
{
    static constexpr int value = sizeof( T );
};
template<typename T>
struct HashComponentSize<Imath::Color4<T>>
{
    static constexpr int value = sizeof( T );
};
template<typename T>
struct HashComponentSize<Imath::Matrix33<T>>
{
    static constexpr int value = sizeof( T );
};
template<typename T>
struct HashComponentSize<Imath::Matrix44<T>>
{
    static constexpr int value = sizeof( T );
};
template<typename T>
struct HashComponentSize<Imath::Quat<T>>
{
    static constexpr int value = sizeof( T );
};
template<typename V>
struct HashComponentSize<Imath::Box<V>>
{
    static constexpr int value = sizeof( typename V::BaseType );
};

} // namespace Detail

template<typename T>
MurmurHash &MurmurHash::append( const T *values, std::size_t numValues )
{
    constexpr int componentSize = Detail::HashComponentSize<T>::value;
    if constexpr( componentSize != 0 )
    {
        return appendRaw( values, numValues * sizeof( T ), componentSize );
    }
    else
    {
        // Elements go in one by one, then the count, so that arrays of
        // different lengths whose texts concatenate alike still differ.
        for( std::size_t i = 0; i < numValues; ++i )
        {
            append( values[i] );
        }
        return append( static_cast<std::uint64_t>( numValues ) );
    }
}

std::ostream &operator<<( std::ostream &o, const MurmurHash &hash );

} // namespace Tamrel

template<>
struct std::hash<Tamrel::MurmurHash>
{
    std::size_t operator()( const Tamrel::MurmurHash &h ) const noexcept
    {
        return static_cast<std::size_t>( h.h1() ^ ( h.h2() * 0x9e3779b97f4a7c15ull ) );
    }
};

#endif // TAMREL_MURMURHASH_H
