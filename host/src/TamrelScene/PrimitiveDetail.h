#ifndef TAMRELSCENE_PRIMITIVEDETAIL_H
#define TAMRELSCENE_PRIMITIVEDETAIL_H

// Helpers shared by the primitive classes of this library; not installed.

#include "Tamrel/Dispatch.h"
#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/TypedData.h"

#include <boost/format.hpp>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_group.h>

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

/// Arrays of at least twice this many elements are reduced in blocks of
/// this many on the shared thread pool: a pass over the millions of ids of a
/// large mesh is bound by memory, which one core cannot draw on alone.
/// Smaller arrays (almost all of them) are reduced on the calling thread.
constexpr std::size_t g_parallelBlock = std::size_t( 1 ) << 18;

/// `reduceBlock( begin, end, result )` folded over `values`, from
/// `identity`, the results of blocks combined by `join`.
template<typename T, typename Result, typename ReduceBlock, typename Join>
Result reduceInBlocks( const std::vector<T> &values, const Result &identity, ReduceBlock &&reduceBlock, Join &&join )
{
    const T *data = values.data();
    if( values.size() < 2 * g_parallelBlock )
    {
        return reduceBlock( data, data + values.size(), identity );
    }
    // Isolated, so that a caller's cancelled task group does not cut the
    // check short.
    tbb::task_group_context context( tbb::task_group_context::isolated );
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>( 0, values.size(), g_parallelBlock ), identity,
        [&]( const tbb::blocked_range<std::size_t> &block, const Result &result )
        { return reduceBlock( data + block.begin(), data + block.end(), result ); },
        join, tbb::auto_partitioner(), context );
}

/// The range of `values` in one pass without early exits, which the
/// compiler turns into vector instructions: checking the ids and indices of
/// a large mesh so costs a fraction of a pass of scalar compares. Callers
/// that find a value out of range search for it afterwards, to name it.
inline IntRange intRange( const std::vector<int> &values )
{
    return reduceInBlocks(
        values, IntRange(),
        []( const int *begin, const int *end, IntRange range )
        {
            int lowest = range.lowest;
            int highest = range.highest;
            for( const int *v = begin; v != end; ++v )
            {
                lowest = std::min( lowest, *v );
                highest = std::max( highest, *v );
            }
            return IntRange{ lowest, highest };
        },
        []( const IntRange &a, const IntRange &b ) {
            return IntRange{ std::min( a.lowest, b.lowest ), std::max( a.highest, b.highest ) };
        } );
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
