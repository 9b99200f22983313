#ifndef TAMRELSCENE_PRIMITIVEDETAIL_H
#define TAMRELSCENE_PRIMITIVEDETAIL_H

// Helpers shared by the primitive classes of this library; not installed.

#include "Tamrel/Dispatch.h"
#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/TypedData.h"

#include <boost/format.hpp>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace TamrelScene
{

namespace Detail
{

struct VectorSize
{
    template<typename T>
    std::optional<std::size_t> operator()( const Tamrel::TypedData<std::vector<T>> *data ) const
    {
        return data->readable().size();
    }
    template<typename T>
    std::optional<std::size_t> operator()( const Tamrel::TypedData<T> * ) const
    {
        return std::nullopt;
    }
};

/// The number of elements of vector data; none for scalar data and for
/// data the typed-data dispatch does not know (compound data).
inline std::optional<std::size_t> vectorSize( const Tamrel::Data *data )
{
    if( !data )
    {
        return std::nullopt;
    }
    try
    {
        return Tamrel::dispatch( data, VectorSize() );
    }
    catch( const Tamrel::InvalidArgumentException & )
    {
        return std::nullopt;
    }
}

/// The smallest and the largest of some ints; `lowest` > `highest` when
/// there are none.
struct IntRange
{
    int lowest = INT_MAX;
    int highest = INT_MIN;

    /// Whether every value lies in [0, `size`) (true when there are none).
    bool within( std::size_t size ) const
    {
        return lowest > highest || ( lowest >= 0 && static_cast<std::size_t>( highest ) < size );
    }
};

/// The range of `values` in one pass without early exits, which the
/// compiler turns into vector instructions: checking the ids and indices of
/// a large mesh so costs a fraction of a pass of scalar compares. Callers
/// that find a value out of range search for it afterwards, to name it.
inline IntRange intRange( const std::vector<int> &values )
{
    int lowest = INT_MAX;
    int highest = INT_MIN;
    for( const int v : values )
    {
        lowest = std::min( lowest, v );
        highest = std::max( highest, v );
    }
    return { lowest, highest };
}

/// Reads the int array `name` of `directory`, or raises `IOException`
/// naming the class that wanted it.
inline std::vector<int> readIntArray( const Tamrel::IndexedIO *directory, const char *name, const char *className )
{
    if( !directory->hasEntry( name ) )
    {
        throw Tamrel::IOException( boost::format( "%1% : missing entry \"%2%\"" ) % className % name );
    }
    std::vector<int> result;
    directory->readArray( name, result );
    return result;
}

/// Writes `values` as the int array `name`.
inline void writeIntArray( Tamrel::IndexedIO *directory, const char *name, const std::vector<int> &values )
{
    directory->write( name, values.data(), values.size() );
}

} // namespace Detail

} // namespace TamrelScene

#endif // TAMRELSCENE_PRIMITIVEDETAIL_H
