// The values of a scene-cache layer's properties, read from the host's
// locations and objects and converted to the USD form of each property.

#include "SceneCacheValues.h"

#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/PrimitiveAlgo.h"

#include "Tamrel/CubicBasis.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/Camera.h"
#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/Primitive.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/diagnostic.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <numeric>
#include <string>
#include <unordered_map>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using TamrelScene::SceneInterface;

namespace
{

const char *const g_context = "SceneCacheData";

const TfToken g_xformOpTransform( "xformOp:transform" );
const TfToken g_primvarsSt( "primvars:st" );
const TfToken g_primvarsStIndices( "primvars:st:indices" );
const TfToken g_NormalsIndicesPrimVar( UsdGeomTokens->normals.GetString() + ":indices" );
const TfToken g_displayColorIndices( UsdGeomTokens->primvarsDisplayColor.GetString() + ":indices" );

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

// What the value of one property is made from.
struct ValueSource
{
    TamrelScene::ConstSceneInterfacePtr location;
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

// Any other primvar: the variable named by what is left once "primvars:" and
// ":indices" are taken out, served unexpanded so that the value and its
// indices property form an indexed primvar.
VtValue genericPrimVarValue( const std::string &name, const ValueSource &source )
{
    std::string rest = name;
    rest.erase( rest.find( g_primvarsPrefix ), g_primvarsPrefix.size() );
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
        return VtValue();
    }
    return indices ? indicesValue( primitive, *v ) : dataValue( v->data.get() );
}

VtValue readHostValue( const SceneCacheDataStore &store, const SdfPath &path, double frame )
{
    ValueSource source;
    source.location = store.location( path.GetParentPath() );
    if( !source.location )
    {
        return VtValue();
    }
    source.time = store.frameToTime( frame );
    const TfToken &name = path.GetNameToken();

    if( name == g_xformOpTransform )
    {
        const Imath::M44d m = source.location->readTransformAsMatrix( source.time );
        return VtValue( GfMatrix4d( m.x ) );
    }
    if( name == UsdGeomTokens->extent )
    {
        const Imath::Box3d b = source.location->readBound( source.time );
        VtArray<GfVec3f> extent( 2 );
        extent[0] = GfVec3f( float( b.min.x ), float( b.min.y ), float( b.min.z ) );
        extent[1] = GfVec3f( float( b.max.x ), float( b.max.y ), float( b.max.z ) );
        return VtValue::Take( extent );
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
    source.object = source.location->readObject( source.time );
    if( !source.object )
    {
        return VtValue();
    }
    return genericPrimVar ? genericPrimVarValue( name.GetString(), source ) : f->second( source );
}

} // namespace

VtValue SceneCacheValues::read( const SceneCacheDataStore &store, const SdfPath &path, double frame )
{
    // USD asks for values from its own code, on its own threads, and expects
    // errors rather than exceptions: what the host cannot read (a damaged
    // sample) is reported the USD way, as no value.
    try
    {
        return readHostValue( store, path, frame );
    }
    catch( const std::exception &e )
    {
        TF_RUNTIME_ERROR( "Failed to read <%s> at frame %g from '%s': %s", path.GetText(), frame,
                          store.scene() ? store.scene()->fileName().c_str() : "", e.what() );
        return VtValue();
    }
}

VtValue SceneCacheValues::sampleMap( const SceneCacheDataStore &store, const SdfPath &path,
                                     const SdfTimeSampleMap &stored )
{
    SdfTimeSampleMap result;
    for( const auto &sample : stored )
    {
        result.emplace_hint( result.end(), sample.first, read( store, path, sample.first ) );
    }
    return VtValue::Take( result );
}

VtValue SceneCacheValues::field( const SceneCacheDataStore &store, const SdfPath &path, const TfToken &field,
                                 bool loadSamples, SdfSpecType *specType )
{
    if( specType )
    {
        *specType = SdfSpecTypeUnknown;
    }
    const VtValue *value = store.findField( path, field, specType );
    if( !value )
    {
        return VtValue();
    }
    if( loadSamples && value->IsHolding<SdfTimeSampleMap>() )
    {
        return sampleMap( store, path, value->UncheckedGet<SdfTimeSampleMap>() );
    }
    return *value;
}

bool SceneCacheValues::sample( const SceneCacheDataStore &store, const SdfPath &path, double time, VtValue &value )
{
    value = read( store, path, time );
    if( !value.IsEmpty() )
    {
        return true;
    }
    // Without a value from the cache, only a sample key at exactly this
    // time counts, and its value is the empty one just read.
    const VtValue *stored = store.findField( path, SdfFieldKeys->TimeSamples );
    if( !stored || !stored->IsHolding<SdfTimeSampleMap>() )
    {
        return false;
    }
    const SdfTimeSampleMap &samples = stored->UncheckedGet<SdfTimeSampleMap>();
    const auto k = samples.lower_bound( time );
    return k != samples.end() && k->first == time;
}
