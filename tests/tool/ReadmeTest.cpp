// The README's C++ examples are the files of examples/cpp, which the
// examples test builds and runs: each file stands in the README whole.
#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace ToolTest;

namespace
{

TEST( Readme, ShowsEveryCppExampleAsItIs )
{
    const std::string readme = readFile( TAMREL_SOURCE_DIR "/README.md" );
    ASSERT_FALSE( readme.empty() );
    std::size_t examples = 0;
    for( const auto &entry : std::filesystem::directory_iterator( TAMREL_EXAMPLES_DIR "/cpp" ) )
    {
        if( entry.path().extension() != ".cpp" )
        {
            continue;
        }
        ++examples;
        const std::string block = "```cpp\n" + readFile( entry.path().string() ) + "```\n";
        EXPECT_NE( readme.find( block ), std::string::npos )
            << entry.path().filename() << " differs from its copy in README.md";
    }
    EXPECT_GT( examples, 0u );
}

TEST( Readme, NamesTheToolsCommands )
{
    const std::string readme = readFile( TAMREL_SOURCE_DIR "/README.md" );
    const ToolResult help = runTool( { "--help" } );
    for( const char *command : { "ls", "dump", "convert", "layer", "cat", "prims" } )
    {
        EXPECT_NE( help.out.find( std::string( "  " ) + command + " " ), std::string::npos ) << command;
        EXPECT_NE( readme.find( std::string( "| `" ) + command + " " ), std::string::npos ) << command;
    }
}

} // namespace
