// A scene cache of 10,000 small meshes with 24 transform samples each,
// opened as a USD stage through the scene-cache file format, every prim
// visited and every transform read at every frame, against the same on the
// .usdc that USD itself writes from that layer. Each iteration opens and
// closes the stage; the host's shared scenes are forgotten too, so the
// scene cache is opened again as the .usdc is.

#include "BenchSupport.h"

#include "Tamrel/IndexedIO.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/SceneInterface.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/xformable.h>

#include <benchmark/benchmark.h>

#include <Imath/ImathMatrix.h>

#include <stdexcept>
#include <string>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace BenchSupport;

namespace
{

constexpr int g_numGroups = 100;
constexpr int g_meshesPerGroup = 100;
constexpr int g_numFrames = 24;
constexpr double g_framesPerSecond = 24.0;

struct Files
{
    std::string sceneCache;
    std::string usd;
};

// /g<i>/m<j>: 100 groups of 100 meshes (four quads each), every mesh moving
// through 24 frames.
const Files &files()
{
    static const Files g_files = []
    {
        Files result{ scratchFile( "locations.scc" ), scratchFile( "locations.usdc" ) };
        const TamrelScene::MeshPrimitivePtr mesh = hostMesh( gridArrays( 2 ) );
        {
            const TamrelScene::SceneInterfacePtr root =
                TamrelScene::SceneInterface::create( result.sceneCache, Tamrel::IndexedIO::Write );
            for( int g = 0; g < g_numGroups; ++g )
            {
                const TamrelScene::SceneInterfacePtr group = root->createChild( "g" + std::to_string( g ) );
                for( int m = 0; m < g_meshesPerGroup; ++m )
                {
                    const TamrelScene::SceneInterfacePtr location = group->createChild( "m" + std::to_string( m ) );
                    location->writeObject( mesh.get(), 0.0 );
                    for( int f = 1; f <= g_numFrames; ++f )
                    {
                        Imath::M44d matrix;
                        matrix.setTranslation( Imath::V3d( g, m, 0.1 * f ) );
                        location->writeTransform( new Tamrel::M44dData( matrix ), f / g_framesPerSecond );
                    }
                }
            }
        }

        // USD writes the equivalent file from the layer the format presents.
        const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( result.sceneCache );
        if( !layer || !layer->Export( result.usd ) )
        {
            throw std::runtime_error( "cannot export " + result.sceneCache );
        }
        TamrelScene::SharedSceneInterfaces::clear();
        return result;
    }();
    return g_files;
}

// Opens the stage, visits every prim and reads every transformable prim's
// local transform at every frame. Gives the number of transforms read.
std::size_t readTransforms( const std::string &fileName )
{
    const UsdStageRefPtr stage = UsdStage::Open( fileName, UsdStage::LoadAll );
    if( !stage )
    {
        throw std::runtime_error( "cannot open " + fileName );
    }
    std::size_t count = 0;
    double sum = 0;
    for( const UsdPrim &prim : stage->Traverse() )
    {
        const UsdGeomXformable xformable( prim );
        if( !xformable )
        {
            continue;
        }
        for( int f = 1; f <= g_numFrames; ++f )
        {
            GfMatrix4d matrix;
            bool resetsXformStack = false;
            xformable.GetLocalTransformation( &matrix, &resetsXformStack, UsdTimeCode( f ) );
            sum += matrix[3][2];
            ++count;
        }
    }
    benchmark::DoNotOptimize( sum );
    return count;
}

void sceneCacheStage( benchmark::State &state )
{
    const Files &inputs = files();
    std::size_t ours = 0;
    std::size_t reference = 0;
    runSides( state, { { "ours",
                         [&]
                         {
                             // Opened afresh, as USD opens the .usdc afresh.
                             TamrelScene::SharedSceneInterfaces::clear();
                             ours = readTransforms( inputs.sceneCache );
                         } },
                       { "reference", [&] { reference = readTransforms( inputs.usd ); } } } );
    const std::size_t expected = ( g_numGroups * ( g_meshesPerGroup + 1 ) + 1 ) * g_numFrames;
    if( ours != expected || reference != expected )
    {
        state.SkipWithError( ( "unexpected numbers of transforms read: " + std::to_string( ours ) + " and " +
                               std::to_string( reference ) )
                                 .c_str() );
    }
    state.counters["transforms"] = static_cast<double>( ours );
}

BENCHMARK( sceneCacheStage )
    ->Name( "sceneCacheStage/traverse/paired" )
    ->UseManualTime()
    ->Unit( benchmark::kMillisecond );

} // namespace
