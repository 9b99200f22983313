// Opening and creating USD files as host scenes, the scene registry,
// navigation, paths, run-time type and what happens when a written file is
// closed.

#include "USDSceneTestSupport.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/SceneInterface.h"

#include "MakeValue.h"
#include "UsdTestAssets.h"

#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/primTypeInfo.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/metrics.h>
#include <pxr/usd/usdGeom/scope.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xform.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Exercises a host scene over USD and checks it from outside: against a UsdStage opened directly
// on the same data, against the text on disk, or against fixed expectations. Reading tests open
// the shared children file, a test asset, a scratch file or an in-memory stage, while tests that
// create files do so in a ScratchDirectory. Data written through a scene reaches its file when the
// last location is released, so writing tests keep the scene in an inner block and inspect the
// result after it ends. Where USDScene is used directly, mode 1 reads and mode 2 writes.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace USDSceneTest;
using TamrelScene::SceneInterface;
using TamrelScene::SceneInterfacePtr;
using TamrelUSD::USDScene;
using TamrelUSD::USDScenePtr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace
{

// The macro is turned into a std::string first, because two character arrays cannot be joined with
// a plus sign.
const std::string g_childrenFile = std::string( TAMREL_TEST_DATA_DIR ) + "/usdscene/children.usda";

// A fresh list goes in on each call, because childNames appends. The result is therefore just the
// children of this one location, in listing order, as strings that can be compared with literals.
std::vector<std::string> childNamesOf( const SceneInterface &scene )
{
    SceneInterface::NameList names;
    scene.childNames( names );
    return texts( names );
}

// The file is read anew on each call, so two calls can compare its state before and after a step.
// A file that cannot be opened gives an empty string and no failure, so a check that some text is
// absent also holds for a file that does not exist yet.
std::string fileText( const std::string &fileName )
{
    std::ifstream in( fileName );
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

//////////////////////////////////////////////////////////////////////////
// Opening, creating and the registry
//////////////////////////////////////////////////////////////////////////

TEST( USDSceneTest, registeredForUSDExtensionsWithTheirModes )
{
    const std::vector<std::string> readable = SceneInterface::supportedExtensions( Tamrel::IndexedIO::Read );
    const std::vector<std::string> writable = SceneInterface::supportedExtensions( Tamrel::IndexedIO::Write );
    for( const char *extension : { ".usd", ".usda", ".usdc" } )
    {
        // Comparing the count with 1, where a search would find the extension, also fails if it is
        // registered twice.
        EXPECT_EQ( std::count( readable.begin(), readable.end(), extension ), 1 ) << extension;
        EXPECT_EQ( std::count( writable.begin(), writable.end(), extension ), 1 ) << extension;
    }
    EXPECT_EQ( std::count( readable.begin(), readable.end(), ".usdz" ), 1 );
    EXPECT_EQ( std::count( writable.begin(), writable.end(), ".usdz" ), 0 );

    // Going through the generic factory, not the constructor, shows that the registry maps the
    // extension to this class.
    const SceneInterfacePtr scene = SceneInterface::create( g_childrenFile, Tamrel::IndexedIO::Read );
    ASSERT_TRUE( scene );
    EXPECT_TRUE( scene->isInstanceOf( USDScene::staticTypeId() ) );
    EXPECT_EQ( scene->fileName(), g_childrenFile );
}

TEST( USDSceneTest, runTimeTypeIdentity )
{
    const USDScenePtr scene = sceneOf( UsdStage::CreateInMemory() );
    // The ids are spelled as numbers so that a change of the constant fails here instead of being
    // followed silently.
    EXPECT_EQ( scene->typeId(), 116000 );
    EXPECT_STREQ( scene->typeName(), "USDScene" );
    EXPECT_EQ( USDScene::staticTypeId(), 116000 );
    EXPECT_TRUE( scene->isInstanceOf( static_cast<Tamrel::TypeId>( 116000 ) ) );
    EXPECT_TRUE( scene->isInstanceOf( static_cast<Tamrel::TypeId>( 108090 ) ) );
    EXPECT_TRUE( scene->isInstanceOf( "USDScene" ) );
    EXPECT_TRUE( scene->isInstanceOf( "SceneInterface" ) );
    EXPECT_TRUE( scene->isInstanceOf( Tamrel::RunTimeTypedTypeId ) );
    // The refusals matter as much as the matches above: without them an isInstanceOf that answered
    // true to everything would pass. Both the id form and the name form are asked.
    EXPECT_FALSE( scene->isInstanceOf( static_cast<Tamrel::TypeId>( TamrelScene::SceneCacheTypeId ) ) );
    EXPECT_FALSE( scene->isInstanceOf( "SceneCache" ) );
}

TEST( USDSceneTest, unsupportedModesThrowWithoutTouchingTheFile )
{
    ScratchDirectory dir;
    // Mode 0 asks for neither reading nor writing, 3 for both at once (1 + 2), and 4 has neither
    // of those bits set.
    for( unsigned mode : { 0u, 3u, 4u } )
    {
        // The mode is part of the file name, so a file left by one mode cannot be mistaken for
        // that of another.
        const std::string file = dir.file( "mode" + std::to_string( mode ) + ".usda" );
        try
        {
            USDScene scene( file, mode );
            ADD_FAILURE() << "mode " << mode << " was accepted";
        }
        catch( const Tamrel::Exception &e )
        {
            EXPECT_STREQ( e.what(), "Unsupported OpenMode" ) << mode;
        }
        // This stands after the try block so that it is checked whether or not the constructor
        // threw: a refused mode must not leave an empty file behind.
        EXPECT_FALSE( std::filesystem::exists( file ) ) << mode;
    }
    // Mode 3 passes the registry (which advertises read and write) and is
    // refused by the scene itself.
    EXPECT_THROW( SceneInterface::create( dir.file( "viaRegistry.usda" ), 3 ), Tamrel::Exception );
    EXPECT_FALSE( std::filesystem::exists( dir.file( "viaRegistry.usda" ) ) );
    // The registry refuses to write packages.
    EXPECT_THROW( SceneInterface::create( dir.file( "package.usdz" ), Tamrel::IndexedIO::Write ), Tamrel::IOException );
}

TEST( USDSceneTest, filesThatCannotBeOpenedOrCreatedThrowNamingTheFile )
{
    ScratchDirectory dir;
    const std::string missing = dir.file( "missing.usda" );
    try
    {
        USDScene scene( missing, 1 );
        ADD_FAILURE() << "opened a missing file";
    }
    catch( const Tamrel::Exception &e )
    {
        // The whole message is compared, quotes included, so rewording it in the scene means
        // changing it here too.
        EXPECT_EQ( std::string( e.what() ), "USDScene : Failed to open USD file: '" + missing + "'" );
    }

    // A parent that is a regular file stops any writer, root included.
    std::ofstream( dir.file( "notADirectory" ) ) << "x";
    const std::string unwritable = dir.file( "notADirectory/new.usda" );
    try
    {
        USDScene scene( unwritable, 2 );
        ADD_FAILURE() << "created a file below a regular file";
    }
    catch( const Tamrel::Exception &e )
    {
        // Just the path is required here; the rest of the message may vary, unlike that of the
        // failed opening above.
        EXPECT_THAT( e.what(), HasSubstr( unwritable ) );
    }

    // A null stage is refused by the constructor itself, and with the exception for bad arguments,
    // not the one for files.
    EXPECT_THROW( USDScene( UsdStageRefPtr(), 1 ), Tamrel::InvalidArgumentException );
}

TEST( USDSceneTest, packagesOpenForReading )
{
    TAMREL_USD_TEST_ASSET( dir, "pxr/usd/usd/testenv/testUsdUsdzFileFormat" );
    // A package whose root layer references other layers inside it.
    const std::string file = dir + "/anchored_refs.usdz";
    const SceneInterfacePtr scene = SceneInterface::create( file, Tamrel::IndexedIO::Read );
    ASSERT_TRUE( scene );
    EXPECT_EQ( scene->fileName(), file );

    // The expected names come from the stage itself, so the test does not depend on a fixed list
    // of what the package holds.
    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    std::vector<std::string> expected;
    for( const UsdPrim &prim : stage->GetPseudoRoot().GetChildren() )
    {
        expected.push_back( prim.GetName() );
    }
    // Without this, two empty lists would compare equal and the test would pass having checked
    // nothing.
    ASSERT_FALSE( expected.empty() );
    EXPECT_EQ( childNamesOf( *scene ), expected );
    const SceneInterfacePtr model = scene->child( Tamrel::InternedString( "Model" ) );
    // What the references inside the package bring is composed.
    EXPECT_TRUE( stage->GetPrimAtPath( SdfPath( "/Model" ) ).GetAttribute( TfToken( "attr_usd" ) ) );
    EXPECT_EQ( pathText( *model ), "/Model" );
}

//////////////////////////////////////////////////////////////////////////
// Navigation
//////////////////////////////////////////////////////////////////////////

TEST( USDSceneTest, theRootLocation )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const USDScenePtr root = sceneOf( stage );
    // The path starts with a stale entry to show that `path` replaces what its argument holds,
    // where `childNames` appends to it.
    SceneInterface::Path p{ Tamrel::InternedString( "stale" ) };
    root->path( p );
    EXPECT_TRUE( p.empty() );
    EXPECT_EQ( root->name().string(), SdfPath::AbsoluteRootPath().GetName() );
    EXPECT_EQ( root->fileName(), "" );
    EXPECT_TRUE( childNamesOf( *root ).empty() );
}

TEST( USDSceneTest, childNamesFollowTheSceneChildRule )
{
    const SceneInterfacePtr root = SceneInterface::create( g_childrenFile, Tamrel::IndexedIO::Read );
    EXPECT_THAT( childNamesOf( *root ), ElementsAre( "world" ) );

    const SceneInterfacePtr world = root->child( Tamrel::InternedString( "world" ) );
    // Names are appended to what the vector holds.
    SceneInterface::NameList names{ Tamrel::InternedString( "already" ) };
    world->childNames( names );
    // The locations come in this order after the name already held. The other prims below world,
    // such as the material, the tags prim and the inactive one, are left out; the next test goes
    // through them one by one.
    EXPECT_THAT( texts( names ), ElementsAre( "already", "a", "untyped", "mesh", "instance" ) );

    // Inside an instance: the children of the prototype as instance proxies,
    // without its material.
    const SceneInterfacePtr instance = world->child( Tamrel::InternedString( "instance" ) );
    EXPECT_THAT( childNamesOf( *instance ), ElementsAre( "inner" ) );
    // A location inside an instance goes by the path through that instance, not by the path of the
    // shared prototype, so two instances of one prototype keep distinct paths.
    const SceneInterfacePtr leaf = locationAt( root, "/world/instance/inner/leaf" );
    ASSERT_TRUE( leaf );
    EXPECT_EQ( pathText( *leaf ), "/world/instance/inner/leaf" );
    EXPECT_EQ( leaf->name().string(), "leaf" );
}

TEST( USDSceneTest, hasChildSeesPrimsThatAreNotLocations )
{
    const SceneInterfacePtr world =
        locationAt( SceneInterface::create( g_childrenFile, Tamrel::IndexedIO::Read ), "/world" );
    ASSERT_TRUE( world );

    // The rows form three groups: true and true for locations, true and false for prims that are
    // not locations, false and false where there is no such prim. False and true cannot occur,
    // since whatever `child` reaches is also a child prim.
    struct Case
    {
        const char *name;
        bool hasChild;
        bool isLocation;
    };
    // `child` reaches only what `childNames` lists; `hasChild` sees every
    // child prim.
    const Case cases[] = {
        { "a", true, true },           { "untyped", true, true },   { "mesh", true, true },
        { "instance", true, true },    { "overOnly", true, false }, { "material", true, false },
        { "lumrinTags", true, false }, { "inactive", true, false }, { "abstract", true, false },
        { "missing", false, false },   { "1abc", false, false },    { "a b", false, false },
        { "", false, false },          { "a/b", false, false },     { "w\xC3\xA9", false, false },
    };
    // The names without a prim differ in kind: "missing" and the UTF-8 one are valid identifiers
    // that are simply absent, "1abc" and "a b" are not identifiers, "a/b" is a path rather than a
    // name, and one is empty. All must give a plain false or null, not an error from USD.
    for( const Case &c : cases )
    {
        const Tamrel::InternedString name( c.name );
        EXPECT_EQ( world->hasChild( name ), c.hasChild ) << c.name;
        const SceneInterfacePtr child = world->child( name, SceneInterface::NullIfMissing );
        EXPECT_EQ( static_cast<bool>( child ), c.isLocation ) << c.name;
        if( !c.isLocation )
        {
            // A try block is used in place of EXPECT_THROW because the message is checked as well
            // as the type.
            try
            {
                world->child( name, SceneInterface::ThrowIfMissing );
                ADD_FAILURE() << c.name;
            }
            catch( const Tamrel::IOException &e )
            {
                EXPECT_EQ( std::string( e.what() ), "Child \"" + std::string( c.name ) + "\" does not exist" );
            }
            // A file opened for reading refuses to create.
            EXPECT_THROW( world->child( name, SceneInterface::CreateIfMissing ), Tamrel::InvalidArgumentException )
                << c.name;
            // 7 is passed as a value outside the named behaviours; it must act like NullIfMissing,
            // giving null without throwing or creating.
            EXPECT_FALSE( world->child( name, static_cast<SceneInterface::MissingBehaviour>( 7 ) ) ) << c.name;
        }
    }

    // Nothing beneath an override-only prim or the tags prim is a location,
    // even asked for by path.
    EXPECT_FALSE( locationAt( world, "/overOnly/beneathOver" ) );
    EXPECT_FALSE( locationAt( world, "/lumrinTags/beneathTags" ) );
    EXPECT_FALSE( locationAt( world, "/material/shader" ) );
    // The paths start at the location passed in, so this one asks for /world/abstract, not for a
    // prim at the top of the stage.
    EXPECT_FALSE( locationAt( world, "/abstract" ) );

    // Nor is an instancing prototype a child of the root.
    const UsdStageRefPtr stage = UsdStage::Open( g_childrenFile );
    ASSERT_TRUE( stage );
    const USDScenePtr root = sceneOf( stage );
    // At least one prototype is needed, or the loop below would run zero times and prove nothing.
    ASSERT_FALSE( stage->GetPrototypes().empty() );
    for( const UsdPrim &prototype : stage->GetPrototypes() )
    {
        // USD places prototypes directly beneath the pseudo-root, so a lookup that merely joined
        // the root path and the name would reach them. This keeps `child` from doing so.
        EXPECT_FALSE(
            root->child( Tamrel::InternedString( prototype.GetName().GetString() ), SceneInterface::NullIfMissing ) )
            << prototype.GetPath();
    }
}

TEST( USDSceneTest, everyListedChildCanBeAskedFor )
{
    // USD takes UTF-8 identifiers as prim names.
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    // The first two names are accented and Greek letters in UTF-8, the third is plain ASCII for
    // comparison.
    for( const char *path : { "/caf\xC3\xA9", "/\xCE\xB1\xCE\xB2", "/plain" } )
    {
        ASSERT_TRUE( UsdGeomXform::Define( stage, SdfPath( path ) ) ) << path;
    }
    const USDScenePtr root = sceneOf( stage );
    const std::vector<std::string> names = childNamesOf( *root );
    ASSERT_EQ( names.size(), 3u );
    for( const std::string &name : names )
    {
        // A listed name must survive the round trip: listed, confirmed by `hasChild`, reached by
        // `child`, and given back unchanged by `name`. A conversion that altered the bytes at one
        // of these steps would fail here.
        EXPECT_TRUE( root->hasChild( Tamrel::InternedString( name ) ) ) << name;
        const SceneInterfacePtr child = root->child( Tamrel::InternedString( name ) );
        EXPECT_EQ( child->name().string(), name );
    }
}

// A location remembers the children it listed, so that a walk finds each by
// name without asking the stage again; an edit of the stage after the
// listing must still be seen by `child`, as USD sees it.
TEST( USDSceneTest, childrenListedBeforeAnEditAreFoundAsTheStageNowHasThem )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    for( const char *path : { "/a", "/b", "/c" } )
    {
        ASSERT_TRUE( UsdGeomXform::Define( stage, SdfPath( path ) ) ) << path;
    }
    const USDScenePtr root = sceneOf( stage );
    // This listing is what fills the remembered children, so it has to come before the edits.
    // Without it the lookups below would go to the stage anyway and show nothing about stale
    // entries.
    ASSERT_THAT( childNamesOf( *root ), ElementsAre( "a", "b", "c" ) );
    ASSERT_TRUE( root->child( Tamrel::InternedString( "b" ), SceneInterface::NullIfMissing ) );

    // Three kinds of edit follow: "b" stays on the stage but is inactive, "c" is gone altogether,
    // and "d" is new and so cannot be among the remembered children.
    stage->GetPrimAtPath( SdfPath( "/b" ) ).SetActive( false );
    stage->RemovePrim( SdfPath( "/c" ) );
    UsdGeomXform::Define( stage, SdfPath( "/d" ) );
    for( const char *name : { "a", "b", "c", "d" } )
    {
        // The expectation is worked out from the edited stage: "a" and "d" give true, "b" has a
        // prim but fails the second half, and "c" has no prim at all.
        const bool listed = bool( stage->GetPrimAtPath( SdfPath( std::string( "/" ) + name ) ) ) &&
                            stage->GetPrimAtPath( SdfPath( std::string( "/" ) + name ) ).IsActive();
        const SceneInterfacePtr child = root->child( Tamrel::InternedString( name ), SceneInterface::NullIfMissing );
        EXPECT_EQ( bool( child ), listed ) << name;
        if( child )
        {
            EXPECT_EQ( pathText( *child ), std::string( "/" ) + name );
        }
    }
    // Listing again must also reflect the edits and not repeat the three names remembered from the
    // first time.
    EXPECT_THAT( childNamesOf( *root ), ElementsAre( "a", "d" ) );
}

TEST( USDSceneTest, childAndSceneReturnNewObjectsForTheSameLocation )
{
    const SceneInterfacePtr root = SceneInterface::create( g_childrenFile, Tamrel::IndexedIO::Read );
    const SceneInterfacePtr a1 = locationAt( root, "/world/a" );
    const SceneInterfacePtr a2 = locationAt( root, "/world/a" );
    ASSERT_TRUE( a1 && a2 );
    // Two lookups give two objects, so callers must compare paths, not pointers, to tell whether
    // they hold the same location.
    EXPECT_NE( a1.get(), a2.get() );
    EXPECT_EQ( pathText( *a1 ), pathText( *a2 ) );

    // The empty path is the location itself; paths go from the location.
    EXPECT_EQ( root->scene( SceneInterface::Path() ).get(), root.get() );
    const SceneInterfacePtr world = locationAt( root, "/world" );
    // Converting to a host path drops the leading slash, leaving the names "instance" and "inner",
    // which are then followed from world. The result is /world/instance/inner.
    const SceneInterfacePtr inner = world->scene( USDScene::fromUSD( SdfPath( "/instance/inner" ) ) );
    EXPECT_EQ( pathText( *inner ), "/world/instance/inner" );
    // Taken from world, this path means /world/world, which does not exist. Were it treated as
    // absolute, it would find /world and both checks would fail.
    EXPECT_FALSE( world->scene( USDScene::fromUSD( SdfPath( "/world" ) ), SceneInterface::NullIfMissing ) );
    EXPECT_THROW( world->scene( USDScene::fromUSD( SdfPath( "/world" ) ) ), Tamrel::IOException );

    // The const forms behave alike.
    const SceneInterface &constWorld = *world;
    EXPECT_EQ( pathText( *constWorld.child( Tamrel::InternedString( "a" ) ) ), "/world/a" );
    EXPECT_FALSE( constWorld.child( Tamrel::InternedString( "material" ), SceneInterface::NullIfMissing ) );
    EXPECT_EQ( pathText( *constWorld.scene( USDScene::fromUSD( SdfPath( "/a" ) ) ) ), "/world/a" );
}

TEST( USDSceneTest, createChildKeepsTheNamesUSDTakesAndMakesOthersValid )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const USDScenePtr root = sceneOf( stage, 2 );

    // In the adjusted rows, characters USD refuses become underscores and a leading digit gets one
    // in front: "a-b(c)" has three such characters and gives "a_b_c_", while "1abc" gives "_1abc".
    // Just these rows are expected to warn, as the prim then differs from the name asked for.
    struct Case
    {
        const char *name;
        const char *primName;
        bool warns;
    };
    // USD takes UTF-8 identifiers; names it refuses become ASCII
    // identifiers, as files written before have them.
    const Case cases[] = {
        { "plain", "plain", false },
        { "_x", "_x", false },
        { "caf\xC3\xA9", "caf\xC3\xA9", false },
        { "caf\xC3\xA8", "caf\xC3\xA8", false },
        { "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC", false },
        { "\xE4\xB8\xAD\xE5\x9B\xBD", "\xE4\xB8\xAD\xE5\x9B\xBD", false },
        { "1abc", "_1abc", true },
        { "a b", "a_b", true },
        { "a-b(c)", "a_b_c_", true },
    };
    for( const Case &c : cases )
    {
        // The capture is made anew for each row, so the count below covers the warnings of this
        // row alone.
        MessageCapture messages;
        const SceneInterfacePtr child = root->createChild( Tamrel::InternedString( c.name ) );
        ASSERT_TRUE( child ) << c.name;
        EXPECT_EQ( child->name().string(), c.primName );
        const UsdPrim prim = stage->GetPrimAtPath( SdfPath::AbsoluteRootPath().AppendChild( TfToken( c.primName ) ) );
        ASSERT_TRUE( prim ) << c.name;
        EXPECT_EQ( prim.GetTypeName(), TfToken( "Xform" ) ) << c.name;
        EXPECT_EQ( messages.warnings( "USDScene" ).size(), c.warns ? 1u : 0u ) << c.name;

        // The same name again is the same prim, without a word.
        MessageCapture again;
        EXPECT_EQ( pathText( *root->createChild( Tamrel::InternedString( c.name ) ) ), pathText( *child ) );
        EXPECT_TRUE( again.messages().empty() ) << c.name;
    }
    // Every name kept is found again by `child`.
    for( const Case &c : cases )
    {
        if( !c.warns )
        {
            EXPECT_TRUE( root->child( Tamrel::InternedString( c.name ), SceneInterface::NullIfMissing ) ) << c.name;
        }
    }

    // "1abc" is not an identifier, so `child` never finds it: creating it
    // through `child` gives its prim again, redefined as a transform.
    UsdGeomScope::Define( stage, SdfPath( "/_1abc" ) );
    // The prim was made a Scope just above, behind the scene's back, so the Xform seen afterwards
    // can come only from this second creation.
    const SceneInterfacePtr again = root->child( Tamrel::InternedString( "1abc" ), SceneInterface::CreateIfMissing );
    EXPECT_EQ( pathText( *again ), "/_1abc" );
    EXPECT_EQ( stage->GetPrimAtPath( SdfPath( "/_1abc" ) ).GetTypeName(), TfToken( "Xform" ) );

    // An existing location is found, not created.
    UsdGeomScope::Define( stage, SdfPath( "/plain/scope" ) );
    const SceneInterfacePtr scope =
        locationAt( root, "/plain" )->child( Tamrel::InternedString( "scope" ), SceneInterface::CreateIfMissing );
    // Creation would have made this an Xform, as it did for "/_1abc" above, so the type still
    // being Scope shows that the prim was found and left alone.
    EXPECT_EQ( stage->GetPrimAtPath( SdfPath( "/plain/scope" ) ).GetTypeName(), TfToken( "Scope" ) );

    // `scene` creates the whole path.
    const SceneInterfacePtr deep =
        root->scene( USDScene::fromUSD( SdfPath( "/new/deeper" ) ), SceneInterface::CreateIfMissing );
    EXPECT_EQ( pathText( *deep ), "/new/deeper" );
}

TEST( USDSceneTest, namesThatWouldMeetInOnePrimThrowInsteadOfMerging )
{
    struct Case
    {
        // The last entry must be the name that clashes, since the checks below look for `back()`
        // in the message and in the file. In the last row "x" is a bystander, "1x" becomes "_1x",
        // and then "_1x" asks for that prim under its own valid name.
        std::vector<const char *> before;
        const char *name;
        const char *primPath;
    };
    // Each host name of `before` is created first, then `name` meets one of
    // them; a prim already on the stage is the location of its own name.
    const Case cases[] = {
        { { "a b" }, "a_b", "/a_b" },
        { { "a_b" }, "a b", "/a_b" },
        { { "a b" }, "a.b", "/a_b" },
        { { "x", "1x" }, "_1x", "/_1x" },
    };
    for( const Case &c : cases )
    {
        ScratchDirectory dir;
        const std::string fileName = dir.file( "names.usda" );
        {
            const SceneInterfacePtr root = SceneInterface::create( fileName, Tamrel::IndexedIO::Write );
            MessageCapture messages;
            for( const char *name : c.before )
            {
                // Each location records the host name it was created under, so the file can tell
                // afterwards whose data the prim holds.
                root->createChild( Tamrel::InternedString( name ) )
                    ->writeAttribute( Tamrel::InternedString( "user:from" ),
                                      TestSupport::make<Tamrel::StringData>( name ).get(), 0.0 );
            }
            try
            {
                root->createChild( Tamrel::InternedString( c.name ) );
                ADD_FAILURE() << c.name << " was merged";
            }
            catch( const Tamrel::Exception &e )
            {
                const std::string what = e.what();
                EXPECT_THAT( what, HasSubstr( "\"" + std::string( c.name ) + "\"" ) );
                // The message must give both host names as well as the prim path, since the path
                // alone would not show which two names met.
                EXPECT_THAT( what, HasSubstr( "\"" + std::string( c.before.back() ) + "\"" ) );
                EXPECT_THAT( what, HasSubstr( c.primPath ) );
            }
        }
        // What the first name wrote is all there is.
        const UsdStageRefPtr stage = UsdStage::Open( fileName );
        ASSERT_TRUE( stage );
        // This stays empty if the attribute has no value, which then fails the comparison below.
        // The value is read at time 0 because it was written as a sample at 0.0.
        std::string from;
        stage->GetPrimAtPath( SdfPath( c.primPath ) )
            .GetAttribute( TfToken( "user:from" ) )
            .Get( &from, UsdTimeCode( 0 ) );
        EXPECT_EQ( from, c.before.back() ) << c.name;
    }

    // A prim of the stage named like the made name is its own name's.
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    UsdGeomScope::Define( stage, SdfPath( "/_1abc" ) );
    // In the test before, "1abc" had made this prim itself and could get it again. Here the prim
    // was on the stage first, so it belongs to the name "_1abc" and "1abc" is refused.
    EXPECT_THROW( sceneOf( stage, 2 )->createChild( Tamrel::InternedString( "1abc" ) ), Tamrel::Exception );
    // The unchanged type shows that the refusal came before the prim was redefined as a transform.
    EXPECT_EQ( stage->GetPrimAtPath( SdfPath( "/_1abc" ) ).GetTypeName(), TfToken( "Scope" ) );
}

TEST( USDSceneTest, createChildBeneathAnInstanceProxyThrows )
{
    const UsdStageRefPtr stage = UsdStage::Open( g_childrenFile );
    ASSERT_TRUE( stage );
    const USDScenePtr root = sceneOf( stage, 2 );
    const SceneInterfacePtr inner = locationAt( root, "/world/instance/inner" );
    ASSERT_TRUE( inner );
    // An instance proxy stands for a prim of the shared prototype, and USD does not allow
    // authoring on it, so the scene has to refuse although it was opened in mode 2.
    EXPECT_THROW( inner->createChild( Tamrel::InternedString( "x" ) ), Tamrel::IOException );
}

//////////////////////////////////////////////////////////////////////////
// Paths
//////////////////////////////////////////////////////////////////////////

TEST( USDSceneTest, pathConversions )
{
    EXPECT_EQ( USDScene::toUSD( SceneInterface::Path() ), SdfPath::AbsoluteRootPath() );
    // The empty host path has two USD forms: "/" when absolute and "." when relative. Neither is
    // the empty SdfPath, which USD treats as invalid.
    EXPECT_EQ( USDScene::toUSD( SceneInterface::Path(), true ), SdfPath::ReflexiveRelativePath() );
    EXPECT_TRUE( USDScene::fromUSD( SdfPath::AbsoluteRootPath() ).empty() );

    const SceneInterface::Path ab{ Tamrel::InternedString( "a" ), Tamrel::InternedString( "b" ) };
    EXPECT_EQ( USDScene::toUSD( ab ), SdfPath( "/a/b" ) );
    EXPECT_EQ( USDScene::toUSD( ab, true ), SdfPath( "a/b" ) );
    EXPECT_EQ( USDScene::fromUSD( SdfPath( "/a/b" ) ), ab );

    // The last path holds a variant selection, which counts as an element of its own: a, b, {v=x}
    // and c make four names. Dropping the selection would break both the round trip and the size
    // check.
    for( const char *text : { "/a", "/a/b/c", "/_1/x_y", "/a/b{v=x}c" } )
    {
        const SdfPath path( text );
        // Text that USD cannot parse gives an empty path, which would make the checks below
        // meaningless.
        ASSERT_FALSE( path.IsEmpty() ) << text;
        EXPECT_EQ( USDScene::toUSD( USDScene::fromUSD( path ) ), path ) << text;
        EXPECT_EQ( USDScene::fromUSD( path ).size(), path.GetPathElementCount() ) << text;
    }
}

//////////////////////////////////////////////////////////////////////////
// Closing a written file
//////////////////////////////////////////////////////////////////////////

TEST( USDSceneTest, writtenFileReachesDiskWhenItsLastLocationIsReleased )
{
    ScratchDirectory dir;
    const std::string file = dir.file( "written.usda" );
    {
        SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Write );
        SceneInterfacePtr a = root->createChild( Tamrel::InternedString( "a" ) );
        SceneInterfacePtr b = a->createChild( Tamrel::InternedString( "b" ) );
        b->writeTags( { Tamrel::InternedString( "tagA" ) } );
        // The locations are released from the top down, leaving the deepest one to hold the file
        // open. This shows that closing depends on the last reference of any location, not on the
        // root.
        root.reset();
        a.reset();
        // One location is still alive: nothing of it is in the file yet.
        EXPECT_THAT( fileText( file ), ::testing::Not( HasSubstr( "\"a\"" ) ) );
    }
    const std::string text = fileText( file );
    EXPECT_THAT( text, HasSubstr( "def Xform \"a\"" ) );
    EXPECT_THAT( text, HasSubstr( "def Xform \"b\"" ) );
    EXPECT_THAT( text, HasSubstr( "collection:tagA:includes" ) );

    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    // The tag was written on /a/b but is looked for on /a: it is stored as a collection on the
    // top-level prim, whose includes relationship points at the tagged location.
    const UsdCollectionAPI collection( stage->GetPrimAtPath( SdfPath( "/a" ) ), TfToken( "tagA" ) );
    ASSERT_TRUE( collection );
    SdfPathVector targets;
    collection.GetIncludesRel().GetTargets( &targets );
    EXPECT_THAT( targets, ElementsAre( SdfPath( "/a/b" ) ) );
}

TEST( USDSceneTest, fileOpenedForReadingIsNeverWritten )
{
    ScratchDirectory dir;
    const std::string file = dir.file( "read.usda" );
    {
        // The stage is saved and released before the scene opens the file. USD shares open layers
        // by identifier, so a stage still alive would hand its layer to the scene instead of
        // having it read from disk.
        const UsdStageRefPtr stage = UsdStage::CreateNew( file );
        UsdGeomXform::Define( stage, SdfPath( "/a" ) );
        stage->Save();
    }
    const std::string before = fileText( file );
    {
        const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Read );
        // `createChild` is accepted in a file opened for reading, unlike `child` with
        // CreateIfMissing, and edits the stage in memory. The comparison after the block shows
        // that neither this nor the tag reaches the disk.
        root->createChild( Tamrel::InternedString( "inMemoryOnly" ) );
        root->child( Tamrel::InternedString( "a" ) )->writeTags( { Tamrel::InternedString( "t" ) } );
    }
    EXPECT_EQ( fileText( file ), before );
}

TEST( USDSceneTest, failedSaveAtCloseIsReported )
{
    ScratchDirectory dir;
    std::filesystem::create_directories( dir.path() / "sub" );
    const std::string file = dir.file( "sub/lost.usda" );
    // The capture has to be declared before the block, because the warning is given while the root
    // is released at the block's end.
    MessageCapture capture;
    {
        SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Write );
        root->createChild( Tamrel::InternedString( "a" ) );
        // The directory is replaced by a regular file: no one can write the
        // file there now, root included.
        std::filesystem::remove_all( dir.path() / "sub" );
        std::ofstream( dir.file( "sub" ) ) << "in the way";
    }
    // Closing happens as the last pointer goes away, where the caller has no call to catch an
    // exception from. The failure is therefore expected as a single warning that names the file.
    EXPECT_THAT( capture.warnings( "USDScene" ), ElementsAre( "Failed to save USD file: '" + file + "'" ) );
}

TEST( USDSceneTest, wrappedStageOpenedForWritingGetsItsTagsAtClose )
{
    // An in-memory stage has nowhere to be saved: the tags reach the stage,
    // and nothing is reported.
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    MessageCapture capture;
    {
        const USDScenePtr root = sceneOf( stage, 2 );
        root->createChild( Tamrel::InternedString( "a" ) )->writeTags( { Tamrel::InternedString( "t" ) } );
        // While the scene is open the tag is held back from the stage; the same question after the
        // block gets the opposite answer.
        EXPECT_FALSE( UsdCollectionAPI( stage->GetPrimAtPath( SdfPath( "/a" ) ), TfToken( "t" ) ) );
    }
    EXPECT_TRUE( UsdCollectionAPI( stage->GetPrimAtPath( SdfPath( "/a" ) ), TfToken( "t" ) ) );
    EXPECT_TRUE( capture.messages().empty() );

    // With a file behind it, the root layer is saved.
    ScratchDirectory dir;
    const std::string file = dir.file( "wrapped.usda" );
    {
        // The stage is handed over without a local pointer and nothing here calls Save, so the
        // text found below must have been written by the closing scene.
        const USDScenePtr root = sceneOf( UsdStage::CreateNew( file ), 2 );
        root->createChild( Tamrel::InternedString( "saved" ) );
    }
    EXPECT_THAT( fileText( file ), HasSubstr( "def Xform \"saved\"" ) );
}

} // namespace

namespace
{

// usdchecker's stage-metadata rule, as its Python check does it: an
// authored up axis and meters per unit, and a default prim that is there.
struct StageMetadata
{
    // The defaults stand for nothing authored, which is also what a file that fails to open
    // reports.
    bool upAxis = false;
    bool metersPerUnit = false;
    std::string defaultPrim; // empty when none is valid
};

StageMetadata stageMetadata( const std::string &file )
{
    StageMetadata result;
    const UsdStageRefPtr stage = UsdStage::Open( file );
    // EXPECT is used with an explicit test after it because the ASSERT macros return without a
    // value, which a function returning a result does not permit.
    EXPECT_TRUE( stage ) << file;
    if( stage )
    {
        // Whether the value is authored is what counts: asking for the value itself would give a
        // fallback where the file says nothing.
        result.upAxis = stage->HasAuthoredMetadata( UsdGeomTokens->upAxis );
        result.metersPerUnit = stage->HasAuthoredMetadata( UsdGeomTokens->metersPerUnit );
        // A default prim that is not set, or that names a prim not on the stage, comes back
        // invalid, and the name then stays empty.
        if( const UsdPrim prim = stage->GetDefaultPrim() )
        {
            result.defaultPrim = prim.GetName().GetString();
        }
    }
    return result;
}

} // namespace

TEST( USDSceneTest, writtenFilesSayTheirUpAxisUnitsAndDefaultPrim )
{
    struct Case
    {
        std::vector<const char *> topLevel;
        const char *defaultPrim;
    };
    // A file of several top-level locations has no one prim to stand for it.
    const Case cases[] = {
        { { "only" }, "only" },
        { { "a", "b" }, "" },
        { {}, "" },
    };
    for( const Case &c : cases )
    {
        ScratchDirectory dir;
        const std::string file = dir.file( "written.usda" );
        {
            const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Write );
            for( const char *name : c.topLevel )
            {
                // The extra level shows that just top-level locations are counted: "only" with a
                // child below it is still the one prim that can stand for the file.
                root->createChild( Tamrel::InternedString( name ) )->createChild( Tamrel::InternedString( "below" ) );
            }
        }
        const StageMetadata metadata = stageMetadata( file );
        EXPECT_TRUE( metadata.upAxis );
        EXPECT_TRUE( metadata.metersPerUnit );
        EXPECT_EQ( metadata.defaultPrim, c.defaultPrim );
        const UsdStageRefPtr stage = UsdStage::Open( file );
        // These values are also the usual USD fallbacks, so they would hold for a file without
        // metadata too. The authored checks above are what rule that out.
        EXPECT_EQ( UsdGeomGetStageUpAxis( stage ), UsdGeomTokens->y );
        EXPECT_EQ( UsdGeomGetStageMetersPerUnit( stage ), 0.01 );
    }
}

TEST( USDSceneTest, metadataTheCallerSetIsKept )
{
    ScratchDirectory dir;
    const std::string file = dir.file( "written.usda" );
    {
        const USDScenePtr root( new USDScene( file, 2 ) );
        // With two top-level locations the scene would choose no default prim, so the "b" found
        // later can come only from the caller's setting.
        root->createChild( Tamrel::InternedString( "a" ) );
        root->createChild( Tamrel::InternedString( "b" ) );
        const SdfLayerHandle layer = root->rootLayer();
        ASSERT_TRUE( layer );
        // Both this axis and the unit below differ from the y and 0.01 that the scene writes by
        // itself, so overwriting them at close would be noticed.
        layer->SetField( SdfPath::AbsoluteRootPath(), UsdGeomTokens->upAxis, VtValue( UsdGeomTokens->z ) );
        layer->SetField( SdfPath::AbsoluteRootPath(), UsdGeomTokens->metersPerUnit, VtValue( 1.0 ) );
        layer->SetDefaultPrim( TfToken( "b" ) );
    }
    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    EXPECT_EQ( UsdGeomGetStageUpAxis( stage ), UsdGeomTokens->z );
    EXPECT_EQ( UsdGeomGetStageMetersPerUnit( stage ), 1.0 );
    EXPECT_EQ( stage->GetDefaultPrim().GetPath(), SdfPath( "/b" ) );

    // A stage the caller wraps is the caller's to describe.
    const std::string wrapped = dir.file( "wrapped.usda" );
    {
        const UsdStageRefPtr created = UsdStage::CreateNew( wrapped );
        // The temporary scene is released at the end of this statement, which closes and saves it
        // while the stage is still alive. Its single top-level prim would have become the default
        // in a file the scene had created itself.
        sceneOf( created, 2 )->createChild( Tamrel::InternedString( "only" ) );
    }
    const StageMetadata metadata = stageMetadata( wrapped );
    EXPECT_FALSE( metadata.upAxis );
    EXPECT_FALSE( metadata.metersPerUnit );
    EXPECT_EQ( metadata.defaultPrim, "" );
}

TEST( USDSceneTest, writingThroughASymbolicLinkKeepsTheLink )
{
    ScratchDirectory dir;
    std::filesystem::create_directories( dir.path() / "real" );
    const std::string target = dir.file( "real/target.usda" );
    const std::string link = dir.file( "link.usda" );
    {
        const UsdStageRefPtr stage = UsdStage::CreateNew( target );
        UsdGeomXform::Define( stage, SdfPath( "/old" ) );
        stage->Save();
    }
    // The link is relative, and the check below expects the same text back, so a link replaced by
    // one with an absolute target would fail as well.
    std::filesystem::create_symlink( "real/target.usda", link );
    {
        const SceneInterfacePtr root = SceneInterface::create( link, Tamrel::IndexedIO::Write );
        root->createChild( Tamrel::InternedString( "fresh" ) );
    }
    EXPECT_TRUE( std::filesystem::is_symlink( link ) );
    EXPECT_EQ( std::filesystem::read_symlink( link ), std::filesystem::path( "real/target.usda" ) );
    const UsdStageRefPtr stage = UsdStage::Open( target );
    ASSERT_TRUE( stage );
    EXPECT_TRUE( stage->GetPrimAtPath( SdfPath( "/fresh" ) ) );
    // Opening for writing starts from an empty file: the earlier contents of the target are gone,
    // not added to.
    EXPECT_FALSE( stage->GetPrimAtPath( SdfPath( "/old" ) ) );
    // Nothing is left beside the link or the file.
    std::size_t entries = 0;
    for( const auto &entry : std::filesystem::recursive_directory_iterator( dir.path() ) )
    {
        // Each entry adds 0 or 1. The link is a symbolic link and also counts as a regular file
        // through its target, but the "or" counts it once. The directory adds nothing, so target
        // and link make 2, and a leftover temporary file would make 3.
        entries += entry.is_regular_file() || entry.is_symlink();
    }
    EXPECT_EQ( entries, 2u );
}

//////////////////////////////////////////////////////////////////////////
// Prim types
//////////////////////////////////////////////////////////////////////////

TEST( USDSceneTest, primsOfTypesUnknownToUSDAreLocations )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    ASSERT_TRUE( stage->GetRootLayer()->ImportFromString( R"(#usda 1.0
def MyStudioThing "rig"
{
    def Mesh "mesh"
    {
    }
    def Material "look"
    {
    }
}
def SkelAnimation "animation"
{
    def Xform "beneathAnimation"
    {
    }
}
def Xform "geo"
{
    def GeomSubset "subset"
    {
    }
    def MyOtherThing "thing"
    {
    }
}
)" ) );
    const USDScenePtr root = sceneOf( stage );
    // SkelAnimation has a schema that USD knows and that is not imageable, so it is left out,
    // while the unknown type of "rig" does not keep it from being listed.
    EXPECT_THAT( childNamesOf( *root ), ElementsAre( "rig", "geo" ) );
    const SceneInterfacePtr rig = locationAt( root, "/rig" );
    ASSERT_TRUE( rig );
    EXPECT_THAT( childNamesOf( *rig ), ElementsAre( "mesh" ) );
    EXPECT_TRUE( locationAt( root, "/rig/mesh" ) );
    // The same split one level down: GeomSubset is known and not imageable, so "subset" is left
    // out, and "thing", of an unknown type, stays.
    EXPECT_THAT( childNamesOf( *locationAt( root, "/geo" ) ), ElementsAre( "thing" ) );
    // The Xform would be a location elsewhere, but its parent is not one, so no walk from the root
    // gets to it.
    EXPECT_FALSE( locationAt( root, "/animation/beneathAnimation" ) );
    // Unknown to USD indeed: no schema, not imageable.
    EXPECT_TRUE( stage->GetPrimAtPath( SdfPath( "/rig" ) ).GetPrimTypeInfo().GetSchemaType().IsUnknown() );
}

TEST( USDSceneTest, geometryWithoutAReaderIsReportedOncePerTypeAndFile )
{
    ScratchDirectory dir;
    const std::string file = dir.file( "unread.usda" );
    {
        const UsdStageRefPtr stage = UsdStage::CreateNew( file );
        // Three prims share one type, one of them below a group, so that a warning per prim or per
        // parent would give a different count from a warning per type.
        for( const char *path : { "/patchA", "/patchB", "/group/patchC" } )
        {
            stage->DefinePrim( SdfPath( path ), TfToken( "NurbsPatch" ) );
        }
        stage->DefinePrim( SdfPath( "/tets" ), TfToken( "TetMesh" ) );
        // Not geometry: no reader is expected.
        UsdGeomXform::Define( stage, SdfPath( "/xform" ) );
        stage->Save();
    }
    // The second opening must warn again: what has been reported is remembered for one opening of
    // the file, not for the whole process.
    for( int opening = 0; opening < 2; ++opening )
    {
        MessageCapture messages;
        const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Read );
        // The second pass asks through new location objects, so the record of what was reported
        // cannot live in the single location.
        for( int pass = 0; pass < 2; ++pass )
        {
            for( const char *path : { "/patchA", "/patchB", "/group/patchC", "/tets", "/xform" } )
            {
                const SceneInterfacePtr location = locationAt( root, path );
                ASSERT_TRUE( location ) << path;
                EXPECT_FALSE( location->hasObject() ) << path;
                EXPECT_FALSE( location->readObject( 0.0 ) ) << path;
            }
        }
        const std::vector<std::string> warnings = messages.warnings( "USDScene" );
        // In one opening the patches are asked 12 times (3 prims, 2 passes, 2 calls) and the tets
        // 4 times, yet one warning per type is left. ASSERT stops the test here if there are
        // fewer, since the lines below index the vector.
        ASSERT_EQ( warnings.size(), 2u ) << opening;
        EXPECT_THAT( warnings[0], HasSubstr( "\"NurbsPatch\"" ) );
        // The warning names the first prim of its type that was asked for, so its text follows the
        // order of the paths in the loop.
        EXPECT_THAT( warnings[0], HasSubstr( "/patchA" ) );
        EXPECT_THAT( warnings[1], HasSubstr( "\"TetMesh\"" ) );
    }
}
