// Writing a USD layer as a scene cache: the layer is opened as a stage,
// presented through the USD scene, and every location is copied into a new
// scene cache through the host's scene interface.

#include "SceneCacheWriter.h"

#include "TamrelUSD/SceneCacheData.h"
#include "TamrelUSD/SceneCacheDataAlgo.h"
#include "TamrelUSD/TimeCodeAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/tf/diagnostic.h>
#include <pxr/base/tf/errorMark.h>
#include <pxr/base/tf/pathUtils.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/usd/ar/resolver.h>
#include <pxr/usd/sdf/listOp.h>
#include <pxr/usd/sdf/reference.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/usd/clipsAPI.h>
#include <pxr/usd/usd/stage.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// True when `a` and `b` name the same existing file.
bool sameFile( const std::string &a, const std::string &b )
{
    struct stat sa;
    struct stat sb;
    return ::stat( a.c_str(), &sa ) == 0 && ::stat( b.c_str(), &sb ) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The tags a stage computes rather than holds: its root's sets ("__cameras",
// "usd:pointInstancers") are made from the prims' types, and so are the
// host's object-type tags. The host's writers make them again from the
// objects written; written as tags, they would claim them of locations
// whatever they hold.
bool isComputedTag( const Tamrel::InternedString &tag, const SceneInterface::NameList &computed )
{
    static const std::string g_objectTypeTagPrefix = "ObjectType:";
    return tag.string().compare( 0, g_objectTypeTagPrefix.size(), g_objectTypeTagPrefix ) == 0 ||
           std::find( computed.begin(), computed.end(), tag ) != computed.end();
}

// One copy of a stage into a scene cache.
class Copy
{
  public:
    Copy( const SdfLayer &layer, const UsdStageRefPtr &stage, const SceneInterface &usdRoot )
        : m_layer( layer ), m_stage( stage ), m_fps( stage->GetTimeCodesPerSecond() ),
          m_times( TimeCodeAlgo::timeCodesToWrite( stage ) ), m_computedTags( usdRoot.setNames( false ) )
    {
    }

    // Copies every child of `usdRoot` (and its subtree) below `outRoot`.
    void writeChildren( const TamrelScene::ConstSceneInterfacePtr &usdRoot,
                        const TamrelScene::SceneInterfacePtr &outRoot ) const;

  private:
    // Writes the link of the prim at `primPath` to `outChild`; false when
    // the prim has no reference.
    bool writeLink( const SdfPath &primPath, TamrelScene::LinkedScene &outChild ) const;
    // The time codes per second of the layer at `assetPath`, or the stage's
    // when it cannot be opened.
    double timeCodesPerSecond( const std::string &assetPath ) const;
    // Copies the location `usdChild`, called `name`, below `outParent`, all
    // but its children; null when its children are not copied (a link's
    // come with the linked file).
    TamrelScene::SceneInterfacePtr writeLocation( const SceneInterface &usdChild, const Tamrel::InternedString &name,
                                                  SceneInterface &outParent ) const;

    const SdfLayer &m_layer;
    const UsdStageRefPtr &m_stage;
    const double m_fps;
    const std::vector<double> m_times;
    const SceneInterface::NameList m_computedTags;
};

double Copy::timeCodesPerSecond( const std::string &assetPath ) const
{
    const SdfLayerRefPtr linked = SdfLayer::FindOrOpen( assetPath );
    return linked ? linked->GetTimeCodesPerSecond() : m_fps;
}

bool Copy::writeLink( const SdfPath &primPath, TamrelScene::LinkedScene &outChild ) const
{
    using TamrelScene::LinkedScene;
    const SdfReferenceListOp referenceListOp =
        m_layer.GetFieldAs<SdfReferenceListOp>( primPath, SdfFieldKeys->References );
    const SdfReferenceVector references = referenceListOp.GetAppliedItems();
    if( references.size() > 1 )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_writeLocationContext,
                     boost::format( "Unsupported multiple reference at location \"%s\", writing only the first "
                                    "reference." ) %
                         primPath.GetString() );
    }
    if( references.empty() )
    {
        return false;
    }
    const SdfReference &reference = references.front();
    // The asset path is relative to the layer that holds it, as USD reads
    // it, not to the working directory.
    const std::string anchored = m_layer.ComputeAbsolutePath( reference.GetAssetPath() );
    const std::string resolved = ArGetResolver().Resolve( anchored ).GetPathString();
    const std::string linkedFileName = resolved.empty() ? anchored : resolved;
    try
    {
        const TamrelScene::ConstSceneInterfacePtr linkedFile =
            TamrelScene::SharedSceneInterfaces::get( linkedFileName );
        const TamrelScene::ConstSceneInterfacePtr linked =
            linkedFile->scene( SceneCacheDataAlgo::fromInternalPath( USDScene::fromUSD( reference.GetPrimPath() ) ),
                               SceneInterface::ThrowIfMissing );
        const UsdClipsAPI clips = UsdClipsAPI::Get( m_stage, primPath );
        VtVec2dArray clipTimes;
        if( clips && clips.GetClipTimes( &clipTimes ) )
        {
            // A clip time is a time code of the clip's own layer.
            const double linkedFps = timeCodesPerSecond( linkedFileName );
            for( const GfVec2d &st : clipTimes )
            {
                outChild.writeAttribute( LinkedScene::linkAttribute,
                                         LinkedScene::linkAttributeData( linked.get(), st[1] / linkedFps ).get(),
                                         st[0] / m_fps );
            }
        }
        else
        {
            outChild.writeLink( linked.get() );
        }
    }
    catch( const Tamrel::IOException & )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_writeLocationContext,
                     boost::format( "Unsupported file extension \"%s\" for reference at location \"%s\"." ) %
                         reference.GetAssetPath() % primPath.GetString() );
    }
    return true;
}

void Copy::writeChildren( const TamrelScene::ConstSceneInterfacePtr &usdRoot,
                          const TamrelScene::SceneInterfacePtr &outRoot ) const
{
    // Depth first, a location written before its children, with a stack of
    // the locations whose children are being written rather than a call per
    // level, so that no depth of hierarchy exhausts the thread's stack.
    struct Level
    {
        TamrelScene::ConstSceneInterfacePtr usd;
        TamrelScene::SceneInterfacePtr out;
        SceneInterface::NameList children;
        std::size_t next = 0;
    };
    std::vector<Level> levels( 1 );
    levels.back().usd = usdRoot;
    levels.back().out = outRoot;
    usdRoot->childNames( levels.back().children );
    while( !levels.empty() )
    {
        Level &level = levels.back();
        if( level.next == level.children.size() )
        {
            levels.pop_back();
            continue;
        }
        const Tamrel::InternedString name = level.children[level.next++];
        Level child;
        child.usd = level.usd->child( name, SceneInterface::ThrowIfMissing );
        // The internal root stands for the root of the scene cache: its
        // children are written where it would be.
        child.out =
            name == SceneCacheDataAlgo::internalRootName() ? level.out : writeLocation( *child.usd, name, *level.out );
        if( child.out )
        {
            child.usd->childNames( child.children );
            levels.push_back( std::move( child ) );
        }
    }
}

TamrelScene::SceneInterfacePtr Copy::writeLocation( const SceneInterface &usdChild, const Tamrel::InternedString &name,
                                                    SceneInterface &outParent ) const
{
    const TamrelScene::SceneInterfacePtr outChild =
        outParent.createChild( Tamrel::InternedString( SceneCacheDataAlgo::fromInternalName( name ) ) );
    for( double t : m_times )
    {
        outChild->writeTransform( usdChild.readTransform( t / m_fps ).get(), t / m_fps );
    }

    SceneInterface::Path usdPath;
    usdChild.path( usdPath );
    const SdfPath primPath = USDScene::toUSD( usdPath, false );

    // Links can only be written to files that hold them. What the link
    // brings is the linked file's to hold.
    auto *linkedOut = Tamrel::runTimeCast<TamrelScene::LinkedScene>( outChild.get() );
    if( primPath != SdfPath::AbsoluteRootPath() && linkedOut && m_layer.GetSpecType( primPath ) == SdfSpecTypePrim &&
        writeLink( primPath, *linkedOut ) )
    {
        return nullptr;
    }

    SceneInterface::NameList tags;
    usdChild.readTags( tags, SceneInterface::LocalTag );
    tags.erase( std::remove_if( tags.begin(), tags.end(),
                                [this]( const Tamrel::InternedString &tag )
                                { return isComputedTag( tag, m_computedTags ); } ),
                tags.end() );
    for( auto &tag : tags )
    {
        tag = Tamrel::InternedString( SceneCacheDataAlgo::fromInternalName( tag ) );
    }
    outChild->writeTags( tags );

    if( usdChild.hasObject() )
    {
        for( double t : m_times )
        {
            // A reader may find nothing to read at a time.
            const Tamrel::ConstObjectPtr object = usdChild.readObject( t / m_fps );
            if( object )
            {
                outChild->writeObject( object.get(), t / m_fps );
            }
        }
    }

    SceneInterface::NameList attributeNames;
    usdChild.attributeNames( attributeNames );
    for( const auto &a : attributeNames )
    {
        for( double t : m_times )
        {
            const Tamrel::ConstObjectPtr value = usdChild.readAttribute( a, t / m_fps );
            if( value )
            {
                outChild->writeAttribute( a, value.get(), t / m_fps );
            }
        }
    }

    return outChild;
}

} // namespace

bool SceneCacheWriter::write( const SdfLayer &layer, const std::string &filePath, const SceneCacheData *readFrom )
{
    // Saving a layer over the file it was read from replaces the file with
    // what the layer presents of it: whatever else the file holds would be
    // gone.
    if( readFrom && readFrom->numNotPresented() && sameFile( readFrom->fileName(), filePath ) )
    {
        TF_RUNTIME_ERROR( "Cannot save '%s' over itself: the layer does not present all the file holds (%s%s), "
                          "which would be lost. Export the layer to another file instead.",
                          filePath.c_str(), TfStringJoin( readFrom->notPresentedExamples(), "; " ).c_str(),
                          readFrom->numNotPresented() > readFrom->notPresentedExamples().size() ? "; and more" : "" );
        return false;
    }

    // Whatever goes wrong while the stage is read (a sample the host cannot
    // read, a value USD cannot give) is posted as an error, and the copy
    // would lack it: the file is then not put in place.
    TfErrorMark errors;
    UsdStageRefPtr stage = UsdStage::Open( layer.GetIdentifier(), UsdStage::LoadAll );
    if( !stage )
    {
        return false;
    }
    TamrelScene::ConstSceneInterfacePtr usdRoot = new USDScene( stage, Tamrel::IndexedIO::Read );
    const Copy copy( layer, stage, *usdRoot );

    // The scene cache is written beside its destination and put in place
    // only once it is complete: the host writes a file when its last location
    // is released, even when the copy stopped half-way.
    const std::string writtenPath = temporaryPath( filePath );
    try
    {
        TamrelScene::SceneInterfacePtr out = SceneInterface::create( writtenPath, Tamrel::IndexedIO::Write );
        copy.writeChildren( usdRoot, out );
        // A scene cache gathers its writes and makes most of them when it
        // is complete: closed, it raises why it could not be written (a full
        // disk, a file size limit), where released it would only say so in
        // a message.
        if( auto *cache = Tamrel::runTimeCast<TamrelScene::SceneCache>( out.get() ) )
        {
            cache->close();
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
    if( !errors.IsClean() )
    {
        ::unlink( writtenPath.c_str() );
        TF_RUNTIME_ERROR( "The scene cache '%s' is not written: the layer could not be read whole (see the errors "
                          "before this one)",
                          filePath.c_str() );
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
