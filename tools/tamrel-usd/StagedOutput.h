#ifndef TAMRELUSDTOOL_STAGEDOUTPUT_H
#define TAMRELUSDTOOL_STAGEDOUTPUT_H

#include <cstdio>
#include <ostream>
#include <string>

namespace TamrelUSDTool
{

/// Text that goes out only once it is complete, so that a command failing
/// half way prints nothing but its error. Small texts are held in memory;
/// beyond 16 MB they go on to a temporary file in $TMPDIR (else /tmp) that
/// has no name (it disappears with the process, however it ends), so that
/// no output is too large to stage.
class StagedOutput
{
  public:
    StagedOutput() = default;
    ~StagedOutput();
    StagedOutput( const StagedOutput & ) = delete;
    StagedOutput &operator=( const StagedOutput & ) = delete;

    /// Adds `text` to what will be written. Throws `Failure` when the
    /// temporary file cannot take it.
    void append( const std::string &text );
    /// Writes everything staged to `out` and forgets it. Throws `Failure`
    /// when the temporary file cannot be read back.
    void writeTo( std::ostream &out );

  private:
    void spill();

    std::string m_buffer;
    std::FILE *m_file = nullptr;
};

} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_STAGEDOUTPUT_H
