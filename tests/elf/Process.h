#ifndef TAMRELUSD_TESTS_ELF_PROCESS_H
#define TAMRELUSD_TESTS_ELF_PROCESS_H

// Running a program with exactly the environment and working directory a
// test gives it.

#include <filesystem>
#include <string>
#include <vector>

namespace ElfTest
{

/// What one run of a program gave.
struct RunResult
{
    /// The exit status, or 128 + the signal that ended it.
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs `program` with `args` in `workingDir`, with `environment`
/// ("NAME=value" entries) as its whole environment and an empty standard
/// input, and waits for it.
RunResult run( const std::filesystem::path &program, const std::vector<std::string> &args,
               const std::filesystem::path &workingDir, const std::vector<std::string> &environment = {} );

} // namespace ElfTest

#endif // TAMRELUSD_TESTS_ELF_PROCESS_H
