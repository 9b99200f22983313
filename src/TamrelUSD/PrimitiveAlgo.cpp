// Host primitive variables to and from USD primvars and the schema
// attributes of well-known names: the checks of their indices, their writing
// and their reading, inherited constant primvars included. The deformation
// of prims bound to a skeleton is UsdSkel's, in SkinningAlgo.

#include "TamrelUSD/PrimitiveAlgo.h"

#include "AuthoredProperties.h"
#include "SkinningAlgo.h"
#include "ValidNames.h"

#include "TamrelUSD/AuthoringAlgo.h"
#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/TypeTraits.h"

#include "Tamrel/Dispatch.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"

#include <pxr/base/gf/vec3d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/gf/vec3h.h>
#include <pxr/base/gf/vec4f.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/work/reduce.h>
#include <pxr/usd/sdf/attributeSpec.h>
#include <pxr/usd/sdf/changeBlock.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/sdf/valueTypeName.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/property.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/curves.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/points.h>
#include <pxr/usd/usdGeom/primvar.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdSkel/root.h>

#include <boost/format.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using TamrelScene::PrimitiveVariable;
using TamrelUSD::AuthoringAlgo::PrimTarget;
using Interpolation = TamrelScene::PrimitiveVariable::Interpolation;
using TamrelUSD::SkinningAlgo::Deformed;
namespace AuthoringAlgo = TamrelUSD::AuthoringAlgo;

namespace
{

const char *const g_context = "TamrelUSD::PrimitiveAlgo";

// The namespace of the skinning primvars (joint indices and weights, ...),
// which describe the binding rather than the shape.
const TfToken g_skelNamespace( "primvars:skel" );
const TfToken g_displayColor( "displayColor" );
const std::string g_primvarsNamespace( "primvars:" );
// USD's name of texture coordinates, and the host names of the schema's
// members that primvars of the same names meet.
const TfToken g_st( "st" );
const TfToken g_uv( "uv" );
const TfToken g_cs( "Cs" );
const TfToken g_n( "N" );
const TfToken g_p( "P" );
const TfToken g_velocity( "velocity" );
const TfToken g_acceleration( "acceleration" );
const TfToken g_width( "width" );
const TfToken g_id( "id" );
// The mesh attributes the mesh reader carries as constant variables of
// their own names.
const TfToken g_meshAttributes[] = { UsdGeomTokens->holeIndices, UsdGeomTokens->interpolateBoundary,
                                     UsdGeomTokens->faceVaryingLinearInterpolation,
                                     UsdGeomTokens->triangleSubdivisionRule, UsdGeomTokens->doubleSided };
const TfToken g_memberHostNames[] = { g_uv,
                                      g_cs,
                                      g_n,
                                      g_p,
                                      g_velocity,
                                      g_acceleration,
                                      g_width,
                                      g_id,
                                      UsdGeomTokens->holeIndices,
                                      UsdGeomTokens->interpolateBoundary,
                                      UsdGeomTokens->faceVaryingLinearInterpolation,
                                      UsdGeomTokens->triangleSubdivisionRule,
                                      UsdGeomTokens->doubleSided };

void warn( const boost::format &text )
{
    Tamrel::msg( Tamrel::MessageLevel::Warning, g_context, text );
}

// Warns that the variable `hostName` is written as the primvar of `name`,
// once: as the primvar is made, not at every time it is written.
void warnRenamed( const std::string &hostName, const std::string &name, const PrimTarget &target )
{
    const TfToken primvar = TamrelUSD::PrimitiveAlgo::primvarOfHostName( name );
    const TfToken attributeName( g_primvarsNamespace + ( primvar.IsEmpty() ? name : primvar.GetString() ) );
    if( !target.specPath().IsPrimPath() ||
        !target.layer()->HasSpec( target.specPath().AppendProperty( attributeName ) ) )
    {
        warn( boost::format( "\"%1%\" is not a valid USD primvar name: written as \"%2%\"" ) % hostName %
              target.path().AppendProperty( attributeName ).GetAsString() );
    }
}

bool isPrimvarName( const TfToken &name )
{
    return TamrelUSD::isPrimvarPropertyName( name );
}

// The names of the primvars of the prim that can have a value, in the
// order of `UsdPrim::GetPropertyNames`, from the prim's listed properties:
// the primvars of the prim's schemas that it leaves unauthored have none,
// unless their schema gives a fallback. False when the list cannot tell
// (a schema primvar with a fallback, or an order authored for the prim's
// properties, which may place the schema's names between the authored ones).
bool authoredPrimvarNames( const TamrelUSD::AuthoredProperties &properties, TfTokenVector &names )
{
    if( properties.unknown() )
    {
        return false;
    }
    for( const TfToken &name : properties.primvarFallbacks() )
    {
        if( !properties.mayHaveOpinions( name ) )
        {
            return false;
        }
    }
    for( const TfToken &name : properties.names() )
    {
        if( isPrimvarName( name ) )
        {
            names.push_back( name );
        }
    }
    if( names.empty() )
    {
        return true;
    }
    // USD's order, which a subset of the names keeps when no order is
    // authored.
    std::sort( names.begin(), names.end(), TfDictionaryLessThan() );
    return properties.prim().GetPropertyOrder().empty();
}

// The primvars of the prim: what UsdGeomPrimvarsAPI::GetPrimvars gives, in
// the same order, less those that can have no value when `properties` are
// given. GetPrimvars hands its list of property names to USD's thread pool
// to be destroyed, which wakes the pool's threads on every call; reading
// many small objects then keeps the whole pool spinning, and threads
// reading at once compete with it for the cores.
std::vector<UsdGeomPrimvar> primvarsOf( const UsdGeomPrimvarsAPI &primvarsAPI,
                                        const TamrelUSD::AuthoredProperties *properties = nullptr )
{
    const UsdPrim prim = primvarsAPI.GetPrim();
    if( !prim )
    {
        // USD says what is wrong with the prim.
        return primvarsAPI.GetPrimvars();
    }
    TfTokenVector names;
    if( !properties || !authoredPrimvarNames( *properties, names ) )
    {
        names = prim.GetPropertyNames( isPrimvarName );
    }
    std::vector<UsdGeomPrimvar> result;
    result.reserve( names.size() );
    for( const TfToken &name : names )
    {
        // Every attribute of the namespace is a primvar, except those of a
        // deeper namespace (the ":indices" of indexed primvars).
        UsdGeomPrimvar primvar( prim.GetProperty( name ).As<UsdAttribute>() );
        if( primvar )
        {
            result.push_back( std::move( primvar ) );
        }
    }
    return result;
}

//////////////////////////////////////////////////////////////////////////
// Indices
//////////////////////////////////////////////////////////////////////////

// The smallest and largest of some indices, or of none and 0.
struct IndexRange
{
    int lowest = 0;
    int highest = 0;
};

IndexRange indexRange( const int *begin, const int *end, IndexRange range )
{
    int lowest = range.lowest;
    int highest = range.highest;
    for( const int *index = begin; index != end; ++index )
    {
        lowest = std::min( lowest, *index );
        highest = std::max( highest, *index );
    }
    return { lowest, highest };
}

// Index arrays of at least twice this many are ranged in blocks of this
// many on USD's thread pool: such a pass is bound by memory, which one core
// cannot draw on alone.
constexpr size_t g_indexBlock = size_t( 1 ) << 18;

// The first of `count` indices outside `length` values, or null when they
// all lie within them.
const int *indexOutside( const int *indices, size_t count, size_t length )
{
    // The range of all the indices first, a reduction the compiler
    // vectorises: indices run to millions, and are almost always sound.
    // The offending index is looked for only once the range shows one.
    const IndexRange range =
        count < 2 * g_indexBlock
            ? indexRange( indices, indices + count, IndexRange() )
            : WorkParallelReduceN(
                  IndexRange(), count,
                  [indices]( size_t begin, size_t end, const IndexRange &result )
                  { return indexRange( indices + begin, indices + end, result ); },
                  []( const IndexRange &a, const IndexRange &b ) {
                      return IndexRange{ std::min( a.lowest, b.lowest ), std::max( a.highest, b.highest ) };
                  },
                  g_indexBlock );
    if( range.lowest >= 0 && ( count == 0 || static_cast<size_t>( range.highest ) < length ) )
    {
        return nullptr;
    }
    for( const int *index = indices; index != indices + count; ++index )
    {
        if( *index < 0 || static_cast<size_t>( *index ) >= length )
        {
            return index;
        }
    }
    return nullptr;
}

const int *indexOutside( const std::vector<int> &indices, size_t length )
{
    return indexOutside( indices.data(), indices.size(), length );
}

// Whether the variable can be written as it is: it has data, and its
// indices stay within that data. Expanding or handing on indices that do
// not would read, or make readers read, outside the data, so such a
// variable is refused as a whole before anything of it is authored.
bool writable( const PrimitiveVariable &variable, const std::string &name )
{
    if( !variable.data )
    {
        warn( boost::format( "PrimVar: %1% has no data - skipping" ) % name );
        return false;
    }
    if( !variable.indices )
    {
        return true;
    }
    const size_t length = TamrelUSD::DataAlgo::size( variable.data.get() );
    if( const int *index = indexOutside( variable.indices->readable(), length ) )
    {
        warn( boost::format( "PrimVar: %1% has index %2% outside its %3% values - skipping" ) % name % *index %
              length );
        return false;
    }
    return true;
}

//////////////////////////////////////////////////////////////////////////
// Expansion
//////////////////////////////////////////////////////////////////////////

template<typename U, typename T>
U toUSDElement( const T &value )
{
    if constexpr( std::is_same_v<T, U> )
    {
        return value;
    }
    else
    {
        // The traits vouch for the same layout (DataAlgo checks them when it
        // is built).
        static_assert( sizeof( T ) == sizeof( U ) );
        U result;
        std::memcpy( static_cast<void *>( &result ), static_cast<const void *>( &value ), sizeof( U ) );
        return result;
    }
}

// USD keeps the imaginary part first, the host the real part first.
template<>
GfQuatf toUSDElement<GfQuatf, Imath::Quatf>( const Imath::Quatf &value )
{
    return GfQuatf( value.r, GfVec3f( value.v.x, value.v.y, value.v.z ) );
}

template<>
GfQuatd toUSDElement<GfQuatd, Imath::Quatd>( const Imath::Quatd &value )
{
    return GfQuatd( value.r, GfVec3d( value.v.x, value.v.y, value.v.z ) );
}

template<>
TfToken toUSDElement<TfToken, Tamrel::InternedString>( const Tamrel::InternedString &value )
{
    return TfToken( value.string() );
}

// The USD array of data[index] for each index, converted straight from the
// host's elements into the array's storage. The indices must lie within the
// data.
struct VtValueFromExpandedData
{
    const std::vector<int> &indices;

    template<typename T>
    VtValue operator()( const Tamrel::TypedData<T> * ) const
    {
        return VtValue();
    }

    template<typename T>
    VtValue operator()( const Tamrel::TypedData<std::vector<T>> *data ) const
    {
        using U = typename TamrelUSD::LumrinTypeTraits<T>::USDType;
        if constexpr( std::is_void_v<U> )
        {
            return VtValue();
        }
        else
        {
            const std::vector<T> &values = data->readable();
            VtArray<U> array;
            array.resize( indices.size(),
                          [this, &values]( U *begin, U * )
                          {
                              for( const int index : indices )
                              {
                                  // For bool the host vector is bit-packed:
                                  // each element is read out as a bool.
                                  new( begin++ ) U( toUSDElement<U, T>( values[index] ) );
                              }
                          } );
            return VtValue( std::move( array ) );
        }
    }
};

VtValue expanded( const PrimitiveVariable &variable, bool arrayRequired )
{
    if( !variable.indices )
    {
        return TamrelUSD::DataAlgo::toUSD( variable.data.get(), arrayRequired );
    }
    return Tamrel::dispatch( variable.data.get(), VtValueFromExpandedData{ variable.indices->readable() } );
}

//////////////////////////////////////////////////////////////////////////
// Writing, once the variable is known to be writable
//////////////////////////////////////////////////////////////////////////

// The target of the prim a USD schema object stands for.
PrimTarget targetOf( const UsdPrim &prim )
{
    return prim ? PrimTarget( prim.GetStage(), prim.GetPath() ) : PrimTarget( UsdStagePtr(), SdfPath() );
}

// Indices that pick each of `count` values once, in order: what a value
// written without indices flattens to through them.
VtIntArray identityIndices( std::size_t count )
{
    VtIntArray result( count );
    std::iota( result.begin(), result.end(), 0 );
    return result;
}

// Whether the primvar is indexed where it is authored: by its own layer, or
// by the stage the target was composed from.
bool isIndexed( const PrimTarget &target, const SdfAttributeSpecHandle &primvar, const SdfPath &indicesPath )
{
    const SdfLayerHandle layer = primvar->GetLayer();
    if( layer->HasField( indicesPath, SdfFieldKeys->TimeSamples ) ||
        layer->HasField( indicesPath, SdfFieldKeys->Default ) )
    {
        return true;
    }
    const UsdPrim &prim = target.composedPrim();
    return prim && UsdGeomPrimvar( prim.GetAttribute( primvar->GetNameToken() ) ).IsIndexed();
}

// Authors the interpolation, `value` and the variable's indices on an
// existing primvar. The indices are sampled with the values: values written
// at several times each keep the indices they were written with. Once a
// primvar has indices, USD applies them at every time (the nearest sample
// where a time has none), so a time whose variable has no indices gets
// indices that pick every value in order, and so do the times written
// without indices before the first indices came.
void authorPrimvarValue( const PrimitiveVariable &variable, const PrimTarget &target,
                         const SdfAttributeSpecHandle &primvar, const VtValue &value, UsdTimeCode time )
{
    const TfToken interpolation = TamrelUSD::PrimitiveAlgo::toUSD( variable.interpolation );
    if( !interpolation.IsEmpty() )
    {
        AuthoringAlgo::setInterpolation( target, primvar, interpolation );
    }
    else
    {
        warn( boost::format( "Invalid Interpolation for %1%" ) %
              UsdGeomPrimvar::StripPrimvarsName( primvar->GetNameToken() ).GetString() );
    }

    if( !AuthoringAlgo::setValue( target, primvar, value, time ) )
    {
        return;
    }

    const SdfPath indicesPath =
        primvar->GetPath().GetPrimPath().AppendProperty( TfToken( primvar->GetName() + ":indices" ) );
    const bool sampled = !time.IsDefault();
    if( variable.indices )
    {
        const bool firstIndices = sampled && !isIndexed( target, primvar, indicesPath );
        const VtValue indices = TamrelUSD::DataAlgo::toUSD( variable.indices.get(), false );
        if( !AuthoringAlgo::setIndices( target, primvar, indices.UncheckedGet<VtIntArray>(), time ) || !firstIndices )
        {
            return;
        }
        const SdfLayerHandle layer = primvar->GetLayer();
        const double layerTime = target.layerTime( time.GetValue() );
        for( const double earlier : layer->ListTimeSamplesForPath( primvar->GetPath() ) )
        {
            VtValue earlierValue;
            if( earlier != layerTime && layer->QueryTimeSample( primvar->GetPath(), earlier, &earlierValue ) &&
                earlierValue.IsArrayValued() )
            {
                layer->SetTimeSample( indicesPath, earlier, identityIndices( earlierValue.GetArraySize() ) );
            }
        }
    }
    else if( sampled && value.IsArrayValued() && isIndexed( target, primvar, indicesPath ) )
    {
        AuthoringAlgo::setIndices( target, primvar, identityIndices( value.GetArraySize() ), time );
    }
}

void authorPrimvar( const PrimitiveVariable &variable, const PrimTarget &target, const SdfAttributeSpecHandle &primvar,
                    UsdTimeCode time )
{
    if( !primvar )
    {
        // USD refused to create it (a type without a USD form) and has said
        // why.
        return;
    }
    // Scalar data written into an array-typed primvar (a constant colour
    // into displayColor) becomes an array of one.
    const bool arrayRequired = AuthoringAlgo::attributeTypeName( target, primvar->GetNameToken() ).IsArray();
    authorPrimvarValue( variable, target, primvar, TamrelUSD::DataAlgo::toUSD( variable.data.get(), arrayRequired ),
                        time );
}

// displayColor holds single-precision RGB colours, and USD refuses a value
// of any other type, leaving an interpolation without a value. Colours with
// alpha give their colour, and their alpha as the prim's displayOpacity;
// colours and vectors of double or half precision are narrowed.
struct DisplayColor
{
    VtVec3fArray colors;
    VtFloatArray opacities;
    bool hasOpacity = false;
};

template<typename V>
bool narrowed( const VtValue &value, VtVec3fArray &colors )
{
    if( !value.IsHolding<VtArray<V>>() )
    {
        return false;
    }
    const VtArray<V> &array = value.UncheckedGet<VtArray<V>>();
    colors.assign( array.begin(), array.end() );
    return true;
}

bool displayColor( const VtValue &value, DisplayColor &result )
{
    if( value.IsHolding<VtVec3fArray>() )
    {
        result.colors = value.UncheckedGet<VtVec3fArray>();
        return true;
    }
    if( value.IsHolding<VtVec4fArray>() )
    {
        const VtVec4fArray &rgba = value.UncheckedGet<VtVec4fArray>();
        result.colors.resize( rgba.size() );
        result.opacities.resize( rgba.size() );
        for( size_t i = 0; i < rgba.size(); ++i )
        {
            result.colors[i] = GfVec3f( rgba[i][0], rgba[i][1], rgba[i][2] );
            result.opacities[i] = rgba[i][3];
        }
        result.hasOpacity = true;
        return true;
    }
    return narrowed<GfVec3d>( value, result.colors ) || narrowed<GfVec3h>( value, result.colors );
}

void authorDisplayColor( const PrimitiveVariable &variable, const PrimTarget &target, UsdTimeCode time )
{
    DisplayColor color;
    if( !displayColor( TamrelUSD::DataAlgo::toUSD( variable.data.get(), /* arrayRequired */ true ), color ) )
    {
        warn( boost::format( "PrimVar: Cs of type %1% is not a colour - skipping" ) % variable.data->typeName() );
        return;
    }
    const SdfAttributeSpecHandle colorPrimvar =
        AuthoringAlgo::createAttribute( target, UsdGeomTokens->primvarsDisplayColor, SdfValueTypeNames->Color3fArray );
    if( colorPrimvar )
    {
        authorPrimvarValue( variable, target, colorPrimvar, VtValue::Take( color.colors ), time );
    }
    if( color.hasOpacity )
    {
        // The same interpolation and indices as the colours they came with.
        const SdfAttributeSpecHandle opacityPrimvar = AuthoringAlgo::createAttribute(
            target, UsdGeomTokens->primvarsDisplayOpacity, SdfValueTypeNames->FloatArray );
        if( opacityPrimvar )
        {
            authorPrimvarValue( variable, target, opacityPrimvar, VtValue::Take( color.opacities ), time );
        }
    }
}

// The primvar `name` with the type of the variable's data, whatever the
// name would mean to the rules of the schema.
void writeToPrimvar( const TfToken &name, const PrimitiveVariable &variable, const PrimTarget &target,
                     UsdTimeCode time )
{
    const SdfAttributeSpecHandle primvar =
        AuthoringAlgo::createPrimvar( target, name, TamrelUSD::DataAlgo::valueTypeName( variable.data.get() ) );
    authorPrimvar( variable, target, primvar, time );
}

void writeToPrimvars( const std::string &name, const PrimitiveVariable &variable, const PrimTarget &target,
                      UsdTimeCode time )
{
    if( name == "uv" && variable.data->isInstanceOf( Tamrel::V2fVectorData::staticTypeId() ) )
    {
        // USD's name for the texture coordinates of a shape.
        writeToPrimvar( g_st, variable, target, time );
        return;
    }
    writeToPrimvar( TfToken( name ), variable, target, time );
}

void writeToGprim( const std::string &name, const PrimitiveVariable &variable, const PrimTarget &target,
                   UsdTimeCode time )
{
    if( name == "Cs" )
    {
        authorDisplayColor( variable, target, time );
        return;
    }
    writeToPrimvars( name, variable, target, time );
}

void writeToPointBased( const std::string &name, const PrimitiveVariable &variable, const PrimTarget &target,
                        UsdTimeCode time )
{
    // The schema's own attributes hold one value per point: indices are
    // expanded into them.
    if( name == "P" )
    {
        AuthoringAlgo::setAttributeCast( target, UsdGeomTokens->points, SdfValueTypeNames->Point3fArray,
                                         expanded( variable, false ), time );
    }
    else if( name == "N" )
    {
        AuthoringAlgo::setAttributeCast( target, UsdGeomTokens->normals, SdfValueTypeNames->Normal3fArray,
                                         expanded( variable, false ), time );
        const TfToken interpolation = TamrelUSD::PrimitiveAlgo::toUSD( variable.interpolation );
        if( !interpolation.IsEmpty() )
        {
            AuthoringAlgo::setInterpolation(
                target,
                AuthoringAlgo::createAttribute( target, UsdGeomTokens->normals, SdfValueTypeNames->Normal3fArray ),
                interpolation );
        }
        else
        {
            // USD would refuse the empty token as a coding error.
            warn( boost::format( "Invalid Interpolation for %1%" ) % name );
        }
    }
    else if( name == "velocity" )
    {
        AuthoringAlgo::setAttributeCast( target, UsdGeomTokens->velocities, SdfValueTypeNames->Vector3fArray,
                                         expanded( variable, false ), time );
    }
    else if( name == "acceleration" )
    {
        AuthoringAlgo::setAttributeCast( target, UsdGeomTokens->accelerations, SdfValueTypeNames->Vector3fArray,
                                         expanded( variable, false ), time );
    }
    else
    {
        writeToGprim( name, variable, target, time );
    }
}

//////////////////////////////////////////////////////////////////////////
// Reading
//////////////////////////////////////////////////////////////////////////

void store( TamrelScene::Primitive *primitive, const std::string &name, Interpolation interpolation,
            Tamrel::DataPtr data, Tamrel::IntVectorDataPtr indices = nullptr )
{
    primitive->variables[name] = PrimitiveVariable( interpolation, std::move( data ), std::move( indices ) );
}

// The attribute's value as it is, when it has one; USD is not asked for an
// attribute that `properties` (when given) say has no opinion.
Tamrel::DataPtr readAttribute( const UsdAttribute &attribute, UsdTimeCode time,
                               const TamrelUSD::AuthoredProperties *properties )
{
    if( !properties || properties->mayHaveOpinions( attribute.GetName() ) )
    {
        return TamrelUSD::DataAlgo::fromUSD( attribute, time, /* arrayAccepted */ true );
    }
    VtValue fallback;
    if( !properties->get( attribute, time, &fallback ) )
    {
        return nullptr;
    }
    return TamrelUSD::DataAlgo::fromUSD( fallback, attribute.GetTypeName(), /* arrayAccepted */ true );
}

// Stores the attribute's value as it is, when it has one.
void storeAttribute( TamrelScene::Primitive *primitive, const std::string &name, Interpolation interpolation,
                     const UsdAttribute &attribute, UsdTimeCode time,
                     const TamrelUSD::AuthoredProperties *properties = nullptr )
{
    if( Tamrel::DataPtr data = readAttribute( attribute, time, properties ) )
    {
        store( primitive, name, interpolation, std::move( data ) );
    }
}

// The constant primvars the prim inherits from its ancestors, as USD's
// inheritance rules give them: the nearest constant opinion of each name,
// blocked by a non-constant one in between and hidden by the prim's own
// value. Ancestors rarely carry primvars, and USD's query lists each
// ancestor's properties through its thread pool, so the ancestors are first
// looked at cheaply and the query only made where there is something to
// inherit.
std::vector<UsdGeomPrimvar> inheritedPrimvars( const UsdGeomPrimvarsAPI &primvarsAPI,
                                               const TamrelUSD::AuthoredProperties &properties )
{
    std::vector<UsdGeomPrimvar> result;
    const UsdPrim prim = primvarsAPI.GetPrim();
    if( !prim || !properties.ancestorsMayHavePrimvars() )
    {
        return result;
    }
    const SdfPath &path = prim.GetPath();
    for( UsdGeomPrimvar &primvar : primvarsAPI.FindPrimvarsWithInheritance() )
    {
        if( primvar.GetAttr().GetPrimPath() != path )
        {
            result.push_back( std::move( primvar ) );
        }
    }
    return result;
}

// Host names for primvars whose meaning a schema defines.
struct PrimvarNames
{
    // "normals" is the point-based prim's "N", in place of the normals
    // attribute, and its points are "P".
    bool normals = false;
    // The point-based prim read. "widths" is the curves' or points' "width",
    // in place of the widths attribute: asked only of prims that have such a
    // primvar.
    const UsdPrim *pointBased = nullptr;

    bool widths() const
    {
        return pointBased && ( pointBased->IsA<UsdGeomCurves>() || pointBased->IsA<UsdGeomPoints>() );
    }
};

// Whether the primvar holds what the host reads as "uv": texture
// coordinates of 2-float vectors.
bool isTextureCoordinates( const UsdGeomPrimvar &primvar )
{
    return primvar.GetPrimvarName() == g_st &&
           primvar.GetTypeName().GetType() == SdfValueTypeNames->Float2Array.GetType();
}

// Whether the prim's attribute `name` has a value of its own (not blocked).
bool hasAuthoredValue( const TamrelUSD::AuthoredProperties &properties, const TfToken &name )
{
    return properties.mayHaveOpinions( name ) && properties.prim().GetAttribute( name ).HasAuthoredValue();
}

// Whether the schema member that the host name `hostName` stands for has a
// value on the prim: its texture coordinates ("uv"), display colour ("Cs"),
// normals ("N", the primvar or the attribute), points ("P"), velocities,
// accelerations, widths ("width", the primvar or the attribute) or ids.
bool memberHasValue( const TfToken &hostName, const std::vector<UsdGeomPrimvar> &primvars,
                     const TamrelUSD::AuthoredProperties &properties, const PrimvarNames &names )
{
    const auto primvarHasValue = [&primvars]( const auto &is )
    {
        return std::any_of( primvars.begin(), primvars.end(),
                            [&is]( const UsdGeomPrimvar &primvar )
                            { return is( primvar ) && primvar.HasAuthoredValue(); } );
    };
    const auto named = []( const TfToken &name )
    { return [name]( const UsdGeomPrimvar &primvar ) { return primvar.GetPrimvarName() == name; }; };
    if( hostName == g_uv )
    {
        return primvarHasValue( isTextureCoordinates );
    }
    if( hostName == g_cs )
    {
        return primvarHasValue( named( g_displayColor ) );
    }
    const bool pointBased = names.normals;
    if( hostName == g_n )
    {
        return pointBased && ( primvarHasValue( named( UsdGeomTokens->normals ) ) ||
                               hasAuthoredValue( properties, UsdGeomTokens->normals ) );
    }
    if( hostName == g_p )
    {
        return pointBased && hasAuthoredValue( properties, UsdGeomTokens->points );
    }
    if( hostName == g_velocity )
    {
        return pointBased && hasAuthoredValue( properties, UsdGeomTokens->velocities );
    }
    if( hostName == g_acceleration )
    {
        return pointBased && hasAuthoredValue( properties, UsdGeomTokens->accelerations );
    }
    if( hostName == g_width )
    {
        return names.widths() && ( primvarHasValue( named( UsdGeomTokens->widths ) ) ||
                                   hasAuthoredValue( properties, UsdGeomTokens->widths ) );
    }
    if( hostName == g_id )
    {
        return names.pointBased && names.pointBased->IsA<UsdGeomPoints>() &&
               hasAuthoredValue( properties, UsdGeomTokens->ids );
    }
    if( std::find( std::begin( g_meshAttributes ), std::end( g_meshAttributes ), hostName ) !=
        std::end( g_meshAttributes ) )
    {
        return names.pointBased && names.pointBased->IsA<UsdGeomMesh>() && hasAuthoredValue( properties, hostName );
    }
    return false;
}

// The host names of the schema's members that primvars of the prim are
// named as, and that those members take: such a primvar is read under its
// full name instead, so that both come back under their own names. Only
// prims with a primvar of such a name are asked about their members.
std::vector<TfToken> takenHostNames( const std::vector<UsdGeomPrimvar> &primvars,
                                     const TamrelUSD::AuthoredProperties &properties, const PrimvarNames &names )
{
    std::vector<TfToken> result;
    for( const UsdGeomPrimvar &primvar : primvars )
    {
        const TfToken &name = primvar.GetPrimvarName();
        if( std::find( std::begin( g_memberHostNames ), std::end( g_memberHostNames ), name ) !=
                std::end( g_memberHostNames ) &&
            std::find( result.begin(), result.end(), name ) == result.end() &&
            memberHasValue( name, primvars, properties, names ) )
        {
            result.push_back( name );
        }
    }
    return result;
}

// Which of the primvars that take the place of schema attributes the prim
// has.
struct SchemaPrimvars
{
    bool normals = false;
    bool widths = false;
};

// The primvar as a host variable at `time`, or false when it has none to
// give: no value, or damaged or without host form (with a warning).
bool readPrimvar( const UsdGeomPrimvar &primvar, UsdTimeCode time, Interpolation interpolation, bool arrayAccepted,
                  PrimitiveVariable &result )
{
    const UsdAttribute &attribute = primvar.GetAttr();
    if( interpolation == PrimitiveVariable::Invalid )
    {
        warn( boost::format( "Invalid Interpolation on %1%" ) % attribute.GetName().GetString() );
        return false;
    }

    // Several values per element (a pair of weights per vertex) have no
    // host form: the host would take them as twice as many elements.
    const int elementSize = primvar.GetElementSize();
    if( elementSize > 1 && interpolation != PrimitiveVariable::Constant )
    {
        warn( boost::format( "PrimVar: %1% has %2% values per element, which the host cannot hold - skipping" ) %
              attribute.GetName().GetString() % elementSize );
        return false;
    }

    VtValue value;
    if( !primvar.Get( &value, time ) )
    {
        return false;
    }

    // The primvar is indexed at the time its indices hold a value: blocked
    // there, it is not (as USD's BlockIndices has it), and its values are
    // the variable. USD's own flattening takes blocked indices for an error
    // and indices of another type than int[] for none, and would fail the
    // whole read; indices it cannot read as indices leave the values
    // without their order, which is not the variable either.
    VtIntArray usdIndices;
    if( const UsdAttribute indicesAttribute = primvar.GetIndicesAttr() )
    {
        VtValue held;
        if( indicesAttribute.Get( &held, time ) )
        {
            if( !held.IsHolding<VtIntArray>() )
            {
                warn( boost::format( "PrimVar: %1% of %2% has indices of type %3%, not int[] - skipping" ) %
                      primvar.GetPrimvarName().GetString() % attribute.GetPrimPath().GetString() %
                      indicesAttribute.GetTypeName().GetAsToken().GetString() );
                return false;
            }
            held.UncheckedSwap( usdIndices );
        }
    }

    // A constant primvar is one value: indexed, it is flattened as USD
    // flattens it, which leaves a single value a single value.
    const bool flatten = interpolation == PrimitiveVariable::Constant && !usdIndices.empty() && value.IsArrayValued();
    if( flatten )
    {
        // USD refuses to set an element size below 1; its flattening takes
        // one for a failed verification, and sizes its result by it (a
        // negative one asks for more memory than there is).
        if( elementSize < 1 )
        {
            warn( boost::format( "PrimVar: %1% of %2% has an element size of %3%, where USD's are 1 or more - "
                                 "skipping" ) %
                  primvar.GetPrimvarName().GetString() % attribute.GetPrimPath().GetString() % elementSize );
            return false;
        }
        VtValue flattened;
        std::string error;
        if( !UsdGeomPrimvar::ComputeFlattened( &flattened, value, usdIndices, elementSize, &error ) || !error.empty() )
        {
            warn( boost::format( "PrimVar: %1% of %2% cannot be flattened (%3%) - skipping" ) %
                  primvar.GetPrimvarName().GetString() % attribute.GetPrimPath().GetString() % error );
            return false;
        }
        value.Swap( flattened );
    }

    const SdfValueTypeName typeName = primvar.GetTypeName();
    Tamrel::DataPtr data = TamrelUSD::DataAlgo::fromUSD( value, typeName, arrayAccepted );
    if( !data )
    {
        warn( boost::format( "PrimVar: %1% type: %2% not supported - skipping" ) % attribute.GetName().GetString() %
              typeName.GetAsToken().GetString() );
        return false;
    }

    Tamrel::IntVectorDataPtr indices;
    if( interpolation != PrimitiveVariable::Constant && !usdIndices.empty() )
    {
        // Indices past the values are damaged data: anything expanding them
        // later would read outside the values.
        const size_t length = TamrelUSD::DataAlgo::size( data.get() );
        if( const int *bad = indexOutside( usdIndices.cdata(), usdIndices.size(), length ) )
        {
            warn( boost::format( "PrimVar: %1% has index %2% outside its %3% values - skipping" ) %
                  attribute.GetName().GetString() % *bad % length );
            return false;
        }
        indices = TamrelUSD::DataAlgo::fromUSD( usdIndices );
    }

    result = PrimitiveVariable( interpolation, std::move( data ), std::move( indices ) );
    return true;
}

SchemaPrimvars readPrimvars( const UsdGeomPrimvarsAPI &primvarsAPI, const TamrelUSD::AuthoredProperties &properties,
                             UsdTimeCode time, TamrelScene::Primitive *primitive, const Tamrel::Canceller *canceller,
                             const PrimvarNames &names )
{
    // The inherited ones first: the prim's own values are stored after them
    // and so win.
    std::vector<UsdGeomPrimvar> primvars = inheritedPrimvars( primvarsAPI, properties );
    std::vector<UsdGeomPrimvar> own = primvarsOf( primvarsAPI, &properties );
    primvars.insert( primvars.end(), std::make_move_iterator( own.begin() ), std::make_move_iterator( own.end() ) );

    const std::vector<TfToken> taken = takenHostNames( primvars, properties, names );
    SchemaPrimvars found;
    for( const UsdGeomPrimvar &primvar : primvars )
    {
        Tamrel::Canceller::check( canceller );

        if( primvar.GetAttr().GetNamespace() == g_skelNamespace )
        {
            continue;
        }

        const TfToken &primvarName = primvar.GetPrimvarName();
        std::string name = primvarName.GetString();
        const Interpolation interpolation = TamrelUSD::PrimitiveAlgo::fromUSD( primvar.GetInterpolation() );
        bool arrayAccepted = true;
        if( std::find( taken.begin(), taken.end(), primvarName ) != taken.end() )
        {
            name = TamrelUSD::PrimitiveAlgo::hostNameOfPrimvar( primvarName );
        }
        else if( primvarName == g_displayColor )
        {
            name = "Cs";
            // A constant display colour is one colour, not an array of one.
            arrayAccepted = interpolation != PrimitiveVariable::Constant;
        }
        else if( names.normals && primvarName == UsdGeomTokens->normals )
        {
            // USD gives the primvar precedence over the normals attribute.
            name = "N";
            found.normals = found.normals || primvar.HasAuthoredValue();
        }
        else if( primvarName == UsdGeomTokens->widths && names.widths() )
        {
            // As for normals; a constant width is one width.
            name = "width";
            arrayAccepted = interpolation != PrimitiveVariable::Constant;
            found.widths = found.widths || primvar.HasAuthoredValue();
        }

        PrimitiveVariable variable;
        if( readPrimvar( primvar, time, interpolation, arrayAccepted, variable ) )
        {
            primitive->variables[name] = std::move( variable );
        }
    }

    // USD's name for texture coordinates is "st", the host's "uv".
    auto st = primitive->variables.find( "st" );
    if( st != primitive->variables.end() && st->second.data &&
        st->second.data->isInstanceOf( Tamrel::V2fVectorData::staticTypeId() ) )
    {
        Tamrel::setGeometricInterpretation( st->second.data.get(), Tamrel::GeometricData::UV );
        const PrimitiveVariable uv = st->second;
        primitive->variables.erase( st );
        primitive->variables["uv"] = uv;
    }
    return found;
}

void storeNormals( TamrelScene::Primitive *primitive, const UsdGeomPointBased &pointBased, const VtVec3fArray &normals )
{
    Tamrel::V3fVectorDataPtr data = TamrelUSD::DataAlgo::fromUSD( normals );
    data->setInterpretation( Tamrel::GeometricData::Normal );
    store( primitive, "N", TamrelUSD::PrimitiveAlgo::fromUSD( pointBased.GetNormalsInterpolation() ), data );
}

void storeNormalsAttribute( TamrelScene::Primitive *primitive, const UsdGeomPointBased &pointBased, UsdTimeCode time,
                            const TamrelUSD::AuthoredProperties *properties = nullptr )
{
    // The interpolation is asked for only when there are normals.
    if( Tamrel::DataPtr data = readAttribute( pointBased.GetNormalsAttr(), time, properties ) )
    {
        store( primitive, "N", TamrelUSD::PrimitiveAlgo::fromUSD( pointBased.GetNormalsInterpolation() ),
               std::move( data ) );
    }
}

// "P", the points as the schema declares them (point3f[]) and as USD's own
// readers ask for them: the points of every point-based prim are read, so
// their one common form takes no look at the attribute's type name. Points
// stored otherwise (in double precision) are read through their type name.
void storePoints( TamrelScene::Primitive *primitive, const UsdGeomPointBased &pointBased, UsdTimeCode time,
                  const TamrelUSD::AuthoredProperties &properties )
{
    const UsdAttribute points = pointBased.GetPointsAttr();
    VtVec3fArray values;
    if( properties.mayHaveOpinions( points.GetName() ) && points.Get( &values, time ) )
    {
        Tamrel::V3fVectorDataPtr data = TamrelUSD::DataAlgo::fromUSD( values );
        data->setInterpretation( Tamrel::GeometricData::Point );
        store( primitive, "P", PrimitiveVariable::Vertex, std::move( data ) );
        return;
    }
    storeAttribute( primitive, "P", PrimitiveVariable::Vertex, points, time, &properties );
}

// Stores what `computeDeformed` gave as "P" and "N".
void storeDeformed( TamrelScene::Primitive *primitive, const UsdGeomPointBased &pointBased, UsdTimeCode time,
                    const Deformed &deformed, const Tamrel::Canceller *canceller )
{
    Tamrel::V3fVectorDataPtr pointsData = TamrelUSD::DataAlgo::fromUSD( deformed.points );
    pointsData->setInterpretation( Tamrel::GeometricData::Point );
    store( primitive, "P", PrimitiveVariable::Vertex, pointsData );
    switch( deformed.normals )
    {
    case Deformed::Normals::Values:
        storeNormals( primitive, pointBased, deformed.normalValues );
        break;
    case Deformed::Normals::Attribute:
        Tamrel::Canceller::check( canceller );
        storeNormalsAttribute( primitive, pointBased, time );
        break;
    case Deformed::Normals::None:
        break;
    }
}

// The number of values of vector data; none for scalar data, which only a
// constant variable may hold.
struct VectorLength
{
    template<typename T>
    std::optional<size_t> operator()( const Tamrel::TypedData<T> * ) const
    {
        return std::nullopt;
    }

    template<typename T>
    std::optional<size_t> operator()( const Tamrel::TypedData<std::vector<T>> *data ) const
    {
        return data->readable().size();
    }
};

} // namespace

namespace TamrelUSD
{
namespace PrimitiveAlgo
{

std::string hostNameOfPrimvar( const TfToken &primvarName )
{
    return g_primvarsNamespace + primvarName.GetString();
}

TfToken primvarOfHostName( const std::string &hostName )
{
    // Asked of every variable written: no token is made of other names.
    if( hostName.compare( 0, g_primvarsNamespace.size(), g_primvarsNamespace ) != 0 )
    {
        return TfToken();
    }
    const std::string name = hostName.substr( g_primvarsNamespace.size() );
    return SdfPath::IsValidNamespacedIdentifier( name ) ? TfToken( name ) : TfToken();
}

TfToken toUSD( Interpolation interpolation )
{
    switch( interpolation )
    {
    case PrimitiveVariable::Constant:
        return UsdGeomTokens->constant;
    case PrimitiveVariable::Uniform:
        return UsdGeomTokens->uniform;
    case PrimitiveVariable::Vertex:
        return UsdGeomTokens->vertex;
    case PrimitiveVariable::Varying:
        return UsdGeomTokens->varying;
    case PrimitiveVariable::FaceVarying:
        return UsdGeomTokens->faceVarying;
    case PrimitiveVariable::Invalid:
        break;
    }
    return TfToken();
}

Interpolation fromUSD( TfToken token )
{
    if( token == UsdGeomTokens->constant )
    {
        return PrimitiveVariable::Constant;
    }
    if( token == UsdGeomTokens->uniform )
    {
        return PrimitiveVariable::Uniform;
    }
    if( token == UsdGeomTokens->vertex )
    {
        return PrimitiveVariable::Vertex;
    }
    if( token == UsdGeomTokens->varying )
    {
        return PrimitiveVariable::Varying;
    }
    if( token == UsdGeomTokens->faceVarying )
    {
        return PrimitiveVariable::FaceVarying;
    }
    return PrimitiveVariable::Invalid;
}

void writePrimitiveVariable( const PrimitiveVariable &variable, UsdGeomPrimvar &primvar, UsdTimeCode time )
{
    if( !writable( variable, primvar.GetPrimvarName().GetString() ) || !primvar )
    {
        return;
    }
    const UsdAttribute attribute = primvar.GetAttr();
    const PrimTarget target = targetOf( attribute.GetPrim() );
    const SdfChangeBlock block;
    authorPrimvar( variable, target,
                   AuthoringAlgo::createAttribute( target, attribute.GetName(), attribute.GetTypeName() ), time );
}

void writePrimitiveVariable( const std::string &name, const PrimitiveVariable &variable,
                             const UsdGeomPrimvarsAPI &primvarsAPI, UsdTimeCode time )
{
    const SdfChangeBlock block;
    writePrimitiveVariable( name, variable, targetOf( primvarsAPI.GetPrim() ), Rules::Primvars, time );
}

void writePrimitiveVariable( const std::string &name, const PrimitiveVariable &variable, const UsdGeomGprim &gprim,
                             UsdTimeCode time )
{
    const SdfChangeBlock block;
    writePrimitiveVariable( name, variable, targetOf( gprim.GetPrim() ), Rules::GeometricPrim, time );
}

void writePrimitiveVariable( const std::string &name, const PrimitiveVariable &variable, UsdGeomPointBased &pointBased,
                             UsdTimeCode time )
{
    const SdfChangeBlock block;
    writePrimitiveVariable( name, variable, targetOf( pointBased.GetPrim() ), Rules::PointBased, time );
}

VariableNames::VariableNames( const TamrelScene::PrimitiveVariableMap &variables, const PrimTarget &target )
{
    if( std::all_of( variables.begin(), variables.end(),
                     []( const auto &v ) { return ValidNames::isValidPropertyName( v.first ); } ) )
    {
        return;
    }
    // "x" and "primvars:x" are written as one primvar: names meet by it.
    auto primvarName = []( const std::string &name )
    {
        const TfToken primvar = primvarOfHostName( name );
        return primvar.IsEmpty() ? name : primvar.GetString();
    };
    std::unordered_set<std::string> used;
    for( const auto &v : variables )
    {
        if( ValidNames::isValidPropertyName( v.first ) )
        {
            used.insert( primvarName( v.first ) );
        }
    }
    for( const auto &v : variables )
    {
        if( ValidNames::isValidPropertyName( v.first ) )
        {
            continue;
        }
        const std::string name =
            ValidNames::distinctName( ValidNames::validPropertyName( v.first ),
                                      [&]( const std::string &n ) { return used.count( primvarName( n ) ) != 0; } );
        used.insert( primvarName( name ) );
        warnRenamed( v.first, name, target );
        m_renamed.emplace_back( v.first, name );
    }
}

const std::string &VariableNames::operator()( const std::string &name ) const
{
    for( const auto &renamed : m_renamed )
    {
        if( renamed.first == name )
        {
            return renamed.second;
        }
    }
    return name;
}

void writePrimitiveVariable( const std::string &hostName, const PrimitiveVariable &variable, const PrimTarget &target,
                             Rules rules, UsdTimeCode time )
{
    // A caller writing one variable on its own has no others to keep clear
    // of; the object writers give the names `VariableNames` made.
    std::string renamed;
    if( !ValidNames::isValidPropertyName( hostName ) )
    {
        renamed = ValidNames::validPropertyName( hostName );
        warnRenamed( hostName, renamed, target );
    }
    const std::string &name = renamed.empty() ? hostName : renamed;
    if( !writable( variable, name ) )
    {
        return;
    }
    // A primvar read under its full name, where its own name meets a schema
    // member's host name, goes back to that primvar.
    const TfToken primvar = primvarOfHostName( name );
    if( !primvar.IsEmpty() )
    {
        writeToPrimvar( primvar, variable, target, time );
        return;
    }
    switch( rules )
    {
    case Rules::PointBased:
        writeToPointBased( name, variable, target, time );
        break;
    case Rules::GeometricPrim:
        writeToGprim( name, variable, target, time );
        break;
    case Rules::Primvars:
        writeToPrimvars( name, variable, target, time );
        break;
    }
}

VtValue toUSDExpanded( const PrimitiveVariable &variable, bool arrayRequired )
{
    if( !variable.data )
    {
        return VtValue();
    }
    if( variable.indices )
    {
        const size_t length = TamrelUSD::DataAlgo::size( variable.data.get() );
        if( const int *index = indexOutside( variable.indices->readable(), length ) )
        {
            warn( boost::format( "Index %1% is outside the %2% values of the data - not expanded" ) % *index % length );
            return VtValue();
        }
    }
    return expanded( variable, arrayRequired );
}

void removeVariablesOfTheWrongSize( const UsdPrim &prim, TamrelScene::Primitive *primitive )
{
    // USD's vertex values are one per point; a mesh's points may outnumber
    // the vertices its faces use, which the host counts.
    size_t numPoints = 0;
    const auto *p = primitive->variableData<Tamrel::V3fVectorDataBase>( "P" );
    if( p && Tamrel::runTimeCast<const TamrelScene::MeshPrimitive>( primitive ) )
    {
        numPoints = p->readable().size();
    }
    // Points are counted by their positions alone: without them there is
    // nothing for per-point values to disagree with.
    const bool uncounted = !p && Tamrel::runTimeCast<const TamrelScene::PointsPrimitive>( primitive );
    for( auto it = primitive->variables.begin(); it != primitive->variables.end(); )
    {
        const PrimitiveVariable &variable = it->second;
        if( !variable.data || variable.interpolation == PrimitiveVariable::Constant ||
            ( uncounted && variable.interpolation != PrimitiveVariable::Uniform ) )
        {
            ++it;
            continue;
        }
        size_t required = primitive->variableSize( variable.interpolation );
        if( ( variable.interpolation == PrimitiveVariable::Vertex ||
              variable.interpolation == PrimitiveVariable::Varying ) &&
            numPoints > required )
        {
            required = numPoints;
        }
        // Indices were found within the values as they were read.
        const std::optional<size_t> size = variable.indices ? variable.indices->readable().size()
                                                            : Tamrel::dispatch( variable.data.get(), VectorLength() );
        if( size && *size == required )
        {
            ++it;
            continue;
        }
        warn( boost::format( "PrimVar: %1% of %2% has %3% values where its %4% interpolation needs %5% - skipping" ) %
              it->first % prim.GetPath().GetString() % ( size ? *size : 1 ) %
              toUSD( variable.interpolation ).GetString() % required );
        it = primitive->variables.erase( it );
    }
}

void readPrimitiveVariables( const UsdGeomPrimvarsAPI &primvarsAPI, UsdTimeCode time, TamrelScene::Primitive *primitive,
                             const Tamrel::Canceller *canceller )
{
    readPrimvars( primvarsAPI, AuthoredProperties( primvarsAPI.GetPrim() ), time, primitive, canceller,
                  PrimvarNames() );
}

void readPrimitiveVariables( const UsdGeomPointBased &pointBased, UsdTimeCode time, TamrelScene::Primitive *primitive,
                             const Tamrel::Canceller *canceller )
{
    Private::readPrimitiveVariables( pointBased, AuthoredProperties( pointBased.GetPrim() ), time, primitive,
                                     canceller );
}

void Private::readPrimitiveVariables( const UsdGeomPointBased &pointBased, const AuthoredProperties &properties,
                                      UsdTimeCode time, TamrelScene::Primitive *primitive,
                                      const Tamrel::Canceller *canceller )
{
    const UsdPrim prim = pointBased.GetPrim();
    PrimvarNames names;
    names.normals = true;
    names.pointBased = &prim;
    const SchemaPrimvars found =
        readPrimvars( UsdGeomPrimvarsAPI( prim ), properties, time, primitive, canceller, names );

    bool deformed = false;
    if( const UsdSkelRoot skelRoot = properties.skelRoot() )
    {
        Deformed shape;
        deformed = SkinningAlgo::computeDeformed( pointBased, skelRoot, time, found.normals, canceller, shape );
        if( deformed )
        {
            storeDeformed( primitive, pointBased, time, shape, canceller );
        }
    }

    if( !deformed )
    {
        Tamrel::Canceller::check( canceller );
        storePoints( primitive, pointBased, time, properties );
        if( !found.normals )
        {
            Tamrel::Canceller::check( canceller );
            storeNormalsAttribute( primitive, pointBased, time, &properties );
        }
    }

    Tamrel::Canceller::check( canceller );
    storeAttribute( primitive, "velocity", PrimitiveVariable::Vertex, pointBased.GetVelocitiesAttr(), time,
                    &properties );
    storeAttribute( primitive, "acceleration", PrimitiveVariable::Vertex, pointBased.GetAccelerationsAttr(), time,
                    &properties );
}

bool primitiveVariablesMightBeTimeVarying( const UsdGeomPrimvarsAPI &primvarsAPI )
{
    const auto varies = []( const UsdGeomPrimvar &primvar ) { return primvar.ValueMightBeTimeVarying(); };
    const std::vector<UsdGeomPrimvar> own = primvarsOf( primvarsAPI );
    if( std::any_of( own.begin(), own.end(), varies ) )
    {
        return true;
    }
    const std::vector<UsdGeomPrimvar> inherited =
        inheritedPrimvars( primvarsAPI, TamrelUSD::AuthoredProperties( primvarsAPI.GetPrim() ) );
    return std::any_of( inherited.begin(), inherited.end(), varies );
}

bool primitiveVariablesMightBeTimeVarying( const UsdGeomPointBased &pointBased )
{
    if( pointBased.GetPointsAttr().ValueMightBeTimeVarying() || pointBased.GetNormalsAttr().ValueMightBeTimeVarying() ||
        pointBased.GetVelocitiesAttr().ValueMightBeTimeVarying() ||
        pointBased.GetAccelerationsAttr().ValueMightBeTimeVarying() ||
        primitiveVariablesMightBeTimeVarying( UsdGeomPrimvarsAPI( pointBased.GetPrim() ) ) )
    {
        return true;
    }
    return SkinningAlgo::skeletonAnimationMightBeTimeVarying( pointBased.GetPrim() );
}

} // namespace PrimitiveAlgo
} // namespace TamrelUSD
