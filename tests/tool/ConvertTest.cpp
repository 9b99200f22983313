// convert: round trips between scene caches and USD compared location by
// location, the times copied, and what a failed run leaves behind.
#include "SceneCompare.h"
#include "SceneFixtures.h"
#include "ToolRunner.h"
#include "UsdTestAssets.h"

#include "Tamrel/TypedData.h"

#include "TamrelScene/Camera.h"
#include "TamrelScene/SampledSceneInterface.h"
#include "TamrelScene/SceneCache.h"

#include <pxr/base/work/threadLimits.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/references.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/imageable.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/metrics.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xform.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pty.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace ToolTest;
using TamrelScene::SceneInterface;

namespace
{

const std::string g_example = TAMREL_EXAMPLES_DIR "/shot.usda";

std::vector<double> frames( std::initializer_list<double> list, double fps = 24.0 )
{
    std::vector<double> result;
    for( double f : list )
    {
        result.push_back( f / fps );
    }
    return result;
}

void convert( const std::vector<std::string> &args )
{
    std::vector<std::string> all = { "convert" };
    all.insert( all.end(), args.begin(), args.end() );
    const ToolResult r = runTool( all );
    ASSERT_EQ( r.status, 0 ) << r.err;
    EXPECT_EQ( r.out, "" );
    EXPECT_EQ( r.err, "" );
}

TamrelScene::ConstSampledSceneInterfacePtr openSampled( const std::string &file, const SceneInterface::Path &path )
{
    const TamrelScene::ConstSceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Read );
    return Tamrel::runTimeCast<const TamrelScene::SampledSceneInterface>( root->scene( path ) );
}

std::vector<double> transformTimes( const std::string &file, const SceneInterface::Path &path )
{
    const auto location = openSampled( file, path );
    std::vector<double> result;
    for( std::size_t i = 0; i < location->numTransformSamples(); ++i )
    {
        result.push_back( location->transformSampleTime( i ) );
    }
    return result;
}

void expectTimes( const std::vector<double> &actual, const std::vector<double> &expected )
{
    ASSERT_EQ( actual.size(), expected.size() ) << ::testing::PrintToString( actual );
    for( std::size_t i = 0; i < actual.size(); ++i )
    {
        EXPECT_NEAR( actual[i], expected[i], 1e-12 ) << i;
    }
}

// USD makes every location name a valid identifier.
std::string usdName( const std::string &name )
{
    std::string result = name;
    for( char &c : result )
    {
        if( !std::isalnum( static_cast<unsigned char>( c ) ) && c != '_' )
        {
            c = '_';
        }
    }
    return result;
}

// Cameras compare by what the host reads of them: USD keeps the
// parameters it has, which need not be every one the cache stored.
std::string compareObjects( const Tamrel::Object &a, const Tamrel::Object &b )
{
    const auto *ca = Tamrel::runTimeCast<const TamrelScene::Camera>( &a );
    const auto *cb = Tamrel::runTimeCast<const TamrelScene::Camera>( &b );
    if( ca && cb )
    {
        const bool same = ca->getProjection() == cb->getProjection() &&
                          ca->getAperture().equalWithAbsError( cb->getAperture(), 1e-5f ) &&
                          std::abs( ca->getFocalLength() - cb->getFocalLength() ) < 1e-5f &&
                          ca->getClippingPlanes() == cb->getClippingPlanes() && ca->getFStop() == cb->getFStop() &&
                          ca->getFocusDistance() == cb->getFocusDistance() && ca->getShutter() == cb->getShutter();
        return same ? "" : "cameras differ";
    }
    return a.isEqualTo( &b ) ? "" : std::string( a.typeName() ) + " objects differ";
}

TEST( Convert, SceneCacheThroughUsdAndBackKeepsEveryLocation )
{
    TempDir dir;
    const std::string cache = dir.file( "shot.scc" );
    writeShotCache( cache );
    for( const char *extension : { ".usda", ".usdc", ".usd" } )
    {
        const std::string usd = dir.file( std::string( "shot" ) + extension );
        const std::string back = dir.file( std::string( "back" ) + extension + ".scc" );
        // A name USD refuses is made valid, with a word.
        const ToolResult toUsd = runTool( { "convert", cache, usd } );
        ASSERT_EQ( toUsd.status, 0 ) << toUsd.err;
        EXPECT_EQ( toUsd.err, "tamrel-usd: warning: USDScene: \"crate-1(a)\" is not a valid USD prim name: written as "
                              "\"/world/crate_1_a_\"\n" );
        convert( { usd, back } );

        CompareOptions options;
        options.times = frames( { 1, 1.5, 2, 3 } );
        options.rename = usdName;
        options.objects = compareObjects;
        // In USD the set "props" is a collection, which is also a tag of
        // its members; the stage adds the tag of its cameras.
        const std::string setAsTag = "/world/crate-1(a): tags [prop] and [prop, props]";
        options.bounds = false;
        EXPECT_EQ( compareFiles( cache, usd, options ),
                   ( std::vector<std::string>{ "/world/camera: tags [] and [__cameras]", setAsTag } ) )
            << extension;
        // Extents are written at each time: the bounds come back whole.
        options.bounds = true;
        EXPECT_EQ( compareFiles( cache, back, options ), ( std::vector<std::string>{ setAsTag } ) ) << extension;
    }
}

TEST( Convert, UsdThroughSceneCacheAndBackKeepsEveryLocation )
{
    TempDir dir;
    const std::string cache = dir.file( "shot.scc" );
    const std::string back = dir.file( "back.usda" );
    convert( { g_example, cache } );
    convert( { cache, back } );

    CompareOptions options;
    options.times = frames( { 1, 2, 12, 23, 24 } );
    options.objects = compareObjects;
    // The cache has no bounds of its own where USD has no extents: it
    // computes them. The tags the stage makes of its cameras and point
    // instancers are not copied: they come from the prims' types.
    options.bounds = false;
    const std::string instancerTag = "/shot/set/trees: tags [props, usd:pointInstancers] and [props]";
    EXPECT_EQ( compareFiles( g_example, cache, options ),
               ( std::vector<std::string>{ instancerTag, "/shot/camera: tags [__cameras] and []" } ) );

    // Back in USD, the point instancer is a point instancer again, placing
    // its prototypes (which inherit no primvars of it); the skeleton root
    // and the skeleton, which hold no object, have no extent of their own
    // (USD bounds the skeleton by its animated joints).
    options.bounds = true;
    std::vector<std::string> expected;
    for( const char *time : { "0.0416667", "0.0833333", "0.5", "0.958333", "1" } )
    {
        expected.push_back( std::string( "/shot/character/body: bounds differ at " ) + time );
    }
    for( const char *time : { "0.0416667", "0.0833333", "0.5", "0.958333", "1" } )
    {
        expected.push_back( std::string( "/shot/character/body/skel: bounds differ at " ) + time );
    }
    EXPECT_EQ( compareFiles( g_example, back, options ), expected );
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( back );
    ASSERT_TRUE( layer );
    EXPECT_EQ( layer->GetPrimAtPath( SdfPath( "/shot/set/trees" ) )->GetTypeName(), TfToken( "PointInstancer" ) );
    // Y up now, and said so: the turn of the Z-up source is in the
    // top-level transform.
    const UsdStageRefPtr stage = UsdStage::Open( back );
    EXPECT_TRUE( stage->HasAuthoredMetadata( UsdGeomTokens->upAxis ) );
    EXPECT_EQ( UsdGeomGetStageUpAxis( stage ), UsdGeomTokens->y );
}

TEST( Convert, SampledSourcesKeepTheirOwnSampleTimes )
{
    TempDir dir;
    const std::string cache = dir.file( "shot.scc" );
    const std::string copy = dir.file( "copy.scc" );
    writeShotCache( cache );
    convert( { cache, copy } );
    expectTimes( transformTimes( copy, { "world" } ), frames( { 1, 2, 3 } ) );
    expectTimes( transformTimes( copy, { "world", "character" } ), frames( { 1 } ) );
    expectTimes( transformTimes( copy, { "world", "crate-1(a)" } ), {} );
    const auto ground = openSampled( copy, { "world", "set", "ground" } );
    ASSERT_EQ( ground->numObjectSamples(), 2u );
    EXPECT_NEAR( ground->objectSampleTime( 1 ), 2.0 / 24.0, 1e-12 );
    const auto world = openSampled( copy, { "world" } );
    ASSERT_EQ( world->numAttributeSamples( "user:speed" ), 2u );
    EXPECT_NEAR( world->attributeSampleTime( "user:speed", 1 ), 3.0 / 24.0, 1e-12 );

    CompareOptions options;
    options.times = frames( { 0, 1, 1.5, 2, 3, 4 } );
    EXPECT_EQ( compareFiles( cache, copy, options ), std::vector<std::string>() );
    // Sets go along.
    const TamrelScene::ConstSceneInterfacePtr root = SceneInterface::create( copy, Tamrel::IndexedIO::Read );
    EXPECT_TRUE( root->readSet( "props" ).match( std::string( "/world/crate-1(a)" ) ) &
                 Tamrel::PathMatcher::ExactMatch );
}

TEST( Convert, UsdSourcesAreReadAtEveryFrameOfTheirRange )
{
    TempDir dir;
    const std::string cache = dir.file( "shot.scc" );
    convert( { g_example, cache } );
    std::vector<double> everyFrame;
    for( int f = 1; f <= 24; ++f )
    {
        everyFrame.push_back( f / 24.0 );
    }
    expectTimes( transformTimes( cache, { "shot", "character" } ), everyFrame );
    // What does not change is written once.
    expectTimes( transformTimes( cache, { "shot", "set", "crate" } ), frames( { 1 } ) );
    EXPECT_EQ( openSampled( cache, { "shot", "set", "crate" } )->numObjectSamples(), 1u );
    EXPECT_EQ( openSampled( cache, { "shot", "character", "body", "arm" } )->numObjectSamples(), 24u );
    EXPECT_EQ(
        Tamrel::runTimeCast<const TamrelScene::SceneCache>( SceneInterface::create( cache, Tamrel::IndexedIO::Read ) )
            ->frameRate(),
        24.0f );
}

TEST( Convert, TimesAndFramesChooseTheSamples )
{
    TempDir dir;
    struct Case
    {
        std::vector<std::string> args;
        std::vector<double> times;
    };
    const std::vector<Case> cases = {
        { { "--frames", "1:24:4" }, frames( { 1, 5, 9, 13, 17, 21 } ) },
        { { "--frames", "2:3:0.5" }, frames( { 2, 2.5, 3 } ) },
        { { "--time", "0.5", "--time", "0.25", "--time", "0.5" }, { 0.25, 0.5 } },
        { { "--frames", "12:12", "--time", "0" }, { 0.0, 0.5 } },
        { { "--frame", "12", "--frame", "1", "--frame", "12" }, frames( { 1, 12 } ) },
        { { "--frame", "6", "--time", "0.5", "--frames", "20:22" }, frames( { 6, 12, 20, 21, 22 } ) },
    };
    for( const Case &c : cases )
    {
        const std::string out = dir.file( "out.scc" );
        std::vector<std::string> args = { g_example, out, "--force" };
        args.insert( args.end(), c.args.begin(), c.args.end() );
        convert( args );
        expectTimes( transformTimes( out, { "shot", "character" } ), c.times );
    }
}

// A stage whose authored range holds more frames than one run copies is
// refused with the count, as --frames refuses such a range, and nothing is
// written; --frames then chooses the frames to copy.
TEST( Convert, AnAuthoredRangeTooLongToCopyIsRefusedNotCut )
{
    TempDir dir;
    const std::string usd = dir.file( "long.usda" );
    writeFile( usd, R"(#usda 1.0
(
    startTimeCode = 1
    endTimeCode = 20000000
)
def Xform "a"
{
    double3 xformOp:translate.timeSamples = { 1: (0, 0, 0), 20000000: (1, 0, 0) }
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
)" );
    for( const char *extension : { ".scc", ".usda" } )
    {
        const std::string out = dir.file( std::string( "out" ) + extension );
        const ToolResult r = runTool( { "convert", usd, out } );
        EXPECT_EQ( r.status, 1 ) << extension;
        EXPECT_EQ( r.err, "tamrel-usd: cannot convert \"" + usd +
                              "\": the stage's time range 1:20000000 gives 20000000 frames, more than the 10000000 "
                              "one copy writes (--frames chooses the frames to copy)\n" );
        EXPECT_EQ( dir.entries(), std::vector<std::string>{ "long.usda" } );
    }
    const std::string chosen = dir.file( "chosen.scc" );
    convert( { usd, chosen, "--frames", "1:3" } );
    expectTimes( transformTimes( chosen, { "a" } ), frames( { 1, 2, 3 } ) );
}

// A copy holds at every whole frame the value USD gives there, for values
// held from one frame to the next (an int, the visibility), at the usual
// frame rates, frames 0 to 2000: the seconds of a frame times the rate can
// fall a hair short of the frame, where the frame before holds.
TEST( Convert, HeldValuesAreCopiedAtEveryFrame )
{
    TempDir dir;
    const int lastFrame = 2000;
    for( const double rate : { 24000.0 / 1001.0, 24.0, 25.0, 30.0, 48.0 } )
    {
        SCOPED_TRACE( rate );
        const std::string usd = dir.file( "held.usda" );
        std::filesystem::remove( usd );
        {
            const UsdStageRefPtr stage = UsdStage::CreateNew( usd );
            stage->SetTimeCodesPerSecond( rate );
            stage->SetStartTimeCode( 0 );
            stage->SetEndTimeCode( lastFrame );
            const UsdPrim prim = stage->DefinePrim( SdfPath( "/a" ), TfToken( "Xform" ) );
            const UsdAttribute frame = prim.CreateAttribute( TfToken( "user:frame" ), SdfValueTypeNames->Int, true );
            const UsdAttribute visibility = UsdGeomImageable( prim ).CreateVisibilityAttr();
            for( int f = 0; f <= lastFrame; ++f )
            {
                frame.Set( f * 7 % 11, UsdTimeCode( f ) );
                visibility.Set( f % 3 ? UsdGeomTokens->inherited : UsdGeomTokens->invisible, UsdTimeCode( f ) );
            }
            stage->GetRootLayer()->Save();
        }
        const std::string cache = dir.file( "held.scc" );
        convert( { usd, cache, "--force", "--quiet" } );

        const UsdStageRefPtr stage = UsdStage::Open( usd );
        const UsdPrim prim = stage->GetPrimAtPath( SdfPath( "/a" ) );
        const TamrelScene::ConstSceneInterfacePtr copy =
            SceneInterface::create( cache, Tamrel::IndexedIO::Read )->scene( { "a" } );
        int wrong = 0;
        for( int f = 0; f <= lastFrame && wrong < 5; ++f )
        {
            int expected = -1;
            prim.GetAttribute( TfToken( "user:frame" ) ).Get( &expected, UsdTimeCode( f ) );
            const bool visible =
                UsdGeomImageable( prim ).ComputeVisibility( UsdTimeCode( f ) ) != UsdGeomTokens->invisible;
            const auto value =
                Tamrel::runTimeCast<const Tamrel::IntData>( copy->readAttribute( "user:frame", f / rate ) );
            const auto shown = Tamrel::runTimeCast<const Tamrel::BoolData>(
                copy->readAttribute( SceneInterface::visibilityName, f / rate ) );
            ASSERT_TRUE( value && shown ) << f;
            if( value->readable() != expected || shown->readable() != visible )
            {
                ++wrong;
                ADD_FAILURE() << "frame " << f << ": " << value->readable() << " " << shown->readable()
                              << " where USD has " << expected << " " << visible;
            }
        }
    }
}

// A stage of groups in groups, each varying in its own way over 80 frames
// (more than one run of times the copy reads at once): transforms moving
// or still, points deforming or not, an attribute that holds its first
// value until frame 70 and then changes, visibility toggled, meshes whose
// corners warn, tags and a set.
std::string readAheadStage( const TempDir &dir )
{
    const std::string usd = dir.file( "many.usda" );
    const UsdStageRefPtr stage = UsdStage::CreateNew( usd );
    stage->SetStartTimeCode( 1 );
    stage->SetEndTimeCode( 80 );
    std::vector<SdfPath> tagged;
    for( int g = 0; g < 24; ++g )
    {
        const SdfPath group( "/world/g" + std::to_string( g ) );
        const UsdGeomXform xform = UsdGeomXform::Define( stage, group );
        const UsdGeomXformOp translate = xform.AddTranslateOp();
        for( int f = 1; f <= ( g % 2 ? 1 : 80 ); ++f )
        {
            translate.Set( GfVec3d( g, 0.01 * f * ( g % 4 ), 0 ), UsdTimeCode( f ) );
        }
        const UsdAttribute late =
            xform.GetPrim().CreateAttribute( TfToken( "user:late" ), SdfValueTypeNames->Int, true );
        for( int f = 1; f <= 80; ++f )
        {
            late.Set( f < 70 || g % 3 ? g : g + f, UsdTimeCode( f ) );
        }
        for( int d = 0; d < 3; ++d )
        {
            const SdfPath inner = group.AppendChild( TfToken( "in" + std::to_string( d ) ) );
            UsdGeomXform::Define( stage, inner );
            for( int m = 0; m < 4; ++m )
            {
                const UsdGeomMesh mesh =
                    UsdGeomMesh::Define( stage, inner.AppendChild( TfToken( "m" + std::to_string( m ) ) ) );
                mesh.CreateFaceVertexCountsAttr().Set( VtIntArray{ 4 } );
                mesh.CreateFaceVertexIndicesAttr().Set( VtIntArray{ 0, 1, 2, 3 } );
                const UsdAttribute points = mesh.CreatePointsAttr();
                for( int f = 1; f <= ( ( g + m ) % 3 ? 1 : 80 ); f += 3 )
                {
                    const float s = 1.0f + 0.01f * static_cast<float>( f + m );
                    points.Set( VtVec3fArray{ { 0, 0, 0 }, { s, 0, 0 }, { s, s, 0 }, { 0, s, 0 } }, UsdTimeCode( f ) );
                }
                if( ( g + d + m ) % 7 == 0 )
                {
                    // A corner the mesh lacks: a warning that names the mesh.
                    mesh.CreateCornerIndicesAttr().Set( VtIntArray{ 9 } );
                    mesh.CreateCornerSharpnessesAttr().Set( VtFloatArray{ 1.0f } );
                }
                if( m == 1 )
                {
                    const UsdAttribute visibility = mesh.CreateVisibilityAttr();
                    for( int f = 1; f <= 80; f += 11 )
                    {
                        visibility.Set( f % 2 ? UsdGeomTokens->inherited : UsdGeomTokens->invisible, UsdTimeCode( f ) );
                    }
                }
                if( ( g + m ) % 5 == 0 )
                {
                    tagged.push_back( mesh.GetPath() );
                }
            }
        }
    }
    UsdCollectionAPI collection =
        UsdCollectionAPI::Apply( stage->GetPrimAtPath( SdfPath( "/world" ) ), TfToken( "picked" ) );
    for( const SdfPath &path : tagged )
    {
        collection.IncludePath( path );
    }
    stage->GetRootLayer()->Save();
    return usd;
}

// Without the message of USD's thread limit, which goes to standard error
// when it is set.
std::string withoutLimitBanner( const std::string &err )
{
    std::string result;
    std::size_t start = 0;
    while( start < err.size() )
    {
        std::size_t end = err.find( '\n', start );
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr( start, end - start );
        if( line.compare( 0, 2, "##" ) != 0 && line.find( "PXR_WORK_THREAD_LIMIT" ) == std::string::npos )
        {
            result += line;
        }
        start = end;
    }
    return result;
}

// The locations are read ahead on as many threads as USD's limit allows
// while one thread writes: the files written, and the messages, are those
// of the conversion on one thread, into every format and from both kinds
// of source.
TEST( Convert, ReadingAheadOnManyThreadsWritesWhatOneThreadWrites )
{
    // The threads tested are the tool's, in processes of their own. In this
    // one, USD's own work (building the stage, reading it back) stays on
    // this thread: the thread sanitizer cannot see the hand-overs between
    // TBB's workers, which are not built with it.
    struct SerialUsdWork
    {
        SerialUsdWork() : limit( WorkGetConcurrencyLimit() ) { WorkSetConcurrencyLimit( 1 ); }
        ~SerialUsdWork() { WorkSetConcurrencyLimit( limit ); }
        const unsigned limit;
    } serialUsdWork;
    TempDir dir;
    const std::string usd = readAheadStage( dir );
    const std::string cache = dir.file( "many.scc" );
    ASSERT_EQ( runTool( { "convert", usd, cache, "--quiet" } ).status, 0 );
    for( const std::string &source : { usd, cache } )
    {
        for( const char *extension : { ".scc", ".usda", ".usdc" } )
        {
            SCOPED_TRACE( source + " to " + extension );
            std::string serial;
            std::string serialErr;
            for( const char *threads : { "1", "3", "8" } )
            {
                const std::string out =
                    dir.file( ( source == usd ? "fromUsd" : "fromCache" ) + std::string( threads ) + extension );
                const ToolResult r = runProgram( TAMREL_USD_TOOL, { "convert", source, out, "--quiet" },
                                                 { std::string( "PXR_WORK_THREAD_LIMIT=" ) + threads } );
                ASSERT_EQ( r.status, 0 ) << r.err;
                const std::string written = readFile( out );
                const std::string err = withoutLimitBanner( r.err );
                if( serial.empty() )
                {
                    serial = written;
                    serialErr = err;
                    ASSERT_FALSE( serial.empty() );
                    if( source == usd )
                    {
                        EXPECT_NE( err.find( "Ignoring invalid corners on \"/world/g0/in0/m0\"" ), std::string::npos )
                            << err;
                    }
                    continue;
                }
                EXPECT_TRUE( written == serial ) << threads << " threads wrote another file";
                EXPECT_EQ( err, serialErr ) << threads << " threads";
            }
        }
    }

    // What the copy holds at every frame is USD's answer there, for the
    // attribute that changes only after the first run of times and for the
    // still and moving transforms (the values held before a change are
    // written too, once it is seen).
    const std::string copy = dir.file( "fromUsd8.scc" );
    const UsdStageRefPtr stage = UsdStage::Open( usd );
    const TamrelScene::ConstSceneInterfacePtr root = SceneInterface::create( copy, Tamrel::IndexedIO::Read );
    for( const int g : { 0, 1, 3, 6 } )
    {
        const std::string name = "g" + std::to_string( g );
        const UsdPrim prim = stage->GetPrimAtPath( SdfPath( "/world/" + name ) );
        const TamrelScene::ConstSceneInterfacePtr location = root->scene( { "world", name } );
        for( int f = 1; f <= 80; ++f )
        {
            int expected = -1;
            prim.GetAttribute( TfToken( "user:late" ) ).Get( &expected, UsdTimeCode( f ) );
            const auto value =
                Tamrel::runTimeCast<const Tamrel::IntData>( location->readAttribute( "user:late", f / 24.0 ) );
            ASSERT_TRUE( value ) << name << " frame " << f;
            EXPECT_EQ( value->readable(), expected ) << name << " frame " << f;
            GfMatrix4d transform;
            bool resets = false;
            UsdGeomXformable( prim ).GetLocalTransformation( &transform, &resets, UsdTimeCode( f ) );
            EXPECT_EQ( location->readTransformAsMatrix( f / 24.0 ).translation().y, transform.ExtractTranslation()[1] )
                << name << " frame " << f;
        }
    }
}

TEST( Convert, FrameRateOfTheSourceIsKept )
{
    TempDir dir;
    const std::string cache = dir.file( "thirty.scc" );
    {
        TamrelScene::SceneCachePtr root = new TamrelScene::SceneCache( cache, Tamrel::IndexedIO::Write );
        root->setFrameRate( 30.0f );
        TamrelScene::SceneInterfacePtr a = root->createChild( "a" );
        for( int f = 30; f <= 60; f += 30 )
        {
            Imath::M44d m;
            m.setTranslation( Imath::V3d( f, 0, 0 ) );
            Tamrel::M44dDataPtr data = new Tamrel::M44dData( m );
            a->writeTransform( data.get(), f / 30.0 );
        }
        root->close();
    }
    const std::string usd = dir.file( "thirty.usda" );
    convert( { cache, usd } );
    const UsdStageRefPtr stage = UsdStage::Open( usd );
    ASSERT_TRUE( stage );
    EXPECT_EQ( stage->GetTimeCodesPerSecond(), 30.0 );
    EXPECT_EQ( stage->GetStartTimeCode(), 30.0 );
    EXPECT_EQ( stage->GetEndTimeCode(), 60.0 );
    std::vector<double> samples;
    stage->GetPrimAtPath( SdfPath( "/a" ) ).GetAttribute( TfToken( "xformOp:transform" ) ).GetTimeSamples( &samples );
    EXPECT_EQ( samples, ( std::vector<double>{ 30.0, 60.0 } ) );

    // Frames are counted at the source's rate.
    const std::string frame45 = dir.file( "frame45.scc" );
    convert( { usd, frame45, "--frames", "45:45" } );
    expectTimes( transformTimes( frame45, { "a" } ), { 1.5 } );
    EXPECT_EQ(
        Tamrel::runTimeCast<const TamrelScene::SceneCache>( SceneInterface::create( frame45, Tamrel::IndexedIO::Read ) )
            ->frameRate(),
        30.0f );
}

// The union of the time samples of every attribute of the composed stage,
// as USD gives them.
std::vector<double> composedTimeSamples( const UsdStageRefPtr &stage )
{
    std::set<double> all;
    for( const UsdPrim &prim : stage->Traverse( UsdTraverseInstanceProxies() ) )
    {
        for( const UsdAttribute &attribute : prim.GetAttributes() )
        {
            std::vector<double> times;
            attribute.GetTimeSamples( &times );
            all.insert( times.begin(), times.end() );
        }
    }
    return std::vector<double>( all.begin(), all.end() );
}

// A stage without a time range (a shot layer that only references its
// animation) is copied at the time samples of the composed stage, layer
// offsets included; one with none at all at time 0.
TEST( Convert, StageWithoutTimeRangeIsCopiedAtItsComposedTimeSamples )
{
    TempDir dir;
    writeFile( dir.file( "anim.usda" ), "#usda 1.0\n"
                                        "def Xform \"a\"\n{\n"
                                        "    double3 xformOp:translate.timeSamples = { 0: (0, 0, 0), 48: (2, 0, 0) }\n"
                                        "    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n}\n" );
    writeFile( dir.file( "shot.usda" ), "#usda 1.0\n"
                                        "def Xform \"a\" ( references = @anim.usda@</a> (offset = 10) )\n{\n}\n" );
    writeFile( dir.file( "still.usda" ), "#usda 1.0\ndef Xform \"a\"\n{\n    double3 xformOp:translate = (1, 0, 0)\n"
                                         "    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n}\n" );
    for( const char *name : { "anim.usda", "shot.usda", "still.usda" } )
    {
        SCOPED_TRACE( name );
        const std::string usd = dir.file( name );
        const std::string cache = usd + ".scc";
        convert( { usd, cache } );
        std::vector<double> expected;
        std::vector<double> codes;
        UsdStage::Open( usd )
            ->GetPrimAtPath( SdfPath( "/a" ) )
            .GetAttribute( TfToken( "xformOp:translate" ) )
            .GetTimeSamples( &codes );
        for( const double code : codes )
        {
            expected.push_back( code / 24.0 );
        }
        expectTimes( transformTimes( cache, { "a" } ), expected.empty() ? std::vector<double>{ 0.0 } : expected );
    }
    EXPECT_EQ( transformTimes( dir.file( "shot.usda.scc" ), { "a" } ).back(), 58.0 / 24.0 );
}

// OpenUSD's own value-clip stages have no time range: their copies span the
// times USD finds samples at through the clips.
TEST( Convert, ValueClipStagesAreCopiedAtTheirClipTimes )
{
    std::string reason;
    const std::string clips = TestSupport::usdTestAsset( "pxr/usd/usd/testenv/testUsdValueClips", reason );
    if( clips.empty() )
    {
        GTEST_SKIP() << reason;
    }
    TempDir dir;
    for( const char *name : { "multiclip/root.usda", "layerOffsets/root.usda", "basic/root.usda" } )
    {
        SCOPED_TRACE( name );
        const std::string source = clips + "/" + name;
        const UsdStageRefPtr stage = UsdStage::Open( source );
        ASSERT_TRUE( stage );
        ASSERT_FALSE( stage->HasAuthoredTimeCodeRange() );
        const std::vector<double> samples = composedTimeSamples( stage );
        ASSERT_FALSE( samples.empty() );
        const std::string out = dir.file( "copy.usda" );
        const ToolResult r = runTool( { "convert", source, out, "--force", "--quiet" } );
        ASSERT_EQ( r.status, 0 ) << r.err;
        const UsdStageRefPtr copy = UsdStage::Open( out );
        EXPECT_EQ( copy->GetStartTimeCode(), samples.front() );
        EXPECT_EQ( copy->GetEndTimeCode(), samples.back() );
    }
}

// A USD copy says what it is: Y up, as the host turned it, with the units
// and the default prim of a USD source, so that references to the copy land
// where references to the source did.
TEST( Convert, UsdOutputKeepsTheUnitsAndDefaultPrimOfTheSource )
{
    TempDir dir;
    const std::string source = dir.file( "source.usda" );
    writeFile( source, "#usda 1.0\n( defaultPrim = \"world\"\n  metersPerUnit = 1\n  upAxis = \"Z\" )\n"
                       "def Xform \"other\"\n{\n}\n"
                       "def Xform \"world\"\n{\n    def Xform \"a\"\n    {\n    }\n}\n" );
    for( const char *extension : { ".usda", ".usdc" } )
    {
        SCOPED_TRACE( extension );
        const std::string out = dir.file( std::string( "out" ) + extension );
        convert( { source, out } );
        const UsdStageRefPtr stage = UsdStage::Open( out );
        ASSERT_TRUE( stage );
        EXPECT_TRUE( UsdGeomStageHasAuthoredMetersPerUnit( stage ) );
        EXPECT_EQ( UsdGeomGetStageMetersPerUnit( stage ), 1.0 );
        EXPECT_TRUE( stage->HasAuthoredMetadata( UsdGeomTokens->upAxis ) );
        EXPECT_EQ( UsdGeomGetStageUpAxis( stage ), UsdGeomTokens->y );
        EXPECT_EQ( stage->GetDefaultPrim().GetPath(), SdfPath( "/world" ) );

        // A reference without a prim path reaches the default prim.
        const UsdStageRefPtr user = UsdStage::CreateInMemory();
        const UsdPrim ref = user->DefinePrim( SdfPath( "/ref" ) );
        ref.GetReferences().AddReference( out );
        EXPECT_TRUE( user->GetPrimAtPath( SdfPath( "/ref/a" ) ) );
    }

    // A default prim deeper down keeps its path; one left out by the mask
    // is not carried, with a warning, and the copy names none that is not
    // there.
    const std::string deep = dir.file( "deep.usda" );
    writeFile( deep, "#usda 1.0\n( defaultPrim = \"/world/a\" )\n"
                     "def Xform \"world\"\n{\n    def Xform \"a\"\n    {\n    }\n}\n"
                     "def Xform \"other\"\n{\n}\n" );
    convert( { deep, dir.file( "deep-out.usda" ) } );
    EXPECT_EQ( UsdStage::Open( dir.file( "deep-out.usda" ) )->GetDefaultPrim().GetPath(), SdfPath( "/world/a" ) );

    const std::string masked = dir.file( "masked.usda" );
    const ToolResult r = runTool( { "convert", deep, masked, "--mask", "/other", "--quiet" } );
    ASSERT_EQ( r.status, 0 ) << r.err;
    EXPECT_EQ( r.err, "tamrel-usd: warning: the default prim \"/world/a\" of \"" + deep + "\" is not written to \"" +
                          masked + "\" (it is outside the mask)\n" );
    const UsdStageRefPtr maskedStage = UsdStage::Open( masked );
    ASSERT_TRUE( maskedStage );
    EXPECT_FALSE( maskedStage->GetPrimAtPath( SdfPath( "/world" ) ) );
    if( maskedStage->GetRootLayer()->HasDefaultPrim() )
    {
        EXPECT_TRUE( maskedStage->GetDefaultPrim() );
    }
    EXPECT_EQ( UsdGeomGetStageUpAxis( maskedStage ), UsdGeomTokens->y );
}

TEST( Convert, WritesEveryWritableFormat )
{
    TempDir dir;
    const std::string listing = runTool( { "ls", g_example } ).out;
    for( const char *extension : { ".usd", ".usda", ".usdc", ".scc", ".lscc" } )
    {
        const std::string out = dir.file( std::string( "shot" ) + extension );
        convert( { g_example, out } );
        EXPECT_EQ( runTool( { "ls", out } ).out, listing ) << extension;
    }
    // The linked scene cache is a scene cache.
    const TamrelScene::ConstSceneInterfacePtr linked =
        new TamrelScene::SceneCache( dir.file( "shot.lscc" ), Tamrel::IndexedIO::Read );
    EXPECT_EQ( linked->scene( { "shot", "character" } )->readTransformAsMatrix( 1.0 ),
               SceneInterface::create( g_example, Tamrel::IndexedIO::Read )
                   ->scene( { "shot", "character" } )
                   ->readTransformAsMatrix( 1.0 ) );
}

TEST( Convert, RootDataWithoutAPlaceInUsdIsReported )
{
    TempDir dir;
    const std::string cache = dir.file( "root.scc" );
    {
        TamrelScene::SceneCachePtr root = new TamrelScene::SceneCache( cache, Tamrel::IndexedIO::Write );
        Tamrel::StringDataPtr note = new Tamrel::StringData( "hello" );
        root->writeAttribute( "user:note", note.get(), 0.0 );
        root->writeTags( { "everything" } );
        root->createChild( "a" );
        root->close();
    }
    const ToolResult usd = runTool( { "convert", cache, dir.file( "root.usda" ) } );
    EXPECT_EQ( usd.status, 0 ) << usd.err;
    EXPECT_EQ( usd.err, "tamrel-usd: warning: the root location's attributes have no place in a USD file and are "
                        "not written: user:note\n"
                        "tamrel-usd: warning: the root location's tags have no place in a USD file and are not "
                        "written: everything\n" );
    // A scene cache holds them.
    convert( { cache, dir.file( "copy.scc" ) } );
    const TamrelScene::ConstSceneInterfacePtr copy =
        SceneInterface::create( dir.file( "copy.scc" ), Tamrel::IndexedIO::Read );
    EXPECT_TRUE( copy->hasAttribute( "user:note" ) );
    EXPECT_TRUE( copy->hasTag( "everything" ) );
}

TEST( Convert, ExistingOutputIsReplacedOnlyWithForce )
{
    TempDir dir;
    const std::string out = dir.file( "out.scc" );
    writeFile( out, "precious" );
    const ToolResult refused = runTool( { "convert", g_example, out } );
    EXPECT_EQ( refused.status, 1 );
    EXPECT_EQ( refused.err,
               "tamrel-usd: cannot write \"" + out + "\": it already exists (use --force to replace it)\n" );
    EXPECT_EQ( readFile( out ), "precious" );

    convert( { g_example, out, "--force" } );
    EXPECT_FALSE( readFile( out ) == "precious" );
    EXPECT_EQ( dir.entries(), std::vector<std::string>{ "out.scc" } );
    EXPECT_EQ( runTool( { "ls", out } ).out, runTool( { "ls", g_example } ).out );
}

// A failed run leaves the directory of the output as it was: no partial
// output, no temporary file, an existing output untouched.
void expectFailureLeavesNothing( const std::vector<std::string> &args, const std::string &message,
                                 const std::string &output, const std::vector<std::string> &entriesBefore,
                                 const TempDir &dir )
{
    const std::string previous = std::filesystem::exists( output ) ? readFile( output ) : std::string();
    std::vector<std::string> all = { "convert" };
    all.insert( all.end(), args.begin(), args.end() );
    const ToolResult r = runTool( all );
    EXPECT_EQ( r.status, 1 ) << r.err;
    EXPECT_NE( r.err.find( message ), std::string::npos ) << r.err;
    EXPECT_EQ( std::count( r.err.begin(), r.err.end(), '\n' ), 1 ) << r.err;
    EXPECT_EQ( dir.entries(), entriesBefore );
    if( !previous.empty() )
    {
        EXPECT_TRUE( readFile( output ) == previous ) << "the output changed";
    }
}

TEST( Convert, FailedRunsLeaveNothingBehind )
{
    TempDir dir;
    const std::string bad = dir.file( "bad.scc" );
    writeFile( bad, "not a scene cache, just some text that is long enough" );
    const std::string out = dir.file( "out.usda" );

    expectFailureLeavesNothing( { bad, out }, "cannot open \"" + bad + "\"", out, { "bad.scc" }, dir );
    writeFile( out, "#usda 1.0\n" );
    expectFailureLeavesNothing( { bad, out, "--force" }, "cannot open \"" + bad + "\"", out, { "bad.scc", "out.usda" },
                                dir );

    // A link to a file that has gone fails half way, after /a was written.
    const std::string linking = dir.file( "link.lscc" );
    writeLinkedCache( linking, dir.file( "linked.scc" ) );
    std::filesystem::remove( dir.file( "linked.scc" ) );
    for( const std::string &output : { dir.file( "out.scc" ), dir.file( "out.usda" ) } )
    {
        expectFailureLeavesNothing( { linking, output, "--force" },
                                    "cannot convert \"" + linking + "\" to \"" + output + "\" at \"/b\": ", output,
                                    dir.entries(), dir );
    }
}

// SIGINT, SIGTERM and SIGHUP end the run as shells expect, by the signal
// itself (status 130, 143 and 129 in the shell), and leave the directory of
// the output as it was: no partial output and no temporary file, of the
// tool or of the writers, and an existing output untouched.
TEST( Convert, InterruptedRunsLeaveNothingBehind )
{
    TempDir dir;
    const std::string many = dir.file( "many.scc" );
    writeManyLocationsCache( many, 100000 );
    const std::string out = dir.file( "out.scc" );
    writeFile( out, "precious" );
    struct Case
    {
        int signal;
        int shellStatus;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        { SIGINT, 130, { "convert", many, out, "--force" } },
        { SIGTERM, 143, { "convert", many, out, "--force" } },
        { SIGHUP, 129, { "convert", many, out, "--force" } },
        { SIGINT, 130, { "convert", many, dir.file( "out.usdc" ) } },
        { SIGTERM, 143, { "convert", many, dir.file( "out.usda" ) } },
    };
    const std::vector<std::string> before = dir.entries();
    for( const Case &c : cases )
    {
        SCOPED_TRACE( ::testing::PrintToString( c.args ) + " " + strsignal( c.signal ) );
        const pid_t pid = startProgram( TAMREL_USD_TOOL, c.args );
        // Long enough for the temporary output to exist, far from the end
        // of the run. Loaded machines and sanitizer builds may take a while
        // to get there, so the wait is generous; it ends as soon as the
        // temporary folder shows, and then lets the writing start.
        bool started = false;
        for( int i = 0; i < 6000 && !started; ++i )
        {
            std::this_thread::sleep_for( std::chrono::milliseconds( 20 ) );
            started = dir.entries().size() > before.size();
        }
        EXPECT_TRUE( started );
        std::this_thread::sleep_for( std::chrono::milliseconds( 300 ) );
        kill( pid, c.signal );
        int status = 0;
        waitpid( pid, &status, 0 );
        ASSERT_TRUE( WIFSIGNALED( status ) ) << "exit status " << WEXITSTATUS( status );
        EXPECT_EQ( 128 + WTERMSIG( status ), c.shellStatus );
        EXPECT_EQ( dir.entries(), before );
        EXPECT_TRUE( readFile( out ) == "precious" ) << "the output changed";
    }
}

TEST( Convert, RefusesOutputsItCannotWrite )
{
    TempDir dir;
    const std::string cache = dir.file( "shot.scc" );
    writeShotCache( cache );
    std::filesystem::create_directory( dir.file( "sub.usda" ) );
    const std::vector<std::pair<std::string, std::string>> cases = {
        { dir.file( "out.xyz" ), "unknown file type \".xyz\" (writable: .lscc, .scc, .usd, .usda, .usdc)" },
        { dir.file( "out" ), "no file extension" },
        { dir.file( "out.usdz" ), "unknown file type \".usdz\"" },
        { dir.file( "sub.usda" ), "it is a directory" },
        { dir.file( "missing/out.usda" ), "no directory \"" + dir.file( "missing" ) + "\"" },
        { cache, "cannot convert \"" + cache + "\" onto itself" },
    };
    const std::vector<std::string> before = dir.entries();
    for( const auto &[output, message] : cases )
    {
        const ToolResult r = runTool( { "convert", cache, output, "--force" } );
        EXPECT_EQ( r.status, 1 ) << output;
        EXPECT_NE( r.err.find( message ), std::string::npos ) << r.err;
        EXPECT_EQ( dir.entries(), before ) << output;
    }
}

TEST( Convert, ManyLocationsConvertWithinMemory )
{
    TempDir dir;
    const std::string many = dir.file( "many.scc" );
    const std::size_t count = 100000;
    writeManyLocationsCache( many, count );
    const std::string out = dir.file( "out.scc" );
    const ToolResult r = runTool( { "convert", many, out } );
    ASSERT_EQ( r.status, 0 ) << r.err;
    EXPECT_LT( r.maxResidentKb, 1024 * 1024 );
    const ToolResult listing = runTool( { "ls", out } );
    EXPECT_EQ( static_cast<std::size_t>( std::count( listing.out.begin(), listing.out.end(), '\n' ) ),
               1 + count / 1000 + count );
}

// The tool run with its standard error on a terminal.
std::string runOnTerminal( const std::vector<std::string> &args )
{
    std::vector<std::string> argv = { TAMREL_USD_TOOL };
    argv.insert( argv.end(), args.begin(), args.end() );
    std::vector<char *> cargv;
    for( std::string &a : argv )
    {
        cargv.push_back( a.data() );
    }
    cargv.push_back( nullptr );
    int terminal = -1;
    const pid_t pid = forkpty( &terminal, nullptr, nullptr, nullptr );
    if( pid == 0 )
    {
        execv( cargv[0], cargv.data() );
        _exit( 127 );
    }
    std::string output;
    char buffer[4096];
    ssize_t n;
    while( ( n = read( terminal, buffer, sizeof( buffer ) ) ) > 0 )
    {
        output.append( buffer, static_cast<std::size_t>( n ) );
    }
    int status = 0;
    waitpid( pid, &status, 0 );
    close( terminal );
    EXPECT_TRUE( WIFEXITED( status ) && WEXITSTATUS( status ) == 0 ) << output;
    return output;
}

TEST( Convert, ProgressGoesToATerminalUnlessQuiet )
{
    TempDir dir;
    const std::string many = dir.file( "many.scc" );
    writeManyLocationsCache( many, 30000 );
    const std::string shown = runOnTerminal( { "convert", many, dir.file( "a.scc" ) } );
    EXPECT_NE( shown.find( "/30031 locations" ), std::string::npos ) << shown;
    EXPECT_NE( shown.find( " elapsed" ), std::string::npos ) << shown;
    // The line is cleared when the work is done.
    EXPECT_EQ( shown.substr( shown.size() - 4 ), "\r\033[K" );
    EXPECT_EQ( runOnTerminal( { "convert", many, dir.file( "b.scc" ), "--quiet" } ), "" );
}

} // namespace
