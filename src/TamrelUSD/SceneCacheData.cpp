// The layer data of a scene-cache file: USD's queries and edits, answered
// from the spec store that the reader fills, with the values of time
// samples read from the cache whenever USD asks for them.

#include "TamrelUSD/SceneCacheData.h"

#include "SceneCacheDataStore.h"
#include "SceneCacheReader.h"
#include "SceneCacheValues.h"

#include <pxr/base/tf/mallocTag.h>
#include <pxr/usd/sdf/schema.h>

PXR_NAMESPACE_USING_DIRECTIVE

using TamrelUSD::SceneCacheDataStore;
namespace SceneCacheValues = TamrelUSD::SceneCacheValues;

namespace
{

// Cannot fail, whereas the typed overload below can: that destination may reject a value whose
// type it was not made for, and hasField and querySample pass its answer on as theirs.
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

template<typename Value>
bool hasField( const SceneCacheDataStore &store, const SdfPath &path, const TfToken &field, Value *value,
               SdfSpecType *specType = nullptr )
{
    const SceneCacheDataStore::Found spec = store.find( path );
    if( specType )
    {
        *specType = store.specType( spec );
    }
    // Without a value to fill, time samples need not be read.
    if( !value )
    {
        return store.field( spec, field );
    }
    VtValue v = SceneCacheValues::field( store, spec, path, field, true );
    return !v.IsEmpty() && storeValue( std::move( v ), value );
}

template<typename Value>
bool querySample( const SceneCacheDataStore &store, const SdfPath &path, double time, Value *optionalValue )
{
    VtValue v;
    if( !SceneCacheValues::sample( store, store.find( path ), path, time, v ) )
    {
        return false;
    }
    return optionalValue ? storeValue( std::move( v ), optionalValue ) : true;
}

// The time samples of an attribute read from the cache are the cache's: an
// edit would be kept in memory only, ignored by every query (which reads the
// cache) and lost at the next open. It is refused, so that the caller knows;
// overrides belong in a layer over this one.
bool refuseSampleEdit( const SceneCacheDataStore &store, const SdfPath &path, const char *edit )
{
    if( !store.source( store.find( path ) ) )
    {
        return false;
    }
    TF_RUNTIME_ERROR( "Cannot %s <%s>: its samples are read from the scene cache '%s'. Author the change in a "
                      "layer over it instead.",
                      edit, path.GetText(), store.fileName().c_str() );
    return true;
}

} // namespace

SceneCacheDataRefPtr SceneCacheData::New( FileFormatArguments args )
{
    return TfCreateRefPtr( new SceneCacheData( std::move( args ) ) );
}

// The store exists from construction on, which is why the methods below use m_store without a null
// check.
SceneCacheData::SceneCacheData( FileFormatArguments args )
    : m_arguments( std::move( args ) ), m_store( std::make_unique<SceneCacheDataStore>() )
{
}

// Defined here, where SceneCacheDataStore is a complete type, as the unique_ptr needs in order to
// delete it.
SceneCacheData::~SceneCacheData() = default;

bool SceneCacheData::Open( const std::string &filePath )
{
    TamrelUSD::SceneCacheReader::read( filePath, *m_store );
    m_opened.store( true, std::memory_order_release );
    return true;
}

TamrelUSD::SceneCacheDataStore &SceneCacheData::store() const
{
    // A layer made without a file (an anonymous one) has an empty store,
    // never opened: the flag only orders, it gates nothing.
    m_opened.load( std::memory_order_acquire );
    return *m_store;
}

const std::string &SceneCacheData::fileName() const
{
    return store().fileName();
}

const std::vector<std::string> &SceneCacheData::notPresentedExamples() const
{
    return store().notPresentedExamples();
}

std::size_t SceneCacheData::numNotPresented() const
{
    return store().numNotPresented();
}

bool SceneCacheData::StreamsData() const
{
    return true;
}

void SceneCacheData::CreateSpec( const SdfPath &path, SdfSpecType specType )
{
    store().createSpec( path, specType );
}

bool SceneCacheData::HasSpec( const SdfPath &path ) const
{
    return bool( store().find( path ) );
}

void SceneCacheData::EraseSpec( const SdfPath &path )
{
    store().eraseSpec( path );
}

void SceneCacheData::MoveSpec( const SdfPath &oldPath, const SdfPath &newPath )
{
    store().moveSpec( oldPath, newPath );
}

SdfSpecType SceneCacheData::GetSpecType( const SdfPath &path ) const
{
    if( path.IsTargetPath() )
    {
        return SdfSpecTypeRelationshipTarget;
    }
    return store().specType( store().find( path ) );
}

void SceneCacheData::_VisitSpecs( SdfAbstractDataSpecVisitor *visitor ) const
{
    store().visitSpecs( [this, visitor]( const SdfPath &path ) { return visitor->VisitSpec( *this, path ); } );
}

bool SceneCacheData::Has( const SdfPath &path, const TfToken &fieldName, SdfAbstractDataValue *value ) const
{
    return hasField( store(), path, fieldName, value );
}

bool SceneCacheData::Has( const SdfPath &path, const TfToken &fieldName, VtValue *value ) const
{
    return hasField( store(), path, fieldName, value );
}

bool SceneCacheData::HasSpecAndField( const SdfPath &path, const TfToken &fieldName, SdfAbstractDataValue *value,
                                      SdfSpecType *specType ) const
{
    return hasField( store(), path, fieldName, value, specType );
}

bool SceneCacheData::HasSpecAndField( const SdfPath &path, const TfToken &fieldName, VtValue *value,
                                      SdfSpecType *specType ) const
{
    return hasField( store(), path, fieldName, value, specType );
}

VtValue SceneCacheData::Get( const SdfPath &path, const TfToken &fieldName ) const
{
    return SceneCacheValues::field( store(), store().find( path ), path, fieldName, true );
}

void SceneCacheData::Set( const SdfPath &path, const TfToken &fieldName, const VtValue &value )
{
    TfAutoMallocTag2 tag( "Sdf", "SceneCacheData::Set" );
    if( fieldName == SdfFieldKeys->TimeSamples && refuseSampleEdit( store(), path, "set the time samples of" ) )
    {
        return;
    }
    if( value.IsEmpty() )
    {
        Erase( path, fieldName );
        return;
    }
    if( VtValue *slot = store().fieldForSetting( path, fieldName ) )
    {
        *slot = value;
    }
}

void SceneCacheData::Set( const SdfPath &path, const TfToken &fieldName, const SdfAbstractDataConstValue &value )
{
    TfAutoMallocTag2 tag( "Sdf", "SceneCacheData::Set" );
    if( fieldName == SdfFieldKeys->TimeSamples && refuseSampleEdit( store(), path, "set the time samples of" ) )
    {
        return;
    }
    if( VtValue *slot = store().fieldForSetting( path, fieldName ) )
    {
        value.GetValue( slot );
    }
}

void SceneCacheData::Erase( const SdfPath &path, const TfToken &fieldName )
{
    if( fieldName == SdfFieldKeys->TimeSamples && refuseSampleEdit( store(), path, "clear the time samples of" ) )
    {
        return;
    }
    store().eraseField( path, fieldName );
}

std::vector<TfToken> SceneCacheData::List( const SdfPath &path ) const
{
    return store().fieldNames( store().find( path ) );
}

// Listing sample times reads only the stored keys: the values read from the
// cache would add nothing to the keys, at the cost of one object read per
// sample of every property.
std::set<double> SceneCacheData::ListAllTimeSamples() const
{
    const std::vector<double> times = store().allSampleTimes();
    return std::set<double>( times.begin(), times.end() );
}

std::set<double> SceneCacheData::ListTimeSamplesForPath( const SdfPath &path ) const
{
    return store().keys( store().find( path ) ).toSet();
}

bool SceneCacheData::GetBracketingTimeSamples( double time, double *tLower, double *tUpper ) const
{
    return store().bracketAllSampleTimes( time, tLower, tUpper );
}

size_t SceneCacheData::GetNumTimeSamplesForPath( const SdfPath &path ) const
{
    return store().keys( store().find( path ) ).size();
}

bool SceneCacheData::GetBracketingTimeSamplesForPath( const SdfPath &path, double time, double *tLower,
                                                      double *tUpper ) const
{
    return SceneCacheValues::bracket( store(), store().find( path ), time, tLower, tUpper );
}

bool SceneCacheData::QueryTimeSample( const SdfPath &path, double time, VtValue *optionalValue ) const
{
    return querySample( store(), path, time, optionalValue );
}

bool SceneCacheData::QueryTimeSample( const SdfPath &path, double time, SdfAbstractDataValue *optionalValue ) const
{
    return querySample( store(), path, time, optionalValue );
}

void SceneCacheData::SetTimeSample( const SdfPath &path, double time, const VtValue &value )
{
    if( refuseSampleEdit( store(), path, "set a time sample of" ) )
    {
        return;
    }
    if( value.IsEmpty() )
    {
        EraseTimeSample( path, time );
        return;
    }
    SdfTimeSampleMap samples;
    VtValue *field = store().mutableField( path, SdfFieldKeys->TimeSamples );
    if( field && field->IsHolding<SdfTimeSampleMap>() )
    {
        field->Swap( samples );
    }
    samples[time] = value;
    if( field )
    {
        field->Swap( samples );
        store().sampleTimesChanged();
    }
    else
    {
        Set( path, SdfFieldKeys->TimeSamples, VtValue::Take( samples ) );
    }
}

void SceneCacheData::EraseTimeSample( const SdfPath &path, double time )
{
    if( refuseSampleEdit( store(), path, "erase a time sample of" ) )
    {
        return;
    }
    VtValue *field = store().mutableField( path, SdfFieldKeys->TimeSamples );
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
        store().sampleTimesChanged();
    }
}
