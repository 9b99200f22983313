// Feeds arbitrary bytes to USD as a scene-cache file (".scc", read through
// the library's file-format plug-in) and reads everything the stage shows:
// every prim with its metadata, every attribute's metadata, default value,
// time samples (and the value at each sample, between samples and either
// side of them), bracketing samples, every relationship's targets, every
// collection's membership, and the whole layer written out as text; then
// renames a prim and tries to edit its samples, and reads it all again.
//
// Whatever the bytes, USD may refuse the file or report errors the USD way;
// it must never crash, hang, leak or read out of bounds, and what the layer
// lists must agree with itself (sample times in order, as many samples as
// listed, brackets around the time asked for).

#include "FuzzSceneCacheSamples.h"
#include "FuzzSceneWalk.h"
#include "FuzzTempFile.h"
#include "FuzzUsdQuiet.h"
#include "ProgramExit.h"

#include "TamrelUSD/PlugRegistration.h"

#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/tf/errorMark.h>
#include <pxr/base/vt/dictionary.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/primSpec.h>
#include <pxr/usd/sdf/propertySpec.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/collectionMembershipQuery.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/relationship.h>
#include <pxr/usd/usd/stage.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

namespace
{

using FuzzSceneWalk::check;

// Reads a value's type and, where it can, its hash: enough to make the
// value be built and touched in full.
std::size_t touch( const VtValue &value )
{
    std::size_t h = std::hash<std::string>()( value.GetTypeName() );
    if( value.CanHash() )
    {
        h ^= value.GetHash();
    }
    return h;
}

std::size_t touch( const UsdMetadataValueMap &metadata )
{
    std::size_t h = 0;
    for( const auto &entry : metadata )
    {
        h ^= entry.first.Hash() + touch( entry.second );
    }
    return h;
}

std::vector<double> probeTimes( const std::vector<double> &samples )
{
    std::vector<double> times = FuzzSceneWalk::probeTimes( samples );
    // Just past and just before each sample too: the layer brackets times
    // with a tolerance.
    for( double t : samples )
    {
        times.push_back( t + 0.0005 );
        times.push_back( t - 0.0005 );
    }
    return times;
}

std::size_t readAttribute( const UsdAttribute &attribute )
{
    std::size_t h = touch( attribute.GetAllMetadata() );
    h ^= attribute.GetTypeName().GetAsToken().Hash();
    VtValue value;
    if( attribute.Get( &value, UsdTimeCode::Default() ) )
    {
        h ^= touch( value );
    }
    std::vector<double> samples;
    if( attribute.GetTimeSamples( &samples ) )
    {
        for( std::size_t i = 1; i < samples.size(); ++i )
        {
            check( samples[i - 1] < samples[i] );
        }
        check( attribute.GetNumTimeSamples() == samples.size() );
    }
    h ^= attribute.ValueMightBeTimeVarying();
    for( double t : probeTimes( samples ) )
    {
        if( attribute.Get( &value, t ) )
        {
            h ^= touch( value );
        }
        double lower = 0.0, upper = 0.0;
        bool hasSamples = false;
        if( attribute.GetBracketingTimeSamples( t, &lower, &upper, &hasSamples ) && hasSamples )
        {
            check( lower <= upper );
        }
    }
    SdfPathVector sources;
    attribute.GetConnections( &sources );
    return h + sources.size();
}

std::size_t readPrim( const UsdPrim &prim )
{
    std::size_t h = prim.GetPath().GetHash() ^ prim.GetTypeName().Hash();
    h ^= touch( prim.GetAllMetadata() );
    for( const UsdAttribute &attribute : prim.GetAttributes() )
    {
        h ^= readAttribute( attribute );
    }
    for( const UsdRelationship &relationship : prim.GetRelationships() )
    {
        h ^= touch( relationship.GetAllMetadata() );
        SdfPathVector targets;
        relationship.GetTargets( &targets );
        relationship.GetForwardedTargets( &targets );
        h += targets.size();
    }
    if( !prim.IsPseudoRoot() )
    {
        for( const UsdCollectionAPI &collection : UsdCollectionAPI::GetAllCollections( prim ) )
        {
            const UsdCollectionMembershipQuery query = collection.ComputeMembershipQuery();
            h += UsdCollectionAPI::ComputeIncludedPaths( query, prim.GetStage() ).size();
        }
    }
    return h;
}

void readStage( const UsdStageRefPtr &stage )
{
    std::size_t h = std::hash<double>()( stage->GetStartTimeCode() ) ^ std::hash<double>()( stage->GetEndTimeCode() ) ^
                    std::hash<double>()( stage->GetTimeCodesPerSecond() );
    h ^= readPrim( stage->GetPseudoRoot() );
    for( const UsdPrim &prim : stage->Traverse( UsdTraverseInstanceProxies( UsdPrimAllPrimsPredicate ) ) )
    {
        h ^= readPrim( prim );
    }
    // Writing the layer out reads every spec, field and time sample the
    // layer holds, as USD's own tools do.
    const SdfLayerHandle layer = stage->GetRootLayer();
    h += layer->ListAllTimeSamples().size();
    std::string text;
    layer->ExportToString( &text );
    h ^= text.size();
    // Keeps the reads from being optimised away.
    volatile std::size_t sink = h;
    (void)sink;
}

// Edits the layer as Sdf's namespace and value edits do: renames the first
// prim below the internal root (its specs move, and must keep reading the
// cache) and tries to change a sample of every attribute of it, which the
// samples read from the cache refuse. The stage is then read again.
void editAndReadAgain( const UsdStageRefPtr &stage )
{
    const SdfLayerHandle layer = stage->GetRootLayer();
    const SdfPrimSpecHandle internalRoot = layer->GetPrimAtPath( SdfPath( "/__TAMRELUSD_ROOT" ) );
    if( !internalRoot || internalRoot->GetNameChildren().empty() )
    {
        return;
    }
    const SdfPrimSpecHandle first = internalRoot->GetNameChildren().front();
    if( !first->SetName( first->GetName() + "_renamed" ) )
    {
        return;
    }
    for( const SdfPropertySpecHandle &property : first->GetProperties() )
    {
        const std::set<double> times = layer->ListTimeSamplesForPath( property->GetPath() );
        if( !times.empty() )
        {
            VtValue value;
            if( layer->QueryTimeSample( property->GetPath(), *times.begin(), &value ) )
            {
                layer->SetTimeSample( property->GetPath(), *times.begin(), value );
            }
            check( layer->ListTimeSamplesForPath( property->GetPath() ) == times );
        }
    }
    readStage( stage );
}

} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
    TamrelTest::startDetachedWork();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const std::uint8_t *data, std::size_t size )
{
    FuzzUsdQuiet::install();
    TamrelUSD::PlugRegistration::registerPlugins();
    static FuzzTempFile g_input( "input.scc" );
    static FuzzTempFile g_target( FuzzSceneCacheSamples::linkTargetName() );
    // Links in the input name files relative to it: a valid link target sits
    // beside it.
    static const bool g_targetWritten = []
    {
        FuzzSceneCacheSamples::writeLinkTarget( g_target.path() );
        return true;
    }();
    (void)g_targetWritten;

    g_input.write( data, size );
    {
        TfErrorMark errors;
        if( UsdStageRefPtr stage = UsdStage::Open( g_input.path(), UsdStage::LoadAll ) )
        {
            readStage( stage );
            editAndReadAgain( stage );
        }
        errors.Clear();
    }
    // The layer opened the file through the host's shared cache; the next
    // input must not see this one's.
    TamrelScene::SharedSceneInterfaces::clear();
    // USD frees the stage and its layers on detached tasks; they are done
    // before libFuzzer looks for leaks, which it would otherwise find in the
    // tasks still queued.
    TamrelTest::finishDetachedWork();
    return 0;
}
