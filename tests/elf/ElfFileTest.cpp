// The ELF reader the other tests rely on reads what binutils' readelf reads
// from the same files.

#include "ElfFile.h"
#include "BuildTrees.h"
#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

using namespace ElfTest;
using TestSupport::TempDir;

namespace
{

// The bracketed values of readelf's dynamic section lines with `tag`.
std::vector<std::string> readelfValues( const std::string &dynamic, const std::string &tag )
{
    std::vector<std::string> values;
    // Takes the text between square brackets on a line whose parenthesized tag matches in full:
    // "(NEEDED) Shared library: [libc.so.6]" gives "libc.so.6". The tag goes into the pattern
    // unescaped, so it has to be free of regex characters.
    const std::regex line( "\\(" + tag + "\\)[^\\[\\n]*\\[([^\\]\\n]*)\\]" );
    for( auto it = std::sregex_iterator( dynamic.begin(), dynamic.end(), line ); it != std::sregex_iterator(); ++it )
    {
        values.push_back( ( *it )[1] );
    }
    return values;
}

std::vector<std::string> present( const std::optional<std::string> &value )
{
    // An absent value becomes an empty list, which equals what readelfValues returns when no line
    // has the tag.
    return value ? std::vector<std::string>{ *value } : std::vector<std::string>{};
}

} // namespace

TEST( ElfFile, readsWhatReadelfReads )
{
    if( std::string( TAMREL_ELF_READELF ).empty() )
    {
        GTEST_SKIP() << "no readelf was found";
    }
    const Tree tree = trees().front();
    std::vector<std::filesystem::path> files{ tree.tool(), TAMREL_ELF_DECOY };
    for( const std::string &name : libraryNames() )
    {
        files.push_back( tree.lib() / sonameOf( name ) );
    }
    for( const std::filesystem::path &path : files )
    {
        SCOPED_TRACE( path.string() );
        // -d prints the dynamic section and -l the program headers; W keeps readelf from breaking
        // lines to fit 80 columns, which matters to patterns that match within one line.
        const RunResult dynamic = run( TAMREL_ELF_READELF, { "-dW", path.string() }, "/" );
        const RunResult segments = run( TAMREL_ELF_READELF, { "-lW", path.string() }, "/" );
        ASSERT_EQ( dynamic.status, 0 ) << dynamic.err;
        ASSERT_EQ( segments.status, 0 ) << segments.err;

        const ElfFile file = readElf( path );
        EXPECT_TRUE( file.dynamic );
        // Compares the order as well as the names, since the loader searches dependencies in that
        // order.
        EXPECT_EQ( file.needed, readelfValues( dynamic.out, "NEEDED" ) );
        EXPECT_EQ( present( file.runPath ), readelfValues( dynamic.out, "RUNPATH" ) );
        EXPECT_EQ( present( file.rPath ), readelfValues( dynamic.out, "RPATH" ) );
        EXPECT_EQ( present( file.soname ), readelfValues( dynamic.out, "SONAME" ) );
        // Both spellings are listed because an underscore is a word character: \bNOW\b does not
        // match inside BIND_NOW.
        EXPECT_EQ( file.bindNow,
                   std::regex_search( dynamic.out,
                                      std::regex( "\\((FLAGS|FLAGS_1|BIND_NOW)\\)[^\\n]*\\b(BIND_NOW|NOW)\\b" ) ) );
        EXPECT_EQ( file.pie, std::regex_search( dynamic.out, std::regex( "\\(FLAGS_1\\)[^\\n]*\\bPIE\\b" ) ) );
        EXPECT_EQ( file.relro, segments.out.find( "GNU_RELRO" ) != std::string::npos );
        EXPECT_EQ( file.interpreter, segments.out.find( "INTERP" ) != std::string::npos );
    }
}

TEST( ElfFile, reportsFilesItCannotRead )
{
    // A program cut short, as a half-written link would leave it.
    TempDir dir( "tamrel-elf-" );
    const Tree tree = trees().front();
    const std::uintmax_t size = std::filesystem::file_size( tree.tool() );
    // Each length stops the reader at a different stage. Four bytes hold just the magic, too few
    // for the identification bytes; 64 hold a 64-bit ELF header but not the program headers it
    // points to; half the file normally loses the section headers, which linkers put near the end.
    for( const std::uintmax_t keep : { std::uintmax_t( 4 ), std::uintmax_t( 64 ), size / 2 } )
    {
        SCOPED_TRACE( keep );
        const std::filesystem::path cut = dir.path() / "cut";
        // Every round starts again from the whole program, as the previous copy has been
        // shortened.
        std::filesystem::copy_file( tree.tool(), cut, std::filesystem::copy_options::overwrite_existing );
        std::filesystem::resize_file( cut, keep );
        // The magic survives every cut, so such a file still passes the filter of elfFilesBelow
        // and the fault has to come from readElf.
        EXPECT_TRUE( isElf( cut ) );
        EXPECT_THROW( readElf( cut ), std::runtime_error );
    }
}
