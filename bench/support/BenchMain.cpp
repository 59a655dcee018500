// The one main of every benchmark executable: a quiet sink is installed
// first, so an error report never waits for a key; a benchmark that reads
// reports installs its own sink.
#include <benchmark/benchmark.h>

#include "data_abstraction/ErrorReport.h"

int main(int argc, char** argv)
{
    halvern_sdk::data_abstraction::setLogSink([](const char*, const char*, int) {});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
