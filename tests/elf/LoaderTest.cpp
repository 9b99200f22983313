// Our programs never load a library from the folder they are run in, and
// run with no environment at all: every library they need is found through
// their run paths.

#include "BuildTrees.h"
#include "ElfFile.h"
#include "FileBytes.h"
#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

using namespace ElfTest;
using TestSupport::TempDir;

namespace
{

// The dependencies the loader looks up for the tool of `tree`: the tool's
// own and, through our libraries, theirs.
std::set<std::string> namesNeededBy( const Tree &tree )
{
    std::set<std::string> names;
    std::vector<std::filesystem::path> pending{ tree.tool() };
    std::set<std::string> ours;
    for( const std::string &name : libraryNames() )
    {
        ours.insert( sonameOf( name ) );
    }
    while( !pending.empty() )
    {
        const ElfFile file = readElf( pending.back() );
        pending.pop_back();
        for( const std::string &name : file.needed )
        {
            if( names.insert( name ).second && ours.count( name ) )
            {
                pending.push_back( tree.lib() / name );
            }
        }
    }
    return names;
}

// What the decoys loaded from `dir` wrote there: one path a line.
std::string markerIn( const std::filesystem::path &dir )
{
    return TestSupport::readBytes( ( dir / "decoy-loaded" ).string() );
}

// A folder holding a copy of the decoy library under each of `names`.
void plantDecoys( const std::filesystem::path &dir, const std::set<std::string> &names )
{
    for( const std::string &name : names )
    {
        std::filesystem::copy_file( TAMREL_ELF_DECOY, dir / name );
    }
}

std::vector<std::string> sanitizerOptions()
{
    std::vector<std::string> entries;
    for( const char *name : { "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS" } )
    {
        if( const char *value = std::getenv( name ) )
        {
            entries.push_back( std::string( name ) + "=" + value );
        }
    }
    return entries;
}

const std::string g_versionLine = "tamrel-usd " TAMREL_ELF_VERSION " (OpenUSD ";

} // namespace

TEST( Loader, takesNothingFromTheWorkingDirectory )
{
    for( const Tree &tree : trees() )
    {
        SCOPED_TRACE( tree.name );
        const std::set<std::string> names = namesNeededBy( tree );
        // The tool needs at least our library, TBB and the C++ runtime.
        ASSERT_TRUE( names.count( sonameOf( "TamrelUSD" ) ) );
        ASSERT_TRUE( names.count( "libstdc++.so.6" ) || names.count( "libc++.so.1" ) );

        TempDir dir( "tamrel-elf-" );
        plantDecoys( dir.path(), names );
        // No environment but a sanitizer's options, which a sanitized build
        // is run with: the tool needs no LD_LIBRARY_PATH either.
        const RunResult result = run( tree.tool(), { "--version" }, dir.path(), sanitizerOptions() );
        EXPECT_EQ( result.status, 0 ) << result.err;
        EXPECT_EQ( result.out.compare( 0, g_versionLine.size(), g_versionLine ), 0 ) << result.out;
        EXPECT_EQ( markerIn( dir.path() ), "" ) << "the loader took these from the working directory";
    }
}

TEST( Loader, decoyAnnouncesItselfWhenLoaded )
{
    // The check above is only as good as the decoy: loaded on purpose, it
    // leaves its path in the working directory and the tool still runs.
    const Tree tree = trees().front();
    TempDir dir( "tamrel-elf-" );
    // Under a name nothing needs, so that this holds whatever the run paths.
    plantDecoys( dir.path(), { "libtamrel-decoy.so" } );
    const std::filesystem::path decoy = dir.path() / "libtamrel-decoy.so";
    // (A sanitized tool would refuse a preloaded library ahead of its
    // sanitizer's run time without the option.)
    std::vector<std::string> environment = sanitizerOptions();
    environment.push_back( "LD_PRELOAD=" + decoy.string() );
    const auto asan = std::find_if( environment.begin(), environment.end(),
                                    []( const std::string &v ) { return v.compare( 0, 13, "ASAN_OPTIONS=" ) == 0; } );
    if( asan == environment.end() )
    {
        environment.push_back( "ASAN_OPTIONS=verify_asan_link_order=0" );
    }
    else
    {
        *asan += ":verify_asan_link_order=0";
    }
    const RunResult result = run( tree.tool(), { "--version" }, dir.path(), environment );
    EXPECT_EQ( result.status, 0 ) << result.err;
    EXPECT_EQ( markerIn( dir.path() ), decoy.string() + "\n" );
}
