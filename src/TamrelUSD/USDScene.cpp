// The USD scene: opening a file or wrapping a stage, the hierarchy of
// locations and their objects. The other quantities of a location have units
// of their own beside this one: USDSceneTransforms (transforms and bounds),
// USDSceneAttributes, USDSceneTags (tags and sets), USDSceneHashes, and
// USDSceneWriting (the authors of a location's prim and the file's saving).

#include "TamrelUSD/USDScene.h"

#include "USDSceneIO.h"
#include "USDSceneLocations.h"
#include "USDSceneWriting.h"

#include "TamrelUSD/AuthoringAlgo.h"
#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/TimeCodeAlgo.h"

#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"

#include <pxr/base/tf/pathUtils.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/tf/weakPtr.h>
#include <pxr/usd/sdf/changeBlock.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/primSpec.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/gprim.h>
#include <pxr/usd/usdGeom/xform.h>

#include <boost/format.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <unistd.h>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using namespace TamrelUSD::USDSceneLocations;
using Tamrel::InternedString;

namespace
{

const TfToken g_xformType( "Xform" );

const char *const g_context = "USDScene";
const char *const g_writeObjectContext = "USDScene::writeObject";

// A name next to `fileName` that no other writer of this process or another
// uses, with the same extension, so that the layer saved under it has the
// file's format.
std::string temporaryNameFor( const std::string &fileName )
{
    static std::atomic<unsigned> g_counter{ 0 };
    const std::filesystem::path target( fileName );
    return ( target.parent_path() / ( "." + target.stem().string() + ".tmp-" + std::to_string( ::getpid() ) + "-" +
                                      std::to_string( g_counter++ ) + target.extension().string() ) )
        .string();
}

// Whether a child `childNames` lists: `child` finds no other, so that
// inactive, unloaded and abstract prims (classes) and instancing prototypes
// are not reached by name either.
bool isListedChild( const UsdPrim &child )
{
    return child && !child.IsPrototype() && sceneChildPredicate()( child ) && isSceneChild( child );
}

//////////////////////////////////////////////////////////////////////////
// Registration
//////////////////////////////////////////////////////////////////////////

const TamrelScene::SceneInterface::FileFormatDescription<USDScene> g_usdDescription( ".usd", 3 );
const TamrelScene::SceneInterface::FileFormatDescription<USDScene> g_usdaDescription( ".usda", 3 );
const TamrelScene::SceneInterface::FileFormatDescription<USDScene> g_usdcDescription( ".usdc", 3 );
// Packages are read by USD itself; it cannot write them.
const TamrelScene::SceneInterface::FileFormatDescription<USDScene> g_usdzDescription( ".usdz", 1 );

} // namespace

//////////////////////////////////////////////////////////////////////////
// IO: opening
//////////////////////////////////////////////////////////////////////////

USDScene::IO::IO( const std::string &fileName, unsigned openMode ) : fileName( fileName ), openMode( openMode )
{
    switch( openMode )
    {
    case 1:
        stage = UsdStage::Open( fileName, UsdStage::LoadAll );
        if( !stage )
        {
            throw Tamrel::Exception( boost::format( "USDScene : Failed to open USD file: '%1%'" ) % fileName );
        }
        break;
    case 2:
    {
        // The layer is made, and saved at close, under a name of its own
        // next to the file, and renamed over the file only once the save is
        // complete: USD's CreateNew writes an empty layer over an existing
        // file at once, and USD's writers put what they wrote in the file's
        // place even when writing failed part way (a full disk), either of
        // which would lose the file that was there. Saving the layer where it
        // was made costs no copy of its data, as writing it elsewhere
        // (Export) would. Making it now also makes a place that cannot be
        // written fail here.
        targetFileName = TfRealPath( fileName, /* allowInaccessibleSuffix = */ true );
        if( targetFileName.empty() )
        {
            targetFileName = fileName;
        }
        temporaryFileName = temporaryNameFor( targetFileName );
        // Authored through Sdf alone: a stage would recompose the children
        // of a prim each time one is added, which grows with the square of
        // the siblings.
        hashName = fileName;
        layer = SdfLayer::CreateNew( temporaryFileName );
        if( !layer )
        {
            throw Tamrel::Exception( boost::format( "USDScene : Failed to create USD file: '%1%'" ) % fileName );
        }
        return;
    }
    default:
        throw Tamrel::Exception( "Unsupported OpenMode" );
    }
    initialise();
}

USDScene::IO::IO( const UsdStageRefPtr &stage, unsigned openMode, const std::string &fileName )
    : fileName( fileName ), openMode( openMode ), stage( stage )
{
    if( !stage )
    {
        throw Tamrel::InvalidArgumentException( "USDScene : No stage given" );
    }
    initialise();
}

boost::intrusive_ptr<USDScene::IO> USDScene::IO::readingView()
{
    std::lock_guard<std::mutex> lock( readingViewMutex );
    if( !readingViewIO )
    {
        const UsdStageRefPtr view = UsdStage::Open( SdfLayerHandle( layer ), UsdStage::LoadAll );
        if( !view )
        {
            throw Tamrel::IOException( boost::format( "USDScene : Unable to read back \"%1%\"" ) % fileName );
        }
        readingViewIO = new IO( view, 1, fileName );
    }
    return readingViewIO;
}

void USDScene::IO::editing()
{
    std::lock_guard<std::mutex> lock( readingViewMutex );
    readingViewIO.reset();
}

void USDScene::IO::initialise()
{
    const SdfLayerHandle rootLayer = stage->GetRootLayer();
    if( !fileName.empty() )
    {
        hashName = fileName;
    }
    else if( rootLayer->IsAnonymous() )
    {
        static std::atomic<std::uint64_t> g_anonymousStages{ 0 };
        hashName = rootLayer->GetIdentifier() + "#" + std::to_string( ++g_anonymousStages );
    }
    else
    {
        hashName = rootLayer->GetIdentifier();
    }
    timeCodesPerSecond = stage->GetTimeCodesPerSecond();
    root = stage->GetPseudoRoot();
    // Sdf learns which kinds of spec each spec class stands for (that an
    // attribute or a relationship is a property) only at its first typed
    // look-up, through Tf's registry, which runs registration functions off
    // one list shared by every thread: a thread subscribing while another
    // runs a registration function of its own may find the list empty and
    // go on while the other thread still runs one of Sdf's, and for that
    // moment no attribute or relationship is a property (a point instancer
    // was read so without its prototypes). Opening a stage need not make
    // such a look-up, so one is made here, on the opening thread, before
    // readers on other threads can be first: a cast of the pseudo-root,
    // which a layer otherwise hands out uncast.
    TfDynamic_cast<SdfPrimSpecHandle>( rootLayer->GetObjectAtPath( SdfPath::AbsoluteRootPath() ) );
    stageChanges = std::make_unique<StageChanges>( stage );
}

USDScene::IO::~IO()
{
    if( openMode == 2 )
    {
        // The destructor must not throw: whatever goes wrong is reported and
        // the stage released all the same.
        try
        {
            writeAtClose();
        }
        catch( const std::exception &e )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                         boost::format( "Failed to write USD file: '%1%': %2%" ) % displayName() % e.what() );
        }
        catch( ... )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                         boost::format( "Failed to write USD file: '%1%'" ) % displayName() );
        }
        // Whatever the save did not put in the file's place goes.
        if( !temporaryFileName.empty() )
        {
            std::error_code error;
            std::filesystem::remove( temporaryFileName, error );
        }
    }
}

std::string USDScene::IO::displayName() const
{
    return fileName.empty() ? stage->GetRootLayer()->GetIdentifier() : fileName;
}

//////////////////////////////////////////////////////////////////////////
// USDScene: construction and navigation
//////////////////////////////////////////////////////////////////////////

namespace TamrelUSD
{
TAMREL_DEFINE_RUNTIMETYPED( USDScene, 116000 )
} // namespace TamrelUSD

USDScene::USDScene( const std::string &fileName, unsigned openMode )
    : io( new IO( fileName, openMode ) ),
      location( io->layer ? new Location( SdfPath::AbsoluteRootPath() ) : new Location( io->root ) )
{
}

USDScene::USDScene( const UsdStageRefPtr &stage, unsigned openMode )
    : io( new IO( stage, openMode ) ), location( new Location( io->root ) )
{
}

USDScene::USDScene( boost::intrusive_ptr<IO> io, boost::intrusive_ptr<Location> location )
    : io( std::move( io ) ), location( std::move( location ) )
{
}

USDScene::~USDScene() = default;

UsdTimeCode USDScene::timeCode( double time ) const
{
    // A layer being written is asked each time: its caller may set its time
    // codes per second on `rootLayer` after opening it.
    return TimeCodeAlgo::toTimeCode( time, io->layer ? io->layer->GetTimeCodesPerSecond() : io->timeCodesPerSecond );
}

bool USDScene::isRoot() const
{
    return location->path.IsAbsoluteRootPath();
}

USDScenePtr USDScene::readingView() const
{
    if( !io->layer )
    {
        return nullptr;
    }
    const boost::intrusive_ptr<IO> view = io->readingView();
    const UsdPrim prim = view->stage->GetPrimAtPath( location->path );
    if( !prim )
    {
        throw Tamrel::IOException( boost::format( "USDScene : \"%1%\" is not in \"%2%\"" ) %
                                   location->path.GetString() % io->fileName );
    }
    return new USDScene( view, new Location( prim ) );
}

SdfPath USDScene::toUSD( const Path &path, bool relative )
{
    SdfPath result = relative ? SdfPath::ReflexiveRelativePath() : SdfPath::AbsoluteRootPath();
    for( const InternedString &element : path )
    {
        result = result.AppendElementString( element.string() );
    }
    return result;
}

USDScene::Path USDScene::fromUSD( const SdfPath &path )
{
    return fromUSDWithoutPrefix( path, 0 );
}

SdfLayerHandle USDScene::rootLayer() const
{
    return io->layer ? SdfLayerHandle( io->layer ) : io->stage->GetRootLayer();
}

std::string USDScene::fileName() const
{
    return io->fileName;
}

USDScene::Name USDScene::name() const
{
    if( io->layer )
    {
        return Name( location->path.GetName() );
    }
    return Name( location->prim.GetName().GetString() );
}

void USDScene::path( Path &p ) const
{
    p = fromUSD( location->path );
}

bool USDScene::hasChild( const Name &name ) const
{
    if( io->layer )
    {
        return isValidChildName( name.string() ) &&
               io->layer->GetPrimAtPath( location->path.AppendChild( TfToken( name.string() ) ) );
    }
    return isValidChildName( name.string() ) && location->prim.GetChild( TfToken( name.string() ) );
}

void USDScene::childNames( NameList &childNames ) const
{
    if( io->layer )
    {
        for( const TfToken &childName : listedChildSpecs( io->layer, location->path ) )
        {
            childNames.emplace_back( childName.GetString() );
        }
        return;
    }
    const bool remember = io->countsStageChanges() && !location->children.load( std::memory_order_acquire );
    auto children = remember ? std::make_unique<Location::Children>() : nullptr;
    if( children )
    {
        // Read before the prims are: a change meanwhile leaves the list stale.
        children->generation = io->stageGeneration();
    }
    for( const UsdPrim &childPrim : sceneChildCandidates( location->prim ) )
    {
        if( isSceneChild( childPrim ) )
        {
            childNames.emplace_back( childPrim.GetName().GetString() );
            if( children )
            {
                children->prims.emplace_back( childNames.back(), childPrim );
            }
        }
    }
    if( children )
    {
        std::sort( children->prims.begin(), children->prims.end(),
                   []( const auto &a, const auto &b ) { return a.first < b.first; } );
        const Location::Children *none = nullptr;
        if( location->children.compare_exchange_strong( none, children.get(), std::memory_order_acq_rel ) )
        {
            children.release();
        }
    }
}

TamrelScene::SceneInterfacePtr USDScene::child( const Name &name, MissingBehaviour missingBehaviour )
{
    const Location::Children *children = location->children.load( std::memory_order_acquire );
    if( children && children->generation == io->stageGeneration() )
    {
        if( const UsdPrim *childPrim = children->find( name ) )
        {
            return new USDScene( io, new Location( *childPrim ) );
        }
    }
    if( isValidChildName( name.string() ) )
    {
        if( io->layer )
        {
            const SdfPath childPath = location->path.AppendChild( TfToken( name.string() ) );
            if( isListedChildSpec( io->layer->GetPrimAtPath( childPath ) ) )
            {
                return new USDScene( io, new Location( childPath ) );
            }
        }
        else
        {
            const UsdPrim childPrim = location->prim.GetChild( TfToken( name.string() ) );
            if( isListedChild( childPrim ) )
            {
                return new USDScene( io, new Location( childPrim ) );
            }
        }
    }

    switch( missingBehaviour )
    {
    case ThrowIfMissing:
        throw Tamrel::IOException( "Child \"" + name.string() + "\" does not exist" );
    case CreateIfMissing:
        if( io->openMode == 1 )
        {
            throw Tamrel::InvalidArgumentException( "Child creation not supported" );
        }
        return createChild( name );
    default:
        return nullptr;
    }
}

TamrelScene::ConstSceneInterfacePtr USDScene::child( const Name &name, MissingBehaviour missingBehaviour ) const
{
    return const_cast<USDScene *>( this )->child( name, missingBehaviour );
}

TamrelScene::SceneInterfacePtr USDScene::createChild( const Name &name )
{
    const TfToken childName = validName( name.string() );
    const SdfPath childPath = location->path.AppendChild( childName );
    if( childPath.IsEmpty() )
    {
        throw Tamrel::IOException( boost::format( "USDScene : Unable to create child \"%1%\" at \"%2%\"" ) %
                                   name.string() % location->path.GetString() );
    }
    const bool exists =
        io->layer ? bool( io->layer->GetPrimAtPath( childPath ) ) : bool( io->stage->GetPrimAtPath( childPath ) );
    if( io->writtenNames.claim( childPath, name.string(), exists ) )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "\"%1%\" is not a valid USD prim name: written as \"%2%\"" ) % name.string() %
                         childPath.GetAsString() );
    }
    if( io->layer )
    {
        io->editing();
        const SdfChangeBlock block;
        if( !AuthoringAlgo::definePrim( AuthoringAlgo::PrimTarget( io->layer, childPath ), g_xformType ) )
        {
            throw Tamrel::IOException( boost::format( "USDScene : Unable to create child \"%1%\" at \"%2%\"" ) %
                                       name.string() % location->path.GetString() );
        }
        return new USDScene( io, new Location( childPath ) );
    }
    const UsdPrim childPrim = UsdGeomXform::Define( io->stage, childPath ).GetPrim();
    if( childPrim && !exists )
    {
        io->definedPrims.add( childPath );
    }
    if( !childPrim )
    {
        // USD refuses to author beneath instance proxies, for one; a
        // location without a prim would fail on every later call.
        throw Tamrel::IOException( boost::format( "USDScene : Unable to create child \"%1%\" at \"%2%\"" ) %
                                   name.string() % location->path.GetString() );
    }
    return new USDScene( io, new Location( childPrim ) );
}

TamrelScene::SceneInterfacePtr USDScene::scene( const Path &path, MissingBehaviour missingBehaviour )
{
    return followPath( this, path, missingBehaviour );
}

TamrelScene::ConstSceneInterfacePtr USDScene::scene( const Path &path, MissingBehaviour missingBehaviour ) const
{
    return const_cast<USDScene *>( this )->scene( path, missingBehaviour );
}

//////////////////////////////////////////////////////////////////////////
// Objects
//////////////////////////////////////////////////////////////////////////

namespace
{

// Whether a reader is registered for the prim's type; when there is none
// for a geometric prim (a NurbsPatch, a TetMesh), one warning per type and
// file says its locations are read without their object.
bool canReadObjectOrWarn( USDScene::IO &io, const UsdPrim &prim )
{
    if( ObjectAlgo::canReadObject( prim ) )
    {
        return true;
    }
    if( prim.IsA<UsdGeomGprim>() && io.onceMessages.first( "reader:" + prim.GetTypeName().GetString() ) )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "No reader for prims of type \"%1%\" (first \"%2%\" in \"%3%\"): they are "
                                    "read as locations without an object" ) %
                         prim.GetTypeName().GetString() % prim.GetPath().GetAsString() % io.displayName() );
    }
    return false;
}

} // namespace

bool USDScene::hasObject() const
{
    if( const USDScenePtr view = readingView() )
    {
        return view->hasObject();
    }
    return canReadObjectOrWarn( *io, location->prim );
}

Tamrel::ConstObjectPtr USDScene::readObject( double time, const Tamrel::Canceller *canceller ) const
{
    if( const USDScenePtr view = readingView() )
    {
        return view->readObject( time, canceller );
    }
    if( !canReadObjectOrWarn( *io, location->prim ) )
    {
        return nullptr;
    }
    return ObjectAlgo::readObject( location->prim, timeCode( time ), canceller );
}

TamrelScene::PrimitiveVariableMap
USDScene::readObjectPrimitiveVariables( const std::vector<Tamrel::InternedString> &primVarNames, double time ) const
{
    (void)primVarNames;
    (void)time;
    return TamrelScene::PrimitiveVariableMap();
}

void USDScene::writeObject( const Tamrel::Object *object, double time )
{
    const SdfPath &primPath = location->path;
    if( !object )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_writeObjectContext,
                     boost::format( "Unable to write a null object to \"%1%\" at time %2%" ) % primPath.GetString() %
                         time );
        return;
    }
    const UsdTimeCode code = timeCode( time );
    bool written = false;
    if( io->layer )
    {
        io->editing();
        written = ObjectAlgo::writeObject( object, SdfLayerHandle( io->layer ), primPath, code );
        if( written )
        {
            const SdfChangeBlock block;
            USDSceneWriting::keepObjectGaps( AuthoringAlgo::PrimTarget( io->layer, primPath ), code, {} );
        }
    }
    else
    {
        const std::vector<UsdTimeCode> earlier = USDSceneWriting::earlierTimes( *io, location->prim, code );
        written = ObjectAlgo::writeObject( object, TfWeakPtr<UsdStage>( io->stage ), primPath, code );
        if( written )
        {
            const SdfChangeBlock block;
            USDSceneWriting::keepObjectGaps( AuthoringAlgo::PrimTarget( io->stage, primPath ), code, earlier );
        }
    }
    if( written )
    {
        io->writtenTimes.add( code.GetValue() );
    }
    if( !written )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_writeObjectContext,
                     boost::format( "Unable to write %1% to \"%2%\" at time %3%" ) % object->typeName() %
                         primPath.GetString() % time );
    }
}
