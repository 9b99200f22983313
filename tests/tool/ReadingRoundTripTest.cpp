// What reading gives is what convert writes: files that USD reads convert
// whole, with the warnings reading gives, and what they hold comes back
// from a scene cache and from USD at every whole and half frame.
#include "SceneCompare.h"
#include "SparseSkeleton.h"
#include "ToolRunner.h"
#include "UsdTestAssets.h"

#include "Tamrel/TypedData.h"

#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SceneInterface.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace ToolTest;
using TamrelScene::SceneInterface;

namespace
{

// The distinct lines of a run's standard error.
std::set<std::string> lines( const std::string &text )
{
    std::set<std::string> result;
    std::istringstream stream( text );
    for( std::string line; std::getline( stream, line ); )
    {
        result.insert( line );
    }
    return result;
}

// Every whole and half frame from `first` to `last`, in seconds.
std::vector<double> wholeAndHalfFrames( double first, double last, double fps )
{
    std::vector<double> result;
    for( double frame = first; frame <= last; frame += 0.5 )
    {
        result.push_back( frame / fps );
    }
    return result;
}

// One value USD does not expect (ids of another type than the schema's, a
// skeleton animation that leaves a joint without a transform) fails no
// conversion: convert writes what reading gives, with the warnings reading
// gives.
TEST( ReadingRoundTrip, FilesWithOneUnexpectedValueConvertAsTheyRead )
{
    TAMREL_USD_TEST_ASSET( extentDir, "pxr/usd/usdGeom/testenv/testUsdGeomExtentTransform" );
    TempDir dir;
    const std::string skeleton = dir.file( "skeleton.usda" );
    writeFile( skeleton, TestSupport::sparseSkeletonLayer() );
    for( const std::string &source : { extentDir + "/testPointInstancer.usda", skeleton } )
    {
        SCOPED_TRACE( source );
        const std::string cache = dir.file( "converted.scc" );
        const ToolResult read = runTool( { "dump", source, "--frame", "1" } );
        ASSERT_EQ( read.status, 0 ) << read.err;
        const ToolResult converted = runTool( { "convert", source, cache, "--force" } );
        ASSERT_EQ( converted.status, 0 ) << converted.err;
        EXPECT_EQ( lines( converted.err ), lines( read.err ) );
        EXPECT_EQ( lines( read.err ).count( "" ), 0u );
        for( const std::string &line : lines( read.err ) )
        {
            EXPECT_EQ( line.find( "error" ), std::string::npos ) << line;
        }

        CompareOptions options;
        options.times = wholeAndHalfFrames( 1, 3, 24 );
        // A scene cache bounds the locations that hold no bound of their own
        // (the skeleton root, which USD cannot bound either) by their
        // children's.
        options.bounds = false;
        // The stage's own tags of its point instancers are made again from
        // the objects written, not copied. The prototypes' visibility is
        // authored "visible", a token USD's visibility does not take: it has
        // no value for the host to hold, and nothing is written of it.
        std::vector<std::string> differences;
        for( const std::string &difference : compareFiles( source, cache, options ) )
        {
            if( difference.find( "usd:pointInstancers" ) == std::string::npos &&
                difference.find( "attributes [scene:visible] and []" ) == std::string::npos )
            {
                differences.push_back( difference );
            }
        }
        EXPECT_EQ( differences, std::vector<std::string>() );
    }

    // The instancer's int[] ids are its ids.
    const std::string cache = dir.file( "instancer.scc" );
    ASSERT_EQ( runTool( { "convert", extentDir + "/testPointInstancer.usda", cache } ).status, 0 );
    const TamrelScene::ConstSceneInterfacePtr root = SceneInterface::create( cache, Tamrel::IndexedIO::Read );
    const auto points =
        Tamrel::runTimeCast<const TamrelScene::PointsPrimitive>( root->child( "Instancer" )->readObject( 0 ) );
    ASSERT_TRUE( points );
    const auto *ids = points->variableData<Tamrel::Int64VectorData>( "instanceId" );
    ASSERT_TRUE( ids );
    EXPECT_EQ( ids->readable(), ( std::vector<int64_t>{ 5, 6, 7 } ) );
}

} // namespace
