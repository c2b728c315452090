// The record the store writes through is reused from event to event and
// takes a record that repeats the previous one's keys without searching
// them. Whatever the sequence of records, each must hold exactly what a
// plain model holds: every key once, at its first place, with its last value.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "jsonlines/LmJsonLinesRecord.h"

namespace {

using Vantrel::Lumenfold::JsonLines::LmJsonLinesRecord;
using Writes = std::vector<std::pair<std::wstring, std::wstring>>;

// Builds the expected fields by a linear search per write, simple enough to serve as the reference
// for the record. Writing a=1, b=2, a=9, c=3 gives a=9, b=2, c=3: the second a changes the value
// in place and adds no entry.
Writes model(const Writes& writes) {
    Writes out;
    for (const auto& [key, value] : writes) {
        bool found = false;
        for (auto& held : out) {
            // The scan runs on after a match, which changes nothing more, since a key is appended
            // only when no entry holds it.
            if (held.first == key) {
                held.second = value;
                found = true;
            }
        }
        if (!found) {
            out.emplace_back(key, value);
        }
    }
    return out;
}

// The range is half open and the index ends both key and value: prefix k from 0 to 2 gives k0=v0
// and k1=v1.
Writes keys(const std::wstring& prefix, int from, int to, const std::wstring& value = L"v") {
    Writes out;
    for (int i = from; i < to; ++i) {
        out.emplace_back(prefix + std::to_wstring(i), value + std::to_wstring(i));
    }
    return out;
}

Writes join(Writes a, const Writes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The records go one after another into the same record object, so their order is part of the
// case.
struct Sequence {
    const char* name;
    std::vector<Writes> records;
};

std::vector<Sequence> sequences() {
    const Writes abc{{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}};
    const Writes many = keys(L"k", 0, 40);
    // In the last case the second record writes k0 to k19, j0 to j29, then k0 to k39 with w
    // values. It must hold 70 fields: k0 to k19 with their w values, the j keys, then k20 to k39.
    return {
        {"the same keys again and again", {abc, abc, abc}},
        {"a key written twice inside a repetition",
         {abc, {{L"a", L"1"}, {L"b", L"2"}, {L"a", L"9"}, {L"c", L"3"}}}},
        {"a repetition's next key written again at once",
         {abc, {{L"a", L"1"}, {L"a", L"2"}, {L"b", L"3"}}}},
        {"a shorter record, then one that goes on past it",
         {abc, {{L"a", L"1"}}, {{L"a", L"1"}, {L"b", L"2"}, {L"b", L"7"}, {L"c", L"3"}}}},
        {"a record of one key that departed, then that key twice",
         {{{L"a", L"1"}, {L"b", L"2"}}, {{L"b", L"1"}}, {{L"b", L"2"}, {L"b", L"3"}}}},
        {"the same keys in another order", {abc, {{L"c", L"1"}, {L"a", L"2"}, {L"b", L"3"}}, abc}},
        {"an empty record between", {abc, {}, abc}},
        {"many keys repeated, then one written again far in",
         {many, many, join(keys(L"k", 0, 30), join({{L"k3", L"again"}}, keys(L"k", 30, 40)))}},
        {"many keys repeated, then an earlier one after the last",
         {many, join(many, {{L"k0", L"last"}, {L"new", L"x"}, {L"k39", L"end"}}), many}},
        {"many keys repeated half way, then new keys and old ones",
         {many, join(keys(L"k", 0, 20), join(keys(L"j", 0, 30), keys(L"k", 0, 40, L"w")))}},
    };
}

TEST(RecordReuse, EveryRecordOfASequenceHoldsWhatItsWritesSay) {
    for (const Sequence& sequence : sequences()) {
        // One object serves the whole sequence, so state left by earlier records can show; a new
        // one per sequence keeps the cases independent.
        LmJsonLinesRecord record;
        for (std::size_t r = 0; r < sequence.records.size(); ++r) {
            record.clear();
            for (const auto& [key, value] : sequence.records[r]) {
                record.writeString(key, value);
            }
            const Writes expected = model(sequence.records[r]);
            Writes held;
            for (const auto& field : record.fields()) {
                held.emplace_back(field.key, field.text);
            }
            // Comparing the vectors checks count, order, keys and values together.
            EXPECT_EQ(held, expected) << sequence.name << ", record " << r;
        }
    }
}

TEST(RecordReuse, AFieldTakenForARepeatedKeyKeepsNoValueOfTheLastRecord) {
    LmJsonLinesRecord record;
    record.writeInt64(L"n", 5);
    record.writeString(L"t", L"old");
    record.clear();
    // The same keys return in the same order but with other kinds, so a leftover integer or text
    // would show.
    record.writeDouble(L"n", 1.5);
    record.writeBool(L"t", true);
    // Asserted, because the lines below index both fields.
    ASSERT_EQ(record.fields().size(), 2u);
    EXPECT_EQ(record.fields()[0].kind,
              Vantrel::Lumenfold::JsonLines::LmJsonLinesField::Kind::Double);
    // The 5 written before clear() must be gone even though a Double field does not use its
    // integer.
    EXPECT_EQ(record.fields()[0].integer, 0);
    EXPECT_EQ(record.fields()[1].kind, Vantrel::Lumenfold::JsonLines::LmJsonLinesField::Kind::Bool);
    EXPECT_TRUE(record.fields()[1].text.empty());
}

}  // namespace
