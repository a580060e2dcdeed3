// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "Summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <utility>

namespace KestrinBench {
namespace {

// Gathers benchmark results by case and prints them as a table of ratios and verdicts. ReportRuns
// files the measured runs under a key while the ordinary console output goes on; PrintSummary,
// called after the runs, looks the keys up again and works on the median of the values found. A
// missing figure is carried as a negative number: RealNs and Counter return -1, a ratio made from
// it is -1, Format writes a dash, and Table drops a row whose library column is a dash. A filtered
// run therefore gives a shorter table.
double Median(std::vector<double> values) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A run's time comes in the unit its case was registered with. This factor brings it to
// nanoseconds, so 1.5 in milliseconds becomes 1,500,000.
double NanosecondsPer(benchmark::TimeUnit unit) {
    switch (unit) {
        case benchmark::kNanosecond:
            return 1;
        case benchmark::kMicrosecond:
            return 1e3;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kSecond:
            return 1e9;
    }
    // Reached for a value that is none of the listed enumerators; the time is then taken as
    // nanoseconds.
    return 1;
}

// Turns a negative value into the dash that marks an absent figure, so differences, which may
// rightly be negative, go through Signed. The format has to take exactly one double.
std::string Format(const char* format, double value) {
    if (value < 0) {
        return "-";
    }
    char text[64];
    // snprintf stops at 63 characters and a terminator, so a long value is cut and cannot overrun
    // the buffer.
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// For differences, where a negative number is a result: 61.2 - 63.0 prints as -1.8 us, which
// Format would have turned into a dash.
std::string Signed(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// One line of the summary table.
class Table {
public:
    // The headings go through Line like the rows, which keeps the columns aligned. The stream is
    // held by reference and has to outlive the table.
    explicit Table(std::ostream& out) : out(out) {
        Line("case", "figure", "kestrin", "raw / base", "ratio", "target", "verdict");
        Line("----", "------", "-------", "----------", "-----", "------", "-------");
    }

    void Line(const std::string& area, const std::string& figure, const std::string& library,
              const std::string& baseline, const std::string& ratio, const std::string& target,
              const std::string& verdict) {
        // A case that did not run (filtered out, or not in a smoke run) has no line.
        if (library == "-" || library.empty()) {
            return;
        }
        char text[512];
        // The widths are minimums: a longer figure pushes the rest of its row to the right instead
        // of being cut. A row beyond 511 characters would lose its end, newline included.
        std::snprintf(text, sizeof text, "%-5s %-52s %12s %12s %10s %-22s %s\n", area.c_str(),
                      figure.c_str(), library.c_str(), baseline.c_str(), ratio.c_str(),
                      target.c_str(), verdict.c_str());
        out << text;
    }

private:
    std::ostream& out;
};

// known is false when a figure is missing and also when the caller has no target for the case;
// either way the column stays blank. It has to be tested first, since a missing -1 is below the
// upper limits and would read as met.
std::string Verdict(bool known, bool met) {
    if (!known) {
        return "";
    }
    return met ? "met" : "MISSED";
}

}  // namespace

// The benchmark library calls this as results come in. Repetitions of a case add to the same
// entry, which is what gives the median several samples.
void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        // Aggregate rows such as mean and stddev would otherwise be taken for further samples, and
        // a failed run has no usable time. Both are still passed on to the console below.
        if (run.run_type != Run::RT_Iteration || run.error_occurred) {
            continue;
        }
        // The key is the registered name plus the thread count, for instance
        // ConcurrentStart/raw_asio/threads:4. Iteration count and time type sit in other fields of
        // run_name and are left out, so changing them does not break the lookups in PrintSummary.
        std::string key = run.run_name.function_name;
        if (!run.run_name.threads.empty()) {
            key += "/" + run.run_name.threads;
        }
        Figures& entry = figures[key];
        entry.realNs.push_back(run.GetAdjustedRealTime() * NanosecondsPer(run.time_unit));
        for (const auto& counter : run.counters) {
            entry.counters[counter.first].push_back(counter.second.value);
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

// find, unlike operator[], works on a const map and leaves no empty entry behind for a case that
// did not run.
double SummaryReporter::RealNs(const std::string& key) const {
    const auto found = figures.find(key);
    return found == figures.end() ? -1 : Median(found->second.realNs);
}

// Returns -1 alike for a case that did not run and for a counter the case does not set, so the
// table treats both as absent.
double SummaryReporter::Counter(const std::string& key, const std::string& counter) const {
    const auto found = figures.find(key);
    if (found == figures.end()) {
        return -1;
    }
    const auto value = found->second.counters.find(counter);
    return value == found->second.counters.end() ? -1 : Median(value->second);
}

void SummaryReporter::PrintSummary(std::ostream& out) const {
    // A missing side or a baseline of 0 gives -1 instead of a quotient. Without the check, two
    // missing figures would divide to a plausible 1.0.
    const auto ratio = [](double library, double baseline) {
        return library < 0 || baseline <= 0 ? -1.0 : library / baseline;
    };
    out << "\nSummary: the library against raw Boost.Asio (or against its own base case), "
           "measured in this run; each line \"against the floor\" holds the library against the "
           "cheapest raw Boost.Asio code with the library's order and guarantees\n\n";
    Table table(out);
    // The library against the floor on the line above's case.
    const auto floorLine = [&](const std::string& area, double library, double floor,
                               const char* format) {
        // 10.8 against a floor of 10.0 gives 1.080x and is met. With no floor figure the row still
        // appears, with dashes and a blank verdict; with no library figure Line drops it.
        const double r = ratio(library, floor);
        table.Line(area, "  against the floor", Format(format, library), Format(format, floor),
                   Format("%.3fx", r), "<= 1.10x floor", Verdict(r >= 0, r <= 1.10));
    };
    // Where a target is held against raw Asio: what the floor itself costs against raw, which is
    // the price of the order alone, below which no code that keeps it can go.
    const auto orderLine = [&](const std::string& area, double floor, double raw,
                               const char* format) {
        // The floor stands in the library column here, so the row appears whenever the floor was
        // measured, even if raw was not.
        table.Line(area, "  the floor against raw (the order's price)", Format(format, floor),
                   Format(format, raw), Format("%.3fx", ratio(floor, raw)), "(reference)", "");
    };

    // 1. Start + Cancel round trip.
    {
        // Both sides are counters of a single case, so the key is the same and the counter names
        // tell them apart. 5.0 against 4.2 gives 1.190x, which meets 1.25x.
        const double library = Counter("StartCancel/interleaved", "kestrin_us");
        const double raw = Counter("StartCancel/interleaved", "raw_us");
        const double r = ratio(library, raw);
        table.Line("1", "Start+Cancel until Cancelled ran (us/op)", Format("%.2f", library),
                   Format("%.2f", raw), Format("%.3fx", r), "<= 1.25x", Verdict(r >= 0, r <= 1.25));
        floorLine("1", library, Counter("StartCancel/interleaved", "floor_us"), "%.2f");
        // RealNs is in nanoseconds. A missing case turns into -0.001 here, which is still negative
        // and so still counts as absent.
        const double separateLibrary = RealNs("StartCancel/duration_timer") / 1e3;
        const double separateRaw = RealNs("StartCancel/raw_asio") / 1e3;
        table.Line("1", "  the same, as two separate cases (us/op)",
                   Format("%.2f", separateLibrary), Format("%.2f", separateRaw),
                   Format("%.3fx", ratio(separateLibrary, separateRaw)), "(cross-check)", "");
    }

    // 1b. Start + Cancel pipelined from one caller, and issued on the loop thread.
    {
        const double library = Counter("Pipelined/interleaved", "kestrin_us");
        const double raw = Counter("Pipelined/interleaved", "raw_us");
        const double r = ratio(library, raw);
        table.Line("1", "Start+Cancel pipelined, one caller (us/op)", Format("%.2f", library),
                   Format("%.2f", raw), Format("%.3fx", r), "<= 1.0x", Verdict(r >= 0, r <= 1.0));
        floorLine("1", library, Counter("Pipelined/interleaved", "floor_us"), "%.2f");
        // The sizes are text because they serve both as the end of the key and as part of the
        // label.
        for (const char* pending : {"0", "1000", "1000000"}) {
            const std::string key = std::string("OnLoop/interleaved/") + pending;
            const double onLoop = Counter(key, "kestrin_us");
            const double onLoopRaw = Counter(key, "raw_us");
            const double onLoopRatio = ratio(onLoop, onLoopRaw);
            // With nothing pending the figure is a reference: the target column says so, and
            // Verdict is told that there is nothing to judge.
            const bool targeted = std::string(pending) != "0";
            table.Line("1",
                       std::string("Start+Cancel on the loop, ") + pending + " pending (us/op)",
                       Format("%.3f", onLoop), Format("%.3f", onLoopRaw),
                       Format("%.3fx", onLoopRatio), targeted ? "<= 1.2x" : "(reference)",
                       Verdict(targeted && onLoopRatio >= 0, onLoopRatio <= 1.2));
            floorLine("1", onLoop, Counter(key, "floor_us"), "%.3f");
            // The same pending entries on a timer whose handles alternate with another timer's,
            // as when several timers draw from the process-wide counter.
            const double sparse = Counter(key, "kestrin_sparse_us");
            // The baseline is the raw figure of the consecutive row above, so the two ratios can
            // be compared directly.
            const double sparseRatio = ratio(sparse, onLoopRaw);
            table.Line("1", "  the same, handles interleaved with another timer's",
                       Format("%.3f", sparse), Format("%.3f", onLoopRaw),
                       Format("%.3fx", sparseRatio), "<= 1.2x",
                       Verdict(sparseRatio >= 0, sparseRatio <= 1.2));
            floorLine("1", sparse, Counter(key, "floor_sparse_us"), "%.3f");
            // Here the library is its own baseline: 0.42 us interleaved against 0.40 us
            // consecutive gives 1.050x and is met.
            const double sparseGrowth = ratio(sparse, onLoop);
            table.Line("1", "  interleaved handles against consecutive ones",
                       Format("%.3f", sparse), Format("%.3f", onLoop),
                       Format("%.3fx", sparseGrowth), "<= 1.10x",
                       Verdict(sparseGrowth >= 0, sparseGrowth <= 1.10));
        }
    }

    // 2. Start from several threads.
    for (const int threads : {1, 2, 4}) {
        // Must read like the thread label that ReportRuns appends to the key, or the lookups below
        // would come back as -1.
        const std::string suffix = "/threads:" + std::to_string(threads);
        // One raw figure per thread count serves both variants below.
        const double raw = Counter("ConcurrentStart/raw_asio" + suffix, "start_ns");
        for (const char* variant : {"one_timer", "timer_per_thread"}) {
            const double library =
                Counter(std::string("ConcurrentStart/") + variant + suffix, "start_ns");
            std::ostringstream figure;
            figure << "Start, " << threads << " thread(s), " << variant << " (ns)";
            // Separate cases, so load changes between them weigh on the ratio: the shared-timer
            // target is judged on the interleaved case below.
            table.Line("2", figure.str(), Format("%.0f", library), Format("%.0f", raw),
                       Format("%.3fx", ratio(library, raw)), "(none)", "");
            const double floor =
                Counter(std::string("ConcurrentStart/floor_") + variant + suffix, "start_ns");
            table.Line("2", "  against the floor, a separate case", Format("%.0f", library),
                       Format("%.0f", floor), Format("%.3fx", ratio(library, floor)), "(none)", "");
        }
    }

    // 2b. The same shared-timer case, interleaved with its baseline.
    {
        const double library = Counter("SharedStart/interleaved/threads:4", "kestrin_ns");
        const double raw = Counter("SharedStart/interleaved/threads:4", "raw_ns");
        const double r = ratio(library, raw);
        table.Line("2", "Start, 4 threads, one timer, interleaved (ns)", Format("%.0f", library),
                   Format("%.0f", raw), Format("%.3fx", r), "<= 1.5x", Verdict(r >= 0, r <= 1.5));
        const double floor = Counter("SharedStart/interleaved/threads:4", "floor_ns");
        floorLine("2", library, floor, "%.0f");
        orderLine("2", floor, raw, "%.0f");
        // Against raw this case is a reference; against the floor it keeps the 1.10x target that
        // floorLine applies.
        const std::string single = "SharedStart/one_at_a_time/threads:4";
        const double one = Counter(single, "kestrin_ns");
        const double oneRaw = Counter(single, "raw_ns");
        table.Line("2", "Start, 4 threads, one timer, one at a time (ns)", Format("%.0f", one),
                   Format("%.0f", oneRaw), Format("%.3fx", ratio(one, oneRaw)), "(reference)", "");
        floorLine("2", one, Counter(single, "floor_ns"), "%.0f");
    }

    // 3. Lateness of 1 ms timers.
    {
        const double libraryMedian = Counter("Lateness1ms/interleaved", "kestrin_median_us");
        const double rawMedian = Counter("Lateness1ms/interleaved", "raw_median_us");
        const double libraryP99 = Counter("Lateness1ms/interleaved", "kestrin_p99_us");
        const double rawP99 = Counter("Lateness1ms/interleaved", "raw_p99_us");
        // A difference needs both sides: with one missing, subtracting -1 would give a number that
        // looks real.
        const bool known = libraryMedian >= 0 && rawMedian >= 0;
        // The target is an offset in microseconds, not a ratio. Against a raw median of 60.0, a
        // library median of 64.2 shows +4.2 us and is met, while 65.5 is missed.
        table.Line("3", "1 ms lateness, median (us)", Format("%.1f", libraryMedian),
                   Format("%.1f", rawMedian),
                   known ? Signed("%+.1f us", libraryMedian - rawMedian) : "-", "<= raw + 5 us",
                   Verdict(known, libraryMedian <= rawMedian + 5));
        floorLine("3", libraryMedian, Counter("Lateness1ms/interleaved", "floor_median_us"),
                  "%.1f");
        table.Line("3", "1 ms lateness, 99th percentile (us)", Format("%.1f", libraryP99),
                   Format("%.1f", rawP99), known ? Signed("%+.1f us", libraryP99 - rawP99) : "-",
                   "(none)", "");
    }

    // 4. Deadline timer at size N: a check, and Start/Cancel.
    {
        // The figures at 0 pending are the baseline for the larger sizes further down, so a run
        // without DeadlineCheck/0 leaves their ratios and verdicts empty.
        const double base = Counter("DeadlineCheck/0", "check_ns");
        const double baseHandler = Counter("DeadlineCheck/0", "handler_ns");
        const double rawPoll = Counter("DeadlineCheck/raw_poll", "check_ns");
        table.Line("4", "check, 0 pending vs raw poll (ns)", Format("%.0f", base),
                   Format("%.0f", rawPoll), Format("%.3fx", ratio(base, rawPoll)), "(reference)",
                   "");
        // Separate cases, each of about a second of checks.
        floorLine("4", base, Counter("DeadlineCheck/floor/0", "check_ns"), "%.0f");
        for (const char* size : {"1000", "100000", "1000000"}) {
            const double check = Counter(std::string("DeadlineCheck/") + size, "check_ns");
            const double handler = Counter(std::string("DeadlineCheck/") + size, "handler_ns");
            const double r = ratio(check, base);
            // The largest size alone is held to the target of twice the cost at 0 pending: 45 ns
            // against 30 ns is 1.500x and met. The smaller sizes show how the cost develops on the
            // way.
            const bool targeted = std::string(size) == "1000000";
            table.Line("4", std::string("check, ") + size + " pending vs 0 (ns)",
                       Format("%.0f", check), Format("%.0f", base), Format("%.3fx", r),
                       targeted ? "<= 2x" : "(none)", Verdict(targeted && r >= 0, r <= 2));
            floorLine("4", check, Counter(std::string("DeadlineCheck/floor/") + size, "check_ns"),
                      "%.0f");
            // The whole handler is held against its own figure at 0 pending; setting it against
            // the check's would mix two measures.
            table.Line("4", std::string("  whole handler, ") + size + " vs 0 (ns)",
                       Format("%.0f", handler), Format("%.0f", baseHandler),
                       Format("%.3fx", ratio(handler, baseHandler)), "", "");
        }
        // The nested loops turn into keys such as StartCancelAtSize/random/deadline_timer/1000,
        // from which start_ns or cancel_ns is read.
        for (const char* workload : {"random", "timeout"}) {
            const std::string family = std::string("StartCancelAtSize/") + workload + "/";
            for (const char* operation : {"start_ns", "cancel_ns"}) {
                const std::string name = std::string(operation) == "start_ns" ? "Start" : "Cancel";
                const std::string what = name + " (" + workload + ")";
                // Captures the family and the operation of the current pass, so the rows below
                // name just the variant and the size.
                const auto figure = [&](const char* variant, const std::string& size) {
                    return Counter(family + variant + "/" + size, operation);
                };
                for (const char* size : {"0", "1000", "100000", "1000000"}) {
                    const double library = figure("deadline_timer", size);
                    const double raw = figure("raw_asio", size);
                    table.Line("4", what + ", " + size + " pending (ns)", Format("%.0f", library),
                               Format("%.0f", raw), Format("%.3fx", ratio(library, raw)),
                               "(reference)", "");
                    floorLine("4", library, figure("floor", size), "%.0f");
                }
                for (const char* size : {"100000", "1000000"}) {
                    // Logarithmic growth from 1,000 entries allows log(N) / log(1000).
                    const double bound = std::log2(std::stod(size)) / std::log2(1000.0);
                    // Growth sets a timer against itself at 1,000 entries. The bound comes to 5/3,
                    // about 1.67, for 100,000 entries and to 2 for 1,000,000; a rise from 120 ns
                    // to 180 ns is 1.50x and within both.
                    const double growth =
                        ratio(figure("deadline_timer", size), figure("deadline_timer", "1000"));
                    const double rawGrowth =
                        ratio(figure("raw_asio", size), figure("raw_asio", "1000"));
                    // The base column shows raw's growth for comparison but has no part in this
                    // verdict. The printed bound is rounded to two places, while the comparison
                    // uses it unrounded.
                    table.Line("4", "  " + what + " growth " + size + " vs 1000",
                               Format("%.2fx", growth), Format("%.2fx", rawGrowth), "",
                               "<= " + Format("%.2f", bound) + "x (log)",
                               Verdict(growth >= 0, growth <= bound));
                    // A random cold cancel misses the cache in raw Asio too: its growth is
                    // held against raw's.
                    if (std::string(workload) == "random" && name == "Cancel") {
                        // A ratio of two growths: 2.40x against 2.10x for raw gives 1.143x and is
                        // met here, even though 2.40x misses the logarithmic bound above.
                        const double relative = ratio(growth, rawGrowth);
                        table.Line("4", "  " + what + " growth " + size + " vs raw's",
                                   Format("%.2fx", growth), Format("%.2fx", rawGrowth),
                                   Format("%.3fx", relative), "<= 1.2x raw's",
                                   Verdict(relative >= 0, relative <= 1.2));
                    }
                }
            }
        }
        // Idle timer objects: the loop thread's CPU per check against a raw ticker's per tick.
        for (const char* size : {"100", "1000", "10000"}) {
            const std::string key = std::string("IdleDeadlineTimers/interleaved/") + size;
            const double library = Counter(key, "kestrin_ns");
            const double raw = Counter(key, "raw_ns");
            const double r = ratio(library, raw);
            // 100 timers serve as a reference; the target applies to 1,000 and 10,000.
            const bool targeted = std::string(size) != "100";
            table.Line("4", std::string("idle check, ") + size + " timers vs raw tickers (ns)",
                       Format("%.0f", library), Format("%.0f", raw), Format("%.3fx", r),
                       targeted ? "<= 1.3x" : "(reference)", Verdict(targeted && r >= 0, r <= 1.3));
            floorLine("4", library, Counter(key, "floor_ns"), "%.0f");
            orderLine("4", Counter(key, "floor_ns"), raw, "%.0f");
            // The unit is microseconds of CPU per second, so 100 would be 0.01 percent of one
            // core.
            table.Line("4", std::string("  CPU per idle timer, ") + size + " timers (us/s)",
                       Format("%.2f", Counter(key, "kestrin_us_per_s")),
                       Format("%.2f", Counter(key, "raw_us_per_s")), "", "", "");
            // The floor's figure takes the library column so that the row is printed at all: Line
            // drops a row where that column is empty.
            table.Line("4", std::string("  CPU per idle floor timer, ") + size + " (us/s)",
                       Format("%.2f", Counter(key, "floor_us_per_s")), "", "", "", "");
        }
        // Lateness on a real clock: a check comes 10 ms after the end of the previous one, and
        // the loop wakes as late as raw Asio's 1 ms timer does.
        {
            const double p99 = Counter("DeadlineLateness/process_wide", "p99_us");
            const double wake = Counter("Lateness1ms/interleaved", "raw_p99_us");
            const double check = Counter("DeadlineCheck/0", "handler_ns");
            // The bound below is a sum, in which a missing figure would go unnoticed: 10,000 - 1 -
            // 0.001 looks like a real limit. So the verdict needs all three figures.
            const bool known = p99 >= 0 && wake >= 0 && check >= 0;
            // In microseconds, hence the division of the handler's nanoseconds: a wake of 80 us
            // and a handler of 2,000 ns allow 10,082 us.
            const double bound = 10'000 + wake + check / 1e3;
            table.Line("4", "deadline lateness, median (us)",
                       Format("%.0f", Counter("DeadlineLateness/process_wide", "median_us")), "",
                       "", "(none)", "");
            table.Line("4", "deadline lateness, 99th percentile (us)", Format("%.0f", p99),
                       known ? Format("%.0f", bound) : "-", "", "<= 10 ms + wake + check",
                       Verdict(known, p99 <= bound));
            floorLine("4", p99, Counter("DeadlineLateness/process_wide", "floor_p99_us"), "%.0f");
        }
        // CancelAll of N entries, per entry, against raw Asio cancelling each.
        for (const char* size : {"1000", "100000", "1000000"}) {
            // These keys and the kestrin_ns and raw_ns counters match the cases registered in
            // RegistryGrowthBenchmarks.cpp, which have already divided by the number of entries.
            const std::string key = std::string("DeadlineCancelAll/") + size;
            const double library = Counter(key, "kestrin_ns");
            const double raw = Counter(key, "raw_ns");
            const double r = ratio(library, raw);
            const bool targeted = std::string(size) == "1000000";
            table.Line("4", std::string("CancelAll, ") + size + " entries (ns/entry)",
                       Format("%.0f", library), Format("%.0f", raw), Format("%.3fx", r),
                       targeted ? "<= 1.5x" : "(reference)", Verdict(targeted && r >= 0, r <= 1.5));
            floorLine("4", library, Counter(key, "floor_ns"), "%.0f");
        }
    }

    // 5. Memory per pending entry.
    {
        const double raw = Counter("MemoryPerEntry/raw_asio", "bytes_per_entry");
        const double duration = Counter("MemoryPerEntry/duration_timer", "bytes_per_entry");
        const double deadline = Counter("MemoryPerEntry/deadline_timer", "bytes_per_entry");
        const double r = ratio(duration, raw);
        table.Line("5", "pending duration entry (bytes)", Format("%.1f", duration),
                   Format("%.1f", raw), Format("%.3fx", r), "<= 1.0x raw",
                   Verdict(r >= 0, r <= 1.0));
        // A second raw baseline with a limit of its own: 150 bytes against 140 would be 1.071x and
        // met.
        const double floor = Counter("MemoryPerEntry/raw_asio_empty_handler", "bytes_per_entry");
        const double overFloor = ratio(duration, floor);
        table.Line("5", "  the same vs raw with an empty handler (bytes)", Format("%.1f", duration),
                   Format("%.1f", floor), Format("%.3fx", overFloor), "<= 1.1x raw, empty",
                   Verdict(overFloor >= 0, overFloor <= 1.1));
        const double floorDuration = Counter("MemoryPerEntry/floor_duration", "bytes_per_entry");
        table.Line("5", "  the same against the floor (bytes)", Format("%.1f", duration),
                   Format("%.1f", floorDuration), Format("%.3fx", ratio(duration, floorDuration)),
                   "(reference)", "");
        // An absolute limit in bytes, so there is no base and no ratio. The guard on deadline
        // keeps a missing -1 from passing as under 200.
        table.Line("5", "pending deadline entry (bytes)", Format("%.1f", deadline), "", "",
                   "<= 200 bytes", Verdict(deadline >= 0, deadline <= 200));
        const double floorDeadline = Counter("MemoryPerEntry/floor_deadline", "bytes_per_entry");
        table.Line("5", "  the same against the floor (bytes)", Format("%.1f", deadline),
                   Format("%.1f", floorDeadline), Format("%.3fx", ratio(deadline, floorDeadline)),
                   "(reference)", "");
        // Shown to two places because an average over entries need not be whole: one block for
        // four entries would read 0.25.
        table.Line("5", "  heap blocks per duration entry",
                   Format("%.2f", Counter("MemoryPerEntry/duration_timer", "blocks_per_entry")),
                   Format("%.2f", Counter("MemoryPerEntry/raw_asio", "blocks_per_entry")), "", "",
                   "");
        table.Line("5", "  heap blocks per deadline entry",
                   Format("%.2f", Counter("MemoryPerEntry/deadline_timer", "blocks_per_entry")), "",
                   "", "", "");
    }
    // 6. Idle timeouts: a pending entry per connection, restarted at random connections.
    for (const char* connections : {"10000", "100000"}) {
        const std::string suffix = std::string("/") + connections;
        // The short form is for the label; the key needs the digits.
        const std::string count = std::string(connections) == "10000" ? "10k" : "100k";
        {
            // The figures on the loop are in microseconds and those of the four threads below in
            // nanoseconds, so the two groups of rows cannot be compared without converting.
            const std::string key = "IdleTimeout/on_loop" + suffix;
            const double library = Counter(key, "kestrin_us");
            const double raw = Counter(key, "raw_us");
            const double r = ratio(library, raw);
            table.Line("6", "idle timeout, " + count + " conns, on the loop (us/restart)",
                       Format("%.3f", library), Format("%.3f", raw), Format("%.3fx", r), "<= 1.5x",
                       Verdict(r >= 0, r <= 1.5));
            floorLine("6", library, Counter(key, "floor_us"), "%.3f");
        }
        // Each variant is paired with its own limit, and that one number feeds both the printed
        // target and the verdict. The pair type is spelled out because bare braces would give the
        // loop no type to deduce.
        for (const auto& variant : {std::pair<const char*, double>{"shared_timer", 1.5},
                                    std::pair<const char*, double>{"timer_per_connection", 1.3}}) {
            const std::string key =
                std::string("IdleTimeout/") + variant.first + suffix + "/threads:4";
            const double library = Counter(key, "kestrin_ns");
            const double raw = Counter(key, "raw_ns");
            const double r = ratio(library, raw);
            const std::string what = std::string(variant.first) == "shared_timer"
                                         ? "4 threads, one timer"
                                         : "4 threads, own timers";
            table.Line("6", "idle timeout, " + count + " conns, " + what + " (ns)",
                       Format("%.0f", library), Format("%.0f", raw), Format("%.3fx", r),
                       "<= " + Format("%.1f", variant.second) + "x",
                       Verdict(r >= 0, r <= variant.second));
            floorLine("6", library, Counter(key, "floor_ns"), "%.0f");
        }
        {
            const std::string key =
                "IdleTimeoutMemory/timer_per_connection" + suffix + "/threads:4";
            const double setUp = Counter(key, "kestrin_setup_bytes");
            const double rawSetUp = Counter(key, "raw_setup_bytes");
            const double churned = Counter(key, "kestrin_churned_bytes");
            const double rawChurned = Counter(key, "raw_churned_bytes");
            const double r = ratio(setUp, rawSetUp);
            table.Line("6", "timer per conn, one entry, " + count + " (bytes/conn)",
                       Format("%.0f", setUp), Format("%.0f", rawSetUp), Format("%.3fx", r),
                       "<= 2x raw", Verdict(r >= 0, r <= 2));
            // Compares the library with itself: 1,000 bytes at set-up and 1,150 after churn is
            // 1.150x and met. Set against raw's churned figure instead, growth on both sides would
            // cancel out.
            const double growth = ratio(churned, setUp);
            table.Line("6", "  the same after churn vs set-up, " + count + " (bytes)",
                       Format("%.0f", churned), Format("%.0f", setUp), Format("%.3fx", growth),
                       "<= 1.2x set-up", Verdict(growth >= 0, growth <= 1.2));
            // Raw's own growth, with its churned figure in the library column and its set-up
            // figure as the base.
            table.Line("6", "  raw after churn vs set-up, " + count + " (bytes)",
                       Format("%.0f", rawChurned), Format("%.0f", rawSetUp),
                       Format("%.3fx", ratio(rawChurned, rawSetUp)), "(reference)", "");
        }
    }
    // 7. Latency of single calls, 8 threads restarting timeouts with 1,000,000 pending: one
    // shared timer (the library column) against one timer per thread (the base column).
    {
        const std::string key = "Latency/restarts";
        for (const char* operation : {"start", "cancel"}) {
            const std::string name = std::string(operation) == "start" ? "Start" : "Cancel";
            // Builds counter names such as shared_start_p99_us or own_cancel_max_us.
            const auto figure = [&](const char* variant, const char* which) {
                return Counter(key, std::string(variant) + "_" + operation + "_" + which);
            };
            // The first pair states its type, which settles the element type for the rest of the
            // list. An entry holds the end of a counter name and its label in the table.
            for (const auto& [which, label] : {std::pair<const char*, const char*>{"p50_us", "p50"},
                                               {"p99_us", "p99"},
                                               {"p9999_us", "p99.99"},
                                               {"max_us", "max"}}) {
                const double shared = figure("shared", which);
                const double own = figure("own", which);
                table.Line("7", name + ", 8 threads, one timer vs own, " + label + " (us)",
                           Format("%.1f", shared), Format("%.1f", own),
                           Format("%.3fx", ratio(shared, own)), "(none)", "");
            }
            const double slow = figure("shared", "over_10ms");
            const double ownSlow = figure("own", "over_10ms");
            const bool isStart = name == "Start";
            // Start alone has a target, and as slow >= 0 is required too, met means a count of 0.
            // With repetitions the count is a median, so 0, 0 and 3 read as 0.
            table.Line("7", "  " + name + "s over 10 ms, one timer vs own", Format("%.0f", slow),
                       Format("%.0f", ownSlow), "", isStart ? "0 over 10 ms" : "(none)",
                       Verdict(isStart && slow >= 0, slow <= 0));
        }
        // This row and the two after it set the figures side by side without a ratio or a target;
        // they give the load under which the latencies above were measured.
        table.Line("7", "  largest backlog, one timer vs own (entries)",
                   Format("%.0f", Counter(key, "shared_max_backlog")),
                   Format("%.0f", Counter(key, "own_max_backlog")), "", "", "");
        table.Line("7", "  restarts per second, one timer vs own",
                   Format("%.0f", Counter(key, "shared_restarts_per_s")),
                   Format("%.0f", Counter(key, "own_restarts_per_s")), "", "", "");
        table.Line("7", "  threads losing their core per second, one vs own",
                   Format("%.0f", Counter(key, "shared_switches_per_s")),
                   Format("%.0f", Counter(key, "own_switches_per_s")), "", "", "");
    }
    out << "\nA verdict is printed only where a target exists; nothing here fails the run.\n";
}

}  // namespace KestrinBench
