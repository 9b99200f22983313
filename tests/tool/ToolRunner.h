#ifndef TAMRELUSD_TESTS_TOOL_TOOLRUNNER_H
#define TAMRELUSD_TESTS_TOOL_TOOLRUNNER_H

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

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

/// Runs the built tamrel-usd as `runTool` does, in the working directory
/// `directory`.
ToolResult runToolIn( const std::string &directory, const std::vector<std::string> &args );

/// Runs `program` with `args` and this process's environment, with the
/// entries of `environment` ("NAME=value") added or replacing those of the
/// same name, standard input empty, and waits for it.
ToolResult runProgram( const std::string &program, const std::vector<std::string> &args,
                       const std::vector<std::string> &environment = {} );

/// Starts `program` with `args` and this process's environment, with the
/// entries of `environment` ("NAME=value") added or replacing those of the
/// same name; standard input is empty and standard output and error go to
/// `out` and `err` (/dev/null when negative). `inChild` runs in the child
/// before the program starts, where only async-signal-safe calls may be
/// made (setrlimit, signal). Returns the process id without waiting.
pid_t startProgram( const std::string &program, const std::vector<std::string> &args,
                    const std::vector<std::string> &environment = {}, int out = -1, int err = -1,
                    const std::function<void()> &inChild = {} );

/// The path of one of OpenUSD's command-line tools (usdcat, usdtree, ...) in
/// the install the build uses, or empty, with `reason` set, when that
/// install has none (a user's own may be built without them).
std::string usdProgram( const std::string &name, std::string &reason );

/// "PXR_PLUGINPATH_NAME=" the build tree's plug-in folder: how USD's own
/// programs, which do not link the library, find the scene-cache format.
std::string buildTreePluginPath();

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
