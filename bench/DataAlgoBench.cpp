// Array conversion against the memory bandwidth limit: converting a large
// array either way should cost about what copying its bytes into fresh
// memory costs. Each comparison runs both sides by turns in every
// iteration; bench/results.py turns the medians of their times into ratios.

#include "BenchSupport.h"

#include "TamrelUSD/DataAlgo.h"

#include "Tamrel/VectorTypedData.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

PXR_NAMESPACE_USING_DIRECTIVE

namespace
{

// Ten million elements make 40 MB of float or int and 120 MB of GfVec3f.
constexpr std::size_t g_size = 10 * 1000 * 1000;

// Builds the input with values that repeat from 0 to 999, so element 1234 holds 234. A GfVec3f
// made from one float has that value in all three components. The writable pointer is fetched
// once, before the loop, because VtArray checks for shared storage whenever mutable access is
// requested.
template<typename T>
VtArray<T> makeArray()
{
    VtArray<T> result( g_size );
    T *data = result.data();
    for( std::size_t i = 0; i < g_size; ++i )
    {
        data[i] = T( static_cast<float>( i % 1000 ) );
    }
    return result;
}

/// What every conversion must at least do: fresh memory for the elements,
/// filled with one copy.
void copyBytes( const void *source, std::size_t bytes )
{
    // A plain new char[] leaves the memory uninitialised, so the memcpy is the only pass that
    // writes it. The buffer is freed on return, inside the timed work.
    std::unique_ptr<char[]> destination( new char[bytes] );
    std::memcpy( destination.get(), source, bytes );
    // Together these two calls make the copied bytes count as used; otherwise the optimiser could
    // drop a copy that nobody reads.
    benchmark::DoNotOptimize( destination.get() );
    benchmark::ClobberMemory();
}

// The source array is built before runSides, so filling it is not timed. The conversion's result
// is released when the lambda returns, which puts its release inside the time, as with the
// reference's buffer.
template<typename T>
void fromUSD( benchmark::State &state )
{
    const VtArray<T> array = makeArray<T>();
    BenchSupport::runSides( state,
                            { { "ours",
                                [&]
                                {
                                    auto data = TamrelUSD::DataAlgo::fromUSD( array );
                                    benchmark::DoNotOptimize( data->readable().data() );
                                } },
                              { "reference", [&] { copyBytes( array.cdata(), array.size() * sizeof( T ) ); } } } );
}

template<typename T>
void toUSD( benchmark::State &state )
{
    // The host data is made once, untimed, and both sides read it in every iteration.
    const auto data = TamrelUSD::DataAlgo::fromUSD( makeArray<T>() );
    BenchSupport::runSides( state, { { "ours",
                                       [&]
                                       {
                                           VtValue value = TamrelUSD::DataAlgo::toUSD( data.get() );
                                           // UncheckedGet skips the type check, so this relies on
                                           // the converted value holding exactly a VtArray of T.
                                           // The const pointer avoids a detaching copy.
                                           benchmark::DoNotOptimize( value.UncheckedGet<VtArray<T>>().cdata() );
                                       } },
                                     { "reference", [&] {
                                          // The size comes from the host's own element type, not
                                          // from T.
                                          copyBytes( data->readable().data(),
                                                     data->readable().size() * sizeof( data->readable()[0] ) );
                                      } } } );
}

// NAME must be a string literal, since it is joined to its neighbours: "float3" gives
// "arrays/fromUSD/float3/paired". UseManualTime is needed because runSides sets the iteration time
// itself.
#define TAMRELUSD_ARRAY_BENCHMARKS( NAME, T )                                                                          \
    BENCHMARK_TEMPLATE( fromUSD, T )                                                                                   \
        ->Name( "arrays/fromUSD/" NAME "/paired" )                                                                     \
        ->UseManualTime()                                                                                              \
        ->Unit( benchmark::kMillisecond );                                                                             \
    BENCHMARK_TEMPLATE( toUSD, T )                                                                                     \
        ->Name( "arrays/toUSD/" NAME "/paired" )                                                                       \
        ->UseManualTime()                                                                                              \
        ->Unit( benchmark::kMillisecond );

TAMRELUSD_ARRAY_BENCHMARKS( "float", float )
TAMRELUSD_ARRAY_BENCHMARKS( "int", int )
TAMRELUSD_ARRAY_BENCHMARKS( "float3", GfVec3f )

} // namespace
