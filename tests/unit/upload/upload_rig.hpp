// A signed-in user against the backend test server, a real drafts store in a temporary folder,
// a busy registry, and a backend client whose pauses run on a manual clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "fake_backend/fake_backend.hpp"
#include "rt/busy.hpp"
#include "rt/clock.hpp"
#include "storage/drafts.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "upload/outcome.hpp"
#include "upload/pipeline.hpp"

namespace mk::upload::testing {

using storage::drafts::Draft;
using storage::drafts::DraftStatus;

// `UploadRig` gives each test a fresh world. Its constructor registers a user on the test backend,
// puts that user's tokens in a token store, builds a backend client that waits on the rig's manual
// clock, opens a drafts store in a temporary folder switched to that user, and creates a busy
// registry on the same clock. `emit_` records every event under a mutex and then calls the test's
// hook. Tests add drafts with `add_draft`, run the pipeline with `run`, and read results back with
// `on_disk`, `events` and the backend's own observations.
constexpr std::uint64_t kMiB = 1048576;

// Bytes that differ from chunk to chunk, so a chunk put in the wrong place shows.
inline std::string recording_bytes(std::uint64_t size) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) {
    // The chunk index term shifts the pattern for each MiB. Byte 0 is 0, while byte 1048576 (the
    // start of the second chunk) is 7, because 1048576 × 131 is a multiple of 256.
    bytes[i] = static_cast<char>((i * 131 + i / kMiB * 7) & 0xff);
  }
  return bytes;
}

struct Event {
  std::string name;
  nlohmann::json payload;
};

class UploadRig : public ::testing::Test {
 protected:
  UploadRig() {
    user_ = backend_.add_user("anna@example.com", "Anna");
    const auto pair = backend_.issue_tokens(user_);
    // The access token is kept so that tests can tell the backend to expire it.
    access_token_ = pair.access_token;
    tokens_->set_tokens(pair.access_token, pair.refresh_token);
    api::ApiClientOptions options;
    options.base_url = backend_.url();
    options.payment_base_url = backend_.url();
    options.proxy = std::make_shared<api::SystemProxy>(
        [] { return api::ProxySettings{}; }, std::chrono::seconds(3), std::chrono::seconds(30));
    options.clock = &clock_;
    api_ = std::make_shared<api::ApiClient>(tokens_, std::move(options));
    root_ = tmp_.path() / "recordings";
    store_ = std::make_shared<storage::drafts::DraftStore>(root_);
    // The store is switched to this user with `root_` as the only root, so drafts land in the
    // user's folder that `add_draft` builds.
    EXPECT_TRUE(store_->switch_user(user_, root_, {root_}).ok());
    busy_ = busy::BusyRegistry::create(clock_);
    emit_ = [this](std::string_view name, const nlohmann::ordered_json& payload) {
      std::function<void(const Event&)> hook;
      // The payload is round-tripped through its text form, turning the ordered JSON into plain
      // `nlohmann::json` so tests can compare it with parsed literals.
      Event e{std::string(name), nlohmann::json::parse(payload.dump())};
      {
        std::lock_guard lock(mu_);
        events_.push_back(e);
        // The hook is copied while the lock is held and called after it is released. A hook that
        // calls `events`, `clear_events` or `on_event` would otherwise try to lock the
        // non-recursive `mu_` again and deadlock.
        hook = on_event_;
      }
      if (hook) hook(e);
    };
  }

  // A recorded draft whose recording holds `size` bytes.
  Draft add_draft(const std::string& id, std::uint64_t size,
                  const std::function<void(Draft&)>& adjust = nullptr) {
    Draft d;
    d.id = id;
    d.filename = id + ".mp3";
    // The recording sits in a folder named after the draft under the user's directory; `on_disk`
    // expects `meta.json` in that same folder.
    const auto folder = root_ / storage::drafts::user_dir_name(user_) / id;
    d.file_path = (folder / "recording.mp3").string();
    // Defaults are applied first so that `adjust` can override any of them, including `id`-derived
    // fields such as `recording_session_id`.
    d.duration_ms = 60'000;
    d.size_bytes = size;
    d.created_at = 1'700'000'000;
    d.language = "en";
    d.speakers_count = 2;
    d.topic = "";
    if (adjust) adjust(d);
    // The file is written from the final `size_bytes`, so `adjust` must not change the size
    // without matching bytes.
    mk::testing::write_text(d.file_path, recording_bytes(size));
    EXPECT_TRUE(store_->add(d).ok());
    return d;
  }

  void run(const std::string& id) { upload_and_process(api_, store_, busy_, id, emit_); }

  // A draft missing from the store comes back as a default `Draft`, with no failure raised.
  Draft cached(const std::string& id) const { return store_->get(id).value_or(Draft{}); }
  Draft on_disk(const Draft& d) const {
    auto read = storage::drafts::read_draft(
        mk::testing::read_text(std::filesystem::path(d.file_path).parent_path() / "meta.json"));
    EXPECT_TRUE(read.ok());
    // A read failure is reported through the expectation above and then gives a default `Draft`.
    return read.ok() ? read.value() : Draft{};
  }

  std::vector<Event> events(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Runs `hook` on every event, on the pipeline's thread.
  void on_event(std::function<void(const Event&)> hook) {
    std::lock_guard lock(mu_);
    on_event_ = std::move(hook);
  }

  mk::testing::FakeBackend backend_;
  mk::testing::LogCapture logs_;
  mk::testing::TempDir tmp_;
  rt::ManualClock clock_;
  std::int64_t user_ = 0;
  std::string access_token_;
  std::shared_ptr<auth::TokenStore> tokens_ = std::make_shared<auth::TokenStore>();
  std::shared_ptr<api::ApiClient> api_;
  std::filesystem::path root_;
  std::shared_ptr<storage::drafts::DraftStore> store_;
  std::shared_ptr<busy::BusyRegistry> busy_;
  Emit emit_;

  std::mutex mu_;
  std::vector<Event> events_;                   // guarded by mu_
  std::function<void(const Event&)> on_event_;  // guarded by mu_
};

}  // namespace mk::upload::testing
