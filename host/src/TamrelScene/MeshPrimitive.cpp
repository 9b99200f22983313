#include "TamrelScene/MeshPrimitive.h"

#include "PrimitiveDetail.h"

#include "Tamrel/Exception.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cstdint>

using namespace TamrelScene;

namespace
{

const int g_ioVersion = 1;
const std::string g_linear( "linear" );
const std::string g_catmullClark( "catmullClark" );

const std::vector<int> &intValues( const Tamrel::ConstIntVectorDataPtr &data )
{
    static const std::vector<int> g_empty;
    return data ? data->readable() : g_empty;
}

const std::vector<float> &floatValues( const Tamrel::ConstFloatVectorDataPtr &data )
{
    static const std::vector<float> g_empty;
    return data ? data->readable() : g_empty;
}

void checkInterpolation( const std::string &interpolation )
{
    if( interpolation != g_linear && interpolation != g_catmullClark )
    {
        throw Tamrel::InvalidArgumentException(
            boost::format( "MeshPrimitive : unknown interpolation \"%1%\" (expected \"linear\" or \"catmullClark\")" ) %
            interpolation );
    }
}

// The number of vertices the ids imply: the largest id plus one.
std::size_t numVerticesOf( const std::vector<int> &vertexIds )
{
    if( vertexIds.empty() )
    {
        return 0;
    }
    return static_cast<std::size_t>( *std::max_element( vertexIds.begin(), vertexIds.end() ) ) + 1;
}

void checkFaces( const std::vector<int> &verticesPerFace, const std::vector<int> &vertexIds )
{
    std::uint64_t numFaceVertices = 0;
    for( std::size_t i = 0; i < verticesPerFace.size(); ++i )
    {
        if( verticesPerFace[i] < 0 )
        {
            throw Tamrel::InvalidArgumentException(
                boost::format( "MeshPrimitive : face %1% has a negative number of vertices (%2%)" ) % i %
                verticesPerFace[i] );
        }
        numFaceVertices += static_cast<std::uint64_t>( verticesPerFace[i] );
    }
    if( numFaceVertices != vertexIds.size() )
    {
        throw Tamrel::InvalidArgumentException(
            boost::format( "MeshPrimitive : the faces have %1% vertices in all but %2% vertex ids are given" ) %
            numFaceVertices % vertexIds.size() );
    }
    for( std::size_t i = 0; i < vertexIds.size(); ++i )
    {
        if( vertexIds[i] < 0 )
        {
            throw Tamrel::InvalidArgumentException( boost::format( "MeshPrimitive : vertex id %1% is negative (%2%)" ) %
                                                    i % vertexIds[i] );
        }
    }
}

void checkCreases( const std::vector<int> &lengths, const std::vector<int> &ids, const std::vector<float> &sharpnesses )
{
    if( sharpnesses.size() != lengths.size() )
    {
        throw Tamrel::InvalidArgumentException(
            boost::format( "MeshPrimitive : %1% creases but %2% crease sharpnesses" ) % lengths.size() %
            sharpnesses.size() );
    }
    std::uint64_t total = 0;
    for( std::size_t i = 0; i < lengths.size(); ++i )
    {
        if( lengths[i] < 2 )
        {
            throw Tamrel::InvalidArgumentException(
                boost::format( "MeshPrimitive : crease %1% has %2% vertices (at least 2 needed)" ) % i % lengths[i] );
        }
        total += static_cast<std::uint64_t>( lengths[i] );
    }
    if( total != ids.size() )
    {
        throw Tamrel::InvalidArgumentException(
            boost::format( "MeshPrimitive : the creases have %1% vertices in all but %2% crease ids are given" ) %
            total % ids.size() );
    }
}

Tamrel::IntVectorDataPtr intData( const std::vector<int> &values )
{
    return new Tamrel::IntVectorData( values );
}

Tamrel::FloatVectorDataPtr floatData( const std::vector<float> &values )
{
    return new Tamrel::FloatVectorData( values );
}

} // namespace

TAMREL_DEFINE_OBJECT( MeshPrimitive, MeshPrimitiveTypeId )

MeshPrimitive::MeshPrimitive()
    : m_verticesPerFace( new Tamrel::IntVectorData ), m_vertexIds( new Tamrel::IntVectorData ),
      m_interpolation( g_linear ), m_creaseLengths( new Tamrel::IntVectorData ),
      m_creaseIds( new Tamrel::IntVectorData ), m_creaseSharpnesses( new Tamrel::FloatVectorData ),
      m_cornerIds( new Tamrel::IntVectorData ), m_cornerSharpnesses( new Tamrel::FloatVectorData )
{
}

MeshPrimitive::MeshPrimitive( const Tamrel::ConstIntVectorDataPtr &verticesPerFace,
                              const Tamrel::ConstIntVectorDataPtr &vertexIds, const std::string &interpolation,
                              Tamrel::V3fVectorDataPtr p )
    : MeshPrimitive()
{
    setTopology( verticesPerFace, vertexIds, interpolation );
    if( p )
    {
        variables["P"] = PrimitiveVariable( PrimitiveVariable::Vertex, p );
    }
}

MeshPrimitive::~MeshPrimitive() = default;

void MeshPrimitive::checkIds( const std::vector<int> &ids, std::size_t numVertices, const char *what )
{
    for( std::size_t i = 0; i < ids.size(); ++i )
    {
        if( ids[i] < 0 || static_cast<std::size_t>( ids[i] ) >= numVertices )
        {
            throw Tamrel::InvalidArgumentException(
                boost::format( "MeshPrimitive : %1% id %2% is %3%, not a vertex of a mesh of %4% vertices" ) % what %
                i % ids[i] % numVertices );
        }
    }
}

void MeshPrimitive::setTopology( const Tamrel::ConstIntVectorDataPtr &verticesPerFace,
                                 const Tamrel::ConstIntVectorDataPtr &vertexIds, const std::string &interpolation )
{
    const std::vector<int> &faces = intValues( verticesPerFace );
    const std::vector<int> &ids = intValues( vertexIds );
    checkInterpolation( interpolation );
    checkFaces( faces, ids );
    const std::size_t numVertices = numVerticesOf( ids );
    checkIds( m_creaseIds->readable(), numVertices, "crease" );
    checkIds( m_cornerIds->readable(), numVertices, "corner" );

    m_verticesPerFace = intData( faces );
    m_vertexIds = intData( ids );
    m_numVertices = numVertices;
    m_interpolation = interpolation;
}

void MeshPrimitive::setTopology( const Tamrel::ConstIntVectorDataPtr &verticesPerFace,
                                 const Tamrel::ConstIntVectorDataPtr &vertexIds )
{
    setTopology( verticesPerFace, vertexIds, m_interpolation );
}

void MeshPrimitive::setVertexIds( const Tamrel::ConstIntVectorDataPtr &vertexIds )
{
    setTopology( m_verticesPerFace, vertexIds, m_interpolation );
}

void MeshPrimitive::setInterpolation( const std::string &interpolation )
{
    checkInterpolation( interpolation );
    m_interpolation = interpolation;
}

void MeshPrimitive::setCreases( const Tamrel::ConstIntVectorDataPtr &lengths, const Tamrel::ConstIntVectorDataPtr &ids,
                                const Tamrel::ConstFloatVectorDataPtr &sharpnesses )
{
    checkCreases( intValues( lengths ), intValues( ids ), floatValues( sharpnesses ) );
    checkIds( intValues( ids ), m_numVertices, "crease" );
    m_creaseLengths = intData( intValues( lengths ) );
    m_creaseIds = intData( intValues( ids ) );
    m_creaseSharpnesses = floatData( floatValues( sharpnesses ) );
}

void MeshPrimitive::removeCreases()
{
    m_creaseLengths = new Tamrel::IntVectorData;
    m_creaseIds = new Tamrel::IntVectorData;
    m_creaseSharpnesses = new Tamrel::FloatVectorData;
}

void MeshPrimitive::setCorners( const Tamrel::ConstIntVectorDataPtr &ids,
                                const Tamrel::ConstFloatVectorDataPtr &sharpnesses )
{
    const std::vector<int> &cornerIds = intValues( ids );
    const std::vector<float> &cornerSharpnesses = floatValues( sharpnesses );
    if( cornerIds.size() != cornerSharpnesses.size() )
    {
        throw Tamrel::InvalidArgumentException(
            boost::format( "MeshPrimitive : %1% corner ids but %2% corner sharpnesses" ) % cornerIds.size() %
            cornerSharpnesses.size() );
    }
    checkIds( cornerIds, m_numVertices, "corner" );
    m_cornerIds = intData( cornerIds );
    m_cornerSharpnesses = floatData( cornerSharpnesses );
}

void MeshPrimitive::removeCorners()
{
    m_cornerIds = new Tamrel::IntVectorData;
    m_cornerSharpnesses = new Tamrel::FloatVectorData;
}

std::size_t MeshPrimitive::variableSize( PrimitiveVariable::Interpolation interpolation ) const
{
    switch( interpolation )
    {
    case PrimitiveVariable::Constant:
        return 1;
    case PrimitiveVariable::Uniform:
        return numFaces();
    case PrimitiveVariable::Vertex:
    case PrimitiveVariable::Varying:
        return m_numVertices;
    case PrimitiveVariable::FaceVarying:
        return numFaceVertices();
    default:
        return 0;
    }
}

bool MeshPrimitive::isEqualTo( const Tamrel::Object *other ) const
{
    if( !Primitive::isEqualTo( other ) )
    {
        return false;
    }
    const MeshPrimitive *m = static_cast<const MeshPrimitive *>( other );
    return m_interpolation == m->m_interpolation && *m_verticesPerFace == *m->m_verticesPerFace &&
           *m_vertexIds == *m->m_vertexIds && *m_creaseLengths == *m->m_creaseLengths &&
           *m_creaseIds == *m->m_creaseIds && *m_creaseSharpnesses == *m->m_creaseSharpnesses &&
           *m_cornerIds == *m->m_cornerIds && *m_cornerSharpnesses == *m->m_cornerSharpnesses;
}

void MeshPrimitive::hash( Tamrel::MurmurHash &h ) const
{
    Primitive::hash( h );
    h.append( m_interpolation );
    m_verticesPerFace->hash( h );
    m_vertexIds->hash( h );
    m_creaseLengths->hash( h );
    m_creaseIds->hash( h );
    m_creaseSharpnesses->hash( h );
    m_cornerIds->hash( h );
    m_cornerSharpnesses->hash( h );
}

std::size_t MeshPrimitive::memoryUsage() const
{
    return Primitive::memoryUsage() + m_verticesPerFace->memoryUsage() + m_vertexIds->memoryUsage() +
           m_creaseLengths->memoryUsage() + m_creaseIds->memoryUsage() + m_creaseSharpnesses->memoryUsage() +
           m_cornerIds->memoryUsage() + m_cornerSharpnesses->memoryUsage() + m_interpolation.capacity();
}

void MeshPrimitive::copyFrom( const Tamrel::Object *other, Tamrel::Object::CopyContext &context )
{
    Primitive::copyFrom( other, context );
    const MeshPrimitive *m = static_cast<const MeshPrimitive *>( other );
    m_verticesPerFace = context.copy( m->m_verticesPerFace.get() );
    m_vertexIds = context.copy( m->m_vertexIds.get() );
    m_numVertices = m->m_numVertices;
    m_interpolation = m->m_interpolation;
    m_creaseLengths = context.copy( m->m_creaseLengths.get() );
    m_creaseIds = context.copy( m->m_creaseIds.get() );
    m_creaseSharpnesses = context.copy( m->m_creaseSharpnesses.get() );
    m_cornerIds = context.copy( m->m_cornerIds.get() );
    m_cornerSharpnesses = context.copy( m->m_cornerSharpnesses.get() );
}

void MeshPrimitive::saveMembers( Tamrel::Object::SaveContext &context ) const
{
    Primitive::saveMembers( context );
    Tamrel::IndexedIOPtr container = context.container( staticTypeName(), g_ioVersion );
    Detail::writeIntArray( container.get(), "verticesPerFace", m_verticesPerFace->readable() );
    Detail::writeIntArray( container.get(), "vertexIds", m_vertexIds->readable() );
    container->write( "interpolation", m_interpolation );
    Detail::writeIntArray( container.get(), "creaseLengths", m_creaseLengths->readable() );
    Detail::writeIntArray( container.get(), "creaseIds", m_creaseIds->readable() );
    const std::vector<float> &creaseSharpnesses = m_creaseSharpnesses->readable();
    container->write( "creaseSharpnesses", creaseSharpnesses.data(), creaseSharpnesses.size() );
    Detail::writeIntArray( container.get(), "cornerIds", m_cornerIds->readable() );
    const std::vector<float> &cornerSharpnesses = m_cornerSharpnesses->readable();
    container->write( "cornerSharpnesses", cornerSharpnesses.data(), cornerSharpnesses.size() );
}

void MeshPrimitive::loadMembers( Tamrel::Object::LoadContext &context )
{
    Primitive::loadMembers( context );
    int ioVersion = 0;
    Tamrel::ConstIndexedIOPtr container = context.container( staticTypeName(), ioVersion, g_ioVersion );

    Tamrel::IntVectorDataPtr verticesPerFace =
        intData( Detail::readIntArray( container.get(), "verticesPerFace", staticTypeName() ) );
    Tamrel::IntVectorDataPtr vertexIds =
        intData( Detail::readIntArray( container.get(), "vertexIds", staticTypeName() ) );
    std::string interpolation;
    container->read( "interpolation", interpolation );
    Tamrel::IntVectorDataPtr creaseLengths =
        intData( Detail::readIntArray( container.get(), "creaseLengths", staticTypeName() ) );
    Tamrel::IntVectorDataPtr creaseIds =
        intData( Detail::readIntArray( container.get(), "creaseIds", staticTypeName() ) );
    Tamrel::FloatVectorDataPtr creaseSharpnesses = new Tamrel::FloatVectorData;
    container->readArray( "creaseSharpnesses", creaseSharpnesses->writable() );
    Tamrel::IntVectorDataPtr cornerIds =
        intData( Detail::readIntArray( container.get(), "cornerIds", staticTypeName() ) );
    Tamrel::FloatVectorDataPtr cornerSharpnesses = new Tamrel::FloatVectorData;
    container->readArray( "cornerSharpnesses", cornerSharpnesses->writable() );

    // The stored arrays go through the same checks as any caller's, so a
    // damaged file cannot make a mesh whose ids point outside its vertices.
    try
    {
        removeCreases();
        removeCorners();
        setTopology( verticesPerFace, vertexIds, interpolation );
        setCreases( creaseLengths, creaseIds, creaseSharpnesses );
        setCorners( cornerIds, cornerSharpnesses );
    }
    catch( const Tamrel::InvalidArgumentException &e )
    {
        throw Tamrel::IOException( boost::format( "MeshPrimitive : invalid mesh in file: %1%" ) % e.what() );
    }
}
