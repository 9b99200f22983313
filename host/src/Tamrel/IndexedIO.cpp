/*
 * Picks the implementation for a file by its extension, through a process-wide table of creator
 * functions guarded by one mutex. Creators are stored under a lower-cased extension; create()
 * takes the extension from the path, looks it up and hands the call on, so registration has to
 * come before the first file of that kind is opened. The entry methods tell array values from
 * single ones and refuse to give a length for the rest.
 */
#include "Tamrel/IndexedIO.h"

#include "Tamrel/Exception.h"

#include <algorithm>
#include <mutex>

namespace Tamrel
{

namespace
{

struct Registry
{
    std::mutex mutex;
    std::map<std::string, IndexedIO::CreatorFn> creators;
};

// Built on first use, so a creator can be registered from a static initializer in another source
// file.
Registry &registry()
{
    static Registry g_registry;
    return g_registry;
}

// Extensions are matched without regard to ASCII case, as the scene
// registry and USD match theirs: "shot.SCC" is a ".scc" file.
std::string lowerCase( std::string text )
{
    std::transform( text.begin(), text.end(), text.begin(),
                    []( unsigned char c ) { return static_cast<char>( c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c ); } );
    return text;
}

// The result keeps its dot: "/a/shot.SCC" gives ".scc". A dot before the last slash belongs to a
// directory, so "/shots.v2/scene" has no extension and gives an empty string.
std::string extensionOf( const std::string &path )
{
    const auto slash = path.find_last_of( '/' );
    const auto dot = path.find_last_of( '.' );
    if( dot == std::string::npos || ( slash != std::string::npos && dot < slash ) )
    {
        return std::string();
    }
    return lowerCase( path.substr( dot ) );
}

} // namespace

const IndexedIO::EntryPath IndexedIO::rootPath;

bool IndexedIO::Entry::isArray() const
{
    switch( m_dataType )
    {
    case FloatArray:
    case DoubleArray:
    case IntArray:
    case StringArray:
    case UIntArray:
    case CharArray:
    case UCharArray:
    case HalfArray:
    case ShortArray:
    case UShortArray:
    case Int64Array:
    case UInt64Array:
    case InternedStringArray:
    case BoolArray:
        return true;
    default:
        return false;
    }
}

std::uint64_t IndexedIO::Entry::arrayLength() const
{
    if( m_entryType != File || !isArray() )
    {
        throw IOException( boost::format( "IndexedIO: entry \"%1%\" is not an array" ) % m_id.string() );
    }
    return m_arrayLength;
}

IndexedIOPtr IndexedIO::create( const std::string &path, const EntryPath &root, unsigned mode,
                                const CompoundData *metadata )
{
    const std::string extension = extensionOf( path );
    CreatorFn creator;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock( r.mutex );
        auto it = r.creators.find( extension );
        if( it != r.creators.end() )
        {
            // Copied so that the lock is released before the creator runs; a creator may then use
            // the registry itself without deadlock.
            creator = it->second;
        }
    }
    if( !creator )
    {
        throw IOException( boost::format( "IndexedIO: no implementation for files with extension \"%1%\" (\"%2%\")" ) %
                           extension % path );
    }
    return creator( path, root, mode, metadata );
}

void IndexedIO::registerCreator( const std::string &extension, CreatorFn creator )
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock( r.mutex );
    // A second registration for the same extension replaces the first. The extension must include
    // the dot, or create() will not find it.
    r.creators[lowerCase( extension )] = std::move( creator );
}

IndexedIO::CreatorFn IndexedIO::creator( const std::string &extension )
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock( r.mutex );
    auto it = r.creators.find( lowerCase( extension ) );
    return it != r.creators.end() ? it->second : CreatorFn();
}

std::vector<std::string> IndexedIO::supportedExtensions()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock( r.mutex );
    std::vector<std::string> result;
    for( const auto &c : r.creators )
    {
        result.push_back( c.first );
    }
    return result;
}

} // namespace Tamrel
