#ifndef TAMREL_CUBICBASIS_H
#define TAMREL_CUBICBASIS_H

#include <Imath/ImathMatrix.h>

namespace Tamrel
{

/// A cubic curve basis: the 4x4 matrix mapping the powers of the segment
/// parameter to the weights of four control points, and the step, the
/// number of control points between the starts of consecutive segments.
///
/// A segment's point at t is sum_i c_i(t) P_i with
/// (c_0 .. c_3) = (t^3, t^2, t, 1) * matrix.
template<typename T>
class CubicBasis
{
  public:
    using BaseType = T;
    using MatrixType = Imath::Matrix44<T>;

    CubicBasis( const MatrixType &m, unsigned s ) : matrix( m ), step( s ) {}

    MatrixType matrix;
    unsigned step;

    /// The four weights at `t`.
    void coefficients( T t, T &c0, T &c1, T &c2, T &c3 ) const
    {
        const T t2 = t * t;
        const T t3 = t2 * t;
        c0 = matrix[0][0] * t3 + matrix[1][0] * t2 + matrix[2][0] * t + matrix[3][0];
        c1 = matrix[0][1] * t3 + matrix[1][1] * t2 + matrix[2][1] * t + matrix[3][1];
        c2 = matrix[0][2] * t3 + matrix[1][2] * t2 + matrix[2][2] * t + matrix[3][2];
        c3 = matrix[0][3] * t3 + matrix[1][3] * t2 + matrix[2][3] * t + matrix[3][3];
    }

    /// The point at `t` of the segment with control points `p0` .. `p3`.
    template<typename V>
    V evaluate( T t, const V &p0, const V &p1, const V &p2, const V &p3 ) const
    {
        T c0, c1, c2, c3;
        coefficients( t, c0, c1, c2, c3 );
        return p0 * c0 + p1 * c1 + p2 * c2 + p3 * c3;
    }

    /// 2 for the linear basis (its matrix only weighs two points), else 4.
    unsigned numCoefficients() const { return *this == linear() ? 2 : 4; }

    /// The number of segments of a curve with `numVertices` control points.
    unsigned numSegments( bool periodic, unsigned numVertices ) const
    {
        const unsigned n = numCoefficients();
        if( periodic )
        {
            return step ? numVertices / step : 0;
        }
        if( numVertices < n || !step )
        {
            return 0;
        }
        return ( numVertices - n ) / step + 1;
    }

    bool operator==( const CubicBasis &other ) const { return step == other.step && matrix == other.matrix; }
    bool operator!=( const CubicBasis &other ) const { return !( *this == other ); }

    /// Straight lines between consecutive points (step 1); only the first
    /// two weights are used: 1 - t and t.
    static const CubicBasis &linear()
    {
        static const CubicBasis g_linear( MatrixType( 0, 0, 0, 0, 0, 0, 0, 0, -1, 1, 0, 0, 1, 0, 0, 0 ), 1 );
        return g_linear;
    }
    /// Bezier segments sharing end points (step 3).
    static const CubicBasis &bezier()
    {
        static const CubicBasis g_bezier( MatrixType( -1, 3, -3, 1, 3, -6, 3, 0, -3, 3, 0, 0, 1, 0, 0, 0 ), 3 );
        return g_bezier;
    }
    /// Uniform cubic B-spline (step 1).
    static const CubicBasis &bSpline()
    {
        static const CubicBasis g_bSpline(
            MatrixType( -1, 3, -3, 1, 3, -6, 3, 0, -3, 0, 3, 0, 1, 4, 1, 0 ) * ( T( 1 ) / T( 6 ) ), 1 );
        return g_bSpline;
    }
    /// Catmull-Rom spline, passing through its inner points (step 1).
    static const CubicBasis &catmullRom()
    {
        static const CubicBasis g_catmullRom(
            MatrixType( -1, 3, -3, 1, 2, -5, 4, -1, -1, 0, 1, 0, 0, 2, 0, 0 ) * ( T( 1 ) / T( 2 ) ), 1 );
        return g_catmullRom;
    }
};

using CubicBasisf = CubicBasis<float>;
using CubicBasisd = CubicBasis<double>;

} // namespace Tamrel

#endif // TAMREL_CUBICBASIS_H
