// Meshes read with USD's own answer wherever their values come from: value
// clips on the mesh or on an ancestor (which give values to attributes that
// have no opinion in the stage's layers), schema fallbacks, and an authored
// property order, which must not decide which of two primvars meeting one
// host name is kept.
// The reader lists a prim's authored properties and asks USD only for what
// it finds there, so these are the sources such a list does not show.

#include "MessageCapture.h"
#include "TempDir.h"

#include "TamrelUSD/ObjectAlgo.h"

#include "Tamrel/TypedData.h"

#include "TamrelScene/MeshPrimitive.h"

#include <pxr/base/gf/vec2d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/assetPath.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/clipsAPI.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/primvar.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

// Checks that the mesh reader's output agrees with what USD itself resolves. Each test builds a
// small stage, reads a mesh from it with readObject, asks USD for the same values through the
// schema or primvar API, and compares the two. Expected values are therefore mostly queried rather
// than written down, with asserts that USD really has a value before a comparison relies on it.
// The helpers write the layers to a temporary directory and bring both sides to the same vector
// type. Tests with value clips need real files, because the clip and manifest are found by
// relative path, while the others use in-memory stages.
PXR_NAMESPACE_USING_DIRECTIVE

using TamrelScene::MeshPrimitive;
using TamrelScene::PrimitiveVariable;
using TestSupport::MessageCapture;

namespace
{

// Returns void because ASSERT_TRUE needs it. A failed assert leaves only this helper, so the
// calling test is marked as failed but runs on.
void writeFile( const std::filesystem::path &path, const std::string &text )
{
    std::ofstream out( path );
    out << text;
    ASSERT_TRUE( out.good() ) << path;
}

// The clip: points, normals, velocities and hole indices of /group/mesh at
// frames 0 and 10, none of which the stage's own layers give.
const char *const g_clip = R"(#usda 1.0
over "group"
{
    over "mesh"
    {
        point3f[] points.timeSamples = {
            0: [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)],
            10: [(0, 0, 2), (2, 0, 2), (2, 2, 2), (0, 2, 2)],
        }
        normal3f[] normals.timeSamples = {
            0: [(0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 0, 1)],
            10: [(0, 1, 0), (0, 1, 0), (0, 1, 0), (0, 1, 0)],
        }
        vector3f[] velocities.timeSamples = {
            0: [(1, 0, 0), (1, 0, 0), (1, 0, 0), (1, 0, 0)],
            10: [(0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 0, 1)],
        }
        int[] holeIndices.timeSamples = {
            0: [],
            10: [0],
        }
    }
}
)";

// The manifest declares which attributes the clips supply, without values. USD consults it to
// decide whether an attribute may take its value from the clips, so an attribute added to the clip
// has to be added here too.
const char *const g_manifest = R"(#usda 1.0
over "group"
{
    over "mesh"
    {
        point3f[] points
        normal3f[] normals
        vector3f[] velocities
        int[] holeIndices
    }
}
)";

// The clip set, for a clip made for the prim at `primPath`.
std::string clipSet( const std::string &primPath )
{
    // The result is a prim's metadata block, parentheses included, to go between the prim's name
    // and its opening brace. The asset paths are resolved against the layer holding them, so all
    // three files must share a directory. The active entry selects clip 0 from stage time 0, and
    // the times entries map stage times 0 to 10 onto the same clip times.
    return R"((
    clips = {
        dictionary default = {
            asset[] assetPaths = [@./clip.usda@]
            asset manifestAssetPath = @./manifest.usda@
            string primPath = ")" +
           primPath + R"("
            double2[] active = [(0, 0)]
            double2[] times = [(0, 0), (10, 10)]
        }
    }
))";
}

// The stage: the mesh's topology only, with the clip set on the group or on
// the mesh.
std::string stageText( bool clipsOnGroup )
{
    // The primPath has to name the prim in the clip that matches the one carrying the metadata:
    // "/group" on the group, from which the mesh is reached as its child, or "/group/mesh" on the
    // mesh itself. Exactly one of the two prims gets the block.
    return "#usda 1.0\ndef Xform \"group\" " + ( clipsOnGroup ? clipSet( "/group" ) : "" ) +
           "\n{\n    def Mesh \"mesh\" " + ( clipsOnGroup ? "" : clipSet( "/group/mesh" ) ) +
           "\n    {\n"
           "        int[] faceVertexCounts = [4]\n"
           "        int[] faceVertexIndices = [0, 1, 2, 3]\n"
           "    }\n"
           "}\n";
}

// T can't be deduced from the arguments, so callers name it, and it must match the attribute's
// element type. GfVec3f serves point3f, normal3f and vector3f alike. `has` tells an attribute with
// an empty array from one with no value, which the returned array alone can't do.
template<typename T>
VtArray<T> usdArray( const UsdAttribute &attribute, double frame, bool &has )
{
    VtArray<T> result;
    has = attribute.Get( &result, UsdTimeCode( frame ) );
    return result;
}

// A variable for which variableData gives null comes back as an empty vector, so a comparison with
// non-empty USD data fails instead of dereferencing null.
std::vector<Imath::V3f> hostVectors( const MeshPrimitive &mesh, const std::string &name )
{
    const auto *data = mesh.variableData<Tamrel::V3fVectorData>( name );
    return data ? data->readable() : std::vector<Imath::V3f>();
}

// Copies component by component without conversion or tolerance, so the comparisons built on it
// are exact.
std::vector<Imath::V3f> asHost( const VtVec3fArray &values )
{
    std::vector<Imath::V3f> result;
    for( const GfVec3f &v : values )
    {
        result.emplace_back( v[0], v[1], v[2] );
    }
    return result;
}

} // namespace

TEST( MeshAlgoValueSourcesTest, valuesFromClipsAreReadAsUSDReadsThem )
{
    // Clips apply to the prim carrying them and to its descendants, so the mesh must read the same
    // whether they sit on it or on its parent.
    for( const bool clipsOnGroup : { true, false } )
    {
        SCOPED_TRACE( clipsOnGroup ? "clips on the group" : "clips on the mesh" );
        // Declared before the stage, so it is destroyed after it at the end of each pass.
        TestSupport::TempDir dir;
        writeFile( dir.path() / "clip.usda", g_clip );
        writeFile( dir.path() / "manifest.usda", g_manifest );
        writeFile( dir.path() / "stage.usda", stageText( clipsOnGroup ) );
        const UsdStageRefPtr stage = UsdStage::Open( ( dir.path() / "stage.usda" ).string() );
        ASSERT_TRUE( stage );
        const UsdGeomMesh usdMesh( stage->GetPrimAtPath( SdfPath( "/group/mesh" ) ) );
        ASSERT_TRUE( usdMesh );

        // Frames 0 and 10 are the clip's own samples, and 2.5 falls between them, where USD
        // interpolates. The second point goes from (1, 0, 0) to (2, 0, 2), giving (1.25, 0, 0.5) a
        // quarter of the way along. Integer arrays are not interpolated, so the hole indices still
        // hold the empty array of frame 0 there.
        for( const double frame : { 0.0, 2.5, 10.0 } )
        {
            SCOPED_TRACE( "frame " + std::to_string( frame ) );
            const Tamrel::ObjectPtr object =
                TamrelUSD::ObjectAlgo::readObject( usdMesh.GetPrim(), UsdTimeCode( frame ), nullptr );
            // The raw pointer borrows from `object`, which must outlive it. A null object or
            // another type of object both give null here and stop at the assert.
            const auto *mesh = dynamic_cast<const MeshPrimitive *>( object.get() );
            ASSERT_TRUE( mesh );

            bool hasPoints = false;
            const VtVec3fArray points = usdArray<GfVec3f>( usdMesh.GetPointsAttr(), frame, hasPoints );
            // The clip must reach USD itself, or the test tells nothing.
            ASSERT_TRUE( hasPoints );
            // Rules out two empty arrays comparing equal below.
            ASSERT_EQ( points.size(), 4u );
            EXPECT_EQ( hostVectors( *mesh, "P" ), asHost( points ) );

            struct Case
            {
                const char *hostName;
                UsdAttribute attribute;
            };
            // Pairs each host name with the USD attribute it is filled from: normals become "N"
            // and velocities become "velocity".
            for( const Case &c :
                 { Case{ "N", usdMesh.GetNormalsAttr() }, Case{ "velocity", usdMesh.GetVelocitiesAttr() } } )
            {
                bool has = false;
                const VtVec3fArray values = usdArray<GfVec3f>( c.attribute, frame, has );
                ASSERT_TRUE( has ) << c.hostName;
                EXPECT_EQ( hostVectors( *mesh, c.hostName ), asHost( values ) ) << c.hostName;
            }

            bool hasHoles = false;
            const VtIntArray holes = usdArray<int>( usdMesh.GetHoleIndicesAttr(), frame, hasHoles );
            ASSERT_TRUE( hasHoles );
            const auto *hostHoles = mesh->variableData<Tamrel::IntVectorData>( "holeIndices" );
            // A missing host variable counts as an empty one, so the reader may leave out
            // "holeIndices" when USD gives an empty array, as at frames 0 and 2.5. At frame 10 the
            // variable has to exist and hold the single index 0.
            EXPECT_EQ( hostHoles ? hostHoles->readable() : std::vector<int>(),
                       std::vector<int>( holes.begin(), holes.end() ) );
        }
    }
}

TEST( MeshAlgoValueSourcesTest, unauthoredSchemaAttributesTakeTheSchemaFallbacks )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    // The two meshes share topology and points. Only "/authored" gives a scheme and an
    // orientation, both different from the schema's catmullClark and rightHanded, so a reader that
    // ignored either source would fail on one of them.
    ASSERT_TRUE( stage->GetRootLayer()->ImportFromString( R"(#usda 1.0
def Mesh "fallbacks"
{
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
}
def Mesh "authored"
{
    uniform token subdivisionScheme = "none"
    uniform token orientation = "leftHanded"
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
}
)" ) );
    for( const char *path : { "/fallbacks", "/authored" } )
    {
        const UsdGeomMesh usdMesh( stage->GetPrimAtPath( SdfPath( path ) ) );
        const Tamrel::ObjectPtr object =
            TamrelUSD::ObjectAlgo::readObject( usdMesh.GetPrim(), UsdTimeCode::Default(), nullptr );
        const auto *mesh = dynamic_cast<const MeshPrimitive *>( object.get() );
        ASSERT_TRUE( mesh ) << path;

        TfToken scheme;
        // Get succeeds for the unauthored attribute as well, since USD answers with the schema's
        // fallback.
        ASSERT_TRUE( usdMesh.GetSubdivisionSchemeAttr().Get( &scheme ) ) << path;
        EXPECT_EQ( mesh->interpolation(), scheme == UsdGeomTokens->catmullClark ? "catmullClark" : "linear" ) << path;

        // Left-handed faces are turned around, right-handed ones kept.
        TfToken orientation;
        ASSERT_TRUE( usdMesh.GetOrientationAttr().Get( &orientation ) ) << path;
        // Turning a face around keeps its first vertex and reverses the rest, so 0, 1, 2 becomes
        // 0, 2, 1.
        const std::vector<int> expected =
            orientation == UsdGeomTokens->leftHanded ? std::vector<int>{ 0, 2, 1 } : std::vector<int>{ 0, 1, 2 };
        EXPECT_EQ( mesh->vertexIds()->readable(), expected ) << path;
    }
}

TEST( MeshAlgoValueSourcesTest, primvarsMeetingAHostNameAreBothKeptWhateverTheOrder )
{
    // "displayColor" is the host's "Cs", and a primvar "Cs" beside it keeps
    // its own full name, in whichever order USD lists the two (the authored
    // order puts displayColor first here, against the names' own order).
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    // The two primvars hold different colours, red for Cs and blue for displayColor, so a swap
    // between the host names would show up in the values. "/unordered" has the same content
    // without the reorder statement.
    ASSERT_TRUE( stage->GetRootLayer()->ImportFromString( R"(#usda 1.0
def Mesh "ordered"
{
    reorder properties = ["primvars:displayColor", "primvars:Cs"]
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    color3f[] primvars:Cs = [(1, 0, 0)] (
        interpolation = "constant"
    )
    color3f[] primvars:displayColor = [(0, 0, 1)] (
        interpolation = "constant"
    )
}
def Mesh "unordered"
{
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    color3f[] primvars:Cs = [(1, 0, 0)] (
        interpolation = "constant"
    )
    color3f[] primvars:displayColor = [(0, 0, 1)] (
        interpolation = "constant"
    )
}
)" ) );
    for( const char *path : { "/ordered", "/unordered" } )
    {
        const UsdPrim prim = stage->GetPrimAtPath( SdfPath( path ) );
        VtVec3fArray displayColor;
        VtVec3fArray cs;
        ASSERT_TRUE( UsdGeomPrimvarsAPI( prim ).GetPrimvar( TfToken( "displayColor" ) ).Get( &displayColor ) );
        ASSERT_TRUE( UsdGeomPrimvarsAPI( prim ).GetPrimvar( TfToken( "Cs" ) ).Get( &cs ) );

        // Created after the USD queries, just before the read, so that the check for no messages
        // covers the reader's handling of the two names.
        MessageCapture capture;
        const Tamrel::ObjectPtr object = TamrelUSD::ObjectAlgo::readObject( prim, UsdTimeCode::Default(), nullptr );
        const auto *mesh = dynamic_cast<const MeshPrimitive *>( object.get() );
        ASSERT_TRUE( mesh ) << path;
        EXPECT_TRUE( capture.messages().empty() ) << path;
        // A constant displayColor is one colour, a constant Cs an array of
        // one.
        const auto *single = mesh->variableData<Tamrel::Color3fData>( "Cs", PrimitiveVariable::Constant );
        ASSERT_TRUE( single ) << path;
        EXPECT_EQ( single->readable(), Imath::Color3f( displayColor[0][0], displayColor[0][1], displayColor[0][2] ) )
            << path;
        const auto *array = mesh->variableData<Tamrel::Color3fVectorData>( "primvars:Cs", PrimitiveVariable::Constant );
        ASSERT_TRUE( array ) << path;
        EXPECT_EQ( array->readable(),
                   std::vector<Imath::Color3f>( { Imath::Color3f( cs[0][0], cs[0][1], cs[0][2] ) } ) )
            << path;
    }
}

TEST( MeshAlgoValueSourcesTest, editsToAncestorsAreSeenByTheNextRead )
{
    // What a mesh's ancestors bring to it (primvars to inherit, value clips)
    // is remembered from one read to the next: an edit of the stage between
    // two reads must still be seen, as USD sees it.
    TestSupport::TempDir dir;
    writeFile( dir.path() / "clip.usda", g_clip );
    writeFile( dir.path() / "manifest.usda", g_manifest );
    writeFile( dir.path() / "stage.usda", R"(#usda 1.0
def Xform "group"
{
    def Mesh "mesh"
    {
        int[] faceVertexCounts = [4]
        int[] faceVertexIndices = [0, 1, 2, 3]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    }
}
)" );

    struct Case
    {
        const char *name;
        std::function<void( UsdPrim group )> edit;
    };
    // The edits build on one another on a single stage, so their order matters: each removal
    // undoes the addition before it, and the clip set arrives only once the primvar is gone.
    const Case cases[] = {
        { "a constant primvar authored on the group",
          []( UsdPrim group )
          {
              // The interpolation has to be constant, since USD passes only constant primvars down
              // to descendants.
              UsdGeomPrimvarsAPI( group )
                  .CreatePrimvar( TfToken( "heat" ), SdfValueTypeNames->Float, UsdGeomTokens->constant )
                  .Set( 3.5f );
          } },
        { "the group's primvar removed", []( UsdPrim group ) { group.RemoveProperty( TfToken( "primvars:heat" ) ); } },
        { "a clip set authored on the group",
          []( UsdPrim group )
          {
              UsdClipsAPI clips( group );
              // These opinions go to the stage's root layer in memory, and that layer's location
              // on disk is what the relative paths are resolved against.
              clips.SetClipAssetPaths( VtArray<SdfAssetPath>{ SdfAssetPath( "./clip.usda" ) } );
              clips.SetClipManifestAssetPath( SdfAssetPath( "./manifest.usda" ) );
              clips.SetClipPrimPath( "/group" );
              clips.SetClipActive( VtVec2dArray{ GfVec2d( 0, 0 ) } );
              clips.SetClipTimes( VtVec2dArray{ GfVec2d( 0, 0 ), GfVec2d( 10, 10 ) } );
          } },
        { "the group's clip set removed", []( UsdPrim group ) { group.ClearMetadata( UsdTokens->clips ); } },
    };

    const UsdStageRefPtr stage = UsdStage::Open( ( dir.path() / "stage.usda" ).string() );
    ASSERT_TRUE( stage );
    const UsdPrim group = stage->GetPrimAtPath( SdfPath( "/group" ) );
    const UsdGeomMesh usdMesh( stage->GetPrimAtPath( SdfPath( "/group/mesh" ) ) );
    ASSERT_TRUE( usdMesh );
    const UsdTimeCode time( 10.0 );
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        // A read before the edit, so that whatever is remembered is.
        ASSERT_TRUE( TamrelUSD::ObjectAlgo::readObject( usdMesh.GetPrim(), time, nullptr ) );
        c.edit( group );

        const Tamrel::ObjectPtr object = TamrelUSD::ObjectAlgo::readObject( usdMesh.GetPrim(), time, nullptr );
        const auto *mesh = dynamic_cast<const MeshPrimitive *>( object.get() );
        ASSERT_TRUE( mesh );

        VtVec3fArray points;
        ASSERT_TRUE( usdMesh.GetPointsAttr().Get( &points, time ) );
        EXPECT_EQ( hostVectors( *mesh, "P" ), asHost( points ) );

        // The primvars USD gives the mesh from its ancestors.
        std::vector<UsdGeomPrimvar> inherited;
        // The search also returns primvars authored on the mesh itself, so those whose attribute
        // belongs to the mesh are dropped and only the ancestors' remain.
        for( const UsdGeomPrimvar &primvar : UsdGeomPrimvarsAPI( usdMesh.GetPrim() ).FindPrimvarsWithInheritance() )
        {
            if( primvar.GetAttr().GetPrimPath() != usdMesh.GetPath() )
            {
                inherited.push_back( primvar );
            }
        }
        const auto heat = mesh->variables.find( "heat" );
        // Which branch runs follows from USD's answer after the edit. Only the first case leaves
        // "heat" on the group. After its removal the host variable must be gone as well, so one
        // remembered from an earlier read would fail here.
        if( inherited.empty() )
        {
            EXPECT_EQ( heat, mesh->variables.end() );
        }
        else
        {
            ASSERT_EQ( inherited.size(), 1u );
            float expected = 0.0f;
            // Authored as a default value without time samples, so at time 10 USD still returns
            // 3.5, which differs from the initial 0.
            ASSERT_TRUE( inherited[0].Get( &expected, time ) );
            ASSERT_NE( heat, mesh->variables.end() );
            const auto *data = dynamic_cast<const Tamrel::FloatData *>( heat->second.data.get() );
            ASSERT_TRUE( data );
            EXPECT_EQ( data->readable(), expected );
        }
    }
}
