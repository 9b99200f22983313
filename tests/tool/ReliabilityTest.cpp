// Nothing lost through tamrel-usd: files it cannot read, content its output
// cannot hold, and outputs it cannot finish writing each end the run with
// status 1 and one line saying why, with nothing written, an existing
// output left as it was and every file it read unchanged, in bytes and in
// time. And a run that succeeds never touches its input.

#include "DirectorySnapshot.h"
#include "MakeValue.h"
#include "SceneFixtures.h"
#include "ToolRunner.h"

#include "Tamrel/IndexedIO.h"
#include "Tamrel/TypedData.h"

#include "Tamrel/PathMatcher.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SceneInterface.h"

#include <pxr/base/tf/errorMark.h>
#include <pxr/base/vt/array.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/mesh.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace ToolTest;
using namespace TestSupport;
using namespace TamrelScene;

namespace
{

namespace fs = std::filesystem;

// Runs the tool as `runTool` does, under the limit `value` on `resource`,
// as a shell's ulimit sets it: RLIMIT_FSIZE makes writes past it raise
// SIGXFSZ, whose default action ends a process at once, or fail (EFBIG)
// where it is ignored, as on a full disk.
ToolResult runToolWithLimit( const std::vector<std::string> &args, int resource, rlim_t value )
{
    char errName[] = "/tmp/tamrel-usd-test-err-XXXXXX";
    const int err = mkstemp( errName );
    unlink( errName );
    char outName[] = "/tmp/tamrel-usd-test-out-XXXXXX";
    const int out = mkstemp( outName );
    unlink( outName );
    const pid_t pid = startProgram( TAMREL_USD_TOOL, args, {}, out, err,
                                    [resource, value]
                                    {
                                        rlimit limit{ value, value };
                                        setrlimit( resource, &limit );
                                    } );
    int status = 0;
    waitpid( pid, &status, 0 );
    ToolResult result;
    result.status = WIFEXITED( status ) ? WEXITSTATUS( status ) : 128 + WTERMSIG( status );
    for( auto [fd, text] : { std::make_pair( err, &result.err ), std::make_pair( out, &result.out ) } )
    {
        lseek( fd, 0, SEEK_SET );
        char buffer[65536];
        ssize_t n;
        while( ( n = read( fd, buffer, sizeof( buffer ) ) ) > 0 )
        {
            text->append( buffer, static_cast<std::size_t>( n ) );
        }
        close( fd );
    }
    return result;
}

int countOf( const std::string &text, const std::string &part )
{
    int count = 0;
    for( std::size_t at = text.find( part ); at != std::string::npos; at = text.find( part, at + 1 ) )
    {
        ++count;
    }
    return count;
}

std::size_t lines( const std::string &text )
{
    return static_cast<std::size_t>( std::count( text.begin(), text.end(), '\n' ) );
}

class Reliability : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        m_shot = m_dir.file( "shot.scc" );
        writeShotCache( m_shot );
        for( const char *extension : { "usda", "usdc" } )
        {
            const ToolResult r = runTool( { "convert", m_shot, m_dir.file( std::string( "shot." ) + extension ) } );
            ASSERT_EQ( r.status, 0 ) << r.err;
        }
        writeLinkedCache( m_dir.file( "shot.lscc" ), m_dir.file( "linked.scc" ) );
    }

    // Runs `args` and expects a failure that leaves every file of the
    // directory as it was and nothing on standard output, even when it
    // comes after some locations were read; the error holds `message`.
    void expectCleanFailure( const std::vector<std::string> &args, const std::string &message )
    {
        const std::string what = ::testing::PrintToString( args );
        const DirectorySnapshot before = snapshot( m_dir.path() );
        const ToolResult r = runTool( args );
        EXPECT_EQ( r.status, 1 ) << what << "\n" << r.err;
        EXPECT_EQ( lines( r.err ), 1u ) << what << "\n" << r.err;
        EXPECT_NE( r.err.find( message ), std::string::npos ) << what << "\n" << r.err;
        EXPECT_EQ( r.out, "" ) << what;
        EXPECT_EQ( changes( before, snapshot( m_dir.path() ) ), std::vector<std::string>() ) << what;
    }

    TempDir m_dir;
    std::string m_shot;
};

// Binary files cut at many points: every command that reads them refuses
// them as a whole, before writing anything.
TEST_F( Reliability, CutFilesAreRefusedWholeByEveryCommand )
{
    std::vector<std::string> files;
    for( const char *name : { "shot.scc", "shot.usdc" } )
    {
        const std::string bytes = readFile( m_dir.file( name ) );
        const std::string extension = fs::path( name ).extension().string();
        std::set<std::size_t> lengths = { 1, 8, 16, 31, 32, 33, 88, bytes.size() - 1, bytes.size() - 8 };
        for( std::size_t n = 1; n < bytes.size(); n += bytes.size() / 7 )
        {
            lengths.insert( n );
        }
        for( std::size_t n : lengths )
        {
            files.push_back( m_dir.file( "cut" + std::to_string( n ) + extension ) );
            writeFile( files.back(), bytes.substr( 0, n ) );
        }
    }
    // An existing output stays as it was, even with --force.
    const std::string out = m_dir.file( "out.usda" );
    writeFile( out, "#usda 1.0\n# precious\n" );
    for( const std::string &file : files )
    {
        const std::string opening = "cannot open \"" + file + "\": ";
        expectCleanFailure( { "ls", file }, opening );
        expectCleanFailure( { "dump", file }, opening );
        expectCleanFailure( { "convert", file, out, "--force" }, opening );
        expectCleanFailure( { "convert", file, m_dir.file( "new.scc" ) }, opening );
        expectCleanFailure( { "layer", file, m_dir.file( "new.usda" ) }, opening );
    }
}

// Files that read, whose content cannot be copied whole: two locations
// that a USD file would hold under one name, a value of a type the host
// does not know, a link to a file that is gone. Nothing is written, and an
// existing output stays as it was.
TEST_F( Reliability, ContentThatCannotBeCopiedWholeWritesNothing )
{
    const std::string names = m_dir.file( "names.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( names, Tamrel::IndexedIO::Write );
        for( const char *n : { "keep", "a_b", "a.b" } )
        {
            root->createChild( n )->writeAttribute( "user:name", TestSupport::make<Tamrel::StringData>( n ).get(),
                                                    0.0 );
        }
    }
    const std::string unknown = m_dir.file( "unknown.scc" );
    {
        fs::copy_file( m_shot, unknown );
        Tamrel::IndexedIOPtr edit =
            Tamrel::IndexedIO::create( unknown, Tamrel::IndexedIO::rootPath, Tamrel::IndexedIO::Append );
        Tamrel::IndexedIOPtr sample =
            edit->directory( { "root", "children", "world", "attributes", "user:speed" } )->subdirectory( "0" );
        sample->write( "type", std::string( "NoSuchTypeData" ) );
        edit->commit();
    }
    const std::string linking = m_dir.file( "gone.lscc" );
    writeLinkedCache( linking, m_dir.file( "gone.scc" ) );
    fs::remove( m_dir.file( "gone.scc" ) );

    for( const char *extension : { "usda", "usdc", "scc" } )
    {
        const std::string out = m_dir.file( std::string( "out." ) + extension );
        writeFile( out, "precious" );
        SCOPED_TRACE( out );
        if( std::string( extension ) != "scc" )
        {
            expectCleanFailure( { "convert", names, out, "--force" },
                                "at \"/a.b\": USDScene : Locations \"a_b\" and \"a.b\" would both be written to the "
                                "prim \"/a_b\"" );
        }
        expectCleanFailure( { "convert", unknown, out, "--force" }, "NoSuchTypeData" );
        expectCleanFailure( { "convert", linking, out, "--force" }, "gone.scc" );
    }
    // The dump fails after the locations before these were read, and
    // prints none of them.
    expectCleanFailure( { "dump", unknown }, "NoSuchTypeData" );
    expectCleanFailure( { "dump", linking }, "gone.scc" );

    // A scene cache holds every name as it is.
    const ToolResult copy = runTool( { "convert", names, m_dir.file( "copy.scc" ), "--quiet" } );
    ASSERT_EQ( copy.status, 0 ) << copy.err;
    SceneInterface::NameList children;
    SceneInterface::create( m_dir.file( "copy.scc" ), Tamrel::IndexedIO::Read )->childNames( children );
    EXPECT_EQ( children, SceneInterface::NameList( { "keep", "a_b", "a.b" } ) );
}

// A .usdc whose points array is damaged (its element count made vast):
// the file opens, and USD posts an error when the points are read and goes
// on without them, as its own API shows. Reading commands fail with that
// error rather than show a mesh without its points, and print none of it.
TEST_F( Reliability, DamagedUsdValuesFailTheReadWhole )
{
    const std::string usdc = m_dir.file( "damaged.usdc" );
    const VtVec3fArray points = { { 0.25f, 0.5f, 0.75f }, { 1.25f, 0.5f, 0.75f }, { 1.25f, 1.5f, 0.75f } };
    {
        const UsdStageRefPtr stage = UsdStage::CreateNew( usdc );
        UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/mesh" ) );
        mesh.CreateFaceVertexCountsAttr( VtValue( VtIntArray( { 3 } ) ) );
        mesh.CreateFaceVertexIndicesAttr( VtValue( VtIntArray( { 0, 1, 2 } ) ) );
        mesh.CreatePointsAttr( VtValue( points ) );
        UsdGeomMesh::Define( stage, SdfPath( "/after" ) );
        stage->GetRootLayer()->Save();
    }
    // The array is stored as its count, then its values.
    std::string bytes = readFile( usdc );
    const std::size_t values = bytes.find(
        std::string( reinterpret_cast<const char *>( points.cdata() ), sizeof( GfVec3f ) * points.size() ) );
    ASSERT_NE( values, std::string::npos );
    ASSERT_GE( values, sizeof( std::uint64_t ) );
    std::uint64_t count = 0;
    std::memcpy( &count, bytes.data() + values - sizeof( count ), sizeof( count ) );
    ASSERT_EQ( count, points.size() );
    count = std::uint64_t( 1 ) << 40;
    std::memcpy( bytes.data() + values - sizeof( count ), &count, sizeof( count ) );
    writeFile( usdc, bytes );
    {
        const UsdStageRefPtr stage = UsdStage::Open( usdc );
        ASSERT_TRUE( stage );
        TfErrorMark mark;
        VtVec3fArray read;
        UsdGeomMesh( stage->GetPrimAtPath( SdfPath( "/mesh" ) ) ).GetPointsAttr().Get( &read );
        EXPECT_FALSE( mark.IsClean() ) << "USD reads the damaged points without an error";
        EXPECT_TRUE( read.empty() );
        mark.Clear();
    }

    const std::string out = m_dir.file( "out.scc" );
    const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
        { { "dump", usdc, "--values" }, "cannot read \"" + usdc + "\": USD: " },
        { { "dump", usdc }, "cannot read \"" + usdc + "\": USD: " },
        { { "ls", usdc }, "cannot read \"" + usdc + "\": USD: " },
        { { "convert", usdc, out }, "cannot convert \"" + usdc + "\" to \"" + out + "\": USD: " },
    };
    const DirectorySnapshot before = snapshot( m_dir.path() );
    for( const auto &[command, reason] : commands )
    {
        const std::string what = ::testing::PrintToString( command );
        const ToolResult r = runTool( command );
        EXPECT_EQ( r.status, 1 ) << what << "\n" << r.err;
        // One line says why, after the library's warnings of what it
        // could not read.
        const std::size_t last = r.err.rfind( '\n', r.err.size() - 2 ) + 1;
        EXPECT_EQ( r.err.find( "tamrel-usd: " + reason, last ), last ) << what << "\n" << r.err;
        EXPECT_EQ( lines( r.err.substr( 0, last ) ),
                   static_cast<std::size_t>( countOf( r.err.substr( 0, last ), "tamrel-usd: warning: " ) ) )
            << what << "\n"
            << r.err;
        if( command.front() != "ls" )
        {
            EXPECT_EQ( r.out, "" ) << what;
        }
    }
    EXPECT_EQ( changes( before, snapshot( m_dir.path() ) ), std::vector<std::string>() );
}

// Meshes of a scene cache whose faces point past their points, which USD's
// `UsdGeomMesh::ValidateTopology` (the reference here) refuses: each is left
// out by dump and convert with a warning naming it, as damaged topology of
// a USD file is, and the rest is read and written. Meshes USD takes (fewer
// ids than points among them) are kept.
TEST_F( Reliability, MeshesWithIdsPastTheirPointsAreLeftOutWithAWarning )
{
    struct Case
    {
        const char *name;
        std::vector<int> counts;
        std::vector<int> ids;
        std::size_t numPoints;
    };
    const std::vector<Case> cases = {
        { "past", { 4, 4 }, { 0, 1, 2, 3, 4, 5, 6, 7 }, 4 },
        { "onePast", { 3 }, { 0, 1, 3 }, 3 },
        { "exact", { 4 }, { 0, 1, 2, 3 }, 4 },
        { "spare", { 3 }, { 0, 1, 2 }, 5 },
    };
    const std::string cache = m_dir.file( "meshes.scc" );
    std::map<std::string, bool> valid;
    {
        SceneCachePtr root = new SceneCache( cache, Tamrel::IndexedIO::Write );
        for( const Case &c : cases )
        {
            std::string reason;
            valid[c.name] =
                UsdGeomMesh::ValidateTopology( VtIntArray( c.ids.begin(), c.ids.end() ),
                                               VtIntArray( c.counts.begin(), c.counts.end() ), c.numPoints, &reason );
            Tamrel::V3fVectorDataPtr points =
                new Tamrel::V3fVectorData( std::vector<Imath::V3f>( c.numPoints, Imath::V3f( 1, 2, 3 ) ) );
            MeshPrimitivePtr mesh = new MeshPrimitive( new Tamrel::IntVectorData( c.counts ),
                                                       new Tamrel::IntVectorData( c.ids ), "linear", points );
            root->createChild( c.name )->writeObject( mesh.get(), 0.0 );
        }
        root->close();
    }
    ASSERT_FALSE( valid["past"] );
    ASSERT_FALSE( valid["onePast"] );
    ASSERT_TRUE( valid["exact"] );
    ASSERT_TRUE( valid["spare"] );

    const ToolResult dump = runTool( { "dump", cache, "--values" } );
    ASSERT_EQ( dump.status, 0 ) << dump.err;
    const nlohmann::json document = nlohmann::json::parse( dump.out );
    std::size_t warnings = 0;
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        const nlohmann::json &location = document["locations"][1 + ( &c - cases.data() )];
        ASSERT_EQ( location["path"], "/" + std::string( c.name ) );
        EXPECT_EQ( location["object"].is_null(), !valid[c.name] );
        const std::string warning =
            "tamrel-usd: warning: SceneCache: Ignoring the object of \"/" + std::string( c.name ) + "\"";
        EXPECT_EQ( dump.err.find( warning ) != std::string::npos, !valid[c.name] ) << dump.err;
        warnings += valid[c.name] ? 0 : 1;
        if( valid[c.name] )
        {
            EXPECT_EQ( location["object"]["vertexIds"], c.ids );
        }
    }
    EXPECT_EQ( lines( dump.err ), warnings ) << dump.err;

    const std::string usd = m_dir.file( "meshes.usda" );
    const ToolResult copy = runTool( { "convert", cache, usd, "--quiet" } );
    ASSERT_EQ( copy.status, 0 ) << copy.err;
    EXPECT_EQ( lines( copy.err ), warnings ) << copy.err;
    const UsdStageRefPtr stage = UsdStage::Open( usd );
    ASSERT_TRUE( stage );
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        const UsdGeomMesh mesh( stage->GetPrimAtPath( SdfPath( "/" + std::string( c.name ) ) ) );
        ASSERT_TRUE( mesh.GetPrim() );
        VtIntArray ids;
        VtIntArray counts;
        VtVec3fArray points;
        mesh.GetFaceVertexIndicesAttr().Get( &ids );
        mesh.GetFaceVertexCountsAttr().Get( &counts );
        mesh.GetPointsAttr().Get( &points );
        EXPECT_EQ( mesh.GetFaceVertexIndicesAttr().HasAuthoredValue(), valid[c.name] );
        if( valid[c.name] )
        {
            EXPECT_TRUE( UsdGeomMesh::ValidateTopology( ids, counts, points.size() ) );
            EXPECT_EQ( std::vector<int>( ids.begin(), ids.end() ), c.ids );
        }
    }
}

// Content that USD or the host can take only in part: names that are not
// USD identifiers are made valid, and primitive variables whose indices
// point outside their values are left out with a warning naming them. The
// run succeeds and writes the rest.
TEST_F( Reliability, NamesAndIndicesThatCannotBeKeptAsTheyAreAreMadeValidOrLeftOut )
{
    const std::string names = m_dir.file( "names.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( names, Tamrel::IndexedIO::Write );
        SceneInterfacePtr digit = root->createChild( "1abc" );
        SceneInterfacePtr spaced = digit->createChild( "a b" );
        spaced->writeTags( { "my tag" } );
        Tamrel::PathMatcher members;
        members.addPath( SceneInterface::Path{ "a b" } );
        digit->writeSet( "my set", members );
    }
    const std::string indices = m_dir.file( "indices.usda" );
    writeFile( indices, R"(#usda 1.0
def Mesh "mesh"
{
    int[] faceVertexCounts = [4]
    int[] faceVertexIndices = [0, 1, 2, 3]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    float[] primvars:heat = [1, 2] (interpolation = "vertex")
    int[] primvars:heat:indices = [0, 1, 5, 0]
    float[] primvars:cold = [1, 2] (interpolation = "vertex")
    int[] primvars:cold:indices = [0, 1, -1, 0]
    float[] primvars:kept = [1, 2] (interpolation = "vertex")
    int[] primvars:kept:indices = [0, 1, 1, 0]
}
)" );

    // The locations, tag and set under their valid names.
    const std::string usd = m_dir.file( "names.usda" );
    const ToolResult toUsd = runTool( { "convert", names, usd, "--quiet" } );
    ASSERT_EQ( toUsd.status, 0 ) << toUsd.err;
    {
        const UsdStageRefPtr stage = UsdStage::Open( usd );
        ASSERT_TRUE( stage );
        EXPECT_TRUE( stage->GetPrimAtPath( SdfPath( "/_1abc/a_b" ) ) );
        const UsdPrim digit = stage->GetPrimAtPath( SdfPath( "/_1abc" ) );
        ASSERT_TRUE( digit );
        // The set stored at the location, and the tag, which lands on the
        // top-level prim above the tagged location.
        for( const char *collection : { "my_set", "my_tag" } )
        {
            SdfPathVector included;
            UsdCollectionAPI( digit, TfToken( collection ) ).GetIncludesRel().GetTargets( &included );
            EXPECT_EQ( included, SdfPathVector( { SdfPath( "/_1abc/a_b" ) } ) ) << collection;
        }
    }

    // Each bad variable is named once; the mesh and its good variable
    // arrive.
    const std::string cache = m_dir.file( "indices.scc" );
    const ToolResult toCache = runTool( { "convert", indices, cache, "--quiet" } );
    ASSERT_EQ( toCache.status, 0 ) << toCache.err;
    EXPECT_EQ( lines( toCache.err ), 2u ) << toCache.err;
    EXPECT_NE( toCache.err.find( "primvars:heat has index 5 outside its 2 values" ), std::string::npos ) << toCache.err;
    EXPECT_NE( toCache.err.find( "primvars:cold has index -1 outside its 2 values" ), std::string::npos )
        << toCache.err;
    const ConstSceneInterfacePtr root = SceneInterface::create( cache, Tamrel::IndexedIO::Read );
    const Tamrel::ConstObjectPtr object = root->child( "mesh" )->readObject( 0.0 );
    const auto *mesh = Tamrel::runTimeCast<const MeshPrimitive>( object.get() );
    ASSERT_TRUE( mesh );
    EXPECT_EQ( mesh->variables.count( "heat" ), 0u );
    EXPECT_EQ( mesh->variables.count( "cold" ), 0u );
    ASSERT_EQ( mesh->variables.count( "kept" ), 1u );
    EXPECT_EQ( mesh->variables.at( "kept" ).indices->readable(), std::vector<int>( { 0, 1, 1, 0 } ) );
    EXPECT_EQ( mesh->variableData<Tamrel::V3fVectorData>( "P" )->readable().size(), 4u );
}

// An output that cannot be written to the end (the disk full, here a limit
// on the size of files, as `ulimit -f` sets it, under which the system would
// end the run by SIGXFSZ): the run says so, and the output as it was stays,
// with no temporary file left.
TEST_F( Reliability, OutputsThatCannotBeWrittenLeaveTheOldOneAlone )
{
    for( const char *input : { "shot.scc", "shot.usda" } )
    {
        for( const char *extension : { "usda", "usdc", "scc", "lscc" } )
        {
            const std::string out = m_dir.file( std::string( "out." ) + extension );
            writeFile( out, "precious" );
            SCOPED_TRACE( std::string( input ) + " to " + out );
            const DirectorySnapshot before = snapshot( m_dir.path() );
            const ToolResult r =
                runToolWithLimit( { "convert", m_dir.file( input ), out, "--force", "--quiet" }, RLIMIT_FSIZE, 1024 );
            EXPECT_EQ( r.status, 1 ) << r.err;
            // Its last line says why the output was not written.
            EXPECT_NE( r.err.find( "cannot " ), std::string::npos ) << r.err;
            EXPECT_NE( r.err.find( "File too large" ), std::string::npos ) << r.err;
            EXPECT_NE( r.err.find( "\"" + out + "\"" ), std::string::npos ) << r.err;
            EXPECT_EQ( changes( before, snapshot( m_dir.path() ) ), std::vector<std::string>() );
        }
    }
}

// A linked cache of 300 links, each to a scene cache of its own, under a
// limit of 64 open files, as a shared farm machine may set: the host's pool
// of open files is sized from the limit, so every command reads every link
// and writes its output, and what each reads is what it reads without the
// limit.
TEST_F( Reliability, ManyLinksUnderALimitOf64OpenFiles )
{
    const std::size_t count = 300;
    const std::string many = m_dir.file( "many.lscc" );
    {
        LinkedScenePtr root = new LinkedScene( many, Tamrel::IndexedIO::Write );
        for( std::size_t i = 0; i < count; ++i )
        {
            const std::string linked = m_dir.file( "g" + std::to_string( i ) + ".scc" );
            {
                SceneCachePtr cache = new SceneCache( linked, Tamrel::IndexedIO::Write );
                Imath::M44d m;
                m.setTranslation( Imath::V3d( double( i ), 0, 0 ) );
                const Tamrel::M44dDataPtr transform = new Tamrel::M44dData( m );
                cache->createChild( "geo" )->writeTransform( transform.get(), 0.0 );
            }
            const ConstSceneInterfacePtr target = SceneInterface::create( linked, Tamrel::IndexedIO::Read );
            Tamrel::runTimeCast<LinkedScene>( root->createChild( "l" + std::to_string( i ) ) )
                ->writeLink( target->child( "geo" ).get() );
        }
    }
    const rlim_t limit = 64;
    const ToolResult listing = runTool( { "ls", many } );
    ASSERT_EQ( listing.status, 0 ) << listing.err;
    const ToolResult limitedListing = runToolWithLimit( { "ls", many }, RLIMIT_NOFILE, limit );
    ASSERT_EQ( limitedListing.status, 0 ) << limitedListing.err;
    EXPECT_EQ( limitedListing.out, listing.out );

    auto locations = []( const std::string &json ) { return nlohmann::json::parse( json ).at( "locations" ); };
    const ToolResult dump = runTool( { "dump", "--values", many } );
    ASSERT_EQ( dump.status, 0 ) << dump.err;
    const ToolResult limitedDump = runToolWithLimit( { "dump", "--values", many }, RLIMIT_NOFILE, limit );
    ASSERT_EQ( limitedDump.status, 0 ) << limitedDump.err;
    EXPECT_EQ( locations( limitedDump.out ), locations( dump.out ) );

    // Each output as the same conversion writes it without the limit.
    for( const char *extension : { ".lscc", ".scc", ".usda" } )
    {
        const std::string reference = m_dir.file( std::string( "reference" ) + extension );
        ASSERT_EQ( runTool( { "convert", many, reference, "--quiet" } ).status, 0 ) << reference;
        const std::string out = m_dir.file( std::string( "out" ) + extension );
        const ToolResult r = runToolWithLimit( { "convert", many, out, "--quiet" }, RLIMIT_NOFILE, limit );
        ASSERT_EQ( r.status, 0 ) << out << ": " << r.err;
        EXPECT_EQ( r.err, "" ) << out;
        const ToolResult copied = runTool( { "dump", "--values", out } );
        ASSERT_EQ( copied.status, 0 ) << copied.err;
        EXPECT_EQ( locations( copied.out ), locations( runTool( { "dump", "--values", reference } ).out ) ) << out;
        EXPECT_EQ( runTool( { "ls", out } ).out, listing.out ) << out;
    }
}

// A stage of 100,000 siblings (2 MB of text, some 150 MB to read) under a
// limit on the address space of 2 GB, as farm schedulers set one: on a
// machine of many cores, the allocator's arenas for USD's worker threads
// alone would take more than the limit. Every command reads and writes it
// whole. (Sanitized builds need a vast address space.)
TEST_F( Reliability, WideStagesFitInALimitedAddressSpace )
{
    if( std::string( TAMREL_SANITIZER_RUNTIME ) != "" )
    {
        GTEST_SKIP() << "sanitizers reserve more address space than the limit";
    }
    const std::size_t count = 100000;
    const std::string wide = m_dir.file( "wide.usda" );
    {
        std::string text = "#usda 1.0\n";
        for( std::size_t i = 0; i < count; ++i )
        {
            text += "def Xform \"c" + std::to_string( i ) + "\" {}\n";
        }
        writeFile( wide, text );
    }
    const rlim_t limit = rlim_t( 2 ) << 30;
    const ToolResult listing = runToolWithLimit( { "ls", wide }, RLIMIT_AS, limit );
    ASSERT_EQ( listing.status, 0 ) << listing.err;
    EXPECT_EQ( lines( listing.out ), count + 1 );
    const ToolResult dump = runToolWithLimit( { "dump", wide }, RLIMIT_AS, limit );
    ASSERT_EQ( dump.status, 0 ) << dump.err;
    EXPECT_EQ( dump.err, "" );
    EXPECT_NE( dump.out.find( "\"path\": \"/c99999\"" ), std::string::npos );
    for( const char *extension : { ".scc", ".usdc" } )
    {
        const std::string out = m_dir.file( std::string( "wide" ) + extension );
        const ToolResult r = runToolWithLimit( { "convert", wide, out, "--quiet" }, RLIMIT_AS, limit );
        ASSERT_EQ( r.status, 0 ) << r.err;
        EXPECT_EQ( r.err, "" );
        EXPECT_EQ( runTool( { "ls", out } ).out, listing.out ) << out;
    }
}

// Every command, on every kind of file it reads, leaves the file as it was.
TEST_F( Reliability, ReadingNeverChangesTheInput )
{
    for( const char *input : { "shot.scc", "shot.usda", "shot.usdc", "shot.lscc", "linked.scc" } )
    {
        SCOPED_TRACE( input );
        const std::string file = m_dir.file( input );
        std::vector<std::vector<std::string>> commands = {
            { "ls", file },
            { "dump", file, "--values" },
            { "convert", file, m_dir.file( "copy.usda" ), "--force", "--quiet" },
            { "convert", file, m_dir.file( "copy.scc" ), "--force", "--quiet" },
        };
        if( std::string( input ) != "shot.lscc" )
        {
            commands.push_back( { "cat", file } );
            commands.push_back( { "prims", file } );
            commands.push_back( { "layer", file, m_dir.file( "layer.usda" ), "--force" } );
        }
        const EntryState before{ readFile( file ), fs::last_write_time( file ) };
        for( const auto &command : commands )
        {
            const ToolResult r = runTool( command );
            EXPECT_EQ( r.status, 0 ) << ::testing::PrintToString( command ) << "\n" << r.err;
            EXPECT_TRUE( ( EntryState{ readFile( file ), fs::last_write_time( file ) } == before ) )
                << ::testing::PrintToString( command );
        }
    }
}

} // namespace
