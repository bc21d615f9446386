// Device ids offered to the page: PulseAudio snapshot and ALSA fallback mapping, the JSON form,
// and the system capture's source list.
#include "audio/devices.hpp"

#include <gtest/gtest.h>

#include "audio/system_capture.hpp"

namespace mk::audio {
namespace {

using api::models::DeviceInfo;
using api::models::DeviceTransport;
using platform::pulse_introspect::PaDeviceSnapshot;
using platform::pulse_introspect::PaSinkInfo;
using platform::pulse_introspect::PaSourceInfo;

// Transport Unknown and no sample rate, as the mappings tested here produce them.
DeviceInfo dev(std::string id, std::string name, bool is_default) {
  return DeviceInfo{.id = std::move(id),
                    .name = std::move(name),
                    .is_default = is_default,
                    .transport = DeviceTransport::Unknown,
                    .sample_rate = std::nullopt};
}

// Three sinks, one with an empty monitor name, and four sources. The number on a monitor source
// matches a sink's number, and the two microphones carry none. The defaults are hdmi and headset.
PaDeviceSnapshot laptop() {
  return PaDeviceSnapshot{.sinks = {{"speakers", "Built-in Speakers", "speakers.monitor", 0},
                                    {"hdmi", "HDMI Output", "hdmi.monitor", 3},
                                    {"odd", "Sink Without Monitor", "", 5}},
                          .sources = {{"speakers.monitor", "Monitor of Built-in Speakers", 0u},
                                      {"mic", "Built-in Microphone", std::nullopt},
                                      {"hdmi.monitor", "Monitor of HDMI Output", 3u},
                                      {"headset", "Headset Microphone", std::nullopt}},
                          .default_sink_name = "hdmi",
                          .default_source_name = "headset"};
}

TEST(DeviceListFromPa, MapsSinksToMonitorsAndKeepsRealSourcesAsMicrophones) {
  // Each sink that has a monitor becomes an output whose id is the monitor and whose name is the
  // sink's. Sink odd has no monitor, so it is left out. Monitor sources are not offered as
  // microphones.
  const auto list = devices::device_list_from_pa(laptop());
  EXPECT_EQ(list.system_outputs,
            (std::vector<DeviceInfo>{dev("speakers.monitor", "Built-in Speakers", false),
                                     dev("hdmi.monitor", "HDMI Output", true)}));
  EXPECT_EQ(list.microphones,
            (std::vector<DeviceInfo>{dev("mic", "Built-in Microphone", false),
                                     dev("headset", "Headset Microphone", true)}));
}

TEST(DeviceListFromPa, EdgeCases) {
  struct Row {
    const char* name;
    PaDeviceSnapshot snapshot;
    std::size_t outputs;
    std::size_t microphones;
    std::size_t defaults;
  };
  // Copies of the laptop snapshot with one default changed in each.
  auto no_defaults = laptop();
  no_defaults.default_sink_name.reset();
  no_defaults.default_source_name.reset();
  auto default_is_a_monitor = laptop();
  default_is_a_monitor.default_source_name = "speakers.monitor";
  auto default_sink_without_monitor = laptop();
  default_sink_without_monitor.default_sink_name = "odd";
  const Row rows[] = {
      {"no default reported: nothing marked", no_defaults, 2, 2, 0},
      // A monitor as the default source is not a microphone, so no microphone is the default.
      {"monitor as default source", default_is_a_monitor, 2, 2, 1},
      // The default output cannot be recorded from: it is not offered, nothing else is default.
      {"default sink without monitor", default_sink_without_monitor, 2, 2, 1},
      {"empty server", PaDeviceSnapshot{}, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto list = devices::device_list_from_pa(r.snapshot);
    EXPECT_EQ(list.system_outputs.size(), r.outputs);
    EXPECT_EQ(list.microphones.size(), r.microphones);
    std::size_t defaults = 0;
    // Counts default flags across both lists; each row allows at most one in total.
    for (const auto* l : {&list.system_outputs, &list.microphones}) {
      for (const auto& d : *l) {
        defaults += d.is_default;
        EXPECT_FALSE(d.id.empty()) << "an entry nothing can be captured from";
      }
    }
    EXPECT_EQ(defaults, r.defaults);
  }
}

TEST(DeviceListFromAlsa, OffersOnlyWhatACaptureCanOpen) {
  // Only the entry named default is offered. null, the hw:, sysdefault: and front: entries and the
  // tap entry are all dropped.
  const platform::alsa::AlsaDeviceList alsa{.devices = {{"null", true, true},
                                                        {"default", true, true},
                                                        {"hw:CARD=PCH,DEV=0", true, true},
                                                        {"Mirekoda-Tap-mic", true, false},
                                                        {"sysdefault:CARD=PCH", true, true},
                                                        {"front:CARD=PCH,DEV=0", false, true}},
                                            .default_input = "default",
                                            .default_output = "default"};
  const auto list = devices::device_list_from_alsa(alsa);
  // The default names make the one kept entry the default in both lists.
  EXPECT_EQ(list.microphones, (std::vector<DeviceInfo>{dev("default", "default", true)}));
  EXPECT_EQ(list.system_outputs, (std::vector<DeviceInfo>{dev("default", "default", true)}));

  const platform::alsa::AlsaDeviceList no_default{
      .devices = {{"default", true, false}, {"Mirekoda-Tap-default", true, true}},
      .default_input = "",
      .default_output = ""};
  // The entry's second flag is false, so it is offered as a microphone only. The tap entry is
  // dropped, and empty default names mark nothing as default.
  const auto l2 = devices::device_list_from_alsa(no_default);
  EXPECT_EQ(l2.microphones, (std::vector<DeviceInfo>{dev("default", "default", false)}));
  EXPECT_TRUE(l2.system_outputs.empty());
}

TEST(DeviceListJson, KeysInOrderAndNullSampleRate) {
  api::models::DeviceList list;
  list.microphones.push_back(dev("mic", "Mic \"1\"", true));
  auto with_rate = dev("x.monitor", "X", false);
  with_rate.sample_rate = 44100;
  with_rate.transport = DeviceTransport::Usb;
  list.system_outputs.push_back(with_rate);
  // Keys appear in field order rather than sorted, inner quotes are escaped, a missing sample rate
  // is null, and the transport is written as its lowercase name.
  EXPECT_EQ(api::models::device_list_json(list).dump(),
            R"({"microphones":[{"id":"mic","name":"Mic \"1\"","is_default":true,)"
            R"("transport":"unknown","sample_rate":null}],"system_outputs":[{"id":"x.monitor",)"
            R"("name":"X","is_default":false,"transport":"usb","sample_rate":44100}]})");
}

TEST(DeviceTransportName, EveryValue) {
  const std::pair<DeviceTransport, std::string_view> rows[] = {
      {DeviceTransport::Builtin, "builtin"},
      {DeviceTransport::Bluetooth, "bluetooth"},
      {DeviceTransport::BluetoothLe, "bluetoothle"},
      {DeviceTransport::Usb, "usb"},
      {DeviceTransport::Other, "other"},
      {DeviceTransport::Unknown, "unknown"}};
  // Each enum value maps to its own lowercase name.
  for (const auto& [t, name] : rows) EXPECT_EQ(api::models::device_transport_name(t), name);
}

TEST(MonitorSources, DefaultFirstThenMonitorsNamedAfterTheirSink) {
  auto snap = laptop();
  // A monitor whose sink is not in the snapshot keeps its own description.
  snap.sources.push_back({"ghost.monitor", "Monitor of Ghost", 42u});
  // Only monitors are listed: microphones are left out, and sink odd has none.
  const auto sources = monitor_sources(snap);
  // A fixed default-monitor entry comes first and is the only default. Each monitor follows in
  // snapshot order, named after its sink plus " (Monitor)", and all use 48000 Hz and 2 channels.
  const std::vector<AudioSource> expected{
      {"@DEFAULT_MONITOR@", "Default Output (Monitor)", 48000, 2, true},
      {"speakers.monitor", "Built-in Speakers (Monitor)", 48000, 2, false},
      {"hdmi.monitor", "HDMI Output (Monitor)", 48000, 2, false},
      {"ghost.monitor", "Monitor of Ghost (Monitor)", 48000, 2, false},
  };
  EXPECT_EQ(sources, expected);
}

}  // namespace
}  // namespace mk::audio
