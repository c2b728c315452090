// Runs every benchmark, then prints the table of ratios: for each pair the
// median CPU time per iteration of both sides over all repetitions, and the
// ratio of the two medians against its goal.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "BenchSupport.h"

namespace {

// One row of the ratio table. Both names must equal registered benchmark names exactly, since
// Finalize looks them up as text; a name without samples drops its row without a message.
struct Figure {
    const char* label;
    const char* numerator;
    const char* denominator;
    double goal;  // 0: reported for context, no goal
    // What is compared: CPU time, real time (waiting for the disk counts),
    // or allocations per iteration.
    enum Measure { Cpu, Wall, Allocations } measure = Cpu;
};

// A goal is the largest ratio that still passes, and a row that names no measure compares CPU
// time. The scaling rows divide two sizes of one benchmark: 100000 keys are 20 times 5000, so the
// goal of 60 allows each key to cost up to three times as much at the larger size.
const Figure kFigures[] = {
    {"echo: action repeated / floor", "echo/library", "echo/floor", 0.60},
    {"echo: action repeated, allocations / floor's", "echo/library", "echo/floor", 0.50,
     Figure::Allocations},
    {"echo: key-value, 5 keys, repeated / floor", "echo/kv5/library", "echo/kv5/floor", 0.70},
    {"echo: key-value, 50 keys, repeated / floor", "echo/kv50/library", "echo/kv50/floor", 0.70},
    {"echo: alternating kinds / floor", "echo/alternating/library", "echo/alternating/floor", 1.05},
    {"echo: one value of 100 characters / floor", "echo/value/100/library", "echo/value/100/floor",
     0},
    {"echo: one value of 10 000 characters / floor", "echo/value/10K/library",
     "echo/value/10K/floor", 0},
    {"echo: one value of 100 000 characters / floor", "echo/value/100K/library",
     "echo/value/100K/floor", 0},
    {"echo: one value of 1 MiB characters / floor", "echo/value/1M/library", "echo/value/1M/floor",
     1.50},
    {"echo: target reusing nodes / floor", "echo/target/reuse", "echo/floor", 0},
    {"echo: target clearing its tree / floor", "echo/target/literal", "echo/floor", 0},
    {"echo: log file (/dev/null) share of echo", "logfile/devnull", "echo/library", 0.10},
    {"echo: log file (disk file) share of echo", "logfile/disk", "echo/library", 0.10},
    {"echo: with log file (/dev/null) / floor", "echo/library+logfile", "echo/floor", 0},
    {"submit: addAction, echo off / logEvent", "submit/library", "submit/direct", 2.0},
    {"digest: 16 ASCII / reference", "digest/library/ascii/16", "digest/reference/ascii/16", 0},
    {"digest: 256 ASCII / reference", "digest/library/ascii/256", "digest/reference/ascii/256",
     1.05},
    {"digest: 4096 ASCII / reference", "digest/library/ascii/4096", "digest/reference/ascii/4096",
     1.05},
    {"digest: 16 astral / reference", "digest/library/astral/16", "digest/reference/astral/16", 0},
    {"digest: 256 astral / reference", "digest/library/astral/256", "digest/reference/astral/256",
     1.05},
    {"digest: 4096 astral / reference", "digest/library/astral/4096",
     "digest/reference/astral/4096", 1.05},
    {"createAction / floor", "create/library", "create/floor", 1.10},
    {"createAction / floor, date library's renderer", "create/library", "create/floor-boost", 0},
    {"addUnencryptedAction, echo off / parts", "unencrypted/library", "unencrypted/parts", 1.20},
    {"keyed pseudonym / FNV-1a, echo off", "pseudonym/keyed", "pseudonym/fnv", 1.10},
    {"line: 100000 keys / 5000 keys", "line/keys/100000", "line/keys/5000", 60},
    {"refusal: key of 100000 levels / 1000 levels", "refusal/depth/100000", "refusal/depth/1000",
     1.5},
    {"context: rapidjson / echo floor", "context/rapidjson", "echo/floor", 0},
    {"context: nlohmann::json / echo floor", "context/nlohmann", "echo/floor", 0},
#ifdef LUMENFOLD_BENCH_STORE
    {"store: logEvent, commit per 1000 / echo", "store/logEvent", "echo/library", 0.5},
    {"store: bare insert of the action / echo", "store/bare/action", "echo/library", 0},
    {"store: logEvent action / bare insert", "store/logEvent", "store/bare/action", 0},
    {"store: logEvent 1 key / bare insert", "store/logEvent/kv1", "store/bare/kv1", 1.2},
    {"store: logEvent 16 keys / bare insert", "store/logEvent/kv16", "store/bare/kv16", 1.2},
    {"store: logEvent 500 keys / bare insert", "store/logEvent/kv500", "store/bare/kv500", 1.2},
    {"store: flush FULL / bare commit (wall)", "store/flush", "store/bare-commit", 1.1,
     Figure::Wall},
    {"store: flush NORMAL / bare commit (wall)", "store/flush/normal", "store/bare-commit/normal",
     1.1, Figure::Wall},
    {"store: flush FULL / commit+1 counter (wall)", "store/flush", "store/bare-commit/counter", 0,
     Figure::Wall},
    {"store: flush NORMAL / commit+1 counter (wall)", "store/flush/normal",
     "store/bare-commit/counter/normal", 0, Figure::Wall},
    {"store: flush FULL / commit+counters (wall)", "store/flush", "store/bare-commit/counters", 0,
     Figure::Wall},
    {"store: flush NORMAL / commit+counters (wall)", "store/flush/normal",
     "store/bare-commit/counters/normal", 0, Figure::Wall},
    {"store: flush FULL / write+fsync (wall)", "store/flush", "store/fsync-floor", 0, Figure::Wall},
    {"store: logEvent+flush NORMAL / bare txn (wall)", "store/logEvent-flush",
     "store/bare/begin-insert-commit", 0, Figure::Wall},
    {"store: export 100000 rows / SQLite (wall)", "store/export", "store/export-floor", 0,
     Figure::Wall},
#endif
};

// Takes a copy because sorting reorders the values. At least one value is required; callers meet
// this because a Sample gets a value in both time vectors as soon as it is created. {4, 1, 3}
// gives 3, and {1, 2, 4, 10} gives (2 + 4) / 2 = 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Collects samples while the library reports its runs, then turns them into the table once, in
// Finalize. The table can pair benchmarks from different groups, so it has to wait until the last
// group is in.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: output into a file or a pipe stays plain.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) != 0 ? OO_Defaults : OO_Tabular) {}

    // Shows the aggregates alone when there are repetitions, and keeps every
    // repetition for the medians.
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            // With three repetitions the three single runs are held back and their mean, median
            // and similar lines are shown; without repetitions the single run is the only line
            // there is.
            if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1) {
                shown.push_back(run);
            }
        }
        // A group of repetitions that came without aggregates leaves nothing to print.
        if (!shown.empty()) {
            ConsoleReporter::ReportRuns(shown);
        }
        for (const Run& run : runs) {
            // Aggregates are derived from the same repetitions, so taking them as samples would
            // mix means and deviations into the medians.
            if (run.run_type != Run::RT_Iteration) {
                continue;
            }
            // The bare registered name, because the full run name gains suffixes such as the
            // iteration count when configure fixes one, and would then match no row.
            const std::string name = run.run_name.function_name;
            if (run.error_occurred) {
                // A failed repetition gives no sample, so its times cannot distort a median. Each
                // failed repetition adds its own entry.
                mFailed.push_back(name + ": " + run.error_message);
                continue;
            }
            // Keeps the divisions below from dividing by zero.
            if (run.iterations <= 0) {
                continue;
            }
            Sample& sample = mSamples[name];
            // The accumulated time is in seconds over all iterations: 0.5 s over 1000000
            // iterations is stored as 500 ns.
            sample.cpuNs.push_back(run.cpu_accumulated_time * 1e9 /
                                   static_cast<double>(run.iterations));
            sample.realNs.push_back(run.real_accumulated_time * 1e9 /
                                    static_cast<double>(run.iterations));
            // The library has already divided this counter by the iterations. The last
            // repetition's value replaces earlier ones, so unlike the times it is no median; a
            // benchmark without the counter stays at 0.
            const auto allocs = run.counters.find("allocs");
            if (allocs != run.counters.end()) {
                sample.allocs = allocs->second.value;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::FILE* out = stdout;
        std::fflush(out);
        std::fprintf(out,
                     "\nRatios of median CPU time per iteration, real time where marked (wall), "
                     "allocations per iteration where the figure says so (runs per side in "
                     "brackets)\n");
        std::fprintf(out, "%-46s %7s %7s %-4s %12s %12s %9s\n", "figure", "ratio", "goal", "met",
                     "median", "vs", "allocs");
        for (const Figure& f : kFigures) {
            const auto num = mSamples.find(f.numerator);
            const auto den = mSamples.find(f.denominator);
            // Happens when a filter left out one side or when all its repetitions failed.
            if (num == mSamples.end() || den == mSamples.end()) {
                continue;
            }
            // Applied to both sides, so that a ratio never mixes units: nanoseconds for the two
            // times, a plain count for allocations.
            const auto measured = [&f](const Sample& s) {
                switch (f.measure) {
                    case Figure::Wall:
                        return median(s.realNs);
                    case Figure::Allocations:
                        return s.allocs;
                    case Figure::Cpu:
                        break;
                }
                return median(s.cpuNs);
            };
            const double a = measured(num->second);
            const double b = measured(den->second);
            // A denominator of 0 gives infinity or NaN, neither of which compares as within a
            // goal, so such a row reads NO.
            const double ratio = a / b;
            char goal[16] = "-";
            const char* met = "-";
            if (f.goal > 0) {
                std::snprintf(goal, sizeof goal, "<=%.2f", f.goal);
                // Compares the unrounded ratio: 1.0504 against a goal of 1.05 prints as 1.050 and
                // still reads NO.
                met = ratio <= f.goal ? "yes" : "NO";
            }
            char allocs[32];
            // Printed for every row whatever its measure, numerator first.
            std::snprintf(allocs, sizeof allocs, "%.1f/%.1f", num->second.allocs,
                          den->second.allocs);
            // The bracketed counts are the repetitions that succeeded on each side, so unequal
            // numbers point to failures.
            std::fprintf(out, "%-46s %7.3f %7s %-4s %12.1f %12.1f %9s  [%zu/%zu]\n", f.label, ratio,
                         goal, met, a, b, allocs, num->second.cpuNs.size(),
                         den->second.cpuNs.size());
        }
        for (const std::string& failure : mFailed) {
            std::fprintf(out, "FAILED %s\n", failure.c_str());
        }
        std::fflush(out);
    }

    // Looks at failed repetitions alone; a missed goal does not change the exit status.
    bool failed() const { return !mFailed.empty(); }

private:
    // The two time vectors grow together, one value per successful repetition, in nanoseconds per
    // iteration.
    struct Sample {
        std::vector<double> cpuNs;
        std::vector<double> realNs;
        double allocs = 0;
    };
    // Filled across all calls of ReportRuns and read only in Finalize.
    std::map<std::string, Sample> mSamples;
    std::vector<std::string> mFailed;
};

}  // namespace

benchmark::internal::Benchmark* LumenfoldBench::configure(benchmark::internal::Benchmark* bench) {
    // Without the variable the library picks the iteration count itself.
    if (const char* iterations = std::getenv("LUMENFOLD_BENCH_ITERATIONS")) {
        bench->Iterations(std::atoll(iterations));
    }
    return bench;
}

// Exit status: 0 when every benchmark ran and passed its checks, 1 when one
// failed (listed as FAILED) or an argument is not known, 2 when the run's
// folder cannot be made.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever remains is unknown. Checked
    // before the run's folder is made, so this exit leaves nothing to remove.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (!LumenfoldBench::startRun("lumenfold_bench")) {
        return 2;
    }
    // These calls only register; nothing is timed until RunSpecifiedBenchmarks.
    LumenfoldBench::registerEchoBenchmarks();
    LumenfoldBench::registerSubmitBenchmarks();
    LumenfoldBench::registerDigestBenchmarks();
    LumenfoldBench::registerCreateBenchmarks();
    LumenfoldBench::registerUnencryptedBenchmarks();
    LumenfoldBench::registerContextBenchmarks();
    LumenfoldBench::registerScalingBenchmarks();
#ifdef LUMENFOLD_BENCH_STORE
    // Compiled under the same macro as the store rows of kFigures.
    LumenfoldBench::registerStoreBenchmarks();
#endif
    RatioReporter reporter;
    // Returns after the reporter's Finalize, so the table is out and failed() is settled.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Comes after the last benchmark, whose files live in this folder, and runs even when some
    // failed.
    LumenfoldBench::removeRunFolder();
    return reporter.failed() ? 1 : 0;
}
