// Thousands of scene caches open at once under the usual limit of 1,024
// open files per process: a USD stage referencing 5,000 caches opens and
// reads every value at two frames, and the same caches read through the
// host's scene registry with 5,000 scenes alive together. The open files
// stay bounded by the store's pool, not by the number of caches. The cost
// of the pool is measured against a pool that holds every file.

#include "Tamrel/FileIndexedIO.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/SimpleTypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SceneInterface.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/vec3d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/vt/array.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

// Writes one set of small caches for the whole suite, with each transform and point computed from
// the cache number, location and frame, so the readers recompute what they expect instead of
// storing it. The fixture makes the caches and the stage before the first test and removes them
// after the last. One test goes through the stage, the other through the registry; both lower the
// soft limit of open files first, count the mismatches and compare the descriptors in use with the
// pool's limit. The soft limit, the pool's limit and the registry belong to the whole process, so
// each test has to put them back.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace Tamrel;
using namespace TamrelScene;

namespace
{

namespace fs = std::filesystem;

// Nearly five times the lowered limit of 1,024, so one descriptor held per cache could not fit.
const std::size_t g_numCaches = 5000;
const rlim_t g_usualOpenFileLimit = 1024;
// Frames 1 and 2 at 24 frames a second.
const double g_frames[] = { 1.0, 2.0 };
// Has to agree with timeCodesPerSecond in the stage that SetUpTestSuite writes: frame 1 is stored
// at 1/24 s and asked for as time code 1.
const double g_framesPerSecond = 24.0;
// The locations of every cache: "a" (with a child "b" holding points) and
// "c", each with its own transform samples.
const char *const g_locations[] = { "a", "a/b", "c" };
// The index into g_locations is also the second component of each translation, and index 1 is the
// location with points. The writer's array and the paths chosen in readThroughRegistry follow the
// same order, so a change to one needs the others.
const std::size_t g_numLocations = 3;

// The soft limit of open files for the rest of a test, restored afterwards.
class OpenFileLimit
{
  public:
    // Changes only the soft limit and keeps the hard one, so an unprivileged process can still go
    // back up. A request above the hard limit is cut to it, since setrlimit would refuse it;
    // callers that need the full number check hard() first.
    explicit OpenFileLimit( rlim_t limit )
    {
        getrlimit( RLIMIT_NOFILE, &m_previous );
        rlimit lowered = m_previous;
        lowered.rlim_cur = std::min( limit, m_previous.rlim_max );
        setrlimit( RLIMIT_NOFILE, &lowered );
    }
    ~OpenFileLimit() { setrlimit( RLIMIT_NOFILE, &m_previous ); }
    // A copy would set the saved limits a second time, possibly in the middle of another object's
    // life.
    OpenFileLimit( const OpenFileLimit & ) = delete;
    OpenFileLimit &operator=( const OpenFileLimit & ) = delete;

    static rlim_t current()
    {
        rlimit l;
        getrlimit( RLIMIT_NOFILE, &l );
        return l.rlim_cur;
    }
    static rlim_t hard()
    {
        rlimit l;
        getrlimit( RLIMIT_NOFILE, &l );
        return l.rlim_max;
    }

  private:
    rlimit m_previous;
};

// Counts the entries of /proc/self/fd, so it sees every descriptor of the process, whoever opened
// it. The one that the directory iteration itself uses is counted too, but it is in the baseline
// as well as in later counts and cancels out.
std::size_t openDescriptors()
{
    std::size_t n = 0;
    for( const auto &e : fs::directory_iterator( "/proc/self/fd" ) )
    {
        (void)e;
        ++n;
    }
    return n;
}

// The translation of location `location` of cache `cache` at `frame`.
Imath::V3d translationOf( std::size_t cache, std::size_t location, double frame )
{
    // Cache 7, location 2, frame 1 gives (7, 2, 1). No two combinations share a translation, so a
    // value taken from the wrong file, location or frame shows up as a mismatch.
    return Imath::V3d( double( cache ), double( location ), frame );
}

// The points of cache `cache` at `frame`.
std::vector<Imath::V3f> pointsOf( std::size_t cache, double frame )
{
    // Cache 3 at frame 2 gives (3, 2, 0), (1, 2, 3) and (0, 0, 6). All the numbers are whole and
    // at most 9,998, which a float holds exactly, so the registry test can compare without a
    // tolerance.
    return { Imath::V3f( float( cache ), float( frame ), 0 ), Imath::V3f( 1, float( frame ), float( cache ) ),
             Imath::V3f( 0, 0, float( frame * cache ) ) };
}

// Serves as both the file's stem and the prim's name in the stage; the leading letter is needed
// because a prim name cannot start with a digit.
std::string cacheName( std::size_t i )
{
    return "c" + std::to_string( i );
}

// The caches, and a stage that references each under /caches/<name>.
class ReliabilityManyCachesTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        std::string pattern = ( fs::temp_directory_path() / "ManyCachesXXXXXX" ).string();
        // mkdtemp replaces the six X's in place, which is why it is given the string's own
        // writable buffer.
        s_dir = new fs::path( ::mkdtemp( pattern.data() ) );
        const auto start = std::chrono::steady_clock::now();
        // Each file is synced to disk as it is finished: a few threads
        // write at once.
        std::vector<std::thread> writers;
        const std::size_t numWriters = 4;
        for( std::size_t w = 0; w < numWriters; ++w )
        {
            writers.emplace_back(
                [w]()
                {
                    // Each writer strides by the number of writers from its own start: writer 1
                    // takes 1, 5, 9 and so on up to 4997. No file is written by two threads, so
                    // the loop needs no lock.
                    for( std::size_t i = w; i < g_numCaches; i += numWriters )
                    {
                        writeCache( i );
                    }
                } );
        }
        for( auto &w : writers )
        {
            // s_dir and the caches are complete once the writers are joined; the stage that refers
            // to them is written after that.
            w.join();
        }
        std::ofstream usda( stageFile() );
        usda << "#usda 1.0\n(\n    timeCodesPerSecond = 24\n    startTimeCode = 1\n    endTimeCode = 2\n)\n\n"
                "def Xform \"caches\"\n{\n";
        for( std::size_t i = 0; i < g_numCaches; ++i )
        {
            // The reference gives no prim path, so USD takes the default prim of the cache's
            // layer. The locations then appear below the new prim: "a/b" of cache 12 is
            // /caches/c12/a/b.
            usda << "    def \"" << cacheName( i ) << "\" ( prepend references = @" << cacheFile( i ) << "@ )\n    {\n"
                 << "    }\n";
        }
        usda << "}\n";
        std::cout << "[ figures  ] writing " << g_numCaches << " scene caches: " << secondsSince( start ) << " s\n";
    }

    static void writeCache( std::size_t i )
    {
        SceneInterfacePtr root = SceneInterface::create( cacheFile( i ), IndexedIO::Write );
        SceneInterfacePtr a = root->createChild( "a" );
        SceneInterfacePtr b = a->createChild( "b" );
        SceneInterfacePtr c = root->createChild( "c" );
        // Same order as g_locations, since the index also goes into translationOf.
        const SceneInterfacePtr locations[] = { a, b, c };
        // Frames are the outer loop, so each location receives its samples in increasing time.
        for( double frame : g_frames )
        {
            const double time = frame / g_framesPerSecond;
            for( std::size_t l = 0; l < g_numLocations; ++l )
            {
                Imath::M44d m;
                m.setTranslation( translationOf( i, l, frame ) );
                locations[l]->writeTransform( M44dDataPtr( new M44dData( m ) ).get(), time );
            }
            PointsPrimitivePtr points =
                new PointsPrimitive( new V3fVectorData( pointsOf( i, frame ), GeometricData::Point ) );
            b->writeObject( points.get(), time );
        }
    }

    static void TearDownTestSuite()
    {
        // The registry is emptied before the files it may refer to are deleted.
        SharedSceneInterfaces::clear();
        fs::remove_all( *s_dir );
        delete s_dir;
    }

    // Runs after each test, so that the next one does not start with scenes left in the registry.
    void TearDown() override { SharedSceneInterfaces::clear(); }

    static std::string cacheFile( std::size_t i ) { return ( *s_dir / ( cacheName( i ) + ".scc" ) ).string(); }
    static std::string stageFile() { return ( *s_dir / "caches.usda" ).string(); }

    static double secondsSince( std::chrono::steady_clock::time_point start )
    {
        return std::chrono::duration<double>( std::chrono::steady_clock::now() - start ).count();
    }

    // Reads every location of every cache through the host's registry at
    // both frames, `scenes` holding them all open together; frame by frame
    // across all caches when `frameMajor`, else cache by cache. The number
    // of values that differ from what was written.
    static std::size_t readThroughRegistry( bool frameMajor )
    {
        // Holds a root for each cache until the return, so none is released between the reads.
        // Opening them is part of the time that the caller measures.
        std::vector<ConstSceneInterfacePtr> scenes;
        scenes.reserve( g_numCaches );
        for( std::size_t i = 0; i < g_numCaches; ++i )
        {
            scenes.push_back( SceneInterface::create( cacheFile( i ), IndexedIO::Read ) );
        }
        // A cache adds at most four per frame: three transforms and one set of points.
        std::size_t wrong = 0;
        const auto readCache = [&]( std::size_t i, double frame )
        {
            const double time = frame / g_framesPerSecond;
            for( std::size_t l = 0; l < g_numLocations; ++l )
            {
                ConstSceneInterfacePtr s = scenes[i]->scene( l == 0   ? SceneInterface::Path{ "a" }
                                                             : l == 1 ? SceneInterface::Path{ "a", "b" }
                                                                      : SceneInterface::Path{ "c" } );
                // Compared exactly: the time comes from the same division as in writeCache, so it
                // is the same double and falls on a written sample.
                wrong += s->readTransformAsMatrix( time ).translation() != translationOf( i, l, frame );
                if( l == 1 )
                {
                    const ConstObjectPtr object = s->readObject( time );
                    // An object of another type, or one without "P" as V3f data, ends as a null
                    // pointer and counts as one wrong value instead of being dereferenced.
                    const auto *points = runTimeCast<const PointsPrimitive>( object.get() );
                    const auto *p = points ? points->variableData<V3fVectorData>( "P" ) : nullptr;
                    wrong += !p || p->readable() != pointsOf( i, frame );
                }
            }
        };
        if( frameMajor )
        {
            // Returns to a cache only after visiting all the others, so a pool smaller than their
            // number has to reopen files for the second frame. The other order reads both frames
            // of a cache in succession.
            for( double frame : g_frames )
            {
                for( std::size_t i = 0; i < g_numCaches; ++i )
                {
                    readCache( i, frame );
                }
            }
        }
        else
        {
            for( std::size_t i = 0; i < g_numCaches; ++i )
            {
                for( double frame : g_frames )
                {
                    readCache( i, frame );
                }
            }
        }
        EXPECT_EQ( scenes.size(), g_numCaches );
        return wrong;
    }

    static fs::path *s_dir;
};

// A pointer because the directory has a name only from SetUpTestSuite on; cacheFile and stageFile
// may be called only between that and TearDownTestSuite.
fs::path *ReliabilityManyCachesTest::s_dir = nullptr;

TEST_F( ReliabilityManyCachesTest, StageReferencingEveryCacheReadsEveryValueUnderTheUsualLimit )
{
    // Declared before the stage, so it is destroyed after it: opening, reading and closing the
    // stage all happen under the lowered limit.
    OpenFileLimit limit( g_usualOpenFileLimit );
    ASSERT_LE( OpenFileLimit::current(), g_usualOpenFileLimit );
    // Descriptors that were open before the stage are not charged to it.
    const std::size_t before = openDescriptors();

    const auto start = std::chrono::steady_clock::now();
    const UsdStageRefPtr stage = UsdStage::Open( stageFile() );
    ASSERT_TRUE( stage );
    const double openSeconds = secondsSince( start );
    // USD keeps every layer open; the store's pool keeps their files
    // bounded.
    EXPECT_GE( SdfLayer::GetLoadedLayers().size(), g_numCaches );
    // The 64 is an allowance for descriptors outside the pool.
    EXPECT_LE( openDescriptors(), before + FileIndexedIO::maxOpenFiles() + 64 );

    std::size_t cachesSeen = 0;
    std::size_t valuesRead = 0;
    std::size_t wrong = 0;
    for( std::size_t i = 0; i < g_numCaches; ++i )
    {
        const SdfPath root( "/caches/" + cacheName( i ) );
        // A missing cache is skipped here and makes the count of cachesSeen fail after the loop,
        // so one gap does not hide the results of the rest.
        if( !stage->GetPrimAtPath( root ) )
        {
            continue;
        }
        ++cachesSeen;
        for( std::size_t l = 0; l < g_numLocations; ++l )
        {
            const UsdPrim prim = stage->GetPrimAtPath( root.AppendPath( SdfPath( g_locations[l] ) ) );
            ASSERT_TRUE( prim ) << root << " " << g_locations[l];
            for( const UsdAttribute &attribute : prim.GetAttributes() )
            {
                // Attributes without time samples, such as those with only a schema's fallback,
                // hold nothing that was written per frame.
                if( !attribute.GetNumTimeSamples() )
                {
                    continue;
                }
                for( double frame : g_frames )
                {
                    VtValue value;
                    if( !attribute.Get( &value, frame ) || value.IsEmpty() )
                    {
                        ++wrong;
                        continue;
                    }
                    // Counts each value that could be read, including those of attributes that are
                    // not compared below, such as the extent.
                    ++valuesRead;
                    if( attribute.GetName() == "xformOp:transform" )
                    {
                        // Ten decimals turn 1/24 s into 0.0416666667, about 3e-11 s off.
                        // Interpolation then moves the third component by less than 1e-9, well
                        // within the 1e-6 allowed.
                        const Imath::V3d t = translationOf( i, l, frame );
                        // The layer reads the cache at frame / fps rounded to
                        // ten decimals, a hair after the sample itself.
                        wrong += !value.IsHolding<GfMatrix4d>() ||
                                 !GfIsClose( value.UncheckedGet<GfMatrix4d>().ExtractTranslation(),
                                             GfVec3d( t.x, t.y, t.z ), 1e-6 );
                    }
                    else if( attribute.GetName() == "points" )
                    {
                        const std::vector<Imath::V3f> expected = pointsOf( i, frame );
                        const VtArray<GfVec3f> *points =
                            value.IsHolding<VtArray<GfVec3f>>() ? &value.UncheckedGet<VtArray<GfVec3f>>() : nullptr;
                        // The sizes are compared before the elements because std::equal reads as
                        // many points as are expected, and would run past the end of a shorter
                        // array.
                        wrong += !points || points->size() != expected.size() ||
                                 !std::equal( expected.begin(), expected.end(), points->begin(),
                                              []( const Imath::V3f &e, const GfVec3f &p )
                                              { return GfIsClose( GfVec3f( e.x, e.y, e.z ), p, 1e-4 ); } );
                    }
                }
            }
        }
    }
    const double readSeconds = secondsSince( start ) - openSeconds;
    EXPECT_EQ( cachesSeen, g_numCaches );
    EXPECT_EQ( wrong, 0u );
    // Transforms of the three locations, points and the bound (extent) of
    // the one with points, at two frames each.
    EXPECT_GE( valuesRead, g_numCaches * 5 * 2 );
    // The store's own count, then the process's: a file left open outside the pool's accounting
    // would be visible only in the second.
    EXPECT_LE( FileIndexedIO::numOpenFiles(), FileIndexedIO::maxOpenFiles() );
    EXPECT_LE( openDescriptors(), before + FileIndexedIO::maxOpenFiles() + 64 );
    std::cout << "[ figures  ] UsdStage::Open of " << g_numCaches << " referenced caches: " << openSeconds
              << " s; reading " << valuesRead << " values: " << readSeconds
              << " s; descriptors open: " << openDescriptors() << " (limit " << OpenFileLimit::current() << ", pool "
              << FileIndexedIO::maxOpenFiles() << ")\n";
    RecordProperty( "stageOpenSeconds", std::to_string( openSeconds ) );
    RecordProperty( "stageReadSeconds", std::to_string( readSeconds ) );
}

TEST_F( ReliabilityManyCachesTest, RegistryHoldsEveryCacheOpenUnderTheUsualLimit )
{
    // Indexed by frameMajor: 0 is cache by cache, 1 is frame by frame.
    double boundedSeconds[2];
    {
        // The block ends the lowered limit before `raised` is made, so that `raised` saves and
        // later restores the original limit.
        OpenFileLimit limit( g_usualOpenFileLimit );
        const std::size_t before = openDescriptors();
        for( const bool frameMajor : { false, true } )
        {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ( readThroughRegistry( frameMajor ), 0u );
            boundedSeconds[frameMajor] = secondsSince( start );
            // Stricter than the stage test, with no allowance beyond the pool itself.
            EXPECT_LE( openDescriptors(), before + FileIndexedIO::maxOpenFiles() );
        }
    }

    // The same with a pool that holds every file, where the system allows
    // that many: the cost of the bound.
    const rlim_t needed = g_numCaches + 1024;
    // OpenFileLimit would quietly settle for the hard limit, and the larger pool could then run
    // out of descriptors, so the comparison is left out. The checks under the lowered limit have
    // already been made by then.
    if( OpenFileLimit::hard() < needed )
    {
        std::cout << "[ figures  ] the hard limit of open files (" << OpenFileLimit::hard()
                  << ") is too low to compare with an unbounded pool\n";
        return;
    }
    OpenFileLimit raised( needed );
    const std::size_t previousPool = FileIndexedIO::maxOpenFiles();
    // 5,016 files in the pool under a limit of 6,024 leaves 1,008 descriptors for everything else.
    FileIndexedIO::setMaxOpenFiles( g_numCaches + 16 );
    double unboundedSeconds[2];
    for( const bool frameMajor : { false, true } )
    {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ( readThroughRegistry( frameMajor ), 0u );
        unboundedSeconds[frameMajor] = secondsSince( start );
    }
    // Put back by hand, which works because the EXPECT checks above do not leave the test when
    // they fail.
    FileIndexedIO::setMaxOpenFiles( previousPool );
    for( const bool frameMajor : { false, true } )
    {
        const char *order = frameMajor ? "frame by frame" : "cache by cache";
        std::cout << "[ figures  ] " << g_numCaches << " caches through the registry, " << order << ": pool of "
                  << previousPool << " " << boundedSeconds[frameMajor] << " s, pool holding all "
                  << unboundedSeconds[frameMajor] << " s\n";
        // Gives names such as cacheByCacheBoundedSeconds, which go into the test report beside the
        // printed figures.
        RecordProperty( std::string( frameMajor ? "frameByFrame" : "cacheByCache" ) + "BoundedSeconds",
                        std::to_string( boundedSeconds[frameMajor] ) );
        RecordProperty( std::string( frameMajor ? "frameByFrame" : "cacheByCache" ) + "UnboundedSeconds",
                        std::to_string( unboundedSeconds[frameMajor] ) );
    }
}

} // namespace
