// The JSON log target driven by a byte string: records opened and closed,
// typed writes under keys and values over the whole code point range. Each
// printed record must parse, strictly, to exactly the record of a model of
// the writes; the only error allowed is the documented refusal of a record
// that JSON cannot represent, and only when the model says so.
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser/error.hpp>

#include "FuzzSupport.h"
#include "logging/LmJsonLogTarget.h"

namespace {

using namespace LumenfoldFuzz;
using Vantrel::Lumenfold::Logging::LmJsonLogTarget;

const std::string kUnrepresentable =
    "ptree contains data that cannot be represented in JSON format";

void endAndCheck(LmJsonLogTarget& target, std::wostringstream& stream, const RecordModel& model,
                 bool uncheckedValues) {
    stream.str(std::wstring());
    try {
        target.endRecord(std::wstring());
    } catch (const boost::property_tree::json_parser::json_parser_error& e) {
        check(e.message() == kUnrepresentable, "unexpected writer error: " + e.message());
        check(!model.representable(), "a representable record was refused");
        check(stream.str().empty(), "a refused record printed something");
        return;
    }
    check(model.representable(), "an unrepresentable record was printed");
    if (uncheckedValues) {
        // Not-a-number and infinite doubles have texts of the platform's own;
        // the record must still parse.
        Oracle::Json parsed;
        std::string error;
        check(Oracle::parseEchoText(stream.str(), parsed, error),
              "the record does not parse: " + error);
        return;
    }
    checkRecord(stream.str(), model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    std::wostringstream stream;
    LmJsonLogTarget target(stream);
    RecordModel model;
    bool uncheckedValues = false;
    int operations = 0;
    while (!in.empty() && ++operations < 256) {
        const std::uint8_t op = in.byte() % 10;
        switch (op) {
            case 0:
                target.beginRecord(in.text(4));
                model.clear();
                uncheckedValues = false;
                break;
            case 1: {
                const std::wstring key = in.key();
                const auto v = static_cast<std::int32_t>(in.u32());
                target.writeInt(key, v);
                model.put(key, std::to_wstring(v));
                break;
            }
            case 2: {
                const std::wstring key = in.key();
                const std::uint64_t bits = in.u64();
                double v;
                std::memcpy(&v, &bits, sizeof v);
                target.writeDouble(key, v);
                uncheckedValues = uncheckedValues || !std::isfinite(v);
                model.put(key, doubleText(v));
                break;
            }
            case 3:
            case 9: {
                const std::wstring key = in.key();
                const std::wstring v = in.text(op == 3 ? 12 : 64);
                target.writeString(key, v);
                model.put(key, v);
                break;
            }
            case 4: {
                const std::wstring key = in.key();
                const bool v = in.flag();
                target.writeBool(key, v);
                model.put(key, v ? L"true" : L"false");
                break;
            }
            case 5: {
                const std::wstring key = in.key();
                const auto v = static_cast<std::int64_t>(in.u64());
                target.writeInt64(key, v);
                model.put(key, std::to_wstring(v));
                break;
            }
            case 6:
                target.writeWordPair(in.key(), in.u32(), in.u32());
                break;
            case 7:
                target.extraOperation();
                break;
            default:
                endAndCheck(target, stream, model, uncheckedValues);
                break;
        }
    }
    endAndCheck(target, stream, model, uncheckedValues);
    return 0;
}
