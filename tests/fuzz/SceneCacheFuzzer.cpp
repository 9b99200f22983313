// Feeds arbitrary bytes to the scene cache as a file and reads all of it
// through the scene interface, as FuzzSceneWalk.h walks a scene. The bytes
// are read twice: as a plain scene cache, and as a linked scene (".lscc")
// whose links are followed (they resolve in the target's private directory,
// which holds a valid link target).
//
// Whatever the bytes, a read may only answer or raise IOException, and a
// file that reads without error must read the same when opened again.

#include "FuzzSceneCacheSamples.h"
#include "FuzzSceneWalk.h"
#include "FuzzTempFile.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include "Tamrel/Message.h"

#include <cstdint>
#include <string>

#include <fcntl.h>
#include <unistd.h>

using namespace Tamrel;
using namespace TamrelScene;

namespace
{

using namespace FuzzSceneWalk;

// Scene caches list the sample times of everything they hold, and a file
// opened for reading refuses writes with an IOException.
Options sceneCacheOptions()
{
    Options options;
    options.sampled = true;
    return options;
}

// Runs `f` in `dir`, so that relative link names resolve there, and
// returns to the previous working directory.
template<typename F>
void inDirectory( const std::string &dir, F &&f )
{
    const int previous = ::open( ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC );
    check( previous >= 0 && ::chdir( dir.c_str() ) == 0 );
    f();
    check( ::fchdir( previous ) == 0 );
    ::close( previous );
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput( const std::uint8_t *data, std::size_t size )
{
    static const bool g_quiet = []
    {
        MessageHandler::setCurrent( std::make_shared<QuietHandler>() );
        return true;
    }();
    (void)g_quiet;
    static FuzzTempFile g_plain( "input.scc" );
    static FuzzTempFile g_linked( "input.lscc" );
    static FuzzTempFile g_target( FuzzSceneCacheSamples::linkTargetName() );
    static const std::string g_dir = g_plain.path().substr( 0, g_plain.path().rfind( '/' ) );
    static const bool g_targetWritten = []
    {
        FuzzSceneCacheSamples::writeLinkTarget( g_target.path() );
        return true;
    }();
    (void)g_targetWritten;

    g_plain.write( data, size );
    static const Options g_options = sceneCacheOptions();
    const Walk plain =
        walkScene( g_options, [] { return SceneInterfacePtr( new SceneCache( g_plain.path(), IndexedIO::Read ) ); } );
    if( !plain.failed )
    {
        // Sound files read the same every time.
        const Walk again = walkScene(
            g_options, [] { return SceneInterfacePtr( new SceneCache( g_plain.path(), IndexedIO::Read ) ); } );
        check( !again.failed && again.description == plain.description );
    }

    g_linked.write( data, size );
    inDirectory( g_dir,
                 []
                 {
                     walkScene( g_options, [] { return SceneInterface::create( "input.lscc", IndexedIO::Read ); } );
                     // Links opened the files through the shared cache; the
                     // next input must not see this one's.
                     SharedSceneInterfaces::clear();
                 } );
    return 0;
}
