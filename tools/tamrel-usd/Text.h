#ifndef TAMRELUSDTOOL_TEXT_H
#define TAMRELUSDTOOL_TEXT_H

#include <cstddef>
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

/// The length in bytes (1 to 4) of the well-formed UTF-8 character that
/// starts at `at`, or 0 when the byte there starts none (a byte of a
/// broken, overlong or surrogate sequence, or one past the end).
std::size_t characterLength( const std::string &text, std::size_t at );

/// The code point of the well-formed character of `length` bytes at `at`.
char32_t codePoint( const std::string &text, std::size_t at, std::size_t length );

/// `text` as it may reach a terminal, escaped as `ls -b` escapes file
/// names: the backslash as "\\", the C escapes "\a", "\b", "\t", "\n",
/// "\v", "\f" and "\r", and every other byte that is no printable
/// character as "\xHH": the other control characters (ESC is "\x1b"), DEL,
/// the C1 controls (U+009B is "\xc2\x9b") and bytes that are not UTF-8.
/// Printable UTF-8 ("café") stays as it is. Names with escape sequences or
/// newlines can then neither set a terminal's title or colours nor pass for
/// other lines, and the escaped text gives back the bytes.
std::string printable( const std::string &text );

} // namespace Text
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_TEXT_H
