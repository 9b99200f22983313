#ifndef TAMRELUSDTOOL_LAYERS_H
#define TAMRELUSDTOOL_LAYERS_H

#include "SceneFiles.h"

#include <ostream>
#include <string>

namespace TamrelUSDTool
{
namespace Layers
{

/// Opens `input` as a USD layer and exports it to `output`, in the format of
/// `output`'s extension. An existing `output` is replaced only with
/// `replace`, and only once the export succeeded.
void exportLayer( const std::string &input, const std::string &output, bool replace );

struct TextOptions
{
    /// The composed stage, flattened into one layer, rather than the file's
    /// own layer.
    bool flatten = false;
    /// How the stage is opened when flattened.
    SceneFiles::StageOptions stage;
};

/// Prints the layer of `fileName` as USD text, or with `options.flatten` the
/// stage it is the root layer of, flattened, as `usdcat` and `usdcat
/// --flatten` print them. Nothing is printed when that fails.
void printText( const std::string &fileName, const TextOptions &options, std::ostream &out );

/// Prints the prim hierarchy of the layer, one prim spec a line indented by
/// depth with its type name, and under each prim its attributes with the
/// host data type their values convert to, their size and their number of
/// time samples.
void printPrims( const std::string &fileName, std::ostream &out );

} // namespace Layers
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_LAYERS_H
