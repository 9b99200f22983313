// The object registry, with readers and writers registered by the tests for
// prim types and host classes no real converter claims.

#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/AuthoringAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/CompoundObject.h"
#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include <pxr/base/tf/errorMark.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/dictionary.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/layerOffset.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/capsule.h>
#include <pxr/usd/usdGeom/cone.h>
#include <pxr/usd/usdGeom/scope.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xform.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

PXR_NAMESPACE_USING_DIRECTIVE

// Host classes of the tests' own, with ids outside every library's range.
namespace ObjectAlgoTestClasses
{

class CapsuleObject : public Tamrel::Object
{
  public:
    TAMREL_DECLARE_RUNTIMETYPED( CapsuleObject, Tamrel::Object )
    explicit CapsuleObject( double height = 1.0 ) : height( height ) {}
    double height;
};

class DerivedCapsuleObject : public CapsuleObject
{
  public:
    TAMREL_DECLARE_RUNTIMETYPED( DerivedCapsuleObject, CapsuleObject )
    explicit DerivedCapsuleObject( double height = 1.0 ) : CapsuleObject( height ) {}
};

// Written by an Sdf writer, or, once replaced, by a stage writer.
class ConeObject : public Tamrel::Object
{
  public:
    TAMREL_DECLARE_RUNTIMETYPED( ConeObject, Tamrel::Object )
    explicit ConeObject( double radius = 1.0 ) : radius( radius ) {}
    double radius;
};

TAMREL_DEFINE_RUNTIMETYPED_FUNCTIONS(, CapsuleObject, 990001, "CapsuleObject" )
TAMREL_DEFINE_RUNTIMETYPED_FUNCTIONS(, DerivedCapsuleObject, 990002, "DerivedCapsuleObject" )
TAMREL_DEFINE_RUNTIMETYPED_FUNCTIONS(, ConeObject, 990003, "ConeObject" )

} // namespace ObjectAlgoTestClasses

namespace
{

using ObjectAlgoTestClasses::CapsuleObject;
using ObjectAlgoTestClasses::ConeObject;
using ObjectAlgoTestClasses::DerivedCapsuleObject;

Tamrel::ObjectPtr readCapsule( UsdGeomCapsule &capsule, UsdTimeCode time, const Tamrel::Canceller *canceller )
{
    Tamrel::Canceller::check( canceller );
    double height = 0;
    capsule.GetHeightAttr().Get( &height, time );
    // Declines capsules of no height.
    return height > 0 ? new CapsuleObject( height ) : nullptr;
}

bool capsuleMightBeTimeVarying( UsdGeomCapsule &capsule )
{
    return capsule.GetHeightAttr().ValueMightBeTimeVarying();
}

// Prim types of the tests' own, so that no real converter's type is
// claimed; USD's fallback prim types make them capsules.
const TfToken g_capsuleType( "ObjectAlgoTestCapsule" );
const TfToken g_otherCapsuleType( "ObjectAlgoTestOtherCapsule" );

UsdStageRefPtr stageWithTestTypes()
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    VtDictionary fallbacks;
    for( const TfToken &type : { g_capsuleType, g_otherCapsuleType } )
    {
        fallbacks[type.GetString()] = VtValue( VtTokenArray{ TfToken( "Capsule" ) } );
    }
    stage->SetMetadata( UsdTokens->fallbackPrimTypes, fallbacks );
    return stage;
}

UsdGeomCapsule defineCapsule( const UsdStagePtr &stage, const char *path, const TfToken &type = g_capsuleType )
{
    return UsdGeomCapsule( stage->DefinePrim( SdfPath( path ), type ) );
}

bool writeCapsule( const CapsuleObject *object, const TfWeakPtr<UsdStage> &stage, const SdfPath &path,
                   UsdTimeCode time )
{
    if( object->height <= 0 )
    {
        return false;
    }
    return UsdGeomCapsule( stage->DefinePrim( path, g_capsuleType ) ).CreateHeightAttr().Set( object->height, time );
}

void registerCapsule()
{
    TamrelUSD::ObjectAlgo::ReaderDescription<UsdGeomCapsule>( g_capsuleType, &readCapsule, &capsuleMightBeTimeVarying );
    TamrelUSD::ObjectAlgo::WriterDescription<CapsuleObject>{ &writeCapsule };
}

double heightOf( const Tamrel::ObjectPtr &object )
{
    const CapsuleObject *capsule = Tamrel::runTimeCast<CapsuleObject>( object.get() );
    EXPECT_TRUE( capsule ) << ( object ? object->typeName() : "null" );
    return capsule ? capsule->height : -1;
}

std::string layerText( const UsdStageRefPtr &stage )
{
    std::string text;
    stage->GetRootLayer()->ExportToString( &text );
    return text;
}

TEST( ObjectAlgoTest, primsWithoutAReaderHaveNoObject )
{
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const UsdPrim prims[] = {
        UsdGeomXform::Define( stage, SdfPath( "/xform" ) ).GetPrim(),
        UsdGeomScope::Define( stage, SdfPath( "/scope" ) ).GetPrim(),
        stage->DefinePrim( SdfPath( "/untyped" ) ),
        stage->GetPseudoRoot(),
    };
    for( const UsdPrim &prim : prims )
    {
        EXPECT_FALSE( TamrelUSD::ObjectAlgo::canReadObject( prim ) ) << prim.GetPath();
        EXPECT_FALSE( TamrelUSD::ObjectAlgo::readObject( prim, UsdTimeCode( 1 ), nullptr ) ) << prim.GetPath();
        EXPECT_FALSE( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( prim ) ) << prim.GetPath();
    }
}

TEST( ObjectAlgoTest, readersAreFoundByTheExactTypeName )
{
    registerCapsule();
    const UsdStageRefPtr stage = stageWithTestTypes();
    const UsdGeomCapsule capsule = defineCapsule( stage, "/capsule" );
    capsule.CreateHeightAttr().Set( 2.0, UsdTimeCode( 1 ) );
    capsule.GetHeightAttr().Set( 4.0, UsdTimeCode( 3 ) );
    const UsdGeomCapsule still = defineCapsule( stage, "/still" );
    still.CreateHeightAttr().Set( 5.0 );
    const UsdGeomCapsule flat = defineCapsule( stage, "/flat" );
    flat.CreateHeightAttr().Set( 0.0 );

    EXPECT_TRUE( TamrelUSD::ObjectAlgo::canReadObject( capsule.GetPrim() ) );
    EXPECT_DOUBLE_EQ( heightOf( TamrelUSD::ObjectAlgo::readObject( capsule.GetPrim(), UsdTimeCode( 2 ), nullptr ) ),
                      3.0 );
    EXPECT_TRUE( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( capsule.GetPrim() ) );
    EXPECT_FALSE( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( still.GetPrim() ) );
    // A reader that declines still counts as one.
    EXPECT_TRUE( TamrelUSD::ObjectAlgo::canReadObject( flat.GetPrim() ) );
    EXPECT_FALSE( TamrelUSD::ObjectAlgo::readObject( flat.GetPrim(), UsdTimeCode::Default(), nullptr ) );

    // The name decides, not the schema: a prim of another type name with
    // the same capsule schema is not read.
    const UsdGeomCapsule other = defineCapsule( stage, "/other", g_otherCapsuleType );
    other.CreateHeightAttr().Set( 1.0 );
    ASSERT_TRUE( other );
    EXPECT_FALSE( TamrelUSD::ObjectAlgo::canReadObject( other.GetPrim() ) );
    EXPECT_FALSE( TamrelUSD::ObjectAlgo::readObject( other.GetPrim(), UsdTimeCode( 1 ), nullptr ) );

    // Neither base schemas nor applied API schemas match: a reader for the
    // abstract "Gprim" does not read capsules, one for "CollectionAPI" does
    // not read a prim that only has the collection applied. (No prim is
    // ever typed with either name, so these registrations touch nothing
    // else.)
    const Tamrel::ObjectPtr marker = new Tamrel::IntData( 1 );
    const auto always = [marker]( const UsdPrim &, UsdTimeCode, const Tamrel::Canceller * ) { return marker; };
    const auto varies = []( const UsdPrim & ) { return true; };
    TamrelUSD::ObjectAlgo::registerReader( TfToken( "Gprim" ), always, varies );
    TamrelUSD::ObjectAlgo::registerReader( TfToken( "CollectionAPI" ), always, varies );
    const UsdPrim withAPI = stage->DefinePrim( SdfPath( "/withAPI" ) );
    UsdCollectionAPI::Apply( withAPI, TfToken( "c" ) );
    EXPECT_FALSE( TamrelUSD::ObjectAlgo::canReadObject( withAPI ) );
    EXPECT_FALSE( TamrelUSD::ObjectAlgo::canReadObject( other.GetPrim() ) );
    EXPECT_NE( TamrelUSD::ObjectAlgo::readObject( capsule.GetPrim(), UsdTimeCode( 1 ), nullptr ), marker );
}

TEST( ObjectAlgoTest, aSecondRegistrationReplacesReaderAndTestTogether )
{
    const TfToken typeName( "ObjectAlgoTestReplaced" );
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const UsdPrim prim = stage->DefinePrim( SdfPath( "/p" ), typeName );

    TamrelUSD::ObjectAlgo::registerReader(
        typeName,
        []( const UsdPrim &, UsdTimeCode, const Tamrel::Canceller * )
        { return Tamrel::ObjectPtr( new Tamrel::IntData( 1 ) ); },
        []( const UsdPrim & ) { return true; } );
    EXPECT_TRUE( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( prim ) );

    TamrelUSD::ObjectAlgo::registerReader(
        typeName,
        []( const UsdPrim &, UsdTimeCode time, const Tamrel::Canceller * )
        { return Tamrel::ObjectPtr( new Tamrel::DoubleData( time.GetValue() ) ); },
        []( const UsdPrim & ) { return false; } );
    const Tamrel::ObjectPtr object = TamrelUSD::ObjectAlgo::readObject( prim, UsdTimeCode( 7 ), nullptr );
    const Tamrel::DoubleData *data = Tamrel::runTimeCast<Tamrel::DoubleData>( object.get() );
    ASSERT_TRUE( data );
    EXPECT_EQ( data->readable(), 7.0 );
    EXPECT_FALSE( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( prim ) );
}

TEST( ObjectAlgoTest, theCancellerIsPassedThroughAndItsExceptionToo )
{
    const TfToken typeName( "ObjectAlgoTestCanceller" );
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const UsdPrim prim = stage->DefinePrim( SdfPath( "/p" ), typeName );
    const Tamrel::Canceller *seen = reinterpret_cast<const Tamrel::Canceller *>( 1 );
    TamrelUSD::ObjectAlgo::registerReader(
        typeName,
        [&seen]( const UsdPrim &, UsdTimeCode, const Tamrel::Canceller *canceller )
        {
            seen = canceller;
            Tamrel::Canceller::check( canceller );
            return Tamrel::ObjectPtr( new Tamrel::IntData( 1 ) );
        },
        []( const UsdPrim & ) { return false; } );

    EXPECT_TRUE( TamrelUSD::ObjectAlgo::readObject( prim, UsdTimeCode( 0 ), nullptr ) );
    EXPECT_EQ( seen, nullptr );
    Tamrel::Canceller canceller;
    canceller.cancel();
    EXPECT_THROW( TamrelUSD::ObjectAlgo::readObject( prim, UsdTimeCode( 0 ), &canceller ), Tamrel::Cancelled );
    EXPECT_EQ( seen, &canceller );
}

TEST( ObjectAlgoTest, writersAreFoundByTheExactTypeId )
{
    registerCapsule();
    const UsdStageRefPtr stage = stageWithTestTypes();
    const TfWeakPtr<UsdStage> weakStage( stage );

    const Tamrel::ConstObjectPtr written = new CapsuleObject( 2.5 );
    EXPECT_TRUE( TamrelUSD::ObjectAlgo::writeObject( written.get(), weakStage, SdfPath( "/c" ), UsdTimeCode( 4 ) ) );
    const UsdGeomCapsule capsule( stage->GetPrimAtPath( SdfPath( "/c" ) ) );
    ASSERT_TRUE( capsule );
    double height = 0;
    capsule.GetHeightAttr().Get( &height, UsdTimeCode( 4 ) );
    EXPECT_EQ( height, 2.5 );
    EXPECT_EQ( capsule.GetHeightAttr().GetNumTimeSamples(), 1u );

    // A declining writer, a class derived from a written one, and classes
    // without writers: false, and nothing authored.
    const std::string before = layerText( stage );
    const Tamrel::ConstObjectPtr refused[] = {
        new CapsuleObject( 0 ),
        new DerivedCapsuleObject( 2 ),
        new Tamrel::IntData( 3 ),
        new Tamrel::CompoundObject(),
    };
    for( const Tamrel::ConstObjectPtr &object : refused )
    {
        EXPECT_FALSE(
            TamrelUSD::ObjectAlgo::writeObject( object.get(), weakStage, SdfPath( "/refused" ), UsdTimeCode( 1 ) ) )
            << object->typeName();
    }
    // No object at all is refused the same way.
    EXPECT_FALSE( TamrelUSD::ObjectAlgo::writeObject( nullptr, weakStage, SdfPath( "/refused" ), UsdTimeCode( 1 ) ) );
    EXPECT_EQ( layerText( stage ), before );
}

// The cone's radius through Sdf, as the library's own writers author.
bool writeConeWithSdf( const ConeObject *object, const TamrelUSD::AuthoringAlgo::PrimTarget &target, UsdTimeCode time )
{
    return TamrelUSD::AuthoringAlgo::definePrim( target, TfToken( "Cone" ) ) &&
           TamrelUSD::AuthoringAlgo::setAttribute( target, UsdGeomTokens->radius, SdfValueTypeNames->Double,
                                                   VtValue( object->radius ), time );
}

// The same through the Usd API, with the height as well, to tell the two
// apart.
bool writeConeWithUsd( const ConeObject *object, const TfWeakPtr<UsdStage> &stage, const SdfPath &path,
                       UsdTimeCode time )
{
    const UsdGeomCone cone = UsdGeomCone::Define( stage, path );
    return cone && cone.CreateRadiusAttr().Set( object->radius, time ) && cone.CreateHeightAttr().Set( 7.0, time );
}

double coneValue( const UsdStageRefPtr &stage, const char *path, const TfToken &name, UsdTimeCode time )
{
    double value = -1;
    stage->GetPrimAtPath( SdfPath( path ) ).GetAttribute( name ).Get( &value, time );
    return value;
}

// One writer serves a caller's stage, in its edit target, and a layer of its
// own; registering a writer of the other form replaces it.
TEST( ObjectAlgoTest, aWriterOfEitherFormServesStagesAndLayers )
{
    TamrelUSD::ObjectAlgo::WriterDescription<ConeObject>{ &writeConeWithSdf };
    const Tamrel::ConstObjectPtr cone = new ConeObject( 2.5 );

    // A stage edited in a sublayer placed 10 time codes later: the sample
    // lands in the sublayer, at the sublayer's own time.
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const SdfLayerRefPtr sublayer = SdfLayer::CreateAnonymous( ".usda" );
    stage->GetRootLayer()->SetSubLayerPaths( { sublayer->GetIdentifier() } );
    stage->GetRootLayer()->SetSubLayerOffset( SdfLayerOffset( 10 ), 0 );
    stage->SetEditTarget( stage->GetEditTargetForLocalLayer( sublayer ) );
    ASSERT_TRUE( TamrelUSD::ObjectAlgo::writeObject( cone.get(), stage, SdfPath( "/cone" ), UsdTimeCode( 14 ) ) );
    EXPECT_EQ( stage->GetPrimAtPath( SdfPath( "/cone" ) ).GetTypeName(), TfToken( "Cone" ) );
    EXPECT_EQ( coneValue( stage, "/cone", UsdGeomTokens->radius, UsdTimeCode( 14 ) ), 2.5 );
    EXPECT_EQ( sublayer->ListTimeSamplesForPath( SdfPath( "/cone.radius" ) ), std::set<double>{ 4.0 } );
    EXPECT_FALSE( stage->GetRootLayer()->GetPrimAtPath( SdfPath( "/cone" ) ) );

    // A layer of its own.
    const SdfLayerRefPtr layer = SdfLayer::CreateAnonymous( ".usda" );
    ASSERT_TRUE( TamrelUSD::ObjectAlgo::writeObject( cone.get(), SdfLayerHandle( layer ), SdfPath( "/cone" ),
                                                     UsdTimeCode( 14 ) ) );
    const UsdStageRefPtr onLayer = UsdStage::Open( layer );
    EXPECT_EQ( coneValue( onLayer, "/cone", UsdGeomTokens->radius, UsdTimeCode( 14 ) ), 2.5 );
    EXPECT_EQ( layer->ListTimeSamplesForPath( SdfPath( "/cone.radius" ) ), std::set<double>{ 14.0 } );

    // A stage writer in its place, on a layer of its own too (through a
    // stage opened on it), and only it.
    TamrelUSD::ObjectAlgo::WriterDescription<ConeObject>{ &writeConeWithUsd };
    const SdfLayerRefPtr second = SdfLayer::CreateAnonymous( ".usda" );
    ASSERT_TRUE( TamrelUSD::ObjectAlgo::writeObject( cone.get(), SdfLayerHandle( second ), SdfPath( "/cone" ),
                                                     UsdTimeCode( 14 ) ) );
    const UsdStageRefPtr onSecond = UsdStage::Open( second );
    EXPECT_EQ( coneValue( onSecond, "/cone", UsdGeomTokens->radius, UsdTimeCode( 14 ) ), 2.5 );
    EXPECT_EQ( coneValue( onSecond, "/cone", UsdGeomTokens->height, UsdTimeCode( 14 ) ), 7.0 );

    // And the Sdf writer back: no height.
    TamrelUSD::ObjectAlgo::WriterDescription<ConeObject>{ &writeConeWithSdf };
    const SdfLayerRefPtr third = SdfLayer::CreateAnonymous( ".usda" );
    ASSERT_TRUE( TamrelUSD::ObjectAlgo::writeObject( cone.get(), SdfLayerHandle( third ), SdfPath( "/cone" ),
                                                     UsdTimeCode( 14 ) ) );
    EXPECT_FALSE( third->GetAttributeAtPath( SdfPath( "/cone.height" ) ) );

    // No layer, like an expired stage, is refused with USD's error.
    TfErrorMark errors;
    EXPECT_FALSE(
        TamrelUSD::ObjectAlgo::writeObject( cone.get(), SdfLayerHandle(), SdfPath( "/cone" ), UsdTimeCode( 1 ) ) );
    EXPECT_FALSE( errors.IsClean() );
    errors.Clear();
}

} // namespace
