/*
 * Checks the primitives in memory: how many values each interpolation needs, which variables and
 * topologies are accepted, what a refused change leaves behind, and when arrays are shared or
 * copied. Most tests start from threeFaceMesh(), whose 3 faces, 8 vertices and 11 face corners
 * explain the numbers they expect. Error cases check the message too where it must name the bad
 * element. The later tests cover equality, hashing, copying, type registration, bounds and the
 * limits of a sphere.
 */
#include "TamrelScene/Camera.h"
#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SpherePrimitive.h"

#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace TamrelScene;
using Tamrel::FloatVectorData;
using Tamrel::IntVectorData;
using Tamrel::IntVectorDataPtr;
using Tamrel::V3fVectorData;
using ::testing::HasSubstr;

namespace
{

// Returns the only reference to a new array. Passed directly as an argument it is handed over;
// kept in a variable first, it is shared with the caller. The ownership tests below depend on that
// difference.
IntVectorDataPtr ints( const std::vector<int> &v )
{
    return new IntVectorData( v );
}

Tamrel::FloatVectorDataPtr floats( const std::vector<float> &v )
{
    return new FloatVectorData( v );
}

// Two quads sharing an edge, and a triangle: 3 faces, 11 face corners and
// vertices 0 to 7, vertex 6 being unused (only the largest id counts).
MeshPrimitivePtr threeFaceMesh()
{
    return new MeshPrimitive( ints( { 4, 4, 3 } ), ints( { 0, 1, 2, 3, 1, 4, 5, 2, 3, 2, 7 } ) );
}

// Uniform counts faces, FaceVarying counts face corners, and both Vertex and Varying count
// vertices. The three counts differ in this mesh, so a mix-up between them shows.
TEST( PrimitiveTest, MeshVariableSizesFollowTheTopology )
{
    MeshPrimitivePtr mesh = threeFaceMesh();
    EXPECT_EQ( mesh->numFaces(), 3u );
    EXPECT_EQ( mesh->numVertices(), 8u );
    EXPECT_EQ( mesh->numFaceVertices(), 11u );
    EXPECT_EQ( mesh->variableSize( PrimitiveVariable::Constant ), 1u );
    EXPECT_EQ( mesh->variableSize( PrimitiveVariable::Uniform ), 3u );
    EXPECT_EQ( mesh->variableSize( PrimitiveVariable::Vertex ), 8u );
    EXPECT_EQ( mesh->variableSize( PrimitiveVariable::Varying ), 8u );
    EXPECT_EQ( mesh->variableSize( PrimitiveVariable::FaceVarying ), 11u );
    // An interpolation that means nothing has size 0, not an error.
    EXPECT_EQ( mesh->variableSize( PrimitiveVariable::Invalid ), 0u );

    MeshPrimitivePtr empty = new MeshPrimitive;
    // With no ids there is no largest one, so the rule "largest id plus one" needs this case of
    // its own.
    EXPECT_EQ( empty->variableSize( PrimitiveVariable::Vertex ), 0u );
    EXPECT_EQ( empty->interpolation(), "linear" );
}

TEST( PrimitiveTest, VariableValidityAgainstTheMesh )
{
    MeshPrimitivePtr mesh = threeFaceMesh();
    // Values are all zero because validity depends on counts and not on contents. The explicit
    // DataPtr gives the lambda the type that PrimitiveVariable takes.
    auto values = []( std::size_t n ) { return Tamrel::DataPtr( new FloatVectorData( std::vector<float>( n ) ) ); };

    struct Case
    {
        const char *what;
        PrimitiveVariable variable;
        bool valid;
    };
    // Without indices, the data must be an array of exactly the size the interpolation asks for;
    // Constant also takes a scalar or an array of any length. With indices, it is the number of
    // indices that must fit, and each must lie within the data. So { 0, 1, 2 } suits three faces
    // in number but fails on two values, because 2 is past the end. A scalar cannot be indexed,
    // not even by 0.
    const Case cases[] = {
        { "constant scalar", PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::FloatData( 1 ) ), true },
        { "constant array", PrimitiveVariable( PrimitiveVariable::Constant, values( 5 ) ), true },
        { "uniform", PrimitiveVariable( PrimitiveVariable::Uniform, values( 3 ) ), true },
        { "uniform too short", PrimitiveVariable( PrimitiveVariable::Uniform, values( 2 ) ), false },
        { "vertex", PrimitiveVariable( PrimitiveVariable::Vertex, values( 8 ) ), true },
        { "vertex too long", PrimitiveVariable( PrimitiveVariable::Vertex, values( 9 ) ), false },
        { "varying", PrimitiveVariable( PrimitiveVariable::Varying, values( 8 ) ), true },
        { "faceVarying", PrimitiveVariable( PrimitiveVariable::FaceVarying, values( 11 ) ), true },
        { "faceVarying sized per vertex", PrimitiveVariable( PrimitiveVariable::FaceVarying, values( 8 ) ), false },
        { "scalar for vertex", PrimitiveVariable( PrimitiveVariable::Vertex, new Tamrel::FloatData( 1 ) ), false },
        { "no data", PrimitiveVariable( PrimitiveVariable::Vertex, nullptr ), false },
        { "invalid interpolation", PrimitiveVariable( PrimitiveVariable::Invalid, values( 1 ) ), false },
        { "indexed faceVarying",
          PrimitiveVariable( PrimitiveVariable::FaceVarying, values( 2 ), ints( std::vector<int>( 11, 1 ) ) ), true },
        { "indices of the wrong count",
          PrimitiveVariable( PrimitiveVariable::FaceVarying, values( 11 ), ints( std::vector<int>( 8, 0 ) ) ), false },
        { "index past the data", PrimitiveVariable( PrimitiveVariable::Uniform, values( 2 ), ints( { 0, 1, 2 } ) ),
          false },
        { "negative index", PrimitiveVariable( PrimitiveVariable::Uniform, values( 2 ), ints( { 0, -1, 1 } ) ), false },
        { "indexed scalar", PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::FloatData( 1 ), ints( { 0 } ) ),
          false },
        { "indexed constant", PrimitiveVariable( PrimitiveVariable::Constant, values( 3 ), ints( { 2 } ) ), true },
    };
    for( const Case &c : cases )
    {
        // The variable is passed in without being added to the mesh, so one mesh serves all cases.
        EXPECT_EQ( mesh->isPrimitiveVariableValid( c.variable ), c.valid ) << c.what;
    }

    // Picked by position: entry 2 is the valid "uniform" and entry 3 is "uniform too short". Cases
    // inserted before them would change what is tested here.
    mesh->variables["ok"] = cases[2].variable;
    EXPECT_TRUE( mesh->arePrimitiveVariablesValid() );
    // A single bad variable is enough to fail the whole mesh, with the good one still present.
    mesh->variables["bad"] = cases[3].variable;
    EXPECT_FALSE( mesh->arePrimitiveVariablesValid() );
}

// A lookup by name gives null, not an exception, when the name is missing, the data has another
// type or the interpolation differs from the one asked for. Callers must therefore test the
// result.
TEST( PrimitiveTest, VariableDataCastsAndChecksTheInterpolation )
{
    MeshPrimitivePtr mesh = threeFaceMesh();
    Tamrel::V3fVectorDataPtr p =
        new V3fVectorData( std::vector<Imath::V3f>( 8, Imath::V3f( 0 ) ), Tamrel::GeometricData::Point );
    mesh->variables["P"] = PrimitiveVariable( PrimitiveVariable::Vertex, p );

    // Compared by address: the caller gets the variable's own data, not a copy.
    EXPECT_EQ( mesh->variableData<V3fVectorData>( "P" ), p.get() );
    EXPECT_EQ( mesh->variableData<V3fVectorData>( "P", PrimitiveVariable::Vertex ), p.get() );
    // The plain typed-data level of a geometric class matches too.
    EXPECT_EQ( mesh->variableData<Tamrel::V3fVectorDataBase>( "P" ), p.get() );
    // Name and type match here, so only the interpolation can turn it away.
    EXPECT_EQ( mesh->variableData<V3fVectorData>( "P", PrimitiveVariable::FaceVarying ), nullptr );
    EXPECT_EQ( mesh->variableData<FloatVectorData>( "P" ), nullptr );
    EXPECT_EQ( mesh->variableData<V3fVectorData>( "Q" ), nullptr );

    // Through a const mesh the data comes back const as well, which selects the other overload.
    const MeshPrimitive *constMesh = mesh.get();
    const V3fVectorData *constP = constMesh->variableData<V3fVectorData>( "P" );
    EXPECT_EQ( constP, p.get() );
}

TEST( PrimitiveTest, ExpandedDataAppliesTheIndices )
{
    Tamrel::V2fVectorDataPtr uvs =
        new Tamrel::V2fVectorData( { Imath::V2f( 0, 0 ), Imath::V2f( 1, 0 ) }, Tamrel::GeometricData::UV );
    // Five indices into two values: the expanded array takes its length from the indices and not
    // from the data.
    PrimitiveVariable indexed( PrimitiveVariable::FaceVarying, uvs, ints( { 1, 0, 0, 1, 1 } ) );

    Tamrel::DataPtr expanded = indexed.expandedData();
    const Tamrel::V2fVectorData *e = Tamrel::runTimeCast<const Tamrel::V2fVectorData>( expanded.get() );
    ASSERT_NE( e, nullptr );
    // Expansion builds a new array, so the interpretation has to be carried over explicitly or UVs
    // would turn into plain vectors.
    EXPECT_EQ( e->getInterpretation(), Tamrel::GeometricData::UV );
    const std::vector<Imath::V2f> expected = { Imath::V2f( 1, 0 ), Imath::V2f( 0, 0 ), Imath::V2f( 0, 0 ),
                                               Imath::V2f( 1, 0 ), Imath::V2f( 1, 0 ) };
    EXPECT_EQ( e->readable(), expected );
    // The source is untouched.
    EXPECT_EQ( uvs->readable().size(), 2u );

    // Without indices the data itself comes back.
    PrimitiveVariable plain( PrimitiveVariable::Vertex, uvs );
    // This is the same object and not a copy, so writing to the result would change the variable.
    // Code that wants to modify expanded data has to copy it in this case.
    EXPECT_EQ( plain.expandedData(), uvs );

    PrimitiveVariable strings( PrimitiveVariable::Uniform, new Tamrel::StringVectorData( { "a", "b" } ),
                               ints( { 1, 1, 0 } ) );
    // The temporary that owns the array lives to the end of the full expression, which is long
    // enough for the comparison.
    EXPECT_EQ( Tamrel::runTimeCast<const Tamrel::StringVectorData>( strings.expandedData().get() )->readable(),
               ( std::vector<std::string>{ "b", "b", "a" } ) );
}

TEST( PrimitiveTest, ExpandedDataRefusesBadIndices )
{
    // Two values allow the indices 0 and 1; the loop tries the nearest bad one on each side, 2 and
    // -1.
    Tamrel::FloatVectorDataPtr data = floats( { 1, 2 } );
    for( int bad : { 2, -1 } )
    {
        PrimitiveVariable v( PrimitiveVariable::Vertex, data, ints( { 0, bad } ) );
        try
        {
            // The indices are checked during expansion itself, so a caller need not have asked
            // isPrimitiveVariableValid first.
            v.expandedData();
            ADD_FAILURE() << "no exception for index " << bad;
        }
        catch( const Tamrel::InvalidArgumentException &e )
        {
            EXPECT_THAT( e.what(), HasSubstr( "out of range" ) );
        }
    }
    PrimitiveVariable scalar( PrimitiveVariable::Constant, new Tamrel::FloatData( 1 ), ints( { 0 } ) );
    EXPECT_THROW( scalar.expandedData(), Tamrel::InvalidArgumentException );
}

TEST( PrimitiveTest, MeshTopologyIsChecked )
{
    // Face sizes that do not add up to the ids, negative sizes or ids.
    EXPECT_THROW( MeshPrimitive( ints( { 3, 3 } ), ints( { 0, 1, 2, 3 } ) ), Tamrel::InvalidArgumentException );
    // The sizes add up to 3, just like the ids, so comparing totals does not catch this; each face
    // has to be checked for its sign.
    EXPECT_THROW( MeshPrimitive( ints( { -1, 4 } ), ints( { 0, 1, 2 } ) ), Tamrel::InvalidArgumentException );
    // The count is right here, which leaves the negative id as the only reason to refuse.
    EXPECT_THROW( MeshPrimitive( ints( { 3 } ), ints( { 0, -1, 2 } ) ), Tamrel::InvalidArgumentException );

    try
    {
        // The refused name must appear in quotes in the message, so that a user can see which
        // value was wrong.
        MeshPrimitive( ints( { 3 } ), ints( { 0, 1, 2 } ), "loop" );
        ADD_FAILURE() << "no exception";
    }
    catch( const Tamrel::InvalidArgumentException &e )
    {
        EXPECT_THAT( e.what(), HasSubstr( "\"loop\"" ) );
    }

    MeshPrimitivePtr mesh = threeFaceMesh();
    // The name is checked before it is stored, so the old scheme is still in place afterwards.
    EXPECT_THROW( mesh->setInterpolation( "bilinear" ), Tamrel::InvalidArgumentException );
    EXPECT_EQ( mesh->interpolation(), "linear" );
    mesh->setInterpolation( "catmullClark" );
    EXPECT_EQ( mesh->interpolation(), "catmullClark" );

    // New faces keep the subdivision scheme unless one is given.
    mesh->setTopology( ints( { 3 } ), ints( { 0, 2, 1 } ) );
    EXPECT_EQ( mesh->interpolation(), "catmullClark" );
    // Ids 0 to 2 now make three vertices: the count follows the new faces.
    EXPECT_EQ( mesh->numVertices(), 3u );
    mesh->setTopology( ints( { 3 } ), ints( { 0, 2, 1 } ), "linear" );
    EXPECT_EQ( mesh->interpolation(), "linear" );
}

TEST( PrimitiveTest, CreasesAndCornersAreCheckedAndLeaveTheMeshAloneWhenRefused )
{
    MeshPrimitivePtr mesh = threeFaceMesh();
    // Two creases of 2 and 3 vertices use five ids and have one sharpness each. Vertex 1 belongs
    // to both, which is allowed.
    mesh->setCreases( ints( { 2, 3 } ), ints( { 0, 1, 1, 2, 3 } ), floats( { 1.0f, 2.0f } ) );
    // Vertex 7 is the last one of this mesh, so 7 is the largest id accepted.
    mesh->setCorners( ints( { 7 } ), floats( { 4.0f } ) );
    EXPECT_EQ( mesh->creaseLengths()->readable(), ( std::vector<int>{ 2, 3 } ) );
    EXPECT_EQ( mesh->cornerIds()->readable(), ( std::vector<int>{ 7 } ) );

    // A deep copy taken before the refused calls; one comparison after them shows whether any of
    // them stored part of its arguments.
    const MeshPrimitivePtr before = mesh->copy();
    struct Creases
    {
        const char *what;
        std::vector<int> lengths, ids;
        std::vector<float> sharpnesses;
    };
    // Creases of 2 and 3 vertices have 1 + 2 = 3 edges, so three sharpnesses would fit a count by
    // edge and must be refused. The others have four ids where 2 + 3 = 5 are needed, a crease with
    // no edge, and vertex 8 where the last is 7.
    const Creases badCreases[] = {
        { "one sharpness per crease edge", { 2, 3 }, { 0, 1, 1, 2, 3 }, { 1, 2, 3 } },
        { "lengths not adding up", { 2, 3 }, { 0, 1, 1, 2 }, { 1, 2 } },
        { "a crease of one vertex", { 1, 2 }, { 0, 1, 2 }, { 1, 2 } },
        { "a vertex the mesh lacks", { 2 }, { 0, 8 }, { 1 } },
    };
    for( const Creases &c : badCreases )
    {
        EXPECT_THROW( mesh->setCreases( ints( c.lengths ), ints( c.ids ), floats( c.sharpnesses ) ),
                      Tamrel::InvalidArgumentException )
            << c.what;
    }
    // Two ids with one sharpness, then an id past the last vertex.
    EXPECT_THROW( mesh->setCorners( ints( { 0, 1 } ), floats( { 1 } ) ), Tamrel::InvalidArgumentException );
    EXPECT_THROW( mesh->setCorners( ints( { 8 } ), floats( { 1 } ) ), Tamrel::InvalidArgumentException );
    // Shrinking the mesh below its creases is refused too.
    EXPECT_THROW( mesh->setTopology( ints( { 3 } ), ints( { 0, 1, 2 } ) ), Tamrel::InvalidArgumentException );
    // Holds only if each setter finishes its checks before it stores anything.
    EXPECT_TRUE( mesh->isEqualTo( before.get() ) );

    // Removal leaves empty arrays instead of null ones, so the accessors can be dereferenced
    // without a test.
    mesh->removeCreases();
    mesh->removeCorners();
    EXPECT_TRUE( mesh->creaseLengths()->readable().empty() );
    EXPECT_TRUE( mesh->creaseSharpnesses()->readable().empty() );
    EXPECT_TRUE( mesh->cornerSharpnesses()->readable().empty() );
    // Also shows that creases and corners take part in equality.
    EXPECT_FALSE( mesh->isEqualTo( before.get() ) );
}

// A vertex count worked out when the faces were set would go wrong if the caller could still write
// to the ids. Here the array is changed to hold 100; sharing it would make the mesh claim 101
// vertices.
TEST( PrimitiveTest, MeshCopiesTheCallersArrays )
{
    IntVectorDataPtr counts = ints( { 3 } );
    IntVectorDataPtr ids = ints( { 0, 1, 2 } );
    MeshPrimitivePtr mesh = new MeshPrimitive( counts, ids );
    ids->writable()[2] = 100;
    EXPECT_EQ( mesh->vertexIds()->readable()[2], 2 );
    EXPECT_EQ( mesh->numVertices(), 3u );
}

// Copying depends on who else holds the array: one with no other owner is kept without copying,
// while one still held elsewhere is copied, so that later writes cannot slip past the checks.
TEST( PrimitiveTest, MeshKeepsArraysHandedOverAndCopiesSharedOnes )
{
    // Arrays whose only reference the mesh receives are kept as they are.
    IntVectorDataPtr counts = ints( { 3 } );
    IntVectorDataPtr ids = ints( { 0, 1, 2 } );
    // Raw addresses are noted before the move because the smart pointers no longer hold the arrays
    // afterwards. They add no reference, so the mesh still receives the only one.
    const IntVectorData *countsHandedOver = counts.get();
    const IntVectorData *idsHandedOver = ids.get();
    MeshPrimitivePtr mesh = new MeshPrimitive( std::move( counts ), std::move( ids ) );
    // Equal addresses prove that nothing was copied; equal contents would not.
    EXPECT_EQ( mesh->verticesPerFace(), countsHandedOver );
    EXPECT_EQ( mesh->vertexIds(), idsHandedOver );

    // The mesh's own faces given back are kept too; new ids replace the old.
    mesh->setVertexIds( ints( { 2, 1, 0 } ) );
    EXPECT_EQ( mesh->verticesPerFace(), countsHandedOver );
    EXPECT_EQ( mesh->vertexIds()->readable(), ( std::vector<int>{ 2, 1, 0 } ) );

    // Creases and corners the same way.
    Tamrel::FloatVectorDataPtr sharpnesses = floats( { 2.0f } );
    const FloatVectorData *sharpnessesHandedOver = sharpnesses.get();
    // The ids come from a temporary and the sharpnesses from a move; both hand over their only
    // reference.
    mesh->setCorners( ints( { 1 } ), std::move( sharpnesses ) );
    EXPECT_EQ( mesh->cornerSharpnesses(), sharpnessesHandedOver );

    // One a caller still holds is copied, in every setter.
    IntVectorDataPtr shared = ints( { 0, 2, 1 } );
    // Passed without a move, so the caller's reference remains and the mesh has to make its own
    // copy.
    mesh->setVertexIds( shared );
    EXPECT_NE( mesh->vertexIds(), shared.get() );
    IntVectorDataPtr cornerIds = ints( { 2 } );
    mesh->setCorners( cornerIds, floats( { 1.0f } ) );
    EXPECT_NE( mesh->cornerIds(), cornerIds.get() );
    // Writing after the setters shows that the copies are independent as well as being at other
    // addresses.
    cornerIds->writable()[0] = 0;
    shared->writable()[0] = 7;
    EXPECT_EQ( mesh->cornerIds()->readable(), ( std::vector<int>{ 2 } ) );
    EXPECT_EQ( mesh->vertexIds()->readable(), ( std::vector<int>{ 0, 2, 1 } ) );

    // A mesh made from another's arrays shares none of them with it.
    MeshPrimitivePtr other = new MeshPrimitive( mesh->verticesPerFace(), mesh->vertexIds() );
    // The first mesh still owns these arrays, so the second must copy them: the addresses differ
    // while the contents on the next line agree.
    EXPECT_NE( other->vertexIds(), mesh->vertexIds() );
    EXPECT_EQ( *other->vertexIds(), *mesh->vertexIds() );
}

// The checks of large arrays run as reductions over all their elements,
// those of half a million elements or more in blocks of 2^18 on several
// threads; a bad element anywhere, also among the last few that do not fill
// a vector register and at either end of a block, must be found and named.
TEST( PrimitiveTest, BadElementsOfLargeArraysAreFoundAndNamed )
{
    // 2^18 = 262144 elements. It must stay equal to the block size of the checks, or the positions
    // below no longer fall on block ends.
    const std::size_t block = std::size_t( 1 ) << 18;
    // A number of faces and the faces at which a bad element is placed in turn.
    struct Size
    {
        std::size_t n;
        std::vector<std::size_t> at;
    };
    // 1003 = 8 * 125 + 3, so with eight values to a register the last three are left over. In the
    // large size, block / 3 is 87381: its ids start at 3 * 87381 = 262143, the last element of the
    // first block, and the next two fall in the second. Faces block - 1 and block lie on either
    // side of the same border.
    const std::vector<Size> sizes = {
        { 1003, { 0, 500, 1001, 1002 } },
        // Faces past two blocks; the ids (three per face) past six.
        { 2 * block + 1003, { 0, block / 3, block - 1, block, 2 * block + 1001, 2 * block + 1002 } },
    };
    for( const auto &[n, positions] : sizes )
    {
        for( const std::size_t at : positions )
        {
            std::vector<int> faces( n, 3 );
            std::vector<int> vertexIds( 3 * n );
            for( std::size_t i = 0; i < vertexIds.size(); ++i )
            {
                // Ids run through 0 to 16 and repeat, which makes 17 vertices at both sizes.
                vertexIds[i] = static_cast<int>( i % 17 );
            }

            std::vector<int> badFaces = faces;
            // -2 + 8 = 6 replaces 3 + 3, so the total still matches the ids and only the sign can
            // give the face away. The remainder wraps the neighbour of the last face round to face
            // 0.
            badFaces[at] = -2;
            badFaces[( at + 1 ) % n] = 8; // keeps the total unchanged
            try
            {
                MeshPrimitive( ints( badFaces ), ints( vertexIds ) );
                ADD_FAILURE() << "no exception for face " << at;
            }
            catch( const Tamrel::InvalidArgumentException &e )
            {
                EXPECT_THAT( e.what(),
                             HasSubstr( "face " + std::to_string( at ) + " has a negative number of vertices" ) );
            }

            std::vector<int> badIds = vertexIds;
            // The last corner of face `at`. For the last face it is also the very last id of the
            // array.
            badIds[3 * at + 2] = -5;
            try
            {
                MeshPrimitive( ints( faces ), ints( badIds ) );
                ADD_FAILURE() << "no exception for id " << 3 * at + 2;
            }
            catch( const Tamrel::InvalidArgumentException &e )
            {
                // Both the position and the value have to be reported, as a reduction over blocks
                // could know that something is negative without knowing where.
                EXPECT_THAT( e.what(), HasSubstr( "vertex id " + std::to_string( 3 * at + 2 ) + " is negative (-5)" ) );
            }

            // The largest id decides the number of vertices wherever it is.
            std::vector<int> largest = vertexIds;
            // 40 is well above the usual 16, so missing this one element would give 17 vertices
            // and not 41.
            largest[3 * at + 1] = 40;
            EXPECT_EQ( MeshPrimitive( ints( faces ), ints( largest ) ).numVertices(), 41u ) << at;

            // Corners past the 17 vertices, and indices past the data.
            MeshPrimitivePtr mesh = new MeshPrimitive( ints( faces ), ints( vertexIds ) );
            // 16 is the last vertex and 17 the first one past it, so the check is tried right at
            // its limit.
            std::vector<int> corners( n, 16 );
            corners[at] = 17;
            try
            {
                mesh->setCorners( ints( corners ), floats( std::vector<float>( n, 1.0f ) ) );
                ADD_FAILURE() << "no exception for corner " << at;
            }
            catch( const Tamrel::InvalidArgumentException &e )
            {
                EXPECT_THAT( e.what(), HasSubstr( "corner id " + std::to_string( at ) + " is 17" ) );
            }

            // Index 4 is the last of the five data values, so the unspoiled array is only just
            // valid. That is confirmed first, so that the later refusals can come from nothing but
            // the one changed entry.
            std::vector<int> indices( 3 * n, 4 );
            const Tamrel::FloatVectorDataPtr data = floats( std::vector<float>( 5, 1.0f ) );
            EXPECT_TRUE( mesh->isPrimitiveVariableValid(
                PrimitiveVariable( PrimitiveVariable::FaceVarying, data, ints( indices ) ) ) );
            for( const int bad : { 5, -1 } )
            {
                // The second pass overwrites the 5 with -1 at the same place, so there is never
                // more than one bad index.
                indices[3 * at] = bad;
                const PrimitiveVariable variable( PrimitiveVariable::FaceVarying, data, ints( indices ) );
                // The same bad index has to be caught twice: validity answers false, while
                // expansion throws and names the value.
                EXPECT_FALSE( mesh->isPrimitiveVariableValid( variable ) ) << at << " " << bad;
                try
                {
                    variable.expandedData();
                    ADD_FAILURE() << "no exception for index " << bad << " at " << 3 * at;
                }
                catch( const Tamrel::InvalidArgumentException &e )
                {
                    EXPECT_THAT( e.what(), HasSubstr( "index " + std::to_string( bad ) + " out of range" ) );
                }
            }
        }
    }
}

// Every kind of member must take part in equality, hashing and copying:
// each variation below changes one thing and must be told apart.
TEST( PrimitiveTest, EqualityHashAndCopyCoverVariablesAndMembers )
{
    // Builds everything anew on each call. Some of the changes write into arrays in place, so a
    // shared array would carry one change over into the next case.
    auto base = []()
    {
        MeshPrimitivePtr m = threeFaceMesh();
        m->variables["P"] = PrimitiveVariable( PrimitiveVariable::Vertex,
                                               new V3fVectorData( std::vector<Imath::V3f>( 8, Imath::V3f( 0 ) ) ) );
        m->variables["uv"] =
            PrimitiveVariable( PrimitiveVariable::FaceVarying, floats( { 1, 2 } ), ints( std::vector<int>( 11, 0 ) ) );
        return m;
    };
    using Change = void ( * )( MeshPrimitive * );
    // A new member of the mesh or of a variable needs an entry here, otherwise nothing notices
    // when equality or the hash leaves it out.
    const std::pair<const char *, Change> changes[] = {
        { "variable interpolation",
          []( MeshPrimitive *m ) { m->variables["P"].interpolation = PrimitiveVariable::Varying; } },
        { "variable data", []( MeshPrimitive *m )
          { m->variables["P"].data = new V3fVectorData( std::vector<Imath::V3f>( 8, Imath::V3f( 1 ) ) ); } },
        { "indices", []( MeshPrimitive *m ) { m->variables["uv"].indices->writable()[3] = 1; } },
        { "indices removed", []( MeshPrimitive *m ) { m->variables["uv"].indices = nullptr; } },
        { "variable renamed",
          []( MeshPrimitive *m )
          {
              // The same data under another name: this fails if only the contents of the variables
              // are compared and not their names.
              m->variables["uv2"] = m->variables["uv"];
              m->variables.erase( "uv" );
          } },
        { "extra variable", []( MeshPrimitive *m )
          { m->variables["c"] = PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::IntData( 1 ) ); } },
        { "interpolation", []( MeshPrimitive *m ) { m->setInterpolation( "catmullClark" ); } },
        { "vertex ids",
          []( MeshPrimitive *m ) {
              // Only the last id changes, from 7 to 6. The mesh then has seven vertices while "P"
              // keeps eight values, so setting ids must not insist on variables that fit.
              m->setVertexIds( ints( { 0, 1, 2, 3, 1, 4, 5, 2, 3, 2, 6 } ) );
          } },
        { "creases",
          []( MeshPrimitive *m ) {
              m->setCreases( ints( { 2 } ), ints( { 0, 1 } ), floats( { 1 } ) );
          } },
        { "corners", []( MeshPrimitive *m ) { m->setCorners( ints( { 0 } ), floats( { 1 } ) ); } },
    };

    const MeshPrimitivePtr reference = base();
    // Two meshes built separately must agree first; otherwise the differences found below would
    // prove nothing.
    EXPECT_TRUE( base()->isEqualTo( reference.get() ) );
    EXPECT_EQ( base()->hash(), reference->hash() );
    for( const auto &[what, change] : changes )
    {
        MeshPrimitivePtr m = base();
        change( m.get() );
        EXPECT_FALSE( m->isEqualTo( reference.get() ) ) << what;
        EXPECT_NE( m->hash(), reference->hash() ) << what;

        // A copy is equal and independent.
        MeshPrimitivePtr copy = m->copy();
        // Checked after every change, so the copy has to carry each kind of member and not just
        // those of the base mesh.
        EXPECT_TRUE( copy->isEqualTo( m.get() ) ) << what;
        EXPECT_EQ( copy->hash(), m->hash() ) << what;
    }

    MeshPrimitivePtr copy = reference->copy();
    // The data objects themselves are duplicated, not only the pointers to them.
    EXPECT_NE( copy->variables["P"].data, reference->variables.at( "P" ).data );
    // The cast is valid because base() stored a V3fVectorData under "P". Writing to the copy must
    // leave the reference as it was.
    static_cast<V3fVectorData *>( copy->variables["P"].data.get() )->writable()[0] = Imath::V3f( 5 );
    EXPECT_FALSE( copy->isEqualTo( reference.get() ) );
}

// Asked from both sides, since each class has its own comparison and either one could forget to
// check the other's type.
TEST( PrimitiveTest, DifferentClassesAreNeverEqual )
{
    PointsPrimitivePtr points = new PointsPrimitive( 1 );
    SpherePrimitivePtr sphere = new SpherePrimitive;
    EXPECT_FALSE( points->isEqualTo( sphere.get() ) );
    EXPECT_FALSE( sphere->isEqualTo( points.get() ) );
    // Neither object has variables, so the hashes must differ through the type or the members of
    // the class.
    EXPECT_NE( points->hash(), sphere->hash() );
}

TEST( PrimitiveTest, EveryClassIsRegisteredUnderItsIdAndName )
{
    struct Entry
    {
        const char *name;
        int typeId;
    };
    // The ids are written out as numbers so that a changed id fails here. They have to stay fixed,
    // and each must be unique.
    const Entry entries[] = {
        { "MeshPrimitive", 108003 },   { "PointsPrimitive", 108002 }, { "CurvesPrimitive", 108049 },
        { "SpherePrimitive", 108046 }, { "Camera", 108036 },
    };
    for( const Entry &e : entries )
    {
        // Creation by name and by id are separate ways in, and both must lead to the same class
        // with the same default state.
        Tamrel::ObjectPtr byName = Tamrel::Object::create( e.name );
        ASSERT_TRUE( byName ) << e.name;
        EXPECT_EQ( byName->typeId(), e.typeId );
        EXPECT_STREQ( byName->typeName(), e.name );
        Tamrel::ObjectPtr byId = Tamrel::Object::create( static_cast<Tamrel::TypeId>( e.typeId ) );
        ASSERT_TRUE( byId ) << e.name;
        // Equality covers type and contents, so this also shows that two default-made objects do
        // not differ.
        EXPECT_TRUE( byId->isEqualTo( byName.get() ) ) << e.name;
        if( std::string( e.name ) != "Camera" )
        {
            EXPECT_TRUE( byName->isInstanceOf( "Primitive" ) ) << e.name;
        }
    }
    // The base is registered, but cannot be made.
    EXPECT_TRUE( Tamrel::Object::isAbstractType( "Primitive" ) );
    // Asking for an abstract type gives a null pointer and does not throw.
    EXPECT_FALSE( Tamrel::Object::create( "Primitive" ) );
}

TEST( PrimitiveTest, BoundsOfEachClass )
{
    MeshPrimitivePtr mesh = threeFaceMesh();
    // Without "P" there is nothing to bound, and the result is an empty box, not one around the
    // origin.
    EXPECT_TRUE( mesh->bound().isEmpty() );
    // Two positions for a mesh of eight vertices: the box is taken from the values present,
    // without asking whether the variable is valid. Each axis takes its own minimum and maximum,
    // so y runs from -4 to 0.
    mesh->variables["P"] = PrimitiveVariable( PrimitiveVariable::Vertex,
                                              new V3fVectorData( { Imath::V3f( -1, 0, 2 ), Imath::V3f( 3, -4, 5 ) } ) );
    EXPECT_EQ( mesh->bound(), Imath::Box3f( Imath::V3f( -1, -4, 2 ), Imath::V3f( 3, 0, 5 ) ) );

    PointsPrimitivePtr points =
        new PointsPrimitive( new V3fVectorData( { Imath::V3f( 0 ), Imath::V3f( 1 ) } ), floats( { 0.5f, 2.0f } ) );
    EXPECT_EQ( points->getNumPoints(), 2u );
    // The widths passed to the constructor become the variable "width", with one value per point.
    EXPECT_EQ( points->variables.at( "width" ).interpolation, PrimitiveVariable::Vertex );
    // The box of the positions, 0 to 1, grows on every side by half the largest width, 2 / 2 = 1,
    // which gives -1 to 2. Growing each point by its own width would start at -0.25.
    EXPECT_EQ( points->bound(), Imath::Box3f( Imath::V3f( -1 ), Imath::V3f( 2 ) ) );

    SpherePrimitivePtr sphere = new SpherePrimitive( 2.0f, -0.5f, 1.0f, 180.0f );
    // zMin and zMax are fractions of the radius: -0.5 * 2 = -1 and 1 * 2 = 2. The half sweep of
    // 180 degrees does not narrow x or y.
    EXPECT_EQ( sphere->bound(), Imath::Box3f( Imath::V3f( -2, -2, -1 ), Imath::V3f( 2, 2, 2 ) ) );
}

TEST( PrimitiveTest, SphereDefaultsSizesAndChecks )
{
    SpherePrimitivePtr sphere = new SpherePrimitive;
    EXPECT_EQ( sphere->radius(), 1.0f );
    EXPECT_EQ( sphere->zMin(), -1.0f );
    EXPECT_EQ( sphere->zMax(), 1.0f );
    EXPECT_EQ( sphere->thetaMax(), 360.0f );
    EXPECT_EQ( sphere->variableSize( PrimitiveVariable::Uniform ), 1u );
    // A sphere has one face and four corner values, whatever its radius or sweep.
    EXPECT_EQ( sphere->variableSize( PrimitiveVariable::Vertex ), 4u );

    // zMin must lie strictly below zMax, so equal values are refused. The calls after it step
    // outside -1 to 1 for z, and outside the range above 0 and up to 360 for the sweep.
    EXPECT_THROW( SpherePrimitive( 1, 0.5f, 0.5f ), Tamrel::InvalidArgumentException );
    EXPECT_THROW( SpherePrimitive( 1, -2.0f, 1.0f ), Tamrel::InvalidArgumentException );
    EXPECT_THROW( SpherePrimitive( 1, -1, 1, 0.0f ), Tamrel::InvalidArgumentException );
    EXPECT_THROW( SpherePrimitive( 1, -1, 1, 400.0f ), Tamrel::InvalidArgumentException );
    // zMin is still -1, so this would leave an empty range. A setter checks its value against the
    // members it does not change.
    EXPECT_THROW( sphere->setZMax( -1.0f ), Tamrel::InvalidArgumentException );
    EXPECT_EQ( sphere->zMax(), 1.0f );

    PointsPrimitivePtr points = new PointsPrimitive( 5 );
    EXPECT_EQ( points->variableSize( PrimitiveVariable::Uniform ), 1u );
    // Points have no faces or corners, so FaceVarying counts points as Vertex does.
    EXPECT_EQ( points->variableSize( PrimitiveVariable::FaceVarying ), 5u );
    // Sizes follow the new number at once. With no variables on the object there is nothing else
    // to resize.
    points->setNumPoints( 7 );
    EXPECT_EQ( points->variableSize( PrimitiveVariable::Vertex ), 7u );
}

} // namespace
