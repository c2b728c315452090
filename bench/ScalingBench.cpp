// How two costs grow with their input, each as the ratio of a large input's
// time to a small one's: a line of the sample host with 100,000 keys against
// one with 5,000 (parsed, its members collected as the logger's record
// collects them, encoded; linear work takes 20 times as long), and the
// refusal of a key of 100,000 levels against one of 1,000 (the JSON target
// reads a key only up to the first separator past its limit, so both take the
// same time). The suite counts the same work in comparisons, allocations and
// pages read; here it is timed.
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>

#include "BenchSupport.h"
#include "JsonLine.h"
#include "jsonlines/LmJsonLinesRecord.h"
#include "logging/LmJsonLogTarget.h"
#include "tests/support/ScalingInputs.h"

namespace LumenfoldBench {

namespace {

using LF::SampleHost::JsonMember;
using LF::SampleHost::JsonValue;
using LumenfoldScaling::deepKey;
using LumenfoldScaling::lineOfKeys;

// The line's path through the sample host, without the file: answers the
// encoded line's length, or 0 when the line was refused.
std::size_t recordLine(const std::string& line) {
    std::vector<JsonMember> members;
    LF::SampleHost::JsonLineError error;
    if (!LF::SampleHost::parseJsonObjectLine(line, members, error)) {
        return 0;
    }
    LF::JsonLines::LmJsonLinesRecord record;
    for (const JsonMember& m : members) {
        if (m.value.kind == JsonValue::Kind::Integer) {
            record.writeInt64(m.key, m.value.integer);
        } else {
            record.writeString(m.key, m.value.text);
        }
    }
    std::string out;
    LF::JsonLines::appendJsonLine(L"KeyValueEvent", record.fields(), out);
    return out.size();
}

void lineOfManyKeys(benchmark::State& state, int keys) {
    const std::string line = lineOfKeys(keys);
    const std::size_t expected =
        line.size() + std::string("{\"type\":\"KeyValueEvent\",\"fields\":}\n").size();
    if (recordLine(line) != expected) {
        state.SkipWithError("the line was not recorded as it was read");
        return;
    }
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        std::size_t written = recordLine(line);
        benchmark::DoNotOptimize(written);
    }
    reportAllocations(state, start);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(line.size()));
}

bool refused(LF::Logging::LmJsonLogTarget& target, const std::wstring& key) {
    try {
        target.writeString(key, L"v");
    } catch (const boost::property_tree::ptree_bad_path&) {
        return true;
    }
    return false;
}

void refusalOfADeepKey(benchmark::State& state, std::size_t segments) {
    const std::wstring key = deepKey(segments);
    std::wostringstream out;
    LF::Logging::LmJsonLogTarget target(out);
    target.beginRecord(L"");
    target.writeString(L"kept", L"1");
    if (!refused(target, key)) {
        state.SkipWithError("the key was not refused");
        return;
    }
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        bool wasRefused = refused(target, key);
        benchmark::DoNotOptimize(wasRefused);
    }
    reportAllocations(state, start);
}

}  // namespace

void registerScalingBenchmarks() {
    for (const int keys : {5000, 100000}) {
        configure(benchmark::RegisterBenchmark(("line/keys/" + std::to_string(keys)).c_str(),
                                               lineOfManyKeys, keys));
    }
    for (const std::size_t segments : {1000, 100000}) {
        configure(benchmark::RegisterBenchmark(
            ("refusal/depth/" + std::to_string(segments)).c_str(), refusalOfADeepKey, segments));
    }
}

}  // namespace LumenfoldBench
