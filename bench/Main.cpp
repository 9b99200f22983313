// The benchmark program's entry point. Besides Google Benchmark's own
// command line it knows one internal mode, used by the memory benchmark to
// measure a reading in a fresh process of its own (see MemoryBench.cpp).

#include "MemoryProbe.h"

#include <benchmark/benchmark.h>

#include <cstring>

int main( int argc, char **argv )
{
    if( argc >= 2 && std::strcmp( argv[1], MemoryProbe::g_flag ) == 0 )
    {
        return MemoryProbe::run( argc - 2, argv + 2 );
    }

    benchmark::Initialize( &argc, argv );
    if( benchmark::ReportUnrecognizedArguments( argc, argv ) )
    {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
