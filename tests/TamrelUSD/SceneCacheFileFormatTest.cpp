// The scene-cache file format: how USD finds it, what it reads, and the
// layers it writes as scene caches, back and forth.

#include "FileBytes.h"
#include "SceneCacheLayerTesting.h"

#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/SceneCacheFileFormat.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SampledSceneInterface.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SharedSceneInterfaces.h"
#include "TamrelScene/SpherePrimitive.h"

#include <pxr/usd/sdf/fileFormat.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/primSpec.h>
#include <pxr/usd/usd/clipsAPI.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/references.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/points.h>
#include <pxr/usd/usdGeom/xform.h>
#include <pxr/usd/usdGeom/xformable.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

// Exercises the scc file format plugin from both sides: layers authored in USD are written as
// scene caches, and caches are opened as layers and written again. Most tests build their input in
// a temporary directory, send it through Export or the format's own WriteToFile, then reopen the
// result with the host's scene classes and compare it with the input or the composed stage. USD
// counts in time codes and the host in seconds, so times are divided by 24 on the way across. A
// writer has to be released before its file is read, which is why much of the set-up sits in inner
// blocks. One fixture supplies a linked cache to three tests, and a prim reader registered at
// start-up makes a write fail on demand.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace Tamrel;
using namespace TamrelScene;
using namespace SceneCacheLayerTesting;

namespace
{

// A cache opened as a layer has its locations under this prim, so the cache location "a" is found
// at g_root + "/a". The level exists in the layer only: writing such a layer out as a cache drops
// it again.
const std::string g_root = "/__TAMRELUSD_ROOT";

SdfFileFormatConstPtr sceneCacheFormat()
{
    return SdfFileFormat::FindById( UsdSceneCacheFileFormatTokens->Id );
}

// Lists one directory without descending into it. Two listings taken before and after a write
// compare equal only if the write left no additional file beside its target.
std::vector<std::string> directoryEntries( const std::filesystem::path &dir )
{
    std::vector<std::string> result;
    for( const auto &e : std::filesystem::directory_iterator( dir ) )
    {
        result.push_back( e.path().filename().string() );
    }
    // Directory iteration has no specified order, so the names are sorted before lists are
    // compared.
    std::sort( result.begin(), result.end() );
    return result;
}

// Returns the names in the order the scene gives them, unsorted, so a comparison with a literal
// list checks child order as well as content.
SceneInterface::NameList childNames( const ConstSceneInterfacePtr &scene )
{
    SceneInterface::NameList names;
    scene->childNames( names );
    return names;
}

// Reads only the tags local to the location, which lets the tests tell a tagged prim from its
// untagged siblings.
SceneInterface::NameList tags( const ConstSceneInterfacePtr &scene )
{
    SceneInterface::NameList result;
    scene->readTags( result, SceneInterface::LocalTag );
    // Sorting by text gives a fixed order for the expected lists. Capitals sort before lower case,
    // so "ObjectType:MeshPrimitive" comes ahead of "hero".
    std::sort( result.begin(), result.end(), []( const auto &a, const auto &b ) { return a.string() < b.string(); } );
    return result;
}

std::vector<double> transformTimes( const ConstSceneInterfacePtr &scene )
{
    // The result of the cast is used unchecked, so callers must pass a scene that implements
    // SampledSceneInterface, such as one read from a cache file.
    const auto *sampled = runTimeCast<const SampledSceneInterface>( scene.get() );
    std::vector<double> result;
    for( std::size_t i = 0; i < sampled->numTransformSamples(); ++i )
    {
        result.push_back( sampled->transformSampleTime( i ) );
    }
    return result;
}

TEST( SceneCacheFileFormatTest, foundByItsExtension )
{
    const SdfFileFormatConstPtr format = SdfFileFormat::FindByExtension( "scc" );
    ASSERT_TRUE( format );
    EXPECT_EQ( format, sceneCacheFormat() );
    EXPECT_EQ( format->GetFormatId(), TfToken( "scc" ) );
    EXPECT_EQ( format->GetTarget(), TfToken( "usd" ) );
    EXPECT_EQ( format->GetVersionString(), TfToken( "1.0" ) );
    EXPECT_EQ( format->GetFileExtensions(), std::vector<std::string>( { "scc" } ) );
    EXPECT_TRUE( format->IsPrimaryFormatForExtensions() );

    // Only the last extension of the path counts, and its case matters: a dot in a directory name
    // does no harm, "a.scc.usda" belongs to another format and "a.SCC" is refused. The linked
    // extension lscc is not claimed for reading either, although the format can write such files
    // when called directly.
    const std::vector<std::pair<std::string, bool>> paths = {
        { "a.scc", true },  { "/x/y.z/a.scc", true }, { "a.usd", false },  { "a", false },
        { "a.SCC", false }, { "a.scc.usda", false },  { "a.lscc", false },
    };
    for( const auto &[path, readable] : paths )
    {
        EXPECT_EQ( format->CanRead( path ), readable ) << path;
    }
}

TEST( SceneCacheFileFormatTest, filesTheHostCannotReadAreReportedNotThrown )
{
    TempDir dir;
    const std::string file = dir.file( "bad.scc" );
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // USD opens the file.
    std::ofstream( file ) << "not a scene cache";
    {
        // The block ends the collection of diagnostics before the file is replaced by a good one,
        // so the errors examined are those of the two failed opens.
        UsdDiagnostics diagnostics;
        EXPECT_FALSE( SdfLayer::FindOrOpen( file ) );
        EXPECT_FALSE( UsdStage::Open( file ) );
        const std::vector<std::string> errors = diagnostics.errors();
        ASSERT_FALSE( errors.empty() );
        EXPECT_NE( errors[0].find( "Failed to open scene cache '" + file + "'" ), std::string::npos ) << errors[0];
    }
    // The failed layer left nothing behind: once the file is good, it opens.
    SceneInterface::create( file, IndexedIO::Write )->createChild( "a" );
    // The scene that wrote the good file was held only by temporaries of the statement above, so
    // it has been released by the time the layer opens the same path.
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
    ASSERT_TRUE( layer );
    EXPECT_TRUE( layer->GetPrimAtPath( SdfPath( g_root + "/a" ) ) );
}

TEST( SceneCacheFileFormatTest, textGoesThroughUsdsTextFormat )
{
    // An anonymous layer takes its format from the extension in its tag, so this layer uses the
    // scene cache format without a file on disk.
    const SdfLayerRefPtr layer = SdfLayer::CreateAnonymous( "text.scc" );
    ASSERT_TRUE( layer );
    EXPECT_EQ( layer->GetFileFormat(), sceneCacheFormat() );
    ASSERT_TRUE( layer->ImportFromString( "#usda 1.0\ndef Xform \"a\"\n{\n    double b = 2\n}\n" ) );
    EXPECT_EQ( layer->GetAttributeAtPath( SdfPath( "/a.b" ) )->GetDefaultValue(), VtValue( 2.0 ) );
    std::string text;
    ASSERT_TRUE( layer->ExportToString( &text ) );
    EXPECT_NE( text.find( "def Xform \"a\"" ), std::string::npos ) << text;
    std::ostringstream spec;
    // Writes a single prim spec rather than a whole layer, a separate entry point of the format
    // from the one ExportToString uses.
    ASSERT_TRUE( sceneCacheFormat()->WriteToStream( layer->GetPrimAtPath( SdfPath( "/a" ) ), spec, 0 ) );
    EXPECT_NE( spec.str().find( "double b = 2" ), std::string::npos ) << spec.str();
}

// A USD layer written as a scene cache, read back by the host and opened
// again as a layer.
TEST( SceneCacheFileFormatTest, usdLayerToSceneCacheAndBack )
{
    TempDir dir;
    const std::string file = dir.file( "shot.scc" );
    const SdfLayerRefPtr source = SdfLayer::FindOrOpen( TAMREL_TEST_DATA_DIR "/layer/roundtrip.usda" );
    ASSERT_TRUE( source );
    {
        MessageCapture messages;
        ASSERT_TRUE( source->Export( file ) );
        // The streamed text is evaluated only when the expectation fails, so the first message is
        // not indexed while the list is empty.
        EXPECT_TRUE( messages.messages().empty() ) << messages.texts()[0];
    }

    const UsdStageRefPtr stage = UsdStage::Open( source );
    // The source stage seen through the host's USD scene is the reference for the rest of the
    // test: first the cache and then the reopened layer have to agree with it.
    const ConstSceneInterfacePtr usd = new TamrelUSD::USDScene( stage, IndexedIO::Read );
    const ConstSceneInterfacePtr cache = SharedSceneInterfaces::get( file );
    ASSERT_EQ( childNames( cache ), SceneInterface::NameList( { "world" } ) );
    const ConstSceneInterfacePtr world = cache->child( "world" );
    // Names get their hyphen back.
    EXPECT_EQ( childNames( world ), SceneInterface::NameList( { "mesh-1", "pts", "curves", "cam" } ) );

    // The layer's range is 12 to 24 time codes of 24 a second: every frame
    // of it is written.
    std::vector<double> rangeTimes;
    // The end frame is included, so 12 to 24 gives 24 - 12 + 1 = 13 times, from 0.5 s to 1.0 s.
    // Each time is divided out of its frame rather than summed from steps of 1/24, because the
    // lists are compared exactly and summing would gather rounding error.
    for( double f = stage->GetStartTimeCode(); f <= stage->GetEndTimeCode(); ++f )
    {
        rangeTimes.push_back( f / stage->GetTimeCodesPerSecond() );
    }
    ASSERT_EQ( rangeTimes.size(), 13u );
    EXPECT_EQ( transformTimes( world ), rangeTimes );
    // 1.0 s is frame 24, the end of the range, and 0.5 s is frame 12, its start. Checking both
    // ends shows that seconds were converted back to the right frames.
    EXPECT_EQ( world->readTransformAsMatrix( 1.0 ), translation( 4, 0, 0 ) );
    EXPECT_EQ( world->readTransformAsMatrix( 0.5 ), translation( 0, 0, 0 ) );
    const auto weight = runTimeCast<const FloatData>( world->readAttribute( "user:weight", 1.0 ) );
    ASSERT_TRUE( weight );
    EXPECT_EQ( weight->readable(), 2.0f );
    const auto visible = runTimeCast<const BoolData>( world->readAttribute( SceneInterface::visibilityName, 1.0 ) );
    ASSERT_TRUE( visible );
    EXPECT_FALSE( visible->readable() );

    // Objects as the USD scene reads them, at each written time.
    const ConstSceneInterfacePtr usdWorld = usd->child( "world" );
    // Pairs each cache name with its prim name. A hyphen is not allowed in a prim name, so the
    // layer spells it as a run of underscores and the writer has to turn that back into "mesh-1".
    const std::vector<std::pair<std::string, std::string>> objects = {
        { "mesh-1", "mesh_____1" }, { "pts", "pts" }, { "curves", "curves" }, { "cam", "cam" } };
    for( const auto &[hostName, usdName] : objects )
    {
        for( double t : { 0.5, 1.0 } )
        {
            // The scenes are read at the same second, but each side is looked up by its own name
            // for the object.
            EXPECT_TRUE( ConverterTesting::equalObjects( world->child( hostName )->readObject( t ).get(),
                                                         usdWorld->child( usdName )->readObject( t ).get() ) )
                << hostName << " at " << t;
        }
    }
    // Tags: the collection, and the object types the host adds.
    EXPECT_EQ( tags( world->child( "mesh-1" ) ), SceneInterface::NameList( { "ObjectType:MeshPrimitive", "hero" } ) );
    EXPECT_EQ( tags( world->child( "pts" ) ), SceneInterface::NameList( { "ObjectType:PointsPrimitive", "hero" } ) );
    EXPECT_EQ( tags( world->child( "curves" ) ), SceneInterface::NameList( { "ObjectType:CurvesPrimitive" } ) );

    // And back: the scene cache as a layer composes what the source did.
    const UsdStageRefPtr back = UsdStage::Open( file );
    ASSERT_TRUE( back );
    const ConstSceneInterfacePtr backScene = new TamrelUSD::USDScene( back, IndexedIO::Read );
    // Opened as a layer, the cache has the internal root prim above "world", so the path needs one
    // more step than it does on the source stage.
    const ConstSceneInterfacePtr backWorld = backScene->scene( { "__TAMRELUSD_ROOT", "world" } );
    // Both sides are USD scenes here, so the names agree in their encoded form, "mesh_____1"
    // included, and not in the host's hyphenated one.
    EXPECT_EQ( childNames( backWorld ), childNames( usdWorld ) );
    // Adds 0.75 s, frame 18, to the two ends, so that a time in the middle of the range is
    // compared as well.
    for( double t : { 0.5, 0.75, 1.0 } )
    {
        EXPECT_EQ( backWorld->readTransformAsMatrix( t ), usdWorld->readTransformAsMatrix( t ) ) << t;
        for( const auto &[hostName, usdName] : objects )
        {
            EXPECT_TRUE( ConverterTesting::equalObjects( backWorld->child( usdName )->readObject( t ).get(),
                                                         usdWorld->child( usdName )->readObject( t ).get() ) )
                << usdName << " at " << t;
        }
    }
    EXPECT_TRUE( backWorld->child( "mesh_____1" )->hasTag( "hero", SceneInterface::LocalTag ) );
    // The collection must come back with the same members: finding the tag on the mesh alone would
    // not rule out its having spread to every child.
    EXPECT_FALSE( backWorld->child( "curves" )->hasTag( "hero", SceneInterface::LocalTag ) );
}

TEST( SceneCacheFileFormatTest, layerWithoutSamplesIsWrittenAtTimeZero )
{
    TempDir dir;
    const std::string file = dir.file( "still.scc" );
    // Nothing here has time samples and the layer states no range, so the values are all defaults
    // and there are no frames to take from the layer.
    const UsdStageRefPtr stage = ConverterTesting::stageFromText( R"(
def Xform "a"
{
    double3 xformOp:translate = (1, 2, 3)
    uniform token[] xformOpOrder = ["xformOp:translate"]
    custom int user:count = 3
    def Sphere "ball"
    {
        double radius = 2
    }
}
)" );
    ASSERT_TRUE( stage->GetRootLayer()->Export( file ) );
    const ConstSceneInterfacePtr a = SharedSceneInterfaces::get( file )->child( "a" );
    // One sample at 0 s stands for the unchanging value. The attribute and the sphere below follow
    // the same rule, each with a single sample.
    EXPECT_EQ( transformTimes( a ), std::vector<double>( { 0.0 } ) );
    EXPECT_EQ( a->readTransformAsMatrix( 0 ), translation( 1, 2, 3 ) );
    const auto *sampled = runTimeCast<const SampledSceneInterface>( a.get() );
    EXPECT_EQ( sampled->numAttributeSamples( "user:count" ), 1u );
    const auto ball = runTimeCast<const SampledSceneInterface>( a->child( "ball" ) );
    ASSERT_EQ( ball->numObjectSamples(), 1u );
    EXPECT_EQ( ball->objectSampleTime( 0 ), 0.0 );
    const auto sphere = runTimeCast<const SpherePrimitive>( ball->readObject( 0 ) );
    ASSERT_TRUE( sphere );
    EXPECT_EQ( sphere->radius(), 2.0f );
}

// A scene cache opened as a layer and written again.
class SceneCacheToSceneCacheTest : public ::testing::Test
{
  protected:
    // Writes geo.scc and then main.scc, which links to it. The order matters, as the links are
    // made from the opened geo scene. The writing scenes are locals, so they are released before a
    // test body opens the files.
    void SetUp() override
    {
        m_geoFile = m_dir.file( "geo.scc" );
        m_mainFile = m_dir.file( "main.scc" );
        {
            // The inner block releases this writer before the same file is opened for reading
            // below.
            SceneInterfacePtr root = SceneInterface::create( m_geoFile, IndexedIO::Write );
            SceneInterfacePtr geo = root->createChild( "geo" );
            SceneInterfacePtr points = geo->createChild( "points" );
            // The point's x equals the time in seconds, 0 at 0 s and 1 at 1 s, so a position read
            // through a link tells which time of this file was used.
            for( double t : { 0.0, 1.0 } )
            {
                points->writeObject(
                    make<PointsPrimitive>( new V3fVectorData( { Imath::V3f( float( t ), 0, 0 ) } ) ).get(), t );
            }
        }
        ConstSceneInterfacePtr geo = SharedSceneInterfaces::get( m_geoFile )->child( "geo" );
        SceneInterfacePtr root = new LinkedScene( m_mainFile, IndexedIO::Write );
        // The hyphen and the parentheses cannot appear in a prim name, so this location tests that
        // names survive the passage through a layer.
        SceneInterfacePtr a = root->createChild( "a-b(c)" );
        a->writeTransform( transformData( 1 ).get(), 0.0 );
        a->writeTransform( transformData( 2 ).get(), 1.0 );
        a->writeTags( { "tag-1" } );
        a->writeAttribute( "user:x", make<IntData>( 4 ).get(), 0.0 );
        a->createChild( "cloud" )->writeObject(
            make<PointsPrimitive>( new V3fVectorData( { Imath::V3f( 3, 0, 0 ) } ) ).get(), 0.0 );
        auto linkPlain = runTimeCast<LinkedScene>( root->createChild( "linkPlain" ) );
        linkPlain->writeTransform( transformData( 0, 5 ).get(), 0.0 );
        // A link without a time: it records the file and the root path only. The location's own
        // transform, 5 along y, is written beside it and has to survive separately from the linked
        // contents.
        linkPlain->writeLink( geo.get() );
        SceneInterfacePtr linkTimed = root->createChild( "linkTimed" );
        // The link plays geo.scc backwards: at 0 s it shows that file at 1 s, and at 1 s it shows
        // it at 0 s. A writer that ignored the link's time would therefore give visibly different
        // points.
        linkTimed->writeAttribute( LinkedScene::linkAttribute, LinkedScene::linkAttributeData( geo.get(), 1.0 ).get(),
                                   0.0 );
        linkTimed->writeAttribute( LinkedScene::linkAttribute, LinkedScene::linkAttributeData( geo.get(), 0.0 ).get(),
                                   1.0 );
    }

    // The framework builds a new fixture object for each test, so each has its own directory and
    // can overwrite or add files without affecting the others.
    TempDir m_dir;
    std::string m_geoFile;
    std::string m_mainFile;
};

TEST_F( SceneCacheToSceneCacheTest, internalRootDroppedAndNamesRestored )
{
    // The scc extension selects a plain cache, so the links in the main file have to be expanded
    // here. The next test writes the same layer to a linked file instead.
    const std::string copy = m_dir.file( "copy.scc" );
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( m_mainFile );
    ASSERT_TRUE( layer );
    {
        MessageCapture messages;
        ASSERT_TRUE( layer->Export( copy ) );
        EXPECT_TRUE( messages.messages().empty() ) << messages.texts()[0];
    }

    const ConstSceneInterfacePtr root = SharedSceneInterfaces::get( copy );
    EXPECT_EQ( childNames( root ), SceneInterface::NameList( { "a-b(c)", "linkPlain", "linkTimed" } ) );
    const ConstSceneInterfacePtr a = root->child( "a-b(c)" );
    EXPECT_EQ( tags( a ), SceneInterface::NameList( { "tag-1" } ) );
    // Every location is written at every frame of the layer's range, which
    // is the cache's.
    std::vector<double> rangeTimes;
    // The main cache has samples at 0 s and 1 s, frames 0 and 24, so the inclusive count is 25.
    for( double f = layer->GetStartTimeCode(); f <= layer->GetEndTimeCode(); ++f )
    {
        rangeTimes.push_back( f / 24 );
    }
    ASSERT_EQ( rangeTimes.size(), 25u );
    EXPECT_EQ( transformTimes( a ), rangeTimes );
    // Frame 24 is the second of the two transforms written in the set-up, with x = 2.
    EXPECT_EQ( a->readTransformAsMatrix( 1.0 ), translation( 2, 0, 0 ) );
    // The layer presents the standard attributes only.
    EXPECT_FALSE( a->hasAttribute( "user:x" ) );
    // The cloud was written at 0 s only, and reading it at 1 s must still give its one value.
    const auto cloud = runTimeCast<const PointsPrimitive>( a->child( "cloud" )->readObject( 1.0 ) );
    ASSERT_TRUE( cloud );
    EXPECT_EQ( cloud->variableData<V3fVectorData>( "P" )->readable(), std::vector<Imath::V3f>( { { 3, 0, 0 } } ) );

    // A plain scene cache holds no links: what the references bring is
    // written out as it composes.
    const ConstSceneInterfacePtr linkTimed = root->child( "linkTimed" );
    EXPECT_FALSE( linkTimed->hasAttribute( LinkedScene::fileNameLinkAttribute ) );
    ASSERT_EQ( childNames( linkTimed ), SceneInterface::NameList( { "points" } ) );
    // Returns (-1, -1, -1) when the object is not a points primitive. No sample has that position,
    // so a missing object shows up as a failed comparison rather than a null dereference.
    const auto pointsAt = [&]( double t )
    {
        const auto p = runTimeCast<const PointsPrimitive>( linkTimed->child( "points" )->readObject( t ) );
        return p ? p->variableData<V3fVectorData>( "P" )->readable()[0] : Imath::V3f( -1 );
    };
    // The reversed link is now baked into the points: at 0 s they hold the linked file's value at
    // 1 s, x = 1, and at 1 s its value at 0 s, x = 0.
    EXPECT_EQ( pointsAt( 0.0 ), Imath::V3f( 1, 0, 0 ) );
    EXPECT_EQ( pointsAt( 1.0 ), Imath::V3f( 0, 0, 0 ) );
}

TEST_F( SceneCacheToSceneCacheTest, linksWrittenToLinkedOutputs )
{
    const std::string copy = m_dir.file( "copy.lscc" );
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( m_mainFile );
    ASSERT_TRUE( layer );
    // The format does not claim the lscc extension, so the test calls it directly instead of
    // relying on Export to choose it from the file name. The extension of the destination decides
    // that links are kept.
    ASSERT_TRUE( sceneCacheFormat()->WriteToFile( *layer, copy ) );

    // Opened as a plain SceneCache, which shows the link attributes as they are stored. A
    // LinkedScene would follow them and hide what was written.
    const ConstSceneInterfacePtr root = new SceneCache( copy, IndexedIO::Read );
    const ConstSceneInterfacePtr linkPlain = root->child( "linkPlain" );
    const auto fileName =
        runTimeCast<const StringData>( linkPlain->readAttribute( LinkedScene::fileNameLinkAttribute, 0 ) );
    ASSERT_TRUE( fileName );
    EXPECT_EQ( fileName->readable(), m_geoFile );
    const auto linkRoot =
        runTimeCast<const InternedStringVectorData>( linkPlain->readAttribute( LinkedScene::rootLinkAttribute, 0 ) );
    ASSERT_TRUE( linkRoot );
    EXPECT_EQ( linkRoot->readable(), SceneInterface::Path( { "geo" } ) );
    // The plain link has no time remapping, so no time attribute may be added for it.
    EXPECT_FALSE( linkPlain->hasAttribute( LinkedScene::timeLinkAttribute ) );
    // The linked file supplies the contents, so no children are stored under the link itself. Only
    // the location's own data, such as its transform, is written beside it.
    EXPECT_TRUE( childNames( linkPlain ).empty() );
    EXPECT_EQ( linkPlain->readTransformAsMatrix( 0 ), translation( 0, 5, 0 ) );

    // The clip times come back as the link's time: the linked file at 1 s
    // at 0 s, at 0 s at 1 s.
    const auto linkTimed = runTimeCast<const SampledSceneInterface>( root->child( "linkTimed" ) );
    ASSERT_EQ( linkTimed->numAttributeSamples( LinkedScene::timeLinkAttribute ), 2u );
    for( const auto &[t, linkedTime] : std::vector<std::pair<double, double>>{ { 0.0, 1.0 }, { 1.0, 0.0 } } )
    {
        const auto time =
            runTimeCast<const DoubleData>( linkTimed->readAttribute( LinkedScene::timeLinkAttribute, t ) );
        ASSERT_TRUE( time ) << t;
        EXPECT_EQ( time->readable(), linkedTime ) << t;
    }
    EXPECT_TRUE( childNames( linkTimed ).empty() );

    // Through the links, the linked file's points.
    const ConstSceneInterfacePtr linked = new LinkedScene( copy, IndexedIO::Read );
    const auto points =
        runTimeCast<const PointsPrimitive>( linked->scene( { "linkTimed", "points" } )->readObject( 0 ) );
    ASSERT_TRUE( points );
    EXPECT_EQ( points->variableData<V3fVectorData>( "P" )->readable()[0], Imath::V3f( 1, 0, 0 ) );
}

// References and clips authored in USD, written to a linked scene cache.
TEST_F( SceneCacheToSceneCacheTest, referencesOfAUsdLayer )
{
    UsdDiagnostics diagnostics; // the unresolvable reference is USD's to report
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    stage->SetTimeCodesPerSecond( 24 );
    const SdfPath geoPath( g_root + "/geo" );
    // Two references: only the first is written.
    UsdPrim twice = UsdGeomXform::Define( stage, SdfPath( "/twice" ) ).GetPrim();
    // The two references differ in their root path, so the path stored in the result shows which
    // of them was written.
    twice.GetReferences().AddReference( m_geoFile, geoPath );
    twice.GetReferences().AddReference( m_geoFile, SdfPath( g_root + "/geo/points" ) );
    // Clip times map stage frames to frames of the linked file.
    UsdPrim clipped = UsdGeomXform::Define( stage, SdfPath( "/clipped" ) ).GetPrim();
    clipped.GetReferences().AddReference( m_geoFile, geoPath );
    UsdClipsAPI clips( clipped );
    clips.SetClipAssetPaths( VtArray<SdfAssetPath>( 1, SdfAssetPath( m_geoFile ) ) );
    clips.SetClipPrimPath( geoPath.GetString() );
    // From stage time 10 on, the clip at index 0 is active, which is the one asset listed above.
    clips.SetClipActive( VtVec2dArray( { GfVec2d( 10, 0 ) } ) );
    // Each pair is a stage frame and the clip frame shown there. Frame 10 shows frame 1 and frame
    // 20 shows frame 11, so in seconds the link must hold 1/24 at 10/24 and 11/24 at 20/24.
    clips.SetClipTimes( VtVec2dArray( { GfVec2d( 10, 1 ), GfVec2d( 20, 11 ) } ) );
    // A file the host cannot open as a scene.
    const std::string foreign = m_dir.file( "other.usda" );
    UsdStage::CreateNew( foreign )->DefinePrim( SdfPath( "/thing" ) );
    UsdPrim unsupported = UsdGeomXform::Define( stage, SdfPath( "/unsupported" ) ).GetPrim();
    // The added letter gives the reference the extension usdax, which the writer reports as
    // unsupported. The location's own translation, set next, does not depend on the reference.
    unsupported.GetReferences().AddReference( foreign + "x", SdfPath( "/thing" ) );
    UsdGeomXformable( unsupported ).AddTranslateOp().Set( GfVec3d( 7, 0, 0 ) );

    const std::string copy = m_dir.file( "fromUsd.lscc" );
    MessageCapture messages;
    ASSERT_TRUE( sceneCacheFormat()->WriteToFile( *stage->GetRootLayer(), copy ) );
    // The whole list is compared, so the order of the messages counts and the clipped prim must
    // not add one of its own.
    EXPECT_EQ(
        messages.texts(),
        std::vector<std::string>(
            { "Unsupported multiple reference at location \"/twice\", writing only the first reference.",
              "Unsupported file extension \"" + foreign + "x\" for reference at location \"/unsupported\"." } ) );
    for( const auto &m : messages.messages() )
    {
        EXPECT_EQ( m.context, "SceneCacheFileFormat::writeLocation" );
    }

    const ConstSceneInterfacePtr root = new SceneCache( copy, IndexedIO::Read );
    const auto linkRoot = runTimeCast<const InternedStringVectorData>(
        root->child( "twice" )->readAttribute( LinkedScene::rootLinkAttribute, 0 ) );
    ASSERT_TRUE( linkRoot );
    // The path is "geo" alone. The second reference would have given "geo" followed by "points".
    EXPECT_EQ( linkRoot->readable(), SceneInterface::Path( { "geo" } ) );

    const auto linkTimes = runTimeCast<const SampledSceneInterface>( root->child( "clipped" ) );
    ASSERT_EQ( linkTimes->numAttributeSamples( LinkedScene::timeLinkAttribute ), 2u );
    const std::vector<std::pair<double, double>> expected = { { 10.0 / 24, 1.0 / 24 }, { 20.0 / 24, 11.0 / 24 } };
    for( std::size_t i = 0; i < expected.size(); ++i )
    {
        // Compared with the small tolerance of a double comparison, since both sides come from
        // divisions by 24.
        EXPECT_DOUBLE_EQ( linkTimes->attributeSampleTime( LinkedScene::timeLinkAttribute, i ), expected[i].first );
        const auto time = runTimeCast<const DoubleData>(
            linkTimes->readAttribute( LinkedScene::timeLinkAttribute, expected[i].first ) );
        ASSERT_TRUE( time );
        EXPECT_DOUBLE_EQ( time->readable(), expected[i].second );
    }

    // The reference the host refused leaves the location its transform
    // only.
    const ConstSceneInterfacePtr refused = root->child( "unsupported" );
    EXPECT_EQ( refused->readTransformAsMatrix( 0 ), translation( 7, 0, 0 ) );
    SceneInterface::NameList attributes;
    refused->attributeNames( attributes );
    // No attributes at all means no partial link either: neither a file name nor a root path is
    // left for a reader to follow.
    EXPECT_TRUE( attributes.empty() );
    EXPECT_TRUE( childNames( refused ).empty() );
    EXPECT_TRUE( tags( refused ).empty() );
}

//////////////////////////////////////////////////////////////////////////
// Writing never leaves half a file
//////////////////////////////////////////////////////////////////////////

// Prims of a type of the test's own (capsules, through USD's fallback prim
// types, so that no real reader is replaced) read as spheres, until a time
// at which reading fails, as a reader of damaged data would.
const bool g_failingReader = ( TamrelUSD::ObjectAlgo::registerReader(
                                   TfToken( "SceneCacheFileFormatTestCapsule" ),
                                   []( const UsdPrim &, UsdTimeCode time, const Canceller * ) -> ObjectPtr
                                   {
                                       // The test's stage has samples at frames 0 and 24. Frame 0
                                       // reads normally and frame 24 throws, so the failure comes
                                       // from one time of an otherwise readable prim.
                                       if( time.GetValue() > 12 )
                                       {
                                           throw IOException( "the capsule cannot be read" );
                                       }
                                       return new SpherePrimitive( 1.0f );
                                   },
                                   []( const UsdPrim & ) { return true; } ),
                               true );

TEST( SceneCacheFileFormatWritingTest, aFailedWriteLeavesTheFileAsItWas )
{
    // The registration runs while the program's statics are initialised, and its expression ends
    // in true, so this confirms that the reader is in place.
    ASSERT_TRUE( g_failingReader );
    TempDir dir;
    const std::string file = dir.file( "shot.scc" );
    SceneInterface::create( file, IndexedIO::Write )->createChild( "old" );
    const std::string before = TestSupport::readBytes( file );
    // Taken while only the old file exists, so that a temporary file left by the failed write
    // would show up as an additional entry.
    const std::vector<std::string> entries = directoryEntries( dir.path() );

    // The fallback entry lets USD treat the unknown type as a capsule, while the host finds the
    // registered reader under the type's own name. The two translate samples supply the times at
    // which the capsule is read.
    const UsdStageRefPtr stage = ConverterTesting::stageFromText( R"((
    fallbackPrimTypes = { token[] SceneCacheFileFormatTestCapsule = ["Capsule"] }
)
def Xform "a"
{
    double3 xformOp:translate.timeSamples = { 0: (0, 0, 0), 24: (1, 0, 0) }
    uniform token[] xformOpOrder = ["xformOp:translate"]
    def SceneCacheFileFormatTestCapsule "c"
    {
    }
}
)" );
    // The reader's exception passes out through Export instead of becoming a false return, so
    // callers of a failing write have to expect a throw.
    EXPECT_THROW( stage->GetRootLayer()->Export( file ), IOException );
    EXPECT_EQ( TestSupport::readBytes( file ), before );
    EXPECT_EQ( directoryEntries( dir.path() ), entries );
    // Loads the old file through the shared scenes and keeps it open in this local, so that the
    // replacement below happens while a reader still holds the old contents.
    const ConstSceneInterfacePtr old = SharedSceneInterfaces::get( file );
    EXPECT_EQ( childNames( old ), SceneInterface::NameList( { "old" } ) );

    // Without the failing time the same layer writes, and replaces the file
    // for readers of the shared scenes too.
    stage->GetRootLayer()->EraseTimeSample( SdfPath( "/a.xformOp:translate" ), 24 );
    ASSERT_TRUE( stage->GetRootLayer()->Export( file ) );
    EXPECT_EQ( directoryEntries( dir.path() ), entries );
    // The old scene is still held above, yet a new request for the path must give the new
    // contents, not the scene already loaded.
    EXPECT_EQ( childNames( SharedSceneInterfaces::get( file ) ), SceneInterface::NameList( { "a" } ) );
}

TEST( SceneCacheFileFormatWritingTest, anUnwritableDestinationIsReported )
{
    TempDir dir;
    const std::string file = dir.file( "missing/shot.scc" );
    const UsdStageRefPtr stage = ConverterTesting::stageFromText( "def Xform \"a\"\n{\n}\n" );
    // The parent directory does not exist. The write has to fail with an exception, and the check
    // below makes sure it does not create the directory on the way.
    EXPECT_THROW( stage->GetRootLayer()->Export( file ), IOException );
    EXPECT_FALSE( std::filesystem::exists( dir.path() / "missing" ) );
}

} // namespace

namespace
{

// Does for one attribute what transformTimes does for transforms. An attribute without samples
// gives an empty list.
std::vector<double> attributeTimes( const SampledSceneInterface &scene, const SceneInterface::Name &name )
{
    std::vector<double> result;
    for( std::size_t i = 0; i < scene.numAttributeSamples( name ); ++i )
    {
        result.push_back( scene.attributeSampleTime( name, i ) );
    }
    return result;
}

// A shot layer without a range of its own whose animation comes from a
// sublayer and from a referenced scene cache: written at every time the
// composed stage has samples at, as USD lists them.
TEST( SceneCacheFileFormatWritingTest, animationFromSublayersAndReferencesIsWritten )
{
    TempDir dir;
    const std::string cacheFile = dir.file( "anim.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( cacheFile, IndexedIO::Write );
        SceneInterfacePtr moving = root->createChild( "moving" );
        // At 24 frames a second these are 1.25 s and 1.5 s, clear of the frames 10 and 20 used in
        // the sublayer, so each time can be traced to its source.
        for( int frame : { 30, 36 } )
        {
            moving->writeTransform( transformData( frame ).get(), frame / 24.0 );
        }
    }
    const std::string sublayer = dir.file( "anim.usda" );
    {
        std::ofstream( sublayer ) << R"(#usda 1.0
def Xform "a"
{
    double3 xformOp:translate.timeSamples = { 10: (1, 0, 0), 20: (2, 0, 0) }
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
)";
    }
    const std::string shot = dir.file( "shot.usda" );
    {
        std::ofstream( shot ) << R"(#usda 1.0
(
    subLayers = [@./anim.usda@]
)
def Xform "b" (
    prepend references = @./anim.scc@</__TAMRELUSD_ROOT/moving>
)
{
}
)";
    }
    const UsdStageRefPtr stage = UsdStage::Open( shot );
    ASSERT_TRUE( stage );
    // With no range on the stage, the writer cannot step through frames from start to end and has
    // to find the times from the samples themselves.
    EXPECT_FALSE( stage->HasAuthoredTimeCodeRange() );
    // The set both orders the times and removes duplicates, since several attributes can have a
    // sample at the same time.
    std::set<double> composed;
    for( const UsdPrim &prim : stage->Traverse() )
    {
        for( const UsdAttribute &a : prim.GetAttributes() )
        {
            std::vector<double> times;
            a.GetTimeSamples( &times );
            composed.insert( times.begin(), times.end() );
        }
    }
    // Frames 10 and 20 come from the sublayer, 30 and 36 from the referenced cache. Neither pair
    // is in the shot layer, so a writer looking at that layer alone would find no times.
    ASSERT_EQ( composed, std::set<double>( { 10, 20, 30, 36 } ) );

    const std::string out = dir.file( "out.scc" );
    ASSERT_TRUE( stage->GetRootLayer()->Export( out ) );
    std::vector<double> expected;
    for( double t : composed )
    {
        expected.push_back( t / 24 );
    }
    const ConstSceneInterfacePtr cache = SharedSceneInterfaces::get( out );
    for( const char *name : { "a", "b" } )
    {
        // Each location is written at all four times, although each has samples of its own at only
        // two of them.
        EXPECT_EQ( transformTimes( cache->child( name ) ), expected ) << name;
        for( double t : composed )
        {
            GfMatrix4d m;
            bool resets = false;
            // USD's own evaluation supplies the expected value where a prim has no sample. Prim
            // "a", for instance, holds its last value, x = 2, at frames 30 and 36.
            ASSERT_TRUE( UsdGeomXformable( stage->GetPrimAtPath( SdfPath( std::string( "/" ) + name ) ) )
                             .GetLocalTransformation( &m, &resets, t ) );
            const Imath::M44d hostMatrix = cache->child( name )->readTransformAsMatrix( t / 24 );
            // The host matrix is handed over as its 4 by 4 array of doubles and the comparison is
            // exact, so element order and precision both have to match.
            EXPECT_EQ( GfMatrix4d( hostMatrix.x ), m ) << name << " at " << t;
        }
    }
}

// A scene cache through its layer and back keeps its frames: a value that
// does not change (a visibility it does not have) is no sample at a frame 0
// the cache never had.
TEST( SceneCacheFileFormatWritingTest, aSceneCacheWrittenAgainKeepsItsFrames )
{
    TempDir dir;
    const std::string file = dir.file( "frames.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        SceneInterfacePtr moving = root->createChild( "moving" );
        SceneInterfacePtr blinking = root->createChild( "blinking" );
        // The frames start at 1, not 0, so a sample added at frame 0 would be noticed. The end,
        // frame 41, falls between whole seconds.
        for( int frame = 1; frame <= 41; ++frame )
        {
            moving->writeTransform( transformData( frame ).get(), frame / 24.0 );
            // Visible on odd frames and hidden on even ones, so the value changes at each frame
            // and a sample shifted by one frame would read wrongly.
            blinking->writeAttribute( SceneInterface::visibilityName, make<BoolData>( frame % 2 ).get(), frame / 24.0 );
        }
        // Has neither transform nor visibility of its own, so a visibility sample found on it in
        // the copy could only have been made up on the way.
        root->createChild( "still" );
    }
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
    ASSERT_TRUE( layer );
    const std::string copy = dir.file( "copy.scc" );
    ASSERT_TRUE( layer->Export( copy ) );

    const auto source =
        runTimeCast<const SampledSceneInterface>( SharedSceneInterfaces::get( file )->child( "moving" ) );
    const ConstSceneInterfacePtr written = SharedSceneInterfaces::get( copy );
    EXPECT_EQ( transformTimes( written->child( "moving" ) ), transformTimes( source ) );
    const auto blinking = runTimeCast<const SampledSceneInterface>( written->child( "blinking" ) );
    const auto sourceBlinking =
        runTimeCast<const SampledSceneInterface>( SharedSceneInterfaces::get( file )->child( "blinking" ) );
    EXPECT_EQ( attributeTimes( *blinking, SceneInterface::visibilityName ),
               attributeTimes( *sourceBlinking, SceneInterface::visibilityName ) );
    // The times alone do not show that the right values sit at them, so each sample is compared
    // with its source too.
    for( double t : attributeTimes( *sourceBlinking, SceneInterface::visibilityName ) )
    {
        EXPECT_TRUE( blinking->readAttribute( SceneInterface::visibilityName, t )
                         ->isEqualTo( sourceBlinking->readAttribute( SceneInterface::visibilityName, t ).get() ) )
            << t;
    }
    const auto still = runTimeCast<const SampledSceneInterface>( written->child( "still" ) );
    EXPECT_EQ( still->numAttributeSamples( SceneInterface::visibilityName ), 0u );
    // Opens the copy as a layer once more. A stray sample at frame 0 anywhere in it would pull the
    // start back from 1 to 0.
    EXPECT_EQ( SdfLayer::FindOrOpen( copy )->GetStartTimeCode(), 1.0 );
}

// A link written to a linked scene cache names the file the reference
// names, found from the layer that holds it, whatever the working directory.
TEST( SceneCacheFileFormatWritingTest, linksAreFoundFromTheirLayer )
{
    TempDir dir;
    std::filesystem::create_directories( dir.path() / "assets" );
    std::filesystem::create_directories( dir.path() / "shots" );
    const std::string geoFile = ( dir.path() / "assets" / "geo.scc" ).string();
    {
        SceneInterfacePtr root = SceneInterface::create( geoFile, IndexedIO::Write );
        root->createChild( "geo" )
            ->createChild( "points" )
            ->writeObject( make<PointsPrimitive>( new V3fVectorData( { Imath::V3f( 4, 0, 0 ) } ) ).get(), 0.0 );
    }
    const std::string shot = ( dir.path() / "shots" / "shot.usda" ).string();
    {
        // The path is relative to the shots directory, not to the output file or the working
        // directory, so the writer has to resolve it against this layer before storing the link.
        std::ofstream( shot ) << R"(#usda 1.0
def Xform "linked" (
    prepend references = @../assets/geo.scc@</__TAMRELUSD_ROOT/geo>
)
{
}
)";
    }
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( shot );
    ASSERT_TRUE( layer );
    const std::string out = dir.file( "out.lscc" );
    MessageCapture messages;
    ASSERT_TRUE( sceneCacheFormat()->WriteToFile( *layer, out ) );
    EXPECT_TRUE( messages.messages().empty() ) << messages.texts()[0];

    const ConstSceneInterfacePtr written = new SceneCache( out, IndexedIO::Read );
    const auto fileName = runTimeCast<const StringData>(
        written->child( "linked" )->readAttribute( LinkedScene::fileNameLinkAttribute, 0 ) );
    ASSERT_TRUE( fileName );
    // Asks whether both paths lead to the same file rather than comparing their text, so a path
    // that still goes through "shots/.." is accepted.
    EXPECT_TRUE( std::filesystem::equivalent( fileName->readable(), geoFile ) ) << fileName->readable();
    const ConstSceneInterfacePtr linked = new LinkedScene( out, IndexedIO::Read );
    const auto points = runTimeCast<const PointsPrimitive>( linked->scene( { "linked", "points" } )->readObject( 0 ) );
    ASSERT_TRUE( points );
    EXPECT_EQ( points->variableData<V3fVectorData>( "P" )->readable()[0], Imath::V3f( 4, 0, 0 ) );
}

// The tags a stage makes from its prims' types are not written as tags.
TEST( SceneCacheFileFormatWritingTest, tagsTheStageComputesAreNotWritten )
{
    TempDir dir;
    // The explicitOnly rule keeps membership to the camera itself, which should therefore be the
    // one location tagged "hero".
    const UsdStageRefPtr stage = ConverterTesting::stageFromText( R"(
def Xform "shot" (
    prepend apiSchemas = ["CollectionAPI:hero"]
)
{
    uniform token collection:hero:expansionRule = "explicitOnly"
    rel collection:hero:includes = </shot/camera>
    def Camera "camera"
    {
    }
}
)" );
    const ConstSceneInterfacePtr usdRoot = new TamrelUSD::USDScene( stage, IndexedIO::Read );
    const ConstSceneInterfacePtr usdCamera = usdRoot->scene( { "shot", "camera" } );
    // Makes sure the stage does compute a tag for the camera. Without this, its absence from the
    // written file would prove nothing.
    ASSERT_TRUE( usdCamera->hasTag( "__cameras", SceneInterface::LocalTag ) );

    const std::string out = dir.file( "tags.scc" );
    ASSERT_TRUE( stage->GetRootLayer()->Export( out ) );
    const ConstSceneInterfacePtr camera = SharedSceneInterfaces::get( out )->scene( { "shot", "camera" } );
    // The exact list rules out "__cameras". The authored collection stays, and the object type tag
    // is added by the host for the camera it holds.
    EXPECT_EQ( tags( camera ), SceneInterface::NameList( { "ObjectType:Camera", "hero" } ) );
}

// A USD layer 2,000 prims deep, its deepest prim in a collection of the
// top one, written as a scene cache on a thread whose stack holds far fewer
// levels of a writer (or a reading of sets) that calls itself per level:
// every level is written, and the deepest carries the tag.
TEST( SceneCacheFileFormatWritingTest, aDeepLayerIsWrittenWithoutAStackOfItsDepth )
{
    const int depth = 2000;
    TempDir dir;
    // In memory: USD's own writers take fewer levels of nesting (text) or
    // time that grows with the square of the depth (binary).
    const SdfLayerRefPtr layer = SdfLayer::CreateAnonymous( "deep.usda" );
    SdfPrimSpecHandle prim = layer->GetPseudoRoot();
    for( int level = 0; level < depth; ++level )
    {
        // Each prim is created under the previous one, so after the loop the handle refers to the
        // deepest, l1999, whose path is the collection's target below.
        prim = SdfPrimSpec::New( prim, "l" + std::to_string( level ), SdfSpecifierDef, "Xform" );
    }
    {
        // The stage is needed only to author the collection into the layer, and the block releases
        // it before the export.
        const UsdStageRefPtr stage = UsdStage::Open( layer );
        UsdCollectionAPI::Apply( stage->GetPrimAtPath( SdfPath( "/l0" ) ), TfToken( "deep" ) )
            .CreateIncludesRel()
            .AddTarget( prim->GetPath() );
    }
    const std::string file = dir.file( "deep.scc" );
    bool exported = false;
    // The result leaves the lambda through a captured variable, since a failed ASSERT inside it
    // would return from the lambda alone and not from the test. A stack size of 1,048,576 shared
    // over 2,000 levels leaves about 524 for each.
    onSmallStack( 1 << 20, [&] { exported = layer->Export( file ); } );
    ASSERT_TRUE( exported );
    ConstSceneInterfacePtr location = SceneInterface::create( file, IndexedIO::Read );
    // Walks down one child at a time and stops at the first level that is missing or has an
    // unexpected sibling, reporting its number.
    for( int level = 0; level < depth; ++level )
    {
        ASSERT_EQ( childNames( location ), SceneInterface::NameList( { "l" + std::to_string( level ) } ) ) << level;
        location = location->child( "l" + std::to_string( level ) );
    }
    EXPECT_TRUE( childNames( location ).empty() );
    // After 2,000 steps the location is l1999. It holds no object, so "deep" stands without an
    // object type tag beside it.
    EXPECT_EQ( tags( location ), SceneInterface::NameList( { "deep" } ) );
}

} // namespace
