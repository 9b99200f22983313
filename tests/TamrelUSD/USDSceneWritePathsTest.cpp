// The two ways the USD scene writes a file: opened by its file name it
// authors a layer of its own through Sdf, and saves it as an author would
// write it; opened on a caller's stage it authors the stage. The same scene
// written both ways must read back through USD the same at every time: the
// same prims, types, metadata, properties, values, relationship targets and
// collection members. What the file written by name holds as a default
// where the stage holds samples of one value, and the transform it leaves
// out where every sample was the identity, read back the same.

#include "ConverterTesting.h"
#include "MakeValue.h"
#include "USDSceneTestSupport.h"

#include "TamrelUSD/TimeCodeAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/IndexedIO.h"
#include "Tamrel/PathMatcher.h"
#include "Tamrel/SimpleTypedData.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/Primitive.h"
#include "TamrelScene/SceneInterface.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/relationship.h>
#include <pxr/usd/usd/resolveInfo.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/points.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xformable.h>

#include <gtest/gtest.h>

#include <Imath/ImathBox.h>
#include <Imath/ImathMatrix.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace USDSceneTest;
using TamrelScene::SceneInterface;
using TamrelScene::SceneInterfacePtr;

namespace
{

const int g_frames = 5;

Imath::M44d translation( double x, double y, double z )
{
    Imath::M44d m;
    m.setTranslation( Imath::V3d( x, y, z ) );
    return m;
}

// One scene, written frame by frame at `rate` onto `root`: a group moving
// at every frame with animated and held attributes, visibility, purpose,
// kind and tags; under it a location whose transform is the identity at
// every frame, one placed once, and one location per object kind with a
// writer, each moving, with its bound; sets on the root and the group.
void writeScene( const SceneInterfacePtr &root, double rate )
{
    const SceneInterfacePtr group = root->createChild( SceneInterface::Name( "group" ) );
    const SceneInterfacePtr still = group->createChild( SceneInterface::Name( "still" ) );
    const SceneInterfacePtr placed = group->createChild( SceneInterface::Name( "placed" ) );
    std::vector<SceneInterfacePtr> objectLocations;
    for( const auto &[name, object] : ConverterTesting::hostObjects( 0.0 ) )
    {
        objectLocations.push_back( group->createChild( SceneInterface::Name( name ) ) );
    }
    group->writeAttribute( SceneInterface::Name( "usd:purpose" ),
                           TestSupport::make<Tamrel::StringData>( "render" ).get(), 0.0 );
    group->writeAttribute( SceneInterface::Name( "usd:kind" ), TestSupport::make<Tamrel::StringData>( "group" ).get(),
                           0.0 );
    group->writeTags( { SceneInterface::Name( "hero" ) } );
    placed->writeTags( { SceneInterface::Name( "hero" ), SceneInterface::Name( "layout" ) } );

    for( int f = 0; f < g_frames; ++f )
    {
        const double seconds = f / rate;
        group->writeTransform( TestSupport::make<Tamrel::M44dData>( translation( f, 0, 1 ) ).get(), seconds );
        still->writeTransform( TestSupport::make<Tamrel::M44dData>( Imath::M44d() ).get(), seconds );
        placed->writeTransform( TestSupport::make<Tamrel::M44dData>( translation( 0, 2, 0 ) ).get(), seconds );
        group->writeAttribute( SceneInterface::visibilityName, TestSupport::make<Tamrel::BoolData>( f != 2 ).get(),
                               seconds );
        group->writeAttribute( SceneInterface::Name( "user:frame" ), TestSupport::make<Tamrel::IntData>( f ).get(),
                               seconds );
        group->writeAttribute( SceneInterface::Name( "user:held" ), TestSupport::make<Tamrel::FloatData>( 2.5f ).get(),
                               seconds );
        group->writeAttribute( SceneInterface::Name( "user:label" ),
                               TestSupport::make<Tamrel::StringData>( "take 3" ).get(), seconds );

        std::size_t i = 0;
        for( const auto &[name, object] : ConverterTesting::hostObjects( seconds ) )
        {
            const SceneInterfacePtr &location = objectLocations[i++];
            location->writeObject( object.get(), seconds );
            if( const auto *primitive = Tamrel::runTimeCast<const TamrelScene::Primitive>( object.get() ) )
            {
                const Imath::Box3f bound = primitive->bound();
                location->writeBound( Imath::Box3d( Imath::V3d( bound.min ), Imath::V3d( bound.max ) ), seconds );
            }
        }
    }
    root->writeSet( SceneInterface::Name( "everything" ),
                    Tamrel::PathMatcher( std::vector<std::string>{ "/group/still", "/group/mesh", "/group/sphere" } ) );
    group->writeSet( SceneInterface::Name( "shapes" ),
                     Tamrel::PathMatcher( std::vector<std::string>{ "/mesh", "/points" } ) );
}

// The scene written into a new file by its name.
void writeByName( const std::string &fileName, double rate )
{
    const TamrelUSD::USDScenePtr root = new TamrelUSD::USDScene( fileName, Tamrel::IndexedIO::Write );
    root->rootLayer()->SetTimeCodesPerSecond( rate );
    root->rootLayer()->SetFramesPerSecond( rate );
    writeScene( root, rate );
}

// The scene written onto a caller's new stage, saved when the scene goes.
void writeOnStage( const std::string &fileName, double rate )
{
    const UsdStageRefPtr stage = UsdStage::CreateNew( fileName );
    ASSERT_TRUE( stage );
    stage->SetTimeCodesPerSecond( rate );
    stage->SetFramesPerSecond( rate );
    writeScene( sceneOf( stage, Tamrel::IndexedIO::Write ), rate );
}

// Every time code the comparison reads: each frame, half a frame after it,
// and a frame before and after the range.
std::vector<UsdTimeCode> comparedTimes( double rate )
{
    std::vector<UsdTimeCode> result;
    for( int f = -1; f <= g_frames; ++f )
    {
        const UsdTimeCode frame = TamrelUSD::TimeCodeAlgo::toTimeCode( f / rate, rate );
        result.push_back( frame );
        result.emplace_back( frame.GetValue() + 0.5 );
    }
    return result;
}

std::set<TfToken> names( const std::vector<TfToken> &tokens )
{
    return std::set<TfToken>( tokens.begin(), tokens.end() );
}

bool identityAtEveryTime( const UsdPrim &prim, const std::vector<UsdTimeCode> &times )
{
    const UsdGeomXformable xformable( prim );
    return std::all_of( times.begin(), times.end(),
                        [&]( UsdTimeCode time )
                        {
                            GfMatrix4d local;
                            bool resetsXformStack = false;
                            return xformable && xformable.GetLocalTransformation( &local, &resetsXformStack, time ) &&
                                   local == GfMatrix4d( 1.0 );
                        } );
}

// Compares the prim of the file written by name with the one of the stage,
// property by property, at every time.
void compareProperties( const UsdPrim &byName, const UsdPrim &onStage, const std::vector<UsdTimeCode> &times )
{
    const std::set<TfToken> byNameProperties = names( byName.GetAuthoredPropertyNames() );
    for( const TfToken &property : names( onStage.GetAuthoredPropertyNames() ) )
    {
        if( byNameProperties.count( property ) )
        {
            continue;
        }
        // Only the transform the caller gave as the identity at every time
        // is left out, with its op order.
        EXPECT_TRUE( property == TfToken( "xformOp:transform" ) || property == UsdGeomTokens->xformOpOrder )
            << onStage.GetPath() << "." << property << " is not in the file written by name";
        EXPECT_TRUE( identityAtEveryTime( onStage, times ) ) << onStage.GetPath() << "." << property;
    }

    for( const TfToken &property : byNameProperties )
    {
        const UsdProperty a = byName.GetProperty( property );
        const UsdProperty b = onStage.GetProperty( property );
        ASSERT_TRUE( b ) << a.GetPath() << " is not on the stage";
        EXPECT_EQ( a.GetAllAuthoredMetadata(), b.GetAllAuthoredMetadata() ) << a.GetPath();
        if( const UsdRelationship relationship = a.As<UsdRelationship>() )
        {
            SdfPathVector targetsA, targetsB;
            relationship.GetTargets( &targetsA );
            b.As<UsdRelationship>().GetTargets( &targetsB );
            EXPECT_EQ( targetsA, targetsB ) << a.GetPath();
            continue;
        }
        const UsdAttribute attributeA = a.As<UsdAttribute>();
        const UsdAttribute attributeB = b.As<UsdAttribute>();
        ASSERT_TRUE( attributeA && attributeB ) << a.GetPath();
        EXPECT_EQ( attributeA.GetTypeName(), attributeB.GetTypeName() ) << a.GetPath();
        EXPECT_EQ( attributeA.GetVariability(), attributeB.GetVariability() ) << a.GetPath();
        if( attributeB.GetVariability() == SdfVariabilityUniform )
        {
            VtValue valueA, valueB;
            attributeA.Get( &valueA );
            attributeB.Get( &valueB );
            EXPECT_EQ( valueA, valueB ) << a.GetPath();
        }
        for( const UsdTimeCode time : times )
        {
            VtValue valueA, valueB;
            attributeA.Get( &valueA, time );
            attributeB.Get( &valueB, time );
            EXPECT_EQ( valueA, valueB ) << a.GetPath() << " at " << time;
        }
    }

    if( const UsdGeomXformable xformable = UsdGeomXformable( onStage ) )
    {
        for( const UsdTimeCode time : times )
        {
            EXPECT_EQ( UsdGeomXformable( byName ).ComputeLocalToWorldTransform( time ),
                       xformable.ComputeLocalToWorldTransform( time ) )
                << onStage.GetPath() << " at " << time;
        }
    }
}

void compareStages( const UsdStageRefPtr &byName, const UsdStageRefPtr &onStage, double rate )
{
    EXPECT_EQ( byName->GetTimeCodesPerSecond(), onStage->GetTimeCodesPerSecond() );
    EXPECT_EQ( byName->GetFramesPerSecond(), onStage->GetFramesPerSecond() );
    const std::vector<UsdTimeCode> times = comparedTimes( rate );

    std::vector<SdfPath> pathsByName, pathsOnStage;
    for( const UsdPrim &prim : byName->TraverseAll() )
    {
        pathsByName.push_back( prim.GetPath() );
    }
    for( const UsdPrim &prim : onStage->TraverseAll() )
    {
        pathsOnStage.push_back( prim.GetPath() );
    }
    ASSERT_EQ( pathsByName, pathsOnStage );
    ASSERT_GT( pathsByName.size(), 8u );

    for( const SdfPath &path : pathsByName )
    {
        SCOPED_TRACE( path.GetString() );
        const UsdPrim a = byName->GetPrimAtPath( path );
        const UsdPrim b = onStage->GetPrimAtPath( path );
        EXPECT_EQ( a.GetTypeName(), b.GetTypeName() );
        EXPECT_EQ( a.GetSpecifier(), b.GetSpecifier() );
        EXPECT_EQ( a.GetAppliedSchemas(), b.GetAppliedSchemas() );
        EXPECT_EQ( a.GetAllAuthoredMetadata(), b.GetAllAuthoredMetadata() );
        compareProperties( a, b, times );

        const std::vector<UsdCollectionAPI> collectionsA = UsdCollectionAPI::GetAllCollections( a );
        const std::vector<UsdCollectionAPI> collectionsB = UsdCollectionAPI::GetAllCollections( b );
        ASSERT_EQ( collectionsA.size(), collectionsB.size() );
        for( std::size_t i = 0; i < collectionsA.size(); ++i )
        {
            EXPECT_EQ( collectionsA[i].GetName(), collectionsB[i].GetName() );
            EXPECT_EQ( UsdCollectionAPI::ComputeIncludedPaths( collectionsA[i].ComputeMembershipQuery(), byName ),
                       UsdCollectionAPI::ComputeIncludedPaths( collectionsB[i].ComputeMembershipQuery(), onStage ) )
                << collectionsA[i].GetName();
        }
    }
}

// The host's reading of both files agrees too: the transform, bound and
// object of every location under the group at every frame.
void compareThroughTheHost( const std::string &byName, const std::string &onStage, double rate )
{
    const SceneInterfacePtr rootA = SceneInterface::create( byName, Tamrel::IndexedIO::Read );
    const SceneInterfacePtr rootB = SceneInterface::create( onStage, Tamrel::IndexedIO::Read );
    const SceneInterfacePtr groupA = rootA->child( SceneInterface::Name( "group" ) );
    const SceneInterfacePtr groupB = rootB->child( SceneInterface::Name( "group" ) );
    SceneInterface::NameList namesA, namesB;
    groupA->childNames( namesA );
    groupB->childNames( namesB );
    ASSERT_EQ( namesA, namesB );
    for( int f = 0; f < g_frames; ++f )
    {
        const double seconds = f / rate;
        for( const SceneInterface::Name &name : namesA )
        {
            const SceneInterfacePtr a = groupA->child( name );
            const SceneInterfacePtr b = groupB->child( name );
            EXPECT_EQ( a->readTransformAsMatrix( seconds ), b->readTransformAsMatrix( seconds ) ) << name.string();
            EXPECT_EQ( a->readBound( seconds ), b->readBound( seconds ) ) << name.string();
            ASSERT_EQ( a->hasObject(), b->hasObject() ) << name.string();
            if( a->hasObject() )
            {
                EXPECT_TRUE(
                    ConverterTesting::equalObjects( a->readObject( seconds ).get(), b->readObject( seconds ).get() ) )
                    << name.string() << " at frame " << f;
            }
        }
    }
}

TEST( USDSceneWritePathsTest, fileWrittenByNameReadsAsTheCallersStageAtEveryTime )
{
    for( const double rate : { 24.0, 23.976 } )
    {
        SCOPED_TRACE( rate );
        const ScratchDirectory dir;
        for( const std::string extension : { ".usda", ".usdc" } )
        {
            SCOPED_TRACE( extension );
            const std::string byName = dir.file( "byName" + extension );
            const std::string onStage = dir.file( "onStage" + extension );
            {
                MessageCapture capture;
                writeByName( byName, rate );
                writeOnStage( onStage, rate );
                EXPECT_TRUE( capture.messages().empty() ) << ::testing::PrintToString( capture.texts() );
            }
            const UsdStageRefPtr a = UsdStage::Open( byName );
            const UsdStageRefPtr b = UsdStage::Open( onStage );
            ASSERT_TRUE( a && b );
            compareStages( a, b, rate );
            compareThroughTheHost( byName, onStage, rate );
        }
    }
}

// What the file written by name holds as its author would have written it:
// one value at every time as a default, and no transform where the host
// gave the identity at every time; what changes keeps its samples.
TEST( USDSceneWritePathsTest, fileWrittenByNameHoldsOneValueAsADefault )
{
    const ScratchDirectory dir;
    const std::string file = dir.file( "scene.usda" );
    writeByName( file, 24.0 );
    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );

    struct Case
    {
        const char *attribute;
        bool sampled;
    };
    const Case cases[] = {
        { "/group.xformOp:transform", true },
        { "/group.visibility", true },
        { "/group.user:frame", true },
        { "/group.user:held", false },
        { "/group.user:label", false },
        { "/group/placed.xformOp:transform", false },
        { "/group/mesh.points", true },
        { "/group/mesh.extent", true },
        { "/group/sphere.extent", false },
        { "/group/mesh.faceVertexCounts", false },
        { "/group/mesh.faceVertexIndices", false },
        { "/group/mesh.primvars:displayColor", false },
        { "/group/curves.curveVertexCounts", false },
        { "/group/sphere.radius", false },
        { "/group/perspective.focalLength", true },
        { "/group/perspective.fStop", false },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.attribute );
        const UsdAttribute attribute = stage->GetAttributeAtPath( SdfPath( c.attribute ) );
        ASSERT_TRUE( attribute );
        EXPECT_EQ( attribute.GetResolveInfo().GetSource(),
                   c.sampled ? UsdResolveInfoSourceTimeSamples : UsdResolveInfoSourceDefault );
    }

    // The location whose transform was the identity at every frame has no
    // transform operation at all; the host reads it as the identity still.
    const UsdPrim still = stage->GetPrimAtPath( SdfPath( "/group/still" ) );
    ASSERT_TRUE( still );
    EXPECT_EQ( still.GetTypeName(), TfToken( "Xform" ) );
    EXPECT_FALSE( UsdGeomXformable( still ).GetXformOpOrderAttr().HasAuthoredValue() );
    EXPECT_TRUE( still.GetAuthoredPropertyNames().empty() );
    const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Read );
    const SceneInterfacePtr location = locationAt( root, "/group/still" );
    ASSERT_TRUE( location );
    EXPECT_EQ( location->readTransformAsMatrix( 0.5 ), Imath::M44d() );
}

// A scene written by `write` into a file by its name, and onto a caller's
// new stage saved as another, each closed when done.
void writeBothWays( const std::function<void( const SceneInterfacePtr & )> &write, const std::string &byName,
                    const std::string &onStage )
{
    write( new TamrelUSD::USDScene( byName, Tamrel::IndexedIO::Write ) );
    const UsdStageRefPtr stage = UsdStage::CreateNew( onStage );
    write( sceneOf( stage, Tamrel::IndexedIO::Write ) );
}

// Values are the same value when their bits are: a -0.0 after 0.0 is a
// change (a collapse or a shared sample by `==` would turn it into 0.0),
// and a NaN held at every time is one value (by `==` it never is). Both
// ways of writing keep every value's bits at every time; the file written
// by name holds a value of the same bits at every time as its default.
TEST( USDSceneWritePathsTest, valuesAreTheSameValueWhenTheirBitsAre )
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Imath::M44d negativeZero;
    negativeZero[0][1] = -0.0;
    struct Case
    {
        const char *attribute;
        // The value written at each frame, as the bits USD must give back.
        std::vector<float> values;
        bool heldAsDefault;
    };
    const Case cases[] = {
        { "user:zero", { 0.0f, 0.0f, 0.0f, 0.0f, -0.0f }, false },
        { "user:nan", { nan, nan, nan, nan, nan }, true },
        { "user:points", { 0.0f, 0.0f, 0.0f, 0.0f, -0.0f }, false },
    };
    const auto write = [&]( const SceneInterfacePtr &root )
    {
        const SceneInterfacePtr location = root->createChild( SceneInterface::Name( "location" ) );
        for( int f = 0; f < g_frames; ++f )
        {
            const double seconds = f / 24.0;
            location->writeTransform( TestSupport::make<Tamrel::M44dData>( negativeZero ).get(), seconds );
            for( const Case &c : cases )
            {
                const float v = c.values[f];
                if( std::string( c.attribute ) == "user:points" )
                {
                    location->writeAttribute(
                        SceneInterface::Name( c.attribute ),
                        TestSupport::make<Tamrel::V3fVectorData>( std::vector<Imath::V3f>{ { v, 1, 2 } } ).get(),
                        seconds );
                }
                else
                {
                    location->writeAttribute( SceneInterface::Name( c.attribute ),
                                              TestSupport::make<Tamrel::FloatData>( v ).get(), seconds );
                }
            }
        }
    };
    const auto bits = []( float v )
    {
        std::uint32_t b = 0;
        std::memcpy( &b, &v, sizeof( b ) );
        return b;
    };

    const ScratchDirectory dir;
    const std::string byName = dir.file( "byName.usda" );
    const std::string onStage = dir.file( "onStage.usda" );
    writeBothWays( write, byName, onStage );
    for( const std::string &file : { byName, onStage } )
    {
        SCOPED_TRACE( file );
        const UsdStageRefPtr stage = UsdStage::Open( file );
        ASSERT_TRUE( stage );
        for( const Case &c : cases )
        {
            SCOPED_TRACE( c.attribute );
            const UsdAttribute attribute =
                stage->GetPrimAtPath( SdfPath( "/location" ) ).GetAttribute( TfToken( c.attribute ) );
            ASSERT_TRUE( attribute );
            if( file == byName )
            {
                EXPECT_EQ( attribute.GetResolveInfo().GetSource(),
                           c.heldAsDefault ? UsdResolveInfoSourceDefault : UsdResolveInfoSourceTimeSamples );
            }
            for( int f = 0; f < g_frames; ++f )
            {
                VtValue value;
                ASSERT_TRUE( attribute.Get( &value, UsdTimeCode( f ) ) );
                const float read = value.IsHolding<float>() ? value.UncheckedGet<float>()
                                   : value.IsHolding<VtVec3fArray>() && value.UncheckedGet<VtVec3fArray>().size() == 1
                                       ? value.UncheckedGet<VtVec3fArray>()[0][0]
                                       : 1.0f;
                EXPECT_EQ( bits( read ), bits( c.values[f] ) ) << "frame " << f;
            }
        }
        // A transform with a -0.0 in it is not the identity: it is kept,
        // as its op's value (composing the ops adds +0.0 to every element).
        GfMatrix4d local;
        ASSERT_TRUE(
            stage->GetAttributeAtPath( SdfPath( "/location.xformOp:transform" ) ).Get( &local, UsdTimeCode( 2 ) ) );
        EXPECT_TRUE( std::signbit( local[0][1] ) );
    }
}

// USD moves points by their velocities only at the samples the velocities
// share with the points: constant velocities of moving points keep their
// samples, and the points USD computes between frames are those of the
// scene written on a caller's stage.
TEST( USDSceneWritePathsTest, velocitiesKeepTheSamplesOfThePointsTheyMove )
{
    const auto write = []( const SceneInterfacePtr &root )
    {
        const SceneInterfacePtr location = root->createChild( SceneInterface::Name( "dust" ) );
        for( int f = 0; f < g_frames; ++f )
        {
            TamrelScene::PointsPrimitivePtr points = new TamrelScene::PointsPrimitive( new Tamrel::V3fVectorData(
                { Imath::V3f( f, 0, 0 ), Imath::V3f( 0, 2.0f * f, 0 ) }, Tamrel::GeometricData::Point ) );
            points->variables["velocity"] = TamrelScene::PrimitiveVariable(
                TamrelScene::PrimitiveVariable::Vertex,
                new Tamrel::V3fVectorData( { Imath::V3f( 24, 0, 0 ), Imath::V3f( 0, 48, 0 ) },
                                           Tamrel::GeometricData::Vector ) );
            location->writeObject( points.get(), f / 24.0 );
        }
    };
    const ScratchDirectory dir;
    const std::string byName = dir.file( "byName.usda" );
    const std::string onStage = dir.file( "onStage.usda" );
    writeBothWays( write, byName, onStage );
    const UsdStageRefPtr a = UsdStage::Open( byName );
    const UsdStageRefPtr b = UsdStage::Open( onStage );
    ASSERT_TRUE( a && b );
    const UsdGeomPoints pointsA( a->GetPrimAtPath( SdfPath( "/dust" ) ) );
    const UsdGeomPoints pointsB( b->GetPrimAtPath( SdfPath( "/dust" ) ) );
    EXPECT_EQ( pointsA.GetVelocitiesAttr().GetNumTimeSamples(), std::size_t( g_frames ) );
    for( const UsdTimeCode time : comparedTimes( 24.0 ) )
    {
        VtVec3fArray expected, actual;
        ASSERT_TRUE( pointsB.ComputePointsAtTime( &expected, time, time ) );
        ASSERT_TRUE( pointsA.ComputePointsAtTime( &actual, time, time ) );
        EXPECT_EQ( actual, expected ) << time;
    }
}

} // namespace
