#ifndef TAMRELUSD_USDSCENEIO_H
#define TAMRELUSD_USDSCENEIO_H

// The state every location object of one opened file shares (`USDScene::IO`:
// the stage or the layer being written, the tags, what is remembered of the
// file) and the prim of one location object (`USDScene::Location`). Not
// installed: the USD scene's own detail, shared by its units.

#include "StageChanges.h"
#include "USDSceneTags.h"
#include "ValidNames.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/Exception.h"
#include "Tamrel/InternedString.h"
#include "Tamrel/PathMatcher.h"
#include "Tamrel/RefCounted.h"

#include <pxr/base/tf/hash.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/metrics.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <boost/format.hpp>
#include <boost/intrusive_ptr.hpp>

#include <tbb/concurrent_hash_map.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace TamrelUSD
{

namespace USDSceneIO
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
    bool claim( const PXR_NS::SdfPath &path, const std::string &hostName, bool primExists )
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
    std::unordered_map<PXR_NS::SdfPath, std::string, PXR_NS::SdfPath::Hash> m_hostNames;
};

// The property names host attributes are written under where USD cannot
// hold the host's own name ("user:a b"): made valid as location names are,
// the same at every time, and never one another attribute of the prim
// holds. A name made valid that meets one already there ("user:a_b") takes
// a suffix ("user:a_b_1"), and so does a name USD takes when a renamed one
// took it first. Names USD takes cost no lock until one has been renamed.
class WrittenAttributeNames
{
  public:
    // The name for `hostName` on the prim at `path`; `exists` tells whether
    // the prim already holds a property of a name. `renamed` is set when
    // the name was made here for the first time.
    template<typename Exists>
    std::string name( const PXR_NS::SdfPath &path, const std::string &hostName, const Exists &exists, bool &renamed )
    {
        renamed = false;
        const bool valid = ValidNames::isValidPropertyName( hostName );
        if( valid && !m_anyRenamed.load( std::memory_order_acquire ) )
        {
            return hostName;
        }
        std::lock_guard<std::mutex> lock( m_mutex );
        const auto it = m_prims.find( path );
        if( it != m_prims.end() )
        {
            const auto made = it->second.byHostName.find( hostName );
            if( made != it->second.byHostName.end() )
            {
                return made->second;
            }
        }
        if( valid && ( it == m_prims.end() || !it->second.made.count( hostName ) ) )
        {
            return hostName;
        }
        Names &names = it != m_prims.end() ? it->second : m_prims[path];
        const std::string result =
            ValidNames::distinctName( valid ? hostName : ValidNames::validPropertyName( hostName ),
                                      [&]( const std::string &n ) { return names.made.count( n ) || exists( n ); } );
        names.made.insert( result );
        names.byHostName.emplace( hostName, result );
        m_anyRenamed.store( true, std::memory_order_release );
        renamed = true;
        return result;
    }

  private:
    struct Names
    {
        std::unordered_map<std::string, std::string> byHostName;
        std::unordered_set<std::string> made;
    };
    std::atomic<bool> m_anyRenamed{ false };
    std::mutex m_mutex;
    std::unordered_map<PXR_NS::SdfPath, Names, PXR_NS::SdfPath::Hash> m_prims;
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

// The first and last time codes a file opened for writing was sampled at:
// the range a file written by name records. Writers may run on several
// threads at once, each writing its own locations.
class WrittenTimes
{
  public:
    void add( double timeCode )
    {
        double first = m_first.load( std::memory_order_relaxed );
        while( timeCode < first && !m_first.compare_exchange_weak( first, timeCode, std::memory_order_relaxed ) )
        {
        }
        double last = m_last.load( std::memory_order_relaxed );
        while( timeCode > last && !m_last.compare_exchange_weak( last, timeCode, std::memory_order_relaxed ) )
        {
        }
    }
    bool any() const { return first() <= last(); }
    double first() const { return m_first.load( std::memory_order_relaxed ); }
    double last() const { return m_last.load( std::memory_order_relaxed ); }

  private:
    std::atomic<double> m_first{ std::numeric_limits<double>::infinity() };
    std::atomic<double> m_last{ -std::numeric_limits<double>::infinity() };
};

// The prims a scene over a caller's stage defined where the stage had none:
// they held nothing at any time before the scene wrote them, unlike the
// prims it found, whose earlier frames a new sample must leave alone.
class DefinedPrims
{
  public:
    void add( const PXR_NS::SdfPath &path )
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_paths.insert( path );
    }
    bool contains( const PXR_NS::SdfPath &path ) const
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_paths.count( path ) != 0;
    }

  private:
    mutable std::mutex m_mutex;
    std::unordered_set<PXR_NS::SdfPath, PXR_NS::SdfPath::Hash> m_paths;
};

// Keys USD values in TBB's concurrent maps by USD's own hash.
template<typename T>
struct TfHashCompare
{
    static std::size_t hash( const T &value ) { return PXR_NS::TfHash()( value ); }
    static bool equal( const T &a, const T &b ) { return a == b; }
};
// Per instance prim, whether it brings content of its own to the prims of
// its prototype (see `appendPrimIdentity`).
using InstanceContent = tbb::concurrent_hash_map<PXR_NS::SdfPath, bool, TfHashCompare<PXR_NS::SdfPath>>;
// Per instancing prototype, the text that names it the same way each time
// the file is opened (see `stableText`).
using PrototypeIdentities = tbb::concurrent_hash_map<PXR_NS::SdfPath, std::string, TfHashCompare<PXR_NS::SdfPath>>;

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

} // namespace USDSceneIO

class USDScene::Location : public Tamrel::RefCounted
{
  public:
    explicit Location( const PXR_NS::UsdPrim &prim ) : prim( prim ), path( prim.GetPath() ) {}
    explicit Location( const PXR_NS::SdfPath &path ) : path( path ) {}
    ~Location() override { delete children.load( std::memory_order_acquire ); }

    // The children `childNames` listed, by name, as they stood at a count of
    // the stage's changes: a walk asks for the names and then for each child
    // by name, and so finds each prim without asking the stage again.
    struct Children
    {
        unsigned generation;
        // In the order of the names' own ordering, for a binary search.
        std::vector<std::pair<Tamrel::InternedString, PXR_NS::UsdPrim>> prims;

        const PXR_NS::UsdPrim *find( const Tamrel::InternedString &name ) const
        {
            const auto found = std::lower_bound( prims.begin(), prims.end(), name,
                                                 []( const auto &entry, const Tamrel::InternedString &n )
                                                 { return entry.first < n; } );
            return found != prims.end() && found->first == name ? &found->second : nullptr;
        }
    };

    // An instance proxy stays one: its path is the path in the scene. None
    // for a location of a file the scene writes on its own layer, which has
    // no stage: such a location is its path.
    const PXR_NS::UsdPrim prim;
    const PXR_NS::SdfPath path;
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

// Hidden from the library's users, who never see its definition: the units
// call each other's members directly, and a unit inlines its own where it
// will (the tags' reading asks for the file's tag bits at every location).
class __attribute__( ( visibility( "hidden" ) ) ) USDScene::IO : public Tamrel::RefCounted
{
  public:
    using TagSets = tbb::concurrent_hash_map<Tamrel::InternedString, Tamrel::PathMatcher>;

    IO( const std::string &fileName, unsigned openMode );
    IO( const PXR_NS::UsdStageRefPtr &stage, unsigned openMode, const std::string &fileName = std::string() );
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
    const std::vector<Tamrel::InternedString> &allTags();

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
    PXR_NS::SdfLayerRefPtr layer;
    PXR_NS::UsdStageRefPtr stage;
    PXR_NS::UsdPrim root;
    double timeCodesPerSecond = 24.0;
    std::once_flag allTagsOnce;
    std::vector<Tamrel::InternedString> allTagsCache;
    // The tags of `allTags()` as bits per prim path, made once for a file
    // opened for reading, on the first reading of a location's tags; not
    // used once tags have been written to the file's cache.
    const USDSceneTags::TagBits *tagBits();
    // The bits when they have been made and still answer.
    const USDSceneTags::TagBits *tagBitsIfMade() const;
    std::once_flag tagBitsOnce;
    std::unique_ptr<const USDSceneTags::TagBits> tagBitsCache;
    std::atomic<bool> tagBitsMade{ false };
    std::atomic<bool> tagsWritten{ false };
    USDSceneIO::WrittenNames writtenNames;
    USDSceneIO::WrittenAttributeNames writtenAttributeNames;
    USDSceneIO::OnceMessages onceMessages;
    USDSceneIO::WrittenTimes writtenTimes;
    USDSceneIO::DefinedPrims definedPrims;
    USDSceneIO::InstanceContent instanceContent;
    USDSceneIO::PrototypeIdentities prototypeIdentities;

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
        const auto ask = [this] { return PXR_NS::UsdGeomGetStageUpAxis( stage ) == PXR_NS::UsdGeomTokens->z; };
        return countsStageChanges() ? USDSceneIO::rememberedAnswer( upAxis, stageGeneration(), 0, ask ) : ask();
    }

  private:
    std::unique_ptr<StageChanges> stageChanges;
    mutable std::atomic<std::uint64_t> upAxis{ 0 };

    void initialise();
    void writeAtClose();
    void writeLayerAtClose();
    // The tags written, in the order of their names.
    std::vector<std::pair<Tamrel::InternedString, const Tamrel::PathMatcher *>> tagsByName() const;
    std::mutex readingViewMutex;
    boost::intrusive_ptr<IO> readingViewIO;
    // Saves the layer and puts it in the file's place, replacing the file
    // whole or not at all.
    bool saveWhole( const PXR_NS::SdfLayerHandle &layer ) const;
    // What every file the scene makes says of itself, where the caller has
    // not said it.
    void authorStageMetadata( const PXR_NS::SdfLayerHandle &layer ) const;
};

} // namespace TamrelUSD

#endif // TAMRELUSD_USDSCENEIO_H
