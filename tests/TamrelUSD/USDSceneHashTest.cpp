// Hashes of USD scene locations: what makes them differ, what makes them
// equal, and the identity instances share.

#include "USDSceneTestSupport.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/MurmurHash.h"

#include "TamrelScene/SceneInterface.h"

#include <pxr/base/tf/stringUtils.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/primvar.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/xformOp.h>
#include <pxr/usd/usdSkel/bindingAPI.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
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
        // Custom attributes count, and their animation.
        { "/customOnly", SceneInterface::AttributesHash, true },
        { "/customStill", SceneInterface::AttributesHash, false },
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
    // A transform prim has no bound nor object, nor attributes.
    EXPECT_EQ( hashOf( at( "/plain" ), SceneInterface::BoundHash, 1.0 ),
               hashOf( root, SceneInterface::BoundHash, 1.0 ) );
    EXPECT_EQ( hashOf( at( "/plain" ), SceneInterface::ObjectHash, 1.0 ),
               hashOf( root, SceneInterface::ObjectHash, 1.0 ) );
    EXPECT_EQ( hashOf( at( "/plain" ), SceneInterface::AttributesHash, 1.0 ),
               hashOf( root, SceneInterface::AttributesHash, 2.0 ) );
    // Custom attributes alone are attributes, and the prims that hold them
    // are told apart.
    for( const char *path : { "/kindOnly", "/customOnly", "/customStill" } )
    {
        EXPECT_NE( hashOf( at( path ), SceneInterface::AttributesHash, 1.0 ),
                   hashOf( at( "/plain" ), SceneInterface::AttributesHash, 1.0 ) )
            << path;
    }
    EXPECT_NE( hashOf( at( "/customStill" ), SceneInterface::AttributesHash, 1.0 ),
               hashOf( at( "/customAlso" ), SceneInterface::AttributesHash, 1.0 ) );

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

// A file of instances of one prototype, some of which bring content of their
// own to the prims inside: a skeleton binding, an animation, constant
// primvars (on the instance or on an ancestor).
const char *const g_instancesLayer = R"(#usda 1.0
class Xform "prototype"
{
    def Mesh "body"
    {
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
    }
}

def SkelRoot "rig"
{
    def Skeleton "skeleton"
    {
    }
    def SkelAnimation "walk"
    {
    }
    def SkelAnimation "run"
    {
    }
}

def Xform "plainA" (
    instanceable = true
    references = </prototype>
) {}
def Xform "plainB" (
    instanceable = true
    references = </prototype>
) {}
def Xform "walking" (
    instanceable = true
    references = </prototype>
    prepend apiSchemas = ["SkelBindingAPI"]
)
{
    rel skel:animationSource = </rig/walk>
}
def Xform "running" (
    instanceable = true
    references = </prototype>
    prepend apiSchemas = ["SkelBindingAPI"]
)
{
    rel skel:animationSource = </rig/run>
}
def Xform "bound" (
    instanceable = true
    references = </prototype>
    prepend apiSchemas = ["SkelBindingAPI"]
)
{
    rel skel:skeleton = </rig/skeleton>
}
def Xform "red" (
    instanceable = true
    references = </prototype>
)
{
    color3f[] primvars:displayColor = [(1, 0, 0)] ( interpolation = "constant" )
}
def Xform "blue"
{
    color3f[] primvars:displayColor = [(0, 0, 1)] ( interpolation = "constant" )
    def Xform "inside" (
    instanceable = true
    references = </prototype>
) {}
}
)";

TEST( USDSceneInstanceHashTest, instancesBringingContentOfTheirOwnAreToldApart )
{
    ScratchDirectory dir;
    const std::string fileName = dir.file( "instances.usda" );
    {
        const SdfLayerRefPtr layer = SdfLayer::CreateAnonymous( ".usda" );
        ASSERT_TRUE( layer->ImportFromString( g_instancesLayer ) );
        ASSERT_TRUE( layer->Export( fileName ) );
    }
    const UsdStageRefPtr stage = UsdStage::Open( fileName );
    ASSERT_TRUE( stage );
    const SceneInterfacePtr root = SceneInterface::create( fileName, Tamrel::IndexedIO::Read );

    const char *const bodies[] = { "/plainA/body", "/plainB/body", "/walking/body",    "/running/body",
                                   "/bound/body",  "/red/body",    "/blue/inside/body" };
    // What USD says each body reads from outside its prototype: the
    // animation and skeleton bound to it and the primvars it inherits.
    const auto outside = [&]( const char *path )
    {
        const UsdPrim prim = stage->GetPrimAtPath( SdfPath( path ) );
        EXPECT_TRUE( prim.IsInstanceProxy() ) << path;
        const UsdSkelBindingAPI binding( prim );
        std::string result = binding.GetInheritedAnimationSource().GetPath().GetString() + " " +
                             binding.GetInheritedSkeleton().GetPath().GetString();
        for( const UsdGeomPrimvar &primvar : UsdGeomPrimvarsAPI( prim ).FindPrimvarsWithInheritance() )
        {
            VtValue value;
            primvar.Get( &value );
            result += " " + primvar.GetName().GetString() + "=" + TfStringify( value );
        }
        return result;
    };
    // Equal hashes promise equal content: two bodies hash alike exactly
    // when USD gives them the same content from outside. (They have no
    // attributes: their attributes hashes say only that.)
    for( const char *a : bodies )
    {
        for( const char *b : bodies )
        {
            const bool same = outside( a ) == outside( b );
            for( SceneInterface::HashType kind : g_kinds )
            {
                if( kind == SceneInterface::AttributesHash )
                {
                    continue;
                }
                EXPECT_EQ( hashOf( locationAt( root, a ), kind, 1.0 ) == hashOf( locationAt( root, b ), kind, 1.0 ),
                           same || std::string( a ) == b )
                    << a << " " << b << " kind " << kind;
            }
        }
    }
    // The two plain instances do share.
    EXPECT_EQ( outside( "/plainA/body" ), outside( "/plainB/body" ) );
}

// Every hash of every location of `fileName`, by path.
using Hashes = std::map<std::string, std::vector<Tamrel::MurmurHash>>;
Hashes allHashes( const std::string &fileName )
{
    Hashes result;
    const SceneInterfacePtr root = SceneInterface::create( fileName, Tamrel::IndexedIO::Read );
    std::vector<SceneInterfacePtr> todo{ root };
    while( !todo.empty() )
    {
        const SceneInterfacePtr location = todo.back();
        todo.pop_back();
        std::vector<Tamrel::MurmurHash> &hashes = result[pathText( *location )];
        for( SceneInterface::HashType kind : g_kinds )
        {
            hashes.push_back( hashOf( location, kind, 1.5 ) );
        }
        hashes.push_back( setHashOf( location, "s" ) );
        SceneInterface::NameList names;
        location->childNames( names );
        for( const Tamrel::InternedString &name : names )
        {
            todo.push_back( location->child( name ) );
        }
    }
    return result;
}

TEST( USDSceneInstanceHashTest, hashesHoldAcrossCloseAndReopenAndNeverClash )
{
    const std::string fileName = g_hashesFile;
    const Hashes first = allHashes( fileName );
    // Other stages come and go meanwhile, with paths of their own.
    for( int i = 0; i < 20; ++i )
    {
        const UsdStageRefPtr other = UsdStage::CreateInMemory();
        for( int j = 0; j < 50; ++j )
        {
            other->DefinePrim( SdfPath( "/other" + std::to_string( i ) + "_" + std::to_string( j ) ) );
        }
    }
    const Hashes again = allHashes( fileName );
    EXPECT_EQ( again, first );

    // No two locations share a hierarchy or set hash, instance proxies
    // included for sets.
    std::set<Tamrel::MurmurHash> setHashes;
    std::set<Tamrel::MurmurHash> hierarchyHashes;
    std::size_t outsideInstances = 0;
    for( const auto &[path, hashes] : first )
    {
        EXPECT_TRUE( setHashes.insert( hashes.back() ).second ) << path;
        if( path.rfind( "/instance", 0 ) != 0 || path.find( '/', 1 ) == std::string::npos )
        {
            ++outsideInstances;
            EXPECT_TRUE( hierarchyHashes.insert( hashes[SceneInterface::HierarchyHash] ).second ) << path;
        }
    }
    EXPECT_GT( outsideInstances, 10u );
}

TEST( USDSceneInstanceHashTest, instancesOfManyPrototypesHashAlikeAtEveryOpening )
{
    // USD composes instances on several threads and numbers their
    // prototypes, and picks the instance each is composed from, in the
    // order its threads meet them.
    std::string text = "#usda 1.0\n";
    for( int p = 0; p < 8; ++p )
    {
        text += "class Xform \"source" + std::to_string( p ) + "\"\n{\n    def Mesh \"body\"\n    {\n" +
                "        float3[] extent = [(0, 0, 0), (" + std::to_string( p + 1 ) + ", 1, 1)]\n    }\n}\n";
    }
    for( int i = 0; i < 200; ++i )
    {
        text += "def Xform \"instance" + std::to_string( i ) + "\" (\n    instanceable = true\n" +
                "    references = </source" + std::to_string( ( i * 7 ) % 8 ) + ">\n)\n{\n}\n";
    }
    ScratchDirectory dir;
    const std::string fileName = dir.file( "many.usda" );
    {
        const SdfLayerRefPtr layer = SdfLayer::CreateAnonymous( ".usda" );
        ASSERT_TRUE( layer->ImportFromString( text ) );
        ASSERT_TRUE( layer->Export( fileName ) );
    }
    const Hashes first = allHashes( fileName );
    ASSERT_EQ( first.size(), 401u );
    for( int opening = 0; opening < 5; ++opening )
    {
        EXPECT_EQ( allHashes( fileName ), first ) << opening;
    }
    // Bodies share their bound hash exactly when they share their source.
    for( int i = 0; i < 16; ++i )
    {
        for( int j = 0; j < 16; ++j )
        {
            EXPECT_EQ( first.at( "/instance" + std::to_string( i ) + "/body" )[SceneInterface::BoundHash] ==
                           first.at( "/instance" + std::to_string( j ) + "/body" )[SceneInterface::BoundHash],
                       ( i * 7 ) % 8 == ( j * 7 ) % 8 )
                << i << " " << j;
        }
    }
}

TEST( USDSceneInstanceHashTest, filesDifferingOnlyInACustomAttributeHashApart )
{
    ScratchDirectory dir;
    std::vector<Tamrel::MurmurHash> hashes;
    for( int value : { 1, 2 } )
    {
        const std::string fileName = dir.file( "custom" + std::to_string( value ) + ".usda" );
        {
            const UsdStageRefPtr stage = UsdStage::CreateNew( fileName );
            stage->DefinePrim( SdfPath( "/a" ), TfToken( "Xform" ) )
                .CreateAttribute( TfToken( "user:foo" ), SdfValueTypeNames->Int )
                .Set( value );
            stage->GetRootLayer()->Save();
        }
        hashes.push_back( hashOf( locationAt( SceneInterface::create( fileName, Tamrel::IndexedIO::Read ), "/a" ),
                                  SceneInterface::AttributesHash, 1.0 ) );
    }
    EXPECT_NE( hashes[0], hashes[1] );
}

// Stages a caller wraps have no file name of their own to tell them apart:
// two in-memory stages holding other values at the same paths hash apart,
// while two wraps of one stage opened from a file keep one identity.
TEST( USDSceneInstanceHashTest, wrappedStagesAreToldApartByTheirRootLayer )
{
    const auto makeStage = []( int value )
    {
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        const UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/m" ) );
        mesh.AddTranslateOp().Set( GfVec3d( value, 0, 0 ) );
        mesh.CreatePointsAttr().Set(
            VtVec3fArray{ GfVec3f( 0 ), GfVec3f( 1, 0, 0 ), GfVec3f( float( value ), 1, 0 ) } );
        mesh.CreateFaceVertexCountsAttr().Set( VtIntArray{ 3 } );
        mesh.CreateFaceVertexIndicesAttr().Set( VtIntArray{ 0, 1, 2 } );
        mesh.CreateExtentAttr().Set( VtVec3fArray{ GfVec3f( 0 ), GfVec3f( float( value ), 1, 0 ) } );
        mesh.GetPrim().CreateAttribute( TfToken( "user:foo" ), SdfValueTypeNames->Int ).Set( value );
        return stage;
    };
    const SceneInterfacePtr first = locationAt( new USDScene( makeStage( 1 ), Tamrel::IndexedIO::Read ), "/m" );
    const SceneInterfacePtr second = locationAt( new USDScene( makeStage( 2 ), Tamrel::IndexedIO::Read ), "/m" );
    for( const SceneInterface::HashType kind : { SceneInterface::TransformHash, SceneInterface::AttributesHash,
                                                 SceneInterface::BoundHash, SceneInterface::ObjectHash } )
    {
        EXPECT_NE( hashOf( first, kind, 0.0 ), hashOf( second, kind, 0.0 ) ) << kind;
    }

    const UsdStageRefPtr opened = UsdStage::Open( g_hashesFile );
    const SceneInterfacePtr once = new USDScene( opened, Tamrel::IndexedIO::Read );
    const SceneInterfacePtr again = new USDScene( opened, Tamrel::IndexedIO::Read );
    for( const SceneInterface::HashType kind : g_kinds )
    {
        EXPECT_EQ( hashOf( once, kind, 1.0 ), hashOf( again, kind, 1.0 ) ) << kind;
    }
}

// What a location learned of its prim's variation over time holds only
// until the stage changes: animating the points, the extent's inputs or the
// transform of a prim once read as static makes the same location object's
// hashes vary with time at once.
TEST( USDSceneInstanceHashTest, editsToTheStageAreSeenByLocationsAlreadyHashed )
{
    struct Case
    {
        const char *name;
        SceneInterface::HashType kind;
        std::function<void( const UsdGeomMesh & )> animate;
    };
    const Case cases[] = {
        { "object", SceneInterface::ObjectHash,
          []( const UsdGeomMesh &mesh )
          {
              mesh.GetPointsAttr().Set( VtVec3fArray{ GfVec3f( 0 ), GfVec3f( 1, 0, 0 ), GfVec3f( 0, 1, 0 ) }, 1.0 );
              mesh.GetPointsAttr().Set( VtVec3fArray{ GfVec3f( 0 ), GfVec3f( 2, 0, 0 ), GfVec3f( 0, 2, 0 ) }, 2.0 );
          } },
        { "bound", SceneInterface::BoundHash,
          []( const UsdGeomMesh &mesh )
          {
              mesh.GetPointsAttr().Set( VtVec3fArray{ GfVec3f( 0 ), GfVec3f( 1, 0, 0 ), GfVec3f( 0, 1, 0 ) }, 1.0 );
              mesh.GetPointsAttr().Set( VtVec3fArray{ GfVec3f( 0 ), GfVec3f( 2, 0, 0 ), GfVec3f( 0, 2, 0 ) }, 2.0 );
          } },
        { "transform", SceneInterface::TransformHash,
          []( const UsdGeomMesh &mesh )
          {
              const UsdGeomXformOp op = mesh.AddTranslateOp();
              op.Set( GfVec3d( 1, 0, 0 ), 1.0 );
              op.Set( GfVec3d( 2, 0, 0 ), 2.0 );
          } },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        const UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/m" ) );
        mesh.CreatePointsAttr().Set( VtVec3fArray{ GfVec3f( 0 ), GfVec3f( 1, 0, 0 ), GfVec3f( 0, 1, 0 ) } );
        mesh.CreateFaceVertexCountsAttr().Set( VtIntArray{ 3 } );
        mesh.CreateFaceVertexIndicesAttr().Set( VtIntArray{ 0, 1, 2 } );
        const SceneInterfacePtr location = locationAt( new USDScene( stage, Tamrel::IndexedIO::Read ), "/m" );
        ASSERT_TRUE( location );
        EXPECT_EQ( hashOf( location, c.kind, 1.0 / 24 ), hashOf( location, c.kind, 2.0 / 24 ) );
        c.animate( mesh );
        EXPECT_NE( hashOf( location, c.kind, 1.0 / 24 ), hashOf( location, c.kind, 2.0 / 24 ) );
    }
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
