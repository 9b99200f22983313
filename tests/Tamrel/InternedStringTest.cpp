/*
 * Tests that equal texts share one stored string, both for the different constructors and under
 * concurrent use. The first test builds the same text in several ways and compares the handles and
 * their addresses. The second lets eight threads intern overlapping texts, records the address
 * each one got, and after joining them compares those addresses with what the main thread gets.
 */
#include "Tamrel/InternedString.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace Tamrel;

namespace
{

TEST( InternedStringTest, EqualTextsShareOneString )
{
    const std::string text = "location";
    const InternedString a( text );
    const InternedString b( "location" );
    // The view ends before the "s" and has no terminating zero there, so the constructor must go
    // by the length of 8.
    const InternedString c( std::string_view( "locations", 8 ) );
    EXPECT_EQ( a, b );
    EXPECT_EQ( a, c );
    // On char pointers EXPECT_EQ compares addresses, not characters, which is what proves the
    // sharing.
    EXPECT_EQ( a.c_str(), b.c_str() );
    EXPECT_NE( a, InternedString( "other" ) );
    EXPECT_EQ( InternedString(), InternedString::emptyString() );
    EXPECT_EQ( InternedString( static_cast<const char *>( nullptr ) ), InternedString::emptyString() );
    EXPECT_EQ( InternedString( 42l ).string(), "42" );
    std::ostringstream o;
    o << a;
    EXPECT_EQ( o.str(), "location" );
}

TEST( InternedStringTest, InterningFromManyThreadsAgrees )
{
    constexpr int numThreads = 8;
    constexpr int numStrings = 2000;
    // Sized up front so that each thread appends only to its own inner vector and no lock is
    // needed.
    std::vector<std::vector<const char *>> seen( numThreads );
    std::vector<std::thread> threads;
    for( int t = 0; t < numThreads; ++t )
    {
        threads.emplace_back(
            [t, &seen]()
            {
                // Each thread goes through the same texts in its own order.
                for( int i = 0; i < numStrings; ++i )
                {
                    // 7919 has no factor in common with 2000, so thread 0 meets all 2000 numbers,
                    // while thread 1, with its factor of 2, meets the 1000 even ones twice.
                    const int n = ( i * ( t + 1 ) * 7919 ) % numStrings;
                    seen[t].push_back( InternedString( "threaded" + std::to_string( n ) ).c_str() );
                }
            } );
    }
    for( auto &thread : threads )
    {
        thread.join();
    }
    for( int t = 0; t < numThreads; ++t )
    {
        for( int i = 0; i < numStrings; ++i )
        {
            const int n = ( i * ( t + 1 ) * 7919 ) % numStrings;
            // Every thread got the one shared string for each text.
            EXPECT_EQ( seen[t][i], InternedString( "threaded" + std::to_string( n ) ).c_str() );
        }
    }
    std::set<const char *> distinct;
    for( const auto &s : seen )
    {
        distinct.insert( s.begin(), s.end() );
    }
    std::set<int> distinctNumbers;
    for( int t = 0; t < numThreads; ++t )
    {
        for( int i = 0; i < numStrings; ++i )
        {
            distinctNumbers.insert( ( i * ( t + 1 ) * 7919 ) % numStrings );
        }
    }
    // More addresses than numbers would mean duplicate strings, fewer would mean that different
    // texts were merged.
    EXPECT_EQ( distinct.size(), distinctNumbers.size() );
}

} // namespace
