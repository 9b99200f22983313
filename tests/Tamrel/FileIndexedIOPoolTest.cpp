// The pool of open files behind scene-cache stores opened for reading: more
// stores than the pool holds read correctly with the open files bounded;
// a closed file is reopened only when it is still the file first opened;
// the limit is adjustable, from the environment or at any time; and several
// threads reading through a tiny pool see the values a single thread does.

#include "Tamrel/Exception.h"
#include "Tamrel/FileIndexedIO.h"
#include "Tamrel/IndexedIO.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Tamrel;
using ::testing::HasSubstr;

namespace
{

namespace fs = std::filesystem;

// The pool's limit for one test, restored afterwards.
class PoolLimit
{
  public:
    explicit PoolLimit( std::size_t limit ) : m_previous( FileIndexedIO::maxOpenFiles() )
    {
        FileIndexedIO::setMaxOpenFiles( limit );
    }
    ~PoolLimit() { FileIndexedIO::setMaxOpenFiles( m_previous ); }
    PoolLimit( const PoolLimit & ) = delete;
    PoolLimit &operator=( const PoolLimit & ) = delete;

  private:
    std::size_t m_previous;
};

class TempDir
{
  public:
    TempDir()
    {
        std::string pattern = ( fs::temp_directory_path() / "FileIndexedIOPoolXXXXXX" ).string();
        m_path = ::mkdtemp( pattern.data() );
    }
    ~TempDir() { fs::remove_all( m_path ); }
    std::string file( const std::string &name ) const { return ( m_path / name ).string(); }

  private:
    fs::path m_path;
};

// The number of descriptors this process has open.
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

// A store holding "values", an array of `n` ints starting at `first`, and a
// string naming the file.
void writeStore( const std::string &fileName, int first, int n = 64 )
{
    IndexedIOPtr io = IndexedIO::create( fileName, IndexedIO::rootPath, IndexedIO::Write );
    std::vector<int> values( static_cast<std::size_t>( n ) );
    for( int i = 0; i < n; ++i )
    {
        values[static_cast<std::size_t>( i )] = first + i;
    }
    io->createSubdirectory( "data" )->write( "values", values.data(), values.size() );
    io->write( "name", fileName );
}

// Reads everything `writeStore` wrote; the sum of the values and the name.
std::pair<long, std::string> readStore( const ConstIndexedIOPtr &io )
{
    std::vector<int> values;
    io->subdirectory( "data" )->readArray( "values", values );
    long sum = 0;
    for( int v : values )
    {
        sum += v;
    }
    std::string name;
    io->read( "name", name );
    return { sum, name };
}

long expectedSum( int first, int n = 64 )
{
    return static_cast<long>( n ) * first + static_cast<long>( n ) * ( n - 1 ) / 2;
}

void expectIOException( const std::function<void()> &f, const std::string &piece )
{
    try
    {
        f();
        ADD_FAILURE() << "no IOException";
    }
    catch( const IOException &e )
    {
        EXPECT_THAT( e.what(), HasSubstr( piece ) );
    }
}

TEST( FileIndexedIOPoolTest, MoreStoresThanThePoolHoldsReadWithBoundedFiles )
{
    TempDir dir;
    const std::size_t count = 300;
    std::vector<std::string> files;
    for( std::size_t i = 0; i < count; ++i )
    {
        files.push_back( dir.file( "s" + std::to_string( i ) + ".scc" ) );
        writeStore( files.back(), static_cast<int>( i ) );
    }

    for( const std::size_t limit : { std::size_t( 1 ), std::size_t( 8 ), std::size_t( 1000 ) } )
    {
        SCOPED_TRACE( limit );
        PoolLimit poolLimit( limit );
        const std::size_t before = openDescriptors();
        std::vector<ConstIndexedIOPtr> stores;
        for( const std::string &f : files )
        {
            stores.push_back( IndexedIO::create( f, IndexedIO::rootPath, IndexedIO::Read ) );
            ASSERT_LE( FileIndexedIO::numOpenFiles(), limit );
        }
        EXPECT_LE( openDescriptors(), before + std::min( limit, count ) );
        // In order, backwards and striding: the pool reopens what it closed.
        for( int pass = 0; pass < 3; ++pass )
        {
            for( std::size_t k = 0; k < count; ++k )
            {
                const std::size_t i = pass == 0 ? k : pass == 1 ? count - 1 - k : ( k * 7 ) % count;
                const auto [sum, name] = readStore( stores[i] );
                EXPECT_EQ( sum, expectedSum( static_cast<int>( i ) ) );
                EXPECT_EQ( name, files[i] );
            }
            EXPECT_LE( FileIndexedIO::numOpenFiles(), limit );
            EXPECT_LE( openDescriptors(), before + std::min( limit, count ) );
        }
        stores.clear();
        EXPECT_EQ( FileIndexedIO::numOpenFiles(), 0u );
        EXPECT_EQ( openDescriptors(), before );
    }
}

// A store whose file the pool has closed meets its file again, or whatever
// now has its name.
TEST( FileIndexedIOPoolTest, ReopenedFilesMustBeTheFilesFirstOpened )
{
    struct Case
    {
        std::string name;
        std::function<void( const std::string &file, const TempDir &dir )> change;
        // Empty when the store reads on.
        std::string error;
    };
    const auto setModified = []( const std::string &file, long seconds )
    {
        struct timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
        ASSERT_EQ( ::utimensat( AT_FDCWD, file.c_str(), times, 0 ), 0 );
    };
    const std::vector<Case> cases = {
        { "unchanged", []( const std::string &, const TempDir & ) {}, "" },
        { "removed", []( const std::string &f, const TempDir & ) { fs::remove( f ); }, "was removed or renamed" },
        { "renamed", []( const std::string &f, const TempDir & ) { fs::rename( f, f + ".old" ); },
          "was removed or renamed" },
        { "replaced by a rewrite", []( const std::string &f, const TempDir & ) { writeStore( f, 1000 ); },
          "has changed since it was opened" },
        { "replaced by a copy of itself",
          []( const std::string &f, const TempDir & )
          {
              fs::copy_file( f, f + ".copy" );
              fs::rename( f + ".copy", f );
          },
          "has changed since it was opened" },
        { "grown in place",
          []( const std::string &f, const TempDir & )
          { std::ofstream( f, std::ios::binary | std::ios::app ) << "more"; },
          "has changed since it was opened" },
        { "touched", [&]( const std::string &f, const TempDir & ) { setModified( f, 1000000000 ); },
          "has changed since it was opened" },
        { "replaced by a directory",
          []( const std::string &f, const TempDir & )
          {
              fs::remove( f );
              fs::create_directory( f );
          },
          "not a regular file" },
    };

    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        TempDir dir;
        const std::string file = dir.file( "store.scc" );
        const std::string other = dir.file( "other.scc" );
        writeStore( file, 5 );
        writeStore( other, 7 );
        PoolLimit poolLimit( 1 );
        ConstIndexedIOPtr store = IndexedIO::create( file, IndexedIO::rootPath, IndexedIO::Read );
        EXPECT_EQ( readStore( store ).first, expectedSum( 5 ) );
        // Opening another store takes the pool's one place.
        ConstIndexedIOPtr otherStore = IndexedIO::create( other, IndexedIO::rootPath, IndexedIO::Read );
        c.change( file, dir );
        if( c.error.empty() )
        {
            EXPECT_EQ( readStore( store ).first, expectedSum( 5 ) );
        }
        else
        {
            expectIOException( [&] { readStore( store ); }, c.error );
            // Scalars live in the index, which was read when the store
            // opened: they need no file.
            EXPECT_TRUE( store->hasEntry( "data" ) );
        }
        // The failure cost no place in the pool, and the other store reads.
        EXPECT_LE( FileIndexedIO::numOpenFiles(), 1u );
        EXPECT_EQ( readStore( otherStore ).first, expectedSum( 7 ) );
    }
}

// While its descriptor is open a store reads the file it opened, as it
// always did, whatever happens to its name.
TEST( FileIndexedIOPoolTest, OpenFilesReadOnAfterTheirNameIsGone )
{
    TempDir dir;
    const std::string file = dir.file( "store.scc" );
    writeStore( file, 3 );
    ConstIndexedIOPtr store = IndexedIO::create( file, IndexedIO::rootPath, IndexedIO::Read );
    fs::remove( file );
    writeStore( file, 9 );
    EXPECT_EQ( readStore( store ).first, expectedSum( 3 ) );
}

TEST( FileIndexedIOPoolTest, LimitCanBeChangedAtAnyTime )
{
    TempDir dir;
    std::vector<ConstIndexedIOPtr> stores;
    PoolLimit poolLimit( 50 );
    for( int i = 0; i < 20; ++i )
    {
        const std::string f = dir.file( std::to_string( i ) + ".scc" );
        writeStore( f, i );
        stores.push_back( IndexedIO::create( f, IndexedIO::rootPath, IndexedIO::Read ) );
    }
    EXPECT_EQ( FileIndexedIO::numOpenFiles(), 20u );
    // Lowering it closes files at once.
    FileIndexedIO::setMaxOpenFiles( 4 );
    EXPECT_EQ( FileIndexedIO::maxOpenFiles(), 4u );
    EXPECT_EQ( FileIndexedIO::numOpenFiles(), 4u );
    for( std::size_t i = 0; i < stores.size(); ++i )
    {
        EXPECT_EQ( readStore( stores[i] ).first, expectedSum( static_cast<int>( i ) ) );
    }
    EXPECT_EQ( FileIndexedIO::numOpenFiles(), 4u );
    EXPECT_THROW( FileIndexedIO::setMaxOpenFiles( 0 ), InvalidArgumentException );
    EXPECT_EQ( FileIndexedIO::maxOpenFiles(), 4u );
    // Writers are not pooled.
    IndexedIOPtr writer = IndexedIO::create( dir.file( "w.scc" ), IndexedIO::rootPath, IndexedIO::Write );
    EXPECT_EQ( FileIndexedIO::numOpenFiles(), 4u );
}

// Run by the next test in a process of its own, with the environment set:
// the limit is read from it once, when the first store opens.
TEST( FileIndexedIOPoolTest, DISABLED_LimitFromTheEnvironment )
{
    const char *expected = std::getenv( "TAMREL_TEST_EXPECTED_MAX_OPEN_FILES" );
    ASSERT_TRUE( expected );
    TempDir dir;
    writeStore( dir.file( "a.scc" ), 0 );
    IndexedIO::create( dir.file( "a.scc" ), IndexedIO::rootPath, IndexedIO::Read );
    EXPECT_EQ( FileIndexedIO::maxOpenFiles(), std::stoul( expected ) );
}

// The limit comes from the environment when it is set, and otherwise from
// the process's limit of open files: a quarter of it, from 1 to 4096.
TEST( FileIndexedIOPoolTest, LimitIsReadFromTheEnvironmentOrTheProcesssLimitOfOpenFiles )
{
    struct Case
    {
        const char *value;
        // The process's limit of open files the store opens under.
        rlim_t openFiles;
        std::size_t expected;
        bool warning;
    };
    struct rlimit processLimit;
    ASSERT_EQ( ::getrlimit( RLIMIT_NOFILE, &processLimit ), 0 );
    std::vector<Case> cases = {
        { nullptr, 1024, 256, false },     { "", 1024, 256, false },    { "7", 1024, 7, false },
        { "100000", 1024, 100000, false }, { "0", 1024, 256, true },    { "-3", 1024, 256, true },
        { "12abc", 1024, 256, true },      { "many", 1024, 256, true }, { "99999999999999999999999", 64, 16, true },
        { nullptr, 64, 16, false },        { nullptr, 12, 3, false },   { "5", 12, 5, false },
    };
    if( processLimit.rlim_max == RLIM_INFINITY || processLimit.rlim_max >= 20000 )
    {
        cases.push_back( { nullptr, 20000, 4096, false } );
    }
    for( const Case &c : cases )
    {
        SCOPED_TRACE( std::string( c.value ? c.value : "(unset)" ) + ", " + std::to_string( c.openFiles ) +
                      " open files" );
        TempDir dir;
        const std::string errors = dir.file( "errors.txt" );
        const pid_t pid = ::fork();
        ASSERT_GE( pid, 0 );
        if( pid == 0 )
        {
            if( c.value )
            {
                ::setenv( "TAMREL_INDEXEDIO_MAX_OPEN_FILES", c.value, 1 );
            }
            else
            {
                ::unsetenv( "TAMREL_INDEXEDIO_MAX_OPEN_FILES" );
            }
            ::setenv( "TAMREL_TEST_EXPECTED_MAX_OPEN_FILES", std::to_string( c.expected ).c_str(), 1 );
            const int err = ::open( errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644 );
            const int null = ::open( "/dev/null", O_WRONLY );
            ::dup2( err, 2 );
            ::dup2( null, 1 );
            ::close( err );
            ::close( null );
            struct rlimit limit = processLimit;
            limit.rlim_cur = c.openFiles;
            if( ::setrlimit( RLIMIT_NOFILE, &limit ) != 0 )
            {
                ::_exit( 126 );
            }
            ::execl( "/proc/self/exe", "test", "--gtest_also_run_disabled_tests",
                     "--gtest_filter=FileIndexedIOPoolTest.DISABLED_LimitFromTheEnvironment", nullptr );
            ::_exit( 127 );
        }
        int status = 0;
        ::waitpid( pid, &status, 0 );
        std::ifstream in( errors );
        const std::string text( ( std::istreambuf_iterator<char>( in ) ), std::istreambuf_iterator<char>() );
        EXPECT_TRUE( WIFEXITED( status ) && WEXITSTATUS( status ) == 0 ) << text;
        EXPECT_EQ( text.find( "not a positive whole number: keeping at most " + std::to_string( c.expected ) ) !=
                       std::string::npos,
                   c.warning )
            << text;
    }
}

// Threads reading many stores through a pool much smaller than their
// number, so that files close and reopen under the reads: every thread
// sees what a single thread read.
TEST( FileIndexedIOPoolTest, ConcurrentReadsThroughASmallPool )
{
    TempDir dir;
    const std::size_t count = 40;
    std::vector<ConstIndexedIOPtr> stores;
    std::vector<std::pair<long, std::string>> serial;
    PoolLimit poolLimit( 3 );
    for( std::size_t i = 0; i < count; ++i )
    {
        const std::string f = dir.file( std::to_string( i ) + ".scc" );
        writeStore( f, static_cast<int>( i ) * 10, 256 );
        stores.push_back( IndexedIO::create( f, IndexedIO::rootPath, IndexedIO::Read ) );
    }
    for( const auto &s : stores )
    {
        serial.push_back( readStore( s ) );
    }

    const std::size_t numThreads = 8;
    std::vector<std::size_t> mismatches( numThreads, 0 );
    std::atomic<std::size_t> mostOpen{ 0 };
    std::vector<std::thread> threads;
    for( std::size_t t = 0; t < numThreads; ++t )
    {
        threads.emplace_back(
            [&, t]()
            {
                for( std::size_t k = 0; k < count * 20; ++k )
                {
                    const std::size_t i = ( k * ( t + 1 ) + t ) % count;
                    if( readStore( stores[i] ) != serial[i] )
                    {
                        ++mismatches[t];
                    }
                    std::size_t open = FileIndexedIO::numOpenFiles();
                    std::size_t most = mostOpen.load();
                    while( open > most && !mostOpen.compare_exchange_weak( most, open ) )
                    {
                    }
                }
            } );
    }
    for( auto &t : threads )
    {
        t.join();
    }
    EXPECT_EQ( mismatches, std::vector<std::size_t>( numThreads, 0 ) );
    // Files in use stay open past the limit until their reads end: at most
    // one more per reading thread.
    EXPECT_LE( mostOpen.load(), 3 + numThreads );
    EXPECT_LE( FileIndexedIO::numOpenFiles(), 3u );
}

} // namespace
