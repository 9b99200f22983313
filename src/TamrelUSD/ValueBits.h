#ifndef TAMRELUSD_VALUEBITS_H
#define TAMRELUSD_VALUEBITS_H

// Whether two USD values are the same value: what a writer may hold once
// instead of twice. Not installed: the writers' shared detail.

#include <pxr/base/vt/value.h>

namespace TamrelUSD
{
namespace ValueBits
{

// True when `a` and `b` hold the same type and, for numbers and arrays of
// them (scalars, vectors, quaternions, matrices, halves, time codes), the
// same bits; other types compare with their own `==`. `==` takes -0.0 for
// 0.0 and never takes a NaN for itself: a value collapsed or shared by it
// would turn a -0.0 sample into 0.0, and keep every sample of a constant
// NaN.
bool identical( const PXR_NS::VtValue &a, const PXR_NS::VtValue &b );

} // namespace ValueBits
} // namespace TamrelUSD

#endif // TAMRELUSD_VALUEBITS_H
