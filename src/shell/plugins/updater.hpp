// shell/plugins/updater.hpp: the page commands of the application's self-update: check,
// download with progress, install. A thin adapter: mk::update (update/updater.hpp) does the work,
// this plugin runs it off the main thread and answers the page.
//
// Page commands ("plugin:updater|..."), each answered when its work is done (the work runs on a
// thread of its own, never on the main thread):
//   check {timeout?: ms, target?: text}
//       -> null when there is no newer version, else
//          {rid, currentVersion, version, date, body, rawJson}
//   download {rid?: number, timeout?: ms} -> null
//     Downloads the package of the update `rid` (default: the one the last check found) and
//     checks its signature. Progress goes to the calling window as the event
//     "updater://download-progress" with the payload
//     {rid, event: "Started", data: {contentLength: number|null}},
//     {rid, event: "Progress", data: {chunkLength}} (the chunks add up to the bytes received) and
//     {rid, event: "Finished"}. A package whose signature does not verify is deleted.
//   install {rid?: number} -> null
//     Stores the verified package of a finished download as an executable program in
//     "<data dir>/updates/<version>/" and makes it the program that `Application::restart`
//     starts.
//   download_and_install {rid?: number, timeout?: ms} -> null: the two above in one go.
// Failures reject with the texts of mk::update.
//
// Main thread for every hook; the work threads are joined when the plugin is destroyed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "shell/plugin.hpp"

namespace mk::update {
class Updater;
}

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
  // Fails as update::Updater::create does ("invalid updater settings: {}").
  static Result<std::unique_ptr<Updater>> create(UpdaterOptions options);
  // Cancels the transfers under way and waits for the work threads.
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  std::string_view name() const override { return "updater"; }
  bool handle(PluginCall& call) override;

 private:
  Updater(UpdaterOptions options, std::shared_ptr<update::Updater> core);
  void start_work(std::string thread_name, std::function<void()> body);

  const UpdaterOptions options_;
  std::shared_ptr<update::Updater> core_;
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;  // main thread
};

}  // namespace mk::shell::plugins
