#ifndef TAMRELUSDTOOL_PROGRESSBAR_H
#define TAMRELUSDTOOL_PROGRESSBAR_H

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

namespace TamrelUSDTool
{

/// A one-line progress report of work over locations and times: a bar, the
/// locations and the times of the current location done, the time elapsed
/// and an estimate of the time left. Redrawn in place at most ten times a
/// second; does nothing when disabled.
class ProgressBar
{
  public:
    /// `timesPerLocation` is 0 when each location has its own number of
    /// times (then only locations are counted).
    ProgressBar( std::ostream &out, bool enabled, std::size_t numLocations, std::size_t timesPerLocation );
    ~ProgressBar();
    ProgressBar( const ProgressBar & ) = delete;
    ProgressBar &operator=( const ProgressBar & ) = delete;

    bool enabled() const { return m_enabled; }
    /// `locationsDone` whole locations, and `timesDone` times of the next.
    void update( std::size_t locationsDone, std::size_t timesDone = 0 );
    /// Removes the line.
    void finish();

    /// The line for the given state (without redrawing codes), for tests
    /// and for `update`.
    static std::string line( std::size_t locationsDone, std::size_t timesDone, std::size_t numLocations,
                             std::size_t timesPerLocation, double elapsedSeconds, std::size_t width );

  private:
    std::ostream &m_out;
    bool m_enabled;
    std::size_t m_numLocations;
    std::size_t m_timesPerLocation;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
    bool m_drawn = false;
};

} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_PROGRESSBAR_H
