// Reading a store. Opening checks the header and the whole index once
// (`FileIndexedIOIndex::checkIndex`), keeping only the names and where every
// sixteenth directory starts. A directory's entries are decoded from the
// index when it is first used: its bytes are read through a small cache of
// index chunks that each thread keeps for itself, so that walking a tree
// reads the index in large pieces, and no thread waits for another's
// reading. Values are read on demand: large ones straight into the caller's
// memory, small ones through chunks of the values each thread keeps (a
// location's values lie together), read from the file as it is open then;
// scalars live in the index.
//
// Decoded directories are immutable, and hang from slots: the store holds
// the top's, and every decoded directory holds one slot per sub-directory
// entry. A slot's state word counts its directory's holders (the handles on
// it, and its sub-directories that have holders of their own, so that a
// directory in use keeps its parents), and carries a bit set while the
// directory is being evicted and a generation that eviction advances. A
// handle is made by a compare-and-swap on the state of a slot whose
// directory is decoded. One that finds it not decoded decodes it and
// publishes it with a compare-and-swap into the slot (another thread that
// decoded it meanwhile has its copy dropped), and pushes it on a list of new
// directories: no lock is taken for either.
//
// Directories no one holds stay decoded for readers that come back to them,
// up to about `FileIndexedIO::directoryCacheBytes()` of them. Past that, a publication that finds no
// other thread evicting evicts some, under the store's eviction lock, which
// other publications pass by (they wait for it only once the cache is twice
// its bound, so that it stays bounded): it moves the new directories into the ring of
// decoded ones, oldest first, and its hand goes round unmarking marked ones
// (each use after the first marks a directory, for the clock algorithm) and
// evicting unmarked ones that no one holds, with everything decoded below
// them, which no one holds either. Held ones it finds are parked, out of the
// ring, until the release that leaves them without holders puts them back
// on the list of new ones. Eviction first sets the evicting bit,
// which only succeeds on a state without holders, so no handle can be made
// meanwhile; then it clears the slot and advances the generation, so that a
// reader that read the old state and directory before the eviction fails its
// compare-and-swap instead of holding a freed directory. A directory is
// published while its parent is held, so everything below a directory
// without holders was on the list of new ones before it lost its last
// holder, and is in the ring once that list is moved. A directory's memory is
// freed only once no handle can reach it: its slot lives in its parent,
// which is decoded as long as anything below it is.
//
// The store itself lives as long as any handle: every handle holds its
// directory, every held directory its parent, up to the top, and the last
// release of the top deletes the store.

#include "FileIndexedIOReader.h"

#include "FileIndexedIOFilePool.h"
#include "FileIndexedIOFormat.h"
#include "FileIndexedIOIndex.h"

#include "Tamrel/Exception.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

namespace Tamrel
{

namespace
{

using namespace FileIndexedIOFormat;
using FileIndexedIOFilePool::PooledFile;

// The decoded directories of a store are kept up to about this many bytes,
// those in use included (`FileIndexedIO::setDirectoryCacheBytes`).
std::atomic<std::size_t> g_cacheBytes{ FileIndexedIO::g_defaultDirectoryCacheBytes };
// Each publication moves the clock's hand at most this far, so that a store
// whose directories are nearly all in use does not look at all of them every
// time one more is decoded.
const std::size_t g_mostSweepSteps = 64;
// A sweep that evicts nothing waits for this many more bytes to be decoded
// before the next.
const std::size_t g_fruitlessSweepWait = 1 << 20;
// Each thread keeps this many chunks of the index it read last, and as many
// of the values, which small values are read through: a location's values
// lie next to each other, and one read brings in those of many. They start
// small, so that a thread that reads a few directories holds little, and
// grow up to the largest size as the thread reads near where it read last,
// as a walk of the tree does, so that walking reads the file in a few large
// reads.
const std::size_t g_numChunks = 4;
const std::size_t g_smallestChunk = 4 << 10;
const std::size_t g_largestChunk = 32 << 10;
// Values up to this size are read through the chunks; larger ones straight
// into the caller's memory.
const std::size_t g_smallValue = 1 << 10;

// The state word of a slot: the evicting bit, the holders, the generation.
constexpr std::uint64_t g_evicting = 1;
// Set while the directory is out of the ring because it was held when the
// hand came to it: the release that leaves it without holders puts it back.
constexpr std::uint64_t g_parked = 2;
constexpr std::uint64_t g_oneHolder = 4;
constexpr unsigned g_generationShift = 32;
constexpr std::uint64_t g_holderMask = ( std::uint64_t( 1 ) << g_generationShift ) - g_oneHolder;

std::uint64_t holders( std::uint64_t state )
{
    return ( state & g_holderMask ) / g_oneHolder;
}

struct DecodedDirectory;

struct Slot
{
    std::atomic<std::uint64_t> state{ 0 };
    std::atomic<DecodedDirectory *> directory{ nullptr };
};

struct ReadEntry
{
    InternedString name;
    DataType type = IndexedIO::Invalid;
    // Its slot among the directory's, for a sub-directory.
    std::uint32_t child = 0;
    // The child's number, the scalar's bytes or the array's count.
    std::uint64_t word = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    bool isDirectory() const { return type == IndexedIO::Invalid; }
    std::uint64_t count() const { return arrayCount( type, word ); }
};
static_assert( sizeof( ReadEntry ) <= 40, "ReadEntry has grown: a store decodes millions of them" );

// A directory's entries, in the block of memory of the directory itself.
struct EntryRange
{
    ReadEntry *first = nullptr;
    std::size_t count = 0;

    ReadEntry *begin() const { return first; }
    ReadEntry *end() const { return first + count; }
    std::size_t size() const { return count; }
    const ReadEntry &operator[]( std::size_t i ) const { return first[i]; }
};

struct DecodedDirectory
{
    InternedString name;
    // Null at the top.
    DecodedDirectory *parent = nullptr;
    // Where it hangs: in its parent, or in the store for the top.
    Slot *slot = nullptr;
    std::uint64_t number = 0;
    EntryRange entries;
    Slot *children = nullptr;
    std::uint32_t numChildren = 0;
    NameTable table;
    // Marked when it is used again, for the clock: a directory used once
    // since it was decoded goes first.
    std::atomic<bool> referenced{ false };
    // The ring of decoded directories, under the eviction lock.
    DecodedDirectory *previous = nullptr;
    DecodedDirectory *next = nullptr;
    // The list of new directories, until they join the ring.
    DecodedDirectory *nextNew = nullptr;
    std::size_t bytes = 0;

    // A directory of `entries`, `numChildren` of them sub-directories, in
    // one block of memory with its entries and its children's slots.
    static DecodedDirectory *make( const std::vector<ReadEntry> &entries, std::uint32_t numChildren )
    {
        static_assert( std::is_trivially_copyable<ReadEntry>::value && std::is_trivially_destructible<Slot>::value,
                       "entries are copied as bytes, and slots freed with their block" );
        const std::size_t size =
            sizeof( DecodedDirectory ) + entries.size() * sizeof( ReadEntry ) + numChildren * sizeof( Slot );
        void *block = ::operator new( size );
        auto *d = new( block ) DecodedDirectory;
        auto *entryMemory = reinterpret_cast<ReadEntry *>( d + 1 );
        if( !entries.empty() )
        {
            std::memcpy( static_cast<void *>( entryMemory ), entries.data(), entries.size() * sizeof( ReadEntry ) );
        }
        d->entries = { entryMemory, entries.size() };
        d->children = reinterpret_cast<Slot *>( entryMemory + entries.size() );
        for( std::uint32_t i = 0; i < numChildren; ++i )
        {
            new( d->children + i ) Slot;
        }
        d->numChildren = numChildren;
        d->bytes = size;
        return d;
    }

    static void destroy( DecodedDirectory *d )
    {
        d->~DecodedDirectory();
        ::operator delete( static_cast<void *>( d ) );
    }

    struct Destroy
    {
        void operator()( DecodedDirectory *d ) const { destroy( d ); }
    };

    const ReadEntry *find( const InternedString &n ) const
    {
        const std::size_t i = findEntry(
            table, entries.size(), n, [this]( std::size_t k ) -> const InternedString & { return entries[k].name; } );
        return i == NameTable::npos ? nullptr : &entries[i];
    }

    void touch()
    {
        if( !referenced.load( std::memory_order_relaxed ) )
        {
            referenced.store( true, std::memory_order_relaxed );
        }
    }
};

using DirectoryPtr = std::unique_ptr<DecodedDirectory, DecodedDirectory::Destroy>;

std::string pathText( const DecodedDirectory *d )
{
    std::vector<const DecodedDirectory *> chain;
    for( const DecodedDirectory *n = d; n && n->parent; n = n->parent )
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

// The chunks of one part of the file (the index, or the values) this thread
// read last, of any store: a store's serial number tells its chunks from
// those of a store that was freed.
struct ChunkCache
{
    struct Chunk
    {
        std::uint64_t serial = 0;
        std::uint64_t begin = 0;
        std::uint64_t lastUse = 0;
        // The file's `PooledFile::closes` when it was read.
        std::uint64_t closes = 0;
        std::vector<unsigned char> bytes;
    };
    Chunk chunks[g_numChunks];
    std::uint64_t clock = 0;
    std::size_t chunkSize = g_smallestChunk;
    // Where the last chunk was read from, to tell a walk from scattered
    // reads.
    std::uint64_t lastSerial = 0;
    std::uint64_t lastBegin = 0;

    // The bytes from `position` on in a chunk, read from `file` (up to
    // `end`) when none holds them. With `sameOpening`, only chunks read
    // since the file was last closed serve.
    std::pair<const unsigned char *, std::size_t> fetch( std::uint64_t serial, const PooledFile &file,
                                                         std::uint64_t position, std::uint64_t end, bool sameOpening );
};

// Where the directory this thread decoded last ended, which is where the
// next one starts.
struct DecodeHint
{
    std::uint64_t serial = 0;
    std::uint64_t number = 0;
    std::uint64_t end = 0;
};

// Directories are decoded into a list of this thread's, kept between them
// unless it grew past this many entries.
const std::size_t g_largestScratch = 256;

thread_local DecodeHint g_lastDecoded;
// A number of this thread's own, which picks its count of decoded bytes.
std::atomic<unsigned> g_nextThreadNumber{ 0 };
thread_local const unsigned g_threadNumber = g_nextThreadNumber.fetch_add( 1, std::memory_order_relaxed );
// A thread looks at the cache's bound every this many publications.
const unsigned g_publicationsPerCheck = 8;
thread_local unsigned g_publicationsSinceCheck = 0;
thread_local std::vector<ReadEntry> g_scratchEntries;
thread_local ChunkCache g_indexChunks;
thread_local ChunkCache g_valueChunks;
std::atomic<std::uint64_t> g_nextSerial{ 1 };

class Store
{
  public:
    // Opens the file and checks its index. The top comes back held once,
    // for the first handle.
    explicit Store( const std::string &fileName );
    ~Store();

    Store( const Store & ) = delete;
    Store &operator=( const Store & ) = delete;

    const std::string &fileName() const { return m_file.fileName(); }
    DecodedDirectory *top() const { return m_top; }

    // The sub-directory of `parent` (held by the caller) that `entry` names,
    // held for the caller.
    DecodedDirectory *acquireChild( DecodedDirectory *parent, const ReadEntry &entry );
    // One more hold of a directory the caller holds.
    static void hold( DecodedDirectory *d )
    {
        d->slot->state.fetch_add( g_oneHolder, std::memory_order_relaxed );
        d->touch();
    }
    // Lets go of one hold of `d`, and of its parents that it alone held;
    // the last hold of the top deletes the store.
    static void release( Store *store, DecodedDirectory *d );
    // Puts a parked directory that lost its last holder back in line for
    // eviction.
    void unpark( DecodedDirectory *d, std::uint64_t state );

    void readBlock( const ReadEntry &entry, void *data ) const;

    FileIndexedIO::MemoryUse memoryUse() const;

  private:
    // The directory's slot when its directory is decoded and not being
    // evicted, held; otherwise null.
    static DecodedDirectory *tryAcquire( Slot &slot, DecodedDirectory *parent, bool again );
    DirectoryPtr decode( std::uint64_t number, DecodedDirectory *parent, Slot *slot, const InternedString &name );
    std::pair<const unsigned char *, std::size_t> fetch( std::uint64_t position ) const;
    // Counts a published directory and puts it on the list of new ones.
    void add( DecodedDirectory *d );
    void pushNew( DecodedDirectory *d );
    // Evicts some when the cache is full, unless another thread is.
    void evictSome();
    // Under the eviction lock.
    void takeNew();
    void list( DecodedDirectory *d );
    void unlist( DecodedDirectory *d );
    // Whether it evicted any; `total` is what the cache holds.
    bool sweep( std::size_t total );
    // The bytes it freed, 0 when it could not evict `d`.
    std::size_t tryEvict( DecodedDirectory *d );

    PooledFile m_file;
    IndexLayout m_layout;
    FileIndexedIOIndex::DirectoryPositions m_positions;
    std::uint64_t m_serial;
    Slot m_topSlot;
    DecodedDirectory *m_top = nullptr;

    // The decoded directories, published since the last eviction on the
    // lists of new ones (one for each few threads, which push without
    // waiting for each other), then in a ring that the clock's hand goes
    // round.
    struct alignas( 64 ) NewList
    {
        std::atomic<DecodedDirectory *> head{ nullptr };
    };
    static constexpr std::size_t g_numNewLists = 16;
    NewList m_newDirectories[g_numNewLists];
    mutable std::mutex m_evictionMutex;
    DecodedDirectory *m_hand = nullptr;
    // What the decoded directories take, counted as they are published and
    // evicted, in a counter a thread each (wrapping, so that one thread's
    // may count down what another's counted up), so that threads decoding
    // at once do not all change one.
    struct alignas( 64 ) ByteCount
    {
        std::atomic<std::size_t> bytes{ 0 };
    };
    static constexpr std::size_t g_numByteCounts = 16;
    ByteCount m_byteCounts[g_numByteCounts];
    std::size_t bytes() const
    {
        std::size_t total = 0;
        for( const ByteCount &c : m_byteCounts )
        {
            total += c.bytes.load( std::memory_order_relaxed );
        }
        return total;
    }
    void countBytes( std::size_t change )
    {
        m_byteCounts[g_threadNumber % g_numByteCounts].bytes.fetch_add( change, std::memory_order_relaxed );
    }
    // A sweep that evicts nothing (the cache is full of directories in
    // use, as when a reader holds a path thousands of levels deep) makes the
    // next wait until a megabyte more was decoded; one that evicts makes
    // them sweep at once again. Under the eviction lock, with lists of the
    // directories it works on, kept between sweeps.
    std::size_t m_bytesAtFruitlessSweep = 0;
    std::vector<DecodedDirectory *> m_scratch;
    std::vector<DecodedDirectory *> m_newScratch;

    std::atomic<std::size_t> m_numDecoded{ 0 };
};

Store::Store( const std::string &fileName )
    : m_file( fileName ), m_serial( g_nextSerial.fetch_add( 1, std::memory_order_relaxed ) )
{
    {
        const PooledFile::Lease lease( m_file );
        FileIndexedIOIndex::readHeader( lease.fd(), m_file.size(), fileName, m_layout );
        FileIndexedIOIndex::checkIndex(
            lease.fd(), fileName, m_layout,
            [this]( std::uint64_t d, std::uint64_t position, std::uint64_t )
            {
                if( d == 0 )
                {
                    m_positions.reserve( m_layout.directoryCount );
                }
                m_positions.add( position );
            },
            []( std::uint64_t, EncodedEntry & ) {} );
    }
    DirectoryPtr top = decode( 0, nullptr, &m_topSlot, InternedString() );
    m_top = top.release();
    m_topSlot.directory.store( m_top, std::memory_order_relaxed );
    m_topSlot.state.store( g_oneHolder, std::memory_order_release );
    add( m_top );
}

// `d` and every directory decoded below it, into `result`.
void decodedSubtree( DecodedDirectory *d, std::vector<DecodedDirectory *> &result )
{
    result.assign( 1, d );
    for( std::size_t i = 0; i < result.size(); ++i )
    {
        const DecodedDirectory *x = result[i];
        for( std::uint32_t c = 0; c < x->numChildren; ++c )
        {
            if( DecodedDirectory *child = x->children[c].directory.load( std::memory_order_acquire ) )
            {
                result.push_back( child );
            }
        }
    }
}

Store::~Store()
{
    // No one holds anything: every decoded directory goes.
    std::vector<DecodedDirectory *> all;
    decodedSubtree( m_top, all );
    for( DecodedDirectory *d : all )
    {
        DecodedDirectory::destroy( d );
    }
}

std::pair<const unsigned char *, std::size_t> ChunkCache::fetch( std::uint64_t serial, const PooledFile &file,
                                                                 std::uint64_t position, std::uint64_t end,
                                                                 bool sameOpening )
{
    Chunk *chunk = nullptr;
    for( Chunk &c : chunks )
    {
        if( c.serial == serial && position >= c.begin && position - c.begin < c.bytes.size() &&
            ( !sameOpening || c.closes == file.closes() ) )
        {
            chunk = &c;
            break;
        }
    }
    if( !chunk )
    {
        // A miss in the chunk next to the last one read, either way, is a
        // walk through the file.
        const std::uint64_t size = chunkSize;
        const std::uint64_t lastEnd = lastBegin + size;
        if( lastSerial == serial && ( ( position >= lastEnd && position - lastEnd < size ) ||
                                      ( position < lastBegin && lastBegin - position <= size ) ) )
        {
            chunkSize = std::min( chunkSize * 2, g_largestChunk );
        }
        chunk = &*std::min_element( std::begin( chunks ), std::end( chunks ),
                                    []( const Chunk &a, const Chunk &b ) { return a.lastUse < b.lastUse; } );
        const std::uint64_t begin = position - position % chunkSize;
        const std::uint64_t chunkEnd = std::min<std::uint64_t>( begin + chunkSize, end );
        chunk->serial = 0;
        chunk->bytes.resize( static_cast<std::size_t>( chunkEnd - begin ) );
        {
            const PooledFile::Lease lease( file );
            chunk->closes = file.closes();
            readExactly( lease.fd(), chunk->bytes.data(), chunkEnd - begin, begin, file.fileName() );
        }
        chunk->serial = serial;
        chunk->begin = begin;
        lastSerial = serial;
        lastBegin = begin;
    }
    chunk->lastUse = ++clock;
    const std::size_t at = static_cast<std::size_t>( position - chunk->begin );
    return { chunk->bytes.data() + at, chunk->bytes.size() - at };
}

std::pair<const unsigned char *, std::size_t> Store::fetch( std::uint64_t position ) const
{
    return g_indexChunks.fetch( m_serial, m_file, position, m_layout.indexEnd, false );
}

void Store::readBlock( const ReadEntry &entry, void *data ) const
{
    if( entry.size > g_smallValue )
    {
        m_file.read( data, entry.size, entry.offset );
        return;
    }
    // Small values are read through this thread's chunks of the values,
    // which end where the index starts. They are read from the file as it is
    // open now, as they would be one at a time: a file the pool closed is
    // opened again, and checked to be the one first opened, before a value
    // is read.
    auto *to = static_cast<unsigned char *>( data );
    for( std::uint64_t position = entry.offset, left = entry.size; left; )
    {
        const auto span = g_valueChunks.fetch( m_serial, m_file, position, m_layout.indexOffset, true );
        const std::size_t n = static_cast<std::size_t>( std::min<std::uint64_t>( left, span.second ) );
        std::memcpy( to, span.first, n );
        to += n;
        position += n;
        left -= n;
    }
}

DirectoryPtr Store::decode( std::uint64_t number, DecodedDirectory *parent, Slot *slot, const InternedString &name )
{
    // From the start of its group, or, when this thread just decoded a
    // directory before it in the same group, from the end of that one.
    auto start = m_positions.groupOf( number );
    DecodeHint &hint = g_lastDecoded;
    if( hint.serial == m_serial && hint.number < number && number - hint.number - 1 < start.second )
    {
        start = { hint.end, number - hint.number - 1 };
    }
    IndexCursor r( [this]( std::uint64_t position ) { return fetch( position ); }, start.first, m_layout.indexEnd,
                   fileName() );
    FileIndexedIOIndex::skipDirectories( r, start.second );
    const std::function<std::string()> where = [&]()
    {
        std::string p = parent ? pathText( parent ) : std::string();
        return parent ? ( p == "/" ? "/" : p + "/" ) + name.string() : std::string( "/" );
    };
    const auto entryCount = r.value<std::uint64_t>( "an entry count" );
    if( entryCount > r.remaining() / g_minEntrySize )
    {
        r.fail( boost::format( "directory \"%1%\" claims %2% entries, more than the %3% bytes left can hold" ) %
                where() % entryCount % r.remaining() );
    }
    // Decoded into this thread's scratch list first, to be copied into the
    // directory's own block once the number of sub-directories is known.
    std::vector<ReadEntry> &entries = g_scratchEntries;
    entries.resize( static_cast<std::size_t>( entryCount ) );
    std::uint32_t numChildren = 0;
    EncodedEntry e;
    for( ReadEntry &entry : entries )
    {
        decodeEntry( r, m_layout, number, e, where );
        entry.name = e.name;
        entry.type = e.type;
        entry.word = e.word;
        entry.offset = e.offset;
        entry.size = e.size;
        entry.child = 0;
        if( e.isDirectory() )
        {
            if( numChildren == std::numeric_limits<std::uint32_t>::max() )
            {
                r.fail( boost::format( "directory \"%1%\" holds more than %2% directories" ) % where() % numChildren );
            }
            entry.child = numChildren++;
        }
    }
    hint = { m_serial, number, r.position() };
    m_numDecoded.fetch_add( 1, std::memory_order_relaxed );
    DirectoryPtr d( DecodedDirectory::make( entries, numChildren ) );
    if( entries.capacity() > g_largestScratch )
    {
        // A large directory's scratch list goes with it.
        entries = std::vector<ReadEntry>();
    }
    d->name = name;
    d->parent = parent;
    d->slot = slot;
    d->number = number;
    if( d->entries.size() > g_linearLookupLimit && NameTable::fits( d->entries.size() ) )
    {
        DecodedDirectory *raw = d.get();
        d->table.build( d->entries.size(),
                        [raw]( std::size_t k ) -> const InternedString & { return raw->entries[k].name; } );
        d->bytes += d->table.bytes();
    }
    return d;
}

DecodedDirectory *Store::tryAcquire( Slot &slot, DecodedDirectory *parent, bool again )
{
    std::uint64_t s = slot.state.load( std::memory_order_acquire );
    for( ;; )
    {
        if( s & g_evicting )
        {
            return nullptr;
        }
        DecodedDirectory *d = slot.directory.load( std::memory_order_acquire );
        if( !d )
        {
            return nullptr;
        }
        // Succeeds only on the state read before the directory: an eviction
        // in between changed it (its bit, then its generation).
        if( slot.state.compare_exchange_weak( s, s + g_oneHolder, std::memory_order_acq_rel,
                                              std::memory_order_acquire ) )
        {
            if( !holders( s ) && parent )
            {
                // Held now, it holds its parent, which the caller holds.
                parent->slot->state.fetch_add( g_oneHolder, std::memory_order_relaxed );
            }
            if( again )
            {
                d->touch();
            }
            return d;
        }
    }
}

DecodedDirectory *Store::acquireChild( DecodedDirectory *parent, const ReadEntry &entry )
{
    Slot &slot = parent->children[entry.child];
    for( ;; )
    {
        if( DecodedDirectory *d = tryAcquire( slot, parent, true ) )
        {
            return d;
        }
        DirectoryPtr fresh = decode( entry.word, parent, &slot, entry.name );
        DecodedDirectory *expected = nullptr;
        if( slot.directory.compare_exchange_strong( expected, fresh.get(), std::memory_order_acq_rel,
                                                    std::memory_order_acquire ) )
        {
            DecodedDirectory *d = fresh.release();
            add( d );
            // No one else holds it yet. An eviction that emptied the slot
            // may still be advancing its generation: the hold waits for it.
            // Published, it can be evicted before it is held (another
            // thread's sweep takes the new directories into the ring, and
            // one nobody holds or has touched goes first): once the slot no
            // longer holds it, the hold is tried again from the start, where
            // waiting for it spun for ever.
            DecodedDirectory *held = nullptr;
            while( !( held = tryAcquire( slot, parent, false ) ) &&
                   slot.directory.load( std::memory_order_acquire ) == d )
            {
                std::this_thread::yield();
            }
            if( held )
            {
                evictSome();
                return held;
            }
        }
        // Round again to hold the one another thread published meanwhile,
        // or to publish this one once an eviction emptied the slot.
    }
}

void Store::release( Store *store, DecodedDirectory *d )
{
    for( ;; )
    {
        // Read before the hold goes: the directory may be evicted as soon as
        // it has no holder.
        DecodedDirectory *parent = d->parent;
        const std::uint64_t before = d->slot->state.fetch_sub( g_oneHolder, std::memory_order_acq_rel );
        if( holders( before ) != 1 )
        {
            return;
        }
        if( !parent )
        {
            // The last hold of the top: no handle is left.
            delete store;
            return;
        }
        if( before & g_parked )
        {
            // While its parent is held, which keeps it from eviction.
            store->unpark( d, before - g_oneHolder );
        }
        // It held its parent, which is alive until this hold goes.
        d = parent;
    }
}

void Store::unpark( DecodedDirectory *d, std::uint64_t state )
{
    // A holder that came meanwhile leaves it parked for its own release.
    while( ( state & g_parked ) && !holders( state ) )
    {
        if( d->slot->state.compare_exchange_weak( state, state & ~g_parked, std::memory_order_acq_rel,
                                                  std::memory_order_acquire ) )
        {
            pushNew( d );
            return;
        }
    }
}

void Store::pushNew( DecodedDirectory *d )
{
    std::atomic<DecodedDirectory *> &head = m_newDirectories[g_threadNumber % g_numNewLists].head;
    d->nextNew = head.load( std::memory_order_relaxed );
    while( !head.compare_exchange_weak( d->nextNew, d, std::memory_order_release, std::memory_order_relaxed ) )
    {
    }
}

void Store::add( DecodedDirectory *d )
{
    countBytes( d->bytes );
    pushNew( d );
}

void Store::evictSome()
{
    // The bound is looked at every few publications of a thread: it is the
    // sum of the threads' counts.
    if( ++g_publicationsSinceCheck < g_publicationsPerCheck )
    {
        return;
    }
    g_publicationsSinceCheck = 0;
    const std::size_t total = bytes();
    const std::size_t bound = g_cacheBytes.load( std::memory_order_relaxed );
    if( total <= bound )
    {
        return;
    }
    std::unique_lock<std::mutex> lock( m_evictionMutex, std::try_to_lock );
    if( !lock.owns_lock() && total > 2 * bound )
    {
        // Threads decoding faster than one can evict wait for it, rather
        // than let the cache grow past its bound.
        lock.lock();
    }
    if( lock.owns_lock() )
    {
        if( m_bytesAtFruitlessSweep && total < m_bytesAtFruitlessSweep + g_fruitlessSweepWait )
        {
            return;
        }
        takeNew();
        m_bytesAtFruitlessSweep = sweep( total ) ? 0 : total;
    }
}

void Store::takeNew()
{
    // Each list oldest first, as its directories were published.
    for( NewList &list : m_newDirectories )
    {
        m_newScratch.clear();
        for( DecodedDirectory *d = list.head.exchange( nullptr, std::memory_order_acquire ); d; d = d->nextNew )
        {
            m_newScratch.push_back( d );
        }
        for( auto it = m_newScratch.rbegin(); it != m_newScratch.rend(); ++it )
        {
            this->list( *it );
        }
    }
}

void Store::list( DecodedDirectory *d )
{
    if( !m_hand )
    {
        d->next = d->previous = d;
        m_hand = d;
    }
    else
    {
        // Just behind the hand: the last to be looked at.
        d->next = m_hand;
        d->previous = m_hand->previous;
        m_hand->previous->next = d;
        m_hand->previous = d;
    }
}

void Store::unlist( DecodedDirectory *d )
{
    if( m_hand == d )
    {
        m_hand = d->next == d ? nullptr : d->next;
    }
    d->previous->next = d->next;
    d->next->previous = d->previous;
}

bool Store::sweep( std::size_t total )
{
    bool evicted = false;
    const std::size_t bound = g_cacheBytes.load( std::memory_order_relaxed );
    for( std::size_t step = 0; total > bound && step < g_mostSweepSteps && m_hand && m_hand->next != m_hand; ++step )
    {
        DecodedDirectory *d = m_hand;
        m_hand = d->next;
        if( d == m_top )
        {
            continue;
        }
        std::uint64_t state = d->slot->state.load( std::memory_order_acquire );
        if( holders( state ) )
        {
            // Held: out of the ring until its last holder lets go, so that
            // the hand does not come round to it again and again (a reader
            // deep in a tree holds every directory above it).
            if( !( state & g_parked ) &&
                d->slot->state.compare_exchange_strong( state, state | g_parked, std::memory_order_acq_rel,
                                                        std::memory_order_relaxed ) )
            {
                unlist( d );
            }
            continue;
        }
        if( d->referenced.load( std::memory_order_relaxed ) )
        {
            d->referenced.store( false, std::memory_order_relaxed );
            continue;
        }
        if( const std::size_t freed = tryEvict( d ) )
        {
            evicted = true;
            total -= std::min( total, freed );
        }
    }
    return evicted;
}

std::size_t Store::tryEvict( DecodedDirectory *d )
{
    Slot &slot = *d->slot;
    std::uint64_t s = slot.state.load( std::memory_order_acquire );
    if( ( s & ( g_evicting | g_parked ) ) || holders( s ) ||
        !slot.state.compare_exchange_strong( s, s | g_evicting, std::memory_order_acq_rel, std::memory_order_relaxed ) )
    {
        return 0;
    }
    // No one holds it, so no one holds anything below it either, and no
    // handle can be made to any of them but through this slot. Those below
    // it published since the new ones were last taken join the ring first.
    takeNew();
    std::vector<DecodedDirectory *> &all = m_scratch;
    decodedSubtree( d, all );
    std::size_t freed = 0;
    for( DecodedDirectory *x : all )
    {
        unlist( x );
        freed += x->bytes;
    }
    countBytes( std::size_t( 0 ) - freed );
    slot.directory.store( nullptr, std::memory_order_release );
    slot.state.store( ( ( s >> g_generationShift ) + 1 ) << g_generationShift, std::memory_order_release );
    for( DecodedDirectory *x : all )
    {
        DecodedDirectory::destroy( x );
    }
    return freed;
}

FileIndexedIO::MemoryUse Store::memoryUse() const
{
    FileIndexedIO::MemoryUse result;
    // Counted through the slots, with evictions held off.
    std::lock_guard<std::mutex> lock( m_evictionMutex );
    std::vector<DecodedDirectory *> all;
    decodedSubtree( m_top, all );
    result.directories = all.size();
    for( const DecodedDirectory *d : all )
    {
        result.entries += d->entries.size();
    }
    result.decoded = m_numDecoded.load( std::memory_order_relaxed );
    return result;
}

// A handle on one directory of a store opened for reading.
class ReadHandle : public IndexedIO
{
  public:
    // Takes over the caller's hold of `d`.
    ReadHandle( Store *store, DecodedDirectory *d ) : m_store( store ), m_directory( d ) {}
    ~ReadHandle() override { Store::release( m_store, m_directory ); }

    const Store &store() const { return *m_store; }

    unsigned openMode() const override { return Read; }

    const EntryID &currentEntryId() const override { return m_directory->name; }

    void path( EntryPath &result ) const override
    {
        result.clear();
        for( const DecodedDirectory *d = m_directory; d->parent; d = d->parent )
        {
            result.push_back( d->name );
        }
        std::reverse( result.begin(), result.end() );
    }

    bool hasEntry( const EntryID &name ) const override { return m_directory->find( name ) != nullptr; }

    Entry entry( const EntryID &name ) const override
    {
        const ReadEntry &e = findEntry( name );
        checkStringArrayBlock( e.type, e.count(), e.size, [&]() { return describe( name ); } );
        return Entry( e.name, e.isDirectory() ? Directory : File, e.type, e.count() );
    }

    void entryIds( EntryIDList &names ) const override
    {
        names.clear();
        names.reserve( m_directory->entries.size() );
        for( const ReadEntry &e : m_directory->entries )
        {
            names.push_back( e.name );
        }
    }

    void entryIds( EntryIDList &names, EntryType type ) const override
    {
        names.clear();
        for( const ReadEntry &e : m_directory->entries )
        {
            if( e.isDirectory() == ( type == Directory ) )
            {
                names.push_back( e.name );
            }
        }
    }

    IndexedIOPtr subdirectory( const EntryID &name, MissingBehaviour missing ) override
    {
        return handle( childDirectory( m_directory, name, missing ) );
    }

    ConstIndexedIOPtr subdirectory( const EntryID &name, MissingBehaviour missing ) const override
    {
        return handle( childDirectory( m_directory, name, constBehaviour( missing, name ) ) );
    }

    IndexedIOPtr createSubdirectory( const EntryID &name ) override { refuseChange( name ); }

    IndexedIOPtr directory( const EntryPath &path, MissingBehaviour missing ) override
    {
        return handle( walk( path, missing ) );
    }

    ConstIndexedIOPtr directory( const EntryPath &path, MissingBehaviour missing ) const override
    {
        return handle( walk( path, constBehaviour( missing, path.empty() ? InternedString() : path.back() ) ) );
    }

    IndexedIOPtr parentDirectory() override { return handle( heldParent() ); }

    ConstIndexedIOPtr parentDirectory() const override { return handle( heldParent() ); }

    void remove( const EntryID &name ) override { refuseChange( name ); }

    void commit() override {}

#define TAMREL_FILEINDEXEDIO_DEFINE_VALUE( T )                                                                         \
    void write( const EntryID &name, const T *, std::uint64_t ) override                                               \
    {                                                                                                                  \
        refuseChange( name );                                                                                          \
    }                                                                                                                  \
    void write( const EntryID &name, const T & ) override                                                              \
    {                                                                                                                  \
        refuseChange( name );                                                                                          \
    }                                                                                                                  \
    void read( const EntryID &name, T *values, std::uint64_t arrayLength ) const override                              \
    {                                                                                                                  \
        m_store->readBlock( findArray( name, ValueTraits<T>::array, arrayLength ), values );                           \
    }                                                                                                                  \
    void read( const EntryID &name, T &value ) const override                                                          \
    {                                                                                                                  \
        const std::uint64_t bytes = findValue( name, ValueTraits<T>::scalar ).word;                                    \
        std::memcpy( static_cast<void *>( &value ), &bytes, sizeof( T ) );                                             \
    }
    TAMREL_INDEXEDIO_VALUE_TYPES( TAMREL_FILEINDEXEDIO_DEFINE_VALUE )
#undef TAMREL_FILEINDEXEDIO_DEFINE_VALUE

    void write( const EntryID &name, const std::string & ) override
    {
        refuseChange( name );
    }
    void write( const EntryID &name, const std::string *, std::uint64_t ) override
    {
        refuseChange( name );
    }
    void write( const EntryID &name, const InternedString *, std::uint64_t ) override
    {
        refuseChange( name );
    }
    void write( const EntryID &name, bool ) override
    {
        refuseChange( name );
    }
    void write( const EntryID &name, const bool *, std::uint64_t ) override
    {
        refuseChange( name );
    }

    void read( const EntryID &name, std::string &value ) const override
    {
        const ReadEntry &e = findValue( name, String );
        std::string result( static_cast<std::size_t>( e.size ), '\0' );
        m_store->readBlock( e, &result[0] );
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
        value = findValue( name, Bool ).word != 0;
    }

    void read( const EntryID &name, bool *values, std::uint64_t arrayLength ) const override
    {
        const ReadEntry &e = findArray( name, BoolArray, arrayLength );
        std::vector<unsigned char> bytes( static_cast<std::size_t>( e.size ) );
        m_store->readBlock( e, bytes.data() );
        unpackBools( bytes, values, [&]() { return describe( name ); } );
    }

  private:
    template<typename Ptr>
    Ptr handleOf( DecodedDirectory *d ) const
    {
        return d ? Ptr( new ReadHandle( m_store, d ) ) : Ptr();
    }
    IndexedIOPtr handle( DecodedDirectory *d )
    {
        return handleOf<IndexedIOPtr>( d );
    }
    ConstIndexedIOPtr handle( DecodedDirectory *d ) const
    {
        return handleOf<ConstIndexedIOPtr>( d );
    }

    DecodedDirectory *heldParent() const
    {
        DecodedDirectory *p = m_directory->parent;
        if( p )
        {
            Store::hold( p );
        }
        return p;
    }

    std::string describe( const EntryID &name ) const
    {
        return describeEntry( name, pathText( m_directory ), m_store->fileName() );
    }

    [[noreturn]] void refuseChange( const EntryID &name ) const
    {
        throwReadOnly( name, pathText( m_directory ), m_store->fileName() );
    }

    MissingBehaviour constBehaviour( MissingBehaviour missing, const EntryID &name ) const
    {
        if( missing == CreateIfMissing )
        {
            throwConstCreate( name, pathText( m_directory ), m_store->fileName() );
        }
        return missing;
    }

    // `parent` is held by the caller; the directory comes back held.
    DecodedDirectory *childDirectory( DecodedDirectory *parent, const EntryID &name, MissingBehaviour missing ) const
    {
        if( const ReadEntry *e = parent->find( name ) )
        {
            if( !e->isDirectory() && missing == NullIfMissing )
            {
                // There is no directory of that name, which is what was asked.
                return nullptr;
            }
            if( !e->isDirectory() )
            {
                throwNotADirectory( name, pathText( parent ), m_store->fileName(), e->type );
            }
            return m_store->acquireChild( parent, *e );
        }
        switch( missing )
        {
        case NullIfMissing:
            return nullptr;
        case CreateIfMissing:
            throwReadOnly( name, pathText( parent ), m_store->fileName() );
        default:
            throwNoDirectory( name, pathText( parent ), m_store->fileName() );
        }
    }

    // From the top, each directory held while the next is found.
    DecodedDirectory *walk( const EntryPath &path, MissingBehaviour missing ) const
    {
        DecodedDirectory *d = m_store->top();
        Store::hold( d );
        for( const EntryID &name : path )
        {
            DecodedDirectory *next = nullptr;
            try
            {
                next = childDirectory( d, name, missing );
            }
            catch( ... )
            {
                Store::release( m_store, d );
                throw;
            }
            Store::release( m_store, d );
            d = next;
            if( !d )
            {
                return nullptr;
            }
        }
        return d;
    }

    const ReadEntry &findEntry( const EntryID &name ) const
    {
        const ReadEntry *e = m_directory->find( name );
        if( !e )
        {
            throwNoEntry( name, pathText( m_directory ), m_store->fileName() );
        }
        return *e;
    }

    const ReadEntry &findValue( const EntryID &name, DataType type ) const
    {
        return checkValue( findEntry( name ), type, [&]() { return describe( name ); } );
    }

    const ReadEntry &findArray( const EntryID &name, DataType type, std::uint64_t arrayLength ) const
    {
        return checkArray( findEntry( name ), type, arrayLength, [&]() { return describe( name ); } );
    }

    template<typename Assign>
    void readStrings( const EntryID &name, DataType type, std::uint64_t arrayLength, Assign &&assign ) const
    {
        const ReadEntry &e = findArray( name, type, arrayLength );
        // The block size was checked against the file size at open.
        std::vector<char> block( static_cast<std::size_t>( e.size ) );
        m_store->readBlock( e, block.data() );
        splitStrings( block.data(), e.size, e.count(), assign, [&]() { return describe( name ); } );
    }

    Store *m_store;
    DecodedDirectory *m_directory;
};

} // namespace

IndexedIOPtr FileIndexedIOReader::open( const std::string &fileName )
{
    Store *store = new Store( fileName );
    return IndexedIOPtr( new ReadHandle( store, store->top() ) );
}

std::size_t FileIndexedIO::directoryCacheBytes()
{
    return g_cacheBytes.load( std::memory_order_relaxed );
}

void FileIndexedIO::setDirectoryCacheBytes( std::size_t bytes )
{
    g_cacheBytes.store( bytes, std::memory_order_relaxed );
}

bool FileIndexedIOReader::isReadHandle( const IndexedIO &handle )
{
    return dynamic_cast<const ReadHandle *>( &handle ) != nullptr;
}

FileIndexedIO::MemoryUse FileIndexedIOReader::memoryUse( const IndexedIO &handle )
{
    return dynamic_cast<const ReadHandle &>( handle ).store().memoryUse();
}

} // namespace Tamrel
