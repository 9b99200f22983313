// Writing the USD scene: what the authors say of values USD refuses, and
// the saving of a file opened for writing when its last location goes, with
// the tags written as collections.

#include "USDSceneWriting.h"

#include "TransformOps.h"
#include "USDSceneIO.h"
#include "USDSceneLocations.h"
#include "USDSceneTags.h"
#include "ValueBits.h"

#include "TamrelUSD/AuthoringAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/Message.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/attributeSpec.h>
#include <pxr/usd/sdf/changeBlock.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/primSpec.h>
#include <pxr/usd/sdf/propertySpec.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/editTarget.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primDefinition.h>
#include <pxr/usd/usd/resolveInfo.h>
#include <pxr/usd/usd/schemaRegistry.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/metrics.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xformOp.h>
#include <pxr/usd/usdGeom/xformable.h>

#include <Imath/ImathMatrix.h>

#include <boost/format.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using namespace TamrelUSD::USDSceneLocations;
using namespace TamrelUSD::USDSceneTags;
using namespace TamrelUSD::USDSceneWriting;
using Tamrel::InternedString;
using Tamrel::PathMatcher;

namespace
{

const char *const g_context = "USDScene";

// The name of the layer's one top-level location, or the empty token when
// it has none or several. Read from the layer's own specs, as it is written.
TfToken onlyTopLevelLocation( const SdfLayerHandle &layer )
{
    const TfTokenVector locations = listedChildSpecs( layer, SdfPath::AbsoluteRootPath() );
    return locations.size() == 1 ? locations.front() : TfToken();
}

//////////////////////////////////////////////////////////////////////////
// Saving a layer as an author would write it
//////////////////////////////////////////////////////////////////////////

bool isIdentity( const VtValue &value )
{
    static const VtValue g_identity( GfMatrix4d( 1.0 ) );
    return ValueBits::identical( value, g_identity );
}

// Removes the transform operation of the prim of `transform` with its op
// order, when the order names that operation alone.
void removeTransform( const SdfLayerHandle &layer, const SdfPath &transform )
{
    static const VtValue g_order( VtTokenArray{ g_transformOpName } );
    const SdfPrimSpecHandle prim = layer->GetPrimAtPath( transform.GetPrimPath() );
    const SdfPath orderPath = transform.GetPrimPath().AppendProperty( UsdGeomTokens->xformOpOrder );
    VtValue order;
    if( !prim || !layer->HasField( orderPath, SdfFieldKeys->Default, &order ) || order != g_order )
    {
        return;
    }
    prim->RemoveProperty( layer->GetPropertyAtPath( transform ) );
    prim->RemoveProperty( layer->GetPropertyAtPath( orderPath ) );
}

// The attributes of the layer's prims that hold time samples, prim by prim
// from the root, each prim's in the order it lists them: what the passes at
// close look at. Walked with a stack of its own (a hierarchy may be deeper
// than a thread's stack allows recursion to go), asking the prims for their
// children's names alone, where a traversal of the layer lists every field
// of every spec to find them.
SdfPathVector sampledAttributes( const SdfLayerHandle &layer )
{
    SdfPathVector result;
    SdfPathVector prims = { SdfPath::AbsoluteRootPath() };
    TfTokenVector names;
    while( !prims.empty() )
    {
        const SdfPath prim = std::move( prims.back() );
        prims.pop_back();
        if( layer->HasField( prim, SdfChildrenKeys->PropertyChildren, &names ) )
        {
            for( const TfToken &name : names )
            {
                SdfPath property = prim.AppendProperty( name );
                if( layer->HasField( property, SdfFieldKeys->TimeSamples ) )
                {
                    result.push_back( std::move( property ) );
                }
            }
        }
        if( layer->HasField( prim, SdfChildrenKeys->PrimChildren, &names ) )
        {
            // Pushed last to first, so that the first child comes off first.
            for( auto name = names.rbegin(); name != names.rend(); ++name )
            {
                prims.push_back( prim.AppendChild( *name ) );
            }
        }
    }
    return result;
}

// The time samples of `attribute`, held by the layer's own value: a copy of
// the map would copy every sample.
const SdfTimeSampleMap *timeSamples( const SdfLayerHandle &layer, const SdfPath &attribute, VtValue &holder )
{
    if( !layer->HasField( attribute, SdfFieldKeys->TimeSamples, &holder ) || !holder.IsHolding<SdfTimeSampleMap>() )
    {
        return nullptr;
    }
    return &holder.UncheckedGet<SdfTimeSampleMap>();
}

// The edits of the passes at close, grouped into change blocks of a few
// thousand: Sdf keeps one entry per path edited in a block, and a block over
// every attribute of a large layer grew that list to hundreds of megabytes,
// a third of each edit's cost. What is written is the same.
class ChangeBlocks
{
  public:
    ChangeBlocks() : m_block( std::make_unique<SdfChangeBlock>() ) {}

    void edited()
    {
        if( ++m_edits == g_editsPerBlock )
        {
            m_edits = 0;
            m_block.reset();
            m_block = std::make_unique<SdfChangeBlock>();
        }
    }

  private:
    static constexpr std::size_t g_editsPerBlock = 4096;
    std::unique_ptr<SdfChangeBlock> m_block;
    std::size_t m_edits = 0;
};

// A transform that turns between its samples, written as one matrix op
// sampled at every time, becomes the translate, orient and scale ops of
// the same samples where the rule of `TransformOps` says so: USD would
// interpolate the matrix element by element, and the object would shrink
// between its samples. Only once every sample is known can the rule be
// applied, so this is done as the file is saved. `attributes` are the
// layer's `sampledAttributes`, and are kept so: a split transform's matrix
// op leaves them, its new ops join them.
void splitTurningTransforms( const SdfLayerHandle &layer, SdfPathVector &attributes )
{
    static const VtValue g_order( VtTokenArray{ g_transformOpName } );
    SdfPathVector transforms;
    for( const SdfPath &path : attributes )
    {
        if( path.GetNameToken() == g_transformOpName && layer->GetNumTimeSamplesForPath( path ) > 1 )
        {
            transforms.push_back( path );
        }
    }
    std::unordered_set<SdfPath, SdfPath::Hash> removed;
    ChangeBlocks blocks;
    for( const SdfPath &transform : transforms )
    {
        const SdfPath primPath = transform.GetPrimPath();
        const SdfPath orderPath = primPath.AppendProperty( UsdGeomTokens->xformOpOrder );
        VtValue order;
        VtValue holder;
        const SdfTimeSampleMap *found = nullptr;
        if( !layer->HasField( orderPath, SdfFieldKeys->Default, &order ) || order != g_order ||
            layer->HasField( transform, SdfFieldKeys->Default ) ||
            !( found = timeSamples( layer, transform, holder ) ) )
        {
            continue;
        }
        const SdfTimeSampleMap &samples = *found;
        std::vector<std::pair<double, Imath::M44d>> matrices;
        matrices.reserve( samples.size() );
        for( const auto &[time, value] : samples )
        {
            if( !value.IsHolding<GfMatrix4d>() )
            {
                break;
            }
            matrices.emplace_back( time, TransformOps::toImath( value.UncheckedGet<GfMatrix4d>() ) );
        }
        if( matrices.size() != samples.size() )
        {
            continue;
        }
        const std::vector<TfToken> ops =
            TransformOps::opsFor( matrices.size(), [&matrices]( std::size_t i ) { return matrices[i].second; } );
        if( ops.size() < 2 )
        {
            continue;
        }
        const AuthoringAlgo::PrimTarget target( layer, primPath );
        bool refused = false;
        for( const TfToken &op : ops )
        {
            const SdfAttributeSpecHandle attribute = AuthoringAlgo::createAttribute(
                target, op, op == TransformOps::orientName() ? SdfValueTypeNames->Quatd : SdfValueTypeNames->Double3 );
            if( !attribute )
            {
                refused = true;
                break;
            }
            SdfTimeSampleMap values;
            for( const auto &[time, matrix] : matrices )
            {
                values.emplace_hint( values.end(), time, TransformOps::opValue( op, matrix ) );
            }
            layer->SetField( attribute->GetPath(), SdfFieldKeys->TimeSamples, VtValue::Take( values ) );
            attributes.push_back( attribute->GetPath() );
        }
        if( refused )
        {
            // Sdf said why; the transforms left are not split either.
            break;
        }
        layer->SetField( orderPath, SdfFieldKeys->Default, VtValue( VtTokenArray( ops.begin(), ops.end() ) ) );
        const SdfPrimSpecHandle prim = layer->GetPrimAtPath( primPath );
        prim->RemoveProperty( layer->GetPropertyAtPath( transform ) );
        removed.insert( transform );
        blocks.edited();
    }
    if( !removed.empty() )
    {
        attributes.erase( std::remove_if( attributes.begin(), attributes.end(),
                                          [&removed]( const SdfPath &path ) { return removed.count( path ) != 0; } ),
                          attributes.end() );
    }
}

// Whether the samples of `attribute` all hold one value (and its default,
// where it has one, is that value too), given in `held`; false for an
// attribute without samples.
bool holdsOneValue( const SdfLayerHandle &layer, const SdfPath &attribute, VtValue *held )
{
    VtValue holder;
    const SdfTimeSampleMap *found = timeSamples( layer, attribute, holder );
    if( !found || found->empty() )
    {
        return false;
    }
    const SdfTimeSampleMap &samples = *found;
    const VtValue &first = samples.begin()->second;
    const bool oneValue = std::all_of( samples.begin(), samples.end(),
                                       [&first]( const SdfTimeSampleMap::value_type &sample )
                                       { return ValueBits::identical( sample.second, first ); } );
    VtValue existingDefault;
    if( !oneValue || ( layer->HasField( attribute, SdfFieldKeys->Default, &existingDefault ) &&
                       !ValueBits::identical( existingDefault, first ) ) )
    {
        return false;
    }
    if( held )
    {
        *held = first;
    }
    return true;
}

// USD moves points and instances by their velocities (and turns instances
// by their angular velocities) only between samples the velocities have
// too: the attributes whose samples those of `name` must stay aligned with.
const std::vector<TfToken> &alignedWith( const TfToken &name )
{
    static const std::vector<TfToken> g_none;
    static const std::vector<TfToken> g_positions = { UsdGeomTokens->points, UsdGeomTokens->positions };
    static const std::vector<TfToken> g_orientations = { UsdGeomTokens->orientations, UsdGeomTokens->orientationsf };
    if( name == UsdGeomTokens->velocities || name == UsdGeomTokens->accelerations )
    {
        return g_positions;
    }
    return name == UsdGeomTokens->angularVelocities ? g_orientations : g_none;
}

// What a USD author writes, and the scene's writing (which samples every
// value at the times it is given) does not: an attribute whose time samples
// all hold one value holds it as its default instead (topology that never
// changes is then not read as changing topology), and a location whose
// transform is the identity at every time it was written has no transform
// operation at all. The host has no location without a transform (one
// that has none reads as the identity), so writing the identity is how a
// host scene says it has none. Every value reads back the same at every
// time. An attribute that has a default of another value than its samples
// keeps both, and velocities keep samples where the positions they move
// keep theirs.
// `attributes` are the layer's `sampledAttributes`: only attributes with
// samples can collapse.
void writeAsAnAuthorWould( const SdfLayerHandle &layer, const SdfPathVector &attributes )
{
    // Decided before any collapses, so that velocities see the samples of
    // the positions as they were written.
    std::vector<std::pair<SdfPath, VtValue>> collapsing;
    for( const SdfPath &attribute : attributes )
    {
        VtValue held;
        if( !holdsOneValue( layer, attribute, &held ) )
        {
            continue;
        }
        const std::vector<TfToken> &aligned = alignedWith( attribute.GetNameToken() );
        if( std::any_of( aligned.begin(), aligned.end(),
                         [&]( const TfToken &name )
                         {
                             const SdfPath sibling = attribute.ReplaceName( name );
                             return layer->GetNumTimeSamplesForPath( sibling ) > 0 &&
                                    !holdsOneValue( layer, sibling, nullptr );
                         } ) )
        {
            continue;
        }
        collapsing.emplace_back( attribute, std::move( held ) );
    }
    ChangeBlocks blocks;
    for( const auto &[attribute, held] : collapsing )
    {
        blocks.edited();
        if( attribute.GetNameToken() == g_transformOpName && isIdentity( held ) )
        {
            removeTransform( layer, attribute );
            if( !layer->GetPropertyAtPath( attribute ) )
            {
                continue;
            }
        }
        layer->SetField( attribute, SdfFieldKeys->Default, held );
        layer->EraseField( attribute, SdfFieldKeys->TimeSamples );
    }
}

} // namespace

//////////////////////////////////////////////////////////////////////////
// Samples added to what a file held before
//////////////////////////////////////////////////////////////////////////

// The attributes a location's prim holds of its own, which its object does
// not: its transform ops, bound, visibility, purpose and collections (custom
// attributes are the location's too).
bool isLocationAttribute( const TfToken &name )
{
    static const std::string g_xformOpPrefix( "xformOp:" );
    static const std::string g_collectionPrefix( "collection:" );
    const std::string &text = name.GetString();
    return name == UsdGeomTokens->xformOpOrder || name == UsdGeomTokens->extent || name == UsdGeomTokens->visibility ||
           name == UsdGeomTokens->purpose || text.compare( 0, g_xformOpPrefix.size(), g_xformOpPrefix ) == 0 ||
           text.compare( 0, g_collectionPrefix.size(), g_collectionPrefix ) == 0;
}

bool isOp( const UsdGeomXformOp &op, const TfToken &name, UsdGeomXformOp::Type type )
{
    return op.GetName() == name && op.GetOpType() == type && !op.IsInverseOp() &&
           op.GetPrecision() == UsdGeomXformOp::PrecisionDouble;
}

// Whether `ops` are the translate, orient and (maybe) scale ops a turning
// transform is written as.
bool isSplitTransform( const std::vector<UsdGeomXformOp> &ops )
{
    return ( ops.size() == 2 || ops.size() == 3 ) &&
           isOp( ops[0], TransformOps::translateName(), UsdGeomXformOp::TypeTranslate ) &&
           isOp( ops[1], TransformOps::orientName(), UsdGeomXformOp::TypeOrient ) &&
           ( ops.size() == 2 || isOp( ops[2], TransformOps::scaleName(), UsdGeomXformOp::TypeScale ) );
}

void setOrWarn( const UsdAttribute &attribute, const VtValue &value, UsdTimeCode time,
                const std::vector<UsdTimeCode> &earlier )
{
    if( !attribute || !setKeepingEarlierFrames( attribute, value, time, earlier ) )
    {
        warnRefused( attribute ? attribute.GetPath() : SdfPath(), value, time );
    }
}

namespace TamrelUSD
{
namespace USDSceneWriting
{

void warnRefused( const SdfPath &attribute, const VtValue &value, UsdTimeCode time )
{
    Tamrel::msg(
        Tamrel::MessageLevel::Warning, g_context,
        boost::format( "USD refused the value of \"%1%\" (%2%) at time code %3%" ) %
            ( attribute.IsEmpty() ? std::string( "an attribute USD could not make" ) : attribute.GetAsString() ) %
            value.GetTypeName() % ( time.IsDefault() ? std::string( "default" ) : std::to_string( time.GetValue() ) ) );
}

std::vector<UsdTimeCode> earlierTimes( const USDScene::IO &io, const UsdPrim &prim, UsdTimeCode time )
{
    std::vector<UsdTimeCode> result;
    if( time.IsDefault() || !io.stage || io.definedPrims.contains( prim.GetPath() ) ||
        !io.stage->HasAuthoredTimeCodeRange() )
    {
        return result;
    }
    for( const double end : { io.stage->GetStartTimeCode(), io.stage->GetEndTimeCode() } )
    {
        if( end != time.GetValue() && ( result.empty() || result.back().GetValue() != end ) )
        {
            result.emplace_back( end );
        }
    }
    return result;
}

bool setKeepingEarlierFrames( const UsdAttribute &attribute, const VtValue &value, UsdTimeCode time,
                              const std::vector<UsdTimeCode> &earlier )
{
    VtValue held;
    const bool keep = !earlier.empty() && attribute.GetResolveInfo( time ).GetSource() == UsdResolveInfoSourceDefault &&
                      attribute.Get( &held, UsdTimeCode::Default() );
    if( !attribute.Set( value, time ) )
    {
        return false;
    }
    if( keep )
    {
        const SdfChangeBlock block;
        for( const UsdTimeCode e : earlier )
        {
            attribute.Set( held, e );
        }
    }
    return true;
}

void setStageTransform( const USDScene::IO &io, const UsdPrim &prim, const GfMatrix4d &matrix, UsdTimeCode time )
{
    const UsdGeomXformable xformable( prim );
    const std::vector<UsdTimeCode> earlier = earlierTimes( io, prim, time );
    bool resetsXformStack = false;
    const std::vector<UsdGeomXformOp> ops = xformable.GetOrderedXformOps( &resetsXformStack );
    if( !resetsXformStack && ops.size() == 1 && isOp( ops[0], g_transformOpName, UsdGeomXformOp::TypeTransform ) )
    {
        setOrWarn( ops[0].GetAttr(), VtValue( matrix ), time, earlier );
        return;
    }
    if( earlier.empty() )
    {
        const UsdGeomXformOp op = xformable.MakeMatrixXform();
        if( op )
        {
            setOrWarn( op.GetAttr(), VtValue( matrix ), time, earlier );
        }
        return;
    }

    // A turning transform written before as its parts goes on as its parts
    // where the new matrix splits into them.
    TransformOps::Parts parts;
    if( !resetsXformStack && isSplitTransform( ops ) && TransformOps::split( TransformOps::toImath( matrix ), parts ) &&
        !parts.sheared && ( ops.size() == 3 || !parts.scales ) )
    {
        setOrWarn( ops[0].GetAttr(), VtValue( parts.translate ), time, earlier );
        setOrWarn( ops[1].GetAttr(), VtValue( parts.orient ), time, earlier );
        if( ops.size() == 3 )
        {
            setOrWarn( ops[2].GetAttr(), VtValue( parts.scale ), time, earlier );
        }
        return;
    }

    // Any other ops become the one matrix op, which first holds what they
    // gave at each time they were sampled at, or, when none was, at the
    // earlier times: none, the identity.
    std::vector<double> sampleTimes;
    xformable.GetTimeSamples( &sampleTimes );
    std::vector<std::pair<UsdTimeCode, GfMatrix4d>> kept;
    const auto keep = [&]( UsdTimeCode t )
    {
        GfMatrix4d local( 1.0 );
        bool resets = false;
        if( t != time && xformable.GetLocalTransformation( &local, &resets, t ) )
        {
            kept.emplace_back( t, local );
        }
    };
    if( sampleTimes.empty() )
    {
        std::for_each( earlier.begin(), earlier.end(), keep );
    }
    else
    {
        std::for_each( sampleTimes.begin(), sampleTimes.end(), [&]( double t ) { keep( UsdTimeCode( t ) ); } );
    }
    const UsdGeomXformOp op = xformable.MakeMatrixXform();
    if( !op )
    {
        return;
    }
    {
        const SdfChangeBlock block;
        for( const auto &[t, local] : kept )
        {
            op.GetAttr().Set( local, t );
        }
    }
    setOrWarn( op.GetAttr(), VtValue( matrix ), time, std::vector<UsdTimeCode>() );
}

void keepObjectGaps( const AuthoringAlgo::PrimTarget &target, UsdTimeCode time,
                     const std::vector<UsdTimeCode> &earlier )
{
    const SdfLayerHandle &layer = target.layer();
    const SdfPath &primPath = target.specPath();
    // Asked of the layer's fields: spec handles cost a look-up in Sdf's
    // registry of them each, at every object written at every time.
    TfTokenVector properties;
    if( !layer || time.IsDefault() || !layer->HasField( primPath, SdfChildrenKeys->PropertyChildren, &properties ) )
    {
        return;
    }
    const double now = target.layerTime( time.GetValue() );

    struct Sampled
    {
        SdfPath path;
        std::size_t count;
        bool sampledNow;
        // A value held as the default: at every time before this one.
        VtValue held;
    };
    std::vector<Sampled> sampled;
    bool needsEarlierTimes = false;
    for( const TfToken &name : properties )
    {
        if( isLocationAttribute( name ) )
        {
            continue;
        }
        Sampled s{ primPath.AppendProperty( name ), 0, false, VtValue() };
        if( layer->GetFieldAs<bool>( s.path, SdfFieldKeys->Custom, false ) ||
            layer->GetFieldAs<SdfVariability>( s.path, SdfFieldKeys->Variability, SdfVariabilityVarying ) !=
                SdfVariabilityVarying )
        {
            continue;
        }
        s.count = layer->GetNumTimeSamplesForPath( s.path );
        s.sampledNow = s.count && layer->QueryTimeSample( s.path, now );
        const bool firstNow = s.sampledNow && s.count == 1;
        if( s.count == 0 || firstNow )
        {
            if( layer->HasField( s.path, SdfFieldKeys->Default, &s.held ) && s.held.IsHolding<SdfValueBlock>() )
            {
                s.held = VtValue();
            }
            // A relationship, or an attribute that never held a value.
            if( s.count == 0 && s.held.IsEmpty() )
            {
                continue;
            }
        }
        needsEarlierTimes = needsEarlierTimes || s.count == 0 || firstNow;
        sampled.push_back( std::move( s ) );
    }

    // The times the object was written at before: those of its attributes
    // sampled at other times, or, for an object held whole as defaults, the
    // earlier times of the prim.
    std::set<double> before;
    if( needsEarlierTimes )
    {
        for( const Sampled &s : sampled )
        {
            if( s.count > ( s.sampledNow ? 1u : 0u ) )
            {
                for( const double t : layer->ListTimeSamplesForPath( s.path ) )
                {
                    if( t != now )
                    {
                        before.insert( t );
                    }
                }
            }
        }
        if( before.empty() )
        {
            for( const UsdTimeCode t : earlier )
            {
                before.insert( target.layerTime( t.GetValue() ) );
            }
        }
    }

    // Where the schema has a fallback for the attribute (the mesh's holes,
    // corners and creases: none), the object without it holds the fallback,
    // which the reader takes for no value, as USD's own readers do;
    // anything else is blocked.
    const UsdPrimDefinition *definition = nullptr;
    bool definitionFound = false;
    const auto absent = [&]( const SdfPath &path )
    {
        if( !definitionFound )
        {
            definitionFound = true;
            definition = target.composedPrim() ? &target.composedPrim().GetPrimDefinition()
                                               : UsdSchemaRegistry::GetInstance().FindConcretePrimDefinition(
                                                     layer->GetFieldAs<TfToken>( primPath, SdfFieldKeys->TypeName ) );
        }
        VtValue fallback;
        const UsdPrimDefinition::Attribute attribute =
            definition ? definition->GetAttributeDefinition( path.GetNameToken() ) : UsdPrimDefinition::Attribute();
        if( attribute && attribute.GetFallbackValue( &fallback ) )
        {
            return fallback;
        }
        return VtValue( SdfValueBlock{} );
    };
    for( const Sampled &s : sampled )
    {
        if( s.count == 0 )
        {
            // Held as a default, and absent now: it stays where it was.
            if( before.empty() )
            {
                continue;
            }
            for( const double t : before )
            {
                layer->SetTimeSample( s.path, t, s.held );
            }
            layer->SetTimeSample( s.path, now, absent( s.path ) );
        }
        else if( !s.sampledNow )
        {
            layer->SetTimeSample( s.path, now, absent( s.path ) );
        }
        else if( s.count == 1 && !before.empty() )
        {
            const VtValue earlierValue = s.held.IsEmpty() ? absent( s.path ) : s.held;
            for( const double t : before )
            {
                layer->SetTimeSample( s.path, t, earlierValue );
            }
        }
    }
}

} // namespace USDSceneWriting
} // namespace TamrelUSD

//////////////////////////////////////////////////////////////////////////
// IO: writing at close
//////////////////////////////////////////////////////////////////////////

void USDScene::IO::writeAtClose()
{
    if( layer )
    {
        writeLayerAtClose();
        return;
    }

    for( const auto &[tag, set] : tagsByName() )
    {
        writeCollection( root, TfToken( tag.string() ), *set, ExistingCollection::Merge );
    }

    const SdfLayerHandle layer = stage->GetRootLayer();
    if( fileName.empty() )
    {
        // The caller's stage is saved as it stands, its metadata the
        // caller's: its root layer, and the layer of its edit target where
        // that is another (a sublayer), which holds what the scene wrote.
        // An in-memory layer has nowhere to go: what was written is on the
        // stage, which is all the caller can have.
        const SdfLayerHandle editTarget = stage->GetEditTarget().GetLayer();
        const SdfLayerHandle layers[] = { layer, editTarget != layer ? editTarget : SdfLayerHandle() };
        for( const SdfLayerHandle &written : layers )
        {
            if( !written || written->IsAnonymous() )
            {
                continue;
            }
            if( !written->Save( false ) )
            {
                Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                             boost::format( "Failed to save USD file: '%1%'" ) % written->GetIdentifier() );
            }
        }
        return;
    }
    if( layer->IsAnonymous() )
    {
        return;
    }
    authorStageMetadata( layer );
    if( !saveWhole( layer ) )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Failed to save USD file: '%1%'" ) % displayName() );
    }
}

std::vector<std::pair<InternedString, const PathMatcher *>> USDScene::IO::tagsByName() const
{
    // The hash map's order changes from run to run; a file written twice
    // from the same scene should read the same, its "apiSchemas" included.
    std::vector<std::pair<InternedString, const PathMatcher *>> result;
    for( const auto &[tag, set] : tagSets )
    {
        result.emplace_back( tag, &set );
    }
    std::sort( result.begin(), result.end(),
               []( const auto &a, const auto &b ) { return a.first.string() < b.first.string(); } );
    return result;
}

void USDScene::IO::writeLayerAtClose()
{
    editing();
    {
        const SdfChangeBlock block;
        const AuthoringAlgo::PrimTarget rootTarget( layer, SdfPath::AbsoluteRootPath() );
        for( const auto &[tag, set] : tagsByName() )
        {
            writeCollection( rootTarget, TfToken( tag.string() ), *set, ExistingCollection::Merge );
        }
    }
    SdfPathVector attributes = sampledAttributes( layer );
    splitTurningTransforms( layer, attributes );
    writeAsAnAuthorWould( layer, attributes );
    authorStageMetadata( layer );
    if( !saveWhole( layer ) )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Failed to save USD file: '%1%'" ) % displayName() );
    }
}

bool USDScene::IO::saveWhole( const SdfLayerHandle &layer ) const
{
    const std::filesystem::path target( targetFileName );
    const std::filesystem::path temporary( temporaryFileName );
    std::error_code error;
    if( !layer->Save( false ) )
    {
        std::filesystem::remove( temporary, error );
        return false;
    }
    // The file keeps its permissions.
    const std::filesystem::file_status status = std::filesystem::status( target, error );
    if( !error && std::filesystem::is_regular_file( status ) )
    {
        std::filesystem::permissions( temporary, status.permissions(), error );
    }
    std::filesystem::rename( temporary, target, error );
    if( error )
    {
        std::filesystem::remove( temporary, error );
        return false;
    }
    return true;
}

void USDScene::IO::authorStageMetadata( const SdfLayerHandle &layer ) const
{
    // The host is Y up; 0.01 is what USD assumes of a file that says
    // nothing, and so what readers took of the files written before.
    const SdfPath &pseudoRoot = SdfPath::AbsoluteRootPath();
    if( !layer->HasField( pseudoRoot, UsdGeomTokens->upAxis ) )
    {
        layer->SetField( pseudoRoot, UsdGeomTokens->upAxis, VtValue( UsdGeomTokens->y ) );
    }
    if( !layer->HasField( pseudoRoot, UsdGeomTokens->metersPerUnit ) )
    {
        layer->SetField( pseudoRoot, UsdGeomTokens->metersPerUnit, VtValue( UsdGeomLinearUnits::centimeters ) );
    }
    // The rate the file's time codes count, and the range of the times it
    // was written at: what readers (and copies of the file, which write the
    // frames of its range) take the file's animation to be.
    if( !layer->HasTimeCodesPerSecond() )
    {
        layer->SetTimeCodesPerSecond( layer->GetTimeCodesPerSecond() );
    }
    if( !layer->HasFramesPerSecond() )
    {
        layer->SetFramesPerSecond( layer->GetTimeCodesPerSecond() );
    }
    if( writtenTimes.any() )
    {
        if( !layer->HasStartTimeCode() )
        {
            layer->SetStartTimeCode( writtenTimes.first() );
        }
        if( !layer->HasEndTimeCode() )
        {
            layer->SetEndTimeCode( writtenTimes.last() );
        }
    }
    // A file of several top-level locations has no one prim to stand for
    // it: it gets no default prim.
    if( !layer->HasDefaultPrim() )
    {
        const TfToken onlyLocation = onlyTopLevelLocation( layer );
        if( !onlyLocation.IsEmpty() )
        {
            layer->SetDefaultPrim( onlyLocation );
        }
    }
}
