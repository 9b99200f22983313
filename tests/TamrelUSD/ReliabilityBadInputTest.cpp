// Files that cannot be read, given to every way in through the library's
// USD side: the host's scene registry (which opens USD files as a USDScene
// and scene caches with the host), the shared scenes, the USDScene itself,
// and USD's own UsdStage::Open and SdfLayer::FindOrOpen, which reach scene
// caches through the file-format plug-in. Each refuses the file with a
// clear error, no crash and nothing thrown out of USD; no file is written
// or changed, in bytes or time.

#include "FileBytes.h"
#include "SceneCacheLayerTesting.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/Exception.h"
#include "Tamrel/FileIndexedIO.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/SimpleTypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SceneInterface.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/vec3d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/errorMark.h>
#include <pxr/base/vt/array.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/xform.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace Tamrel;
using namespace TamrelScene;
using namespace SceneCacheLayerTesting;

using TestSupport::readBytes;
using TestSupport::writeBytes;

namespace
{

namespace fs = std::filesystem;

// Every entry below `dir` with its size, contents and time of last change,
// so that a comparison shows anything created, removed, rewritten or
// touched.
struct Entry
{
    std::string bytes;
    fs::file_time_type time;
    bool operator==( const Entry &o ) const { return bytes == o.bytes && time == o.time; }
};
std::map<std::string, Entry> listing( const fs::path &dir )
{
    std::map<std::string, Entry> result;
    for( const auto &e : fs::recursive_directory_iterator( dir ) )
    {
        result[e.path().string()] = { e.is_regular_file() ? readBytes( e.path().string() ) : std::string(),
                                      e.last_write_time() };
    }
    return result;
}

// The lengths a file is cut to: every length of its first bytes, where the
// headers are, and a spread up to its last byte.
std::set<std::size_t> cutLengths( std::size_t size )
{
    std::set<std::size_t> lengths = { 1,  7,  8,  9,        15,       16,        31,       32,      33,
                                      64, 88, 89, size / 3, size / 2, size - 16, size - 8, size - 1 };
    for( std::size_t n = 0; n < size; n += size / 11 + 1 )
    {
        lengths.insert( n );
    }
    lengths.erase( 0 );
    for( auto it = lengths.begin(); it != lengths.end(); )
    {
        it = *it >= size ? lengths.erase( it ) : std::next( it );
    }
    return lengths;
}

// A small scene of each kind, written through the library and the host.
void writeScenes( const TempDir &dir )
{
    for( const char *extension : { "usda", "usdc" } )
    {
        const UsdStageRefPtr stage = UsdStage::CreateNew( dir.file( std::string( "good." ) + extension ) );
        UsdGeomXform::Define( stage, SdfPath( "/a" ) ).AddTranslateOp().Set( GfVec3d( 1, 2, 3 ), 1.0 );
        UsdGeomXform::Define( stage, SdfPath( "/a/b" ) );
        stage->Save();
    }
    SceneInterfacePtr root = SceneInterface::create( dir.file( "good.scc" ), IndexedIO::Write );
    SceneInterfacePtr a = root->createChild( "a" );
    a->writeTransform( transformData( 1 ).get(), 0.0 );
    a->writeTransform( transformData( 2 ).get(), 1.0 );
    a->createChild( "points" )
        ->writeObject(
            make<PointsPrimitive>( new V3fVectorData( { Imath::V3f( 1, 2, 3 ) }, GeometricData::Point ) ).get(), 0.0 );
}

struct BadFile
{
    std::string name;
    // Scene caches go through the plug-in in USD; other files through USD's
    // own formats, or none.
    bool sceneCache;
};

TEST( ReliabilityBadInputTest, UnreadableFilesAreRefusedThroughEveryWayIn )
{
    TempDir dir;
    writeScenes( dir );
    std::vector<BadFile> files = {
        { "missing.usda", false }, { "missing.usdc", false }, { "missing.scc", true }, { "missing.usd", false },
        { "folder.usda", false },  { "folder.usdc", false },  { "folder.scc", true },  { "empty.usd", false },
        { "empty.usda", false },   { "empty.usdc", false },   { "empty.scc", true },   { "text.usd", false },
        { "text.usdc", false },    { "text.scc", true },      { "crate.usda", false }, { "crate.scc", true },
        { "cache.usdc", false },   { "cache.usda", false },   { "scene.xyz", false },  { "noextension", false },
        { "nodir/x.usda", false }, { "nodir/x.scc", true },   { "store.scc", true },
    };
    fs::create_directory( dir.path() / "folder.usda" );
    fs::create_directory( dir.path() / "folder.usdc" );
    fs::create_directory( dir.path() / "folder.scc" );
    for( const char *e : { "usd", "usda", "usdc", "scc" } )
    {
        writeBytes( dir.file( std::string( "empty." ) + e ), "" );
    }
    const std::string text = "This is a text file, not a scene.\n";
    for( const char *e : { "usd", "usdc", "scc" } )
    {
        writeBytes( dir.file( std::string( "text." ) + e ), text );
    }
    // Each format's bytes under the other's extension.
    const std::string crate = readBytes( dir.file( "good.usdc" ) );
    const std::string cache = readBytes( dir.file( "good.scc" ) );
    writeBytes( dir.file( "crate.usda" ), crate );
    writeBytes( dir.file( "crate.scc" ), crate );
    writeBytes( dir.file( "cache.usdc" ), cache );
    writeBytes( dir.file( "cache.usda" ), cache );
    writeBytes( dir.file( "scene.xyz" ), "#usda 1.0\n" );
    writeBytes( dir.file( "noextension" ), "#usda 1.0\n" );
    // A sound store that holds no scene.
    IndexedIO::create( dir.file( "store.scc" ), IndexedIO::rootPath, IndexedIO::Write )->write( "x", 1 );
    // The binary files cut short at many lengths.
    for( std::size_t n : cutLengths( crate.size() ) )
    {
        files.push_back( { "cut" + std::to_string( n ) + ".usdc", false } );
        writeBytes( dir.file( files.back().name ), crate.substr( 0, n ) );
    }
    for( std::size_t n : cutLengths( cache.size() ) )
    {
        files.push_back( { "cut" + std::to_string( n ) + ".scc", true } );
        writeBytes( dir.file( files.back().name ), cache.substr( 0, n ) );
    }

    const auto before = listing( dir.path() );
    UsdDiagnostics diagnostics;
    for( const BadFile &bad : files )
    {
        SCOPED_TRACE( bad.name );
        const std::string file = dir.file( bad.name );
        // Through the host, every failure is an exception of its classes.
        const std::vector<std::pair<const char *, std::function<void()>>> hostWays = {
            { "registry", [&] { SceneInterface::create( file, IndexedIO::Read ); } },
            { "shared", [&] { SharedSceneInterfaces::get( file ); } },
        };
        for( const auto &[way, open] : hostWays )
        {
            try
            {
                open();
                ADD_FAILURE() << way << " opened it";
            }
            catch( const Tamrel::Exception &e )
            {
                EXPECT_NE( std::string( e.what() ).find( file ), std::string::npos ) << way << ": " << e.what();
            }
        }
        EXPECT_EQ( SharedSceneInterfaces::numScenes(), 0u );
        if( !bad.sceneCache && bad.name.find( ".usd" ) != std::string::npos )
        {
            try
            {
                TamrelUSD::USDScene scene( file, IndexedIO::Read );
                ADD_FAILURE() << "USDScene opened it";
            }
            catch( const Tamrel::Exception &e )
            {
                EXPECT_EQ( std::string( e.what() ), "USDScene : Failed to open USD file: '" + file + "'" );
            }
        }
        // USD reports in its own errors and returns nothing; nothing is
        // thrown through it.
        diagnostics.clear();
        EXPECT_FALSE( SdfLayer::FindOrOpen( file ) );
        EXPECT_FALSE( UsdStage::Open( file ) );
        const std::vector<std::string> errors = diagnostics.errors();
        EXPECT_FALSE( errors.empty() );
        if( bad.sceneCache && fs::is_regular_file( file ) )
        {
            ASSERT_FALSE( errors.empty() );
            EXPECT_NE( errors[0].find( "Failed to open scene cache '" + file + "'" ), std::string::npos ) << errors[0];
        }
    }
    diagnostics.clear();
    EXPECT_EQ( listing( dir.path() ), before );
    // The good files next to them read.
    for( const char *good : { "good.usda", "good.usdc", "good.scc" } )
    {
        SCOPED_TRACE( good );
        EXPECT_TRUE( UsdStage::Open( dir.file( good ) ) );
        EXPECT_TRUE( SceneInterface::create( dir.file( good ), IndexedIO::Read )->hasChild( "a" ) );
    }
}

// A scene cache that reads but whose content USD cannot follow or the host
// does not know: a link to a file that is not there, and an object of a
// type the host has no class for. The layer opens, and says what it left
// out; the rest reads.
TEST( ReliabilityBadInputTest, LinksToMissingFilesAndUnknownTypesInALayer )
{
    TempDir dir;
    const std::string file = dir.file( "links.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        root->createChild( "fine" )->writeTransform( transformData( 4 ).get(), 0.0 );
        SceneInterfacePtr gone = root->createChild( "gone" );
        gone->writeAttribute( LinkedScene::fileNameLinkAttribute, make<StringData>( dir.file( "gone.scc" ) ).get(),
                              0.0 );
        gone->writeAttribute( LinkedScene::rootLinkAttribute, make<InternedStringVectorData>().get(), 0.0 );
    }
    {
        // An object stored with a type name no host class has.
        IndexedIOPtr io = IndexedIO::create( file, IndexedIO::rootPath, IndexedIO::Append );
        IndexedIOPtr object =
            io->directory( { "root", "children", "fine" } )->subdirectory( "object", IndexedIO::CreateIfMissing );
        object->write( "sampleTimes", std::uint64_t( 0 ) );
        IndexedIOPtr sample = object->createSubdirectory( "0" );
        sample->write( "type", std::string( "NoSuchTypeData" ) );
        sample->createSubdirectory( "data" );
        io->commit();
    }
    const std::string bytes = readBytes( file );
    const auto time = fs::last_write_time( file );

    UsdDiagnostics diagnostics;
    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    // The missing file is USD's to report, as for any reference.
    bool reported = false;
    for( const std::string &w : diagnostics.warnings() )
    {
        reported = reported || w.find( "gone.scc" ) != std::string::npos;
    }
    EXPECT_TRUE( reported );
    const UsdPrim gone = stage->GetPrimAtPath( SdfPath( "/__TAMRELUSD_ROOT/gone" ) );
    ASSERT_TRUE( gone );
    EXPECT_TRUE( gone.GetChildren().empty() );
    const UsdPrim fine = stage->GetPrimAtPath( SdfPath( "/__TAMRELUSD_ROOT/fine" ) );
    ASSERT_TRUE( fine );
    EXPECT_EQ( valueAt<GfMatrix4d>( fine.GetAttribute( TfToken( "xformOp:transform" ) ), 0.0 ).ExtractTranslation(),
               GfVec3d( 4, 0, 0 ) );
    diagnostics.clear();

    // Read as a scene through the host, the object is refused when asked
    // for, and nothing else.
    const ConstSceneInterfacePtr host = SceneInterface::create( file, IndexedIO::Read );
    EXPECT_THROW( host->child( "fine" )->readObject( 0.0 ), IOException );
    EXPECT_EQ( host->child( "fine" )->readTransformAsMatrix( 0.0 ).translation(), Imath::V3d( 4, 0, 0 ) );
    EXPECT_EQ( readBytes( file ), bytes );
    EXPECT_EQ( fs::last_write_time( file ), time );
}

// Scene caches referenced by an open stage, changed on disk while the store
// had closed their files (the pool holds one file here): a file rewritten,
// replaced by another, or removed. Every value read from it then fails as a
// USD error naming the file and what happened, with no value and nothing
// thrown into USD; a cache left alone reads on.
TEST( ReliabilityBadInputTest, CachesChangedUnderAnOpenStageFailTheirReads )
{
    struct Case
    {
        std::string name;
        std::function<void( const std::string &file, const TempDir &dir )> change;
        std::string why;
    };
    const auto writeCache = []( const std::string &file, double x )
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        SceneInterfacePtr a = root->createChild( "a" );
        SceneInterfacePtr points = a->createChild( "points" );
        for( double t : { 0.0, 1.0, 2.0 } )
        {
            a->writeTransform( transformData( x + t ).get(), t );
            points->writeObject( make<PointsPrimitive>(
                                     new V3fVectorData( { Imath::V3f( float( x + t ), 0, 0 ) }, GeometricData::Point ) )
                                     .get(),
                                 t );
        }
    };
    const std::vector<Case> cases = {
        { "rewritten in place", [&]( const std::string &f, const TempDir & ) { writeCache( f, 50 ); },
          "has changed since it was opened" },
        { "replaced by another file",
          [&]( const std::string &f, const TempDir &dir )
          {
              writeCache( dir.file( "other.scc" ), 60 );
              fs::rename( dir.file( "other.scc" ), f );
          },
          "has changed since it was opened" },
        { "removed", []( const std::string &f, const TempDir & ) { fs::remove( f ); }, "was removed or renamed" },
    };

    // The pool's size, restored however the test ends.
    struct OneOpenFile
    {
        const std::size_t previous = FileIndexedIO::maxOpenFiles();
        OneOpenFile() { FileIndexedIO::setMaxOpenFiles( 1 ); }
        ~OneOpenFile() { FileIndexedIO::setMaxOpenFiles( previous ); }
    } oneOpenFile;
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        TempDir dir;
        const std::string changed = dir.file( "changed.scc" );
        const std::string kept = dir.file( "kept.scc" );
        writeCache( changed, 10 );
        writeCache( kept, 20 );
        const std::string stageFile = dir.file( "stage.usda" );
        writeBytes( stageFile, "#usda 1.0\n(\n    timeCodesPerSecond = 1\n)\n\ndef \"changed\" ( references = @" +
                                   changed + "@ )\n{\n}\n\ndef \"kept\" ( references = @" + kept + "@ )\n{\n}\n" );
        const UsdStageRefPtr stage = UsdStage::Open( stageFile );
        ASSERT_TRUE( stage );
        const auto transformOf = [&]( const char *root )
        {
            return stage->GetPrimAtPath( SdfPath( std::string( "/" ) + root + "/a" ) )
                .GetAttribute( TfToken( "xformOp:transform" ) );
        };
        const auto pointsOf = [&]( const char *root )
        {
            return stage->GetPrimAtPath( SdfPath( std::string( "/" ) + root + "/a/points" ) )
                .GetAttribute( TfToken( "points" ) );
        };
        ASSERT_TRUE( transformOf( "changed" ) );
        ASSERT_TRUE( pointsOf( "changed" ) );
        // Both read, the last one read holding the pool's one file: the
        // points of "kept" are read from its file (transforms are read with
        // a location), so that "changed" is reopened, and checked, at its
        // next read.
        EXPECT_EQ( valueAt<GfMatrix4d>( transformOf( "changed" ), 1.0 ).ExtractTranslation(), GfVec3d( 11, 0, 0 ) );
        EXPECT_EQ( valueAt<GfMatrix4d>( transformOf( "kept" ), 1.0 ).ExtractTranslation(), GfVec3d( 21, 0, 0 ) );
        EXPECT_EQ( valueAt<VtArray<GfVec3f>>( pointsOf( "kept" ), 1.0 ), VtArray<GfVec3f>( { GfVec3f( 21, 0, 0 ) } ) );
        EXPECT_LE( FileIndexedIO::numOpenFiles(), 1u );

        c.change( changed, dir );
        UsdDiagnostics diagnostics;
        for( const double time : { 0.0, 2.0 } )
        {
            VtArray<GfVec3f> points;
            EXPECT_FALSE( pointsOf( "changed" ).Get( &points, time ) && !points.empty() ) << time;
            EXPECT_EQ( valueAt<VtArray<GfVec3f>>( pointsOf( "kept" ), time ),
                       VtArray<GfVec3f>( { GfVec3f( float( 20 + time ), 0, 0 ) } ) );
        }
        const std::vector<std::string> errors = diagnostics.errors();
        ASSERT_FALSE( errors.empty() );
        for( const std::string &e : errors )
        {
            EXPECT_NE( e.find( changed ), std::string::npos ) << e;
            EXPECT_NE( e.find( c.why ), std::string::npos ) << e;
        }
    }
}

} // namespace
