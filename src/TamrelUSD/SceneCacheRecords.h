#ifndef TAMRELUSD_SCENECACHERECORDS_H
#define TAMRELUSD_SCENECACHERECORDS_H

// The compact form of what a scene-cache layer presents. A location is one
// small record; the properties of its prim are a layout that every location
// with the same properties shares, and the sample keys of those properties
// are key sets that every property with the same keys shares. No spec is
// held as such: the fields of a location's prim spec and of its property
// specs are made from these when USD asks for them, as a crate file's are
// unpacked from its shared field sets. Not installed: the layer's own
// detail.

#include <pxr/base/tf/token.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace TamrelUSD
{

/// The host samples whose times are a property's keys, and at whose times
/// its values are read.
enum class SampleKind : std::uint8_t
{
    None,
    Transform,
    Bound,
    Visibility,
    Object,
};

class SceneCacheRecords
{
  public:
    /// Stands for no location.
    static constexpr std::uint32_t g_none = std::numeric_limits<std::uint32_t>::max();

    /// One property of a layout: every field of its spec but the sample
    /// keys, each as the value the field holds (an empty value for a field
    /// the spec does not have).
    struct Property
    {
        PXR_NS::TfToken name;
        /// `SdfSpecTypeAttribute` or `SdfSpecTypeRelationship`.
        PXR_NS::SdfSpecType specType = PXR_NS::SdfSpecTypeAttribute;
        PXR_NS::VtValue variability;
        PXR_NS::VtValue defaultValue;
        PXR_NS::VtValue interpolation;
        /// Attributes only.
        PXR_NS::VtValue custom;
        /// Attributes only: the value type name as a token.
        PXR_NS::VtValue typeName;
        /// The samples its values are read at.
        SampleKind samples = SampleKind::None;
        /// The location's key set holding its keys, or -1 for an attribute
        /// that has no keys (a uniform one).
        int keySlot = -1;
        /// Relationships: the location's targets holding its target paths.
        int targetsSlot = -1;
        /// The name its values are read as when that is not its own: a
        /// variable whose name USD cannot hold, presented under another.
        PXR_NS::TfToken source;

        bool operator==( const Property &other ) const;
    };

    /// The properties of a prim, in the order presented, with the fields of
    /// the prim spec that follow from them.
    struct Layout
    {
        std::vector<Property> properties;
        /// The type name, empty for a prim without one.
        PXR_NS::TfToken typeName;
        /// The prim's "apiSchemas" field (top-level locations only), empty
        /// for none.
        PXR_NS::VtValue apiSchemas;
        /// The number of key sets and target lists each location of this
        /// layout has.
        std::uint32_t numKeySlots = 0;
        std::uint32_t numTargets = 0;

        bool operator==( const Layout &other ) const;

        // Made once the layout is kept: the property names as the field
        // holds them, the type name as a value, and the properties by name.
        PXR_NS::VtValue propertyNames;
        PXR_NS::VtValue typeNameValue;
        std::vector<std::pair<PXR_NS::TfToken, std::uint32_t>> byName;

        /// The index of the property `name`, or -1.
        int find( const PXR_NS::TfToken &name ) const;
        /// Whether property `i` is the spec of its name (not one given the
        /// same name before another).
        bool isSpec( std::size_t i ) const;
    };

    /// What a few locations have besides their layout: a link's reference
    /// and clips, and the targets of a top-level location's collections.
    struct Extra
    {
        PXR_NS::VtValue references;
        PXR_NS::VtValue clips;
        std::vector<PXR_NS::VtValue> targets;
    };

    /// One location below the cache's root.
    struct Location
    {
        PXR_NS::SdfPath path;
        /// Its children are the locations `firstChild` to `firstChild +
        /// numChildren - 1`, in the host's order.
        std::uint32_t firstChild = 0;
        std::uint32_t numChildren = 0;
        std::uint32_t layout = 0;
        /// Its key sets are `keySetIds()[firstKeySet]` onwards, one per slot
        /// of its layout.
        std::uint32_t firstKeySet = 0;
        /// One more than the index of its extra, 0 for none.
        std::uint32_t extra = 0;
    };

    SceneCacheRecords();

    /// \name Building
    /// @{

    /// Adds `count` locations, which become the children of one location,
    /// and returns the index of the first.
    std::uint32_t addLocations( std::size_t count );
    Location &location( std::uint32_t i ) { return m_locations[i]; }

    /// The key set holding `keys`, added when new. Key set 0 is empty.
    std::uint32_t keySet( const std::vector<double> &keys );
    /// Adds `layout` unless an equal one is held, and returns its index.
    std::uint32_t layout( Layout &&layout );
    /// Sets the key sets of location `i`, one per slot of its layout.
    void setKeySets( std::uint32_t i, const std::vector<std::uint32_t> &keySets );
    /// Gives location `i` an extra.
    void setExtra( std::uint32_t i, Extra &&extra );
    /// Makes the records ready to be looked up. No more are added after.
    void finish();

    /// @}

    /// \name Looking up
    /// @{

    std::size_t numLocations() const { return m_locations.size(); }
    const Location &location( std::uint32_t i ) const { return m_locations[i]; }
    /// The location whose prim is at `path`, or `g_none`.
    std::uint32_t find( const PXR_NS::SdfPath &path ) const;
    const Layout &layoutOf( const Location &l ) const { return m_layouts[l.layout]; }
    const Extra *extraOf( const Location &l ) const { return l.extra ? &m_extras[l.extra - 1] : nullptr; }
    /// The keys of `property` of `l`: empty for a property without keys.
    const std::vector<double> &keys( const Location &l, const Property &property ) const;
    /// Every key set, the empty one first.
    const std::vector<std::vector<double>> &keySets() const { return m_keySets; }
    /// The key set of `property` of `l`.
    std::uint32_t keySetOf( const Location &l, const Property &property ) const;

    /// @}

    /// A hash of key vectors, and of layouts (of the fields that tell most
    /// apart).
    struct KeysHash
    {
        std::size_t operator()( const std::vector<double> &keys ) const;
    };
    static std::size_t hash( const Layout &layout );

  private:
    std::vector<Location> m_locations;
    std::vector<Layout> m_layouts;
    std::unordered_multimap<std::size_t, std::uint32_t> m_layoutsByHash;
    std::vector<std::vector<double>> m_keySets;
    std::unordered_map<std::vector<double>, std::uint32_t, KeysHash> m_keySetsByKeys;
    std::vector<std::uint32_t> m_keySetIds;
    std::vector<Extra> m_extras;
    // Open addressing over the locations by prim path: each slot holds a
    // location index or `g_none`.
    std::vector<std::uint32_t> m_index;
    unsigned m_indexShift = 64;
};

} // namespace TamrelUSD

#endif // TAMRELUSD_SCENECACHERECORDS_H
