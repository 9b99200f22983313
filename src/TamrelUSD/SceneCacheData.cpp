// The layer data of a scene-cache file: the spec store USD queries, the walk
// that fills it when the file is opened, and the values read from the cache
// whenever USD asks for a time sample.

#include "TamrelUSD/SceneCacheData.h"

#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/PrimitiveAlgo.h"
#include "TamrelUSD/SceneCacheDataAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/CubicBasis.h"
#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/Camera.h"
#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/Primitive.h"
#include "TamrelScene/SampledSceneInterface.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/diagnostic.h>
#include <pxr/base/tf/mallocTag.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/base/vt/dictionary.h>
#include <pxr/base/work/utils.h>
#include <pxr/usd/sdf/assetPath.h>
#include <pxr/usd/sdf/layerOffset.h>
#include <pxr/usd/sdf/reference.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/usd/clipsAPI.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

PXR_NAMESPACE_USING_DIRECTIVE

using Tamrel::IndexedIO;
using Tamrel::InternedString;
using TamrelScene::ConstSceneInterfacePtr;
using TamrelScene::SceneInterface;

namespace
{

using HostPath = std::vector<InternedString>;

const char *const g_context = "SceneCacheData";
const char *const g_primVarsContext = "SceneCacheData::loadPrimVars";

// Samples closer than this below a queried time count as the queried time:
// frames converted from seconds and back do not always land exactly.
const double g_timeTolerance = 0.001;

//////////////////////////////////////////////////////////////////////////
// Paths into the raw store of a scene cache
//////////////////////////////////////////////////////////////////////////

IndexedIO::EntryPath entryPath( std::initializer_list<const char *> names )
{
    IndexedIO::EntryPath result;
    result.reserve( names.size() );
    for( const char *n : names )
    {
        result.emplace_back( n );
    }
    return result;
}

// The frame rate, as the host's header saves it: a CompoundObject whose
// member (named after the application that wrote the file) is a
// CompoundData holding the FloatData "frameRate".
const IndexedIO::EntryPath g_mayaFpsHeaderPath =
    entryPath( { "header", "data", "CompoundObject", "data", "members", "maya", "data", "CompoundDataBase", "data",
                 "members", "frameRate", "data" } );
const IndexedIO::EntryPath g_houdiniFpsHeaderPath =
    entryPath( { "header", "data", "CompoundObject", "data", "members", "houdini", "data", "CompoundDataBase", "data",
                 "members", "frameRate", "data" } );
// The variables of a location's first object sample, below the location's
// directory.
const IndexedIO::EntryPath g_staticIoVariablesPath =
    entryPath( { "object", "0", "data", "Primitive", "data", "variables" } );

const InternedString g_rootEntry( "root" );
const InternedString g_childrenEntry( "children" );
const InternedString g_objectEntry( "object" );
const InternedString g_firstSampleEntry( "0" );
const InternedString g_dataEntry( "data" );
const InternedString g_sampleTimesEntry( "sampleTimes" );
const InternedString g_valueEntry( "value" );
const InternedString g_interpolationEntry( "interpolation" );
const InternedString g_typeEntry( "type" );
const InternedString g_interpretationEntry( "interpretation" );
const InternedString g_indicesEntry( "indices" );
const InternedString g_periodicEntry( "periodic" );
const InternedString g_meshClassEntry( "MeshPrimitive" );
const InternedString g_curvesClassEntry( "CurvesPrimitive" );

// Variables presented through properties of their own rather than as
// primitive variables.
const std::vector<std::string> g_defaultPrimVars = { "orientation" };

const InternedString g_cameraTag( "ObjectType:Camera" );
const InternedString g_meshTag( "ObjectType:MeshPrimitive" );
const InternedString g_pointsTag( "ObjectType:PointsPrimitive" );
const InternedString g_curvesTag( "ObjectType:CurvesPrimitive" );

const TfToken g_xformTypeName( "Xform" );
const TfToken g_cameraTypeName( "Camera" );
const TfToken g_meshTypeName( "Mesh" );
const TfToken g_pointsTypeName( "Points" );
const TfToken g_curvesTypeName( "BasisCurves" );

const TfToken g_xformOpTransform( "xformOp:transform" );
const TfToken g_primvarsSt( "primvars:st" );
const TfToken g_primvarsStIndices( "primvars:st:indices" );
const TfToken g_NormalsIndicesPrimVar( UsdGeomTokens->normals.GetString() + ":indices" );
const TfToken g_displayColorIndices( UsdGeomTokens->primvarsDisplayColor.GetString() + ":indices" );
const TfToken g_catmullClark( "catmullClark" );

// The property names of a collection are "collection:<name>:" followed by
// these.
const std::string g_expansionRule( "expansionRule" );
const std::string g_includes( "includes" );

const std::string g_primvarsPrefix( "primvars:" );
const std::string g_indicesSuffix( ":indices" );

//////////////////////////////////////////////////////////////////////////
// Small helpers
//////////////////////////////////////////////////////////////////////////

std::string hostPathText( const HostPath &path )
{
    std::string result;
    for( const auto &n : path )
    {
        result += "/" + n.string();
    }
    return result.empty() ? std::string( "/" ) : result;
}

// True when `directory` has a value entry `name` of `type`: the reads below
// check first, so that a damaged or foreign store only loses what it lacks.
bool hasValue( const IndexedIO *directory, const InternedString &name, IndexedIO::DataType type )
{
    if( !directory || !directory->hasEntry( name ) )
    {
        return false;
    }
    const IndexedIO::Entry e = directory->entry( name );
    return e.entryType() == IndexedIO::File && e.dataType() == type;
}

// A valid USD identifier for `name`: a leading digit gets a "_" in front,
// every character an identifier may not hold becomes "_". Deterministic, so
// references into other caches find the names their own layers present.
std::string validIdentifier( const std::string &name )
{
    if( SdfPath::IsValidIdentifier( name ) )
    {
        return name;
    }
    if( name.empty() )
    {
        return "_";
    }
    std::string result = name;
    if( result[0] >= '0' && result[0] <= '9' )
    {
        result.insert( 0, 1, '_' );
    }
    return TfMakeValidIdentifier( result );
}

// As `validIdentifier`, for names that may hold ":" between valid parts.
std::string validNamespacedIdentifier( const std::string &name )
{
    if( SdfPath::IsValidNamespacedIdentifier( name ) )
    {
        return name;
    }
    std::vector<std::string> parts = TfStringSplit( name, ":" );
    for( auto &p : parts )
    {
        p = validIdentifier( p );
    }
    return TfStringJoin( parts, ":" );
}

// The prim name a host location name is presented under, siblings aside.
std::string primName( const InternedString &hostName )
{
    return validIdentifier( TamrelUSD::SceneCacheDataAlgo::toInternalName( hostName ) );
}

// The prim names of the children `names` of the prim `parent`: the internal
// names of the host names, made valid identifiers where they are not, and
// made unique where two would meet. Names that are valid as they stand keep
// them, first come first; the others take what is left. Warns about every
// name that changes.
std::vector<std::string> childPrimNames( const SceneInterface::NameList &names, const SdfPath &parent )
{
    std::vector<std::string> result( names.size() );
    std::vector<bool> done( names.size(), false );
    std::unordered_set<std::string> used;
    for( std::size_t i = 0; i < names.size(); ++i )
    {
        const std::string internal = TamrelUSD::SceneCacheDataAlgo::toInternalName( names[i] );
        if( SdfPath::IsValidIdentifier( internal ) && used.insert( internal ).second )
        {
            result[i] = internal;
            done[i] = true;
        }
    }
    for( std::size_t i = 0; i < names.size(); ++i )
    {
        if( done[i] )
        {
            continue;
        }
        const std::string candidate = primName( names[i] );
        std::string name = candidate;
        for( std::size_t k = 1; !used.insert( name ).second; ++k )
        {
            name = candidate + "_" + std::to_string( k );
        }
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Location \"%s\" below \"%s\" has no USD prim name of its own; it is presented "
                                    "as \"%s\"." ) %
                         names[i].string() % parent.GetString() % name );
        result[i] = std::move( name );
    }
    return result;
}

// Finds the samples around `time` in the sorted keys of `samples` (a
// `std::set<double>` or a `SdfTimeSampleMap`).
double keyOf( double time )
{
    return time;
}

double keyOf( const SdfTimeSampleMap::value_type &sample )
{
    return sample.first;
}

template<typename Samples>
bool bracketTime( const Samples &samples, double time, double *lower, double *upper )
{
    if( samples.empty() )
    {
        return false;
    }
    const double first = keyOf( *samples.begin() );
    const double last = keyOf( *samples.rbegin() );
    if( time <= first )
    {
        *lower = *upper = first;
        return true;
    }
    if( time >= last )
    {
        *lower = *upper = last;
        return true;
    }
    // Between the first and the last: a key not less than the time exists
    // and is not the first.
    const auto k = samples.lower_bound( time );
    *upper = keyOf( *k );
    *lower = *upper - time <= g_timeTolerance ? *upper : keyOf( *std::prev( k ) );
    return true;
}

bool storeValue( VtValue &&value, VtValue *out )
{
    *out = std::move( value );
    return true;
}

bool storeValue( VtValue &&value, SdfAbstractDataValue *out )
{
    // The copying form: GCC sees through USD's moving one into a false
    // "maybe uninitialized". Arrays are shared, not copied, either way.
    const VtValue &stored = value;
    return out->StoreValue( stored );
}

//////////////////////////////////////////////////////////////////////////
// Values of the properties, read from the host
//////////////////////////////////////////////////////////////////////////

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

} // namespace

//////////////////////////////////////////////////////////////////////////
// Construction
//////////////////////////////////////////////////////////////////////////

SceneCacheDataRefPtr SceneCacheData::New( FileFormatArguments args )
{
    return TfCreateRefPtr( new SceneCacheData( std::move( args ) ) );
}

SceneCacheData::SceneCacheData( FileFormatArguments args ) : m_arguments( std::move( args ) ) {}

SceneCacheData::~SceneCacheData()
{
    // A large cache has many specs; freeing them need not hold up whoever
    // drops the layer.
    WorkSwapDestroyAsync( m_data );
}

double SceneCacheData::timeToFrame( double time ) const
{
    return std::rint( time * m_fps * 1e10 ) / 1e10;
}

double SceneCacheData::frameToTime( double frame ) const
{
    return std::rint( frame / m_fps * 1e10 ) / 1e10;
}

//////////////////////////////////////////////////////////////////////////
// Specs
//////////////////////////////////////////////////////////////////////////

bool SceneCacheData::StreamsData() const
{
    return true;
}

void SceneCacheData::CreateSpec( const SdfPath &path, SdfSpecType specType )
{
    if( !TF_VERIFY( specType != SdfSpecTypeUnknown ) )
    {
        return;
    }
    m_data[path].specType = specType;
}

bool SceneCacheData::HasSpec( const SdfPath &path ) const
{
    return m_data.find( path ) != m_data.end();
}

void SceneCacheData::EraseSpec( const SdfPath &path )
{
    SpecMap::iterator i = m_data.find( path );
    if( !TF_VERIFY( i != m_data.end(), "No spec to erase at <%s>", path.GetText() ) )
    {
        return;
    }
    m_data.erase( i );
}

void SceneCacheData::MoveSpec( const SdfPath &oldPath, const SdfPath &newPath )
{
    SpecMap::iterator old = m_data.find( oldPath );
    if( !TF_VERIFY( old != m_data.end(), "No spec to move at <%s>", oldPath.GetText() ) )
    {
        return;
    }
    const bool inserted = m_data.insert( std::make_pair( newPath, old->second ) ).second;
    if( !TF_VERIFY( inserted ) )
    {
        return;
    }
    // The insertion may have rehashed the map: erase by key, not iterator.
    m_data.erase( oldPath );
}

SdfSpecType SceneCacheData::GetSpecType( const SdfPath &path ) const
{
    if( path.IsTargetPath() )
    {
        return SdfSpecTypeRelationshipTarget;
    }
    const SpecMap::const_iterator i = m_data.find( path );
    return i == m_data.end() ? SdfSpecTypeUnknown : i->second.specType;
}

void SceneCacheData::_VisitSpecs( SdfAbstractDataSpecVisitor *visitor ) const
{
    for( const auto &spec : m_data )
    {
        if( !visitor->VisitSpec( *this, spec.first ) )
        {
            break;
        }
    }
}

//////////////////////////////////////////////////////////////////////////
// Fields
//////////////////////////////////////////////////////////////////////////

const VtValue *SceneCacheData::findField( const SdfPath &path, const TfToken &field, SdfSpecType *specType ) const
{
    const SpecMap::const_iterator i = m_data.find( path );
    if( i == m_data.end() )
    {
        return nullptr;
    }
    if( specType )
    {
        *specType = i->second.specType;
    }
    for( const auto &f : i->second.fields )
    {
        if( f.first == field )
        {
            return &f.second;
        }
    }
    return nullptr;
}

VtValue SceneCacheData::GetFieldValue( const SdfPath &path, const TfToken &field, bool loadSamples ) const
{
    const VtValue *value = findField( path, field );
    if( !value )
    {
        return VtValue();
    }
    if( loadSamples && value->IsHolding<SdfTimeSampleMap>() )
    {
        return getTimeSampleMap( path, field, *value );
    }
    return *value;
}

VtValue *SceneCacheData::GetMutableFieldValue( const SdfPath &path, const TfToken &field )
{
    return const_cast<VtValue *>( findField( path, field ) );
}

VtValue *SceneCacheData::GetOrCreateFieldValue( const SdfPath &path, const TfToken &field )
{
    SpecMap::iterator i = m_data.find( path );
    if( !TF_VERIFY( i != m_data.end(), "No spec at <%s> when trying to set field '%s'", path.GetText(),
                    field.GetText() ) )
    {
        return nullptr;
    }
    auto &fields = i->second.fields;
    for( auto &f : fields )
    {
        if( f.first == field )
        {
            return &f.second;
        }
    }
    fields.emplace_back( field, VtValue() );
    return &fields.back().second;
}

VtValue SceneCacheData::GetSpecTypeAndFieldValue( const SdfPath &path, const TfToken &field,
                                                  SdfSpecType *specType ) const
{
    *specType = SdfSpecTypeUnknown;
    const VtValue *value = findField( path, field, specType );
    if( !value )
    {
        return VtValue();
    }
    if( value->IsHolding<SdfTimeSampleMap>() )
    {
        return getTimeSampleMap( path, field, *value );
    }
    return *value;
}

bool SceneCacheData::Has( const SdfPath &path, const TfToken &fieldName, SdfAbstractDataValue *value ) const
{
    if( !value )
    {
        // Without a value to fill, time samples need not be read.
        const VtValue *stored = findField( path, fieldName );
        return stored && !stored->IsEmpty();
    }
    VtValue v = GetFieldValue( path, fieldName, true );
    return !v.IsEmpty() && storeValue( std::move( v ), value );
}

bool SceneCacheData::Has( const SdfPath &path, const TfToken &fieldName, VtValue *value ) const
{
    if( !value )
    {
        const VtValue *stored = findField( path, fieldName );
        return stored && !stored->IsEmpty();
    }
    VtValue v = GetFieldValue( path, fieldName, true );
    return !v.IsEmpty() && storeValue( std::move( v ), value );
}

bool SceneCacheData::HasSpecAndField( const SdfPath &path, const TfToken &fieldName, SdfAbstractDataValue *value,
                                      SdfSpecType *specType ) const
{
    if( !value )
    {
        *specType = SdfSpecTypeUnknown;
        const VtValue *stored = findField( path, fieldName, specType );
        return stored && !stored->IsEmpty();
    }
    VtValue v = GetSpecTypeAndFieldValue( path, fieldName, specType );
    return !v.IsEmpty() && storeValue( std::move( v ), value );
}

bool SceneCacheData::HasSpecAndField( const SdfPath &path, const TfToken &fieldName, VtValue *value,
                                      SdfSpecType *specType ) const
{
    if( !value )
    {
        *specType = SdfSpecTypeUnknown;
        const VtValue *stored = findField( path, fieldName, specType );
        return stored && !stored->IsEmpty();
    }
    VtValue v = GetSpecTypeAndFieldValue( path, fieldName, specType );
    return !v.IsEmpty() && storeValue( std::move( v ), value );
}

VtValue SceneCacheData::Get( const SdfPath &path, const TfToken &fieldName ) const
{
    return GetFieldValue( path, fieldName, true );
}

void SceneCacheData::Set( const SdfPath &path, const TfToken &fieldName, const VtValue &value )
{
    TfAutoMallocTag2 tag( "Sdf", "SceneCacheData::Set" );
    if( value.IsEmpty() )
    {
        Erase( path, fieldName );
        return;
    }
    if( VtValue *slot = GetOrCreateFieldValue( path, fieldName ) )
    {
        *slot = value;
    }
}

void SceneCacheData::Set( const SdfPath &path, const TfToken &fieldName, const SdfAbstractDataConstValue &value )
{
    TfAutoMallocTag2 tag( "Sdf", "SceneCacheData::Set" );
    if( VtValue *slot = GetOrCreateFieldValue( path, fieldName ) )
    {
        value.GetValue( slot );
    }
}

void SceneCacheData::Erase( const SdfPath &path, const TfToken &fieldName )
{
    const SpecMap::iterator i = m_data.find( path );
    if( i == m_data.end() )
    {
        return;
    }
    auto &fields = i->second.fields;
    const auto f =
        std::find_if( fields.begin(), fields.end(), [&fieldName]( const auto &e ) { return e.first == fieldName; } );
    if( f != fields.end() )
    {
        fields.erase( f );
    }
}

std::vector<TfToken> SceneCacheData::List( const SdfPath &path ) const
{
    std::vector<TfToken> result;
    const SpecMap::const_iterator i = m_data.find( path );
    if( i != m_data.end() )
    {
        result.reserve( i->second.fields.size() );
        for( const auto &f : i->second.fields )
        {
            result.push_back( f.first );
        }
    }
    return result;
}

//////////////////////////////////////////////////////////////////////////
// Time samples
//////////////////////////////////////////////////////////////////////////

// Listing sample times reads only the stored keys: the values read from the
// cache would add nothing to the keys, at the cost of one object read per
// sample of every property (the writer of this format lists every time of
// a layer before it writes).
std::set<double> SceneCacheData::storedSampleTimes( const SdfPath &path ) const
{
    std::set<double> result;
    const VtValue *stored = findField( path, SdfFieldKeys->TimeSamples );
    if( stored && stored->IsHolding<SdfTimeSampleMap>() )
    {
        for( const auto &sample : stored->UncheckedGet<SdfTimeSampleMap>() )
        {
            result.insert( result.end(), sample.first );
        }
    }
    return result;
}

std::set<double> SceneCacheData::ListAllTimeSamples() const
{
    std::set<double> result;
    for( const auto &spec : m_data )
    {
        for( const auto &f : spec.second.fields )
        {
            if( f.first == SdfFieldKeys->TimeSamples && f.second.IsHolding<SdfTimeSampleMap>() )
            {
                for( const auto &sample : f.second.UncheckedGet<SdfTimeSampleMap>() )
                {
                    result.insert( sample.first );
                }
            }
        }
    }
    return result;
}

std::set<double> SceneCacheData::ListTimeSamplesForPath( const SdfPath &path ) const
{
    return storedSampleTimes( path );
}

bool SceneCacheData::GetBracketingTimeSamples( double time, double *tLower, double *tUpper ) const
{
    return bracketTime( ListAllTimeSamples(), time, tLower, tUpper );
}

size_t SceneCacheData::GetNumTimeSamplesForPath( const SdfPath &path ) const
{
    const VtValue *stored = findField( path, SdfFieldKeys->TimeSamples );
    return stored && stored->IsHolding<SdfTimeSampleMap>() ? stored->UncheckedGet<SdfTimeSampleMap>().size() : 0;
}

bool SceneCacheData::GetBracketingTimeSamplesForPath( const SdfPath &path, double time, double *tLower,
                                                      double *tUpper ) const
{
    const VtValue *stored = findField( path, SdfFieldKeys->TimeSamples );
    if( !stored || !stored->IsHolding<SdfTimeSampleMap>() )
    {
        return false;
    }
    return bracketTime( stored->UncheckedGet<SdfTimeSampleMap>(), time, tLower, tUpper );
}

template<typename Value>
bool SceneCacheData::storeQueried( const SdfPath &path, double time, Value *optionalValue ) const
{
    VtValue v = queryTimeSample( path, time );
    if( v.IsEmpty() )
    {
        // Without a value from the cache, only a sample key at exactly this
        // time counts, and its value is the empty one just read.
        const VtValue *stored = findField( path, SdfFieldKeys->TimeSamples );
        if( !stored || !stored->IsHolding<SdfTimeSampleMap>() )
        {
            return false;
        }
        const SdfTimeSampleMap &samples = stored->UncheckedGet<SdfTimeSampleMap>();
        const auto k = samples.lower_bound( time );
        if( k == samples.end() || k->first != time )
        {
            return false;
        }
    }
    return optionalValue ? storeValue( std::move( v ), optionalValue ) : true;
}

bool SceneCacheData::QueryTimeSample( const SdfPath &path, double time, VtValue *optionalValue ) const
{
    return storeQueried( path, time, optionalValue );
}

bool SceneCacheData::QueryTimeSample( const SdfPath &path, double time, SdfAbstractDataValue *optionalValue ) const
{
    return storeQueried( path, time, optionalValue );
}

void SceneCacheData::SetTimeSample( const SdfPath &path, double time, const VtValue &value )
{
    if( value.IsEmpty() )
    {
        EraseTimeSample( path, time );
        return;
    }
    SdfTimeSampleMap samples;
    VtValue *field = GetMutableFieldValue( path, SdfFieldKeys->TimeSamples );
    if( field && field->IsHolding<SdfTimeSampleMap>() )
    {
        field->Swap( samples );
    }
    samples[time] = value;
    if( field )
    {
        field->Swap( samples );
    }
    else
    {
        Set( path, SdfFieldKeys->TimeSamples, VtValue::Take( samples ) );
    }
}

void SceneCacheData::EraseTimeSample( const SdfPath &path, double time )
{
    VtValue *field = GetMutableFieldValue( path, SdfFieldKeys->TimeSamples );
    if( !field || !field->IsHolding<SdfTimeSampleMap>() )
    {
        return;
    }
    SdfTimeSampleMap samples;
    field->Swap( samples );
    samples.erase( time );
    if( samples.empty() )
    {
        Erase( path, SdfFieldKeys->TimeSamples );
    }
    else
    {
        field->Swap( samples );
    }
}

//////////////////////////////////////////////////////////////////////////
// Values
//////////////////////////////////////////////////////////////////////////

TamrelScene::ConstSceneInterfacePtr SceneCacheData::locationForPrim( const SdfPath &primPath ) const
{
    const auto it = m_locations.find( primPath );
    if( it == m_locations.end() || !m_scene )
    {
        return nullptr;
    }
    return it->second;
}

VtValue SceneCacheData::queryTimeSample( const SdfPath &path, double frame ) const
{
    // USD asks for values from its own code, on its own threads, and expects
    // errors rather than exceptions: what the host cannot read (a damaged
    // sample) is reported the USD way, as no value.
    try
    {
        return readHostValue( path, frame );
    }
    catch( const std::exception &e )
    {
        TF_RUNTIME_ERROR( "Failed to read <%s> at frame %g from '%s': %s", path.GetText(), frame,
                          m_scene ? m_scene->fileName().c_str() : "", e.what() );
        return VtValue();
    }
}

VtValue SceneCacheData::readHostValue( const SdfPath &path, double frame ) const
{
    ValueSource source;
    source.location = locationForPrim( path.GetParentPath() );
    if( !source.location )
    {
        return VtValue();
    }
    source.time = frameToTime( frame );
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

VtValue SceneCacheData::getTimeSampleMap( const SdfPath &path, const TfToken &field, const VtValue &stored ) const
{
    (void)field;
    SdfTimeSampleMap result;
    for( const auto &sample : stored.UncheckedGet<SdfTimeSampleMap>() )
    {
        result.emplace_hint( result.end(), sample.first, queryTimeSample( path, sample.first ) );
    }
    return VtValue::Take( result );
}

//////////////////////////////////////////////////////////////////////////
// Loading
//////////////////////////////////////////////////////////////////////////

bool SceneCacheData::Open( const std::string &filePath )
{
    m_scene = TamrelScene::SharedSceneInterfaces::get( filePath );
    m_sceneio = IndexedIO::create( filePath, IndexedIO::rootPath, IndexedIO::Read );
    loadFps();
    loadSceneIntoCache( m_scene, HostPath() );
    // Scratch state of the walk.
    m_setsMap.clear();
    m_walkPrimPath = SdfPath();
    m_walkLocation.reset();
    return true;
}

void SceneCacheData::loadFps()
{
    float fps = 24.0f;
    const IndexedIO *io = m_sceneio.get();
    for( const IndexedIO::EntryPath *path : { &g_mayaFpsHeaderPath, &g_houdiniFpsHeaderPath } )
    {
        const Tamrel::ConstIndexedIOPtr dir = io->directory( *path, IndexedIO::NullIfMissing );
        if( dir && hasValue( dir.get(), g_valueEntry, IndexedIO::Float ) )
        {
            dir->read( g_valueEntry, fps );
            break;
        }
    }
    // Every time of the layer is divided by the frame rate.
    if( !std::isfinite( fps ) || fps <= 0.0f )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Unusable frame rate %s in \"%s\"; 24 frames per second are used." ) % fps %
                         m_scene->fileName() );
        fps = 24.0f;
    }
    m_fps = fps;
}

void SceneCacheData::addInternalRoot( std::vector<TfToken> childNames )
{
    SpecData &spec =
        m_data[SdfPath::AbsoluteRootPath().AppendChild( TamrelUSD::SceneCacheDataAlgo::internalRootNameToken() )];
    spec.specType = SdfSpecTypePrim;
    spec.fields.emplace_back( SdfFieldKeys->Specifier, VtValue( SdfSpecifierDef ) );
    spec.fields.emplace_back( SdfFieldKeys->TypeName, VtValue( g_xformTypeName ) );
    spec.fields.emplace_back( SdfChildrenKeys->PrimChildren, VtValue::Take( childNames ) );
}

void SceneCacheData::loadSceneIntoCache( const TamrelScene::ConstSceneInterfacePtr &location,
                                         const HostPath &internalPath )
{
    HostPath hostPath;
    location->path( hostPath );
    m_internalToHost[internalPath] = hostPath;
    const SdfPath primPath = TamrelUSD::USDScene::toUSD( internalPath, false );
    m_locations[primPath] = location;
    const bool topLevel = primPath.GetPathElementCount() == 2;
    if( topLevel )
    {
        m_setsMap.clear();
    }

    SpecData spec;
    std::vector<TfToken> children;
    const bool linked = location->hasAttribute( TamrelScene::LinkedScene::fileNameLinkAttribute );
    if( linked )
    {
        addReference( location, spec, children );
    }
    else
    {
        SceneInterface::NameList names;
        location->childNames( names );
        const std::vector<std::string> primNames =
            childPrimNames( names, internalPath.empty() ? SdfPath::AbsoluteRootPath().AppendChild(
                                                              TamrelUSD::SceneCacheDataAlgo::internalRootNameToken() )
                                                        : primPath );
        for( std::size_t i = 0; i < names.size(); ++i )
        {
            children.emplace_back( primNames[i] );
            HostPath childPath;
            childPath.reserve( internalPath.size() + 2 );
            if( internalPath.empty() )
            {
                childPath.push_back( TamrelUSD::SceneCacheDataAlgo::internalRootName() );
            }
            else
            {
                childPath = internalPath;
            }
            childPath.emplace_back( primNames[i] );
            loadSceneIntoCache( location->child( names[i], SceneInterface::ThrowIfMissing ), childPath );
        }
    }

    if( internalPath.empty() )
    {
        // The root's own data has no place on the pseudo-root. A link at the
        // root goes on the internal root prim, which stands for the root.
        std::vector<std::pair<TfToken, VtValue>> linkFields = std::move( spec.fields );
        spec.fields.clear();
        spec.specType = SdfSpecTypePseudoRoot;
        spec.fields.emplace_back( SdfFieldKeys->DefaultPrim,
                                  VtValue( TamrelUSD::SceneCacheDataAlgo::internalRootNameToken() ) );
        spec.fields.emplace_back( SdfFieldKeys->TimeCodesPerSecond, VtValue( m_fps ) );

        // The frame range: every time of the file but the lone 0 of
        // quantities that do not change.
        float smallest = std::numeric_limits<float>::max();
        float largest = 0.0f;
        bool found = false;
        const Tamrel::ConstIndexedIOPtr times = static_cast<const IndexedIO *>( m_sceneio.get() )
                                                    ->subdirectory( g_sampleTimesEntry, IndexedIO::NullIfMissing );
        if( times )
        {
            IndexedIO::EntryIDList ids;
            times->entryIds( ids );
            std::vector<double> values;
            for( const auto &id : ids )
            {
                if( !hasValue( times.get(), id, IndexedIO::DoubleArray ) )
                {
                    continue;
                }
                times->readArray( id, values );
                if( values.size() == 1 && values[0] == 0.0 )
                {
                    continue;
                }
                for( double t : values )
                {
                    smallest = std::min( smallest, float( t ) );
                    largest = std::max( largest, float( t ) );
                    found = true;
                }
            }
        }
        spec.fields.emplace_back( SdfFieldKeys->StartTimeCode,
                                  VtValue( found ? std::round( timeToFrame( smallest ) ) : 0.0 ) );
        spec.fields.emplace_back( SdfFieldKeys->EndTimeCode,
                                  VtValue( found ? std::round( timeToFrame( largest ) ) : 0.0 ) );

        addInternalRoot( children );
        if( linked && !linkFields.empty() )
        {
            SpecData &internalRoot = m_data[SdfPath::AbsoluteRootPath().AppendChild(
                TamrelUSD::SceneCacheDataAlgo::internalRootNameToken() )];
            internalRoot.fields.insert( internalRoot.fields.begin(), linkFields.begin(), linkFields.end() );
        }
        spec.fields.emplace_back(
            SdfChildrenKeys->PrimChildren,
            VtValue( std::vector<TfToken>{ TamrelUSD::SceneCacheDataAlgo::internalRootNameToken() } ) );
        m_data[SdfPath::AbsoluteRootPath()] = std::move( spec );
        return;
    }

    spec.fields.emplace_back( SdfFieldKeys->Specifier, VtValue( SdfSpecifierDef ) );
    spec.specType = SdfSpecTypePrim;
    m_walkPrimPath = primPath;
    m_walkLocation = location;

    std::vector<TfToken> properties;
    auto add = [&]( const TfToken &name, const SdfValueTypeName &type, const SdfVariability &variability,
                    const TfToken *defaultValue = nullptr, bool defaultValueIsArray = false,
                    bool useObjectSamples = false )
    {
        properties.push_back( name );
        addProperty( primPath, name, type, false, variability, defaultValue, defaultValueIsArray, nullptr,
                     useObjectSamples );
    };

    add( UsdGeomTokens->visibility, SdfValueTypeNames->Token, SdfVariabilityVarying );
    add( UsdGeomTokens->extent, SdfValueTypeNames->Float3Array, SdfVariabilityVarying );
    add( UsdGeomTokens->xformOpOrder, SdfValueTypeNames->TokenArray, SdfVariabilityUniform, &g_xformOpTransform, true );
    add( g_xformOpTransform, SdfValueTypeNames->Matrix4d, SdfVariabilityVarying );

    SceneInterface::NameList tags;
    location->readTags( tags, SceneInterface::LocalTag );
    for( const auto &tag : tags )
    {
        m_setsMap[tag.string()].push_back( primPath );
    }

    TfToken typeName = g_xformTypeName;
    if( location->hasObject() )
    {
        if( location->hasTag( g_cameraTag, SceneInterface::LocalTag ) )
        {
            typeName = g_cameraTypeName;
        }
        else if( location->hasTag( g_meshTag, SceneInterface::LocalTag ) )
        {
            typeName = g_meshTypeName;
        }
        else if( location->hasTag( g_pointsTag, SceneInterface::LocalTag ) )
        {
            typeName = g_pointsTypeName;
        }
        else if( location->hasTag( g_curvesTag, SceneInterface::LocalTag ) )
        {
            typeName = g_curvesTypeName;
        }
        else
        {
            typeName = TfToken();
        }

        // The raw directory of the first object sample's class level, for
        // the uniform values that only the object knows.
        IndexedIO::EntryPath objectPath = { g_rootEntry };
        for( const auto &n : hostPath )
        {
            objectPath.push_back( g_childrenEntry );
            objectPath.push_back( n );
        }
        objectPath.insert( objectPath.end(), { g_objectEntry, g_firstSampleEntry, g_dataEntry } );
        auto classDirectory = [&]( const InternedString &className )
        {
            IndexedIO::EntryPath p = objectPath;
            p.push_back( className );
            p.push_back( g_dataEntry );
            return static_cast<const IndexedIO *>( m_sceneio.get() )->directory( p, IndexedIO::NullIfMissing );
        };

        if( typeName == g_cameraTypeName )
        {
            for( const TfToken &name :
                 { UsdGeomTokens->focalLength, UsdGeomTokens->horizontalAperture, UsdGeomTokens->verticalAperture,
                   UsdGeomTokens->horizontalApertureOffset, UsdGeomTokens->verticalApertureOffset } )
            {
                add( name, SdfValueTypeNames->Float, SdfVariabilityVarying, nullptr, false, true );
            }
        }
        else if( typeName == g_meshTypeName )
        {
            add( UsdGeomTokens->faceVertexCounts, SdfValueTypeNames->IntArray, SdfVariabilityVarying, nullptr, false,
                 true );
            add( UsdGeomTokens->faceVertexIndices, SdfValueTypeNames->IntArray, SdfVariabilityVarying, nullptr, false,
                 true );
            add( UsdGeomTokens->cornerIndices, SdfValueTypeNames->IntArray, SdfVariabilityVarying, nullptr, false,
                 true );
            add( UsdGeomTokens->cornerSharpnesses, SdfValueTypeNames->FloatArray, SdfVariabilityVarying, nullptr, false,
                 true );
            add( UsdGeomTokens->creaseIndices, SdfValueTypeNames->IntArray, SdfVariabilityVarying, nullptr, false,
                 true );
            add( UsdGeomTokens->creaseLengths, SdfValueTypeNames->IntArray, SdfVariabilityVarying, nullptr, false,
                 true );
            add( UsdGeomTokens->creaseSharpnesses, SdfValueTypeNames->FloatArray, SdfVariabilityVarying, nullptr, false,
                 true );
            // USD's meshes subdivide unless told otherwise; the host's are
            // polygons unless told otherwise.
            const Tamrel::ConstIndexedIOPtr mesh = classDirectory( g_meshClassEntry );
            std::string interpolation;
            if( hasValue( mesh.get(), g_interpolationEntry, IndexedIO::String ) )
            {
                mesh->read( g_interpolationEntry, interpolation );
            }
            const TfToken &scheme = interpolation == g_catmullClark.GetString() ? g_catmullClark : UsdGeomTokens->none;
            add( UsdGeomTokens->subdivisionScheme, SdfValueTypeNames->Token, SdfVariabilityUniform, &scheme );
        }
        else if( typeName == g_curvesTypeName )
        {
            add( UsdGeomTokens->type, SdfValueTypeNames->Token, SdfVariabilityVarying, &UsdGeomTokens->linear, false,
                 true );
            add( UsdGeomTokens->basis, SdfValueTypeNames->Token, SdfVariabilityVarying, nullptr, false, true );
            // Periodic curves wrap; the first object sample tells.
            const Tamrel::ConstIndexedIOPtr curves = classDirectory( g_curvesClassEntry );
            bool periodic = false;
            if( hasValue( curves.get(), g_periodicEntry, IndexedIO::Bool ) )
            {
                curves->read( g_periodicEntry, periodic );
            }
            add( UsdGeomTokens->wrap, SdfValueTypeNames->Token, SdfVariabilityUniform,
                 periodic ? &UsdGeomTokens->periodic : &UsdGeomTokens->nonperiodic );
            add( UsdGeomTokens->curveVertexCounts, SdfValueTypeNames->IntArray, SdfVariabilityVarying, nullptr, false,
                 true );
        }

        if( typeName != g_cameraTypeName )
        {
            loadPrimVars( internalPath, properties, typeName );
            properties.push_back( UsdGeomTokens->orientation );
            addProperty( primPath, UsdGeomTokens->orientation, SdfValueTypeNames->Token, false, SdfVariabilityUniform,
                         &UsdGeomTokens->rightHanded, false, &UsdGeomTokens->vertex, false );
        }
    }

    if( topLevel )
    {
        addCollections( spec, properties, primPath );
    }

    spec.fields.emplace_back( SdfChildrenKeys->PropertyChildren, VtValue::Take( properties ) );
    spec.fields.emplace_back( SdfFieldKeys->TypeName, VtValue( typeName ) );
    spec.fields.emplace_back( SdfChildrenKeys->PrimChildren, VtValue::Take( children ) );
    m_data[primPath] = std::move( spec );
    m_walkPrimPath = SdfPath();
    m_walkLocation.reset();
}

std::vector<double> SceneCacheData::sampleTimes( const SdfPath &primPath, const TfToken &attributeName,
                                                 bool useObjectSamples ) const
{
    std::vector<double> result;
    TamrelScene::ConstSceneInterfacePtr location = m_walkLocation;
    if( primPath != m_walkPrimPath || !location )
    {
        const auto it = m_internalToHost.find( TamrelUSD::USDScene::fromUSD( primPath ) );
        if( it == m_internalToHost.end() )
        {
            return result;
        }
        location = m_scene->scene( it->second, SceneInterface::ThrowIfMissing );
    }
    const auto *sampled = Tamrel::runTimeCast<const TamrelScene::SampledSceneInterface>( location.get() );
    if( !sampled )
    {
        return result;
    }

    auto collect = [&]( std::size_t n, auto sampleTime )
    {
        result.reserve( n );
        for( std::size_t i = 0; i < n; ++i )
        {
            result.push_back( timeToFrame( sampleTime( i ) ) );
        }
    };
    if( attributeName == g_xformOpTransform )
    {
        collect( sampled->numTransformSamples(), [&]( std::size_t i ) { return sampled->transformSampleTime( i ); } );
    }
    else if( attributeName == UsdGeomTokens->visibility )
    {
        collect( sampled->numAttributeSamples( SceneInterface::visibilityName ),
                 [&]( std::size_t i ) { return sampled->attributeSampleTime( SceneInterface::visibilityName, i ); } );
        if( result.empty() )
        {
            result.push_back( 0.0 );
        }
    }
    else if( attributeName == UsdGeomTokens->extent )
    {
        collect( sampled->numBoundSamples(), [&]( std::size_t i ) { return sampled->boundSampleTime( i ); } );
    }
    else if( useObjectSamples )
    {
        collect( sampled->numObjectSamples(), [&]( std::size_t i ) { return sampled->objectSampleTime( i ); } );
        if( result.empty() )
        {
            result.push_back( 0.0 );
        }
    }
    return result;
}

void SceneCacheData::addProperty( const SdfPath &primPath, const TfToken &attributeName,
                                  const SdfValueTypeName &typeName, bool custom, const SdfVariability &variability,
                                  const TfToken *defaultValue, bool defaultValueIsArray, const TfToken *interpolation,
                                  bool useObjectSamples )
{
    SpecData spec;
    spec.specType = SdfSpecTypeAttribute;
    spec.fields.emplace_back( SdfFieldKeys->Variability, VtValue( variability ) );
    if( defaultValue )
    {
        spec.fields.emplace_back( SdfFieldKeys->Default, defaultValueIsArray
                                                             ? VtValue( VtArray<TfToken>( 1, *defaultValue ) )
                                                             : VtValue( *defaultValue ) );
    }
    if( interpolation )
    {
        spec.fields.emplace_back( UsdGeomTokens->interpolation, VtValue( *interpolation ) );
    }
    if( variability == SdfVariabilityVarying )
    {
        // Keys only: the values are read from the cache when asked for.
        SdfTimeSampleMap samples;
        for( double t : sampleTimes( primPath, attributeName, useObjectSamples ) )
        {
            samples.emplace_hint( samples.end(), t, VtValue() );
        }
        spec.fields.emplace_back( SdfFieldKeys->TimeSamples, VtValue::Take( samples ) );
    }
    spec.fields.emplace_back( SdfFieldKeys->Custom, VtValue( custom ) );
    spec.fields.emplace_back( SdfFieldKeys->TypeName, VtValue( typeName.GetAsToken() ) );
    m_data[primPath.AppendProperty( attributeName )] = std::move( spec );
}

void SceneCacheData::addProperty( const SdfPath &primPath, const TfToken &attributeName,
                                  const SdfValueTypeName &typeName, const SdfVariability &variability,
                                  const TfToken *defaultValue, bool defaultValueIsArray )
{
    addProperty( primPath, attributeName, typeName, false, variability, defaultValue, defaultValueIsArray, nullptr,
                 false );
}

void SceneCacheData::loadPrimVars( const HostPath &internalPath, std::vector<TfToken> &properties,
                                   const TfToken &primType )
{
    const auto host = m_internalToHost.find( internalPath );
    if( host == m_internalToHost.end() )
    {
        return;
    }
    const SdfPath primPath = TamrelUSD::USDScene::toUSD( internalPath, false );

    // The store path comes from the host names as the walk read them: the
    // internal names do not always convert back to them.
    IndexedIO::EntryPath variablesPath = { g_rootEntry };
    for( const auto &n : host->second )
    {
        variablesPath.push_back( g_childrenEntry );
        variablesPath.push_back( n );
    }
    variablesPath.insert( variablesPath.end(), g_staticIoVariablesPath.begin(), g_staticIoVariablesPath.end() );
    const Tamrel::ConstIndexedIOPtr variables =
        static_cast<const IndexedIO *>( m_sceneio.get() )->directory( variablesPath, IndexedIO::NullIfMissing );
    if( !variables )
    {
        return;
    }

    auto warn = [&]( const char *text, const InternedString &name )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_primVarsContext,
                     boost::format( text ) % name.string() % primPath.GetString() );
    };

    IndexedIO::EntryIDList names;
    variables->entryIds( names );
    for( const InternedString &name : names )
    {
        const std::string &hostName = name.string();
        if( std::find( g_defaultPrimVars.begin(), g_defaultPrimVars.end(), hostName ) != g_defaultPrimVars.end() )
        {
            continue;
        }

        const Tamrel::ConstIndexedIOPtr variable = variables->subdirectory( name, IndexedIO::NullIfMissing );
        if( !hasValue( variable.get(), g_interpolationEntry, IndexedIO::Int ) )
        {
            warn( "Unable to find interpolation for Primitive Variable \"%s\" at location \"%s\".", name );
            continue;
        }
        int interpolationValue = 0;
        variable->read( g_interpolationEntry, interpolationValue );
        const TfToken interpolation = TamrelUSD::PrimitiveAlgo::toUSD(
            static_cast<TamrelScene::PrimitiveVariable::Interpolation>( interpolationValue ) );

        const Tamrel::ConstIndexedIOPtr data = variable->subdirectory( g_dataEntry, IndexedIO::NullIfMissing );
        if( !hasValue( data.get(), g_typeEntry, IndexedIO::String ) )
        {
            warn( "Unable to find data type for Primitive Variable \"%s\" at location \"%s\".", name );
            continue;
        }
        std::string dataTypeName;
        data->read( g_typeEntry, dataTypeName );

        int interpretation = -1;
        const Tamrel::ConstIndexedIOPtr members = data->subdirectory( g_dataEntry, IndexedIO::NullIfMissing );
        if( hasValue( members.get(), g_interpretationEntry, IndexedIO::Int ) )
        {
            members->read( g_interpretationEntry, interpretation );
        }

        // The type declared for the variable's own data, as a generic
        // primvar gets it; invalid when the data has no USD form.
        auto declaredType = [&]() -> SdfValueTypeName
        {
            const Tamrel::ObjectPtr object = Tamrel::Object::create( dataTypeName );
            auto *hostData = Tamrel::runTimeCast<Tamrel::Data>( object.get() );
            if( !hostData )
            {
                return SdfValueTypeName();
            }
            if( interpretation >= Tamrel::GeometricData::None && interpretation <= Tamrel::GeometricData::UV )
            {
                Tamrel::setGeometricInterpretation(
                    hostData, static_cast<Tamrel::GeometricData::Interpretation>( interpretation ) );
            }
            try
            {
                return TamrelUSD::DataAlgo::valueTypeName( hostData );
            }
            catch( const Tamrel::Exception & )
            {
                // Host data the value conversion does not know (compound
                // data, abstract bases): like data that is no data at all.
                return SdfValueTypeName();
            }
        };

        TfToken attributeName;
        SdfValueTypeName typeName;
        bool custom = false;
        if( hostName == "P" )
        {
            attributeName = UsdGeomTokens->points;
            typeName = SdfValueTypeNames->Point3fArray;
        }
        else if( hostName == "N" )
        {
            attributeName = UsdGeomTokens->normals;
            typeName = SdfValueTypeNames->Normal3fArray;
        }
        else if( hostName == "uv" )
        {
            attributeName = g_primvarsSt;
            typeName = SdfValueTypeNames->TexCoord2fArray;
        }
        else if( primType == g_pointsTypeName && ( hostName == UsdGeomTokens->velocities.GetString() ||
                                                   hostName == UsdGeomTokens->accelerations.GetString() ) )
        {
            attributeName = TfToken( hostName );
            typeName = SdfValueTypeNames->Vector3fArray;
        }
        else
        {
            if( hostName == "width" )
            {
                attributeName = UsdGeomTokens->widths;
                custom = primType == g_meshTypeName;
            }
            else if( hostName == "Cs" )
            {
                attributeName = UsdGeomTokens->primvarsDisplayColor;
            }
            else
            {
                attributeName = TfToken( g_primvarsPrefix + hostName );
            }
            typeName = declaredType();
            if( !typeName )
            {
                warn( "Unable to find USD data type for Primitive Variable \"%s\" at location \"%s\".", name );
                continue;
            }
            // Widths and display colours are arrays in every schema: a
            // constant single value is served as an array of one.
            if( ( hostName == "width" || hostName == "Cs" ) && !typeName.IsArray() )
            {
                typeName = typeName.GetArrayType();
            }
        }

        if( !SdfPath::IsValidNamespacedIdentifier( attributeName.GetString() ) )
        {
            warn( "Primitive Variable \"%s\" at location \"%s\" has no valid USD property name; it is skipped.", name );
            continue;
        }

        properties.push_back( attributeName );
        addProperty( primPath, attributeName, typeName, custom, SdfVariabilityVarying, nullptr, false, &interpolation,
                     true );
        if( variable->hasEntry( g_indicesEntry ) )
        {
            const TfToken indicesName( attributeName.GetString() + g_indicesSuffix );
            properties.push_back( indicesName );
            addProperty( primPath, indicesName, SdfValueTypeNames->IntArray, custom, SdfVariabilityVarying, nullptr,
                         false, &interpolation, true );
        }
    }
}

void SceneCacheData::addCollections( SpecData &spec, std::vector<TfToken> &properties, const SdfPath &primPath )
{
    // One collection per tag, under the tag's internal name. Names that
    // still are no identifiers are made valid (as the USD scene does for the
    // sets it writes); tags that then meet share one collection.
    std::vector<std::pair<std::string, std::vector<SdfPath>>> collections;
    for( const auto &tag : m_setsMap )
    {
        const std::string internal = TamrelUSD::SceneCacheDataAlgo::toInternalName( InternedString( tag.first ) );
        const std::string name = validNamespacedIdentifier( internal );
        if( name != internal )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                         boost::format( "Tag \"%s\" below \"%s\" has no valid USD collection name; it is presented "
                                        "as \"%s\"." ) %
                             tag.first % primPath.GetString() % name );
        }
        auto it = std::find_if( collections.begin(), collections.end(),
                                [&name]( const auto &c ) { return c.first == name; } );
        if( it == collections.end() )
        {
            collections.emplace_back( name, tag.second );
            continue;
        }
        for( const SdfPath &p : tag.second )
        {
            if( std::find( it->second.begin(), it->second.end(), p ) == it->second.end() )
            {
                it->second.push_back( p );
            }
        }
    }

    std::vector<TfToken> apiSchemas;
    for( const auto &c : collections )
    {
        apiSchemas.emplace_back( "CollectionAPI:" + c.first );
        const TfToken expansionRule( "collection:" + c.first + ":" + g_expansionRule );
        properties.push_back( expansionRule );
        addProperty( primPath, expansionRule, SdfValueTypeNames->Token, SdfVariabilityUniform,
                     &UsdTokens->explicitOnly );
        SdfPathListOp includes;
        includes.SetExplicitItems( c.second );
        const TfToken includesName( "collection:" + c.first + ":" + g_includes );
        addIncludeRelationship( primPath, includesName, SdfVariabilityUniform, includes, c.second );
        properties.push_back( includesName );
    }
    SdfTokenListOp apiSchemasListOp;
    apiSchemasListOp.SetPrependedItems( apiSchemas );
    spec.fields.emplace_back( UsdTokens->apiSchemas, VtValue::Take( apiSchemasListOp ) );
}

void SceneCacheData::addIncludeRelationship( const SdfPath &primPath, const TfToken &relationshipName,
                                             const SdfVariability &variability, const SdfListOp<SdfPath> &targetPaths,
                                             const std::vector<SdfPath> &targets )
{
    SpecData spec;
    spec.specType = SdfSpecTypeRelationship;
    spec.fields.emplace_back( SdfFieldKeys->Variability, VtValue( variability ) );
    spec.fields.emplace_back( SdfFieldKeys->TargetPaths, VtValue( targetPaths ) );
    spec.fields.emplace_back( SdfChildrenKeys->RelationshipTargetChildren, VtValue( targets ) );
    m_data[primPath.AppendProperty( relationshipName )] = std::move( spec );
}

void SceneCacheData::addReference( const TamrelScene::ConstSceneInterfacePtr &location, SpecData &spec,
                                   std::vector<TfToken> &childNames )
{
    (void)childNames;
    using TamrelScene::LinkedScene;
    const Tamrel::ConstObjectPtr fileNameAttribute = location->readAttribute( LinkedScene::fileNameLinkAttribute, 0 );
    const auto *fileName = Tamrel::runTimeCast<const Tamrel::StringData>( fileNameAttribute.get() );
    const Tamrel::ConstObjectPtr rootAttribute = location->readAttribute( LinkedScene::rootLinkAttribute, 0 );
    const auto *root = Tamrel::runTimeCast<const Tamrel::InternedStringVectorData>( rootAttribute.get() );
    if( !fileName || !root )
    {
        return;
    }

    VtArray<GfVec2d> times;
    VtArray<GfVec2d> active;
    const auto *sampled = Tamrel::runTimeCast<const TamrelScene::SampledSceneInterface>( location.get() );
    const std::size_t numSamples = sampled ? sampled->numAttributeSamples( LinkedScene::timeLinkAttribute ) : 0;
    if( numSamples )
    {
        active.push_back(
            GfVec2d( timeToFrame( sampled->attributeSampleTime( LinkedScene::timeLinkAttribute, 0 ) ), 0.0 ) );
        times.reserve( numSamples );
        for( std::size_t i = 0; i < numSamples; ++i )
        {
            const double t = sampled->attributeSampleTime( LinkedScene::timeLinkAttribute, i );
            const Tamrel::ConstObjectPtr v = location->readAttribute( LinkedScene::timeLinkAttribute, t );
            const auto *linkedTime = Tamrel::runTimeCast<const Tamrel::DoubleData>( v.get() );
            if( !linkedTime )
            {
                HostPath p;
                location->path( p );
                Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                             boost::format( "Time link sample at %s seconds of location \"%s\" is %s, not "
                                            "DoubleData; the sample is skipped." ) %
                                 t % hostPathText( p ) % ( v ? v->typeName() : "empty" ) );
                continue;
            }
            times.push_back( GfVec2d( timeToFrame( t ), timeToFrame( linkedTime->readable() ) ) );
        }
    }

    // The linked file's layer presents its locations under their internal
    // names, so the path into it is built with the same names.
    SdfPath primPath =
        SdfPath::AbsoluteRootPath().AppendChild( TamrelUSD::SceneCacheDataAlgo::internalRootNameToken() );
    for( const auto &n : root->readable() )
    {
        primPath = primPath.AppendChild( TfToken( primName( n ) ) );
    }

    SdfReferenceListOp references;
    references.SetPrependedItems( { SdfReference( fileName->readable(), primPath, SdfLayerOffset( 0.0, 1.0 ) ) } );
    spec.fields.emplace_back( SdfFieldKeys->References, VtValue::Take( references ) );
    addValueClip( spec, times, active, fileName->readable(), primPath.GetString() );
}

void SceneCacheData::addValueClip( SpecData &spec, const VtArray<GfVec2d> &times, const VtArray<GfVec2d> &active,
                                   const std::string &assetPath, const std::string &primPath )
{
    if( times.empty() )
    {
        return;
    }
    VtDictionary clip;
    clip[UsdClipsAPIInfoKeys->primPath] = VtValue( primPath );
    clip[UsdClipsAPIInfoKeys->assetPaths] = VtValue( VtArray<SdfAssetPath>( 1, SdfAssetPath( assetPath ) ) );
    clip[UsdClipsAPIInfoKeys->times] = VtValue( times );
    clip[UsdClipsAPIInfoKeys->active] = VtValue( active );
    VtDictionary clips;
    clips[UsdClipsAPISetNames->default_] = VtValue::Take( clip );
    spec.fields.emplace_back( UsdTokens->clips, VtValue::Take( clips ) );
}
