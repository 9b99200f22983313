/*
 * Turns a time into two sample indices and a weight, and blends matrices or boxes with such a
 * weight. `span` does the search; the blend functions take the two values and `x`, the share of
 * the second. Nothing here keeps state between calls.
 */
#include "SceneCacheSampling.h"

#include <Imath/ImathMatrixAlgo.h>
#include <Imath/ImathQuat.h>

#include <algorithm>

namespace TamrelScene
{

namespace SceneCacheSampling
{

Span span( const std::vector<double> &times, double time )
{
    Span result;
    // The negated comparison also catches a NaN time, which gets sample 0 instead of reaching the
    // search.
    if( times.empty() || !( time > times.front() ) )
    {
        return result;
    }
    if( !( time < times.back() ) )
    {
        result.first = result.second = times.size() - 1;
        return result;
    }
    // The first sample after `time`; it exists and is not the first one.
    const auto after = std::upper_bound( times.begin(), times.end(), time );
    result.second = static_cast<std::size_t>( after - times.begin() );
    result.first = result.second - 1;
    const double t0 = times[result.first];
    const double t1 = times[result.second];
    // Times 1, 2, 4 and time 3 give indices 1 and 2 and x 0.5. Repeated times cannot make the
    // divisor zero, since t0 <= time < t1.
    result.x = ( time - t0 ) / ( t1 - t0 );
    // A time exactly on a sample needs no second one, so both indices name it.
    if( result.x <= 0.0 )
    {
        result.x = 0.0;
        result.second = result.first;
    }
    return result;
}

namespace
{

struct Decomposed
{
    Imath::V3d scale;
    Imath::V3d shear;
    Imath::Quatd rotation;
    Imath::V3d translation;
};

bool decompose( const Imath::M44d &m, Decomposed &d )
{
    Imath::M44d rotation = m;
    // With `false`, Imath reports a zero scale by its return value instead of throwing, which lets
    // the caller fall back.
    if( !Imath::extractAndRemoveScalingAndShear( rotation, d.scale, d.shear, false ) )
    {
        return false;
    }
    d.rotation = Imath::extractQuat( rotation ).normalized();
    d.translation = m.translation();
    return true;
}

} // namespace

Imath::M44d blendTransforms( const Imath::M44d &a, const Imath::M44d &b, double x )
{
    Decomposed da, db;
    // One failure sends both matrices to the element-wise blend, as their parts cannot be paired.
    if( !decompose( a, da ) || !decompose( b, db ) )
    {
        Imath::M44d result;
        for( int i = 0; i < 4; ++i )
        {
            for( int j = 0; j < 4; ++j )
            {
                result[i][j] = a[i][j] * ( 1.0 - x ) + b[i][j] * x;
            }
        }
        return result;
    }

    // Composed in the order the decomposition assumes: scale, shear,
    // rotation, translation, for points as row vectors.
    Imath::M44d s;
    s.setScale( da.scale * ( 1.0 - x ) + db.scale * x );
    Imath::M44d h;
    h.setShear( da.shear * ( 1.0 - x ) + db.shear * x );
    const Imath::M44d r = Imath::slerpShortestArc( da.rotation, db.rotation, x ).toMatrix44();
    Imath::M44d t;
    t.setTranslation( da.translation * ( 1.0 - x ) + db.translation * x );
    return s * h * r * t;
}

Imath::Box3d blendBoxes( const Imath::Box3d &a, const Imath::Box3d &b, double x )
{
    // An empty Imath box has inverted, extreme corners, which would swamp a linear blend.
    if( a.isEmpty() )
    {
        return b;
    }
    if( b.isEmpty() )
    {
        return a;
    }
    return Imath::Box3d( a.min * ( 1.0 - x ) + b.min * x, a.max * ( 1.0 - x ) + b.max * x );
}

} // namespace SceneCacheSampling

} // namespace TamrelScene
