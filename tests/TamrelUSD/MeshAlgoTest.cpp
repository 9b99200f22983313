/*
 * Checks the conversion of USD mesh prims to host meshes and back. Most tests author a small prim
 * as text, read it at a chosen time, and compare the result with literal values or with what the
 * USD API returns for the same attributes. Several then write the host mesh to an in-memory stage
 * and read it again, so that an error in either direction shows up as a difference between two
 * meshes. Where warnings matter, a MessageCapture is made before the read or write and examined
 * afterwards. The last two tests run the same checks on OpenUSD's own asset files.
 */
#include "ConverterTesting.h"
#include "UsdTestAssets.h"

#include "TamrelUSD/ObjectAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/MeshPrimitive.h"

#include <pxr/base/gf/vec2f.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/boundable.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace ConverterTesting;
using TamrelScene::MeshPrimitive;
using TamrelScene::MeshPrimitivePtr;
using TamrelScene::PrimitiveVariable;

namespace
{

// A quad and a triangle sharing an edge, with `extra` added to the prim.
std::string meshText( const std::string &extra )
{
    // The mesh has two faces, seven face corners and five points. Tests size their data by this: a
    // faceVarying primvar needs seven values, a vertex one five. The quad 0 1 2 3 and the triangle
    // 1 4 2 share the edge between vertices 1 and 2. The extra text lands inside the prim's
    // braces, so it has to be attribute declarations, and it may add time samples to an attribute
    // that already has a default here.
    return R"(
def Mesh "mesh"
{
    int[] faceVertexCounts = [4, 3]
    int[] faceVertexIndices = [0, 1, 2, 3, 1, 4, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0.5, 0)]
)" + extra +
           "\n}\n";
}

// Reads the prim at the fixed path that meshText and the writing tests share. Without a time it
// reads the default values, which is what most of the text stages author.
MeshPrimitivePtr readMesh( const UsdStageRefPtr &stage, UsdTimeCode time = UsdTimeCode::Default() )
{
    MeshPrimitivePtr mesh = read<MeshPrimitive>( stage->GetPrimAtPath( SdfPath( "/mesh" ) ), time );
    // This only records a failure and still returns the null pointer, because gtest's ASSERT
    // macros cannot be used in a function that returns a value. A caller that goes on to
    // dereference the mesh has to assert on it itself.
    EXPECT_TRUE( mesh );
    return mesh;
}

// The result of Get is ignored on purpose of the comparisons below: an attribute without a value
// leaves the array empty, which is also what the host mesh is expected to hold for it. T has to be
// the element type of the attribute, otherwise Get fails and the array stays empty too.
template<typename T>
VtArray<T> usdValue( const UsdAttribute &attribute, UsdTimeCode time )
{
    VtArray<T> result;
    attribute.Get( &result, time );
    return result;
}

// Host data is held in std::vector, so USD arrays are copied into one before EXPECT_EQ, which can
// then print both sides on a failure.
template<typename T>
std::vector<T> asVector( const VtArray<T> &array )
{
    return std::vector<T>( array.begin(), array.end() );
}

// The face vertex indices of a left-handed mesh as the host holds them: the
// first corner of each face stays, the others are reversed.
VtIntArray reversedWinding( const VtIntArray &counts, const VtIntArray &indices )
{
    // Starting from a copy leaves the first corner of each face in place, as the inner loop begins
    // at 1. Reading from the untouched input matters as well, because the slots of the result are
    // overwritten while the face is being reversed.
    VtIntArray result = indices;
    size_t start = 0;
    for( int count : counts )
    {
        for( int j = 1; j < count; ++j )
        {
            // For the quad 0 1 2 3, start is 0 and count 4, so slots 1, 2, 3 take entries 3, 2, 1
            // and the face becomes 0 3 2 1. For the triangle 1 4 2, start is 4 and count 3, so
            // slots 5 and 6 take entries 6 and 5 and it becomes 1 2 4.
            result[start + j] = indices[start + count - j];
        }
        // Neither array access is bounds-checked, so the counts must not sum to more than the
        // number of indices. Callers use this on topology that the reader has already accepted.
        start += count;
    }
    return result;
}

// Everything the mesh reader takes from the schema, compared with what the
// USD API gives for the same prim.
void expectMatchesUSD( const UsdGeomMesh &usdMesh, UsdTimeCode time, const MeshPrimitive &mesh )
{
    // The asset test calls this for many prims, so the path is added to each failure message to
    // tell them apart.
    SCOPED_TRACE( usdMesh.GetPath().GetString() );

    const VtIntArray counts = usdValue<int>( usdMesh.GetFaceVertexCountsAttr(), time );
    VtIntArray indices = usdValue<int>( usdMesh.GetFaceVertexIndicesAttr(), time );
    TfToken orientation;
    // Orientation is fetched without a time, so its default value decides, whatever time the rest
    // of the mesh is read at. The reader is expected to do the same.
    usdMesh.GetOrientationAttr().Get( &orientation );
    if( orientation == UsdGeomTokens->leftHanded )
    {
        indices = reversedWinding( counts, indices );
    }
    EXPECT_EQ( mesh.verticesPerFace()->readable(), asVector( counts ) );
    EXPECT_EQ( mesh.vertexIds()->readable(), asVector( indices ) );

    TfToken scheme;
    usdMesh.GetSubdivisionSchemeAttr().Get( &scheme );
    // The host knows two interpolations here: "none", "bilinear" and "loop" all have to arrive as
    // "linear".
    EXPECT_EQ( mesh.interpolation(), scheme == UsdGeomTokens->catmullClark ? "catmullClark" : "linear" );

    // This direct comparison holds only for prims whose corners are well formed. The reader drops
    // corners that lack a sharpness, as the CornersAndCreases test shows, and such a prim would
    // fail here.
    EXPECT_EQ( mesh.cornerIds()->readable(), asVector( usdValue<int>( usdMesh.GetCornerIndicesAttr(), time ) ) );
    EXPECT_EQ( mesh.cornerSharpnesses()->readable(),
               asVector( usdValue<float>( usdMesh.GetCornerSharpnessesAttr(), time ) ) );

    const VtIntArray creaseLengths = usdValue<int>( usdMesh.GetCreaseLengthsAttr(), time );
    const VtFloatArray creaseSharpnesses = usdValue<float>( usdMesh.GetCreaseSharpnessesAttr(), time );
    // USD allows one sharpness per crease or one per crease edge, and the host mesh takes only the
    // first form. Lengths 2 and 3 mean two values per crease or 1 + 2 = 3 values per edge, so the
    // sizes tell the forms apart. They agree when every crease has a single edge, and then both
    // forms mean the same. Without creases both sizes are zero and empty arrays are compared.
    if( creaseSharpnesses.size() == creaseLengths.size() )
    {
        EXPECT_EQ( mesh.creaseLengths()->readable(), asVector( creaseLengths ) );
        EXPECT_EQ( mesh.creaseIds()->readable(), asVector( usdValue<int>( usdMesh.GetCreaseIndicesAttr(), time ) ) );
        EXPECT_EQ( mesh.creaseSharpnesses()->readable(), asVector( creaseSharpnesses ) );
    }
    else
    {
        EXPECT_TRUE( mesh.creaseLengths()->readable().empty() );
    }

    const VtVec3fArray usdPoints = usdValue<GfVec3f>( usdMesh.GetPointsAttr(), time );
    const auto *p = mesh.variableData<Tamrel::V3fVectorData>( "P", PrimitiveVariable::Vertex );
    // An ASSERT in a helper returns from the helper alone. The calling test carries on with its
    // remaining checks, but is still marked as failed.
    ASSERT_TRUE( p );
    EXPECT_EQ( p->getInterpretation(), Tamrel::GeometricData::Point );
    // The sizes have to agree before the loop, which indexes the host points by the USD count.
    ASSERT_EQ( p->readable().size(), usdPoints.size() );
    for( size_t i = 0; i < usdPoints.size(); ++i )
    {
        // The points are compared exactly, without a tolerance, since both sides hold
        // single-precision floats and reading should copy them unchanged.
        EXPECT_EQ( p->readable()[i], Imath::V3f( usdPoints[i][0], usdPoints[i][1], usdPoints[i][2] ) );
    }
}

// Written meshes must pass USD's own checks: a valid topology, and an
// extent computed by USD's extent plug-ins that matches the host's bound.
void expectValidInUSD( const UsdGeomMesh &usdMesh, UsdTimeCode time, const MeshPrimitive &mesh )
{
    VtIntArray indices = usdValue<int>( usdMesh.GetFaceVertexIndicesAttr(), time );
    VtIntArray counts = usdValue<int>( usdMesh.GetFaceVertexCountsAttr(), time );
    const VtVec3fArray usdPoints = usdValue<GfVec3f>( usdMesh.GetPointsAttr(), time );
    std::string reason;
    // USD's check covers two things: the counts have to sum to the number of indices, and each
    // index has to lie within the points. The reason it fills in becomes the failure message.
    EXPECT_TRUE( UsdGeomMesh::ValidateTopology( indices, counts, usdPoints.size(), &reason ) ) << reason;

    VtVec3fArray extent;
    // A computed extent is two points, the minimum corner and then the maximum. Asserting here
    // keeps the lines below from indexing an empty array when the computation fails.
    ASSERT_TRUE( UsdGeomBoundable::ComputeExtentFromPlugins( usdMesh, time, &extent ) );
    const Imath::Box3f bound = mesh.bound();
    // Exact equality is right for the corners of a box, since each coordinate is picked from one
    // of the points and not computed from several.
    EXPECT_EQ( extent[0], GfVec3f( bound.min.x, bound.min.y, bound.min.z ) );
    EXPECT_EQ( extent[1], GfVec3f( bound.max.x, bound.max.y, bound.max.z ) );
}

TEST( MeshAlgoTest, ReadsTopologyAndPoints )
{
    const UsdStageRefPtr stage = stageFromText( meshText( R"(uniform token subdivisionScheme = "none")" ) );
    // Made after the stage and before the read, so that the final check for no messages is about
    // the read.
    MessageCapture capture;
    const MeshPrimitivePtr mesh = readMesh( stage );
    ASSERT_TRUE( mesh );
    // The expectations come from the USD API rather than from literals, so changing the text in
    // meshText does not break this comparison. The vertex count below is the literal that would
    // need changing with it.
    expectMatchesUSD( UsdGeomMesh( stage->GetPrimAtPath( SdfPath( "/mesh" ) ) ), UsdTimeCode::Default(), *mesh );
    EXPECT_EQ( mesh->numVertices(), 5u );
    EXPECT_TRUE( mesh->arePrimitiveVariablesValid() );
    EXPECT_TRUE( capture.messages().empty() );
}

TEST( MeshAlgoTest, SubdivisionSchemeIsReadAtTheDefaultTime )
{
    // All cases are read at time 1, the very time at which the sampled ones have their sample. A
    // reader that passed its time on to the scheme would then return the other interpolation and
    // be caught.
    struct Case
    {
        const char *authored;
        double readTime;
        const char *expected;
    };
    const Case cases[] = {
        { R"(uniform token subdivisionScheme = "none")", 1, "linear" },
        { R"(uniform token subdivisionScheme = "bilinear")", 1, "linear" },
        { R"(uniform token subdivisionScheme = "loop")", 1, "linear" },
        { R"(uniform token subdivisionScheme = "catmullClark")", 1, "catmullClark" },
        // The schema's fallback.
        { "", 1, "catmullClark" },
        // Samples of the scheme are never consulted.
        { R"(uniform token subdivisionScheme.timeSamples = { 1: "none" })", 1, "catmullClark" },
        { "uniform token subdivisionScheme = \"none\"\n"
          "uniform token subdivisionScheme.timeSamples = { 1: \"catmullClark\" }",
          1, "linear" },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.authored );
        const MeshPrimitivePtr mesh = readMesh( stageFromText( meshText( c.authored ) ), UsdTimeCode( c.readTime ) );
        ASSERT_TRUE( mesh );
        EXPECT_EQ( mesh->interpolation(), c.expected );
    }
}

TEST( MeshAlgoTest, CornersAndCreases )
{
    // Empty vectors stand both for data never authored and for data the reader dropped; the
    // warning tells the two apart. The host accessors are expected to give empty arrays in both
    // situations, not null.
    struct Case
    {
        const char *name;
        std::string authored;
        std::vector<int> cornerIds;
        std::vector<float> cornerSharpnesses;
        std::vector<int> creaseLengths;
        std::vector<int> creaseIds;
        std::vector<float> creaseSharpnesses;
        // The start of the one warning expected, or empty.
        std::string warning;
    };
    // Two creases: the first runs along vertices 0 1, the second along 1 2 3. That is three edges
    // in all, so two sharpness values mean one per crease and three mean one per edge.
    const std::string creaseTopology = "int[] creaseLengths = [2, 3]\nint[] creaseIndices = [0, 1, 1, 2, 3]\n";
    const Case cases[] = {
        { "creases, one sharpness each",
          creaseTopology + "float[] creaseSharpnesses = [1, 2]",
          {},
          {},
          { 2, 3 },
          { 0, 1, 1, 2, 3 },
          { 1, 2 },
          "" },
        { "creases, one sharpness per edge",
          creaseTopology + "float[] creaseSharpnesses = [1, 2, 3]",
          {},
          {},
          {},
          {},
          {},
          "Ignoring creases with varying sharpness" },
        { "crease ids beyond the vertices",
          "int[] creaseLengths = [2]\nint[] creaseIndices = [0, 9]\nfloat[] creaseSharpnesses = [1]",
          {},
          {},
          {},
          {},
          {},
          "Ignoring invalid creases on \"/mesh\"" },
        { "a crease of one vertex",
          "int[] creaseLengths = [1]\nint[] creaseIndices = [0]\nfloat[] creaseSharpnesses = [1]",
          {},
          {},
          {},
          {},
          {},
          "Ignoring invalid creases on \"/mesh\"" },
        { "corners",
          "int[] cornerIndices = [0, 4]\nfloat[] cornerSharpnesses = [5, 6]",
          { 0, 4 },
          { 5, 6 },
          {},
          {},
          {},
          "" },
        { "corners lacking a sharpness",
          "int[] cornerIndices = [0, 4]\nfloat[] cornerSharpnesses = [5]",
          {},
          {},
          {},
          {},
          {},
          "Ignoring invalid corners on \"/mesh\"" },
        { "corners and creases",
          creaseTopology + "float[] creaseSharpnesses = [1, 2]\n" +
              "int[] cornerIndices = [3]\nfloat[] cornerSharpnesses = [10]",
          { 3 },
          { 10 },
          { 2, 3 },
          { 0, 1, 1, 2, 3 },
          { 1, 2 },
          "" },
        { "sharpnesses without corner ids", "float[] cornerSharpnesses = [5]", {}, {}, {}, {}, {}, "" },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        const UsdStageRefPtr stage = stageFromText( meshText( c.authored ) );
        MessageCapture capture;
        const MeshPrimitivePtr mesh = readMesh( stage );
        ASSERT_TRUE( mesh );
        // When one array of a group is unusable the whole group has to go. With two corner ids and
        // a single sharpness, neither array may keep its values, as they would no longer pair up.
        EXPECT_EQ( mesh->cornerIds()->readable(), c.cornerIds );
        EXPECT_EQ( mesh->cornerSharpnesses()->readable(), c.cornerSharpnesses );
        EXPECT_EQ( mesh->creaseLengths()->readable(), c.creaseLengths );
        EXPECT_EQ( mesh->creaseIds()->readable(), c.creaseIds );
        EXPECT_EQ( mesh->creaseSharpnesses()->readable(), c.creaseSharpnesses );
        // Whatever was dropped, the rest of the mesh is there.
        EXPECT_EQ( mesh->numFaces(), 2u );
        EXPECT_TRUE( mesh->variables.count( "P" ) );
        if( c.warning.empty() )
        {
            // On a failure the texts are printed, since the plain check would only say that the
            // list was not empty.
            EXPECT_TRUE( capture.messages().empty() ) << ::testing::PrintToString( capture.texts() );
        }
        else
        {
            // Exactly one message is required, so a fault reported twice fails. It is an ASSERT
            // because the next lines index the first message.
            ASSERT_EQ( capture.messages().size(), 1u );
            EXPECT_EQ( capture.messages()[0].level, Tamrel::MessageLevel::Warning );
            EXPECT_EQ( capture.messages()[0].context, "USDScene" );
            // Only the beginning of the text is fixed by the table. What follows it may change
            // without touching this test.
            EXPECT_EQ( capture.messages()[0].text.substr( 0, c.warning.size() ), c.warning );
        }
    }
}

TEST( MeshAlgoTest, LeftHandedMeshesAreReversedWithTheirFaceVaryingVariables )
{
    // The faceVarying values differ from corner to corner, so a wrong order shows. The indexed
    // primvar has two values and seven indices, one for each face corner.
    const UsdStageRefPtr stage = stageFromText( meshText( R"(
    uniform token orientation = "leftHanded"
    texCoord2f[] primvars:st = [(0, 0), (1, 0), (1, 1), (0, 1), (2, 0), (2, 1), (3, 1)] (
        interpolation = "faceVarying"
    )
    float[] primvars:indexed = [100, 200] (
        interpolation = "faceVarying"
    )
    int[] primvars:indexed:indices = [0, 0, 1, 1, 0, 1, 1]
    float[] primvars:perVertex = [1, 2, 3, 4, 5] (
        interpolation = "vertex"
    )
    int[] creaseLengths = [2]
    int[] creaseIndices = [1, 2]
    float[] creaseSharpnesses = [3]
)" ) );
    const MeshPrimitivePtr mesh = readMesh( stage );
    ASSERT_TRUE( mesh );

    // The first corner of each face stays first.
    EXPECT_EQ( mesh->vertexIds()->readable(), ( std::vector<int>{ 0, 3, 2, 1, 1, 2, 4 } ) );
    EXPECT_EQ( mesh->verticesPerFace()->readable(), ( std::vector<int>{ 4, 3 } ) );

    // The primvar authored as st is found under the name uv on the host mesh.
    const auto *uv = mesh->variableData<Tamrel::V2fVectorData>( "uv", PrimitiveVariable::FaceVarying );
    ASSERT_TRUE( uv );
    EXPECT_EQ( uv->getInterpretation(), Tamrel::GeometricData::UV );
    // The values follow the same permutation as the vertex ids, corners 0 3 2 1 and then 4 6 5.
    // The second value is therefore the one authored fourth, (0, 1), and the sixth is the one
    // authored last, (3, 1).
    EXPECT_EQ( uv->readable(),
               ( std::vector<Imath::V2f>{ { 0, 0 }, { 0, 1 }, { 1, 1 }, { 1, 0 }, { 2, 0 }, { 3, 1 }, { 2, 1 } } ) );

    // Indexed variables are reordered through their indices.
    const PrimitiveVariable &indexed = mesh->variables.at( "indexed" );
    ASSERT_TRUE( indexed.indices );
    // The authored indices split into 0 0 1 1 for the quad and 0 1 1 for the triangle. Reversing
    // all but the first gives 0 1 1 0 and 0 1 1; the triangle looks unchanged because its last two
    // indices are equal. The two values themselves must stay as they are, or the reordering would
    // be applied twice.
    EXPECT_EQ( indexed.indices->readable(), ( std::vector<int>{ 0, 1, 1, 0, 0, 1, 1 } ) );
    EXPECT_EQ( values<float>( *mesh, "indexed" ), ( std::vector<float>{ 100, 200 } ) );

    // Vertex variables and creases refer to vertices, which keep their ids.
    EXPECT_EQ( values<float>( *mesh, "perVertex" ), ( std::vector<float>{ 1, 2, 3, 4, 5 } ) );
    EXPECT_EQ( mesh->creaseIds()->readable(), ( std::vector<int>{ 1, 2 } ) );
    EXPECT_TRUE( mesh->arePrimitiveVariablesValid() );

    // Written back, the mesh is right-handed without an orientation opinion,
    // and reads as the same host mesh.
    const UsdStageRefPtr written = UsdStage::CreateInMemory();
    const UsdGeomMesh usdMesh( write( *mesh, written, "/mesh" ) );
    ASSERT_TRUE( usdMesh );
    // The host indices are already reversed, so writing "leftHanded" with them would make the next
    // read reverse them back. With no opinion the schema's right-handed fallback applies.
    EXPECT_FALSE( usdMesh.GetOrientationAttr().HasAuthoredValue() );
    EXPECT_EQ( asVector( usdValue<int>( usdMesh.GetFaceVertexIndicesAttr(), UsdTimeCode::Default() ) ),
               mesh->vertexIds()->readable() );
    expectValidInUSD( usdMesh, UsdTimeCode::Default(), *mesh );
    // Compares the whole object, so variables and creases have to survive the round trip as well
    // as the topology.
    EXPECT_TRUE( equalObjects( readMesh( written ).get(), mesh.get() ) );
}

TEST( MeshAlgoTest, LeftHandedMeshKeepsItselfWhenAFaceVaryingPrimvarHasAnotherLength )
{
    // Two values per corner (valid USD) and a damaged short primvar cannot
    // follow the reversed faces; they are left out with a warning, and the
    // mesh and its other primvars read as they do without them.
    const std::string good = R"(
    uniform token orientation = "leftHanded"
    float[] primvars:corner = [0, 1, 2, 3, 4, 5, 6] (
        interpolation = "faceVarying"
    )
)";
    // The mesh without any misfit is the reference for both cases below. Its own primvar is
    // checked first, so that the later comparisons do not rest on a reference that was never
    // reordered.
    const MeshPrimitivePtr expected = readMesh( stageFromText( meshText( good ) ) );
    ASSERT_TRUE( expected );
    EXPECT_EQ( values<float>( *expected, "corner" ), ( std::vector<float>{ 0, 3, 2, 1, 4, 6, 5 } ) );

    // The mesh has seven face corners. The first misfit has fourteen values, two for each corner
    // as elementSize says, and the second has three.
    const std::string misfits[] = {
        R"(float[] primvars:misfit = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13] (
        interpolation = "faceVarying"
        elementSize = 2
    ))",
        R"(float[] primvars:misfit = [0, 1, 2] (
        interpolation = "faceVarying"
    ))",
    };
    for( const std::string &misfit : misfits )
    {
        SCOPED_TRACE( misfit );
        MessageCapture messages;
        const MeshPrimitivePtr mesh = readMesh( stageFromText( meshText( good + misfit ) ) );
        ASSERT_TRUE( mesh );
        // Equality with the reference shows both that the misfit is absent and that the
        // well-formed primvar beside it was still reordered.
        EXPECT_TRUE( equalObjects( mesh.get(), expected.get() ) );
        const std::vector<std::string> texts = messages.texts();
        ASSERT_EQ( texts.size(), 1u );
        // The warning has to name the primvar, so that a user can find which one was left out.
        EXPECT_NE( texts[0].find( "misfit" ), std::string::npos ) << texts[0];
    }
}

TEST( MeshAlgoTest, HolesSurviveReadingAndWriting )
{
    // The hole differs between the two times, so a reader or writer that ignored the time would
    // give the wrong face at one of them.
    const UsdStageRefPtr stage = stageFromText( meshText( R"(
    int[] holeIndices.timeSamples = { 1: [1], 2: [0] }
)" ) );
    const UsdGeomMesh source( stage->GetPrimAtPath( SdfPath( "/mesh" ) ) );
    EXPECT_TRUE( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( source.GetPrim() ) );

    const UsdStageRefPtr written = UsdStage::CreateInMemory();
    // Both times are written to the same prim on the same stage, so the second write has to add a
    // sample beside the first and not replace it.
    for( const double time : { 1.0, 2.0 } )
    {
        const MeshPrimitivePtr mesh = readMesh( stage, time );
        ASSERT_TRUE( mesh );
        // A hole is only marked, not cut out: the face it refers to stays in the topology, and the
        // count remains two at both times.
        EXPECT_EQ( mesh->numFaces(), 2u );
        const PrimitiveVariable &holes = mesh->variables.at( "holeIndices" );
        // The list is one array for the whole mesh, and its length is the number of holes. It
        // could not be a per-face variable, which would need a value for each of the two faces.
        EXPECT_EQ( holes.interpolation, PrimitiveVariable::Constant );
        EXPECT_EQ( values<int>( *mesh, "holeIndices" ),
                   asVector( usdValue<int>( source.GetHoleIndicesAttr(), time ) ) );
        EXPECT_TRUE( mesh->arePrimitiveVariablesValid() );
        write( *mesh, written, "/mesh", time );
    }

    // Written back: the faces and, at each time, the holes, as holeIndices
    // rather than a primvar.
    const UsdGeomMesh usdMesh( written->GetPrimAtPath( SdfPath( "/mesh" ) ) );
    // The writer has to recognise the variable by its name. Treated like other variables it would
    // come out as primvars:holeIndices, which USD does not take as holes.
    EXPECT_FALSE( UsdGeomPrimvarsAPI( usdMesh ).HasPrimvar( TfToken( "holeIndices" ) ) );
    for( const double time : { 1.0, 2.0 } )
    {
        EXPECT_EQ( usdValue<int>( usdMesh.GetHoleIndicesAttr(), time ),
                   usdValue<int>( source.GetHoleIndicesAttr(), time ) );
        expectValidInUSD( usdMesh, time, *readMesh( written, time ) );
        EXPECT_TRUE( equalObjects( readMesh( written, time ).get(), readMesh( stage, time ).get() ) );
    }
    // A mesh without holes has none written.
    EXPECT_FALSE( UsdGeomMesh( write( *readMesh( stageFromText( meshText( "" ) ) ), written, "/plain" ) )
                      .GetHoleIndicesAttr()
                      .HasAuthoredValue() );
}

// The subdivision rules and the double-sidedness of a mesh, which the host
// mesh has no members for, travel as constant variables of the attributes'
// names where they are authored, and are written back as the attributes:
// the rules at the time written, doubleSided as the uniform default USD
// reads.
TEST( MeshAlgoTest, SubdivisionRulesAndDoubleSidednessSurviveReadingAndWriting )
{
    // Only interpolateBoundary is sampled, so it alone makes the prim time-varying here. The other
    // two rules have a default value only and must read the same at both times.
    const UsdStageRefPtr stage = stageFromText( meshText( R"(
    uniform token subdivisionScheme = "catmullClark"
    token interpolateBoundary.timeSamples = { 1: "edgeOnly", 2: "none" }
    token faceVaryingLinearInterpolation = "boundaries"
    token triangleSubdivisionRule = "smooth"
    uniform bool doubleSided = 1
)" ) );
    const UsdGeomMesh source( stage->GetPrimAtPath( SdfPath( "/mesh" ) ) );
    EXPECT_TRUE( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( source.GetPrim() ) );
    const TfToken rules[] = { UsdGeomTokens->interpolateBoundary, UsdGeomTokens->faceVaryingLinearInterpolation,
                              UsdGeomTokens->triangleSubdivisionRule };

    const UsdStageRefPtr written = UsdStage::CreateInMemory();
    for( const double time : { 1.0, 2.0 } )
    {
        MessageCapture capture;
        const MeshPrimitivePtr mesh = readMesh( stage, time );
        ASSERT_TRUE( mesh );
        EXPECT_TRUE( capture.messages().empty() );
        for( const TfToken &rule : rules )
        {
            TfToken expected;
            ASSERT_TRUE( source.GetPrim().GetAttribute( rule ).Get( &expected, time ) ) << rule;
            // The token arrives as an interned string in a constant variable, under the
            // attribute's own name.
            const auto *value = mesh->variableData<Tamrel::InternedStringData>( rule, PrimitiveVariable::Constant );
            ASSERT_TRUE( value ) << rule;
            EXPECT_EQ( value->readable().string(), expected.GetString() ) << rule;
        }
        bool doubleSided = false;
        // No time is given, as doubleSided is uniform and its default value is the one that
        // counts.
        ASSERT_TRUE( source.GetDoubleSidedAttr().Get( &doubleSided ) );
        const auto *sided = mesh->variableData<Tamrel::BoolData>( "doubleSided", PrimitiveVariable::Constant );
        ASSERT_TRUE( sided );
        EXPECT_EQ( sided->readable(), doubleSided );
        EXPECT_TRUE( mesh->arePrimitiveVariablesValid() );
        write( *mesh, written, "/mesh", time );
    }

    const UsdGeomMesh copy( written->GetPrimAtPath( SdfPath( "/mesh" ) ) );
    for( const TfToken &rule : rules )
    {
        EXPECT_FALSE( UsdGeomPrimvarsAPI( copy ).HasPrimvar( rule ) ) << rule;
        // Time 1.5 lies between the samples. Tokens cannot be interpolated, so USD holds the
        // earlier sample and interpolateBoundary should be "edgeOnly" there, both in the source
        // and in the copy.
        for( const double time : { 1.0, 1.5, 2.0 } )
        {
            TfToken expected;
            TfToken actual;
            source.GetPrim().GetAttribute( rule ).Get( &expected, time );
            EXPECT_TRUE( copy.GetPrim().GetAttribute( rule ).Get( &actual, time ) ) << rule;
            EXPECT_EQ( actual, expected ) << rule << " at " << time;
        }
    }
    const UsdAttribute doubleSided = copy.GetDoubleSidedAttr();
    EXPECT_EQ( doubleSided.GetVariability(), SdfVariabilityUniform );
    // The mesh was written at two times, yet doubleSided may have no samples: a uniform attribute
    // is read from its default, and a value held only in samples would be missed.
    EXPECT_EQ( doubleSided.GetNumTimeSamples(), 0u );
    // Starts as false so that the check below passes only if Get really delivered the authored
    // true.
    bool value = false;
    EXPECT_TRUE( doubleSided.Get( &value ) );
    EXPECT_TRUE( value );

    // Not authored, none of them is read, nor written back.
    const MeshPrimitivePtr plain = readMesh( stageFromText( meshText( "" ) ) );
    for( const char *name :
         { "interpolateBoundary", "faceVaryingLinearInterpolation", "triangleSubdivisionRule", "doubleSided" } )
    {
        EXPECT_FALSE( plain->variables.count( name ) ) << name;
        // Here the absence has to be checked with HasAuthoredValue, because Get would succeed with
        // the schema's fallback even if nothing had been written.
        EXPECT_FALSE( write( *plain, written, "/plain" ).GetAttribute( TfToken( name ) ).HasAuthoredValue() ) << name;
    }

    // Host values of another kind are not the attributes: left out with a
    // warning naming the variable and the prim; a rule given as a string is
    // a rule all the same.
    MeshPrimitivePtr mesh = readMesh( stageFromText( meshText( "" ) ) );
    // These replace what the reader would have produced with types it does not make: a plain
    // string where it gives an interned one, an int for a bool, and an array for a single token.
    // Only the first still holds a single usable name.
    mesh->variables["interpolateBoundary"] =
        PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::StringData( "edgeOnly" ) );
    mesh->variables["doubleSided"] = PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::IntData( 1 ) );
    mesh->variables["triangleSubdivisionRule"] = PrimitiveVariable( PrimitiveVariable::Constant, ints( { 1 } ) );
    MessageCapture capture;
    const UsdPrim odd = write( *mesh, written, "/odd" );
    // The entire list is compared, so it also fixes the order of the two warnings and shows that
    // the rule given as a string caused none.
    EXPECT_EQ( capture.texts(),
               ( std::vector<std::string>{
                   "Ignoring \"doubleSided\" of \"/odd\": double-sidedness is one bool",
                   "Ignoring \"triangleSubdivisionRule\" of \"/odd\": a subdivision rule is one token" } ) );
    TfToken boundary;
    EXPECT_TRUE( odd.GetAttribute( UsdGeomTokens->interpolateBoundary ).Get( &boundary ) );
    EXPECT_EQ( boundary, UsdGeomTokens->edgeOnly );
    EXPECT_FALSE( odd.GetAttribute( UsdGeomTokens->doubleSided ).HasAuthoredValue() );
    EXPECT_FALSE( odd.GetAttribute( UsdGeomTokens->triangleSubdivisionRule ).HasAuthoredValue() );
}

TEST( MeshAlgoTest, WritesTopologyAtTheTimeAndTheSchemeAsADefault )
{
    // The same faces as in meshText, but built directly on the host, so this test does not depend
    // on the reader until the final comparison.
    MeshPrimitivePtr mesh = new MeshPrimitive( ints( { 4, 3 } ), ints( { 0, 1, 2, 3, 1, 4, 2 } ), "linear" );
    mesh->setCorners( ints( { 4 } ), floats( { 2.5f } ) );
    // One crease through three vertices with a single sharpness, the one-per-crease form that the
    // reader accepts back.
    mesh->setCreases( ints( { 3 } ), ints( { 0, 1, 2 } ), floats( { 4 } ) );

    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    for( double time : { 1.0, 2.0 } )
    {
        const float x = float( time );
        // The points grow with the time, so the samples at 1 and 2 differ. The mesh is modified in
        // place and after the loop holds the points of time 2, which is why the comparisons below
        // use that time.
        mesh->variables["P"] =
            PrimitiveVariable( PrimitiveVariable::Vertex,
                               points( { { 0, 0, 0 }, { x, 0, 0 }, { x, x, 0 }, { 0, x, 0 }, { 2 * x, 0, 1 } } ) );
        write( *mesh, stage, "/mesh", UsdTimeCode( time ) );
    }

    const UsdGeomMesh usdMesh( stage->GetPrimAtPath( SdfPath( "/mesh" ) ) );
    ASSERT_TRUE( usdMesh );
    const std::vector<double> bothTimes = { 1.0, 2.0 };
    // Everything but the points is the same at both times, and still each attribute must have a
    // sample at both. The writer is expected not to skip values that repeat.
    for( const UsdAttribute &attribute :
         { usdMesh.GetFaceVertexCountsAttr(), usdMesh.GetFaceVertexIndicesAttr(), usdMesh.GetCornerIndicesAttr(),
           usdMesh.GetCornerSharpnessesAttr(), usdMesh.GetCreaseLengthsAttr(), usdMesh.GetCreaseIndicesAttr(),
           usdMesh.GetCreaseSharpnessesAttr(), usdMesh.GetPointsAttr() } )
    {
        std::vector<double> times;
        attribute.GetTimeSamples( &times );
        EXPECT_EQ( times, bothTimes ) << attribute.GetName();
    }

    const UsdAttribute scheme = usdMesh.GetSubdivisionSchemeAttr();
    // The scheme goes to the default value even when a time is given, because the reader takes it
    // from there and would never see a sample.
    EXPECT_EQ( scheme.GetNumTimeSamples(), 0u );
    TfToken schemeValue;
    ASSERT_TRUE( scheme.Get( &schemeValue ) );
    EXPECT_EQ( schemeValue, UsdGeomTokens->none );

    expectValidInUSD( usdMesh, UsdTimeCode( 2 ), *mesh );
    const MeshPrimitivePtr readBack = read<MeshPrimitive>( usdMesh.GetPrim(), UsdTimeCode( 2 ) );
    EXPECT_TRUE( equalObjects( readBack.get(), mesh.get() ) );

    // A Catmull-Clark mesh writes its scheme by name.
    mesh->setInterpolation( "catmullClark" );
    // A separate path keeps this write apart from the "none" already stored as the default on the
    // first prim. Asking at time 1 finds the default, as there are no samples.
    write( *mesh, stage, "/subdivided", UsdTimeCode( 1 ) );
    ASSERT_TRUE( UsdGeomMesh( stage->GetPrimAtPath( SdfPath( "/subdivided" ) ) )
                     .GetSubdivisionSchemeAttr()
                     .Get( &schemeValue, UsdTimeCode( 1 ) ) );
    EXPECT_EQ( schemeValue, UsdGeomTokens->catmullClark );
}

TEST( MeshAlgoTest, EmptyCornersAndCreasesAreNotWritten )
{
    // Built without setting corners or creases, so the host arrays for them are empty. The fourth
    // argument supplies the points, which come back as the variable P in the round trip below.
    const MeshPrimitivePtr mesh = new MeshPrimitive( ints( { 3 } ), ints( { 0, 1, 2 } ), "catmullClark",
                                                     points( { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } } ) );
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const UsdGeomMesh usdMesh( write( *mesh, stage, "/mesh" ) );
    ASSERT_TRUE( usdMesh );
    // An authored empty array would still count as an opinion and could hide a value from a weaker
    // layer, so the check is for authored values and not for empty ones. Orientation is in the
    // list because nothing should be written for it either.
    for( const UsdAttribute &attribute :
         { usdMesh.GetCornerIndicesAttr(), usdMesh.GetCornerSharpnessesAttr(), usdMesh.GetCreaseLengthsAttr(),
           usdMesh.GetCreaseIndicesAttr(), usdMesh.GetCreaseSharpnessesAttr(), usdMesh.GetOrientationAttr() } )
    {
        EXPECT_FALSE( attribute.HasAuthoredValue() ) << attribute.GetName();
    }
    EXPECT_TRUE( equalObjects( readMesh( stage ).get(), mesh.get() ) );
}

TEST( MeshAlgoTest, TimeVariation )
{
    struct Case
    {
        const char *authored;
        bool expected;
    };
    // Each case adds samples to a single attribute, so a true result can only come from that one.
    // Some samples would not make a valid mesh, such as one point for faces that use five: the
    // question is whether values may change, and no mesh is read to answer it.
    const Case cases[] = {
        { "", false },
        { R"(uniform token subdivisionScheme.timeSamples = { 1: "none", 2: "catmullClark" })", true },
        { "int[] faceVertexCounts.timeSamples = { 1: [4, 3], 2: [3, 4] }", true },
        { "int[] faceVertexIndices.timeSamples = { 1: [0, 1, 2, 3, 1, 4, 2], 2: [0, 1, 2, 3, 2, 4, 1] }", true },
        { "int[] cornerIndices.timeSamples = { 1: [0], 2: [1] }", true },
        { "float[] cornerSharpnesses.timeSamples = { 1: [1], 2: [2] }", true },
        { "int[] creaseLengths.timeSamples = { 1: [2], 2: [3] }", true },
        { "int[] creaseIndices.timeSamples = { 1: [0, 1], 2: [1, 2] }", true },
        { "float[] creaseSharpnesses.timeSamples = { 1: [1], 2: [2] }", true },
        { "point3f[] points.timeSamples = { 1: [(0, 0, 0)], 2: [(1, 0, 0)] }", true },
        { "float[] primvars:f.timeSamples = { 1: [1], 2: [2] }", true },
        { R"(token interpolateBoundary.timeSamples = { 1: "none", 2: "edgeOnly" })", true },
        { R"(token faceVaryingLinearInterpolation.timeSamples = { 1: "none", 2: "all" })", true },
        { R"(token triangleSubdivisionRule.timeSamples = { 1: "smooth", 2: "catmullClark" })", true },
        // A single sample does not vary.
        { "int[] creaseLengths.timeSamples = { 1: [2] }", false },
        // Read at the default time only, so they cannot vary.
        { R"(uniform token orientation.timeSamples = { 1: "leftHanded", 2: "rightHanded" })", false },
        { "uniform bool doubleSided.timeSamples = { 1: 0, 2: 1 }", false },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.authored );
        const UsdStageRefPtr stage = stageFromText( meshText( c.authored ) );
        EXPECT_EQ( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( stage->GetPrimAtPath( SdfPath( "/mesh" ) ) ),
                   c.expected );
    }
}

TEST( MeshAlgoTest, DamagedTopologyLeavesTheObjectOutWithAWarning )
{
    // Each mesh either reads whole or is left out with a warning naming it;
    // USD's own check of the topology against the points decides, and the
    // host's for what the host cannot hold (negative counts and indices).
    struct Topology
    {
        // The name serves as the prim's name and so becomes part of the path that the warning has
        // to contain.
        const char *name;
        const char *counts;
        const char *indices;
    };
    // In the first case four corners are asked of three indices, and in the second index 7 lies
    // beyond three points. The negative count is paired with a 6 so that the sum, -3 + 6 = 3,
    // still matches the number of indices: a check of the sum alone would let it through.
    const Topology topologies[] = {
        { "countsPastIndices", "[4]", "[0, 1, 2]" },
        { "indexPastPoints", "[3]", "[0, 1, 7]" },
        { "negativeIndex", "[3]", "[0, -1, 2]" },
        { "negativeCount", "[-3, 6]", "[0, 1, 2]" },
        { "valid", "[3]", "[0, 1, 2]" },
    };
    // A prim with no topology at all goes through the same loop. Its arrays are empty, which
    // counts as valid, and it is looked at again after the loop.
    std::string text = "def Mesh \"empty\"\n{\n}\n";
    for( const Topology &topology : topologies )
    {
        text += std::string( "def Mesh \"" ) + topology.name +
                "\"\n{\n    int[] faceVertexCounts = " + topology.counts +
                "\n    int[] faceVertexIndices = " + topology.indices +
                "\n    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0)]\n}\n";
    }
    const UsdStageRefPtr stage = stageFromText( text );
    for( const UsdPrim &prim : stage->GetPseudoRoot().GetChildren() )
    {
        SCOPED_TRACE( prim.GetName().GetString() );
        const UsdGeomMesh usdMesh( prim );
        VtIntArray counts, indices;
        VtVec3fArray usdPoints;
        usdMesh.GetFaceVertexCountsAttr().Get( &counts );
        usdMesh.GetFaceVertexIndicesAttr().Get( &indices );
        usdMesh.GetPointsAttr().Get( &usdPoints );
        const bool negative = std::any_of( counts.begin(), counts.end(), []( int n ) { return n < 0; } ) ||
                              std::any_of( indices.begin(), indices.end(), []( int i ) { return i < 0; } );
        // The expected outcome is worked out from the prim rather than listed in the table, so a
        // new topology can be added with its name and arrays alone.
        const bool valid = !negative && UsdGeomMesh::ValidateTopology( indices, counts, usdPoints.size() );

        MessageCapture messages;
        const MeshPrimitivePtr mesh = read<MeshPrimitive>( prim );
        // The null result stands for an object left out. No exception may leave the read, or one
        // damaged prim would end the whole loop.
        EXPECT_EQ( bool( mesh ), valid );
        if( mesh )
        {
            EXPECT_TRUE( messages.texts().empty() );
            EXPECT_EQ( mesh->vertexIds()->readable(), std::vector<int>( indices.begin(), indices.end() ) );
            EXPECT_TRUE( mesh->arePrimitiveVariablesValid() );
        }
        else
        {
            const std::vector<std::string> warnings = messages.warnings( "USDScene" );
            // Only warnings with the converter's context are counted here, and there has to be
            // exactly one for each damaged mesh.
            ASSERT_EQ( warnings.size(), 1u );
            EXPECT_NE( warnings[0].find( prim.GetPath().GetString() ), std::string::npos ) << warnings[0];
        }
    }

    // Nothing authored is a mesh without faces.
    const MeshPrimitivePtr empty = read<MeshPrimitive>( stage->GetPrimAtPath( SdfPath( "/empty" ) ) );
    // With no scheme authored either, the interpolation checked below comes from the schema's
    // fallback.
    ASSERT_TRUE( empty );
    EXPECT_EQ( empty->numFaces(), 0u );
    EXPECT_EQ( empty->interpolation(), "catmullClark" );
}

TEST( MeshAlgoTest, CancellationStopsTheRead )
{
    const UsdStageRefPtr stage = stageFromText( meshText( "" ) );
    Tamrel::Canceller canceller;
    // Cancelled before the read starts, so the outcome does not depend on timing.
    canceller.cancel();
    // Cancellation must reach the caller as an exception. Unlike damaged topology it may not end
    // in a null object, which a caller could mistake for a prim that was simply left out.
    EXPECT_THROW( read<MeshPrimitive>( stage->GetPrimAtPath( SdfPath( "/mesh" ) ), UsdTimeCode::Default(), &canceller ),
                  Tamrel::Cancelled );
}

// OpenUSD's own files: meshes with corners and creases, a left-handed
// mesh with creases, and topology left unset, blocked, empty or sampled.
TEST( MeshAlgoTest, ReadsOpenUSDTestAssets )
{
    TAMREL_USD_TEST_ASSET( subdiv, "pxr/usd/plugin/usdAbc/testenv/testUsdAbcConversionSubdiv" );
    TAMREL_USD_TEST_ASSET( creases, "pxr/usd/bin/usdcompress/testenv/testCreases" );

    // The count and the three flags are checked after the loop. Without them the test would also
    // pass on files with no meshes, or with none of the features it is meant to cover.
    size_t numMeshes = 0;
    bool sawLeftHanded = false;
    bool sawCorners = false;
    bool sawCreases = false;
    for( const std::string &file : { subdiv + "/original.usda", creases + "/MeshWithCreases.usda" } )
    {
        const UsdStageRefPtr stage = UsdStage::Open( file );
        ASSERT_TRUE( stage ) << file;
        for( const UsdPrim &prim : stage->Traverse() )
        {
            if( !prim.IsA<UsdGeomMesh>() )
            {
                continue;
            }
            ++numMeshes;
            const UsdGeomMesh usdMesh( prim );
            MessageCapture capture;
            // EarliestTime takes the first sample where an attribute has samples and the default
            // where it has none, so one time suits all the prims. The comparison with USD has to
            // use the same time.
            const MeshPrimitivePtr mesh = read<MeshPrimitive>( prim, UsdTimeCode::EarliestTime() );
            ASSERT_TRUE( mesh ) << prim.GetPath();
            expectMatchesUSD( usdMesh, UsdTimeCode::EarliestTime(), *mesh );

            TfToken orientation;
            usdMesh.GetOrientationAttr().Get( &orientation );
            sawLeftHanded |= orientation == UsdGeomTokens->leftHanded;
            sawCorners |= !mesh->cornerIds()->readable().empty();
            // This looks at what the host mesh holds, so creases dropped for varying sharpness do
            // not count as seen.
            sawCreases |= !mesh->creaseLengths()->readable().empty();

            // Through the host and back: the same mesh, valid for USD.
            const UsdStageRefPtr written = UsdStage::CreateInMemory();
            const UsdGeomMesh writtenMesh( write( *mesh, written, "/mesh", UsdTimeCode( 1 ) ) );
            ASSERT_TRUE( writtenMesh );
            expectValidInUSD( writtenMesh, UsdTimeCode( 1 ), *mesh );
            EXPECT_TRUE(
                equalObjects( read<MeshPrimitive>( writtenMesh.GetPrim(), UsdTimeCode( 1 ) ).get(), mesh.get() ) )
                << prim.GetPath();
        }
    }
    EXPECT_GT( numMeshes, 2u );
    EXPECT_TRUE( sawLeftHanded );
    EXPECT_TRUE( sawCorners );
    EXPECT_TRUE( sawCreases );
}

TEST( MeshAlgoTest, ReadsOpenUSDTopologyEdgeCases )
{
    TAMREL_USD_TEST_ASSET( path, "pxr/usd/usdGeom/testenv/testUsdGeomMesh" );
    const UsdStageRefPtr stage = UsdStage::Open( path + "/mesh.usda" );
    ASSERT_TRUE( stage );

    struct Case
    {
        const char *prim;
        UsdTimeCode time;
    };
    // In each of these no face counts resolve at the given time, and that has to read as a mesh
    // without faces and not as damage.
    const Case cases[] = {
        { "/UnsetVertexCounts", UsdTimeCode( 1 ) },
        { "/BlockedVertexCounts", UsdTimeCode( 1 ) },
        { "/EmptyVertexCounts", UsdTimeCode( 1 ) },
        // Only a sample at 1, nothing at the default time.
        { "/TimeSampledVertexCounts", UsdTimeCode::Default() },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.prim );
        const MeshPrimitivePtr mesh = read<MeshPrimitive>( stage->GetPrimAtPath( SdfPath( c.prim ) ), c.time );
        ASSERT_TRUE( mesh );
        EXPECT_EQ( mesh->numFaces(), 0u );
    }

    // Face counts without any indices are damaged topology: the object is
    // left out with a warning naming the prim, rather than read out of
    // bounds or thrown out of the whole file.
    const Case damaged[] = {
        { "/TimeSampledVertexCounts", UsdTimeCode( 1 ) },
        { "/TimeSampledAndDefaultVertexCounts", UsdTimeCode::Default() },
    };
    for( const Case &c : damaged )
    {
        SCOPED_TRACE( c.prim );
        MessageCapture messages;
        EXPECT_FALSE( read<MeshPrimitive>( stage->GetPrimAtPath( SdfPath( c.prim ) ), c.time ) );
        const std::vector<std::string> warnings = messages.warnings( "USDScene" );
        ASSERT_EQ( warnings.size(), 1u );
        EXPECT_NE( warnings[0].find( c.prim ), std::string::npos ) << warnings[0];
    }
}

} // namespace
