// api/models/record_text.hpp: the plain text of a speech and of a report, for the readers that
// present a transcript or a report as text of their own (the assistant tools). The page gets the
// records' JSON instead.
#pragma once

#include <optional>
#include <string>

#include "core/json_any.hpp"

namespace mk::api::models {

// A speech's `text` as plain text: a string as it is; of an array of words, the fourth element of
// every item that is an array of at least four elements with a string there, joined by single
// spaces (other items passed over). Then every run of Unicode white space becomes one space and
// none is left at either end. Any other kind of value gives "".
std::string speech_plain_text(const json::AnyValue& text);

// A report's `output_payload` as text: a string as it is; of an object, the first string under
// "content", "markdown", "text", "html", "body" or "output", in that order; any other object or
// value as its compact JSON text; no payload as "".
std::string report_text(const std::optional<json::AnyValue>& payload);

}  // namespace mk::api::models
