#ifndef TAMRELUSD_SCENECACHEDATA_H
#define TAMRELUSD_SCENECACHEDATA_H

#include <pxr/base/gf/vec2d.h>
#include <pxr/base/tf/declarePtrs.h>
#include <pxr/base/tf/hashmap.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/value.h>
#include <pxr/pxr.h>
#include <pxr/usd/sdf/abstractData.h>
#include <pxr/usd/sdf/listOp.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/sdf/valueTypeName.h>

#include "Tamrel/IndexedIO.h"
#include "Tamrel/InternedString.h"

#include "TamrelScene/SceneInterface.h"

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
/// holds only the sample times (in frames of the cache's frame rate), and
/// every value is read from the cached scene when USD asks for it. So the
/// layer keeps the file open for its whole life (`StreamsData` is true).
///
/// Misuse of the mutating operations is reported through USD's verification
/// diagnostics and leaves the store unchanged. Reading operations never
/// modify the store and may run on several threads at once; mutating ones
/// need exclusive access.
class SceneCacheData : public SdfAbstractData
{
  public:
    /// One spec: its type and its fields in insertion order.
    struct SpecData
    {
        /// `SdfSpecTypeUnknown` until the loader or `CreateSpec` sets it.
        SdfSpecType specType = SdfSpecTypeUnknown;
        /// Each field name occurs at most once.
        std::vector<std::pair<TfToken, VtValue>> fields;
    };

    /// The arguments a layer was opened with; stored, not interpreted.
    using FileFormatArguments = std::map<std::string, std::string>;

    /// A new, empty store holding the file format arguments `args`.
    static SceneCacheDataRefPtr New( FileFormatArguments args );

    /// Opens the scene cache at `filePath` through the host and builds every
    /// spec. Returns true; host exceptions (a file the host cannot read, a
    /// damaged store) propagate to the caller.
    bool Open( const std::string &filePath );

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
    /// The field's value, time samples read from the cache; empty when absent.
    VtValue Get( const SdfPath &path, const TfToken &fieldName ) const override;
    /// Stores the value; an empty value erases the field. The spec must exist.
    void Set( const SdfPath &path, const TfToken &fieldName, const VtValue &value ) override;
    /// As above.
    void Set( const SdfPath &path, const TfToken &fieldName, const SdfAbstractDataConstValue &value ) override;
    /// Removes the field; nothing happens when it is absent.
    void Erase( const SdfPath &path, const TfToken &fieldName ) override;
    /// The field names of the spec in stored order.
    std::vector<TfToken> List( const SdfPath &path ) const override;

    /// Every sample time of every property.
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
    /// The value of the property at the frame `time`, read from the cache.
    bool QueryTimeSample( const SdfPath &path, double time, VtValue *optionalValue = nullptr ) const override;
    /// As above.
    bool QueryTimeSample( const SdfPath &path, double time, SdfAbstractDataValue *optionalValue ) const override;
    /// Adds the sample time (values always come from the cache); an empty
    /// value erases the sample.
    void SetTimeSample( const SdfPath &path, double time, const VtValue &value ) override;
    /// Removes the sample time; the field goes with the last one.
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
    using HostPath = std::vector<Tamrel::InternedString>;
    using SpecMap = TfHashMap<SdfPath, SpecData, SdfPath::Hash>;

    // Frames and seconds at the cache's frame rate, rounded to ten decimals.
    double timeToFrame( double time ) const;
    double frameToTime( double frame ) const;

    // Fields.
    VtValue GetFieldValue( const SdfPath &path, const TfToken &field, bool loadSamples ) const;
    VtValue *GetMutableFieldValue( const SdfPath &path, const TfToken &field );
    VtValue *GetOrCreateFieldValue( const SdfPath &path, const TfToken &field );
    VtValue GetSpecTypeAndFieldValue( const SdfPath &path, const TfToken &field, SdfSpecType *specType ) const;
    // The stored value, or null; `specType` (when given) receives the spec's
    // type.
    const VtValue *findField( const SdfPath &path, const TfToken &field, SdfSpecType *specType = nullptr ) const;
    // The keys of the stored time-sample map at `path`, values not read.
    std::set<double> storedSampleTimes( const SdfPath &path ) const;

    // Loading.
    void loadFps();
    void loadSceneIntoCache( const TamrelScene::ConstSceneInterfacePtr &location, const HostPath &internalPath );
    void addInternalRoot( std::vector<TfToken> childNames );
    void addProperty( const SdfPath &primPath, const TfToken &attributeName, const SdfValueTypeName &typeName,
                      bool custom, const SdfVariability &variability, const TfToken *defaultValue,
                      bool defaultValueIsArray, const TfToken *interpolation, bool useObjectSamples );
    void addProperty( const SdfPath &primPath, const TfToken &attributeName, const SdfValueTypeName &typeName,
                      const SdfVariability &variability, const TfToken *defaultValue = nullptr,
                      bool defaultValueIsArray = false );
    void loadPrimVars( const HostPath &internalPath, std::vector<TfToken> &properties, const TfToken &primType );
    void addCollections( SpecData &spec, std::vector<TfToken> &properties, const SdfPath &primPath );
    void addIncludeRelationship( const SdfPath &primPath, const TfToken &relationshipName,
                                 const SdfVariability &variability, const SdfListOp<SdfPath> &targetPaths,
                                 const std::vector<SdfPath> &targets );
    void addReference( const TamrelScene::ConstSceneInterfacePtr &location, SpecData &spec,
                       std::vector<TfToken> &childNames );
    void addValueClip( SpecData &spec, const VtArray<GfVec2d> &times, const VtArray<GfVec2d> &active,
                       const std::string &assetPath, const std::string &primPath );
    // The sample times (in frames) of the attribute `attributeName` of the
    // location at `primPath`.
    std::vector<double> sampleTimes( const SdfPath &primPath, const TfToken &attributeName,
                                     bool useObjectSamples ) const;
    // The host location of a loaded prim, or null.
    TamrelScene::ConstSceneInterfacePtr locationForPrim( const SdfPath &primPath ) const;

    // Values.
    VtValue queryTimeSample( const SdfPath &path, double frame ) const;
    VtValue readHostValue( const SdfPath &path, double frame ) const;
    VtValue getTimeSampleMap( const SdfPath &path, const TfToken &field, const VtValue &stored ) const;
    template<typename Value>
    bool storeQueried( const SdfPath &path, double time, Value *optionalValue ) const;

    double m_fps = 24.0;
    SpecMap m_data;
    // Scratch state of the walk: tag name to the prims carrying it, for the
    // top-level location being loaded.
    std::map<std::string, std::vector<SdfPath>> m_setsMap;
    // The internal path of every loaded location to its host path.
    std::map<HostPath, HostPath> m_internalToHost;
    // The host location of every loaded prim, so that a value query finds
    // its location with one lookup instead of a walk from the scene's root.
    std::unordered_map<SdfPath, TamrelScene::ConstSceneInterfacePtr, SdfPath::Hash> m_locations;
    FileFormatArguments m_arguments;
    TamrelScene::ConstSceneInterfacePtr m_scene;
    // The same file read as a hierarchical store, for the header, the
    // frame range and primitive-variable metadata.
    Tamrel::IndexedIOPtr m_sceneio;
    // The location whose properties the walk is adding, so that each
    // property's sample times need no lookup from the root.
    SdfPath m_walkPrimPath;
    TamrelScene::ConstSceneInterfacePtr m_walkLocation;
};

PXR_NAMESPACE_CLOSE_SCOPE

#endif // TAMRELUSD_SCENECACHEDATA_H
