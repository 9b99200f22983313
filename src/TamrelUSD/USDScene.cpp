#include "TamrelUSD/USDScene.h"

#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/ObjectAlgo.h"

#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/tf/weakPtr.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/fileFormat.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/modelAPI.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primFlags.h>
#include <pxr/usd/usd/relationship.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/boundable.h>
#include <pxr/usd/usdGeom/camera.h>
#include <pxr/usd/usdGeom/imageable.h>
#include <pxr/usd/usdGeom/metrics.h>
#include <pxr/usd/usdGeom/pointInstancer.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xform.h>
#include <pxr/usd/usdGeom/xformOp.h>
#include <pxr/usd/usdGeom/xformable.h>

#include <boost/container/flat_map.hpp>
#include <boost/format.hpp>

#include <tbb/concurrent_hash_map.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

#include <unistd.h>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using Tamrel::InternedString;
using Tamrel::PathMatcher;

//////////////////////////////////////////////////////////////////////////
// Per-file state and per-location prim
//////////////////////////////////////////////////////////////////////////

class USDScene::Location : public Tamrel::RefCounted
{
  public:
    explicit Location( const UsdPrim &prim ) : prim( prim ) {}

    // An instance proxy stays one: its path is the path in the scene.
    const UsdPrim prim;
};

class USDScene::IO : public Tamrel::RefCounted
{
  public:
    using TagSets = tbb::concurrent_hash_map<InternedString, PathMatcher>;

    IO( const std::string &fileName, unsigned openMode );
    IO( const UsdStageRefPtr &stage, unsigned openMode );
    ~IO() override;

    // The names of every tag of the file, computed once, as they stood when
    // first asked.
    const std::vector<InternedString> &allTags();

    TagSets tagSets;
    const std::string fileName;
    // Where a file opened for writing is made and saved before it replaces
    // the file.
    std::string temporaryFileName;
    const unsigned openMode;
    UsdStageRefPtr stage;
    UsdPrim root;
    double timeCodesPerSecond = 24.0;
    std::once_flag allTagsOnce;
    std::vector<InternedString> allTagsCache;

  private:
    void initialise();
    void writeAtClose();
    // Saves the layer and puts it in the file's place, replacing the file
    // whole or not at all.
    bool saveWhole( const SdfLayerHandle &layer ) const;
    // The file name, or the root layer's identifier for a wrapped stage.
    std::string displayName() const;
};

namespace
{

// A prim of this name is never a location, nor is anything beneath it.
const TfToken g_tagsPrimName( "lumrinTags" );
const InternedString g_purposeAttributeName( "usd:purpose" );
const InternedString g_kindAttributeName( "usd:kind" );

const char *const g_context = "USDScene";
const char *const g_writeObjectContext = "USDScene::writeObject";
const char *const g_writeAttributeContext = "USDScene::writeAttribute";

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

//////////////////////////////////////////////////////////////////////////
// Names and paths
//////////////////////////////////////////////////////////////////////////

// The names a child can have: USD's own rule for prim names, which takes
// UTF-8 identifiers as well as ASCII ones, so that every name `childNames`
// lists can be asked for. Anything else cannot name a prim, and would only
// make USD complain about the path.
bool isValidChildName( const std::string &name )
{
    return SdfPath::IsValidIdentifier( name );
}

// The prim name for a host name: USD names may not start with a digit, and
// only letters, digits and "_" may follow.
TfToken validName( const std::string &name )
{
    if( !name.empty() && name[0] >= '0' && name[0] <= '9' )
    {
        return TfToken( TfMakeValidIdentifier( "_" + name ) );
    }
    return TfToken( TfMakeValidIdentifier( name ) );
}

TamrelScene::SceneInterface::Path fromUSDWithoutPrefix( const SdfPath &path, std::size_t prefixSize )
{
    const std::size_t count = path.GetPathElementCount();
    TamrelScene::SceneInterface::Path result( count > prefixSize ? count - prefixSize : 0 );
    SdfPath p = path;
    for( std::size_t i = result.size(); i > 0; --i )
    {
        result[i - 1] = InternedString( p.GetElementString() );
        p = p.GetParentPath();
    }
    return result;
}

//////////////////////////////////////////////////////////////////////////
// Which prims are locations
//////////////////////////////////////////////////////////////////////////

bool isSceneChild( const UsdPrim &prim )
{
    if( !prim.IsDefined() || prim.GetName() == g_tagsPrimName )
    {
        return false;
    }
    return prim.GetTypeName().IsEmpty() || prim.IsA<UsdGeomImageable>();
}

// Active, loaded, defined, non-abstract children, instances entered as
// instance proxies.
UsdPrimSiblingRange sceneChildCandidates( const UsdPrim &prim )
{
    return prim.GetFilteredChildren( UsdTraverseInstanceProxies( UsdPrimDefaultPredicate ) );
}

//////////////////////////////////////////////////////////////////////////
// Sets
//////////////////////////////////////////////////////////////////////////

template<typename Schema>
PathMatcher readSchemaTypeSet( const UsdPrim &prim )
{
    PathMatcher result;
    for( const UsdPrim &descendant : prim.GetDescendants() )
    {
        if( descendant.IsA<Schema>() )
        {
            result.addPath( USDScene::fromUSD( descendant.GetPath() ) );
        }
    }
    return result;
}

using SchemaTypeSetReader = std::function<PathMatcher( const UsdPrim & )>;
using SchemaTypeSetReaders = boost::container::flat_map<InternedString, SchemaTypeSetReader>;

const SchemaTypeSetReaders g_schemaTypeSetReaders = {
    { InternedString( "__cameras" ), readSchemaTypeSet<UsdGeomCamera> },
    { InternedString( "usd:pointInstancers" ), readSchemaTypeSet<UsdGeomPointInstancer> },
};

std::vector<InternedString> setNamesInternal( const UsdPrim &prim, bool includeDescendantSets )
{
    std::vector<InternedString> result;
    if( prim.IsPseudoRoot() )
    {
        for( const auto &entry : g_schemaTypeSetReaders )
        {
            result.push_back( entry.first );
        }
    }
    else
    {
        for( const UsdCollectionAPI &collection : UsdCollectionAPI::GetAllCollections( prim ) )
        {
            result.emplace_back( collection.GetName().GetString() );
        }
    }

    if( !includeDescendantSets )
    {
        return result;
    }

    for( const UsdPrim &childPrim : sceneChildCandidates( prim ) )
    {
        if( isSceneChild( childPrim ) )
        {
            const std::vector<InternedString> childNames = setNamesInternal( childPrim, true );
            result.insert( result.end(), childNames.begin(), childNames.end() );
        }
    }
    std::sort( result.begin(), result.end() );
    result.erase( std::unique( result.begin(), result.end() ), result.end() );
    return result;
}

PathMatcher readSetInternal( const UsdPrim &prim, const TfToken &name, bool includeDescendantSets,
                             const Tamrel::Canceller *canceller )
{
    const auto schemaTypeSet = g_schemaTypeSetReaders.find( InternedString( name.GetString() ) );
    if( schemaTypeSet != g_schemaTypeSetReaders.end() )
    {
        return prim.IsPseudoRoot() ? schemaTypeSet->second( prim ) : PathMatcher();
    }

    PathMatcher result;
    const SdfPath &primPath = prim.GetPath();
    const std::size_t prefixSize = primPath.GetPathElementCount();

    // USD cannot apply a collection to the pseudo-root, and an empty
    // instance name is refused with a coding error: neither can hold one.
    if( !prim.IsPseudoRoot() && !name.IsEmpty() )
    {
        const UsdCollectionAPI collection( prim, name );
        if( collection )
        {
            const UsdCollectionMembershipQuery query = collection.ComputeMembershipQuery();
            for( const SdfPath &included :
                 UsdCollectionAPI::ComputeIncludedPaths( query, prim.GetStage(), UsdPrimDefaultPredicate ) )
            {
                // Collections that expand to properties list them too; only
                // prims can be locations, and a property taken for one would
                // give its prim a descendant that does not exist.
                if( !included.IsPrimPath() )
                {
                    continue;
                }
                if( included.HasPrefix( primPath ) )
                {
                    result.addPath( fromUSDWithoutPrefix( included, prefixSize ) );
                }
                else
                {
                    Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                                 boost::format( "Ignoring path \"%1%\" in collection \"%2%\" because it is not "
                                                "beneath the collection root \"%3%\"" ) %
                                     included.GetString() % name.GetString() % primPath.GetString() );
                }
            }
        }
    }

    if( includeDescendantSets )
    {
        Tamrel::Canceller::check( canceller );
        for( const UsdPrim &childPrim : sceneChildCandidates( prim ) )
        {
            if( !isSceneChild( childPrim ) )
            {
                continue;
            }
            const PathMatcher childSet = readSetInternal( childPrim, name, true, canceller );
            if( !childSet.isEmpty() )
            {
                result.addPaths( childSet, { InternedString( childPrim.GetName().GetString() ) } );
            }
        }
    }
    return result;
}

void writeSetInternal( const UsdPrim &prim, const TfToken &name, const PathMatcher &set )
{
    if( prim.IsPseudoRoot() )
    {
        // USD cannot apply an API schema to the pseudo-root, so the set goes
        // to the top-level prims it reaches, each holding its own part.
        const UsdStagePtr stage = prim.GetStage();
        for( PathMatcher::RawIterator it = set.rawBegin(), end = set.rawEnd(); it != end; ++it )
        {
            if( it->empty() )
            {
                continue;
            }
            const TfToken childName = validName( it->back().string() );
            const UsdPrim childPrim = stage->DefinePrim( SdfPath::AbsoluteRootPath().AppendChild( childName ) );
            if( childPrim )
            {
                writeSetInternal( childPrim, validName( name.GetString() ), set.subTree( *it ) );
            }
            it.prune();
        }
        return;
    }

    // Members are made valid names the way `createChild` makes them, so
    // that a set written with the names of the locations it was given
    // reaches the prims made for them.
    SdfPathVector targets;
    for( const TamrelScene::SceneInterface::Path &member : set )
    {
        SdfPath target = SdfPath::ReflexiveRelativePath();
        for( const InternedString &element : member )
        {
            target = target.AppendChild( validName( element.string() ) );
        }
        targets.push_back( target );
    }

    const UsdCollectionAPI collection = UsdCollectionAPI::Apply( prim, validName( name.GetString() ) );
    if( !collection )
    {
        // USD has said why through its own diagnostics (an instance proxy,
        // for example, cannot be edited).
        return;
    }
    collection.CreateExpansionRuleAttr( VtValue( UsdTokens->explicitOnly ) );
    collection.CreateIncludesRel().SetTargets( targets );
}

//////////////////////////////////////////////////////////////////////////
// Transforms
//////////////////////////////////////////////////////////////////////////

// Turns a Z-up scene to Y up: (x, y, z) maps to (y, z, x).
const GfMatrix4d &upAxisCorrection()
{
    static const GfMatrix4d b( 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1 );
    return b;
}

Imath::M44d toImath( const GfMatrix4d &m )
{
    // Same layout and row-vector convention: the values copy in order.
    Imath::M44d result;
    std::memcpy( result.x, m.GetArray(), sizeof( result.x ) );
    return result;
}

GfMatrix4d toGf( const Imath::M44d &m )
{
    return GfMatrix4d( m.x );
}

//////////////////////////////////////////////////////////////////////////
// Attributes
//////////////////////////////////////////////////////////////////////////

bool isCustomAttribute( const UsdAttribute &attribute )
{
    return attribute.IsCustom() && attribute.GetName().GetString().find( ':' ) != std::string::npos;
}

bool hasNamespace( const InternedString &name )
{
    return name.string().find( ':' ) != std::string::npos;
}

UsdAttribute visibilityAttribute( const UsdPrim &prim )
{
    return UsdGeomImageable( prim ).GetVisibilityAttr();
}

bool hasAuthoredVisibility( const UsdPrim &prim )
{
    return visibilityAttribute( prim ).HasAuthoredValue();
}

bool hasAuthoredPurpose( const UsdPrim &prim )
{
    const UsdGeomImageable imageable( prim );
    return imageable && imageable.GetPurposeAttr().HasAuthoredValue();
}

bool hasKind( const UsdPrim &prim )
{
    TfToken kind;
    return UsdModelAPI( prim ).GetKind( &kind );
}

void warnExpected( const char *expected, const char *got, const InternedString &name )
{
    Tamrel::msg( Tamrel::MessageLevel::Warning, g_writeAttributeContext,
                 boost::format( "Expected %s but got %s for \"%s\"." ) % expected % got % name.string() );
}

// `value` as T, or null after a warning when it is anything else.
template<typename T>
const T *reportedCast( const Tamrel::Object *value, const InternedString &name )
{
    if( !value )
    {
        warnExpected( T::staticTypeName(), "no value", name );
        return nullptr;
    }
    if( const T *result = Tamrel::runTimeCast<const T>( value ) )
    {
        return result;
    }
    warnExpected( T::staticTypeName(), value->typeName(), name );
    return nullptr;
}

//////////////////////////////////////////////////////////////////////////
// Hashing
//////////////////////////////////////////////////////////////////////////

// Every instance of a prototype shares the prims inside it, so instance
// proxies are identified by the prototype's prim: the host then caches what
// it read once for all instances.
void appendPrimOrMasterPath( const UsdPrim &prim, Tamrel::MurmurHash &h )
{
    const SdfPath path = prim.IsInstanceProxy() ? prim.GetPrimInPrototype().GetPath() : prim.GetPath();
    h.append( static_cast<std::uint64_t>( path.GetHash() ) );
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
// IO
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
        temporaryFileName = temporaryNameFor( fileName );
        stage = UsdStage::CreateNew( temporaryFileName, UsdStage::LoadAll );
        if( !stage )
        {
            throw Tamrel::Exception( boost::format( "USDScene : Failed to create USD file: '%1%'" ) % fileName );
        }
        break;
    }
    default:
        throw Tamrel::Exception( "Unsupported OpenMode" );
    }
    initialise();
}

USDScene::IO::IO( const UsdStageRefPtr &stage, unsigned openMode ) : openMode( openMode ), stage( stage )
{
    if( !stage )
    {
        throw Tamrel::InvalidArgumentException( "USDScene : No stage given" );
    }
    initialise();
}

void USDScene::IO::initialise()
{
    timeCodesPerSecond = stage->GetTimeCodesPerSecond();
    root = stage->GetPseudoRoot();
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

void USDScene::IO::writeAtClose()
{
    for( const auto &[tag, set] : tagSets )
    {
        writeSetInternal( root, TfToken( tag.string() ), set );
    }

    const SdfLayerHandle layer = stage->GetRootLayer();
    // An in-memory layer has nowhere to go: its tags are on the stage, which
    // is all the caller can have.
    if( layer->IsAnonymous() )
    {
        return;
    }
    if( fileName.empty() )
    {
        // The caller's stage is saved as it stands.
        if( !layer->Save( false ) )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                         boost::format( "Failed to save USD file: '%1%'" ) % displayName() );
        }
        return;
    }
    if( !saveWhole( layer ) )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Failed to save USD file: '%1%'" ) % displayName() );
    }
}

bool USDScene::IO::saveWhole( const SdfLayerHandle &layer ) const
{
    const std::filesystem::path target( fileName );
    const std::filesystem::path temporary( temporaryFileName );
    std::error_code error;
    if( !layer->Save( false ) )
    {
        std::filesystem::remove( temporary, error );
        return false;
    }
    // The file keeps its permissions.
    const std::filesystem::file_status status = std::filesystem::status( target, error );
    if( !error && std::filesystem::is_regular_file( status ) )
    {
        std::filesystem::permissions( temporary, status.permissions(), error );
    }
    std::filesystem::rename( temporary, target, error );
    if( error )
    {
        std::filesystem::remove( temporary, error );
        return false;
    }
    return true;
}

const std::vector<InternedString> &USDScene::IO::allTags()
{
    std::call_once( allTagsOnce, [this] { allTagsCache = setNamesInternal( root, true ); } );
    return allTagsCache;
}

//////////////////////////////////////////////////////////////////////////
// USDScene: construction and navigation
//////////////////////////////////////////////////////////////////////////

namespace TamrelUSD
{
TAMREL_DEFINE_RUNTIMETYPED( USDScene, 116000 )
} // namespace TamrelUSD

USDScene::USDScene( const std::string &fileName, unsigned openMode )
    : io( new IO( fileName, openMode ) ), location( new Location( io->root ) )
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
    return UsdTimeCode( time * io->timeCodesPerSecond );
}

bool USDScene::isRoot() const
{
    return location->prim.IsPseudoRoot();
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

std::string USDScene::fileName() const
{
    return io->fileName;
}

SdfLayerHandle USDScene::rootLayer() const
{
    return io->stage->GetRootLayer();
}

USDScene::Name USDScene::name() const
{
    return Name( location->prim.GetName().GetString() );
}

void USDScene::path( Path &p ) const
{
    p = fromUSD( location->prim.GetPath() );
}

bool USDScene::hasChild( const Name &name ) const
{
    return isValidChildName( name.string() ) && location->prim.GetChild( TfToken( name.string() ) );
}

void USDScene::childNames( NameList &childNames ) const
{
    for( const UsdPrim &childPrim : sceneChildCandidates( location->prim ) )
    {
        if( isSceneChild( childPrim ) )
        {
            childNames.emplace_back( childPrim.GetName().GetString() );
        }
    }
}

TamrelScene::SceneInterfacePtr USDScene::child( const Name &name, MissingBehaviour missingBehaviour )
{
    if( isValidChildName( name.string() ) )
    {
        const UsdPrim childPrim = location->prim.GetChild( TfToken( name.string() ) );
        if( childPrim && isSceneChild( childPrim ) )
        {
            return new USDScene( io, new Location( childPrim ) );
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
    const SdfPath childPath = location->prim.GetPath().AppendChild( validName( name.string() ) );
    const UsdPrim childPrim = UsdGeomXform::Define( io->stage, childPath ).GetPrim();
    if( !childPrim )
    {
        // USD refuses to author beneath instance proxies, for one; a
        // location without a prim would fail on every later call.
        throw Tamrel::IOException( boost::format( "USDScene : Unable to create child \"%1%\" at \"%2%\"" ) %
                                   name.string() % location->prim.GetPath().GetString() );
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
// Transforms and bounds
//////////////////////////////////////////////////////////////////////////

bool USDScene::hasBound() const
{
    const UsdGeomBoundable boundable( location->prim );
    return boundable && boundable.GetExtentAttr();
}

Imath::Box3d USDScene::readBound( double time ) const
{
    const UsdGeomBoundable boundable( location->prim );
    if( !boundable )
    {
        return Imath::Box3d();
    }
    const UsdAttribute extentAttr = boundable.GetExtentAttr();
    if( !extentAttr )
    {
        return Imath::Box3d();
    }
    VtArray<GfVec3f> extent;
    extentAttr.Get( &extent, timeCode( time ) );
    if( extent.size() != 2 )
    {
        return Imath::Box3d();
    }
    return Imath::Box3d( Imath::V3d( extent[0][0], extent[0][1], extent[0][2] ),
                         Imath::V3d( extent[1][0], extent[1][1], extent[1][2] ) );
}

void USDScene::writeBound( const Imath::Box3d &bound, double time )
{
    // The extent is a single value, not sampled.
    (void)time;
    const UsdGeomBoundable boundable( location->prim );
    if( !boundable )
    {
        return;
    }
    VtArray<GfVec3f> extent( 2 );
    extent[0] = GfVec3f( static_cast<float>( bound.min.x ), static_cast<float>( bound.min.y ),
                         static_cast<float>( bound.min.z ) );
    extent[1] = GfVec3f( static_cast<float>( bound.max.x ), static_cast<float>( bound.max.y ),
                         static_cast<float>( bound.max.z ) );
    boundable.CreateExtentAttr().Set( extent, UsdTimeCode::Default() );
}

Tamrel::DataPtr USDScene::readTransform( double time ) const
{
    return new Tamrel::M44dData( readTransformAsMatrix( time ) );
}

Imath::M44d USDScene::readTransformAsMatrix( double time ) const
{
    const UsdGeomXformable xformable( location->prim );
    if( !xformable )
    {
        return Imath::M44d();
    }

    const bool correctUpAxis =
        location->prim.GetParent().IsPseudoRoot() && UsdGeomGetStageUpAxis( io->stage ) == UsdGeomTokens->z;

    GfMatrix4d transform( 1.0 );
    // Whether the prim resets the transform stack is not the host's
    // business: the matrix is always relative to the parent.
    bool resetsXformStack = false;
    xformable.GetLocalTransformation( &transform, &resetsXformStack, timeCode( time ) );
    if( correctUpAxis )
    {
        transform = transform * upAxisCorrection();
    }
    return toImath( transform );
}

void USDScene::writeTransform( const Tamrel::Data *transform, double time )
{
    const Tamrel::M44dData *matrix = Tamrel::runTimeCast<const Tamrel::M44dData>( transform );
    if( !matrix )
    {
        return;
    }
    const UsdGeomXformable xformable( location->prim );
    if( !xformable )
    {
        return;
    }
    const UsdGeomXformOp op = xformable.MakeMatrixXform();
    if( op )
    {
        op.Set( toGf( matrix->readable() ), timeCode( time ) );
    }
}

//////////////////////////////////////////////////////////////////////////
// Attributes
//////////////////////////////////////////////////////////////////////////

bool USDScene::hasAttribute( const Name &name ) const
{
    if( isRoot() )
    {
        return false;
    }
    const UsdPrim &prim = location->prim;
    if( name == visibilityName )
    {
        return hasAuthoredVisibility( prim );
    }
    if( name == g_purposeAttributeName )
    {
        return hasAuthoredPurpose( prim );
    }
    if( name == g_kindAttributeName )
    {
        return hasKind( prim );
    }
    if( !hasNamespace( name ) )
    {
        return false;
    }
    const UsdAttribute attribute = prim.GetAttribute( TfToken( name.string() ) );
    return attribute && isCustomAttribute( attribute );
}

void USDScene::attributeNames( NameList &attrs ) const
{
    attrs.clear();
    if( isRoot() )
    {
        return;
    }
    const UsdPrim &prim = location->prim;
    if( hasAuthoredVisibility( prim ) )
    {
        attrs.push_back( visibilityName );
    }
    if( hasAuthoredPurpose( prim ) )
    {
        attrs.push_back( g_purposeAttributeName );
    }
    if( hasKind( prim ) )
    {
        attrs.push_back( g_kindAttributeName );
    }
    for( const UsdAttribute &attribute : prim.GetAuthoredAttributes() )
    {
        if( isCustomAttribute( attribute ) )
        {
            attrs.emplace_back( attribute.GetName().GetString() );
        }
    }
}

Tamrel::ConstObjectPtr USDScene::readAttribute( const Name &name, double time ) const
{
    if( isRoot() )
    {
        return nullptr;
    }
    const UsdPrim &prim = location->prim;
    if( name == visibilityName )
    {
        const UsdAttribute attribute = visibilityAttribute( prim );
        if( !attribute.HasAuthoredValue() )
        {
            return nullptr;
        }
        TfToken visibility;
        attribute.Get( &visibility, timeCode( time ) );
        if( visibility == UsdGeomTokens->inherited )
        {
            return new Tamrel::BoolData( true );
        }
        if( visibility == UsdGeomTokens->invisible )
        {
            return new Tamrel::BoolData( false );
        }
        return nullptr;
    }
    if( name == g_purposeAttributeName )
    {
        if( !hasAuthoredPurpose( prim ) )
        {
            return nullptr;
        }
        // Purpose is not meant to be animated: only the default value counts.
        TfToken purpose;
        UsdGeomImageable( prim ).GetPurposeAttr().Get( &purpose, UsdTimeCode::Default() );
        return new Tamrel::StringData( purpose.GetString() );
    }
    if( name == g_kindAttributeName )
    {
        TfToken kind;
        if( UsdModelAPI( prim ).GetKind( &kind ) )
        {
            return new Tamrel::StringData( kind.GetString() );
        }
        return nullptr;
    }
    if( !hasNamespace( name ) )
    {
        return nullptr;
    }
    const UsdAttribute attribute = prim.GetAttribute( TfToken( name.string() ) );
    if( !attribute || !isCustomAttribute( attribute ) )
    {
        return nullptr;
    }
    return DataAlgo::fromUSD( attribute, timeCode( time ), true );
}

void USDScene::writeAttribute( const Name &name, const Tamrel::Object *attribute, double time )
{
    const UsdPrim &prim = location->prim;
    if( name == visibilityName )
    {
        if( const Tamrel::BoolData *visible = reportedCast<Tamrel::BoolData>( attribute, name ) )
        {
            visibilityAttribute( prim ).Set( visible->readable() ? UsdGeomTokens->inherited : UsdGeomTokens->invisible,
                                             timeCode( time ) );
        }
        return;
    }
    if( name == g_purposeAttributeName )
    {
        if( const Tamrel::StringData *purpose = reportedCast<Tamrel::StringData>( attribute, name ) )
        {
            UsdGeomImageable( prim ).GetPurposeAttr().Set( TfToken( purpose->readable() ), UsdTimeCode::Default() );
        }
        return;
    }
    if( name == g_kindAttributeName )
    {
        if( const Tamrel::StringData *kind = reportedCast<Tamrel::StringData>( attribute, name ) )
        {
            if( !UsdModelAPI( prim ).SetKind( TfToken( kind->readable() ) ) )
            {
                Tamrel::msg( Tamrel::MessageLevel::Warning, g_writeAttributeContext,
                             boost::format( "Unable to write kind \"%1%\" to \"%2%\"" ) % kind->readable() %
                                 prim.GetPath().GetString() );
            }
        }
        return;
    }

    if( !hasNamespace( name ) )
    {
        return;
    }
    const Tamrel::Data *data = Tamrel::runTimeCast<const Tamrel::Data>( attribute );
    if( !data )
    {
        return;
    }
    const UsdAttribute usdAttribute =
        prim.CreateAttribute( TfToken( name.string() ), DataAlgo::valueTypeName( data ), SdfVariabilityVarying );
    // When USD refuses the attribute (a type without USD form, a name it
    // does not take) it has said so; there is nothing to set the value on.
    if( usdAttribute )
    {
        usdAttribute.Set( DataAlgo::toUSD( data, false ), timeCode( time ) );
    }
}

//////////////////////////////////////////////////////////////////////////
// Tags and sets
//////////////////////////////////////////////////////////////////////////

namespace
{

// Whether the location at `path` has tag `name` as `filter` asks. A tag's
// set is computed once per file, by the first thread to insert its entry,
// while it holds the entry's write lock; other threads wait for it, then
// read.
bool matchTag( USDScene::IO &io, const InternedString &name, const TamrelScene::SceneInterface::Path &path, int filter )
{
    USDScene::IO::TagSets::const_accessor readAccessor;
    if( !io.tagSets.find( readAccessor, name ) )
    {
        readAccessor.release();
        {
            USDScene::IO::TagSets::accessor writeAccessor;
            if( io.tagSets.insert( writeAccessor, name ) )
            {
                try
                {
                    writeAccessor->second = readSetInternal( io.root, TfToken( name.string() ), true, nullptr );
                }
                catch( ... )
                {
                    io.tagSets.erase( writeAccessor );
                    throw;
                }
            }
        }
        if( !io.tagSets.find( readAccessor, name ) )
        {
            return false;
        }
    }

    const unsigned match = readAccessor->second.match( path );
    return ( ( filter & TamrelScene::SceneInterface::AncestorTag ) && ( match & PathMatcher::AncestorMatch ) ) ||
           ( ( filter & TamrelScene::SceneInterface::LocalTag ) && ( match & PathMatcher::ExactMatch ) ) ||
           ( ( filter & TamrelScene::SceneInterface::DescendantTag ) && ( match & PathMatcher::DescendantMatch ) );
}

} // namespace

bool USDScene::hasTag( const Name &name, int filter ) const
{
    Path p;
    path( p );
    return matchTag( *io, name, p, filter );
}

void USDScene::readTags( NameList &tags, int filter ) const
{
    tags.clear();
    const std::vector<InternedString> &allTags = io->allTags();
    if( isRoot() )
    {
        // The root has no ancestors and carries no tag itself.
        if( filter & DescendantTag )
        {
            tags = allTags;
        }
        return;
    }
    // The location's path is made once for all the tags: making it costs
    // more than looking a tag up and matching it.
    Path p;
    path( p );
    for( const InternedString &tag : allTags )
    {
        if( matchTag( *io, tag, p, filter ) )
        {
            tags.push_back( tag );
        }
    }
}

void USDScene::writeTags( const NameList &tags )
{
    if( tags.empty() )
    {
        return;
    }
    Path p;
    path( p );
    for( const Name &tag : tags )
    {
        IO::TagSets::accessor accessor;
        io->tagSets.insert( accessor, tag );
        accessor->second.addPath( p );
    }
}

USDScene::NameList USDScene::setNames( bool includeDescendantSets ) const
{
    return setNamesInternal( location->prim, includeDescendantSets );
}

PathMatcher USDScene::readSet( const Name &name, bool includeDescendantSets, const Tamrel::Canceller *canceller ) const
{
    return readSetInternal( location->prim, TfToken( name.string() ), includeDescendantSets, canceller );
}

void USDScene::writeSet( const Name &name, const PathMatcher &set )
{
    writeSetInternal( location->prim, TfToken( name.string() ), set );
}

//////////////////////////////////////////////////////////////////////////
// Objects
//////////////////////////////////////////////////////////////////////////

bool USDScene::hasObject() const
{
    return ObjectAlgo::canReadObject( location->prim );
}

Tamrel::ConstObjectPtr USDScene::readObject( double time, const Tamrel::Canceller *canceller ) const
{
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
    const SdfPath &primPath = location->prim.GetPath();
    if( !object )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_writeObjectContext,
                     boost::format( "Unable to write a null object to \"%1%\" at time %2%" ) % primPath.GetString() %
                         time );
        return;
    }
    if( !ObjectAlgo::writeObject( object, TfWeakPtr<UsdStage>( io->stage ), primPath, timeCode( time ) ) )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_writeObjectContext,
                     boost::format( "Unable to write %1% to \"%2%\" at time %3%" ) % object->typeName() %
                         primPath.GetString() % time );
    }
}

//////////////////////////////////////////////////////////////////////////
// Hashing
//////////////////////////////////////////////////////////////////////////

void USDScene::hash( HashType hashType, double time, Tamrel::MurmurHash &h ) const
{
    SceneInterface::hash( hashType, time, h );
    h.append( static_cast<std::int32_t>( hashType ) );
    switch( hashType )
    {
    case TransformHash:
        transformHash( time, h );
        break;
    case AttributesHash:
        attributesHash( time, h );
        break;
    case BoundHash:
        boundHash( time, h );
        break;
    case ObjectHash:
        objectHash( time, h );
        break;
    case ChildNamesHash:
        childNamesHash( time, h );
        break;
    case HierarchyHash:
        hierarchyHash( time, h );
        break;
    }
}

void USDScene::transformHash( double time, Tamrel::MurmurHash &h ) const
{
    const UsdGeomXformable xformable( location->prim );
    if( !xformable )
    {
        return;
    }
    h.append( io->fileName );
    appendPrimOrMasterPath( location->prim, h );
    if( xformable.TransformMightBeTimeVarying() )
    {
        h.append( time );
    }
}

void USDScene::attributesHash( double time, Tamrel::MurmurHash &h ) const
{
    if( isRoot() )
    {
        return;
    }
    const UsdPrim &prim = location->prim;
    const UsdAttribute visibility = visibilityAttribute( prim );
    const bool authoredVisibility = visibility.HasAuthoredValue();
    if( !authoredVisibility && !hasAuthoredPurpose( prim ) && !hasKind( prim ) )
    {
        return;
    }
    h.append( io->fileName );
    appendPrimOrMasterPath( prim, h );
    if( authoredVisibility && visibility.ValueMightBeTimeVarying() )
    {
        h.append( time );
    }
}

void USDScene::boundHash( double time, Tamrel::MurmurHash &h ) const
{
    const UsdGeomBoundable boundable( location->prim );
    if( !boundable )
    {
        return;
    }
    h.append( io->fileName );
    appendPrimOrMasterPath( location->prim, h );
    if( boundable.GetExtentAttr().ValueMightBeTimeVarying() )
    {
        h.append( time );
    }
}

void USDScene::objectHash( double time, Tamrel::MurmurHash &h ) const
{
    if( !ObjectAlgo::canReadObject( location->prim ) )
    {
        return;
    }
    h.append( io->fileName );
    appendPrimOrMasterPath( location->prim, h );
    if( ObjectAlgo::objectMightBeTimeVarying( location->prim ) )
    {
        h.append( time );
    }
}

void USDScene::childNamesHash( double time, Tamrel::MurmurHash &h ) const
{
    (void)time;
    h.append( io->fileName );
    appendPrimOrMasterPath( location->prim, h );
}

void USDScene::hierarchyHash( double time, Tamrel::MurmurHash &h ) const
{
    h.append( io->fileName );
    appendPrimOrMasterPath( location->prim, h );
    h.append( time );
}

void USDScene::hashSet( const Name &setName, Tamrel::MurmurHash &h ) const
{
    SceneInterface::hashSet( setName, h );
    h.append( io->fileName );
    const UsdPrim &prim = location->prim;
    if( prim.IsInstanceProxy() )
    {
        // USD's path hash is the identity of the path, which the stage keeps
        // only for the prims it holds. The path of an instance proxy lives
        // as long as someone holds it: asked again later, it would hash
        // differently, and its old hash could go to another path. Its text
        // stays the same.
        h.append( prim.GetPath().GetString() );
    }
    else
    {
        h.append( static_cast<std::uint64_t>( prim.GetPath().GetHash() ) );
    }
    h.append( setName );
}
