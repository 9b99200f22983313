#ifndef TAMRELUSDTOOL_DIAGNOSTICS_H
#define TAMRELUSDTOOL_DIAGNOSTICS_H

#include <string>
#include <vector>

namespace TamrelUSDTool
{
namespace Diagnostics
{

/// Routes the host's messages and USD's diagnostics to standard error, one
/// line each, prefixed with the program name and the message's context.
/// USD's status messages are dropped, and the addresses in memory USD's texts
/// name stages and anonymous layers by are left out. Call once, before any
/// file is opened.
void install();

/// Collects the errors (host messages of level Error and USD errors) raised
/// while it lives, instead of printing them, so that the operation that
/// raised them can report them as the reason it failed. Errors still held
/// when the capture ends are printed. Captures nest; errors go to the
/// innermost one.
class ErrorCapture
{
  public:
    ErrorCapture();
    ~ErrorCapture();
    ErrorCapture( const ErrorCapture & ) = delete;
    ErrorCapture &operator=( const ErrorCapture & ) = delete;

    bool empty() const;
    /// The first error, with the count of the others: "text (and 2 more
    /// errors)". Empty when there is none.
    std::string summary() const;
    /// Forgets the errors collected so far (they have been reported).
    void dismiss();

    /// Called by the message routing.
    void add( const std::string &text );

  private:
    std::vector<std::string> m_errors;
    ErrorCapture *m_outer;
};

/// While set, each message first clears the terminal line, on which a
/// progress bar is being drawn.
void setClearLine( bool clear );

/// Prints a warning of the tool itself.
void warning( const std::string &text );

} // namespace Diagnostics
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_DIAGNOSTICS_H
