// The OpenUSD the library is built against is a working one, and the
// library's own USD plug-in registration reaches USD's registry.

#include "TamrelUSD/PlugRegistration.h"

#include <pxr/base/plug/plugin.h>
#include <pxr/base/plug/registry.h>
#include <pxr/base/tf/type.h>
#include <pxr/usd/sdf/fileFormat.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/schemaRegistry.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/imageable.h>
#include <pxr/usd/usdGeom/mesh.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

PXR_NAMESPACE_USING_DIRECTIVE

namespace
{

TEST( OpenUSDTest, opensATextLayerWrittenByTheTest )
{
    const std::filesystem::path dir = std::filesystem::path( ::testing::TempDir() ) / "OpenUSDTest";
    std::filesystem::create_directories( dir );
    const std::string file = ( dir / "mesh.usda" ).string();
    std::ofstream( file ) << R"(#usda 1.0
(
    timeCodesPerSecond = 30
)
def Xform "world"
{
    def Mesh "quad"
    {
        int[] faceVertexCounts = [4]
        int[] faceVertexIndices = [0, 1, 2, 3]
        point3f[] points.timeSamples = { 1: [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)] }
    }
}
)";

    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    EXPECT_EQ( stage->GetTimeCodesPerSecond(), 30.0 );
    const UsdGeomMesh mesh( stage->GetPrimAtPath( SdfPath( "/world/quad" ) ) );
    ASSERT_TRUE( mesh );
    VtArray<GfVec3f> points;
    ASSERT_TRUE( mesh.GetPointsAttr().Get( &points, 1.0 ) );
    ASSERT_EQ( points.size(), 4u );
    EXPECT_EQ( points[2], GfVec3f( 1, 1, 0 ) );
    VtArray<int> counts;
    ASSERT_TRUE( mesh.GetFaceVertexCountsAttr().Get( &counts ) );
    EXPECT_EQ( counts, VtArray<int>( { 4 } ) );
}

TEST( OpenUSDTest, sceneCacheFormatIsDeclaredToUSD )
{
    TamrelUSD::PlugRegistration::registerPlugins();

    const TfType type = TfType::FindByName( "UsdSceneCacheFileFormat" );
    ASSERT_FALSE( type.IsUnknown() );
    EXPECT_TRUE( type.IsA<SdfFileFormat>() );
    const PlugPluginPtr plugin = PlugRegistry::GetInstance().GetPluginForType( type );
    ASSERT_TRUE( plugin );
    EXPECT_EQ( plugin->GetName(), "TamrelUSD" );

    const std::set<std::string> extensions = SdfFileFormat::FindAllFileFormatExtensions();
    EXPECT_EQ( extensions.count( "scc" ), 1u );
    // USD's own formats are there too: its plug-ins are found without any
    // environment variable.
    EXPECT_EQ( extensions.count( "usda" ), 1u );
    EXPECT_EQ( extensions.count( "usdz" ), 1u );
}

TEST( OpenUSDTest, sceneCacheFormatIsFoundByExtension )
{
    const SdfFileFormatConstPtr format = SdfFileFormat::FindByExtension( "scc" );
    ASSERT_TRUE( format );
    EXPECT_EQ( format->GetFormatId(), TfToken( "scc" ) );
    EXPECT_EQ( TfType::Find( *format ), TfType::FindByName( "UsdSceneCacheFileFormat" ) );
}

// The install is a stock one: the schemas of every pxr/usd library are
// known, so prims of those types are read as a studio's OpenUSD reads them
// (imageable ones are scene locations, the others are not), instead of as
// types no one knows.
TEST( OpenUSDTest, schemasOfEveryUsdLibraryAreKnown )
{
    struct Case
    {
        const char *typeName;
        bool imageable;
    };
    const Case cases[] = {
        { "Mesh", true },
        { "Skeleton", true },
        { "SkelAnimation", false },
        { "SphereLight", true },
        { "DomeLight", true },
        { "Material", false },
        { "Shader", false },
        { "Volume", true },
        { "OpenVDBAsset", true },
        { "RenderSettings", false },
        { "PhysicsScene", false },
        { "SpatialAudio", true },
        { "GenerativeProcedural", true },
    };
    const TfType imageable = TfType::Find<UsdGeomImageable>();
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.typeName );
        const TfType type = UsdSchemaRegistry::GetTypeFromSchemaTypeName( TfToken( c.typeName ) );
        ASSERT_FALSE( type.IsUnknown() );
        EXPECT_EQ( type.IsA( imageable ), c.imageable );
    }
}

} // namespace
