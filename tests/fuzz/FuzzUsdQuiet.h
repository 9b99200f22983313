#ifndef TAMREL_FUZZUSDQUIET_H
#define TAMREL_FUZZUSDQUIET_H

// Keeps USD's diagnostics of fuzzed input off the terminal: warnings and
// status messages go to a delegate that drops them (a registered delegate
// replaces USD's own printing), and errors are collected by an error mark
// per input and cleared. A fatal error still ends the run, as it should.
// The host's messages are silenced too.

#include "FuzzSceneWalk.h"

#include "Tamrel/Message.h"

#include <pxr/base/tf/diagnosticMgr.h>
#include <pxr/base/tf/error.h>
#include <pxr/base/tf/status.h>
#include <pxr/base/tf/warning.h>

#include <memory>

namespace FuzzUsdQuiet
{

class Delegate : public PXR_NS::TfDiagnosticMgr::Delegate
{
  public:
    void IssueError( const PXR_NS::TfError & ) override {}
    void IssueFatalError( const PXR_NS::TfCallContext &, const std::string & ) override {}
    void IssueStatus( const PXR_NS::TfStatus & ) override {}
    void IssueWarning( const PXR_NS::TfWarning & ) override {}
};

// Installs both once; call at the start of every input.
inline void install()
{
    static const bool g_installed = []
    {
        Tamrel::MessageHandler::setCurrent( std::make_shared<FuzzSceneWalk::QuietHandler>() );
        // Never destroyed: USD may still report from its own threads while
        // the process ends.
        static Delegate *const g_delegate = new Delegate;
        PXR_NS::TfDiagnosticMgr::GetInstance().AddDelegate( g_delegate );
        return true;
    }();
    (void)g_installed;
}

} // namespace FuzzUsdQuiet

#endif // TAMREL_FUZZUSDQUIET_H
