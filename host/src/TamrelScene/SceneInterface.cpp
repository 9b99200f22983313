#include "TamrelScene/SceneInterface.h"

#include "Tamrel/Exception.h"

#include <boost/format.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

using namespace TamrelScene;

namespace
{

struct Format
{
    unsigned modes = 0;
    SceneInterface::CreatorFn creator;
};

using FormatMap = std::map<std::string, Format>;

// Formats register from the static initialisation of other libraries, in an
// order nobody controls, so the registry is built on first use. The mutex
// keeps late registrations (plug-ins loaded while scenes are being opened)
// safe.
FormatMap &formats()
{
    static FormatMap g_formats;
    return g_formats;
}

std::mutex &formatsMutex()
{
    static std::mutex g_formatsMutex;
    return g_formatsMutex;
}

// Extensions are matched without regard to ASCII case, as USD matches its
// formats' extensions: "shot.USDA" is a ".usda" file.
std::string lowerCase( std::string text )
{
    std::transform( text.begin(), text.end(), text.begin(),
                    []( unsigned char c ) { return static_cast<char>( c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c ); } );
    return text;
}

std::string normalisedExtension( const std::string &extension )
{
    if( !extension.empty() && extension[0] == '.' )
    {
        return lowerCase( extension );
    }
    return "." + lowerCase( extension );
}

// The extension of `fileName` with its dot, in lower case: the text from the
// last dot of the last path component, or empty when that component has
// none.
std::string extensionOf( const std::string &fileName )
{
    const std::size_t slash = fileName.find_last_of( '/' );
    const std::size_t dot = fileName.find_last_of( '.' );
    if( dot == std::string::npos || ( slash != std::string::npos && dot < slash ) )
    {
        return std::string();
    }
    return lowerCase( fileName.substr( dot ) );
}

// Marks what kind of hash the base class started, so that the appends of
// `hash` and `hashSet` never line up.
constexpr int g_setHashMarker = -1;

} // namespace

TAMREL_DEFINE_RUNTIMETYPED( SceneInterface, SceneInterfaceTypeId )

const SceneInterface::Path SceneInterface::rootPath;
const SceneInterface::Name SceneInterface::visibilityName( "scene:visible" );

SceneInterface::~SceneInterface() = default;

void SceneInterface::hashSet( const Name &setName, Tamrel::MurmurHash &h ) const
{
    h.append( typeName() );
    h.append( g_setHashMarker );
    h.append( setName );
}

void SceneInterface::hash( HashType hashType, double time, Tamrel::MurmurHash &h ) const
{
    // The time is the overrides' business: only they know whether the
    // quantity changes over time.
    (void)time;
    h.append( typeName() );
    h.append( static_cast<int>( hashType ) );
}

SceneInterfacePtr SceneInterface::followPath( SceneInterface *start, const Path &path,
                                              MissingBehaviour missingBehaviour )
{
    SceneInterfacePtr current( start );
    for( const Name &n : path )
    {
        current = current->child( n, missingBehaviour );
        if( !current )
        {
            return nullptr;
        }
    }
    return current;
}

void SceneInterface::registerCreator( const std::string &extension, unsigned modes, CreatorFn creator )
{
    if( extension.empty() || extension == "." )
    {
        throw Tamrel::InvalidArgumentException( "SceneInterface::registerCreator : empty extension" );
    }
    if( !creator )
    {
        throw Tamrel::InvalidArgumentException(
            boost::format( "SceneInterface::registerCreator : no creator given for extension \"%1%\"" ) % extension );
    }
    std::lock_guard<std::mutex> lock( formatsMutex() );
    formats()[normalisedExtension( extension )] = Format{ modes, std::move( creator ) };
}

SceneInterfacePtr SceneInterface::create( const std::string &fileName, unsigned mode )
{
    const std::string extension = extensionOf( fileName );
    CreatorFn creator;
    {
        std::lock_guard<std::mutex> lock( formatsMutex() );
        const FormatMap &f = formats();
        auto it = f.find( extension );
        if( extension.empty() || it == f.end() )
        {
            throw Tamrel::IOException( boost::format( "Unable to open scene \"%1%\": unknown extension \"%2%\"" ) %
                                       fileName % extension );
        }
        // Mode 0 asks for nothing and is refused like a mode the format
        // lacks, rather than handed to a creator that cannot know what to do.
        if( mode == 0 || ( mode & ~it->second.modes ) != 0 )
        {
            throw Tamrel::IOException(
                boost::format( "Unable to open scene \"%1%\": mode %2% not supported by the \"%3%\" format" ) %
                fileName % mode % extension );
        }
        creator = it->second.creator;
    }
    // Called without the lock: a creator may itself open other scenes.
    return creator( fileName, mode );
}

std::vector<std::string> SceneInterface::supportedExtensions( unsigned modes )
{
    std::vector<std::string> result;
    std::lock_guard<std::mutex> lock( formatsMutex() );
    for( const auto &[extension, format] : formats() )
    {
        if( ( format.modes & modes ) != 0 )
        {
            result.push_back( extension );
        }
    }
    return result;
}
