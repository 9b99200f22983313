// Files that need each other while they open, asked for on several threads
// at once: two linked scene caches whose roots link to each other, and rings
// of files made with a scene format of the test's own that waits until
// every thread is inside its open before asking for the next file. Each
// request fails with an error instead of waiting forever; a watchdog turns
// a deadlock into a failure of the test program instead of a hang.

#include "MakeValue.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include "Tamrel/Exception.h"
#include "Tamrel/VectorTypedData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Tamrel;
using namespace TamrelScene;

namespace
{

namespace fs = std::filesystem;
using TestSupport::make;

// Runs `work` on a thread of its own and waits at most `seconds` for it. A
// deadlock ends the whole program with a message: its threads could never
// be joined, so the test could not end otherwise.
void withWatchdog( const std::string &what, const std::function<void()> &work, int seconds = 120 )
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker(
        [&]()
        {
            work();
            done.set_value();
        } );
    if( finished.wait_for( std::chrono::seconds( seconds ) ) == std::future_status::timeout )
    {
        std::fprintf( stderr, "\n%s: no end after %d seconds, a deadlock; stopping the test program\n", what.c_str(),
                      seconds );
        std::fflush( stderr );
        std::_Exit( 1 );
    }
    worker.join();
}

// Each thread's outcome: the text of the error it got, or empty.
struct Outcome
{
    bool failed = false;
    std::string text;
};

// Calls `request( i )` on `count` threads at once and collects what each
// gave.
std::vector<Outcome> onThreads( std::size_t count, const std::function<void( std::size_t )> &request )
{
    std::vector<Outcome> outcomes( count );
    std::atomic<std::size_t> ready{ 0 };
    std::vector<std::thread> threads;
    for( std::size_t i = 0; i < count; ++i )
    {
        threads.emplace_back(
            [&, i]()
            {
                ++ready;
                while( ready < count )
                {
                    std::this_thread::yield();
                }
                try
                {
                    request( i );
                }
                catch( const IOException &e )
                {
                    outcomes[i] = { true, e.what() };
                }
            } );
    }
    for( auto &t : threads )
    {
        t.join();
    }
    return outcomes;
}

class TempDir
{
  public:
    TempDir()
    {
        std::string pattern = ( fs::temp_directory_path() / "SharedSceneThreadXXXXXX" ).string();
        m_path = ::mkdtemp( pattern.data() );
    }
    ~TempDir()
    {
        SharedSceneInterfaces::clear();
        fs::remove_all( m_path );
    }
    std::string file( const std::string &name ) const { return ( m_path / name ).string(); }

  private:
    fs::path m_path;
};

void writeRootLink( const std::string &fileName, const std::string &linkedFileName )
{
    SceneInterfacePtr root = new SceneCache( fileName, IndexedIO::Write );
    root->writeAttribute( LinkedScene::fileNameLinkAttribute, make<StringData>( linkedFileName ).get(), 0.0 );
    root->writeAttribute( LinkedScene::rootLinkAttribute, make<InternedStringVectorData>().get(), 0.0 );
    root->createChild( "child" );
}

TEST( SharedSceneInterfacesThreadTest, RootsLinkingToEachOtherFailOnEveryThread )
{
    TempDir dir;
    const std::string x = dir.file( "x.lscc" );
    const std::string y = dir.file( "y.lscc" );
    writeRootLink( x, y );
    writeRootLink( y, x );

    // Both through the shared cache, and one thread opening a file of its
    // own (as the host's registry does) while the other asks the cache.
    const std::vector<std::pair<std::string, std::function<void( const std::string & )>>> ways = {
        { "shared", []( const std::string &f ) { SharedSceneInterfaces::get( f ); } },
        { "own", []( const std::string &f ) { SceneInterface::create( f, IndexedIO::Read ); } },
    };
    withWatchdog( "roots linking to each other",
                  [&]()
                  {
                      for( const auto &[wayName, open] : ways )
                      {
                          SCOPED_TRACE( wayName );
                          // On one thread first.
                          for( const std::string &f : { x, y } )
                          {
                              EXPECT_THROW( open( f ), IOException ) << f;
                          }
                          // Then many times on two threads at once, so that
                          // the opens overlap in every way.
                          for( int round = 0; round < 200; ++round )
                          {
                              SharedSceneInterfaces::clear();
                              const std::vector<Outcome> outcomes =
                                  onThreads( 2,
                                             [&]( std::size_t i )
                                             {
                                                 if( i == 0 || wayName == "shared" )
                                                 {
                                                     SharedSceneInterfaces::get( i == 0 ? x : y );
                                                 }
                                                 else
                                                 {
                                                     open( y );
                                                 }
                                             } );
                              for( const Outcome &o : outcomes )
                              {
                                  EXPECT_TRUE( o.failed ) << "round " << round;
                              }
                          }
                          // Nothing of the failures is kept.
                          EXPECT_EQ( SharedSceneInterfaces::numScenes(), 0u );
                      }
                  } );
}

// Files of the extension ".ring" open as a small scene cache, after asking
// the shared cache for the file that `needs` names. The first open of each
// file named in `waitFor` waits until all of them are inside their opens, so
// that each thread holds its file when it asks for the next.
struct RingFormat
{
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, std::string> needs;
    std::vector<std::string> waitFor;
    std::size_t inside = 0;
    std::string sceneFile;

    static RingFormat &instance()
    {
        static RingFormat g_format;
        static const bool g_registered = []()
        {
            SceneInterface::registerCreator( ".ring", IndexedIO::Read,
                                             []( const std::string &fileName, unsigned ) -> SceneInterfacePtr
                                             { return instance().open( fileName ); } );
            return true;
        }();
        (void)g_registered;
        return g_format;
    }

    void reset( std::map<std::string, std::string> n, std::vector<std::string> w, const std::string &scene )
    {
        std::lock_guard<std::mutex> lock( mutex );
        needs = std::move( n );
        waitFor = std::move( w );
        inside = 0;
        sceneFile = scene;
    }

    SceneInterfacePtr open( const std::string &fileName )
    {
        std::string next;
        std::string scene;
        {
            std::unique_lock<std::mutex> lock( mutex );
            const auto w = std::find( waitFor.begin(), waitFor.end(), fileName );
            if( w != waitFor.end() )
            {
                waitFor.erase( w );
                ++inside;
                arrived.notify_all();
                // Bounded, so that a wrong count shows as a failure, not a
                // hang.
                arrived.wait_for( lock, std::chrono::seconds( 20 ), [this]() { return waitFor.empty(); } );
            }
            const auto n = needs.find( fileName );
            if( n != needs.end() )
            {
                next = n->second;
            }
            scene = sceneFile;
        }
        if( !next.empty() )
        {
            SharedSceneInterfaces::get( next );
        }
        return new SceneCache( scene, IndexedIO::Read );
    }
};

TEST( SharedSceneInterfacesThreadTest, RingsOfFilesFailAndChainsOpen )
{
    TempDir dir;
    const std::string sceneFile = dir.file( "scene.scc" );
    SceneInterfacePtr( new SceneCache( sceneFile, IndexedIO::Write ) )->createChild( "c" );

    struct Case
    {
        std::string name;
        // Each file and the one it needs to open.
        std::map<std::string, std::string> needs;
        // The file each thread asks for.
        std::vector<std::string> starts;
        bool ring;
    };
    const std::vector<Case> cases = {
        { "a file needing itself", { { "a", "a" } }, { "a" }, true },
        { "two files needing each other", { { "a", "b" }, { "b", "a" } }, { "a", "b" }, true },
        { "three files in a ring", { { "a", "b" }, { "b", "c" }, { "c", "a" } }, { "a", "b", "c" }, true },
        { "a ring entered from outside", { { "a", "b" }, { "b", "c" }, { "c", "b" } }, { "a", "b", "c" }, true },
        { "a chain", { { "a", "b" }, { "b", "c" } }, { "a", "b", "c" }, false },
        { "two chains into one file", { { "a", "c" }, { "b", "c" } }, { "a", "b", "c" }, false },
    };

    RingFormat &format = RingFormat::instance();
    const auto ringFile = [&]( const std::string &n ) { return dir.file( n + ".ring" ); };
    withWatchdog(
        "rings of files",
        [&]()
        {
            for( const Case &c : cases )
            {
                SCOPED_TRACE( c.name );
                std::map<std::string, std::string> needs;
                for( const auto &[from, to] : c.needs )
                {
                    needs[ringFile( from )] = ringFile( to );
                }
                std::vector<std::string> starts;
                for( const std::string &s : c.starts )
                {
                    starts.push_back( ringFile( s ) );
                }
                for( int round = 0; round < 20; ++round )
                {
                    SharedSceneInterfaces::clear();
                    format.reset( needs, starts, sceneFile );
                    const std::vector<Outcome> outcomes =
                        onThreads( starts.size(),
                                   [&]( std::size_t i ) { EXPECT_TRUE( SharedSceneInterfaces::get( starts[i] ) ); } );
                    std::size_t detected = 0;
                    for( std::size_t i = 0; i < outcomes.size(); ++i )
                    {
                        // In a ring entered from outside, the
                        // file outside it fails with the ring.
                        EXPECT_EQ( outcomes[i].failed, c.ring ) << starts[i] << ": " << outcomes[i].text;
                        if( outcomes[i].text.find( "waiting for it would never end" ) != std::string::npos )
                        {
                            ++detected;
                            EXPECT_NE( outcomes[i].text.find( "is being opened on this thread" ), std::string::npos )
                                << outcomes[i].text;
                        }
                    }
                    EXPECT_EQ( detected > 0, c.ring );
                    EXPECT_EQ( SharedSceneInterfaces::numScenes(), c.ring ? 0u : starts.size() );
                }
            }
            // A failure is not remembered: without the ring, the
            // files open.
            SharedSceneInterfaces::clear();
            format.reset( {}, {}, sceneFile );
            EXPECT_TRUE( SharedSceneInterfaces::get( ringFile( "a" ) )->hasChild( "c" ) );
        } );
}

} // namespace
