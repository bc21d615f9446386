// update/updater.hpp: the application's self-update: the update check, the download of a package
// with progress, its signature check, and the install.
//
//   auto updater = update::Updater::create({.endpoints = {...}, .pubkey = key,
//                                           .current_version = "0.13.0"});
//   auto offer = (*updater)->check("linux", 30s);               // blocks
//   if (offer.ok() && offer.value()) {
//     MK_TRY(auto rid, (*updater)->claim(offer.value()->rid));
//     Status s = (*updater)->download(rid, dir, 300s, on_progress);
//     ...
//     (*updater)->release(rid);
//   }
//
// The check asks the endpoints in order, each with {{target}}, {{arch}} and {{current_version}}
// filled in; the first one that answers decides. 204 No Content means no update; 200 carries the
// manifest (update/package.hpp). An update is offered only when its version is above the running
// one. Requests go through the HTTP client of api/http, follow at most five redirects, and only
// ever to addresses `is_allowed_url` accepts.
//
// A download goes into a private file (0600) in the updates folder and is kept only when its
// signature verifies. An install checks the signature again on the very bytes that become the
// program and replaces the installed program with them: a temporary file beside it, written,
// made executable, synced and renamed over it, so that the next start from the same path (the
// launcher, start at login, a restart) runs the new version, with the tools beside it. A running
// process keeps its old file. A crash before the rename leaves the old program whole; a folder
// that cannot be written changes nothing. Nothing is ever made executable before its signature
// verified.
//
// Failures are Internal errors with a text: "the update request timed out: ..." for a time-out,
// "network error: ..." when the server cannot be reached, "signature verification failed: ..."
// for the signature; a failed write is the system's IO error ("No space left on device").
//
// `check`, `download` and `install` block (never on the main thread); any number of threads may
// call them at once. `cancel` (any thread) stops the transfers under way.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace mk::api {
class HttpPool;
}

namespace mk::update {

struct Settings {
  // Update check addresses with the placeholders {{target}}, {{arch}}, {{current_version}};
  // https only.
  std::vector<std::string> endpoints;
  // The signature key in its configured form (Base64 of the two-line key text).
  std::string pubkey;
  std::string current_version;  // the running version, a semantic version
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string user_agent;  // sent with every request when not empty
  // Tests only: also accept plain http to 127.0.0.1, [::1] and localhost.
  bool allow_loopback_http = false;
  // Tests only: the certificate authorities (a PEM file) the updater's own client trusts instead
  // of the system's.
  std::string ca_file;
};

// An update that a check found.
struct Offer {
  std::int64_t rid = 0;  // names it for download and install
  std::string version;
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  nlohmann::json raw;  // the whole manifest
};

// One step of a download's progress: Started once (with the announced length, if any), Progress
// per piece of at least 64 KiB or 1/200 of the length (the pieces add up to the bytes received),
// Finished once the whole package is in.
struct Progress {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::int64_t> content_length;  // Started
  std::int64_t chunk_length = 0;               // Progress
};
using ProgressFn = std::function<void(const Progress&)>;

// Fails ("invalid updater settings: {}") when there is no endpoint, an endpoint is not https, the
// key is not of the configured form, the current version is not a semantic version, or the target
// or architecture holds anything but letters, digits, "-" and "_".
Status validate(const Settings& settings);

class Updater {
 public:
  // Fails as `validate` does. `http` is the client to use; null: one of its own over the system's
  // resolver and proxy settings.
  static Result<std::unique_ptr<Updater>> create(Settings settings,
                                                 std::shared_ptr<api::HttpPool> http = nullptr);
  // Cancels the transfers under way; callers must have returned before it is destroyed.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const Settings& settings() const { return settings_; }

  // Nothing when there is no newer version. Forgets earlier offers (and their verified packages)
  // unless they are being downloaded or installed.
  Result<std::optional<Offer>> check(const std::string& target, std::chrono::milliseconds timeout);

  // Takes the offer `rid` (0: the one the last check found) for one download or install; fails
  // with "update {} not found", "no update was found by a check" or "this update is being
  // downloaded or installed". Every successful claim is followed by `release`.
  Result<std::int64_t> claim(std::int64_t rid);
  void release(std::int64_t rid);

  // Downloads the package of a claimed offer into `updates_dir` and verifies its signature.
  Status download(std::int64_t rid, const std::filesystem::path& updates_dir,
                  std::chrono::milliseconds timeout, const ProgressFn& progress);
  // Installs the verified download of a claimed offer over `program` (the installed program's
  // path; a link is followed to its file). Fails with "cannot replace the program {}: {}" and
  // the system's text ("Permission denied", "Read-only file system") when its folder cannot be
  // written. `before_rename` (tests only) runs once the new file is complete, before the rename.
  Status install(std::int64_t rid, const std::filesystem::path& program,
                 const std::function<void()>& before_rename = {});

  // Stops the transfers under way and every later one.
  void cancel();

  // True for a target or architecture that may stand in an address path.
  static bool is_valid_target(std::string_view target);

 private:
  struct State;
  Updater(Settings settings, std::shared_ptr<api::HttpPool> http, std::unique_ptr<State> state);

  const Settings settings_;
  std::shared_ptr<api::HttpPool> http_;
  std::unique_ptr<State> state_;
};

}  // namespace mk::update
