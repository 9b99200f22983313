// Sets and tags of USD scene locations: collections read with and without
// descendants, the root's schema-type sets, writing collections, and tags
// written to a file and read back.

#include "USDSceneTestSupport.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Exception.h"
#include "Tamrel/PathMatcher.h"

#include "TamrelScene/SceneInterface.h"

#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/collectionMembershipQuery.h>
#include <pxr/usd/usd/editTarget.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/relationship.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/camera.h>
#include <pxr/usd/usdGeom/pointInstancer.h>
#include <pxr/usd/usdGeom/xform.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Checks how USDScene turns USD collections and schema types into sets and tags, against
// hand-written expectations and against membership computed by USD itself. A test gets a root
// scene from a file with SceneInterface::create or from a stage with sceneOf, walks to locations
// with locationAt, and reduces the answers to plain strings or SdfPaths for comparison. Writing
// tests then look at the stage, or at the file read back, through targetsOf and UsdCollectionAPI.
// Where a file is written, the scene pointers live in an inner block, so that they are released
// before the file's contents are checked.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace USDSceneTest;
using TamrelScene::SceneInterface;
using TamrelScene::SceneInterfacePtr;
using TamrelUSD::USDScene;
using TamrelUSD::USDScenePtr;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace
{

// The expectations of the tests that use this file are literal paths and names taken from its
// contents, so editing sets.usda means editing them too.
const std::string g_setsFile = std::string( TAMREL_TEST_DATA_DIR ) + "/usdscene/sets.usda";
const Tamrel::InternedString g_mySet( "mySet" );
const Tamrel::InternedString g_tagged( "tagged" );
// The two schema-type names are not collections in the fixtures: their members are found by prim
// type, UsdGeomCamera for this one and UsdGeomPointInstancer for the next, as tagMembers computes
// them below.
const Tamrel::InternedString g_cameras( "__cameras" );
const Tamrel::InternedString g_pointInstancers( "usd:pointInstancers" );

// Each call asks for a new scene. tagsWrittenToAFileOpenedForReadingStayInMemory depends on this:
// tags written through one result must not show up in the next.
SceneInterfacePtr openSets()
{
    return SceneInterface::create( g_setsFile, Tamrel::IndexedIO::Read );
}

// Taken by value, so that brace lists can be passed and the caller's vector stays as it is. The
// order is that of std::string, by character code: "__cameras" comes before "mySet", and "tagA"
// before "tag_B".
std::vector<std::string> sorted( std::vector<std::string> v )
{
    std::sort( v.begin(), v.end() );
    return v;
}

// The list goes in holding "stale", so a readTags that appended to the list instead of replacing
// its contents would fail every comparison made through this helper. The result is sorted, so
// expected lists have to be in that order as well.
std::vector<std::string> tagsOf( const SceneInterface &scene, int filter )
{
    SceneInterface::NameList tags{ Tamrel::InternedString( "stale" ) };
    scene.readTags( tags, filter );
    return sorted( texts( tags ) );
}

// Returns the authored targets of the includes relationship, not the computed membership, so a
// target without a prim is still listed. On the way it checks that the collection exists and that
// its rule is explicitOnly, which makes it unfit for collections with an expanding rule.
SdfPathVector targetsOf( const UsdStageRefPtr &stage, const char *primPath, const char *collectionName )
{
    const UsdCollectionAPI collection( stage->GetPrimAtPath( SdfPath( primPath ) ), TfToken( collectionName ) );
    EXPECT_TRUE( collection ) << primPath << " " << collectionName;
    SdfPathVector targets;
    // EXPECT_TRUE does not leave the function, so an absent collection still gets here; the test
    // keeps the attribute and relationship calls off an invalid schema object. The caller then
    // receives an empty vector, with the failure already recorded.
    if( collection )
    {
        collection.GetIncludesRel().GetTargets( &targets );
        TfToken rule;
        collection.GetExpansionRuleAttr().Get( &rule );
        EXPECT_EQ( rule, UsdTokens->explicitOnly );
    }
    return targets;
}

//////////////////////////////////////////////////////////////////////////
// Reading sets
//////////////////////////////////////////////////////////////////////////

TEST( USDSceneSetTest, collectionsReadRelativeToTheirPrimWithAndWithoutDescendants )
{
    const SceneInterfacePtr root = openSets();
    const SceneInterfacePtr a = locationAt( root, "/a" );

    MessageCapture capture;
    EXPECT_THAT( paths( a->readSet( g_mySet, false ) ), ElementsAre( "/b" ) );
    // Members are given relative to the location that is read, so "/a/b" reads as "/b". "/c" has
    // no such form under "/a" and is dropped with a warning instead of failing the read. The
    // capture has to be in place before the read for the warning to be seen.
    EXPECT_THAT( capture.warnings( "USDScene" ),
                 ElementsAre( "Ignoring path \"/c\" in collection \"mySet\" because it is not beneath the "
                              "collection root \"/a\"" ) );
    // With descendants, a collection of the same name further down is merged in and its members
    // gain the path to it: "/a/x" holds "/y", which is "/x/y" seen from "/a" and "/a/x/y" seen
    // from the root.
    EXPECT_THAT( paths( a->readSet( g_mySet, true ) ), ElementsAre( "/b", "/x/y" ) );
    EXPECT_THAT( paths( locationAt( root, "/a/x" )->readSet( g_mySet, false ) ), ElementsAre( "/y" ) );
    EXPECT_THAT( paths( root->readSet( g_mySet, true ) ), ElementsAre( "/a/b", "/a/x/y" ) );
    EXPECT_TRUE( root->readSet( g_mySet, false ).isEmpty() );
    // A name that no collection carries gives an empty set, not an exception.
    EXPECT_TRUE( a->readSet( Tamrel::InternedString( "missing" ), true ).isEmpty() );
    EXPECT_TRUE( a->readSet( Tamrel::InternedString( "" ), true ).isEmpty() );

    // Beneath the tags prim and inside materials nothing counts.
    EXPECT_THAT( paths( root->readSet( g_tagged, true ) ), ElementsAre( "/a/b", "/c" ) );
    EXPECT_TRUE( root->readSet( Tamrel::InternedString( "hidden" ), true ).isEmpty() );
    EXPECT_TRUE( root->readSet( Tamrel::InternedString( "inMaterial" ), true ).isEmpty() );
}

TEST( USDSceneSetTest, schemaTypeSetsExistOnlyAtTheRoot )
{
    const SceneInterfacePtr root = openSets();
    // The rule for locations is not applied: the camera beneath the tags prim
    // counts.
    EXPECT_THAT( paths( root->readSet( g_cameras ) ), ElementsAre( "/a/cam2", "/cam", "/lumrinTags/beneath" ) );
    // The set belongs to the root itself, so it is found even when descendants are not asked for.
    EXPECT_THAT( paths( root->readSet( g_pointInstancers, false ) ), ElementsAre( "/instancer" ) );
    // "/a" has a camera beneath it, yet gives no such set of its own. Tags differ: the checks
    // below find the same name on "/a/cam2" and "/a", because tags are answered for any location
    // from the membership seen at the root.
    EXPECT_TRUE( locationAt( root, "/a" )->readSet( g_cameras ).isEmpty() );

    const SceneInterfacePtr cam2 = locationAt( root, "/a/cam2" );
    EXPECT_TRUE( cam2->hasTag( g_cameras, SceneInterface::LocalTag ) );
    // The filter is a bit mask, so one call can rule out both other relations: "/a/cam2" is itself
    // the member, and has no camera above or beneath it.
    EXPECT_FALSE( cam2->hasTag( g_cameras, SceneInterface::AncestorTag | SceneInterface::DescendantTag ) );
    const SceneInterfacePtr a = locationAt( root, "/a" );
    EXPECT_TRUE( a->hasTag( g_cameras, SceneInterface::DescendantTag ) );
    EXPECT_FALSE( a->hasTag( g_cameras, SceneInterface::LocalTag ) );
}

TEST( USDSceneSetTest, schemaTypeSetsLeaveInstancePrototypesAlone )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    UsdGeomCamera::Define( stage, SdfPath( "/prototype/cam" ) );
    const UsdPrim instance = UsdGeomXform::Define( stage, SdfPath( "/instance" ) ).GetPrim();
    instance.GetReferences().AddInternalReference( SdfPath( "/prototype" ) );
    // Being instanceable makes "/instance/cam" an instance proxy, which a default stage traversal
    // does not visit. The camera is therefore expected once, at "/prototype/cam". Collections
    // behave differently and do reach into instances, as
    // collectionsExpandIntoInstancesAsUSDComputesThem checks.
    instance.SetInstanceable( true );
    EXPECT_THAT( paths( sceneOf( stage )->readSet( g_cameras ) ), ElementsAre( "/prototype/cam" ) );
}

TEST( USDSceneSetTest, setNamesAtTheRootAndBelow )
{
    const SceneInterfacePtr root = openSets();
    EXPECT_THAT( texts( root->setNames( false ) ), UnorderedElementsAre( "__cameras", "usd:pointInstancers" ) );
    // "mySet" exists on both "/a" and "/a/x" but is expected once: UnorderedElementsAre ignores
    // order, not repetition, so a duplicate name would fail here.
    EXPECT_THAT( texts( root->setNames( true ) ),
                 UnorderedElementsAre( "__cameras", "usd:pointInstancers", "mySet", "tagged" ) );
    const SceneInterfacePtr a = locationAt( root, "/a" );
    EXPECT_THAT( texts( a->setNames( false ) ), UnorderedElementsAre( "mySet", "tagged" ) );
    EXPECT_THAT( texts( a->setNames( true ) ), UnorderedElementsAre( "mySet", "tagged" ) );
    // "/a/b" is a member of both sets and still names none. Set names come from the collections on
    // a location and beneath it, not from the collections that include it.
    EXPECT_THAT( texts( locationAt( root, "/a/b" )->setNames( true ) ), IsEmpty() );
}

TEST( USDSceneSetTest, cancellationStopsDescendantReads )
{
    const SceneInterfacePtr root = openSets();
    Tamrel::Canceller canceller;
    // Cancelled before any read starts, so the outcome does not depend on timing.
    canceller.cancel();
    EXPECT_THROW( root->readSet( g_mySet, true, &canceller ), Tamrel::Cancelled );
    EXPECT_THROW( locationAt( root, "/a" )->readSet( g_mySet, true, &canceller ), Tamrel::Cancelled );
    // Without descendants there is no level to enter.
    EXPECT_NO_THROW( locationAt( root, "/a/x" )->readSet( g_mySet, false, &canceller ) );
}

TEST( USDSceneSetTest, propertiesInExpandedCollectionsAreNotMembers )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const UsdPrim b = UsdGeomXform::Define( stage, SdfPath( "/a/b" ) ).GetPrim();
    // The attribute gives the prim a property path, "/a/b.user:x", which the
    // expandPrimsAndProperties rule below pulls into the collection together with "/a/b".
    b.CreateAttribute( TfToken( "user:x" ), SdfValueTypeNames->Float, true ).Set( 1.0f );
    const UsdCollectionAPI collection =
        UsdCollectionAPI::Apply( stage->GetPrimAtPath( SdfPath( "/a" ) ), TfToken( "withProperties" ) );
    collection.CreateExpansionRuleAttr( VtValue( UsdTokens->expandPrimsAndProperties ) );
    collection.CreateIncludesRel().AddTarget( SdfPath( "/a/b" ) );
    // Makes sure USD really counts the property as included. Without that, the checks that follow
    // would hold even if the scene did nothing about properties.
    ASSERT_TRUE( collection.ComputeMembershipQuery().IsPathIncluded( SdfPath( "/a/b.user:x" ) ) );

    const USDScenePtr root = sceneOf( stage );
    const Tamrel::InternedString name( "withProperties" );
    EXPECT_THAT( paths( locationAt( root, "/a" )->readSet( name, false ) ), ElementsAre( "/b" ) );
    EXPECT_TRUE( locationAt( root, "/a/b" )->hasTag( name, SceneInterface::LocalTag ) );
    // The property path has "/a/b" as its prefix, so if it were kept as a member it would look
    // like something tagged beneath "/a/b".
    EXPECT_FALSE( locationAt( root, "/a/b" )->hasTag( name, SceneInterface::DescendantTag ) );
}

//////////////////////////////////////////////////////////////////////////
// Tags
//////////////////////////////////////////////////////////////////////////

TEST( USDSceneSetTest, tagsAreTheCollectionsReadFromTheRoot )
{
    const SceneInterfacePtr root = openSets();
    // One row for each location, with the tags expected for each single filter. The lists are
    // compared as whole vectors with the sorted result of tagsOf, so names within a list must be
    // in sorted order.
    struct Case
    {
        const char *path;
        std::vector<std::string> local;
        std::vector<std::string> descendant;
        std::vector<std::string> ancestor;
    };
    // The descendant column follows from the members: "/a/x" gets "mySet" only through "/a/x/y",
    // while "/a" gets it through "/a/b" and "/a/x/y" and gets "__cameras" through "/a/cam2". The
    // ancestor column is empty because no row lies beneath a member; ancestorTagsReachDescendants
    // covers that relation.
    const Case cases[] = {
        { "/a", {}, { "__cameras", "mySet", "tagged" }, {} },
        { "/a/b", { "mySet", "tagged" }, {}, {} },
        { "/a/x", {}, { "mySet" }, {} },
        { "/a/x/y", { "mySet" }, {}, {} },
        { "/a/cam2", { "__cameras" }, {}, {} },
        { "/c", { "tagged" }, {}, {} },
        { "/instancer", { "usd:pointInstancers" }, {}, {} },
    };
    for( const Case &c : cases )
    {
        const SceneInterfacePtr location = locationAt( root, c.path );
        // Fatal, because the pointer is dereferenced on the next lines.
        ASSERT_TRUE( location ) << c.path;
        EXPECT_EQ( tagsOf( *location, SceneInterface::LocalTag ), c.local ) << c.path;
        EXPECT_EQ( tagsOf( *location, SceneInterface::DescendantTag ), c.descendant ) << c.path;
        EXPECT_EQ( tagsOf( *location, SceneInterface::AncestorTag ), c.ancestor ) << c.path;
    }

    const SceneInterfacePtr y = locationAt( root, "/a/x/y" );
    // "tagged" holds "/a/b" and "/c". Neither is "/a/x/y", above it or beneath it, so even the
    // widest filter finds nothing.
    EXPECT_FALSE( y->hasTag( g_tagged, SceneInterface::EveryTag ) );

    // The root has every tag below it, and none of its own.
    EXPECT_EQ( tagsOf( *root, SceneInterface::DescendantTag ),
               sorted( { "__cameras", "usd:pointInstancers", "mySet", "tagged" } ) );
    EXPECT_THAT( tagsOf( *root, SceneInterface::LocalTag ), IsEmpty() );
    EXPECT_THAT( tagsOf( *root, SceneInterface::AncestorTag ), IsEmpty() );
}

TEST( USDSceneSetTest, ancestorTagsReachDescendants )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    UsdGeomXform::Define( stage, SdfPath( "/a/b/c" ) );
    const UsdCollectionAPI collection =
        UsdCollectionAPI::Apply( stage->GetPrimAtPath( SdfPath( "/a" ) ), TfToken( "t" ) );
    // The rule matters here: expandPrims would include "/a/b/c" itself, which would make the tag
    // local there and leave the ancestor relation untested.
    collection.CreateExpansionRuleAttr( VtValue( UsdTokens->explicitOnly ) );
    collection.CreateIncludesRel().AddTarget( SdfPath( "/a/b" ) );

    const USDScenePtr root = sceneOf( stage );
    const Tamrel::InternedString t( "t" );
    EXPECT_TRUE( locationAt( root, "/a/b/c" )->hasTag( t, SceneInterface::AncestorTag ) );
    EXPECT_FALSE( locationAt( root, "/a/b/c" )->hasTag( t, SceneInterface::LocalTag | SceneInterface::DescendantTag ) );
    EXPECT_TRUE( locationAt( root, "/a/b" )->hasTag( t, SceneInterface::LocalTag ) );
    EXPECT_FALSE( locationAt( root, "/a/b" )->hasTag( t, SceneInterface::AncestorTag ) );
    EXPECT_TRUE( locationAt( root, "/a" )->hasTag( t, SceneInterface::DescendantTag ) );
    EXPECT_THAT( tagsOf( *locationAt( root, "/a/b/c" ), SceneInterface::EveryTag ), ElementsAre( "t" ) );
}

TEST( USDSceneSetTest, tagsWrittenToAFileReadBackAfterReopening )
{
    ScratchDirectory dir;
    const std::string file = dir.file( "tags.usda" );
    const Tamrel::InternedString tagA( "tagA" );
    {
        const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Write );
        const SceneInterfacePtr a = root->createChild( Tamrel::InternedString( "a" ) );
        // The tags are written on a child but end up in collections on the top-level prim of its
        // path, which is why the checks below look for "/a/b" on "/a", and for "/c" on "/c"
        // itself.
        a->createChild( Tamrel::InternedString( "b" ) )->writeTags( { tagA, Tamrel::InternedString( "tag B" ) } );
        root->createChild( Tamrel::InternedString( "c" ) )->writeTags( { tagA } );
        // An empty tag list is accepted and must leave no trace: after reopening, "/a" is expected
        // to have "tagA" through its descendant only.
        a->writeTags( {} );
        // The cache answers for the tags written so far.
        EXPECT_TRUE( locationAt( root, "/c" )->hasTag( tagA ) );
        EXPECT_TRUE( a->hasTag( tagA, SceneInterface::DescendantTag ) );
        // A file being written only knows the tags it found on its stage.
        EXPECT_EQ( tagsOf( *root, SceneInterface::DescendantTag ), sorted( { "__cameras", "usd:pointInstancers" } ) );
    }

    // Opened only after the block above has released the scene it wrote through, so these checks
    // see the finished file.
    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    EXPECT_THAT( targetsOf( stage, "/a", "tagA" ), ElementsAre( SdfPath( "/a/b" ) ) );
    EXPECT_THAT( targetsOf( stage, "/c", "tagA" ), ElementsAre( SdfPath( "/c" ) ) );
    // Tag names are made valid collection names.
    EXPECT_THAT( targetsOf( stage, "/a", "tag_B" ), ElementsAre( SdfPath( "/a/b" ) ) );
    // "/c" was given only "tagA". The second name must not spread to every top-level prim that has
    // tags.
    EXPECT_FALSE( UsdCollectionAPI( stage->GetPrimAtPath( SdfPath( "/c" ) ), TfToken( "tag_B" ) ) );

    const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Read );
    for( const char *path : { "/a/b", "/c" } )
    {
        EXPECT_TRUE( locationAt( root, path )->hasTag( tagA, SceneInterface::LocalTag ) ) << path;
        EXPECT_FALSE( locationAt( root, path )->hasTag( tagA, SceneInterface::AncestorTag ) ) << path;
    }
    EXPECT_TRUE( locationAt( root, "/a" )->hasTag( tagA, SceneInterface::DescendantTag ) );
    EXPECT_FALSE( locationAt( root, "/a" )->hasTag( tagA, SceneInterface::LocalTag | SceneInterface::AncestorTag ) );
    // The name comes back as it was stored: "tag B" was written and "tag_B" is read, so the
    // spelling passed to writeTags is not recovered.
    EXPECT_EQ( tagsOf( *root, SceneInterface::DescendantTag ),
               sorted( { "__cameras", "usd:pointInstancers", "tagA", "tag_B" } ) );
    EXPECT_THAT( tagsOf( *root, SceneInterface::LocalTag ), IsEmpty() );
}

TEST( USDSceneSetTest, tagsWrittenToAFileOpenedForReadingStayInMemory )
{
    const SceneInterfacePtr root = openSets();
    const Tamrel::InternedString fresh( "fresh" );
    // One name is unknown to the file and the other exists in it. Neither has been read through
    // this scene yet, and the checks below depend on that.
    locationAt( root, "/a/x" )->writeTags( { fresh, g_tagged } );
    EXPECT_TRUE( locationAt( root, "/a/x" )->hasTag( fresh ) );
    // A tag first met through writeTags holds only what was written; one
    // already read keeps what the file had and gains the new path.
    EXPECT_TRUE( locationAt( root, "/a/x" )->hasTag( g_tagged ) );
    // "tagged" had not been read before writeTags, so the file's own member "/a/b" is absent from
    // it. In tagsWrittenAfterReadingAreReadWithTheirNewLocations every tag is read first, and
    // there "/a/b" keeps the tag.
    EXPECT_FALSE( locationAt( root, "/a/b" )->hasTag( g_tagged ) );
    EXPECT_FALSE( openSets()->child( Tamrel::InternedString( "a" ) )->hasTag( fresh, SceneInterface::EveryTag ) );
}

TEST( USDSceneSetTest, schemaTypeTagsAskedInAWrittenFileAreWrittenAsCollections )
{
    ScratchDirectory dir;
    const std::string file = dir.file( "cameras.usda" );
    {
        const UsdStageRefPtr stage = UsdStage::CreateNew( file );
        const USDScenePtr root = sceneOf( stage, 2 );
        const SceneInterfacePtr group = root->createChild( Tamrel::InternedString( "group" ) );
        group->createChild( Tamrel::InternedString( "cam" ) );
        // Typed the way a camera writer would.
        UsdGeomCamera::Define( stage, SdfPath( "/group/cam" ) );
        // The question is part of the setup as well as a check. No other call here names
        // "__cameras", and the collection looked for in the reopened file is its result. It has to
        // come after the camera is defined, or there would be no member to find.
        EXPECT_TRUE( group->hasTag( g_cameras, SceneInterface::DescendantTag ) );
    }
    const UsdStageRefPtr stage = UsdStage::Open( file );
    EXPECT_THAT( targetsOf( stage, "/group", "__cameras" ), ElementsAre( SdfPath( "/group/cam" ) ) );
}

//////////////////////////////////////////////////////////////////////////
// Writing sets
//////////////////////////////////////////////////////////////////////////

TEST( USDSceneSetTest, writeSetAuthorsAnExplicitCollection )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    // Defining the deepest prim also defines its ancestors, so "/a" and "/a/b" exist for the
    // writes and reads that follow.
    UsdGeomXform::Define( stage, SdfPath( "/a/b/c" ) );
    const USDScenePtr root = sceneOf( stage, 2 );
    const SceneInterfacePtr a = locationAt( root, "/a" );

    // Paths are relative to the location, so "/b" on "/a" is authored as "/a/b". "/b/c" has to be
    // given as well, because the collection written is explicit and does not expand to what lies
    // beneath a member.
    a->writeSet( g_mySet, Tamrel::PathMatcher( std::vector<std::string>{ "/b", "/b/c" } ) );
    EXPECT_THAT( targetsOf( stage, "/a", "mySet" ), ElementsAre( SdfPath( "/a/b" ), SdfPath( "/a/b/c" ) ) );
    EXPECT_THAT( paths( a->readSet( g_mySet, false ) ), ElementsAre( "/b", "/b/c" ) );

    // Writing again replaces the members; the location itself is ".".
    a->writeSet( g_mySet, Tamrel::PathMatcher( std::vector<std::string>{ "/" } ) );
    // The earlier two targets are gone: a write replaces the whole target list, unlike a tag,
    // which joins the members already there.
    EXPECT_THAT( targetsOf( stage, "/a", "mySet" ), ElementsAre( SdfPath( "/a" ) ) );
    EXPECT_THAT( paths( a->readSet( g_mySet, false ) ), ElementsAre( "/" ) );

    // An empty set still makes the collection.
    a->writeSet( Tamrel::InternedString( "empty" ), Tamrel::PathMatcher() );
    // An empty vector alone would not tell an empty collection from an absent one; the existence
    // check inside targetsOf makes that distinction.
    EXPECT_THAT( targetsOf( stage, "/a", "empty" ), IsEmpty() );

    // Set names, and member names, are made valid the way child names are.
    UsdGeomXform::Define( stage, SdfPath( "/a/_1abc" ) );
    a->writeSet( Tamrel::InternedString( "my set" ), Tamrel::PathMatcher( std::vector<std::string>{ "/1abc" } ) );
    // "/1abc" starts with a digit, which a prim name cannot, so it is stored as "_1abc". The prim
    // is defined under that name beforehand because reading back lists only members that exist on
    // the stage.
    EXPECT_THAT( targetsOf( stage, "/a", "my_set" ), ElementsAre( SdfPath( "/a/_1abc" ) ) );
    EXPECT_THAT( paths( a->readSet( Tamrel::InternedString( "my_set" ), false ) ), ElementsAre( "/_1abc" ) );
    // Names are made valid on writing but not on reading, so a set has to be asked for under its
    // stored name.
    EXPECT_TRUE( a->readSet( Tamrel::InternedString( "my set" ), false ).isEmpty() );
}

TEST( USDSceneSetTest, setsWrittenAtTheRootGoToTheTopLevelPrims )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    UsdGeomXform::Define( stage, SdfPath( "/a/b" ) );
    UsdGeomCamera::Define( stage, SdfPath( "/d" ) );
    const USDScenePtr root = sceneOf( stage, 2 );

    // Each path goes to the collection on its own top-level prim: "/a/b" to "/a", "/d" to itself,
    // and "/e/f" to "/e", which does not exist yet. "/" has no top-level prim and is left out.
    root->writeSet( g_mySet, Tamrel::PathMatcher( std::vector<std::string>{ "/a/b", "/d", "/", "/e/f" } ) );
    EXPECT_THAT( targetsOf( stage, "/a", "mySet" ), ElementsAre( SdfPath( "/a/b" ) ) );
    EXPECT_THAT( targetsOf( stage, "/d", "mySet" ), ElementsAre( SdfPath( "/d" ) ) );
    // A top-level prim the set reaches is defined untyped; an existing one
    // keeps its type.
    EXPECT_EQ( stage->GetPrimAtPath( SdfPath( "/d" ) ).GetTypeName(), TfToken( "Camera" ) );
    const UsdPrim e = stage->GetPrimAtPath( SdfPath( "/e" ) );
    ASSERT_TRUE( e );
    EXPECT_TRUE( e.IsDefined() );
    EXPECT_TRUE( e.GetTypeName().IsEmpty() );
    // The target is authored although "/e/f" has no prim. That is why the read below lists two
    // members while three targets were written.
    EXPECT_THAT( targetsOf( stage, "/e", "mySet" ), ElementsAre( SdfPath( "/e/f" ) ) );
    // Membership is what USD computes: targets without a prim are not in.
    EXPECT_THAT( paths( root->readSet( g_mySet, true ) ), ElementsAre( "/a/b", "/d" ) );

    // A set of the root alone writes nothing.
    std::string before;
    // The whole layer is compared as text before and after, so a stray prim, collection or
    // attribute left by either of the two writes would be noticed.
    stage->GetRootLayer()->ExportToString( &before );
    root->writeSet( Tamrel::InternedString( "rootOnly" ), Tamrel::PathMatcher( std::vector<std::string>{ "/" } ) );
    root->writeSet( Tamrel::InternedString( "none" ), Tamrel::PathMatcher() );
    std::string after;
    stage->GetRootLayer()->ExportToString( &after );
    EXPECT_EQ( after, before );
}

} // namespace

//////////////////////////////////////////////////////////////////////////
// Collections over instances
//////////////////////////////////////////////////////////////////////////

namespace
{

// Collections of every expansion rule on prims above, at and inside two
// instances of one prototype.
const char *const g_instancedCollections = R"(#usda 1.0
class Xform "prototype"
{
    def Xform "inner"
    {
        def Mesh "leaf"
        {
        }
        def Mesh "other"
        {
        }
    }
}

def Xform "world" (
    prepend apiSchemas = ["CollectionAPI:explicit", "CollectionAPI:prims", "CollectionAPI:primsAndProperties", "CollectionAPI:withExcludes", "CollectionAPI:rooted"]
)
{
    uniform token collection:explicit:expansionRule = "explicitOnly"
    rel collection:explicit:includes = [</world/one/inner/leaf>, </world/two>]
    uniform token collection:prims:expansionRule = "expandPrims"
    rel collection:prims:includes = </world/one>
    uniform token collection:primsAndProperties:expansionRule = "expandPrimsAndProperties"
    rel collection:primsAndProperties:includes = </world/two/inner>
    uniform token collection:withExcludes:expansionRule = "expandPrims"
    rel collection:withExcludes:includes = </world>
    rel collection:withExcludes:excludes = [</world/one/inner/other>, </world/two>]
    uniform bool collection:rooted:includeRoot = true
    uniform token collection:rooted:expansionRule = "expandPrims"
    rel collection:rooted:excludes = </world/one/inner>

    def Xform "one" (
        instanceable = true
        references = </prototype>
    )
    {
    }
    def Xform "two" (
        instanceable = true
        references = </prototype>
    )
    {
    }
}
)";

// Every location of the scene below `location`, as USD paths.
void collectLocations( const SceneInterface &location, std::vector<std::string> &paths )
{
    // Depth first, with each parent listed before its children; the starting location itself is
    // not included. It goes through the scene's own childNames, so prims the scene does not expose
    // as locations are absent, while those inside instances are present.
    SceneInterface::NameList names;
    location.childNames( names );
    for( const Tamrel::InternedString &name : names )
    {
        const TamrelScene::ConstSceneInterfacePtr child = location.child( name );
        paths.push_back( pathText( *child ) );
        collectLocations( *child, paths );
    }
}

} // namespace

TEST( USDSceneSetTest, collectionsExpandIntoInstancesAsUSDComputesThem )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    ASSERT_TRUE( stage->GetRootLayer()->ImportFromString( g_instancedCollections ) );
    const USDScenePtr root = sceneOf( stage );
    std::vector<std::string> locations;
    collectLocations( *root, locations );
    // Nine is "/world", its two instances, and "inner", "leaf" and "other" inside each: 1 + 2 + 2
    // * 3. The class prim "/prototype" is not counted. The check also makes sure that the loops
    // below do visit locations inside instances.
    ASSERT_EQ( locations.size(), 9u );

    const UsdPrim world = stage->GetPrimAtPath( SdfPath( "/world" ) );
    const SceneInterfacePtr worldLocation = locationAt( root, "/world" );
    // The names have to match the apiSchemas list of "/world" in g_instancedCollections; a
    // collection added there is not tested until it is listed here.
    for( const char *name : { "explicit", "prims", "primsAndProperties", "withExcludes", "rooted" } )
    {
        const UsdCollectionMembershipQuery query = UsdCollectionAPI( world, TfToken( name ) ).ComputeMembershipQuery();
        // The members are the prims beneath the collection's prim that USD
        // includes, over a traversal that enters instances.
        std::vector<std::string> expected;
        // The range starts with "/world" itself, so a collection that includes its own prim yields
        // "/" once the prefix is replaced; "/world/one/inner" becomes "/one/inner". The default
        // predicate alone would stop at the instances.
        for( const UsdPrim &prim : UsdPrimRange( world, UsdTraverseInstanceProxies( UsdPrimDefaultPredicate ) ) )
        {
            if( query.IsPathIncluded( prim.GetPath() ) )
            {
                expected.push_back(
                    prim.GetPath().ReplacePrefix( world.GetPath(), SdfPath::AbsoluteRootPath() ).GetString() );
            }
        }
        // Equality is checked element by element, so the traversal order has to give way to string
        // order first.
        std::sort( expected.begin(), expected.end() );
        MessageCapture messages;
        EXPECT_EQ( paths( worldLocation->readSet( Tamrel::InternedString( name ), false ) ), expected ) << name;

        // And a location has the tag exactly when USD includes it.
        for( const std::string &path : locations )
        {
            // For example, "explicit" lists "/world/two" under explicitOnly: that location must
            // have the local tag, and "/world/two/inner" must not, though it lies beneath a
            // member.
            EXPECT_EQ( locationAt( root, path )->hasTag( Tamrel::InternedString( name ), SceneInterface::LocalTag ),
                       query.IsPathIncluded( SdfPath( path ) ) )
                << name << " " << path;
        }
    }
    // Instance proxies are members indeed.
    EXPECT_TRUE( locationAt( root, "/world/one/inner/leaf" )->hasTag( Tamrel::InternedString( "explicit" ) ) );
    // Here the member is reached by expansion: "primsAndProperties" includes "/world/two/inner",
    // and "other" lies beneath it. The check above covers a proxy that is a direct target.
    EXPECT_TRUE(
        locationAt( root, "/world/two/inner/other" )->hasTag( Tamrel::InternedString( "primsAndProperties" ) ) );
}

namespace
{

// Collections at several depths, of every expansion rule, entering
// instances, with members outside their prim, beneath a prim that is no
// location, and cameras for the schema-type tags.
const char *const g_layeredTags = R"(#usda 1.0
class Xform "prototype"
{
    def Xform "inner"
    {
        def Mesh "leaf"
        {
        }
        def Mesh "other"
        {
        }
    }
}

def Xform "world" (
    prepend apiSchemas = ["CollectionAPI:explicit", "CollectionAPI:prims", "CollectionAPI:withExcludes", "CollectionAPI:rooted"]
)
{
    uniform token collection:explicit:expansionRule = "explicitOnly"
    rel collection:explicit:includes = [</world/one/inner/leaf>, </world/two>]
    uniform token collection:prims:expansionRule = "expandPrims"
    rel collection:prims:includes = </world/one>
    uniform token collection:withExcludes:expansionRule = "expandPrims"
    rel collection:withExcludes:includes = </world>
    rel collection:withExcludes:excludes = [</world/one/inner/other>, </world/two>]
    uniform bool collection:rooted:includeRoot = true
    uniform token collection:rooted:expansionRule = "expandPrims"
    rel collection:rooted:excludes = [</world/one/inner>, </other>]

    def Xform "one" (
        instanceable = true
        references = </prototype>
    )
    {
    }
    def Xform "two" (
        instanceable = true
        references = </prototype>
    )
    {
    }
    def Xform "deep" (
        prepend apiSchemas = ["CollectionAPI:explicit", "CollectionAPI:nested"]
    )
    {
        uniform token collection:explicit:expansionRule = "explicitOnly"
        rel collection:explicit:includes = </world/deep/a/b>
        uniform token collection:nested:expansionRule = "expandPrims"
        rel collection:nested:includes = </world/deep/a>
        def Xform "a"
        {
            def Xform "b"
            {
                def Xform "c"
                {
                }
            }
        }
        def Camera "cam"
        {
        }
    }
}

def Xform "other" (
    prepend apiSchemas = ["CollectionAPI:outside", "CollectionAPI:upper"]
)
{
    uniform token collection:outside:expansionRule = "explicitOnly"
    rel collection:outside:includes = [</other/in>, </world/deep>]
    uniform token collection:upper:expansionRule = "explicitOnly"
    rel collection:upper:includes = </other>
    def Xform "in"
    {
        def Camera "cam"
        {
        }
        def Xform "plain"
        {
        }
    }
    def Xform "lumrinTags" (
        prepend apiSchemas = ["CollectionAPI:hidden"]
    )
    {
        uniform token collection:hidden:expansionRule = "explicitOnly"
        rel collection:hidden:includes = </other/lumrinTags/x>
        def Xform "x"
        {
        }
    }
}
)";

// Every tag of the stage and the prims it holds, from USD's own queries: a
// tag is the union of the collections of its name on every location, each
// holding the prims beneath its own prim that USD includes, instances
// entered; the schema-type tags hold the prims of their type.
std::map<std::string, std::set<SdfPath>> tagMembers( const UsdStageRefPtr &stage,
                                                     const std::vector<std::string> &locations )
{
    std::map<std::string, std::set<SdfPath>> result;
    for( const std::string &location : locations )
    {
        const UsdPrim prim = stage->GetPrimAtPath( SdfPath( location ) );
        // Only prims that are locations are asked for collections. The "hidden" collection on
        // "/other/lumrinTags" is therefore left out of the expected tags, since that prim is not
        // among the locations passed in.
        for( const UsdCollectionAPI &collection : UsdCollectionAPI::GetAllCollections( prim ) )
        {
            const UsdCollectionMembershipQuery query = collection.ComputeMembershipQuery();
            // operator[] makes the entry even if no member is found, and returns the same one for
            // equal names. "explicit" on "/world" and on "/world/deep" thus becomes one tag
            // holding "/world/one/inner/leaf", "/world/two" and "/world/deep/a/b".
            std::set<SdfPath> &members = result[collection.GetName().GetString()];
            // Starting the range at the collection's own prim is what drops outside members:
            // "outside" on "/other" also targets "/world/deep", which this traversal never meets.
            for( const UsdPrim &member : UsdPrimRange( prim, UsdTraverseInstanceProxies( UsdPrimDefaultPredicate ) ) )
            {
                if( query.IsPathIncluded( member.GetPath() ) )
                {
                    members.insert( member.GetPath() );
                }
            }
        }
    }
    // Both entries are made whether or not a prim of the type exists. The layered stage has no
    // point instancer, so that tag is expected to be known but empty.
    std::set<SdfPath> &cameras = result["__cameras"];
    std::set<SdfPath> &instancers = result["usd:pointInstancers"];
    // A plain traversal, which does not enter instances: schema-type tags leave instance contents
    // out, while the collections above include them.
    for( const UsdPrim &prim : stage->Traverse() )
    {
        if( prim.IsA<UsdGeomCamera>() )
        {
            cameras.insert( prim.GetPath() );
        }
        if( prim.IsA<UsdGeomPointInstancer>() )
        {
            instancers.insert( prim.GetPath() );
        }
    }
    return result;
}

// The tags the location at `path` has as `filter` asks, by `members`.
std::vector<std::string> expectedTags( const std::map<std::string, std::set<SdfPath>> &members, const SdfPath &path,
                                       int filter )
{
    std::vector<std::string> result;
    // The map iterates in string order, so the result is already sorted and can be compared
    // directly with what tagsOf returns.
    for( const auto &[tag, paths] : members )
    {
        bool has = false;
        for( const SdfPath &member : paths )
        {
            // HasPrefix is also true for equal paths, so both relations need the "member != path"
            // test to stay apart from the local one. For "/world/two/inner" and the tag
            // "explicit", the member "/world/two" is a strict prefix, so the tag is an ancestor
            // tag there and nothing else.
            has = has || ( ( filter & SceneInterface::LocalTag ) && member == path ) ||
                  ( ( filter & SceneInterface::AncestorTag ) && member != path && path.HasPrefix( member ) ) ||
                  ( ( filter & SceneInterface::DescendantTag ) && member != path && member.HasPrefix( path ) );
        }
        if( has )
        {
            result.push_back( tag );
        }
    }
    return result;
}

} // namespace

TEST( USDSceneSetTest, everyLocationHasTheTagsUSDIncludesItIn )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    ASSERT_TRUE( stage->GetRootLayer()->ImportFromString( g_layeredTags ) );
    const USDScenePtr root = sceneOf( stage );
    std::vector<std::string> locations;
    collectLocations( *root, locations );
    // world, its two instances with 3 prims each, deep with 4, other with 3
    // (a prim without tags whose ancestors hold different ones).
    ASSERT_EQ( locations.size(), 1u + 2 * 4 + 5 + 4 );
    const std::map<std::string, std::set<SdfPath>> members = tagMembers( stage, locations );
    // Nine names: "explicit", "prims", "withExcludes", "rooted", "nested", "outside" and "upper",
    // plus the two schema-type tags. "explicit" occurs on two prims but counts once, and "hidden"
    // is not among them.
    ASSERT_EQ( members.size(), 9u );

    // Threads reading at once, each through location objects of its own,
    // every location with every filter, the locations in another order in
    // each thread; the first reading makes the file's tags.
    const int numThreads = 4;
    // Set up before the threads start, because whichever of them first reads the tags triggers the
    // warning about "/world/deep" in "outside", which is counted at the end.
    MessageCapture messages;
    // One list for each thread, all created up front. A thread appends only to its own and the
    // outer vector never changes size while they run, so no lock is needed. The lists are turned
    // into test failures on the main thread.
    std::vector<std::vector<std::string>> failures( numThreads );
    std::vector<std::thread> threads;
    for( int t = 0; t < numThreads; ++t )
    {
        // The index is captured by value because the loop goes on changing it while threads run.
        // Everything else is captured by reference, so nothing may leave this function between
        // here and the joins.
        threads.emplace_back(
            [&, t]
            {
                // Gives the thread its own root object from the common scene, so that the threads
                // meet in the state behind the scene and not in one location object.
                const SceneInterfacePtr own = root->scene( SceneInterface::rootPath );
                for( std::size_t i = 0; i < locations.size(); ++i )
                {
                    // Shifts the start by five for each thread: with 18 locations they begin at 0,
                    // 5, 10 and 15. The modulo wraps the index, so each thread still visits every
                    // location once.
                    const std::string &path = locations[( i + t * 5 ) % locations.size()];
                    const SceneInterfacePtr location = locationAt( own, path );
                    // The filter is tested bit by bit, so counting upwards covers combinations of
                    // flags as well as single ones. It starts at 1 because 0 would ask for
                    // nothing.
                    for( int filter = 1; filter <= SceneInterface::EveryTag; ++filter )
                    {
                        const std::vector<std::string> expected = expectedTags( members, SdfPath( path ), filter );
                        if( tagsOf( *location, filter ) != expected )
                        {
                            failures[t].push_back( "readTags " + path + " " + std::to_string( filter ) );
                        }
                        // Goes through all known tags and not just the expected ones, so that a
                        // tag wrongly reported on a location is caught as well as one that is
                        // missing.
                        for( const auto &entry : members )
                        {
                            const bool has =
                                std::find( expected.begin(), expected.end(), entry.first ) != expected.end();
                            if( location->hasTag( Tamrel::InternedString( entry.first ), filter ) != has )
                            {
                                failures[t].push_back( "hasTag " + entry.first + " " + path + " " +
                                                       std::to_string( filter ) );
                            }
                        }
                    }
                }
            } );
    }
    for( std::thread &thread : threads )
    {
        // All threads have to finish before the failure lists and the captured messages are looked
        // at.
        thread.join();
    }
    for( int t = 0; t < numThreads; ++t )
    {
        EXPECT_THAT( failures[t], IsEmpty() ) << "thread " << t;
    }
    // The member outside its collection's prim was said to be left out,
    // once, on the one reading of its tag.
    EXPECT_EQ( messages.warnings( "USDScene" ).size(), 1u );
}

TEST( USDSceneSetTest, tagsWrittenAfterReadingAreReadWithTheirNewLocations )
{
    const SceneInterfacePtr root = openSets();
    std::vector<std::string> locations;
    collectLocations( *root, locations );
    // The results are thrown away; the point is that every tag has been read through this scene
    // before one is written to.
    for( const std::string &path : locations )
    {
        tagsOf( *locationAt( root, path ), SceneInterface::EveryTag );
    }
    // Shows that the local tag found on "/a/x" afterwards comes from the write and not from the
    // file.
    EXPECT_EQ( tagsOf( *locationAt( root, "/a/x" ), SceneInterface::LocalTag ), std::vector<std::string>() );

    // The file's cache holds what is written, and every later reading says so.
    locationAt( root, "/a/x" )->writeTags( { g_tagged } );
    EXPECT_EQ( tagsOf( *locationAt( root, "/a/x" ), SceneInterface::LocalTag ), std::vector<std::string>{ "tagged" } );
    EXPECT_TRUE( locationAt( root, "/a/x" )->hasTag( g_tagged, SceneInterface::LocalTag ) );
    // Nothing was written to "/a/x/y". It gains the tag as an ancestor tag because its parent
    // became a member, so answers for other locations must not stay as they were read before the
    // write.
    EXPECT_EQ( tagsOf( *locationAt( root, "/a/x/y" ), SceneInterface::AncestorTag ),
               std::vector<std::string>{ "tagged" } );
    // "/a/b" keeps "tagged" from the file: the write adds a location to the members already read
    // and does not replace them.
    EXPECT_EQ( tagsOf( *locationAt( root, "/a/b" ), SceneInterface::LocalTag ), sorted( { "mySet", "tagged" } ) );
}

//////////////////////////////////////////////////////////////////////////
// Tag and set names on writing
//////////////////////////////////////////////////////////////////////////

TEST( USDSceneSetTest, tagsJoinSetsOfTheirNameAndKeepNamespacedNames )
{
    ScratchDirectory dir;
    const std::string file = dir.file( "tags.usda" );
    const Tamrel::InternedString props( "props" );
    const Tamrel::InternedString points( "ObjectType:Points" );
    MessageCapture messages;
    {
        const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Write );
        const SceneInterfacePtr a = root->createChild( Tamrel::InternedString( "a" ) );
        a->createChild( Tamrel::InternedString( "b" ) );
        const SceneInterfacePtr c = a->createChild( Tamrel::InternedString( "c" ) );
        Tamrel::PathMatcher set;
        set.addPath( SceneInterface::Path{ Tamrel::InternedString( "b" ) } );
        a->writeSet( props, set );
        // "props" already exists as a set on "/a" holding "b", so the tag has to add "/a/c" to
        // that collection and not overwrite it. Writing the set after the tag would be a different
        // case, since writeSet replaces members.
        c->writeTags( { props, points } );
    }
    // No warning means that "ObjectType:Points" was accepted as it is. A colon is allowed in a
    // collection name, unlike the space in "tag B", which is replaced and reported.
    EXPECT_TRUE( messages.warnings( "USDScene" ).empty() );

    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    const UsdPrim a = stage->GetPrimAtPath( SdfPath( "/a" ) );
    const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Read );
    for( const Tamrel::InternedString &name : { props, points } )
    {
        const UsdCollectionAPI collection( a, TfToken( name.string() ) );
        ASSERT_TRUE( collection ) << name.string();
        const UsdCollectionMembershipQuery query = collection.ComputeMembershipQuery();
        for( const char *path : { "/a/b", "/a/c" } )
        {
            // USD's own query supplies the expectation: both paths are in "props", but only "/a/c"
            // is in "ObjectType:Points".
            EXPECT_EQ( locationAt( root, path )->hasTag( name ), query.IsPathIncluded( SdfPath( path ) ) )
                << name.string() << " " << path;
        }
    }
    // The set and the tag of one name share the collection.
    EXPECT_THAT( paths( locationAt( root, "/a" )->readSet( props, false ) ), ElementsAre( "/b", "/c" ) );
    EXPECT_TRUE( locationAt( root, "/a/c" )->hasTag( points ) );
    EXPECT_FALSE( locationAt( root, "/a/b" )->hasTag( points ) );
}

// A collection a stronger layer applied, tagged onto through a scene whose
// stage authors a weaker sublayer: the sublayer is given what USD's own
// calls give it there (UsdCollectionAPI::Apply, CreateExpansionRuleAttr with
// the collection's rule, SetTargets with every member), so that it holds
// the whole collection read on its own; the stage holds both layers'
// members, and the sublayer is saved with the root layer.
TEST( USDSceneSetTest, tagsOntoACollectionOfAStrongerLayerAuthorTheWholeCollection )
{
    ScratchDirectory dir;
    for( const TfToken &rule : { UsdTokens->explicitOnly, UsdTokens->expandPrims } )
    {
        SCOPED_TRACE( rule.GetString() );
        // The same stage twice: one tagged through the scene, one edited by
        // USD's own calls, each on its own files.
        std::vector<SdfLayerRefPtr> weakLayers;
        std::vector<UsdStageRefPtr> stages;
        for( const char *side : { "scene", "usd" } )
        {
            // The side and the rule are part of every file name because the directory is shared by
            // both passes of the outer loop, and each layer needs an identifier of its own.
            const std::string strongFile = dir.file( std::string( side ) + "-strong-" + rule.GetString() + ".usda" );
            const std::string weakFile = dir.file( std::string( side ) + "-weak-" + rule.GetString() + ".usda" );
            const std::string rootFile = dir.file( std::string( side ) + "-root-" + rule.GetString() + ".usda" );
            const SdfLayerRefPtr strong = SdfLayer::CreateNew( strongFile );
            const SdfLayerRefPtr weak = SdfLayer::CreateNew( weakFile );
            const SdfLayerRefPtr rootLayer = SdfLayer::CreateNew( rootFile );
            // Sublayers are listed strongest first, so opinions in the first file win over those
            // in the second.
            rootLayer->SetSubLayerPaths( { strongFile, weakFile } );
            const UsdStageRefPtr stage = UsdStage::Open( rootLayer );
            stage->SetEditTarget( UsdEditTarget( strong ) );
            UsdGeomXform::Define( stage, SdfPath( "/a/x" ) );
            UsdGeomXform::Define( stage, SdfPath( "/a/y" ) );
            const UsdCollectionAPI hero =
                UsdCollectionAPI::Apply( stage->GetPrimAtPath( SdfPath( "/a" ) ), TfToken( "hero" ) );
            hero.CreateExpansionRuleAttr( VtValue( rule ) );
            hero.CreateIncludesRel().SetTargets( { SdfPath( "/a/x" ) } );
            // Edits made from here on go to the weaker layer. The collection itself was authored
            // while the stronger one was the target, so the weak layer knows nothing of it yet.
            stage->SetEditTarget( UsdEditTarget( weak ) );
            strong->Save();
            weakLayers.push_back( weak );
            stages.push_back( stage );
        }
        {
            MessageCapture messages;
            // The first stage is the one for the "scene" side, following the order of the loop
            // above. The block ends the scene's life before the layers are compared.
            const SceneInterfacePtr root = sceneOf( stages[0], Tamrel::IndexedIO::Write );
            locationAt( root, "/a/y" )->writeTags( { Tamrel::InternedString( "hero" ) } );
        }
        {
            const UsdCollectionAPI hero =
                UsdCollectionAPI::Apply( stages[1]->GetPrimAtPath( SdfPath( "/a" ) ), TfToken( "hero" ) );
            hero.CreateExpansionRuleAttr( VtValue( rule ) );
            // The list names "/a/x" too, although the stronger layer already has it, so that the
            // weak layer carries the full membership by itself.
            hero.CreateIncludesRel().SetTargets( { SdfPath( "/a/x" ), SdfPath( "/a/y" ) } );
        }

        std::vector<std::string> texts;
        for( const SdfLayerRefPtr &weak : weakLayers )
        {
            std::string text;
            weak->ExportToString( &text );
            texts.push_back( text );
        }
        // Comparing the exported text covers more than the members: the order of targets, the rule
        // and the applied schema must match as well.
        EXPECT_EQ( texts[0], texts[1] );
        // Saved: the file alone holds the collection.
        weakLayers[0]->Reload( true );
        // The forced reload replaces the layer's contents with those on disk, so edits that were
        // never saved would be lost here. Opened as a root layer, it also composes without the
        // stronger file.
        const UsdStageRefPtr alone = UsdStage::Open( weakLayers[0] );
        const UsdCollectionAPI hero( alone->GetPrimAtPath( SdfPath( "/a" ) ), TfToken( "hero" ) );
        ASSERT_TRUE( hero );
        SdfPathVector includes;
        hero.GetIncludesRel().GetTargets( &includes );
        EXPECT_EQ( includes, ( SdfPathVector{ SdfPath( "/a/x" ), SdfPath( "/a/y" ) } ) );
        TfToken aloneRule;
        hero.GetExpansionRuleAttr().Get( &aloneRule );
        EXPECT_EQ( aloneRule, rule );
        const UsdCollectionAPI composed( stages[0]->GetPrimAtPath( SdfPath( "/a" ) ), TfToken( "hero" ) );
        // The two stages are compared with each other and not with a fixed list: tagging through
        // the scene must compose to the same included paths as the direct USD calls.
        EXPECT_EQ( UsdCollectionAPI::ComputeIncludedPaths( composed.ComputeMembershipQuery(), stages[0] ),
                   UsdCollectionAPI::ComputeIncludedPaths(
                       UsdCollectionAPI( stages[1]->GetPrimAtPath( SdfPath( "/a" ) ), TfToken( "hero" ) )
                           .ComputeMembershipQuery(),
                       stages[1] ) );
    }
}

TEST( USDSceneSetTest, tagsThatCannotBeStoredAreReported )
{
    struct Case
    {
        const char *tag;
        bool onRoot;
        const char *warning;
        const char *storedAs; // on /a, or null
    };
    // Three outcomes: the root has no prim to hold a collection, so its tag is not stored;
    // "includes" is the name of one of the collection schema's own properties and is refused; a
    // name that can be made valid is stored under its changed form. Each gives one warning.
    const Case cases[] = {
        { "rootTag", true, "The root location cannot be stored in \"rootTag\"", nullptr },
        { "includes", false, "\"includes\" cannot name a USD collection", nullptr },
        { "tag B", false, "\"tag B\" is not a valid USD collection name: stored as \"tag_B\"", "tag_B" },
    };
    for( const Case &c : cases )
    {
        ScratchDirectory dir;
        const std::string file = dir.file( "tags.usda" );
        MessageCapture messages;
        {
            const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Write );
            // "/a" is made in every case, including the one that tags the root, so that the file
            // has a prim on which to check for the presence or absence of collections.
            const SceneInterfacePtr a = root->createChild( Tamrel::InternedString( "a" ) );
            ( c.onRoot ? root : a )->writeTags( { Tamrel::InternedString( c.tag ) } );
        }
        // Read after the block has closed, so warnings given while the scene is being released
        // count as well as those from writeTags itself.
        const std::vector<std::string> warnings = messages.warnings( "USDScene" );
        ASSERT_EQ( warnings.size(), 1u ) << c.tag;
        EXPECT_THAT( warnings[0], ::testing::HasSubstr( c.warning ) );
        const UsdStageRefPtr stage = UsdStage::Open( file );
        const std::vector<UsdCollectionAPI> collections =
            UsdCollectionAPI::GetAllCollections( stage->GetPrimAtPath( SdfPath( "/a" ) ) );
        // Fatal, because the first element is accessed below when a stored name is expected. For
        // the other cases it checks that a tag which was refused left no collection behind.
        ASSERT_EQ( collections.size(), c.storedAs ? 1u : 0u ) << c.tag;
        if( c.storedAs )
        {
            EXPECT_EQ( collections[0].GetName(), TfToken( c.storedAs ) );
        }
    }
}
