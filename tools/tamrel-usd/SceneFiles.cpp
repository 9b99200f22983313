/*
 * Turns a file name and stage options into a `Source`: the root of a readable scene, its frame
 * rate and, for USD files, the stage behind it. `open` first has the file checked on disk, then
 * goes by extension either through `openStage` and a USD scene or through the scene-cache readers.
 * Trouble with a file ends as a `Failure` that starts with "cannot open", bad command-line text as
 * a `UsageError`. Around library calls an `ErrorCapture` collects USD's errors, whose summary is
 * preferred to the exception's own text. The parsers for masks and location paths stand apart and
 * touch no file.
 */
#include "SceneFiles.h"

#include "Diagnostics.h"
#include "Text.h"
#include "ToolError.h"

#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/SampledSceneInterface.h"
#include "TamrelScene/SceneCache.h"

#include "TamrelUSD/TimeCodeAlgo.h"
#include "TamrelUSD/USDScene.h"

#include <pxr/base/tf/stringUtils.h>
#include <pxr/usd/ar/packageUtils.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/stagePopulationMask.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <unistd.h>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSDTool;

namespace
{

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// names pass through as they are.
std::string lowerCase( std::string text )
{
    for( char &c : text )
    {
        if( c >= 'A' && c <= 'Z' )
        {
            c = static_cast<char>( c - 'A' + 'a' );
        }
    }
    return text;
}

std::string cannotOpen( const std::string &fileName )
{
    return "cannot open " + Text::quoted( fileName ) + ": ";
}

} // namespace

// Gives the extension in lower case with its dot, or an empty string when there is none. For a
// packaged file the innermost name counts: "a.usdz[b.usdz[c.USDA]]" gives ".usda".
std::string SceneFiles::extension( const std::string &fileName )
{
    if( ArIsPackageRelativePath( fileName ) )
    {
        return extension( ArSplitPackageRelativePathInner( fileName ).second );
    }
    const std::size_t slash = fileName.find_last_of( '/' );
    const std::size_t dot = fileName.find_last_of( '.' );
    // A dot before the last slash belongs to a directory: in "/a.b/file" the dot is at 2 and the
    // slash at 4, so there is no extension.
    if( dot == std::string::npos || ( slash != std::string::npos && dot < slash ) )
    {
        return std::string();
    }
    return lowerCase( fileName.substr( dot ) );
}

bool SceneFiles::isUsdExtension( const std::string &extension )
{
    // The comparison is exact, so callers pass the form `extension` returns: lower case, with the
    // dot.
    return extension == ".usd" || extension == ".usda" || extension == ".usdc" || extension == ".usdz";
}

std::string SceneFiles::extensionList( unsigned mode )
{
    std::string result;
    for( const std::string &e : TamrelScene::SceneInterface::supportedExtensions( mode ) )
    {
        result += ( result.empty() ? "" : ", " ) + e;
    }
    return result;
}

// The order of the tests decides which message the user sees, as the first that fails throws.
// `kind` and `known` only word the message; `readable` alone decides which extensions pass.
void SceneFiles::checkReadableFile( const std::string &fileName,
                                    const std::function<bool( const std::string &extension )> &readable,
                                    const std::string &kind, const std::string &known )
{
    const std::string prefix = cannotOpen( fileName );
    // A file inside a package ("shot.usdz[layer.usda]"): the package is the
    // file on disk, and the packaged file's extension says what it is.
    const bool packaged = ArIsPackageRelativePath( fileName );
    // The outer split matters for nested packages: of "a.usdz[b.usdz[c.usda]]" only "a.usdz"
    // exists on disk.
    const std::string onDisk = packaged ? ArSplitPackageRelativePathOuter( fileName ).first : fileName;
    std::error_code error;
    // With an error code given, a missing file is reported in the status rather than thrown as a
    // filesystem exception. Links are followed, so a dangling one counts as missing.
    const std::filesystem::file_status status = std::filesystem::status( onDisk, error );
    if( !std::filesystem::exists( status ) )
    {
        throw Failure( prefix + "no such file" );
    }
    // Tested before `access`, which would let a readable directory through.
    if( std::filesystem::is_directory( status ) )
    {
        throw Failure( prefix + "it is a directory" );
    }
    if( access( onDisk.c_str(), R_OK ) != 0 )
    {
        throw Failure( prefix + std::strerror( errno ) );
    }
    const std::string ext = extension( fileName );
    if( ext.empty() || !readable( ext ) )
    {
        throw Failure( prefix +
                       ( ext.empty() ? "no file extension" : "unknown " + kind + " type " + Text::quoted( ext ) ) +
                       " (readable: " + known + ")" );
    }
    // Only regular files are asked for their size, since a pipe has none to judge by. If the size
    // cannot be had, the file passes and the open decides.
    if( std::filesystem::is_regular_file( status ) && std::filesystem::file_size( onDisk, error ) == 0 && !error )
    {
        throw Failure( prefix + "the file is empty" );
    }
}

void SceneFiles::checkReadable( const std::string &fileName )
{
    const std::vector<std::string> readable =
        TamrelScene::SceneInterface::supportedExtensions( Tamrel::IndexedIO::Read );
    checkReadableFile(
        fileName,
        [&readable]( const std::string &ext )
        { return std::find( readable.begin(), readable.end(), ext ) != readable.end(); },
        "file", extensionList( Tamrel::IndexedIO::Read ) );
}

std::vector<SdfPath> SceneFiles::parseMask( const std::string &text )
{
    std::vector<SdfPath> paths;
    // Both comma and space separate, and empty pieces are dropped: "/a/b, ,/c" gives two paths.
    for( const std::string &element : TfStringTokenize( text, ", " ) )
    {
        // An ill-formed string becomes the empty path, which the next test refuses as not
        // absolute. That test lets "/" and "/a/b" pass but not "a/b" or the property path
        // "/a.size".
        const SdfPath path = SdfPath::IsValidPathString( element ) ? SdfPath( element ) : SdfPath();
        if( !path.IsAbsolutePath() || !path.IsAbsoluteRootOrPrimPath() )
        {
            throw UsageError( "--mask takes absolute prim paths separated by commas, such as /a/b,/c; " +
                              Text::quoted( element ) + " is not one" );
        }
        paths.push_back( path );
    }
    // An empty list must not get out: `openStage` takes it as no mask and would open the whole
    // stage.
    if( paths.empty() )
    {
        throw UsageError( "--mask names no prim" );
    }
    return paths;
}

UsdStageRefPtr SceneFiles::openStage( const std::string &fileName, const StageOptions &options )
{
    const UsdStage::InitialLoadSet load = options.unloaded ? UsdStage::LoadNone : UsdStage::LoadAll;
    Diagnostics::ErrorCapture errors;
    UsdStageRefPtr stage;
    try
    {
        // An empty population mask would leave the stage without prims, so having no mask needs
        // the plain `Open`.
        if( options.mask.empty() )
        {
            stage = UsdStage::Open( fileName, load );
        }
        else
        {
            UsdStagePopulationMask mask;
            for( const SdfPath &path : options.mask )
            {
                // `Add` drops paths already covered: "/a" followed by "/a/b" leaves just "/a".
                mask.Add( path );
            }
            stage = UsdStage::OpenMasked( fileName, mask, load );
        }
    }
    catch( const std::exception &e )
    {
        // The scene-cache layer hands on the host's exceptions; USD says
        // why it could not open a file in its own errors.
        const std::string reason = errors.empty() ? e.what() : errors.summary();
        errors.dismiss();
        throw Failure( cannotOpen( fileName ) + reason );
    }
    // USD usually reports a failed open by a null stage and posted errors, not by an exception, so
    // both ways out are handled.
    if( !stage )
    {
        const std::string reason = errors.empty() ? "USD cannot open it" : errors.summary();
        errors.dismiss();
        throw Failure( cannotOpen( fileName ) + reason );
    }
    return stage;
}

SceneFiles::Source SceneFiles::open( const std::string &fileName, const StageOptions &options )
{
    checkReadable( fileName );
    Source source;
    const std::string ext = extension( fileName );
    if( isUsdExtension( ext ) )
    {
        // The stage is opened here rather than by the host's registry, so
        // that it can be masked and left unloaded, and so that its timing
        // is read from the very stage the scene reads.
        source.stage = openStage( fileName, options );
        source.framesPerSecond = source.stage->GetTimeCodesPerSecond();
        // Written as a negated "greater than" so that NaN is caught along with zero and negative
        // rates; infinity needs the second test. 24 is also USD's own default.
        if( !( source.framesPerSecond > 0.0 ) || !std::isfinite( source.framesPerSecond ) )
        {
            source.framesPerSecond = 24.0;
        }
        Diagnostics::ErrorCapture errors;
        try
        {
            source.root = new TamrelUSD::USDScene( source.stage, Tamrel::IndexedIO::Read );
        }
        catch( const std::exception &e )
        {
            const std::string reason = errors.empty() ? e.what() : errors.summary();
            errors.dismiss();
            throw Failure( cannotOpen( fileName ) + reason );
        }
        return source;
    }
    // USD files have returned by now, so this meets only other formats named inside a package,
    // such as "a.usdz[b.scc]".
    if( ArIsPackageRelativePath( fileName ) )
    {
        throw Failure( cannotOpen( fileName ) + "a scene cache is read from a file of its own, not from inside a " +
                       "package: unpack " + Text::quoted( ArSplitPackageRelativePathInner( fileName ).second ) +
                       " from " + Text::quoted( ArSplitPackageRelativePathInner( fileName ).first ) + " first" );
    }
    // Options that cannot take effect are refused, so that nobody gets a whole scene believing it
    // masked.
    if( options.limited() )
    {
        throw Failure( cannotOpen( fileName ) + "--mask and --unloaded apply to USD files only" );
    }

    Diagnostics::ErrorCapture errors;
    try
    {
        if( ext == ".lscc" )
        {
            // A linked scene cache is a scene cache whose links are
            // followed; the cache itself knows the frame rate.
            TamrelScene::SceneCachePtr cache = new TamrelScene::SceneCache( fileName, Tamrel::IndexedIO::Read );
            source.framesPerSecond = TamrelUSD::TimeCodeAlgo::frameRate( cache->frameRate() );
            source.root = new TamrelScene::LinkedScene( TamrelScene::ConstSceneInterfacePtr( cache ) );
        }
        else
        {
            source.root = TamrelScene::SceneInterface::create( fileName, Tamrel::IndexedIO::Read );
            // The cast gives null for a scene of another type, and the frame rate then stays as a
            // new `Source` has it.
            if( const auto *cache = Tamrel::runTimeCast<const TamrelScene::SceneCache>( source.root.get() ) )
            {
                source.framesPerSecond = TamrelUSD::TimeCodeAlgo::frameRate( cache->frameRate() );
            }
        }
    }
    catch( const std::exception &e )
    {
        const std::string reason = errors.empty() ? e.what() : errors.summary();
        errors.dismiss();
        throw Failure( cannotOpen( fileName ) + reason );
    }
    if( !source.root )
    {
        const std::string reason = errors.empty() ? "the format gave no scene" : errors.summary();
        errors.dismiss();
        throw Failure( cannotOpen( fileName ) + reason );
    }
    source.sampled = Tamrel::runTimeCast<const TamrelScene::SampledSceneInterface>( source.root.get() ) != nullptr;
    return source;
}

// Splits at slashes and skips empty names: "/a//b/" gives a and b, and "/" gives the empty path,
// the root.
TamrelScene::SceneInterface::Path SceneFiles::parsePath( const std::string &text )
{
    if( text.empty() || text[0] != '/' )
    {
        throw UsageError( "a location path starts with \"/\", not " + Text::quoted( text ) );
    }
    TamrelScene::SceneInterface::Path path;
    std::size_t start = 0;
    while( start < text.size() )
    {
        std::size_t end = text.find( '/', start );
        if( end == std::string::npos )
        {
            end = text.size();
        }
        if( end > start )
        {
            path.emplace_back( text.substr( start, end - start ) );
        }
        // Steps over the slash. For "/a/b" the start goes 0, 1, 3 and then 5, past the size of 4,
        // which ends the loop.
        start = end + 1;
    }
    return path;
}
