// The file implementation of `IndexedIO`, used for scene caches (".scc").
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
//
// Reading. Opening reads the header, then streams once through the index to
// check all of it (every count and length against the bytes that remain
// before anything is allocated, every block inside the data area, every
// directory inside exactly one directory listed before it, so the tree
// cannot hold cycles or shared children), keeping only the names and where
// every 16th directory starts. A directory's entries are decoded from the
// index when it is first used and forgotten when no handle uses it any more,
// but for a small cache of the ones used last; so a store holds what its
// readers are on, not the whole tree, whatever the size of the file. Values
// are read on demand, one read per value, straight into the caller's array
// for numeric types; scalars live in the index. A store opened for reading
// holds its file open only while the pool of open files (below) lets it, and
// reopens it for a read when it was closed, after checking that it is still
// the same file.
//
// Writing streams every value block into a temporary file next to the
// target as it is written; a block whose bytes equal an earlier one's (found
// by a hash, then compared byte for byte) is not written again, its entry
// points at the earlier one. A directory that no handle uses and whose
// sub-directories are all done with is done with too: its entries are
// encoded as they will stand in the index and go to a spool (another
// temporary file, already unlinked), and it leaves memory; asking for it
// again reads it back. So a writer holds the directories it is still
// writing, not every one it wrote. Commit writes the index after the
// blocks: first the directories still in memory, breadth first, then the
// spooled ones, newest first, which lists every parent before its children
// (a directory is spooled only after its children). Then it writes the
// header, syncs and renames the temporary file over the target. Until the
// rename the target is untouched, so a failed commit never leaves a partial
// file in its place. A store opened to append reads the whole index into
// memory, and copies the old file's blocks, at their offsets, into the new
// one before its first change.

#include "Tamrel/FileIndexedIO.h"
#include "Tamrel/IndexedIO.h"

#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if !defined( __BYTE_ORDER__ ) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "FileIndexedIO stores values in the machine's byte order and needs a little-endian machine"
#endif

namespace Tamrel
{

namespace
{

using DataType = IndexedIO::DataType;

const unsigned char g_magic[8] = { 0x89, 'T', 'S', 'C', 'C', '\r', '\n', 0x1a };
const std::uint32_t g_version = 1;
const std::uint64_t g_headerSize = 32;
const char *const g_context = "FileIndexedIO";
// Directories with more entries than this get a hash map for lookups;
// smaller ones are searched linearly, which is faster for them since
// interned names compare by pointer.
const std::size_t g_linearLookupLimit = 16;
// The smallest encoded entry: name number, type code and one uint64.
const std::uint64_t g_minEntrySize = 4 + 1 + 8;
const std::size_t g_copyBufferSize = 4 << 20;
const std::size_t g_indexBufferSize = 1 << 20;
// A store opened for reading remembers where every this many directories
// start in the index, and finds the others by skipping from there.
const std::uint64_t g_checkpointInterval = 16;
// The index of a store opened for reading is read in chunks of this size,
// the last few of which are kept.
const std::size_t g_chunkSize = 64 << 10;
const std::size_t g_numChunks = 32;
// The directories of a store opened for reading that no handle uses are
// kept up to about this many bytes, for readers that come back to them
// (those only their sub-directories keep count too).
const std::size_t g_unusedDirectoryBytes = 16 << 20;
// Spooled directories are gathered into writes of about this size.
const std::size_t g_spoolBufferSize = 1 << 20;
// The hashes of at most this many blocks are kept to find blocks written
// twice; past that, newer blocks take the places of older ones.
const std::size_t g_maxKnownBlocks = std::size_t( 1 ) << 20;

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

// Indexed by `IndexedIO::DataType`; `Invalid` stands for directories.
// clang-format off
const TypeInfo g_typeInfo[] = {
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
const unsigned g_numTypeCodes = sizeof( g_typeInfo ) / sizeof( g_typeInfo[0] );
static_assert( g_numTypeCodes == IndexedIO::BoolArray + 1, "a type of IndexedIO has no storage description" );

const TypeInfo &typeInfo( DataType type )
{
    return g_typeInfo[type];
}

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

std::string errnoText( int error )
{
    return std::system_category().message( error );
}

// Where the bytes of a value, or a directory's entries, are.
enum class Where : unsigned char
{
    Nowhere,
    Inline,  // a scalar's bytes, in `Item::word()`
    Block,   // a block of the data area, at `offset`
    Memory,  // a directory held in memory, `Item::directory()`
    Spooled, // a directory in the spool: record `word()`, at `offset`
    Indexed, // a directory of the index of the file read: number `word()`
};

struct Node;

// One entry of a directory. A store holds some thirty of them for every
// location of a scene cache, so what only one kind of entry needs shares a
// word: the child of a directory, the bytes of an inline scalar, the element
// count of an array.
struct Item
{
    InternedString name;
    DataType type = IndexedIO::Invalid;
    Where where = Where::Nowhere;
    // A block: where in the data area; a spooled directory: where in the
    // spool.
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    bool isDirectory() const { return type == IndexedIO::Invalid; }
    // The directory in memory; null for any other entry.
    Node *directory() const { return isDirectory() && where == Where::Memory ? m_directory : nullptr; }
    void setDirectory( Node *node )
    {
        type = IndexedIO::Invalid;
        where = Where::Memory;
        m_directory = node;
    }
    void setSpooled( std::uint64_t record, std::uint64_t spoolOffset, std::uint64_t spoolSize )
    {
        type = IndexedIO::Invalid;
        where = Where::Spooled;
        m_word = record;
        offset = spoolOffset;
        size = spoolSize;
    }
    void setIndexed( std::uint64_t number )
    {
        type = IndexedIO::Invalid;
        where = Where::Indexed;
        m_word = number;
    }
    // The record or directory number of a directory not in memory, the
    // bytes of an inline scalar (low first).
    std::uint64_t word() const { return m_word; }
    std::uint64_t &inlineValue() { return m_word; }
    std::uint64_t inlineValue() const { return m_word; }
    // The number of elements of an array, 0 for any other entry.
    std::uint64_t count() const
    {
        const Kind kind = typeInfo( type ).kind;
        return kind == Kind::NumericArray || kind == Kind::StringArray ? m_word : 0;
    }
    void setCount( std::uint64_t count ) { m_word = count; }

  private:
    union
    {
        Node *m_directory;
        std::uint64_t m_word = 0;
    };
};
static_assert( sizeof( Item ) <= 40, "Item has grown: a store holds millions of them" );

// Where a spooled directory was read back from.
struct SpoolRecord
{
    std::uint64_t record = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool valid = false;
};

// A directory in memory. It stays while a handle uses it (`handles`) or one
// of its sub-directories is in memory (`liveChildren`), which keeps every
// node's parent alive; otherwise a writable store spools it and a read-only
// one keeps it for a while in a cache of unused directories.
struct Node
{
    InternedString name;
    Node *parent = nullptr;
    std::vector<Item> items;
    // Made only for directories of many entries: most directories hold a
    // few, and a scene cache holds a dozen directories per location.
    std::unique_ptr<std::unordered_map<InternedString, std::size_t>> lookup;
    std::size_t handles = 0;
    std::size_t liveChildren = 0;
    bool removed = false;
    // Writing: changed since it was read back from the spool, which
    // `original` says where.
    bool modified = false;
    SpoolRecord original;
    // Reading: the directory's number in the index, and its place in the
    // cache of unused directories.
    std::uint64_t number = 0;
    Node *newer = nullptr;
    Node *older = nullptr;
    bool unused = false;

    const Item *find( const InternedString &n ) const
    {
        if( lookup )
        {
            auto it = lookup->find( n );
            return it == lookup->end() ? nullptr : &items[it->second];
        }
        for( const Item &item : items )
        {
            if( item.name == n )
            {
                return &item;
            }
        }
        return nullptr;
    }

    Item *find( const InternedString &n ) { return const_cast<Item *>( static_cast<const Node *>( this )->find( n ) ); }

    // The caller has checked that no entry has this name.
    Item &add( Item item )
    {
        items.push_back( std::move( item ) );
        if( lookup )
        {
            lookup->emplace( items.back().name, items.size() - 1 );
        }
        else if( items.size() > g_linearLookupLimit )
        {
            rebuildLookup();
        }
        return items.back();
    }

    void erase( const Item *item )
    {
        items.erase( items.begin() + ( item - items.data() ) );
        lookup.reset();
        if( items.size() > g_linearLookupLimit )
        {
            rebuildLookup();
        }
    }

    void rebuildLookup()
    {
        lookup = std::make_unique<std::unordered_map<InternedString, std::size_t>>();
        lookup->reserve( items.size() );
        for( std::size_t i = 0; i < items.size(); ++i )
        {
            lookup->emplace( items[i].name, i );
        }
    }

    // Roughly what it holds, for the cache of unused directories.
    std::size_t bytes() const
    {
        return sizeof( Node ) + items.capacity() * sizeof( Item ) + ( lookup ? lookup->size() * 32 : 0 );
    }
};

std::string pathText( const Node *node )
{
    std::vector<const Node *> chain;
    for( const Node *n = node; n && n->parent; n = n->parent )
    {
        chain.push_back( n );
    }
    if( chain.empty() )
    {
        return "/";
    }
    std::string result;
    for( auto it = chain.rbegin(); it != chain.rend(); ++it )
    {
        result += "/";
        result += ( *it )->name.string();
    }
    return result;
}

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
    void reset( int fd )
    {
        if( m_fd >= 0 )
        {
            ::close( m_fd );
        }
        m_fd = fd;
    }

  private:
    int m_fd = -1;
};

// Reads exactly `size` bytes at `offset`. pread keeps no file position, so
// any number of threads may read one descriptor at once.
void readExactly( int fd, void *buffer, std::uint64_t size, std::uint64_t offset, const std::string &fileName )
{
    char *p = static_cast<char *>( buffer );
    while( size )
    {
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
        if( n == 0 )
        {
            throw IOException( boost::format( "FileIndexedIO: error writing \"%1%\": no bytes written" ) % fileName );
        }
        p += n;
        size -= static_cast<std::uint64_t>( n );
        offset += static_cast<std::uint64_t>( n );
    }
}

// The pool of open files of stores opened for reading.
//
// Each such store owns a `PooledFile`: its name, the identity of the file
// first opened, and a descriptor that the pool may close whenever no read
// is using it. Reads take a lease, which keeps the descriptor open while
// they run; taking one is a compare-and-swap on one word holding the
// "open" bit and the number of leases, so reads of an open file take no
// lock and any number of threads read at once, as before. Closing swaps the
// word from "open, no leases" to "closed", which no lease can slip past.
//
// The pool picks the file to close with the clock algorithm, an
// approximation of least recently used: each lease marks its file, and the
// pool's hand walks round the open files, unmarking marked ones and closing
// the first unmarked one that no read is using. Opening a file, evicting
// and counting happen under the pool's lock; reopening a closed file also
// holds that file's own lock, so that one thread reopens it while the
// others wait for it.

const std::size_t g_defaultMaxOpenFiles = 256;
const char *const g_maxOpenFilesVariable = "TAMREL_INDEXEDIO_MAX_OPEN_FILES";

class PooledFile;

class DescriptorPool
{
  public:
    // Never destroyed: stores held by other static objects may close after
    // this file's statics are gone.
    static DescriptorPool &instance()
    {
        static DescriptorPool *const g_pool = new DescriptorPool;
        return *g_pool;
    }

    std::size_t limit() const { return m_limit.load( std::memory_order_relaxed ); }
    std::size_t numOpen() const { return m_numOpen.load( std::memory_order_relaxed ); }

    void setLimit( std::size_t count )
    {
        if( count == 0 )
        {
            throw InvalidArgumentException( "FileIndexedIO: the number of open files must be at least 1" );
        }
        m_limit.store( count, std::memory_order_relaxed );
        trim();
    }

    // Counts a file about to be opened, closing others to make room.
    void reserve()
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        while( m_numOpen.load( std::memory_order_relaxed ) >= limit() && evictOne() )
        {
        }
        m_numOpen.fetch_add( 1, std::memory_order_relaxed );
    }

    // Undoes `reserve` for a file that did not open.
    void unreserve() { m_numOpen.fetch_sub( 1, std::memory_order_relaxed ); }

    // Lists a file that has opened (and was reserved).
    void add( PooledFile *file );
    // Forgets a file that closes itself; returns its descriptor, or -1.
    int remove( PooledFile *file );

    // Closes one open file that no read uses, for an open that failed for
    // want of descriptors. False when there is none.
    bool closeOne()
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        return evictOne();
    }

    // Closes unused files while more are open than the limit, which happens
    // when every open file was in use as another opened.
    void trim()
    {
        if( numOpen() <= limit() )
        {
            return;
        }
        std::lock_guard<std::mutex> lock( m_mutex );
        while( m_numOpen.load( std::memory_order_relaxed ) > limit() && evictOne() )
        {
        }
    }

  private:
    DescriptorPool() : m_hand( m_open.end() ) { m_limit.store( initialLimit(), std::memory_order_relaxed ); }

    static std::size_t initialLimit()
    {
        const char *text = std::getenv( g_maxOpenFilesVariable );
        if( !text || !*text )
        {
            return g_defaultMaxOpenFiles;
        }
        char *end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull( text, &end, 10 );
        if( errno || *end || value == 0 || text[0] == '-' || value > std::numeric_limits<std::size_t>::max() )
        {
            msg( MessageLevel::Warning, g_context,
                 boost::format( "%1% is \"%2%\", not a positive whole number: keeping at most %3% files open" ) %
                     g_maxOpenFilesVariable % text % g_defaultMaxOpenFiles );
            return g_defaultMaxOpenFiles;
        }
        return static_cast<std::size_t>( value );
    }

    // The caller holds the lock.
    bool evictOne();

    std::mutex m_mutex;
    std::list<PooledFile *> m_open;
    std::list<PooledFile *>::iterator m_hand;
    std::atomic<std::size_t> m_numOpen{ 0 };
    std::atomic<std::size_t> m_limit{ g_defaultMaxOpenFiles };
};

struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedSeconds = 0;
    long modifiedNanoseconds = 0;

    explicit FileIdentity( const struct stat &st )
        : device( st.st_dev ), inode( st.st_ino ), size( st.st_size ), modifiedSeconds( st.st_mtim.tv_sec ),
          modifiedNanoseconds( st.st_mtim.tv_nsec )
    {
    }
    FileIdentity() = default;

    bool operator==( const FileIdentity &o ) const
    {
        return device == o.device && inode == o.inode && size == o.size && modifiedSeconds == o.modifiedSeconds &&
               modifiedNanoseconds == o.modifiedNanoseconds;
    }
    bool operator!=( const FileIdentity &o ) const { return !( *this == o ); }
};

// The file of a store opened for reading.
class PooledFile
{
  public:
    // A read's hold on the descriptor, which stays open until it ends.
    class Lease
    {
      public:
        explicit Lease( const PooledFile &file ) : m_file( file ), m_fd( file.acquire() ) {}
        Lease( const Lease & ) = delete;
        Lease &operator=( const Lease & ) = delete;
        ~Lease() { m_file.release(); }
        int fd() const { return m_fd; }

      private:
        const PooledFile &m_file;
        int m_fd;
    };

    // Opens `fileName`; throws `IOException` when it cannot be opened or is
    // not a regular file.
    explicit PooledFile( const std::string &fileName ) : m_fileName( fileName )
    {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute( fileName, error );
        // Reopened by its absolute name, in case the working directory
        // changes.
        m_openName = error ? fileName : absolute.string();
        struct stat st;
        FileDescriptor fd = openDescriptor( st, false );
        m_identity = FileIdentity( st );
        m_fd.store( fd.release(), std::memory_order_relaxed );
        m_state.store( g_openBit, std::memory_order_release );
        DescriptorPool::instance().add( this );
    }

    ~PooledFile()
    {
        const int fd = DescriptorPool::instance().remove( this );
        if( fd >= 0 )
        {
            ::close( fd );
        }
    }

    PooledFile( const PooledFile & ) = delete;
    PooledFile &operator=( const PooledFile & ) = delete;

    std::uint64_t size() const { return static_cast<std::uint64_t>( m_identity.size ); }

  private:
    friend class DescriptorPool;

    static constexpr std::uint64_t g_openBit = 1;
    static constexpr std::uint64_t g_oneLease = 2;

    // The descriptor for a new lease, opened again when the pool closed
    // it.
    int acquire() const
    {
        const int fd = tryAcquire();
        if( fd >= 0 )
        {
            return fd;
        }
        std::lock_guard<std::mutex> lock( m_reopenMutex );
        // Another thread may have reopened it meanwhile.
        const int reopened = tryAcquire();
        if( reopened >= 0 )
        {
            return reopened;
        }
        struct stat st;
        FileDescriptor descriptor = openDescriptor( st, true );
        if( FileIdentity( st ) != m_identity )
        {
            DescriptorPool::instance().unreserve();
            throw IOException( boost::format( "FileIndexedIO: \"%1%\" has changed since it was opened (it was "
                                              "replaced or written to); open it again to read it" ) %
                               m_fileName );
        }
        const int raw = descriptor.release();
        m_fd.store( raw, std::memory_order_relaxed );
        m_referenced.store( true, std::memory_order_relaxed );
        // Open, with the new lease.
        m_state.store( g_openBit + g_oneLease, std::memory_order_release );
        DescriptorPool::instance().add( const_cast<PooledFile *>( this ) );
        return raw;
    }

    // A new lease's descriptor when the file is open, or -1.
    int tryAcquire() const
    {
        std::uint64_t state = m_state.load( std::memory_order_acquire );
        while( state & g_openBit )
        {
            if( m_state.compare_exchange_weak( state, state + g_oneLease, std::memory_order_acquire,
                                               std::memory_order_acquire ) )
            {
                if( !m_referenced.load( std::memory_order_relaxed ) )
                {
                    m_referenced.store( true, std::memory_order_relaxed );
                }
                return m_fd.load( std::memory_order_relaxed );
            }
        }
        return -1;
    }

    void release() const
    {
        m_state.fetch_sub( g_oneLease, std::memory_order_release );
        DescriptorPool::instance().trim();
    }

    // Called by the pool, under its lock: closes the file when it is open
    // and unused, and returns its descriptor; otherwise -1.
    int tryClose()
    {
        std::uint64_t idle = g_openBit;
        if( !m_state.compare_exchange_strong( idle, 0, std::memory_order_acq_rel, std::memory_order_relaxed ) )
        {
            return -1;
        }
        return m_fd.exchange( -1, std::memory_order_relaxed );
    }

    // Opens the file under a reserved place in the pool, released again if
    // it fails.
    FileDescriptor openDescriptor( struct stat &st, bool reopening ) const
    {
        DescriptorPool &pool = DescriptorPool::instance();
        pool.reserve();
        int fd;
        // O_NONBLOCK keeps a FIFO from blocking the open; it is rejected
        // below.
        while( ( fd = ::open( m_openName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK ) ) < 0 )
        {
            const int error = errno;
            if( error == EINTR || ( ( error == EMFILE || error == ENFILE ) && pool.closeOne() ) )
            {
                continue;
            }
            pool.unreserve();
            if( reopening && error == ENOENT )
            {
                throw IOException( boost::format( "FileIndexedIO: \"%1%\" was removed or renamed since it was "
                                                  "opened" ) %
                                   m_fileName );
            }
            throw IOException( boost::format( "FileIndexedIO: cannot open \"%1%\": %2%" ) % m_fileName %
                               errnoText( error ) );
        }
        FileDescriptor result( fd );
        if( ::fstat( fd, &st ) != 0 )
        {
            const int error = errno;
            pool.unreserve();
            throw IOException( boost::format( "FileIndexedIO: cannot open \"%1%\": %2%" ) % m_fileName %
                               errnoText( error ) );
        }
        if( !S_ISREG( st.st_mode ) )
        {
            pool.unreserve();
            throw IOException( boost::format( "FileIndexedIO: cannot open \"%1%\": it is not a regular file" ) %
                               m_fileName );
        }
        return result;
    }

    std::string m_fileName;
    std::string m_openName;
    FileIdentity m_identity;
    // The open bit and the number of leases times two.
    mutable std::atomic<std::uint64_t> m_state{ 0 };
    mutable std::atomic<int> m_fd{ -1 };
    mutable std::atomic<bool> m_referenced{ true };
    mutable std::mutex m_reopenMutex;
    // The pool's record, under the pool's lock.
    std::list<PooledFile *>::iterator m_position;
    bool m_listed = false;
};

void DescriptorPool::add( PooledFile *file )
{
    std::lock_guard<std::mutex> lock( m_mutex );
    // Behind the hand: the last to be looked at.
    file->m_position = m_open.insert( m_hand, file );
    file->m_listed = true;
}

int DescriptorPool::remove( PooledFile *file )
{
    std::lock_guard<std::mutex> lock( m_mutex );
    if( !file->m_listed )
    {
        return -1;
    }
    if( m_hand == file->m_position )
    {
        ++m_hand;
    }
    m_open.erase( file->m_position );
    file->m_listed = false;
    m_numOpen.fetch_sub( 1, std::memory_order_relaxed );
    return file->m_fd.exchange( -1, std::memory_order_relaxed );
}

bool DescriptorPool::evictOne()
{
    // Twice round: the first pass may only unmark.
    for( std::size_t step = 0, steps = 2 * m_open.size(); step < steps; ++step )
    {
        if( m_hand == m_open.end() )
        {
            m_hand = m_open.begin();
        }
        PooledFile *file = *m_hand;
        if( file->m_referenced.load( std::memory_order_relaxed ) )
        {
            file->m_referenced.store( false, std::memory_order_relaxed );
            ++m_hand;
            continue;
        }
        const int fd = file->tryClose();
        if( fd < 0 )
        {
            // In use by a read.
            ++m_hand;
            continue;
        }
        m_hand = m_open.erase( m_hand );
        file->m_listed = false;
        m_numOpen.fetch_sub( 1, std::memory_order_relaxed );
        ::close( fd );
        return true;
    }
    return false;
}

// Bounds-checked decoding of the index.
class IndexReader
{
  public:
    IndexReader( const unsigned char *data, std::uint64_t size, const std::string &fileName )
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

    const unsigned char *bytes( std::uint64_t size, const char *what )
    {
        if( size > remaining() )
        {
            fail( boost::format( "the index ends in the middle of %1%" ) % what );
        }
        const unsigned char *result = m_p;
        m_p += size;
        return result;
    }

    [[noreturn]] void fail( const boost::format &text ) const { fail( text.str() ); }
    [[noreturn]] void fail( const std::string &text ) const
    {
        throw IOException( boost::format( "FileIndexedIO: \"%1%\" is corrupted: %2%" ) % m_fileName % text );
    }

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
    IndexFileWriter( int fd, std::uint64_t offset, const std::string &fileName )
        : m_fd( fd ), m_offset( offset ), m_fileName( fileName )
    {
        m_buffer.reserve( g_indexBufferSize );
    }

    template<typename T>
    void value( T v )
    {
        if( m_buffer.size() + sizeof( T ) > g_indexBufferSize )
        {
            flush();
        }
        IndexWriter::value( v );
    }
    void bytes( const void *data, std::size_t size )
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
    void flush()
    {
        writeExactly( m_fd, m_buffer.data(), m_buffer.size(), m_offset + m_written, m_fileName );
        m_written += m_buffer.size();
        m_buffer.clear();
    }
    // The bytes written so far, those still buffered included.
    std::uint64_t size() const { return m_written + m_buffer.size(); }

  private:
    int m_fd;
    std::uint64_t m_offset;
    const std::string &m_fileName;
    std::uint64_t m_written = 0;
};

// Bounds-checked decoding of a stretch of a file, fetched in spans: the
// index of a store is read this way, whole at open and a directory at a
// time later, without being held in memory.
class IndexCursor
{
  public:
    // The bytes from `position` on, at least one while any remain.
    using Fetch = std::function<std::pair<const unsigned char *, std::size_t>( std::uint64_t position )>;

    IndexCursor( Fetch fetch, std::uint64_t begin, std::uint64_t end, const std::string &fileName )
        : m_fetch( std::move( fetch ) ), m_position( begin ), m_end( end ), m_fileName( fileName )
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

    void skip( std::uint64_t size, const char *what ) { move( size, what, nullptr ); }

    [[noreturn]] void fail( const boost::format &text ) const { fail( text.str() ); }
    [[noreturn]] void fail( const std::string &text ) const
    {
        throw IOException( boost::format( "FileIndexedIO: \"%1%\" is corrupted: %2%" ) % m_fileName % text );
    }

  private:
    void move( std::uint64_t size, const char *what, unsigned char *destination )
    {
        if( size > remaining() )
        {
            fail( boost::format( "the index ends in the middle of %1%" ) % what );
        }
        while( size )
        {
            if( m_p == m_spanEnd )
            {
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

    Fetch m_fetch;
    std::uint64_t m_position;
    std::uint64_t m_end;
    const std::string &m_fileName;
    const unsigned char *m_p = nullptr;
    const unsigned char *m_spanEnd = nullptr;
};

// The payload of a value entry, as the index and the spool hold it.
template<typename Writer>
void encodeValue( Writer &w, const Item &item )
{
    switch( typeInfo( item.type ).kind )
    {
    case Kind::Directory:
        break;
    case Kind::InlineScalar:
        w.template value<std::uint64_t>( item.inlineValue() );
        break;
    case Kind::String:
        w.template value<std::uint64_t>( item.offset );
        w.template value<std::uint64_t>( item.size );
        break;
    case Kind::NumericArray:
    case Kind::StringArray:
        w.template value<std::uint64_t>( item.count() );
        w.template value<std::uint64_t>( item.offset );
        w.template value<std::uint64_t>( item.size );
        break;
    }
}

// The size of an entry's payload in the index, by its type code.
std::uint64_t payloadSize( std::uint8_t typeCode )
{
    switch( typeInfo( static_cast<DataType>( typeCode ) ).kind )
    {
    case Kind::Directory:
    case Kind::InlineScalar:
        return 8;
    case Kind::String:
        return 16;
    case Kind::NumericArray:
    case Kind::StringArray:
        return 24;
    }
    return 0;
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
// can be wrong in; a directory comes back `Indexed`. `where` gives the
// directory's path for messages (only worked out when one is needed).
template<typename PathOf>
void decodeEntry( IndexCursor &r, const IndexLayout &layout, std::uint64_t d, Item &item, PathOf &&where )
{
    const auto nameIndex = r.value<std::uint32_t>( "an entry" );
    if( nameIndex >= layout.names.size() )
    {
        r.fail( boost::format( "an entry of \"%1%\" uses name %2% of %3%" ) % where() % nameIndex %
                layout.names.size() );
    }
    item.name = layout.names[nameIndex];
    const auto typeCode = r.value<std::uint8_t>( "an entry" );
    if( typeCode >= g_numTypeCodes )
    {
        r.fail( boost::format( "entry \"%1%\" in \"%2%\" has the invalid type code %3%" ) % item.name % where() %
                unsigned( typeCode ) );
    }
    item.type = static_cast<DataType>( typeCode );
    const TypeInfo &info = typeInfo( item.type );
    auto checkBlock = [&]()
    {
        item.offset = r.value<std::uint64_t>( "an entry" );
        item.size = r.value<std::uint64_t>( "an entry" );
        if( item.offset < g_headerSize || item.offset > layout.indexOffset ||
            item.size > layout.indexOffset - item.offset )
        {
            r.fail( boost::format( "the data of entry \"%1%\" in \"%2%\" (offset %3%, %4% bytes) lies outside "
                                   "the data area (bytes %5% to %6%)" ) %
                    item.name % where() % item.offset % item.size % g_headerSize % layout.indexOffset );
        }
        item.where = Where::Block;
    };
    switch( info.kind )
    {
    case Kind::Directory:
    {
        const auto child = r.value<std::uint64_t>( "an entry" );
        if( child <= d || child >= layout.directoryCount )
        {
            r.fail( boost::format( "entry \"%1%\" in \"%2%\" (directory %3%) refers to directory %4%, which "
                                   "would make a cycle or does not exist" ) %
                    item.name % where() % d % child );
        }
        item.setIndexed( child );
        break;
    }
    case Kind::InlineScalar:
    {
        item.inlineValue() = r.value<std::uint64_t>( "an entry" );
        item.where = Where::Inline;
        item.size = info.elementSize;
        const bool spareBitsSet = info.elementSize < 8 && ( item.inlineValue() >> ( 8 * info.elementSize ) );
        const bool badBool = item.type == IndexedIO::Bool && item.inlineValue() > 1;
        if( spareBitsSet || badBool )
        {
            r.fail( boost::format( "entry \"%1%\" in \"%2%\" holds an invalid %3% value" ) % item.name % where() %
                    info.name );
        }
        break;
    }
    case Kind::String:
        checkBlock();
        break;
    case Kind::NumericArray:
    case Kind::StringArray:
    {
        item.setCount( r.value<std::uint64_t>( "an entry" ) );
        checkBlock();
        const bool bad = info.kind == Kind::NumericArray ? ( item.count() > item.size / info.elementSize ||
                                                             item.count() * info.elementSize != item.size )
                                                         : item.count() > item.size / 4;
        if( bad )
        {
            r.fail( boost::format( "entry \"%1%\" in \"%2%\" claims %3% elements of type %4% in %5% bytes" ) %
                    item.name % where() % item.count() % info.name % item.size );
        }
        break;
    }
    }
}

// A 64-bit hash of a block's bytes, to find blocks written twice (which
// are then compared byte for byte): four lanes of 64-bit multiply-mix, so
// that hashing keeps up with writing.
std::uint64_t hashBytes( const void *data, std::uint64_t size )
{
    const std::uint64_t m = 0xc6a4a7935bd1e995ull;
    auto mix = []( std::uint64_t h, std::uint64_t k )
    {
        const std::uint64_t m = 0xc6a4a7935bd1e995ull;
        k *= m;
        k ^= k >> 47;
        k *= m;
        return ( h ^ k ) * m;
    };
    const auto *p = static_cast<const unsigned char *>( data );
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
        std::uint64_t k = 0;
        std::memcpy( &k, p, static_cast<std::size_t>( n ) );
        h = mix( h, k );
    }
    h ^= h >> 47;
    h *= m;
    h ^= h >> 47;
    return h;
}

// The blocks written so far, by hash, so that a block with the same bytes
// as one of them points at it instead of being written again. A cache: when
// full, new blocks take the places of old ones.
class KnownBlocks
{
  public:
    // The offset of a known block of `size` bytes and hash `hash` for which
    // `same` holds, or nullptr.
    template<typename Same>
    const std::uint64_t *find( std::uint64_t hash, std::uint64_t size, Same &&same ) const
    {
        if( m_slots.empty() )
        {
            return nullptr;
        }
        for( std::size_t i = 0, s = slotOf( hash ); i < g_probes; ++i, s = ( s + 1 ) & ( m_slots.size() - 1 ) )
        {
            const Slot &slot = m_slots[s];
            if( !slot.size )
            {
                return nullptr;
            }
            if( slot.hash == hash && slot.size == size && same( slot.offset ) )
            {
                return &slot.offset;
            }
        }
        return nullptr;
    }

    void insert( std::uint64_t hash, std::uint64_t offset, std::uint64_t size )
    {
        if( ( m_count + 1 ) * 2 > m_slots.size() && m_slots.size() < g_maxKnownBlocks )
        {
            grow();
        }
        std::size_t s = slotOf( hash );
        for( std::size_t i = 0; i < g_probes; ++i, s = ( s + 1 ) & ( m_slots.size() - 1 ) )
        {
            if( !m_slots[s].size )
            {
                m_slots[s] = { hash, offset, size };
                ++m_count;
                return;
            }
        }
        m_slots[slotOf( hash )] = { hash, offset, size };
    }

  private:
    struct Slot
    {
        std::uint64_t hash = 0;
        std::uint64_t offset = 0;
        std::uint64_t size = 0; // 0 for a free slot: empty blocks are not kept
    };
    static constexpr std::size_t g_probes = 8;

    std::size_t slotOf( std::uint64_t hash ) const { return static_cast<std::size_t>( hash ) & ( m_slots.size() - 1 ); }

    void grow()
    {
        std::vector<Slot> old;
        old.swap( m_slots );
        m_slots.resize( old.empty() ? 1024 : old.size() * 2 );
        m_count = 0;
        for( const Slot &slot : old )
        {
            if( slot.size )
            {
                insert( slot.hash, slot.offset, slot.size );
            }
        }
    }

    std::vector<Slot> m_slots;
    std::size_t m_count = 0;
};

// The state shared by every handle of one open file.
class Store
{
  public:
    Store( const std::string &fileName, unsigned mode );
    ~Store();

    Store( const Store & ) = delete;
    Store &operator=( const Store & ) = delete;

    const std::string &fileName() const { return m_fileName; }
    unsigned mode() const { return m_mode; }
    bool writable() const { return m_mode != IndexedIO::Read; }
    Node *top() const { return m_top; }

    using Lock = std::unique_lock<std::mutex>;
    // Held for anything that finds, keeps or lets go of a directory, and
    // in a writable store for every access.
    Lock lock() const { return Lock( writable() ? m_mutex : m_nodesMutex ); }
    // Held for reading a directory's entries and values: a read-only store
    // never changes them, and needs none.
    Lock readLock() const { return writable() ? Lock( m_mutex ) : Lock( m_nodesMutex, std::defer_lock ); }

    // Under `lock()`. The directory of `item`, an entry of `parent`, in
    // memory and kept there for the caller, who lets it go with `unpin`.
    Node *child( Node *parent, Item &item );
    void pin( Node *node );
    void unpin( Node *node );
    // Lets go of a handle's directory, taking the lock.
    void release( Node *node )
    {
        const Lock l = lock();
        unpin( node );
    }

    void requireWritable( const Node *node, const InternedString &name ) const;
    // A new directory, pinned for the caller.
    Node *newDirectory( Node *parent, const InternedString &name );
    // Stores a new value block and fills in where it went.
    void writeBlock( Item &item, const void *data, std::uint64_t size );
    void readBlock( const Item &item, void *data ) const;
    void removeEntry( Node *node, const Item *item );
    void markDirty( Node *node )
    {
        node->modified = true;
        m_dirty = true;
    }
    void commit();
    void discard()
    {
        m_dirty = false;
        m_discarded = true;
        discardScratch();
    }

    FileIndexedIO::MemoryUse memoryUse() const;

  private:
    // Returns the size of the file, or false when it does not exist and
    // need not.
    bool openSource( bool mustExist, std::uint64_t &size );
    // Checks the header and the whole index; keeps the names and where
    // directories start, or, with `wholeTree`, every directory in memory.
    void load( int fd, std::uint64_t fileSize, bool wholeTree );
    // The path of directory `d` of the index, for messages: found by reading
    // the index again up to it, which was checked up to there.
    std::string indexedPath( int fd, std::uint64_t d ) const;
    Node *loadDirectory( std::uint64_t number, Node *parent, const InternedString &name );
    std::pair<const unsigned char *, std::size_t> fetchChunk( std::uint64_t position );
    // What to do with a directory no one uses any more.
    void settle( Node *node );
    void makeUnused( Node *node, bool newest );
    void unlinkUnused( Node *node );
    void evictUnused();
    void spool( Node *node );
    Node *revive( Node *parent, Item &item );
    void readSpool( std::uint64_t offset, std::uint64_t size, std::vector<unsigned char> &bytes ) const;
    template<typename Visit>
    void forEachSpooledRecord( Visit &&visit ) const;
    void killSpooled( const Item &item );
    void flushSpool();
    void ensureSpool();
    std::uint32_t nameNumber( const InternedString &name );
    void ensureScratch();
    void discardScratch() noexcept;
    bool sameBytes( std::uint64_t offset, const void *data, std::uint64_t size ) const;
    void deleteNodes() noexcept;

    std::string m_fileName;
    unsigned m_mode;
    // The file read from: pooled for a store opened for reading; held open
    // by a writable one, whose blocks it holds until they are copied into
    // the temporary file.
    std::unique_ptr<PooledFile> m_pooled;
    FileDescriptor m_source;
    std::uint64_t m_sourceDataEnd = 0;
    FileDescriptor m_scratch;
    std::string m_scratchName;
    std::uint64_t m_scratchEnd = 0;
    mode_t m_permissions = 0;
    bool m_keepPermissions = false;
    bool m_dirty = false;
    bool m_discarded = false;
    Node *m_top = nullptr;
    KnownBlocks m_knownBlocks;

    // Writing: the spool of directories done with, and the entry names'
    // numbers, shared by the spool and the index.
    FileDescriptor m_spool;
    std::vector<unsigned char> m_spoolBuffer;
    std::uint64_t m_spoolFlushed = 0;
    std::uint64_t m_spoolRecords = 0;
    // Records read back or removed, which the index leaves out.
    std::set<std::uint64_t> m_deadRecords;
    std::unordered_map<InternedString, std::uint32_t> m_nameNumbers;
    std::vector<InternedString> m_nameList;

    // Reading: the index, where every `g_checkpointInterval`th directory
    // starts in it, the directories in memory by number, the unused ones
    // newest first, and the last chunks of the index read.
    IndexLayout m_layout;
    std::vector<std::uint64_t> m_checkpoints;
    std::unordered_map<std::uint64_t, Node *> m_loaded;
    Node *m_newestUnused = nullptr;
    Node *m_oldestUnused = nullptr;
    // What the directories no handle uses hold, whether unused or kept
    // by a sub-directory.
    std::size_t m_idleBytes = 0;
    struct Chunk
    {
        std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t lastUse = 0;
        std::vector<unsigned char> bytes;
    };
    std::vector<Chunk> m_chunks;
    std::uint64_t m_chunkClock = 0;

    mutable std::mutex m_mutex;
    mutable std::mutex m_nodesMutex;
};

Store::Store( const std::string &fileName, unsigned mode ) : m_fileName( fileName ), m_mode( mode )
{
    if( mode != IndexedIO::Read && mode != IndexedIO::Write && mode != IndexedIO::Append )
    {
        throw IOException( boost::format( "FileIndexedIO: unsupported open mode %1% for \"%2%\" (use 1 to read, 2 to "
                                          "write or 4 to append)" ) %
                           mode % fileName );
    }
    try
    {
        switch( mode )
        {
        case IndexedIO::Read:
        {
            m_pooled = std::make_unique<PooledFile>( fileName );
            const PooledFile::Lease lease( *m_pooled );
            load( lease.fd(), m_pooled->size(), false );
            m_top = loadDirectory( 0, nullptr, InternedString() );
            break;
        }
        case IndexedIO::Append:
        {
            std::uint64_t size = 0;
            if( openSource( false, size ) )
            {
                load( m_source.get(), size, true );
            }
            else
            {
                m_top = new Node;
                m_dirty = true;
            }
            break;
        }
        default:
        {
            struct stat st;
            if( ::stat( fileName.c_str(), &st ) == 0 && !S_ISREG( st.st_mode ) )
            {
                throw IOException( boost::format( "FileIndexedIO: cannot write \"%1%\": it is not a regular file" ) %
                                   fileName );
            }
            m_top = new Node;
            m_dirty = true;
            // Made now so that an unwritable location fails at open.
            ensureScratch();
            break;
        }
        }
    }
    catch( ... )
    {
        deleteNodes();
        discardScratch();
        throw;
    }
    // The top stays for as long as the store.
    pin( m_top );
}

Store::~Store()
{
    if( m_dirty )
    {
        try
        {
            commit();
        }
        catch( const std::exception &e )
        {
            msg( MessageLevel::Error, g_context, e.what() );
        }
    }
    discardScratch();
    deleteNodes();
}

void Store::deleteNodes() noexcept
{
    if( !writable() )
    {
        for( auto &n : m_loaded )
        {
            delete n.second;
        }
        m_loaded.clear();
        m_top = nullptr;
        return;
    }
    // Every node in memory hangs from the top by `Memory` entries, but for
    // removed ones, which only handles hold, and no handle is left.
    std::vector<Node *> stack;
    if( m_top )
    {
        stack.push_back( m_top );
    }
    while( !stack.empty() )
    {
        Node *n = stack.back();
        stack.pop_back();
        for( const Item &item : n->items )
        {
            if( Node *c = item.directory() )
            {
                stack.push_back( c );
            }
        }
        delete n;
    }
    m_top = nullptr;
}

bool Store::openSource( bool mustExist, std::uint64_t &size )
{
    // O_NONBLOCK keeps a FIFO from blocking the open; it is rejected below.
    const int fd = ::open( m_fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK );
    if( fd < 0 )
    {
        const int error = errno;
        if( error == ENOENT && !mustExist )
        {
            return false;
        }
        throw IOException( boost::format( "FileIndexedIO: cannot open \"%1%\": %2%" ) % m_fileName %
                           errnoText( error ) );
    }
    m_source.reset( fd );
    struct stat st;
    if( ::fstat( fd, &st ) != 0 )
    {
        throw IOException( boost::format( "FileIndexedIO: cannot open \"%1%\": %2%" ) % m_fileName %
                           errnoText( errno ) );
    }
    if( !S_ISREG( st.st_mode ) )
    {
        throw IOException( boost::format( "FileIndexedIO: cannot open \"%1%\": it is not a regular file" ) %
                           m_fileName );
    }
    m_permissions = st.st_mode & 07777;
    m_keepPermissions = true;
    size = static_cast<std::uint64_t>( st.st_size );
    return true;
}

void Store::load( int fd, std::uint64_t fileSize, bool wholeTree )
{
    if( fileSize == 0 )
    {
        throw IOException( boost::format( "FileIndexedIO: \"%1%\" is empty" ) % m_fileName );
    }
    if( fileSize < g_headerSize )
    {
        throw IOException( boost::format( "FileIndexedIO: \"%1%\" is too short (%2% bytes) to be a scene cache" ) %
                           m_fileName % fileSize );
    }

    unsigned char header[g_headerSize];
    readExactly( fd, header, g_headerSize, 0, m_fileName );
    if( std::memcmp( header, g_magic, sizeof( g_magic ) ) != 0 )
    {
        throw IOException( boost::format( "FileIndexedIO: \"%1%\" is not a scene cache (wrong magic number)" ) %
                           m_fileName );
    }
    IndexReader headerReader( header + sizeof( g_magic ), g_headerSize - sizeof( g_magic ), m_fileName );
    const auto version = headerReader.value<std::uint32_t>( "the header" );
    if( version != g_version )
    {
        throw IOException( boost::format( "FileIndexedIO: \"%1%\" has format version %2%; only version %3% can be "
                                          "read" ) %
                           m_fileName % version % g_version );
    }
    if( headerReader.value<std::uint32_t>( "the header" ) != 0 )
    {
        headerReader.fail( "the reserved header field is not zero" );
    }
    const auto indexOffset = headerReader.value<std::uint64_t>( "the header" );
    const auto indexSize = headerReader.value<std::uint64_t>( "the header" );
    if( indexOffset < g_headerSize || indexOffset > fileSize || indexSize != fileSize - indexOffset )
    {
        headerReader.fail( boost::format( "the index (offset %1%, %2% bytes) does not end at the end of the file "
                                          "(%3% bytes; truncated?)" ) %
                           indexOffset % indexSize % fileSize );
    }
    m_layout.indexOffset = indexOffset;
    m_layout.indexEnd = fileSize;
    m_sourceDataEnd = indexOffset;

    // Streamed through a buffer of fixed size, whatever the index's size.
    std::vector<unsigned char> buffer;
    IndexCursor r(
        [&]( std::uint64_t position )
        {
            const std::uint64_t n = std::min<std::uint64_t>( g_indexBufferSize, fileSize - position );
            buffer.resize( static_cast<std::size_t>( n ) );
            readExactly( fd, buffer.data(), n, position, m_fileName );
            return std::make_pair<const unsigned char *, std::size_t>( buffer.data(), buffer.size() );
        },
        indexOffset, fileSize, m_fileName );

    const auto nameCount = r.value<std::uint64_t>( "the name count" );
    if( nameCount > r.remaining() / 4 )
    {
        r.fail( boost::format( "%1% names cannot fit in the %2% bytes left" ) % nameCount % r.remaining() );
    }
    std::vector<InternedString> &names = m_layout.names;
    names.reserve( static_cast<std::size_t>( nameCount ) );
    std::string text;
    for( std::uint64_t i = 0; i < nameCount; ++i )
    {
        const auto length = r.value<std::uint32_t>( "a name length" );
        if( length == 0 )
        {
            r.fail( boost::format( "name %1% is empty" ) % i );
        }
        if( length > r.remaining() )
        {
            r.fail( boost::format( "name %1% has length %2%, past the end of the index" ) % i % length );
        }
        text.resize( length );
        r.copy( &text[0], length, "a name" );
        names.emplace_back( text );
    }

    const auto directoryCount = r.value<std::uint64_t>( "the directory count" );
    if( directoryCount == 0 )
    {
        r.fail( "there is no top directory" );
    }
    if( directoryCount > r.remaining() / 8 )
    {
        r.fail( boost::format( "%1% directories cannot fit in the %2% bytes left" ) % directoryCount % r.remaining() );
    }
    m_layout.directoryCount = directoryCount;

    // One bit per directory: listed inside one before it.
    std::vector<bool> contained( static_cast<std::size_t>( directoryCount ), false );
    // With the whole tree, the nodes by number, until each is filled in.
    std::vector<Node *> nodes;
    if( wholeTree )
    {
        nodes.resize( static_cast<std::size_t>( directoryCount ), nullptr );
        m_top = nodes[0] = new Node;
    }
    else
    {
        m_checkpoints.reserve( static_cast<std::size_t>( directoryCount / g_checkpointInterval + 1 ) );
    }
    // The names of the directory being read, to find two alike.
    std::vector<InternedString> entryNames;
    std::unordered_map<InternedString, bool> manyNames;

    for( std::uint64_t d = 0; d < directoryCount; ++d )
    {
        auto where = [&]() { return indexedPath( fd, d ); };
        if( d && !contained[d] )
        {
            r.fail( boost::format( "directory %1% is not inside any directory listed before it" ) % d );
        }
        if( !wholeTree && d % g_checkpointInterval == 0 )
        {
            m_checkpoints.push_back( r.position() );
        }
        const auto entryCount = r.value<std::uint64_t>( "an entry count" );
        if( entryCount > r.remaining() / g_minEntrySize )
        {
            r.fail( boost::format( "directory \"%1%\" claims %2% entries, more than the %3% bytes left can hold" ) %
                    where() % entryCount % r.remaining() );
        }
        Node *node = wholeTree ? nodes[d] : nullptr;
        if( node )
        {
            node->items.reserve( static_cast<std::size_t>( entryCount ) );
        }
        entryNames.clear();
        // Not `clear()`: that empties every bucket the largest directory so
        // far made, for each directory after it (a scene's top directory of
        // 100,000 children, then millions of small ones); a new map has none.
        if( !manyNames.empty() )
        {
            manyNames = std::unordered_map<InternedString, bool>();
        }
        for( std::uint64_t e = 0; e < entryCount; ++e )
        {
            Item item;
            decodeEntry( r, m_layout, d, item, where );
            bool duplicate = false;
            if( entryCount <= g_linearLookupLimit )
            {
                duplicate = std::find( entryNames.begin(), entryNames.end(), item.name ) != entryNames.end();
                entryNames.push_back( item.name );
            }
            else
            {
                duplicate = !manyNames.emplace( item.name, true ).second;
            }
            if( duplicate )
            {
                r.fail( boost::format( "\"%1%\" holds two entries named \"%2%\"" ) % where() % item.name );
            }
            if( item.isDirectory() )
            {
                const std::uint64_t c = item.word();
                if( contained[c] )
                {
                    const std::string here = where();
                    const std::string childPath = indexedPath( fd, c );
                    r.fail( boost::format( "directory %1% is inside both \"%2%\" and \"%3%\"" ) % c %
                            childPath.substr( 0, std::max<std::size_t>( 1, childPath.rfind( '/' ) ) ) % here );
                }
                contained[c] = true;
                if( node )
                {
                    Node *childNode = new Node;
                    childNode->name = item.name;
                    childNode->parent = node;
                    nodes[c] = childNode;
                    item.setDirectory( childNode );
                    ++node->liveChildren;
                }
            }
            if( node )
            {
                node->add( std::move( item ) );
            }
        }
    }
    if( r.remaining() )
    {
        r.fail( boost::format( "%1% unexpected bytes follow the last directory of the index" ) % r.remaining() );
    }
}

std::string Store::indexedPath( int fd, std::uint64_t d ) const
{
    std::vector<unsigned char> buffer;
    IndexCursor r(
        [&]( std::uint64_t position )
        {
            const std::uint64_t n = std::min<std::uint64_t>( g_indexBufferSize, m_layout.indexEnd - position );
            buffer.resize( static_cast<std::size_t>( n ) );
            readExactly( fd, buffer.data(), n, position, m_fileName );
            return std::make_pair<const unsigned char *, std::size_t>( buffer.data(), buffer.size() );
        },
        m_layout.indexOffset, m_layout.indexEnd, m_fileName );
    // Each directory's parent and name, for those listed before `d`.
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint32_t>> parents;
    const auto nameCount = r.value<std::uint64_t>( "the name count" );
    for( std::uint64_t i = 0; i < nameCount; ++i )
    {
        r.skip( r.value<std::uint32_t>( "a name length" ), "a name" );
    }
    r.value<std::uint64_t>( "the directory count" );
    // The directories up to `d` may not all have been checked yet (a message
    // about `d` is being made while they are): an entry that cannot be
    // understood ends the search, and the path is what was found by then.
    bool readable = true;
    for( std::uint64_t dd = 0; readable && dd < d; ++dd )
    {
        const auto entryCount = r.value<std::uint64_t>( "an entry count" );
        for( std::uint64_t e = 0; readable && e < entryCount; ++e )
        {
            const auto name = r.value<std::uint32_t>( "an entry" );
            const auto typeCode = r.value<std::uint8_t>( "an entry" );
            if( typeCode >= g_numTypeCodes || name >= m_layout.names.size() )
            {
                readable = false;
            }
            else if( typeCode == IndexedIO::Invalid )
            {
                parents[r.value<std::uint64_t>( "an entry" )] = { dd, name };
            }
            else
            {
                r.skip( payloadSize( typeCode ), "an entry" );
            }
        }
    }
    std::vector<std::uint32_t> chain;
    // Unchecked directories can hold each other: no chain is longer than
    // the directories found.
    for( auto it = parents.find( d ); it != parents.end() && chain.size() <= parents.size();
         it = parents.find( it->second.first ) )
    {
        chain.push_back( it->second.second );
    }
    std::string result;
    for( auto it = chain.rbegin(); it != chain.rend(); ++it )
    {
        result += "/";
        result += m_layout.names[*it].string();
    }
    return result.empty() ? "/" : result;
}

std::pair<const unsigned char *, std::size_t> Store::fetchChunk( std::uint64_t position )
{
    if( m_chunks.empty() )
    {
        m_chunks.resize( g_numChunks );
    }
    const std::uint64_t index = position / g_chunkSize;
    Chunk *chunk = nullptr;
    for( Chunk &c : m_chunks )
    {
        if( c.index == index )
        {
            chunk = &c;
            break;
        }
    }
    if( !chunk )
    {
        chunk = &*std::min_element( m_chunks.begin(), m_chunks.end(),
                                    []( const Chunk &a, const Chunk &b ) { return a.lastUse < b.lastUse; } );
        const std::uint64_t begin = index * g_chunkSize;
        const std::uint64_t end = std::min<std::uint64_t>( begin + g_chunkSize, m_layout.indexEnd );
        chunk->index = std::numeric_limits<std::uint64_t>::max();
        chunk->bytes.resize( static_cast<std::size_t>( end - begin ) );
        const PooledFile::Lease lease( *m_pooled );
        readExactly( lease.fd(), chunk->bytes.data(), end - begin, begin, m_fileName );
        chunk->index = index;
    }
    chunk->lastUse = ++m_chunkClock;
    const std::size_t at = static_cast<std::size_t>( position - index * g_chunkSize );
    return { chunk->bytes.data() + at, chunk->bytes.size() - at };
}

Node *Store::loadDirectory( std::uint64_t number, Node *parent, const InternedString &name )
{
    IndexCursor r( [this]( std::uint64_t position ) { return fetchChunk( position ); },
                   m_checkpoints[static_cast<std::size_t>( number / g_checkpointInterval )], m_layout.indexEnd,
                   m_fileName );
    for( std::uint64_t skipped = number % g_checkpointInterval; skipped; --skipped )
    {
        for( auto entries = r.value<std::uint64_t>( "an entry count" ); entries; --entries )
        {
            r.skip( 4, "an entry" );
            const auto typeCode = r.value<std::uint8_t>( "an entry" );
            if( typeCode >= g_numTypeCodes )
            {
                r.fail( boost::format( "an entry has the invalid type code %1%" ) % unsigned( typeCode ) );
            }
            r.skip( payloadSize( typeCode ), "an entry" );
        }
    }
    auto node = std::make_unique<Node>();
    node->name = name;
    node->parent = parent;
    node->number = number;
    const auto entryCount = r.value<std::uint64_t>( "an entry count" );
    if( entryCount > r.remaining() / g_minEntrySize )
    {
        r.fail( boost::format( "directory \"%1%\" claims %2% entries, more than the %3% bytes left can hold" ) %
                pathText( node.get() ) % entryCount % r.remaining() );
    }
    node->items.reserve( static_cast<std::size_t>( entryCount ) );
    for( std::uint64_t e = 0; e < entryCount; ++e )
    {
        Item item;
        decodeEntry( r, m_layout, number, item, [&]() { return pathText( node.get() ); } );
        node->add( std::move( item ) );
    }
    m_loaded[number] = node.get();
    m_idleBytes += node->bytes();
    if( parent )
    {
        ++parent->liveChildren;
    }
    return node.release();
}

Node *Store::child( Node *parent, Item &item )
{
    switch( item.where )
    {
    case Where::Memory:
        break;
    case Where::Spooled:
        revive( parent, item );
        break;
    case Where::Indexed:
    {
        auto it = m_loaded.find( item.word() );
        Node *node = it != m_loaded.end() ? it->second : loadDirectory( item.word(), parent, item.name );
        pin( node );
        return node;
    }
    default:
        return nullptr;
    }
    Node *node = item.directory();
    pin( node );
    return node;
}

void Store::pin( Node *node )
{
    if( !writable() && !node->handles )
    {
        m_idleBytes -= node->bytes();
    }
    if( node->unused )
    {
        unlinkUnused( node );
    }
    ++node->handles;
}

void Store::unpin( Node *node )
{
    if( !--node->handles && !writable() )
    {
        m_idleBytes += node->bytes();
    }
    settle( node );
}

void Store::settle( Node *node )
{
    if( !writable() )
    {
        if( !node->handles && !node->liveChildren && node->parent && !node->unused )
        {
            makeUnused( node, true );
            evictUnused();
        }
        return;
    }
    // A directory done with goes to the spool, and may leave its parent
    // done with too.
    while( node && node->parent && !node->handles && !node->liveChildren )
    {
        Node *parent = node->parent;
        if( !node->removed )
        {
            try
            {
                spool( node );
            }
            catch( const std::exception & )
            {
                // No room for it in the spool: it stays in memory, and
                // commit, which writes it from there, reports the trouble
                // with the temporary files should there be any.
                return;
            }
        }
        delete node;
        --parent->liveChildren;
        node = parent;
    }
}

void Store::makeUnused( Node *node, bool newest )
{
    node->unused = true;
    if( newest )
    {
        node->older = m_newestUnused;
        node->newer = nullptr;
        ( m_newestUnused ? m_newestUnused->newer : m_oldestUnused ) = node;
        m_newestUnused = node;
    }
    else
    {
        node->newer = m_oldestUnused;
        node->older = nullptr;
        ( m_oldestUnused ? m_oldestUnused->older : m_newestUnused ) = node;
        m_oldestUnused = node;
    }
}

void Store::unlinkUnused( Node *node )
{
    ( node->newer ? node->newer->older : m_newestUnused ) = node->older;
    ( node->older ? node->older->newer : m_oldestUnused ) = node->newer;
    node->newer = node->older = nullptr;
    node->unused = false;
}

void Store::evictUnused()
{
    // The newest stays whatever its size, so that a reader going back to
    // one large directory does not decode it every time.
    while( m_idleBytes > g_unusedDirectoryBytes && m_oldestUnused && m_oldestUnused != m_newestUnused )
    {
        Node *node = m_oldestUnused;
        unlinkUnused( node );
        m_idleBytes -= node->bytes();
        m_loaded.erase( node->number );
        Node *parent = node->parent;
        delete node;
        if( !--parent->liveChildren && !parent->handles && parent->parent )
        {
            // Used no later than its last sub-directory.
            makeUnused( parent, false );
        }
    }
}

std::uint32_t Store::nameNumber( const InternedString &name )
{
    auto it = m_nameNumbers.find( name );
    if( it != m_nameNumbers.end() )
    {
        return it->second;
    }
    if( m_nameList.size() >= std::numeric_limits<std::uint32_t>::max() )
    {
        throw IOException( boost::format( "FileIndexedIO: cannot write \"%1%\": more than 2^32 distinct entry "
                                          "names" ) %
                           m_fileName );
    }
    if( name.size() > std::numeric_limits<std::uint32_t>::max() )
    {
        throw IOException( boost::format( "FileIndexedIO: cannot write \"%1%\": an entry name is longer than 4 GiB" ) %
                           m_fileName );
    }
    const auto number = static_cast<std::uint32_t>( m_nameList.size() );
    m_nameNumbers.emplace( name, number );
    m_nameList.push_back( name );
    return number;
}

// Appends to the spool's buffer.
class SpoolWriter
{
  public:
    explicit SpoolWriter( std::vector<unsigned char> &buffer ) : m_buffer( buffer ) {}
    template<typename T>
    void value( T v )
    {
        const auto *p = reinterpret_cast<const unsigned char *>( &v );
        m_buffer.insert( m_buffer.end(), p, p + sizeof( T ) );
    }

  private:
    std::vector<unsigned char> &m_buffer;
};

// A spool record: the directory's entries as the index lists them, but for
// a sub-directory's payload, which is its record number, offset and size in
// the spool; then the record's size, so that the spool can be read from its
// end.
void Store::spool( Node *node )
{
    Item *item = node->parent->find( node->name );
    if( !node->modified && node->original.valid )
    {
        // Read back and left as it was: the record it came from stands.
        item->setSpooled( node->original.record, node->original.offset, node->original.size );
        m_deadRecords.erase( node->original.record );
        return;
    }
    ensureSpool();
    const std::uint64_t start = m_spoolFlushed + m_spoolBuffer.size();
    SpoolWriter w( m_spoolBuffer );
    w.value<std::uint64_t>( node->items.size() );
    for( const Item &i : node->items )
    {
        w.value<std::uint32_t>( nameNumber( i.name ) );
        w.value<std::uint8_t>( static_cast<std::uint8_t>( i.type ) );
        if( i.isDirectory() )
        {
            w.value<std::uint64_t>( i.word() );
            w.value<std::uint64_t>( i.offset );
            w.value<std::uint64_t>( i.size );
        }
        else
        {
            encodeValue( w, i );
        }
    }
    const std::uint64_t size = m_spoolFlushed + m_spoolBuffer.size() - start;
    w.value<std::uint64_t>( size );
    item->setSpooled( m_spoolRecords++, start, size );
    node->parent->modified = true;
    if( m_spoolBuffer.size() >= g_spoolBufferSize )
    {
        try
        {
            flushSpool();
        }
        catch( const std::exception & )
        {
            // The records stay in the buffer, whole, and are read from
            // there; commit flushes it again and reports a failure.
        }
    }
}

void Store::ensureSpool()
{
    if( m_spool.valid() )
    {
        return;
    }
    // Unlinked at once: it lives as long as its descriptor.
    static std::atomic<unsigned> g_counter{ 0 };
    for( int attempt = 0;; ++attempt )
    {
        const std::string name = m_fileName + ".tmp." + std::to_string( ::getpid() ) + ".spool." +
                                 std::to_string( g_counter.fetch_add( 1 ) );
        const int fd = ::open( name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600 );
        if( fd >= 0 )
        {
            ::unlink( name.c_str() );
            m_spool.reset( fd );
            break;
        }
        if( errno != EEXIST || attempt > 100 )
        {
            throw IOException( boost::format( "FileIndexedIO: cannot create a file next to \"%1%\": %2%" ) %
                               m_fileName % errnoText( errno ) );
        }
    }
    m_spoolBuffer.reserve( g_spoolBufferSize + 4096 );
}

void Store::flushSpool()
{
    if( m_spoolBuffer.empty() )
    {
        return;
    }
    writeExactly( m_spool.get(), m_spoolBuffer.data(), m_spoolBuffer.size(), m_spoolFlushed, m_fileName );
    m_spoolFlushed += m_spoolBuffer.size();
    m_spoolBuffer.clear();
}

void Store::readSpool( std::uint64_t offset, std::uint64_t size, std::vector<unsigned char> &bytes ) const
{
    bytes.resize( static_cast<std::size_t>( size ) );
    if( offset >= m_spoolFlushed )
    {
        // Records are buffered whole.
        std::memcpy( bytes.data(), m_spoolBuffer.data() + ( offset - m_spoolFlushed ), bytes.size() );
    }
    else
    {
        readExactly( m_spool.get(), bytes.data(), size, offset, m_fileName );
    }
}

// Decodes a spool record, written by this store and trusted.
template<typename Visit>
void decodeRecord( const std::vector<unsigned char> &bytes, const std::vector<InternedString> &names, Visit &&visit )
{
    const unsigned char *p = bytes.data();
    auto take = [&p]( auto &v )
    {
        std::memcpy( &v, p, sizeof( v ) );
        p += sizeof( v );
    };
    std::uint64_t count = 0;
    take( count );
    for( std::uint64_t e = 0; e < count; ++e )
    {
        std::uint32_t name = 0;
        std::uint8_t typeCode = 0;
        take( name );
        take( typeCode );
        Item item;
        item.name = names[name];
        item.type = static_cast<DataType>( typeCode );
        std::uint64_t a = 0, b = 0, c = 0;
        switch( typeInfo( item.type ).kind )
        {
        case Kind::Directory:
            take( a );
            take( b );
            take( c );
            item.setSpooled( a, b, c );
            break;
        case Kind::InlineScalar:
            take( item.inlineValue() );
            item.where = Where::Inline;
            item.size = typeInfo( item.type ).elementSize;
            break;
        case Kind::String:
            take( item.offset );
            take( item.size );
            item.where = Where::Block;
            break;
        case Kind::NumericArray:
        case Kind::StringArray:
            take( a );
            item.setCount( a );
            take( item.offset );
            take( item.size );
            item.where = Where::Block;
            break;
        }
        visit( std::move( item ) );
    }
}

Node *Store::revive( Node *parent, Item &item )
{
    std::vector<unsigned char> bytes;
    readSpool( item.offset, item.size, bytes );
    auto node = std::make_unique<Node>();
    node->name = item.name;
    node->parent = parent;
    node->original = { item.word(), item.offset, item.size, true };
    decodeRecord( bytes, m_nameList, [&]( Item &&i ) { node->add( std::move( i ) ); } );
    // Listed from memory now; if it goes back unchanged, it stands again.
    m_deadRecords.insert( item.word() );
    item.setDirectory( node.get() );
    ++parent->liveChildren;
    return node.release();
}

void Store::killSpooled( const Item &item )
{
    std::vector<Item> stack{ item };
    std::vector<unsigned char> bytes;
    while( !stack.empty() )
    {
        const Item i = stack.back();
        stack.pop_back();
        m_deadRecords.insert( i.word() );
        readSpool( i.offset, i.size, bytes );
        decodeRecord( bytes, m_nameList,
                      [&]( Item &&c )
                      {
                          if( c.isDirectory() )
                          {
                              stack.push_back( c );
                          }
                      } );
    }
}

void Store::requireWritable( const Node *node, const InternedString &name ) const
{
    if( !writable() )
    {
        throw IOException( boost::format( "FileIndexedIO: cannot change \"%1%\" in \"%2%\": \"%3%\" is open for "
                                          "reading only" ) %
                           name % pathText( node ) % m_fileName );
    }
    if( name.empty() )
    {
        throw IOException( boost::format( "FileIndexedIO: cannot write an entry with an empty name in \"%1%\" of "
                                          "\"%2%\"" ) %
                           pathText( node ) % m_fileName );
    }
    if( m_discarded )
    {
        throw IOException( boost::format( "FileIndexedIO: cannot change \"%1%\" in \"%2%\": the changes to \"%3%\" "
                                          "were discarded" ) %
                           name % pathText( node ) % m_fileName );
    }
}

Node *Store::newDirectory( Node *parent, const InternedString &name )
{
    auto node = std::make_unique<Node>();
    node->name = name;
    node->parent = parent;
    node->handles = 1;
    Item item;
    item.name = name;
    item.setDirectory( node.get() );
    parent->add( std::move( item ) );
    ++parent->liveChildren;
    markDirty( parent );
    return node.release();
}

void Store::ensureScratch()
{
    if( m_scratch.valid() )
    {
        return;
    }
    // A name of our own (rather than mkstemp's) so the file is created with
    // the usual permissions under the process's umask.
    static std::atomic<unsigned> g_counter{ 0 };
    std::string name;
    for( int attempt = 0;; ++attempt )
    {
        name = m_fileName + ".tmp." + std::to_string( ::getpid() ) + "." + std::to_string( g_counter.fetch_add( 1 ) );
        const int fd = ::open( name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666 );
        if( fd >= 0 )
        {
            m_scratch.reset( fd );
            m_scratchName = name;
            break;
        }
        if( errno != EEXIST || attempt > 100 )
        {
            throw IOException( boost::format( "FileIndexedIO: cannot create a file next to \"%1%\": %2%" ) %
                               m_fileName % errnoText( errno ) );
        }
    }
    if( m_keepPermissions && ::fchmod( m_scratch.get(), m_permissions ) != 0 )
    {
        // Not fatal: the new file keeps the default permissions.
    }
    m_scratchEnd = g_headerSize;
    if( m_source.valid() )
    {
        // The blocks of the file written before keep their offsets: entries
        // in memory and in the spool point at them.
        try
        {
            std::vector<char> buffer(
                static_cast<std::size_t>( std::min<std::uint64_t>( g_copyBufferSize, m_sourceDataEnd ) ) );
            while( m_scratchEnd < m_sourceDataEnd )
            {
                const std::uint64_t chunk = std::min<std::uint64_t>( m_sourceDataEnd - m_scratchEnd, buffer.size() );
                readExactly( m_source.get(), buffer.data(), chunk, m_scratchEnd, m_fileName );
                writeExactly( m_scratch.get(), buffer.data(), chunk, m_scratchEnd, m_scratchName );
                m_scratchEnd += chunk;
            }
        }
        catch( ... )
        {
            discardScratch();
            throw;
        }
    }
}

void Store::discardScratch() noexcept
{
    if( m_scratch.valid() )
    {
        m_scratch.reset( -1 );
        ::unlink( m_scratchName.c_str() );
        m_scratchName.clear();
    }
}

bool Store::sameBytes( std::uint64_t offset, const void *data, std::uint64_t size ) const
{
    const auto *p = static_cast<const unsigned char *>( data );
    std::vector<unsigned char> buffer( static_cast<std::size_t>( std::min<std::uint64_t>( size, g_chunkSize ) ) );
    for( std::uint64_t done = 0; done < size; )
    {
        const std::uint64_t n = std::min<std::uint64_t>( size - done, buffer.size() );
        readExactly( m_scratch.get(), buffer.data(), n, offset + done, m_scratchName );
        if( std::memcmp( buffer.data(), p + done, static_cast<std::size_t>( n ) ) != 0 )
        {
            return false;
        }
        done += n;
    }
    return true;
}

void Store::writeBlock( Item &item, const void *data, std::uint64_t size )
{
    ensureScratch();
    item.where = Where::Block;
    item.size = size;
    m_dirty = true;
    if( !size )
    {
        item.offset = m_scratchEnd;
        return;
    }
    const std::uint64_t hash = hashBytes( data, size );
    if( const std::uint64_t *known =
            m_knownBlocks.find( hash, size, [&]( std::uint64_t offset ) { return sameBytes( offset, data, size ); } ) )
    {
        item.offset = *known;
        return;
    }
    writeExactly( m_scratch.get(), data, size, m_scratchEnd, m_scratchName );
    item.offset = m_scratchEnd;
    m_scratchEnd += size;
    m_knownBlocks.insert( hash, item.offset, size );
}

void Store::readBlock( const Item &item, void *data ) const
{
    if( m_pooled )
    {
        const PooledFile::Lease lease( *m_pooled );
        readExactly( lease.fd(), data, item.size, item.offset, m_fileName );
    }
    else if( m_scratch.valid() )
    {
        readExactly( m_scratch.get(), data, item.size, item.offset, m_scratchName );
    }
    else
    {
        readExactly( m_source.get(), data, item.size, item.offset, m_fileName );
    }
}

void Store::removeEntry( Node *node, const Item *item )
{
    if( item->where == Where::Spooled )
    {
        killSpooled( *item );
    }
    // The removed directories in memory, parents before children.
    std::vector<Node *> subtree;
    if( Node *removed = item->directory() )
    {
        subtree.push_back( removed );
    }
    for( std::size_t i = 0; i < subtree.size(); ++i )
    {
        subtree[i]->removed = true;
        for( const Item &c : subtree[i]->items )
        {
            if( Node *n = c.directory() )
            {
                subtree.push_back( n );
            }
            else if( c.where == Where::Spooled )
            {
                killSpooled( c );
            }
        }
    }
    node->erase( item );
    markDirty( node );
    // Those no handle uses go now, children first; the others when their
    // handles do. `node` itself is held by the caller's handle.
    for( auto it = subtree.rbegin(); it != subtree.rend(); ++it )
    {
        Node *n = *it;
        if( !n->handles && !n->liveChildren )
        {
            --n->parent->liveChildren;
            delete n;
        }
    }
}

template<typename Visit>
void Store::forEachSpooledRecord( Visit &&visit ) const
{
    // From the newest record back: each ends with its size.
    std::vector<unsigned char> buffer;
    std::uint64_t bufferBegin = m_spoolFlushed;
    std::vector<unsigned char> record;
    std::uint64_t end = m_spoolFlushed;
    auto readBack = [&]( std::uint64_t offset, std::uint64_t size, void *to )
    {
        if( offset < bufferBegin || offset + size > bufferBegin + buffer.size() )
        {
            // Refill so that the buffer ends where the wanted bytes do.
            const std::uint64_t wanted = std::max<std::uint64_t>( size, g_spoolBufferSize );
            const std::uint64_t begin = offset + size > wanted ? offset + size - wanted : 0;
            buffer.resize( static_cast<std::size_t>( offset + size - begin ) );
            readExactly( m_spool.get(), buffer.data(), buffer.size(), begin, m_fileName );
            bufferBegin = begin;
        }
        std::memcpy( to, buffer.data() + ( offset - bufferBegin ), static_cast<std::size_t>( size ) );
    };
    for( std::uint64_t r = m_spoolRecords; r-- > 0; )
    {
        std::uint64_t size = 0;
        readBack( end - 8, 8, &size );
        const std::uint64_t begin = end - 8 - size;
        if( !m_deadRecords.count( r ) )
        {
            record.resize( static_cast<std::size_t>( size ) );
            readBack( begin, size, record.data() );
            visit( r, record );
        }
        end = begin;
    }
}

void Store::commit()
{
    if( !m_dirty )
    {
        return;
    }
    ensureScratch();
    if( m_spool.valid() )
    {
        flushSpool();
    }
    const std::uint64_t dataEnd = m_scratchEnd;
    try
    {
        // The directories in memory in breadth-first order: each child gets
        // a greater number than its parent, which is what the reader
        // checks, and its number is its place in this order, so the index
        // below, which lists them in the same order, numbers them by
        // counting. The spooled ones follow, newest first: a directory is
        // spooled after its children, so they come after it.
        std::vector<const Node *> order{ m_top };
        for( std::size_t i = 0; i < order.size(); ++i )
        {
            for( const Item &item : order[i]->items )
            {
                if( const Node *c = item.directory() )
                {
                    order.push_back( c );
                }
                nameNumber( item.name );
            }
        }
        const std::vector<std::uint64_t> dead( m_deadRecords.begin(), m_deadRecords.end() );
        const std::uint64_t inMemory = order.size();
        const std::uint64_t live = m_spoolRecords - dead.size();
        auto numberOf = [&]( std::uint64_t record )
        {
            const auto deadAfter =
                static_cast<std::uint64_t>( dead.end() - std::upper_bound( dead.begin(), dead.end(), record ) );
            return inMemory + ( m_spoolRecords - 1 - record ) - deadAfter;
        };

        const std::uint64_t indexOffset = m_scratchEnd;
        IndexFileWriter w( m_scratch.get(), indexOffset, m_scratchName );
        w.value<std::uint64_t>( m_nameList.size() );
        for( const InternedString &name : m_nameList )
        {
            w.value<std::uint32_t>( static_cast<std::uint32_t>( name.size() ) );
            w.bytes( name.c_str(), name.size() );
        }
        w.value<std::uint64_t>( inMemory + live );
        std::uint64_t nextDirectory = 1;
        for( const Node *node : order )
        {
            w.value<std::uint64_t>( node->items.size() );
            for( const Item &item : node->items )
            {
                w.value<std::uint32_t>( m_nameNumbers[item.name] );
                w.value<std::uint8_t>( static_cast<std::uint8_t>( item.type ) );
                if( item.isDirectory() )
                {
                    w.value<std::uint64_t>( item.directory() ? nextDirectory++ : numberOf( item.word() ) );
                }
                else
                {
                    encodeValue( w, item );
                }
            }
        }
        forEachSpooledRecord(
            [&]( std::uint64_t, const std::vector<unsigned char> &record )
            {
                std::uint64_t count = 0;
                std::memcpy( &count, record.data(), 8 );
                w.value<std::uint64_t>( count );
                decodeRecord( record, m_nameList,
                              [&]( Item &&item )
                              {
                                  w.value<std::uint32_t>( m_nameNumbers[item.name] );
                                  w.value<std::uint8_t>( static_cast<std::uint8_t>( item.type ) );
                                  if( item.isDirectory() )
                                  {
                                      w.value<std::uint64_t>( numberOf( item.word() ) );
                                  }
                                  else
                                  {
                                      encodeValue( w, item );
                                  }
                              } );
            } );

        w.flush();
        const std::uint64_t indexSize = w.size();
        IndexWriter header;
        header.bytes( g_magic, sizeof( g_magic ) );
        header.value<std::uint32_t>( g_version );
        header.value<std::uint32_t>( 0 );
        header.value<std::uint64_t>( indexOffset );
        header.value<std::uint64_t>( indexSize );
        writeExactly( m_scratch.get(), header.buffer().data(), header.buffer().size(), 0, m_scratchName );
        // Dead blocks of replaced values may have left the file longer.
        if( ::ftruncate( m_scratch.get(), static_cast<off_t>( indexOffset + indexSize ) ) != 0 ||
            ::fsync( m_scratch.get() ) != 0 )
        {
            throw IOException( boost::format( "FileIndexedIO: error writing \"%1%\": %2%" ) % m_scratchName %
                               errnoText( errno ) );
        }
        if( ::rename( m_scratchName.c_str(), m_fileName.c_str() ) != 0 )
        {
            throw IOException( boost::format( "FileIndexedIO: cannot replace \"%1%\": %2%" ) % m_fileName %
                               errnoText( errno ) );
        }

        // The new file now holds every block, at the offsets the entries
        // give.
        m_source = std::move( m_scratch );
        m_sourceDataEnd = indexOffset;
        m_scratchName.clear();
        m_scratchEnd = 0;
        m_dirty = false;
    }
    catch( ... )
    {
        // Values written so far stay valid; only the partial tail goes.
        m_scratchEnd = dataEnd;
        if( ::ftruncate( m_scratch.get(), static_cast<off_t>( dataEnd ) ) != 0 )
        {
            // Harmless: the tail is overwritten by the next attempt.
        }
        throw;
    }
}

FileIndexedIO::MemoryUse Store::memoryUse() const
{
    FileIndexedIO::MemoryUse result;
    auto count = [&]( const Node *n )
    {
        ++result.directories;
        result.entries += n->items.size();
    };
    if( !writable() )
    {
        for( const auto &n : m_loaded )
        {
            count( n.second );
        }
        return result;
    }
    std::vector<const Node *> stack{ m_top };
    while( !stack.empty() )
    {
        const Node *n = stack.back();
        stack.pop_back();
        count( n );
        for( const Item &item : n->items )
        {
            if( const Node *c = item.directory() )
            {
                stack.push_back( c );
            }
        }
    }
    return result;
}

// A handle on one directory of a store.
class FileStoreHandle : public IndexedIO
{
  public:
    // Takes over the caller's pin of `node`.
    FileStoreHandle( std::shared_ptr<Store> store, Node *node ) : m_store( std::move( store ) ), m_node( node ) {}
    ~FileStoreHandle() override { m_store->release( m_node ); }

    Store &store() const { return *m_store; }

    unsigned openMode() const override { return m_store->mode(); }

    const EntryID &currentEntryId() const override { return m_node->name; }

    void path( EntryPath &result ) const override
    {
        result.clear();
        for( const Node *n = m_node; n->parent; n = n->parent )
        {
            result.push_back( n->name );
        }
        std::reverse( result.begin(), result.end() );
    }

    bool hasEntry( const EntryID &name ) const override
    {
        auto lock = m_store->readLock();
        checkLive();
        return m_node->find( name ) != nullptr;
    }

    Entry entry( const EntryID &name ) const override
    {
        auto lock = m_store->readLock();
        const Item &item = findItem( name );
        return Entry( item.name, item.isDirectory() ? Directory : File, item.type, item.count() );
    }

    void entryIds( EntryIDList &names ) const override
    {
        auto lock = m_store->readLock();
        checkLive();
        names.clear();
        names.reserve( m_node->items.size() );
        for( const Item &item : m_node->items )
        {
            names.push_back( item.name );
        }
    }

    void entryIds( EntryIDList &names, EntryType type ) const override
    {
        auto lock = m_store->readLock();
        checkLive();
        names.clear();
        for( const Item &item : m_node->items )
        {
            if( item.isDirectory() == ( type == Directory ) )
            {
                names.push_back( item.name );
            }
        }
    }

    IndexedIOPtr subdirectory( const EntryID &name, MissingBehaviour missing ) override
    {
        auto lock = m_store->lock();
        return handle( childDirectory( m_node, name, missing ) );
    }

    ConstIndexedIOPtr subdirectory( const EntryID &name, MissingBehaviour missing ) const override
    {
        auto lock = m_store->lock();
        return handle( childDirectory( m_node, name, constBehaviour( missing, name ) ) );
    }

    IndexedIOPtr createSubdirectory( const EntryID &name ) override
    {
        m_store->requireWritable( m_node, name );
        auto lock = m_store->lock();
        return handle( childDirectory( m_node, name, CreateIfMissing ) );
    }

    IndexedIOPtr directory( const EntryPath &path, MissingBehaviour missing ) override
    {
        auto lock = m_store->lock();
        return handle( walk( path, missing ) );
    }

    ConstIndexedIOPtr directory( const EntryPath &path, MissingBehaviour missing ) const override
    {
        auto lock = m_store->lock();
        return handle( walk( path, constBehaviour( missing, path.empty() ? InternedString() : path.back() ) ) );
    }

    IndexedIOPtr parentDirectory() override
    {
        auto lock = m_store->lock();
        checkLive();
        return m_node->parent ? handle( pinned( m_node->parent ) ) : nullptr;
    }

    ConstIndexedIOPtr parentDirectory() const override
    {
        auto lock = m_store->lock();
        checkLive();
        return m_node->parent ? handle( pinned( m_node->parent ) ) : nullptr;
    }

    void remove( const EntryID &name ) override
    {
        m_store->requireWritable( m_node, name );
        auto lock = m_store->lock();
        checkLive();
        m_store->removeEntry( m_node, &findItem( name ) );
    }

    void commit() override
    {
        if( m_store->writable() )
        {
            auto lock = m_store->lock();
            m_store->commit();
        }
    }

#define TAMREL_FILEINDEXEDIO_DEFINE_VALUE( T )                                                                         \
    void write( const EntryID &name, const T *values, std::uint64_t arrayLength ) override                             \
    {                                                                                                                  \
        writeNumericArray( name, values, arrayLength );                                                                \
    }                                                                                                                  \
    void write( const EntryID &name, const T &value ) override                                                         \
    {                                                                                                                  \
        writeScalar( name, value );                                                                                    \
    }                                                                                                                  \
    void read( const EntryID &name, T *values, std::uint64_t arrayLength ) const override                              \
    {                                                                                                                  \
        readNumericArray( name, values, arrayLength );                                                                 \
    }                                                                                                                  \
    void read( const EntryID &name, T &value ) const override                                                          \
    {                                                                                                                  \
        readScalar( name, value );                                                                                     \
    }
    TAMREL_INDEXEDIO_VALUE_TYPES( TAMREL_FILEINDEXEDIO_DEFINE_VALUE )
#undef TAMREL_FILEINDEXEDIO_DEFINE_VALUE

    void write( const EntryID &name, const std::string &value ) override
    {
        auto lock = prepareWrite( name );
        Item item = newValue( name, String );
        m_store->writeBlock( item, value.data(), value.size() );
        store( std::move( item ) );
    }

    void write( const EntryID &name, const std::string *values, std::uint64_t arrayLength ) override
    {
        writeStrings( name, StringArray, arrayLength,
                      [values]( std::uint64_t i ) -> const std::string & { return values[i]; } );
    }

    void write( const EntryID &name, const InternedString *values, std::uint64_t arrayLength ) override
    {
        writeStrings( name, InternedStringArray, arrayLength,
                      [values]( std::uint64_t i ) -> const std::string & { return values[i].string(); } );
    }

    void write( const EntryID &name, bool value ) override
    {
        auto lock = prepareWrite( name );
        Item item = newValue( name, Bool );
        item.where = Where::Inline;
        item.size = 1;
        item.inlineValue() = value ? 1 : 0;
        store( std::move( item ) );
    }

    void write( const EntryID &name, const bool *values, std::uint64_t arrayLength ) override
    {
        auto lock = prepareWrite( name );
        std::vector<unsigned char> bytes( values, values + arrayLength );
        Item item = newValue( name, BoolArray );
        item.setCount( arrayLength );
        m_store->writeBlock( item, bytes.data(), bytes.size() );
        store( std::move( item ) );
    }

    void read( const EntryID &name, std::string &value ) const override
    {
        auto lock = m_store->readLock();
        const Item &item = findValue( name, String );
        std::string result( static_cast<std::size_t>( item.size ), '\0' );
        m_store->readBlock( item, &result[0] );
        value.swap( result );
    }

    void read( const EntryID &name, std::string *values, std::uint64_t arrayLength ) const override
    {
        readStrings( name, StringArray, arrayLength,
                     [values]( std::uint64_t i, const char *text, std::size_t size )
                     { values[i].assign( text, size ); } );
    }

    void read( const EntryID &name, InternedString *values, std::uint64_t arrayLength ) const override
    {
        readStrings( name, InternedStringArray, arrayLength,
                     [values]( std::uint64_t i, const char *text, std::size_t size )
                     { values[i] = InternedString( text, size ); } );
    }

    void read( const EntryID &name, bool &value ) const override
    {
        auto lock = m_store->readLock();
        value = findValue( name, Bool ).inlineValue() != 0;
    }

    void read( const EntryID &name, bool *values, std::uint64_t arrayLength ) const override
    {
        auto lock = m_store->readLock();
        const Item &item = findArray( name, BoolArray, arrayLength );
        std::vector<unsigned char> bytes( static_cast<std::size_t>( item.size ) );
        m_store->readBlock( item, bytes.data() );
        for( std::size_t i = 0; i < bytes.size(); ++i )
        {
            if( bytes[i] > 1 )
            {
                throw IOException( boost::format( "FileIndexedIO: %1% holds an invalid bool value" ) %
                                   describe( name ) );
            }
            values[i] = bytes[i] != 0;
        }
    }

  private:
    // Handles take over the pin of the node they are made for.
    template<typename Ptr>
    Ptr handleOf( Node *node ) const
    {
        return node ? Ptr( new FileStoreHandle( m_store, node ) ) : Ptr();
    }

    Node *pinned( Node *node ) const
    {
        m_store->pin( node );
        return node;
    }
    IndexedIOPtr handle( Node *node )
    {
        return handleOf<IndexedIOPtr>( node );
    }
    ConstIndexedIOPtr handle( Node *node ) const
    {
        return handleOf<ConstIndexedIOPtr>( node );
    }

    std::string describe( const EntryID &name ) const
    {
        return ( boost::format( "entry \"%1%\" in \"%2%\" of \"%3%\"" ) % name % pathText( m_node ) %
                 m_store->fileName() )
            .str();
    }

    void checkLive() const
    {
        if( m_node->removed )
        {
            throw IOException( boost::format( "FileIndexedIO: directory \"%1%\" of \"%2%\" has been removed" ) %
                               pathText( m_node ) % m_store->fileName() );
        }
    }

    MissingBehaviour constBehaviour( MissingBehaviour missing, const EntryID &name ) const
    {
        if( missing == CreateIfMissing )
        {
            throw IOException( boost::format( "FileIndexedIO: cannot create directory \"%1%\" in \"%2%\" of \"%3%\" "
                                              "through a const handle" ) %
                               name % pathText( m_node ) % m_store->fileName() );
        }
        return missing;
    }

    // The caller holds the store's lock; the directory comes back pinned.
    Node *childDirectory( Node *parent, const EntryID &name, MissingBehaviour missing ) const
    {
        if( parent->removed )
        {
            throw IOException( boost::format( "FileIndexedIO: directory \"%1%\" of \"%2%\" has been removed" ) %
                               pathText( parent ) % m_store->fileName() );
        }
        if( Item *item = parent->find( name ) )
        {
            if( !item->isDirectory() && missing == NullIfMissing )
            {
                // There is no directory of that name, which is what was asked.
                return nullptr;
            }
            if( !item->isDirectory() )
            {
                throw IOException( boost::format( "FileIndexedIO: entry \"%1%\" in \"%2%\" of \"%3%\" is a %4%, not "
                                                  "a directory" ) %
                                   name % pathText( parent ) % m_store->fileName() % typeInfo( item->type ).name );
            }
            return m_store->child( parent, *item );
        }
        switch( missing )
        {
        case NullIfMissing:
            return nullptr;
        case CreateIfMissing:
            m_store->requireWritable( parent, name );
            return m_store->newDirectory( parent, name );
        default:
            throw IOException( boost::format( "FileIndexedIO: no directory \"%1%\" in \"%2%\" of \"%3%\"" ) % name %
                               pathText( parent ) % m_store->fileName() );
        }
    }

    // From the top, each directory pinned while the next is found.
    Node *walk( const EntryPath &path, MissingBehaviour missing ) const
    {
        checkLive();
        Node *node = pinned( m_store->top() );
        for( const EntryID &name : path )
        {
            Node *next = nullptr;
            try
            {
                next = childDirectory( node, name, missing );
            }
            catch( ... )
            {
                m_store->unpin( node );
                throw;
            }
            m_store->unpin( node );
            node = next;
            if( !node )
            {
                return nullptr;
            }
        }
        return node;
    }

    const Item &findItem( const EntryID &name ) const
    {
        checkLive();
        const Item *item = m_node->find( name );
        if( !item )
        {
            throw IOException( boost::format( "FileIndexedIO: no entry \"%1%\" in \"%2%\" of \"%3%\"" ) % name %
                               pathText( m_node ) % m_store->fileName() );
        }
        return *item;
    }

    const Item &findValue( const EntryID &name, DataType type ) const
    {
        const Item &item = findItem( name );
        if( item.type != type )
        {
            throw IOException( boost::format( "FileIndexedIO: cannot read %1% as %2%: it holds a %3%" ) %
                               describe( name ) % typeInfo( type ).name % typeInfo( item.type ).name );
        }
        return item;
    }

    const Item &findArray( const EntryID &name, DataType type, std::uint64_t arrayLength ) const
    {
        const Item &item = findValue( name, type );
        if( item.count() != arrayLength )
        {
            throw IOException( boost::format( "FileIndexedIO: cannot read %1% into %2% elements: it holds %3%" ) %
                               describe( name ) % arrayLength % item.count() );
        }
        return item;
    }

    template<typename T>
    void readScalar( const EntryID &name, T &value ) const
    {
        auto lock = m_store->readLock();
        const Item &item = findValue( name, ValueTraits<T>::scalar );
        const std::uint64_t bytes = item.inlineValue();
        std::memcpy( static_cast<void *>( &value ), &bytes, sizeof( T ) );
    }

    template<typename T>
    void readNumericArray( const EntryID &name, T *values, std::uint64_t arrayLength ) const
    {
        auto lock = m_store->readLock();
        const Item &item = findArray( name, ValueTraits<T>::array, arrayLength );
        m_store->readBlock( item, values );
    }

    template<typename Assign>
    void readStrings( const EntryID &name, DataType type, std::uint64_t arrayLength, Assign &&assign ) const
    {
        auto lock = m_store->readLock();
        const Item &item = findArray( name, type, arrayLength );
        // The block size was checked against the file size at open.
        std::vector<char> block( static_cast<std::size_t>( item.size ) );
        m_store->readBlock( item, block.data() );
        const std::uint64_t lengthsSize = item.count() * 4;
        const char *text = block.data() + lengthsSize;
        std::uint64_t textLeft = item.size - lengthsSize;
        for( std::uint64_t i = 0; i < item.count(); ++i )
        {
            std::uint32_t length;
            std::memcpy( &length, block.data() + i * 4, 4 );
            if( length > textLeft )
            {
                throw IOException( boost::format( "FileIndexedIO: %1% is corrupted: string %2% runs past the end of "
                                                  "its data" ) %
                                   describe( name ) % i );
            }
            assign( i, text, length );
            text += length;
            textLeft -= length;
        }
        if( textLeft )
        {
            throw IOException( boost::format( "FileIndexedIO: %1% is corrupted: %2% bytes follow its last string" ) %
                               describe( name ) % textLeft );
        }
    }

    Store::Lock prepareWrite( const EntryID &name )
    {
        m_store->requireWritable( m_node, name );
        auto lock = m_store->lock();
        checkLive();
        if( const Item *item = m_node->find( name ) )
        {
            // Held in memory or set aside in the spool alike.
            if( item->isDirectory() )
            {
                throw IOException( boost::format( "FileIndexedIO: cannot write %1%: a directory of that name exists "
                                                  "(remove it first)" ) %
                                   describe( name ) );
            }
        }
        return lock;
    }

    static Item newValue( const EntryID &name, DataType type )
    {
        Item item;
        item.name = name;
        item.type = type;
        return item;
    }

    // Adds the value, or replaces the existing value of that name in place,
    // keeping its position in the directory.
    void store( Item item )
    {
        if( Item *existing = m_node->find( item.name ) )
        {
            *existing = std::move( item );
        }
        else
        {
            m_node->add( std::move( item ) );
        }
        m_store->markDirty( m_node );
    }

    template<typename T>
    void writeScalar( const EntryID &name, const T &value )
    {
        auto lock = prepareWrite( name );
        Item item = newValue( name, ValueTraits<T>::scalar );
        item.where = Where::Inline;
        item.size = sizeof( T );
        std::memcpy( &item.inlineValue(), &value, sizeof( T ) );
        store( std::move( item ) );
    }

    template<typename T>
    void writeNumericArray( const EntryID &name, const T *values, std::uint64_t arrayLength )
    {
        auto lock = prepareWrite( name );
        if( arrayLength > std::numeric_limits<std::uint64_t>::max() / sizeof( T ) )
        {
            throw IOException( boost::format( "FileIndexedIO: cannot write %1%: %2% elements is too many" ) %
                               describe( name ) % arrayLength );
        }
        Item item = newValue( name, ValueTraits<T>::array );
        item.setCount( arrayLength );
        m_store->writeBlock( item, values, arrayLength * sizeof( T ) );
        store( std::move( item ) );
    }

    template<typename Get>
    void writeStrings( const EntryID &name, DataType type, std::uint64_t arrayLength, Get &&get )
    {
        auto lock = prepareWrite( name );
        std::uint64_t textSize = 0;
        for( std::uint64_t i = 0; i < arrayLength; ++i )
        {
            if( get( i ).size() > std::numeric_limits<std::uint32_t>::max() )
            {
                throw IOException( boost::format( "FileIndexedIO: cannot write %1%: string %2% is longer than 4 GiB" ) %
                                   describe( name ) % i );
            }
            textSize += get( i ).size();
        }
        std::vector<char> block( static_cast<std::size_t>( arrayLength * 4 + textSize ) );
        char *lengths = block.data();
        char *text = block.data() + arrayLength * 4;
        for( std::uint64_t i = 0; i < arrayLength; ++i )
        {
            const std::string &s = get( i );
            const auto length = static_cast<std::uint32_t>( s.size() );
            std::memcpy( lengths + i * 4, &length, 4 );
            std::memcpy( text, s.data(), s.size() );
            text += s.size();
        }
        Item item = newValue( name, type );
        item.setCount( arrayLength );
        m_store->writeBlock( item, block.data(), block.size() );
        store( std::move( item ) );
    }

    std::shared_ptr<Store> m_store;
    Node *m_node;
};

IndexedIOPtr createFileIndexedIO( const std::string &path, const IndexedIO::EntryPath &root, unsigned mode,
                                  const CompoundData * /* metadata: not stored by this format */ )
{
    auto store = std::make_shared<Store>( path, mode );
    Node *topNode = store->top();
    {
        const Store::Lock lock = store->lock();
        store->pin( topNode );
    }
    IndexedIOPtr top( new FileStoreHandle( store, topNode ) );
    return top->directory( root, mode == IndexedIO::Read ? IndexedIO::ThrowIfMissing : IndexedIO::CreateIfMissing );
}

struct Registration
{
    Registration() { IndexedIO::registerCreator( ".scc", createFileIndexedIO ); }
};
const Registration g_registration;

} // namespace

std::size_t FileIndexedIO::maxOpenFiles()
{
    return DescriptorPool::instance().limit();
}

void FileIndexedIO::setMaxOpenFiles( std::size_t count )
{
    DescriptorPool::instance().setLimit( count );
}

std::size_t FileIndexedIO::numOpenFiles()
{
    return DescriptorPool::instance().numOpen();
}

namespace
{

Store &storeOf( const IndexedIO &store, const char *what )
{
    const auto *handle = dynamic_cast<const FileStoreHandle *>( &store );
    if( !handle )
    {
        throw InvalidArgumentException( boost::format( "FileIndexedIO::%1%: not a store of this kind" ) % what );
    }
    return handle->store();
}

} // namespace

FileIndexedIO::MemoryUse FileIndexedIO::memoryUse( const IndexedIO &store )
{
    const Store &s = storeOf( store, "memoryUse" );
    const Store::Lock lock = s.lock();
    return s.memoryUse();
}

void FileIndexedIO::discard( IndexedIO &store )
{
    Store &s = storeOf( store, "discard" );
    const Store::Lock lock = s.lock();
    s.discard();
}

} // namespace Tamrel
