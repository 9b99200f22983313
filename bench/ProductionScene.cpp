/*
 * Generates the same scene of moving groups and small cube meshes by two routes, the host's scene
 * interface and Sdf specs, and walks a saved scene back through the host or raw USD. Both writers
 * draw translations, cube points and frame lists from shared helpers, so a change to a helper
 * reaches both kinds of file. Frames are divided by `g_framesPerSecond` for the host, which is
 * given seconds, while Sdf and USD get the frame number itself as the time code. Both walks read
 * at the first frame, pass over the mesh arrays and return a count that includes the root.
 */
#include "ProductionScene.h"

#include "BenchSupport.h"

#include "Tamrel/IndexedIO.h"
#include "Tamrel/RunTimeTyped.h"
#include "Tamrel/SimpleTypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/MeshPrimitive.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/vec3d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/attributeSpec.h>
#include <pxr/usd/sdf/changeBlock.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/primSpec.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xformable.h>

#include <benchmark/benchmark.h>

#include <Imath/ImathMatrix.h>

#include <cmath>
#include <stdexcept>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace ProductionScene;

namespace
{

// The values of the scene, computed once for both ways of writing it, so
// that they hold the same doubles and floats.

// Group `g` at frame `f`: a place on a 100-wide grid, bobbing up and down.
GfVec3d groupTranslation( std::size_t g, int f )
{
    // The integer division and the remainder give row and column: group 257 stands at x = 57 * 4 =
    // 228, z = 2 * 4 = 8. The group's index also shifts the phase of the sine, so that neighbours
    // are at different heights in the same frame.
    return GfVec3d( static_cast<double>( g % 100 ) * 4.0, 0.5 * std::sin( 0.25 * f + static_cast<double>( g ) ),
                    static_cast<double>( g / 100 ) * 4.0 );
}

// Mesh `m` of every group: side by side along x.
GfVec3d meshTranslation( std::size_t m )
{
    return GfVec3d( 1.5 * static_cast<double>( m ), 0.0, 0.0 );
}

// Mesh `m` of every group is a cube of its own size: the meshes of a group
// differ, and the file holds ten distinct point arrays.
struct Cube
{
    std::vector<int> faceVertexCounts;
    std::vector<int> faceVertexIndices;
    std::vector<GfVec3f> points;
};

// At frame `f` when the meshes deform (0 when they do not), the cube grows
// by a hundredth of its size a frame.
Cube cube( std::size_t m, int f = 0 )
{
    // The counts and the indices depend on neither `m` nor `f`; only the points do. The 24 indices
    // are the six faces' corners in turn, four each, into the eight points.
    Cube result;
    result.faceVertexCounts.assign( 6, 4 );
    result.faceVertexIndices = { 0, 1, 3, 2, 2, 3, 5, 4, 4, 5, 7, 6, 6, 7, 1, 0, 1, 7, 5, 3, 6, 0, 2, 4 };
    // Half the edge length: mesh 0 has 0.5 at frame 0 and 0.5 * 1.24 = 0.62 at frame 24, mesh 9
    // starts from 0.95.
    const float s = ( 0.5f + 0.05f * static_cast<float>( m ) ) * ( 1.0f + 0.01f * static_cast<float>( f ) );
    result.points = { { -s, -s, s }, { s, -s, s }, { -s, s, s },   { s, s, s },
                      { -s, s, -s }, { s, s, -s }, { -s, -s, -s }, { s, -s, -s } };
    return result;
}

GfMatrix4d translationMatrix( const GfVec3d &t )
{
    GfMatrix4d m( 1.0 );
    m.SetTranslateOnly( t );
    return m;
}

Tamrel::M44dDataPtr hostMatrix( const GfVec3d &t )
{
    Imath::M44d m;
    m.setTranslation( Imath::V3d( t[0], t[1], t[2] ) );
    return new Tamrel::M44dData( m );
}

std::string groupName( std::size_t g )
{
    return "group" + std::to_string( g );
}

std::string meshName( std::size_t m )
{
    return "mesh" + std::to_string( m );
}

// Names the attribute and, in `authorTransformOrder`, the entry that refers to it; the two must
// stay the same token for the transform to be found.
const TfToken g_transformOp( "xformOp:transform" );

// The frames at which a quantity is written, in USD's time codes (frames):
// the groups' transforms move unless nothing does; the meshes' objects
// deform, and are placed at the first frame, only when everything moves;
// what is still is written at time 0.
std::vector<int> groupFrames( Motion motion )
{
    if( motion == Motion::None )
    {
        return { 0 };
    }
    // Both ends are included, so frames 1 to 24 give 24 samples.
    std::vector<int> result;
    for( int f = g_firstFrame; f <= g_lastFrame; ++f )
    {
        result.push_back( f );
    }
    return result;
}

std::vector<int> meshFrames( Motion motion )
{
    return motion == Motion::All ? groupFrames( motion ) : std::vector<int>{ 0 };
}

int meshPlacementFrame( Motion motion )
{
    return motion == Motion::All ? g_firstFrame : 0;
}

// The attribute spec `name` of `prim`, uniform or varying.
SdfAttributeSpecHandle newAttribute( const SdfPrimSpecHandle &prim, const TfToken &name, const SdfValueTypeName &type,
                                     SdfVariability variability = SdfVariabilityVarying )
{
    // `New` gives an invalid handle when it fails. The callers use the result at once, for its
    // path or to set a default, so the failure has to be caught here.
    const SdfAttributeSpecHandle result = SdfAttributeSpec::New( prim, name, type, variability );
    if( !result )
    {
        throw std::runtime_error( "cannot author " + prim->GetPath().GetString() + "." + name.GetString() );
    }
    return result;
}

void authorTransformOrder( const SdfPrimSpecHandle &prim )
{
    // USD applies only the transform ops that `xformOpOrder` lists; without this the authored
    // matrix would have no effect on the prim.
    newAttribute( prim, UsdGeomTokens->xformOpOrder, SdfValueTypeNames->TokenArray, SdfVariabilityUniform )
        ->SetDefaultValue( VtValue( VtTokenArray{ g_transformOp } ) );
}

std::size_t walkLocation( const TamrelScene::ConstSceneInterfacePtr &location, double time )
{
    // Keeps the compiler from dropping a result that nothing else uses, so that the walk pays for
    // the transform of every location.
    benchmark::DoNotOptimize( location->readTransformAsMatrix( time ) );
    if( location->hasObject() )
    {
        const Tamrel::ConstObjectPtr object = location->readObject( time );
        const auto *mesh = Tamrel::runTimeCast<const TamrelScene::MeshPrimitive>( object.get() );
        if( !mesh )
        {
            throw std::runtime_error( "no mesh at a location with an object" );
        }
        BenchSupport::touchHostMesh( *mesh );
    }
    TamrelScene::SceneInterface::NameList names;
    location->childNames( names );
    // Counts this location, then adds its subtree: a group with ten meshes gives 1 + 10 = 11.
    std::size_t result = 1;
    for( const TamrelScene::SceneInterface::Name &name : names )
    {
        result += walkLocation( location->child( name ), time );
    }
    return result;
}

} // namespace

const char *ProductionScene::motionName( Motion motion )
{
    switch( motion )
    {
    case Motion::Groups:
        return "groups";
    case Motion::None:
        return "static";
    case Motion::All:
        return "animated";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

Motion ProductionScene::motionNamed( const std::string &name )
{
    // Compares with what `motionName` gives, so the spellings stand in one place. A new motion
    // needs its case there and its entry in this list, or its name would be refused here.
    for( const Motion motion : { Motion::Groups, Motion::None, Motion::All } )
    {
        if( name == motionName( motion ) )
        {
            return motion;
        }
    }
    throw std::runtime_error( "no motion \"" + name + "\"" );
}

void ProductionScene::writeScene( const TamrelScene::SceneInterfacePtr &root, const Shape &shape )
{
    const std::vector<int> frames = meshFrames( shape.motion );
    // meshes[m][k]: mesh m at the k-th of its frames.
    std::vector<std::vector<TamrelScene::MeshPrimitivePtr>> meshes( shape.meshesPerGroup );
    // The meshes and their transforms are built once and written again under every group: with ten
    // still meshes, ten objects serve however many groups there are.
    std::vector<Tamrel::M44dDataPtr> meshTransforms;
    for( std::size_t m = 0; m < shape.meshesPerGroup; ++m )
    {
        for( const int f : frames )
        {
            const Cube c = cube( m, f );
            // Reads the `GfVec3f` points as `Imath::V3f`, which relies on both being three packed
            // floats. The pointer is into `c`, so the points are copied into a vector of their own
            // before `c` goes at the end of the iteration.
            const auto *points = reinterpret_cast<const Imath::V3f *>( c.points.data() );
            meshes[m].push_back( new TamrelScene::MeshPrimitive(
                new Tamrel::IntVectorData( c.faceVertexCounts ), new Tamrel::IntVectorData( c.faceVertexIndices ),
                "linear",
                new Tamrel::V3fVectorData( std::vector<Imath::V3f>( points, points + c.points.size() ),
                                           Tamrel::GeometricData::Point ) ) );
        }
        meshTransforms.push_back( hostMatrix( meshTranslation( m ) ) );
    }

    // `g_framesPerSecond` is a double, so the integer frame isn't truncated: frame 1 becomes 1/24
    // of a second, and frame 0 stays 0.
    const double placement = meshPlacementFrame( shape.motion ) / g_framesPerSecond;
    for( std::size_t g = 0; g < shape.groups; ++g )
    {
        const TamrelScene::SceneInterfacePtr group = root->createChild( groupName( g ) );
        for( const int f : groupFrames( shape.motion ) )
        {
            // The temporary matrix lives until the end of this statement, so the raw pointer is
            // valid throughout the call.
            group->writeTransform( hostMatrix( groupTranslation( g, f ) ).get(), f / g_framesPerSecond );
        }
        for( std::size_t m = 0; m < shape.meshesPerGroup; ++m )
        {
            const TamrelScene::SceneInterfacePtr location = group->createChild( meshName( m ) );
            location->writeTransform( meshTransforms[m].get(), placement );
            for( std::size_t k = 0; k < frames.size(); ++k )
            {
                location->writeObject( meshes[m][k].get(), frames[k] / g_framesPerSecond );
            }
        }
    }
}

void ProductionScene::writeScene( const std::string &fileName, const Shape &shape )
{
    // The root is a temporary held only for this statement, so this function's last reference to
    // it is gone before it returns.
    writeScene( TamrelScene::SceneInterface::create( fileName, Tamrel::IndexedIO::Write ), shape );
}

void ProductionScene::authorSceneWithSdf( const std::string &fileName, const Shape &shape )
{
    struct MeshValues
    {
        VtIntArray faceVertexCounts;
        VtIntArray faceVertexIndices;
        // At each of the meshes' frames.
        std::vector<VtVec3fArray> points;
        VtValue transform;
    };
    const std::vector<int> frames = meshFrames( shape.motion );
    std::vector<MeshValues> meshes;
    for( std::size_t m = 0; m < shape.meshesPerGroup; ++m )
    {
        // Supplies only the topology, which is the same at every frame; the points are taken frame
        // by frame below.
        const Cube c = cube( m );
        MeshValues values{ VtIntArray( c.faceVertexCounts.begin(), c.faceVertexCounts.end() ),
                           VtIntArray( c.faceVertexIndices.begin(), c.faceVertexIndices.end() ),
                           {},
                           VtValue( translationMatrix( meshTranslation( m ) ) ) };
        for( const int f : frames )
        {
            const Cube atFrame = cube( m, f );
            values.points.emplace_back( atFrame.points.begin(), atFrame.points.end() );
        }
        meshes.push_back( std::move( values ) );
    }
    // Marks the meshes as plain polygons; USD would otherwise fall back to Catmull-Clark
    // subdivision.
    const VtValue none( UsdGeomTokens->none );
    const double placement = meshPlacementFrame( shape.motion );

    const SdfLayerRefPtr layer = SdfLayer::CreateNew( fileName );
    if( !layer )
    {
        throw std::runtime_error( "cannot create " + fileName );
    }
    {
        // Holds back change notices until the end of this scope, rather than sending them for each
        // of the many edits. The scope closes before the layer is saved.
        const SdfChangeBlock block;
        const SdfPrimSpecHandle root = layer->GetPseudoRoot();
        for( std::size_t g = 0; g < shape.groups; ++g )
        {
            // The order of the properties is the order USDScene authors
            // them in, so that the two .usda files read alike.
            const SdfPrimSpecHandle group = SdfPrimSpec::New( root, groupName( g ), SdfSpecifierDef, "Xform" );
            const SdfPath transform = newAttribute( group, g_transformOp, SdfValueTypeNames->Matrix4d )->GetPath();
            for( const int f : groupFrames( shape.motion ) )
            {
                // The frame is the time code as it stands: frame 24 is sample 24 here, where
                // `writeScene` passes 1.0 second.
                layer->SetTimeSample( transform, f, translationMatrix( groupTranslation( g, f ) ) );
            }
            authorTransformOrder( group );

            for( std::size_t m = 0; m < shape.meshesPerGroup; ++m )
            {
                const MeshValues &values = meshes[m];
                const SdfPrimSpecHandle mesh = SdfPrimSpec::New( group, meshName( m ), SdfSpecifierDef, "Mesh" );
                const SdfPath counts =
                    newAttribute( mesh, UsdGeomTokens->faceVertexCounts, SdfValueTypeNames->IntArray )->GetPath();
                const SdfPath indices =
                    newAttribute( mesh, UsdGeomTokens->faceVertexIndices, SdfValueTypeNames->IntArray )->GetPath();
                const SdfPath points =
                    newAttribute( mesh, UsdGeomTokens->points, SdfValueTypeNames->Point3fArray )->GetPath();
                // USDScene writes the whole mesh at every time it is given.
                for( std::size_t k = 0; k < frames.size(); ++k )
                {
                    // `VtArray` copies share their storage until one is changed, so every mesh
                    // prim and every frame refers to the same counts and indices instead of
                    // duplicating them.
                    layer->SetTimeSample( counts, frames[k], VtValue( values.faceVertexCounts ) );
                    layer->SetTimeSample( indices, frames[k], VtValue( values.faceVertexIndices ) );
                    layer->SetTimeSample( points, frames[k], VtValue( values.points[k] ) );
                }
                newAttribute( mesh, UsdGeomTokens->subdivisionScheme, SdfValueTypeNames->Token, SdfVariabilityUniform )
                    ->SetDefaultValue( none );
                layer->SetTimeSample( newAttribute( mesh, g_transformOp, SdfValueTypeNames->Matrix4d )->GetPath(),
                                      placement, values.transform );
                authorTransformOrder( mesh );
            }
        }
    }
    if( !layer->Save() )
    {
        throw std::runtime_error( "cannot save " + fileName );
    }
}

std::size_t ProductionScene::walkScene( const std::string &fileName )
{
    const TamrelScene::ConstSceneInterfacePtr root =
        TamrelScene::SceneInterface::create( fileName, Tamrel::IndexedIO::Read );
    // The time is in seconds, 1/24, the same moment as time code 1 in `walkStage`.
    return walkLocation( root, g_firstFrame / g_framesPerSecond );
}

std::size_t ProductionScene::walkStage( const std::string &fileName )
{
    const UsdStageRefPtr stage = UsdStage::Open( fileName, UsdStage::LoadAll );
    if( !stage )
    {
        throw std::runtime_error( "cannot open " + fileName );
    }
    // Values with a single sample at time 0 are found here as well, since USD holds the last
    // sample for later times.
    const UsdTimeCode time( g_firstFrame );
    // Starts at 1 for the pseudo-root, which the loop skips because it has no transform or mesh to
    // read. The total thus matches `walkScene`: 110001 for the default shape of 10000 groups with
    // ten meshes each.
    std::size_t result = 1;
    for( const UsdPrim &prim : UsdPrimRange( stage->GetPseudoRoot() ) )
    {
        if( prim.IsPseudoRoot() )
        {
            continue;
        }
        ++result;
        const UsdGeomXformable xformable( prim );
        GfMatrix4d transform;
        bool resetsXformStack = false;
        xformable.GetLocalTransformation( &transform, &resetsXformStack, time );
        benchmark::DoNotOptimize( transform );
        // True only for a prim that is a mesh, so groups stop at their transform. The arrays are
        // local to this block and go before the next prim is read, and before the stage closes.
        if( const UsdGeomMesh mesh{ prim } )
        {
            VtIntArray faceVertexCounts;
            VtIntArray faceVertexIndices;
            VtVec3fArray points;
            mesh.GetFaceVertexCountsAttr().Get( &faceVertexCounts, time );
            mesh.GetFaceVertexIndicesAttr().Get( &faceVertexIndices, time );
            mesh.GetPointsAttr().Get( &points, time );
            BenchSupport::touch( faceVertexCounts );
            BenchSupport::touch( faceVertexIndices );
            BenchSupport::touch( points );
        }
    }
    return result;
}
