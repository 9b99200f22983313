#include "Convert.h"

#include "Diagnostics.h"
#include "OutputFile.h"
#include "ProgressBar.h"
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

#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/stagePopulationMask.h>
#include <pxr/usd/usdGeom/metrics.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <algorithm>
#include <charconv>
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

// `count` as written by hand: whole numbers in full (20000000, not
// 2e+07), others as the shortest text that reads back as them (a count of
// frames may be beyond any integer type: 1e+300).
std::string countText( double count )
{
    char buffer[400];
    const bool whole = std::abs( count ) < 1e15 && std::floor( count ) == count;
    const std::to_chars_result written =
        whole ? std::to_chars( buffer, buffer + sizeof( buffer ), count, std::chars_format::fixed )
              : std::to_chars( buffer, buffer + sizeof( buffer ), count );
    return std::string( buffer, written.ptr );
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

class Copier
{
  public:
    Copier( const TimePlan &plan, const SceneFiles::Source &source, bool destinationIsUsd )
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

    // Called after each time of a location is done.
    std::function<void( std::size_t timesDone )> onTime;

    void copy( const SceneInterface &source, SceneInterface &destination, bool isRoot )
    {
        const auto *sampled = Tamrel::runTimeCast<const TamrelScene::SampledSceneInterface>( &source );
        if( m_plan.ownSamples && sampled )
        {
            copySamples( *sampled, destination, isRoot );
        }
        else
        {
            copyAtTimes( source, destination, isRoot );
        }
        copyTags( source, destination, isRoot );
    }

    /// The sets stored at the location. Called once the location's
    /// descendants are written, so that the members exist.
    void copySets( const SceneInterface &source, SceneInterface &destination, bool isRoot )
    {
        if( isRoot && m_sourceIsUsd )
        {
            return;
        }
        for( const Name &name : source.setNames( false ) )
        {
            destination.writeSet( name, source.readSet( name, false ) );
        }
    }

    double firstTime() const { return m_firstTime; }
    double lastTime() const { return m_lastTime; }

  private:
    // Each quantity is written at every time of the plan, or once, at the
    // first, when it is the same at all of them: the scene's hashes say so
    // for transforms, bounds and objects without reading them, and
    // attributes are compared.
    void copyAtTimes( const SceneInterface &source, SceneInterface &destination, bool isRoot )
    {
        const std::vector<double> &times = m_plan.times;
        const bool hasObject = !isRoot && source.hasObject();
        const bool hasBound = source.hasBound();
        const bool constantObject = hasObject && constantOverTimes( source, SceneInterface::ObjectHash );
        const bool constantTransform = !isRoot && constantOverTimes( source, SceneInterface::TransformHash );
        const bool constantBound = hasBound && constantOverTimes( source, SceneInterface::BoundHash );

        NameList names;
        source.attributeNames( names );
        filterRootAttributes( names, isRoot );
        struct Attribute
        {
            Name name;
            std::vector<Tamrel::ConstObjectPtr> values;
            bool constant = true;
        };
        std::vector<Attribute> attributes;
        for( const Name &name : names )
        {
            Attribute a{ name, {}, true };
            for( double time : times )
            {
                a.values.push_back( source.readAttribute( name, time ) );
                const Tamrel::Object *first = a.values.front().get();
                const Tamrel::Object *last = a.values.back().get();
                a.constant = a.constant && ( first == last || ( first && last && first->isEqualTo( last ) ) );
            }
            attributes.push_back( std::move( a ) );
        }

        for( std::size_t i = 0; i < times.size(); ++i )
        {
            const double time = noteTime( times[i] );
            // The object first: it gives the location the kind that can
            // hold a bound.
            if( hasObject && ( i == 0 || !constantObject ) )
            {
                copyObject( source, destination, time );
            }
            if( !isRoot && ( i == 0 || !constantTransform ) )
            {
                destination.writeTransform( source.readTransform( time ).get(), time );
            }
            if( hasBound && ( i == 0 || !constantBound ) )
            {
                copyBound( source, destination, time );
            }
            for( const Attribute &a : attributes )
            {
                if( a.values[i] && ( i == 0 || !a.constant ) )
                {
                    destination.writeAttribute( a.name, a.values[i].get(), time );
                }
            }
            if( onTime )
            {
                onTime( i + 1 );
            }
        }
    }

    bool constantOverTimes( const SceneInterface &source, SceneInterface::HashType type ) const
    {
        Tamrel::MurmurHash first;
        source.hash( type, m_plan.times.front(), first );
        for( std::size_t i = 1; i < m_plan.times.size(); ++i )
        {
            Tamrel::MurmurHash h;
            source.hash( type, m_plan.times[i], h );
            if( !( h == first ) )
            {
                return false;
            }
        }
        return true;
    }

    void copySamples( const TamrelScene::SampledSceneInterface &source, SceneInterface &destination, bool isRoot )
    {
        if( !isRoot && source.hasObject() )
        {
            for( std::size_t i = 0, n = source.numObjectSamples(); i < n; ++i )
            {
                copyObject( source, destination, noteTime( source.objectSampleTime( i ) ) );
            }
        }
        if( !isRoot )
        {
            for( std::size_t i = 0, n = source.numTransformSamples(); i < n; ++i )
            {
                const double time = noteTime( source.transformSampleTime( i ) );
                destination.writeTransform( source.readTransform( time ).get(), time );
            }
        }
        if( source.hasBound() )
        {
            for( std::size_t i = 0, n = source.numBoundSamples(); i < n; ++i )
            {
                copyBound( source, destination, noteTime( source.boundSampleTime( i ) ) );
            }
        }
        NameList attributes;
        source.attributeNames( attributes );
        filterRootAttributes( attributes, isRoot );
        for( const Name &name : attributes )
        {
            for( std::size_t i = 0, n = source.numAttributeSamples( name ); i < n; ++i )
            {
                const double time = noteTime( source.attributeSampleTime( name, i ) );
                if( const Tamrel::ConstObjectPtr value = source.readAttribute( name, time ) )
                {
                    destination.writeAttribute( name, value.get(), time );
                }
            }
        }
    }

    static void copyObject( const SceneInterface &source, SceneInterface &destination, double time )
    {
        if( const Tamrel::ConstObjectPtr object = source.readObject( time ) )
        {
            destination.writeObject( object.get(), time );
        }
    }

    static void copyBound( const SceneInterface &source, SceneInterface &destination, double time )
    {
        const Imath::Box3d bound = source.readBound( time );
        if( !bound.isEmpty() )
        {
            destination.writeBound( bound, time );
        }
    }

    void copyTags( const SceneInterface &source, SceneInterface &destination, bool isRoot )
    {
        NameList tags;
        source.readTags( tags, SceneInterface::LocalTag );
        // Scene caches tag each location with its object's type; the
        // writers make those tags themselves, and they are not the scene's.
        tags.erase( std::remove_if( tags.begin(), tags.end(),
                                    [this]( const Name &tag )
                                    {
                                        return tag.string().compare( 0, g_objectTypeTagPrefix.size(),
                                                                     g_objectTypeTagPrefix ) == 0 ||
                                               std::find( m_computedTags.begin(), m_computedTags.end(), tag ) !=
                                                   m_computedTags.end();
                                    } ),
                    tags.end() );
        if( tags.empty() )
        {
            return;
        }
        if( isRoot && m_destinationIsUsd )
        {
            Diagnostics::warning( "the root location's tags have no place in a USD file and are not written: " +
                                  joined( tags ) );
            return;
        }
        destination.writeTags( tags );
    }

    void filterRootAttributes( NameList &attributes, bool isRoot ) const
    {
        if( isRoot && m_destinationIsUsd && !attributes.empty() )
        {
            Diagnostics::warning( "the root location's attributes have no place in a USD file and are not written: " +
                                  joined( attributes ) );
            attributes.clear();
        }
    }

    double noteTime( double time )
    {
        m_firstTime = std::min( m_firstTime, time );
        m_lastTime = std::max( m_lastTime, time );
        return time;
    }

    const TimePlan &m_plan;
    bool m_sourceIsUsd;
    bool m_destinationIsUsd;
    NameList m_computedTags;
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
        throw UsageError( "--frames " + text + " gives " + countText( count ) + " frames, more than the " +
                          std::to_string( TamrelUSD::TimeCodeAlgo::g_maxFramesToWrite ) + " one run copies" );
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
        Copier copier( plan, source, destination.scene != nullptr );
        std::size_t locationsDone = 0;
        copier.onTime = [&]( std::size_t timesDone ) { progress.update( locationsDone, timesDone ); };

        // Each output location is held until its descendants are done,
        // with the names its children were given there. USD files change
        // names they cannot hold ("a b" and "a.b" both become "a_b"): two
        // locations written as one would lose one's data.
        std::vector<TamrelScene::SceneInterfacePtr> stack;
        std::vector<std::map<Name, Name>> childrenMade;
        SceneWalk::walk(
            *source.root,
            [&]( const SceneInterface &location, const SceneWalk::Path &path, std::size_t depth )
            {
                TamrelScene::SceneInterfacePtr target =
                    depth == 0 ? destination.root : stack.back()->createChild( path.back() );
                if( depth )
                {
                    const auto made = childrenMade.back().emplace( target->name(), path.back() );
                    if( !made.second )
                    {
                        throw Failure( "the locations " + Text::quoted( made.first->second.string() ) + " and " +
                                       Text::quoted( path.back().string() ) + " would both be written as " +
                                       Text::quoted( target->name().string() ) + ", and one of them would be lost" );
                    }
                }
                copier.copy( location, *target, depth == 0 );
                stack.push_back( std::move( target ) );
                childrenMade.emplace_back();
                return SceneWalk::Descend::Yes;
            },
            [&]( const SceneInterface &location, const SceneWalk::Path &, std::size_t depth )
            {
                copier.copySets( location, *stack.back(), depth == 0 );
                stack.pop_back();
                childrenMade.pop_back();
                progress.update( ++locationsDone );
            } );
        progress.finish();
        // Scene caches write everything when closed, and say when that
        // fails; other formats write when their last location is released.
        if( destination.cache )
        {
            destination.cache->close();
        }
        if( destination.scene )
        {
            if( copier.firstTime() <= copier.lastTime() )
            {
                const SdfLayerHandle layer = destination.scene->rootLayer();
                layer->SetStartTimeCode(
                    TamrelUSD::TimeCodeAlgo::toTimeCodeValue( copier.firstTime(), source.framesPerSecond ) );
                layer->SetEndTimeCode(
                    TamrelUSD::TimeCodeAlgo::toTimeCodeValue( copier.lastTime(), source.framesPerSecond ) );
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
    if( !errors.empty() )
    {
        const std::string reason = errors.summary();
        errors.dismiss();
        throw Failure( "cannot write " + Text::quoted( options.output ) + ": " + reason );
    }
    output.commit();
}
