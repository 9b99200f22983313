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
///
/// The directory is named ".NAME.tmp-HOST-PID-N" and held locked while the
/// run lives. A run killed outright (SIGKILL, a power cut) cannot remove
/// it, so each new `OutputFile` first removes, from the folder it writes
/// in, the directories of that pattern left by runs of this host whose
/// process is gone and whose lock nobody holds.
class OutputFile
{
  public:
    /// Checks that `target` can be written: its directory exists and is
    /// writable, it is not a directory, and it does not exist unless
    /// `replace` is set; then removes what runs that ended left in that
    /// directory and makes the temporary directory. Throws `Failure`
    /// otherwise.
    OutputFile( const std::string &target, bool replace );
    /// Removes the temporary directory with what is left in it: the file
    /// too unless `commit` moved it out.
    ~OutputFile();
    OutputFile( const OutputFile & ) = delete;
    OutputFile &operator=( const OutputFile & ) = delete;

    const std::string &target() const { return m_target; }
    /// Where to write; nothing is there yet.
    const std::string &temporaryPath() const { return m_temporary; }
    /// Moves the temporary file onto the target. Without `replace` the move
    /// never replaces a file, even one that another process made since the
    /// check at construction: that fails with "already exists". With it, a
    /// file replaced keeps its permissions and, where the system allows,
    /// its group; a new file has the permissions the umask gives. Throws
    /// `Failure` when there is no temporary file or the move fails.
    void commit();

  private:
    std::string m_target;
    bool m_replace;
    std::string m_directory;
    std::string m_temporary;
    // The temporary directory, open and locked for the life of the run:
    // how later runs tell that it is still in use.
    int m_lock = -1;
    int m_registration = -1;
};

} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_OUTPUTFILE_H
