// The values of a scene-cache layer's properties, read from the host's
// locations and objects and converted to the USD form of each property.

#include "SceneCacheValues.h"
#include "TransformOps.h"

#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/PrimitiveAlgo.h"

#include "Tamrel/CubicBasis.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/Camera.h"
#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/Primitive.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/quatd.h>
#include <pxr/base/gf/vec3d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/diagnostic.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/usdGeom/curves.h>
#include <pxr/usd/usdGeom/pointBased.h>
#include <pxr/usd/usdGeom/points.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using namespace TamrelUSD::SceneCacheValues;
using Tamrel::InternedString;
using TamrelScene::SceneInterface;

namespace
{

const char *const g_context = "SceneCacheData";

const TfToken &g_xformOpTransform = TransformOps::matrixName();
const TfToken g_primvarsSt( "primvars:st" );
const TfToken g_primvarsStIndices( "primvars:st:indices" );
const TfToken g_NormalsIndicesPrimVar( UsdGeomTokens->normals.GetString() + ":indices" );
const TfToken g_displayColorIndices( UsdGeomTokens->primvarsDisplayColor.GetString() + ":indices" );

const TfToken &g_xformOpTranslate = TransformOps::translateName();
const TfToken &g_xformOpOrient = TransformOps::orientName();
const TfToken &g_xformOpScale = TransformOps::scaleName();

const InternedString g_cameraTag( "ObjectType:Camera" );
const InternedString g_meshTag( "ObjectType:MeshPrimitive" );
const InternedString g_pointsTag( "ObjectType:PointsPrimitive" );
const InternedString g_curvesTag( "ObjectType:CurvesPrimitive" );

const std::string g_primvarsPrefix( "primvars:" );
const std::string g_indicesSuffix( ":indices" );

const TamrelScene::PrimitiveVariable *findVariable( const TamrelScene::Primitive *primitive, const std::string &name )
{
    if( !primitive )
    {
        return nullptr;
    }
    const auto it = primitive->variables.find( name );
    return it == primitive->variables.end() ? nullptr : &it->second;
}

VtValue dataValue( const Tamrel::Data *data, bool arrayRequired = false )
{
    return data ? TamrelUSD::DataAlgo::toUSD( data, arrayRequired ) : VtValue();
}

// The indices of a variable, or the identity 0 ... n-1 for one that has
// none, so that an unindexed variable still pairs with its indices property.
VtValue indicesValue( const TamrelScene::Primitive *primitive, const TamrelScene::PrimitiveVariable &variable )
{
    if( variable.indices )
    {
        return TamrelUSD::DataAlgo::toUSD( variable.indices.get() );
    }
    VtArray<int> identity( primitive->variableSize( variable.interpolation ) );
    std::iota( identity.begin(), identity.end(), 0 );
    return VtValue::Take( identity );
}

VtValue variableValue( const TamrelScene::Primitive *primitive, const char *name, bool expanded )
{
    const TamrelScene::PrimitiveVariable *v = findVariable( primitive, name );
    if( !v )
    {
        return VtValue();
    }
    // These are schema attributes declared as arrays, so constant scalars
    // are served as arrays of one.
    return expanded ? TamrelUSD::PrimitiveAlgo::toUSDExpanded( *v, true ) : dataValue( v->data.get(), true );
}

VtValue variableIndicesValue( const TamrelScene::Primitive *primitive, const char *name )
{
    const TamrelScene::PrimitiveVariable *v = findVariable( primitive, name );
    return v ? indicesValue( primitive, *v ) : VtValue();
}

// USD's ids are 64-bit integers and USD refuses values of any other type
// for them, while hosts hold ids as 32-bit or unsigned integers too. The
// variable is served expanded, one id per point.
template<typename T>
bool appendIds( const VtValue &value, VtInt64Array &ids )
{
    if( !value.IsHolding<VtArray<T>>() )
    {
        return false;
    }
    const VtArray<T> &array = value.UncheckedGet<VtArray<T>>();
    ids.assign( array.begin(), array.end() );
    return true;
}

VtValue idsValue( const TamrelScene::Primitive *primitive )
{
    const VtValue value = variableValue( primitive, g_idsVariable, true );
    VtInt64Array ids;
    if( appendIds<int64_t>( value, ids ) || appendIds<int>( value, ids ) || appendIds<unsigned int>( value, ids ) ||
        appendIds<uint64_t>( value, ids ) )
    {
        return VtValue::Take( ids );
    }
    return VtValue();
}

// The extent of a gprim's own geometry, as USD's own extent computations
// make it from the points and widths served for it: the points' box, grown
// by half of each point's width for points and by half the widest width for
// curves.
VtValue geometryExtent( const TamrelScene::Primitive *primitive )
{
    const VtValue points = variableValue( primitive, "P", true );
    if( !points.IsHolding<VtVec3fArray>() )
    {
        return VtValue();
    }
    const VtValue widths = variableValue( primitive, "width", true );
    VtVec3fArray extent;
    bool computed = false;
    if( widths.IsHolding<VtFloatArray>() )
    {
        if( Tamrel::runTimeCast<const TamrelScene::CurvesPrimitive>( primitive ) )
        {
            computed = UsdGeomCurves::ComputeExtent( points.UncheckedGet<VtVec3fArray>(),
                                                     widths.UncheckedGet<VtFloatArray>(), &extent );
        }
        else if( Tamrel::runTimeCast<const TamrelScene::PointsPrimitive>( primitive ) )
        {
            computed = UsdGeomPoints::ComputeExtent( points.UncheckedGet<VtVec3fArray>(),
                                                     widths.UncheckedGet<VtFloatArray>(), &extent );
        }
    }
    if( !computed && !UsdGeomPointBased::ComputeExtent( points.UncheckedGet<VtVec3fArray>(), &extent ) )
    {
        return VtValue();
    }
    return VtValue::Take( extent );
}

// What the value of one property is made from.
struct ValueSource
{
    const SceneInterface *location = nullptr;
    double time;
    Tamrel::ConstObjectPtr object;
};

using ValueFunction = std::function<VtValue( const ValueSource & )>;

template<typename T>
const T *objectAs( const ValueSource &source )
{
    return Tamrel::runTimeCast<const T>( source.object.get() );
}

template<typename F>
ValueFunction primitiveValue( F f )
{
    return [f]( const ValueSource &s ) -> VtValue
    {
        const auto *p = objectAs<TamrelScene::Primitive>( s );
        return p ? f( p ) : VtValue();
    };
}

template<typename F>
ValueFunction meshValue( F f )
{
    return [f]( const ValueSource &s ) -> VtValue
    {
        const auto *m = objectAs<TamrelScene::MeshPrimitive>( s );
        return m ? dataValue( f( m ) ) : VtValue();
    };
}

template<typename F>
ValueFunction curvesValue( F f )
{
    return [f]( const ValueSource &s ) -> VtValue
    {
        const auto *c = objectAs<TamrelScene::CurvesPrimitive>( s );
        return c ? f( c ) : VtValue();
    };
}

// Camera values are in the host's units times ten times the world scale,
// formed in single precision as the scale first and then the product.
template<typename F>
ValueFunction cameraValue( F f )
{
    return [f]( const ValueSource &s ) -> VtValue
    {
        const auto *c = objectAs<TamrelScene::Camera>( s );
        if( !c )
        {
            return VtValue();
        }
        const float scale = c->getFocalLengthWorldScale() * 10.0f;
        return VtValue( float( f( c ) * scale ) );
    };
}

VtValue basisValue( const Tamrel::CubicBasisf &basis )
{
    if( basis == Tamrel::CubicBasisf::bezier() )
    {
        return VtValue( UsdGeomTokens->bezier );
    }
    if( basis == Tamrel::CubicBasisf::bSpline() )
    {
        return VtValue( UsdGeomTokens->bspline );
    }
    if( basis == Tamrel::CubicBasisf::catmullRom() )
    {
        return VtValue( UsdGeomTokens->catmullRom );
    }
    if( basis != Tamrel::CubicBasisf::linear() )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context, "Unsupported basis" );
    }
    return VtValue();
}

// The properties whose values need the location's object, by name.
const std::unordered_map<TfToken, ValueFunction, TfToken::HashFunctor> &objectValueFunctions()
{
    using namespace TamrelScene;
    static const std::unordered_map<TfToken, ValueFunction, TfToken::HashFunctor> g_functions = {
        { UsdGeomTokens->points, primitiveValue( []( const Primitive *p ) { return variableValue( p, "P", true ); } ) },
        { UsdGeomTokens->primvarsDisplayColor,
          primitiveValue( []( const Primitive *p ) { return variableValue( p, "Cs", false ); } ) },
        // An indexed "Cs" is an indexed primvar like any other: its indices
        // go with the unexpanded colours.
        { g_displayColorIndices,
          primitiveValue( []( const Primitive *p ) { return variableIndicesValue( p, "Cs" ); } ) },
        { g_primvarsSt, primitiveValue( []( const Primitive *p ) { return variableValue( p, "uv", false ); } ) },
        { g_primvarsStIndices, primitiveValue( []( const Primitive *p ) { return variableIndicesValue( p, "uv" ); } ) },
        { UsdGeomTokens->normals,
          primitiveValue( []( const Primitive *p ) { return variableValue( p, "N", true ); } ) },
        { g_NormalsIndicesPrimVar,
          primitiveValue( []( const Primitive *p ) { return variableIndicesValue( p, "N" ); } ) },
        { UsdGeomTokens->widths,
          primitiveValue( []( const Primitive *p ) { return variableValue( p, "width", true ); } ) },
        { UsdGeomTokens->ids, primitiveValue( []( const Primitive *p ) { return idsValue( p ); } ) },
        { UsdGeomTokens->extent, primitiveValue( []( const Primitive *p ) { return geometryExtent( p ); } ) },
        { UsdGeomTokens->velocities,
          primitiveValue( []( const Primitive *p )
                          { return variableValue( p, UsdGeomTokens->velocities.GetText(), true ); } ) },
        { UsdGeomTokens->accelerations,
          primitiveValue( []( const Primitive *p )
                          { return variableValue( p, UsdGeomTokens->accelerations.GetText(), true ); } ) },
        { UsdGeomTokens->faceVertexCounts, meshValue( []( const MeshPrimitive *m ) { return m->verticesPerFace(); } ) },
        { UsdGeomTokens->faceVertexIndices, meshValue( []( const MeshPrimitive *m ) { return m->vertexIds(); } ) },
        { UsdGeomTokens->cornerIndices, meshValue( []( const MeshPrimitive *m ) { return m->cornerIds(); } ) },
        { UsdGeomTokens->cornerSharpnesses,
          meshValue( []( const MeshPrimitive *m ) { return m->cornerSharpnesses(); } ) },
        { UsdGeomTokens->creaseIndices, meshValue( []( const MeshPrimitive *m ) { return m->creaseIds(); } ) },
        { UsdGeomTokens->creaseLengths, meshValue( []( const MeshPrimitive *m ) { return m->creaseLengths(); } ) },
        { UsdGeomTokens->creaseSharpnesses,
          meshValue( []( const MeshPrimitive *m ) { return m->creaseSharpnesses(); } ) },
        { UsdGeomTokens->curveVertexCounts,
          curvesValue( []( const CurvesPrimitive *c ) { return dataValue( c->verticesPerCurve() ); } ) },
        { UsdGeomTokens->basis, curvesValue( []( const CurvesPrimitive *c ) { return basisValue( c->basis() ); } ) },
        { UsdGeomTokens->type, curvesValue(
                                   []( const CurvesPrimitive *c ) {
                                       return VtValue( c->basis() == Tamrel::CubicBasisf::linear()
                                                           ? UsdGeomTokens->linear
                                                           : UsdGeomTokens->cubic );
                                   } ) },
        { UsdGeomTokens->focalLength, cameraValue( []( const Camera *c ) { return c->getFocalLength(); } ) },
        { UsdGeomTokens->horizontalAperture, cameraValue( []( const Camera *c ) { return c->getAperture().x; } ) },
        { UsdGeomTokens->verticalAperture, cameraValue( []( const Camera *c ) { return c->getAperture().y; } ) },
        { UsdGeomTokens->horizontalApertureOffset,
          cameraValue( []( const Camera *c ) { return c->getApertureOffset().x; } ) },
        { UsdGeomTokens->verticalApertureOffset,
          cameraValue( []( const Camera *c ) { return c->getApertureOffset().y; } ) },
    };
    return g_functions;
}

// Any other primvar: the variable named by what is left once ":indices" is
// taken out (a variable named in USD's primvars namespace) or, failing that,
// once "primvars:" is too, served unexpanded so that the value and its
// indices property form an indexed primvar.
VtValue genericPrimVarValue( const std::string &name, const ValueSource &source )
{
    std::string rest = name;
    const bool indices = TfStringEndsWith( rest, g_indicesSuffix );
    const std::size_t at = rest.rfind( g_indicesSuffix );
    if( at != std::string::npos )
    {
        rest.erase( at, g_indicesSuffix.size() );
    }
    const auto *primitive = objectAs<TamrelScene::Primitive>( source );
    const TamrelScene::PrimitiveVariable *v = findVariable( primitive, rest );
    if( !v )
    {
        rest.erase( rest.find( g_primvarsPrefix ), g_primvarsPrefix.size() );
        v = findVariable( primitive, rest );
    }
    if( !v )
    {
        return VtValue();
    }
    return indices ? indicesValue( primitive, *v ) : dataValue( v->data.get() );
}

std::size_t numSamples( const TamrelScene::SampledSceneInterface &location, SampleKind kind )
{
    switch( kind )
    {
    case SampleKind::Transform:
        return location.numTransformSamples();
    case SampleKind::Bound:
        return location.numBoundSamples();
    case SampleKind::Visibility:
        return location.numAttributeSamples( SceneInterface::visibilityName );
    case SampleKind::Object:
        return location.numObjectSamples();
    case SampleKind::None:
        break;
    }
    return 0;
}

double sampleTime( const TamrelScene::SampledSceneInterface &location, SampleKind kind, std::size_t i )
{
    switch( kind )
    {
    case SampleKind::Transform:
        return location.transformSampleTime( i );
    case SampleKind::Bound:
        return location.boundSampleTime( i );
    case SampleKind::Visibility:
        return location.attributeSampleTime( SceneInterface::visibilityName, i );
    case SampleKind::Object:
        return location.objectSampleTime( i );
    case SampleKind::None:
        break;
    }
    return 0.0;
}

// The index of the host's sample of `kind` presented at the key `frame`,
// or none.
std::optional<std::size_t> sampleIndex( const SceneCacheDataStore &store,
                                        const TamrelScene::SampledSceneInterface &sampled, SampleKind kind,
                                        double frame )
{
    const std::size_t n = numSamples( sampled, kind );
    std::size_t first = 0;
    std::size_t count = n;
    // The keys rise with the sample times: the first sample whose key is
    // not below the frame.
    while( count > 0 )
    {
        const std::size_t step = count / 2;
        if( store.frameOf( sampleTime( sampled, kind, first + step ) ) < frame )
        {
            first += step + 1;
            count -= step + 1;
        }
        else
        {
            count = step;
        }
    }
    if( first < n && store.frameOf( sampleTime( sampled, kind, first ) ) == frame )
    {
        return first;
    }
    return std::nullopt;
}

// The time of the host's sample presented at the key `frame`: the stored
// time itself, so that a held value (a topology, a visibility) is read from
// its own sample and not blended with, or taken from, the one before. A key
// that stands for no sample reads the host at the frame's time.
double hostTime( const SceneCacheDataStore &store, const SceneInterface &location, SampleKind kind, double frame )
{
    if( const auto *sampled = Tamrel::runTimeCast<const TamrelScene::SampledSceneInterface>( &location ) )
    {
        if( const std::optional<std::size_t> i = sampleIndex( store, *sampled, kind, frame ) )
        {
            return sampleTime( *sampled, kind, *i );
        }
    }
    return frame / store.fps();
}

VtValue readHostValue( const SceneCacheDataStore &store, const SceneCacheDataStore::Source &from, double frame )
{
    ValueSource source;
    source.location = from.host;
    if( !source.location )
    {
        return VtValue();
    }
    const TfToken &name = *from.name;
    source.time = hostTime( store, *source.location, from.samples, frame );

    if( name == g_xformOpTransform || name == g_xformOpTranslate || name == g_xformOpOrient || name == g_xformOpScale )
    {
        return TransformOps::opValue( name, source.location->readTransformAsMatrix( source.time ) );
    }
    if( name == UsdGeomTokens->visibility )
    {
        if( source.location->hasAttribute( SceneInterface::visibilityName ) )
        {
            const Tamrel::ConstObjectPtr v =
                source.location->readAttribute( SceneInterface::visibilityName, source.time );
            const auto *visible = Tamrel::runTimeCast<const Tamrel::BoolData>( v.get() );
            if( visible && !visible->readable() )
            {
                return VtValue( UsdGeomTokens->invisible );
            }
        }
        return VtValue( UsdGeomTokens->inherited );
    }

    const auto &functions = objectValueFunctions();
    const auto f = functions.find( name );
    const bool genericPrimVar = f == functions.end() && name.GetString().find( g_primvarsPrefix ) != std::string::npos;
    if( f == functions.end() && !genericPrimVar )
    {
        return VtValue();
    }
    source.object = store.object( from.location, source.time );
    if( !source.object )
    {
        return VtValue();
    }
    return genericPrimVar ? genericPrimVarValue( name.GetString(), source ) : f->second( source );
}

} // namespace

const PrimTypeNames &SceneCacheValues::primTypeNames()
{
    static const PrimTypeNames g_names = { TfToken( "Xform" ), TfToken( "Camera" ), TfToken( "Mesh" ),
                                           TfToken( "Points" ), TfToken( "BasisCurves" ) };
    return g_names;
}

TfToken SceneCacheValues::primTypeName( const SceneInterface &location )
{
    const PrimTypeNames &names = primTypeNames();
    if( !location.hasObject() )
    {
        return names.xform;
    }
    if( location.hasTag( g_cameraTag, SceneInterface::LocalTag ) )
    {
        return names.camera;
    }
    if( location.hasTag( g_meshTag, SceneInterface::LocalTag ) )
    {
        return names.mesh;
    }
    if( location.hasTag( g_pointsTag, SceneInterface::LocalTag ) )
    {
        return names.points;
    }
    if( location.hasTag( g_curvesTag, SceneInterface::LocalTag ) )
    {
        return names.basisCurves;
    }
    return TfToken();
}

bool SceneCacheValues::isBoundable( const TfToken &typeName )
{
    const PrimTypeNames &names = primTypeNames();
    return typeName == names.mesh || typeName == names.points || typeName == names.basisCurves;
}

SampleKind SceneCacheValues::samplesOf( const TfToken &typeName, bool hasObject, const TfToken &name )
{
    if( name == g_xformOpTransform || name == g_xformOpTranslate || name == g_xformOpOrient || name == g_xformOpScale )
    {
        return SampleKind::Transform;
    }
    if( name == UsdGeomTokens->visibility )
    {
        return SampleKind::Visibility;
    }
    if( name == UsdGeomTokens->extent )
    {
        // A gprim's extent bounds its own geometry; no other prim has one.
        return isBoundable( typeName ) ? SampleKind::Object : SampleKind::None;
    }
    return hasObject ? SampleKind::Object : SampleKind::None;
}

std::vector<double> SceneCacheValues::sampleTimes( const TamrelScene::SampledSceneInterface &location, SampleKind kind )
{
    const std::size_t n = numSamples( location, kind );
    std::vector<double> result;
    result.reserve( n );
    for( std::size_t i = 0; i < n; ++i )
    {
        result.push_back( sampleTime( location, kind, i ) );
    }
    return result;
}

std::vector<TfToken> SceneCacheValues::transformOps( const TamrelScene::SampledSceneInterface *location )
{
    return TransformOps::opsFor( location ? location->numTransformSamples() : 0, [location]( std::size_t i )
                                 { return location->readTransformAsMatrix( location->transformSampleTime( i ) ); } );
}

VtValue SceneCacheValues::read( const SceneCacheDataStore &store, const SdfPath &path,
                                const SceneCacheDataStore::Source &source, double frame )
{
    // USD asks for values from its own code, on its own threads, and expects
    // errors rather than exceptions: what the host cannot read (a damaged
    // sample) is reported the USD way, as no value.
    try
    {
        return readHostValue( store, source, frame );
    }
    catch( const std::exception &e )
    {
        TF_RUNTIME_ERROR( "Failed to read <%s> at frame %g from '%s': %s", path.GetText(), frame,
                          store.fileName().c_str(), e.what() );
        return VtValue();
    }
}

VtValue SceneCacheValues::field( const SceneCacheDataStore &store, const SceneCacheDataStore::Found &spec,
                                 const SdfPath &path, const TfToken &field, bool loadSamples )
{
    VtValue value;
    if( !store.field( spec, field, &value ) )
    {
        return VtValue();
    }
    SceneCacheDataStore::Source source;
    if( !loadSamples || field != SdfFieldKeys->TimeSamples || !value.IsHolding<SdfTimeSampleMap>() ||
        !store.source( spec, &source ) )
    {
        return value;
    }
    // A key whose value the host does not have is left out: USD's writers
    // cannot write a sample without a value.
    SdfTimeSampleMap result;
    for( const auto &sample : value.UncheckedGet<SdfTimeSampleMap>() )
    {
        VtValue v = read( store, path, source, sample.first );
        if( !v.IsEmpty() )
        {
            result.emplace_hint( result.end(), sample.first, std::move( v ) );
        }
    }
    return VtValue::Take( result );
}

bool SceneCacheValues::sample( const SceneCacheDataStore &store, const SceneCacheDataStore::Found &spec,
                               const SdfPath &path, double time, VtValue &value )
{
    const SceneCacheDataStore::Keys keys = store.keys( spec );
    // Only at a key: between keys USD interpolates, or holds, itself.
    if( !keys.contains( time ) )
    {
        return false;
    }
    SceneCacheDataStore::Source source;
    if( store.source( spec, &source ) )
    {
        value = read( store, path, source, time );
    }
    else if( keys.samples() )
    {
        value = keys.samples()->find( time )->second;
    }
    return !value.IsEmpty();
}

bool SceneCacheValues::bracket( const SceneCacheDataStore &store, const SceneCacheDataStore::Found &spec, double time,
                                double *lower, double *upper )
{
    const SceneCacheDataStore::Keys keys = store.keys( spec );
    if( !keys.bracket( time, lower, upper ) )
    {
        return false;
    }
    SceneCacheDataStore::Source source;
    if( *lower == *upper || !store.source( spec, &source ) || source.samples != SampleKind::Object )
    {
        return true;
    }
    const auto *sampled = Tamrel::runTimeCast<const TamrelScene::SampledSceneInterface>( source.host );
    if( !sampled )
    {
        return true;
    }
    const std::optional<std::size_t> a = sampleIndex( store, *sampled, SampleKind::Object, *lower );
    const std::optional<std::size_t> b = sampleIndex( store, *sampled, SampleKind::Object, *upper );
    if( !a || !b )
    {
        return true;
    }
    // The host blends two neighbouring samples only, and holds the earlier
    // where it cannot blend them. Keys that are not neighbours stand for
    // samples of the object between them that lack this property: the host
    // blends across none of those.
    if( *b != *a + 1 ||
        !store.objectsBlend( source.location, sampled->objectSampleTime( *a ), sampled->objectSampleTime( *b ) ) )
    {
        *upper = *lower;
    }
    return true;
}
