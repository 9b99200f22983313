// Host seconds as USD time codes: values held between samples (ints,
// visibility, topology) read at every whole frame come from that frame, at
// the rates whose frames a multiplication lands a hair below; writing lands
// on the frame too.

#include "MakeValue.h"
#include "USDSceneTestSupport.h"

#include "TamrelUSD/PrimitiveAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/TypedData.h"

#include "TamrelScene/MeshPrimitive.h"

#include <pxr/base/tf/errorMark.h>
#include <pxr/base/vt/array.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/imageable.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

// Checks that a scene location read at f / rate seconds gives the value USD holds at frame f, over
// a long run of frames at several rates. heldValuesStage() authors one mesh whose samples change
// from frame to frame, using the small helpers that work out each frame's value. The first test
// compares location and stage side by side, gathering differences in a Mismatches. The second goes
// the other way and looks at the time codes that writeAttribute() leaves on the stage, and the
// last makes sure that times between frames are not pulled onto the next one.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace USDSceneTest;
using TamrelScene::SceneInterface;
using TamrelScene::SceneInterfacePtr;

namespace
{

// The last frame is included, so the loops run 2001 times. The expected number of blocked frames
// further down is worked out from this value.
const int g_lastFrame = 2000;

// The held values of frame `f`: a different one at each of three frames
// in a row, so that reading the frame before shows.
int heldInt( int f )
{
    // No two frames share a value: frame 28 holds 197 and frame 29 holds 204. The result is also
    // never 0 here, so a read that leaves its variable at 0 cannot pass for a sample.
    return f * 7 + 1;
}

bool visibleAt( int f )
{
    // Frames 0, 3, 6 and so on are invisible and the two between them visible, so reading one
    // frame early shows at frames 3 and 4, while frame 5 looks the same as 4.
    return f % 3 != 0;
}

VtIntArray faceVertexCountsAt( int f )
{
    // This must stay in step with faceVertexIndicesAt(), which switches on the same remainder: the
    // counts add up to 4, 3 and 6, the number of indices given there for the same frame.
    switch( f % 3 )
    {
    case 0:
        return { 4 };
    case 1:
        return { 3 };
    default:
        return { 3, 3 };
    }
}

VtIntArray faceVertexIndicesAt( int f )
{
    // Every index stays within 0 to 3, because the mesh keeps the same four points while its
    // topology changes.
    switch( f % 3 )
    {
    case 0:
        return { 0, 1, 2, 3 };
    case 1:
        return { 0, 1, 2 };
    default:
        return { 0, 1, 2, 0, 2, 3 };
    }
}

// Builds the stage both sides of the read test look at. Each sampled attribute gets a sample at
// every whole frame and is of a type USD holds rather than interpolates, so a time just below a
// frame resolves to the frame before.
UsdStageRefPtr heldValuesStage( double timeCodesPerSecond )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    stage->SetTimeCodesPerSecond( timeCodesPerSecond );
    const UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/mesh" ) );
    mesh.CreatePointsAttr(
        VtValue( VtVec3fArray{ GfVec3f( 0, 0, 0 ), GfVec3f( 1, 0, 0 ), GfVec3f( 1, 1, 0 ), GfVec3f( 0, 1, 0 ) } ) );
    const UsdAttribute counts = mesh.CreateFaceVertexCountsAttr();
    const UsdAttribute indices = mesh.CreateFaceVertexIndicesAttr();
    const UsdAttribute visibility = mesh.CreateVisibilityAttr();
    const UsdAttribute held = mesh.GetPrim().CreateAttribute( TfToken( "user:held" ), SdfValueTypeNames->Int );
    const UsdAttribute flag = mesh.GetPrim().CreateAttribute( TfToken( "user:flag" ), SdfValueTypeNames->Bool );
    const UsdAttribute word = mesh.GetPrim().CreateAttribute( TfToken( "user:word" ), SdfValueTypeNames->Token );
    const UsdAttribute boundary = mesh.CreateInterpolateBoundaryAttr();
    const TfToken boundaries[] = { UsdGeomTokens->none, UsdGeomTokens->edgeOnly, UsdGeomTokens->edgeAndCorner };
    // Two values, indexed onto the four points, but for the frames whose
    // indices are blocked.
    const UsdGeomPrimvar tint = UsdGeomPrimvarsAPI( mesh ).CreatePrimvar(
        TfToken( "tint" ), SdfValueTypeNames->FloatArray, UsdGeomTokens->vertex );
    // The values are set once, without a time; only the indices are sampled, so any change in the
    // flattened primvar comes from them.
    tint.Set( VtFloatArray( { 0.25f, 0.75f } ) );
    const UsdAttribute tintIndices = tint.CreateIndicesAttr();
    // A constant primvar of two colours, indexed to one of them but for the
    // frames whose indices are blocked, where it is its two colours.
    const UsdGeomPrimvar shade = UsdGeomPrimvarsAPI( mesh ).CreatePrimvar(
        TfToken( "shade" ), SdfValueTypeNames->Color3fArray, UsdGeomTokens->constant );
    shade.Set( VtVec3fArray( { GfVec3f( 1, 0, 0 ), GfVec3f( 0, 0, 1 ) } ) );
    const UsdAttribute shadeIndices = shade.CreateIndicesAttr();
    for( int f = 0; f <= g_lastFrame; ++f )
    {
        const UsdTimeCode code( f );
        boundary.Set( boundaries[f % 3], code );
        if( f % 3 == 0 )
        {
            // A block is a sample that says "no value" from this frame on, until the next sample.
            // The primvar then counts as not indexed, and its two raw values are what is left.
            tintIndices.Set( SdfValueBlock(), code );
            shadeIndices.Set( SdfValueBlock(), code );
        }
        else
        {
            // The flattened values are 0.25, 0.75, 0.75, 0.25 on the first kind of frame and 0.75,
            // 0.75, 0.25, 0.25 on the second, so the two cannot be taken for each other.
            tintIndices.Set( f % 3 == 1 ? VtIntArray( { 0, 1, 1, 0 } ) : VtIntArray( { 1, 1, 0, 0 } ), code );
            // The remainder is 1 or 2 in this branch, giving index 0 (the first colour) or 1 (the
            // second).
            shadeIndices.Set( VtIntArray( { f % 3 - 1 } ), code );
        }
        flag.Set( f % 2 == 0, code );
        word.Set( TfToken( "w" + std::to_string( f ) ), code );
        counts.Set( faceVertexCountsAt( f ), code );
        indices.Set( faceVertexIndicesAt( f ), code );
        visibility.Set( visibleAt( f ) ? UsdGeomTokens->inherited : UsdGeomTokens->invisible, code );
        held.Set( heldInt( f ), code );
    }
    return stage;
}

// The frames a host reading at seconds = f / rate gets another value than
// USD gives at frame f.
struct Mismatches
{
    int count = 0;
    std::ostringstream first;

    void add( const char *what, int f )
    {
        // All mismatches are counted but only the first five are spelled out, so a rate that is
        // wrong throughout does not print thousands of entries.
        if( count++ < 5 )
        {
            first << " " << what << "@" << f;
        }
    }
};

TEST( USDSceneTimeTest, heldValuesAreReadAtTheirFrameAtEveryFrame )
{
    for( double rate : { 23.976, 24.0, 25.0, 30.0, 48.0 } )
    {
        const UsdStageRefPtr stage = heldValuesStage( rate );
        const UsdPrim prim = stage->GetPrimAtPath( SdfPath( "/mesh" ) );
        const UsdGeomMesh mesh( prim );
        const SceneInterfacePtr location = locationAt( sceneOf( stage ), "/mesh" );
        ASSERT_TRUE( location );
        Mismatches mismatches;
        // The capture lives as long as the frame loop, so the count of warnings checked at the end
        // covers all reads at this rate.
        MessageCapture capture;
        size_t numBlocked = 0;
        for( int f = 0; f <= g_lastFrame; ++f )
        {
            // The scene has to turn this quotient back into a time code, and the product can fall
            // just short of f. At 25 fps, frame 29 is 1.16 s, which multiplies to slightly less
            // than 29; taken as it is, that would read the int of frame 28, 197 in place of 204.
            const double seconds = f / rate;
            const UsdTimeCode code( f );

            int expectedInt = 0;
            prim.GetAttribute( TfToken( "user:held" ) ).Get( &expectedInt, code );
            const Tamrel::ConstObjectPtr heldValue =
                location->readAttribute( Tamrel::InternedString( "user:held" ), seconds );
            const auto *held = Tamrel::runTimeCast<const Tamrel::IntData>( heldValue.get() );
            // A missing value or one of another type gives a null pointer, which counts as a
            // mismatch and is never dereferenced.
            if( !held || held->readable() != expectedInt )
            {
                mismatches.add( "int", f );
            }

            bool expectedFlag = false;
            prim.GetAttribute( TfToken( "user:flag" ) ).Get( &expectedFlag, code );
            const Tamrel::ConstObjectPtr flagValue =
                location->readAttribute( Tamrel::InternedString( "user:flag" ), seconds );
            const auto *flag = Tamrel::runTimeCast<const Tamrel::BoolData>( flagValue.get() );
            if( !flag || flag->readable() != expectedFlag )
            {
                mismatches.add( "bool", f );
            }

            TfToken expectedWord;
            prim.GetAttribute( TfToken( "user:word" ) ).Get( &expectedWord, code );
            const Tamrel::ConstObjectPtr wordValue =
                location->readAttribute( Tamrel::InternedString( "user:word" ), seconds );
            const auto *word = Tamrel::runTimeCast<const Tamrel::InternedStringData>( wordValue.get() );
            if( !word || word->readable().string() != expectedWord.GetString() )
            {
                mismatches.add( "token", f );
            }

            // USD's answer takes ancestors into account too, but the mesh is a top-level prim, so
            // its own sample decides.
            const bool expectedVisible = mesh.ComputeVisibility( code ) != UsdGeomTokens->invisible;
            const Tamrel::ConstObjectPtr visibility =
                location->readAttribute( SceneInterface::visibilityName, seconds );
            const auto *visible = Tamrel::runTimeCast<const Tamrel::BoolData>( visibility.get() );
            if( !visible || visible->readable() != expectedVisible )
            {
                mismatches.add( "visibility", f );
            }

            VtIntArray expectedCounts;
            mesh.GetFaceVertexCountsAttr().Get( &expectedCounts, code );
            const Tamrel::ConstObjectPtr object = location->readObject( seconds );
            const auto *primitive = Tamrel::runTimeCast<const TamrelScene::MeshPrimitive>( object.get() );
            // The face sizes alone tell neighbouring frames apart: one quad, one triangle, two
            // triangles.
            if( !primitive || primitive->verticesPerFace()->readable() !=
                                  std::vector<int>( expectedCounts.begin(), expectedCounts.end() ) )
            {
                mismatches.add( "topology", f );
            }

            // The mesh's subdivision rules travel as constant variables.
            TfToken expectedBoundary;
            mesh.GetInterpolateBoundaryAttr().Get( &expectedBoundary, code );
            const auto *boundary =
                primitive ? primitive->variableData<Tamrel::InternedStringData>( "interpolateBoundary" ) : nullptr;
            if( !boundary || boundary->readable().string() != expectedBoundary.GetString() )
            {
                mismatches.add( "interpolateBoundary", f );
            }

            // Where its indices are blocked, the primvar's two values do not
            // fit the four points (USD cannot flatten it): it is left out.
            VtValue flattened;
            TfErrorMark errors;
            // Success is not enough: the result must also have one value for each of the four
            // points. Either way of falling short counts as not fitting.
            const bool fits =
                UsdGeomPrimvarsAPI( mesh ).GetPrimvar( TfToken( "tint" ) ).ComputeFlattened( &flattened, code ) &&
                flattened.GetArraySize() == 4;
            // Errors raised by flattening the blocked frames are expected, so they are dropped
            // here instead of being reported.
            errors.Clear();
            numBlocked += !fits;
            const TamrelScene::PrimitiveVariable *tint = nullptr;
            if( primitive && primitive->variables.count( "tint" ) )
            {
                tint = &primitive->variables.at( "tint" );
            }
            // First the presence of the variable must agree with USD, then, only where it is
            // there, its expanded values must equal the flattened ones.
            if( ( tint != nullptr ) != fits ||
                ( tint && TamrelUSD::PrimitiveAlgo::toUSDExpanded( *tint ) != flattened ) )
            {
                mismatches.add( "tint", f );
            }

            // The constant primvar is USD's flattening of it where it is
            // indexed, and where its indices are blocked (it is not indexed
            // there) the value USD gives, which its flattening takes for an
            // error.
            const UsdGeomPrimvar shade = UsdGeomPrimvarsAPI( mesh ).GetPrimvar( TfToken( "shade" ) );
            VtIntArray shadeIndices;
            VtValue expectedShade;
            if( shade.GetIndices( &shadeIndices, code ) )
            {
                shade.ComputeFlattened( &expectedShade, code );
            }
            else
            {
                shade.Get( &expectedShade, code );
            }
            // Unlike the vertex primvar, this one must be present at every frame, since a constant
            // array of two colours needs no match with the number of points.
            if( !primitive || !primitive->variables.count( "shade" ) ||
                TamrelUSD::PrimitiveAlgo::toUSDExpanded( primitive->variables.at( "shade" ) ) != expectedShade )
            {
                mismatches.add( "shade", f );
            }
        }
        EXPECT_EQ( mismatches.count, 0 ) << rate << " fps:" << mismatches.first.str();
        // Frames 0, 3, up to 1998 are blocked, 2000 / 3 + 1 = 667 of them. This keeps the
        // comparison above from passing with the primvar absent from both sides throughout.
        EXPECT_EQ( numBlocked, static_cast<size_t>( g_lastFrame / 3 + 1 ) );
        // Exactly one warning for each frame where "tint" is left out; reading "shade" must add
        // none.
        EXPECT_EQ( capture.warnings( "TamrelUSD::PrimitiveAlgo" ).size(), numBlocked );
    }
}

TEST( USDSceneTimeTest, valuesWrittenAtAFrameLandOnIt )
{
    for( double rate : { 23.976, 24.0, 25.0, 30.0 } )
    {
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        stage->SetTimeCodesPerSecond( rate );
        UsdGeomMesh::Define( stage, SdfPath( "/mesh" ) );
        const SceneInterfacePtr location = locationAt( sceneOf( stage, 2 ), "/mesh" );
        ASSERT_TRUE( location );
        for( int f = 0; f <= g_lastFrame; ++f )
        {
            location->writeAttribute( Tamrel::InternedString( "user:held" ),
                                      TestSupport::make<Tamrel::IntData>( f ).get(), f / rate );
        }
        std::vector<double> times;
        stage->GetPrimAtPath( SdfPath( "/mesh" ) ).GetAttribute( TfToken( "user:held" ) ).GetTimeSamples( &times );
        // Two frames landing on one time code would share a sample and make the list shorter. The
        // check must also stop the test here, since the loop below indexes the list by frame.
        ASSERT_EQ( times.size(), static_cast<std::size_t>( g_lastFrame + 1 ) ) << rate;
        int offFrame = 0;
        for( int f = 0; f <= g_lastFrame; ++f )
        {
            // USD returns sample times in ascending order, so entry f belongs to frame f. The
            // comparison is exact: a time a hair off the frame counts as off.
            offFrame += times[f] != static_cast<double>( f );
        }
        EXPECT_EQ( offFrame, 0 ) << rate;
    }
}

// The counterpart of the tests above: correcting a product that falls just short of a frame must
// not reach as far as a millionth of a frame.
TEST( USDSceneTimeTest, subframesStayBetweenFrames )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    stage->SetTimeCodesPerSecond( 24 );
    const UsdAttribute held = stage->DefinePrim( SdfPath( "/a" ), TfToken( "Xform" ) )
                                  .CreateAttribute( TfToken( "user:held" ), SdfValueTypeNames->Int );
    held.Set( 1, UsdTimeCode( 10 ) );
    held.Set( 2, UsdTimeCode( 11 ) );
    const SceneInterfacePtr a = locationAt( sceneOf( stage ), "/a" );
    // Half a frame, and a millionth of one, before frame 11 still hold 10's.
    for( double code : { 10.5, 11.0 - 1e-6 } )
    {
        int expected = 0;
        held.Get( &expected, UsdTimeCode( code ) );
        const Tamrel::ConstObjectPtr read = a->readAttribute( Tamrel::InternedString( "user:held" ), code / 24.0 );
        const auto *value = Tamrel::runTimeCast<const Tamrel::IntData>( read.get() );
        ASSERT_TRUE( value ) << code;
        EXPECT_EQ( value->readable(), expected ) << code;
        // Pins USD's own answer as well, so that the comparison above really is about the value
        // held from frame 10.
        EXPECT_EQ( expected, 1 ) << code;
    }
}

} // namespace
