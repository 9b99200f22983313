/*
 * Times the sides of a comparison in rotation, counts or reads the array bytes of a host mesh, and
 * writes the input files the benchmarks read. Both mesh passes go through one walk over the
 * arrays, so the byte counts they give agree. The big mesh's two files come from the same arrays,
 * one written through USD and one through the host's scene cache; each is made on the first call,
 * and later calls get the same path. The animated cache goes to the path its caller gives and is
 * written on each call.
 */
#include "BenchSupport.h"

#include "Tamrel/IndexedIO.h"
#include "Tamrel/RunTimeTyped.h"

#include "Tamrel/SimpleTypedData.h"
#include "TamrelScene/SceneInterface.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

PXR_NAMESPACE_USING_DIRECTIVE

namespace
{

// `f` is called with vectors of int, V3f and V2f elements, so it has to be generic.
template<typename F>
void forEachArray( const TamrelScene::MeshPrimitive &mesh, F &&f )
{
    f( mesh.verticesPerFace()->readable() );
    f( mesh.vertexIds()->readable() );
    for( const auto &[name, variable] : mesh.variables )
    {
        if( const auto *v3f = Tamrel::runTimeCast<const Tamrel::V3fVectorData>( variable.data.get() ) )
        {
            f( v3f->readable() );
        }
        else if( const auto *v2f = Tamrel::runTimeCast<const Tamrel::V2fVectorData>( variable.data.get() ) )
        {
            f( v2f->readable() );
        }
        else
        {
            // Only what the benchmarks' meshes hold is counted: anything else
            // would make the figures wrong without saying so.
            std::fprintf( stderr, "tamrel-usd-bench: variable \"%s\" of type %s is not counted\n", name.c_str(),
                          variable.data ? variable.data->typeName() : "(none)" );
            std::abort();
        }
        if( variable.indices )
        {
            f( variable.indices->readable() );
        }
    }
}

} // namespace

namespace BenchSupport
{

void runSides( benchmark::State &state, const std::vector<Side> &sides )
{
    std::vector<double> seconds( sides.size(), 0.0 );
    std::size_t first = 0;
    for( auto _ : state )
    {
        double total = 0.0;
        for( std::size_t k = 0; k < sides.size(); ++k )
        {
            // Three sides with `first` at 1 run in the order 1, 2, 0. The remainder needs at least
            // one side.
            const std::size_t i = ( first + k ) % sides.size();
            if( sides[i].prepare )
            {
                sides[i].prepare();
            }
            // The clock starts after `prepare`, so neither the side's time nor the iteration's
            // includes it.
            const auto start = std::chrono::steady_clock::now();
            sides[i].work();
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            // The scale goes into the side's counter only; `total` stays the time really spent.
            seconds[i] += elapsed.count() * sides[i].scale;
            total += elapsed.count();
        }
        first = ( first + 1 ) % sides.size();
        state.SetIterationTime( total );
    }
    for( std::size_t i = 0; i < sides.size(); ++i )
    {
        // The sum over all iterations in milliseconds; kAvgIterations divides it by their number.
        state.counters[sides[i].name] = benchmark::Counter( seconds[i] * 1e3, benchmark::Counter::kAvgIterations );
    }
}

std::size_t hostMeshBytes( const TamrelScene::MeshPrimitive &mesh )
{
    std::size_t result = 0;
    // `sizeof` does not evaluate `array[0]`, so an empty array simply adds 0.
    forEachArray( mesh, [&result]( const auto &array ) { result += array.size() * sizeof( array[0] ); } );
    return result;
}

std::size_t touchHostMesh( const TamrelScene::MeshPrimitive &mesh )
{
    std::size_t result = 0;
    forEachArray( mesh, [&result]( const auto &array ) { result += touch( array ); } );
    return result;
}

const std::string &bigMeshUsdFile()
{
    static const std::string g_file = []
    {
        const std::string file = scratchFile( "mesh.usdc" );
        const UsdStageRefPtr stage = UsdStage::CreateNew( file );
        authorMesh( stage, SdfPath( "/mesh" ), bigMeshArrays(), UsdTimeCode( 0 ) );
        // The stage's edits reach the file only here, before the path is handed out.
        stage->GetRootLayer()->Save();
        return file;
    }();
    return g_file;
}

const std::string &bigMeshSceneCacheFile()
{
    static const std::string g_file = []
    {
        const std::string file = scratchFile( "mesh.scc" );
        const TamrelScene::SceneInterfacePtr root =
            TamrelScene::SceneInterface::create( file, Tamrel::IndexedIO::Write );
        // `root` is released when the lambda returns, before a caller gets the path.
        root->createChild( "mesh" )->writeObject( hostMesh( bigMeshArrays() ).get(), 0.0 );
        return file;
    }();
    return g_file;
}

void writeAnimatedCache( const std::string &file )
{
    const TamrelScene::SceneInterfacePtr root = TamrelScene::SceneInterface::create( file, Tamrel::IndexedIO::Write );
    for( int g = 0; g < g_animatedGroups; ++g )
    {
        const TamrelScene::SceneInterfacePtr group = root->createChild( "g" + std::to_string( g ) );
        for( int f = 1; f <= g_animatedFrames; ++f )
        {
            Imath::M44d m;
            m.setTranslation( Imath::V3d( g, 0.1 * f, 0 ) );
            const Tamrel::M44dDataPtr transform = new Tamrel::M44dData( m );
            // Frames become seconds at 24 fps: frame 1 is at 1/24 and frame 24 at 1.0.
            group->writeTransform( transform.get(), f / 24.0 );
        }
        for( int i = 0; i < g_animatedMeshesPerGroup; ++i )
        {
            const TamrelScene::SceneInterfacePtr location = group->createChild( "m" + std::to_string( i ) );
            for( int f = 1; f <= g_animatedFrames; ++f )
            {
                // The phase makes each mesh change from frame to frame. It leaves out `g`, so all
                // groups hold the same meshes, and mesh 1 at frame 1 equals mesh 0 at frame 2
                // (both phase 2).
                location->writeObject( hostMesh( gridArrays( g_animatedSide, f + i ) ).get(), f / 24.0 );
            }
        }
    }
}

} // namespace BenchSupport
