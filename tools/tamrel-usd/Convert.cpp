#include "Convert.h"

#include "Diagnostics.h"
#include "OutputFile.h"
#include "ProgressBar.h"
#include "ReadAhead.h"
#include "SceneFiles.h"
#include "SceneWalk.h"
#include "Text.h"
#include "ToolError.h"

#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/MurmurHash.h"
#include "Tamrel/PathMatcher.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/SampledSceneInterface.h"
#include "TamrelScene/SceneCache.h"

#include "TamrelUSD/TimeCodeAlgo.h"
#include "TamrelUSD/USDScene.h"

#include <pxr/base/work/threadLimits.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/stagePopulationMask.h>
#include <pxr/usd/usdGeom/metrics.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <unistd.h>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSDTool;
using TamrelScene::SceneInterface;
using Name = SceneInterface::Name;
using NameList = SceneInterface::NameList;

namespace
{

const std::string g_objectTypeTagPrefix = "ObjectType:";

// The window of the reading ahead: units per thread of the pool, at most
// so many in all, and the bytes the units read and not yet written may
// hold before the pool waits for the writer (a unit the writer reaches
// unread it reads itself). Small meshes are a few kilobytes a unit; a
// window of large ones is held to the budget.
constexpr std::size_t g_unitsAheadPerThread = 64;
constexpr std::size_t g_maxUnitsAhead = 4096;
constexpr std::size_t g_bytesAhead = 128u << 20;

bool parseNumber( const std::string &text, double &value )
{
    if( text.empty() )
    {
        return false;
    }
    char *end = nullptr;
    value = std::strtod( text.c_str(), &end );
    return end == text.c_str() + text.size() && std::isfinite( value );
}

// The times each quantity is copied at: a fixed list, or, for a sampled
// source without one, the quantity's own samples.
struct TimePlan
{
    bool ownSamples = false;
    std::vector<double> times;
};

struct Destination
{
    TamrelScene::SceneInterfacePtr root;
    // Set for scene caches, which report write failures only when closed.
    TamrelScene::SceneCachePtr cache;
    // Set for USD files, whose timing and metadata are set here, on the
    // layer the scene writes.
    TamrelUSD::USDScenePtr scene;
};

// The output's root. Scene caches and USD stages are made here rather than
// through the registry, so that they get the source's frame rate: the host
// times of the copy then land on the same frames.
Destination createDestination( const std::string &fileName, double framesPerSecond )
{
    Destination destination;
    const std::string extension = SceneFiles::extension( fileName );
    if( SceneFiles::isUsdExtension( extension ) )
    {
        // Opened by its name, the scene authors its layer through Sdf: no
        // stage recomposes as the locations are added.
        try
        {
            destination.scene = new TamrelUSD::USDScene( fileName, Tamrel::IndexedIO::Write );
        }
        catch( const std::exception & )
        {
            throw Failure( "USD cannot create the file" );
        }
        const SdfLayerHandle layer = destination.scene->rootLayer();
        layer->SetTimeCodesPerSecond( framesPerSecond );
        layer->SetFramesPerSecond( framesPerSecond );
        destination.root = destination.scene;
    }
    else if( extension == ".scc" || extension == ".lscc" )
    {
        destination.cache = new TamrelScene::SceneCache( fileName, Tamrel::IndexedIO::Write );
        destination.cache->setFrameRate( static_cast<float>( framesPerSecond ) );
        destination.root = extension == ".scc" ? TamrelScene::SceneInterfacePtr( destination.cache )
                                               : TamrelScene::SceneInterfacePtr( new TamrelScene::LinkedScene(
                                                     TamrelScene::SceneInterfacePtr( destination.cache ) ) );
    }
    else
    {
        destination.root = SceneInterface::create( fileName, Tamrel::IndexedIO::Write );
    }
    return destination;
}

std::string joined( const NameList &names )
{
    std::string result;
    for( const Name &name : names )
    {
        result += ( result.empty() ? "" : ", " ) + name.string();
    }
    return result;
}

// What the copy reads of one location over a run of the plan's times (all
// of a location's own samples, for a sampled source), and writes in the
// order it lists. Made by the walk, read on any thread, written on one.
struct Unit
{
    // The quantities a unit writes.
    enum Quantity
    {
        Object,
        Transform,
        Bound,
        Attribute,
    };

    // One value to write. At the plan's times, a value is kept only where
    // it differs from the location's value at the first time (by the
    // scene's hash for objects, transforms and bounds, by comparison for
    // attributes), and `timeIndex` says where; the writer knows the first
    // value and writes it where nothing is kept. Samples are all kept.
    struct Value
    {
        Value( Quantity q, std::size_t a, std::size_t i, double t )
            : quantity( q ), attribute( a ), timeIndex( i ), time( t )
        {
        }

        Quantity quantity;
        // Of the location's attribute names, for attributes.
        std::size_t attribute = 0;
        std::size_t timeIndex = 0;
        double time = 0.0;
        Tamrel::ConstObjectPtr object;
        Imath::Box3d bound;
    };

    // Made by the walk.
    TamrelScene::ConstSceneInterfacePtr location;
    Name name;
    std::size_t depth = 0;
    // The times of the plan read: [beginTime, endTime).
    std::size_t beginTime = 0;
    std::size_t endTime = 0;
    bool first = true;
    bool last = true;
    // The walk failed at this location: opening it or listing its children.
    std::exception_ptr walkError;

    // Read.
    std::exception_ptr error;
    std::vector<Diagnostics::Message> messages;
    // The location's own samples were read, not the plan's times.
    bool samples = false;
    bool hasObject = false;
    bool hasBound = false;
    NameList attributes;
    std::vector<Value> values;
    // The location's own tags (read with its last unit) and sets (with its
    // first; written once its descendants are, so that the members exist).
    NameList tags;
    std::vector<std::pair<Name, Tamrel::PathMatcher>> sets;
};

// The reading of units: all the copy asks of the source, on any thread.
class UnitReader
{
  public:
    UnitReader( const TimePlan &plan, const SceneFiles::Source &source, bool destinationIsUsd )
        : m_plan( plan ), m_sourceIsUsd( source.stage != nullptr ), m_destinationIsUsd( destinationIsUsd )
    {
        // A stage's root holds no sets of its own: those it reports there
        // ("__cameras", "usd:pointInstancers") are computed from the prims'
        // types, and so are the tags of those names. The writers compute
        // them again from the objects written.
        if( m_sourceIsUsd )
        {
            m_computedTags = source.root->setNames( false );
        }
    }

    // A location's units: one for a sampled source's own samples, else one
    // per run of `g_timesPerUnit` of the plan's times, so that a location
    // sampled at millions of times is held a run at a time.
    std::size_t unitsPerLocation() const
    {
        return m_plan.ownSamples ? 1 : ( m_plan.times.size() + g_timesPerUnit - 1 ) / g_timesPerUnit;
    }

    void timesOfUnit( std::size_t index, Unit &unit ) const
    {
        unit.beginTime = index * g_timesPerUnit;
        unit.endTime = std::min( m_plan.times.size(), unit.beginTime + g_timesPerUnit );
        unit.first = index == 0;
        unit.last = index + 1 == unitsPerLocation();
    }

    // Never throws: what goes wrong is kept in the unit, and raised when the
    // writer gets there, as a serial copy would have raised it.
    void read( Unit &unit ) const
    {
        if( unit.walkError )
        {
            return;
        }
        const Diagnostics::Deferred deferred( unit.messages );
        try
        {
            const SceneInterface &source = *unit.location;
            const bool isRoot = unit.depth == 0;
            const auto *sampled = Tamrel::runTimeCast<const TamrelScene::SampledSceneInterface>( &source );
            unit.hasObject = !isRoot && source.hasObject();
            unit.hasBound = source.hasBound();
            source.attributeNames( unit.attributes );
            filterRootAttributes( unit.attributes, isRoot, unit.first );
            unit.samples = m_plan.ownSamples && sampled;
            if( unit.samples )
            {
                readSamples( *sampled, unit );
            }
            else
            {
                readAtTimes( source, unit );
            }
            if( unit.first )
            {
                readSets( source, isRoot, unit );
            }
            if( unit.last )
            {
                readTags( source, unit );
            }
        }
        catch( ... )
        {
            unit.error = std::current_exception();
        }
        unit.location.reset();
    }

    // What a read unit holds, roughly: the budget of the reading ahead.
    static std::size_t bytes( const Unit &unit )
    {
        std::size_t result = sizeof( Unit ) + unit.values.size() * sizeof( Unit::Value );
        for( const Unit::Value &value : unit.values )
        {
            result += value.object ? value.object->memoryUsage() : 0;
        }
        return result;
    }

  private:
    static constexpr std::size_t g_timesPerUnit = 64;

    // Each quantity at each time of the unit, where it differs from the
    // first time's: the scene's hashes say so for transforms, bounds and
    // objects without reading them, and attributes are compared.
    void readAtTimes( const SceneInterface &source, Unit &unit ) const
    {
        const std::vector<double> &times = m_plan.times;
        const bool isRoot = unit.depth == 0;
        const Tamrel::MurmurHash noHash;
        const Tamrel::MurmurHash objectHash =
            unit.hasObject ? hashAt( source, SceneInterface::ObjectHash, times.front() ) : noHash;
        const Tamrel::MurmurHash transformHash =
            isRoot ? noHash : hashAt( source, SceneInterface::TransformHash, times.front() );
        const Tamrel::MurmurHash boundHash =
            unit.hasBound ? hashAt( source, SceneInterface::BoundHash, times.front() ) : noHash;
        std::vector<Tamrel::ConstObjectPtr> firstAttributes;
        if( unit.beginTime > 0 )
        {
            for( const Name &name : unit.attributes )
            {
                firstAttributes.push_back( source.readAttribute( name, times.front() ) );
            }
        }

        for( std::size_t i = unit.beginTime; i < unit.endTime; ++i )
        {
            const double time = times[i];
            // The object first: it gives the location the kind that can
            // hold a bound.
            if( unit.hasObject && ( i == 0 || !( hashAt( source, SceneInterface::ObjectHash, time ) == objectHash ) ) )
            {
                Unit::Value value( Unit::Object, 0, i, time );
                value.object = source.readObject( time );
                unit.values.push_back( std::move( value ) );
            }
            if( !isRoot && ( i == 0 || !( hashAt( source, SceneInterface::TransformHash, time ) == transformHash ) ) )
            {
                Unit::Value value( Unit::Transform, 0, i, time );
                value.object = source.readTransform( time );
                unit.values.push_back( std::move( value ) );
            }
            if( unit.hasBound && ( i == 0 || !( hashAt( source, SceneInterface::BoundHash, time ) == boundHash ) ) )
            {
                Unit::Value value( Unit::Bound, 0, i, time );
                value.bound = source.readBound( time );
                unit.values.push_back( std::move( value ) );
            }
            for( std::size_t a = 0; a < unit.attributes.size(); ++a )
            {
                Tamrel::ConstObjectPtr attribute = source.readAttribute( unit.attributes[a], time );
                if( i == 0 )
                {
                    firstAttributes.push_back( attribute );
                }
                else if( sameValue( firstAttributes[a].get(), attribute.get() ) )
                {
                    continue;
                }
                Unit::Value value( Unit::Attribute, a, i, time );
                value.object = std::move( attribute );
                unit.values.push_back( std::move( value ) );
            }
        }
    }

    // Values are the same when their hashes are, which hash their bits:
    // -0.0 after 0.0 is a change (isEqualTo takes it for the same value),
    // and a NaN held at every time is one value (isEqualTo never takes it
    // for itself).
    static bool sameValue( const Tamrel::Object *a, const Tamrel::Object *b )
    {
        return a == b || ( a && b && a->hash() == b->hash() );
    }

    static Tamrel::MurmurHash hashAt( const SceneInterface &source, SceneInterface::HashType type, double time )
    {
        Tamrel::MurmurHash h;
        source.hash( type, time, h );
        return h;
    }

    void readSamples( const TamrelScene::SampledSceneInterface &source, Unit &unit ) const
    {
        const auto add = [&unit]( Unit::Quantity quantity, std::size_t attribute, double time )
        {
            unit.values.emplace_back( quantity, attribute, 0, time );
            return &unit.values.back();
        };
        if( unit.hasObject )
        {
            for( std::size_t i = 0, n = source.numObjectSamples(); i < n; ++i )
            {
                const double time = source.objectSampleTime( i );
                add( Unit::Object, 0, time )->object = source.readObject( time );
            }
        }
        if( unit.depth > 0 )
        {
            for( std::size_t i = 0, n = source.numTransformSamples(); i < n; ++i )
            {
                const double time = source.transformSampleTime( i );
                add( Unit::Transform, 0, time )->object = source.readTransform( time );
            }
        }
        if( unit.hasBound )
        {
            for( std::size_t i = 0, n = source.numBoundSamples(); i < n; ++i )
            {
                const double time = source.boundSampleTime( i );
                add( Unit::Bound, 0, time )->bound = source.readBound( time );
            }
        }
        for( std::size_t a = 0; a < unit.attributes.size(); ++a )
        {
            for( std::size_t i = 0, n = source.numAttributeSamples( unit.attributes[a] ); i < n; ++i )
            {
                const double time = source.attributeSampleTime( unit.attributes[a], i );
                add( Unit::Attribute, a, time )->object = source.readAttribute( unit.attributes[a], time );
            }
        }
    }

    void readSets( const SceneInterface &source, bool isRoot, Unit &unit ) const
    {
        if( isRoot && m_sourceIsUsd )
        {
            return;
        }
        for( const Name &name : source.setNames( false ) )
        {
            unit.sets.emplace_back( name, source.readSet( name, false ) );
        }
    }

    void readTags( const SceneInterface &source, Unit &unit ) const
    {
        source.readTags( unit.tags, SceneInterface::LocalTag );
        // Scene caches tag each location with its object's type; the
        // writers make those tags themselves, and they are not the scene's.
        unit.tags.erase( std::remove_if( unit.tags.begin(), unit.tags.end(),
                                         [this]( const Name &tag )
                                         {
                                             return tag.string().compare( 0, g_objectTypeTagPrefix.size(),
                                                                          g_objectTypeTagPrefix ) == 0 ||
                                                    std::find( m_computedTags.begin(), m_computedTags.end(), tag ) !=
                                                        m_computedTags.end();
                                         } ),
                         unit.tags.end() );
    }

    void filterRootAttributes( NameList &attributes, bool isRoot, bool warn ) const
    {
        if( isRoot && m_destinationIsUsd && !attributes.empty() )
        {
            if( warn )
            {
                Diagnostics::warning(
                    "the root location's attributes have no place in a USD file and are not written: " +
                    joined( attributes ) );
            }
            attributes.clear();
        }
    }

    const TimePlan &m_plan;
    bool m_sourceIsUsd;
    bool m_destinationIsUsd;
    NameList m_computedTags;
};

// The walk of the source, depth first, children in the scene's order, made
// into units one at a time (`ReadAhead`'s `make`). Only the locations from
// the root to the one reached are held, with their children's names, so that
// any number of locations, at any depth, can be walked without recursion.
class UnitWalk
{
  public:
    UnitWalk( const TamrelScene::ConstSceneInterfacePtr &root, const UnitReader &reader )
        : m_root( root ), m_reader( reader )
    {
    }

    bool make( Unit &unit )
    {
        if( m_current && m_nextUnit < m_reader.unitsPerLocation() )
        {
            fill( unit, m_current, m_currentName, m_currentDepth );
            return true;
        }
        if( m_failed )
        {
            return false;
        }
        try
        {
            if( !m_started )
            {
                m_started = true;
                enter( m_root, Name() );
                fill( unit, m_root, Name(), 0 );
                return true;
            }
            while( !m_levels.empty() )
            {
                Level &top = m_levels.back();
                if( top.next < top.children.size() )
                {
                    const Name name = top.children[top.next++];
                    m_pending = name;
                    TamrelScene::ConstSceneInterfacePtr child = top.location->child( name );
                    const std::size_t depth = m_levels.size();
                    enter( child, name );
                    fill( unit, child, name, depth );
                    return true;
                }
                m_levels.pop_back();
            }
            return false;
        }
        catch( ... )
        {
            // Raised where a serial walk would have raised it: at the
            // location being opened or listed.
            m_failed = true;
            m_current.reset();
            unit.walkError = std::current_exception();
            unit.name = m_pending;
            unit.depth = m_levels.size();
            return true;
        }
    }

  private:
    struct Level
    {
        TamrelScene::ConstSceneInterfacePtr location;
        NameList children;
        std::size_t next = 0;
    };

    void enter( const TamrelScene::ConstSceneInterfacePtr &location, const Name &name )
    {
        m_pending = name;
        Level level;
        level.location = location;
        location->childNames( level.children );
        m_levels.push_back( std::move( level ) );
        m_current = location;
        m_currentName = name;
        m_currentDepth = m_levels.size() - 1;
        m_nextUnit = 0;
    }

    void fill( Unit &unit, const TamrelScene::ConstSceneInterfacePtr &location, const Name &name, std::size_t depth )
    {
        unit.location = location;
        unit.name = name;
        unit.depth = depth;
        m_reader.timesOfUnit( m_nextUnit++, unit );
    }

    TamrelScene::ConstSceneInterfacePtr m_root;
    const UnitReader &m_reader;
    std::vector<Level> m_levels;
    bool m_started = false;
    bool m_failed = false;
    // The location whose units are being made.
    TamrelScene::ConstSceneInterfacePtr m_current;
    Name m_currentName;
    std::size_t m_currentDepth = 0;
    std::size_t m_nextUnit = 0;
    // The location being opened or listed, for errors: it is one level
    // below those held.
    Name m_pending;
};

// The writing of units into the output, in the order they come: the one
// thread that writes.
class UnitWriter
{
  public:
    UnitWriter( const TimePlan &plan, const Destination &destination )
        : m_plan( plan ), m_destination( destination ), m_destinationIsUsd( destination.scene != nullptr )
    {
    }

    // Called after each time of a location is done.
    std::function<void( std::size_t timesDone )> onTime;
    // Called after each location, its descendants and sets, is done.
    std::function<void()> onLocation;

    void write( Unit &unit )
    {
        if( unit.first )
        {
            while( m_stack.size() > unit.depth )
            {
                leave();
            }
            if( unit.depth )
            {
                m_path.push_back( unit.name );
            }
            if( unit.walkError )
            {
                std::rethrow_exception( unit.walkError );
            }
            enter( unit );
        }
        Diagnostics::report( unit.messages );
        if( unit.error )
        {
            std::rethrow_exception( unit.error );
        }
        Level &level = m_stack.back();
        if( unit.samples )
        {
            writeSamples( unit, level );
        }
        else
        {
            writeAtTimes( unit, level );
        }
        if( unit.last )
        {
            writeTags( unit, level );
        }
    }

    // Leaves every location still open.
    void finish()
    {
        while( !m_stack.empty() )
        {
            leave();
        }
    }

    // The path of the location being written, below the root.
    const SceneWalk::Path &path() const { return m_path; }

    double firstTime() const { return m_firstTime; }
    double lastTime() const { return m_lastTime; }

  private:
    // A quantity written at the plan's times: the value of the first time,
    // and whether it has varied yet. Until it does, it is written at the
    // first time only; once it does, at every time, the first value at
    // the times before that it held (by the scene's own account).
    struct Track
    {
        Tamrel::ConstObjectPtr first;
        Imath::Box3d firstBound;
        bool varying = false;
    };

    // An output location open for writing, with the names its children
    // were given there. USD files change names they cannot hold ("a b" and
    // "a.b" both become "a_b"): two locations written as one would lose one
    // of them.
    struct Level
    {
        TamrelScene::SceneInterfacePtr target;
        std::map<Name, Name> childrenMade;
        std::vector<std::pair<Name, Tamrel::PathMatcher>> sets;
        Track object;
        Track transform;
        Track bound;
        std::vector<Track> attributes;
    };

    void enter( Unit &unit )
    {
        Level level;
        if( unit.depth == 0 )
        {
            level.target = m_destination.root;
        }
        else
        {
            Level &parent = m_stack.back();
            level.target = parent.target->createChild( unit.name );
            const auto made = parent.childrenMade.emplace( level.target->name(), unit.name );
            if( !made.second )
            {
                throw Failure( "the locations " + Text::quoted( made.first->second.string() ) + " and " +
                               Text::quoted( unit.name.string() ) + " would both be written as " +
                               Text::quoted( level.target->name().string() ) + ", and one of them would be lost" );
            }
        }
        level.sets = std::move( unit.sets );
        m_stack.push_back( std::move( level ) );
    }

    void leave()
    {
        Level &level = m_stack.back();
        for( const auto &[name, set] : level.sets )
        {
            level.target->writeSet( name, set );
        }
        m_stack.pop_back();
        if( !m_path.empty() && m_stack.size() > 0 )
        {
            m_path.pop_back();
        }
        if( onLocation )
        {
            onLocation();
        }
    }

    void writeAtTimes( Unit &unit, Level &level )
    {
        if( unit.first )
        {
            level.attributes.resize( unit.attributes.size() );
        }
        SceneInterface &destination = *level.target;
        const bool isRoot = m_stack.size() == 1;
        std::size_t next = 0;
        for( std::size_t i = unit.beginTime; i < unit.endTime; ++i )
        {
            noteTime( m_plan.times[i] );
            // The values kept for this time, in the order read: object,
            // transform, bound, attributes.
            const auto kept = [&]( Unit::Quantity quantity, std::size_t attribute ) -> Unit::Value *
            {
                if( next < unit.values.size() && unit.values[next].timeIndex == i &&
                    unit.values[next].quantity == quantity && unit.values[next].attribute == attribute )
                {
                    return &unit.values[next++];
                }
                return nullptr;
            };
            if( unit.hasObject )
            {
                writeTracked( level.object, kept( Unit::Object, 0 ), i,
                              [&]( const Tamrel::ConstObjectPtr &object, const Imath::Box3d &, double t )
                              {
                                  if( object )
                                  {
                                      destination.writeObject( object.get(), t );
                                  }
                              } );
            }
            if( !isRoot )
            {
                writeTracked( level.transform, kept( Unit::Transform, 0 ), i,
                              [&]( const Tamrel::ConstObjectPtr &transform, const Imath::Box3d &, double t ) {
                                  destination.writeTransform( static_cast<const Tamrel::Data *>( transform.get() ), t );
                              } );
            }
            if( unit.hasBound )
            {
                writeTracked( level.bound, kept( Unit::Bound, 0 ), i,
                              [&]( const Tamrel::ConstObjectPtr &, const Imath::Box3d &bound, double t )
                              {
                                  if( !bound.isEmpty() )
                                  {
                                      destination.writeBound( bound, t );
                                  }
                              } );
            }
            for( std::size_t a = 0; a < unit.attributes.size(); ++a )
            {
                const Name &name = unit.attributes[a];
                writeTracked( level.attributes[a], kept( Unit::Attribute, a ), i,
                              [&]( const Tamrel::ConstObjectPtr &value, const Imath::Box3d &, double t )
                              {
                                  if( value )
                                  {
                                      destination.writeAttribute( name, value.get(), t );
                                  }
                              } );
            }
            if( onTime )
            {
                onTime( i + 1 );
            }
        }
        // What was kept and written is done with: the window's memory goes
        // back as the writing goes on.
        unit.values.clear();
    }

    // Writes a tracked quantity at the plan's time `i`: `kept` is its value
    // there when it differs from the first time's, else null.
    template<typename Write>
    void writeTracked( Track &track, Unit::Value *kept, std::size_t i, Write write )
    {
        if( i == 0 )
        {
            track.first = kept->object;
            track.firstBound = kept->bound;
            write( track.first, track.firstBound, m_plan.times[0] );
            return;
        }
        if( !kept )
        {
            if( track.varying )
            {
                write( track.first, track.firstBound, m_plan.times[i] );
            }
            return;
        }
        if( !track.varying )
        {
            // The first value held until now: written at those times too.
            track.varying = true;
            for( std::size_t j = 1; j < i; ++j )
            {
                write( track.first, track.firstBound, m_plan.times[j] );
            }
        }
        write( kept->object, kept->bound, m_plan.times[i] );
    }

    void writeSamples( Unit &unit, Level &level )
    {
        SceneInterface &destination = *level.target;
        for( const Unit::Value &value : unit.values )
        {
            const double time = noteTime( value.time );
            switch( value.quantity )
            {
            case Unit::Object:
                if( value.object )
                {
                    destination.writeObject( value.object.get(), time );
                }
                break;
            case Unit::Transform:
                destination.writeTransform( static_cast<const Tamrel::Data *>( value.object.get() ), time );
                break;
            case Unit::Bound:
                if( !value.bound.isEmpty() )
                {
                    destination.writeBound( value.bound, time );
                }
                break;
            case Unit::Attribute:
                if( value.object )
                {
                    destination.writeAttribute( unit.attributes[value.attribute], value.object.get(), time );
                }
                break;
            }
        }
        unit.values.clear();
    }

    void writeTags( const Unit &unit, Level &level )
    {
        if( unit.tags.empty() )
        {
            return;
        }
        if( m_stack.size() == 1 && m_destinationIsUsd )
        {
            Diagnostics::warning( "the root location's tags have no place in a USD file and are not written: " +
                                  joined( unit.tags ) );
            return;
        }
        level.target->writeTags( unit.tags );
    }

    double noteTime( double time )
    {
        m_firstTime = std::min( m_firstTime, time );
        m_lastTime = std::max( m_lastTime, time );
        return time;
    }

    const TimePlan &m_plan;
    const Destination &m_destination;
    bool m_destinationIsUsd;
    std::vector<Level> m_stack;
    SceneWalk::Path m_path;
    double m_firstTime = std::numeric_limits<double>::infinity();
    double m_lastTime = -std::numeric_limits<double>::infinity();
};

std::size_t countLocations( const SceneInterface &root )
{
    std::size_t count = 0;
    SceneWalk::walk( root,
                     [&]( const SceneInterface &, const SceneWalk::Path &, std::size_t )
                     {
                         ++count;
                         return SceneWalk::Descend::Yes;
                     } );
    return count;
}

// The times of the copy: those asked for (seconds, frames, a range of
// frames); else a scene cache's own samples, quantity by quantity; else the
// times a stage is copied at (`TimeCodeAlgo::timeCodesToWrite`).
TimePlan timePlan( const Convert::Options &options, const SceneFiles::Source &source )
{
    TimePlan plan;
    plan.times = options.times;
    for( const double frame : options.frames )
    {
        plan.times.push_back( frame / source.framesPerSecond );
    }
    const bool asked = !plan.times.empty() || options.frameRange;
    if( !asked && source.sampled )
    {
        plan.ownSamples = true;
        // Where a location the scene does not sample is read.
        plan.times = { 0.0 };
        return plan;
    }
    if( options.frameRange || !asked )
    {
        std::vector<double> codes;
        try
        {
            codes = TamrelUSD::TimeCodeAlgo::timeCodesToWrite( source.stage, options.frameRange );
        }
        catch( const Tamrel::InvalidArgumentException &e )
        {
            // A stage's authored range too long to copy: refused, never cut.
            throw Failure( "cannot convert " + Text::quoted( options.input ) + ": " + e.what() +
                           " (--frames chooses the frames to copy)" );
        }
        for( const double code : codes )
        {
            plan.times.push_back( code / source.framesPerSecond );
        }
    }
    std::sort( plan.times.begin(), plan.times.end() );
    plan.times.erase( std::unique( plan.times.begin(), plan.times.end() ), plan.times.end() );
    return plan;
}

// What a USD output says of itself in its layer's metadata. It is Y up,
// whatever the source was: the host's scenes are, and a Z-up stage is
// turned as it is read. From a USD source it keeps the units and the
// default prim, so that references to the output land where references to
// the source did. Set before the scene is closed, which fills in only what
// is left unset.
void carryStageMetadata( const SceneFiles::Source &source, const Destination &destination,
                         const Convert::Options &options )
{
    const SdfLayerHandle layer = destination.scene->rootLayer();
    layer->SetField( SdfPath::AbsoluteRootPath(), UsdGeomTokens->upAxis, VtValue( UsdGeomTokens->y ) );
    if( !source.stage )
    {
        return;
    }
    if( UsdGeomStageHasAuthoredMetersPerUnit( source.stage ) )
    {
        layer->SetField( SdfPath::AbsoluteRootPath(), UsdGeomTokens->metersPerUnit,
                         VtValue( UsdGeomGetStageMetersPerUnit( source.stage ) ) );
    }
    const SdfLayerHandle sourceLayer = source.stage->GetRootLayer();
    if( !sourceLayer->HasDefaultPrim() )
    {
        return;
    }
    const SdfPath path = sourceLayer->GetDefaultPrimAsPath();
    const UsdPrim prim = source.stage->GetDefaultPrim();
    if( prim && layer->GetPrimAtPath( path ) )
    {
        // A top-level prim by its name, as most files give it; a deeper
        // one by its path.
        layer->SetDefaultPrim( path.IsRootPrimPath() ? path.GetNameToken() : TfToken( path.GetString() ) );
        return;
    }
    std::string why = "there is no such prim";
    if( prim )
    {
        why = "it is not a location";
    }
    else if( !path.IsEmpty() && !source.stage->GetPopulationMask().Includes( path ) )
    {
        why = "it is outside the mask";
    }
    Diagnostics::warning( "the default prim " + Text::quoted( sourceLayer->GetDefaultPrim().GetString() ) + " of " +
                          Text::quoted( options.input ) + " is not written to " + Text::quoted( options.output ) +
                          " (" + why + ")" );
}

void checkWritable( const std::string &fileName )
{
    const std::string extension = SceneFiles::extension( fileName );
    const std::vector<std::string> writable = SceneInterface::supportedExtensions( Tamrel::IndexedIO::Write );
    if( std::find( writable.begin(), writable.end(), extension ) == writable.end() )
    {
        throw Failure( "cannot write " + Text::quoted( fileName ) + ": " +
                       ( extension.empty() ? "no file extension" : "unknown file type " + Text::quoted( extension ) ) +
                       " (writable: " + SceneFiles::extensionList( Tamrel::IndexedIO::Write ) + ")" );
    }
}

} // namespace

TamrelUSD::TimeCodeAlgo::FrameRange Convert::parseFrameRange( const std::string &text )
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while( true )
    {
        const std::size_t colon = text.find( ':', start );
        parts.push_back( text.substr( start, colon == std::string::npos ? std::string::npos : colon - start ) );
        if( colon == std::string::npos )
        {
            break;
        }
        start = colon + 1;
    }
    TamrelUSD::TimeCodeAlgo::FrameRange range;
    if( ( parts.size() != 2 && parts.size() != 3 ) || !parseNumber( parts[0], range.start ) ||
        !parseNumber( parts[1], range.end ) || ( parts.size() == 3 && !parseNumber( parts[2], range.step ) ) )
    {
        throw UsageError( "--frames takes START:END or START:END:STEP, not " + Text::quoted( text ) );
    }
    if( range.end < range.start )
    {
        throw UsageError( "--frames " + text + ": the end comes before the start" );
    }
    if( !( range.step > 0.0 ) )
    {
        throw UsageError( "--frames " + text + ": the step must be more than 0" );
    }
    // A guard against mistyped ranges, which would otherwise fill memory.
    const double count = TamrelUSD::TimeCodeAlgo::framesInRange( range.start, range.end, range.step );
    if( count > static_cast<double>( TamrelUSD::TimeCodeAlgo::g_maxFramesToWrite ) )
    {
        throw UsageError( "--frames " + text + " gives " + TamrelUSD::TimeCodeAlgo::frameText( count ) +
                          " frames, more than the " + std::to_string( TamrelUSD::TimeCodeAlgo::g_maxFramesToWrite ) +
                          " one run copies" );
    }
    return range;
}

void Convert::convert( const Options &options )
{
    checkWritable( options.output );
    OutputFile output( options.output, options.force );
    {
        std::error_code error;
        if( std::filesystem::equivalent( options.input, options.output, error ) )
        {
            throw Failure( "cannot convert " + Text::quoted( options.input ) + " onto itself" );
        }
    }
    const SceneFiles::Source source = SceneFiles::open( options.input, options.stage );
    const TimePlan plan = timePlan( options, source );

    const bool showProgress = !options.quiet && isatty( STDERR_FILENO );
    const std::size_t numLocations = showProgress ? countLocations( *source.root ) : 0;
    ProgressBar progress( std::cerr, showProgress, numLocations, plan.ownSamples ? 0 : plan.times.size() );
    // Messages start on a line of their own; the bar is drawn again after.
    struct ClearLine
    {
        explicit ClearLine( bool clear ) { Diagnostics::setClearLine( clear ); }
        ~ClearLine() { Diagnostics::setClearLine( false ); }
    } clearLine( showProgress );

    Diagnostics::ErrorCapture errors;
    try
    {
        Destination destination = createDestination( output.temporaryPath(), source.framesPerSecond );
        const UnitReader reader( plan, source, destination.scene != nullptr );
        UnitWalk walk( source.root, reader );
        UnitWriter writer( plan, destination );
        std::size_t locationsDone = 0;
        writer.onTime = [&]( std::size_t timesDone ) { progress.update( locationsDone, timesDone ); };
        writer.onLocation = [&] { progress.update( ++locationsDone ); };
        {
            // The locations are read ahead on the shared thread pool, as
            // many at once as USD's thread limit allows, while this thread
            // writes them in order; with one thread it reads them itself.
            const unsigned threads = WorkGetConcurrencyLimit();
            ReadAhead<Unit> readAhead(
                std::min<std::size_t>( g_unitsAheadPerThread * threads, g_maxUnitsAhead ), g_bytesAhead, threads - 1,
                [&walk]( Unit &unit ) { return walk.make( unit ); }, [&reader]( Unit &unit ) { reader.read( unit ); },
                &UnitReader::bytes );
            try
            {
                readAhead.forEach( [&writer]( Unit &unit ) { writer.write( unit ); } );
                writer.finish();
            }
            catch( const SceneWalk::LocationError & )
            {
                throw;
            }
            catch( const std::exception &e )
            {
                throw SceneWalk::LocationError( writer.path(), e.what() );
            }
        }
        progress.finish();
        // Scene caches write everything when closed, and say when that
        // fails; other formats write when their last location is released.
        if( destination.cache )
        {
            destination.cache->close();
        }
        if( destination.scene )
        {
            if( writer.firstTime() <= writer.lastTime() )
            {
                const SdfLayerHandle layer = destination.scene->rootLayer();
                layer->SetStartTimeCode(
                    TamrelUSD::TimeCodeAlgo::toTimeCodeValue( writer.firstTime(), source.framesPerSecond ) );
                layer->SetEndTimeCode(
                    TamrelUSD::TimeCodeAlgo::toTimeCodeValue( writer.lastTime(), source.framesPerSecond ) );
            }
            carryStageMetadata( source, destination, options );
        }
    }
    catch( const std::exception &e )
    {
        progress.finish();
        const auto *located = dynamic_cast<const SceneWalk::LocationError *>( &e );
        std::string reason = e.what();
        if( !errors.empty() )
        {
            reason += " (" + errors.summary() + ")";
        }
        errors.dismiss();
        throw Failure(
            "cannot convert " + Text::quoted( options.input ) + " to " + Text::quoted( options.output ) +
            ( located ? " at " + Text::quoted( Tamrel::PathMatcher::pathToString( located->path() ) ) : "" ) + ": " +
            reason );
    }
    // Errors posted while the copy was made, by reading (a damaged value of
    // a .usdc) or by writing (the layer's save): the copy is not whole.
    if( !errors.empty() )
    {
        const std::string reason = errors.summary();
        errors.dismiss();
        throw Failure( "cannot convert " + Text::quoted( options.input ) + " to " + Text::quoted( options.output ) +
                       ": " + reason );
    }
    output.commit();
}
