#ifndef TAMRELUSDTOOL_INSPECT_H
#define TAMRELUSDTOOL_INSPECT_H

#include "SceneFiles.h"

#include <optional>
#include <ostream>
#include <string>

namespace TamrelUSDTool
{
namespace Inspect
{

struct ListOptions
{
    std::string file;
    /// Deepest level listed, the root being level 0; negative for all.
    int depth = -1;
    /// Printed as it is on a line of its own once the file is open, before
    /// its locations (several files are being listed); nothing when empty.
    /// A file name in it must already be escaped (`Text::printable`).
    std::string heading;
    SceneFiles::StageOptions stage;
};

/// Prints one line per location, indented by depth, with the type name of
/// the location's object when it has one.
void list( const ListOptions &options, std::ostream &out );

struct DumpOptions
{
    std::string file;
    /// The time to read at, in seconds.
    double time = 0.0;
    /// The time to read at as a frame (a time code of USD, a frame of a
    /// scene cache's rate); used instead of `time` when given.
    std::optional<double> frame;
    /// The location to start from; empty for the root.
    std::string path;
    /// Arrays in full rather than as counts.
    bool values = false;
    SceneFiles::StageOptions stage;
};

/// Prints the scene as a JSON document. The document is written only once
/// every location was read: a failure prints nothing.
void dump( const DumpOptions &options, std::ostream &out );

} // namespace Inspect
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_INSPECT_H
