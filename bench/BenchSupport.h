#ifndef TAMRELUSD_BENCH_BENCHSUPPORT_H
#define TAMRELUSD_BENCH_BENCHSUPPORT_H

// What the benchmarks share: a scratch directory for the inputs they make,
// the one-million-face mesh in its USD and host forms, and a pass over
// array bytes that both sides of a comparison make over what they read, so
// that values delivered lazily (USD maps large arrays of a .usdc file
// straight from the file) cost their reading too.

#include "Tamrel/TypedData.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PrimitiveVariable.h"

#include <pxr/base/gf/vec2f.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace BenchSupport
{

/// A file of the process's scratch directory, which is made on first use and
/// removed with everything in it when the process ends. `TMPDIR` decides
/// where it lives.
inline std::string scratchFile( const std::string &name )
{
    struct Directory
    {
        Directory()
        {
            std::string pattern = ( std::filesystem::temp_directory_path() / "tamrel-usd-bench-XXXXXX" ).string();
            if( !::mkdtemp( pattern.data() ) )
            {
                std::perror( "tamrel-usd-bench: no scratch directory" );
                std::exit( 1 );
            }
            path = pattern;
        }
        ~Directory()
        {
            std::error_code ec;
            std::filesystem::remove_all( path, ec );
        }
        std::filesystem::path path;
    };
    static const Directory g_directory;
    return ( g_directory.path / name ).string();
}

/// Reads every byte of `size` bytes at `data` (in 64-bit words, with the
/// tail byte by byte) and hands the result to the optimiser's blind spot.
inline void touchBytes( const void *data, std::size_t size )
{
    const auto *bytes = static_cast<const unsigned char *>( data );
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for( ; i + sizeof( std::uint64_t ) <= size; i += sizeof( std::uint64_t ) )
    {
        std::uint64_t word;
        std::memcpy( &word, bytes + i, sizeof( word ) );
        sum += word;
    }
    for( ; i < size; ++i )
    {
        sum += bytes[i];
    }
    benchmark::DoNotOptimize( sum );
}

template<typename T>
std::size_t touch( const PXR_NS::VtArray<T> &array )
{
    touchBytes( array.cdata(), array.size() * sizeof( T ) );
    return array.size() * sizeof( T );
}

template<typename T>
std::size_t touch( const std::vector<T> &array )
{
    touchBytes( array.data(), array.size() * sizeof( T ) );
    return array.size() * sizeof( T );
}

/// The arrays of a mesh as USD holds them: points, face-varying normals,
/// texture coordinates indexed per face corner, and the topology.
struct MeshArrays
{
    PXR_NS::VtIntArray faceVertexCounts;
    PXR_NS::VtIntArray faceVertexIndices;
    PXR_NS::VtVec3fArray points;
    PXR_NS::VtVec3fArray normals;
    PXR_NS::VtVec2fArray st;
    PXR_NS::VtIntArray stIndices;

    std::size_t bytes() const
    {
        return faceVertexCounts.size() * sizeof( int ) + faceVertexIndices.size() * sizeof( int ) +
               points.size() * sizeof( PXR_NS::GfVec3f ) + normals.size() * sizeof( PXR_NS::GfVec3f ) +
               st.size() * sizeof( PXR_NS::GfVec2f ) + stIndices.size() * sizeof( int );
    }

    /// Passes over every array, giving the bytes passed over.
    std::size_t touchAll() const
    {
        return touch( faceVertexCounts ) + touch( faceVertexIndices ) + touch( points ) + touch( normals ) +
               touch( st ) + touch( stIndices );
    }
};

/// A grid of `side` x `side` quads in the xz plane, gently waved so that no
/// array is all of one value (USD's crate format stores such arrays in a
/// few bytes). The texture coordinates have one value per point, indexed
/// per face corner. Grids of different `phase` differ in every array but the
/// topology, as the meshes of one file do (a file stores equal arrays once).
inline MeshArrays gridArrays( int side, int phase = 0 )
{
    const int rowPoints = side + 1;
    const std::size_t numPoints = static_cast<std::size_t>( rowPoints ) * rowPoints;
    const std::size_t numFaces = static_cast<std::size_t>( side ) * side;

    MeshArrays result;
    result.points.resize( numPoints );
    result.st.resize( numPoints );
    for( int z = 0; z < rowPoints; ++z )
    {
        for( int x = 0; x < rowPoints; ++x )
        {
            const std::size_t i = static_cast<std::size_t>( z ) * rowPoints + x;
            const float u = static_cast<float>( x ) / side;
            const float v = static_cast<float>( z ) / side;
            const float shift = 0.001f * static_cast<float>( phase );
            result.points[i] = PXR_NS::GfVec3f(
                u * 10.0f + shift, 0.1f * std::sin( u * 31.0f + shift ) * std::cos( v * 17.0f ), v * 10.0f );
            // Stored backwards, so that the texture coordinates' indices
            // differ from the vertex indices (identical arrays would be
            // stored once and compared cheaply when a file is written).
            result.st[numPoints - 1 - i] = PXR_NS::GfVec2f( u + shift, v );
        }
    }

    result.faceVertexCounts.assign( numFaces, 4 );
    result.faceVertexIndices.resize( numFaces * 4 );
    result.normals.resize( numFaces * 4 );
    for( int z = 0; z < side; ++z )
    {
        for( int x = 0; x < side; ++x )
        {
            const std::size_t face = static_cast<std::size_t>( z ) * side + x;
            const int corner = z * rowPoints + x;
            const int corners[4] = { corner, corner + rowPoints, corner + rowPoints + 1, corner + 1 };
            for( int c = 0; c < 4; ++c )
            {
                result.faceVertexIndices[face * 4 + c] = corners[c];
                const PXR_NS::GfVec3f &p = result.points[corners[c]];
                result.normals[face * 4 + c] = PXR_NS::GfVec3f( -0.01f * p[1], 1.0f, 0.02f * p[1] ).GetNormalized();
            }
        }
    }
    result.stIndices.resize( result.faceVertexIndices.size() );
    for( std::size_t i = 0; i < result.stIndices.size(); ++i )
    {
        result.stIndices[i] = static_cast<int>( numPoints - 1 ) - result.faceVertexIndices[i];
    }
    return result;
}

/// The side of the benchmarks' big grid: a million faces.
constexpr int g_bigSide = 1000;

inline const MeshArrays &bigMeshArrays()
{
    static const MeshArrays g_arrays = gridArrays( g_bigSide );
    return g_arrays;
}

/// Authors `arrays` as a mesh at `path` with the raw USD API, as the host
/// mesh writer lays it out: topology and values as samples at `time`, the
/// texture coordinates' indices and the subdivision scheme as defaults.
inline void authorMesh( const PXR_NS::UsdStagePtr &stage, const PXR_NS::SdfPath &path, const MeshArrays &arrays,
                        PXR_NS::UsdTimeCode time )
{
    using namespace PXR_NS;
    UsdGeomMesh mesh = UsdGeomMesh::Define( stage, path );
    mesh.CreateFaceVertexCountsAttr().Set( arrays.faceVertexCounts, time );
    mesh.CreateFaceVertexIndicesAttr().Set( arrays.faceVertexIndices, time );
    mesh.CreateSubdivisionSchemeAttr().Set( UsdGeomTokens->none, UsdTimeCode::Default() );
    mesh.CreateNormalsAttr().Set( arrays.normals, time );
    mesh.SetNormalsInterpolation( UsdGeomTokens->faceVarying );
    mesh.CreatePointsAttr().Set( arrays.points, time );
    UsdGeomPrimvar st = UsdGeomPrimvarsAPI( mesh.GetPrim() )
                            .CreatePrimvar( TfToken( "st" ), SdfValueTypeNames->TexCoord2fArray, TfToken(), -1 );
    st.SetInterpolation( UsdGeomTokens->faceVarying );
    st.GetAttr().Set( arrays.st, time );
    st.SetIndices( arrays.stIndices, UsdTimeCode::Default() );
}

/// The same mesh in the host's form: "P", face-varying "N" and indexed
/// face-varying "uv".
inline TamrelScene::MeshPrimitivePtr hostMesh( const MeshArrays &arrays )
{
    auto ints = []( const PXR_NS::VtIntArray &a )
    { return new Tamrel::IntVectorData( std::vector<int>( a.cbegin(), a.cend() ) ); };
    auto v3fs = []( const PXR_NS::VtVec3fArray &a, Tamrel::GeometricData::Interpretation interpretation )
    {
        const auto *begin = reinterpret_cast<const Imath::V3f *>( a.cdata() );
        return new Tamrel::V3fVectorData( std::vector<Imath::V3f>( begin, begin + a.size() ), interpretation );
    };
    const auto *st = reinterpret_cast<const Imath::V2f *>( arrays.st.cdata() );

    TamrelScene::MeshPrimitivePtr mesh =
        new TamrelScene::MeshPrimitive( ints( arrays.faceVertexCounts ), ints( arrays.faceVertexIndices ), "linear",
                                        v3fs( arrays.points, Tamrel::GeometricData::Point ) );
    mesh->variables["N"] = TamrelScene::PrimitiveVariable( TamrelScene::PrimitiveVariable::FaceVarying,
                                                           v3fs( arrays.normals, Tamrel::GeometricData::Normal ) );
    mesh->variables["uv"] = TamrelScene::PrimitiveVariable(
        TamrelScene::PrimitiveVariable::FaceVarying,
        new Tamrel::V2fVectorData( std::vector<Imath::V2f>( st, st + arrays.st.size() ), Tamrel::GeometricData::UV ),
        ints( arrays.stIndices ) );
    return mesh;
}

/// One side of a comparison: its name ("ours", "reference" or "bound"), the
/// work it does once, the factor its time is reported with (the thread
/// benchmark reports n times the wall time of n threads), and what is done
/// before each run of the work, outside its time (removing the last run's
/// output, say).
struct Side
{
    std::string name;
    std::function<void()> work;
    double scale = 1.0;
    std::function<void()> prepare = {};
};

/// Runs every side once in each iteration, each timed on its own, starting
/// with a different side from one iteration to the next, and reports each
/// side's mean time per iteration in milliseconds as the counter named after
/// it. The sides of a comparison are so measured at the same moments: on
/// this shared virtual machine the load changes from minute to minute, and
/// so does the cost of the fresh pages the kernel provides (fourfold for the
/// same copy), which benchmarks of one side each, run at different moments,
/// would take for a difference between the sides. The iteration's time is
/// the time of all the sides, and the benchmark must be registered with
/// `UseManualTime`.
void runSides( benchmark::State &state, const std::vector<Side> &sides );

/// The bytes of a host mesh's topology and variables (data and indices).
std::size_t hostMeshBytes( const TamrelScene::MeshPrimitive &mesh );

/// Passes over every array of a host mesh, giving the bytes passed over.
std::size_t touchHostMesh( const TamrelScene::MeshPrimitive &mesh );

/// The animated scene cache the threaded readers share: `g_animatedGroups`
/// groups whose transforms move at each of `g_animatedFrames` frames (at
/// 24 fps from frame 1), each holding `g_animatedMeshesPerGroup` grids of
/// `g_animatedSide` x `g_animatedSide` faces deforming at every frame.
constexpr int g_animatedGroups = 10;
constexpr int g_animatedMeshesPerGroup = 100;
constexpr int g_animatedSide = 5;
constexpr int g_animatedFrames = 24;
void writeAnimatedCache( const std::string &file );

/// "mesh.usdc": the big grid at /mesh, authored with the raw USD API at
/// time 0. Made on first use.
const std::string &bigMeshUsdFile();

/// "mesh.scc": the same grid written through the host's scene cache at
/// /mesh, time 0. Made on first use.
const std::string &bigMeshSceneCacheFile();

} // namespace BenchSupport

#endif // TAMRELUSD_BENCH_BENCHSUPPORT_H
