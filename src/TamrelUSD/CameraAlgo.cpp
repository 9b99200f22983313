/*
 * Converts cameras between UsdGeomCamera prims and TamrelScene::Camera objects, one time code per
 * call. Reading builds a new camera from the attributes' resolved values; writing defines a Camera
 * prim through AuthoringAlgo and then authors the values at the time given. In both directions the
 * projection decides how apertures and focal length are scaled, and the two scalings undo each
 * other. The description objects at the end pass the functions to ObjectAlgo together with the
 * types they serve.
 */
#include "TamrelUSD/AuthoringAlgo.h"
#include "TamrelUSD/ObjectAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/CompoundData.h"
#include "Tamrel/Message.h"

#include "TamrelScene/Camera.h"

#include <pxr/base/gf/vec2f.h>
#include <pxr/base/tf/token.h>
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

    // The name is stored before it is judged, so a camera with an unsupported projection still
    // carries the name it had in USD.
    const TfToken projection = readValue<TfToken>( camera.GetProjectionAttr(), time );
    result->setProjection( projection.GetString() );

    const float horizontalAperture = readValue<float>( camera.GetHorizontalApertureAttr(), time );
    const float verticalAperture = readValue<float>( camera.GetVerticalApertureAttr(), time );
    const float horizontalApertureOffset = readValue<float>( camera.GetHorizontalApertureOffsetAttr(), time );
    const float verticalApertureOffset = readValue<float>( camera.GetVerticalApertureOffsetAttr(), time );

    // A USD aperture of 20 tenths becomes 2 scene units. Focal length is not read in this branch,
    // so the camera keeps the one it was constructed with.
    if( projection == UsdGeomTokens->orthographic )
    {
        // The host holds orthographic apertures in scene units.
        result->setAperture( Imath::V2f( horizontalAperture / g_tenthsPerUnit, verticalAperture / g_tenthsPerUnit ) );
        result->setApertureOffset(
            Imath::V2f( horizontalApertureOffset / g_tenthsPerUnit, verticalApertureOffset / g_tenthsPerUnit ) );
    }
    else if( projection == UsdGeomTokens->perspective )
    {
        // The numbers are kept as USD has them and the scale carries the unit: a focal length of
        // 50 stays 50, and 50 * 0.1 gives 5 scene units.
        result->setFocalLengthWorldScale( g_usdWorldScale );
        result->setAperture( Imath::V2f( horizontalAperture, verticalAperture ) );
        result->setApertureOffset( Imath::V2f( horizontalApertureOffset, verticalApertureOffset ) );
        result->setFocalLength( readValue<float>( camera.GetFocalLengthAttr(), time ) );
    }
    else
    {
        // Only a warning: apertures and focal length keep the new camera's own values, while
        // clipping, focus and shutter are still read below.
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Unsupported projection \"%1%\" reading \"%2%\" at time %3%" ) %
                         projection.GetString() % camera.GetPath().GetString() %
                         secondsText( camera.GetPrim().GetStage()->GetTimeCodesPerSecond(), time ) );
    }

    const GfVec2f clippingRange = readValue<GfVec2f>( camera.GetClippingRangeAttr(), time );
    result->setClippingPlanes( Imath::V2f( clippingRange[0], clippingRange[1] ) );

    result->setFStop( readValue<float>( camera.GetFStopAttr(), time ) );
    result->setFocusDistance( readValue<float>( camera.GetFocusDistanceAttr(), time ) );

    // Read as double because Get() does not convert between types; asking for a float here would
    // fail and leave zero.
    const double shutterOpen = readValue<double>( camera.GetShutterOpenAttr(), time );
    const double shutterClose = readValue<double>( camera.GetShutterCloseAttr(), time );
    result->setShutter( Imath::V2f( float( shutterOpen ), float( shutterClose ) ) );

    return result;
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
    // The parameter is a float on purpose: setValue() compares exact types, and a double held in
    // the VtValue would be refused for a Float attribute.
    const auto setFloat = [&set]( const TfToken &name, float value )
    { set( name, SdfValueTypeNames->Float, VtValue( value ) ); };

    const std::string projection = camera->getProjection();
    if( projection == g_orthographic )
    {
        // Undoes the division in readCamera(): 2 scene units go out as 20 tenths. The world scale
        // plays no part in this projection.
        const Imath::V2f aperture = camera->getAperture() * g_tenthsPerUnit;
        const Imath::V2f offset = camera->getApertureOffset() * g_tenthsPerUnit;
        set( UsdGeomTokens->projection, SdfValueTypeNames->Token, VtValue( UsdGeomTokens->orthographic ) );
        setFloat( UsdGeomTokens->horizontalAperture, aperture.x );
        setFloat( UsdGeomTokens->verticalAperture, aperture.y );
        setFloat( UsdGeomTokens->horizontalApertureOffset, offset.x );
        setFloat( UsdGeomTokens->verticalApertureOffset, offset.y );
    }
    else if( projection == g_perspective )
    {
        // Host units times the world scale are scene units; USD wants tenths
        // of them.
        const float scale = camera->getFocalLengthWorldScale() * g_tenthsPerUnit;
        // A camera that came from USD has world scale 0.1, so scale is 1 and a focal length of 50
        // goes back as 50. With a world scale of 0.001, scale is 0.01, and 35 goes out as 0.35
        // tenths, which is 0.035 scene units.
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
        // The prim is already defined by now and gets the remaining values below, but no
        // projection, aperture or focal length is authored. The rate comes from the target because
        // it may be a bare layer with no stage to ask.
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

    // True says that the prim was defined. The results of the single attribute writes are not
    // gathered, so a refused value shows only through the error it raised.
    return true;
}

// These are the same attributes that readCamera() reads, and the two must be kept in step: one
// read there but not listed here could be animated while the camera is reported as static. The
// answer errs on the side of true, since USD may say so for samples that are all equal.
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
           camera.GetShutterCloseAttr().ValueMightBeTimeVarying();
}

// Built when the library's static objects are initialised. The reader is tied to the USD type name
// "Camera", whereas the writer below is tied to the C++ class of the object being written.
const ObjectAlgo::ReaderDescription<UsdGeomCamera> g_cameraReaderDescription( TfToken( "Camera" ), readCamera,
                                                                              cameraMightBeTimeVarying );
const ObjectAlgo::WriterDescription<TamrelScene::Camera> g_cameraWriterDescription( writeCamera );

} // namespace
