/*
 * Builds small scenes in memory and writes them to disk as inputs for the tests. Helpers make the
 * data objects, and each writer creates a root for writing, hangs locations below it and writes
 * samples to them at times in seconds. The linked fixture depends on order: the scene it points to
 * has to be finished on disk before it can be opened and linked. The values are plain numbers that
 * are easy to recognise in a converted file.
 */
#include "SceneFixtures.h"

#include "Tamrel/CubicBasis.h"
#include "Tamrel/PathMatcher.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/Camera.h"
#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SpherePrimitive.h"

#include <Imath/ImathMatrix.h>

using namespace TamrelScene;

namespace
{

// Used both to turn frames into seconds and as the rate stored in the shot cache, so the samples
// fall on whole frames.
const double g_fps = 24.0;

// Frame 3 is 3 / 24 = 0.125 seconds.
double frame( double f )
{
    return f / g_fps;
}

Tamrel::IntVectorDataPtr ints( std::vector<int> values )
{
    return new Tamrel::IntVectorData( std::move( values ) );
}

Tamrel::M44dDataPtr translation( double x, double y, double z )
{
    Imath::M44d m;
    m.setTranslation( Imath::V3d( x, y, z ) );
    return new Tamrel::M44dData( m );
}

// Six points in a grid of three by two, with indices 0 to 2 at z = 0 and 3 to 5 at z = 1. Only the
// height of point 0 follows `lift`, so samples with different lifts keep the same topology.
MeshPrimitivePtr groundMesh( float lift )
{
    Tamrel::V3fVectorDataPtr p = new Tamrel::V3fVectorData(
        std::vector<Imath::V3f>{ { 0, lift, 0 }, { 1, 0, 0 }, { 2, 0, 0 }, { 0, 0, 1 }, { 1, 0, 1 }, { 2, 0, 1 } },
        Tamrel::GeometricData::Point );
    MeshPrimitivePtr mesh =
        new MeshPrimitive( ints( { 4, 4 } ), ints( { 0, 1, 4, 3, 1, 2, 5, 4 } ), "catmullClark", p );
    // One crease of two points, 1 and 4, which is the edge the two quads share.
    mesh->setCreases( ints( { 2 } ), ints( { 1, 4 } ), new Tamrel::FloatVectorData( { 2.5f } ) );
    mesh->setCorners( ints( { 0 } ), new Tamrel::FloatVectorData( { 4.0f } ) );
    Tamrel::V2fVectorDataPtr uv = new Tamrel::V2fVectorData(
        std::vector<Imath::V2f>{ { 0, 0 }, { 0.5f, 0 }, { 1, 0 }, { 0, 1 }, { 0.5f, 1 }, { 1, 1 } },
        Tamrel::GeometricData::UV );
    // One index for each of the 4 + 4 face corners into six values. The indices equal those of the
    // faces, so corner 2 takes value 4, (0.5, 1).
    mesh->variables["uv"] = PrimitiveVariable( PrimitiveVariable::FaceVarying, uv, ints( { 0, 1, 4, 3, 1, 2, 5, 4 } ) );
    mesh->variables["Cs"] =
        PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::Color3fData( Imath::Color3f( 0.3f, 0.5f, 0.2f ) ) );
    return mesh;
}

} // namespace

void ToolTest::writeShotCache( const std::string &fileName )
{
    SceneCachePtr root = new SceneCache( fileName, Tamrel::IndexedIO::Write );
    root->setFrameRate( static_cast<float>( g_fps ) );

    SceneInterfacePtr world = root->createChild( "world" );
    for( double f : { 1.0, 2.0, 3.0 } )
    {
        // The x offset equals the frame number, so a sample that lands on the wrong frame shows in
        // its value.
        world->writeTransform( translation( f, 0, 0 ).get(), frame( f ) );
    }
    Tamrel::FloatDataPtr slow = new Tamrel::FloatData( 1.5f );
    Tamrel::FloatDataPtr fast = new Tamrel::FloatData( 3.5f );
    // Frame 2 has no sample here although the transform has one, so the two differ in their sample
    // times.
    world->writeAttribute( "user:speed", slow.get(), frame( 1 ) );
    world->writeAttribute( "user:speed", fast.get(), frame( 3 ) );
    Tamrel::BoolDataPtr visible = new Tamrel::BoolData( true );
    world->writeAttribute( SceneInterface::visibilityName, visible.get(), frame( 1 ) );
    world->writeTags( { "hero" } );

    SceneInterfacePtr ground = world->createChild( "set" )->createChild( "ground" );
    ground->writeObject( groundMesh( 0.0f ).get(), frame( 1 ) );
    ground->writeObject( groundMesh( 1.0f ).get(), frame( 2 ) );

    SceneInterfacePtr character = world->createChild( "character" );
    character->writeTransform( translation( 0, 1, 0 ).get(), frame( 1 ) );
    SpherePrimitivePtr head = new SpherePrimitive( 0.5f );
    character->createChild( "head" )->writeObject( head.get(), frame( 1 ) );
    Tamrel::V3fVectorDataPtr points = new Tamrel::V3fVectorData(
        std::vector<Imath::V3f>{ { 0, 1, 0 }, { 0, 2, 0 }, { 0, 3, 0 } }, Tamrel::GeometricData::Point );
    PointsPrimitivePtr dust = new PointsPrimitive( points, new Tamrel::FloatVectorData( { 0.1f, 0.1f, 0.2f } ) );
    character->createChild( "dust" )->writeObject( dust.get(), frame( 1 ) );

    Tamrel::V3fVectorDataPtr cvs =
        new Tamrel::V3fVectorData( std::vector<Imath::V3f>( 8, Imath::V3f( 0 ) ), Tamrel::GeometricData::Point );
    // Four points for each of the two curves. The integer division picks the curve and must come
    // before the cast: i = 5 gives x = 1, y = 1.
    for( std::size_t i = 0; i < 8; ++i )
    {
        cvs->writable()[i] = Imath::V3f( static_cast<float>( i % 4 ), static_cast<float>( i / 4 ), 0 );
    }
    CurvesPrimitivePtr hair = new CurvesPrimitive( ints( { 4, 4 } ), Tamrel::CubicBasisf::bSpline(), false, cvs );
    world->createChild( "hair" )->writeObject( hair.get(), frame( 1 ) );

    CameraPtr camera = new Camera;
    camera->setFocalLength( 50.0f );
    camera->setClippingPlanes( Imath::V2f( 0.1f, 1000.0f ) );
    SceneInterfacePtr cameraLocation = world->createChild( "camera" );
    cameraLocation->writeObject( camera.get(), frame( 1 ) );
    cameraLocation->writeTransform( translation( 0, 0, 10 ).get(), frame( 1 ) );

    // The hyphen and parentheses are not allowed in a USD prim name, so this location needs
    // another name in a USD file.
    SceneInterfacePtr crate = world->createChild( "crate-1(a)" );
    crate->writeTags( { "prop" } );

    Tamrel::PathMatcher props;
    // The path must match the names given to createChild above, or the set would point at no
    // location.
    props.addPath( "/world/crate-1(a)" );
    root->writeSet( "props", props );
    // Comes after the last write through the root and the locations below it.
    root->close();
}

void ToolTest::writeLinkedCache( const std::string &fileName, const std::string &linkedFileName )
{
    {
        // The block releases the writing handle before the same file is opened for reading below.
        SceneCachePtr linked = new SceneCache( linkedFileName, Tamrel::IndexedIO::Write );
        linked->createChild( "inner" )->writeTransform( translation( 0, 0, 1 ).get(), 0.0 );
        linked->close();
    }
    const ConstSceneInterfacePtr target = SceneInterface::create( linkedFileName, Tamrel::IndexedIO::Read );
    LinkedScenePtr root = new LinkedScene( fileName, Tamrel::IndexedIO::Write );
    root->createChild( "a" )->writeTransform( translation( 1, 0, 0 ).get(), 0.0 );
    // The cast gives the linked scene type, through which the link is written.
    LinkedScenePtr b = Tamrel::runTimeCast<LinkedScene>( root->createChild( "b" ) );
    b->writeTransform( translation( 2, 0, 0 ).get(), 0.0 );
    // The link refers to the other file rather than replacing it, so that file has to stay in
    // place for /b to be read.
    b->writeLink( target->child( "inner" ).get() );
}

// Groups come on top of `count`: 2500 items make group0 to group2, the last holding item2000 to
// item2499. A count of 0 leaves just the root.
void ToolTest::writeManyLocationsCache( const std::string &fileName, std::size_t count )
{
    SceneCachePtr root = new SceneCache( fileName, Tamrel::IndexedIO::Write );
    const Tamrel::M44dDataPtr transform = translation( 1, 2, 3 );
    SceneInterfacePtr group;
    for( std::size_t i = 0; i < count; ++i )
    {
        // True at i = 0 as well, so `group` is set before its first use.
        if( i % 1000 == 0 )
        {
            group = root->createChild( "group" + std::to_string( i / 1000 ) );
        }
        group->createChild( "item" + std::to_string( i ) )->writeTransform( transform.get(), 0.0 );
    }
    // Lets go of the last group before the root is closed.
    group = nullptr;
    root->close();
}
