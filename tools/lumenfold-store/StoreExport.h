// The export formats of lumenfold-store: JSON Lines, and the OTLP JSON
// encoding of an export-logs request. Internal to the tool (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/LmStoredEvent.h"

namespace Vantrel::Lumenfold::StoreTool {

// Appends the UTC time as ISO 8601 with microseconds and a Z
// ("2024-03-07T09:05:02.000120Z").
void appendUtcTime(std::int64_t micros, std::string& out);

// Appends one JSON line for a stored event: its row id and logged time, then
// exactly what the sample host's JSON Lines logger writes for the event
// (jsonlines/LmJsonLinesRecord.h, the same encoder):
//   {"id":7,"logged_at":"2024-03-07T09:05:02.000120Z","type":"...","fields":{...}}
void appendJsonLine(const Store::LmStoredEvent& event, std::string& out);

// Appends one line holding an OTLP JSON ExportLogsServiceRequest with one log
// record per event of events[begin, end): resource and scope name
// "lumenfold-analytics" and the version; per record timeUnixNano and
// observedTimeUnixNano (the logged time, a decimal text), eventName (the
// type name) and one typed attribute per field (stringValue, intValue as a
// decimal text, doubleValue, boolValue; a field with the empty key, which
// OTLP does not allow, is left out and counted in droppedAttributesCount).
// Texts are written as in the JSON Lines form.
void appendOtlpLine(const std::vector<Store::LmStoredEvent>& events, std::size_t begin,
                    std::size_t end, const char* version, std::string& out);

}  // namespace Vantrel::Lumenfold::StoreTool
