#ifndef TAMRELUSD_TESTS_ELF_ELFFILE_H
#define TAMRELUSD_TESTS_ELF_ELFFILE_H

// What the dynamic loader reads from an ELF file (its dependencies, run
// paths, soname, binding and relocation flags, imported symbols), read from
// the file's section and program headers, for the tests of how our programs
// and libraries are linked.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ElfTest
{

/// One ELF file as the dynamic loader sees it.
struct ElfFile
{
    std::filesystem::path path;
    /// ET_EXEC, ET_DYN, ET_REL, ...
    unsigned type = 0;
    /// True when the file has a dynamic section (is linked dynamically).
    bool dynamic = false;
    /// The DT_NEEDED entries, in order.
    std::vector<std::string> needed;
    /// DT_RUNPATH and DT_RPATH, when present.
    std::optional<std::string> runPath;
    std::optional<std::string> rPath;
    /// DT_SONAME, when present.
    std::optional<std::string> soname;
    /// A PT_INTERP header: the file is a program the kernel starts through
    /// the dynamic loader.
    bool interpreter = false;
    /// A PT_GNU_RELRO header: relocated data is made read-only after
    /// relocation.
    bool relro = false;
    /// DF_BIND_NOW or DF_1_NOW: every symbol is bound at load time, so the
    /// whole global offset table can be read-only.
    bool bindNow = false;
    /// DF_1_PIE: a position-independent executable.
    bool pie = false;
    /// The names of the undefined symbols of the dynamic symbol table.
    std::vector<std::string> imports;
    /// The x86 features (GNU_PROPERTY_X86_FEATURE_1_AND) every object the
    /// file was linked from was built with; 0 when it has none.
    unsigned x86Features = 0;
};

/// True when `path` is a regular file that starts with the ELF magic.
bool isElf( const std::filesystem::path &path );

/// Reads `path`. Throws std::runtime_error naming the file and the fault
/// when it is not a well-formed ELF file of this machine's byte order.
ElfFile readElf( const std::filesystem::path &path );

/// The entries of a run path, empty ones included: "a::b" has three.
std::vector<std::string> splitRunPath( const std::string &runPath );

/// Every regular ELF file below `dir` (symbolic links are not followed),
/// sorted.
std::vector<std::filesystem::path> elfFilesBelow( const std::filesystem::path &dir );

} // namespace ElfTest

#endif // TAMRELUSD_TESTS_ELF_ELFFILE_H
