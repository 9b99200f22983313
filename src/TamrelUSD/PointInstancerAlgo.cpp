#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/ObjectAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/PrimitiveVariable.h"

#include <pxr/base/tf/stringUtils.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/relationship.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/pointInstancer.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <boost/format.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using TamrelScene::PrimitiveVariable;

namespace
{

const char *const g_context = "USDScene";

// One per-instance attribute as read: its host name and data.
struct PerInstance
{
    const char *name;
    Tamrel::DataPtr data;
};

// The instances USD draws at `time`, as indices into the per-instance
// arrays: those its mask (invisible and inactive ids) lets through, with a
// position and a prototype index within the prototypes. `numDamaged`
// counts those left out for their position or prototype index.
std::vector<int> keptInstances( const UsdGeomPointInstancer &pointInstancer, UsdTimeCode time,
                                const VtIntArray &protoIndices, bool hasProtoIndices, size_t numInstances,
                                size_t numPositions, const VtInt64Array *ids, size_t numPrototypes, size_t &numDamaged )
{
    const std::vector<bool> mask = pointInstancer.ComputeMaskAtTime( time, ids );
    std::vector<int> kept;
    kept.reserve( numInstances );
    numDamaged = 0;
    for( size_t i = 0; i < numInstances; ++i )
    {
        if( i >= numPositions ||
            ( hasProtoIndices && ( protoIndices[i] < 0 || static_cast<size_t>( protoIndices[i] ) >= numPrototypes ) ) )
        {
            ++numDamaged;
            continue;
        }
        if( !mask.empty() && !mask[i] )
        {
            continue;
        }
        kept.push_back( static_cast<int>( i ) );
    }
    return kept;
}

Tamrel::ObjectPtr readPointInstancer( UsdGeomPointInstancer &pointInstancer, UsdTimeCode time,
                                      const Tamrel::Canceller *canceller )
{
    VtVec3fArray positions;
    pointInstancer.GetPositionsAttr().Get( &positions, time );

    Tamrel::Canceller::check( canceller );

    // The prototype indices say how many instances there are; without them,
    // the positions do.
    VtIntArray protoIndices;
    const bool hasProtoIndices = pointInstancer.GetProtoIndicesAttr().Get( &protoIndices, time );
    const size_t numInstances = hasProtoIndices ? protoIndices.size() : positions.size();

    // USD prefers single-precision orientations where they are authored.
    UsdAttribute orientations;
    pointInstancer.UsesOrientationsf( &orientations );

    // The per-instance values, under the names host instancers look for.
    const std::pair<UsdAttribute, const char *> attributes[] = {
        { pointInstancer.GetProtoIndicesAttr(), "prototypeIndex" },
        { pointInstancer.GetIdsAttr(), "instanceId" },
        { orientations, "orientation" },
        { pointInstancer.GetScalesAttr(), "scale" },
        { pointInstancer.GetVelocitiesAttr(), "velocity" },
        { pointInstancer.GetAngularVelocitiesAttr(), "angularVelocity" },
    };
    std::vector<PerInstance> perInstance;
    // Values for another number of instances are ignored by USD (it places
    // the instances without them), and so are left out here.
    std::vector<std::string> ignored;
    bool idsIgnored = false;
    for( const auto &[attribute, name] : attributes )
    {
        Tamrel::DataPtr data = DataAlgo::fromUSD( attribute, time, true );
        if( !data )
        {
            continue;
        }
        Tamrel::Canceller::check( canceller );
        if( DataAlgo::size( data.get() ) != numInstances )
        {
            ignored.push_back( attribute.GetName().GetString() );
            idsIgnored = idsIgnored || attribute.GetName() == UsdGeomTokens->ids;
            continue;
        }
        perInstance.push_back( { name, std::move( data ) } );
    }

    Tamrel::Canceller::check( canceller );
    // Forwarded targets: prototypes reached through relationships that
    // point at other relationships are resolved by USD.
    SdfPathVector targets;
    pointInstancer.GetPrototypesRel().GetForwardedTargets( &targets );

    // Ids that do not fit the instances cannot say which are masked: the
    // instances' own numbers stand in for them, as they do when there are
    // no ids at all.
    VtInt64Array instanceNumbers;
    if( idsIgnored )
    {
        instanceNumbers.resize( numInstances );
        for( size_t i = 0; i < numInstances; ++i )
        {
            instanceNumbers[i] = static_cast<int64_t>( i );
        }
    }
    size_t numDamaged = 0;
    const std::vector<int> kept =
        keptInstances( pointInstancer, time, protoIndices, hasProtoIndices, numInstances, positions.size(),
                       idsIgnored ? &instanceNumbers : nullptr, targets.size(), numDamaged );
    if( numDamaged || !ignored.empty() || positions.size() > numInstances )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Point instancer \"%1%\" has %2% instances: %3% left out for a missing position or "
                                    "a prototype index outside its %4% prototypes, %5% positions, values ignored "
                                    "for another number of instances: [%6%]" ) %
                         pointInstancer.GetPath().GetString() % numInstances % numDamaged % targets.size() %
                         positions.size() % TfStringJoin( ignored, ", " ) );
    }

    // The values of the kept instances, as USD's ApplyMaskToArray leaves
    // them: the host's own expansion through the kept instances' indices.
    Tamrel::IntVectorDataPtr keptData;
    const auto keep = [&]( const Tamrel::DataPtr &data ) -> Tamrel::DataPtr
    {
        if( kept.size() == DataAlgo::size( data.get() ) )
        {
            return data;
        }
        if( !keptData )
        {
            keptData = new Tamrel::IntVectorData( kept );
        }
        return PrimitiveVariable( PrimitiveVariable::Vertex, data, keptData ).expandedData();
    };

    Tamrel::V3fVectorDataPtr points = DataAlgo::fromUSD( positions );
    points->setInterpretation( Tamrel::GeometricData::Point );
    TamrelScene::PointsPrimitivePtr result =
        new TamrelScene::PointsPrimitive( Tamrel::runTimeCast<Tamrel::V3fVectorData>( keep( points ) ) );
    for( const PerInstance &values : perInstance )
    {
        Tamrel::Canceller::check( canceller );
        result->variables[values.name] = PrimitiveVariable( PrimitiveVariable::Vertex, keep( values.data ) );
    }

    Tamrel::Canceller::check( canceller );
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
           pointInstancer.GetOrientationsfAttr().ValueMightBeTimeVarying() ||
           pointInstancer.GetScalesAttr().ValueMightBeTimeVarying() ||
           pointInstancer.GetVelocitiesAttr().ValueMightBeTimeVarying() ||
           pointInstancer.GetAngularVelocitiesAttr().ValueMightBeTimeVarying() ||
           pointInstancer.GetInvisibleIdsAttr().ValueMightBeTimeVarying();
}

// Read only: host points are written as USD points, never as instancers.
const ObjectAlgo::ReaderDescription<UsdGeomPointInstancer>
    g_pointInstancerReaderDescription( TfToken( "PointInstancer" ), readPointInstancer,
                                       pointInstancerMightBeTimeVarying );

} // namespace
