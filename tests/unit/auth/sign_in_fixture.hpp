// A signed-out application state against the backend test server, in a real temporary data
// folder, with a manual clock and shell hooks that record what the sign-in asks of the shell.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/sign_in.hpp"
#include "auth/token_store.hpp"
#include "fake_backend/fake_backend.hpp"
#include "rt/clock.hpp"
#include "state/app_state.hpp"
#include "state/user_session.hpp"
#include "storage/draft.hpp"
#include "storage/drafts.hpp"
#include "storage/paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mk::testing {

namespace stdfs = std::filesystem;

// The permission bits of `p` (0700, 0644, ...).
inline unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A draft folder `root/id` with a recording and a meta.json.
inline storage::drafts::Draft write_draft(const stdfs::path& folder, std::string id,
                                          storage::drafts::DraftStatus status,
                                          std::optional<std::string> session_id = std::nullopt) {
  storage::drafts::Draft draft;
  draft.id = std::move(id);
  draft.filename = draft.id + ".mp3";
  draft.file_path = (folder / "recording.mp3").string();
  draft.created_at = 1'700'000'000;
  draft.status = status;
  draft.recording_session_id = std::move(session_id);
  write_text(folder / "recording.mp3", std::string(4096, 'x'));
  write_text(folder / "meta.json", storage::drafts::write_pretty(draft).value());
  return draft;
}

class SignInTest : public ::testing::Test {
 protected:
  SignInTest() {
    api::ApiClientOptions options;
    options.base_url = backend_.url();
    options.payment_base_url = backend_.url();
    options.proxy = std::make_shared<api::SystemProxy>(
        [] { return api::ProxySettings{}; }, std::chrono::seconds(3), std::chrono::seconds(30));
    client_ = std::make_shared<api::ApiClient>(tokens_, std::move(options));
    draft_store_ = std::make_shared<storage::DraftStore>(default_root());
    paths_ = storage::paths::PathsHistory::load_or_init(data_dir(), default_root()).value().history;
    state_ = AppState::create(client_, tokens_, draft_store_, data_dir(), paths_, clock_);

    hooks_.emit = [this](std::string event, nlohmann::json payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::move(event), std::move(payload));
    };
    hooks_.open_url = [](const std::string&) { return ok_status(); };
    hooks_.update_tray = [this] { ++tray_updates_; };
    hooks_.destroy_overlay = [this] { ++overlay_destroyed_; };
    // Background work runs at once, so a test sees its effect when the command returns.
    hooks_.spawn = [](std::function<void()> work) { work(); };
  }

  stdfs::path data_dir() const { return dir_.path(); }
  stdfs::path default_root() const { return dir_.path() / "recordings"; }
  auth::SignIn ctx() { return sign_in_context(*state_, hooks_, clock_); }

  // A backend user who signs in with e-mail and password.
  std::int64_t add_user(const std::string& email, const std::string& password, bool otp = false) {
    const auto id = backend_.add_user(email, "Anna Test");
    backend_.set_password(id, password);
    backend_.set_otp_required(id, otp);
    return id;
  }
  // Signs the token store in as `user_id` without going through a command.
  void hold_tokens_of(std::int64_t user_id) {
    const auto pair = backend_.issue_tokens(user_id);
    tokens_->set_tokens(pair.access_token, pair.refresh_token);
  }

  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  FakeBackend backend_;
  TempDir dir_;
  rt::ManualClock clock_;
  LogCapture log_;
  std::shared_ptr<auth::TokenStore> tokens_ = std::make_shared<auth::TokenStore>();
  std::shared_ptr<api::ApiClient> client_;
  std::shared_ptr<storage::DraftStore> draft_store_;
  std::shared_ptr<storage::PathsHistory> paths_;
  std::shared_ptr<AppState> state_;
  auth::ShellHooks hooks_;
  int tray_updates_ = 0;
  int overlay_destroyed_ = 0;

  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;  // guarded by mu_
};

}  // namespace mk::testing
