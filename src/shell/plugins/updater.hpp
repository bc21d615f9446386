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
//     Replaces the installed program with the verified package of a finished download, so that
//     every later start from its path (`Application::restart` included) runs the new version.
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
#include "update/updater.hpp"

namespace mk::shell::plugins {

struct UpdaterOptions {
  // What the update subsystem is given; its `user_agent` is filled in from the application's name
  // at the first call.
  update::Settings settings;
  // Where downloads are kept; empty: "updates" in the application's data folder.
  std::filesystem::path updates_dir;
  // The installed program that an install replaces; empty: this program.
  std::filesystem::path program;
  // The time-outs used when the page names none.
  std::chrono::milliseconds check_timeout{30000};
  std::chrono::milliseconds download_timeout{300000};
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
