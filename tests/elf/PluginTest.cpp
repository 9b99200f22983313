// The USD plug-in registration beside the library names the library in the
// build tree and in an install, and OpenUSD's own usdcat, which does not
// link the library, reads a scene cache through it from an install.

#include "BuildTrees.h"
#include "ElfFile.h"
#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace ElfTest;
using TestSupport::TempDir;

namespace
{

const std::filesystem::path g_resources = "usd/TamrelUSD/resources";

} // namespace

TEST( Plugin, registrationNamesTheLibraryByItsSoname )
{
    for( const Tree &tree : trees() )
    {
        SCOPED_TRACE( tree.name );
        const std::filesystem::path resources = tree.lib() / g_resources;
        std::ifstream in( resources / "plugInfo.json" );
        ASSERT_TRUE( in ) << resources / "plugInfo.json";
        const nlohmann::json info = nlohmann::json::parse( in );
        ASSERT_EQ( info.at( "Plugins" ).size(), 1u );
        const std::filesystem::path library = info["Plugins"][0].at( "LibraryPath" ).get<std::string>();
        // The name the loader records for the library, which a runtime-only
        // install has (lib<name>.so comes with the development files).
        EXPECT_EQ( library.filename(), sonameOf( "TamrelUSD" ) );
        ASSERT_TRUE( library.is_relative() ) << library;
        const std::filesystem::path resolved = resources / library;
        ASSERT_TRUE( std::filesystem::exists( resolved ) ) << resolved;
        EXPECT_TRUE( std::filesystem::equivalent( resolved, tree.lib() / sonameOf( "TamrelUSD" ) ) ) << resolved;
    }
}

TEST( Plugin, usdcatReadsASceneCacheFromAnInstall )
{
    if( std::string( TAMREL_ELF_USDCAT ).empty() )
    {
        GTEST_SKIP() << "the OpenUSD install has no usdcat";
    }
    if( TAMREL_ELF_SANITIZED )
    {
        GTEST_SKIP() << "usdcat cannot load a sanitized library without its sanitizer's run time preloaded";
    }
    const Tree install = trees().back();
    TempDir dir( "tamrel-elf-" );
    const std::filesystem::path cache = dir.path() / "shot.scc";
    const RunResult convert =
        run( install.tool(), { "convert", TAMREL_EXAMPLES_DIR "/shot.usda", cache.string(), "--quiet" }, dir.path() );
    ASSERT_EQ( convert.status, 0 ) << convert.err;

    // The installed tool prints the layer through the library it links;
    // usdcat must print the same through the plug-in path alone.
    const RunResult linked = run( install.tool(), { "cat", cache.string() }, dir.path() );
    ASSERT_EQ( linked.status, 0 ) << linked.err;
    const RunResult usdcat = run( TAMREL_ELF_USDCAT, { cache.string() }, dir.path(),
                                  { "PXR_PLUGINPATH_NAME=" + ( install.lib() / g_resources ).string() } );
    EXPECT_EQ( usdcat.status, 0 ) << usdcat.err;
    EXPECT_EQ( usdcat.err, "" );
    EXPECT_EQ( usdcat.out.compare( 0, 10, "#usda 1.0\n" ), 0 ) << usdcat.out.substr( 0, 200 );
    EXPECT_NE( usdcat.out.find( "\"ground\"" ), std::string::npos );
    EXPECT_EQ( usdcat.out, linked.out );

    // Without the plug-in path usdcat knows no such format: the plug-in is
    // what made the difference.
    const RunResult unaware = run( TAMREL_ELF_USDCAT, { cache.string() }, dir.path() );
    EXPECT_NE( unaware.status, 0 );
}
