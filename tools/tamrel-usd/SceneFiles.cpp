#include "SceneFiles.h"

#include "Diagnostics.h"
#include "Text.h"
#include "ToolError.h"

#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/SampledSceneInterface.h"
#include "TamrelScene/SceneCache.h"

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

bool isUsdExtension( const std::string &extension )
{
    return extension == ".usd" || extension == ".usda" || extension == ".usdc" || extension == ".usdz";
}

// The stage's timing, read from a stage that composes no prims: its layers
// are those the scene opened, so nothing is read twice.
void readStageTiming( const std::string &fileName, SceneFiles::Source &source )
{
    Diagnostics::ErrorCapture errors;
    const UsdStageRefPtr stage = UsdStage::OpenMasked( fileName, UsdStagePopulationMask(), UsdStage::LoadNone );
    if( !stage )
    {
        errors.dismiss();
        source.defaultTimes = { 0.0 };
        return;
    }
    source.framesPerSecond = stage->GetTimeCodesPerSecond();
    if( !( source.framesPerSecond > 0.0 ) )
    {
        source.framesPerSecond = 24.0;
    }
    if( stage->HasAuthoredTimeCodeRange() )
    {
        const double start = stage->GetStartTimeCode();
        const double end = stage->GetEndTimeCode();
        for( double frame = std::ceil( start ); frame <= end; frame += 1.0 )
        {
            source.defaultTimes.push_back( frame / source.framesPerSecond );
        }
        if( source.defaultTimes.empty() )
        {
            source.defaultTimes.push_back( start / source.framesPerSecond );
        }
    }
    else
    {
        source.defaultTimes.push_back( 0.0 );
    }
}

} // namespace

std::string SceneFiles::extension( const std::string &fileName )
{
    const std::size_t slash = fileName.find_last_of( '/' );
    const std::size_t dot = fileName.find_last_of( '.' );
    if( dot == std::string::npos || ( slash != std::string::npos && dot < slash ) )
    {
        return std::string();
    }
    return fileName.substr( dot );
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

void SceneFiles::checkReadableFile( const std::string &fileName,
                                    const std::function<bool( const std::string &extension )> &readable,
                                    const std::string &kind, const std::string &known )
{
    const std::string prefix = "cannot open " + Text::quoted( fileName ) + ": ";
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status( fileName, error );
    if( !std::filesystem::exists( status ) )
    {
        throw Failure( prefix + "no such file" );
    }
    if( std::filesystem::is_directory( status ) )
    {
        throw Failure( prefix + "it is a directory" );
    }
    if( access( fileName.c_str(), R_OK ) != 0 )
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
    if( std::filesystem::is_regular_file( status ) && std::filesystem::file_size( fileName, error ) == 0 && !error )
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

SceneFiles::Source SceneFiles::open( const std::string &fileName )
{
    checkReadable( fileName );
    Source source;
    const std::string ext = extension( fileName );
    Diagnostics::ErrorCapture errors;
    try
    {
        if( ext == ".lscc" )
        {
            // A linked scene cache is a scene cache whose links are
            // followed; the cache itself knows the frame rate.
            TamrelScene::SceneCachePtr cache = new TamrelScene::SceneCache( fileName, Tamrel::IndexedIO::Read );
            source.framesPerSecond = cache->frameRate();
            source.root = new TamrelScene::LinkedScene( TamrelScene::ConstSceneInterfacePtr( cache ) );
        }
        else
        {
            source.root = TamrelScene::SceneInterface::create( fileName, Tamrel::IndexedIO::Read );
            if( const auto *cache = Tamrel::runTimeCast<const TamrelScene::SceneCache>( source.root.get() ) )
            {
                source.framesPerSecond = cache->frameRate();
            }
        }
    }
    catch( const std::exception &e )
    {
        // USD says why it could not open a file in its own errors; the
        // exception only says that it could not.
        const std::string reason = errors.empty() ? e.what() : errors.summary();
        errors.dismiss();
        throw Failure( "cannot open " + Text::quoted( fileName ) + ": " + reason );
    }
    if( !source.root )
    {
        const std::string reason = errors.empty() ? "the format gave no scene" : errors.summary();
        errors.dismiss();
        throw Failure( "cannot open " + Text::quoted( fileName ) + ": " + reason );
    }
    source.sampled = Tamrel::runTimeCast<const TamrelScene::SampledSceneInterface>( source.root.get() ) != nullptr;
    source.usd = isUsdExtension( ext );
    if( source.usd )
    {
        readStageTiming( fileName, source );
    }
    else if( !source.sampled )
    {
        source.defaultTimes = { 0.0 };
    }
    return source;
}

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
        start = end + 1;
    }
    return path;
}
