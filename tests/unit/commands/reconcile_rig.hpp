// A rig for the reconciliation pass and the stale-draft check: the backend test server with a
// signed-in user, a client and a busy registry on a manual clock, a real drafts store of that
// user, and an environment that records its events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "api/orders.hpp"
#include "api/upload.hpp"
#include "auth/token_store.hpp"
#include "commands/recording/env.hpp"
#include "fake_backend/fake_backend.hpp"
#include "rt/clock.hpp"
#include "state/app_state.hpp"
#include "storage/drafts.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mk::commands::recording::testing {

using storage::drafts::Draft;
using storage::drafts::DraftStatus;

class ReconcileRig {
 public:
  ReconcileRig() {
    user = backend.add_user("anna@example.com", "Anna");
    auto tokens = std::make_shared<auth::TokenStore>();
    const auto pair = backend.issue_tokens(user);
    tokens->set_tokens(pair.access_token, pair.refresh_token);
    api::ApiClientOptions o;
    o.base_url = backend.url();
    o.clock = &clock;
    auto client = std::make_shared<api::ApiClient>(tokens, o);
    root = dir.path() / "recordings";
    store = std::make_shared<storage::DraftStore>(root);
    EXPECT_TRUE(store->switch_user(user, root, {root}).ok());
    state = AppState::create(client, tokens, store, dir.path(), nullptr, clock);
    env.state = state;
    env.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mu);
      events.push_back(std::string(event) + " " + payload.dump());
    };
  }

  std::string personal() const { return "personal-" + std::to_string(user); }

  // A draft of the signed-in user with a recording file, added to the store.
  Draft add(const std::string& id, DraftStatus status,
            const std::function<void(Draft&)>& adjust = nullptr) {
    Draft d;
    d.id = id;
    d.filename = id + ".mp3";
    d.file_path =
        (root / storage::drafts::user_dir_name(user) / id / "recording.mp3").string();
    d.duration_ms = 1000;
    d.size_bytes = 5;
    d.created_at = 1700000000;
    d.status = status;
    d.language = "auto";
    d.topic = "Topic " + id;
    if (adjust) adjust(d);
    mk::testing::write_text(d.file_path, "audio");
    EXPECT_TRUE(store->add(d).ok());
    return d;
  }

  Draft get(const std::string& id) {
    auto d = store->get(id);
    EXPECT_TRUE(d.has_value()) << id;
    return d.value_or(Draft{});
  }

  // An order on the server over one uploaded chunk named `filename`; processed in the personal
  // workspace when asked, which puts its recording (draft_id = `identifier`) in the list.
  std::string make_order(const std::string& identifier, bool process,
                         const std::string& filename = "call.mp3") {
    auto& client = *state->api_client;
    rt::CancellationToken token;
    EXPECT_TRUE(api::upload_chunk(client, "bytes", 1, 1, identifier, filename, token).ok());
    api::models::CreateOrderRequest request;
    request.files.push_back({.language = "auto", .filename = filename, .identifier = identifier});
    auto code = api::create_order(client, request);
    EXPECT_TRUE(code.ok()) << (code.ok() ? "" : code.error().message());
    if (!code.ok()) return {};
    if (process) {
      EXPECT_TRUE(api::process_order(client, code.value(), personal(), std::nullopt).ok());
    }
    return code.value();
  }

  std::vector<std::string> seen_events() {
    std::lock_guard lock(mu);
    return events;
  }

  // Waits until the server has seen `n` requests to `path` (a stalled answer counts once its
  // headers are on their way); false when they never came (the bound only ends a broken run).
  bool wait_for_requests(const std::string& path, std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (backend.count(path) < n) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  mk::testing::TempDir dir;
  mk::testing::LogCapture logs;
  rt::ManualClock clock;
  mk::testing::FakeBackend backend;
  std::int64_t user = 0;
  std::filesystem::path root;
  std::shared_ptr<storage::DraftStore> store;
  std::shared_ptr<AppState> state;
  Env env;

  std::mutex mu;
  std::vector<std::string> events;  // guarded by mu
};

}  // namespace mk::commands::recording::testing
