/*
 * Holds a set of curves as a list of vertex counts, one basis and a periodic flag, and derives
 * from them how many values each interpolation needs. setTopology checks the counts and computes
 * the vertex and varying totals; the constructor with arguments and loadMembers go through it,
 * while copyFrom takes over totals already computed. The totals are not saved: a load computes
 * them again and compares the vertex total with the points stored.
 */
#include "TamrelScene/CurvesPrimitive.h"

#include "PrimitiveDetail.h"

#include "Tamrel/Exception.h"
#include "Tamrel/VectorTypedData.h"

#include <boost/format.hpp>

using namespace TamrelScene;

namespace
{

const int g_ioVersion = 1;

bool isLinear( const Tamrel::CubicBasisf &basis )
{
    return basis == Tamrel::CubicBasisf::linear();
}

// A linear curve needs 2 vertices whether it closes or not. An open cubic segment needs 4 control
// vertices, while a periodic curve reuses its first ones and gets by with 3.
std::size_t minimumVertices( const Tamrel::CubicBasisf &basis, bool periodic )
{
    if( isLinear( basis ) )
    {
        return 2;
    }
    return periodic ? 3 : 4;
}

} // namespace

TAMREL_DEFINE_OBJECT( CurvesPrimitive, CurvesPrimitiveTypeId )

CurvesPrimitive::CurvesPrimitive()
    : m_verticesPerCurve( new Tamrel::IntVectorData ), m_basis( Tamrel::CubicBasisf::linear() )
{
}

CurvesPrimitive::CurvesPrimitive( const Tamrel::ConstIntVectorDataPtr &verticesPerCurve,
                                  const Tamrel::CubicBasisf &basis, bool periodic, Tamrel::V3fVectorDataPtr p )
    : CurvesPrimitive()
{
    setTopology( verticesPerCurve, basis, periodic );
    if( p )
    {
        variables["P"] = PrimitiveVariable( PrimitiveVariable::Vertex, p );
    }
}

CurvesPrimitive::~CurvesPrimitive() = default;

std::size_t CurvesPrimitive::numSegments( const Tamrel::CubicBasisf &basis, bool periodic, std::size_t numVertices )
{
    // Gives 0 rather than dividing by zero below. setTopology refuses such a basis, but this
    // static function can be called with any.
    if( basis.step == 0 )
    {
        return 0;
    }
    const std::size_t step = basis.step;
    if( isLinear( basis ) )
    {
        // The step plays no part for linear curves: 5 vertices make 4 segments when open and 5
        // when periodic, the last one closing the curve.
        return periodic ? numVertices : ( numVertices ? numVertices - 1 : 0 );
    }
    if( periodic )
    {
        return numVertices / step;
    }
    // The first segment takes 4 vertices and each further one `step` more: 7 vertices give 4
    // segments at step 1 and 2 at step 3. Vertices left over are dropped by the integer division.
    // The test against 4 is needed because the unsigned subtraction would wrap.
    return numVertices < 4 ? 0 : ( numVertices - 4 ) / step + 1;
}

std::size_t CurvesPrimitive::numSegments( std::size_t curveIndex ) const
{
    const std::vector<int> &counts = m_verticesPerCurve->readable();
    if( curveIndex >= counts.size() )
    {
        throw Tamrel::InvalidArgumentException(
            boost::format( "CurvesPrimitive : curve %1% out of range (%2% curves)" ) % curveIndex % counts.size() );
    }
    return numSegments( m_basis, m_periodic, static_cast<std::size_t>( counts[curveIndex] ) );
}

void CurvesPrimitive::setTopology( const Tamrel::ConstIntVectorDataPtr &verticesPerCurve,
                                   const Tamrel::CubicBasisf &basis, bool periodic )
{
    if( basis.step == 0 )
    {
        throw Tamrel::InvalidArgumentException( "CurvesPrimitive : the basis has a step of 0" );
    }
    static const std::vector<int> g_noCurves;
    // A null list means no curves, and gives totals of 0.
    const std::vector<int> &counts = verticesPerCurve ? verticesPerCurve->readable() : g_noCurves;
    const std::size_t minimum = minimumVertices( basis, periodic );
    std::size_t numVertices = 0;
    std::size_t numVaryings = 0;
    for( std::size_t i = 0; i < counts.size(); ++i )
    {
        // The sign is tested before the cast, which would turn a negative count into a huge one
        // that passes the minimum.
        if( counts[i] < 0 || static_cast<std::size_t>( counts[i] ) < minimum )
        {
            throw Tamrel::InvalidArgumentException(
                boost::format( "CurvesPrimitive : curve %1% has %2% vertices, fewer than the %3% its basis needs" ) %
                i % counts[i] % minimum );
        }
        const std::size_t n = static_cast<std::size_t>( counts[i] );
        numVertices += n;
        const std::size_t segments = numSegments( basis, periodic, n );
        // Varying values sit at the segment ends: an open curve has one more than its segments,
        // while a periodic one joins its last end to its first. Open cubic curves of 4 and 6
        // vertices at step 1 have 1 and 3 segments, so 10 vertices and 2 + 4 = 6 varying values.
        numVaryings += periodic ? segments : segments + 1;
    }

    // Nothing is assigned until every curve has passed, so a refused topology leaves the old one
    // and its totals in agreement.
    m_verticesPerCurve = new Tamrel::IntVectorData( counts );
    m_basis = basis;
    m_periodic = periodic;
    m_numVertices = numVertices;
    m_numVaryings = numVaryings;
}

std::size_t CurvesPrimitive::variableSize( PrimitiveVariable::Interpolation interpolation ) const
{
    switch( interpolation )
    {
    case PrimitiveVariable::Constant:
        return 1;
    case PrimitiveVariable::Uniform:
        return numCurves();
    case PrimitiveVariable::Vertex:
        return m_numVertices;
    case PrimitiveVariable::Varying:
    // FaceVarying is sized like Varying, as curves have no face corners to tell apart.
    case PrimitiveVariable::FaceVarying:
        return m_numVaryings;
    default:
        return 0;
    }
}

bool CurvesPrimitive::isEqualTo( const Tamrel::Object *other ) const
{
    if( !Primitive::isEqualTo( other ) )
    {
        return false;
    }
    // The cast relies on the base comparison above for the type. The totals are not compared,
    // since they follow from the three values that are.
    const CurvesPrimitive *c = static_cast<const CurvesPrimitive *>( other );
    return m_periodic == c->m_periodic && m_basis == c->m_basis && *m_verticesPerCurve == *c->m_verticesPerCurve;
}

void CurvesPrimitive::hash( Tamrel::MurmurHash &h ) const
{
    // Covers the same values as isEqualTo, so that equal curves hash alike. A field added to one
    // belongs in the other.
    Primitive::hash( h );
    m_verticesPerCurve->hash( h );
    h.append( m_basis.matrix );
    h.append( m_basis.step );
    h.append( m_periodic );
}

std::size_t CurvesPrimitive::memoryUsage() const
{
    return Primitive::memoryUsage() + m_verticesPerCurve->memoryUsage() + sizeof( m_basis ) + sizeof( m_periodic );
}

void CurvesPrimitive::copyFrom( const Tamrel::Object *other, Tamrel::Object::CopyContext &context )
{
    Primitive::copyFrom( other, context );
    const CurvesPrimitive *c = static_cast<const CurvesPrimitive *>( other );
    // Goes through the context, so that counts shared with another object in the same copy stay
    // shared.
    m_verticesPerCurve = context.copy( c->m_verticesPerCurve.get() );
    m_basis = c->m_basis;
    m_periodic = c->m_periodic;
    m_numVertices = c->m_numVertices;
    m_numVaryings = c->m_numVaryings;
}

void CurvesPrimitive::saveMembers( Tamrel::Object::SaveContext &context ) const
{
    Primitive::saveMembers( context );
    Tamrel::IndexedIOPtr container = context.container( staticTypeName(), g_ioVersion );
    Detail::writeIntArray( container.get(), "verticesPerCurve", m_verticesPerCurve->readable() );
    // The matrix is written as 16 consecutive values from its first element, and loadMembers reads
    // it back the same way.
    container->write( "basisMatrix", &m_basis.matrix.x[0][0], 16 );
    container->write( "basisStep", m_basis.step );
    container->write( "periodic", m_periodic );
}

void CurvesPrimitive::loadMembers( Tamrel::Object::LoadContext &context )
{
    // The base class goes first because it brings in the primitive variables, among which "P" is
    // looked up below.
    Primitive::loadMembers( context );
    int ioVersion = 0;
    Tamrel::ConstIndexedIOPtr container = context.container( staticTypeName(), ioVersion, g_ioVersion );
    Tamrel::IntVectorDataPtr counts =
        new Tamrel::IntVectorData( Detail::readIntArray( container.get(), "verticesPerCurve", staticTypeName() ) );
    Tamrel::CubicBasisf basis = Tamrel::CubicBasisf::linear();
    container->read( "basisMatrix", &basis.matrix.x[0][0], 16 );
    container->read( "basisStep", basis.step );
    bool periodic = false;
    container->read( "periodic", periodic );
    try
    {
        setTopology( counts, basis, periodic );
        // The vertex counts must add up to the points stored with them.
        if( const auto *p = variableData<Tamrel::V3fVectorDataBase>( "P" ) )
        {
            // Counts of 4 and 4 need 8 points, so 7 are refused. Without a "P" of this type there
            // is nothing to compare.
            if( p->readable().size() != m_numVertices )
            {
                throw Tamrel::InvalidArgumentException(
                    boost::format( "CurvesPrimitive : the vertex counts add up to %1% vertices but there are %2% "
                                   "points" ) %
                    m_numVertices % p->readable().size() );
            }
        }
    }
    catch( const Tamrel::InvalidArgumentException &e )
    {
        // The bad argument came from the file and not from a caller, so the exception is turned
        // into one that says so.
        throw Tamrel::DamagedDataException( boost::format( "CurvesPrimitive : invalid curves in file: %1%" ) %
                                            e.what() );
    }
}
