// Host seconds to USD time codes, and the times a copy of a stage is
// written at. Held values (ints, visibility, topology) are read at the time
// code, so a code a hair below a whole frame reads the frame before.

#include "TamrelUSD/TimeCodeAlgo.h"

#include "Tamrel/Exception.h"

#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/clipsAPI.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/references.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/xform.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;

namespace
{

// Every whole frame of a long shot, at the rates studios use, lands on its
// frame exactly, and an int authored at every frame reads back its own
// frame's value through USD at the converted code (the held-value trap).
TEST( TimeCodeAlgoTest, everyWholeFrameLandsOnItsFrame )
{
    for( const double fps : { 24000.0 / 1001.0, 23.976, 24.0, 25.0, 30.0, 48.0 } )
    {
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        stage->SetTimeCodesPerSecond( fps );
        const UsdAttribute held =
            stage->DefinePrim( SdfPath( "/p" ) ).CreateAttribute( TfToken( "held" ), SdfValueTypeNames->Int );
        for( int frame = 0; frame <= 2000; ++frame )
        {
            held.Set( frame, UsdTimeCode( frame ) );
        }
        int wrong = 0;
        for( int frame = 0; frame <= 2000; ++frame )
        {
            const double seconds = frame / fps;
            const double code = TimeCodeAlgo::toTimeCodeValue( seconds, fps );
            int value = -1;
            held.Get( &value, TimeCodeAlgo::toTimeCode( seconds, fps ) );
            if( code != frame || value != frame )
            {
                ++wrong;
                ADD_FAILURE() << "fps " << fps << " frame " << frame << ": code " << code << ", value " << value;
            }
            if( wrong > 5 )
            {
                break;
            }
        }
    }
}

// A scene cache holds its rate as a float: the rate it stands for lands
// every whole frame written at that rate on its frame again, and an int
// sampled at every frame reads back its own frame's value there.
TEST( TimeCodeAlgoTest, frameRatesHeldAsFloatsAreTheRatesTheyStandFor )
{
    struct Case
    {
        double rate;
        double expected;
    };
    const Case cases[] = {
        { 24000.0 / 1001.0, 24000.0 / 1001.0 },
        { 30000.0 / 1001.0, 30000.0 / 1001.0 },
        { 48000.0 / 1001.0, 48000.0 / 1001.0 },
        { 60000.0 / 1001.0, 60000.0 / 1001.0 },
        { 23.976, 23.976 },
        { 29.97, 29.97 },
        { 24.0, 24.0 },
        { 25.0, 25.0 },
        { 30.0, 30.0 },
        { 48.0, 48.0 },
        { 12.5, 12.5 },
        { 0.1, 0.1 },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.rate );
        const double rate = TimeCodeAlgo::frameRate( static_cast<float>( c.rate ) );
        EXPECT_EQ( rate, c.expected );
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        stage->SetTimeCodesPerSecond( rate );
        const UsdAttribute held =
            stage->DefinePrim( SdfPath( "/p" ) ).CreateAttribute( TfToken( "held" ), SdfValueTypeNames->Int );
        for( int frame = 0; frame <= 2000; ++frame )
        {
            held.Set( frame, UsdTimeCode( frame ) );
        }
        int wrong = 0;
        for( int frame = 0; frame <= 2000 && wrong < 5; ++frame )
        {
            int value = -1;
            held.Get( &value, TimeCodeAlgo::toTimeCode( frame / c.rate, rate ) );
            if( value != frame )
            {
                ++wrong;
                ADD_FAILURE() << "frame " << frame << " reads " << value;
            }
        }
    }
    for( const float odd : { 0.0f, -24.0f, std::numeric_limits<float>::infinity() } )
    {
        EXPECT_EQ( TimeCodeAlgo::frameRate( odd ), static_cast<double>( odd ) );
    }
    EXPECT_TRUE( std::isnan( TimeCodeAlgo::frameRate( std::numeric_limits<float>::quiet_NaN() ) ) );
}

TEST( TimeCodeAlgoTest, subframesAndOddValuesAreLeftAlone )
{
    struct Case
    {
        double code;
        double expected;
    };
    const Case cases[] = {
        { 0.5, 0.5 },
        { 10.25, 10.25 },
        { 1.000001, 1.000001 }, // a true subframe, however close
        { 1e6 + 0.5, 1e6 + 0.5 },
        { 28.999999999999996, 29.0 },
        { 7.000000000000001, 7.0 },
        { -3.0000000000000004, -3.0 },
        { -1e-13, 0.0 },
        { 0.0, 0.0 },
    };
    for( const Case &c : cases )
    {
        EXPECT_EQ( TimeCodeAlgo::snapToFrame( c.code ), c.expected ) << c.code;
    }
    EXPECT_FALSE( std::signbit( TimeCodeAlgo::snapToFrame( -1e-13 ) ) );
    EXPECT_TRUE( std::isnan( TimeCodeAlgo::snapToFrame( std::nan( "" ) ) ) );
    EXPECT_EQ( TimeCodeAlgo::snapToFrame( INFINITY ), INFINITY );
}

class TimeCodesToWriteTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        m_dir = std::filesystem::path( ::testing::TempDir() ) /
                ( "TimeCodesToWriteTest-" +
                  std::string( ::testing::UnitTest::GetInstance()->current_test_info()->name() ) );
        std::filesystem::remove_all( m_dir );
        std::filesystem::create_directories( m_dir );
    }

    std::string write( const std::string &name, const std::string &text )
    {
        const std::string file = ( m_dir / name ).string();
        std::ofstream( file ) << text;
        return file;
    }

    std::filesystem::path m_dir;
};

TEST_F( TimeCodesToWriteTest, askedRangeThenAuthoredRange )
{
    const UsdStageRefPtr stage = UsdStage::Open( write( "shot.usda", R"(#usda 1.0
(
    startTimeCode = 1.5
    endTimeCode = 4
)
def Xform "a"
{
    double3 xformOp:translate.timeSamples = { 100: (0, 0, 0) }
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
)" ) );
    ASSERT_TRUE( stage );
    // Authored: every whole frame of the range, not the samples.
    EXPECT_EQ( TimeCodeAlgo::timeCodesToWrite( stage ), ( std::vector<double>{ 2, 3, 4 } ) );
    // Asked for: exactly those frames, counted without drift.
    const std::vector<double> asked = TimeCodeAlgo::timeCodesToWrite( stage, TimeCodeAlgo::FrameRange{ 0, 1, 0.1 } );
    ASSERT_EQ( asked.size(), 11u );
    EXPECT_EQ( asked.back(), 1.0 );
    EXPECT_EQ( asked[3], 0.30000000000000004 ); // 3 × 0.1, as USD's own arithmetic gives it
    EXPECT_TRUE( TimeCodeAlgo::timeCodesToWrite( stage, TimeCodeAlgo::FrameRange{ 5, 1, 1 } ).empty() );
    EXPECT_TRUE( TimeCodeAlgo::timeCodesToWrite( stage, TimeCodeAlgo::FrameRange{ 0, 1, 0 } ).empty() );

    const UsdStageRefPtr noWholeFrame = UsdStage::Open( write( "short.usda", R"(#usda 1.0
(
    startTimeCode = 1.25
    endTimeCode = 1.75
)
)" ) );
    EXPECT_EQ( TimeCodeAlgo::timeCodesToWrite( noWholeFrame ), ( std::vector<double>{ 1.25 } ) );
}

// A range of more frames than one copy writes (a mistyped end, a damaged
// start) is refused with its count, whether authored or asked for: cutting
// it to its first frame would lose all the time after it without a word.
// Up to the limit every frame is given.
TEST_F( TimeCodesToWriteTest, rangesTooLongToCopyAreRefusedNotCut )
{
    struct Case
    {
        const char *range;
        const char *count;
    };
    for( const Case &c : { Case{ "startTimeCode = 1\n    endTimeCode = 10000001", "10000001" },
                           Case{ "startTimeCode = -1e300\n    endTimeCode = 5", "1e+300" },
                           Case{ "startTimeCode = 0.5\n    endTimeCode = 2e7", "20000000" } } )
    {
        const UsdStageRefPtr stage =
            UsdStage::Open( write( "long.usda", std::string( "#usda 1.0\n(\n    " ) + c.range + "\n)\n" ) );
        ASSERT_TRUE( stage ) << c.range;
        try
        {
            TimeCodeAlgo::timeCodesToWrite( stage );
            ADD_FAILURE() << c.range << ": not refused";
        }
        catch( const Tamrel::InvalidArgumentException &e )
        {
            EXPECT_NE(
                std::string( e.what() )
                    .find( std::string( "gives " ) + c.count + " frames, more than the 10000000 one copy writes" ),
                std::string::npos )
                << e.what();
        }
    }
    EXPECT_THROW( TimeCodeAlgo::timeCodesToWrite( UsdStagePtr(), TimeCodeAlgo::FrameRange{ 0, 1e7, 0.5 } ),
                  Tamrel::InvalidArgumentException );

    // The largest range copied whole: every frame, the last one included.
    const UsdStageRefPtr longest =
        UsdStage::Open( write( "longest.usda", "#usda 1.0\n(\n    startTimeCode = 1\n    endTimeCode = 1e7\n)\n" ) );
    const std::vector<double> times = TimeCodeAlgo::timeCodesToWrite( longest );
    ASSERT_EQ( times.size(), 10000000u );
    EXPECT_EQ( times.front(), 1.0 );
    EXPECT_EQ( times[4999999], 5000000.0 );
    EXPECT_EQ( times.back(), 1e7 );
    EXPECT_EQ( TimeCodeAlgo::framesInRange( 1, 1e7, 1 ), 1e7 );
    EXPECT_EQ( TimeCodeAlgo::framesInRange( 0, 1, 0.1 ), 11 );
    EXPECT_EQ( TimeCodeAlgo::framesInRange( 2, 1, 1 ), 0 );
}

// A shot layer with no range of its own that references its animation
// (with an offset) and reads a value clip: the times are where the composed
// stage has samples, as USD itself reports them on each attribute.
TEST_F( TimeCodesToWriteTest, withoutARangeTheComposedSamples )
{
    write( "anim.usda", R"(#usda 1.0
def Xform "rig"
{
    double3 xformOp:translate.timeSamples = { 1: (0, 0, 0), 2: (1, 0, 0), 3: (2, 0, 0) }
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
)" );
    write( "clip.usda", R"(#usda 1.0
def "clipped"
{
    float weight.timeSamples = { 0: 0, 1: 1 }
}
)" );
    write( "manifest.usda", R"(#usda 1.0
def "clipped"
{
    float weight
}
)" );
    write( "prototype.usda", R"(#usda 1.0
def Xform "geo"
{
    def "inner"
    {
        int count.timeSamples = { 40: 1, 41: 2 }
    }
}
)" );
    const UsdStageRefPtr stage = UsdStage::Open( write( "shot.usda", R"(#usda 1.0
def "shot"
{
    def "rig" (
        references = @./anim.usda@</rig> (offset = 10)
    )
    {
    }
    def "clipped" (
        clips = {
            dictionary default = {
                asset[] assetPaths = [@./clip.usda@]
                asset manifestAssetPath = @./manifest.usda@
                string primPath = "/clipped"
                double2[] active = [(100, 0)]
                double2[] times = [(100, 0), (101, 1)]
            }
        }
    )
    {
        float weight
    }
    def "instanceA" (
        instanceable = true
        references = @./prototype.usda@</geo>
    )
    {
    }
    def "instanceB" (
        instanceable = true
        references = @./prototype.usda@</geo>
    )
    {
    }
}
)" ) );
    ASSERT_TRUE( stage );
    ASSERT_FALSE( stage->HasAuthoredTimeCodeRange() );
    ASSERT_EQ( stage->GetPrototypes().size(), 1u );

    // USD's own answer, attribute by attribute.
    std::vector<double> expected;
    for( const char *path : { "/shot/rig.xformOp:translate", "/shot/clipped.weight", "/shot/instanceA/inner.count" } )
    {
        const UsdAttribute attribute = stage->GetAttributeAtPath( SdfPath( path ) );
        ASSERT_TRUE( attribute ) << path;
        std::vector<double> samples;
        ASSERT_TRUE( attribute.GetTimeSamples( &samples ) );
        ASSERT_FALSE( samples.empty() ) << path;
        expected.insert( expected.end(), samples.begin(), samples.end() );
    }
    std::sort( expected.begin(), expected.end() );
    expected.erase( std::unique( expected.begin(), expected.end() ), expected.end() );
    // The offset and the clip's times moved them where the stage sees them.
    EXPECT_EQ( expected, ( std::vector<double>{ 11, 12, 13, 40, 41, 100, 101 } ) );
    EXPECT_EQ( TimeCodeAlgo::timeCodesToWrite( stage ), expected );
}

TEST_F( TimeCodesToWriteTest, nothingAnimatedIsTimeZero )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    UsdGeomXform::Define( stage, SdfPath( "/a" ) ).AddTranslateOp().Set( GfVec3d( 1, 2, 3 ) );
    EXPECT_EQ( TimeCodeAlgo::timeCodesToWrite( stage ), ( std::vector<double>{ 0.0 } ) );
    EXPECT_EQ( TimeCodeAlgo::timeCodesToWrite( UsdStagePtr() ), ( std::vector<double>{ 0.0 } ) );
}

} // namespace
