// Links of linked scene caches read through the tool: a relative link is
// found beside the file that holds it, never in the folder the run starts
// in, whatever that folder holds.
#include "ToolRunner.h"

#include "Tamrel/SimpleTypedData.h"
#include "Tamrel/TypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SceneInterface.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace ToolTest;
using namespace TamrelScene;

namespace
{

namespace fs = std::filesystem;

// A scene cache whose location /inner has `child` under it.
void writeLinked( const std::string &fileName, const std::string &child )
{
    SceneCachePtr root = new SceneCache( fileName, Tamrel::IndexedIO::Write );
    root->createChild( "inner" )->createChild( child );
    root->close();
}

TEST( Link, RelativeLinksAreFoundBesideTheirFileNotInTheWorkingDirectory )
{
    TempDir dir;
    fs::create_directories( dir.file( "shots" ) );
    fs::create_directories( dir.file( "job" ) );
    fs::create_directories( dir.file( "elsewhere" ) );
    writeLinked( dir.file( "shots/shot.scc" ), "real" );
    // A decoy of the same name where the job runs.
    writeLinked( dir.file( "job/shot.scc" ), "decoy" );
    const std::string linking = dir.file( "shots/shot.lscc" );
    {
        // The link as the file stores it, written by another program.
        SceneCachePtr root = new SceneCache( linking, Tamrel::IndexedIO::Write );
        SceneInterfacePtr a = root->createChild( "a" );
        a->writeAttribute( LinkedScene::fileNameLinkAttribute,
                           Tamrel::StringDataPtr( new Tamrel::StringData( "shot.scc" ) ).get(), 0.0 );
        a->writeAttribute(
            LinkedScene::rootLinkAttribute,
            Tamrel::InternedStringVectorDataPtr( new Tamrel::InternedStringVectorData( { "inner" } ) ).get(), 0.0 );
        a = nullptr;
        root->close();
    }
    const std::string expected = "/\n  a\n    real\n";
    const ToolResult listing = runToolIn( dir.file( "job" ), { "ls", linking } );
    ASSERT_EQ( listing.status, 0 ) << listing.err;
    EXPECT_EQ( listing.out, expected );

    const ToolResult dump = runToolIn( dir.file( "job" ), { "dump", linking, "--path", "/a" } );
    ASSERT_EQ( dump.status, 0 ) << dump.err;
    EXPECT_NE( dump.out.find( "\"children\": [\"real\"]" ), std::string::npos ) << dump.out;

    // Copies made from the job's folder, one of them linked again from
    // another folder, read the file beside the link too.
    for( const char *out : { "../elsewhere/copy.scc", "../elsewhere/copy.lscc", "../elsewhere/copy.usda" } )
    {
        const ToolResult copy = runToolIn( dir.file( "job" ), { "convert", linking, out, "--quiet" } );
        ASSERT_EQ( copy.status, 0 ) << out << "\n" << copy.err;
        const ToolResult copied = runToolIn( dir.file( "job" ), { "ls", out } );
        EXPECT_EQ( copied.out, expected ) << out;
    }

    // A link whose file is not beside it fails, though the working folder
    // holds one of its name.
    fs::remove( dir.file( "shots/shot.scc" ) );
    const ToolResult missing = runToolIn( dir.file( "job" ), { "ls", linking } );
    EXPECT_EQ( missing.status, 1 );
    EXPECT_NE( missing.err.find( dir.file( "shots/shot.scc" ) ), std::string::npos ) << missing.err;
}

} // namespace
