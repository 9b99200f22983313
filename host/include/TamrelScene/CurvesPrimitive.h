#ifndef TAMRELSCENE_CURVESPRIMITIVE_H
#define TAMRELSCENE_CURVESPRIMITIVE_H

#include "Tamrel/CubicBasis.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/Primitive.h"

namespace TamrelScene
{

TAMREL_DECLARE_PTR( CurvesPrimitive )

/// A set of curves sharing one basis: `verticesPerCurve` gives the number
/// of control points of each curve, the points of all curves following one
/// another in the Vertex variables. Periodic curves close on themselves.
///
/// A curve of n control points with a basis of step s has
///  - for the linear basis: n - 1 segments, or n when periodic;
///  - for a cubic basis (bezier, step 3; bSpline and catmullRom, step 1):
///    (n - 4) / s + 1 segments, or n / s when periodic.
/// Variable sizes follow: Constant 1, Uniform the number of curves, Vertex
/// the total number of control points, Varying and FaceVarying one value
/// per segment end, which is the number of segments plus one per curve, or
/// the number of segments when periodic (the last end is the first).
///
/// Curves must have enough control points for their basis: at least 2 for
/// the linear basis, at least 4 (3 when periodic) for a cubic one; the
/// constructor and `setTopology` raise `Tamrel::InvalidArgumentException`
/// otherwise, and for a basis with a step of 0.
class CurvesPrimitive : public Primitive
{
  public:
    TAMREL_DECLARE_OBJECT( CurvesPrimitive, Primitive )

    /// No curves, the linear basis, not periodic.
    CurvesPrimitive();
    /// `p`, when given, becomes the Vertex variable "P" (shared, not copied).
    /// The counts are copied in.
    CurvesPrimitive( const Tamrel::ConstIntVectorDataPtr &verticesPerCurve,
                     const Tamrel::CubicBasisf &basis = Tamrel::CubicBasisf::linear(), bool periodic = false,
                     Tamrel::V3fVectorDataPtr p = nullptr );
    ~CurvesPrimitive() override;

    const Tamrel::IntVectorData *verticesPerCurve() const { return m_verticesPerCurve.get(); }
    const Tamrel::CubicBasisf &basis() const { return m_basis; }
    bool periodic() const { return m_periodic; }
    std::size_t numCurves() const { return m_verticesPerCurve->readable().size(); }

    void setTopology( const Tamrel::ConstIntVectorDataPtr &verticesPerCurve, const Tamrel::CubicBasisf &basis,
                      bool periodic );

    /// The number of segments of curve `curveIndex` (see above). Raises
    /// `Tamrel::InvalidArgumentException` for an index out of range.
    std::size_t numSegments( std::size_t curveIndex ) const;
    /// The number of segments of a curve of `numVertices` control points
    /// with `basis` and `periodic`.
    static std::size_t numSegments( const Tamrel::CubicBasisf &basis, bool periodic, std::size_t numVertices );

    std::size_t variableSize( PrimitiveVariable::Interpolation interpolation ) const override;

  private:
    Tamrel::IntVectorDataPtr m_verticesPerCurve;
    Tamrel::CubicBasisf m_basis;
    bool m_periodic = false;
    // Cached by `setTopology`.
    std::size_t m_numVertices = 0;
    std::size_t m_numVaryings = 0;
};

} // namespace TamrelScene

#endif // TAMRELSCENE_CURVESPRIMITIVE_H
