/*
 * Implements a partial sphere primitive described by a radius, a z range given as fractions of
 * that radius, and a sweep angle in degrees. The constructor, the setters and loading all pass the
 * z range and angle through one shared check before the object keeps them, while the radius is
 * taken as given. Comparison, hashing, copying, saving and loading each call the base class first
 * and then handle the same four floats, so a new member has to be added to all of them.
 */
#include "TamrelScene/SpherePrimitive.h"

#include "Tamrel/Exception.h"

#include <boost/format.hpp>

#include <cmath>

using namespace TamrelScene;

namespace
{

// Passed both when saving and when loading, so the two sides agree on the layout of the stored
// members.
const int g_ioVersion = 1;

} // namespace

TAMREL_DEFINE_OBJECT( SpherePrimitive, SpherePrimitiveTypeId )

SpherePrimitive::SpherePrimitive( float radius, float zMin, float zMax, float thetaMax )
    : m_radius( radius ), m_zMin( zMin ), m_zMax( zMax ), m_thetaMax( thetaMax )
{
    check( zMin, zMax, thetaMax );
}

SpherePrimitive::~SpherePrimitive() = default;

void SpherePrimitive::check( float zMin, float zMax, float thetaMax )
{
    // Written so that NaNs fail too.
    if( !( zMin >= -1.0f && zMin < zMax && zMax <= 1.0f ) )
    {
        throw Tamrel::InvalidArgumentException(
            boost::format( "SpherePrimitive : zMin %1% and zMax %2% must satisfy -1 <= zMin < zMax <= 1" ) % zMin %
            zMax );
    }
    // The range is half open: 360, a full sweep, passes, while 0 is refused.
    if( !( thetaMax > 0.0f && thetaMax <= 360.0f ) )
    {
        throw Tamrel::InvalidArgumentException( boost::format( "SpherePrimitive : thetaMax %1% must lie in (0, 360]" ) %
                                                thetaMax );
    }
}

// The new value is checked against the current zMax, so order matters when moving both ends: going
// from [-1, 0] to [0.5, 1] needs setZMax first, since setZMin( 0.5 ) would throw against zMax 0. A
// refused value leaves the member unchanged.
void SpherePrimitive::setZMin( float zMin )
{
    check( zMin, m_zMax, m_thetaMax );
    m_zMin = zMin;
}

void SpherePrimitive::setZMax( float zMax )
{
    check( m_zMin, zMax, m_thetaMax );
    m_zMax = zMax;
}

void SpherePrimitive::setThetaMax( float thetaMax )
{
    check( m_zMin, m_zMax, thetaMax );
    m_thetaMax = thetaMax;
}

std::size_t SpherePrimitive::variableSize( PrimitiveVariable::Interpolation interpolation ) const
{
    switch( interpolation )
    {
    case PrimitiveVariable::Constant:
    case PrimitiveVariable::Uniform:
        return 1;
    case PrimitiveVariable::Vertex:
    case PrimitiveVariable::Varying:
    case PrimitiveVariable::FaceVarying:
        return 4;
    // Any other interpolation holds no values on this primitive.
    default:
        return 0;
    }
}

Imath::Box3f SpherePrimitive::bound() const
{
    // A negative radius would swap the corners of the box. With radius -2, zMin -0.5 and zMax 1, r
    // is 2 and the box runs from (-2, -2, -1) to (2, 2, 2). The sweep angle is not considered, so
    // a partial sweep gets the x and y extent of the full one.
    const float r = std::abs( m_radius );
    return Imath::Box3f( Imath::V3f( -r, -r, m_zMin * r ), Imath::V3f( r, r, m_zMax * r ) );
}

bool SpherePrimitive::isEqualTo( const Tamrel::Object *other ) const
{
    if( !Primitive::isEqualTo( other ) )
    {
        return false;
    }
    // The cast relies on the base comparison having turned away objects of other types.
    const SpherePrimitive *s = static_cast<const SpherePrimitive *>( other );
    return m_radius == s->m_radius && m_zMin == s->m_zMin && m_zMax == s->m_zMax && m_thetaMax == s->m_thetaMax;
}

void SpherePrimitive::hash( Tamrel::MurmurHash &h ) const
{
    Primitive::hash( h );
    h.append( m_radius );
    h.append( m_zMin );
    h.append( m_zMax );
    h.append( m_thetaMax );
}

std::size_t SpherePrimitive::memoryUsage() const
{
    return Primitive::memoryUsage() + 4 * sizeof( float );
}

void SpherePrimitive::copyFrom( const Tamrel::Object *other, Tamrel::Object::CopyContext &context )
{
    Primitive::copyFrom( other, context );
    const SpherePrimitive *s = static_cast<const SpherePrimitive *>( other );
    m_radius = s->m_radius;
    m_zMin = s->m_zMin;
    m_zMax = s->m_zMax;
    m_thetaMax = s->m_thetaMax;
}

void SpherePrimitive::saveMembers( Tamrel::Object::SaveContext &context ) const
{
    Primitive::saveMembers( context );
    Tamrel::IndexedIOPtr container = context.container( staticTypeName(), g_ioVersion );
    container->write( "radius", m_radius );
    container->write( "zMin", m_zMin );
    container->write( "zMax", m_zMax );
    container->write( "thetaMax", m_thetaMax );
}

void SpherePrimitive::loadMembers( Tamrel::Object::LoadContext &context )
{
    Primitive::loadMembers( context );
    int ioVersion = 0;
    Tamrel::ConstIndexedIOPtr container = context.container( staticTypeName(), ioVersion, g_ioVersion );
    // Read into locals so that the sphere's own members change only once the values have passed
    // the check.
    float radius = 0, zMin = 0, zMax = 0, thetaMax = 0;
    container->read( "radius", radius );
    container->read( "zMin", zMin );
    container->read( "zMax", zMax );
    container->read( "thetaMax", thetaMax );
    try
    {
        check( zMin, zMax, thetaMax );
    }
    catch( const Tamrel::InvalidArgumentException &e )
    {
        // Bad values here come from the file rather than from a caller's argument, so the error is
        // rethrown as damaged data with the original text kept.
        throw Tamrel::DamagedDataException( boost::format( "SpherePrimitive : invalid sphere in file: %1%" ) %
                                            e.what() );
    }
    m_radius = radius;
    m_zMin = zMin;
    m_zMax = zMax;
    m_thetaMax = thetaMax;
}
