// fake_backend/fake_backend.hpp: the backend test server, on cpp-httplib over loopback.
//
// Speaks the backend's HTTP API from an in-memory state (users, access and refresh tokens with
// their expiry) and has switches for faults: latency, 5xx (or any status) answers, 498 on a
// token, a connection dropped in the middle of an answer, a body that stalls, a server clock
// that runs ahead, and a barrier that holds requests until enough have arrived.
//
//   FakeBackend backend;                                   // port 0: a free port; serving at once
//   auto user = backend.add_user("a@example.com", "Anna");
//   auto tokens = backend.issue_tokens(user);
//   ApiClientOptions o; o.base_url = backend.url();
//
// Routes come from the table in routes.cpp (`kRoutes`), which later work extends with rows of its
// own, plus `FakeBackendOptions::routes` for one test's needs (matched first). Every handler runs
// on a server thread; the state is guarded by one mutex. Requests under "/_test/" are helpers for
// tests only.
#pragma once

#include <httplib.h>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mk::testing {

class FakeBackend;

// One row of the route table. `pattern` is a regular expression over the path, as cpp-httplib
// takes it.
struct Route {
  std::string_view method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string_view pattern;
  void (*handler)(FakeBackend& backend, const httplib::Request& req, httplib::Response& res);
  // Instead of `handler`, for a route that reads its body itself as it arrives (POST only); the
  // body is then not kept in the request nor among the requests seen.
  void (*reader_handler)(FakeBackend& backend, const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) = nullptr;
};

// The built-in route table (routes.cpp), which includes the sign-in's rows (routes_auth.cpp).
std::span<const Route> default_routes();
std::span<const Route> auth_routes();
std::span<const Route>
order_routes();  // chunks, recording sessions, orders, workspaces, recordings
std::span<const Route> desktop_routes();  // version policy, release notes, feedback
// The recordings library: lists, details, edits and public links (routes_library.cpp); speeches,
// speakers and snapshots (routes_transcripts.cpp); reports and exports (routes_reports.cpp); the
// chat (routes_llm.cpp).
std::span<const Route> library_routes();
std::span<const Route> transcript_routes();
std::span<const Route> report_routes();
std::span<const Route> llm_routes();
// Team workspaces: creation, renaming, invitations, members, usage (routes_organizations.cpp);
// folders and moving recordings (routes_folders.cpp).
std::span<const Route> organization_routes();
std::span<const Route> folder_routes();
// Subscriptions: state, plans, purchases, plan changes, card updates, payments and seats
// (routes_subscription.cpp).
std::span<const Route> subscription_routes();
// Report templates, template drafts, test runs and report runs (routes_smart_reports.cpp).
std::span<const Route> smart_report_routes();
// The cloud MCP access: summary, connected apps, personal tokens (routes_integrations.cpp).
std::span<const Route> integration_routes();

struct FakeBackendOptions {
  std::string host = "127.0.0.1";
  int port = 0;              // 0: a free port
  std::size_t threads = 64;  // one per open connection while it is kept alive
  // Extra routes of one test, matched before the table (they may stand in for one of its rows).
  std::vector<
      std::pair<std::string, std::function<void(const httplib::Request&, httplib::Response&)>>>
      get_routes;
  std::vector<
      std::pair<std::string, std::function<void(const httplib::Request&, httplib::Response&)>>>
      post_routes;
};

struct FakeWorkspaceView;

struct FakeUser {
  std::int64_t id = 0;
  std::string email;
  std::string full_name;
  std::optional<std::string> password;  // none: no e-mail login
  bool otp_required = false;            // an e-mail login asks for a one-time code
  bool did_accept_terms_of_use = false;
};

// A one-time-code challenge of an e-mail login.
struct OtpChallengeState {
  std::int64_t user_id = 0;
  std::string code;  // the code "mailed" last
  std::chrono::system_clock::time_point expires_at;
  std::chrono::system_clock::time_point resend_at;
  int wrong_codes = 0;
  int resends = 0;
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// A request as the server saw it.
struct SeenRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  std::string remote;  // "addr:port" of the connection
  std::string target;  // the path with its query, as sent
};

class FakeBackend {
 public:
  explicit FakeBackend(FakeBackendOptions options = {});
  ~FakeBackend();

  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;

  // --- State ---------------------------------------------------------------------------------
  std::int64_t add_user(std::string email, std::string full_name);
  std::optional<FakeUser> user(std::int64_t id) const;
  // New tokens for `user_id`, valid for the given times.
  TokenPair issue_tokens(std::int64_t user_id,
                         std::chrono::seconds access_ttl = std::chrono::hours(1),
                         std::chrono::seconds refresh_ttl = std::chrono::hours(24 * 30));
  // Every request with this access token is answered 498 from now on.
  void expire_access_token(const std::string& token);
  // The refresh token no longer refreshes (answered 401).
  void revoke_refresh_token(const std::string& token);
  // The answer to the next refreshes: a status other than 200 (and its body) instead of tokens.
  void fail_refresh(int status, std::string body = "{}");

  // The refresh endpoint's answer for `refresh_token`: status and JSON body (a token reply with a
  // new pair on success; the old refresh token stops working).
  std::pair<int, std::string> refresh(const std::string& refresh_token);

  // For handlers: the user of the request's bearer token; else answers 401 (unknown or missing
  // token) or 498 (expired) and gives nothing.
  std::optional<std::int64_t> authorize(const httplib::Request& req, httplib::Response& res);

  // --- Sign-in -------------------------------------------------------------------------------
  // E-mail login: the user's password, and whether the login must be confirmed by a code.
  void set_password(std::int64_t user_id, std::string password);
  void set_otp_required(std::int64_t user_id, bool required);
  // The code last sent for a challenge (the test's mailbox).
  std::optional<std::string> otp_code(const std::string& challenge_token) const;
  // The code last sent to a user, by any challenge (for tests that never see the challenge).
  std::optional<std::string> last_otp_code(std::int64_t user_id) const;
  // Seconds until a code may be sent again (60 unless told).
  void set_otp_resend_after(std::chrono::seconds delay);
  // Registration replies leave out the refresh token.
  void set_register_without_refresh(bool without);
  // The user that the browser sign-in signs in (none: it redirects with an error).
  void set_oauth_user(std::optional<std::int64_t> user_id);

  // The route handlers' answers: a status and a JSON body.
  std::pair<int, std::string> login_with_password(const std::string& email,
                                                  const std::string& password);
  std::pair<int, std::string> confirm_otp(const std::string& challenge_token,
                                          const std::string& code);
  std::pair<int, std::string> resend_otp(const std::string& challenge_token);
  std::pair<int, std::string> register_user(const std::string& body);
  void accept_terms(std::int64_t user_id);
  std::optional<std::int64_t> oauth_user() const;

  // --- Workspaces and recordings ---------------------------------------------------------------
  // Every user gets a personal workspace "personal-<id>" when added. More workspaces (type
  // "organization" unless told; "team" for a team workspace), owned by `owner_id` and listed for
  // `member_ids` too; named `name`, or by their guid when it is empty.
  std::string add_organization(std::int64_t owner_id, std::string type = "organization",
                               std::vector<std::int64_t> member_ids = {}, std::string name = {});
  // A workspace's "balance_seconds" (3600 unless set) and "spend_minutes_mode" ("shared" unless
  // set), the personal ones included.
  void set_balance_seconds(const std::string& org_guid, std::int64_t seconds);
  void set_spend_minutes_mode(const std::string& org_guid, std::string mode);
  // A recording in workspace `org_guid`'s list: an object as "/organizations/{}/transcripts"
  // gives it (id, creation_date, draft_id, topic, status, declining_reason_code, user,
  // conference {guid, topic}); the "id" is set when missing. Newest first in the list.
  void add_conference(const std::string& org_guid, std::string item_json);
  // The list of a workspace as the backend would answer it now.
  std::vector<std::string> conferences(const std::string& org_guid) const;

  // --- Chunk uploads (resumable) --------------------------------------------------------------
  // How often chunk `n` of `identifier` arrived whole (a duplicate send counts again).
  int chunk_receipts(const std::string& identifier, std::uint32_t n) const;
  // The bytes of every chunk held for `identifier`, joined in order; none while any of 1..total
  // is missing or nothing arrived.
  std::optional<std::string> assembled(const std::string& identifier) const;
  // The backend loses chunk `n` of `identifier`.
  void drop_chunk(const std::string& identifier, std::uint32_t n);
  // The presence check's answer for a chunk the backend lacks (404 unless told; 204 plays a
  // backend that answers "present" without holding it).
  void set_missing_chunk_status(int status);
  // The next `count` chunk posts are cut off while their body is being read: the connection
  // closes after `after_bytes` bytes and the chunk is not kept.
  void cut_next_chunk_bodies(int count, std::size_t after_bytes = 65536);
  // The next `count` chunk posts are kept, then the connection closes before the answer.
  void lose_next_chunk_answers(int count);
  // Chunk bodies are read at most this fast (0: no limit).
  void set_upload_rate(std::size_t bytes_per_second);
  // Keep chunk bytes in memory (default) or only count and size them (benchmarks).
  void set_keep_chunk_bytes(bool keep);

  // --- Recording sessions ---------------------------------------------------------------------
  // Sessions started, by the session id; stops received per session id.
  std::vector<std::string> sessions_started() const;
  int session_stops(const std::string& session_id) const;
  int session_heartbeats(const std::string& session_id) const;
  bool session_active(const std::string& session_id) const;
  // The backend forgets the session (heartbeats then answer "recording_session_not_found").
  void end_session(const std::string& session_id);
  // The next `count` starts are answered with this status and {"detail":[{"key": key, ...}]}.
  void fail_next_session_starts(int count, int status, std::string key,
                                std::string props_json = "null");

  // --- Processing orders ----------------------------------------------------------------------
  // Status reads after "process" until an order's files are processed (2 unless told): the first
  // reads show the recording as pending, then as processed.
  void set_reads_until_processed(int reads);
  // The billing source that "attach" names for files with a recording session (default
  // "recording_session"; files without one are billed "upload").
  void set_session_billing_source(std::string source);
  // Orders created, oldest first, as their codes.
  std::vector<std::string> orders() const;
  // The order's status word from now on (none: not set; "denied", "completed" ...).
  void set_order_status(const std::string& order_code, std::optional<std::string> word);
  // The order's files are declined with `reason` on the next status read.
  void decline_order(const std::string& order_code, std::string reason);
  // The backend forgets the order: every call on it answers 404 "item_not_found".
  void forget_order(const std::string& order_code);
  int process_calls(const std::string& order_code) const;
  // The create request bodies as received, oldest first.
  std::vector<std::string> create_requests() const;
  // The workspace and folder of every process call the backend accepted, oldest first.
  struct ProcessTarget {
    std::string org_guid;
    std::optional<std::string> folder_guid;
    friend bool operator==(const ProcessTarget&, const ProcessTarget&) = default;
  };
  std::vector<ProcessTarget> process_targets(const std::string& order_code) const;
  // Holds `bytes` under `identifier` as a finished upload in one chunk, as if it had been sent.
  void add_uploaded_file(const std::string& identifier, std::string bytes);

  // --- Duration estimate ----------------------------------------------------------------------
  // The media time the backend counts for an uploaded file (none: derived from its bytes, one
  // second per 16000 bytes, rounded up).
  void set_media_duration(const std::string& identifier, std::optional<std::int64_t> seconds);
  // Files longer than this are estimated with the status "too_long" (14400 s unless told).
  void set_max_file_duration(std::int64_t seconds);

  // --- For the route handlers of routes_orders.cpp: a status and a JSON body each -------------
  // The fault that `fail_next`, `drop_next` or `stall_next` holds for this request, answered into
  // `res`; false when there is none. Routes that read their own body call it once the body is in.
  bool answer_injected_fault(const httplib::Request& req, httplib::Response& res);
  // A presence check of chunk `n` of `identifier`.
  int chunk_presence(std::int64_t user_id, const std::string& identifier, std::uint32_t n);
  // One chunk post: reads the body through `reader` and keeps the chunk unless the read is cut.
  // `answer` is false when the answer must be lost (the connection closes before it).
  struct ChunkPost {
    int status = 200;
    std::string body;
    bool cut = false;    // the body was cut mid-read: close without an answer
    bool answer = true;  // false: the chunk was kept, its answer is lost
  };
  ChunkPost receive_chunk(std::int64_t user_id, const httplib::Request& req,
                          const httplib::ContentReader& reader);
  std::pair<int, std::string> session_start(std::int64_t user_id, const std::string& body);
  std::pair<int, std::string> session_heartbeat(std::int64_t user_id, const std::string& id);
  std::pair<int, std::string> session_stop(std::int64_t user_id, const std::string& id);
  std::pair<int, std::string> order_create(std::int64_t user_id, const std::string& body);
  std::pair<int, std::string> order_attach(std::int64_t user_id, const std::string& code);
  std::pair<int, std::string> order_process(std::int64_t user_id, const std::string& code,
                                            const std::string& org_guid,
                                            const std::optional<std::string>& folder_guid);
  std::pair<int, std::string> order_status(std::int64_t user_id, const std::string& code);
  std::pair<int, std::string> order_get(std::int64_t user_id, const std::string& code);
  std::pair<int, std::string> order_estimate(std::int64_t user_id, const std::string& body);
  std::pair<int, std::string> organizations_of(std::int64_t user_id);
  std::pair<int, std::string> organization(std::int64_t user_id, const std::string& org_guid);
  struct ListQuery;  // the list's query (Library section)
  std::pair<int, std::string> transcripts(std::int64_t user_id, const std::string& org_guid,
                                          const ListQuery& query);
  std::pair<int, std::string> conference(std::int64_t user_id, const std::string& guid);

  // --- Library: recording lists, details, edits, public links ---------------------------------
  // A recording in full in workspace `org_guid`: `full_json` is an object as "/get-conference"
  // answers it; missing keys get defaults (a made guid, "id" = guid, "user_id" = the workspace's
  // owner, processed, no public link). Its list item (newest first) is made from it on every read,
  // in folder `folder_guid` when given. Only "user_id" and the workspace's owner may change it;
  // other members read it. Returns the guid.
  std::string add_library_recording(const std::string& org_guid, std::string full_json,
                                    std::optional<std::string> folder_guid = std::nullopt);
  // Reads of the recording (details, audio, public link) answer 403 "conference_access_expired"
  // with `until` and `days` while it is locked; its list item shows the lock.
  void set_access_locked(const std::string& guid, bool locked,
                         std::string until = "2026-11-30T00:00:00", int days = 0);
  // The backend refuses public links of this recording ("public_link_not_allowed").
  void set_public_link_allowed(const std::string& guid, bool allowed);
  // The recording as "/get-conference" answers its owner now; none when unknown or deleted.
  std::optional<std::string> library_recording(const std::string& guid) const;
  // What the list route reads from the query. `search` keeps items whose topic holds it (ASCII
  // letters case-blind) and gives them a "search_highlight"; a folder wins over `root_only`.
  struct ListQuery {
    int page = 1;
    int page_size = 20;
    std::optional<std::string> search;
    std::optional<std::string> folder_guid;
    bool root_only = false;
    // The full-text search: `search` also matches a recording's speech texts (the highlight's
    // "match_type" is then "transcript").
    bool in_transcripts = false;
  };
  // The route handlers' answers: a status and a JSON body; unknown recordings are 404
  // "item_not_found", changes by a member who may only read are 403 "not_enough_access_rights".
  std::pair<int, std::string> change_topic(std::int64_t user_id, const std::string& id,
                                           const std::string& topic);
  std::pair<int, std::string> delete_recording(std::int64_t user_id, const std::string& id);
  std::pair<int, std::string> audio_link(std::int64_t user_id, const std::string& id);
  // A link is kept until revoked; `regenerate` (or none yet) makes a new token.
  std::pair<int, std::string> public_link_enable(std::int64_t user_id, const std::string& id,
                                                 bool regenerate);
  std::pair<int, std::string> public_link_revoke(std::int64_t user_id, const std::string& id);

  // --- Library: transcripts (speeches, speakers) and snapshots --------------------------------
  // A recording's transcript from now on: the speeches and speakers as JSON arrays (text). Only
  // recordings given one here are known to the transcript routes; others answer 404.
  void set_transcript(const std::string& conf_id, const std::string& speeches_json,
                      const std::string& speakers_json);
  // A realistic transcript (transcript_gen.hpp): `length` of talk among `speakers` speakers.
  void seed_transcript(const std::string& conf_id, std::chrono::seconds length, int speakers,
                       std::uint32_t seed = 1);
  // The transcript as the backend holds it now (compact JSON arrays); none for an unknown one.
  std::optional<std::string> speeches_of(const std::string& conf_id) const;
  std::optional<std::string> speakers_of(const std::string& conf_id) const;
  // The guids of a recording's snapshots, oldest first.
  std::vector<std::string> snapshot_guids(const std::string& conf_id) const;
  // The transcripts' state, defined in routes_transcripts.cpp; the route handlers work on it
  // through `on_transcripts`, which holds the state lock while `fn` runs.
  struct TranscriptsState;
  std::pair<int, std::string> on_transcripts(
      const std::function<std::pair<int, std::string>(TranscriptsState&)>& fn);

  // --- Library: reports and exports -----------------------------------------------------------
  // The reply of the reports list of recording `conf_id` (a JSON text, answered as it stands);
  // a recording without one is answered 404 "item_not_found".
  void set_reports(const std::string& conf_id, std::string reports_json);
  // The reply of report `report_id` of recording `conf_id` (JSON text); unknown: 404.
  void set_report(const std::string& conf_id, const std::string& report_id,
                  std::string report_json);
  // What an export answers: a file of `size` generated bytes (`export_byte`), or `body` as it
  // stands, under `status` and `content_type`.
  struct ExportAnswer {
    int status = 200;
    std::string content_type = "application/octet-stream";
    std::optional<std::string> body;  // else `size` generated bytes
    std::size_t size = 0;
    bool chunked = false;                  // no Content-Length: the body is sent in chunks
    std::optional<std::size_t> cut_after;  // the connection drops after this many body bytes
  };
  // The answer of every export of recording `conf_id` (docx, xlsx, srt, tags) or, with a
  // `report_id`, of that report's export. An export of anything else is answered 404
  // "item_not_found".
  void set_export(const std::string& conf_id, ExportAnswer answer);
  void set_report_export(const std::string& conf_id, const std::string& report_id,
                         ExportAnswer answer);
  // Byte `i` of a generated export file.
  static char export_byte(std::size_t i);

  // For the route handlers of routes_reports.cpp.
  // A read of the list counts towards finishing the report runs on it.
  std::optional<std::string> reports_of(const std::string& conf_id);
  std::optional<std::string> report_of(const std::string& conf_id,
                                       const std::string& report_id) const;
  std::optional<ExportAnswer> export_of(const std::string& key) const;

  // --- Library: the chat ----------------------------------------------------------------------
  // A recording's chat, as GET "/llm/chat?guid=" answers it: a `ChatHistory` object's text
  // (messages, context_usage, is_limit_reached, suggested_questions, short_summary, chat_quota,
  // unavailable_reason). Questions and chat reads about a guid without a chat answer 404
  // "conference_not_found". A finished answer adds the question and the answer to "messages";
  // clearing empties "messages" and sets "context_usage" to 0, the rest stays.
  void set_chat(const std::string& guid, std::string history_json);
  std::optional<std::string> chat(const std::string& guid) const;
  int chat_clears(const std::string& guid) const;
  // Questions about `guid` and clearing its chat are refused with `status` and `body` (a business
  // error such as {"detail":[{"key":"chat_questions_limit_exceeded","props":{...}}]}) until
  // `refuse_chat` is called again with status 0.
  void refuse_chat(const std::string& guid, int status, std::string body = {});
  // One scripted answer of "/llm/ask-stream". Each piece is written and flushed by itself, so the
  // test chooses where the client's reads split: inside a line, inside a character, between CR
  // and LF.
  struct ChatStream {
    std::vector<std::string> pieces;
    // The answer waits before each of these pieces (the number of pieces: after the last) until
    // `release_chat_streams` (or the server stops).
    std::vector<std::size_t> pauses;
    // After the last piece the connection closes without ending the body.
    bool cut = false;
    // Called right before each piece is written (its index), on the server's thread.
    std::function<void(std::size_t piece)> on_piece;
  };
  // The answers to the next questions, in order; a question with none queued gets a short answer
  // of its own (a reasoning piece, text pieces, a context_usage piece and a done piece).
  void queue_chat_stream(ChatStream stream);
  // Releases every answer waiting at a pause.
  void release_chat_streams();
  // Blocks until `count` answers wait at a pause (true) or `limit` ran out (false); the count
  // starts from 0 again at each release.
  bool wait_chat_paused(int count, std::chrono::milliseconds limit);
  // The question bodies received, oldest first.
  std::vector<std::string> chat_questions() const;
  // For the route handlers (routes_llm.cpp): a status and a JSON body, or the answer's script.
  std::pair<int, std::string> chat_read(std::int64_t user_id, const std::string& guid) const;
  std::pair<int, std::string> chat_clear(std::int64_t user_id, const std::string& guid);
  // The refusal of a question (status, body) or, when it is taken, its script (status 0).
  std::pair<int, std::string> chat_ask(std::int64_t user_id, const std::string& body,
                                       ChatStream& script);
  // Adds a finished answer's question and text to the chat.
  void chat_answered(const std::string& guid, const std::string& question,
                     const std::string& answer);
  // Waits at a stream's pause; false when the server stops meanwhile.
  bool chat_pause();

  // --- Workspaces: roles, invitations, members, usage (fake_backend_workspaces.cpp) -----------
  // A member's role in workspace `org_guid`: "owner" for its owner, "editor" for a member unless
  // set, none for anyone else. Personal workspaces have their owner only.
  std::optional<std::string> role_of(const std::string& org_guid, std::int64_t user_id) const;
  void set_member_role(const std::string& org_guid, std::int64_t user_id, std::string role);
  // Rights follow the role: the owner and an "admin" rename, invite, see the sent invitations and
  // the usage and remove members (an admin only editors; nobody the owner); an "editor" does none
  // of it (403 "not_enough_access_rights"). A workspace the caller does not see is 404
  // "item_not_found".
  // A user owning this many team workspaces is refused another (400
  // "organization_creation_limit_exceeded"); none (the default): no limit.
  void set_creation_limit(std::optional<int> limit);
  // A workspace holding this many pending invitations is refused another (400
  // "organization_invitation_limit_exceeded"); none (the default): no limit.
  void set_invitation_limit(std::optional<int> limit);
  // A pending invitation of `email` to team workspace `org_guid`, as if an admin had sent it.
  void invite(const std::string& org_guid, std::string email);
  // The pending invitations of `org_guid`, as their addresses, oldest first.
  std::vector<std::string> invitations(const std::string& org_guid) const;
  // The members of `org_guid` besides its owner, ascending.
  std::vector<std::int64_t> members(const std::string& org_guid) const;
  // A member listed as inactive (active unless set).
  void set_member_active(const std::string& org_guid, std::int64_t user_id, bool active);
  // Last month's usage of `org_guid` (0 and 0 unless set).
  void set_usage(const std::string& org_guid, std::uint64_t seconds, std::uint64_t files_count);

  // For the route handlers of routes_organizations.cpp: a status and a JSON body each (204: none).
  std::pair<int, std::string> org_create(std::int64_t user_id, const std::string& body);
  std::pair<int, std::string> org_rename(std::int64_t user_id, const std::string& org_guid,
                                         const std::string& new_name);
  std::pair<int, std::string> org_invite(std::int64_t user_id, const std::string& org_guid,
                                         const std::string& email);
  std::pair<int, std::string> org_invitations_received(std::int64_t user_id) const;
  std::pair<int, std::string> org_invitation_answer(std::int64_t user_id,
                                                    const std::string& org_guid, bool accept);
  std::pair<int, std::string> org_invitations_sent(std::int64_t user_id,
                                                   const std::string& org_guid) const;
  std::pair<int, std::string> org_invitation_revoke(std::int64_t user_id,
                                                    const std::string& org_guid,
                                                    const std::string& email);
  std::pair<int, std::string> org_members(std::int64_t user_id, const std::string& org_guid) const;
  std::pair<int, std::string> org_member_remove(std::int64_t user_id, const std::string& org_guid,
                                                const std::string& member_id);
  std::pair<int, std::string> org_usage(std::int64_t user_id, const std::string& org_guid) const;

  // --- Folders (fake_backend_folders.cpp) -----------------------------------------------------
  // Each workspace's folder tree, listed in the order the folders were made. Folders nest two
  // levels at most (a top-level folder, depth 0, and its subfolders, depth 1): anything deeper is
  // refused 400 "folder_depth_exceeded". The owner and "admin" members may create, change and
  // delete folders and move anyone's recordings; an "editor" may list them and move only the
  // recordings it made (the others are skipped with the reason "not_enough_access_rights").
  // Unknown folders are 404 "item_not_found"; a workspace the user cannot see, 404
  // "organization_not_found". A folder's "transcripts_count" counts the library recordings filed
  // in it, and the list's items name the folder as the tree does.
  //
  // Seeds a folder with no check at all (benchmarks nest five levels); the new guid.
  std::string add_folder(const std::string& org_guid, std::string name,
                         std::optional<std::string> parent_guid = std::nullopt,
                         std::optional<std::string> icon = std::nullopt);
  // The folder as its workspace's owner lists it now; none when unknown or deleted.
  std::optional<std::string> folder(const std::string& guid) const;
  // The folder that holds library recording `guid` now; none at the top level or when unknown.
  std::optional<std::string> folder_of(const std::string& recording_guid) const;
  // The ten icon names that GET "/organizations/folders/icons" answers, in its order.
  static std::span<const std::string_view> folder_icon_names();
  // The route handlers' answers: a status and a JSON body.
  std::pair<int, std::string> folders_of(std::int64_t user_id, const std::string& org_guid) const;
  std::pair<int, std::string> folder_create(std::int64_t user_id, const std::string& org_guid,
                                            const std::string& body);
  std::pair<int, std::string> folder_update(std::int64_t user_id, const std::string& org_guid,
                                            const std::string& folder_guid,
                                            const std::string& body);
  // Recursive: the subfolders and every recording in them go too. Otherwise the subfolders move to
  // the top level and the recordings to the workspace's root. Either way 400
  // "folder_contains_processing_conferences" while a recording in the subtree is processing.
  std::pair<int, std::string> folder_delete(std::int64_t user_id, const std::string& org_guid,
                                            const std::string& folder_guid, bool recursive);
  // {"conference_guids", "folder_guid"} -> {"moved", "skipped": [{"guid", "reason"}]}; a recording
  // the workspace does not hold is skipped as "item_not_found".
  std::pair<int, std::string> transcripts_move(std::int64_t user_id, const std::string& org_guid,
                                               const std::string& body);

  // --- Subscriptions (fake_backend_subscription.cpp) -------------------------------------------
  // Each workspace's subscription, billing, payments and seats; a workspace is the request's
  // "organization_guid" (query or body), else the caller's "personal-<id>". Every workspace starts
  // without a subscription. Plans unless set: "free" (0 roubles, 30-minute recordings, 30 days
  // kept), "standard" (990, 600 minutes a month, 240-minute recordings, 90 days, reports and chat,
  // up to 10 seats) and "pro" (2490, no limits, reports, chat, mcp and api, up to 50 seats).
  // Reading the state is for every member; everything else for the owner and "admin" members (an
  // "editor" is refused 403 "not_enough_access_rights"); a workspace the caller does not see is
  // 404 "item_not_found". A purchase or a card update answers a page of this server's own,
  // "<url>/_test/pay/<id>", that the test (or the browser, through its button) completes: the
  // purchase then becomes an active subscription with billing (price x seats, "RUB", card
  // "•• 4242"), an "initial" payment and, in a team workspace, a seat for the owner; a card update
  // attaches card "•• 4444". A preview prices a change ("upgrade" when price x seats grows, charged
  // at once pro rata and applied; else "downgrade", pending until the period ends) under a quote
  // that expires after 10 minutes of the server's clock. The refusals carry the backend's business
  // keys: "subscription_already_active", "subscription_not_canceled", "subscription_canceled",
  // "plan_not_found", "plan_not_purchasable" (free or not public), "promo_not_found" (any promo but
  // "WELCOME", 10 % off the first payment), "quote_expired", "plan_unchanged", "card_required",
  // "no_free_seats", "organization_subscription_required", "plan_not_cancellable",
  // "invalid_input_data", a validation error on "billing_email".
  //
  // The plan list from now on (a JSON array's text, answered as it stands).
  void set_plans(std::string json_array);
  // Workspace `org_guid`'s state: an object with "subscription" and "billing" (each may be null or
  // missing) and, optionally, a "seats_summary" answered as it stands (else one is counted for a
  // team workspace). The seats follow the subscription's "seats"; holders beyond it lose theirs.
  void set_subscription(const std::string& org_guid, const std::string& state_json);
  // Workspace `org_guid` on `plan_code` from now, as if bought today: a subscription for `seats`
  // and, on a paid plan, billing with card "•• 4242"; no payment is recorded and no seat given.
  // False for a plan the list does not hold.
  bool start_subscription(const std::string& org_guid, const std::string& plan_code,
                          std::uint32_t seats = 1);
  // The state as the workspace's owner reads it now (compact JSON).
  std::string subscription(const std::string& org_guid) const;
  // Gives member `user_id` of team workspace `org_guid` a seat, as an assignment would; false when
  // there is no subscription or no free seat.
  bool give_seat(const std::string& org_guid, std::int64_t user_id);
  // Finishes the purchase or card update behind the page "/_test/pay/<id>"; false when unknown or
  // already finished.
  bool complete_checkout(const std::string& id);
  // The purchase or card update behind `id` waits to be finished.
  bool checkout_pending(const std::string& id) const;
  // Every quote handed out so far counts as expired.
  void expire_quotes();
  // A payment of `org_guid`, newest first from now on: an object as "/subscription/payments" lists
  // it; "payment_id", "attempt_number" and "created_at" are made when missing.
  void add_payment(const std::string& org_guid, const std::string& payment_json);
  // For the route handlers (routes_subscription.cpp): the answer to `method` on `path` (under
  // "/subscription") for `user_id`, with the query's "organization_guid" when it had one.
  std::pair<int, std::string> subscription_answer(std::int64_t user_id, const std::string& method,
                                                  const std::string& path,
                                                  const std::optional<std::string>& org_query,
                                                  const std::string& body);

  // --- Smart reports (fake_backend_smart_reports.cpp) ------------------------------------------
  // Public categories from the start: "meeting" (ui_order 1: "tpl-summary" "Итоги встречи" and
  // "tpl-tasks" "Задачи и ответственные", no input fields), "sales" (2: "tpl-client" with the
  // fields "Имя клиента" and "Этап сделки") and "hr" (3). Per user: own templates and drafts,
  // newest first; a template or draft of another user is 404 "item_not_found", as is an unknown
  // one. Detail reads under "/smart-reports/templates/my/{}" answer public templates too.
  // A generated draft: name = the description's first sentence cut to 60 characters, one text
  // field "field_N" (required) per comma-separated item of the fields' description; a blank
  // description is 422 "invalid_input_data". A test run or a report run adds a "processing"
  // report to the recording's reports list (a library recording or one given a list) that turns
  // "completed", with Markdown content, after 2 reads of that list; a second report run of a
  // template whose earlier one did not fail is 409 "duplicate_report".
  //
  // An own template of `user_id` from a template object (guid "my-N" when it has none); the guid.
  std::string add_my_template(std::int64_t user_id, const std::string& detail_json);
  // A draft of `user_id` (guid "draft-N" when it has none); the guid.
  std::string add_draft(std::int64_t user_id, const std::string& detail_json);
  // The user's own templates and drafts in full, newest first (compact JSON arrays).
  std::string my_templates(std::int64_t user_id) const;
  std::string drafts(std::int64_t user_id) const;
  // Every run of `conf_id` still processing completes now.
  void finish_reports(const std::string& conf_id);
  // Draft generations, test runs and report runs are answered `status` with `body` until called
  // again with status 0.
  void refuse_generation(int status, std::string body = {});
  // Draft generations and test runs wait this long before their answer (0 unless told).
  void set_generation_latency(std::chrono::milliseconds latency);
  // For the route handlers (routes_smart_reports.cpp): the answer of `op`, with the path's
  // arguments `a` and `b` and the request body; and the generation's wait.
  enum class SmartReportOp {
    Categories,
    CategoryTemplates,
    MyTemplates,
    MyTemplate,
    CreateMyTemplate,
    Drafts,
    Draft,
    DraftGenerate,
    DraftUpdate,
    DraftDelete,
    DraftTest,
    DraftConfirm,
    ReportGenerate,
    ReportDelete,
  };
  std::pair<int, std::string> smart_report_answer(std::int64_t user_id, SmartReportOp op,
                                                  const std::string& a, const std::string& b,
                                                  const std::string& body);
  void wait_generation_latency();

  // --- Cloud MCP access (fake_backend_integrations.cpp) ----------------------------------------
  // Each user's access to the backend's own MCP server. The summary names the server
  // "<url>/mcp" and its documentation "<url>/docs/mcp", and lists every workspace of the user
  // (the personal one first, then the others as "/organizations/my" lists them) with
  // "mcp_available" when the workspace's plan has the feature "mcp"; else "reason" is
  // "subscription_required" (no subscription), "plan_no_mcp" or, for a member of a team without a
  // seat, "no_seat". Apps connected through the browser are only seeded here. A created token is
  // "mkc_" and 32 random hex digits, its "prefix" the first 8 characters, its "expires_at" now and
  // "expires_in_days" (365 unless given); a blank name or days outside 1..1825 are refused 422
  // "invalid_input_data", an eleventh token 400 "pat_limit_exceeded"; revoking an unknown token
  // or connection is 404 "item_not_found". Dates are "YYYY-MM-DDTHH:MM:SSZ" on the server's clock.
  //
  // A connection of `user_id`: an object as "/integrations/mcp/connections" lists it; "id",
  // "scopes" (["mcp"]) and "created_at" are made when missing. Returns the id.
  std::int64_t add_mcp_connection(std::int64_t user_id, const std::string& connection_json);
  // A token of `user_id`, as if the user had created it; the creation's reply (with the token).
  std::string add_mcp_token(std::int64_t user_id, const std::string& name,
                            std::uint32_t days = 365);
  // False: the summary is answered 404, as by a backend without the cloud MCP server.
  void set_cloud_mcp_available(bool available);
  // The user's connections and tokens as they are listed now (JSON array texts).
  std::string mcp_connections_of(std::int64_t user_id) const;
  std::string mcp_tokens_of(std::int64_t user_id) const;
  // For the route handlers (routes_integrations.cpp): a status and a JSON body each (204: none).
  std::pair<int, std::string> mcp_summary(std::int64_t user_id);
  std::pair<int, std::string> mcp_connection_revoke(std::int64_t user_id, std::int64_t grant_id);
  std::pair<int, std::string> mcp_token_create(std::int64_t user_id, const std::string& body);
  std::pair<int, std::string> mcp_token_revoke(std::int64_t user_id, std::int64_t token_id);

  // --- Desktop: version policy, release notes, feedback ------------------------------------
  // The body of GET /desktop/v1/version-policy; none (the default): 404.
  void set_version_policy(std::optional<std::string> body);
  std::optional<std::string> version_policy() const;
  // The whole list that GET /desktop/v1/release-notes pages through with skip and limit (a JSON
  // array's text; "[]" by default). Text that is not an array is answered whole, as it stands.
  void set_release_notes(std::string json_array);
  std::string release_notes() const;

  // --- Faults --------------------------------------------------------------------------------
  // Every answer waits this long first.
  void set_latency(std::chrono::milliseconds latency);
  // The next `count` requests whose path starts with `path_prefix` (and whose method is `method`,
  // when one is given) are answered `status` with `body` instead of being routed (count < 0: all
  // of them).
  void fail_next(int status, int count, std::string path_prefix = "", std::string body = "",
                 std::string method = "");
  // The next `count` answers send their headers, then close the connection mid-body.
  void drop_next(int count);
  // The next `count` answers send their headers and half the body (none of it with `head_only`),
  // then stall until `release_stalls` (or the server stops).
  void stall_next(int count, bool head_only = false);
  // The next `count` requests whose path starts with `path_prefix` are answered `status` with a
  // body that never ends (JSON text that never closes), sent chunked or, with `announce_length`,
  // under a Content-Length of 1 TiB. It flows until the client goes away or the server stops.
  void endless_next(int status, int count, std::string path_prefix = "",
                    bool announce_length = false);
  void release_stalls();
  // The Date header of every answer runs this far ahead of the real clock.
  void set_clock_offset(std::chrono::seconds offset);
  // Requests to `path` wait until `count` of them have arrived (at most 10 s), then all go on.
  void set_barrier(std::string path, int count);
  // Requests to `path` wait before they are routed until `release_held` (or the server stops).
  void hold_requests(std::string path);
  void release_held();
  // Blocks until `count` requests are being held (true) or `limit` ran out (false).
  bool wait_held(int count, std::chrono::milliseconds limit);
  // Answers carry "Connection: close", so every request needs a new connection.
  void set_close_connections(bool close);
  // Whether answers carry a Date header (they do unless told otherwise).
  void set_send_date(bool send);

  // --- Observations --------------------------------------------------------------------------
  // TCP connections seen (distinct client address and port) since the start or the last reset.
  std::size_t connections_seen() const;
  void reset_observations();
  std::vector<SeenRequest> requests() const;
  std::size_t count(std::string_view path) const;

 private:
  struct Issued {
    std::int64_t user_id = 0;
    std::chrono::system_clock::time_point expires_at;
    bool expired = false;
  };

  struct OrdersState;
  // The state of uploads, sessions, orders and workspaces, made on first use. Needs mu_ held.
  OrdersState& orders_locked() const;
  // Workspace `org_guid` as `viewer` sees it; none when unknown or not the viewer's. Needs mu_.
  std::optional<FakeWorkspaceView> workspace_view_locked(const std::string& org_guid,
                                                         std::int64_t viewer) const;

  httplib::Server::HandlerResponse before_route(const httplib::Request& req,
                                                httplib::Response& res);
  void sleep_unless_stopping(std::chrono::milliseconds d);
  std::string new_token(std::string_view prefix);
  // A token reply for a new pair of `user_id`'s tokens. Needs mu_ held.
  std::string token_reply_locked(std::int64_t user_id, bool with_refresh);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string host_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                                       // guarded by mu_
  std::map<std::int64_t, FakeUser> users_;                      // guarded by mu_
  std::map<std::string, Issued> access_tokens_;                 // guarded by mu_
  std::map<std::string, Issued> refresh_tokens_;                // guarded by mu_
  std::optional<std::pair<int, std::string>> refresh_failure_;  // guarded by mu_
  std::map<std::string, OtpChallengeState> challenges_;         // guarded by mu_
  std::map<std::int64_t, std::string> mailbox_;                 // guarded by mu_; user -> last code
  std::chrono::seconds otp_resend_after_{60};                   // guarded by mu_
  bool register_without_refresh_ = false;                       // guarded by mu_
  std::optional<std::int64_t> oauth_user_;                      // guarded by mu_
  std::int64_t next_user_id_ = 1;                               // guarded by mu_
  std::uint64_t next_token_ = 1;                                // guarded by mu_
  std::chrono::milliseconds latency_{0};                        // guarded by mu_
  int fail_count_ = 0;                                          // guarded by mu_
  int fail_status_ = 0;                                         // guarded by mu_
  std::string fail_prefix_;                                     // guarded by mu_
  std::string fail_body_;                                       // guarded by mu_
  std::string fail_method_;                                     // guarded by mu_; empty: any
  int drop_count_ = 0;                                          // guarded by mu_
  int stall_count_ = 0;                                         // guarded by mu_
  bool stall_head_only_ = false;                                // guarded by mu_
  int endless_count_ = 0;                                       // guarded by mu_
  int endless_status_ = 0;                                      // guarded by mu_
  std::string endless_prefix_;                                  // guarded by mu_
  bool endless_announced_ = false;                              // guarded by mu_
  std::uint64_t stall_generation_ = 0;                          // guarded by mu_
  std::chrono::seconds clock_offset_{0};                        // guarded by mu_
  std::string barrier_path_;                                    // guarded by mu_
  int barrier_count_ = 0;                                       // guarded by mu_
  int barrier_arrived_ = 0;                                     // guarded by mu_
  std::string hold_path_;                                       // guarded by mu_; "" none
  int held_ = 0;                                                // guarded by mu_
  bool close_connections_ = false;                              // guarded by mu_
  bool send_date_ = true;                                       // guarded by mu_
  std::set<std::string> connections_;                           // guarded by mu_
  std::vector<SeenRequest> seen_;                               // guarded by mu_
  mutable std::shared_ptr<OrdersState> orders_;                 // guarded by mu_
  std::optional<std::string> version_policy_;                   // guarded by mu_
  std::string release_notes_ = "[]";                            // guarded by mu_

  // Library: lists, details, edits, public links (guarded by mu_).
  struct LibraryState;
  LibraryState& library_locked() const;  // made on first use; needs mu_
  // The owner of workspace `org_guid` when `viewer` sees it (or when no viewer is given and the
  // workspace is known); none otherwise. Needs mu_.
  std::optional<std::int64_t> workspace_owner_locked(const std::string& org_guid,
                                                     std::optional<std::int64_t> viewer) const;
  // One page of the list items `items` (newest first) of `org_guid` as `viewer` reads it, with the
  // library's recordings written out in full and the query's filters. Needs mu_.
  std::pair<int, std::string> library_page_locked(std::int64_t viewer, const std::string& org_guid,
                                                  const std::vector<nlohmann::json>& items,
                                                  const ListQuery& query) const;
  // The answer of "/get-conference" for a library recording; none when `guid` is not one. Needs
  // mu_.
  std::optional<std::pair<int, std::string>> library_conference_locked(
      std::int64_t viewer, const std::string& guid) const;
  mutable std::shared_ptr<LibraryState> library_;

  // Library: transcripts and snapshots (guarded by mu_).
  // Made on first use. Needs mu_ held.
  TranscriptsState& transcripts_locked() const;
  // The first piece of recording `conf_id`'s speech texts that matches `needle` (lower-case; ASCII
  // letters case-blind), as it is written there; none without a match. Needs mu_.
  std::optional<std::string> transcript_match_locked(const std::string& conf_id,
                                                     const std::string& needle) const;
  mutable std::shared_ptr<TranscriptsState> transcripts_;

  // Library: reports and exports (guarded by mu_).
  std::map<std::string, std::string> reports_lists_;    // by recording
  std::map<std::string, std::string> reports_;          // by "recording/report"
  std::map<std::string, ExportAnswer> export_answers_;  // by recording or "recording/report"

  // Workspaces: roles, invitations, members, usage (guarded by mu_).
  struct WorkspacesState;
  WorkspacesState& workspaces_locked() const;  // made on first use; needs mu_
  std::optional<std::string> role_of_locked(const std::string& org_guid,
                                            std::int64_t user_id) const;
  // The role of a member who is not the owner: the one set, else "editor".
  std::string member_role_locked(const std::string& org_guid, std::int64_t user_id) const;
  mutable std::shared_ptr<WorkspacesState> workspaces_;
  // The workspace records and people kept with the orders (fake_backend_orders.cpp). Need mu_.
  std::string add_organization_locked(std::int64_t owner_id, std::string type,
                                      std::vector<std::int64_t> member_ids, std::string name);
  // False when `org_guid` is unknown.
  bool rename_organization_locked(const std::string& org_guid, std::string name);
  // The members of team workspace `org_guid` besides its owner, ascending; none when unknown or
  // personal.
  std::optional<std::vector<std::int64_t>> team_members_locked(const std::string& org_guid) const;
  // Adds or drops `user_id` among the members of team workspace `org_guid`.
  void set_membership_locked(const std::string& org_guid, std::int64_t user_id, bool member);
  // The team workspaces that `user_id` owns.
  std::size_t teams_owned_locked(std::int64_t user_id) const;
  // Workspace `org_guid`'s record as `viewer` reads it; none when the viewer does not see it.
  std::optional<std::string> workspace_text_locked(const std::string& org_guid,
                                                   std::int64_t viewer) const;

  // Folders (guarded by mu_).
  struct FoldersState;
  FoldersState& folders_locked() const;  // made on first use; needs mu_
  mutable std::shared_ptr<FoldersState> folders_;
  // The tree's name and icon of folder `guid`, for the list's items; none when it is not one.
  // Needs mu_.
  struct FolderRef {
    std::string name;
    std::optional<std::string> icon;
  };
  std::optional<FolderRef> folder_ref_locked(const std::string& guid) const;
  // The library's recordings as the folder tree sees them (fake_backend_library.cpp); need mu_.
  // Recordings of `org_guid` per folder guid.
  std::map<std::string, std::int64_t> library_counts_locked(const std::string& org_guid) const;
  // Whether a recording of `org_guid` filed in one of `folders` is still processing.
  bool library_processing_in_locked(const std::string& org_guid,
                                    const std::set<std::string>& folders) const;
  // Every recording of `org_guid` filed in one of `folders` is deleted, or else goes to the root.
  void library_unfile_locked(const std::string& org_guid, const std::set<std::string>& folders,
                             bool delete_them);
  // Files recording `guid` of `org_guid` in `folder` (none: the root) for `viewer`, who may move
  // any recording or only its own; the reason it was skipped, or none when it moved.
  std::optional<std::string> library_refile_locked(std::int64_t viewer, bool any_recording,
                                                   const std::string& org_guid,
                                                   const std::string& guid,
                                                   const std::optional<std::string>& folder);

  // Subscriptions (guarded by mu_).
  struct SubscriptionsState;
  SubscriptionsState& subscriptions_locked() const;  // made on first use; needs mu_
  // Workspace `org_guid`'s state as `viewer` reads it (compact JSON). Needs mu_.
  std::string subscription_state_locked(const std::string& org_guid, std::int64_t viewer) const;
  mutable std::shared_ptr<SubscriptionsState> subscriptions_;

  // Smart reports (guarded by mu_).
  struct SmartReportsState;
  SmartReportsState& smart_reports_locked() const;  // made on first use; needs mu_
  mutable std::shared_ptr<SmartReportsState> smart_reports_;
  // Counts a read of `conf_id`'s reports list; runs read twice complete. Needs mu_.
  void count_reports_read_locked(const std::string& conf_id);

  // Cloud MCP access (guarded by mu_).
  struct McpState;
  McpState& mcp_locked() const;  // made on first use; needs mu_
  mutable std::shared_ptr<McpState> mcp_;
  // Why `viewer` may not use MCP in workspace `org_guid` ("subscription_required",
  // "plan_no_mcp", "no_seat"); none when its plan allows it (fake_backend_subscription.cpp).
  // Needs mu_.
  std::optional<std::string> mcp_refusal_locked(const std::string& org_guid,
                                                std::int64_t viewer) const;

  // Library: the chat (guarded by mu_).
  std::map<std::string, std::string> chats_;                          // guid -> ChatHistory text
  std::map<std::string, int> chat_clears_;                            // guid -> clears
  std::map<std::string, std::pair<int, std::string>> chat_refusals_;  // guid -> status, body
  std::vector<ChatStream> chat_streams_;                              // queued answers, next first
  std::vector<std::string> chat_questions_;                           // question bodies received
  std::uint64_t chat_release_generation_ = 0;
  int chat_paused_ = 0;                      // answers waiting at a pause
  std::vector<std::regex> reader_patterns_;  // routes that read their own body; set at start
};

// The chunk route, and the header its form's content type is moved to before the body is read.
inline constexpr const char* kChunkPath = "/conference_order/upload_file";
inline constexpr const char* kChunkFormTypeHeader = "X-Chunk-Form-Type";

// A backend business refusal's body: {"detail":[{"key": key, "props": props}]} (`props_json` as
// JSON text; "null" when there are none). For `fail_next` on the order calls.
std::string detail_body(const std::string& key, const std::string& props_json = "null");
// The same without props: {"detail":[{"key": key}]}.
std::string key_body(std::string_view key);
// "2026-12-13T23:59:01.123456": now in UTC, as the backend writes its dates.
std::string iso_now();

// Helpers for route handlers.
void reply_json(httplib::Response& res, int status, const std::string& json_text);
// A handler's status and JSON body as the answer; 204 goes out without a body.
void answer(httplib::Response& res, const std::pair<int, std::string>& reply);
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point t);

}  // namespace mk::testing
