#include "audio/events.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json.hpp"

namespace mk::audio::recorder {

MK_RECORD(RecordingProgressPayload, MK_FIELD(elapsed_ms), MK_FIELD(file_size_bytes))
MK_RECORD(RecordingWarningPayload, MK_FIELD(id), MK_FIELD(kind), MK_FIELD(message),
          MK_FIELD(remaining_minutes))
MK_RECORD(CountdownPayload, MK_FIELD(id), MK_FIELD(limit_ms), MK_FIELD(reason),
          MK_FIELD(upgrade_available))
MK_RECORD(CountdownClearedPayload, MK_FIELD(id))
MK_RECORD(RecordingDeviceLostPayload, MK_FIELD(kind), MK_FIELD(lost))
MK_RECORD(RecordingStoppedPayload, MK_FIELD(id), MK_FIELD(reason), MK_FIELD(error),
          MK_FIELD(draft_id))
MK_RECORD(RecordingMicBlockedPayload, MK_FIELD(blocked), MK_FIELD(details))

nlohmann::ordered_json f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest text that reads back as this float, read as a double: the writer then prints
  // that same short text instead of the float's exact binary value (0.1f, not 0.10000000149...).
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

nlohmann::ordered_json to_json(const AudioLevelPayload& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mic"] = f32_json(p.mic);
  out["system"] = f32_json(p.system);
  return out;
}

nlohmann::ordered_json to_json(const RecordingProgressPayload& p) { return json::write_record(p); }
nlohmann::ordered_json to_json(const RecordingWarningPayload& p) { return json::write_record(p); }
nlohmann::ordered_json to_json(const CountdownPayload& p) { return json::write_record(p); }
nlohmann::ordered_json to_json(const CountdownClearedPayload& p) { return json::write_record(p); }
nlohmann::ordered_json to_json(const RecordingDeviceLostPayload& p) {
  return json::write_record(p);
}
nlohmann::ordered_json to_json(const RecordingStoppedPayload& p) { return json::write_record(p); }
nlohmann::ordered_json to_json(const RecordingMicBlockedPayload& p) {
  return json::write_record(p);
}

namespace detail {
void emit_json(EventSink& sink, std::string_view event,
               const nlohmann::ordered_json& payload) noexcept {
  try {
    sink.emit(event, payload);
  } catch (...) {
    // An event that cannot be delivered is dropped; the recording goes on.
  }
}
}  // namespace detail

}  // namespace mk::audio::recorder
