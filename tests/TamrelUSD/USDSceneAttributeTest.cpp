// Attributes of USD scene locations: visibility, "usd:purpose", "usd:kind"
// and namespaced custom attributes, on a stage of 24 time codes per second.

#include "MakeValue.h"
#include "USDSceneTestSupport.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/MurmurHash.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/SceneInterface.h"

#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/modelAPI.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/imageable.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xform.h>
#include <pxr/usd/usdGeom/xformOp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// Checks how the attributes a location lists, reads and writes map onto a USD prim. A fixture
// authors an in-memory stage and puts a scene on top of it; tests then read through locations and
// compare with what was authored, or write through locations and inspect the same stage with USD's
// own API. Host times are seconds and USD times are codes, so 1.5 in a host call is code 36.
// Refused writes are checked twice: by the captured messages and by comparing the layer's text
// before and after. Two standalone tests build their stages from inline text instead.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace USDSceneTest;
using TamrelScene::SceneInterface;
using TamrelScene::SceneInterfacePtr;
using TamrelUSD::USDScene;
using TamrelUSD::USDScenePtr;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{

// The host's name for visibility is "scene:visible". USD's own property name, "visibility", is not
// accepted as an attribute name on a location, as the first test checks.
const Tamrel::InternedString g_visibility = SceneInterface::visibilityName;
const Tamrel::InternedString g_purpose( "usd:purpose" );
const Tamrel::InternedString g_kind( "usd:kind" );

std::vector<std::string> attributeNamesOf( const SceneInterface &scene )
{
    // The list starts with an entry no prim has, so attributeNames has to replace the contents. If
    // it appended, "stale" would turn up in the name checks, including those that expect an empty
    // list.
    SceneInterface::NameList names{ Tamrel::InternedString( "stale" ) };
    scene.attributeNames( names );
    return texts( names );
}

// Serialises the whole root layer, where an in-memory stage authors by default. Equal texts before
// and after a call show that nothing was left behind, not even an attribute declared without a
// value.
std::string layerText( const UsdStageRefPtr &stage )
{
    std::string text;
    stage->GetRootLayer()->ExportToString( &text );
    return text;
}

// Casts to the expected data type and fails the running test if the object is null or of another
// type. EXPECT is used because ASSERT macros cannot return from a function that has a result; the
// caller gets a value-initialised one. A null read therefore cannot pass silently where a test
// expects false.
template<typename T>
typename T::ValueType valueOf( const Tamrel::ConstObjectPtr &object )
{
    const T *data = Tamrel::runTimeCast<const T>( object.get() );
    EXPECT_TRUE( data ) << ( object ? object->typeName() : "null" );
    return data ? data->readable() : typename T::ValueType();
}

// A stage of 24 time codes per second with each kind of attribute.
class USDSceneAttributeTest : public ::testing::Test
{
  protected:
    // Runs before each test on a fresh stage, so the writes of one test are not seen by another.
    void SetUp() override
    {
        stage = UsdStage::CreateInMemory();
        stage->SetTimeCodesPerSecond( 24 );

        const UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/mesh" ) );
        // The two samples make visibility differ between 0 and 1 second. Tokens do not
        // interpolate, so code 12 would still give the earlier "inherited".
        mesh.CreateVisibilityAttr().Set( UsdGeomTokens->inherited, UsdTimeCode( 0 ) );
        mesh.GetVisibilityAttr().Set( UsdGeomTokens->invisible, UsdTimeCode( 24 ) );
        mesh.CreatePurposeAttr().Set( UsdGeomTokens->render );
        UsdModelAPI( mesh.GetPrim() ).SetKind( TfToken( "component" ) );
        // Samples 1 at code 24 and 3 at code 48 leave a gap in which linear interpolation can be
        // told from holding the earlier value: code 36 gives 2.
        const UsdAttribute foo =
            mesh.GetPrim().CreateAttribute( TfToken( "user:foo" ), SdfValueTypeNames->Float, /* custom */ true );
        foo.Set( 1.0f, UsdTimeCode( 24 ) );
        foo.Set( 3.0f, UsdTimeCode( 48 ) );
        mesh.GetPrim()
            .CreateAttribute( TfToken( "user:array" ), SdfValueTypeNames->FloatArray, true )
            .Set( VtArray<float>{ 1, 2, 3 } );
        // This attribute and the next each miss one of the two conditions for being listed: "foo"
        // is custom but has no namespace, "schema:like" has a namespace but is not custom.
        mesh.GetPrim().CreateAttribute( TfToken( "foo" ), SdfValueTypeNames->Float, true ).Set( 1.0f );
        mesh.GetPrim().CreateAttribute( TfToken( "schema:like" ), SdfValueTypeNames->Float, false ).Set( 1.0f );
        mesh.CreatePointsAttr().Set( VtArray<GfVec3f>{ GfVec3f( 0 ) } );
        UsdGeomPrimvarsAPI( mesh )
            .CreatePrimvar( TfToken( "uvs" ), SdfValueTypeNames->Float2Array )
            .Set( VtArray<GfVec2f>{ GfVec2f( 0 ) } );
        // A primvar and a transform op declared custom, as some exporters
        // declare them: to USD still a primvar and an op.
        mesh.GetPrim()
            .CreateAttribute( TfToken( "primvars:painted" ), SdfValueTypeNames->FloatArray, true )
            .Set( VtArray<float>{ 1 } );
        // Makes the primvar above an indexed one. Its own name is custom and namespaced as well,
        // so it has to be recognised as part of a primvar to be left out of the list.
        mesh.GetPrim()
            .CreateAttribute( TfToken( "primvars:painted:indices" ), SdfValueTypeNames->IntArray, true )
            .Set( VtIntArray{ 0 } );
        mesh.GetPrim()
            .CreateAttribute( TfToken( "xformOp:translate" ), SdfValueTypeNames->Double3, true )
            .Set( GfVec3d( 1, 2, 3 ) );

        // Purpose authored only as a sample: USD resolves the default time to
        // the schema's fallback.
        UsdGeomXform::Define( stage, SdfPath( "/sampledPurpose" ) )
            .CreatePurposeAttr()
            .Set( UsdGeomTokens->proxy, UsdTimeCode( 1 ) );
        // Has no authored attributes, which makes it the target of the write tests: what it lists
        // afterwards is exactly what was written.
        UsdGeomXform::Define( stage, SdfPath( "/plain" ) );
        // Kind is prim metadata in USD, not a property, so a location can list "usd:kind" while
        // its prim has no authored attribute at all.
        UsdModelAPI( UsdGeomXform::Define( stage, SdfPath( "/kindOnly" ) ).GetPrim() ).SetKind( TfToken( "group" ) );
        // Without a type the prim is not imageable, so it has no visibility to write to.
        stage->DefinePrim( SdfPath( "/untyped" ) );

        root = sceneOf( stage, 2 );
    }

    // Kept beside the scene because both work on the same stage: a write through a location can be
    // checked here at once, without saving or reopening.
    UsdStageRefPtr stage;
    USDScenePtr root;
};

TEST_F( USDSceneAttributeTest, namesListedAreTheStandardOnesAndNamespacedCustomOnes )
{
    // ElementsAre also checks the order: the standard names come first, then the custom ones by
    // name, so "user:array" precedes "user:foo" although it was created later.
    EXPECT_THAT( attributeNamesOf( *locationAt( root, "/mesh" ) ),
                 ElementsAre( "scene:visible", "usd:purpose", "usd:kind", "user:array", "user:foo" ) );
    // A purpose that has samples but no default value still counts as authored and is listed.
    EXPECT_THAT( attributeNamesOf( *locationAt( root, "/sampledPurpose" ) ), ElementsAre( "usd:purpose" ) );
    EXPECT_THAT( attributeNamesOf( *locationAt( root, "/kindOnly" ) ), ElementsAre( "usd:kind" ) );
    EXPECT_THAT( attributeNamesOf( *locationAt( root, "/plain" ) ), IsEmpty() );
    EXPECT_THAT( attributeNamesOf( *root ), IsEmpty() );

    const SceneInterfacePtr mesh = locationAt( root, "/mesh" );
    // The list, hasAttribute and readAttribute have to agree on each name. The root, which has
    // none of them, answers false and null instead of throwing.
    for( const char *name : { "scene:visible", "usd:purpose", "usd:kind", "user:foo", "user:array" } )
    {
        EXPECT_TRUE( mesh->hasAttribute( Tamrel::InternedString( name ) ) ) << name;
        EXPECT_TRUE( mesh->readAttribute( Tamrel::InternedString( name ), 1.0 ) ) << name;
        EXPECT_FALSE( root->hasAttribute( Tamrel::InternedString( name ) ) ) << name;
        EXPECT_FALSE( root->readAttribute( Tamrel::InternedString( name ), 1.0 ) ) << name;
    }
    // Custom without a namespace, not custom, schema attributes, primvars and
    // transform ops (custom or not: they are the object's variables and the
    // transform) and names USD cannot take.
    const UsdPrim prim = stage->GetPrimAtPath( SdfPath( "/mesh" ) );
    // Confirms that USD itself takes the two custom declarations for a primvar and a transform op.
    // Without this, their absence from the attributes below could have some other cause and would
    // prove little.
    EXPECT_TRUE( UsdGeomPrimvarsAPI( prim ).GetPrimvar( TfToken( "painted" ) ).IsIndexed() );
    EXPECT_TRUE( UsdGeomXformOp::IsXformOp( prim.GetAttribute( TfToken( "xformOp:translate" ) ) ) );
    for( const char *name :
         { "foo", "schema:like", "points", "primvars:uvs", "primvars:painted", "primvars:painted:indices",
           "xformOp:translate", "visibility", "user:missing", "user:no such", "" } )
    {
        EXPECT_FALSE( mesh->hasAttribute( Tamrel::InternedString( name ) ) ) << name;
        EXPECT_FALSE( mesh->readAttribute( Tamrel::InternedString( name ), 1.0 ) ) << name;
    }
    const SceneInterfacePtr plain = locationAt( root, "/plain" );
    // An Xform has schema fallbacks for visibility and purpose. They are not reported: only
    // authored opinions make the attribute exist on the location.
    for( const Tamrel::InternedString &name : { g_visibility, g_purpose, g_kind } )
    {
        EXPECT_FALSE( plain->hasAttribute( name ) ) << name;
        EXPECT_FALSE( plain->readAttribute( name, 0 ) ) << name;
    }
}

TEST_F( USDSceneAttributeTest, valuesAreReadAtTheTimeCode )
{
    const SceneInterfacePtr mesh = locationAt( root, "/mesh" );
    // One second is code 24, where the token is "invisible", so the host reads false; at 0 the
    // token is "inherited", which reads as true.
    EXPECT_FALSE( valueOf<Tamrel::BoolData>( mesh->readAttribute( g_visibility, 1.0 ) ) );
    EXPECT_TRUE( valueOf<Tamrel::BoolData>( mesh->readAttribute( g_visibility, 0.0 ) ) );
    // Purpose and kind have no samples here, so the time passed makes no difference to the result.
    EXPECT_EQ( valueOf<Tamrel::StringData>( mesh->readAttribute( g_purpose, 1.0 ) ), "render" );
    EXPECT_EQ( valueOf<Tamrel::StringData>( mesh->readAttribute( g_kind, 1.0 ) ), "component" );
    EXPECT_EQ( valueOf<Tamrel::FloatData>( mesh->readAttribute( Tamrel::InternedString( "user:foo" ), 2.0 ) ), 3.0f );
    // Second 1.5 is code 36, halfway between the samples 1 and 3, which gives 2. These numbers are
    // exact in binary, so plain equality is enough.
    EXPECT_EQ( valueOf<Tamrel::FloatData>( mesh->readAttribute( Tamrel::InternedString( "user:foo" ), 1.5 ) ), 2.0f );
    EXPECT_THAT( valueOf<Tamrel::FloatVectorData>( mesh->readAttribute( Tamrel::InternedString( "user:array" ), 0 ) ),
                 ElementsAre( 1.0f, 2.0f, 3.0f ) );
    // The time is code 1, exactly where the "proxy" sample sits. The answer is still "default",
    // which shows that samples of purpose are not consulted on reading.
    EXPECT_EQ(
        valueOf<Tamrel::StringData>( locationAt( root, "/sampledPurpose" )->readAttribute( g_purpose, 1.0 / 24 ) ),
        "default" );
}

TEST_F( USDSceneAttributeTest, visibilityIsWrittenAsTokenSamples )
{
    const SceneInterfacePtr plain = locationAt( root, "/plain" );
    // The temporary pointer owns the value only until the end of the statement, so the call must
    // be done with the raw pointer, or have taken its own hold, when it returns.
    plain->writeAttribute( g_visibility, TestSupport::make<Tamrel::BoolData>( true ).get(), 1.0 );
    plain->writeAttribute( g_visibility, TestSupport::make<Tamrel::BoolData>( false ).get(), 2.0 );
    const UsdAttribute visibility = UsdGeomImageable( stage->GetPrimAtPath( SdfPath( "/plain" ) ) ).GetVisibilityAttr();
    // The host's bool is stored as the schema's token, true as "inherited" and false as
    // "invisible". USD has no token that forces a prim visible below an invisible parent.
    EXPECT_EQ( visibility.GetTypeName(), SdfValueTypeNames->Token );
    std::vector<double> times;
    visibility.GetTimeSamples( &times );
    EXPECT_THAT( times, ElementsAre( 24.0, 48.0 ) );
    TfToken token;
    visibility.Get( &token, UsdTimeCode( 24 ) );
    EXPECT_EQ( token, UsdGeomTokens->inherited );
    visibility.Get( &token, UsdTimeCode( 48 ) );
    EXPECT_EQ( token, UsdGeomTokens->invisible );
    EXPECT_FALSE( valueOf<Tamrel::BoolData>( plain->readAttribute( g_visibility, 2.0 ) ) );
}

TEST_F( USDSceneAttributeTest, purposeAndKindAreWrittenUnsampled )
{
    const SceneInterfacePtr plain = locationAt( root, "/plain" );
    plain->writeAttribute( g_purpose, TestSupport::make<Tamrel::StringData>( "proxy" ).get(), 1.0 );
    // A second write at another time replaces the first. With no samples there is only the default
    // value, so the last write wins and "guide" remains.
    plain->writeAttribute( g_purpose, TestSupport::make<Tamrel::StringData>( "guide" ).get(), 2.0 );
    plain->writeAttribute( g_kind, TestSupport::make<Tamrel::StringData>( "component" ).get(), 1.0 );

    const UsdPrim prim = stage->GetPrimAtPath( SdfPath( "/plain" ) );
    const UsdAttribute purpose = UsdGeomImageable( prim ).GetPurposeAttr();
    EXPECT_EQ( purpose.GetNumTimeSamples(), 0u );
    TfToken token;
    purpose.Get( &token );
    EXPECT_EQ( token, UsdGeomTokens->guide );
    TfToken kind;
    // Stops the test on failure, since `kind` would hold nothing worth comparing.
    ASSERT_TRUE( UsdModelAPI( prim ).GetKind( &kind ) );
    EXPECT_EQ( kind, TfToken( "component" ) );
    EXPECT_THAT( attributeNamesOf( *plain ), ElementsAre( "usd:purpose", "usd:kind" ) );
}

TEST_F( USDSceneAttributeTest, standardAttributesRefuseOtherValuesWithAWarning )
{
    const SceneInterfacePtr plain = locationAt( root, "/plain" );
    const std::string before = layerText( stage );
    // Holds the value by owning pointer so that it outlives the building of the table; a null
    // entry reaches writeAttribute as a null raw pointer.
    struct Case
    {
        Tamrel::InternedString name;
        Tamrel::ConstObjectPtr value;
        std::string warning;
    };
    const Case cases[] = {
        { g_visibility, TestSupport::make<Tamrel::IntData>( 1 ),
          "Expected BoolData but got IntData for \"scene:visible\"." },
        { g_purpose, TestSupport::make<Tamrel::BoolData>( true ),
          "Expected StringData but got BoolData for \"usd:purpose\"." },
        { g_kind, TestSupport::make<Tamrel::IntData>( 1 ), "Expected StringData but got IntData for \"usd:kind\"." },
        // No value at all is refused the same way.
        { g_visibility, nullptr, "Expected BoolData but got no value for \"scene:visible\"." },
        { g_purpose, nullptr, "Expected StringData but got no value for \"usd:purpose\"." },
        { g_kind, nullptr, "Expected StringData but got no value for \"usd:kind\"." },
    };
    for( const Case &c : cases )
    {
        // A new capture for each case keeps its warnings apart from the previous ones. The size
        // check below also rules out further messages that the filtered list would not show.
        MessageCapture capture;
        plain->writeAttribute( c.name, c.value.get(), 1.0 );
        EXPECT_THAT( capture.warnings( "USDScene::writeAttribute" ), ElementsAre( c.warning ) );
        EXPECT_EQ( capture.messages().size(), 1u );
    }
    // One comparison after the loop covers all the cases, because a write by an earlier one would
    // still be in the text.
    EXPECT_EQ( layerText( stage ), before );
}

TEST_F( USDSceneAttributeTest, kindRefusedByUSDIsReported )
{
    MessageCapture capture;
    // The value has the right type; it is the target that fails. The root is the stage's
    // pseudo-root, which cannot carry a kind, and the failure comes back as a warning instead of
    // an exception.
    root->writeAttribute( g_kind, TestSupport::make<Tamrel::StringData>( "component" ).get(), 0 );
    EXPECT_THAT( capture.warnings( "USDScene::writeAttribute" ),
                 ElementsAre( "Unable to write kind \"component\" to \"/\"" ) );
}

TEST_F( USDSceneAttributeTest, namespacedAttributesAreCustomAndSampled )
{
    const SceneInterfacePtr plain = locationAt( root, "/plain" );
    plain->writeAttribute( Tamrel::InternedString( "user:foo" ), TestSupport::make<Tamrel::FloatData>( 2.5f ).get(),
                           2.0 );
    // A list of V3f becomes a plain Float3Array, with no point or vector role. Half a second is
    // written as code 12.
    plain->writeAttribute(
        Tamrel::InternedString( "user:points" ),
        TestSupport::make<Tamrel::V3fVectorData>( std::vector<Imath::V3f>{ Imath::V3f( 1, 2, 3 ) } ).get(), 0.5 );

    const UsdPrim prim = stage->GetPrimAtPath( SdfPath( "/plain" ) );
    const UsdAttribute foo = prim.GetAttribute( TfToken( "user:foo" ) );
    ASSERT_TRUE( foo );
    EXPECT_TRUE( foo.IsCustom() );
    EXPECT_EQ( foo.GetVariability(), SdfVariabilityVarying );
    EXPECT_EQ( foo.GetTypeName(), SdfValueTypeNames->Float );
    std::vector<double> times;
    foo.GetTimeSamples( &times );
    EXPECT_THAT( times, ElementsAre( 48.0 ) );
    EXPECT_EQ( valueOf<Tamrel::FloatData>( plain->readAttribute( Tamrel::InternedString( "user:foo" ), 2.0 ) ), 2.5f );

    const UsdAttribute points = prim.GetAttribute( TfToken( "user:points" ) );
    ASSERT_TRUE( points );
    EXPECT_EQ( points.GetTypeName(), SdfValueTypeNames->Float3Array );
    points.GetTimeSamples( &times );
    EXPECT_THAT( times, ElementsAre( 12.0 ) );
    EXPECT_THAT( attributeNamesOf( *plain ), ElementsAre( "user:foo", "user:points" ) );

    // Names without a namespace, values that are not data and no value at
    // all author nothing and say nothing.
    const std::string before = layerText( stage );
    // Opened after the successful writes, just as `before` is taken after them, so both checks
    // below concern only the three refused writes.
    MessageCapture capture;
    plain->writeAttribute( Tamrel::InternedString( "foo" ), TestSupport::make<Tamrel::FloatData>( 1 ).get(), 0 );
    plain->writeAttribute( Tamrel::InternedString( "user:mesh" ), TestSupport::make<TamrelScene::MeshPrimitive>().get(),
                           0 );
    // For a custom name a null value is silently ignored, whereas the standard names above answer
    // it with a warning.
    plain->writeAttribute( Tamrel::InternedString( "user:null" ), nullptr, 0 );
    EXPECT_EQ( layerText( stage ), before );
    EXPECT_TRUE( capture.messages().empty() );
}

TEST_F( USDSceneAttributeTest, attributesUSDCannotNameAreWrittenUnderAValidNameWithAWarning )
{
    const SceneInterfacePtr plain = locationAt( root, "/plain" );
    // A name USD does not take as a property name, at two times: renamed
    // once, said once, one attribute holding both samples.
    MessageCapture capture;
    // The space becomes an underscore. The second write has to find the attribute made by the
    // first: seconds 0 and 1 end up as codes 0 and 24 on one attribute, with a single warning for
    // both.
    plain->writeAttribute( Tamrel::InternedString( "user:no such" ), TestSupport::make<Tamrel::FloatData>( 1 ).get(),
                           0 );
    plain->writeAttribute( Tamrel::InternedString( "user:no such" ), TestSupport::make<Tamrel::FloatData>( 2 ).get(),
                           1 );
    EXPECT_TRUE( capture.onlyWarning(
        "USDScene", "\"user:no such\" is not a valid USD attribute name: written as \"/plain.user:no_such\"" ) );
    const UsdAttribute renamed = stage->GetPrimAtPath( SdfPath( "/plain" ) ).GetAttribute( TfToken( "user:no_such" ) );
    ASSERT_TRUE( renamed );
    std::vector<double> times;
    renamed.GetTimeSamples( &times );
    EXPECT_THAT( times, ElementsAre( 0.0, 24.0 ) );
    // From here on the attribute goes by its USD name, both in the list and for reading.
    EXPECT_THAT( attributeNamesOf( *plain ), ElementsAre( "user:no_such" ) );
    EXPECT_EQ( valueOf<Tamrel::FloatData>( plain->readAttribute( Tamrel::InternedString( "user:no_such" ), 1.0 ) ),
               2.0f );
}

} // namespace

namespace
{

// Whether the host sees `location` visible: no location on its path, itself
// included, reads false for visibility.
bool hostVisible( const SceneInterfacePtr &root, const SdfPath &path, double time )
{
    SceneInterfacePtr location = root;
    // Steps to the child before reading, so the root itself is not asked. A null result means no
    // opinion and the walk goes on; the first false settles the answer, whatever deeper locations
    // say.
    for( const Tamrel::InternedString &name : USDScene::fromUSD( path ) )
    {
        location = location->child( name );
        const Tamrel::ConstObjectPtr visible = location->readAttribute( g_visibility, time );
        if( visible && !valueOf<Tamrel::BoolData>( visible ) )
        {
            return false;
        }
    }
    return true;
}

} // namespace

// Five parents carry an authored visibility with a mesh below each. The untyped and the unknown
// parent are not imageable, so theirs must hide nothing. "/scope/underScope" is authored
// "inherited" and stays hidden by its parent, and "/animated" hides its mesh at code 24 but not at
// 0.
TEST( USDSceneVisibilityTest, visibilityIsWhatUSDComputesForImageablePrimsOnly )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    ASSERT_TRUE( stage->GetRootLayer()->ImportFromString( R"(#usda 1.0
(
    timeCodesPerSecond = 24
)
def "untyped"
{
    token visibility = "invisible"
    def Mesh "underUntyped" {}
}
def MyStudioThing "unknown"
{
    token visibility = "invisible"
    def Mesh "underUnknown" {}
}
def Xform "hidden"
{
    token visibility = "invisible"
    def Mesh "underHidden" {}
}
def Xform "animated"
{
    token visibility.timeSamples = { 0: "inherited", 24: "invisible" }
    def Mesh "underAnimated" {}
}
def Scope "scope"
{
    token visibility = "invisible"
    def Mesh "underScope"
    {
        token visibility = "inherited"
    }
}
)" ) );
    const USDScenePtr root = sceneOf( stage );
    std::size_t checked = 0;
    for( const UsdPrim &prim : stage->Traverse() )
    {
        for( double time : { 0.0, 1.0 } )
        {
            // The expected answer is computed by USD, not listed by hand, so the host's rule of
            // any false on the path is held against USD's own inheritance.
            const bool expected =
                UsdGeomImageable( prim ).ComputeVisibility( UsdTimeCode( time * 24 ) ) != UsdGeomTokens->invisible;
            EXPECT_EQ( hostVisible( root, prim.GetPath(), time ), expected ) << prim.GetPath() << " at " << time;
            ++checked;
        }
    }
    // Ten prims at two times each. The count keeps the test from passing on an empty or shortened
    // traversal.
    EXPECT_EQ( checked, 20u );
    // Prims that are not imageable have no visibility, nor list one.
    for( const char *path : { "/untyped", "/unknown" } )
    {
        const SceneInterfacePtr location = locationAt( root, path );
        EXPECT_FALSE( location->hasAttribute( g_visibility ) ) << path;
        EXPECT_THAT( attributeNamesOf( *location ), IsEmpty() ) << path;
        // The root has no attributes, so its hash stands for "none". An equal hash shows that the
        // ignored visibility opinion does not enter the location's hash either.
        Tamrel::MurmurHash none, attributes;
        root->hash( SceneInterface::AttributesHash, 0.0, none );
        location->hash( SceneInterface::AttributesHash, 0.0, attributes );
        EXPECT_EQ( attributes, none ) << path;
    }
}

TEST_F( USDSceneAttributeTest, valuesUSDRefusesAreReported )
{
    const SceneInterfacePtr mesh = locationAt( root, "/mesh" );
    const UsdAttribute foo = stage->GetPrimAtPath( SdfPath( "/mesh" ) ).GetAttribute( TfToken( "user:foo" ) );
    {
        // user:foo holds floats: an int sample is refused.
        MessageCapture messages;
        // Second 3 is code 72. The samples must stay at 24 and 48, and the warning has to name the
        // property and the time code, not the seconds.
        mesh->writeAttribute( Tamrel::InternedString( "user:foo" ), TestSupport::make<Tamrel::IntData>( 7 ).get(),
                              3.0 );
        std::vector<double> times;
        foo.GetTimeSamples( &times );
        EXPECT_EQ( times, ( std::vector<double>{ 24.0, 48.0 } ) );
        const std::vector<std::string> warnings = messages.warnings( "USDScene" );
        // Must stop the test on failure, because the lines below index the first warning.
        ASSERT_EQ( warnings.size(), 1u );
        EXPECT_THAT( warnings[0], ::testing::HasSubstr( "/mesh.user:foo" ) );
        EXPECT_THAT( warnings[0], ::testing::HasSubstr( "72" ) );
    }
    {
        // Visibility on a prim that is not imageable.
        MessageCapture messages;
        const std::string before = layerText( stage );
        // The value is a proper BoolData, so the refusal is due to the prim alone. It leaves the
        // layer as it was and gives one warning.
        locationAt( root, "/untyped" )
            ->writeAttribute( g_visibility, TestSupport::make<Tamrel::BoolData>( false ).get(), 0.0 );
        EXPECT_EQ( layerText( stage ), before );
        EXPECT_EQ( messages.warnings( "USDScene::writeAttribute" ).size(), 1u );
    }
}

// The layer mixes attributes that have no value (declared only, blocked, or merely connected,
// since UsdAttribute::Get does not follow connections) with values of types the host cannot hold.
// None of them may keep the rest of the location from being read.
TEST( USDSceneAttributeValuesTest, attributesWithoutValuesOrHostFormsNeverFailTheLocation )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    ASSERT_TRUE( stage->GetRootLayer()->ImportFromString( R"(#usda 1.0
def Xform "a"
{
    custom float user:declared
    custom float user:blocked = None
    custom float user:connected
    float user:connected.connect = </a.user:source>
    custom float user:source = 2
    custom asset user:asset = @file.usda@
    custom matrix2d user:matrix2d = ( (1, 0), (0, 1) )
    custom timecode user:timecode = 3
    custom half2 user:half2 = (1, 2)
    custom double4 user:double4 = (1, 2, 3, 4)
    custom asset user:otherAsset = @other.usda@
}
def Xform "b"
{
    custom asset user:asset = @file.usda@
}
)" ) );
    ScratchDirectory dir;
    const std::string file = dir.file( "attributes.usda" );
    ASSERT_TRUE( stage->GetRootLayer()->Export( file ) );
    const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Read );
    // A second stage on the same file serves as the reference, apart from the one the scene opens
    // for itself.
    const UsdStageRefPtr opened = UsdStage::Open( file );

    // Starts before the first listing, so that warnings raised while names are collected are
    // counted below.
    MessageCapture messages;
    const SceneInterfacePtr a = locationAt( root, "/a" );
    const std::vector<std::string> names = attributeNamesOf( *a );
    for( const std::string &name : names )
    {
        const UsdAttribute attribute = opened->GetPrimAtPath( SdfPath( "/a" ) ).GetAttribute( TfToken( name ) );
        EXPECT_TRUE( a->hasAttribute( Tamrel::InternedString( name ) ) ) << name;
        // Null exactly where USD has no value.
        VtValue value;
        EXPECT_EQ( static_cast<bool>( a->readAttribute( Tamrel::InternedString( name ), 0.0 ) ),
                   attribute.Get( &value, UsdTimeCode( 0 ) ) )
            << name;
    }
    // Listed: the types the host holds, values or not. Types with no host
    // form are left out, one warning per type and file.
    EXPECT_THAT( names,
                 ::testing::UnorderedElementsAre( "user:declared", "user:blocked", "user:connected", "user:source" ) );
    // "/b" has only an asset attribute, a type already reported for "/a". It is listed before the
    // warnings are collected, so the count also shows that a second prim adds none: seven
    // unsupported attributes of five types give five warnings.
    EXPECT_TRUE( attributeNamesOf( *locationAt( root, "/b" ) ).empty() );
    const std::vector<std::string> warnings = messages.warnings( "USDScene" );
    EXPECT_EQ( warnings.size(), 5u );
    // The quotes are part of the search, so a type matches only as a quoted word and not inside an
    // attribute name such as user:half2.
    for( const char *type : { "\"asset\"", "\"matrix2d\"", "\"timecode\"", "\"half2\"", "\"double4\"" } )
    {
        EXPECT_EQ( std::count_if( warnings.begin(), warnings.end(),
                                  [&]( const std::string &w ) { return w.find( type ) != std::string::npos; } ),
                   1 )
            << type;
    }
    // USD does have values for these, yet the location denies them in both calls, in step with
    // their absence from the list.
    for( const char *name : { "user:asset", "user:matrix2d", "user:timecode", "user:half2", "user:double4" } )
    {
        EXPECT_FALSE( a->hasAttribute( Tamrel::InternedString( name ) ) ) << name;
        EXPECT_FALSE( a->readAttribute( Tamrel::InternedString( name ), 0.0 ) ) << name;
    }
    EXPECT_EQ( valueOf<Tamrel::FloatData>( a->readAttribute( Tamrel::InternedString( "user:source" ), 0.0 ) ), 2.0f );
}
