#ifndef TAMRELUSD_TESTS_TOOL_TOOLRUNNER_H
#define TAMRELUSD_TESTS_TOOL_TOOLRUNNER_H

#include <string>
#include <vector>

namespace ToolTest
{

/// What one run of the tool gave.
struct ToolResult
{
    int status = -1;
    std::string out;
    std::string err;
    /// The peak resident memory of the run, in kilobytes.
    long maxResidentKb = 0;
};

/// Runs the built tamrel-usd with `args`, standard input empty, and waits
/// for it.
ToolResult runTool( const std::vector<std::string> &args );

/// A directory of its own, removed with everything in it.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir( const TempDir & ) = delete;
    TempDir &operator=( const TempDir & ) = delete;

    std::string file( const std::string &name ) const;
    const std::string &path() const { return m_path; }
    /// The names of the entries, sorted.
    std::vector<std::string> entries() const;

  private:
    std::string m_path;
};

std::string readFile( const std::string &fileName );
void writeFile( const std::string &fileName, const std::string &contents );

} // namespace ToolTest

#endif // TAMRELUSD_TESTS_TOOL_TOOLRUNNER_H
