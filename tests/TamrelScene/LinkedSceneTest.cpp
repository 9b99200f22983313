/*
 * Checks scenes in which a location links to a location in another cache file, from how a link is
 * stored to how it reads back and when it is refused. A fixture writes a source cache and a file
 * linking to it into a fresh temporary directory, and the tests reopen them, either as plain
 * caches or with links followed, and compare the results with the source read directly. Those
 * direct reads go through the shared scenes, which hold files open between calls and so have to be
 * cleared before the directory is removed. The last two tests are a pair: one forks and runs this
 * same program again with a lowered limit on open files, so that the other runs under that limit.
 */
#include "TamrelScene/LinkedScene.h"
#include "MakeValue.h"
#include "TempDir.h"

#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include "Tamrel/Exception.h"
#include "Tamrel/SimpleTypedData.h"
#include "Tamrel/VectorTypedData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Tamrel;
using namespace TamrelScene;

namespace
{

using TestSupport::make;

using Path = SceneInterface::Path;
using NameList = SceneInterface::NameList;

// Starts from the identity that Imath's default constructor gives, so two results compare equal
// when their offsets do.
Imath::M44d translation( double x, double y, double z )
{
    Imath::M44d m;
    m.setTranslation( Imath::V3d( x, y, z ) );
    return m;
}

// Only x depends on the offset: points( 10 ) holds (10, 0, 0) and (11, 1, 1). Different offsets
// thus give different objects and different bounds, and the x of the first point tells which call
// made the object.
PointsPrimitivePtr points( float offset )
{
    return new PointsPrimitive( new V3fVectorData( { Imath::V3f( offset, 0, 0 ), Imath::V3f( offset + 1, 1, 1 ) } ) );
}

// Compares the text of the names, so the result is alphabetical and the tests do not depend on the
// order in which tags are returned. The list is taken by value, which leaves the caller's
// untouched.
NameList sorted( NameList names )
{
    std::sort( names.begin(), names.end(), []( const auto &a, const auto &b ) { return a.string() < b.string(); } );
    return names;
}

// geo.scc:   /geo (tag "geoTag") / mesh (points moving over 0 and 1,
//            tag "meshTag")
// main.lscc: /x     a link to /geo, with its own transform and tag "xTag"
//            /y     a link to /geo read backwards in time: at 0 it shows
//                   geo at 1, at 1 geo at 0
//            /plain an ordinary location with a child
class LinkedSceneTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X's in place, so it needs a writable string that ends in them.
        std::string pattern = ( std::filesystem::temp_directory_path() / "LinkedSceneTestXXXXXX" ).string();
        m_dir = ::mkdtemp( pattern.data() );
        m_geoFile = ( m_dir / "geo.scc" ).string();
        m_mainFile = ( m_dir / "main.lscc" ).string();

        {
            // The handles that write geo.scc end with this block, before the file is opened for
            // reading below.
            SceneInterfacePtr root = SceneInterface::create( m_geoFile, IndexedIO::Write );
            SceneInterfacePtr geo = root->createChild( "geo" );
            geo->writeTransform( make<M44dData>( translation( 1, 0, 0 ) ).get(), 0.0 );
            geo->writeTags( { "geoTag" } );
            SceneInterfacePtr mesh = geo->createChild( "mesh" );
            mesh->writeObject( points( 0 ).get(), 0.0 );
            mesh->writeObject( points( 10 ).get(), 1.0 );
            // The value equals its sample time, so an interpolated read gives back the time that
            // was read: 0.75 at time 0.75. The time remapping test relies on this.
            mesh->writeAttribute( "user:w", make<FloatData>( 0.0f ).get(), 0.0 );
            mesh->writeAttribute( "user:w", make<FloatData>( 1.0f ).get(), 1.0 );
            mesh->writeTags( { "meshTag" } );
        }

        ConstSceneInterfacePtr geo = SharedSceneInterfaces::get( m_geoFile )->child( "geo" );
        SceneInterfacePtr root = SceneInterface::create( m_mainFile, IndexedIO::Write );
        // The casts to LinkedScene below depend on this type. A fatal failure here leaves SetUp,
        // and the test body is then not run.
        ASSERT_TRUE( root->isInstanceOf( LinkedScene::staticTypeId() ) );
        auto x = runTimeCast<LinkedScene>( root->createChild( "x" ) );
        // Differs from the translation (1, 0, 0) written on geo, so a read of /x shows which of
        // the two transforms was used.
        x->writeTransform( make<M44dData>( translation( 0, 10, 0 ) ).get(), 0.0 );
        x->writeTags( { "xTag" } );
        x->writeLink( geo.get() );
        SceneInterfacePtr y = root->createChild( "y" );
        // As a converter copying a time-remapped link writes it.
        y->writeAttribute( LinkedScene::linkAttribute, LinkedScene::linkAttributeData( geo.get(), 1.0 ).get(), 0.0 );
        // With 1 stored at time 0 and 0 at time 1, the link time between them is 1 - t: at 0.25
        // the link reads geo at 0.75.
        y->writeAttribute( LinkedScene::linkAttribute, LinkedScene::linkAttributeData( geo.get(), 0.0 ).get(), 1.0 );
        root->createChild( "plain" )->createChild( "leaf" )->writeObject( points( 5 ).get(), 0.0 );
    }

    // The shared scenes are dropped before their files are removed, so a scene opened for one test
    // does not outlive its directory.
    void TearDown() override
    {
        SharedSceneInterfaces::clear();
        std::filesystem::remove_all( m_dir );
    }

    // The reference for comparisons: the mesh read straight from geo.scc, with no link in between.
    ConstSceneInterfacePtr geoMesh() const
    {
        return SharedSceneInterfaces::get( m_geoFile )->scene( { "geo", "mesh" } );
    }

    std::filesystem::path m_dir;
    std::string m_geoFile;
    std::string m_mainFile;
};

// Opens main.lscc as a SceneCache, which does not follow links, to see what writing a link leaves
// in the file: one attribute for the file name, one for the path inside it, and one for the time
// only if the link has one.
TEST_F( LinkedSceneTest, LinksAreAttributesOfAPlainCache )
{
    ConstSceneInterfacePtr root = new SceneCache( m_mainFile, IndexedIO::Read );
    ConstSceneInterfacePtr x = root->child( "x" );
    const auto fileName = runTimeCast<const StringData>( x->readAttribute( LinkedScene::fileNameLinkAttribute, 0.0 ) );
    ASSERT_TRUE( fileName );
    EXPECT_EQ( fileName->readable(), m_geoFile );
    const auto linkRoot =
        runTimeCast<const InternedStringVectorData>( x->readAttribute( LinkedScene::rootLinkAttribute, 0.0 ) );
    ASSERT_TRUE( linkRoot );
    EXPECT_EQ( linkRoot->readable(), Path( { "geo" } ) );
    EXPECT_FALSE( x->hasAttribute( LinkedScene::timeLinkAttribute ) );
    NameList children;
    x->childNames( children );
    EXPECT_TRUE( children.empty() );
    // The linked bound is stored with the link, so the file's bounds see it.
    EXPECT_EQ( x->readBound( 0.5 ), geoMesh()->readBound( 0.5 ) );
    // The fixture writes meshTag only in geo.scc, and no link is followed here, so the tag can be
    // found only if writing the link also recorded the tags below its target.
    EXPECT_TRUE( root->hasTag( "meshTag", SceneInterface::DescendantTag ) );

    ConstSceneInterfacePtr y = root->child( "y" );
    const auto sampled = runTimeCast<const SampledSceneInterface>( y );
    // The sample times are those of the linking scene and the values are times in the linked one:
    // the sample at 0 holds 1.0.
    ASSERT_EQ( sampled->numAttributeSamples( LinkedScene::timeLinkAttribute ), 2u );
    EXPECT_EQ( sampled->attributeSampleTime( LinkedScene::timeLinkAttribute, 1 ), 1.0 );
    const auto time = runTimeCast<const DoubleData>( y->readAttribute( LinkedScene::timeLinkAttribute, 0.0 ) );
    ASSERT_TRUE( time );
    EXPECT_EQ( time->readable(), 1.0 );
    // The link was written at two times with the same file name, which is stored once, while the
    // changing time has two samples.
    EXPECT_EQ( sampled->numAttributeSamples( LinkedScene::fileNameLinkAttribute ), 1u );
}

// Reads the same file through LinkedScene, where the children of /geo appear below /x as if they
// were stored there.
TEST_F( LinkedSceneTest, LinksAreFollowedWhenReading )
{
    ConstSceneInterfacePtr root = SceneInterface::create( m_mainFile, IndexedIO::Read );
    ASSERT_TRUE( root->isInstanceOf( LinkedScene::staticTypeId() ) );
    ConstSceneInterfacePtr x = root->child( "x" );
    NameList children;
    x->childNames( children );
    EXPECT_EQ( children, NameList( { "mesh" } ) );

    ConstSceneInterfacePtr mesh = x->child( "mesh" );
    // The path is the one in the linking scene, /x/mesh, and not /geo/mesh as in the linked file.
    Path p;
    mesh->path( p );
    EXPECT_EQ( p, Path( { "x", "mesh" } ) );
    EXPECT_EQ( mesh->name(), "mesh" );
    // Time 0.5 lies between the two object samples, so the comparison covers interpolated points
    // as well as stored ones.
    EXPECT_EQ( root->scene( { "x", "mesh" } )->readObject( 0.5 )->hash(), geoMesh()->readObject( 0.5 )->hash() );
    // The linking location keeps its own transform.
    EXPECT_EQ( x->readTransformAsMatrix( 0.0 ), translation( 0, 10, 0 ) );
    // No transform was written on the mesh, so it reads as the identity. The transform of geo,
    // which the link leaves out, is not moved down to it either.
    EXPECT_EQ( mesh->readTransformAsMatrix( 0.0 ), Imath::M44d() );

    // The link's own attributes make the location; they are not listed.
    NameList attrs;
    x->attributeNames( attrs );
    EXPECT_TRUE( attrs.empty() );
    mesh->attributeNames( attrs );
    EXPECT_EQ( attrs, NameList( { "user:w" } ) );

    // Ordinary locations read as in the plain cache.
    EXPECT_EQ( *root->scene( { "plain", "leaf" } )->readObject( 0.0 ), *points( 5 ) );
}

TEST_F( LinkedSceneTest, TimeRemappedLinksReadTheLinkedTime )
{
    ConstSceneInterfacePtr root = SceneInterface::create( m_mainFile, IndexedIO::Read );
    ConstSceneInterfacePtr y = root->child( "y" );
    ConstSceneInterfacePtr mesh = y->child( "mesh" );
    ConstSceneInterfacePtr original = geoMesh();
    struct Case
    {
        double time;
        double linkedTime;
    };
    // The link time is 1 - t between the samples and is held after the last: 0.25 gives 0.75, and
    // 4.0 gives 0.0, the value stored at time 1.
    for( const Case &c : { Case{ 0.0, 1.0 }, Case{ 0.25, 0.75 }, Case{ 1.0, 0.0 }, Case{ 4.0, 0.0 } } )
    {
        SCOPED_TRACE( c.time );
        EXPECT_EQ( mesh->readObject( c.time )->hash(), original->readObject( c.linkedTime )->hash() );
        EXPECT_EQ( y->readBound( c.time ), original->readBound( c.linkedTime ) );
        const auto w = runTimeCast<const FloatData>( mesh->readAttribute( "user:w", c.time ) );
        ASSERT_TRUE( w );
        EXPECT_FLOAT_EQ( w->readable(), static_cast<float>( c.linkedTime ) );

        // Although the link is stored as separate attributes, it reads back as one compound whose
        // time is interpolated for the time asked: at 0.25 its "time" member is 0.75.
        const auto link = runTimeCast<const CompoundData>( y->readAttribute( LinkedScene::linkAttribute, c.time ) );
        ASSERT_TRUE( link );
        EXPECT_DOUBLE_EQ( link->member<DoubleData>( "time", true )->readable(), c.linkedTime );
        EXPECT_EQ( link->member<StringData>( "fileName", true )->readable(), m_geoFile );
    }

    // Sampled where the link time is, with the same content hashes as the
    // linked location at the linked time.
    const auto sampled = runTimeCast<const SampledSceneInterface>( mesh );
    ASSERT_EQ( sampled->numObjectSamples(), 2u );
    EXPECT_EQ( sampled->objectSampleTime( 1 ), 1.0 );
    MurmurHash remapped, direct;
    mesh->hash( SceneInterface::ObjectHash, 0.0, remapped );
    // The link at /x has no time of its own and reads geo at the time asked, so its hash at 1.0
    // must match that of /y at 0.0.
    root->scene( { "x", "mesh" } )->hash( SceneInterface::ObjectHash, 1.0, direct );
    EXPECT_EQ( remapped, direct );
    MurmurHash other;
    // Guards against a hash that ignores time, which would pass the comparison above: the points
    // at 0 and at 1 differ, so their hashes must too.
    root->scene( { "x", "mesh" } )->hash( SceneInterface::ObjectHash, 0.0, other );
    EXPECT_NE( remapped, other );
}

TEST_F( LinkedSceneTest, TagsAcrossLinks )
{
    ConstSceneInterfacePtr root = SceneInterface::create( m_mainFile, IndexedIO::Read );
    // The filters are bits and can be combined, as in L | A for a location and those above it.
    const int D = SceneInterface::DescendantTag, L = SceneInterface::LocalTag, A = SceneInterface::AncestorTag;
    struct Case
    {
        Path path;
        const char *tag;
        int filter;
        bool expected;
    };
    // A link has the tags of its target as well as its own, so both xTag and geoTag are local to
    // /x. Below it, /x/mesh sees both as ancestor tags. The false cases look in the wrong
    // direction, or at /plain, which has no link. The fixture writes no ObjectType tag: it comes
    // from the points written as the object.
    const std::vector<Case> cases = {
        { {}, "meshTag", D, true },
        { {}, "geoTag", D, true },
        { {}, "ObjectType:PointsPrimitive", D, true },
        { { "x" }, "xTag", L, true },
        { { "x" }, "geoTag", L, true },
        { { "x" }, "meshTag", D, true },
        { { "x" }, "meshTag", L | A, false },
        { { "x", "mesh" }, "meshTag", L, true },
        { { "x", "mesh" }, "xTag", A, true },
        { { "x", "mesh" }, "geoTag", A, true },
        { { "x", "mesh" }, "geoTag", L | D, false },
        { { "x", "mesh" }, "ObjectType:PointsPrimitive", L, true },
        { { "plain" }, "meshTag", D | L | A, false },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( PathMatcher::pathToString( c.path ) + " " + c.tag + " " + std::to_string( c.filter ) );
        EXPECT_EQ( root->scene( c.path )->hasTag( c.tag, c.filter ), c.expected );
    }
    NameList tags;
    root->scene( { "x", "mesh" } )->readTags( tags, A );
    EXPECT_EQ( sorted( tags ), NameList( { "geoTag", "xTag" } ) );
    // The list still holds the two names read above, so finding just two again shows that a read
    // replaces the contents and does not append to them.
    root->child( "x" )->readTags( tags, L );
    EXPECT_EQ( sorted( tags ), NameList( { "geoTag", "xTag" } ) );
}

TEST_F( LinkedSceneTest, LinkAttributeData )
{
    ConstSceneInterfacePtr mesh = geoMesh();
    CompoundDataPtr plain = LinkedScene::linkAttributeData( mesh.get() );
    // Without a time the compound holds only the file name and the root path. The time member is
    // added when a time is passed, as below.
    EXPECT_EQ( plain->readable().size(), 2u );
    EXPECT_EQ( plain->member<StringData>( "fileName", true )->readable(), m_geoFile );
    EXPECT_EQ( plain->member<InternedStringVectorData>( "root", true )->readable(), Path( { "geo", "mesh" } ) );
    CompoundDataPtr timed = LinkedScene::linkAttributeData( mesh.get(), 2.5 );
    EXPECT_EQ( timed->member<DoubleData>( "time", true )->readable(), 2.5 );
    EXPECT_THROW( LinkedScene::linkAttributeData( nullptr ), InvalidArgumentException );
}

// A location either links or has content of its own, and the order of the calls decides which one
// is refused. Errors in the arguments raise InvalidArgumentException, while a missing file or a
// write to a scene opened for reading raises IOException.
TEST_F( LinkedSceneTest, MisuseIsRefused )
{
    const std::string fileName = ( m_dir / "misuse.lscc" ).string();
    ConstSceneInterfacePtr geo = SharedSceneInterfaces::get( m_geoFile )->child( "geo" );
    {
        SceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Write );
        SceneInterfacePtr parent = root->createChild( "parent" );
        // The child comes first, so that the parent already has content when the link is tried.
        parent->createChild( "c" );
        EXPECT_THROW( runTimeCast<LinkedScene>( parent )->writeLink( geo.get() ), InvalidArgumentException );

        auto link = runTimeCast<LinkedScene>( root->createChild( "link" ) );
        // From here on the location is a link, and both ways of creating a child, as well as
        // writing an object, must fail.
        link->writeLink( geo.get() );
        EXPECT_THROW( link->createChild( "c" ), InvalidArgumentException );
        EXPECT_THROW( link->child( "c", SceneInterface::CreateIfMissing ), InvalidArgumentException );
        EXPECT_TRUE( root->child( "made", SceneInterface::CreateIfMissing )->isInstanceOf( "LinkedScene" ) );
        EXPECT_THROW( link->writeObject( points( 0 ).get(), 0.0 ), InvalidArgumentException );

        auto broken = runTimeCast<LinkedScene>( root->createChild( "broken" ) );
        // Starts from a valid link and changes only the file name, so that the missing file is
        // what causes the exception.
        CompoundDataPtr missing = LinkedScene::linkAttributeData( geo.get() );
        missing->writable()["fileName"] = new StringData( ( m_dir / "nothere.scc" ).string() );
        EXPECT_THROW( broken->writeAttribute( LinkedScene::linkAttribute, missing.get(), 0.0 ), IOException );
        EXPECT_THROW( broken->writeAttribute( LinkedScene::linkAttribute, make<IntData>( 1 ).get(), 0.0 ),
                      InvalidArgumentException );
        // Neither refused write may leave part of a link behind, as a stored file name would make
        // this location a link.
        EXPECT_FALSE( broken->hasAttribute( LinkedScene::fileNameLinkAttribute ) );
    }
    // The writing handles have ended with the block above, so this reads the finished file.
    SceneInterfacePtr read = SceneInterface::create( fileName, IndexedIO::Read );
    EXPECT_THROW( read->createChild( "new" ), IOException );
    EXPECT_THROW( read->child( "new", SceneInterface::CreateIfMissing ), IOException );
    EXPECT_THROW( read->child( "link" )->writeTags( { "t" } ), IOException );
    // The link still works after the refused calls made on it, both while writing and after
    // reopening.
    EXPECT_EQ( read->child( "link" )->child( "mesh" )->readObject( 0.0 )->hash(),
               geoMesh()->readObject( 0.0 )->hash() );
}

// A relative link names a file beside the one that holds it, whatever the
// working directory holds: a decoy of the same name there is never read,
// when the link is written or read. Read back, the link names the file it
// found by its absolute path, so that a copy elsewhere links the same file.
TEST_F( LinkedSceneTest, RelativeLinksAreFoundBesideTheLinkingFile )
{
    const std::filesystem::path shots = m_dir / "shots";
    const std::filesystem::path job = m_dir / "job";
    std::filesystem::create_directories( shots );
    std::filesystem::create_directories( job );
    std::filesystem::copy_file( m_geoFile, shots / "geo.scc" );
    // The decoy has no /geo, so following it by mistake would not give the mesh expected below.
    // The temporary handles end with this statement, which closes the file.
    SceneInterface::create( ( job / "geo.scc" ).string(), IndexedIO::Write )->createChild( "decoy" );

    // Has to be declared before the directory changes, because it records the current one when it
    // is constructed. Its destructor also runs when an assertion returns early, and it moves the
    // process out of a directory that TearDown is about to remove.
    struct WorkingDirectory
    {
        std::filesystem::path previous = std::filesystem::current_path();
        ~WorkingDirectory() { std::filesystem::current_path( previous ); }
    } restore;
    std::filesystem::current_path( job );

    const std::string linking = ( shots / "shot.lscc" ).string();
    {
        SceneInterfacePtr root = SceneInterface::create( linking, IndexedIO::Write );
        CompoundDataPtr link =
            LinkedScene::linkAttributeData( SharedSceneInterfaces::get( m_geoFile )->child( "geo" ).get() );
        // linkAttributeData gives the path under which geo.scc was opened, so the relative name
        // has to be put in by hand.
        link->writable()["fileName"] = new StringData( "geo.scc" );
        root->createChild( "x" )->writeAttribute( LinkedScene::linkAttribute, link.get(), 0.0 );
    }
    // Stored as written.
    const auto stored = runTimeCast<const StringData>( SceneCachePtr( new SceneCache( linking, IndexedIO::Read ) )
                                                           ->child( "x" )
                                                           ->readAttribute( LinkedScene::fileNameLinkAttribute, 0.0 ) );
    ASSERT_TRUE( stored );
    EXPECT_EQ( stored->readable(), "geo.scc" );

    // The working directory is still job here, so a name resolved against it would reach the
    // decoy.
    ConstSceneInterfacePtr x = SceneInterface::create( linking, IndexedIO::Read )->child( "x" );
    NameList children;
    x->childNames( children );
    EXPECT_EQ( children, NameList( { "mesh" } ) );
    EXPECT_EQ( x->child( "mesh" )->readObject( 0.5 )->hash(), geoMesh()->readObject( 0.5 )->hash() );
    const auto link = runTimeCast<const CompoundData>( x->readAttribute( LinkedScene::linkAttribute, 0.0 ) );
    ASSERT_TRUE( link );
    EXPECT_EQ( link->member<StringData>( "fileName" )->readable(), ( shots / "geo.scc" ).string() );

    // Gone from beside the link, it is missing, decoy or not.
    SharedSceneInterfaces::clear();
    // The shared scenes are emptied first, so that the read below has to look for the file again
    // and cannot use one that is already open.
    std::filesystem::remove( shots / "geo.scc" );
    EXPECT_THROW( SceneInterface::create( linking, IndexedIO::Read )->child( "x" ), IOException );
}

TEST_F( LinkedSceneTest, LinkCyclesAreReportedNotFollowedForever )
{
    // The link's attributes are written one by one, since the file they name is the one still
    // being written.
    const std::string fileName = ( m_dir / "cycle.scc" ).string();
    {
        // A location linking to itself.
        SceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Write );
        SceneInterfacePtr self = root->createChild( "self" );
        self->writeAttribute( LinkedScene::fileNameLinkAttribute, make<StringData>( fileName ).get(), 0.0 );
        self->writeAttribute( LinkedScene::rootLinkAttribute,
                              make<InternedStringVectorData>( Path( { "self" } ) ).get(), 0.0 );
    }
    // Constructed directly, so that links are followed whatever type the file's extension would
    // select.
    LinkedScenePtr root = new LinkedScene( fileName, IndexedIO::Read );
    EXPECT_THROW( root->child( "self" ), IOException );
}

} // namespace

namespace
{

// The scene linking 300 caches that the next test reads in a process allowed
// 64 open files: each link's cache is a file of its own.
const std::size_t g_numLinkedCaches = 300;

// Cache i holds a translation by i and points that start at x = i, so a reader can tell whether
// link i led to the right file. It is called before the limit is lowered, in the process that
// starts the limited one.
void writeManyLinks( const std::filesystem::path &dir )
{
    SceneInterfacePtr root = SceneInterface::create( ( dir / "many.lscc" ).string(), IndexedIO::Write );
    for( std::size_t i = 0; i < g_numLinkedCaches; ++i )
    {
        const std::string linked = ( dir / ( "linked" + std::to_string( i ) + ".scc" ) ).string();
        {
            SceneInterfacePtr cache = SceneInterface::create( linked, IndexedIO::Write );
            SceneInterfacePtr geo = cache->createChild( "geo" );
            geo->writeTransform( make<M44dData>( translation( double( i ), 0, 0 ) ).get(), 0.0 );
            geo->writeObject( points( float( i ) ).get(), 0.0 );
        }
        // The block above has closed the cache, which is reopened here for reading. The handle is
        // local to the iteration and is not taken from the shared scenes.
        ConstSceneInterfacePtr geo = SceneInterface::create( linked, IndexedIO::Read )->child( "geo" );
        runTimeCast<LinkedScene>( root->createChild( "l" + std::to_string( i ) ) )->writeLink( geo.get() );
    }
}

} // namespace

// Run by the next test in a process of its own, allowed 64 open files: the
// scene of 300 links is read whole, every linked cache open at once in the
// shared scenes, and copied into a new linked cache, which needs files of
// its own to write.
TEST( LinkedSceneLimitTest, DISABLED_ManyLinksUnderFewOpenFiles )
{
    // Set by the test that starts this one. When run by hand without it, the test fails here.
    const char *dirName = std::getenv( "TAMREL_TEST_LINKS_DIR" );
    ASSERT_TRUE( dirName );
    const std::filesystem::path dir( dirName );
    ConstSceneInterfacePtr root = SceneInterface::create( ( dir / "many.lscc" ).string(), IndexedIO::Read );
    SceneInterfacePtr copy = SceneInterface::create( ( dir / "copy.lscc" ).string(), IndexedIO::Write );
    for( std::size_t i = 0; i < g_numLinkedCaches; ++i )
    {
        ConstSceneInterfacePtr link = root->child( "l" + std::to_string( i ) );
        // Held in a variable because p below is a plain pointer into it and does not keep the
        // object alive.
        const ConstObjectPtr object = link->readObject( 0.0 );
        const auto *p = runTimeCast<const PointsPrimitive>( object.get() );
        ASSERT_TRUE( p ) << i;
        EXPECT_EQ( p->variableData<V3fVectorData>( "P" )->readable()[0].x, float( i ) ) << i;
        // The copy gets ordinary locations that hold the objects themselves, not links to the 300
        // caches.
        SceneInterfacePtr c = copy->createChild( link->name() );
        c->writeObject( object.get(), 0.0 );
    }
    // With every linked cache opened, the process still opens files of its
    // own (an output, the layers and libraries USD opens): the pool keeps
    // most descriptors free.
    std::vector<int> others;
    for( int k = 0; k < 16; ++k )
    {
        const std::string other = ( dir / ( "other" + std::to_string( k ) ) ).string();
        // A failed open is kept as -1 and reported with its errno. The check does not end the
        // test, so the descriptors that did open are still closed below.
        others.push_back( ::open( other.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644 ) );
        EXPECT_GE( others.back(), 0 ) << k << ": " << std::strerror( errno );
    }
    for( int fd : others )
    {
        if( fd >= 0 )
        {
            ::close( fd );
        }
    }
    // The copy and the linked caches read at once, as a conversion reads its
    // input while it writes.
    for( std::size_t i = 0; i < g_numLinkedCaches; i += 37 )
    {
        // The linking locations have no transform, so they read as the identity even though the
        // linked geo is moved: the one behind l37 by (37, 0, 0).
        EXPECT_EQ( root->child( "l" + std::to_string( i ) )->readTransformAsMatrix( 0.0 ), Imath::M44d() );
    }
    // Releases the writing handle, so that the copy is finished before it is opened for reading.
    copy.reset();
    NameList copied;
    SceneInterface::create( ( dir / "copy.lscc" ).string(), IndexedIO::Read )->childNames( copied );
    EXPECT_EQ( copied.size(), g_numLinkedCaches );
}

// The limit holds for a whole process and survives exec, so it is lowered in a forked child that
// then becomes a new run of this program. The parent keeps its own limit and judges the child by
// its exit status and its output.
TEST( LinkedSceneLimitTest, ManyLinksReadAndCopyUnderALimitOf64OpenFiles )
{
    TestSupport::TempDir dir( "LinkedSceneLimitTest" );
    writeManyLinks( dir.path() );
    const std::string output = ( dir.path() / "output.txt" ).string();
    const pid_t pid = ::fork();
    ASSERT_GE( pid, 0 );
    if( pid == 0 )
    {
        ::setenv( "TAMREL_TEST_LINKS_DIR", dir.path().c_str(), 1 );
        ::unsetenv( "TAMREL_INDEXEDIO_MAX_OPEN_FILES" );
        // Standard output and standard error both go to the file, so that the parent can show the
        // child's messages if it fails.
        const int out = ::open( output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644 );
        ::dup2( out, 1 );
        ::dup2( out, 2 );
        ::close( out );
        struct rlimit limit;
        ::getrlimit( RLIMIT_NOFILE, &limit );
        // Only the soft limit changes. The hard one stays as read, and lowering the soft limit
        // needs no privilege.
        limit.rlim_cur = 64;
        if( ::setrlimit( RLIMIT_NOFILE, &limit ) != 0 )
        {
            ::_exit( 126 );
        }
        ::execl( "/proc/self/exe", "test", "--gtest_also_run_disabled_tests",
                 "--gtest_filter=LinkedSceneLimitTest.DISABLED_ManyLinksUnderFewOpenFiles", nullptr );
        ::_exit( 127 );
    }
    // The child leaves with 126 if the limit could not be set and with 127 if exec returned, which
    // it does only on failure. It uses _exit so that the exit handlers and buffered output copied
    // from the parent do not run or appear twice.
    int status = 0;
    ::waitpid( pid, &status, 0 );
    std::ifstream in( output );
    const std::string text( ( std::istreambuf_iterator<char>( in ) ), std::istreambuf_iterator<char>() );
    EXPECT_TRUE( WIFEXITED( status ) && WEXITSTATUS( status ) == 0 ) << text;
    // The exit status alone is not enough: a filter that matches no test, for example after a
    // renaming, can also end with 0.
    EXPECT_NE( text.find( "[  PASSED  ] 1 test" ), std::string::npos ) << text;
}
