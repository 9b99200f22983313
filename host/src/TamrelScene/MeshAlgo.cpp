/*
 * Flips the direction in which the faces of a mesh list their corners, while each face keeps its
 * first corner. The face sizes give one permutation of all corners, which is then applied to the
 * vertex ids and to the FaceVarying variables, through a variable's indices if it has them and
 * otherwise through its values. Variables of other interpolations stay as they are, as their
 * elements do not belong to corners. A FaceVarying variable of the wrong length cannot follow the
 * permutation and is erased with a warning.
 */
#include "TamrelScene/MeshAlgo.h"

#include "PrimitiveDetail.h"

#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"

#include <boost/format.hpp>

#include <string>
#include <utility>
#include <vector>

using namespace TamrelScene;

namespace
{

// How many faces or values are handled between two checks of the
// canceller: often enough to stop promptly, rarely enough to cost nothing.
constexpr std::size_t g_cancelCheckInterval = 10000;

const char *const g_context = "MeshAlgo::reverseWinding";

// For each face corner of the reversed mesh, the corner of the original
// mesh it takes its value from.
std::vector<int> reversedCorners( const std::vector<int> &verticesPerFace, std::size_t numFaceVertices,
                                  const Tamrel::Canceller *canceller )
{
    // The writes below are not bounds-checked: they rely on the face sizes adding up to
    // numFaceVertices.
    std::vector<int> result( numFaceVertices );
    int start = 0;
    for( std::size_t face = 0; face < verticesPerFace.size(); ++face )
    {
        if( face % g_cancelCheckInterval == 0 )
        {
            Tamrel::Canceller::check( canceller );
        }
        const int n = verticesPerFace[face];
        // A face without corners owns no slot; writing result[start] for it would touch the next
        // face's slot, or run past the end after the last face.
        if( n > 0 )
        {
            result[start] = start;
            for( int j = 1; j < n; ++j )
            {
                // For a face of 4 corners starting at 4, the slots 4, 5, 6, 7 receive 4, 7, 6, 5.
                result[start + j] = start + n - j;
            }
        }
        start += n;
    }
    return result;
}

// Gathers rather than scatters: slot i takes values[order[i]]. The entries of `order` are used
// unchecked, so callers compare the length of `values` with the corner count first.
std::vector<int> reordered( const std::vector<int> &values, const std::vector<int> &order,
                            const Tamrel::Canceller *canceller )
{
    std::vector<int> result( order.size() );
    for( std::size_t i = 0; i < order.size(); ++i )
    {
        if( i % g_cancelCheckInterval == 0 )
        {
            Tamrel::Canceller::check( canceller );
        }
        result[i] = values[order[i]];
    }
    return result;
}

} // namespace

void MeshAlgo::reverseWinding( MeshPrimitive *mesh, const Tamrel::Canceller *canceller )
{
    if( !mesh )
    {
        throw Tamrel::InvalidArgumentException( "MeshAlgo::reverseWinding : no mesh given" );
    }

    const std::size_t numFaceVertices = mesh->numFaceVertices();
    const std::vector<int> order = reversedCorners( mesh->verticesPerFace()->readable(), numFaceVertices, canceller );
    Tamrel::IntVectorDataPtr vertexIds =
        new Tamrel::IntVectorData( reordered( mesh->vertexIds()->readable(), order, canceller ) );

    // Everything is computed into new data first and only swapped in at the
    // end, so that an exception leaves the mesh untouched.
    std::vector<std::pair<PrimitiveVariable *, PrimitiveVariable>> replacements;
    // Only noted here and erased after the loop, since erasing the visited element would break the
    // iteration.
    std::vector<std::string> misfits;
    Tamrel::IntVectorDataPtr orderData;
    for( auto &[name, variable] : mesh->variables )
    {
        if( variable.interpolation != PrimitiveVariable::FaceVarying )
        {
            continue;
        }
        Tamrel::Canceller::check( canceller );
        if( variable.indices )
        {
            const std::vector<int> &indices = variable.indices->readable();
            if( indices.size() != numFaceVertices )
            {
                Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                             boost::format( "FaceVarying variable \"%1%\" has %2% indices, not %3%: removed" ) % name %
                                 indices.size() % numFaceVertices );
                misfits.push_back( name );
                continue;
            }
            PrimitiveVariable r = variable;
            // Permuting the indices is enough: a corner then looks up what its source corner
            // looked up, and the data array needs no change.
            r.indices = new Tamrel::IntVectorData( reordered( indices, order, canceller ) );
            replacements.emplace_back( &variable, std::move( r ) );
            continue;
        }

        const std::optional<std::size_t> size = Detail::vectorSize( variable.data.get() );
        if( !size || *size != numFaceVertices )
        {
            Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                         boost::format( "FaceVarying variable \"%1%\" does not hold %2% values: removed" ) % name %
                             numFaceVertices );
            misfits.push_back( name );
            continue;
        }
        // Made for the first unindexed variable and shared by the later ones.
        if( !orderData )
        {
            orderData = new Tamrel::IntVectorData( order );
        }
        // Moving the values is an expansion through the reordering.
        PrimitiveVariable r(
            PrimitiveVariable::FaceVarying,
            PrimitiveVariable( PrimitiveVariable::FaceVarying, variable.data, orderData ).expandedData() );
        replacements.emplace_back( &variable, std::move( r ) );
    }

    // The last chance to cancel, as the mesh starts to change below.
    Tamrel::Canceller::check( canceller );
    // The ids go first because this call checks them and can throw, at a point where no variable
    // has changed yet.
    mesh->setVertexIds( vertexIds );
    for( auto &[variable, replacement] : replacements )
    {
        *variable = std::move( replacement );
    }
    for( const std::string &name : misfits )
    {
        mesh->variables.erase( name );
    }
}
