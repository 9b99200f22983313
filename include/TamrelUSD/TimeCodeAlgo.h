#ifndef TAMRELUSD_TIMECODEALGO_H
#define TAMRELUSD_TIMECODEALGO_H

#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/timeCode.h>

#include <optional>
#include <string>
#include <vector>

namespace TamrelUSD
{

/// The one rule by which host times (seconds) become USD time codes, and
/// the times a copy of a stage is written at.
///
/// Seconds times time codes per second lands a hair off whole frames in
/// floating point (1.16 s at 25 fps is 28.999999999999996), and a held
/// value (an int, a visibility, a topology) read there comes from the frame
/// before. Converted codes within a relative 1e-9 of a whole number are
/// therefore taken as that whole number; true subframes are left alone.
namespace TimeCodeAlgo
{

/// `timeCode` itself, or the nearest whole number when it lies within
/// 1e-9 × max(1, |timeCode|) of it. Infinities and NaN pass unchanged.
double snapToFrame( double timeCode );

/// `seconds` × `timeCodesPerSecond`, snapped as `snapToFrame` does.
double toTimeCodeValue( double seconds, double timeCodesPerSecond );

/// As `toTimeCodeValue`, as a `UsdTimeCode`.
PXR_NS::UsdTimeCode toTimeCode( double seconds, double timeCodesPerSecond );

/// The rate a frame rate held in single precision (a scene cache's header,
/// its writer's own rate) stands for, as a double: the rates of video,
/// n x 1000/1001 frames a second, for the float nearest them (23.976025 is
/// 24000/1001, not a decimal anyone writes), else the shortest decimal
/// that reads back as the same float (23.976 for 23.976f, 29.97 for
/// 29.97f). Seconds written at the rate a cache was made at then land on
/// whole frames again: the float itself, widened, is off by up to a part
/// in ten million, so that frame 5 at 24000/1001 becomes time code
/// 5.0000001 (and a held value reads the frame before). The one rule of
/// the scene-cache layer and of the tool. Values that are not positive and
/// finite pass unchanged.
double frameRate( float stored );

/// A range of frames asked for by a caller, in time codes: every `step`
/// from `start` to `end` inclusive.
struct FrameRange
{
    double start = 0.0;
    double end = 0.0;
    double step = 1.0;
};

/// The most frames one copy of a stage is written at: a range holding more
/// is a mistyped or damaged one (a start of -1e300, say), which would fill
/// memory and time with frames no shot has.
constexpr long long g_maxFramesToWrite = 10000000;

/// The number of frames of a range: every `step` from `start` to `end`
/// inclusive, counted as `timeCodesToWrite` counts them. 0 when the range is
/// empty (`end` before `start`, a `step` not above 0, a bound not finite);
/// the count may exceed what a `long long` holds, hence a double.
double framesInRange( double start, double end, double step );

/// A frame or a count of frames as messages give it: whole numbers in
/// full (20000000, not 2e+07), others as the shortest text that reads back
/// as them (a count of frames may be beyond any integer type: 1e+300).
std::string frameText( double value );

/// The time codes at which a copy of `stage` is written, ascending:
/// - the frames of `asked` when given;
/// - else every whole frame of the root layer's authored time range (the
///   start itself when the range holds no whole frame);
/// - else the union of the time samples of every attribute of the composed
///   stage (value clips, layer offsets and prototypes included), which is
///   where a shot layer that only references its animation keeps it;
/// - else time code 0.
/// A range (asked or authored) of more than `g_maxFramesToWrite` frames is
/// refused with a `Tamrel::InvalidArgumentException` naming the range and
/// its count, rather than cut short: a copy must never hold less time than
/// its source without saying so.
std::vector<double> timeCodesToWrite( const PXR_NS::UsdStagePtr &stage,
                                      const std::optional<FrameRange> &asked = std::nullopt );

/// The union of the time samples of every attribute of the composed stage,
/// ascending: the prims a default traversal visits and those of every
/// instancing prototype.
std::vector<double> composedTimeSamples( const PXR_NS::UsdStagePtr &stage );

} // namespace TimeCodeAlgo

} // namespace TamrelUSD

#endif // TAMRELUSD_TIMECODEALGO_H
