/*
 * Keeps a polygon mesh as flat arrays: a vertex count for each face, the vertex ids of the faces
 * run together, and optional creases and corners that refer to the same vertices. The vertex count
 * is not given by the caller but derived from the largest face vertex id, and crease and corner
 * ids have to lie below it. Setters check their whole input first, throw InvalidArgumentException
 * on bad data, and only then store the arrays, taking null as empty. Topology therefore has to be
 * set before creases and corners. Loading runs through these same setters, while copying takes
 * over the arrays and the count of a mesh that was checked already.
 */
#include "TamrelScene/MeshPrimitive.h"

#include "PrimitiveDetail.h"

#include "Tamrel/Exception.h"
#include "Tamrel/VectorTypedData.h"

#include <boost/format.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

using namespace TamrelScene;

namespace
{

// saveMembers writes this number and loadMembers passes it when opening the container. The entry
// names and their types have to stay in step between those two methods.
const int g_ioVersion = 1;
const std::string g_linear( "linear" );
const std::string g_catmullClark( "catmullClark" );

// The result refers into `data` or to a shared static vector, so it may be used only while the
// array it came from is alive. Null gives the static one, which lets the checks below work on
// plain vectors without testing for null.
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

// The match is exact and case-sensitive, so "Linear" is refused as well as an empty name.
void checkInterpolation( const std::string &interpolation )
{
    if( interpolation != g_linear && interpolation != g_catmullClark )
    {
        throw Tamrel::InvalidArgumentException(
            boost::format( "MeshPrimitive : unknown interpolation \"%1%\" (expected \"linear\" or \"catmullClark\")" ) %
            interpolation );
    }
}

// Checks the faces and their vertex ids, giving the number of vertices the
// ids imply (the largest id plus one). The sizes are summed and the ids
// ranged by reductions the compiler vectorises (in parallel blocks for
// large meshes); the offending element is looked for only once a reduction
// shows that there is one.
struct FaceSizes
{
    // 64 bits wide because the sum of many int face sizes can exceed the range of an int.
    std::int64_t total = 0;
    // INT_MAX changes nothing under std::min, just as 0 changes nothing in the sum, so a result
    // that has seen no faces can be merged without effect. With no faces at all it stays INT_MAX
    // and passes the negative test.
    int smallest = INT_MAX;
};

std::size_t checkFaces( const std::vector<int> &verticesPerFace, const std::vector<int> &vertexIds )
{
    // The first lambda folds a run of faces onto a running result and the second joins two such
    // results. Sum and minimum come out the same however the array is divided: {4,3} and {5} give
    // totals 7 and 5, joined to 12, with 3 as the smallest.
    const FaceSizes sizes = Detail::reduceInBlocks(
        verticesPerFace, FaceSizes(),
        []( const int *begin, const int *end, FaceSizes result )
        {
            std::int64_t total = result.total;
            int smallest = result.smallest;
            for( const int *n = begin; n != end; ++n )
            {
                total += *n;
                smallest = std::min( smallest, *n );
            }
            return FaceSizes{ total, smallest };
        },
        []( const FaceSizes &a, const FaceSizes &b ) {
            return FaceSizes{ a.total + b.total, std::min( a.smallest, b.smallest ) };
        } );
    const std::int64_t numFaceVertices = sizes.total;
    const int smallestFace = sizes.smallest;
    // Negative sizes have to be refused before the total is trusted, since they can cancel out:
    // faces {5,-1} add up to 4 and would agree with four vertex ids. A size of zero is accepted.
    if( smallestFace < 0 )
    {
        const auto face = std::find_if( verticesPerFace.begin(), verticesPerFace.end(), []( int n ) { return n < 0; } );
        throw Tamrel::InvalidArgumentException(
            boost::format( "MeshPrimitive : face %1% has a negative number of vertices (%2%)" ) %
            ( face - verticesPerFace.begin() ) % *face );
    }
    // No size is negative by now, so the cast to unsigned keeps the value. Faces {4,3} need
    // exactly 7 ids.
    if( static_cast<std::uint64_t>( numFaceVertices ) != vertexIds.size() )
    {
        throw Tamrel::InvalidArgumentException(
            boost::format( "MeshPrimitive : the faces have %1% vertices in all but %2% vertex ids are given" ) %
            numFaceVertices % vertexIds.size() );
    }
    // Reached with no faces, or with faces that are all of size zero. There is no largest id to
    // derive a count from, so the mesh has no vertices.
    if( vertexIds.empty() )
    {
        return 0;
    }
    const Detail::IntRange range = Detail::intRange( vertexIds );
    if( range.lowest < 0 )
    {
        const auto id = std::find_if( vertexIds.begin(), vertexIds.end(), []( int i ) { return i < 0; } );
        throw Tamrel::InvalidArgumentException( boost::format( "MeshPrimitive : vertex id %1% is negative (%2%)" ) %
                                                ( id - vertexIds.begin() ) % *id );
    }
    // The cast comes before the addition, so an id of INT_MAX does not overflow an int. Ids that
    // no face uses still count when a larger one is used: {0,1,5} gives 6 vertices.
    return static_cast<std::size_t>( range.highest ) + 1;
}

// Lengths cut `ids` into consecutive creases, with one sharpness for each crease: lengths {3,2} go
// with 5 ids and 2 sharpnesses. Only the sizes are compared here; setCreases leaves the range of
// the ids to checkIds.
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
        // The length is at least 2 here, so the cast cannot turn a negative number into a huge
        // one.
        total += static_cast<std::uint64_t>( lengths[i] );
    }
    if( total != ids.size() )
    {
        throw Tamrel::InvalidArgumentException(
            boost::format( "MeshPrimitive : the creases have %1% vertices in all but %2% crease ids are given" ) %
            total % ids.size() );
    }
}

// The empty array of every mesh without creases or corners (or faces),
// shared: the mesh never changes its arrays in place, and most meshes have
// none of these, so making them for each mesh would cost it five arrays.
// Never destroyed, as meshes may outlive static destruction.
template<typename T>
boost::intrusive_ptr<const T> none()
{
    // Each element type T has one such array, made on first use. The extra reference taken by
    // addRef() is never given back, so the count cannot fall to zero when the last mesh lets go of
    // it.
    static const T *g_none = []
    {
        const T *result = new T;
        result->addRef();
        return result;
    }();
    return g_none;
}

// The array the mesh keeps: `data` itself when the mesh receives its only
// reference (no one else can reach it to change it) or already holds it,
// otherwise a copy, so that later changes to the caller's array do not
// reach the mesh. Null stands for an empty array.
template<typename T>
boost::intrusive_ptr<const T> kept( boost::intrusive_ptr<const T> data, const boost::intrusive_ptr<const T> &held )
{
    if( !data )
    {
        return none<T>();
    }
    // The count includes `data` itself, so 1 means that the caller moved its pointer in, and a
    // caller that still holds one makes it at least 2. This is why the setters pass their
    // arguments on with std::move all the way: a plain copy at any step would raise the count and
    // force a needless copy of the array.
    if( data == held || data->refCount() == 1 )
    {
        return data;
    }
    return new T( data->readable() );
}

// The array returned is new and has no other owner, so when loadMembers moves it into a setter,
// kept() stores it without copying.
Tamrel::IntVectorDataPtr intArray( const Tamrel::IndexedIO *directory, const char *name )
{
    return new Tamrel::IntVectorData( Detail::readIntArray( directory, name, MeshPrimitive::staticTypeName() ) );
}

} // namespace

TAMREL_DEFINE_OBJECT( MeshPrimitive, MeshPrimitiveTypeId )

MeshPrimitive::MeshPrimitive()
    : m_verticesPerFace( none<Tamrel::IntVectorData>() ), m_vertexIds( none<Tamrel::IntVectorData>() ),
      m_interpolation( g_linear ), m_creaseLengths( none<Tamrel::IntVectorData>() ),
      m_creaseIds( none<Tamrel::IntVectorData>() ), m_creaseSharpnesses( none<Tamrel::FloatVectorData>() ),
      m_cornerIds( none<Tamrel::IntVectorData>() ), m_cornerSharpnesses( none<Tamrel::FloatVectorData>() )
{
}

// Delegating to the default constructor first puts empty arrays in the crease and corner members,
// which setTopology reads before it stores anything. A null `p` leaves the mesh without a "P"
// variable.
MeshPrimitive::MeshPrimitive( Tamrel::ConstIntVectorDataPtr verticesPerFace, Tamrel::ConstIntVectorDataPtr vertexIds,
                              const std::string &interpolation, Tamrel::V3fVectorDataPtr p )
    : MeshPrimitive()
{
    setTopology( std::move( verticesPerFace ), std::move( vertexIds ), interpolation );
    if( p )
    {
        variables["P"] = PrimitiveVariable( PrimitiveVariable::Vertex, p );
    }
}

MeshPrimitive::~MeshPrimitive() = default;

// Valid ids run from 0 to numVertices - 1, so with 4 vertices id 4 is refused. The search runs
// only after the range test has failed, and its result is dereferenced unchecked: it relies on
// within() failing only when some id really is out of range, and so on it accepting an empty
// array.
void MeshPrimitive::checkIds( const std::vector<int> &ids, std::size_t numVertices, const char *what )
{
    if( Detail::intRange( ids ).within( numVertices ) )
    {
        return;
    }
    const auto id =
        std::find_if( ids.begin(), ids.end(),
                      [numVertices]( int i ) { return i < 0 || static_cast<std::size_t>( i ) >= numVertices; } );
    throw Tamrel::InvalidArgumentException(
        boost::format( "MeshPrimitive : %1% id %2% is %3%, not a vertex of a mesh of %4% vertices" ) % what %
        ( id - ids.begin() ) % *id % numVertices );
}

// Creases and corners already on the mesh are kept and have to fit the new vertex count. If a
// crease uses vertex 7 and the new faces imply only 4 vertices, the call throws, so call
// removeCreases() and removeCorners() first when the new mesh is smaller.
void MeshPrimitive::setTopology( Tamrel::ConstIntVectorDataPtr verticesPerFace, Tamrel::ConstIntVectorDataPtr vertexIds,
                                 const std::string &interpolation )
{
    checkInterpolation( interpolation );
    const std::size_t numVertices = checkFaces( intValues( verticesPerFace ), intValues( vertexIds ) );
    checkIds( m_creaseIds->readable(), numVertices, "crease" );
    checkIds( m_cornerIds->readable(), numVertices, "corner" );

    // The checks above have to come first: the moves empty the parameters, and input refused by a
    // check must leave the mesh as it was. The count is stored together with the ids it was
    // derived from, as later calls to setCreases and setCorners rely on it.
    m_verticesPerFace = kept( std::move( verticesPerFace ), m_verticesPerFace );
    m_vertexIds = kept( std::move( vertexIds ), m_vertexIds );
    m_numVertices = numVertices;
    m_interpolation = interpolation;
}

void MeshPrimitive::setTopology( Tamrel::ConstIntVectorDataPtr verticesPerFace,
                                 Tamrel::ConstIntVectorDataPtr vertexIds )
{
    setTopology( std::move( verticesPerFace ), std::move( vertexIds ), m_interpolation );
}

// The face sizes stay, so the new ids must be as many as before, though the vertex count may
// change. The array passed for the faces is the one already held, which kept() recognises and does
// not copy.
void MeshPrimitive::setVertexIds( Tamrel::ConstIntVectorDataPtr vertexIds )
{
    setTopology( m_verticesPerFace, std::move( vertexIds ), m_interpolation );
}

void MeshPrimitive::setInterpolation( const std::string &interpolation )
{
    checkInterpolation( interpolation );
    m_interpolation = interpolation;
}

// The three arrays are replaced together, after both checks have passed. The ids are compared with
// the vertex count of the current topology, so on a mesh without vertices only empty creases can
// be set.
void MeshPrimitive::setCreases( Tamrel::ConstIntVectorDataPtr lengths, Tamrel::ConstIntVectorDataPtr ids,
                                Tamrel::ConstFloatVectorDataPtr sharpnesses )
{
    checkCreases( intValues( lengths ), intValues( ids ), floatValues( sharpnesses ) );
    checkIds( intValues( ids ), m_numVertices, "crease" );
    m_creaseLengths = kept( std::move( lengths ), m_creaseLengths );
    m_creaseIds = kept( std::move( ids ), m_creaseIds );
    m_creaseSharpnesses = kept( std::move( sharpnesses ), m_creaseSharpnesses );
}

void MeshPrimitive::removeCreases()
{
    m_creaseLengths = none<Tamrel::IntVectorData>();
    m_creaseIds = none<Tamrel::IntVectorData>();
    m_creaseSharpnesses = none<Tamrel::FloatVectorData>();
}

void MeshPrimitive::setCorners( Tamrel::ConstIntVectorDataPtr ids, Tamrel::ConstFloatVectorDataPtr sharpnesses )
{
    // These references point into arrays that the moves below give away, and an array that kept()
    // copies may be destroyed there. They must not be read after the first of those calls.
    const std::vector<int> &cornerIds = intValues( ids );
    const std::vector<float> &cornerSharpnesses = floatValues( sharpnesses );
    if( cornerIds.size() != cornerSharpnesses.size() )
    {
        throw Tamrel::InvalidArgumentException(
            boost::format( "MeshPrimitive : %1% corner ids but %2% corner sharpnesses" ) % cornerIds.size() %
            cornerSharpnesses.size() );
    }
    checkIds( cornerIds, m_numVertices, "corner" );
    m_cornerIds = kept( std::move( ids ), m_cornerIds );
    m_cornerSharpnesses = kept( std::move( sharpnesses ), m_cornerSharpnesses );
}

void MeshPrimitive::removeCorners()
{
    m_cornerIds = none<Tamrel::IntVectorData>();
    m_cornerSharpnesses = none<Tamrel::FloatVectorData>();
}

// Number of elements a variable needs under each interpolation. Two quads sharing an edge, with
// faces {4,4} and ids up to 5, give 1 for Constant, 2 for Uniform, 6 for Vertex and Varying, and 8
// for FaceVarying. A value outside these gives 0.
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
    // The cast relies on the base comparison having refused objects of other types. The vertex
    // count is not compared because it follows from the vertex ids, and the short interpolation
    // string is tested before the arrays.
    const MeshPrimitive *m = static_cast<const MeshPrimitive *>( other );
    return m_interpolation == m->m_interpolation && *m_verticesPerFace == *m->m_verticesPerFace &&
           *m_vertexIds == *m->m_vertexIds && *m_creaseLengths == *m->m_creaseLengths &&
           *m_creaseIds == *m->m_creaseIds && *m_creaseSharpnesses == *m->m_creaseSharpnesses &&
           *m_cornerIds == *m->m_cornerIds && *m_cornerSharpnesses == *m->m_cornerSharpnesses;
}

// Covers the same members as isEqualTo, so a new member that matters to equality belongs in both.
// The order of the appends is part of the result, and changing it changes the hash of existing
// meshes.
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

// Arrays shared with other meshes, such as the empty ones from none(), are counted in full for
// each mesh, so a sum over several meshes can exceed the memory really in use.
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
    // The count is taken over rather than derived again, and no checks run, because the source
    // mesh passed them when its arrays were set. It has to be copied along with the vertex ids.
    m_numVertices = m->m_numVertices;
    m_interpolation = m->m_interpolation;
    m_creaseLengths = context.copy( m->m_creaseLengths.get() );
    m_creaseIds = context.copy( m->m_creaseIds.get() );
    m_creaseSharpnesses = context.copy( m->m_creaseSharpnesses.get() );
    m_cornerIds = context.copy( m->m_cornerIds.get() );
    m_cornerSharpnesses = context.copy( m->m_cornerSharpnesses.get() );
}

// The vertex count is not written, since setTopology derives it again on loading. Empty arrays are
// written too, because loadMembers reads each entry without asking whether it is there.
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
    // The base members come first because the comparison with "P" at the end needs the variables
    // in place.
    Primitive::loadMembers( context );
    int ioVersion = 0;
    Tamrel::ConstIndexedIOPtr container = context.container( staticTypeName(), ioVersion, g_ioVersion );

    Tamrel::IntVectorDataPtr verticesPerFace = intArray( container.get(), "verticesPerFace" );
    Tamrel::IntVectorDataPtr vertexIds = intArray( container.get(), "vertexIds" );
    std::string interpolation;
    container->read( "interpolation", interpolation );
    Tamrel::IntVectorDataPtr creaseLengths = intArray( container.get(), "creaseLengths" );
    Tamrel::IntVectorDataPtr creaseIds = intArray( container.get(), "creaseIds" );
    Tamrel::FloatVectorDataPtr creaseSharpnesses = new Tamrel::FloatVectorData;
    container->readArray( "creaseSharpnesses", creaseSharpnesses->writable() );
    Tamrel::IntVectorDataPtr cornerIds = intArray( container.get(), "cornerIds" );
    Tamrel::FloatVectorDataPtr cornerSharpnesses = new Tamrel::FloatVectorData;
    container->readArray( "cornerSharpnesses", cornerSharpnesses->writable() );

    // The stored arrays go through the same checks as any caller's, so a
    // damaged file cannot make a mesh whose ids point outside its vertices.
    try
    {
        // Creases and corners left from before the load would otherwise be checked against the
        // loaded topology and could make setTopology throw. The order of the setters matters too,
        // as setCreases and setCorners check their ids against the count setTopology stores.
        removeCreases();
        removeCorners();
        // The arrays were read for the mesh alone, so it keeps them.
        setTopology( std::move( verticesPerFace ), std::move( vertexIds ), interpolation );
        setCreases( std::move( creaseLengths ), std::move( creaseIds ), std::move( creaseSharpnesses ) );
        setCorners( std::move( cornerIds ), std::move( cornerSharpnesses ) );
        // The faces must index the points stored with them, as USD's
        // `UsdGeomMesh::ValidateTopology` requires: the ids are known sound
        // by now, so the largest of them is all there is to compare.
        if( const auto *p = variableData<Tamrel::V3fVectorDataBase>( "P" ) )
        {
            const std::size_t numPoints = p->readable().size();
            // More points than the ids need are accepted. With ids up to 7 the count is 8, so 6
            // points are refused and the message names vertex id 7. The count is at least 1 inside
            // this branch, so subtracting 1 cannot wrap.
            if( m_numVertices > numPoints )
            {
                throw Tamrel::InvalidArgumentException(
                    boost::format( "MeshPrimitive : vertex id %1% is past the %2% points" ) % ( m_numVertices - 1 ) %
                    numPoints );
            }
        }
    }
    catch( const Tamrel::InvalidArgumentException &e )
    {
        throw Tamrel::DamagedDataException( boost::format( "MeshPrimitive : invalid mesh in file: %1%" ) % e.what() );
    }
}
