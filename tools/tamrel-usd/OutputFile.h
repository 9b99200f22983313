#ifndef TAMRELUSDTOOL_OUTPUTFILE_H
#define TAMRELUSDTOOL_OUTPUTFILE_H

#include <string>

namespace TamrelUSDTool
{

/// A file written in a temporary directory of its own beside its final
/// place and renamed into place only when complete, so that a failed or
/// interrupted write leaves neither a partial file nor a damaged old one.
/// The file there has the final name, so that writers that choose a format
/// by extension write the right one; the directory also catches the
/// temporary files writers make beside the file they write (USD does), and
/// is removed with them when a signal ends the run (`Interrupts`).
class OutputFile
{
  public:
    /// Checks that `target` can be written: its directory exists and is
    /// writable, it is not a directory, and it does not exist unless
    /// `replace` is set; then makes the temporary directory. Throws
    /// `Failure` otherwise.
    OutputFile( const std::string &target, bool replace );
    /// Removes the temporary directory with what is left in it: the file
    /// too unless `commit` moved it out.
    ~OutputFile();
    OutputFile( const OutputFile & ) = delete;
    OutputFile &operator=( const OutputFile & ) = delete;

    const std::string &target() const { return m_target; }
    /// Where to write; nothing is there yet.
    const std::string &temporaryPath() const { return m_temporary; }
    /// Renames the temporary file onto the target. Throws `Failure` when
    /// there is no temporary file or the rename fails.
    void commit();

  private:
    std::string m_target;
    std::string m_directory;
    std::string m_temporary;
    int m_registration = -1;
};

} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_OUTPUTFILE_H
