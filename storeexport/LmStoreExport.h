// The encodings of stored events that lumenfold-store exports and the
// uploader sends: JSON Lines, and the OTLP JSON encoding of an export-logs
// request. One encoder for both, so that an export and an upload of the same
// rows hold the same bytes. Internal to the project: not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/LmStoredEvent.h"
#include "store/LmStoredRow.h"

namespace Vantrel::Lumenfold::StoreExport {

// Appends the UTC time as ISO 8601 with microseconds and a Z
// ("2024-03-07T09:05:02.000120Z").
void appendUtcTime(std::int64_t micros, std::string& out);

// Appends one JSON line for a stored event: exactly what the sample host's
// JSON Lines logger writes for the event (jsonlines/LmJsonLinesRecord.h, the
// same encoder): {"type":"...","fields":{...}}.
void appendJsonLine(const Store::LmStoredEvent& event, std::string& out);

// Appends the same line with the row's id, logged time and store id first,
// for a reader that acknowledges what it took and names events across stores:
//   {"id":7,"logged_at":"2024-03-07T09:05:02.000120Z",
//    "store_id":"0123456789abcdef0123456789abcdef","type":"...","fields":{...}}
// An empty storeId (a store made by an earlier version that has none yet) is
// written as null; any other is written as appendJsonString writes it.
void appendJsonLineWithId(const Store::LmStoredEvent& event, std::string& out,
                          const std::string& storeId);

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
// droppedAttributesCount). Texts and keys are written as in the JSON Lines
// form (JsonLines::appendJsonKey for keys).
// With a storeId, each record also carries lumenfold.store_id (text, written
// as appendJsonString writes it) and lumenfold.event_id (integer) first, so
// that the pair names the event across stores.
void appendOtlpLine(const std::vector<Store::LmStoredEvent>& events, std::size_t begin,
                    std::size_t end, const char* version, std::string& out,
                    const std::string& storeId = std::string());

// Appends one JSON line for a refused row: its id, when it was logged and
// set aside (as appendUtcTime), the reason (its bytes read as UTF-8, an
// invalid byte as U+FFFD), then the event's members as appendJsonLine
// writes them: {"id":7,"logged_at":"...","refused_at":"...","reason":"...",
// "type":"...","fields":{...}}.
void appendRefusedLine(const Store::LmRefusedEvent& refused, std::string& out);

// Appends the tool's own bytes (a path, a message) as a quoted JSON string,
// read as UTF-8 as a refused row's reason is: always valid JSON, with every
// control character (C0, DEL, C1) escaped as \u00XX, so that a terminal
// showing it acts on none.
void appendJsonString(const std::string& bytes, std::string& out);

// Encodes rows as the store holds them (LmEventStoreReader::readPendingRows)
// exactly as the functions above encode the events the rows hold, byte for
// byte: a text kept as UTF-8 goes from the row to the JSON escaper as it is,
// only a text kept wide is decoded. Its scratch memory is kept from call to
// call, so that encoding allocates nothing per row or field once it has
// held the largest (the output string grows as strings do).
//
// Failure: std::bad_alloc only; on a throw, out may hold part of a line past
// its old end. Thread safety: one thread at a time.
class LmRowEncoder final {
public:
    LmRowEncoder();
    ~LmRowEncoder();
    LmRowEncoder(const LmRowEncoder&) = delete;
    LmRowEncoder& operator=(const LmRowEncoder&) = delete;

    // As appendJsonLine and appendJsonLineWithId.
    void appendJsonLine(const Store::LmStoredRow& row, std::string& out);
    void appendJsonLineWithId(const Store::LmStoredRow& row, std::string& out,
                              const std::string& storeId);
    // As appendOtlpLine.
    void appendOtlpLine(const std::vector<Store::LmStoredRow>& rows, std::size_t begin,
                        std::size_t end, const char* version, std::string& out,
                        const std::string& storeId = std::string());

    // How many rows took the decoding path (a key kept wide, or a key twice
    // in one row, which the JSON Lines form merges), since construction.
    std::uint64_t decodedRows() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// Appends the body of a JSON string (no quotes) for a text as a row keeps
// it, exactly as JsonLines::appendJsonText writes the same text decoded;
// wide is the scratch string a wide text is decoded into.
void appendStoredJsonText(const Store::LmStoredText& text, std::wstring& wide, std::string& out);

// The same for a key, exactly as JsonLines::appendJsonKey writes it decoded.
void appendStoredJsonKey(const Store::LmStoredText& key, std::wstring& wide, std::string& out);

}  // namespace Vantrel::Lumenfold::StoreExport
