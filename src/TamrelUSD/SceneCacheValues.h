#ifndef TAMRELUSD_SCENECACHEVALUES_H
#define TAMRELUSD_SCENECACHEVALUES_H

// The values of a scene-cache layer's time-sampled properties, read from
// the host scene whenever USD asks for them: nothing is cached here, the
// host's own caching applies. Not installed: the layer's own detail.

#include "SceneCacheDataStore.h"

#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>

namespace TamrelUSD
{

namespace SceneCacheValues
{

/// The value of the property at `path` at `frame`, read from the host
/// location of its prim; empty when there is none. What the host cannot
/// read is posted as a USD runtime error, and there is no value.
PXR_NS::VtValue read( const SceneCacheDataStore &store, const PXR_NS::SdfPath &path, double frame );

/// The samples of the property at `path`: the keys of `stored`, each with
/// its value read from the host.
PXR_NS::VtValue sampleMap( const SceneCacheDataStore &store, const PXR_NS::SdfPath &path,
                           const PXR_NS::SdfTimeSampleMap &stored );

/// The value of the field: a copy of the stored one, or, for a stored
/// time-sample map when `loadSamples` is true, `sampleMap` of it. Empty when
/// the spec or the field is absent. `specType` (when given) receives the
/// spec's type, `SdfSpecTypeUnknown` when there is no spec.
PXR_NS::VtValue field( const SceneCacheDataStore &store, const PXR_NS::SdfPath &path, const PXR_NS::TfToken &field,
                       bool loadSamples, PXR_NS::SdfSpecType *specType = nullptr );

/// The sample of the property at `path` at `time`: `read` when the host has
/// a value; otherwise the empty value of a stored key at exactly `time`.
/// False when there is neither.
bool sample( const SceneCacheDataStore &store, const PXR_NS::SdfPath &path, double time, PXR_NS::VtValue &value );

} // namespace SceneCacheValues

} // namespace TamrelUSD

#endif // TAMRELUSD_SCENECACHEVALUES_H
