#ifndef TAMRELUSDTOOL_TEXT_H
#define TAMRELUSDTOOL_TEXT_H

#include <string>

namespace TamrelUSDTool
{
namespace Text
{

/// `text` between double quotes, as file names and paths are shown in
/// messages.
inline std::string quoted( const std::string &text )
{
    return "\"" + text + "\"";
}

} // namespace Text
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_TEXT_H
