// The least work that prints an action's echo: the thirteen puts straight
// into a property tree, write_json into a reused stream, the text copied out.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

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

}  // namespace LumenfoldBench
