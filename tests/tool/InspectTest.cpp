// ls and dump: the listing and the JSON document, on the bundled USD example
// and on a scene cache made here.
#include "SceneFixtures.h"
#include "ToolRunner.h"
#include "UsdTestAssets.h"

#include "Tamrel/IndexedIO.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SceneInterface.h"

#include <pxr/base/gf/matrix2d.h>
#include <pxr/base/gf/vec2h.h>
#include <pxr/base/gf/vec4d.h>
#include <pxr/usd/sdf/fileFormat.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/zipFile.h>
#include <pxr/usd/usdGeom/imageable.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>

// Each test hands an argument list to runTool and checks the exit status, the standard output and
// the error text that come back. Listings are compared as whole strings. Dumps are parsed into
// ordered JSON, through dump() when a clean success is expected and through documents() when one
// run prints several. location() then picks one entry out of a parsed dump by its path. The scene
// cache behind the ShotCache tests is written once for the suite and read by all of them, so a
// test that needs to change files works in a TempDir of its own.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace ToolTest;
using Json = nlohmann::ordered_json;

namespace
{

// The macro is a string literal, joined to the file name at compile time. The same text is
// expected back in the document's "file" key, in listing headers and in error messages, so it is
// passed to the tool unchanged.
const std::string g_example = TAMREL_EXAMPLES_DIR "/shot.usda";

// Gives the keys in the order they stand in the text, because Json is ordered_json, which keeps
// insertion order. With plain nlohmann::json they would come back sorted and the order tests would
// mean nothing.
std::vector<std::string> keys( const Json &object )
{
    std::vector<std::string> result;
    for( auto it = object.begin(); it != object.end(); ++it )
    {
        result.push_back( it.key() );
    }
    return result;
}

// The document of a successful dump.
Json dump( const std::vector<std::string> &args )
{
    // The command goes first, so callers pass just files and options.
    std::vector<std::string> all = { "dump" };
    all.insert( all.end(), args.begin(), args.end() );
    const ToolResult r = runTool( all );
    // These are EXPECT checks because ASSERT needs a function that returns void. After a failure
    // the parse below still runs, and it throws if the output is not JSON.
    EXPECT_EQ( r.status, 0 ) << r.err;
    // Warnings count as a failure here too. A test whose input makes the tool warn has to call
    // runTool itself.
    EXPECT_EQ( r.err, "" );
    return Json::parse( r.out );
}

// Exactly the time of frame `f` at 24 frames a second, as text.
std::string frameTime( double f )
{
    // The longest text "%.17g" gives for a double is 24 characters (sign, 17 digits, point and an
    // exponent such as e-308), so 32 leaves room for the terminating null.
    char text[32];
    // Seventeen significant digits bring a double back exactly when the text is parsed. Frame 12
    // gives "0.5", but 1/24 has no exact binary form and a shorter text could name a time just
    // beside the sample.
    std::snprintf( text, sizeof( text ), "%.17g", f / 24.0 );
    return text;
}

// Searches the list for the entry with this path. The result refers into `document`, so the
// document must be a named variable that outlives it; passing the result of dump() directly would
// leave the reference dangling.
const Json &location( const Json &document, const std::string &path )
{
    for( const Json &l : document["locations"] )
    {
        if( l["path"] == path )
        {
            return l;
        }
    }
    // Static, so that the returned reference stays valid after the call. The value is null, and
    // looking up a key in a const null throws, which ends the test at that point after the failure
    // below has named the path.
    static const Json g_none;
    ADD_FAILURE() << "no location " << path;
    return g_none;
}

// Holds one scene cache for all tests of the suite, since they read it and none writes to it.
// Tests that copy or convert it put the results elsewhere.
class ShotCache : public ::testing::Test
{
  protected:
    // Runs once, before the first test of the suite. The directory has to exist before its path
    // can be asked for and the cache written into it.
    static void SetUpTestSuite()
    {
        s_dir = new TempDir;
        writeShotCache( s_dir->file( "shot.scc" ) );
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        // Leaves no stale pointer behind if the suite is set up again in the same process, as it
        // is with --gtest_repeat.
        s_dir = nullptr;
    }
    // Valid just between SetUpTestSuite and TearDownTestSuite, as it dereferences s_dir.
    static std::string cache() { return s_dir->file( "shot.scc" ); }

    static TempDir *s_dir;
};

TempDir *ShotCache::s_dir = nullptr;

TEST( List, ShowsTheExampleIndentedWithObjectTypes )
{
    const ToolResult r = runTool( { "ls", g_example } );
    EXPECT_EQ( r.status, 0 ) << r.err;
    EXPECT_EQ( r.err, "" );
    // Each level indents by two spaces, so pine, five levels below the root, has ten. A location
    // that holds an object has its type in parentheses; groups such as set, and also skel, show
    // the bare name. Children keep the scene's order and are not sorted: set comes before
    // character and camera.
    EXPECT_EQ( r.out, "/\n"
                      "  shot\n"
                      "    set\n"
                      "      ground (MeshPrimitive)\n"
                      "      crate (MeshPrimitive)\n"
                      "      trees (PointsPrimitive)\n"
                      "        prototypes\n"
                      "          pine (MeshPrimitive)\n"
                      "          birch (SpherePrimitive)\n"
                      "    character\n"
                      "      body\n"
                      "        skel\n"
                      "        arm (MeshPrimitive)\n"
                      "      head (SpherePrimitive)\n"
                      "        hair (CurvesPrimitive)\n"
                      "      dust (PointsPrimitive)\n"
                      "    camera (Camera)\n" );
}

TEST( List, DepthLimitsTheLevels )
{
    // Depth counts levels below the root: 0 leaves the root line alone, and 2 reaches the children
    // of shot. Locations that are cut off leave no mark in the listing.
    EXPECT_EQ( runTool( { "ls", g_example, "--depth", "0" } ).out, "/\n" );
    EXPECT_EQ( runTool( { "ls", g_example, "--depth", "2" } ).out,
               "/\n  shot\n    set\n    character\n    camera (Camera)\n" );
}

TEST( List, ReadsUsdzPackages )
{
    TempDir dir;
    const std::string package = dir.file( "shot.usdz" );
    {
        // The inner block destroys the writer before the tool opens the package. Save() is what
        // completes the archive; without it there would be no package to read.
        UsdZipFileWriter writer = UsdZipFileWriter::CreateNew( package );
        ASSERT_TRUE( writer );
        // AddFile returns the path given to the file inside the archive, and an empty string on
        // failure. USD takes the first file of a package as its root layer, so the example has to
        // be the first one added.
        ASSERT_FALSE( writer.AddFile( g_example, "shot.usda" ).empty() );
        ASSERT_TRUE( writer.Save() );
    }
    const ToolResult fromPackage = runTool( { "ls", package } );
    EXPECT_EQ( fromPackage.status, 0 ) << fromPackage.err;
    // A listing of a single file does not carry the file's name, so the two outputs can be
    // compared whole.
    EXPECT_EQ( fromPackage.out, runTool( { "ls", g_example } ).out );

    const Json packaged = dump( { package, "--time", "0.5", "--values" } );
    const Json plain = dump( { g_example, "--time", "0.5", "--values" } );
    // Just the locations are compared, because "file" differs between the two documents. Reading
    // at half a second with --values brings animated values and full arrays into the comparison,
    // not merely names and counts.
    EXPECT_EQ( packaged["locations"], plain["locations"] );
}

TEST_F( ShotCache, ListShowsNamesAsTheCacheHoldsThem )
{
    const ToolResult r = runTool( { "ls", cache() } );
    EXPECT_EQ( r.status, 0 ) << r.err;
    // The name crate-1(a) is not a valid USD identifier and has to appear unchanged. Its "(a)"
    // belongs to the name: an object type would follow after a space, and this location has none.
    EXPECT_EQ( r.out, "/\n"
                      "  world\n"
                      "    set\n"
                      "      ground (MeshPrimitive)\n"
                      "    character\n"
                      "      head (SpherePrimitive)\n"
                      "      dust (PointsPrimitive)\n"
                      "    hair (CurvesPrimitive)\n"
                      "    camera (Camera)\n"
                      "    crate-1(a)\n" );
}

TEST( Dump, DocumentAndLocationsHaveTheirKeysInOrder )
{
    const Json d = dump( { g_example } );
    EXPECT_EQ( keys( d ), ( std::vector<std::string>{ "file", "time", "locations" } ) );
    EXPECT_EQ( d["file"], g_example );
    EXPECT_EQ( d["time"], 0.0 );

    const std::vector<std::string> locationKeys = { "path",       "children", "transform", "bound",
                                                    "attributes", "tags",     "object" };
    // The root has the same keys as the others with "sets" at the end, since sets are listed there
    // and nowhere else.
    std::vector<std::string> rootKeys = locationKeys;
    rootKeys.push_back( "sets" );
    const Json &locations = d["locations"];
    // Seventeen is also the number of lines in the full listing of the example. The check is fatal
    // because the entries are indexed below.
    ASSERT_EQ( locations.size(), 17u );
    EXPECT_EQ( keys( locations[0] ), rootKeys );
    for( std::size_t i = 1; i < locations.size(); ++i )
    {
        EXPECT_EQ( keys( locations[i] ), locationKeys ) << locations[i]["path"];
        // A transform is a flat list of the 16 numbers of a 4x4 matrix.
        EXPECT_EQ( locations[i]["transform"].size(), 16u );
    }
    for( const Json &l : locations )
    {
        // Locations without an object still have the "object" key, with null as its value, so
        // readers need not test for the key.
        if( !l["object"].is_null() )
        {
            const std::vector<std::string> k = keys( l["object"] );
            // Fatal, so that k[0] and k[1] are not read past the end of a shorter list.
            ASSERT_GE( k.size(), 2u );
            EXPECT_EQ( k[0], "type" );
            EXPECT_EQ( k[1], "variables" );
        }
    }
    EXPECT_EQ( keys( location( d, "/shot/set/ground" )["object"] ),
               ( std::vector<std::string>{ "type", "variables", "interpolation", "verticesPerFace", "vertexIds",
                                           "creaseLengths", "creaseIds", "creaseSharpnesses", "cornerIds",
                                           "cornerSharpnesses" } ) );
    EXPECT_EQ( keys( location( d, "/shot/character/head/hair" )["object"] ),
               ( std::vector<std::string>{ "type", "variables", "verticesPerCurve", "basis", "periodic" } ) );
    EXPECT_EQ( keys( location( d, "/shot/character/head" )["object"] ),
               ( std::vector<std::string>{ "type", "variables", "radius", "zMin", "zMax", "thetaMax" } ) );
    EXPECT_EQ( keys( location( d, "/shot/character/dust" )["object"] ),
               ( std::vector<std::string>{ "type", "variables", "numPoints" } ) );
    // Without --values a variable ends with its two counts; the arrays themselves would follow as
    // "values" and "indexValues".
    EXPECT_EQ( keys( location( d, "/shot/set/ground" )["object"]["variables"]["uv"] ),
               ( std::vector<std::string>{ "interpolation", "type", "interpretation", "size", "indices" } ) );
}

TEST( Dump, LocationsComeDepthFirstInChildOrder )
{
    const Json d = dump( { g_example } );
    std::vector<std::string> paths;
    for( const Json &l : d["locations"] )
    {
        paths.push_back( l["path"] );
    }
    // A parent comes before its children, and the whole subtree of one child before the next
    // child: everything under /shot/set precedes /shot/character.
    EXPECT_EQ( paths,
               ( std::vector<std::string>{
                   "/", "/shot", "/shot/set", "/shot/set/ground", "/shot/set/crate", "/shot/set/trees",
                   "/shot/set/trees/prototypes", "/shot/set/trees/prototypes/pine", "/shot/set/trees/prototypes/birch",
                   "/shot/character", "/shot/character/body", "/shot/character/body/skel", "/shot/character/body/arm",
                   "/shot/character/head", "/shot/character/head/hair", "/shot/character/dust", "/shot/camera" } ) );
    // Children are given as bare names, unlike the full paths in "path" and in the sets.
    EXPECT_EQ( location( d, "/shot" )["children"], Json::parse( R"(["set", "character", "camera"])" ) );
}

TEST( Dump, ExampleReadsAsTheHostSeesIt )
{
    const Json d = dump( { g_example } );

    // The stage is Z up: its top-level prim is turned to Y up.
    EXPECT_EQ( location( d, "/shot" )["transform"], Json::parse( "[0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1]" ) );
    // Matrices are written row by row with the translation in the last row, so elements 12 to 14
    // hold the crate's position (2, 2, 0.5). Read the same way, the matrix of /shot above sends
    // the Z axis (0, 0, 1) to (0, 1, 0), which is Y.
    EXPECT_EQ( location( d, "/shot/set/crate" )["transform"],
               Json::parse( "[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 2, 0.5, 1]" ) );
    EXPECT_EQ( location( d, "/shot/set/ground" )["bound"], Json::parse( R"({"min": [-5, -5, 0], "max": [5, 5, 0]})" ) );
    // The bound is null here even though the ground below it has one: bounds are not gathered from
    // descendants.
    EXPECT_TRUE( location( d, "/shot" )["bound"].is_null() );

    EXPECT_EQ( location( d, "/shot" )["attributes"],
               Json::parse( R"({"usd:kind": {"type": "StringData", "value": "assembly"},
                                "user:sequence": {"type": "StringData", "value": "sq010"}})" ) );
    EXPECT_EQ( location( d, "/shot/character" )["tags"], Json::parse( R"(["hero"])" ) );
    EXPECT_EQ( location( d, "/shot/set/crate" )["tags"], Json::parse( R"(["props"])" ) );
    // Sets name their members by full path. Membership shows from the other side as well: the
    // "tags" of /shot/character hold "hero", and the root's "hero" set holds /shot/character.
    const Json &sets = location( d, "/" )["sets"];
    EXPECT_EQ( sets["hero"], Json::parse( R"(["/shot/character"])" ) );
    EXPECT_EQ( sets["props"], Json::parse( R"(["/shot/set/crate", "/shot/set/trees"])" ) );
    EXPECT_EQ( sets["__cameras"], Json::parse( R"(["/shot/camera"])" ) );

    const Json &ground = location( d, "/shot/set/ground" )["object"];
    EXPECT_EQ( ground["interpolation"], "catmullClark" );
    // Without --values the topology arrays are shown as their lengths, so this is the number of
    // faces, not the number of vertices in each.
    EXPECT_EQ( ground["verticesPerFace"], 4 );
    EXPECT_EQ( ground["creaseIds"], 3 );
    // Nine distinct values are shared through 16 indices, which is why "size" and "indices"
    // differ.
    EXPECT_EQ( ground["variables"]["uv"],
               Json::parse( R"({"interpolation": "FaceVarying", "type": "V2fVectorData", "interpretation": "UV",
                                "size": 9, "indices": 16})" ) );
    // A variable without an interpretation has the key with null, not a missing key.
    EXPECT_EQ( ground["variables"]["Cs"]["interpretation"], nullptr );

    const Json &hair = location( d, "/shot/character/head/hair" )["object"];
    EXPECT_EQ( hair["basis"], "bSpline" );
    EXPECT_EQ( hair["periodic"], false );
    EXPECT_EQ( hair["variables"]["width"]["interpolation"], "Vertex" );

    const Json &trees = location( d, "/shot/set/trees" )["object"];
    EXPECT_EQ( trees["type"], "PointsPrimitive" );
    EXPECT_EQ( trees["numPoints"], 3 );
    EXPECT_EQ( trees["variables"]["prototypeRoots"]["interpolation"], "Constant" );

    const Json &camera = location( d, "/shot/camera" )["object"];
    EXPECT_EQ( camera["projection"], "perspective" );
    EXPECT_EQ( camera["focalLength"], 35.0 );
    EXPECT_EQ( camera["aperture"], Json::parse( "[36, 24]" ) );
    EXPECT_EQ( camera["clippingPlanes"], Json::parse( "[0.1, 1000]" ) );
    // USD stores fStop as a float, and 2.8 as a float widens to about 2.79999995. The check passes
    // when the number is written so that it reads back as 2.8. The 0.1 of the clipping planes
    // needs the same.
    EXPECT_EQ( camera["fStop"], 2.8 );
    // No variables gives an empty object, not null.
    EXPECT_EQ( camera["variables"], Json::object() );
}

TEST( Dump, ValuesGiveArraysInFull )
{
    const Json counts = dump( { g_example, "--path", "/shot/set/trees" } );
    const Json values = dump( { g_example, "--path", "/shot/set/trees", "--values" } );
    // With --path the named location is the first entry, so index 0 is the trees. The references
    // point into `counts` and `values`, which are kept as variables for that reason.
    const Json &c = counts["locations"][0]["object"]["variables"];
    const Json &v = values["locations"][0]["object"]["variables"];
    EXPECT_FALSE( c["P"].contains( "values" ) );
    // The arrays come after the counts, so --values adds keys without moving or replacing the
    // others.
    EXPECT_EQ( keys( v["P"] ), ( std::vector<std::string>{ "interpolation", "type", "interpretation", "size", "indices",
                                                           "values", "indexValues" } ) );
    EXPECT_EQ( v["P"]["values"], Json::parse( "[[-3, 3, 0], [0, 4, 0], [3, 3, 0]]" ) );
    EXPECT_EQ( v["prototypeIndex"]["values"], Json::parse( "[0, 1, 0]" ) );
    EXPECT_EQ( v["prototypeRoots"]["values"],
               Json::parse( R"(["/shot/set/trees/prototypes/pine", "/shot/set/trees/prototypes/birch"])" ) );
    // Quaternions are [real, i, j, k]; half precision shows as its float.
    EXPECT_EQ( v["orientation"]["values"][0], Json::parse( "[1, 0, 0, 0]" ) );
    // This is the half nearest to the square root of 0.5. Halves between 0.5 and 1 are 1/2048
    // apart, and 0.70710678 * 2048 is about 1448.15, so it rounds to 1448/2048 = 0.70703125. A
    // half converts to float exactly, so an exact comparison holds.
    EXPECT_EQ( v["orientation"]["values"][1][3], 0.70703125 );
    // P is not indexed, so the key is present and null.
    EXPECT_EQ( v["P"]["indexValues"], nullptr );
}

TEST( Dump, TimeIsInSeconds )
{
    // user:speed is 0 at frame 1, 2.5 at frame 12 and 0 at frame 24.
    for( const auto &[time, speed] :
         std::vector<std::pair<std::string, double>>{ { "0", 0.0 }, { "0.5", 2.5 }, { "1", 0.0 }, { "0.75", 1.25 } } )
    {
        // At 24 frames a second, 0.5 s is frame 12. 0.75 s is frame 18, halfway from 12 to 24, so
        // the speed is halfway from 2.5 to 0, or 1.25. Time 0 lies before the first sample at
        // frame 1 and takes that sample's value.
        const Json d = dump( { g_example, "--time", time, "--path", "/shot/character" } );
        EXPECT_EQ( d["time"], std::stod( time ) );
        EXPECT_EQ( d["locations"][0]["attributes"]["user:speed"]["value"], speed ) << time;
    }
    // The skeleton bends the arm over the shot.
    const Json rest = dump( { g_example, "--time", "0", "--path", "/shot/character/body/arm", "--values" } );
    const Json bent = dump( { g_example, "--time", "1", "--path", "/shot/character/body/arm", "--values" } );
    const Json &restPoints = rest["locations"][0]["object"]["variables"]["P"]["values"];
    const Json &bentPoints = bent["locations"][0]["object"]["variables"]["P"]["values"];
    // Point 15 moves with the bend while point 0 stays in place. Checking both tells a deformed
    // arm from one that was moved as a whole or not at all.
    EXPECT_EQ( restPoints[15], Json::parse( "[-0.5, 0.5, 6]" ) );
    EXPECT_NE( bentPoints[15], restPoints[15] );
    EXPECT_EQ( bentPoints[0], restPoints[0] );
}

TEST( Dump, PathLimitsTheDumpToASubtree )
{
    const Json d = dump( { g_example, "--path", "/shot/character/head" } );
    ASSERT_EQ( d["locations"].size(), 2u );
    EXPECT_EQ( d["locations"][0]["path"], "/shot/character/head" );
    EXPECT_EQ( d["locations"][1]["path"], "/shot/character/head/hair" );
    // Sets belong to the root's entry, so a dump that starts lower down has none.
    EXPECT_FALSE( d["locations"][0].contains( "sets" ) );

    EXPECT_EQ( dump( { g_example, "--path", "/" } )["locations"].size(), 17u );

    // A path that does not exist fails with one line of error and nothing on standard output, so a
    // reader never gets half a document.
    const ToolResult missing = runTool( { "dump", g_example, "--path", "/shot/nothing" } );
    EXPECT_EQ( missing.status, 1 );
    EXPECT_EQ( missing.err, "tamrel-usd: no location \"/shot/nothing\" in \"" + g_example + "\"\n" );
    EXPECT_EQ( missing.out, "" );
}

TEST_F( ShotCache, DumpShowsTheCachedValuesAtTheirTimes )
{
    const Json first = dump( { cache(), "--time", frameTime( 1 ), "--values" } );
    const Json second = dump( { cache(), "--time", frameTime( 2 ), "--values" } );
    const Json &mesh = location( first, "/world/set/ground" )["object"];
    // With --values the topology arrays are written out, where a plain dump would give their
    // lengths.
    EXPECT_EQ( mesh["creaseLengths"], Json::parse( "[2]" ) );
    EXPECT_EQ( mesh["creaseSharpnesses"], Json::parse( "[2.5]" ) );
    EXPECT_EQ( mesh["cornerSharpnesses"], Json::parse( "[4]" ) );
    EXPECT_EQ( mesh["variables"]["uv"]["indexValues"], Json::parse( "[0, 1, 4, 3, 1, 2, 5, 4]" ) );
    EXPECT_EQ( mesh["variables"]["Cs"]["values"], Json::parse( "[0.3, 0.5, 0.2]" ) );
    // The first point rises from y = 0 at frame 1 to y = 1 at frame 2, so a dump that ignored
    // --time would fail one of the two checks.
    EXPECT_EQ( mesh["variables"]["P"]["values"][0], Json::parse( "[0, 0, 0]" ) );
    EXPECT_EQ( location( second, "/world/set/ground" )["object"]["variables"]["P"]["values"][0],
               Json::parse( "[0, 1, 0]" ) );

    // Element 12 is the x translation, which in this cache equals the frame number at frames 1 and
    // 2.
    EXPECT_EQ( location( first, "/world" )["transform"][12], 1.0 );
    EXPECT_EQ( location( second, "/world" )["transform"][12], 2.0 );
    EXPECT_EQ( location( first, "/world" )["attributes"]["scene:visible"],
               Json::parse( R"({"type": "BoolData", "value": true})" ) );
    // The raw string needs the delimiter j because the name ends in a parenthesis followed by a
    // quote, which would close an undelimited raw string in the middle of the path.
    EXPECT_EQ( location( first, "/" )["sets"], Json::parse( R"j({"props": ["/world/crate-1(a)"]})j" ) );
    EXPECT_EQ( location( first, "/world/crate-1(a)" )["tags"], Json::parse( R"(["prop"])" ) );

    const Json &camera = location( first, "/world/camera" )["object"];
    EXPECT_EQ( camera["focalLength"], 50.0 );
    EXPECT_EQ( camera["resolution"], Json::parse( "[640, 480]" ) );
    EXPECT_EQ( camera["filmFit"], "Horizontal" );
    EXPECT_EQ( location( first, "/world/hair" )["object"]["basis"], "bSpline" );
}

// Texts that are not UTF-8 (a Latin-1 name, a stray byte in a value) give
// JSON text still: each byte that is not UTF-8 is the escape of the lone
// surrogate of its value, which tells such texts apart and gives the bytes
// back (Python's "surrogateescape"). The rest of the document reads as
// usual; a strict parser that refuses lone surrogates (this one) is shown
// it with the escapes made plain characters.
TEST( Dump, NamesThatAreNotUtf8StillGiveValidJson )
{
    TempDir dir;
    const std::string file = dir.file( "names.scc" );
    {
        TamrelScene::SceneCachePtr root = new TamrelScene::SceneCache( file, Tamrel::IndexedIO::Write );
        root->createChild( "caf\xe9" );
        // A hex escape takes in every hex digit that follows it. The space after \xff ends it;
        // without the space the b of "byte" would become part of the number.
        Tamrel::StringDataPtr note = new Tamrel::StringData( "bad \xff byte" );
        root->createChild( "ok" )->writeAttribute( "user:note", note.get(), 0.0 );
        // Closing and then leaving the block lets go of the cache before the tool opens the file.
        root->close();
    }
    const ToolResult r = runTool( { "dump", file } );
    ASSERT_EQ( r.status, 0 ) << r.err;
    // The escape is 0xDC00 plus the byte: 0xe9 gives dce9, and 0xff gives dcff below.
    EXPECT_NE( r.out.find( "\"path\": \"/caf\\udce9\"" ), std::string::npos ) << r.out;
    EXPECT_NE( r.out.find( "\"value\": \"bad \\udcff byte\"" ), std::string::npos ) << r.out;
    std::string plain = r.out;
    for( std::size_t at = 0; ( at = plain.find( "\\udc", at ) ) != std::string::npos; )
    {
        plain.replace( at, 4, "\\u00" );
    }
    const Json d = Json::parse( plain );
    ASSERT_EQ( d["locations"].size(), 3u );
    // The character U+00E9 is the two bytes c3 a9 in UTF-8, and U+00FF below is c3 bf.
    EXPECT_EQ( d["locations"][1]["path"], "/caf\xc3\xa9" );
    EXPECT_EQ( d["locations"][2]["attributes"]["user:note"]["value"], "bad \xc3\xbf byte" );
}

// The JSON documents of an output, one after another.
std::vector<Json> documents( const std::string &text )
{
    std::vector<Json> result;
    std::istringstream in( text );
    // Skips the white space between documents before looking for the end. Without that, a newline
    // after the last document would start one more parse, which would throw. Empty text gives an
    // empty list.
    while( ( in >> std::ws ).peek() != std::char_traits<char>::eof() )
    {
        // Reading from the stream takes one JSON value and stops after its closing brace, so the
        // next turn starts at the following document.
        Json document;
        in >> document;
        result.push_back( std::move( document ) );
    }
    return result;
}

// Several files are done one after another, as usdcat does them: one that
// fails is reported in one line and the others are still done.
TEST_F( ShotCache, SeveralFilesAreDoneOneAfterAnother )
{
    const std::string missing = "/no/such/file.usda";
    const std::string missingError = "tamrel-usd: cannot open \"" + missing + "\": no such file\n";

    // The missing file stands in the middle, so the cache after it shows that the run went on. One
    // failure is enough to make the status 1.
    const ToolResult list = runTool( { "ls", g_example, missing, cache() } );
    EXPECT_EQ( list.status, 1 );
    EXPECT_EQ( list.err, missingError );
    // With several files each listing has a header of its name and a colon, and a blank line
    // separates the listings. The file that failed leaves neither a header nor an extra blank
    // line.
    EXPECT_EQ( list.out, g_example + ":\n" + runTool( { "ls", g_example } ).out + "\n" + cache() + ":\n" +
                             runTool( { "ls", cache() } ).out );

    // The options apply to each of the files: both documents below must equal those of separate
    // runs at 0.5 s. Dumps get no headers, since each document names its file itself.
    const ToolResult dumped = runTool( { "dump", cache(), missing, g_example, "--time", "0.5" } );
    EXPECT_EQ( dumped.status, 1 );
    EXPECT_EQ( dumped.err, missingError );
    const std::vector<Json> docs = documents( dumped.out );
    ASSERT_EQ( docs.size(), 2u );
    EXPECT_EQ( docs[0], dump( { cache(), "--time", "0.5" } ) );
    EXPECT_EQ( docs[1], dump( { g_example, "--time", "0.5" } ) );

    const ToolResult all = runTool( { "ls", g_example, cache() } );
    EXPECT_EQ( all.status, 0 ) << all.err;
    EXPECT_EQ( all.err, "" );
}

// Attributes that hold no value (declared only, blocked, connected only)
// and attributes of types the host has no form of never fail the dump:
// every attribute the scene lists is there, with its value, or null where
// the scene reads none.
TEST( Dump, AttributesWithoutAHostValueAreNull )
{
    TempDir dir;
    const std::string file = dir.file( "values.usda" );
    {
        const UsdStageRefPtr stage = UsdStage::CreateNew( file );
        const UsdPrim prim = stage->DefinePrim( SdfPath( "/a" ), TfToken( "Xform" ) );
        const auto custom = [&prim]( const char *name, const SdfValueTypeName &type )
        { return prim.CreateAttribute( TfToken( name ), type, /* custom */ true ); };
        custom( "user:declared", SdfValueTypeNames->Float );
        // A block is an authored opinion that there is no value, unlike the attribute above, which
        // is declared and nothing more.
        custom( "user:blocked", SdfValueTypeNames->Float ).Block();
        custom( "user:connected", SdfValueTypeNames->Float ).AddConnection( SdfPath( "/a.user:value" ) );
        custom( "user:value", SdfValueTypeNames->Float ).Set( 2.5f );
        custom( "user:asset", SdfValueTypeNames->Asset ).Set( SdfAssetPath( "other.usda" ) );
        custom( "user:matrix2d", SdfValueTypeNames->Matrix2d ).Set( GfMatrix2d( 1.0 ) );
        custom( "user:timecode", SdfValueTypeNames->TimeCode ).Set( SdfTimeCode( 12.0 ) );
        custom( "user:half2", SdfValueTypeNames->Half2 ).Set( GfVec2h( 1.0f, 2.0f ) );
        custom( "user:double4", SdfValueTypeNames->Double4 ).Set( GfVec4d( 1, 2, 3, 4 ) );
        custom( "user:text", SdfValueTypeNames->String ).Set( std::string( "kept" ) );
        // Has a single time sample and no default value, so a reader that looks just at defaults
        // would find nothing.
        prim.CreateAttribute( TfToken( "user:animated" ), SdfValueTypeNames->Int, true ).Set( 7, 1.0 );
        stage->GetRootLayer()->Save();
    }

    // What the host's own interface reads of the location.
    const TamrelScene::ConstSceneInterfacePtr location =
        TamrelScene::SceneInterface::create( file, Tamrel::IndexedIO::Read )->scene( { "a" } );
    TamrelScene::SceneInterface::NameList names;
    location->attributeNames( names );
    // Without names the loop over them would check nothing and the test would pass emptily.
    ASSERT_FALSE( names.empty() );

    // Both forms are run because --values changes how arrays are written, and neither form may
    // fail on these attributes.
    for( const bool values : { false, true } )
    {
        std::vector<std::string> args = { "dump", file, "--path", "/a" };
        if( values )
        {
            args.push_back( "--values" );
        }
        const ToolResult r = runTool( args );
        ASSERT_EQ( r.status, 0 ) << r.err;
        const Json d = Json::parse( r.out );
        ASSERT_EQ( d["locations"].size(), 1u );
        const Json &attributes = d["locations"][0]["attributes"];
        // Equal counts here, together with the check below that each name is present, make the two
        // sets of names the same: nothing missing and nothing extra.
        EXPECT_EQ( attributes.size(), names.size() ) << attributes.dump();
        for( const auto &name : names )
        {
            SCOPED_TRACE( name.string() );
            ASSERT_TRUE( attributes.contains( name.string() ) ) << attributes.dump();
            const Json &a = attributes[name.string()];
            // The expected result comes from the host's interface at time 0, which is also the
            // time of a dump without --time. The test therefore holds whichever of these types the
            // host can read.
            const Tamrel::ConstObjectPtr value = location->readAttribute( name, 0.0 );
            if( value )
            {
                EXPECT_EQ( a["type"], value->typeName() );
                EXPECT_FALSE( a["value"].is_null() );
            }
            else
            {
                // An attribute that reads as nothing keeps both keys, each with null.
                EXPECT_EQ( a, Json::parse( R"({"type": null, "value": null})" ) );
            }
        }
        // An attribute with a value that the scene leaves out is of a type
        // it has no form of, which one warning names.
        const UsdStageRefPtr stage = UsdStage::Open( file );
        for( const UsdAttribute &attribute : stage->GetPrimAtPath( SdfPath( "/a" ) ).GetAuthoredAttributes() )
        {
            if( attribute.HasValue() && !attributes.contains( attribute.GetName().GetString() ) )
            {
                // The quotes keep one type name from matching inside a longer one, as float would
                // inside float2.
                const std::string type = "\"" + attribute.GetTypeName().GetAsToken().GetString() + "\"";
                EXPECT_NE( r.err.find( type ), std::string::npos ) << attribute.GetName() << "\n" << r.err;
                // The first and last places where the type occurs are the same, so it is named
                // once. The check above is needed with it, since both searches also agree when
                // nothing is found.
                EXPECT_EQ( r.err.find( type ), r.err.rfind( type ) ) << r.err;
            }
        }
        // The attributes USD says hold no value are null, whichever the
        // scene lists.
        for( const char *empty : { "user:declared", "user:blocked", "user:connected" } )
        {
            // Looking up a missing key in a const Json is undefined, so presence is tested first.
            if( attributes.contains( empty ) )
            {
                EXPECT_EQ( attributes[empty]["value"], nullptr ) << empty;
            }
        }
        EXPECT_EQ( attributes["user:value"]["value"], 2.5 );
        EXPECT_EQ( attributes["user:text"]["value"], "kept" );
    }
}

// --frame reads at USD's time codes: a value held from one frame to the
// next (an int, the visibility) is the one USD gives at that frame, at the
// usual frame rates and at the frames where seconds times frames per
// second falls just short of the whole frame.
TEST( Dump, FrameReadsAtTheTimeCodesUsdCounts )
{
    TempDir dir;
    // The first rate is the 23.976... of NTSC film, which is not a whole number and rounds
    // differently from the others.
    const std::vector<double> rates = { 24000.0 / 1001.0, 24.0, 25.0, 30.0, 48.0 };
    const int lastFrame = 250;
    std::vector<std::string> files;
    for( const double rate : rates )
    {
        // The name uses the number of files made so far, so the files are rate0.usda to rate4.usda
        // in the order of `rates`, and one index serves both lists.
        files.push_back( dir.file( "rate" + std::to_string( files.size() ) + ".usda" ) );
        const UsdStageRefPtr stage = UsdStage::CreateNew( files.back() );
        stage->SetTimeCodesPerSecond( rate );
        const UsdPrim prim = stage->DefinePrim( SdfPath( "/a" ), TfToken( "Xform" ) );
        const UsdAttribute frame = prim.CreateAttribute( TfToken( "user:frame" ), SdfValueTypeNames->Int, true );
        const UsdAttribute visibility = UsdGeomImageable( prim ).CreateVisibilityAttr();
        for( int f = 0; f <= lastFrame; ++f )
        {
            // Each sample holds its own frame number. An int is held, not interpolated, so a read
            // that lands just before frame f gives f - 1 and the mistake shows.
            frame.Set( f, UsdTimeCode( f ) );
            // Odd frames are invisible and even ones visible, so the value of a neighbouring frame
            // is always the wrong one.
            visibility.Set( f % 2 ? UsdGeomTokens->invisible : UsdGeomTokens->inherited, UsdTimeCode( f ) );
        }
        stage->GetRootLayer()->Save();
    }

    // Whole frames 0 to 30 and, beyond, those whose time in seconds comes
    // back a hair short of the frame at one of the rates.
    std::vector<int> frames;
    for( int f = 0; f <= lastFrame; ++f )
    {
        bool wanted = f <= 30;
        for( const double rate : rates )
        {
            // Exact arithmetic would give f back, but the division and the multiplication both
            // round, and at some frames the result lands just below f. A held value read at that
            // time would be the one of the frame before.
            wanted = wanted || ( f / rate ) * rate < f;
        }
        if( wanted )
        {
            frames.push_back( f );
        }
    }
    // Frames 0 to 30 make 31, so this demands at least one frame beyond them that falls short at
    // some rate. Without such a frame the hard case would go untested.
    ASSERT_GT( frames.size(), 31u );

    std::vector<UsdStageRefPtr> stages;
    for( const std::string &file : files )
    {
        stages.push_back( UsdStage::Open( file ) );
    }
    for( const int f : frames )
    {
        // One run for each frame covers the files of all rates, which keeps the number of tool
        // runs down to the number of frames.
        std::vector<std::string> args = { "dump", "--frame", std::to_string( f ), "--path", "/a" };
        args.insert( args.end(), files.begin(), files.end() );
        const ToolResult r = runTool( args );
        ASSERT_EQ( r.status, 0 ) << r.err;
        const std::vector<Json> docs = documents( r.out );
        ASSERT_EQ( docs.size(), files.size() );
        for( std::size_t i = 0; i < files.size(); ++i )
        {
            const UsdPrim prim = stages[i]->GetPrimAtPath( SdfPath( "/a" ) );
            // No sample is -1, so if Get() finds nothing the comparison below fails instead of
            // passing on a leftover value.
            int expected = -1;
            prim.GetAttribute( TfToken( "user:frame" ) ).Get( &expected, UsdTimeCode( f ) );
            const bool visible =
                UsdGeomImageable( prim ).ComputeVisibility( UsdTimeCode( f ) ) != UsdGeomTokens->invisible;
            const Json &attributes = docs[i]["locations"][0]["attributes"];
            EXPECT_EQ( attributes["user:frame"]["value"], expected ) << "frame " << f << " at " << rates[i];
            EXPECT_EQ( attributes["scene:visible"]["value"], visible ) << "frame " << f << " at " << rates[i];
            // --frame is turned into seconds with each file's own rate, so one run gives a
            // different time in each document: frame 12 is 0.5 s at 24 and 0.48 s at 25.
            EXPECT_DOUBLE_EQ( docs[i]["time"].get<double>(), f / rates[i] );
        }
    }
}

// File extensions are matched as USD matches them, without regard to case.
TEST_F( ShotCache, ExtensionsInAnyCaseAreRead )
{
    // The copies go into a directory of their own, which keeps the suite's shared cache as it was.
    TempDir dir;
    const std::string usda = dir.file( "SHOT.USDA" );
    const std::string scc = dir.file( "Shot.Scc" );
    std::filesystem::copy_file( g_example, usda );
    std::filesystem::copy_file( cache(), scc );

    EXPECT_EQ( runTool( { "ls", usda } ).out, runTool( { "ls", g_example } ).out );
    // Compares the locations alone, as "file" holds a different path in each document.
    EXPECT_EQ( dump( { scc, "--values" } )["locations"], dump( { cache(), "--values" } )["locations"] );
    EXPECT_EQ( runTool( { "cat", scc } ).out, runTool( { "cat", cache() } ).out );

    // Written in the format the extension names, as USD reads it.
    for( const auto &[name, format] :
         std::vector<std::pair<std::string, std::string>>{ { "OUT.USDC", "usdc" }, { "out.Usda", "usda" } } )
    {
        const std::string out = dir.file( name );
        const ToolResult r = runTool( { "convert", usda, out, "--quiet" } );
        ASSERT_EQ( r.status, 0 ) << r.err;
        // Opening the file through USD shows what was really written; the format is asked of the
        // layer, not judged from the name.
        const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( out );
        ASSERT_TRUE( layer ) << name;
        EXPECT_EQ( layer->GetFileFormat()->GetFormatId(), TfToken( format ) ) << name;
    }
    const ToolResult toCache = runTool( { "convert", usda, dir.file( "OUT.SCC" ), "--quiet" } );
    ASSERT_EQ( toCache.status, 0 ) << toCache.err;
    // The example goes into a cache and has to list the same there: the same names, order and
    // object types.
    EXPECT_EQ( runTool( { "ls", dir.file( "OUT.SCC" ) } ).out, runTool( { "ls", g_example } ).out );
    const ToolResult layer = runTool( { "layer", scc, dir.file( "LAYER.USDA" ) } );
    EXPECT_EQ( layer.status, 0 ) << layer.err;
}

// USD names stages and anonymous layers by their addresses in memory; the
// tool's messages leave those out, and say each thing once.
TEST( Inspect, WarningsNameNoAddresses )
{
    // Asks for six or more hex digits after 0x, so that a short hex number in a message does not
    // count as an address.
    const std::regex address( "0x[0-9a-fA-F]{6,}" );
    TempDir dir;
    const std::string file = dir.file( "broken.usda" );
    // The reference names a layer that does not exist. The stage still opens without it, so the
    // tool succeeds and the trouble shows as a warning.
    writeFile( file, "#usda 1.0\ndef Xform \"a\" ( references = @missing.usda@</b> )\n{\n}\n" );
    std::vector<std::string> files = { file };
    std::string reason;
    const std::string asset = TestSupport::usdTestAsset( "pxr/usd/usd/testenv/testUsdBug119633.testenv", reason );
    if( !asset.empty() )
    {
        files.push_back( asset + "/root.usda" );
    }
    else
    {
        // Without the asset the test goes on with the file made above instead of being skipped,
        // and the output says why.
        std::cout << "only the file made here: " << reason << "\n";
    }
    for( const std::string &f : files )
    {
        for( const char *command : { "ls", "dump" } )
        {
            const ToolResult r = runTool( { command, f } );
            EXPECT_EQ( r.status, 0 ) << r.err;
            EXPECT_NE( r.err.find( "warning: USD: " ), std::string::npos ) << r.err;
            EXPECT_FALSE( std::regex_search( r.err, address ) ) << r.err;
        }
    }
    const ToolResult r = runTool( { "ls", file } );
    // The first and the last occurrence are the same, so the message comes once. This would also
    // hold if it never came, which the next check rules out.
    EXPECT_EQ( r.err.find( "Could not open asset" ), r.err.rfind( "Could not open asset" ) ) << r.err;
    EXPECT_NE( r.err.find( "Could not open asset @missing.usda@" ), std::string::npos ) << r.err;
}

} // namespace
