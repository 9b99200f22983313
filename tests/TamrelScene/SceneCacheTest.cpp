/*
 * Writes scene caches into temporary directories and reads them back through the scene interface,
 * the raw store and links, from several threads, at great depth and width, and after damage. Most
 * tests read one small scene that the fixture writes first. A cache is complete only once it is
 * closed or the last location writing it is released, so writers sit in scopes or functions that
 * end before a reader opens the file. A recursive helper folds what a reader sees of a scene into
 * one hash, by which files, builds and threads are compared. Linked files stay open in a shared
 * cache, which tests clear when they need a fresh opening.
 */
#include "TamrelScene/SceneCache.h"
#include "DirectoryCacheBound.h"
#include "FileBytes.h"
#include "MakeValue.h"
#include "SceneCacheLayout.h"

#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include "Tamrel/Exception.h"
#include "Tamrel/FileIndexedIO.h"
#include "Tamrel/Message.h"
#include "Tamrel/SimpleTypedData.h"
#include "Tamrel/VectorTypedData.h"

#include <Imath/ImathBoxAlgo.h>
#include <Imath/ImathEuler.h>

#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

using namespace Tamrel;
using namespace TamrelScene;

namespace
{

using TestSupport::make;

using Path = SceneInterface::Path;
using NameList = SceneInterface::NameList;

// A directory that lives as long as the object. Tests declare it ahead of their scenes, so the
// scenes are destroyed first and let go of their files before the directory is removed.
class TempDir
{
  public:
    TempDir()
    {
        // mkdtemp() writes the name it chose over the X's, so the pattern has to be a string of
        // our own that may be changed, not a literal.
        std::string pattern = ( std::filesystem::temp_directory_path() / "SceneCacheTestXXXXXX" ).string();
        m_path = ::mkdtemp( pattern.data() );
    }
    ~TempDir() { std::filesystem::remove_all( m_path ); }
    std::string file( const std::string &name ) const { return ( m_path / name ).string(); }
    const std::filesystem::path &path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// Keeps messages in memory so tests can look at them. Context and text are joined with ": ", the
// form in which the tests compare them.
struct CapturingHandler : public MessageHandler
{
    void handle( MessageLevel level, const std::string &context, const std::string &text ) override
    {
        // A handler can be called from whichever thread has something to report, so the list is
        // only added to under the lock.
        std::lock_guard<std::mutex> lock( mutex );
        messages.push_back( { level, context + ": " + text } );
    }
    std::mutex mutex;
    std::vector<std::pair<MessageLevel, std::string>> messages;
};

// Sends messages to a capturing handler until the end of the scope, then puts the earlier handler
// back, so later tests report as usual.
struct HandlerScope
{
    // Members are initialised in the order of their declaration, so "handler" has to stay declared
    // before "previous": it must exist when it is handed to setCurrent(), which returns the one it
    // replaces.
    HandlerScope() : handler( std::make_shared<CapturingHandler>() ), previous( MessageHandler::setCurrent( handler ) )
    {
    }
    ~HandlerScope() { MessageHandler::setCurrent( previous ); }
    std::shared_ptr<CapturingHandler> handler;
    std::shared_ptr<MessageHandler> previous;
};

Imath::M44d translation( double x, double y, double z )
{
    // Imath's matrices start as the identity, and the helpers here and below change only the part
    // they need.
    Imath::M44d m;
    m.setTranslation( Imath::V3d( x, y, z ) );
    return m;
}

Imath::M44d rotationY( double degrees )
{
    Imath::M44d m;
    // Imath takes radians. Vectors are rows in Imath, so in a product such as rotationY( 90 ) *
    // translation( 2, 0, 0 ) the rotation is applied first.
    m.setAxisAngle( Imath::V3d( 0, 1, 0 ), degrees * M_PI / 180.0 );
    return m;
}

// Three points whose x alone depends on the offset, and linearly. A blend of points( 0 ) and
// points( 4 ) is therefore again such a set: a quarter of the way gives points( 1 ), halfway gives
// points( 2 ).
PointsPrimitivePtr points( float offset )
{
    return new PointsPrimitive( new V3fVectorData(
        { Imath::V3f( offset, 0, 0 ), Imath::V3f( offset + 1, 1, 1 ), Imath::V3f( offset, 2, 0 ) } ) );
}

// One triangle, the mesh of the test scene's "/m".
MeshPrimitivePtr triangle()
{
    return new MeshPrimitive( new IntVectorData( { 3 } ), new IntVectorData( { 0, 1, 2 } ), "linear",
                              new V3fVectorData( { Imath::V3f( 0 ), Imath::V3f( 1, 0, 0 ), Imath::V3f( 0, 1, 0 ) } ) );
}

// For blended matrices, which pass through a decomposition and trigonometry and so carry rounding.
// Samples read back as stored are compared with == instead.
void expectMatrixNear( const Imath::M44d &a, const Imath::M44d &b, double tolerance = 1e-9 )
{
    for( int i = 0; i < 4; ++i )
    {
        for( int j = 0; j < 4; ++j )
        {
            EXPECT_NEAR( a[i][j], b[i][j], tolerance ) << "element " << i << ", " << j;
        }
    }
}

// The samples of the test scene's "/a": its transform and attributes.
void writeSamplesOfA( SceneInterface &a )
{
    // Both writers of the test scene call this, so their files differ only in when the locations
    // are let go.
    a.writeTransform( make<M44dData>( translation( 0, 0, 0 ) ).get(), 0.0 );
    // A quarter turn and a shift of 2, so a halfway read has a distinct right answer: 45 degrees
    // and a shift of 1.
    a.writeTransform( make<M44dData>( rotationY( 90 ) * translation( 2, 0, 0 ) ).get(), 1.0 );
    a.writeAttribute( "user:f", make<FloatData>( 1.0f ).get(), 0.0 );
    a.writeAttribute( "user:f", make<FloatData>( 3.0f ).get(), 1.0 );
    a.writeAttribute( SceneInterface::visibilityName, make<BoolData>( true ).get(), 0.0 );
    a.writeAttribute( SceneInterface::visibilityName, make<BoolData>( false ).get(), 1.0 );
}

// The scene most tests read back:
//
//   /z           static, tagged "zTag"
//   /a           transform animated over 0 and 1, attributes "user:f"
//                (float 1 then 3) and "scene:visible" (true then false),
//                tagged "aTag"; the set "mySet" = {b, b/c}
//     /a/b       points moving along x (samples at 0, 1), tagged "bTag"
//   /m           a mesh with one sample at 0.5
//
// and at the root the set "mySet" = {z}.
void writeTestScene( const std::string &fileName )
{
    // Every named location here lives until the function returns, and the file is completed when
    // the last of them goes. The caller can then open it at once.
    SceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Write );
    SceneInterfacePtr z = root->createChild( "z" );
    z->writeTransform( make<M44dData>( translation( 0, 5, 0 ) ).get(), 0.0 );
    z->writeTags( { "zTag" } );

    SceneInterfacePtr a = root->createChild( "a" );
    writeSamplesOfA( *a );
    a->writeTags( { "aTag" } );
    PathMatcher aSet;
    // Paths in a set are relative to the location holding it, so "/b" here is "/a/b" seen from the
    // root. "/b/c" names no location of this scene: a set may list paths that do not exist.
    aSet.addPath( "/b" );
    aSet.addPath( "/b/c" );
    a->writeSet( "mySet", aSet );

    SceneInterfacePtr b = a->createChild( "b" );
    b->writeObject( points( 0 ).get(), 0.0 );
    b->writeObject( points( 4 ).get(), 1.0 );
    b->writeTags( { "bTag" } );

    // A single sample away from 0 gives the file a second list of times, and a mesh whose object
    // holds for all times by clamping.
    root->createChild( "m" )->writeObject( triangle().get(), 0.5 );

    PathMatcher rootSet;
    rootSet.addPath( "/z" );
    root->writeSet( "mySet", rootSet );
}

// Writes a fresh copy of the test scene for each test, so tests may overwrite, rename or replace
// the file.
class SceneCacheTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        m_file = m_dir.file( "test.scc" );
        writeTestScene( m_file );
    }

    TempDir m_dir;
    std::string m_file;
};

TEST_F( SceneCacheTest, HierarchyKeepsTheWrittenChildOrder )
{
    ConstSceneInterfacePtr root = SceneInterface::create( m_file, IndexedIO::Read );
    // The general create() picks the class from the file's extension; the tests below count on
    // getting a SceneCache.
    ASSERT_TRUE( root->isInstanceOf( SceneCache::staticTypeId() ) );
    NameList names;
    root->childNames( names );
    // The order of creation, not of the alphabet. "z" is written first precisely so that sorting
    // would show.
    EXPECT_EQ( names, NameList( { "z", "a", "m" } ) );

    ConstSceneInterfacePtr b = root->scene( { "a", "b" } );
    Path p;
    b->path( p );
    EXPECT_EQ( p, Path( { "a", "b" } ) );
    EXPECT_EQ( b->name(), "b" );
    EXPECT_TRUE( root->hasChild( "a" ) );
    // Only direct children count: "b" exists, but under "a".
    EXPECT_FALSE( root->hasChild( "b" ) );
    // What happens on a missing child depends on the flag: null when asked for, an exception by
    // default, and an exception for creation as well, since the file is open for reading.
    EXPECT_EQ( root->child( "nope", SceneInterface::NullIfMissing ), nullptr );
    EXPECT_THROW( root->child( "nope" ), IOException );
    EXPECT_THROW( root->child( "nope", SceneInterface::CreateIfMissing ), IOException );
    // The path already breaks off at its second name, and the walk must return null there instead
    // of going on to "x".
    EXPECT_EQ( root->scene( { "a", "nope", "x" }, SceneInterface::NullIfMissing ), nullptr );
}

TEST_F( SceneCacheTest, TransformsInterpolateAndClamp )
{
    ConstSceneInterfacePtr a = SceneInterface::create( m_file, IndexedIO::Read )->child( "a" );
    // Sample counts and times belong to the sampled interface, which a plain scene need not have,
    // hence the cast and the check.
    const auto sampled = runTimeCast<const SampledSceneInterface>( a );
    ASSERT_TRUE( sampled );
    ASSERT_EQ( sampled->numTransformSamples(), 2u );
    EXPECT_EQ( sampled->transformSampleTime( 0 ), 0.0 );
    EXPECT_EQ( sampled->transformSampleTime( 1 ), 1.0 );
    // Two samples have the indices 0 and 1, so 2 is the first one refused.
    EXPECT_THROW( sampled->transformSampleTime( 2 ), InvalidArgumentException );

    const Imath::M44d last = rotationY( 90 ) * translation( 2, 0, 0 );
    // Exact samples read back unchanged, outside the range they clamp.
    EXPECT_EQ( a->readTransformAsMatrix( 1.0 ), last );
    EXPECT_EQ( a->readTransformAsMatrix( 7.0 ), last );
    // The first sample is a translation by nothing, so clamping before it gives exactly the
    // identity.
    EXPECT_EQ( a->readTransformAsMatrix( -3.0 ), Imath::M44d() );
    // Halfway: half the rotation, half the translation.
    expectMatrixNear( a->readTransformAsMatrix( 0.5 ), rotationY( 45 ) * translation( 1, 0, 0 ) );
    // The same blend, wrapped as data: a quarter of 90 degrees is 22.5, a quarter of 2 is 0.5.
    const auto data = runTimeCast<const M44dData>( a->readTransform( 0.25 ) );
    ASSERT_TRUE( data );
    expectMatrixNear( data->readable(), rotationY( 22.5 ) * translation( 0.5, 0, 0 ) );

    // A location without samples is the identity.
    ConstSceneInterfacePtr b = a->child( "b" );
    // "b" has object samples but no transform samples, and the one must not be mistaken for the
    // other.
    EXPECT_EQ( b->readTransformAsMatrix( 0.3 ), Imath::M44d() );
}

TEST( SceneCacheTransformBlendTest, DecomposedBlends )
{
    // Each case: two transforms and what the halfway blend must be.
    struct Case
    {
        // The name serves twice: as the child's name in the file and as the trace shown on
        // failure.
        const char *name;
        Imath::M44d a, b, half;
    };
    // All start as the identity, and shear0 stays so: it is the unsheared end of its case.
    Imath::M44d scale1, scale3, scale2, shear0, shear1, shearHalf;
    scale1.setScale( Imath::V3d( 1, 1, 1 ) );
    scale3.setScale( Imath::V3d( 3, 1, 5 ) );
    scale2.setScale( Imath::V3d( 2, 1, 3 ) );
    shear1.setShear( Imath::V3d( 1, 0, 0 ) );
    shearHalf.setShear( Imath::V3d( 0.5, 0, 0 ) );
    // The parts are blended one by one: scales 1 and 3 give 2, 1 and 5 give 3. From 170 to -170
    // degrees is 20 degrees by way of 180, not 340 by way of 0. A matrix scaled to zero has no
    // rotation to extract, so its elements are averaged: 0 and 1 give 0.5 on the diagonal, 0 and 2
    // give 1 in the translation.
    const std::vector<Case> cases = {
        { "scale", scale1, scale3, scale2 },
        { "shear", shear0, shear1, shearHalf },
        { "rotation takes the short way", rotationY( 170 ), rotationY( -170 ), rotationY( 180 ) },
        { "scale, rotation and translation", scale1 * translation( 0, 0, 0 ),
          scale3 * rotationY( 90 ) * translation( 4, 2, 0 ), scale2 * rotationY( 45 ) * translation( 2, 1, 0 ) },
        // Not decomposable: element by element.
        { "zero scale", Imath::M44d( 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 ), translation( 2, 0, 0 ),
          Imath::M44d( 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 1, 0, 0, 1 ) },
    };
    TempDir dir;
    const std::string fileName = dir.file( "blend.scc" );
    {
        // All cases go into one file, each as a child of the root, sampled at 0 and 2 so that the
        // halfway time is 1.
        SceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Write );
        for( const Case &c : cases )
        {
            SceneInterfacePtr l = root->createChild( c.name );
            l->writeTransform( make<M44dData>( c.a ).get(), 0.0 );
            l->writeTransform( make<M44dData>( c.b ).get(), 2.0 );
        }
    }
    ConstSceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Read );
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        ConstSceneInterfacePtr l = root->child( c.name );
        expectMatrixNear( l->readTransformAsMatrix( 1.0 ), c.half );
        // The ends must come back as they were written, without passing through the decomposition,
        // so these comparisons are exact.
        EXPECT_EQ( l->readTransformAsMatrix( 0.0 ), c.a );
        EXPECT_EQ( l->readTransformAsMatrix( 2.0 ), c.b );
    }
}

TEST_F( SceneCacheTest, AttributesInterpolateWhenNumeric )
{
    ConstSceneInterfacePtr a = SceneInterface::create( m_file, IndexedIO::Read )->child( "a" );
    NameList names;
    a->attributeNames( names );
    // Attributes are listed in the order in which they were first written.
    EXPECT_EQ( names, NameList( { "user:f", SceneInterface::visibilityName } ) );
    EXPECT_TRUE( a->hasAttribute( "user:f" ) );
    EXPECT_FALSE( a->hasAttribute( "user:g" ) );
    // Reading an attribute that is not there gives null and does not throw, unlike asking for a
    // missing child.
    EXPECT_EQ( a->readAttribute( "user:g", 0.0 ), nullptr );

    struct Case
    {
        double time;
        float f;
        bool visible;
    };
    // Between the samples the float is 1 + 2 * time, so 0.75 gives 2.5. The bool stays true up to,
    // but not including, time 1. The first and last rows lie outside the samples and clamp.
    for( const Case &c : { Case{ -1.0, 1.0f, true }, Case{ 0.0, 1.0f, true }, Case{ 0.5, 2.0f, true },
                           Case{ 0.75, 2.5f, true }, Case{ 1.0, 3.0f, false }, Case{ 9.0, 3.0f, false } } )
    {
        SCOPED_TRACE( c.time );
        const auto f = runTimeCast<const FloatData>( a->readAttribute( "user:f", c.time ) );
        ASSERT_TRUE( f );
        EXPECT_FLOAT_EQ( f->readable(), c.f );
        // Bools do not blend: the earlier sample until the next one.
        const auto v = runTimeCast<const BoolData>( a->readAttribute( SceneInterface::visibilityName, c.time ) );
        ASSERT_TRUE( v );
        EXPECT_EQ( v->readable(), c.visible );
    }
    const auto sampled = runTimeCast<const SampledSceneInterface>( a );
    EXPECT_EQ( sampled->numAttributeSamples( "user:f" ), 2u );
    EXPECT_EQ( sampled->attributeSampleTime( "user:f", 1 ), 1.0 );
    // An unknown attribute simply has no samples; counting them is not an error.
    EXPECT_EQ( sampled->numAttributeSamples( "user:g" ), 0u );
}

TEST_F( SceneCacheTest, ObjectsInterpolateWithTheSameTopology )
{
    ConstSceneInterfacePtr root = SceneInterface::create( m_file, IndexedIO::Read );
    ConstSceneInterfacePtr b = root->scene( { "a", "b" } );
    ASSERT_TRUE( b->hasObject() );
    EXPECT_FALSE( root->child( "a" )->hasObject() );
    // "a" holds only a transform and attributes, so its object reads as null.
    EXPECT_EQ( root->child( "a" )->readObject( 0.0 ), nullptr );

    EXPECT_EQ( *b->readObject( 0.0 ), *points( 0 ) );
    EXPECT_EQ( *b->readObject( 1.0 ), *points( 4 ) );
    // A quarter of the way from offset 0 to offset 4 is offset 1; these numbers are exact in
    // float, so == will do.
    EXPECT_EQ( *b->readObject( 0.25 ), *points( 1 ) );
    EXPECT_EQ( *b->readObject( -5.0 ), *points( 0 ) );
    EXPECT_EQ( *b->readObject( 5.0 ), *points( 4 ) );

    // Names the object does not have are left out of the result and raise nothing. "P" is blended
    // just as the whole object would be.
    const PrimitiveVariableMap vars = b->readObjectPrimitiveVariables( { "P", "nope" }, 0.5 );
    ASSERT_EQ( vars.size(), 1u );
    EXPECT_EQ( *vars.at( "P" ).data, *points( 2 )->variables.at( "P" ).data );

    // Different point counts cannot blend: the earlier sample is read.
    TempDir dir;
    const std::string fileName = dir.file( "topology.scc" );
    // Four points against the three of the other sample, so there is no pairing to blend.
    PointsPrimitivePtr four = new PointsPrimitive(
        new V3fVectorData( { Imath::V3f( 0 ), Imath::V3f( 1 ), Imath::V3f( 2 ), Imath::V3f( 3 ) } ) );
    {
        SceneInterfacePtr w = SceneInterface::create( fileName, IndexedIO::Write );
        SceneInterfacePtr l = w->createChild( "l" );
        l->writeObject( points( 0 ).get(), 0.0 );
        l->writeObject( four.get(), 1.0 );
    }
    ConstSceneInterfacePtr l = SceneInterface::create( fileName, IndexedIO::Read )->child( "l" );
    // Read close to the later sample on purpose: the earlier one holds until the next time is
    // reached, it is not the nearest that is taken.
    EXPECT_EQ( *l->readObject( 0.9 ), *points( 0 ) );
    EXPECT_EQ( *l->readObject( 1.0 ), *four );
}

TEST_F( SceneCacheTest, BoundsAreComputedFromObjectsAndChildren )
{
    ConstSceneInterfacePtr root = SceneInterface::create( m_file, IndexedIO::Read );
    ConstSceneInterfacePtr a = root->child( "a" );
    ConstSceneInterfacePtr b = a->child( "b" );
    ConstSceneInterfacePtr z = root->child( "z" );
    // A transform alone does not make a bound: "z" has neither an object nor children, so it
    // covers nothing.
    EXPECT_FALSE( z->hasBound() );
    ASSERT_TRUE( b->hasBound() );
    ASSERT_TRUE( a->hasBound() );
    ASSERT_TRUE( root->hasBound() );

    for( double t : { 0.0, 0.5, 1.0 } )
    {
        SCOPED_TRACE( t );
        // No bounds were written for this scene, so what is read was computed from the objects. It
        // is compared with the bound of the object read at the same time, with a tolerance because
        // the points are floats and the bounds doubles.
        const Imath::Box3f pointsBound = runTimeCast<const Primitive>( b->readObject( t ).get() )->bound();
        const Imath::Box3d expectedB( Imath::V3d( pointsBound.min ), Imath::V3d( pointsBound.max ) );
        const Imath::Box3d readB = b->readBound( t );
        EXPECT_NEAR( ( readB.min - expectedB.min ).length(), 0.0, 1e-6 );
        EXPECT_NEAR( ( readB.max - expectedB.max ).length(), 0.0, 1e-6 );
    }
    // At the samples, a's bound is b's seen through b's (identity) transform,
    // and the root's holds a's bound through a's transform and the mesh.
    for( double t : { 0.0, 1.0 } )
    {
        SCOPED_TRACE( t );
        EXPECT_EQ( a->readBound( t ), b->readBound( t ) );
        // Transforming a box gives the box around its turned corners. The root's bound must reach
        // both extremes of it; intersects() with a point asks whether the point is inside.
        const Imath::Box3d inRoot = Imath::transform( a->readBound( t ), a->readTransformAsMatrix( t ) );
        const Imath::Box3d rootBound = root->readBound( t );
        EXPECT_TRUE( rootBound.intersects( inRoot.min ) && rootBound.intersects( inRoot.max ) );
        // A corner of the mesh in "/m". Its only sample is at 0.5, yet it has to count at 0 and 1
        // too, because reads clamp to it.
        EXPECT_TRUE( rootBound.intersects( Imath::V3d( 0, 1, 0 ) ) );
    }
    const auto sampledRoot = runTimeCast<const SampledSceneInterface>( root );
    EXPECT_EQ( sampledRoot->numBoundSamples(), 3u ); // 0 and 1 from /a, 0.5 from /m
}

TEST( SceneCacheBoundTest, WrittenBoundsAreKept )
{
    TempDir dir;
    const std::string fileName = dir.file( "bound.scc" );
    const Imath::Box3d box( Imath::V3d( -1 ), Imath::V3d( 1 ) );
    const Imath::Box3d bigger( Imath::V3d( -3 ), Imath::V3d( 5 ) );
    {
        SceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Write );
        SceneInterfacePtr l = root->createChild( "l" );
        // Bounds at 1 and 2 but an object only at 1, lying around x = 100 and so outside both
        // boxes. The written bounds must come back as they are, not grown to hold the object.
        l->writeBound( box, 1.0 );
        l->writeBound( bigger, 2.0 );
        l->writeObject( points( 100 ).get(), 1.0 );
        // A time equal to the last one is refused like an earlier one.
        EXPECT_THROW( l->writeBound( box, 2.0 ), InvalidArgumentException );
    }
    ConstSceneInterfacePtr l = SceneInterface::create( fileName, IndexedIO::Read )->child( "l" );
    EXPECT_EQ( l->readBound( 0.0 ), box );
    // Halfway between the boxes, corner by corner: (-1 - 3) / 2 = -2 and (1 + 5) / 2 = 3.
    EXPECT_EQ( l->readBound( 1.5 ), Imath::Box3d( Imath::V3d( -2 ), Imath::V3d( 3 ) ) );
    EXPECT_EQ( l->readBound( 3.0 ), bigger );
}

TEST_F( SceneCacheTest, TagsHonourEveryFilter )
{
    ConstSceneInterfacePtr root = SceneInterface::create( m_file, IndexedIO::Read );
    // The filters are bits and can be combined. They say where a tag may sit as seen from the
    // location asked: below it, on it or above it.
    const int D = SceneInterface::DescendantTag, L = SceneInterface::LocalTag, A = SceneInterface::AncestorTag;
    struct Case
    {
        Path path;
        const char *tag;
        int filter;
        bool expected;
    };
    // Each kind of relation is tried both with the filter that finds the tag and with one that
    // must not. No test data writes the "ObjectType:" tags: they come from the type of the written
    // objects and then behave like other tags.
    const std::vector<Case> cases = {
        { {}, "aTag", D, true },
        { {}, "bTag", D, true },
        { {}, "aTag", L | A, false },
        { { "a" }, "aTag", L, true },
        { { "a" }, "aTag", D | A, false },
        { { "a" }, "bTag", D, true },
        { { "a" }, "bTag", L, false },
        { { "a" }, "zTag", D | L | A, false },
        { { "a", "b" }, "aTag", A, true },
        { { "a", "b" }, "aTag", L | D, false },
        { { "a", "b" }, "bTag", L, true },
        { { "a", "b" }, "ObjectType:PointsPrimitive", L, true },
        { { "a" }, "ObjectType:PointsPrimitive", D, true },
        { { "a" }, "ObjectType:PointsPrimitive", L, false },
        { { "m" }, "ObjectType:MeshPrimitive", L, true },
        { { "z" }, "zTag", L, true },
        { { "z" }, "zTag", D | A, false },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( PathMatcher::pathToString( c.path ) + " " + c.tag + " " + std::to_string( c.filter ) );
        EXPECT_EQ( root->scene( c.path )->hasTag( c.tag, c.filter ), c.expected );
    }

    NameList tags;
    // The list passed in is replaced on each call, not added to; the calls below reuse it without
    // clearing it.
    root->scene( { "a", "b" } )->readTags( tags, L );
    EXPECT_EQ( tags, NameList( { "ObjectType:PointsPrimitive", "bTag" } ) );
    root->scene( { "a", "b" } )->readTags( tags, A );
    EXPECT_EQ( tags, NameList( { "aTag" } ) );
    root->readTags( tags, L );
    EXPECT_TRUE( tags.empty() );
    root->readTags( tags, D );
    // Sorted because the order of tags gathered from several descendants is not what is tested.
    std::sort( tags.begin(), tags.end(), []( const auto &x, const auto &y ) { return x.string() < y.string(); } );
    EXPECT_EQ( tags, NameList( { "ObjectType:MeshPrimitive", "ObjectType:PointsPrimitive", "aTag", "bTag", "zTag" } ) );
}

TEST_F( SceneCacheTest, SetsWithAndWithoutDescendants )
{
    ConstSceneInterfacePtr root = SceneInterface::create( m_file, IndexedIO::Read );
    EXPECT_EQ( root->setNames( false ), NameList( { "mySet" } ) );
    // Both the root and "a" have a "mySet", but the name is listed once.
    EXPECT_EQ( root->setNames( true ), NameList( { "mySet" } ) );
    EXPECT_TRUE( root->child( "z" )->setNames( true ).empty() );

    std::vector<std::string> paths;
    root->readSet( "mySet", false ).paths( paths );
    EXPECT_EQ( paths, std::vector<std::string>( { "/z" } ) );
    paths.clear();
    root->readSet( "mySet", true ).paths( paths );
    // With descendants, the sets of the same name are joined, each path led by the location of its
    // set: "/b" of the set on "a" becomes "/a/b".
    EXPECT_EQ( paths, std::vector<std::string>( { "/a/b", "/a/b/c", "/z" } ) );
    paths.clear();
    root->child( "a" )->readSet( "mySet" ).paths( paths );
    // Asked from "a", the same paths are relative to "a", without the "/a" in front.
    EXPECT_EQ( paths, std::vector<std::string>( { "/b", "/b/c" } ) );
    EXPECT_TRUE( root->readSet( "other" ).isEmpty() );

    Canceller canceller;
    // Cancelled before the call, so the read has to notice it by itself and throw instead of
    // returning part of the set.
    canceller.cancel();
    EXPECT_THROW( root->readSet( "mySet", true, &canceller ), Cancelled );
}

TEST_F( SceneCacheTest, HashesChangeExactlyWhenValuesMay )
{
    ConstSceneInterfacePtr root = SceneInterface::create( m_file, IndexedIO::Read );
    // A second opening of the same file, to show that hashes depend on the file and the location
    // and not on the objects in memory.
    ConstSceneInterfacePtr again = SceneInterface::create( m_file, IndexedIO::Read );
    // Each call starts from a new hash, because hash() appends to the one it is given.
    auto hashOf = []( const ConstSceneInterfacePtr &s, SceneInterface::HashType type, double time )
    {
        MurmurHash h;
        s->hash( type, time, h );
        return h;
    };
    ConstSceneInterfacePtr a = root->child( "a" ), z = root->child( "z" ), b = a->child( "b" );
    using S = SceneInterface;

    // Animated quantities differ between samples and agree once clamped.
    EXPECT_NE( hashOf( a, S::TransformHash, 0.0 ), hashOf( a, S::TransformHash, 0.5 ) );
    // Both times clamp to the last sample. Equal hashes let a cache keep one value for them;
    // different ones would cost work, and equal ones for different values would return wrong
    // results.
    EXPECT_EQ( hashOf( a, S::TransformHash, 1.0 ), hashOf( a, S::TransformHash, 3.0 ) );
    EXPECT_EQ( hashOf( a, S::TransformHash, -1.0 ), hashOf( a, S::TransformHash, 0.0 ) );
    EXPECT_NE( hashOf( a, S::AttributesHash, 0.2 ), hashOf( a, S::AttributesHash, 0.4 ) );
    EXPECT_NE( hashOf( b, S::ObjectHash, 0.2 ), hashOf( b, S::ObjectHash, 0.4 ) );
    EXPECT_NE( hashOf( b, S::BoundHash, 0.2 ), hashOf( b, S::BoundHash, 0.4 ) );
    // Static ones do not depend on the time.
    EXPECT_EQ( hashOf( z, S::TransformHash, 0.0 ), hashOf( z, S::TransformHash, 0.5 ) );
    EXPECT_EQ( hashOf( a, S::ChildNamesHash, 0.0 ), hashOf( a, S::ChildNamesHash, 0.5 ) );
    // Different locations, kinds and times differ.
    EXPECT_NE( hashOf( a, S::TransformHash, 0.0 ), hashOf( z, S::TransformHash, 0.0 ) );
    EXPECT_NE( hashOf( a, S::TransformHash, 0.0 ), hashOf( a, S::BoundHash, 0.0 ) );
    EXPECT_NE( hashOf( a, S::ChildNamesHash, 0.0 ), hashOf( z, S::ChildNamesHash, 0.0 ) );
    // The hash of a whole hierarchy follows the time even past the last sample, unlike the
    // transform's hash, which agrees at 1 and 3.
    EXPECT_NE( hashOf( a, S::HierarchyHash, 1.0 ), hashOf( a, S::HierarchyHash, 2.0 ) );
    // The same file opened twice agrees.
    for( auto type :
         { S::TransformHash, S::AttributesHash, S::BoundHash, S::ObjectHash, S::ChildNamesHash, S::HierarchyHash } )
    {
        EXPECT_EQ( hashOf( b, type, 0.3 ), hashOf( again->scene( { "a", "b" } ), type, 0.3 ) );
    }

    // The set hash covers the location as well as the name: the same name on the root and on "a"
    // leads to different paths.
    MurmurHash s1, s2, s3;
    root->hashSet( "mySet", s1 );
    a->hashSet( "mySet", s2 );
    again->hashSet( "mySet", s3 );
    EXPECT_NE( s1, s2 );
    EXPECT_EQ( s1, s3 );
}

// The heap in use, as the allocator counts it (sanitizers replace the
// allocator, and count nothing here).
#if defined( __SANITIZE_ADDRESS__ )
#define TAMREL_COUNTED_HEAP 0
#elif defined( __has_feature )
#if __has_feature( address_sanitizer )
#define TAMREL_COUNTED_HEAP 0
#endif
#endif
#ifndef TAMREL_COUNTED_HEAP
// Reached when neither sanitizer check above applied. Where it is 0, the heap test is skipped and
// the deep test leaves out its memory limit.
#define TAMREL_COUNTED_HEAP 1
#endif

std::size_t heapInUse()
{
    return mallinfo2().uordblks;
}

// Groups of ten small meshes, each group's transform at 24 frames, written
// group by group and let go as they are done, as converters write.
void writeGroupsOfMeshes( SceneInterface &root, std::size_t groups, const std::function<void( std::size_t )> &after )
{
    // One mesh object is written at every location, so the heap measured does not grow with the
    // objects the test itself makes.
    MeshPrimitivePtr mesh = new MeshPrimitive(
        new IntVectorData( { 4 } ), new IntVectorData( { 0, 1, 2, 3 } ), "linear",
        new V3fVectorData( { Imath::V3f( 0 ), Imath::V3f( 1, 0, 0 ), Imath::V3f( 1, 1, 0 ), Imath::V3f( 0, 1, 0 ) } ) );
    for( std::size_t g = 0; g < groups; ++g )
    {
        SceneInterfacePtr group = root.createChild( "group" + std::to_string( g ) );
        for( int f = 1; f <= 24; ++f )
        {
            // x is the group's number and y is the time, so each group has transforms no other
            // has, and a reader can work out what to expect: at 0.5, which is frame 12, (g, 0.5,
            // 0).
            group->writeTransform( make<M44dData>( translation( double( g ), f / 24.0, 0 ) ).get(), f / 24.0 );
        }
        group->writeTags( { "group" } );
        for( int m = 0; m < 10; ++m )
        {
            SceneInterfacePtr location = group->createChild( "mesh" + std::to_string( m ) );
            location->writeTransform( make<M44dData>( translation( 1.5 * m, 0, 0 ) ).get(), 0.0 );
            location->writeObject( mesh.get(), 0.0 );
        }
        // Let go before the callback runs, so that a measurement taken there does not count the
        // group just finished. Each mesh location has already gone at the end of its turn of the
        // loop.
        group.reset();
        after( g );
    }
}

// A location still to be written held some 5 kB until the file was
// closed (its records, its directories and their entries); one that is
// done with is written and let go, and so is all of the file's index a
// reader is not on.
TEST( SceneCacheMemoryTest, WritingAndReadingHoldWhatIsInUseNotTheScene )
{
    if( !TAMREL_COUNTED_HEAP )
    {
        GTEST_SKIP() << "the sanitizer's allocator counts no heap";
    }
    // Holds the store's directory cache to a small size for this test, so that its filling up does
    // not hide growth with the scene.
    TestSupport::DirectoryCacheBound bound( TestSupport::g_smallDirectoryCacheBytes );
    TempDir dir;
    const std::string fileName = dir.file( "groups.scc" );
    // 2000 groups of 11 locations each, the group and its ten meshes: 22,000 locations besides the
    // root.
    const std::size_t groups = 2000;
    const std::size_t quarter = groups / 4;
    std::size_t atQuarter = 0;
    std::size_t atEnd = 0;
    {
        SceneCachePtr root = new SceneCache( fileName, IndexedIO::Write );
        writeGroupsOfMeshes( *root, groups,
                             [&]( std::size_t g )
                             {
                                 // The first measurement waits for 500 groups, by when caches and
                                 // buffers have reached their working size. The difference up to
                                 // the end then shows only what grows with the number of
                                 // locations.
                                 if( g + 1 == quarter )
                                 {
                                     atQuarter = heapInUse();
                                 }
                             } );
        // Taken before close(), while the root and all it still has to write are in memory.
        atEnd = heapInUse();
        root->close();
    }
    // Per location written after the first quarter: what the root keeps of
    // each group it holds (its name, and its entry in the root's children)
    // and the store of values to write once.
    const double locations = double( ( groups - quarter ) * 11 );
    // 1500 groups * 11 = 16,500 locations were written since the quarter, so the limit allows the
    // heap to grow by 1.65 MB.
    EXPECT_LT( ( double( atEnd ) - double( atQuarter ) ) / locations, 100.0 );

    // Reading, holding the path being read: opening reads the names and
    // little else (not the whole index), and the walk holds what it is on
    // and a cache of the index the size of a few thousand locations.
    const std::size_t beforeOpen = heapInUse();
    ConstSceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Read );
    // 20 bytes for each of 22,000 locations: at most 440 kB after opening, which leaves no room
    // for the whole index.
    EXPECT_LT( double( heapInUse() - beforeOpen ) / double( groups * 11 ), 20.0 );
    NameList names;
    root->childNames( names );
    ASSERT_EQ( names.size(), groups );
    for( std::size_t g = 0; g < groups; ++g )
    {
        ConstSceneInterfacePtr group = root->child( names[g] );
        // 0.5 is a written sample, so the value must be exact and no tolerance is needed.
        ASSERT_EQ( group->readTransformAsMatrix( 0.5 ), translation( double( g ), 0.5, 0 ) );
        NameList tags;
        group->readTags( tags, SceneInterface::EveryTag );
        // The type tag comes from all ten meshes below and is listed once.
        ASSERT_EQ( tags, NameList( { "group", "ObjectType:MeshPrimitive" } ) );
        NameList meshes;
        group->childNames( meshes );
        for( const SceneInterface::Name &m : meshes )
        {
            ConstSceneInterfacePtr location = group->child( m );
            ASSERT_TRUE( location->readObject( 0.0 ) );
            // No bound was written, so this one was computed when the file was made.
            ASSERT_FALSE( location->readBound( 0.0 ).isEmpty() );
        }
        if( g + 1 == quarter )
        {
            // Taken at the same group as when writing, so the same number of locations applies to
            // both differences. The list of names is in memory at both moments and cancels out.
            atQuarter = heapInUse();
        }
    }
    atEnd = heapInUse();
    EXPECT_LT( ( double( atEnd ) - double( atQuarter ) ) / locations, 100.0 );
}

// Times must strictly increase for each quantity of a location, since readers search them as
// sorted lists. Also tries the other calls a writer refuses, and shows that a refused call leaves
// what was written before it as it was.
TEST( SceneCacheWriteTest, SamplesMustBeWrittenInIncreasingTime )
{
    TempDir dir;
    SceneInterfacePtr root = SceneInterface::create( dir.file( "order.scc" ), IndexedIO::Write );
    SceneInterfacePtr l = root->createChild( "l" );
    l->writeTransform( make<M44dData>().get(), 1.0 );
    EXPECT_THROW( l->writeTransform( make<M44dData>().get(), 1.0 ), InvalidArgumentException );
    EXPECT_THROW( l->writeTransform( make<M44dData>().get(), 0.5 ), InvalidArgumentException );
    // Each quantity has its own times.
    l->writeAttribute( "user:x", make<IntData>( 1 ).get(), 0.0 );
    // Time 0 is accepted although the transform is already at 1: object, attribute and transform
    // times are independent of each other.
    l->writeObject( points( 0 ).get(), 0.0 );
    EXPECT_THROW( l->writeObject( points( 0 ).get(), -1.0 ), InvalidArgumentException );
    EXPECT_THROW( l->writeAttribute( "user:x", make<IntData>( 1 ).get(), 0.0 ), InvalidArgumentException );
    // The time is fine here; it is the type that is refused, as a transform has to be matrix data.
    EXPECT_THROW( l->writeTransform( make<FloatData>( 1.0f ).get(), 2.0 ), InvalidArgumentException );
    // Names are unique among siblings, "/" cannot be part of one because it separates names in a
    // path, and the root takes no object.
    EXPECT_THROW( root->createChild( "l" ), InvalidArgumentException );
    EXPECT_THROW( root->createChild( "a/b" ), InvalidArgumentException );
    EXPECT_THROW( root->writeObject( points( 0 ).get(), 0.0 ), InvalidArgumentException );

    // What was written so far is described while writing.
    const auto sampled = runTimeCast<const SampledSceneInterface>( l );
    // One sample, although three more writes were tried: the refused ones left no trace.
    EXPECT_EQ( sampled->numTransformSamples(), 1u );
    EXPECT_EQ( sampled->transformSampleTime( 0 ), 1.0 );
    EXPECT_EQ( sampled->numAttributeSamples( "user:x" ), 1u );
    EXPECT_EQ( sampled->objectSampleTime( 0 ), 0.0 );
    // No bound was written, and the one that follows from the object is not offered as a sample
    // while writing.
    EXPECT_THROW( sampled->boundSampleTime( 0 ), InvalidArgumentException );
    EXPECT_TRUE( l->hasObject() );
    EXPECT_TRUE( l->hasAttribute( "user:x" ) );
}

TEST( SceneCacheSetTest, EmptySetsAndTheLocationItself )
{
    TempDir dir;
    const std::string fileName = dir.file( "sets.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Write );
        SceneInterfacePtr l = root->createChild( "l" );
        // An empty set is still stored under its name, so a reader can tell it from one that was
        // never written by asking for the names.
        l->writeSet( "empty", PathMatcher() );
        PathMatcher self;
        // The empty path stands for the location holding the set. Seen from the root it becomes
        // "/l", beside "/l/x/y" for the other path.
        self.addPath( Path() );
        self.addPath( "/x/y" );
        l->writeSet( "self", self );
    }
    ConstSceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Read );
    ConstSceneInterfacePtr l = root->child( "l" );
    NameList names = l->setNames( false );
    // Sorted first, as the order of set names is not part of the test.
    std::sort( names.begin(), names.end(), []( const auto &a, const auto &b ) { return a.string() < b.string(); } );
    EXPECT_EQ( names, NameList( { "empty", "self" } ) );
    EXPECT_TRUE( l->readSet( "empty" ).isEmpty() );
    std::vector<std::string> paths;
    root->readSet( "self" ).paths( paths );
    EXPECT_EQ( paths, std::vector<std::string>( { "/l", "/l/x/y" } ) );
}

// Looks at the file through the plain store, with none of the scene classes, so that a change of
// layout shows even when writer and reader change together.
TEST_F( SceneCacheTest, RawLayoutReadDirectly )
{
    ConstIndexedIOPtr top = IndexedIO::create( m_file, IndexedIO::rootPath, IndexedIO::Read );

    // The frame rate lies in the header as compound data, hence the long path. The test scene sets
    // none, so the 24 expected below is the default.
    ConstIndexedIOPtr fps = top->directory( { "header", "data", "CompoundObject", "data", "members", "maya", "data",
                                              "CompoundDataBase", "data", "members", "frameRate", "data" } );
    float frameRate = 0;
    fps->read( "value", frameRate );
    EXPECT_EQ( frameRate, 24.0f );

    ConstIndexedIOPtr times = top->subdirectory( "sampleTimes" );
    IndexedIO::EntryIDList ids;
    times->entryIds( ids );
    ASSERT_FALSE( ids.empty() );
    // A set drops repeated lists, so it has as many members as there are entries only if no two
    // entries hold the same times.
    std::set<std::vector<double>> allTimes;
    for( const auto &id : ids )
    {
        ASSERT_EQ( times->entry( id ).dataType(), IndexedIO::DoubleArray ) << id;
        std::vector<double> t;
        times->readArray( id, t );
        allTimes.insert( t );
    }
    // Shared: one entry per distinct list of times.
    EXPECT_EQ( allTimes.size(), ids.size() );
    // The transform, both attributes and the object of "b" are all sampled at 0 and 1 and refer to
    // this one list by its index.
    EXPECT_TRUE( allTimes.count( { 0.0, 1.0 } ) );
    EXPECT_TRUE( allTimes.count( { 0.5 } ) );

    // Object samples are directories named by their number, "0" being the first. Inside one, the
    // object is laid out as it would be in a store of its own.
    ConstIndexedIOPtr variables = top->directory(
        { "root", "children", "a", "children", "b", "object", "0", "data", "Primitive", "data", "variables" } );
    ConstIndexedIOPtr p = variables->subdirectory( "P" );
    int interpolation = 0;
    p->read( "interpolation", interpolation );
    EXPECT_EQ( interpolation, PrimitiveVariable::Vertex );
    std::string type;
    p->subdirectory( "data" )->read( "type", type );
    EXPECT_EQ( type, "V3fVectorData" );
    EXPECT_TRUE( top->directory( { "root", "children", "m", "object", "0" } ) );
}

TEST_F( SceneCacheTest, TheStoreOfAnOpenedFileStaysThatFileAfterItsNameIsGivenToAnother )
{
    // Held open through everything below: the point is what this object reads once its name leads
    // elsewhere.
    SceneCachePtr root = new SceneCache( m_file, IndexedIO::Read );
    // Another cache renamed over the name while the first is open, as a
    // writer that replaces files does.
    const std::string other = m_dir.file( "other.scc" );
    {
        SceneCache writer( other, IndexedIO::Write );
        // A frame rate other than the default is the mark by which the two files are told apart.
        writer.setFrameRate( 30.0f );
        writer.createChild( "replacement" );
    }
    // Renaming replaces the name and not the file behind it, which stays readable for whoever has
    // it open.
    std::filesystem::rename( other, m_file );

    ConstIndexedIOPtr top = root->indexedIO();
    ASSERT_TRUE( top );
    // An empty id shows that the store handed out is at the top of the file, not at the scene's
    // "root" directory.
    EXPECT_EQ( top->currentEntryId(), InternedString() );
    IndexedIO::EntryIDList children;
    top->directory( { "root", "children" } )->entryIds( children );
    NameList sceneChildren;
    root->childNames( sceneChildren );
    // The raw store and the scene must agree, and both must still show the first file.
    EXPECT_EQ( children, sceneChildren );
    EXPECT_EQ( children, NameList( { "z", "a", "m" } ) );
    // The name now leads to the other file.
    EXPECT_EQ( SceneCache( m_file, IndexedIO::Read ).frameRate(), 30.0f );
    EXPECT_EQ( root->frameRate(), 24.0f );

    SceneCache writer( m_dir.file( "written.scc" ), IndexedIO::Write );
    // A cache being written offers no store to read from.
    EXPECT_FALSE( writer.indexedIO() );
}

TEST( SceneCacheFrameRateTest, FrameRateRoundTrips )
{
    TempDir dir;
    const std::string fileName = dir.file( "fps.scc" );
    {
        SceneCache cache( fileName, IndexedIO::Write );
        cache.setFrameRate( 30.0f );
    }
    // Opened anew after the writer has gone, so the value comes from the file.
    EXPECT_EQ( SceneCache( fileName, IndexedIO::Read ).frameRate(), 30.0f );
}

TEST( SceneCacheRegistryTest, CreatorsForPlainAndLinkedCaches )
{
    TempDir dir;
    // The same calls on both kinds of file; only the extension decides which class create() makes.
    for( const char *name : { "plain.scc", "linked.lscc" } )
    {
        SCOPED_TRACE( name );
        const std::string fileName = dir.file( name );
        {
            SceneInterfacePtr w = SceneInterface::create( fileName, IndexedIO::Write );
            EXPECT_EQ( w->fileName(), fileName );
            w->createChild( "c" )->writeTransform( make<M44dData>( translation( 1, 2, 3 ) ).get(), 0.0 );
        }
        ConstSceneInterfacePtr r = SceneInterface::create( fileName, IndexedIO::Read );
        EXPECT_EQ( r->child( "c" )->readTransformAsMatrix( 0.0 ), translation( 1, 2, 3 ) );
        // Files are written in one go or read. Adding to one is refused by the general create()
        // with an IOException, and by the constructor, called directly below, as a wrong argument.
        EXPECT_THROW( SceneInterface::create( fileName, IndexedIO::Append ), IOException );
    }
    EXPECT_TRUE( SceneInterface::create( dir.file( "plain.scc" ), IndexedIO::Read )
                     ->isInstanceOf( SceneCache::staticTypeId() ) );
    EXPECT_TRUE( SceneInterface::create( dir.file( "linked.lscc" ), IndexedIO::Read )
                     ->isInstanceOf( LinkedScene::staticTypeId() ) );
    EXPECT_THROW( SceneCache( dir.file( "plain.scc" ), IndexedIO::Append ), InvalidArgumentException );
}

TEST( SceneCacheFailureTest, FailedWritesAreReported )
{
    TempDir dir;
    // Nowhere to write: refused at once.
    EXPECT_THROW( SceneCache( dir.file( "missing/dir/x.scc" ), IndexedIO::Write ), IOException );

    // The directory vanishes before the file is complete: an explicit close
    // throws...
    std::filesystem::create_directory( dir.path() / "gone" );
    {
        SceneCachePtr cache = new SceneCache( dir.file( "gone/x.scc" ), IndexedIO::Write );
        cache->createChild( "c" )->writeObject( points( 0 ).get(), 0.0 );
        std::filesystem::remove_all( dir.path() / "gone" );
        // An explicit close is the one way for a caller to learn by exception that the file was
        // not completed.
        EXPECT_THROW( cache->close(), IOException );
        // The cache stays closed after the failure and takes no more children.
        EXPECT_THROW( cache->createChild( "d" ), IOException );
    }

    // ... and releasing the last location reports an error.
    std::filesystem::create_directory( dir.path() / "gone" );
    // Installed outside the block, so it is still in place when the locations inside are released
    // and report.
    HandlerScope scope;
    {
        SceneInterfacePtr root = SceneInterface::create( dir.file( "gone/y.scc" ), IndexedIO::Write );
        SceneInterfacePtr c = root->createChild( "c" );
        // The root goes first, so "c" is the last location to hold the file, and the failure
        // arises when "c" is released. A destructor cannot throw it to the caller, which is why it
        // has to come as a message.
        root.reset();
        std::filesystem::remove_all( dir.path() / "gone" );
        c->writeTags( { "t" } );
    }
    bool reported = false;
    for( const auto &m : scope.handler->messages )
    {
        // An error that names the file, so that a lost file can be traced from the log.
        if( m.first == MessageLevel::Error && m.second.find( "y.scc" ) != std::string::npos )
        {
            reported = true;
        }
    }
    EXPECT_TRUE( reported );
    EXPECT_FALSE( std::filesystem::exists( dir.path() / "gone" / "y.scc" ) );
}

TEST_F( SceneCacheTest, ReadingNeverModifiesTheFile )
{
    const auto sizeBefore = std::filesystem::file_size( m_file );
    // Size and time of change together would show a rewrite even if it had the same length.
    const auto timeBefore = std::filesystem::last_write_time( m_file );
    {
        // Held through the non-const interface on purpose, as only that lets the writing calls
        // compile; they have to be refused when they run.
        SceneInterfacePtr root = SceneInterface::create( m_file, IndexedIO::Read );
        SceneInterfacePtr a = root->child( "a" );
        EXPECT_THROW( a->writeTransform( make<M44dData>().get(), 5.0 ), IOException );
        EXPECT_THROW( a->writeTags( { "x" } ), IOException );
        EXPECT_THROW( a->writeAttribute( "user:x", make<IntData>( 1 ).get(), 5.0 ), IOException );
        EXPECT_THROW( root->createChild( "new" ), IOException );
        // Closing completes a file being written, so for a reader it is an error and not a call
        // without effect.
        EXPECT_THROW( runTimeCast<SceneCache>( root )->close(), IOException );
    }
    EXPECT_EQ( std::filesystem::file_size( m_file ), sizeBefore );
    EXPECT_EQ( std::filesystem::last_write_time( m_file ), timeBefore );
}

// Everything a reader sees of a location at a few times, as one hash.
void describe( const SceneInterface *s, MurmurHash &h )
{
    // Before, on, between and after the samples of the test scene at 0, 0.5 and 1, so that
    // clamping and blending both enter the hash.
    for( double t : { -1.0, 0.0, 0.3, 0.5, 0.8, 1.0, 2.0 } )
    {
        h.append( s->readTransformAsMatrix( t ) );
        const Imath::Box3d b = s->readBound( t );
        h.append( b.min );
        h.append( b.max );
        // A location without an object adds nothing here; its own hashes below still tell it
        // apart.
        if( ConstObjectPtr o = s->readObject( t ) )
        {
            o->hash( h );
        }
        NameList attrs;
        s->attributeNames( attrs );
        for( const auto &a : attrs )
        {
            s->readAttribute( a, t )->hash( h );
        }
        // Walks the hash types by number, from the first to the last, so a type added between them
        // is covered without a change here.
        for( int type = SceneInterface::TransformHash; type <= SceneInterface::HierarchyHash; ++type )
        {
            MurmurHash sh;
            s->hash( static_cast<SceneInterface::HashType>( type ), t, sh );
            h.append( sh );
        }
    }
    // Used below to ask hasTag() also for tags the filter must not find, so that both yes and no
    // enter the hash.
    NameList allTags;
    s->readTags( allTags, SceneInterface::EveryTag );
    // Running over the numbers between the two filters covers their combinations as well as the
    // single bits.
    for( int filter = SceneInterface::DescendantTag; filter <= SceneInterface::EveryTag; ++filter )
    {
        NameList tags;
        s->readTags( tags, filter );
        for( const auto &t : tags )
        {
            // Appended in the order read, so two scenes agree only if they list their tags alike.
            h.append( t );
        }
        for( const auto &t : allTags )
        {
            h.append( s->hasTag( t, filter ) );
        }
    }
    for( const auto &n : s->setNames() )
    {
        h.append( n );
        for( const auto &p : s->readSet( n ) )
        {
            h.append( PathMatcher::pathToString( p ) );
        }
        MurmurHash sh;
        s->hashSet( n, sh );
        h.append( sh );
    }
    NameList children;
    s->childNames( children );
    for( const auto &c : children )
    {
        h.append( c );
        // Goes down one call per level, which suits the small scenes here. The deep test walks
        // with a loop instead.
        describe( s->child( c ).get(), h );
    }
}

// tests/data/scenecache/layout1.scc holds the test scene as an earlier
// build of the store wrote it, before its index was held and written more
// compactly in memory. Such files read as files written now do. The files
// written now differ in bytes (values stored once, directories listed in
// another order) but keep to the same layout, entry for entry, so readers
// built before read them.
TEST_F( SceneCacheTest, FilesWrittenByEarlierBuildsReadAlikeAndFilesWrittenNowKeepTheirLayout )
{
    const std::string earlier = std::string( TAMREL_TEST_DATA_DIR ) + "/scenecache/layout1.scc";
    // The same checks run on both files: one decoder takes the bytes apart, then the store must
    // read the same entries from the same file.
    for( const std::string &f : { m_file, earlier } )
    {
        SCOPED_TRACE( f );
        const TestSupport::Layout layout = TestSupport::decodeLayout( TestSupport::readBytes( f ) );
        TestSupport::expectStoreReadsLayout( layout, *IndexedIO::create( f, IndexedIO::rootPath, IndexedIO::Read ) );
    }
    // Values stored once and a more compact index must show as fewer bytes for the same scene.
    EXPECT_LT( TestSupport::readBytes( m_file ).size(), TestSupport::readBytes( earlier ).size() );

    // Read under the same name, which the scene's hashes include.
    MurmurHash expected;
    describe( SceneInterface::create( m_file, IndexedIO::Read ).get(), expected );
    // The scene opened above was a temporary and is already released, so the earlier file can take
    // its place under the same name.
    std::filesystem::copy_file( earlier, m_file, std::filesystem::copy_options::overwrite_existing );
    MurmurHash read;
    describe( SceneInterface::create( m_file, IndexedIO::Read ).get(), read );
    EXPECT_EQ( read, expected );
}

// The test scene written with its locations let go as they are done: each
// is then complete and written at once, and what its parent needs of it
// (bound, tags, set names) kept without it. Optionally "a" is asked for
// again after its child is complete, to be tagged and given its set then
// (so its child's ancestor tags change after it was written), and "z" is
// kept until the end (so the root's children complete out of order).
void writeTestSceneLettingGo( const std::string &fileName, bool tagALater, bool keepZ )
{
    // The root is held to the end, because releasing the last location would complete the file.
    SceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Write );
    SceneInterfacePtr z = root->createChild( "z" );
    z->writeTransform( make<M44dData>( translation( 0, 5, 0 ) ).get(), 0.0 );
    z->writeTags( { "zTag" } );
    if( !keepZ )
    {
        // With "z" gone here, it is complete before "a" is begun; kept, it is completed after its
        // younger siblings.
        z.reset();
    }
    PathMatcher aSet;
    aSet.addPath( "/b" );
    aSet.addPath( "/b/c" );
    {
        SceneInterfacePtr a = root->createChild( "a" );
        writeSamplesOfA( *a );
        if( !tagALater )
        {
            a->writeTags( { "aTag" } );
            a->writeSet( "mySet", aSet );
        }
        // Declared after "a" and so destroyed before it: at the end of the block the child is
        // complete first, then its parent.
        SceneInterfacePtr b = a->createChild( "b" );
        b->writeObject( points( 0 ).get(), 0.0 );
        b->writeObject( points( 4 ).get(), 1.0 );
        b->writeTags( { "bTag" } );
    }
    if( tagALater )
    {
        // Asking for a location that was let go makes it available again, with its samples and
        // children still known, and it can be written further until the root goes.
        SceneInterfacePtr a = root->child( "a" );
        EXPECT_EQ( runTimeCast<SampledSceneInterface>( a )->numTransformSamples(), 2u );
        EXPECT_TRUE( a->hasChild( "b" ) );
        a->writeTags( { "aTag" } );
        a->writeSet( "mySet", aSet );
    }
    {
        // The location is a temporary and is let go at the end of the statement.
        root->createChild( "m" )->writeObject( triangle().get(), 0.5 );
    }
    PathMatcher rootSet;
    rootSet.addPath( "/z" );
    root->writeSet( "mySet", rootSet );
    NameList children;
    root->childNames( children );
    // Children keep the order of their creation, whichever of them was completed first.
    EXPECT_EQ( children, NameList( { "z", "a", "m" } ) );
    // The name stays taken after its location was let go.
    EXPECT_THROW( root->createChild( "a" ), InvalidArgumentException );
}

// However the locations were let go, the file reads as the earlier build's
// file of the same scene, written with every location kept to the end.
TEST_F( SceneCacheTest, LocationsLetGoEarlyReadAsThoseKeptToTheEnd )
{
    const std::string earlier = std::string( TAMREL_TEST_DATA_DIR ) + "/scenecache/layout1.scc";
    std::filesystem::copy_file( earlier, m_file, std::filesystem::copy_options::overwrite_existing );
    MurmurHash expected;
    // The earlier build's file is described under the very name the new files will have, since the
    // hashes include the file name.
    describe( SceneInterface::create( m_file, IndexedIO::Read ).get(), expected );

    struct Case
    {
        const char *what;
        bool tagALater;
        bool keepZ;
    };
    for( const Case &c : { Case{ "each location let go when done", false, false },
                           Case{ "a tagged after its child was complete", true, false },
                           Case{ "z kept to the end", false, true }, Case{ "both", true, true } } )
    {
        SCOPED_TRACE( c.what );
        // The file of this name is about to be replaced, and a scene kept open from the turn
        // before would show the old one.
        SharedSceneInterfaces::clear();
        writeTestSceneLettingGo( m_file, c.tagALater, c.keepZ );
        const TestSupport::Layout layout = TestSupport::decodeLayout( TestSupport::readBytes( m_file ) );
        ConstSceneInterfacePtr root = SceneInterface::create( m_file, IndexedIO::Read );
        MurmurHash read;
        describe( root.get(), read );
        EXPECT_EQ( read, expected );
        NameList tags;
        root->child( "a" )->child( "b" )->readTags( tags, SceneInterface::AncestorTag );
        // In two of the cases "b" was complete before "a" had its tag, and it must be found all
        // the same.
        EXPECT_EQ( tags, NameList( { "aTag" } ) );
    }
}

TEST_F( SceneCacheTest, DamagedFilesThrowIOException )
{
    // Truncated: the store refuses it.
    const std::string truncated = m_dir.file( "truncated.scc" );
    std::filesystem::copy_file( m_file, truncated );
    // Half the file remains, so whatever the store keeps towards the end is lost.
    std::filesystem::resize_file( truncated, std::filesystem::file_size( m_file ) / 2 );
    EXPECT_THROW( SceneCache( truncated, IndexedIO::Read ), IOException );

    // Sound stores with a broken scene structure.
    struct Case
    {
        // "build" fills an empty store by hand with a scene broken in one way, and "expected" is a
        // part of the message that must name the trouble.
        const char *name;
        std::function<void( IndexedIO * )> build;
        const char *expected;
    };
    const std::vector<Case> cases = {
        { "no root", []( IndexedIO * ) {}, "missing entry \"root\"" },
        { "sample times of the wrong type",
          []( IndexedIO *top )
          {
              top->createSubdirectory( "root" );
              top->createSubdirectory( "sampleTimes" )->write( "0", 1.0f );
          },
          "wrong type" },
        { "times not increasing",
          []( IndexedIO *top )
          {
              top->createSubdirectory( "root" );
              const double t[] = { 1.0, 0.0 };
              // Values may be equal or falling by mistake; here they fall from 1 to 0.
              top->createSubdirectory( "sampleTimes" )->write( "0", t, 2 );
          },
          "not increasing" },
        { "too few transform values",
          []( IndexedIO *top )
          {
              const double t[] = { 0.0, 1.0 };
              top->createSubdirectory( "sampleTimes" )->write( "0", t, 2 );
              IndexedIOPtr transform = top->createSubdirectory( "root" )->createSubdirectory( "transform" );
              transform->write( "sampleTimes", std::uint64_t( 0 ) );
              const double values[16] = {};
              // 16 values are one matrix, while the list of times it refers to, number 0, has two
              // entries and calls for 32.
              transform->write( "values", values, 16 );
          },
          "16 values for 2 samples" },
        { "sample times index out of range",
          []( IndexedIO *top )
          {
              IndexedIOPtr bound = top->createSubdirectory( "root" )->createSubdirectory( "bound" );
              // Refers to list 3 in a store that has no lists at all.
              bound->write( "sampleTimes", std::uint64_t( 3 ) );
              bound->write( "values", static_cast<const double *>( nullptr ), 0 );
          },
          "out of range" },
        { "missing object sample",
          []( IndexedIO *top )
          {
              const double t[] = { 0.0, 1.0 };
              top->createSubdirectory( "sampleTimes" )->write( "0", t, 2 );
              IndexedIOPtr object = top->createSubdirectory( "root" )->createSubdirectory( "object" );
              object->write( "sampleTimes", std::uint64_t( 0 ) );
              // The times promise two samples, but only the first is saved.
              FloatDataPtr( new FloatData( 1.0f ) )->save( object, "0" );
          },
          "missing entry \"1\"" },
        { "a child that is not a directory",
          []( IndexedIO *top )
          { top->createSubdirectory( "root" )->createSubdirectory( "children" )->write( "c", 1 ); },
          "not locations" },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        const std::string fileName = m_dir.file( "broken.scc" );
        {
            // The scope ends the writing before the cache is opened. The same name serves all
            // cases, each written over the last.
            IndexedIOPtr top = IndexedIO::create( fileName, IndexedIO::rootPath, IndexedIO::Write );
            c.build( top.get() );
        }
        try
        {
            // Opening alone must throw, without a single value being read: the structure is
            // checked before a scene is handed out.
            SceneCache( fileName, IndexedIO::Read );
            ADD_FAILURE() << "no exception";
        }
        catch( const IOException &e )
        {
            EXPECT_NE( std::string( e.what() ).find( c.expected ), std::string::npos ) << e.what();
        }
    }
}

// An object stored damaged (here a mesh whose faces point past its points,
// which USD's ValidateTopology refuses) is left out with a warning naming
// the location: the location and the rest of the file read. A sample of an
// object the store cannot read still fails the read.
TEST_F( SceneCacheTest, DamagedObjectsAreLeftOutWithAWarning )
{
    const std::string fileName = m_dir.file( "damaged.scc" );
    {
        SceneCachePtr root = new SceneCache( fileName, IndexedIO::Write );
        // Two triangles over three points, and the last id, 3, is one past the points 0 to 2.
        // Making and writing such a mesh is allowed; it is refused when loaded.
        MeshPrimitivePtr past =
            new MeshPrimitive( new IntVectorData( { 3, 3 } ), new IntVectorData( { 0, 1, 2, 2, 1, 3 } ), "linear",
                               new V3fVectorData( { Imath::V3f( 0 ), Imath::V3f( 1, 0, 0 ), Imath::V3f( 0, 1, 0 ) } ) );
        SceneInterfacePtr bad = root->createChild( "bad" );
        bad->writeObject( past.get(), 0.0 );
        bad->writeObject( past.get(), 1.0 );
        bad->writeTransform( make<M44dData>( translation( 1, 2, 3 ) ).get(), 0.0 );
        root->createChild( "good" )->writeObject( triangle().get(), 0.0 );
        root->createChild( "gone" )->writeObject( triangle().get(), 0.0 );
        root->close();
    }
    {
        IndexedIOPtr edit = IndexedIO::create( fileName, IndexedIO::rootPath, IndexedIO::Append );
        // Takes the contents of the sample away and leaves its directory, so the scene's structure
        // is still sound and opening succeeds.
        edit->directory( { "root", "children", "gone", "object", "0" } )->remove( "data" );
        edit->commit();
    }
    HandlerScope scope;
    ConstSceneInterfacePtr root = new SceneCache( fileName, IndexedIO::Read );
    ConstSceneInterfacePtr bad = root->child( "bad" );
    // Whether there is an object is known without loading it, so the answer stays yes even though
    // each read gives null.
    EXPECT_TRUE( bad->hasObject() );
    for( const double time : { 0.0, 0.5, 1.0 } )
    {
        // At 0.5 both samples are damaged, so there is nothing to fall back on for a blend.
        EXPECT_FALSE( bad->readObject( time ) ) << time;
    }
    EXPECT_EQ( bad->readTransformAsMatrix( 0.0 ), translation( 1, 2, 3 ) );
    EXPECT_EQ( *root->child( "good" )->readObject( 0.0 ), *triangle() );
    // One warning for each of the three reads, including the one between the samples, which does
    // not warn twice. Counted before "gone" is read, so that nothing from that read is included.
    ASSERT_EQ( scope.handler->messages.size(), 3u );
    EXPECT_EQ( scope.handler->messages[0].first, MessageLevel::Warning );
    EXPECT_EQ( scope.handler->messages[0].second,
               "SceneCache: Ignoring the object of \"/bad\" in \"" + fileName +
                   "\" at time 0 (MeshPrimitive : invalid mesh in file: MeshPrimitive : vertex id 3 is past the 3 "
                   "points)" );
    // A missing entry is not damaged data: skipping it would hide a file that cannot be read.
    EXPECT_THROW( root->child( "gone" )->readObject( 0.0 ), IOException );
}

TEST_F( SceneCacheTest, CorruptedBytesGiveIOExceptionOrValidReads )
{
    std::ifstream in( m_file, std::ios::binary );
    const std::string original( ( std::istreambuf_iterator<char>( in ) ), std::istreambuf_iterator<char>() );
    const std::string damaged = m_dir.file( "damaged.scc" );
    int failures = 0;
    // Every byte position in turn would be slow; a fixed stride covers the
    // header, values and index alike.
    for( std::size_t position = 0; position < original.size(); position += 7 )
    {
        std::string bytes = original;
        // XOR with a constant that is not zero changes the byte whatever it held, so each round
        // does test a damaged file.
        bytes[position] = static_cast<char>( bytes[position] ^ 0x5a );
        std::ofstream( damaged, std::ios::binary | std::ios::trunc ) << bytes;
        try
        {
            MurmurHash h;
            // Reads everything, not just the opening, as damage to a value shows only when that
            // value is read. A read that succeeds is fine too, since the changed byte may be part
            // of a plain number.
            describe( SceneInterface::create( damaged, IndexedIO::Read ).get(), h );
            ConstSceneInterfacePtr root = SceneInterface::create( damaged, IndexedIO::Read );
            root->readSet( "mySet", true );
            root->setNames( true );
        }
        catch( const IOException & )
        {
            ++failures;
        }
        catch( const std::exception &e )
        {
            // Any other exception, such as one for running out of memory on a damaged size, counts
            // as a failure and names the byte to look at.
            ADD_FAILURE() << "byte " << position << ": " << e.what();
        }
    }
    // Most damage is noticed.
    EXPECT_GT( failures, 0 );
}

// Eight threads describe the scene opened by `open` twenty times each, every
// thread through its own location objects, and must each see what a single
// thread saw in a scene opened on its own.
void expectConcurrentReadsMatch( const std::function<ConstSceneInterfacePtr()> &open )
{
    MurmurHash reference;
    // Uses an opening of its own, so the shared scene below is still untouched when the threads
    // begin and they meet in whatever it sets up on first use.
    describe( open().get(), reference );

    // One scene shared by every thread, each with its own locations.
    ConstSceneInterfacePtr shared = open();
    // One slot per thread and sized beforehand, so the threads write without a lock and the vector
    // does not move under them.
    std::vector<MurmurHash> results( 8 );
    std::vector<std::thread> threads;
    for( std::size_t i = 0; i < results.size(); ++i )
    {
        threads.emplace_back(
            [&, i]()
            {
                for( int repeat = 0; repeat < 20; ++repeat )
                {
                    MurmurHash h;
                    // Only the root is shared. Each call asks it for children anew, so the threads
                    // walk through location objects of their own.
                    describe( shared.get(), h );
                    if( repeat == 0 )
                    {
                        results[i] = h;
                    }
                    else if( h != results[i] )
                    {
                        // A later round that differs from the first is marked by an empty hash,
                        // which then fails the comparison with the reference after the threads
                        // have been joined.
                        results[i] = MurmurHash();
                        return;
                    }
                }
            } );
    }
    for( auto &t : threads )
    {
        t.join();
    }
    for( const MurmurHash &h : results )
    {
        EXPECT_EQ( h, reference );
    }
}

TEST_F( SceneCacheTest, ConcurrentReadsMatchASingleThread )
{
    expectConcurrentReadsMatch( [this] { return SceneInterface::create( m_file, IndexedIO::Read ); } );
}

// Through links, the threads also race to open the linked file in the
// shared cache and to make the locations inside the links.
TEST_F( SceneCacheTest, ConcurrentLinkedReadsMatchASingleThread )
{
    const std::string linking = m_dir.file( "linking.lscc" );
    {
        SceneInterfacePtr root = SceneInterface::create( linking, IndexedIO::Write );
        ConstSceneInterfacePtr target = SceneInterface::create( m_file, IndexedIO::Read );
        // Links to the root of the other file, so all of the test scene appears below "whole".
        runTimeCast<LinkedScene>( root->createChild( "whole" ) )->writeLink( target.get() );
        SceneInterfacePtr remapped = root->createChild( "remapped" );
        for( double t : { 0.0, 1.0 } )
        {
            // Time runs backwards through this link: at 0 it shows "a" at 1, and at 1 it shows "a"
            // at 0. Times between are mapped as well, so the threads blend through the mapping.
            remapped->writeAttribute( LinkedScene::linkAttribute,
                                      LinkedScene::linkAttributeData( target->child( "a" ).get(), 1.0 - t ).get(), t );
        }
    }
    expectConcurrentReadsMatch(
        [&]
        {
            // Forgets the linked file before each opening, so the threads find it closed and have
            // to race to open it.
            SharedSceneInterfaces::clear();
            return SceneInterface::create( linking, IndexedIO::Read );
        } );
    // Leaves nothing of this test's directory open in the shared cache for the tests that follow.
    SharedSceneInterfaces::clear();
}

} // namespace

namespace
{

// Runs `f` on a thread of its own whose stack is `bytes` long, so that any
// work nesting one call per level of a hierarchy runs out of it at a depth a
// test can afford (the default stack is 8 MB; AddressSanitizer's frames are
// larger than ours).
void runOnStackOf( std::size_t bytes, const std::function<void()> &f )
{
    // Plain pthreads, because std::thread has no way to ask for a stack size.
    pthread_attr_t attributes;
    ASSERT_EQ( ::pthread_attr_init( &attributes ), 0 );
    ASSERT_EQ( ::pthread_attr_setstacksize( &attributes, bytes ), 0 );
    pthread_t thread;
    // pthread_create() takes a plain function pointer, to which a lambda converts only if it
    // captures nothing. The work is therefore passed through the void pointer.
    const auto run = []( void *work ) -> void *
    {
        ( *static_cast<const std::function<void()> *>( work ) )();
        return nullptr;
    };
    // Only the address of "f" is handed over. That is enough because the thread is joined before
    // this function returns.
    ASSERT_EQ( ::pthread_create( &thread, &attributes, run, const_cast<std::function<void()> *>( &f ) ), 0 );
    ::pthread_join( thread, nullptr );
    ::pthread_attr_destroy( &attributes );
}

} // namespace

// A cache 20,000 locations deep, on a stack of 512 kB, on which anything
// nesting a call per level would run out before half the depth: written
// (closed, and let go level by level), opened as a scene cache and as a
// linked one, walked to the bottom holding every level, each level's values,
// tags and hashes read, and found again by its path from the root; all in
// memory that grows with the depth, not with its square.
TEST( SceneCacheDeepTest, DeepCachesAreWrittenReadListedAndHashedLevelByLevel )
{
    TempDir dir;
    const std::string fileName = dir.file( "deep.scc" );
    // A multiple of 1000, so the deepest location is one of those that hold an object; the tag
    // counts below depend on it.
    const std::size_t depth = 20000;
    runOnStackOf(
        512 << 10,
        [&]()
        {
            {
                SceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Write );
                root->writeTags( { "top" } );
                // Reassigned at each level, so besides the root only the newest location is held
                // and the ones above are let go while the file is still being written.
                SceneInterfacePtr location = root;
                for( std::size_t level = 1; level <= depth; ++level )
                {
                    // Only seven names take turns, so a location can be told from others by its
                    // whole path but not by its name.
                    location = location->createChild( "l" + std::to_string( level % 7 ) );
                    location->writeTransform( make<M44dData>( translation( 0, 1, 0 ) ).get(), 0.0 );
                    if( level % 1000 == 0 )
                    {
                        location->writeObject( points( float( level ) ).get(), 0.0 );
                        location->writeAttribute( "user:level", make<IntData>( int( level ) ).get(), 0.0 );
                    }
                }
                // Closed explicitly while the deepest location is still held, so completing 20,000
                // nested levels happens here on the small stack.
                runTimeCast<SceneCache>( root )->close();
            }
            // The same bytes under the other extension are opened as a linked scene, which must
            // manage the depth just as well.
            std::filesystem::copy_file( fileName, dir.file( "deep.lscc" ) );

            for( const std::string &name : { fileName, dir.file( "deep.lscc" ) } )
            {
                SCOPED_TRACE( name );
                const std::size_t heapBefore = heapInUse();
                ConstSceneInterfacePtr root = SceneInterface::create( name, IndexedIO::Read );
                // Holds on to every level at once, so the memory measured below is for the whole
                // depth.
                std::vector<ConstSceneInterfacePtr> levels{ root };
                Path path;
                std::set<std::string> hashes;
                for( std::size_t level = 1; level <= depth; ++level )
                {
                    NameList children;
                    levels.back()->childNames( children );
                    ASSERT_EQ( children.size(), 1u ) << level;
                    path.push_back( children[0] );
                    levels.push_back( levels.back()->child( children[0] ) );
                    const ConstSceneInterfacePtr &l = levels.back();
                    ASSERT_EQ( l->readTransformAsMatrix( 0.0 ), translation( 0, 1, 0 ) ) << level;
                    ASSERT_EQ( l->hasObject(), level % 1000 == 0 ) << level;
                    // Written on the root alone, so the deepest levels must find it 20,000 levels
                    // up without a nested call for each.
                    ASSERT_TRUE( l->hasTag( "top", SceneInterface::AncestorTag ) ) << level;
                    NameList tags;
                    l->readTags( tags, SceneInterface::EveryTag );
                    // With this depth the remainder is 0, so two tags are expected at each level:
                    // "top" from the root, and the object type's tag from an object on, above or
                    // below it.
                    ASSERT_EQ( tags.size(), level <= depth - depth % 1000 ? 2u : 1u ) << level;
                    for( int type = SceneInterface::TransformHash; type <= SceneInterface::HierarchyHash; ++type )
                    {
                        MurmurHash h;
                        l->hash( SceneInterface::HashType( type ), 0.0, h );
                        if( type == SceneInterface::HierarchyHash )
                        {
                            // Gathered in a set, so if two levels had the same hash there would be
                            // fewer members than levels.
                            hashes.insert( h.toString() );
                        }
                    }
                }
                // Every level's place is its own.
                EXPECT_EQ( hashes.size(), depth );
                // The path is followed from the root in one call, and the location reached must
                // report the same path back.
                ConstSceneInterfacePtr bottom = root->scene( path );
                Path bottomPath;
                bottom->path( bottomPath );
                EXPECT_EQ( bottomPath, path );
                // The first 5000 names lead to level 5000, one of those given an attribute holding
                // its own number.
                ConstObjectPtr value =
                    root->scene( Path( path.begin(), path.begin() + 5000 ) )->readAttribute( "user:level", 0.0 );
                ASSERT_TRUE( runTimeCast<const IntData>( value.get() ) );
                EXPECT_EQ( runTimeCast<const IntData>( value.get() )->readable(), 5000 );
                // 6000 bytes a level are 120 MB in all. If each level kept its whole path, the
                // 20,000 levels would hold about 200 million names between them.
                if( TAMREL_COUNTED_HEAP )
                {
                    // Every level held at once: its location, its store
                    // directories and their handles, not its path.
                    EXPECT_LT( double( heapInUse() - heapBefore ) / double( depth ), 6000.0 );
                }
            }

            // Through a link to the deep file's root: every level inside the
            // link has the tags of the levels above it in the link (the
            // linked root's, then those of its objects), and the sets of the
            // whole depth are looked for from the link.
            const std::string linking = dir.file( "linking.lscc" );
            {
                SceneInterfacePtr root = SceneInterface::create( linking, IndexedIO::Write );
                ConstSceneInterfacePtr deep = SceneInterface::create( fileName, IndexedIO::Read );
                runTimeCast<LinkedScene>( root->createChild( "link" ) )->writeLink( deep.get() );
            }
            ConstSceneInterfacePtr link = SceneInterface::create( linking, IndexedIO::Read )->child( "link" );
            // The scene has no sets, so to answer this the whole depth below the link has to be
            // searched, again without nesting calls.
            EXPECT_TRUE( link->setNames().empty() );
            EXPECT_TRUE( link->readSet( "any" ).isEmpty() );
            // Here each level replaces the one before, so the walk must also work when the levels
            // above are not held by the test.
            ConstSceneInterfacePtr location = link;
            for( std::size_t level = 1; level <= depth; ++level )
            {
                NameList children;
                location->childNames( children );
                ASSERT_EQ( children.size(), 1u ) << level;
                location = location->child( children[0] );
                ASSERT_TRUE( location->hasTag( "top", SceneInterface::AncestorTag ) ) << level;
                NameList tags;
                location->readTags( tags, SceneInterface::AncestorTag );
                // The first object is at level 1000, and its tag counts as an ancestor's only from
                // level 1001 on. Up to there "top" stands alone.
                ASSERT_EQ( tags,
                           level <= 1000 ? NameList( { "top" } ) : NameList( { "top", "ObjectType:PointsPrimitive" } ) )
                    << level;
            }
        } );
}

// A location with 100,000 children is listed and each child found by name in
// a few comparisons of names each, as the store finds an entry of a directory
// of any size; and so is the writer's.
TEST( SceneCacheWideTest, EachOfManyChildrenIsFoundInAFewComparisons )
{
    TempDir dir;
    const std::string fileName = dir.file( "wide.scc" );
    const std::size_t count = 100000;
    NameList names;
    for( std::size_t i = 0; i < count; ++i )
    {
        names.emplace_back( "c" + std::to_string( i ) );
    }
    {
        SceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Write );
        // The counter covers the whole process and only rises, so the difference from here on is
        // what this part of the test cost.
        const std::uint64_t before = FileIndexedIO::nameComparisons();
        for( const SceneInterface::Name &n : names )
        {
            root->createChild( n )->writeTransform( make<M44dData>( translation( 1, 0, 0 ) ).get(), 0.0 );
        }
        // Asked while still writing, so the writer's own way of finding children is measured along
        // with the adding. A tenth of them is enough to show a slow search.
        for( std::size_t i = 0; i < count; i += 10 )
        {
            EXPECT_TRUE( root->hasChild( names[i] ) );
        }
        // Halving 100,000 names down to one takes about 17 comparisons, so 40 leaves room for a
        // child's other entries. Going through the names in turn would take some 50,000 on
        // average.
        EXPECT_LT( double( FileIndexedIO::nameComparisons() - before ) / double( count ), 40.0 );
    }
    ConstSceneInterfacePtr root = SceneInterface::create( fileName, IndexedIO::Read );
    const std::uint64_t before = FileIndexedIO::nameComparisons();
    NameList listed;
    root->childNames( listed );
    // The children come back in the order written, "c2" before "c10", though finding them quickly
    // needs another order.
    ASSERT_EQ( listed, names );
    for( const SceneInterface::Name &n : listed )
    {
        ASSERT_TRUE( root->hasChild( n ) );
        ConstSceneInterfacePtr c = root->child( n );
        ASSERT_EQ( c->readTransformAsMatrix( 0.0 ), translation( 1, 0, 0 ) );
    }
    // Names that are missing are looked up within the same count, as a search that fails must not
    // have to pass all the children.
    EXPECT_FALSE( root->hasChild( "absent" ) );
    EXPECT_FALSE( root->child( "absent", SceneInterface::NullIfMissing ) );
    // Each child's lookups in the store: its name among its parent's
    // children, and its own few entries.
    EXPECT_LT( double( FileIndexedIO::nameComparisons() - before ) / double( count ), 40.0 );
}
