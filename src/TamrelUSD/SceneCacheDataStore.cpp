// The specs of a scene-cache layer: made from the locations' records when
// asked for, held as such once edited, and the host locations and frame
// rate behind them.

#include "SceneCacheDataStore.h"

#include "TamrelUSD/TimeCodeAlgo.h"

#include "TamrelScene/Interpolation.h"

#include <pxr/base/tf/diagnostic.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>

// Answers every question about a layer's specs from two places: the compact records of its
// locations, and a map of specs held in full once edited. A path is first resolved to a Found,
// which either points at a held spec or names a location and a property index, and the reading
// functions branch on which of the two it is. The first edit of a recorded spec copies it into the
// map and flags its location, and from then on the map is asked before the records. finish() must
// come before lookups, as it sizes those flags. The merged list of sample times is dropped by
// edits that can change it and rebuilt at the next request.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;

namespace
{

// At most this many notes of data the layer does not present are kept:
// enough to say what a refused save would lose.
constexpr std::size_t g_maxNotPresentedExamples = 3;

// `notLess` must be the first key not less than `time`, found by the caller because a vector and a
// map search differently. With keys 1, 2, 3, a time of 1.5 gives 1 and 2, a time of 0 gives 1 and
// 1, and 1.9995 gives 2 and 2 because 2 is only 0.0005 above it. The tolerance works upwards only:
// 2.0005 gives 2 and 3.
template<typename Iterator, typename Key>
bool bracketKeys( Iterator begin, Iterator end, Iterator notLess, Key key, double time, double *lower, double *upper )
{
    // Keys closer than this above a queried time count as the queried time:
    // times asked for by applications that turned seconds into frames do
    // not always land exactly on them.
    const double tolerance = 0.001;
    if( begin == end )
    {
        // Without keys the outputs are left untouched, so callers must check the result before
        // reading them.
        return false;
    }
    const double first = key( *begin );
    const double last = key( *std::prev( end ) );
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
    *upper = key( *notLess );
    *lower = *upper - time <= tolerance ? *upper : key( *std::prev( notLess ) );
    return true;
}

// The time-sample map of `keys` as a location's spec holds it: the keys
// alone, their values read from the cache when asked for.
VtValue keysOnly( const std::vector<double> &keys )
{
    SdfTimeSampleMap samples;
    for( double k : keys )
    {
        // The end hint makes each insertion constant time as long as the keys ascend.
        samples.emplace_hint( samples.end(), k, VtValue() );
    }
    // Take swaps the map into the value instead of copying it.
    return VtValue::Take( samples );
}

// The fields of a location's spec that its records hold as they are, by
// name: those of its layout, of its link, and of each of its properties
// (an empty value for a field the spec does not have).
using Layout = SceneCacheRecords::Layout;
using Extra = SceneCacheRecords::Extra;
using Property = SceneCacheRecords::Property;

// field() walks this table to turn a name into a member of the layout. fieldNames() lists the
// names by hand, so a field added here must be added there too, or it can be read but is not
// listed, and an edited copy of the spec loses it.
const std::vector<std::pair<const TfToken *, VtValue Layout::*>> &primFields()
{
    static const std::vector<std::pair<const TfToken *, VtValue Layout::*>> g_fields = {
        { &SdfChildrenKeys->PropertyChildren, &Layout::propertyNames },
        { &SdfFieldKeys->TypeName, &Layout::typeNameValue },
        { &UsdTokens->apiSchemas, &Layout::apiSchemas },
    };
    return g_fields;
}

// These members belong to the Extra, which a location may not have, so the pointer to it must be
// checked before a member is applied.
const std::vector<std::pair<const TfToken *, VtValue Extra::*>> &linkFields()
{
    static const std::vector<std::pair<const TfToken *, VtValue Extra::*>> g_fields = {
        { &SdfFieldKeys->References, &Extra::references },
        { &UsdTokens->clips, &Extra::clips },
    };
    return g_fields;
}

// Target paths and time samples are not in the table because they depend on the location as well
// as on the property; field() handles both before it looks here.
const std::vector<std::pair<const TfToken *, VtValue Property::*>> &propertyFields()
{
    static const std::vector<std::pair<const TfToken *, VtValue Property::*>> g_fields = {
        { &SdfFieldKeys->Variability, &Property::variability },
        { &SdfFieldKeys->Default, &Property::defaultValue },
        { &UsdGeomTokens->interpolation, &Property::interpolation },
        { &SdfFieldKeys->Custom, &Property::custom },
        { &SdfFieldKeys->TypeName, &Property::typeName },
    };
    return g_fields;
}

// Every prim read from the records is a "def", so one shared value serves them all.
const VtValue &specifierDef()
{
    static const VtValue g_value( SdfSpecifierDef );
    return g_value;
}

} // namespace

// The last objects this thread read, by location and time: the properties
// of one mesh (its points, its counts, its indices ...) are asked for one
// by one, and each would otherwise read the whole object again. One cache
// per thread, so that no read waits for another; it goes with the store.
struct SceneCacheDataStore::ObjectCache
{
    struct Entry
    {
        std::uint32_t location = SceneCacheRecords::g_none;
        double time = 0.0;
        Tamrel::ConstObjectPtr object;
    };
    // Two entries are enough for objectsBlend(), which needs the objects at both ends of an
    // interval, and for the value reads at those same two times around it.
    struct Recent
    {
        Entry entries[2];
        // Index of the entry to overwrite next; it alternates between 0 and 1, so the older
        // reading is the one replaced.
        unsigned next = 0;
        // The last pair of samples asked about, and whether they blend.
        std::uint32_t pairLocation = SceneCacheRecords::g_none;
        double pairA = 0.0;
        double pairB = 0.0;
        bool pairBlends = true;
    };
    tbb::enumerable_thread_specific<Recent> recent;
};

// A default-made Keys has neither pointer set and counts as empty.
std::size_t SceneCacheDataStore::Keys::size() const
{
    return m_keys ? m_keys->size() : m_samples ? m_samples->size() : 0;
}

// The comparison is exact, without the tolerance of bracket(): with a key at 2, the time 1.9995 is
// not contained although it brackets to 2 and 2.
bool SceneCacheDataStore::Keys::contains( double time ) const
{
    if( m_keys )
    {
        return std::binary_search( m_keys->begin(), m_keys->end(), time );
    }
    return m_samples && m_samples->count( time );
}

bool SceneCacheDataStore::Keys::bracket( double time, double *lower, double *upper ) const
{
    if( m_keys )
    {
        return SceneCacheDataStore::bracket( *m_keys, time, lower, upper );
    }
    return m_samples && SceneCacheDataStore::bracket( *m_samples, time, lower, upper );
}

std::set<double> SceneCacheDataStore::Keys::toSet() const
{
    std::set<double> result;
    // Both sources are visited in ascending order, which is what makes the end hint right.
    forEach( [&result]( double k ) { result.insert( result.end(), k ); } );
    return result;
}

// `f` runs while the store's own container is being iterated, so it must not change the samples.
void SceneCacheDataStore::Keys::forEach( const std::function<void( double )> &f ) const
{
    if( m_keys )
    {
        for( double k : *m_keys )
        {
            f( k );
        }
    }
    else if( m_samples )
    {
        for( const auto &sample : *m_samples )
        {
            f( sample.first );
        }
    }
}

SceneCacheDataStore::SceneCacheDataStore() : m_objects( std::make_unique<ObjectCache>() ) {}

// Everything is freed here, on the caller's thread: work left to a detached
// task would still run while a program ends, which USD's own detached-task
// thread cannot survive.
SceneCacheDataStore::~SceneCacheDataStore() = default;

// Closes loading. The records come first because the number of flags is taken from them, and the
// sample times are worked out now so that the first reader does not have to.
void SceneCacheDataStore::finish()
{
    m_records.finish();
    m_edited.assign( m_records.numLocations(), false );
    std::lock_guard<std::mutex> lock( m_allSampleTimesMutex );
    computeAllSampleTimes();
}

// A property path gives the location of its prim, whether or not that prim has such a property:
// /a.points and /a both give the location of /a. Other kinds of path, the pseudo-root among them,
// have no location, so their specs can live only in m_data.
std::uint32_t SceneCacheDataStore::locationOf( const SdfPath &path ) const
{
    if( path.IsPrimPropertyPath() )
    {
        return m_records.find( path.GetParentPath() );
    }
    return path.IsPrimPath() ? m_records.find( path ) : SceneCacheRecords::g_none;
}

// Tells what the records hold, whatever edits or erasures lie over them. `l` must be a real
// location, not g_none.
bool SceneCacheDataStore::recordHasSpec( std::uint32_t l, const SdfPath &path ) const
{
    const SceneCacheRecords::Location &location = m_records.location( l );
    return path == location.path || m_records.layoutOf( location ).find( path.GetNameToken() ) >= 0;
}

SceneCacheDataStore::Found SceneCacheDataStore::find( const SdfPath &path ) const
{
    const std::uint32_t l = locationOf( path );
    // The flag spares untouched locations the map lookup. It covers a prim and all its properties,
    // so a miss in the map is no answer yet: after an edit of /a.points, /a.normals is still found
    // in the records below.
    if( l == SceneCacheRecords::g_none || m_edited[l] )
    {
        const SpecMap::const_iterator i = m_data.find( path );
        if( i != m_data.end() )
        {
            // An erased entry must end the search here; falling through to the records would bring
            // the spec back.
            return i->second.erased ? Found() : Found{ &i->second };
        }
    }
    if( l == SceneCacheRecords::g_none )
    {
        return Found();
    }
    const SceneCacheRecords::Location &location = m_records.location( l );
    if( path == location.path )
    {
        // A property index of -1 stands for the prim itself.
        return Found{ nullptr, l, -1 };
    }
    const int property = m_records.layoutOf( location ).find( path.GetNameToken() );
    return property < 0 ? Found() : Found{ nullptr, l, property };
}

SdfSpecType SceneCacheDataStore::specType( const Found &spec ) const
{
    if( spec.stored )
    {
        return spec.stored->specType;
    }
    if( spec.location == SceneCacheRecords::g_none )
    {
        return SdfSpecTypeUnknown;
    }
    if( spec.property < 0 )
    {
        return SdfSpecTypePrim;
    }
    const SceneCacheRecords::Location &l = m_records.location( spec.location );
    return m_records.layoutOf( l ).properties[static_cast<std::size_t>( spec.property )].specType;
}

// For a recorded spec the names must agree with what field() can give, since materialized() copies
// exactly the fields listed here.
std::vector<TfToken> SceneCacheDataStore::fieldNames( const Found &spec ) const
{
    std::vector<TfToken> result;
    if( spec.stored )
    {
        result.reserve( spec.stored->fields.size() );
        for( const auto &f : spec.stored->fields )
        {
            result.push_back( f.first );
        }
        return result;
    }
    if( spec.location == SceneCacheRecords::g_none )
    {
        return result;
    }
    const SceneCacheRecords::Location &l = m_records.location( spec.location );
    const SceneCacheRecords::Layout &layout = m_records.layoutOf( l );
    if( spec.property < 0 )
    {
        // A prim's fields in the order its spec has always had them.
        if( const SceneCacheRecords::Extra *extra = m_records.extraOf( l ) )
        {
            if( !extra->references.IsEmpty() )
            {
                result.push_back( SdfFieldKeys->References );
            }
            if( !extra->clips.IsEmpty() )
            {
                result.push_back( UsdTokens->clips );
            }
        }
        result.push_back( SdfFieldKeys->Specifier );
        if( !layout.apiSchemas.IsEmpty() )
        {
            result.push_back( UsdTokens->apiSchemas );
        }
        result.push_back( SdfChildrenKeys->PropertyChildren );
        if( !layout.typeName.IsEmpty() )
        {
            result.push_back( SdfFieldKeys->TypeName );
        }
        // Listed for a prim without children too, for which field() gives an empty list.
        result.push_back( SdfChildrenKeys->PrimChildren );
        return result;
    }
    const SceneCacheRecords::Property &p = layout.properties[static_cast<std::size_t>( spec.property )];
    result.push_back( SdfFieldKeys->Variability );
    if( p.specType == SdfSpecTypeRelationship )
    {
        result.push_back( SdfFieldKeys->TargetPaths );
        return result;
    }
    if( !p.defaultValue.IsEmpty() )
    {
        result.push_back( SdfFieldKeys->Default );
    }
    if( !p.interpolation.IsEmpty() )
    {
        result.push_back( UsdGeomTokens->interpolation );
    }
    // Keys are looked up by location as well as property, because locations that share a layout
    // can have different keys.
    if( !m_records.keys( l, p ).empty() )
    {
        result.push_back( SdfFieldKeys->TimeSamples );
    }
    result.push_back( SdfFieldKeys->Custom );
    result.push_back( SdfFieldKeys->TypeName );
    return result;
}

// `value` may be null to ask only whether the field exists, as eraseField() and mutableField() do.
bool SceneCacheDataStore::field( const Found &spec, const TfToken &field, VtValue *value ) const
{
    if( spec.stored )
    {
        for( const auto &f : spec.stored->fields )
        {
            if( f.first == field )
            {
                // A field left empty (a value that could not be stored)
                // reads as no field.
                if( f.second.IsEmpty() )
                {
                    return false;
                }
                if( value )
                {
                    *value = f.second;
                }
                return true;
            }
        }
        return false;
    }
    if( spec.location == SceneCacheRecords::g_none )
    {
        return false;
    }
    const SceneCacheRecords::Location &l = m_records.location( spec.location );
    const SceneCacheRecords::Layout &layout = m_records.layoutOf( l );
    // An empty value in the records means that the spec does not have the field.
    const auto give = [value]( const VtValue &v )
    {
        if( v.IsEmpty() )
        {
            return false;
        }
        if( value )
        {
            *value = v;
        }
        return true;
    };
    if( spec.property < 0 )
    {
        const SceneCacheRecords::Extra *extra = m_records.extraOf( l );
        if( field == SdfFieldKeys->Specifier )
        {
            return give( specifierDef() );
        }
        if( field == SdfChildrenKeys->PrimChildren )
        {
            if( value )
            {
                std::vector<TfToken> children;
                children.reserve( l.numChildren );
                // The children of a location are stored next to each other: with firstChild 5 and
                // numChildren 3 they are locations 5, 6 and 7. The names come from the records
                // alone, whatever edits the children themselves have had.
                for( std::uint32_t c = 0; c < l.numChildren; ++c )
                {
                    children.push_back( m_records.location( l.firstChild + c ).path.GetNameToken() );
                }
                *value = VtValue::Take( children );
            }
            return true;
        }
        // The fields a layout holds for its prims, and a link's own.
        for( const auto &[name, member] : primFields() )
        {
            if( field == *name )
            {
                return give( layout.*member );
            }
        }
        for( const auto &[name, member] : linkFields() )
        {
            if( field == *name )
            {
                return extra && give( ( *extra ).*member );
            }
        }
        return false;
    }
    const SceneCacheRecords::Property &p = layout.properties[static_cast<std::size_t>( spec.property )];
    if( field == SdfFieldKeys->TargetPaths )
    {
        const SceneCacheRecords::Extra *extra = m_records.extraOf( l );
        // The layout says which slot holds the targets, and the location's Extra holds the paths.
        // A negative slot means the property has none.
        return extra && p.targetsSlot >= 0 && give( extra->targets[static_cast<std::size_t>( p.targetsSlot )] );
    }
    if( field == SdfFieldKeys->TimeSamples )
    {
        const std::vector<double> &keys = m_records.keys( l, p );
        if( keys.empty() )
        {
            return false;
        }
        // The map is built anew on each call, so it is skipped when only the field's existence is
        // asked.
        if( value )
        {
            *value = keysOnly( keys );
        }
        return true;
    }
    for( const auto &[name, member] : propertyFields() )
    {
        if( field == *name )
        {
            return give( p.*member );
        }
    }
    return false;
}

// Tells where in the cache an attribute's animated values are read from. A recorded property
// without keys has no source, because its value, if any, is the default kept in the records.
bool SceneCacheDataStore::source( const Found &spec, Source *source ) const
{
    if( spec.stored )
    {
        if( !spec.stored->source )
        {
            return false;
        }
        if( source )
        {
            // A held spec stores its location plus one, so that 0 can mean no source: location 0
            // is stored as 1.
            source->location = spec.stored->source - 1;
            source->host = host( source->location );
            // The name is pointed at, not copied, so it is good only until the spec is changed or
            // erased.
            source->name = &spec.stored->sourceName;
            source->samples = spec.stored->samples;
        }
        return true;
    }
    if( spec.location == SceneCacheRecords::g_none || spec.property < 0 )
    {
        return false;
    }
    const SceneCacheRecords::Location &l = m_records.location( spec.location );
    const SceneCacheRecords::Property &p =
        m_records.layoutOf( l ).properties[static_cast<std::size_t>( spec.property )];
    if( m_records.keys( l, p ).empty() )
    {
        return false;
    }
    if( source )
    {
        source->location = spec.location;
        source->host = host( spec.location );
        // An empty source name means the object uses the same name as the property.
        source->name = p.source.IsEmpty() ? &p.name : &p.source;
        source->samples = p.samples;
    }
    return true;
}

// The result is a view into the held map or the records and owns nothing, so it must not outlive
// an edit of the spec.
SceneCacheDataStore::Keys SceneCacheDataStore::keys( const Found &spec ) const
{
    if( spec.stored )
    {
        for( const auto &f : spec.stored->fields )
        {
            if( f.first == SdfFieldKeys->TimeSamples )
            {
                // A field holding some other type counts as having no samples.
                return f.second.IsHolding<SdfTimeSampleMap>() ? Keys( &f.second.UncheckedGet<SdfTimeSampleMap>() )
                                                              : Keys();
            }
        }
        return Keys();
    }
    if( spec.location == SceneCacheRecords::g_none || spec.property < 0 )
    {
        return Keys();
    }
    const SceneCacheRecords::Location &l = m_records.location( spec.location );
    const SceneCacheRecords::Property &p =
        m_records.layoutOf( l ).properties[static_cast<std::size_t>( spec.property )];
    const std::vector<double> &keys = m_records.keys( l, p );
    return keys.empty() ? Keys() : Keys( &keys );
}

// Visits each existing spec once, held ones first and then the recorded ones in location order,
// until `visit` returns false. `visit` must not edit the store, as m_data is being iterated.
void SceneCacheDataStore::visitSpecs( const std::function<bool( const SdfPath & )> &visit ) const
{
    for( const auto &spec : m_data )
    {
        if( !spec.second.erased && !visit( spec.first ) )
        {
            return;
        }
    }
    // A location's specs, but those held as such, which were visited above
    // (or erased).
    for( std::uint32_t i = 0; i < m_records.numLocations(); ++i )
    {
        const SceneCacheRecords::Location &l = m_records.location( i );
        const bool edited = m_edited[i];
        // The flag is tested first, so the map is searched only for locations that have had an
        // edit.
        if( ( !edited || !m_data.count( l.path ) ) && !visit( l.path ) )
        {
            return;
        }
        const SceneCacheRecords::Layout &layout = m_records.layoutOf( l );
        for( std::size_t p = 0; p < layout.properties.size(); ++p )
        {
            if( !layout.isSpec( p ) )
            {
                continue;
            }
            const SdfPath path = l.path.AppendProperty( layout.properties[p].name );
            if( ( !edited || !m_data.count( path ) ) && !visit( path ) )
            {
                return;
            }
        }
    }
}

// The time samples are copied as keys with empty values; the source copied along with them is what
// lets those values still be read from the cache.
SceneCacheDataStore::Spec SceneCacheDataStore::materialized( const Found &found ) const
{
    Spec result;
    result.specType = specType( found );
    for( const TfToken &name : fieldNames( found ) )
    {
        VtValue value;
        field( found, name, &value );
        result.fields.emplace_back( name, std::move( value ) );
    }
    Source s;
    if( source( found, &s ) )
    {
        result.source = s.location + 1;
        result.sourceName = *s.name;
        result.samples = s.samples;
    }
    return result;
}

// Gives the held spec at a path, making it from the records if need be, or null if there is none
// or it was erased. The edits below go through here, so that a recorded spec keeps its other
// fields when one of them changes.
SceneCacheDataStore::Spec *SceneCacheDataStore::editable( const SdfPath &path )
{
    const std::uint32_t l = locationOf( path );
    if( l == SceneCacheRecords::g_none || m_edited[l] )
    {
        const SpecMap::iterator i = m_data.find( path );
        if( i != m_data.end() )
        {
            return i->second.erased ? nullptr : &i->second;
        }
    }
    if( l == SceneCacheRecords::g_none || !recordHasSpec( l, path ) )
    {
        return nullptr;
    }
    // The first edit of a location's spec makes it a spec of its own, with
    // the fields it had; it keeps reading the cache as before.
    Spec made = materialized( find( path ) );
    // The entry may be added only after the copy is made. If another spec of this location was
    // edited before, find() already looks in the map and would return the blank entry instead of
    // the record.
    Spec &spec = m_data[path];
    spec = std::move( made );
    // Without the flag find() would skip the map and go on reading the record.
    m_edited[l] = true;
    return &spec;
}

void SceneCacheDataStore::markEdited( const SdfPath &path )
{
    const std::uint32_t l = locationOf( path );
    if( l != SceneCacheRecords::g_none )
    {
        m_edited[l] = true;
    }
}

// Replaces whatever is at the path, an erased mark included.
void SceneCacheDataStore::storeSpec( const SdfPath &path, Spec &&spec )
{
    m_data[path] = std::move( spec );
    markEdited( path );
    sampleTimesChanged();
}

// A spec that already exists keeps its fields and only changes its type. The merged sample times
// stay valid either way, since a new spec has no fields.
void SceneCacheDataStore::createSpec( const SdfPath &path, SdfSpecType specType )
{
    if( !TF_VERIFY( specType != SdfSpecTypeUnknown ) )
    {
        return;
    }
    if( Spec *spec = editable( path ) )
    {
        spec->specType = specType;
        return;
    }
    // A new spec, or one where a location's was erased.
    Spec &spec = m_data[path];
    // The entry may be an erased mark, which the blank spec clears.
    spec = Spec();
    spec.specType = specType;
    markEdited( path );
}

// Calling editable() first makes sure the map has an entry for the path, even if the spec was only
// in the records until now.
void SceneCacheDataStore::eraseSpec( const SdfPath &path )
{
    const SpecMap::iterator i = editable( path ) ? m_data.find( path ) : m_data.end();
    if( !TF_VERIFY( i != m_data.end(), "No spec to erase at <%s>", path.GetText() ) )
    {
        return;
    }
    // The records cannot be changed, so a spec they hold needs a mark to hide it. One they do not
    // hold is gone once its entry is removed.
    const std::uint32_t l = locationOf( path );
    if( l != SceneCacheRecords::g_none && recordHasSpec( l, path ) )
    {
        // What stands in for the location's spec.
        i->second = Spec();
        i->second.erased = true;
    }
    else
    {
        m_data.erase( i );
    }
    sampleTimesChanged();
}

// Moves the one spec at `oldPath`; the specs below it are not touched and need moves of their own.
void SceneCacheDataStore::moveSpec( const SdfPath &oldPath, const SdfPath &newPath )
{
    const SpecMap::iterator old = editable( oldPath ) ? m_data.find( oldPath ) : m_data.end();
    if( !TF_VERIFY( old != m_data.end(), "No spec to move at <%s>", oldPath.GetText() ) )
    {
        return;
    }
    // The target must be free, though it may carry an erased mark, which find() reports as no spec
    // and the assignment below replaces.
    const bool inserted = !find( newPath );
    if( !TF_VERIFY( inserted ) )
    {
        return;
    }
    // An attribute read from the cache keeps being read as what it was
    // loaded as, whatever it is called now: its source name goes along.
    Spec moved = old->second;
    // The copy above has to come first, because this either blanks the old entry or removes it.
    eraseSpec( oldPath );
    m_data[newPath] = std::move( moved );
    markEdited( newPath );
    sampleTimesChanged();
}

// Returns the place to write the field's value, adding the field if it is missing. The pointer is
// for immediate use, since adding or erasing fields may move the others.
VtValue *SceneCacheDataStore::fieldForSetting( const SdfPath &path, const TfToken &field )
{
    Spec *spec = editable( path );
    const SpecMap::iterator i = spec ? m_data.find( path ) : m_data.end();
    if( !TF_VERIFY( i != m_data.end(), "No spec at <%s> when trying to set field '%s'", path.GetText(),
                    field.GetText() ) )
    {
        return nullptr;
    }
    if( field == SdfFieldKeys->TimeSamples )
    {
        // The list is dropped before the caller has written the samples, which holds only because
        // no reader can rebuild it in between.
        sampleTimesChanged();
    }
    auto &fields = spec->fields;
    for( auto &f : fields )
    {
        if( f.first == field )
        {
            return &f.second;
        }
    }
    // Until the caller fills it, the new field is empty and reads as absent.
    fields.emplace_back( field, VtValue() );
    return &fields.back().second;
}

void SceneCacheDataStore::eraseField( const SdfPath &path, const TfToken &field )
{
    // A location's spec without the field has nothing to erase, and stays
    // as it is.
    const Found found = find( path );
    if( !found || ( !found.stored && !this->field( found, field ) ) )
    {
        return;
    }
    // editable() cannot return null here, as find() has just found a spec at this path.
    auto &fields = editable( path )->fields;
    const auto f = std::find_if( fields.begin(), fields.end(), [&field]( const auto &e ) { return e.first == field; } );
    if( f != fields.end() )
    {
        fields.erase( f );
        if( field == SdfFieldKeys->TimeSamples )
        {
            sampleTimesChanged();
        }
    }
}

// Unlike fieldForSetting(), this adds nothing: a missing field gives null, and a recorded spec
// without the field is not copied into the map.
VtValue *SceneCacheDataStore::mutableField( const SdfPath &path, const TfToken &field )
{
    const Found found = find( path );
    if( !found || ( !found.stored && !this->field( found, field ) ) )
    {
        return nullptr;
    }
    for( auto &f : editable( path )->fields )
    {
        if( f.first == field )
        {
            return &f.second;
        }
    }
    return nullptr;
}

// The caller must hold m_allSampleTimesMutex. Many properties can share a key set, so sets are
// marked first and each used one is added once: used sets 1, 2, 3 and 2, 4 end up as 1, 2, 3, 4.
void SceneCacheDataStore::computeAllSampleTimes() const
{
    // The key sets that some location's spec still uses, and the maps of
    // the specs held as such.
    std::vector<bool> used( m_records.keySets().size(), false );
    for( std::uint32_t i = 0; i < m_records.numLocations(); ++i )
    {
        const SceneCacheRecords::Location &l = m_records.location( i );
        const SceneCacheRecords::Layout &layout = m_records.layoutOf( l );
        for( std::size_t p = 0; p < layout.properties.size(); ++p )
        {
            const std::uint32_t keySet = m_records.keySetOf( l, layout.properties[p] );
            // Key set 0 means the property has no keys. The cheap tests come first, so a path is
            // built only for edited locations, where a held or erased spec replaces the record and
            // its keys must not count.
            if( keySet && !used[keySet] && layout.isSpec( p ) &&
                ( !m_edited[i] || !m_data.count( l.path.AppendProperty( layout.properties[p].name ) ) ) )
            {
                used[keySet] = true;
            }
        }
    }
    m_allSampleTimes.clear();
    for( std::size_t k = 0; k < used.size(); ++k )
    {
        if( used[k] )
        {
            const std::vector<double> &keys = m_records.keySets()[k];
            m_allSampleTimes.insert( m_allSampleTimes.end(), keys.begin(), keys.end() );
        }
    }
    for( const auto &spec : m_data )
    {
        if( spec.second.erased )
        {
            continue;
        }
        for( const auto &f : spec.second.fields )
        {
            if( f.first == SdfFieldKeys->TimeSamples && f.second.IsHolding<SdfTimeSampleMap>() )
            {
                for( const auto &sample : f.second.UncheckedGet<SdfTimeSampleMap>() )
                {
                    m_allSampleTimes.push_back( sample.first );
                }
            }
        }
    }
    // bracket() searches this list by halves, so it has to be sorted, and sorting also brings
    // equal times together for unique().
    std::sort( m_allSampleTimes.begin(), m_allSampleTimes.end() );
    m_allSampleTimes.erase( std::unique( m_allSampleTimes.begin(), m_allSampleTimes.end() ), m_allSampleTimes.end() );
    // Set last, with release order, so that a reader that sees the flag also sees the finished
    // list.
    m_allSampleTimesValid.store( true, std::memory_order_release );
}

// Several readers may find the list missing at once; the mutex lets one build it while the others
// wait. Once the flag is set, reads take no lock.
std::vector<double> SceneCacheDataStore::allSampleTimes() const
{
    if( !m_allSampleTimesValid.load( std::memory_order_acquire ) )
    {
        std::lock_guard<std::mutex> lock( m_allSampleTimesMutex );
        // Checked again because another thread may have built the list while this one waited for
        // the mutex.
        if( !m_allSampleTimesValid.load( std::memory_order_relaxed ) )
        {
            computeAllSampleTimes();
        }
    }
    return m_allSampleTimes;
}

// Works on the list in place, which spares the copy that allSampleTimes() returns.
bool SceneCacheDataStore::bracketAllSampleTimes( double time, double *lower, double *upper ) const
{
    if( !m_allSampleTimesValid.load( std::memory_order_acquire ) )
    {
        std::lock_guard<std::mutex> lock( m_allSampleTimesMutex );
        if( !m_allSampleTimesValid.load( std::memory_order_relaxed ) )
        {
            computeAllSampleTimes();
        }
    }
    return bracket( m_allSampleTimes, time, lower, upper );
}

void SceneCacheDataStore::sampleTimesChanged()
{
    // Edits have the store to themselves: no reader looks meanwhile.
    m_allSampleTimesValid.store( false, std::memory_order_release );
}

// `keys` must be in ascending order.
bool SceneCacheDataStore::bracket( const std::vector<double> &keys, double time, double *lower, double *upper )
{
    return bracketKeys(
        keys.begin(), keys.end(), std::lower_bound( keys.begin(), keys.end(), time ), []( double k ) { return k; },
        time, lower, upper );
}

// The map's own lower_bound is used because the standard algorithm would step through the map's
// iterators one by one.
bool SceneCacheDataStore::bracket( const SdfTimeSampleMap &samples, double time, double *lower, double *upper )
{
    return bracketKeys(
        samples.begin(), samples.end(), samples.lower_bound( time ),
        []( const SdfTimeSampleMap::value_type &s ) { return s.first; }, time, lower, upper );
}

double SceneCacheDataStore::frameOf( double seconds ) const
{
    return TimeCodeAlgo::toTimeCodeValue( seconds, m_fps );
}

void SceneCacheDataStore::setHost( std::uint32_t i, TamrelScene::ConstSceneInterfacePtr location )
{
    if( m_hosts.size() <= i )
    {
        // Grows to the full number of locations at once when that is known: with 10 locations,
        // setting host 4 first makes room for all 10. Places not set yet hold null, which object()
        // allows for.
        m_hosts.resize( std::max<std::size_t>( i + 1, m_records.numLocations() ) );
    }
    m_hosts[i] = std::move( location );
}

// Reads through this thread's two-entry cache. Location and time must match exactly, and a null
// result is not served from the cache but read again.
Tamrel::ConstObjectPtr SceneCacheDataStore::object( std::uint32_t i, double time ) const
{
    ObjectCache::Recent &recent = m_objects->recent.local();
    for( const ObjectCache::Entry &e : recent.entries )
    {
        if( e.location == i && e.time == time && e.object )
        {
            return e.object;
        }
    }
    const TamrelScene::SceneInterface *location = host( i );
    Tamrel::ConstObjectPtr result = location ? location->readObject( time ) : nullptr;
    ObjectCache::Entry &e = recent.entries[recent.next];
    // This and the lines below run only after the read has succeeded, so an exception from the
    // host leaves both entries as they were.
    recent.next = ( recent.next + 1 ) % 2;
    e.location = i;
    e.time = time;
    e.object = result;
    return result;
}

// Tells whether the values between samples `a` and `b` may be interpolated. The last answer is
// kept per thread, so the properties of one object asked about in turn cost a single trial blend.
bool SceneCacheDataStore::objectsBlend( std::uint32_t i, double a, double b ) const
{
    ObjectCache::Recent &recent = m_objects->recent.local();
    if( recent.pairLocation == i && recent.pairA == a && recent.pairB == b )
    {
        return recent.pairBlends;
    }
    // Stays true if a read below throws, so the exception does not surface here.
    bool blends = true;
    try
    {
        // The host's own rule: what it cannot blend it reads as the earlier.
        // Between two valid samples the outcome is the same at every point.
        const Tamrel::ConstObjectPtr first = object( i, a );
        const Tamrel::ConstObjectPtr second = object( i, b );
        // A missing object at either end counts as not blending, and so does a null result from
        // the host's interpolation.
        blends = first && second && TamrelScene::Interpolation::linear( first.get(), second.get(), 0.5 );
    }
    catch( const std::exception & )
    {
        // A sample the host cannot read: the reading of the value says so.
    }
    // The answer is kept after an exception too, so the failing samples are not tried again for
    // each property.
    recent.pairLocation = i;
    recent.pairA = a;
    recent.pairB = b;
    recent.pairBlends = blends;
    return blends;
}

// Counts every call but keeps only the first texts: after five calls there are three examples and
// a count of 5.
void SceneCacheDataStore::notPresented( const std::string &what )
{
    if( m_notPresented.size() < g_maxNotPresentedExamples )
    {
        m_notPresented.push_back( what );
    }
    ++m_numNotPresented;
}
