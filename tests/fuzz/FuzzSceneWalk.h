#ifndef TAMREL_FUZZSCENEWALK_H
#define TAMREL_FUZZSCENEWALK_H

// Reads a whole scene through the host's scene interface, the way a host
// walks a scene: the hierarchy, every transform, bound, attribute and object
// at every sample time and between samples, tags with every filter, sets,
// sample times and every hash. Shared by the fuzz targets that read scenes
// (scene caches, USD files).
//
// A read may only answer or raise the exceptions the walk accepts (an
// IOException for a malformed file, any host exception where the caller
// says so). The few promises the interface makes whatever the file holds are
// checked too (children found by name, paths that add up, sample times in
// order, equal hashes for equal questions).

#include "TamrelScene/Primitive.h"
#include "TamrelScene/SampledSceneInterface.h"
#include "TamrelScene/SceneInterface.h"

#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"
#include "Tamrel/MurmurHash.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace FuzzSceneWalk
{

using namespace Tamrel;
using namespace TamrelScene;

using Name = SceneInterface::Name;
using NameList = SceneInterface::NameList;
using Path = SceneInterface::Path;

// A name that files rarely hold, asked for to see the answer to a missing
// location, attribute, tag or set.
inline const Name &absentName()
{
    static const Name g_absent( "fuzz:notThere" );
    return g_absent;
}

inline bool contains( const NameList &names, const Name &name )
{
    return std::find( names.begin(), names.end(), name ) != names.end();
}

// A broken expectation: stops the run so that libFuzzer saves the input.
inline void check( bool condition )
{
    if( !condition )
    {
        __builtin_trap();
    }
}

// Messages about skipped input are expected by the thousand; printing them
// would only slow the run.
struct QuietHandler : public MessageHandler
{
    void handle( MessageLevel, const std::string &, const std::string & ) override {}
};

// How to walk a scene.
struct Options
{
    // Times to read at where the scene does not list its sample times (a
    // scene that is not a SampledSceneInterface).
    std::vector<double> times = { 0.0 };
    // Whether writes must be refused (a file opened for reading that says
    // so by raising an exception).
    bool writesRaise = true;
    // Whether any host exception is an acceptable answer to a read, rather
    // than only IOException.
    bool anyHostException = false;
    // Whether every location must list its sample times.
    bool sampled = false;
    // Whether the root's descendant tags are the names of every tag the file
    // knows, some perhaps carried by no location, rather than only the tags
    // that `hasTag` confirms.
    bool rootListsAllTags = false;
};

// What a walk saw, hashed, and whether any read failed.
struct Walk
{
    explicit Walk( const Options &options ) : options( options ) {}

    const Options &options;
    MurmurHash description;
    bool failed = false;
};

// Runs `f`, recording an accepted exception (the answer to a malformed file)
// in the description instead of letting it end the walk.
template<typename F>
void guarded( Walk &walk, F &&f )
{
    try
    {
        f();
    }
    catch( const IOException & )
    {
        walk.failed = true;
        walk.description.append( "IOException" );
    }
    catch( const Exception & )
    {
        check( walk.options.anyHostException );
        walk.failed = true;
        walk.description.append( "Exception" );
    }
}

template<typename F>
void expectThrow( F &&f, bool invalidArgument )
{
    bool raised = false;
    try
    {
        f();
    }
    catch( const InvalidArgumentException & )
    {
        raised = invalidArgument;
    }
    catch( const IOException & )
    {
        raised = !invalidArgument;
    }
    check( raised );
}

// The times worth reading a quantity at: each sample, the points between
// them, and either side of the range.
inline std::vector<double> probeTimes( const std::vector<double> &samples )
{
    if( samples.empty() )
    {
        return { 0.0 };
    }
    std::vector<double> result{ samples.front() - 1.0 };
    for( std::size_t i = 0; i < samples.size(); ++i )
    {
        result.push_back( samples[i] );
        if( i + 1 < samples.size() )
        {
            result.push_back( samples[i] + ( samples[i + 1] - samples[i] ) * 0.5 );
        }
    }
    result.push_back( samples.back() + 1.0 );
    return result;
}

// The sample times of one quantity, checked to be in increasing order and
// bounded by an index error after the last.
inline std::vector<double> sampleTimes( std::size_t n, const std::function<double( std::size_t )> &time )
{
    std::vector<double> result;
    for( std::size_t i = 0; i < n; ++i )
    {
        result.push_back( time( i ) );
        check( i == 0 || result[i] > result[i - 1] );
    }
    expectThrow( [&] { time( n ); }, true );
    return result;
}

// The times to read one quantity at: around its own samples when the scene
// lists them, else the walk's fixed times.
inline std::vector<double> readTimes( const Walk &walk, const SampledSceneInterface *sampled,
                                      std::size_t ( SampledSceneInterface::*count )() const,
                                      double ( SampledSceneInterface::*time )( std::size_t ) const )
{
    if( !sampled )
    {
        return walk.options.times;
    }
    return probeTimes( sampleTimes( ( sampled->*count )(), [&]( std::size_t i ) { return ( sampled->*time )( i ); } ) );
}

inline void describeObject( Walk &walk, const Object *object )
{
    MurmurHash &h = walk.description;
    if( !object )
    {
        h.append( "null" );
        return;
    }
    const MurmurHash objectHash = object->hash();
    h.append( objectHash );
    check( object->copy()->hash() == objectHash );
    if( const auto *primitive = runTimeCast<const Primitive>( object ) )
    {
        h.append( primitive->arePrimitiveVariablesValid() );
        const Imath::Box3f b = primitive->bound();
        h.append( b.min );
        h.append( b.max );
        for( int i = PrimitiveVariable::Invalid; i <= PrimitiveVariable::FaceVarying; ++i )
        {
            h.append( static_cast<std::uint64_t>(
                primitive->variableSize( static_cast<PrimitiveVariable::Interpolation>( i ) ) ) );
        }
        for( const auto &v : primitive->variables )
        {
            h.append( primitive->isPrimitiveVariableValid( v.second ) );
            try
            {
                if( DataPtr expanded = v.second.expandedData() )
                {
                    expanded->hash( h );
                }
            }
            catch( const InvalidArgumentException & )
            {
                // Indices outside the data: the documented answer.
                h.append( "bad indices" );
            }
        }
    }
}

inline void describeHashes( Walk &walk, const SceneInterface *s, double time )
{
    for( int type = SceneInterface::TransformHash; type <= SceneInterface::HierarchyHash; ++type )
    {
        guarded( walk,
                 [&]
                 {
                     MurmurHash a, b;
                     s->hash( static_cast<SceneInterface::HashType>( type ), time, a );
                     s->hash( static_cast<SceneInterface::HashType>( type ), time, b );
                     check( a == b );
                     walk.description.append( a );
                 } );
    }
}

// Reads everything about one location; appends its children to `pending`.
inline void describeLocation( Walk &walk, const ConstSceneInterfacePtr &s, const Path &expectedPath,
                              std::vector<std::pair<ConstSceneInterfacePtr, Path>> &pending )
{
    MurmurHash &h = walk.description;
    const Name &absent = absentName();
    Path p;
    s->path( p );
    check( p == expectedPath );
    if( !p.empty() )
    {
        check( s->name() == p.back() );
    }
    h.append( static_cast<std::uint64_t>( p.size() ) );
    for( const Name &n : p )
    {
        h.append( n );
    }

    const auto *sampled = runTimeCast<const SampledSceneInterface>( s.get() );
    check( sampled || !walk.options.sampled );

    if( walk.options.writesRaise )
    {
        // The read-only file refuses writes.
        expectThrow( [&] { const_cast<SceneInterface *>( s.get() )->writeTags( { "t" } ); }, false );
        expectThrow( [&] { const_cast<SceneInterface *>( s.get() )->createChild( "new" ); }, false );
    }

    guarded( walk,
             [&]
             {
                 for( double t : readTimes( walk, sampled, &SampledSceneInterface::numTransformSamples,
                                            &SampledSceneInterface::transformSampleTime ) )
                 {
                     const Imath::M44d m = s->readTransformAsMatrix( t );
                     ConstDataPtr d = s->readTransform( t );
                     const auto *md = runTimeCast<const M44dData>( d.get() );
                     check( md && std::memcmp( &md->readable(), &m, sizeof( m ) ) == 0 );
                     h.append( m );
                     describeHashes( walk, s.get(), t );
                 }
             } );

    guarded( walk,
             [&]
             {
                 const std::vector<double> times = readTimes( walk, sampled, &SampledSceneInterface::numBoundSamples,
                                                              &SampledSceneInterface::boundSampleTime );
                 h.append( s->hasBound() );
                 for( double t : times )
                 {
                     const Imath::Box3d b = s->readBound( t );
                     h.append( b.min );
                     h.append( b.max );
                 }
             } );

    guarded( walk,
             [&]
             {
                 NameList attributes;
                 s->attributeNames( attributes );
                 check( std::set<Name>( attributes.begin(), attributes.end() ).size() == attributes.size() );
                 for( const Name &a : attributes )
                 {
                     h.append( a );
                     check( s->hasAttribute( a ) );
                     guarded( walk,
                              [&]
                              {
                                  std::vector<double> times = walk.options.times;
                                  if( sampled )
                                  {
                                      times = probeTimes(
                                          sampleTimes( sampled->numAttributeSamples( a ), [&]( std::size_t i )
                                                       { return sampled->attributeSampleTime( a, i ); } ) );
                                  }
                                  for( double t : times )
                                  {
                                      ConstObjectPtr value = s->readAttribute( a, t );
                                      describeObject( walk, value.get() );
                                  }
                              } );
                 }
                 const bool missing = !contains( attributes, absent );
                 check( s->hasAttribute( absent ) != missing );
                 if( missing )
                 {
                     check( !s->readAttribute( absent, 0.0 ) );
                 }
             } );

    guarded( walk,
             [&]
             {
                 const std::vector<double> times = readTimes( walk, sampled, &SampledSceneInterface::numObjectSamples,
                                                              &SampledSceneInterface::objectSampleTime );
                 h.append( s->hasObject() );
                 for( double t : times )
                 {
                     ConstObjectPtr object = s->readObject( t );
                     describeObject( walk, object.get() );
                     std::vector<InternedString> names;
                     if( const auto *primitive = runTimeCast<const Primitive>( object.get() ) )
                     {
                         for( const auto &v : primitive->variables )
                         {
                             names.emplace_back( v.first );
                         }
                     }
                     names.emplace_back( absent );
                     const PrimitiveVariableMap variables = s->readObjectPrimitiveVariables( names, t );
                     h.append( static_cast<std::uint64_t>( variables.size() ) );
                 }
             } );

    guarded( walk,
             [&]
             {
                 for( int filter = 0; filter <= SceneInterface::EveryTag; ++filter )
                 {
                     NameList tags;
                     s->readTags( tags, filter );
                     const bool catalogue =
                         walk.options.rootListsAllTags && p.empty() && ( filter & SceneInterface::DescendantTag );
                     for( const Name &t : tags )
                     {
                         check( catalogue || s->hasTag( t, filter ) );
                         h.append( t );
                     }
                     check( s->hasTag( absent, filter ) == contains( tags, absent ) );
                 }
             } );

    guarded( walk,
             [&]
             {
                 const NameList local = s->setNames( false );
                 const NameList all = s->setNames( true );
                 for( const Name &n : local )
                 {
                     check( std::find( all.begin(), all.end(), n ) != all.end() );
                 }
                 for( const Name &n : all )
                 {
                     h.append( n );
                     guarded( walk,
                              [&]
                              {
                                  for( bool descendants : { false, true } )
                                  {
                                      const PathMatcher set = s->readSet( n, descendants );
                                      h.append( static_cast<std::uint64_t>( set.size() ) );
                                      for( const Path &member : set )
                                      {
                                          h.append( PathMatcher::pathToString( member ) );
                                      }
                                  }
                                  MurmurHash a, b;
                                  s->hashSet( n, a );
                                  s->hashSet( n, b );
                                  check( a == b );
                                  h.append( a );
                              } );
                 }
                 if( !contains( all, absent ) )
                 {
                     check( s->readSet( absent ).isEmpty() );
                 }
             } );

    guarded( walk,
             [&]
             {
                 NameList children;
                 s->childNames( children );
                 check( std::set<Name>( children.begin(), children.end() ).size() == children.size() );
                 if( !contains( children, absent ) )
                 {
                     check( !s->hasChild( absent ) );
                     check( !s->child( absent, SceneInterface::NullIfMissing ) );
                     expectThrow( [&] { s->child( absent ); }, false );
                 }
                 for( const Name &c : children )
                 {
                     h.append( c );
                     check( s->hasChild( c ) );
                     guarded( walk,
                              [&]
                              {
                                  ConstSceneInterfacePtr child = s->child( c );
                                  check( child != nullptr );
                                  Path childPath = expectedPath;
                                  childPath.push_back( c );
                                  pending.emplace_back( child, childPath );
                              } );
                 }
             } );
}

// Walks the whole scene breadth first, without recursion: the hierarchy may
// be as deep as the input allows.
inline Walk walkScene( const Options &options, const std::function<ConstSceneInterfacePtr()> &open )
{
    Walk walk( options );
    std::vector<std::pair<ConstSceneInterfacePtr, Path>> pending;
    guarded( walk,
             [&]
             {
                 ConstSceneInterfacePtr root = open();
                 check( root != nullptr );
                 pending.emplace_back( root, Path() );
             } );
    for( std::size_t i = 0; i < pending.size(); ++i )
    {
        const std::pair<ConstSceneInterfacePtr, Path> location = pending[i];
        describeLocation( walk, location.first, location.second, pending );
        pending[i].first.reset();
    }
    return walk;
}

} // namespace FuzzSceneWalk

#endif // TAMREL_FUZZSCENEWALK_H
