/*
 * Checks the conversion between USD point instancers and host points by holding the host's values
 * against USD's own calculations. The tests build stages from usda text, mostly by editing one
 * shared instancer, read the prim as points, and compare per-instance variables with USD's arrays
 * after masking them with USD's mask, and positions with the translations of USD's instance
 * transforms. One test goes the other way and writes host points, reads them back and expects the
 * same points. Others cover damaged and absent values, time variation, cancellation, USD's own
 * test assets and times between samples. Messages are captured around many of the reads, since a
 * clean read has to be silent and a damaged one has to warn once.
 */
#include "ConverterTesting.h"
#include "UsdTestAssets.h"

#include "TamrelUSD/ObjectAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/PointsPrimitive.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/quatf.h>
#include <pxr/base/gf/quath.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/pointInstancer.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xform.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace ConverterTesting;
using TamrelScene::PointsPrimitive;
using TamrelScene::PointsPrimitivePtr;
using TamrelScene::PrimitiveVariable;

namespace
{

// The shared fixture of three instances, which several tests edit as text. New lines go in front
// of the first "rel prototypes", so that text must stay unique up to there and start its own line.
// The ids are 10, 11 and 12 in array order, so an id minus 10 is the instance's index, which the
// test of damaged instancers relies on. The prototypes have no transforms, so USD's instance
// translations equal the positions.
const char *const g_instancer = R"(
def PointInstancer "instancer"
{
    point3f[] positions = [(0, 0, 0), (1, 0, 0), (2, 0, 0)]
    int[] protoIndices = [0, 1, 0]
    int64[] ids = [10, 11, 12]
    quath[] orientations = [(1, 0, 0, 0), (0, 1, 0, 0), (0.5, 0.5, 0.5, 0.5)]
    float3[] scales = [(1, 1, 1), (2, 2, 2), (3, 3, 3)]
    vector3f[] velocities = [(0, 1, 0), (0, 2, 0), (0, 3, 0)]
    vector3f[] angularVelocities = [(0, 0, 90), (0, 0, 180), (0, 0, 270)]
    color3f[] primvars:displayColor = [(1, 0, 0)]
    rel prototypes = [</instancer/prototypes/cube>, </instancer/prototypes/ball>]

    def Scope "prototypes"
    {
        def Cube "cube"
        {
        }
        def Sphere "ball"
        {
        }
    }
}
)";

// The check here does not stop the test, because a function that returns a value cannot use the
// ASSERT macros. Callers therefore assert on the result before they dereference it. With no time
// given, default values are read and not time samples.
PointsPrimitivePtr readInstancer( const UsdStageRefPtr &stage, const std::string &path = "/instancer",
                                  UsdTimeCode time = UsdTimeCode::Default() )
{
    PointsPrimitivePtr points = read<PointsPrimitive>( stage->GetPrimAtPath( SdfPath( path ) ), time );
    EXPECT_TRUE( points );
    return points;
}

// An empty result can mean two things: the variable is there and holds no roots, or it is missing,
// in which case a failure has been recorded as well. Callers can thus expect an empty list without
// checking for the variable themselves.
std::vector<std::string> prototypeRoots( const PointsPrimitive &points )
{
    const auto it = points.variables.find( "prototypeRoots" );
    if( it == points.variables.end() )
    {
        // Recorded without ending the test, and the return keeps the end iterator from being
        // dereferenced below.
        ADD_FAILURE() << "no prototypeRoots";
        return {};
    }
    EXPECT_EQ( it->second.interpolation, PrimitiveVariable::Constant );
    return values<std::string>( points, "prototypeRoots" );
}

TEST( PointInstancerAlgoTest, ReadsInstancesAsPoints )
{
    const UsdStageRefPtr stage = stageFromText( g_instancer );
    // Made before the read, so that messages the reader emits are caught by it.
    MessageCapture capture;
    const PointsPrimitivePtr points = readInstancer( stage );
    ASSERT_TRUE( points );
    EXPECT_TRUE( capture.messages().empty() );

    EXPECT_EQ( points->getNumPoints(), 3u );
    const auto *p = points->variableData<Tamrel::V3fVectorData>( "P", PrimitiveVariable::Vertex );
    ASSERT_TRUE( p );
    EXPECT_EQ( p->getInterpretation(), Tamrel::GeometricData::Point );
    EXPECT_EQ( p->readable(), ( std::vector<Imath::V3f>{ { 0, 0, 0 }, { 1, 0, 0 }, { 2, 0, 0 } } ) );

    EXPECT_EQ( values<int>( *points, "prototypeIndex" ), ( std::vector<int>{ 0, 1, 0 } ) );
    EXPECT_EQ( values<int64_t>( *points, "instanceId" ), ( std::vector<int64_t>{ 10, 11, 12 } ) );
    // USD's half quaternions, real part first on the host.
    EXPECT_EQ( values<Imath::Quatf>( *points, "orientation" ),
               ( std::vector<Imath::Quatf>{ { 1, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0.5f, 0.5f, 0.5f, 0.5f } } ) );
    EXPECT_EQ( values<Imath::V3f>( *points, "scale" ),
               ( std::vector<Imath::V3f>{ { 1, 1, 1 }, { 2, 2, 2 }, { 3, 3, 3 } } ) );
    EXPECT_EQ( values<Imath::V3f>( *points, "velocity" ),
               ( std::vector<Imath::V3f>{ { 0, 1, 0 }, { 0, 2, 0 }, { 0, 3, 0 } } ) );
    EXPECT_EQ( values<Imath::V3f>( *points, "angularVelocity" ),
               ( std::vector<Imath::V3f>{ { 0, 0, 90 }, { 0, 0, 180 }, { 0, 0, 270 } } ) );
    // The values were compared above without naming an interpolation, so it is checked separately
    // here. P and Cs are looked up together with theirs, and the prototypeRoots helper checks its
    // own.
    for( const char *name : { "prototypeIndex", "instanceId", "orientation", "scale", "velocity", "angularVelocity" } )
    {
        EXPECT_EQ( points->variables.at( name ).interpolation, PrimitiveVariable::Vertex ) << name;
    }
    EXPECT_EQ( prototypeRoots( *points ),
               ( std::vector<std::string>{ "/instancer/prototypes/cube", "/instancer/prototypes/ball" } ) );

    // The instancer's own primvars, as points read theirs: the display
    // colour is the constant "Cs".
    const auto *cs = points->variableData<Tamrel::Color3fData>( "Cs", PrimitiveVariable::Constant );
    ASSERT_TRUE( cs );
    EXPECT_EQ( cs->readable(), Imath::Color3f( 1, 0, 0 ) );
    // One for P, six per-instance variables from the loop above, prototypeRoots and Cs: 1 + 6 + 1
    // + 1 = 9. A variable the reader adds beyond these fails here, and so needs this number
    // changed.
    EXPECT_EQ( points->variables.size(), 9u );
    EXPECT_TRUE( points->arePrimitiveVariablesValid() );

    // Written where its prototypes are not below it, the host points are
    // USD points.
    const UsdStageRefPtr written = UsdStage::CreateInMemory();
    // The roots still name /instancer/prototypes/..., which is not below /points. That alone rules
    // out a point instancer, although both prototypeIndex and prototypeRoots are present.
    EXPECT_EQ( write( *points, written, "/points" ).GetTypeName(), TfToken( "Points" ) );
}

// T is the element type of the USD array, and toHost turns one element into the host's type. An
// attribute without a value must have no host variable. Otherwise USD's array is masked first and
// then compared element by element, so the host must have dropped the same instances and kept the
// order of the rest. The ASSERT macros return from this helper alone; the caller carries on with
// its next variable.
template<typename T, typename H>
void expectMasked( const PointsPrimitive &points, const std::string &name, const UsdAttribute &attribute,
                   UsdTimeCode time, const std::vector<bool> &mask, H toHost )
{
    VtValue value;
    // Get also returns false for a blocked value, so a blocked attribute is expected to leave no
    // variable, just like one that was not authored.
    if( !attribute.Get( &value, time ) )
    {
        EXPECT_FALSE( points.variables.count( name ) ) << name;
        return;
    }
    if( !value.IsHolding<VtArray<T>>() )
    {
        // Authored with another type than the schema's (OpenUSD's own
        // testPointInstancer.usda has int[] ids): not compared.
        return;
    }
    VtArray<T> usd = value.UncheckedGet<VtArray<T>>();
    // An empty mask stands for "everything is drawn" and leaves the array as it is. A mask whose
    // length does not fit the array makes the call return false, which ends the comparison of this
    // variable.
    ASSERT_TRUE( UsdGeomPointInstancer::ApplyMaskToArray( mask, &usd ) ) << name;
    // The host element type is deduced from the converter, for example Imath::V3f for GfVec3f. The
    // operand of decltype is not evaluated, so usd[0] is fine even when the mask has removed every
    // element.
    const std::vector<decltype( toHost( usd[0] ) )> host = values<decltype( toHost( usd[0] ) )>( points, name );
    ASSERT_EQ( host.size(), usd.size() ) << name;
    for( size_t i = 0; i < usd.size(); ++i )
    {
        EXPECT_EQ( host[i], toHost( usd[i] ) ) << name << " " << i;
    }
}

// The instances USD draws, with their values: every per-instance array
// masked by USD's mask, and USD's own instance transforms placing each at
// the host's point.
void expectMatchesUSD( const UsdGeomPointInstancer &instancer, UsdTimeCode time, const PointsPrimitive &points )
{
    // With ids 10, 11, 12 and id 11 invisible the mask is true, false, true, so the host should
    // hold the values of the first and third instance. The same mask is used for all arrays, which
    // is what shows that the host's variables still line up with each other.
    const std::vector<bool> mask = instancer.ComputeMaskAtTime( time );
    const auto v3f = []( const GfVec3f &v ) { return Imath::V3f( v[0], v[1], v[2] ); };
    expectMasked<GfVec3f>( points, "P", instancer.GetPositionsAttr(), time, mask, v3f );
    expectMasked<int>( points, "prototypeIndex", instancer.GetProtoIndicesAttr(), time, mask,
                       []( int i ) { return i; } );
    expectMasked<int64_t>( points, "instanceId", instancer.GetIdsAttr(), time, mask, []( int64_t i ) { return i; } );
    expectMasked<GfVec3f>( points, "scale", instancer.GetScalesAttr(), time, mask, v3f );
    expectMasked<GfVec3f>( points, "velocity", instancer.GetVelocitiesAttr(), time, mask, v3f );
    // The call fills in the attribute USD takes orientations from and tells its precision. The
    // template argument must agree with that choice: with the wrong quaternion type expectMasked
    // would find another array type, return early and compare nothing.
    UsdAttribute orientations;
    if( instancer.UsesOrientationsf( &orientations ) )
    {
        expectMasked<GfQuatf>(
            points, "orientation", orientations, time, mask,
            []( const GfQuatf &q )
            { return Imath::Quatf( q.GetReal(), q.GetImaginary()[0], q.GetImaginary()[1], q.GetImaginary()[2] ); } );
    }
    else
    {
        // Widening half to float loses nothing, so these can be compared for equality as well.
        // Both quaternion types are built with the real part first.
        expectMasked<GfQuath>( points, "orientation", orientations, time, mask,
                               []( const GfQuath &q )
                               {
                                   return Imath::Quatf( float( q.GetReal() ), float( q.GetImaginary()[0] ),
                                                        float( q.GetImaginary()[1] ), float( q.GetImaginary()[2] ) );
                               } );
    }

    VtMatrix4dArray transforms;
    // Leaving out the prototypes' own transforms makes the translation that of the instance alone,
    // comparable with P even where a prototype is itself moved. USD applies its mask here by
    // default, so the number of transforms is the number of drawn instances.
    ASSERT_TRUE( instancer.ComputeInstanceTransformsAtTime( &transforms, time, time,
                                                            UsdGeomPointInstancer::ExcludeProtoXform ) );
    const std::vector<Imath::V3f> p = values<Imath::V3f>( points, "P" );
    ASSERT_EQ( p.size(), transforms.size() );
    for( size_t i = 0; i < p.size(); ++i )
    {
        // USD's matrices are in double precision. Both sides are brought to float so that they can
        // be compared exactly.
        EXPECT_EQ( GfVec3f( transforms[i].ExtractTranslation() ), GfVec3f( p[i].x, p[i].y, p[i].z ) ) << i;
    }
    // Checked one at a time, so that a failure names the variable whose size or interpolation does
    // not fit the points.
    for( const auto &[name, variable] : points.variables )
    {
        EXPECT_TRUE( points.isPrimitiveVariableValid( variable ) ) << name;
    }
}

// Host points that place prototypes written below them (a "prototypeIndex"
// and a constant "prototypeRoots" naming locations below the points) are
// written as a point instancer, whose values USD gives back as the host
// wrote them and which the reader reads as the same points; any other
// points are points.
TEST( PointInstancerAlgoTest, PointsThatPlacePrototypesBelowThemAreWrittenAsAPointInstancer )
{
    // Builds two points with a full set of per-instance variables, each of two values. The cases
    // below vary just the two things that decide the written prim type: the roots, and whether
    // there are prototype indices.
    const auto instancerPoints = []( std::vector<std::string> roots, bool withIndices )
    {
        // The namespace is needed: the variable being declared is also called points and is
        // already in scope in its own initialiser, where it hides the helper function. The calls
        // further down need it for the same reason.
        PointsPrimitivePtr points = new PointsPrimitive( ConverterTesting::points( { { 0, 0, 0 }, { 1, 0, 0 } } ) );
        if( withIndices )
        {
            // The indices are not in ascending order, so a writer or reader that made up 0, 1 in
            // place of copying them would be noticed.
            points->variables["prototypeIndex"] = PrimitiveVariable( PrimitiveVariable::Vertex, ints( { 1, 0 } ) );
        }
        // Constant, since the list belongs to the whole primitive and not to a point. Its order
        // matters, because prototypeIndex counts into it.
        points->variables["prototypeRoots"] =
            PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::StringVectorData( std::move( roots ) ) );
        points->variables["instanceId"] =
            PrimitiveVariable( PrimitiveVariable::Vertex, new Tamrel::Int64VectorData( { 7, 9 } ) );
        points->variables["orientation"] = PrimitiveVariable(
            PrimitiveVariable::Vertex,
            new Tamrel::QuatfVectorData( { Imath::Quatf( 1, 0, 0, 0 ), Imath::Quatf( 0.5f, 0.5f, 0.5f, 0.5f ) } ) );
        points->variables["scale"] =
            PrimitiveVariable( PrimitiveVariable::Vertex,
                               ConverterTesting::points( { { 1, 1, 1 }, { 2, 3, 4 } }, Tamrel::GeometricData::None ) );
        points->variables["velocity"] =
            PrimitiveVariable( PrimitiveVariable::Vertex, ConverterTesting::points( { { 0, 1, 0 }, { 0, 2, 0 } },
                                                                                    Tamrel::GeometricData::Vector ) );
        points->variables["angularVelocity"] =
            PrimitiveVariable( PrimitiveVariable::Vertex, ConverterTesting::points( { { 0, 0, 90 }, { 0, 45, 0 } },
                                                                                    Tamrel::GeometricData::Vector ) );
        points->variables["Cs"] = PrimitiveVariable(
            PrimitiveVariable::Vertex,
            new Tamrel::Color3fVectorData( { Imath::Color3f( 1, 0, 0 ), Imath::Color3f( 0, 1, 0 ) } ) );
        return points;
    };
    struct Case
    {
        const char *what;
        PointsPrimitivePtr points;
        const char *type;
    };
    // All are written at /forest. The first has both roots below that path and becomes an
    // instancer. In the second /rock lies outside, and one such root is enough to make the whole
    // primitive plain points. The others lack the indices, have an empty list of roots, or have a
    // root that is not a valid path because of its space.
    const Case cases[] = {
        { "prototypes below", instancerPoints( { "/forest/prototypes/tree", "/forest/prototypes/rock" }, true ),
          "PointInstancer" },
        { "a prototype elsewhere", instancerPoints( { "/forest/prototypes/tree", "/rock" }, true ), "Points" },
        { "no prototype indices", instancerPoints( { "/forest/prototypes/tree" }, false ), "Points" },
        { "no prototypes", instancerPoints( {}, true ), "Points" },
        { "a root that is no path", instancerPoints( { "/forest/prototypes/a b" }, true ), "Points" },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.what );
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        // Falling back to plain points must be as silent as writing an instancer, and that
        // includes the root that cannot be parsed as a path.
        MessageCapture capture;
        const UsdPrim prim = write( *c.points, stage, "/forest", UsdTimeCode( 1 ) );
        EXPECT_TRUE( capture.messages().empty() ) << ::testing::PrintToString( capture.texts() );
        EXPECT_EQ( prim.GetTypeName(), TfToken( c.type ) );
        // The checks from here on are about the instancer's attributes, which a Points prim does
        // not have.
        if( std::string( c.type ) != "PointInstancer" )
        {
            continue;
        }
        const UsdGeomPointInstancer instancer( prim );
        const UsdTimeCode frame( 1 );
        VtVec3fArray positions, scales, velocities, angularVelocities;
        VtIntArray protoIndices;
        VtInt64Array ids;
        VtQuatfArray orientations;
        instancer.GetPositionsAttr().Get( &positions, frame );
        instancer.GetProtoIndicesAttr().Get( &protoIndices, frame );
        instancer.GetIdsAttr().Get( &ids, frame );
        // Host quaternions are single precision and are expected in orientationsf, not in the half
        // precision orientations.
        instancer.GetOrientationsfAttr().Get( &orientations, frame );
        instancer.GetScalesAttr().Get( &scales, frame );
        instancer.GetVelocitiesAttr().Get( &velocities, frame );
        instancer.GetAngularVelocitiesAttr().Get( &angularVelocities, frame );
        EXPECT_EQ( positions, ( VtVec3fArray{ GfVec3f( 0, 0, 0 ), GfVec3f( 1, 0, 0 ) } ) );
        EXPECT_EQ( protoIndices, ( VtIntArray{ 1, 0 } ) );
        EXPECT_EQ( ids, ( VtInt64Array{ 7, 9 } ) );
        EXPECT_EQ( orientations, ( VtQuatfArray{ GfQuatf( 1, 0, 0, 0 ), GfQuatf( 0.5f, 0.5f, 0.5f, 0.5f ) } ) );
        EXPECT_EQ( scales, ( VtVec3fArray{ GfVec3f( 1, 1, 1 ), GfVec3f( 2, 3, 4 ) } ) );
        EXPECT_EQ( velocities, ( VtVec3fArray{ GfVec3f( 0, 1, 0 ), GfVec3f( 0, 2, 0 ) } ) );
        EXPECT_EQ( angularVelocities, ( VtVec3fArray{ GfVec3f( 0, 0, 90 ), GfVec3f( 0, 45, 0 ) } ) );
        SdfPathVector prototypes;
        instancer.GetPrototypesRel().GetTargets( &prototypes );
        EXPECT_EQ( prototypes,
                   ( SdfPathVector{ SdfPath( "/forest/prototypes/tree" ), SdfPath( "/forest/prototypes/rock" ) } ) );
        // Cs has one colour for each point here, unlike the constant colour of the shared fixture,
        // so its interpolation must survive as vertex.
        const UsdGeomPrimvar color = UsdGeomPrimvarsAPI( prim ).GetPrimvar( TfToken( "displayColor" ) );
        EXPECT_EQ( color.GetInterpolation(), UsdGeomTokens->vertex );
        // The prototypes are there, as USD needs them to place instances.
        UsdGeomXform::Define( stage, SdfPath( "/forest/prototypes/tree" ) );
        UsdGeomXform::Define( stage, SdfPath( "/forest/prototypes/rock" ) );
        VtMatrix4dArray transforms;
        // Prototype transforms are included by default in this call, so it resolves the prototype
        // prims and needs the two defined just above.
        EXPECT_TRUE( instancer.ComputeInstanceTransformsAtTime( &transforms, frame, frame ) );
        EXPECT_EQ( transforms.size(), 2u );

        const PointsPrimitivePtr back = readInstancer( stage, "/forest", frame );
        ASSERT_TRUE( back );
        // The whole primitive is compared, so a variable lost or added on the way fails even if no
        // check above names it. The lambda runs on failure alone, where it lists the variables
        // that came back.
        EXPECT_TRUE( back->isEqualTo( c.points.get() ) ) << ::testing::PrintToString(
            [&]
            {
                std::vector<std::string> names;
                for( const auto &[name, variable] : back->variables )
                {
                    names.push_back( name );
                }
                return names;
            }() );
    }
}

// Each case adds lines to the shared instancer and lets USD work out the mask; no expected ids are
// written down. Instances are hidden in USD's two ways: by the invisibleIds attribute, which can
// change over time, and by deactivating ids, which is metadata and holds at every time.
TEST( PointInstancerAlgoTest, MaskedInstancesAreLeftOutAsUSDLeavesThemOut )
{
    struct Case
    {
        const char *label;
        // Added to the instancer of g_instancer's values.
        std::string authored;
        std::vector<double> times;
        // Ids to deactivate through USD's API.
        std::vector<int64_t> inactive = {};
    };
    // For the ids that change over time, frame 1 hides 10 and keeps 11 and 12, frame 2 keeps just
    // 11, and frame 3 has an empty list and keeps all three. With 10 invisible and 11 inactive, 12
    // is left, so the two ways have to be combined. With everything hidden the result is still a
    // primitive, of no points. The last case authors both precisions of orientation with different
    // values, so reading the wrong one shows.
    const Case cases[] = {
        { "no mask", "", { 1 } },
        { "invisible ids", "int64[] invisibleIds = [11]", { 1 } },
        { "invisible ids changing over time",
          "int64[] invisibleIds.timeSamples = { 1: [10], 2: [12, 10], 3: [] }",
          { 1, 2, 3 } },
        { "inactive ids", "", { 1 }, { 12 } },
        { "inactive and invisible", "int64[] invisibleIds = [10]", { 1 }, { 11 } },
        { "all hidden", "int64[] invisibleIds = [10, 11, 12]", { 1 } },
        { "single-precision orientations preferred",
          "quatf[] orientationsf = [(0, 0, 1, 0), (0, 0, 0, 1), (1, 0, 0, 0)]\nint64[] invisibleIds = [10]",
          { 1 } },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.label );
        std::string text = g_instancer;
        // The added newline and indentation put the relationship back on a line of its own. For a
        // case that authors nothing this adds a blank line, which usda allows.
        text.insert( text.find( "rel prototypes" ), c.authored + "\n    " );
        const UsdStageRefPtr stage = stageFromText( text );
        const UsdGeomPointInstancer instancer( stage->GetPrimAtPath( SdfPath( "/instancer" ) ) );
        for( const int64_t id : c.inactive )
        {
            // This edits the stage, so it must come before the reads. The instancer object and the
            // reader then see the same inactive ids.
            ASSERT_TRUE( instancer.DeactivateId( id ) );
        }
        for( const double time : c.times )
        {
            SCOPED_TRACE( time );
            MessageCapture messages;
            const PointsPrimitivePtr points = readInstancer( stage, "/instancer", time );
            ASSERT_TRUE( points );
            EXPECT_TRUE( messages.texts().empty() );
            expectMatchesUSD( instancer, time, *points );
        }
    }
}

TEST( PointInstancerAlgoTest, DamagedInstancersKeepWhatUSDCanPlace )
{
    // With one warning naming the prim: instances without a position or
    // with a prototype index outside the prototypes (USD places none of the
    // instancer's) are left out; values for another number of instances are
    // ignored, as USD ignores them while placing every instance.
    struct Case
    {
        const char *label;
        std::string authored;
        std::vector<int64_t> keptIds;
        // The variable left out, when values are ignored.
        std::string ignored = "";
    };
    // There are two prototypes, so the valid indices are 0 and 1. Indices 0, 2, 1 lose the second
    // instance and keep ids 10 and 12. Two positions for three indices lose the third instance, id
    // 12. With a mask as well, 7 drops id 11 and the mask drops id 10, leaving 12. The cases that
    // name an ignored variable keep all three instances.
    const Case cases[] = {
        { "prototype index past the prototypes", "int[] protoIndices = [0, 2, 1]", { 10, 12 } },
        { "negative prototype index", "int[] protoIndices = [-1, 0, 1]", { 11, 12 } },
        { "too few positions", "point3f[] positions = [(0, 0, 0), (1, 0, 0)]", { 10, 11 } },
        { "with a mask as well", "int[] protoIndices = [0, 7, 1]\nint64[] invisibleIds = [10]", { 12 } },
        { "too few scales", "float3[] scales = [(1, 1, 1), (2, 2, 2)]", { 10, 11, 12 }, "scale" },
        { "too many orientations",
          "quath[] orientations = [(1, 0, 0, 0), (1, 0, 0, 0), (1, 0, 0, 0), (1, 0, 0, 0)]",
          { 10, 11, 12 },
          "orientation" },
        { "too few velocities", "vector3f[] velocities = [(0, 1, 0)]", { 10, 11, 12 }, "velocity" },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.label );
        std::string text = g_instancer;
        // The authored line replaces the instancer's own of that name.
        const std::string name = c.authored.substr( 0, c.authored.find( '=' ) );
        const size_t line = text.find( name );
        if( line != std::string::npos )
        {
            // Removes the fixture's line up to its newline. Without this the attribute would be
            // authored twice in one prim. The place for the insertion is searched afterwards
            // because erasing shifts the text.
            text.erase( line, text.find( '\n', line ) - line );
        }
        text.insert( text.find( "rel prototypes" ), c.authored + "\n    " );
        const UsdStageRefPtr stage = stageFromText( text );
        const UsdGeomPointInstancer instancer( stage->GetPrimAtPath( SdfPath( "/instancer" ) ) );
        VtMatrix4dArray transforms;
        // The prototypes have no transforms of their own: the instance
        // transforms' translations are the positions.
        const bool placed = instancer.ComputeInstanceTransformsAtTime( &transforms, 1, 1 );
        // USD gives up on the whole instancer when an index or the number of positions is wrong,
        // and still places everything when scales, orientations or velocities have the wrong
        // length. So it succeeds exactly in the cases that name an ignored variable.
        EXPECT_EQ( placed, !c.ignored.empty() );

        MessageCapture messages;
        const PointsPrimitivePtr points = readInstancer( stage, "/instancer", 1 );
        ASSERT_TRUE( points );
        const std::vector<std::string> warnings = messages.warnings( "USDScene" );
        // Exactly one, even in the case with both a bad index and a mask: leaving out masked
        // instances is ordinary and adds no warning of its own.
        ASSERT_EQ( warnings.size(), 1u );
        EXPECT_NE( warnings[0].find( "/instancer" ), std::string::npos ) << warnings[0];

        // Each kept instance carries its own values, all of them.
        EXPECT_EQ( values<int64_t>( *points, "instanceId" ), c.keptIds );
        EXPECT_TRUE( points->arePrimitiveVariablesValid() );
        // Ignored values are dropped as a whole variable, not cut or padded to the number of
        // points.
        EXPECT_EQ( points->variables.count( c.ignored ), 0u );
        VtVec3fArray positions;
        instancer.GetPositionsAttr().Get( &positions, 1 );
        const std::vector<Imath::V3f> p = values<Imath::V3f>( *points, "P" );
        ASSERT_EQ( p.size(), c.keptIds.size() );
        for( size_t i = 0; i < p.size(); ++i )
        {
            // The ids run from 10 in array order, so id 12 belongs to positions[2]. This ties each
            // kept point to its original instance and not merely to a plausible count.
            const GfVec3f &expected = positions[size_t( c.keptIds[i] - 10 )];
            EXPECT_EQ( GfVec3f( p[i].x, p[i].y, p[i].z ), expected );
            // The transforms are valid only when USD succeeded. In those cases no instance is
            // dropped, so index i means the same instance in both arrays.
            if( placed )
            {
                EXPECT_EQ( GfVec3f( transforms[i].ExtractTranslation() ), expected );
            }
        }
    }
}

// Three bare instancers, each lacking something different: prototypes, positions, or direct
// prototype targets. Their values are read at the default time.
TEST( PointInstancerAlgoTest, AbsentValuesAndPrototypes )
{
    const UsdStageRefPtr stage = stageFromText( R"(
def PointInstancer "bare"
{
    point3f[] positions = [(0, 0, 0), (1, 0, 0)]
    int[] protoIndices = [0, 0]
}
def PointInstancer "empty"
{
    int[] protoIndices = [0]
    int64[] ids = None
}
def PointInstancer "forwarded"
{
    point3f[] positions = [(0, 0, 0)]
    rel prototypes = </library.prototypes>
}
def Scope "library"
{
    rel prototypes = [</library/a>, </library/b>]
    def Xform "a"
    {
    }
    def Xform "b"
    {
    }
}
)" );

    // Without prototypes every prototype index is out of range: USD draws
    // none of the instances.
    const PointsPrimitivePtr bare = readInstancer( stage, "/bare" );
    ASSERT_TRUE( bare );
    // Two positions and two indices of 0 are authored, but with no prototypes even 0 is out of
    // range, so both instances go.
    EXPECT_EQ( bare->getNumPoints(), 0u );
    EXPECT_FALSE( bare->variables.count( "instanceId" ) );
    EXPECT_FALSE( bare->variables.count( "orientation" ) );
    EXPECT_TRUE( prototypeRoots( *bare ).empty() );
    // P, prototypeIndex and prototypeRoots. Those are present even when empty, while attributes
    // that were not authored give no variable.
    EXPECT_EQ( bare->variables.size(), 3u );

    // Without positions: no instances, and no values for them.
    const PointsPrimitivePtr empty = readInstancer( stage, "/empty" );
    ASSERT_TRUE( empty );
    EXPECT_EQ( empty->getNumPoints(), 0u );
    EXPECT_TRUE( values<Imath::V3f>( *empty, "P" ).empty() );
    EXPECT_TRUE( values<int>( *empty, "prototypeIndex" ).empty() );
    EXPECT_TRUE( empty->arePrimitiveVariablesValid() );
    // The ids are authored as None, which blocks the value, and a blocked attribute counts as
    // absent.
    EXPECT_FALSE( empty->variables.count( "instanceId" ) );

    // Relationships to relationships are followed to the prims.
    const PointsPrimitivePtr forwarded = readInstancer( stage, "/forwarded" );
    ASSERT_TRUE( forwarded );
    // The authored target is the property /library.prototypes. The roots must be the prims that
    // relationship names in turn, in its order, because prototype indices count into this list.
    EXPECT_EQ( prototypeRoots( *forwarded ), ( std::vector<std::string>{ "/library/a", "/library/b" } ) );
}

TEST( PointInstancerAlgoTest, TimeVariation )
{
    struct Case
    {
        const char *authored;
        bool expected;
    };
    // Each case after the first samples one attribute alone, so a true result can come from
    // nothing else. The arrays need not add up to a usable instancer, because the question is
    // answered without reading an object. An instancer with nothing authored gives false.
    const Case cases[] = {
        { "", false },
        { "point3f[] positions.timeSamples = { 1: [(0, 0, 0)], 2: [(1, 0, 0)] }", true },
        { "int[] protoIndices.timeSamples = { 1: [0], 2: [1] }", true },
        { "int64[] ids.timeSamples = { 1: [0], 2: [1] }", true },
        { "quath[] orientations.timeSamples = { 1: [(1, 0, 0, 0)], 2: [(0, 1, 0, 0)] }", true },
        { "float3[] scales.timeSamples = { 1: [(1, 1, 1)], 2: [(2, 2, 2)] }", true },
        { "vector3f[] velocities.timeSamples = { 1: [(1, 1, 1)], 2: [(2, 2, 2)] }", true },
        { "vector3f[] angularVelocities.timeSamples = { 1: [(1, 1, 1)], 2: [(2, 2, 2)] }", true },
        // Which instances are drawn.
        { "int64[] invisibleIds.timeSamples = { 1: [0], 2: [1] }", true },
        { "quatf[] orientationsf.timeSamples = { 1: [(1, 0, 0, 0)], 2: [(0, 1, 0, 0)] }", true },
        // Read as the points' own variables.
        { "color3f[] primvars:displayColor.timeSamples = { 1: [(1, 0, 0)], 2: [(0, 1, 0)] }", true },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.authored );
        const UsdStageRefPtr stage =
            stageFromText( std::string( "def PointInstancer \"instancer\"\n{\n" ) + c.authored + "\n}\n" );
        EXPECT_EQ( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( stage->GetPrimAtPath( SdfPath( "/instancer" ) ) ),
                   c.expected );
    }
}

TEST( PointInstancerAlgoTest, CancellationStopsTheRead )
{
    const UsdStageRefPtr stage = stageFromText( g_instancer );
    Tamrel::Canceller canceller;
    canceller.cancel();
    // Calls read directly, since readInstancer takes no canceller. The canceller is cancelled
    // before the read starts, so the outcome does not depend on timing.
    EXPECT_THROW(
        read<PointsPrimitive>( stage->GetPrimAtPath( SdfPath( "/instancer" ) ), UsdTimeCode::Default(), &canceller ),
        Tamrel::Cancelled );
}

// OpenUSD's own instancers: prototypes found through references, half
// quaternion orientations, and indices unset, blocked, empty and sampled.
TEST( PointInstancerAlgoTest, ReadsOpenUSDTestAssets )
{
    TAMREL_USD_TEST_ASSET( instancerDir, "pxr/usd/usdGeom/testenv/testUsdGeomPointInstancer" );
    TAMREL_USD_TEST_ASSET( extentDir, "pxr/usd/usdGeom/testenv/testUsdGeomExtentTransform" );
    TAMREL_USD_TEST_ASSET( subsetDir, "pxr/usd/usdGeom/testenv/testUsdGeomSubset" );

    // Counted so that the test cannot pass by finding nothing: if the files held no instancers,
    // the loops below would compare nothing and still succeed.
    size_t numInstancers = 0;
    for( const std::string &file : { instancerDir + "/instancer.usda", extentDir + "/testPointInstancer.usda",
                                     subsetDir + "/PointInstancer.usda" } )
    {
        const UsdStageRefPtr stage = UsdStage::Open( file );
        ASSERT_TRUE( stage ) << file;
        for( const UsdPrim &prim : stage->Traverse() )
        {
            if( !prim.IsA<UsdGeomPointInstancer>() )
            {
                continue;
            }
            ++numInstancers;
            const UsdGeomPointInstancer instancer( prim );
            // The default time sees values authored without samples, and frame 1 sees the sampled
            // ones, so an attribute can be present at one and absent at the other.
            for( const UsdTimeCode time : { UsdTimeCode::Default(), UsdTimeCode( 1 ) } )
            {
                SCOPED_TRACE( prim.GetPath().GetString() + " at " + ( time.IsDefault() ? "default" : "1" ) );
                const PointsPrimitivePtr points = read<PointsPrimitive>( prim, time );
                ASSERT_TRUE( points );

                SdfPathVector targets;
                // Forwarded targets are the prims found after following relationships to
                // relationships, which is how the reader is expected to fill prototypeRoots.
                instancer.GetPrototypesRel().GetForwardedTargets( &targets );
                VtMatrix4dArray transforms;
                // Where USD can place the instances, everything is compared with it. Where it
                // cannot, there are no transforms to compare with, and the checks fall back to
                // what must hold for whatever was kept.
                if( instancer.ComputeInstanceTransformsAtTime( &transforms, time, time ) )
                {
                    expectMatchesUSD( instancer, time, *points );
                }
                else
                {
                    // USD cannot place them all: what is kept can be.
                    EXPECT_TRUE( points->arePrimitiveVariablesValid() );
                    if( points->variables.count( "prototypeIndex" ) )
                    {
                        for( const int index : values<int>( *points, "prototypeIndex" ) )
                        {
                            // The sign is tested before the cast, as a negative index would turn
                            // into a huge unsigned number.
                            EXPECT_TRUE( index >= 0 && size_t( index ) < targets.size() ) << index;
                        }
                    }
                }

                std::vector<std::string> expectedRoots;
                for( const SdfPath &target : targets )
                {
                    expectedRoots.push_back( target.GetString() );
                }
                EXPECT_EQ( prototypeRoots( *points ), expectedRoots );
            }
        }
    }
    // A lower bound over the three files together, so more instancers in them would not fail the
    // test.
    EXPECT_GE( numInstancers, 7u );
}

// The rates frames are counted at: velocities are per second, so where
// USD moves instances between samples the rate decides how far.
const double g_rates[] = { 24000.0 / 1001.0, 24.0, 25.0, 30.0, 48.0 };

// Between samples USD moves the positions of the sample before by the
// velocities and turns its orientations by the angular velocities, where
// those come with the positions' and orientations' samples, holds the
// scales, and interpolates otherwise; counts that change between samples
// are held. What the host reads at every whole and half frame is what
// USD's instance transforms are made of.
TEST( PointInstancerAlgoTest, PlacedBetweenSamplesAsUSDPlacesThem )
{
    struct Case
    {
        const char *label;
        std::string authored;
    };
    // In the first case, at 24 frames a second and frame 2, the first instance moves from (0, 0.5,
    // 0) by 24 / 24 to x = 1, where interpolation would give 0.5. The acceleration of 48 adds half
    // of 48 / 24², about 0.042, in y. Where the count changes, frame 2 still has the two points of
    // frame 1, moved to y = 1. An angular velocity of 360 degrees a second turns an orientation by
    // 15 degrees a frame.
    const Case cases[] = {
        { "velocities",
          R"(point3f[] positions.timeSamples = { 1: [(0, 0.5, 0), (0, 1, 0)], 3: [(1, 0.5, 0), (4, 1, 0)] }
    vector3f[] velocities.timeSamples = { 1: [(24, 0, 0), (0, 0, 6)], 3: [(12, 0, 0), (0, 0, 6)] }
    int[] protoIndices = [0, 1])" },
        { "velocities and accelerations",
          R"(point3f[] positions.timeSamples = { 1: [(0, 0, 0)], 3: [(1, 0, 0)] }
    vector3f[] velocities.timeSamples = { 1: [(24, 0, 0)], 3: [(12, 0, 0)] }
    vector3f[] accelerations.timeSamples = { 1: [(0, 48, 0)], 3: [(0, 48, 0)] }
    int[] protoIndices = [0])" },
        { "a count that changes",
          R"(point3f[] positions.timeSamples = { 1: [(0, 0, 0), (1, 0, 0)], 3: [(0, 2, 0), (1, 2, 0), (2, 2, 0)] }
    vector3f[] velocities.timeSamples = { 1: [(0, 24, 0), (0, 24, 0)], 3: [(0, 0, 24), (0, 0, 24), (0, 0, 24)] }
    int[] protoIndices.timeSamples = { 1: [0, 1], 3: [0, 1, 1] })" },
        { "angular velocities turning sampled orientations, sampled scales held",
          R"(point3f[] positions.timeSamples = { 1: [(0, 0, 0), (1, 0, 0)], 3: [(0, 0, 2), (1, 0, 2)] }
    vector3f[] velocities.timeSamples = { 1: [(0, 0, 24), (0, 0, 24)], 3: [(0, 0, 24), (0, 0, 24)] }
    quath[] orientations.timeSamples = { 1: [(1, 0, 0, 0), (0.5, 0.5, 0.5, 0.5)], 3: [(0, 0, 1, 0), (1, 0, 0, 0)] }
    vector3f[] angularVelocities.timeSamples = { 1: [(0, 0, 360), (90, 0, 0)], 3: [(0, 0, 360), (90, 0, 0)] }
    float3[] scales.timeSamples = { 1: [(1, 2, 3), (-1, 1, 1)], 3: [(2, 2, 2), (1, 1, 1)] }
    int[] protoIndices = [0, 1])" },
        { "single-precision orientations, turned without velocities",
          R"(point3f[] positions.timeSamples = { 1: [(0, 0, 0)], 3: [(0, 0, 2)] }
    quatf[] orientationsf.timeSamples = { 1: [(1, 0, 0, 0)], 3: [(0.7071068, 0.7071068, 0, 0)] }
    vector3f[] angularVelocities.timeSamples = { 1: [(0, 45, 0)], 3: [(0, 45, 0)] }
    int[] protoIndices = [0])" },
        { "velocities without position samples: interpolated",
          R"(point3f[] positions = [(0, 0, 0)]
    vector3f[] velocities.timeSamples = { 1: [(24, 0, 0)], 3: [(24, 0, 0)] }
    float3[] scales.timeSamples = { 1: [(1, 1, 1)], 3: [(3, 3, 3)] }
    int[] protoIndices = [0])" },
        { "velocities whose samples are not the positions': interpolated",
          R"(point3f[] positions.timeSamples = { 1: [(0, 0, 0)], 3: [(2, 0, 0)] }
    vector3f[] velocities.timeSamples = { 1: [(24, 0, 0)], 2: [(24, 0, 0)], 3: [(24, 0, 0)] }
    quath[] orientations.timeSamples = { 1: [(1, 0, 0, 0)], 3: [(0, 1, 0, 0)] }
    int[] protoIndices = [0])" },
        { "masked instances",
          R"(point3f[] positions.timeSamples = { 1: [(0, 0, 0), (1, 0, 0)], 3: [(0, 1, 0), (1, 1, 0)] }
    vector3f[] velocities.timeSamples = { 1: [(24, 0, 0), (0, 24, 0)], 3: [(24, 0, 0), (0, 24, 0)] }
    int64[] ids = [7, 8]
    int64[] invisibleIds.timeSamples = { 1: [8], 2: [7], 3: [] }
    int[] protoIndices = [0, 1])" },
    };
    for( const Case &c : cases )
    {
        // Some mistakes hide at a single rate. In the case whose velocity samples are not the
        // positions', interpolation gives x = 1 at frame 2, and at 24 frames a second so would the
        // velocity; at 48 the velocity would give 0.5.
        for( const double rate : g_rates )
        {
            SCOPED_TRACE( std::string( c.label ) + " at " + std::to_string( rate ) + " frames a second" );
            // The rate is written with six decimals, so 24000 / 1001 becomes 23.976024. The
            // rounding does no harm, because the reader and USD both work from the rate in this
            // stage.
            const UsdStageRefPtr stage =
                stageFromText( "(\n    timeCodesPerSecond = " + std::to_string( rate ) +
                               "\n)\ndef PointInstancer \"instancer\"\n{\n    " + c.authored + R"(
    rel prototypes = [</instancer/prototypes/a>, </instancer/prototypes/b>]
    def Scope "prototypes"
    {
        def Xform "a"
        {
        }
        def Xform "b"
        {
        }
    }
}
)" );
            const UsdGeomPointInstancer instancer( stage->GetPrimAtPath( SdfPath( "/instancer" ) ) );
            // Runs from time 0 to 4 in steps of a half, which doubles hold exactly. The samples
            // lie at 1 and 3, so this covers the samples, the times between them, and times before
            // the first and after the last, where there is nothing to interpolate between.
            for( int halfFrame = 0; halfFrame <= 8; ++halfFrame )
            {
                const UsdTimeCode time( halfFrame * 0.5 );
                SCOPED_TRACE( "frame " + std::to_string( time.GetValue() ) );
                MessageCapture messages;
                const PointsPrimitivePtr points = readInstancer( stage, "/instancer", time );
                ASSERT_TRUE( points );
                EXPECT_TRUE( messages.texts().empty() ) << ::testing::PrintToString( messages.texts() );

                VtMatrix4dArray transforms;
                // The time is passed as the base time too, which is what USD picks the samples
                // from. The mask is applied by default, so the masked case compares drawn
                // instances only.
                ASSERT_TRUE( instancer.ComputeInstanceTransformsAtTime( &transforms, time, time,
                                                                        UsdGeomPointInstancer::ExcludeProtoXform ) );
                const std::vector<Imath::V3f> p = values<Imath::V3f>( *points, "P" );
                ASSERT_EQ( p.size(), transforms.size() );
                // Several cases author no orientations or no scales. The variable is then absent
                // and its step is left out below, which amounts to no rotation or a scale of one.
                const bool oriented = points->variables.count( "orientation" );
                const bool scaled = points->variables.count( "scale" );
                const std::vector<Imath::Quatf> orientation =
                    oriented ? values<Imath::Quatf>( *points, "orientation" ) : std::vector<Imath::Quatf>();
                const std::vector<Imath::V3f> scale =
                    scaled ? values<Imath::V3f>( *points, "scale" ) : std::vector<Imath::V3f>();
                for( size_t i = 0; i < p.size(); ++i )
                {
                    // Compared exactly in float, unlike the rotation and scale below: the host has
                    // to reach the same position as USD, not one close to it.
                    EXPECT_EQ( GfVec3f( p[i].x, p[i].y, p[i].z ), GfVec3f( transforms[i].ExtractTranslation() ) ) << i;
                    // The host's instance transform: scaled, then oriented.
                    GfMatrix4d hostTransform( 1.0 );
                    if( scaled )
                    {
                        // SetScale overwrites the whole matrix, so it has to come before the
                        // rotation is multiplied in.
                        hostTransform.SetScale( GfVec3d( scale[i].x, scale[i].y, scale[i].z ) );
                    }
                    if( oriented )
                    {
                        GfMatrix4d rotation;
                        const Imath::Quatf &q = orientation[i];
                        rotation.SetRotate( GfQuatd( q.r, GfVec3d( q.v.x, q.v.y, q.v.z ) ) );
                        // USD's matrices act on row vectors, so the factor on the right is applied
                        // last: scale first, then rotation. The other order would differ for
                        // uneven scales such as (1, 2, 3).
                        hostTransform *= rotation;
                    }
                    // Only the upper 3 by 3 part. The translation sits in the last row, has been
                    // compared above, and is not set in hostTransform. The tolerance allows for
                    // rebuilding a matrix from a single precision quaternion.
                    for( int row = 0; row < 3; ++row )
                    {
                        for( int column = 0; column < 3; ++column )
                        {
                            EXPECT_NEAR( hostTransform[row][column], transforms[i][row][column], 1e-5 )
                                << i << " [" << row << "][" << column << "]";
                        }
                    }
                }
                // Prototype indices must follow the points through masks and changing counts, for
                // example two values at frame 2 and three at frame 3 in the case whose count
                // changes.
                EXPECT_EQ( values<int>( *points, "prototypeIndex" ).size(), p.size() );
                EXPECT_TRUE( points->arePrimitiveVariablesValid() );
            }
        }
    }
}

} // namespace
