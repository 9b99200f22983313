// Runs a fuzz target once over files and directories of inputs, for builds
// without libFuzzer: the corpus becomes an ordinary test, so inputs that
// once found a fault keep guarding against it.

#include "ProgramExit.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput( const std::uint8_t *data, std::size_t size );

namespace
{

void runFile( const std::filesystem::path &path )
{
    std::ifstream in( path, std::ios::binary );
    const std::vector<char> bytes( ( std::istreambuf_iterator<char>( in ) ), std::istreambuf_iterator<char>() );
    LLVMFuzzerTestOneInput( reinterpret_cast<const std::uint8_t *>( bytes.data() ), bytes.size() );
}

} // namespace

int main( int argc, char **argv )
{
    std::size_t count = 0;
    for( int i = 1; i < argc; ++i )
    {
        const std::filesystem::path arg( argv[i] );
        if( std::filesystem::is_directory( arg ) )
        {
            for( const auto &entry : std::filesystem::directory_iterator( arg ) )
            {
                if( entry.is_regular_file() )
                {
                    runFile( entry.path() );
                    ++count;
                }
            }
        }
        else
        {
            runFile( arg );
            ++count;
        }
    }
    std::printf( "ran %zu inputs\n", count );
    TamrelTest::endProgram( count ? 0 : 1 );
}
