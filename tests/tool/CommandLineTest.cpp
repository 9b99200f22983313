// The command line itself: help, version, exit statuses and messages of
// usage errors.
#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace ToolTest;

namespace
{

// Runs the tool with good and bad arguments and checks exit status, standard output and standard
// error together. Help and version requests must end with 0 and leave standard error empty; usage
// errors must end with 2, print one line on standard error and nothing on standard output. A table
// holds the usage errors, and separate tests cover file names that start with a dash and the order
// in which dump checks its arguments. Lines are counted by their line ends, so "a\nb" counts as
// one and a message without a final line end as none.
int countLines( const std::string &text )
{
    return static_cast<int>( std::count( text.begin(), text.end(), '\n' ) );
}

TEST( CommandLine, VersionNamesTheToolAndOpenUSD )
{
    for( const char *flag : { "--version", "-V" } )
    {
        const ToolResult r = runTool( { flag } );
        EXPECT_EQ( r.status, 0 ) << flag;
        // The whole line is compared, so a change of the tool's version or of the OpenUSD it is
        // built with has to be made here too.
        EXPECT_EQ( r.out, "tamrel-usd 0.1.0 (OpenUSD 24.08)\n" ) << flag;
        EXPECT_EQ( r.err, "" ) << flag;
    }
}

TEST( CommandLine, HelpOfEveryCommandGoesToStandardOutput )
{
    const ToolResult top = runTool( { "--help" } );
    EXPECT_EQ( top.status, 0 );
    for( const char *command : { "ls", "dump", "convert", "layer", "cat", "prims" } )
    {
        // The spaces around the name make it match as an entry of the command list: "cat" inside a
        // word like "location" does not count.
        EXPECT_NE( top.out.find( std::string( "  " ) + command + " " ), std::string::npos ) << command;
        const ToolResult r = runTool( { command, "--help" } );
        EXPECT_EQ( r.status, 0 ) << command;
        EXPECT_NE( r.out.find( std::string( "Usage: tamrel-usd " ) + command ), std::string::npos ) << r.out;
        EXPECT_EQ( r.err, "" ) << command;
    }
}

struct UsageCase
{
    // Without the program's name; an empty list runs the tool with no arguments at all.
    std::vector<std::string> args;
    // Expected in the one line of standard error.
    std::string message;
};

// Status 2 sets a wrong command line apart from a file that cannot be read, which gives 1. No case
// creates the files it names, so a command that looked for its input before checking its arguments
// would fail here.
TEST( CommandLine, UsageErrorsExitWithTwoAndOneLine )
{
    // Frame ranges include both ends: "0:1e9" with a step of 1 gives 1000000000 - 0 + 1 =
    // 1000000001 frames. A mask is split at commas, so of "/a,/b{v=x}" only the second part is
    // quoted as wrong. Negative values must be taken as values, not options: "--depth -1" reaches
    // the check of the depth, and in "--time -1 --forse" it is --forse that is reported. Entries
    // that end after the command's name, such as "tamrel-usd layer:", leave the rest of the
    // wording open.
    const std::vector<UsageCase> cases = {
        { {}, "tamrel-usd: no command given (see tamrel-usd --help)" },
        { { "bogus" }, "tamrel-usd: unknown command \"bogus\" (see tamrel-usd --help)" },
        { { "ls" }, "tamrel-usd ls: FILE is required (see tamrel-usd ls --help)" },
        { { "ls", "a.scc", "--depth", "-1" }, "--depth: takes a whole number of levels, 0 or more, not -1" },
        { { "ls", "a.scc", "--depth=-3" }, "--depth: takes a whole number of levels, 0 or more, not -3" },
        { { "ls", "a.scc", "--depth", "two" }, "--depth: takes a whole number of levels, 0 or more, not two" },
        { { "ls", "a.usda", "--mask", "world" }, "--mask takes absolute prim paths" },
        { { "ls", "a.usda", "--mask", "/a,/b{v=x}" }, "\"/b{v=x}\" is not one" },
        { { "dump", "a.usda", "--mask", "" }, "--mask names no prim" },
        { { "dump", "a.usda", "--time", "1", "--frame", "24" }, "--time excludes --frame" },
        { { "dump", "a.usda", "--frame", "nan" }, "a time must be a finite number, not nan" },
        { { "convert", "a.usda", "b.scc", "--frame", "x" }, "tamrel-usd convert: Could not convert: --frame = x" },
        { { "cat", "a.usda", "--mask", "/a" }, "--mask requires --flatten" },
        { { "cat", "a.usda", "--unloaded" }, "--unloaded requires --flatten" },
        { { "layer", "a.usda", "b.scc", "--mask", "/a" }, "tamrel-usd layer:" },
        { { "dump", "a.scc", "--time", "soon" }, "tamrel-usd dump:" },
        { { "dump", "a.scc", "--time", "nan" }, "a time must be a finite number, not nan" },
        { { "convert", "a.scc", "b.scc", "--time", "inf" }, "a time must be a finite number, not inf" },
        { { "dump", "a.scc", "--nonsense" }, "tamrel-usd dump:" },
        { { "convert", "a.scc" }, "tamrel-usd convert: OUT is required" },
        { { "convert", "a.scc", "b.scc", "--frames", "1" }, "--frames takes START:END or START:END:STEP" },
        { { "convert", "a.scc", "b.scc", "--frames", "1:x" }, "--frames takes START:END or START:END:STEP" },
        { { "convert", "a.scc", "b.scc", "--frames", "5:1" }, "the end comes before the start" },
        { { "convert", "a.scc", "b.scc", "--frames", "1:5:0" }, "the step must be more than 0" },
        { { "convert", "a.scc", "b.scc", "--frames", "0:1e9" }, "gives 1000000001 frames, more than the 10000000" },
        { { "convert", "a.scc", "b.scc", "--time" }, "tamrel-usd convert:" },
        { { "layer", "a.scc" }, "tamrel-usd layer: OUT is required" },
        { { "cat" }, "tamrel-usd cat: FILE is required" },
        // An argument CLI11 takes for an option: said as such, not as the
        // argument it then lacks.
        { { "convert", "in.usda", "-.usda" },
          "tamrel-usd convert: \"-.usda\" is not an option; a file whose name starts with \"-\" is given as "
          "\"./-.usda\" or after \"--\" (see tamrel-usd convert --help)" },
        { { "ls", "--depth", "1", "-shot.scc" }, "\"-shot.scc\" is not an option" },
        { { "convert", "a.scc", "b.scc", "--time", "-1", "--forse" },
          "tamrel-usd convert: unknown option \"--forse\"" },
        { { "dump", "a.scc", "--nonsense" }, "tamrel-usd dump: unknown option \"--nonsense\"" },
    };
    for( const UsageCase &c : cases )
    {
        const ToolResult r = runTool( c.args );
        // Added to the failure messages because all cases share these checks, and the loop goes on
        // after a case that fails.
        const std::string args = ::testing::PrintToString( c.args );
        EXPECT_EQ( r.status, 2 ) << args << "\n" << r.err;
        EXPECT_EQ( countLines( r.err ), 1 ) << args << "\n" << r.err;
        // Searched for anywhere in the line, as many of the expected texts are fragments without
        // the command's name in front.
        EXPECT_NE( r.err.find( c.message ), std::string::npos ) << args << "\n" << r.err;
        EXPECT_EQ( r.out, "" ) << args;
    }
}

// After "--", arguments are files, whatever they start with.
TEST( CommandLine, FilesWhoseNamesStartWithADashFollowTwoDashes )
{
    TempDir dir;
    // The tool runs inside the temporary directory because the output must be a bare name: with a
    // directory in front, the argument would no longer start with a dash.
    const ToolResult copy = runToolIn( dir.path(), { "convert", TAMREL_EXAMPLES_DIR "/shot.usda", "--", "-.usda" } );
    ASSERT_EQ( copy.status, 0 ) << copy.err;
    // Equal listings show that the copy was really written under the name "-.usda" and holds the
    // locations of its source. The "./" in front makes the name an ordinary argument, so this run
    // needs no "--".
    EXPECT_EQ( runToolIn( dir.path(), { "ls", "./-.usda" } ).out,
               runTool( { "ls", TAMREL_EXAMPLES_DIR "/shot.usda" } ).out );
    // The same file by its bare name, now for reading, which the two dashes make possible.
    EXPECT_EQ( runToolIn( dir.path(), { "ls", "--", "-.usda" } ).status, 0 );
}

TEST( CommandLine, DumpPathMustBeAbsolute )
{
    // The path is checked before anything is read: the file need not exist.
    const ToolResult r = runTool( { "dump", "missing.scc", "--path", "world" } );
    // The status tells which check came first: 2 for the relative path, where the missing file
    // would have given 1.
    EXPECT_EQ( r.status, 2 ) << r.err;
    EXPECT_NE( r.err.find( "a location path starts with \"/\"" ), std::string::npos ) << r.err;
}

} // namespace
