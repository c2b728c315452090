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

// Appends one JSON line for a stored event: exactly what the sample host's
// JSON Lines logger writes for the event (jsonlines/LmJsonLinesRecord.h, the
// same encoder): {"type":"...","fields":{...}}.
void appendJsonLine(const Store::LmStoredEvent& event, std::string& out);

// Appends the same line with the row's id and logged time first, for a
// reader that acknowledges what it took:
//   {"id":7,"logged_at":"2024-03-07T09:05:02.000120Z","type":"...","fields":{...}}
void appendJsonLineWithId(const Store::LmStoredEvent& event, std::string& out);

// Appends one line holding an OTLP JSON ExportLogsServiceRequest with one log
// record per event of events[begin, end), as schema/README.md maps a record
// onto the OpenTelemetry log data model: the resource's attributes
// telemetry.sdk.name "lumenfold", telemetry.sdk.language "cpp" and
// telemetry.sdk.version, the scope "lumenfold" with the version; per record
// timeUnixNano and observedTimeUnixNano (the logged time, a decimal text;
// "0", unknown, for a time before 1970 or after 2554),
// severityNumber 9 (INFO), eventName (the type name), no body, and one typed
// attribute per field (stringValue, intValue as a decimal text, doubleValue,
// boolValue; a double that is not finite an empty value; a field with the
// empty key, which OTLP does not allow, left out and counted in
// droppedAttributesCount). Texts are written as in the JSON Lines form.
void appendOtlpLine(const std::vector<Store::LmStoredEvent>& events, std::size_t begin,
                    std::size_t end, const char* version, std::string& out);

// Appends one JSON line for a refused row: its id, when it was logged and
// set aside (as appendUtcTime), the reason (its bytes read as UTF-8, an
// invalid byte as U+FFFD), then the event's members as appendJsonLine
// writes them: {"id":7,"logged_at":"...","refused_at":"...","reason":"...",
// "type":"...","fields":{...}}.
void appendRefusedLine(const Store::LmRefusedEvent& refused, std::string& out);

// Appends the tool's own bytes (a path, a message) as a quoted JSON string,
// read as UTF-8 as a refused row's reason is: always valid JSON.
void appendJsonString(const std::string& bytes, std::string& out);

}  // namespace Vantrel::Lumenfold::StoreTool
