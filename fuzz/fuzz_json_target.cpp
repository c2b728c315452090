// The JSON log target driven by a byte string: records opened and closed,
// typed writes under keys and values over the whole code point range, records
// that repeat the last one with changes, keys around the depth limit, failing
// conversions and failing streams. Two targets take the same sequence: the
// one that reuses the previous record's nodes and the one that clears its
// tree at every record. After every step both must have thrown the same
// exception with the same text, or none, and hold the same tree after a
// failure; every printed record must be the same on both, the same as Boost's
// write_json prints the tree (characters and exception), and parse, strictly,
// to exactly the record of a model of the writes.
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <locale>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "FuzzSupport.h"
#include "logging/LmJsonLogTarget.h"
#include "support/FailingNumPut.h"

namespace {

using namespace LumenfoldFuzz;
using Vantrel::Lumenfold::Logging::LmJsonLogTarget;

const std::string kUnrepresentable =
    "ptree contains data that cannot be represented in JSON format";

// The 32-bit and 64-bit integer that cannot be converted under the global
// locale of this run (see LLVMFuzzerInitialize).
constexpr std::int64_t kUnconvertible = LumenfoldTest::FailingNumPut::kRefusedInteger;

struct Write {
    enum Kind : std::uint8_t { Int, Double, Text, Bool, Int64, WordPair, Extra };
    Kind kind = Text;
    std::wstring key;
    std::wstring text;
    std::uint64_t bits = 0;
};

// The outcome of one call: the exception's dynamic type and text, if any.
struct Outcome {
    bool threw = false;
    std::string type;
    std::string what;
    std::string message;  // of a json_parser_error
};

Outcome run(const std::function<void()>& call) {
    Outcome o;
    try {
        call();
    } catch (const boost::property_tree::json_parser::json_parser_error& e) {
        o = {true, typeid(e).name(), e.what(), e.message()};
    } catch (const std::exception& e) {
        o = {true, typeid(e).name(), e.what(), {}};
    }
    return o;
}

std::size_t segmentsOf(const std::wstring& key) {
    std::size_t segments = 1;
    for (const wchar_t c : key) {
        segments += c == L'.' ? 1 : 0;
    }
    return segments;
}

class Harness {
public:
    void begin(const std::wstring& name) {
        same(run([&] { mReused.beginRecord(name); }), run([&] { mLiteral.beginRecord(name); }));
        mModel.clear();
        mUncheckedValues = false;
        mRecord.clear();
    }

    void write(const Write& w) {
        const Outcome a = run([&] { apply(mReused, w); });
        const Outcome b = run([&] { apply(mLiteral, w); });
        same(a, b);
        if (mRecord.size() < 512) {
            mRecord.push_back(w);
        }
        if (w.kind == Write::WordPair || w.kind == Write::Extra) {
            check(!a.threw, "writeWordPair or extraOperation threw");
            return;
        }
        if (segmentsOf(w.key) > LmJsonLogTarget::kMaxKeySegments) {
            check(a.threw && a.what.rfind("key has more than 64 segments (", 0) == 0,
                  "a key past the depth limit was not refused: " + a.what);
            sameTrees();
            return;
        }
        const bool unconvertible =
            (w.kind == Write::Int || w.kind == Write::Int64) && integer(w) == kUnconvertible;
        if (unconvertible) {
            check(a.threw &&
                      a.type ==
                          typeid(boost::wrapexcept<boost::property_tree::ptree_bad_data>).name(),
                  "a failing conversion did not raise ptree_bad_data");
            mModel.touch(w.key);
            sameTrees();
            return;
        }
        check(!a.threw, "a write threw: " + a.what);
        mModel.put(w.key, text(w));
        if (w.kind == Write::Double) {
            double v;
            std::memcpy(&v, &w.bits, sizeof v);
            mUncheckedValues = mUncheckedValues || !std::isfinite(v);
        }
    }

    // Ends the record on both; with failStream, on streams in a failed state.
    void end(bool failStream) {
        mReusedOut.str(std::wstring());
        mLiteralOut.str(std::wstring());
        if (failStream) {
            mReusedOut.setstate(std::ios::badbit);
            mLiteralOut.setstate(std::ios::badbit);
        }
        const Outcome a = run([&] { mReused.endRecord(std::wstring()); });
        const Outcome b = run([&] { mLiteral.endRecord(std::wstring()); });
        same(a, b);
        check(mReusedOut.str() == mLiteralOut.str(), "the two targets printed different texts");
        sameTrees();
        sameAsBoost(a, failStream);
        mLast = mRecord;
        if (a.threw) {
            const bool representable = mModel.representable();
            check(a.message == (representable ? "write error" : kUnrepresentable),
                  "unexpected writer error: " + a.what);
            check(representable || mReusedOut.str().empty(), "a refused record printed something");
            mReusedOut.clear();
            mLiteralOut.clear();
            return;
        }
        check(!failStream, "a failed stream did not fail the record");
        check(mModel.representable(), "an unrepresentable record was printed");
        if (mUncheckedValues) {
            // Not-a-number and infinite doubles have texts of the platform's
            // own; the record must still parse.
            Oracle::Json parsed;
            std::string error;
            check(Oracle::parseEchoText(mReusedOut.str(), parsed, error),
                  "the record does not parse: " + error);
            return;
        }
        checkRecord(mReusedOut.str(), mModel);
    }

    // The writes of the last record that ended.
    const std::vector<Write>& last() const { return mLast; }

private:
    static std::int64_t integer(const Write& w) {
        return w.kind == Write::Int ? static_cast<std::int32_t>(w.bits)
                                    : static_cast<std::int64_t>(w.bits);
    }

    static std::wstring text(const Write& w) {
        switch (w.kind) {
            case Write::Int:
            case Write::Int64:
                return std::to_wstring(integer(w));
            case Write::Double: {
                double v;
                std::memcpy(&v, &w.bits, sizeof v);
                return doubleText(v);
            }
            case Write::Bool:
                return (w.bits & 1) != 0 ? L"true" : L"false";
            default:
                return w.text;
        }
    }

    static void apply(LmJsonLogTarget& target, const Write& w) {
        switch (w.kind) {
            case Write::Int:
                target.writeInt(w.key, static_cast<std::int32_t>(w.bits));
                break;
            case Write::Double: {
                double v;
                std::memcpy(&v, &w.bits, sizeof v);
                target.writeDouble(w.key, v);
                break;
            }
            case Write::Text:
                target.writeString(w.key, w.text);
                break;
            case Write::Bool:
                target.writeBool(w.key, (w.bits & 1) != 0);
                break;
            case Write::Int64:
                target.writeInt64(w.key, static_cast<std::int64_t>(w.bits));
                break;
            case Write::WordPair:
                target.writeWordPair(w.key, static_cast<std::uintptr_t>(w.bits), 0);
                break;
            case Write::Extra:
                target.extraOperation();
                break;
        }
    }

    static void same(const Outcome& a, const Outcome& b) {
        check(a.threw == b.threw && a.type == b.type && a.what == b.what,
              "the two targets differ: '" + a.type + ": " + a.what + "' against '" + b.type + ": " +
                  b.what + "'");
    }

    // The target's print of its tree against write_json's, on a stream in the
    // same state.
    void sameAsBoost(const Outcome& printed, bool failStream) {
        std::wostringstream out;
        if (failStream) {
            out.setstate(std::ios::badbit);
        }
        const Outcome written =
            run([&] { boost::property_tree::write_json(out, mReused.tree(), true); });
        check(printed.threw == written.threw && printed.type == written.type &&
                  printed.what == written.what,
              "the target and write_json differ: '" + printed.type + ": " + printed.what +
                  "' against '" + written.type + ": " + written.what + "'");
        check(mReusedOut.str() == out.str(), "the target and write_json printed different texts");
    }

    void sameTrees() {
        check(mReused.tree() == mLiteral.tree(), "the two targets hold different trees");
    }

    std::wostringstream mReusedOut;
    std::wostringstream mLiteralOut;
    LmJsonLogTarget mReused{mReusedOut};
    LmJsonLogTarget mLiteral{mLiteralOut, LmJsonLogTarget::NodeReuse::None};
    RecordModel mModel;
    bool mUncheckedValues = false;
    std::vector<Write> mRecord;
    std::vector<Write> mLast;
};

// A key of 60 to 69 segments, around the depth limit.
std::wstring deepKey(Input& in) {
    const int segments = 60 + in.byte() % 10;
    std::wstring key = L"d";
    for (int i = 1; i < segments; ++i) {
        key += in.flag() ? L".d" : L".";
    }
    return key;
}

Write typedWrite(Input& in, std::uint8_t op) {
    Write w;
    switch (op) {
        case 1:
            w.kind = Write::Int;
            w.key = in.key();
            w.bits = in.flag() ? kUnconvertible : in.u32();
            break;
        case 2:
            w.kind = Write::Double;
            w.key = in.key();
            w.bits = in.u64();
            break;
        case 3:
        case 9:
            w.kind = Write::Text;
            w.key = in.key();
            w.text = in.text(op == 3 ? 12 : 64);
            break;
        case 4:
            w.kind = Write::Bool;
            w.key = in.key();
            w.bits = in.byte();
            break;
        case 5:
            w.kind = Write::Int64;
            w.key = in.key();
            w.bits = in.flag() ? kUnconvertible : in.u64();
            break;
        case 6:
            w.kind = Write::WordPair;
            w.key = in.key();
            w.bits = in.u32();
            break;
        case 7:
            w.kind = Write::Extra;
            break;
        default:
            w.kind = Write::Text;
            w.key = deepKey(in);
            w.text = L"deep";
            break;
    }
    return w;
}

// The last record again, each write kept with a new value (mostly), given
// another type, dropped, or followed by a new write.
void replay(Harness& h, Input& in) {
    const std::vector<Write> last = h.last();
    h.begin(std::wstring());
    for (const Write& previous : last) {
        Write w = previous;
        const std::uint8_t how = in.byte() % 16;
        if (how == 13) {
            continue;
        }
        if (how == 14 && (w.kind == Write::Text || w.kind == Write::Int64)) {
            w.kind = w.kind == Write::Text ? Write::Int64 : Write::Text;
        }
        if (w.kind == Write::Text) {
            w.text = in.text(12);
        } else if (how < 12) {
            w.bits = how < 2 ? kUnconvertible : in.u64();
        }
        h.write(w);
        if (how == 15) {
            h.write(typedWrite(in, 1 + in.byte() % 9));
        }
    }
    h.end(false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::locale::global(
        std::locale(std::locale::classic(), new LumenfoldTest::FailingNumPut(false)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Harness h;
    int operations = 0;
    while (!in.empty() && ++operations < 256) {
        const std::uint8_t op = in.byte() % 14;
        switch (op) {
            case 0:
                h.begin(in.text(4));
                break;
            case 8:
                h.end(false);
                break;
            case 11:
            case 12:
                replay(h, in);
                break;
            case 13:
                h.end(true);
                break;
            default:
                h.write(typedWrite(in, op));
                break;
        }
    }
    h.end(false);
    return 0;
}
