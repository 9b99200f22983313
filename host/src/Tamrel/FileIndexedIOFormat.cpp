/*
 * Holds the byte-level rules that reading and writing a store share: how each type is stored, how
 * an index entry is decoded and checked, how blocks of strings and bools are unpacked, and how
 * exact reads and writes are done. The type table drives the decoding: decodeEntry reads a type
 * code, looks up its kind and then reads the payload that this kind has. Its checks come before
 * the block is read, and splitStrings relies on them. Sizes and offsets from a file are compared
 * by subtraction or division, so that huge values cannot wrap round. Failures are reported as
 * IOException naming the file or entry.
 */
#include "FileIndexedIOFormat.h"

#include "Tamrel/FileIndexedIO.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <unistd.h>

namespace Tamrel
{

namespace FileIndexedIOFormat
{

const unsigned char g_magic[8] = { 0x89, 'T', 'S', 'C', 'C', '\r', '\n', 0x1a };
const char *const g_context = "FileIndexedIO";

namespace
{

// clang-format off
constexpr TypeInfo g_typeInfo[] = {
    { "Directory", Kind::Directory, 0 },
    { "Float", Kind::InlineScalar, 4 },
    { "FloatArray", Kind::NumericArray, 4 },
    { "Double", Kind::InlineScalar, 8 },
    { "DoubleArray", Kind::NumericArray, 8 },
    { "Int", Kind::InlineScalar, 4 },
    { "IntArray", Kind::NumericArray, 4 },
    { "String", Kind::String, 0 },
    { "StringArray", Kind::StringArray, 0 },
    { "UInt", Kind::InlineScalar, 4 },
    { "UIntArray", Kind::NumericArray, 4 },
    { "Char", Kind::InlineScalar, 1 },
    { "CharArray", Kind::NumericArray, 1 },
    { "UChar", Kind::InlineScalar, 1 },
    { "UCharArray", Kind::NumericArray, 1 },
    { "Half", Kind::InlineScalar, 2 },
    { "HalfArray", Kind::NumericArray, 2 },
    { "Short", Kind::InlineScalar, 2 },
    { "ShortArray", Kind::NumericArray, 2 },
    { "UShort", Kind::InlineScalar, 2 },
    { "UShortArray", Kind::NumericArray, 2 },
    { "Int64", Kind::InlineScalar, 8 },
    { "Int64Array", Kind::NumericArray, 8 },
    { "UInt64", Kind::InlineScalar, 8 },
    { "UInt64Array", Kind::NumericArray, 8 },
    { "InternedStringArray", Kind::StringArray, 0 },
    { "Bool", Kind::InlineScalar, 1 },
    { "BoolArray", Kind::NumericArray, 1 },
};
// clang-format on
static_assert( sizeof( g_typeInfo ) / sizeof( g_typeInfo[0] ) == g_numTypeCodes,
               "a type of IndexedIO has no storage description" );

// Evaluated while compiling, to tie payloadSize to the fields decodeEntry reads. A directory or
// scalar has one 8-byte word, a string has offset and size (16 bytes), and an array has count,
// offset and size (24 bytes).
constexpr bool payloadSizesAgree()
{
    for( unsigned t = 0; t < g_numTypeCodes; ++t )
    {
        const Kind kind = g_typeInfo[t].kind;
        const std::uint64_t expected = kind == Kind::Directory || kind == Kind::InlineScalar ? 8
                                       : kind == Kind::String                                ? 16
                                                                                             : 24;
        if( payloadSize( static_cast<std::uint8_t>( t ) ) != expected )
        {
            return false;
        }
    }
    return true;
}
static_assert( payloadSizesAgree(), "the payload sizes disagree with how the types are stored" );

// Per thread, so that counting costs the lookups that count nothing.
thread_local std::uint64_t g_nameComparisons = 0;

} // namespace

// The table is indexed without a check, so its rows must follow the order of DataType, and a code
// from a file must be tested against g_numTypeCodes before it gets here.
const TypeInfo &typeInfo( DataType type )
{
    return g_typeInfo[type];
}

std::string errnoText( int error )
{
    return std::system_category().message( error );
}

// Closes the descriptor held so far before taking the new one. Passing the number already held
// would leave the object with a closed descriptor.
void FileDescriptor::reset( int fd )
{
    if( m_fd >= 0 )
    {
        ::close( m_fd );
    }
    m_fd = fd;
}

// Loops because pread may return fewer bytes than asked. It takes the offset as an argument and
// leaves the file position alone, so threads can share one descriptor. A size of 0 makes no call
// at all.
void readExactly( int fd, void *buffer, std::uint64_t size, std::uint64_t offset, const std::string &fileName )
{
    char *p = static_cast<char *>( buffer );
    while( size )
    {
        // One call asks for at most 1 GiB, so a read of 2.5 GiB takes at least three calls.
        const std::size_t chunk = static_cast<std::size_t>( std::min<std::uint64_t>( size, 1u << 30 ) );
        const ssize_t n = ::pread( fd, p, chunk, static_cast<off_t>( offset ) );
        if( n < 0 )
        {
            if( errno == EINTR )
            {
                continue;
            }
            throw IOException( boost::format( "FileIndexedIO: error reading \"%1%\": %2%" ) % fileName %
                               errnoText( errno ) );
        }
        // End of file before size bytes were read. Without this exit the loop would ask for the
        // same bytes for ever.
        if( n == 0 )
        {
            throw IOException( boost::format( "FileIndexedIO: \"%1%\" ends early (was it truncated while open?)" ) %
                               fileName );
        }
        p += n;
        size -= static_cast<std::uint64_t>( n );
        offset += static_cast<std::uint64_t>( n );
    }
}

// The counterpart of readExactly, with the same chunks and the same retry after a signal. If it
// throws, the chunks before the failure are already in the file.
void writeExactly( int fd, const void *buffer, std::uint64_t size, std::uint64_t offset, const std::string &fileName )
{
    const char *p = static_cast<const char *>( buffer );
    while( size )
    {
        const std::size_t chunk = static_cast<std::size_t>( std::min<std::uint64_t>( size, 1u << 30 ) );
        const ssize_t n = ::pwrite( fd, p, chunk, static_cast<off_t>( offset ) );
        if( n < 0 )
        {
            if( errno == EINTR )
            {
                continue;
            }
            throw IOException( boost::format( "FileIndexedIO: error writing \"%1%\": %2%" ) % fileName %
                               errnoText( errno ) );
        }
        // A write of nothing makes no progress, so it counts as an error and does not loop.
        if( n == 0 )
        {
            throw IOException( boost::format( "FileIndexedIO: error writing \"%1%\": no bytes written" ) % fileName );
        }
        p += n;
        size -= static_cast<std::uint64_t>( n );
        offset += static_cast<std::uint64_t>( n );
    }
}

void failCorrupted( const std::string &fileName, const std::string &text )
{
    throw IOException( boost::format( "FileIndexedIO: \"%1%\" is corrupted: %2%" ) % fileName % text );
}

const unsigned char *ByteReader::bytes( std::uint64_t size, const char *what )
{
    // The size is compared with what is left before the pointer moves, so a huge size from a
    // damaged index cannot carry it past the end.
    if( size > remaining() )
    {
        fail( boost::format( "the index ends in the middle of %1%" ) % what );
    }
    // The caller gets a pointer into the reader's own memory, not a copy, so it is good only as
    // long as that memory is.
    const unsigned char *result = m_p;
    m_p += size;
    return result;
}

// Bytes collect in the buffer and reach the file from offset onwards, one full buffer at a time.
// m_written counts those already flushed.
IndexFileWriter::IndexFileWriter( int fd, std::uint64_t offset, const std::string &fileName )
    : m_fd( fd ), m_offset( offset ), m_fileName( fileName )
{
    m_buffer.reserve( g_indexBufferSize );
}

// Splits data over as many buffers as it needs. With 10 bytes of room left, 25 bytes go in as 10,
// a flush and then 15. A buffer is flushed only when more bytes arrive, so the last ones wait for
// a call to flush.
void IndexFileWriter::bytes( const void *data, std::size_t size )
{
    const auto *p = static_cast<const unsigned char *>( data );
    while( size )
    {
        if( m_buffer.size() == g_indexBufferSize )
        {
            flush();
        }
        const std::size_t n = std::min( size, g_indexBufferSize - m_buffer.size() );
        IndexWriter::bytes( p, n );
        p += n;
        size -= n;
    }
}

void IndexFileWriter::flush()
{
    // If the write throws, neither the count nor the buffer has changed, so the two still agree
    // about what is in the file.
    writeExactly( m_fd, m_buffer.data(), m_buffer.size(), m_offset + m_written, m_fileName );
    m_written += m_buffer.size();
    m_buffer.clear();
}

// Moves on by size bytes, copying them when there is a destination and skipping them when it is
// null. The index comes in spans from m_fetch, and a value may straddle two: with 3 bytes left in
// a span, an 8-byte value takes those 3, fetches the next span and takes 5 more.
void IndexCursor::move( std::uint64_t size, const char *what, unsigned char *destination )
{
    if( size > remaining() )
    {
        fail( boost::format( "the index ends in the middle of %1%" ) % what );
    }
    while( size )
    {
        if( m_p == m_spanEnd )
        {
            // The span must hold at least one byte, or the loop would not advance. It is cut to
            // the bytes remaining in the index, since the fetched memory may reach beyond it.
            const auto span = m_fetch( m_position );
            m_p = span.first;
            m_spanEnd = span.first + std::min<std::uint64_t>( span.second, remaining() );
        }
        const std::size_t n = static_cast<std::size_t>( std::min<std::uint64_t>( size, m_spanEnd - m_p ) );
        if( destination )
        {
            std::memcpy( destination, m_p, n );
            destination += n;
        }
        m_p += n;
        m_position += n;
        size -= n;
    }
}

// Reads one entry of directory d: a 4-byte name index, a 1-byte type code and the payload of its
// kind. A Float entry thus takes 4 + 1 + 8 = 13 bytes and a FloatArray 4 + 1 + 24 = 29. The path
// comes as a function, so that it is built only for an error message.
void decodeEntry( IndexCursor &r, const IndexLayout &layout, std::uint64_t d, EncodedEntry &entry,
                  const std::function<std::string()> &where )
{
    const auto nameIndex = r.value<std::uint32_t>( "an entry" );
    if( nameIndex >= layout.names.size() )
    {
        r.fail( boost::format( "an entry of \"%1%\" uses name %2% of %3%" ) % where() % nameIndex %
                layout.names.size() );
    }
    entry.name = layout.names[nameIndex];
    const auto typeCode = r.value<std::uint8_t>( "an entry" );
    // Must come before the cast and the table lookup below, which trust the code to be in range.
    if( typeCode >= g_numTypeCodes )
    {
        r.fail( boost::format( "entry \"%1%\" in \"%2%\" has the invalid type code %3%" ) % entry.name % where() %
                unsigned( typeCode ) );
    }
    entry.type = static_cast<DataType>( typeCode );
    entry.offset = 0;
    entry.size = 0;
    const TypeInfo &info = typeInfo( entry.type );
    auto checkBlock = [&]()
    {
        entry.offset = r.value<std::uint64_t>( "an entry" );
        entry.size = r.value<std::uint64_t>( "an entry" );
        // The offset is tested against indexOffset before the subtraction, which therefore cannot
        // wrap. With the index at 1000, a block at 900 may have 100 bytes but not 101.
        if( entry.offset < g_headerSize || entry.offset > layout.indexOffset ||
            entry.size > layout.indexOffset - entry.offset )
        {
            r.fail( boost::format( "the data of entry \"%1%\" in \"%2%\" (offset %3%, %4% bytes) lies outside "
                                   "the data area (bytes %5% to %6%)" ) %
                    entry.name % where() % entry.offset % entry.size % g_headerSize % layout.indexOffset );
        }
    };
    switch( info.kind )
    {
    case Kind::Directory:
    {
        entry.word = r.value<std::uint64_t>( "an entry" );
        // A child must have a higher number than its parent. Numbers then rise with every step
        // down, so following directories always comes to an end.
        if( entry.word <= d || entry.word >= layout.directoryCount )
        {
            r.fail( boost::format( "entry \"%1%\" in \"%2%\" (directory %3%) refers to directory %4%, which "
                                   "would make a cycle or does not exist" ) %
                    entry.name % where() % d % entry.word );
        }
        break;
    }
    case Kind::InlineScalar:
    {
        entry.word = r.value<std::uint64_t>( "an entry" );
        entry.size = info.elementSize;
        // A scalar sits in the low bytes of its word and the rest must be zero. For a 2-byte
        // Short, 0x1ffff shifted right by 16 leaves 1 and is rejected. The test for less than 8
        // bytes matters, since shifting a 64-bit word by 64 is undefined.
        const bool spareBitsSet = info.elementSize < 8 && ( entry.word >> ( 8 * info.elementSize ) );
        // A bool of 2 passes the test for spare bits, as it fits in one byte, so it needs this
        // one.
        const bool badBool = entry.type == IndexedIO::Bool && entry.word > 1;
        if( spareBitsSet || badBool )
        {
            r.fail( boost::format( "entry \"%1%\" in \"%2%\" holds an invalid %3% value" ) % entry.name % where() %
                    info.name );
        }
        break;
    }
    case Kind::String:
        // A string has no count of its own: its length is the size of its block.
        entry.word = 0;
        checkBlock();
        break;
    case Kind::NumericArray:
    case Kind::StringArray:
    {
        entry.word = r.value<std::uint64_t>( "an entry" );
        checkBlock();
        // Dividing first keeps the product from overflowing; the product then catches a remainder.
        // A FloatArray of 2 elements in 10 bytes passes the division (10 / 4 is 2) but fails
        // because 8 is not 10. A string array needs at least 4 bytes per string, for its length.
        const bool bad = info.kind == Kind::NumericArray ? ( entry.word > entry.size / info.elementSize ||
                                                             entry.word * info.elementSize != entry.size )
                                                         : entry.word > entry.size / 4;
        if( bad )
        {
            r.fail( boost::format( "entry \"%1%\" in \"%2%\" claims %3% elements of type %4% in %5% bytes" ) %
                    entry.name % where() % entry.word % info.name % entry.size );
        }
        break;
    }
    }
}

// Finds from the index alone what splitStrings would report as bytes after the last string, so an
// empty array can be checked without reading its block.
void checkStringArrayBlock( DataType type, std::uint64_t count, std::uint64_t size,
                            const std::function<std::string()> &description )
{
    if( typeInfo( type ).kind == Kind::StringArray && count == 0 && size != 0 )
    {
        throw IOException( boost::format( "FileIndexedIO: %1% is corrupted: it holds no strings, yet %2% bytes" ) %
                           description() % size );
    }
}

// The block holds count 4-byte lengths and then the texts, joined without terminators. For "ab",
// "" and "cde" the lengths 2, 0 and 3 take 12 bytes and the text 5, so size is 17 and textLeft
// goes 5, 3, 3, 0. Strings are handed to assign as they are reached, so some may have been
// assigned when a later one throws.
void splitStrings( const char *block, std::uint64_t size, std::uint64_t count,
                   const std::function<void( std::uint64_t, const char *, std::size_t )> &assign,
                   const std::function<std::string()> &description )
{
    // The count was checked against the size when the index was read.
    const std::uint64_t lengthsSize = count * 4;
    const char *text = block + lengthsSize;
    std::uint64_t textLeft = size - lengthsSize;
    for( std::uint64_t i = 0; i < count; ++i )
    {
        std::uint32_t length;
        // Copied byte by byte, since the block need not be aligned for a 4-byte integer.
        std::memcpy( &length, block + i * 4, 4 );
        if( length > textLeft )
        {
            throw IOException( boost::format( "FileIndexedIO: %1% is corrupted: string %2% runs past the end of "
                                              "its data" ) %
                               description() % i );
        }
        assign( i, text, length );
        text += length;
        textLeft -= length;
    }
    // The lengths must use up the text exactly; anything left over means that they and the block
    // disagree.
    if( textLeft )
    {
        throw IOException( boost::format( "FileIndexedIO: %1% is corrupted: %2% bytes follow its last string" ) %
                           description() % textLeft );
    }
}

std::string describeEntry( const InternedString &name, const std::string &path, const std::string &fileName )
{
    return ( boost::format( "entry \"%1%\" in \"%2%\" of \"%3%\"" ) % name % path % fileName ).str();
}

void throwNoEntry( const InternedString &name, const std::string &path, const std::string &fileName )
{
    throw IOException( boost::format( "FileIndexedIO: no entry \"%1%\" in \"%2%\" of \"%3%\"" ) % name % path %
                       fileName );
}

void throwNoDirectory( const InternedString &name, const std::string &path, const std::string &fileName )
{
    throw IOException( boost::format( "FileIndexedIO: no directory \"%1%\" in \"%2%\" of \"%3%\"" ) % name % path %
                       fileName );
}

void throwNotADirectory( const InternedString &name, const std::string &path, const std::string &fileName,
                         DataType type )
{
    throw IOException( boost::format( "FileIndexedIO: entry \"%1%\" in \"%2%\" of \"%3%\" is a %4%, not a "
                                      "directory" ) %
                       name % path % fileName % typeInfo( type ).name );
}

void throwConstCreate( const InternedString &name, const std::string &path, const std::string &fileName )
{
    throw IOException( boost::format( "FileIndexedIO: cannot create directory \"%1%\" in \"%2%\" of \"%3%\" "
                                      "through a const handle" ) %
                       name % path % fileName );
}

void throwReadOnly( const InternedString &name, const std::string &path, const std::string &fileName )
{
    throw IOException( boost::format( "FileIndexedIO: cannot change \"%1%\" in \"%2%\": \"%3%\" is open for "
                                      "reading only" ) %
                       name % path % fileName );
}

// Both types are DataType, so swapped arguments would compile and turn the message round: the
// wanted type comes first, then the one held.
void throwWrongType( const std::string &entry, DataType wanted, DataType held )
{
    throw IOException( boost::format( "FileIndexedIO: cannot read %1% as %2%: it holds a %3%" ) % entry %
                       typeInfo( wanted ).name % typeInfo( held ).name );
}

void throwWrongLength( const std::string &entry, std::uint64_t wanted, std::uint64_t held )
{
    throw IOException( boost::format( "FileIndexedIO: cannot read %1% into %2% elements: it holds %3%" ) % entry %
                       wanted % held );
}

// The caller provides room for bytes.size() values. Stored bytes are checked one by one because a
// bool object holding anything but 0 or 1 is undefined behaviour. Values before a bad byte have
// already been written when this throws.
void unpackBools( const std::vector<unsigned char> &bytes, bool *values,
                  const std::function<std::string()> &description )
{
    for( std::size_t i = 0; i < bytes.size(); ++i )
    {
        if( bytes[i] > 1 )
        {
            throw IOException( boost::format( "FileIndexedIO: %1% holds an invalid bool value" ) % description() );
        }
        values[i] = bytes[i] != 0;
    }
}

// Hashes 32-byte blocks over four lanes, folds the lanes into one, then adds the rest by 8-byte
// words and a last partial word. For 45 bytes that is one block, one word and 5 bytes. Words are
// taken in the machine's byte order, so the result depends on it.
std::uint64_t hashBytes( const void *data, std::uint64_t size )
{
    // Four lanes of 64-bit multiply-mix, so that hashing keeps up with
    // writing.
    const std::uint64_t m = 0xc6a4a7935bd1e995ull;
    // The multiplier is odd, so each step on k can be undone: for the same h, two different words
    // always give different results.
    auto mix = []( std::uint64_t h, std::uint64_t k )
    {
        const std::uint64_t m = 0xc6a4a7935bd1e995ull;
        k *= m;
        k ^= k >> 47;
        k *= m;
        return ( h ^ k ) * m;
    };
    const auto *p = static_cast<const unsigned char *>( data );
    // The size goes into the first lane, so inputs that differ only in the number of trailing zero
    // bytes start from different values.
    std::uint64_t lanes[4] = { 0x9e3779b97f4a7c15ull ^ ( size * m ), 0x632be59bd9b4e019ull, 0x85ebca6b27d4eb4full,
                               0xc2b2ae3d27d4eb4full };
    std::uint64_t n = size;
    while( n >= 32 )
    {
        std::uint64_t k[4];
        std::memcpy( k, p, 32 );
        for( int i = 0; i < 4; ++i )
        {
            lanes[i] = mix( lanes[i], k[i] );
        }
        p += 32;
        n -= 32;
    }
    // The lanes are folded one after another, so swapping the contents of two lanes changes the
    // result. Below 32 bytes they still hold their starting values.
    std::uint64_t h = mix( mix( mix( lanes[0], lanes[1] ), lanes[2] ), lanes[3] );
    while( n >= 8 )
    {
        std::uint64_t k;
        std::memcpy( &k, p, 8 );
        h = mix( h, k );
        p += 8;
        n -= 8;
    }
    if( n )
    {
        // Starts at zero, as only n of its 8 bytes are filled from the data.
        std::uint64_t k = 0;
        std::memcpy( &k, p, static_cast<std::size_t>( n ) );
        h = mix( h, k );
    }
    // Multiplication carries changes only towards the higher bits; the shifts bring them back
    // down, so that the low bits depend on the whole value too.
    h ^= h >> 47;
    h *= m;
    h ^= h >> 47;
    return h;
}

// Adds to the calling thread's own counter, without a lock or an atomic.
void NameTable::countComparisons( std::uint64_t n )
{
    g_nameComparisons += n;
}

} // namespace FileIndexedIOFormat

// Gives the running total of the calling thread, which is not reset here. To measure some lookups,
// take the difference of two calls made on the thread that does them.
std::uint64_t FileIndexedIO::nameComparisons()
{
    return FileIndexedIOFormat::g_nameComparisons;
}

} // namespace Tamrel
