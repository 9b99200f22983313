// Feeds arbitrary bytes to the scene cache as a file and reads all of it
// through the scene interface, the way a host walks a scene: the hierarchy,
// every transform, bound, attribute and object at every sample time and
// between samples, tags with every filter, sets, sample times and every
// hash. The bytes are read twice: as a plain scene cache, and as a linked
// scene (".lscc") whose links are followed (they resolve in the target's
// private directory, which holds a valid link target).
//
// Whatever the bytes, a read may only answer or raise IOException. The few
// promises the interface makes whatever the file holds are checked too
// (children found by name, paths that add up, sample times in order, equal
// hashes for equal questions), and a file that reads without error must
// read the same when opened again.

#include "FuzzSceneCacheSamples.h"
#include "FuzzTempFile.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/Primitive.h"
#include "TamrelScene/SampledSceneInterface.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SharedSceneInterfaces.h"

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

#include <fcntl.h>
#include <unistd.h>

using namespace Tamrel;
using namespace TamrelScene;

namespace
{

using Name = SceneInterface::Name;
using NameList = SceneInterface::NameList;
using Path = SceneInterface::Path;

// A name that files rarely hold, asked for to see the answer to a missing
// location, attribute, tag or set.
const Name g_absent( "fuzz:notThere" );

bool contains( const NameList &names, const Name &name )
{
    return std::find( names.begin(), names.end(), name ) != names.end();
}

// A broken expectation: stops the run so that libFuzzer saves the input.
void check( bool condition )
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

// What a walk saw, hashed, and whether any read failed.
struct Walk
{
    MurmurHash description;
    bool failed = false;
};

// Runs `f`, recording an IOException (the answer to a malformed file) in
// the description instead of letting it end the walk.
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
std::vector<double> probeTimes( const std::vector<double> &samples )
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
std::vector<double> sampleTimes( std::size_t n, const std::function<double( std::size_t )> &time )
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

void describeObject( Walk &walk, const Object *object )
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

void describeHashes( Walk &walk, const SceneInterface *s, double time )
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
void describeLocation( Walk &walk, const ConstSceneInterfacePtr &s, const Path &expectedPath,
                       std::vector<std::pair<ConstSceneInterfacePtr, Path>> &pending )
{
    MurmurHash &h = walk.description;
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
    check( sampled != nullptr );

    // The read-only file refuses writes.
    expectThrow( [&] { const_cast<SceneInterface *>( s.get() )->writeTags( { "t" } ); }, false );
    expectThrow( [&] { const_cast<SceneInterface *>( s.get() )->createChild( "new" ); }, false );

    guarded( walk,
             [&]
             {
                 const std::vector<double> times = sampleTimes( sampled->numTransformSamples(), [&]( std::size_t i )
                                                                { return sampled->transformSampleTime( i ); } );
                 for( double t : probeTimes( times ) )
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
                 const std::vector<double> times = sampleTimes( sampled->numBoundSamples(), [&]( std::size_t i )
                                                                { return sampled->boundSampleTime( i ); } );
                 h.append( s->hasBound() );
                 for( double t : probeTimes( times ) )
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
                                  const std::vector<double> times =
                                      sampleTimes( sampled->numAttributeSamples( a ), [&]( std::size_t i )
                                                   { return sampled->attributeSampleTime( a, i ); } );
                                  for( double t : probeTimes( times ) )
                                  {
                                      ConstObjectPtr value = s->readAttribute( a, t );
                                      describeObject( walk, value.get() );
                                  }
                              } );
                 }
                 const bool absent = !contains( attributes, g_absent );
                 check( s->hasAttribute( g_absent ) != absent );
                 if( absent )
                 {
                     check( !s->readAttribute( g_absent, 0.0 ) );
                 }
             } );

    guarded( walk,
             [&]
             {
                 const std::vector<double> times = sampleTimes( sampled->numObjectSamples(), [&]( std::size_t i )
                                                                { return sampled->objectSampleTime( i ); } );
                 h.append( s->hasObject() );
                 for( double t : probeTimes( times ) )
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
                     names.emplace_back( g_absent );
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
                     for( const Name &t : tags )
                     {
                         check( s->hasTag( t, filter ) );
                         h.append( t );
                     }
                     check( s->hasTag( g_absent, filter ) == contains( tags, g_absent ) );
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
                 if( !contains( all, g_absent ) )
                 {
                     check( s->readSet( g_absent ).isEmpty() );
                 }
             } );

    guarded( walk,
             [&]
             {
                 NameList children;
                 s->childNames( children );
                 check( std::set<Name>( children.begin(), children.end() ).size() == children.size() );
                 if( !contains( children, g_absent ) )
                 {
                     check( !s->hasChild( g_absent ) );
                     check( !s->child( g_absent, SceneInterface::NullIfMissing ) );
                     expectThrow( [&] { s->child( g_absent ); }, false );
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
Walk walkScene( const std::function<SceneInterfacePtr()> &open )
{
    Walk walk;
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

// Runs `f` in `dir`, so that relative link names resolve there, and
// returns to the previous working directory.
template<typename F>
void inDirectory( const std::string &dir, F &&f )
{
    const int previous = ::open( ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC );
    check( previous >= 0 && ::chdir( dir.c_str() ) == 0 );
    f();
    check( ::fchdir( previous ) == 0 );
    ::close( previous );
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput( const std::uint8_t *data, std::size_t size )
{
    static const bool g_quiet = []
    {
        MessageHandler::setCurrent( std::make_shared<QuietHandler>() );
        return true;
    }();
    (void)g_quiet;
    static FuzzTempFile g_plain( "input.scc" );
    static FuzzTempFile g_linked( "input.lscc" );
    static FuzzTempFile g_target( FuzzSceneCacheSamples::linkTargetName() );
    static const std::string g_dir = g_plain.path().substr( 0, g_plain.path().rfind( '/' ) );
    static const bool g_targetWritten = []
    {
        FuzzSceneCacheSamples::writeLinkTarget( g_target.path() );
        return true;
    }();
    (void)g_targetWritten;

    g_plain.write( data, size );
    const Walk plain =
        walkScene( [] { return SceneInterfacePtr( new SceneCache( g_plain.path(), IndexedIO::Read ) ); } );
    if( !plain.failed )
    {
        // Sound files read the same every time.
        const Walk again =
            walkScene( [] { return SceneInterfacePtr( new SceneCache( g_plain.path(), IndexedIO::Read ) ); } );
        check( !again.failed && again.description == plain.description );
    }

    g_linked.write( data, size );
    inDirectory( g_dir,
                 []
                 {
                     walkScene( [] { return SceneInterface::create( "input.lscc", IndexedIO::Read ); } );
                     // Links opened the files through the shared cache; the
                     // next input must not see this one's.
                     SharedSceneInterfaces::clear();
                 } );
    return 0;
}
