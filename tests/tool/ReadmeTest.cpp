// The README shows what the project does: its C++ examples are the files of
// examples/cpp, which the examples test builds and runs, and its samples of
// the tool's output are what the tool prints.
#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

using namespace ToolTest;

namespace
{

// Holds the README to the project by using its text as the expected value: example sources,
// command table rows and fenced samples are looked up in it and compared with files on disk or
// with fresh output. A change to either side without the other fails a test. Both sample tests
// first convert the example scene to a temporary cache, then cut the sample out with blockAfter.
const std::string g_example = TAMREL_EXAMPLES_DIR "/shot.usda";

std::string readme()
{
    return readFile( TAMREL_SOURCE_DIR "/README.md" );
}

// Newlines are dropped and empty lines kept, but a final newline adds no extra entry: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines( const std::string &text )
{
    std::vector<std::string> result;
    std::istringstream in( text );
    std::string line;
    while( std::getline( in, line ) )
    {
        result.push_back( line );
    }
    return result;
}

// The text of the fenced block that follows `intro` in the README.
std::string blockAfter( const std::string &text, const std::string &intro )
{
    const std::size_t at = text.find( intro );
    EXPECT_NE( at, std::string::npos ) << intro;
    // EXPECT does not stop the function, and searching on from npos would find no block, so a
    // missing intro yields an empty string.
    if( at == std::string::npos )
    {
        return std::string();
    }
    const std::size_t open = text.find( "```", at );
    // The rest of the fence line, such as a language name, is skipped by starting after its
    // newline.
    const std::size_t start = text.find( '\n', open ) + 1;
    const std::size_t close = text.find( "\n```", start );
    // The newline before the closing fence is kept, so the block can equal a program's output
    // exactly: "```\nab\n```" gives "ab\n".
    return text.substr( start, close + 1 - start );
}

TEST( Readme, ShowsEveryCppExampleAsItIs )
{
    const std::string text = readme();
    ASSERT_FALSE( text.empty() );
    std::size_t examples = 0;
    for( const auto &entry : std::filesystem::directory_iterator( TAMREL_EXAMPLES_DIR "/cpp" ) )
    {
        if( entry.path().extension() != ".cpp" )
        {
            continue;
        }
        ++examples;
        // The closing fence follows the file's text directly, so an example has to end in a
        // newline to match.
        const std::string block = "```cpp\n" + readFile( entry.path().string() ) + "```\n";
        EXPECT_NE( text.find( block ), std::string::npos )
            << entry.path().filename() << " differs from its copy in README.md";
    }
    // Without this, a directory holding no .cpp files would pass with nothing compared.
    EXPECT_GT( examples, 0u );
}

TEST( Readme, NamesTheToolsCommands )
{
    const std::string text = readme();
    const ToolResult help = runTool( { "--help" } );
    for( const char *command : { "ls", "dump", "convert", "layer", "cat", "prims" } )
    {
        EXPECT_NE( help.out.find( std::string( "  " ) + command + " " ), std::string::npos ) << command;
        EXPECT_NE( text.find( std::string( "| `" ) + command + " " ), std::string::npos ) << command;
    }
}

// The table row of each command names every option its help lists.
TEST( Readme, CommandTableNamesEveryOption )
{
    const std::string text = readme();
    for( const char *command : { "ls", "dump", "convert", "layer", "cat", "prims" } )
    {
        const std::size_t row = text.find( std::string( "| `" ) + command + " " );
        ASSERT_NE( row, std::string::npos ) << command;
        // Only this command's row is searched, so an option named in another row does not count.
        const std::string line = text.substr( row, text.find( '\n', row ) - row );
        bool inOptions = false;
        for( const std::string &helpLine : lines( runTool( { command, "--help" } ).out ) )
        {
            if( helpLine == "Options:" )
            {
                inOptions = true;
                continue;
            }
            if( !inOptions || helpLine.compare( 0, 3, "  -" ) != 0 )
            {
                // A wrapped description line leaves the section open and an empty line closes it.
                // Before "Options:" the flag stays false.
                inOptions = inOptions && !helpLine.empty();
                continue;
            }
            // "  -f,--flatten  ...": the long name.
            const std::string names = helpLine.substr( 2, helpLine.find( ' ', 2 ) - 2 );
            // "-f,--flatten" gives "--flatten". With no comma, rfind returns npos, and adding 1
            // wraps to 0, so the whole name is taken.
            const std::string option = names.substr( names.rfind( ',' ) + 1 );
            if( option != "--help" )
            {
                EXPECT_NE( line.find( option ), std::string::npos ) << command << " " << option << "\n" << line;
            }
        }
    }
}

// The JSON sample is a run of what dump prints of that location, cut where
// it shows "...".
TEST( Readme, JsonSampleIsWhatDumpPrints )
{
    TempDir dir;
    const std::string cache = dir.file( "shot.scc" );
    ASSERT_EQ( runTool( { "convert", g_example, cache } ).status, 0 );
    const ToolResult r = runTool( { "dump", cache, "--path", "/shot/set/crate", "--time", "0.5", "--values" } );
    ASSERT_EQ( r.status, 0 ) << r.err;
    const std::vector<std::string> printed = lines( r.out );

    // Starts with one empty piece so that back() is valid from the first line. Lines A, B, "...",
    // C become {A, B} and {C}.
    std::vector<std::vector<std::string>> pieces( 1 );
    for( const std::string &line : lines( blockAfter( readme(), "`dump` writes" ) ) )
    {
        if( line == "..." )
        {
            pieces.emplace_back();
        }
        else
        {
            pieces.back().push_back( line );
        }
    }
    // An empty sample would leave the loop below nothing to check, so the first piece must have
    // more than ten lines.
    ASSERT_GT( pieces.front().size(), 10u );
    auto from = printed.begin();
    for( const std::vector<std::string> &piece : pieces )
    {
        // A "..." at the end of the sample leaves an empty piece, on which front() below would be
        // invalid.
        if( piece.empty() )
        {
            continue;
        }
        const auto found = std::search( from, printed.end(), piece.begin(), piece.end() );
        EXPECT_NE( found, printed.end() ) << "not printed as shown, from: " << piece.front();
        // The next search starts past this match, so pieces must come in order without
        // overlapping. After a miss the position stays, and later pieces are still checked.
        from = found == printed.end() ? from : found + static_cast<std::ptrdiff_t>( piece.size() );
    }
}

// usdtree, with the plug-in on its path, prints the converted example as
// the README shows it.
TEST( Readme, UsdtreeSampleIsWhatUsdtreePrints )
{
    std::string reason;
    const std::string usdtree = usdProgram( "usdtree", reason );
    // An empty path means there is no usdtree to run, which skips the test with the reason given
    // instead of failing it.
    if( usdtree.empty() )
    {
        GTEST_SKIP() << reason;
    }
    TempDir dir;
    const std::string cache = dir.file( "shot.scc" );
    ASSERT_EQ( runTool( { "convert", g_example, cache } ).status, 0 );
    const ToolResult r = runProgram( usdtree, { cache }, { buildTreePluginPath() } );
    ASSERT_EQ( r.status, 0 ) << r.err;
    EXPECT_EQ( r.out, blockAfter( readme(), "`usdtree shot.scc` prints" ) );
}

} // namespace
