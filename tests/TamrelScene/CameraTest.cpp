/*
 * Checks that a camera keeps its settings as named entries in a compound of data, with typed
 * getters and setters on top. A getter reads its entry and answers with a default when the entry
 * is absent or holds the wrong class; a setter writes one entry. Equality, hashing and copying are
 * expected to work on those entries alone. Each test builds its own cameras, so no state passes
 * between tests and their order does not matter.
 */
#include "TamrelScene/Camera.h"

#include "Tamrel/CompoundData.h"
#include "Tamrel/TypedData.h"

#include <gtest/gtest.h>

using namespace TamrelScene;

namespace
{

TEST( CameraTest, DefaultsWhenNothingIsStored )
{
    CameraPtr camera = new Camera;
    // Checked before any getter runs: the constructor writes no entries, so the values below are
    // fallbacks supplied on reading, not stored data.
    EXPECT_TRUE( camera->parameters()->readable().empty() );
    EXPECT_EQ( camera->getProjection(), "perspective" );
    EXPECT_EQ( camera->getAperture(), Imath::V2f( 36, 24 ) );
    EXPECT_EQ( camera->getApertureOffset(), Imath::V2f( 0 ) );
    EXPECT_EQ( camera->getFocalLength(), 35.0f );
    EXPECT_FLOAT_EQ( camera->getFocalLengthWorldScale(), 0.1f );
    EXPECT_EQ( camera->getClippingPlanes(), Imath::V2f( 0.01f, 100000.0f ) );
    EXPECT_EQ( camera->getFStop(), 0.0f );
    EXPECT_EQ( camera->getFocusDistance(), 1.0f );
    EXPECT_EQ( camera->getShutter(), Imath::V2f( 0 ) );
    EXPECT_EQ( camera->getResolution(), Imath::V2i( 640, 480 ) );
    EXPECT_EQ( camera->getPixelAspectRatio(), 1.0f );
    EXPECT_EQ( camera->getFilmFit(), Camera::Horizontal );
}

TEST( CameraTest, SettersStoreNamedParameters )
{
    CameraPtr camera = new Camera;
    camera->setProjection( "orthographic" );
    camera->setAperture( Imath::V2f( 20, 10 ) );
    camera->setApertureOffset( Imath::V2f( 1, -1 ) );
    camera->setFocalLength( 50 );
    camera->setFocalLengthWorldScale( 1 );
    camera->setClippingPlanes( Imath::V2f( 0.1f, 1000 ) );
    camera->setFStop( 2.8f );
    camera->setFocusDistance( 7 );
    camera->setShutter( Imath::V2f( -0.25f, 0.25f ) );
    camera->setResolution( Imath::V2i( 1920, 1080 ) );
    camera->setPixelAspectRatio( 2 );
    camera->setFilmFit( Camera::Fill );

    EXPECT_EQ( camera->getProjection(), "orthographic" );
    EXPECT_EQ( camera->getAperture(), Imath::V2f( 20, 10 ) );
    EXPECT_EQ( camera->getApertureOffset(), Imath::V2f( 1, -1 ) );
    EXPECT_EQ( camera->getFocalLength(), 50.0f );
    EXPECT_EQ( camera->getFocalLengthWorldScale(), 1.0f );
    EXPECT_EQ( camera->getClippingPlanes(), Imath::V2f( 0.1f, 1000 ) );
    EXPECT_EQ( camera->getFStop(), 2.8f );
    EXPECT_EQ( camera->getFocusDistance(), 7.0f );
    EXPECT_EQ( camera->getShutter(), Imath::V2f( -0.25f, 0.25f ) );
    EXPECT_EQ( camera->getResolution(), Imath::V2i( 1920, 1080 ) );
    EXPECT_EQ( camera->getPixelAspectRatio(), 2.0f );
    EXPECT_EQ( camera->getFilmFit(), Camera::Fill );

    // The parameters are plain named data that other code can read.
    const Tamrel::CompoundData *p = camera->parameters();
    ASSERT_NE( p->member<Tamrel::StringData>( "projection" ), nullptr );
    EXPECT_EQ( p->member<Tamrel::StringData>( "projection" )->readable(), "orthographic" );
    ASSERT_NE( p->member<Tamrel::V2fData>( "aperture" ), nullptr );
    ASSERT_NE( p->member<Tamrel::FloatData>( "focalLengthWorldScale" ), nullptr );
    ASSERT_NE( p->member<Tamrel::V2fData>( "clippingPlanes" ), nullptr );
    ASSERT_NE( p->member<Tamrel::V2fData>( "shutter" ), nullptr );
    // Twelve setters ran and each must own exactly one name. Two setters sharing a name would give
    // fewer entries, and one that wrote a helper entry would give more.
    EXPECT_EQ( p->readable().size(), 12u );
}

TEST( CameraTest, ParametersOfTheWrongTypeFallBackToDefaults )
{
    Tamrel::CompoundDataPtr parameters = new Tamrel::CompoundData;
    // The stored 50 is a double. The getter must not convert it, so the default of 35 comes back
    // instead.
    parameters->writable()["focalLength"] = new Tamrel::DoubleData( 50.0 );
    parameters->writable()["projection"] = new Tamrel::IntData( 1 );
    // An integer that matches no fit must not come back cast to the enumeration; Horizontal is
    // expected.
    parameters->writable()["filmFit"] = new Tamrel::IntData( 42 );
    CameraPtr camera = new Camera( parameters );
    // Compares raw pointers: the camera uses the very compound it was given and leaves the
    // unusable entries in place.
    EXPECT_EQ( camera->parameters(), parameters.get() );
    EXPECT_EQ( camera->getFocalLength(), 35.0f );
    EXPECT_EQ( camera->getProjection(), "perspective" );
    EXPECT_EQ( camera->getFilmFit(), Camera::Horizontal );
}

TEST( CameraTest, EqualityHashAndCopyFollowTheParameters )
{
    CameraPtr a = new Camera;
    a->setFocalLength( 50 );
    CameraPtr b = new Camera;
    b->setFocalLength( 50 );
    EXPECT_TRUE( a->isEqualTo( b.get() ) );
    EXPECT_EQ( a->hash(), b->hash() );

    // b now has an entry that a lacks, which is enough to break both equality and the hash.
    b->setFStop( 4 );
    EXPECT_FALSE( a->isEqualTo( b.get() ) );
    EXPECT_NE( a->hash(), b->hash() );

    CameraPtr copy = b->copy();
    EXPECT_TRUE( copy->isEqualTo( b.get() ) );
    // The copy needs its own compound. If it were shared, setting 8 on the copy would also change
    // b, which must still read 4.
    EXPECT_NE( copy->parameters(), b->parameters() );
    copy->setFStop( 8 );
    EXPECT_EQ( b->getFStop(), 4.0f );
}

} // namespace
