// Answers that do not end as they should: a body cut after its head is a failed read of the
// reply in the words of each call, not a network failure; a body without end is refused at its
// cap ("response too large") whatever the call, and nothing of it is kept.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/auth.hpp"
#include "api/conferences.hpp"
#include "api/export.hpp"
#include "api/feedback.hpp"
#include "api/folders.hpp"
#include "api/integrations.hpp"
#include "api/llm.hpp"
#include "api/orders.hpp"
#include "api/organizations.hpp"
#include "api/payment.hpp"
#include "api/recording_sessions.hpp"
#include "api/reports.hpp"
#include "api/smart_reports.hpp"
#include "api/subscription.hpp"
#include "api/transcripts.hpp"
#include "api/update.hpp"
#include "api/upload.hpp"
#include "backend_fixture.hpp"
#include "core/granted_paths.hpp"
#include "error_cases.hpp"
#include "support/temp_dir.hpp"

namespace mk::api {
namespace {

using error_cases::outcome;

template <class T>
std::string outcome_of(const Result<T>& r) {
  return outcome(r);
}

class Answers : public BackendFixture {
 protected:
  void SetUp() override {
    sign_in();
    api_ = client();
    granted_paths::clear();
    save_path_ = (dir_.path() / "Meeting.xlsx").string();
    granted_paths::grant(save_path_, granted_paths::Kind::Saved);
  }
  void TearDown() override { granted_paths::clear(); }

  std::shared_ptr<ApiClient> api_;
  testing::TempDir dir_;
  std::string save_path_;
};

std::string internal(std::string text) { return AppError::internal(std::move(text)).debug(); }

TEST_F(Answers, ABodyCutAfterItsHeadIsAFailedReadInTheCallsOwnWords) {
  struct Row {
    const char* name;
    std::function<std::string()> call;
    std::string want;
  };
  const ApiClient& c = *api_;
  const std::string cut = "error reading response body";
  const Row rows[] = {
      {"recordings list", [&] { return outcome_of(get_conferences(c, "org", ConferencesQuery{})); },
       internal("Read body error: " + cut)},
      {"recording", [&] { return outcome_of(get_conference(c, "c1")); },
       internal("Parse error: " + cut)},
      {"audio link", [&] { return outcome_of(get_audio_url(c, "c1")); },
       internal("Parse error: " + cut)},
      {"public link", [&] { return outcome_of(enable_public_link(c, "c1", false)); },
       internal("Parse public link: " + cut)},
      {"speeches", [&] { return outcome_of(get_speeches(c, "c1")); },
       internal("Parse error: " + cut)},
      {"snapshots", [&] { return outcome_of(get_snapshots(c, "c1", 0, 10)); },
       internal("Parse snapshots error: " + cut)},
      {"reports", [&] { return outcome_of(get_reports(c, "c1")); },
       internal("Read body error: " + cut)},
      {"report", [&] { return outcome_of(get_report(c, "c1", "r1")); },
       internal("Read body error: " + cut)},
      {"chat history", [&] { return outcome_of(llm_chat_history(c, "c1")); },
       internal("Read body error: " + cut)},
      {"workspaces", [&] { return outcome_of(get_organizations(c)); },
       internal("Read body error: " + cut)},
      {"workspace", [&] { return outcome_of(get_organization(c, "org")); },
       internal("Parse organization: " + cut)},
      {"workspace usage", [&] { return outcome_of(organization_usage_last_month(c, "org")); },
       internal("Parse organization usage: " + cut)},
      {"members", [&] { return outcome_of(get_organization_members(c, "org")); },
       internal("Parse organization members: " + cut)},
      // Its reply is never read: the head said yes.
      {"invitation sent",
       [&] { return outcome_of(organization_invite(c, "org", "b@example.com")); }, "ok"},
      {"folders", [&] { return outcome_of(folders::list_folders(c, "org")); },
       internal("Parse folders: " + cut)},
      {"subscription", [&] { return outcome_of(subscription_state(c, std::nullopt)); },
       internal("Read subscription: " + cut)},
      {"plans", [&] { return outcome_of(subscription_plans(c)); }, internal("Read plans: " + cut)},
      {"price", [&] { return outcome_of(payment_calculate_cart(c, {.type = "plan"})); },
       internal("parse calculate-cart: " + cut)},
      {"template drafts", [&] { return outcome_of(get_drafts(c)); },
       internal("Parse drafts error: " + cut)},
      {"cloud assistant access", [&] { return outcome_of(integrations::mcp_summary(c)); },
       internal("Parse cloud mcp summary: " + cut)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend_.drop_next(1);
    EXPECT_EQ(row.call(), row.want);
  }
}

// A call that does not read its reply is done when a 2xx head is in: a body that then stalls
// is neither read nor waited for (the stall lasts until the test releases it).
TEST_F(Answers, ACallWithoutAReplyRecordIsDoneAtTheHeadOfABodyThatStalls) {
  struct Row {
    const char* name;
    std::function<Status()> call;
  };
  const ApiClient& c = *api_;
  const auto words = json::AnyValue::parse(R"([[0,1,2,"hi"]])").value();
  const Row rows[] = {
      {"topic edit", [&] { return edit_topic(c, "c1", "Topic"); }},
      {"recording delete", [&] { return delete_conference(c, "c1"); }},
      {"public link revoke", [&] { return revoke_public_link(c, "c1"); }},
      {"speech text edit", [&] { return update_speech_text(c, "c1", "s1", words); }},
      {"speech delete", [&] { return delete_speech(c, "c1", "s1"); }},
      {"speech speaker change", [&] { return change_speech_speaker(c, "c1", "s1", 2); }},
      {"speaker rename", [&] { return rename_speaker(c, "c1", 2, "Anna"); }},
      {"speaker delete", [&] { return delete_speaker(c, "c1", 2); }},
      {"snapshot delete", [&] { return delete_snapshot(c, "c1", "g1"); }},
      {"chat clear", [&] { return llm_clear_chat(c, "c1"); }},
      {"folder delete", [&] { return folders::delete_folder(c, "org", "f1", true); }},
      {"report delete", [&] { return delete_report(c, "c1", "r1"); }},
      {"template draft delete", [&] { return delete_draft(c, "d1"); }},
      {"personal token revoke", [&] { return integrations::mcp_token_revoke(c, 5); }},
      {"connected app revoke", [&] { return integrations::mcp_connection_revoke(c, 6); }},
      {"feedback", [&] { return feedback::send_feedback(c, {.text = "hello"}); }},
      {"workspace invitation", [&] { return organization_invite(c, "org", "b@example.com"); }},
      {"processing order", [&] { return process_order(c, "o1", "org", std::nullopt); }},
      {"recording session stop", [&] { return recording_session_stop(c, "s1"); }},
      {"recording session heartbeat", [&] { return recording_session_heartbeat(c, "s1"); }},
      {"terms of use acceptance", [&] { return auth::accept_terms_of_use(c); }},
      {"seat assign", [&] { return subscription_seat_assign(c, 7, "org"); }},
      {"seat release", [&] { return subscription_seat_release(c, 7, std::nullopt); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    backend_.stall_next(1);
    const Status done = row.call();
    backend_.release_stalls();
    EXPECT_EQ(outcome(done), "ok");
    // Not a wait for the body that ran out: a call that drops a failed body would still be ok.
    EXPECT_EQ(log_.messages_containing("-> FAILED"), std::vector<std::string>{});
  }
}

TEST_F(Answers, AFileCutAfterItsHeadIsADownloadError) {
  backend_.set_export("c1", testing::FakeBackend::ExportAnswer{.size = 100, .cut_after = 0});
  const Status s = export_xlsx(*api_, "c1", save_path_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), AppError::Kind::Internal);
  EXPECT_TRUE(s.error().message().starts_with("Download error: ")) << s.error().message();
}

TEST_F(Answers, AChatStreamIsAcceptedAtItsHead) {
  // The head comes, then nothing: the question was accepted, and the stream breaks from there.
  backend_.drop_next(1);
  int accepted = 0;
  auto end = llm_ask_stream(*api_, models::LlmAskRequest{.guid = "c1", .question = "q"},
                            rt::CancellationToken(), {.accepted = [&] { ++accepted; }});
  ASSERT_TRUE(end.ok()) << end.error().debug();
  EXPECT_EQ(end->kind, LlmStreamEnd::Kind::Broken);
  EXPECT_EQ(accepted, 1);
}

TEST_F(Answers, EndlessBodiesStopAtTheirCap) {
  struct Row {
    const char* name;
    int status;
    const char* path_prefix;
    bool announce_length;
    std::function<std::string()> call;
    std::string want;
  };
  const ApiClient& c = *api_;
  const std::string too_large = "response too large";
  const Row rows[] = {
      {"a record", 200, "/get-conference", false,
       [&] { return outcome_of(get_conference(c, "c1")); }, internal("Parse error: " + too_large)},
      {"a page read as text", 200, "/organizations", false,
       [&] { return outcome_of(get_conferences(c, "org", ConferencesQuery{})); },
       internal("Read body error: " + too_large)},
      {"a list announced as 1 TiB", 200, "/organizations/my", true,
       [&] { return outcome_of(get_organizations(c)); }, internal("Read body error: " + too_large)},
      {"an error answer", 502, "/get-conference", false,
       [&] { return outcome_of(get_conference(c, "c1")); }, internal(too_large)},
      {"the chat stream's error answer", 500, "/llm/ask-stream", false,
       [&] {
         return outcome_of(llm_ask_stream(c, models::LlmAskRequest{.guid = "c1", .question = "q"},
                                          rt::CancellationToken(), {}));
       },
       internal(too_large)},
      {"a sign-in's error answer", 500, "/auth/otp", false,
       [&] { return outcome_of(auth::login_email(c, "anna@example.com", "secret")); },
       internal(too_large)},
      {"a payment's error answer", 503, "/payment", false,
       [&] { return outcome_of(payment_calculate_cart(c, {.type = "plan"})); },
       internal(too_large)},
      {"the version policy", 200, "/desktop", false,
       [&] { return outcome_of(get_version_policy(c, "linux", "0.13.0")); },
       internal("read body: " + too_large)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    backend_.endless_next(row.status, 1, row.path_prefix, row.announce_length);
    EXPECT_EQ(row.call(), row.want);
    // Said once, with the size it reached.
    const auto lines = log_.messages_containing("response too large: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(fmt::format("of a {} answer", row.status)), std::string::npos)
        << lines[0];
  }
}

TEST_F(Answers, AnEndlessChunkReplyIsDroppedAndTheChunkSentAgain) {
  backend_.endless_next(500, 1, "/conference_order/upload_file");
  auto reply = upload_chunk(*api_, std::string(1000, 'a'), 1, 1, "draft-1", "a.mp3",
                            rt::CancellationToken());
  ASSERT_TRUE(reply.ok()) << reply.error().debug();
  EXPECT_EQ(log_.count_containing("response too large: "), 1u);
  EXPECT_EQ(targets("POST", "/conference_order/upload_file").size(), 2u);
}

}  // namespace
}  // namespace mk::api
