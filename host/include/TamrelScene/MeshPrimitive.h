#ifndef TAMRELSCENE_MESHPRIMITIVE_H
#define TAMRELSCENE_MESHPRIMITIVE_H

#include "Tamrel/TypedData.h"

#include "TamrelScene/Primitive.h"

#include <string>

namespace TamrelScene
{

TAMREL_DECLARE_PTR( MeshPrimitive )

/// A polygon mesh: `verticesPerFace` gives the number of corners of each
/// face, `vertexIds` the vertex of each corner, face after face. The mesh is
/// drawn as polygons ("linear") or as a Catmull-Clark subdivision surface
/// ("catmullClark"), which may carry creases (chains of vertices with one
/// sharpness per chain) and corners (vertices with a sharpness each).
///
/// Variable sizes: Constant 1, Uniform the number of faces, Vertex and
/// Varying the number of vertices (the largest vertex id plus one),
/// FaceVarying the number of face corners (the length of `vertexIds`).
///
/// Every setter checks its arguments and raises
/// `Tamrel::InvalidArgumentException` on inconsistent ones, leaving the mesh
/// unchanged. Null arrays count as empty ones. An array whose only reference
/// the mesh receives (a new array, or one moved in) is kept as it is; any
/// other is copied in, so later changes to the caller's data do not reach
/// the mesh. Readers that make the arrays for the mesh hand them over so
/// and cost no copy.
class MeshPrimitive : public Primitive
{
  public:
    TAMREL_DECLARE_OBJECT( MeshPrimitive, Primitive )

    /// A mesh without faces.
    MeshPrimitive();
    /// `p`, when given, becomes the Vertex variable "P" (shared, not copied).
    MeshPrimitive( Tamrel::ConstIntVectorDataPtr verticesPerFace, Tamrel::ConstIntVectorDataPtr vertexIds,
                   const std::string &interpolation = "linear", Tamrel::V3fVectorDataPtr p = nullptr );
    ~MeshPrimitive() override;

    /// \name Topology
    //@{
    const Tamrel::IntVectorData *verticesPerFace() const { return m_verticesPerFace.get(); }
    const Tamrel::IntVectorData *vertexIds() const { return m_vertexIds.get(); }
    std::size_t numFaces() const { return m_verticesPerFace->readable().size(); }
    /// The largest vertex id plus one (0 without faces).
    std::size_t numVertices() const { return m_numVertices; }
    /// The number of face corners.
    std::size_t numFaceVertices() const { return m_vertexIds->readable().size(); }
    /// Face sizes must not be negative and must add up to the number of
    /// vertex ids; ids must not be negative. Faces of fewer than three
    /// corners are accepted, as files carry them. Creases and corners that
    /// refer to vertices the new topology lacks are refused too.
    void setTopology( Tamrel::ConstIntVectorDataPtr verticesPerFace, Tamrel::ConstIntVectorDataPtr vertexIds,
                      const std::string &interpolation );
    /// As above, keeping the interpolation.
    void setTopology( Tamrel::ConstIntVectorDataPtr verticesPerFace, Tamrel::ConstIntVectorDataPtr vertexIds );
    /// Keeps the faces, replacing only the vertex ids (same count).
    void setVertexIds( Tamrel::ConstIntVectorDataPtr vertexIds );
    //@}

    /// \name Subdivision
    //@{
    /// "linear" or "catmullClark".
    const std::string &interpolation() const { return m_interpolation; }
    /// Raises `Tamrel::InvalidArgumentException` for anything but "linear"
    /// and "catmullClark".
    void setInterpolation( const std::string &interpolation );

    const Tamrel::IntVectorData *creaseLengths() const { return m_creaseLengths.get(); }
    const Tamrel::IntVectorData *creaseIds() const { return m_creaseIds.get(); }
    const Tamrel::FloatVectorData *creaseSharpnesses() const { return m_creaseSharpnesses.get(); }
    /// Each length at least 2, the lengths adding up to the number of ids,
    /// one sharpness per crease, every id a vertex of the mesh.
    void setCreases( Tamrel::ConstIntVectorDataPtr lengths, Tamrel::ConstIntVectorDataPtr ids,
                     Tamrel::ConstFloatVectorDataPtr sharpnesses );
    void removeCreases();

    const Tamrel::IntVectorData *cornerIds() const { return m_cornerIds.get(); }
    const Tamrel::FloatVectorData *cornerSharpnesses() const { return m_cornerSharpnesses.get(); }
    /// One sharpness per id, every id a vertex of the mesh.
    void setCorners( Tamrel::ConstIntVectorDataPtr ids, Tamrel::ConstFloatVectorDataPtr sharpnesses );
    void removeCorners();
    //@}

    std::size_t variableSize( PrimitiveVariable::Interpolation interpolation ) const override;

  private:
    static void checkIds( const std::vector<int> &ids, std::size_t numVertices, const char *what );

    // Never changed in place, so that arrays handed over can be kept.
    Tamrel::ConstIntVectorDataPtr m_verticesPerFace;
    Tamrel::ConstIntVectorDataPtr m_vertexIds;
    std::size_t m_numVertices = 0;
    std::string m_interpolation;
    Tamrel::ConstIntVectorDataPtr m_creaseLengths;
    Tamrel::ConstIntVectorDataPtr m_creaseIds;
    Tamrel::ConstFloatVectorDataPtr m_creaseSharpnesses;
    Tamrel::ConstIntVectorDataPtr m_cornerIds;
    Tamrel::ConstFloatVectorDataPtr m_cornerSharpnesses;
};

} // namespace TamrelScene

#endif // TAMRELSCENE_MESHPRIMITIVE_H
