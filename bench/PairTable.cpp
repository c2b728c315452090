/*
 * Prints benchmark results to the console as they arrive and keeps per-repetition CPU times, from
 * which it computes a closing comparison table. ReportRuns fills mSamples and mFailed, keyed or
 * prefixed by function name; Finalize reads them, so it must come after the last batch of results.
 * A pair's benchmark names must equal those function names exactly.
 */
#include "PairTable.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace LumenfoldBench {

namespace {

// Takes its argument by value because sorting reorders it. The list must not be empty: with n = 0
// the even branch would index before the start. Sorted times 1, 2, 3, 10 give (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

// The title and the strings inside each Pair are kept as pointers, so they must outlive the
// reporter.
PairTable::PairTable(const char* title, std::vector<Pair> pairs)
    : mTitle(title), mPairs(std::move(pairs)) {}

void PairTable::ReportRuns(const std::vector<Run>& runs) {
    // The aggregates alone on the console when there are repetitions; every
    // repetition is kept for the medians.
    std::vector<Run> shown;
    std::copy_if(runs.begin(), runs.end(), std::back_inserter(shown), [](const Run& run) {
        return run.run_type == Run::RT_Aggregate || run.repetitions <= 1;
    });
    if (!shown.empty()) {
        ConsoleReporter::ReportRuns(shown);
    }
    for (const Run& run : runs) {
        const std::string name = run.run_name.function_name;
        // A failed repetition adds no time, so it cannot distort the median.
        if (run.error_occurred) {
            mFailed.push_back(name + ": " + run.error_message);
        } else if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
            Sample& sample = mSamples[name];
            // Accumulated time is in seconds: 0.002 s over 1000 iterations gives 2000 ns.
            sample.cpuNs.push_back(run.cpu_accumulated_time * 1e9 /
                                   static_cast<double>(run.iterations));
            const auto allocs = run.counters.find("allocs");
            if (allocs != run.counters.end()) {
                // Later repetitions overwrite this, so the table shows the last count, not a
                // median.
                sample.allocs = allocs->second.value;
            }
        }
    }
}

void PairTable::Finalize() {
    ConsoleReporter::Finalize();
    std::FILE* out = stdout;
    std::fflush(out);
    std::fprintf(out, "\n%s: ratios of median CPU time per iteration\n", mTitle);
    std::fprintf(out, "%-50s %7s %7s %-4s %10s %10s %11s %s\n", "figure", "ratio", "goal", "met",
                 "median ns", "vs ns", "allocs", "runs");
    for (const Pair& pair : mPairs) {
        const auto num = mSamples.find(pair.numerator);
        const auto den = mSamples.find(pair.denominator);
        // A side without a successful run, for instance one filtered out, drops the whole pair
        // from the table.
        if (num == mSamples.end() || den == mSamples.end()) {
            continue;
        }
        const double a = median(num->second.cpuNs);
        const double b = median(den->second.cpuNs);
        char goal[16] = "-";
        const char* met = "-";
        if (pair.goal > 0) {
            std::snprintf(goal, sizeof goal, "<=%.2f", pair.goal);
            // With a goal of 1.50, 120 ns against 100 ns gives 1.2 and "yes".
            met = a / b <= pair.goal ? "yes" : "NO";
        }
        char allocs[32] = "-";
        if (num->second.allocs >= 0 && den->second.allocs >= 0) {
            std::snprintf(allocs, sizeof allocs, "%.1f/%.1f", num->second.allocs,
                          den->second.allocs);
        }
        std::fprintf(out, "%-50s %7.3f %7s %-4s %10.1f %10.1f %11s %zu/%zu\n", pair.label, a / b,
                     goal, met, a, b, allocs, num->second.cpuNs.size(), den->second.cpuNs.size());
    }
    for (const std::string& failure : mFailed) {
        std::fprintf(out, "FAILED %s\n", failure.c_str());
    }
    std::fflush(out);
}

}  // namespace LumenfoldBench
