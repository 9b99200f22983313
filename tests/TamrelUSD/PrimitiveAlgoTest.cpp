/*
 * Checks the conversion between host primitive variables and USD attributes and primvars in both
 * directions. The writing tests author on a fresh in-memory stage and inspect it through USD's own
 * API, the reading tests mostly take prims from one stage shared by their suite, and the later
 * tests send data both ways and compare. Messages are caught by a MessageCapture, which has to
 * exist before the call it observes, and USD's own errors by a TfErrorMark in the same way. Where
 * indices are involved, USD's flattened value often serves as the reference that the host's
 * expansion must match.
 */
#include "TamrelUSD/PrimitiveAlgo.h"

#include "MessageCapture.h"
#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/ObjectAlgo.h"
#include "UsdTestAssets.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/PointsPrimitive.h"

#include <pxr/base/tf/errorMark.h>
#include <pxr/base/vt/types.h>
#include <pxr/usd/sdf/attributeSpec.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/primSpec.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/points.h>
#include <pxr/usd/usdGeom/sphere.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// USD keeps its classes in a namespace whose real name depends on how USD was built. This macro
// brings them into scope, which is why UsdPrim, TfToken and the others stand unqualified below.
PXR_NAMESPACE_USING_DIRECTIVE

using Tamrel::GeometricData;
using TamrelScene::PrimitiveVariable;

namespace
{

using TestSupport::MessageCapture;

// True when exactly these warnings of this unit were emitted, in order.
void expectWarnings( const MessageCapture &capture, const std::vector<std::string> &expected )
{
    // Compares the whole list, so an extra message, a missing one or a changed order fails as much
    // as a wrong text. An empty `expected` would demand silence.
    EXPECT_EQ( capture.texts(), expected );
    // The comparison above sees texts alone, so level and context are checked per message. A test
    // that expects messages from another context, such as ConstantDisplayColourOfTwoIsRefused,
    // can't use this helper and compares the texts itself.
    for( const MessageCapture::Message &message : capture.messages() )
    {
        EXPECT_EQ( message.level, Tamrel::MessageLevel::Warning ) << message.text;
        EXPECT_EQ( message.context, "TamrelUSD::PrimitiveAlgo" ) << message.text;
    }
}

// Holds `expected`, which the tests make on the spot.
bool equalData( const Tamrel::DataPtr &actual, const Tamrel::DataPtr &expected )
{
    // A null `actual` gives false instead of a call through a null pointer, so a variable that was
    // read without data shows up as an ordinary test failure.
    return actual && actual->isEqualTo( expected.get() );
}

Tamrel::IntVectorDataPtr indices( const std::vector<int> &values )
{
    return new Tamrel::IntVectorData( values );
}

// The interpretation defaults to None because the schema attributes have a fixed type of their
// own. It matters once the data becomes a plain primvar, where Point makes a point3f[] as
// NameRulesBelongToTheirEntry shows, and in round trips, which compare against data that was read
// with an interpretation set.
Tamrel::V3fVectorDataPtr v3fs( const std::vector<Imath::V3f> &values,
                               GeometricData::Interpretation interpretation = GeometricData::None )
{
    return new Tamrel::V3fVectorData( values, interpretation );
}

// Reads through the point-based entry, which gathers the schema attributes as well as the
// primvars. The default time code asks USD for default values and passes over time samples, so a
// test that wrote samples has to give the time. No canceller is passed, and the returned primitive
// holds just what the read stored, which lets tests compare the complete list of names.
TamrelScene::PointsPrimitivePtr readPointBased( const UsdPrim &prim, UsdTimeCode time = UsdTimeCode::Default() )
{
    TamrelScene::PointsPrimitivePtr primitive = new TamrelScene::PointsPrimitive();
    TamrelUSD::PrimitiveAlgo::readPrimitiveVariables( UsdGeomPointBased( prim ), time, primitive.get() );
    return primitive;
}

// Lists properties that have an opinion in a layer. The built-in properties of the schema don't
// count until something authors them, so a newly defined mesh gives an empty list, and even an
// attribute that was declared without a value would show up. That makes it a stricter test than
// asking whether an attribute has a value.
std::vector<std::string> authoredPropertyNames( const UsdPrim &prim )
{
    std::vector<std::string> names;
    for( const UsdProperty &property : prim.GetAuthoredProperties() )
    {
        names.push_back( property.GetName().GetString() );
    }
    return names;
}

//////////////////////////////////////////////////////////////////////////
// Interpolations
//////////////////////////////////////////////////////////////////////////

TEST( PrimitiveAlgoTest, InterpolationsBothWays )
{
    // Pairs that must hold in both directions. Invalid belongs to the empty token, so a caller can
    // tell from an empty token that there is nothing to author as interpolation.
    const std::vector<std::pair<PrimitiveVariable::Interpolation, TfToken>> cases = {
        { PrimitiveVariable::Invalid, TfToken() },
        { PrimitiveVariable::Constant, UsdGeomTokens->constant },
        { PrimitiveVariable::Uniform, UsdGeomTokens->uniform },
        { PrimitiveVariable::Vertex, UsdGeomTokens->vertex },
        { PrimitiveVariable::Varying, UsdGeomTokens->varying },
        { PrimitiveVariable::FaceVarying, UsdGeomTokens->faceVarying },
    };
    for( const auto &[host, usd] : cases )
    {
        EXPECT_EQ( TamrelUSD::PrimitiveAlgo::toUSD( host ), usd ) << host;
        EXPECT_EQ( TamrelUSD::PrimitiveAlgo::fromUSD( usd ), host ) << usd;
    }
    // Tokens are interned, so one built from text equals the one in UsdGeomTokens. The lookup
    // therefore can't depend on the token having come from the schema's own table.
    EXPECT_EQ( TamrelUSD::PrimitiveAlgo::fromUSD( TfToken( "vertex" ) ), PrimitiveVariable::Vertex );

    // An integer cast to the enum is not checked by the language, so a stray number can reach
    // toUSD. It has to end in the empty token, the same answer as for Invalid, both for 6 and for
    // numbers far outside or negative.
    for( int outside : { 6, -1, 100 } )
    {
        EXPECT_TRUE(
            TamrelUSD::PrimitiveAlgo::toUSD( static_cast<PrimitiveVariable::Interpolation>( outside ) ).IsEmpty() );
    }
    // The comparison is exact: another case ("Vertex") or a leading space (" constant") is enough
    // to miss. Unknown tokens become Invalid, which the reader turns into a warning, as
    // NameRulesAndSkippedPrimvars shows for "sideways".
    for( const char *token : { "Vertex", "sideways", "instance", " constant" } )
    {
        EXPECT_EQ( TamrelUSD::PrimitiveAlgo::fromUSD( TfToken( token ) ), PrimitiveVariable::Invalid ) << token;
    }
}

//////////////////////////////////////////////////////////////////////////
// Writing
//////////////////////////////////////////////////////////////////////////

class PrimitiveAlgoWriteTest : public ::testing::Test
{
  protected:
    // GoogleTest makes a new fixture object for each test, so every test starts from an empty
    // stage with these two prims. The mesh is point-based and reaches the schema attribute rules;
    // the sphere is a geometric prim without points, for the rules that belong to the other
    // entries.
    void SetUp() override
    {
        stage = UsdStage::CreateInMemory();
        mesh = UsdGeomMesh::Define( stage, SdfPath( "/mesh" ) );
        sphere = UsdGeomSphere::Define( stage, SdfPath( "/sphere" ) );
    }

    // Owns the stage. The schema objects below refer to it without keeping it alive, so it has to
    // live as long as they are used.
    UsdStageRefPtr stage;
    UsdGeomMesh mesh;
    UsdGeomSphere sphere;
};

// The four schema attributes have no indices of their own in USD, so indexed host data must be
// expanded before it is set. Two values with the indices 0, 0, 1 become three: (1,2,3), (1,2,3),
// (4,5,6). The interpolations differ on purpose, to show that just the normals record theirs.
TEST_F( PrimitiveAlgoWriteTest, SchemaAttributesExpandIndices )
{
    struct Case
    {
        std::string name;
        TfToken attribute;
        PrimitiveVariable::Interpolation interpolation;
    };
    const std::vector<Case> cases = {
        { "P", UsdGeomTokens->points, PrimitiveVariable::Vertex },
        { "N", UsdGeomTokens->normals, PrimitiveVariable::FaceVarying },
        { "velocity", UsdGeomTokens->velocities, PrimitiveVariable::Vertex },
        { "acceleration", UsdGeomTokens->accelerations, PrimitiveVariable::Varying },
    };
    for( const Case &c : cases )
    {
        const PrimitiveVariable variable( c.interpolation, v3fs( { Imath::V3f( 1, 2, 3 ), Imath::V3f( 4, 5, 6 ) } ),
                                          indices( { 0, 0, 1 } ) );
        // Passing the mesh itself picks the point-based overload, as that is its nearest base
        // class. The tests that want another entry wrap the prim in UsdGeomGprim or
        // UsdGeomPrimvarsAPI explicitly.
        TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( c.name, variable, mesh, 2.0 );

        const UsdAttribute attribute = mesh.GetPrim().GetAttribute( c.attribute );
        VtVec3fArray values;
        ASSERT_TRUE( attribute.Get( &values, 2.0 ) ) << c.name;
        EXPECT_EQ( values, VtVec3fArray( { GfVec3f( 1, 2, 3 ), GfVec3f( 1, 2, 3 ), GfVec3f( 4, 5, 6 ) } ) ) << c.name;
        // One sample after one write at time 2: the expanded value goes to the requested time and
        // to no other. The next two checks make sure that nothing was left beside it, neither a
        // primvar under the host name nor an indices attribute such as "points:indices".
        EXPECT_EQ( attribute.GetNumTimeSamples(), 1u ) << c.name;
        EXPECT_FALSE( mesh.GetPrim().HasAttribute( TfToken( "primvars:" + c.name ) ) ) << c.name;
        EXPECT_FALSE( mesh.GetPrim().HasAttribute( TfToken( c.attribute.GetString() + ":indices" ) ) ) << c.name;
        // Only the normals carry an interpolation.
        EXPECT_EQ( attribute.HasAuthoredMetadata( UsdGeomTokens->interpolation ), c.name == "N" ) << c.name;
    }
    EXPECT_EQ( mesh.GetNormalsInterpolation(), UsdGeomTokens->faceVarying );
}

TEST_F( PrimitiveAlgoWriteTest, SchemaAttributesTakeDoublePrecisionData )
{
    // The schema holds single precision vectors only; host points of double
    // precision are converted instead of being refused and lost.
    for( const char *name : { "P", "N", "velocity", "acceleration" } )
    {
        const Tamrel::V3dVectorDataPtr data =
            new Tamrel::V3dVectorData( { Imath::V3d( 1.5, 2.25, -3 ), Imath::V3d( 0.125, 4, 1e-3 ) } );
        // Each name gets its own prim, "/points_P" and so on, so the two samples found on an
        // attribute come from this pass of the loop alone.
        UsdGeomPointBased points = UsdGeomPoints::Define( stage, SdfPath( std::string( "/points_" ) + name ) );
        TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( name, PrimitiveVariable( PrimitiveVariable::Vertex, data ),
                                                          points, 1.0 );
        // The second write adds indices to the same data, so conversion to single precision is
        // covered both for the plain path and for the expanding one. Two values with indices 1, 0,
        // 1 become second, first, second, each rounded to float: 1e-3 is compared with 1e-3f.
        TamrelUSD::PrimitiveAlgo::writePrimitiveVariable(
            name, PrimitiveVariable( PrimitiveVariable::Vertex, data, indices( { 1, 0, 1 } ) ), points, 2.0 );

        // Takes the attribute through the schema's own getters, so the mapping from host name to
        // USD attribute is stated here a second time, independently of the code under test. The
        // last branch stands for "acceleration".
        const UsdAttribute attribute = std::string( name ) == "P"          ? points.GetPointsAttr()
                                       : std::string( name ) == "N"        ? points.GetNormalsAttr()
                                       : std::string( name ) == "velocity" ? points.GetVelocitiesAttr()
                                                                           : points.GetAccelerationsAttr();
        VtVec3fArray values;
        ASSERT_TRUE( attribute.Get( &values, 1.0 ) ) << name;
        EXPECT_EQ( values, VtVec3fArray( { GfVec3f( 1.5f, 2.25f, -3 ), GfVec3f( 0.125f, 4, 1e-3f ) } ) ) << name;
        ASSERT_TRUE( attribute.Get( &values, 2.0 ) ) << name;
        EXPECT_EQ( values, VtVec3fArray( { GfVec3f( 0.125f, 4, 1e-3f ), GfVec3f( 1.5f, 2.25f, -3 ),
                                           GfVec3f( 0.125f, 4, 1e-3f ) } ) )
            << name;
    }
}

TEST_F( PrimitiveAlgoWriteTest, DisplayColour )
{
    // A single colour goes into the array-typed display colour as an array of
    // one, through the point-based and the geometric-prim entries alike.
    const PrimitiveVariable colour( PrimitiveVariable::Constant,
                                    new Tamrel::Color3fData( Imath::Color3f( 0.25f, 0.5f, 1 ) ) );
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( "Cs", colour, mesh, UsdTimeCode::Default() );
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( "Cs", colour, UsdGeomGprim( sphere ), UsdTimeCode::Default() );
    for( const UsdGeomGprim &gprim : { UsdGeomGprim( mesh ), UsdGeomGprim( sphere ) } )
    {
        const UsdGeomPrimvar displayColor = gprim.GetDisplayColorPrimvar();
        // The type is the one the schema fixes, an array, although the host data is a single
        // colour. Compare NameRulesBelongToTheirEntry, where the same kind of data written through
        // the primvars entry gives a scalar color3f.
        EXPECT_EQ( displayColor.GetTypeName(), SdfValueTypeNames->Color3fArray );
        EXPECT_EQ( displayColor.GetInterpolation(), UsdGeomTokens->constant );
        VtVec3fArray value;
        ASSERT_TRUE( displayColor.Get( &value ) );
        EXPECT_EQ( value, VtVec3fArray( { GfVec3f( 0.25f, 0.5f, 1 ) } ) );
        EXPECT_FALSE( gprim.GetPrim().HasAttribute( TfToken( "primvars:Cs" ) ) );
    }
}

TEST_F( PrimitiveAlgoWriteTest, NameRulesBelongToTheirEntry )
{
    // "P" and the other schema names are rules of the point-based entry only:
    // through the other entries they are plain primvars. "Cs" is a rule of the
    // geometric-prim entry: through the primvars entry it is a primvar too.
    const PrimitiveVariable points( PrimitiveVariable::Vertex, v3fs( { Imath::V3f( 1 ) }, GeometricData::Point ) );
    // The data carries the Point interpretation under both names. That "N" also ends up as
    // point3f[] shows that, outside the point-based entry, the type comes from the data and not
    // from the name.
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( "P", points, UsdGeomGprim( sphere ), 1.0 );
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( "N", points, UsdGeomPrimvarsAPI( sphere.GetPrim() ), 1.0 );
    const PrimitiveVariable colour( PrimitiveVariable::Constant, new Tamrel::Color3fData( Imath::Color3f( 1 ) ) );
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( "Cs", colour, UsdGeomPrimvarsAPI( sphere.GetPrim() ), 1.0 );

    const UsdGeomPrimvarsAPI primvars( sphere.GetPrim() );
    EXPECT_EQ( primvars.GetPrimvar( TfToken( "P" ) ).GetTypeName(), SdfValueTypeNames->Point3fArray );
    EXPECT_EQ( primvars.GetPrimvar( TfToken( "N" ) ).GetTypeName(), SdfValueTypeNames->Point3fArray );
    EXPECT_EQ( primvars.GetPrimvar( TfToken( "Cs" ) ).GetTypeName(), SdfValueTypeNames->Color3f );
    // The "Cs" written through the primvars entry must not have reached the display colour as
    // well, or one host variable would appear twice when the prim is read.
    EXPECT_FALSE( sphere.GetDisplayColorAttr().HasAuthoredValue() );

    // Names are compared exactly.
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( "p", points, mesh, 1.0 );
    EXPECT_FALSE( mesh.GetPointsAttr().HasAuthoredValue() );
    EXPECT_TRUE( UsdGeomPrimvarsAPI( mesh ).HasPrimvar( TfToken( "p" ) ) );
}

// The host name "uv" becomes "st" when the data is a vector of V2f. The interpretation then picks
// the type, texCoord2f[] or float2[], but not the name. A float vector or a single V2f keeps the
// name "uv", which mirrors the reading side, where "st" turns into "uv" for two-float vectors and
// stays "st" for float3.
TEST_F( PrimitiveAlgoWriteTest, TextureCoordinates )
{
    struct Case
    {
        Tamrel::DataPtr data;
        std::string primvar;
        SdfValueTypeName type;
    };
    const std::vector<Case> cases = {
        { new Tamrel::V2fVectorData( { Imath::V2f( 0, 1 ) }, GeometricData::UV ), "st",
          SdfValueTypeNames->TexCoord2fArray },
        // The class decides, not the interpretation.
        { new Tamrel::V2fVectorData( { Imath::V2f( 0, 1 ) } ), "st", SdfValueTypeNames->Float2Array },
        { new Tamrel::FloatVectorData( { 0.5f } ), "uv", SdfValueTypeNames->FloatArray },
        { new Tamrel::V2fData( Imath::V2f( 0, 1 ), GeometricData::UV ), "uv", SdfValueTypeNames->TexCoord2f },
    };
    for( const Case &c : cases )
    {
        // The address of `c` less the start of the vector is its index, giving "/uv0", "/uv1" and
        // so on. This works because `c` is a reference into `cases`; with a copy the subtraction
        // would have no meaning.
        UsdGeomMesh target = UsdGeomMesh::Define( stage, SdfPath( "/uv" + std::to_string( &c - cases.data() ) ) );
        TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( "uv", PrimitiveVariable( PrimitiveVariable::Vertex, c.data ),
                                                          target, UsdTimeCode::Default() );
        const std::vector<UsdGeomPrimvar> written = UsdGeomPrimvarsAPI( target ).GetAuthoredPrimvars();
        // Stops the test before written[0] is touched if nothing was authored, and also makes sure
        // that the value wasn't written under both names.
        ASSERT_EQ( written.size(), 1u ) << c.data->typeName();
        EXPECT_EQ( written[0].GetPrimvarName().GetString(), c.primvar ) << c.data->typeName();
        EXPECT_EQ( written[0].GetTypeName(), c.type ) << c.data->typeName();
    }
}

// A single host value gives a primvar of type float and not a float[] of length one. The reader
// relies on that difference to return single data, as "roughness" in WrittenVariablesReadBackEqual
// needs.
TEST_F( PrimitiveAlgoWriteTest, ScalarDataMakesScalarPrimvars )
{
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable(
        "roughness", PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::FloatData( 0.5f ) ), mesh, 1.0 );
    const UsdGeomPrimvar primvar = UsdGeomPrimvarsAPI( mesh ).GetPrimvar( TfToken( "roughness" ) );
    EXPECT_EQ( primvar.GetTypeName(), SdfValueTypeNames->Float );
    EXPECT_EQ( primvar.GetInterpolation(), UsdGeomTokens->constant );
    float value = 0;
    ASSERT_TRUE( primvar.Get( &value, 1.0 ) );
    EXPECT_EQ( value, 0.5f );
}

TEST_F( PrimitiveAlgoWriteTest, IndexedPrimvarIsSampledWithItsIndices )
{
    // Written at two times with other values and other indices, each time
    // flattens (as USD flattens it) to what the host variable expands to
    // then, and reads back as it was written.
    const PrimitiveVariable written[] = {
        PrimitiveVariable( PrimitiveVariable::FaceVarying, new Tamrel::FloatVectorData( { 1.5f, 2.5f } ),
                           indices( { 1, 0, 0, 1 } ) ),
        PrimitiveVariable( PrimitiveVariable::FaceVarying, new Tamrel::FloatVectorData( { 7, 8, 9 } ),
                           indices( { 2, 2, 0, 1 } ) ),
    };
    // At 5 the variable expands to 2.5, 1.5, 1.5, 2.5 and at 6 to 9, 9, 7, 8. Both the number of
    // values and the indices change, so a sample of one paired with the other's indices would give
    // wrong numbers or an index past the end.
    const double times[] = { 5.0, 6.0 };
    for( size_t i = 0; i < 2; ++i )
    {
        TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( "weight", written[i], mesh, times[i] );
    }

    const UsdGeomPrimvar primvar = UsdGeomPrimvarsAPI( mesh ).GetPrimvar( TfToken( "weight" ) );
    ASSERT_TRUE( primvar.IsIndexed() );
    EXPECT_EQ( primvar.GetInterpolation(), UsdGeomTokens->faceVarying );
    std::vector<double> indexTimes;
    primvar.GetIndicesAttr().GetTimeSamples( &indexTimes );
    EXPECT_EQ( indexTimes, std::vector<double>( { 5.0, 6.0 } ) );
    // The indices must live in the time samples next to the values. The lookup at the default time
    // code has to fail, which shows that no default was authored for them along the way.
    VtIntArray atDefault;
    EXPECT_FALSE( primvar.GetIndicesAttr().Get( &atDefault, UsdTimeCode::Default() ) );
    for( size_t i = 0; i < 2; ++i )
    {
        SCOPED_TRACE( times[i] );
        VtFloatArray flattened;
        ASSERT_TRUE( primvar.ComputeFlattened( &flattened, times[i] ) );
        // The host's own expansion is the reference for USD's flattening. The cast below relies on
        // expandedData keeping the class of the float data it was made from.
        const Tamrel::DataPtr expanded = written[i].expandedData();
        EXPECT_EQ( std::vector<float>( flattened.begin(), flattened.end() ),
                   static_cast<const Tamrel::FloatVectorData *>( expanded.get() )->readable() );

        TamrelScene::PointsPrimitivePtr readBack = new TamrelScene::PointsPrimitive( 0 );
        TamrelUSD::PrimitiveAlgo::readPrimitiveVariables( UsdGeomPrimvarsAPI( mesh ), times[i], readBack.get() );
        EXPECT_TRUE( readBack->variables.at( "weight" ) == written[i] );
    }

    // And the same on display colour, reached through the geometric prim.
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable(
        "Cs",
        PrimitiveVariable( PrimitiveVariable::Vertex,
                           new Tamrel::Color3fVectorData( { Imath::Color3f( 1, 0, 0 ), Imath::Color3f( 0, 0, 1 ) } ),
                           indices( { 1, 1, 0, 0 } ) ),
        mesh, 5.0 );
    VtIntArray colourIndices;
    ASSERT_TRUE( mesh.GetDisplayColorPrimvar().GetIndices( &colourIndices, 5.0 ) );
    EXPECT_EQ( colourIndices, VtIntArray( { 1, 1, 0, 0 } ) );
}

// USD holds index samples: between two it serves the earlier one, and before the first it serves
// the first. A write without indices would therefore pick up the indices of another time unless
// the writer accounts for them. For example 7, 8, 9, 10 under the leftover indices 1, 0, 0, 1
// would flatten to 8, 7, 7, 8.
TEST_F( PrimitiveAlgoWriteTest, TimesWrittenWithAndWithoutIndicesFlattenToWhatWasWritten )
{
    // One variable written at three times, with indices at some and without
    // at others, in both orders: at each time USD's flattened value is what
    // the host variable written then expands to.
    const PrimitiveVariable indexed( PrimitiveVariable::FaceVarying, new Tamrel::FloatVectorData( { 1.5f, 2.5f } ),
                                     indices( { 1, 0, 0, 1 } ) );
    const PrimitiveVariable plain( PrimitiveVariable::FaceVarying, new Tamrel::FloatVectorData( { 7, 8, 9, 10 } ) );
    const PrimitiveVariable plainToo( PrimitiveVariable::FaceVarying, new Tamrel::FloatVectorData( { 3, 4, 5, 6 } ) );
    struct Case
    {
        const char *name;
        std::vector<const PrimitiveVariable *> written;
    };
    // The order decides which way foreign indices could reach a plain sample: forward from an
    // earlier time in "indexedFirst", backward from a later one in "plainFirst", and both ways in
    // "between". The names double as primvar names, so the cases share a mesh without touching one
    // another.
    const Case cases[] = {
        { "indexedFirst", { &indexed, &plain, &plainToo } },
        { "plainFirst", { &plain, &plainToo, &indexed } },
        { "between", { &plain, &indexed, &plainToo } },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        for( size_t i = 0; i < c.written.size(); ++i )
        {
            TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( c.name, *c.written[i], mesh, 1.0 + i );
        }
        const UsdGeomPrimvar primvar = UsdGeomPrimvarsAPI( mesh ).GetPrimvar( TfToken( c.name ) );
        for( size_t i = 0; i < c.written.size(); ++i )
        {
            SCOPED_TRACE( i );
            VtFloatArray flattened;
            ASSERT_TRUE( primvar.ComputeFlattened( &flattened, 1.0 + i ) );
            const Tamrel::DataPtr expanded = c.written[i]->expandedData();
            EXPECT_EQ( std::vector<float>( flattened.begin(), flattened.end() ),
                       static_cast<const Tamrel::FloatVectorData *>( expanded.get() )->readable() );
        }
    }
}

// An unknown interpolation doesn't cost the data. The value is still written and just the
// interpolation metadata stays unauthored, for a primvar and for the normals attribute alike.
// Reading is stricter: there a primvar with an unknown interpolation is left out after its
// warning.
TEST_F( PrimitiveAlgoWriteTest, InvalidInterpolationIsWrittenWithAWarning )
{
    MessageCapture capture;
    const PrimitiveVariable variable( PrimitiveVariable::Invalid, new Tamrel::FloatVectorData( { 1, 2 } ) );
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( "foo", variable, mesh, 1.0 );
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable(
        "N", PrimitiveVariable( PrimitiveVariable::Invalid, v3fs( { Imath::V3f( 0, 0, 1 ) } ) ), mesh, 1.0 );
    expectWarnings( capture, { "Invalid Interpolation for foo", "Invalid Interpolation for N" } );

    const UsdGeomPrimvar primvar = UsdGeomPrimvarsAPI( mesh ).GetPrimvar( TfToken( "foo" ) );
    EXPECT_FALSE( primvar.HasAuthoredInterpolation() );
    VtFloatArray value;
    ASSERT_TRUE( primvar.Get( &value, 1.0 ) );
    EXPECT_EQ( value, VtFloatArray( { 1, 2 } ) );
    EXPECT_TRUE( mesh.GetNormalsAttr().HasAuthoredValue() );
    EXPECT_FALSE( mesh.GetNormalsAttr().HasAuthoredMetadata( UsdGeomTokens->interpolation ) );
}

// A valid index lies between 0 and the number of values less one. The check has to come before
// anything is authored, since a primvar created first and refused afterwards would stay behind as
// a declaration without a value.
TEST_F( PrimitiveAlgoWriteTest, IndicesOutsideTheDataAuthorNothing )
{
    struct Case
    {
        std::string name;
        Tamrel::DataPtr data;
        std::vector<int> indices;
        // The first index outside and the number of values.
        int bad;
        size_t length;
    };
    // Covers the ways to fall outside: one past the end, negative, and far beyond. Empty data has
    // no valid index, so even 0 is refused and reported against 0 values. A single value counts as
    // one, so index 1 of "bar" is outside while 0 would not be.
    const std::vector<Case> cases = {
        { "P", v3fs( { Imath::V3f( 1 ), Imath::V3f( 2 ) } ), { 0, 2 }, 2, 2 },
        { "N", v3fs( { Imath::V3f( 1 ), Imath::V3f( 2 ) } ), { -1, 0 }, -1, 2 },
        { "velocity", v3fs( { Imath::V3f( 1 ) } ), { 0, 0, 1 }, 1, 1 },
        { "acceleration", v3fs( {} ), { 0 }, 0, 0 },
        { "Cs", new Tamrel::Color3fVectorData( { Imath::Color3f( 1 ) } ), { 1 }, 1, 1 },
        { "uv", new Tamrel::V2fVectorData( { Imath::V2f( 1 ) }, GeometricData::UV ), { 0, 7 }, 7, 1 },
        { "foo", new Tamrel::FloatVectorData( { 1, 2, 3 } ), { 3 }, 3, 3 },
        { "bar", new Tamrel::FloatData( 1 ), { 1 }, 1, 1 },
    };

    for( const Case &c : cases )
    {
        const PrimitiveVariable variable( PrimitiveVariable::Vertex, c.data, indices( c.indices ) );
        const std::string outside = " has index " + std::to_string( c.bad ) + " outside its " +
                                    std::to_string( c.length ) + " values - skipping";

        // Every entry that takes the indices refuses the variable before
        // authoring anything.
        UsdGeomMesh target = UsdGeomMesh::Define( stage, SdfPath( "/refused" ) );
        {
            // The inner scope ends this capture before the next one starts, so each expected list
            // holds the messages of its own calls and no others.
            MessageCapture capture;
            TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( c.name, variable, target, 1.0 );
            TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( c.name, variable, UsdGeomGprim( target ), 1.0 );
            TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( c.name, variable, UsdGeomPrimvarsAPI( target ), 1.0 );
            const std::string expected = "PrimVar: " + c.name + outside;
            expectWarnings( capture, { expected, expected, expected } );
            // Checks for no authored property at all, not merely for no value, after three refused
            // writes to the same prim.
            EXPECT_EQ( authoredPropertyNames( target.GetPrim() ), std::vector<std::string>() ) << c.name;
        }

        // The existing-primvar entry leaves the primvar as it found it.
        UsdGeomPrimvar primvar =
            UsdGeomPrimvarsAPI( target ).CreatePrimvar( TfToken( "existing" ), SdfValueTypeNames->FloatArray );
        {
            MessageCapture capture;
            // This overload gets no variable name, so the warning takes its name from the primvar:
            // "existing", whatever the case is called.
            TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( variable, primvar, 1.0 );
            expectWarnings( capture, { "PrimVar: existing" + outside } );
        }
        EXPECT_FALSE( primvar.GetAttr().HasAuthoredValue() ) << c.name;
        EXPECT_FALSE( primvar.HasAuthoredInterpolation() ) << c.name;
        EXPECT_FALSE( primvar.GetIndicesAttr() ) << c.name;
        // The next case defines "/refused" again and expects no authored properties on it. Without
        // the removal it would find the "existing" primvar from this pass.
        stage->RemovePrim( target.GetPath() );
    }
}

// The warning names the first index that is outside. For "width" 0 and 1 pass and 2 equals the
// number of values, the smallest index that fails. The expected texts are spelled out in full
// here, where the test above puts them together from its table.
TEST_F( PrimitiveAlgoWriteTest, IndicesOutsideTheDataAreNamedInTheWarning )
{
    MessageCapture capture;
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable(
        "width",
        PrimitiveVariable( PrimitiveVariable::Vertex, new Tamrel::FloatVectorData( { 1, 2 } ), indices( { 0, 1, 2 } ) ),
        mesh, 1.0 );
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable(
        "P", PrimitiveVariable( PrimitiveVariable::Vertex, v3fs( { Imath::V3f( 1 ) } ), indices( { -3 } ) ), mesh,
        1.0 );
    expectWarnings( capture, { "PrimVar: width has index 2 outside its 2 values - skipping",
                               "PrimVar: P has index -3 outside its 1 values - skipping" } );
    EXPECT_EQ( authoredPropertyNames( mesh.GetPrim() ), std::vector<std::string>() );
}

// Separates two ways of failing. Data with no USD counterpart ends in an error raised by USD, seen
// through the TfErrorMark, and the host stays silent. A variable without data is caught by the
// host and gives a warning of its own.
TEST_F( PrimitiveAlgoWriteTest, DataWithoutAUSDFormIsNotAuthored )
{
    // USD refuses the invalid type name with its own error; nothing is
    // authored and nothing else goes wrong.
    MessageCapture capture;
    // The mark sees errors raised after its construction. It is cleared after each group of calls,
    // so that the next check for errors can't be satisfied by an earlier one and nothing is
    // reported when the mark goes out of scope.
    TfErrorMark errors;
    const PrimitiveVariable boxes(
        PrimitiveVariable::Constant,
        new Tamrel::Box3fVectorData( { Imath::Box3f( Imath::V3f( 0 ), Imath::V3f( 1 ) ) } ) );
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( "boxes", boxes, mesh, 1.0 );
    EXPECT_FALSE( errors.IsClean() );
    errors.Clear();
    EXPECT_FALSE( UsdGeomPrimvarsAPI( mesh ).HasPrimvar( TfToken( "boxes" ) ) );
    EXPECT_TRUE( capture.messages().empty() );

    // Through a schema attribute, and as indexed scalar data: no value to
    // set, which USD refuses too (the attributes are declared, without a
    // value).
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( "P", boxes, mesh, 1.0 );
    // The indices 0, 0 are within the single value, so the index check passes and the refusal
    // comes later: indexed single data expands to an empty VtValue, as the "scalar" case of
    // ToUSDExpanded shows.
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable(
        "velocity",
        PrimitiveVariable( PrimitiveVariable::Vertex, new Tamrel::V3fData( Imath::V3f( 1 ) ), indices( { 0, 0 } ) ),
        mesh, 1.0 );
    EXPECT_FALSE( errors.IsClean() );
    errors.Clear();
    EXPECT_FALSE( mesh.GetPointsAttr().HasAuthoredValue() );
    EXPECT_FALSE( mesh.GetVelocitiesAttr().HasAuthoredValue() );
    EXPECT_TRUE( capture.messages().empty() );

    // A variable without data is refused with a warning.
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable(
        "empty", PrimitiveVariable( PrimitiveVariable::Constant, nullptr ), mesh, 1.0 );
    // The capture has been open since the start of the test and was empty until now, so this list
    // also proves that the earlier refusals added nothing to it.
    expectWarnings( capture, { "PrimVar: empty has no data - skipping" } );
    EXPECT_FALSE( UsdGeomPrimvarsAPI( mesh ).HasPrimvar( TfToken( "empty" ) ) );
}

TEST( PrimitiveAlgoTest, ToUSDExpanded )
{
    struct Case
    {
        std::string label;
        Tamrel::DataPtr data;
        std::vector<int> indices;
        VtValue expected;
    };
    // The result has one element per index, whatever the number of values: the single value 7 with
    // four zeros gives 7, 7, 7, 7, and two quaternions with one index give one. An index list that
    // is present but empty gives an empty array, not the unexpanded value. VtIntArray( 4, 7 )
    // means four copies of 7.
    const std::vector<Case> cases = {
        { "points",
          v3fs( { Imath::V3f( 1, 2, 3 ), Imath::V3f( 4, 5, 6 ) }, GeometricData::Point ),
          { 1, 1, 0 },
          VtValue( VtVec3fArray( { GfVec3f( 4, 5, 6 ), GfVec3f( 4, 5, 6 ), GfVec3f( 1, 2, 3 ) } ) ) },
        { "more indices than values",
          new Tamrel::IntVectorData( { 7 } ),
          { 0, 0, 0, 0 },
          VtValue( VtIntArray( 4, 7 ) ) },
        { "no indices at all", new Tamrel::IntVectorData( { 7 } ), {}, VtValue( VtIntArray() ) },
        { "halfs",
          new Tamrel::HalfVectorData( { half( 1.5f ), half( -2.0f ) } ),
          { 1, 0 },
          VtValue( VtHalfArray( { GfHalf( -2.0f ), GfHalf( 1.5f ) } ) ) },
        { "colours",
          new Tamrel::Color4fVectorData( { Imath::Color4f( 1, 2, 3, 4 ) } ),
          { 0, 0 },
          VtValue( VtVec4fArray( 2, GfVec4f( 1, 2, 3, 4 ) ) ) },
        { "quaternions",
          new Tamrel::QuatfVectorData( { Imath::Quatf( 0.5f, 1, 2, 3 ), Imath::Quatf() } ),
          { 0 },
          VtValue( VtQuatfArray( { GfQuatf( 0.5f, GfVec3f( 1, 2, 3 ) ) } ) ) },
        { "interned strings",
          new Tamrel::InternedStringVectorData( { Tamrel::InternedString( "a" ), Tamrel::InternedString( "b" ) } ),
          { 1, 0, 1 },
          VtValue( VtTokenArray( { TfToken( "b" ), TfToken( "a" ), TfToken( "b" ) } ) ) },
        { "strings", new Tamrel::StringVectorData( { "x", "" } ), { 1, 0 }, VtValue( VtStringArray( { "", "x" } ) ) },
        // Bit-packed on the host.
        { "bools",
          new Tamrel::BoolVectorData( { true, false, true } ),
          { 2, 1, 0, 1, 2 },
          VtValue( VtBoolArray( { true, false, true, false, true } ) ) },
        { "matrices",
          new Tamrel::M44dVectorData(
              { Imath::M44d(), Imath::M44d( 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 ) } ),
          { 1, 0 },
          VtValue( VtMatrix4dArray(
              { GfMatrix4d( 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 ), GfMatrix4d( 1 ) } ) ) },
        // Indexed scalars and data without a USD form expand to nothing.
        { "scalar", new Tamrel::FloatData( 1 ), { 0 }, VtValue() },
        { "boxes", new Tamrel::Box3fVectorData( { Imath::Box3f() } ), { 0 }, VtValue() },
    };
    MessageCapture capture;
    for( const Case &c : cases )
    {
        for( bool arrayRequired : { false, true } )
        {
            // The flag plays no part once there are indices.
            const VtValue value = TamrelUSD::PrimitiveAlgo::toUSDExpanded(
                PrimitiveVariable( PrimitiveVariable::Vertex, c.data, indices( c.indices ) ), arrayRequired );
            // Comparing VtValues covers the held type too, so halfs must stay halfs and interned
            // strings must become tokens, not strings.
            EXPECT_EQ( value, c.expected ) << c.label;
        }
    }
    EXPECT_TRUE( capture.messages().empty() );

    // Without indices: the plain conversion, flag included.
    const PrimitiveVariable scalar( PrimitiveVariable::Constant, new Tamrel::FloatData( 2.5f ) );
    // With no indices the flag does count: false keeps a plain float, true wraps it in an array of
    // one. This is how a single colour can fit the array-typed display colour.
    EXPECT_EQ( TamrelUSD::PrimitiveAlgo::toUSDExpanded( scalar, false ), VtValue( 2.5f ) );
    EXPECT_EQ( TamrelUSD::PrimitiveAlgo::toUSDExpanded( scalar, true ), VtValue( VtFloatArray( 1, 2.5f ) ) );
}

// The function returns an empty value with a warning, never a partly expanded array. In { 0, 2 }
// the first index is sound and the result is empty all the same. The message speaks of "the data"
// because the function is given no name to report.
TEST( PrimitiveAlgoTest, ToUSDExpandedRefusesIndicesOutsideTheData )
{
    for( const std::vector<int> &bad :
         { std::vector<int>{ 0, 2 }, std::vector<int>{ -1 }, std::vector<int>{ 1000000 } } )
    {
        MessageCapture capture;
        const VtValue value = TamrelUSD::PrimitiveAlgo::toUSDExpanded( PrimitiveVariable(
            PrimitiveVariable::Vertex, v3fs( { Imath::V3f( 1 ), Imath::V3f( 2 ) } ), indices( bad ) ) );
        EXPECT_TRUE( value.IsEmpty() );
        // Each list ends with its bad index, so back() names the one the warning must quote.
        expectWarnings( capture, { "Index " + std::to_string( bad.back() ) +
                                   " is outside the 2 values of the data - not expanded" } );
    }
}

//////////////////////////////////////////////////////////////////////////
// Reading
//////////////////////////////////////////////////////////////////////////

class PrimitiveAlgoReadTest : public ::testing::Test
{
  protected:
    // Runs once before the first test of the suite, so the file is opened a single time. The tests
    // share the stage and must leave it unchanged, or their results would depend on the order they
    // run in.
    static void SetUpTestSuite()
    {
        stage = UsdStage::Open( std::string( TAMREL_TEST_DATA_DIR ) + "/primvars/read.usda" );
        ASSERT_TRUE( stage );
    }
    // Releases the stage at the end of the suite and not during the destruction of statics at
    // program exit, when libraries it depends on may already be shutting down.
    static void TearDownTestSuite() { stage.Reset(); }

    static UsdPrim prim( const std::string &path ) { return stage->GetPrimAtPath( SdfPath( path ) ); }

    static UsdStageRefPtr stage;
};

UsdStageRefPtr PrimitiveAlgoReadTest::stage;

// The list of names is compared in full, so the primvar with an unknown interpolation and the one
// of type double4[] must be absent, not just warned about. Primvars lose their "primvars:" prefix,
// while further namespaces stay, as in "skel:custom:amount".
TEST_F( PrimitiveAlgoReadTest, NameRulesAndSkippedPrimvars )
{
    MessageCapture capture;
    const TamrelScene::PointsPrimitivePtr primitive = readPointBased( prim( "/Mesh" ), 1.0 );
    expectWarnings( capture, { "Invalid Interpolation on primvars:sideways",
                               "PrimVar: primvars:unsupported type: double4[] not supported - skipping" } );

    std::vector<std::string> names;
    for( const auto &[name, variable] : primitive->variables )
    {
        names.push_back( name );
    }
    EXPECT_EQ( names, std::vector<std::string>( { "Cs", "N", "P", "label", "rgba", "roughness", "skel:custom:amount",
                                                  "tags", "uv", "velocity", "width" } ) );

    // A constant display colour is a single colour.
    const PrimitiveVariable &cs = primitive->variables.at( "Cs" );
    EXPECT_EQ( cs.interpolation, PrimitiveVariable::Constant );
    const auto *colour = Tamrel::runTimeCast<const Tamrel::Color3fData>( cs.data.get() );
    ASSERT_TRUE( colour );
    EXPECT_EQ( colour->readable(), Imath::Color3f( 0.25f, 0.5f, 1 ) );

    // "st" became "uv", with its indices.
    const PrimitiveVariable &uv = primitive->variables.at( "uv" );
    EXPECT_EQ( uv.interpolation, PrimitiveVariable::FaceVarying );
    const auto *uvData = Tamrel::runTimeCast<const Tamrel::V2fVectorData>( uv.data.get() );
    ASSERT_TRUE( uvData );
    EXPECT_EQ( uvData->getInterpretation(), GeometricData::UV );
    EXPECT_EQ( uvData->readable(),
               std::vector<Imath::V2f>( { Imath::V2f( 0, 0 ), Imath::V2f( 1, 0 ), Imath::V2f( 1, 1 ) } ) );
    ASSERT_TRUE( uv.indices );
    // The indices stay separate from the values on reading: three coordinates are stored, and 0,
    // 1, 2, 0 makes four corners of them, the last one repeating the first.
    EXPECT_EQ( uv.indices->readable(), std::vector<int>( { 0, 1, 2, 0 } ) );

    const PrimitiveVariable &roughness = primitive->variables.at( "roughness" );
    EXPECT_EQ( roughness.interpolation, PrimitiveVariable::Constant );
    EXPECT_TRUE( equalData( roughness.data, new Tamrel::FloatData( 0.5f ) ) );
    EXPECT_FALSE( roughness.indices );

    EXPECT_TRUE( equalData( primitive->variables.at( "label" ).data, new Tamrel::StringData( "hello" ) ) );
    EXPECT_TRUE( equalData(
        primitive->variables.at( "tags" ).data,
        new Tamrel::InternedStringVectorData( { Tamrel::InternedString( "a" ), Tamrel::InternedString( "" ),
                                                Tamrel::InternedString( "b" ), Tamrel::InternedString( "c" ) } ) ) );
    EXPECT_EQ( primitive->variables.at( "rgba" ).interpolation, PrimitiveVariable::Uniform );
    EXPECT_TRUE( equalData( primitive->variables.at( "rgba" ).data,
                            new Tamrel::Color4fVectorData( { Imath::Color4f( 1, 0, 0, 1 ) } ) ) );

    // The schema attributes.
    const PrimitiveVariable &p = primitive->variables.at( "P" );
    EXPECT_EQ( p.interpolation, PrimitiveVariable::Vertex );
    // The interpretation tells points, normals and vectors apart, as all three are plain V3f data
    // on the host. Without it they could not be written back under the right USD type when they
    // become primvars.
    EXPECT_EQ( Tamrel::getGeometricInterpretation( p.data.get() ), GeometricData::Point );
    const PrimitiveVariable &n = primitive->variables.at( "N" );
    EXPECT_EQ( n.interpolation, PrimitiveVariable::FaceVarying );
    EXPECT_EQ( Tamrel::getGeometricInterpretation( n.data.get() ), GeometricData::Normal );
    const PrimitiveVariable &velocity = primitive->variables.at( "velocity" );
    EXPECT_EQ( velocity.interpolation, PrimitiveVariable::Vertex );
    EXPECT_EQ( Tamrel::getGeometricInterpretation( velocity.data.get() ), GeometricData::Vector );
}

// USD interpolates float values linearly between samples but holds integers, so at 5.5 the widths
// and coordinates lie between the authored ones while the indices stay whole. The variable must
// combine values and indices of the same requested time.
TEST_F( PrimitiveAlgoReadTest, ValuesAtTheTimeIndicesToo )
{
    MessageCapture capture;
    const TamrelScene::PointsPrimitivePtr primitive = readPointBased( prim( "/Mesh" ), 5.5 );
    // Halfway between the samples.
    EXPECT_TRUE(
        equalData( primitive->variables.at( "width" ).data, new Tamrel::FloatVectorData( { 5.5f, 11, 16.5f, 22 } ) ) );
    const PrimitiveVariable &uv = primitive->variables.at( "uv" );
    EXPECT_EQ( Tamrel::runTimeCast<const Tamrel::V2fVectorData>( uv.data.get() )->readable(),
               std::vector<Imath::V2f>( { Imath::V2f( 0, 0 ), Imath::V2f( 1.5f, 0 ), Imath::V2f( 1.5f, 1.5f ) } ) );
    // The indices are the default value, served at every time.
    ASSERT_TRUE( uv.indices );
    EXPECT_EQ( uv.indices->readable(), std::vector<int>( { 0, 1, 2, 0 } ) );
}

// The schema declares points point3f[]; files store them as other 3-float
// types too (USD then still names the schema's type). "P" holds what USD
// reads from the points attribute at the time asked, as the host's points.
// Points stored in double precision are read as every attribute value is.
TEST( PrimitiveAlgoTest, PointsOfEveryStoredTypeAreTheHostsPoints )
{
    struct Case
    {
        SdfValueTypeName type;
        VtValue value;
    };
    // Three of the types hold the same C++ array, VtVec3fArray, and differ in role alone; the last
    // one holds doubles. That split decides which branch of the check below applies.
    const Case cases[] = {
        { SdfValueTypeNames->Point3fArray, VtValue( VtVec3fArray{ GfVec3f( 1, 2, 3 ), GfVec3f( 4, 5, 6 ) } ) },
        { SdfValueTypeNames->Float3Array, VtValue( VtVec3fArray{ GfVec3f( 1, 2, 3 ) } ) },
        { SdfValueTypeNames->Vector3fArray, VtValue( VtVec3fArray{ GfVec3f( 0, 1, 0 ) } ) },
        { SdfValueTypeNames->Point3dArray, VtValue( VtVec3dArray{ GfVec3d( 1, 2, 3 ), GfVec3d( 0.5, 0, 0 ) } ) },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.type.GetAsToken().GetString() );
        // Authored through Sdf: USD's own authoring holds to the schema's type.
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        const UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/mesh" ) );
        const SdfLayerHandle layer = stage->GetRootLayer();
        // The attribute spec is made with the type of the case directly in the layer that the
        // stage composes, so USD finds points stored under a type other than the schema's.
        const SdfAttributeSpecHandle spec = SdfAttributeSpec::New( layer->GetPrimAtPath( SdfPath( "/mesh" ) ),
                                                                   UsdGeomTokens->points.GetString(), c.type );
        ASSERT_TRUE( spec );
        layer->SetTimeSample( spec->GetPath(), 2.0, c.value );
        const UsdAttribute points = mesh.GetPointsAttr();

        const TamrelScene::PointsPrimitivePtr primitive = readPointBased( mesh.GetPrim(), 2.0 );
        const auto found = primitive->variables.find( "P" );
        ASSERT_NE( found, primitive->variables.end() );
        EXPECT_EQ( found->second.interpolation, PrimitiveVariable::Vertex );
        ASSERT_TRUE( found->second.data );
        if( c.value.IsHolding<VtVec3fArray>() )
        {
            // The role in the file doesn't count: points stored as vector3f[] must still come back
            // as Point, since they were read from the points attribute.
            EXPECT_EQ( Tamrel::getGeometricInterpretation( found->second.data.get() ), GeometricData::Point );
            VtValue usd;
            ASSERT_TRUE( points.Get( &usd, 2.0 ) );
            EXPECT_EQ( TamrelUSD::DataAlgo::toUSD( found->second.data.get() ), usd );
        }
        else
        {
            // Reading the attribute on its own may raise USD errors, which are dropped here
            // because they aren't the subject. The check is that "P" equals what DataAlgo::fromUSD
            // returns for the same attribute and time.
            TfErrorMark errors;
            const Tamrel::DataPtr asAttribute = TamrelUSD::DataAlgo::fromUSD( points, 2.0 );
            errors.Clear();
            ASSERT_TRUE( asAttribute );
            EXPECT_TRUE( found->second.data->isEqualTo( asAttribute.get() ) );
        }
    }
}

// The renaming of "st" depends on the type of its value. A float3 "st" has no place as
// two-component host coordinates, so it keeps its name and no "uv" appears. For float2 the
// interpretation becomes UV even though the stored type doesn't say so.
TEST_F( PrimitiveAlgoReadTest, TextureCoordinatesOnlyFromTwoFloatVectors )
{
    const TamrelScene::PointsPrimitivePtr float3 = readPointBased( prim( "/StOfFloat3" ) );
    EXPECT_TRUE( float3->variables.count( "st" ) );
    EXPECT_FALSE( float3->variables.count( "uv" ) );

    const TamrelScene::PointsPrimitivePtr float2 = readPointBased( prim( "/StOfFloat2" ) );
    EXPECT_FALSE( float2->variables.count( "st" ) );
    const auto *uv = float2->variableData<Tamrel::V2fVectorData>( "uv", PrimitiveVariable::Vertex );
    ASSERT_TRUE( uv );
    EXPECT_EQ( uv->getInterpretation(), GeometricData::UV );

    // An "uv" already there is replaced; other variables stay.
    TamrelScene::PointsPrimitivePtr primitive = new TamrelScene::PointsPrimitive();
    // An int under the name "uv" makes the replacement visible: asking for V2f vector data
    // afterwards finds it if the old variable is gone.
    primitive->variables["uv"] = PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::IntData( 1 ) );
    primitive->variables["mine"] = PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::IntData( 2 ) );
    TamrelUSD::PrimitiveAlgo::readPrimitiveVariables( UsdGeomPrimvarsAPI( prim( "/StOfFloat2" ) ),
                                                      UsdTimeCode::Default(), primitive.get() );
    EXPECT_TRUE( primitive->variableData<Tamrel::V2fVectorData>( "uv" ) );
    EXPECT_TRUE( equalData( primitive->variables.at( "mine" ).data, new Tamrel::IntData( 2 ) ) );
}

// Two USD properties want the host name "Cs". The display colour wins it, and the primvar falls
// back to its full USD name, "primvars:Cs", so neither is lost and both can be written back to
// where they came from. Note the classes: the constant display colour is a single colour, whereas
// the ordinary primvar stays a vector, even of length one.
TEST_F( PrimitiveAlgoReadTest, DisplayColourAndCsAreBothKept )
{
    const TamrelScene::PointsPrimitivePtr primitive = readPointBased( prim( "/TwoColours" ) );
    const auto *colour = primitive->variableData<Tamrel::Color3fData>( "Cs" );
    ASSERT_TRUE( colour );
    EXPECT_EQ( colour->readable(), Imath::Color3f( 0, 1, 0 ) );
    const auto *cs = primitive->variableData<Tamrel::Color3fVectorData>( "primvars:Cs" );
    ASSERT_TRUE( cs );
    EXPECT_EQ( cs->readable(), std::vector<Imath::Color3f>( { Imath::Color3f( 1, 0, 0 ) } ) );
}

// A constant display colour is read as one colour, so an array of two has no host form and is
// skipped. The two messages come from different layers: the conversion says what was wrong with
// the array, and the caller then says which primvar it dropped.
TEST_F( PrimitiveAlgoReadTest, ConstantDisplayColourOfTwoIsRefused )
{
    MessageCapture capture;
    const TamrelScene::PointsPrimitivePtr primitive = readPointBased( prim( "/TwoConstantColours" ) );
    EXPECT_FALSE( primitive->variables.count( "Cs" ) );
    const std::vector<std::string> expected = {
        "Array not accepted but array length is not 1",
        "PrimVar: primvars:displayColor type: color3f[] not supported - skipping" };
    EXPECT_EQ( capture.texts(), expected );
    ASSERT_EQ( capture.messages().size(), 2u );
    EXPECT_EQ( capture.messages()[0].context, "TamrelUSD::DataAlgo::fromUSD" );
    EXPECT_EQ( capture.messages()[1].context, "TamrelUSD::PrimitiveAlgo" );
}

TEST_F( PrimitiveAlgoReadTest, SchemaAttributesOnlyWhenAuthored )
{
    MessageCapture capture;
    const TamrelScene::PointsPrimitivePtr plain = readPointBased( prim( "/Plain" ) );
    // Exactly one variable: velocities, normals and accelerations exist on each point-based prim
    // through the schema, and must not show up as empty variables when nothing is authored.
    ASSERT_EQ( plain->variables.size(), 1u );
    const auto *points = plain->variableData<Tamrel::V3fVectorData>( "P", PrimitiveVariable::Vertex );
    ASSERT_TRUE( points );
    EXPECT_EQ( points->getInterpretation(), GeometricData::Point );
    EXPECT_EQ( points->readable(), std::vector<Imath::V3f>( { Imath::V3f( 0 ), Imath::V3f( 1, 2, 3 ) } ) );

    // The attributes keep the host names; primvars of the same names keep
    // theirs, in full.
    const TamrelScene::PointsPrimitivePtr shadowed = readPointBased( prim( "/Shadowed" ) );
    EXPECT_EQ( shadowed->variableData<Tamrel::V3fVectorData>( "P" )->readable()[1], Imath::V3f( 1, 2, 3 ) );
    for( const char *name : { "primvars:P", "primvars:acceleration" } )
    {
        const auto *primvar = shadowed->variableData<Tamrel::V3fVectorData>( name, PrimitiveVariable::Vertex );
        ASSERT_TRUE( primvar ) << name;
        // The primvars hold 5 in each component, unlike the attributes, so a mix-up between the
        // two sources would be seen in the values and not just in the names.
        EXPECT_EQ( primvar->readable(), std::vector<Imath::V3f>( 2, Imath::V3f( 5 ) ) ) << name;
    }
    const auto *acceleration =
        shadowed->variableData<Tamrel::V3fVectorData>( "acceleration", PrimitiveVariable::Vertex );
    ASSERT_TRUE( acceleration );
    EXPECT_EQ( acceleration->readable()[0], Imath::V3f( 0, -9.8f, 0 ) );
    EXPECT_EQ( acceleration->getInterpretation(), GeometricData::Vector );
    EXPECT_FALSE( shadowed->variables.count( "velocity" ) );
    EXPECT_FALSE( shadowed->variables.count( "N" ) );
    EXPECT_TRUE( capture.messages().empty() );
}

// Damage is confined to the variable it belongs to: "negative" and "past" are dropped with a
// warning each, while "sound" on the same prim keeps its indices 1, 0.
TEST_F( PrimitiveAlgoReadTest, IndicesOutsideTheValuesAreRefused )
{
    MessageCapture capture;
    const TamrelScene::PointsPrimitivePtr primitive = readPointBased( prim( "/DamagedIndices" ) );
    expectWarnings( capture, { "PrimVar: primvars:negative has index -1 outside its 2 values - skipping",
                               "PrimVar: primvars:past has index 2 outside its 2 values - skipping" } );
    EXPECT_FALSE( primitive->variables.count( "past" ) );
    EXPECT_FALSE( primitive->variables.count( "negative" ) );
    ASSERT_TRUE( primitive->variables.count( "sound" ) );
    ASSERT_TRUE( primitive->variables.at( "sound" ).indices );
    EXPECT_EQ( primitive->variables.at( "sound" ).indices->readable(), std::vector<int>( { 1, 0 } ) );
}

// Long index arrays (texture coordinates of a large mesh) are checked in
// blocks, on several threads: a bad index must be found whichever block it
// lies in, at either end of a block, and sound indices must pass. USD's own
// flattening says which index arrays are bad.
TEST( PrimitiveAlgoTest, BadIndicesOfLongIndexArraysAreFoundInEveryBlock )
{
    // This makes 786449 indices: three runs of 262144 and a rest of 17, so the last stretch is
    // shorter than the others.
    const size_t count = 3 * ( size_t( 1 ) << 18 ) + 17;
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const UsdGeomPoints points = UsdGeomPoints::Define( stage, SdfPath( "/points" ) );
    points.CreatePointsAttr().Set( VtVec3fArray( count, GfVec3f( 0 ) ) );
    const UsdGeomPrimvar primvar = UsdGeomPrimvarsAPI( points ).CreatePrimvar(
        TfToken( "weight" ), SdfValueTypeNames->FloatArray, UsdGeomTokens->vertex );
    primvar.Set( VtFloatArray( { 0.5f, 1.5f, 2.5f } ) );

    // Cycles through 0, 1, 2, the valid indices of the three values set above. Each case copies
    // this array and changes at most one element, so a refusal can be due to that element alone.
    VtIntArray sound( count );
    for( size_t i = 0; i < count; ++i )
    {
        sound[i] = static_cast<int>( i % 3 );
    }

    struct Case
    {
        size_t at;
        int bad;
    };
    std::vector<Case> cases = { { 0, -1 }, { count - 1, 3 } };
    // Positions 262143 and 262144 sit on both sides of a boundary, count / 2 is 393224 and lies
    // inside a stretch, and 524288 starts the next one. Each is tried with a negative index and
    // with one far too large, since these fail different halves of the range check.
    for( const size_t at : { ( size_t( 1 ) << 18 ) - 1, size_t( 1 ) << 18, count / 2, 2 * ( size_t( 1 ) << 18 ) } )
    {
        cases.push_back( { at, -7 } );
        cases.push_back( { at, 1000000 } );
    }
    cases.push_back( { count, 0 } ); // none: every index sound

    for( const Case &c : cases )
    {
        // VtArray copies share their storage until one of them is written to, so this costs
        // little, and the assignment below detaches the copy and leaves `sound` as it was.
        VtIntArray indices = sound;
        if( c.at < count )
        {
            indices[c.at] = c.bad;
        }
        primvar.SetIndices( indices );
        VtValue flattened;
        // USD raises an error when it can't flatten. The mark inside the lambda clears it before
        // returning, leaving the bool as the whole answer and the outer test undisturbed.
        const bool usdFlattens = [&]
        {
            TfErrorMark mark;
            const bool result = primvar.ComputeFlattened( &flattened );
            mark.Clear();
            return result;
        }();
        EXPECT_EQ( usdFlattens, c.at == count ) << c.at;

        // Opened after USD's own flattening and before the read and the write, so it holds the
        // messages of those two calls, the reader's first. The reader names "primvars:weight", the
        // writer just "weight".
        MessageCapture capture;
        const TamrelScene::PointsPrimitivePtr read = readPointBased( points.GetPrim() );
        TamrelScene::PrimitiveVariable written(
            PrimitiveVariable::Vertex, new Tamrel::FloatVectorData( { 0.5f, 1.5f, 2.5f } ),
            new Tamrel::IntVectorData( std::vector<int>( indices.begin(), indices.end() ) ) );
        const UsdGeomPoints target = UsdGeomPoints::Define( stage, SdfPath( "/written" ) );
        TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( "weight", written, UsdGeomPrimvarsAPI( target ), 1.0 );
        if( usdFlattens )
        {
            EXPECT_TRUE( capture.messages().empty() );
            ASSERT_TRUE( read->variables.count( "weight" ) );
            EXPECT_EQ( read->variables.at( "weight" ).indices->readable(), written.indices->readable() );
            EXPECT_TRUE( UsdGeomPrimvarsAPI( target ).GetPrimvar( TfToken( "weight" ) ).IsIndexed() );
        }
        else
        {
            const std::string outside = " has index " + std::to_string( c.bad ) + " outside its 3 values - skipping";
            expectWarnings( capture, { "PrimVar: primvars:weight" + outside, "PrimVar: weight" + outside } );
            EXPECT_FALSE( read->variables.count( "weight" ) ) << c.at;
            EXPECT_FALSE( UsdGeomPrimvarsAPI( target ).HasPrimvar( TfToken( "weight" ) ) ) << c.at;
        }
        stage->RemovePrim( SdfPath( "/written" ) );
    }
}

// The canceller is already cancelled when the read starts, so the call must throw before storing
// anything. What the caller had put on the primitive stays, and the size of one shows that no
// variable was added before the exception.
TEST_F( PrimitiveAlgoReadTest, CancellationThrowsAndKeepsWhatWasStored )
{
    Tamrel::Canceller canceller;
    canceller.cancel();
    TamrelScene::PointsPrimitivePtr primitive = new TamrelScene::PointsPrimitive();
    primitive->variables["mine"] = PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::IntData( 2 ) );
    EXPECT_THROW( TamrelUSD::PrimitiveAlgo::readPrimitiveVariables( UsdGeomPointBased( prim( "/Mesh" ) ), 1.0,
                                                                    primitive.get(), &canceller ),
                  Tamrel::Cancelled );
    ASSERT_EQ( primitive->variables.size(), 1u );
    EXPECT_TRUE( primitive->variables.count( "mine" ) );

    // A prim without primvars reaches the checks of the schema attributes.
    EXPECT_THROW( TamrelUSD::PrimitiveAlgo::readPrimitiveVariables( UsdGeomPointBased( prim( "/Plain" ) ), 1.0,
                                                                    primitive.get(), &canceller ),
                  Tamrel::Cancelled );
    EXPECT_EQ( primitive->variables.size(), 1u );
}

//////////////////////////////////////////////////////////////////////////
// Round trips
//////////////////////////////////////////////////////////////////////////

TEST( PrimitiveAlgoTest, WrittenVariablesReadBackEqual )
{
    using namespace Tamrel;
    // The interpretations are the ones the reader gives under these names: Point for "P", Normal
    // for "N", Vector for the motion attributes and UV for "uv". The list mixes schema names,
    // renamed primvars and plain ones, single and vector data, and values with and without
    // indices.
    const std::vector<std::pair<std::string, PrimitiveVariable>> variables = {
        { "P",
          { PrimitiveVariable::Vertex, v3fs( { Imath::V3f( 0 ), Imath::V3f( 1, 2, 3 ) }, GeometricData::Point ) } },
        { "N",
          { PrimitiveVariable::FaceVarying,
            v3fs( { Imath::V3f( 0, 0, 1 ), Imath::V3f( 0, 1, 0 ) }, GeometricData::Normal ) } },
        { "velocity",
          { PrimitiveVariable::Vertex, v3fs( { Imath::V3f( 1 ), Imath::V3f( 2 ) }, GeometricData::Vector ) } },
        { "acceleration",
          { PrimitiveVariable::Vertex, v3fs( { Imath::V3f( 0, -1, 0 ), Imath::V3f( 0 ) }, GeometricData::Vector ) } },
        { "Cs",
          { PrimitiveVariable::Vertex, new Color3fVectorData( { Imath::Color3f( 1, 0, 0 ), Imath::Color3f( 0 ) } ) } },
        { "uv",
          { PrimitiveVariable::FaceVarying,
            new V2fVectorData( { Imath::V2f( 0 ), Imath::V2f( 1 ) }, GeometricData::UV ), indices( { 0, 1, 1, 0 } ) } },
        { "roughness", { PrimitiveVariable::Constant, new FloatData( 0.25f ) } },
        { "faceIds", { PrimitiveVariable::Uniform, new IntVectorData( { 3, 4 } ) } },
        { "names", { PrimitiveVariable::Constant, new StringVectorData( { "a", "b" } ) } },
        { "orient",
          { PrimitiveVariable::Vertex, new QuatfVectorData( { Imath::Quatf( 0.5f, 1, 2, 3 ), Imath::Quatf() } ) } },
        { "rgba",
          { PrimitiveVariable::Vertex,
            new Color4fVectorData( { Imath::Color4f( 1, 0, 0, 1 ), Imath::Color4f( 0 ) } ) } },
        { "tint", { PrimitiveVariable::Constant, new Color4fData( Imath::Color4f( 0.1f, 0.2f, 0.3f, 0.4f ) ) } },
        { "kind", { PrimitiveVariable::Constant, new InternedStringData( InternedString( "rock" ) ) } },
        { "shared", { PrimitiveVariable::Varying, new FloatVectorData( { 1, 2 } ), indices( { 1, 1, 0, 0 } ) } },
    };

    for( const bool file : { false, true } )
    {
        // Through a file too, so that what is written survives USD's own
        // storage.
        UsdStageRefPtr stage = UsdStage::CreateInMemory();
        UsdGeomPoints points = UsdGeomPoints::Define( stage, SdfPath( "/points" ) );
        for( const auto &[name, variable] : variables )
        {
            TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( name, variable, points, UsdTimeCode::Default() );
        }
        if( file )
        {
            const std::string text = [&]
            {
                std::string result;
                stage->GetRootLayer()->ExportToString( &result );
                return result;
            }();
            // The ".usda" tag gives the anonymous layer the text format that the exported string
            // is in, so ImportFromString can parse it.
            SdfLayerRefPtr layer = SdfLayer::CreateAnonymous( ".usda" );
            ASSERT_TRUE( layer->ImportFromString( text ) );
            // Replaces the stage that `points` belongs to. The prim is therefore looked up again
            // by path below, and `points` must not be used from here on.
            stage = UsdStage::Open( layer );
        }

        MessageCapture capture;
        const TamrelScene::PointsPrimitivePtr primitive =
            readPointBased( stage->GetPrimAtPath( SdfPath( "/points" ) ) );
        EXPECT_TRUE( capture.messages().empty() );
        // Together with the loop, which finds every written name, equal sizes mean that nothing
        // extra was read.
        EXPECT_EQ( primitive->variables.size(), variables.size() );
        for( const auto &[name, variable] : variables )
        {
            const auto it = primitive->variables.find( name );
            ASSERT_NE( it, primitive->variables.end() ) << name;
            EXPECT_TRUE( it->second == variable ) << name << ": read " << it->second.data->typeName();
        }
    }
}

// A primvar named as the host names a schema member ("uv" of "st", "Cs" of
// the display colour, "N", "P", "velocity", "acceleration", "width", "id")
// beside that member: both are read, each under a host name, and written
// back each under its own USD name, as USD reads them from the source.
TEST( PrimitiveAlgoTest, NamesThatMeetComeBackUnderTheirOwnNames )
{
    TAMREL_USD_TEST_ASSET( uvDir, "pxr/usd/plugin/usdAbc/testenv/testUsdAbcUvReadWrite" );
    TAMREL_USD_TEST_ASSET( oldUvDir, "pxr/usd/plugin/usdAbc/testenv/testUsdAbcUvReadWrite_OldEncoding" );
    // Bodies shared by the cases. The mesh has one triangle on three points, so vertex and
    // face-varying primvars both need three elements; the curve has three linear vertices and
    // needs three varying values. Sizes have to fit, as these prims go through readObject, which
    // leaves out variables of the wrong size.
    const std::string mesh = R"(
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
)";
    const std::string points = R"(
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
)";
    const std::string curves = R"(
    int[] curveVertexCounts = [3]
    uniform token type = "linear"
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
)";
    struct Case
    {
        std::string label;
        std::string type;
        std::string authored;
        // The USD properties that meet, and the host names they are read as.
        std::vector<std::pair<std::string, std::string>> properties;
        // Where the copy holds a property of the source under another name:
        // the normals and widths primvars, which take the place of the
        // attributes in USD, come back as the attributes.
        std::map<std::string, std::string> writtenAs = {};
    };
    // When two properties meet, the schema member, or the one standing in for it, gets the short
    // host name and the other keeps its full USD name. In the first case "st" has two values and
    // the indices 0, 1, 1, which flatten to (0,0), (1,0), (1,0), so losing the indices would show
    // in the comparison.
    const std::vector<Case> cases = {
        { "st and uv",
          "Mesh",
          mesh + R"(
    texCoord2f[] primvars:st = [(0, 0), (1, 0)] ( interpolation = "faceVarying" )
    int[] primvars:st:indices = [0, 1, 1]
    texCoord2f[] primvars:uv = [(0, 0), (2, 0), (2, 2)] ( interpolation = "vertex" )
)",
          { { "primvars:st", "uv" }, { "primvars:uv", "primvars:uv" } } },
        { "displayColor and Cs",
          "Mesh",
          mesh + R"(
    color3f[] primvars:displayColor = [(1, 0, 0)] ( interpolation = "constant" )
    color3f[] primvars:Cs = [(0, 1, 0), (0, 0, 1), (1, 1, 1)] ( interpolation = "vertex" )
)",
          { { "primvars:displayColor", "Cs" }, { "primvars:Cs", "primvars:Cs" } } },
        { "normals and N",
          "Mesh",
          mesh + R"(
    normal3f[] normals = [(0, 0, 1), (0, 0, 1), (0, 0, 1)] ( interpolation = "vertex" )
    normal3f[] primvars:N = [(1, 0, 0)] ( interpolation = "constant" )
)",
          { { "normals", "N" }, { "primvars:N", "primvars:N" } } },
        { "the normals primvar and N",
          "Mesh",
          mesh + R"(
    normal3f[] primvars:normals = [(0, 1, 0), (0, 1, 0), (0, 1, 0)] ( interpolation = "faceVarying" )
    float3[] primvars:N = [(1, 0, 0), (1, 0, 0), (1, 0, 0)] ( interpolation = "vertex" )
)",
          { { "primvars:normals", "N" }, { "primvars:N", "primvars:N" } },
          { { "primvars:normals", "normals" } } },
        { "points and P",
          "Mesh",
          mesh + R"(
    point3f[] primvars:P = [(5, 5, 5), (6, 6, 6), (7, 7, 7)] ( interpolation = "vertex" )
)",
          { { "points", "P" }, { "primvars:P", "primvars:P" } } },
        { "velocities, accelerations and theirs",
          "Points",
          points + R"(
    vector3f[] velocities = [(1, 0, 0), (1, 0, 0), (1, 0, 0)]
    vector3f[] accelerations = [(0, -1, 0), (0, -1, 0), (0, -1, 0)]
    float3[] primvars:velocity = [(3, 3, 3)] ( interpolation = "constant" )
    float3[] primvars:acceleration = [(4, 4, 4)] ( interpolation = "constant" )
)",
          { { "velocities", "velocity" },
            { "primvars:velocity", "primvars:velocity" },
            { "accelerations", "acceleration" },
            { "primvars:acceleration", "primvars:acceleration" } } },
        { "widths and width, ids and id",
          "Points",
          points + R"(
    float[] widths = [0.5, 0.25, 1] ( interpolation = "vertex" )
    float[] primvars:width = [2] ( interpolation = "constant" )
    int64[] ids = [7, 8, 9]
    int[] primvars:id = [1, 2, 3] ( interpolation = "vertex" )
)",
          { { "widths", "width" },
            { "primvars:width", "primvars:width" },
            { "ids", "id" },
            { "primvars:id", "primvars:id" } } },
        { "the widths primvar and width",
          "BasisCurves",
          curves + R"(
    float[] primvars:widths = [0.5, 0.25, 1] ( interpolation = "vertex" )
    float[] primvars:width = [2, 3, 4] ( interpolation = "varying" )
)",
          { { "primvars:widths", "width" }, { "primvars:width", "primvars:width" } },
          { { "primvars:widths", "widths" } } },
        // Alone, a primvar takes the host name.
        { "Cs alone",
          "Mesh",
          mesh + R"(
    color3f[] primvars:Cs = [(0, 1, 0), (0, 0, 1), (1, 1, 1)] ( interpolation = "vertex" )
)",
          {} },
    };

    // The value USD reads of a property of the source or the copy, indices
    // applied, and its interpolation.
    const auto usdValue = []( const UsdPrim &prim, const std::string &name )
    {
        const UsdAttribute attribute = prim.GetAttribute( TfToken( name ) );
        // This object is valid when the attribute is in the primvars namespace. "normals" or
        // "widths" fail that test and take the plain path below, where the interpolation comes
        // from metadata and stays an empty token if none is authored. The checks are EXPECT,
        // because an ASSERT can't be used in a function that returns a value.
        const UsdGeomPrimvar primvar( attribute );
        VtValue value;
        if( primvar )
        {
            EXPECT_TRUE( primvar.ComputeFlattened( &value ) ) << prim.GetPath() << " " << name;
            return std::make_pair( value, primvar.GetInterpolation() );
        }
        EXPECT_TRUE( attribute.Get( &value ) ) << prim.GetPath() << " " << name;
        TfToken interpolation;
        attribute.GetMetadata( UsdGeomTokens->interpolation, &interpolation );
        return std::make_pair( value, interpolation );
    };
    // Reads the source prim to a host object, writes that to an empty stage at the same path, and
    // compares both prims as USD sees them. A failed ASSERT here leaves just the lambda, so the
    // calling test goes on with its next case.
    const auto expectCopied = [&usdValue]( const UsdPrim &source, const std::vector<std::string> &names,
                                           const std::map<std::string, std::string> &writtenAs = {} )
    {
        MessageCapture capture;
        const Tamrel::ObjectPtr object = TamrelUSD::ObjectAlgo::readObject( source, UsdTimeCode::Default(), nullptr );
        ASSERT_TRUE( object ) << source.GetPath();
        const UsdStageRefPtr copy = UsdStage::CreateInMemory();
        ASSERT_TRUE(
            TamrelUSD::ObjectAlgo::writeObject( object.get(), copy, source.GetPath(), UsdTimeCode::Default() ) );
        EXPECT_TRUE( capture.messages().empty() )
            << source.GetPath() << ": " << ::testing::PrintToString( capture.texts() );
        const UsdPrim written = copy->GetPrimAtPath( source.GetPath() );
        for( const std::string &name : names )
        {
            const auto found = writtenAs.find( name );
            const std::string writtenName = found == writtenAs.end() ? name : found->second;
            ASSERT_TRUE( written.GetAttribute( TfToken( writtenName ) ) ) << source.GetPath() << " " << writtenName;
            const auto expected = usdValue( source, name );
            const auto actual = usdValue( written, writtenName );
            EXPECT_EQ( actual.first, expected.first ) << source.GetPath() << " " << name;
            // Attributes such as points and ids carry no interpolation in the source, and then
            // there is nothing to hold the copy to.
            if( !expected.second.IsEmpty() )
            {
                EXPECT_EQ( actual.second, expected.second ) << source.GetPath() << " " << name;
            }
        }
    };

    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.label );
        UsdStageRefPtr stage = UsdStage::CreateInMemory();
        ASSERT_TRUE( stage->GetRootLayer()->ImportFromString( "#usda 1.0\ndef " + c.type + " \"prim\"\n{" + c.authored +
                                                              "}\n" ) );
        const UsdPrim prim = stage->GetPrimAtPath( SdfPath( "/prim" ) );
        const Tamrel::ObjectPtr object = TamrelUSD::ObjectAlgo::readObject( prim, UsdTimeCode::Default(), nullptr );
        const auto *primitive = dynamic_cast<const TamrelScene::Primitive *>( object.get() );
        ASSERT_TRUE( primitive );
        std::vector<std::string> names;
        for( const auto &[usdName, hostName] : c.properties )
        {
            names.push_back( usdName );
            EXPECT_TRUE( primitive->variables.count( hostName ) ) << usdName << " as " << hostName;
        }
        // An empty list marks the case in which no names meet. The primvar must then have the
        // short name and no second entry under the full one; there is nothing further to compare,
        // so the copy is skipped.
        if( c.properties.empty() )
        {
            EXPECT_TRUE( primitive->variables.count( "Cs" ) );
            EXPECT_FALSE( primitive->variables.count( "primvars:Cs" ) );
            continue;
        }
        expectCopied( prim, names, c.writtenAs );
    }

    // OpenUSD's own meshes with texture coordinates under both names.
    for( const std::string &file :
         { uvDir + "/testUsdAbcUvReadWrite.usda", oldUvDir + "/testUsdAbcUvReadWrite_OldEncoding.usda" } )
    {
        SCOPED_TRACE( file );
        const UsdStageRefPtr stage = UsdStage::Open( file );
        ASSERT_TRUE( stage );
        const UsdPrim prim = stage->GetPrimAtPath( SdfPath( "/pPlaneStUv" ) );
        ASSERT_TRUE( prim );
        expectCopied( prim, { "primvars:st", "primvars:uv" } );
    }
}

// A variable whose values (or indices) are not as many as its interpolation
// asks of the prim is left out, with a warning naming the prim and the
// variable, as the host's own validity check would refuse it; every reader
// leaves out the same, a left-handed mesh as a right-handed one.
TEST( PrimitiveAlgoTest, VariablesOfTheWrongSizeAreLeftOutWithAWarning )
{
    // Two faces, seven corners and five points. Hence uniform asks for 2 values, vertex and
    // varying for 5 and face-varying for 7, while constant accepts any number here.
    const std::string mesh = R"(
    int[] faceVertexCounts = [4, 3]
    int[] faceVertexIndices = [0, 1, 2, 3, 1, 4, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0.5, 0)]
)";
    struct Case
    {
        std::string label;
        std::string type;
        std::string authored;
        // The variables kept and those left out (each with its warning).
        std::vector<std::string> kept;
        std::vector<std::string> leftOut;
    };
    // For indexed primvars the number of indices counts, not that of the values: "indexed" has two
    // values and seven indices and is kept, "indexedShort" has three indices and is not. For the
    // curve, four cubic B-spline vertices make one segment with two ends, so varying asks for 2
    // values and vertex for 4, which the single velocity misses.
    const std::vector<Case> cases = {
        { "a mesh",
          "Mesh",
          mesh + R"(
    float[] primvars:uniform = [1, 2] ( interpolation = "uniform" )
    float[] primvars:uniformShort = [1] ( interpolation = "uniform" )
    float[] primvars:vertex = [1, 2, 3, 4, 5] ( interpolation = "vertex" )
    float[] primvars:vertexLong = [1, 2, 3, 4, 5, 6] ( interpolation = "vertex" )
    float[] primvars:varyingShort = [1, 2, 3] ( interpolation = "varying" )
    float[] primvars:corners = [1, 2, 3, 4, 5, 6, 7] ( interpolation = "faceVarying" )
    float[] primvars:cornersShort = [1, 2, 3, 4, 5, 6] ( interpolation = "faceVarying" )
    float[] primvars:indexed = [1, 2] ( interpolation = "faceVarying" )
    int[] primvars:indexed:indices = [0, 1, 0, 1, 0, 1, 0]
    float[] primvars:indexedShort = [1, 2] ( interpolation = "faceVarying" )
    int[] primvars:indexedShort:indices = [0, 1, 0]
    float[] primvars:constant = [1, 2, 3] ( interpolation = "constant" )
    float[] primvars:uintIndexed = [1, 2] ( interpolation = "faceVarying" )
    uint[] primvars:uintIndexed:indices = [0, 1, 0, 1, 0, 1, 0]
    float[] primvars:uintConstant = [1, 2] ( interpolation = "constant" )
    uint[] primvars:uintConstant:indices = [1]
    float[] primvars:noElements = [1, 2] ( interpolation = "constant"
                                           elementSize = 0 )
    int[] primvars:noElements:indices = [0, 1]
    float[] primvars:negativeElements = [1, 2] ( interpolation = "constant"
                                                 elementSize = -1 )
    int[] primvars:negativeElements:indices = [0, 1]
)",
          { "P", "uniform", "vertex", "corners", "indexed", "constant" },
          // Indices of another type than int[] are none to USD, whose
          // flattening fails on them: the values alone are not the variable.
          // Nor can USD flatten by an element size below 1.
          { "uniformShort", "vertexLong", "varyingShort", "cornersShort", "indexedShort", "uintIndexed", "uintConstant",
            "noElements", "negativeElements" } },
        { "a left-handed mesh",
          "Mesh",
          mesh + R"(
    uniform token orientation = "leftHanded"
    float[] primvars:corners = [1, 2, 3, 4, 5, 6, 7] ( interpolation = "faceVarying" )
    float[] primvars:cornersShort = [1, 2, 3, 4, 5, 6] ( interpolation = "faceVarying" )
)",
          { "P", "corners" },
          { "cornersShort" } },
        // Points no face uses: vertex values are one per point, as USD has
        // them.
        { "a mesh with a point no face uses",
          "Mesh",
          mesh + R"(
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0.5, 0), (9, 9, 9)]
    float[] primvars:vertex = [1, 2, 3, 4, 5, 6] ( interpolation = "vertex" )
    float[] primvars:vertexUsed = [1, 2, 3, 4, 5] ( interpolation = "vertex" )
)",
          { "P", "vertex" },
          { "vertexUsed" } },
        { "points",
          "Points",
          R"(
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    float[] primvars:vertex = [1, 2, 3] ( interpolation = "vertex" )
    float[] primvars:vertexShort = [1, 2] ( interpolation = "vertex" )
    int64[] ids = [1, 2, 3, 4]
    float[] widths = [1, 2] ( interpolation = "vertex" )
)",
          { "P", "vertex" },
          { "vertexShort", "id", "width" } },
        { "curves",
          "BasisCurves",
          R"(
    int[] curveVertexCounts = [4]
    uniform token type = "cubic"
    uniform token basis = "bspline"
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    float[] primvars:uniform = [1] ( interpolation = "uniform" )
    float[] primvars:varying = [1, 2] ( interpolation = "varying" )
    float[] primvars:varyingLong = [1, 2, 3, 4] ( interpolation = "varying" )
    float3[] velocities = [(1, 0, 0)]
)",
          { "P", "uniform", "varying" },
          { "varyingLong", "velocity" } },
        { "a sphere",
          "Sphere",
          R"(
    float[] primvars:vertex = [1, 2, 3, 4] ( interpolation = "vertex" )
    float[] primvars:vertexLong = [1, 2, 3, 4, 5] ( interpolation = "vertex" )
)",
          { "vertex" },
          { "vertexLong" } },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.label );
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        ASSERT_TRUE( stage->GetRootLayer()->ImportFromString( "#usda 1.0\ndef " + c.type + " \"prim\"\n{" + c.authored +
                                                              "}\n" ) );
        MessageCapture capture;
        // The sizes are checked on this path, where the whole prim is known.
        // readPrimitiveVariables alone stored "shared" with four varying indices on two points in
        // WrittenVariablesReadBackEqual, without a message.
        const Tamrel::ObjectPtr object = TamrelUSD::ObjectAlgo::readObject( stage->GetPrimAtPath( SdfPath( "/prim" ) ),
                                                                            UsdTimeCode::Default(), nullptr );
        const auto *primitive = dynamic_cast<const TamrelScene::Primitive *>( object.get() );
        ASSERT_TRUE( primitive );
        std::vector<std::string> names;
        for( const auto &[name, variable] : primitive->variables )
        {
            names.push_back( name );
        }
        std::vector<std::string> kept = c.kept;
        // The variables come out in name order, so the expected names are sorted to match.
        std::sort( kept.begin(), kept.end() );
        EXPECT_EQ( names, kept );
        // The host counts the vertices the faces use, USD the points.
        if( c.label != "a mesh with a point no face uses" )
        {
            EXPECT_TRUE( primitive->arePrimitiveVariablesValid() );
        }
        const std::vector<std::string> warnings = capture.warnings( "TamrelUSD::PrimitiveAlgo" );
        // Equal counts mean that no message came from another context or at another level.
        EXPECT_EQ( warnings.size(), capture.texts().size() ) << ::testing::PrintToString( capture.texts() );
        ASSERT_EQ( warnings.size(), c.leftOut.size() ) << ::testing::PrintToString( warnings );
        for( const std::string &name : c.leftOut )
        {
            // Each left-out name must open exactly one warning, and with the equal sizes above
            // each warning belongs to one name. The " of /prim has " after the name keeps a short
            // name from matching a longer one that starts the same.
            EXPECT_EQ( std::count_if( warnings.begin(), warnings.end(),
                                      [&name]( const std::string &warning )
                                      { return warning.find( "PrimVar: " + name + " of /prim has " ) == 0; } ),
                       1 )
                << name;
        }
    }
}

TEST( PrimitiveAlgoTest, ColourFourRoundTrip )
{
    // Colour4 values are declared float4; before float4 was read they came
    // back as nothing.
    UsdStageRefPtr stage = UsdStage::CreateInMemory();
    UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/mesh" ) );

    Tamrel::Color4fDataPtr value = new Tamrel::Color4fData( Imath::Color4f( 0.1f, 0.2f, 0.3f, 0.4f ) );
    // Tests the value conversion on an ordinary attribute first, outside the primvars namespace,
    // with the type name and the value both derived from the same host data. The second half then
    // repeats it for an indexed array as a primvar.
    UsdAttribute attribute =
        mesh.GetPrim().CreateAttribute( TfToken( "user:tint" ), TamrelUSD::DataAlgo::valueTypeName( value.get() ) );
    EXPECT_EQ( attribute.GetTypeName(), SdfValueTypeNames->Float4 );
    attribute.Set( TamrelUSD::DataAlgo::toUSD( value.get() ), 3.0 );
    const Tamrel::DataPtr readValue = TamrelUSD::DataAlgo::fromUSD( attribute, 3.0 );
    ASSERT_TRUE( readValue );
    EXPECT_TRUE( readValue->isEqualTo( value.get() ) );

    // Indexed, with an alpha other than 1 in one colour, so that a lost fourth component or lost
    // indices would break the equality after reading. "Cd" is a plain primvar name to the writer,
    // so it isn't redirected to the display colour.
    const PrimitiveVariable colours(
        PrimitiveVariable::FaceVarying,
        new Tamrel::Color4fVectorData( { Imath::Color4f( 1, 0, 0, 1 ), Imath::Color4f( 0, 0, 1, 0.5f ) } ),
        indices( { 0, 1, 1, 0 } ) );
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable( "Cd", colours, mesh, 3.0 );
    EXPECT_EQ( UsdGeomPrimvarsAPI( mesh ).GetPrimvar( TfToken( "Cd" ) ).GetTypeName(), SdfValueTypeNames->Float4Array );
    const TamrelScene::PointsPrimitivePtr primitive = readPointBased( mesh.GetPrim(), 3.0 );
    ASSERT_TRUE( primitive->variables.count( "Cd" ) );
    EXPECT_TRUE( primitive->variables.at( "Cd" ) == colours );
}

//////////////////////////////////////////////////////////////////////////
// Time variation
//////////////////////////////////////////////////////////////////////////

// Two different samples: one sample alone does not vary.
void animate( const UsdAttribute &attribute, const VtValue &first, const VtValue &second )
{
    // Two samples at different times are what makes USD report that a value might vary. `first`
    // and `second` have to match the type of the attribute, or USD refuses to set them.
    attribute.Set( first, 2.0 );
    attribute.Set( second, 3.0 );
}

TEST( PrimitiveAlgoTest, TimeVariation )
{
    const VtValue one( VtVec3fArray( 1, GfVec3f( 1 ) ) );
    const VtValue two( VtVec3fArray( 1, GfVec3f( 2 ) ) );
    const VtValue weights( VtFloatArray( 1, 1.0f ) );
    const VtValue otherWeights( VtFloatArray( 1, 0.5f ) );
    struct Case
    {
        std::string label;
        // The lambdas below call the free function `animate`, not this member, because they are
        // not written inside the struct.
        std::function<void( UsdGeomMesh & )> animate;
        // The expected answers of the two overloads. The point-based one looks at the schema
        // attributes as well as the primvars, so it is true in the cases where the primvars one
        // is, but not the other way round: moving points don't make the primvars vary.
        bool pointBased;
        bool primvars;
    };
    // Each case animates one thing on an otherwise still mesh.
    const std::vector<Case> cases = {
        { "nothing", []( UsdGeomMesh & ) {}, false, false },
        { "points", [&]( UsdGeomMesh &m ) { animate( m.GetPointsAttr(), one, two ); }, true, false },
        { "normals", [&]( UsdGeomMesh &m ) { animate( m.CreateNormalsAttr(), one, two ); }, true, false },
        { "velocities", [&]( UsdGeomMesh &m ) { animate( m.CreateVelocitiesAttr(), one, two ); }, true, false },
        { "accelerations", [&]( UsdGeomMesh &m ) { animate( m.CreateAccelerationsAttr(), one, two ); }, true, false },
        { "a primvar",
          [&]( UsdGeomMesh &m )
          {
              animate( UsdGeomPrimvarsAPI( m ).CreatePrimvar( TfToken( "w" ), SdfValueTypeNames->FloatArray ).GetAttr(),
                       weights, otherWeights );
          },
          true, true },
        // Skinning primvars count: no primvar is skipped here.
        { "a skinning primvar",
          [&]( UsdGeomMesh &m )
          {
              animate( UsdGeomPrimvarsAPI( m )
                           .CreatePrimvar( TfToken( "skel:jointWeights" ), SdfValueTypeNames->FloatArray )
                           .GetAttr(),
                       weights, otherWeights );
          },
          true, true },
        // Indexed values vary when their indices do.
        { "primvar indices",
          []( UsdGeomMesh &m )
          {
              UsdGeomPrimvar p = UsdGeomPrimvarsAPI( m ).CreatePrimvar( TfToken( "w" ), SdfValueTypeNames->FloatArray );
              // The values are set once, at the default time, and stay still. The single index
              // goes from 0 at time 2 to 1 at time 3, so the indices attribute is the one thing
              // that varies.
              p.Set( VtFloatArray( 2 ) );
              p.SetIndices( VtIntArray( 1, 0 ), 2.0 );
              p.SetIndices( VtIntArray( 1, 1 ), 3.0 );
          },
          true, true },
        // The normals interpolation is metadata, never animated.
        { "normals interpolation", []( UsdGeomMesh &m ) { m.SetNormalsInterpolation( UsdGeomTokens->faceVarying ); },
          false, false },
    };
    for( const Case &c : cases )
    {
        UsdStageRefPtr stage = UsdStage::CreateInMemory();
        UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/mesh" ) );
        // Points at the default time give the mesh a still value that has no samples. It is set
        // before the case runs, so that the "points" case can add its samples on top, and samples
        // take precedence over the default at numeric times.
        mesh.CreatePointsAttr().Set( one );
        c.animate( mesh );
        EXPECT_EQ( TamrelUSD::PrimitiveAlgo::primitiveVariablesMightBeTimeVarying( UsdGeomPointBased( mesh ) ),
                   c.pointBased )
            << c.label;
        EXPECT_EQ( TamrelUSD::PrimitiveAlgo::primitiveVariablesMightBeTimeVarying( UsdGeomPrimvarsAPI( mesh ) ),
                   c.primvars )
            << c.label;
    }
}

} // namespace
