// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// kestrin_bench: the library's timers against raw Boost.Asio doing the same work, and against the
// floor (raw Boost.Asio with the library's order and guarantees, Floor.hpp), in one run.
//
//   kestrin_bench [--smoke] [Google Benchmark flags]
//
// --smoke runs every case once with the least work that still exercises it (deadline sizes up
// to 1,000, a handful of samples and checks) and, unless --benchmark_min_time is given, a
// minimum time of 1 ms per case. It proves the cases run; its figures mean nothing.
//
// After the cases, a summary prints each ratio and figure against its target. Nothing here
// fails the run on a figure. The console is the only display format (it carries the summary);
// for machine-readable results add --benchmark_out=FILE --benchmark_out_format=json.

#include "BenchSupport.hpp"
#include "Summary.hpp"
#include "ThreadProbe.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The console output as Google Benchmark's own default reporter would choose it: counters in
// columns, colour only on a terminal unless --benchmark_color says otherwise.
benchmark::ConsoleReporter::OutputOptions ConsoleOptions(const std::string& color) {
    bool colored = KestrinBench::StdoutIsTerminal();
    if (color == "true" || color == "yes" || color == "1" || color == "always") {
        colored = true;
    } else if (color == "false" || color == "no" || color == "0" || color == "never") {
        colored = false;
    }
    return colored ? benchmark::ConsoleReporter::OO_ColorTabular
                   : benchmark::ConsoleReporter::OO_Tabular;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> arguments;
    bool smoke = false;
    bool minTimeGiven = false;
    std::string color = "auto";
    const std::string colorFlag = "--benchmark_color=";
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
            continue;
        }
        if (std::strncmp(argv[i], "--benchmark_min_time", 20) == 0) {
            minTimeGiven = true;
        }
        if (std::strncmp(argv[i], colorFlag.c_str(), colorFlag.size()) == 0) {
            color = argv[i] + colorFlag.size();
        }
        arguments.push_back(argv[i]);
    }
    static char smokeMinTime[] = "--benchmark_min_time=0.001";
    if (smoke && !minTimeGiven) {
        arguments.push_back(smokeMinTime);
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);

    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return 1;
    }

    const KestrinBench::Config config =
        smoke ? KestrinBench::Config::Smoke() : KestrinBench::Config();
    KestrinBench::Environment environment;
    // The heap is counted first, while the duration timer's block cache is empty: the blocks it
    // recycles were allocated before counting starts, and would go uncounted.
    KestrinBench::RegisterIdleTimeoutMemoryBenchmarks(config);
    KestrinBench::RegisterMemoryBenchmarks(config);
    KestrinBench::RegisterDurationBenchmarks(config, environment);
    KestrinBench::RegisterIdleTimeoutBenchmarks(config, environment);
    KestrinBench::RegisterDeadlineBenchmarks(config);
    KestrinBench::RegisterLatencyBenchmarks(config, environment);

    KestrinBench::SummaryReporter reporter(ConsoleOptions(color));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary(std::cout);
    if (smoke) {
        std::cout << "(smoke run: the figures above mean nothing)\n";
    }
    benchmark::Shutdown();
    return 0;
}
