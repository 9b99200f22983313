// Bad input through the host's scene libraries: files that are missing, not
// files, empty, of another kind or cut short; open modes and extensions no
// format supports; unusual names; stored types the host does not know; and
// links to files that are not there. Each gives a clear exception, writes
// nothing and leaves nothing behind; reading never changes a file.

#include "FileBytes.h"
#include "MakeValue.h"
#include "MessageCapture.h"
#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/SampledSceneInterface.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/TypedData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace Tamrel;
using namespace TamrelScene;

using TestSupport::readBytes;
using TestSupport::writeBytes;

namespace
{

namespace fs = std::filesystem;
using Path = SceneInterface::Path;
using NameList = SceneInterface::NameList;

using TestSupport::make;

// Owns a fresh directory under the system's temporary directory for the length of one test and
// deletes it with all its content at the end. Each test declares it before any scene handle or
// store, so C++ destruction order closes those first and removes the directory last.
class TempDir
{
  public:
    TempDir()
    {
        // mkdtemp() replaces the six X characters in place with a unique suffix, so the pattern
        // has to be a writable string and the name must end in them. The final path is known only
        // after the call, which is why `m_path` is assigned in the body.
        std::string pattern = ( fs::temp_directory_path() / "BadInputTestXXXXXX" ).string();
        m_path = ::mkdtemp( pattern.data() );
    }
    ~TempDir() { fs::remove_all( m_path ); }
    // Only joins the name to the directory; nothing is created, so it also serves for files meant
    // to be missing and for names such as "nodir/x.scc" whose parent does not exist.
    std::string file( const std::string &name ) const { return ( m_path / name ).string(); }
    const fs::path &path() const { return m_path; }

    // Every entry below the directory with its size and time, so that a
    // comparison shows anything created, removed or rewritten.
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> listing() const
    {
        // Keyed by path, so two listings compare equal whatever order the directory iterator
        // happens to use.
        std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> result;
        for( const auto &e : fs::recursive_directory_iterator( m_path ) )
        {
            // Directories get size 0, as file_size() is meant for regular files; their time is
            // kept and still shows a change to their entries. The temporary directory itself is
            // not among the entries.
            result[e.path().string()] = { e.is_regular_file() ? e.file_size() : 0, e.last_write_time() };
        }
        return result;
    }

  private:
    fs::path m_path;
};

// A small scene with a little of everything: two levels, sampled transform,
// attributes, a mesh over two samples, tags and a set.
void writeScene( const std::string &fileName )
{
    // The file is complete once the writing handles are let go, which happens when this function
    // returns; callers can therefore open it straight after the call.
    SceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Write );
    SceneInterfacePtr a = root->createChild( "a" );
    // An Imath matrix starts as the identity, so the sample at time 0 is no movement and the one
    // at time 1 a translation by (1, 2, 3).
    Imath::M44d m;
    a->writeTransform( make<M44dData>( m ).get(), 0.0 );
    m.setTranslation( Imath::V3d( 1, 2, 3 ) );
    a->writeTransform( make<M44dData>( m ).get(), 1.0 );
    a->writeAttribute( "user:f", make<FloatData>( 1.0f ).get(), 0.0 );
    a->writeTags( { "aTag" } );
    SceneInterfacePtr mesh = a->createChild( "mesh" );
    for( double t : { 0.0, 1.0 } )
    {
        // One triangle whose first point moves: `V3f( float( t ) )` sets all three components,
        // giving (0, 0, 0) at time 0 and (1, 1, 1) at time 1. The other two points stay put.
        MeshPrimitivePtr p = new MeshPrimitive(
            new IntVectorData( { 3 } ), new IntVectorData( { 0, 1, 2 } ), "linear",
            new V3fVectorData( { Imath::V3f( float( t ) ), Imath::V3f( 1, 0, 0 ), Imath::V3f( 0, 1, 0 ) } ) );
        mesh->writeObject( p.get(), t );
    }
    // The path is given from the root, where the set is stored, and names the mesh created above.
    PathMatcher set;
    set.addPath( "/a/mesh" );
    root->writeSet( "set", set );
}

// Reads everything below `s`, so that a failure anywhere in the file shows.
void readAll( const ConstSceneInterfacePtr &s )
{
    // writeScene() stores samples at 0 and 1, so 0.5 asks for a time between two samples. The
    // values read are dropped: the only result of this function is whether something throws.
    for( double t : { 0.0, 0.5, 1.0 } )
    {
        s->readTransformAsMatrix( t );
        s->readBound( t );
        s->readObject( t );
        NameList attributes;
        s->attributeNames( attributes );
        for( const auto &a : attributes )
        {
            s->readAttribute( a, t );
        }
        MurmurHash h;
        s->hash( SceneInterface::HierarchyHash, t, h );
    }
    NameList tags;
    // Asks for tags of every kind, not just those written at this location as with LocalTag.
    s->readTags( tags, SceneInterface::EveryTag );
    for( const auto &n : s->setNames() )
    {
        s->readSet( n );
    }
    NameList children;
    s->childNames( children );
    for( const auto &c : children )
    {
        // Goes on depth first to the leaves, so damage in a deep location surfaces as an exception
        // from the call on the root.
        readAll( s->child( c ) );
    }
}

// Runs `f` and passes only if it throws an IOException whose message contains `expected`. An
// exception of another type is not caught here and goes on to the test, which then fails.
void expectIOException( const std::function<void()> &f, const std::string &expected = "" )
{
    try
    {
        f();
        // Reached only if `f` returned. The failure is recorded without throwing, so the caller
        // goes on with its remaining checks.
        ADD_FAILURE() << "no exception";
    }
    catch( const IOException &e )
    {
        EXPECT_NE( std::string( e.what() ).find( expected ), std::string::npos ) << e.what();
    }
}

// Tries each bad name through four ways of opening: the registry, the two scene classes directly,
// and the shared cache. All of them have to report the same exception type, so callers need not
// know which one they went through.
TEST( BadInputTest, FilesThatCannotBeReadThrowIOException )
{
    TempDir dir;
    fs::create_directory( dir.path() / "directory.scc" );
    fs::create_directory( dir.path() / "directory.lscc" );
    writeBytes( dir.file( "empty.scc" ), "" );
    writeBytes( dir.file( "empty.lscc" ), "" );
    writeBytes( dir.file( "text.scc" ), "#usda 1.0\n(\n    doc = \"not a scene cache\"\n)\n" );
    writeBytes( dir.file( "text.lscc" ), std::string( 4096, 'x' ) );
    // A sound store that is not a scene: no root location.
    IndexedIO::create( dir.file( "store.scc" ), IndexedIO::rootPath, IndexedIO::Write )->write( "x", 1 );

    // Most kinds of damage come with both extensions, since the extension decides which format
    // gets the file. The "nodir" names differ from the "missing" ones in that the parent directory
    // is absent too.
    const char *const names[] = { "missing.scc", "missing.lscc", "directory.scc", "directory.lscc",
                                  "empty.scc",   "empty.lscc",   "text.scc",      "text.lscc",
                                  "store.scc",   "nodir/x.scc",  "nodir/x.lscc" };
    // Taken after all the bad files are in place, so that any later difference comes from the
    // attempts to read them.
    const auto before = dir.listing();
    for( const char *name : names )
    {
        SCOPED_TRACE( name );
        const std::string fileName = dir.file( name );
        expectIOException( [&] { SceneInterface::create( fileName, IndexedIO::Read ); } );
        expectIOException( [&] { SceneCache( fileName, IndexedIO::Read ); } );
        expectIOException( [&] { LinkedScene( fileName, IndexedIO::Read ); } );
        expectIOException( [&] { SharedSceneInterfaces::get( fileName ); } );
        // A failure is not remembered as an open scene.
        EXPECT_EQ( SharedSceneInterfaces::numScenes(), 0u );
    }
    EXPECT_EQ( dir.listing(), before );
}

// Cuts a good scene file at many lengths and expects each piece to fail with an IOException,
// either on opening or on a later read, and to stay unchanged.
TEST( BadInputTest, TruncatedFilesThrowIOExceptionAtEveryLength )
{
    TempDir dir;
    const std::string whole = dir.file( "whole.scc" );
    writeScene( whole );
    const std::string bytes = readBytes( whole );
    // The loop below computes `bytes.size() - 1 - n` in unsigned arithmetic for n up to 47. A file
    // shorter than 48 bytes would wrap around to a huge length; with at least 65 bytes the
    // smallest result is 65 - 1 - 47 = 17.
    ASSERT_GT( bytes.size(), 64u );
    // Shows that the uncut file reads without an exception, so the failures below come from the
    // cutting and not from the scene or from readAll().
    readAll( SceneInterface::create( whole, IndexedIO::Read ) );

    // Every length near either end, and a spread in between.
    std::set<std::size_t> lengths;
    for( std::size_t n = 0; n < 48; ++n )
    {
        lengths.insert( n );
        // Starts at one byte short of the whole file, for n = 0; the full length must not get in,
        // as that file reads well.
        lengths.insert( bytes.size() - 1 - n );
    }
    // The added 1 keeps the step above zero for any size. A file of 1000 bytes gives a step of
    // 1000 / 37 + 1 = 28 and the lengths 0, 28, ... 980. Lengths already inserted are dropped by
    // the set.
    for( std::size_t n = 0; n < bytes.size(); n += bytes.size() / 37 + 1 )
    {
        lengths.insert( n );
    }
    const std::string cut = dir.file( "cut.scc" );
    for( std::size_t length : lengths )
    {
        SCOPED_TRACE( "truncated to " + std::to_string( length ) + " of " + std::to_string( bytes.size() ) );
        writeBytes( cut, bytes.substr( 0, length ) );
        // Read after the shortened file is written, so that only the attempt to read can change
        // it.
        const auto timeBefore = fs::last_write_time( cut );
        // Opening and reading are inside one check because a cut may show at either point: a file
        // that opens may still lack data that is needed further down.
        expectIOException( [&] { readAll( SceneInterface::create( cut, IndexedIO::Read ) ); } );
        EXPECT_EQ( readBytes( cut ), bytes.substr( 0, length ) );
        EXPECT_EQ( fs::last_write_time( cut ), timeBefore );
    }
}

// Covers two layers that refuse a mode with different exceptions: SceneInterface::create(), which
// chooses a format by extension and mode, and the scene classes when constructed directly.
TEST( BadInputTest, UnsupportedModesAndExtensionsWriteNothing )
{
    TempDir dir;
    const std::string existing = dir.file( "existing.scc" );
    writeScene( existing );
    const std::string bytes = readBytes( existing );
    const auto before = dir.listing();

    // Modes no format has are refused by the registry; a combination of
    // modes the format has reaches it, and it refuses that as a bad
    // argument.
    struct Case
    {
        std::string name;
        // A plain unsigned rather than an enumerator, so that the table can hold combinations and
        // numbers such as 0 and 8.
        unsigned mode;
        // True where InvalidArgumentException is expected, false where IOException is.
        bool invalidArgument;
    };
    // Names that exist and names that do not are both tried, as a refusal must neither touch an
    // old file nor create a new one. In "new.scc.bak" a known extension is not the last one, and
    // "scc" is the bare word without a dot; neither counts as a scene cache.
    const std::vector<Case> cases = {
        { "existing.scc", IndexedIO::Append, false },
        { "existing.scc", 0, false },
        { "existing.scc", 8, false },
        { "existing.scc", IndexedIO::Read | IndexedIO::Write, true },
        { "new.scc", IndexedIO::Append, false },
        { "new.lscc", IndexedIO::Append, false },
        { "new.lscc", IndexedIO::Read | IndexedIO::Write, true },
        { "new.xyz", IndexedIO::Write, false },
        { "new.xyz", IndexedIO::Read, false },
        { "noextension", IndexedIO::Write, false },
        { "scc", IndexedIO::Write, false },
        { "new.scc.bak", IndexedIO::Write, false },
        { "new.scc/", IndexedIO::Write, false },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name + " mode " + std::to_string( c.mode ) );
        const std::string fileName = dir.file( c.name );
        if( c.invalidArgument )
        {
            EXPECT_THROW( SceneInterface::create( fileName, c.mode ), InvalidArgumentException );
        }
        else
        {
            expectIOException( [&] { SceneInterface::create( fileName, c.mode ); } );
        }
        // Compared in each pass, so that a stray file is reported under the case that made it. The
        // sizes and times in the listing also cover the existing file.
        EXPECT_EQ( dir.listing(), before );
    }
    // The classes themselves refuse other modes as bad arguments.
    for( unsigned mode : { 0u, 3u, 4u, 8u } )
    {
        SCOPED_TRACE( mode );
        // Modes 0 and 8 gave an IOException for this same file through create() above; here,
        // without the registry in between, they are bad arguments.
        EXPECT_THROW( SceneCache( existing, mode ), InvalidArgumentException );
        EXPECT_THROW( LinkedScene( existing, mode ), InvalidArgumentException );
        // This file does not exist, yet the answer is the same as for the existing one: the mode
        // is judged before a missing file is reported. The listing below shows that it was not
        // created either.
        EXPECT_THROW( SceneCache( dir.file( "other.scc" ), mode ), InvalidArgumentException );
    }
    EXPECT_EQ( dir.listing(), before );
    EXPECT_EQ( readBytes( existing ), bytes );
}

// Two obstacles for a writer: the target name is taken by a directory, or its parent directory is
// missing. The exception has to come from opening, before the caller has a handle to write to, and
// the directory in the way has to stay.
TEST( BadInputTest, WritesThatCannotStartLeaveNothing )
{
    TempDir dir;
    fs::create_directory( dir.path() / "directory.scc" );
    fs::create_directory( dir.path() / "directory.lscc" );
    const auto before = dir.listing();
    for( const char *name : { "directory.scc", "directory.lscc", "nodir/x.scc", "nodir/x.lscc" } )
    {
        SCOPED_TRACE( name );
        const std::string fileName = dir.file( name );
        expectIOException( [&] { SceneInterface::create( fileName, IndexedIO::Write ); } );
        expectIOException( [&] { SceneCache( fileName, IndexedIO::Write ); } );
        EXPECT_EQ( dir.listing(), before );
    }
}

// A file rewritten while it is read: the reader goes on with what it
// opened, and the new file appears whole when the writer is done.
TEST( BadInputTest, RewritingAFileBeingRead )
{
    TempDir dir;
    const std::string fileName = dir.file( "scene.scc" );
    writeScene( fileName );
    // Opened on the first version of the file and kept to the end of the test, across the
    // rewriting.
    ConstSceneInterfacePtr reader = SceneInterface::create( fileName, IndexedIO::Read );
    {
        // The inner scope ends the writer's life before the new file is read; until then the file
        // is still being written.
        SceneInterfacePtr writer = SceneInterface::create( fileName, IndexedIO::Write );
        writer->createChild( "other" );
        // The writer is open and has already added a child, but the reader must still see the
        // first scene with its child "a".
        readAll( reader );
        EXPECT_TRUE( reader->hasChild( "a" ) );
    }
    readAll( reader );
    NameList children;
    // A fresh open gets the new file, which holds just "other". Nothing of the old scene is merged
    // into it.
    SceneInterface::create( fileName, IndexedIO::Read )->childNames( children );
    EXPECT_EQ( children, NameList{ "other" } );
    // The new file has no "a", so this read can only succeed from the content the old reader
    // opened.
    reader->child( "a" )->child( "mesh" )->readObject( 0.5 );
}

// Uses every name in four roles at once, as child, attribute, tag and set, and reads all of them
// back. Names that are refused must leave no trace in the same file.
TEST( BadInputTest, UnusualNamesRoundTripAndBadOnesAreRefused )
{
    // "0", "sampleTimes", "children" and "root" are also names that the store uses for its own
    // entries, as writeUnknownTypes() shows, so they must not clash with a user's names. "." and
    // ".." must stay plain names and not be resolved as in a file path.
    const std::vector<std::string> names = {
        "with space",  "dots.in.name",
        ".",           "..",
        "...",         "colon:name",
        "ns:a:b",      "__leading",
        "trailing_",   "tab\tname",
        "new\nline",   "quote\"'",
        "back\\slash", "pct%41",
        "0",           "-1",
        "caf\xc3\xa9", "\xe5\x90\x8d\xe5\x89\x8d",
        "\x7f",        std::string( 2000, 'n' ),
        "sampleTimes", "children",
        "root",
    };
    TempDir dir;
    const std::string fileName = dir.file( "names.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Write );
        // Declared outside the loop and never cleared, so it grows by one path per name: the set
        // stored under the first name has 1 path, under the second 2, and so on. The size check
        // further down relies on this.
        PathMatcher set;
        for( const std::string &n : names )
        {
            SceneInterfacePtr c = root->createChild( n );
            c->writeAttribute( n, make<StringData>( n ).get(), 0.0 );
            c->writeTags( { n } );
            set.addPath( Path{ n } );
            root->writeSet( n, set );
        }
        // The explicit length 3 keeps the NUL character and the "b" after it; built from the
        // literal alone the string would end at "a" and be a valid name.
        for( const std::string &bad :
             { std::string(), std::string( "a/b" ), std::string( "/" ), std::string( "a\0b", 3 ) } )
        {
            SCOPED_TRACE( bad );
            EXPECT_THROW( root->createChild( bad ), InvalidArgumentException );
            EXPECT_THROW( root->writeSet( bad, set ), InvalidArgumentException );
            // The valid tag comes first, so a writer that stored tags one by one while checking
            // them would leave "good" behind. The check on the root's tags below would show it.
            EXPECT_THROW( root->writeTags( { "good", bad } ), InvalidArgumentException );
            EXPECT_THROW( root->writeAttribute( bad, make<IntData>( 1 ).get(), 0.0 ), InvalidArgumentException );
        }
    }

    // The writing handles went out of scope with the block above, so this opens the finished file.
    ConstSceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Read );
    NameList children;
    root->childNames( children );
    // Stops the test on a mismatch, because the loop below indexes `children` by the positions of
    // `names`. Equal sizes also show that no refused child was created.
    ASSERT_EQ( children.size(), names.size() );
    NameList tags;
    // Only tags written at the root itself count here; the children's tags are seen from the root
    // as descendant tags.
    root->readTags( tags, SceneInterface::LocalTag );
    EXPECT_TRUE( tags.empty() ) << "a refused tag list is not written in part";
    EXPECT_FALSE( root->hasAttribute( "" ) );
    for( std::size_t i = 0; i < names.size(); ++i )
    {
        const std::string &n = names[i];
        SCOPED_TRACE( i );
        // Compares by position, so children must come back in the order in which they were
        // created.
        EXPECT_EQ( children[i].string(), n );
        ConstSceneInterfacePtr c = root->child( n );
        Path p;
        c->path( p );
        // The path has exactly one element, however many dots or colons the name holds.
        EXPECT_EQ( p, Path{ n } );
        ConstObjectPtr value = c->readAttribute( n, 0.0 );
        // Guards the next line, which uses the result of the same cast without a test.
        ASSERT_TRUE( runTimeCast<const StringData>( value.get() ) );
        EXPECT_EQ( runTimeCast<const StringData>( value.get() )->readable(), n );
        EXPECT_TRUE( c->hasTag( n ) );
        EXPECT_TRUE( root->hasTag( n, SceneInterface::DescendantTag ) );
        const PathMatcher set = root->readSet( n );
        // For i = 0 the set holds only the first name, for i = 22 all 23 of them.
        EXPECT_EQ( set.size(), i + 1 );
        EXPECT_TRUE( set.match( Path{ n } ) & 2 );
    }
}

// Writes `fileName` with the store directly: the location "/good" holds a
// float attribute, "/bad" an attribute and an object of a type the host
// does not know.
void writeUnknownTypes( const std::string &fileName )
{
    IndexedIOPtr top = IndexedIO::create( fileName, IndexedIO::rootPath, IndexedIO::Write );
    const double times[] = { 0.0 };
    // The list of sample times number 0, holding the single time 0.0. Attributes and objects do
    // not store times themselves but refer to such a list by its number.
    top->createSubdirectory( "sampleTimes" )->write( "0", times, 1 );
    IndexedIOPtr children = top->createSubdirectory( "root" )->createSubdirectory( "children" );

    IndexedIOPtr good = children->createSubdirectory( "good" )->createSubdirectory( "attributes" );
    IndexedIOPtr f = good->createSubdirectory( "user:f" );
    // Refers to list "0" above. The value of the first sample then goes under the name "0", the
    // sample's index.
    f->write( "sampleTimes", std::uint64_t( 0 ) );
    make<FloatData>( 2.0f )->save( f, "0" );

    IndexedIOPtr bad = children->createSubdirectory( "bad" );
    // An attribute and an object have the same layout, a "sampleTimes" reference next to numbered
    // samples, so one loop body writes both.
    for( IndexedIOPtr d : { bad->createSubdirectory( "attributes" )->createSubdirectory( "user:x" ),
                            bad->createSubdirectory( "object" ) } )
    {
        d->write( "sampleTimes", std::uint64_t( 0 ) );
        IndexedIOPtr sample = d->createSubdirectory( "0" );
        // A stored object is a type name beside a "data" directory. The directory can stay empty,
        // as the reader gives up at the type name, which its message has to repeat.
        sample->write( "type", std::string( "NoSuchTypeData" ) );
        sample->createSubdirectory( "data" );
    }
}

// Damage the writer cannot make, written with the store directly: a child
// whose name holds "/" or a NUL character (which would read as a path of
// several locations, or be cut short) is refused as damaged data; an
// attribute or object whose list of sample times is empty has no value, and
// says so.
TEST( BadInputTest, DamagedNamesAreRefusedAndEmptySampleTimesAreReported )
{
    TempDir dir;
    for( const std::string &badName : { std::string( "rv/x" ), std::string( "/" ), std::string( "a\0b", 3 ) } )
    {
        SCOPED_TRACE( badName );
        // The same file is written anew in each pass, and the inner scope closes the store before
        // the scene is opened.
        const std::string fileName = dir.file( "names.scc" );
        {
            IndexedIOPtr top = IndexedIO::create( fileName, IndexedIO::rootPath, IndexedIO::Write );
            IndexedIOPtr children = top->createSubdirectory( "root" )->createSubdirectory( "children" );
            children->createSubdirectory( "fine" );
            // Sits next to a sound child, so the listing has to fail as a whole rather than return
            // "fine" and skip the damaged name.
            children->createSubdirectory( badName );
        }
        try
        {
            // Opening is inside the try block as well: the exception may come from there or from
            // listing the children.
            ConstSceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Read );
            NameList names;
            root->childNames( names );
            ADD_FAILURE() << "no exception";
        }
        catch( const IOException &e )
        {
            EXPECT_NE( std::string( e.what() ).find( "holds \"/\" or a NUL character" ), std::string::npos )
                << e.what();
        }
    }

    const std::string fileName = dir.file( "empty.scc" );
    {
        IndexedIOPtr top = IndexedIO::create( fileName, IndexedIO::rootPath, IndexedIO::Write );
        // An array of no elements. The cast gives the null pointer its element type, so that the
        // list is stored as doubles like any other.
        top->createSubdirectory( "sampleTimes" )->write( "0", static_cast<const double *>( nullptr ), 0 );
        IndexedIOPtr location =
            top->createSubdirectory( "root" )->createSubdirectory( "children" )->createSubdirectory( "e" );
        // Refers to the empty list and has no numbered sample beside it, which agrees with a count
        // of zero.
        location->createSubdirectory( "attributes" )
            ->createSubdirectory( "user:a" )
            ->write( "sampleTimes", std::uint64_t( 0 ) );
        location->createSubdirectory( "object" )->write( "sampleTimes", std::uint64_t( 0 ) );
    }
    // Set up before the scene is opened, so that warnings given while opening are caught too.
    TestSupport::MessageCapture messages;
    ConstSceneInterfacePtr e = SceneInterface::create( fileName, IndexedIO::Read )->child( "e" );
    // The attribute is reported as present although reading it gives null, whereas an object
    // without samples counts as no object at all. Neither case throws.
    EXPECT_TRUE( e->hasAttribute( "user:a" ) );
    EXPECT_FALSE( e->readAttribute( "user:a", 0.0 ) );
    EXPECT_FALSE( e->hasObject() );
    EXPECT_FALSE( e->readObject( 0.0 ) );
    const std::vector<std::string> warnings = messages.warnings( "SceneCache" );
    // Two warnings for four questions: each value is reported once, not on every access. Stopping
    // here also protects the indexing below. The object's warning comes first although the
    // attribute was asked for first.
    ASSERT_EQ( warnings.size(), 2u );
    EXPECT_NE( warnings[0].find( "the object of location \"/e\"" ), std::string::npos ) << warnings[0];
    EXPECT_NE( warnings[1].find( "attribute \"user:a\" of location \"/e\"" ), std::string::npos ) << warnings[1];
    for( const std::string &w : warnings )
    {
        EXPECT_NE( w.find( "has no samples" ), std::string::npos ) << w;
        EXPECT_NE( w.find( fileName ), std::string::npos ) << w;
    }
}

TEST( BadInputTest, StoredTypesTheHostDoesNotKnow )
{
    TempDir dir;
    const std::string fileName = dir.file( "types.scc" );
    writeUnknownTypes( fileName );
    const std::string bytes = readBytes( fileName );

    ConstSceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Read );
    ConstSceneInterfacePtr bad = root->child( "bad" );
    // Presence is answered without loading the value, so the unknown type does not matter until a
    // read.
    EXPECT_TRUE( bad->hasAttribute( "user:x" ) );
    EXPECT_TRUE( bad->hasObject() );
    expectIOException( [&] { bad->readAttribute( "user:x", 0.0 ); }, "NoSuchTypeData" );
    expectIOException( [&] { bad->readObject( 0.0 ); }, "NoSuchTypeData" );
    // Asking for just some primitive variables has to fail in the same way as reading the whole
    // object.
    expectIOException( [&] { bad->readObjectPrimitiveVariables( { "P" }, 0.0 ); }, "NoSuchTypeData" );
    // The rest of the file still reads.
    ConstObjectPtr f = root->child( "good" )->readAttribute( "user:f", 0.0 );
    ASSERT_TRUE( runTimeCast<const FloatData>( f.get() ) );
    EXPECT_EQ( runTimeCast<const FloatData>( f.get() )->readable(), 2.0f );
    EXPECT_EQ( readBytes( fileName ), bytes );
}

// Broken links are tested from both sides: a reader meets them only on stepping into the linked
// child, and the linked writer refuses to store them.
TEST( BadInputTest, LinksToMissingFilesAndLocations )
{
    TempDir dir;
    const std::string target = dir.file( "target.scc" );
    writeScene( target );
    const std::string main = dir.file( "main.lscc" );
    {
        // The plain writer stores link attributes as they are; the linked
        // writer checks them first.
        SceneInterfacePtr root = new SceneCache( main, IndexedIO::Write );
        root->createChild( "fine" )->writeTags( { "fineTag" } );
        SceneInterfacePtr missingFile = root->createChild( "missingFile" );
        missingFile->writeAttribute( LinkedScene::fileNameLinkAttribute,
                                     make<StringData>( dir.file( "gone.scc" ) ).get(), 0.0 );
        // An empty root path links to the root of the target file.
        missingFile->writeAttribute( LinkedScene::rootLinkAttribute, make<InternedStringVectorData>().get(), 0.0 );
        SceneInterfacePtr missingRoot = root->createChild( "missingRoot" );
        missingRoot->writeAttribute( LinkedScene::fileNameLinkAttribute, make<StringData>( target ).get(), 0.0 );
        // "/a" exists in the target but "/a/nothing" does not, so the file opens and the search
        // inside it is what fails.
        missingRoot->writeAttribute( LinkedScene::rootLinkAttribute,
                                     make<InternedStringVectorData>( NameList{ "a", "nothing" } ).get(), 0.0 );
        SceneInterfacePtr wrongType = root->createChild( "wrongType" );
        wrongType->writeAttribute( LinkedScene::fileNameLinkAttribute, make<IntData>( 3 ).get(), 0.0 );
    }
    const std::string bytes = readBytes( main );

    ConstSceneInterfacePtr root = SceneInterface::create( main, IndexedIO::Read );
    NameList children;
    root->childNames( children );
    // Three of the four children are broken links, yet listing works: names are read without
    // following the links.
    EXPECT_EQ( children.size(), 4u );
    readAll( root->child( "fine" ) );
    expectIOException( [&] { root->child( "missingFile" ); }, "gone.scc" );
    expectIOException( [&] { root->child( "missingRoot" ); }, "nothing" );
    expectIOException( [&] { root->child( "wrongType" ); }, "needs a file name" );
    // A name that is not there gives null under this flag, unlike the broken links above, which
    // exist and throw.
    EXPECT_FALSE( root->child( "nope", SceneInterface::NullIfMissing ) );
    // Shared scenes stay open for the whole process. FilesThatCannotBeReadThrowIOException expects
    // a count of 0, so scenes left here would break it if it ran afterwards.
    SharedSceneInterfaces::clear();

    // Writing a link to something that cannot be read fails before anything
    // of the link is written.
    const std::string written = dir.file( "written.lscc" );
    {
        SceneInterfacePtr w = SceneInterface::create( written, IndexedIO::Write );
        SceneInterfacePtr l = w->createChild( "l" );
        // The linked writer takes a link as one compound value with "fileName" and "root", in
        // place of the separate attributes written above.
        CompoundDataPtr link = new CompoundData;
        link->writable()["fileName"] = new StringData( dir.file( "gone.scc" ) );
        link->writable()["root"] = new InternedStringVectorData();
        expectIOException( [&] { l->writeAttribute( LinkedScene::linkAttribute, link.get(), 0.0 ); }, "gone.scc" );
        // Shows that the check comes before the first of the link's attributes is stored.
        EXPECT_FALSE( l->hasAttribute( LinkedScene::fileNameLinkAttribute ) );
        link->writable()["fileName"] = new StringData( target );
        // Now the file is good and only the location in it is missing, so the second check is
        // reached.
        link->writable()["root"] = new InternedStringVectorData( NameList{ "nothing" } );
        expectIOException( [&] { l->writeAttribute( LinkedScene::linkAttribute, link.get(), 0.0 ); }, "nothing" );
        EXPECT_FALSE( l->hasAttribute( LinkedScene::fileNameLinkAttribute ) );
    }
    SharedSceneInterfaces::clear();
    ConstSceneInterfacePtr w = SceneInterface::create( written, IndexedIO::Read );
    NameList attributes;
    // The child itself was created and stays in the file; only its link was refused.
    w->child( "l" )->attributeNames( attributes );
    EXPECT_TRUE( attributes.empty() );
    EXPECT_EQ( readBytes( main ), bytes );
}

// A link is refused when its target is a location already passed on the way down to it, as
// following it would never end. The links are made with the plain writer, since several point to
// files that are not finished or do not exist yet.
TEST( BadInputTest, LinkCyclesAreRefused )
{
    TempDir dir;
    const std::string a = dir.file( "a.lscc" );
    const std::string b = dir.file( "b.lscc" );
    auto link = []( const SceneInterfacePtr &s, const std::string &fileName, const NameList &root )
    {
        s->writeAttribute( LinkedScene::fileNameLinkAttribute, make<StringData>( fileName ).get(), 0.0 );
        s->writeAttribute( LinkedScene::rootLinkAttribute, make<InternedStringVectorData>( root ).get(), 0.0 );
    };
    {
        SceneInterfacePtr root = new SceneCache( a, IndexedIO::Write );
        // To its own root, and to its own parent.
        link( root->createChild( "self" ), a, {} );
        // "/p/up" links to "/p", its own parent, so following it would give /p/up/up/up and so on.
        link( root->createChild( "p" )->createChild( "up" ), a, { "p" } );
        // Into b, whose /back leads back to the root of a.
        link( root->createChild( "toB" ), b, {} );
        // A sibling: no cycle.
        link( root->createChild( "sibling" ), a, { "p" } );
    }
    {
        SceneInterfacePtr root = new SceneCache( b, IndexedIO::Write );
        link( root->createChild( "back" ), a, {} );
        root->createChild( "leaf" );
    }
    // A file whose root links to itself.
    const std::string selfRoot = dir.file( "selfRoot.lscc" );
    {
        SceneInterfacePtr root = new SceneCache( selfRoot, IndexedIO::Write );
        // Here the root is itself the link, so there is no child to step into and opening the file
        // already has to fail.
        link( root, selfRoot, {} );
    }
    // The same file named another way.
    const std::string c = dir.file( "c.lscc" );
    {
        SceneInterfacePtr root = new SceneCache( c, IndexedIO::Write );
        // The extra "." makes the text differ from the name the file is opened with, so comparing
        // file names as plain strings would miss this cycle.
        link( root->createChild( "self" ), ( dir.path() / "." / "c.lscc" ).string(), {} );
    }

    ConstSceneInterfacePtr root = SceneInterface::create( a, IndexedIO::Read );
    expectIOException( [&] { root->child( "self" ); }, "above itself" );
    expectIOException( [&] { root->child( "p" )->child( "up" ); }, "above itself" );
    // Stepping into b is allowed, and its "leaf" can be reached; only the step from there back to
    // the root of a closes the circle.
    ConstSceneInterfacePtr toB = root->child( "toB" );
    EXPECT_TRUE( toB->hasChild( "leaf" ) );
    expectIOException( [&] { toB->child( "back" ); }, "above itself" );
    ConstSceneInterfacePtr sibling = root->child( "sibling" );
    EXPECT_TRUE( sibling->hasChild( "up" ) );
    // "/sibling" stands for "/p", and "up" links to "/p" again, so this step is refused although
    // "/sibling" itself is not a cycle.
    expectIOException( [&] { sibling->child( "up" ); }, "above itself" );
    expectIOException( [&] { SceneInterface::create( selfRoot, IndexedIO::Read ); } );
    expectIOException( [&] { SceneInterface::create( c, IndexedIO::Read )->child( "self" ); }, "above itself" );
    SharedSceneInterfaces::clear();
}

// Inside a time-remapped link the link time's samples stand for those of the
// linked values, but only of values that have samples: an index past the
// count is refused as everywhere else.
TEST( BadInputTest, SampleIndicesOutOfRangeInsideRemappedLinks )
{
    TempDir dir;
    const std::string target = dir.file( "target.scc" );
    writeScene( target );
    const std::string main = dir.file( "main.lscc" );
    {
        SceneInterfacePtr root = SceneInterface::create( main, IndexedIO::Write );
        SceneInterfacePtr r = root->createChild( "r" );
        ConstSceneInterfacePtr linked = SceneInterface::create( target, IndexedIO::Read )->child( "a" );
        // The link is sampled at 0 and 2 and maps those to 0.0 and 1.0 in the target, so the
        // linked scene runs at half speed: its sample at 1.0 appears at 2.0 in this file.
        for( double t : { 0.0, 2.0 } )
        {
            r->writeAttribute( LinkedScene::linkAttribute,
                               LinkedScene::linkAttributeData( linked.get(), t * 0.5 ).get(), t );
        }
    }
    ConstSceneInterfacePtr root = SceneInterface::create( main, IndexedIO::Read );
    // The sample counts and times belong to SampledSceneInterface, so the general handles have to
    // be cast first.
    auto r = runTimeCast<const SampledSceneInterface>( root->child( "r" ) );
    auto mesh = runTimeCast<const SampledSceneInterface>( r->child( "mesh" ) );
    ASSERT_TRUE( r && mesh );

    // /a has a bound and a transform but no object; its mesh has an object
    // but no transform.
    EXPECT_EQ( r->numBoundSamples(), 2u );
    // Times are given in those of the outer scene: the target's second sample lies at 1.0 and is
    // reported as 2.0.
    EXPECT_EQ( r->boundSampleTime( 1 ), 2.0 );
    EXPECT_THROW( r->boundSampleTime( 2 ), InvalidArgumentException );
    EXPECT_EQ( r->numObjectSamples(), 0u );
    // The link has two time samples, but they must not be passed off as samples of a value that is
    // absent: with a count of 0 even index 0 is out of range.
    EXPECT_THROW( r->objectSampleTime( 0 ), InvalidArgumentException );
    EXPECT_EQ( mesh->numObjectSamples(), 2u );
    EXPECT_EQ( mesh->objectSampleTime( 1 ), 2.0 );
    EXPECT_THROW( mesh->objectSampleTime( 2 ), InvalidArgumentException );
    EXPECT_EQ( mesh->numTransformSamples(), 0u );
    EXPECT_THROW( mesh->transformSampleTime( 0 ), InvalidArgumentException );
    // An attribute that does not exist counts zero samples without an exception; only asking for
    // the time of one throws.
    EXPECT_EQ( mesh->numAttributeSamples( "user:none" ), 0u );
    EXPECT_THROW( mesh->attributeSampleTime( "user:none", 0 ), InvalidArgumentException );
    SharedSceneInterfaces::clear();
}

// Opening for reading and asking every question never changes the file,
// and every write is refused.
TEST( BadInputTest, ReadingNeverChangesTheFile )
{
    TempDir dir;
    for( const char *name : { "scene.scc", "scene.lscc" } )
    {
        SCOPED_TRACE( name );
        const std::string fileName = dir.file( name );
        writeScene( fileName );
        const std::string bytes = readBytes( fileName );
        const auto timeBefore = fs::last_write_time( fileName );
        {
            // A non-const handle, as the writing methods are to be called on a scene opened for
            // reading.
            SceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Read );
            readAll( root );
            SceneInterfacePtr a = root->child( "a" );
            // The lambdas hold references to `a` and `root`, and nothing runs until the loop below
            // calls them one by one.
            const std::vector<std::function<void()>> writes = {
                [&] { a->writeTransform( make<M44dData>().get(), 5.0 ); },
                [&] { a->writeBound( Imath::Box3d( Imath::V3d( 0 ), Imath::V3d( 1 ) ), 5.0 ); },
                [&] { a->writeAttribute( "user:x", make<IntData>( 1 ).get(), 5.0 ); },
                [&] { a->writeTags( { "x" } ); },
                [&] { a->writeSet( "s", PathMatcher() ); },
                [&] { a->child( "mesh" )->writeObject( make<IntData>( 1 ).get(), 5.0 ); },
                [&] { a->createChild( "new" ); },
                [&] { a->child( "new", SceneInterface::CreateIfMissing ); },
                [&] {
                    root->scene( { "a", "new" }, SceneInterface::CreateIfMissing );
                },
            };
            for( std::size_t i = 0; i < writes.size(); ++i )
            {
                SCOPED_TRACE( i );
                EXPECT_THROW( writes[i](), IOException );
            }
            // These two calls belong to SceneCache alone; for a scene of another class the cast
            // gives null and they are left out.
            if( auto *cache = runTimeCast<SceneCache>( root.get() ) )
            {
                EXPECT_THROW( cache->close(), IOException );
                EXPECT_THROW( cache->setFrameRate( 30.0f ), IOException );
            }
            // The refused writes must not have harmed the open scene, so everything is read once
            // more through the same handle.
            readAll( root );
        }
        // Compared after the inner scope has released the scene, so that a change made on closing
        // would show too.
        EXPECT_EQ( readBytes( fileName ), bytes );
        EXPECT_EQ( fs::last_write_time( fileName ), timeBefore );
    }
}

} // namespace
