#include "TamrelUSD/TimeCodeAlgo.h"

#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/primRange.h>

#include <algorithm>
#include <cmath>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;

namespace
{

// Relative tolerance of the snap: well above the error of one
// multiplication of doubles at any frame count a shot reaches, far below
// any subframe a renderer asks for.
constexpr double g_snapTolerance = 1e-9;

// A whole-frame range never holds more frames than this; more means a
// damaged range (a start of -1e300, say), which is refused as empty rather
// than filled.
constexpr double g_maxFrames = 1e7;

void appendSamples( const UsdPrim &prim, std::vector<double> &samples )
{
    std::vector<double> times;
    for( const UsdAttribute &attribute : prim.GetAttributes() )
    {
        times.clear();
        if( attribute.GetTimeSamples( &times ) )
        {
            samples.insert( samples.end(), times.begin(), times.end() );
        }
    }
}

void appendRange( const UsdPrimRange &range, std::vector<double> &samples )
{
    for( const UsdPrim &prim : range )
    {
        appendSamples( prim, samples );
    }
}

} // namespace

double TimeCodeAlgo::snapToFrame( double timeCode )
{
    if( !std::isfinite( timeCode ) )
    {
        return timeCode;
    }
    const double whole = std::round( timeCode );
    if( std::abs( timeCode - whole ) <= g_snapTolerance * std::max( 1.0, std::abs( timeCode ) ) )
    {
        // round() of -0.3e-12 is -0.0; time code 0 is written as 0.
        return whole == 0.0 ? 0.0 : whole;
    }
    return timeCode;
}

double TimeCodeAlgo::toTimeCodeValue( double seconds, double timeCodesPerSecond )
{
    return snapToFrame( seconds * timeCodesPerSecond );
}

UsdTimeCode TimeCodeAlgo::toTimeCode( double seconds, double timeCodesPerSecond )
{
    return UsdTimeCode( toTimeCodeValue( seconds, timeCodesPerSecond ) );
}

std::vector<double> TimeCodeAlgo::composedTimeSamples( const UsdStagePtr &stage )
{
    std::vector<double> samples;
    if( !stage )
    {
        return samples;
    }
    appendRange( stage->Traverse(), samples );
    // Instances share their prototype's attributes; the default traversal
    // stops at the instance, so prototypes are visited once each.
    for( const UsdPrim &prototype : stage->GetPrototypes() )
    {
        appendRange( UsdPrimRange( prototype ), samples );
    }
    std::sort( samples.begin(), samples.end() );
    samples.erase( std::unique( samples.begin(), samples.end() ), samples.end() );
    return samples;
}

std::vector<double> TimeCodeAlgo::timeCodesToWrite( const UsdStagePtr &stage, const std::optional<FrameRange> &asked )
{
    std::vector<double> times;
    const auto frames = [&times]( double start, double end, double step )
    {
        if( !( step > 0.0 ) || !std::isfinite( start ) || !std::isfinite( end ) || end < start ||
            ( end - start ) / step > g_maxFrames )
        {
            return;
        }
        // Counted, not accumulated, so that no frame drifts off its value.
        const auto count = static_cast<long long>( std::floor( ( end - start ) / step + g_snapTolerance ) );
        for( long long i = 0; i <= count; ++i )
        {
            times.push_back( snapToFrame( start + static_cast<double>( i ) * step ) );
        }
    };

    if( asked )
    {
        frames( asked->start, asked->end, asked->step );
        return times;
    }
    if( stage && stage->HasAuthoredTimeCodeRange() )
    {
        const double start = stage->GetStartTimeCode();
        const double end = stage->GetEndTimeCode();
        frames( std::ceil( snapToFrame( start ) ), end, 1.0 );
        if( times.empty() && std::isfinite( start ) )
        {
            times.push_back( start );
        }
        if( !times.empty() )
        {
            return times;
        }
    }
    times = composedTimeSamples( stage );
    if( times.empty() )
    {
        times.push_back( 0.0 );
    }
    return times;
}
