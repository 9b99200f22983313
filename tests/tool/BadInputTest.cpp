// Every command that reads a file, given files it cannot read: one clear
// line on standard error, exit status 1, nothing on standard output and no
// output file.
#include "SceneFixtures.h"
#include "ToolRunner.h"

#include <pxr/usd/usd/zipFile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

// Hands unreadable files to the tool and checks how it turns them down. SetUp fills a temporary
// directory with one file per kind of damage, tables pair file names with the reason expected for
// them, and expectRefused runs one argument list over a whole table. Scene commands and layer
// commands have separate tables because the same file can be refused in different words. The last
// test uses no table: it packs two of the files into a .usdz and addresses them from inside it.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace ToolTest;

namespace
{

struct BadFile
{
    // Relative to the fixture's directory. SetUp creates no missing.usda, which is what makes that
    // entry the case of an absent file.
    std::string name;
    // Expected after "cannot open "<file>": ".
    std::string reason;
};

// GoogleTest constructs a new fixture for each TEST_F, so the files are built afresh and a file
// left by one test cannot upset the directory comparisons of another.
class BadInput : public ::testing::Test
{
  protected:
    // The two readable files, shot.scc and shot.usdc, come first because the truncated ones are
    // cut from them further down.
    void SetUp() override
    {
        writeShotCache( m_dir.file( "shot.scc" ) );
        const ToolResult usdc =
            runTool( { "convert", TAMREL_EXAMPLES_DIR "/shot.usda", m_dir.file( "shot.usdc" ), "--quiet" } );
        // A fatal failure in SetUp keeps the test body from running, so a broken conversion is
        // reported here and not as a puzzling result for truncated.usdc.
        ASSERT_EQ( usdc.status, 0 ) << usdc.err;

        // The name has a readable extension, so the refusal has to come from its being a
        // directory.
        std::filesystem::create_directory( m_dir.file( "folder.usda" ) );
        // The same two contents are stored under six extensions. The text is identical in all of
        // them, so the differing reasons in the tables, such as "USD: " for text.usda and
        // "FileIndexedIO: " for text.scc, follow from the extension.
        for( const char *extension : { "usd", "usda", "usdc", "usdz", "scc", "lscc" } )
        {
            writeFile( m_dir.file( std::string( "empty." ) + extension ), "" );
            writeFile( m_dir.file( std::string( "text." ) + extension ), "This is a text file, not a scene.\n" );
        }
        const std::string cache = readFile( m_dir.file( "shot.scc" ) );
        // Keeps the first half of the bytes, rounded down: 1001 bytes would leave 500. The
        // beginning is intact and the end is lost, unlike the text files, which are wrong from the
        // first byte.
        writeFile( m_dir.file( "truncated.scc" ), cache.substr( 0, cache.size() / 2 ) );
        const std::string crate = readFile( m_dir.file( "shot.usdc" ) );
        writeFile( m_dir.file( "truncated.usdc" ), crate.substr( 0, crate.size() / 2 ) );
        const std::string text = readFile( TAMREL_EXAMPLES_DIR "/shot.usda" );
        writeFile( m_dir.file( "truncated.usda" ), text.substr( 0, text.size() / 2 ) );
        // The content starts as a USD text layer does, so the extension, unknown here and absent
        // in the next file, is what the refusal must name.
        writeFile( m_dir.file( "scene.xyz" ), "#usda 1.0\n" );
        writeFile( m_dir.file( "noextension" ), "#usda 1.0\n" );
    }

    // Runs `args` with FILE replaced by each bad file and checks the result.
    void expectRefused( const std::vector<std::string> &args, const std::vector<BadFile> &files )
    {
        for( const BadFile &bad : files )
        {
            const std::string file = m_dir.file( bad.name );
            // A copy, because the FILE placeholder in args is needed again for the next bad file.
            // The replacement matches whole arguments equal to FILE, not the word inside a longer
            // one.
            std::vector<std::string> actual = args;
            std::replace( actual.begin(), actual.end(), std::string( "FILE" ), file );
            // Listed anew before each run, so that an output or temporary file left behind is
            // pinned on the command that left it.
            const std::vector<std::string> before = m_dir.entries();
            const ToolResult r = runTool( actual );
            const std::string what = ::testing::PrintToString( actual );
            // These checks are not fatal: one wrong file does not hide the results of the rest of
            // the table.
            EXPECT_EQ( r.status, 1 ) << what << "\n" << r.err;
            EXPECT_EQ( r.out, "" ) << what;
            // Counts line ends, so the message must finish with one and contain no other, even
            // when its reason is passed on from a library.
            EXPECT_EQ( std::count( r.err.begin(), r.err.end(), '\n' ), 1 ) << what << "\n" << r.err;
            const std::string start = "tamrel-usd: cannot open \"" + file + "\": " + bad.reason;
            // Only the beginning is compared, which lets an entry such as "USD: " leave the rest
            // of the line open. If the error is shorter than the expected text, substr returns
            // what there is and the comparison fails without throwing.
            EXPECT_EQ( r.err.substr( 0, start.size() ), start ) << what;
            EXPECT_EQ( m_dir.entries(), before ) << what;
        }
    }

    // Only forms the path. Nothing creates the file, so an output written in spite of the refusal
    // appears as a new directory entry.
    std::string output( const std::string &name ) const { return m_dir.file( name ); }

    TempDir m_dir;
};

// What the host's scene registry and USD say, or the tool itself before
// handing the file on.
const std::vector<BadFile> g_badScenes = {
    { "missing.usda", "no such file" },
    { "folder.usda", "it is a directory" },
    { "empty.usd", "the file is empty" },
    { "empty.usda", "the file is empty" },
    { "empty.usdc", "the file is empty" },
    { "empty.usdz", "the file is empty" },
    { "empty.scc", "the file is empty" },
    { "empty.lscc", "the file is empty" },
    { "text.usd", "USD: " },
    { "text.usda", "USD: " },
    { "text.usdc", "USD: " },
    { "text.usdz", "USD: " },
    { "text.scc", "FileIndexedIO: " },
    { "text.lscc", "FileIndexedIO: " },
    { "truncated.scc", "FileIndexedIO: " },
    { "truncated.usdc", "USD: " },
    { "truncated.usda", "USD: " },
    { "scene.xyz", "unknown file type \".xyz\" (readable: .lscc, .scc, .usd, .usda, .usdc, .usdz)" },
    { "noextension", "no file extension" },
};

// Converting is tried towards both USD and a scene cache, since a refusal must leave no output
// whichever writer was asked for. With 19 files and four commands this makes 76 runs.
TEST_F( BadInput, SceneCommandsRefuseFilesTheyCannotRead )
{
    expectRefused( { "ls", "FILE" }, g_badScenes );
    expectRefused( { "dump", "FILE" }, g_badScenes );
    expectRefused( { "convert", "FILE", output( "out.usda" ) }, g_badScenes );
    expectRefused( { "convert", "FILE", output( "out.scc" ) }, g_badScenes );
}

TEST_F( BadInput, LayerCommandsRefuseFilesTheyCannotRead )
{
    // Here .scc files are opened through USD, hence "USD: Failed to open scene cache" where the
    // scene commands report FileIndexedIO, and .lscc is no layer type at all.
    const std::vector<BadFile> badLayers = {
        { "missing.usda", "no such file" },
        { "folder.usda", "it is a directory" },
        { "empty.usda", "the file is empty" },
        { "empty.usdc", "the file is empty" },
        { "empty.scc", "the file is empty" },
        { "text.usda", "USD: " },
        { "text.usdc", "USD: " },
        { "text.usdz", "USD" },
        { "text.scc", "USD: Failed to open scene cache" },
        { "truncated.scc", "USD: Failed to open scene cache" },
        { "truncated.usdc", "USD: " },
        { "truncated.usda", "USD: " },
        { "text.lscc", "unknown layer type \".lscc\"" },
        { "scene.xyz", "unknown layer type \".xyz\"" },
        { "noextension", "no file extension" },
    };
    expectRefused( { "cat", "FILE" }, badLayers );
    expectRefused( { "prims", "FILE" }, badLayers );
    expectRefused( { "layer", "FILE", output( "out.usda" ) }, badLayers );
    expectRefused( { "layer", "FILE", output( "out.scc" ) }, badLayers );
}

// Files inside a .usdz package, named as USD names them: a USD layer reads
// through USD; a scene cache, which the host reads from a file of its own,
// is refused as such, by the tool and by the plug-in when a packaged layer
// references one, and nothing is written into a package.
TEST_F( BadInput, FilesInsidePackagesReadThroughUsdOrAreRefusedForWhatTheyAre )
{
    // The reference is relative, so once both files are in the package it points to the packaged
    // shot.scc and not to the one lying beside the package.
    writeFile( m_dir.file( "top.usda" ), "#usda 1.0\ndef \"a\" ( references = @shot.scc@ ) {}\n" );
    const std::string package = m_dir.file( "p.usdz" );
    {
        // The block ends the writer's life before the tool opens the package. AddFile returns an
        // empty string on failure, and its second argument is the name the file is later addressed
        // by.
        UsdZipFileWriter writer = UsdZipFileWriter::CreateNew( package );
        ASSERT_FALSE( writer.AddFile( m_dir.file( "top.usda" ), "top.usda" ).empty() );
        ASSERT_FALSE( writer.AddFile( m_dir.file( "shot.scc" ), "shot.scc" ).empty() );
        ASSERT_TRUE( writer.Save() );
    }
    // USD writes a packaged file as the package path followed by the inner name in brackets, as in
    // p.usdz[shot.scc].
    const std::string packagedCache = package + "[shot.scc]";
    const std::string refusal = "a scene cache is read from a file of its own, not from inside a package: unpack "
                                "\"shot.scc\" from \"" +
                                package + "\" first";
    for( const char *command : { "ls", "dump" } )
    {
        const ToolResult r = runTool( { command, packagedCache } );
        EXPECT_EQ( r.status, 1 ) << command;
        // Compared whole, unlike the checks on the plug-in's message below, which is searched for
        // because USD may put its own text around it.
        EXPECT_EQ( r.err, "tamrel-usd: cannot open \"" + packagedCache + "\": " + refusal + "\n" );
    }
    const std::string pluginRefusal = "Cannot read the scene cache 'shot.scc' inside the package '" + package +
                                      "': scene caches are read from files of their own, not from packages";
    const ToolResult cat = runTool( { "cat", packagedCache } );
    EXPECT_EQ( cat.status, 1 );
    EXPECT_NE( cat.err.find( pluginRefusal ), std::string::npos ) << cat.err;

    // The packaged layer reads; its reference to the packaged cache is
    // reported as USD reports a reference it cannot open.
    const ToolResult layer = runTool( { "ls", package + "[top.usda]" } );
    EXPECT_EQ( layer.status, 0 ) << layer.err;
    // The prim "a" is defined in the layer itself, so it is listed and the status is 0 even though
    // its reference fails.
    EXPECT_EQ( layer.out, "/\n  a\n" );
    EXPECT_NE( layer.err.find( pluginRefusal ), std::string::npos ) << layer.err;
    EXPECT_EQ( layer.err.find( "unknown extension" ), std::string::npos ) << layer.err;

    const std::vector<std::string> before = m_dir.entries();
    for( const char *command : { "convert", "layer" } )
    {
        // With --force, an output that already exists is no ground for refusing, which leaves the
        // path into the package as the reason.
        const ToolResult r = runTool( { command, m_dir.file( "top.usda" ), packagedCache, "--force" } );
        EXPECT_EQ( r.status, 1 ) << command;
        EXPECT_EQ( r.err, "tamrel-usd: cannot write \"" + packagedCache +
                              "\": it names a file inside a package, which cannot be written on its own\n" );
    }
    EXPECT_EQ( m_dir.entries(), before );
}

} // namespace
