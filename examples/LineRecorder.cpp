/*
 * Turns one line of JSON into at most one event handed to LmAnalyticsLog. LineRecorder::record
 * parses the line into its member list, and a temporary Submission reads that list through
 * pointers, so the list must not change while it runs. The key names choose between a key-value
 * event and an action. A refusal found by the checks here comes back as false with a message,
 * while an exception passes through classifyFailure, which decides whether the line is rejected or
 * the exception leaves record. A unique_ptr holds the event until the library takes it.
 */
#include "LineRecorder.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser/error.hpp>

#include "SessionFacet.h"
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmKeyValueEvent.h"
#include "host/LmString.h"
#include "shown/LmShownText.h"

namespace Vantrel::Lumenfold::SampleHost {

namespace {

using Analytics::LmAnalyticsLog;
using ShownText::quotedText;

// The end of the stream's report of an allocation that failed while the echo
// printed ("<unspecified file>: write error").
constexpr const char* kWriteErrorSuffix = ": write error";

// A key-value event that tells when addUnencryptedAction submits it. Writing
// "UUID" is the last step the library takes before it submits the event, and
// none of its earlier steps can follow it, so the event belongs to the library
// once that write returns; before, a failure leaves it with the caller.
class OwnedKeyValueEvent final : public Logging::LmKeyValueEvent {
public:
    // Until the "UUID" write, *submitted is set by it; null disarms.
    void arm(bool* submitted) { mSubmitted = submitted; }

    void writeString(const std::wstring& key, const std::wstring& value) override {
        // The base class writes first: if it throws, the flag is still false and the event stays
        // with the caller.
        LmKeyValueEvent::writeString(key, value);
        if (mSubmitted != nullptr && key == L"UUID") {
            *mSubmitted = true;
            // The flag is a local of submitKeyValueEvent, and the event can outlive that call, so
            // the pointer is dropped after its single use.
            mSubmitted = nullptr;
        }
    }

private:
    bool* mSubmitted = nullptr;
};

Common::LmString hostText(const std::wstring& text) {
    return Common::LmString(text.c_str());
}

// The text may stand anywhere in the key, and case counts: "note_unencrypted" matches,
// "Unencrypted" does not.
bool isKeyValueKey(const std::wstring& key) {
    return key.find(L"unencrypted") != std::wstring::npos;
}

// Builds and submits the event of a parsed line; answers false with message
// set when the line is refused before anything is submitted.
class Submission {
public:
    explicit Submission(const std::vector<JsonMember>& members) : mMembers(members) {}

    bool run(std::string& message) {
        // Remembers the one matching key so that a second can be refused with both names in the
        // message. If it is still null after the loop, the line is treated as an action.
        const JsonMember* first = nullptr;
        for (const JsonMember& m : mMembers) {
            if (!isKeyValueKey(m.key)) {
                continue;
            }
            if (first != nullptr) {
                message = "more than one key contains \"unencrypted\" (" + quotedText(first->key) +
                          " and " + quotedText(m.key) +
                          "): the library anonymises only the first, so the others would be "
                          "recorded in clear";
                return false;
            }
            first = &m;
        }
        return first != nullptr ? submitKeyValueEvent(message) : submitAction(message);
    }

private:
    bool submitKeyValueEvent(std::string& message) {
        // Members are written in the order the parser listed them. An early return or an exception
        // in this loop deletes the half-filled event through the unique_ptr, before the library
        // has seen it.
        auto event = std::make_unique<OwnedKeyValueEvent>();
        for (const JsonMember& m : mMembers) {
            switch (m.value.kind) {
                case JsonValue::Kind::String:
                    event->writeString(m.key, m.value.text);
                    break;
                case JsonValue::Kind::Integer:
                    event->writeInt64(m.key, m.value.integer);
                    break;
                case JsonValue::Kind::Number:
                    event->writeDouble(m.key, m.value.number);
                    break;
                case JsonValue::Kind::Boolean:
                    event->writeBool(m.key, m.value.boolean);
                    break;
                case JsonValue::Kind::Null:
                    message = "the value of " + quotedText(m.key) +
                              " is null; a key-value event holds texts, numbers, true or false";
                    return false;
            }
        }
        // The library takes the event at the call, unless the call throws
        // before it submits it: then the event is still ours to delete.
        bool submitted = false;
        // Armed only after the line's own members are written. Otherwise an input key named "UUID"
        // would set the flag before the library had the event.
        event->arm(&submitted);
        try {
            LmAnalyticsLog::addUnencryptedAction(event.get());
        } catch (...) {
            // Once submitted, the event is the library's even though the call failed. Without the
            // release, the unique_ptr would delete it a second time during unwinding.
            if (submitted) {
                static_cast<void>(event.release());
            }
            throw;
        }
        static_cast<void>(event.release());
        return true;
    }

    bool submitAction(std::string& message) {
        // The order matters: index i here is index i in required, and the six texts are passed to
        // createAction in this same order.
        static const wchar_t* const kRequired[] = {L"origin_server",  L"context_identity",
                                                   L"status",         L"context_call",
                                                   L"source_service", L"api_category"};
        const JsonMember* required[6] = {};
        const JsonMember* duration = nullptr;
        const JsonMember* consumerSrc = nullptr;
        const JsonMember* scope = nullptr;
        const JsonMember* level = nullptr;
        const JsonMember* session = nullptr;
        // Sorts the members into named pointers and stops at the first unknown key or required
        // field that is not a text. The optional fields are only noted here; their values are
        // checked after the loop.
        for (const JsonMember& m : mMembers) {
            bool known = false;
            for (std::size_t i = 0; i < 6; ++i) {
                if (m.key == kRequired[i]) {
                    required[i] = &m;
                    known = true;
                }
            }
            if (known) {
                if (m.value.kind != JsonValue::Kind::String) {
                    message = quotedText(m.key) + " must be a text";
                    return false;
                }
            } else if (m.key == L"duration") {
                duration = &m;
            } else if (m.key == L"consumer_src") {
                consumerSrc = &m;
            } else if (m.key == L"api_scope") {
                scope = &m;
            } else if (m.key == L"api_level") {
                level = &m;
            } else if (m.key == L"session") {
                session = &m;
            } else {
                message = "unknown field " + quotedText(m.key) +
                          " (a key-value event needs a key that contains \"unencrypted\")";
                return false;
            }
        }
        // Reports the first gap in table order, so an object with no members is refused for
        // "origin_server". An unknown key is reported before a missing one, because the loop above
        // has already returned.
        for (std::size_t i = 0; i < 6; ++i) {
            if (required[i] == nullptr) {
                message = "missing field " + quotedText(kRequired[i]);
                return false;
            }
        }
        // An absent duration is accepted and never set; 0 passes and -1 is refused. The upper
        // limit in the message is the largest signed 64-bit value.
        if (duration != nullptr &&
            (duration->value.kind != JsonValue::Kind::Integer || duration->value.integer < 0)) {
            message =
                "\"duration\" must be a whole number of milliseconds from 0 to "
                "9223372036854775807";
            return false;
        }
        if (consumerSrc != nullptr && consumerSrc->value.kind != JsonValue::Kind::String) {
            message = "\"consumer_src\" must be a text";
            return false;
        }
        if (session != nullptr && session->value.kind != JsonValue::Kind::Integer) {
            message =
                "\"session\" must be a whole number from -9223372036854775808 to "
                "9223372036854775807";
            return false;
        }
        // Stands when the line has no "api_scope".
        Analytics::ApiScope apiScope = Analytics::ApiScopeF;
        if (scope != nullptr) {
            const std::wstring& t = scope->value.text;
            if (scope->value.kind != JsonValue::Kind::String ||
                (t != L"F" && t != L"B" && t != L"E")) {
                message = "\"api_scope\" must be \"F\", \"B\" or \"E\"";
                return false;
            }
            // The check above leaves only three texts, so the last branch can only mean "F".
            apiScope = t == L"B"   ? Analytics::ApiScopeB
                       : t == L"E" ? Analytics::ApiScopeE
                                   : Analytics::ApiScopeF;
        }
        // Same pattern as the scope: an absent field means primary, and the final branch below is
        // reached only for "primary".
        Analytics::ApiLevel apiLevel = Analytics::ApiLevelPrimary;
        if (level != nullptr) {
            const std::wstring& t = level->value.text;
            if (level->value.kind != JsonValue::Kind::String ||
                (t != L"primary" && t != L"internal" && t != L"status")) {
                message = "\"api_level\" must be \"primary\", \"internal\" or \"status\"";
                return false;
            }
            apiLevel = t == L"internal" ? Analytics::ApiLevelInternal
                       : t == L"status" ? Analytics::ApiLevelStatus
                                        : Analytics::ApiLevelPrimary;
        }
        // Built only after all the field checks have passed, so a refused line never creates an
        // action. Until the release at the end, an exception from a setter or from addFacet
        // deletes it here.
        std::unique_ptr<Analytics::LmAnalyticsBaseAction> action(LmAnalyticsLog::createAction(
            hostText(required[0]->value.text), hostText(required[1]->value.text),
            hostText(required[2]->value.text), hostText(required[3]->value.text),
            hostText(required[4]->value.text), hostText(required[5]->value.text)));
        if (duration != nullptr) {
            action->setDuration(duration->value.integer);
        }
        if (consumerSrc != nullptr) {
            action->setConsumerSrc(consumerSrc->value.text);
        }
        // Scope and level are set even when the line omits them, with the defaults chosen above.
        action->setApiScope(apiScope);
        action->setApiLevel(apiLevel);
        if (session != nullptr) {
            // addFacet deletes the facet itself when its list cannot grow.
            action->addFacet(new SessionFacet(session->value.integer));
        }
        // The library takes the action at the call, in every case.
        LmAnalyticsLog::addAction(action.release());
        return true;
    }

    const std::vector<JsonMember>& mMembers;
};

}  // namespace

// Allocates nothing, so it can be noexcept and still work after memory has run out: the casts are
// on pointers and the texts are only viewed.
FailureKind classifyFailure(const std::exception& failure) noexcept {
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) {
        return FailureKind::OutOfMemory;
    }
    // Must come before the ptree_error test: json_parser_error derives from ptree_error, so a
    // failed allocation in the echo would otherwise count as content and the run would go on.
    if (const auto* json =
            dynamic_cast<const boost::property_tree::json_parser::json_parser_error*>(&failure)) {
        // what() ends in the message; message() would copy it.
        const std::string_view what = json->what();
        const std::string_view suffix = kWriteErrorSuffix;
        // The size test keeps the subtraction from wrapping on a shorter text. For "<unspecified
        // file>: write error", 31 characters less the suffix's 13 gives 18, and the comparison
        // from there matches.
        const bool writeError =
            what.size() >= suffix.size() &&
            what.compare(what.size() - suffix.size(), suffix.size(), suffix) == 0;
        return writeError ? FailureKind::OutOfMemory : FailureKind::Content;
    }
    if (dynamic_cast<const boost::property_tree::ptree_error*>(&failure) != nullptr) {
        return FailureKind::Content;
    }
    return FailureKind::Other;
}

std::string failureMessage(const std::exception& failure) {
    // A file parser error keeps its bare message apart from what(), which puts the file name in
    // front. Other exceptions have only what().
    if (const auto* file = dynamic_cast<const boost::property_tree::file_parser_error*>(&failure)) {
        return file->message();
    }
    return failure.what();
}

LineOutcome LineRecorder::record(std::string_view line) {
    LineOutcome outcome;
    // An empty line finds no such character either, so it also returns the default outcome, Blank.
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
        return outcome;
    }
    // Set before any work, so that each early return below already says Rejected; only the last
    // step changes it to Recorded.
    outcome.kind = LineOutcome::Kind::Rejected;
    JsonLineError error;
    if (!parseJsonObjectLine(line, mMembers, error)) {
        outcome.column = error.column;
        outcome.message = std::move(error.message);
        return outcome;
    }
    try {
        // On false, the message has been filled in and column stays 0, since the line parsed and
        // the refusal concerns its fields.
        if (!Submission(mMembers).run(outcome.message)) {
            return outcome;
        }
    } catch (const std::exception& e) {
        // Rethrows the original exception for memory and other failures, so that the caller can
        // stop the run.
        if (classifyFailure(e) != FailureKind::Content) {
            throw;
        }
        outcome.message = failureMessage(e);
        return outcome;
    }
    outcome.kind = LineOutcome::Kind::Recorded;
    return outcome;
}

}  // namespace Vantrel::Lumenfold::SampleHost
