// Shared by the core library's tests: the table of typed-data classes as
// files know them, and sample values for any of them.
#ifndef TAMREL_TESTS_DATASAMPLES_H
#define TAMREL_TESTS_DATASAMPLES_H

#include "Tamrel/Dispatch.h"
#include "Tamrel/TypedData.h"

#include <string>
#include <type_traits>
#include <vector>

namespace DataSamples
{

// One expected row: the numeric id and the name that must belong together, and whether the type is
// geometric.
struct TypeEntry
{
    int id;
    const char *name;
    // True for the V2 and V3 rows, single and vector alike; colours, matrices, quaternions and
    // boxes are false.
    bool geometric;
};

// Written out by hand (not generated from the library's own tables), so a
// wrong number or name in the library shows up here.
inline const std::vector<TypeEntry> &typeTable()
{
    // Built once, on the first call, and shared by reference afterwards. A new data class needs
    // its row added here by hand.
    static const std::vector<TypeEntry> g_table = {
        { 60, "BoolData", false },
        { 28, "UCharData", false },
        { 188, "HalfData", false },
        { 22, "FloatData", false },
        { 23, "DoubleData", false },
        { 24, "IntData", false },
        { 26, "UIntData", false },
        { 216, "Int64Data", false },
        { 217, "UInt64Data", false },
        { 29, "StringData", false },
        { 373, "InternedStringData", false },
        { 66, "V2iData", true },
        { 131, "V3iData", true },
        { 32, "V2fData", true },
        { 33, "V3fData", true },
        { 34, "V2dData", true },
        { 35, "V3dData", true },
        { 44, "Color3fData", false },
        { 45, "Color4fData", false },
        { 56, "M33fData", false },
        { 57, "M33dData", false },
        { 40, "M44fData", false },
        { 41, "M44dData", false },
        { 42, "QuatfData", false },
        { 43, "QuatdData", false },
        { 160, "BoolVectorData", false },
        { 8, "UCharVectorData", false },
        { 65, "HalfVectorData", false },
        { 3, "FloatVectorData", false },
        { 4, "DoubleVectorData", false },
        { 5, "IntVectorData", false },
        { 6, "UIntVectorData", false },
        { 218, "Int64VectorData", false },
        { 219, "UInt64VectorData", false },
        { 21, "StringVectorData", false },
        { 372, "InternedStringVectorData", false },
        { 184, "V2iVectorData", true },
        { 185, "V3iVectorData", true },
        { 9, "V2fVectorData", true },
        { 11, "V3fVectorData", true },
        { 10, "V2dVectorData", true },
        { 12, "V3dVectorData", true },
        { 48, "Color3fVectorData", false },
        { 49, "Color4fVectorData", false },
        { 15, "M33fVectorData", false },
        { 16, "M33dVectorData", false },
        { 17, "M44fVectorData", false },
        { 18, "M44dVectorData", false },
        { 19, "QuatfVectorData", false },
        { 20, "QuatdVectorData", false },
        { 7, "CharVectorData", false },
        { 13, "Box3fVectorData", false },
        { 14, "Box3dVectorData", false },
        { 27, "CharData", false },
        { 36, "Box2iData", false },
        { 37, "Box3iData", false },
        { 38, "Box2fData", false },
        { 39, "Box3fData", false },
        { 64, "Box3dData", false },
        { 155, "ShortData", false },
        { 156, "UShortData", false },
        { 202, "ShortVectorData", false },
        { 203, "UShortVectorData", false },
        { 204, "Box2iVectorData", false },
        { 205, "Box3iVectorData", false },
        { 232, "Box2fVectorData", false },
        { 233, "Box2dVectorData", false },
        { 234, "Box2dData", false },
        { 235, "Color3dData", false },
        { 269, "Color3dVectorData", false },
    };
    return g_table;
}

// A value depending on `seed`, different for different seeds.
template<typename T>
struct Sample
{
    // The branches are chosen at compile time, so baseOf() is only looked up for types that are
    // neither bool nor arithmetic.
    static T get( int seed )
    {
        if constexpr( std::is_same_v<T, bool> )
        {
            // Tested before the arithmetic case, which bool also satisfies: there seeds 0 and 1
            // would give 1 and 4, both true. Here the value follows the parity of the seed.
            return seed % 2 == 1;
        }
        else if constexpr( std::is_arithmetic_v<T> )
        {
            // Seed 2 gives 7. Narrow types wrap for larger seeds: as an unsigned char, seed 85
            // gives 256, which becomes 0.
            return static_cast<T>( seed * 3 + 1 );
        }
        else
        {
            // Imath values: fill the components one by one.
            T result;
            using Base = std::remove_reference_t<decltype( baseOf( result ) )>;
            // Treats the value as a plain run of Base components, which relies on the type holding
            // nothing else and having no padding.
            Base *c = reinterpret_cast<Base *>( &result );
            // The size ratio is the component count: a V3f has 12 / 4 = 3, so seed 2 fills it with
            // 11, 12, 13.
            for( std::size_t i = 0; i < sizeof( T ) / sizeof( Base ); ++i )
            {
                // Values rise with the index, so a box gets its min below its max: a Box3f at seed
                // 0 runs from (1, 2, 3) to (4, 5, 6).
                c[i] = static_cast<Base>( seed * 5 + static_cast<int>( i ) + 1 );
            }
            return result;
        }
    }

  private:
    // The baseOf() overloads are named only inside decltype and never run; they tell get() the
    // scalar type of each Imath template. Another Imath template needs an overload here, or a
    // specialization of Sample.
    template<typename V>
    static auto &baseOf( Imath::Vec2<V> &v )
    {
        return v.x;
    }
    template<typename V>
    static auto &baseOf( Imath::Vec3<V> &v )
    {
        return v.x;
    }
    template<typename V>
    static auto &baseOf( Imath::Color4<V> &v )
    {
        return v.r;
    }
    template<typename V>
    static auto &baseOf( Imath::Matrix33<V> &m )
    {
        return m.x[0][0];
    }
    template<typename V>
    static auto &baseOf( Imath::Matrix44<V> &m )
    {
        return m.x[0][0];
    }
    template<typename V>
    static auto &baseOf( Imath::Quat<V> &q )
    {
        return q.r;
    }
    // V is itself a vector type here, so the scalar is one level further down, in a corner's x.
    template<typename V>
    static auto &baseOf( Imath::Box<V> &b )
    {
        return b.min.x;
    }
};

// half is a class, not an arithmetic type, and has no baseOf() overload, so it needs its own
// sample. The added 0.5 gives it a fractional part: seed 3 yields 3.5.
template<>
struct Sample<half>
{
    static half get( int seed ) { return half( static_cast<float>( seed ) + 0.5f ); }
};

template<>
struct Sample<std::string>
{
    static std::string get( int seed ) { return "sample" + std::to_string( seed ); }
};

// Uses a different prefix from the plain strings, so the two kinds of sample never share text.
template<>
struct Sample<Tamrel::InternedString>
{
    static Tamrel::InternedString get( int seed )
    {
        return Tamrel::InternedString( "interned" + std::to_string( seed ) );
    }
};

// Builds on the element type's own sample, so any type that Sample handles also works inside a
// vector.
template<typename T>
struct Sample<std::vector<T>>
{
    static std::vector<T> get( int seed )
    {
        std::vector<T> result;
        // The length varies as well as the contents: an even seed gives 3 elements, an odd
        // positive one 4. For int, seed 2 gives 7, 10, 13 and seed 1 gives 4, 7, 10, 13.
        for( int i = 0; i < 3 + seed % 2; ++i )
        {
            result.push_back( Sample<T>::get( seed + i ) );
        }
        return result;
    }
};

// Sets any typed data to its sample for `seed`.
struct SetSample
{
    // D is the concrete data class found by the dispatch, and its ValueType selects the Sample to
    // use.
    template<typename D>
    void operator()( D *data, int seed ) const
    {
        data->writable() = Sample<typename D::ValueType>::get( seed );
    }
};

// Lets a test fill data it holds only as a base pointer; the seed is passed through the dispatch
// to SetSample. The object's previous value is overwritten.
inline void setSample( Tamrel::Data *data, int seed )
{
    Tamrel::dispatch( data, SetSample(), seed );
}

} // namespace DataSamples

#endif // TAMREL_TESTS_DATASAMPLES_H
