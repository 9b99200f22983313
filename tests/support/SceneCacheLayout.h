/*
 * Decodes a scene-cache file held in memory into numbered directories, then walks them beside an
 * open store and reports differences through GoogleTest. The decoder checks the header, then
 * passes once through the index at the end of the file: a table of names, then directories whose
 * entries refer to names and child directories by number, and to blocks by their place between
 * header and index. The order of the reads is therefore the layout itself. The comparison needs a
 * decoded layout, since it follows directory numbers and block offsets without checking them
 * again.
 */
#ifndef TAMREL_SCENECACHELAYOUT_H
#define TAMREL_SCENECACHELAYOUT_H

// Scene-cache files decoded by the book: version 1 of the store's layout
// (host/src/Tamrel/FileIndexedIO.cpp) read whole, with every check the
// reader of that version makes (the version every build so far reads), and
// compared entry by entry with what `IndexedIO` reads of the same file. It
// is written apart from the store, so that a change of the store that
// writes what readers of the same version would refuse fails here.

#include "Tamrel/IndexedIO.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport
{

// The type decides which of the fields below are filled: `child` for a directory, `inlineValue`
// for a scalar, `offset` and `size` for a string, and those two with `count` for an array. The
// others stay 0.
struct LayoutEntry
{
    std::string name;
    unsigned type = 0; // 0 a directory, otherwise the IndexedIO::DataType
    std::uint64_t child = 0;
    std::uint64_t inlineValue = 0;
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

struct Layout
{
    // A copy of the whole file, because the offsets of entries count from its first byte.
    std::string bytes;
    // Where the index begins and the data area, which starts at byte 32, ends.
    std::uint64_t indexOffset = 0;
    // By directory number, the top first.
    std::vector<std::vector<LayoutEntry>> directories;
};

namespace Detail
{

// Element sizes by type code; 0 for directories, strings and string arrays.
inline unsigned elementSize( unsigned type )
{
    // The code is not checked here: it must be at most 27, which the decoder makes sure of before
    // it asks for a size.
    static const unsigned g_sizes[] = { 0, 4, 4, 8, 8, 4, 4, 0, 0, 4, 4, 1, 1, 1,
                                        1, 2, 2, 2, 2, 2, 2, 8, 8, 8, 8, 0, 1, 1 };
    return g_sizes[type];
}

inline bool isArray( unsigned type )
{
    return type == 25 || ( type && type % 2 == 0 && type != 26 );
}

class Reader
{
  public:
    // Keeps a reference, so the string must outlive the reader. `begin` must not lie past the end,
    // or the unsigned subtraction in `remaining` would wrap to a huge number and let reads
    // through.
    Reader( const std::string &bytes, std::uint64_t begin ) : m_bytes( bytes ), m_position( begin ) {}
    std::uint64_t remaining() const { return m_bytes.size() - m_position; }
    template<typename T>
    T value()
    {
        if( remaining() < sizeof( T ) )
        {
            throw std::runtime_error( "the index ends in the middle of a value" );
        }
        T result;
        // Copied rather than cast, since values in the index follow names of any length and so may
        // be unaligned.
        std::memcpy( &result, m_bytes.data() + m_position, sizeof( T ) );
        m_position += sizeof( T );
        return result;
    }
    std::string text( std::uint64_t size )
    {
        // Without this check `substr` would quietly return a shorter name.
        if( remaining() < size )
        {
            throw std::runtime_error( "a name runs past the end of the index" );
        }
        std::string result = m_bytes.substr( m_position, size );
        m_position += size;
        return result;
    }

  private:
    const std::string &m_bytes;
    std::uint64_t m_position;
};

} // namespace Detail

/// Decodes `bytes`, throwing `std::runtime_error` at the first thing a
/// reader of layout version 1 refuses.
inline Layout decodeLayout( const std::string &bytes )
{
    using namespace Detail;
    Layout layout;
    layout.bytes = bytes;
    // The header takes 32 bytes: 8 of signature, two 4-byte numbers and two 8-byte ones. The size
    // is tested first, so the header reads below cannot run out of bytes.
    if( bytes.size() < 32 || bytes.compare( 0, 8, std::string( "\x89TSCC\r\n\x1a", 8 ) ) != 0 )
    {
        throw std::runtime_error( "no scene-cache header" );
    }
    Reader header( bytes, 8 );
    // The two reads must happen in this order, which `||` guarantees.
    if( header.value<std::uint32_t>() != 1 || header.value<std::uint32_t>() != 0 )
    {
        throw std::runtime_error( "not version 1, or the reserved field is set" );
    }
    layout.indexOffset = header.value<std::uint64_t>();
    const auto indexSize = header.value<std::uint64_t>();
    // The offset is tested before it is subtracted, so the difference cannot wrap. In a file of
    // 100 bytes with the index at 60, the index size must be exactly 40.
    if( layout.indexOffset < 32 || layout.indexOffset > bytes.size() || indexSize != bytes.size() - layout.indexOffset )
    {
        throw std::runtime_error( "the index does not run to the end of the file" );
    }
    Reader r( bytes, layout.indexOffset );
    const auto nameCount = r.value<std::uint64_t>();
    // Each name takes at least the 4 bytes of its length. Dividing what remains, instead of
    // multiplying the count, avoids overflow.
    if( nameCount > r.remaining() / 4 )
    {
        throw std::runtime_error( "too many names" );
    }
    std::vector<std::string> names;
    for( std::uint64_t i = 0; i < nameCount; ++i )
    {
        const auto length = r.value<std::uint32_t>();
        if( !length )
        {
            throw std::runtime_error( "an empty name" );
        }
        names.push_back( r.text( length ) );
    }
    const auto directoryCount = r.value<std::uint64_t>();
    // Each directory takes at least the 8 bytes of its entry count. This bounds the allocation
    // just below, which is sized by a number from the file.
    if( !directoryCount || directoryCount > r.remaining() / 8 )
    {
        throw std::runtime_error( "no top directory, or too many directories" );
    }
    // Marks the directories that an entry has already claimed as its child.
    std::vector<bool> contained( directoryCount, false );
    for( std::uint64_t d = 0; d < directoryCount; ++d )
    {
        // Together with the check of `child` below, this makes the directories one tree under
        // number 0. If 0 held 2 and 2 held 1, directory 1 would be refused here, as nothing before
        // it contains it.
        if( d && !contained[d] )
        {
            throw std::runtime_error( "directory " + std::to_string( d ) + " is not inside one listed before it" );
        }
        const auto entryCount = r.value<std::uint64_t>();
        // The smallest entry has 13 bytes: 4 for the name number, 1 for the type and 8 for a child
        // number or scalar.
        if( entryCount > r.remaining() / 13 )
        {
            throw std::runtime_error( "too many entries" );
        }
        std::vector<LayoutEntry> entries;
        std::set<std::string> seen;
        for( std::uint64_t e = 0; e < entryCount; ++e )
        {
            LayoutEntry entry;
            const auto name = r.value<std::uint32_t>();
            if( name >= names.size() )
            {
                throw std::runtime_error( "a name number out of range" );
            }
            entry.name = names[name];
            // Compared by text, not by number: the name table may list the same text twice under
            // different numbers.
            if( !seen.insert( entry.name ).second )
            {
                throw std::runtime_error( "two entries named " + entry.name );
            }
            entry.type = r.value<std::uint8_t>();
            if( entry.type > 27 )
            {
                throw std::runtime_error( "an invalid type code" );
            }
            auto block = [&]()
            {
                entry.offset = r.value<std::uint64_t>();
                entry.size = r.value<std::uint64_t>();
                // A block may end exactly where the index begins. With the index at 100, offset 90
                // allows a size of 10 but not 11.
                if( entry.offset < 32 || entry.offset > layout.indexOffset ||
                    entry.size > layout.indexOffset - entry.offset )
                {
                    throw std::runtime_error( "the data of " + entry.name + " lies outside the data area" );
                }
            };
            if( entry.type == 0 )
            {
                entry.child = r.value<std::uint64_t>();
                if( entry.child <= d || entry.child >= directoryCount || contained[entry.child] )
                {
                    throw std::runtime_error( "directory " + entry.name + " makes a cycle, is missing or shared" );
                }
                contained[entry.child] = true;
            }
            else if( entry.type == 7 )
            {
                block();
            }
            else if( isArray( entry.type ) )
            {
                entry.count = r.value<std::uint64_t>();
                block();
                const unsigned size = elementSize( entry.type );
                // The product alone could wrap: with 4-byte elements, a count of 2^62 + 1 gives 4
                // and would match a block of 4 bytes, but the division allows only 1. String
                // arrays have no fixed element size; their block holds at least a 4-byte length
                // for each string.
                if( size ? entry.count * size != entry.size || entry.count > entry.size / size
                         : entry.count > entry.size / 4 )
                {
                    throw std::runtime_error( "the element count of " + entry.name + " does not fit its data" );
                }
            }
            else
            {
                entry.inlineValue = r.value<std::uint64_t>();
                const unsigned size = elementSize( entry.type );
                // Bytes above the scalar's own size must be zero, so 65536 is refused for a 2-byte
                // type, and so is a negative number sign-extended to 8 bytes. Sizes of 8 skip the
                // shift, as shifting a 64-bit value by 64 is undefined.
                if( ( size < 8 && ( entry.inlineValue >> ( 8 * size ) ) ) ||
                    ( entry.type == 26 && entry.inlineValue > 1 ) )
                {
                    throw std::runtime_error( "an invalid scalar in " + entry.name );
                }
            }
            entries.push_back( entry );
        }
        layout.directories.push_back( std::move( entries ) );
    }
    if( r.remaining() )
    {
        throw std::runtime_error( "bytes after the last directory" );
    }
    return layout;
}

/// Expects what `store` (the top of the same file) reads to be what
/// `layout` says, entry by entry, value bytes included, from directory
/// `number` of `layout` down.
inline void expectStoreReadsLayout( const Layout &layout, const Tamrel::IndexedIO &store, std::uint64_t number = 0 )
{
    using Tamrel::IndexedIO;
    Tamrel::IndexedIO::EntryIDList ids;
    store.entryIds( ids );
    const std::vector<LayoutEntry> &entries = layout.directories[number];
    // Stops here on a mismatch, because the loop indexes both lists with the same `i`. Entries
    // must also come in the file's order.
    ASSERT_EQ( ids.size(), entries.size() );
    for( std::size_t i = 0; i < entries.size(); ++i )
    {
        const LayoutEntry &e = entries[i];
        SCOPED_TRACE( e.name );
        ASSERT_EQ( ids[i].string(), e.name );
        const IndexedIO::Entry entry = store.entry( ids[i] );
        ASSERT_EQ( unsigned( entry.dataType() ), e.type );
        if( e.type == 0 )
        {
            // A fatal assertion inside the call ends only that call; the entries after this
            // directory are still compared.
            expectStoreReadsLayout( layout, *store.subdirectory( ids[i] ), e.child );
            continue;
        }
        const std::string block = layout.bytes.substr( e.offset, e.size );
        if( e.type == IndexedIO::String )
        {
            std::string text;
            store.read( ids[i], text );
            EXPECT_EQ( text, block );
        }
        else if( e.type == IndexedIO::StringArray || e.type == IndexedIO::InternedStringArray )
        {
            std::vector<std::string> texts;
            if( e.type == IndexedIO::StringArray )
            {
                store.readArray( ids[i], texts );
            }
            else
            {
                std::vector<Tamrel::InternedString> interned;
                store.readArray( ids[i], interned );
                texts.assign( interned.begin(), interned.end() );
            }
            // The strings are encoded again as the block stores them, all lengths first and then
            // all texts: "ab" and "c" become the lengths 2 and 1 followed by "abc", 11 bytes.
            // Comparing whole blocks also catches wrong lengths and leftover bytes.
            std::string encoded;
            for( const std::string &t : texts )
            {
                const auto length = static_cast<std::uint32_t>( t.size() );
                encoded.append( reinterpret_cast<const char *>( &length ), 4 );
            }
            for( const std::string &t : texts )
            {
                encoded += t;
            }
            EXPECT_EQ( encoded, block );
        }
        else if( e.type == IndexedIO::BoolArray )
        {
            ASSERT_EQ( entry.arrayLength(), e.count );
            // A plain array, since `std::vector<bool>` has no `bool` pointer to read into.
            std::unique_ptr<bool[]> values( new bool[e.count + 1] );
            store.read( ids[i], values.get(), e.count );
            for( std::uint64_t k = 0; k < e.count; ++k )
            {
                EXPECT_EQ( values[k], block[k] != 0 );
            }
        }
        else if( Detail::isArray( e.type ) )
        {
            ASSERT_EQ( entry.arrayLength(), e.count );
            // Read as the bytes they are: every numeric array type has a
            // read of its own, and the bytes are what is compared.
            std::vector<unsigned char> values( e.size );
            switch( e.type )
            {
            case IndexedIO::FloatArray:
                store.read( ids[i], reinterpret_cast<float *>( values.data() ), e.count );
                break;
            case IndexedIO::DoubleArray:
                store.read( ids[i], reinterpret_cast<double *>( values.data() ), e.count );
                break;
            case IndexedIO::IntArray:
                store.read( ids[i], reinterpret_cast<int *>( values.data() ), e.count );
                break;
            case IndexedIO::UInt64Array:
                store.read( ids[i], reinterpret_cast<std::uint64_t *>( values.data() ), e.count );
                break;
            case IndexedIO::CharArray:
                store.read( ids[i], reinterpret_cast<char *>( values.data() ), e.count );
                break;
            case IndexedIO::UCharArray:
                store.read( ids[i], values.data(), e.count );
                break;
            default:
                ADD_FAILURE() << "no comparison for array type " << e.type;
                // Goes on to the next entry, as the buffer still holds zeros and comparing it
                // would say nothing about the store.
                continue;
            }
            EXPECT_EQ( std::string( values.begin(), values.end() ), block );
        }
    }
}

} // namespace TestSupport

#endif // TAMREL_SCENECACHELAYOUT_H
