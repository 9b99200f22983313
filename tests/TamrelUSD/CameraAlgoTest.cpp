/*
 * Checks the conversion of cameras between USD and the host in both directions. The tests author a
 * camera as USD text or build a host one, pass it through the registry with `read` and `write`,
 * and compare the result with the USD attributes or with the host camera it came from. Many go
 * full circle, so a unit factor or time wrong in one direction shows up against the other. The
 * `write` helper also writes to a separate layer when the stage stands alone and compares the two
 * results. Warnings are part of the contract, so a message capture is opened before the conversion
 * it watches.
 */
#include "ConverterTesting.h"
#include "UsdTestAssets.h"

#include "TamrelUSD/ObjectAlgo.h"

#include "TamrelScene/Camera.h"

#include <pxr/base/gf/vec2f.h>
#include <pxr/base/tf/errorMark.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/types.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/camera.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace ConverterTesting;
using TamrelScene::Camera;
using TamrelScene::CameraPtr;

namespace
{

// Reads the camera at "/cam", the path the USD texts here use. A failed read is recorded without
// ending the test and null is still returned, so a caller needs its own ASSERT before it can rely
// on the pointer.
CameraPtr readCamera( const UsdStageRefPtr &stage, UsdTimeCode time = UsdTimeCode::Default() )
{
    CameraPtr camera = read<Camera>( stage->GetPrimAtPath( SdfPath( "/cam" ) ), time );
    EXPECT_TRUE( camera );
    return camera;
}

// Resolves an attribute as USD does, so an unauthored one gives the schema's fallback and still
// passes. At the default time, time samples are not consulted; an animated attribute needs a
// numeric time. On failure the result is the value-initialised `T`, a zero for numbers, not an
// indeterminate value.
template<typename T>
T usdValue( const UsdAttribute &attribute, UsdTimeCode time = UsdTimeCode::Default() )
{
    T value = T();
    EXPECT_TRUE( attribute.Get( &value, time ) ) << attribute.GetName();
    return value;
}

// Reads each projection and checks the host's numbers, then writes the camera to a new stage and
// checks that USD's own numbers return.
TEST( CameraAlgoTest, ProjectionsAndUnits )
{
    // One camera as USD text and the host values expected from it. Aperture and offset are in host
    // units, so for an orthographic camera they are a tenth of the authored numbers: 200 becomes
    // 20 and -10 becomes -1.
    struct Case
    {
        const char *name;
        const char *authored;
        const char *projection;
        float focalLength;
        // Host length times this scale gives scene units. With 0.1, a 36 wide perspective aperture
        // is 3.6 scene units, which is 36 of USD's tenths, so perspective numbers are the same on
        // both sides.
        float worldScale;
        Imath::V2f aperture;
        Imath::V2f offset;
    };
    const Case cases[] = {
        { "perspective",
          R"(token projection = "perspective"
             float focalLength = 35
             float horizontalAperture = 36
             float verticalAperture = 24
             float horizontalApertureOffset = 1.5
             float verticalApertureOffset = -2)",
          "perspective",
          35,
          0.1f,
          { 36, 24 },
          { 1.5f, -2 } },
        // USD's fallbacks: perspective, 50 / 20.955 / 15.2908.
        { "fallbacks", "", "perspective", 50, 0.1f, { 20.955f, 15.2908f }, { 0, 0 } },
        // Orthographic apertures are tenths of a scene unit in USD, scene
        // units on the host; the focal length, which does not frame the
        // view, is the camera's all the same, kept as a perspective one's.
        { "orthographic",
          R"(token projection = "orthographic"
             float focalLength = 80
             float horizontalAperture = 200
             float verticalAperture = 100
             float horizontalApertureOffset = 30
             float verticalApertureOffset = -10)",
          "orthographic",
          80,
          0.1f,
          { 20, 10 },
          { 3, -1 } },
        // Without one, the host's default, and none written back.
        { "orthographic without a focal length",
          R"(token projection = "orthographic"
             float horizontalAperture = 200)",
          "orthographic",
          35,
          0.1f,
          { 20, 15.2908f / 10 },
          { 0, 0 } },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        const UsdStageRefPtr stage = stageFromText( std::string( "def Camera \"cam\"\n{\n" ) + c.authored + "\n}\n" );
        // Opened before the read, so that any message the reader gives is caught and fails the
        // check below.
        MessageCapture capture;
        const CameraPtr camera = readCamera( stage );
        // Ends the whole test on null, not just this case, because the lines after it dereference
        // the camera.
        ASSERT_TRUE( camera );
        EXPECT_TRUE( capture.messages().empty() );
        EXPECT_EQ( camera->getProjection(), c.projection );
        EXPECT_FLOAT_EQ( camera->getFocalLength(), c.focalLength );
        EXPECT_FLOAT_EQ( camera->getFocalLengthWorldScale(), c.worldScale );
        EXPECT_FLOAT_EQ( camera->getAperture().x, c.aperture.x );
        EXPECT_FLOAT_EQ( camera->getAperture().y, c.aperture.y );
        EXPECT_FLOAT_EQ( camera->getApertureOffset().x, c.offset.x );
        EXPECT_FLOAT_EQ( camera->getApertureOffset().y, c.offset.y );

        // Written back, USD's numbers come out as they went in.
        const UsdStageRefPtr written = UsdStage::CreateInMemory();
        const UsdGeomCamera usdCamera( write( *camera, written, "/cam" ) );
        const UsdGeomCamera original( stage->GetPrimAtPath( SdfPath( "/cam" ) ) );
        // Both sides go through value resolution, so an attribute the source left out is compared
        // by its fallback. For the orthographic case the writer has to undo the reader's division:
        // 200 is read as 20 and must be written as 200 again.
        for( const auto &[writtenAttribute, originalAttribute] :
             { std::make_pair( usdCamera.GetHorizontalApertureAttr(), original.GetHorizontalApertureAttr() ),
               std::make_pair( usdCamera.GetVerticalApertureAttr(), original.GetVerticalApertureAttr() ),
               std::make_pair( usdCamera.GetHorizontalApertureOffsetAttr(),
                               original.GetHorizontalApertureOffsetAttr() ),
               std::make_pair( usdCamera.GetVerticalApertureOffsetAttr(), original.GetVerticalApertureOffsetAttr() ) } )
        {
            EXPECT_FLOAT_EQ( usdValue<float>( writtenAttribute ), usdValue<float>( originalAttribute ) )
                << writtenAttribute.GetName();
        }
        EXPECT_EQ( usdValue<TfToken>( usdCamera.GetProjectionAttr() ),
                   usdValue<TfToken>( original.GetProjectionAttr() ) );
        // A perspective camera has its focal length authored even if the source had none. An
        // orthographic one has it only where the source did, so the host's default of 35 must not
        // leak into USD.
        EXPECT_EQ( usdCamera.GetFocalLengthAttr().HasAuthoredValue(),
                   std::string( c.projection ) == "perspective" || original.GetFocalLengthAttr().HasAuthoredValue() );
        // With no focal length authored on either side, both resolve to USD's fallback of 50,
        // although the host camera holds 35. Writing that 35 would fail here.
        EXPECT_FLOAT_EQ( usdValue<float>( usdCamera.GetFocalLengthAttr() ),
                         usdValue<float>( original.GetFocalLengthAttr() ) );
        // Reads the written camera once more and compares whole objects, which also catches
        // differences in members not checked one by one above.
        EXPECT_TRUE( equalObjects( readCamera( written ).get(), camera.get() ) );
    }
}

// USD's camera values the host camera has no member for (the exposure, the
// stereo role, the additional clipping planes) travel in its parameters
// where they are authored, under "usd:" names, and are written back: the
// exposure and planes at the time written, the stereo role as the uniform
// default USD reads.
TEST( CameraAlgoTest, USDValuesWithoutHostMembersTravelInTheParameters )
{
    // The samples hold one plane at time 1 and two at time 2, so the length of the array changes
    // as well as its values.
    const UsdStageRefPtr stage = stageFromText( R"(def Camera "cam"
{
    float exposure.timeSamples = { 1: -1, 2: 0.5 }
    uniform token stereoRole = "left"
    float4[] clippingPlanes.timeSamples = { 1: [(0, 1, 0, 1)], 2: [(0, 1, 0, 2), (1, 0, 0, -3)] }
}
)" );
    const UsdGeomCamera source( stage->GetPrimAtPath( SdfPath( "/cam" ) ) );
    // Shared by the writes in the loop, so the samples of both times gather on one prim and can be
    // compared with the source afterwards.
    const UsdStageRefPtr written = UsdStage::CreateInMemory();
    for( const double time : { 1.0, 2.0 } )
    {
        MessageCapture capture;
        const CameraPtr camera = readCamera( stage, time );
        ASSERT_TRUE( camera );
        EXPECT_TRUE( capture.messages().empty() );
        const Tamrel::CompoundData *parameters = camera->parameters();
        const auto *exposure = parameters->member<Tamrel::FloatData>( Tamrel::InternedString( "usd:exposure" ) );
        ASSERT_TRUE( exposure );
        // Compared exactly, since the exposure is carried as a float without any scaling.
        EXPECT_EQ( exposure->readable(), usdValue<float>( source.GetExposureAttr(), time ) );
        const auto *stereoRole = parameters->member<Tamrel::StringData>( Tamrel::InternedString( "usd:stereoRole" ) );
        ASSERT_TRUE( stereoRole );
        // Resolved at the default time even though the camera was read at `time`: the role is
        // uniform and has no value per time.
        EXPECT_EQ( stereoRole->readable(), usdValue<TfToken>( source.GetStereoRoleAttr() ).GetString() );
        const auto *planes =
            parameters->member<Tamrel::Color4fVectorData>( Tamrel::InternedString( "usd:clippingPlanes" ) );
        ASSERT_TRUE( planes );
        const VtVec4fArray usdPlanes = usdValue<VtVec4fArray>( source.GetClippingPlanesAttr(), time );
        // Must stop the test on a mismatch, as the loop below indexes the host's planes by USD's
        // count.
        ASSERT_EQ( planes->readable().size(), usdPlanes.size() );
        for( size_t i = 0; i < usdPlanes.size(); ++i )
        {
            EXPECT_EQ( planes->readable()[i],
                       Imath::Color4f( usdPlanes[i][0], usdPlanes[i][1], usdPlanes[i][2], usdPlanes[i][3] ) );
        }
        // The second pass adds to a prim that already has samples at time 1. The helper's separate
        // layer starts as a copy of the stage's root layer, so adding to existing samples is
        // compared both ways too.
        write( *camera, written, "/cam", time );
    }

    const UsdGeomCamera copy( written->GetPrimAtPath( SdfPath( "/cam" ) ) );
    // Nothing was written at 1.5. There the copy must interpolate as the source does: the exposure
    // halfway between -1 and 0.5 is -0.25, while arrays of different lengths are held at the
    // earlier sample.
    for( const double time : { 1.0, 1.5, 2.0 } )
    {
        EXPECT_EQ( usdValue<float>( copy.GetExposureAttr(), time ), usdValue<float>( source.GetExposureAttr(), time ) )
            << time;
        EXPECT_EQ( usdValue<VtVec4fArray>( copy.GetClippingPlanesAttr(), time ),
                   usdValue<VtVec4fArray>( source.GetClippingPlanesAttr(), time ) )
            << time;
    }
    // The writes were given times 1 and 2, yet the role must end up as a single default value on a
    // uniform attribute, with no samples.
    EXPECT_EQ( copy.GetStereoRoleAttr().GetVariability(), SdfVariabilityUniform );
    EXPECT_EQ( copy.GetStereoRoleAttr().GetNumTimeSamples(), 0u );
    EXPECT_EQ( usdValue<TfToken>( copy.GetStereoRoleAttr() ), TfToken( "left" ) );

    // Not authored: not read, nor written.
    const CameraPtr plain = readCamera( stageFromText( "def Camera \"cam\"\n{\n}\n" ) );
    // The keys themselves must be absent. A parameter holding USD's fallback would be written back
    // as an authored opinion.
    for( const char *name : { "usd:exposure", "usd:stereoRole", "usd:clippingPlanes" } )
    {
        EXPECT_FALSE( plain->parameters()->readable().count( Tamrel::InternedString( name ) ) ) << name;
    }
    const UsdGeomCamera plainCopy( write( *plain, written, "/plain" ) );
    for( const UsdAttribute &attribute :
         { plainCopy.GetExposureAttr(), plainCopy.GetStereoRoleAttr(), plainCopy.GetClippingPlanesAttr() } )
    {
        EXPECT_FALSE( attribute.HasAuthoredValue() ) << attribute.GetName();
    }

    // Parameters of another type are left out, with a warning each.
    CameraPtr odd = readCamera( stageFromText( "def Camera \"cam\"\n{\n}\n" ) );
    // Puts data of the wrong type under each reserved name: a string for the float, an int for the
    // string, and plain floats where four-component colors are expected.
    Tamrel::CompoundDataMap &parameters = odd->parameters()->writable();
    parameters[Tamrel::InternedString( "usd:exposure" )] = new Tamrel::StringData( "bright" );
    parameters[Tamrel::InternedString( "usd:stereoRole" )] = new Tamrel::IntData( 1 );
    parameters[Tamrel::InternedString( "usd:clippingPlanes" )] = new Tamrel::FloatVectorData( { 1, 2, 3 } );
    // The `write` helper captures messages internally for both of its writes and then sends on
    // only the stage's, so each warning arrives here once and not twice.
    MessageCapture capture;
    const UsdGeomCamera oddCopy( write( *odd, written, "/odd" ) );
    // Compares the whole list, so the order of the warnings counts as well as their text:
    // exposure, stereo role, clipping planes.
    EXPECT_EQ( capture.texts(),
               ( std::vector<std::string>{
                   "Ignoring the parameter \"usd:exposure\" of \"/odd\": it is not a float",
                   "Ignoring the parameter \"usd:stereoRole\" of \"/odd\": it is not a string",
                   "Ignoring the parameter \"usd:clippingPlanes\" of \"/odd\": it is not four floats a plane" } ) );
    for( const UsdAttribute &attribute :
         { oddCopy.GetExposureAttr(), oddCopy.GetStereoRoleAttr(), oddCopy.GetClippingPlanesAttr() } )
    {
        // A rejected parameter leaves its attribute unauthored; no fallback or converted value
        // takes its place.
        EXPECT_FALSE( attribute.HasAuthoredValue() ) << attribute.GetName();
    }
}

// Checks the writer's units alone, with scales other than the 0.1 the reader gives. For
// perspective, USD's number is the host's times the world scale times ten: 3.5 at scale 1 gives
// 35, and 50 at scale 0.01 gives 5.
TEST( CameraAlgoTest, WritesHostUnitsScaledToUSD )
{
    struct Case
    {
        const char *projection;
        float worldScale;
        float focalLength;
        Imath::V2f aperture;
        // Zero means the focal length is not checked, as in the orthographic case.
        float expectedFocalLength;
        Imath::V2f expectedAperture;
    };
    const Case cases[] = {
        // A scene in metres: focal length and film in scene units.
        { "perspective", 1.0f, 3.5f, { 3.6f, 2.4f }, 35, { 36, 24 } },
        // The host default: millimetres for a scene in centimetres.
        { "perspective", 0.1f, 35, { 36, 24 }, 35, { 36, 24 } },
        { "perspective", 0.01f, 50, { 40, 30 }, 5, { 4, 3 } },
        // Orthographic cameras ignore the scale: apertures are scene units.
        { "orthographic", 1.0f, 3.5f, { 20, 10 }, 0, { 200, 100 } },
    };
    // The offset is set to half the aperture, so it must be scaled by the same factor and come out
    // as half the expected aperture. For 40 by 30 at scale 0.01 the aperture is 4 by 3 and the
    // offset 2 by 1.5.
    for( const Case &c : cases )
    {
        SCOPED_TRACE( std::string( c.projection ) + " " + std::to_string( c.worldScale ) );
        const CameraPtr camera = new Camera;
        camera->setProjection( c.projection );
        camera->setFocalLengthWorldScale( c.worldScale );
        camera->setFocalLength( c.focalLength );
        camera->setAperture( c.aperture );
        camera->setApertureOffset( c.aperture * 0.5f );

        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        // Written at time 1 and not at the default time, so the values below have to be asked for
        // at time 1.
        const UsdGeomCamera usdCamera( write( *camera, stage, "/cam", UsdTimeCode( 1 ) ) );
        if( c.expectedFocalLength > 0 )
        {
            EXPECT_FLOAT_EQ( usdValue<float>( usdCamera.GetFocalLengthAttr(), UsdTimeCode( 1 ) ),
                             c.expectedFocalLength );
        }
        EXPECT_FLOAT_EQ( usdValue<float>( usdCamera.GetHorizontalApertureAttr(), UsdTimeCode( 1 ) ),
                         c.expectedAperture.x );
        EXPECT_FLOAT_EQ( usdValue<float>( usdCamera.GetVerticalApertureAttr(), UsdTimeCode( 1 ) ),
                         c.expectedAperture.y );
        EXPECT_FLOAT_EQ( usdValue<float>( usdCamera.GetHorizontalApertureOffsetAttr(), UsdTimeCode( 1 ) ),
                         c.expectedAperture.x / 2 );
        EXPECT_FLOAT_EQ( usdValue<float>( usdCamera.GetVerticalApertureOffsetAttr(), UsdTimeCode( 1 ) ),
                         c.expectedAperture.y / 2 );
    }
}

// Checks the values that need no unit factor. The shutter is the exception to an exact round trip,
// since USD stores it as doubles and the host as floats.
TEST( CameraAlgoTest, ClippingFStopFocusAndShutter )
{
    const UsdStageRefPtr stage = stageFromText( R"(
def Camera "cam"
{
    float2 clippingRange = (0.5, 2000)
    float fStop = 2.8
    float focusDistance = 150
    double shutter:open = -0.25
    double shutter:close = 0.3333333333333333
}
)" );
    const CameraPtr camera = readCamera( stage );
    ASSERT_TRUE( camera );
    EXPECT_EQ( camera->getClippingPlanes(), Imath::V2f( 0.5f, 2000 ) );
    EXPECT_FLOAT_EQ( camera->getFStop(), 2.8f );
    EXPECT_FLOAT_EQ( camera->getFocusDistance(), 150 );
    // Narrowed to float on the host.
    EXPECT_EQ( camera->getShutter(), Imath::V2f( -0.25f, float( 1.0 / 3.0 ) ) );

    const UsdStageRefPtr written = UsdStage::CreateInMemory();
    const UsdGeomCamera usdCamera( write( *camera, written, "/cam" ) );
    EXPECT_EQ( usdValue<GfVec2f>( usdCamera.GetClippingRangeAttr() ), GfVec2f( 0.5f, 2000 ) );
    EXPECT_FLOAT_EQ( usdValue<float>( usdCamera.GetFStopAttr() ), 2.8f );
    EXPECT_FLOAT_EQ( usdValue<float>( usdCamera.GetFocusDistanceAttr() ), 150 );
    // Exact, because -0.25 has the same value as a float and as a double.
    EXPECT_EQ( usdValue<double>( usdCamera.GetShutterOpenAttr() ), -0.25 );
    // The close time was rounded to a float on reading, so what returns is that float widened,
    // about 0.33333334, and not the double that was authored.
    EXPECT_EQ( usdValue<double>( usdCamera.GetShutterCloseAttr() ), double( float( 1.0 / 3.0 ) ) );
}

TEST( CameraAlgoTest, ValuesAreWrittenAtTheirTime )
{
    // A camera written at several times keeps its animation: each value is
    // a time sample, and reading at each time gives the camera written then.
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const CameraPtr camera = new Camera;
    camera->setProjection( "perspective" );
    std::vector<CameraPtr> writtenAt;
    // The focal length doubles as the time code, so the camera at time 20 has focal length 20,
    // focus distance 200 and far plane 2000, and the one at time 30 has 30, 300 and 3000.
    for( float focalLength : { 20.0f, 30.0f } )
    {
        camera->setFocalLength( focalLength );
        camera->setFocusDistance( focalLength * 10 );
        camera->setClippingPlanes( Imath::V2f( 0.1f, focalLength * 100 ) );
        write( *camera, stage, "/cam", UsdTimeCode( focalLength ) );
        // A copy is needed because the same camera is changed on the next pass; storing the
        // pointer itself would leave two entries with the last values.
        writtenAt.push_back( camera->copy() );
    }
    const UsdPrim prim = stage->GetPrimAtPath( SdfPath( "/cam" ) );
    // Values that stay the same, such as the projection, must also have a sample at each time. One
    // written as a default instead would have no samples and fail here.
    for( const UsdAttribute &attribute : prim.GetAuthoredAttributes() )
    {
        EXPECT_EQ( attribute.GetNumTimeSamples(), 2u ) << attribute.GetName();
    }
    // The camera keeps the world scale it was made with, so the expected number is built from it:
    // with a scale of 0.1, 20 * 0.1 * 10 is 20.
    EXPECT_FLOAT_EQ( usdValue<float>( UsdGeomCamera( prim ).GetFocalLengthAttr(), UsdTimeCode( 20 ) ),
                     20 * camera->getFocalLengthWorldScale() * 10 );
    EXPECT_TRUE( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( prim ) );
    for( size_t i = 0; i < writtenAt.size(); ++i )
    {
        const CameraPtr readBack = readCamera( stage, UsdTimeCode( i ? 30 : 20 ) );
        ASSERT_TRUE( readBack );
        // Compares focal lengths in scene units. The reader chooses its own world scale, so the
        // raw lengths need only agree once multiplied by it.
        EXPECT_FLOAT_EQ( readBack->getFocalLength() * readBack->getFocalLengthWorldScale(),
                         writtenAt[i]->getFocalLength() * writtenAt[i]->getFocalLengthWorldScale() );
        EXPECT_FLOAT_EQ( readBack->getFocusDistance(), writtenAt[i]->getFocusDistance() );
        EXPECT_EQ( readBack->getClippingPlanes(), writtenAt[i]->getClippingPlanes() );
    }
}

// A projection the converter does not know gives one warning and still a usable camera in each
// direction. The values whose units depend on the projection are skipped, and the rest are
// converted.
TEST( CameraAlgoTest, UnsupportedProjections )
{
    // Reading: the projection text is kept, the film and lens values are not.
    const UsdStageRefPtr stage = stageFromText( R"(
(
    timeCodesPerSecond = 24
)
def Camera "cam"
{
    token projection = "fisheye"
    float focalLength = 12
    float horizontalAperture = 100
    float2 clippingRange = (1, 10)
}
)" );
    {
        // The warning names the time in seconds: time code 48 at 24 codes per second is 2.
        MessageCapture capture;
        const CameraPtr camera = readCamera( stage, UsdTimeCode( 48 ) );
        ASSERT_TRUE( camera );
        EXPECT_TRUE( capture.onlyWarning( "TamrelUSD::CameraAlgo",
                                          "Unsupported projection \"fisheye\" reading \"/cam\" at time 2" ) );
        EXPECT_EQ( camera->getProjection(), "fisheye" );
        // Compared with a newly made camera, so the authored 12 and 100 must have left no trace
        // and the host's defaults stand.
        EXPECT_FLOAT_EQ( camera->getFocalLength(), Camera().getFocalLength() );
        EXPECT_EQ( camera->getAperture(), Camera().getAperture() );
        EXPECT_EQ( camera->getClippingPlanes(), Imath::V2f( 1, 10 ) );
    }

    // Writing: everything but the projection, film and lens.
    const CameraPtr camera = new Camera;
    camera->setProjection( "fisheye" );
    camera->setClippingPlanes( Imath::V2f( 2, 20 ) );
    camera->setFStop( 4 );
    camera->setFocusDistance( 7 );
    camera->setShutter( Imath::V2f( 0, 0.5f ) );
    const UsdStageRefPtr written = UsdStage::CreateInMemory();
    // Has to come before the write, since the warning divides by this rate: 12 / 24 gives the 0.5
    // in its text. It is stored on the stage's root layer, so the helper's copy of that layer
    // gives the same message.
    written->SetTimeCodesPerSecond( 24 );
    MessageCapture capture;
    const UsdGeomCamera usdCamera( write( *camera, written, "/cam", UsdTimeCode( 12 ) ) );
    EXPECT_TRUE( capture.onlyWarning( "TamrelUSD::CameraAlgo",
                                      "Unsupported projection \"fisheye\" writing \"/cam\" at time 0.5" ) );
    for( const UsdAttribute &attribute :
         { usdCamera.GetProjectionAttr(), usdCamera.GetFocalLengthAttr(), usdCamera.GetHorizontalApertureAttr(),
           usdCamera.GetVerticalApertureAttr(), usdCamera.GetHorizontalApertureOffsetAttr(),
           usdCamera.GetVerticalApertureOffsetAttr() } )
    {
        // Covers defaults and time samples alike, so a value written at either kind of time would
        // be found.
        EXPECT_FALSE( attribute.HasAuthoredValue() ) << attribute.GetName();
    }
    EXPECT_EQ( usdValue<GfVec2f>( usdCamera.GetClippingRangeAttr(), UsdTimeCode( 12 ) ), GfVec2f( 2, 20 ) );
    EXPECT_FLOAT_EQ( usdValue<float>( usdCamera.GetFStopAttr(), UsdTimeCode( 12 ) ), 4 );
    EXPECT_FLOAT_EQ( usdValue<float>( usdCamera.GetFocusDistanceAttr(), UsdTimeCode( 12 ) ), 7 );
    EXPECT_EQ( usdValue<double>( usdCamera.GetShutterCloseAttr(), UsdTimeCode( 12 ) ), 0.5 );
}

// The default time has no numeric value, and asking USD for one raises an error. The warning must
// therefore say "default" without going through the conversion to seconds.
TEST( CameraAlgoTest, UnsupportedProjectionAtTheDefaultTimeRaisesNoUSDError )
{
    const UsdStageRefPtr stage = stageFromText( "def Camera \"cam\"\n{\n    token projection = \"fisheye\"\n}\n" );
    // Set before the read, as a mark only sees errors raised after it.
    TfErrorMark errors;
    MessageCapture capture;
    ASSERT_TRUE( readCamera( stage ) );
    EXPECT_TRUE( capture.onlyWarning( "TamrelUSD::CameraAlgo",
                                      "Unsupported projection \"fisheye\" reading \"/cam\" at time default" ) );
    EXPECT_TRUE( errors.IsClean() );
}

// Each attribute is animated on a camera of its own, so one that the check for time variation
// overlooks cannot hide behind another.
TEST( CameraAlgoTest, TimeVariation )
{
    const char *const attributes[] = {
        "token projection.timeSamples = { 1: \"perspective\", 2: \"orthographic\" }",
        "float horizontalAperture.timeSamples = { 1: 1, 2: 2 }",
        "float verticalAperture.timeSamples = { 1: 1, 2: 2 }",
        "float horizontalApertureOffset.timeSamples = { 1: 1, 2: 2 }",
        "float verticalApertureOffset.timeSamples = { 1: 1, 2: 2 }",
        "float focalLength.timeSamples = { 1: 1, 2: 2 }",
        "float2 clippingRange.timeSamples = { 1: (1, 2), 2: (1, 3) }",
        "float fStop.timeSamples = { 1: 1, 2: 2 }",
        "float focusDistance.timeSamples = { 1: 1, 2: 2 }",
        "double shutter:open.timeSamples = { 1: 0, 2: -1 }",
        "double shutter:close.timeSamples = { 1: 0, 2: 1 }",
        "float exposure.timeSamples = { 1: 1, 2: 2 }",
        "float4[] clippingPlanes.timeSamples = { 1: [(0, 1, 0, 1)], 2: [(0, 1, 0, 2)] }",
    };
    for( const char *authored : attributes )
    {
        SCOPED_TRACE( authored );
        const UsdStageRefPtr stage = stageFromText( std::string( "def Camera \"cam\"\n{\n" ) + authored + "\n}\n" );
        EXPECT_TRUE( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( stage->GetPrimAtPath( SdfPath( "/cam" ) ) ) );
    }
    // Read at the default time only, so it cannot vary.
    const UsdStageRefPtr stage = stageFromText(
        "def Camera \"cam\"\n{\n    uniform token stereoRole.timeSamples = { 1: \"left\", 2: \"right\" }\n}\n" );
    // The role has two samples here and still must not count, or the camera would be taken as
    // animated while each read gave the same result.
    EXPECT_FALSE( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( stage->GetPrimAtPath( SdfPath( "/cam" ) ) ) );
}

// OpenUSD's own cameras: an animated one carried over from Alembic, and one
// composed from two layers.
TEST( CameraAlgoTest, ReadsOpenUSDTestAssets )
{
    TAMREL_USD_TEST_ASSET( subdiv, "pxr/usd/plugin/usdAbc/testenv/testUsdAbcConversionSubdiv" );
    TAMREL_USD_TEST_ASSET( layered, "pxr/usd/usdGeom/testenv/testUsdGeomCamera" );

    const UsdStageRefPtr stage = UsdStage::Open( subdiv + "/original.usda" );
    ASSERT_TRUE( stage );
    const UsdPrim prim = stage->GetPrimAtPath( SdfPath( "/World/main_cam" ) );
    ASSERT_TRUE( prim.IsA<UsdGeomCamera>() );
    EXPECT_TRUE( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( prim ) );
    const UsdGeomCamera usdCamera( prim );
    for( int frame = 1; frame <= 9; ++frame )
    {
        SCOPED_TRACE( frame );
        const UsdTimeCode time( frame );
        // Calls `read` directly, because this camera is not at the path `readCamera` looks up.
        const CameraPtr camera = read<Camera>( prim, time );
        ASSERT_TRUE( camera );
        EXPECT_EQ( camera->getProjection(), "perspective" );
        // Exact comparison works here because a perspective camera keeps USD's numbers unchanged
        // and puts the unit conversion in its world scale.
        EXPECT_EQ( camera->getFocalLength(), usdValue<float>( usdCamera.GetFocalLengthAttr(), time ) );
        EXPECT_EQ( camera->getAperture(), Imath::V2f( usdValue<float>( usdCamera.GetHorizontalApertureAttr(), time ),
                                                      usdValue<float>( usdCamera.GetVerticalApertureAttr(), time ) ) );
        EXPECT_EQ( camera->getApertureOffset(),
                   Imath::V2f( usdValue<float>( usdCamera.GetHorizontalApertureOffsetAttr(), time ),
                               usdValue<float>( usdCamera.GetVerticalApertureOffsetAttr(), time ) ) );
        const GfVec2f clippingRange = usdValue<GfVec2f>( usdCamera.GetClippingRangeAttr(), time );
        EXPECT_EQ( camera->getClippingPlanes(), Imath::V2f( clippingRange[0], clippingRange[1] ) );
        EXPECT_EQ( camera->getFStop(), usdValue<float>( usdCamera.GetFStopAttr(), time ) );
        EXPECT_EQ( camera->getFocusDistance(), usdValue<float>( usdCamera.GetFocusDistanceAttr(), time ) );
        // USD's doubles are narrowed first, since the host's shutter holds floats and would
        // otherwise differ in the last digits.
        EXPECT_EQ( camera->getShutter(),
                   Imath::V2f( float( usdValue<double>( usdCamera.GetShutterOpenAttr(), time ) ),
                               float( usdValue<double>( usdCamera.GetShutterCloseAttr(), time ) ) ) );

        const UsdStageRefPtr written = UsdStage::CreateInMemory();
        const UsdPrim writtenPrim = write( *camera, written, "/cam", time );
        // Read back at the frame it was written for, on a new stage for each frame, so samples of
        // other frames cannot supply a value.
        EXPECT_TRUE( equalObjects( read<Camera>( writtenPrim, time ).get(), camera.get() ) );
    }

    const UsdStageRefPtr composed = UsdStage::Open( layered + "/layers_a_b.usda" );
    ASSERT_TRUE( composed );
    // No time is given, so this reads the default values that the layers compose to.
    const CameraPtr camera = read<Camera>( composed->GetPrimAtPath( SdfPath( "/camera" ) ) );
    ASSERT_TRUE( camera );
    EXPECT_EQ( camera->getAperture().x, 1.0f );
}

} // namespace
