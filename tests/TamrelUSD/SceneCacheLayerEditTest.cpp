// Editing scene-cache layers through Sdf and USD: the values read from the
// cache refuse edits, everything else keeps what it is given, namespace
// edits keep the cache's values with their prims, saving refuses to lose
// data or to report a failure as success, and a rewritten cache reads as it
// is now.

#include "FileBytes.h"
#include "SceneCacheLayerTesting.h"

#include "Tamrel/TypedData.h"
#include "Tamrel/VectorTypedData.h"

#include "Tamrel/PathMatcher.h"

#include "TamrelScene/Camera.h"
#include "TamrelScene/LinkedScene.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SampledSceneInterface.h"
#include "TamrelScene/SharedSceneInterfaces.h"
#include "TamrelScene/SpherePrimitive.h"

#include <pxr/usd/sdf/attributeSpec.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/primSpec.h>
#include <pxr/usd/sdf/propertySpec.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/points.h>
#include <pxr/usd/usdGeom/xform.h>
#include <pxr/usd/usdGeom/xformable.h>

#include <gtest/gtest.h>

#include <functional>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace Tamrel;
using namespace TamrelScene;
using namespace SceneCacheLayerTesting;

namespace
{

const std::string g_root = "/__TAMRELUSD_ROOT";
const SdfPath g_movingTransform( g_root + "/moving.xformOp:transform" );

// /moving: from x = 0 at 0 s to x = 8 at 1 s, tagged "group", with points
// below it at /moving/pts. With `weight`, /moving also holds the attribute
// "user:weight", which the layer does not present.
std::string writeCache( const TempDir &dir, const std::string &name, bool weight, double x = 8 )
{
    const std::string file = dir.file( name );
    SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
    SceneInterfacePtr moving = root->createChild( "moving" );
    moving->writeTransform( transformData( 0 ).get(), 0.0 );
    moving->writeTransform( transformData( x ).get(), 1.0 );
    moving->writeTags( { "group" } );
    if( weight )
    {
        moving->writeAttribute( "user:weight", make<FloatData>( 2.0f ).get(), 0.0 );
    }
    moving->createChild( "pts" )->writeObject(
        make<PointsPrimitive>( new V3fVectorData( { Imath::V3f( 1, 2, 3 ) }, GeometricData::Point ) ).get(), 0.0 );
    return file;
}

// The translation of the transform sample at `path` at `frame`.
GfVec3d translationAt( const SdfLayerHandle &layer, const SdfPath &path, double frame )
{
    VtValue value;
    EXPECT_TRUE( layer->QueryTimeSample( path, frame, &value ) ) << path << " at " << frame;
    return value.IsHolding<GfMatrix4d>() ? value.UncheckedGet<GfMatrix4d>().ExtractTranslation() : GfVec3d( -1 );
}

GfVec3d translationAt( const UsdAttribute &attribute, double frame )
{
    return valueAt<GfMatrix4d>( attribute, frame ).ExtractTranslation();
}

// Every way of changing the samples read from the cache fails with an error
// and changes nothing: an edit that every read would ignore is not taken.
TEST( SceneCacheLayerEditTest, samplesReadFromTheCacheRefuseEdits )
{
    TempDir dir;
    const std::string file = writeCache( dir, "edit.scc", false );
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
    ASSERT_TRUE( layer );
    const UsdStageRefPtr stage = UsdStage::Open( layer );
    const UsdAttribute transform = stage->GetAttributeAtPath( g_movingTransform );
    ASSERT_TRUE( transform );

    struct Case
    {
        const char *name;
        std::function<void()> edit;
    };
    const std::vector<Case> cases = {
        { "layer sample", [&] { layer->SetTimeSample( g_movingTransform, 24, VtValue( GfMatrix4d( 5 ) ) ); } },
        { "new layer sample", [&] { layer->SetTimeSample( g_movingTransform, 6, VtValue( GfMatrix4d( 5 ) ) ); } },
        { "erased sample", [&] { layer->EraseTimeSample( g_movingTransform, 24 ); } },
        { "attribute value", [&] { transform.Set( GfMatrix4d( 5 ), UsdTimeCode( 24 ) ); } },
        { "cleared attribute", [&] { transform.Clear(); } },
        { "sample map",
          [&]
          {
              layer->GetAttributeAtPath( g_movingTransform )
                  ->SetInfo( SdfFieldKeys->TimeSamples,
                             VtValue( SdfTimeSampleMap( { { 3, VtValue( GfMatrix4d( 5 ) ) } } ) ) );
          } },
    };
    for( const Case &c : cases )
    {
        UsdDiagnostics diagnostics;
        c.edit();
        const std::vector<std::string> errors = diagnostics.errors();
        ASSERT_FALSE( errors.empty() ) << c.name;
        EXPECT_NE( errors.back().find( "its samples are read from the scene cache" ), std::string::npos )
            << c.name << ": " << errors.back();
        EXPECT_EQ( layer->ListTimeSamplesForPath( g_movingTransform ), std::set<double>( { 0, 24 } ) ) << c.name;
        EXPECT_EQ( translationAt( layer, g_movingTransform, 24 ), GfVec3d( 8, 0, 0 ) ) << c.name;
        EXPECT_EQ( translationAt( transform, 24 ), GfVec3d( 8, 0, 0 ) ) << c.name;
    }

    // What the cache does not hold takes edits as any layer does: a new prim
    // and new attributes of the cache's prims read back as they were set.
    UsdDiagnostics diagnostics;
    const UsdGeomXform added = UsdGeomXform::Define( stage, SdfPath( g_root + "/moving/added" ) );
    const UsdGeomXformOp addedTranslate = added.AddTranslateOp();
    addedTranslate.Set( GfVec3d( 1, 2, 3 ), UsdTimeCode( 0 ) );
    addedTranslate.Set( GfVec3d( 3, 2, 1 ), UsdTimeCode( 24 ) );
    const UsdAttribute note = transform.GetPrim().CreateAttribute( TfToken( "user:note" ), SdfValueTypeNames->Int );
    note.Set( 7, UsdTimeCode( 12 ) );
    EXPECT_TRUE( diagnostics.errors().empty() ) << diagnostics.errors()[0];
    EXPECT_EQ( valueAt<GfVec3d>( addedTranslate.GetAttr(), 0 ), GfVec3d( 1, 2, 3 ) );
    EXPECT_EQ( valueAt<GfVec3d>( addedTranslate.GetAttr(), 12 ), GfVec3d( 2, 2, 2 ) );
    EXPECT_EQ( valueAt<GfVec3d>( addedTranslate.GetAttr(), 24 ), GfVec3d( 3, 2, 1 ) );
    EXPECT_EQ( valueAt<int>( note, 12 ), 7 );
    GfMatrix4d m;
    bool resets = false;
    ASSERT_TRUE( added.GetLocalTransformation( &m, &resets, 24 ) );
    EXPECT_EQ( m.ExtractTranslation(), GfVec3d( 3, 2, 1 ) );
}

// Renaming a prim moves its specs: the renamed prim keeps reading the cache
// and its collections move along without errors; so does a renamed
// attribute.
TEST( SceneCacheLayerEditTest, renamedPrimsAndPropertiesKeepTheirValues )
{
    TempDir dir;
    const std::string file = writeCache( dir, "rename.scc", false );
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
    ASSERT_TRUE( layer );
    const SdfPrimSpecHandle moving = layer->GetPrimAtPath( SdfPath( g_root + "/moving" ) );
    ASSERT_TRUE( moving );
    ASSERT_TRUE( layer->HasSpec( SdfPath( g_root + "/moving.collection:group:includes" ) ) );
    {
        UsdDiagnostics diagnostics;
        ASSERT_TRUE( moving->SetName( "renamed" ) );
        EXPECT_TRUE( diagnostics.errors().empty() ) << diagnostics.errors()[0];
    }
    const SdfPath renamed( g_root + "/renamed.xformOp:transform" );
    EXPECT_FALSE( layer->HasSpec( g_movingTransform ) );
    EXPECT_EQ( translationAt( layer, renamed, 24 ), GfVec3d( 8, 0, 0 ) );
    EXPECT_TRUE( layer->HasSpec( SdfPath( g_root + "/renamed.collection:group:includes" ) ) );

    const UsdStageRefPtr stage = UsdStage::Open( layer );
    const UsdPrim points = stage->GetPrimAtPath( SdfPath( g_root + "/renamed/pts" ) );
    ASSERT_TRUE( points );
    EXPECT_EQ( valueAt<VtVec3fArray>( UsdGeomPoints( points ).GetPointsAttr(), 0 ),
               VtVec3fArray( 1, GfVec3f( 1, 2, 3 ) ) );
    GfMatrix4d m;
    bool resets = false;
    ASSERT_TRUE( UsdGeomXformable( stage->GetPrimAtPath( SdfPath( g_root + "/renamed" ) ) )
                     .GetLocalTransformation( &m, &resets, 12 ) );
    EXPECT_EQ( m.ExtractTranslation(), GfVec3d( 4, 0, 0 ) );

    // An attribute renamed keeps reading what it was loaded as.
    UsdDiagnostics diagnostics;
    const SdfPropertySpecHandle points3 = layer->GetPropertyAtPath( SdfPath( g_root + "/renamed/pts.points" ) );
    ASSERT_TRUE( points3 );
    ASSERT_TRUE( points3->SetName( "restPoints" ) );
    EXPECT_TRUE( diagnostics.errors().empty() ) << diagnostics.errors()[0];
    VtValue value;
    ASSERT_TRUE( layer->QueryTimeSample( SdfPath( g_root + "/renamed/pts.restPoints" ), 0, &value ) );
    EXPECT_EQ( value, VtValue( VtVec3fArray( 1, GfVec3f( 1, 2, 3 ) ) ) );
}

// Saving a layer over its own cache writes what the layer presents; when the
// cache holds more, or the layer cannot be read whole, the save fails with
// an error and leaves the file as it was.
TEST( SceneCacheLayerEditTest, savingInPlaceKeepsWhatTheLayerDoesNotPresent )
{
    TempDir dir;
    {
        // user:weight is not presented: saving would drop it.
        const std::string file = writeCache( dir, "weighted.scc", true );
        const std::string before = TestSupport::readBytes( file );
        const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
        ASSERT_TRUE( layer );
        SdfPrimSpec::New( layer->GetPrimAtPath( SdfPath( g_root ) ), "added", SdfSpecifierDef, "Xform" );
        UsdDiagnostics diagnostics;
        EXPECT_FALSE( layer->Save() );
        const std::vector<std::string> errors = diagnostics.errors();
        ASSERT_FALSE( errors.empty() );
        EXPECT_NE( errors.back().find( "the attribute \"user:weight\" of \"" + g_root + "/moving\"" ),
                   std::string::npos )
            << errors.back();
        EXPECT_EQ( TestSupport::readBytes( file ), before );
        // To another file, the layer is written as it presents itself.
        EXPECT_TRUE( layer->Export( dir.file( "weightless.scc" ) ) );
    }
    {
        // Everything the cache holds is presented: the save writes it and
        // the new prim with its transform.
        const std::string file = writeCache( dir, "whole.scc", false );
        SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
        ASSERT_TRUE( layer );
        const UsdStageRefPtr stage = UsdStage::Open( layer );
        const UsdGeomXform added = UsdGeomXform::Define( stage, SdfPath( g_root + "/added" ) );
        added.AddTranslateOp().Set( GfVec3d( 0, 5, 0 ), UsdTimeCode( 24 ) );
        UsdDiagnostics diagnostics;
        ASSERT_TRUE( layer->Save() );
        EXPECT_TRUE( diagnostics.errors().empty() ) << diagnostics.errors()[0];
        const ConstSceneInterfacePtr saved = SharedSceneInterfaces::get( file );
        SceneInterface::NameList names;
        saved->childNames( names );
        EXPECT_EQ( names, SceneInterface::NameList( { "moving", "added" } ) );
        EXPECT_EQ( saved->child( "added" )->readTransformAsMatrix( 1.0 ), translation( 0, 5, 0 ) );
        EXPECT_EQ( saved->child( "moving" )->readTransformAsMatrix( 1.0 ), translation( 8, 0, 0 ) );
        EXPECT_TRUE( saved->child( "moving" )->hasTag( "group", SceneInterface::LocalTag ) );
    }
}

// What the layer does not present, one case each: a save over the file
// would lose it, and is refused naming it.
TEST( SceneCacheLayerEditTest, whatTheLayerDoesNotPresentIsNamed )
{
    struct Case
    {
        const char *name;
        std::function<void( SceneInterface &root )> write;
        std::string note;
    };
    const std::vector<Case> cases = {
        { "set",
          []( SceneInterface &root )
          {
              PathMatcher set;
              set.addPath( "/b" );
              root.createChild( "a" )->createChild( "b" );
              root.child( "a" )->writeSet( "chosen", set );
          },
          "the set \"chosen\" of \"" + g_root + "/a\"" },
        { "root attribute",
          []( SceneInterface &root ) { root.writeAttribute( "user:shot", make<StringData>( "s" ).get(), 0.0 ); },
          "the attribute \"user:shot\" of the root" },
        { "camera parameter",
          []( SceneInterface &root )
          {
              CameraPtr camera = new Camera;
              // A perspective projection is USD's camera's own: presented.
              camera->setProjection( "perspective" );
              camera->setClippingPlanes( Imath::V2f( 1, 10 ) );
              root.createChild( "cam" )->writeObject( camera.get(), 0.0 );
          },
          "the camera parameter \"clippingPlanes\" of \"" + g_root + "/cam\"" },
        { "sphere",
          []( SceneInterface &root ) { root.createChild( "ball" )->writeObject( make<SpherePrimitive>().get(), 0.0 ); },
          "the object of \"" + g_root + "/ball\"" },
        { "name", []( SceneInterface &root ) { root.createChild( "1st" ); },
          "the name of \"1st\" below \"" + g_root + "\"" },
        { "subframes",
          []( SceneInterface &root )
          {
              SceneInterfacePtr a = root.createChild( "a" );
              a->writeTransform( transformData( 0 ).get(), 0.0 );
              a->writeTransform( transformData( 1 ).get(), 0.5 / 24 );
          },
          "the samples between frames of \"" + g_root + "/a\"" },
        { "link",
          []( SceneInterface &root )
          {
              SceneInterfacePtr link = root.createChild( "link" );
              link->writeAttribute( LinkedScene::fileNameLinkAttribute, make<StringData>( "other.scc" ).get(), 0.0 );
              link->writeAttribute( LinkedScene::rootLinkAttribute, make<InternedStringVectorData>().get(), 0.0 );
          },
          "the link of \"" + g_root + "/link\"" },
    };
    TempDir dir;
    for( const Case &c : cases )
    {
        const std::string file = dir.file( std::string( c.name ) + ".scc" );
        c.write( *SceneInterface::create( file, IndexedIO::Write ) );
        const std::string before = TestSupport::readBytes( file );
        MessageCapture messages;
        const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
        ASSERT_TRUE( layer ) << c.name;
        SdfPrimSpec::New( layer->GetPrimAtPath( SdfPath( g_root ) ), "added", SdfSpecifierDef, "Xform" );
        UsdDiagnostics diagnostics;
        EXPECT_FALSE( layer->Save() ) << c.name;
        const std::vector<std::string> errors = diagnostics.errors();
        ASSERT_FALSE( errors.empty() ) << c.name;
        EXPECT_NE( errors.back().find( c.note ), std::string::npos ) << c.name << ": " << errors.back();
        EXPECT_EQ( TestSupport::readBytes( file ), before ) << c.name;
    }
}

TEST( SceneCacheLayerEditTest, aCopyThatCannotBeReadWholeIsNotWritten )
{
    TempDir dir;
    const std::string file = dir.file( "damaged.scc" );
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        SceneInterfacePtr pts = root->createChild( "pts" );
        for( double t : { 0.0, 1.0 } )
        {
            pts->writeObject( make<PointsPrimitive>( new V3fVectorData( { Imath::V3f( float( t ), 0, 0 ) } ) ).get(),
                              t );
        }
    }
    {
        // The second sample names a class no one knows.
        IndexedIOPtr io = IndexedIO::create( file, IndexedIO::rootPath, IndexedIO::Append );
        io->directory( { "root", "children", "pts", "object", "1" } )->write( "type", std::string( "NoSuchType" ) );
        io->commit();
    }
    const std::string before = TestSupport::readBytes( file );
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
    ASSERT_TRUE( layer );
    SdfPrimSpec::New( layer->GetPrimAtPath( SdfPath( g_root ) ), "added", SdfSpecifierDef, "Xform" );
    for( const std::string &destination : { file, dir.file( "copy.scc" ) } )
    {
        UsdDiagnostics diagnostics;
        EXPECT_FALSE( destination == file ? layer->Save() : layer->Export( destination ) ) << destination;
        const std::vector<std::string> errors = diagnostics.errors();
        ASSERT_FALSE( errors.empty() ) << destination;
        EXPECT_NE( errors.front().find( "Failed to read <" + g_root + "/pts.points>" ), std::string::npos )
            << errors.front();
    }
    EXPECT_EQ( TestSupport::readBytes( file ), before );
    EXPECT_FALSE( std::filesystem::exists( dir.file( "copy.scc" ) ) );
}

// The layer of a cache written again reads the new file: when opened afresh
// after the old layer went, and when reloaded.
TEST( SceneCacheLayerEditTest, aRewrittenCacheReadsAsItIsNow )
{
    TempDir dir;
    const std::string file = writeCache( dir, "shot.scc", false, 8 );
    {
        const UsdStageRefPtr stage = UsdStage::Open( file );
        ASSERT_TRUE( stage );
        EXPECT_EQ( translationAt( stage->GetAttributeAtPath( g_movingTransform ), 24 ), GfVec3d( 8, 0, 0 ) );
    }
    writeCache( dir, "shot.scc", false, 9 );
    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    EXPECT_EQ( translationAt( stage->GetAttributeAtPath( g_movingTransform ), 24 ), GfVec3d( 9, 0, 0 ) );

    writeCache( dir, "shot.scc", false, 10 );
    ASSERT_TRUE( stage->GetRootLayer()->Reload( true ) );
    EXPECT_EQ( translationAt( stage->GetAttributeAtPath( g_movingTransform ), 24 ), GfVec3d( 10, 0, 0 ) );
}

} // namespace
