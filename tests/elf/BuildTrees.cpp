/*
 * Lays out each tree and repeats the dynamic loader's lookup, so that a test can ask where a run
 * path leads. An entry first has its $ORIGIN replaced by the folder of the file that holds it; the
 * result is then judged on its own or joined with a library name and looked for on disk. The
 * roots, subfolders and ABI version come from the TAMREL_ELF_ macros.
 */
#include "BuildTrees.h"

#include <elf.h>

#include <stdexcept>

namespace ElfTest
{

std::filesystem::path Tree::bin() const
{
    return root / TAMREL_ELF_BINDIR;
}

std::filesystem::path Tree::lib() const
{
    return root / TAMREL_ELF_LIBDIR;
}

std::filesystem::path Tree::tool() const
{
    return bin() / "tamrel-usd";
}

std::vector<Tree> trees()
{
    // The build tree stays first: tests that need a single tree take front().
    return { { "build tree", TAMREL_ELF_BUILD_DIR }, { "install", TAMREL_ELF_INSTALL_DIR } };
}

std::vector<std::string> libraryNames()
{
    return { "Tamrel", "TamrelScene", "TamrelUSD" };
}

std::string sonameOf( const std::string &name )
{
    return "lib" + name + ".so." TAMREL_ELF_SOVERSION;
}

std::filesystem::path expandRunPathEntry( const std::string &entry, const std::filesystem::path &file )
{
    for( const std::string origin : { "$ORIGIN", "${ORIGIN}" } )
    {
        // The token counts only as a whole path component: for /t/bin/tool, $ORIGIN/../lib becomes
        // /t/bin/../lib, while $ORIGINAL/lib is returned unchanged.
        if( entry.compare( 0, origin.size(), origin ) == 0 &&
            ( entry.size() == origin.size() || entry[origin.size()] == '/' ) )
        {
            return file.parent_path().string() + entry.substr( origin.size() );
        }
    }
    return entry;
}

std::string runPathEntryFault( const std::string &entry, const std::filesystem::path &file )
{
    if( entry.empty() )
    {
        return "empty (the working directory)";
    }
    const std::filesystem::path dir = expandRunPathEntry( entry, file );
    if( !dir.is_absolute() )
    {
        return "relative (to the working directory)";
    }
    std::error_code error;
    if( !std::filesystem::is_directory( dir, error ) )
    {
        return "names no folder";
    }
    return std::string();
}

std::filesystem::path findThroughRunPath( const ElfFile &file, const std::string &name )
{
    // The loader reads DT_RPATH only when there is no DT_RUNPATH.
    const std::optional<std::string> &runPath = file.runPath ? file.runPath : file.rPath;
    if( !runPath )
    {
        return std::filesystem::path();
    }
    for( const std::string &entry : splitRunPath( *runPath ) )
    {
        const std::filesystem::path candidate = expandRunPathEntry( entry, file.path ) / name;
        std::error_code error;
        // An empty entry is skipped because its candidate would be the bare name, looked up in the
        // working directory.
        if( !entry.empty() && std::filesystem::exists( candidate, error ) )
        {
            return candidate;
        }
    }
    return std::filesystem::path();
}

std::vector<ElfFile> linkedFilesBelow( const std::filesystem::path &dir, std::vector<std::string> &faults )
{
    std::vector<ElfFile> files;
    for( const std::filesystem::path &path : elfFilesBelow( dir ) )
    {
        try
        {
            ElfFile file = readElf( path );
            // Relocatable objects carry the ELF magic too; the type test drops them.
            if( file.dynamic && ( file.type == ET_EXEC || file.type == ET_DYN ) )
            {
                files.push_back( std::move( file ) );
            }
        }
        catch( const std::exception &e )
        {
            // A file that cannot be read is recorded and the loop goes on with the next one.
            faults.push_back( e.what() );
        }
    }
    return files;
}

} // namespace ElfTest
