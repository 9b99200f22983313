// Text from the files read on its way to a terminal: names with escape
// sequences, control characters, newlines and bytes that are not UTF-8
// reach ls, warnings and errors escaped as `ls -b` escapes file names, and
// dump's JSON tells every name apart.
#include "Text.h"
#include "ToolRunner.h"

#include "TamrelScene/SceneInterface.h"

#include "Tamrel/IndexedIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace ToolTest;
using TamrelUSDTool::Text::printable;

namespace
{

TEST( TerminalText, PrintableEscapesWhatIsNoPrintableCharacter )
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "crate_1", "crate_1" },
        { "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\xb2", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\xb2" },
        { "a\n  b", "a\\n  b" },
        { "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r" },
        { std::string( "nul\0byte", 8 ), "nul\\x00byte" },
        // A window title and a colour, as a terminal would set them.
        { "t\x1b]0;owned\x07", "t\\x1b]0;owned\\a" },
        { "\x1b[31mred", "\\x1b[31mred" },
        { "del\x7f", "del\\x7f" },
        // The C1 controls, U+0080 to U+009F (U+009B is a CSI).
        { "c1\xc2\x9b"
          "31m",
          "c1\\xc2\\x9b31m" },
        { "\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0" },
        // Bytes that are not UTF-8: stray, cut short, overlong, a
        // surrogate, past U+10FFFF.
        { "x\xff", "x\\xff" },
        { "x\xfe", "x\\xfe" },
        { "x\xe2\x82", "x\\xe2\\x82" },
        { "\xc0\xaf", "\\xc0\\xaf" },
        { "\xed\xa0\x80", "\\xed\\xa0\\x80" },
        { "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80" },
        // The replacement character itself is text.
        { "x\xef\xbf\xbd", "x\xef\xbf\xbd" },
        // The backslash, so that every escape reads back one way.
        { "a\\nb", "a\\\\nb" },
    };
    for( const auto &[text, expected] : cases )
    {
        EXPECT_EQ( printable( text ), expected ) << ::testing::PrintToString( text );
    }
}

// Location names a scene cache holds as they are, whatever their bytes.
const std::vector<std::string> g_names = {
    "x\xff",
    "x\xfe",
    "x\xef\xbf\xbd",
    "a\n  b",
    "t\x1b]0;owned\x07",
    "c1\xc2\x9b"
    "31m",
    "del\x7f",
    "caf\xc3\xa9",
};

std::string hostileCache( const TempDir &dir )
{
    const std::string file = dir.file( "names.scc" );
    TamrelScene::SceneInterfacePtr root = TamrelScene::SceneInterface::create( file, Tamrel::IndexedIO::Write );
    for( const std::string &name : g_names )
    {
        root->createChild( name );
    }
    return file;
}

// No byte of `text` but its line ends is a control character (C0, DEL or
// C1 as UTF-8).
bool onlyPrintable( const std::string &text )
{
    for( std::size_t i = 0; i < text.size(); ++i )
    {
        const unsigned char c = static_cast<unsigned char>( text[i] );
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>( text[i + 1] ) < 0xa0;
        if( ( c < 0x20 && c != '\n' ) || c == 0x7f || c1 )
        {
            return false;
        }
    }
    return true;
}

TEST( TerminalText, ListingsWarningsAndErrorsAreEscaped )
{
    TempDir dir;
    const std::string cache = hostileCache( dir );
    const ToolResult listing = runTool( { "ls", cache } );
    ASSERT_EQ( listing.status, 0 ) << listing.err;
    std::string expected = "/\n";
    for( const std::string &name : g_names )
    {
        expected += "  " + printable( name ) + "\n";
    }
    EXPECT_EQ( listing.out, expected );
    EXPECT_EQ( listing.out,
               "/\n  x\\xff\n  x\\xfe\n  x\xef\xbf\xbd\n  a\\n  b\n  t\\x1b]0;owned\\a\n  c1\\xc2\\x9b31m\n  del\\x7f\n"
               "  caf\xc3\xa9\n" );

    // USD takes none of the names but the last two as they are: each is
    // renamed with a warning naming it, until two would be one prim.
    const ToolResult warned = runTool( { "convert", cache, dir.file( "names.usda" ), "--quiet" } );
    EXPECT_EQ( warned.status, 1 );
    EXPECT_NE( warned.err.find( "warning: USDScene: \"x\\xff\" is not a valid USD prim name" ), std::string::npos )
        << warned.err;
    EXPECT_NE( warned.err.find( "at \"/x\\xfe\": USDScene : Locations \"x\\xff\" and \"x\\xfe\"" ), std::string::npos )
        << warned.err;
    EXPECT_TRUE( onlyPrintable( warned.err ) ) << warned.err;

    for( const std::string &name : { g_names[3], g_names[4] } )
    {
        const ToolResult missing = runTool( { "dump", cache, "--path", "/" + name + "/child" } );
        EXPECT_EQ( missing.status, 1 );
        EXPECT_EQ( std::count( missing.err.begin(), missing.err.end(), '\n' ), 1 ) << missing.err;
        EXPECT_NE( missing.err.find( printable( name ) ), std::string::npos ) << missing.err;
        EXPECT_TRUE( onlyPrintable( missing.err ) ) << missing.err;
    }
    const ToolResult badFile = runTool( { "ls", dir.file( "gone\x1b[2J.scc" ) } );
    EXPECT_EQ( badFile.status, 1 );
    EXPECT_NE( badFile.err.find( "gone\\x1b[2J.scc" ), std::string::npos ) << badFile.err;
}

// In JSON the names keep JSON's own escapes of control characters, with
// DEL and the C1 controls escaped too; a byte that is not UTF-8 is the lone
// surrogate escape of its value (as Python's "surrogateescape" reads it),
// so that names differing only in such bytes stay apart.
TEST( TerminalText, DumpTellsNamesThatAreNotUtf8Apart )
{
    TempDir dir;
    const std::string cache = hostileCache( dir );
    const ToolResult dump = runTool( { "dump", cache } );
    ASSERT_EQ( dump.status, 0 ) << dump.err;
    EXPECT_TRUE( onlyPrintable( dump.out ) ) << dump.out;
    for( const char *path :
         { "\"/x\\udcff\"", "\"/x\\udcfe\"", "\"/x\xef\xbf\xbd\"", "\"/a\\n  b\"", "\"/t\\u001b]0;owned\\u0007\"",
           "\"/c1\\u009b31m\"", "\"/del\\u007f\"", "\"/caf\xc3\xa9\"" } )
    {
        EXPECT_NE( dump.out.find( "\"path\": " + std::string( path ) ), std::string::npos ) << path << "\n" << dump.out;
    }
}

} // namespace
