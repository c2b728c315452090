// For context only: the same thirteen-member record printed by two JSON
// libraries a host might choose instead. They give neither the property
// tree's exceptions nor its ordering and escaping rules, so these figures set
// no goal.
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"

#ifdef LUMENFOLD_BENCH_RAPIDJSON
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#endif
#ifdef LUMENFOLD_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace LumenfoldBench {

namespace {

[[maybe_unused]] std::string narrow(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) {
        out.push_back(static_cast<char>(c));  // the record's texts are ASCII
    }
    return out;
}

#ifdef LUMENFOLD_BENCH_RAPIDJSON
// Wide texts in and out, written by the streaming pretty writer (four spaces
// per level) into a reused buffer, and the text copied out.
void contextRapidJson(benchmark::State& state) {
    using Wide = rapidjson::UTF32<wchar_t>;
    const auto record = actionRecord();
    rapidjson::GenericStringBuffer<Wide> buffer;
    rapidjson::PrettyWriter<rapidjson::GenericStringBuffer<Wide>, Wide, Wide> writer(buffer);
    std::wstring text;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        buffer.Clear();
        writer.Reset(buffer);
        writer.StartObject();
        for (const auto& [key, value] : record) {
            writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
            writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
        }
        writer.EndObject();
        text.assign(buffer.GetString(), buffer.GetSize());
        text.push_back(L'\n');
        benchmark::DoNotOptimize(text.data());
    }
    reportAllocations(state, start);
}
#endif

#ifdef LUMENFOLD_BENCH_NLOHMANN
// UTF-8 texts in and out (the library has no wide strings): an ordered object
// built per record, then dumped with four spaces per level.
void contextNlohmann(benchmark::State& state) {
    std::vector<std::pair<std::string, std::string>> record;
    for (const auto& [key, value] : actionRecord()) {
        record.emplace_back(narrow(key), narrow(value));
    }
    std::string text;
    const std::uint64_t start = allocationCount();
    for (auto _ : state) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const auto& [key, value] : record) {
            object[key] = value;
        }
        text = object.dump(4);
        text.push_back('\n');
        benchmark::DoNotOptimize(text.data());
    }
    reportAllocations(state, start);
}
#endif

}  // namespace

void registerContextBenchmarks() {
#ifdef LUMENFOLD_BENCH_RAPIDJSON
    registerBenchmark("context/rapidjson", contextRapidJson);
#endif
#ifdef LUMENFOLD_BENCH_NLOHMANN
    registerBenchmark("context/nlohmann", contextNlohmann);
#endif
}

}  // namespace LumenfoldBench
