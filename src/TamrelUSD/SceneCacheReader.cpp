// The walk that turns a scene cache into the records of a USD layer:
// opened once through the host, every location becomes a prim with its
// standard properties, those of its object and primitive variables, its tags
// as collections and its links as references with value clips. Only the
// times at which values exist are recorded; the values are read later.

#include "SceneCacheReader.h"

#include "SceneCacheValues.h"
#include "ValidNames.h"

#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/PrimitiveAlgo.h"
#include "TamrelUSD/SceneCacheDataAlgo.h"
#include "TamrelUSD/TimeCodeAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/CubicBasis.h"
#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/Primitive.h"
#include "TamrelScene/SampledSceneInterface.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/gf/vec2d.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/dictionary.h>
#include <pxr/base/work/dispatcher.h>
#include <pxr/usd/ar/resolvedPath.h>
#include <pxr/usd/ar/resolver.h>
#include <pxr/usd/sdf/assetPath.h>
#include <pxr/usd/sdf/layerOffset.h>
#include <pxr/usd/sdf/listOp.h>
#include <pxr/usd/sdf/reference.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/sdf/valueTypeName.h>
#include <pxr/usd/usd/clipsAPI.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using Tamrel::IndexedIO;
using Tamrel::InternedString;
using TamrelScene::ConstSceneInterfacePtr;
using TamrelScene::SceneInterface;

namespace
{

using HostPath = std::vector<InternedString>;

const char *const g_context = "SceneCacheData";
const char *const g_primVarsContext = "SceneCacheData::loadPrimVars";

IndexedIO::EntryPath entryPath( std::initializer_list<const char *> names )
{
    IndexedIO::EntryPath result;
    result.reserve( names.size() );
    for( const char *n : names )
    {
        result.emplace_back( n );
    }
    return result;
}

// The frame rate, as the host's header saves it: a CompoundObject whose
// member (named after the application that wrote the file) is a
// CompoundData holding the FloatData "frameRate".
const IndexedIO::EntryPath g_mayaFpsHeaderPath =
    entryPath( { "header", "data", "CompoundObject", "data", "members", "maya", "data", "CompoundDataBase", "data",
                 "members", "frameRate", "data" } );
const IndexedIO::EntryPath g_houdiniFpsHeaderPath =
    entryPath( { "header", "data", "CompoundObject", "data", "members", "houdini", "data", "CompoundDataBase", "data",
                 "members", "frameRate", "data" } );
const InternedString g_rootEntry( "root" );
const InternedString g_childrenEntry( "children" );
const InternedString g_objectEntry( "object" );
const InternedString g_dataEntry( "data" );
const InternedString g_sampleTimesEntry( "sampleTimes" );
const InternedString g_valueEntry( "value" );
const InternedString g_interpolationEntry( "interpolation" );
const InternedString g_typeEntry( "type" );
const InternedString g_interpretationEntry( "interpretation" );
const InternedString g_indicesEntry( "indices" );
const InternedString g_periodicEntry( "periodic" );
const InternedString g_meshClassEntry( "MeshPrimitive" );
const InternedString g_curvesClassEntry( "CurvesPrimitive" );
const InternedString g_cameraClassEntry( "Camera" );
const InternedString g_primitiveClassEntry( "Primitive" );
const InternedString g_variablesEntry( "variables" );
const InternedString g_basisMatrixEntry( "basisMatrix" );
const InternedString g_basisStepEntry( "basisStep" );
const InternedString g_parametersEntry( "parameters" );
const InternedString g_membersEntry( "members" );
const InternedString g_compoundDataEntry( "CompoundDataBase" );
const InternedString g_projectionEntry( "projection" );

// Variables presented through properties of their own rather than as
// primitive variables.
const std::vector<std::string> g_defaultPrimVars = { "orientation" };

const TfToken g_xformOpTransform( "xformOp:transform" );
const TfToken g_xformOpOrient( "xformOp:orient" );
const TfToken g_primvarsSt( "primvars:st" );
const TfToken g_catmullClark( "catmullClark" );

// The property names of a collection are "collection:<name>:" followed by
// these.
const std::string g_expansionRule( "expansionRule" );
const std::string g_includes( "includes" );

const std::string g_primvarsPrefix( "primvars:" );
const std::string g_indicesSuffix( ":indices" );

std::string hostPathText( const HostPath &path )
{
    std::string result;
    for( const auto &n : path )
    {
        result += "/" + n.string();
    }
    return result.empty() ? std::string( "/" ) : result;
}

// True when `directory` has a value entry `name` of `type`: the reads below
// check first, so that a damaged or foreign store only loses what it lacks.
bool hasValue( const IndexedIO *directory, const InternedString &name, IndexedIO::DataType type )
{
    if( !directory || !directory->hasEntry( name ) )
    {
        return false;
    }
    const IndexedIO::Entry e = directory->entry( name );
    return e.entryType() == IndexedIO::File && e.dataType() == type;
}

// The prim name a host location name is presented under, siblings aside.
std::string primName( const InternedString &hostName )
{
    return ValidNames::validName( TamrelUSD::SceneCacheDataAlgo::toInternalName( hostName ) ).GetString();
}

// The prim names of the children `names` of the prim `parent`: the internal
// names of the host names, made valid identifiers where they are not, and
// made unique where two would meet. Names that are valid as they stand keep
// them, first come first; the others take what is left. Warns about every
// name that changes.
std::vector<std::string> childPrimNames( const SceneInterface::NameList &names, const SdfPath &parent )
{
    std::vector<std::string> result( names.size() );
    std::vector<bool> done( names.size(), false );
    std::unordered_set<std::string> used;
    for( std::size_t i = 0; i < names.size(); ++i )
    {
        const std::string internal = TamrelUSD::SceneCacheDataAlgo::toInternalName( names[i] );
        if( ValidNames::isValidName( internal ) && used.insert( internal ).second )
        {
            result[i] = internal;
            done[i] = true;
        }
    }
    for( std::size_t i = 0; i < names.size(); ++i )
    {
        if( done[i] )
        {
            continue;
        }
        std::string name = ValidNames::distinctName( primName( names[i] ), used );
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Location \"%s\" below \"%s\" has no USD prim name of its own; it is presented "
                                    "as \"%s\"." ) %
                         names[i].string() % parent.GetString() % name );
        result[i] = std::move( name );
    }
    return result;
}

// The primvar a variable of any other name than the schema's is presented
// as: one named in USD's primvars namespace is that primvar, as the USD
// scene reads and writes it (its name made valid after, if need be).
TfToken genericPrimvarName( const std::string &hostName )
{
    return TfToken( TfStringStartsWith( hostName, g_primvarsPrefix ) ? hostName : g_primvarsPrefix + hostName );
}

// The frame rate in the header of `io`, or none.
std::optional<float> headerFrameRate( const IndexedIO &io )
{
    for( const IndexedIO::EntryPath *path : { &g_mayaFpsHeaderPath, &g_houdiniFpsHeaderPath } )
    {
        const Tamrel::ConstIndexedIOPtr dir = io.directory( *path, IndexedIO::NullIfMissing );
        if( dir && hasValue( dir.get(), g_valueEntry, IndexedIO::Float ) )
        {
            float fps = 0.0f;
            dir->read( g_valueEntry, fps );
            return fps;
        }
    }
    return std::nullopt;
}

// The frame rate of the scene cache read through `io` (named `fileName`):
// 24 when the header has none, with a warning when it has one that is no
// rate (every time of the layer is divided by it).
double fileFrameRate( const IndexedIO &io, const std::string &fileName )
{
    const std::optional<float> fps = headerFrameRate( io );
    if( !fps )
    {
        return 24.0;
    }
    if( !std::isfinite( *fps ) || *fps <= 0.0f )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Unusable frame rate %s in \"%s\"; 24 frames per second are used." ) % *fps %
                         fileName );
        return 24.0;
    }
    return TimeCodeAlgo::frameRate( *fps );
}

bool isLinkAttribute( const InternedString &name )
{
    using TamrelScene::LinkedScene;
    return name == LinkedScene::fileNameLinkAttribute || name == LinkedScene::rootLinkAttribute ||
           name == LinkedScene::timeLinkAttribute || name == LinkedScene::linkAttribute;
}

// The camera parameters the layer presents; a camera holding others is not
// presented whole.
const std::vector<std::string> g_presentedCameraParameters = { "focalLength", "aperture", "apertureOffset",
                                                               "focalLengthWorldScale" };

// The walk over a scene cache that fills a store with the records of its
// locations. Locations are read on USD's worker threads, several subtrees at
// once: each job walks a subtree with a stack of its own rather than a call
// per level (so that no depth of hierarchy exhausts a thread's stack), and
// hands the children of a location with many of them to jobs of their own.
// What a job reads is kept as events, in the order a depth-first walk meets
// them; once every job is done, one pass over the events, in that order,
// makes the records and says what was to be said (warnings, notes of what is
// not presented, collections gathered from the tags below each top-level
// location), exactly as one walk by one thread would.

// What a reading leaves to be said, in the order it was to be said: the
// host's messages (the library's warnings go through it too) and notes of
// data the layer does not present.
struct Message
{
    bool note = false;
    Tamrel::MessageLevel level = Tamrel::MessageLevel::Warning;
    std::string context;
    std::string text;
};
using Messages = std::vector<Message>;

// The messages of the job a thread is running, which its readings leave
// with the events they make; null on every other thread.
thread_local Messages *t_messages = nullptr;

// Takes the messages of a job's thread while the jobs run, and passes every
// other thread's on to the handler it stands in for.
class HeldMessages : public Tamrel::MessageHandler
{
  public:
    explicit HeldMessages( std::shared_ptr<Tamrel::MessageHandler> previous ) : m_previous( std::move( previous ) ) {}

    void handle( Tamrel::MessageLevel level, const std::string &context, const std::string &text ) override
    {
        if( t_messages )
        {
            t_messages->push_back( { false, level, context, text } );
        }
        else
        {
            m_previous->handle( level, context, text );
        }
    }

  private:
    std::shared_ptr<Tamrel::MessageHandler> m_previous;
};

// Installs a `HeldMessages` for as long as it lives.
class HoldingMessages
{
  public:
    HoldingMessages()
        : m_previous( Tamrel::MessageHandler::current() ), m_holder( std::make_shared<HeldMessages>( m_previous ) )
    {
        Tamrel::MessageHandler::setCurrent( m_holder );
    }
    ~HoldingMessages()
    {
        // Unless something else took its place meanwhile.
        if( Tamrel::MessageHandler::current() == m_holder )
        {
            Tamrel::MessageHandler::setCurrent( m_previous );
        }
    }
    HoldingMessages( const HoldingMessages & ) = delete;
    HoldingMessages &operator=( const HoldingMessages & ) = delete;

  private:
    std::shared_ptr<Tamrel::MessageHandler> m_previous;
    std::shared_ptr<Tamrel::MessageHandler> m_holder;
};

// The hand-over of a job to the worker thread that runs it, and back, goes
// through TBB's task queues and its wait, whose synchronisation is inside
// TBB's library; ThreadSanitizer, which sees only what is built with it,
// cannot follow it. Each job therefore says when it is handed over and when
// it is done with release and acquire operations of its own, which order
// everything the jobs share for the sanitizer exactly as TBB orders it.
// What the sanitizer still cannot see is the task object TBB builds around
// the job in `WorkDispatcher::Run` (its inline constructor writes it on the
// spawning thread, the worker reads it): those writes alone are left out of
// its checks, nothing of ours is.
#if defined( __SANITIZE_THREAD__ )
#define TAMRELUSD_THREAD_SANITIZER 1
#elif defined( __has_feature )
#if __has_feature( thread_sanitizer )
#define TAMRELUSD_THREAD_SANITIZER 1
#endif
#endif

#ifdef TAMRELUSD_THREAD_SANITIZER
extern "C" void AnnotateIgnoreWritesBegin( const char *file, int line );
extern "C" void AnnotateIgnoreWritesEnd( const char *file, int line );
extern "C" void __tsan_acquire( void *address );
#endif

// Runs `task` on `dispatcher`, the writes of TBB's task object unchecked.
template<typename Task>
void runUnseen( WorkDispatcher &dispatcher, Task &&task )
{
#ifdef TAMRELUSD_THREAD_SANITIZER
    AnnotateIgnoreWritesBegin( __FILE__, __LINE__ );
#endif
    dispatcher.Run( std::forward<Task>( task ) );
#ifdef TAMRELUSD_THREAD_SANITIZER
    AnnotateIgnoreWritesEnd( __FILE__, __LINE__ );
#endif
}

// Once `dispatcher`'s wait has returned, orders the calling thread after
// its workers' last touches of the dispatcher: each ends a task by counting
// it done on an atomic inside the dispatcher, after anything a job can
// release, and the wait that sees the count reach zero is TBB's own. Every
// word of the dispatcher is acquired, as that wait does with its counter:
// only those that were released (its atomics) hold anything to acquire.
void acquireFinishedTasks( WorkDispatcher &dispatcher )
{
#ifdef TAMRELUSD_THREAD_SANITIZER
    char *const bytes = reinterpret_cast<char *>( &dispatcher );
    for( std::size_t i = 0; i + sizeof( std::uint64_t ) <= sizeof( WorkDispatcher ); i += alignof( std::uint64_t ) )
    {
        __tsan_acquire( bytes + i );
    }
#else
    (void)dispatcher;
#endif
}

// A location with at least this many children has them read by jobs of
// their own, this many a job: enough work for a job to be worth a task, and
// enough jobs to keep every thread busy.
constexpr std::size_t g_childrenPerJob = 64;

// The most elements the path of a presented prim has. USD holds a path's
// count of elements in 16 bits and makes longer paths without a word: their
// count wraps, and its own comparisons of such paths walk past the root. A
// prim's properties have one element more than the prim.
constexpr std::size_t g_deepestPrimPathElements = std::numeric_limits<std::uint16_t>::max() - 1;

// What every job of one walk shares.
struct Reading
{
    Reading( const SceneCacheDataStore &store_, std::string filePath_, Tamrel::ConstIndexedIOPtr sceneio_ )
        : store( store_ ), filePath( std::move( filePath_ ) ), sceneio( std::move( sceneio_ ) )
    {
    }

    const SceneCacheDataStore &store;
    const std::string filePath;
    // The store of the file the scene was opened from.
    const Tamrel::ConstIndexedIOPtr sceneio;
    WorkDispatcher dispatcher;
    // The frame rates of linked files, found once each.
    std::mutex linkedFrameRatesMutex;
    std::map<std::string, double> linkedFrameRates;
};

// A location on the way down: its children, found by the job, whose records
// the assembly makes.
struct Down
{
    // The children's host names and prim paths, shared with the jobs that
    // read them.
    std::shared_ptr<const SceneInterface::NameList> childNames;
    std::shared_ptr<const std::vector<SdfPath>> childPaths;
    // What a link gives the prim, when it is one.
    SceneCacheRecords::Extra link;
    bool linked = false;
    Messages messages;
};

// A location on the way up: the fields of its record, with the layout and
// key sets numbered within the job.
struct Up
{
    ConstSceneInterfacePtr host;
    std::uint32_t layout = 0;
    std::uint32_t firstKeySet = 0;
    std::uint32_t numKeySets = 0;
    // Its own tags, for the collections of its top-level location.
    std::uint32_t firstTag = 0;
    std::uint32_t numTags = 0;
    SceneCacheRecords::Extra extra;
    Messages messages;
};

class Job;

struct Event
{
    enum Type : std::uint8_t
    {
        Down,
        Up,
        // The events of one of the job's own jobs, here.
        Chunk,
        // What the job could not read: the walk fails here.
        Failure,
    };
    Type type;
    std::uint32_t index;
};

// One job of a walk: a subtree from the root, or some children of a
// location (and their subtrees).
class Job
{
  public:
    // The job of the whole cache, from its root.
    Job( Reading &reading, ConstSceneInterfacePtr root );
    // The job of the children `begin` to `end` of `parent`, whose store
    // directory is `parentDirectory` (null when it has none).
    Job( Reading &reading, ConstSceneInterfacePtr parent, std::shared_ptr<const SceneInterface::NameList> names,
         std::shared_ptr<const std::vector<SdfPath>> paths, Tamrel::ConstIndexedIOPtr parentDirectory,
         std::size_t begin, std::size_t end );

    void run();
    // Hands the job to another thread, which calls `run`.
    void runOn( WorkDispatcher &dispatcher );
    // Once every job has run, makes this job's results and those of its
    // jobs, and of theirs, visible to the calling thread.
    void awaitResults();

    // What it read, for the assembly.
    std::vector<Event> events;
    std::vector<::Down> downs;
    std::vector<::Up> ups;
    std::vector<std::unique_ptr<Job>> chunks;
    std::exception_ptr failure;
    Messages failureMessages;
    std::vector<std::uint32_t> keySetIds;
    std::vector<InternedString> tags;
    // Key sets and layouts, numbered within the job.
    std::vector<std::vector<double>> keySets;
    std::vector<SceneCacheRecords::Layout> layouts;

  private:
    // An attribute: its default (empty for none), the interpolation
    // metadata (null for none), and for one read from the host, its keys.
    struct Attribute
    {
        explicit Attribute( const SdfValueTypeName &typeName_, SdfVariability variability_ = SdfVariabilityVarying,
                            VtValue defaultValue_ = VtValue(), const TfToken *interpolation_ = nullptr,
                            bool custom_ = false, const std::vector<double> *keys_ = nullptr )
            : typeName( typeName_ ), variability( variability_ ), defaultValue( std::move( defaultValue_ ) ),
              interpolation( interpolation_ ), custom( custom_ ), keys( keys_ )
        {
        }

        const SdfValueTypeName &typeName;
        SdfVariability variability;
        VtValue defaultValue;
        const TfToken *interpolation;
        bool custom;
        const std::vector<double> *keys;
    };

    // A location on the way down or up. The first level of a job of
    // children is their parent, which the job does not read.
    struct Level
    {
        ConstSceneInterfacePtr location;
        SdfPath path;
        // Its name in the host, and its directory in the store once a
        // reading of the store needed it.
        InternedString hostName;
        Tamrel::ConstIndexedIOPtr directory;
        // Its children, the next one to visit and the one after the last.
        std::shared_ptr<const SceneInterface::NameList> childNames;
        std::shared_ptr<const std::vector<SdfPath>> childPaths;
        std::size_t nextChild = 0;
        std::size_t endChild = 0;
        bool root = false;
        bool parentOnly = false;
        SceneCacheRecords::Extra link;
    };

    void walk();
    void down( Level &level );
    void up( Level &level );

    void addProperty( const SdfPath &primPath, const TfToken &name, const Attribute &attribute,
                      const TfToken &source = TfToken() );
    void addTransform( const SdfPath &primPath );
    void addObjectProperties( const SdfPath &primPath, const TfToken &typeName );
    void loadPrimVars( const SdfPath &primPath, const TfToken &primType );
    void addReference( const ConstSceneInterfacePtr &location, SceneCacheRecords::Extra &link );
    void addValueClip( SceneCacheRecords::Extra &link, const VtArray<GfVec2d> &times, const VtArray<GfVec2d> &active,
                       const std::string &assetPath, const std::string &primPath );
    void noteWhatIsNotPresented( const SceneInterface &location, const SdfPath &primPath, bool root );
    void notPresented( const boost::format &what );

    // The store's directory of the location at `level` of the stack, or
    // null when the store has none.
    Tamrel::ConstIndexedIOPtr directoryAt( std::size_t level );
    // The keys (frames) of the current location's samples of `kind`.
    std::vector<double> keys( SampleKind kind ) const;
    // The raw directory of the current location's object sample `i` at the
    // class level `className`, or null.
    Tamrel::ConstIndexedIOPtr objectSampleDirectory( std::size_t i, const InternedString &className );
    // The keys of the current location's object samples that hold the
    // variable `name` (sample 0 does).
    std::vector<double> variableKeys( const InternedString &name );
    // The key set of `keys`, numbered within the job and found once per
    // location.
    std::uint32_t keySetOf( const std::vector<double> &keys );
    // The layout, numbered within the job.
    std::uint32_t layoutOf( SceneCacheRecords::Layout &&layout );
    // The default of "xformOpOrder" for `ops`, made once per job.
    const VtValue &opOrderValue( const std::vector<TfToken> &ops );
    // The keys of the curves samples of a basis other than linear: the
    // linear basis has no USD name, the type says it.
    std::vector<double> cubicBasisKeys();
    // The frame rate of the linked file `fileName`, as its own layer
    // presents it.
    double linkedFrameRate( const std::string &fileName );

    Reading &m_reading;
    const SceneCacheDataStore &m_store;
    std::vector<Level> m_levels;
    // The messages of the reading under way, until its event takes them.
    Messages m_messages;

    std::unordered_map<std::vector<double>, std::uint32_t, SceneCacheRecords::KeysHash> m_keySetsByKeys;
    std::unordered_multimap<std::size_t, std::uint32_t> m_layoutsByHash;
    std::vector<std::pair<std::vector<TfToken>, VtValue>> m_opOrders;

    // The location whose properties are being added, and what they make.
    const SceneInterface *m_location = nullptr;
    const TamrelScene::SampledSceneInterface *m_sampled = nullptr;
    TfToken m_typeName;
    bool m_hasObject = false;
    SceneCacheRecords::Layout m_layout;
    std::vector<std::uint32_t> m_keySets;
    std::vector<double> m_objectKeys;
    // The variables of each object sample after the first, read once per
    // location when asked for.
    std::vector<IndexedIO::EntryIDList> m_sampleVariables;
    bool m_sampleVariablesRead = false;
    // The "data" directory of each object sample read so far.
    std::vector<Tamrel::ConstIndexedIOPtr> m_sampleData;
    // The key vectors of the location's properties found so far.
    std::vector<std::pair<std::vector<double>, std::uint32_t>> m_knownKeys;
    bool m_notedSubframes = false;
    // Released by the thread handing the job over, acquired by the one
    // running it; then released by that one when done, acquired by the
    // thread assembling.
    std::atomic<bool> m_handedOver{ false };
    std::atomic<bool> m_done{ false };
};

Job::Job( Reading &reading, ConstSceneInterfacePtr root ) : m_reading( reading ), m_store( reading.store )
{
    Level level;
    level.location = std::move( root );
    level.path = SdfPath::AbsoluteRootPath();
    level.root = true;
    m_levels.push_back( std::move( level ) );
}

Job::Job( Reading &reading, ConstSceneInterfacePtr parent, std::shared_ptr<const SceneInterface::NameList> names,
          std::shared_ptr<const std::vector<SdfPath>> paths, Tamrel::ConstIndexedIOPtr parentDirectory,
          std::size_t begin, std::size_t end )
    : m_reading( reading ), m_store( reading.store )
{
    Level level;
    level.location = std::move( parent );
    level.directory = std::move( parentDirectory );
    level.childNames = std::move( names );
    level.childPaths = std::move( paths );
    level.nextChild = begin;
    level.endChild = end;
    level.parentOnly = true;
    m_levels.push_back( std::move( level ) );
}

void Job::run()
{
    // The messages of every reading of this job stay with its events.
    t_messages = &m_messages;
    try
    {
        walk();
    }
    catch( ... )
    {
        failure = std::current_exception();
        failureMessages = std::move( m_messages );
        events.push_back( { Event::Failure, 0 } );
    }
    t_messages = nullptr;
    // The store directories and locations of the levels left go now.
    m_levels.clear();
    m_done.store( true, std::memory_order_release );
}

void Job::runOn( WorkDispatcher &dispatcher )
{
    m_handedOver.store( true, std::memory_order_release );
    runUnseen( dispatcher,
               [this]
               {
                   m_handedOver.load( std::memory_order_acquire );
                   run();
               } );
}

void Job::awaitResults()
{
    // The jobs of jobs, with a stack rather than a call per level.
    std::vector<Job *> jobs = { this };
    while( !jobs.empty() )
    {
        Job *job = jobs.back();
        jobs.pop_back();
        // Every job has run once the dispatcher's wait returns; one that
        // had not would leave its part of the layer missing.
        if( !job->m_done.load( std::memory_order_acquire ) )
        {
            throw std::logic_error( "a job of the walk over the cache did not run" );
        }
        for( const std::unique_ptr<Job> &chunk : job->chunks )
        {
            jobs.push_back( chunk.get() );
        }
    }
}

void Job::walk()
{
    if( !m_levels.back().parentOnly )
    {
        down( m_levels.back() );
    }
    while( !m_levels.empty() )
    {
        Level &level = m_levels.back();
        if( level.nextChild < level.endChild )
        {
            const std::size_t i = level.nextChild++;
            Level child;
            const InternedString &name = ( *level.childNames )[i];
            child.location = level.location->child( name, SceneInterface::ThrowIfMissing );
            child.path = ( *level.childPaths )[i];
            child.hostName = name;
            // `level` is not used past this point: the stack may move.
            m_levels.push_back( std::move( child ) );
            down( m_levels.back() );
            continue;
        }
        if( !level.parentOnly )
        {
            up( level );
        }
        m_levels.pop_back();
    }
}

void Job::notPresented( const boost::format &what )
{
    m_messages.push_back( { true, Tamrel::MessageLevel::Info, std::string(), what.str() } );
}

void Job::down( Level &level )
{
    ::Down result;
    const bool linked = level.location->hasAttribute( TamrelScene::LinkedScene::fileNameLinkAttribute );
    if( linked )
    {
        // The children of a linked location come through the reference.
        result.linked = true;
        addReference( level.location, result.link );
        level.link = result.link;
        result.messages = std::move( m_messages );
        m_messages.clear();
        downs.push_back( std::move( result ) );
        events.push_back( { Event::Down, static_cast<std::uint32_t>( downs.size() - 1 ) } );
        return;
    }
    auto names = std::make_shared<SceneInterface::NameList>();
    level.location->childNames( *names );
    const SdfPath parent = level.root
                               ? SdfPath::AbsoluteRootPath().AppendChild( SceneCacheDataAlgo::internalRootNameToken() )
                               : level.path;
    // What lies deeper than USD's paths reach is left out, said once at the
    // location whose children would be the first past it.
    if( !names->empty() && parent.GetPathElementCount() >= g_deepestPrimPathElements )
    {
        // Its path, tens of thousands of names long, is told by its ends.
        const SdfPathVector prefixes = parent.GetPrefixes();
        std::string where;
        for( std::size_t i = 0; i < prefixes.size(); ++i )
        {
            if( i < 3 || i + 2 >= prefixes.size() )
            {
                where += "/" + prefixes[i].GetName();
            }
            else if( i == 3 )
            {
                where += "/...";
            }
        }
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Location \"%s\", %d prims deep, has %d children deeper than USD's paths reach; "
                                    "they and their descendants are not presented." ) %
                         where % prefixes.size() % names->size() );
        notPresented( boost::format( "the children of \"%s\", deeper than USD's paths reach" ) % where );
        names->clear();
    }
    const std::vector<std::string> primNames = childPrimNames( *names, parent );
    auto paths = std::make_shared<std::vector<SdfPath>>();
    paths->reserve( primNames.size() );
    for( std::size_t i = 0; i < primNames.size(); ++i )
    {
        if( primNames[i] != SceneCacheDataAlgo::toInternalName( ( *names )[i] ) )
        {
            notPresented( boost::format( "the name of \"%s\" below \"%s\"" ) % ( *names )[i].string() %
                          parent.GetString() );
        }
        paths->push_back( parent.AppendChild( TfToken( primNames[i] ) ) );
    }
    result.childNames = names;
    result.childPaths = paths;
    result.messages = std::move( m_messages );
    m_messages.clear();
    downs.push_back( std::move( result ) );
    events.push_back( { Event::Down, static_cast<std::uint32_t>( downs.size() - 1 ) } );

    level.childNames = std::move( names );
    level.childPaths = std::move( paths );
    const std::size_t count = level.childNames->size();
    if( count < g_childrenPerJob )
    {
        level.nextChild = 0;
        level.endChild = count;
        return;
    }
    // Many children: jobs of their own, each reaching its children's store
    // directories from this location's.
    const Tamrel::ConstIndexedIOPtr directory = directoryAt( m_levels.size() - 1 );
    for( std::size_t begin = 0; begin < count; begin += g_childrenPerJob )
    {
        chunks.push_back( std::make_unique<Job>( m_reading, level.location, level.childNames, level.childPaths,
                                                 directory, begin, std::min( count, begin + g_childrenPerJob ) ) );
        events.push_back( { Event::Chunk, static_cast<std::uint32_t>( chunks.size() - 1 ) } );
        chunks.back()->runOn( m_reading.dispatcher );
    }
    level.nextChild = level.endChild = 0;
}

Tamrel::ConstIndexedIOPtr Job::directoryAt( std::size_t level )
{
    // Found from the nearest level above that knows its own, one child
    // directory a level, so that no path from the top of the store is
    // looked up again for every location.
    std::size_t known = level;
    while( !m_levels[known].directory && known > 0 )
    {
        --known;
    }
    if( !m_levels[known].directory )
    {
        if( !m_levels[0].root )
        {
            return nullptr;
        }
        m_levels[0].directory = m_reading.sceneio->subdirectory( g_rootEntry, IndexedIO::NullIfMissing );
        if( !m_levels[0].directory )
        {
            return nullptr;
        }
    }
    for( std::size_t i = known + 1; i <= level; ++i )
    {
        const Tamrel::ConstIndexedIOPtr children =
            m_levels[i - 1].directory->subdirectory( g_childrenEntry, IndexedIO::NullIfMissing );
        m_levels[i].directory =
            children ? children->subdirectory( m_levels[i].hostName, IndexedIO::NullIfMissing ) : nullptr;
        if( !m_levels[i].directory )
        {
            return nullptr;
        }
    }
    return m_levels[level].directory;
}

void Job::up( Level &level )
{
    const SdfPath &primPath = level.path;
    noteWhatIsNotPresented( *level.location, primPath, level.root );
    ::Up result;
    result.extra = std::move( level.link );
    if( level.root )
    {
        result.messages = std::move( m_messages );
        m_messages.clear();
        ups.push_back( std::move( result ) );
        events.push_back( { Event::Up, static_cast<std::uint32_t>( ups.size() - 1 ) } );
        return;
    }

    const SceneInterface &location = *level.location;
    m_location = &location;
    m_sampled = Tamrel::runTimeCast<const TamrelScene::SampledSceneInterface>( &location );
    m_hasObject = location.hasObject();
    m_typeName = SceneCacheValues::primTypeName( location );
    m_layout = SceneCacheRecords::Layout();
    m_layout.properties.reserve( 32 );
    m_keySets.clear();
    m_objectKeys = keys( SampleKind::Object );
    m_sampleVariables.clear();
    m_sampleVariablesRead = false;
    m_sampleData.clear();
    m_knownKeys.clear();
    m_notedSubframes = false;

    // A location without visibility samples has no visibility of its own:
    // USD's fallback (inherited) says so, and no sample stands at a time the
    // cache does not have.
    const std::vector<double> visibilityKeys = keys( SampleKind::Visibility );
    Attribute visibility{ SdfValueTypeNames->Token };
    visibility.keys = &visibilityKeys;
    addProperty( primPath, UsdGeomTokens->visibility, visibility );

    // A gprim's extent bounds its own geometry, wherever it has points; the
    // schemas of other prims declare no extent, and a location's bound
    // (its children's) is USD's to compute.
    if( SceneCacheValues::isBoundable( m_typeName ) )
    {
        const std::vector<double> extentKeys = variableKeys( "P" );
        Attribute extent{ SdfValueTypeNames->Float3Array };
        extent.keys = &extentKeys;
        addProperty( primPath, UsdGeomTokens->extent, extent );
    }
    addTransform( primPath );

    SceneInterface::NameList locationTags;
    location.readTags( locationTags, SceneInterface::LocalTag );
    result.firstTag = static_cast<std::uint32_t>( tags.size() );
    result.numTags = static_cast<std::uint32_t>( locationTags.size() );
    tags.insert( tags.end(), locationTags.begin(), locationTags.end() );

    if( m_hasObject )
    {
        addObjectProperties( primPath, m_typeName );
    }

    m_layout.typeName = m_typeName;
    m_layout.numKeySlots = static_cast<std::uint32_t>( m_keySets.size() );
    result.layout = layoutOf( std::move( m_layout ) );
    result.firstKeySet = static_cast<std::uint32_t>( keySetIds.size() );
    result.numKeySets = static_cast<std::uint32_t>( m_keySets.size() );
    keySetIds.insert( keySetIds.end(), m_keySets.begin(), m_keySets.end() );
    result.host = level.location;
    result.messages = std::move( m_messages );
    m_messages.clear();
    ups.push_back( std::move( result ) );
    events.push_back( { Event::Up, static_cast<std::uint32_t>( ups.size() - 1 ) } );
    m_sampleData.clear();
    m_knownKeys.clear();
    m_location = nullptr;
    m_sampled = nullptr;
}

// A property of a layout for an attribute without keys, as every attribute
// of the records holds its fields.
SceneCacheRecords::Property attributeProperty( const TfToken &name, const SdfValueTypeName &typeName,
                                               SdfVariability variability, const VtValue &defaultValue,
                                               const TfToken *interpolation, bool custom )
{
    SceneCacheRecords::Property p;
    p.name = name;
    p.specType = SdfSpecTypeAttribute;
    p.variability = VtValue( variability );
    p.defaultValue = defaultValue;
    if( interpolation )
    {
        p.interpolation = VtValue( *interpolation );
    }
    p.custom = VtValue( custom );
    p.typeName = VtValue( typeName.GetAsToken() );
    return p;
}

void Job::addProperty( const SdfPath &primPath, const TfToken &name, const Attribute &attribute, const TfToken &source )
{
    SceneCacheRecords::Property p =
        attributeProperty( name, attribute.typeName, attribute.variability, attribute.defaultValue,
                           attribute.interpolation, attribute.custom );
    p.source = source;
    if( attribute.variability == SdfVariabilityVarying && attribute.keys )
    {
        // Keys only: the values are read from the cache when asked for.
        for( double k : *attribute.keys )
        {
            if( k != std::round( k ) && !m_notedSubframes )
            {
                // A copy of the layer is written at whole frames.
                notPresented( boost::format( "the samples between frames of \"%s\"" ) % primPath.GetString() );
                m_notedSubframes = true;
            }
        }
        // Properties of the location with the same keys share one slot.
        const std::uint32_t keySet = keySetOf( *attribute.keys );
        const auto slot = std::find( m_keySets.begin(), m_keySets.end(), keySet );
        p.keySlot = static_cast<int>( slot - m_keySets.begin() );
        if( slot == m_keySets.end() )
        {
            m_keySets.push_back( keySet );
        }
        p.samples = SceneCacheValues::samplesOf( m_typeName, m_hasObject, name );
    }
    // Two variables presented under one name (say "Cs" and "displayColor")
    // give the name twice; the spec is the second's.
    m_layout.properties.push_back( std::move( p ) );
}

std::uint32_t Job::keySetOf( const std::vector<double> &keys )
{
    // Most properties of a location share a few key vectors: each is looked
    // up once.
    for( const auto &known : m_knownKeys )
    {
        if( known.first == keys )
        {
            return known.second;
        }
    }
    auto it = m_keySetsByKeys.find( keys );
    if( it == m_keySetsByKeys.end() )
    {
        it = m_keySetsByKeys.emplace( keys, static_cast<std::uint32_t>( keySets.size() ) ).first;
        keySets.push_back( keys );
    }
    m_knownKeys.emplace_back( keys, it->second );
    return it->second;
}

std::uint32_t Job::layoutOf( SceneCacheRecords::Layout &&layout )
{
    const std::size_t h = SceneCacheRecords::hash( layout );
    const auto range = m_layoutsByHash.equal_range( h );
    for( auto it = range.first; it != range.second; ++it )
    {
        if( layouts[it->second] == layout )
        {
            return it->second;
        }
    }
    const auto id = static_cast<std::uint32_t>( layouts.size() );
    layouts.push_back( std::move( layout ) );
    m_layoutsByHash.emplace( h, id );
    return id;
}

const VtValue &Job::opOrderValue( const std::vector<TfToken> &ops )
{
    for( const auto &known : m_opOrders )
    {
        if( known.first == ops )
        {
            return known.second;
        }
    }
    m_opOrders.emplace_back( ops, VtValue( VtArray<TfToken>( ops.begin(), ops.end() ) ) );
    return m_opOrders.back().second;
}

void Job::addTransform( const SdfPath &primPath )
{
    const std::vector<double> transformKeys = keys( SampleKind::Transform );
    // A turning transform is presented as the ops USD interpolates as the
    // host does; any other as one matrix.
    const std::vector<TfToken> ops = SceneCacheValues::transformOps( m_sampled );
    Attribute order{ SdfValueTypeNames->TokenArray };
    order.variability = SdfVariabilityUniform;
    order.defaultValue = opOrderValue( ops );
    addProperty( primPath, UsdGeomTokens->xformOpOrder, order );
    for( const TfToken &name : ops )
    {
        Attribute op{ name == g_xformOpTransform ? SdfValueTypeNames->Matrix4d
                      : name == g_xformOpOrient  ? SdfValueTypeNames->Quatd
                                                 : SdfValueTypeNames->Double3 };
        op.keys = &transformKeys;
        addProperty( primPath, name, op );
    }
}

Tamrel::ConstIndexedIOPtr Job::objectSampleDirectory( std::size_t i, const InternedString &className )
{
    // The "data" directory of each sample is found once per location: the
    // classes of one sample (a mesh's and its primitive's) are below it.
    if( m_sampleData.size() <= i )
    {
        m_sampleData.resize( i + 1 );
    }
    if( !m_sampleData[i] )
    {
        Tamrel::ConstIndexedIOPtr d = directoryAt( m_levels.size() - 1 );
        for( const InternedString &name : { g_objectEntry, InternedString( static_cast<long>( i ) ), g_dataEntry } )
        {
            d = d ? d->subdirectory( name, IndexedIO::NullIfMissing ) : nullptr;
        }
        if( !d )
        {
            return nullptr;
        }
        m_sampleData[i] = d;
    }
    const Tamrel::ConstIndexedIOPtr classDirectory =
        m_sampleData[i]->subdirectory( className, IndexedIO::NullIfMissing );
    return classDirectory ? classDirectory->subdirectory( g_dataEntry, IndexedIO::NullIfMissing ) : nullptr;
}

void Job::noteWhatIsNotPresented( const SceneInterface &location, const SdfPath &primPath, bool root )
{
    // Made only for a note: the text of a path is made once and kept by
    // USD, and most locations need none.
    const auto where = [&]() { return root ? std::string( "the root" ) : "\"" + primPath.GetString() + "\""; };
    SceneInterface::NameList attributes;
    location.attributeNames( attributes );
    for( const auto &a : attributes )
    {
        // The root's visibility has no prim to go on.
        if( ( root || a != SceneInterface::visibilityName ) && !isLinkAttribute( a ) )
        {
            notPresented( boost::format( "the attribute \"%s\" of %s" ) % a.string() % where() );
        }
    }
    for( const auto &set : location.setNames( false ) )
    {
        notPresented( boost::format( "the set \"%s\" of %s" ) % set.string() % where() );
    }
    if( location.hasAttribute( TamrelScene::LinkedScene::fileNameLinkAttribute ) )
    {
        notPresented( boost::format( "the link of %s (a scene cache holds what it composes)" ) % where() );
    }
    if( !root )
    {
        return;
    }
    SceneInterface::NameList tags;
    location.readTags( tags, SceneInterface::LocalTag );
    if( !tags.empty() )
    {
        notPresented( boost::format( "the tags of %s" ) % where() );
    }
    if( location.hasObject() )
    {
        notPresented( boost::format( "the object of %s" ) % where() );
    }
    const auto *sampled = Tamrel::runTimeCast<const TamrelScene::SampledSceneInterface>( &location );
    if( sampled && sampled->numTransformSamples() )
    {
        notPresented( boost::format( "the transform of %s" ) % where() );
    }
}

std::vector<double> Job::keys( SampleKind kind ) const
{
    std::vector<double> result;
    if( !m_sampled )
    {
        return result;
    }
    for( double t : SceneCacheValues::sampleTimes( *m_sampled, kind ) )
    {
        result.push_back( m_store.frameOf( t ) );
    }
    return result;
}

std::vector<double> Job::variableKeys( const InternedString &name )
{
    if( m_objectKeys.size() < 2 )
    {
        return m_objectKeys;
    }
    if( !m_sampleVariablesRead )
    {
        // The layout of a sample may change from one to the next: a
        // variable missing from a sample has no value there.
        m_sampleVariablesRead = true;
        m_sampleVariables.resize( m_objectKeys.size() );
        for( std::size_t i = 1; i < m_objectKeys.size(); ++i )
        {
            const Tamrel::ConstIndexedIOPtr primitive = objectSampleDirectory( i, g_primitiveClassEntry );
            const Tamrel::ConstIndexedIOPtr variables =
                primitive ? primitive->subdirectory( g_variablesEntry, IndexedIO::NullIfMissing ) : nullptr;
            if( variables )
            {
                variables->entryIds( m_sampleVariables[i] );
            }
        }
    }
    std::vector<double> result = { m_objectKeys[0] };
    for( std::size_t i = 1; i < m_objectKeys.size(); ++i )
    {
        const auto &names = m_sampleVariables[i];
        if( std::find( names.begin(), names.end(), name ) != names.end() )
        {
            result.push_back( m_objectKeys[i] );
        }
    }
    return result;
}

std::vector<double> Job::cubicBasisKeys()
{
    std::vector<double> result;
    const Tamrel::CubicBasisf &linear = Tamrel::CubicBasisf::linear();
    for( std::size_t i = 0; i < m_objectKeys.size(); ++i )
    {
        const Tamrel::ConstIndexedIOPtr curves = objectSampleDirectory( i, g_curvesClassEntry );
        if( curves && curves->hasEntry( g_basisMatrixEntry ) &&
            curves->entry( g_basisMatrixEntry ).dataType() == IndexedIO::FloatArray &&
            curves->entry( g_basisMatrixEntry ).arrayLength() == 16 &&
            hasValue( curves.get(), g_basisStepEntry, IndexedIO::UInt ) )
        {
            Tamrel::CubicBasisf basis = linear;
            curves->read( g_basisMatrixEntry, &basis.matrix.x[0][0], 16 );
            curves->read( g_basisStepEntry, basis.step );
            if( basis == linear )
            {
                continue;
            }
        }
        result.push_back( m_objectKeys[i] );
    }
    return result;
}

void Job::addObjectProperties( const SdfPath &primPath, const TfToken &typeName )
{
    const auto add = [&]( const TfToken &name, const SdfValueTypeName &type )
    {
        const Attribute a{ type, SdfVariabilityVarying, VtValue(), nullptr, false, &m_objectKeys };
        addProperty( primPath, name, a );
    };
    const auto uniform = [&]( const TfToken &name, const TfToken &value )
    {
        Attribute a{ SdfValueTypeNames->Token, SdfVariabilityUniform, VtValue( value ) };
        addProperty( primPath, name, a );
    };

    if( typeName == SceneCacheValues::primTypeNames().camera )
    {
        for( const TfToken &name :
             { UsdGeomTokens->focalLength, UsdGeomTokens->horizontalAperture, UsdGeomTokens->verticalAperture,
               UsdGeomTokens->horizontalApertureOffset, UsdGeomTokens->verticalApertureOffset } )
        {
            add( name, SdfValueTypeNames->Float );
        }
        // The camera's parameters are a CompoundData member of it.
        Tamrel::ConstIndexedIOPtr parameters = objectSampleDirectory( 0, g_cameraClassEntry );
        for( const InternedString &name :
             { g_parametersEntry, g_dataEntry, g_compoundDataEntry, g_dataEntry, g_membersEntry } )
        {
            parameters = parameters ? parameters->subdirectory( name, IndexedIO::NullIfMissing ) : nullptr;
        }
        IndexedIO::EntryIDList names;
        if( parameters )
        {
            parameters->entryIds( names );
        }
        for( const auto &n : names )
        {
            // A perspective projection is what USD's cameras have unless told
            // otherwise.
            std::string projection;
            const Tamrel::ConstIndexedIOPtr member = parameters->subdirectory( n, IndexedIO::NullIfMissing );
            const Tamrel::ConstIndexedIOPtr data =
                member ? member->subdirectory( g_dataEntry, IndexedIO::NullIfMissing ) : nullptr;
            if( n == g_projectionEntry && hasValue( data.get(), g_valueEntry, IndexedIO::String ) )
            {
                data->read( g_valueEntry, projection );
            }
            if( projection != "perspective" &&
                std::find( g_presentedCameraParameters.begin(), g_presentedCameraParameters.end(), n.string() ) ==
                    g_presentedCameraParameters.end() )
            {
                notPresented( boost::format( "the camera parameter \"%s\" of \"%s\"" ) % n.string() %
                              primPath.GetString() );
            }
        }
        // No primitive variables, no orientation.
        return;
    }

    if( typeName == SceneCacheValues::primTypeNames().mesh )
    {
        for( const TfToken &name :
             { UsdGeomTokens->faceVertexCounts, UsdGeomTokens->faceVertexIndices, UsdGeomTokens->cornerIndices } )
        {
            add( name, SdfValueTypeNames->IntArray );
        }
        add( UsdGeomTokens->cornerSharpnesses, SdfValueTypeNames->FloatArray );
        add( UsdGeomTokens->creaseIndices, SdfValueTypeNames->IntArray );
        add( UsdGeomTokens->creaseLengths, SdfValueTypeNames->IntArray );
        add( UsdGeomTokens->creaseSharpnesses, SdfValueTypeNames->FloatArray );
        // USD's meshes subdivide unless told otherwise; the host's are
        // polygons unless told otherwise.
        const Tamrel::ConstIndexedIOPtr mesh = objectSampleDirectory( 0, g_meshClassEntry );
        std::string interpolation;
        if( hasValue( mesh.get(), g_interpolationEntry, IndexedIO::String ) )
        {
            mesh->read( g_interpolationEntry, interpolation );
        }
        if( !interpolation.empty() && interpolation != "linear" && interpolation != g_catmullClark.GetString() )
        {
            notPresented( boost::format( "the interpolation \"%s\" of \"%s\"" ) % interpolation %
                          primPath.GetString() );
        }
        uniform( UsdGeomTokens->subdivisionScheme,
                 interpolation == g_catmullClark.GetString() ? g_catmullClark : UsdGeomTokens->none );
    }
    else if( typeName == SceneCacheValues::primTypeNames().basisCurves )
    {
        Attribute type{ SdfValueTypeNames->Token, SdfVariabilityVarying, VtValue( UsdGeomTokens->linear ) };
        type.keys = &m_objectKeys;
        addProperty( primPath, UsdGeomTokens->type, type );
        const std::vector<double> basisKeys = cubicBasisKeys();
        Attribute basis{ SdfValueTypeNames->Token };
        basis.keys = &basisKeys;
        addProperty( primPath, UsdGeomTokens->basis, basis );
        // Periodic curves wrap; the first object sample tells.
        const Tamrel::ConstIndexedIOPtr curves = objectSampleDirectory( 0, g_curvesClassEntry );
        bool periodic = false;
        if( hasValue( curves.get(), g_periodicEntry, IndexedIO::Bool ) )
        {
            curves->read( g_periodicEntry, periodic );
        }
        uniform( UsdGeomTokens->wrap, periodic ? UsdGeomTokens->periodic : UsdGeomTokens->nonperiodic );
        add( UsdGeomTokens->curveVertexCounts, SdfValueTypeNames->IntArray );
    }
    else if( typeName.IsEmpty() )
    {
        notPresented( boost::format( "the object of \"%s\" (only its primitive variables are)" ) %
                      primPath.GetString() );
    }

    loadPrimVars( primPath, typeName );
    Attribute orientation{ SdfValueTypeNames->Token, SdfVariabilityUniform, VtValue( UsdGeomTokens->rightHanded ),
                           &UsdGeomTokens->vertex };
    addProperty( primPath, UsdGeomTokens->orientation, orientation );
}

void Job::loadPrimVars( const SdfPath &primPath, const TfToken &primType )
{
    // The store path comes from the host names as the walk read them: the
    // internal names do not always convert back to them.
    const Tamrel::ConstIndexedIOPtr primitive = objectSampleDirectory( 0, g_primitiveClassEntry );
    const Tamrel::ConstIndexedIOPtr variables =
        primitive ? primitive->subdirectory( g_variablesEntry, IndexedIO::NullIfMissing ) : nullptr;
    if( !variables )
    {
        return;
    }

    auto warn = [&]( const char *text, const InternedString &name )
    {
        const boost::format message = boost::format( text ) % name.string() % primPath.GetString();
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_primVarsContext, message );
        notPresented( boost::format( "the primitive variable \"%s\" of \"%s\"" ) % name.string() %
                      primPath.GetString() );
    };

    IndexedIO::EntryIDList names;
    variables->entryIds( names );
    // The primvar names variables take as they stand: a variable whose name
    // USD cannot hold is renamed as a location would be, clear of them
    // whatever the order the store lists them in.
    std::unordered_set<std::string> used;
    for( const InternedString &name : names )
    {
        const std::string attributeName = genericPrimvarName( name.string() ).GetString();
        if( ValidNames::isValidPropertyName( attributeName ) )
        {
            used.insert( attributeName );
        }
    }
    for( const InternedString &name : names )
    {
        const std::string &hostName = name.string();
        if( std::find( g_defaultPrimVars.begin(), g_defaultPrimVars.end(), hostName ) != g_defaultPrimVars.end() )
        {
            continue;
        }

        const Tamrel::ConstIndexedIOPtr variable = variables->subdirectory( name, IndexedIO::NullIfMissing );
        if( !hasValue( variable.get(), g_interpolationEntry, IndexedIO::Int ) )
        {
            warn( "Unable to find interpolation for Primitive Variable \"%s\" at location \"%s\".", name );
            continue;
        }
        int interpolationValue = 0;
        variable->read( g_interpolationEntry, interpolationValue );
        // A damaged file can hold any number here; the host itself refuses
        // to load such a variable.
        if( interpolationValue < TamrelScene::PrimitiveVariable::Invalid ||
            interpolationValue > TamrelScene::PrimitiveVariable::FaceVarying )
        {
            warn( "Invalid interpolation for Primitive Variable \"%s\" at location \"%s\".", name );
            continue;
        }
        const TfToken interpolation =
            PrimitiveAlgo::toUSD( static_cast<TamrelScene::PrimitiveVariable::Interpolation>( interpolationValue ) );

        const Tamrel::ConstIndexedIOPtr data = variable->subdirectory( g_dataEntry, IndexedIO::NullIfMissing );
        if( !hasValue( data.get(), g_typeEntry, IndexedIO::String ) )
        {
            warn( "Unable to find data type for Primitive Variable \"%s\" at location \"%s\".", name );
            continue;
        }
        std::string dataTypeName;
        data->read( g_typeEntry, dataTypeName );

        int interpretation = -1;
        const Tamrel::ConstIndexedIOPtr members = data->subdirectory( g_dataEntry, IndexedIO::NullIfMissing );
        if( hasValue( members.get(), g_interpretationEntry, IndexedIO::Int ) )
        {
            members->read( g_interpretationEntry, interpretation );
        }

        // The type declared for the variable's own data, as a generic
        // primvar gets it; invalid when the data has no USD form.
        auto declaredType = [&]() -> SdfValueTypeName
        {
            const Tamrel::ObjectPtr object = Tamrel::Object::create( dataTypeName );
            auto *hostData = Tamrel::runTimeCast<Tamrel::Data>( object.get() );
            if( !hostData )
            {
                return SdfValueTypeName();
            }
            if( interpretation >= Tamrel::GeometricData::None && interpretation <= Tamrel::GeometricData::UV )
            {
                Tamrel::setGeometricInterpretation(
                    hostData, static_cast<Tamrel::GeometricData::Interpretation>( interpretation ) );
            }
            try
            {
                return DataAlgo::valueTypeName( hostData );
            }
            catch( const Tamrel::Exception & )
            {
                // Host data the value conversion does not know (compound
                // data, abstract bases): like data that is no data at all.
                return SdfValueTypeName();
            }
        };

        TfToken attributeName;
        SdfValueTypeName typeName;
        bool custom = false;
        // Served expanded, one per point, so without indices of its own.
        bool indexable = true;
        if( hostName == "P" )
        {
            attributeName = UsdGeomTokens->points;
            typeName = SdfValueTypeNames->Point3fArray;
        }
        else if( hostName == "N" )
        {
            attributeName = UsdGeomTokens->normals;
            typeName = SdfValueTypeNames->Normal3fArray;
        }
        else if( hostName == "uv" )
        {
            attributeName = g_primvarsSt;
            typeName = SdfValueTypeNames->TexCoord2fArray;
        }
        else if( primType == SceneCacheValues::primTypeNames().points &&
                 ( hostName == UsdGeomTokens->velocities.GetString() ||
                   hostName == UsdGeomTokens->accelerations.GetString() ) )
        {
            attributeName = TfToken( hostName );
            typeName = SdfValueTypeNames->Vector3fArray;
        }
        else if( primType == SceneCacheValues::primTypeNames().points && hostName == SceneCacheValues::g_idsVariable )
        {
            // The schema's own ids, as USD's points hold them.
            attributeName = UsdGeomTokens->ids;
            typeName = SdfValueTypeNames->Int64Array;
            indexable = false;
        }
        else
        {
            if( hostName == "width" )
            {
                attributeName = UsdGeomTokens->widths;
                custom = primType == SceneCacheValues::primTypeNames().mesh;
            }
            else if( hostName == "Cs" )
            {
                attributeName = UsdGeomTokens->primvarsDisplayColor;
            }
            else
            {
                attributeName = genericPrimvarName( hostName );
            }
            typeName = declaredType();
            if( !typeName )
            {
                warn( "Unable to find USD data type for Primitive Variable \"%s\" at location \"%s\".", name );
                continue;
            }
            // Widths and display colours are arrays in every schema: a
            // constant single value is served as an array of one.
            if( ( hostName == "width" || hostName == "Cs" ) && !typeName.IsArray() )
            {
                typeName = typeName.GetArrayType();
            }
        }

        // The values are read under the name the variable has in the host.
        TfToken source;
        if( !ValidNames::isValidPropertyName( attributeName.GetString() ) )
        {
            source = attributeName;
            attributeName =
                TfToken( ValidNames::distinctName( ValidNames::validPropertyName( attributeName.GetString() ), used ) );
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_primVarsContext,
                         boost::format( "Primitive Variable \"%s\" at location \"%s\" has no valid USD property "
                                        "name; it is presented as \"%s\"." ) %
                             hostName % primPath.GetString() % attributeName.GetString() );
        }

        const std::vector<double> keys = variableKeys( name );
        const Attribute attribute{ typeName, SdfVariabilityVarying, VtValue(), &interpolation, custom, &keys };
        addProperty( primPath, attributeName, attribute, source );
        if( indexable && variable->hasEntry( g_indicesEntry ) )
        {
            const Attribute indices{
                SdfValueTypeNames->IntArray, SdfVariabilityVarying, VtValue(), &interpolation, custom, &keys };
            addProperty( primPath, TfToken( attributeName.GetString() + g_indicesSuffix ), indices,
                         source.IsEmpty() ? TfToken() : TfToken( source.GetString() + g_indicesSuffix ) );
        }
    }
}

void Job::addReference( const ConstSceneInterfacePtr &location, SceneCacheRecords::Extra &link )
{
    using TamrelScene::LinkedScene;
    const Tamrel::ConstObjectPtr fileNameAttribute = location->readAttribute( LinkedScene::fileNameLinkAttribute, 0 );
    const auto *fileName = Tamrel::runTimeCast<const Tamrel::StringData>( fileNameAttribute.get() );
    const Tamrel::ConstObjectPtr rootAttribute = location->readAttribute( LinkedScene::rootLinkAttribute, 0 );
    const auto *root = Tamrel::runTimeCast<const Tamrel::InternedStringVectorData>( rootAttribute.get() );
    if( !fileName || !root )
    {
        return;
    }

    VtArray<GfVec2d> times;
    VtArray<GfVec2d> active;
    const auto *sampled = Tamrel::runTimeCast<const TamrelScene::SampledSceneInterface>( location.get() );
    const std::size_t numSamples = sampled ? sampled->numAttributeSamples( LinkedScene::timeLinkAttribute ) : 0;
    if( numSamples )
    {
        // The second time of each pair is a time code of the linked file's
        // layer, which counts in the linked file's own frames: USD does not
        // scale clip times.
        const double linkedFps = linkedFrameRate( fileName->readable() );
        active.push_back(
            GfVec2d( m_store.frameOf( sampled->attributeSampleTime( LinkedScene::timeLinkAttribute, 0 ) ), 0.0 ) );
        times.reserve( numSamples );
        for( std::size_t i = 0; i < numSamples; ++i )
        {
            const double t = sampled->attributeSampleTime( LinkedScene::timeLinkAttribute, i );
            const Tamrel::ConstObjectPtr v = location->readAttribute( LinkedScene::timeLinkAttribute, t );
            const auto *linkedTime = Tamrel::runTimeCast<const Tamrel::DoubleData>( v.get() );
            if( !linkedTime )
            {
                HostPath p;
                location->path( p );
                Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                             boost::format( "Time link sample at %s seconds of location \"%s\" is %s, not "
                                            "DoubleData; the sample is skipped." ) %
                                 t % hostPathText( p ) % ( v ? v->typeName() : "empty" ) );
                continue;
            }
            times.push_back(
                GfVec2d( m_store.frameOf( t ), TimeCodeAlgo::toTimeCodeValue( linkedTime->readable(), linkedFps ) ) );
        }
    }

    // The linked file's layer presents its locations under their internal
    // names, so the path into it is built with the same names.
    SdfPath primPath = SdfPath::AbsoluteRootPath().AppendChild( SceneCacheDataAlgo::internalRootNameToken() );
    for( const auto &n : root->readable() )
    {
        primPath = primPath.AppendChild( TfToken( primName( n ) ) );
    }

    SdfReferenceListOp references;
    references.SetPrependedItems( { SdfReference( fileName->readable(), primPath, SdfLayerOffset( 0.0, 1.0 ) ) } );
    link.references = VtValue::Take( references );
    addValueClip( link, times, active, fileName->readable(), primPath.GetString() );
}

void Job::addValueClip( SceneCacheRecords::Extra &link, const VtArray<GfVec2d> &times, const VtArray<GfVec2d> &active,
                        const std::string &assetPath, const std::string &primPath )
{
    if( times.empty() )
    {
        return;
    }
    VtDictionary clip;
    clip[UsdClipsAPIInfoKeys->primPath] = VtValue( primPath );
    clip[UsdClipsAPIInfoKeys->assetPaths] = VtValue( VtArray<SdfAssetPath>( 1, SdfAssetPath( assetPath ) ) );
    clip[UsdClipsAPIInfoKeys->times] = VtValue( times );
    clip[UsdClipsAPIInfoKeys->active] = VtValue( active );
    VtDictionary clips;
    clips[UsdClipsAPISetNames->default_] = VtValue::Take( clip );
    link.clips = VtValue::Take( clips );
}

double Job::linkedFrameRate( const std::string &fileName )
{
    {
        std::lock_guard<std::mutex> lock( m_reading.linkedFrameRatesMutex );
        const auto known = m_reading.linkedFrameRates.find( fileName );
        if( known != m_reading.linkedFrameRates.end() )
        {
            return known->second;
        }
    }
    // Found as USD finds the reference's layer: relative to this one.
    ArResolver &resolver = ArGetResolver();
    const std::string resolved =
        resolver.Resolve( resolver.CreateIdentifier( fileName, ArResolvedPath( m_reading.filePath ) ) ).GetPathString();
    double fps = m_store.fps();
    try
    {
        const Tamrel::ConstIndexedIOPtr io = IndexedIO::create( resolved, IndexedIO::rootPath, IndexedIO::Read );
        fps = fileFrameRate( *io, resolved );
    }
    catch( const std::exception &e )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Cannot read the frame rate of the linked file \"%s\" (%s); its times are taken "
                                    "at %s frames per second." ) %
                         fileName % e.what() % fps );
    }
    std::lock_guard<std::mutex> lock( m_reading.linkedFrameRatesMutex );
    return m_reading.linkedFrameRates.emplace( fileName, fps ).first->second;
}

// The walk of one cache: its jobs, then the assembly of what they read.
class Walk
{
  public:
    Walk( const std::string &filePath, SceneCacheDataStore &store );

    void run();

  private:
    // Replays what a reading left to be said, as it would have been said
    // had one thread read everything in order.
    void say( const Messages &messages );
    void assemble( Job &root );
    void addRoot( const Up &root );
    // The collections of the top-level location at `primPath`, from the
    // tags found at it and below it, added to `layout` and `extra`.
    void addCollections( const SdfPath &primPath, SceneCacheRecords::Layout &layout, SceneCacheRecords::Extra &extra );
    // The numbers in the records of a job's layout and key set.
    std::uint32_t layoutOf( Job &job, std::uint32_t layout );
    std::uint32_t keySetOf( Job &job, std::uint32_t keySet );

    SceneCacheDataStore &m_store;
    SceneCacheRecords &m_records;
    const std::string m_filePath;
    // The store of the file the scene was opened from, for the header, the
    // frame range and the metadata of objects.
    Tamrel::ConstIndexedIOPtr m_sceneio;
    // The records of the root's children.
    std::uint32_t m_topFirst = 0;
    std::uint32_t m_topCount = 0;
    // Tag name to the prims carrying it, for the top-level location being
    // assembled.
    std::map<std::string, std::vector<SdfPath>> m_setsMap;
    // What each job's numbers are in the records.
    std::unordered_map<const Job *, std::vector<std::uint32_t>> m_layouts;
    std::unordered_map<const Job *, std::vector<std::uint32_t>> m_keySets;
};

Walk::Walk( const std::string &filePath, SceneCacheDataStore &store )
    : m_store( store ), m_records( store.records() ), m_filePath( filePath )
{
    m_store.setFileName( filePath );
    const ConstSceneInterfacePtr scene = TamrelScene::SharedSceneInterfaces::get( filePath );
    m_store.setScene( scene );
    // Everything is read from the one file the scene opened: a file
    // replaced meanwhile is another file, and reading it by name could mix
    // the two.
    if( const auto *sceneCache = Tamrel::runTimeCast<const TamrelScene::SceneCache>( scene.get() ) )
    {
        m_sceneio = sceneCache->indexedIO();
    }
    if( !m_sceneio )
    {
        m_sceneio = IndexedIO::create( filePath, IndexedIO::rootPath, IndexedIO::Read );
    }
}

void Walk::run()
{
    m_store.setFps( fileFrameRate( *m_sceneio, m_filePath ) );
    Reading reading( m_store, m_filePath, m_sceneio );
    Job root( reading, m_store.scene() );
    {
        const HoldingMessages holding;
        root.run();
        reading.dispatcher.Wait();
        acquireFinishedTasks( reading.dispatcher );
        root.awaitResults();
    }
    assemble( root );
    m_store.finish();
}

void Walk::say( const Messages &messages )
{
    for( const Message &m : messages )
    {
        if( m.note )
        {
            m_store.notPresented( m.text );
        }
        else
        {
            Tamrel::msg( m.level, m.context, m.text );
        }
    }
}

std::uint32_t Walk::layoutOf( Job &job, std::uint32_t layout )
{
    std::vector<std::uint32_t> &known = m_layouts[&job];
    if( known.empty() )
    {
        known.assign( job.layouts.size(), SceneCacheRecords::g_none );
    }
    if( known[layout] == SceneCacheRecords::g_none )
    {
        known[layout] = m_records.layout( SceneCacheRecords::Layout( job.layouts[layout] ) );
    }
    return known[layout];
}

std::uint32_t Walk::keySetOf( Job &job, std::uint32_t keySet )
{
    std::vector<std::uint32_t> &known = m_keySets[&job];
    if( known.empty() )
    {
        known.assign( job.keySets.size(), SceneCacheRecords::g_none );
    }
    if( known[keySet] == SceneCacheRecords::g_none )
    {
        known[keySet] = m_records.keySet( job.keySets[keySet] );
    }
    return known[keySet];
}

void Walk::assemble( Job &root )
{
    // The locations whose children are being assembled.
    struct Frame
    {
        std::uint32_t record;
        std::uint32_t firstChild;
        std::uint32_t nextChild;
    };
    std::vector<Frame> frames;
    // The jobs whose events are being assembled: a job's job stands where
    // its events go.
    std::vector<std::pair<Job *, std::size_t>> jobs = { { &root, 0 } };
    std::vector<std::uint32_t> keySets;
    while( !jobs.empty() )
    {
        Job &job = *jobs.back().first;
        if( jobs.back().second == job.events.size() )
        {
            jobs.pop_back();
            continue;
        }
        const Event event = job.events[jobs.back().second++];
        switch( event.type )
        {
        case Event::Chunk:
            jobs.emplace_back( job.chunks[event.index].get(), 0 );
            break;
        case Event::Failure:
            say( job.failureMessages );
            std::rethrow_exception( job.failure );
        case Event::Down:
        {
            const Down &down = job.downs[event.index];
            say( down.messages );
            const std::uint32_t record =
                frames.empty() ? SceneCacheRecords::g_none : frames.back().firstChild + frames.back().nextChild++;
            const std::size_t count = down.linked ? 0 : down.childPaths->size();
            const std::uint32_t first = m_records.addLocations( count );
            for( std::size_t i = 0; i < count; ++i )
            {
                m_records.location( first + static_cast<std::uint32_t>( i ) ).path = ( *down.childPaths )[i];
            }
            if( record == SceneCacheRecords::g_none )
            {
                m_topFirst = first;
                m_topCount = static_cast<std::uint32_t>( count );
            }
            else
            {
                SceneCacheRecords::Location &location = m_records.location( record );
                location.firstChild = first;
                location.numChildren = static_cast<std::uint32_t>( count );
                if( location.path.GetPathElementCount() == 2 )
                {
                    m_setsMap.clear();
                }
            }
            frames.push_back( { record, first, 0 } );
            break;
        }
        case Event::Up:
        {
            Up &up = job.ups[event.index];
            const std::uint32_t record = frames.back().record;
            frames.pop_back();
            say( up.messages );
            if( record == SceneCacheRecords::g_none )
            {
                addRoot( up );
                break;
            }
            const SdfPath path = m_records.location( record ).path;
            for( std::uint32_t t = 0; t < up.numTags; ++t )
            {
                m_setsMap[job.tags[up.firstTag + t].string()].push_back( path );
            }
            std::uint32_t layout = layoutOf( job, up.layout );
            if( path.GetPathElementCount() == 2 )
            {
                SceneCacheRecords::Layout withCollections = job.layouts[up.layout];
                addCollections( path, withCollections, up.extra );
                withCollections.numTargets = static_cast<std::uint32_t>( up.extra.targets.size() );
                layout = m_records.layout( std::move( withCollections ) );
            }
            m_records.location( record ).layout = layout;
            keySets.clear();
            for( std::uint32_t k = 0; k < up.numKeySets; ++k )
            {
                keySets.push_back( keySetOf( job, job.keySetIds[up.firstKeySet + k] ) );
            }
            m_records.setKeySets( record, keySets );
            if( !up.extra.references.IsEmpty() || !up.extra.clips.IsEmpty() || !up.extra.targets.empty() )
            {
                m_records.setExtra( record, std::move( up.extra ) );
            }
            m_store.setHost( record, std::move( up.host ) );
            break;
        }
        }
    }
}

void Walk::addRoot( const Up &root )
{
    // The root's own data has no place on the pseudo-root. A link at the
    // root goes on the internal root prim, which stands for the root.
    SceneCacheDataStore::Spec spec;
    spec.specType = SdfSpecTypePseudoRoot;
    spec.fields.emplace_back( SdfFieldKeys->DefaultPrim, VtValue( SceneCacheDataAlgo::internalRootNameToken() ) );
    // Both, as USD's own layers have them: tools that show frames read
    // the frame rate, those that convert times the time-code rate.
    spec.fields.emplace_back( SdfFieldKeys->TimeCodesPerSecond, VtValue( m_store.fps() ) );
    spec.fields.emplace_back( SdfFieldKeys->FramesPerSecond, VtValue( m_store.fps() ) );

    // The frame range: every time of the file but the lone 0 of quantities
    // that do not change.
    float smallest = std::numeric_limits<float>::max();
    float largest = 0.0f;
    bool found = false;
    const Tamrel::ConstIndexedIOPtr times = m_sceneio->subdirectory( g_sampleTimesEntry, IndexedIO::NullIfMissing );
    if( times )
    {
        IndexedIO::EntryIDList ids;
        times->entryIds( ids );
        std::vector<double> values;
        for( const auto &id : ids )
        {
            if( !hasValue( times.get(), id, IndexedIO::DoubleArray ) )
            {
                continue;
            }
            times->readArray( id, values );
            if( values.size() == 1 && values[0] == 0.0 )
            {
                continue;
            }
            for( double t : values )
            {
                smallest = std::min( smallest, float( t ) );
                largest = std::max( largest, float( t ) );
                found = true;
            }
        }
    }
    spec.fields.emplace_back( SdfFieldKeys->StartTimeCode,
                              VtValue( found ? std::round( m_store.frameOf( smallest ) ) : 0.0 ) );
    spec.fields.emplace_back( SdfFieldKeys->EndTimeCode,
                              VtValue( found ? std::round( m_store.frameOf( largest ) ) : 0.0 ) );
    spec.fields.emplace_back( SdfChildrenKeys->PrimChildren,
                              VtValue( std::vector<TfToken>{ SceneCacheDataAlgo::internalRootNameToken() } ) );

    SceneCacheDataStore::Spec internalRoot;
    internalRoot.specType = SdfSpecTypePrim;
    if( !root.extra.references.IsEmpty() )
    {
        internalRoot.fields.emplace_back( SdfFieldKeys->References, root.extra.references );
    }
    if( !root.extra.clips.IsEmpty() )
    {
        internalRoot.fields.emplace_back( UsdTokens->clips, root.extra.clips );
    }
    internalRoot.fields.emplace_back( SdfFieldKeys->Specifier, VtValue( SdfSpecifierDef ) );
    internalRoot.fields.emplace_back( SdfFieldKeys->TypeName, VtValue( SceneCacheValues::primTypeNames().xform ) );
    std::vector<TfToken> children;
    children.reserve( m_topCount );
    for( std::uint32_t i = 0; i < m_topCount; ++i )
    {
        children.push_back( m_records.location( m_topFirst + i ).path.GetNameToken() );
    }
    internalRoot.fields.emplace_back( SdfChildrenKeys->PrimChildren, VtValue::Take( children ) );
    m_store.storeSpec( SdfPath::AbsoluteRootPath().AppendChild( SceneCacheDataAlgo::internalRootNameToken() ),
                       std::move( internalRoot ) );
    m_store.storeSpec( SdfPath::AbsoluteRootPath(), std::move( spec ) );
}

void Walk::addCollections( const SdfPath &primPath, SceneCacheRecords::Layout &layout, SceneCacheRecords::Extra &extra )
{
    // One collection per tag, under the tag's internal name. Names that
    // still are no identifiers are made valid (as the USD scene does for the
    // sets it writes); tags that then meet share one collection.
    std::vector<std::pair<std::string, std::vector<SdfPath>>> collections;
    for( const auto &tag : m_setsMap )
    {
        const std::string internal = SceneCacheDataAlgo::toInternalName( InternedString( tag.first ) );
        const std::string name = ValidNames::validPropertyName( internal );
        if( name != internal )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                         boost::format( "Tag \"%s\" below \"%s\" has no valid USD collection name; it is presented "
                                        "as \"%s\"." ) %
                             tag.first % primPath.GetString() % name );
            m_store.notPresented(
                ( boost::format( "the name of the tag \"%s\" below \"%s\"" ) % tag.first % primPath.GetString() )
                    .str() );
        }
        auto it = std::find_if( collections.begin(), collections.end(),
                                [&name]( const auto &c ) { return c.first == name; } );
        if( it == collections.end() )
        {
            collections.emplace_back( name, tag.second );
            continue;
        }
        for( const SdfPath &p : tag.second )
        {
            if( std::find( it->second.begin(), it->second.end(), p ) == it->second.end() )
            {
                it->second.push_back( p );
            }
        }
    }

    std::vector<TfToken> apiSchemas;
    for( const auto &c : collections )
    {
        apiSchemas.emplace_back( "CollectionAPI:" + c.first );
        layout.properties.push_back( attributeProperty( TfToken( "collection:" + c.first + ":" + g_expansionRule ),
                                                        SdfValueTypeNames->Token, SdfVariabilityUniform,
                                                        VtValue( UsdTokens->explicitOnly ), nullptr, false ) );
        // The targets are in the list op only, as USD's own layers hold
        // them: a list of target children would name specs that do not
        // exist, which namespace edits (renaming the prim) would then try to
        // move. The names are the layout's, shared by every top-level
        // location with the same tags; the targets are the location's own.
        SdfPathListOp includes;
        includes.SetExplicitItems( c.second );
        SceneCacheRecords::Property relationship;
        relationship.name = TfToken( "collection:" + c.first + ":" + g_includes );
        relationship.specType = SdfSpecTypeRelationship;
        relationship.variability = VtValue( SdfVariabilityUniform );
        relationship.targetsSlot = static_cast<int>( extra.targets.size() );
        extra.targets.emplace_back( includes );
        layout.properties.push_back( std::move( relationship ) );
    }
    SdfTokenListOp apiSchemasListOp;
    apiSchemasListOp.SetPrependedItems( apiSchemas );
    layout.apiSchemas = VtValue::Take( apiSchemasListOp );
}

} // namespace

void SceneCacheReader::read( const std::string &filePath, SceneCacheDataStore &store )
{
    Walk( filePath, store ).run();
}
