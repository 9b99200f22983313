#include "TamrelUSD/TimeCodeAlgo.h"

#include "Tamrel/Exception.h"

#include <pxr/base/work/loops.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/primRange.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;

namespace
{

// Relative tolerance of the snap: well above the error of one
// multiplication of doubles at any frame count a shot reaches, far below
// any subframe a renderer asks for.
constexpr double g_snapTolerance = 1e-9;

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

void sortUnique( std::vector<double> &samples )
{
    std::sort( samples.begin(), samples.end() );
    samples.erase( std::unique( samples.begin(), samples.end() ), samples.end() );
}

// The prims of `range`, whose samples are then asked for on the shared
// thread pool: a stage's reading is safe from many threads, and asking
// every attribute of a production stage for its samples on one thread is
// seconds before anything else can start.
void appendRange( const UsdPrimRange &range, std::vector<UsdPrim> &prims )
{
    prims.insert( prims.end(), range.begin(), range.end() );
}

// Prims a block of the parallel gathering takes: enough that the block's
// own list of samples, sorted and made unique before the blocks are
// merged, is worth its allocation.
constexpr std::size_t g_primsPerBlock = 256;

// "START:END" (":STEP" unless 1), as the numbers are given to --frames.
std::string rangeText( double start, double end, double step )
{
    return TimeCodeAlgo::frameText( start ) + ":" + TimeCodeAlgo::frameText( end ) +
           ( step != 1.0 ? ":" + TimeCodeAlgo::frameText( step ) : "" );
}

} // namespace

std::string TimeCodeAlgo::frameText( double value )
{
    char buffer[400];
    const bool whole = std::abs( value ) < 1e15 && std::floor( value ) == value;
    const std::to_chars_result written =
        whole ? std::to_chars( buffer, buffer + sizeof( buffer ), value, std::chars_format::fixed )
              : std::to_chars( buffer, buffer + sizeof( buffer ), value );
    return std::string( buffer, written.ptr );
}

double TimeCodeAlgo::framesInRange( double start, double end, double step )
{
    if( !( step > 0.0 ) || !std::isfinite( start ) || !std::isfinite( end ) || end < start )
    {
        return 0.0;
    }
    return std::floor( ( end - start ) / step + g_snapTolerance ) + 1.0;
}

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

double TimeCodeAlgo::frameRate( float stored )
{
    if( !( stored > 0.0f ) || !std::isfinite( stored ) )
    {
        return stored;
    }
    // The drop-frame rates are whole rates slowed by 1000/1001.
    const double whole = std::round( static_cast<double>( stored ) * 1.001 );
    const double dropFrame = whole * 1000.0 / 1001.0;
    if( static_cast<float>( dropFrame ) == stored )
    {
        return dropFrame;
    }
    // Made without the locale, which a program may have set to write
    // decimal commas.
    char text[32];
    const std::to_chars_result written = std::to_chars( text, text + sizeof( text ), stored );
    double result = stored;
    if( written.ec == std::errc() )
    {
        std::from_chars( text, written.ptr, result );
    }
    return result;
}

std::vector<double> TimeCodeAlgo::composedTimeSamples( const UsdStagePtr &stage )
{
    std::vector<double> samples;
    if( !stage )
    {
        return samples;
    }
    std::vector<UsdPrim> prims;
    appendRange( stage->Traverse(), prims );
    // Instances share their prototype's attributes; the default traversal
    // stops at the instance, so prototypes are visited once each.
    for( const UsdPrim &prototype : stage->GetPrototypes() )
    {
        appendRange( UsdPrimRange( prototype ), prims );
    }
    std::vector<std::vector<double>> blocks( ( prims.size() + g_primsPerBlock - 1 ) / g_primsPerBlock );
    WorkParallelForN( blocks.size(),
                      [&]( std::size_t begin, std::size_t end )
                      {
                          for( std::size_t b = begin; b < end; ++b )
                          {
                              const std::size_t last = std::min( prims.size(), ( b + 1 ) * g_primsPerBlock );
                              for( std::size_t i = b * g_primsPerBlock; i < last; ++i )
                              {
                                  appendSamples( prims[i], blocks[b] );
                              }
                              sortUnique( blocks[b] );
                          }
                      } );
    prims.clear();
    prims.shrink_to_fit();
    for( const std::vector<double> &block : blocks )
    {
        samples.insert( samples.end(), block.begin(), block.end() );
    }
    sortUnique( samples );
    return samples;
}

std::vector<double> TimeCodeAlgo::timeCodesToWrite( const UsdStagePtr &stage, const std::optional<FrameRange> &asked )
{
    std::vector<double> times;
    // `what` names the range in the message that refuses it.
    const auto frames = [&times]( double start, double end, double step, const std::string &what )
    {
        const double count = framesInRange( start, end, step );
        if( count > static_cast<double>( g_maxFramesToWrite ) )
        {
            throw Tamrel::InvalidArgumentException( what + " gives " + frameText( count ) + " frames, more than the " +
                                                    std::to_string( g_maxFramesToWrite ) + " one copy writes" );
        }
        // Counted, not accumulated, so that no frame drifts off its value.
        const auto last = static_cast<long long>( count ) - 1;
        for( long long i = 0; i <= last; ++i )
        {
            times.push_back( snapToFrame( start + static_cast<double>( i ) * step ) );
        }
    };

    if( asked )
    {
        frames( asked->start, asked->end, asked->step,
                "the frame range " + rangeText( asked->start, asked->end, asked->step ) );
        return times;
    }
    if( stage && stage->HasAuthoredTimeCodeRange() )
    {
        const double start = stage->GetStartTimeCode();
        const double end = stage->GetEndTimeCode();
        frames( std::ceil( snapToFrame( start ) ), end, 1.0, "the stage's time range " + rangeText( start, end, 1.0 ) );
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
