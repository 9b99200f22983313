/*
 * Exercises a store of named values and directories kept in one file, from plain round trips to
 * damaged input. A test usually writes through handles in an inner scope, lets them go so that the
 * file is completed, then opens it again and compares. Further tests count the directories held in
 * memory, the directories decoded and the names compared, and read one store from several threads.
 * The last part builds files byte by byte and expects an IOException whose text names what is
 * wrong. All tests share a fixture that gives them an empty directory and checks it for leftover
 * temporary files.
 */
#include "DirectoryCacheBound.h"
#include "SceneCacheLayout.h"

#include "Tamrel/Exception.h"
#include "Tamrel/FileIndexedIO.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/Message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace Tamrel;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace
{

namespace fs = std::filesystem;

using Path = IndexedIO::EntryPath;
using Ids = IndexedIO::EntryIDList;

// Hands each test an empty directory, made in SetUp and deleted in TearDown. The process id and
// the test's name are both part of its path, so test processes running side by side do not write
// over one another's files.
class FileIndexedIOTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The suite names of typed tests hold a slash, as in "FileIndexedIONumericTest/0". Left
        // in, it would put the directory one level deeper, and the parent made for it would stay
        // behind when TearDown removes `m_dir`.
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string( info->test_suite_name() ) + "_" + info->name();
        for( char &c : name )
        {
            if( c == '/' )
            {
                c = '_';
            }
        }
        m_dir = fs::path( ::testing::TempDir() ) / ( "FileIndexedIOTest_" + std::to_string( ::getpid() ) + "_" + name );
        // Process ids are used again, so a run that was killed can have left a directory of this
        // very name; its files would be taken for this test's own.
        fs::remove_all( m_dir );
        fs::create_directories( m_dir );
    }

    // The handles a test holds in local variables are gone by now, so whatever their release
    // writes is already on disk. The iterator looks at the names directly in `m_dir` and does not
    // descend.
    void TearDown() override
    {
        // Writers must never leave their temporary files behind.
        for( const auto &e : fs::directory_iterator( m_dir ) )
        {
            EXPECT_EQ( e.path().filename().string().find( ".tmp." ), std::string::npos ) << e.path();
        }
        fs::remove_all( m_dir );
    }

    // Several tests look for the default name, "test.scc", in an error message, so changing it
    // means changing their expectations too.
    std::string file( const std::string &name = "test.scc" ) const { return ( m_dir / name ).string(); }

    fs::path m_dir;
};

// Binary mode keeps the bytes as they are on disk: callers compare them with earlier contents, cut
// them at exact lengths and decode them by offset.
std::string readFile( const std::string &path )
{
    std::ifstream in( path, std::ios::binary );
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates what was there, so a loop can write case after case to one path without the tail of a
// longer file surviving behind a shorter one.
void writeFile( const std::string &path, const std::string &contents )
{
    std::ofstream out( path, std::ios::binary | std::ios::trunc );
    out.write( contents.data(), static_cast<std::streamsize>( contents.size() ) );
}

// Runs `f`, expecting an IOException whose text holds every piece.
void expectIOException( const std::function<void()> &f, const std::vector<std::string> &pieces )
{
    // ADD_FAILURE records a failure and throws nothing, so it can stand inside the try. An
    // exception of another type is not caught here and fails the test by itself. The pieces are
    // checked with EXPECT, so one run reports all those missing from the text.
    try
    {
        f();
        ADD_FAILURE() << "no IOException";
    }
    catch( const IOException &e )
    {
        for( const auto &p : pieces )
        {
            EXPECT_THAT( e.what(), HasSubstr( p ) );
        }
    }
}

// Lists of ids compare in order, so an expectation built here checks the sequence of a directory's
// entries as well as their names.
Ids ids( std::initializer_list<const char *> names )
{
    Ids result;
    for( const char *n : names )
    {
        result.emplace_back( n );
    }
    return result;
}

// ---------------------------------------------------------------------------
// Numeric values of every type
// ---------------------------------------------------------------------------

template<typename T>
struct NumericCase;

// Ties a C++ type to the type codes of its scalar and its array, and to the names of those codes
// as text. `#SCALAR` turns the argument itself into a string, so the line for `float` gives
// "Float" and "FloatArray", which the tests look for in error messages.
#define NUMERIC_CASE( T, SCALAR, ARRAY )                                                                               \
    template<>                                                                                                         \
    struct NumericCase<T>                                                                                              \
    {                                                                                                                  \
        static constexpr IndexedIO::DataType scalar = IndexedIO::SCALAR;                                               \
        static constexpr IndexedIO::DataType array = IndexedIO::ARRAY;                                                 \
        static constexpr const char *scalarName = #SCALAR;                                                             \
        static constexpr const char *arrayName = #ARRAY;                                                               \
    };
NUMERIC_CASE( float, Float, FloatArray )
NUMERIC_CASE( double, Double, DoubleArray )
NUMERIC_CASE( half, Half, HalfArray )
NUMERIC_CASE( int, Int, IntArray )
NUMERIC_CASE( std::int64_t, Int64, Int64Array )
NUMERIC_CASE( std::uint64_t, UInt64, UInt64Array )
NUMERIC_CASE( unsigned int, UInt, UIntArray )
NUMERIC_CASE( char, Char, CharArray )
NUMERIC_CASE( unsigned char, UChar, UCharArray )
NUMERIC_CASE( short, Short, ShortArray )
NUMERIC_CASE( unsigned short, UShort, UShortArray )
#undef NUMERIC_CASE

template<typename T>
std::vector<T> sampleValues()
{
    // The half values are chosen for the format: 65504 is its largest finite value, 6.0e-8 rounds
    // to its smallest subnormal one, and 3.140625 is held exactly.
    if constexpr( std::is_same_v<T, half> )
    {
        return { half( 0.0f ), half( -1.5f ), half( 65504.0f ), half( 6.0e-8f ), half( 3.140625f ) };
    }
    else
    {
        // `lowest()` and not `min()`, because for floating-point types `min()` is the smallest
        // positive normal number, while the negative end of the range is wanted. For unsigned
        // types it is 0 again. The maximum stands at index 1, which the round trip below writes as
        // its scalar.
        return { T( 0 ), std::numeric_limits<T>::max(), std::numeric_limits<T>::lowest(), T( 1 ), T( 42 ), T( 7 ) };
    }
}

template<typename T>
bool sameValues( const std::vector<T> &a, const std::vector<T> &b )
{
    // Compares bytes, so a value that came back as -0.0 for 0.0 would count as different, which
    // `==` would let pass. The sizes are compared first, as `memcmp` trusts its length, and empty
    // vectors are settled without it because their `data()` may be null.
    return a.size() == b.size() && ( a.empty() || std::memcmp( a.data(), b.data(), a.size() * sizeof( T ) ) == 0 );
}

// Carries the fixture over to a class template, as typed tests need one. The base does not depend
// on `T`, but the test bodies still reach its members through `this->`, because the generated test
// class is itself a template.
template<typename T>
class FileIndexedIONumericTest : public FileIndexedIOTest
{
};

using NumericTypes = ::testing::Types<float, double, half, int, std::int64_t, std::uint64_t, unsigned int, char,
                                      unsigned char, short, unsigned short>;
// The primary `NumericCase` is declared without a body, so a type listed in `NumericTypes` that
// has no `NUMERIC_CASE` line fails to compile in the test below instead of being tested against
// the wrong codes.
TYPED_TEST_SUITE( FileIndexedIONumericTest, NumericTypes );

// Writes one value and arrays of three sizes, then checks what the index says of them before
// reading the values themselves. An entry's type and length are thus known to be right without
// relying on a successful read.
TYPED_TEST( FileIndexedIONumericTest, ScalarsAndArraysRoundTrip )
{
    using T = TypeParam;
    const std::vector<T> values = sampleValues<T>();
    // A big array goes through the same single block as a small one.
    std::vector<T> big( 100000 );
    // Repeats the samples through the array, so with six of them `big[8]` is `values[2]`. A part
    // that came back shifted by anything but a multiple of the sample count would differ.
    for( std::size_t i = 0; i < big.size(); ++i )
    {
        big[i] = values[i % values.size()];
    }
    {
        // The handle lives in this scope alone: letting it go completes the file, which must have
        // happened before the path is opened for reading.
        IndexedIOPtr io = IndexedIO::create( this->file(), IndexedIO::rootPath, IndexedIO::Write );
        io->write( "scalar", values[1] );
        io->write( "array", values.data(), values.size() );
        io->write( "empty", values.data(), 0 );
        io->write( "big", big.data(), big.size() );
    }

    ConstIndexedIOPtr io = IndexedIO::create( this->file(), IndexedIO::rootPath, IndexedIO::Read );
    EXPECT_EQ( io->entry( "scalar" ).dataType(), NumericCase<T>::scalar );
    EXPECT_EQ( io->entry( "scalar" ).entryType(), IndexedIO::File );
    EXPECT_FALSE( io->entry( "scalar" ).isArray() );
    EXPECT_EQ( io->entry( "array" ).dataType(), NumericCase<T>::array );
    EXPECT_EQ( io->entry( "array" ).arrayLength(), values.size() );
    EXPECT_EQ( io->entry( "empty" ).arrayLength(), 0u );
    EXPECT_EQ( io->entry( "big" ).arrayLength(), 100000u );

    T scalar{};
    io->read( "scalar", scalar );
    EXPECT_TRUE( sameValues( std::vector<T>{ scalar }, std::vector<T>{ values[1] } ) );
    std::vector<T> array;
    io->readArray( "array", array );
    EXPECT_TRUE( sameValues( array, values ) );
    // `array` still holds the values of the read before, so this also checks that reading an empty
    // array clears its target.
    io->readArray( "empty", array );
    EXPECT_TRUE( array.empty() );
    io->readArray( "big", array );
    EXPECT_TRUE( sameValues( array, big ) );

    // The scalar and the array of a type are different types.
    expectIOException( [&] { io->read( "array", scalar ); },
                       { "\"array\"", NumericCase<T>::scalarName, NumericCase<T>::arrayName } );
    // An array of one element and a scalar are not interchangeable either: the length would fit,
    // and the read must fail on the type alone.
    std::vector<T> one( 1 );
    expectIOException( [&] { io->read( "scalar", one.data(), 1 ); },
                       { "\"scalar\"", NumericCase<T>::scalarName, NumericCase<T>::arrayName } );
}

// ---------------------------------------------------------------------------
// Strings and bools
// ---------------------------------------------------------------------------

TEST_F( FileIndexedIOTest, StringsAndBoolsRoundTrip )
{
    // The length is given because a string built from the literal alone would end at the embedded
    // zero and hold just "a". Stored strings must be delimited by their length for this one to
    // come back.
    const std::string withZero( "a\0b", 3 );
    // Empty strings stand first and last, where a mistake in finding the start or end of a string
    // would show, and a long one stands beside a string with a zero byte in it.
    const std::vector<std::string> strings = { "", "one", withZero, std::string( 5000, 'x' ), "" };
    const std::vector<InternedString> interned = { "alpha", "", "beta", "alpha" };
    // A plain array, because `std::vector<bool>` packs its elements and cannot give the `const
    // bool *` that `write` takes.
    const bool bools[] = { true, false, false, true, true };
    {
        IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        io->write( "text", std::string( "hello" ) );
        io->write( "emptyText", std::string() );
        io->write( "zeroText", withZero );
        io->write( "strings", strings.data(), strings.size() );
        io->write( "noStrings", strings.data(), 0 );
        io->write( "interned", interned.data(), interned.size() );
        io->write( "yes", true );
        io->write( "no", false );
        io->write( "bools", bools, 5 );
    }

    ConstIndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    EXPECT_EQ( io->entry( "text" ).dataType(), IndexedIO::String );
    EXPECT_EQ( io->entry( "strings" ).dataType(), IndexedIO::StringArray );
    EXPECT_EQ( io->entry( "interned" ).dataType(), IndexedIO::InternedStringArray );
    EXPECT_EQ( io->entry( "yes" ).dataType(), IndexedIO::Bool );
    EXPECT_EQ( io->entry( "bools" ).dataType(), IndexedIO::BoolArray );
    EXPECT_EQ( io->entry( "strings" ).arrayLength(), strings.size() );
    EXPECT_EQ( io->entry( "bools" ).arrayLength(), 5u );
    // Asking a scalar for its length is an error and does not give 1. Callers have to look at
    // `isArray()` or the data type first.
    EXPECT_THROW( io->entry( "text" ).arrayLength(), IOException );

    std::string s;
    io->read( "text", s );
    EXPECT_EQ( s, "hello" );
    // `s` still holds "hello" here, so a read that left its target alone on empty text would be
    // caught.
    io->read( "emptyText", s );
    EXPECT_EQ( s, "" );
    io->read( "zeroText", s );
    EXPECT_EQ( s, withZero );

    std::vector<std::string> readStrings;
    io->readArray( "strings", readStrings );
    EXPECT_EQ( readStrings, strings );
    // The target holds five strings from the read before; an empty array has to leave none of
    // them.
    io->readArray( "noStrings", readStrings );
    EXPECT_TRUE( readStrings.empty() );
    std::vector<InternedString> readInterned;
    io->readArray( "interned", readInterned );
    EXPECT_EQ( readInterned, interned );

    bool b = false;
    io->read( "yes", b );
    EXPECT_TRUE( b );
    io->read( "no", b );
    EXPECT_FALSE( b );
    bool readBools[5] = {};
    io->read( "bools", readBools, 5 );
    EXPECT_TRUE( std::equal( bools, bools + 5, readBools ) );

    // String arrays and interned string arrays are distinct types.
    expectIOException( [&] { io->read( "strings", readInterned.data(), strings.size() ); },
                       { "\"strings\"", "InternedStringArray", "StringArray" } );
}

// ---------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------

TEST_F( FileIndexedIOTest, DirectoryTreeKeepsWritingOrder )
{
    // More than a handful of entries, so that large directories (looked up
    // through a hash map) are covered as well as small ones.
    std::vector<std::string> manyNames;
    // 41 is prime, so `i * 7 % 41` gives every number from 1 to 40 once, in a scrambled order: 40
    // gives "n34", 39 gives "n27". No name repeats, a directory that sorted its entries would be
    // noticed, and "n0" never occurs, which the lookup of a missing name below relies on.
    for( int i = 40; i > 0; --i )
    {
        manyNames.push_back( "n" + std::to_string( i * 7 % 41 ) );
    }
    {
        IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        io->write( "zeta", 1 );
        // `b` is created between two values and filled after other entries have followed it. Its
        // place among the top's entries must come from its creation, not from the last write into
        // it.
        IndexedIOPtr b = io->createSubdirectory( "b" );
        io->write( "alpha", 2.0 );
        IndexedIOPtr a = io->subdirectory( "a", IndexedIO::CreateIfMissing );
        b->write( "inB", std::string( "b" ) );
        // "a" exists already and is entered; "x" and "y" are made on the way down. A single call
        // may thus mix directories found and directories created.
        IndexedIOPtr deep = io->directory( { "a", "x", "y" }, IndexedIO::CreateIfMissing );
        deep->write( "leaf", 3 );
        IndexedIOPtr many = io->createSubdirectory( "many" );
        for( const auto &n : manyNames )
        {
            // The character codes of the digits are even for even digits, so the last digit
            // decides: "n34" becomes a value holding its own name, "n27" a directory whose "v" is
            // 3, the length of the name. The check after reading repeats the same rule and has to
            // change with it.
            if( n.back() % 2 )
            {
                many->createSubdirectory( n )->write( "v", int( n.size() ) );
            }
            else
            {
                many->write( n, n );
            }
        }
    }

    IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    Ids names;
    io->entryIds( names );
    EXPECT_EQ( names, ids( { "zeta", "b", "alpha", "a", "many" } ) );
    // The filtered lists keep the order of the whole one, and `names` is used again without being
    // cleared, so each call must replace its contents.
    io->entryIds( names, IndexedIO::Directory );
    EXPECT_EQ( names, ids( { "b", "a", "many" } ) );
    io->entryIds( names, IndexedIO::File );
    EXPECT_EQ( names, ids( { "zeta", "alpha" } ) );
    EXPECT_EQ( io->entry( "b" ).entryType(), IndexedIO::Directory );
    // A directory has no data type and answers `Invalid`. `readEverything` below uses just this to
    // tell directories from values.
    EXPECT_EQ( io->entry( "b" ).dataType(), IndexedIO::Invalid );

    IndexedIOPtr many = io->subdirectory( "many" );
    many->entryIds( names );
    // ASSERT and not EXPECT, since the loop indexes `manyNames` by positions in `names` and must
    // not start when the two differ in length.
    ASSERT_EQ( names.size(), manyNames.size() );
    for( std::size_t i = 0; i < names.size(); ++i )
    {
        EXPECT_EQ( names[i].string(), manyNames[i] );
        if( manyNames[i].back() % 2 )
        {
            int v = 0;
            many->subdirectory( names[i] )->read( "v", v );
            EXPECT_EQ( v, int( manyNames[i].size() ) );
        }
        else
        {
            std::string s;
            many->read( names[i], s );
            EXPECT_EQ( s, manyNames[i] );
        }
    }
    EXPECT_FALSE( many->hasEntry( "n0" ) );

    // From "y" the parents are "x", "a" and the top. The top's id is the empty name and its parent
    // is null, so a walk upwards ends on a null handle and not on an exception.
    IndexedIOPtr deep = io->directory( { "a", "x", "y" } );
    Path p;
    deep->path( p );
    EXPECT_EQ( p, Path( { "a", "x", "y" } ) );
    EXPECT_EQ( deep->currentEntryId(), InternedString( "y" ) );
    int leaf = 0;
    deep->read( "leaf", leaf );
    EXPECT_EQ( leaf, 3 );
    IndexedIOPtr x = deep->parentDirectory();
    ASSERT_TRUE( x );
    EXPECT_EQ( x->currentEntryId(), InternedString( "x" ) );
    EXPECT_EQ( x->parentDirectory()->parentDirectory()->currentEntryId(), InternedString() );
    EXPECT_FALSE( x->parentDirectory()->parentDirectory()->parentDirectory() );
    io->path( p );
    EXPECT_TRUE( p.empty() );
    // directory() starts at the top whatever the handle.
    EXPECT_EQ( deep->directory( { "b" } )->currentEntryId(), InternedString( "b" ) );
    EXPECT_TRUE( deep->directory( IndexedIO::rootPath )->hasEntry( "zeta" ) );
}

// An index of several megabytes is written out through a buffer of one:
// entries, names and directory numbers that straddle the buffer's end must
// come back whole, in a tree of many levels as a scene cache makes.
TEST_F( FileIndexedIOTest, IndexesLargerThanTheWriteBufferReadBack )
{
    // Gives 18,000 directories, each with three values. Within a group the 60 consecutive values
    // of `i` give 60 different lengths modulo 200, so no two names there are the same; the group
    // number at the front keeps groups apart.
    const int numGroups = 300;
    const int perGroup = 60;
    // Names of every length up to 200 characters, so that some straddle
    // any boundary.
    auto name = []( int g, int i )
    { return "e" + std::to_string( g ) + "_" + std::string( ( g * 7 + i ) % 200, 'x' ); };
    {
        IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        for( int g = 0; g < numGroups; ++g )
        {
            IndexedIOPtr group = io->subdirectory( "g" + std::to_string( g ), IndexedIO::CreateIfMissing );
            for( int i = 0; i < perGroup; ++i )
            {
                // `name` is called again with the same numbers when reading, so nothing needs to
                // be remembered. Group 1's entry 0, for example, is "e1_" followed by seven "x".
                IndexedIOPtr d = group->createSubdirectory( name( g, i ) );
                d->write( "i", g * perGroup + i );
                // The length runs from 0 to 4, so every fifth directory stores an empty array and
                // the blocks around it are of uneven sizes.
                const std::vector<double> values( i % 5, double( g ) );
                d->write( "values", values.data(), values.size() );
                d->write( "text", name( g, i ) );
            }
        }
    }

    // Guards the test's purpose: were names or counts made smaller, the values would still read
    // back, but the index might no longer outgrow the buffer. `2 << 20` is two mebibytes.
    ASSERT_GT( std::filesystem::file_size( file() ), std::uintmax_t( 2 << 20 ) );
    ConstIndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    Ids groups;
    io->entryIds( groups );
    ASSERT_EQ( groups.size(), std::size_t( numGroups ) );
    for( int g = 0; g < numGroups; ++g )
    {
        ConstIndexedIOPtr group = io->subdirectory( "g" + std::to_string( g ) );
        Ids names;
        group->entryIds( names );
        // Stops the test before `names[i]` is indexed past a list that came back too short.
        ASSERT_EQ( names.size(), std::size_t( perGroup ) ) << g;
        for( int i = 0; i < perGroup; ++i )
        {
            ASSERT_EQ( names[i].string(), name( g, i ) );
            ConstIndexedIOPtr d = group->subdirectory( names[i] );
            int v = -1;
            d->read( "i", v );
            EXPECT_EQ( v, g * perGroup + i );
            std::vector<double> values;
            d->readArray( "values", values );
            EXPECT_EQ( values, std::vector<double>( i % 5, double( g ) ) );
            std::string text;
            d->read( "text", text );
            EXPECT_EQ( text, name( g, i ) );
        }
    }
}

// Covers the three ways of asking for a directory that may be missing: throw, which is the
// default, give null, or create it. The steps build on one another, so their order matters; the
// list of names read at the end shows which calls left something behind.
TEST_F( FileIndexedIOTest, MissingDirectoryBehaviours )
{
    {
        IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        io->createSubdirectory( "d" );
        io->write( "value", 1 );

        expectIOException( [&] { io->subdirectory( "nope" ); }, { "\"nope\"", "test.scc" } );
        // Asking with `NullIfMissing` must not create the entry as a side effect, which the next
        // line checks before `CreateIfMissing` does make it.
        EXPECT_FALSE( io->subdirectory( "nope", IndexedIO::NullIfMissing ) );
        EXPECT_FALSE( io->hasEntry( "nope" ) );
        EXPECT_TRUE( io->subdirectory( "nope", IndexedIO::CreateIfMissing ) );
        EXPECT_TRUE( io->hasEntry( "nope" ) );
        // Creating an existing directory hands it back.
        io->subdirectory( "d" )->write( "inD", 1 );
        EXPECT_TRUE( io->createSubdirectory( "d" )->hasEntry( "inD" ) );
        // Neither "e" nor "f" exists yet. The next call still finds "e" missing, so this one made
        // no part of the path on its way to null.
        EXPECT_FALSE( io->directory( { "d", "e", "f" }, IndexedIO::NullIfMissing ) );
        // The message names the first part that is missing and the directory it was looked for in,
        // not the whole path asked for: "e" in "/d".
        expectIOException( [&] { io->directory( { "d", "e", "f" } ); }, { "\"e\"", "\"/d\"" } );
        EXPECT_TRUE( io->directory( { "d", "e", "f" }, IndexedIO::CreateIfMissing ) );

        // A value is not a directory.
        expectIOException( [&] { io->subdirectory( "value", IndexedIO::CreateIfMissing ); },
                           { "\"value\"", "not a directory" } );
        expectIOException( [&] { io->createSubdirectory( "value" ); }, { "\"value\"", "not a directory" } );
        expectIOException( [&] { io->subdirectory( "value" ); }, { "\"value\"", "not a directory" } );
        // A value under the name gives null here, whereas the default and `CreateIfMissing` throw.
        // Null therefore means that there is no such directory, not that the name is free.
        EXPECT_FALSE( io->subdirectory( "value", IndexedIO::NullIfMissing ) );
        // Const handles never create.
        ConstIndexedIOPtr constIo = io;
        // `constIo` is the same store as `io`, which is writable, so the refusal comes from the
        // const handle alone. The last check goes through `io` to see that no entry was made.
        expectIOException( [&] { constIo->subdirectory( "other", IndexedIO::CreateIfMissing ); }, { "\"other\"" } );
        EXPECT_FALSE( constIo->subdirectory( "other", IndexedIO::NullIfMissing ) );
        EXPECT_FALSE( io->hasEntry( "other" ) );
    }

    IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    Ids names;
    io->entryIds( names );
    // "nope" follows "value" because it was created later; "other", asked for through the const
    // handle, is absent.
    EXPECT_EQ( names, ids( { "d", "value", "nope" } ) );
    EXPECT_TRUE( io->directory( { "d", "e", "f" } ) );
    EXPECT_FALSE( io->subdirectory( "missing", IndexedIO::NullIfMissing ) );
    // Opened for reading, the store refuses `CreateIfMissing` for a name it does not hold and
    // gives the open mode as the reason, instead of reporting the name as merely missing.
    expectIOException( [&] { io->subdirectory( "missing", IndexedIO::CreateIfMissing ); },
                       { "\"missing\"", "reading only" } );
    expectIOException( [&] { io->directory( { "d", "missing" }, IndexedIO::CreateIfMissing ); }, { "\"missing\"" } );
}

// The second argument of `create` says which directory the returned handle stands on. Writing
// makes the directories of that path, as the first half shows with a new file; reading requires
// them to exist.
TEST_F( FileIndexedIOTest, RootArgumentSelectsTheDirectory )
{
    {
        IndexedIOPtr io = IndexedIO::create( file(), { "a", "b" }, IndexedIO::Write );
        Path p;
        io->path( p );
        EXPECT_EQ( p, Path( { "a", "b" } ) );
        EXPECT_EQ( io->openMode(), unsigned( IndexedIO::Write ) );
        io->write( "v", 5 );
    }
    IndexedIOPtr io = IndexedIO::create( file(), { "a", "b" }, IndexedIO::Read );
    EXPECT_EQ( io->openMode(), unsigned( IndexedIO::Read ) );
    int v = 0;
    io->read( "v", v );
    EXPECT_EQ( v, 5 );
    // "a" is found and "c" is not, so the message has to name "c" as missing from "/a". Opening
    // fails as a whole: no handle is returned for the part that does exist.
    expectIOException( [&] { IndexedIO::create( file(), { "a", "c" }, IndexedIO::Read ); }, { "\"c\"", "\"/a\"" } );
}

// ---------------------------------------------------------------------------
// Errors when reading
// ---------------------------------------------------------------------------

TEST_F( FileIndexedIOTest, BadReadsNameTheEntryAndItsPath )
{
    {
        // The entries sit two directories down, so that the messages have a path worth checking:
        // "/x/y" has to appear, not just the name of the entry.
        IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        IndexedIOPtr d = io->directory( { "x", "y" }, IndexedIO::CreateIfMissing );
        const float f[3] = { 1, 2, 3 };
        d->write( "floats", f, 3 );
        d->write( "number", 1.5 );
    }
    IndexedIOPtr d = IndexedIO::create( file(), { "x", "y" }, IndexedIO::Read );
    const std::string fileName = file();
    // Has room for four floats, one more than stored, so the case that asks for four passes a
    // target large enough and fails on the length alone.
    float f[4];
    double dbl;
    int i;
    std::string s;
    struct Case
    {
        const char *what;
        std::function<void()> read;
        std::vector<std::string> pieces;
    };
    // The functions hold references to the locals above and run in the loop below. They are
    // expected to throw before any value is copied, which the case reading three doubles into the
    // single `dbl` depends on. Mismatched types must be reported with both names, the one asked
    // for and the one stored.
    const std::vector<Case> cases = {
        { "missing", [&] { d->read( "nothing", dbl ); }, { "\"nothing\"", "\"/x/y\"", fileName, "no entry" } },
        { "missing entry()", [&] { d->entry( "nothing" ); }, { "\"nothing\"", "\"/x/y\"" } },
        { "scalar of another type", [&] { d->read( "number", i ); }, { "\"number\"", "\"/x/y\"", "Int", "Double" } },
        { "scalar as string", [&] { d->read( "number", s ); }, { "\"number\"", "String", "Double" } },
        { "array as scalar", [&] { d->read( "floats", f[0] ); }, { "\"floats\"", "\"/x/y\"", "FloatArray" } },
        { "short length", [&] { d->read( "floats", f, 2 ); }, { "\"floats\"", "2 elements", "holds 3" } },
        { "long length", [&] { d->read( "floats", f, 4 ); }, { "\"floats\"", "4 elements", "holds 3" } },
        { "array of another type", [&] { d->read( "floats", &dbl, 3 ); }, { "\"floats\"", "DoubleArray" } },
        { "directory as value", [&] { d->parentDirectory()->read( "y", i ); }, { "\"y\"", "\"/x\"", "Directory" } },
        { "value as directory", [&] { d->subdirectory( "number" ); }, { "\"number\"", "not a directory" } },
    };
    for( const auto &c : cases )
    {
        SCOPED_TRACE( c.what );
        expectIOException( c.read, c.pieces );
    }
}

// Opening has to fail at the call to `create`, for reading and writing alike, and not at the first
// read or at the commit. The message must name the path in each case where the path is the
// trouble.
TEST_F( FileIndexedIOTest, OpenFailures )
{
    expectIOException( [&] { IndexedIO::create( file( "missing.scc" ), IndexedIO::rootPath, IndexedIO::Read ); },
                       { "missing.scc" } );
    fs::create_directories( m_dir / "dir.scc" );
    expectIOException( [&] { IndexedIO::create( file( "dir.scc" ), IndexedIO::rootPath, IndexedIO::Read ); },
                       { "dir.scc", "not a regular file" } );
    expectIOException( [&] { IndexedIO::create( file( "dir.scc" ), IndexedIO::rootPath, IndexedIO::Write ); },
                       { "dir.scc", "not a regular file" } );
    // The modes are passed as plain numbers because these are not values the store supports: no
    // mode at all, and others that it must refuse and not interpret.
    for( unsigned mode : { 0u, 3u, 6u, 8u } )
    {
        SCOPED_TRACE( mode );
        expectIOException( [&] { IndexedIO::create( file(), IndexedIO::rootPath, mode ); },
                           { "unsupported open mode" } );
    }
    expectIOException( [&] { IndexedIO::create( file( "no/such/dir/x.scc" ), IndexedIO::rootPath, IndexedIO::Write ); },
                       { "x.scc" } );
    // The loop above passed the path of "test.scc" with each mode. None of those refused opens may
    // have created the file.
    EXPECT_FALSE( fs::exists( m_dir / "test.scc" ) );
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

TEST_F( FileIndexedIOTest, ReadOnlyStoresRefuseChanges )
{
    // The handle is a temporary that goes at the end of the statement, which completes the file
    // before it is read on the next line.
    IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write )->write( "v", 1 );
    const std::string before = readFile( file() );
    // A handle opened for reading is not const, so the calls below compile; the refusal has to
    // come from the store while the program runs.
    IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    expectIOException( [&] { io->write( "w", 1 ); }, { "\"w\"", "reading only" } );
    expectIOException( [&] { io->write( "w", std::string( "x" ) ); }, { "reading only" } );
    expectIOException( [&] { io->remove( "v" ); }, { "\"v\"", "reading only" } );
    expectIOException( [&] { io->createSubdirectory( "d" ); }, { "\"d\"", "reading only" } );
    // Committing a store opened for reading is allowed and does nothing. The handle is then let go
    // before the bytes are compared, so that a write made on release would be caught as well.
    io->commit();
    io.reset();
    EXPECT_EQ( readFile( file() ), before );
}

// Follows one directory through its changes: "a", "b", "c" are written, "b" is replaced where it
// stands, "d" is added, "a" and "d" are removed and then written again, which puts them at the
// end. What is left reads "b", "c", "d", "a".
TEST_F( FileIndexedIOTest, ReplacingAndRemoving )
{
    {
        IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        io->write( "a", 1 );
        io->write( "b", 2 );
        io->write( "c", 3 );
        // Replacing keeps the position and may change the type.
        io->write( "b", std::string( "two" ) );
        IndexedIOPtr d = io->createSubdirectory( "d" );
        d->createSubdirectory( "inner" )->write( "x", 1 );
        // A directory is not replaced by a value of its name, as that would drop everything inside
        // it; it has to be removed first. The refusal leaves "d" in place for the steps below.
        expectIOException( [&] { io->write( "d", 4 ); }, { "\"d\"", "directory" } );
        io->remove( "a" );
        expectIOException( [&] { io->remove( "a" ); }, { "\"a\"", "no entry" } );
        io->remove( "d" );
        // Handles on removed directories fail clearly rather than write
        // into nowhere.
        expectIOException( [&] { d->write( "y", 1 ); }, { "\"/d\"", "removed" } );
        expectIOException( [&] { d->subdirectory( "inner" ); }, { "\"/d\"", "removed" } );
        // A new directory under the old name starts empty: after reopening it holds "new" alone,
        // without the "inner" of the one removed.
        io->createSubdirectory( "d" )->write( "new", 1 );
        io->write( "a", 10 );
        std::string b;
        io->read( "b", b );
        EXPECT_EQ( b, "two" );
    }
    IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    Ids names;
    io->entryIds( names );
    EXPECT_EQ( names, ids( { "b", "c", "d", "a" } ) );
    // `names` is filled anew, and it must not show "inner", which belonged to the directory
    // removed before this one was made.
    io->subdirectory( "d" )->entryIds( names );
    EXPECT_EQ( names, ids( { "new" } ) );
    int a = 0;
    io->read( "a", a );
    EXPECT_EQ( a, 10 );
}

// Takes one directory from 30 entries down to 14 and up to 34, checking lookups by name against
// what should be left. The data is read back after reopening too, so positions that went wrong
// while writing would show either way.
TEST_F( FileIndexedIOTest, RemovingFromLargeDirectoriesKeepsLookupsRight )
{
    // Large directories are looked up through an index of positions, which
    // removals shift.
    std::vector<std::string> expected;
    {
        IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        for( int i = 0; i < 30; ++i )
        {
            io->write( "v" + std::to_string( i ), i );
        }
        // Takes the first entry, the last, two neighbours and one from the middle, so that the
        // entries after them move by different amounts. 25 of the 30 are left.
        for( int i : { 0, 7, 8, 29, 15 } )
        {
            io->remove( "v" + std::to_string( i ) );
        }
        // Down to a small directory and back up again.
        for( int i = 1; i < 27; ++i )
        {
            // Removes eleven more, the odd numbers from 1 to 25 without 7 and 15, which are gone
            // already and would raise an exception.
            if( i % 2 && i != 7 && i != 15 )
            {
                io->remove( "v" + std::to_string( i ) );
            }
        }
        // "v4" is now the second entry. Rewriting it has to find it there: a stale position would
        // overwrite a neighbour, and a failed lookup would add a second "v4" at the end.
        io->write( "v4", -4 );
        for( int i = 30; i < 50; ++i )
        {
            io->write( "v" + std::to_string( i ), i );
        }
        for( int i = 0; i < 50; ++i )
        {
            // States what the removals left: the even numbers from 2 to 28 without 8, then 27,
            // which the second loop stopped short of, and all those added from 30 on. 29 was taken
            // in the first round.
            const bool present = i >= 30 || ( i % 2 == 0 && i != 0 && i != 8 ) || i == 27 || i == 28;
            EXPECT_EQ( io->hasEntry( "v" + std::to_string( i ) ), present ) << i;
            if( present )
            {
                // Collected in rising order, which is also the writing order, since removals and
                // the rewriting of "v4" leave the sequence of the others alone.
                expected.push_back( "v" + std::to_string( i ) );
            }
        }
    }
    IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    Ids names;
    io->entryIds( names );
    ASSERT_EQ( names.size(), expected.size() );
    for( std::size_t i = 0; i < names.size(); ++i )
    {
        EXPECT_EQ( names[i].string(), expected[i] );
        int v = 0;
        io->read( names[i], v );
        // Turns -4 back into 4, the number in the name. All other entries hold the number they are
        // named for, so this ties a value to its name and would reveal two that were exchanged.
        EXPECT_EQ( "v" + std::to_string( v == -4 ? 4 : v ), expected[i] );
    }
}

// A writer opened on an existing file starts from nothing and does not touch that file before its
// commit. The reader in the middle sees the old contents, and at the end "old" is gone, because
// writing replaces the file and does not merge with it.
TEST_F( FileIndexedIOTest, WriteReplacesTheFileOnlyWhenCommitted )
{
    IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write )->write( "old", 1 );
    IndexedIOPtr writer = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
    writer->write( "new", 2 );
    {
        // Until the commit, readers see the previous file whole.
        IndexedIOPtr reader = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
        EXPECT_TRUE( reader->hasEntry( "old" ) );
        // The writer already holds "new" at this point, so this shows that what is not committed
        // stays out of sight of other stores.
        EXPECT_FALSE( reader->hasEntry( "new" ) );
    }
    writer->commit();
    // Values stay readable through the writer after its commit.
    int v = 0;
    writer->read( "new", v );
    EXPECT_EQ( v, 2 );
    // A commit does not end the writer: further values can follow and are taken up by the next
    // commit, along with those committed before.
    writer->write( "newer", 3 );
    writer->commit();
    writer.reset();

    IndexedIOPtr reader = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    Ids names;
    reader->entryIds( names );
    EXPECT_EQ( names, ids( { "new", "newer" } ) );
}

// Appending keeps what the file holds and lets entries be added, removed and read in the same
// session. The values checked at the end come from three moments: the first file, the commit in
// the middle and the release of the last handle.
TEST_F( FileIndexedIOTest, AppendAddsToAnExistingFile )
{
    const std::vector<float> floats = { 1, 2, 3, 4 };
    const std::vector<std::string> strings = { "s", "t" };
    {
        IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        io->write( "floats", floats.data(), floats.size() );
        io->write( "strings", strings.data(), strings.size() );
        io->write( "gone", 1 );
        io->directory( { "a", "b" }, IndexedIO::CreateIfMissing )->write( "text", std::string( "deep" ) );
    }
    // Sets mode 0640 on the file, so that a commit that put a new file in its place with default
    // permissions would be likely to show in the check further down.
    const auto permissions = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions( file(), permissions );
    {
        // "a" is in the file and "c" is not: opening to append creates the missing part of the
        // root path, as opening to write does.
        IndexedIOPtr io = IndexedIO::create( file(), { "a", "c" }, IndexedIO::Append );
        EXPECT_EQ( io->openMode(), unsigned( IndexedIO::Append ) );
        io->write( "added", 7 );
        // Reaches the top from a handle that stands on "/a/c". Both handles belong to one store,
        // so the commit made through `top` includes "added", written through `io`.
        IndexedIOPtr top = io->directory( IndexedIO::rootPath );
        top->remove( "gone" );
        top->write( "more", 2.5 );
        std::vector<float> read;
        top->readArray( "floats", read );
        EXPECT_EQ( read, floats );
        // A commit in the middle, then more values and a second commit:
        // data from both earlier versions must survive.
        top->commit();
        top->directory( { "a", "b" } )->write( "text2", std::string( "deeper" ) );
    }
    EXPECT_EQ( fs::status( file() ).permissions(), permissions );

    IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    Ids names;
    io->entryIds( names );
    // "gone" stood between "strings" and "a"; removing it closes the gap, and "more" joins at the
    // end.
    EXPECT_EQ( names, ids( { "floats", "strings", "a", "more" } ) );
    io->subdirectory( "a" )->entryIds( names );
    EXPECT_EQ( names, ids( { "b", "c" } ) );
    std::vector<float> readFloats;
    io->readArray( "floats", readFloats );
    EXPECT_EQ( readFloats, floats );
    std::vector<std::string> readStrings;
    io->readArray( "strings", readStrings );
    EXPECT_EQ( readStrings, strings );
    std::string text;
    io->directory( { "a", "b" } )->read( "text", text );
    EXPECT_EQ( text, "deep" );
    io->directory( { "a", "b" } )->read( "text2", text );
    EXPECT_EQ( text, "deeper" );
    int added = 0;
    io->directory( { "a", "c" } )->read( "added", added );
    EXPECT_EQ( added, 7 );
}

// Appending to a path without a file works as writing does. Opening an existing file to append and
// only reading from it must not write it again, which is checked by its bytes and by its time.
TEST_F( FileIndexedIOTest, AppendCreatesAMissingFileAndLeavesAnUnchangedOneAlone )
{
    IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Append )->write( "v", 1 );
    // Taken after the temporary handle above has been let go, so it is the time of the completed
    // file.
    const auto firstTime = fs::last_write_time( file() );
    const std::string first = readFile( file() );
    EXPECT_FALSE( first.empty() );
    {
        IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Append );
        int v = 0;
        io->read( "v", v );
        EXPECT_EQ( v, 1 );
    }
    EXPECT_EQ( readFile( file() ), first );
    // Equal bytes alone would not show a rewrite with the same contents; the unchanged time does.
    EXPECT_EQ( fs::last_write_time( file() ), firstTime );

    // An empty store written to a new file is a valid, empty file.
    IndexedIO::create( file( "empty.scc" ), IndexedIO::rootPath, IndexedIO::Write );
    // No value was ever written to this store, and yet letting it go must leave a file that opens
    // and lists nothing.
    Ids names;
    IndexedIO::create( file( "empty.scc" ), IndexedIO::rootPath, IndexedIO::Read )->entryIds( names );
    EXPECT_TRUE( names.empty() );
}

// Keeps messages instead of printing them, so that a test can count them and look at their text.
// The lock lets several threads report at once; a test reads `messages` without it, after the
// handler has been taken out of use.
class CapturingHandler : public MessageHandler
{
  public:
    void handle( MessageLevel level, const std::string &context, const std::string &text ) override
    {
        std::lock_guard<std::mutex> lock( mutex );
        messages.push_back( { level, context, text } );
    }
    struct Message
    {
        MessageLevel level;
        std::string context;
        std::string text;
    };
    std::mutex mutex;
    std::vector<Message> messages;
};

// A commit asked for by the caller reports failure by throwing. The release of the last handle has
// no caller to throw to, so it reports through the message handler. The test blocks the file name
// with a directory for both and then looks at what was captured.
TEST_F( FileIndexedIOTest, FailedCommitRaisesAndLeavesTheTargetAlone )
{
    auto handler = std::make_shared<CapturingHandler>();
    // Takes the place of the current handler for the whole process, so the previous one is kept to
    // be put back.
    auto previous = MessageHandler::setCurrent( handler );
    {
        IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        io->write( "v", 1 );
        // Something else takes the name: the rename cannot happen.
        fs::create_directories( m_dir / "test.scc" / "occupied" );
        // The directory in the way holds another one, so it cannot simply be replaced; the check
        // after this makes sure the commit did not clear it to get its way.
        expectIOException( [&] { io->commit(); }, { "test.scc" } );
        EXPECT_TRUE( fs::is_directory( m_dir / "test.scc" / "occupied" ) );
        // The store is still usable and the next attempt works.
        fs::remove_all( m_dir / "test.scc" );
        io->write( "w", 2 );
        io->commit();
        // The last release also fails, and says so without throwing.
        io->write( "x", 3 );
        // Removes the file that the successful commit made and blocks its name again. "x", written
        // since then, leaves the store with something to write when `io` goes at the end of the
        // scope.
        fs::remove( m_dir / "test.scc" );
        fs::create_directories( m_dir / "test.scc" / "occupied" );
    }
    // Put back before the assertions: a failing ASSERT returns from the test at once, and later
    // tests would then report to this handler.
    MessageHandler::setCurrent( previous );
    // One message for two failures: the first commit threw its error and must not have reported it
    // as well.
    ASSERT_EQ( handler->messages.size(), 1u );
    EXPECT_EQ( handler->messages[0].level, MessageLevel::Error );
    EXPECT_THAT( handler->messages[0].text, HasSubstr( "test.scc" ) );
    EXPECT_TRUE( fs::is_directory( m_dir / "test.scc" / "occupied" ) );
}

// ---------------------------------------------------------------------------
// What the store holds, and what it writes
// ---------------------------------------------------------------------------

// Writes `groups` directories of `perGroup` directories each, depth first,
// letting each go when it is written, as a scene cache's writer does.
// Every directory holds its number, a repeated and an own array, and one
// sub-directory; `check` is called after each group.
void writeGroups( IndexedIO &top, int groups, int perGroup, const std::function<void( int group )> &check = {} )
{
    // Made once and written in each directory, so that there is a value that repeats, while `own`
    // and "n" depend on the directory. With 50 per group, "g2/d3" holds n = 103 and three doubles
    // of 103.
    const std::vector<int> shared( 16, 7 );
    for( int g = 0; g < groups; ++g )
    {
        IndexedIOPtr group = top.createSubdirectory( "g" + std::to_string( g ) );
        for( int i = 0; i < perGroup; ++i )
        {
            IndexedIOPtr d = group->createSubdirectory( "d" + std::to_string( i ) );
            d->write( "n", g * perGroup + i );
            d->write( "shared", shared.data(), shared.size() );
            const std::vector<double> own( 3, g * perGroup + i );
            d->write( "own", own.data(), own.size() );
            // The handle on "sub" is a temporary and goes at once; "d" is let go at the end of
            // each round. Nothing but `top` and the group keeps a directory in use while a group
            // is written.
            d->createSubdirectory( "sub" )->write( "text", std::string( "t" ) + std::to_string( i ) );
        }
        // Lets the group go before `check` runs, so that the check sees the store with no handle
        // but those the caller holds.
        group.reset();
        if( check )
        {
            check( g );
        }
    }
}

TEST_F( FileIndexedIOTest, WritingHoldsTheDirectoriesStillInUse )
{
    // Kept open through the whole walk. The number of directories in memory is asked of this live
    // store, so the handle has to outlast the checks.
    IndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
    writeGroups( *top, 40, 50,
                 [&]( int g )
                 {
                     // Of the 4,000 directories written, the top alone: the
                     // others were let go, with their sub-directories.
                     SCOPED_TRACE( g );
                     EXPECT_EQ( FileIndexedIO::memoryUse( *top ).directories, 1u );
                 } );
    // A directory let go comes back when asked for, and takes changes.
    IndexedIOPtr again = top->directory( { "g7", "d3", "sub" } );
    // "sub" was let go long ago, so its text has to be recovered from what was set aside, and the
    // value added next must join it and not replace it.
    std::string text;
    again->read( "text", text );
    EXPECT_EQ( text, "t3" );
    again->write( "late", 1.5f );
    // Takes entries out of directories that were let go. Their parents have to be brought back,
    // changed and set aside again without losing the rest, such as "d3" next to the removed "d2".
    top->directory( { "g9", "d1" } )->remove( "sub" );
    top->directory( { "g9" } )->remove( "d2" );
    // Looked at and let go unchanged.
    int n = 0;
    top->directory( { "g20", "d20" } )->read( "n", n );
    EXPECT_EQ( n, 20 * 50 + 20 );
    EXPECT_EQ( FileIndexedIO::memoryUse( *top ).directories, 4u ); // the top, g7, d3 and sub
    // Both handles belong to the store, and the file is complete when the last of them is gone.
    // Read before that, it would not hold the finished index.
    again.reset();
    top.reset();

    const TestSupport::Layout layout = TestSupport::decodeLayout( readFile( file() ) );
    // Every directory once: the top, 40 groups of 50 with one sub-directory
    // each, less the two removed (and d2's sub-directory).
    EXPECT_EQ( layout.directories.size(), 1u + 40 + 40 * 50 * 2 - 3 );
    ConstIndexedIOPtr read = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    TestSupport::expectStoreReadsLayout( layout, *read );
    float late = 0;
    read->directory( { "g7", "d3", "sub" } )->read( "late", late );
    EXPECT_EQ( late, 1.5f );
    EXPECT_FALSE( read->directory( { "g9", "d1" } )->hasEntry( "sub" ) );
    EXPECT_FALSE( read->subdirectory( "g9" )->hasEntry( "d2" ) );
    EXPECT_TRUE( read->subdirectory( "g9" )->hasEntry( "d3" ) );
}

// A directory let go while writing is set aside, not forgotten: a value of
// its name is refused as over a directory held in memory, and the directory
// keeps what it holds.
TEST_F( FileIndexedIOTest, AValueCannotTakeTheNameOfADirectoryLetGo )
{
    IndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
    top->subdirectory( "d", IndexedIO::CreateIfMissing )->write( "n", 7 );
    // Makes sure the directory has really been let go before the refusals are tested; held in
    // memory it would take another path than the one meant here.
    ASSERT_EQ( FileIndexedIO::memoryUse( *top ).directories, 1u );
    EXPECT_THROW( top->write( "d", 1 ), Tamrel::IOException );
    EXPECT_THROW( top->write( "d", std::string( "text" ) ), Tamrel::IOException );
    top.reset();

    ConstIndexedIOPtr read = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    IndexedIO::EntryIDList names;
    read->entryIds( names );
    EXPECT_EQ( names, IndexedIO::EntryIDList( { "d" } ) );
    int n = 0;
    read->subdirectory( "d" )->read( "n", n );
    EXPECT_EQ( n, 7 );
}

TEST_F( FileIndexedIOTest, ReadingHoldsTheDirectoriesInUseAndACacheOfOthers )
{
    // Declared first, so it is destroyed last and the small bound stays in force for all handles
    // opened below.
    TestSupport::DirectoryCacheBound bound( TestSupport::g_smallDirectoryCacheBytes );
    const int groups = 200;
    const int perGroup = 500;
    {
        IndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        writeGroups( *top, groups, perGroup );
    }
    ConstIndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    EXPECT_EQ( FileIndexedIO::memoryUse( *top ).directories, 1u );
    // What is held at the end of each group.
    std::vector<std::size_t> held;
    for( int g = 0; g < groups; ++g )
    {
        // The group's handle stays for all its directories, while those are let go one by one. At
        // the end of the inner loop the group is thus still in use and part of the number held.
        ConstIndexedIOPtr group = top->subdirectory( "g" + std::to_string( g ) );
        for( int i = 0; i < perGroup; ++i )
        {
            ConstIndexedIOPtr d = group->subdirectory( "d" + std::to_string( i ) );
            int n = -1;
            d->read( "n", n );
            ASSERT_EQ( n, g * perGroup + i );
            std::vector<double> own;
            d->readArray( "own", own );
            // `n` was checked on the lines before, so it can stand for the expected number here.
            ASSERT_EQ( own, std::vector<double>( 3, n ) );
            std::string text;
            d->subdirectory( "sub" )->read( "text", text );
            ASSERT_EQ( text, "t" + std::to_string( i ) );
        }
        held.push_back( FileIndexedIO::memoryUse( *top ).directories );
    }
    // The cache fills, then holds as much whatever was read: the second
    // half of the walk ends holding what the first did, a fraction of the
    // 200,201 directories.
    EXPECT_LE( held.back(), held[groups / 2] + held[groups / 2] / 20 );
    EXPECT_LT( held.back(), std::size_t( groups * perGroup ) );
    // Going back to any of them reads it again.
    int n = 0;
    // The first directory read is the likeliest to have been dropped since, and reading it must
    // work without the caller noticing.
    top->directory( { "g0", "d0" } )->read( "n", n );
    EXPECT_EQ( n, 0 );
}

TEST_F( FileIndexedIOTest, RepeatedValuesAreStoredOnce )
{
    const std::vector<float> values( 256, 0.25f );
    std::vector<float> other = values;
    // Differs in its last element alone, so a store that judged two arrays to be the same by their
    // length or their beginning would lose this one.
    other.back() = 0.5f;
    const std::vector<std::string> strings = { "ab", "c" };
    {
        IndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        for( int i = 0; i < 100; ++i )
        {
            IndexedIOPtr d = top->createSubdirectory( "d" + std::to_string( i ) );
            d->write( "values", values.data(), values.size() );
            d->write( "strings", strings.data(), strings.size() );
            d->write( "text", std::string( "linear" ) );
        }
        top->write( "other", other.data(), other.size() );
    }
    const TestSupport::Layout layout = TestSupport::decodeLayout( readFile( file() ) );
    // Each distinct value once: the two float arrays, the string array and
    // the string.
    EXPECT_EQ( layout.indexOffset, 32u + 2 * 1024 + ( 8 + 3 ) + 6 );
    ConstIndexedIOPtr read = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    TestSupport::expectStoreReadsLayout( layout, *read );
    std::vector<float> readOther;
    read->readArray( "other", readOther );
    EXPECT_EQ( readOther, other );
}

// The store gathers blocks into large writes of the file: a value written
// again once the first copy went to the file, or once megabytes came
// between, is still stored once, one that differs in its last byte is not,
// a value larger than any gathered write is stored once too, and every
// value reads back while the file is written and once it is.
TEST_F( FileIndexedIOTest, RepeatedValuesAreStoredOnceWhateverCameBetween )
{
    const std::vector<float> first( 64, 1.5f );
    std::vector<float> nearlyFirst = first;
    nearlyFirst.back() = 1.75f;
    // 600,000 floats make 2,400,000 bytes, more than the rest of the data put together.
    const std::vector<float> large( 600000, 2.5f );
    const int numDistinct = 3000;
    // 100 floats, all holding the number of the directory, so no two directories share this block
    // and 400 new bytes are stored per directory.
    const auto distinct = []( int i ) { return std::vector<float>( 100, static_cast<float>( i ) ); };
    {
        IndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        top->write( "first", first.data(), first.size() );
        top->write( "large", large.data(), large.size() );
        for( int i = 0; i < numDistinct; ++i )
        {
            IndexedIOPtr d = top->createSubdirectory( "d" + std::to_string( i ) );
            // The vector is a temporary, but it lives until the whole statement has ended, so the
            // pointer stays good during the write.
            d->write( "distinct", distinct( i ).data(), 100 );
            d->write( "first", first.data(), first.size() );
            // True for 999, 1999 and 2999, so the large array comes back three times with a
            // thousand directories in between. "d1999", read at the end, is one of them.
            if( i % 1000 == 999 )
            {
                d->write( "large", large.data(), large.size() );
            }
        }
        top->write( "nearlyFirst", nearlyFirst.data(), nearlyFirst.size() );
        // Read back before the file is complete: from the file, and from
        // the writes not yet made.
        std::vector<float> back;
        top->readArray( "first", back );
        EXPECT_EQ( back, first );
        top->readArray( "nearlyFirst", back );
        EXPECT_EQ( back, nearlyFirst );
        top->readArray( "large", back );
        EXPECT_EQ( back, large );
    }
    const TestSupport::Layout layout = TestSupport::decodeLayout( readFile( file() ) );
    // 32 + 2 * 256 + 2,400,000 + 1,200,000 gives 3,600,544 bytes. `first` counts twice for itself
    // and `nearlyFirst`, which has the same size; the 3,000 repeats of `first` and the three of
    // `large` add nothing.
    EXPECT_EQ( layout.indexOffset, 32u + 2 * first.size() * sizeof( float ) + large.size() * sizeof( float ) +
                                       numDistinct * 100 * sizeof( float ) );
    ConstIndexedIOPtr read = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    TestSupport::expectStoreReadsLayout( layout, *read );
    std::vector<float> back;
    // Looks at one directory in seven, which is enough to meet blocks from all stretches of the
    // file. The number in the values shows whether a directory points at its own block.
    for( int i = 0; i < numDistinct; i += 7 )
    {
        const ConstIndexedIOPtr d = read->directory( { "d" + std::to_string( i ) } );
        d->readArray( "distinct", back );
        ASSERT_EQ( back, distinct( i ) ) << i;
        d->readArray( "first", back );
        ASSERT_EQ( back, first ) << i;
    }
    read->directory( { "d1999" } )->readArray( "large", back );
    EXPECT_EQ( back, large );
    read->readArray( "nearlyFirst", back );
    EXPECT_EQ( back, nearlyFirst );
}

// Builds a file in three sessions' worth of changes: a first commit, more written before the
// release, then an append that removes, replaces and adds. After each stage the bytes are decoded
// by the test's own helper and compared with what the store reads.
TEST_F( FileIndexedIOTest, CommittedAndAppendedFilesDecodeByTheLayout )
{
    {
        IndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        writeGroups( *top, 3, 20 );
        top->commit();
        // Written on after a commit: the earlier values stay where they are.
        writeGroups( *top->createSubdirectory( "more" ), 2, 5 );
        // This value was written before the commit, as 24, and is now replaced inside a directory
        // that has already gone to the file. The new number has to win when the file is read.
        top->directory( { "g1", "d4" } )->write( "n", -1 );
    }
    {
        const TestSupport::Layout layout = TestSupport::decodeLayout( readFile( file() ) );
        TestSupport::expectStoreReadsLayout( layout,
                                             *IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read ) );
    }
    {
        // Appends to a file that itself came out of a commit followed by further writing, so all
        // kinds of earlier data have to be carried along.
        IndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Append );
        top->remove( "g0" );
        top->directory( { "g2", "d3" } )->write( "n", -2 );
        // "d5" already holds "n", "shared", "own" and "sub"; this adds a group "g0" beside them.
        // The handle is a temporary that lives through the whole call, which takes it by
        // reference.
        writeGroups( *top->directory( { "g2", "d5" } ), 1, 3 );
    }
    const TestSupport::Layout layout = TestSupport::decodeLayout( readFile( file() ) );
    ConstIndexedIOPtr read = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    TestSupport::expectStoreReadsLayout( layout, *read );
    EXPECT_EQ( read->entry( "g1" ).entryType(), IndexedIO::Directory );
    EXPECT_FALSE( read->hasEntry( "g0" ) );
    int n = 0;
    read->directory( { "g1", "d4" } )->read( "n", n );
    EXPECT_EQ( n, -1 );
    // Replaced while appending, where the old value was 43. Together with the checks around it,
    // this covers a change made after a commit, one made on appending, and entries left alone.
    read->directory( { "g2", "d3" } )->read( "n", n );
    EXPECT_EQ( n, -2 );
    read->directory( { "more", "g1", "d4" } )->read( "n", n );
    EXPECT_EQ( n, 1 * 5 + 4 );
    read->directory( { "g2", "d5", "g0", "d2" } )->read( "n", n );
    EXPECT_EQ( n, 2 );
}

// An entry cannot have an empty name, for values and directories alike: the empty id is what the
// top directory answers with as its own.
TEST_F( FileIndexedIOTest, WritesOfEmptyNamesFail )
{
    IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
    expectIOException( [&] { io->write( "", 1 ); }, { "empty name" } );
    expectIOException( [&] { io->createSubdirectory( "" ); }, { "empty name" } );
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

TEST_F( FileIndexedIOTest, ConcurrentReadersSeeTheSameValues )
{
    // Builds numbers that occur once in the whole file: directory 3 holds 6,000 to 7,999. A thread
    // given another directory's values, or part of them, cannot mistake them for its own.
    const int numDirectories = 20;
    const int numValues = 2000;
    {
        IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        for( int d = 0; d < numDirectories; ++d )
        {
            IndexedIOPtr dir = io->createSubdirectory( "d" + std::to_string( d ) );
            std::vector<int> values( numValues );
            std::vector<std::string> strings( 50 );
            for( int i = 0; i < numValues; ++i )
            {
                values[i] = d * numValues + i;
            }
            for( int i = 0; i < 50; ++i )
            {
                strings[i] = std::to_string( d ) + "/" + std::to_string( i );
            }
            dir->write( "ints", values.data(), values.size() );
            dir->write( "strings", strings.data(), strings.size() );
            dir->write( "d", d );
        }
    }

    // Both modes must allow several readers: a store opened to append is read from as well, as
    // long as nothing is written.
    for( unsigned mode : { unsigned( IndexedIO::Read ), unsigned( IndexedIO::Append ) } )
    {
        SCOPED_TRACE( mode );
        IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, mode );
        // Counted in atomics, since all threads share them. The results are judged after the
        // threads have been joined, in the test's own thread.
        std::atomic<int> mismatches{ 0 };
        std::atomic<int> reads{ 0 };
        std::vector<std::thread> threads;
        for( int t = 0; t < 8; ++t )
        {
            threads.emplace_back(
                [&, t]
                {
                    for( int round = 0; round < 5; ++round )
                    {
                        for( int k = 0; k < numDirectories; ++k )
                        {
                            // Each thread starts one directory further on than the one before it
                            // and goes round all 20. Threads therefore ask for different
                            // directories at any one moment, and for the same ones shortly after
                            // each other.
                            const int d = ( k + t ) % numDirectories;
                            ConstIndexedIOPtr dir = io->subdirectory( "d" + std::to_string( d ) );
                            std::vector<int> values;
                            dir->readArray( "ints", values );
                            std::vector<std::string> strings;
                            dir->readArray( "strings", strings );
                            int scalar = -1;
                            dir->read( "d", scalar );
                            // The number of values is checked first, because the loop below
                            // indexes up to `numValues` and runs only while `ok` holds.
                            bool ok = values.size() == size_t( numValues ) && scalar == d &&
                                      strings[49] == std::to_string( d ) + "/49";
                            for( int i = 0; ok && i < numValues; ++i )
                            {
                                ok = values[i] == d * numValues + i;
                            }
                            mismatches += ok ? 0 : 1;
                            ++reads;
                        }
                    }
                } );
        }
        for( auto &t : threads )
        {
            t.join();
        }
        EXPECT_EQ( mismatches, 0 );
        // 8 threads, 5 rounds and 20 directories make 800 reads. Without this, threads that did
        // nothing would pass as threads without mismatches.
        EXPECT_EQ( reads, 8 * 5 * numDirectories );
    }
}

// Walks the same file three times through one store and compares how many directories have been
// decoded since it was opened. This holds as long as all 2,051 directories fit into the cache at
// the bound in force.
TEST_F( FileIndexedIOTest, RepeatedReadsOfADirectoryDecodeItOnce )
{
    const int groups = 50;
    const int perGroup = 20;
    {
        IndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        writeGroups( *top, groups, perGroup );
    }
    ConstIndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    // Returns nothing, as ASSERT needs of the function it stands in. A failure there ends that
    // walk alone; the test goes on to its counts.
    auto walk = [&]()
    {
        for( int g = 0; g < groups; ++g )
        {
            for( int i = 0; i < perGroup; ++i )
            {
                // From the top each time, as readers of one location at a
                // time find it, and through a second handle of the group.
                ConstIndexedIOPtr d = top->directory( { "g" + std::to_string( g ), "d" + std::to_string( i ) } );
                ConstIndexedIOPtr again =
                    top->subdirectory( "g" + std::to_string( g ) )->subdirectory( "d" + std::to_string( i ) );
                int n = -1;
                again->read( "n", n );
                ASSERT_EQ( n, g * perGroup + i );
                std::string text;
                d->subdirectory( "sub" )->read( "text", text );
                ASSERT_EQ( text, "t" + std::to_string( i ) );
            }
        }
    };
    walk();
    const FileIndexedIO::MemoryUse first = FileIndexedIO::memoryUse( *top );
    // The top, the groups, their directories and theirs.
    EXPECT_EQ( first.decoded, std::size_t( 1 + groups + 2 * groups * perGroup ) );
    walk();
    walk();
    const FileIndexedIO::MemoryUse third = FileIndexedIO::memoryUse( *top );
    // The number of decodings never goes down, so an equal count means that two more walks decoded
    // nothing. The next check adds that they did not leave more in memory either.
    EXPECT_EQ( third.decoded, first.decoded );
    EXPECT_EQ( third.directories, first.directories );
}

// The cache's bound decides what a second walk decodes again: with the
// default, a walk of more than it holds; with a bound above the file's
// directories, nothing.
TEST_F( FileIndexedIOTest, TheCacheHoldsWhatItsBoundAllows )
{
    const int groups = 200;
    const int perGroup = 500;
    {
        IndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        writeGroups( *top, groups, perGroup );
    }
    // The decodings of a second walk.
    auto decodedAgain = [&]()
    {
        // A store of its own for each measurement, so that its count starts anew and nothing is
        // left over from a measurement under another bound.
        ConstIndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
        std::size_t first = 0;
        for( int pass = 0; pass < 2; ++pass )
        {
            for( int g = 0; g < groups; ++g )
            {
                ConstIndexedIOPtr group = top->subdirectory( "g" + std::to_string( g ) );
                for( int i = 0; i < perGroup; ++i )
                {
                    int n = -1;
                    group->subdirectory( "d" + std::to_string( i ) )->read( "n", n );
                    // EXPECT, because this function returns a number and ASSERT can only leave
                    // functions that return nothing.
                    EXPECT_EQ( n, g * perGroup + i );
                }
            }
            if( pass == 0 )
            {
                // Noted after the first pass; what is returned at the end is then the work of the
                // second pass alone.
                first = FileIndexedIO::memoryUse( *top ).decoded;
            }
        }
        return FileIndexedIO::memoryUse( *top ).decoded - first;
    };
    // The expectation after this is about the default bound, so a bound left changed by another
    // test has to be noticed here.
    ASSERT_EQ( FileIndexedIO::directoryCacheBytes(), FileIndexedIO::g_defaultDirectoryCacheBytes );
    // The walk opens 200 groups and 100,000 directories but never their "sub". More than 50,000
    // decodings in the second pass mean that most had been dropped in between.
    EXPECT_GT( decodedAgain(), std::size_t( groups * perGroup / 2 ) );
    struct Bound
    {
        // Allows 2 to the power of 30 bytes. The destructor puts the default back when the test
        // ends, however it ends, so that later tests meet the bound they expect.
        Bound() { FileIndexedIO::setDirectoryCacheBytes( std::size_t( 1 ) << 30 ); }
        ~Bound() { FileIndexedIO::setDirectoryCacheBytes( FileIndexedIO::g_defaultDirectoryCacheBytes ); }
    } bound;
    EXPECT_EQ( decodedAgain(), 0u );
}

// A directory held through a handle keeps the directories above it while
// everything else the cache held is evicted under it, though no handle holds
// them: its values, its parent and its path read as before.
TEST_F( FileIndexedIOTest, AHeldDirectoryKeepsTheDirectoriesAboveItThroughEvictions )
{
    // Small enough that the walk over 64,000 directories below pushes out what was read before it.
    // The object outlives all handles of the test, as it is declared before them.
    TestSupport::DirectoryCacheBound bound( TestSupport::g_smallDirectoryCacheBytes );
    const int groups = 400;
    const int perGroup = 160;
    {
        IndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        writeGroups( *top, groups, perGroup );
    }
    ConstIndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    // Found from the top, which lets go of the group on the way.
    std::vector<ConstIndexedIOPtr> held;
    // Keeps eight handles, on "sub" in "d7" of groups 0, 50 and so on up to 350. They are spread
    // over the file, so the walk below passes each of them with much else read before or after.
    for( int g = 0; g < groups; g += 50 )
    {
        held.push_back( top->directory( { "g" + std::to_string( g ), "d7", "sub" } ) );
    }
    // Taken after the handles were found, so that the comparison below counts the walk alone.
    const std::size_t decodedBefore = FileIndexedIO::memoryUse( *top ).decoded;
    for( int g = 0; g < groups; ++g )
    {
        for( int i = 0; i < perGroup; ++i )
        {
            int n = -1;
            top->directory( { "g" + std::to_string( g ), "d" + std::to_string( i ) } )->read( "n", n );
            ASSERT_EQ( n, g * perGroup + i );
        }
    }
    // The walk went through far more than the cache holds.
    EXPECT_GT( FileIndexedIO::memoryUse( *top ).decoded - decodedBefore, FileIndexedIO::memoryUse( *top ).directories );
    for( std::size_t k = 0; k < held.size(); ++k )
    {
        // The handles were added in steps of 50, so the fourth, with k = 3, belongs to "g150" and
        // its parent's "n" is 150 * 160 + 7 = 24,007.
        const std::string group = "g" + std::to_string( k * 50 );
        std::string text;
        held[k]->read( "text", text );
        EXPECT_EQ( text, "t7" );
        // Goes up from a directory whose parent no handle has held since it was found. The parent
        // must be there with its values, not just its name, and must itself know the way to the
        // group.
        ConstIndexedIOPtr d = held[k]->parentDirectory();
        int n = -1;
        d->read( "n", n );
        EXPECT_EQ( n, int( k * 50 ) * perGroup + 7 );
        IndexedIO::EntryPath path;
        held[k]->path( path );
        EXPECT_EQ( path, IndexedIO::EntryPath( { InternedString( group ), "d7", "sub" } ) );
        IndexedIO::EntryPath groupPath;
        d->parentDirectory()->path( groupPath );
        EXPECT_EQ( groupPath, IndexedIO::EntryPath( { InternedString( group ) } ) );
    }
}

// Every entry of a directory of many, and names it does not hold, found by
// reading, writing and appending stores in a few comparisons each.
TEST_F( FileIndexedIOTest, ADirectoryOfManyEntriesFindsEachInAFewComparisons )
{
    // With this many entries a search from the front would take some 50,000 comparisons for an
    // average name, so the difference from a lookup by hash or order cannot be missed.
    const int count = 100000;
    std::vector<InternedString> names;
    for( int i = 0; i < count; ++i )
    {
        names.emplace_back( "entry" + std::to_string( i ) );
    }
    // Names that are missing are the costliest for a search that goes through all entries, so they
    // are counted too.
    std::vector<InternedString> absent;
    for( int i = 0; i < 1000; ++i )
    {
        absent.emplace_back( "absent" + std::to_string( i ) );
    }
    // Looks every name up, and the absent ones, giving the comparisons made
    // per lookup.
    auto comparisonsPerLookup = [&]( const IndexedIO &dir )
    {
        // The count belongs to the class and not to one store, and it keeps growing, so the
        // difference from here on is what matters. Nothing else may look names up in the meantime.
        const std::uint64_t before = FileIndexedIO::nameComparisons();
        for( int i = 0; i < count; ++i )
        {
            EXPECT_TRUE( dir.hasEntry( names[i] ) );
            // The odd numbers are directories and the even ones values, so half of the names are
            // looked up a second time through `subdirectory`.
            if( i % 2 )
            {
                EXPECT_TRUE( dir.subdirectory( names[i] ) );
            }
        }
        for( const InternedString &n : absent )
        {
            EXPECT_FALSE( dir.hasEntry( n ) );
        }
        // 100,000 for the names, 50,000 for the directories opened and 1,000 for those absent make
        // 151,000 lookups. An average below 3 allows fewer than 453,000 comparisons in all.
        const double lookups = count + count / 2 + double( absent.size() );
        return double( FileIndexedIO::nameComparisons() - before ) / lookups;
    };
    {
        IndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        IndexedIOPtr wide = top->createSubdirectory( "wide" );
        for( int i = 0; i < count; ++i )
        {
            if( i % 2 )
            {
                wide->createSubdirectory( names[i] );
            }
            else
            {
                wide->write( names[i], i );
            }
        }
        EXPECT_LT( comparisonsPerLookup( *wide ), 3.0 );
        // Removing entries keeps the others found.
        wide->remove( names[0] );
        EXPECT_FALSE( wide->hasEntry( names[0] ) );
        // Puts the entry back, now at the end, because the stores opened below look for all names
        // again.
        wide->write( names[0], 0 );
    }
    for( unsigned mode : { unsigned( IndexedIO::Read ), unsigned( IndexedIO::Append ) } )
    {
        SCOPED_TRACE( mode );
        IndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, mode );
        // Measured on the directory as found in the file, so whatever makes lookups quick has to
        // be there after reading too and not just while writing.
        EXPECT_LT( comparisonsPerLookup( *top->subdirectory( "wide" ) ), 3.0 );
        if( mode == IndexedIO::Append )
        {
            FileIndexedIO::discard( *top );
        }
    }
}

// Many threads read one store through a cache smaller than its directories,
// so that directories are decoded, shared, let go and evicted under their
// reads: every value read is the one written, and the cache stays bounded.
TEST_F( FileIndexedIOTest, ManyThreadsReadOneStoreWhileItsDirectoriesComeAndGo )
{
    // Has to be smaller than what 64,000 directories take, or nothing would be evicted under the
    // threads and the last two checks would fail.
    TestSupport::DirectoryCacheBound bound( TestSupport::g_smallDirectoryCacheBytes );
    const int groups = 400;
    const int perGroup = 160;
    {
        IndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Write );
        writeGroups( *top, groups, perGroup );
    }
    ConstIndexedIOPtr top = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    const int numThreads = 16;
    const int readsPerThread = 4000;
    // One count per thread. Each thread changes its own element and no other, so no lock is
    // needed, and the main thread looks at them after joining.
    std::vector<int> mismatches( numThreads, 0 );
    std::vector<std::thread> threads;
    for( int t = 0; t < numThreads; ++t )
    {
        threads.emplace_back(
            [&, t]
            {
                // The sequence of a thread follows from its number alone, so the threads ask for
                // different directories, and another run asks for the same ones again, though
                // interleaved differently. Unsigned arithmetic wraps around, which the step below
                // counts on.
                std::uint64_t state = 0x9e3779b97f4a7c15ull * std::uint64_t( t + 1 );
                // Some threads keep a directory they read for a while, found
                // from the top without keeping the group it is in, which it
                // keeps itself.
                ConstIndexedIOPtr kept;
                int keptGroup = 0;
                int keptIndex = 0;
                for( int k = 0; k < readsPerThread; ++k )
                {
                    state = state * 6364136223846793005ull + 1442695040888963407ull;
                    int g = int( ( state >> 33 ) % groups );
                    int i = int( ( state >> 13 ) % perGroup );
                    ConstIndexedIOPtr d;
                    // Odd threads go on with the directory they kept unless `k` is a multiple of
                    // 50, so they hold one for 50 reads and go through 80 of them in 4,000. The
                    // numbers kept with it replace those just drawn, since the expected values
                    // come from them.
                    if( t % 2 && kept && k % 50 )
                    {
                        d = kept;
                        g = keptGroup;
                        i = keptIndex;
                    }
                    else if( t % 4 == 1 )
                    {
                        // Threads 1, 5, 9 and 13 go down the path in one call. The others pass
                        // through a handle on the group, which goes at the end of the statement,
                        // so both ways of finding a directory run against evictions.
                        d = top->directory( { "g" + std::to_string( g ), "d" + std::to_string( i ) } );
                    }
                    else
                    {
                        d = top->subdirectory( "g" + std::to_string( g ) )->subdirectory( "d" + std::to_string( i ) );
                    }
                    if( t % 2 )
                    {
                        kept = d;
                        keptGroup = g;
                        keptIndex = i;
                    }
                    const int expected = g * perGroup + i;
                    int n = -1;
                    d->read( "n", n );
                    std::vector<double> own;
                    d->readArray( "own", own );
                    std::string text;
                    d->subdirectory( "sub" )->read( "text", text );
                    IndexedIO::EntryPath path;
                    // Asking for the parent's path checks that the group is still there for a
                    // directory whose group no handle holds.
                    d->parentDirectory()->path( path );
                    // Failures are counted and not asserted, as leaving the thread's function
                    // early would only end that thread. All four results have to belong to the
                    // same `g` and `i`, which a directory mixed up with another could not meet.
                    if( n != expected || own != std::vector<double>( 3, expected ) ||
                        text != "t" + std::to_string( i ) ||
                        path != IndexedIO::EntryPath( { InternedString( "g" + std::to_string( g ) ) } ) )
                    {
                        ++mismatches[t];
                    }
                }
            } );
    }
    for( auto &t : threads )
    {
        t.join();
    }
    EXPECT_EQ( mismatches, std::vector<int>( numThreads, 0 ) );
    const FileIndexedIO::MemoryUse use = FileIndexedIO::memoryUse( *top );
    EXPECT_LT( use.directories, std::size_t( groups * perGroup ) );
    // The reads went past the cache: directories left it and came back.
    EXPECT_GT( use.decoded, use.directories + 100 );
}

// ---------------------------------------------------------------------------
// Malformed files
// ---------------------------------------------------------------------------

// Encodes files by hand in the documented layout, independently of the
// writer, so that hostile files can say anything.
class Bytes
{
  public:
    // Each call adds to the end and returns the object, so a chain reads in the order of the bytes
    // in the file. Numbers are copied as they lie in memory, without padding between them, and a
    // name is its length in four bytes followed by its characters.
    Bytes &u8( std::uint8_t v ) { return raw( &v, 1 ); }
    Bytes &u32( std::uint32_t v ) { return raw( &v, 4 ); }
    Bytes &u64( std::uint64_t v ) { return raw( &v, 8 ); }
    Bytes &text( const std::string &s ) { return raw( s.data(), s.size() ); }
    Bytes &name( const std::string &s ) { return u32( std::uint32_t( s.size() ) ).text( s ); }
    Bytes &raw( const void *p, std::size_t n )
    {
        m_s.append( static_cast<const char *>( p ), n );
        return *this;
    }
    // Refers into the object. The chains below start from a temporary, so their result has to be
    // copied before the statement ends, as returning or storing it as a `std::string` does.
    const std::string &str() const { return m_s; }

  private:
    std::string m_s;
};

// Given with its length of 8, the number of bytes the header reserves for it. It holds a line
// ending, which a transfer in text mode would alter; one of the malformed cases has it damaged in
// that way.
const std::string g_magic( "\x89TSCC\r\n\x1a", 8 );

// Puts together the 32 bytes in front of the data: 8 of magic, 4 of version, 4 reserved, and 8
// each for the place and the size of the index. The last three arguments have sound defaults, so a
// malformed case names just the field it spoils.
std::string header( std::uint64_t indexOffset, std::uint64_t indexSize, std::uint32_t version = 1,
                    const std::string &magic = g_magic, std::uint32_t reserved = 0 )
{
    return Bytes().text( magic ).u32( version ).u32( reserved ).u64( indexOffset ).u64( indexSize ).str();
}

// The data starts at byte 32 and the index follows it directly, up to the end of the file. With
// the 12 bytes of `validData` the index is at 44, and offsets inside an index count from the start
// of the file.
std::string makeFile( const std::string &data, const std::string &index )
{
    return header( 32 + data.size(), index.size() ) + data + index;
}

// The index of a valid file: names "a", "b", "c"; the top holds directory
// "a" (directory 1) and an int "b" = 7; "a" holds a three-float array "c"
// whose data is the first 12 bytes of the data area.
std::string validIndex()
{
    // Reads as the count of names and the names, the count of directories, and then each directory
    // as a count of entries followed by them. An entry is the number of its name, its type code,
    // and what the type needs: a directory number, the value itself, or count, offset and size for
    // an array.
    return Bytes()
        .u64( 3 )
        .name( "a" )
        .name( "b" )
        .name( "c" )
        .u64( 2 )
        .u64( 2 )
        .u32( 0 )
        .u8( IndexedIO::Directory )
        .u64( 1 )
        .u32( 1 )
        .u8( IndexedIO::Int )
        .u64( 7 )
        .u64( 1 )
        .u32( 2 )
        .u8( IndexedIO::FloatArray )
        .u64( 3 )
        .u64( 32 )
        .u64( 12 )
        .str();
}

std::string validData()
{
    // Three floats make the 12 bytes that entry "c" of `validIndex` claims. A change here has to
    // be made there as well.
    const float f[3] = { 1.5f, 2.5f, 3.5f };
    return Bytes().raw( f, sizeof( f ) ).str();
}

// Opens the file and reads everything in it.
void readEverything( const std::string &path )
{
    // Opening is part of the work, since many kinds of damage have to be found in the index before
    // any value is asked for. The directories still to visit are kept on a stack, so depth does
    // not cost recursion.
    IndexedIOPtr top = IndexedIO::create( path, IndexedIO::rootPath, IndexedIO::Read );
    std::vector<IndexedIOPtr> stack{ top };
    while( !stack.empty() )
    {
        IndexedIOPtr dir = stack.back();
        stack.pop_back();
        Ids names;
        dir->entryIds( names );
        for( const auto &n : names )
        {
            const IndexedIO::Entry e = dir->entry( n );
            switch( e.dataType() )
            {
            // `Invalid` is how a directory answers, so this is the step that descends.
            case IndexedIO::Invalid:
                stack.push_back( dir->subdirectory( n ) );
                break;
            case IndexedIO::StringArray:
            {
                std::vector<std::string> v;
                dir->readArray( n, v );
                break;
            }
            case IndexedIO::FloatArray:
            {
                std::vector<float> v;
                dir->readArray( n, v );
                break;
            }
            case IndexedIO::BoolArray:
            {
                // Takes a plain array because `std::vector<bool>` has no `bool *` to give. The
                // extra element keeps the allocation from being empty when the array is.
                std::unique_ptr<bool[]> v( new bool[e.arrayLength() + 1] );
                dir->read( n, v.get(), e.arrayLength() );
                break;
            }
            default:
                break;
            }
        }
    }
}

TEST_F( FileIndexedIOTest, HandEncodedFileReads )
{
    // Confirms the layout the malformed cases below are built on.
    writeFile( file(), makeFile( validData(), validIndex() ) );
    IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
    Ids names;
    io->entryIds( names );
    EXPECT_EQ( names, ids( { "a", "b" } ) );
    int b = 0;
    io->read( "b", b );
    EXPECT_EQ( b, 7 );
    std::vector<float> c;
    io->subdirectory( "a" )->readArray( "c", c );
    EXPECT_EQ( c, std::vector<float>( { 1.5f, 2.5f, 3.5f } ) );
}

// Cuts a sound file at each length from nothing up to one byte less than the whole. The header
// says where the index ends, so even the loss of the last byte has to be noticed.
TEST_F( FileIndexedIOTest, EveryTruncationOfAValidFileFails )
{
    IndexedIOPtr io = IndexedIO::create( file( "whole.scc" ), IndexedIO::rootPath, IndexedIO::Write );
    io->write( "f", 1.0f );
    const std::vector<std::string> s = { "x", "yz" };
    io->directory( { "d", "e" }, IndexedIO::CreateIfMissing )->write( "strings", s.data(), s.size() );
    io->write( "text", std::string( "abc" ) );
    io.reset();
    const std::string whole = readFile( file( "whole.scc" ) );
    // Keeps the loop short, as each length means writing and opening a file, and shows that the
    // file is as small as intended.
    ASSERT_LT( whole.size(), 400u );
    // The whole file has to read first; otherwise the failures below would prove nothing about the
    // cuts.
    readEverything( file( "whole.scc" ) );

    for( std::size_t size = 0; size < whole.size(); ++size )
    {
        SCOPED_TRACE( size );
        writeFile( file(), whole.substr( 0, size ) );
        // Asks for no more than the path in the message, because the reason differs with the place
        // of the cut: no bytes, a short header, or an index past the end.
        expectIOException( [&] { readEverything( file() ); }, { file() } );
    }
}

// Each case spoils one thing in a file that is otherwise sound and expects words that belong to
// that fault alone. A file refused for another reason than the one meant would therefore not pass.
TEST_F( FileIndexedIOTest, MalformedFilesFailClearly )
{
    const std::string data = validData();
    const std::string index = validIndex();
    const std::uint64_t indexOffset = 32 + data.size();
    // 2 to the power of 62 is far more than any count a file could hold, and four times as much is
    // 2 to the power of 64, which is 0 in 64 bits. For an array of floats with this count and a
    // size of 0, a plain multiplication would find nothing wrong.
    const std::uint64_t huge = std::uint64_t( 1 ) << 62;
    const std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();

    // An index with the same names as the valid one, whose top directory
    // holds one entry named "a" described by `entry` (type code and fields).
    auto oneEntry =
        [&]( const std::string &entry, std::uint64_t extraDirectories = 0, const std::string &rest = std::string() )
    {
        // Directory 0 holds the one entry. `extraDirectories` raises the stated count of
        // directories, and `rest` has to describe just as many. The two are given apart so that a
        // case can link to a directory, leave it out of the tree or point back from it.
        return makeFile( data, Bytes()
                                   .u64( 3 )
                                   .name( "a" )
                                   .name( "b" )
                                   .name( "c" )
                                   .u64( 1 + extraDirectories )
                                   .u64( 1 )
                                   .u32( 0 )
                                   .text( entry )
                                   .text( rest )
                                   .str() );
    };
    // The data area runs from 32 to 44, so 13 bytes from 32 end at 45, one too far. In the case
    // that wraps, 40 plus the largest number less 20 comes to 19, which would seem to lie before
    // the end; the size has to be checked against the room left after the offset. An empty block
    // is checked too: its offset of 45 is outside.
    auto block = [&]( std::uint8_t type, std::uint64_t count, std::uint64_t offset, std::uint64_t size )
    { return Bytes().u8( type ).u64( count ).u64( offset ).u64( size ).str(); };

    struct Case
    {
        const char *what;
        std::string contents;
        std::vector<std::string> pieces;
    };
    // The index said to start at 8 is given a size that makes it end with the file, 8 + 24 + 12 +
    // index, so its start is all that is wrong. Two doubles need 16 bytes and the block has 12;
    // four strings need 16 for their lengths alone. Directory numbers have to form a tree: no
    // directory may hold itself, sit in two places or be left out.
    const std::vector<Case> cases = {
        { "empty file", "", { "is empty" } },
        { "shorter than a header", g_magic, { "too short" } },
        { "wrong magic", header( indexOffset, index.size(), 1, "TSCC\0\0\0\0" ) + data + index, { "magic" } },
        { "text-mode damaged magic",
          header( indexOffset, index.size(), 1, std::string( "\x89TSCC\n\x1a\0", 8 ) ) + data + index,
          { "magic" } },
        { "unknown version", header( indexOffset, index.size(), 2 ) + data + index, { "version 2" } },
        { "reserved field set", header( indexOffset, index.size(), 1, g_magic, 5 ) + data + index, { "reserved" } },
        { "index past the end", header( indexOffset + 1, index.size() ) + data + index, { "index" } },
        { "index inside the header", header( 8, index.size() + data.size() + 24 ) + data + index, { "index" } },
        { "index size wraps", header( indexOffset, maxU64 ) + data + index, { "index" } },
        { "trailing bytes", makeFile( data, index + "junk" ), { "4 unexpected bytes" } },
        { "huge name count", makeFile( data, Bytes().u64( huge ).str() ), { "names cannot fit" } },
        { "name past the end",
          makeFile( data, Bytes().u64( 1 ).u32( 0xffffffff ).text( "abc" ).str() ),
          { "past the end of the index" } },
        { "empty name", makeFile( data, Bytes().u64( 1 ).u32( 0 ).u64( 1 ).u64( 0 ).str() ), { "empty" } },
        { "no top directory", makeFile( data, Bytes().u64( 0 ).u64( 0 ).str() ), { "no top directory" } },
        { "huge directory count",
          makeFile( data, Bytes().u64( 0 ).u64( huge ).u64( 0 ).str() ),
          { "directories cannot fit" } },
        { "huge entry count", makeFile( data, Bytes().u64( 0 ).u64( 1 ).u64( huge ).str() ), { "claims" } },
        { "index ends inside an entry",
          makeFile(
              data,
              Bytes().u64( 1 ).name( "a" ).u64( 1 ).u64( 1 ).u32( 0 ).u8( IndexedIO::FloatArray ).u64( 3 ).str() ),
          { "ends in the middle" } },
        { "name number out of range",
          makeFile( data, Bytes().u64( 1 ).name( "a" ).u64( 1 ).u64( 1 ).u32( 1 ).u8( IndexedIO::Int ).u64( 0 ).str() ),
          { "name 1 of 1" } },
        { "type code past the last type", oneEntry( Bytes().u8( 28 ).u64( 0 ).str() ), { "invalid type code 28" } },
        { "type code 255", oneEntry( Bytes().u8( 255 ).u64( 0 ).str() ), { "invalid type code 255" } },
        { "directory that is itself",
          makeFile( data,
                    Bytes().u64( 1 ).name( "a" ).u64( 1 ).u64( 1 ).u32( 0 ).u8( IndexedIO::Directory ).u64( 0 ).str() ),
          { "cycle" } },
        { "cycle back to an ancestor",
          oneEntry( Bytes().u8( IndexedIO::Directory ).u64( 1 ).str(), 1,
                    Bytes().u64( 1 ).u32( 1 ).u8( IndexedIO::Directory ).u64( 0 ).str() ),
          { "cycle" } },
        { "directory number out of range",
          oneEntry( Bytes().u8( IndexedIO::Directory ).u64( 5 ).str() ),
          { "does not exist" } },
        { "shared child directory",
          makeFile( data, Bytes()
                              .u64( 2 )
                              .name( "a" )
                              .name( "b" )
                              .u64( 2 )
                              .u64( 2 )
                              .u32( 0 )
                              .u8( IndexedIO::Directory )
                              .u64( 1 )
                              .u32( 1 )
                              .u8( IndexedIO::Directory )
                              .u64( 1 )
                              .u64( 0 )
                              .str() ),
          { "inside both" } },
        { "unreachable directory",
          oneEntry( Bytes().u8( IndexedIO::Int ).u64( 0 ).str(), 1, Bytes().u64( 0 ).str() ),
          { "directory 1 is not inside" } },
        { "duplicate names",
          makeFile( data, Bytes()
                              .u64( 1 )
                              .name( "a" )
                              .u64( 1 )
                              .u64( 2 )
                              .u32( 0 )
                              .u8( IndexedIO::Int )
                              .u64( 1 )
                              .u32( 0 )
                              .u8( IndexedIO::Int )
                              .u64( 2 )
                              .str() ),
          { "two entries named \"a\"" } },
        { "data past the data area", oneEntry( block( IndexedIO::FloatArray, 3, 32, 13 ) ), { "outside" } },
        { "data in the header", oneEntry( block( IndexedIO::FloatArray, 3, 4, 12 ) ), { "outside" } },
        { "data offset in the index",
          oneEntry( block( IndexedIO::FloatArray, 0, indexOffset + 1, 0 ) ),
          { "outside" } },
        { "offset plus size wraps", oneEntry( block( IndexedIO::FloatArray, 3, 40, maxU64 - 20 ) ), { "outside" } },
        { "string past the end",
          oneEntry( Bytes().u8( IndexedIO::String ).u64( 36 ).u64( 100 ).str() ),
          { "outside" } },
        { "count times element size wraps", oneEntry( block( IndexedIO::FloatArray, huge, 32, 0 ) ), { "claims" } },
        { "count and size disagree", oneEntry( block( IndexedIO::DoubleArray, 2, 32, 12 ) ), { "claims 2" } },
        { "size not a whole number of elements", oneEntry( block( IndexedIO::IntArray, 2, 32, 9 ) ), { "claims 2" } },
        { "string array count too large", oneEntry( block( IndexedIO::StringArray, 4, 32, 12 ) ), { "claims 4" } },
        { "bool that is neither", oneEntry( Bytes().u8( IndexedIO::Bool ).u64( 2 ).str() ), { "invalid Bool" } },
        { "int with spare bits", oneEntry( Bytes().u8( IndexedIO::Int ).u64( huge ).str() ), { "invalid Int" } },
    };
    for( const auto &c : cases )
    {
        SCOPED_TRACE( c.what );
        writeFile( file(), c.contents );
        // Copied so that the path can be added, which each message has to hold besides the words
        // of its own case.
        std::vector<std::string> pieces = c.pieces;
        pieces.push_back( file() );
        expectIOException( [&] { readEverything( file() ); }, pieces );
    }
}

// Here the header, names, directories and block sizes are all in order, so a fault can be seen
// only in the bytes of a block. It must be reported on reading, with the name of the entry.
TEST_F( FileIndexedIOTest, CorruptValueBlocksFailWhenRead )
{
    // The index is sound, so the file opens; the values themselves are
    // checked when read.
    auto stringsFile = [&]( std::uint32_t firstLength, std::uint64_t size, std::uint64_t count = 2,
                            IndexedIO::DataType type = IndexedIO::StringArray )
    {
        // A block of 11 bytes: two lengths of 4 and the characters "abc". With a first length of 2
        // the strings are "ab" and "c". With 3 the first takes all the characters and the second
        // has none left; with 1 they are "a" and "b", and a byte remains.
        const std::string data = Bytes().u32( firstLength ).u32( 1 ).text( "abc" ).str();
        // One directory with the one entry "s". `count` and `size` go in as they are given,
        // whatever the 11 bytes hold, so a case can disagree with its block in either.
        const std::string index =
            Bytes().u64( 1 ).name( "s" ).u64( 1 ).u64( 1 ).u32( 0 ).u8( type ).u64( count ).u64( 32 ).u64( size ).str();
        return makeFile( data, index );
    };
    struct Case
    {
        const char *what;
        std::string contents;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        { "string longer than its block", stringsFile( 3, 11 ), { "\"s\"", "string 1 runs past" } },
        { "string length huge", stringsFile( 0xfffffff0, 11 ), { "\"s\"", "string 0 runs past" } },
        { "bytes after the last string", stringsFile( 1, 11 ), { "\"s\"", "1 bytes follow" } },
        // A count that leaves the whole block unused would read as an empty
        // list (a link to the other file's root).
        { "no strings in a block of bytes", stringsFile( 2, 11, 0 ), { "\"s\"", "holds no strings, yet 11 bytes" } },
        { "no interned strings in a block of bytes",
          stringsFile( 2, 11, 0, IndexedIO::InternedStringArray ),
          { "\"s\"", "holds no strings, yet 11 bytes" } },
        { "bool array with a 2",
          makeFile( Bytes().u8( 1 ).u8( 2 ).str(), Bytes()
                                                       .u64( 1 )
                                                       .name( "b" )
                                                       .u64( 1 )
                                                       .u64( 1 )
                                                       .u32( 0 )
                                                       .u8( IndexedIO::BoolArray )
                                                       .u64( 2 )
                                                       .u64( 32 )
                                                       .u64( 2 )
                                                       .str() ),
          { "\"b\"", "invalid bool" } },
    };
    for( const auto &c : cases )
    {
        SCOPED_TRACE( c.what );
        writeFile( file(), c.contents );
        // Stands outside the expected failure: opening has to succeed, since the damage lies in
        // the values and not in the index. An exception here would fail the test.
        IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read );
        std::vector<std::string> pieces = c.pieces;
        pieces.push_back( file() );
        expectIOException( [&] { readEverything( file() ); }, pieces );
    }
    // The same block with the right lengths reads.
    writeFile( file(), stringsFile( 2, 11 ) );
    // Shows that the refusals above come from the lengths and counts and not from the way these
    // files are built.
    std::vector<std::string> strings;
    IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Read )->readArray( "s", strings );
    EXPECT_EQ( strings, std::vector<std::string>( { "ab", "c" } ) );
    // And an empty list without bytes is empty, in every mode.
    writeFile( file(), stringsFile( 2, 0, 0, IndexedIO::InternedStringArray ) );
    for( unsigned mode : { unsigned( IndexedIO::Read ), unsigned( IndexedIO::Append ) } )
    {
        // Starts with three elements, so that an empty result has to come from the read.
        std::vector<InternedString> interned( 3 );
        IndexedIOPtr io = IndexedIO::create( file(), IndexedIO::rootPath, mode );
        io->readArray( "s", interned );
        EXPECT_TRUE( interned.empty() );
    }
    // A store opened to append refuses the damaged list as the reader does.
    writeFile( file(), stringsFile( 2, 11, 0, IndexedIO::InternedStringArray ) );
    IndexedIOPtr appending = IndexedIO::create( file(), IndexedIO::rootPath, IndexedIO::Append );
    // The open above had to succeed in this mode too; the damage is found when the list is asked
    // for.
    std::vector<InternedString> interned;
    expectIOException( [&] { appending->readArray( "s", interned ); }, { "holds no strings" } );
    FileIndexedIO::discard( *appending );
}

} // namespace
