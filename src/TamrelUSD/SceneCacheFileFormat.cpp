// USD's file format for scene caches: reading hands the file to a
// SceneCacheData, writing copies a composed stage into a new scene cache
// through the host's scene interface.

#include "TamrelUSD/SceneCacheFileFormat.h"

#include "TamrelUSD/SceneCacheData.h"
#include "TamrelUSD/SceneCacheDataAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/tf/diagnostic.h>
#include <pxr/base/tf/pathUtils.h>
#include <pxr/base/tf/registryManager.h>
#include <pxr/base/tf/type.h>
#include <pxr/usd/sdf/listOp.h>
#include <pxr/usd/sdf/reference.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/usd/clipsAPI.h>
#include <pxr/usd/usd/usdaFileFormat.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

PXR_NAMESPACE_OPEN_SCOPE

TF_DEFINE_PUBLIC_TOKENS( UsdSceneCacheFileFormatTokens, USD_SCENE_CACHE_FILE_FORMAT_TOKENS );

TF_REGISTRY_FUNCTION( TfType )
{
    SDF_DEFINE_FILE_FORMAT( UsdSceneCacheFileFormat, SdfFileFormat );
}

PXR_NAMESPACE_CLOSE_SCOPE

PXR_NAMESPACE_USING_DIRECTIVE

using TamrelScene::SceneInterface;

namespace
{

const char *const g_writeLocationContext = "SceneCacheFileFormat::writeLocation";

// A name beside `filePath` with the same extension, so that the host's scene
// registry picks the same writer for it.
std::string temporaryPath( const std::string &filePath )
{
    static std::atomic<unsigned> g_counter{ 0 };
    const std::string extension = TfGetExtension( filePath );
    return filePath + ".tmp" + std::to_string( ::getpid() ) + "_" + std::to_string( g_counter.fetch_add( 1 ) ) +
           ( extension.empty() ? std::string() : "." + extension );
}

bool fileExists( const std::string &path )
{
    struct stat st;
    return ::stat( path.c_str(), &st ) == 0;
}

// Moves the finished file at `from` over `to`, keeping the permissions the
// file it replaces had.
bool replaceFile( const std::string &from, const std::string &to )
{
    struct stat st;
    if( ::stat( to.c_str(), &st ) == 0 )
    {
        // Not fatal when it fails: the new file keeps the default ones.
        (void)::chmod( from.c_str(), st.st_mode & 07777 );
    }
    if( ::rename( from.c_str(), to.c_str() ) != 0 )
    {
        TF_RUNTIME_ERROR( "Cannot replace '%s' with the scene cache written beside it: %s", to.c_str(),
                          std::strerror( errno ) );
        ::unlink( from.c_str() );
        return false;
    }
    return true;
}

} // namespace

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

bool UsdSceneCacheFileFormat::CanRead( const std::string &filePath ) const
{
    const std::string extension = TfGetExtension( filePath );
    return !extension.empty() && extension == GetFormatId().GetString();
}

bool UsdSceneCacheFileFormat::Read( SdfLayer *layer, const std::string &resolvedPath, bool metadataOnly ) const
{
    (void)metadataOnly;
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
    UsdStageRefPtr stage = UsdStage::Open( layer.GetIdentifier(), UsdStage::LoadAll );
    if( !stage )
    {
        return false;
    }
    TamrelScene::ConstSceneInterfacePtr usdRoot = new TamrelUSD::USDScene( stage, Tamrel::IndexedIO::Read );
    const double fps = stage->GetTimeCodesPerSecond();
    std::set<double> times = layer.ListAllTimeSamples();
    if( times.empty() )
    {
        times.insert( 0.0 );
    }

    // The scene cache is written beside its destination and put in place
    // only once it is complete: the host writes a file when its last location
    // is released, even when the copy stopped half-way.
    const std::string writtenPath = temporaryPath( filePath );
    try
    {
        TamrelScene::SceneInterfacePtr out = SceneInterface::create( writtenPath, Tamrel::IndexedIO::Write );
        SceneInterface::NameList names;
        usdRoot->childNames( names );
        for( const auto &name : names )
        {
            writeLocation( layer, usdRoot, name, out, fps, stage, times );
        }
        // Releasing the last location writes the file.
        out.reset();
    }
    catch( ... )
    {
        ::unlink( writtenPath.c_str() );
        throw;
    }
    usdRoot.reset();
    stage.Reset();

    // The host reports a failure to write at release as a message only; the
    // file is then missing.
    if( !fileExists( writtenPath ) )
    {
        TF_RUNTIME_ERROR( "Failed to write the scene cache '%s'", filePath.c_str() );
        return false;
    }
    if( !replaceFile( writtenPath, filePath ) )
    {
        return false;
    }
    // Readers of the old file opened through the shared scenes must see the
    // new one from now on.
    TamrelScene::SharedSceneInterfaces::erase( filePath );
    return true;
}

void UsdSceneCacheFileFormat::writeLocation( const SdfLayer &layer,
                                             const TamrelScene::ConstSceneInterfacePtr &usdParent,
                                             const Tamrel::InternedString &name,
                                             const TamrelScene::SceneInterfacePtr &outParent, double fps,
                                             const TfRefPtr<UsdStage> &stage, const std::set<double> &times )
{
    using TamrelScene::LinkedScene;
    const TamrelScene::ConstSceneInterfacePtr usdChild = usdParent->child( name, SceneInterface::ThrowIfMissing );

    // The internal root stands for the root of the scene cache: its children
    // are the top-level locations.
    if( name == TamrelUSD::SceneCacheDataAlgo::internalRootName() )
    {
        SceneInterface::NameList names;
        usdChild->childNames( names );
        for( const auto &n : names )
        {
            writeLocation( layer, usdChild, n, outParent, fps, stage, times );
        }
        return;
    }

    const TamrelScene::SceneInterfacePtr outChild =
        outParent->createChild( Tamrel::InternedString( TamrelUSD::SceneCacheDataAlgo::fromInternalName( name ) ) );
    for( double t : times )
    {
        outChild->writeTransform( usdChild->readTransform( t / fps ).get(), t / fps );
    }

    SceneInterface::Path usdPath;
    usdChild->path( usdPath );
    const SdfPath primPath = TamrelUSD::USDScene::toUSD( usdPath, false );

    // Links can only be written to files that hold them.
    if( primPath != SdfPath::AbsoluteRootPath() && Tamrel::runTimeCast<LinkedScene>( outChild.get() ) &&
        layer.GetSpecType( primPath ) == SdfSpecTypePrim )
    {
        const SdfReferenceListOp referenceListOp =
            layer.GetFieldAs<SdfReferenceListOp>( primPath, SdfFieldKeys->References );
        const SdfReferenceVector references = referenceListOp.GetAppliedItems();
        if( references.size() > 1 )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_writeLocationContext,
                         boost::format( "Unsupported multiple reference at location \"%s\", writing only the first "
                                        "reference." ) %
                             primPath.GetString() );
        }
        if( !references.empty() )
        {
            const SdfReference &reference = references.front();
            try
            {
                const TamrelScene::ConstSceneInterfacePtr linkedFile =
                    TamrelScene::SharedSceneInterfaces::get( reference.GetAssetPath() );
                const TamrelScene::ConstSceneInterfacePtr linked =
                    linkedFile->scene( TamrelUSD::SceneCacheDataAlgo::fromInternalPath(
                                           TamrelUSD::USDScene::fromUSD( reference.GetPrimPath() ) ),
                                       SceneInterface::ThrowIfMissing );
                const UsdClipsAPI clips = UsdClipsAPI::Get( stage, primPath );
                VtVec2dArray clipTimes;
                if( clips && clips.GetClipTimes( &clipTimes ) )
                {
                    for( const GfVec2d &st : clipTimes )
                    {
                        outChild->writeAttribute( LinkedScene::linkAttribute,
                                                  LinkedScene::linkAttributeData( linked.get(), st[1] / fps ).get(),
                                                  st[0] / fps );
                    }
                }
                else
                {
                    static_cast<LinkedScene *>( outChild.get() )->writeLink( linked.get() );
                }
            }
            catch( const Tamrel::IOException & )
            {
                Tamrel::msg( Tamrel::MessageLevel::Warning, g_writeLocationContext,
                             boost::format( "Unsupported file extension \"%s\" for reference at location \"%s\"." ) %
                                 reference.GetAssetPath() % primPath.GetString() );
            }
            // What the link brings is the linked file's to hold.
            return;
        }
    }

    SceneInterface::NameList tags;
    usdChild->readTags( tags, SceneInterface::LocalTag );
    for( auto &tag : tags )
    {
        tag = Tamrel::InternedString( TamrelUSD::SceneCacheDataAlgo::fromInternalName( tag ) );
    }
    outChild->writeTags( tags );

    if( usdChild->hasObject() )
    {
        for( double t : times )
        {
            // A reader may find nothing to read at a time.
            const Tamrel::ConstObjectPtr object = usdChild->readObject( t / fps );
            if( object )
            {
                outChild->writeObject( object.get(), t / fps );
            }
        }
    }

    SceneInterface::NameList attributeNames;
    usdChild->attributeNames( attributeNames );
    for( const auto &a : attributeNames )
    {
        for( double t : times )
        {
            const Tamrel::ConstObjectPtr value = usdChild->readAttribute( a, t / fps );
            if( value )
            {
                outChild->writeAttribute( a, value.get(), t / fps );
            }
        }
    }

    SceneInterface::NameList children;
    usdChild->childNames( children );
    for( const auto &n : children )
    {
        writeLocation( layer, usdChild, n, outChild, fps, stage, times );
    }
}

bool UsdSceneCacheFileFormat::ReadFromString( SdfLayer *layer, const std::string &str ) const
{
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
