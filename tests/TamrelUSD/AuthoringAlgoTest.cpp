// Authoring through Sdf as the Usd API authors: each case makes the same
// edit with USD's own Usd API on one stage and with AuthoringAlgo on a twin
// (and, when the stage is its root layer alone, on a copy of that layer
// written on its own), and the layers must then hold the same specs, with
// the same refusals.

#include "LayerSpecs.h"

#include "TamrelUSD/AuthoringAlgo.h"

#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/errorMark.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/changeBlock.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/layerOffset.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/editTarget.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/relationship.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/primvar.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using TamrelUSD::AuthoringAlgo::PrimTarget;
namespace AuthoringAlgo = TamrelUSD::AuthoringAlgo;

namespace
{

// A layer of the text `usda` (after its header), written with its braces
// on a line of the specs' own, which the text format asks for.
SdfLayerRefPtr layerFromText( const std::string &usda )
{
    // Each brace gets a line of its own, so that def Xform "a" { } parses although it is given on
    // one line. The replacement looks at single characters and knows nothing of quoting, so a
    // brace inside a string or a dictionary of the text would be split just the same.
    std::string text;
    for( const char c : usda )
    {
        text += c == '{' ? std::string( "\n{\n" ) : c == '}' ? std::string( "\n}\n" ) : std::string( 1, c );
    }
    // The extension in the tag picks the text format for the anonymous layer.
    const SdfLayerRefPtr layer = SdfLayer::CreateAnonymous( ".usda" );
    // A text that does not parse fails the test here, with the expanded text in the message, but
    // the layer is still returned and the caller carries on with it.
    EXPECT_TRUE( layer->ImportFromString( "#usda 1.0\n" + text ) ) << text;
    return layer;
}

// A stage of a root layer and, when given, a weaker sublayer placed with
// `offset`, edited in the sublayer when `editSublayer` is set.
struct Scene
{
    // Layer text without the header, which layerFromText adds. An empty string gives a layer
    // without prims.
    std::string root;
    // Empty means no sublayer at all; check() also goes by this to decide whether the root layer
    // can be tried on its own.
    std::string sublayer;
    SdfLayerOffset offset;
    // Needs a sublayer text, since make() would otherwise ask for the edit target of a null layer.
    bool editSublayer = false;

    // Builds new layers at each call, so two calls give twins that start with equal specs and
    // share none of them. That is what lets check() edit one with USD and the other through Sdf
    // and compare them afterwards.
    UsdStageRefPtr make() const
    {
        const SdfLayerRefPtr rootLayer = layerFromText( root );
        // Declared outside the branch so that the anonymous sublayer is still held when the stage
        // is opened. Nothing on disk could bring it back: the root layer names it by its
        // identifier only, which is found only while the layer is alive.
        SdfLayerRefPtr weaker;
        if( !sublayer.empty() )
        {
            weaker = layerFromText( sublayer );
            rootLayer->SetSubLayerPaths( { weaker->GetIdentifier() } );
            // The offset belongs to the sublayer path at index 0, so the paths have to be set
            // first.
            rootLayer->SetSubLayerOffset( offset, 0 );
        }
        const UsdStageRefPtr stage = UsdStage::Open( rootLayer );
        if( editSublayer )
        {
            // An edit target asked of the stage carries the sublayer's offset, so times given to
            // the stage are mapped into the layer. One made from the bare layer would write them
            // unmapped.
            stage->SetEditTarget( stage->GetEditTargetForLocalLayer( weaker ) );
        }
        return stage;
    }
};

// One edit, made both ways; each returns what the operation returned.
struct Edit
{
    // Shown by SCOPED_TRACE with each failure, as the same checks run for every edit.
    const char *name;
    Scene scene;
    std::function<bool( const UsdStageRefPtr & )> withUsd;
    // Called with a root on a stage and, for scenes without a sublayer, again with a root on a
    // bare layer. It has to reach its prims through root.at() and must not count on there being a
    // stage.
    std::function<bool( const PrimTarget &root )> withSdf;
};

std::vector<SdfLayerHandle> localLayers( const UsdStageRefPtr &stage )
{
    // Strongest first, so index i means the same layer in both twins: the root layer at 0, then
    // the sublayer if there is one.
    std::vector<SdfLayerHandle> result;
    for( const SdfLayerHandle &layer : stage->GetLayerStack( /* includeSessionLayers = */ false ) )
    {
        result.push_back( layer );
    }
    return result;
}

// Runs one edit up to three times: with USD on one stage, through Sdf on its twin, and through Sdf
// on a lone layer. USD's run is the only reference, so an edit that USD refuses passes when the
// others refuse it too and leave the same specs behind.
void check( const Edit &edit )
{
    SCOPED_TRACE( edit.name );
    const UsdStageRefPtr usdStage = edit.scene.make();
    const UsdStageRefPtr sdfStage = edit.scene.make();

    // One mark serves all the runs, so it is cleared after each; otherwise an error of USD's would
    // count as one of the Sdf edit's. Only whether errors were raised is compared, not their text
    // or number.
    TfErrorMark errors;
    const bool byUsd = edit.withUsd( usdStage );
    const bool usdRefused = !errors.IsClean();
    errors.Clear();
    bool bySdf = false;
    {
        // Inside the block the stage does not recompose, so the later steps of an edit cannot see
        // the earlier ones on the stage and have to find them in the layer. USD's run has no such
        // block, because the Usd API reads its own edits back from the stage. The scope ends
        // before the layers are compared, so the changes have been sent out by then.
        const SdfChangeBlock block;
        bySdf = edit.withSdf( PrimTarget( UsdStagePtr( sdfStage ), SdfPath::AbsoluteRootPath() ) );
    }
    const bool sdfRefused = !errors.IsClean();
    errors.Clear();

    EXPECT_EQ( bySdf, byUsd );
    EXPECT_EQ( sdfRefused, usdRefused ) << "USD's errors";
    const std::vector<SdfLayerHandle> expected = localLayers( usdStage );
    const std::vector<SdfLayerHandle> actual = localLayers( sdfStage );
    // Has to stop here on a mismatch, as the loop indexes both lists by the size of one.
    ASSERT_EQ( actual.size(), expected.size() );
    for( std::size_t i = 0; i < expected.size(); ++i )
    {
        // The sublayer paths are identifiers of anonymous layers and differ between the twins even
        // when everything else agrees, so that field is named as the exception.
        EXPECT_TRUE( TestSupport::sameSpecs( actual[i], expected[i], { SdfFieldKeys->SubLayers } ) ) << "layer " << i;
    }

    // With a sublayer the outcome can hang on weaker opinions, such as a type declared there,
    // which the root layer alone does not hold. The comparison on a lone layer makes sense only
    // without one.
    if( !edit.scene.sublayer.empty() )
    {
        return;
    }
    // The root layer on its own answers for itself what the stage did.
    const SdfLayerRefPtr alone = edit.scene.make()->GetRootLayer();
    bool byLayer = false;
    {
        const SdfChangeBlock block;
        byLayer = edit.withSdf( PrimTarget( SdfLayerHandle( alone ), SdfPath::AbsoluteRootPath() ) );
    }
    // The mark was cleared after the run on the twin stage, so what it holds now comes from the
    // lone layer.
    EXPECT_EQ( !errors.IsClean(), usdRefused ) << "USD's errors, on a layer of its own";
    errors.Clear();
    EXPECT_EQ( byLayer, byUsd );
    // No field is left out here, as neither root layer has sublayers.
    EXPECT_TRUE( TestSupport::sameSpecs( alone, usdStage->GetRootLayer() ) ) << "on a layer of its own";
}

// Two levels down, so that defining it also puts the ancestors /a and /a/b to the test.
const SdfPath g_prim( "/a/b/mesh" );

const Scene g_empty{ "", "", SdfLayerOffset(), false };
// /a/b is a def but sits below an over, and USD counts a prim as defined only when its ancestors
// are too. Looking at the parent alone would miss that.
const Scene g_overAncestors{ "over \"a\" { def Xform \"b\" { } }\n", "", SdfLayerOffset(), false };
// A prim is already there with another type, which defining a Mesh has to change.
const Scene g_xformToRetype{ "def Xform \"a\" { def Xform \"b\" { def Xform \"mesh\" { } } }\n", "", SdfLayerOffset(),
                             false };
// The weaker layer already defines the mesh while edits go to the root layer. DefinePrim returns a
// prim that is defined with the type asked for as it is, so an edit that looked at the root layer
// alone would author specs that USD does not.
const Scene g_definedInTheSublayer{ "", "def Xform \"a\" { def Xform \"b\" { def Mesh \"mesh\" { } } }\n",
                                    SdfLayerOffset(), false };
// The declared types differ from those the tests ask for: user:size is a double here and is asked
// for as an int among the values, primvars:n is an int[] and is asked for as a float3[].
const Scene g_declaredInTheSublayer{
    "",
    "def Xform \"a\" { def Xform \"b\" { def Mesh \"mesh\" { custom double user:size = 1\n int[] primvars:n } } }\n",
    SdfLayerOffset(), false };
// Stage time is 10 + 2 * layer time, so a value set at stage time 12 has to land in the sublayer
// as a sample at 1.
const Scene g_editingTheSublayer{ "", "def Xform \"a\" { def Xform \"b\" { def Mesh \"mesh\" { } } }\n",
                                  SdfLayerOffset( 10, 2 ), true };

// Each scene a prim of it can be defined in, as each other case starts.
bool defineMeshWithUsd( const UsdStageRefPtr &stage )
{
    // A refused define gives an invalid prim, which converts to false.
    return bool( stage->DefinePrim( g_prim, TfToken( "Mesh" ) ) );
}

bool defineMeshWithSdf( const PrimTarget &root )
{
    return AuthoringAlgo::definePrim( root.at( g_prim ), TfToken( "Mesh" ) );
}

TEST( AuthoringAlgoTest, primsAreDefinedAsUsdDefinesThem )
{
    // The four scenes differ in what already stands at the path or above it. Each is tried with a
    // type and without one; the untyped define shows what becomes of a type that is already there,
    // as with the Xform of g_xformToRetype.
    for( const Scene &scene : { g_empty, g_overAncestors, g_xformToRetype, g_definedInTheSublayer } )
    {
        check( { "a mesh", scene, defineMeshWithUsd, defineMeshWithSdf } );
        check( { "an untyped prim", scene,
                 []( const UsdStageRefPtr &stage ) { return bool( stage->DefinePrim( g_prim ) ); },
                 []( const PrimTarget &root ) { return AuthoringAlgo::definePrim( root.at( g_prim ), TfToken() ); } } );
    }
    // All three are well-formed SdfPaths, so the refusal has to come from the define and not from
    // parsing the text. The comparison of specs then also shows that a refused define leaves no
    // ancestors behind that USD would not have made.
    const Edit refused[] = {
        { "a relative path", g_empty,
          []( const UsdStageRefPtr &stage ) { return bool( stage->DefinePrim( SdfPath( "a/b" ) ) ); },
          []( const PrimTarget &root )
          { return AuthoringAlgo::definePrim( root.at( SdfPath( "a/b" ) ), TfToken() ); } },
        { "a property path", g_empty,
          []( const UsdStageRefPtr &stage ) { return bool( stage->DefinePrim( SdfPath( "/a.b" ) ) ); },
          []( const PrimTarget &root )
          { return AuthoringAlgo::definePrim( root.at( SdfPath( "/a.b" ) ), TfToken() ); } },
        { "a variant selection", g_empty,
          []( const UsdStageRefPtr &stage ) { return bool( stage->DefinePrim( SdfPath( "/a{v=x}b" ) ) ); },
          []( const PrimTarget &root )
          { return AuthoringAlgo::definePrim( root.at( SdfPath( "/a{v=x}b" ) ), TfToken() ); } },
    };
    for( const Edit &edit : refused )
    {
        check( edit );
    }
}

TEST( AuthoringAlgoTest, instanceProxiesAreNotEdited )
{
    // /instance/mesh exists on the stage only as an instance proxy: its spec is at /proto/mesh,
    // and the root layer holds nothing below /instance. Proxies come from composition, so just the
    // two stages are compared here and no lone layer, which is why check() is not used.
    const Scene instanced{ "def Xform \"proto\" { def Mesh \"mesh\" { } }\n"
                           "def Xform \"instance\" ( instanceable = true\n references = </proto> ) { }\n",
                           "", SdfLayerOffset(), false };
    const SdfPath inside( "/instance/mesh" );
    // No prim is there yet, but its parent is a proxy, so a test of the path itself would not be
    // enough to refuse it.
    const SdfPath below( "/instance/mesh/new" );
    for( const SdfPath &path : { inside, below } )
    {
        SCOPED_TRACE( path.GetString() );
        const UsdStageRefPtr usdStage = instanced.make();
        const UsdStageRefPtr sdfStage = instanced.make();
        TfErrorMark errors;
        EXPECT_FALSE( usdStage->DefinePrim( path, TfToken( "Mesh" ) ) );
        EXPECT_FALSE( errors.IsClean() );
        // Cleared so that the next expectation can be met only by an error of the Sdf edit.
        errors.Clear();
        EXPECT_FALSE( AuthoringAlgo::definePrim( PrimTarget( UsdStagePtr( sdfStage ), path ), TfToken( "Mesh" ) ) );
        EXPECT_FALSE( errors.IsClean() );
        errors.Clear();
        // The refused edit must not have left an over at /instance/mesh in the layer.
        EXPECT_TRUE( TestSupport::sameSpecs( sdfStage->GetRootLayer(), usdStage->GetRootLayer() ) );
    }
}

// Makes the mesh, then edits it.
Edit onTheMesh( const char *name, const Scene &scene, const std::function<bool( const UsdPrim & )> &withUsd,
                const std::function<bool( const PrimTarget & )> &withSdf )
{
    // The functions are captured by value, as the Edit outlives this call's arguments. A define
    // that fails skips the edit. On the Sdf side both steps run within the one change block of
    // check(), so the second meets a mesh that may be in the layer and not yet on the stage.
    return { name, scene,
             [withUsd]( const UsdStageRefPtr &stage )
             { return defineMeshWithUsd( stage ) && withUsd( stage->GetPrimAtPath( g_prim ) ); },
             [withSdf]( const PrimTarget &root )
             { return defineMeshWithSdf( root ) && withSdf( root.at( g_prim ) ); } };
}

TEST( AuthoringAlgoTest, attributesAreDeclaredAsUsdDeclaresThem )
{
    struct Declaration
    {
        const char *name;
        const char *attribute;
        // The type asked for, which is not always the one that ends up in the spec.
        SdfValueTypeName typeName;
        SdfVariability variability;
        bool custom;
    };
    // In g_empty, primvars:n becomes the float3[] asked for, as nothing else declares it; in
    // g_declaredInTheSublayer it has to stay int[]. The points row asks for a custom float[], and
    // neither may override the Mesh schema. The name user::size is invalid for its empty namespace
    // part.
    const Declaration declarations[] = {
        // The schema's declaration wins over the one asked for.
        { "a schema attribute", "points", SdfValueTypeNames->FloatArray, SdfVariabilityVarying, true },
        { "a uniform schema attribute", "subdivisionScheme", SdfValueTypeNames->Token, SdfVariabilityVarying, false },
        { "a custom attribute", "user:size", SdfValueTypeNames->Double, SdfVariabilityVarying, true },
        { "a uniform attribute", "user:mode", SdfValueTypeNames->Token, SdfVariabilityUniform, false },
        // A weaker layer's declaration wins too.
        { "a primvar", "primvars:n", SdfValueTypeNames->Float3Array, SdfVariabilityVarying, false },
        // Refused, each with USD's error.
        { "an invalid type", "user:none", SdfValueTypeName(), SdfVariabilityVarying, true },
        { "an invalid name", "user::size", SdfValueTypeNames->Double, SdfVariabilityVarying, true },
    };
    // Seven declarations in three scenes. In the first two the attribute goes to the root layer,
    // in the last to the sublayer beside the existing mesh spec.
    for( const Scene &scene : { g_empty, g_declaredInTheSublayer, g_editingTheSublayer } )
    {
        for( const Declaration &d : declarations )
        {
            check( onTheMesh(
                d.name, scene,
                [d]( const UsdPrim &prim )
                { return bool( prim.CreateAttribute( TfToken( d.attribute ), d.typeName, d.custom, d.variability ) ); },
                [d]( const PrimTarget &target )
                {
                    // Variability comes before custom here, the other way round from
                    // UsdPrim::CreateAttribute.
                    return bool( AuthoringAlgo::createAttribute( target, TfToken( d.attribute ), d.typeName,
                                                                 d.variability, d.custom ) );
                } ) );
        }
    }

    // A relationship of the name is no attribute.
    const Scene withRelationship{ "def Mesh \"m\" { rel user:r }\n", "", SdfLayerOffset(), false };
    // The prim is already in the root layer, so onTheMesh, which would define /a/b/mesh as well,
    // is not used.
    check( { "a relationship", withRelationship,
             []( const UsdStageRefPtr &stage )
             {
                 // With these two arguments USD declares a custom, varying attribute; the Sdf call
                 // below has to spell both out.
                 return bool( stage->GetPrimAtPath( SdfPath( "/m" ) )
                                  .CreateAttribute( TfToken( "user:r" ), SdfValueTypeNames->Float ) );
             },
             []( const PrimTarget &root )
             {
                 return bool( AuthoringAlgo::createAttribute( root.at( SdfPath( "/m" ) ), TfToken( "user:r" ),
                                                              SdfValueTypeNames->Float, SdfVariabilityVarying, true ) );
             } } );
}

TEST( AuthoringAlgoTest, valuesAreSetAsUsdAttributeSetSetsThem )
{
    struct Value
    {
        const char *name;
        const char *attribute;
        SdfValueTypeName typeName;
        VtValue value;
    };
    // user:size shows both sides of the type check. In g_empty it is created as an int, so 3 is
    // taken and 3.0 refused. In g_declaredInTheSublayer it is a double whatever is asked for, so 3
    // is refused and 3.0 taken.
    const Value values[] = {
        { "a float", "user:f", SdfValueTypeNames->Float, VtValue( 2.5f ) },
        { "points", "points", SdfValueTypeNames->Point3fArray, VtValue( VtVec3fArray{ GfVec3f( 1, 2, 3 ) } ) },
        { "a block", "user:f", SdfValueTypeNames->Float, VtValue( SdfValueBlock() ) },
        // USD converts nothing: a double is no float, an int no token.
        { "a double for a float", "user:f", SdfValueTypeNames->Float, VtValue( 2.5 ) },
        { "an int for a token", "user:t", SdfValueTypeNames->Token, VtValue( 3 ) },
        { "no value", "user:f", SdfValueTypeNames->Float, VtValue() },
        // The type of a weaker layer's declaration is the attribute's.
        { "an int for a declared double", "user:size", SdfValueTypeNames->Int, VtValue( 3 ) },
        { "a double for a declared double", "user:size", SdfValueTypeNames->Int, VtValue( 3.0 ) },
    };
    for( const Scene &scene : { g_empty, g_declaredInTheSublayer, g_editingTheSublayer } )
    {
        // The default time writes the attribute's default, a numbered one a time sample. In
        // g_editingTheSublayer, 12 has to be stored at (12 - 10) / 2 = 1.
        for( const UsdTimeCode time : { UsdTimeCode::Default(), UsdTimeCode( 12 ) } )
        {
            for( const Value &v : values )
            {
                check( onTheMesh(
                    v.name, scene,
                    [v, time]( const UsdPrim &prim )
                    { return prim.CreateAttribute( TfToken( v.attribute ), v.typeName ).Set( v.value, time ); },
                    [v, time]( const PrimTarget &target )
                    {
                        // CreateAttribute( name, typeName ) makes a custom one.
                        return AuthoringAlgo::setValue(
                            target,
                            AuthoringAlgo::createAttribute( target, TfToken( v.attribute ), v.typeName,
                                                            SdfVariabilityVarying, /* custom = */ true ),
                            v.value, time );
                    } ) );
            }
        }
    }
}

// A value given again at every frame is stored once: each sample equal to
// the one before shares its array; a changed value, or one set between
// samples equal to the later one only, has its own.
TEST( AuthoringAlgoTest, samplesOfOneValueShareTheirStorage )
{
    const SdfLayerRefPtr layer = SdfLayer::CreateAnonymous( ".usda" );
    const PrimTarget root( SdfLayerHandle( layer ), SdfPath::AbsoluteRootPath() );
    const PrimTarget mesh = root.at( SdfPath( "/mesh" ) );
    ASSERT_TRUE( AuthoringAlgo::definePrim( mesh, TfToken( "Mesh" ) ) );
    const SdfAttributeSpecHandle counts = AuthoringAlgo::createAttribute(
        mesh, UsdGeomTokens->faceVertexCounts, SdfValueTypeNames->IntArray, SdfVariabilityVarying, false );
    const VtIntArray four{ 4, 4, 4, 4, 4, 4 };
    const VtIntArray three{ 3, 3 };
    // Each given as a copy of its own, as a scene read frame by frame gives it.
    const std::vector<std::pair<double, VtIntArray>> samples = { { 1, four },  { 2, four },  { 3, four },
                                                                 { 5, three }, { 6, three }, { 4, three } };
    // The order of the list matters: 4 is written after 5 and 6, so it goes between samples that
    // are already there.
    for( const auto &[time, value] : samples )
    {
        // Building the array from iterators gives it a buffer of its own. A plain copy of a
        // VtArray shares its buffer, and the samples would then come out identical without
        // setValue doing anything for it.
        ASSERT_TRUE( AuthoringAlgo::setValue( mesh, counts, VtValue( VtIntArray( value.begin(), value.end() ) ),
                                              UsdTimeCode( time ) ) );
    }
    // Asks the layer itself for the sample, as the question is what it stores. The array returned
    // shares the stored buffer, so IsIdentical, which compares buffers and not elements, can tell
    // shared storage from equal values. A missing sample fails the test and gives an empty array.
    const auto stored = [&]( double time )
    {
        VtValue value;
        EXPECT_TRUE( layer->QueryTimeSample( counts->GetPath(), time, &value ) ) << time;
        return value.IsHolding<VtIntArray>() ? value.UncheckedGet<VtIntArray>() : VtIntArray();
    };
    // USD reads back each sample's own value.
    const UsdStageRefPtr stage = UsdStage::Open( layer );
    const UsdAttribute attribute = stage->GetPrimAtPath( SdfPath( "/mesh" ) ).GetAttribute( counts->GetNameToken() );
    for( const auto &[time, value] : samples )
    {
        // Sharing must not change what is read, so every sample is compared by value, the one
        // written last included.
        VtIntArray read;
        EXPECT_TRUE( attribute.Get( &read, UsdTimeCode( time ) ) );
        EXPECT_EQ( read, value ) << time;
    }
    // 1, 2 and 3 were given as three separate arrays of six fours and have to end up as one
    // buffer.
    EXPECT_TRUE( stored( 2 ).IsIdentical( stored( 1 ) ) );
    EXPECT_TRUE( stored( 3 ).IsIdentical( stored( 1 ) ) );
    EXPECT_FALSE( stored( 5 ).IsIdentical( stored( 3 ) ) );
    EXPECT_TRUE( stored( 6 ).IsIdentical( stored( 5 ) ) );
    // Frame 4 came last, between 3 (another value) and 5 (its own).
    EXPECT_FALSE( stored( 4 ).IsIdentical( stored( 5 ) ) );
}

TEST( AuthoringAlgoTest, primvarsAreAuthoredAsUsdGeomAuthorsThem )
{
    // The lambdas below hold this by reference, so it has to live until the checks at the end have
    // run.
    const VtIntArray indices{ 0, 1, 0 };
    const Edit edits[] = {
        onTheMesh(
            "an indexed primvar", g_empty,
            [&]( const UsdPrim &prim )
            {
                // The last argument is the element size. Interpolation and element size are
                // metadata of the primvar, while the indices go to an attribute of their own.
                const UsdGeomPrimvar primvar = UsdGeomPrimvarsAPI( prim ).CreatePrimvar(
                    TfToken( "c" ), SdfValueTypeNames->Color3fArray, UsdGeomTokens->faceVarying, 2 );
                return primvar && primvar.SetIndices( indices, UsdTimeCode( 3 ) );
            },
            [&]( const PrimTarget &target )
            {
                const SdfAttributeSpecHandle primvar = AuthoringAlgo::createPrimvar(
                    target, TfToken( "c" ), SdfValueTypeNames->Color3fArray, UsdGeomTokens->faceVarying, 2 );
                return primvar && AuthoringAlgo::setIndices( target, primvar, indices, UsdTimeCode( 3 ) );
            } ),
        onTheMesh(
            "indices of a scalar primvar", g_empty,
            [&]( const UsdPrim &prim )
            {
                // A float primvar has no elements to index, so USD refuses the indices but keeps
                // the primvar just created. The Sdf edit has to leave the same half behind.
                return UsdGeomPrimvarsAPI( prim )
                    .CreatePrimvar( TfToken( "s" ), SdfValueTypeNames->Float )
                    .SetIndices( indices, UsdTimeCode( 3 ) );
            },
            [&]( const PrimTarget &target )
            {
                return AuthoringAlgo::setIndices(
                    target, AuthoringAlgo::createPrimvar( target, TfToken( "s" ), SdfValueTypeNames->Float ), indices,
                    UsdTimeCode( 3 ) );
            } ),
        onTheMesh(
            "a name of indices", g_empty,
            []( const UsdPrim &prim ) {
                // primvars:c:indices is where the indices of the primvar c are kept, so USD takes
                // no primvar of that name.
                return bool(
                    UsdGeomPrimvarsAPI( prim ).CreatePrimvar( TfToken( "c:indices" ), SdfValueTypeNames->IntArray ) );
            },
            []( const PrimTarget &target ) {
                return bool(
                    AuthoringAlgo::createPrimvar( target, TfToken( "c:indices" ), SdfValueTypeNames->IntArray ) );
            } ),
        onTheMesh(
            "an interpolation USD does not know", g_empty,
            []( const UsdPrim &prim )
            {
                // As above, the primvar is created before the refusal and stays in the layer,
                // without the unknown interpolation.
                return UsdGeomPrimvarsAPI( prim )
                    .CreatePrimvar( TfToken( "c" ), SdfValueTypeNames->FloatArray )
                    .SetInterpolation( TfToken( "sideways" ) );
            },
            []( const PrimTarget &target )
            {
                return AuthoringAlgo::setInterpolation(
                    target, AuthoringAlgo::createPrimvar( target, TfToken( "c" ), SdfValueTypeNames->FloatArray ),
                    TfToken( "sideways" ) );
            } ),
        onTheMesh(
            "normals' interpolation", g_empty,
            []( const UsdPrim &prim ) { return UsdGeomMesh( prim ).SetNormalsInterpolation( UsdGeomTokens->uniform ); },
            []( const PrimTarget &target )
            {
                // Normals are an attribute of the schema and no primvar, yet carry interpolation
                // as metadata. The metadata needs a spec to sit on, so the attribute is created
                // first; USD makes that spec by itself when it sets the metadata.
                return AuthoringAlgo::setInterpolation(
                    target,
                    AuthoringAlgo::createAttribute( target, UsdGeomTokens->normals, SdfValueTypeNames->Normal3fArray ),
                    UsdGeomTokens->uniform );
            } ),
    };
    for( const Edit &edit : edits )
    {
        check( edit );
    }
}

TEST( AuthoringAlgoTest, collectionsAreAppliedAsUsdAppliesThem )
{
    // The instance name appears in the applied schema, CollectionAPI:set, and in the namespace of
    // the properties, collection:set:, so the tokens below have to agree with it.
    const TfToken name( "set" );
    const TfToken schema( "CollectionAPI:set" );
    const TfToken includes( "collection:set:includes" );
    const TfToken rule( "collection:set:expansionRule" );
    // The scenes hold no /a/b/mesh; a relationship may target a path without a prim.
    const SdfPathVector targets{ SdfPath( "/a/b/mesh" ), SdfPath( "/a" ) };
    const auto withUsd = [&]( const UsdStageRefPtr &stage )
    {
        const UsdCollectionAPI collection = UsdCollectionAPI::Apply( stage->GetPrimAtPath( SdfPath( "/a" ) ), name );
        return collection && collection.CreateExpansionRuleAttr( VtValue( UsdTokens->explicitOnly ) ) &&
               collection.CreateIncludesRel().SetTargets( targets );
    };
    const auto withSdf = [&]( const PrimTarget &root )
    {
        const PrimTarget a = root.at( SdfPath( "/a" ) );
        // Within the change block the stage does not yet know the schema applied in the first
        // step, so the type and the uniform variability of the rule are given outright. Each step
        // runs only if the one before it succeeded, as on USD's side.
        return AuthoringAlgo::addAppliedSchema( a, schema ) &&
               AuthoringAlgo::setAttribute( a, rule, SdfValueTypeNames->Token, VtValue( UsdTokens->explicitOnly ),
                                            UsdTimeCode::Default(), SdfVariabilityUniform ) &&
               AuthoringAlgo::setTargets( a, AuthoringAlgo::createRelationship( a, includes ), targets );
    };
    // They differ in the apiSchemas the new name has to join: none, a prepended list, an explicit
    // list, and a list that already has it. Prepended names are combined with those of weaker
    // layers while an explicit list replaces them, so the kind of list has to come out as USD
    // leaves it. In the last scene the prim is only in the weaker layer and the root layer needs
    // specs of its own.
    const Scene scenes[] = {
        { "def Xform \"a\" { }\n", "", SdfLayerOffset(), false },
        { "def Xform \"a\" ( prepend apiSchemas = [\"CollectionAPI:other\"] ) { }\n", "", SdfLayerOffset(), false },
        { "def Xform \"a\" ( apiSchemas = [\"CollectionAPI:other\"] ) { }\n", "", SdfLayerOffset(), false },
        { "def Xform \"a\" ( prepend apiSchemas = [\"CollectionAPI:set\"] ) { }\n", "", SdfLayerOffset(), false },
        { "", "def Xform \"a\" { }\n", SdfLayerOffset(), false },
    };
    for( const Scene &scene : scenes )
    {
        check( { "a collection", scene, withUsd, withSdf } );
    }
}

} // namespace
