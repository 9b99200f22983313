#include "PointInstancerAlgo.h"

#include "Ids.h"
#include "TamrelUSD/AuthoringAlgo.h"
#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/PrimitiveAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/PrimitiveVariable.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/quatd.h>
#include <pxr/base/gf/quatf.h>
#include <pxr/base/gf/quath.h>
#include <pxr/base/gf/vec3d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/relationship.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/pointInstancer.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <boost/format.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using TamrelScene::PrimitiveVariable;

namespace
{

const char *const g_context = "USDScene";

const char *const g_orientationName = "orientation";
const char *const g_scaleName = "scale";
const char *const g_instanceIdName = "instanceId";
const char *const g_prototypeIndexName = "prototypeIndex";
const char *const g_prototypeRootsName = "prototypeRoots";
const char *const g_velocityName = "velocity";
const char *const g_angularVelocityName = "angularVelocity";
const TfToken g_pointInstancerType( "PointInstancer" );

// One per-instance attribute as read: its host name and data.
struct PerInstance
{
    const char *name;
    Tamrel::DataPtr data;
};

//////////////////////////////////////////////////////////////////////////
// Placement between samples
//////////////////////////////////////////////////////////////////////////

// Orientations of either precision, as single-precision quaternions (half
// precision widens exactly, so USD's transforms of them are the same).
VtQuatfArray quatfArray( const VtValue &value )
{
    if( value.IsHolding<VtQuatfArray>() )
    {
        return value.UncheckedGet<VtQuatfArray>();
    }
    VtQuatfArray result;
    if( value.IsHolding<VtQuathArray>() )
    {
        const VtQuathArray &halves = value.UncheckedGet<VtQuathArray>();
        result.assign( halves.begin(), halves.end() );
    }
    return result;
}

// An attribute's value read at `time`, and at the sample USD holds between
// samples (the one at or before `time`), as the arrays `T` makes of it.
template<typename T, typename Read>
std::pair<T, T> atTimeAndHeld( const UsdAttribute &attribute, UsdTimeCode time, Read read )
{
    VtValue at;
    VtValue held;
    attribute.Get( &at, time );
    double lower = 0.0;
    double upper = 0.0;
    bool hasSamples = false;
    if( attribute && attribute.GetBracketingTimeSamples( time.GetValue(), &lower, &upper, &hasSamples ) )
    {
        attribute.Get( &held, hasSamples ? UsdTimeCode( lower ) : UsdTimeCode::Default() );
    }
    return { read( at ), read( held ) };
}

bool fitsOrEmpty( size_t size, size_t numInstances )
{
    return size == 0 || size == numInstances;
}

// Whether the 3x3 parts of two instance transforms agree, to the rounding
// of single-precision values.
bool sameRotationAndScale( const GfMatrix4d &a, const GfMatrix4d &b )
{
    for( int row = 0; row < 3; ++row )
    {
        for( int column = 0; column < 3; ++column )
        {
            const double x = a[row][column];
            const double y = b[row][column];
            if( std::abs( x - y ) > 1e-5 * std::max( 1.0, std::max( std::abs( x ), std::abs( y ) ) ) )
            {
                return false;
            }
        }
    }
    return true;
}

// The orientation of an instance transform of `scale`: its rotation, with
// the sign of `near` (the same rotation either way, but quaternions of
// opposite signs interpolate the long way round between samples).
GfQuatf orientationOf( const GfMatrix4d &transform, const GfVec3f &scale, const GfQuatf &near )
{
    GfMatrix4d rotation( 1.0 );
    for( int row = 0; row < 3; ++row )
    {
        for( int column = 0; column < 3; ++column )
        {
            rotation[row][column] = transform[row][column] / scale[row];
        }
    }
    GfQuatf result( rotation.ExtractRotationQuat().GetNormalized() );
    if( GfDot( result, near ) < 0.0f )
    {
        result = -result;
    }
    return result;
}

// The positions, orientations and scales the instance transforms USD
// computes at `time` are made of (ComputeInstanceTransformsAtTime): between
// samples USD moves the positions of the sample it holds by the velocities
// (and accelerations), turns its orientations by the angular velocities and
// holds its scales, where those come with the positions' and orientations'
// samples, and interpolates all three otherwise. The translations of USD's
// transforms are the positions exactly. Orientations and scales are the
// authored values USD used where those make its transforms (so values
// between samples keep their bits), and, turned by angular velocities, the
// rotation of its transforms. False, leaving the values as read, where USD
// places nothing (no prototype indices, positions for another number of
// instances) or where no velocity is authored, as USD's transforms are then
// made of the values as read.
bool placeAsUSD( const UsdGeomPointInstancer &pointInstancer, UsdTimeCode time, const UsdAttribute &orientationsAttr,
                 const VtIntArray &protoIndices, VtVec3fArray &positions, VtQuatfArray &orientations,
                 VtVec3fArray &scales )
{
    if( time.IsDefault() ||
        ( !pointInstancer.GetVelocitiesAttr().HasValue() && !pointInstancer.GetAngularVelocitiesAttr().HasValue() ) )
    {
        return false;
    }
    const size_t numInstances = protoIndices.size();
    const auto vec3fArray = []( const VtValue &value )
    { return value.IsHolding<VtVec3fArray>() ? value.UncheckedGet<VtVec3fArray>() : VtVec3fArray(); };
    const auto [scalesAt, scalesHeld] = atTimeAndHeld<VtVec3fArray>( pointInstancer.GetScalesAttr(), time, vec3fArray );
    const auto [orientationsAt, orientationsHeld] = atTimeAndHeld<VtQuatfArray>( orientationsAttr, time, quatfArray );
    // USD indexes scales and orientations of another length by the
    // instances all the same, reading past them: such instancers are left
    // as read (with the warning that names what is ignored).
    if( !fitsOrEmpty( scalesAt.size(), numInstances ) || !fitsOrEmpty( scalesHeld.size(), numInstances ) ||
        !fitsOrEmpty( orientationsAt.size(), numInstances ) || !fitsOrEmpty( orientationsHeld.size(), numInstances ) )
    {
        return false;
    }

    VtMatrix4dArray transforms;
    if( !pointInstancer.ComputeInstanceTransformsAtTime(
            &transforms, time, time, UsdGeomPointInstancer::ExcludeProtoXform, UsdGeomPointInstancer::IgnoreMask ) ||
        transforms.size() != numInstances )
    {
        return false;
    }

    positions.resize( numInstances );
    for( size_t i = 0; i < numInstances; ++i )
    {
        positions[i] = GfVec3f( transforms[i].ExtractTranslation() );
    }

    // Which authored values make USD's transforms: USD's own arithmetic on
    // them, compared.
    UsdStageWeakPtr stage = pointInstancer.GetPrim().GetStage();
    const auto makeTransforms = [&]( const VtVec3fArray &candidateScales, const VtQuatfArray &candidateOrientations )
    {
        VtMatrix4dArray candidate;
        UsdGeomPointInstancer::ComputeInstanceTransformsAtTime(
            &candidate, stage, time, protoIndices, positions, VtVec3fArray(), time, VtVec3fArray(), candidateScales,
            candidateOrientations, VtVec3fArray(), time, SdfPathVector(), std::vector<bool>() );
        if( candidate.size() != numInstances )
        {
            return false;
        }
        for( size_t i = 0; i < numInstances; ++i )
        {
            if( !sameRotationAndScale( candidate[i], transforms[i] ) )
            {
                return false;
            }
        }
        return true;
    };
    if( makeTransforms( scalesAt, orientationsAt ) )
    {
        scales = scalesAt;
        orientations = orientationsAt;
        return true;
    }
    scales = scalesHeld;
    if( makeTransforms( scalesHeld, orientationsHeld ) )
    {
        orientations = orientationsHeld;
        return true;
    }
    // Turned by the angular velocities: the rotations of USD's transforms,
    // with the held scales taken out.
    orientations.resize( numInstances );
    for( size_t i = 0; i < numInstances; ++i )
    {
        const GfVec3f scale = scales.empty() ? GfVec3f( 1.0f ) : scales[i];
        const GfQuatf near = orientationsHeld.empty() ? GfQuatf::GetIdentity() : orientationsHeld[i];
        orientations[i] = scale[0] != 0.0f && scale[1] != 0.0f && scale[2] != 0.0f
                              ? orientationOf( transforms[i], scale, near )
                              : near;
    }
    return true;
}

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
        { pointInstancer.GetProtoIndicesAttr(), g_prototypeIndexName },
        { pointInstancer.GetIdsAttr(), g_instanceIdName },
        { orientations, g_orientationName },
        { pointInstancer.GetScalesAttr(), g_scaleName },
        { pointInstancer.GetVelocitiesAttr(), g_velocityName },
        { pointInstancer.GetAngularVelocitiesAttr(), g_angularVelocityName },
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
        if( const auto *ints = Tamrel::runTimeCast<const Tamrel::IntVectorData>( data.get() );
            ints && attribute.GetName() == UsdGeomTokens->ids )
        {
            // Ids authored as int[] (OpenUSD's own test files have them) are
            // ids all the same, in the schema's 64 bits.
            data = new Tamrel::Int64VectorData(
                std::vector<std::int64_t>( ints->readable().begin(), ints->readable().end() ) );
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

    // The instancer's own primvars (and the constant ones it inherits), as
    // the points reader reads a prim's: a colour per instance, say. Those
    // per instance for another number of instances are ignored, as the
    // values above are.
    TamrelScene::PointsPrimitivePtr primvars = new TamrelScene::PointsPrimitive( 0 );
    PrimitiveAlgo::readPrimitiveVariables( UsdGeomPrimvarsAPI( pointInstancer ), time, primvars.get(), canceller );
    for( auto it = primvars->variables.begin(); it != primvars->variables.end(); )
    {
        const PrimitiveVariable &variable = it->second;
        const bool perInstance =
            variable.interpolation == PrimitiveVariable::Vertex || variable.interpolation == PrimitiveVariable::Varying;
        const size_t size =
            variable.indices ? variable.indices->readable().size() : DataAlgo::size( variable.data.get() );
        if( variable.interpolation != PrimitiveVariable::Constant && ( !perInstance || size != numInstances ) )
        {
            ignored.push_back( "primvars:" + it->first );
            it = primvars->variables.erase( it );
            continue;
        }
        ++it;
    }

    // Between samples, where velocities move the instances, the positions,
    // orientations and scales are those of USD's instance transforms.
    VtQuatfArray placedOrientations;
    VtVec3fArray placedScales;
    if( hasProtoIndices &&
        placeAsUSD( pointInstancer, time, orientations, protoIndices, positions, placedOrientations, placedScales ) )
    {
        Tamrel::Canceller::check( canceller );
        for( PerInstance &values : perInstance )
        {
            if( std::string_view( values.name ) == g_orientationName && placedOrientations.size() == numInstances )
            {
                values.data = DataAlgo::fromUSD( placedOrientations );
            }
            else if( std::string_view( values.name ) == g_scaleName && placedScales.size() == numInstances )
            {
                values.data = DataAlgo::fromUSD( placedScales );
            }
        }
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
    result->variables[g_prototypeRootsName] = PrimitiveVariable( PrimitiveVariable::Constant, prototypeRoots );

    for( const auto &[name, variable] : primvars->variables )
    {
        if( result->variables.count( name ) )
        {
            continue;
        }
        if( variable.interpolation == PrimitiveVariable::Constant )
        {
            result->variables[name] = variable;
        }
        else if( variable.indices )
        {
            result->variables[name] =
                PrimitiveVariable( variable.interpolation, variable.data,
                                   Tamrel::runTimeCast<Tamrel::IntVectorData>( keep( variable.indices ) ) );
        }
        else
        {
            result->variables[name] = PrimitiveVariable( variable.interpolation, keep( variable.data ) );
        }
    }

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
           pointInstancer.GetInvisibleIdsAttr().ValueMightBeTimeVarying() ||
           PrimitiveAlgo::primitiveVariablesMightBeTimeVarying( UsdGeomPrimvarsAPI( pointInstancer ) );
}

// Host points are written by the points writer, which hands those that are
// a point instancer's over to `PointInstancerAlgo::write`.
const ObjectAlgo::ReaderDescription<UsdGeomPointInstancer>
    g_pointInstancerReaderDescription( TfToken( "PointInstancer" ), readPointInstancer,
                                       pointInstancerMightBeTimeVarying );

//////////////////////////////////////////////////////////////////////////
// Writing
//////////////////////////////////////////////////////////////////////////

// The prototypes' paths a points primitive names, or none when its
// "prototypeRoots" is not a constant list of paths.
bool prototypePaths( const TamrelScene::PointsPrimitive *points, SdfPathVector &paths )
{
    const auto it = points->variables.find( g_prototypeRootsName );
    if( it == points->variables.end() || it->second.interpolation != PrimitiveVariable::Constant )
    {
        return false;
    }
    const auto *roots = Tamrel::runTimeCast<const Tamrel::StringVectorData>( it->second.data.get() );
    if( !roots )
    {
        return false;
    }
    paths.clear();
    for( const std::string &root : roots->readable() )
    {
        const SdfPath path = SdfPath::IsValidPathString( root ) ? SdfPath( root ) : SdfPath();
        if( !path.IsAbsolutePath() || !path.IsPrimPath() )
        {
            return false;
        }
        paths.push_back( path );
    }
    return true;
}

// Quaternions as the schema's orientationsf holds them: single precision
// (USD has no casts between quaternion arrays).
template<typename Quat>
bool appendOrientations( const VtValue &value, VtQuatfArray &orientations )
{
    if( !value.IsHolding<VtArray<Quat>>() )
    {
        return false;
    }
    const VtArray<Quat> &quats = value.UncheckedGet<VtArray<Quat>>();
    orientations.resize( quats.size() );
    std::transform( quats.begin(), quats.end(), orientations.begin(), []( const Quat &q ) { return GfQuatf( q ); } );
    return true;
}

VtValue orientationsValue( const VtValue &value )
{
    if( value.IsHolding<VtQuatfArray>() )
    {
        return value;
    }
    VtQuatfArray orientations;
    if( appendOrientations<GfQuatd>( value, orientations ) || appendOrientations<GfQuath>( value, orientations ) )
    {
        return VtValue::Take( orientations );
    }
    return VtValue();
}

} // namespace

bool PointInstancerAlgo::isInstancer( const TamrelScene::PointsPrimitive *points, const SdfPath &path )
{
    SdfPathVector prototypes;
    if( !points || points->variables.find( g_prototypeIndexName ) == points->variables.end() ||
        !prototypePaths( points, prototypes ) || prototypes.empty() )
    {
        return false;
    }
    return std::all_of( prototypes.begin(), prototypes.end(),
                        [&path]( const SdfPath &prototype )
                        { return prototype != path && prototype.HasPrefix( path ); } );
}

bool PointInstancerAlgo::write( const TamrelScene::PointsPrimitive *points, const AuthoringAlgo::PrimTarget &target,
                                UsdTimeCode time )
{
    if( !AuthoringAlgo::definePrim( target, g_pointInstancerType ) )
    {
        // USD has said why (an invalid path or an expired stage).
        return false;
    }
    struct PerInstanceAttribute
    {
        const char *name;
        TfToken attribute;
        SdfValueTypeName typeName;
    };
    const PerInstanceAttribute attributes[] = {
        { "P", UsdGeomTokens->positions, SdfValueTypeNames->Point3fArray },
        { g_prototypeIndexName, UsdGeomTokens->protoIndices, SdfValueTypeNames->IntArray },
        { g_scaleName, UsdGeomTokens->scales, SdfValueTypeNames->Float3Array },
        { g_velocityName, UsdGeomTokens->velocities, SdfValueTypeNames->Vector3fArray },
        { g_angularVelocityName, UsdGeomTokens->angularVelocities, SdfValueTypeNames->Vector3fArray },
    };
    const PrimitiveAlgo::VariableNames variableNames( points->variables, target );
    for( const auto &[name, variable] : points->variables )
    {
        if( name == g_prototypeRootsName )
        {
            SdfPathVector prototypes;
            prototypePaths( points, prototypes );
            AuthoringAlgo::setTargets( target, AuthoringAlgo::createRelationship( target, UsdGeomTokens->prototypes ),
                                       prototypes );
            continue;
        }
        if( name == g_instanceIdName )
        {
            const VtValue ids = Ids::toUSD( name, variable, g_context );
            if( !ids.IsEmpty() )
            {
                AuthoringAlgo::setAttribute( target, UsdGeomTokens->ids, SdfValueTypeNames->Int64Array, ids, time );
            }
            continue;
        }
        if( name == g_orientationName )
        {
            const VtValue orientations = orientationsValue( PrimitiveAlgo::toUSDExpanded( variable, true ) );
            if( orientations.IsEmpty() )
            {
                Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                             boost::format( "Ignoring \"%1%\" of type %2% on \"%3%\": orientations are quaternions" ) %
                                 name % ( variable.data ? variable.data->typeName() : "no data" ) %
                                 target.path().GetString() );
                continue;
            }
            AuthoringAlgo::setAttribute( target, UsdGeomTokens->orientationsf, SdfValueTypeNames->QuatfArray,
                                         orientations, time );
            continue;
        }
        // A structured binding cannot be captured (C++17).
        const std::string &variableName = name;
        const auto perInstance =
            std::find_if( std::begin( attributes ), std::end( attributes ),
                          [&variableName]( const PerInstanceAttribute &a ) { return variableName == a.name; } );
        if( perInstance != std::end( attributes ) )
        {
            // The schema's single-precision vectors take double or half
            // precision data as USD casts it.
            AuthoringAlgo::setAttributeCast( target, perInstance->attribute, perInstance->typeName,
                                             PrimitiveAlgo::toUSDExpanded( variable, true ), time );
            continue;
        }
        // What else the points hold is the instances' own: primvars, a
        // colour as the display colour.
        PrimitiveAlgo::writePrimitiveVariable( variableNames( name ), variable, target,
                                               PrimitiveAlgo::Rules::GeometricPrim, time );
    }
    return true;
}
