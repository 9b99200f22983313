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
//                   the header and the index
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
// Opening reads the header and the whole index with two reads and builds
// the directory tree in memory; values are read on demand, one read per
// value, straight into the caller's array for numeric types. Scalars live in
// the index, so they cost no read at all. Because child directories always
// carry a greater number than their parent and each is referenced once, the
// tree cannot hold cycles or shared children. Every count and length is
// checked against the bytes that remain before anything is allocated, so
// hostile files fail with `IOException` and memory stays bounded by the file
// size. A store opened for reading holds its file open only while the pool
// of open files (below) lets it, and reopens it for a read when it was
// closed, after checking that it is still the same file.
//
// Writing streams every value block into a temporary file next to the
// target as it is written; commit copies the blocks still held in the
// previous version of the file (in append mode), writes the index and the
// header, syncs and renames the temporary file over the target. Until the
// rename the target is untouched, so a failed commit never leaves a partial
// file in its place.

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
#include <deque>
#include <filesystem>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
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

// Where the bytes of a value are.
enum class Where : unsigned char
{
    Nowhere, // a directory
    Inline,  // in `Item::inlineValue()`
    Source,  // in the file as it was opened or last committed
    Scratch, // in the temporary file being written
};

struct Node;

// One entry of a directory. A store holds some thirty of them for every
// location of a scene cache, so what only one kind of entry needs shares a
// word: the child of a directory (the entries of type `Invalid`), the bytes
// of an inline scalar, the element count of an array.
struct Item
{
    InternedString name;
    DataType type = IndexedIO::Invalid;
    Where where = Where::Nowhere;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    bool isDirectory() const { return type == IndexedIO::Invalid; }
    // Null for entries that are not directories.
    Node *directory() const { return isDirectory() ? m_directory : nullptr; }
    void setDirectory( Node *node )
    {
        type = IndexedIO::Invalid;
        m_directory = node;
    }
    // The value's bytes, low first; only for inline scalars.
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

// A directory. Nodes are owned by their store, never by their parent, so
// that deep trees are built and destroyed without recursion, and handles to
// removed directories stay valid (they are marked instead).
struct Node
{
    InternedString name;
    Node *parent = nullptr;
    bool removed = false;
    std::vector<Item> items;
    // Made only for directories of many entries: most directories hold a
    // few, and a scene cache holds a dozen directories per location.
    std::unique_ptr<std::unordered_map<InternedString, std::size_t>> lookup;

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
    Node *root() const { return m_root; }

    // Readers take the lock shared and only when the store is writable:
    // a read-only store never changes after opening and needs none.
    std::shared_lock<std::shared_mutex> readLock() const
    {
        return writable() ? std::shared_lock<std::shared_mutex>( m_mutex )
                          : std::shared_lock<std::shared_mutex>( m_mutex, std::defer_lock );
    }
    std::unique_lock<std::shared_mutex> writeLock() const { return std::unique_lock<std::shared_mutex>( m_mutex ); }

    void requireWritable( const Node *node, const InternedString &name ) const;
    Node *newDirectory( Node *parent, const InternedString &name );
    // Stores a new value block and fills in where it went.
    void writeBlock( Item &item, const void *data, std::uint64_t size );
    void readBlock( const Item &item, void *data ) const;
    void removeEntry( Node *node, const Item *item );
    void markDirty() { m_dirty = true; }
    void commit();

  private:
    // Returns the size of the file, or false when it does not exist and
    // need not.
    bool openSource( bool mustExist, std::uint64_t &size );
    void load( int fd, std::uint64_t fileSize );
    void ensureScratch();
    void discardScratch() noexcept;

    std::string m_fileName;
    unsigned m_mode;
    // The file read from: pooled for a store opened for reading; held open
    // by a writable one, which copies from it when it commits.
    std::unique_ptr<PooledFile> m_pooled;
    FileDescriptor m_source;
    FileDescriptor m_scratch;
    std::string m_scratchName;
    std::uint64_t m_scratchEnd = 0;
    mode_t m_permissions = 0;
    bool m_keepPermissions = false;
    bool m_dirty = false;
    // Nodes in place (a deque never moves them), without an allocation of
    // their own each.
    std::deque<Node> m_nodes;
    Node *m_root = nullptr;
    mutable std::shared_mutex m_mutex;
};

Store::Store( const std::string &fileName, unsigned mode ) : m_fileName( fileName ), m_mode( mode )
{
    if( mode != IndexedIO::Read && mode != IndexedIO::Write && mode != IndexedIO::Append )
    {
        throw IOException( boost::format( "FileIndexedIO: unsupported open mode %1% for \"%2%\" (use 1 to read, 2 to "
                                          "write or 4 to append)" ) %
                           mode % fileName );
    }
    switch( mode )
    {
    case IndexedIO::Read:
    {
        m_pooled = std::make_unique<PooledFile>( fileName );
        const PooledFile::Lease lease( *m_pooled );
        load( lease.fd(), m_pooled->size() );
        break;
    }
    case IndexedIO::Append:
    {
        std::uint64_t size = 0;
        if( openSource( false, size ) )
        {
            load( m_source.get(), size );
        }
        else
        {
            m_root = newDirectory( nullptr, InternedString() );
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
        m_root = newDirectory( nullptr, InternedString() );
        m_dirty = true;
        // Made now so that an unwritable location fails at open.
        ensureScratch();
        break;
    }
    }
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

void Store::load( int fd, std::uint64_t fileSize )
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

    // The index size is bounded by the file size, checked above.
    std::vector<unsigned char> index( static_cast<std::size_t>( indexSize ) );
    readExactly( fd, index.data(), indexSize, indexOffset, m_fileName );
    IndexReader r( index.data(), indexSize, m_fileName );

    const auto nameCount = r.value<std::uint64_t>( "the name count" );
    if( nameCount > r.remaining() / 4 )
    {
        r.fail( boost::format( "%1% names cannot fit in the %2% bytes left" ) % nameCount % r.remaining() );
    }
    std::vector<InternedString> names;
    names.reserve( static_cast<std::size_t>( nameCount ) );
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
        const auto *text = r.bytes( length, "a name" );
        names.emplace_back( reinterpret_cast<const char *>( text ), static_cast<std::size_t>( length ) );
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

    m_nodes.resize( static_cast<std::size_t>( directoryCount ) );
    m_root = &m_nodes.front();

    for( std::uint64_t d = 0; d < directoryCount; ++d )
    {
        Node *node = &m_nodes[d];
        if( d && !node->parent )
        {
            r.fail( boost::format( "directory %1% is not inside any directory listed before it" ) % d );
        }
        const auto entryCount = r.value<std::uint64_t>( "an entry count" );
        if( entryCount > r.remaining() / g_minEntrySize )
        {
            r.fail( boost::format( "directory \"%1%\" claims %2% entries, more than the %3% bytes left can hold" ) %
                    pathText( node ) % entryCount % r.remaining() );
        }
        node->items.reserve( static_cast<std::size_t>( entryCount ) );
        for( std::uint64_t e = 0; e < entryCount; ++e )
        {
            const auto nameIndex = r.value<std::uint32_t>( "an entry" );
            if( nameIndex >= nameCount )
            {
                r.fail( boost::format( "an entry of \"%1%\" uses name %2% of %3%" ) % pathText( node ) % nameIndex %
                        nameCount );
            }
            Item item;
            item.name = names[nameIndex];
            const auto typeCode = r.value<std::uint8_t>( "an entry" );
            if( typeCode >= g_numTypeCodes )
            {
                r.fail( boost::format( "entry \"%1%\" in \"%2%\" has the invalid type code %3%" ) % item.name %
                        pathText( node ) % unsigned( typeCode ) );
            }
            item.type = static_cast<DataType>( typeCode );
            if( node->find( item.name ) )
            {
                r.fail( boost::format( "\"%1%\" holds two entries named \"%2%\"" ) % pathText( node ) % item.name );
            }
            const TypeInfo &info = typeInfo( item.type );
            auto checkBlock = [&]()
            {
                item.offset = r.value<std::uint64_t>( "an entry" );
                item.size = r.value<std::uint64_t>( "an entry" );
                if( item.offset < g_headerSize || item.offset > indexOffset || item.size > indexOffset - item.offset )
                {
                    r.fail( boost::format( "the data of entry \"%1%\" in \"%2%\" (offset %3%, %4% bytes) lies outside "
                                           "the data area (bytes %5% to %6%)" ) %
                            item.name % pathText( node ) % item.offset % item.size % g_headerSize % indexOffset );
                }
                item.where = Where::Source;
            };
            switch( info.kind )
            {
            case Kind::Directory:
            {
                const auto child = r.value<std::uint64_t>( "an entry" );
                if( child <= d || child >= directoryCount )
                {
                    r.fail( boost::format( "entry \"%1%\" in \"%2%\" (directory %3%) refers to directory %4%, which "
                                           "would make a cycle or does not exist" ) %
                            item.name % pathText( node ) % d % child );
                }
                Node *childNode = &m_nodes[child];
                if( childNode->parent )
                {
                    r.fail( boost::format( "directory %1% is inside both \"%2%\" and \"%3%\"" ) % child %
                            pathText( childNode->parent ) % pathText( node ) );
                }
                childNode->parent = node;
                childNode->name = item.name;
                item.setDirectory( childNode );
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
                    r.fail( boost::format( "entry \"%1%\" in \"%2%\" holds an invalid %3% value" ) % item.name %
                            pathText( node ) % info.name );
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
                            item.name % pathText( node ) % item.count() % info.name % item.size );
                }
                break;
            }
            }
            node->add( std::move( item ) );
        }
    }
    if( r.remaining() )
    {
        r.fail( boost::format( "%1% unexpected bytes follow the last directory of the index" ) % r.remaining() );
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
}

Node *Store::newDirectory( Node *parent, const InternedString &name )
{
    Node *node = &m_nodes.emplace_back();
    node->name = name;
    node->parent = parent;
    if( parent )
    {
        Item item;
        item.name = name;
        item.setDirectory( node );
        parent->add( std::move( item ) );
        m_dirty = true;
    }
    return node;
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
    for( int attempt = 0;; ++attempt )
    {
        const std::string name =
            m_fileName + ".tmp." + std::to_string( ::getpid() ) + "." + std::to_string( g_counter.fetch_add( 1 ) );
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

void Store::writeBlock( Item &item, const void *data, std::uint64_t size )
{
    ensureScratch();
    writeExactly( m_scratch.get(), data, size, m_scratchEnd, m_scratchName );
    item.where = Where::Scratch;
    item.offset = m_scratchEnd;
    item.size = size;
    m_scratchEnd += size;
    m_dirty = true;
}

void Store::readBlock( const Item &item, void *data ) const
{
    if( item.where == Where::Scratch )
    {
        readExactly( m_scratch.get(), data, item.size, item.offset, m_scratchName );
    }
    else if( m_pooled )
    {
        const PooledFile::Lease lease( *m_pooled );
        readExactly( lease.fd(), data, item.size, item.offset, m_fileName );
    }
    else
    {
        readExactly( m_source.get(), data, item.size, item.offset, m_fileName );
    }
}

void Store::removeEntry( Node *node, const Item *item )
{
    if( item->directory() )
    {
        std::vector<Node *> stack{ item->directory() };
        while( !stack.empty() )
        {
            Node *n = stack.back();
            stack.pop_back();
            n->removed = true;
            for( const Item &i : n->items )
            {
                if( i.directory() )
                {
                    stack.push_back( i.directory() );
                }
            }
        }
    }
    node->erase( item );
    m_dirty = true;
}

void Store::commit()
{
    if( !m_dirty )
    {
        return;
    }
    ensureScratch();
    const std::uint64_t dataEnd = m_scratchEnd;
    try
    {
        // Directories in breadth-first order: each child gets a greater
        // number than its parent, which is what the reader checks. A
        // directory's number is its place in this order, so the index
        // below, which lists the directories in the same order, numbers
        // them by counting instead of looking them up.
        std::vector<Node *> order{ m_root };
        for( std::size_t i = 0; i < order.size(); ++i )
        {
            for( const Item &item : order[i]->items )
            {
                if( item.directory() )
                {
                    order.push_back( item.directory() );
                }
            }
        }

        // Blocks still in the previous version of the file are copied into
        // the new one, in the same order as the index lists them.
        std::vector<std::uint64_t> copiedOffsets;
        std::vector<char> buffer;
        for( const Node *node : order )
        {
            for( const Item &item : node->items )
            {
                if( item.where != Where::Source )
                {
                    continue;
                }
                copiedOffsets.push_back( m_scratchEnd );
                if( item.size > buffer.size() )
                {
                    buffer.resize( static_cast<std::size_t>( std::min<std::uint64_t>( item.size, g_copyBufferSize ) ) );
                }
                for( std::uint64_t done = 0; done < item.size; )
                {
                    const std::uint64_t chunk = std::min<std::uint64_t>( item.size - done, buffer.size() );
                    readExactly( m_source.get(), buffer.data(), chunk, item.offset + done, m_fileName );
                    writeExactly( m_scratch.get(), buffer.data(), chunk, m_scratchEnd, m_scratchName );
                    m_scratchEnd += chunk;
                    done += chunk;
                }
            }
        }

        const std::uint64_t indexOffset = m_scratchEnd;
        IndexFileWriter w( m_scratch.get(), indexOffset, m_scratchName );
        std::unordered_map<InternedString, std::uint32_t> nameNumbers;
        std::vector<const InternedString *> nameList;
        for( const Node *node : order )
        {
            for( const Item &item : node->items )
            {
                if( nameNumbers.emplace( item.name, static_cast<std::uint32_t>( nameList.size() ) ).second )
                {
                    nameList.push_back( &item.name );
                }
            }
        }
        if( nameList.size() > std::numeric_limits<std::uint32_t>::max() )
        {
            throw IOException( boost::format( "FileIndexedIO: cannot write \"%1%\": more than 2^32 distinct entry "
                                              "names" ) %
                               m_fileName );
        }
        w.value<std::uint64_t>( nameList.size() );
        for( const InternedString *name : nameList )
        {
            if( name->size() > std::numeric_limits<std::uint32_t>::max() )
            {
                throw IOException( boost::format( "FileIndexedIO: cannot write \"%1%\": an entry name is longer than "
                                                  "4 GiB" ) %
                                   m_fileName );
            }
            w.value<std::uint32_t>( static_cast<std::uint32_t>( name->size() ) );
            w.bytes( name->c_str(), name->size() );
        }
        w.value<std::uint64_t>( order.size() );
        std::size_t copied = 0;
        std::uint64_t nextDirectory = 1;
        for( const Node *node : order )
        {
            w.value<std::uint64_t>( node->items.size() );
            for( const Item &item : node->items )
            {
                w.value<std::uint32_t>( nameNumbers[item.name] );
                w.value<std::uint8_t>( static_cast<std::uint8_t>( item.type ) );
                const std::uint64_t offset = item.where == Where::Source ? copiedOffsets[copied++] : item.offset;
                switch( typeInfo( item.type ).kind )
                {
                case Kind::Directory:
                    w.value<std::uint64_t>( nextDirectory++ );
                    break;
                case Kind::InlineScalar:
                    w.value<std::uint64_t>( item.inlineValue() );
                    break;
                case Kind::String:
                    w.value<std::uint64_t>( offset );
                    w.value<std::uint64_t>( item.size );
                    break;
                case Kind::NumericArray:
                case Kind::StringArray:
                    w.value<std::uint64_t>( item.count() );
                    w.value<std::uint64_t>( offset );
                    w.value<std::uint64_t>( item.size );
                    break;
                }
            }
        }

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

        // The new file is now the source of every value.
        copied = 0;
        for( Node *node : order )
        {
            for( Item &item : node->items )
            {
                if( item.where == Where::Source )
                {
                    item.offset = copiedOffsets[copied++];
                }
                else if( item.where == Where::Scratch )
                {
                    item.where = Where::Source;
                }
            }
        }
        m_source = std::move( m_scratch );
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

// A handle on one directory of a store.
class FileStoreHandle : public IndexedIO
{
  public:
    FileStoreHandle( std::shared_ptr<Store> store, Node *node ) : m_store( std::move( store ) ), m_node( node ) {}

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
        if( missing == CreateIfMissing && m_store->writable() )
        {
            auto lock = m_store->writeLock();
            return handle( childDirectory( m_node, name, missing ) );
        }
        auto lock = m_store->readLock();
        return handle( childDirectory( m_node, name, missing ) );
    }

    ConstIndexedIOPtr subdirectory( const EntryID &name, MissingBehaviour missing ) const override
    {
        auto lock = m_store->readLock();
        return handle( childDirectory( m_node, name, constBehaviour( missing, name ) ) );
    }

    IndexedIOPtr createSubdirectory( const EntryID &name ) override
    {
        m_store->requireWritable( m_node, name );
        auto lock = m_store->writeLock();
        return handle( childDirectory( m_node, name, CreateIfMissing ) );
    }

    IndexedIOPtr directory( const EntryPath &path, MissingBehaviour missing ) override
    {
        if( missing == CreateIfMissing && m_store->writable() )
        {
            auto lock = m_store->writeLock();
            return handle( walk( path, missing ) );
        }
        auto lock = m_store->readLock();
        return handle( walk( path, missing ) );
    }

    ConstIndexedIOPtr directory( const EntryPath &path, MissingBehaviour missing ) const override
    {
        auto lock = m_store->readLock();
        return handle( walk( path, constBehaviour( missing, path.empty() ? InternedString() : path.back() ) ) );
    }

    IndexedIOPtr parentDirectory() override
    {
        auto lock = m_store->readLock();
        checkLive();
        return m_node->parent ? handle( m_node->parent ) : nullptr;
    }

    ConstIndexedIOPtr parentDirectory() const override
    {
        auto lock = m_store->readLock();
        checkLive();
        return m_node->parent ? handle( m_node->parent ) : nullptr;
    }

    void remove( const EntryID &name ) override
    {
        m_store->requireWritable( m_node, name );
        auto lock = m_store->writeLock();
        m_store->removeEntry( m_node, &findItem( name ) );
    }

    void commit() override
    {
        if( m_store->writable() )
        {
            auto lock = m_store->writeLock();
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
    template<typename Ptr>
    Ptr handleOf( Node *node ) const
    {
        return node ? Ptr( new FileStoreHandle( m_store, node ) ) : Ptr();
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

    // The caller holds the lock: exclusive when `missing` creates.
    Node *childDirectory( Node *parent, const EntryID &name, MissingBehaviour missing ) const
    {
        if( parent->removed )
        {
            throw IOException( boost::format( "FileIndexedIO: directory \"%1%\" of \"%2%\" has been removed" ) %
                               pathText( parent ) % m_store->fileName() );
        }
        if( const Item *item = parent->find( name ) )
        {
            if( !item->isDirectory() && missing == NullIfMissing )
            {
                // There is no directory of that name, which is what was asked.
                return nullptr;
            }
            if( !item->directory() )
            {
                throw IOException( boost::format( "FileIndexedIO: entry \"%1%\" in \"%2%\" of \"%3%\" is a %4%, not "
                                                  "a directory" ) %
                                   name % pathText( parent ) % m_store->fileName() % typeInfo( item->type ).name );
            }
            return item->directory();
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

    Node *walk( const EntryPath &path, MissingBehaviour missing ) const
    {
        checkLive();
        Node *node = m_store->root();
        for( const EntryID &name : path )
        {
            node = childDirectory( node, name, missing );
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

    std::unique_lock<std::shared_mutex> prepareWrite( const EntryID &name )
    {
        m_store->requireWritable( m_node, name );
        auto lock = m_store->writeLock();
        checkLive();
        if( const Item *item = m_node->find( name ) )
        {
            if( item->directory() )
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
        m_store->markDirty();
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
    IndexedIOPtr top( new FileStoreHandle( store, store->root() ) );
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

} // namespace Tamrel
