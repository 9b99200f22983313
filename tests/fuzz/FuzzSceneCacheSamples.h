#ifndef TAMREL_FUZZSCENECACHESAMPLES_H
#define TAMREL_FUZZSCENECACHESAMPLES_H

// Small scene caches for the scenecache fuzz target: the file its links
// resolve to, and the scenes its seed corpus is made from. Shared by the
// target and the corpus generator so that the links in the seeds find the
// same file the target provides.

#include "TamrelScene/Camera.h"
#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SpherePrimitive.h"

#include "Tamrel/CompoundData.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/TypedData.h"

#include <string>
#include <utility>

namespace FuzzSceneCacheSamples
{

using namespace Tamrel;
using namespace TamrelScene;

// The file name links of the seeds use. The fuzz target creates it in its
// working directory while it reads through links, so that links found by
// mutation lead somewhere.
inline const char *linkTargetName()
{
    return "target.scc";
}

// A new value held for the length of a write call, which takes a plain
// pointer and leaves the ownership with the caller.
template<typename T, typename... Args>
boost::intrusive_ptr<T> make( Args &&...args )
{
    return boost::intrusive_ptr<T>( new T( std::forward<Args>( args )... ) );
}

inline Imath::M44d translation( double x, double y, double z )
{
    Imath::M44d m;
    m.setTranslation( Imath::V3d( x, y, z ) );
    return m;
}

inline MeshPrimitivePtr triangle( float offset )
{
    MeshPrimitivePtr mesh = new MeshPrimitive(
        new IntVectorData( { 3 } ), new IntVectorData( { 0, 1, 2 } ), "linear",
        new V3fVectorData( { Imath::V3f( offset, 0, 0 ), Imath::V3f( 1, 0, 0 ), Imath::V3f( 0, 1, 0 ) },
                           GeometricData::Point ) );
    // An indexed face-varying variable, so that indices are read too.
    mesh->variables["uv"] = PrimitiveVariable(
        PrimitiveVariable::FaceVarying, new V2fVectorData( { Imath::V2f( 0 ), Imath::V2f( 1 ) }, GeometricData::UV ),
        new IntVectorData( { 0, 1, 1 } ) );
    mesh->variables["Cs"] =
        PrimitiveVariable( PrimitiveVariable::Uniform, new Color3fVectorData( { Imath::Color3f( 1, 0, 0 ) } ) );
    return mesh;
}

// The target of the links: two levels, animated, with tags and a set.
inline void writeLinkTarget( const std::string &fileName )
{
    SceneInterfacePtr root = new SceneCache( fileName, IndexedIO::Write );
    SceneInterfacePtr a = root->createChild( "a" );
    a->writeTransform( make<M44dData>( translation( 1, 0, 0 ) ).get(), 0.0 );
    a->writeTransform( make<M44dData>( translation( 2, 0, 0 ) ).get(), 1.0 );
    a->writeTags( { "targetTag" } );
    SceneInterfacePtr b = a->createChild( "b" );
    b->writeObject( triangle( 0 ).get(), 0.0 );
    b->writeObject( triangle( 1 ).get(), 1.0 );
    b->writeAttribute( "user:i", make<IntData>( 4 ).get(), 0.0 );
    PathMatcher set;
    set.addPath( "/b" );
    a->writeSet( "targetSet", set );
}

// A scene with every kind of value a scene cache holds: a hierarchy,
// sampled transforms, written and computed bounds, attributes of several
// types, each primitive class and a camera, tags and sets at several levels.
inline void writeFullScene( const std::string &fileName )
{
    SceneCachePtr root = new SceneCache( fileName, IndexedIO::Write );
    root->setFrameRate( 30.0f );
    root->writeAttribute( "user:rootValue", make<StringData>( "r" ).get(), 0.0 );

    SceneInterfacePtr a = root->createChild( "a" );
    a->writeTransform( make<M44dData>( translation( 0, 0, 0 ) ).get(), 0.0 );
    a->writeTransform( make<M44dData>( translation( 0, 2, 0 ) ).get(), 0.5 );
    a->writeTransform( make<M44dData>( translation( 0, 4, 0 ) ).get(), 1.0 );
    a->writeAttribute( "user:f", make<FloatData>( 1.0f ).get(), 0.0 );
    a->writeAttribute( "user:f", make<FloatData>( 2.0f ).get(), 1.0 );
    a->writeAttribute( SceneInterface::visibilityName, make<BoolData>( true ).get(), 0.0 );
    a->writeAttribute( "user:v",
                       make<V3fVectorData>( std::vector<Imath::V3f>{ Imath::V3f( 1 ), Imath::V3f( 2 ) } ).get(), 0.0 );
    CompoundDataPtr compound = new CompoundData;
    compound->writable()["n"] = new Int64Data( 7 );
    compound->writable()["s"] = new InternedStringVectorData( { "x", "y" } );
    a->writeAttribute( "user:c", compound.get(), 0.0 );
    a->writeTags( { "aTag", "shared" } );

    SceneInterfacePtr mesh = a->createChild( "mesh" );
    mesh->writeObject( triangle( 0 ).get(), 0.0 );
    mesh->writeObject( triangle( 2 ).get(), 1.0 );
    mesh->writeTags( { "shared" } );

    SceneInterfacePtr curves = a->createChild( "curves" );
    curves->writeObject(
        CurvesPrimitivePtr( new CurvesPrimitive( new IntVectorData( { 4 } ), CubicBasisf::bSpline(), false,
                                                 new V3fVectorData( { Imath::V3f( 0 ), Imath::V3f( 1 ), Imath::V3f( 2 ),
                                                                      Imath::V3f( 3 ) } ) ) )
            .get(),
        0.0 );

    SceneInterfacePtr points = root->createChild( "points" );
    points->writeObject(
        PointsPrimitivePtr( new PointsPrimitive( new V3fVectorData( { Imath::V3f( 0 ), Imath::V3f( 1, 2, 3 ) } ),
                                                 new FloatVectorData( { 0.5f, 1.0f } ) ) )
            .get(),
        0.0 );
    points->writeBound( Imath::Box3d( Imath::V3d( -1 ), Imath::V3d( 4 ) ), 0.0 );

    SceneInterfacePtr sphere = root->createChild( "sphere" );
    sphere->writeObject( SpherePrimitivePtr( new SpherePrimitive( 2.0f, -1.0f, 1.0f, 180.0f ) ).get(), 0.0 );
    sphere->writeObject( SpherePrimitivePtr( new SpherePrimitive( 3.0f, -1.0f, 1.0f, 360.0f ) ).get(), 2.0 );

    SceneInterfacePtr camera = root->createChild( "camera" );
    CameraPtr c = new Camera;
    c->setProjection( "perspective" );
    c->setFocalLength( 35.0f );
    camera->writeObject( c.get(), 0.0 );

    PathMatcher rootSet;
    rootSet.addPath( "/a/mesh" );
    rootSet.addPath( "/points" );
    root->writeSet( "rootSet", rootSet );
    PathMatcher aSet;
    aSet.addPath( "/curves" );
    a->writeSet( "aSet", aSet );
    a->writeSet( "empty", PathMatcher() );
}

// Links into the link target: plain, time-remapped, and one naming a file
// that does not exist.
inline void writeLinkingScene( const std::string &fileName )
{
    SceneInterfacePtr root = new LinkedScene( fileName, IndexedIO::Write );
    ConstSceneInterfacePtr target = new SceneCache( linkTargetName(), IndexedIO::Read );
    LinkedScenePtr plain = runTimeCast<LinkedScene>( root->createChild( "plain" ) );
    plain->writeLink( target.get() );
    plain->writeTags( { "linkingTag" } );
    SceneInterfacePtr remapped = root->createChild( "remapped" );
    remapped->writeTransform( make<M44dData>( translation( 0, 0, 1 ) ).get(), 0.0 );
    for( double t : { 0.0, 1.0, 2.0 } )
    {
        remapped->writeAttribute( LinkedScene::linkAttribute,
                                  LinkedScene::linkAttributeData( target->child( "a" ).get(), 1.0 - t * 0.5 ).get(),
                                  t );
    }
}

// Links the plain writer stores as attributes, without checking them: to a
// missing file, and to the file itself (a cycle).
inline void writeBrokenLinks( const std::string &fileName, const std::string &selfName )
{
    SceneInterfacePtr root = new SceneCache( fileName, IndexedIO::Write );
    SceneInterfacePtr missing = root->createChild( "missing" );
    missing->writeAttribute( LinkedScene::fileNameLinkAttribute, make<StringData>( "missing.scc" ).get(), 0.0 );
    missing->writeAttribute( LinkedScene::rootLinkAttribute, make<InternedStringVectorData>().get(), 0.0 );
    SceneInterfacePtr self = root->createChild( "self" );
    self->writeAttribute( LinkedScene::fileNameLinkAttribute, make<StringData>( selfName ).get(), 0.0 );
    self->writeAttribute( LinkedScene::rootLinkAttribute, make<InternedStringVectorData>().get(), 0.0 );
}

// A file whose root links to the file itself: opening it must fail rather
// than wait for itself in the shared cache.
inline void writeSelfLinkedRoot( const std::string &fileName, const std::string &selfName )
{
    SceneInterfacePtr root = new SceneCache( fileName, IndexedIO::Write );
    root->writeAttribute( LinkedScene::fileNameLinkAttribute, make<StringData>( selfName ).get(), 0.0 );
    root->writeAttribute( LinkedScene::rootLinkAttribute, make<InternedStringVectorData>().get(), 0.0 );
    root->createChild( "child" )->writeTags( { "t" } );
}

} // namespace FuzzSceneCacheSamples

#endif // TAMREL_FUZZSCENECACHESAMPLES_H
