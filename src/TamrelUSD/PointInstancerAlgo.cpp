#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/ObjectAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/PrimitiveVariable.h"

#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/relationship.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/pointInstancer.h>

#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using TamrelScene::PrimitiveVariable;

namespace
{

Tamrel::ObjectPtr readPointInstancer( UsdGeomPointInstancer &pointInstancer, UsdTimeCode time,
                                      const Tamrel::Canceller *canceller )
{
    VtVec3fArray positions;
    pointInstancer.GetPositionsAttr().Get( &positions, time );

    Tamrel::Canceller::check( canceller );
    Tamrel::V3fVectorDataPtr points = DataAlgo::fromUSD( positions );
    points->setInterpretation( Tamrel::GeometricData::Point );
    TamrelScene::PointsPrimitivePtr result = new TamrelScene::PointsPrimitive( points );

    // The per-instance values, under the names host instancers look for.
    const std::pair<UsdAttribute, const char *> perInstance[] = {
        { pointInstancer.GetProtoIndicesAttr(), "prototypeIndex" },
        { pointInstancer.GetIdsAttr(), "instanceId" },
        { pointInstancer.GetOrientationsAttr(), "orientation" },
        { pointInstancer.GetScalesAttr(), "scale" },
        { pointInstancer.GetVelocitiesAttr(), "velocity" },
        { pointInstancer.GetAngularVelocitiesAttr(), "angularVelocity" },
    };
    for( const auto &[attribute, name] : perInstance )
    {
        Tamrel::DataPtr data = DataAlgo::fromUSD( attribute, time, true );
        if( !data )
        {
            continue;
        }
        Tamrel::Canceller::check( canceller );
        result->variables[name] = PrimitiveVariable( PrimitiveVariable::Vertex, data );
    }

    Tamrel::Canceller::check( canceller );
    // Forwarded targets: prototypes reached through relationships that
    // point at other relationships are resolved by USD.
    SdfPathVector targets;
    pointInstancer.GetPrototypesRel().GetForwardedTargets( &targets );
    Tamrel::StringVectorDataPtr prototypeRoots = new Tamrel::StringVectorData;
    std::vector<std::string> &roots = prototypeRoots->writable();
    roots.reserve( targets.size() );
    for( const SdfPath &target : targets )
    {
        roots.push_back( target.GetString() );
    }
    result->variables["prototypeRoots"] = PrimitiveVariable( PrimitiveVariable::Constant, prototypeRoots );

    return result;
}

bool pointInstancerMightBeTimeVarying( UsdGeomPointInstancer &pointInstancer )
{
    return pointInstancer.GetPositionsAttr().ValueMightBeTimeVarying() ||
           pointInstancer.GetProtoIndicesAttr().ValueMightBeTimeVarying() ||
           pointInstancer.GetIdsAttr().ValueMightBeTimeVarying() ||
           pointInstancer.GetOrientationsAttr().ValueMightBeTimeVarying() ||
           pointInstancer.GetScalesAttr().ValueMightBeTimeVarying() ||
           pointInstancer.GetVelocitiesAttr().ValueMightBeTimeVarying() ||
           pointInstancer.GetAngularVelocitiesAttr().ValueMightBeTimeVarying();
}

// Read only: host points are written as USD points, never as instancers.
const ObjectAlgo::ReaderDescription<UsdGeomPointInstancer>
    g_pointInstancerReaderDescription( TfToken( "PointInstancer" ), readPointInstancer,
                                       pointInstancerMightBeTimeVarying );

} // namespace
