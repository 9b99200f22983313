#include "TamrelUSD/AuthoringAlgo.h"
#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/ObjectAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/CompoundData.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/Camera.h"

#include <pxr/base/gf/vec2f.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/camera.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <boost/format.hpp>

#include <Imath/ImathVec.h>

#include <string>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;

namespace
{

const char *const g_context = "TamrelUSD::CameraAlgo";
const TfToken g_cameraType( "Camera" );
const std::string g_perspective( "perspective" );
const std::string g_orthographic( "orthographic" );

// USD gives focal length and apertures in tenths of a scene unit.
const float g_tenthsPerUnit = 10.0f;
// The host world scale of a camera read from USD: host values in USD's
// tenths of a scene unit.
const float g_usdWorldScale = 0.1f;

// USD's camera values the host camera has no member for travel in its
// parameters under these names, where they are authored: the exposure in
// stops, the stereo role, and the additional clipping planes (as the host
// holds float4[] values, Color4fVectorData).
const Tamrel::InternedString g_exposureParameter( "usd:exposure" );
const Tamrel::InternedString g_stereoRoleParameter( "usd:stereoRole" );
const Tamrel::InternedString g_clippingPlanesParameter( "usd:clippingPlanes" );
const Tamrel::InternedString g_focalLengthParameter( "focalLength" );

// Get() leaves the variable alone when nothing resolves, so the caller receives the default it
// passed, or T() if it passed none.
template<typename T>
T readValue( const UsdAttribute &attribute, UsdTimeCode time, T value = T() )
{
    attribute.Get( &value, time );
    return value;
}

// The time for messages, in seconds. The default time has no number (USD
// treats asking for one as a coding error), so it is named instead.
std::string secondsText( double timeCodesPerSecond, UsdTimeCode time )
{
    if( time.IsDefault() )
    {
        return "default";
    }
    // Time code 48 at 24 per second reads as "2".
    return ( boost::format( "%1%" ) % ( time.GetValue() / timeCodesPerSecond ) ).str();
}

Tamrel::ObjectPtr readCamera( UsdGeomCamera &camera, UsdTimeCode time, const Tamrel::Canceller * )
{
    TamrelScene::CameraPtr result = new TamrelScene::Camera( new Tamrel::CompoundData );

    const TfToken projection = readValue<TfToken>( camera.GetProjectionAttr(), time );
    result->setProjection( projection.GetString() );

    const float horizontalAperture = readValue<float>( camera.GetHorizontalApertureAttr(), time );
    const float verticalAperture = readValue<float>( camera.GetVerticalApertureAttr(), time );
    const float horizontalApertureOffset = readValue<float>( camera.GetHorizontalApertureOffsetAttr(), time );
    const float verticalApertureOffset = readValue<float>( camera.GetVerticalApertureOffsetAttr(), time );

    if( projection == UsdGeomTokens->orthographic )
    {
        // The host holds orthographic apertures in scene units.
        result->setAperture( Imath::V2f( horizontalAperture / g_tenthsPerUnit, verticalAperture / g_tenthsPerUnit ) );
        result->setApertureOffset(
            Imath::V2f( horizontalApertureOffset / g_tenthsPerUnit, verticalApertureOffset / g_tenthsPerUnit ) );
        // An orthographic camera's focal length does not frame the view, but
        // it is the camera's (renderers take it for depth of field): where
        // authored it is kept as a perspective camera's is.
        if( camera.GetFocalLengthAttr().HasAuthoredValue() )
        {
            result->setFocalLengthWorldScale( g_usdWorldScale );
            result->setFocalLength( readValue<float>( camera.GetFocalLengthAttr(), time ) );
        }
    }
    else if( projection == UsdGeomTokens->perspective )
    {
        result->setFocalLengthWorldScale( g_usdWorldScale );
        result->setAperture( Imath::V2f( horizontalAperture, verticalAperture ) );
        result->setApertureOffset( Imath::V2f( horizontalApertureOffset, verticalApertureOffset ) );
        result->setFocalLength( readValue<float>( camera.GetFocalLengthAttr(), time ) );
    }
    else
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Unsupported projection \"%1%\" reading \"%2%\" at time %3%" ) %
                         projection.GetString() % camera.GetPath().GetString() %
                         secondsText( camera.GetPrim().GetStage()->GetTimeCodesPerSecond(), time ) );
    }

    const GfVec2f clippingRange = readValue<GfVec2f>( camera.GetClippingRangeAttr(), time );
    result->setClippingPlanes( Imath::V2f( clippingRange[0], clippingRange[1] ) );

    result->setFStop( readValue<float>( camera.GetFStopAttr(), time ) );
    result->setFocusDistance( readValue<float>( camera.GetFocusDistanceAttr(), time ) );

    const double shutterOpen = readValue<double>( camera.GetShutterOpenAttr(), time );
    const double shutterClose = readValue<double>( camera.GetShutterCloseAttr(), time );
    result->setShutter( Imath::V2f( float( shutterOpen ), float( shutterClose ) ) );

    Tamrel::CompoundDataMap &parameters = result->parameters()->writable();
    if( camera.GetExposureAttr().HasAuthoredValue() )
    {
        parameters[g_exposureParameter] = new Tamrel::FloatData( readValue<float>( camera.GetExposureAttr(), time ) );
    }
    // Uniform: USD reads it at the default time only.
    if( camera.GetStereoRoleAttr().HasAuthoredValue() )
    {
        parameters[g_stereoRoleParameter] = new Tamrel::StringData(
            readValue<TfToken>( camera.GetStereoRoleAttr(), UsdTimeCode::Default() ).GetString() );
    }
    if( camera.GetClippingPlanesAttr().HasAuthoredValue() )
    {
        if( Tamrel::DataPtr planes = DataAlgo::fromUSD( camera.GetClippingPlanesAttr(), time ) )
        {
            parameters[g_clippingPlanesParameter] = std::move( planes );
        }
    }

    return result;
}

// Writes the parameters that hold USD's camera values the host camera has
// no member for; those of another type are left out with a warning.
void writeUSDParameters( const TamrelScene::Camera *camera, const AuthoringAlgo::PrimTarget &target, UsdTimeCode time )
{
    const Tamrel::CompoundDataMap &parameters = camera->parameters()->readable();
    const auto warn = [&target]( const Tamrel::InternedString &name, const char *expected )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Ignoring the parameter \"%1%\" of \"%2%\": it is not %3%" ) % name.string() %
                         target.path().GetString() % expected );
    };
    const auto found = [&parameters]( const Tamrel::InternedString &name ) -> const Tamrel::Data *
    {
        const auto it = parameters.find( name );
        return it == parameters.end() ? nullptr : it->second.get();
    };
    if( const Tamrel::Data *exposure = found( g_exposureParameter ) )
    {
        if( const auto *value = Tamrel::runTimeCast<const Tamrel::FloatData>( exposure ) )
        {
            AuthoringAlgo::setAttribute( target, UsdGeomTokens->exposure, SdfValueTypeNames->Float,
                                         VtValue( value->readable() ), time );
        }
        else
        {
            warn( g_exposureParameter, "a float" );
        }
    }
    if( const Tamrel::Data *stereoRole = found( g_stereoRoleParameter ) )
    {
        if( const auto *value = Tamrel::runTimeCast<const Tamrel::StringData>( stereoRole ) )
        {
            AuthoringAlgo::setAttribute( target, UsdGeomTokens->stereoRole, SdfValueTypeNames->Token,
                                         VtValue( TfToken( value->readable() ) ), UsdTimeCode::Default(),
                                         SdfVariabilityUniform );
        }
        else
        {
            warn( g_stereoRoleParameter, "a string" );
        }
    }
    if( const Tamrel::Data *planes = found( g_clippingPlanesParameter ) )
    {
        const VtValue value = DataAlgo::toUSD( planes, /* arrayRequired */ true );
        if( value.IsHolding<VtVec4fArray>() )
        {
            AuthoringAlgo::setAttribute( target, UsdGeomTokens->clippingPlanes, SdfValueTypeNames->Float4Array, value,
                                         time );
        }
        else
        {
            warn( g_clippingPlanesParameter, "four floats a plane" );
        }
    }
}

bool writeCamera( const TamrelScene::Camera *camera, const AuthoringAlgo::PrimTarget &target, UsdTimeCode time )
{
    if( !AuthoringAlgo::definePrim( target, g_cameraType ) )
    {
        // USD has said why (an invalid path or an expired stage).
        return false;
    }

    // Every value goes in at the time given, so that a camera written at
    // several times keeps its animation (focal length pulls, focus racks).
    const auto set = [&target, time]( const TfToken &name, const SdfValueTypeName &typeName, const VtValue &value )
    { AuthoringAlgo::setAttribute( target, name, typeName, value, time ); };
    const auto setFloat = [&set]( const TfToken &name, float value )
    { set( name, SdfValueTypeNames->Float, VtValue( value ) ); };

    const std::string projection = camera->getProjection();
    if( projection == g_orthographic )
    {
        const Imath::V2f aperture = camera->getAperture() * g_tenthsPerUnit;
        const Imath::V2f offset = camera->getApertureOffset() * g_tenthsPerUnit;
        set( UsdGeomTokens->projection, SdfValueTypeNames->Token, VtValue( UsdGeomTokens->orthographic ) );
        setFloat( UsdGeomTokens->horizontalAperture, aperture.x );
        setFloat( UsdGeomTokens->verticalAperture, aperture.y );
        setFloat( UsdGeomTokens->horizontalApertureOffset, offset.x );
        setFloat( UsdGeomTokens->verticalApertureOffset, offset.y );
        // Only a focal length the camera holds: the host's default is a
        // perspective camera's.
        if( camera->parameters()->member<Tamrel::FloatData>( g_focalLengthParameter ) )
        {
            setFloat( UsdGeomTokens->focalLength,
                      camera->getFocalLength() * camera->getFocalLengthWorldScale() * g_tenthsPerUnit );
        }
    }
    else if( projection == g_perspective )
    {
        // Host units times the world scale are scene units; USD wants tenths
        // of them.
        const float scale = camera->getFocalLengthWorldScale() * g_tenthsPerUnit;
        const Imath::V2f aperture = camera->getAperture() * scale;
        const Imath::V2f offset = camera->getApertureOffset() * scale;
        set( UsdGeomTokens->projection, SdfValueTypeNames->Token, VtValue( UsdGeomTokens->perspective ) );
        setFloat( UsdGeomTokens->focalLength, camera->getFocalLength() * scale );
        setFloat( UsdGeomTokens->horizontalAperture, aperture.x );
        setFloat( UsdGeomTokens->verticalAperture, aperture.y );
        setFloat( UsdGeomTokens->horizontalApertureOffset, offset.x );
        setFloat( UsdGeomTokens->verticalApertureOffset, offset.y );
    }
    else
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Unsupported projection \"%1%\" writing \"%2%\" at time %3%" ) % projection %
                         target.path().GetString() % secondsText( target.timeCodesPerSecond(), time ) );
    }

    const Imath::V2f clippingPlanes = camera->getClippingPlanes();
    set( UsdGeomTokens->clippingRange, SdfValueTypeNames->Float2,
         VtValue( GfVec2f( clippingPlanes.x, clippingPlanes.y ) ) );
    setFloat( UsdGeomTokens->fStop, camera->getFStop() );
    setFloat( UsdGeomTokens->focusDistance, camera->getFocusDistance() );
    const Imath::V2f shutter = camera->getShutter();
    set( UsdGeomTokens->shutterOpen, SdfValueTypeNames->Double, VtValue( double( shutter.x ) ) );
    set( UsdGeomTokens->shutterClose, SdfValueTypeNames->Double, VtValue( double( shutter.y ) ) );
    writeUSDParameters( camera, target, time );

    return true;
}

bool cameraMightBeTimeVarying( UsdGeomCamera &camera )
{
    return camera.GetProjectionAttr().ValueMightBeTimeVarying() ||
           camera.GetHorizontalApertureAttr().ValueMightBeTimeVarying() ||
           camera.GetVerticalApertureAttr().ValueMightBeTimeVarying() ||
           camera.GetHorizontalApertureOffsetAttr().ValueMightBeTimeVarying() ||
           camera.GetVerticalApertureOffsetAttr().ValueMightBeTimeVarying() ||
           camera.GetFocalLengthAttr().ValueMightBeTimeVarying() ||
           camera.GetClippingRangeAttr().ValueMightBeTimeVarying() || camera.GetFStopAttr().ValueMightBeTimeVarying() ||
           camera.GetFocusDistanceAttr().ValueMightBeTimeVarying() ||
           camera.GetShutterOpenAttr().ValueMightBeTimeVarying() ||
           camera.GetShutterCloseAttr().ValueMightBeTimeVarying() ||
           camera.GetExposureAttr().ValueMightBeTimeVarying() ||
           camera.GetClippingPlanesAttr().ValueMightBeTimeVarying();
}

// Built when the library's static objects are initialised. The reader is tied to the USD type name
// "Camera", whereas the writer below is tied to the C++ class of the object being written.
const ObjectAlgo::ReaderDescription<UsdGeomCamera> g_cameraReaderDescription( TfToken( "Camera" ), readCamera,
                                                                              cameraMightBeTimeVarying );
const ObjectAlgo::WriterDescription<TamrelScene::Camera> g_cameraWriterDescription( writeCamera );

} // namespace
