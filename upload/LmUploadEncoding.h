// The bodies the uploader sends. Internal to the uploader (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/LmStoredEvent.h"

namespace Vantrel::Lumenfold::Upload {

// One ClickHouse JSONEachRow object (and its line feed) for a stored event,
// in the layout of schema/clickhouse-events.sql:
//   store_id, event_id, event_date ("YYYY-MM-DD", UTC), logged_at (Unix
//   seconds as text, for a DateTime('UTC')), logged_at_micros, type,
//   fields (the text of the event's "fields" object exactly as its JSON
//   Lines line has it), field_keys (as JsonLines::appendJsonKey writes
//   them) and field_values (the fields in order,
//   each value as text: a text itself, numbers in their JSON form, a double
//   that is not finite empty, true/false).
// Throws std::bad_alloc only.
void appendClickHouseRow(const std::string& storeId, const Store::LmStoredEvent& event,
                         std::string& out);

// Appends text (UTF-8, as the JSON Lines encoder writes it) as a JSON string.
void appendJsonString(const std::string& text, std::string& out);

// The "fields" object of an event's JSON Lines line, exactly.
std::string jsonLinesFields(const Store::LmStoredEvent& event);

// True for a ClickHouse table name the uploader will put into its INSERT:
// a name or database.name of letters, digits and underscores, not starting
// with a digit.
bool isSafeTableName(const std::string& name);

// A receiver's answer with every value of headers ("Name: value") replaced by
// "***", so that a receiver or a proxy that echoes the request's headers
// shows no token through the uploader's messages or a refused row's reason:
// the whole value, its part after the first space ("Bearer TOKEN"), and a
// start of either that the answer ends in (an answer cut short). Throws
// std::bad_alloc only.
std::string withoutHeaderValues(std::string text, const std::vector<std::string>& headers);

}  // namespace Vantrel::Lumenfold::Upload
