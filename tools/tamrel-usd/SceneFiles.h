#ifndef TAMRELUSDTOOL_SCENEFILES_H
#define TAMRELUSDTOOL_SCENEFILES_H

#include "TamrelScene/SceneInterface.h"

#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/stage.h>

#include <functional>
#include <string>
#include <vector>

namespace TamrelUSDTool
{
namespace SceneFiles
{

/// How a USD stage is opened: with a population mask, and with or without
/// its payloads, as USD's own tools offer.
struct StageOptions
{
    /// The prims the stage is limited to, with their ancestors and
    /// descendants; empty for the whole stage.
    std::vector<PXR_NS::SdfPath> mask;
    /// Payloads are left unloaded.
    bool unloaded = false;

    /// True when anything but a whole, loaded stage is asked for.
    bool limited() const { return !mask.empty() || unloaded; }
};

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
    /// The stage `root` reads, for a USD file; null otherwise.
    PXR_NS::UsdStageRefPtr stage;
};

/// The extension of a file name, with its dot and in lower case, as USD
/// matches extensions; empty without one. For a file inside a package
/// ("shot.usdz[set.usda]"), the packaged file's.
std::string extension( const std::string &fileName );

/// True for the extensions of USD files (".usd", ".usda", ".usdc", ".usdz").
bool isUsdExtension( const std::string &extension );

/// The registered extensions that support `mode`, as "a, b, c".
std::string extensionList( unsigned mode );

/// Throws `Failure` with a clear reason when `fileName` cannot be read:
/// missing, a directory, unreadable (for a file inside a package, the
/// package), without an extension or of one
/// `readable` (given it with its dot, in lower case) refuses ("unknown
/// `kind` type", with `known` as the list of readable ones), or empty.
void checkReadableFile( const std::string &fileName,
                        const std::function<bool( const std::string &extension )> &readable, const std::string &kind,
                        const std::string &known );

/// Throws `Failure` with a clear reason when `fileName` cannot be read as a
/// scene: missing, a directory, unreadable, empty, or of an extension
/// without a reading format.
void checkReadable( const std::string &fileName );

/// Parses a population mask given on the command line as USD's tools take
/// it: absolute prim paths separated by commas or spaces. Throws
/// `UsageError` for anything else.
std::vector<PXR_NS::SdfPath> parseMask( const std::string &text );

/// Opens `fileName` as a USD stage (scene caches too, through their layer)
/// as `options` say. Throws `Failure` with USD's reason when it cannot.
PXR_NS::UsdStageRefPtr openStage( const std::string &fileName, const StageOptions &options );

/// Opens a scene for reading: a USD file as a stage of its own, opened as
/// `options` say; other files through the host's scene registry, which take
/// no stage options. Throws `Failure` with the reason when that fails.
Source open( const std::string &fileName, const StageOptions &options = StageOptions() );

/// Parses a location path given on the command line: "/" or "/a/b"
/// (repeated or trailing slashes are ignored). Throws `UsageError` for a
/// path that does not start with "/".
TamrelScene::SceneInterface::Path parsePath( const std::string &text );

} // namespace SceneFiles
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_SCENEFILES_H
