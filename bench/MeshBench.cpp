// One mesh of a million faces (points, face-varying normals, texture
// coordinates indexed per face corner, the topology), read and written
// through the host's scene interface against doing the same with the raw
// USD API, and read from the host's own scene cache against reading it
// from .usdc. Every iteration runs each side once, by turns, and each opens
// and closes its file completely, so that neither side finds the other's
// layer still open; each side passes once over the arrays it delivered.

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
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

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
// with the interpolations that say how to use them, handed to `use` while
// the stage is open. The arrays go before the stage does: USD hands the
// large arrays of a .usdc over as views of the mapped file, and when a file
// closes with views still held, it makes private copies of all their pages,
// a copy that our side, which is done with USD's arrays before it closes,
// never pays.
template<typename F>
std::size_t readRawMesh( const std::string &fileName, F &&use )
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
    return use( static_cast<const MeshArrays &>( arrays ) );
}

// Copies of arrays into fresh memory, every one held until the copies go,
// as a mesh holds all its arrays at once: what handing the values over in
// memory of one's own costs at least. (Freeing each copy before making the
// next would let the allocator hand the same pages round, which no reader
// that delivers a mesh can do.) The pass over the copies comes once all are
// made, as it comes after the whole mesh on the other sides: a pass right
// after each copy would find it still in the cache.
class FreshCopies
{
  public:
    template<typename T>
    void add( const VtArray<T> &array )
    {
        const std::size_t bytes = array.size() * sizeof( T );
        m_copies.emplace_back( new char[bytes], bytes );
        std::memcpy( m_copies.back().first.get(), array.cdata(), bytes );
    }

    std::size_t touchAll() const
    {
        std::size_t result = 0;
        for( const auto &[copy, size] : m_copies )
        {
            touchBytes( copy.get(), size );
            result += size;
        }
        return result;
    }

  private:
    std::vector<std::pair<std::unique_ptr<char[]>, std::size_t>> m_copies;
};

// A fresh copy of `array`, made as USD copies arrays.
template<typename T>
VtArray<T> freshCopy( const VtArray<T> &array )
{
    return VtArray<T>( array.cbegin(), array.cend() );
}

//////////////////////////////////////////////////////////////////////////
// Reading from .usdc
//////////////////////////////////////////////////////////////////////////

void meshRead( benchmark::State &state )
{
    const std::string &file = bigMeshUsdFile();
    runSides( state, { { "ours", [&] { benchmark::DoNotOptimize( readHostMesh( file ) ); } },
                       { "reference",
                         [&] {
                             benchmark::DoNotOptimize(
                                 readRawMesh( file, []( const MeshArrays &arrays ) { return arrays.touchAll(); } ) );
                         } },
                       // The raw reading, then one copy of every array into
                       // fresh memory, all held at once.
                       { "bound", [&]
                         {
                             benchmark::DoNotOptimize( readRawMesh( file,
                                                                    []( const MeshArrays &arrays )
                                                                    {
                                                                        FreshCopies copies;
                                                                        copies.add( arrays.faceVertexCounts );
                                                                        copies.add( arrays.faceVertexIndices );
                                                                        copies.add( arrays.points );
                                                                        copies.add( arrays.normals );
                                                                        copies.add( arrays.st );
                                                                        copies.add( arrays.stIndices );
                                                                        return copies.touchAll();
                                                                    } ) );
                         } } } );
}

//////////////////////////////////////////////////////////////////////////
// Writing to .usdc
//////////////////////////////////////////////////////////////////////////

void meshWrite( benchmark::State &state )
{
    const MeshArrays &arrays = bigMeshArrays();
    const TamrelScene::MeshPrimitivePtr mesh = hostMesh( arrays );
    const std::string oursFile = scratchFile( "written-ours.usdc" );
    const std::string referenceFile = scratchFile( "written-reference.usdc" );
    const std::string boundFile = scratchFile( "written-bound.usdc" );
    // Every side writes a new file: the last run's is removed beforehand,
    // outside the time. What replacing a file costs depends on the file
    // system and on how it is replaced, not on the writing: ext4 starts
    // writing a file out at once when it is renamed over another (as ours
    // is, once complete), while USD's own CreateNew empties the old file
    // first and writes into it, leaving its data to be written out later.
    const auto removing = []( const std::string &file ) { return [&file] { std::filesystem::remove( file ); }; };
    // The raw sides author defaults, as the file ours writes holds them: a
    // value written at one time only is saved as a default.
    runSides( state, { { "ours",
                         [&]
                         {
                             // The file is saved when the root, the last
                             // location, goes.
                             const TamrelScene::SceneInterfacePtr root =
                                 TamrelScene::SceneInterface::create( oursFile, Tamrel::IndexedIO::Write );
                             root->createChild( g_meshName )->writeObject( mesh.get(), 0.0 );
                         },
                         1.0, removing( oursFile ) },
                       { "reference",
                         [&]
                         {
                             const UsdStageRefPtr stage = UsdStage::CreateNew( referenceFile, UsdStage::LoadAll );
                             authorMesh( stage, g_meshPath, arrays, UsdTimeCode::Default() );
                             stage->GetRootLayer()->Save( false );
                         },
                         1.0, removing( referenceFile ) },
                       // The raw authoring of fresh copies of the arrays: what
                       // handing values over from memory of one's own costs at
                       // least.
                       { "bound",
                         [&]
                         {
                             MeshArrays copies;
                             copies.faceVertexCounts = freshCopy( arrays.faceVertexCounts );
                             copies.faceVertexIndices = freshCopy( arrays.faceVertexIndices );
                             copies.points = freshCopy( arrays.points );
                             copies.normals = freshCopy( arrays.normals );
                             copies.st = freshCopy( arrays.st );
                             copies.stIndices = freshCopy( arrays.stIndices );
                             const UsdStageRefPtr stage = UsdStage::CreateNew( boundFile, UsdStage::LoadAll );
                             authorMesh( stage, g_meshPath, copies, UsdTimeCode::Default() );
                             stage->GetRootLayer()->Save( false );
                         },
                         1.0, removing( boundFile ) } } );
}

//////////////////////////////////////////////////////////////////////////
// Reading from the host's scene cache
//////////////////////////////////////////////////////////////////////////

void sceneCacheMeshRead( benchmark::State &state )
{
    const std::string &sceneCache = bigMeshSceneCacheFile();
    const std::string &usd = bigMeshUsdFile();
    runSides( state, { { "ours", [&] { benchmark::DoNotOptimize( readHostMesh( sceneCache ) ); } },
                       { "reference", [&] { benchmark::DoNotOptimize( readHostMesh( usd ) ); } } } );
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

BENCHMARK( meshRead )->Name( "meshRead/usdc/paired" )->UseManualTime()->Unit( benchmark::kMillisecond );
BENCHMARK( meshWrite )->Name( "meshWrite/usdc/paired" )->UseManualTime()->Unit( benchmark::kMillisecond );
BENCHMARK( sceneCacheMeshRead )
    ->Name( "sceneCacheMeshRead/scc/paired" )
    ->UseManualTime()
    ->Unit( benchmark::kMillisecond );
BENCHMARK( memoryOurs )->Name( "memory/meshRead/ours" )->Iterations( 1 )->Unit( benchmark::kMillisecond );
BENCHMARK( memoryReference )->Name( "memory/meshRead/reference" )->Iterations( 1 )->Unit( benchmark::kMillisecond );

} // namespace
