/*
 * Draws one status line over itself on a stream and estimates the time left from the share of work
 * done. update() limits how often it draws and passes the stored totals to line(), which builds
 * the text from its arguments alone; finish(), also called by the destructor, erases what was
 * drawn.
 */
#include "ProgressBar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace TamrelUSDTool;

namespace
{

const std::size_t g_barWidth = 24;
const auto g_redrawInterval = std::chrono::milliseconds( 100 );

// 65 seconds give "1:05" and 3725 give "1:02:05"; negative values count as 0.
std::string duration( double seconds )
{
    const long total = std::lround( std::max( 0.0, seconds ) );
    char text[32];
    if( total >= 3600 )
    {
        std::snprintf( text, sizeof( text ), "%ld:%02ld:%02ld", total / 3600, ( total / 60 ) % 60, total % 60 );
    }
    else
    {
        std::snprintf( text, sizeof( text ), "%ld:%02ld", total / 60, total % 60 );
    }
    return text;
}

} // namespace

// m_lastDraw starts one interval in the past, so that the first update draws at once. It is
// computed from m_start, which must stay declared before it.
ProgressBar::ProgressBar( std::ostream &out, bool enabled, std::size_t numLocations, std::size_t timesPerLocation )
    : m_out( out ), m_enabled( enabled ), m_numLocations( numLocations ), m_timesPerLocation( timesPerLocation ),
      m_start( std::chrono::steady_clock::now() ), m_lastDraw( m_start - g_redrawInterval )
{
}

ProgressBar::~ProgressBar()
{
    finish();
}

void ProgressBar::update( std::size_t locationsDone, std::size_t timesDone )
{
    if( !m_enabled )
    {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if( now - m_lastDraw < g_redrawInterval )
    {
        return;
    }
    m_lastDraw = now;
    const double elapsed = std::chrono::duration<double>( now - m_start ).count();
    // The carriage return goes back to the start of the line, and the escape code clears what a
    // longer earlier line left behind.
    m_out << "\r" << line( locationsDone, timesDone, m_numLocations, m_timesPerLocation, elapsed, g_barWidth )
          << "\033[K" << std::flush;
    m_drawn = true;
}

void ProgressBar::finish()
{
    if( m_drawn )
    {
        m_out << "\r\033[K" << std::flush;
        m_drawn = false;
    }
}

std::string ProgressBar::line( std::size_t locationsDone, std::size_t timesDone, std::size_t numLocations,
                               std::size_t timesPerLocation, double elapsedSeconds, std::size_t width )
{
    // With 1 of 4 locations and 5 of 10 times done, the fraction is 1.5 / 4 = 0.375: 9 of 24 marks
    // and 37%. After 30 seconds, 30 * 0.625 / 0.375 gives 50 seconds left.
    double fraction = 0.0;
    if( numLocations > 0 )
    {
        double done = static_cast<double>( locationsDone );
        if( timesPerLocation > 0 )
        {
            done += static_cast<double>( std::min( timesDone, timesPerLocation ) ) / timesPerLocation;
        }
        fraction = std::min( 1.0, done / static_cast<double>( numLocations ) );
    }
    const std::size_t filled = static_cast<std::size_t>( fraction * width );
    std::string result = "[" + std::string( filled, '#' ) + std::string( width - filled, '.' ) + "] ";
    char text[128];
    std::snprintf( text, sizeof( text ), "%3d%% %zu/%zu locations", static_cast<int>( fraction * 100.0 ), locationsDone,
                   numLocations );
    result += text;
    if( timesPerLocation > 1 && locationsDone < numLocations )
    {
        std::snprintf( text, sizeof( text ), ", time %zu/%zu", std::min( timesDone, timesPerLocation ),
                       timesPerLocation );
        result += text;
    }
    result += ", " + duration( elapsedSeconds ) + " elapsed";
    // A fraction of 0 would divide by zero, and at 1 nothing is left.
    if( fraction > 0.0 && fraction < 1.0 )
    {
        result += ", about " + duration( elapsedSeconds * ( 1.0 - fraction ) / fraction ) + " left";
    }
    return result;
}
