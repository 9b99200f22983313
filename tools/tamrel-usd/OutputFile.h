#ifndef TAMRELUSDTOOL_OUTPUTFILE_H
#define TAMRELUSDTOOL_OUTPUTFILE_H

#include <string>

namespace TamrelUSDTool
{

/// A file written under a temporary name beside its final one and renamed
/// into place only when complete, so that a failed write leaves neither a
/// partial file nor a damaged old one. The temporary name ends with the
/// same extension, so that writers that choose a format by extension write
/// the right one.
class OutputFile
{
  public:
    /// Checks that `target` can be written: its directory exists, it is not
    /// a directory, and it does not exist unless `replace` is set. Throws
    /// `Failure` otherwise.
    OutputFile( const std::string &target, bool replace );
    /// Removes the temporary file unless `commit` succeeded.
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
    std::string m_temporary;
    bool m_committed = false;
};

} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_OUTPUTFILE_H
