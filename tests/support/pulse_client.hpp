// tests/support/pulse_client.hpp: a PulseAudio client that makes real streams for a test.
//
// One threaded main loop and one context on the server PULSE_SERVER names (or `server`). Each
// stream is made with the properties the test gives (they win over the client's own), is fed
// nothing and reads nothing: the server sees an ordinary recorder or player, corked or not.
//
//   auto client = test::PulseClient::connect();
//   auto mic = client->record("null_mic", {{"application.process.binary", "zoom"}});
//   client->cork(mic, true);
//   client->remove(*mic);
//
// Every call blocks until the server has answered (at most 30 s; a failure then returns false or
// nothing). A client whose server went away answers false/nothing to everything. Drive it from
// one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mk::test {

using StreamProps = std::map<std::string, std::string>;

// A stream made here: capture streams (source outputs) and playback streams (sink inputs) are
// numbered apart by the server.
struct TestStream {
  bool capture = false;
  std::uint32_t index = 0;  // the server's index of the source output or sink input
};

class PulseClient {
 public:
  struct Impl;

  // Null when the connection cannot be made.
  static std::unique_ptr<PulseClient> connect(const std::string& server = {});
  ~PulseClient();
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  // A capture stream on `source` (a source output). Corked at creation when `corked`.
  std::optional<TestStream> record(const std::string& source, const StreamProps& props,
                                   bool corked = false);
  // A playback stream on `sink` (a sink input).
  std::optional<TestStream> play(const std::string& sink, const StreamProps& props,
                                 bool corked = false, bool muted = false);
  bool cork(const TestStream& stream, bool corked);
  // Disconnects the stream and waits until the server has removed it.
  bool remove(const TestStream& stream);

  // Removes keys from this client's own property list on the server (streams made afterwards
  // inherit what is left).
  bool remove_client_props(const std::vector<std::string>& keys);

  // Sets a sink input's volume (any sink input); `wait` false: queued without waiting for the
  // answer (a storm); `sync` then waits for every answer so far.
  bool set_sink_input_volume(std::uint32_t index, std::uint32_t volume, bool wait = true);
  bool sync();

  // Counts the sink input events the server sends this client from now on (what any subscriber
  // such as the call detector receives).
  bool count_sink_input_events();
  std::uint64_t sink_input_events() const;

  bool good() const;

 private:
  explicit PulseClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mk::test
