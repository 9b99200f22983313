// 1,000 meshes of one file read through `USDScene::readObject` by 1, 2, 4
// and 8 threads (as many as the machine has cores), each thread through
// location objects of its own, taking the next mesh as it finishes one, and
// the same meshes read with raw USD (the Gets of the topology, points,
// normals and texture coordinates, and a copy of every array into fresh
// memory, as the host's reader makes) by as many threads and by one. Every
// iteration runs the four by turns. A side's scaling is n times its
// n-thread wall time over its one-thread time (1 is perfect scaling);
// "ours" is our scaling and "reference" raw USD's, so the ratio says how
// much worse than USD itself ours scales on the same machine at the same
// moments: what limits both (the memory the arrays move through, the
// cores other work takes, USD's own locks) falls on both alike. The file
// stays open, so every iteration reads from stages that are already there.

#include "BenchSupport.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/IndexedIO.h"
#include "Tamrel/RunTimeTyped.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/SceneInterface.h"

#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/xform.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace BenchSupport;
using TamrelScene::SceneInterface;

namespace
{

constexpr int g_numGroups = 10;
constexpr int g_meshesPerGroup = 100;
// 32 x 32 quads: 1,024 faces, about 100 kB of arrays per mesh.
constexpr int g_side = 32;

// /g<i>/m<j>: 10 groups of 100 meshes, each mesh's arrays its own.
const std::string &meshesFile()
{
    static const std::string g_file = []
    {
        const std::string file = scratchFile( "meshes.usdc" );
        const UsdStageRefPtr stage = UsdStage::CreateNew( file );
        for( int g = 0; g < g_numGroups; ++g )
        {
            const SdfPath group( "/g" + std::to_string( g ) );
            UsdGeomXform::Define( stage, group );
            for( int m = 0; m < g_meshesPerGroup; ++m )
            {
                authorMesh( stage, group.AppendChild( TfToken( "m" + std::to_string( m ) ) ),
                            gridArrays( g_side, g * g_meshesPerGroup + m + 1 ), UsdTimeCode( 0 ) );
            }
        }
        stage->GetRootLayer()->Save();
        return file;
    }();
    return g_file;
}

std::vector<SceneInterface::Path> meshPaths()
{
    std::vector<SceneInterface::Path> result;
    for( int g = 0; g < g_numGroups; ++g )
    {
        for( int m = 0; m < g_meshesPerGroup; ++m )
        {
            result.push_back( { "g" + std::to_string( g ), "m" + std::to_string( m ) } );
        }
    }
    return result;
}

// Reads every mesh once with `numThreads` threads.
void readAll( const SceneInterface &root, const std::vector<SceneInterface::Path> &paths, unsigned numThreads )
{
    std::atomic<std::size_t> next( 0 );
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto read = [&]
    {
        try
        {
            std::size_t i;
            while( ( i = next++ ) < paths.size() )
            {
                const Tamrel::ConstObjectPtr object = root.scene( paths[i] )->readObject( 0.0 );
                const auto *mesh = Tamrel::runTimeCast<const TamrelScene::MeshPrimitive>( object.get() );
                if( !mesh )
                {
                    throw std::runtime_error( "no mesh read" );
                }
                touchHostMesh( *mesh );
            }
        }
        catch( ... )
        {
            const std::lock_guard<std::mutex> lock( failureMutex );
            failure = std::current_exception();
            next = paths.size();
        }
    };

    std::vector<std::thread> threads;
    for( unsigned t = 0; t < numThreads; ++t )
    {
        threads.emplace_back( read );
    }
    for( std::thread &thread : threads )
    {
        thread.join();
    }
    if( failure )
    {
        std::rethrow_exception( failure );
    }
}

// A fresh copy of `array`, passed over, as a reader that hands over arrays
// of its own makes.
template<typename T>
void copyOut( const VtArray<T> &array )
{
    const std::vector<T> copy( array.cbegin(), array.cend() );
    touch( copy );
}

// The same reading with raw USD: each mesh's arrays got and copied.
void readAllRaw( const UsdStagePtr &stage, const std::vector<SdfPath> &paths, unsigned numThreads )
{
    std::atomic<std::size_t> next( 0 );
    std::atomic<bool> failed( false );
    auto read = [&]
    {
        std::size_t i;
        while( ( i = next++ ) < paths.size() )
        {
            const UsdGeomMesh mesh( stage->GetPrimAtPath( paths[i] ) );
            const UsdTimeCode time( 0 );
            VtIntArray counts, indices, stIndices;
            VtVec3fArray points, normals;
            VtVec2fArray st;
            const UsdGeomPrimvar stPrimvar = UsdGeomPrimvarsAPI( mesh.GetPrim() ).GetPrimvar( TfToken( "st" ) );
            if( !mesh || !mesh.GetFaceVertexCountsAttr().Get( &counts, time ) ||
                !mesh.GetFaceVertexIndicesAttr().Get( &indices, time ) || !mesh.GetPointsAttr().Get( &points, time ) ||
                !mesh.GetNormalsAttr().Get( &normals, time ) || !stPrimvar.Get( &st, time ) ||
                !stPrimvar.GetIndices( &stIndices, time ) )
            {
                failed = true;
                next = paths.size();
                return;
            }
            copyOut( counts );
            copyOut( indices );
            copyOut( points );
            copyOut( normals );
            copyOut( st );
            copyOut( stIndices );
        }
    };
    std::vector<std::thread> threads;
    for( unsigned t = 0; t < numThreads; ++t )
    {
        threads.emplace_back( read );
    }
    for( std::thread &thread : threads )
    {
        thread.join();
    }
    if( failed )
    {
        throw std::runtime_error( "a mesh could not be read with raw USD" );
    }
}

// Ours and raw USD, each with n threads and with one, by turns in every
// iteration.
void run( benchmark::State &state, unsigned numThreads )
{
    const TamrelScene::ConstSceneInterfacePtr root = SceneInterface::create( meshesFile(), Tamrel::IndexedIO::Read );
    const std::vector<SceneInterface::Path> paths = meshPaths();
    const UsdStageRefPtr stage = UsdStage::Open( meshesFile() );
    std::vector<SdfPath> primPaths;
    for( const SceneInterface::Path &path : paths )
    {
        primPaths.push_back( SdfPath( "/" + path[0].string() + "/" + path[1].string() ) );
    }
    runSides( state, { { "oursThreads", [&] { readAll( *root, paths, numThreads ); } },
                       { "oursOne", [&] { readAll( *root, paths, 1 ); } },
                       { "rawThreads", [&] { readAllRaw( stage, primPaths, numThreads ); } },
                       { "rawOne", [&] { readAllRaw( stage, primPaths, 1 ); } } } );
    const double n = numThreads;
    state.counters["ours"] = n * state.counters["oursThreads"] / state.counters["oursOne"];
    state.counters["reference"] = n * state.counters["rawThreads"] / state.counters["rawOne"];
    state.counters["threads"] = numThreads;
}

const bool g_registered = []
{
    const unsigned cores = std::max( 1u, std::thread::hardware_concurrency() );
    for( unsigned n = 2; n <= 8 && n <= cores; n *= 2 )
    {
        benchmark::RegisterBenchmark( ( "threads/" + std::to_string( n ) + "threads/paired" ).c_str(),
                                      [n]( benchmark::State &state ) { run( state, n ); } )
            ->UseManualTime()
            ->Unit( benchmark::kMillisecond );
    }
    return true;
}();

} // namespace
