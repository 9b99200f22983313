#ifndef TAMRELUSD_TESTS_ELF_BUILDTREES_H
#define TAMRELUSD_TESTS_ELF_BUILDTREES_H

// The two trees our programs and libraries run from (the build tree and an
// install of it made for these tests), and how the dynamic loader finds a
// library through a file's run path.

#include "ElfFile.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ElfTest
{

/// A tree of our programs and libraries, laid out as an install.
struct Tree
{
    std::string name;
    std::filesystem::path root;

    std::filesystem::path bin() const;
    std::filesystem::path lib() const;
    /// The command-line tool.
    std::filesystem::path tool() const;
};

/// The build tree and the install.
std::vector<Tree> trees();

/// Our shared libraries, by target name (Tamrel, ...).
std::vector<std::string> libraryNames();

/// The soname of the library `name`: lib<name>.so.<ABI version>.
std::string sonameOf( const std::string &name );

/// What is wrong with one entry of a run path of `file` ("empty", "relative"
/// or "names no folder"), or an empty string when nothing is.
std::string runPathEntryFault( const std::string &entry, const std::filesystem::path &file );

/// The folder one run-path entry names, $ORIGIN replaced by the folder of
/// `file`.
std::filesystem::path expandRunPathEntry( const std::string &entry, const std::filesystem::path &file );

/// The file the loader takes for the dependency `name` of `file` from the
/// file's own run path, or an empty path when no entry holds one.
std::filesystem::path findThroughRunPath( const ElfFile &file, const std::string &name );

/// The dynamically linked programs and shared libraries below `dir`, read;
/// a file that cannot be read adds its fault to `faults`.
std::vector<ElfFile> linkedFilesBelow( const std::filesystem::path &dir, std::vector<std::string> &faults );

} // namespace ElfTest

#endif // TAMRELUSD_TESTS_ELF_BUILDTREES_H
