#ifndef TAMRELUSD_SCENECACHEVALUES_H
#define TAMRELUSD_SCENECACHEVALUES_H

// The values of a scene-cache layer's time-sampled properties, read from
// the host scene whenever USD asks for them: nothing is kept here but the
// last object each thread read, which the properties of that object share.
// Also which of the host's samples each property's keys stand for, which
// the reader uses to make the keys. Not installed: the layer's own detail.

#include "SceneCacheDataStore.h"

#include "TamrelScene/SampledSceneInterface.h"

#include <pxr/base/tf/token.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>

#include <vector>

namespace TamrelUSD
{

namespace SceneCacheValues
{

/// \name What the keys of a property stand for
/// @{

/// The USD type names of the prims presented for locations.
struct PrimTypeNames
{
    PXR_NS::TfToken xform;
    PXR_NS::TfToken camera;
    PXR_NS::TfToken mesh;
    PXR_NS::TfToken points;
    PXR_NS::TfToken basisCurves;
};

/// The one set of them, made on first use.
const PrimTypeNames &primTypeNames();

/// The host's name of the points' ids, presented as the schema's ids.
constexpr const char *g_idsVariable = "id";

/// The USD type name of a location's prim: "Xform" without an object, else
/// decided by the object-type tag ("Camera", "Mesh", "Points",
/// "BasisCurves"), the empty name for other objects.
PXR_NS::TfToken primTypeName( const TamrelScene::SceneInterface &location );

/// The samples the time-varying property `name` of a location of type
/// `typeName` is read at; `hasObject` tells whether the location has an
/// object.
SampleKind samplesOf( const PXR_NS::TfToken &typeName, bool hasObject, const PXR_NS::TfToken &name );

/// Whether prims of the presented type `typeName` are boundable (meshes,
/// points and curves): the only prims presented with an `extent`, the
/// bound of their own geometry. The schemas of the others (transforms,
/// cameras, untyped prims) declare none, and their bound, that of their
/// children, is USD's to compute.
bool isBoundable( const PXR_NS::TfToken &typeName );

/// The times in seconds of the host samples of `kind`, ascending.
std::vector<double> sampleTimes( const TamrelScene::SampledSceneInterface &location, SampleKind kind );

/// The ops the transform of `location` is presented as, in op order. A
/// transform whose rotation turns from one sample to another, and whose
/// every sample splits into scale, rotation and translation without shear,
/// is presented as those parts (the scale only where some sample scales),
/// which USD interpolates as the host does: the rotation by slerp. Any
/// other is one matrix ("xformOp:transform"): element by element, USD
/// interpolates its changing translation and scale as the host does.
std::vector<PXR_NS::TfToken> transformOps( const TamrelScene::SampledSceneInterface *location );

/// @}

/// \name Values
/// @{

/// The value of the attribute read from the cache at `path`, described by
/// `source`, at its key `frame`: read from its host location at the time of
/// the host's own sample presented at that key; empty when there is none.
/// What the host cannot read is posted as a USD runtime error, and there is
/// no value.
PXR_NS::VtValue read( const SceneCacheDataStore &store, const PXR_NS::SdfPath &path,
                      const SceneCacheDataStore::Source &source, double frame );

/// The value of the field of `spec` (at `path`): a copy of the stored one,
/// or, for the time-sample map of an attribute read from the cache when
/// `loadSamples` is true, its keys with their values read from the host
/// (keys without a value left out). Empty when the field is absent.
PXR_NS::VtValue field( const SceneCacheDataStore &store, const SceneCacheDataStore::Found &spec,
                       const PXR_NS::SdfPath &path, const PXR_NS::TfToken &field, bool loadSamples );

/// The sample of the attribute `spec` (at `path`) at exactly the key
/// `time`: read from the host for an attribute read from the cache, the
/// stored value otherwise. False when there is no such key or it has no
/// value.
bool sample( const SceneCacheDataStore &store, const SceneCacheDataStore::Found &spec, const PXR_NS::SdfPath &path,
             double time, PXR_NS::VtValue &value );

/// The keys around `time` of the attribute `spec`, as
/// `SceneCacheDataStore::bracket` finds them; but between two object samples
/// that the host does not blend (another topology, other variables), the
/// earlier alone, so that every property of the object holds it there as
/// the host's own reading does. False when it has no keys.
bool bracket( const SceneCacheDataStore &store, const SceneCacheDataStore::Found &spec, double time, double *lower,
              double *upper );

/// @}

} // namespace SceneCacheValues

} // namespace TamrelUSD

#endif // TAMRELUSD_SCENECACHEVALUES_H
