#ifndef TAMREL_TESTS_USDTESTASSETS_H
#define TAMREL_TESTS_USDTESTASSETS_H

// OpenUSD's own test assets (the testenv folders of its source), read from
// the source the OpenUSD install was built from. They are real files that no
// one here wrote; they are extracted at test time and never copied into the
// repository. When OpenUSD came from a user's own install there is no source,
// and tests that need them skip with the reason.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>

namespace TestSupport
{

/// The OpenUSD source (archive or checkout) the build knows of, or empty.
inline std::string usdSource()
{
#ifdef TAMREL_USD_SOURCE
    return TAMREL_USD_SOURCE;
#else
    return std::string();
#endif
}

/// The path of `relative` (for example "pxr/usd/usdGeom/testenv/testUsdGeomMesh")
/// inside the OpenUSD source, extracted into a scratch directory of this test
/// process when the source is an archive. Empty, with `reason` set, when
/// there is no source or the entry does not exist.
inline std::string usdTestAsset( const std::string &relative, std::string &reason )
{
    namespace fs = std::filesystem;
    const std::string source = usdSource();
    if( source.empty() )
    {
        reason = "OpenUSD came from an install of the user's own: there is no source with its test assets";
        return std::string();
    }
    if( fs::is_directory( source ) )
    {
        const fs::path path = fs::path( source ) / relative;
        if( !fs::exists( path ) )
        {
            reason = "no " + relative + " in " + source;
            return std::string();
        }
        return path.string();
    }

    // One scratch directory per process; each entry is extracted once.
    static std::mutex g_mutex;
    static const fs::path g_root =
        fs::temp_directory_path() / ( "tamrelusd-usd-assets-" + std::to_string( ::getpid() ) );
    static const bool g_cleanup = ( std::atexit(
                                        []
                                        {
                                            std::error_code ec;
                                            fs::remove_all( g_root, ec );
                                        } ),
                                    true );
    (void)g_cleanup;
    std::lock_guard<std::mutex> lock( g_mutex );
    const fs::path extracted = g_root / "OpenUSD" / relative;
    if( !fs::exists( extracted ) )
    {
        fs::create_directories( g_root / "OpenUSD" );
        // The archive holds one top-level folder (OpenUSD-<version>).
        const std::string command = "tar -xf '" + source + "' -C '" + ( g_root / "OpenUSD" ).string() +
                                    "' --strip-components=1 --wildcards '*/" + relative + "' 2>/dev/null";
        if( std::system( command.c_str() ) != 0 || !fs::exists( extracted ) )
        {
            reason = "no " + relative + " in " + source;
            return std::string();
        }
    }
    return extracted.string();
}

} // namespace TestSupport

/// Sets `var` to the asset's path, or skips the test with the reason.
#define TAMREL_USD_TEST_ASSET( var, relative )                                                                         \
    std::string var;                                                                                                   \
    {                                                                                                                  \
        std::string reason_;                                                                                           \
        var = TestSupport::usdTestAsset( relative, reason_ );                                                          \
        if( var.empty() )                                                                                              \
        {                                                                                                              \
            GTEST_SKIP() << reason_;                                                                                   \
        }                                                                                                              \
    }

#endif // TAMREL_TESTS_USDTESTASSETS_H
