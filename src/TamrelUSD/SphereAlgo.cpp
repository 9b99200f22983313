/*
 * Converts spheres between USD and the host, both ways, and tells whether a USD sphere may change
 * over time. The two description objects at the end hand these functions to ObjectAlgo as they are
 * constructed, during static initialisation. The radius is a double in USD and a float in the
 * host, and other data travels as primitive variables through PrimitiveAlgo.
 */
#include "TamrelUSD/AuthoringAlgo.h"
#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/PrimitiveAlgo.h"

#include "Tamrel/Canceller.h"

#include "TamrelScene/SpherePrimitive.h"

#include <pxr/base/tf/token.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/gprim.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/sphere.h>
#include <pxr/usd/usdGeom/tokens.h>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;

namespace
{

const TfToken g_sphereType( "Sphere" );

Tamrel::ObjectPtr readSphere( UsdGeomSphere &sphere, UsdTimeCode time, const Tamrel::Canceller *canceller )
{
    // USD's own fallback, kept when the radius is blocked.
    double radius = 1.0;
    sphere.GetRadiusAttr().Get( &radius, time );

    // USD spheres are always whole: the host's cut and sweep stay at their
    // full extent.
    TamrelScene::SpherePrimitivePtr result = new TamrelScene::SpherePrimitive( float( radius ), -1.0f, 1.0f, 360.0f );
    PrimitiveAlgo::readPrimitiveVariables( UsdGeomPrimvarsAPI( sphere.GetPrim() ), time, result.get(), canceller );
    // Has to follow the reading, since it works on the variables already stored in the result.
    PrimitiveAlgo::removeVariablesOfTheWrongSize( sphere.GetPrim(), result.get() );
    return result;
}

bool writeSphere( const TamrelScene::SpherePrimitive *sphere, const AuthoringAlgo::PrimTarget &target,
                  UsdTimeCode time )
{
    // The prim must exist before the radius and the variables are authored on it, so a failure
    // here ends the write.
    if( !AuthoringAlgo::definePrim( target, g_sphereType ) )
    {
        // USD has said why (an invalid path or an expired stage).
        return false;
    }

    // zMin, zMax and thetaMax have no USD counterpart and are not written.
    AuthoringAlgo::setAttribute( target, UsdGeomTokens->radius, SdfValueTypeNames->Double,
                                 VtValue( double( sphere->radius() ) ), time );

    // Built from the whole variable map before the loop, which then only looks names up.
    const PrimitiveAlgo::VariableNames variableNames( sphere->variables, target );
    for( const auto &[name, variable] : sphere->variables )
    {
        PrimitiveAlgo::writePrimitiveVariable( variableNames( name ), variable, target,
                                               PrimitiveAlgo::Rules::GeometricPrim, time );
    }
    return true;
}

// Errs towards true, as USD may report a possible change where the values turn out equal. The
// primitive variables are asked only when the radius cannot vary.
bool sphereMightBeTimeVarying( UsdGeomSphere &sphere )
{
    return sphere.GetRadiusAttr().ValueMightBeTimeVarying() ||
           PrimitiveAlgo::primitiveVariablesMightBeTimeVarying( UsdGeomPrimvarsAPI( sphere.GetPrim() ) );
}

const ObjectAlgo::ReaderDescription<UsdGeomSphere> g_sphereReaderDescription( TfToken( "Sphere" ), readSphere,
                                                                              sphereMightBeTimeVarying );
const ObjectAlgo::WriterDescription<TamrelScene::SpherePrimitive> g_sphereWriterDescription( writeSphere );

} // namespace
