// tests/support/pulse_daemon.hpp: a private PulseAudio daemon for integration tests.
//
// Starts `pulseaudio` on a private runtime folder with a unix socket that only this test uses,
// loads null sinks (their monitors are the "system outputs") and a virtual microphone (a remap
// source over the monitor of a feed sink), and points this process's PulseAudio clients at it
// through PULSE_SERVER (autospawn off). Sound is played in with `paplay` from generated WAVs.
//
//   auto pa = test::PulseDaemon::start();            // null when pulseaudio cannot run
//   if (!pa) GTEST_SKIP() << test::PulseDaemon::last_error();
//   pa->play_into("spk_a", test::write_sine_wav(dir / "a.wav", 440, 0.5, 3.0));
//   pa->set_default_sink("spk_b");
//   pa->kill();                                        // SIGKILL, as a crash would
//   pa->restart();                                     // the same socket and devices again
//
// One daemon per fixture; the destructor stops it (and any player still running). Not
// thread-safe: drive it from the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mk::test {

// A sink the daemon creates: its name and its description ("<name>.monitor" is its monitor).
struct NullSink {
  std::string name;
  std::string description;
};

struct PulseDaemonOptions {
  std::vector<NullSink> sinks = {{"spk_a", "Test Speakers A"}, {"spk_b", "Test Speakers B"}};
  std::string default_sink = "spk_a";
  // The virtual microphone: a source named `mic_source` that hears what is played into the sink
  // `mic_feed_sink`. Empty `mic_source`: none.
  std::string mic_source = "test_mic";
  std::string mic_description = "Test Microphone";
  std::string mic_feed_sink = "mic_feed";
  // The rate of every sink and of the microphone; 0: the server's own default (44100 Hz), which
  // it may switch when a stream asks for another while the sink is idle.
  int rate_hz = 48000;
};

class PulseDaemon {
 public:
  // Starts the daemon and waits (at most 10 s) until it answers. Null on failure, with the
  // reason in `last_error()`. Sets PULSE_SERVER and PULSE_CLIENTCONFIG for this process.
  static std::unique_ptr<PulseDaemon> start(PulseDaemonOptions options = {});
  static const std::string& last_error();

  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // "unix:<socket>", what PULSE_SERVER holds.
  const std::string& server() const { return server_; }
  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  const PulseDaemonOptions& options() const { return options_; }

  // Runs `pactl` with these arguments against the daemon; true on exit status 0.
  bool pactl(const std::vector<std::string>& args) const;
  bool set_default_sink(const std::string& sink) const;
  bool set_default_source(const std::string& source) const;

  // Starts `paplay` of `wav` into `sink` in the background; returns its pid (-1 on failure).
  // `latency_ms` 0: the player's own buffer (2 s); else that little, as a call's player has.
  pid_t play_into(const std::string& sink, const std::filesystem::path& wav, int latency_ms = 0);
  // Plays into the virtual microphone's feed sink.
  pid_t play_into_mic(const std::filesystem::path& wav, int latency_ms = 0) {
    return play_into(options_.mic_feed_sink, wav, latency_ms);
  }
  // Starts `argv` (a client of this daemon) in the background with its output sent to `out`;
  // returns its pid (-1 on failure). `stop_player` ends it.
  pid_t run_client(const std::vector<std::string>& argv, const std::filesystem::path& out);
  // Starts `pacat` recording from `source` (into /dev/null) as a program that names itself
  // `program` (binary and application name): a call's microphone as the sound server sees it.
  // Returns its pid (-1 on failure); `stop_player` ends it.
  pid_t record_as(const std::string& source, const std::string& program);
  // Stops the player `pid` started here and sets it to -1; -1 is ignored.
  void stop_player(pid_t& pid);
  // Stops every player started here.
  void stop_players();

  // SIGSTOP / SIGCONT: a daemon that stops answering without closing its sockets.
  void pause();
  void resume();
  // SIGKILL, then reaps it.
  void kill();
  // After `kill`: starts the daemon again with the same socket, sinks and sources, and waits (at
  // most 10 s) until it answers. False on failure (the reason in `last_error()`) or when it runs.
  // Players died with the old daemon; start new ones.
  bool restart();
  bool alive() const { return pid_ > 0; }

  // The daemon's log, for a failure message.
  std::string log_text() const;

 private:
  PulseDaemon() = default;
  bool launch();
  void stop();

  PulseDaemonOptions options_;
  std::filesystem::path dir_;
  std::string server_;
  pid_t pid_ = -1;
  bool paused_ = false;
  std::vector<pid_t> players_;
};

// Writes a 16-bit PCM WAV of `frames` values of `value(i)` (-1..1, clipped beyond) at `rate_hz`,
// each copied to `channels` equal channels; values are made as they are written. Returns `path`.
std::filesystem::path write_wav(const std::filesystem::path& path, std::size_t frames,
                                const std::function<double(std::size_t)>& value,
                                int rate_hz = 48000, int channels = 2);

// Writes a 16-bit PCM WAV of a sine: `freq_hz`, peak `amplitude` (0..1), `seconds` long, at
// `rate_hz` with `channels` equal channels. Returns `path`.
std::filesystem::path write_sine_wav(const std::filesystem::path& path, double freq_hz,
                                     double amplitude, double seconds, int rate_hz = 48000,
                                     int channels = 2);

// A fresh folder under the system's temporary folder, named after `prefix`.
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace mk::test
