#ifndef TAMRELUSD_SCENECACHEDATA_H
#define TAMRELUSD_SCENECACHEDATA_H

#include <pxr/base/tf/declarePtrs.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/value.h>
#include <pxr/pxr.h>
#include <pxr/usd/sdf/abstractData.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace TamrelUSD
{
class SceneCacheDataStore;
} // namespace TamrelUSD

PXR_NAMESPACE_OPEN_SCOPE

TF_DECLARE_WEAK_AND_REF_PTRS( SceneCacheData );

/// The layer data behind every USD layer opened from a scene-cache file.
///
/// `Open` walks the whole cached hierarchy once and builds every spec the
/// layer will show: the pseudo-root, the internal root prim
/// "__TAMRELUSD_ROOT", one prim per location with its standard properties,
/// the properties of its object and primitive variables, its tags as
/// collections and its links to other caches as references with value clips.
///
/// Time-varying values are not stored: the time-sample field of an attribute
/// holds only the sample times (one key per sample of the host, in frames of
/// the cache's frame rate, whole frames staying whole), and every value is
/// read from the cached scene when USD asks for it, at the host's own time
/// of that sample. So the layer keeps the file open for its whole life
/// (`StreamsData` is true). Keys at which the host has no value are left
/// out.
///
/// The samples read from the cache refuse edits, with an error: an edit
/// would be ignored by every read. Everything else (new prims and
/// properties, metadata) is stored and read back as in any layer, and specs
/// moved by namespace edits keep reading the cache.
///
/// Misuse of the mutating operations is reported through USD's verification
/// diagnostics and leaves the store unchanged. Reading operations never
/// modify the store and may run on several threads at once; mutating ones
/// need exclusive access.
class SceneCacheData : public SdfAbstractData
{
  public:
    /// The arguments a layer was opened with; stored, not interpreted.
    using FileFormatArguments = std::map<std::string, std::string>;

    /// A new, empty store holding the file format arguments `args`.
    static SceneCacheDataRefPtr New( FileFormatArguments args );

    /// Opens the scene cache at `filePath` through the host and builds every
    /// spec. Returns true; host exceptions (a file the host cannot read, a
    /// damaged store) propagate to the caller.
    bool Open( const std::string &filePath );

    /// The file `Open` read; empty for a layer made in memory.
    const std::string &fileName() const;
    /// What the file holds that the layer does not present (the attributes
    /// of locations, their sets, the data of objects without a USD schema,
    /// links, names USD cannot take, samples between frames ...): a few
    /// descriptions, the first found, and how many there are in all.
    /// Writing the layer over the file would lose them.
    const std::vector<std::string> &notPresentedExamples() const;
    /// As above.
    std::size_t numNotPresented() const;

    /// \name SdfAbstractData
    /// @{

    /// True: values are read from the file on demand.
    bool StreamsData() const override;

    /// Finds or inserts the spec at `path` and sets its type; its fields stay.
    void CreateSpec( const SdfPath &path, SdfSpecType specType ) override;
    /// True when a spec exists at `path`.
    bool HasSpec( const SdfPath &path ) const override;
    /// Removes the spec at `path`.
    void EraseSpec( const SdfPath &path ) override;
    /// Moves the spec (type and fields) at `oldPath` to `newPath`, which must
    /// not exist yet.
    void MoveSpec( const SdfPath &oldPath, const SdfPath &newPath ) override;
    /// `SdfSpecTypeRelationshipTarget` for any relationship-target path,
    /// else the stored type; `SdfSpecTypeUnknown` when there is no spec.
    SdfSpecType GetSpecType( const SdfPath &path ) const override;

    /// True when the field exists; a time-sample field fills `value` with
    /// values read from the cache.
    bool Has( const SdfPath &path, const TfToken &fieldName, SdfAbstractDataValue *value ) const override;
    /// As above.
    bool Has( const SdfPath &path, const TfToken &fieldName, VtValue *value = nullptr ) const override;
    /// The spec type of `path` and, as `Has`, the field.
    bool HasSpecAndField( const SdfPath &path, const TfToken &fieldName, SdfAbstractDataValue *value,
                          SdfSpecType *specType ) const override;
    /// As above.
    bool HasSpecAndField( const SdfPath &path, const TfToken &fieldName, VtValue *value,
                          SdfSpecType *specType ) const override;
    /// The field's value, time samples read from the cache (keys without a
    /// value left out); empty when absent.
    VtValue Get( const SdfPath &path, const TfToken &fieldName ) const override;
    /// Stores the value; an empty value erases the field. The spec must exist.
    /// The time samples of an attribute read from the cache are refused.
    void Set( const SdfPath &path, const TfToken &fieldName, const VtValue &value ) override;
    /// As above.
    void Set( const SdfPath &path, const TfToken &fieldName, const SdfAbstractDataConstValue &value ) override;
    /// Removes the field; nothing happens when it is absent. The time samples
    /// of an attribute read from the cache are refused.
    void Erase( const SdfPath &path, const TfToken &fieldName ) override;
    /// The field names of the spec in stored order.
    std::vector<TfToken> List( const SdfPath &path ) const override;

    /// Every sample time of every property; kept between calls.
    std::set<double> ListAllTimeSamples() const override;
    /// The sample times of the property at `path`.
    std::set<double> ListTimeSamplesForPath( const SdfPath &path ) const override;
    /// The samples around `time` among all sample times; a time within 0.001
    /// below a sample brackets to that sample alone.
    bool GetBracketingTimeSamples( double time, double *tLower, double *tUpper ) const override;
    /// The number of sample times of the property at `path`.
    size_t GetNumTimeSamplesForPath( const SdfPath &path ) const override;
    /// As `GetBracketingTimeSamples`, among the property's own sample times.
    bool GetBracketingTimeSamplesForPath( const SdfPath &path, double time, double *tLower,
                                          double *tUpper ) const override;
    /// The value of the property at its key `time`, read from the cache (or
    /// stored, for an attribute the cache does not hold); false between keys
    /// and at keys without a value.
    bool QueryTimeSample( const SdfPath &path, double time, VtValue *optionalValue = nullptr ) const override;
    /// As above.
    bool QueryTimeSample( const SdfPath &path, double time, SdfAbstractDataValue *optionalValue ) const override;
    /// Adds the sample; an empty value erases it. Refused for an attribute
    /// read from the cache.
    void SetTimeSample( const SdfPath &path, double time, const VtValue &value ) override;
    /// Removes the sample; the field goes with the last one. Refused for an
    /// attribute read from the cache.
    void EraseTimeSample( const SdfPath &path, double time ) override;

    /// @}

  protected:
    /// Stores the arguments; the store is empty and no file is open.
    explicit SceneCacheData( FileFormatArguments args );
    /// Frees the specs on USD's work dispatcher.
    ~SceneCacheData() override;

    /// Calls `VisitSpec` for every spec until the visitor returns false.
    void _VisitSpecs( SdfAbstractDataSpecVisitor *visitor ) const override;

  private:
    // The store, seen as the thread that opened the layer left it.
    TamrelUSD::SceneCacheDataStore &store() const;

    FileFormatArguments m_arguments;
    // The specs and the host scene behind them; the reader fills it, the
    // values are read through it.
    std::unique_ptr<TamrelUSD::SceneCacheDataStore> m_store;
    // Set, with release, once the store is filled; every access acquires
    // it (a plain load where stores are ordered, as on x86). A thread that
    // finds the layer while another opens it is ordered after the opening
    // by the layer registry's own wait, inside USD's library, which
    // ThreadSanitizer cannot see; this pair says the same in our code.
    std::atomic<bool> m_opened{ false };
};

PXR_NAMESPACE_CLOSE_SCOPE

#endif // TAMRELUSD_SCENECACHEDATA_H
