#ifndef TAMRELUSDTOOL_CONVERT_H
#define TAMRELUSDTOOL_CONVERT_H

#include <optional>
#include <string>
#include <vector>

namespace TamrelUSDTool
{
namespace Convert
{

/// Frames START to END, every STEP frames.
struct FrameRange
{
    double start = 0.0;
    double end = 0.0;
    double step = 1.0;
};

/// Parses "START:END" or "START:END:STEP"; throws `UsageError` unless
/// START <= END and STEP > 0.
FrameRange parseFrameRange( const std::string &text );

/// The times in seconds of the frames of `range` at `framesPerSecond`.
std::vector<double> frameTimes( const FrameRange &range, double framesPerSecond );

struct Options
{
    std::string input;
    std::string output;
    /// Times in seconds.
    std::vector<double> times;
    std::optional<FrameRange> frames;
    bool force = false;
    bool quiet = false;
};

/// Copies the scene in `options.input` into a new file `options.output`
/// through the host's scene interface. Throws `Failure` when that cannot be
/// done; the output is then left as it was.
void convert( const Options &options );

} // namespace Convert
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_CONVERT_H
