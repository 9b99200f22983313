#ifndef TAMRELUSDTOOL_DIAGNOSTICS_H
#define TAMRELUSDTOOL_DIAGNOSTICS_H

#include <cstddef>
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
    /// Called by the message routing for errors beyond those kept.
    void addUnkept( std::size_t count );

  private:
    // The first errors only: a write that fails can post one per value
    // (a million for a large file), and their texts would fill memory.
    std::vector<std::string> m_errors;
    std::size_t m_count = 0;
    ErrorCapture *m_outer;
};

/// A message raised and not yet reported.
struct Message
{
    enum Kind
    {
        Error,
        Warning,
        Info,
    };
    Kind kind;
    std::string text;
};

/// Keeps the messages raised on the calling thread while it lives in
/// `messages`, in order, instead of reporting them: work done ahead on
/// other threads is reported by `report` when its results are used, in the
/// order a serial run would have raised them. Deferrals nest per thread.
class Deferred
{
  public:
    explicit Deferred( std::vector<Message> &messages );
    ~Deferred();
    Deferred( const Deferred & ) = delete;
    Deferred &operator=( const Deferred & ) = delete;

  private:
    std::vector<Message> *m_outer;
};

/// Reports messages deferred before, as they would have been reported when
/// raised: errors to the innermost capture, the others to standard error.
void report( const std::vector<Message> &messages );

/// While set, each message first clears the terminal line, on which a
/// progress bar is being drawn.
void setClearLine( bool clear );

/// Prints a warning of the tool itself.
void warning( const std::string &text );

} // namespace Diagnostics
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_DIAGNOSTICS_H
