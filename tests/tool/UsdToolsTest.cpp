// OpenUSD's own command-line tools, which know nothing of this library, read
// scene caches through the plug-in they find on PXR_PLUGINPATH_NAME, from
// the build tree or from an install; and tamrel-usd cat prints what usdcat
// prints.
#include "SceneFixtures.h"
#include "ToolRunner.h"

#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/primSpec.h>
#include <pxr/usd/usd/stage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace ToolTest;

namespace
{

const std::string g_example = TAMREL_EXAMPLES_DIR "/shot.usda";

void appendNames( const SdfPrimSpecHandle &prim, std::vector<std::string> &names )
{
    names.push_back( prim->GetName() );
    for( const SdfPrimSpecHandle &child : prim->GetNameChildren() )
    {
        appendNames( child, names );
    }
}

// The prim specs of a layer, depth first, as USD reads them here.
std::vector<std::string> primNames( const std::string &file )
{
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
    EXPECT_TRUE( layer ) << file;
    std::vector<std::string> names;
    if( layer )
    {
        for( const SdfPrimSpecHandle &prim : layer->GetRootPrims() )
        {
            appendNames( prim, names );
        }
    }
    return names;
}

// The names `usdtree --simple` prints, one a line after the root's "/".
std::vector<std::string> treeNames( const std::string &text )
{
    std::vector<std::string> names;
    std::istringstream lines( text );
    std::string line;
    while( std::getline( lines, line ) )
    {
        const std::size_t mark = line.find( "--" );
        if( mark != std::string::npos )
        {
            names.push_back( line.substr( mark + 2 ) );
        }
    }
    return names;
}

class UsdTools : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string reason;
        m_usdcat = usdProgram( "usdcat", reason );
        m_usdtree = usdProgram( "usdtree", reason );
        if( m_usdcat.empty() || m_usdtree.empty() )
        {
            GTEST_SKIP() << reason;
        }
        m_cache = m_dir.file( "shot.scc" );
        writeShotCache( m_cache );
    }

    // usdcat and usdtree on the scene cache with `pluginPath` set, as a
    // user would run them.
    void expectToolsReadTheCache( const std::string &pluginPath )
    {
        const ToolResult cat = runProgram( m_usdcat, { m_cache }, { pluginPath } );
        EXPECT_EQ( cat.status, 0 ) << cat.err;
        EXPECT_EQ( cat.err, "" );
        EXPECT_EQ( cat.out, runTool( { "cat", m_cache } ).out );
        EXPECT_NE( cat.out.find( "def Mesh \"ground\"" ), std::string::npos ) << cat.out;

        const ToolResult tree = runProgram( m_usdtree, { "--simple", m_cache }, { pluginPath } );
        EXPECT_EQ( tree.status, 0 ) << tree.err;
        EXPECT_EQ( tree.err, "" );
        EXPECT_EQ( treeNames( tree.out ), primNames( m_cache ) ) << tree.out;
    }

    TempDir m_dir;
    std::string m_usdcat;
    std::string m_usdtree;
    std::string m_cache;
};

TEST_F( UsdTools, ReadSceneCachesThroughThePlugInOfTheBuildTree )
{
    // Without the plug-in path USD has no format for the file.
    const ToolResult without = runProgram( m_usdcat, { m_cache }, { "PXR_PLUGINPATH_NAME=" } );
    EXPECT_EQ( without.status, 1 );
    EXPECT_NE( without.err.find( "Cannot determine file format" ), std::string::npos ) << without.err;

    expectToolsReadTheCache( buildTreePluginPath() );
}

TEST_F( UsdTools, ReadSceneCachesThroughThePlugInOfAnInstall )
{
    const std::string prefix = m_dir.file( "prefix" );
    const ToolResult installed =
        runProgram( TAMREL_CMAKE_COMMAND, { "--install", TAMREL_BINARY_DIR, "--prefix", prefix } );
    ASSERT_EQ( installed.status, 0 ) << installed.out << installed.err;
    const std::string resources = prefix + "/lib/usd/TamrelUSD/resources";
    ASSERT_TRUE( std::filesystem::exists( resources + "/plugInfo.json" ) ) << installed.out;
    expectToolsReadTheCache( "PXR_PLUGINPATH_NAME=" + resources );
}

// sdfdump and sdffilter, which read layers through Sdf alone, find the
// scene-cache format on the plug-in path too: sdfdump reads every value of
// the cache without a complaint, and the layer sdffilter writes out of it
// holds the cache's prims.
TEST_F( UsdTools, SdfdumpAndSdffilterReadSceneCachesThroughThePlugIn )
{
    std::string reason;
    const std::string sdfdump = usdProgram( "sdfdump", reason );
    const std::string sdffilter = usdProgram( "sdffilter", reason );
    if( sdfdump.empty() || sdffilter.empty() )
    {
        GTEST_SKIP() << reason;
    }
    const std::string pluginPath = buildTreePluginPath();
    const ToolResult validated = runProgram( sdfdump, { "--validate", m_cache }, { pluginPath } );
    EXPECT_EQ( validated.status, 0 ) << validated.err;
    EXPECT_EQ( validated.err, "" );
    EXPECT_NE( validated.out.find( " - OK" ), std::string::npos ) << validated.out;
    const ToolResult dumped = runProgram( sdfdump, { m_cache }, { pluginPath } );
    EXPECT_EQ( dumped.status, 0 ) << dumped.err;
    EXPECT_NE( dumped.out.find( "ground" ), std::string::npos ) << dumped.out;

    const std::string filtered = m_dir.file( "filtered.usda" );
    const ToolResult filter =
        runProgram( sdffilter, { "--outputType", "layer", "-o", filtered, m_cache }, { pluginPath } );
    EXPECT_EQ( filter.status, 0 ) << filter.err;
    EXPECT_EQ( filter.err, "" );
    EXPECT_EQ( primNames( filtered ), primNames( m_cache ) );
}

// cat prints files as usdcat does, one after another, and with --flatten
// the composed stage as usdcat --flatten does, masked too; scene caches
// through the plug-in.
TEST_F( UsdTools, CatPrintsWhatUsdcatPrints )
{
    const std::vector<std::vector<std::string>> cases = {
        { g_example },
        { m_cache, g_example },
        { "--flatten", g_example },
        { "--flatten", m_cache },
        { "--flatten", g_example, m_cache },
        { "--flatten", "--mask", "/shot/set,/shot/camera", g_example },
        { "--flatten", "--mask", "/__TAMRELUSD_ROOT/world/character /__TAMRELUSD_ROOT/world/hair", m_cache },
    };
    for( const std::vector<std::string> &args : cases )
    {
        SCOPED_TRACE( ::testing::PrintToString( args ) );
        const ToolResult theirs = runProgram( m_usdcat, args, { buildTreePluginPath() } );
        ASSERT_EQ( theirs.status, 0 ) << theirs.err;
        std::vector<std::string> ours = { "cat" };
        ours.insert( ours.end(), args.begin(), args.end() );
        const ToolResult r = runTool( ours );
        EXPECT_EQ( r.status, 0 ) << r.err;
        EXPECT_TRUE( r.out == theirs.out ) << "tamrel-usd:\n" << r.out << "\nusdcat:\n" << theirs.out;
        // The same diagnostics, one line each, in the tool's own form.
        EXPECT_EQ( std::count( r.err.begin(), r.err.end(), '\n' ),
                   std::count( theirs.err.begin(), theirs.err.end(), '\n' ) )
            << r.err << theirs.err;
    }

    // A file that cannot be read fails alone, and the others are printed.
    const ToolResult partly = runTool( { "cat", g_example, m_dir.file( "missing.usda" ), m_cache } );
    EXPECT_EQ( partly.status, 1 );
    EXPECT_EQ( partly.err, "tamrel-usd: cannot open \"" + m_dir.file( "missing.usda" ) + "\": no such file\n" );
    EXPECT_TRUE( partly.out == runProgram( m_usdcat, { g_example, m_cache }, { buildTreePluginPath() } ).out );
}

} // namespace
