#ifndef TAMRELUSDTOOL_LAYERS_H
#define TAMRELUSDTOOL_LAYERS_H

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

/// Prints the layer of `fileName` as USD text.
void printText( const std::string &fileName, std::ostream &out );

/// Prints the prim hierarchy of the layer, one prim spec a line indented by
/// depth with its type name, and under each prim its attributes with the
/// host data type their values convert to, their size and their number of
/// time samples.
void printPrims( const std::string &fileName, std::ostream &out );

} // namespace Layers
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_LAYERS_H
