// audio/devices.hpp: the microphones and system outputs the page can offer for recording.
//
// `list_devices` asks PulseAudio (at most 2000 ms) and, when that fails, falls back to ALSA's
// device list. Only devices a capture can actually open are listed: a sink without a monitor
// source has nothing to record from, and an ALSA name is not a PulseAudio source, so the fallback
// offers only ALSA's "default" device (which both captures map to the server's default).
//
//   MK_TRY(auto list, audio::devices::list_devices());
//   return api::models::device_list_json(list);
//
// Blocks the calling thread (a pool task, never the main thread) for at most about 2 s.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/platform/alsa.hpp"
#include "audio/platform/pulse_introspect.hpp"
#include "core/error.hpp"

namespace mk::api::models {

enum class DeviceTransport : std::uint8_t {
  Invalid = 0,
  Builtin,
  Bluetooth,
  BluetoothLe,
  Usb,
  Other,
  Unknown,
};

struct DeviceInfo {
  std::string id;
  std::string name;
  bool is_default = false;
  DeviceTransport transport = DeviceTransport::Unknown;
  std::optional<std::uint32_t> sample_rate;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct DeviceList {
  std::vector<DeviceInfo> microphones;
  std::vector<DeviceInfo> system_outputs;
};

// "builtin", "bluetooth", "bluetoothle", "usb", "other", "unknown".
std::string_view device_transport_name(DeviceTransport t);
// {"id", "name", "is_default", "transport", "sample_rate"} in this order; sample_rate may be null.
nlohmann::ordered_json device_info_json(const DeviceInfo& d);
// {"microphones": [...], "system_outputs": [...]}.
nlohmann::ordered_json device_list_json(const DeviceList& list);

}  // namespace mk::api::models

namespace mk::audio::devices {

// The name prefix of the system's own virtual devices, never offered.
inline constexpr std::string_view kOwnTapPrefix = "Mirekoda-Tap-";
// The ALSA device that a capture maps to the server's default.
inline constexpr std::string_view kAlsaDefaultName = "default";

// The page's device list. Errors only from the ALSA fallback: `AppError::audio` "Failed to list
// input devices: {}". Blocks at most about 2 s.
Result<api::models::DeviceList> list_devices();

// From a PulseAudio snapshot: outputs are the sinks that have a monitor (id = the monitor source,
// name = the sink's description), microphones the sources that monitor nothing.
api::models::DeviceList device_list_from_pa(const platform::pulse_introspect::PaDeviceSnapshot& s);

// From ALSA's list: only devices a capture can open (see the file comment), never our own taps.
api::models::DeviceList device_list_from_alsa(const platform::alsa::AlsaDeviceList& alsa);

}  // namespace mk::audio::devices
