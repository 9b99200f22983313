/*
 * Reads and checks the header and index of a store, and finds its way through index bytes that
 * stay on disk. `readHeader` has to come first, since it sets the bounds of the index in the
 * `IndexLayout`; `checkIndex` then walks the index once from those bounds, fills in the names and
 * the directory count, and hands what it has checked to two callbacks. `indexedPath` rescans the
 * index from its start to name a directory in a message. `DirectoryPositions` keeps one start
 * position per group of directories, and `skipDirectories` moves a cursor over whole directories.
 */
#include "FileIndexedIOIndex.h"

#include <algorithm>
#include <unordered_map>

namespace Tamrel
{

namespace FileIndexedIOIndex
{

using namespace FileIndexedIOFormat;

void readHeader( int fd, std::uint64_t fileSize, const std::string &fileName, IndexLayout &layout )
{
    if( fileSize == 0 )
    {
        throw IOException( boost::format( "FileIndexedIO: \"%1%\" is empty" ) % fileName );
    }
    // Tested before the read, which asks for exactly `g_headerSize` bytes, so that a short file
    // gets this message.
    if( fileSize < g_headerSize )
    {
        throw IOException( boost::format( "FileIndexedIO: \"%1%\" is too short (%2% bytes) to be a scene cache" ) %
                           fileName % fileSize );
    }

    unsigned char header[g_headerSize];
    readExactly( fd, header, g_headerSize, 0, fileName );
    if( std::memcmp( header, g_magic, sizeof( g_magic ) ) != 0 )
    {
        throw IOException( boost::format( "FileIndexedIO: \"%1%\" is not a scene cache (wrong magic number)" ) %
                           fileName );
    }
    ByteReader headerReader( header + sizeof( g_magic ), g_headerSize - sizeof( g_magic ), fileName );
    const auto version = headerReader.value<std::uint32_t>( "the header" );
    if( version != g_version )
    {
        throw IOException( boost::format( "FileIndexedIO: \"%1%\" has format version %2%; only version %3% can be "
                                          "read" ) %
                           fileName % version % g_version );
    }
    if( headerReader.value<std::uint32_t>( "the header" ) != 0 )
    {
        headerReader.fail( "the reserved header field is not zero" );
    }
    const auto indexOffset = headerReader.value<std::uint64_t>( "the header" );
    const auto indexSize = headerReader.value<std::uint64_t>( "the header" );
    // Testing `indexOffset > fileSize` first keeps the subtraction from wrapping, and subtracting
    // avoids an offset plus size that could overflow. In a file of 100 bytes, an index at offset
    // 60 must have size 40.
    if( indexOffset < g_headerSize || indexOffset > fileSize || indexSize != fileSize - indexOffset )
    {
        headerReader.fail( boost::format( "the index (offset %1%, %2% bytes) does not end at the end of the file "
                                          "(%3% bytes; truncated?)" ) %
                           indexOffset % indexSize % fileSize );
    }
    // Set only once every check has passed, so a refused header leaves `layout` as it was.
    layout.indexOffset = indexOffset;
    layout.indexEnd = fileSize;
}

// Calls `directory` with a directory's number, start and entry count before any of its entries,
// then `entry` for each entry in index order. A failure can come after many such calls, so
// whatever the callbacks have built must be dropped when this throws. The same `EncodedEntry` is
// reused for every call.
void checkIndex( int fd, const std::string &fileName, IndexLayout &layout,
                 const std::function<void( std::uint64_t, std::uint64_t, std::uint64_t )> &directory,
                 const std::function<void( std::uint64_t, EncodedEntry & )> &entry )
{
    const std::uint64_t indexEnd = layout.indexEnd;
    std::vector<unsigned char> buffer;
    IndexCursor r(
        [&]( std::uint64_t position )
        {
            // The last span is cut at the end of the index. Each fetch overwrites `buffer`, so
            // pointers into an earlier span do not survive it.
            const std::uint64_t n = std::min<std::uint64_t>( g_indexBufferSize, indexEnd - position );
            buffer.resize( static_cast<std::size_t>( n ) );
            readExactly( fd, buffer.data(), n, position, fileName );
            return std::make_pair<const unsigned char *, std::size_t>( buffer.data(), buffer.size() );
        },
        layout.indexOffset, indexEnd, fileName );

    const auto nameCount = r.value<std::uint64_t>( "the name count" );
    // Every name takes at least its 4-byte length, so 100 bytes left allow at most 25 names. This
    // bounds the `reserve` below when the count is damaged.
    if( nameCount > r.remaining() / 4 )
    {
        r.fail( boost::format( "%1% names cannot fit in the %2% bytes left" ) % nameCount % r.remaining() );
    }
    std::vector<InternedString> &names = layout.names;
    names.clear();
    names.reserve( static_cast<std::size_t>( nameCount ) );
    std::string text;
    for( std::uint64_t i = 0; i < nameCount; ++i )
    {
        const auto length = r.value<std::uint32_t>( "a name length" );
        if( length == 0 )
        {
            r.fail( boost::format( "name %1% is empty" ) % i );
        }
        // Comes before the `resize`, so a damaged length cannot ask for more memory than the index
        // has bytes left.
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
    // Each directory takes at least the 8 bytes of its entry count; the test bounds the size of
    // `contained`.
    if( directoryCount > r.remaining() / 8 )
    {
        r.fail( boost::format( "%1% directories cannot fit in the %2% bytes left" ) % directoryCount % r.remaining() );
    }
    layout.directoryCount = directoryCount;

    // One bit per directory: listed inside one before it.
    std::vector<bool> contained( static_cast<std::size_t>( directoryCount ), false );
    // The names of the directory being read, to find two alike, with a table
    // of them once there are many.
    std::vector<InternedString> entryNames;
    NameTable table;
    auto nameOf = [&]( std::size_t i ) -> const InternedString & { return entryNames[i]; };

    EncodedEntry e;
    for( std::uint64_t d = 0; d < directoryCount; ++d )
    {
        // Runs only when a message needs the path. `indexedPath` has its own buffer and cursor, so
        // calling it does not move `r`.
        const std::function<std::string()> where = [&]() { return indexedPath( fd, fileName, layout, d ); };
        // Parents come before their children, so every directory but the top must have been marked
        // by now. Together with the refusal of a second parent below, this makes the directories
        // one tree.
        if( d && !contained[d] )
        {
            r.fail( boost::format( "directory %1% is not inside any directory listed before it" ) % d );
        }
        // The position of the entry count, not of the first entry: a cursor set here reads the
        // count first, as `skipDirectories` expects.
        const std::uint64_t start = r.position();
        const auto entryCount = r.value<std::uint64_t>( "an entry count" );
        // An entry takes at least 13 bytes, so 100 bytes left hold at most 7. Checked before
        // `directory` is given the count.
        if( entryCount > r.remaining() / g_minEntrySize )
        {
            r.fail( boost::format( "directory \"%1%\" claims %2% entries, more than the %3% bytes left can hold" ) %
                    where() % entryCount % r.remaining() );
        }
        directory( d, start, entryCount );
        entryNames.clear();
        // A large directory's table goes with it, rather than being kept
        // (and cleared) for the many small ones that follow.
        if( !table.empty() )
        {
            // `findEntry` uses the table whenever it is not empty, and its old slots hold
            // positions in the list just cleared.
            table = NameTable();
        }
        for( std::uint64_t i = 0; i < entryCount; ++i )
        {
            decodeEntry( r, layout, d, e, where );
            // Looked up before the name joins `entryNames`, or it would match itself.
            bool duplicate = findEntry( table, entryNames.size(), e.name, nameOf ) != NameTable::npos;
            if( duplicate )
            {
                r.fail( boost::format( "\"%1%\" holds two entries named \"%2%\"" ) % where() % e.name );
            }
            entryNames.push_back( e.name );
            // The first 16 names are compared linearly. The 17th builds a table of 64 slots over
            // all 17, and later ones are added singly until the 33rd makes it grow to 128.
            if( entryNames.size() > g_linearLookupLimit && NameTable::fits( entryNames.size() ) )
            {
                if( table.empty() )
                {
                    table.build( entryNames.size(), nameOf );
                }
                else
                {
                    // Takes the count without the new name, which must already be in `entryNames`
                    // because growing the table reads every name again.
                    table.add( e.name, entryNames.size() - 1, entryNames.size() - 1, nameOf );
                }
            }
            if( e.isDirectory() )
            {
                const std::uint64_t c = e.word;
                if( contained[c] )
                {
                    const std::string here = where();
                    const std::string childPath = indexedPath( fd, fileName, layout, c );
                    r.fail( boost::format( "directory %1% is inside both \"%2%\" and \"%3%\"" ) % c %
                            childPath.substr( 0, std::max<std::size_t>( 1, childPath.rfind( '/' ) ) ) % here );
                }
                contained[c] = true;
            }
            entry( d, e );
        }
    }
    if( r.remaining() )
    {
        r.fail( boost::format( "%1% unexpected bytes follow the last directory of the index" ) % r.remaining() );
    }
}

// Costs a scan of the index up to directory `d`, so it is meant for messages, not lookups. It
// needs `layout.names` and the index bounds, and can run while the index is still being checked,
// so it tests what it uses.
std::string indexedPath( int fd, const std::string &fileName, const IndexLayout &layout, std::uint64_t d )
{
    std::vector<unsigned char> buffer;
    IndexCursor r(
        [&]( std::uint64_t position )
        {
            const std::uint64_t n = std::min<std::uint64_t>( g_indexBufferSize, layout.indexEnd - position );
            buffer.resize( static_cast<std::size_t>( n ) );
            readExactly( fd, buffer.data(), n, position, fileName );
            return std::make_pair<const unsigned char *, std::size_t>( buffer.data(), buffer.size() );
        },
        layout.indexOffset, layout.indexEnd, fileName );
    // Each directory's parent and name, for those listed before `d`.
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint32_t>> parents;
    const auto nameCount = r.value<std::uint64_t>( "the name count" );
    for( std::uint64_t i = 0; i < nameCount; ++i )
    {
        // The length is read first, as the argument, and the skip then passes over the text.
        r.skip( r.value<std::uint32_t>( "a name length" ), "a name" );
    }
    r.value<std::uint64_t>( "the directory count" );
    bool readable = true;
    for( std::uint64_t dd = 0; readable && dd < d; ++dd )
    {
        const auto entryCount = r.value<std::uint64_t>( "an entry count" );
        for( std::uint64_t e = 0; readable && e < entryCount; ++e )
        {
            const auto name = r.value<std::uint32_t>( "an entry" );
            const auto typeCode = r.value<std::uint8_t>( "an entry" );
            // Without a valid type code the payload's size is unknown and the next entry cannot be
            // found, so the scan stops and the path is made from the parents found so far.
            if( typeCode >= g_numTypeCodes || name >= layout.names.size() )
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
    // The chain runs from `d` upwards, so it is read backwards: "b" inside "a" inside the top is
    // held as b, a and gives "/a/b".
    for( auto it = chain.rbegin(); it != chain.rend(); ++it )
    {
        result += "/";
        result += layout.names[*it].string();
    }
    return result.empty() ? "/" : result;
}

// Must be called once per directory, in order of number, as only the running count tells which
// group a position starts. With groups of 4, nine calls would keep the positions of directories 0,
// 4 and 8.
void DirectoryPositions::add( std::uint64_t position )
{
    if( m_count % g_groupSize == 0 )
    {
        m_groupStarts.push_back( position );
    }
    ++m_count;
}

// `r` must stand at a directory's entry count, and ends just past the last directory skipped.
// Names are not checked, only the type codes that give the payload sizes; a string entry, for
// instance, takes 4 + 1 + 16 bytes.
void skipDirectories( IndexCursor &r, std::uint64_t count )
{
    for( ; count; --count )
    {
        for( auto entries = r.value<std::uint64_t>( "an entry count" ); entries; --entries )
        {
            r.skip( 4, "an entry" );
            const auto typeCode = r.value<std::uint8_t>( "an entry" );
            if( typeCode >= g_numTypeCodes )
            {
                // The cast makes the message show a number; a `uint8_t` would be printed as a
                // character.
                r.fail( boost::format( "an entry has the invalid type code %1%" ) % unsigned( typeCode ) );
            }
            r.skip( payloadSize( typeCode ), "an entry" );
        }
    }
}

} // namespace FileIndexedIOIndex

} // namespace Tamrel
