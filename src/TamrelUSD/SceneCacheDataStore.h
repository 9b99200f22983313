#ifndef TAMRELUSD_SCENECACHEDATASTORE_H
#define TAMRELUSD_SCENECACHEDATASTORE_H

// What a scene-cache layer holds in memory: one spec per USD path with its
// fields, the host location behind every loaded prim, and the cache's frame
// rate. The reader fills it, the values unit reads the host through it, and
// the layer data answers USD's queries from it. Not installed: the layer's
// own detail.

#include "TamrelScene/SceneInterface.h"

#include <pxr/base/tf/hashmap.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>

#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

namespace TamrelUSD
{

class SceneCacheDataStore
{
  public:
    /// One spec: its type and its fields in insertion order.
    struct Spec
    {
        /// `SdfSpecTypeUnknown` until the reader or `CreateSpec` sets it.
        PXR_NS::SdfSpecType specType = PXR_NS::SdfSpecTypeUnknown;
        /// Each field name occurs at most once; lookup is a linear scan.
        std::vector<std::pair<PXR_NS::TfToken, PXR_NS::VtValue>> fields;
    };
    using SpecMap = PXR_NS::TfHashMap<PXR_NS::SdfPath, Spec, PXR_NS::SdfPath::Hash>;

    SceneCacheDataStore() = default;
    /// Frees the specs on USD's work dispatcher.
    ~SceneCacheDataStore();
    SceneCacheDataStore( const SceneCacheDataStore & ) = delete;
    SceneCacheDataStore &operator=( const SceneCacheDataStore & ) = delete;

    /// Every spec by path.
    SpecMap &specs() { return m_data; }
    /// As above.
    const SpecMap &specs() const { return m_data; }

    /// Finds or inserts the spec at `path` and sets its type; its fields
    /// stay. A `specType` of `SdfSpecTypeUnknown` is refused with a failed
    /// verification.
    void createSpec( const PXR_NS::SdfPath &path, PXR_NS::SdfSpecType specType );
    /// Removes the spec at `path`; a failed verification when there is none.
    void eraseSpec( const PXR_NS::SdfPath &path );
    /// Moves the spec (type and fields) at `oldPath` to `newPath`; a failed
    /// verification, and nothing moved, when there is no spec at `oldPath`
    /// or there is one at `newPath`.
    void moveSpec( const PXR_NS::SdfPath &oldPath, const PXR_NS::SdfPath &newPath );
    /// The slot of the field of the spec at `path`, appended (empty) when
    /// the spec has no such field; null, after a failed verification, when
    /// there is no spec.
    PXR_NS::VtValue *fieldForSetting( const PXR_NS::SdfPath &path, const PXR_NS::TfToken &field );
    /// Removes the field; nothing happens when the spec or field is absent.
    void eraseField( const PXR_NS::SdfPath &path, const PXR_NS::TfToken &field );

    /// The stored value of the field, or null; `specType` (when given)
    /// receives the type of the spec when the spec exists.
    const PXR_NS::VtValue *findField( const PXR_NS::SdfPath &path, const PXR_NS::TfToken &field,
                                      PXR_NS::SdfSpecType *specType = nullptr ) const;
    /// As above, to change in place.
    PXR_NS::VtValue *findField( const PXR_NS::SdfPath &path, const PXR_NS::TfToken &field );

    /// Frames per second of the cache; 24 until the reader sets it.
    double fps() const { return m_fps; }
    /// Sets the frame rate.
    void setFps( double fps ) { m_fps = fps; }
    /// Seconds to frames at the cache's frame rate, rounded to ten decimals.
    double timeToFrame( double time ) const;
    /// Frames to seconds, rounded to ten decimals.
    double frameToTime( double frame ) const;

    /// The scene the values are read from.
    const TamrelScene::ConstSceneInterfacePtr &scene() const { return m_scene; }
    /// Sets the scene.
    void setScene( TamrelScene::ConstSceneInterfacePtr scene ) { m_scene = std::move( scene ); }
    /// Records the host location of the prim at `primPath`.
    void setLocation( const PXR_NS::SdfPath &primPath, TamrelScene::ConstSceneInterfacePtr location );
    /// The host location of a loaded prim, or null.
    TamrelScene::ConstSceneInterfacePtr location( const PXR_NS::SdfPath &primPath ) const;

    /// Finds the samples around `time` in the sorted keys of `samples` (a
    /// `std::set<double>` or a `SdfTimeSampleMap`): a key within 0.001 above
    /// the time counts as the time itself. False when there are none.
    template<typename Samples>
    static bool bracket( const Samples &samples, double time, double *lower, double *upper );

  private:
    static double keyOf( double time ) { return time; }
    static double keyOf( const PXR_NS::SdfTimeSampleMap::value_type &sample ) { return sample.first; }

    double m_fps = 24.0;
    SpecMap m_data;
    // The host location of every loaded prim, so that a value query finds
    // its location with one lookup instead of a walk from the scene's root.
    std::unordered_map<PXR_NS::SdfPath, TamrelScene::ConstSceneInterfacePtr, PXR_NS::SdfPath::Hash> m_locations;
    TamrelScene::ConstSceneInterfacePtr m_scene;
};

template<typename Samples>
bool SceneCacheDataStore::bracket( const Samples &samples, double time, double *lower, double *upper )
{
    // Samples closer than this below a queried time count as the queried
    // time: frames converted from seconds and back do not always land
    // exactly.
    const double tolerance = 0.001;
    if( samples.empty() )
    {
        return false;
    }
    const double first = keyOf( *samples.begin() );
    const double last = keyOf( *samples.rbegin() );
    if( time <= first )
    {
        *lower = *upper = first;
        return true;
    }
    if( time >= last )
    {
        *lower = *upper = last;
        return true;
    }
    // Between the first and the last: a key not less than the time exists
    // and is not the first.
    const auto k = samples.lower_bound( time );
    *upper = keyOf( *k );
    *lower = *upper - time <= tolerance ? *upper : keyOf( *std::prev( k ) );
    return true;
}

} // namespace TamrelUSD

#endif // TAMRELUSD_SCENECACHEDATASTORE_H
