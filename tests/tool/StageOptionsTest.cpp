// --mask and --unloaded: ls, dump, cat --flatten and convert open a USD
// stage limited to some prims, or with its payloads unloaded, and read what
// USD composes of it.
#include "ToolRunner.h"
#include "UsdTestAssets.h"

#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/stagePopulationMask.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// Checks the tool against USD itself: each expected result but the fixed ones of the last test is
// composed in this process and compared with what the built program prints or writes. A MaskCase
// states one request twice, and stageArgs turns it into command-line options while openAsAsked
// opens the same stage directly. composedPaths and dumpedPaths then reduce the two sides to lists
// of prim paths, compared in order.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace ToolTest;
using Json = nlohmann::ordered_json;

namespace
{

// OpenUSD's own instancing asset: untyped prims (each a location) in sets
// that reference payloads, inside instances.
std::string nestedPayloads( std::string &reason )
{
    // An empty folder goes back without the file name added, since the test skips, giving
    // `reason`, when the result is empty.
    const std::string folder =
        TestSupport::usdTestAsset( "pxr/usd/usd/testenv/testUsdInstanceProxy/nested_payloads", reason );
    return folder.empty() ? folder : folder + "/root.usda";
}

// The prims USD composes on `stage`, descending into instances, as paths.
std::vector<std::string> composedPaths( const UsdStageRefPtr &stage )
{
    // A traversal starts below the stage's root, which the tool lists as a location, so "/" is put
    // in by hand.
    std::vector<std::string> paths = { "/" };
    // The predicate builds on USD's default one, which passes over unloaded prims: where a payload
    // is left out, its prim and all below it are missing from the list.
    for( const UsdPrim &prim : stage->Traverse( UsdTraverseInstanceProxies() ) )
    {
        paths.push_back( prim.GetPath().GetString() );
    }
    return paths;
}

std::vector<std::string> dumpedPaths( const std::vector<std::string> &args )
{
    std::vector<std::string> all = { "dump" };
    all.insert( all.end(), args.begin(), args.end() );
    const ToolResult r = runTool( all );
    // A failed run is recorded without stopping here; if it printed nothing, the parse below
    // throws, which fails the test as well.
    EXPECT_EQ( r.status, 0 ) << r.err;
    std::vector<std::string> paths;
    const Json document = Json::parse( r.out );
    for( const Json &location : document["locations"] )
    {
        paths.push_back( location["path"] );
    }
    return paths;
}

UsdStageRefPtr openMasked( const std::string &file, const std::vector<std::string> &paths,
                           UsdStage::InitialLoadSet load = UsdStage::LoadAll )
{
    // A mask keeps the ancestors of its paths and everything beneath them: "/World/sets/Set_1"
    // keeps /World and /World/sets, but not Set_2.
    UsdStagePopulationMask mask;
    for( const std::string &path : paths )
    {
        mask.Add( SdfPath( path ) );
    }
    return UsdStage::OpenMasked( file, mask, load );
}

struct MaskCase
{
    // --mask as given on the command line, and the prim paths it names.
    std::string mask;
    // Written out separately from `mask`, so the two must be changed together; both are empty when
    // the whole stage is meant.
    std::vector<std::string> paths;
    bool unloaded = false;
};

// Paths are separated by a comma in one case and a space in another. The last names Set_2 before
// Set_1, though a stage is traversed in its own order whatever the mask's.
const std::vector<MaskCase> g_cases = {
    { "", {}, false },
    { "", {}, true },
    { "/World/sets/Set_1", { "/World/sets/Set_1" }, false },
    { "/World/sets/Set_1/props/Prop_2,/World/sets/Set_2/props/Prop_1",
      { "/World/sets/Set_1/props/Prop_2", "/World/sets/Set_2/props/Prop_1" },
      false },
    { "/World/sets/Set_2 /World/sets/Set_1/props", { "/World/sets/Set_2", "/World/sets/Set_1/props" }, true },
};

std::vector<std::string> stageArgs( const MaskCase &c )
{
    std::vector<std::string> args;
    if( !c.mask.empty() )
    {
        // The list stays one argument even with a space in it, as no shell splits it.
        args = { "--mask", c.mask };
    }
    if( c.unloaded )
    {
        args.push_back( "--unloaded" );
    }
    return args;
}

UsdStageRefPtr openAsAsked( const std::string &file, const MaskCase &c )
{
    const UsdStage::InitialLoadSet load = c.unloaded ? UsdStage::LoadNone : UsdStage::LoadAll;
    // A mask without paths would include no prims at all, so a case without them has to open the
    // stage unmasked.
    return c.paths.empty() ? UsdStage::Open( file, load ) : openMasked( file, c.paths, load );
}

TEST( StageOptions, LocationsAreThePrimsOfTheMaskedOrUnloadedStage )
{
    std::string reason;
    const std::string file = nestedPayloads( reason );
    if( file.empty() )
    {
        GTEST_SKIP() << reason;
    }
    for( const MaskCase &c : g_cases )
    {
        SCOPED_TRACE( c.mask + ( c.unloaded ? " unloaded" : "" ) );
        const std::vector<std::string> expected = composedPaths( openAsAsked( file, c ) );
        // Holds no command name, so that dump and ls can share it; convert needs its output path
        // after the input and builds its own list.
        std::vector<std::string> args = { file };
        const std::vector<std::string> options = stageArgs( c );
        args.insert( args.end(), options.begin(), options.end() );
        EXPECT_EQ( dumpedPaths( args ), expected );

        // ls lists the same locations, one a line.
        std::vector<std::string> lsArgs = { "ls" };
        lsArgs.insert( lsArgs.end(), args.begin(), args.end() );
        const ToolResult listed = runTool( lsArgs );
        EXPECT_EQ( listed.status, 0 ) << listed.err;
        // This holds only if the last line ends in a newline too.
        EXPECT_EQ( static_cast<std::size_t>( std::count( listed.out.begin(), listed.out.end(), '\n' ) ),
                   expected.size() );

        // A copy holds what the stage composed, and nothing else.
        TempDir dir;
        const std::string copy = dir.file( "copy.usda" );
        std::vector<std::string> convertArgs = { "convert", file, copy, "--quiet" };
        convertArgs.insert( convertArgs.end(), options.begin(), options.end() );
        const ToolResult converted = runTool( convertArgs );
        // Has to stop the test: without a copy the next line would traverse a null stage.
        ASSERT_EQ( converted.status, 0 ) << converted.err;
        EXPECT_EQ( composedPaths( UsdStage::Open( copy ) ), expected );
    }
}

// Flattened as USD flattens the stage so opened. A file of our own: the
// numbering of the prototypes a stage with instances flattens to changes
// from one opening to the next.
TEST( StageOptions, CatFlattenPrintsTheMaskedOrUnloadedStage )
{
    TempDir dir;
    writeFile( dir.file( "prop.usda" ), "#usda 1.0\ndef Xform \"Prop\"\n{\n    def Sphere \"ball\"\n    {\n"
                                        "        double radius = 2\n    }\n}\n" );
    // Has to lie beside prop.usda, which it names by a relative path. With payloads unloaded, "a"
    // is empty, "b" still has its ball, since a reference is composed regardless, and "c" keeps
    // only its own box.
    const std::string file = dir.file( "set.usda" );
    writeFile( file, "#usda 1.0\n"
                     "def Xform \"World\"\n{\n"
                     "    def Xform \"a\" ( payload = @prop.usda@</Prop> )\n    {\n    }\n"
                     "    def Xform \"b\" ( references = @prop.usda@</Prop> )\n    {\n    }\n"
                     "    def Xform \"c\" ( payload = @prop.usda@</Prop> )\n    {\n        def Cube \"box\"\n"
                     "        {\n        }\n    }\n}\n" );
    // In the third case /World/c/ball comes from a payload: the mask reaches into it and keeps
    // World, b, c and the two balls, but not the box.
    const std::vector<MaskCase> cases = {
        { "", {}, true },
        { "/World/a,/World/b", { "/World/a", "/World/b" }, false },
        { "/World/c/ball /World/b/ball", { "/World/c/ball", "/World/b/ball" }, false },
        { "/World/c", { "/World/c" }, true },
    };
    for( const MaskCase &c : cases )
    {
        SCOPED_TRACE( c.mask + ( c.unloaded ? " unloaded" : "" ) );
        std::string expected;
        ASSERT_TRUE( openAsAsked( file, c )->ExportToString( &expected ) );
        std::vector<std::string> args = { "cat", "--flatten", file };
        const std::vector<std::string> options = stageArgs( c );
        args.insert( args.end(), options.begin(), options.end() );
        const ToolResult r = runTool( args );
        EXPECT_EQ( r.status, 0 ) << r.err;
        EXPECT_EQ( r.out, expected );
        // Tests the mask alone, with payloads loaded even where the case leaves them out. An empty
        // mask is given as "/", which takes in the whole stage and so must match a plain Open.
        EXPECT_EQ( dumpedPaths( { file, "--mask", c.mask.empty() ? "/" : c.mask } ),
                   composedPaths( c.paths.empty() ? UsdStage::Open( file ) : openMasked( file, c.paths ) ) );
    }
}

TEST( StageOptions, OnlyUsdFilesTakeThem )
{
    TempDir dir;
    const std::string cache = dir.file( "shot.scc" );
    const ToolResult made = runTool( { "convert", TAMREL_EXAMPLES_DIR "/shot.usda", cache } );
    ASSERT_EQ( made.status, 0 ) << made.err;
    for( const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{ { "ls", cache, "--mask", "/shot" },
                                                { "dump", cache, "--unloaded" },
                                                { "convert", cache, dir.file( "out.usda" ), "--unloaded" } } )
    {
        const ToolResult r = runTool( args );
        EXPECT_EQ( r.status, 1 ) << ::testing::PrintToString( args );
        EXPECT_EQ( r.err,
                   "tamrel-usd: cannot open \"" + cache + "\": --mask and --unloaded apply to USD files only\n" );
        EXPECT_EQ( r.out, "" );
    }
    // The refused convert has left neither out.usda nor a temporary file behind.
    EXPECT_EQ( dir.entries(), std::vector<std::string>{ "shot.scc" } );

    // A mask that matches nothing gives the root alone.
    EXPECT_EQ( dumpedPaths( { TAMREL_EXAMPLES_DIR "/shot.usda", "--mask", "/nothing" } ),
               std::vector<std::string>{ "/" } );
}

} // namespace
