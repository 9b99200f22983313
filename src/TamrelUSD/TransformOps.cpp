/*
 * Chooses whether a transform is written to USD as one matrix op or as separate translate, orient
 * and scale ops, and computes the op values. opsFor picks the op names from the samples taken
 * together, then opValue gives the value for one name and one matrix. Both rely on split to take a
 * matrix apart.
 */
#include "TransformOps.h"

#include <Imath/ImathMatrixAlgo.h>
#include <Imath/ImathQuat.h>

#include <cmath>
#include <cstring>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;

namespace
{

// A transform whose split has a shear below this is taken as having none,
// and a rotation or a scale as none: what a product of scale, rotation and
// translation leaves in floating point is many orders smaller.
const double g_tolerance = 1e-9;

} // namespace

const TfToken &TransformOps::matrixName()
{
    static const TfToken g_name( "xformOp:transform" );
    return g_name;
}

const TfToken &TransformOps::translateName()
{
    static const TfToken g_name( "xformOp:translate" );
    return g_name;
}

const TfToken &TransformOps::orientName()
{
    static const TfToken g_name( "xformOp:orient" );
    return g_name;
}

const TfToken &TransformOps::scaleName()
{
    static const TfToken g_name( "xformOp:scale" );
    return g_name;
}

// Mirroring ends up in the scale: a matrix scaling by (-1, 1, 1) splits into scale (-1, -1, -1)
// and a half turn about x.
bool TransformOps::split( const Imath::M44d &m, Parts &parts )
{
    // As the host blends a transform: scale, shear, rotation, translation.
    Imath::M44d rotation = m;
    Imath::V3d scale;
    Imath::V3d shear;
    // The false argument makes a matrix with a zero scale on an axis fail by return value instead
    // of throwing.
    if( !Imath::extractAndRemoveScalingAndShear( rotation, scale, shear, false ) )
    {
        return false;
    }
    const Imath::Quatd q = Imath::extractQuat( rotation ).normalized();
    const Imath::V3d t = m.translation();
    parts.translate = GfVec3d( t.x, t.y, t.z );
    parts.orient = GfQuatd( q.r, q.v.x, q.v.y, q.v.z );
    parts.scale = GfVec3d( scale.x, scale.y, scale.z );
    parts.sheared =
        std::abs( shear.x ) > g_tolerance || std::abs( shear.y ) > g_tolerance || std::abs( shear.z ) > g_tolerance;
    parts.scales = !scale.equalWithAbsError( Imath::V3d( 1 ), g_tolerance );
    return true;
}

// Separate ops are chosen only when the rotation differs from the first sample's. With a fixed
// rotation the matrix is linear in scale and translation, so blending matrices gives the same
// in-betweens. One sheared or unsplittable sample keeps the whole set on the matrix.
std::vector<TfToken> TransformOps::opsFor( std::size_t numSamples,
                                           const std::function<Imath::M44d( std::size_t )> &sample )
{
    const std::vector<TfToken> matrix = { matrixName() };
    if( numSamples < 2 )
    {
        return matrix;
    }
    Parts first;
    bool turns = false;
    bool scales = false;
    for( std::size_t i = 0; i < numSamples; ++i )
    {
        Parts parts;
        if( !split( sample( i ), parts ) || parts.sheared )
        {
            return matrix;
        }
        if( i == 0 )
        {
            first = parts;
        }
        // The same rotation has two quaternions, of opposite signs.
        turns = turns || 1.0 - std::abs( GfDot( parts.orient, first.orient ) ) > g_tolerance;
        // A constant scale of 2 counts too, since the op is needed wherever the scale is not 1.
        scales = scales || parts.scales;
    }
    if( !turns )
    {
        return matrix;
    }
    // USD applies the last op first, so points are scaled, rotated, then moved, as in split.
    std::vector<TfToken> ops = { translateName(), orientName() };
    if( scales )
    {
        ops.push_back( scaleName() );
    }
    return ops;
}

// Matrix and translate are answered before the split, so they have a value even where it fails. An
// unknown name gives an empty value.
VtValue TransformOps::opValue( const TfToken &name, const Imath::M44d &m )
{
    if( name == matrixName() )
    {
        return VtValue( toGf( m ) );
    }
    if( name == translateName() )
    {
        const Imath::V3d t = m.translation();
        return VtValue( GfVec3d( t.x, t.y, t.z ) );
    }
    Parts parts;
    if( !split( m, parts ) )
    {
        return VtValue();
    }
    if( name == orientName() )
    {
        return VtValue( parts.orient );
    }
    if( name == scaleName() )
    {
        return VtValue( parts.scale );
    }
    return VtValue();
}

// Both types store rows of doubles with the translation in the last row, so the copy needs no
// transpose.
Imath::M44d TransformOps::toImath( const GfMatrix4d &m )
{
    Imath::M44d result;
    std::memcpy( result.x, m.GetArray(), sizeof( result.x ) );
    return result;
}

GfMatrix4d TransformOps::toGf( const Imath::M44d &m )
{
    return GfMatrix4d( m.x );
}
