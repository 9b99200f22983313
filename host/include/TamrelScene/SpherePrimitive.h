#ifndef TAMRELSCENE_SPHEREPRIMITIVE_H
#define TAMRELSCENE_SPHEREPRIMITIVE_H

#include "TamrelScene/Primitive.h"

namespace TamrelScene
{

TAMREL_DECLARE_PTR( SpherePrimitive )

/// An implicit sphere around the origin, possibly partial: cut below
/// `zMin` and above `zMax` (fractions of the radius, -1 to 1) and swept
/// around z from 0 to `thetaMax` degrees.
///
/// The sphere is one parametric patch: Constant and Uniform variables have
/// 1 value, Vertex, Varying and FaceVarying ones 4 (the patch corners).
class SpherePrimitive : public Primitive
{
  public:
    TAMREL_DECLARE_OBJECT( SpherePrimitive, Primitive )

    /// Raises `Tamrel::InvalidArgumentException` unless
    /// -1 <= zMin < zMax <= 1 and 0 < thetaMax <= 360.
    explicit SpherePrimitive( float radius = 1.0f, float zMin = -1.0f, float zMax = 1.0f, float thetaMax = 360.0f );
    ~SpherePrimitive() override;

    float radius() const { return m_radius; }
    void setRadius( float radius ) { m_radius = radius; }
    float zMin() const { return m_zMin; }
    float zMax() const { return m_zMax; }
    float thetaMax() const { return m_thetaMax; }
    /// The same checks as the constructor.
    void setZMin( float zMin );
    void setZMax( float zMax );
    void setThetaMax( float thetaMax );

    std::size_t variableSize( PrimitiveVariable::Interpolation interpolation ) const override;

    /// The box of the cut sphere (the sweep is not taken into account).
    Imath::Box3f bound() const override;

  private:
    static void check( float zMin, float zMax, float thetaMax );

    float m_radius;
    float m_zMin;
    float m_zMax;
    float m_thetaMax;
};

} // namespace TamrelScene

#endif // TAMRELSCENE_SPHEREPRIMITIVE_H
