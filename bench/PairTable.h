// A console reporter that ends the run with a table of pairs: for each pair
// the median CPU time per iteration of both sides over their repetitions,
// their ratio against its goal, and both sides' allocations per iteration
// (the counter "allocs", when a benchmark reports it).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace LumenfoldBench {

struct Pair {
    const char* label;
    const char* numerator;  // benchmark names
    const char* denominator;
    double goal;  // the ratio's upper bound; 0: reported without a goal
};

class PairTable final : public benchmark::ConsoleReporter {
public:
    PairTable(const char* title, std::vector<Pair> pairs);

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

    // True when a benchmark failed its own check (SkipWithError).
    bool failed() const { return !mFailed.empty(); }

private:
    struct Sample {
        std::vector<double> cpuNs;
        double allocs = -1;
    };
    const char* mTitle;
    std::vector<Pair> mPairs;
    std::map<std::string, Sample> mSamples;
    std::vector<std::string> mFailed;
};

}  // namespace LumenfoldBench
