// The least work that prints an action's echo: the thirteen puts straight
// into a property tree, write_json into a reused stream, the text copied out.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "logging/LmLoggableEvent.h"

namespace LumenfoldBench {

// A new action created from ActionTexts; the caller owns it.
Vantrel::Lumenfold::Logging::LmLoggableEvent* newAction();

// The thirteen values of one action, in write order; "duration" is also kept
// as the integer the action writes.
struct Record {
    explicit Record(const Vantrel::Lumenfold::Logging::LmLoggableEvent& event);
    std::wstring values[13];
    std::int64_t duration = 0;
};

// Prints the record as the echo does and copies the text into text.
void floorEcho(boost::property_tree::wptree& tree, std::wostringstream& stream, const Record& r,
               std::wstring& text);

// The keys and texts an event writes, in write order.
using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
Pairs pairsOf(const Vantrel::Lumenfold::Logging::LmLoggableEvent& event);

// The same floor for an event that writes texts only: clear, a put per key,
// write_json, the text copied out.
void floorEchoTexts(boost::property_tree::wptree& tree, std::wostringstream& stream,
                    const Pairs& pairs, std::wstring& text);

// A key-value event of n keys and short texts, shaped as a host's: the
// caller owns it.
Vantrel::Lumenfold::Logging::LmLoggableEvent* newKeyValueEvent(int n);

}  // namespace LumenfoldBench
