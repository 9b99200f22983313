// The transforms and bounds of the USD scene's locations.

#include "TamrelUSD/USDScene.h"

#include "SkinningAlgo.h"
#include "TransformOps.h"
#include "USDSceneAttributes.h"
#include "USDSceneIO.h"
#include "USDSceneWriting.h"
#include "UsdErrors.h"

#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/errorMark.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usdGeom/boundable.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/pointBased.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xformCache.h>
#include <pxr/usd/usdGeom/xformable.h>

#include <Imath/ImathBox.h>
#include <Imath/ImathMatrix.h>

#include <boost/format.hpp>

#include <string>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using namespace TamrelUSD::USDSceneAttributes;
using namespace TamrelUSD::USDSceneWriting;
using TamrelUSD::TransformOps::toGf;
using TamrelUSD::TransformOps::toImath;

namespace
{

const char *const g_context = "USDScene";

// Turns a Z-up scene to Y up: (x, y, z) maps to (y, z, x).
const GfMatrix4d &upAxisCorrection()
{
    static const GfMatrix4d b( 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1 );
    return b;
}

// A mesh is bounded by its points, by the function USD registers for
// point-based prims, which meshes take (they register none of their own),
// called here without USD's registry of extent functions: its lock is taken
// by every call, and threads reading many meshes at once queue on it (eight
// readers spent most of their time waiting there).
bool isMesh( const UsdPrim &prim )
{
    static const TfType g_meshType = TfType::Find<UsdGeomMesh>();
    return prim.GetPrimTypeInfo().GetSchemaType() == g_meshType;
}

bool meshExtent( const UsdPrim &prim, UsdTimeCode time, VtArray<GfVec3f> &extent )
{
    VtArray<GfVec3f> points;
    return UsdGeomMesh( prim ).GetPointsAttr().Get( &points, time ) &&
           UsdGeomPointBased::ComputeExtent( points, &extent );
}

// Without an authored extent USD bounds a prim by its geometry as it stands
// (what UsdGeomBBoxCache does). The schema's fallback extent, the unit box
// of a Sphere, Cube or Cone, describes the shape at its fallback parameters
// only: a sphere of radius 2 is not bounded by it. Geometry USD cannot
// bound (a skeleton whose animation leaves joints without transforms) has
// no bound, with a warning saying why in USD's words; USD's errors do not
// fail the reading of the rest of the file.
bool computeExtent( const UsdGeomBoundable &boundable, UsdTimeCode time, VtArray<GfVec3f> &extent )
{
    TfErrorMark errors;
    const bool computed = isMesh( boundable.GetPrim() )
                              ? meshExtent( boundable.GetPrim(), time, extent )
                              : UsdGeomBoundable::ComputeExtentFromPlugins( boundable, time, &extent );
    if( errors.IsClean() )
    {
        return computed;
    }
    const std::string reasons = UsdErrors::takeReasons( errors );
    Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                 boost::format( "\"%1%\" has no bound: USD cannot compute its extent (%2%)" ) %
                     boundable.GetPath().GetString() % reasons );
    return false;
}

// USD computes a transform some op of which holds a value of another type
// than the op's (a float in a rotateXYZ) with that op as the identity,
// after posting an error: the transform read is the one USD computes, and
// its error a warning quoting USD's reason, so that one bad op fails no
// read of the rest of the file.
template<typename Compute>
GfMatrix4d computeTransform( const UsdPrim &prim, Compute &&compute )
{
    TfErrorMark errors;
    const GfMatrix4d transform = compute();
    if( errors.IsClean() )
    {
        return transform;
    }
    const std::string reasons = UsdErrors::takeReasons( errors );
    Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                 boost::format( "\"%1%\" has a transform op USD cannot apply, read as USD computes it (%2%)" ) %
                     prim.GetPath().GetString() % reasons );
    return transform;
}

} // namespace

bool USDScene::hasBound() const
{
    if( const USDScenePtr view = readingView() )
    {
        return view->hasBound();
    }
    const UsdGeomBoundable boundable( location->prim );
    return boundable && boundable.GetExtentAttr();
}

Imath::Box3d USDScene::readBound( double time ) const
{
    if( const USDScenePtr view = readingView() )
    {
        return view->readBound( time );
    }
    const UsdGeomBoundable boundable( location->prim );
    if( !boundable )
    {
        return Imath::Box3d();
    }
    const UsdAttribute extentAttr = boundable.GetExtentAttr();
    if( !extentAttr )
    {
        return Imath::Box3d();
    }
    VtArray<GfVec3f> extent;
    const UsdTimeCode code = timeCode( time );
    // A prim deformed by a skeleton is where its skinned points are, as the
    // host reads them at the time: its authored extent, or the one USD
    // computes from its points as authored, is its rest pose's.
    const UsdGeomPointBased pointBased( location->prim );
    const bool deformed = pointBased && SkinningAlgo::computeDeformedExtent( pointBased, code, extent );
    if( !deformed )
    {
        if( hasAuthoredValue( extentAttr ) )
        {
            extentAttr.Get( &extent, code );
        }
        else if( !computeExtent( boundable, code, extent ) )
        {
            return Imath::Box3d();
        }
    }
    // USD bounds geometry with no points by an inverted box.
    if( extent.size() != 2 ||
        !( extent[0][0] <= extent[1][0] && extent[0][1] <= extent[1][1] && extent[0][2] <= extent[1][2] ) )
    {
        return Imath::Box3d();
    }
    return Imath::Box3d( Imath::V3d( extent[0][0], extent[0][1], extent[0][2] ),
                         Imath::V3d( extent[1][0], extent[1][1], extent[1][2] ) );
}

void USDScene::writeBound( const Imath::Box3d &bound, double time )
{
    const UsdTimeCode code = timeCode( time );
    authorLocation( *io, *location,
                    [&]( const auto &author )
                    {
                        if( !author.template isA<UsdGeomBoundable>() )
                        {
                            return;
                        }
                        VtArray<GfVec3f> extent( 2 );
                        extent[0] = GfVec3f( static_cast<float>( bound.min.x ), static_cast<float>( bound.min.y ),
                                             static_cast<float>( bound.min.z ) );
                        extent[1] = GfVec3f( static_cast<float>( bound.max.x ), static_cast<float>( bound.max.y ),
                                             static_cast<float>( bound.max.z ) );
                        author.set( author.create( UsdGeomTokens->extent, SdfValueTypeNames->Float3Array ),
                                    VtValue( extent ), code );
                    } );
}

Tamrel::DataPtr USDScene::readTransform( double time ) const
{
    return new Tamrel::M44dData( readTransformAsMatrix( time ) );
}

bool USDScene::isTurnedToYUp() const
{
    // A top-level prim's path has one element, instance proxies' included:
    // telling so costs less than making the parent prim.
    return location->prim.GetPath().GetPathElementCount() == 1 && io->isZUp();
}

Imath::M44d USDScene::readTransformAsMatrix( double time ) const
{
    if( const USDScenePtr view = readingView() )
    {
        return view->readTransformAsMatrix( time );
    }
    const UsdPrim &prim = location->prim;
    // Every top-level location of a Z-up stage is turned, transformable or
    // not (a Scope, an untyped prim), so that the whole scene stands upright;
    // deeper prims are turned with their top-level ancestor.
    const bool turn = isTurnedToYUp();
    const UsdGeomXformable xformable( prim );
    GfMatrix4d transform( 1.0 );
    if( xformable )
    {
        const UsdTimeCode code = timeCode( time );
        bool resetsXformStack = false;
        transform = computeTransform( prim,
                                      [&]
                                      {
                                          GfMatrix4d local( 1.0 );
                                          xformable.GetLocalTransformation( &local, &resetsXformStack, code );
                                          return local;
                                      } );
        if( resetsXformStack && !prim.GetParent().IsPseudoRoot() )
        {
            // The prim sits where its own operations put it in USD's world,
            // whatever its ancestors do: its host transform is its world
            // transform relative to its parent's. On a Z-up stage both world
            // transforms take the same turn on the right, which cancels.
            const GfMatrix4d parentToWorld =
                computeTransform( prim.GetParent(), [&]
                                  { return UsdGeomXformCache( code ).GetLocalToWorldTransform( prim.GetParent() ); } );
            double determinant = 0.0;
            const GfMatrix4d worldToParent = parentToWorld.GetInverse( &determinant );
            if( determinant == 0.0 )
            {
                Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                             boost::format( "\"%1%\" resets the transform stack below a parent that scales to "
                                            "nothing: read relative to the parent" ) %
                                 prim.GetPath().GetAsString() );
                return toImath( transform );
            }
            return toImath( transform * worldToParent );
        }
    }
    if( turn )
    {
        transform = transform * upAxisCorrection();
    }
    return toImath( transform );
}

void USDScene::writeTransform( const Tamrel::Data *transform, double time )
{
    const Tamrel::M44dData *matrix = Tamrel::runTimeCast<const Tamrel::M44dData>( transform );
    if( !matrix )
    {
        return;
    }
    const UsdTimeCode code = timeCode( time );
    authorLocation( *io, *location,
                    [&]( const auto &author )
                    {
                        if( author.template isA<UsdGeomXformable>() )
                        {
                            author.setMatrixTransform( toGf( matrix->readable() ), code );
                        }
                    } );
}
