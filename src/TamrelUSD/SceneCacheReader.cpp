// The walk that turns a scene cache into the specs of a USD layer: opened
// once through the host, every location becomes a prim with its standard
// properties, those of its object and primitive variables, its tags as
// collections and its links as references with value clips. Only the times
// at which values exist are recorded; the values are read later.

#include "SceneCacheReader.h"

#include "SceneCacheValues.h"
#include "ValidNames.h"

#include "TamrelUSD/DataAlgo.h"
#include "TamrelUSD/PrimitiveAlgo.h"
#include "TamrelUSD/SceneCacheDataAlgo.h"
#include "TamrelUSD/TimeCodeAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/CubicBasis.h"
#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/Primitive.h"
#include "TamrelScene/SampledSceneInterface.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/gf/vec2d.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/dictionary.h>
#include <pxr/usd/ar/resolvedPath.h>
#include <pxr/usd/ar/resolver.h>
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
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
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
const InternedString g_rootEntry( "root" );
const InternedString g_childrenEntry( "children" );
const InternedString g_objectEntry( "object" );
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
const InternedString g_cameraClassEntry( "Camera" );
const InternedString g_primitiveClassEntry( "Primitive" );
const InternedString g_variablesEntry( "variables" );
const InternedString g_basisMatrixEntry( "basisMatrix" );
const InternedString g_basisStepEntry( "basisStep" );
const InternedString g_parametersEntry( "parameters" );
const InternedString g_membersEntry( "members" );
const InternedString g_compoundDataEntry( "CompoundDataBase" );
const InternedString g_projectionEntry( "projection" );

// Variables presented through properties of their own rather than as
// primitive variables.
const std::vector<std::string> g_defaultPrimVars = { "orientation" };

const TfToken g_xformOpTransform( "xformOp:transform" );
const TfToken g_xformOpOrient( "xformOp:orient" );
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

// The prim name a host location name is presented under, siblings aside.
std::string primName( const InternedString &hostName )
{
    return ValidNames::validName( TamrelUSD::SceneCacheDataAlgo::toInternalName( hostName ) ).GetString();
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
        if( ValidNames::isValidName( internal ) && used.insert( internal ).second )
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
        std::string name = ValidNames::distinctName( primName( names[i] ), used );
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Location \"%s\" below \"%s\" has no USD prim name of its own; it is presented "
                                    "as \"%s\"." ) %
                         names[i].string() % parent.GetString() % name );
        result[i] = std::move( name );
    }
    return result;
}

// The primvar a variable of any other name than the schema's is presented
// as: one named in USD's primvars namespace is that primvar, as the USD
// scene reads and writes it (its name made valid after, if need be).
TfToken genericPrimvarName( const std::string &hostName )
{
    return TfToken( TfStringStartsWith( hostName, g_primvarsPrefix ) ? hostName : g_primvarsPrefix + hostName );
}

// The frame rate in the header of `io`, or none.
std::optional<float> headerFrameRate( const IndexedIO &io )
{
    for( const IndexedIO::EntryPath *path : { &g_mayaFpsHeaderPath, &g_houdiniFpsHeaderPath } )
    {
        const Tamrel::ConstIndexedIOPtr dir = io.directory( *path, IndexedIO::NullIfMissing );
        if( dir && hasValue( dir.get(), g_valueEntry, IndexedIO::Float ) )
        {
            float fps = 0.0f;
            dir->read( g_valueEntry, fps );
            return fps;
        }
    }
    return std::nullopt;
}

// The frame rate of the scene cache read through `io` (named `fileName`):
// 24 when the header has none, with a warning when it has one that is no
// rate (every time of the layer is divided by it).
double fileFrameRate( const IndexedIO &io, const std::string &fileName )
{
    const std::optional<float> fps = headerFrameRate( io );
    if( !fps )
    {
        return 24.0;
    }
    if( !std::isfinite( *fps ) || *fps <= 0.0f )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Unusable frame rate %s in \"%s\"; 24 frames per second are used." ) % *fps %
                         fileName );
        return 24.0;
    }
    return TimeCodeAlgo::frameRate( *fps );
}

bool isLinkAttribute( const InternedString &name )
{
    using TamrelScene::LinkedScene;
    return name == LinkedScene::fileNameLinkAttribute || name == LinkedScene::rootLinkAttribute ||
           name == LinkedScene::timeLinkAttribute || name == LinkedScene::linkAttribute;
}

// The camera parameters the layer presents; a camera holding others is not
// presented whole.
const std::vector<std::string> g_presentedCameraParameters = { "focalLength", "aperture", "apertureOffset",
                                                               "focalLengthWorldScale" };

// One walk over a scene cache, filling a store with the records of its
// locations. The walk keeps its own stack rather than calling itself per
// level, so that no depth of hierarchy exhausts the thread's stack; what it
// keeps per level is the level's own state, so memory grows with the depth
// alone. Every location is visited twice: on the way down, where its link or
// its children are found and its children get their records, and on the way
// up, once its children are done, where its properties and tags are added,
// in the order a depth-first reading gives them.
class Walk
{
  public:
    Walk( const std::string &filePath, SceneCacheDataStore &store );

    void run();

  private:
    // An attribute: its default (empty for none), the interpolation
    // metadata (null for none), and for one read from the host, its keys.
    struct Attribute
    {
        explicit Attribute( const SdfValueTypeName &typeName_, SdfVariability variability_ = SdfVariabilityVarying,
                            VtValue defaultValue_ = VtValue(), const TfToken *interpolation_ = nullptr,
                            bool custom_ = false, const std::vector<double> *keys_ = nullptr )
            : typeName( typeName_ ), variability( variability_ ), defaultValue( std::move( defaultValue_ ) ),
              interpolation( interpolation_ ), custom( custom_ ), keys( keys_ )
        {
        }

        const SdfValueTypeName &typeName;
        SdfVariability variability;
        VtValue defaultValue;
        const TfToken *interpolation;
        bool custom;
        const std::vector<double> *keys;
    };

    // A location on the way down or up.
    struct Level
    {
        ConstSceneInterfacePtr location;
        // Its record, or `g_none` for the root.
        std::uint32_t record = SceneCacheRecords::g_none;
        // Its name in the host, and its directory in the store once a
        // reading of the store needed it.
        InternedString hostName;
        Tamrel::ConstIndexedIOPtr directory;
        // Its children's host names, the next one to visit and the record
        // of the first.
        SceneInterface::NameList childNames;
        std::size_t nextChild = 0;
        std::uint32_t firstChild = 0;
        bool linked = false;
        // The fields a link gives its prim.
        SceneCacheRecords::Extra link;
    };

    void down( Level &level );
    void up( Level &level );
    const SdfPath &primPathOf( const Level &level ) const;

    void addRoot( Level &root );
    void addProperty( const SdfPath &primPath, const TfToken &name, const Attribute &attribute,
                      const TfToken &source = TfToken() );
    void addTransform( const SdfPath &primPath );
    void addObjectProperties( const SdfPath &primPath, const TfToken &typeName );
    void loadPrimVars( const SdfPath &primPath, const TfToken &primType );
    void addCollections( const SdfPath &primPath );
    void addIncludeRelationship( const TfToken &relationshipName, const SdfVariability &variability,
                                 const SdfListOp<SdfPath> &targetPaths );
    void addReference( const ConstSceneInterfacePtr &location, SceneCacheRecords::Extra &link );
    void addValueClip( SceneCacheRecords::Extra &link, const VtArray<GfVec2d> &times, const VtArray<GfVec2d> &active,
                       const std::string &assetPath, const std::string &primPath );
    void noteWhatIsNotPresented( const SceneInterface &location, const SdfPath &primPath, bool root );
    void notPresented( const boost::format &what );

    // The store's directory of the location at `level` of the stack, or
    // null when the store has none.
    Tamrel::ConstIndexedIOPtr directoryAt( std::size_t level );
    // The keys (frames) of the current location's samples of `kind`.
    std::vector<double> keys( SampleKind kind ) const;
    // The raw directory of the current location's object sample `i` at the
    // class level `className`, or null.
    Tamrel::ConstIndexedIOPtr objectSampleDirectory( std::size_t i, const InternedString &className );
    // The keys of the current location's object samples that hold the
    // variable `name` (sample 0 does).
    std::vector<double> variableKeys( const InternedString &name );
    // The key set of `keys`, found once per location.
    std::uint32_t keySetOf( const std::vector<double> &keys );
    // The default of "xformOpOrder" for `ops`, made once per walk.
    const VtValue &opOrderValue( const std::vector<TfToken> &ops );
    // The keys of the curves samples of a basis other than linear: the
    // linear basis has no USD name, the type says it.
    std::vector<double> cubicBasisKeys();
    // The frame rate of the linked file `fileName`, as its own layer
    // presents it.
    double linkedFrameRate( const std::string &fileName );

    SceneCacheDataStore &m_store;
    SceneCacheRecords &m_records;
    const std::string m_filePath;
    // The store of the file the scene was opened from, for the header, the
    // frame range and the metadata of objects.
    Tamrel::ConstIndexedIOPtr m_sceneio;
    std::vector<Level> m_levels;
    // The records of the root's children.
    std::uint32_t m_topFirst = 0;
    std::uint32_t m_topCount = 0;
    // Tag name to the prims carrying it, for the top-level location being
    // loaded.
    std::map<std::string, std::vector<SdfPath>> m_setsMap;
    std::map<std::string, double> m_linkedFrameRates;

    // The location whose properties are being added, and what they make.
    const SceneInterface *m_location = nullptr;
    const TamrelScene::SampledSceneInterface *m_sampled = nullptr;
    TfToken m_typeName;
    bool m_hasObject = false;
    SceneCacheRecords::Layout m_layout;
    std::vector<std::uint32_t> m_keySets;
    SceneCacheRecords::Extra m_extra;
    std::vector<double> m_objectKeys;
    // The variables of each object sample after the first, read once per
    // location when asked for.
    std::vector<IndexedIO::EntryIDList> m_sampleVariables;
    bool m_sampleVariablesRead = false;
    // The "data" directory of each object sample read so far.
    std::vector<Tamrel::ConstIndexedIOPtr> m_sampleData;
    // The key vectors of the location's properties found in the records so
    // far.
    std::vector<std::pair<std::vector<double>, std::uint32_t>> m_knownKeys;
    std::vector<std::pair<std::vector<TfToken>, VtValue>> m_opOrders;
    bool m_notedSubframes = false;
};

Walk::Walk( const std::string &filePath, SceneCacheDataStore &store )
    : m_store( store ), m_records( store.records() ), m_filePath( filePath )
{
    m_store.setFileName( filePath );
    const ConstSceneInterfacePtr scene = TamrelScene::SharedSceneInterfaces::get( filePath );
    m_store.setScene( scene );
    // Everything is read from the one file the scene opened: a file
    // replaced meanwhile is another file, and reading it by name could mix
    // the two.
    if( const auto *sceneCache = Tamrel::runTimeCast<const TamrelScene::SceneCache>( scene.get() ) )
    {
        m_sceneio = sceneCache->indexedIO();
    }
    if( !m_sceneio )
    {
        m_sceneio = IndexedIO::create( filePath, IndexedIO::rootPath, IndexedIO::Read );
    }
}

void Walk::run()
{
    m_store.setFps( fileFrameRate( *m_sceneio, m_filePath ) );
    m_levels.emplace_back();
    m_levels.back().location = m_store.scene();
    down( m_levels.back() );
    while( !m_levels.empty() )
    {
        Level &level = m_levels.back();
        if( level.nextChild < level.childNames.size() )
        {
            const std::size_t i = level.nextChild++;
            Level child;
            child.location = level.location->child( level.childNames[i], SceneInterface::ThrowIfMissing );
            child.record = level.firstChild + static_cast<std::uint32_t>( i );
            child.hostName = level.childNames[i];
            // `level` is not used past this point: the stack may move.
            m_levels.push_back( std::move( child ) );
            down( m_levels.back() );
            continue;
        }
        up( level );
        m_levels.pop_back();
    }
    m_store.finish();
}

void Walk::notPresented( const boost::format &what )
{
    m_store.notPresented( what.str() );
}

const SdfPath &Walk::primPathOf( const Level &level ) const
{
    return level.record == SceneCacheRecords::g_none ? SdfPath::AbsoluteRootPath()
                                                     : m_records.location( level.record ).path;
}

void Walk::down( Level &level )
{
    const SdfPath primPath = primPathOf( level );
    if( primPath.GetPathElementCount() == 2 )
    {
        m_setsMap.clear();
    }
    level.linked = level.location->hasAttribute( TamrelScene::LinkedScene::fileNameLinkAttribute );
    if( level.linked )
    {
        // The children of a linked location come through the reference.
        addReference( level.location, level.link );
        return;
    }
    level.location->childNames( level.childNames );
    const bool root = level.record == SceneCacheRecords::g_none;
    const SdfPath parent =
        root ? SdfPath::AbsoluteRootPath().AppendChild( SceneCacheDataAlgo::internalRootNameToken() ) : primPath;
    const std::vector<std::string> primNames = childPrimNames( level.childNames, parent );
    level.firstChild = m_records.addLocations( primNames.size() );
    for( std::size_t i = 0; i < primNames.size(); ++i )
    {
        if( primNames[i] != SceneCacheDataAlgo::toInternalName( level.childNames[i] ) )
        {
            notPresented( boost::format( "the name of \"%s\" below \"%s\"" ) % level.childNames[i].string() %
                          parent.GetString() );
        }
        m_records.location( level.firstChild + static_cast<std::uint32_t>( i ) ).path =
            parent.AppendChild( TfToken( primNames[i] ) );
    }
    const auto count = static_cast<std::uint32_t>( primNames.size() );
    if( root )
    {
        m_topFirst = level.firstChild;
        m_topCount = count;
    }
    else
    {
        SceneCacheRecords::Location &record = m_records.location( level.record );
        record.firstChild = level.firstChild;
        record.numChildren = count;
    }
}

Tamrel::ConstIndexedIOPtr Walk::directoryAt( std::size_t level )
{
    // Found from the nearest level above that knows its own, one child
    // directory a level, so that no path from the top of the store is
    // looked up again for every location.
    std::size_t known = level;
    while( !m_levels[known].directory && known > 0 )
    {
        --known;
    }
    if( !m_levels[known].directory )
    {
        m_levels[0].directory = m_sceneio->subdirectory( g_rootEntry, IndexedIO::NullIfMissing );
        if( !m_levels[0].directory )
        {
            return nullptr;
        }
    }
    for( std::size_t i = known + 1; i <= level; ++i )
    {
        const Tamrel::ConstIndexedIOPtr children =
            m_levels[i - 1].directory->subdirectory( g_childrenEntry, IndexedIO::NullIfMissing );
        m_levels[i].directory =
            children ? children->subdirectory( m_levels[i].hostName, IndexedIO::NullIfMissing ) : nullptr;
        if( !m_levels[i].directory )
        {
            return nullptr;
        }
    }
    return m_levels[level].directory;
}

void Walk::addRoot( Level &root )
{
    // The root's own data has no place on the pseudo-root. A link at the
    // root goes on the internal root prim, which stands for the root.
    SceneCacheDataStore::Spec spec;
    spec.specType = SdfSpecTypePseudoRoot;
    spec.fields.emplace_back( SdfFieldKeys->DefaultPrim, VtValue( SceneCacheDataAlgo::internalRootNameToken() ) );
    // Both, as USD's own layers have them: tools that show frames read
    // the frame rate, those that convert times the time-code rate.
    spec.fields.emplace_back( SdfFieldKeys->TimeCodesPerSecond, VtValue( m_store.fps() ) );
    spec.fields.emplace_back( SdfFieldKeys->FramesPerSecond, VtValue( m_store.fps() ) );

    // The frame range: every time of the file but the lone 0 of quantities
    // that do not change.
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
                              VtValue( found ? std::round( m_store.frameOf( smallest ) ) : 0.0 ) );
    spec.fields.emplace_back( SdfFieldKeys->EndTimeCode,
                              VtValue( found ? std::round( m_store.frameOf( largest ) ) : 0.0 ) );
    spec.fields.emplace_back( SdfChildrenKeys->PrimChildren,
                              VtValue( std::vector<TfToken>{ SceneCacheDataAlgo::internalRootNameToken() } ) );

    SceneCacheDataStore::Spec internalRoot;
    internalRoot.specType = SdfSpecTypePrim;
    if( root.linked )
    {
        if( !root.link.references.IsEmpty() )
        {
            internalRoot.fields.emplace_back( SdfFieldKeys->References, root.link.references );
        }
        if( !root.link.clips.IsEmpty() )
        {
            internalRoot.fields.emplace_back( UsdTokens->clips, root.link.clips );
        }
    }
    internalRoot.fields.emplace_back( SdfFieldKeys->Specifier, VtValue( SdfSpecifierDef ) );
    internalRoot.fields.emplace_back( SdfFieldKeys->TypeName, VtValue( SceneCacheValues::primTypeNames().xform ) );
    std::vector<TfToken> children;
    children.reserve( m_topCount );
    for( std::uint32_t i = 0; i < m_topCount; ++i )
    {
        children.push_back( m_records.location( m_topFirst + i ).path.GetNameToken() );
    }
    internalRoot.fields.emplace_back( SdfChildrenKeys->PrimChildren, VtValue::Take( children ) );
    m_store.storeSpec( SdfPath::AbsoluteRootPath().AppendChild( SceneCacheDataAlgo::internalRootNameToken() ),
                       std::move( internalRoot ) );
    m_store.storeSpec( SdfPath::AbsoluteRootPath(), std::move( spec ) );
}

void Walk::up( Level &level )
{
    const SdfPath primPath = primPathOf( level );
    const bool root = level.record == SceneCacheRecords::g_none;
    noteWhatIsNotPresented( *level.location, primPath, root );
    if( root )
    {
        addRoot( level );
        return;
    }

    const SceneInterface &location = *level.location;
    m_location = &location;
    m_sampled = Tamrel::runTimeCast<const TamrelScene::SampledSceneInterface>( &location );
    m_hasObject = location.hasObject();
    m_typeName = SceneCacheValues::primTypeName( location );
    m_layout = SceneCacheRecords::Layout();
    m_keySets.clear();
    m_extra = std::move( level.link );
    m_objectKeys = keys( SampleKind::Object );
    m_sampleVariables.clear();
    m_sampleVariablesRead = false;
    m_sampleData.clear();
    m_knownKeys.clear();
    m_layout.properties.reserve( 32 );
    m_notedSubframes = false;

    // A location without visibility samples has no visibility of its own:
    // USD's fallback (inherited) says so, and no sample stands at a time the
    // cache does not have.
    const std::vector<double> visibilityKeys = keys( SampleKind::Visibility );
    Attribute visibility{ SdfValueTypeNames->Token };
    visibility.keys = &visibilityKeys;
    addProperty( primPath, UsdGeomTokens->visibility, visibility );

    // A gprim's extent bounds its own geometry, wherever it has points; the
    // schemas of other prims declare no extent, and a location's bound
    // (its children's) is USD's to compute.
    if( SceneCacheValues::isBoundable( m_typeName ) )
    {
        const std::vector<double> extentKeys = variableKeys( "P" );
        Attribute extent{ SdfValueTypeNames->Float3Array };
        extent.keys = &extentKeys;
        addProperty( primPath, UsdGeomTokens->extent, extent );
    }
    addTransform( primPath );

    SceneInterface::NameList tags;
    location.readTags( tags, SceneInterface::LocalTag );
    for( const auto &tag : tags )
    {
        m_setsMap[tag.string()].push_back( primPath );
    }

    if( m_hasObject )
    {
        addObjectProperties( primPath, m_typeName );
    }

    if( primPath.GetPathElementCount() == 2 )
    {
        addCollections( primPath );
    }

    m_layout.typeName = m_typeName;
    m_layout.numKeySlots = static_cast<std::uint32_t>( m_keySets.size() );
    m_layout.numTargets = static_cast<std::uint32_t>( m_extra.targets.size() );
    m_records.location( level.record ).layout = m_records.layout( std::move( m_layout ) );
    m_records.setKeySets( level.record, m_keySets );
    if( !m_extra.references.IsEmpty() || !m_extra.clips.IsEmpty() || !m_extra.targets.empty() )
    {
        m_records.setExtra( level.record, std::move( m_extra ) );
    }
    m_extra = SceneCacheRecords::Extra();
    m_sampleData.clear();
    m_knownKeys.clear();
    m_store.setHost( level.record, level.location );
    m_location = nullptr;
    m_sampled = nullptr;
}

void Walk::addProperty( const SdfPath &primPath, const TfToken &name, const Attribute &attribute,
                        const TfToken &source )
{
    SceneCacheRecords::Property p;
    p.name = name;
    p.source = source;
    p.specType = SdfSpecTypeAttribute;
    p.variability = VtValue( attribute.variability );
    p.defaultValue = attribute.defaultValue;
    if( attribute.interpolation )
    {
        p.interpolation = VtValue( *attribute.interpolation );
    }
    if( attribute.variability == SdfVariabilityVarying && attribute.keys )
    {
        // Keys only: the values are read from the cache when asked for.
        for( double k : *attribute.keys )
        {
            if( k != std::round( k ) && !m_notedSubframes )
            {
                // A copy of the layer is written at whole frames.
                notPresented( boost::format( "the samples between frames of \"%s\"" ) % primPath.GetString() );
                m_notedSubframes = true;
            }
        }
        // Properties of the location with the same keys share one slot.
        const std::uint32_t keySet = keySetOf( *attribute.keys );
        const auto slot = std::find( m_keySets.begin(), m_keySets.end(), keySet );
        p.keySlot = static_cast<int>( slot - m_keySets.begin() );
        if( slot == m_keySets.end() )
        {
            m_keySets.push_back( keySet );
        }
        p.samples = SceneCacheValues::samplesOf( m_typeName, m_hasObject, name );
    }
    p.custom = VtValue( attribute.custom );
    p.typeName = VtValue( attribute.typeName.GetAsToken() );
    // Two variables presented under one name (say "Cs" and "displayColor")
    // give the name twice; the spec is the second's.
    m_layout.properties.push_back( std::move( p ) );
}

std::uint32_t Walk::keySetOf( const std::vector<double> &keys )
{
    // Most properties of a location share a few key vectors: each is looked
    // up in the records once.
    for( const auto &known : m_knownKeys )
    {
        if( known.first == keys )
        {
            return known.second;
        }
    }
    const std::uint32_t keySet = m_records.keySet( keys );
    m_knownKeys.emplace_back( keys, keySet );
    return keySet;
}

const VtValue &Walk::opOrderValue( const std::vector<TfToken> &ops )
{
    for( const auto &known : m_opOrders )
    {
        if( known.first == ops )
        {
            return known.second;
        }
    }
    m_opOrders.emplace_back( ops, VtValue( VtArray<TfToken>( ops.begin(), ops.end() ) ) );
    return m_opOrders.back().second;
}

void Walk::addTransform( const SdfPath &primPath )
{
    const std::vector<double> transformKeys = keys( SampleKind::Transform );
    // A turning transform is presented as the ops USD interpolates as the
    // host does; any other as one matrix.
    const std::vector<TfToken> ops = SceneCacheValues::transformOps( m_sampled );
    Attribute order{ SdfValueTypeNames->TokenArray };
    order.variability = SdfVariabilityUniform;
    order.defaultValue = opOrderValue( ops );
    addProperty( primPath, UsdGeomTokens->xformOpOrder, order );
    for( const TfToken &name : ops )
    {
        Attribute op{ name == g_xformOpTransform ? SdfValueTypeNames->Matrix4d
                      : name == g_xformOpOrient  ? SdfValueTypeNames->Quatd
                                                 : SdfValueTypeNames->Double3 };
        op.keys = &transformKeys;
        addProperty( primPath, name, op );
    }
}

Tamrel::ConstIndexedIOPtr Walk::objectSampleDirectory( std::size_t i, const InternedString &className )
{
    // The "data" directory of each sample is found once per location: the
    // classes of one sample (a mesh's and its primitive's) are below it.
    if( m_sampleData.size() <= i )
    {
        m_sampleData.resize( i + 1 );
    }
    if( !m_sampleData[i] )
    {
        Tamrel::ConstIndexedIOPtr d = directoryAt( m_levels.size() - 1 );
        for( const InternedString &name : { g_objectEntry, InternedString( static_cast<long>( i ) ), g_dataEntry } )
        {
            d = d ? d->subdirectory( name, IndexedIO::NullIfMissing ) : nullptr;
        }
        if( !d )
        {
            return nullptr;
        }
        m_sampleData[i] = d;
    }
    const Tamrel::ConstIndexedIOPtr classDirectory =
        m_sampleData[i]->subdirectory( className, IndexedIO::NullIfMissing );
    return classDirectory ? classDirectory->subdirectory( g_dataEntry, IndexedIO::NullIfMissing ) : nullptr;
}

void Walk::noteWhatIsNotPresented( const SceneInterface &location, const SdfPath &primPath, bool root )
{
    // Made only for a note: the text of a path is made once and kept by
    // USD, and most locations need none.
    const auto where = [&]() { return root ? std::string( "the root" ) : "\"" + primPath.GetString() + "\""; };
    SceneInterface::NameList attributes;
    location.attributeNames( attributes );
    for( const auto &a : attributes )
    {
        // The root's visibility has no prim to go on.
        if( ( root || a != SceneInterface::visibilityName ) && !isLinkAttribute( a ) )
        {
            notPresented( boost::format( "the attribute \"%s\" of %s" ) % a.string() % where() );
        }
    }
    for( const auto &set : location.setNames( false ) )
    {
        notPresented( boost::format( "the set \"%s\" of %s" ) % set.string() % where() );
    }
    if( location.hasAttribute( TamrelScene::LinkedScene::fileNameLinkAttribute ) )
    {
        notPresented( boost::format( "the link of %s (a scene cache holds what it composes)" ) % where() );
    }
    if( !root )
    {
        return;
    }
    SceneInterface::NameList tags;
    location.readTags( tags, SceneInterface::LocalTag );
    if( !tags.empty() )
    {
        notPresented( boost::format( "the tags of %s" ) % where() );
    }
    if( location.hasObject() )
    {
        notPresented( boost::format( "the object of %s" ) % where() );
    }
    const auto *sampled = Tamrel::runTimeCast<const TamrelScene::SampledSceneInterface>( &location );
    if( sampled && sampled->numTransformSamples() )
    {
        notPresented( boost::format( "the transform of %s" ) % where() );
    }
}

std::vector<double> Walk::keys( SampleKind kind ) const
{
    std::vector<double> result;
    if( !m_sampled )
    {
        return result;
    }
    for( double t : SceneCacheValues::sampleTimes( *m_sampled, kind ) )
    {
        result.push_back( m_store.frameOf( t ) );
    }
    return result;
}

std::vector<double> Walk::variableKeys( const InternedString &name )
{
    if( m_objectKeys.size() < 2 )
    {
        return m_objectKeys;
    }
    if( !m_sampleVariablesRead )
    {
        // The layout of a sample may change from one to the next: a
        // variable missing from a sample has no value there.
        m_sampleVariablesRead = true;
        m_sampleVariables.resize( m_objectKeys.size() );
        for( std::size_t i = 1; i < m_objectKeys.size(); ++i )
        {
            const Tamrel::ConstIndexedIOPtr primitive = objectSampleDirectory( i, g_primitiveClassEntry );
            const Tamrel::ConstIndexedIOPtr variables =
                primitive ? primitive->subdirectory( g_variablesEntry, IndexedIO::NullIfMissing ) : nullptr;
            if( variables )
            {
                variables->entryIds( m_sampleVariables[i] );
            }
        }
    }
    std::vector<double> result = { m_objectKeys[0] };
    for( std::size_t i = 1; i < m_objectKeys.size(); ++i )
    {
        const auto &names = m_sampleVariables[i];
        if( std::find( names.begin(), names.end(), name ) != names.end() )
        {
            result.push_back( m_objectKeys[i] );
        }
    }
    return result;
}

std::vector<double> Walk::cubicBasisKeys()
{
    std::vector<double> result;
    const Tamrel::CubicBasisf &linear = Tamrel::CubicBasisf::linear();
    for( std::size_t i = 0; i < m_objectKeys.size(); ++i )
    {
        const Tamrel::ConstIndexedIOPtr curves = objectSampleDirectory( i, g_curvesClassEntry );
        if( curves && curves->hasEntry( g_basisMatrixEntry ) &&
            curves->entry( g_basisMatrixEntry ).dataType() == IndexedIO::FloatArray &&
            curves->entry( g_basisMatrixEntry ).arrayLength() == 16 &&
            hasValue( curves.get(), g_basisStepEntry, IndexedIO::UInt ) )
        {
            Tamrel::CubicBasisf basis = linear;
            curves->read( g_basisMatrixEntry, &basis.matrix.x[0][0], 16 );
            curves->read( g_basisStepEntry, basis.step );
            if( basis == linear )
            {
                continue;
            }
        }
        result.push_back( m_objectKeys[i] );
    }
    return result;
}

void Walk::addObjectProperties( const SdfPath &primPath, const TfToken &typeName )
{
    const auto add = [&]( const TfToken &name, const SdfValueTypeName &type )
    {
        const Attribute a{ type, SdfVariabilityVarying, VtValue(), nullptr, false, &m_objectKeys };
        addProperty( primPath, name, a );
    };
    const auto uniform = [&]( const TfToken &name, const TfToken &value )
    {
        Attribute a{ SdfValueTypeNames->Token, SdfVariabilityUniform, VtValue( value ) };
        addProperty( primPath, name, a );
    };

    if( typeName == SceneCacheValues::primTypeNames().camera )
    {
        for( const TfToken &name :
             { UsdGeomTokens->focalLength, UsdGeomTokens->horizontalAperture, UsdGeomTokens->verticalAperture,
               UsdGeomTokens->horizontalApertureOffset, UsdGeomTokens->verticalApertureOffset } )
        {
            add( name, SdfValueTypeNames->Float );
        }
        // The camera's parameters are a CompoundData member of it.
        Tamrel::ConstIndexedIOPtr parameters = objectSampleDirectory( 0, g_cameraClassEntry );
        for( const InternedString &name :
             { g_parametersEntry, g_dataEntry, g_compoundDataEntry, g_dataEntry, g_membersEntry } )
        {
            parameters = parameters ? parameters->subdirectory( name, IndexedIO::NullIfMissing ) : nullptr;
        }
        IndexedIO::EntryIDList names;
        if( parameters )
        {
            parameters->entryIds( names );
        }
        for( const auto &n : names )
        {
            // A perspective projection is what USD's cameras have unless told
            // otherwise.
            std::string projection;
            const Tamrel::ConstIndexedIOPtr member = parameters->subdirectory( n, IndexedIO::NullIfMissing );
            const Tamrel::ConstIndexedIOPtr data =
                member ? member->subdirectory( g_dataEntry, IndexedIO::NullIfMissing ) : nullptr;
            if( n == g_projectionEntry && hasValue( data.get(), g_valueEntry, IndexedIO::String ) )
            {
                data->read( g_valueEntry, projection );
            }
            if( projection != "perspective" &&
                std::find( g_presentedCameraParameters.begin(), g_presentedCameraParameters.end(), n.string() ) ==
                    g_presentedCameraParameters.end() )
            {
                notPresented( boost::format( "the camera parameter \"%s\" of \"%s\"" ) % n.string() %
                              primPath.GetString() );
            }
        }
        // No primitive variables, no orientation.
        return;
    }

    if( typeName == SceneCacheValues::primTypeNames().mesh )
    {
        for( const TfToken &name :
             { UsdGeomTokens->faceVertexCounts, UsdGeomTokens->faceVertexIndices, UsdGeomTokens->cornerIndices } )
        {
            add( name, SdfValueTypeNames->IntArray );
        }
        add( UsdGeomTokens->cornerSharpnesses, SdfValueTypeNames->FloatArray );
        add( UsdGeomTokens->creaseIndices, SdfValueTypeNames->IntArray );
        add( UsdGeomTokens->creaseLengths, SdfValueTypeNames->IntArray );
        add( UsdGeomTokens->creaseSharpnesses, SdfValueTypeNames->FloatArray );
        // USD's meshes subdivide unless told otherwise; the host's are
        // polygons unless told otherwise.
        const Tamrel::ConstIndexedIOPtr mesh = objectSampleDirectory( 0, g_meshClassEntry );
        std::string interpolation;
        if( hasValue( mesh.get(), g_interpolationEntry, IndexedIO::String ) )
        {
            mesh->read( g_interpolationEntry, interpolation );
        }
        if( !interpolation.empty() && interpolation != "linear" && interpolation != g_catmullClark.GetString() )
        {
            notPresented( boost::format( "the interpolation \"%s\" of \"%s\"" ) % interpolation %
                          primPath.GetString() );
        }
        uniform( UsdGeomTokens->subdivisionScheme,
                 interpolation == g_catmullClark.GetString() ? g_catmullClark : UsdGeomTokens->none );
    }
    else if( typeName == SceneCacheValues::primTypeNames().basisCurves )
    {
        Attribute type{ SdfValueTypeNames->Token, SdfVariabilityVarying, VtValue( UsdGeomTokens->linear ) };
        type.keys = &m_objectKeys;
        addProperty( primPath, UsdGeomTokens->type, type );
        const std::vector<double> basisKeys = cubicBasisKeys();
        Attribute basis{ SdfValueTypeNames->Token };
        basis.keys = &basisKeys;
        addProperty( primPath, UsdGeomTokens->basis, basis );
        // Periodic curves wrap; the first object sample tells.
        const Tamrel::ConstIndexedIOPtr curves = objectSampleDirectory( 0, g_curvesClassEntry );
        bool periodic = false;
        if( hasValue( curves.get(), g_periodicEntry, IndexedIO::Bool ) )
        {
            curves->read( g_periodicEntry, periodic );
        }
        uniform( UsdGeomTokens->wrap, periodic ? UsdGeomTokens->periodic : UsdGeomTokens->nonperiodic );
        add( UsdGeomTokens->curveVertexCounts, SdfValueTypeNames->IntArray );
    }
    else if( typeName.IsEmpty() )
    {
        notPresented( boost::format( "the object of \"%s\" (only its primitive variables are)" ) %
                      primPath.GetString() );
    }

    loadPrimVars( primPath, typeName );
    Attribute orientation{ SdfValueTypeNames->Token, SdfVariabilityUniform, VtValue( UsdGeomTokens->rightHanded ),
                           &UsdGeomTokens->vertex };
    addProperty( primPath, UsdGeomTokens->orientation, orientation );
}

void Walk::loadPrimVars( const SdfPath &primPath, const TfToken &primType )
{
    // The store path comes from the host names as the walk read them: the
    // internal names do not always convert back to them.
    const Tamrel::ConstIndexedIOPtr primitive = objectSampleDirectory( 0, g_primitiveClassEntry );
    const Tamrel::ConstIndexedIOPtr variables =
        primitive ? primitive->subdirectory( g_variablesEntry, IndexedIO::NullIfMissing ) : nullptr;
    if( !variables )
    {
        return;
    }

    auto warn = [&]( const char *text, const InternedString &name )
    {
        const boost::format message = boost::format( text ) % name.string() % primPath.GetString();
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_primVarsContext, message );
        notPresented( boost::format( "the primitive variable \"%s\" of \"%s\"" ) % name.string() %
                      primPath.GetString() );
    };

    IndexedIO::EntryIDList names;
    variables->entryIds( names );
    // The primvar names variables take as they stand: a variable whose name
    // USD cannot hold is renamed as a location would be, clear of them
    // whatever the order the store lists them in.
    std::unordered_set<std::string> used;
    for( const InternedString &name : names )
    {
        const std::string attributeName = genericPrimvarName( name.string() ).GetString();
        if( ValidNames::isValidPropertyName( attributeName ) )
        {
            used.insert( attributeName );
        }
    }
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
        // A damaged file can hold any number here; the host itself refuses
        // to load such a variable.
        if( interpolationValue < TamrelScene::PrimitiveVariable::Invalid ||
            interpolationValue > TamrelScene::PrimitiveVariable::FaceVarying )
        {
            warn( "Invalid interpolation for Primitive Variable \"%s\" at location \"%s\".", name );
            continue;
        }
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
        // Served expanded, one per point, so without indices of its own.
        bool indexable = true;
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
        else if( primType == SceneCacheValues::primTypeNames().points &&
                 ( hostName == UsdGeomTokens->velocities.GetString() ||
                   hostName == UsdGeomTokens->accelerations.GetString() ) )
        {
            attributeName = TfToken( hostName );
            typeName = SdfValueTypeNames->Vector3fArray;
        }
        else if( primType == SceneCacheValues::primTypeNames().points && hostName == SceneCacheValues::g_idsVariable )
        {
            // The schema's own ids, as USD's points hold them.
            attributeName = UsdGeomTokens->ids;
            typeName = SdfValueTypeNames->Int64Array;
            indexable = false;
        }
        else
        {
            if( hostName == "width" )
            {
                attributeName = UsdGeomTokens->widths;
                custom = primType == SceneCacheValues::primTypeNames().mesh;
            }
            else if( hostName == "Cs" )
            {
                attributeName = UsdGeomTokens->primvarsDisplayColor;
            }
            else
            {
                attributeName = genericPrimvarName( hostName );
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

        // The values are read under the name the variable has in the host.
        TfToken source;
        if( !ValidNames::isValidPropertyName( attributeName.GetString() ) )
        {
            source = attributeName;
            attributeName =
                TfToken( ValidNames::distinctName( ValidNames::validPropertyName( attributeName.GetString() ), used ) );
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_primVarsContext,
                         boost::format( "Primitive Variable \"%s\" at location \"%s\" has no valid USD property "
                                        "name; it is presented as \"%s\"." ) %
                             hostName % primPath.GetString() % attributeName.GetString() );
        }

        const std::vector<double> keys = variableKeys( name );
        const Attribute attribute{ typeName, SdfVariabilityVarying, VtValue(), &interpolation, custom, &keys };
        addProperty( primPath, attributeName, attribute, source );
        if( indexable && variable->hasEntry( g_indicesEntry ) )
        {
            const Attribute indices{
                SdfValueTypeNames->IntArray, SdfVariabilityVarying, VtValue(), &interpolation, custom, &keys };
            addProperty( primPath, TfToken( attributeName.GetString() + g_indicesSuffix ), indices,
                         source.IsEmpty() ? TfToken() : TfToken( source.GetString() + g_indicesSuffix ) );
        }
    }
}

double Walk::linkedFrameRate( const std::string &fileName )
{
    const auto known = m_linkedFrameRates.find( fileName );
    if( known != m_linkedFrameRates.end() )
    {
        return known->second;
    }
    // Found as USD finds the reference's layer: relative to this one.
    ArResolver &resolver = ArGetResolver();
    const std::string resolved =
        resolver.Resolve( resolver.CreateIdentifier( fileName, ArResolvedPath( m_filePath ) ) ).GetPathString();
    double fps = m_store.fps();
    try
    {
        const Tamrel::ConstIndexedIOPtr io = IndexedIO::create( resolved, IndexedIO::rootPath, IndexedIO::Read );
        fps = fileFrameRate( *io, resolved );
    }
    catch( const std::exception &e )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Cannot read the frame rate of the linked file \"%s\" (%s); its times are taken "
                                    "at %s frames per second." ) %
                         fileName % e.what() % fps );
    }
    m_linkedFrameRates.emplace( fileName, fps );
    return fps;
}

void Walk::addCollections( const SdfPath &primPath )
{
    // One collection per tag, under the tag's internal name. Names that
    // still are no identifiers are made valid (as the USD scene does for the
    // sets it writes); tags that then meet share one collection.
    std::vector<std::pair<std::string, std::vector<SdfPath>>> collections;
    for( const auto &tag : m_setsMap )
    {
        const std::string internal = SceneCacheDataAlgo::toInternalName( InternedString( tag.first ) );
        const std::string name = ValidNames::validPropertyName( internal );
        if( name != internal )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                         boost::format( "Tag \"%s\" below \"%s\" has no valid USD collection name; it is presented "
                                        "as \"%s\"." ) %
                             tag.first % primPath.GetString() % name );
            notPresented( boost::format( "the name of the tag \"%s\" below \"%s\"" ) % tag.first %
                          primPath.GetString() );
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
        const Attribute expansionRule{ SdfValueTypeNames->Token, SdfVariabilityUniform,
                                       VtValue( UsdTokens->explicitOnly ) };
        addProperty( primPath, TfToken( "collection:" + c.first + ":" + g_expansionRule ), expansionRule );
        SdfPathListOp includes;
        includes.SetExplicitItems( c.second );
        addIncludeRelationship( TfToken( "collection:" + c.first + ":" + g_includes ), SdfVariabilityUniform,
                                includes );
    }
    SdfTokenListOp apiSchemasListOp;
    apiSchemasListOp.SetPrependedItems( apiSchemas );
    m_layout.apiSchemas = VtValue::Take( apiSchemasListOp );
}

void Walk::addIncludeRelationship( const TfToken &relationshipName, const SdfVariability &variability,
                                   const SdfListOp<SdfPath> &targetPaths )
{
    // The targets are in the list op only, as USD's own layers hold them:
    // a list of target children would name specs that do not exist, which
    // namespace edits (renaming the prim) would then try to move. The names
    // are the layout's, shared by every top-level location with the same
    // tags; the targets are the location's own.
    SceneCacheRecords::Property p;
    p.name = relationshipName;
    p.specType = SdfSpecTypeRelationship;
    p.variability = VtValue( variability );
    p.targetsSlot = static_cast<int>( m_extra.targets.size() );
    m_extra.targets.emplace_back( targetPaths );
    m_layout.properties.push_back( std::move( p ) );
}

void Walk::addReference( const ConstSceneInterfacePtr &location, SceneCacheRecords::Extra &link )
{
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
        // The second time of each pair is a time code of the linked file's
        // layer, which counts in the linked file's own frames: USD does not
        // scale clip times.
        const double linkedFps = linkedFrameRate( fileName->readable() );
        active.push_back(
            GfVec2d( m_store.frameOf( sampled->attributeSampleTime( LinkedScene::timeLinkAttribute, 0 ) ), 0.0 ) );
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
            times.push_back(
                GfVec2d( m_store.frameOf( t ), TimeCodeAlgo::toTimeCodeValue( linkedTime->readable(), linkedFps ) ) );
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
    link.references = VtValue::Take( references );
    addValueClip( link, times, active, fileName->readable(), primPath.GetString() );
}

void Walk::addValueClip( SceneCacheRecords::Extra &link, const VtArray<GfVec2d> &times, const VtArray<GfVec2d> &active,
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
    link.clips = VtValue::Take( clips );
}

} // namespace

void SceneCacheReader::read( const std::string &filePath, SceneCacheDataStore &store )
{
    Walk( filePath, store ).run();
}
