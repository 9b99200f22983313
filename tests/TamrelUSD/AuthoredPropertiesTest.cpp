// The readers ask USD only for the attributes a prim's specs hold, so the
// names they list must hold every property USD finds authored, and value
// clips must be seen wherever USD sees them: a name or a clip set missed
// would drop a value USD gives. Checked on OpenUSD's own composition,
// instancing and value-clip assets, against USD's answers for every prim.

#include "AuthoredProperties.h"

#include "UsdTestAssets.h"

#include <pxr/base/tf/token.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/tokens.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

namespace
{

struct Counts
{
    int stages = 0;
    int prims = 0;
    int primsWithClips = 0;
    int names = 0;
};

void checkStage( const UsdStageRefPtr &stage, const std::string &file, Counts &counts )
{
    ++counts.stages;
    std::vector<UsdPrim> roots = stage->GetPrototypes();
    roots.push_back( stage->GetPseudoRoot() );
    for( const UsdPrim &root : roots )
    {
        for( const UsdPrim &prim : UsdPrimRange( root, UsdTraverseInstanceProxies( UsdPrimAllPrimsPredicate ) ) )
        {
            if( prim.IsPseudoRoot() )
            {
                continue;
            }
            ++counts.prims;
            TfTokenVector names;
            const bool clips = TamrelUSD::listPropertySpecs( prim, &names );
            const std::set<TfToken> listed( names.begin(), names.end() );
            EXPECT_EQ( listed.size(), names.size() ) << file << " " << prim.GetPath() << ": a name listed twice";
            for( const TfToken &name : prim.GetAuthoredPropertyNames() )
            {
                EXPECT_TRUE( listed.count( name ) ) << file << " " << prim.GetPath() << " misses " << name;
                ++counts.names;
            }
            const bool usdClips = prim.HasAuthoredMetadata( UsdTokens->clips );
            EXPECT_EQ( clips, usdClips ) << file << " " << prim.GetPath();
            counts.primsWithClips += usdClips ? 1 : 0;
        }
    }
}

// Every .usda layer of `dir` (recursively) that USD opens as a stage.
Counts checkEveryStageIn( const std::string &dir )
{
    Counts counts;
    for( const auto &entry : std::filesystem::recursive_directory_iterator( dir ) )
    {
        const std::string extension = entry.path().extension().string();
        if( !entry.is_regular_file() || ( extension != ".usda" ) )
        {
            continue;
        }
        if( const UsdStageRefPtr stage = UsdStage::Open( entry.path().string() ) )
        {
            checkStage( stage, entry.path().string(), counts );
        }
    }
    return counts;
}

} // namespace

TEST( AuthoredPropertiesTest, everyPropertyAndClipSetUSDFindsAuthoredIsListed )
{
    struct Case
    {
        const char *dir;
        bool hasClips;
    };
    const Case cases[] = {
        { "pxr/usd/usd/testenv/testUsdValueClips", true },
        { "pxr/usd/usd/testenv/testUsdInstancing", false },
        { "pxr/usd/usd/testenv/testUsdInstanceProxy", false },
        { "pxr/usd/usd/testenv/testUsdInstancingCpp.testenv", false },
        { "pxr/usd/usd/testenv/testUsdFlatten", false },
        { "pxr/usd/usd/testenv/testUsdFlatten2", false },
        { "pxr/usd/usd/testenv/testUsdFlattenLayerStack", true },
        { "pxr/usd/usd/testenv/testUsdPrimCompositionQuery.testenv", false },
        { "pxr/usd/usd/testenv/testUsdResolveTarget.testenv", false },
        { "pxr/usd/usd/testenv/testUsdEditTarget.testenv", false },
    };
    int names = 0;
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.dir );
        TAMREL_USD_TEST_ASSET( dir, c.dir );
        const Counts counts = checkEveryStageIn( dir );
        EXPECT_GT( counts.stages, 0 );
        EXPECT_GT( counts.prims, 0 );
        EXPECT_EQ( counts.primsWithClips > 0, c.hasClips );
        names += counts.names;
    }
    EXPECT_GT( names, 100 );
}
