// Writing a store. Every value block streams into a temporary file next to
// the target as it is written; a block whose bytes equal an earlier one's
// (found by a hash, then compared byte for byte) is not written again, its
// entry points at the earlier one. A directory that no handle uses and whose
// sub-directories are all done with is done with too: its entries are
// encoded as they will stand in the index and go to the spool, and it leaves
// memory; asking for it again reads it back. So a writer holds the
// directories it is still writing, not every one it wrote. Commit writes the
// index after the blocks: first the directories still in memory, breadth
// first, then the spooled ones, newest first, which lists every parent
// before its children (a directory is spooled only after its children). Then
// it writes the header, syncs and renames the temporary file over the
// target. Until the rename the target is untouched, so a failed commit never
// leaves a partial file in its place. A store opened to append reads the
// whole index into memory, and copies the old file's blocks, at their
// offsets, into the new one before its first change.
//
// One thread writes a store at a time as a rule; one lock of the store keeps
// its tree sound should several use it at once.

#include "FileIndexedIOWriter.h"

#include "FileIndexedIOFormat.h"
#include "FileIndexedIOIndex.h"
#include "FileIndexedIOSpool.h"

#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tamrel
{

namespace
{

using namespace FileIndexedIOFormat;

const std::size_t g_copyBufferSize = 4 << 20;
// Blocks are compared with earlier ones through a buffer of this size.
const std::size_t g_compareBufferSize = 64 << 10;
// Blocks are gathered into writes of about this size: a scene cache writes
// a few small blocks per location (a transform, a bound, the arrays of a
// small mesh), and a system call for each would cost more than the data.
const std::size_t g_scratchBufferSize = 1 << 20;
// A block written again (the topology of every mesh of a shot, at every
// frame) is found by its hash and compared with the one written: blocks of
// up to this size, once compared from the file, are kept in memory, up to
// so many bytes in all, so that the thousandth copy costs a comparison in
// memory rather than a read of the file.
const std::size_t g_keptBlockSize = 4 << 10;
const std::size_t g_keptBlockBytes = 16 << 20;
// The hashes of at most this many blocks are kept to find blocks written
// twice; past that, newer blocks take the places of older ones.
const std::size_t g_maxKnownBlocks = std::size_t( 1 ) << 20;

// Where the bytes of a value, or a directory's entries, are.
enum class Where : unsigned char
{
    Nowhere,
    Inline,  // a scalar's bytes, in `Item::word()`
    Block,   // a block of the data area, at `offset`
    Memory,  // a directory held in memory, `Item::directory()`
    Spooled, // a directory in the spool: record `word()`, at `offset`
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
    void setSpooled( const FileIndexedIOSpool::Spool::Record &record )
    {
        type = IndexedIO::Invalid;
        where = Where::Spooled;
        m_word = record.number;
        offset = record.offset;
        size = record.size;
    }
    // The record number of a spooled directory, the bytes of an inline
    // scalar (low first).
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

// A value entry as the index lists it.
Item valueItem( const EncodedEntry &e )
{
    Item item;
    item.name = e.name;
    item.type = e.type;
    item.offset = e.offset;
    item.size = e.size;
    item.inlineValue() = e.word;
    item.where = typeInfo( e.type ).kind == Kind::InlineScalar ? Where::Inline : Where::Block;
    return item;
}

template<typename Writer>
void encodeItem( Writer &w, const Item &item )
{
    encodeValue( w, item.type, item.inlineValue(), item.offset, item.size );
}

// A directory in memory. It stays while a handle uses it (`handles`) or one
// of its sub-directories is in memory (`liveChildren`), which keeps every
// node's parent alive; otherwise it goes to the spool.
struct Node
{
    InternedString name;
    Node *parent = nullptr;
    std::vector<Item> items;
    // Made only for directories of many entries: most directories hold a
    // few, and a scene cache holds a dozen directories per location.
    NameTable table;
    std::size_t handles = 0;
    std::size_t liveChildren = 0;
    bool removed = false;
    // Changed since it was read back from the spool, which `original` says
    // where.
    bool modified = false;
    bool readBack = false;
    FileIndexedIOSpool::Spool::Record original;

    std::size_t position( const InternedString &n ) const
    {
        return findEntry( table, items.size(), n,
                          [this]( std::size_t i ) -> const InternedString & { return items[i].name; } );
    }

    const Item *find( const InternedString &n ) const
    {
        const std::size_t i = position( n );
        return i == NameTable::npos ? nullptr : &items[i];
    }

    Item *find( const InternedString &n ) { return const_cast<Item *>( static_cast<const Node *>( this )->find( n ) ); }

    // The caller has checked that no entry has this name.
    Item &add( Item item )
    {
        items.push_back( std::move( item ) );
        if( !table.empty() )
        {
            table.add( items.back().name, items.size() - 1, items.size() - 1,
                       [this]( std::size_t i ) -> const InternedString & { return items[i].name; } );
        }
        else if( items.size() > g_linearLookupLimit && NameTable::fits( items.size() ) )
        {
            rebuildTable();
        }
        return items.back();
    }

    void erase( const Item *item )
    {
        items.erase( items.begin() + ( item - items.data() ) );
        table.clear();
        if( items.size() > g_linearLookupLimit && NameTable::fits( items.size() ) )
        {
            rebuildTable();
        }
    }

    void rebuildTable()
    {
        table.build( items.size(), [this]( std::size_t i ) -> const InternedString & { return items[i].name; } );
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

// The state shared by every handle of one file opened for writing or
// appending.
class Store
{
  public:
    Store( const std::string &fileName, unsigned mode );
    ~Store();

    Store( const Store & ) = delete;
    Store &operator=( const Store & ) = delete;

    const std::string &fileName() const { return m_fileName; }
    unsigned mode() const { return m_mode; }
    Node *top() const { return m_top; }

    using Lock = std::unique_lock<std::mutex>;
    // Held for every access.
    Lock lock() const { return Lock( m_mutex ); }

    // Under `lock()`. The directory of `item`, an entry of `parent`, in
    // memory and kept there for the caller, who lets it go with `unpin`.
    Node *child( Node *parent, Item &item );
    void pin( Node *node ) { ++node->handles; }
    void unpin( Node *node )
    {
        --node->handles;
        settle( node );
    }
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
    // Checks the header and the whole index, and reads every directory
    // into memory.
    void load( std::uint64_t fileSize );
    // What to do with a directory no one uses any more.
    void settle( Node *node );
    void spool( Node *node );
    Node *revive( Node *parent, Item &item );
    void killSpooled( const Item &item );
    std::uint32_t nameNumber( const InternedString &name );
    void ensureScratch();
    void discardScratch() noexcept;
    bool sameBytes( std::uint64_t offset, const void *data, std::uint64_t size ) const;
    void flushScratch();
    void readScratch( std::uint64_t offset, void *data, std::uint64_t size ) const;
    void deleteNodes() noexcept;

    std::string m_fileName;
    unsigned m_mode;
    // An appending store's file, whose blocks it holds until they are
    // copied into the temporary file.
    FileDescriptor m_source;
    std::uint64_t m_sourceDataEnd = 0;
    FileDescriptor m_scratch;
    std::string m_scratchName;
    std::uint64_t m_scratchEnd = 0;
    // The blocks written since the last flush, which end at `m_scratchEnd`:
    // the file holds the bytes before `m_scratchFlushed`.
    std::vector<unsigned char> m_scratchBuffer;
    std::uint64_t m_scratchFlushed = 0;
    // Small blocks read back from the file to compare them with a block
    // written again, by offset (a block never changes once written).
    mutable std::unordered_map<std::uint64_t, std::vector<unsigned char>> m_keptBlocks;
    mutable std::size_t m_keptBytes = 0;
    mode_t m_permissions = 0;
    bool m_keepPermissions = false;
    bool m_dirty = false;
    bool m_discarded = false;
    Node *m_top = nullptr;
    KnownBlocks m_knownBlocks;

    // The directories done with, and the entry names' numbers, shared by
    // the spool and the index.
    FileIndexedIOSpool::Spool m_spool;
    // Records read back or removed, which the index leaves out.
    std::set<std::uint64_t> m_deadRecords;
    std::unordered_map<InternedString, std::uint32_t> m_nameNumbers;
    std::vector<InternedString> m_nameList;

    mutable std::mutex m_mutex;
};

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
        FileIndexedIOSpool::Spool::Record record;
        std::uint64_t n = 0;
        switch( typeInfo( item.type ).kind )
        {
        case Kind::Directory:
            take( record.number );
            take( record.offset );
            take( record.size );
            item.setSpooled( record );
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
            take( n );
            item.setCount( n );
            take( item.offset );
            take( item.size );
            item.where = Where::Block;
            break;
        }
        visit( std::move( item ) );
    }
}

Store::Store( const std::string &fileName, unsigned mode )
    : m_fileName( fileName ), m_mode( mode ), m_spool( m_fileName )
{
    if( mode != IndexedIO::Write && mode != IndexedIO::Append )
    {
        throw IOException( boost::format( "FileIndexedIO: unsupported open mode %1% for \"%2%\" (use 1 to read, 2 to "
                                          "write or 4 to append)" ) %
                           mode % fileName );
    }
    try
    {
        if( mode == IndexedIO::Append )
        {
            std::uint64_t size = 0;
            if( openSource( false, size ) )
            {
                load( size );
            }
            else
            {
                m_top = new Node;
                m_dirty = true;
            }
        }
        else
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

void Store::load( std::uint64_t fileSize )
{
    IndexLayout layout;
    FileIndexedIOIndex::readHeader( m_source.get(), fileSize, m_fileName, layout );
    m_sourceDataEnd = layout.indexOffset;
    // The nodes by number, each made when its parent lists it.
    std::vector<Node *> nodes;
    Node *node = nullptr;
    FileIndexedIOIndex::checkIndex(
        m_source.get(), m_fileName, layout,
        [&]( std::uint64_t d, std::uint64_t, std::uint64_t entryCount )
        {
            if( d == 0 )
            {
                nodes.resize( static_cast<std::size_t>( layout.directoryCount ), nullptr );
                m_top = nodes[0] = new Node;
            }
            node = nodes[static_cast<std::size_t>( d )];
            node->items.reserve( static_cast<std::size_t>( entryCount ) );
        },
        [&]( std::uint64_t, EncodedEntry &e )
        {
            if( e.isDirectory() )
            {
                Node *childNode = new Node;
                childNode->name = e.name;
                childNode->parent = node;
                nodes[static_cast<std::size_t>( e.word )] = childNode;
                Item item;
                item.name = e.name;
                item.setDirectory( childNode );
                ++node->liveChildren;
                node->add( std::move( item ) );
            }
            else
            {
                node->add( valueItem( e ) );
            }
        } );
    // Every directory was listed by one before it, so every node was made
    // and hangs from the top.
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
    default:
        return nullptr;
    }
    Node *node = item.directory();
    pin( node );
    return node;
}

void Store::settle( Node *node )
{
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

// A spool record: the directory's entries as the index lists them, but for
// a sub-directory's payload, which is its record number, offset and size in
// the spool.
void Store::spool( Node *node )
{
    Item *item = node->parent->find( node->name );
    if( !node->modified && node->readBack )
    {
        // Read back and left as it was: the record it came from stands.
        item->setSpooled( node->original );
        m_deadRecords.erase( node->original.number );
        return;
    }
    // The names are numbered first: a failure leaves no record behind.
    for( const Item &i : node->items )
    {
        nameNumber( i.name );
    }
    const FileIndexedIOSpool::Spool::Record record = m_spool.append(
        [&]( std::vector<unsigned char> &buffer )
        {
            FileIndexedIOSpool::RecordWriter w( buffer );
            w.value<std::uint64_t>( node->items.size() );
            for( const Item &i : node->items )
            {
                w.value<std::uint32_t>( m_nameNumbers[i.name] );
                w.value<std::uint8_t>( static_cast<std::uint8_t>( i.type ) );
                if( i.isDirectory() )
                {
                    w.value<std::uint64_t>( i.word() );
                    w.value<std::uint64_t>( i.offset );
                    w.value<std::uint64_t>( i.size );
                }
                else
                {
                    encodeItem( w, i );
                }
            }
        } );
    item->setSpooled( record );
    node->parent->modified = true;
}

Node *Store::revive( Node *parent, Item &item )
{
    std::vector<unsigned char> bytes;
    m_spool.read( item.offset, item.size, bytes );
    auto node = std::make_unique<Node>();
    node->name = item.name;
    node->parent = parent;
    node->original = { item.word(), item.offset, item.size };
    node->readBack = true;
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
        m_spool.read( i.offset, i.size, bytes );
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
    m_scratchFlushed = m_scratchEnd;
    m_scratchBuffer.clear();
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
            m_scratchFlushed = m_scratchEnd;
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
    m_scratchBuffer.clear();
}

void Store::flushScratch()
{
    if( m_scratchBuffer.empty() )
    {
        return;
    }
    writeExactly( m_scratch.get(), m_scratchBuffer.data(), m_scratchBuffer.size(), m_scratchFlushed, m_scratchName );
    m_scratchFlushed += m_scratchBuffer.size();
    m_scratchBuffer.clear();
}

void Store::readScratch( std::uint64_t offset, void *data, std::uint64_t size ) const
{
    auto *to = static_cast<unsigned char *>( data );
    if( offset < m_scratchFlushed )
    {
        const std::uint64_t fromFile = std::min( size, m_scratchFlushed - offset );
        readExactly( m_scratch.get(), to, fromFile, offset, m_scratchName );
        to += fromFile;
        offset += fromFile;
        size -= fromFile;
    }
    if( size )
    {
        std::memcpy( to, m_scratchBuffer.data() + ( offset - m_scratchFlushed ), static_cast<std::size_t>( size ) );
    }
}

bool Store::sameBytes( std::uint64_t offset, const void *data, std::uint64_t size ) const
{
    const auto *p = static_cast<const unsigned char *>( data );
    if( offset >= m_scratchFlushed )
    {
        return std::memcmp( m_scratchBuffer.data() + ( offset - m_scratchFlushed ), p,
                            static_cast<std::size_t>( size ) ) == 0;
    }
    if( size <= g_keptBlockSize )
    {
        auto kept = m_keptBlocks.find( offset );
        if( kept == m_keptBlocks.end() )
        {
            std::vector<unsigned char> bytes( static_cast<std::size_t>( size ) );
            readScratch( offset, bytes.data(), size );
            if( m_keptBytes + bytes.size() > g_keptBlockBytes )
            {
                return std::memcmp( bytes.data(), p, bytes.size() ) == 0;
            }
            m_keptBytes += bytes.size();
            kept = m_keptBlocks.emplace( offset, std::move( bytes ) ).first;
        }
        return kept->second.size() == size && std::memcmp( kept->second.data(), p, kept->second.size() ) == 0;
    }
    std::vector<unsigned char> buffer(
        static_cast<std::size_t>( std::min<std::uint64_t>( size, g_compareBufferSize ) ) );
    for( std::uint64_t done = 0; done < size; )
    {
        const std::uint64_t n = std::min<std::uint64_t>( size - done, buffer.size() );
        readScratch( offset + done, buffer.data(), n );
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
    if( m_scratchBuffer.size() + size > g_scratchBufferSize )
    {
        flushScratch();
    }
    if( size >= g_scratchBufferSize )
    {
        writeExactly( m_scratch.get(), data, size, m_scratchEnd, m_scratchName );
        m_scratchFlushed = m_scratchEnd + size;
    }
    else
    {
        if( m_scratchBuffer.capacity() < g_scratchBufferSize )
        {
            m_scratchBuffer.reserve( g_scratchBufferSize );
        }
        const auto *bytes = static_cast<const unsigned char *>( data );
        m_scratchBuffer.insert( m_scratchBuffer.end(), bytes, bytes + size );
    }
    item.offset = m_scratchEnd;
    m_scratchEnd += size;
    m_knownBlocks.insert( hash, item.offset, size );
}

void Store::readBlock( const Item &item, void *data ) const
{
    if( m_scratch.valid() )
    {
        readScratch( item.offset, data, item.size );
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

void Store::commit()
{
    if( !m_dirty )
    {
        return;
    }
    ensureScratch();
    m_spool.flush();
    flushScratch();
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
        const std::uint64_t numRecords = m_spool.numRecords();
        const std::uint64_t live = numRecords - dead.size();
        auto numberOf = [&]( std::uint64_t record )
        {
            const auto deadAfter =
                static_cast<std::uint64_t>( dead.end() - std::upper_bound( dead.begin(), dead.end(), record ) );
            return inMemory + ( numRecords - 1 - record ) - deadAfter;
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
                    encodeItem( w, item );
                }
            }
        }
        m_spool.forEachRecord( [&]( std::uint64_t r ) { return !m_deadRecords.count( r ); },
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
                                                         encodeItem( w, item );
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
        m_scratchFlushed = 0;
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
    std::vector<const Node *> stack{ m_top };
    while( !stack.empty() )
    {
        const Node *n = stack.back();
        stack.pop_back();
        ++result.directories;
        result.entries += n->items.size();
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

// A handle on one directory of a store opened for writing or appending.
class WriteHandle : public IndexedIO
{
  public:
    // Takes over the caller's pin of `node`.
    WriteHandle( std::shared_ptr<Store> store, Node *node ) : m_store( std::move( store ) ), m_node( node ) {}
    ~WriteHandle() override { m_store->release( m_node ); }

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
        auto lock = m_store->lock();
        checkLive();
        return m_node->find( name ) != nullptr;
    }

    Entry entry( const EntryID &name ) const override
    {
        auto lock = m_store->lock();
        const Item &item = findItem( name );
        checkStringArrayBlock( item.type, item.count(), item.size, [&]() { return describe( name ); } );
        return Entry( item.name, item.isDirectory() ? Directory : File, item.type, item.count() );
    }

    void entryIds( EntryIDList &names ) const override
    {
        auto lock = m_store->lock();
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
        auto lock = m_store->lock();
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
        auto lock = m_store->lock();
        m_store->commit();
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
        auto lock = m_store->lock();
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
        auto lock = m_store->lock();
        value = findValue( name, Bool ).inlineValue() != 0;
    }

    void read( const EntryID &name, bool *values, std::uint64_t arrayLength ) const override
    {
        auto lock = m_store->lock();
        const Item &item = findArray( name, BoolArray, arrayLength );
        std::vector<unsigned char> bytes( static_cast<std::size_t>( item.size ) );
        m_store->readBlock( item, bytes.data() );
        unpackBools( bytes, values, [&]() { return describe( name ); } );
    }

  private:
    // Handles take over the pin of the node they are made for.
    template<typename Ptr>
    Ptr handleOf( Node *node ) const
    {
        return node ? Ptr( new WriteHandle( m_store, node ) ) : Ptr();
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
        return describeEntry( name, pathText( m_node ), m_store->fileName() );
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
            throwConstCreate( name, pathText( m_node ), m_store->fileName() );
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
                throwNotADirectory( name, pathText( parent ), m_store->fileName(), item->type );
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
            throwNoDirectory( name, pathText( parent ), m_store->fileName() );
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
            throwNoEntry( name, pathText( m_node ), m_store->fileName() );
        }
        return *item;
    }

    const Item &findValue( const EntryID &name, DataType type ) const
    {
        return checkValue( findItem( name ), type, [&]() { return describe( name ); } );
    }

    const Item &findArray( const EntryID &name, DataType type, std::uint64_t arrayLength ) const
    {
        return checkArray( findItem( name ), type, arrayLength, [&]() { return describe( name ); } );
    }

    template<typename T>
    void readScalar( const EntryID &name, T &value ) const
    {
        auto lock = m_store->lock();
        const Item &item = findValue( name, ValueTraits<T>::scalar );
        const std::uint64_t bytes = item.inlineValue();
        std::memcpy( static_cast<void *>( &value ), &bytes, sizeof( T ) );
    }

    template<typename T>
    void readNumericArray( const EntryID &name, T *values, std::uint64_t arrayLength ) const
    {
        auto lock = m_store->lock();
        const Item &item = findArray( name, ValueTraits<T>::array, arrayLength );
        m_store->readBlock( item, values );
    }

    template<typename Assign>
    void readStrings( const EntryID &name, DataType type, std::uint64_t arrayLength, Assign &&assign ) const
    {
        auto lock = m_store->lock();
        const Item &item = findArray( name, type, arrayLength );
        // The block size was checked against the file size when it was read.
        std::vector<char> block( static_cast<std::size_t>( item.size ) );
        m_store->readBlock( item, block.data() );
        splitStrings( block.data(), item.size, item.count(), assign, [&]() { return describe( name ); } );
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

const WriteHandle &writeHandle( const IndexedIO &handle )
{
    return dynamic_cast<const WriteHandle &>( handle );
}

} // namespace

IndexedIOPtr FileIndexedIOWriter::open( const std::string &fileName, unsigned mode )
{
    auto store = std::make_shared<Store>( fileName, mode );
    Node *topNode = store->top();
    {
        const Store::Lock lock = store->lock();
        store->pin( topNode );
    }
    return IndexedIOPtr( new WriteHandle( store, topNode ) );
}

bool FileIndexedIOWriter::isWriteHandle( const IndexedIO &handle )
{
    return dynamic_cast<const WriteHandle *>( &handle ) != nullptr;
}

FileIndexedIO::MemoryUse FileIndexedIOWriter::memoryUse( const IndexedIO &handle )
{
    const Store &s = writeHandle( handle ).store();
    const Store::Lock lock = s.lock();
    return s.memoryUse();
}

void FileIndexedIOWriter::discard( IndexedIO &handle )
{
    Store &s = writeHandle( handle ).store();
    const Store::Lock lock = s.lock();
    s.discard();
}

} // namespace Tamrel
