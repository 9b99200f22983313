#ifndef TAMRELUSD_SCENECACHEDATASTORE_H
#define TAMRELUSD_SCENECACHEDATASTORE_H

// What a scene-cache layer holds in memory: the records of the cache's
// locations, whose specs are made from them when asked for, the specs held
// as such (the two root specs, and whatever was made or edited through the
// layer), the host locations the values are read from, and the cache's
// frame rate. The reader fills it, the values unit reads the host through
// it, and the layer data answers USD's queries from it. Not installed: the
// layer's own detail.

#include "SceneCacheRecords.h"

#include "TamrelScene/SceneInterface.h"

#include <pxr/base/tf/hashmap.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace TamrelUSD
{

class SceneCacheDataStore
{
  public:
    /// A spec held as such, with its type and its fields in insertion order.
    struct Spec
    {
        /// `SdfSpecTypeUnknown` until the reader or `CreateSpec` sets it.
        PXR_NS::SdfSpecType specType = PXR_NS::SdfSpecTypeUnknown;
        /// For an attribute whose samples are read from the cache, one more
        /// than the index of its location; 0 for every other spec, whose
        /// fields hold its values. Kept with the spec, so that a renamed or
        /// moved prim keeps its values.
        std::uint32_t source = 0;
        /// For such an attribute: the name it was loaded under and the
        /// samples it reads, what its values are read as even after a
        /// rename.
        PXR_NS::TfToken sourceName;
        SampleKind samples = SampleKind::None;
        /// Stands in for a spec of a location that was erased or moved
        /// away: there is no spec at its path.
        bool erased = false;
        /// Each field name occurs at most once; lookup is a linear scan.
        std::vector<std::pair<PXR_NS::TfToken, PXR_NS::VtValue>> fields;
    };

    /// A spec found at a path: held as such, or made from a location's
    /// record.
    struct Found
    {
        const Spec *stored = nullptr;
        std::uint32_t location = SceneCacheRecords::g_none;
        /// For a location's spec: -1 for its prim, else the index of the
        /// property in its layout.
        int property = -1;

        explicit operator bool() const { return stored || location != SceneCacheRecords::g_none; }
    };

    /// What the values of an attribute read from the cache come from.
    struct Source
    {
        std::uint32_t location = SceneCacheRecords::g_none;
        const TamrelScene::SceneInterface *host = nullptr;
        /// The name its values are read as.
        const PXR_NS::TfToken *name = nullptr;
        SampleKind samples = SampleKind::None;
    };

    /// The sample keys of a spec: a shared key set, or the keys of a stored
    /// time-sample map. Valid until the store changes.
    class Keys
    {
      public:
        Keys() = default;
        explicit Keys( const std::vector<double> *keys ) : m_keys( keys ) {}
        explicit Keys( const PXR_NS::SdfTimeSampleMap *samples ) : m_samples( samples ) {}

        bool empty() const { return size() == 0; }
        std::size_t size() const;
        bool contains( double time ) const;
        /// `SceneCacheDataStore::bracket` among the keys.
        bool bracket( double time, double *lower, double *upper ) const;
        std::set<double> toSet() const;
        /// Calls `f` with each key, ascending.
        void forEach( const std::function<void( double )> &f ) const;
        /// The stored map, for a spec held as such.
        const PXR_NS::SdfTimeSampleMap *samples() const { return m_samples; }

      private:
        const std::vector<double> *m_keys = nullptr;
        const PXR_NS::SdfTimeSampleMap *m_samples = nullptr;
    };

    SceneCacheDataStore();
    ~SceneCacheDataStore();
    SceneCacheDataStore( const SceneCacheDataStore & ) = delete;
    SceneCacheDataStore &operator=( const SceneCacheDataStore & ) = delete;

    /// \name Reading specs
    /// @{

    Found find( const PXR_NS::SdfPath &path ) const;
    PXR_NS::SdfSpecType specType( const Found &spec ) const;
    /// The field names in their order.
    std::vector<PXR_NS::TfToken> fieldNames( const Found &spec ) const;
    /// True when the spec has the field with a value; `value` (when given)
    /// receives it, a time-sample map with its keys only (values empty).
    bool field( const Found &spec, const PXR_NS::TfToken &field, PXR_NS::VtValue *value = nullptr ) const;
    /// True for an attribute whose samples are read from the cache, filling
    /// `source` (when given) with where from.
    bool source( const Found &spec, Source *source = nullptr ) const;
    /// The keys of the spec's time samples; none when it has no time-sample
    /// map.
    Keys keys( const Found &spec ) const;
    /// Calls `visit` with the path of every spec until it returns false.
    void visitSpecs( const std::function<bool( const PXR_NS::SdfPath & )> &visit ) const;

    /// @}

    /// \name Changing specs
    /// @{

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
    /// The field of the spec at `path` to change in place, or null. Whoever
    /// changes a time-sample field through it calls `sampleTimesChanged`.
    PXR_NS::VtValue *mutableField( const PXR_NS::SdfPath &path, const PXR_NS::TfToken &field );
    /// Stores `spec` at `path` as a spec held as such (the reader's root
    /// specs).
    void storeSpec( const PXR_NS::SdfPath &path, Spec &&spec );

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

    /// The records the reader fills.
    SceneCacheRecords &records() { return m_records; }
    const SceneCacheRecords &records() const { return m_records; }
    /// Makes the records ready and the store ready to be read; the reader
    /// calls it last.
    void finish();

    /// The file the specs were read from; empty for a layer made in memory.
    const std::string &fileName() const { return m_fileName; }
    void setFileName( std::string fileName ) { m_fileName = std::move( fileName ); }

    /// Frames per second of the cache; 24 until the reader sets it.
    double fps() const { return m_fps; }
    void setFps( double fps ) { m_fps = fps; }
    /// The time code at which a host sample at `seconds` is presented: the
    /// library's one rule, so that whole frames stay whole.
    double frameOf( double seconds ) const;

    /// The scene the values are read from.
    const TamrelScene::ConstSceneInterfacePtr &scene() const { return m_scene; }
    void setScene( TamrelScene::ConstSceneInterfacePtr scene ) { m_scene = std::move( scene ); }
    /// The host location of location `i`, which the reader sets.
    void setHost( std::uint32_t i, TamrelScene::ConstSceneInterfacePtr location );
    const TamrelScene::SceneInterface *host( std::uint32_t i ) const
    {
        return i < m_hosts.size() ? m_hosts[i].get() : nullptr;
    }

    /// The object of location `i` at `time` (seconds): read from its host
    /// location, or the one this thread read last for the same location and
    /// time, since USD asks for the properties of one object one by one.
    Tamrel::ConstObjectPtr object( std::uint32_t i, double time ) const;
    /// Whether the host blends the objects of location `i` at the sample
    /// times `a` and `b` when it reads between them; it reads the earlier
    /// alone where it does not. Remembered for the last pair this thread
    /// asked about.
    bool objectsBlend( std::uint32_t i, double a, double b ) const;

    /// Notes data of the file that the layer does not present, so that the
    /// file is not overwritten with what the layer shows of it.
    void notPresented( const std::string &what );
    /// A few of the notes (the first ones), and how many there are in all.
    const std::vector<std::string> &notPresentedExamples() const { return m_notPresented; }
    std::size_t numNotPresented() const { return m_numNotPresented; }

    /// @}

  private:
    using SpecMap = PXR_NS::TfHashMap<PXR_NS::SdfPath, Spec, PXR_NS::SdfPath::Hash>;

    // The location spec `found` made into a spec held as such, its fields
    // as they were.
    Spec materialized( const Found &found ) const;
    // The held spec at `path`, made from the location's record first when
    // it is a location's; null when there is no spec.
    Spec *editable( const PXR_NS::SdfPath &path );
    // The location whose prim or property `path` names, or `g_none`.
    std::uint32_t locationOf( const PXR_NS::SdfPath &path ) const;
    // Whether the record of location `l` makes a spec at `path` (its prim,
    // or a property of its layout).
    bool recordHasSpec( std::uint32_t l, const PXR_NS::SdfPath &path ) const;
    void markEdited( const PXR_NS::SdfPath &path );
    // The caller holds the mutex.
    void computeAllSampleTimes() const;

    double m_fps = 24.0;
    SceneCacheRecords m_records;
    // Set for a location when some spec at its paths is held as such.
    std::vector<bool> m_edited;
    SpecMap m_data;
    std::string m_fileName;
    TamrelScene::ConstSceneInterfacePtr m_scene;
    std::vector<TamrelScene::ConstSceneInterfacePtr> m_hosts;
    std::vector<std::string> m_notPresented;
    std::size_t m_numNotPresented = 0;

    // The union of all sample times: valid unless an edit changed the
    // samples since it was made, in which case the next reader makes it
    // again. Reads of a valid union take no lock.
    mutable std::mutex m_allSampleTimesMutex;
    mutable std::atomic<bool> m_allSampleTimesValid{ false };
    mutable std::vector<double> m_allSampleTimes;

    struct ObjectCache;
    std::unique_ptr<ObjectCache> m_objects;
};

} // namespace TamrelUSD

#endif // TAMRELUSD_SCENECACHEDATASTORE_H
