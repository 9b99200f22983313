/*
 * Turns messages from Tamrel and from USD into single prefixed lines on standard error, or holds
 * them back for the code that asked for them. A message passes through `reportText`, which cleans
 * its text and looks for a deferral on the calling thread; without one it goes under `g_mutex` to
 * `reportLocked`, which gives errors to the innermost capture and prints the rest. Captures are
 * shared by all threads, deferrals belong to one thread, and both nest by remembering the one they
 * replaced, so they must end in reverse order of creation.
 */
#include "Diagnostics.h"

#include "Text.h"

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
// The innermost capture, null when there is none. It also receives errors raised on threads other
// than the one that made it.
Diagnostics::ErrorCapture *g_capture = nullptr;
// The texts a capture keeps; the others are counted.
constexpr std::size_t g_keptErrors = 16;
bool g_clearLine = false;
// The messages of the calling thread's innermost deferral.
thread_local std::vector<Diagnostics::Message> *t_deferred = nullptr;

// Messages quote names and texts from the files read, which must reach a
// terminal as text, not as control sequences or extra lines.
void printLine( const std::string &line )
{
    // The caller holds `g_mutex`. The clearing sequence stays outside `Text::printable` because it
    // has to reach the terminal as a control sequence.
    std::cerr << ( g_clearLine ? "\r\033[K" : "" ) << "tamrel-usd: " << Text::printable( line ) << "\n";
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
    // The order matters: the bare pattern run first would leave "<>" of a bracketed address and
    // turn "anon:0x55d0c8a3c4e0:shot" into "anon::shot" instead of "anon:shot".
    static const std::regex g_bracketed( " ?<0x[0-9a-fA-F]+>" );
    static const std::regex g_anonymous( "anon:0x[0-9a-fA-F]+:" );
    // At least six digits, so that a short number such as 0x1F in a message is kept.
    static const std::regex g_bare( "\\b0x[0-9a-fA-F]{6,}\\b ?" );
    text = std::regex_replace( text, g_bracketed, "" );
    text = std::regex_replace( text, g_anonymous, "anon:" );
    return std::regex_replace( text, g_bare, "" );
}

// Reports a message whose text is final; `g_mutex` held.
void reportLocked( const Diagnostics::Message &message )
{
    switch( message.kind )
    {
    case Diagnostics::Message::Error:
        if( g_capture )
        {
            g_capture->add( message.text );
            return;
        }
        printLine( "error: " + message.text );
        break;
    case Diagnostics::Message::Warning:
        printLine( "warning: " + message.text );
        break;
    case Diagnostics::Message::Info:
        printLine( message.text );
        break;
    }
}

void reportText( Diagnostics::Message::Kind kind, std::string text )
{
    // USD ends some texts with a newline; each report is one line here.
    while( kind != Diagnostics::Message::Info && !text.empty() && ( text.back() == '\n' || text.back() == ' ' ) )
    {
        text.pop_back();
    }
    // Cleaned before it is queued, so a deferred text is final and `report` can pass it on as it
    // is. This also keeps the regular expressions outside the lock.
    Diagnostics::Message message{ kind, withoutAddresses( std::move( text ) ) };
    if( t_deferred )
    {
        t_deferred->push_back( std::move( message ) );
        return;
    }
    std::lock_guard<std::mutex> lock( g_mutex );
    reportLocked( message );
}

void reportText( bool isError, std::string text )
{
    reportText( isError ? Diagnostics::Message::Error : Diagnostics::Message::Warning, std::move( text ) );
}

std::string withContext( const std::string &context, const std::string &text )
{
    return context.empty() ? text : context + ": " + text;
}

// Debug messages are dropped; the other levels go on with their context in front.
class HostMessages : public Tamrel::MessageHandler
{
  public:
    void handle( Tamrel::MessageLevel level, const std::string &context, const std::string &text ) override
    {
        switch( level )
        {
        case Tamrel::MessageLevel::Error:
            reportText( true, withContext( context, text ) );
            break;
        case Tamrel::MessageLevel::Warning:
            reportText( false, withContext( context, text ) );
            break;
        case Tamrel::MessageLevel::Info:
            reportText( Diagnostics::Message::Info, withContext( context, text ) );
            break;
        case Tamrel::MessageLevel::Debug:
            break;
        }
    }
};

class USDDiagnostics : public TfDiagnosticMgr::Delegate
{
  public:
    void IssueError( const TfError &err ) override { reportText( true, "USD: " + err.GetCommentary() ); }
    void IssueFatalError( const TfCallContext &, const std::string &msg ) override
    {
        // Printed at once, past any deferral or capture, since the process may not live to report
        // what they hold.
        std::lock_guard<std::mutex> lock( g_mutex );
        printLine( "fatal USD error: " + msg );
    }
    void IssueStatus( const TfStatus & ) override {}
    void IssueWarning( const TfWarning &warning ) override { reportText( false, "USD: " + warning.GetCommentary() ); }
};

} // namespace

// Further calls do nothing: a second delegate would report each USD diagnostic twice.
void Diagnostics::install()
{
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

Diagnostics::ErrorCapture::~ErrorCapture()
{
    // Takes itself off the stack, then passes its errors outwards through `add` and `printLine`
    // directly: `reportText` would lock `g_mutex` again, which is not recursive.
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
    // With 20 errors raised, 16 texts are kept and 4 are only counted.
    const std::size_t unkept = m_count - m_errors.size();
    if( unkept && m_outer )
    {
        m_outer->addUnkept( unkept );
    }
    else if( unkept )
    {
        printLine( "error: ... and " + std::to_string( unkept ) + " more errors" );
    }
}

bool Diagnostics::ErrorCapture::empty() const
{
    std::lock_guard<std::mutex> lock( g_mutex );
    return m_count == 0;
}

std::string Diagnostics::ErrorCapture::summary() const
{
    std::lock_guard<std::mutex> lock( g_mutex );
    if( m_errors.empty() )
    {
        return std::string();
    }
    // The count comes from `m_count`, not from the texts kept: 20 errors read "(and 19 more
    // errors)".
    std::string result = m_errors.front();
    if( m_count == 2 )
    {
        result += " (and 1 more error)";
    }
    else if( m_count > 2 )
    {
        result += " (and " + std::to_string( m_count - 1 ) + " more errors)";
    }
    return result;
}

void Diagnostics::ErrorCapture::dismiss()
{
    // Both are reset together, as the destructor subtracts one from the other; it then has nothing
    // left to print.
    std::lock_guard<std::mutex> lock( g_mutex );
    m_errors.clear();
    m_count = 0;
}

// Takes no lock: `reportLocked` and the destructor of a nested capture call it with `g_mutex`
// held.
void Diagnostics::ErrorCapture::add( const std::string &text )
{
    if( m_errors.size() < g_keptErrors )
    {
        m_errors.push_back( text );
    }
    ++m_count;
}

void Diagnostics::ErrorCapture::addUnkept( std::size_t count )
{
    m_count += count;
}

// Needs no lock, as the pointer is thread-local; for the same reason the deferral must end on the
// thread that made it. `messages` must outlive it.
Diagnostics::Deferred::Deferred( std::vector<Message> &messages ) : m_outer( t_deferred )
{
    t_deferred = &messages;
}

Diagnostics::Deferred::~Deferred()
{
    t_deferred = m_outer;
}

void Diagnostics::report( const std::vector<Message> &messages )
{
    if( messages.empty() )
    {
        return;
    }
    // Inside another deferral the messages join that one's list, after those already there.
    if( t_deferred )
    {
        t_deferred->insert( t_deferred->end(), messages.begin(), messages.end() );
        return;
    }
    // Held for the whole batch, so that lines from other threads do not fall between its messages.
    std::lock_guard<std::mutex> lock( g_mutex );
    for( const Message &message : messages )
    {
        reportLocked( message );
    }
}

void Diagnostics::setClearLine( bool clear )
{
    std::lock_guard<std::mutex> lock( g_mutex );
    g_clearLine = clear;
}

void Diagnostics::warning( const std::string &text )
{
    reportText( false, text );
}
