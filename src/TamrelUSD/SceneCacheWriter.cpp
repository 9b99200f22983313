// Writing a USD layer as a scene cache: the layer is opened as a stage,
// presented through the USD scene, and every location is copied into a new
// scene cache through the host's scene interface.

#include "SceneCacheWriter.h"

#include "TamrelUSD/SceneCacheDataAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/tf/diagnostic.h>
#include <pxr/base/tf/pathUtils.h>
#include <pxr/usd/sdf/listOp.h>
#include <pxr/usd/sdf/reference.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/usd/clipsAPI.h>
#include <pxr/usd/usd/stage.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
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

// Copies the child `name` of `usdParent` (and its subtree) below
// `outParent`, at each of `times` (frames; `fps` of them per second).
void writeLocation( const SdfLayer &layer, const TamrelScene::ConstSceneInterfacePtr &usdParent,
                    const Tamrel::InternedString &name, const TamrelScene::SceneInterfacePtr &outParent, double fps,
                    const TfRefPtr<UsdStage> &stage, const std::set<double> &times )
{
    using TamrelScene::LinkedScene;
    const TamrelScene::ConstSceneInterfacePtr usdChild = usdParent->child( name, SceneInterface::ThrowIfMissing );

    // The internal root stands for the root of the scene cache: its children
    // are the top-level locations.
    if( name == SceneCacheDataAlgo::internalRootName() )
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
        outParent->createChild( Tamrel::InternedString( SceneCacheDataAlgo::fromInternalName( name ) ) );
    for( double t : times )
    {
        outChild->writeTransform( usdChild->readTransform( t / fps ).get(), t / fps );
    }

    SceneInterface::Path usdPath;
    usdChild->path( usdPath );
    const SdfPath primPath = USDScene::toUSD( usdPath, false );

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
                const TamrelScene::ConstSceneInterfacePtr linked = linkedFile->scene(
                    SceneCacheDataAlgo::fromInternalPath( USDScene::fromUSD( reference.GetPrimPath() ) ),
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
        tag = Tamrel::InternedString( SceneCacheDataAlgo::fromInternalName( tag ) );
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

} // namespace

bool SceneCacheWriter::write( const SdfLayer &layer, const std::string &filePath )
{
    UsdStageRefPtr stage = UsdStage::Open( layer.GetIdentifier(), UsdStage::LoadAll );
    if( !stage )
    {
        return false;
    }
    TamrelScene::ConstSceneInterfacePtr usdRoot = new USDScene( stage, Tamrel::IndexedIO::Read );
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
