#ifndef TAMRELUSD_SCENECACHEDATASTORE_H
#define TAMRELUSD_SCENECACHEDATASTORE_H

// What a scene-cache layer holds in memory: one spec per USD path with its
// fields, the host location whose values each loaded attribute presents,
// and the cache's frame rate. The reader fills it, the values unit reads the
// host through it, and the layer data answers USD's queries from it. Not
// installed: the layer's own detail.

#include "TamrelScene/SceneInterface.h"

#include <pxr/base/tf/hashmap.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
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
        /// For an attribute whose samples are read from the cache, one more
        /// than the index of its host location (see `location`); 0 for every
        /// other spec, whose fields hold its values. Kept with the spec, so
        /// that a renamed or moved prim keeps its values.
        std::uint32_t source = 0;
        /// Each field name occurs at most once; lookup is a linear scan.
        std::vector<std::pair<PXR_NS::TfToken, PXR_NS::VtValue>> fields;
    };
    using SpecMap = PXR_NS::TfHashMap<PXR_NS::SdfPath, Spec, PXR_NS::SdfPath::Hash>;

    SceneCacheDataStore() = default;
    /// Frees the specs on USD's work dispatcher.
    ~SceneCacheDataStore();
    SceneCacheDataStore( const SceneCacheDataStore & ) = delete;
    SceneCacheDataStore &operator=( const SceneCacheDataStore & ) = delete;

    /// \name Specs and fields
    /// @{

    /// Every spec by path. Whoever changes time-sample fields through it
    /// calls `sampleTimesChanged`.
    SpecMap &specs() { return m_data; }
    /// As above.
    const SpecMap &specs() const { return m_data; }
    /// The spec at `path`, or null.
    const Spec *spec( const PXR_NS::SdfPath &path ) const;

    /// Finds or inserts the spec at `path` and sets its type; its fields
    /// stay. A `specType` of `SdfSpecTypeUnknown` is refused with a failed
    /// verification.
    void createSpec( const PXR_NS::SdfPath &path, PXR_NS::SdfSpecType specType );
    /// Removes the spec at `path`; a failed verification when there is none.
    void eraseSpec( const PXR_NS::SdfPath &path );
    /// Moves the spec (type, fields and source) at `oldPath` to `newPath`; a
    /// failed verification, and nothing moved, when there is no spec at
    /// `oldPath` or there is one at `newPath`.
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
    /// The stored value of the field of `spec`, or null.
    static const PXR_NS::VtValue *findField( const Spec &spec, const PXR_NS::TfToken &field );

    /// @}

    /// \name Time samples
    /// @{

    /// The union of the sample times of every spec, ascending. Kept between
    /// calls: USD's bracketing asks for it on every query of a layer time.
    std::vector<double> allSampleTimes() const;
    /// `bracket` among `allSampleTimes`, without a copy of them.
    bool bracketAllSampleTimes( double time, double *lower, double *upper ) const;
    /// To be called after any change of a time-sample field.
    void sampleTimesChanged();

    /// Finds the samples around `time` among the ascending `keys`: a key
    /// within 0.001 above the time counts as the time itself. False, with
    /// the out-values untouched, when there are none.
    static bool bracket( const std::vector<double> &keys, double time, double *lower, double *upper );
    /// As above, among the keys of `samples`.
    static bool bracket( const PXR_NS::SdfTimeSampleMap &samples, double time, double *lower, double *upper );

    /// @}

    /// \name The cache behind the specs
    /// @{

    /// The file the specs were read from; empty for a layer made in memory.
    const std::string &fileName() const { return m_fileName; }
    /// Sets the file name.
    void setFileName( std::string fileName ) { m_fileName = std::move( fileName ); }

    /// Frames per second of the cache; 24 until the reader sets it.
    double fps() const { return m_fps; }
    /// Sets the frame rate.
    void setFps( double fps ) { m_fps = fps; }
    /// The time code at which a host sample at `seconds` is presented: the
    /// library's one rule, so that whole frames stay whole.
    double frameOf( double seconds ) const;

    /// The scene the values are read from.
    const TamrelScene::ConstSceneInterfacePtr &scene() const { return m_scene; }
    /// Sets the scene.
    void setScene( TamrelScene::ConstSceneInterfacePtr scene ) { m_scene = std::move( scene ); }
    /// Keeps `location` for the specs whose values it holds, and returns the
    /// `Spec::source` that names it.
    std::uint32_t addLocation( TamrelScene::ConstSceneInterfacePtr location );
    /// The host location an attribute's values are read from, or null for a
    /// spec whose values are stored.
    const TamrelScene::SceneInterface *location( const Spec &spec ) const;
    /// The name the attribute at `path` was loaded under: what its values
    /// are read as, even after a rename.
    const PXR_NS::TfToken &sourceName( const PXR_NS::SdfPath &path ) const;

    /// Notes data of the file that the layer does not present, so that the
    /// file is not overwritten with what the layer shows of it.
    void notPresented( const std::string &what );
    /// A few of the notes (the first ones), and how many there are in all.
    const std::vector<std::string> &notPresentedExamples() const { return m_notPresented; }
    /// As above.
    std::size_t numNotPresented() const { return m_numNotPresented; }

    /// @}

  private:
    double m_fps = 24.0;
    SpecMap m_data;
    std::string m_fileName;
    TamrelScene::ConstSceneInterfacePtr m_scene;
    std::vector<TamrelScene::ConstSceneInterfacePtr> m_locations;
    // The names host-backed attributes were loaded under, for those renamed
    // since.
    std::unordered_map<PXR_NS::SdfPath, PXR_NS::TfToken, PXR_NS::SdfPath::Hash> m_sourceNames;
    std::vector<std::string> m_notPresented;
    std::size_t m_numNotPresented = 0;

    // The caller holds the mutex.
    const std::vector<double> &validAllSampleTimes() const;

    mutable std::mutex m_allSampleTimesMutex;
    mutable bool m_allSampleTimesValid = false;
    mutable std::vector<double> m_allSampleTimes;
};

} // namespace TamrelUSD

#endif // TAMRELUSD_SCENECACHEDATASTORE_H
