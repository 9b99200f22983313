// layer, cat and prims: files opened as USD layers, scene caches through
// the scene-cache layer.
#include "SceneCompare.h"
#include "SceneFixtures.h"
#include "ToolRunner.h"

#include <pxr/usd/sdf/attributeSpec.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/primSpec.h>

#include <gtest/gtest.h>

// Runs the tool's layer, cat and prims commands on an example USD file and on a generated scene
// cache, then checks exit status, printed text and the files left behind. Each test that writes
// works in its own temporary folder, so whole-folder listings can show stray files. Results are
// checked both by reopening them with USD in the test process and by running the tool's other
// commands on them, so layer, cat and ls also check one another.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace ToolTest;

namespace
{

const std::string g_example = TAMREL_EXAMPLES_DIR "/shot.usda";

// Any text on standard error fails the test, so a mere warning counts as a failure. The checks are
// EXPECT rather than ASSERT because a fatal gtest assertion cannot be used in a function that
// returns a value; the caller therefore goes on with the result even after a failure.
ToolResult expectSuccess( const std::vector<std::string> &args )
{
    const ToolResult r = runTool( args );
    EXPECT_EQ( r.status, 0 ) << r.err;
    EXPECT_EQ( r.err, "" );
    return r;
}

TEST( Layer, SceneCacheExportsAsUsdText )
{
    TempDir dir;
    const std::string cache = dir.file( "shot.scc" );
    writeShotCache( cache );
    const std::string text = dir.file( "shot.usda" );
    EXPECT_EQ( expectSuccess( { "layer", cache, text } ).out, "" );
    // cat prints exactly what the export wrote.
    EXPECT_EQ( expectSuccess( { "cat", cache } ).out, readFile( text ) );

    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( text );
    ASSERT_TRUE( layer );
    EXPECT_EQ( layer->GetTimeCodesPerSecond(), 24.0 );
    // Locations of the cache lie below an extra root prim in the layer, so /world/set/ground is
    // looked up with that prefix.
    const SdfPrimSpecHandle ground = layer->GetPrimAtPath( SdfPath( "/__TAMRELUSD_ROOT/world/set/ground" ) );
    ASSERT_TRUE( ground );
    EXPECT_EQ( ground->GetTypeName(), TfToken( "Mesh" ) );
    VtValue counts;
    // QueryTimeSample finds only a sample authored at exactly this time, so a plain default value
    // for the counts would not pass.
    ASSERT_TRUE(
        layer->QueryTimeSample( SdfPath( "/__TAMRELUSD_ROOT/world/set/ground.faceVertexCounts" ), 1.0, &counts ) );
    EXPECT_EQ( counts, VtValue( VtIntArray{ 4, 4 } ) );
    // Names USD does not allow are stood for by runs of underscores.
    EXPECT_TRUE( layer->GetPrimAtPath( SdfPath( "/__TAMRELUSD_ROOT/world/crate_____1____a___" ) ) );

    // The binary layer must print as the same text as the direct text export, so the two outputs
    // have to agree in order as well as content.
    const std::string crate = dir.file( "shot.usdc" );
    expectSuccess( { "layer", cache, crate } );
    EXPECT_EQ( expectSuccess( { "cat", crate } ).out, readFile( text ) );
}

TEST( Layer, UsdLayerBecomesASceneCache )
{
    TempDir dir;
    const std::string cache = dir.file( "shot.scc" );
    expectSuccess( { "layer", g_example, cache } );
    EXPECT_EQ( expectSuccess( { "ls", cache } ).out, expectSuccess( { "ls", g_example } ).out );

    // The writer copies every location at each frame of the layer's range,
    // without bounds or sets. The tags the stage makes of its cameras and
    // point instancers are not copied, as `convert` does not copy them: they
    // come from the prims' types.
    CompareOptions options;
    // Times are in seconds: at 24 frames a second these are frames 1, 12 and 24.
    options.times = { 1 / 24.0, 12 / 24.0, 1.0 };
    options.bounds = false;
    const std::vector<std::string> differences = compareFiles( g_example, cache, options );
    // Each entry gives the example's tags first and the cache's second, following the argument
    // order above. The list is matched whole, so a new difference fails, and so does the loss of
    // one of these.
    EXPECT_EQ( differences,
               ( std::vector<std::string>{ "/shot/set/trees: tags [props, usd:pointInstancers] and [props]",
                                           "/shot/camera: tags [__cameras] and []" } ) );
    // Through the scene-cache layer the cache reads as USD again.
    const std::string text = dir.file( "back.usda" );
    expectSuccess( { "layer", cache, text } );
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( text );
    ASSERT_TRUE( layer );
    EXPECT_EQ( layer->GetPrimAtPath( SdfPath( "/__TAMRELUSD_ROOT/shot/character/body/arm" ) )->GetTypeName(),
               TfToken( "Mesh" ) );
}

TEST( Layer, ExistingOutputIsReplacedOnlyWithForce )
{
    TempDir dir;
    const std::string out = dir.file( "out.usda" );
    writeFile( out, "precious" );
    const ToolResult refused = runTool( { "layer", g_example, out } );
    EXPECT_EQ( refused.status, 1 );
    EXPECT_EQ( refused.err,
               "tamrel-usd: cannot write \"" + out + "\": it already exists (use --force to replace it)\n" );
    EXPECT_EQ( readFile( out ), "precious" );
    expectSuccess( { "layer", g_example, out, "--force" } );
    EXPECT_EQ( readFile( out ).substr( 0, 10 ), "#usda 1.0\n" );
    // Neither the refused run nor the forced one may leave a temporary file or folder beside the
    // output.
    EXPECT_EQ( dir.entries(), std::vector<std::string>{ "out.usda" } );
}

TEST( Layer, RefusesOutputsUsdCannotWrite )
{
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "out.xyz", "USD cannot write \".xyz\" layers" },
        { "out.usdz", "USD cannot write \".usdz\" layers" },
        { "out", "no file extension" },
    };
    for( const auto &[name, message] : cases )
    {
        const ToolResult r = runTool( { "layer", g_example, dir.file( name ) } );
        EXPECT_EQ( r.status, 1 ) << name;
        EXPECT_EQ( r.err, "tamrel-usd: cannot write \"" + dir.file( name ) + "\": " + message + "\n" );
    }
    // A refused run must not leave even an empty output behind.
    EXPECT_TRUE( dir.entries().empty() );
}

TEST( Layer, PrimsShowTheHostTypeOfEachAttribute )
{
    const ToolResult r = expectSuccess( { "prims", g_example } );
    // Joined into one string so that the lines must follow each other directly, in this order and
    // at this indentation.
    const std::string ground = "    ground (Mesh)\n"
                               "      .subdivisionScheme: token -> InternedStringData\n"
                               "      .faceVertexCounts: int[] -> IntVectorData [4]\n";
    EXPECT_EQ( r.out.substr( 0, 13 ), "shot (Xform)\n" );
    // The leading newline pins the indentation to exactly two spaces; without it, a more deeply
    // nested line would match too.
    EXPECT_NE( r.out.find( "\n  set (Xform)\n" ), std::string::npos );
    EXPECT_NE( r.out.find( ground ), std::string::npos ) << r.out;
    EXPECT_NE( r.out.find( "      .primvars:st: texCoord2f[] -> V2fVectorData (UV) [9]\n" ), std::string::npos );
    EXPECT_NE( r.out.find( "    .xformOp:translate: double3 -> V3dData, 2 time samples\n" ), std::string::npos );
}

} // namespace
