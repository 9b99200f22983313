// One mesh of a million faces (points, face-varying normals, texture
// coordinates indexed per face corner, the topology), read and written
// through the host's scene interface against doing the same with the raw
// USD API, and read from the host's own scene cache against reading it
// from .usdc. Each iteration opens and closes its file completely on both
// sides, so that neither side finds the other's layer still open, and each
// side passes once over the arrays it delivered.

#include "BenchSupport.h"
#include "MemoryProbe.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/IndexedIO.h"
#include "Tamrel/RunTimeTyped.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/SceneInterface.h"

#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/primvar.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <stdexcept>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace BenchSupport;

namespace
{

const Tamrel::InternedString g_meshName( "mesh" );
const SdfPath g_meshPath( "/mesh" );

// Opens `fileName` through the host's scene registry, reads the mesh at
// time 0 and passes over its arrays; the file is closed on return.
std::size_t readHostMesh( const std::string &fileName )
{
    const TamrelScene::ConstSceneInterfacePtr root =
        TamrelScene::SceneInterface::create( fileName, Tamrel::IndexedIO::Read );
    const Tamrel::ConstObjectPtr object = root->child( g_meshName )->readObject( 0.0 );
    const auto *mesh = Tamrel::runTimeCast<const TamrelScene::MeshPrimitive>( object.get() );
    if( !mesh )
    {
        throw std::runtime_error( "no mesh in " + fileName );
    }
    return touchHostMesh( *mesh );
}

// The same reading with the raw USD API: the six arrays into VtArrays,
// with the interpolations that say how to use them.
MeshArrays readRawMesh( const std::string &fileName )
{
    const UsdStageRefPtr stage = UsdStage::Open( fileName, UsdStage::LoadAll );
    const UsdGeomMesh mesh( stage->GetPrimAtPath( g_meshPath ) );
    const UsdTimeCode time( 0 );

    MeshArrays arrays;
    mesh.GetFaceVertexCountsAttr().Get( &arrays.faceVertexCounts, time );
    mesh.GetFaceVertexIndicesAttr().Get( &arrays.faceVertexIndices, time );
    mesh.GetPointsAttr().Get( &arrays.points, time );
    mesh.GetNormalsAttr().Get( &arrays.normals, time );
    benchmark::DoNotOptimize( mesh.GetNormalsInterpolation() );
    const UsdGeomPrimvar st = UsdGeomPrimvarsAPI( mesh.GetPrim() ).GetPrimvar( TfToken( "st" ) );
    benchmark::DoNotOptimize( st.GetInterpolation() );
    st.Get( &arrays.st, time );
    st.GetIndices( &arrays.stIndices, time );
    if( arrays.stIndices.empty() || arrays.normals.empty() )
    {
        throw std::runtime_error( "no mesh in " + fileName );
    }
    return arrays;
}

// One copy of `array` into fresh memory, passed over: what handing the
// values over in memory of one's own costs at least.
template<typename T>
std::size_t copyAndTouch( const VtArray<T> &array )
{
    const std::size_t bytes = array.size() * sizeof( T );
    const std::unique_ptr<char[]> copy( new char[bytes] );
    std::memcpy( copy.get(), array.cdata(), bytes );
    touchBytes( copy.get(), bytes );
    return bytes;
}

// A fresh copy of `array`, made as USD copies arrays.
template<typename T>
VtArray<T> freshCopy( const VtArray<T> &array )
{
    return VtArray<T>( array.cbegin(), array.cend() );
}

template<typename F>
void run( benchmark::State &state, F &&f )
{
    std::size_t bytes = 0;
    for( auto _ : state )
    {
        bytes += f();
    }
    state.SetBytesProcessed( static_cast<int64_t>( bytes ) );
}

//////////////////////////////////////////////////////////////////////////
// Reading from .usdc
//////////////////////////////////////////////////////////////////////////

void meshReadOurs( benchmark::State &state )
{
    const std::string &file = bigMeshUsdFile();
    run( state, [&] { return readHostMesh( file ); } );
}

void meshReadReference( benchmark::State &state )
{
    const std::string &file = bigMeshUsdFile();
    run( state, [&] { return readRawMesh( file ).touchAll(); } );
}

// The raw reading, then one copy of every array into fresh memory.
void meshReadBound( benchmark::State &state )
{
    const std::string &file = bigMeshUsdFile();
    run( state,
         [&]
         {
             const MeshArrays arrays = readRawMesh( file );
             return copyAndTouch( arrays.faceVertexCounts ) + copyAndTouch( arrays.faceVertexIndices ) +
                    copyAndTouch( arrays.points ) + copyAndTouch( arrays.normals ) + copyAndTouch( arrays.st ) +
                    copyAndTouch( arrays.stIndices );
         } );
}

//////////////////////////////////////////////////////////////////////////
// Writing to .usdc
//////////////////////////////////////////////////////////////////////////

void meshWriteOurs( benchmark::State &state )
{
    const TamrelScene::MeshPrimitivePtr mesh = hostMesh( bigMeshArrays() );
    const std::string file = scratchFile( "written-ours.usdc" );
    const std::size_t bytes = hostMeshBytes( *mesh );
    run( state,
         [&]
         {
             // The file is saved when the root, the last location, goes.
             const TamrelScene::SceneInterfacePtr root =
                 TamrelScene::SceneInterface::create( file, Tamrel::IndexedIO::Write );
             root->createChild( g_meshName )->writeObject( mesh.get(), 0.0 );
             return bytes;
         } );
}

void meshWriteReference( benchmark::State &state )
{
    const MeshArrays &arrays = bigMeshArrays();
    const std::string file = scratchFile( "written-reference.usdc" );
    run( state,
         [&]
         {
             const UsdStageRefPtr stage = UsdStage::CreateNew( file, UsdStage::LoadAll );
             authorMesh( stage, g_meshPath, arrays, UsdTimeCode( 0 ) );
             stage->GetRootLayer()->Save( false );
             return arrays.bytes();
         } );
}

// The raw authoring of fresh copies of the arrays: what handing values
// over from memory of one's own costs at least.
void meshWriteBound( benchmark::State &state )
{
    const MeshArrays &arrays = bigMeshArrays();
    const std::string file = scratchFile( "written-bound.usdc" );
    run( state,
         [&]
         {
             MeshArrays copies;
             copies.faceVertexCounts = freshCopy( arrays.faceVertexCounts );
             copies.faceVertexIndices = freshCopy( arrays.faceVertexIndices );
             copies.points = freshCopy( arrays.points );
             copies.normals = freshCopy( arrays.normals );
             copies.st = freshCopy( arrays.st );
             copies.stIndices = freshCopy( arrays.stIndices );
             const UsdStageRefPtr stage = UsdStage::CreateNew( file, UsdStage::LoadAll );
             authorMesh( stage, g_meshPath, copies, UsdTimeCode( 0 ) );
             stage->GetRootLayer()->Save( false );
             return copies.bytes();
         } );
}

//////////////////////////////////////////////////////////////////////////
// Reading from the host's scene cache
//////////////////////////////////////////////////////////////////////////

void sceneCacheMeshReadOurs( benchmark::State &state )
{
    const std::string &file = bigMeshSceneCacheFile();
    run( state, [&] { return readHostMesh( file ); } );
}

void sceneCacheMeshReadReference( benchmark::State &state )
{
    const std::string &file = bigMeshUsdFile();
    run( state, [&] { return readHostMesh( file ); } );
}

//////////////////////////////////////////////////////////////////////////
// Peak memory of the reading
//////////////////////////////////////////////////////////////////////////

// The growth of the resident set while `USDScene::readObject` reads the
// mesh, in a fresh process, beyond the stage it read from (opened before).
void memoryOurs( benchmark::State &state )
{
    const std::string &file = bigMeshUsdFile();
    MemoryProbe::Figures figures;
    for( auto _ : state )
    {
        figures = MemoryProbe::measure( "usdScene", file );
    }
    state.counters["bytes"] = static_cast<double>( figures.peak - figures.baseline );
    state.counters["baseline"] = static_cast<double>( figures.baseline );
    state.counters["arrays"] = static_cast<double>( figures.arrays );
    state.counters["mapped"] = static_cast<double>( figures.mapped );
}

// The bytes of the arrays that reading delivers.
void memoryReference( benchmark::State &state )
{
    const std::string &file = bigMeshUsdFile();
    std::size_t bytes = 0;
    for( auto _ : state )
    {
        const TamrelScene::ConstSceneInterfacePtr root =
            TamrelScene::SceneInterface::create( file, Tamrel::IndexedIO::Read );
        const Tamrel::ConstObjectPtr object = root->child( g_meshName )->readObject( 0.0 );
        bytes = hostMeshBytes( *Tamrel::runTimeCast<const TamrelScene::MeshPrimitive>( object.get() ) );
    }
    state.counters["bytes"] = static_cast<double>( bytes );
}

BENCHMARK( meshReadOurs )->Name( "meshRead/usdc/ours" )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( meshReadReference )->Name( "meshRead/usdc/reference" )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( meshReadBound )->Name( "meshRead/usdc/bound" )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( meshWriteOurs )->Name( "meshWrite/usdc/ours" )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( meshWriteReference )->Name( "meshWrite/usdc/reference" )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( meshWriteBound )->Name( "meshWrite/usdc/bound" )->Unit( benchmark::kMillisecond )->UseRealTime();
BENCHMARK( sceneCacheMeshReadOurs )
    ->Name( "sceneCacheMeshRead/scc/ours" )
    ->Unit( benchmark::kMillisecond )
    ->UseRealTime();
BENCHMARK( sceneCacheMeshReadReference )
    ->Name( "sceneCacheMeshRead/scc/reference" )
    ->Unit( benchmark::kMillisecond )
    ->UseRealTime();
BENCHMARK( memoryOurs )->Name( "memory/meshRead/ours" )->Iterations( 1 )->Unit( benchmark::kMillisecond );
BENCHMARK( memoryReference )->Name( "memory/meshRead/reference" )->Iterations( 1 )->Unit( benchmark::kMillisecond );

} // namespace
