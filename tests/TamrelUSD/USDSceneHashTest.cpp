// Hashes of USD scene locations: what makes them differ, what makes them
// equal, and the identity instances share.

#include "USDSceneTestSupport.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/MurmurHash.h"

#include "TamrelScene/SceneInterface.h"

#include <pxr/usd/sdf/path.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace USDSceneTest;
using TamrelScene::SceneInterface;
using TamrelScene::SceneInterfacePtr;
using TamrelUSD::USDScene;

namespace
{

const std::string g_hashesFile = std::string( TAMREL_TEST_DATA_DIR ) + "/usdscene/hashes.usda";
const std::string g_otherFile = std::string( TAMREL_TEST_DATA_DIR ) + "/usdscene/sets.usda";

const SceneInterface::HashType g_kinds[] = {
    SceneInterface::TransformHash, SceneInterface::AttributesHash, SceneInterface::BoundHash,
    SceneInterface::ObjectHash,    SceneInterface::ChildNamesHash, SceneInterface::HierarchyHash,
};

Tamrel::MurmurHash hashOf( const SceneInterfacePtr &scene, SceneInterface::HashType kind, double time )
{
    Tamrel::MurmurHash h;
    scene->hash( kind, time, h );
    return h;
}

Tamrel::MurmurHash setHashOf( const SceneInterfacePtr &scene, const char *name )
{
    Tamrel::MurmurHash h;
    scene->hashSet( Tamrel::InternedString( name ), h );
    return h;
}

class USDSceneHashTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        registerCubeReader();
        root = SceneInterface::create( g_hashesFile, Tamrel::IndexedIO::Read );
    }

    SceneInterfacePtr at( const char *path ) const
    {
        const SceneInterfacePtr location = locationAt( root, path );
        EXPECT_TRUE( location ) << path;
        return location;
    }

    // Whether the hash of `kind` at `path` differs between two times.
    bool changesOverTime( const char *path, SceneInterface::HashType kind ) const
    {
        return hashOf( at( path ), kind, 1.0 ) != hashOf( at( path ), kind, 2.0 );
    }

    SceneInterfacePtr root;
};

TEST_F( USDSceneHashTest, theTimeCountsOnlyWhenTheContentMayVary )
{
    struct Case
    {
        const char *path;
        SceneInterface::HashType kind;
        bool varies;
    };
    const Case cases[] = {
        { "/still", SceneInterface::TransformHash, false },
        { "/moving", SceneInterface::TransformHash, true },
        { "/stillExtent", SceneInterface::BoundHash, false },
        { "/movingExtent", SceneInterface::BoundHash, true },
        { "/stillCube", SceneInterface::ObjectHash, false },
        { "/movingCube", SceneInterface::ObjectHash, true },
        { "/visibility", SceneInterface::AttributesHash, true },
        // Custom attributes take no part, animated or not.
        { "/customOnly", SceneInterface::AttributesHash, false },
        { "/kindOnly", SceneInterface::AttributesHash, false },
        { "/moving", SceneInterface::ChildNamesHash, false },
        { "/still", SceneInterface::HierarchyHash, true },
        { "/plain", SceneInterface::HierarchyHash, true },
    };
    for( const Case &c : cases )
    {
        EXPECT_EQ( changesOverTime( c.path, c.kind ), c.varies ) << c.path << " kind " << c.kind;
    }
    for( SceneInterface::HashType kind : g_kinds )
    {
        EXPECT_EQ( hashOf( root, kind, 1.0 ) != hashOf( root, kind, 2.0 ), kind == SceneInterface::HierarchyHash )
            << kind;
    }
}

TEST_F( USDSceneHashTest, whatIsMissingHashesAlikeEverywhere )
{
    // Without the content, only the kind is appended: the same for any prim
    // of any file.
    const SceneInterfacePtr otherRoot = SceneInterface::create( g_otherFile, Tamrel::IndexedIO::Read );
    for( SceneInterface::HashType kind : { SceneInterface::TransformHash, SceneInterface::AttributesHash,
                                           SceneInterface::BoundHash, SceneInterface::ObjectHash } )
    {
        EXPECT_EQ( hashOf( root, kind, 1.0 ), hashOf( otherRoot, kind, 2.0 ) ) << kind;
    }
    // A transform prim has no bound nor object, and a prim with custom
    // attributes only has none of the standard ones.
    EXPECT_EQ( hashOf( at( "/plain" ), SceneInterface::BoundHash, 1.0 ),
               hashOf( root, SceneInterface::BoundHash, 1.0 ) );
    EXPECT_EQ( hashOf( at( "/plain" ), SceneInterface::ObjectHash, 1.0 ),
               hashOf( root, SceneInterface::ObjectHash, 1.0 ) );
    EXPECT_EQ( hashOf( at( "/customOnly" ), SceneInterface::AttributesHash, 1.0 ),
               hashOf( at( "/plain" ), SceneInterface::AttributesHash, 2.0 ) );
    EXPECT_NE( hashOf( at( "/kindOnly" ), SceneInterface::AttributesHash, 1.0 ),
               hashOf( at( "/plain" ), SceneInterface::AttributesHash, 1.0 ) );

    // Child names and hierarchy always name the file and the prim.
    EXPECT_NE( hashOf( root, SceneInterface::ChildNamesHash, 1.0 ),
               hashOf( otherRoot, SceneInterface::ChildNamesHash, 1.0 ) );
    EXPECT_NE( hashOf( root, SceneInterface::HierarchyHash, 1.0 ),
               hashOf( otherRoot, SceneInterface::HierarchyHash, 1.0 ) );
}

TEST_F( USDSceneHashTest, kindsLocationsAndFilesAreTold )
{
    // Every kind differs from every other at one location.
    const SceneInterfacePtr leaf = at( "/instance1/leaf" );
    for( SceneInterface::HashType a : g_kinds )
    {
        for( SceneInterface::HashType b : g_kinds )
        {
            if( a != b )
            {
                EXPECT_NE( hashOf( leaf, a, 1.0 ), hashOf( leaf, b, 1.0 ) ) << a << " " << b;
            }
        }
    }
    EXPECT_NE( hashOf( at( "/still" ), SceneInterface::TransformHash, 1.0 ),
               hashOf( at( "/moving" ), SceneInterface::TransformHash, 1.0 ) );
    EXPECT_NE( hashOf( at( "/stillCube" ), SceneInterface::ObjectHash, 1.0 ),
               hashOf( at( "/movingCube" ), SceneInterface::ObjectHash, 1.0 ) );

    // The same file opened again, and the same hashes.
    const SceneInterfacePtr again = SceneInterface::create( g_hashesFile, Tamrel::IndexedIO::Read );
    for( const char *path : { "/still", "/movingExtent", "/visibility", "/movingCube", "/instance1/leaf" } )
    {
        for( SceneInterface::HashType kind : g_kinds )
        {
            EXPECT_EQ( hashOf( at( path ), kind, 1.5 ), hashOf( locationAt( again, path ), kind, 1.5 ) )
                << path << " " << kind;
        }
        EXPECT_EQ( setHashOf( at( path ), "s" ), setHashOf( locationAt( again, path ), "s" ) ) << path;
    }
}

TEST_F( USDSceneHashTest, instancesShareTheHashesOfTheirPrototype )
{
    const SceneInterfacePtr leaf1 = at( "/instance1/leaf" );
    const SceneInterfacePtr leaf2 = at( "/instance2/leaf" );
    for( SceneInterface::HashType kind : g_kinds )
    {
        for( double time : { 1.0, 1.5 } )
        {
            EXPECT_EQ( hashOf( leaf1, kind, time ), hashOf( leaf2, kind, time ) ) << kind << " " << time;
        }
    }
    // The instances themselves are prims of their own (transforms with a
    // kind; no bound nor object).
    for( SceneInterface::HashType kind : { SceneInterface::TransformHash, SceneInterface::AttributesHash,
                                           SceneInterface::ChildNamesHash, SceneInterface::HierarchyHash } )
    {
        EXPECT_NE( hashOf( at( "/instance1" ), kind, 1.0 ), hashOf( at( "/instance2" ), kind, 1.0 ) ) << kind;
    }
    // The prims inside really are alike, and their hashes still vary in time.
    EXPECT_EQ( leaf1->readBound( 1.0 ), leaf2->readBound( 1.0 ) );
    EXPECT_TRUE( changesOverTime( "/instance1/leaf", SceneInterface::BoundHash ) );
    // Sets are told apart by the path in the scene.
    EXPECT_NE( setHashOf( leaf1, "s" ), setHashOf( leaf2, "s" ) );
}

TEST_F( USDSceneHashTest, setHashesOfInstanceProxiesHoldOnceTheirLocationsAreGone )
{
    // Nothing but the location object holds the path of an instance proxy.
    SceneInterfacePtr leaf1 = at( "/instance1/leaf" );
    const Tamrel::MurmurHash first = setHashOf( leaf1, "s" );
    leaf1.reset();
    // Other paths are made meanwhile, and kept.
    const SceneInterfacePtr leaf2 = at( "/instance2/leaf" );
    std::vector<SdfPath> others;
    for( int i = 0; i < 1000; ++i )
    {
        others.emplace_back( "/instance1/other" + std::to_string( i ) );
    }
    EXPECT_EQ( setHashOf( at( "/instance1/leaf" ), "s" ), first );
    EXPECT_NE( setHashOf( leaf2, "s" ), first );
}

TEST_F( USDSceneHashTest, setHashesNameTheFileTheLocationAndTheSet )
{
    EXPECT_NE( setHashOf( at( "/still" ), "a" ), setHashOf( at( "/still" ), "b" ) );
    EXPECT_NE( setHashOf( at( "/still" ), "a" ), setHashOf( at( "/moving" ), "a" ) );
    EXPECT_NE( setHashOf( root, "a" ),
               setHashOf( SceneInterface::create( g_otherFile, Tamrel::IndexedIO::Read ), "a" ) );
    // No set hash equals a hash of any kind.
    for( SceneInterface::HashType kind : g_kinds )
    {
        EXPECT_NE( setHashOf( at( "/still" ), "a" ), hashOf( at( "/still" ), kind, 0.0 ) ) << kind;
    }
}

} // namespace
