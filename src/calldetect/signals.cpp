/*
 * Maps each prompt content to its kind name, the event that presents it and its JSON payload, and
 * to_json merges the kind and payload into one ordered object. Each function dispatches with
 * std::visit over an Overloaded set of lambdas, so kind_of and event_of need a lambda for every
 * PromptContent alternative.
 */
#include "calldetect/signals.hpp"

#include "core/overloaded.hpp"

namespace mk::calldetect {
std::string_view kind_of(const PromptContent& content) {
  return std::visit(
      Overloaded{
          [](const CallDetectedPayload&) { return std::string_view("call_detected"); },
          [](const CallEndedPayload&) { return std::string_view("call_ended"); },
          [](const RecordingLimitFinishedPayload&) {
            return std::string_view("recording_limit_finished");
          },
          [](const RecordingUnprotectedPayload&) {
            return std::string_view("recording_unprotected");
          },
      },
      content);
}

std::string_view event_of(const PromptContent& content) {
  return std::visit(
      Overloaded{
          [](const CallDetectedPayload&) { return std::string_view("calldetect://call-detected"); },
          [](const CallEndedPayload&) { return std::string_view("calldetect://call-ended"); },
          [](const RecordingLimitFinishedPayload&) {
            return std::string_view("calldetect://recording-limit-finished");
          },
          [](const RecordingUnprotectedPayload&) {
            return std::string_view("calldetect://recording-unprotected");
          },
      },
      content);
}

nlohmann::ordered_json payload_json(const PromptContent& content) {
  return std::visit(
      Overloaded{
          [](const RecordingUnprotectedPayload&) { return nlohmann::ordered_json::object(); },
          [](const auto& payload) { return json::write_record(payload); },
      },
      content);
}

nlohmann::ordered_json to_json(const PromptContent& content) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Set before the payload keys so that, in the ordered object, "kind" comes first.
  out["kind"] = std::string(kind_of(content));
  // Held in a variable: the loop must not walk the items of a destroyed temporary.
  const nlohmann::ordered_json payload = payload_json(content);
  // Copying key by key keeps the payload's own order after "kind", e.g.
  // {"kind":"call_ended","call_id":…,"recording_active":…}.
  for (const auto& [key, value] : payload.items()) out[key] = value;
  return out;
}

}  // namespace mk::calldetect
