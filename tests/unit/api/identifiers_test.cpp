// Identifiers on their way into backend paths: every call that builds a path from an id refuses
// one that would name another endpoint ("", ".", "..") or break the request (a control
// character, a length no backend id has) before anything is sent, and the paths that do go out
// reach the backend as written.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api/conferences.hpp"
#include "api/export.hpp"
#include "api/folders.hpp"
#include "api/ids.hpp"
#include "api/llm.hpp"
#include "api/orders.hpp"
#include "api/organizations.hpp"
#include "api/recording_sessions.hpp"
#include "api/reports.hpp"
#include "api/smart_reports.hpp"
#include "api/subscription.hpp"
#include "api/transcripts.hpp"
#include "api/upload.hpp"
#include "backend_fixture.hpp"

namespace mk::api {
namespace {

// Outcome of a call as far as these tests care: refused or not.
template <class T>
Status status_of(Result<T> r) {
  // A failed Result gives up its error by move, and any successful Result becomes ok_status().
  // This lets calls that return values of different types all fit the one Call signature the table
  // uses.
  if (!r.ok()) return std::move(r).error();
  return ok_status();
}
// Calls that already return a Status pass through, so every row can wrap its call in status_of
// whatever the call returns.
Status status_of(Status s) { return s; }

using Call = std::function<Status(const ApiClient&, std::string_view id)>;

// One row per call and per argument position of the probed id. The name labels the SCOPED_TRACE
// output, so a failure shows which call and which argument let the id through.
struct CallRow {
  const char* name;
  Call call;
  // Only the two subscription rows at the end set it. For them the sweep skips the empty id but
  // still expects the dots, the control characters and the overlong id to be refused.
  bool blank_is_none = false;  // an empty id means "none" here and is not sent at all
};

// Every call whose path carries an id, with the id in each place it can stand. The save path of an
// export is not one the save dialog gave: the id is refused before that is looked at.
std::vector<CallRow> path_calls() {
  // Default values, captured by copy into the rows that need a body. Their content never matters,
  // since a refused id must stop the call first.
  const json::AnyValue words;
  const models::InputValues inputs;
  // Each row puts the probed id in exactly one argument and fills the others with ordinary ids
  // such as "org", "c1", "s1" or "r1". A refusal can then only come from the probed position.
  return {
      {"recordings list, workspace",
       [](const ApiClient& c, std::string_view id) {
         return status_of(get_conferences(c, id, ConferencesQuery{}));
       }},
      {"recordings list, folder",
       [](const ApiClient& c, std::string_view id) {
         // The folder id arrives inside the query struct rather than as its own argument, and it
         // is still expected to be refused like the workspace id above.
         return status_of(
             get_conferences(c, "org", ConferencesQuery{.folder_guid = std::string(id)}));
       }},
      {"recordings search",
       [](const ApiClient& c, std::string_view id) {
         return status_of(search_conferences(c, id, "q", 1, 20));
       }},
      {"recording",
       [](const ApiClient& c, std::string_view id) { return status_of(get_conference(c, id)); }},
      {"topic",
       [](const ApiClient& c, std::string_view id) { return status_of(edit_topic(c, id, "t")); }},
      {"recording deletion",
       [](const ApiClient& c, std::string_view id) { return delete_conference(c, id); }},
      {"audio link",
       [](const ApiClient& c, std::string_view id) { return status_of(get_audio_url(c, id)); }},
      {"public link",
       [](const ApiClient& c, std::string_view id) {
         return status_of(enable_public_link(c, id, false));
       }},
      {"public link revoked",
       [](const ApiClient& c, std::string_view id) { return revoke_public_link(c, id); }},
      {"members", [](const ApiClient& c,
                     std::string_view id) { return status_of(get_organization_members(c, id)); }},
      {"workspace",
       [](const ApiClient& c, std::string_view id) { return status_of(get_organization(c, id)); }},
      {"workspace renamed",
       [](const ApiClient& c, std::string_view id) {
         return status_of(organization_rename(c, id, "n"));
       }},
      {"invitation sent",
       [](const ApiClient& c, std::string_view id) {
         // The address is a second string argument but not an id; only the workspace position is
         // probed for invitations.
         return organization_invite(c, id, "a@example.com");
       }},
      {"invitation accepted",
       [](const ApiClient& c, std::string_view id) {
         return organization_invitation_accept(c, id);
       }},
      {"invitation declined",
       [](const ApiClient& c, std::string_view id) {
         return organization_invitation_decline(c, id);
       }},
      {"invitations sent",
       [](const ApiClient& c, std::string_view id) {
         return status_of(organization_outgoing_invitations(c, id));
       }},
      {"invitation revoked",
       [](const ApiClient& c, std::string_view id) {
         return organization_invitation_revoke(c, id, "a@example.com");
       }},
      {"member removed", [](const ApiClient& c,
                            std::string_view id) { return organization_member_remove(c, id, 7); }},
      {"usage",
       [](const ApiClient& c, std::string_view id) {
         return status_of(organization_usage_last_month(c, id));
       }},
      {"folders", [](const ApiClient& c,
                     std::string_view id) { return status_of(folders::list_folders(c, id)); }},
      {"folder created",
       [](const ApiClient& c, std::string_view id) {
         return status_of(folders::create_folder(c, id, models::FolderCreateRequest{.name = "f"}));
       }},
      {"folder changed, workspace",
       [](const ApiClient& c, std::string_view id) {
         return status_of(folders::update_folder(c, id, "f1", models::FolderPatchRequest{}));
       }},
      {"folder changed, folder",
       [](const ApiClient& c, std::string_view id) {
         return status_of(folders::update_folder(c, "org", id, models::FolderPatchRequest{}));
       }},
      {"folder deleted, workspace",
       [](const ApiClient& c, std::string_view id) {
         return folders::delete_folder(c, id, "f1", false);
       }},
      {"folder deleted, folder",
       [](const ApiClient& c, std::string_view id) {
         return folders::delete_folder(c, "org", id, false);
       }},
      {"recordings moved",
       [](const ApiClient& c, std::string_view id) {
         // Only the workspace position is probed here; the recording list and the last argument
         // stay fixed.
         return status_of(folders::move_transcripts(c, id, {"c1"}, std::nullopt));
       }},
      {"speeches",
       [](const ApiClient& c, std::string_view id) { return status_of(get_speeches(c, id)); }},
      {"speakers",
       [](const ApiClient& c, std::string_view id) { return status_of(get_speakers(c, id)); }},
      {"speech added",
       [words](const ApiClient& c, std::string_view id) {
         // The optional previous-speech argument is left out here. As a query value it follows a
         // looser rule, tested in QueryValuesThatMayBeEmptyKeepTheirTextButNotControlCharacters.
         return status_of(add_speech(c, id, 1, std::nullopt, words));
       }},
      {"speech text, recording",
       [words](const ApiClient& c, std::string_view id) {
         return update_speech_text(c, id, "s1", words);
       }},
      {"speech text, speech",
       [words](const ApiClient& c, std::string_view id) {
         return update_speech_text(c, "c1", id, words);
       }},
      {"speech deleted, recording",
       [](const ApiClient& c, std::string_view id) { return delete_speech(c, id, "s1"); }},
      {"speech deleted, speech",
       [](const ApiClient& c, std::string_view id) { return delete_speech(c, "c1", id); }},
      {"speech's speaker",
       [](const ApiClient& c, std::string_view id) {
         return change_speech_speaker(c, "c1", id, 2);
       }},
      {"speaker added",
       [](const ApiClient& c, std::string_view id) { return status_of(add_speaker(c, id, "A")); }},
      {"speaker renamed",
       [](const ApiClient& c, std::string_view id) { return rename_speaker(c, id, 2, "A"); }},
      {"speaker deleted",
       [](const ApiClient& c, std::string_view id) { return delete_speaker(c, id, 2); }},
      {"snapshots", [](const ApiClient& c,
                       std::string_view id) { return status_of(get_snapshots(c, id, 0, 10)); }},
      {"snapshot made",
       [](const ApiClient& c, std::string_view id) {
         return status_of(create_snapshot(c, id, std::nullopt));
       }},
      {"snapshot restored",
       [](const ApiClient& c, std::string_view id) {
         return status_of(restore_snapshot(c, "c1", id));
       }},
      {"snapshot deleted, recording",
       [](const ApiClient& c, std::string_view id) { return delete_snapshot(c, id, "s1"); }},
      {"snapshot deleted, snapshot",
       [](const ApiClient& c, std::string_view id) { return delete_snapshot(c, "c1", id); }},
      {"reports",
       [](const ApiClient& c, std::string_view id) { return status_of(get_reports(c, id)); }},
      {"report, recording",
       [](const ApiClient& c, std::string_view id) { return status_of(get_report(c, id, "r1")); }},
      {"report, report",
       [](const ApiClient& c, std::string_view id) { return status_of(get_report(c, "c1", id)); }},
      {"report export",
       [](const ApiClient& c, std::string_view id) {
         // The sweep expects api.invalid_identifier specifically, so a failure caused by the save
         // path alone would not make this row pass.
         return export_report(c, "c1", id, "docx", "/nowhere/r.docx");
       }},
      {"document export",
       [](const ApiClient& c, std::string_view id) {
         return export_docx(c, id, models::DocxExportOptions{}, "/nowhere/a.docx");
       }},
      {"spreadsheet export",
       [](const ApiClient& c, std::string_view id) {
         return export_xlsx(c, id, "/nowhere/a.xlsx");
       }},
      {"subtitles export",
       [](const ApiClient& c, std::string_view id) { return export_srt(c, id, "/nowhere/a.srt"); }},
      {"tags export",
       [](const ApiClient& c, std::string_view id) {
         return export_tags(c, id, "csv", "/nowhere/a.csv");
       }},
      {"chat history",
       [](const ApiClient& c, std::string_view id) { return status_of(llm_chat_history(c, id)); }},
      {"chat cleared",
       [](const ApiClient& c, std::string_view id) { return llm_clear_chat(c, id); }},
      {"category templates",
       [](const ApiClient& c, std::string_view id) {
         return status_of(get_category_templates(c, id));
       }},
      {"my template", [](const ApiClient& c,
                         std::string_view id) { return status_of(get_my_template_detail(c, id)); }},
      {"template draft",
       [](const ApiClient& c, std::string_view id) { return status_of(get_draft_detail(c, id)); }},
      {"template draft changed",
       [](const ApiClient& c, std::string_view id) {
         return status_of(update_draft(c, id, models::ReportTemplateDetail{}));
       }},
      {"template draft deleted",
       [](const ApiClient& c, std::string_view id) { return delete_draft(c, id); }},
      {"template draft tested",
       [inputs](const ApiClient& c, std::string_view id) {
         return status_of(test_draft(c, id, "c1", inputs));
       }},
      {"template draft confirmed",
       [](const ApiClient& c, std::string_view id) { return status_of(confirm_draft(c, id)); }},
      {"report generated",
       [inputs](const ApiClient& c, std::string_view id) {
         return status_of(generate_report(c, id, "t1", inputs));
       }},
      {"report deleted, recording",
       [](const ApiClient& c, std::string_view id) { return delete_report(c, id, "r1"); }},
      {"report deleted, report",
       [](const ApiClient& c, std::string_view id) { return delete_report(c, "c1", id); }},
      {"order attached",
       [](const ApiClient& c, std::string_view id) { return status_of(attach_order(c, id)); }},
      {"order processed, code",
       [](const ApiClient& c, std::string_view id) {
         // process_order is probed in all three positions; the folder is optional and is given
         // only in the third row.
         return process_order(c, id, "org", std::nullopt);
       }},
      {"order processed, workspace",
       [](const ApiClient& c, std::string_view id) {
         return process_order(c, "o1", id, std::nullopt);
       }},
      {"order processed, folder",
       [](const ApiClient& c, std::string_view id) {
         return process_order(c, "o1", "org", std::string(id));
       }},
      {"order status",
       [](const ApiClient& c, std::string_view id) {
         return status_of(get_order_processing_status(c, id));
       }},
      {"order",
       [](const ApiClient& c, std::string_view id) { return status_of(get_order(c, id)); }},
      {"session heartbeat",
       [](const ApiClient& c, std::string_view id) { return recording_session_heartbeat(c, id); }},
      {"chunk asked for",
       [](const ApiClient& c, std::string_view id) { return status_of(check_chunk(c, 1, id)); }},
      {"chunk sent",
       [](const ApiClient& c, std::string_view id) {
         // Only the id varies; the bytes, the two numbers, the file name and a fresh cancellation
         // token stay fixed.
         return status_of(upload_chunk(c, "bytes", 1, 1, id, "a.mp3", rt::CancellationToken()));
       }},
      {"subscription of a workspace",
       [](const ApiClient& c, std::string_view id) {
         return status_of(subscription_state(c, std::string(id)));
       },
       true},
      {"seats of a workspace",
       [](const ApiClient& c, std::string_view id) {
         return status_of(subscription_seats(c, std::string(id)));
       },
       true},
  };
}

class Identifiers : public BackendFixture {
 protected:
  void SetUp() override {
    // Observations are cleared after sign-in, so the requests sign-in made are not counted. The
    // tests that expect an empty request list depend on this.
    sign_in();
    api_ = client();
    backend_.reset_observations();
  }
  // The signed-in client; tests pass *api_ to the calls, which take it by const reference.
  std::shared_ptr<ApiClient> api_;
};

// Tests the two checks directly, without a backend. id_segment yields either the percent-encoded
// path segment or api.invalid_identifier, and check_identifier must agree with it on which ids
// pass.
TEST(CheckIdentifier, RefusesWhatCouldNameAnotherPath) {
  // A boundary pair: exactly kMaxIdentifierBytes bytes pass unchanged, and one byte more is
  // refused.
  const std::string kLongest(kMaxIdentifierBytes, 'a');
  const std::string kTooLong(kMaxIdentifierBytes + 1, 'a');
  struct Row {
    const char* name;
    // A view, so the rows borrow kLongest and kTooLong, which outlive the loop.
    std::string_view id;
    const char* encoded;  // null: refused
  };
  // Among dot forms, only the whole ids "", "." and ".." are refused; "..." and "..a.." are
  // ordinary names. '/' becomes %2F, '?' becomes %3F, '#' becomes %23 and a blank becomes %20. '%'
  // becomes %25, so "%2e%2e" cannot turn into ".." when decoded. Letters, digits, '-', '_', '.'
  // and '~' stay as they are. The NUL row gives its length as 3 so the NUL sits inside the id
  // instead of ending it.
  const Row rows[] = {
      {"uuid", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
      {"plain code", "ORD_42.x~y", "ORD_42.x~y"},
      {"empty", "", nullptr},
      {"one dot", ".", nullptr},
      {"two dots", "..", nullptr},
      {"three dots are a name", "...", "..."},
      {"dots around a name", "..a..", "..a.."},
      {"a parent inside", "a/../b", "a%2F..%2Fb"},
      {"an encoded parent", "%2e%2e", "%252e%252e"},
      {"query and fragment", "a?b#c", "a%3Fb%23c"},
      {"blank", " ", "%20"},
      {"line feed", "a\nb", nullptr},
      {"delete", "a\x7f", nullptr},
      {"NUL byte", std::string_view("a\0b", 3), nullptr},
      {"longest", kLongest, kLongest.c_str()},
      {"one byte too long", kTooLong, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto segment = id_segment(row.id);
    if (row.encoded == nullptr) {
      // ASSERT ends the row here, before error() is read; the other branch guards *segment the
      // same way.
      ASSERT_FALSE(segment.ok());
      EXPECT_TRUE(is_api_code(segment.error(), "api.invalid_identifier"));
      // check_identifier gives only the verdict, so it is checked to agree with id_segment on
      // every row.
      EXPECT_FALSE(check_identifier(row.id).ok());
    } else {
      ASSERT_TRUE(segment.ok()) << segment.error().debug();
      EXPECT_EQ(*segment, row.encoded);
      EXPECT_TRUE(check_identifier(row.id).ok());
    }
  }
}

// Query values the backend takes empty (a session it named with none, no previous speech): in a
// query neither "" nor dots lead elsewhere, so they go out as they are; control characters do not.
TEST_F(Identifiers, QueryValuesThatMayBeEmptyKeepTheirTextButNotControlCharacters) {
  const json::AnyValue words;
  // Each value goes to both calls. Observations are cleared first, so the count of 2 covers
  // exactly this value's two requests.
  for (std::string_view id : {"", ".", ".."}) {
    SCOPED_TRACE(debug_quote(id));
    backend_.reset_observations();
    (void)recording_session_stop(*api_, id);
    (void)add_speech(*api_, "c1", 1, std::string(id), words);
    // The results are ignored: what matters is that both requests went out and what they carried,
    // not how the backend answers.
    ASSERT_EQ(backend_.requests().size(), 2u);
    EXPECT_EQ(backend_.requests()[0].target,
              "/recording_session/stop?session_id=" + std::string(id));
    // ends_with is used because the add_speech target has other query parameters first; this also
    // pins prev_speech_uuid as the last one.
    EXPECT_TRUE(backend_.requests()[1].target.ends_with("&prev_speech_uuid=" + std::string(id)))
        << backend_.requests()[1].target;
  }
  backend_.reset_observations();
  // A CR LF in a query value would end the request line early and start a header line of its own.
  // So it is refused even where an empty value is not.
  EXPECT_FALSE(recording_session_stop(*api_, "s1\r\nX-Evil: 1").ok());
  EXPECT_FALSE(status_of(add_speech(*api_, "c1", 1, std::string("s1\r\n"), words)).ok());
  // The length limit holds for query values too.
  const std::string too_long(kMaxIdentifierBytes + 1, 's');
  EXPECT_FALSE(recording_session_stop(*api_, too_long).ok());
  EXPECT_FALSE(status_of(add_speech(*api_, "c1", 1, too_long, words)).ok());
  // None of the four refused calls may have sent a request.
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(Identifiers, EveryCallRefusesThemBeforeSendingAnything) {
  // Longer than any id the backend gives: refused, not sent as a request line of any size.
  const std::string too_long(kMaxIdentifierBytes + 1, 'c');
  // Five probes per row. The array holds views, and too_long lives until the end of the test.
  const std::string_view refused[] = {"", ".", "..", "c1\r\nX-Evil: 1", too_long};
  for (const CallRow& row : path_calls()) {
    for (std::string_view id : refused) {
      // For these rows an empty id is a valid "none", not an id to refuse, so only that one probe
      // is skipped.
      if (id.empty() && row.blank_is_none) continue;
      SCOPED_TRACE(std::string(row.name) + " with " + debug_quote(id));
      const Status s = row.call(*api_, id);
      ASSERT_FALSE(s.ok());
      // The specific code is required, so a row that fails for another reason, such as an export's
      // save path, does not pass.
      EXPECT_TRUE(is_api_code(s.error(), "api.invalid_identifier")) << s.error().debug();
    }
  }
  // Checked once after the whole sweep: no row, with any probe, sent a request.
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(Identifiers, PathsReachTheBackendAsWritten) {
  // Dots that are a name and encoded separators are sent as they stand: nothing on the way folds
  // them into another path.
  struct Row {
    const char* name;
    std::function<Status()> call;
    const char* target;
  };
  // Ids that pass the check but look like path syntax. Each expected target shows the id placed in
  // its path either untouched or only percent-encoded.
  const Row rows[] = {
      {"three dots", [&] { return status_of(get_audio_url(*api_, "...")); },
       "/conference/.../link"},
      {"a parent inside an id", [&] { return status_of(get_audio_url(*api_, "a/../b")); },
       "/conference/a%2F..%2Fb/link"},
      {"a snapshot named with dots", [&] { return delete_snapshot(*api_, "c1", ".x."); },
       "/transcript/c1/snapshots/.x."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared per row so that seen holds only this row's request.
    backend_.reset_observations();
    (void)row.call();
    const auto seen = backend_.requests();
    // One request per call, with its target compared whole.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, row.target);
  }
}

// Goes beneath the id helpers to the client itself, with hand-written paths sent through get and
// send_once.
TEST_F(Identifiers, TheClientSendsDotSegmentsAsGiven) {
  // A path built by hand keeps its dot segments: libcurl would otherwise send "/x".
  (void)api_->send_once(api_->get("/_test/echo/../x"));
  (void)api_->send_once(api_->get("/_test/./echo"));
  const auto seen = backend_.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The backend sees the dot segments as written. Nothing on the way removes a dot segment, so the
  // id checks are what keep one out of an id-built path.
  EXPECT_EQ(seen[0].target, "/_test/echo/../x");
  EXPECT_EQ(seen[1].target, "/_test/./echo");
}

}  // namespace
}  // namespace mk::api
