/*
 * Builds the page's device list from a PulseAudio snapshot, or from ALSA's list when introspection
 * fails, and converts it to the JSON the page reads. Both converters create entries through one
 * helper. As a result, transport and sample rate are always Unknown and empty here; only the id,
 * the name and the default flag come from the source.
 */
#include "audio/devices.hpp"

#include "core/logging.hpp"

namespace mk::api::models {

std::string_view device_transport_name(DeviceTransport t) {
  switch (t) {
    case DeviceTransport::Builtin:
      return "builtin";
    case DeviceTransport::Bluetooth:
      return "bluetooth";
    case DeviceTransport::BluetoothLe:
      return "bluetoothle";
    case DeviceTransport::Usb:
      return "usb";
    case DeviceTransport::Other:
      return "other";
    // Invalid, Unknown and any value outside the enum all read as "unknown".
    default:
      return "unknown";
  }
}

nlohmann::ordered_json device_info_json(const DeviceInfo& d) {
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["is_default"] = d.is_default;
  j["transport"] = device_transport_name(d.transport);
  // A missing rate becomes JSON null rather than a missing key, so every object carries all five
  // keys.
  j["sample_rate"] = d.sample_rate ? nlohmann::ordered_json(*d.sample_rate) : nullptr;
  return j;
}

nlohmann::ordered_json device_list_json(const DeviceList& list) {
  auto array = [](const std::vector<DeviceInfo>& devices) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& d : devices) a.push_back(device_info_json(d));
    return a;
  };
  nlohmann::ordered_json j;
  j["microphones"] = array(list.microphones);
  j["system_outputs"] = array(list.system_outputs);
  return j;
}

}  // namespace mk::api::models

namespace mk::audio::devices {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::audio::devices";
constexpr std::chrono::milliseconds kIntrospectTimeout{2000};

using api::models::DeviceInfo;
using api::models::DeviceList;
using api::models::DeviceTransport;

DeviceInfo device(std::string id, std::string name, bool is_default) {
  return DeviceInfo{.id = std::move(id),
                    .name = std::move(name),
                    .is_default = is_default,
                    .transport = DeviceTransport::Unknown,
                    .sample_rate = std::nullopt};
}

bool is_default_name(const std::optional<std::string>& default_name, const std::string& name) {
  // When the source reports no default, no device is marked default.
  return default_name && *default_name == name;
}

}  // namespace

DeviceList device_list_from_pa(const platform::pulse_introspect::PaDeviceSnapshot& s) {
  DeviceList out;
  for (const auto& sink : s.sinks) {
    // Without a monitor there is nothing to record this output from.
    if (sink.monitor_source_name.empty()) continue;
    // The id is the monitor source, which is what the capture opens, while the default flag
    // compares the sink's own name with the default sink. For example, a default sink "out" with
    // monitor "out.monitor" gives id "out.monitor" with is_default true.
    out.system_outputs.push_back(device(sink.monitor_source_name, sink.description,
                                        is_default_name(s.default_sink_name, sink.name)));
  }
  for (const auto& src : s.sources) {
    // Monitor sources are skipped because they already appear above as system outputs.
    if (src.monitor_of_sink) continue;
    out.microphones.push_back(
        device(src.name, src.description, is_default_name(s.default_source_name, src.name)));
  }
  return out;
}

DeviceList device_list_from_alsa(const platform::alsa::AlsaDeviceList& alsa) {
  DeviceList out;
  for (const auto& d : alsa.devices) {
    if (d.name.starts_with(kOwnTapPrefix)) continue;
    // The captures open PulseAudio sources by name; of ALSA's names only "default" means
    // something to them (the server's default source or output).
    if (d.name != kAlsaDefaultName) continue;
    // A device with both directions appears in both lists, each entry with its own default flag.
    if (d.has_input)
      out.microphones.push_back(device(d.name, d.name, d.name == alsa.default_input));
    if (d.has_output) {
      out.system_outputs.push_back(device(d.name, d.name, d.name == alsa.default_output));
    }
  }
  return out;
}

Result<DeviceList> list_devices() {
  auto snapshot = platform::pulse_introspect::query_pa_devices(kIntrospectTimeout);
  if (snapshot.ok()) return device_list_from_pa(*snapshot);

  // The PulseAudio error is only logged; the caller sees an error only when the ALSA listing fails
  // as well.
  const AppError pa_error = AppError::audio("PA introspect: " + snapshot.error().text());
  MK_LOG_WARN(kLog, "PulseAudio device listing failed, using the ALSA list: {}", pa_error.text());
  auto alsa = platform::alsa::list_pcm_devices();
  if (!alsa.ok()) return AppError::audio("Failed to list input devices: " + alsa.error().text());
  return device_list_from_alsa(*alsa);
}

}  // namespace mk::audio::devices
