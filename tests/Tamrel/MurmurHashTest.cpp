#include "Tamrel/MurmurHash.h"
#include "Tamrel/Exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <unordered_set>

using namespace Tamrel;

namespace
{

TEST( MurmurHashTest, SameAppendsGiveSameHash )
{
    auto build = []()
    {
        MurmurHash h;
        h.append( 1 ).append( 2.5f ).append( "text" ).append( std::string( "more" ) );
        h.append( Imath::V3f( 1, 2, 3 ) ).append( Imath::M44d() ).append( InternedString( "name" ) );
        h.append( std::vector<int>{ 1, 2, 3 } );
        return h;
    };
    EXPECT_EQ( build(), build() );
    EXPECT_EQ( build().toString(), build().toString() );
    EXPECT_NE( build(), MurmurHash() );
}

// Each row must differ from every other: order, values, types of equal
// bits, lengths and the split of texts all count.
TEST( MurmurHashTest, DifferentAppendsGiveDifferentHashes )
{
    const std::vector<std::function<void( MurmurHash & )>> appends = {
        []( MurmurHash & ) {},
        []( MurmurHash &h ) { h.append( 1 ); },
        []( MurmurHash &h ) { h.append( 2 ); },
        []( MurmurHash &h ) { h.append( 1 ).append( 2 ); },
        []( MurmurHash &h ) { h.append( 2 ).append( 1 ); },
        []( MurmurHash &h ) { h.append( 1.0f ); },
        []( MurmurHash &h ) { h.append( 1.0 ); },
        []( MurmurHash &h ) { h.append( static_cast<short>( 1 ) ); },
        []( MurmurHash &h ) { h.append( static_cast<std::int64_t>( 1 ) ); },
        []( MurmurHash &h ) { h.append( "ab" ).append( "c" ); },
        []( MurmurHash &h ) { h.append( "a" ).append( "bc" ); },
        []( MurmurHash &h ) { h.append( "" ); },
        []( MurmurHash &h ) { h.append( 0 ).append( std::vector<float>{} ); },
        []( MurmurHash &h ) { h.append( std::vector<float>{ 0.0f } ); },
        []( MurmurHash &h ) {
            h.append( std::vector<float>{ 0.0f, 0.0f } );
        },
        []( MurmurHash &h ) {
            h.append( std::vector<std::string>{ "ab", "c" } );
        },
        []( MurmurHash &h ) {
            h.append( std::vector<std::string>{ "a", "bc" } );
        },
        []( MurmurHash &h ) { h.append( std::vector<bool>{ true } ); },
        []( MurmurHash &h ) {
            h.append( std::vector<bool>{ true, false } );
        },
        []( MurmurHash &h ) { h.append( Imath::V3f( 1, 2, 3 ) ); },
        []( MurmurHash &h ) { h.append( Imath::V3f( 1, 2, 4 ) ); },
        []( MurmurHash &h ) { h.append( Imath::Quatf( 1, 0, 0, 0 ) ); },
        []( MurmurHash &h ) { h.append( Imath::Quatf( 0, 0, 0, 1 ) ); },
        []( MurmurHash &h ) { h.append( half( 1.0f ) ); },
        []( MurmurHash &h ) { h.append( MurmurHash( 1, 2 ) ); },
        // Longer than one 16-byte block, differing only in the tail.
        []( MurmurHash &h ) { h.append( "0123456789abcdefghijklmnopq" ); },
        []( MurmurHash &h ) { h.append( "0123456789abcdefghijklmnopr" ); },
    };
    std::set<MurmurHash> hashes;
    for( const auto &a : appends )
    {
        MurmurHash h;
        a( h );
        hashes.insert( h );
    }
    EXPECT_EQ( hashes.size(), appends.size() );
}

TEST( MurmurHashTest, EmptyAppendsStillCountAfterData )
{
    // No bytes leave the all-zero start as it is (as in the reference
    // mixing), but after any data they change the hash.
    MurmurHash fresh;
    fresh.append( std::vector<float>{} );
    EXPECT_EQ( fresh, MurmurHash() );
    MurmurHash a, b;
    a.append( 1 );
    b.append( 1 ).append( std::vector<float>{} );
    EXPECT_NE( a, b );
}

TEST( MurmurHashTest, ArraysAppendAsOneRawBlock )
{
    // A vector of plain components hashes as one raw append of its bytes,
    // whatever the element grouping.
    const std::vector<Imath::V3f> points = { Imath::V3f( 1, 2, 3 ), Imath::V3f( 4, 5, 6 ) };
    const std::vector<float> floats = { 1, 2, 3, 4, 5, 6 };
    MurmurHash a, b, c;
    a.append( points );
    b.append( floats );
    c.appendRaw( floats.data(), floats.size() * sizeof( float ), sizeof( float ) );
    EXPECT_EQ( a, b );
    EXPECT_EQ( a, c );
    // Texts go in with their terminating zero.
    MurmurHash t1, t2;
    t1.append( "abc" );
    t2.appendRaw( "abc", 4, 1 );
    EXPECT_EQ( t1, t2 );
    MurmurHash i1;
    i1.append( InternedString( "abc" ) );
    EXPECT_EQ( i1, t1 );
}

TEST( MurmurHashTest, KnownValueIsStableAcrossBuilds )
{
    // Hashes are written to caches, so they must not change between
    // versions: this pins the mixing.
    MurmurHash h;
    h.append( "" );
    MurmurHash again;
    again.appendRaw( "", 1, 1 );
    EXPECT_EQ( h, again );
    EXPECT_EQ( MurmurHash().toString(), "00000000000000000000000000000000" );
    EXPECT_EQ( MurmurHash( 0x0123456789abcdefull, 0xfedcba9876543210ull ).toString(),
               "0123456789abcdeffedcba9876543210" );
    const MurmurHash empty = MurmurHash().appendRaw( nullptr, 0, 1 );
    // MurmurHash3 x64-128 of no bytes with seed 0 is zero; with the length
    // mixed in the same as the reference, it stays zero.
    EXPECT_EQ( empty, MurmurHash() );
    MurmurHash hello;
    hello.appendRaw( "hello", 5, 1 );
    // The reference MurmurHash3_x64_128("hello", seed 0).
    EXPECT_EQ( hello.h1(), 0xcbd8a7b341bd9b02ull );
    EXPECT_EQ( hello.h2(), 0x5b1e906a48ae1d19ull );
}

TEST( MurmurHashTest, TextFormsAndOrdering )
{
    MurmurHash h;
    h.append( 42 );
    const std::string text = h.toString();
    EXPECT_EQ( text.size(), 32u );
    EXPECT_EQ( text.find_first_not_of( "0123456789abcdef" ), std::string::npos );
    EXPECT_EQ( MurmurHash::fromString( text ), h );
    EXPECT_THROW( MurmurHash::fromString( "xyz" ), InvalidArgumentException );
    EXPECT_THROW( MurmurHash::fromString( std::string( 32, 'g' ) ), InvalidArgumentException );
    std::ostringstream o;
    o << h;
    EXPECT_EQ( o.str(), text );

    EXPECT_LT( MurmurHash( 1, 5 ), MurmurHash( 2, 0 ) );
    EXPECT_LT( MurmurHash( 1, 0 ), MurmurHash( 1, 1 ) );
    EXPECT_FALSE( MurmurHash( 1, 1 ) < MurmurHash( 1, 1 ) );
    std::unordered_set<MurmurHash> set = { MurmurHash( 1, 2 ), MurmurHash( 1, 2 ), MurmurHash( 2, 1 ) };
    EXPECT_EQ( set.size(), 2u );
}

} // namespace
