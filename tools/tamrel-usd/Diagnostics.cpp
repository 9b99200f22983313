/*
 * Sends host messages and USD diagnostics to standard error, or holds errors back while an
 * `ErrorCapture` exists. Errors and warnings pass through `report`, which tidies the text, takes
 * the lock, and then either prints or adds to the innermost capture. Captures form a stack linked
 * through `m_outer` with `g_capture` on top, so they must be destroyed in reverse order of
 * construction. The stack is shared by all threads, so a capture also receives errors reported by
 * others.
 */
#include "Diagnostics.h"

#include "Tamrel/Message.h"

#include <pxr/base/tf/diagnosticMgr.h>
#include <pxr/base/tf/error.h>
#include <pxr/base/tf/status.h>
#include <pxr/base/tf/warning.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <regex>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSDTool;

namespace
{

// Guards the capture stack and standard error: USD may report from its
// worker threads.
std::mutex g_mutex;
// The innermost live capture, or null when errors print at once. Not owned.
Diagnostics::ErrorCapture *g_capture = nullptr;
bool g_clearLine = false;

// The caller must hold `g_mutex`. The escape sequence returns to the start of the terminal line
// and erases it, so unfinished text there does not mix with the message.
void printLine( const std::string &line )
{
    std::cerr << ( g_clearLine ? "\r\033[K" : "" ) << "tamrel-usd: " << line << "\n";
}

// USD names stages and anonymous layers by their addresses in memory
// ("... on stage @shot.usda@ <0x55d0c8a3c4e0>", "anon:0x55d0c8a3c4e0:..."),
// which say nothing to a user and make messages differ from run to run.
std::string withoutAddresses( std::string text )
{
    if( text.find( "0x" ) == std::string::npos )
    {
        return text;
    }
    static const std::regex g_bracketed( " ?<0x[0-9a-fA-F]+>" );
    static const std::regex g_anonymous( "anon:0x[0-9a-fA-F]+:" );
    static const std::regex g_bare( "\\b0x[0-9a-fA-F]{6,}\\b ?" );
    // The order matters: the bare pattern run first would leave "<>" from a bracketed address and
    // "anon::" from a layer name. It needs six digits or more, so a short value such as 0x1F
    // stays.
    text = std::regex_replace( text, g_bracketed, "" );
    text = std::regex_replace( text, g_anonymous, "anon:" );
    return std::regex_replace( text, g_bare, "" );
}

void report( bool isError, std::string text )
{
    // USD ends some texts with a newline; each report is one line here.
    while( !text.empty() && ( text.back() == '\n' || text.back() == ' ' ) )
    {
        text.pop_back();
    }
    text = withoutAddresses( std::move( text ) );
    std::lock_guard<std::mutex> lock( g_mutex );
    // Warnings are never captured; they print immediately.
    if( isError && g_capture )
    {
        g_capture->add( text );
        return;
    }
    printLine( ( isError ? "error: " : "warning: " ) + text );
}

std::string withContext( const std::string &context, const std::string &text )
{
    return context.empty() ? text : context + ": " + text;
}

class HostMessages : public Tamrel::MessageHandler
{
  public:
    void handle( Tamrel::MessageLevel level, const std::string &context, const std::string &text ) override
    {
        switch( level )
        {
        case Tamrel::MessageLevel::Error:
            report( true, withContext( context, text ) );
            break;
        case Tamrel::MessageLevel::Warning:
            report( false, withContext( context, text ) );
            break;
        case Tamrel::MessageLevel::Info:
        {
            // `printLine` needs the lock held. The other cases must not take it, because `report`
            // locks the same non-recursive mutex.
            std::lock_guard<std::mutex> lock( g_mutex );
            printLine( withoutAddresses( withContext( context, text ) ) );
            break;
        }
        case Tamrel::MessageLevel::Debug:
            break;
        }
    }
};

class USDDiagnostics : public TfDiagnosticMgr::Delegate
{
  public:
    void IssueError( const TfError &err ) override { report( true, "USD: " + err.GetCommentary() ); }
    // Printed directly, past any capture: USD ends the process after a fatal error, so a capture
    // might never get to show it.
    void IssueFatalError( const TfCallContext &, const std::string &msg ) override
    {
        std::lock_guard<std::mutex> lock( g_mutex );
        printLine( "fatal USD error: " + msg );
    }
    void IssueStatus( const TfStatus & ) override {}
    void IssueWarning( const TfWarning &warning ) override { report( false, "USD: " + warning.GetCommentary() ); }
};

} // namespace

void Diagnostics::install()
{
    // A second delegate would report every USD diagnostic twice, so repeated calls do nothing.
    static std::once_flag g_once;
    std::call_once( g_once,
                    []
                    {
                        Tamrel::MessageHandler::setCurrent( std::make_shared<HostMessages>() );
                        // Lives until the process ends: USD may report while
                        // static objects are destroyed.
                        TfDiagnosticMgr::GetInstance().AddDelegate( new USDDiagnostics );
                    } );
}

Diagnostics::ErrorCapture::ErrorCapture()
{
    std::lock_guard<std::mutex> lock( g_mutex );
    m_outer = g_capture;
    g_capture = this;
}

// Errors not dismissed move to the enclosing capture, or are printed if there is none. The lock is
// held throughout, which is why this uses `add` and `printLine` rather than `report`.
Diagnostics::ErrorCapture::~ErrorCapture()
{
    std::lock_guard<std::mutex> lock( g_mutex );
    g_capture = m_outer;
    for( const std::string &error : m_errors )
    {
        if( m_outer )
        {
            m_outer->add( error );
        }
        else
        {
            printLine( "error: " + error );
        }
    }
}

bool Diagnostics::ErrorCapture::empty() const
{
    std::lock_guard<std::mutex> lock( g_mutex );
    return m_errors.empty();
}

// Gives the first error and a count of the rest: three errors yield "first (and 2 more errors)".
// The errors stay stored, so without `dismiss` the destructor still passes them on.
std::string Diagnostics::ErrorCapture::summary() const
{
    std::lock_guard<std::mutex> lock( g_mutex );
    if( m_errors.empty() )
    {
        return std::string();
    }
    std::string result = m_errors.front();
    if( m_errors.size() == 2 )
    {
        result += " (and 1 more error)";
    }
    else if( m_errors.size() > 2 )
    {
        result += " (and " + std::to_string( m_errors.size() - 1 ) + " more errors)";
    }
    return result;
}

void Diagnostics::ErrorCapture::dismiss()
{
    std::lock_guard<std::mutex> lock( g_mutex );
    m_errors.clear();
}

// The caller must already hold `g_mutex`; locking it here would deadlock.
void Diagnostics::ErrorCapture::add( const std::string &text )
{
    m_errors.push_back( text );
}

void Diagnostics::setClearLine( bool clear )
{
    std::lock_guard<std::mutex> lock( g_mutex );
    g_clearLine = clear;
}

void Diagnostics::warning( const std::string &text )
{
    report( false, text );
}
