/*
 * Checks how a curves primitive turns vertex counts, a basis and a periodic flag into segment
 * counts and primitive variable sizes. A table of hand-computed cases drives the size test, and
 * those sizes then decide whether a variable is valid. Other tests cover topologies that must be
 * refused, what the constructor keeps, and the part that basis and wrap play in equality and
 * hashing. The tests share only the constant table and a small helper for integer arrays.
 */
#include "TamrelScene/CurvesPrimitive.h"

#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace TamrelScene;
using Tamrel::CubicBasisf;

namespace
{

// Wraps a plain list in a new data object, so that topologies can be written inline in the tests.
Tamrel::IntVectorDataPtr ints( const std::vector<int> &v )
{
    return new Tamrel::IntVectorData( v );
}

// One row of the table below. The basis is held by reference, so the object it refers to must live
// as long as the row.
struct SizeCase
{
    const char *basisName;
    const CubicBasisf &basis;
    bool periodic;
    std::vector<int> verticesPerCurve;
    // Per curve.
    std::vector<std::size_t> segments;
    // Summed over all curves, unlike segments. For the open bezier row, 7 vertices give (7 - 4) /
    // 3 + 1 = 2 segments and so 3 segment ends; with its neighbours of 4 and 10 vertices the total
    // is 2 + 3 + 4 = 9.
    std::size_t varying;
};

// Worked out by hand from the segment rules: linear n - 1 (periodic n);
// cubic (n - 4) / step + 1 (periodic n / step); one varying value per
// segment end, the last end shared with the first on periodic curves.
const SizeCase g_sizeCases[] = {
    { "linear", CubicBasisf::linear(), false, { 2, 5 }, { 1, 4 }, 2 + 5 },
    { "linear", CubicBasisf::linear(), true, { 2, 5 }, { 2, 5 }, 2 + 5 },
    { "bezier", CubicBasisf::bezier(), false, { 4, 7, 10 }, { 1, 2, 3 }, 2 + 3 + 4 },
    { "bezier", CubicBasisf::bezier(), true, { 3, 6, 9 }, { 1, 2, 3 }, 1 + 2 + 3 },
    { "bSpline", CubicBasisf::bSpline(), false, { 4, 6 }, { 1, 3 }, 2 + 4 },
    { "bSpline", CubicBasisf::bSpline(), true, { 4, 6 }, { 4, 6 }, 4 + 6 },
    { "catmullRom", CubicBasisf::catmullRom(), false, { 5, 4 }, { 2, 1 }, 3 + 2 },
    { "catmullRom", CubicBasisf::catmullRom(), true, { 3, 8 }, { 3, 8 }, 3 + 8 },
};

TEST( CurvesPrimitiveTest, VariableSizesForEveryBasisAndWrap )
{
    for( const SizeCase &c : g_sizeCases )
    {
        // All rows run inside one test, so each expectation carries this label to show which row
        // failed.
        const std::string what = std::string( c.basisName ) + ( c.periodic ? " periodic" : " non-periodic" );
        CurvesPrimitivePtr curves = new CurvesPrimitive( ints( c.verticesPerCurve ), c.basis, c.periodic );
        std::size_t numVertices = 0;
        for( std::size_t i = 0; i < c.verticesPerCurve.size(); ++i )
        {
            EXPECT_EQ( curves->numSegments( i ), c.segments[i] ) << what << " curve " << i;
            numVertices += c.verticesPerCurve[i];
        }
        EXPECT_EQ( curves->numCurves(), c.verticesPerCurve.size() ) << what;
        EXPECT_EQ( curves->variableSize( PrimitiveVariable::Constant ), 1u ) << what;
        EXPECT_EQ( curves->variableSize( PrimitiveVariable::Uniform ), c.verticesPerCurve.size() ) << what;
        EXPECT_EQ( curves->variableSize( PrimitiveVariable::Vertex ), numVertices ) << what;
        EXPECT_EQ( curves->variableSize( PrimitiveVariable::Varying ), c.varying ) << what;
        // Curves have no separate face corners to count, so FaceVarying must give the same size as
        // Varying.
        EXPECT_EQ( curves->variableSize( PrimitiveVariable::FaceVarying ), c.varying ) << what;

        // The sizes decide validity.
        const PrimitiveVariable varying( PrimitiveVariable::Varying,
                                         new Tamrel::FloatVectorData( std::vector<float>( c.varying ) ) );
        // Declared as Varying but sized for the vertices. It is valid only where the two totals
        // coincide, as for the linear rows (7 and 7); the open bezier row has 21 vertices but 9
        // varying values.
        const PrimitiveVariable vertexSized( PrimitiveVariable::Varying,
                                             new Tamrel::FloatVectorData( std::vector<float>( numVertices ) ) );
        EXPECT_TRUE( curves->isPrimitiveVariableValid( varying ) ) << what;
        EXPECT_EQ( curves->isPrimitiveVariableValid( vertexSized ), numVertices == c.varying ) << what;
    }
}

TEST( CurvesPrimitiveTest, CurvesTooShortForTheirBasisAreRefused )
{
    struct Case
    {
        const char *what;
        const CubicBasisf &basis;
        bool periodic;
        int vertices;
    };
    const Case cases[] = {
        { "linear with one point", CubicBasisf::linear(), false, 1 },
        { "periodic linear with one point", CubicBasisf::linear(), true, 1 },
        { "bezier with three points", CubicBasisf::bezier(), false, 3 },
        { "periodic bSpline with two points", CubicBasisf::bSpline(), true, 2 },
        { "negative count", CubicBasisf::linear(), false, -2 },
    };
    for( const Case &c : cases )
    {
        // The first curve has 4 vertices, enough for every basis used here, and the bad count
        // comes second. A check that looked at the first curve alone would miss it.
        EXPECT_THROW( CurvesPrimitive( ints( { 4, c.vertices } ), c.basis, c.periodic ),
                      Tamrel::InvalidArgumentException )
            << c.what;
    }
    // The step divides in the cubic segment rule, so a step of 0 must be refused even though 4
    // vertices would satisfy the bezier matrix.
    EXPECT_THROW( CurvesPrimitive( ints( { 4 } ), CubicBasisf( CubicBasisf::bezier().matrix, 0 ) ),
                  Tamrel::InvalidArgumentException );

    CurvesPrimitivePtr curves = new CurvesPrimitive( ints( { 4 } ), CubicBasisf::bezier() );
    // A refused change must leave the old topology in place, as the next check shows: the count is
    // still 4.
    EXPECT_THROW( curves->setTopology( ints( { 2 } ), CubicBasisf::bezier(), false ),
                  Tamrel::InvalidArgumentException );
    EXPECT_EQ( curves->verticesPerCurve()->readable(), std::vector<int>{ 4 } );
    // There is one curve, so index 1 is the first one out of range.
    EXPECT_THROW( curves->numSegments( 1 ), Tamrel::InvalidArgumentException );
}

TEST( CurvesPrimitiveTest, ConstructorKeepsItsArgumentsAndPositions )
{
    Tamrel::V3fVectorDataPtr p = new Tamrel::V3fVectorData( std::vector<Imath::V3f>( 7, Imath::V3f( 0 ) ) );
    Tamrel::IntVectorDataPtr counts = ints( { 7 } );
    CurvesPrimitivePtr curves = new CurvesPrimitive( counts, CubicBasisf::bezier(), false, p );
    EXPECT_EQ( curves->basis(), CubicBasisf::bezier() );
    EXPECT_FALSE( curves->periodic() );
    EXPECT_EQ( curves->variables.at( "P" ).data, p );
    EXPECT_EQ( curves->variables.at( "P" ).interpolation, PrimitiveVariable::Vertex );
    // The primitive must have its own counts. A later edit by the caller would otherwise change
    // the topology behind the validation; 4 is also a legal bezier count, so nothing but the value
    // itself would show it.
    counts->writable()[0] = 4;
    EXPECT_EQ( curves->verticesPerCurve()->readable()[0], 7 );

    // No curves is a legal state, and the varying size is then an empty sum, 0.
    CurvesPrimitivePtr defaults = new CurvesPrimitive;
    EXPECT_EQ( defaults->basis(), CubicBasisf::linear() );
    EXPECT_EQ( defaults->numCurves(), 0u );
    EXPECT_EQ( defaults->variableSize( PrimitiveVariable::Varying ), 0u );
}

TEST( CurvesPrimitiveTest, BasisAndWrapTakePartInEqualityAndHash )
{
    const CurvesPrimitivePtr reference = new CurvesPrimitive( ints( { 4, 4 } ), CubicBasisf::bSpline(), false );
    // Each entry differs from the reference in one respect only: the basis, the periodic flag, or
    // one vertex count. A failure therefore points at the part left out of the comparison or the
    // hash.
    const CurvesPrimitivePtr others[] = {
        new CurvesPrimitive( ints( { 4, 4 } ), CubicBasisf::catmullRom(), false ),
        new CurvesPrimitive( ints( { 4, 4 } ), CubicBasisf::bSpline(), true ),
        new CurvesPrimitive( ints( { 4, 5 } ), CubicBasisf::bSpline(), false ),
    };
    for( const CurvesPrimitivePtr &o : others )
    {
        EXPECT_FALSE( o->isEqualTo( reference.get() ) );
        EXPECT_NE( o->hash(), reference->hash() );
    }
    CurvesPrimitivePtr copy = reference->copy();
    EXPECT_TRUE( copy->isEqualTo( reference.get() ) );
    // The copy must carry whatever the sizes are computed from: two open bSpline curves of 4
    // vertices have one segment each, so 2 + 2 = 4 varying values.
    EXPECT_EQ( copy->variableSize( PrimitiveVariable::Varying ),
               reference->variableSize( PrimitiveVariable::Varying ) );
}

} // namespace
