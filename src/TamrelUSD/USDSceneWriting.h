// The USD scene: opening a file or wrapping a stage, the hierarchy of
// locations and their objects. The other quantities of a location have units
// of their own beside this one: USDSceneTransforms (transforms and bounds),
// USDSceneAttributes, USDSceneTags (tags and sets), USDSceneHashes, and
// USDSceneWriting (the authors of a location's prim and the file's saving).

#include "TamrelUSD/USDScene.h"

#include "StageChanges.h"

#include "TamrelUSD/AuthoringAlgo.h"
#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/TimeCodeAlgo.h"

#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/hash.h>
#include <pxr/base/tf/pathUtils.h>
#include <pxr/base/tf/pxrTslRobinMap/robin_map.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/tf/type.h>
#include <pxr/base/tf/weakPtr.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/attributeSpec.h>
#include <pxr/usd/sdf/changeBlock.h>
#include <pxr/usd/sdf/fileFormat.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/listOp.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/primSpec.h>
#include <pxr/usd/sdf/propertySpec.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/modelAPI.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primDefinition.h>
#include <pxr/usd/usd/primFlags.h>
#include <pxr/usd/usd/primTypeInfo.h>
#include <pxr/usd/usd/relationship.h>
#include <pxr/usd/usd/schemaRegistry.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/boundable.h>
#include <pxr/usd/usdGeom/camera.h>
#include <pxr/usd/usdGeom/gprim.h>
#include <pxr/usd/usdGeom/imageable.h>
#include <pxr/usd/usdGeom/metrics.h>
#include <pxr/usd/usdGeom/pointInstancer.h>
#include <pxr/usd/usdGeom/primvar.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xform.h>
#include <pxr/usd/usdGeom/xformCache.h>
#include <pxr/usd/usdGeom/xformOp.h>
#include <pxr/usd/usdGeom/xformable.h>
#include <pxr/usd/usdSkel/tokens.h>

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/format.hpp>

#include <tbb/concurrent_hash_map.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <unistd.h>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using Tamrel::InternedString;
using Tamrel::PathMatcher;

//////////////////////////////////////////////////////////////////////////
// Per-file state and per-location prim
//////////////////////////////////////////////////////////////////////////

namespace
{

// Which host name each prim made for a location was given, where the prim's
// name is not the host name itself: two host names that meet in one prim
// name ("a b" and "a_b") are told apart instead of merged. A prim whose name
// no host name was made into is the prim of the host name it bears. Kept
// apart from the stage, it only ever hears whether a prim is there.
class WrittenNames
{
  public:
    // Takes the prim at `path` for `hostName`, or throws naming both host
    // names when it is another's. True when the prim's name was made from
    // the host name here for the first time.
    bool claim( const SdfPath &path, const std::string &hostName, bool primExists )
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        const auto it = m_hostNames.find( path );
        const std::string &owner = it != m_hostNames.end() ? it->second : primExists ? path.GetName() : hostName;
        if( owner != hostName )
        {
            throw Tamrel::Exception( boost::format( "USDScene : Locations \"%1%\" and \"%2%\" would both be "
                                                    "written to the prim \"%3%\"" ) %
                                     owner % hostName % path.GetAsString() );
        }
        if( it == m_hostNames.end() && hostName != path.GetName() )
        {
            m_hostNames.emplace( path, hostName );
            return true;
        }
        return false;
    }

  private:
    std::mutex m_mutex;
    std::unordered_map<SdfPath, std::string, SdfPath::Hash> m_hostNames;
};

// Messages given once per file and per key (a prim type, a value type),
// however many locations meet the same cause.
class OnceMessages
{
  public:
    bool first( const std::string &key )
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_given.insert( key ).second;
    }

  private:
    std::mutex m_mutex;
    std::unordered_set<std::string> m_given;
};

// Keys USD values in TBB's concurrent maps by USD's own hash.
template<typename T>
struct TfHashCompare
{
    static std::size_t hash( const T &value ) { return TfHash()( value ); }
    static bool equal( const T &a, const T &b ) { return a == b; }
};
// Per instance prim, whether it brings content of its own to the prims of
// its prototype (see `appendPrimIdentity`).
using InstanceContent = tbb::concurrent_hash_map<SdfPath, bool, TfHashCompare<SdfPath>>;
// Per instancing prototype, the text that names it the same way each time
// the file is opened (see `stableText`).
using PrototypeIdentities = tbb::concurrent_hash_map<SdfPath, std::string, TfHashCompare<SdfPath>>;

// The tags of a file as bits, tag i of the file's list of tags as bit i:
// per prim path, the tags the prim has itself and the tags of the prims
// beneath it. A location's tags are then one lookup of its path and one per
// ancestor: no host path is made, no lock taken and no name compared, which
// is what reading the tags of every location of a large scene costs.
class TagBits
{
  public:
    using Words = boost::container::small_vector<std::uint64_t, 2>;

    explicit TagBits( const std::vector<InternedString> &tags )
        : m_numWords( ( tags.size() + 63 ) / 64 ), m_numTags( tags.size() )
    {
        for( std::size_t i = 0; i < tags.size(); ++i )
        {
            m_indices.emplace( tags[i], i );
        }
    }

    // Makes the members of `set` (full host paths) holders of tag `tag`.
    void add( std::size_t tag, const PathMatcher &set )
    {
        const std::size_t word = tag / 64;
        const std::uint64_t bit = std::uint64_t( 1 ) << ( tag % 64 );
        for( PathMatcher::Iterator it = set.begin(); it != set.end(); ++it )
        {
            SdfPath path = USDScene::toUSD( *it, /* relative = */ false );
            m_words[entry( path ) + word] |= bit;
            // Every ancestor has the tag beneath it; once one is marked,
            // so are those above it.
            for( path = path.GetParentPath(); !path.IsEmpty(); path = path.GetParentPath() )
            {
                std::uint64_t &below = m_words[entry( path ) + m_numWords + word];
                if( below & bit )
                {
                    break;
                }
                below |= bit;
            }
        }
    }

    // To be called once every set is added: gives each entry the tags of its
    // ancestors, so that a location with an entry is answered by one lookup
    // whatever the filter. Every ancestor of an entry has one (it holds the
    // tags beneath it), so the parents' words are complete when the entries
    // are taken shallowest first.
    void finish()
    {
        std::vector<std::pair<std::size_t, const SdfPath *>> byDepth;
        byDepth.reserve( m_entries.size() );
        for( const auto &entry : m_entries )
        {
            byDepth.emplace_back( entry.first.GetPathElementCount(), &entry.first );
        }
        std::sort( byDepth.begin(), byDepth.end(), []( const auto &a, const auto &b ) { return a.first < b.first; } );
        for( const auto &[depth, path] : byDepth )
        {
            const std::uint64_t *parent = find( path->GetParentPath() );
            if( !parent )
            {
                continue;
            }
            std::uint64_t *above = m_words.data() + m_entries.find( *path )->second + 2 * m_numWords;
            for( std::size_t i = 0; i < m_numWords; ++i )
            {
                above[i] = parent[i] | parent[2 * m_numWords + i];
            }
        }
    }

    std::size_t numTags() const { return m_numTags; }

    // The bit of tag `name`, or false when the file's list has no such tag.
    bool indexOf( const InternedString &name, std::size_t &index ) const
    {
        const auto it = m_indices.find( name );
        if( it == m_indices.end() )
        {
            return false;
        }
        index = it->second;
        return true;
    }

    // The tags the prim at `path` has as `filter` asks (the host's bits:
    // descendant, local, ancestor), as bits.
    void match( const SdfPath &path, int filter, Words &result ) const
    {
        result.assign( m_numWords, 0 );
        if( const std::uint64_t *words = find( path ) )
        {
            if( filter & TamrelScene::SceneInterface::LocalTag )
            {
                orWords( result, words );
            }
            if( filter & TamrelScene::SceneInterface::DescendantTag )
            {
                orWords( result, words + m_numWords );
            }
            if( filter & TamrelScene::SceneInterface::AncestorTag )
            {
                orWords( result, words + 2 * m_numWords );
            }
            return;
        }
        // Without an entry the prim has no tags of its own or beneath it;
        // its ancestors' are those of the nearest ancestor with an entry
        // (the ones in between have none), its own and those above it.
        if( filter & TamrelScene::SceneInterface::AncestorTag )
        {
            for( SdfPath ancestor = path.GetParentPath(); !ancestor.IsEmpty(); ancestor = ancestor.GetParentPath() )
            {
                if( const std::uint64_t *words = find( ancestor ) )
                {
                    orWords( result, words );
                    orWords( result, words + 2 * m_numWords );
                    return;
                }
            }
        }
    }

    static bool has( const Words &words, std::size_t tag ) { return ( words[tag / 64] >> ( tag % 64 ) ) & 1; }

  private:
    // Where the words of `path` start, made zero when it has none yet: its
    // own tags, the tags beneath it, then (once finished) its ancestors'.
    std::size_t entry( const SdfPath &path )
    {
        const auto inserted = m_entries.emplace( path, m_words.size() );
        if( inserted.second )
        {
            m_words.resize( m_words.size() + 3 * m_numWords, 0 );
        }
        return inserted.first->second;
    }

    const std::uint64_t *find( const SdfPath &path ) const
    {
        const auto it = m_entries.find( path );
        return it == m_entries.end() ? nullptr : m_words.data() + it->second;
    }

    void orWords( Words &result, const std::uint64_t *words ) const
    {
        for( std::size_t i = 0; i < m_numWords; ++i )
        {
            result[i] |= words[i];
        }
    }

    const std::size_t m_numWords;
    const std::size_t m_numTags;
    std::unordered_map<InternedString, std::size_t> m_indices;
    // Open addressing: a lookup is one probe of one array, where a location
    // is answered at every reading of its tags.
    pxr_tsl::robin_map<SdfPath, std::size_t, SdfPath::Hash> m_entries;
    std::vector<std::uint64_t> m_words;
};

// A yes-or-no answer of USD, number `which` (below 8) of those kept in
// `state`, remembered until the stage changes: `state` holds the count of
// the stage's changes plus one in its upper half, which answers are known
// in bits 8 to 15 and the answers in bits 0 to 7. Another thread may add
// an answer meanwhile, or the stage change: what is lost is only asked
// again.
template<typename Ask>
bool rememberedAnswer( std::atomic<std::uint64_t> &state, unsigned generation, unsigned which, Ask ask )
{
    const std::uint64_t stamp = ( std::uint64_t( generation ) + 1 ) << 32;
    const std::uint64_t bit = std::uint64_t( 1 ) << which;
    const std::uint64_t known = state.load( std::memory_order_acquire );
    if( ( known & ~std::uint64_t( 0xffffffff ) ) == stamp && ( known & ( bit << 8 ) ) )
    {
        return known & bit;
    }
    const bool result = ask();
    std::uint64_t current = state.load( std::memory_order_acquire );
    const std::uint64_t base = ( current & ~std::uint64_t( 0xffffffff ) ) == stamp ? current : stamp;
    state.compare_exchange_strong( current, base | ( bit << 8 ) | ( result ? bit : 0 ), std::memory_order_acq_rel );
    return result;
}

} // namespace

class USDScene::Location : public Tamrel::RefCounted
{
  public:
    explicit Location( const UsdPrim &prim ) : prim( prim ), path( prim.GetPath() ) {}
    explicit Location( const SdfPath &path ) : path( path ) {}
    ~Location() override { delete children.load( std::memory_order_acquire ); }

    // The children `childNames` listed, by name, as they stood at a count of
    // the stage's changes: a walk asks for the names and then for each child
    // by name, and so finds each prim without asking the stage again.
    struct Children
    {
        unsigned generation;
        // In the order of the names' own ordering, for a binary search.
        std::vector<std::pair<InternedString, UsdPrim>> prims;

        const UsdPrim *find( const InternedString &name ) const
        {
            const auto found =
                std::lower_bound( prims.begin(), prims.end(), name,
                                  []( const auto &entry, const InternedString &n ) { return entry.first < n; } );
            return found != prims.end() && found->first == name ? &found->second : nullptr;
        }
    };

    // An instance proxy stays one: its path is the path in the scene. None
    // for a location of a file the scene writes on its own layer, which has
    // no stage: such a location is its path.
    const UsdPrim prim;
    const SdfPath path;
    // What USD answered when asked whether the location's object, bound or
    // transform might vary over time (see `mightVary`): the stage generation
    // it holds for in the upper half, then which answers are known and what
    // they are.
    mutable std::atomic<std::uint64_t> variation{ 0 };
    // Set once by the first `childNames` and kept (a list found stale is not
    // replaced, since another thread may be reading it: `child` then asks
    // the stage, as it would without one).
    mutable std::atomic<const Children *> children{ nullptr };
};

class USDScene::IO : public Tamrel::RefCounted
{
  public:
    using TagSets = tbb::concurrent_hash_map<InternedString, PathMatcher>;

    IO( const std::string &fileName, unsigned openMode );
    IO( const UsdStageRefPtr &stage, unsigned openMode, const std::string &fileName = std::string() );
    ~IO() override;

    // A stage opened on `layer`, for the questions a file being written is
    // asked about itself beyond its hierarchy (bounds, transforms, objects,
    // sets...): USD's own answers. Opened when first asked, and dropped by
    // the next edit, so that writing never keeps a stage recomposing.
    boost::intrusive_ptr<IO> readingView();
    // To be called before each edit of `layer`.
    void editing();

    // The names of every tag of the file, computed once, as they stood when
    // first asked.
    const std::vector<InternedString> &allTags();

    TagSets tagSets;
    const std::string fileName;
    // What hashes name the file by: the file name, or for a stage the
    // caller wraps, its root layer's identifier, with a number no other
    // scene of this process has when that layer is anonymous. Two stages
    // holding different values at the same paths must not hash alike, and
    // an anonymous layer's identifier (made of its address) can come back
    // for a later layer once the first is gone.
    std::string hashName;
    // The file a file opened for writing replaces: the file name with its
    // symbolic links followed, as USD's own saving follows them, so that a
    // link keeps pointing to the file written.
    std::string targetFileName;
    // Where a file opened for writing is made and saved before it replaces
    // the file.
    std::string temporaryFileName;
    const unsigned openMode;
    // The layer of a file opened for writing by its name, authored through
    // Sdf (no stage recomposes as prims are added); null for a file opened
    // for reading and for a caller's stage, which are authored and read
    // through `stage`.
    SdfLayerRefPtr layer;
    UsdStageRefPtr stage;
    UsdPrim root;
    double timeCodesPerSecond = 24.0;
    std::once_flag allTagsOnce;
    std::vector<InternedString> allTagsCache;
    // The tags of `allTags()` as bits per prim path, made once for a file
    // opened for reading, on the first reading of a location's tags; not
    // used once tags have been written to the file's cache.
    const TagBits *tagBits();
    // The bits when they have been made and still answer.
    const TagBits *tagBitsIfMade() const;
    std::once_flag tagBitsOnce;
    std::unique_ptr<const TagBits> tagBitsCache;
    std::atomic<bool> tagBitsMade{ false };
    std::atomic<bool> tagsWritten{ false };
    WrittenNames writtenNames;
    OnceMessages onceMessages;
    InstanceContent instanceContent;
    PrototypeIdentities prototypeIdentities;

    // The file name, or the root layer's identifier for a wrapped stage.
    std::string displayName() const;

    // How many times the stage has changed since the scene was opened, and
    // whether the count is kept (it is for every scene with a stage).
    unsigned stageGeneration() const { return stageChanges->generation(); }
    bool countsStageChanges() const { return bool( stageChanges ); }

    // Whether the stage says its up axis is Z, as `UsdGeomGetStageUpAxis`
    // answers, remembered until the stage changes: every top-level location
    // asks, and the answer looks through the stage's layers each time.
    bool isZUp() const
    {
        const auto ask = [this] { return UsdGeomGetStageUpAxis( stage ) == UsdGeomTokens->z; };
        return countsStageChanges() ? rememberedAnswer( upAxis, stageGeneration(), 0, ask ) : ask();
    }

  private:
    std::unique_ptr<StageChanges> stageChanges;
    mutable std::atomic<std::uint64_t> upAxis{ 0 };

    void initialise();
    void writeAtClose();
    void writeLayerAtClose();
    // The tags written, in the order of their names.
    std::vector<std::pair<InternedString, const PathMatcher *>> tagsByName() const;
    std::mutex readingViewMutex;
    boost::intrusive_ptr<IO> readingViewIO;
    // Saves the layer and puts it in the file's place, replacing the file
    // whole or not at all.
    bool saveWhole( const SdfLayerHandle &layer ) const;
    // What every file the scene makes says of itself, where the caller has
    // not said it.
    void authorStageMetadata( const SdfLayerHandle &layer ) const;
};

namespace
{

// A prim of this name is never a location, nor is anything beneath it.
const TfToken g_tagsPrimName( "lumrinTags" );
const TfToken g_collectionAPI( "CollectionAPI" );
const TfToken g_xformType( "Xform" );
const TfToken g_transformOpName( "xformOp:transform" );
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

// The prim name for a host name. A name USD takes ("café", "日本") is kept
// as it is; any other is made an ASCII identifier, deterministically and as
// files written so far have it: a leading digit gets a "_" before it and
// every other character that may not stand in an identifier becomes "_".
TfToken validName( const std::string &name )
{
    if( isValidChildName( name ) )
    {
        return TfToken( name );
    }
    if( !name.empty() && name[0] >= '0' && name[0] <= '9' )
    {
        return TfToken( TfMakeValidIdentifier( "_" + name ) );
    }
    return TfToken( TfMakeValidIdentifier( name ) );
}

// The collection name for a set or tag name: namespaced names ("ObjectType:Points")
// are kept when USD takes them as instance names of a collection; others
// are made valid as prim names are. Empty when even that cannot name a
// collection (a name whose last part is one of the collection's own
// properties, such as "includes").
TfToken collectionName( const std::string &name )
{
    const auto allowed = [&]( const TfToken &candidate )
    {
        return SdfPath::IsValidNamespacedIdentifier( candidate.GetString() ) &&
               UsdSchemaRegistry::IsAllowedAPISchemaInstanceName( g_collectionAPI, candidate );
    };
    const TfToken kept( name );
    if( allowed( kept ) )
    {
        return kept;
    }
    const TfToken made = validName( name );
    return allowed( made ) ? made : TfToken();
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

// Whether prims of a type can be locations: untyped prims, prims of a type
// this install of USD does not know (a studio's own schema, read as the
// untyped prim USD makes of it, not dropped with everything below it), and
// imageable ones. Known types that are not imageable (materials, shaders,
// skeletal animations, subsets) hold data for others, not locations.
bool isLocationType( const TfToken &typeName, const TfType &schemaType )
{
    // Found once: `TfType::IsA<T>` would look the type up at every call.
    static const TfType g_imageable = TfType::Find<UsdGeomImageable>();
    return typeName.IsEmpty() || schemaType.IsUnknown() || schemaType.IsA( g_imageable );
}

bool isSceneChild( const UsdPrim &prim )
{
    if( !prim.IsDefined() || prim.GetName() == g_tagsPrimName )
    {
        return false;
    }
    // The prim's own type information includes the stage's fallback types.
    return isLocationType( prim.GetTypeName(), prim.GetPrimTypeInfo().GetSchemaType() );
}

const Usd_PrimFlagsPredicate &sceneChildPredicate()
{
    static const Usd_PrimFlagsPredicate g_predicate = UsdTraverseInstanceProxies( UsdPrimDefaultPredicate );
    return g_predicate;
}

// Active, loaded, defined, non-abstract children, instances entered as
// instance proxies.
UsdPrimSiblingRange sceneChildCandidates( const UsdPrim &prim )
{
    return prim.GetFilteredChildren( sceneChildPredicate() );
}

// Whether a child `childNames` lists: `child` finds no other, so that
// inactive, unloaded and abstract prims (classes) and instancing prototypes
// are not reached by name either.
bool isListedChild( const UsdPrim &child )
{
    return child && !child.IsPrototype() && sceneChildPredicate()( child ) && isSceneChild( child );
}

// What `isListedChild` answers for the prim of `spec`, on a layer that
// holds the whole scene: a defined, active prim of a location type, not the
// tags prim.
bool isListedChildSpec( const SdfPrimSpecHandle &spec )
{
    return spec && spec->GetSpecifier() == SdfSpecifierDef && spec->GetActive() &&
           spec->GetNameToken() != g_tagsPrimName &&
           isLocationType( spec->GetTypeName(), UsdSchemaRegistry::GetTypeFromSchemaTypeName( spec->GetTypeName() ) );
}

// The names of the children of the prim at `path` of `layer` that
// `childNames` lists, in USD's order.
TfTokenVector listedChildSpecs( const SdfLayerHandle &layer, const SdfPath &path )
{
    TfTokenVector result;
    for( const TfToken &name : layer->GetFieldAs<TfTokenVector>( path, SdfChildrenKeys->PrimChildren ) )
    {
        if( isListedChildSpec( layer->GetPrimAtPath( path.AppendChild( name ) ) ) )
        {
            result.push_back( name );
        }
    }
    return result;
}

// The name of the layer's one top-level location, or the empty token when
// it has none or several. Read from the layer's own specs, as it is written.
TfToken onlyTopLevelLocation( const SdfLayerHandle &layer )
{
    const TfTokenVector locations = listedChildSpecs( layer, SdfPath::AbsoluteRootPath() );
    return locations.size() == 1 ? locations.front() : TfToken();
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
            // Members are expanded into instances as the locations are:
            // the prims of an instance are locations (instance proxies) too.
            const UsdCollectionMembershipQuery query = collection.ComputeMembershipQuery();
            for( const SdfPath &included :
                 UsdCollectionAPI::ComputeIncludedPaths( query, prim.GetStage(), sceneChildPredicate() ) )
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

// The targets of `set` held by the prim at `primPath`: the paths of its
// members beneath the prim, their names made prim names the way
// `createChild` makes them, so that a set written with the names of the
// locations it was given reaches the prims made for them.
SdfPathVector setTargets( const SdfPath &primPath, const PathMatcher &set )
{
    SdfPathVector targets;
    for( const TamrelScene::SceneInterface::Path &member : set )
    {
        SdfPath target = primPath;
        for( const InternedString &element : member )
        {
            target = target.AppendChild( validName( element.string() ) );
        }
        targets.push_back( target );
    }
    return targets;
}

// `existing` followed by those of `added` it does not hold: a tag and a set
// of one name share their collection.
SdfPathVector mergedTargets( const SdfPathVector &existing, const SdfPathVector &added )
{
    SdfPathVector result = existing;
    std::unordered_set<SdfPath, SdfPath::Hash> seen( existing.begin(), existing.end() );
    for( const SdfPath &target : added )
    {
        if( seen.insert( target ).second )
        {
            result.push_back( target );
        }
    }
    return result;
}

// How `writeCollection` treats a collection of the same name that the prim
// already has: a set written again replaces it; tags join it.
enum class ExistingCollection
{
    Replace,
    Merge
};

// Writes `set` as the collection `name` through `author`, which authors
// the collections of one prim, of a stage (`StageCollections`) or of a layer
// written on its own (`LayerCollections`), and makes the authors of
// top-level prims.
template<typename Author>
void writeCollectionWith( const Author &author, const TfToken &name, const PathMatcher &set,
                          ExistingCollection existing )
{
    const SdfPath &primPath = author.path();
    if( primPath.IsAbsoluteRootPath() )
    {
        // USD cannot apply an API schema to the pseudo-root, so the set goes
        // to the top-level prims it reaches, each holding its own part; the
        // root itself cannot be a member.
        if( set.match( TamrelScene::SceneInterface::Path() ) & PathMatcher::ExactMatch )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                         boost::format( "The root location cannot be stored in \"%1%\": USD has no collections on "
                                        "the pseudo-root" ) %
                             name.GetString() );
        }
        for( PathMatcher::RawIterator it = set.rawBegin(), end = set.rawEnd(); it != end; ++it )
        {
            if( it->empty() )
            {
                continue;
            }
            if( const std::optional<Author> child = author.topLevel( validName( it->back().string() ) ) )
            {
                writeCollectionWith( *child, name, set.subTree( *it ), existing );
            }
            it.prune();
        }
        return;
    }

    const TfToken instanceName = collectionName( name.GetString() );
    if( instanceName.IsEmpty() )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "\"%1%\" cannot name a USD collection: not stored on \"%2%\"" ) % name.GetString() %
                         primPath.GetAsString() );
        return;
    }
    if( instanceName != name )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "\"%1%\" is not a valid USD collection name: stored as \"%2%\" on \"%3%\"" ) %
                         name.GetString() % instanceName.GetString() % primPath.GetAsString() );
    }

    SdfPathVector targets = setTargets( primPath, set );
    // Asked once: the answer is the prim's as it stands.
    const bool existed = author.hasCollection( instanceName );
    if( existing == ExistingCollection::Merge && existed )
    {
        targets = mergedTargets( author.includes( instanceName ), targets );
        const TfToken rule = author.expansionRule( instanceName );
        if( rule != UsdTokens->explicitOnly )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                         boost::format( "Collection \"%1%\" on \"%2%\" expands its members (%3%): the locations "
                                        "tagged with it are expanded too" ) %
                             instanceName.GetString() % primPath.GetAsString() % rule.GetString() );
        }
    }

    if( !existed && !author.applyCollection( instanceName ) )
    {
        // USD has said why through its own diagnostics (an instance proxy,
        // for example, cannot be edited).
        return;
    }
    if( !existed || existing == ExistingCollection::Replace )
    {
        author.setExplicitOnly( instanceName );
    }
    author.setIncludes( instanceName, targets );
}

// The collections of a prim of a stage, through `UsdCollectionAPI`.
class StageCollections
{
  public:
    explicit StageCollections( const UsdPrim &prim ) : m_prim( prim ) {}

    SdfPath path() const { return m_prim.GetPath(); }

    std::optional<StageCollections> topLevel( const TfToken &childName ) const
    {
        const UsdPrim child = m_prim.GetStage()->DefinePrim( SdfPath::AbsoluteRootPath().AppendChild( childName ) );
        return child ? std::optional<StageCollections>( StageCollections( child ) ) : std::nullopt;
    }

    bool hasCollection( const TfToken &name ) const { return bool( UsdCollectionAPI( m_prim, name ) ); }

    SdfPathVector includes( const TfToken &name ) const
    {
        SdfPathVector result;
        UsdCollectionAPI( m_prim, name ).GetIncludesRel().GetTargets( &result );
        return result;
    }

    TfToken expansionRule( const TfToken &name ) const
    {
        TfToken rule;
        UsdCollectionAPI( m_prim, name ).GetExpansionRuleAttr().Get( &rule );
        return rule;
    }

    bool applyCollection( const TfToken &name ) const { return bool( UsdCollectionAPI::Apply( m_prim, name ) ); }

    void setExplicitOnly( const TfToken &name ) const
    {
        UsdCollectionAPI( m_prim, name ).CreateExpansionRuleAttr( VtValue( UsdTokens->explicitOnly ) );
    }

    void setIncludes( const TfToken &name, const SdfPathVector &targets ) const
    {
        UsdCollectionAPI( m_prim, name ).CreateIncludesRel().SetTargets( targets );
    }

  private:
    UsdPrim m_prim;
};

// The collections of a prim of a layer written on its own, authored
// through Sdf as `UsdCollectionAPI` authors them: the API schema in the
// prim's "apiSchemas", the expansion rule (uniform token) and the includes
// relationship.
class LayerCollections
{
  public:
    explicit LayerCollections( const AuthoringAlgo::PrimTarget &target ) : m_target( target ) {}

    const SdfPath &path() const { return m_target.path(); }

    std::optional<LayerCollections> topLevel( const TfToken &childName ) const
    {
        const AuthoringAlgo::PrimTarget child = m_target.at( SdfPath::AbsoluteRootPath().AppendChild( childName ) );
        return AuthoringAlgo::definePrim( child, TfToken() )
                   ? std::optional<LayerCollections>( LayerCollections( child ) )
                   : std::nullopt;
    }

    bool hasCollection( const TfToken &name ) const
    {
        const TfTokenVector applied = AuthoringAlgo::appliedSchemas( m_target );
        return std::find( applied.begin(), applied.end(), schemaName( name ) ) != applied.end();
    }

    SdfPathVector includes( const TfToken &name ) const
    {
        SdfPathVector result;
        SdfPathListOp targets;
        if( m_target.layer()->HasField( propertyPath( UsdTokens->collection_MultipleApplyTemplate_Includes, name ),
                                        SdfFieldKeys->TargetPaths, &targets ) )
        {
            targets.ApplyOperations( &result );
        }
        return result;
    }

    TfToken expansionRule( const TfToken &name ) const
    {
        TfToken rule;
        if( !m_target.layer()->HasField(
                propertyPath( UsdTokens->collection_MultipleApplyTemplate_ExpansionRule, name ), SdfFieldKeys->Default,
                &rule ) )
        {
            // What the schema gives a collection that says nothing.
            const UsdPrimDefinition *definition =
                UsdSchemaRegistry::GetInstance().FindAppliedAPIPrimDefinition( g_collectionAPI );
            if( definition )
            {
                definition->GetAttributeFallbackValue( UsdTokens->collection_MultipleApplyTemplate_ExpansionRule,
                                                       &rule );
            }
        }
        return rule;
    }

    bool applyCollection( const TfToken &name ) const
    {
        return AuthoringAlgo::addAppliedSchema( m_target, schemaName( name ) );
    }

    void setExplicitOnly( const TfToken &name ) const
    {
        AuthoringAlgo::setAttribute( m_target,
                                     propertyName( UsdTokens->collection_MultipleApplyTemplate_ExpansionRule, name ),
                                     SdfValueTypeNames->Token, VtValue( UsdTokens->explicitOnly ),
                                     UsdTimeCode::Default(), SdfVariabilityUniform );
    }

    void setIncludes( const TfToken &name, const SdfPathVector &targets ) const
    {
        AuthoringAlgo::setTargets(
            m_target,
            AuthoringAlgo::createRelationship(
                m_target, propertyName( UsdTokens->collection_MultipleApplyTemplate_Includes, name ) ),
            targets );
    }

  private:
    static TfToken schemaName( const TfToken &name )
    {
        return TfToken( SdfPath::JoinIdentifier( g_collectionAPI, name ) );
    }

    static TfToken propertyName( const TfToken &nameTemplate, const TfToken &name )
    {
        return UsdSchemaRegistry::MakeMultipleApplyNameInstance( nameTemplate, name );
    }

    SdfPath propertyPath( const TfToken &nameTemplate, const TfToken &name ) const
    {
        return m_target.specPath().AppendProperty( propertyName( nameTemplate, name ) );
    }

    AuthoringAlgo::PrimTarget m_target;
};

// Writes `set` as the collection `name` of a prim of a stage.
void writeCollection( const UsdPrim &prim, const TfToken &name, const PathMatcher &set, ExistingCollection existing )
{
    writeCollectionWith( StageCollections( prim ), name, set, existing );
}

// Writes `set` as the collection `name` of the prim of `target`, on a layer
// written on its own.
void writeCollection( const AuthoringAlgo::PrimTarget &target, const TfToken &name, const PathMatcher &set,
                      ExistingCollection existing )
{
    writeCollectionWith( LayerCollections( target ), name, set, existing );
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
    // The name first: it costs no metadata lookup.
    return attribute.GetName().GetString().find( ':' ) != std::string::npos && attribute.IsCustom();
}

bool hasNamespace( const InternedString &name )
{
    return name.string().find( ':' ) != std::string::npos;
}

// Whether USD has a host form for values of `typeName`: USD's own default
// value of the type converts. Asked of the type, never of a value, so that
// declared-only and blocked attributes are told as any other; remembered
// per type, as there are few.
bool hasHostForm( const SdfValueTypeName &typeName )
{
    using Forms = tbb::concurrent_hash_map<TfToken, bool, TfHashCompare<TfToken>>;
    static Forms g_forms;
    const TfToken key = typeName.GetAsToken();
    {
        Forms::const_accessor found;
        if( g_forms.find( found, key ) )
        {
            return found->second;
        }
    }
    const bool form = typeName && DataAlgo::fromUSD( typeName.GetDefaultValue(), typeName, true );
    g_forms.insert( { key, form } );
    return form;
}

// The custom attributes that are host attributes: namespaced, of a type the
// host can hold.
bool isHostAttribute( const UsdAttribute &attribute )
{
    return isCustomAttribute( attribute ) && hasHostForm( attribute.GetTypeName() );
}

// Visibility is an imageable prim's, as USD computes it: an attribute of that
// name on another prim (an untyped one) hides nothing.
UsdAttribute visibilityAttribute( const UsdPrim &prim )
{
    return prim.IsA<UsdGeomImageable>() ? UsdGeomImageable( prim ).GetVisibilityAttr() : UsdAttribute();
}

bool hasAuthoredValue( const UsdAttribute &attribute )
{
    return attribute && attribute.HasAuthoredValue();
}

bool hasAuthoredVisibility( const UsdPrim &prim )
{
    return hasAuthoredValue( visibilityAttribute( prim ) );
}

// The warning for a value USD refused (a value of another type than the
// attribute's, an attribute that could not be made), which would otherwise
// lose the sample unheard.
void warnRefused( const SdfPath &attribute, const VtValue &value, UsdTimeCode time )
{
    Tamrel::msg(
        Tamrel::MessageLevel::Warning, g_context,
        boost::format( "USD refused the value of \"%1%\" (%2%) at time code %3%" ) %
            ( attribute.IsEmpty() ? std::string( "an attribute USD could not make" ) : attribute.GetAsString() ) %
            value.GetTypeName() % ( time.IsDefault() ? std::string( "default" ) : std::to_string( time.GetValue() ) ) );
}

// Where a location's transform, bound and attributes are written: a prim
// of a stage, through the Usd API (`StageAuthor`), or a prim of a layer
// written on its own, through Sdf as the Usd API would author it
// (`LayerAuthor`). Both create attributes as `UsdPrim::CreateAttribute`
// does and set values with a warning when USD refuses them.
class StageAuthor
{
  public:
    using Attribute = UsdAttribute;

    explicit StageAuthor( const UsdPrim &prim ) : m_prim( prim ) {}

    SdfPath path() const { return m_prim.GetPath(); }

    template<typename Schema>
    bool isA() const
    {
        return m_prim.IsA<Schema>();
    }

    Attribute create( const TfToken &name, const SdfValueTypeName &typeName,
                      SdfVariability variability = SdfVariabilityVarying, bool custom = false ) const
    {
        return m_prim.CreateAttribute( name, typeName, custom, variability );
    }

    void set( const Attribute &attribute, const VtValue &value, UsdTimeCode time ) const
    {
        if( !attribute || !attribute.Set( value, time ) )
        {
            warnRefused( attribute ? attribute.GetPath() : SdfPath(), value, time );
        }
    }

    bool setKind( const TfToken &kind ) const { return UsdModelAPI( m_prim ).SetKind( kind ); }

    void setMatrixTransform( const GfMatrix4d &matrix, UsdTimeCode time ) const
    {
        const UsdGeomXformOp op = UsdGeomXformable( m_prim ).MakeMatrixXform();
        if( op )
        {
            set( op.GetAttr(), VtValue( matrix ), time );
        }
    }

  private:
    UsdPrim m_prim;
};

class LayerAuthor
{
  public:
    using Attribute = SdfAttributeSpecHandle;

    explicit LayerAuthor( const AuthoringAlgo::PrimTarget &target ) : m_target( target ) {}

    const SdfPath &path() const { return m_target.path(); }

    // As the stage composes the prim's type: the schema of its type name.
    template<typename Schema>
    bool isA() const
    {
        TfToken typeName;
        if( !m_target.specPath().IsPrimPath() ||
            !m_target.layer()->HasField( m_target.specPath(), SdfFieldKeys->TypeName, &typeName ) )
        {
            return false;
        }
        const TfType type = UsdSchemaRegistry::GetTypeFromSchemaTypeName( typeName );
        return !type.IsUnknown() && type.IsA<Schema>();
    }

    Attribute create( const TfToken &name, const SdfValueTypeName &typeName,
                      SdfVariability variability = SdfVariabilityVarying, bool custom = false ) const
    {
        return AuthoringAlgo::createAttribute( m_target, name, typeName, variability, custom );
    }

    void set( const Attribute &attribute, const VtValue &value, UsdTimeCode time ) const
    {
        if( !attribute || !AuthoringAlgo::setValue( m_target, attribute, value, time ) )
        {
            warnRefused( attribute ? attribute->GetPath() : SdfPath(), value, time );
        }
    }

    bool setKind( const TfToken &kind ) const
    {
        return AuthoringAlgo::setMetadata( AuthoringAlgo::primSpec( m_target ), SdfFieldKeys->Kind, VtValue( kind ) );
    }

    // What `UsdGeomXformable::MakeMatrixXform` leaves: the one op in the
    // op order, which is authored before the op, as USD clears it first.
    void setMatrixTransform( const GfMatrix4d &matrix, UsdTimeCode time ) const
    {
        static const VtValue g_order( VtTokenArray{ g_transformOpName } );
        VtValue order;
        if( !m_target.layer()->HasField( m_target.specPath().AppendProperty( UsdGeomTokens->xformOpOrder ),
                                         SdfFieldKeys->Default, &order ) ||
            order != g_order )
        {
            set( create( UsdGeomTokens->xformOpOrder, SdfValueTypeNames->TokenArray, SdfVariabilityUniform ), g_order,
                 UsdTimeCode::Default() );
        }
        set( create( g_transformOpName, SdfValueTypeNames->Matrix4d ), VtValue( matrix ), time );
    }

  private:
    AuthoringAlgo::PrimTarget m_target;
};

// Calls `write` with the author of the location: on a layer written on its
// own, in one change block, once any view the scene was reading itself
// through is dropped.
template<typename Write>
void authorLocation( USDScene::IO &io, const USDScene::Location &location, const Write &write )
{
    if( io.layer )
    {
        io.editing();
        const SdfChangeBlock block;
        write( LayerAuthor( AuthoringAlgo::PrimTarget( io.layer, location.path ) ) );
        return;
    }
    write( StageAuthor( location.prim ) );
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

// Whether the author's prim can hold the imageable attribute `name`; a
// warning when it cannot (the root, a prim that is not imageable).
template<typename Author>
bool imageableToWrite( const Author &author, const InternedString &name )
{
    if( author.template isA<UsdGeomImageable>() )
    {
        return true;
    }
    Tamrel::msg( Tamrel::MessageLevel::Warning, g_writeAttributeContext,
                 boost::format( "\"%1%\" is not imageable and cannot hold \"%2%\"" ) % author.path().GetAsString() %
                     name.string() );
    return false;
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

// Writes the attribute `name` of a location through `author`: visibility,
// purpose and kind by their rules, namespaced names as custom attributes.
template<typename Author>
void writeAttributeWith( const Author &author, const InternedString &name, const Tamrel::Object *attribute,
                         UsdTimeCode time )
{
    if( name == TamrelScene::SceneInterface::visibilityName )
    {
        if( const Tamrel::BoolData *visible = reportedCast<Tamrel::BoolData>( attribute, name ) )
        {
            if( imageableToWrite( author, name ) )
            {
                author.set( author.create( UsdGeomTokens->visibility, SdfValueTypeNames->Token ),
                            VtValue( visible->readable() ? UsdGeomTokens->inherited : UsdGeomTokens->invisible ),
                            time );
            }
        }
        return;
    }
    if( name == g_purposeAttributeName )
    {
        if( const Tamrel::StringData *purpose = reportedCast<Tamrel::StringData>( attribute, name ) )
        {
            if( imageableToWrite( author, name ) )
            {
                author.set( author.create( UsdGeomTokens->purpose, SdfValueTypeNames->Token, SdfVariabilityUniform ),
                            VtValue( TfToken( purpose->readable() ) ), UsdTimeCode::Default() );
            }
        }
        return;
    }
    if( name == g_kindAttributeName )
    {
        if( const Tamrel::StringData *kind = reportedCast<Tamrel::StringData>( attribute, name ) )
        {
            if( !author.setKind( TfToken( kind->readable() ) ) )
            {
                Tamrel::msg( Tamrel::MessageLevel::Warning, g_writeAttributeContext,
                             boost::format( "Unable to write kind \"%1%\" to \"%2%\"" ) % kind->readable() %
                                 author.path().GetString() );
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
    // When USD refuses the attribute (a type without USD form, a name it
    // does not take) it has said so; there is nothing to set the value on.
    const auto usdAttribute = author.create( TfToken( name.string() ), DataAlgo::valueTypeName( data ),
                                             SdfVariabilityVarying, /* custom = */ true );
    if( usdAttribute )
    {
        author.set( usdAttribute, DataAlgo::toUSD( data, false ), time );
    }
}

//////////////////////////////////////////////////////////////////////////
// Hashing
//////////////////////////////////////////////////////////////////////////

// The properties by which an ancestor of an instance changes what the prims
// of its prototype read: a skeleton binding and its animation (inherited
// down namespace), and constant primvars the prims inherit.
bool bringsContentToInstances( const UsdPrim &prim )
{
    for( const TfToken &name : { UsdSkelTokens->skelSkeleton, UsdSkelTokens->skelAnimationSource } )
    {
        const UsdRelationship relationship = prim.GetRelationship( name );
        if( relationship && relationship.HasAuthoredTargets() )
        {
            return true;
        }
    }
    return false;
}

// Whether the prims of `instance`'s prototype read, through it, content of
// its own: the instance or one of its ancestors binds a skeleton or an
// animation, or carries constant primvars they inherit. Found once per
// instance.
bool instanceHasContentOfItsOwn( USDScene::IO &io, const UsdPrim &instance )
{
    {
        InstanceContent::const_accessor found;
        if( io.instanceContent.find( found, instance.GetPath() ) )
        {
            return found->second;
        }
    }
    bool own = !UsdGeomPrimvarsAPI( instance ).FindInheritablePrimvars().empty();
    for( UsdPrim ancestor = instance; !own && ancestor && !ancestor.IsPseudoRoot(); ancestor = ancestor.GetParent() )
    {
        own = bringsContentToInstances( ancestor );
    }
    io.instanceContent.insert( { instance.GetPath(), own } );
    return own;
}

// The text that names `prim` the same way each time the file is opened:
// its path, or for a prim inside an instancing prototype, the prim's path
// below the prototype's first instance in text order (itself named so when
// it lies in another prototype). The prototype's own path is no name: USD
// numbers prototypes, and picks the instance they are composed from, in
// whatever order its threads meet them, so /__Prototype_1 may be another
// prototype when the file is opened again.
std::string stableText( USDScene::IO &io, const UsdPrim &prim )
{
    if( !prim.IsInPrototype() )
    {
        return prim.GetPath().GetAsString();
    }
    UsdPrim prototype = prim;
    while( !prototype.IsPrototype() )
    {
        prototype = prototype.GetParent();
    }
    std::string prototypeText;
    {
        PrototypeIdentities::const_accessor found;
        if( io.prototypeIdentities.find( found, prototype.GetPath() ) )
        {
            prototypeText = found->second;
        }
    }
    if( prototypeText.empty() )
    {
        for( const UsdPrim &instance : prototype.GetInstances() )
        {
            const std::string text = stableText( io, instance );
            if( prototypeText.empty() || text < prototypeText )
            {
                prototypeText = text;
            }
        }
        io.prototypeIdentities.insert( { prototype.GetPath(), prototypeText } );
    }
    return prototypeText + prim.GetPath().GetAsString().substr( prototype.GetPath().GetAsString().size() );
}

// The quantities whose variation over time a location remembers.
enum class Quantity : unsigned
{
    Object = 0,
    Bound = 1,
    Transform = 2,
};

// Whether a quantity of the location might vary over time, as `ask` finds
// out from USD, remembered by the location until the stage changes. A
// location is asked for its hashes at every frame (a conversion does, to
// find what never changes), and USD's answer walks the prim's attributes
// each time: at every frame of a long range that is most of a conversion.
template<typename Ask>
bool mightVary( const USDScene::Location &location, const USDScene::IO &io, Quantity quantity, Ask ask )
{
    return io.countsStageChanges()
               ? rememberedAnswer( location.variation, io.stageGeneration(), static_cast<unsigned>( quantity ), ask )
               : ask();
}

// Whether the transform of `prim` or of an ancestor it inherits from (up
// to one that resets the transform stack) might vary over time.
bool transformOrAncestorsMightVary( const UsdPrim &prim, const UsdGeomXformable &xformable )
{
    bool result = xformable.TransformMightBeTimeVarying();
    for( UsdPrim ancestor = prim.GetParent(); !result && !ancestor.IsPseudoRoot(); ancestor = ancestor.GetParent() )
    {
        const UsdGeomXformable ancestorXformable( ancestor );
        if( ancestorXformable )
        {
            result = ancestorXformable.TransformMightBeTimeVarying();
            if( ancestorXformable.GetResetXformStack() )
            {
                break;
            }
        }
    }
    return result;
}

// Whether the bound of `prim` might vary over time: its extent's, or, with
// no extent authored, the shape's parameters', which the bound is computed
// from.
bool boundMightVary( const UsdPrim &prim, const UsdGeomBoundable &boundable )
{
    const UsdAttribute extentAttr = boundable.GetExtentAttr();
    if( extentAttr.ValueMightBeTimeVarying() )
    {
        return true;
    }
    if( hasAuthoredValue( extentAttr ) )
    {
        return false;
    }
    for( const UsdAttribute &attribute : prim.GetAttributes() )
    {
        if( attribute.ValueMightBeTimeVarying() )
        {
            return true;
        }
    }
    return false;
}

// How a hash tells a prim apart: by the text of its path, which, unlike
// USD's path hash (the identity of a path node, which lives only while
// something holds it), is the same each time a file is opened and is never
// another path's. Every instance of a prototype shares the prims inside it,
// so an instance proxy is told by the prototype's prim (the host then
// caches what it read once for all instances), unless the instance brings
// content of its own or `ownPath` asks for the proxy's own path; a leading
// "p" keeps the shared name apart from the same path told for itself.
void appendPrimIdentity( USDScene::IO &io, const UsdPrim &prim, Tamrel::MurmurHash &h, bool ownPath = false )
{
    if( prim.IsInstanceProxy() && !ownPath )
    {
        UsdPrim instance = prim.GetParent();
        while( instance && !instance.IsInstance() )
        {
            instance = instance.GetParent();
        }
        if( instance && !instanceHasContentOfItsOwn( io, instance ) )
        {
            h.append( 'p' );
            h.append( stableText( io, prim.GetPrimInPrototype() ) );
            return;
        }
    }
    h.append( prim.GetPath().GetAsString() );
}

//////////////////////////////////////////////////////////////////////////
// Saving a layer as an author would write it
//////////////////////////////////////////////////////////////////////////

bool isIdentity( const VtValue &value )
{
    static const GfMatrix4d g_identity( 1.0 );
    return value.IsHolding<GfMatrix4d>() && value.UncheckedGet<GfMatrix4d>() == g_identity;
}

// Removes the transform operation of the prim of `transform` with its op
// order, when the order names that operation alone.
void removeTransform( const SdfLayerHandle &layer, const SdfPath &transform )
{
    static const VtValue g_order( VtTokenArray{ g_transformOpName } );
    const SdfPrimSpecHandle prim = layer->GetPrimAtPath( transform.GetPrimPath() );
    const SdfPath orderPath = transform.GetPrimPath().AppendProperty( UsdGeomTokens->xformOpOrder );
    VtValue order;
    if( !prim || !layer->HasField( orderPath, SdfFieldKeys->Default, &order ) || order != g_order )
    {
        return;
    }
    prim->RemoveProperty( layer->GetPropertyAtPath( transform ) );
    prim->RemoveProperty( layer->GetPropertyAtPath( orderPath ) );
}

// What a USD author writes, and the scene's writing (which samples every
// value at the times it is given) does not: an attribute whose time samples
// all hold one value holds it as its default instead (topology that never
// changes is then not read as changing topology), and a location whose
// transform is the identity at every time it was written has no transform
// operation at all. The host has no location without a transform (one
// that has none reads as the identity), so writing the identity is how a
// host scene says it has none. Every value reads back the same at every
// time. An attribute that has a default of another value than its samples
// keeps both.
void writeAsAnAuthorWould( const SdfLayerHandle &layer )
{
    SdfPathVector attributes;
    layer->Traverse( SdfPath::AbsoluteRootPath(),
                     [&]( const SdfPath &path )
                     {
                         if( path.IsPrimPropertyPath() && layer->GetSpecType( path ) == SdfSpecTypeAttribute )
                         {
                             attributes.push_back( path );
                         }
                     } );
    for( const SdfPath &attribute : attributes )
    {
        SdfTimeSampleMap samples;
        if( !layer->HasField( attribute, SdfFieldKeys->TimeSamples, &samples ) || samples.empty() )
        {
            continue;
        }
        const VtValue &held = samples.begin()->second;
        const bool oneValue =
            std::all_of( samples.begin(), samples.end(),
                         [&held]( const SdfTimeSampleMap::value_type &sample ) { return sample.second == held; } );
        VtValue existingDefault;
        if( !oneValue ||
            ( layer->HasField( attribute, SdfFieldKeys->Default, &existingDefault ) && existingDefault != held ) )
        {
            continue;
        }
        if( attribute.GetNameToken() == g_transformOpName && isIdentity( held ) )
        {
            removeTransform( layer, attribute );
            if( !layer->GetPropertyAtPath( attribute ) )
            {
                continue;
            }
        }
        layer->SetField( attribute, SdfFieldKeys->Default, held );
        layer->EraseField( attribute, SdfFieldKeys->TimeSamples );
    }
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

namespace
{

// The set of tag `name` (full host paths), held for reading by `accessor`;
// false when there is none. A tag's set is computed once per file, by the
// first thread to insert its entry, while it holds the entry's write lock;
// other threads wait for it, then read.
bool findTagSet( USDScene::IO &io, const InternedString &name, USDScene::IO::TagSets::const_accessor &accessor )
{
    if( io.tagSets.find( accessor, name ) )
    {
        return true;
    }
    accessor.release();
    {
        USDScene::IO::TagSets::accessor writeAccessor;
        if( io.tagSets.insert( writeAccessor, name ) )
        {
            try
            {
                // A file being written reads its sets back through a stage
                // on its layer.
                const boost::intrusive_ptr<USDScene::IO> view = io.layer ? io.readingView() : nullptr;
                writeAccessor->second =
                    readSetInternal( view ? view->root : io.root, TfToken( name.string() ), true, nullptr );
            }
            catch( ... )
            {
                io.tagSets.erase( writeAccessor );
                throw;
            }
        }
    }
    return io.tagSets.find( accessor, name );
}

} // namespace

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

void USDScene::IO::writeAtClose()
{
    if( layer )
    {
        writeLayerAtClose();
        return;
    }

    for( const auto &[tag, set] : tagsByName() )
    {
        writeCollection( root, TfToken( tag.string() ), *set, ExistingCollection::Merge );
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
        // The caller's stage is saved as it stands, its metadata the caller's.
        if( !layer->Save( false ) )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                         boost::format( "Failed to save USD file: '%1%'" ) % displayName() );
        }
        return;
    }
    authorStageMetadata( layer );
    if( !saveWhole( layer ) )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Failed to save USD file: '%1%'" ) % displayName() );
    }
}

std::vector<std::pair<InternedString, const PathMatcher *>> USDScene::IO::tagsByName() const
{
    // The hash map's order changes from run to run; a file written twice
    // from the same scene should read the same, its "apiSchemas" included.
    std::vector<std::pair<InternedString, const PathMatcher *>> result;
    for( const auto &[tag, set] : tagSets )
    {
        result.emplace_back( tag, &set );
    }
    std::sort( result.begin(), result.end(),
               []( const auto &a, const auto &b ) { return a.first.string() < b.first.string(); } );
    return result;
}

void USDScene::IO::writeLayerAtClose()
{
    editing();
    {
        const SdfChangeBlock block;
        const AuthoringAlgo::PrimTarget rootTarget( layer, SdfPath::AbsoluteRootPath() );
        for( const auto &[tag, set] : tagsByName() )
        {
            writeCollection( rootTarget, TfToken( tag.string() ), *set, ExistingCollection::Merge );
        }
        writeAsAnAuthorWould( layer );
    }
    authorStageMetadata( layer );
    if( !saveWhole( layer ) )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Failed to save USD file: '%1%'" ) % displayName() );
    }
}

bool USDScene::IO::saveWhole( const SdfLayerHandle &layer ) const
{
    const std::filesystem::path target( targetFileName );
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

void USDScene::IO::authorStageMetadata( const SdfLayerHandle &layer ) const
{
    // The host is Y up; 0.01 is what USD assumes of a file that says
    // nothing, and so what readers took of the files written before.
    const SdfPath &pseudoRoot = SdfPath::AbsoluteRootPath();
    if( !layer->HasField( pseudoRoot, UsdGeomTokens->upAxis ) )
    {
        layer->SetField( pseudoRoot, UsdGeomTokens->upAxis, VtValue( UsdGeomTokens->y ) );
    }
    if( !layer->HasField( pseudoRoot, UsdGeomTokens->metersPerUnit ) )
    {
        layer->SetField( pseudoRoot, UsdGeomTokens->metersPerUnit, VtValue( UsdGeomLinearUnits::centimeters ) );
    }
    // A file of several top-level locations has no one prim to stand for
    // it: it gets no default prim.
    if( !layer->HasDefaultPrim() )
    {
        const TfToken onlyLocation = onlyTopLevelLocation( layer );
        if( !onlyLocation.IsEmpty() )
        {
            layer->SetDefaultPrim( onlyLocation );
        }
    }
}

const std::vector<InternedString> &USDScene::IO::allTags()
{
    std::call_once( allTagsOnce,
                    [this]
                    {
                        const boost::intrusive_ptr<IO> view = layer ? readingView() : nullptr;
                        allTagsCache = setNamesInternal( view ? view->root : root, true );
                    } );
    return allTagsCache;
}

const TagBits *USDScene::IO::tagBits()
{
    // A file opened for writing changes as it is written, and the tags
    // written to the cache are answered from their sets.
    if( openMode != 1 || tagsWritten.load( std::memory_order_acquire ) )
    {
        return nullptr;
    }
    std::call_once( tagBitsOnce,
                    [this]
                    {
                        const std::vector<InternedString> &tags = allTags();
                        auto bits = std::make_unique<TagBits>( tags );
                        for( std::size_t i = 0; i < tags.size(); ++i )
                        {
                            TagSets::const_accessor accessor;
                            if( findTagSet( *this, tags[i], accessor ) )
                            {
                                bits->add( i, accessor->second );
                            }
                        }
                        bits->finish();
                        tagBitsCache = std::move( bits );
                        tagBitsMade.store( true, std::memory_order_release );
                    } );
    return tagsWritten.load( std::memory_order_acquire ) ? nullptr : tagBitsCache.get();
}

const TagBits *USDScene::IO::tagBitsIfMade() const
{
    if( !tagBitsMade.load( std::memory_order_acquire ) || tagsWritten.load( std::memory_order_acquire ) )
    {
        return nullptr;
    }
    return tagBitsCache.get();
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
// Transforms and bounds
//////////////////////////////////////////////////////////////////////////

bool USDScene::hasBound() const
{
    if( const USDScenePtr view = readingView() )
    {
        return view->hasBound();
    }
    const UsdGeomBoundable boundable( location->prim );
    return boundable && boundable.GetExtentAttr();
}

Imath::Box3d USDScene::readBound( double time ) const
{
    if( const USDScenePtr view = readingView() )
    {
        return view->readBound( time );
    }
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
    const UsdTimeCode code = timeCode( time );
    if( hasAuthoredValue( extentAttr ) )
    {
        extentAttr.Get( &extent, code );
    }
    else
    {
        // Without an authored extent USD bounds a prim by its geometry as
        // it stands (what UsdGeomBBoxCache does). The schema's fallback
        // extent, the unit box of a Sphere, Cube or Cone, describes the
        // shape at its fallback parameters only: a sphere of radius 2 is
        // not bounded by it.
        UsdGeomBoundable::ComputeExtentFromPlugins( boundable, code, &extent );
    }
    // USD bounds geometry with no points by an inverted box.
    if( extent.size() != 2 ||
        !( extent[0][0] <= extent[1][0] && extent[0][1] <= extent[1][1] && extent[0][2] <= extent[1][2] ) )
    {
        return Imath::Box3d();
    }
    return Imath::Box3d( Imath::V3d( extent[0][0], extent[0][1], extent[0][2] ),
                         Imath::V3d( extent[1][0], extent[1][1], extent[1][2] ) );
}

void USDScene::writeBound( const Imath::Box3d &bound, double time )
{
    const UsdTimeCode code = timeCode( time );
    authorLocation( *io, *location,
                    [&]( const auto &author )
                    {
                        if( !author.template isA<UsdGeomBoundable>() )
                        {
                            return;
                        }
                        VtArray<GfVec3f> extent( 2 );
                        extent[0] = GfVec3f( static_cast<float>( bound.min.x ), static_cast<float>( bound.min.y ),
                                             static_cast<float>( bound.min.z ) );
                        extent[1] = GfVec3f( static_cast<float>( bound.max.x ), static_cast<float>( bound.max.y ),
                                             static_cast<float>( bound.max.z ) );
                        author.set( author.create( UsdGeomTokens->extent, SdfValueTypeNames->Float3Array ),
                                    VtValue( extent ), code );
                    } );
}

Tamrel::DataPtr USDScene::readTransform( double time ) const
{
    return new Tamrel::M44dData( readTransformAsMatrix( time ) );
}

bool USDScene::isTurnedToYUp() const
{
    // A top-level prim's path has one element, instance proxies' included:
    // telling so costs less than making the parent prim.
    return location->prim.GetPath().GetPathElementCount() == 1 && io->isZUp();
}

Imath::M44d USDScene::readTransformAsMatrix( double time ) const
{
    if( const USDScenePtr view = readingView() )
    {
        return view->readTransformAsMatrix( time );
    }
    const UsdPrim &prim = location->prim;
    // Every top-level location of a Z-up stage is turned, transformable or
    // not (a Scope, an untyped prim), so that the whole scene stands upright;
    // deeper prims are turned with their top-level ancestor.
    const bool turn = isTurnedToYUp();
    const UsdGeomXformable xformable( prim );
    GfMatrix4d transform( 1.0 );
    if( xformable )
    {
        const UsdTimeCode code = timeCode( time );
        bool resetsXformStack = false;
        xformable.GetLocalTransformation( &transform, &resetsXformStack, code );
        if( resetsXformStack && !prim.GetParent().IsPseudoRoot() )
        {
            // The prim sits where its own operations put it in USD's world,
            // whatever its ancestors do: its host transform is its world
            // transform relative to its parent's. On a Z-up stage both world
            // transforms take the same turn on the right, which cancels.
            const GfMatrix4d parentToWorld = UsdGeomXformCache( code ).GetLocalToWorldTransform( prim.GetParent() );
            double determinant = 0.0;
            const GfMatrix4d worldToParent = parentToWorld.GetInverse( &determinant );
            if( determinant == 0.0 )
            {
                Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                             boost::format( "\"%1%\" resets the transform stack below a parent that scales to "
                                            "nothing: read relative to the parent" ) %
                                 prim.GetPath().GetAsString() );
                return toImath( transform );
            }
            return toImath( transform * worldToParent );
        }
    }
    if( turn )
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
    const UsdTimeCode code = timeCode( time );
    authorLocation( *io, *location,
                    [&]( const auto &author )
                    {
                        if( author.template isA<UsdGeomXformable>() )
                        {
                            author.setMatrixTransform( toGf( matrix->readable() ), code );
                        }
                    } );
}

//////////////////////////////////////////////////////////////////////////
// Attributes
//////////////////////////////////////////////////////////////////////////

bool USDScene::hasAttribute( const Name &name ) const
{
    if( const USDScenePtr view = readingView() )
    {
        return view->hasAttribute( name );
    }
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
    return attribute && isHostAttribute( attribute );
}

void USDScene::attributeNames( NameList &attrs ) const
{
    if( const USDScenePtr view = readingView() )
    {
        view->attributeNames( attrs );
        return;
    }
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
        if( !isCustomAttribute( attribute ) )
        {
            continue;
        }
        // Declared-only, blocked and connection-only attributes are listed
        // (and read as null); types the host cannot hold (assets, time
        // codes, 2 x 2 matrices...) are not, with one word per file.
        const SdfValueTypeName typeName = attribute.GetTypeName();
        if( hasHostForm( typeName ) )
        {
            attrs.emplace_back( attribute.GetName().GetString() );
        }
        else if( io->onceMessages.first( "attributeType:" + typeName.GetAsToken().GetString() ) )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                         boost::format( "Attributes of type \"%1%\" have no host form and are left out (first "
                                        "\"%2%\" in \"%3%\")" ) %
                             typeName.GetAsToken().GetString() % attribute.GetPath().GetAsString() %
                             io->displayName() );
        }
    }
}

Tamrel::ConstObjectPtr USDScene::readAttribute( const Name &name, double time ) const
{
    if( const USDScenePtr view = readingView() )
    {
        return view->readAttribute( name, time );
    }
    if( isRoot() )
    {
        return nullptr;
    }
    const UsdPrim &prim = location->prim;
    if( name == visibilityName )
    {
        const UsdAttribute attribute = visibilityAttribute( prim );
        if( !hasAuthoredValue( attribute ) )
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
    if( !attribute || !isHostAttribute( attribute ) )
    {
        return nullptr;
    }
    return DataAlgo::fromUSD( attribute, timeCode( time ), true );
}

void USDScene::writeAttribute( const Name &name, const Tamrel::Object *attribute, double time )
{
    const UsdTimeCode code = timeCode( time );
    authorLocation( *io, *location,
                    [&]( const auto &author ) { writeAttributeWith( author, name, attribute, code ); } );
}

//////////////////////////////////////////////////////////////////////////
// Tags and sets
//////////////////////////////////////////////////////////////////////////

namespace
{

// Whether the location at `path` has tag `name` as `filter` asks.
bool matchTag( USDScene::IO &io, const InternedString &name, const TamrelScene::SceneInterface::Path &path, int filter )
{
    USDScene::IO::TagSets::const_accessor readAccessor;
    if( !findTagSet( io, name, readAccessor ) )
    {
        return false;
    }

    const unsigned match = readAccessor->second.match( path );
    return ( ( filter & TamrelScene::SceneInterface::AncestorTag ) && ( match & PathMatcher::AncestorMatch ) ) ||
           ( ( filter & TamrelScene::SceneInterface::LocalTag ) && ( match & PathMatcher::ExactMatch ) ) ||
           ( ( filter & TamrelScene::SceneInterface::DescendantTag ) && ( match & PathMatcher::DescendantMatch ) );
}

} // namespace

bool USDScene::hasTag( const Name &name, int filter ) const
{
    // Answered from the file's bits once a reading of tags has made them;
    // one tag asked alone is not worth computing every tag's set for.
    std::size_t index = 0;
    if( const TagBits *bits = io->tagBitsIfMade(); bits && bits->indexOf( name, index ) )
    {
        TagBits::Words words;
        bits->match( location->prim.GetPath(), filter, words );
        return TagBits::has( words, index );
    }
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
    if( const TagBits *bits = io->tagBits() )
    {
        TagBits::Words words;
        bits->match( location->prim.GetPath(), filter, words );
        for( std::size_t i = 0; i < bits->numTags(); ++i )
        {
            if( TagBits::has( words, i ) )
            {
                tags.push_back( allTags[i] );
            }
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
    // From now on the tags are answered from their sets, which hold what
    // is written.
    io->tagsWritten.store( true, std::memory_order_release );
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
    if( const USDScenePtr view = readingView() )
    {
        return view->setNames( includeDescendantSets );
    }
    return setNamesInternal( location->prim, includeDescendantSets );
}

PathMatcher USDScene::readSet( const Name &name, bool includeDescendantSets, const Tamrel::Canceller *canceller ) const
{
    if( const USDScenePtr view = readingView() )
    {
        return view->readSet( name, includeDescendantSets, canceller );
    }
    return readSetInternal( location->prim, TfToken( name.string() ), includeDescendantSets, canceller );
}

void USDScene::writeSet( const Name &name, const PathMatcher &set )
{
    if( io->layer )
    {
        io->editing();
        const SdfChangeBlock block;
        writeCollection( AuthoringAlgo::PrimTarget( io->layer, location->path ), TfToken( name.string() ), set,
                         ExistingCollection::Replace );
        return;
    }
    writeCollection( location->prim, TfToken( name.string() ), set, ExistingCollection::Replace );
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
    bool written = false;
    if( io->layer )
    {
        io->editing();
        written = ObjectAlgo::writeObject( object, SdfLayerHandle( io->layer ), primPath, timeCode( time ) );
    }
    else
    {
        written = ObjectAlgo::writeObject( object, TfWeakPtr<UsdStage>( io->stage ), primPath, timeCode( time ) );
    }
    if( !written )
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
    if( const USDScenePtr view = readingView() )
    {
        view->hash( hashType, time, h );
        return;
    }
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
    const UsdPrim &prim = location->prim;
    const UsdGeomXformable xformable( prim );
    if( !xformable )
    {
        // The turn of a top-level location is a transform of its own, which
        // never varies.
        if( !isRoot() && isTurnedToYUp() )
        {
            h.append( io->hashName );
            appendPrimIdentity( *io, prim, h );
        }
        return;
    }
    if( !xformable.GetResetXformStack() || prim.GetParent().IsPseudoRoot() )
    {
        h.append( io->hashName );
        appendPrimIdentity( *io, prim, h );
        if( mightVary( *location, *io, Quantity::Transform, [&] { return xformable.TransformMightBeTimeVarying(); } ) )
        {
            h.append( time );
        }
        return;
    }
    // A prim that resets the stack is read relative to its ancestors' world
    // transforms: it varies with them, and differs between instances.
    h.append( io->hashName );
    appendPrimIdentity( *io, prim, h, /* ownPath = */ true );
    const bool varies = mightVary( *location, *io, Quantity::Transform,
                                   [&] { return transformOrAncestorsMightVary( prim, xformable ); } );
    if( varies )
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
    const bool authoredVisibility = hasAuthoredValue( visibility );
    bool custom = false;
    bool varies = authoredVisibility && visibility.ValueMightBeTimeVarying();
    for( const UsdAttribute &attribute : prim.GetAuthoredAttributes() )
    {
        if( isHostAttribute( attribute ) )
        {
            custom = true;
            varies = varies || attribute.ValueMightBeTimeVarying();
            if( varies )
            {
                break;
            }
        }
    }
    if( !authoredVisibility && !custom && !hasAuthoredPurpose( prim ) && !hasKind( prim ) )
    {
        return;
    }
    h.append( io->hashName );
    appendPrimIdentity( *io, prim, h );
    if( varies )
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
    h.append( io->hashName );
    appendPrimIdentity( *io, location->prim, h );
    const bool varying =
        mightVary( *location, *io, Quantity::Bound, [&] { return boundMightVary( location->prim, boundable ); } );
    if( varying )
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
    h.append( io->hashName );
    appendPrimIdentity( *io, location->prim, h );
    if( mightVary( *location, *io, Quantity::Object,
                   [&] { return ObjectAlgo::objectMightBeTimeVarying( location->prim ); } ) )
    {
        h.append( time );
    }
}

void USDScene::childNamesHash( double time, Tamrel::MurmurHash &h ) const
{
    (void)time;
    h.append( io->hashName );
    appendPrimIdentity( *io, location->prim, h );
}

void USDScene::hierarchyHash( double time, Tamrel::MurmurHash &h ) const
{
    h.append( io->hashName );
    appendPrimIdentity( *io, location->prim, h );
    h.append( time );
}

void USDScene::hashSet( const Name &setName, Tamrel::MurmurHash &h ) const
{
    if( const USDScenePtr view = readingView() )
    {
        view->hashSet( setName, h );
        return;
    }
    SceneInterface::hashSet( setName, h );
    h.append( io->hashName );
    // Sets are never shared between instances: the proxy's own path.
    appendPrimIdentity( *io, location->prim, h, /* ownPath = */ true );
    h.append( setName );
}
