/*
 * Represents a set of points as a count plus the variables held by the Primitive base. The count
 * is stored on its own rather than looked up in "P", and it decides how many elements the
 * per-point variables need. Comparing, hashing, copying, saving and loading each let the base do
 * its part first and then handle the count. The bound is that of the positions, widened by half
 * the largest width.
 */
#include "TamrelScene/PointsPrimitive.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

using namespace TamrelScene;

namespace
{

const int g_ioVersion = 1;

} // namespace

TAMREL_DEFINE_OBJECT( PointsPrimitive, PointsPrimitiveTypeId )

PointsPrimitive::PointsPrimitive( std::size_t numPoints ) : m_numPoints( numPoints ) {}

PointsPrimitive::PointsPrimitive( Tamrel::V3fVectorDataPtr points, Tamrel::FloatVectorDataPtr widths )
{
    if( points )
    {
        // The size has to be read before the pointer is moved into the variable.
        m_numPoints = points->readable().size();
        variables["P"] = PrimitiveVariable( PrimitiveVariable::Vertex, std::move( points ) );
    }
    if( widths )
    {
        // Stored as one width for each point; the length is not compared with the points here.
        variables["width"] = PrimitiveVariable( PrimitiveVariable::Vertex, std::move( widths ) );
    }
}

PointsPrimitive::~PointsPrimitive() = default;

// The whole set counts as one element for Uniform, and a point has no corners of its own, so 100
// points give 1 for Uniform and 100 for FaceVarying.
std::size_t PointsPrimitive::variableSize( PrimitiveVariable::Interpolation interpolation ) const
{
    switch( interpolation )
    {
    case PrimitiveVariable::Constant:
    case PrimitiveVariable::Uniform:
        return 1;
    case PrimitiveVariable::Vertex:
    case PrimitiveVariable::Varying:
    case PrimitiveVariable::FaceVarying:
        return m_numPoints;
    default:
        return 0;
    }
}

Imath::Box3f PointsPrimitive::bound() const
{
    Imath::Box3f result = Primitive::bound();
    // Without positions there is nothing to widen, so the empty box is returned untouched.
    if( result.isEmpty() )
    {
        return result;
    }
    // Stays zero when there is no usable "width", which leaves the bound of the bare positions.
    float maxWidth = 0.0f;
    if( const Tamrel::FloatVectorData *widths = variableData<Tamrel::FloatVectorData>( "width" ) )
    {
        for( float w : widths->readable() )
        {
            // The sign is ignored, so a negative width widens the box instead of shrinking it.
            maxWidth = std::max( maxWidth, std::abs( w ) );
        }
    }
    else if( const Tamrel::FloatData *width = variableData<Tamrel::FloatData>( "width" ) )
    {
        maxWidth = std::abs( width->readable() );
    }
    // One margin serves all points, so the box may be larger than the tightest fit. Widths 0.5, -2
    // and 1 give a margin of 1, and an extent of 0 to 10 becomes -1 to 11.
    const Imath::V3f grow( maxWidth / 2.0f );
    result.min -= grow;
    result.max += grow;
    return result;
}

bool PointsPrimitive::isEqualTo( const Tamrel::Object *other ) const
{
    return Primitive::isEqualTo( other ) && m_numPoints == static_cast<const PointsPrimitive *>( other )->m_numPoints;
}

void PointsPrimitive::hash( Tamrel::MurmurHash &h ) const
{
    Primitive::hash( h );
    // Cast to a fixed width so that the hash input does not depend on the size of size_t.
    h.append( static_cast<std::uint64_t>( m_numPoints ) );
}

std::size_t PointsPrimitive::memoryUsage() const
{
    return Primitive::memoryUsage() + sizeof( m_numPoints );
}

void PointsPrimitive::copyFrom( const Tamrel::Object *other, Tamrel::Object::CopyContext &context )
{
    Primitive::copyFrom( other, context );
    m_numPoints = static_cast<const PointsPrimitive *>( other )->m_numPoints;
}

void PointsPrimitive::saveMembers( Tamrel::Object::SaveContext &context ) const
{
    Primitive::saveMembers( context );
    Tamrel::IndexedIOPtr container = context.container( staticTypeName(), g_ioVersion );
    // Written as 64 bits for the same reason; loadMembers reads it back with that type.
    container->write( "numPoints", static_cast<std::uint64_t>( m_numPoints ) );
}

void PointsPrimitive::loadMembers( Tamrel::Object::LoadContext &context )
{
    Primitive::loadMembers( context );
    int ioVersion = 0;
    Tamrel::ConstIndexedIOPtr container = context.container( staticTypeName(), ioVersion, g_ioVersion );
    std::uint64_t numPoints = 0;
    container->read( "numPoints", numPoints );
    m_numPoints = static_cast<std::size_t>( numPoints );
}
