// shell/plugins/updater.hpp: the application's self-update: check, download with progress,
// signature check, install.
//
// Page commands ("plugin:updater|..."), each answered when its work is done (the work runs on a
// thread of its own, never on the main thread):
//   check {timeout?: ms, target?: text}
//       -> null when there is no newer version, else
//          {rid, currentVersion, version, date, body, rawJson}
//     Asks the endpoints in order, each with {{target}} (default "linux"), {{arch}} ("x86_64")
//     and {{current_version}} filled in; the first one that answers decides. 204 No Content
//     means no update; 200 carries the manifest (see updater_package.hpp). An update is offered
//     only when its version is above the running one.
//   download {rid?: number, timeout?: ms} -> null
//     Downloads the package of the update `rid` (default: the one the last check found) into a
//     private file and checks its signature against the configured key. Progress goes to the
//     calling window as the event "updater://download-progress" with the payload
//     {rid, event: "Started", data: {contentLength: number|null}},
//     {rid, event: "Progress", data: {chunkLength}} (the chunks add up to the bytes received) and
//     {rid, event: "Finished"}. A package whose signature does not verify is deleted.
//   install {rid?: number} -> null
//     Stores the verified package of a finished download as an executable program in
//     "<data dir>/updates/<version>/" and makes it the program that `Application::restart`
//     starts. Nothing is ever made executable or started before its signature verified.
//   download_and_install {rid?: number, timeout?: ms} -> null: the two above in one go.
// Failures reject with a text: "... timed out ..." for a time-out, "network error: ..." when the
// server cannot be reached, "signature verification failed: ..." for the signature, the system's
// own text ("No space left on device", "Permission denied") for a failed write.
//
// Main thread for every hook; the work threads are joined when the plugin is destroyed.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "shell/plugin.hpp"

namespace mk::shell::plugins {

struct UpdaterOptions {
  // Update check addresses with the placeholders {{target}}, {{arch}}, {{current_version}};
  // https only.
  std::vector<std::string> endpoints;
  // The signature key in its configured form (Base64 of the two-line key text).
  std::string pubkey;
  std::string current_version;  // the running version, a semantic version
  std::string target = "linux";
  std::string arch = "x86_64";
  // Where downloads and installed updates are kept; empty: "updates" in the application's data
  // folder.
  std::filesystem::path updates_dir;
  // The time-outs used when the page names none.
  std::chrono::milliseconds check_timeout{30000};
  std::chrono::milliseconds download_timeout{300000};
  // Tests only: also accept plain http to 127.0.0.1, [::1] and localhost.
  bool allow_loopback_http = false;
};

// The name of the download progress event.
inline constexpr const char* kUpdaterProgressEvent = "updater://download-progress";

class Updater final : public Plugin {
 public:
  // Fails ("invalid updater settings: {}") when an endpoint is not https, the key is not of the
  // configured form or the current version is not a semantic version.
  static Result<std::unique_ptr<Updater>> create(UpdaterOptions options);
  // Cancels the transfers under way and waits for the work threads.
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  std::string_view name() const override { return "updater"; }
  bool handle(PluginCall& call) override;

 private:
  struct State;
  explicit Updater(std::shared_ptr<State> state);
  void start_work(std::string thread_name, std::function<void()> body);

  std::shared_ptr<State> state_;
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;  // main thread
};

}  // namespace mk::shell::plugins
