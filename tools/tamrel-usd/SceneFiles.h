#ifndef TAMRELUSDTOOL_SCENEFILES_H
#define TAMRELUSDTOOL_SCENEFILES_H

#include "TamrelScene/SceneInterface.h"

#include <functional>
#include <string>
#include <vector>

namespace TamrelUSDTool
{
namespace SceneFiles
{

/// A scene opened for reading, with what the tool needs to know of its
/// timing.
struct Source
{
    TamrelScene::ConstSceneInterfacePtr root;
    /// USD's time codes per second, or the scene cache's frame rate.
    double framesPerSecond = 24.0;
    /// True when the scene says at which times its values are stored
    /// (`TamrelScene::SampledSceneInterface`).
    bool sampled = false;
    /// For a scene that is not sampled, the times to read when none are
    /// asked for: for USD, every whole frame of the stage's time range (in
    /// seconds), or 0 without a range.
    std::vector<double> defaultTimes;
    /// True for a USD stage.
    bool usd = false;
};

/// The extension of a file name, with its dot; empty without one.
std::string extension( const std::string &fileName );

/// The registered extensions that support `mode`, as "a, b, c".
std::string extensionList( unsigned mode );

/// Throws `Failure` with a clear reason when `fileName` cannot be read:
/// missing, a directory, unreadable, without an extension or of one
/// `readable` (given it with its dot) refuses ("unknown `kind` type", with
/// `known` as the list of readable ones), or empty.
void checkReadableFile( const std::string &fileName,
                        const std::function<bool( const std::string &extension )> &readable, const std::string &kind,
                        const std::string &known );

/// Throws `Failure` with a clear reason when `fileName` cannot be read as a
/// scene: missing, a directory, unreadable, empty, or of an extension
/// without a reading format.
void checkReadable( const std::string &fileName );

/// Opens a scene for reading through the host's scene registry; throws
/// `Failure` with the reason when that fails.
Source open( const std::string &fileName );

/// Parses a location path given on the command line: "/" or "/a/b"
/// (repeated or trailing slashes are ignored). Throws `UsageError` for a
/// path that does not start with "/".
TamrelScene::SceneInterface::Path parsePath( const std::string &text );

} // namespace SceneFiles
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_SCENEFILES_H
