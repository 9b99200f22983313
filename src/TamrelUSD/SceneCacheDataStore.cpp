// The specs, host locations and frame rate of a scene-cache layer.

#include "SceneCacheDataStore.h"

#include "TamrelUSD/TimeCodeAlgo.h"

#include <pxr/base/tf/diagnostic.h>
#include <pxr/base/work/utils.h>
#include <pxr/usd/sdf/schema.h>

#include <algorithm>
#include <iterator>
#include <limits>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;

namespace
{

// At most this many notes of data the layer does not present are kept:
// enough to say what a refused save would lose.
constexpr std::size_t g_maxNotPresentedExamples = 3;

template<typename Iterator, typename Key>
bool bracketKeys( Iterator begin, Iterator end, Iterator notLess, Key key, double time, double *lower, double *upper )
{
    // Keys closer than this above a queried time count as the queried time:
    // times asked for by applications that turned seconds into frames do
    // not always land exactly on them.
    const double tolerance = 0.001;
    // Tested first because the lines below dereference the first and last elements.
    if( begin == end )
    {
        return false;
    }
    const double first = key( *begin );
    const double last = key( *std::prev( end ) );
    // Times outside the range are held to the nearest end, with both results equal. This also
    // keeps the step back from notLess at the end from leaving the range.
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

} // namespace

SceneCacheDataStore::~SceneCacheDataStore()
{
    // A large cache has many specs; freeing them need not hold up whoever
    // drops the layer.
    WorkSwapDestroyAsync( m_data );
}

const SceneCacheDataStore::Spec *SceneCacheDataStore::spec( const SdfPath &path ) const
{
    const SpecMap::const_iterator i = m_data.find( path );
    return i == m_data.end() ? nullptr : &i->second;
}

void SceneCacheDataStore::createSpec( const SdfPath &path, SdfSpecType specType )
{
    if( !TF_VERIFY( specType != SdfSpecTypeUnknown ) )
    {
        return;
    }
    // Leaves the fields and the source of an existing spec alone, so calling this again changes
    // just the type.
    m_data[path].specType = specType;
}

void SceneCacheDataStore::eraseSpec( const SdfPath &path )
{
    SpecMap::iterator i = m_data.find( path );
    if( !TF_VERIFY( i != m_data.end(), "No spec to erase at <%s>", path.GetText() ) )
    {
        return;
    }
    m_data.erase( i );
    // Without this, an attribute created later at the same path would inherit the old source name.
    // The entry in m_locations stays, because other specs name their locations by position.
    m_sourceNames.erase( path );
    sampleTimesChanged();
}

void SceneCacheDataStore::moveSpec( const SdfPath &oldPath, const SdfPath &newPath )
{
    SpecMap::iterator old = m_data.find( oldPath );
    if( !TF_VERIFY( old != m_data.end(), "No spec to move at <%s>", oldPath.GetText() ) )
    {
        return;
    }
    // The spec is copied, and the old one is removed at the very end, so a failure below leaves
    // the original in place. Insertion does not overwrite a spec already at the new path. The
    // union of sample times is the same after a move and need not be marked stale.
    const bool inserted = m_data.insert( std::make_pair( newPath, old->second ) ).second;
    if( !TF_VERIFY( inserted ) )
    {
        return;
    }
    // An attribute read from the cache keeps being read as what it was
    // loaded as, whatever it is called now.
    const Spec &moved = m_data[newPath];
    if( moved.source && oldPath.IsPropertyPath() )
    {
        // A copy, not a reference: sourceName may return the very entry that the next line erases.
        const TfToken original = sourceName( oldPath );
        m_sourceNames.erase( oldPath );
        // Just differing names are recorded. Renaming /a.x to /a.y stores "x" for /a.y, and
        // renaming it back leaves no entry; moving it to /b.x needs none, as the name is
        // unchanged.
        if( original != newPath.GetNameToken() )
        {
            m_sourceNames[newPath] = original;
        }
    }
    // The insertion may have rehashed the map: erase by key, not iterator.
    m_data.erase( oldPath );
}

// The returned pointer leads into the vector of fields, so it must be used before another field is
// added to or removed from the spec, or the spec itself goes.
VtValue *SceneCacheDataStore::fieldForSetting( const SdfPath &path, const TfToken &field )
{
    SpecMap::iterator i = m_data.find( path );
    if( !TF_VERIFY( i != m_data.end(), "No spec at <%s> when trying to set field '%s'", path.GetText(),
                    field.GetText() ) )
    {
        return nullptr;
    }
    // Marked stale before the caller writes through the slot, so the write has to follow before
    // the times are asked for again.
    if( field == SdfFieldKeys->TimeSamples )
    {
        sampleTimesChanged();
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

void SceneCacheDataStore::eraseField( const SdfPath &path, const TfToken &field )
{
    const SpecMap::iterator i = m_data.find( path );
    if( i == m_data.end() )
    {
        return;
    }
    auto &fields = i->second.fields;
    const auto f = std::find_if( fields.begin(), fields.end(), [&field]( const auto &e ) { return e.first == field; } );
    if( f != fields.end() )
    {
        fields.erase( f );
        // The union is rebuilt from the fields of the whole layer, so it is dropped just when time
        // samples were removed.
        if( field == SdfFieldKeys->TimeSamples )
        {
            sampleTimesChanged();
        }
    }
}

const VtValue *SceneCacheDataStore::findField( const SdfPath &path, const TfToken &field, SdfSpecType *specType ) const
{
    const SpecMap::const_iterator i = m_data.find( path );
    if( i == m_data.end() )
    {
        return nullptr;
    }
    // Filled in as soon as the spec is found, whether or not it has the field.
    if( specType )
    {
        *specType = i->second.specType;
    }
    return findField( i->second, field );
}

const VtValue *SceneCacheDataStore::findField( const Spec &spec, const TfToken &field )
{
    for( const auto &f : spec.fields )
    {
        if( f.first == field )
        {
            return &f.second;
        }
    }
    return nullptr;
}

VtValue *SceneCacheDataStore::findField( const SdfPath &path, const TfToken &field )
{
    // The cast to const picks the const overload; without it this function would call itself
    // without end. Casting the result back is sound because this object is not const here.
    return const_cast<VtValue *>( static_cast<const SceneCacheDataStore *>( this )->findField( path, field ) );
}

std::vector<double> SceneCacheDataStore::allSampleTimes() const
{
    // The copy is made while the lock is held. A reference handed out instead could be read while
    // another thread rebuilds the vector.
    std::lock_guard<std::mutex> lock( m_allSampleTimesMutex );
    return validAllSampleTimes();
}

bool SceneCacheDataStore::bracketAllSampleTimes( double time, double *lower, double *upper ) const
{
    std::lock_guard<std::mutex> lock( m_allSampleTimesMutex );
    return bracket( validAllSampleTimes(), time, lower, upper );
}

// Rebuilds the union on the first request after a change and reuses it until the next one. It
// walks every field of every spec, so edits that alternate with queries pay for that walk each
// time.
const std::vector<double> &SceneCacheDataStore::validAllSampleTimes() const
{
    if( !m_allSampleTimesValid )
    {
        m_allSampleTimes.clear();
        for( const auto &spec : m_data )
        {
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
        // Specs often share times, and bracket needs ascending keys: samples at 1, 2 and at 2, 3
        // are gathered as 1, 2, 2, 3 and end up as 1, 2, 3.
        std::sort( m_allSampleTimes.begin(), m_allSampleTimes.end() );
        m_allSampleTimes.erase( std::unique( m_allSampleTimes.begin(), m_allSampleTimes.end() ),
                                m_allSampleTimes.end() );
        m_allSampleTimesValid = true;
    }
    return m_allSampleTimes;
}

// Takes the mutex itself, so it must not be called while that mutex is held: a std::mutex cannot
// be locked twice by one thread.
void SceneCacheDataStore::sampleTimesChanged()
{
    std::lock_guard<std::mutex> lock( m_allSampleTimesMutex );
    m_allSampleTimesValid = false;
}

bool SceneCacheDataStore::bracket( const std::vector<double> &keys, double time, double *lower, double *upper )
{
    return bracketKeys(
        keys.begin(), keys.end(), std::lower_bound( keys.begin(), keys.end(), time ), []( double k ) { return k; },
        time, lower, upper );
}

bool SceneCacheDataStore::bracket( const SdfTimeSampleMap &samples, double time, double *lower, double *upper )
{
    // Uses the map's own lower_bound, which descends the tree; std::lower_bound would have to step
    // through the map's iterators one by one.
    return bracketKeys(
        samples.begin(), samples.end(), samples.lower_bound( time ),
        []( const SdfTimeSampleMap::value_type &s ) { return s.first; }, time, lower, upper );
}

double SceneCacheDataStore::frameOf( double seconds ) const
{
    return TimeCodeAlgo::toTimeCodeValue( seconds, m_fps );
}

std::uint32_t SceneCacheDataStore::addLocation( TamrelScene::ConstSceneInterfacePtr location )
{
    if( m_locations.size() >= std::numeric_limits<std::uint32_t>::max() - 1 )
    {
        // Beyond what a spec can name: such an attribute has no values
        // rather than another location's.
        return 0;
    }
    m_locations.push_back( std::move( location ) );
    // The size after the insertion is the index plus one: the first location is named 1, which
    // leaves 0 to mean no location.
    return static_cast<std::uint32_t>( m_locations.size() );
}

const TamrelScene::SceneInterface *SceneCacheDataStore::location( const Spec &spec ) const
{
    // Both ends are checked: 0 means stored values, and a number beyond the list gives null. With
    // three locations, source 3 reads index 2 and source 4 gives null.
    return spec.source && spec.source <= m_locations.size() ? m_locations[spec.source - 1].get() : nullptr;
}

const TfToken &SceneCacheDataStore::sourceName( const SdfPath &path ) const
{
    // Saves hashing the path as long as no attribute has been renamed. The result may refer to an
    // entry of m_sourceNames, so copy it before changing that map.
    if( m_sourceNames.empty() )
    {
        return path.GetNameToken();
    }
    const auto it = m_sourceNames.find( path );
    return it == m_sourceNames.end() ? path.GetNameToken() : it->second;
}

void SceneCacheDataStore::notPresented( const std::string &what )
{
    // Later notes are counted but their text is dropped: after five calls there are three examples
    // and a count of five.
    if( m_notPresented.size() < g_maxNotPresentedExamples )
    {
        m_notPresented.push_back( what );
    }
    ++m_numNotPresented;
}
