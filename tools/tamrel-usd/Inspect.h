#ifndef TAMRELUSDTOOL_INSPECT_H
#define TAMRELUSDTOOL_INSPECT_H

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
};

/// Prints one line per location, indented by depth, with the type name of
/// the location's object when it has one.
void list( const ListOptions &options, std::ostream &out );

struct DumpOptions
{
    std::string file;
    double time = 0.0;
    /// The location to start from; empty for the root.
    std::string path;
    /// Arrays in full rather than as counts.
    bool values = false;
};

/// Prints the scene as a JSON document, one location at a time.
void dump( const DumpOptions &options, std::ostream &out );

} // namespace Inspect
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_INSPECT_H
