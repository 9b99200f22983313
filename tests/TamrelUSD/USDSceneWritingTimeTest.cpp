// What the USD scene writes over time: the range and rate a file written by
// name records, transforms that turn between their samples (which USD must
// not shrink there), and frames added to a file written before, which must
// leave its earlier frames as they were. Held values are checked at every
// whole frame at the rates whose frames a multiplication lands a hair off.

#include "ConverterTesting.h"
#include "MakeValue.h"
#include "USDSceneTestSupport.h"
#include "XformOpOrder.h"

#include "TamrelUSD/TimeCodeAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/IndexedIO.h"
#include "Tamrel/SimpleTypedData.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SceneInterface.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/imageable.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xformable.h>

#include <Imath/ImathEuler.h>
#include <Imath/ImathMatrix.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace USDSceneTest;
using TamrelScene::SceneInterface;
using TamrelScene::SceneInterfacePtr;

namespace
{

const double g_rates[] = { 24000.0 / 1001.0, 24.0, 25.0, 30.0, 48.0 };

Imath::M44d translation( double x, double y, double z )
{
    Imath::M44d m;
    m.setTranslation( Imath::V3d( x, y, z ) );
    return m;
}

Imath::M44d rotationY( double degrees )
{
    Imath::M44d m;
    m.setEulerAngles( Imath::V3d( 0, degrees * M_PI / 180.0, 0 ) );
    return m;
}

Imath::M44d scaling( double s )
{
    Imath::M44d m;
    m.setScale( Imath::V3d( s, s, s ) );
    return m;
}

Imath::M44d shearing( double s )
{
    Imath::M44d m;
    m.setShear( Imath::V3d( s, 0, 0 ) );
    return m;
}

void writeTransform( const SceneInterfacePtr &location, const Imath::M44d &m, double seconds )
{
    location->writeTransform( TestSupport::make<Tamrel::M44dData>( m ).get(), seconds );
}

std::string text( const VtValue &value )
{
    std::ostringstream s;
    s << value;
    return s.str();
}

// What USD gives of every attribute and every transform of a stage at a
// time code, by path: the reference a later change must leave alone.
std::map<std::string, std::string> valuesAt( const UsdStageRefPtr &stage, double code )
{
    std::map<std::string, std::string> result;
    for( const UsdPrim &prim : stage->Traverse() )
    {
        for( const UsdAttribute &attribute : prim.GetAttributes() )
        {
            // Which ops make a transform is not itself a value over time:
            // the transform they compose is compared below.
            if( attribute.GetName() == UsdGeomTokens->xformOpOrder )
            {
                continue;
            }
            VtValue value;
            result[attribute.GetPath().GetString()] =
                attribute.Get( &value, UsdTimeCode( code ) ) ? text( value ) : "none";
        }
        if( const UsdGeomXformable xformable{ prim } )
        {
            result[prim.GetPath().GetString() + " local to world"] =
                text( VtValue( xformable.ComputeLocalToWorldTransform( UsdTimeCode( code ) ) ) );
        }
        if( const UsdGeomImageable imageable{ prim } )
        {
            result[prim.GetPath().GetString() + " visibility"] =
                imageable.ComputeVisibility( UsdTimeCode( code ) ).GetString();
        }
    }
    return result;
}

// The range a file records is that of the times it was sampled at, at the
// rate its time codes count; a value written at the default time (purpose,
// kind) widens nothing, and what the caller set stays.
TEST( USDSceneWritingTimeTest, fileWrittenByNameRecordsItsRangeAndRate )
{
    const ScratchDirectory dir;
    for( const double rate : g_rates )
    {
        SCOPED_TRACE( rate );
        const std::string file = dir.file( "range.usda" );
        {
            const TamrelUSD::USDScenePtr root = new TamrelUSD::USDScene( file, Tamrel::IndexedIO::Write );
            root->rootLayer()->SetTimeCodesPerSecond( rate );
            const SceneInterfacePtr a = root->createChild( SceneInterface::Name( "a" ) );
            a->writeAttribute( SceneInterface::Name( "usd:purpose" ),
                               TestSupport::make<Tamrel::StringData>( "render" ).get(), 0.0 );
            for( int f = 1001; f <= 1010; ++f )
            {
                writeTransform( a, translation( f, 0, 0 ), f / rate );
            }
            a->writeAttribute( SceneInterface::Name( "user:speed" ), TestSupport::make<Tamrel::FloatData>( 1 ).get(),
                               1000.5 / rate );
        }
        const UsdStageRefPtr stage = UsdStage::Open( file );
        ASSERT_TRUE( stage );
        EXPECT_TRUE( stage->HasAuthoredTimeCodeRange() );
        // Where the samples are: half a frame, as seconds make it.
        EXPECT_EQ( stage->GetStartTimeCode(), TamrelUSD::TimeCodeAlgo::toTimeCodeValue( 1000.5 / rate, rate ) );
        EXPECT_EQ( stage->GetEndTimeCode(), 1010.0 );
        EXPECT_EQ( stage->GetTimeCodesPerSecond(), rate );
        EXPECT_EQ( stage->GetFramesPerSecond(), rate );
    }

    // A file whose caller set nothing says so too: 24 a second; what the
    // caller set stays as set.
    const std::string file = dir.file( "set.usda" );
    {
        const TamrelUSD::USDScenePtr root = new TamrelUSD::USDScene( file, Tamrel::IndexedIO::Write );
        root->rootLayer()->SetStartTimeCode( -10 );
        const SceneInterfacePtr a = root->createChild( SceneInterface::Name( "a" ) );
        writeTransform( a, translation( 1, 0, 0 ), 1.0 );
        writeTransform( a, translation( 2, 0, 0 ), 2.0 );
    }
    const SdfLayerRefPtr layer = SdfLayer::FindOrOpen( file );
    ASSERT_TRUE( layer );
    EXPECT_TRUE( layer->HasTimeCodesPerSecond() );
    EXPECT_TRUE( layer->HasFramesPerSecond() );
    EXPECT_EQ( layer->GetTimeCodesPerSecond(), 24.0 );
    EXPECT_EQ( layer->GetFramesPerSecond(), 24.0 );
    EXPECT_EQ( layer->GetStartTimeCode(), -10.0 );
    EXPECT_EQ( layer->GetEndTimeCode(), 48.0 );
}

// Between samples the host blends a transform's rotation; USD interpolates
// a matrix op element by element, which shrinks a turning object. A file
// written by name reads at every whole and half frame as the host's own
// scene cache of the same transforms does; transforms that do not turn, or
// that shear, keep the one matrix op.
TEST( USDSceneWritingTimeTest, turningTransformsDoNotShrinkBetweenFrames )
{
    struct Case
    {
        const char *name;
        std::function<Imath::M44d( int )> transform;
        std::vector<TfToken> ops;
    };
    const TfToken translate( "xformOp:translate" ), orient( "xformOp:orient" ), scale( "xformOp:scale" ),
        matrix( "xformOp:transform" );
    const Case cases[] = {
        { "wheel", []( int f ) { return rotationY( 90.0 * f ) * translation( f, 0, 2 ); }, { translate, orient } },
        { "spinner",
          []( int f ) { return scaling( 1.0 + 0.25 * f ) * rotationY( 60.0 * f ); },
          { translate, orient, scale } },
        { "mirrored",
          []( int f ) { return scaling( -1.0 ) * rotationY( 45.0 * f ) * translation( 0, f, 0 ); },
          { translate, orient, scale } },
        { "slider", []( int f ) { return scaling( f ) * translation( f, 2 * f, 0 ); }, { matrix } },
        { "turned", []( int ) { return rotationY( 30.0 ) * translation( 1, 0, 0 ); }, { matrix } },
        { "sheared", []( int f ) { return shearing( 0.5 ) * rotationY( 90.0 * f ); }, { matrix } },
    };
    const int frames = 5;
    const ScratchDirectory dir;
    for( const double rate : g_rates )
    {
        SCOPED_TRACE( rate );
        const std::string usd = dir.file( "turning.usda" );
        const std::string cache = dir.file( "turning.scc" );
        for( const std::string &file : { usd, cache } )
        {
            const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Write );
            if( auto *sceneCache = Tamrel::runTimeCast<TamrelScene::SceneCache>( root.get() ) )
            {
                sceneCache->setFrameRate( static_cast<float>( rate ) );
            }
            else
            {
                Tamrel::runTimeCast<TamrelUSD::USDScene>( root.get() )->rootLayer()->SetTimeCodesPerSecond( rate );
            }
            for( const Case &c : cases )
            {
                const SceneInterfacePtr location = root->createChild( SceneInterface::Name( c.name ) );
                for( int f = 1; f <= frames; ++f )
                {
                    writeTransform( location, c.transform( f ), f / rate );
                }
            }
        }
        const UsdStageRefPtr stage = UsdStage::Open( usd );
        ASSERT_TRUE( stage );
        const SceneInterfacePtr fromUsd = SceneInterface::create( usd, Tamrel::IndexedIO::Read );
        const SceneInterfacePtr fromCache = SceneInterface::create( cache, Tamrel::IndexedIO::Read );
        for( const Case &c : cases )
        {
            SCOPED_TRACE( c.name );
            EXPECT_EQ( TestSupport::xformOpOrder( stage, std::string( "/" ) + c.name ), c.ops );
            const SceneInterfacePtr a = fromUsd->child( SceneInterface::Name( c.name ) );
            const SceneInterfacePtr b = fromCache->child( SceneInterface::Name( c.name ) );
            for( double f = 1.0; f <= frames; f += 0.5 )
            {
                const bool between = f != std::floor( f );
                // A matrix blended element by element shears differently
                // from the host's blend: only its samples are the host's.
                if( between && std::string( c.name ) == "sheared" )
                {
                    continue;
                }
                const Imath::M44d expected = b->readTransformAsMatrix( f / rate );
                EXPECT_TRUE( a->readTransformAsMatrix( f / rate ).equalWithAbsError( expected, 1e-9 ) )
                    << "frame " << f << ": " << a->readTransformAsMatrix( f / rate ) << " where the host has "
                    << expected;
                // USD's own answer for the prim is the same.
                EXPECT_TRUE( toImath( UsdGeomXformable( stage->GetPrimAtPath( SdfPath( std::string( "/" ) + c.name ) ) )
                                          .ComputeLocalToWorldTransform( UsdTimeCode( f ) ) )
                                 .equalWithAbsError( expected, 1e-9 ) )
                    << "frame " << f;
            }
        }
    }
}

// A file written by name, opened again and given a frame more through the
// USD scene: every value it held at its earlier frames (a default standing
// for every time, a transform left out as the identity, the parts of a
// turning transform, a static object) still reads the same at each of them
// and between them; the new frame reads what was written at it.
TEST( USDSceneWritingTimeTest, framesAddedToAReopenedFileLeaveEarlierFramesAlone )
{
    const int frames = 5;
    const ScratchDirectory dir;
    for( const double rate : g_rates )
    {
        SCOPED_TRACE( rate );
        const std::string file = dir.file( "shot.usda" );
        const std::string before = dir.file( "before.usda" );
        std::filesystem::remove( file );
        const auto mesh = []( float x )
        {
            return TestSupport::make<TamrelScene::MeshPrimitive>(
                new Tamrel::IntVectorData( { 4 } ), new Tamrel::IntVectorData( { 0, 1, 2, 3 } ), "linear",
                new Tamrel::V3fVectorData( { { x, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { x, 1, 0 } },
                                           Tamrel::GeometricData::Point ) );
        };
        {
            const TamrelUSD::USDScenePtr root = new TamrelUSD::USDScene( file, Tamrel::IndexedIO::Write );
            root->rootLayer()->SetTimeCodesPerSecond( rate );
            const SceneInterfacePtr placed = root->createChild( SceneInterface::Name( "placed" ) );
            const SceneInterfacePtr still = root->createChild( SceneInterface::Name( "still" ) );
            const SceneInterfacePtr wheel = root->createChild( SceneInterface::Name( "wheel" ) );
            const SceneInterfacePtr rock = root->createChild( SceneInterface::Name( "rock" ) );
            const SceneInterfacePtr cloth = root->createChild( SceneInterface::Name( "cloth" ) );
            for( int f = 1; f <= frames; ++f )
            {
                const double seconds = f / rate;
                writeTransform( placed, translation( 0, 2, 0 ), seconds );
                placed->writeAttribute( SceneInterface::Name( "user:held" ),
                                        TestSupport::make<Tamrel::FloatData>( 2.5f ).get(), seconds );
                placed->writeAttribute( SceneInterface::visibilityName,
                                        TestSupport::make<Tamrel::BoolData>( true ).get(), seconds );
                writeTransform( still, Imath::M44d(), seconds );
                writeTransform( wheel, rotationY( 90.0 * f ), seconds );
                rock->writeObject( mesh( 0 ).get(), seconds );
                cloth->writeObject( mesh( 0.1f * f ).get(), seconds );
            }
        }
        std::filesystem::copy_file( file, before, std::filesystem::copy_options::overwrite_existing );
        {
            const UsdStageRefPtr stage = UsdStage::Open( file );
            ASSERT_TRUE( stage );
            const SceneInterfacePtr root = sceneOf( stage, Tamrel::IndexedIO::Write );
            const double seconds = ( frames + 1 ) / rate;
            const SceneInterfacePtr placed = root->child( SceneInterface::Name( "placed" ) );
            writeTransform( placed, translation( 0, 3, 0 ), seconds );
            placed->writeAttribute( SceneInterface::Name( "user:held" ),
                                    TestSupport::make<Tamrel::FloatData>( 7.5f ).get(), seconds );
            placed->writeAttribute( SceneInterface::visibilityName, TestSupport::make<Tamrel::BoolData>( false ).get(),
                                    seconds );
            writeTransform( root->child( SceneInterface::Name( "still" ) ), translation( 1, 0, 0 ), seconds );
            writeTransform( root->child( SceneInterface::Name( "wheel" ) ), rotationY( 90.0 * ( frames + 1 ) ),
                            seconds );
            root->child( SceneInterface::Name( "rock" ) )->writeObject( mesh( -1 ).get(), seconds );
            root->child( SceneInterface::Name( "cloth" ) )->writeObject( mesh( 0.1f * ( frames + 1 ) ).get(), seconds );
        }

        const UsdStageRefPtr original = UsdStage::Open( before );
        const UsdStageRefPtr appended = UsdStage::Open( file );
        ASSERT_TRUE( original && appended );
        // The turning wheel still turns by its parts.
        EXPECT_EQ( TestSupport::xformOpOrder( appended, "/wheel" ), TestSupport::xformOpOrder( original, "/wheel" ) );
        for( double f = 1.0; f <= frames; f += 0.5 )
        {
            SCOPED_TRACE( f );
            const std::map<std::string, std::string> expected = valuesAt( original, f );
            const std::map<std::string, std::string> actual = valuesAt( appended, f );
            for( const auto &[what, value] : expected )
            {
                const auto found = actual.find( what );
                ASSERT_NE( found, actual.end() ) << what;
                EXPECT_EQ( found->second, value ) << what;
            }
        }

        // The new frame is what was written there.
        const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Read );
        const double seconds = ( frames + 1 ) / rate;
        EXPECT_EQ( root->child( SceneInterface::Name( "placed" ) )->readTransformAsMatrix( seconds ),
                   translation( 0, 3, 0 ) );
        EXPECT_EQ( root->child( SceneInterface::Name( "still" ) )->readTransformAsMatrix( seconds ),
                   translation( 1, 0, 0 ) );
        EXPECT_TRUE( root->child( SceneInterface::Name( "wheel" ) )
                         ->readTransformAsMatrix( seconds )
                         .equalWithAbsError( rotationY( 90.0 * ( frames + 1 ) ), 1e-12 ) );
        const auto held = Tamrel::runTimeCast<const Tamrel::FloatData>(
            root->child( SceneInterface::Name( "placed" ) )
                ->readAttribute( SceneInterface::Name( "user:held" ), seconds ) );
        ASSERT_TRUE( held );
        EXPECT_EQ( held->readable(), 7.5f );
        const auto visible = Tamrel::runTimeCast<const Tamrel::BoolData>(
            root->child( SceneInterface::Name( "placed" ) )->readAttribute( SceneInterface::visibilityName, seconds ) );
        ASSERT_TRUE( visible );
        EXPECT_FALSE( visible->readable() );
        for( const auto &[name, x] : std::map<std::string, float>{ { "rock", -1.0f }, { "cloth", 0.6f } } )
        {
            EXPECT_TRUE( ConverterTesting::equalObjects(
                root->child( SceneInterface::Name( name ) )->readObject( seconds ).get(), mesh( x ).get() ) )
                << name;
        }
    }
}

} // namespace
