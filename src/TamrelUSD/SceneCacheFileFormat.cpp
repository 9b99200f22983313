// USD's file format for scene caches: reading hands the file to a
// SceneCacheData, writing hands the layer to the scene-cache writer.

#include "TamrelUSD/SceneCacheFileFormat.h"

#include "SceneCacheWriter.h"

#include "TamrelUSD/SceneCacheData.h"

#include <pxr/base/tf/diagnostic.h>
#include <pxr/base/tf/pathUtils.h>
#include <pxr/base/tf/registryManager.h>
#include <pxr/base/tf/type.h>
#include <pxr/usd/ar/packageUtils.h>
#include <pxr/usd/usd/usdaFileFormat.h>

#include <exception>

// Registers the format with USD's type system and routes each layer operation to one of two back
// ends. Opening and saving files goes through the scene-cache classes, while strings and streams
// are delegated to the usda format, which the constructor looks up once and keeps. A successful
// Read leaves a SceneCacheData behind the layer, and WriteToFile looks for that type again when
// the layer is saved.
PXR_NAMESPACE_OPEN_SCOPE

TF_DEFINE_PUBLIC_TOKENS( UsdSceneCacheFileFormatTokens, USD_SCENE_CACHE_FILE_FORMAT_TOKENS );

TF_REGISTRY_FUNCTION( TfType )
{
    SDF_DEFINE_FILE_FORMAT( UsdSceneCacheFileFormat, SdfFileFormat );
}

PXR_NAMESPACE_CLOSE_SCOPE

PXR_NAMESPACE_USING_DIRECTIVE

UsdSceneCacheFileFormat::UsdSceneCacheFileFormat()
    : SdfFileFormat( UsdSceneCacheFileFormatTokens->Id, UsdSceneCacheFileFormatTokens->Version,
                     UsdSceneCacheFileFormatTokens->Target, UsdSceneCacheFileFormatTokens->Id.GetString() ),
      m_usda( SdfFileFormat::FindById( UsdUsdaFileFormatTokens->Id ) )
{
}

UsdSceneCacheFileFormat::~UsdSceneCacheFileFormat() = default;

SdfAbstractDataRefPtr UsdSceneCacheFileFormat::InitData( const FileFormatArguments &args ) const
{
    return SceneCacheData::New( args );
}

// Judges the name alone, without opening the file. The comparison is case-sensitive, and a path
// with no extension is refused.
bool UsdSceneCacheFileFormat::CanRead( const std::string &filePath ) const
{
    const std::string extension = TfGetExtension( filePath );
    return !extension.empty() && extension == GetFormatId().GetString();
}

bool UsdSceneCacheFileFormat::Read( SdfLayer *layer, const std::string &resolvedPath, bool metadataOnly ) const
{
    (void)metadataOnly;
    // The host reads scene caches from files of their own, by name; one in
    // a package (a .usdz) has none, and the host would take the bracketed
    // path for a file of an unknown kind.
    if( ArIsPackageRelativePath( resolvedPath ) )
    {
        const std::pair<std::string, std::string> parts = ArSplitPackageRelativePathInner( resolvedPath );
        TF_RUNTIME_ERROR( "Cannot read the scene cache '%s' inside the package '%s': scene caches are read from files "
                          "of their own, not from packages; unpack it beside the package instead",
                          parts.second.c_str(), parts.first.c_str() );
        return false;
    }
    SdfAbstractDataRefPtr data = InitData( layer->GetFileFormatArguments() );
    auto *sceneCacheData = static_cast<SceneCacheData *>( get_pointer( data ) );
    // A host exception must not pass through USD's layer opening, which
    // would leave the layer half initialised (and any other thread waiting
    // for it blocked): it is reported as USD reports a file it cannot read.
    try
    {
        if( !sceneCacheData->Open( resolvedPath ) )
        {
            return false;
        }
    }
    catch( const std::exception &e )
    {
        TF_RUNTIME_ERROR( "Failed to open scene cache '%s': %s", resolvedPath.c_str(), e.what() );
        return false;
    }
    _SetLayerData( layer, data );
    return true;
}

bool UsdSceneCacheFileFormat::WriteToFile( const SdfLayer &layer, const std::string &filePath,
                                           const std::string &comment, const FileFormatArguments &args ) const
{
    (void)comment;
    (void)args;
    // Held in a local so that the data outlives the raw pointer passed to the writer.
    const SdfAbstractDataConstPtr data = _GetLayerData( layer );
    // The cast yields null when the layer is backed by any other data type, so the writer receives
    // a SceneCacheData only for layers that have one.
    return TamrelUSD::SceneCacheWriter::write( layer, filePath,
                                               dynamic_cast<const SceneCacheData *>( get_pointer( data ) ) );
}

bool UsdSceneCacheFileFormat::ReadFromString( SdfLayer *layer, const std::string &str ) const
{
    // The string is parsed as usda text, not as scene-cache content.
    return m_usda->ReadFromString( layer, str );
}

bool UsdSceneCacheFileFormat::WriteToStream( const SdfSpecHandle &spec, std::ostream &out, size_t indent ) const
{
    return m_usda->WriteToStream( spec, out, indent );
}

bool UsdSceneCacheFileFormat::WriteToString( const SdfLayer &layer, std::string *str, const std::string &comment ) const
{
    return m_usda->WriteToString( layer, str, comment );
}
