/*
 * Builds a 128-bit hash, held as two 64-bit words, from data added piece by piece. The append
 * overloads here turn their argument into bytes for appendRaw, which runs a full mixing pass that
 * starts from the current words and leaves its result in them. The order and the grouping of
 * appends therefore both affect the hash. The text form is 32 hexadecimal digits and converts both
 * ways.
 */
#include "Tamrel/MurmurHash.h"

#include "Tamrel/Exception.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

namespace Tamrel
{

namespace
{

constexpr std::uint64_t g_c1 = 0x87c37b91114253d5ull;
constexpr std::uint64_t g_c2 = 0x4cf5ad432745937full;

// r must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
inline std::uint64_t rotl64( std::uint64_t x, int r )
{
    return ( x << r ) | ( x >> ( 64 - r ) );
}

inline std::uint64_t fmix64( std::uint64_t k )
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return k;
}

inline std::uint64_t load64( const unsigned char *p )
{
    std::uint64_t v;
    // Data may start at any address, and memcpy reads it without the alignment that a cast pointer
    // would need.
    std::memcpy( &v, p, sizeof( v ) );
    return v;
}

// One MurmurHash3 x64-128 pass over `data`, seeded with the current state.
void mix( std::uint64_t &h1, std::uint64_t &h2, const unsigned char *data, std::size_t numBytes )
{
    const std::size_t numBlocks = numBytes / 16;
    for( std::size_t i = 0; i < numBlocks; ++i )
    {
        std::uint64_t k1 = load64( data + i * 16 );
        std::uint64_t k2 = load64( data + i * 16 + 8 );

        k1 *= g_c1;
        k1 = rotl64( k1, 31 );
        k1 *= g_c2;
        h1 ^= k1;
        h1 = rotl64( h1, 27 );
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729;

        k2 *= g_c2;
        k2 = rotl64( k2, 33 );
        k2 *= g_c1;
        h2 ^= k2;
        h2 = rotl64( h2, 31 );
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5;
    }

    const unsigned char *tail = data + numBlocks * 16;
    std::uint64_t k1 = 0;
    std::uint64_t k2 = 0;
    const std::size_t tailBytes = numBytes & 15;
    // Bytes 8 and up of the tail go into k2, the lowest index in the lowest bits. With 11 tail
    // bytes, i runs 11, 10, 9 and places bytes 10, 9 and 8 at shifts 16, 8 and 0; the first eight
    // bytes go into k1 below.
    for( std::size_t i = tailBytes; i > 8; --i )
    {
        k2 ^= std::uint64_t( tail[i - 1] ) << ( ( i - 9 ) * 8 );
    }
    if( tailBytes > 8 )
    {
        k2 *= g_c2;
        k2 = rotl64( k2, 33 );
        k2 *= g_c1;
        h2 ^= k2;
    }
    for( std::size_t i = tailBytes < 8 ? tailBytes : 8; i > 0; --i )
    {
        k1 ^= std::uint64_t( tail[i - 1] ) << ( ( i - 1 ) * 8 );
    }
    if( tailBytes )
    {
        k1 *= g_c1;
        k1 = rotl64( k1, 31 );
        k1 *= g_c2;
        h1 ^= k1;
    }

    // The length separates inputs whose tails differ only in trailing zero bytes: one zero byte
    // and two zero bytes both leave k1 at 0.
    h1 ^= numBytes;
    h2 ^= numBytes;
    h1 += h2;
    h2 += h1;
    h1 = fmix64( h1 );
    h2 = fmix64( h2 );
    h1 += h2;
    h2 += h1;
}

int hexDigit( char c )
{
    if( c >= '0' && c <= '9' )
    {
        return c - '0';
    }
    if( c >= 'a' && c <= 'f' )
    {
        return c - 'a' + 10;
    }
    if( c >= 'A' && c <= 'F' )
    {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

// elementSize is the width in bytes of one value in the data. It matters only on big-endian
// machines, where the bytes of each value are reversed in a copy and the caller's data is left
// alone.
MurmurHash &MurmurHash::appendRaw( const void *data, std::size_t numBytes, int elementSize )
{
    const unsigned char *bytes = static_cast<const unsigned char *>( data );
#if defined( __BYTE_ORDER__ ) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // Hash the little-endian form, so that hashes agree between machines.
    std::vector<unsigned char> swapped;
    if( elementSize > 1 )
    {
        swapped.assign( bytes, bytes + numBytes );
        for( std::size_t i = 0; i + elementSize <= numBytes; i += elementSize )
        {
            std::reverse( swapped.begin() + i, swapped.begin() + i + elementSize );
        }
        bytes = swapped.data();
    }
#else
    (void)elementSize;
#endif
    mix( m_h1, m_h2, bytes, numBytes );
    return *this;
}

MurmurHash &MurmurHash::append( const char *text )
{
    if( !text )
    {
        text = "";
    }
    // The terminating zero is hashed too, so an empty string still adds one byte. Null hashes the
    // same as an empty string.
    return appendRaw( text, std::strlen( text ) + 1, 1 );
}

MurmurHash &MurmurHash::append( const MurmurHash &other )
{
    const std::uint64_t values[2] = { other.m_h1, other.m_h2 };
    return appendRaw( values, sizeof( values ), sizeof( std::uint64_t ) );
}

MurmurHash &MurmurHash::append( const std::vector<bool> &values )
{
    // vector<bool> gives no pointer to its elements, so they are packed eight to a byte, lowest
    // bit first. Ten values take (10 + 7) / 8 = 2 bytes, and value 9 is bit 1 of byte 1; the
    // unused bits stay zero.
    std::vector<unsigned char> packed( ( values.size() + 7 ) / 8, 0 );
    for( std::size_t i = 0; i < values.size(); ++i )
    {
        if( values[i] )
        {
            packed[i / 8] |= static_cast<unsigned char>( 1u << ( i % 8 ) );
        }
    }
    appendRaw( packed.data(), packed.size(), 1 );
    // The byte count alone does not tell how many bits were used.
    return append( static_cast<std::uint64_t>( values.size() ) );
}

std::string MurmurHash::toString() const
{
    static const char g_digits[] = "0123456789abcdef";
    std::string result( 32, '0' );
    for( int i = 0; i < 16; ++i )
    {
        // The highest four bits come first: i = 0 shifts by 60 and i = 15 by 0. The first word
        // fills digits 0 to 15 and the second 16 to 31, the order fromString() expects.
        result[i] = g_digits[( m_h1 >> ( 60 - 4 * i ) ) & 0xf];
        result[16 + i] = g_digits[( m_h2 >> ( 60 - 4 * i ) ) & 0xf];
    }
    return result;
}

MurmurHash MurmurHash::fromString( const std::string &text )
{
    if( text.size() != 32 )
    {
        throw InvalidArgumentException( boost::format( "MurmurHash: \"%1%\" is not 32 hexadecimal digits" ) % text );
    }
    std::uint64_t h[2] = { 0, 0 };
    for( int i = 0; i < 32; ++i )
    {
        const int d = hexDigit( text[i] );
        if( d < 0 )
        {
            throw InvalidArgumentException( boost::format( "MurmurHash: \"%1%\" is not 32 hexadecimal digits" ) %
                                            text );
        }
        // Digits 0 to 15 build the first word and 16 to 31 the second, each digit pushing the
        // earlier ones up four bits. Upper-case digits are accepted, though toString() writes
        // lower case.
        h[i / 16] = ( h[i / 16] << 4 ) | static_cast<std::uint64_t>( d );
    }
    return MurmurHash( h[0], h[1] );
}

std::ostream &operator<<( std::ostream &o, const MurmurHash &hash )
{
    return o << hash.toString();
}

} // namespace Tamrel
