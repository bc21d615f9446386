// The device list and the introspection against a private PulseAudio daemon.
#include "audio/devices.hpp"

#include "capture_fixture.hpp"

namespace mk::audio::testing {
namespace {

using api::models::DeviceInfo;
using api::models::DeviceTransport;
using DeviceListing = CaptureTest;

DeviceInfo dev(std::string id, std::string name, bool is_default) {
  return DeviceInfo{.id = std::move(id),
                    .name = std::move(name),
                    .is_default = is_default,
                    .transport = DeviceTransport::Unknown,
                    .sample_rate = std::nullopt};
}

TEST_F(DeviceListing, NamesAndDefaultsFromTheServer) {
  auto list = devices::list_devices();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->system_outputs,
            (std::vector<DeviceInfo>{dev("spk_a.monitor", "Test Speakers A", true),
                                     dev("spk_b.monitor", "Test Speakers B", false),
                                     dev("mic_feed.monitor", "Microphone feed", false)}));
  // Monitors are never microphones.
  EXPECT_EQ(list->microphones, (std::vector<DeviceInfo>{dev("test_mic", "Test Microphone", true)}));

  ASSERT_TRUE(pa_->set_default_sink("spk_b"));
  ASSERT_TRUE(pa_->set_default_source("spk_a.monitor"));
  list = devices::list_devices();
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(list->system_outputs[0].is_default);
  EXPECT_TRUE(list->system_outputs[1].is_default);
  // The default source is now a monitor: no microphone is marked default.
  ASSERT_EQ(list->microphones.size(), 1u);
  EXPECT_FALSE(list->microphones[0].is_default);
}

TEST_F(DeviceListing, SnapshotReportsMonitorRelations) {
  auto snap = platform::pulse_introspect::query_pa_devices(std::chrono::milliseconds(2000));
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  EXPECT_EQ(snap->default_sink_name, "spk_a");
  EXPECT_EQ(snap->default_source_name, "test_mic");
  ASSERT_EQ(snap->sinks.size(), 3u);
  for (const auto& src : snap->sources) {
    SCOPED_TRACE(src.name);
    if (src.name == "test_mic") {
      EXPECT_FALSE(src.monitor_of_sink);
      continue;
    }
    ASSERT_TRUE(src.monitor_of_sink);
    bool found = false;
    for (const auto& sink : snap->sinks) {
      if (sink.index == *src.monitor_of_sink) found = sink.monitor_source_name == src.name;
    }
    EXPECT_TRUE(found);
  }
}

// Without a server the list comes from ALSA, offering nothing a capture could not open.
TEST_F(DeviceListing, WithoutTheServerFallsBackToWhatCanBeOpened) {
  pa_->kill();
  auto list = devices::list_devices();
  EXPECT_TRUE(wait_log("PulseAudio device listing failed, using the ALSA list: PA introspect: "));
  if (!list.ok()) {
    EXPECT_TRUE(list.error().text().starts_with("Failed to list input devices: "));
    return;
  }
  for (const auto* l : {&list->microphones, &list->system_outputs}) {
    for (const auto& d : *l) EXPECT_EQ(d.id, "default");
  }
}

// A server that accepts the connection and then says nothing costs the time limit, no more.
TEST_F(DeviceListing, StalledServerEndsInTheTimeLimit) {
  pa_->pause();
  auto snap = platform::pulse_introspect::query_pa_devices(std::chrono::milliseconds(300));
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().text(), "PulseAudio operation timed out");
  auto list = devices::list_devices();  // falls back; must return
  if (list.ok()) {
    for (const auto& d : list->microphones) EXPECT_EQ(d.id, "default");
  }
  pa_->resume();
}

}  // namespace
}  // namespace mk::audio::testing
