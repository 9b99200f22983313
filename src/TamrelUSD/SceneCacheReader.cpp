// The walk that turns a scene cache into the specs of a USD layer: opened
// once through the host, every location becomes a prim with its standard
// properties, those of its object and primitive variables, its tags as
// collections and its links as references with value clips. Only the times
// at which values exist are recorded; the values are read later.

#include "SceneCacheReader.h"

#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/PrimitiveAlgo.h"
#include "TamrelUSD/SceneCacheDataAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/Primitive.h"
#include "TamrelScene/SampledSceneInterface.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/gf/vec2d.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/dictionary.h>
#include <pxr/usd/sdf/assetPath.h>
#include <pxr/usd/sdf/layerOffset.h>
#include <pxr/usd/sdf/listOp.h>
#include <pxr/usd/sdf/reference.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/sdf/valueTypeName.h>
#include <pxr/usd/usd/clipsAPI.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using Tamrel::IndexedIO;
using Tamrel::InternedString;
using TamrelScene::ConstSceneInterfacePtr;
using TamrelScene::SceneInterface;

namespace
{

using HostPath = std::vector<InternedString>;
using Spec = SceneCacheDataStore::Spec;

const char *const g_context = "SceneCacheData";
const char *const g_primVarsContext = "SceneCacheData::loadPrimVars";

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
const TfToken g_catmullClark( "catmullClark" );

// The property names of a collection are "collection:<name>:" followed by
// these.
const std::string g_expansionRule( "expansionRule" );
const std::string g_includes( "includes" );

const std::string g_primvarsPrefix( "primvars:" );
const std::string g_indicesSuffix( ":indices" );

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

// One walk over a scene cache, filling a store.
class Walk
{
  public:
    Walk( const std::string &filePath, SceneCacheDataStore &store );

    void run();

  private:
    void loadFps();
    void loadSceneIntoCache( const ConstSceneInterfacePtr &location, const HostPath &internalPath );
    void addInternalRoot( std::vector<TfToken> childNames );
    void addProperty( const SdfPath &primPath, const TfToken &attributeName, const SdfValueTypeName &typeName,
                      bool custom, const SdfVariability &variability, const TfToken *defaultValue,
                      bool defaultValueIsArray, const TfToken *interpolation, bool useObjectSamples );
    void addProperty( const SdfPath &primPath, const TfToken &attributeName, const SdfValueTypeName &typeName,
                      const SdfVariability &variability, const TfToken *defaultValue = nullptr,
                      bool defaultValueIsArray = false );
    void loadPrimVars( const HostPath &internalPath, std::vector<TfToken> &properties, const TfToken &primType );
    void addCollections( Spec &spec, std::vector<TfToken> &properties, const SdfPath &primPath );
    void addIncludeRelationship( const SdfPath &primPath, const TfToken &relationshipName,
                                 const SdfVariability &variability, const SdfListOp<SdfPath> &targetPaths,
                                 const std::vector<SdfPath> &targets );
    void addReference( const ConstSceneInterfacePtr &location, Spec &spec, std::vector<TfToken> &childNames );
    void addValueClip( Spec &spec, const VtArray<GfVec2d> &times, const VtArray<GfVec2d> &active,
                       const std::string &assetPath, const std::string &primPath );
    // The sample times (in frames) of the attribute `attributeName` of the
    // location at `primPath`.
    std::vector<double> sampleTimes( const SdfPath &primPath, const TfToken &attributeName,
                                     bool useObjectSamples ) const;

    SceneCacheDataStore &m_store;
    // The same file read as a hierarchical store, for the header, the
    // frame range and primitive-variable metadata.
    Tamrel::ConstIndexedIOPtr m_sceneio;
    // Tag name to the prims carrying it, for the top-level location being
    // loaded.
    std::map<std::string, std::vector<SdfPath>> m_setsMap;
    // The internal path of every loaded location to its host path.
    std::map<HostPath, HostPath> m_internalToHost;
    // The location whose properties are being added, so that each
    // property's sample times need no lookup from the root.
    SdfPath m_walkPrimPath;
    ConstSceneInterfacePtr m_walkLocation;
};

Walk::Walk( const std::string &filePath, SceneCacheDataStore &store ) : m_store( store )
{
    m_store.setScene( TamrelScene::SharedSceneInterfaces::get( filePath ) );
    m_sceneio = IndexedIO::create( filePath, IndexedIO::rootPath, IndexedIO::Read );
}

void Walk::run()
{
    loadFps();
    loadSceneIntoCache( m_store.scene(), HostPath() );
}

void Walk::loadFps()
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
                         m_store.scene()->fileName() );
        fps = 24.0f;
    }
    m_store.setFps( fps );
}

void Walk::addInternalRoot( std::vector<TfToken> childNames )
{
    Spec &spec =
        m_store.specs()[SdfPath::AbsoluteRootPath().AppendChild( SceneCacheDataAlgo::internalRootNameToken() )];
    spec.specType = SdfSpecTypePrim;
    spec.fields.emplace_back( SdfFieldKeys->Specifier, VtValue( SdfSpecifierDef ) );
    spec.fields.emplace_back( SdfFieldKeys->TypeName, VtValue( g_xformTypeName ) );
    spec.fields.emplace_back( SdfChildrenKeys->PrimChildren, VtValue::Take( childNames ) );
}

void Walk::loadSceneIntoCache( const TamrelScene::ConstSceneInterfacePtr &location, const HostPath &internalPath )
{
    HostPath hostPath;
    location->path( hostPath );
    m_internalToHost[internalPath] = hostPath;
    const SdfPath primPath = USDScene::toUSD( internalPath, false );
    m_store.setLocation( primPath, location );
    const bool topLevel = primPath.GetPathElementCount() == 2;
    if( topLevel )
    {
        m_setsMap.clear();
    }

    Spec spec;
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
        const std::vector<std::string> primNames = childPrimNames(
            names, internalPath.empty()
                       ? SdfPath::AbsoluteRootPath().AppendChild( SceneCacheDataAlgo::internalRootNameToken() )
                       : primPath );
        for( std::size_t i = 0; i < names.size(); ++i )
        {
            children.emplace_back( primNames[i] );
            HostPath childPath;
            childPath.reserve( internalPath.size() + 2 );
            if( internalPath.empty() )
            {
                childPath.push_back( SceneCacheDataAlgo::internalRootName() );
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
        spec.fields.emplace_back( SdfFieldKeys->DefaultPrim, VtValue( SceneCacheDataAlgo::internalRootNameToken() ) );
        spec.fields.emplace_back( SdfFieldKeys->TimeCodesPerSecond, VtValue( m_store.fps() ) );

        // The frame range: every time of the file but the lone 0 of
        // quantities that do not change.
        float smallest = std::numeric_limits<float>::max();
        float largest = 0.0f;
        bool found = false;
        const Tamrel::ConstIndexedIOPtr times = m_sceneio->subdirectory( g_sampleTimesEntry, IndexedIO::NullIfMissing );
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
                                  VtValue( found ? std::round( m_store.timeToFrame( smallest ) ) : 0.0 ) );
        spec.fields.emplace_back( SdfFieldKeys->EndTimeCode,
                                  VtValue( found ? std::round( m_store.timeToFrame( largest ) ) : 0.0 ) );

        addInternalRoot( children );
        if( linked && !linkFields.empty() )
        {
            Spec &internalRoot =
                m_store.specs()[SdfPath::AbsoluteRootPath().AppendChild( SceneCacheDataAlgo::internalRootNameToken() )];
            internalRoot.fields.insert( internalRoot.fields.begin(), linkFields.begin(), linkFields.end() );
        }
        spec.fields.emplace_back( SdfChildrenKeys->PrimChildren,
                                  VtValue( std::vector<TfToken>{ SceneCacheDataAlgo::internalRootNameToken() } ) );
        m_store.specs()[SdfPath::AbsoluteRootPath()] = std::move( spec );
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
            return m_sceneio->directory( p, IndexedIO::NullIfMissing );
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
    m_store.specs()[primPath] = std::move( spec );
    m_walkPrimPath = SdfPath();
    m_walkLocation.reset();
}

std::vector<double> Walk::sampleTimes( const SdfPath &primPath, const TfToken &attributeName,
                                       bool useObjectSamples ) const
{
    std::vector<double> result;
    TamrelScene::ConstSceneInterfacePtr location = m_walkLocation;
    if( primPath != m_walkPrimPath || !location )
    {
        const auto it = m_internalToHost.find( USDScene::fromUSD( primPath ) );
        if( it == m_internalToHost.end() )
        {
            return result;
        }
        location = m_store.scene()->scene( it->second, SceneInterface::ThrowIfMissing );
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
            result.push_back( m_store.timeToFrame( sampleTime( i ) ) );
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

void Walk::addProperty( const SdfPath &primPath, const TfToken &attributeName, const SdfValueTypeName &typeName,
                        bool custom, const SdfVariability &variability, const TfToken *defaultValue,
                        bool defaultValueIsArray, const TfToken *interpolation, bool useObjectSamples )
{
    Spec spec;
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
    m_store.specs()[primPath.AppendProperty( attributeName )] = std::move( spec );
}

void Walk::addProperty( const SdfPath &primPath, const TfToken &attributeName, const SdfValueTypeName &typeName,
                        const SdfVariability &variability, const TfToken *defaultValue, bool defaultValueIsArray )
{
    addProperty( primPath, attributeName, typeName, false, variability, defaultValue, defaultValueIsArray, nullptr,
                 false );
}

void Walk::loadPrimVars( const HostPath &internalPath, std::vector<TfToken> &properties, const TfToken &primType )
{
    const auto host = m_internalToHost.find( internalPath );
    if( host == m_internalToHost.end() )
    {
        return;
    }
    const SdfPath primPath = USDScene::toUSD( internalPath, false );

    // The store path comes from the host names as the walk read them: the
    // internal names do not always convert back to them.
    IndexedIO::EntryPath variablesPath = { g_rootEntry };
    for( const auto &n : host->second )
    {
        variablesPath.push_back( g_childrenEntry );
        variablesPath.push_back( n );
    }
    variablesPath.insert( variablesPath.end(), g_staticIoVariablesPath.begin(), g_staticIoVariablesPath.end() );
    const Tamrel::ConstIndexedIOPtr variables = m_sceneio->directory( variablesPath, IndexedIO::NullIfMissing );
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
        const TfToken interpolation =
            PrimitiveAlgo::toUSD( static_cast<TamrelScene::PrimitiveVariable::Interpolation>( interpolationValue ) );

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
                return DataAlgo::valueTypeName( hostData );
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

void Walk::addCollections( Spec &spec, std::vector<TfToken> &properties, const SdfPath &primPath )
{
    // One collection per tag, under the tag's internal name. Names that
    // still are no identifiers are made valid (as the USD scene does for the
    // sets it writes); tags that then meet share one collection.
    std::vector<std::pair<std::string, std::vector<SdfPath>>> collections;
    for( const auto &tag : m_setsMap )
    {
        const std::string internal = SceneCacheDataAlgo::toInternalName( InternedString( tag.first ) );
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

void Walk::addIncludeRelationship( const SdfPath &primPath, const TfToken &relationshipName,
                                   const SdfVariability &variability, const SdfListOp<SdfPath> &targetPaths,
                                   const std::vector<SdfPath> &targets )
{
    Spec spec;
    spec.specType = SdfSpecTypeRelationship;
    spec.fields.emplace_back( SdfFieldKeys->Variability, VtValue( variability ) );
    spec.fields.emplace_back( SdfFieldKeys->TargetPaths, VtValue( targetPaths ) );
    spec.fields.emplace_back( SdfChildrenKeys->RelationshipTargetChildren, VtValue( targets ) );
    m_store.specs()[primPath.AppendProperty( relationshipName )] = std::move( spec );
}

void Walk::addReference( const TamrelScene::ConstSceneInterfacePtr &location, Spec &spec,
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
            GfVec2d( m_store.timeToFrame( sampled->attributeSampleTime( LinkedScene::timeLinkAttribute, 0 ) ), 0.0 ) );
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
            times.push_back( GfVec2d( m_store.timeToFrame( t ), m_store.timeToFrame( linkedTime->readable() ) ) );
        }
    }

    // The linked file's layer presents its locations under their internal
    // names, so the path into it is built with the same names.
    SdfPath primPath = SdfPath::AbsoluteRootPath().AppendChild( SceneCacheDataAlgo::internalRootNameToken() );
    for( const auto &n : root->readable() )
    {
        primPath = primPath.AppendChild( TfToken( primName( n ) ) );
    }

    SdfReferenceListOp references;
    references.SetPrependedItems( { SdfReference( fileName->readable(), primPath, SdfLayerOffset( 0.0, 1.0 ) ) } );
    spec.fields.emplace_back( SdfFieldKeys->References, VtValue::Take( references ) );
    addValueClip( spec, times, active, fileName->readable(), primPath.GetString() );
}

void Walk::addValueClip( Spec &spec, const VtArray<GfVec2d> &times, const VtArray<GfVec2d> &active,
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

} // namespace

void SceneCacheReader::read( const std::string &filePath, SceneCacheDataStore &store )
{
    Walk( filePath, store ).run();
}
