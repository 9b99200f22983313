#include "TamrelScene/MeshAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include "MessageCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <vector>

using namespace TamrelScene;

namespace
{

Tamrel::IntVectorDataPtr ints( const std::vector<int> &v )
{
    return new Tamrel::IntVectorData( v );
}

// A quad and a triangle with a face-varying variable holding each corner's
// own number, an indexed face-varying variable, and per-vertex and per-face
// variables that must not move.
MeshPrimitivePtr fixture()
{
    MeshPrimitivePtr mesh = new MeshPrimitive( ints( { 4, 3 } ), ints( { 0, 1, 2, 3, 3, 2, 4 } ), "catmullClark" );
    mesh->setCreases( ints( { 2 } ), ints( { 1, 2 } ), new Tamrel::FloatVectorData( { 3.0f } ) );
    mesh->variables["corner"] = PrimitiveVariable( PrimitiveVariable::FaceVarying,
                                                   new Tamrel::IntVectorData( { 10, 11, 12, 13, 20, 21, 22 } ) );
    mesh->variables["uv"] = PrimitiveVariable(
        PrimitiveVariable::FaceVarying,
        new Tamrel::V2fVectorData( { Imath::V2f( 0 ), Imath::V2f( 1 ), Imath::V2f( 2 ) }, Tamrel::GeometricData::UV ),
        ints( { 0, 1, 2, 0, 1, 2, 2 } ) );
    mesh->variables["P"] = PrimitiveVariable(
        PrimitiveVariable::Vertex, new Tamrel::V3fVectorData( { Imath::V3f( 0 ), Imath::V3f( 1 ), Imath::V3f( 2 ),
                                                                Imath::V3f( 3 ), Imath::V3f( 4 ) } ) );
    mesh->variables["faceId"] = PrimitiveVariable( PrimitiveVariable::Uniform, new Tamrel::IntVectorData( { 0, 1 } ) );
    return mesh;
}

TEST( MeshAlgoTest, ReverseWindingKeepsTheFirstCornerAndReordersFaceVaryings )
{
    MeshPrimitivePtr mesh = fixture();
    const MeshPrimitivePtr original = mesh->copy();
    MeshAlgo::reverseWinding( mesh.get() );

    EXPECT_EQ( mesh->verticesPerFace()->readable(), ( std::vector<int>{ 4, 3 } ) );
    EXPECT_EQ( mesh->vertexIds()->readable(), ( std::vector<int>{ 0, 3, 2, 1, 3, 4, 2 } ) );
    EXPECT_EQ( mesh->interpolation(), "catmullClark" );

    // Unindexed: the values move with their corners.
    EXPECT_EQ( static_cast<const Tamrel::IntVectorData *>( mesh->variables["corner"].data.get() )->readable(),
               ( std::vector<int>{ 10, 13, 12, 11, 20, 22, 21 } ) );

    // Indexed: only the indices move, the data stays as it was.
    const PrimitiveVariable &uv = mesh->variables["uv"];
    EXPECT_EQ( uv.indices->readable(), ( std::vector<int>{ 0, 0, 2, 1, 1, 2, 2 } ) );
    EXPECT_TRUE( uv.data->isEqualTo( original->variables["uv"].data.get() ) );
    EXPECT_EQ( static_cast<const Tamrel::V2fVectorData *>( uv.data.get() )->getInterpretation(),
               Tamrel::GeometricData::UV );

    // Each corner still sees the same vertex and the same values as before.
    const std::vector<int> &ids = mesh->vertexIds()->readable();
    const std::vector<int> &corners =
        static_cast<const Tamrel::IntVectorData *>( mesh->variables["corner"].data.get() )->readable();
    const std::vector<int> &originalIds = original->vertexIds()->readable();
    const std::vector<int> &originalCorners =
        static_cast<const Tamrel::IntVectorData *>( original->variables["corner"].data.get() )->readable();
    for( std::size_t i = 0; i < ids.size(); ++i )
    {
        bool found = false;
        for( std::size_t j = 0; j < originalIds.size(); ++j )
        {
            found = found || ( originalIds[j] == ids[i] && originalCorners[j] == corners[i] );
        }
        EXPECT_TRUE( found ) << "corner " << i;
    }

    // Vertex and face variables and creases are untouched.
    EXPECT_TRUE( mesh->variables["P"].data->isEqualTo( original->variables["P"].data.get() ) );
    EXPECT_TRUE( mesh->variables["faceId"].data->isEqualTo( original->variables["faceId"].data.get() ) );
    EXPECT_TRUE( mesh->creaseIds()->isEqualTo( original->creaseIds() ) );

    EXPECT_TRUE( mesh->arePrimitiveVariablesValid() );
}

TEST( MeshAlgoTest, ReversingTwiceRestoresTheMesh )
{
    MeshPrimitivePtr mesh = fixture();
    const MeshPrimitivePtr original = mesh->copy();
    MeshAlgo::reverseWinding( mesh.get() );
    EXPECT_FALSE( mesh->isEqualTo( original.get() ) );
    MeshAlgo::reverseWinding( mesh.get() );
    EXPECT_TRUE( mesh->isEqualTo( original.get() ) );
}

TEST( MeshAlgoTest, DegenerateFacesAndEmptyMeshes )
{
    // Faces of one and two corners are reversed as well as they can be.
    MeshPrimitivePtr mesh = new MeshPrimitive( ints( { 1, 2, 0, 3 } ), ints( { 5, 0, 1, 2, 3, 4 } ) );
    MeshAlgo::reverseWinding( mesh.get() );
    EXPECT_EQ( mesh->vertexIds()->readable(), ( std::vector<int>{ 5, 0, 1, 2, 4, 3 } ) );

    MeshPrimitivePtr empty = new MeshPrimitive;
    MeshAlgo::reverseWinding( empty.get() );
    EXPECT_EQ( empty->numFaces(), 0u );
}

TEST( MeshAlgoTest, FailuresLeaveTheMeshUnchanged )
{
    // A cancelled canceller stops the work before anything changes.
    {
        MeshPrimitivePtr mesh = fixture();
        const MeshPrimitivePtr original = mesh->copy();
        Tamrel::Canceller canceller;
        canceller.cancel();
        EXPECT_THROW( MeshAlgo::reverseWinding( mesh.get(), &canceller ), Tamrel::Cancelled );
        EXPECT_TRUE( mesh->isEqualTo( original.get() ) );
    }

    EXPECT_THROW( MeshAlgo::reverseWinding( nullptr ), Tamrel::InvalidArgumentException );
}

TEST( MeshAlgoTest, FaceVaryingVariablesOfAnotherSizeAreRemovedAndTheRestReversed )
{
    // A face-varying variable of the wrong size (damaged, or several values
    // per corner) cannot follow the faces. It goes, with a warning naming
    // it; the mesh and its other variables come out as they do without it.
    MeshPrimitivePtr expected = fixture();
    MeshAlgo::reverseWinding( expected.get() );

    const std::pair<const char *, PrimitiveVariable> bad[] = {
        { "short data", PrimitiveVariable( PrimitiveVariable::FaceVarying, new Tamrel::FloatVectorData( { 1, 2 } ) ) },
        { "two per corner", PrimitiveVariable( PrimitiveVariable::FaceVarying,
                                               new Tamrel::FloatVectorData( std::vector<float>( 14 ) ) ) },
        { "short indices",
          PrimitiveVariable( PrimitiveVariable::FaceVarying, new Tamrel::FloatVectorData( { 1 } ), ints( { 0, 0 } ) ) },
        { "scalar", PrimitiveVariable( PrimitiveVariable::FaceVarying, new Tamrel::FloatData( 1 ) ) },
    };
    for( const auto &[name, variable] : bad )
    {
        MeshPrimitivePtr mesh = fixture();
        mesh->variables[name] = variable;
        TestSupport::MessageCapture messages;
        MeshAlgo::reverseWinding( mesh.get() );
        const std::vector<std::string> warnings = messages.warnings( "MeshAlgo::reverseWinding" );
        ASSERT_EQ( warnings.size(), 1u ) << name;
        EXPECT_NE( warnings[0].find( name ), std::string::npos ) << warnings[0];
        EXPECT_TRUE( mesh->isEqualTo( expected.get() ) ) << name;
    }
}

} // namespace
