#ifndef TAMREL_TESTS_CONVERTERTESTING_H
#define TAMREL_TESTS_CONVERTERTESTING_H

// What the object converter tests share: reading and writing through the
// object registry, capturing the host's messages, and building host data
// from literals.

#include "LayerSpecs.h"
#include "MessageCapture.h"
#include "TamrelUSD/ObjectAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Message.h"
#include "Tamrel/Object.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/Camera.h"
#include "TamrelScene/CurvesPrimitive.h"
#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PointsPrimitive.h"
#include "TamrelScene/Primitive.h"
#include "TamrelScene/SpherePrimitive.h"

#include <pxr/base/tf/errorMark.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/timeCode.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ConverterTesting
{

using TestSupport::MessageCapture;

/// The object the registry reads from `prim`, cast to `T` (null when the
/// reader gave something else).
template<typename T>
boost::intrusive_ptr<T> read( const PXR_NS::UsdPrim &prim, PXR_NS::UsdTimeCode time = PXR_NS::UsdTimeCode::Default(),
                              const Tamrel::Canceller *canceller = nullptr )
{
    return Tamrel::runTimeCast<T>( TamrelUSD::ObjectAlgo::readObject( prim, time, canceller ) );
}

/// Whether the stage is its root layer alone (no sublayers, references or
/// session opinions), so that the layer, written on its own, is the scene.
inline bool standsAlone( const PXR_NS::UsdStageRefPtr &stage )
{
    const PXR_NS::SdfLayerHandle session = stage->GetSessionLayer();
    return stage->GetUsedLayers().size() <= 2 && ( !session || session->GetRootPrims().empty() ) &&
           stage->GetEditTarget().GetLayer() == stage->GetRootLayer();
}

/// Writes `object` through the registry to `path` on `stage`; fails the test
/// when the writer declines.
///
/// Every writer serves both a caller's stage and a layer written on its
/// own, so each write goes both ways: onto a copy of the stage's root layer
/// through the layer entry, then onto the stage. When the stage stands
/// alone the two must agree: the same result, the same messages (given
/// once, as the stage's), USD errors on both or neither, and the same specs.
inline PXR_NS::UsdPrim write( const Tamrel::Object &object, const PXR_NS::UsdStageRefPtr &stage,
                              const std::string &path, PXR_NS::UsdTimeCode time = PXR_NS::UsdTimeCode::Default() )
{
    const PXR_NS::SdfPath sdfPath( path );
    PXR_NS::SdfLayerRefPtr alone;
    bool writtenAlone = false;
    bool errorsAlone = false;
    std::vector<MessageCapture::Message> messagesAlone;
    if( standsAlone( stage ) )
    {
        alone = PXR_NS::SdfLayer::CreateAnonymous( ".usda" );
        alone->TransferContent( stage->GetRootLayer() );
        MessageCapture capture;
        PXR_NS::TfErrorMark errors;
        writtenAlone = TamrelUSD::ObjectAlgo::writeObject( &object, PXR_NS::SdfLayerHandle( alone ), sdfPath, time );
        errorsAlone = !errors.IsClean();
        // The stage's write below gives the same errors to the caller.
        errors.Clear();
        messagesAlone = capture.messages();
    }

    bool written = false;
    bool errorsOnStage = false;
    std::vector<MessageCapture::Message> messages;
    {
        MessageCapture capture;
        PXR_NS::TfErrorMark errors;
        written = TamrelUSD::ObjectAlgo::writeObject( &object, stage, sdfPath, time );
        errorsOnStage = !errors.IsClean();
        messages = capture.messages();
    }
    for( const MessageCapture::Message &message : messages )
    {
        Tamrel::msg( message.level, message.context, message.text );
    }
    EXPECT_TRUE( written );

    if( alone )
    {
        EXPECT_EQ( writtenAlone, written ) << "written on a layer of its own and on the stage";
        EXPECT_EQ( errorsAlone, errorsOnStage ) << "USD errors on a layer of its own and on the stage";
        EXPECT_EQ( messagesAlone.size(), messages.size() );
        for( std::size_t i = 0; i < std::min( messagesAlone.size(), messages.size() ); ++i )
        {
            EXPECT_EQ( messagesAlone[i].text, messages[i].text );
            EXPECT_EQ( messagesAlone[i].context, messages[i].context );
        }
        EXPECT_TRUE( TestSupport::sameSpecs( alone, stage->GetRootLayer() ) ) << "written on a layer of its own";
    }
    return stage->GetPrimAtPath( sdfPath );
}

/// Host data from literals.
inline Tamrel::IntVectorDataPtr ints( std::vector<int> values )
{
    return new Tamrel::IntVectorData( std::move( values ) );
}

inline Tamrel::FloatVectorDataPtr floats( std::vector<float> values )
{
    return new Tamrel::FloatVectorData( std::move( values ) );
}

inline Tamrel::V3fVectorDataPtr
points( std::vector<Imath::V3f> values,
        Tamrel::GeometricData::Interpretation interpretation = Tamrel::GeometricData::Point )
{
    return new Tamrel::V3fVectorData( std::move( values ), interpretation );
}

/// The vector a variable's data holds, or an empty one (with a failure)
/// when it holds something else.
template<typename T>
std::vector<T> values( const TamrelScene::Primitive &primitive, const std::string &name )
{
    const auto *data = primitive.variableData<Tamrel::TypedData<std::vector<T>>>( name );
    EXPECT_TRUE( data ) << "no variable \"" << name << "\" of " << Tamrel::TypedData<std::vector<T>>::staticTypeName();
    return data ? data->readable() : std::vector<T>();
}

/// Compares host objects; on failure names the primitive variables that
/// differ.
inline ::testing::AssertionResult equalObjects( const Tamrel::Object *a, const Tamrel::Object *b )
{
    if( !a || !b )
    {
        return ::testing::AssertionFailure() << "null object";
    }
    if( a->isEqualTo( b ) )
    {
        return ::testing::AssertionSuccess();
    }
    auto result = ::testing::AssertionFailure() << a->typeName() << " and " << b->typeName() << " differ";
    const auto *pa = dynamic_cast<const TamrelScene::Primitive *>( a );
    const auto *pb = dynamic_cast<const TamrelScene::Primitive *>( b );
    if( pa && pb )
    {
        for( const auto &[name, variable] : pa->variables )
        {
            const auto it = pb->variables.find( name );
            if( it == pb->variables.end() )
            {
                result << "; \"" << name << "\" only in the first";
            }
            else if( it->second != variable )
            {
                result << "; \"" << name << "\" differs";
            }
        }
        for( const auto &[name, variable] : pb->variables )
        {
            if( !pa->variables.count( name ) )
            {
                result << "; \"" << name << "\" only in the second";
            }
        }
    }
    return result;
}

/// One host object of every kind with a writer, as they would be at `time`:
/// the point positions move, and so do the indices of an indexed variable,
/// the holes, widths and camera values, so that each is read back at the
/// time it was written.
inline std::map<std::string, Tamrel::ObjectPtr> hostObjects( double time )
{
    using TamrelScene::PrimitiveVariable;
    const float t = float( time );
    const bool odd = int( time ) % 2;
    std::map<std::string, Tamrel::ObjectPtr> result;

    TamrelScene::MeshPrimitivePtr mesh = new TamrelScene::MeshPrimitive(
        ints( { 4, 3 } ), ints( { 0, 1, 2, 3, 1, 4, 2 } ), "catmullClark",
        points( { { 0, 0, t }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 }, { 2, 0.5f, t } } ) );
    mesh->setCorners( ints( { 0 } ), floats( { 3 } ) );
    mesh->setCreases( ints( { 2 } ), ints( { 1, 2 } ), floats( { 1.5f } ) );
    mesh->variables["N"] =
        PrimitiveVariable( PrimitiveVariable::FaceVarying, points( std::vector<Imath::V3f>( 7, Imath::V3f( 0, 0, 1 ) ),
                                                                   Tamrel::GeometricData::Normal ) );
    mesh->variables["uv"] = PrimitiveVariable(
        PrimitiveVariable::FaceVarying,
        new Tamrel::V2fVectorData( { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } }, Tamrel::GeometricData::UV ),
        odd ? ints( { 3, 2, 1, 0, 0, 1, 2 } ) : ints( { 0, 1, 2, 3, 1, 0, 2 } ) );
    mesh->variables["holeIndices"] = PrimitiveVariable( PrimitiveVariable::Constant, ints( { odd ? 0 : 1 } ) );
    mesh->variables["Cs"] =
        PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::Color3fData( Imath::Color3f( 1, 0, 0 ) ) );
    mesh->variables["weight"] = PrimitiveVariable( PrimitiveVariable::Vertex, floats( { 1, 2, 3, 4, 5 } ) );
    result["mesh"] = mesh;

    std::vector<Imath::V3f> curvePoints;
    for( int i = 0; i < 9; ++i )
    {
        curvePoints.emplace_back( float( i ), t, float( i % 2 ) );
    }
    TamrelScene::CurvesPrimitivePtr curves = new TamrelScene::CurvesPrimitive(
        ints( { 4, 5 } ), Tamrel::CubicBasisf::bSpline(), true, points( curvePoints ) );
    curves->variables["width"] =
        PrimitiveVariable( PrimitiveVariable::Vertex, floats( std::vector<float>( 9, 0.1f + t ) ) );
    curves->variables["Cs"] =
        PrimitiveVariable( PrimitiveVariable::Uniform,
                           new Tamrel::Color3fVectorData( { Imath::Color3f( 1, 0, 0 ), Imath::Color3f( 0, 1, 0 ) } ) );
    result["curves"] = curves;

    TamrelScene::PointsPrimitivePtr cloud =
        new TamrelScene::PointsPrimitive( points( { { 0, 0, 0 }, { t, 1, 0 }, { 2, 2, 2 } } ) );
    cloud->variables["id"] = PrimitiveVariable( PrimitiveVariable::Vertex, new Tamrel::Int64VectorData( { 3, 1, 2 } ) );
    cloud->variables["width"] = PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::FloatData( 0.25f + t ) );
    cloud->variables["velocity"] = PrimitiveVariable(
        PrimitiveVariable::Vertex, points( { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }, Tamrel::GeometricData::Vector ) );
    result["points"] = cloud;

    TamrelScene::CameraPtr perspective = new TamrelScene::Camera;
    perspective->setFocalLength( 50 + t );
    perspective->setAperture( Imath::V2f( 36, 24 ) );
    perspective->setApertureOffset( Imath::V2f( 1, -1 ) );
    perspective->setClippingPlanes( Imath::V2f( 0.1f, 1000 ) );
    perspective->setFStop( 5.6f );
    perspective->setFocusDistance( 12 + t );
    perspective->setShutter( Imath::V2f( -0.25f, 0.25f ) );
    perspective->setFocalLengthWorldScale( 0.1f );
    perspective->setProjection( "perspective" );
    result["perspective"] = perspective;

    TamrelScene::CameraPtr orthographic = new TamrelScene::Camera;
    orthographic->setProjection( "orthographic" );
    orthographic->setAperture( Imath::V2f( 20 + t, 10 ) );
    orthographic->setFocalLengthWorldScale( 0.1f );
    result["orthographic"] = orthographic;

    TamrelScene::SpherePrimitivePtr sphere = new TamrelScene::SpherePrimitive( 2 );
    sphere->variables["Cs"] =
        PrimitiveVariable( PrimitiveVariable::Constant, new Tamrel::Color3fData( Imath::Color3f( 0, 0, 1 ) ) );
    result["sphere"] = sphere;

    return result;
}

/// A stage in memory holding the layer text `usda` (after its header).
inline PXR_NS::UsdStageRefPtr stageFromText( const std::string &usda )
{
    PXR_NS::UsdStageRefPtr stage = PXR_NS::UsdStage::CreateInMemory();
    EXPECT_TRUE( stage->GetRootLayer()->ImportFromString( "#usda 1.0\n" + usda ) ) << usda;
    return stage;
}

} // namespace ConverterTesting

#endif // TAMREL_TESTS_CONVERTERTESTING_H
