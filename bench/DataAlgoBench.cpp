// Array conversion against the memory bandwidth limit: converting a large
// array either way should cost about what copying its bytes into fresh
// memory costs. Each comparison is a pair of benchmarks, "ours" and
// "reference", run side by side; bench/results.py turns their medians into
// ratios.

#include "TamrelUSD/DataAlgo.h"

#include "Tamrel/VectorTypedData.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

PXR_NAMESPACE_USING_DIRECTIVE

namespace
{

constexpr std::size_t g_size = 10 * 1000 * 1000;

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
void copyBytes( benchmark::State &state, const void *source, std::size_t bytes )
{
    for( auto _ : state )
    {
        std::unique_ptr<char[]> destination( new char[bytes] );
        std::memcpy( destination.get(), source, bytes );
        benchmark::DoNotOptimize( destination.get() );
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() * bytes ) );
}

template<typename T>
void fromUSDOurs( benchmark::State &state )
{
    const VtArray<T> array = makeArray<T>();
    for( auto _ : state )
    {
        auto data = TamrelUSD::DataAlgo::fromUSD( array );
        benchmark::DoNotOptimize( data->readable().data() );
    }
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() * g_size * sizeof( T ) ) );
}

template<typename T>
void fromUSDReference( benchmark::State &state )
{
    const VtArray<T> array = makeArray<T>();
    copyBytes( state, array.cdata(), array.size() * sizeof( T ) );
}

template<typename T>
void toUSDOurs( benchmark::State &state )
{
    const auto data = TamrelUSD::DataAlgo::fromUSD( makeArray<T>() );
    for( auto _ : state )
    {
        VtValue value = TamrelUSD::DataAlgo::toUSD( data.get() );
        benchmark::DoNotOptimize( value.UncheckedGet<VtArray<T>>().cdata() );
    }
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() * g_size * sizeof( T ) ) );
}

template<typename T>
void toUSDReference( benchmark::State &state )
{
    const auto data = TamrelUSD::DataAlgo::fromUSD( makeArray<T>() );
    copyBytes( state, data->readable().data(), data->readable().size() * sizeof( T ) );
}

#define TAMRELUSD_ARRAY_BENCHMARKS( NAME, T )                                                                          \
    BENCHMARK_TEMPLATE( fromUSDOurs, T )->Name( "arrays/fromUSD/" NAME "/ours" )->Unit( benchmark::kMillisecond );     \
    BENCHMARK_TEMPLATE( fromUSDReference, T )                                                                          \
        ->Name( "arrays/fromUSD/" NAME "/reference" )                                                                  \
        ->Unit( benchmark::kMillisecond );                                                                             \
    BENCHMARK_TEMPLATE( toUSDOurs, T )->Name( "arrays/toUSD/" NAME "/ours" )->Unit( benchmark::kMillisecond );         \
    BENCHMARK_TEMPLATE( toUSDReference, T )->Name( "arrays/toUSD/" NAME "/reference" )->Unit( benchmark::kMillisecond );

TAMRELUSD_ARRAY_BENCHMARKS( "float", float )
TAMRELUSD_ARRAY_BENCHMARKS( "int", int )
TAMRELUSD_ARRAY_BENCHMARKS( "float3", GfVec3f )

} // namespace
