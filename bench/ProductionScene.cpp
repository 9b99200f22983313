/*
 * Computes one deterministic scene of moving groups and cube meshes, writes it through either the
 * host's scene interface or Sdf specs, and reads it back through either the host or a USD stage.
 * Both writers draw names, placements and geometry from the same helpers, so a change to a helper
 * reaches both files alike. Each writer prepares the meshes of a single group first and reuses
 * them under every group. Both walks count the root as one location, so a whole scene gives
 * Shape::locations() + 1. Failures to create, author, open or save on the USD side are thrown as
 * std::runtime_error.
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
    // Integer arithmetic picks the grid cell before the cast: group 250 has x = 50 * 4 = 200 and z
    // = 2 * 4 = 8. The group number also shifts the phase of the sine, so neighbouring groups
    // differ in height at the same frame, within 0.5 of zero.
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
    // One entry per face; the entries sum to the length of faceVertexIndices.
    std::vector<int> faceVertexCounts;
    // Four corners per face, face after face, each an index below 8 into points.
    std::vector<int> faceVertexIndices;
    std::vector<GfVec3f> points;
};

Cube cube( std::size_t m )
{
    Cube result;
    result.faceVertexCounts.assign( 6, 4 );
    result.faceVertexIndices = { 0, 1, 3, 2, 2, 3, 5, 4, 4, 5, 7, 6, 6, 7, 1, 0, 1, 7, 5, 3, 6, 0, 2, 4 };
    // Half the edge length: mesh 0 gets 0.5 and mesh 9 gets 0.95, so only the points depend on m,
    // while the topology is the same for all cubes.
    const float s = 0.5f + 0.05f * static_cast<float>( m );
    // The points come in pairs along x that go round the cube, which the index list relies on: the
    // first face, 0 1 3 2, is the side at z = s, counter-clockwise seen from outside.
    result.points = { { -s, -s, s }, { s, -s, s }, { -s, s, s },   { s, s, s },
                      { -s, s, -s }, { s, s, -s }, { -s, -s, -s }, { s, -s, -s } };
    return result;
}

GfMatrix4d translationMatrix( const GfVec3d &t )
{
    // SetTranslateOnly replaces just the translation row, so the matrix has to start as the
    // identity.
    GfMatrix4d m( 1.0 );
    m.SetTranslateOnly( t );
    return m;
}

Tamrel::M44dDataPtr hostMatrix( const GfVec3d &t )
{
    // Imath's default matrix is the identity and, like Gf, it keeps the translation in the last
    // row, so this holds the same sixteen doubles as translationMatrix.
    Imath::M44d m;
    m.setTranslation( Imath::V3d( t[0], t[1], t[2] ) );
    return new Tamrel::M44dData( m );
}

std::string groupName( std::size_t g )
{
    // The number is not padded, so sorting by name differs from sorting by number: group10 comes
    // before group2.
    return "group" + std::to_string( g );
}

std::string meshName( std::size_t m )
{
    return "mesh" + std::to_string( m );
}

// Serves both as the attribute's name and as the entry in xformOpOrder; USD finds the operation by
// that name, so the two must agree.
const TfToken g_transformOp( "xformOp:transform" );

// The attribute spec `name` of `prim`, uniform or varying.
SdfAttributeSpecHandle newAttribute( const SdfPrimSpecHandle &prim, const TfToken &name, const SdfValueTypeName &type,
                                     SdfVariability variability = SdfVariabilityVarying )
{
    // New gives a null handle on failure. Callers chain straight onto the result, so it is checked
    // here once for all of them.
    const SdfAttributeSpecHandle result = SdfAttributeSpec::New( prim, name, type, variability );
    if( !result )
    {
        throw std::runtime_error( "cannot author " + prim->GetPath().GetString() + "." + name.GetString() );
    }
    return result;
}

void authorTransformOrder( const SdfPrimSpecHandle &prim )
{
    // USD applies only the operations listed in xformOpOrder; without this the matrix would be
    // stored but have no effect on the prim. The list is uniform, so it is a default and not a
    // time sample.
    newAttribute( prim, UsdGeomTokens->xformOpOrder, SdfValueTypeNames->TokenArray, SdfVariabilityUniform )
        ->SetDefaultValue( VtValue( VtTokenArray{ g_transformOp } ) );
}

// Goes depth first and returns the size of the subtree, itself included: a mesh gives 1, a group
// of ten meshes gives 11.
std::size_t walkLocation( const TamrelScene::ConstSceneInterfacePtr &location, double time )
{
    benchmark::DoNotOptimize( location->readTransformAsMatrix( time ) );
    if( location->hasObject() )
    {
        // Keeps the object alive while the raw pointer from the cast below is in use.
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
    std::size_t result = 1;
    for( const TamrelScene::SceneInterface::Name &name : names )
    {
        result += walkLocation( location->child( name ), time );
    }
    return result;
}

} // namespace

void ProductionScene::writeScene( const TamrelScene::SceneInterfacePtr &root, const Shape &shape )
{
    // Built once and written under every group: at the default shape, ten mesh objects serve
    // 100,000 locations.
    std::vector<TamrelScene::MeshPrimitivePtr> meshes;
    std::vector<Tamrel::M44dDataPtr> meshTransforms;
    for( std::size_t m = 0; m < shape.meshesPerGroup; ++m )
    {
        const Cube c = cube( m );
        // GfVec3f and Imath::V3f are both three consecutive floats, so the points can be viewed as
        // the other type. The vector built below copies them before c goes at the end of the pass.
        const auto *points = reinterpret_cast<const Imath::V3f *>( c.points.data() );
        meshes.push_back( new TamrelScene::MeshPrimitive(
            new Tamrel::IntVectorData( c.faceVertexCounts ), new Tamrel::IntVectorData( c.faceVertexIndices ), "linear",
            new Tamrel::V3fVectorData( std::vector<Imath::V3f>( points, points + c.points.size() ),
                                       Tamrel::GeometricData::Point ) ) );
        meshTransforms.push_back( hostMatrix( meshTranslation( m ) ) );
    }

    for( std::size_t g = 0; g < shape.groups; ++g )
    {
        const TamrelScene::SceneInterfacePtr group = root->createChild( groupName( g ) );
        for( int f = g_firstFrame; f <= g_lastFrame; ++f )
        {
            // The host takes seconds: frame 1 is written at 1/24 and frame 24 at 1.0. The divisor
            // is a double, so the division is not an integer one.
            group->writeTransform( hostMatrix( groupTranslation( g, f ) ).get(), f / g_framesPerSecond );
        }
        for( std::size_t m = 0; m < shape.meshesPerGroup; ++m )
        {
            const TamrelScene::SceneInterfacePtr location = group->createChild( meshName( m ) );
            location->writeTransform( meshTransforms[m].get(), 0.0 );
            location->writeObject( meshes[m].get(), 0.0 );
        }
    }
}

void ProductionScene::writeScene( const std::string &fileName, const Shape &shape )
{
    // The temporary root lives until the inner call has returned, so this function holds no
    // location of the file afterwards.
    writeScene( TamrelScene::SceneInterface::create( fileName, Tamrel::IndexedIO::Write ), shape );
}

void ProductionScene::authorSceneWithSdf( const std::string &fileName, const Shape &shape )
{
    struct MeshValues
    {
        VtIntArray faceVertexCounts;
        VtIntArray faceVertexIndices;
        VtVec3fArray points;
        VtValue transform;
    };
    // VtArray shares its storage between copies, so wrapping these arrays in a VtValue for each
    // group does not duplicate their elements.
    std::vector<MeshValues> meshes;
    for( std::size_t m = 0; m < shape.meshesPerGroup; ++m )
    {
        const Cube c = cube( m );
        meshes.push_back( { VtIntArray( c.faceVertexCounts.begin(), c.faceVertexCounts.end() ),
                            VtIntArray( c.faceVertexIndices.begin(), c.faceVertexIndices.end() ),
                            VtVec3fArray( c.points.begin(), c.points.end() ),
                            VtValue( translationMatrix( meshTranslation( m ) ) ) } );
    }
    const VtValue none( UsdGeomTokens->none );

    const SdfLayerRefPtr layer = SdfLayer::CreateNew( fileName );
    if( !layer )
    {
        throw std::runtime_error( "cannot create " + fileName );
    }
    {
        // Holds back change notification until the enclosing braces end, so that it is sent for
        // the whole batch and before the save. It needs a name: an unnamed temporary would end at
        // once.
        const SdfChangeBlock block;
        const SdfPrimSpecHandle root = layer->GetPseudoRoot();
        for( std::size_t g = 0; g < shape.groups; ++g )
        {
            // The order of the properties is the order USDScene authors
            // them in, so that the two .usda files read alike.
            const SdfPrimSpecHandle group = SdfPrimSpec::New( root, groupName( g ), SdfSpecifierDef, "Xform" );
            const SdfPath transform = newAttribute( group, g_transformOp, SdfValueTypeNames->Matrix4d )->GetPath();
            for( int f = g_firstFrame; f <= g_lastFrame; ++f )
            {
                // The frame number is itself the time code here, where writeScene converts it to
                // seconds.
                layer->SetTimeSample( transform, f, translationMatrix( groupTranslation( g, f ) ) );
            }
            authorTransformOrder( group );

            for( std::size_t m = 0; m < shape.meshesPerGroup; ++m )
            {
                const MeshValues &values = meshes[m];
                const SdfPrimSpecHandle mesh = SdfPrimSpec::New( group, meshName( m ), SdfSpecifierDef, "Mesh" );
                // A single sample holds at all times, so the walk at frame 1 still finds the
                // values stored at 0.
                layer->SetTimeSample(
                    newAttribute( mesh, UsdGeomTokens->faceVertexCounts, SdfValueTypeNames->IntArray )->GetPath(), 0.0,
                    VtValue( values.faceVertexCounts ) );
                layer->SetTimeSample(
                    newAttribute( mesh, UsdGeomTokens->faceVertexIndices, SdfValueTypeNames->IntArray )->GetPath(), 0.0,
                    VtValue( values.faceVertexIndices ) );
                layer->SetTimeSample(
                    newAttribute( mesh, UsdGeomTokens->points, SdfValueTypeNames->Point3fArray )->GetPath(), 0.0,
                    VtValue( values.points ) );
                // Without an authored value USD falls back to catmullClark and would treat the
                // cubes as subdivision surfaces.
                newAttribute( mesh, UsdGeomTokens->subdivisionScheme, SdfValueTypeNames->Token, SdfVariabilityUniform )
                    ->SetDefaultValue( none );
                layer->SetTimeSample( newAttribute( mesh, g_transformOp, SdfValueTypeNames->Matrix4d )->GetPath(), 0.0,
                                      values.transform );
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
    // 1/24 of a second, the same moment as the time code 1 that walkStage reads.
    return walkLocation( root, g_firstFrame / g_framesPerSecond );
}

std::size_t ProductionScene::walkStage( const std::string &fileName )
{
    const UsdStageRefPtr stage = UsdStage::Open( fileName, UsdStage::LoadAll );
    if( !stage )
    {
        throw std::runtime_error( "cannot open " + fileName );
    }
    const UsdTimeCode time( g_firstFrame );
    // Starts at 1 for the pseudo-root, which the loop then skips; a stage without prims gives 1.
    std::size_t result = 1;
    // The default traversal passes over prims that are inactive, unloaded, abstract or not
    // defined, and these would be missing from the count; the Sdf writer uses the def specifier
    // throughout.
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
        // The schema object tests false for a prim that is not a mesh, such as an Xform group,
        // which is then counted for its transform alone.
        if( const UsdGeomMesh mesh{ prim } )
        {
            // Declared inside the branch, so the arrays are released before the stage closes.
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
