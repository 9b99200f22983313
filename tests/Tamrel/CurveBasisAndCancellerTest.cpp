/*
 * Checks the preset cubic bases and the cancellation flag through their public interfaces. The
 * basis tests compare the presets with one another, then their weights, a point evaluation and
 * segment counts with values worked out by hand. The cancellation test follows one flag from unset
 * to set, with the change made on another thread, and then looks at the type and text of what is
 * thrown.
 */
#include "Tamrel/Canceller.h"
#include "Tamrel/CubicBasis.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Tamrel;

namespace
{

TEST( CubicBasisTest, PresetsAreDistinctAndEqualToThemselves )
{
    // Holding addresses lets the loops tell "same preset" from "equal value".
    const CubicBasisf *presets[] = { &CubicBasisf::linear(), &CubicBasisf::bezier(), &CubicBasisf::bSpline(),
                                     &CubicBasisf::catmullRom() };
    for( const auto *a : presets )
    {
        for( const auto *b : presets )
        {
            // Both orders of each pair are visited, so value equality must agree with identity and
            // be symmetric.
            EXPECT_EQ( *a == *b, a == b );
            EXPECT_EQ( *a != *b, a != b );
        }
    }
    EXPECT_EQ( CubicBasisf::linear().step, 1u );
    EXPECT_EQ( CubicBasisf::bezier().step, 3u );
    EXPECT_EQ( CubicBasisf::bSpline().step, 1u );
    EXPECT_EQ( CubicBasisf::catmullRom().step, 1u );

    // Equality needs both the matrix and the step.
    CubicBasisf b = CubicBasisf::bezier();
    EXPECT_EQ( b, CubicBasisf::bezier() );
    // The matrix is untouched here; only the step goes from 3 to 1.
    b.step = 1;
    EXPECT_NE( b, CubicBasisf::bezier() );
    CubicBasisf c = CubicBasisf::bSpline();
    // The step still matches, so this one matrix element alone must break equality.
    c.matrix[0][0] += 1e-3f;
    EXPECT_NE( c, CubicBasisf::bSpline() );
}

TEST( CubicBasisTest, PresetsWeighTheirPointsAsExpected )
{
    struct Case
    {
        // A reference, so the accessors must return objects that outlive the table.
        const CubicBasisf &basis;
        float t;
        float expected[4];
    };
    const Case cases[] = {
        { CubicBasisf::linear(), 0.25f, { 0.75f, 0.25f, 0, 0 } },
        // Bezier interpolates its end points.
        { CubicBasisf::bezier(), 0.0f, { 1, 0, 0, 0 } },
        { CubicBasisf::bezier(), 1.0f, { 0, 0, 0, 1 } },
        { CubicBasisf::bezier(), 0.5f, { 0.125f, 0.375f, 0.375f, 0.125f } },
        // The B-spline starts at (P0 + 4 P1 + P2) / 6.
        { CubicBasisf::bSpline(), 0.0f, { 1.0f / 6, 4.0f / 6, 1.0f / 6, 0 } },
        // Catmull-Rom passes through its inner points.
        { CubicBasisf::catmullRom(), 0.0f, { 0, 1, 0, 0 } },
        { CubicBasisf::catmullRom(), 1.0f, { 0, 0, 1, 0 } },
    };
    for( const Case &c : cases )
    {
        float w[4];
        c.basis.coefficients( c.t, w[0], w[1], w[2], w[3] );
        for( int i = 0; i < 4; ++i )
        {
            // Sixths have no exact float form, hence a tolerance.
            EXPECT_NEAR( w[i], c.expected[i], 1e-6f ) << "t " << c.t << " weight " << i;
        }
    }
    EXPECT_EQ( CubicBasisf::bezier().evaluate( 1.0f, 0.0f, 1.0f, 2.0f, 3.0f ), 3.0f );
    EXPECT_EQ( CubicBasisf::linear().numSegments( false, 4 ), 3u );
    // The first Bezier segment takes 4 points and each further one 3 more: 4 + 3 = 7 gives 2.
    EXPECT_EQ( CubicBasisf::bezier().numSegments( false, 7 ), 2u );
    EXPECT_EQ( CubicBasisf::bSpline().numSegments( false, 3 ), 0u );
    // With true the curve wraps round, so at step 1 each of the 5 points starts a segment.
    EXPECT_EQ( CubicBasisf::bSpline().numSegments( true, 5 ), 5u );
}

TEST( CancellerTest, CheckThrowsOnlyOnceCancelled )
{
    // Null counts as "not cancelled", so callers without a canceller need no test of their own.
    EXPECT_NO_THROW( Canceller::check( nullptr ) );
    Canceller c;
    EXPECT_FALSE( c.cancelled() );
    EXPECT_NO_THROW( Canceller::check( &c ) );
    std::thread other( [&c]() { c.cancel(); } );
    // Joining first guarantees that the cancel has happened before the flag is read.
    other.join();
    EXPECT_TRUE( c.cancelled() );
    EXPECT_THROW( Canceller::check( &c ), Cancelled );
    // Checking does not reset the flag: a second check throws again.
    EXPECT_THROW( Canceller::check( &c ), Cancelled );
    // Not an Exception, so error handlers do not swallow it.
    try
    {
        // Handlers are tried in order, so a Cancelled derived from Exception would land in the
        // first one and fail the test.
        Canceller::check( &c );
    }
    catch( const Exception & )
    {
        ADD_FAILURE() << "Cancelled caught as Exception";
    }
    catch( const Cancelled &e )
    {
        EXPECT_STREQ( e.what(), "Cancelled" );
    }
}

} // namespace
