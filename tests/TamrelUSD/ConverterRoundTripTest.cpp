/*
 * Checks that host objects survive a trip through USD. The fixture gives each of its tests a
 * private directory, and the main path runs from hostObjects through writeScene to a file, then
 * through readScene back to maps keyed by time and name, which are compared entry by entry. Other
 * tests call ObjectAlgo directly on stages built in memory or opened from a file: held samples at
 * whole frames, reads from several threads against a baseline made on one, which prim types can be
 * read, and writes that must fail. Times given to the scene interface are seconds, while those
 * given to USD and ObjectAlgo are time codes, so a conversion by the stage's rate lies between
 * them.
 */
#include "ConverterTesting.h"

#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/TimeCodeAlgo.h"

#include "Tamrel/CompoundObject.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/Camera.h"
#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/SceneInterface.h"
#include "TamrelScene/SpherePrimitive.h"

#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/errorMark.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/work/threadLimits.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/basisCurves.h>
#include <pxr/usd/usdGeom/boundable.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/pointInstancer.h>
#include <pxr/usd/usdGeom/points.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace ConverterTesting;
using TamrelScene::PrimitiveVariable;
using TamrelScene::SceneInterface;
using TamrelScene::SceneInterfacePtr;

namespace
{

// In seconds. At 24 time codes per second these are the codes 0 and 24, which is why later checks
// ask USD for code 24 to get the second entry.
const double g_times[] = { 0.0, 1.0 };

// Cameras read from USD carry only what USD has; the host defaults of the
// others (resolution, film fit) are not written. Fill them in as a read
// camera has them so the comparison is of what crosses.
Tamrel::ObjectPtr asRead( const Tamrel::ObjectPtr &object )
{
    const auto *camera = Tamrel::runTimeCast<const TamrelScene::Camera>( object.get() );
    // Anything but a camera comes back as the same pointer, not a copy, so callers must treat the
    // result as read-only.
    if( !camera )
    {
        return object;
    }
    TamrelScene::CameraPtr result = new TamrelScene::Camera;
    result->setProjection( camera->getProjection() );
    result->setAperture( camera->getAperture() );
    result->setApertureOffset( camera->getApertureOffset() );
    // An orthographic camera keeps the focal length and scale of a newly made Camera, as these two
    // are not expected to cross for it. Copying them from the original here would make the
    // comparison ask for them.
    if( camera->getProjection() == "perspective" )
    {
        result->setFocalLength( camera->getFocalLength() );
        result->setFocalLengthWorldScale( camera->getFocalLengthWorldScale() );
    }
    result->setClippingPlanes( camera->getClippingPlanes() );
    result->setFStop( camera->getFStop() );
    result->setFocusDistance( camera->getFocusDistance() );
    result->setShutter( camera->getShutter() );
    return result;
}

// SetUp and TearDown run around every test, so file names such as first.usda need to be unique
// only within one test.
class ConverterRoundTripTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string pattern = ( std::filesystem::temp_directory_path() / "tamrelusd-roundtrip-XXXXXX" ).string();
        // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, and
        // the path is stored only afterwards. If it fails, the fatal assertion makes gtest skip
        // the test body.
        ASSERT_TRUE( ::mkdtemp( pattern.data() ) );
        m_directory = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        // The overload with an error code keeps a failed removal from throwing out of TearDown.
        // The error is dropped, so leftover files do not fail a test.
        std::filesystem::remove_all( m_directory, ec );
    }

    // The name must be relative: joining an absolute path with the slash operator would discard
    // the directory.
    std::string file( const std::string &name ) const { return ( m_directory / name ).string(); }

    // Writes `objects` at each time, one location each, through the USD
    // scene into a new file.
    static void writeScene( const std::string &fileName,
                            const std::map<double, std::map<std::string, Tamrel::ObjectPtr>> &objectsAtTimes )
    {
        SceneInterfacePtr root = SceneInterface::create( fileName, Tamrel::IndexedIO::Write );
        // Kept across the time loop so that both samples of an object go to one location. These
        // handles and the root are released on return, before a caller opens the file for reading.
        std::map<std::string, SceneInterfacePtr> locations;
        for( const auto &[time, objects] : objectsAtTimes )
        {
            for( const auto &[name, object] : objects )
            {
                // The subscript inserts a null pointer the first time a name is seen, and the
                // reference lets the assignment below fill that entry. At the second time the
                // entry is set, so createChild is not called again for the same name.
                SceneInterfacePtr &location = locations[name];
                if( !location )
                {
                    location = root->createChild( SceneInterface::Name( name ) );
                }
                // A fresh capture for each write ties any message to the object named in the
                // failure text.
                MessageCapture capture;
                location->writeObject( object.get(), time );
                EXPECT_TRUE( capture.messages().empty() )
                    << name << ": " << ::testing::PrintToString( capture.texts() );
            }
        }
    }

    // Every object of the file at each time.
    static std::map<double, std::map<std::string, Tamrel::ObjectPtr>> readScene( const std::string &fileName )
    {
        std::map<double, std::map<std::string, Tamrel::ObjectPtr>> result;
        SceneInterfacePtr root = SceneInterface::create( fileName, Tamrel::IndexedIO::Read );
        SceneInterface::NameList names;
        // The names are listed once and used for both times, so an object found at one time is
        // also looked up at the other.
        root->childNames( names );
        for( const double time : g_times )
        {
            for( const SceneInterface::Name &name : names )
            {
                SceneInterfacePtr location = root->child( name );
                // Checks here are non-fatal because gtest's ASSERT macros return void and cannot
                // be used in a function that returns a map.
                EXPECT_TRUE( location->hasObject() ) << name.string();
                Tamrel::ConstObjectPtr object = location->readObject( time );
                // The read gives a const object while the map holds mutable pointers, hence the
                // copy. A null read is kept as a null entry, so the size still matches and the
                // comparison by name sees it.
                result[time][name.string()] = object ? object->copy() : nullptr;
            }
        }
        return result;
    }

    std::filesystem::path m_directory;
};

// Host objects through a .usda written by the USD scene and opened again,
// then once more through USD: the same objects each time.
TEST_F( ConverterRoundTripTest, ThroughUSDSceneFiles )
{
    std::map<double, std::map<std::string, Tamrel::ObjectPtr>> original;
    for( const double time : g_times )
    {
        original[time] = hostObjects( time );
    }
    writeScene( file( "first.usda" ), original );
    const auto first = readScene( file( "first.usda" ) );

    for( const double time : g_times )
    {
        SCOPED_TRACE( time );
        // Comparing sizes catches extra objects in the file, which the loop over the originals
        // would pass by. A missing name makes at() throw, which gtest reports as a failure.
        ASSERT_EQ( first.at( time ).size(), original.at( time ).size() );
        for( const auto &[name, object] : original.at( time ) )
        {
            SCOPED_TRACE( name );
            // Only the original goes through asRead. The second comparison further down needs no
            // such step, since both of its sides have been read from USD.
            EXPECT_TRUE( equalObjects( first.at( time ).at( name ).get(), asRead( object ).get() ) );
        }
    }

    // USD -> host -> USD -> host.
    writeScene( file( "second.usdc" ), first );
    // The first file was text and this one is USD's binary format, so the two passes cover both
    // encodings.
    const auto second = readScene( file( "second.usdc" ) );
    for( const double time : g_times )
    {
        for( const auto &[name, object] : first.at( time ) )
        {
            SCOPED_TRACE( name + " at " + std::to_string( time ) );
            EXPECT_TRUE( equalObjects( second.at( time ).at( name ).get(), object.get() ) );
        }
    }

    // USD's own checks of what was written.
    const UsdStageRefPtr stage = UsdStage::Open( file( "second.usdc" ) );
    ASSERT_TRUE( stage );
    // Both projections are the same USD type, because projection is an attribute of Camera rather
    // than a type of its own.
    const std::map<std::string, TfToken> types = {
        { "mesh", TfToken( "Mesh" ) },           { "curves", TfToken( "BasisCurves" ) },
        { "points", TfToken( "Points" ) },       { "perspective", TfToken( "Camera" ) },
        { "orthographic", TfToken( "Camera" ) }, { "sphere", TfToken( "Sphere" ) },
    };
    for( const auto &[name, type] : types )
    {
        SCOPED_TRACE( name );
        const UsdPrim prim = stage->GetPrimAtPath( SdfPath( "/" + name ) );
        EXPECT_EQ( prim.GetTypeName(), type );
        for( const double time : g_times )
        {
            const UsdTimeCode timeCode( time * stage->GetTimeCodesPerSecond() );
            const auto *primitive =
                Tamrel::runTimeCast<const TamrelScene::Primitive>( second.at( time ).at( name ).get() );
            // Cameras end here: they are not boundable in USD, so there is no extent to set
            // against a host bound.
            if( !primitive )
            {
                continue;
            }
            VtVec3fArray extent;
            const UsdGeomPoints usdPoints( prim );
            // A schema object can be built on any prim and converts to false when the type does
            // not match, so it must be tested before its widths are asked for.
            if( usdPoints && usdPoints.GetWidthsInterpolation() == UsdGeomTokens->constant )
            {
                // USD's extent plug-in for points wants one width per point
                // and gives up on a constant one; spread it as USD means it.
                VtVec3fArray positions;
                VtFloatArray widths;
                usdPoints.GetPointsAttr().Get( &positions, timeCode );
                usdPoints.GetWidthsAttr().Get( &widths, timeCode );
                // Guards widths[0] below. With three positions and one width of 0.5 the spread
                // array is 0.5, 0.5, 0.5, and USD pads each point by half its width.
                ASSERT_EQ( widths.size(), 1u );
                ASSERT_TRUE(
                    UsdGeomPoints::ComputeExtent( positions, VtFloatArray( positions.size(), widths[0] ), &extent ) );
            }
            else
            {
                // This computes the extent from the prim's attributes at this time, without
                // reading an authored extent, so it judges the written geometry itself.
                ASSERT_TRUE(
                    UsdGeomBoundable::ComputeExtentFromPlugins( UsdGeomBoundable( prim ), timeCode, &extent ) );
            }
            const Imath::Box3f bound = primitive->bound();
            if( name == "curves" )
            {
                // USD widens curves by their widths, the host's bound does
                // not: the host box lies inside USD's.
                const GfRange3f usdRange( extent[0], extent[1] );
                // The range includes its borders and both boxes are aligned to the axes, so
                // testing the two opposite corners is enough to show that the whole host box lies
                // inside.
                EXPECT_TRUE( usdRange.Contains( GfVec3f( bound.min.x, bound.min.y, bound.min.z ) ) );
                EXPECT_TRUE( usdRange.Contains( GfVec3f( bound.max.x, bound.max.y, bound.max.z ) ) );
                continue;
            }
            // Element 0 is the minimum and element 1 the maximum. They are compared without
            // tolerance, so both sides must arrive at the same floats.
            EXPECT_EQ( extent[0], GfVec3f( bound.min.x, bound.min.y, bound.min.z ) ) << time;
            EXPECT_EQ( extent[1], GfVec3f( bound.max.x, bound.max.y, bound.max.z ) ) << time;
        }
    }
    // The curves' uniform attributes are read by USD at the default time.
    const UsdGeomBasisCurves curves( stage->GetPrimAtPath( SdfPath( "/curves" ) ) );
    TfToken type, basis, wrap;
    // Values authored only as time samples would not be seen at the default time; USD would give
    // its fallbacks instead. For basis and wrap those are bezier and nonperiodic, so bspline and
    // periodic below show that these were authored at the default.
    ASSERT_TRUE( curves.GetTypeAttr().Get( &type, UsdTimeCode::Default() ) );
    ASSERT_TRUE( curves.GetBasisAttr().Get( &basis, UsdTimeCode::Default() ) );
    ASSERT_TRUE( curves.GetWrapAttr().Get( &wrap, UsdTimeCode::Default() ) );
    EXPECT_EQ( type, UsdGeomTokens->cubic );
    EXPECT_EQ( basis, UsdGeomTokens->bspline );
    EXPECT_EQ( wrap, UsdGeomTokens->periodic );

    const UsdGeomMesh mesh( stage->GetPrimAtPath( SdfPath( "/mesh" ) ) );
    VtIntArray counts, indices;
    VtVec3fArray meshPoints;
    mesh.GetFaceVertexCountsAttr().Get( &counts, UsdTimeCode( 24 ) );
    mesh.GetFaceVertexIndicesAttr().Get( &indices, UsdTimeCode( 24 ) );
    mesh.GetPointsAttr().Get( &meshPoints, UsdTimeCode( 24 ) );
    std::string reason;
    // USD checks that the face counts add up to the number of indices and that every index lies
    // within the number of points. All three arrays must come from the same time for this to mean
    // anything.
    EXPECT_TRUE( UsdGeomMesh::ValidateTopology( indices, counts, meshPoints.size(), &reason ) ) << reason;
}

// Held values read at every whole frame, at the frame rates productions use,
// with the seconds of the frame turned into a time code by the library's one
// rule: the topology, the primvar indices sampled with their values, the
// holes and the curves' widths of that frame, as USD gives them at the
// frame's time code, never those of the frame before.
TEST( ConverterHeldValuesTest, EveryWholeFrameReadsItsOwnSample )
{
    const int numFrames = 48;
    for( const double fps : { 23.976, 24.0, 25.0, 30.0, 48.0 } )
    {
        SCOPED_TRACE( fps );
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        stage->SetTimeCodesPerSecond( fps );
        UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/mesh" ) );
        // The points have no time samples. Five of them serve both topologies: the quad uses 0 to
        // 3 and the triangle uses 1, 4 and 2.
        mesh.CreatePointsAttr( VtValue( VtVec3fArray( { GfVec3f( 0, 0, 0 ), GfVec3f( 1, 0, 0 ), GfVec3f( 1, 1, 0 ),
                                                        GfVec3f( 0, 1, 0 ), GfVec3f( 2, 0, 0 ) } ) ) );
        UsdGeomPrimvar weight = UsdGeomPrimvarsAPI( mesh ).CreatePrimvar(
            TfToken( "weight" ), SdfValueTypeNames->FloatArray, UsdGeomTokens->faceVarying );
        UsdGeomBasisCurves curves = UsdGeomBasisCurves::Define( stage, SdfPath( "/curves" ) );
        curves.CreateTypeAttr( VtValue( UsdGeomTokens->linear ) );
        curves.CreatePointsAttr( VtValue( VtVec3fArray( { GfVec3f( 0 ), GfVec3f( 1 ), GfVec3f( 2 ) } ) ) );
        curves.CreateCurveVertexCountsAttr( VtValue( VtIntArray( { 3 } ) ) );
        for( int frame = 1; frame <= numFrames; ++frame )
        {
            // Quads and triangles by turns, so that a neighbour's topology
            // does not fit.
            const bool quad = frame % 2;
            // Integer arrays are held, not interpolated, so a time code just short of frame 4
            // would still give the quad of frame 3.
            mesh.CreateFaceVertexCountsAttr().Set( quad ? VtIntArray( { 4 } ) : VtIntArray( { 3 } ), frame );
            mesh.CreateFaceVertexIndicesAttr().Set( quad ? VtIntArray( { 0, 1, 2, 3 } ) : VtIntArray( { 1, 4, 2 } ),
                                                    frame );
            // Values and indices both change with the frame. Frame 3 has values 3, -3 and indices
            // 0, 1, 1, 0, which flatten to 3, -3, -3, 3; frame 4 flattens to -4, -4, 4. Mixing
            // indices of one frame with values of another gives a wrong result or a wrong length.
            weight.Set( VtFloatArray( { float( frame ), float( -frame ) } ), frame );
            weight.SetIndices( quad ? VtIntArray( { 0, 1, 1, 0 } ) : VtIntArray( { 1, 1, 0 } ), frame );
            // Multiples of three give 1 and other frames 0, so frames 2, 3 and 4 hold 0, 1 and 0.
            mesh.CreateHoleIndicesAttr().Set( VtIntArray( { frame % 3 ? 0 : 1 } ), frame );
            curves.CreateWidthsAttr().Set( VtFloatArray( { float( frame ) } ), frame );
        }
        // Interpolation is metadata and does not vary with time, so it is set once. Constant means
        // one width for the whole prim, matching the single FloatData looked up below.
        curves.SetWidthsInterpolation( UsdGeomTokens->constant );

        for( int frame = 1; frame <= numFrames; ++frame )
        {
            SCOPED_TRACE( frame );
            // The division is rounded, so multiplying back by the rate can miss the whole frame by
            // a hair. Frame 12 at 24 is 0.5 seconds and has to reach the sample at code 12;
            // falling short would pick up the held values of frame 11.
            const UsdTimeCode time = TamrelUSD::TimeCodeAlgo::toTimeCode( frame / fps, fps );
            const auto hostMesh = read<TamrelScene::MeshPrimitive>( mesh.GetPrim(), time );
            ASSERT_TRUE( hostMesh );
            VtIntArray indices;
            // The expected side asks USD with the whole frame number itself, so only the host side
            // depends on the conversion from seconds.
            mesh.GetFaceVertexIndicesAttr().Get( &indices, frame );
            EXPECT_EQ( hostMesh->vertexIds()->readable(), std::vector<int>( indices.begin(), indices.end() ) );
            VtFloatArray flattened;
            ASSERT_TRUE( weight.ComputeFlattened( &flattened, frame ) );
            const Tamrel::DataPtr expanded = hostMesh->variables.at( "weight" ).expandedData();
            // The cast is unchecked and relies on the primvar having been created as a FloatArray.
            EXPECT_EQ( static_cast<const Tamrel::FloatVectorData *>( expanded.get() )->readable(),
                       std::vector<float>( flattened.begin(), flattened.end() ) );
            VtIntArray holes;
            mesh.GetHoleIndicesAttr().Get( &holes, frame );
            EXPECT_EQ( values<int>( *hostMesh, "holeIndices" ), std::vector<int>( holes.begin(), holes.end() ) );

            const auto hostCurves = read<TamrelScene::CurvesPrimitive>( curves.GetPrim(), time );
            ASSERT_TRUE( hostCurves );
            const auto *width = hostCurves->variableData<Tamrel::FloatData>( "width" );
            ASSERT_TRUE( width );
            // Each frame's width is its own number, so an exact match identifies the sample: a
            // neighbour's width is off by one, and a blend of two would not be whole.
            EXPECT_EQ( width->readable(), float( frame ) );
        }
    }
}

// Readers share the stage, the registry and the skeleton cache: several
// threads reading every kind at once get what one thread gets.
TEST_F( ConverterRoundTripTest, ConcurrentReadsAgree )
{
    // USD's own parallel work (composing the stage on TBB workers) is not
    // what is tested here, and under the thread sanitizer its hand-overs
    // through the uninstrumented TBB would drown the reports about our
    // threads. So USD works on the calling thread for this test.
    struct SerialUSD
    {
        // The old limit is stored before the new one is set. Being the first local of the test,
        // this object is destroyed last, so the limit is restored after the stage is gone, even
        // when an assertion leaves early.
        SerialUSD() : limit( WorkGetConcurrencyLimit() ) { WorkSetConcurrencyLimit( 1 ); }
        ~SerialUSD() { WorkSetConcurrencyLimit( limit ); }
        const unsigned limit;
    } serialUSD;

    std::map<double, std::map<std::string, Tamrel::ObjectPtr>> original;
    for( const double time : g_times )
    {
        original[time] = hostObjects( time );
    }
    writeScene( file( "shared.usda" ), original );
    const UsdStageRefPtr stage = UsdStage::Open( file( "shared.usda" ) );
    ASSERT_TRUE( stage );
    // An instancer too, authored in the session layer.
    stage->SetEditTarget( stage->GetSessionLayer() );
    // With the session layer as edit target, the instancer is composed into the stage without
    // changing the layer of the file. It is authored before any thread starts; from then on the
    // stage is only read.
    const UsdGeomPointInstancer instancer = UsdGeomPointInstancer::Define( stage, SdfPath( "/instancer" ) );
    instancer.CreatePositionsAttr().Set( VtVec3fArray( { GfVec3f( 0 ) } ), UsdTimeCode( 0 ) );
    // The two samples differ in length, and USD does not interpolate between such arrays. At code
    // 12 it holds the single position of code 0.
    instancer.CreatePositionsAttr().Set( VtVec3fArray( { GfVec3f( 1, 0, 0 ), GfVec3f( 2, 0, 0 ) } ),
                                         UsdTimeCode( 24 ) );
    instancer.CreateProtoIndicesAttr().Set( VtIntArray( { 0, 0 } ) );
    instancer.CreatePrototypesRel().AddTarget( SdfPath( "/sphere" ) );

    std::vector<UsdPrim> prims;
    for( const UsdPrim &prim : stage->Traverse() )
    {
        // Prims without a reader are left out, because a null result counts as a mismatch in the
        // threads.
        if( TamrelUSD::ObjectAlgo::canReadObject( prim ) )
        {
            prims.push_back( prim );
        }
    }
    ASSERT_GE( prims.size(), 6u );

    // The objects were written at seconds 0 and 1, so at 24 codes per second the middle time falls
    // between samples and makes the readers handle interpolated and held values too.
    const UsdTimeCode times[] = { UsdTimeCode( 0 ), UsdTimeCode( 12 ), UsdTimeCode( 24 ) };
    std::vector<Tamrel::ObjectPtr> expected;
    for( const UsdPrim &prim : prims )
    {
        for( const UsdTimeCode time : times )
        {
            // The baseline is read on this thread alone and laid out prim by prim with three times
            // each, so entry 7 is prim 2 at the second time. The threads decode their index by the
            // same rule.
            expected.push_back( TamrelUSD::ObjectAlgo::readObject( prim, time, nullptr ) );
        }
    }

    std::atomic<int> mismatches( 0 );
    std::vector<std::thread> threads;
    for( int t = 0; t < 8; ++t )
    {
        // The thread number is captured by value because the loop goes on changing it. Everything
        // else is captured by reference and must outlive the threads.
        threads.emplace_back(
            [&, t]
            {
                for( int round = 0; round < 20; ++round )
                {
                    for( size_t i = 0; i < expected.size(); ++i )
                    {
                        // Each thread walks the prims from a different start.
                        const size_t index = ( i + size_t( t ) * 3 ) % expected.size();
                        const UsdPrim &prim = prims[index / 3];
                        const UsdTimeCode time = times[index % 3];
                        const Tamrel::ObjectPtr object = TamrelUSD::ObjectAlgo::readObject( prim, time, nullptr );
                        if( !object || !object->isEqualTo( expected[index].get() ) ||
                            TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( prim ) !=
                                TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( prim ) )
                        {
                            // Threads only count, which needs the atomic; the assertion is made
                            // after they have all been joined.
                            ++mismatches;
                        }
                    }
                }
            } );
    }
    for( std::thread &thread : threads )
    {
        thread.join();
    }
    EXPECT_EQ( mismatches.load(), 0 );
}

// The registrations the converters make: fourteen readers (the implicit
// shapes and NURBS curves read only), five writers, and nothing for other
// prim types or host classes.
TEST( ConverterRegistryTest, Registrations )
{
    // The prims have no authored attributes, so a reader has to return an object from what the
    // schema alone provides.
    const UsdStageRefPtr stage = stageFromText( R"(
def Mesh "mesh" {}
def BasisCurves "curves" {}
def Points "points" {}
def Camera "camera" {}
def Sphere "sphere" {}
def PointInstancer "instancer" {}
def Xform "xform" {}
def Scope "scope" {}
def "untyped" {}
def Cube "cube" {}
def Cylinder "cylinder" {}
def Cylinder_1 "cylinder1" {}
def Cone "cone" {}
def Capsule "capsule" {}
def Capsule_1 "capsule1" {}
def Plane "plane" {}
def NurbsCurves "nurbs" {}
def NurbsPatch "patch" {}
)" );
    const std::map<std::string, bool> readable = {
        { "mesh", true },      { "curves", true },    { "points", true }, { "camera", true },   { "sphere", true },
        { "instancer", true }, { "xform", false },    { "scope", false }, { "untyped", false }, { "cube", true },
        { "cylinder", true },  { "cylinder1", true }, { "cone", true },   { "capsule", true },  { "capsule1", true },
        { "plane", true },     { "nurbs", true },     { "patch", false },
    };
    for( const auto &[name, expected] : readable )
    {
        SCOPED_TRACE( name );
        const UsdPrim prim = stage->GetPrimAtPath( SdfPath( "/" + name ) );
        EXPECT_EQ( TamrelUSD::ObjectAlgo::canReadObject( prim ), expected );
        // The answer of canReadObject has to agree with an actual read: an object where it is
        // true, null where it is false.
        EXPECT_EQ( bool( TamrelUSD::ObjectAlgo::readObject( prim, UsdTimeCode::Default(), nullptr ) ), expected );
        // Nothing here has time samples, so this must be false for readable and unreadable types
        // alike.
        EXPECT_FALSE( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( prim ) );
    }

    // Objects without a writer author nothing.
    const UsdStageRefPtr written = UsdStage::CreateInMemory();
    const Tamrel::CompoundObjectPtr group = new Tamrel::CompoundObject;
    const Tamrel::FloatDataPtr value = new Tamrel::FloatData( 1 );
    // The casts give both list elements one pointer type, which the braced list needs for its type
    // to be deduced. The pointers are borrowed; group and value keep the objects alive.
    for( const Tamrel::Object *object :
         { static_cast<const Tamrel::Object *>( group.get() ), static_cast<const Tamrel::Object *>( value.get() ) } )
    {
        EXPECT_FALSE(
            TamrelUSD::ObjectAlgo::writeObject( object, written, SdfPath( "/nothing" ), UsdTimeCode::Default() ) );
    }
    // Beyond the false result, no empty prim may be left behind at the path.
    EXPECT_FALSE( written->GetPrimAtPath( SdfPath( "/nothing" ) ) );
}

// A writer that cannot define its prim says so rather than reporting a
// success, and nothing is thrown.
TEST( ConverterRegistryTest, WritersDeclineWhenThePrimCannotBeDefined )
{
    UsdStageRefPtr stage = UsdStage::CreateInMemory();
    // The only strong reference is the temporary inside the lambda. It dies on return, so the weak
    // pointer has already expired when the writers receive it.
    const TfWeakPtr<UsdStage> expired = [] { return TfWeakPtr<UsdStage>( UsdStage::CreateInMemory() ); }();
    for( const auto &[name, object] : hostObjects( 0 ) )
    {
        SCOPED_TRACE( name );
        // One mark per object, so errors from an earlier writer cannot satisfy the check below.
        TfErrorMark errors;
        // USD defines prims only at absolute paths, so this fails on a live stage, while the next
        // call has a valid path but no stage.
        EXPECT_FALSE(
            TamrelUSD::ObjectAlgo::writeObject( object.get(), stage, SdfPath( "relative" ), UsdTimeCode::Default() ) );
        EXPECT_FALSE( TamrelUSD::ObjectAlgo::writeObject( object.get(), expired, SdfPath( "/expired" ),
                                                          UsdTimeCode::Default() ) );
        // USD reported why.
        EXPECT_FALSE( errors.IsClean() );
        // The errors are expected and are removed here; any still pending when the outermost mark
        // ends would be reported by USD.
        errors.Clear();
    }
}

} // namespace
