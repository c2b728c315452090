/*
 * Builds sample events and prints their texts as JSON through a plain property tree, as the
 * baseline for the echo. An event is first written into a capturing sink, and the captured keys
 * and texts are what the floor functions later put into the tree, so writing the event is no part
 * of a floor's cost. The tree, the stream and the output string belong to the caller and can be
 * reused from call to call. Each floor therefore empties the tree and the stream before it prints.
 */
#include "EchoFloor.h"

#include <memory>

#include <boost/property_tree/json_parser.hpp>

#include "BenchSupport.h"
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmKeyValueEvent.h"

namespace LumenfoldBench {

namespace pt = boost::property_tree;
using LF::Analytics::LmAnalyticsLog;
using LF::Logging::LmLoggableEvent;

namespace {

// The order must match the order in which an action writes its values, because values[i] is stored
// by position and printed under kKeys[i]. It is also the order of the printed text, since the tree
// keeps its keys as they were first put.
const std::wstring kKeys[13] = {
    L"start_time",   L"version",          L"origin_server",   L"duration",     L"status",
    L"context_call", L"context_identity", L"source_service",  L"consumer_src", L"api_category",
    L"api_scope",    L"api_level",        L"facets_included",
};

// A dot in a key separates levels, so "a.b" would print as an object b inside an object a.
pt::wptree::path_type path(const std::wstring& key) {
    return pt::wptree::path_type(key, L'.');
}

}  // namespace

LmLoggableEvent* newAction() {
    static const ActionTexts texts;
    return LmAnalyticsLog::createAction(texts.originServer, texts.contextIdentity, texts.status,
                                        texts.contextCall, texts.sourceService, texts.apiCategory);
}

// The thirteen values of one action, in write order; "duration" is written as
// an integer, as the action writes it.
Record::Record(const LmLoggableEvent& event) {
    CapturingSink sink;
    event.write(sink);
    // Bounded on both sides: pairs past the thirteenth are ignored, and missing ones leave their
    // texts empty.
    for (std::size_t i = 0; i < 13 && i < sink.mPairs.size(); ++i) {
        values[i] = sink.mPairs[i].second;
    }
    // Throws if the fourth value does not begin with a number, which includes an empty one.
    duration = std::stoll(values[3]);
}

// The floor: the thirteen puts straight into a tree, write_json into a reused
// stream, and the text copied out.
void floorEcho(pt::wptree& tree, std::wostringstream& stream, const Record& r, std::wstring& text) {
    // Needed when one tree serves different records in turn: keys of the previous record that this
    // one lacks would otherwise be printed again.
    tree.clear();
    tree.put(path(kKeys[0]), r.values[0]);
    tree.put(path(kKeys[1]), r.values[1]);
    tree.put(path(kKeys[2]), r.values[2]);
    // Puts the integer, not its captured text, so that the floor pays for turning the number into
    // text on each call.
    tree.put(path(kKeys[3]), r.duration);
    tree.put(path(kKeys[4]), r.values[4]);
    tree.put(path(kKeys[5]), r.values[5]);
    tree.put(path(kKeys[6]), r.values[6]);
    tree.put(path(kKeys[7]), r.values[7]);
    tree.put(path(kKeys[8]), r.values[8]);
    tree.put(path(kKeys[9]), r.values[9]);
    tree.put(path(kKeys[10]), r.values[10]);
    tree.put(path(kKeys[11]), r.values[11]);
    tree.put(path(kKeys[12]), r.values[12]);
    // Without this the new text would be added to or mixed with the previous one, and the copy
    // below would hold more than one record.
    stream.str(std::wstring());
    pt::write_json(stream, tree, true);
    text = stream.str();
}

Pairs pairsOf(const LmLoggableEvent& event) {
    CapturingSink sink;
    event.write(sink);
    return sink.mPairs;
}

void floorEchoTexts(pt::wptree& tree, std::wostringstream& stream, const Pairs& pairs,
                    std::wstring& text) {
    tree.clear();
    for (const auto& [key, value] : pairs) {
        // A repeated key does not add a second entry: the later value replaces the earlier one and
        // keeps its place.
        tree.put(path(key), value);
    }
    stream.str(std::wstring());
    pt::write_json(stream, tree, true);
    text = stream.str();
}

// Names repeat every five keys, so above five each gets its index as a suffix; otherwise later
// keys would overwrite earlier ones in the floor's tree. With n = 50, i = 7 gives the key
// attempt_7 and the text value-1259. With n = 5 the names stay bare.
LmLoggableEvent* newKeyValueEvent(int n) {
    static const wchar_t* const kNames[] = {L"event", L"method", L"attempt", L"platform",
                                            L"paired"};
    auto* event = new LF::Logging::LmKeyValueEvent;
    LF::IO::LmKeyValueSink& sink = *event;
    for (int i = 0; i < n; ++i) {
        std::wstring key = kNames[i % 5];
        if (n > 5) {
            key += L"_" + std::to_wstring(i);
        }
        sink.writeString(key, L"value-" + std::to_wstring(1000 + 37 * i));
    }
    return static_cast<LmLoggableEvent*>(event);
}

std::vector<std::pair<std::wstring, std::wstring>> actionRecord() {
    std::unique_ptr<LmLoggableEvent> event(newAction());
    CapturingSink sink;
    event->write(sink);
    return sink.mPairs;
}

// Takes the text from the floor, so it needs no logger and no log file to be set up.
std::wstring actionEchoText() {
    std::unique_ptr<LmLoggableEvent> event(newAction());
    const Record record(*event);
    pt::wptree tree;
    std::wostringstream stream;
    std::wstring text;
    floorEcho(tree, stream, record, text);
    return text;
}

}  // namespace LumenfoldBench
