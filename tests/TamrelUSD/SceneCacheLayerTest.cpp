// Scene caches written with the host library, opened as USD layers and
// stages: the composed prims, their properties and values, tags as
// collections, links as references and value clips, and the names and data
// the layer has to adapt or skip.

#include "SceneCacheLayerTesting.h"

#include "TamrelUSD/SceneCacheDataAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/CompoundData.h"
#include "Tamrel/CubicBasis.h"
#include "Tamrel/FileIndexedIO.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/Camera.h"
#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SharedSceneInterfaces.h"
#include "TamrelScene/SpherePrimitive.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/base/vt/dictionary.h>
#include <pxr/base/work/threadLimits.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/listOp.h>
#include <pxr/usd/sdf/reference.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/clipsAPI.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/basisCurves.h>
#include <pxr/usd/usdGeom/bboxCache.h>
#include <pxr/usd/usdGeom/boundable.h>
#include <pxr/usd/usdGeom/camera.h>
#include <pxr/usd/usdGeom/imageable.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/points.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xformable.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

// Writes small scene caches with the host library, opens the same files as USD layers or stages,
// and compares what USD reports with literal values or with the host's own reads. Tests of
// SceneCacheLayerTest share the scene that SetUp writes into two files before every test, while
// SceneCacheLayerCasesTest tests build one file or a few for a single case. Writing handles are
// released before a file is opened for reading, and damaged files are made by editing the finished
// cache through IndexedIO. Host times are seconds and USD times are frames, so at the default 24
// frames per second 0.5 s becomes frame 12.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace Tamrel;
using namespace TamrelScene;
using namespace SceneCacheLayerTesting;

namespace
{

// Prim that stands for the cache's root location. Locations of the cache appear below it, so
// expected paths in the tests start here and not at the pseudo-root.
const std::string g_root = "/__TAMRELUSD_ROOT";
// Presented path of the host location /world/mesh-1(a). The hyphen becomes five underscores, the
// opening bracket four and the closing bracket three, which gives mesh_____1____a___.
const std::string g_meshPrim = g_root + "/world/mesh_____1____a___";

// The interpretation travels with the data and matters to the layer: positions are passed as
// Point, and the test of attribute specs expects Point3fArray for them, not a plain float array.
V3fVectorDataPtr v3f( std::vector<Imath::V3f> values, GeometricData::Interpretation interpretation )
{
    return new V3fVectorData( std::move( values ), interpretation );
}

// Serves for face counts, vertex ids, curve counts, point ids and the index lists of primitive
// variables alike.
IntVectorDataPtr ints( std::vector<int> values )
{
    return new IntVectorData( std::move( values ) );
}

// Two quads side by side, moved up by `y`.
MeshPrimitivePtr quads( float y )
{
    // Six vertices form a row of three at height y and a row of three at y + 1. The faces 0 1 4 3
    // and 1 2 5 4 share the edge between vertices 1 and 4, so there are 2 faces, 6 vertices and 8
    // face corners. The sizes of the variables below must match these counts.
    MeshPrimitivePtr mesh = new MeshPrimitive(
        ints( { 4, 4 } ), ints( { 0, 1, 4, 3, 1, 2, 5, 4 } ), "linear",
        v3f( { { 0, y, 0 }, { 1, y, 0 }, { 2, y, 0 }, { 0, y + 1, 0 }, { 1, y + 1, 0 }, { 2, y + 1, 0 } },
             GeometricData::Point ) );
    // Four distinct coordinates are indexed by the 8 face corners, the same four for both quads.
    // The layer presents this variable as primvars:st with separate indices, and flattening it
    // must give the four values twice.
    mesh->variables["uv"] =
        PrimitiveVariable( PrimitiveVariable::FaceVarying,
                           new V2fVectorData( { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } }, GeometricData::UV ),
                           ints( { 0, 1, 2, 3, 0, 1, 2, 3 } ) );
    // The normals carry no indices and so hold one value for each of the 8 corners. They become
    // the schema's normals attribute, which is listed without an indices property.
    mesh->variables["N"] =
        PrimitiveVariable( PrimitiveVariable::FaceVarying,
                           v3f( std::vector<Imath::V3f>( 8, Imath::V3f( 0, 0, 1 ) ), GeometricData::Normal ) );
    // One colour serves both faces through the indices 0 0. It is expected as
    // primvars:displayColor, still indexed, with uniform interpolation.
    mesh->variables["Cs"] = PrimitiveVariable(
        PrimitiveVariable::Uniform, new Color3fVectorData( { Imath::Color3f( 1, 0.5f, 0 ) } ), ints( { 0, 0 } ) );
    // Two values are spread over the 6 vertices by alternating indices, so the stored array has
    // length 2 and the flattened one length 6. A test that mixed up the two forms would see the
    // wrong length.
    mesh->variables["myIndexed"] = PrimitiveVariable( PrimitiveVariable::Vertex, new FloatVectorData( { 0.5f, 1.5f } ),
                                                      ints( { 0, 1, 0, 1, 0, 1 } ) );
    mesh->variables["temperature"] = PrimitiveVariable( PrimitiveVariable::Constant, new FloatData( 3.0f ) );
    // This name clashes with the orientation attribute of USD's geometry schemas. It is here to
    // show that the layer gives the schema's token and makes no primvar out of the integer.
    mesh->variables["orientation"] = PrimitiveVariable( PrimitiveVariable::Constant, new IntData( 1 ) );
    return mesh;
}

// Three points one unit apart along x, starting at the argument. The first point therefore equals
// x, which lets the link tests tell from one value which sample was read: 0 for the cloud at 0 s,
// 10 for the one at 1 s. Widths and velocities are the same whatever x is.
PointsPrimitivePtr cloud( float x )
{
    PointsPrimitivePtr points =
        new PointsPrimitive( v3f( { { x, 0, 0 }, { x + 1, 0, 0 }, { x + 2, 0, 0 } }, GeometricData::Point ),
                             new FloatVectorData( { 0.1f, 0.2f, 0.3f } ) );
    points->variables["velocities"] = PrimitiveVariable(
        PrimitiveVariable::Vertex, v3f( { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }, GeometricData::Vector ) );
    return points;
}

// geo.scc:  /geo (tag geoTag) / points (a cloud at x = 0 at 0 s, at x = 10
//           at 1 s)
// main.scc: /world      moving from x = 0 (0 s) to x = 10 (1 s), invisible at
//                       1 s, tag worldTag
//             /mesh-1(a)  two quads at y = 0, 1, 2 (0, 0.5, 1 s), tag meshTag
//             /pts        points with widths and velocities
//             /linear     linear curves
//             /cubic      periodic Catmull-Rom curves
//             /cam        a camera
//           /linkPlain  a link to geo.scc's /geo
//           /linkTimed  the same link read backwards in time
class SceneCacheLayerTest : public ::testing::Test
{
  protected:
    // The order matters: geo.scc has to be finished before main.scc is written, because the links
    // are made from a location read back out of it. The local root of main.scc is released when
    // this method returns, so the tests find both files closed. Many expected values in the tests
    // below come straight from the numbers written here.
    void SetUp() override
    {
        m_geoFile = m_dir.file( "geo.scc" );
        m_mainFile = m_dir.file( "main.scc" );
        {
            // The block ends the life of the writing handles, so the file is closed before it is
            // opened for reading just after it. Moving the read into the block would open a file
            // that is still being written.
            SceneInterfacePtr root = SceneInterface::create( m_geoFile, IndexedIO::Write );
            SceneInterfacePtr geo = root->createChild( "geo" );
            // The x = 1 offset differs on purpose from the transform of the location that links
            // here. A composed translation of (0, 5, 0) then shows that the linking location's
            // opinion wins over this one.
            geo->writeTransform( transformData( 1 ).get(), 0.0 );
            geo->writeTags( { "geoTag" } );
            SceneInterfacePtr points = geo->createChild( "points" );
            points->writeObject( cloud( 0 ).get(), 0.0 );
            points->writeObject( cloud( 10 ).get(), 1.0 );
        }

        ConstSceneInterfacePtr geo = SharedSceneInterfaces::get( m_geoFile )->child( "geo" );
        // LinkedScene is used for writing because linkPlain is cast to that type further down to
        // reach writeLink, which the SceneInterface handles used elsewhere are not called for.
        SceneInterfacePtr root = new LinkedScene( m_mainFile, IndexedIO::Write );
        SceneInterfacePtr world = root->createChild( "world" );
        // Two transform samples, at 0 s and 1 s, give keys at frames 0 and 24. USD has to
        // interpolate between them, so frame 12 must read x = 5.
        world->writeTransform( transformData( 0 ).get(), 0.0 );
        world->writeTransform( transformData( 10 ).get(), 1.0 );
        // Visibility changes at 1 s, which gives this location two visibility keys. Its children
        // pts, linear, cubic and cam write no visibility, and pts is used to check that case.
        world->writeAttribute( SceneInterface::visibilityName, make<BoolData>( true ).get(), 0.0 );
        world->writeAttribute( SceneInterface::visibilityName, make<BoolData>( false ).get(), 1.0 );
        world->writeTags( { "worldTag" } );

        SceneInterfacePtr mesh = world->createChild( "mesh-1(a)" );
        mesh->writeTransform( transformData( 0, 0, 1 ).get(), 0.0 );
        // The height is twice the time, so the samples at 0, 0.5 and 1 s lie at y = 0, 1 and 2.
        // The middle key falls on frame 12, and a read at frame 6 must interpolate to y = 0.5.
        for( double t : { 0.0, 0.5, 1.0 } )
        {
            mesh->writeObject( quads( float( t * 2 ) ).get(), t );
        }
        mesh->writeTags( { "meshTag" } );

        world->createChild( "pts" )->writeObject( cloud( 0 ).get(), 0.0 );
        world->createChild( "linear" )
            ->writeObject(
                make<CurvesPrimitive>( ints( { 3 } ), CubicBasisf::linear(), false,
                                       v3f( { { 0, 0, 0 }, { 1, 0, 0 }, { 2, 0, 0 } }, GeometricData::Point ) )
                    .get(),
                0.0 );
        // The curve is periodic, so its four points close into a loop without a repeated first
        // point. The pair of this curve and the linear one covers both wrap values and both curve
        // types.
        world->createChild( "cubic" )->writeObject(
            make<CurvesPrimitive>( ints( { 4 } ), CubicBasisf::catmullRom(), true,
                                   v3f( { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } }, GeometricData::Point ) )
                .get(),
            0.0 );
        // The world scale of 1 leaves the conversion to USD as a plain factor of ten: focal length
        // 3.5 becomes 35, the aperture 3.6 by 2.4 becomes 36 by 24, and the offsets 0.1 and 0.2
        // become 1 and 2.
        CameraPtr camera = new Camera;
        camera->setFocalLength( 3.5f );
        camera->setFocalLengthWorldScale( 1.0f );
        camera->setAperture( Imath::V2f( 3.6f, 2.4f ) );
        camera->setApertureOffset( Imath::V2f( 0.1f, 0.2f ) );
        world->createChild( "cam" )->writeObject( camera.get(), 0.0 );

        auto linkPlain = runTimeCast<LinkedScene>( root->createChild( "linkPlain" ) );
        linkPlain->writeTransform( transformData( 0, 5 ).get(), 0.0 );
        // A link written this way carries no change of time. The layer is expected to turn it into
        // a reference alone, without value clips.
        linkPlain->writeLink( geo.get() );
        SceneInterfacePtr linkTimed = root->createChild( "linkTimed" );
        // The link attribute is written once per time, each time with another time inside the
        // linked cache: at 0 s it points to 1 s, and at 1 s to 0 s. In frames this is the map 0 to
        // 24 and 24 to 0, which needs value clips besides the reference.
        linkTimed->writeAttribute( LinkedScene::linkAttribute, LinkedScene::linkAttributeData( geo.get(), 1.0 ).get(),
                                   0.0 );
        linkTimed->writeAttribute( LinkedScene::linkAttribute, LinkedScene::linkAttributeData( geo.get(), 0.0 ).get(),
                                   1.0 );
    }

    // Gives the host's own view of a location in main.scc, addressed by its original names such as
    // mesh-1(a) and not by the USD names. Tests use it as the reference to compare the layer with.
    ConstSceneInterfacePtr hostLocation( const SceneInterface::Path &path ) const
    {
        return SharedSceneInterfaces::get( m_mainFile )->scene( path );
    }

    TempDir m_dir;
    std::string m_geoFile;
    std::string m_mainFile;
};

// Works on the composed stage: first the timing taken from the cache, then the type of each prim,
// and last the order and number of children. The end time 24 is the last sample at 1 s times 24
// frames per second.
TEST_F( SceneCacheLayerTest, hierarchyTypesAndTiming )
{
    const UsdStageRefPtr stage = UsdStage::Open( m_mainFile );
    ASSERT_TRUE( stage );
    EXPECT_EQ( stage->GetTimeCodesPerSecond(), 24.0 );
    EXPECT_EQ( stage->GetStartTimeCode(), 0.0 );
    EXPECT_EQ( stage->GetEndTimeCode(), 24.0 );
    EXPECT_EQ( stage->GetDefaultPrim().GetPath(), SdfPath( g_root ) );

    // The type follows from the object stored at the location. Locations with no object, the two
    // links among them, are Xforms, while a curves object is BasisCurves whether it is linear or
    // cubic.
    const std::vector<std::pair<std::string, std::string>> prims = {
        { g_root, "Xform" },
        { g_root + "/world", "Xform" },
        { g_meshPrim, "Mesh" },
        { g_root + "/world/pts", "Points" },
        { g_root + "/world/linear", "BasisCurves" },
        { g_root + "/world/cubic", "BasisCurves" },
        { g_root + "/world/cam", "Camera" },
        { g_root + "/linkPlain", "Xform" },
        { g_root + "/linkTimed", "Xform" },
    };
    for( const auto &[path, type] : prims )
    {
        const UsdPrim prim = stage->GetPrimAtPath( SdfPath( path ) );
        // The check stops the test here, since the type and definition of a missing prim could not
        // be asked for. The path is printed because the loop would otherwise not say which entry
        // failed.
        ASSERT_TRUE( prim ) << path;
        EXPECT_EQ( prim.GetTypeName().GetString(), type ) << path;
        EXPECT_TRUE( prim.IsDefined() ) << path;
    }

    std::vector<std::string> worldChildren;
    for( const UsdPrim &child : stage->GetPrimAtPath( SdfPath( g_root + "/world" ) ).GetChildren() )
    {
        worldChildren.push_back( child.GetName() );
    }
    // Children are expected in the order SetUp created them, not sorted by name, so adding or
    // moving a child there changes this list.
    EXPECT_EQ( worldChildren, std::vector<std::string>( { "mesh_____1____a___", "pts", "linear", "cubic", "cam" } ) );
    // GetAllChildren also returns prims that are inactive, undefined or abstract, so a count of
    // one proves that nothing at all stands beside the internal root.
    const auto rootChildren = stage->GetPseudoRoot().GetAllChildren();
    EXPECT_EQ( std::distance( rootChildren.begin(), rootChildren.end() ), 1 );
}

TEST_F( SceneCacheLayerTest, propertiesInTheirOrder )
{
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( m_mainFile );
    ASSERT_TRUE( layer );
    const auto properties = []( const SdfLayerRefPtr &l, const std::string &path )
    {
        std::vector<std::string> result;
        for( const TfToken &t :
             l->GetFieldAs<std::vector<TfToken>>( SdfPath( path ), SdfChildrenKeys->PropertyChildren ) )
        {
            result.push_back( t.GetString() );
        }
        return result;
    };

    // The variable "orientation" is the orientation property, not a primvar;
    // indexed variables are each followed by their indices.
    EXPECT_EQ( properties( layer, g_meshPrim ), std::vector<std::string>( { "visibility",
                                                                            "extent",
                                                                            "xformOpOrder",
                                                                            "xformOp:transform",
                                                                            "faceVertexCounts",
                                                                            "faceVertexIndices",
                                                                            "cornerIndices",
                                                                            "cornerSharpnesses",
                                                                            "creaseIndices",
                                                                            "creaseLengths",
                                                                            "creaseSharpnesses",
                                                                            "subdivisionScheme",
                                                                            "primvars:displayColor",
                                                                            "primvars:displayColor:indices",
                                                                            "normals",
                                                                            "points",
                                                                            "primvars:myIndexed",
                                                                            "primvars:myIndexed:indices",
                                                                            "primvars:temperature",
                                                                            "primvars:st",
                                                                            "primvars:st:indices",
                                                                            "orientation" } ) );
    // A camera and a transform are not boundable: their schemas declare no
    // extent, and they have none.
    EXPECT_EQ( properties( layer, g_root + "/world/cam" ),
               std::vector<std::string>( { "visibility", "xformOpOrder", "xformOp:transform", "focalLength",
                                           "horizontalAperture", "verticalAperture", "horizontalApertureOffset",
                                           "verticalApertureOffset" } ) );
    EXPECT_EQ( properties( layer, g_root + "/world/linear" ),
               std::vector<std::string>( { "visibility", "extent", "xformOpOrder", "xformOp:transform", "type", "basis",
                                           "wrap", "curveVertexCounts", "points", "orientation" } ) );
    // A top-level location ends with the collections of the tags found
    // there and below, in the order of the tag names.
    const std::vector<std::string> world = properties( layer, g_root + "/world" );
    const std::vector<std::string> expectedWorld = {
        "visibility",
        "xformOpOrder",
        "xformOp:transform",
        "collection:ObjectType:Camera:expansionRule",
        "collection:ObjectType:Camera:includes",
        "collection:ObjectType:CurvesPrimitive:expansionRule",
        "collection:ObjectType:CurvesPrimitive:includes",
        "collection:ObjectType:MeshPrimitive:expansionRule",
        "collection:ObjectType:MeshPrimitive:includes",
        "collection:ObjectType:PointsPrimitive:expansionRule",
        "collection:ObjectType:PointsPrimitive:includes",
        "collection:meshTag:expansionRule",
        "collection:meshTag:includes",
        "collection:worldTag:expansionRule",
        "collection:worldTag:includes",
    };
    EXPECT_EQ( world, expectedWorld );

    // Attribute specs: variability, types and the stored defaults.
    const SdfAttributeSpecHandle order = layer->GetAttributeAtPath( SdfPath( g_meshPrim + ".xformOpOrder" ) );
    ASSERT_TRUE( order );
    EXPECT_EQ( order->GetVariability(), SdfVariabilityUniform );
    EXPECT_EQ( order->GetDefaultValue(), VtValue( VtArray<TfToken>( 1, TfToken( "xformOp:transform" ) ) ) );
    const SdfAttributeSpecHandle points = layer->GetAttributeAtPath( SdfPath( g_meshPrim + ".points" ) );
    ASSERT_TRUE( points );
    EXPECT_EQ( points->GetTypeName(), SdfValueTypeNames->Point3fArray );
    EXPECT_FALSE( points->HasDefaultValue() );
    EXPECT_EQ( layer->ListTimeSamplesForPath( SdfPath( g_meshPrim + ".points" ) ), std::set<double>( { 0, 12, 24 } ) );
    EXPECT_EQ( layer->GetAttributeAtPath( SdfPath( g_meshPrim + ".primvars:st" ) )->GetTypeName(),
               SdfValueTypeNames->TexCoord2fArray );
    EXPECT_EQ( layer->GetAttributeAtPath( SdfPath( g_meshPrim + ".primvars:displayColor" ) )->GetTypeName(),
               SdfValueTypeNames->Color3fArray );
    EXPECT_EQ( layer->GetAttributeAtPath( SdfPath( g_meshPrim + ".primvars:temperature" ) )->GetTypeName(),
               SdfValueTypeNames->Float );
    EXPECT_EQ( layer->GetAttributeAtPath( SdfPath( g_meshPrim + ".normals" ) )->GetInfo( UsdGeomTokens->interpolation ),
               VtValue( UsdGeomTokens->faceVarying ) );
    // A location without visibility samples has no visibility of its own,
    // and no sample at a time the cache does not have: USD's fallback makes
    // it visible at every time.
    EXPECT_TRUE( layer->ListTimeSamplesForPath( SdfPath( g_root + "/world/pts.visibility" ) ).empty() );
    EXPECT_FALSE( layer->GetAttributeAtPath( SdfPath( g_root + "/world/pts.visibility" ) )->HasDefaultValue() );
    const UsdStageRefPtr stage = UsdStage::Open( layer );
    EXPECT_EQ( UsdGeomImageable( stage->GetPrimAtPath( SdfPath( g_root + "/world/pts" ) ) ).ComputeVisibility( 7 ),
               UsdGeomTokens->inherited );
    EXPECT_EQ( layer->ListTimeSamplesForPath( SdfPath( g_root + "/world.visibility" ) ),
               std::set<double>( { 0, 24 } ) );
}

// Compares values on the stage at sampled, interpolated and held times. Transforms and visibility
// are checked against the numbers of SetUp, and bounds against the host's read at the same moment.
TEST_F( SceneCacheLayerTest, transformsBoundsAndVisibility )
{
    const UsdStageRefPtr stage = UsdStage::Open( m_mainFile );
    ASSERT_TRUE( stage );
    const UsdGeomXformable world( stage->GetPrimAtPath( SdfPath( g_root + "/world" ) ) );
    ASSERT_TRUE( world );
    // Samples at 0 and 24; USD interpolates between them.
    for( const auto &[frame, x] :
         std::vector<std::pair<double, double>>{ { 0, 0 }, { 12, 5 }, { 24, 10 }, { 30, 10 } } )
    {
        GfMatrix4d m;
        bool resetsXformStack = false;
        ASSERT_TRUE( world.GetLocalTransformation( &m, &resetsXformStack, frame ) );
        EXPECT_EQ( m.ExtractTranslation(), GfVec3d( x, 0, 0 ) ) << frame;
    }
    // A visible location reads as inherited, since USD has no token that forces a prim to be
    // visible. Only the false sample maps to a token of its own, invisible.
    EXPECT_EQ( valueAt<TfToken>( world.GetPrim().GetAttribute( UsdGeomTokens->visibility ), 0 ),
               UsdGeomTokens->inherited );
    EXPECT_EQ( valueAt<TfToken>( world.GetPrim().GetAttribute( UsdGeomTokens->visibility ), 24 ),
               UsdGeomTokens->invisible );
    // Below a location without a visibility attribute: inherited.
    const UsdAttribute meshVisibility =
        stage->GetPrimAtPath( SdfPath( g_meshPrim ) ).GetAttribute( UsdGeomTokens->visibility );
    // The parent is invisible at frame 24, yet this attribute still says inherited. The attribute
    // holds the prim's own opinion, and hiding by an ancestor shows only when visibility is
    // computed up the hierarchy.
    EXPECT_EQ( valueAt<TfToken>( meshVisibility, 24 ), UsdGeomTokens->inherited );

    // The bound at each frame is the host's at the matching second.
    const UsdAttribute extent = stage->GetPrimAtPath( SdfPath( g_meshPrim ) ).GetAttribute( UsdGeomTokens->extent );
    const ConstSceneInterfacePtr hostMesh = hostLocation( { "world", "mesh-1(a)" } );
    for( double frame : { 0.0, 12.0, 24.0 } )
    {
        VtArray<GfVec3f> value;
        ASSERT_TRUE( extent.Get( &value, frame ) );
        // The mesh has no child locations, so the host's bound covers its own geometry alone and
        // may be compared with the extent directly. For a location with children the two differ,
        // which extentsBoundTheirOwnGeometry covers.
        const Imath::Box3d b = hostMesh->readBound( frame / 24 );
        // The size is checked before the two corners are read, because an extent is an array of
        // minimum and maximum and an empty one would be indexed out of range.
        ASSERT_EQ( value.size(), 2u );
        EXPECT_EQ( value[0], GfVec3f( b.min.x, b.min.y, b.min.z ) );
        EXPECT_EQ( value[1], GfVec3f( b.max.x, b.max.y, b.max.z ) );
    }
}

// Follows the primitive made by quads through three stages: schema attributes, primvars with their
// indices, and conversion back into a host mesh. The names change on the way, with uv as st, Cs as
// displayColor and N as normals.
TEST_F( SceneCacheLayerTest, meshValues )
{
    const UsdStageRefPtr stage = UsdStage::Open( m_mainFile );
    ASSERT_TRUE( stage );
    const UsdGeomMesh mesh( stage->GetPrimAtPath( SdfPath( g_meshPrim ) ) );
    ASSERT_TRUE( mesh );

    EXPECT_EQ( valueAt<VtArray<int>>( mesh.GetFaceVertexCountsAttr(), 0 ), VtArray<int>( { 4, 4 } ) );
    EXPECT_EQ( valueAt<VtArray<int>>( mesh.GetFaceVertexIndicesAttr(), 0 ),
               VtArray<int>( { 0, 1, 4, 3, 1, 2, 5, 4 } ) );
    // The mesh was made without creases. The attribute still gives a value, an empty array, so
    // readers need not treat a mesh without creases as a failed read.
    EXPECT_TRUE( valueAt<VtArray<int>>( mesh.GetCreaseLengthsAttr(), 0 ).empty() );
    // The host's linear interpolation means flat polygons, which USD expresses as the scheme none.
    // Without this value USD would fall back to Catmull-Clark subdivision.
    EXPECT_EQ( valueAt<TfToken>( mesh.GetSubdivisionSchemeAttr() ), UsdGeomTokens->none );

    // Frame 12 reads the host at 0.5 s, a sample of its own; frame 6 lies
    // between two samples, which USD interpolates.
    for( const auto &[frame, y] : std::vector<std::pair<double, float>>{ { 0, 0 }, { 6, 0.5f }, { 12, 1 }, { 24, 2 } } )
    {
        // Vertex 4 is the middle of the upper row, at (1, y + 1, 0). At frame 6 the heights 0 and
        // 1 of the neighbouring samples meet at 0.5, so the expected point is (1, 1.5, 0).
        VtArray<GfVec3f> points;
        ASSERT_TRUE( mesh.GetPointsAttr().Get( &points, frame ) );
        ASSERT_EQ( points.size(), 6u );
        EXPECT_EQ( points[4], GfVec3f( 1, y + 1, 0 ) ) << frame;
    }
    VtArray<GfVec3f> normals;
    ASSERT_TRUE( mesh.GetNormalsAttr().Get( &normals, 0 ) );
    EXPECT_EQ( normals, VtArray<GfVec3f>( 8, GfVec3f( 0, 0, 1 ) ) );
    EXPECT_EQ( mesh.GetNormalsInterpolation(), UsdGeomTokens->faceVarying );

    const UsdGeomPrimvarsAPI primvars( mesh );
    const UsdGeomPrimvar st = primvars.GetPrimvar( TfToken( "st" ) );
    ASSERT_TRUE( st );
    EXPECT_EQ( st.GetInterpolation(), UsdGeomTokens->faceVarying );
    EXPECT_TRUE( st.IsIndexed() );
    VtArray<GfVec2f> uvs;
    // Flattening applies the indices, so the four stored coordinates come out as eight, one per
    // face corner. The expected list is the four values repeated.
    ASSERT_TRUE( st.ComputeFlattened( &uvs, 0 ) );
    EXPECT_EQ( uvs,
               VtArray<GfVec2f>( { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 }, { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } } ) );

    // The indexed display colour composes as the indexed primvar it is.
    const UsdGeomPrimvar displayColor = mesh.GetDisplayColorPrimvar();
    EXPECT_EQ( displayColor.GetInterpolation(), UsdGeomTokens->uniform );
    EXPECT_TRUE( displayColor.IsIndexed() );
    // The two results both come from the one stored colour, one for each face, through the indices
    // 0 0.
    VtArray<GfVec3f> colours;
    ASSERT_TRUE( displayColor.ComputeFlattened( &colours, 0 ) );
    EXPECT_EQ( colours, VtArray<GfVec3f>( 2, GfVec3f( 1, 0.5f, 0 ) ) );

    const UsdGeomPrimvar indexed = primvars.GetPrimvar( TfToken( "myIndexed" ) );
    EXPECT_EQ( indexed.GetInterpolation(), UsdGeomTokens->vertex );
    VtArray<float> flattened;
    // Read at frame 12 to show that values and indices both resolve at a later key. The flattened
    // form follows the 6 vertices, while Get below returns the 2 stored values untouched.
    ASSERT_TRUE( indexed.ComputeFlattened( &flattened, 12 ) );
    EXPECT_EQ( flattened, VtArray<float>( { 0.5f, 1.5f, 0.5f, 1.5f, 0.5f, 1.5f } ) );
    VtArray<float> unflattened;
    ASSERT_TRUE( indexed.Get( &unflattened, 12 ) );
    EXPECT_EQ( unflattened, VtArray<float>( { 0.5f, 1.5f } ) );

    const UsdGeomPrimvar temperature = primvars.GetPrimvar( TfToken( "temperature" ) );
    EXPECT_EQ( temperature.GetInterpolation(), UsdGeomTokens->constant );
    EXPECT_EQ( valueAt<float>( temperature.GetAttr(), 0 ), 3.0f );
    // The host variable was the integer 1, and the schema attribute gives the token rightHanded
    // instead. Both checks are needed: one that no primvar appeared, the other that the property
    // did.
    EXPECT_FALSE( primvars.HasPrimvar( TfToken( "orientation" ) ) );
    EXPECT_EQ( valueAt<TfToken>( mesh.GetOrientationAttr() ), UsdGeomTokens->rightHanded );

    // Read back through the object converters: the host's mesh as it was.
    const auto hostMesh =
        runTimeCast<const MeshPrimitive>( hostLocation( { "world", "mesh-1(a)" } )->readObject( 0.5 ) );
    // Frame 12 and the host's 0.5 s are the same sample. If either number is changed, the other
    // has to follow, or the two meshes would differ in their points.
    const auto fromUSD = ConverterTesting::read<MeshPrimitive>( mesh.GetPrim(), 12 );
    ASSERT_TRUE( fromUSD );
    EXPECT_EQ( fromUSD->interpolation(), "linear" );
    EXPECT_EQ( fromUSD->vertexIds()->readable(), hostMesh->vertexIds()->readable() );
    // Uses the host's names, so the conversion must undo the renaming to st, displayColor, normals
    // and points. The data is compared expanded, which makes the test independent of how the
    // indices are arranged as long as each element gets the same value.
    for( const char *name : { "P", "N", "uv", "Cs", "myIndexed", "temperature" } )
    {
        // Stops before at() is called with a name the converted mesh lacks, which would throw
        // instead of reporting the failure.
        ASSERT_TRUE( fromUSD->variables.count( name ) ) << name;
        EXPECT_TRUE( fromUSD->variables.at( name ).expandedData()->isEqualTo(
            hostMesh->variables.at( name ).expandedData().get() ) )
            << name;
    }
}

// Covers the object types other than meshes. For each the host's data must reach the attributes of
// the matching schema, and where a schema attribute takes the data no primvar of the same name may
// remain.
TEST_F( SceneCacheLayerTest, pointsCurvesAndCameraValues )
{
    const UsdStageRefPtr stage = UsdStage::Open( m_mainFile );
    ASSERT_TRUE( stage );

    const UsdGeomPoints points( stage->GetPrimAtPath( SdfPath( g_root + "/world/pts" ) ) );
    ASSERT_TRUE( points );
    EXPECT_EQ( valueAt<VtArray<float>>( points.GetWidthsAttr(), 0 ), VtArray<float>( { 0.1f, 0.2f, 0.3f } ) );
    EXPECT_EQ( points.GetWidthsAttr().GetTypeName(), SdfValueTypeNames->FloatArray );
    // There is one width per point, three in all, so they are per-vertex values.
    EXPECT_EQ( points.GetWidthsInterpolation(), UsdGeomTokens->vertex );
    // The host's "velocities" are the schema's.
    EXPECT_EQ( valueAt<VtArray<GfVec3f>>( points.GetVelocitiesAttr(), 0 ),
               VtArray<GfVec3f>( { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } } ) );
    EXPECT_FALSE( UsdGeomPrimvarsAPI( points ).HasPrimvar( TfToken( "velocities" ) ) );

    const UsdGeomBasisCurves linear( stage->GetPrimAtPath( SdfPath( g_root + "/world/linear" ) ) );
    EXPECT_EQ( valueAt<TfToken>( linear.GetTypeAttr(), 0 ), UsdGeomTokens->linear );
    // The linear basis is said by the type alone: the basis has no value of
    // its own, and no sample without one.
    EXPECT_FALSE( linear.GetBasisAttr().HasAuthoredValue() );
    EXPECT_EQ( linear.GetBasisAttr().GetNumTimeSamples(), 0u );
    EXPECT_EQ( valueAt<TfToken>( linear.GetWrapAttr() ), UsdGeomTokens->nonperiodic );
    EXPECT_EQ( valueAt<VtArray<int>>( linear.GetCurveVertexCountsAttr(), 0 ), VtArray<int>( { 3 } ) );

    const UsdGeomBasisCurves cubic( stage->GetPrimAtPath( SdfPath( g_root + "/world/cubic" ) ) );
    EXPECT_EQ( valueAt<TfToken>( cubic.GetTypeAttr(), 0 ), UsdGeomTokens->cubic );
    EXPECT_EQ( valueAt<TfToken>( cubic.GetBasisAttr(), 0 ), UsdGeomTokens->catmullRom );
    // The flag that closes the curve in the host becomes the wrap mode. The linear curve, written
    // with the flag off, reads nonperiodic above.
    EXPECT_EQ( valueAt<TfToken>( cubic.GetWrapAttr() ), UsdGeomTokens->periodic );

    // Host units times ten times the world scale.
    const UsdGeomCamera camera( stage->GetPrimAtPath( SdfPath( g_root + "/world/cam" ) ) );
    // Each expected number is the host value times 10: 3.5, 3.6, 2.4, 0.1 and 0.2. The comparison
    // allows for float rounding, because products such as 0.1f times 10 need not be exact.
    const std::vector<std::pair<UsdAttribute, float>> cameraValues = {
        { camera.GetFocalLengthAttr(), 35.0f },           { camera.GetHorizontalApertureAttr(), 36.0f },
        { camera.GetVerticalApertureAttr(), 24.0f },      { camera.GetHorizontalApertureOffsetAttr(), 1.0f },
        { camera.GetVerticalApertureOffsetAttr(), 2.0f },
    };
    for( const auto &[attribute, expected] : cameraValues )
    {
        EXPECT_FLOAT_EQ( valueAt<float>( attribute, 0 ), expected ) << attribute.GetName();
    }
}

// Makes the full round trip for tags: SetUp writes them with the host, the layer presents them as
// collections, and USDScene turns these back into tags. The scene has one level more than the
// cache, since the internal root shows up as a location.
TEST_F( SceneCacheLayerTest, collectionsReadBackAsTags )
{
    const UsdStageRefPtr stage = UsdStage::Open( m_mainFile );
    ASSERT_TRUE( stage );
    const ConstSceneInterfacePtr root = new TamrelUSD::USDScene( stage, IndexedIO::Read );
    const ConstSceneInterfacePtr internalRoot = root->child( "__TAMRELUSD_ROOT" );
    const ConstSceneInterfacePtr world = internalRoot->child( "world" );
    const ConstSceneInterfacePtr mesh = world->child( "mesh_____1____a___" );

    EXPECT_TRUE( mesh->hasTag( "meshTag", SceneInterface::LocalTag ) );
    EXPECT_TRUE( mesh->hasTag( "ObjectType:MeshPrimitive", SceneInterface::LocalTag ) );
    // One tag is asked for with two filters. The parent's tag must be visible from the mesh as an
    // ancestor's, but must not be taken for the mesh's own, so membership in the collection may
    // not spread to descendants.
    EXPECT_TRUE( mesh->hasTag( "worldTag", SceneInterface::AncestorTag ) );
    EXPECT_FALSE( mesh->hasTag( "worldTag", SceneInterface::LocalTag ) );
    EXPECT_TRUE( world->hasTag( "worldTag", SceneInterface::LocalTag ) );
    EXPECT_TRUE( world->hasTag( "meshTag", SceneInterface::DescendantTag ) );
    EXPECT_TRUE( world->child( "cam" )->hasTag( "ObjectType:Camera", SceneInterface::LocalTag ) );
    // Even with every direction allowed, pts does not have the tag: a sibling is neither an
    // ancestor nor a descendant.
    EXPECT_FALSE( world->child( "pts" )->hasTag( "meshTag", SceneInterface::EveryTag ) );

    // The includes list each location after the locations below it.
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( m_mainFile );
    // Read from the layer as stored, as a list of target paths on the includes relationship. Both
    // curves lie at the same depth, so they keep the order in which SetUp created them.
    const SdfPathListOp curves = layer->GetFieldAs<SdfPathListOp>(
        SdfPath( g_root + "/world.collection:ObjectType:CurvesPrimitive:includes" ), SdfFieldKeys->TargetPaths );
    EXPECT_EQ( curves.GetExplicitItems(),
               SdfPathVector( { SdfPath( g_root + "/world/linear" ), SdfPath( g_root + "/world/cubic" ) } ) );
    const SdfTokenListOp schemas =
        layer->GetFieldAs<SdfTokenListOp>( SdfPath( g_root + "/world" ), UsdTokens->apiSchemas );
    // One applied schema per collection: four object types and two tags. They follow the order of
    // the tag names, which puts worldTag last.
    EXPECT_EQ( schemas.GetPrependedItems().size(), 6u );
    EXPECT_EQ( schemas.GetPrependedItems().back(), TfToken( "CollectionAPI:worldTag" ) );
    // A linked top-level location with no tags of its own gets an empty list.
    EXPECT_TRUE( layer->GetFieldAs<SdfTokenListOp>( SdfPath( g_root + "/linkTimed" ), UsdTokens->apiSchemas )
                     .GetPrependedItems()
                     .empty() );
}

// Checks the two kinds of link twice, first as the fields the layer reports and then as the values
// a stage composes from them. Both links target the same location, so a difference between them
// can come only from the time map.
TEST_F( SceneCacheLayerTest, linksComposeTheLinkedCache )
{
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( m_mainFile );
    ASSERT_TRUE( layer );
    const SdfReferenceListOp references =
        layer->GetFieldAs<SdfReferenceListOp>( SdfPath( g_root + "/linkPlain" ), SdfFieldKeys->References );
    ASSERT_EQ( references.GetPrependedItems().size(), 1u );
    EXPECT_EQ( references.GetPrependedItems()[0].GetAssetPath(), m_geoFile );
    // The target path includes the internal root, because the linked cache is itself opened as a
    // layer and has the same structure. The host's /geo is therefore found one level deeper.
    EXPECT_EQ( references.GetPrependedItems()[0].GetPrimPath(), SdfPath( g_root + "/geo" ) );
    // A link that is not remapped has no clips.
    EXPECT_FALSE( layer->HasField( SdfPath( g_root + "/linkPlain" ), UsdTokens->clips ) );
    // The layer does not list the linked children itself. They exist only on the composed stage,
    // where the reference brings them in, as the check for the points child further down shows.
    EXPECT_TRUE(
        layer->GetFieldAs<std::vector<TfToken>>( SdfPath( g_root + "/linkPlain" ), SdfChildrenKeys->PrimChildren )
            .empty() );

    const VtDictionary clips = layer->GetFieldAs<VtDictionary>( SdfPath( g_root + "/linkTimed" ), UsdTokens->clips );
    // Clip information is a dictionary of named clip sets, each a dictionary of its own. The whole
    // link is described by the one set called default.
    ASSERT_TRUE( clips.count( UsdClipsAPISetNames->default_ ) );
    const VtDictionary clip = dictEntry( clips, UsdClipsAPISetNames->default_ ).Get<VtDictionary>();
    // Each pair holds the stage's frame and then the clip's frame. Stage frame 0 reads clip frame
    // 24 and stage frame 24 reads clip frame 0; USD interpolates the map between them.
    EXPECT_EQ( dictEntry( clip, UsdClipsAPIInfoKeys->times ), VtValue( VtArray<GfVec2d>( { { 0, 24 }, { 24, 0 } } ) ) );
    // Each pair holds a stage frame and an index into the asset paths. One file serves the whole
    // range, so clip 0 is active from frame 0 on.
    EXPECT_EQ( dictEntry( clip, UsdClipsAPIInfoKeys->active ), VtValue( VtArray<GfVec2d>( { { 0, 0 } } ) ) );
    EXPECT_EQ( dictEntry( clip, UsdClipsAPIInfoKeys->primPath ), VtValue( g_root + "/geo" ) );
    EXPECT_EQ( dictEntry( clip, UsdClipsAPIInfoKeys->assetPaths ),
               VtValue( VtArray<SdfAssetPath>( 1, SdfAssetPath( m_geoFile ) ) ) );

    const UsdStageRefPtr stage = UsdStage::Open( m_mainFile );
    ASSERT_TRUE( stage );
    // Returns the first point of a cloud, which identifies the sample read. An empty array gives
    // (-1, -1, -1), which matches none of the expected values. EXPECT is used because an ASSERT
    // cannot leave a function that returns a value.
    const auto pointsAt = [&]( const std::string &prim, double frame )
    {
        VtArray<GfVec3f> value;
        EXPECT_TRUE( UsdGeomPoints( stage->GetPrimAtPath( SdfPath( prim ) ) ).GetPointsAttr().Get( &value, frame ) )
            << prim << " " << frame;
        return value.empty() ? GfVec3f( -1 ) : value[0];
    };
    // The linked hierarchy comes in through the reference, at the link's
    // place, with the linking location's own transform.
    const UsdPrim linkPlain = stage->GetPrimAtPath( SdfPath( g_root + "/linkPlain" ) );
    ASSERT_TRUE( linkPlain.GetChild( TfToken( "points" ) ) );
    EXPECT_EQ( linkPlain.GetChild( TfToken( "points" ) ).GetTypeName(), TfToken( "Points" ) );
    GfMatrix4d m;
    bool resets = false;
    UsdGeomXformable( linkPlain ).GetLocalTransformation( &m, &resets, 0 );
    // The target location has its own offset of (1, 0, 0). The result (0, 5, 0) shows that the
    // opinion of the linking location is stronger than the one behind the reference, and that the
    // two are not added.
    EXPECT_EQ( m.ExtractTranslation(), GfVec3d( 0, 5, 0 ) );
    EXPECT_EQ( pointsAt( g_root + "/linkPlain/points", 0 ), GfVec3f( 0, 0, 0 ) );
    EXPECT_EQ( pointsAt( g_root + "/linkPlain/points", 24 ), GfVec3f( 10, 0, 0 ) );
    // The remapped link reads the linked cache backwards.
    EXPECT_EQ( pointsAt( g_root + "/linkTimed/points", 0 ), GfVec3f( 10, 0, 0 ) );
    EXPECT_EQ( pointsAt( g_root + "/linkTimed/points", 24 ), GfVec3f( 0, 0, 0 ) );
    // Frame 12 maps to clip frame 12, halfway between the clouds at x = 0 and x = 10. The mapped
    // reads still interpolate between samples.
    EXPECT_EQ( pointsAt( g_root + "/linkTimed/points", 12 ), GfVec3f( 5, 0, 0 ) );
    // The linked file's tags come with it as collections.
    const ConstSceneInterfacePtr root = new TamrelUSD::USDScene( stage, IndexedIO::Read );
    // The collection is stored in the other file with /geo as its member. That it yields a local
    // tag here shows its paths are translated to the place of the link.
    EXPECT_TRUE( root->scene( { "__TAMRELUSD_ROOT", "linkPlain" } )->hasTag( "geoTag", SceneInterface::LocalTag ) );
}

// Reads of one layer from several threads, as USD makes them when it
// computes bounds or draws: each thread's values are those of a serial read.
TEST_F( SceneCacheLayerTest, concurrentReadsAgreeWithSerialOnes )
{
    // USD's own work runs on the threads that ask for it here, so that the
    // only threads reading at once are the test's own: the thread sanitizer
    // cannot see the hand-overs of TBB's workers, which are not built with
    // it.
    WorkSetConcurrencyLimit( 1 );
    // The limit applies to the whole process, so it must not leak into later tests. Doing this in
    // a destructor covers the early returns of the ASSERT lines too, which a call at the end of
    // the test would miss.
    struct RestoreLimit
    {
        ~RestoreLimit() { WorkSetMaximumConcurrencyLimit(); }
    } restoreLimit;

    const UsdStageRefPtr stage = UsdStage::Open( m_mainFile );
    ASSERT_TRUE( stage );
    std::vector<UsdAttribute> attributes;
    for( const UsdPrim &prim : stage->Traverse() )
    {
        for( const UsdAttribute &a : prim.GetAttributes() )
        {
            // Keeps only attributes with keys, since those are the ones whose values have to be
            // fetched for a given time. Traverse also reaches the prims behind the links, so
            // references and clips take part in the concurrent reads.
            if( a.GetNumTimeSamples() )
            {
                attributes.push_back( a );
            }
        }
    }
    // Guards against a test that passes because it has nothing to read: with an empty list the
    // results of all threads would trivially be equal.
    ASSERT_GT( attributes.size(), 30u );
    // Frames 0, 12 and 24 hit keys of the mesh, while 6 and 18 make USD read two neighbouring
    // samples for values it interpolates.
    const std::vector<double> frames = { 0, 6, 12, 18, 24 };
    // Reads every attribute at every frame and returns the values in a fixed order, whatever the
    // offset. Slot i belongs to attribute i / 5 at frame i % 5, so slot 7 is attribute 1 at frame
    // 12. The offset only changes where the walk starts, and the remainder wraps it around, so
    // results of different threads can be compared slot by slot.
    const auto readAll = [&]( std::size_t offset )
    {
        std::vector<VtValue> values( attributes.size() * frames.size() );
        for( std::size_t k = 0; k < values.size(); ++k )
        {
            const std::size_t i = ( k + offset ) % values.size();
            attributes[i / frames.size()].Get( &values[i], frames[i % frames.size()] );
        }
        return values;
    };
    // Taken before any thread starts, so that it is a serial read in fact and can serve as the
    // reference.
    const std::vector<VtValue> serial = readAll( 0 );

    // Sized in advance so that the vector never reallocates while the threads run. Each thread
    // writes to its own element, and no lock is needed.
    std::vector<std::vector<VtValue>> results( 8 );
    std::vector<std::thread> threads;
    for( std::size_t t = 0; t < results.size(); ++t )
    {
        // The thread number is captured by value because the loop changes it while the threads
        // start. The offset of 7 slots per thread makes them begin at different attributes and
        // frames, so that different reads overlap in time.
        threads.emplace_back( [&, t]() { results[t] = readAll( t * 7 ); } );
    }
    // All threads must be joined before the comparison, both to have complete results and because
    // a joinable thread may not be destroyed.
    for( auto &t : threads )
    {
        t.join();
    }
    for( const auto &r : results )
    {
        EXPECT_EQ( r, serial );
    }
}

//////////////////////////////////////////////////////////////////////////
// Caches built for one case each
//////////////////////////////////////////////////////////////////////////

TEST( SceneCacheLayerCasesTest, emptyCacheHasTheTwoRootSpecs )
{
    TempDir dir;
    const std::string file = dir.file( "empty.scc" );
    // The returned handle is released at once, which closes a cache to which no location was ever
    // added.
    SceneInterface::create( file, IndexedIO::Write ).reset();

    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
    ASSERT_TRUE( layer );
    std::vector<SdfPath> specs;
    layer->Traverse( SdfPath::AbsoluteRootPath(), [&]( const SdfPath &p ) { specs.push_back( p ); } );
    // The order of a traversal is not part of what is tested, so the paths are sorted before they
    // are compared.
    std::sort( specs.begin(), specs.end() );
    EXPECT_EQ( specs, SdfPathVector( { SdfPath( "/" ), SdfPath( g_root ) } ) );
    EXPECT_EQ( layer->GetRootPrims().size(), 1u );
    EXPECT_TRUE( layer->GetPrimAtPath( SdfPath( g_root ) )->GetNameChildren().empty() );
    EXPECT_EQ( layer->GetStartTimeCode(), 0.0 );
    // With no samples there is no last time, and the range collapses to 0 to 0. The frame rate is
    // still the default of 24.
    EXPECT_EQ( layer->GetEndTimeCode(), 0.0 );
    EXPECT_EQ( layer->GetTimeCodesPerSecond(), 24.0 );
}

// Names the substitution does not bring back, names USD cannot take even
// after it, and names that would meet.
TEST( SceneCacheLayerCasesTest, everyLocationKeepsItsVariablesAndGetsAValidName )
{
    TempDir dir;
    const std::string file = dir.file( "names.scc" );
    // The cases are runs of underscores that look like substituted characters, two substituted
    // characters side by side, a leading digit, and a dot, which USD does not allow in a prim
    // name. The last four names form two pairs that would end up equal: a.b with a_b, and a-b with
    // a_____b.
    const std::vector<std::string> names = { "a___b", "x-(y", "__c____", "1abc", "a.b", "a_b", "a-b", "a_____b" };
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        for( const std::string &n : names )
        {
            SceneInterfacePtr child = root->createChild( n );
            // Each location gets the same single point, so the loop over the prims can use one
            // expected value to prove that the data was found under the original name.
            child->writeObject( make<PointsPrimitive>( v3f( { { 1, 2, 3 } }, GeometricData::Point ) ).get(), 0.0 );
        }
    }

    // Created before the stage is opened, because the warnings about names come while the layer is
    // loaded. The file is new for this test, so no layer already in memory can be returned without
    // loading.
    MessageCapture messages;
    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    // In the order of creation. The name x-(y gets 5 + 4 = 9 underscores, 1abc a leading
    // underscore, and a.b would become a_b but gives way to the location that has that name. The
    // name a-b becomes a_____b, so the location written with those underscores gets the suffix _1.
    const std::vector<std::string> expected = {
        "a___b", "x_________y", "__c____", "_1abc", "a_b_1", "a_b", "a_____b", "a_____b_1",
    };
    std::vector<std::string> presented;
    for( const UsdPrim &p : stage->GetPrimAtPath( SdfPath( g_root ) ).GetChildren() )
    {
        presented.push_back( p.GetName() );
        // The variables of every location are found, whatever its name.
        EXPECT_EQ( valueAt<VtArray<GfVec3f>>( UsdGeomPoints( p ).GetPointsAttr(), 0 ),
                   VtArray<GfVec3f>( 1, GfVec3f( 1, 2, 3 ) ) )
            << p.GetPath();
        EXPECT_TRUE( p.GetAttribute( UsdGeomTokens->points ) ) << p.GetPath();
    }
    EXPECT_EQ( presented, expected );
    // One warning per name that is not presented as its internal name; a
    // valid name is never taken from a location that has it.
    EXPECT_EQ(
        messages.texts(),
        std::vector<std::string>( { "Location \"1abc\" below \"" + g_root +
                                        "\" has no USD prim name of its own; it is presented as \"_1abc\".",
                                    "Location \"a.b\" below \"" + g_root +
                                        "\" has no USD prim name of its own; it is presented as \"a_b_1\".",
                                    "Location \"a_____b\" below \"" + g_root +
                                        "\" has no USD prim name of its own; it is presented as \"a_____b_1\"." } ) );
}

// The compound value has no USD type, so this variable alone must be dropped with one warning. The
// float variable beside it and the points must still be readable, which shows that loading goes on
// after the skipped one.
TEST( SceneCacheLayerCasesTest, variablesOfUnknownDataAreSkippedAlone )
{
    TempDir dir;
    const std::string file = dir.file( "compound.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        PointsPrimitivePtr points = new PointsPrimitive( v3f( { { 1, 2, 3 } }, GeometricData::Point ) );
        CompoundDataPtr meta = new CompoundData;
        meta->writable()["note"] = new StringData( "hello" );
        points->variables["meta"] = PrimitiveVariable( PrimitiveVariable::Constant, meta );
        points->variables["heat"] = PrimitiveVariable( PrimitiveVariable::Vertex, new FloatVectorData( { 7.0f } ) );
        root->createChild( "pts" )->writeObject( points.get(), 0.0 );
    }

    // Capturing starts only when the file is opened, so messages from writing it are not counted.
    MessageCapture messages;
    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    EXPECT_TRUE( messages.onlyWarning( "SceneCacheData::loadPrimVars",
                                       "Unable to find USD data type for Primitive Variable \"meta\" at location \"" +
                                           g_root + "/pts\"." ) );
    const UsdPrim pts = stage->GetPrimAtPath( SdfPath( g_root + "/pts" ) );
    EXPECT_FALSE( pts.GetAttribute( TfToken( "primvars:meta" ) ) );
    EXPECT_EQ( valueAt<VtArray<float>>( pts.GetAttribute( TfToken( "primvars:heat" ) ), 0 ),
               VtArray<float>( 1, 7.0f ) );
    EXPECT_EQ( valueAt<VtArray<GfVec3f>>( UsdGeomPoints( pts ).GetPointsAttr(), 0 ),
               VtArray<GfVec3f>( 1, GfVec3f( 1, 2, 3 ) ) );
}

TEST( SceneCacheLayerCasesTest, variablesMissingTheirMetadataAreSkippedWithAWarning )
{
    TempDir dir;
    const std::string file = dir.file( "damaged.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        PointsPrimitivePtr points = new PointsPrimitive( v3f( { { 1, 2, 3 } }, GeometricData::Point ) );
        // Four equal variables, of which c is left undamaged. It is the control that shows the
        // loader still accepts a sound variable among the damaged ones.
        for( const char *name : { "a", "b", "c", "d" } )
        {
            points->variables[name] = PrimitiveVariable( PrimitiveVariable::Vertex, new FloatVectorData( { 1.0f } ) );
        }
        root->createChild( "pts" )->writeObject( points.get(), 0.0 );
    }
    {
        // Take out what the loader reads of "a" and "b", and give "d" an
        // interpolation no host has, as a damaged or foreign writer might
        // leave them.
        IndexedIOPtr io = IndexedIO::create( file, IndexedIO::rootPath, IndexedIO::Append );
        // Path to the stored variables of the first object sample; the entry 0 after object is the
        // number of the sample. The tests that damage a second sample use the entry 1 in the same
        // place.
        IndexedIO::EntryPath variables = { "root", "children",  "pts",  "object",   "0",
                                           "data", "Primitive", "data", "variables" };
        IndexedIOPtr a = io->directory( variables )->subdirectory( "a" );
        a->remove( "interpolation" );
        IndexedIOPtr bData = io->directory( variables )->subdirectory( "b" )->subdirectory( "data" );
        bData->remove( "type" );
        io->directory( variables )->subdirectory( "d" )->write( "interpolation", 262149 );
        io->commit();
    }

    MessageCapture messages;
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
    ASSERT_TRUE( layer );
    const std::string at = " at location \"" + g_root + "/pts\".";
    // One message for each damaged variable, in the order a, b, d, each with its own reason. The
    // exact list also shows that c causes none.
    EXPECT_EQ( messages.texts(),
               std::vector<std::string>( { "Unable to find interpolation for Primitive Variable \"a\"" + at,
                                           "Unable to find data type for Primitive Variable \"b\"" + at,
                                           "Invalid interpolation for Primitive Variable \"d\"" + at } ) );
    // A skipped variable leaves no spec behind at all, so USD does not list a property that could
    // give no value.
    EXPECT_FALSE( layer->HasSpec( SdfPath( g_root + "/pts.primvars:a" ) ) );
    EXPECT_FALSE( layer->HasSpec( SdfPath( g_root + "/pts.primvars:b" ) ) );
    EXPECT_TRUE( layer->HasSpec( SdfPath( g_root + "/pts.primvars:c" ) ) );
    EXPECT_FALSE( layer->HasSpec( SdfPath( g_root + "/pts.primvars:d" ) ) );
}

TEST( SceneCacheLayerCasesTest, aSampleTheHostCannotReadIsAnErrorNotAnException )
{
    TempDir dir;
    const std::string file = dir.file( "damagedSample.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        SceneInterfacePtr pts = root->createChild( "pts" );
        // Two good samples are written first, and the second is damaged afterwards. The first
        // stays readable and shows that the failure is limited to its own time.
        for( double t : { 0.0, 1.0 } )
        {
            pts->writeObject( make<PointsPrimitive>( v3f( { { float( t ), 0, 0 } }, GeometricData::Point ) ).get(), t );
        }
    }
    {
        // The second sample names a class no one knows.
        IndexedIOPtr io = IndexedIO::create( file, IndexedIO::rootPath, IndexedIO::Append );
        io->directory( { "root", "children", "pts", "object", "1" } )->write( "type", std::string( "NoSuchType" ) );
        io->commit();
    }

    // Opening succeeds although one sample is damaged: the failure appears only when that sample's
    // value is asked for.
    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    const UsdAttribute points =
        stage->GetPrimAtPath( SdfPath( g_root + "/pts" ) ).GetAttribute( UsdGeomTokens->points );
    EXPECT_EQ( valueAt<VtArray<GfVec3f>>( points, 0 ), VtArray<GfVec3f>( 1, GfVec3f( 0 ) ) );
    // Declared after the successful read, so the errors counted are those of the read at frame 24
    // alone.
    UsdDiagnostics diagnostics;
    VtArray<GfVec3f> value;
    // The read returns false and no exception reaches the caller, so an application that only asks
    // USD for a value needs no knowledge of the host's exceptions.
    EXPECT_FALSE( points.Get( &value, 24 ) );
    const std::vector<std::string> errors = diagnostics.errors();
    ASSERT_EQ( errors.size(), 1u );
    // Only the start of the text is compared, with find required to return 0. What follows the
    // colon is the host's own explanation, which the test does not fix.
    EXPECT_EQ( errors[0].find( "Failed to read <" + g_root + "/pts.points> at frame 24 from '" + file + "': " ), 0u )
        << errors[0];
}

TEST( SceneCacheLayerCasesTest, timeLinkSamplesThatAreNotDoublesAreSkipped )
{
    TempDir dir;
    const std::string target = dir.file( "target.scc" );
    const std::string file = dir.file( "link.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( target, IndexedIO::Write );
        root->createChild( "geo" )->writeObject( make<SpherePrimitive>().get(), 0.0 );
    }
    {
        // The link attributes as a writer of another version might store
        // them: the time as float data at one sample.
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        SceneInterfacePtr link = root->createChild( "link" );
        link->writeAttribute( LinkedScene::fileNameLinkAttribute, make<StringData>( target ).get(), 0.0 );
        link->writeAttribute( LinkedScene::rootLinkAttribute,
                              make<InternedStringVectorData>( std::vector<InternedString>{ "geo" } ).get(), 0.0 );
        link->writeAttribute( LinkedScene::timeLinkAttribute, make<DoubleData>( 0.5 ).get(), 0.0 );
        // The sample in the middle has the wrong type. The good ones on both sides show that only
        // this one is dropped and that reading goes on to the sample after it.
        link->writeAttribute( LinkedScene::timeLinkAttribute, make<FloatData>( 1.0f ).get(), 1.0 );
        link->writeAttribute( LinkedScene::timeLinkAttribute, make<DoubleData>( 0.25 ).get(), 2.0 );
    }

    MessageCapture messages;
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
    ASSERT_TRUE( layer );
    ASSERT_EQ( messages.messages().size(), 1u );
    EXPECT_EQ( messages.messages()[0].context, "SceneCacheData" );
    // The warning names the type that was found. Only this part is checked, so the rest of the
    // wording may change.
    EXPECT_NE( messages.texts()[0].find( "FloatData" ), std::string::npos );
    const VtDictionary clips = layer->GetFieldAs<VtDictionary>( SdfPath( g_root + "/link" ), UsdTokens->clips );
    const VtDictionary clip = dictEntry( clips, UsdClipsAPISetNames->default_ ).Get<VtDictionary>();
    // The double samples at 0 s and 2 s remain: 0 s maps to 0.5 s, which is the pair 0, 12, and 2
    // s maps to 0.25 s, the pair 48, 6. Had the float sample been kept, there would be a third
    // pair 24, 24 between them.
    EXPECT_EQ( dictEntry( clip, UsdClipsAPIInfoKeys->times ), VtValue( VtArray<GfVec2d>( { { 0, 12 }, { 48, 6 } } ) ) );
    const SdfReferenceListOp references =
        layer->GetFieldAs<SdfReferenceListOp>( SdfPath( g_root + "/link" ), SdfFieldKeys->References );
    ASSERT_EQ( references.GetPrependedItems().size(), 1u );
    EXPECT_EQ( references.GetPrependedItems()[0].GetPrimPath(), SdfPath( g_root + "/geo" ) );
}

// A link at the root makes the whole file stand for a location of another;
// the path into the other file uses the names its own layer presents.
TEST( SceneCacheLayerCasesTest, aLinkAtTheRootGoesOnTheInternalRoot )
{
    TempDir dir;
    const std::string target = dir.file( "target.scc" );
    const std::string file = dir.file( "rootLink.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( target, IndexedIO::Write );
        // The name contains a hyphen, so the reference can only resolve if the linking layer
        // substitutes it exactly as the target's own layer does.
        SceneInterfacePtr group = root->createChild( "grp-1" );
        group->createChild( "inner" )->writeObject(
            make<PointsPrimitive>( v3f( { { 4, 5, 6 } }, GeometricData::Point ) ).get(), 0.0 );
    }
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        root->writeAttribute( LinkedScene::fileNameLinkAttribute, make<StringData>( target ).get(), 0.0 );
        root->writeAttribute( LinkedScene::rootLinkAttribute,
                              make<InternedStringVectorData>( std::vector<InternedString>{ "grp-1" } ).get(), 0.0 );
    }

    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
    ASSERT_TRUE( layer );
    // USD keeps references on prims, and the pseudo-root is not one. The link written at the
    // host's root therefore has to appear on the internal root.
    EXPECT_FALSE( layer->HasField( SdfPath::AbsoluteRootPath(), SdfFieldKeys->References ) );
    const SdfReferenceListOp references =
        layer->GetFieldAs<SdfReferenceListOp>( SdfPath( g_root ), SdfFieldKeys->References );
    ASSERT_EQ( references.GetPrependedItems().size(), 1u );
    EXPECT_EQ( references.GetPrependedItems()[0].GetPrimPath(), SdfPath( g_root + "/grp_____1" ) );

    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    // The internal root stands for grp-1 itself, so inner lies directly below it and no prim named
    // after the group comes between.
    const UsdPrim inner = stage->GetPrimAtPath( SdfPath( g_root + "/inner" ) );
    ASSERT_TRUE( inner );
    EXPECT_EQ( valueAt<VtArray<GfVec3f>>( UsdGeomPoints( inner ).GetPointsAttr(), 0 ),
               VtArray<GfVec3f>( 1, GfVec3f( 4, 5, 6 ) ) );
}

TEST( SceneCacheLayerCasesTest, frameRateAndRange )
{
    TempDir dir;
    // One cache to write and the timing expected from its layer. The frames must be in ascending
    // order, because the list is also compared with the keys that USD returns.
    struct Case
    {
        std::string name;
        // The frames written, each at frame / fps seconds, as an application
        // writing at that rate does.
        std::vector<double> frames;
        double fps;
        double start;
        double end;
    };
    const std::vector<Case> cases = {
        // Quantities that do not change carry the one time 0; they make no
        // range.
        { "static", { 0 }, 24, 0, 0 },
        { "negative", { -48, -24 }, 24, -48, 0 },
        { "thirty", { 15, 60 }, 30, 15, 60 },
        // The header holds the rate as a float: 29.97 reads 29.969999..., at
        // which frame 1000 would be 999.999977.
        { "ntsc", { 1, 2, 999, 1000 }, 29.97, 1, 1000 },
        { "film", { 1, 1000, 86400 }, 23.976, 1, 86400 },
    };
    for( const Case &c : cases )
    {
        const std::string file = dir.file( c.name + ".scc" );
        {
            SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
            // The rate is set before any sample is written and is stored as a float. The layer
            // must nevertheless report the double the case gives, which the exact comparisons
            // below demand.
            runTimeCast<SceneCache>( root )->setFrameRate( float( c.fps ) );
            SceneInterfacePtr child = root->createChild( "a" );
            for( double f : c.frames )
            {
                // The translation along x equals the frame number, so a key read at the wrong
                // frame gives a visibly different matrix. The time f / fps is in general no exact
                // number in binary, as with frame 1 at 29.97.
                child->writeTransform( transformData( f ).get(), f / c.fps );
            }
        }
        const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
        ASSERT_TRUE( layer ) << c.name;
        EXPECT_EQ( layer->GetTimeCodesPerSecond(), c.fps ) << c.name;
        EXPECT_EQ( layer->GetFramesPerSecond(), c.fps ) << c.name;
        EXPECT_EQ( layer->GetStartTimeCode(), c.start ) << c.name;
        EXPECT_EQ( layer->GetEndTimeCode(), c.end ) << c.name;
        // Every op of the transform has a key at each frame written, and
        // reads the host's sample there.
        const UsdStageRefPtr stage = UsdStage::Open( layer );
        const UsdGeomXformable a( stage->GetPrimAtPath( SdfPath( g_root + "/a" ) ) );
        bool resets = false;
        const std::vector<UsdGeomXformOp> ops = a.GetOrderedXformOps( &resets );
        // Without this the loop over the ops could pass by doing nothing.
        ASSERT_FALSE( ops.empty() ) << c.name;
        for( const UsdGeomXformOp &op : ops )
        {
            std::vector<double> times;
            ASSERT_TRUE( op.GetTimeSamples( &times ) ) << c.name;
            // Exact equality is intended: keys must be whole frames. A key slightly beside the
            // frame, such as 999.999977 for 1000, would be missed by anyone who asks USD for the
            // samples at a frame.
            EXPECT_EQ( times, c.frames ) << c.name << " " << op.GetName();
        }
        const ConstSceneInterfacePtr host = SharedSceneInterfaces::get( file )->child( "a" );
        for( double f : c.frames )
        {
            GfMatrix4d m;
            ASSERT_TRUE( a.GetLocalTransformation( &m, &resets, f ) ) << c.name;
            // The layer is read by frame and the host by seconds, with the same division as was
            // used for writing. The matrices may differ by 1e-9, so this comparison leaves room
            // for rounding in the values, unlike the one for the key times.
            EXPECT_TRUE( GfIsClose( m, GfMatrix4d( host->readTransformAsMatrix( f / c.fps ).x ), 1e-9 ) )
                << c.name << " at " << f;
        }
    }
}

TEST( SceneCacheLayerCasesTest, curvesBasesAndOtherObjects )
{
    TempDir dir;
    const std::string file = dir.file( "objects.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        // An identity matrix with a step of 2 is none of the cubic bases USD has a token for. It
        // stands for curves that the host can store but the layer cannot describe.
        const Tamrel::CubicBasisf odd( Imath::M44f(), 2 );
        root->createChild( "odd" )->writeObject(
            make<CurvesPrimitive>( ints( { 4 } ), odd, false,
                                   v3f( { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } }, GeometricData::Point ) )
                .get(),
            0.0 );
        root->createChild( "bspline" )
            ->writeObject( make<CurvesPrimitive>(
                               ints( { 4 } ), CubicBasisf::bSpline(), false,
                               v3f( { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } }, GeometricData::Point ) )
                               .get(),
                           0.0 );
        // The sphere has no matching case among the typed objects of this layer, but carries a
        // variable, so that the handling of variables can be checked apart from the type.
        SpherePrimitivePtr sphere = new SpherePrimitive( 2.0f );
        sphere->variables["heat"] = PrimitiveVariable( PrimitiveVariable::Constant, new FloatData( 1.0f ) );
        root->createChild( "sphere" )->writeObject( sphere.get(), 0.0 );
    }

    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    const UsdAttribute oddBasis =
        stage->GetPrimAtPath( SdfPath( g_root + "/odd" ) ).GetAttribute( UsdGeomTokens->basis );
    {
        MessageCapture messages;
        // Every query warns: nothing is kept between them.
        TfToken value;
        // The read fails and no substitute basis is given. The second call repeats the first on
        // purpose, to count one warning for each.
        EXPECT_FALSE( oddBasis.Get( &value, 0 ) );
        EXPECT_FALSE( oddBasis.Get( &value, 0 ) );
        EXPECT_EQ( messages.messages().size(), 2u );
        for( const auto &m : messages.messages() )
        {
            EXPECT_EQ( m.context, "SceneCacheData" );
            EXPECT_EQ( m.text, "Unsupported basis" );
        }
    }
    // The B-spline curve in the same file reads normally, so the failure concerns the unknown
    // basis and not the attribute as such.
    EXPECT_EQ( valueAt<TfToken>(
                   stage->GetPrimAtPath( SdfPath( g_root + "/bspline" ) ).GetAttribute( UsdGeomTokens->basis ), 0 ),
               UsdGeomTokens->bspline );

    // An object of another kind: no type, but its variables and orientation.
    const UsdPrim sphere = stage->GetPrimAtPath( SdfPath( g_root + "/sphere" ) );
    ASSERT_TRUE( sphere );
    EXPECT_TRUE( sphere.GetTypeName().IsEmpty() );
    EXPECT_EQ( valueAt<float>( sphere.GetAttribute( TfToken( "primvars:heat" ) ), 0 ), 1.0f );
    EXPECT_EQ( valueAt<TfToken>( sphere.GetAttribute( UsdGeomTokens->orientation ) ), UsdGeomTokens->rightHanded );

    // An untyped prim holds no type name at all, as USD's own layers leave
    // it, so the composed stage flattens (what `usdcat --flatten` does)
    // without a word.
    EXPECT_FALSE(
        stage->GetRootLayer()->GetPrimAtPath( SdfPath( g_root + "/sphere" ) )->HasInfo( SdfFieldKeys->TypeName ) );
    UsdDiagnostics diagnostics;
    // Flattening copies every composed field into a new layer, so a field with an invalid value
    // would raise a diagnostic here. The capture is set up just before, and its warnings are
    // printed if it is not clean.
    const SdfLayerRefPtr flat = stage->Flatten();
    ASSERT_TRUE( flat );
    EXPECT_TRUE( diagnostics.clean() ) << TfStringJoin( diagnostics.warnings(), "\n" );
    EXPECT_TRUE( flat->GetPrimAtPath( SdfPath( g_root + "/sphere" ) ) );
}

} // namespace

namespace
{

// The extent of each gprim is that of its own geometry, as USD computes it
// from the points (and widths) it reads: a far child, even an invisible one,
// widens only the bound of the locations above it.
TEST( SceneCacheLayerCasesTest, extentsBoundTheirOwnGeometry )
{
    TempDir dir;
    const std::string file = dir.file( "extents.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        SceneInterfacePtr group = root->createChild( "group" );
        SceneInterfacePtr quad = group->createChild( "quad" );
        for( double t : { 0.0, 1.0 } )
        {
            const float y = float( t );
            quad->writeObject( make<MeshPrimitive>( ints( { 4 } ), ints( { 0, 1, 2, 3 } ), "linear",
                                                    v3f( { { 0, y, 0 }, { 1, y, 0 }, { 1, y + 1, 0 }, { 0, y + 1, 0 } },
                                                         GeometricData::Point ) )
                                   .get(),
                               t );
        }
        SceneInterfacePtr far = quad->createChild( "far" );
        far->writeTransform( transformData( 1000 ).get(), 0.0 );
        far->writeObject( make<PointsPrimitive>( v3f( { { 0, 0, 0 } }, GeometricData::Point ) ).get(), 0.0 );
        far->writeAttribute( SceneInterface::visibilityName, make<BoolData>( false ).get(), 0.0 );
        group->createChild( "dots" )->writeObject(
            make<PointsPrimitive>( v3f( { { 0, 0, 0 }, { 2, 0, 0 } }, GeometricData::Point ),
                                   new FloatVectorData( { 0.5f, 1.0f } ) )
                .get(),
            0.0 );
        CurvesPrimitivePtr hair =
            new CurvesPrimitive( ints( { 4 } ), CubicBasisf::bSpline(), false,
                                 v3f( { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } }, GeometricData::Point ) );
        hair->variables["width"] =
            PrimitiveVariable( PrimitiveVariable::Vertex, new FloatVectorData( { 0.2f, 0.4f, 0.2f, 0.1f } ) );
        group->createChild( "hair" )->writeObject( hair.get(), 0.0 );
    }

    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    for( const char *path : { "/group/quad", "/group/quad/far", "/group/dots", "/group/hair" } )
    {
        const UsdGeomBoundable prim( stage->GetPrimAtPath( SdfPath( g_root + path ) ) );
        ASSERT_TRUE( prim ) << path;
        for( double frame : { 0.0, 24.0 } )
        {
            VtVec3fArray expected;
            ASSERT_TRUE( UsdGeomBoundable::ComputeExtentFromPlugins( prim, frame, &expected ) ) << path;
            EXPECT_EQ( valueAt<VtVec3fArray>( prim.GetExtentAttr(), frame ), expected ) << path << " at " << frame;
        }
    }
    // Above the gprims, a transform has no extent (its schema declares
    // none, and one of its own would be an undeclared property): USD bounds
    // it by the gprims below it itself.
    const UsdPrim group = stage->GetPrimAtPath( SdfPath( g_root + "/group" ) );
    EXPECT_FALSE( UsdGeomBoundable( group ) );
    EXPECT_FALSE( group.HasAttribute( UsdGeomTokens->extent ) );
    EXPECT_FALSE(
        UsdGeomBBoxCache( 0, { UsdGeomTokens->default_ } ).ComputeUntransformedBound( group ).GetRange().IsEmpty() );
    // USD's bound of the quad leaves out its invisible child.
    UsdGeomBBoxCache bounds( 0, { UsdGeomTokens->default_ } );
    const GfRange3d quad = bounds.ComputeUntransformedBound( stage->GetPrimAtPath( SdfPath( g_root + "/group/quad" ) ) )
                               .ComputeAlignedRange();
    EXPECT_EQ( quad.GetMax(), GfVec3d( 1, 1, 0 ) );
}

// The host's point ids are the schema's ids, 64-bit as USD holds them.
TEST( SceneCacheLayerCasesTest, pointIdsAreTheSchemasIds )
{
    TempDir dir;
    const std::string file = dir.file( "ids.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        PointsPrimitivePtr points = new PointsPrimitive( v3f( { { 0, 0, 0 }, { 1, 0, 0 } }, GeometricData::Point ) );
        // The host stores these as 32-bit integers. The values are neither sorted nor consecutive,
        // so they cannot be confused with the points' own numbering.
        points->variables["id"] = PrimitiveVariable( PrimitiveVariable::Vertex, ints( { 7, 3 } ) );
        root->createChild( "pts" )->writeObject( points.get(), 0.0 );
        MeshPrimitivePtr mesh = quads( 0 );
        // The same variable name on a mesh, one value per face. It separates a rule for points
        // from one that would catch the name on every object.
        mesh->variables["id"] = PrimitiveVariable( PrimitiveVariable::Uniform, ints( { 1, 2 } ) );
        root->createChild( "mesh" )->writeObject( mesh.get(), 0.0 );
    }
    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    const UsdGeomPoints points( stage->GetPrimAtPath( SdfPath( g_root + "/pts" ) ) );
    EXPECT_EQ( points.GetIdsAttr().GetTypeName(), SdfValueTypeNames->Int64Array );
    EXPECT_EQ( valueAt<VtInt64Array>( points.GetIdsAttr(), 0 ), VtInt64Array( { 7, 3 } ) );
    EXPECT_FALSE( UsdGeomPrimvarsAPI( points ).HasPrimvar( TfToken( "id" ) ) );
    // Read back as the host reads USD points: the same ids.
    const auto back = ConverterTesting::read<PointsPrimitive>( points.GetPrim(), 0 );
    ASSERT_TRUE( back );
    ASSERT_TRUE( back->variables.count( "id" ) );
    // The cast checks the type as well as the values: the ids come back as 64-bit data, because
    // the conversion starts from the USD attribute and not from the 32-bit original.
    const auto *ids = runTimeCast<const Int64VectorData>( back->variables.at( "id" ).data.get() );
    ASSERT_TRUE( ids );
    EXPECT_EQ( ids->readable(), std::vector<int64_t>( { 7, 3 } ) );
    // Meshes have no ids of their own: theirs stays a primvar.
    EXPECT_TRUE(
        UsdGeomPrimvarsAPI( stage->GetPrimAtPath( SdfPath( g_root + "/mesh" ) ) ).HasPrimvar( TfToken( "id" ) ) );
}

// A variable named in USD's primvars namespace is that primvar, as the USD
// scene writes it: a mesh read from USD with both "st" and "uv" holds the
// second as "primvars:uv", beside its "uv", and presents both again.
TEST( SceneCacheLayerCasesTest, variablesNamedAsPrimvarsAreThosePrimvars )
{
    TempDir dir;
    const std::string file = dir.file( "names.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        MeshPrimitivePtr mesh = quads( 0 );
        mesh->variables["uv"] =
            PrimitiveVariable( PrimitiveVariable::Constant,
                               new V2fVectorData( { Imath::V2f( 1, 2 ) }, GeometricData::UV ), ints( { 0 } ) );
        mesh->variables["primvars:uv"] = PrimitiveVariable(
            PrimitiveVariable::Constant,
            new V2fVectorData( { Imath::V2f( 3, 4 ), Imath::V2f( 5, 6 ) }, GeometricData::UV ), ints( { 1 } ) );
        root->createChild( "mesh" )->writeObject( mesh.get(), 0.0 );
    }
    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    const UsdGeomPrimvarsAPI primvars( stage->GetPrimAtPath( SdfPath( g_root + "/mesh" ) ) );
    EXPECT_FALSE( primvars.GetPrim().HasAttribute( TfToken( "primvars:primvars:uv" ) ) );
    for( const auto &[name, expected] :
         { std::make_pair( "st", GfVec2f( 1, 2 ) ), std::make_pair( "uv", GfVec2f( 5, 6 ) ) } )
    {
        const UsdGeomPrimvar primvar = primvars.GetPrimvar( TfToken( name ) );
        ASSERT_TRUE( primvar ) << name;
        VtValue flattened;
        ASSERT_TRUE( primvar.ComputeFlattened( &flattened, 0 ) ) << name;
        EXPECT_EQ( flattened, VtValue( VtVec2fArray( { expected } ) ) ) << name;
    }
}

// Where the host has no value at a sample (the basis of linear curves, a
// variable missing from a sample, a sample it cannot read), the layer has no
// sample: every cache exports to USD's text and binary formats, and what
// they hold is what the layer gives.
TEST( SceneCacheLayerCasesTest, keysWithoutValuesAreLeftOutAndEveryCacheExports )
{
    TempDir dir;
    const std::string file = dir.file( "gaps.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        root->createChild( "linear" )
            ->writeObject( make<CurvesPrimitive>( ints( { 2 } ), CubicBasisf::linear(), false,
                                                  v3f( { { 0, 0, 0 }, { 1, 0, 0 } }, GeometricData::Point ) )
                               .get(),
                           0.0 );
        SceneInterfacePtr pts = root->createChild( "pts" );
        for( int i = 0; i < 3; ++i )
        {
            PointsPrimitivePtr points = new PointsPrimitive( v3f( { { float( i ), 0, 0 } }, GeometricData::Point ) );
            // The variable is missing only from the middle sample, at 1 s. The points are written
            // at all three times, so the two attributes of one prim must end up with different
            // keys.
            if( i != 1 )
            {
                points->variables["heat"] =
                    PrimitiveVariable( PrimitiveVariable::Vertex, new FloatVectorData( { float( i ) } ) );
            }
            pts->writeObject( points.get(), i );
        }
        SceneInterfacePtr damaged = root->createChild( "damaged" );
        for( double t : { 0.0, 1.0 } )
        {
            damaged->writeObject( make<PointsPrimitive>( v3f( { { 5, 0, 0 } }, GeometricData::Point ) ).get(), t );
        }
    }
    {
        IndexedIOPtr io = IndexedIO::create( file, IndexedIO::rootPath, IndexedIO::Append );
        // Makes the second sample of this location unreadable for the host, as an example of a key
        // whose lack of a value shows only when it is read.
        io->directory( { "root", "children", "damaged", "object", "1" } )->write( "type", std::string( "NoSuchType" ) );
        io->commit();
    }

    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
    ASSERT_TRUE( layer );
    EXPECT_TRUE( layer->ListTimeSamplesForPath( SdfPath( g_root + "/linear.basis" ) ).empty() );
    // The keys 0 and 48 belong to the samples at 0 s and 2 s. A key at 24 would promise a value
    // that the object there does not have, so USD interpolates across the gap instead.
    EXPECT_EQ( layer->ListTimeSamplesForPath( SdfPath( g_root + "/pts.primvars:heat" ) ),
               std::set<double>( { 0, 48 } ) );
    EXPECT_EQ( layer->ListTimeSamplesForPath( SdfPath( g_root + "/pts.points" ) ), std::set<double>( { 0, 24, 48 } ) );

    for( const char *extension : { "usda", "usdc" } )
    {
        const std::string exported = dir.file( std::string( "gaps." ) + extension );
        {
            // The sample the host cannot read is reported, and left out.
            UsdDiagnostics diagnostics;
            ASSERT_TRUE( layer->Export( exported ) ) << extension;
            // The export may complain only about the damaged location, and only at frame 24, the
            // frame of its second sample. An error about any other path or frame fails the test.
            for( const std::string &e : diagnostics.errors() )
            {
                EXPECT_EQ( e.find( "Failed to read <" + g_root + "/damaged." ), 0u ) << extension << ": " << e;
                EXPECT_NE( e.find( "> at frame 24 from" ), std::string::npos ) << extension << ": " << e;
            }
        }
        UsdDiagnostics diagnostics;
        // Opened as an anonymous layer, whose content is a copy that is not registered under the
        // file's path.
        const SdfLayerRefPtr back = SdfLayer::OpenAsAnonymous( exported );
        ASSERT_TRUE( back ) << extension;
        EXPECT_TRUE( diagnostics.errors().empty() ) << extension << ": " << diagnostics.errors()[0];
        std::size_t samples = 0;
        // Walks the exported layer and compares it key by key with the cache's layer, so that each
        // key in the export is proved to have a value on both sides. An ASSERT in the callback
        // leaves only the callback, and the walk goes on with the next path.
        back->Traverse( SdfPath::AbsoluteRootPath(),
                        [&]( const SdfPath &path )
                        {
                            for( double t : back->ListTimeSamplesForPath( path ) )
                            {
                                VtValue value;
                                ASSERT_TRUE( back->QueryTimeSample( path, t, &value ) ) << path << " at " << t;
                                VtValue original;
                                ASSERT_TRUE( layer->QueryTimeSample( path, t, &original ) ) << path << " at " << t;
                                EXPECT_EQ( value, original ) << extension << " " << path << " at " << t;
                                ++samples;
                            }
                        } );
        // The comparison above runs inside a loop over keys, so an export without keys would pass
        // it. The count makes sure that a fair number was compared.
        EXPECT_GT( samples, 10u ) << extension;
        EXPECT_TRUE( back->ListTimeSamplesForPath( SdfPath( g_root + "/linear.basis" ) ).empty() ) << extension;
        // Only the readable sample reaches the exported file; the key at frame 24 is left out and
        // not written with an empty value.
        EXPECT_EQ( back->ListTimeSamplesForPath( SdfPath( g_root + "/damaged.points" ) ), std::set<double>( { 0 } ) )
            << extension;
    }
}

// A cache 2,000 locations deep, opened as a layer on a thread whose stack
// holds far fewer levels of a walk that calls itself per level: every level
// is presented, in order, with its values.
TEST( SceneCacheLayerCasesTest, aDeepCacheOpensWithoutAStackOfItsDepth )
{
    const int depth = 2000;
    TempDir dir;
    const std::string file = dir.file( "deep.scc" );
    {
        SceneInterfacePtr location = SceneInterface::create( file, IndexedIO::Write );
        for( int level = 0; level < depth; ++level )
        {
            location = location->createChild( "l" + std::to_string( level ) );
            location->writeTransform( transformData( level ).get(), 0.0 );
        }
        location->writeObject( make<PointsPrimitive>( v3f( { { 1, 2, 3 } }, GeometricData::Point ) ).get(), 0.0 );
    }

    SdfLayerRefPtr layer;
    onSmallStack( 1 << 20, [&] { layer = SdfLayer::FindOrOpen( file ); } );
    ASSERT_TRUE( layer );
    SdfPath path( g_root );
    for( int level = 0; level < depth; ++level )
    {
        const TfToken name( "l" + std::to_string( level ) );
        ASSERT_EQ( layer->GetFieldAs<std::vector<TfToken>>( path, SdfChildrenKeys->PrimChildren ),
                   std::vector<TfToken>( { name } ) )
            << path;
        path = path.AppendChild( name );
        VtValue transform;
        ASSERT_TRUE( layer->QueryTimeSample( path.AppendProperty( TfToken( "xformOp:transform" ) ), 0, &transform ) )
            << path;
        EXPECT_EQ( transform.Get<GfMatrix4d>().ExtractTranslation(), GfVec3d( level, 0, 0 ) ) << path;
    }
    EXPECT_EQ( layer->GetSpecType( path ), SdfSpecTypePrim );
    EXPECT_EQ( layer->GetFieldAs<TfToken>( path, SdfFieldKeys->TypeName ), TfToken( "Points" ) );
    VtValue points;
    ASSERT_TRUE( layer->QueryTimeSample( path.AppendProperty( UsdGeomTokens->points ), 0, &points ) );
    EXPECT_EQ( points, VtValue( VtArray<GfVec3f>( 1, GfVec3f( 1, 2, 3 ) ) ) );
}

// USD holds the count of a path's elements in 16 bits, and makes longer
// paths without a word: their count wraps, and USD's own comparisons of them
// walk past the root (a cache 100,000 deep crashed usdcat as it sorted the
// paths of the layer). A cache deeper than USD's paths reach is presented
// down to the deepest prim whose properties USD can name, with its values,
// and what lies below it is left out with a warning, once.
TEST( SceneCacheLayerCasesTest, aCacheDeeperThanUSDsPathsReachIsPresentedAsFarAsTheyGo )
{
    // The most elements a path has, and the host level (from 0) of the
    // deepest prim presented: the root prim is one element, and a prim's
    // properties one more than the prim.
    const std::size_t maxElements = std::numeric_limits<std::uint16_t>::max();
    const std::size_t deepestLevel = maxElements - 3;
    const std::size_t depth = deepestLevel + 3;
    TempDir dir;
    const std::string file = dir.file( "deeper.scc" );
    {
        SceneInterfacePtr location = SceneInterface::create( file, IndexedIO::Write );
        for( std::size_t level = 0; level < depth; ++level )
        {
            location = location->createChild( "l" + std::to_string( level ) );
            if( level + 2 >= deepestLevel )
            {
                location->writeTransform( transformData( double( level ) ).get(), 0.0 );
            }
        }
    }
    MessageCapture messages;
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
    ASSERT_TRUE( layer );
    SdfPath path( g_root );
    for( std::size_t level = 0; level <= deepestLevel; ++level )
    {
        const TfToken name( "l" + std::to_string( level ) );
        ASSERT_EQ( layer->GetFieldAs<std::vector<TfToken>>( path, SdfChildrenKeys->PrimChildren ),
                   std::vector<TfToken>( { name } ) )
            << level;
        path = path.AppendChild( name );
    }
    EXPECT_EQ( path.GetPathElementCount(), maxElements - 1 );
    EXPECT_EQ( layer->GetSpecType( path ), SdfSpecTypePrim );
    EXPECT_TRUE( layer->GetFieldAs<std::vector<TfToken>>( path, SdfChildrenKeys->PrimChildren ).empty() );
    EXPECT_FALSE( layer->HasSpec( path.AppendChild( TfToken( "l" + std::to_string( deepestLevel + 1 ) ) ) ) );
    // The deepest prim's properties have paths USD can hold, and values.
    const SdfPath transform = path.AppendProperty( TfToken( "xformOp:transform" ) );
    EXPECT_EQ( transform.GetPathElementCount(), maxElements );
    EXPECT_LT( SdfPath( g_root ), transform );
    VtValue value;
    ASSERT_TRUE( layer->QueryTimeSample( transform, 0, &value ) );
    EXPECT_EQ( value.GetWithDefault<GfMatrix4d>().ExtractTranslation(), GfVec3d( double( deepestLevel ), 0, 0 ) );
    ASSERT_EQ( messages.texts().size(), 1u );
    EXPECT_NE( messages.texts()[0].find( "deeper than USD's paths reach" ), std::string::npos ) << messages.texts()[0];
    const std::string where =
        g_root + "/l0/l1/.../l" + std::to_string( deepestLevel - 1 ) + "/l" + std::to_string( deepestLevel );
    EXPECT_EQ( messages.texts()[0], "Location \"" + where + "\", " + std::to_string( maxElements - 1 ) +
                                        " prims deep, has 1 children deeper than USD's paths reach; they and their "
                                        "descendants are not presented." );
}

// A location of many children: every child is presented, in the host's
// order, and each is found as the spec of its path.
TEST( SceneCacheLayerCasesTest, aWideLocationPresentsEveryChildInOrder )
{
    const int width = 20000;
    TempDir dir;
    const std::string file = dir.file( "wide.scc" );
    std::vector<TfToken> names;
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        SceneInterfacePtr group = root->createChild( "group" );
        for( int i = 0; i < width; ++i )
        {
            // Not in the order of their names.
            names.emplace_back( "c" + std::to_string( ( i * 7919 ) % width ) );
            group->createChild( names.back().GetString() )->writeTransform( transformData( i ).get(), 0.0 );
        }
    }
    // Each child is found among the others in a few comparisons of names,
    // as it is read and as its values are, not by a search of them all. The
    // comparisons are counted by thread: the opening runs on this one.
    const std::uint64_t before = FileIndexedIO::nameComparisons();
    const unsigned threads = WorkGetConcurrencyLimit();
    WorkSetConcurrencyLimit( 1 );
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
    WorkSetConcurrencyLimit( threads );
    ASSERT_TRUE( layer );
    const SdfPath group( g_root + "/group" );
    EXPECT_EQ( layer->GetFieldAs<std::vector<TfToken>>( group, SdfChildrenKeys->PrimChildren ), names );
    for( int i = 0; i < width; ++i )
    {
        const SdfPath child = group.AppendChild( names[i] );
        ASSERT_EQ( layer->GetSpecType( child ), SdfSpecTypePrim ) << child;
        VtValue transform;
        ASSERT_TRUE( layer->QueryTimeSample( child.AppendProperty( TfToken( "xformOp:transform" ) ), 0, &transform ) )
            << child;
        EXPECT_EQ( transform.Get<GfMatrix4d>().ExtractTranslation(), GfVec3d( i, 0, 0 ) ) << child;
    }
    EXPECT_FALSE( layer->HasSpec( group.AppendChild( TfToken( "c" + std::to_string( width ) ) ) ) );
    EXPECT_LT( double( FileIndexedIO::nameComparisons() - before ) / width, 40.0 );
}

// Locations read on several threads at once still say what they have to
// say in the order of the hierarchy: each of 300 top-level locations (more
// than one thread reads them) has a child whose name USD cannot take, and
// each warning comes in its place, as do the collections' targets.
TEST( SceneCacheLayerCasesTest, locationsReadAtOnceWarnInTheOrderOfTheHierarchy )
{
    TempDir dir;
    const std::string file = dir.file( "ordered.scc" );
    const int count = 300;
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        for( int i = 0; i < count; ++i )
        {
            SceneInterfacePtr top = root->createChild( "t" + std::to_string( i ) );
            SceneInterfacePtr child = top->createChild( "1c" );
            child->writeObject( make<PointsPrimitive>( v3f( { { 1, 2, 3 } }, GeometricData::Point ) ).get(), 0.0 );
            child->writeTags( { "tag" } );
            top->createChild( "c" )->writeTags( { "tag" } );
        }
    }
    std::vector<std::string> expected;
    for( int i = 0; i < count; ++i )
    {
        expected.push_back( "Location \"1c\" below \"" + g_root + "/t" + std::to_string( i ) +
                            "\" has no USD prim name of its own; it is presented as \"_1c\"." );
    }
    MessageCapture messages;
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
    ASSERT_TRUE( layer );
    EXPECT_EQ( messages.texts(), expected );
    for( int i = 0; i < count; ++i )
    {
        const std::string top = g_root + "/t" + std::to_string( i );
        EXPECT_EQ(
            layer->GetFieldAs<SdfPathListOp>( SdfPath( top + ".collection:tag:includes" ), SdfFieldKeys->TargetPaths )
                .GetExplicitItems(),
            SdfPathVector( { SdfPath( top + "/_1c" ), SdfPath( top + "/c" ) } ) )
            << top;
    }
}

// A cache opened on every thread is the layer one thread opens: 150
// top-level locations, every tenth of 130 children and the others of 10 (so
// that the walk hands both levels out to several jobs, 64 locations a job), moving meshes and points, tags, visibility,
// and names USD cannot take, give the same text of the layer, the same
// warnings in the same order and the same values at every sample.
TEST( SceneCacheLayerCasesTest, anOpeningOnEveryThreadIsTheOpeningOfOne )
{
    TempDir dir;
    const std::string file = dir.file( "threads.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        for( int i = 0; i < 150; ++i )
        {
            SceneInterfacePtr top = root->createChild( "t" + std::to_string( i ) );
            top->writeTags( { "top" + std::to_string( i % 3 ) } );
            for( int j = 0, n = i % 10 ? 10 : 130; j < n; ++j )
            {
                // Every seventh name is not a USD prim name.
                SceneInterfacePtr child =
                    top->createChild( ( j % 7 ? "c" : "7c" ) + std::to_string( j ) + "_" + std::to_string( i ) );
                for( int frame = 0; frame < 2; ++frame )
                {
                    const double time = frame / 24.0;
                    child->writeTransform( transformData( i, j, frame ).get(), time );
                    if( ( i + j ) % 2 )
                    {
                        child->writeObject( quads( float( i + j + frame ) ).get(), time );
                    }
                    else
                    {
                        child->writeObject( cloud( float( i - j - frame ) ).get(), time );
                    }
                    child->writeAttribute( SceneInterface::visibilityName, make<BoolData>( frame != 1 ).get(), time );
                }
                if( j % 5 == 0 )
                {
                    child->writeTags( { "tag" + std::to_string( j % 4 ) } );
                }
            }
        }
    }
    struct Opening
    {
        std::string text;
        std::vector<std::string> messages;
        std::vector<VtValue> values;
    };
    const auto open = [&]( unsigned threads )
    {
        const unsigned previous = WorkGetConcurrencyLimit();
        WorkSetConcurrencyLimit( threads );
        SharedSceneInterfaces::clear();
        Opening opening;
        SdfLayerRefPtr layer;
        {
            MessageCapture messages;
            layer = SdfLayer::OpenAsAnonymous( file );
            opening.messages = messages.texts();
        }
        WorkSetConcurrencyLimit( previous );
        EXPECT_TRUE( layer );
        if( !layer )
        {
            return opening;
        }
        layer->ExportToString( &opening.text );
        // What the text leaves to the file: every sample's value.
        layer->Traverse( SdfPath::AbsoluteRootPath(),
                         [&]( const SdfPath &path )
                         {
                             for( const double time : layer->ListTimeSamplesForPath( path ) )
                             {
                                 opening.values.emplace_back();
                                 layer->QueryTimeSample( path, time, &opening.values.back() );
                             }
                         } );
        return opening;
    };
    const Opening one = open( 1 );
    const Opening every = open( WorkGetPhysicalConcurrencyLimit() );
    ASSERT_FALSE( one.text.empty() );
    EXPECT_EQ( one.messages.size(), 15u * 19 + 135u * 2 );
    EXPECT_GT( one.values.size(), 3300u * 2 );
    EXPECT_TRUE( one.text == every.text );
    EXPECT_EQ( one.messages, every.messages );
    EXPECT_TRUE( one.values == every.values );
}

// The number of times a file of the folder `dir` was opened since the last
// call, as the kernel reports opens (inotify): every open counts, whoever
// makes it, so a read of a file by name again is seen however it comes. The
// kernel merges an event with the one before it when the two are the same
// and not yet read, so reads are watched too: an open after a read of the
// file is always an event of its own.
class FileOpens
{
  public:
    explicit FileOpens( const std::string &dir ) : m_fd( ::inotify_init1( IN_NONBLOCK | IN_CLOEXEC ) )
    {
        EXPECT_GE( m_fd, 0 );
        EXPECT_GE( ::inotify_add_watch( m_fd, dir.c_str(), IN_OPEN | IN_ACCESS ), 0 );
    }
    ~FileOpens() { ::close( m_fd ); }
    FileOpens( const FileOpens & ) = delete;
    FileOpens &operator=( const FileOpens & ) = delete;

    std::size_t take( const std::string &name )
    {
        std::size_t count = 0;
        alignas( inotify_event ) char buffer[4096];
        ssize_t size;
        while( ( size = ::read( m_fd, buffer, sizeof( buffer ) ) ) > 0 )
        {
            for( char *p = buffer; p < buffer + size; )
            {
                const auto *event = reinterpret_cast<const inotify_event *>( p );
                count += ( event->mask & IN_OPEN ) && event->len && name == event->name;
                p += sizeof( inotify_event ) + event->len;
            }
        }
        return count;
    }

  private:
    const int m_fd;
};

// A cache replaced by another (a new file renamed over its name, as a writer
// replaces a file) around its opening as a layer. The layer opens the file
// once, whatever it reads of it then (the hierarchy, the header, values at
// every time, long after the opening), so that a replacement at any moment
// cannot give it the hierarchy of one file with the header or the samples
// of the other: each layer is the one file it opened, whole.
TEST( SceneCacheLayerCasesTest, aCacheReplacedWhileItOpensIsReadFromOneFile )
{
    TempDir dir;
    struct Version
    {
        std::string file;
        std::string prim;
        int lastFrame;
    };
    const std::vector<Version> versions = { { dir.file( "first.scc" ), "first", 10 },
                                            { dir.file( "second.scc" ), "second", 20 } };
    for( const Version &v : versions )
    {
        SceneInterfacePtr root = SceneInterface::create( v.file, IndexedIO::Write );
        SceneInterfacePtr prim = root->createChild( v.prim );
        for( int frame = 1; frame <= v.lastFrame; ++frame )
        {
            prim->writeTransform( transformData( v.lastFrame + frame ).get(), frame / 24.0 );
        }
    }
    const std::string name = "replaced.scc";
    const std::string file = dir.file( name );
    const auto replaceBy = [&]( const Version &v )
    {
        const std::string link = dir.file( "link.scc" );
        ASSERT_EQ( ::link( v.file.c_str(), link.c_str() ), 0 );
        std::filesystem::rename( link, file );
    };

    struct Case
    {
        const char *name;
        // Replaced before the layer opens, or once it is open but before
        // anything but its hierarchy was asked of it.
        bool before;
        // The version the layer presents.
        std::size_t expected;
    };
    const std::vector<Case> cases = { { "replaced before the opening", true, 1 },
                                      { "replaced once the layer is open", false, 0 } };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        SharedSceneInterfaces::clear();
        std::filesystem::remove( file );
        std::filesystem::copy_file( versions[0].file, file );
        if( c.before )
        {
            replaceBy( versions[1] );
        }
        FileOpens opens( dir.path().string() );
        const SdfLayerRefPtr layer = SdfLayer::OpenAsAnonymous( file );
        ASSERT_TRUE( layer );
        if( !c.before )
        {
            replaceBy( versions[1] );
            // Nothing kept by name elsewhere either: a read by name now
            // finds the other file.
            SharedSceneInterfaces::clear();
        }
        const Version &v = versions[c.expected];
        const Version &other = versions[1 - c.expected];
        EXPECT_TRUE( layer->HasSpec( SdfPath( g_root + "/" + v.prim ) ) );
        EXPECT_FALSE( layer->HasSpec( SdfPath( g_root + "/" + other.prim ) ) );
        EXPECT_EQ( layer->GetPrimAtPath( SdfPath( g_root ) )->GetNameChildren().size(), 1u );
        EXPECT_EQ( layer->GetStartTimeCode(), 1 );
        EXPECT_EQ( layer->GetEndTimeCode(), v.lastFrame );
        const SdfPath transform( g_root + "/" + v.prim + ".xformOp:transform" );
        EXPECT_EQ( layer->GetNumTimeSamplesForPath( transform ), std::size_t( v.lastFrame ) );
        for( int frame = 1; frame <= v.lastFrame; ++frame )
        {
            VtValue value;
            EXPECT_TRUE( layer->QueryTimeSample( transform, frame, &value ) ) << frame;
            EXPECT_EQ( value.GetWithDefault<GfMatrix4d>().ExtractTranslation(), GfVec3d( v.lastFrame + frame, 0, 0 ) )
                << frame;
        }
        EXPECT_EQ( opens.take( name ), 1u );
    }
    SharedSceneInterfaces::clear();
}

} // namespace
