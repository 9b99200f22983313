// The spec store behind scene-cache layers: specs and fields, its
// diagnostics for misuse, time-sample editing and bracketing, and the time
// samples read from the cache on demand.

#include "SceneCacheLayerTesting.h"

#include "TamrelUSD/SceneCacheData.h"

#include "TamrelScene/SceneCache.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/usd/sdf/abstractData.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/sdf/types.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace SceneCacheLayerTesting;

namespace
{

const SdfPath g_prim( "/a" );
const SdfPath g_attribute( "/a.attr" );

// Everything the store holds, for comparisons before and after.
using Snapshot = std::map<SdfPath, std::pair<SdfSpecType, std::vector<std::pair<TfToken, VtValue>>>>;

// Copies each visited spec into a map ordered by path, so two snapshots compare equal whatever
// order the store visits its specs in. The fields of a spec stay in a vector in the order List()
// gives, so a changed field order does count as a difference.
class SnapshotVisitor : public SdfAbstractDataSpecVisitor
{
  public:
    bool VisitSpec( const SdfAbstractData &data, const SdfPath &path ) override
    {
        // Indexing creates the entry, so a spec without fields still shows up in the snapshot.
        auto &spec = snapshot[path];
        spec.first = data.GetSpecType( path );
        for( const TfToken &field : data.List( path ) )
        {
            spec.second.emplace_back( field, data.Get( path, field ) );
        }
        return true;
    }
    void Done( const SdfAbstractData & ) override {}
    Snapshot snapshot;
};

// The result is a separate copy, so it still shows the old state after the store has been edited.
Snapshot snapshot( const SdfAbstractData &data )
{
    SnapshotVisitor visitor;
    data.VisitSpecs( &visitor );
    return visitor.snapshot;
}

// /a (a prim with a specifier and a type name) and /a.attr (an attribute
// with a default and samples at 10, 11 and 12).
SceneCacheDataRefPtr smallStore()
{
    SceneCacheDataRefPtr data = SceneCacheData::New( { { "a", "b" } } );
    // The spec has to come first: Set() on a path without a spec is reported as an error and
    // stores nothing.
    data->CreateSpec( g_prim, SdfSpecTypePrim );
    data->Set( g_prim, SdfFieldKeys->Specifier, VtValue( SdfSpecifierDef ) );
    data->Set( g_prim, SdfFieldKeys->TypeName, VtValue( TfToken( "Xform" ) ) );
    data->CreateSpec( g_attribute, SdfSpecTypeAttribute );
    data->Set( g_attribute, SdfFieldKeys->Default, VtValue( 1.0f ) );
    // Each sample holds its own time as a float, so a test can tell from the value which sample it
    // was given: time 11 holds 11.0f.
    for( double t : { 10.0, 11.0, 12.0 } )
    {
        data->SetTimeSample( g_attribute, t, VtValue( float( t ) ) );
    }
    return data;
}

TEST( SceneCacheDataTest, relationshipTargetsAlwaysHaveASpecType )
{
    const SceneCacheDataRefPtr data = SceneCacheData::New( {} );
    EXPECT_TRUE( data->StreamsData() );
    // The type of a target path follows from the path itself. No spec is stored for it, which is
    // why HasSpec() is false and the store still counts as empty, while the plain prim path next
    // to it has an unknown type.
    EXPECT_EQ( data->GetSpecType( SdfPath( "/a.rel[/b]" ) ), SdfSpecTypeRelationshipTarget );
    EXPECT_EQ( data->GetSpecType( SdfPath( "/a" ) ), SdfSpecTypeUnknown );
    EXPECT_FALSE( data->HasSpec( SdfPath( "/a.rel[/b]" ) ) );
    EXPECT_TRUE( data->IsEmpty() );
}

// Runs each misuse on a store of its own and expects exactly one error and an unchanged snapshot.
// The expected texts quote the verified expression, with its variable names and spacing, so
// rewording such a check in the store means editing the table here too.
TEST( SceneCacheDataTest, misuseIsReportedAndChangesNothing )
{
    struct Case
    {
        const char *name;
        std::function<void( SdfAbstractData & )> misuse;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "create without a type", []( SdfAbstractData &d ) { d.CreateSpec( SdfPath( "/b" ), SdfSpecTypeUnknown ); },
          "Failed verification: ' specType != SdfSpecTypeUnknown '" },
        { "erase an absent spec", []( SdfAbstractData &d ) { d.EraseSpec( SdfPath( "/b" ) ); },
          "Failed verification: ' i != m_data.end() ' -- No spec to erase at </b>" },
        { "move an absent spec", []( SdfAbstractData &d ) { d.MoveSpec( SdfPath( "/b" ), SdfPath( "/c" ) ); },
          "Failed verification: ' old != m_data.end() ' -- No spec to move at </b>" },
        { "move onto a spec", []( SdfAbstractData &d ) { d.MoveSpec( g_attribute, g_prim ); },
          "Failed verification: ' inserted '" },
        { "set a field of an absent spec",
          []( SdfAbstractData &d ) { d.Set( SdfPath( "/b" ), SdfFieldKeys->Default, VtValue( 2 ) ); },
          "Failed verification: ' i != m_data.end() ' -- No spec at </b> when trying to set field 'default'" },
        { "set a typed field of an absent spec",
          []( SdfAbstractData &d )
          {
              // The typed value wraps a pointer to this variable, which therefore has to live
              // until Set() returns.
              const int value = 2;
              d.Set( SdfPath( "/b" ), SdfFieldKeys->Default, SdfAbstractDataConstTypedValue<int>( &value ) );
          },
          "Failed verification: ' i != m_data.end() ' -- No spec at </b> when trying to set field 'default'" },
        { "add a sample to an absent spec",
          []( SdfAbstractData &d ) { d.SetTimeSample( SdfPath( "/b.x" ), 1.0, VtValue( 2 ) ); },
          "Failed verification: ' i != m_data.end() ' -- No spec at </b.x> when trying to set field 'timeSamples'" },
    };
    for( const Case &c : cases )
    {
        // A fresh store per case keeps one misuse from influencing the next. The snapshot is taken
        // before the diagnostics object exists, so that the errors compared below are those of the
        // misuse.
        const SceneCacheDataRefPtr data = smallStore();
        const Snapshot before = snapshot( *data );
        UsdDiagnostics diagnostics;
        c.misuse( *data );
        EXPECT_EQ( diagnostics.errors(), std::vector<std::string>( { c.error } ) ) << c.name;
        // For the move onto an occupied path this also shows that the source spec is still in its
        // old place with its fields, and that the target was not overwritten.
        EXPECT_EQ( snapshot( *data ), before ) << c.name;
    }
}

// Works through one store from top to bottom, each block starting from what the block before it
// left behind. By the time of the queries the prim is a variant with the fields TypeName, holding
// "Scope", and Specifier. Inserting a step in the middle changes what the later expectations see.
TEST( SceneCacheDataTest, specsAndFields )
{
    const SceneCacheDataRefPtr data = smallStore();
    EXPECT_EQ( data->List( g_prim ), std::vector<TfToken>( { SdfFieldKeys->Specifier, SdfFieldKeys->TypeName } ) );
    EXPECT_TRUE( data->List( SdfPath( "/none" ) ).empty() );

    // Creating a spec that exists changes its type and keeps its fields.
    data->CreateSpec( g_prim, SdfSpecTypeVariant );
    EXPECT_EQ( data->GetSpecType( g_prim ), SdfSpecTypeVariant );
    EXPECT_EQ( data->List( g_prim ).size(), 2u );

    // Fields keep their order; an erased one makes room, a new one goes last.
    data->Set( g_prim, SdfFieldKeys->Kind, VtValue( TfToken( "group" ) ) );
    // The specifier was the first field. Erasing it leaves TypeName and Kind, and setting it again
    // appends it, so the order becomes TypeName, Kind, Specifier instead of the original one.
    data->Erase( g_prim, SdfFieldKeys->Specifier );
    data->Set( g_prim, SdfFieldKeys->Specifier, VtValue( SdfSpecifierOver ) );
    EXPECT_EQ( data->List( g_prim ),
               std::vector<TfToken>( { SdfFieldKeys->TypeName, SdfFieldKeys->Kind, SdfFieldKeys->Specifier } ) );
    // Setting an existing field keeps its place; an empty value erases it.
    data->Set( g_prim, SdfFieldKeys->TypeName, VtValue( TfToken( "Scope" ) ) );
    EXPECT_EQ( data->List( g_prim ).front(), SdfFieldKeys->TypeName );
    data->Set( g_prim, SdfFieldKeys->Kind, VtValue() );
    EXPECT_EQ( data->List( g_prim ), std::vector<TfToken>( { SdfFieldKeys->TypeName, SdfFieldKeys->Specifier } ) );
    // Kind is already gone and /none has no spec. Neither call may bring one into being: the
    // queries below still find no Kind field on the prim and an unknown type at /none.
    data->Erase( g_prim, SdfFieldKeys->Kind );
    data->Erase( SdfPath( "/none" ), SdfFieldKeys->Kind );

    // The ways of asking for a field.
    VtValue value;
    EXPECT_TRUE( data->Has( g_prim, SdfFieldKeys->TypeName, &value ) );
    EXPECT_EQ( value, VtValue( TfToken( "Scope" ) ) );
    // Without a destination the call just answers whether the field is there.
    EXPECT_TRUE( data->Has( g_prim, SdfFieldKeys->TypeName ) );
    EXPECT_FALSE( data->Has( g_prim, SdfFieldKeys->Kind ) );
    // The typed wrapper writes through to this variable, so the result is read from the variable
    // and not from the wrapper.
    TfToken typed;
    SdfAbstractDataTypedValue<TfToken> typedValue( &typed );
    EXPECT_TRUE( data->Has( g_prim, SdfFieldKeys->TypeName, &typedValue ) );
    EXPECT_EQ( typed, TfToken( "Scope" ) );
    // A value of another type cannot be stored in a typed one.
    std::string wrong;
    SdfAbstractDataTypedValue<std::string> wrongValue( &wrong );
    // The field exists, but it holds a token and the destination is a string, so the answer is
    // false just as for an absent field. Callers cannot tell the two apart from this result.
    EXPECT_FALSE( data->Has( g_prim, SdfFieldKeys->TypeName, &wrongValue ) );
    SdfSpecType specType = SdfSpecTypeUnknown;
    EXPECT_TRUE( data->HasSpecAndField( g_prim, SdfFieldKeys->TypeName, &value, &specType ) );
    EXPECT_EQ( specType, SdfSpecTypeVariant );
    // The cast picks the overload: a bare null pointer would fit both the VtValue and the typed
    // destination. The field is absent but the spec is there, so the call returns false and the
    // spec type still reads as variant.
    EXPECT_FALSE( data->HasSpecAndField( g_prim, SdfFieldKeys->Kind, static_cast<VtValue *>( nullptr ), &specType ) );
    EXPECT_EQ( specType, SdfSpecTypeVariant );
    // Here the spec itself is missing, and the type must be overwritten: it goes from the variant
    // left by the previous call to unknown.
    EXPECT_FALSE( data->HasSpecAndField( SdfPath( "/none" ), SdfFieldKeys->Kind, &typedValue, &specType ) );
    EXPECT_EQ( specType, SdfSpecTypeUnknown );
    EXPECT_TRUE( data->Get( SdfPath( "/none" ), SdfFieldKeys->Kind ).IsEmpty() );

    // Moving takes the type and fields along.
    data->MoveSpec( g_prim, SdfPath( "/moved" ) );
    EXPECT_FALSE( data->HasSpec( g_prim ) );
    EXPECT_EQ( data->GetSpecType( SdfPath( "/moved" ) ), SdfSpecTypeVariant );
    EXPECT_EQ( data->Get( SdfPath( "/moved" ), SdfFieldKeys->TypeName ), VtValue( TfToken( "Scope" ) ) );
    data->EraseSpec( SdfPath( "/moved" ) );
    EXPECT_FALSE( data->HasSpec( SdfPath( "/moved" ) ) );
}

TEST( SceneCacheDataTest, visitingStopsWhenTheVisitorSaysSo )
{
    // The first visit counts to 1 and returns true, the second counts to 2 and returns false,
    // which asks the store to stop.
    struct CountingVisitor : public SdfAbstractDataSpecVisitor
    {
        bool VisitSpec( const SdfAbstractData &, const SdfPath & ) override { return ++visited < 2; }
        void Done( const SdfAbstractData & ) override { done = true; }
        int visited = 0;
        bool done = false;
    };
    const SceneCacheDataRefPtr data = smallStore();
    // The third spec matters. With just the prim and the attribute the visit would end after two
    // anyway, and the count would prove nothing about stopping. Done() is expected even after an
    // early stop.
    data->CreateSpec( SdfPath( "/b" ), SdfSpecTypePrim );
    CountingVisitor visitor;
    data->VisitSpecs( &visitor );
    EXPECT_EQ( visitor.visited, 2 );
    EXPECT_TRUE( visitor.done );
}

TEST( SceneCacheDataTest, editingTimeSamples )
{
    const SceneCacheDataRefPtr data = smallStore();
    EXPECT_EQ( data->GetNumTimeSamplesForPath( g_attribute ), 3u );
    EXPECT_EQ( data->ListTimeSamplesForPath( g_attribute ), std::set<double>( { 10, 11, 12 } ) );
    // A spec without the time samples field counts as having zero samples; it is not an error.
    EXPECT_EQ( data->GetNumTimeSamplesForPath( g_prim ), 0u );

    // Samples of an attribute that is not read from a cache keep the values
    // they were given, as in any layer; there are none between the keys.
    VtValue value( 7 );
    EXPECT_TRUE( data->QueryTimeSample( g_attribute, 11, &value ) );
    EXPECT_EQ( value, VtValue( 11.0f ) );
    std::string typed;
    SdfAbstractDataTypedValue<std::string> typedValue( &typed );
    // The sample at 11 exists but is a float, which a string destination cannot take, so the query
    // fails.
    EXPECT_FALSE( data->QueryTimeSample( g_attribute, 11, &typedValue ) );
    EXPECT_FALSE( data->QueryTimeSample( g_attribute, 11.5 ) );
    // Time 10.9995 is close enough to 11 for bracketing to answer 11, yet a query needs the exact
    // key. The tolerance belongs to the bracketing calls and must not leak into this one.
    EXPECT_FALSE( data->QueryTimeSample( g_attribute, 10.9995, &value ) );
    const VtValue samples = data->Get( g_attribute, SdfFieldKeys->TimeSamples );
    ASSERT_TRUE( samples.IsHolding<SdfTimeSampleMap>() );
    EXPECT_EQ( samples.UncheckedGet<SdfTimeSampleMap>(),
               SdfTimeSampleMap( { { 10, VtValue( 10.0f ) }, { 11, VtValue( 11.0f ) }, { 12, VtValue( 12.0f ) } } ) );
    // The union of every sample time follows the edits.
    data->SetTimeSample( SdfPath( "/a.attr" ), 13, VtValue( 13.0f ) );
    EXPECT_EQ( data->ListAllTimeSamples(), std::set<double>( { 10, 11, 12, 13 } ) );
    data->EraseTimeSample( SdfPath( "/a.attr" ), 13 );
    EXPECT_EQ( data->ListAllTimeSamples(), std::set<double>( { 10, 11, 12 } ) );

    // A field of another kind becomes a one-sample map.
    data->Set( g_attribute, SdfFieldKeys->TimeSamples, VtValue( 3 ) );
    data->SetTimeSample( g_attribute, 5, VtValue( 1.0f ) );
    // The integer 3 stored above is no sample map, so it is discarded and replaced by a map
    // holding the new sample at 5. The field keeps its place after Default.
    EXPECT_EQ( data->ListTimeSamplesForPath( g_attribute ), std::set<double>( { 5 } ) );
    EXPECT_EQ( data->List( g_attribute ).back(), SdfFieldKeys->TimeSamples );

    // An empty value erases the sample; the last one takes the field along.
    data->SetTimeSample( g_attribute, 6, VtValue( 1.0f ) );
    data->SetTimeSample( g_attribute, 5, VtValue() );
    EXPECT_EQ( data->ListTimeSamplesForPath( g_attribute ), std::set<double>( { 6 } ) );
    // There is no sample at 7, so the one at 6 stays and the count remains 1.
    data->EraseTimeSample( g_attribute, 7 );
    EXPECT_EQ( data->GetNumTimeSamplesForPath( g_attribute ), 1u );
    data->EraseTimeSample( g_attribute, 6 );
    EXPECT_FALSE( data->Has( g_attribute, SdfFieldKeys->TimeSamples ) );
    EXPECT_EQ( data->List( g_attribute ), std::vector<TfToken>( { SdfFieldKeys->Default } ) );
    // By now the whole field is gone, and erasing from it once more has nothing to act on.
    data->EraseTimeSample( g_attribute, 6 );

    // A spec without samples gets the field.
    data->SetTimeSample( g_prim, 2, VtValue( 1 ) );
    EXPECT_EQ( data->ListTimeSamplesForPath( g_prim ), std::set<double>( { 2 } ) );
}

TEST( SceneCacheDataTest, bracketingWithinATolerance )
{
    const SceneCacheDataRefPtr data = smallStore();
    // The second attribute has a sample at 11, a time the first one has too, so the union remains
    // 10, 11 and 12. That is why one table of cases serves both the query over the whole store and
    // the query for a single path.
    const SdfPath other( "/a.other" );
    data->CreateSpec( other, SdfSpecTypeAttribute );
    data->SetTimeSample( other, 11, VtValue( 1 ) );
    EXPECT_EQ( data->ListAllTimeSamples(), std::set<double>( { 10, 11, 12 } ) );

    struct Case
    {
        double time;
        double lower;
        double upper;
    };
    // Within 0.001 below a sample is that sample; just above it is between
    // it and the next.
    const std::vector<Case> cases = {
        { 10.9995, 11, 11 }, { 11.0005, 11, 12 }, { 11, 11, 11 },   { 9.9995, 10, 10 },
        { 5, 10, 10 },       { 12.5, 12, 12 },    { 10.5, 10, 11 }, { 11.998, 11, 12 },
    };
    // Outside the sampled range both brackets are the nearest end: 5 gives 10 and 10, 12.5 gives
    // 12 and 12. Time 11.998 lies 0.002 below 12, more than the tolerance, and so still falls
    // between 11 and 12.
    for( const Case &c : cases )
    {
        // No sample has a negative time, so an output that was not written shows up as -1. The
        // values are reset before the second query so that it cannot pass on the first one's
        // results.
        double lower = -1, upper = -1;
        ASSERT_TRUE( data->GetBracketingTimeSamples( c.time, &lower, &upper ) ) << c.time;
        EXPECT_EQ( lower, c.lower ) << c.time;
        EXPECT_EQ( upper, c.upper ) << c.time;
        lower = upper = -1;
        ASSERT_TRUE( data->GetBracketingTimeSamplesForPath( g_attribute, c.time, &lower, &upper ) ) << c.time;
        EXPECT_EQ( lower, c.lower ) << c.time;
        EXPECT_EQ( upper, c.upper ) << c.time;
    }

    // Two different marks show that a failed query leaves both outputs alone and does not swap or
    // equalise them. The three failures are a spec without samples, a path without a spec, and an
    // empty store.
    double lower = -1, upper = -2;
    EXPECT_FALSE( data->GetBracketingTimeSamplesForPath( g_prim, 11, &lower, &upper ) );
    EXPECT_FALSE( data->GetBracketingTimeSamplesForPath( SdfPath( "/none.x" ), 11, &lower, &upper ) );
    const SceneCacheDataRefPtr empty = SceneCacheData::New( {} );
    EXPECT_FALSE( empty->GetBracketingTimeSamples( 11, &lower, &upper ) );
    EXPECT_EQ( lower, -1 );
    EXPECT_EQ( upper, -2 );
}

TEST( SceneCacheDataTest, samplesAreReadFromTheCacheWhenAskedFor )
{
    TempDir dir;
    // The writing scenes live in the block below, so their pointers are released before Open()
    // reads the file.
    const std::string file = dir.file( "moving.scc" );
    {
        TamrelScene::SceneInterfacePtr root = TamrelScene::SceneInterface::create( file, Tamrel::IndexedIO::Write );
        TamrelScene::SceneInterfacePtr a = root->createChild( "a" );
        a->writeTransform( transformData( 0 ).get(), 0.0 );
        // Host times are in seconds and the layer's keys are in frames at 24 a second: the sample
        // written at 1.0 is found at key 24 below.
        a->writeTransform( transformData( 8 ).get(), 1.0 );
    }
    const SceneCacheDataRefPtr data = SceneCacheData::New( {} );
    ASSERT_TRUE( data->Open( file ) );
    const SdfPath transform( "/__TAMRELUSD_ROOT/a.xformOp:transform" );

    // The stored map holds the keys; the one handed out holds values.
    const VtValue samples = data->Get( transform, SdfFieldKeys->TimeSamples );
    ASSERT_TRUE( samples.IsHolding<SdfTimeSampleMap>() );
    const SdfTimeSampleMap map = samples.UncheckedGet<SdfTimeSampleMap>();
    ASSERT_EQ( map.size(), 2u );
    EXPECT_EQ( map.at( 24.0 ), VtValue( GfMatrix4d( 1 ).SetTranslate( GfVec3d( 8, 0, 0 ) ) ) );
    // With a null destination just the presence of the field and the type of the spec are asked
    // for, with no place to put sample values.
    SdfSpecType specType = SdfSpecTypeUnknown;
    EXPECT_TRUE(
        data->HasSpecAndField( transform, SdfFieldKeys->TimeSamples, static_cast<VtValue *>( nullptr ), &specType ) );
    EXPECT_EQ( specType, SdfSpecTypeAttribute );
    VtValue fromHas;
    // The two ways of fetching the field must agree: both hand out the map with matrices read from
    // the cache, not the keys alone.
    ASSERT_TRUE( data->Has( transform, SdfFieldKeys->TimeSamples, &fromHas ) );
    EXPECT_EQ( fromHas, samples );

    // Each key reads the host's own sample; between keys there is none, and
    // USD interpolates between the brackets.
    const TamrelScene::ConstSceneInterfacePtr host = TamrelScene::SharedSceneInterfaces::get( file )->child( "a" );
    VtValue value;
    ASSERT_TRUE( data->QueryTimeSample( transform, 0, &value ) );
    EXPECT_EQ( value, VtValue( GfMatrix4d( host->readTransformAsMatrix( 0 ).x ) ) );
    // Key 12 lies halfway between the keys 0 and 24. The query finds no sample, and the bracketing
    // call below supplies the two keys to interpolate between.
    EXPECT_FALSE( data->QueryTimeSample( transform, 12, &value ) );
    double lower = -1;
    double upper = -1;
    ASSERT_TRUE( data->GetBracketingTimeSamplesForPath( transform, 12, &lower, &upper ) );
    EXPECT_EQ( lower, 0 );
    EXPECT_EQ( upper, 24 );
    GfMatrix4d typed;
    SdfAbstractDataTypedValue<GfMatrix4d> typedValue( &typed );
    ASSERT_TRUE( data->QueryTimeSample( transform, 24, &typedValue ) );
    EXPECT_EQ( typed.ExtractTranslation(), GfVec3d( 8, 0, 0 ) );

    // Nothing is read from an attribute of a prim the cache does not have.
    data->CreateSpec( SdfPath( "/x" ), SdfSpecTypePrim );
    // The attribute has the name of a transform but its prim matches no location of the opened
    // cache, so the query has to fail instead of returning a value.
    data->CreateSpec( SdfPath( "/x.xformOp:transform" ), SdfSpecTypeAttribute );
    EXPECT_FALSE( data->QueryTimeSample( SdfPath( "/x.xformOp:transform" ), 12, &value ) );
}

} // namespace
