#ifndef TAMRELSCENE_POINTSPRIMITIVE_H
#define TAMRELSCENE_POINTSPRIMITIVE_H

#include "Tamrel/TypedData.h"

#include "TamrelScene/Primitive.h"

namespace TamrelScene
{

TAMREL_DECLARE_PTR( PointsPrimitive )

/// A point cloud. Positions are the Vertex variable "P" and widths (the
/// diameters of the points) the variable "width"; both are optional.
///
/// Variable sizes: Constant and Uniform 1 (the cloud is one part), Vertex,
/// Varying and FaceVarying the number of points.
class PointsPrimitive : public Primitive
{
  public:
    TAMREL_DECLARE_OBJECT( PointsPrimitive, Primitive )

    explicit PointsPrimitive( std::size_t numPoints = 0 );
    /// The number of points is that of `points`, which becomes "P"
    /// (shared, not copied); `widths`, when given, becomes the Vertex
    /// variable "width".
    explicit PointsPrimitive( Tamrel::V3fVectorDataPtr points, Tamrel::FloatVectorDataPtr widths = nullptr );
    ~PointsPrimitive() override;

    std::size_t getNumPoints() const { return m_numPoints; }
    void setNumPoints( std::size_t numPoints ) { m_numPoints = numPoints; }

    std::size_t variableSize( PrimitiveVariable::Interpolation interpolation ) const override;

    /// The box of "P", grown by half the largest width when there is a
    /// "width" variable.
    Imath::Box3f bound() const override;

  private:
    std::size_t m_numPoints = 0;
};

} // namespace TamrelScene

#endif // TAMRELSCENE_POINTSPRIMITIVE_H
