// The progress line of convert, drawn from its numbers.
#include "ProgressBar.h"

#include <gtest/gtest.h>

#include <sstream>

using TamrelUSDTool::ProgressBar;

namespace
{

TEST( ProgressBar, LineShowsLocationsTimesElapsedAndEstimate )
{
    struct Case
    {
        std::size_t locations, times, numLocations, timesPerLocation;
        double elapsed;
        std::string line;
    };
    const std::vector<Case> cases = {
        { 0, 0, 100, 0, 0.0, "[..........]   0% 0/100 locations, 0:00 elapsed" },
        { 50, 0, 100, 0, 10.0, "[#####.....]  50% 50/100 locations, 0:10 elapsed, about 0:10 left" },
        // Times of the location under way count as part of a location.
        { 1, 12, 4, 24, 30.0, "[###.......]  37% 1/4 locations, time 12/24, 0:30 elapsed, about 0:50 left" },
        { 4, 0, 4, 24, 3725.0, "[##########] 100% 4/4 locations, 1:02:05 elapsed" },
        // An empty scene is done before it starts.
        { 0, 0, 0, 1, 0.4, "[..........]   0% 0/0 locations, 0:00 elapsed" },
    };
    for( const Case &c : cases )
    {
        EXPECT_EQ( ProgressBar::line( c.locations, c.times, c.numLocations, c.timesPerLocation, c.elapsed, 10 ),
                   c.line );
    }
}

TEST( ProgressBar, DisabledBarWritesNothing )
{
    std::ostringstream out;
    {
        ProgressBar bar( out, false, 10, 1 );
        bar.update( 5 );
        bar.finish();
    }
    EXPECT_EQ( out.str(), "" );
}

TEST( ProgressBar, EnabledBarRedrawsInPlaceAndClearsItsLine )
{
    std::ostringstream out;
    {
        ProgressBar bar( out, true, 10, 0 );
        bar.update( 5 );
        // Too soon after the last drawing to draw again.
        bar.update( 6 );
    }
    const std::string text = out.str();
    EXPECT_EQ( text.substr( 0, 2 ), "\r[" );
    EXPECT_NE( text.find( " 5/10 locations" ), std::string::npos ) << text;
    EXPECT_EQ( text.find( " 6/10 locations" ), std::string::npos ) << text;
    EXPECT_EQ( text.substr( text.size() - 4 ), "\r\033[K" );
}

} // namespace
