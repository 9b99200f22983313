#ifndef TAMREL_FILEINDEXEDIOFORMAT_H
#define TAMREL_FILEINDEXEDIOFORMAT_H

// The layout of a scene-cache store file (`IndexedIO` for ".scc"), and the
// pieces that reading and writing one share: the types and how each is
// stored, bounds-checked decoding of the index, buffered encoding, exact
// reads and writes of file bytes, and the table that finds an entry by name.
//
// File layout, every integer little-endian:
//
//   header (32 bytes)
//     magic          8 bytes  0x89 'T' 'S' 'C' 'C' '\r' '\n' 0x1a
//     version        uint32   1
//     reserved       uint32   0
//     index offset   uint64   where the index starts
//     index size     uint64   the index runs to the end of the file
//   data blocks     one per array or string value, at any offset between
//                   the header and the index; values with the same bytes
//                   may share one block
//   index
//     name count     uint64, then per name: uint32 length, the bytes
//     directory count uint64 (at least 1; directory 0 is the top), then
//     per directory: uint64 entry count, then per entry:
//       uint32 name number, uint8 type code (0 a directory, otherwise the
//       `IndexedIO::DataType` value), then by type:
//         directory        uint64 number of the child directory, always
//                          greater than its parent's, each child once
//         numeric scalar   uint64 holding the value's bytes (low first)
//         string           uint64 offset, uint64 size of its bytes
//         any array        uint64 element count, uint64 offset, uint64 size
//       String arrays are blocks of one uint32 length per element followed
//       by the concatenated texts; numeric arrays are their raw elements.

#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if !defined( __BYTE_ORDER__ ) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "FileIndexedIO stores values in the machine's byte order and needs a little-endian machine"
#endif

namespace Tamrel
{

namespace FileIndexedIOFormat
{

using DataType = IndexedIO::DataType;

extern const unsigned char g_magic[8];
constexpr std::uint32_t g_version = 1;
constexpr std::uint64_t g_headerSize = 32;
extern const char *const g_context;
// Directories with more entries than this get a hash table for lookups;
// smaller ones are searched linearly, which is faster for them since
// interned names compare by pointer.
constexpr std::size_t g_linearLookupLimit = 16;
// The smallest encoded entry: name number, type code and one uint64.
constexpr std::uint64_t g_minEntrySize = 4 + 1 + 8;
// Index bytes are buffered in pieces of this size when written and when
// checked at open.
constexpr std::size_t g_indexBufferSize = 1 << 20;

// How each type is stored.
enum class Kind
{
    Directory,
    InlineScalar,
    String,
    NumericArray,
    StringArray,
};

struct TypeInfo
{
    const char *name;
    Kind kind;
    unsigned elementSize;
};

// The number of type codes: `IndexedIO::Invalid` (for directories) to
// `IndexedIO::BoolArray`.
constexpr unsigned g_numTypeCodes = IndexedIO::BoolArray + 1;

// Indexed by `IndexedIO::DataType`; `Invalid` stands for directories.
const TypeInfo &typeInfo( DataType type );

template<typename T>
struct ValueTraits;

#define TAMREL_FILEINDEXEDIO_TRAITS( T, SCALAR, ARRAY )                                                                \
    template<>                                                                                                         \
    struct ValueTraits<T>                                                                                              \
    {                                                                                                                  \
        static constexpr DataType scalar = IndexedIO::SCALAR;                                                          \
        static constexpr DataType array = IndexedIO::ARRAY;                                                            \
    };
TAMREL_FILEINDEXEDIO_TRAITS( float, Float, FloatArray )
TAMREL_FILEINDEXEDIO_TRAITS( double, Double, DoubleArray )
TAMREL_FILEINDEXEDIO_TRAITS( half, Half, HalfArray )
TAMREL_FILEINDEXEDIO_TRAITS( int, Int, IntArray )
TAMREL_FILEINDEXEDIO_TRAITS( std::int64_t, Int64, Int64Array )
TAMREL_FILEINDEXEDIO_TRAITS( std::uint64_t, UInt64, UInt64Array )
TAMREL_FILEINDEXEDIO_TRAITS( unsigned int, UInt, UIntArray )
TAMREL_FILEINDEXEDIO_TRAITS( char, Char, CharArray )
TAMREL_FILEINDEXEDIO_TRAITS( unsigned char, UChar, UCharArray )
TAMREL_FILEINDEXEDIO_TRAITS( short, Short, ShortArray )
TAMREL_FILEINDEXEDIO_TRAITS( unsigned short, UShort, UShortArray )
#undef TAMREL_FILEINDEXEDIO_TRAITS

static_assert( std::is_trivially_copyable<half>::value && sizeof( half ) == 2, "half must be two plain bytes" );

std::string errnoText( int error );

class FileDescriptor
{
  public:
    FileDescriptor() = default;
    explicit FileDescriptor( int fd ) : m_fd( fd ) {}
    FileDescriptor( FileDescriptor &&other ) noexcept : m_fd( other.release() ) {}
    FileDescriptor &operator=( FileDescriptor &&other ) noexcept
    {
        reset( other.release() );
        return *this;
    }
    FileDescriptor( const FileDescriptor & ) = delete;
    FileDescriptor &operator=( const FileDescriptor & ) = delete;
    ~FileDescriptor() { reset( -1 ); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset( int fd );

  private:
    int m_fd = -1;
};

// Reads exactly `size` bytes at `offset`. pread keeps no file position, so
// any number of threads may read one descriptor at once.
void readExactly( int fd, void *buffer, std::uint64_t size, std::uint64_t offset, const std::string &fileName );
void writeExactly( int fd, const void *buffer, std::uint64_t size, std::uint64_t offset, const std::string &fileName );

[[noreturn]] void failCorrupted( const std::string &fileName, const std::string &text );

// Bounds-checked decoding of bytes held in memory (the header).
class ByteReader
{
  public:
    ByteReader( const unsigned char *data, std::uint64_t size, const std::string &fileName )
        : m_p( data ), m_end( data + size ), m_fileName( fileName )
    {
    }

    std::uint64_t remaining() const { return static_cast<std::uint64_t>( m_end - m_p ); }

    template<typename T>
    T value( const char *what )
    {
        T result;
        std::memcpy( &result, bytes( sizeof( T ), what ), sizeof( T ) );
        return result;
    }

    const unsigned char *bytes( std::uint64_t size, const char *what );

    [[noreturn]] void fail( const boost::format &text ) const { fail( text.str() ); }
    [[noreturn]] void fail( const std::string &text ) const { failCorrupted( m_fileName, text ); }

  private:
    const unsigned char *m_p;
    const unsigned char *m_end;
    const std::string &m_fileName;
};

// Appends little-endian values to a byte buffer.
class IndexWriter
{
  public:
    template<typename T>
    void value( T v )
    {
        bytes( &v, sizeof( T ) );
    }
    void bytes( const void *data, std::size_t size )
    {
        const auto *p = static_cast<const unsigned char *>( data );
        m_buffer.insert( m_buffer.end(), p, p + size );
    }
    const std::vector<unsigned char> &buffer() const { return m_buffer; }

  protected:
    std::vector<unsigned char> m_buffer;
};

// Writes little-endian values to a file from `offset` on, through a buffer
// of fixed size: the index of a large store is streamed out instead of
// being built whole in memory beside the tree it describes.
class IndexFileWriter : public IndexWriter
{
  public:
    IndexFileWriter( int fd, std::uint64_t offset, const std::string &fileName );

    template<typename T>
    void value( T v )
    {
        if( m_buffer.size() + sizeof( T ) > g_indexBufferSize )
        {
            flush();
        }
        IndexWriter::value( v );
    }
    void bytes( const void *data, std::size_t size );
    void flush();
    // The bytes written so far, those still buffered included.
    std::uint64_t size() const { return m_written + m_buffer.size(); }

  private:
    int m_fd;
    std::uint64_t m_offset;
    const std::string &m_fileName;
    std::uint64_t m_written = 0;
};

// Bounds-checked decoding of a stretch of a file, fetched in spans: the
// index is read this way, whole at open and a directory at a time later,
// without being held in memory.
class IndexCursor
{
  public:
    // The bytes from `position` on, at least one while any remain.
    using Fetch = std::function<std::pair<const unsigned char *, std::size_t>( std::uint64_t position )>;

    IndexCursor( Fetch fetch, std::uint64_t begin, std::uint64_t end, const std::string &fileName )
        : m_fetch( std::move( fetch ) ), m_position( begin ), m_end( end ), m_fileName( fileName )
    {
    }

    // Over bytes already in memory, which are the file's from `begin` on.
    IndexCursor( const unsigned char *data, std::uint64_t begin, std::uint64_t end, const std::string &fileName )
        : m_position( begin ), m_end( end ), m_fileName( fileName ), m_p( data ), m_spanEnd( data + ( end - begin ) )
    {
    }

    std::uint64_t remaining() const { return m_end - m_position; }
    std::uint64_t position() const { return m_position; }

    template<typename T>
    T value( const char *what )
    {
        T result;
        if( static_cast<std::size_t>( m_spanEnd - m_p ) >= sizeof( T ) && remaining() >= sizeof( T ) )
        {
            std::memcpy( &result, m_p, sizeof( T ) );
            m_p += sizeof( T );
            m_position += sizeof( T );
            return result;
        }
        copy( &result, sizeof( T ), what );
        return result;
    }

    void copy( void *destination, std::uint64_t size, const char *what )
    {
        move( size, what, static_cast<unsigned char *>( destination ) );
    }

    void skip( std::uint64_t size, const char *what )
    {
        if( static_cast<std::uint64_t>( m_spanEnd - m_p ) >= size && remaining() >= size )
        {
            m_p += size;
            m_position += size;
            return;
        }
        move( size, what, nullptr );
    }

    [[noreturn]] void fail( const boost::format &text ) const { fail( text.str() ); }
    [[noreturn]] void fail( const std::string &text ) const { failCorrupted( m_fileName, text ); }

  private:
    void move( std::uint64_t size, const char *what, unsigned char *destination );

    Fetch m_fetch;
    std::uint64_t m_position;
    std::uint64_t m_end;
    const std::string &m_fileName;
    const unsigned char *m_p = nullptr;
    const unsigned char *m_spanEnd = nullptr;
};

// The number of elements of an entry whose shared word is `word`: its count
// for an array, 0 for any other entry.
inline std::uint64_t arrayCount( DataType type, std::uint64_t word )
{
    const Kind kind = typeInfo( type ).kind;
    return kind == Kind::NumericArray || kind == Kind::StringArray ? word : 0;
}

// An entry as the index lists it. What only one kind of entry needs shares
// a word: the number of a sub-directory, the bytes of an inline scalar
// (low first), the element count of an array.
struct EncodedEntry
{
    InternedString name;
    DataType type = IndexedIO::Invalid;
    std::uint64_t word = 0;
    // The block of a string or array value.
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    bool isDirectory() const { return type == IndexedIO::Invalid; }
    std::uint64_t count() const { return arrayCount( type, word ); }
};

// The size of an entry's payload in the index, by its type code (which the
// caller has checked).
// clang-format off
inline constexpr unsigned char g_payloadSizes[g_numTypeCodes] = {
    8,                                                      // a directory: its number
    8, 24, 8, 24, 8, 24,                                    // Float, FloatArray ... IntArray
    16, 24,                                                 // String, StringArray
    8, 24, 8, 24, 8, 24, 8, 24, 8, 24, 8, 24, 8, 24, 8, 24, // UInt, UIntArray ... UInt64Array
    24,                                                     // InternedStringArray
    8, 24,                                                  // Bool, BoolArray
};
// clang-format on
constexpr std::uint64_t payloadSize( std::uint8_t typeCode )
{
    return g_payloadSizes[typeCode];
}

// What decoding an entry of the index checks it against.
struct IndexLayout
{
    std::vector<InternedString> names;
    std::uint64_t directoryCount = 0;
    std::uint64_t indexOffset = 0;
    std::uint64_t indexEnd = 0;
};

// Decodes one entry of directory `d`, checking everything that one entry
// can be wrong in. `where` gives the directory's path for messages (only
// worked out when one is needed).
void decodeEntry( IndexCursor &r, const IndexLayout &layout, std::uint64_t d, EncodedEntry &entry,
                  const std::function<std::string()> &where );

// Writes the payload of a value entry as the index holds it.
template<typename Writer>
void encodeValue( Writer &w, DataType type, std::uint64_t word, std::uint64_t offset, std::uint64_t size )
{
    switch( typeInfo( type ).kind )
    {
    case Kind::Directory:
        break;
    case Kind::InlineScalar:
        w.template value<std::uint64_t>( word );
        break;
    case Kind::String:
        w.template value<std::uint64_t>( offset );
        w.template value<std::uint64_t>( size );
        break;
    case Kind::NumericArray:
    case Kind::StringArray:
        w.template value<std::uint64_t>( word );
        w.template value<std::uint64_t>( offset );
        w.template value<std::uint64_t>( size );
        break;
    }
}

// A string array whose count leaves bytes of its block unused is damaged:
// read as its elements, it would hide them (an empty list in place of a
// link's root). Throws `IOException` naming it, `description` telling
// which entry it is; an array of one or more strings is checked when its
// block is read.
void checkStringArrayBlock( DataType type, std::uint64_t count, std::uint64_t size,
                            const std::function<std::string()> &description );

// Splits a string array's block into its strings, calling `assign` (index,
// text, size) for each. Throws `IOException` when the block does not hold
// exactly `count` strings.
void splitStrings( const char *block, std::uint64_t size, std::uint64_t count,
                   const std::function<void( std::uint64_t, const char *, std::size_t )> &assign,
                   const std::function<std::string()> &description );

// What the handles of both kinds of store refuse, and how they say it:
// `path` is the path of the directory a handle looked in, `fileName` the
// store's file. Paths are worked out only when a message needs them.
std::string describeEntry( const InternedString &name, const std::string &path, const std::string &fileName );
[[noreturn]] void throwNoEntry( const InternedString &name, const std::string &path, const std::string &fileName );
[[noreturn]] void throwNoDirectory( const InternedString &name, const std::string &path, const std::string &fileName );
[[noreturn]] void throwNotADirectory( const InternedString &name, const std::string &path, const std::string &fileName,
                                      DataType type );
[[noreturn]] void throwConstCreate( const InternedString &name, const std::string &path, const std::string &fileName );
[[noreturn]] void throwReadOnly( const InternedString &name, const std::string &path, const std::string &fileName );
[[noreturn]] void throwWrongType( const std::string &entry, DataType wanted, DataType held );
[[noreturn]] void throwWrongLength( const std::string &entry, std::uint64_t wanted, std::uint64_t held );

// `entry`, an entry of either kind of store (with `type`, `size` and
// `count()`), checked to hold a value of `type`; `describe` names it.
template<typename Entry, typename Describe>
const Entry &checkValue( const Entry &entry, DataType type, Describe &&describe )
{
    if( entry.type != type )
    {
        throwWrongType( describe(), type, entry.type );
    }
    return entry;
}

// `entry` checked to hold an array of `type` of `arrayLength` elements.
template<typename Entry, typename Describe>
const Entry &checkArray( const Entry &entry, DataType type, std::uint64_t arrayLength, Describe &&describe )
{
    checkValue( entry, type, describe );
    checkStringArrayBlock( entry.type, entry.count(), entry.size, describe );
    if( entry.count() != arrayLength )
    {
        throwWrongLength( describe(), arrayLength, entry.count() );
    }
    return entry;
}

// The bools of a bool array's block, each of which must be 0 or 1.
void unpackBools( const std::vector<unsigned char> &bytes, bool *values,
                  const std::function<std::string()> &description );

// A 64-bit hash of a block's bytes, to find blocks written twice (which are
// then compared byte for byte).
std::uint64_t hashBytes( const void *data, std::uint64_t size );

// Finds an entry of a directory by name in a few probes whatever the
// directory's size: an open-addressing table of positions in the
// directory's list of entries, hashed by the interned name's address. Made
// for directories of more than `g_linearLookupLimit` entries.
class NameTable
{
  public:
    // The position of the entry called `name` in `count` entries whose
    // names `nameOf` gives, or `npos`.
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    NameTable() = default;

    template<typename NameOf>
    void build( std::size_t count, NameOf &&nameOf )
    {
        std::size_t capacity = 32;
        unsigned bits = 5;
        while( capacity < count * 2 )
        {
            capacity *= 2;
            ++bits;
        }
        m_slots.assign( capacity, g_empty );
        m_mask = capacity - 1;
        m_shift = 64 - bits;
        for( std::size_t i = 0; i < count; ++i )
        {
            insert( nameOf( i ), i );
        }
    }

    // Adds position `i`, whose name is new to the table. Grows the table
    // when it gets more than half full.
    template<typename NameOf>
    void add( const InternedString &name, std::size_t i, std::size_t count, NameOf &&nameOf )
    {
        if( ( count + 1 ) * 2 > m_slots.size() )
        {
            build( count + 1, nameOf );
            return;
        }
        insert( name, i );
    }

    template<typename NameOf>
    std::size_t find( const InternedString &name, NameOf &&nameOf ) const
    {
        std::uint64_t comparisons = 0;
        std::size_t result = npos;
        for( std::size_t s = slotOf( name ); m_slots[s] != g_empty; s = ( s + 1 ) & m_mask )
        {
            ++comparisons;
            if( nameOf( m_slots[s] ) == name )
            {
                result = m_slots[s];
                break;
            }
        }
        countComparisons( comparisons );
        return result;
    }

    bool empty() const { return m_slots.empty(); }
    void clear()
    {
        m_slots.clear();
        m_slots.shrink_to_fit();
    }
    std::size_t bytes() const { return m_slots.capacity() * sizeof( std::uint32_t ); }

    // A table holds positions of 32 bits: larger directories are searched
    // linearly.
    static bool fits( std::size_t count ) { return count < std::size_t( g_empty ) / 2; }

    // Counts the comparisons of names made to find an entry, on this
    // thread (`FileIndexedIO::nameComparisons`).
    static void countComparisons( std::uint64_t n );

  private:
    static constexpr std::uint32_t g_empty = std::numeric_limits<std::uint32_t>::max();

    std::size_t slotOf( const InternedString &name ) const
    {
        // The address is a multiple of the allocator's alignment; the high
        // bits of a multiplicative mix spread those over every slot.
        const auto bits = static_cast<std::uint64_t>( reinterpret_cast<std::uintptr_t>( name.c_str() ) );
        return static_cast<std::size_t>( ( bits * 0x9e3779b97f4a7c15ull ) >> m_shift );
    }

    void insert( const InternedString &name, std::size_t i )
    {
        std::size_t s = slotOf( name );
        while( m_slots[s] != g_empty )
        {
            s = ( s + 1 ) & m_mask;
        }
        m_slots[s] = static_cast<std::uint32_t>( i );
    }

    std::vector<std::uint32_t> m_slots;
    std::size_t m_mask = 0;
    unsigned m_shift = 64;
};

// The position of the entry called `name` among `count` entries whose names
// `nameOf` gives, through `table` when it was built, or `NameTable::npos`.
template<typename NameOf>
std::size_t findEntry( const NameTable &table, std::size_t count, const InternedString &name, NameOf &&nameOf )
{
    if( !table.empty() )
    {
        return table.find( name, nameOf );
    }
    std::size_t i = 0;
    while( i < count && !( nameOf( i ) == name ) )
    {
        ++i;
    }
    NameTable::countComparisons( i < count ? i + 1 : count );
    return i < count ? i : NameTable::npos;
}

} // namespace FileIndexedIOFormat

} // namespace Tamrel

#endif // TAMREL_FILEINDEXEDIOFORMAT_H
