// What the USD scene writes over time: the range and rate a file written by
// name records, transforms that turn between their samples (which USD must
// not shrink there), and frames added to a file written before, which must
// leave its earlier frames as they were. Held values are checked at every
// whole frame at the rates whose frames a multiplication lands a hair off.

#include "ConverterTesting.h"
#include "MakeValue.h"
#include "USDSceneTestSupport.h"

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

void writeTransform( const SceneInterfacePtr &location, const Imath::M44d &m, double seconds )
{
    location->writeTransform( TestSupport::make<Tamrel::M44dData>( m ).get(), seconds );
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

} // namespace
