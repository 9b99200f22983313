#ifndef TAMRELUSD_OBJECTALGO_H
#define TAMRELUSD_OBJECTALGO_H

#include "TamrelUSD/AuthoringAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Object.h"
#include "Tamrel/TypeIds.h"

#include <pxr/base/tf/token.h>
#include <pxr/base/tf/weakPtr.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/timeCode.h>

#include <functional>

namespace TamrelUSD
{

/// The single door between the USD scene and the converters of individual
/// object kinds: readers keyed by USD prim type name, writers keyed by host
/// type id. Converters register themselves while the library loads (through
/// `ReaderDescription` and `WriterDescription`), so scene code never names a
/// concrete converter and other libraries can add their own.
///
/// A writer is registered in one of two forms, and serves both a caller's
/// stage and a layer written on its own (a file the USD scene writes):
/// - an Sdf writer authors through `AuthoringAlgo` onto a `PrimTarget`.
///   On a stage it authors the stage's edit target, inside one
///   `SdfChangeBlock`, so the stage recomposes once per object, and the
///   specs are those USD's own schema calls would author; on a layer
///   nothing recomposes at all. The library's writers are of this form.
/// - a stage writer authors through the Usd API. On a layer it is given a
///   stage opened on the layer for the call, which composes the whole
///   layer each time: correct, but slow for a scene of many such objects,
///   which an Sdf writer avoids.
///
/// Registration is meant for load time; afterwards lookups only read the
/// registries and may run on any number of threads at once.
namespace ObjectAlgo
{

/// Builds a host object from a prim at a time code; null means nothing was
/// read. The canceller may be null.
using ReaderFunction =
    std::function<Tamrel::ObjectPtr( const PXR_NS::UsdPrim &, PXR_NS::UsdTimeCode, const Tamrel::Canceller * )>;
/// True when the object the reader would build may differ between time
/// codes.
using MightBeTimeVaryingFunction = std::function<bool( const PXR_NS::UsdPrim & )>;
/// Authors a host object onto the prim at `path` of a stage through the
/// Usd API; true when it was written.
using WriterFunction = std::function<bool( const Tamrel::Object *, const PXR_NS::TfWeakPtr<PXR_NS::UsdStage> &,
                                           const PXR_NS::SdfPath &, PXR_NS::UsdTimeCode )>;
/// Authors a host object onto the target's prim through `AuthoringAlgo`
/// (or Sdf directly); true when it was written. The time code is the
/// scene's: `AuthoringAlgo::setValue` maps it into the layer.
using SdfWriterFunction =
    std::function<bool( const Tamrel::Object *, const AuthoringAlgo::PrimTarget &, PXR_NS::UsdTimeCode )>;

/// Registers `reader` and `mightBeTimeVarying` for prims whose type name is
/// exactly `schemaTypeName`, replacing both of an earlier registration.
void registerReader( const PXR_NS::TfToken &schemaTypeName, const ReaderFunction &reader,
                     const MightBeTimeVaryingFunction &mightBeTimeVarying );

/// Registers the stage writer `writer` for host objects whose type id is
/// exactly `typeId`, replacing an earlier writer of either form.
void registerWriter( Tamrel::TypeId typeId, const WriterFunction &writer );

/// Registers the Sdf writer `writer` for host objects whose type id is
/// exactly `typeId`, replacing an earlier writer of either form.
void registerSdfWriter( Tamrel::TypeId typeId, const SdfWriterFunction &writer );

/// The object the reader registered for the prim's type name builds, or null
/// when no reader is registered for it, or when the library's reader finds
/// the prim damaged beyond what the host can hold (a mesh or curves of
/// invalid topology), which it reports with a warning naming the prim. Exceptions of the reader (among them
/// cancellation) pass through.
Tamrel::ObjectPtr readObject( const PXR_NS::UsdPrim &prim, PXR_NS::UsdTimeCode time,
                              const Tamrel::Canceller *canceller );

/// True when a reader is registered for the prim's type name. Nothing is
/// read, so a reader that later declines still counts.
bool canReadObject( const PXR_NS::UsdPrim &prim );

/// The registered time-variation test's answer for the prim; false when no
/// reader is registered for its type name.
bool objectMightBeTimeVarying( const PXR_NS::UsdPrim &prim );

/// Writes `object` onto the prim at `path` of `stage` with the writer
/// registered for its exact type id (a derived class's id does not reach
/// its base's writer): an Sdf writer into the stage's edit target, in one
/// change block. False when there is none, or no object is given, and
/// nothing is authored.
bool writeObject( const Tamrel::Object *object, const PXR_NS::TfWeakPtr<PXR_NS::UsdStage> &stage,
                  const PXR_NS::SdfPath &path, PXR_NS::UsdTimeCode time );

/// As above, onto the prim at `path` of `layer`, which holds the whole
/// scene: an Sdf writer authors it in one change block; a stage writer is
/// given a stage opened on the layer for the call.
bool writeObject( const Tamrel::Object *object, const PXR_NS::SdfLayerHandle &layer, const PXR_NS::SdfPath &path,
                  PXR_NS::UsdTimeCode time );

/// Registers, from its constructor, a reader and time-variation test that
/// take the prim as the typed schema `Schema` (for example `UsdGeomMesh`).
/// Instances are file-local statics of the converter files.
template<typename Schema>
class ReaderDescription
{
  public:
    using Reader = Tamrel::ObjectPtr ( * )( Schema &, PXR_NS::UsdTimeCode, const Tamrel::Canceller * );
    using MightBeTimeVarying = bool ( * )( Schema & );

    /// Registers `reader` and `mightBeTimeVarying` under `typeName`. The
    /// schema is built from the prim without checks of its own: the type name
    /// has already matched.
    ReaderDescription( const PXR_NS::TfToken &typeName, Reader reader, MightBeTimeVarying mightBeTimeVarying )
    {
        registerReader(
            typeName,
            [reader]( const PXR_NS::UsdPrim &prim, PXR_NS::UsdTimeCode time, const Tamrel::Canceller *canceller )
            {
                Schema schema( prim );
                return reader( schema, time, canceller );
            },
            [mightBeTimeVarying]( const PXR_NS::UsdPrim &prim )
            {
                Schema schema( prim );
                return mightBeTimeVarying( schema );
            } );
    }
};

/// Registers, from its constructor, a writer for host objects of class `T`
/// under `T::staticTypeId()`, in either form. Instances are file-local
/// statics of the converter files.
template<typename T>
class WriterDescription
{
  public:
    using Writer = bool ( * )( const T *, const PXR_NS::TfWeakPtr<PXR_NS::UsdStage> &, const PXR_NS::SdfPath &,
                               PXR_NS::UsdTimeCode );
    using SdfWriter = bool ( * )( const T *, const AuthoringAlgo::PrimTarget &, PXR_NS::UsdTimeCode );

    /// Registers the stage writer `writer`. The object is cast to `T`
    /// without a run-time check: the exact type id lookup guarantees its
    /// class.
    explicit WriterDescription( Writer writer )
    {
        registerWriter( T::staticTypeId(),
                        [writer]( const Tamrel::Object *object, const PXR_NS::TfWeakPtr<PXR_NS::UsdStage> &stage,
                                  const PXR_NS::SdfPath &path, PXR_NS::UsdTimeCode time )
                        { return writer( static_cast<const T *>( object ), stage, path, time ); } );
    }

    /// Registers the Sdf writer `writer`, cast as above.
    explicit WriterDescription( SdfWriter writer )
    {
        registerSdfWriter(
            T::staticTypeId(),
            [writer]( const Tamrel::Object *object, const AuthoringAlgo::PrimTarget &target, PXR_NS::UsdTimeCode time )
            { return writer( static_cast<const T *>( object ), target, time ); } );
    }
};

} // namespace ObjectAlgo
} // namespace TamrelUSD

#endif // TAMRELUSD_OBJECTALGO_H
