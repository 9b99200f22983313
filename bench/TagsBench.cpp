// Tag queries on a file of 100,000 locations carrying 10 tags: once every
// tag has been asked for, reading the tags of every location should cost
// no more than a small multiple of walking to the locations (`childNames`
// and `child`), since each query is a cache lookup and a match. The file
// stays open from one iteration to the next on both sides, and the first
// query of every tag happens before the timing.

#include "BenchSupport.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/IndexedIO.h"

#include "TamrelScene/SceneInterface.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace BenchSupport;
using TamrelScene::SceneInterface;

namespace
{

constexpr int g_numGroups = 100;
constexpr int g_leavesPerGroup = 999;
constexpr int g_numTags = 10;

std::string tagName( int i )
{
    return "tag" + std::to_string( i % g_numTags );
}

// /g<i>/l<j>: 100 groups of 999 leaves, 100,000 locations. Group g carries
// tag g; leaf j of group g carries tag j and tag j / 10 + g (mod 10), so a
// tag is on about a fifth of the locations. Written through the scene
// interface, whose tags become collections on the top-level prims.
const std::string &tagsFile()
{
    static const std::string g_file = []
    {
        const std::string file = scratchFile( "tags.usdc" );
        const TamrelScene::SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Write );
        for( int g = 0; g < g_numGroups; ++g )
        {
            const TamrelScene::SceneInterfacePtr group = root->createChild( "g" + std::to_string( g ) );
            group->writeTags( { tagName( g ) } );
            for( int l = 0; l < g_leavesPerGroup; ++l )
            {
                SceneInterface::NameList tags = { tagName( l ) };
                if( tagName( l / 10 + g ) != tagName( l ) )
                {
                    tags.push_back( tagName( l / 10 + g ) );
                }
                group->createChild( "l" + std::to_string( l ) )->writeTags( tags );
            }
        }
        return file;
    }();
    return g_file;
}

// The number of tags the locations of the file carry themselves.
std::size_t numLocalTags()
{
    std::size_t result = g_numGroups;
    for( int g = 0; g < g_numGroups; ++g )
    {
        for( int l = 0; l < g_leavesPerGroup; ++l )
        {
            result += tagName( l / 10 + g ) != tagName( l ) ? 2 : 1;
        }
    }
    return result;
}

// Visits every location below `scene`, keeping each in `locations` when it
// is given; with `filter` non-zero, reads each location's tags on the way.
// Counts locations and tags found.
void walk( const SceneInterface &scene, int filter, std::vector<TamrelScene::ConstSceneInterfacePtr> *locations,
           std::size_t &numLocations, std::size_t &numTags )
{
    SceneInterface::NameList names;
    scene.childNames( names );
    SceneInterface::NameList found;
    for( const SceneInterface::Name &name : names )
    {
        const TamrelScene::ConstSceneInterfacePtr child = scene.child( name );
        ++numLocations;
        if( filter )
        {
            child->readTags( found, filter );
            numTags += found.size();
        }
        if( locations )
        {
            locations->push_back( child );
        }
        walk( *child, filter, locations, numLocations, numTags );
    }
}

// The locations' tags read with `filter`, from the location objects made
// before, or on a walk (`walkFirst`), against the walk alone.
void run( benchmark::State &state, bool walkFirst, int filter )
{
    const TamrelScene::ConstSceneInterfacePtr root = SceneInterface::create( tagsFile(), Tamrel::IndexedIO::Read );
    // The first query of every tag, which computes the tag's set.
    {
        SceneInterface::NameList tags;
        root->child( "g0" )->child( "l0" )->readTags( tags, SceneInterface::EveryTag );
    }
    std::vector<TamrelScene::ConstSceneInterfacePtr> locations;
    if( !walkFirst )
    {
        std::size_t numLocations = 0, numTags = 0;
        walk( *root, 0, &locations, numLocations, numTags );
    }

    std::size_t numWalked = 0;
    std::size_t numLocations = 0;
    std::size_t numTags = 0;
    runSides( state, { { "ours",
                         [&]
                         {
                             numLocations = 0;
                             numTags = 0;
                             if( walkFirst )
                             {
                                 walk( *root, filter, nullptr, numLocations, numTags );
                             }
                             else
                             {
                                 SceneInterface::NameList found;
                                 for( const TamrelScene::ConstSceneInterfacePtr &location : locations )
                                 {
                                     location->readTags( found, filter );
                                     numTags += found.size();
                                 }
                                 numLocations = locations.size();
                             }
                             benchmark::DoNotOptimize( numTags );
                         } },
                       { "reference", [&]
                         {
                             std::size_t numFound = 0;
                             numWalked = 0;
                             walk( *root, 0, nullptr, numWalked, numFound );
                             benchmark::DoNotOptimize( numWalked );
                         } } } );
    const std::size_t expected = g_numGroups * ( g_leavesPerGroup + 1 );
    if( numLocations != expected || numWalked != expected )
    {
        state.SkipWithError( ( "unexpected numbers of locations: " + std::to_string( numLocations ) + " and " +
                               std::to_string( numWalked ) )
                                 .c_str() );
    }
    if( filter == SceneInterface::LocalTag ? numTags != numLocalTags() : numTags <= numLocalTags() )
    {
        state.SkipWithError( ( "unexpected number of tags: " + std::to_string( numTags ) ).c_str() );
    }
    state.counters["locations"] = static_cast<double>( numLocations );
    state.counters["tags"] = static_cast<double>( numTags );
}

void localTags( benchmark::State &state )
{
    run( state, false, SceneInterface::LocalTag );
}

void everyTag( benchmark::State &state )
{
    run( state, false, SceneInterface::EveryTag );
}

void walkWithLocalTags( benchmark::State &state )
{
    run( state, true, SceneInterface::LocalTag );
}

void walkWithEveryTag( benchmark::State &state )
{
    run( state, true, SceneInterface::EveryTag );
}

// The target: the tag queries of every location against the walk.
BENCHMARK( localTags )->Name( "tags/local/paired" )->UseManualTime()->Unit( benchmark::kMillisecond );
BENCHMARK( everyTag )->Name( "tags/every/paired" )->UseManualTime()->Unit( benchmark::kMillisecond );
// For comparison: the walk that reads the tags on its way against the walk.
BENCHMARK( walkWithLocalTags )->Name( "tagsWithWalk/local/paired" )->UseManualTime()->Unit( benchmark::kMillisecond );
BENCHMARK( walkWithEveryTag )->Name( "tagsWithWalk/every/paired" )->UseManualTime()->Unit( benchmark::kMillisecond );

} // namespace
