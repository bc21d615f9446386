/*
 * Pins the exact JSON text of each recorder event payload and checks how emit delivers events.
 * emit sends each payload under its event's name, does nothing when the sink pointer is null, and
 * keeps an exception thrown by the sink from reaching its caller.
 */
#include "audio/events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "unit/audio/fake_host.hpp"

namespace mk::audio::recorder {
namespace {

TEST(RecorderEvents, PayloadsAsExactJson) {
  struct Row {
    const char* name;
    nlohmann::ordered_json json;
    const char* text;
  };
  // ordered_json keeps keys in the order they were set, so each text pins the key order as well as
  // the values. Floats print in their shortest exact form, non-finite levels and empty optionals
  // print as null, and a uint64_t keeps all its digits.
  const Row rows[] = {
      {"level", to_json(AudioLevelPayload{0.25f, 0.0f}), R"({"mic":0.25,"system":0.0})"},
      {"level in the shortest float form", to_json(AudioLevelPayload{0.1f, 0.70710677f}),
       R"({"mic":0.1,"system":0.70710677})"},
      {"level not finite", to_json(AudioLevelPayload{std::nanf(""), INFINITY}),
       R"({"mic":null,"system":null})"},
      {"progress", to_json(RecordingProgressPayload{1500, 36000}),
       R"({"elapsed_ms":1500,"file_size_bytes":36000})"},
      {"progress beyond 32 bits",
       to_json(RecordingProgressPayload{std::numeric_limits<std::uint64_t>::max(), 5000000000}),
       R"({"elapsed_ms":18446744073709551615,"file_size_bytes":5000000000})"},
      {"loop warning keeps remaining_minutes as null",
       to_json(RecordingWarningPayload{"r1", "file_size", "File size approaching 1.5 GB limit",
                                       std::nullopt}),
       R"({"id":"r1","kind":"file_size","message":"File size approaching 1.5 GB limit","remaining_minutes":null})"},
      {"disk warning", to_json(RecordingWarningPayload{"r1", "disk_space", "Low disk space", 12}),
       R"({"id":"r1","kind":"disk_space","message":"Low disk space","remaining_minutes":12})"},
      {"countdown", to_json(CountdownPayload{"r1", 1800000, "plan", true}),
       R"({"id":"r1","limit_ms":1800000,"reason":"plan","upgrade_available":true})"},
      {"countdown cleared", to_json(CountdownClearedPayload{"r1"}), R"({"id":"r1"})"},
      {"device lost", to_json(RecordingDeviceLostPayload{"system", true}),
       R"({"kind":"system","lost":true})"},
      {"stopped by the loop", to_json(RecordingStoppedPayload{"r1", "user", {}, {}}),
       R"({"id":"r1","reason":"user","error":null,"draft_id":null})"},
      {"stopped by the watchdog",
       to_json(RecordingStoppedPayload{"r1", "processing_failed", "boom", "d9"}),
       R"({"id":"r1","reason":"processing_failed","error":"boom","draft_id":"d9"})"},
      {"mic blocked", to_json(RecordingMicBlockedPayload{true, "Failed to open PA mic source: x"}),
       R"({"blocked":true,"details":"Failed to open PA mic source: x"})"},
      {"mic blocked without details", to_json(RecordingMicBlockedPayload{true, std::nullopt}),
       R"({"blocked":true,"details":null})"},
      {"text escaped", to_json(CountdownClearedPayload{"a\"b\n"}), R"({"id":"a\"b\n"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // dump() with no indent gives compact text with no spaces, which is the form each row expects.
    EXPECT_EQ(r.json.dump(), r.text);
  }
}

TEST(RecorderEvents, EmitUsesTheEventName) {
  testing::FakeHost host;
  emit(host, RecordingDeviceLostPayload{"mic", false});
  emit(host, AudioLevelPayload{});
  // The null-pointer overload is called directly; it must neither crash nor reach the host.
  emit(static_cast<EventSink*>(nullptr), AudioLevelPayload{});  // no sink: nothing
  const auto evs = host.events();
  // Only the two calls with a real host are recorded, in the order they were made.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].name, "recording-device-lost");
  EXPECT_EQ(evs[1].name, "audio-level");
}

TEST(RecorderEvents, AFailingSinkNeverThrowsIntoTheRecorder) {
  struct Throwing : EventSink {
    // A sink that throws on every event, standing for a window that is already gone.
    void emit(std::string_view, const nlohmann::ordered_json&) override {
      throw std::runtime_error("window gone");
    }
  } sink;
  // emit catches the sink's exception, so an event never stops the recorder.
  EXPECT_NO_THROW(emit(sink, CountdownClearedPayload{"r1"}));
}

}  // namespace
}  // namespace mk::audio::recorder
