// audio/platform/pulse_introspect.hpp: one short-lived look at PulseAudio's sinks and sources.
//
// Each call makes its own (non-threaded) main loop and context on the calling thread, asks for
// the server information, the sinks and the sources, and disconnects. Every main-loop iteration
// is bounded by the call's deadline, so a server that accepts the connection and then stops
// answering costs at most the time limit.
//
//   auto snap = platform::pulse_introspect::query_pa_devices(std::chrono::milliseconds(2000));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace mk::audio::platform::pulse_introspect {

// The client name of the introspection connection.
inline constexpr const char* kIntrospectClientName = "mirekoda-introspect";

struct PaSinkInfo {
  std::string name;
  std::string description;
  std::string monitor_source_name;  // empty when the sink has none
  std::uint32_t index = 0;
};

struct PaSourceInfo {
  std::string name;
  std::string description;
  std::optional<std::uint32_t> monitor_of_sink;  // the sink this source monitors
};

struct PaDeviceSnapshot {
  std::vector<PaSinkInfo> sinks;      // the server's order
  std::vector<PaSourceInfo> sources;  // the server's order
  std::optional<std::string> default_sink_name;
  std::optional<std::string> default_source_name;
};

// Blocks the calling thread at most `timeout` (plus the time to tear the connection down, which
// never waits for the server). Errors are `AppError::audio` with the failure text:
// "Failed to create PulseAudio mainloop", "Failed to create PulseAudio context",
// "Failed to connect PulseAudio context: {}", "PulseAudio context failed to connect: {}",
// "PulseAudio operation timed out", "PulseAudio mainloop quit unexpectedly",
// "PulseAudio mainloop iterate error: {}".
Result<PaDeviceSnapshot> query_pa_devices(std::chrono::milliseconds timeout);

}  // namespace mk::audio::platform::pulse_introspect
