/*
 * Checks blending of two objects by a factor x, where 0 gives the first, 1 gives the second and
 * values outside that range extrapolate. Simple data is checked first, then arrays, compounds and
 * whole primitives and cameras, whose parts are blended in turn. The common rule is that both
 * sides must have the same class and layout: where they differ the result is null, not an
 * exception or a partial blend. Texts cannot be blended on their own, but inside a container they
 * are taken from the first side. The results are new objects, and the inputs stay as they were.
 */
#include "TamrelScene/Interpolation.h"

#include "TamrelScene/Camera.h"
#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SpherePrimitive.h"

#include "Tamrel/CompoundData.h"
#include "Tamrel/CompoundObject.h"
#include "Tamrel/TypedData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace TamrelScene;

namespace
{

// Builds integer data from a list, for the counts, ids and indices in the tests below.
Tamrel::IntVectorDataPtr ints( const std::vector<int> &v )
{
    return new Tamrel::IntVectorData( v );
}

// Blends two data objects and returns the value, after checking that the result has the class
// asked for and the same type id as the first input. On failure it records the error and returns a
// default value, so the calling test goes on instead of dereferencing null. Neither input may be
// null, because the type id of a is read every time.
template<typename DataType>
typename DataType::ValueType blended( const Tamrel::Data *a, const Tamrel::Data *b, double x )
{
    Tamrel::ObjectPtr r = Interpolation::linear( a, b, x );
    const DataType *d = Tamrel::runTimeCast<const DataType>( r.get() );
    EXPECT_NE( d, nullptr ) << a->typeName();
    // A null result is mapped to the invalid type id, so that a refused blend fails this check
    // instead of crashing it.
    EXPECT_EQ( r ? r->typeId() : Tamrel::InvalidTypeId, a->typeId() );
    return d ? d->readable() : typename DataType::ValueType();
}

TEST( InterpolationTest, NumericDataBlendsLinearly )
{
    Tamrel::FloatDataPtr f0 = new Tamrel::FloatData( 1.0f ), f1 = new Tamrel::FloatData( 3.0f );
    // 1 + 0.25 * (3 - 1) = 1.5.
    EXPECT_FLOAT_EQ( blended<Tamrel::FloatData>( f0.get(), f1.get(), 0.25 ), 1.5f );
    // The ends are exact.
    Tamrel::DoubleDataPtr d0 = new Tamrel::DoubleData( 0.1 ), d1 = new Tamrel::DoubleData( 0.7 );
    // Compared exactly on purpose. A formula such as a + (b - a) * x can miss the second value by
    // a rounding step when x is 1.
    EXPECT_EQ( blended<Tamrel::DoubleData>( d0.get(), d1.get(), 0.0 ), 0.1 );
    EXPECT_EQ( blended<Tamrel::DoubleData>( d0.get(), d1.get(), 1.0 ), 0.7 );

    Tamrel::HalfDataPtr h0 = new Tamrel::HalfData( half( 1.0f ) ), h1 = new Tamrel::HalfData( half( 2.0f ) );
    EXPECT_EQ( float( blended<Tamrel::HalfData>( h0.get(), h1.get(), 0.5 ) ), 1.5f );

    Tamrel::V3fDataPtr v0 = new Tamrel::V3fData( Imath::V3f( 0, 10, -2 ), Tamrel::GeometricData::Normal );
    Tamrel::V3fDataPtr v1 = new Tamrel::V3fData( Imath::V3f( 4, 20, 2 ), Tamrel::GeometricData::Normal );
    // Calls the blend directly because the interpretation is checked as well, and blended() hands
    // back only the value. Both inputs are normals, so the result must still be marked as a
    // normal.
    Tamrel::ObjectPtr v = Interpolation::linear( v0.get(), v1.get(), 0.5 );
    const Tamrel::V3fData *vd = Tamrel::runTimeCast<const Tamrel::V3fData>( v.get() );
    ASSERT_NE( vd, nullptr );
    EXPECT_EQ( vd->readable(), Imath::V3f( 2, 15, 0 ) );
    EXPECT_EQ( vd->getInterpretation(), Tamrel::GeometricData::Normal );

    Tamrel::M44dDataPtr m0 = new Tamrel::M44dData( Imath::M44d().setTranslation( Imath::V3d( 0, 0, 0 ) ) );
    Tamrel::M44dDataPtr m1 = new Tamrel::M44dData( Imath::M44d().setTranslation( Imath::V3d( 2, 4, 6 ) ) );
    // The matrices differ only in their translation, so halfway must be the plain midpoint of the
    // two translations.
    EXPECT_EQ( blended<Tamrel::M44dData>( m0.get(), m1.get(), 0.5 ),
               Imath::M44d().setTranslation( Imath::V3d( 1, 2, 3 ) ) );

    Tamrel::Color4fDataPtr c0 = new Tamrel::Color4fData( Imath::Color4f( 0, 0, 0, 0 ) );
    Tamrel::Color4fDataPtr c1 = new Tamrel::Color4fData( Imath::Color4f( 1, 2, 3, 4 ) );
    EXPECT_EQ( blended<Tamrel::Color4fData>( c0.get(), c1.get(), 0.5 ), Imath::Color4f( 0.5f, 1, 1.5f, 2 ) );

    Tamrel::Box3fDataPtr b0 = new Tamrel::Box3fData( Imath::Box3f( Imath::V3f( 0 ), Imath::V3f( 1 ) ) );
    Tamrel::Box3fDataPtr b1 = new Tamrel::Box3fData( Imath::Box3f( Imath::V3f( 2 ), Imath::V3f( 5 ) ) );
    // The corners blend separately: the minimum goes from 0 to 2 and gives 1, the maximum from 1
    // to 5 and gives 3.
    EXPECT_EQ( blended<Tamrel::Box3fData>( b0.get(), b1.get(), 0.5 ),
               Imath::Box3f( Imath::V3f( 1 ), Imath::V3f( 3 ) ) );
}

TEST( InterpolationTest, IntegersRoundAndStayInRange )
{
    Tamrel::IntDataPtr i0 = new Tamrel::IntData( 0 ), i1 = new Tamrel::IntData( 3 );
    EXPECT_EQ( blended<Tamrel::IntData>( i0.get(), i1.get(), 0.5 ), 2 ); // 1.5 rounds away from zero
    // 0.4 * 3 = 1.2, which rounds down to 1; together with the line above this rules out both
    // truncation and always rounding up.
    EXPECT_EQ( blended<Tamrel::IntData>( i0.get(), i1.get(), 0.4 ), 1 );

    // Unsigned values blend downwards without wrapping round, and
    // extrapolation stops at the type's limits.
    Tamrel::UIntDataPtr u0 = new Tamrel::UIntData( 10 ), u1 = new Tamrel::UIntData( 0 );
    // The difference 0 - 10 is not representable in an unsigned type, so the arithmetic must not
    // be done in it. At 0.5 the result is 5; at 2.0 it would be -10 and is held at 0.
    EXPECT_EQ( blended<Tamrel::UIntData>( u0.get(), u1.get(), 0.5 ), 5u );
    EXPECT_EQ( blended<Tamrel::UIntData>( u0.get(), u1.get(), 2.0 ), 0u );
    Tamrel::UCharDataPtr c0 = new Tamrel::UCharData( 200 ), c1 = new Tamrel::UCharData( 250 );
    // 200 + 3 * 50 = 350, which is held at 255 rather than wrapping round to 94.
    EXPECT_EQ( blended<Tamrel::UCharData>( c0.get(), c1.get(), 3.0 ), 255 );

    // The blend would land 40 above the largest value. That largest value itself rounds up to 2^63
    // as a double, which does not fit back into the integer, so the limit has to be applied before
    // converting.
    Tamrel::Int64DataPtr l0 = new Tamrel::Int64Data( std::numeric_limits<std::int64_t>::max() - 10 );
    Tamrel::Int64DataPtr l1 = new Tamrel::Int64Data( std::numeric_limits<std::int64_t>::max() );
    EXPECT_EQ( blended<Tamrel::Int64Data>( l0.get(), l1.get(), 5.0 ), std::numeric_limits<std::int64_t>::max() );

    Tamrel::V2iVectorDataPtr v0 = new Tamrel::V2iVectorData( { Imath::V2i( 0, 0 ), Imath::V2i( 10, -10 ) } );
    Tamrel::V2iVectorDataPtr v1 = new Tamrel::V2iVectorData( { Imath::V2i( 1, 3 ), Imath::V2i( 20, -20 ) } );
    // Rounding applies to each component: 0.5 becomes 1 and 1.5 becomes 2, while the second
    // element blends to 15 and -15 without rounding.
    EXPECT_EQ( blended<Tamrel::V2iVectorData>( v0.get(), v1.get(), 0.5 ),
               ( std::vector<Imath::V2i>{ Imath::V2i( 1, 2 ), Imath::V2i( 15, -15 ) } ) );
}

TEST( InterpolationTest, VectorsBlendElementwiseAndQuaternionsBySlerp )
{
    Tamrel::FloatVectorDataPtr a = new Tamrel::FloatVectorData( { 0, 1, 2 } );
    Tamrel::FloatVectorDataPtr b = new Tamrel::FloatVectorData( { 2, 1, 0 } );
    // Each position blends with its partner: 0 with 2, 1 with 1 and 2 with 0, all giving 1
    // halfway.
    EXPECT_EQ( blended<Tamrel::FloatVectorData>( a.get(), b.get(), 0.5 ), ( std::vector<float>{ 1, 1, 1 } ) );

    // A quarter turn and a half turn about z: halfway is three eighths.
    const Imath::Quatf q0 = Imath::Quatf().setAxisAngle( Imath::V3f( 0, 0, 1 ), float( M_PI / 2 ) );
    const Imath::Quatf q1 = Imath::Quatf().setAxisAngle( Imath::V3f( 0, 0, 1 ), float( M_PI ) );
    Tamrel::QuatfVectorDataPtr qa = new Tamrel::QuatfVectorData( { q0 } );
    Tamrel::QuatfVectorDataPtr qb = new Tamrel::QuatfVectorData( { q1 } );
    const Imath::Quatf q = blended<Tamrel::QuatfVectorData>( qa.get(), qb.get(), 0.5 ).at( 0 );
    const Imath::Quatf expected = Imath::Quatf().setAxisAngle( Imath::V3f( 0, 0, 1 ), float( 3 * M_PI / 4 ) );
    // Quaternions store half the angle, so the expected parts are cos(3 pi / 8), about 0.383, and
    // sin(3 pi / 8), about 0.924.
    EXPECT_NEAR( q.r, expected.r, 1e-5 );
    EXPECT_NEAR( q.v.z, expected.v.z, 1e-5 );
    // Distinguishes a slerp from a plain componentwise blend: the inputs lie 45 degrees apart as
    // quaternions, so their simple midpoint would have a length of only about 0.924.
    EXPECT_NEAR( q.length(), 1.0f, 1e-5 );

    // The opposite sign of the same rotation takes the short way.
    Tamrel::QuatdDataPtr qd0 = new Tamrel::QuatdData( Imath::Quatd( 1, 0, 0, 0 ) );
    // A negated quaternion is the same rotation but has a negative dot product with the identity.
    // Without a sign flip the blend would go the long way round instead of stopping at half of
    // 0.2.
    Tamrel::QuatdDataPtr qd1 = new Tamrel::QuatdData( -Imath::Quatd().setAxisAngle( Imath::V3d( 1, 0, 0 ), 0.2 ) );
    // This local hides the half number type for the rest of the test body.
    const Imath::Quatd half = blended<Tamrel::QuatdData>( qd0.get(), qd1.get(), 0.5 );
    EXPECT_NEAR( std::abs( half.angle() ), 0.1, 1e-9 );
}

TEST( InterpolationTest, WhatCannotBeBlendedGivesNull )
{
    Tamrel::FloatVectorDataPtr three = new Tamrel::FloatVectorData( { 0, 1, 2 } );
    Tamrel::FloatVectorDataPtr two = new Tamrel::FloatVectorData( { 0, 1 } );
    Tamrel::DoubleVectorDataPtr doubles = new Tamrel::DoubleVectorData( { 0, 1, 2 } );
    Tamrel::StringDataPtr s0 = new Tamrel::StringData( "a" ), s1 = new Tamrel::StringData( "b" );
    Tamrel::BoolDataPtr bool0 = new Tamrel::BoolData( false ), bool1 = new Tamrel::BoolData( true );
    Tamrel::V3fVectorDataPtr points = new Tamrel::V3fVectorData( std::vector<Imath::V3f>( 3, Imath::V3f( 0 ) ) );
    // Same length and same values as the points above, so the class is the only thing that can
    // make this pair fail.
    Tamrel::V3fVectorDataBasePtr plain = new Tamrel::V3fVectorDataBase( std::vector<Imath::V3f>( 3, Imath::V3f( 0 ) ) );

    // The pairs hold raw pointers and own nothing; the smart pointers above must stay in scope
    // while the loop runs.
    const std::pair<const Tamrel::Object *, const Tamrel::Object *> cases[] = {
        { three.get(), two.get() },     // different lengths
        { three.get(), doubles.get() }, // different classes
        { points.get(), plain.get() },  // geometric and plain typed data
        { s0.get(), s1.get() },         // texts
        { bool0.get(), bool1.get() },   // flags
        { nullptr, three.get() },       { three.get(), nullptr }, { nullptr, nullptr },
    };
    for( const auto &[a, b] : cases )
    {
        // The pairs include nulls on either side, hence the guards around the type names in the
        // message.
        EXPECT_FALSE( Interpolation::linear( a, b, 0.5 ) )
            << ( a ? a->typeName() : "null" ) << " / " << ( b ? b->typeName() : "null" );
    }
}

TEST( InterpolationTest, CompoundsBlendMemberwiseTakingTextsFromTheFirst )
{
    Tamrel::CompoundDataPtr a = new Tamrel::CompoundData;
    a->writable()["f"] = new Tamrel::FloatData( 0 );
    a->writable()["s"] = new Tamrel::StringData( "first" );
    Tamrel::CompoundDataPtr nested = new Tamrel::CompoundData;
    nested->writable()["i"] = new Tamrel::IntData( 10 );
    a->writable()["nested"] = nested;
    // Copied from a so that the member names and classes match. The copy has to be deep, since its
    // members are edited next while a must keep its own values.
    Tamrel::CompoundDataPtr b = a->copy();
    b->member<Tamrel::FloatData>( "f" )->writable() = 10;
    b->member<Tamrel::StringData>( "s" )->writable() = "second";
    b->member<Tamrel::CompoundData>( "nested" )->member<Tamrel::IntData>( "i" )->writable() = 20;

    // With x = 0.3 the float gives 0 + 0.3 * 10 = 3 and the nested integer 10 + 0.3 * 10 = 13,
    // which shows that the blend descends into nested compounds. A string has no in-between value,
    // so it comes from a.
    Tamrel::CompoundDataPtr r =
        Tamrel::runTimeCast<Tamrel::CompoundData>( Interpolation::linear( a.get(), b.get(), 0.3 ) );
    ASSERT_TRUE( r );
    EXPECT_FLOAT_EQ( r->member<Tamrel::FloatData>( "f" )->readable(), 3.0f );
    EXPECT_EQ( r->member<Tamrel::StringData>( "s" )->readable(), "first" );
    EXPECT_EQ( r->member<Tamrel::CompoundData>( "nested" )->member<Tamrel::IntData>( "i" )->readable(), 13 );
    // A new object: the inputs are untouched and not shared.
    EXPECT_NE( r->member<Tamrel::StringData>( "s" ), a->member<Tamrel::StringData>( "s" ) );
    EXPECT_EQ( a->member<Tamrel::FloatData>( "f" )->readable(), 0.0f );

    // Different member names, or a member changing class, cannot blend.
    Tamrel::CompoundDataPtr renamed = b->copy();
    // Moves the float from f to g. The number of members and their classes stay the same, so
    // comparing sizes alone would not notice the change.
    renamed->writable()["g"] = renamed->writable()["f"];
    renamed->writable().erase( "f" );
    EXPECT_FALSE( Interpolation::linear( a.get(), renamed.get(), 0.5 ) );
    Tamrel::CompoundDataPtr retyped = b->copy();
    // Taking a text from the first side applies only when both sides hold a text. Here one side
    // has a string and the other an integer, so the whole compound is refused.
    retyped->writable()["s"] = new Tamrel::IntData( 1 );
    EXPECT_FALSE( Interpolation::linear( a.get(), retyped.get(), 0.5 ) );

    // Compound objects the same way, with objects of any class inside.
    Tamrel::CompoundObjectPtr oa = new Tamrel::CompoundObject;
    oa->members()["d"] = new Tamrel::DoubleData( 1 );
    // Members need not be data. The sphere is blended as an object in its own right, its radius
    // going from 1 and 3 to 2.
    oa->members()["sphere"] = new SpherePrimitive( 1 );
    Tamrel::CompoundObjectPtr ob = new Tamrel::CompoundObject;
    ob->members()["d"] = new Tamrel::DoubleData( 3 );
    ob->members()["sphere"] = new SpherePrimitive( 3 );
    Tamrel::CompoundObjectPtr ro =
        Tamrel::runTimeCast<Tamrel::CompoundObject>( Interpolation::linear( oa.get(), ob.get(), 0.5 ) );
    ASSERT_TRUE( ro );
    EXPECT_EQ( ro->member<Tamrel::DoubleData>( "d" )->readable(), 2.0 );
    EXPECT_EQ( ro->member<SpherePrimitive>( "sphere" )->radius(), 2.0f );
}

// Builds two triangles over four vertices, sharing the edge from 1 to 2, which is also the crease.
// The offset changes only values: the sharpness, the positions, the first uv and the label. Any
// two meshes made here therefore have the same layout and can be blended.
MeshPrimitivePtr animatedMesh( float offset )
{
    MeshPrimitivePtr mesh = new MeshPrimitive( ints( { 3, 3 } ), ints( { 0, 1, 2, 2, 1, 3 } ), "catmullClark" );
    mesh->setCreases( ints( { 2 } ), ints( { 1, 2 } ), new Tamrel::FloatVectorData( { offset } ) );
    mesh->variables["P"] = PrimitiveVariable(
        PrimitiveVariable::Vertex,
        new Tamrel::V3fVectorData( std::vector<Imath::V3f>( 4, Imath::V3f( offset ) ), Tamrel::GeometricData::Point ) );
    // Two uv values shared by the six face corners through indices, so the tests can tell indexed
    // from expanded storage.
    mesh->variables["uv"] = PrimitiveVariable( PrimitiveVariable::FaceVarying,
                                               new Tamrel::V2fVectorData( { Imath::V2f( offset ), Imath::V2f( 1 ) } ),
                                               ints( { 0, 1, 0, 1, 0, 1 } ) );
    mesh->variables["label"] =
        PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::StringData( offset == 0 ? "start" : "end" ) );
    return mesh;
}

TEST( InterpolationTest, MeshesWithTheSameLayoutBlendVariableByVariable )
{
    MeshPrimitivePtr a = animatedMesh( 0 );
    MeshPrimitivePtr b = animatedMesh( 4 );
    MeshPrimitivePtr r = Tamrel::runTimeCast<MeshPrimitive>( Interpolation::linear( a.get(), b.get(), 0.25 ) );
    ASSERT_TRUE( r );
    EXPECT_TRUE( r->vertexIds()->isEqualTo( a->vertexIds() ) );
    EXPECT_EQ( r->interpolation(), "catmullClark" );
    // Crease sharpness is a value, not topology, so it blends as well: 0 to 4 at 0.25 gives 1. The
    // crease ids have to match.
    EXPECT_EQ( r->creaseSharpnesses()->readable(), std::vector<float>{ 1.0f } );

    const Tamrel::V3fVectorData *p = r->variableData<Tamrel::V3fVectorData>( "P", PrimitiveVariable::Vertex );
    ASSERT_NE( p, nullptr );
    EXPECT_EQ( p->readable(), std::vector<Imath::V3f>( 4, Imath::V3f( 1 ) ) );
    EXPECT_EQ( p->getInterpretation(), Tamrel::GeometricData::Point );
    // Indices must be equal on both sides and are carried over, while only the indexed values
    // blend. The first uv goes from 0 to 4 and gives 1 at 0.25.
    const PrimitiveVariable &uv = r->variables.at( "uv" );
    EXPECT_EQ( uv.interpolation, PrimitiveVariable::FaceVarying );
    EXPECT_TRUE( uv.indices->isEqualTo( a->variables.at( "uv" ).indices.get() ) );
    EXPECT_EQ( static_cast<const Tamrel::V2fVectorData *>( uv.data.get() )->readable()[0], Imath::V2f( 1 ) );
    // The label differs between the meshes, yet it must not block the blend; as in compounds, the
    // first side's text is kept.
    EXPECT_EQ( r->variableData<Tamrel::StringData>( "label" )->readable(), "start" );
    EXPECT_TRUE( r->arePrimitiveVariablesValid() );
}

TEST( InterpolationTest, PrimitivesThatDifferInTopologyOrLayoutGiveNull )
{
    const MeshPrimitivePtr a = animatedMesh( 0 );
    using Change = void ( * )( MeshPrimitive * );
    // Each entry changes one aspect of a mesh that would otherwise blend, and its name is printed
    // if the blend is not refused. The changes are plain function pointers, so these lambdas
    // cannot capture anything.
    const std::pair<const char *, Change> changes[] = {
        { "vertex ids",
          []( MeshPrimitive *m ) {
              m->setVertexIds( ints( { 0, 1, 2, 2, 1, 0 } ) );
          } },
        { "interpolation", []( MeshPrimitive *m ) { m->setInterpolation( "linear" ); } },
        { "crease ids",
          []( MeshPrimitive *m ) {
              // The sharpness stays at 4, the value animatedMesh( 4 ) already has, so the crease
              // ids are the only difference.
              m->setCreases( ints( { 2 } ), ints( { 0, 1 } ), new Tamrel::FloatVectorData( { 4.0f } ) );
          } },
        { "extra variable", []( MeshPrimitive *m )
          { m->variables["w"] = PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::FloatData( 1 ) ); } },
        { "variable interpolation",
          []( MeshPrimitive *m ) { m->variables["P"].interpolation = PrimitiveVariable::Varying; } },
        { "indices",
          []( MeshPrimitive *m ) {
              // As many indices as before and all still within the two uv values; only the first
              // one differs.
              m->variables["uv"].indices = ints( { 1, 1, 0, 1, 0, 1 } );
          } },
        { "indices dropped",
          []( MeshPrimitive *m ) {
              // The expanded data gives every face corner the same uv as before, but stored as six
              // values without indices. Equal meaning is not enough: the storage has to match.
              m->variables["uv"] =
                  PrimitiveVariable( PrimitiveVariable::FaceVarying, m->variables["uv"].expandedData() );
          } },
        { "variable length", []( MeshPrimitive *m )
          { m->variables["P"].data = new Tamrel::V3fVectorData( std::vector<Imath::V3f>( 5, Imath::V3f( 0 ) ) ); } },
    };
    for( const auto &[what, change] : changes )
    {
        // A fresh mesh for each change, so that changes do not add up from one case to the next.
        MeshPrimitivePtr b = animatedMesh( 4 );
        change( b.get() );
        EXPECT_FALSE( Interpolation::linear( a.get(), b.get(), 0.5 ) ) << what;
    }

    CurvesPrimitivePtr linear = new CurvesPrimitive( ints( { 4 } ), Tamrel::CubicBasisf::linear() );
    CurvesPrimitivePtr bSpline = new CurvesPrimitive( ints( { 4 } ), Tamrel::CubicBasisf::bSpline() );
    CurvesPrimitivePtr periodic = new CurvesPrimitive( ints( { 4 } ), Tamrel::CubicBasisf::linear(), true );
    EXPECT_FALSE( Interpolation::linear( linear.get(), bSpline.get(), 0.5 ) );
    EXPECT_FALSE( Interpolation::linear( linear.get(), periodic.get(), 0.5 ) );
    // The counterpart to the two refusals above: with the same basis and wrap the blend succeeds,
    // so the refusals were not caused by the vertex counts or by curves as such.
    EXPECT_TRUE( Interpolation::linear( linear.get(), linear->copy().get(), 0.5 ) );

    PointsPrimitivePtr p2 = new PointsPrimitive( 2 ), p3 = new PointsPrimitive( 3 );
    EXPECT_FALSE( Interpolation::linear( p2.get(), p3.get(), 0.5 ) );
    // Primitives of different classes never blend, whatever data they hold.
    EXPECT_FALSE( Interpolation::linear( p2.get(), a.get(), 0.5 ) );
}

TEST( InterpolationTest, CurvesPointsSpheresAndCameras )
{
    Tamrel::V3fVectorDataPtr p0 = new Tamrel::V3fVectorData( { Imath::V3f( 0 ), Imath::V3f( 2 ) } );
    Tamrel::V3fVectorDataPtr p1 = new Tamrel::V3fVectorData( { Imath::V3f( 2 ), Imath::V3f( 4 ) } );
    CurvesPrimitivePtr c0 = new CurvesPrimitive( ints( { 2 } ), Tamrel::CubicBasisf::linear(), false, p0 );
    CurvesPrimitivePtr c1 = new CurvesPrimitive( ints( { 2 } ), Tamrel::CubicBasisf::linear(), false, p1 );
    CurvesPrimitivePtr c = Tamrel::runTimeCast<CurvesPrimitive>( Interpolation::linear( c0.get(), c1.get(), 0.5 ) );
    ASSERT_TRUE( c );
    EXPECT_EQ( c->variableData<Tamrel::V3fVectorData>( "P" )->readable(),
               ( std::vector<Imath::V3f>{ Imath::V3f( 1 ), Imath::V3f( 3 ) } ) );

    // At x = 1 the result must equal the second primitive as a whole, not only in its positions.
    PointsPrimitivePtr pts0 = new PointsPrimitive( p0 ), pts1 = new PointsPrimitive( p1 );
    PointsPrimitivePtr pts =
        Tamrel::runTimeCast<PointsPrimitive>( Interpolation::linear( pts0.get(), pts1.get(), 1.0 ) );
    ASSERT_TRUE( pts );
    EXPECT_EQ( pts->getNumPoints(), 2u );
    EXPECT_TRUE( pts->isEqualTo( pts1.get() ) );

    // The arguments are the radius, the lower and upper z cuts and the sweep angle. Halfway these
    // give 2, -0.5, 0.5 and 180.
    SpherePrimitivePtr s0 = new SpherePrimitive( 1, -1, 0, 90 ), s1 = new SpherePrimitive( 3, 0, 1, 270 );
    SpherePrimitivePtr s = Tamrel::runTimeCast<SpherePrimitive>( Interpolation::linear( s0.get(), s1.get(), 0.5 ) );
    ASSERT_TRUE( s );
    EXPECT_EQ( s->radius(), 2.0f );
    EXPECT_EQ( s->zMin(), -0.5f );
    EXPECT_EQ( s->zMax(), 0.5f );
    EXPECT_EQ( s->thetaMax(), 180.0f );
    // Extrapolating the cuts out of their range cannot make a sphere.
    EXPECT_FALSE( Interpolation::linear( s0.get(), s1.get(), 3.0 ) );

    CameraPtr cam0 = new Camera, cam1 = new Camera;
    cam0->setFocalLength( 20 );
    cam1->setFocalLength( 40 );
    // Set on both cameras although it equals the default, because a parameter blends only if both
    // sides store it.
    cam0->setProjection( "perspective" );
    cam1->setProjection( "orthographic" );
    CameraPtr cam = Tamrel::runTimeCast<Camera>( Interpolation::linear( cam0.get(), cam1.get(), 0.5 ) );
    ASSERT_TRUE( cam );
    EXPECT_EQ( cam->getFocalLength(), 30.0f );
    EXPECT_EQ( cam->getProjection(), "perspective" );
    // A parameter only one side has cannot blend.
    cam1->setFStop( 2 );
    // cam0 stores no f-stop. The default its getter would return is not used to fill the gap, so
    // the two parameter sets do not match.
    EXPECT_FALSE( Interpolation::linear( cam0.get(), cam1.get(), 0.5 ) );
}

} // namespace
