// The records of a scene-cache layer: locations, shared layouts and shared
// key sets, and the lookup of a location by its prim path.

#include "SceneCacheRecords.h"

#include <pxr/base/tf/hash.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

// Interns property layouts and sample key sets, so that locations refer to both by small integer
// ids. While building, equal layouts and equal key sets are recognised through hash maps, and each
// location's key set ids are appended to one flat list. finish() then builds the path index and
// drops those maps, so every location needs its path before that call. A lookup goes from a path
// to a location index, then through the property's key slot into the flat list to reach the keys.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;

namespace
{

// Fibonacci hashing spreads the path's hash over the slots: slot = the top
// bits of the product.
std::size_t slotOf( const SdfPath &path, unsigned shift )
{
    // Keeps the top 64 - shift bits: 16 slots use a shift of 60, giving slots 0 to 15.
    return static_cast<std::size_t>(
        ( static_cast<std::uint64_t>( SdfPath::Hash()( path ) ) * 0x9E3779B97F4A7C15ull ) >> shift );
}

} // namespace

// Covers only some of the fields operator== compares, so equal layouts hash alike, while unequal
// ones may collide and are told apart by layout().
std::size_t SceneCacheRecords::hash( const Layout &layout )
{
    std::size_t h = TfHash::Combine( layout.typeName, layout.properties.size(), layout.numKeySlots );
    for( const auto &p : layout.properties )
    {
        h = TfHash::Combine( h, p.name, p.keySlot );
    }
    return h;
}

bool SceneCacheRecords::Property::operator==( const Property &other ) const
{
    return name == other.name && specType == other.specType && samples == other.samples && keySlot == other.keySlot &&
           targetsSlot == other.targetsSlot && variability == other.variability && defaultValue == other.defaultValue &&
           interpolation == other.interpolation && custom == other.custom && typeName == other.typeName &&
           source == other.source;
}

// Leaves out propertyNames, typeNameValue and byName: layout() fills them only for a layout it
// keeps, so a new candidate would never match a kept one.
bool SceneCacheRecords::Layout::operator==( const Layout &other ) const
{
    return typeName == other.typeName && numKeySlots == other.numKeySlots && numTargets == other.numTargets &&
           properties == other.properties && apiSchemas == other.apiSchemas;
}

bool SceneCacheRecords::Layout::isSpec( std::size_t i ) const
{
    // With properties named a, b, a, find( a ) gives 2, so property 0 is no spec and property 2
    // is. This relies on byName, which layout() fills.
    return find( properties[i].name ) == static_cast<int>( i );
}

int SceneCacheRecords::Layout::find( const TfToken &name ) const
{
    // Sorted by the tokens' identity: a comparison of two pointers a step.
    const auto it = std::lower_bound( byName.begin(), byName.end(), name,
                                      []( const auto &entry, const TfToken &n ) { return entry.first < n; } );
    return it != byName.end() && it->first == name ? static_cast<int>( it->second ) : -1;
}

std::size_t SceneCacheRecords::KeysHash::operator()( const std::vector<double> &keys ) const
{
    std::size_t h = keys.size();
    for( double k : keys )
    {
        std::uint64_t bits;
        std::memcpy( &bits, &k, sizeof( bits ) );
        h = TfHash::Combine( h, bits );
    }
    return h;
}

SceneCacheRecords::SceneCacheRecords()
{
    // Key set 0 is the empty one.
    m_keySets.emplace_back();
    // Lets keySet() return 0 for an empty vector, the same id keySetOf() gives a property without
    // a slot.
    m_keySetsByKeys.emplace( std::vector<double>(), 0 );
}

std::uint32_t SceneCacheRecords::addLocations( std::size_t count )
{
    const std::size_t first = m_locations.size();
    // Keeps g_none from ever being a real index. Subtracting avoids the overflow that first +
    // count could have.
    if( count >= g_none - first )
    {
        throw std::length_error( "SceneCacheRecords: more locations than a layer can present" );
    }
    // May move the records, so references taken from location() earlier must not be used
    // afterwards.
    m_locations.resize( first + count );
    return static_cast<std::uint32_t>( first );
}

std::uint32_t SceneCacheRecords::keySet( const std::vector<double> &keys )
{
    const auto it = m_keySetsByKeys.find( keys );
    if( it != m_keySetsByKeys.end() )
    {
        return it->second;
    }
    const auto id = static_cast<std::uint32_t>( m_keySets.size() );
    m_keySets.push_back( keys );
    m_keySetsByKeys.emplace( keys, id );
    return id;
}

std::uint32_t SceneCacheRecords::layout( Layout &&layout )
{
    const std::size_t h = hash( layout );
    const auto range = m_layoutsByHash.equal_range( h );
    for( auto it = range.first; it != range.second; ++it )
    {
        if( m_layouts[it->second] == layout )
        {
            return it->second;
        }
    }
    std::vector<TfToken> names;
    names.reserve( layout.properties.size() );
    layout.byName.reserve( layout.properties.size() );
    for( std::size_t i = 0; i < layout.properties.size(); ++i )
    {
        names.push_back( layout.properties[i].name );
        layout.byName.emplace_back( layout.properties[i].name, static_cast<std::uint32_t>( i ) );
    }
    // A name given twice is the spec of its last property.
    std::stable_sort( layout.byName.begin(), layout.byName.end(),
                      []( const auto &a, const auto &b ) { return a.first < b.first; } );
    // Going backwards, unique keeps the last property of each name and packs the survivors at the
    // end; base() is the first of them. If a sorts before b, entries a0, a2, b1 become a2, b1.
    layout.byName.erase( layout.byName.begin(),
                         std::unique( layout.byName.rbegin(), layout.byName.rend(),
                                      []( const auto &a, const auto &b ) { return a.first == b.first; } )
                             .base() );
    layout.propertyNames = VtValue::Take( names );
    if( !layout.typeName.IsEmpty() )
    {
        layout.typeNameValue = VtValue( layout.typeName );
    }
    const auto id = static_cast<std::uint32_t>( m_layouts.size() );
    m_layouts.push_back( std::move( layout ) );
    m_layoutsByHash.emplace( h, id );
    return id;
}

void SceneCacheRecords::setKeySets( std::uint32_t i, const std::vector<std::uint32_t> &keySets )
{
    // Taken before the append: with 5 ids held, the location starts at 5 and its slot 1 is at 6.
    m_locations[i].firstKeySet = static_cast<std::uint32_t>( m_keySetIds.size() );
    m_keySetIds.insert( m_keySetIds.end(), keySets.begin(), keySets.end() );
}

void SceneCacheRecords::setExtra( std::uint32_t i, Extra &&extra )
{
    m_extras.push_back( std::move( extra ) );
    // Read after the push, so the first extra is stored as 1 and 0 stays free for none.
    m_locations[i].extra = static_cast<std::uint32_t>( m_extras.size() );
}

void SceneCacheRecords::finish()
{
    // At most two thirds full, so that a miss ends after a few slots.
    std::size_t size = 16;
    unsigned bits = 4;
    // For 100 locations the bound is 150, giving 256 slots, 8 bits and a shift of 56.
    while( size < m_locations.size() + m_locations.size() / 2 )
    {
        size *= 2;
        ++bits;
    }
    m_index.assign( size, g_none );
    m_indexShift = 64 - bits;
    const unsigned shift = m_indexShift;
    for( std::uint32_t i = 0; i < m_locations.size(); ++i )
    {
        std::size_t slot = slotOf( m_locations[i].path, shift );
        while( m_index[slot] != g_none )
        {
            // The size is a power of two, so the mask wraps the last slot round to 0.
            slot = ( slot + 1 ) & ( size - 1 );
        }
        m_index[slot] = i;
    }
    m_keySetsByKeys.clear();
    m_layoutsByHash.clear();
    m_locations.shrink_to_fit();
    m_keySetIds.shrink_to_fit();
}

std::uint32_t SceneCacheRecords::find( const SdfPath &path ) const
{
    // Before finish() there are no slots, and the mask and shift below would be meaningless.
    if( m_index.empty() )
    {
        return g_none;
    }
    const std::size_t mask = m_index.size() - 1;
    for( std::size_t slot = slotOf( path, m_indexShift );; slot = ( slot + 1 ) & mask )
    {
        const std::uint32_t i = m_index[slot];
        // An empty slot proves a miss, as entries are never removed; i is then g_none itself.
        if( i == g_none || m_locations[i].path == path )
        {
            return i;
        }
    }
}

std::uint32_t SceneCacheRecords::keySetOf( const Location &l, const Property &property ) const
{
    // The property must come from the layout of `l`, since its slot is not checked against the
    // location's run of ids.
    return property.keySlot < 0 ? 0 : m_keySetIds[l.firstKeySet + static_cast<std::size_t>( property.keySlot )];
}

const std::vector<double> &SceneCacheRecords::keys( const Location &l, const Property &property ) const
{
    return m_keySets[keySetOf( l, property )];
}
