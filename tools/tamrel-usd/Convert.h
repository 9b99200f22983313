#ifndef TAMRELUSDTOOL_CONVERT_H
#define TAMRELUSDTOOL_CONVERT_H

#include "SceneFiles.h"

#include "TamrelUSD/TimeCodeAlgo.h"

#include <optional>
#include <string>
#include <vector>

namespace TamrelUSDTool
{
namespace Convert
{

/// Parses "START:END" or "START:END:STEP" (frames); throws `UsageError`
/// unless START <= END, STEP > 0 and the range holds no more frames than one
/// run copies.
TamrelUSD::TimeCodeAlgo::FrameRange parseFrameRange( const std::string &text );

struct Options
{
    std::string input;
    std::string output;
    /// Times in seconds.
    std::vector<double> times;
    /// Times as frames of the source's rate (USD's time codes).
    std::vector<double> frames;
    /// Every frame of a range.
    std::optional<TamrelUSD::TimeCodeAlgo::FrameRange> frameRange;
    bool force = false;
    bool quiet = false;
    SceneFiles::StageOptions stage;
};

/// Copies the scene in `options.input` into a new file `options.output`
/// through the host's scene interface, at the times asked for or else at
/// those the source gives (a scene cache's own samples; for USD,
/// `TamrelUSD::TimeCodeAlgo::timeCodesToWrite`). A USD output is Y up and
/// keeps a USD source's `metersPerUnit` and `defaultPrim`. Throws `Failure`
/// when that cannot be done; the output is then left as it was.
void convert( const Options &options );

} // namespace Convert
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_CONVERT_H
