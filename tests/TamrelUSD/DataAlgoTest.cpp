/*
 * Checks the conversions between the host's Tamrel data objects and USD values: the role and type
 * name chosen for writing, the VtValue made by toUSD, and what fromUSD gives back from a value, a
 * typed array or a stage attribute. Most tests walk a table of cases, and conversionCases()
 * supplies one table that the writing and the reading test both use, so the two directions are
 * held to the same pairs. The outcome of a failed conversion matters as much as its result: an
 * unknown data class throws, a refused array gives null and one warning, and other unreadable
 * input gives null in silence. MessageCapture and TfErrorMark objects therefore have to exist
 * before the calls they watch.
 */
#include "TamrelUSD/DataAlgo.h"

#include "MessageCapture.h"
#include "Tamrel/CompoundData.h"
#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include <pxr/base/tf/errorMark.h>
#include <pxr/base/vt/types.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/mesh.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// Brings the USD names such as VtValue and GfVec3f into scope unqualified, while host names keep
// their Tamrel prefix except in tests that open that namespace themselves.
PXR_NAMESPACE_USING_DIRECTIVE

using Tamrel::GeometricData;
using Interpretation = Tamrel::GeometricData::Interpretation;

namespace
{

using TestSupport::MessageCapture;

// Passes only when the capture holds exactly one message, so the caller needs a capture that has
// seen nothing else. Inside this void function an ASSERT leaves just the function: the calling
// test is marked as failed but carries on.
void expectArrayRefusedWarning( const MessageCapture &capture )
{
    // Fatal because the next line indexes element 0, which does not exist when nothing was
    // reported.
    ASSERT_EQ( capture.messages().size(), 1u );
    const MessageCapture::Message message = capture.messages()[0];
    EXPECT_EQ( message.level, Tamrel::MessageLevel::Warning );
    EXPECT_EQ( message.context, "TamrelUSD::DataAlgo::fromUSD" );
    EXPECT_EQ( message.text, "Array not accepted but array length is not 1" );
}

// Holds `expected`, which the tests make on the spot.
bool equalData( const Tamrel::DataPtr &actual, const Tamrel::DataPtr &expected )
{
    // A null `actual` gives false before it is dereferenced, so a conversion that returned nothing
    // shows up as a failed expectation and not as a crash.
    return actual && actual->isEqualTo( expected.get() );
}

// Looks a name such as "point3f[]" up in the USD schema, which lets the case tables hold plain
// strings. The check is not fatal, so for an unknown name the caller still receives the invalid
// type name.
SdfValueTypeName typeName( const std::string &name )
{
    const SdfValueTypeName result = SdfSchema::GetInstance().FindType( name );
    // Guards the tests themselves against a misspelt USD name.
    EXPECT_TRUE( result ) << "USD knows no type name \"" << name << "\"";
    return result;
}

// Maps the invalid type name to the empty string. The tables can then write "" for "no USD name"
// and compare it like any other text.
std::string nameText( const SdfValueTypeName &name )
{
    return name ? name.GetAsToken().GetString() : std::string();
}

// Creates a default-constructed object from its type id alone, so a table can name any class
// without spelling out its C++ type. The result is null when the id cannot be created or is not a
// Data class, and callers have to check for that.
Tamrel::DataPtr makeData( Tamrel::TypeId typeId, Interpretation interpretation = GeometricData::None )
{
    // The factory returns a general Object, and the cast yields null for anything that is not
    // Data.
    Tamrel::DataPtr data = boost::dynamic_pointer_cast<Tamrel::Data>( Tamrel::Object::create( typeId ) );
    if( data )
    {
        // Called whatever the class is. The tables pass None for classes such as BoolData that
        // carry no interpretation.
        Tamrel::setGeometricInterpretation( data.get(), interpretation );
    }
    return data;
}

//////////////////////////////////////////////////////////////////////////
// Roles
//////////////////////////////////////////////////////////////////////////

TEST( DataAlgoTest, RoleOfEachInterpretation )
{
    // The keys are plain integers because the last three rows, 6, 1000 and -1, have no named
    // interpretation. They must give the empty token, the same answer as None.
    const std::vector<std::pair<int, TfToken>> cases = {
        { GeometricData::None, TfToken() },
        { GeometricData::Point, SdfValueRoleNames->Point },
        { GeometricData::Normal, SdfValueRoleNames->Normal },
        { GeometricData::Vector, SdfValueRoleNames->Vector },
        { GeometricData::Color, SdfValueRoleNames->Color },
        { GeometricData::UV, SdfValueRoleNames->TextureCoordinate },
        { 6, TfToken() },
        { 1000, TfToken() },
        { -1, TfToken() },
    };
    for( const auto &[interpretation, expected] : cases )
    {
        // The integer becomes an Interpretation only here, at the call, so that the failure
        // message below can still print the number from the table.
        EXPECT_EQ( TamrelUSD::DataAlgo::role( static_cast<Interpretation>( interpretation ) ), expected )
            << "interpretation " << interpretation;
    }
    // Pins the literal text as well, so the test does not rest only on the constant that the table
    // compares with.
    EXPECT_EQ( TamrelUSD::DataAlgo::role( GeometricData::UV ).GetString(), "TextureCoordinate" );
}

//////////////////////////////////////////////////////////////////////////
// Declared type names, over every type id the host's dispatch knows
//////////////////////////////////////////////////////////////////////////

struct TypeNameCase
{
    // The class to create through makeData.
    Tamrel::TypeId typeId;
    // Set on the created object before its name is asked for. For V3f data it alone decides
    // between "float3", "point3f", "color3f" and the rest.
    Interpretation interpretation;
    // Empty for the invalid type name.
    std::string expected;
};

// Each row gives a data class, an interpretation and the USD type name that must be declared for
// them. The rows run from scalars, through vectors with the same names plus "[]", to pairs with no
// registered name and classes with no USD form. The objects are default-constructed, so the
// vectors are empty: the name has to follow from class and interpretation, not from contents.
TEST( DataAlgoTest, ValueTypeNameOfEveryHostType )
{
    using namespace Tamrel;
    const auto none = GeometricData::None;
    const auto point = GeometricData::Point;
    const auto normal = GeometricData::Normal;
    const auto vector = GeometricData::Vector;
    const auto color = GeometricData::Color;
    const auto uv = GeometricData::UV;

    // The colour classes need no interpretation to get a name: Color3f data is "color3f" with
    // None, just as V3f data is with Color. Color4f data is the exception, being declared
    // "float4", a name that says nothing of colour.
    const std::vector<TypeNameCase> cases = {
        { BoolDataTypeId, none, "bool" },
        { UCharDataTypeId, none, "uchar" },
        { HalfDataTypeId, none, "half" },
        { FloatDataTypeId, none, "float" },
        { DoubleDataTypeId, none, "double" },
        { IntDataTypeId, none, "int" },
        { UIntDataTypeId, none, "uint" },
        { Int64DataTypeId, none, "int64" },
        { UInt64DataTypeId, none, "uint64" },
        { StringDataTypeId, none, "string" },
        { InternedStringDataTypeId, none, "token" },
        { V2iDataTypeId, none, "int2" },
        { V3iDataTypeId, none, "int3" },
        { V2fDataTypeId, none, "float2" },
        { V2fDataTypeId, uv, "texCoord2f" },
        { V3fDataTypeId, none, "float3" },
        { V3fDataTypeId, point, "point3f" },
        { V3fDataTypeId, normal, "normal3f" },
        { V3fDataTypeId, vector, "vector3f" },
        { V3fDataTypeId, color, "color3f" },
        { V3fDataTypeId, uv, "texCoord3f" },
        { V2dDataTypeId, none, "double2" },
        { V2dDataTypeId, uv, "texCoord2d" },
        { V3dDataTypeId, none, "double3" },
        { V3dDataTypeId, point, "point3d" },
        { V3dDataTypeId, normal, "normal3d" },
        { V3dDataTypeId, vector, "vector3d" },
        { V3dDataTypeId, color, "color3d" },
        { V3dDataTypeId, uv, "texCoord3d" },
        { Color3fDataTypeId, none, "color3f" },
        { Color3dDataTypeId, none, "color3d" },
        { Color4fDataTypeId, none, "float4" },
        { M33fDataTypeId, none, "" },
        { M33dDataTypeId, none, "matrix3d" },
        { M44fDataTypeId, none, "" },
        { M44dDataTypeId, none, "matrix4d" },
        { QuatfDataTypeId, none, "quatf" },
        { QuatdDataTypeId, none, "quatd" },

        { BoolVectorDataTypeId, none, "bool[]" },
        { UCharVectorDataTypeId, none, "uchar[]" },
        { HalfVectorDataTypeId, none, "half[]" },
        { FloatVectorDataTypeId, none, "float[]" },
        { DoubleVectorDataTypeId, none, "double[]" },
        { IntVectorDataTypeId, none, "int[]" },
        { UIntVectorDataTypeId, none, "uint[]" },
        { Int64VectorDataTypeId, none, "int64[]" },
        { UInt64VectorDataTypeId, none, "uint64[]" },
        { StringVectorDataTypeId, none, "string[]" },
        { InternedStringVectorDataTypeId, none, "token[]" },
        { V2iVectorDataTypeId, none, "int2[]" },
        { V3iVectorDataTypeId, none, "int3[]" },
        { V2fVectorDataTypeId, none, "float2[]" },
        { V2fVectorDataTypeId, uv, "texCoord2f[]" },
        { V3fVectorDataTypeId, none, "float3[]" },
        { V3fVectorDataTypeId, point, "point3f[]" },
        { V3fVectorDataTypeId, normal, "normal3f[]" },
        { V3fVectorDataTypeId, vector, "vector3f[]" },
        { V3fVectorDataTypeId, color, "color3f[]" },
        { V3fVectorDataTypeId, uv, "texCoord3f[]" },
        { V2dVectorDataTypeId, none, "double2[]" },
        { V2dVectorDataTypeId, uv, "texCoord2d[]" },
        { V3dVectorDataTypeId, none, "double3[]" },
        { V3dVectorDataTypeId, point, "point3d[]" },
        { V3dVectorDataTypeId, normal, "normal3d[]" },
        { V3dVectorDataTypeId, vector, "vector3d[]" },
        { V3dVectorDataTypeId, color, "color3d[]" },
        { V3dVectorDataTypeId, uv, "texCoord3d[]" },
        { Color3fVectorDataTypeId, none, "color3f[]" },
        { Color3dVectorDataTypeId, none, "color3d[]" },
        { Color4fVectorDataTypeId, none, "float4[]" },
        { M33fVectorDataTypeId, none, "" },
        { M33dVectorDataTypeId, none, "matrix3d[]" },
        { M44fVectorDataTypeId, none, "" },
        { M44dVectorDataTypeId, none, "matrix4d[]" },
        { QuatfVectorDataTypeId, none, "quatf[]" },
        { QuatdVectorDataTypeId, none, "quatd[]" },

        // Pairs USD does not register are passed on as they are, never
        // retried without the role.
        { V2fDataTypeId, point, "" },
        { V2fVectorDataTypeId, normal, "" },
        { V2iDataTypeId, point, "" },
        { V3iVectorDataTypeId, uv, "" },
        // Interpretation numbers outside the enumeration have no role.
        { V3fDataTypeId, static_cast<Interpretation>( 17 ), "float3" },

        // Classes without a USD form.
        { CharVectorDataTypeId, none, "" },
        { Box3fVectorDataTypeId, none, "" },
        { Box3dVectorDataTypeId, none, "" },
        { CharDataTypeId, none, "" },
        { Box2iDataTypeId, none, "" },
        { Box3iDataTypeId, none, "" },
        { Box2fDataTypeId, none, "" },
        { Box3fDataTypeId, none, "" },
        { Box3dDataTypeId, none, "" },
        { ShortDataTypeId, none, "" },
        { UShortDataTypeId, none, "" },
        { ShortVectorDataTypeId, none, "" },
        { UShortVectorDataTypeId, none, "" },
        { Box2iVectorDataTypeId, none, "" },
        { Box3iVectorDataTypeId, none, "" },
        { Box2fVectorDataTypeId, none, "" },
        { Box2dVectorDataTypeId, none, "" },
        { Box2dDataTypeId, none, "" },
    };

    for( const TypeNameCase &c : cases )
    {
        const DataPtr data = makeData( c.typeId, c.interpretation );
        // Fatal, since the object is dereferenced below. It also tells a class that the host
        // cannot create from a class that merely has no USD name.
        ASSERT_TRUE( data ) << "the host cannot create type id " << c.typeId;
        const SdfValueTypeName name = TamrelUSD::DataAlgo::valueTypeName( data.get() );
        EXPECT_EQ( nameText( name ), c.expected )
            << data->typeName() << " with interpretation " << int( c.interpretation );
        // nameText gives "" for the invalid name, so this checks validity apart from the text. A
        // valid name that printed as nothing would pass the comparison above but fail here.
        EXPECT_EQ( bool( name ), !c.expected.empty() ) << data->typeName();
    }
}

// Compares with USD's own constants instead of strings, which also covers the role attached to the
// name and not just its spelling.
TEST( DataAlgoTest, ValueTypeNameRolesMatchUSDs )
{
    // The role comes with the name: writers rely on it to carry the
    // interpretation to readers.
    Tamrel::V3fVectorDataPtr normals = new Tamrel::V3fVectorData( {}, GeometricData::Normal );
    // The vector has no elements, which shows that an empty array still gets its full declared
    // name.
    EXPECT_EQ( TamrelUSD::DataAlgo::valueTypeName( normals.get() ), SdfValueTypeNames->Normal3fArray );
    EXPECT_EQ( TamrelUSD::DataAlgo::valueTypeName( normals.get() ).GetRole(), SdfValueRoleNames->Normal );

    // Colour data has no interpretation to set: its class alone has to lead to the colour name.
    Tamrel::Color3fDataPtr colour = new Tamrel::Color3fData( Imath::Color3f( 1, 0, 0 ) );
    EXPECT_EQ( TamrelUSD::DataAlgo::valueTypeName( colour.get() ), SdfValueTypeNames->Color3f );
}

// Separates a class unknown to the dispatch, which must throw, from a known class without a USD
// form, which must give an empty value. Both toUSD and valueTypeName have to raise the same
// exception with the same text.
TEST( DataAlgoTest, UnknownDataClassThrows )
{
    // CompoundData is data, but not a class the value dispatch knows.
    Tamrel::CompoundDataPtr data = new Tamrel::CompoundData();
    // The whole message is compared, including the space after the last quote. It is built from
    // the live type id, so the test does not depend on the number itself.
    const std::string expected = "Data has unknown type '" + std::to_string( int( data->typeId() ) ) + "' / '" +
                                 std::string( data->typeName() ) + "' ";
    // Fixes the class name that goes into the expected text, which would otherwise be compared
    // only with itself.
    ASSERT_EQ( std::string( data->typeName() ), "CompoundData" );

    // The exception must not depend on whether the caller asks for an array.
    for( bool arrayRequired : { false, true } )
    {
        try
        {
            TamrelUSD::DataAlgo::toUSD( data.get(), arrayRequired );
            // Reached only if the call returned. An exception of an unrelated type is not caught
            // here and so cannot pass as the expected one.
            ADD_FAILURE() << "toUSD did not throw";
        }
        catch( const Tamrel::InvalidArgumentException &e )
        {
            EXPECT_EQ( std::string( e.what() ), expected );
        }
    }
    try
    {
        TamrelUSD::DataAlgo::valueTypeName( data.get() );
        ADD_FAILURE() << "valueTypeName did not throw";
    }
    catch( const Tamrel::InvalidArgumentException &e )
    {
        EXPECT_EQ( std::string( e.what() ), expected );
    }
}

// Runs over the same eighteen classes that end the type name table with "". For them a missing
// conversion is an ordinary outcome: no exception and no message, just an empty VtValue that the
// caller has to test for.
TEST( DataAlgoTest, DataWithoutUSDFormGivesEmptyValueSilently )
{
    using namespace Tamrel;
    // Covers the whole loop and is examined once at the end, so a single message from any of the
    // classes fails the test.
    MessageCapture capture;
    for( TypeId typeId :
         { CharVectorDataTypeId, Box3fVectorDataTypeId, Box3dVectorDataTypeId, CharDataTypeId, Box2iDataTypeId,
           Box3iDataTypeId, Box2fDataTypeId, Box3fDataTypeId, Box3dDataTypeId, ShortDataTypeId, UShortDataTypeId,
           ShortVectorDataTypeId, UShortVectorDataTypeId, Box2iVectorDataTypeId, Box3iVectorDataTypeId,
           Box2fVectorDataTypeId, Box2dVectorDataTypeId, Box2dDataTypeId } )
    {
        const DataPtr data = makeData( typeId );
        ASSERT_TRUE( data ) << typeId;
        // Both flag values are tried, because asking for an array must not turn "no value" into an
        // empty array, which would be a value.
        EXPECT_TRUE( TamrelUSD::DataAlgo::toUSD( data.get(), false ).IsEmpty() ) << data->typeName();
        EXPECT_TRUE( TamrelUSD::DataAlgo::toUSD( data.get(), true ).IsEmpty() ) << data->typeName();
    }
    EXPECT_TRUE( capture.messages().empty() );
}

//////////////////////////////////////////////////////////////////////////
// Writing and reading, over every type with a USD form
//////////////////////////////////////////////////////////////////////////

struct ConversionCase
{
    // Used only in failure messages. The "[]" and "[] empty" endings tell which of the three
    // variants of a type failed.
    std::string label;
    // The host object: the input when writing, and the expected result when reading.
    Tamrel::DataPtr data;
    // What toUSD must produce.
    VtValue usd;
    // For scalar data: the one-element array toUSD produces when an array
    // is required. Empty for vector data.
    VtValue usdArrayOfOne;
    // valueTypeName of the data; empty for the invalid name.
    std::string declaredName;
    // The type name to read `usd` with and get `data` back; empty when no
    // USD type name reads it back.
    std::string readName;
};

// Turns one list of values into three cases: a scalar made from the first value, a vector of all
// values, and an empty vector. For "bool" these are labelled "bool", "bool[]" and "bool[] empty".
// The two data classes are always given explicitly. U can be deduced from a named vector, but has
// to be written out where the values are passed as braced lists.
template<typename ScalarData, typename VectorData, typename U>
void addCases( std::vector<ConversionCase> &cases, const std::string &label,
               const typename VectorData::ValueType &hostValues, const std::vector<U> &usdValues,
               const std::string &declaredName, const std::string &readName,
               Interpretation interpretation = GeometricData::None )
{
    // A mismatch returns from this function only, so the cases of this type are missing but the
    // test has already failed. The calls pass at least two values, which makes element 0 available
    // below.
    ASSERT_EQ( hostValues.size(), usdValues.size() );

    Tamrel::DataPtr scalar = new ScalarData( hostValues[0] );
    // Set in a separate step, not through the constructor, so the same template serves classes
    // without an interpretation as well as geometric ones.
    Tamrel::setGeometricInterpretation( scalar.get(), interpretation );
    // The fourth entry is an array holding just the first value, the form that toUSD must give a
    // scalar when an array is required. Being filled in, it also marks the case as scalar for the
    // tests.
    cases.push_back(
        { label, scalar, VtValue( usdValues[0] ), VtValue( VtArray<U>( 1, usdValues[0] ) ), declaredName, readName } );

    Tamrel::DataPtr vector = new VectorData( hostValues );
    Tamrel::setGeometricInterpretation( vector.get(), interpretation );
    // An empty name has to stay empty. Single-precision matrices have none, and appending without
    // the check would turn "" into "[]", which is not the text of an invalid name. A real name
    // such as "float3" becomes "float3[]".
    const auto arrayName = []( const std::string &name ) { return name.empty() ? name : name + "[]"; };
    // The empty VtValue in the place of the one-element array is what marks this case as vector
    // data.
    cases.push_back( { label + "[]", vector, VtValue( VtArray<U>( usdValues.begin(), usdValues.end() ) ), VtValue(),
                       arrayName( declaredName ), arrayName( readName ) } );

    // No elements, so no storage to copy from or to.
    Tamrel::DataPtr empty = new VectorData();
    // The interpretation is set here too, so an empty "point3f[]" has to come back as points and
    // not merely as an empty vector.
    Tamrel::setGeometricInterpretation( empty.get(), interpretation );
    cases.push_back( { label + "[] empty", empty, VtValue( VtArray<U>() ), VtValue(), arrayName( declaredName ),
                       arrayName( readName ) } );
}

// Builds the shared table afresh on each call, so tests do not hand each other objects. The values
// are picked so that a wrong route shows: a narrower type, a swapped component or a lost sign
// changes at least one of them.
std::vector<ConversionCase> conversionCases()
{
    using namespace Tamrel;
    std::vector<ConversionCase> cases;

    // Bit-packed on the host: an odd length catches unpacking by bytes.
    addCases<BoolData, BoolVectorData, bool>( cases, "bool", { true, false, true, true, false },
                                              { true, false, true, true, false }, "bool", "bool" );
    // 200 and 255 do not fit a signed byte, so a detour through one would change them.
    addCases<UCharData, UCharVectorData, unsigned char>( cases, "uchar", { 1, 200, 255 }, { 1, 200, 255 }, "uchar",
                                                         "uchar" );
    // 65504 is the largest finite half. The other two values are exact in half precision, so no
    // rounding blurs the comparison.
    addCases<HalfData, HalfVectorData, GfHalf>( cases, "half", { half( 1.5f ), half( -2.25f ), half( 65504.0f ) },
                                                { GfHalf( 1.5f ), GfHalf( -2.25f ), GfHalf( 65504.0f ) }, "half",
                                                "half" );
    addCases<FloatData, FloatVectorData, float>( cases, "float", { 2.5f, -1.0f, 1e30f }, { 2.5f, -1.0f, 1e30f },
                                                 "float", "float" );
    // -1e300 is far outside the range of float, so a conversion that passed through single
    // precision could not return it.
    addCases<DoubleData, DoubleVectorData, double>( cases, "double", { 2.5, -1e300, 0.125 }, { 2.5, -1e300, 0.125 },
                                                    "double", "double" );
    // The largest int is 2147483647, which float cannot hold exactly, so a detour through single
    // precision would show.
    addCases<IntData, IntVectorData, int>( cases, "int", { -7, 0, std::numeric_limits<int>::max() },
                                           { -7, 0, std::numeric_limits<int>::max() }, "int", "int" );
    // 4000000000 is above the largest signed 32-bit value, 2147483647, and would not survive as an
    // int.
    addCases<UIntData, UIntVectorData, unsigned int>( cases, "uint", { 1u, 4000000000u, 0u }, { 1u, 4000000000u, 0u },
                                                      "uint", "uint" );
    // -( 1L << 40 ) is -1099511627776, which needs more than 32 bits, so truncation to int would
    // be noticed.
    addCases<Int64Data, Int64VectorData, long>( cases, "int64", { -( 1L << 40 ), 5L, std::numeric_limits<long>::max() },
                                                { -( 1L << 40 ), 5L, std::numeric_limits<long>::max() }, "int64",
                                                "int64" );
    // 1UL << 63 is 9223372036854775808, one more than the largest signed 64-bit value.
    addCases<UInt64Data, UInt64VectorData, unsigned long>( cases, "uint64", { 1UL << 63, 2UL, 0UL },
                                                           { 1UL << 63, 2UL, 0UL }, "uint64", "uint64" );
    // The empty string sits between two others, so dropping it would shift the last element as
    // well as change the length.
    addCases<StringData, StringVectorData, std::string>( cases, "string", { "a", "", "with spaces" },
                                                         { "a", "", "with spaces" }, "string", "string" );
    // The element types differ on the two sides, so each text has to be converted. The empty text
    // must pair with the empty token.
    addCases<InternedStringData, InternedStringVectorData, TfToken>(
        cases, "token", { InternedString( "a" ), InternedString( "" ), InternedString( "b" ) },
        { TfToken( "a" ), TfToken(), TfToken( "b" ) }, "token", "token" );

    // From here on the values are named vectors, which allows U to be deduced. All components
    // differ, so exchanging two of them cannot go unnoticed.
    const std::vector<Imath::V2i> v2i = { { 1, 2 }, { 3, -4 }, { 5, 6 } };
    const std::vector<GfVec2i> gfVec2i = { { 1, 2 }, { 3, -4 }, { 5, 6 } };
    addCases<V2iData, V2iVectorData>( cases, "V2i", v2i, gfVec2i, "int2", "int2" );

    const std::vector<Imath::V3i> v3i = { { 1, 2, 3 }, { -4, 5, 6 }, { 7, 8, 9 } };
    const std::vector<GfVec3i> gfVec3i = { { 1, 2, 3 }, { -4, 5, 6 }, { 7, 8, 9 } };
    addCases<V3iData, V3iVectorData>( cases, "V3i", v3i, gfVec3i, "int3", "int3" );

    const std::vector<Imath::V2f> v2f = { { 1.5f, 2 }, { 3, -4 }, { 5, 6.25f } };
    const std::vector<GfVec2f> gfVec2f = { { 1.5f, 2 }, { 3, -4 }, { 5, 6.25f } };
    addCases<V2fData, V2fVectorData>( cases, "V2f", v2f, gfVec2f, "float2", "float2" );
    // Uses the same numbers as the plain case: the USD value must be identical, and only the
    // declared name and the interpretation read back may differ.
    addCases<V2fData, V2fVectorData>( cases, "V2f UV", v2f, gfVec2f, "texCoord2f", "texCoord2f", GeometricData::UV );

    const std::vector<Imath::V3f> v3f = { { 1.5f, 2, 3 }, { -4, 5, 6 }, { 7, 8, 9.75f } };
    const std::vector<GfVec3f> gfVec3f = { { 1.5f, 2, 3 }, { -4, 5, 6 }, { 7, 8, 9.75f } };
    // The Color interpretation is left out of this group because such data does not return as V3f:
    // it reads back as Color3f data, which ColourRoleGivesColourData covers.
    addCases<V3fData, V3fVectorData>( cases, "V3f", v3f, gfVec3f, "float3", "float3" );
    addCases<V3fData, V3fVectorData>( cases, "V3f Point", v3f, gfVec3f, "point3f", "point3f", GeometricData::Point );
    addCases<V3fData, V3fVectorData>( cases, "V3f Normal", v3f, gfVec3f, "normal3f", "normal3f",
                                      GeometricData::Normal );
    addCases<V3fData, V3fVectorData>( cases, "V3f Vector", v3f, gfVec3f, "vector3f", "vector3f",
                                      GeometricData::Vector );
    addCases<V3fData, V3fVectorData>( cases, "V3f UV", v3f, gfVec3f, "texCoord3f", "texCoord3f", GeometricData::UV );

    const std::vector<Imath::V2d> v2d = { { 1.5, 2 }, { 3, -4 }, { 5, 6.25 } };
    const std::vector<GfVec2d> gfVec2d = { { 1.5, 2 }, { 3, -4 }, { 5, 6.25 } };
    addCases<V2dData, V2dVectorData>( cases, "V2d", v2d, gfVec2d, "double2", "double2" );
    addCases<V2dData, V2dVectorData>( cases, "V2d UV", v2d, gfVec2d, "texCoord2d", "texCoord2d", GeometricData::UV );

    const std::vector<Imath::V3d> v3d = { { 1.5, 2, 3 }, { -4, 5, 6 }, { 7, 8, 9.75 } };
    const std::vector<GfVec3d> gfVec3d = { { 1.5, 2, 3 }, { -4, 5, 6 }, { 7, 8, 9.75 } };
    // The double-precision group mirrors the float one. Its names end in "d", so mixing up the two
    // precisions fails on the name as well as on the value.
    addCases<V3dData, V3dVectorData>( cases, "V3d", v3d, gfVec3d, "double3", "double3" );
    addCases<V3dData, V3dVectorData>( cases, "V3d Point", v3d, gfVec3d, "point3d", "point3d", GeometricData::Point );
    addCases<V3dData, V3dVectorData>( cases, "V3d Normal", v3d, gfVec3d, "normal3d", "normal3d",
                                      GeometricData::Normal );
    addCases<V3dData, V3dVectorData>( cases, "V3d Vector", v3d, gfVec3d, "vector3d", "vector3d",
                                      GeometricData::Vector );
    addCases<V3dData, V3dVectorData>( cases, "V3d UV", v3d, gfVec3d, "texCoord3d", "texCoord3d", GeometricData::UV );

    const std::vector<Imath::Color3f> color3f = { { 0.25f, 0.5f, 0.75f }, { 1, 0, 0 }, { 0, 0, 1 } };
    // USD has no value type of its own for colours: the value is a plain GfVec3f, and only the
    // type name tells the reader to make colour data.
    const std::vector<GfVec3f> gfColor3f = { { 0.25f, 0.5f, 0.75f }, { 1, 0, 0 }, { 0, 0, 1 } };
    addCases<Color3fData, Color3fVectorData>( cases, "Color3f", color3f, gfColor3f, "color3f", "color3f" );

    // 0.1 has no exact float and 1e-300 would become 0 in one, so both reveal narrowing to single
    // precision.
    const std::vector<Imath::Color3<double>> color3d = { { 0.1, 0.5, 0.75 }, { 1, 0, 1e-300 }, { 0, 0, 1 } };
    const std::vector<GfVec3d> gfColor3d = { { 0.1, 0.5, 0.75 }, { 1, 0, 1e-300 }, { 0, 0, 1 } };
    addCases<Color3dData, Color3dVectorData>( cases, "Color3d", color3d, gfColor3d, "color3d", "color3d" );

    // Declared without the role, and read back both through the name it is
    // declared with and through the colour role.
    const std::vector<Imath::Color4f> color4f = { { 0.25f, 0.5f, 0.75f, 1 }, { 1, 0, 0, 0.5f }, { 0, 0, 1, 0 } };
    const std::vector<GfVec4f> gfColor4f = { { 0.25f, 0.5f, 0.75f, 1 }, { 1, 0, 0, 0.5f }, { 0, 0, 1, 0 } };
    addCases<Color4fData, Color4fVectorData>( cases, "Color4f", color4f, gfColor4f, "float4", "float4" );
    // Writing is checked a second time with the same result; what is new is the name used for
    // reading. "float4" and "color4f" both have to lead to Color4f data.
    addCases<Color4fData, Color4fVectorData>( cases, "Color4f as color4f", color4f, gfColor4f, "float4", "color4f" );

    // Distinct components in both storage orders catch transposition. USD
    // has no type names for single-precision matrices.
    const std::vector<Imath::M33f> m33f = { Imath::M33f( 0, 1, 2, 3, 4, 5, 6, 7, 8 ), Imath::M33f() };
    // The second matrix is the identity on both sides: Imath's default constructor makes it, and
    // GfMatrix3f( 1 ) puts 1 on the diagonal.
    const std::vector<GfMatrix3f> gfMatrix3f = { GfMatrix3f( 0, 1, 2, 3, 4, 5, 6, 7, 8 ), GfMatrix3f( 1 ) };
    // Both names are empty, so these cases test writing only and the reading test skips them.
    // TypedArraysWithoutTypeNames covers the way back.
    addCases<M33fData, M33fVectorData>( cases, "M33f", m33f, gfMatrix3f, "", "" );

    const std::vector<Imath::M33d> m33d = { Imath::M33d( 0, 1, 2, 3, 4, 5, 6, 7, 8.5 ), Imath::M33d() };
    // In double precision the matrix does have a type name, so this case goes through both
    // directions.
    const std::vector<GfMatrix3d> gfMatrix3d = { GfMatrix3d( 0, 1, 2, 3, 4, 5, 6, 7, 8.5 ), GfMatrix3d( 1 ) };
    addCases<M33dData, M33dVectorData>( cases, "M33d", m33d, gfMatrix3d, "matrix3d", "matrix3d" );

    const std::vector<Imath::M44f> m44f = { Imath::M44f( 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 ),
                                            Imath::M44f() };
    const std::vector<GfMatrix4f> gfMatrix4f = { GfMatrix4f( 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 ),
                                                 GfMatrix4f( 1 ) };
    addCases<M44fData, M44fVectorData>( cases, "M44f", m44f, gfMatrix4f, "", "" );

    const std::vector<Imath::M44d> m44d = { Imath::M44d( 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15.5 ),
                                            Imath::M44d() };
    const std::vector<GfMatrix4d> gfMatrix4d = { GfMatrix4d( 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15.5 ),
                                                 GfMatrix4d( 1 ) };
    addCases<M44dData, M44dVectorData>( cases, "M44d", m44d, gfMatrix4d, "matrix4d", "matrix4d" );

    // The host keeps the real part first, USD last.
    const std::vector<Imath::Quatf> quatf = { Imath::Quatf( 1, 2, 3, 4 ), Imath::Quatf( -0.5f, 0, 0.25f, 8 ) };
    // Copying the four floats in storage order would go wrong: the host's 1, 2, 3, 4 would be
    // taken by USD as imaginary part (1, 2, 3) and real part 4. The expected value has real part 1
    // and imaginary part (2, 3, 4).
    const std::vector<GfQuatf> gfQuatf = { GfQuatf( 1, GfVec3f( 2, 3, 4 ) ), GfQuatf( -0.5f, GfVec3f( 0, 0.25f, 8 ) ) };
    addCases<QuatfData, QuatfVectorData>( cases, "Quatf", quatf, gfQuatf, "quatf", "quatf" );

    const std::vector<Imath::Quatd> quatd = { Imath::Quatd( 1, 2, 3, 4 ), Imath::Quatd( -0.5, 0, 0.25, 8 ) };
    const std::vector<GfQuatd> gfQuatd = { GfQuatd( 1, GfVec3d( 2, 3, 4 ) ), GfQuatd( -0.5, GfVec3d( 0, 0.25, 8 ) ) };
    addCases<QuatdData, QuatdVectorData>( cases, "Quatd", quatd, gfQuatd, "quatd", "quatd" );

    return cases;
}

// Checks the writing half of the table: the value without and with an array required, and the type
// name that would be declared beside it.
TEST( DataAlgoTest, ToUSDOfEveryType )
{
    for( const ConversionCase &c : conversionCases() )
    {
        // Comparing VtValues compares the held type too, so an empty array of the wrong element
        // type does not pass for the expected one.
        EXPECT_EQ( TamrelUSD::DataAlgo::toUSD( c.data.get(), false ), c.usd ) << c.label;
        // An empty one-element entry means vector data, as set up by addCases.
        if( c.usdArrayOfOne.IsEmpty() )
        {
            // Vector data is an array whatever the flag.
            EXPECT_EQ( TamrelUSD::DataAlgo::toUSD( c.data.get(), true ), c.usd ) << c.label;
        }
        else
        {
            // For scalar data the flag changes only the shape: 2.5f becomes an array holding the
            // single element 2.5f, not an empty or a longer one.
            EXPECT_EQ( TamrelUSD::DataAlgo::toUSD( c.data.get(), true ), c.usdArrayOfOne ) << c.label;
        }
        EXPECT_EQ( nameText( TamrelUSD::DataAlgo::valueTypeName( c.data.get() ) ), c.declaredName ) << c.label;
    }
}

// Checks the reading half of the table: each USD value, read with its type name, has to give back
// host data of the same class, contents and interpretation, without any message.
TEST( DataAlgoTest, FromUSDOfEveryType )
{
    MessageCapture capture;
    for( const ConversionCase &c : conversionCases() )
    {
        // Without a type name there is nothing to pass to fromUSD. In this table that applies to
        // the single-precision matrices.
        if( c.readName.empty() )
        {
            continue;
        }
        const SdfValueTypeName name = typeName( c.readName );
        for( bool arrayAccepted : { true, false } )
        {
            // Scalars read the same either way; vectors need arrays accepted.
            if( !arrayAccepted && c.usdArrayOfOne.IsEmpty() )
            {
                // The vectors in the table have either no elements or at least two. Reading them
                // here would be refused with a warning, and the check for an empty capture at the
                // end would fail.
                continue;
            }
            const Tamrel::DataPtr result = TamrelUSD::DataAlgo::fromUSD( c.usd, name, arrayAccepted );
            // Fatal, because the result is dereferenced in the checks that follow.
            ASSERT_TRUE( result ) << c.label << " read as " << c.readName;
            // Names the class in the failure message, which says more than a bare "not equal"
            // when, for example, a plain vector comes back instead of a colour.
            EXPECT_EQ( std::string( result->typeName() ), c.data->typeName() ) << c.label;
            EXPECT_TRUE( result->isEqualTo( c.data.get() ) ) << c.label << " read as " << c.readName;
            // Checked on its own, so the test does not rely on isEqualTo taking the interpretation
            // into account.
            EXPECT_EQ( Tamrel::getGeometricInterpretation( result.get() ),
                       Tamrel::getGeometricInterpretation( c.data.get() ) )
                << c.label;
        }

        // A one-element array read where no array is accepted gives the
        // scalar, interpretation included.
        if( !c.usdArrayOfOne.IsEmpty() )
        {
            // The scalar type name is turned into its array form to match the value: "point3f"
            // becomes "point3f[]". The result must still equal the scalar host object.
            const Tamrel::DataPtr result =
                TamrelUSD::DataAlgo::fromUSD( c.usdArrayOfOne, name.GetArrayType(), /* arrayAccepted */ false );
            ASSERT_TRUE( result ) << c.label;
            EXPECT_TRUE( result->isEqualTo( c.data.get() ) ) << c.label;
        }
    }
    EXPECT_TRUE( capture.messages().empty() );
}

TEST( DataAlgoTest, TypedArraysWithoutTypeNames )
{
    // Single-precision matrices have no USD type name, so the typed array
    // form is the only way back.
    const VtArray<GfMatrix3f> m33 = { GfMatrix3f( 0, 1, 2, 3, 4, 5, 6, 7, 8 ) };
    // This overload takes a typed array without a type name and returns a pointer to the matching
    // vector class, so no cast is needed before reading it.
    const Tamrel::M33fVectorDataPtr m33Data = TamrelUSD::DataAlgo::fromUSD( m33 );
    ASSERT_EQ( m33Data->readable().size(), 1u );
    EXPECT_EQ( m33Data->readable()[0], Imath::M33f( 0, 1, 2, 3, 4, 5, 6, 7, 8 ) );
    // Checks one element by row and column: row 0, column 1 is the second value given, 1. A
    // transposed matrix would have 3 there.
    EXPECT_EQ( m33Data->readable()[0][0][1], 1.0f );

    const VtArray<GfMatrix4f> m44 = { GfMatrix4f( 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 ) };
    const Tamrel::M44fVectorDataPtr m44Data = TamrelUSD::DataAlgo::fromUSD( m44 );
    ASSERT_EQ( m44Data->readable().size(), 1u );
    EXPECT_EQ( m44Data->readable()[0], Imath::M44f( 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 ) );
}

// A typed array carries no role, so the reader cannot tell points from normals. It must leave the
// interpretation at None and not guess one.
TEST( DataAlgoTest, TypedArraysLeaveInterpretationAtNone )
{
    const VtArray<GfVec3f> points = { GfVec3f( 1, 2, 3 ), GfVec3f( 4, 5, 6 ) };
    const Tamrel::V3fVectorDataPtr data = TamrelUSD::DataAlgo::fromUSD( points );
    EXPECT_EQ( data->getInterpretation(), GeometricData::None );
    EXPECT_EQ( data->readable(), std::vector<Imath::V3f>( { Imath::V3f( 1, 2, 3 ), Imath::V3f( 4, 5, 6 ) } ) );

    // No elements is still a valid result: the data object must exist and be empty, since null
    // would mean that nothing could be read.
    const Tamrel::IntVectorDataPtr empty = TamrelUSD::DataAlgo::fromUSD( VtArray<int>() );
    ASSERT_TRUE( empty );
    EXPECT_TRUE( empty->readable().empty() );

    // Repeated for tokens because their elements are converted to another class, InternedString,
    // while ints are the same type on both sides.
    const Tamrel::InternedStringVectorDataPtr noTokens = TamrelUSD::DataAlgo::fromUSD( VtArray<TfToken>() );
    ASSERT_TRUE( noTokens );
    EXPECT_TRUE( noTokens->readable().empty() );
}

TEST( DataAlgoTest, HalfBitsArePreserved )
{
    // Host and USD halfs share the 16-bit layout, so arrays move as bytes:
    // every pattern, infinities, NaNs and denormals included, survives.
    std::vector<half> all( 1 << 16 );
    for( unsigned bits = 0; bits < all.size(); ++bits )
    {
        // Setting the bits directly reaches patterns, such as the many NaNs, that converting a
        // float would not produce one by one.
        all[bits].setBits( static_cast<unsigned short>( bits ) );
    }
    Tamrel::HalfVectorDataPtr data = new Tamrel::HalfVectorData( all );
    const VtValue value = TamrelUSD::DataAlgo::toUSD( data.get() );
    // UncheckedGet below does not test the held type, so it has to be established first.
    ASSERT_TRUE( value.IsHolding<VtArray<GfHalf>>() );
    const VtArray<GfHalf> &array = value.UncheckedGet<VtArray<GfHalf>>();
    ASSERT_EQ( array.size(), all.size() );
    for( size_t i = 0; i < all.size(); ++i )
    {
        // Compares bits and not values, because a NaN is not equal to itself and because +0 and -0
        // compare equal although their patterns differ. It is fatal so that a wrong copy stops at
        // the first bad index and does not report up to 65536 of them.
        ASSERT_EQ( array[i].bits(), all[i].bits() ) << i;
    }
    // And the two agree on what the bits mean.
    EXPECT_EQ( GfHalf( 1.5f ).bits(), half( 1.5f ).bits() );
    // The lowest finite half, which sets the sign bit together with the largest finite magnitude.
    EXPECT_EQ( GfHalf( -65504.0f ).bits(), half( -65504.0f ).bits() );
    // 6.0e-8 rounds to the smallest half above zero, about 5.96e-8, so the two types have to agree
    // on denormals too.
    EXPECT_EQ( GfHalf( 6.0e-8f ).bits(), half( 6.0e-8f ).bits() );

    // Returns through the typed overload, so the bits have to survive both directions and not
    // merely look right on the USD side.
    const Tamrel::HalfVectorDataPtr back = TamrelUSD::DataAlgo::fromUSD( array );
    ASSERT_EQ( back->readable().size(), all.size() );
    for( size_t i = 0; i < all.size(); ++i )
    {
        ASSERT_EQ( back->readable()[i].bits(), all[i].bits() ) << i;
    }
}

//////////////////////////////////////////////////////////////////////////
// Element conversions that need care
//////////////////////////////////////////////////////////////////////////

TEST( DataAlgoTest, QuaternionComponentOrder )
{
    Tamrel::QuatfDataPtr quat = new Tamrel::QuatfData( Imath::Quatf( 0.5f, 1, 2, 3 ) );
    const VtValue value = TamrelUSD::DataAlgo::toUSD( quat.get() );
    ASSERT_TRUE( value.IsHolding<GfQuatf>() );
    // With the order left unconverted, USD would find 3 here, the last number in the host's
    // storage.
    EXPECT_EQ( value.UncheckedGet<GfQuatf>().GetReal(), 0.5f );
    EXPECT_EQ( value.UncheckedGet<GfQuatf>().GetImaginary(), GfVec3f( 1, 2, 3 ) );

    Tamrel::QuatdVectorDataPtr quats = new Tamrel::QuatdVectorData( { Imath::Quatd( 0.5, 1, 2, 3 ) } );
    // The array form gets its own check, since a bulk copy of the elements could go wrong even
    // where a single quaternion is converted properly.
    const VtValue arrayValue = TamrelUSD::DataAlgo::toUSD( quats.get() );
    ASSERT_TRUE( arrayValue.IsHolding<VtArray<GfQuatd>>() );
    EXPECT_EQ( arrayValue.UncheckedGet<VtArray<GfQuatd>>()[0].GetReal(), 0.5 );
    EXPECT_EQ( arrayValue.UncheckedGet<VtArray<GfQuatd>>()[0].GetImaginary(), GfVec3d( 1, 2, 3 ) );

    const Tamrel::DataPtr read =
        TamrelUSD::DataAlgo::fromUSD( VtValue( GfQuatf( 4, GfVec3f( 5, 6, 7 ) ) ), SdfValueTypeNames->Quatf );
    // The cast gives null for a missing result as well as for one of another class, so the single
    // assertion after it covers both.
    const auto *readQuat = dynamic_cast<const Tamrel::QuatfData *>( read.get() );
    ASSERT_TRUE( readQuat );
    // The reverse direction: USD's real part 4 has to land in r, and its imaginary part (5, 6, 7)
    // in v.
    EXPECT_EQ( readQuat->readable().r, 4.0f );
    EXPECT_EQ( readQuat->readable().v, Imath::V3f( 5, 6, 7 ) );
}

// Half-precision quaternions arrive as the host's float quaternions, through the scalar, the array
// and the typed overload. The type changes and so does the component order, which means the
// elements cannot simply be copied as bytes.
TEST( DataAlgoTest, HalfQuaternionsWidenToFloat )
{
    // The components are exact in half precision, so the widened floats can be compared for
    // equality without a tolerance.
    const GfQuath quath( GfHalf( 0.5f ), GfVec3h( GfHalf( 1.0f ), GfHalf( -2.0f ), GfHalf( 0.25f ) ) );
    const Imath::Quatf expected( 0.5f, 1.0f, -2.0f, 0.25f );

    const Tamrel::DataPtr scalar = TamrelUSD::DataAlgo::fromUSD( VtValue( quath ), SdfValueTypeNames->Quath );
    const auto *scalarQuat = dynamic_cast<const Tamrel::QuatfData *>( scalar.get() );
    ASSERT_TRUE( scalarQuat );
    EXPECT_EQ( scalarQuat->readable(), expected );

    // The second element is built from a real part alone, which leaves the imaginary part at zero:
    // Quatf( 1, 0, 0, 0 ) on the host.
    const VtArray<GfQuath> array = { quath, GfQuath( GfHalf( 1.0f ) ) };
    const Tamrel::DataPtr vector = TamrelUSD::DataAlgo::fromUSD( VtValue( array ), SdfValueTypeNames->QuathArray );
    const auto *vectorQuats = dynamic_cast<const Tamrel::QuatfVectorData *>( vector.get() );
    ASSERT_TRUE( vectorQuats );
    EXPECT_EQ( vectorQuats->readable(), std::vector<Imath::Quatf>( { expected, Imath::Quatf( 1, 0, 0, 0 ) } ) );

    const Tamrel::QuatfVectorDataPtr typed = TamrelUSD::DataAlgo::fromUSD( array );
    // The overload without a type name has to agree with the one that was told QuathArray.
    EXPECT_EQ( typed->readable(), vectorQuats->readable() );
}

// Follows three texts from InternedString to TfToken and back, the empty one included, which has
// to become USD's empty token and then the host's shared empty string.
TEST( DataAlgoTest, TokensAndInternedStrings )
{
    Tamrel::InternedStringVectorDataPtr strings = new Tamrel::InternedStringVectorData(
        { Tamrel::InternedString( "a" ), Tamrel::InternedString( "" ), Tamrel::InternedString( "b" ) } );
    const VtValue value = TamrelUSD::DataAlgo::toUSD( strings.get() );
    ASSERT_TRUE( value.IsHolding<VtArray<TfToken>>() );
    const VtArray<TfToken> &tokens = value.UncheckedGet<VtArray<TfToken>>();
    // Fatal, because the elements are then read by fixed index.
    ASSERT_EQ( tokens.size(), 3u );
    EXPECT_EQ( tokens[0].GetString(), "a" );
    EXPECT_TRUE( tokens[1].IsEmpty() );
    EXPECT_EQ( tokens[2].GetString(), "b" );

    const Tamrel::DataPtr read = TamrelUSD::DataAlgo::fromUSD( value, SdfValueTypeNames->TokenArray );
    const auto *readStrings = dynamic_cast<const Tamrel::InternedStringVectorData *>( read.get() );
    ASSERT_TRUE( readStrings );
    ASSERT_EQ( readStrings->readable().size(), 3u );
    // Interned: equal texts are the same string.
    EXPECT_EQ( readStrings->readable()[0], Tamrel::InternedString( "a" ) );
    EXPECT_EQ( readStrings->readable()[1], Tamrel::InternedString::emptyString() );
    EXPECT_EQ( readStrings->readable()[2].string(), "b" );
}

//////////////////////////////////////////////////////////////////////////
// Arrays where the caller takes none
//////////////////////////////////////////////////////////////////////////

TEST( DataAlgoTest, ArrayNotAccepted )
{
    // Arrays of one and of two elements, the two sides of the rule: where no array is accepted,
    // exactly one element is turned into a scalar and any other count is refused.
    const VtArray<GfVec3f> one = { GfVec3f( 1, 2, 3 ) };
    const VtArray<GfVec3f> two = { GfVec3f( 1, 2, 3 ), GfVec3f( 4, 5, 6 ) };

    {
        // This block has its own capture, which ends before the refused cases create theirs. No
        // warning may come from an accepted array, nor from an array of one that becomes a scalar.
        MessageCapture capture;
        const Tamrel::DataPtr accepted = TamrelUSD::DataAlgo::fromUSD( VtValue( two ), SdfValueTypeNames->Point3fArray,
                                                                       /* arrayAccepted */ true );
        const auto *points = dynamic_cast<const Tamrel::V3fVectorData *>( accepted.get() );
        ASSERT_TRUE( points );
        EXPECT_EQ( points->getInterpretation(), GeometricData::Point );
        EXPECT_EQ( points->readable().size(), 2u );

        const Tamrel::DataPtr single = TamrelUSD::DataAlgo::fromUSD( VtValue( one ), SdfValueTypeNames->Point3fArray,
                                                                     /* arrayAccepted */ false );
        // The class changes from V3fVectorData to V3fData, while the Point interpretation has to
        // survive the change.
        const auto *point = dynamic_cast<const Tamrel::V3fData *>( single.get() );
        ASSERT_TRUE( point );
        EXPECT_EQ( point->getInterpretation(), GeometricData::Point );
        EXPECT_EQ( point->readable(), Imath::V3f( 1, 2, 3 ) );
        EXPECT_TRUE( capture.messages().empty() );
    }

    // Refused: too many elements, or none, for plain, geometric and colour
    // arrays alike.
    const std::vector<std::pair<VtValue, SdfValueTypeName>> refused = {
        { VtValue( two ), SdfValueTypeNames->Point3fArray },
        { VtValue( VtArray<int>() ), SdfValueTypeNames->IntArray },
        { VtValue( VtArray<int>( { 1, 2, 3 } ) ), SdfValueTypeNames->IntArray },
        { VtValue( VtArray<TfToken>() ), SdfValueTypeNames->TokenArray },
        { VtValue( two ), SdfValueTypeNames->Color3fArray },
        { VtValue( VtArray<GfVec4f>() ), SdfValueTypeNames->Color4fArray },
    };
    for( const auto &[value, name] : refused )
    {
        // A fresh capture for each case, because expectArrayRefusedWarning demands exactly one
        // message. A capture shared by the loop would hold two after the second case.
        MessageCapture capture;
        EXPECT_FALSE( TamrelUSD::DataAlgo::fromUSD( value, name, /* arrayAccepted */ false ) ) << name.GetAsToken();
        expectArrayRefusedWarning( capture );
    }
}

// Counterpart to the refusals: where arrays are accepted, an array without elements is a proper
// result and gives empty data of the right class, without a warning.
TEST( DataAlgoTest, EmptyArraysWhenAccepted )
{
    MessageCapture capture;
    // The last argument is left out, which must mean that arrays are accepted, since this same
    // empty array is refused when the flag is false.
    const Tamrel::DataPtr ints = TamrelUSD::DataAlgo::fromUSD( VtValue( VtArray<int>() ), SdfValueTypeNames->IntArray );
    const auto *intVector = dynamic_cast<const Tamrel::IntVectorData *>( ints.get() );
    ASSERT_TRUE( intVector );
    EXPECT_TRUE( intVector->readable().empty() );

    const Tamrel::DataPtr colours =
        TamrelUSD::DataAlgo::fromUSD( VtValue( VtArray<GfVec3f>() ), SdfValueTypeNames->Color3fArray );
    // The class has to come from the role alone here: there is no element to look at, and a plain
    // GfVec3f array would otherwise become V3f data.
    const auto *colourVector = dynamic_cast<const Tamrel::Color3fVectorData *>( colours.get() );
    ASSERT_TRUE( colourVector );
    EXPECT_TRUE( colourVector->readable().empty() );
    EXPECT_TRUE( capture.messages().empty() );

    // And back: an empty host vector gives an empty array of the USD type.
    Tamrel::V3fVectorDataPtr empty = new Tamrel::V3fVectorData();
    const VtValue value = TamrelUSD::DataAlgo::toUSD( empty.get() );
    ASSERT_TRUE( value.IsHolding<VtArray<GfVec3f>>() );
    EXPECT_TRUE( value.UncheckedGet<VtArray<GfVec3f>>().empty() );
}

//////////////////////////////////////////////////////////////////////////
// Roles when reading
//////////////////////////////////////////////////////////////////////////

TEST( DataAlgoTest, ColourRoleGivesColourData )
{
    MessageCapture capture;

    // The value is an ordinary GfVec3f. Read as Float3 it would become V3f data; the Color3f name
    // makes it Color3f data.
    const Tamrel::DataPtr colour =
        TamrelUSD::DataAlgo::fromUSD( VtValue( GfVec3f( 0.1f, 0.2f, 0.3f ) ), SdfValueTypeNames->Color3f );
    const auto *colour3 = dynamic_cast<const Tamrel::Color3fData *>( colour.get() );
    ASSERT_TRUE( colour3 );
    EXPECT_EQ( colour3->readable(), Imath::Color3f( 0.1f, 0.2f, 0.3f ) );

    // The components go up to 8, so the comparison also shows that colours are not clamped to the
    // range from 0 to 1.
    const Tamrel::DataPtr colour4 =
        TamrelUSD::DataAlgo::fromUSD( VtValue( VtArray<GfVec4f>( { GfVec4f( 1, 2, 3, 4 ), GfVec4f( 5, 6, 7, 8 ) } ) ),
                                      SdfValueTypeNames->Color4fArray );
    const auto *colours4 = dynamic_cast<const Tamrel::Color4fVectorData *>( colour4.get() );
    ASSERT_TRUE( colours4 );
    EXPECT_EQ( colours4->readable(),
               std::vector<Imath::Color4f>( { Imath::Color4f( 1, 2, 3, 4 ), Imath::Color4f( 5, 6, 7, 8 ) } ) );

    // An array of one colour read with the flag off becomes a single colour object, just as points
    // and numbers do.
    const Tamrel::DataPtr single = TamrelUSD::DataAlgo::fromUSD(
        VtValue( VtArray<GfVec4f>( { GfVec4f( 1, 2, 3, 4 ) } ) ), SdfValueTypeNames->Color4fArray, false );
    const auto *singleColour = dynamic_cast<const Tamrel::Color4fData *>( single.get() );
    ASSERT_TRUE( singleColour );
    EXPECT_EQ( singleColour->readable(), Imath::Color4f( 1, 2, 3, 4 ) );

    // Geometric data written with the Color interpretation reads back as
    // colour data: reading never produces that interpretation.
    Tamrel::V3fVectorDataPtr written = new Tamrel::V3fVectorData( { Imath::V3f( 1, 2, 3 ) }, GeometricData::Color );
    // Value and name both come from the same host object, as a writer would produce them: the name
    // is "color3f[]", so the class changes on the way back from V3f to Color3f while the numbers
    // stay.
    const Tamrel::DataPtr read = TamrelUSD::DataAlgo::fromUSD( TamrelUSD::DataAlgo::toUSD( written.get() ),
                                                               TamrelUSD::DataAlgo::valueTypeName( written.get() ) );
    const auto *readColours = dynamic_cast<const Tamrel::Color3fVectorData *>( read.get() );
    ASSERT_TRUE( readColours );
    EXPECT_EQ( readColours->readable(), std::vector<Imath::Color3f>( { Imath::Color3f( 1, 2, 3 ) } ) );

    EXPECT_TRUE( capture.messages().empty() );
}

TEST( DataAlgoTest, UnconvertibleValuesGiveNullSilently )
{
    MessageCapture capture;
    // Each value matches the type it is read as, apart from the last row. What makes the others
    // fail is the lack of a host class to read into, not a type mismatch.
    const std::vector<std::pair<VtValue, SdfValueTypeName>> cases = {
        // No role and no converter. (float4 is not among them: it is what
        // RGBA colours are written as, so it reads back as colours; see
        // Float4ReadsBackAsColour4.)
        { VtValue( GfVec3h( GfHalf( 1.0f ), GfHalf( 2.0f ), GfHalf( 3.0f ) ) ), SdfValueTypeNames->Half3 },
        { VtValue( GfVec4i( 1, 2, 3, 4 ) ), SdfValueTypeNames->Int4 },
        { VtValue( GfVec4d( 1, 2, 3, 4 ) ), SdfValueTypeNames->Double4 },
        { VtValue( GfMatrix2d( 1 ) ), SdfValueTypeNames->Matrix2d },
        { VtValue( SdfAssetPath( "a.usd" ) ), SdfValueTypeNames->Asset },
        { VtValue( SdfTimeCode( 1.0 ) ), SdfValueTypeNames->TimeCode },
        // The invalid type name.
        { VtValue( 1.0f ), SdfValueTypeName() },
    };
    for( const auto &[value, name] : cases )
    {
        // The flag must make no difference. None of these values is an array, so the refusal
        // warning has no place here even when arrays are not accepted.
        for( bool arrayAccepted : { true, false } )
        {
            EXPECT_FALSE( TamrelUSD::DataAlgo::fromUSD( value, name, arrayAccepted ) ) << name.GetAsToken();
        }
    }
    EXPECT_TRUE( capture.messages().empty() );
}

// Runs single colours and arrays of half and double precision against the data they must become.
// The double RGB cases have to keep double precision, while half and double RGBA cases end in
// single precision.
TEST( DataAlgoTest, ColoursOfEveryPrecisionReadAsColours )
{
    // Double-precision RGB is the host's own; the other precisions become
    // its single-precision colours (half widened exactly, double RGBA
    // narrowed), never plain vectors.
    using namespace Tamrel;
    // Both numbers are exact as halves, so the widened colours can be compared exactly.
    const GfHalf quarter( 0.25f );
    const GfHalf one( 1.0f );
    struct Case
    {
        VtValue value;
        SdfValueTypeName type;
        // Takes over the object created in the table and keeps it for as long as the table lives.
        DataPtr expected;
    };
    // 1e-300 in the RGB array would turn into 0 if it passed through float, so it tells the double
    // class from the single one. For RGBA the expected numbers are 0.1f and so on, the narrowed
    // doubles.
    const std::vector<Case> cases = {
        { VtValue( GfVec3d( 0.1, 0.2, 0.3 ) ), SdfValueTypeNames->Color3d,
          new Color3dData( Imath::Color3<double>( 0.1, 0.2, 0.3 ) ) },
        { VtValue( VtVec3dArray( { GfVec3d( 0.1, 0.2, 0.3 ), GfVec3d( 1, 0, 1e-300 ) } ) ),
          SdfValueTypeNames->Color3dArray,
          new Color3dVectorData( { Imath::Color3<double>( 0.1, 0.2, 0.3 ), Imath::Color3<double>( 1, 0, 1e-300 ) } ) },
        { VtValue( GfVec3h( quarter, one, quarter ) ), SdfValueTypeNames->Color3h,
          new Color3fData( Imath::Color3f( 0.25f, 1, 0.25f ) ) },
        { VtValue( VtVec3hArray( { GfVec3h( quarter, one, quarter ) } ) ), SdfValueTypeNames->Color3hArray,
          new Color3fVectorData( { Imath::Color3f( 0.25f, 1, 0.25f ) } ) },
        { VtValue( VtVec4hArray( { GfVec4h( quarter, one, quarter, one ) } ) ), SdfValueTypeNames->Color4hArray,
          new Color4fVectorData( { Imath::Color4f( 0.25f, 1, 0.25f, 1 ) } ) },
        { VtValue( GfVec4d( 0.1, 0.2, 0.3, 0.4 ) ), SdfValueTypeNames->Color4d,
          new Color4fData( Imath::Color4f( 0.1f, 0.2f, 0.3f, 0.4f ) ) },
        { VtValue( VtVec4dArray( { GfVec4d( 0.1, 0.2, 0.3, 0.4 ), GfVec4d( 1, 1, 1, 0 ) } ) ),
          SdfValueTypeNames->Color4dArray,
          new Color4fVectorData( { Imath::Color4f( 0.1f, 0.2f, 0.3f, 0.4f ), Imath::Color4f( 1, 1, 1, 0 ) } ) },
    };
    MessageCapture capture;
    for( const Case &c : cases )
    {
        const DataPtr read = TamrelUSD::DataAlgo::fromUSD( c.value, c.type );
        ASSERT_TRUE( read ) << c.type.GetAsToken();
        // Compares with data of the expected class, and the message prints the class that was
        // actually read, in case it is a plain vector.
        EXPECT_TRUE( read->isEqualTo( c.expected.get() ) ) << c.type.GetAsToken() << " read as " << read->typeName();
    }
    // A single colour from an array of one, as for every other array.
    const DataPtr single = TamrelUSD::DataAlgo::fromUSD( VtValue( VtVec3dArray( { GfVec3d( 0.5, 0.25, 1 ) } ) ),
                                                         SdfValueTypeNames->Color3dArray, false );
    ASSERT_TRUE( single );
    // The temporary pointer lives until the end of the whole expression, so the object behind
    // get() still exists while it is compared.
    EXPECT_TRUE( single->isEqualTo( DataPtr( new Color3dData( Imath::Color3<double>( 0.5, 0.25, 1 ) ) ).get() ) );
    EXPECT_TRUE( capture.messages().empty() );
}

TEST( DataAlgoTest, Float4ReadsBackAsColour4 )
{
    // Colour4 data is declared float4 (files written so far rely on that), so
    // that is what must read back as colour4 data, or our own files lose
    // their RGBA colours on the way back. This used to read as nothing.
    MessageCapture capture;
    Tamrel::Color4fDataPtr colour = new Tamrel::Color4fData( Imath::Color4f( 0.1f, 0.2f, 0.3f, 0.4f ) );
    // The name comes from valueTypeName and is not written by hand, so the test follows the same
    // path as a file that is written and then read.
    const SdfValueTypeName declared = TamrelUSD::DataAlgo::valueTypeName( colour.get() );
    // Fatal, because reading back under any other name would not test the case at hand.
    ASSERT_EQ( declared, SdfValueTypeNames->Float4 );
    const Tamrel::DataPtr read = TamrelUSD::DataAlgo::fromUSD( TamrelUSD::DataAlgo::toUSD( colour.get() ), declared );
    ASSERT_TRUE( read );
    EXPECT_TRUE( read->isEqualTo( colour.get() ) ) << read->typeName();

    // Refused arrays behave as for every other array.
    const Tamrel::DataPtr refused = TamrelUSD::DataAlgo::fromUSD(
        VtValue( VtArray<GfVec4f>( 2, GfVec4f( 1 ) ) ), SdfValueTypeNames->Float4Array, /* arrayAccepted */ false );
    EXPECT_FALSE( refused );
    // The capture has been active since the start of the test. Finding exactly one warning thus
    // also shows that the successful read before it reported nothing.
    expectArrayRefusedWarning( capture );
}

// A USD role without a matching interpretation must not prevent reading: the value comes back as
// plain data. The texture coordinate case is the contrast, where the role does have an
// interpretation.
TEST( DataAlgoTest, OtherRolesReadWithoutInterpretation )
{
    // A frame is a 4x4 double matrix with the role "Frame", which has no
    // interpretation: it reads as a plain matrix.
    const GfMatrix4d frame( 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 );
    const Tamrel::DataPtr read = TamrelUSD::DataAlgo::fromUSD( VtValue( frame ), SdfValueTypeNames->Frame4d );
    const auto *matrix = dynamic_cast<const Tamrel::M44dData *>( read.get() );
    ASSERT_TRUE( matrix );
    // Sixteen different components, so a transposed or shifted matrix cannot pass.
    EXPECT_EQ( matrix->readable(), Imath::M44d( 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 ) );

    // Texture coordinates give UV.
    const Tamrel::DataPtr uv =
        TamrelUSD::DataAlgo::fromUSD( VtValue( GfVec3f( 0.5f, 0.25f, 0 ) ), SdfValueTypeNames->TexCoord3f );
    const auto *uvData = dynamic_cast<const Tamrel::V3fData *>( uv.get() );
    ASSERT_TRUE( uvData );
    EXPECT_EQ( uvData->getInterpretation(), GeometricData::UV );
}

TEST( DataAlgoTest, ValuesHeldInAnotherTypeThanDeclared )
{
    // Files hold values of another type than their attribute declares (an
    // `int[] ids` where the schema says int64[], points of double
    // precision): USD's casts turn them into the declared type where they
    // can, arrays it cannot cast are read as the arrays they hold, and
    // nothing else is read. None of them posts an error: one such value
    // must not fail a whole file.
    using namespace Tamrel;
    // A value together with a type name that does not match it, as an attribute could hold them.
    struct Case
    {
        VtValue value;
        SdfValueTypeName declared;
        // Null when nothing is read.
        DataPtr expected;
    };
    // The int 5 declared as Float is cast to 5.0f, and the double points become V3f data marked as
    // Point. The int array declared as Int64Array is not cast, so it stays int data, and the
    // double vectors declared as Int3Array stay V3d with no interpretation. In the last three rows
    // nothing is read: a number where an array is declared, an array where a number is declared,
    // even with only one element, and text where an int is declared.
    const std::vector<Case> cases = {
        { VtValue( 5 ), SdfValueTypeNames->Float, new FloatData( 5.0f ) },
        { VtValue( 2.5 ), SdfValueTypeNames->Float, new FloatData( 2.5f ) },
        { VtValue( VtVec3dArray( { GfVec3d( 1, 2, 3 ) } ) ), SdfValueTypeNames->Point3fArray,
          new V3fVectorData( { Imath::V3f( 1, 2, 3 ) }, GeometricData::Point ) },
        { VtValue( VtVec3dArray( { GfVec3d( 0.5, 0.25, 1 ) } ) ), SdfValueTypeNames->Color3fArray,
          new Color3fVectorData( { Imath::Color3f( 0.5f, 0.25f, 1 ) } ) },
        { VtValue( VtIntArray( { 5, 6, 7 } ) ), SdfValueTypeNames->Int64Array, new IntVectorData( { 5, 6, 7 } ) },
        { VtValue( VtVec3dArray( { GfVec3d( 1.5, 2, 3 ) } ) ), SdfValueTypeNames->Int3Array,
          new V3dVectorData( { Imath::V3d( 1.5, 2, 3 ) } ) },
        { VtValue( 5 ), SdfValueTypeNames->Point3fArray, nullptr },
        { VtValue( VtIntArray( { 5 } ) ), SdfValueTypeNames->Int, nullptr },
        { VtValue( std::string( "five" ) ), SdfValueTypeNames->Int, nullptr },
    };
    MessageCapture capture;
    // Sees USD errors posted from here on, so it must be set before the loop. The capture above
    // watches the host's messages, which are a separate channel.
    TfErrorMark errors;
    for( const Case &c : cases )
    {
        const DataPtr read = TamrelUSD::DataAlgo::fromUSD( c.value, c.declared );
        // Names both the held and the declared type, since each case is about the difference
        // between the two.
        const std::string label = c.value.GetTypeName() + " declared " + c.declared.GetAsToken().GetString();
        if( !c.expected )
        {
            EXPECT_FALSE( read ) << label;
            continue;
        }
        ASSERT_TRUE( read ) << label;
        EXPECT_TRUE( read->isEqualTo( c.expected.get() ) ) << label << " read as " << read->typeName();
    }
    // Needed besides the check for messages: a failed cast could leave the right result and still
    // have posted a USD error.
    EXPECT_TRUE( errors.IsClean() );
    EXPECT_TRUE( capture.messages().empty() );
}

//////////////////////////////////////////////////////////////////////////
// Attributes on a stage
//////////////////////////////////////////////////////////////////////////

class DataAlgoAttributeTest : public ::testing::Test
{
  protected:
    // Runs before each test of this class, so attributes, samples and even the removal of the prim
    // in one test do not reach the next.
    void SetUp() override
    {
        stage = UsdStage::CreateInMemory();
        prim = stage->DefinePrim( SdfPath( "/prim" ) );
    }

    // Creates the attribute on the shared prim without a value. Until a test sets one, there is
    // nothing to read from it.
    UsdAttribute attribute( const std::string &name, const SdfValueTypeName &type )
    {
        return prim.CreateAttribute( TfToken( name ), type );
    }

    // Owns the stage in memory. The prim and its attributes are only handles into it and do not
    // keep it alive.
    UsdStageRefPtr stage;
    UsdPrim prim;
};

// Reading takes a time and must resolve the attribute as USD does: the default value for the
// default time, and the samples for any numeric time.
TEST_F( DataAlgoAttributeTest, ValueAtTheTime )
{
    UsdAttribute scalar = attribute( "scalar", SdfValueTypeNames->Float );
    // Set without a time, this is the default value. It differs from the samples, so taking one
    // for the other is noticed.
    scalar.Set( 5.0f );
    scalar.Set( 1.0f, 1.0 );
    scalar.Set( 3.0f, 3.0 );
    // The samples are 1 at time 1 and 3 at time 3. Time 2 lies halfway and gives 2; time 0 takes
    // the first sample and time 10 the last. The default value 5 must appear only for the default
    // time, because samples win at numeric times.
    const std::vector<std::pair<UsdTimeCode, float>> cases = {
        { UsdTimeCode::Default(), 5.0f },
        { 1.0, 1.0f },
        // Interpolated between the samples, held outside them.
        { 2.0, 2.0f },
        { 0.0, 1.0f },
        { 10.0, 3.0f },
    };
    for( const auto &[time, expected] : cases )
    {
        const Tamrel::DataPtr read = TamrelUSD::DataAlgo::fromUSD( scalar, time );
        const auto *value = dynamic_cast<const Tamrel::FloatData *>( read.get() );
        ASSERT_TRUE( value ) << time;
        EXPECT_EQ( value->readable(), expected ) << time;
    }

    // Arrays too, with the role of the attribute's type.
    UsdAttribute points = attribute( "points", SdfValueTypeNames->Point3fArray );
    // The same samples for an array: halfway between (0, 0, 0) and (2, 4, 6) lies (1, 2, 3),
    // interpolated element by element.
    points.Set( VtVec3fArray( { GfVec3f( 0, 0, 0 ) } ), 1.0 );
    points.Set( VtVec3fArray( { GfVec3f( 2, 4, 6 ) } ), 3.0 );
    const Tamrel::DataPtr array = TamrelUSD::DataAlgo::fromUSD( points, 2.0 );
    const auto *vector = dynamic_cast<const Tamrel::V3fVectorData *>( array.get() );
    ASSERT_TRUE( vector );
    EXPECT_EQ( vector->readable(), std::vector<Imath::V3f>( { Imath::V3f( 1, 2, 3 ) } ) );
    EXPECT_EQ( vector->getInterpretation(), GeometricData::Point );

    // Time 3 is itself a sample, so the value is (2, 4, 6) without interpolation. The array of one
    // then becomes a single point that keeps its interpretation.
    const Tamrel::DataPtr single = TamrelUSD::DataAlgo::fromUSD( points, 3.0, /* arrayAccepted */ false );
    const auto *point = dynamic_cast<const Tamrel::V3fData *>( single.get() );
    ASSERT_TRUE( point );
    EXPECT_EQ( point->readable(), Imath::V3f( 2, 4, 6 ) );
    EXPECT_EQ( point->getInterpretation(), GeometricData::Point );
}

TEST_F( DataAlgoAttributeTest, DefaultsAndFallbacks )
{
    UsdAttribute token = attribute( "token", SdfValueTypeNames->Token );
    // Only the default value is set, with no samples, so each of the three times below has to fall
    // back to it.
    token.Set( TfToken( "still" ) );
    for( const UsdTimeCode time : { UsdTimeCode::Default(), UsdTimeCode( 0 ), UsdTimeCode( 100 ) } )
    {
        const Tamrel::DataPtr read = TamrelUSD::DataAlgo::fromUSD( token, time );
        ASSERT_TRUE( read ) << time;
        // equalData takes charge of the object created here and releases it after the comparison.
        EXPECT_TRUE( equalData( read, new Tamrel::InternedStringData( Tamrel::InternedString( "still" ) ) ) );
    }

    // A schema attribute without an opinion gives its fallback.
    UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/mesh" ) );
    // Nothing has been authored on the mesh, so "catmullClark" can only come from the schema.
    const Tamrel::DataPtr scheme = TamrelUSD::DataAlgo::fromUSD( mesh.GetSubdivisionSchemeAttr(), 1.0 );
    ASSERT_TRUE( scheme );
    EXPECT_TRUE( equalData( scheme, new Tamrel::InternedStringData( Tamrel::InternedString( "catmullClark" ) ) ) );
}

// Goes through the ways in which an attribute can have no value at the time asked for. Each gives
// null, without a host message and without a USD error.
TEST_F( DataAlgoAttributeTest, NothingToReadGivesNullSilently )
{
    MessageCapture capture;
    TfErrorMark errors;

    // No opinion and no fallback.
    const UsdAttribute empty = attribute( "empty", SdfValueTypeNames->FloatArray );
    EXPECT_FALSE( TamrelUSD::DataAlgo::fromUSD( empty, UsdTimeCode::Default() ) );
    EXPECT_FALSE( TamrelUSD::DataAlgo::fromUSD( empty, 1.0 ) );
    UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/mesh" ) );
    // The points of a mesh have no fallback in the schema, unlike its subdivision scheme, so a
    // newly defined mesh has none to read.
    EXPECT_FALSE( TamrelUSD::DataAlgo::fromUSD( mesh.GetPointsAttr(), 1.0 ) );

    // Blocked as a whole, and blocked at one sample.
    UsdAttribute blocked = attribute( "blocked", SdfValueTypeNames->Float );
    blocked.Set( 1.0f );
    // Hides the value set just before, so reading must find nothing and not return 1.
    blocked.Block();
    EXPECT_FALSE( TamrelUSD::DataAlgo::fromUSD( blocked, UsdTimeCode::Default() ) );
    EXPECT_FALSE( TamrelUSD::DataAlgo::fromUSD( blocked, 1.0 ) );
    UsdAttribute sampleBlocked = attribute( "sampleBlocked", SdfValueTypeNames->Float );
    sampleBlocked.Set( 1.0f, 1.0 );
    // Blocks time 2 only. The sample at time 1 stays readable, which the next check confirms
    // before the blocked time is tried.
    sampleBlocked.Set( VtValue( SdfValueBlock() ), 2.0 );
    EXPECT_TRUE( TamrelUSD::DataAlgo::fromUSD( sampleBlocked, 1.0 ) );
    EXPECT_FALSE( TamrelUSD::DataAlgo::fromUSD( sampleBlocked, 2.0 ) );

    // No such attribute, an invalid one, and one whose prim has gone.
    EXPECT_FALSE( TamrelUSD::DataAlgo::fromUSD( prim.GetAttribute( TfToken( "missing" ) ), 1.0 ) );
    // A default-constructed attribute belongs to no stage at all, so its validity has to be tested
    // before anything is asked of it.
    EXPECT_FALSE( TamrelUSD::DataAlgo::fromUSD( UsdAttribute(), 1.0 ) );
    UsdAttribute orphan = attribute( "orphan", SdfValueTypeNames->Float );
    orphan.Set( 1.0f );
    // Kept to the end because it removes the prim shared by the whole fixture. The handle `orphan`
    // still exists, but what it refers to does not.
    stage->RemovePrim( prim.GetPath() );
    EXPECT_FALSE( TamrelUSD::DataAlgo::fromUSD( orphan, 1.0 ) );

    EXPECT_TRUE( errors.IsClean() );
    EXPECT_TRUE( capture.messages().empty() );
}

// Repeats the reading of roles with real attributes, where the type name comes from the attribute
// and is not passed by the caller. The answers have to match those for bare values.
TEST_F( DataAlgoAttributeTest, RolesThroughAttributes )
{
    struct Case
    {
        SdfValueTypeName type;
        VtValue value;
        // Null when nothing is read.
        Tamrel::DataPtr expected;
    };
    // Float4 gives Color4f data while Double4 gives nothing, although both hold four numbers
    // without a role. For the frame, GfMatrix4d( 2 ) has 2 along the whole diagonal, the same as
    // the host's identity matrix multiplied by 2.
    const std::vector<Case> cases = {
        { SdfValueTypeNames->Color3fArray, VtValue( VtVec3fArray( { GfVec3f( 1, 0.5f, 0 ) } ) ),
          new Tamrel::Color3fVectorData( { Imath::Color3f( 1, 0.5f, 0 ) } ) },
        { SdfValueTypeNames->Color4f, VtValue( GfVec4f( 1, 2, 3, 4 ) ),
          new Tamrel::Color4fData( Imath::Color4f( 1, 2, 3, 4 ) ) },
        { SdfValueTypeNames->Float4Array, VtValue( VtVec4fArray( { GfVec4f( 1, 2, 3, 4 ) } ) ),
          new Tamrel::Color4fVectorData( { Imath::Color4f( 1, 2, 3, 4 ) } ) },
        { SdfValueTypeNames->Color3d, VtValue( GfVec3d( 1, 2, 3 ) ),
          new Tamrel::Color3dData( Imath::Color3<double>( 1, 2, 3 ) ) },
        { SdfValueTypeNames->Double4, VtValue( GfVec4d( 1, 2, 3, 4 ) ), nullptr },
        { SdfValueTypeNames->TexCoord2fArray, VtValue( VtVec2fArray( { GfVec2f( 0.5f, 1 ) } ) ),
          new Tamrel::V2fVectorData( { Imath::V2f( 0.5f, 1 ) }, GeometricData::UV ) },
        { SdfValueTypeNames->Normal3fArray, VtValue( VtVec3fArray( { GfVec3f( 0, 0, 1 ) } ) ),
          new Tamrel::V3fVectorData( { Imath::V3f( 0, 0, 1 ) }, GeometricData::Normal ) },
        { SdfValueTypeNames->Vector3d, VtValue( GfVec3d( 1, 2, 3 ) ),
          new Tamrel::V3dData( Imath::V3d( 1, 2, 3 ), GeometricData::Vector ) },
        { SdfValueTypeNames->Float3, VtValue( GfVec3f( 1, 2, 3 ) ), new Tamrel::V3fData( Imath::V3f( 1, 2, 3 ) ) },
        { SdfValueTypeNames->Frame4d, VtValue( GfMatrix4d( 2 ) ), new Tamrel::M44dData( Imath::M44d() * 2 ) },
        { SdfValueTypeNames->Quath,
          VtValue( GfQuath( GfHalf( 0.5f ), GfVec3h( GfHalf( 1.0f ), GfHalf( 2.0f ), GfHalf( 3.0f ) ) ) ),
          new Tamrel::QuatfData( Imath::Quatf( 0.5f, 1, 2, 3 ) ) },
        { SdfValueTypeNames->TokenArray, VtValue( VtTokenArray( { TfToken( "a" ), TfToken() } ) ),
          new Tamrel::InternedStringVectorData( { Tamrel::InternedString( "a" ), Tamrel::InternedString( "" ) } ) },
        { SdfValueTypeNames->Asset, VtValue( SdfAssetPath( "a.usd" ) ), nullptr },
    };
    MessageCapture capture;
    for( const Case &c : cases )
    {
        // The position in the table gives "a0", "a1" and so on. The names have to differ because
        // all attributes sit on the same prim and have different types.
        const std::string name = "a" + std::to_string( &c - cases.data() );
        UsdAttribute a = attribute( name, c.type );
        // Setting fails when the value does not fit the declared type, so a mistake in the table
        // is reported here and not as a reading error.
        ASSERT_TRUE( a.Set( c.value, 1.0 ) ) << c.type.GetAsToken();
        const Tamrel::DataPtr read = TamrelUSD::DataAlgo::fromUSD( a, 1.0 );
        if( !c.expected )
        {
            EXPECT_FALSE( read ) << c.type.GetAsToken();
            continue;
        }
        ASSERT_TRUE( read ) << c.type.GetAsToken();
        EXPECT_EQ( std::string( read->typeName() ), c.expected->typeName() ) << c.type.GetAsToken();
        EXPECT_TRUE( read->isEqualTo( c.expected.get() ) ) << c.type.GetAsToken();
        // An unexpected interpretation is reported by itself, apart from differences in class or
        // contents.
        EXPECT_EQ( Tamrel::getGeometricInterpretation( read.get() ),
                   Tamrel::getGeometricInterpretation( c.expected.get() ) )
            << c.type.GetAsToken();
    }
    // Must come before the refused read below, which adds a warning to the same capture.
    EXPECT_TRUE( capture.messages().empty() );

    // A refused array warns as for values.
    UsdAttribute two = attribute( "two", SdfValueTypeNames->Color3fArray );
    // Two equal colours, set as the default value. There are no samples, so reading at time 1.0
    // finds them, and two elements are too many where no array is accepted.
    two.Set( VtVec3fArray( 2, GfVec3f( 1 ) ) );
    EXPECT_FALSE( TamrelUSD::DataAlgo::fromUSD( two, 1.0, /* arrayAccepted */ false ) );
    expectArrayRefusedWarning( capture );
}

} // namespace
