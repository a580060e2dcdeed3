// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace KestrinBench {

// The console reporter, also keeping every run's figures so that the ratios between the
// library and its raw baselines can be printed once all cases have run. With repetitions, each
// figure is the median over the repetitions.
class SummaryReporter final : public benchmark::ConsoleReporter {
public:
    explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override;

    // Prints the ratios and figures against their targets, for the cases that ran.
    void PrintSummary(std::ostream& out) const;

private:
    struct Figures {
        std::vector<double> realNs;
        std::map<std::string, std::vector<double>> counters;
    };

    // The median of a figure of one case, or a negative value if that case did not run.
    double RealNs(const std::string& key) const;
    double Counter(const std::string& key, const std::string& counter) const;

    std::map<std::string, Figures> figures;
};

}  // namespace KestrinBench
