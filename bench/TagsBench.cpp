// Tag queries on a file of 100,000 locations carrying 10 tags: once every
// tag has been asked for, reading the tags of each location of a walk
// should cost little more than the walk itself (`childNames` and `child`).
// Both sides keep the file open from one iteration to the next, and the
// first query of every tag happens before the timing.

#include "BenchSupport.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/IndexedIO.h"

#include "TamrelScene/SceneInterface.h"

#include <benchmark/benchmark.h>

#include <string>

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

// Visits every location below `scene`; with `filter` non-zero, reads each
// location's tags. Counts locations and tags found.
void walk( const SceneInterface &scene, int filter, std::size_t &locations, std::size_t &tags )
{
    SceneInterface::NameList names;
    scene.childNames( names );
    SceneInterface::NameList found;
    for( const SceneInterface::Name &name : names )
    {
        const TamrelScene::ConstSceneInterfacePtr child = scene.child( name );
        ++locations;
        if( filter )
        {
            child->readTags( found, filter );
            tags += found.size();
        }
        walk( *child, filter, locations, tags );
    }
}

void run( benchmark::State &state, int filter )
{
    const TamrelScene::ConstSceneInterfacePtr root = SceneInterface::create( tagsFile(), Tamrel::IndexedIO::Read );
    // The first query of every tag, which computes the tag's set.
    {
        SceneInterface::NameList tags;
        root->child( "g0" )->child( "l0" )->readTags( tags, SceneInterface::EveryTag );
    }

    std::size_t locations = 0;
    std::size_t tags = 0;
    for( auto _ : state )
    {
        locations = 0;
        tags = 0;
        walk( *root, filter, locations, tags );
        benchmark::DoNotOptimize( tags );
    }
    if( locations != g_numGroups * ( g_leavesPerGroup + 1 ) )
    {
        state.SkipWithError( ( "unexpected number of locations: " + std::to_string( locations ) ).c_str() );
    }
    if( filter && tags == 0 )
    {
        state.SkipWithError( "no tags found" );
    }
    state.counters["locations"] = static_cast<double>( locations );
    state.counters["tags"] = static_cast<double>( tags );
}

void tagsLocalOurs( benchmark::State &state )
{
    run( state, SceneInterface::LocalTag );
}

void tagsEveryOurs( benchmark::State &state )
{
    run( state, SceneInterface::EveryTag );
}

void tagsReference( benchmark::State &state )
{
    run( state, 0 );
}

BENCHMARK( tagsLocalOurs )->Name( "tags/local/ours" )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( tagsReference )->Name( "tags/local/reference" )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( tagsEveryOurs )->Name( "tags/every/ours" )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( tagsReference )->Name( "tags/every/reference" )->Unit( benchmark::kMillisecond )->UseRealTime();

} // namespace
