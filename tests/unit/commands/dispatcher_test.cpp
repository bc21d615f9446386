// The command dispatcher: matching, argument decoding with the exact refusal texts, injected
// values, at-once against task rows, and the shape of each answer.
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "calldetect/calldetect.hpp"
#include "commands/table.hpp"
#include "core/json.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::commands {
namespace {

using nlohmann::json;

// ------------------------------------------------------------------------------------------------
// Test commands: each decodes "v" as one argument kind and answers with what it read.

struct Opts {
  // An argument record with one plain field and one nullable field, for the record rows of the
  // decoding table.
  bool include_mic = false;
  std::optional<std::string> mic_device_id;
};
// The fields are registered in this order, and writing the record back follows that order.
MK_RECORD(Opts, MK_FIELD(include_mic), MK_FIELD(mic_device_id))

// Keys declared out of ascending order, as many backend records have them.
struct Reading {
  std::string status;
  std::int64_t id = 0;
  std::optional<std::string> email;
  Opts opts;
};
MK_RECORD(Reading, MK_FIELD(status), MK_FIELD(id), MK_FIELD(email), MK_FIELD(opts))

enum class Orientation : std::uint8_t { Horizontal, Vertical };
// Only these lowercase names are accepted, so "Vertical" is refused.
MK_ENUM(Orientation, MK_VARIANT(Horizontal, "horizontal"), MK_VARIANT(Vertical, "vertical"))

template <class T>
Answer echo(Call&, T v) {
  return mk::json::write_record(v);
}

// Two parameters, so the tests can see which failing argument is reported first.
Answer two_args(Call&, std::uint32_t first, std::uint32_t second) {
  return nlohmann::ordered_json{first, second};
}

// These two names share a prefix. The different answers show which row was matched.
Answer drafts_delete(Call&) { return nlohmann::ordered_json("delete"); }
Answer drafts_force_delete(Call&) { return nlohmann::ordered_json("force"); }
Answer throws(Call&) { throw std::runtime_error("boom"); }

std::thread::id g_handler_thread;
// Records the thread the handler runs on. It answers "ran" only when MK_TRY gets a state;
// otherwise the call returns early with the state's refusal.
Answer where(Call& call) {
  g_handler_thread = std::this_thread::get_id();
  MK_TRY(auto state, call.state());
  return nlohmann::ordered_json("ran");
}

// bind maps each listed key, in order, to the handler's parameters after the Call. A row with no
// keys takes no arguments. AtOnce rows answer inside dispatch, and Task rows queue their work on
// the executor.
const CommandRow kTestRows[] = {
    {.name = "echo_text", .mode = Mode::AtOnce, .handler = bind<echo<std::string>, "v">},
    {.name = "echo_flag", .mode = Mode::AtOnce, .handler = bind<echo<bool>, "v">},
    {.name = "echo_u64", .mode = Mode::AtOnce, .handler = bind<echo<std::uint64_t>, "v">},
    {.name = "echo_i64", .mode = Mode::AtOnce, .handler = bind<echo<std::int64_t>, "v">},
    {.name = "echo_u32", .mode = Mode::AtOnce, .handler = bind<echo<std::uint32_t>, "v">},
    {.name = "echo_i32", .mode = Mode::AtOnce, .handler = bind<echo<std::int32_t>, "v">},
    {.name = "echo_u16", .mode = Mode::AtOnce, .handler = bind<echo<std::uint16_t>, "v">},
    {.name = "echo_opt_u32",
     .mode = Mode::AtOnce,
     .handler = bind<echo<std::optional<std::uint32_t>>, "v">},
    {.name = "echo_opt_text",
     .mode = Mode::AtOnce,
     .handler = bind<echo<std::optional<std::string>>, "v">},
    {.name = "echo_texts",
     .mode = Mode::AtOnce,
     .handler = bind<echo<std::vector<std::string>>, "v">},
    {.name = "echo_record", .mode = Mode::AtOnce, .handler = bind<echo<Opts>, "v">},
    {.name = "echo_reading", .mode = Mode::Task, .handler = bind<echo<Reading>, "v">},
    {.name = "echo_opt_record",
     .mode = Mode::AtOnce,
     .handler = bind<echo<std::optional<Opts>>, "v">},
    {.name = "echo_enum", .mode = Mode::AtOnce, .handler = bind<echo<Orientation>, "v">},
    {.name = "echo_any", .mode = Mode::AtOnce, .handler = bind<echo<json>, "v">},
    {.name = "two_args", .mode = Mode::AtOnce, .handler = bind<two_args, "first", "second">},
    {.name = "drafts_delete", .mode = Mode::AtOnce, .handler = bind<drafts_delete>},
    {.name = "drafts_force_delete", .mode = Mode::AtOnce, .handler = bind<drafts_force_delete>},
    {.name = "throws", .mode = Mode::Task, .handler = bind<throws>},
    {.name = "where_at_once", .mode = Mode::AtOnce, .handler = bind<where>},
    {.name = "where_task", .mode = Mode::Task, .handler = bind<where>},
};

// What a call got back.
struct Outcome {
  bool answered = false;
  bool ok = false;
  json value;
  // Taken from ordered_json::dump, so the key order of the answer is preserved for comparison.
  std::string text;  // the value as the page receives it, keys in the order they were sent
};

class DispatcherTest : public ::testing::Test {
 protected:
  // clock_ is declared before executor_ and dir_ after tmp_, so both are ready before they are
  // used here and in the body.
  DispatcherTest() : executor_(clock_) {
    state_ = AppState::create(std::make_shared<api::ApiClient>(), nullptr, nullptr, dir_, nullptr);
  }

  // The lambdas read with_state_ and handle_ each time they are called, not when the injector is
  // built. A test can therefore change them between dispatch and the running of a task.
  Injector injector() {
    return Injector{
        .app_state = [this](shell::Application*) { return with_state_ ? state_ : nullptr; },
        .call_detector = [this](shell::Application*) { return handle_; },
    };
  }

  // Calls `name` through `rows` and runs any task to its end.
  Outcome call(std::span<const CommandRow> rows, std::string_view name, shell::Payload payload,
               bool* handled = nullptr) {
    // A new dispatcher is built for every call, but state_ is shared, so the busy registry and the
    // stored settings carry over from one call to the next within a test.
    Dispatcher dispatcher(rows, injector(), executor_);
    auto outcome = std::make_shared<Outcome>();
    // The reply writes through a shared_ptr, so the Outcome stays alive for a reply that is held
    // by a queued task.
    shell::Reply reply =
        shell::Reply::to_function([outcome](bool ok, nlohmann::ordered_json value) {
          outcome->answered = true;
          outcome->ok = ok;
          // The text is taken before the value is moved into the outcome.
          outcome->text = value.dump();
          outcome->value = std::move(value);
        });
    // The return value tells whether any row matched the name.
    bool found = dispatcher.dispatch(name, std::move(payload), nullptr, reply);
    if (handled) *handled = found;
    // Runs queued tasks, so a task row has answered by the time call returns. If nothing answered,
    // the copy keeps answered false.
    executor_.run_blocking();
    return *outcome;
  }
  Outcome call(std::string_view name, shell::Payload payload) {
    return call(kTestRows, name, std::move(payload));
  }
  Outcome call_real(std::string_view name, shell::Payload payload) {
    return call(all_rows(), name, std::move(payload));
  }

  rt::ManualClock clock_;
  test::ManualExecutor executor_;
  mk::testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  std::shared_ptr<AppState> state_;
  bool with_state_ = true;
  std::shared_ptr<calldetect::CallDetectorHandle> handle_ =
      std::make_shared<calldetect::CallDetectorHandle>();
};

// ------------------------------------------------------------------------------------------------
// Matching

TEST_F(DispatcherTest, MatchesOnlyTheExactName) {
  using namespace std::string_view_literals;
  // The names differ from "drafts_delete" by case, a trailing space, a shorter or longer name, the
  // empty string, or an embedded NUL. The "sv" literal keeps the NUL, giving a length of 14.
  for (std::string_view name : {"Drafts_delete"sv, "drafts_delete "sv, "drafts_"sv,
                                "drafts_deletex"sv, ""sv, "DRAFTS_DELETE"sv, "drafts_delete\0"sv}) {
    SCOPED_TRACE(std::string(name));
    bool handled = true;
    Outcome o = call(kTestRows, name, json::object(), &handled);
    EXPECT_FALSE(handled);
    // An unmatched name gets no reply at all from the dispatcher.
    EXPECT_FALSE(o.answered) << "the shell answers an unknown name itself";
  }
  EXPECT_EQ(call("drafts_delete", json::object()).value, "delete");
  EXPECT_EQ(call("drafts_force_delete", json::object()).value, "force");
}

// Building the dispatcher over the real table checks the names for repeats. Every name must also
// be between 7 and 33 bytes long, inclusive.
TEST_F(DispatcherTest, RealTableHasUniqueNamesOfTheSystemsLength) {
  Dispatcher dispatcher(all_rows(), injector(), executor_);  // panics on a repeated name
  for (const auto& row : all_rows()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_GE(row.name.size(), 7u);
    EXPECT_LE(row.name.size(), 33u);
  }
}

// ------------------------------------------------------------------------------------------------
// Decoding: every argument kind, with the exact text for a refusal or its fixed opening.

struct DecodeRow {
  // The label used in SCOPED_TRACE.
  std::string_view name;
  std::string_view command;
  std::string_view args;  // JSON text
  // A value: its JSON text. A refusal: the whole text, or its opening when `prefix`.
  std::string_view expected;
  // When true, the call must be refused. With prefix also set, only the opening of the refusal
  // text is compared.
  bool refused = false;
  bool prefix = false;
};

// Every refusal starts with "invalid args `key` for command `name`: ". "invalid value" means an
// integer of the right kind out of range, such as -1 for u64 or 2^31+1 below i32. "invalid type"
// means a value of another JSON kind. The JSON parser reads 18446744073709551616, 1e3 and 1.0 as
// floating point, which is why they are type errors. A missing key, an array payload, and a key in
// the wrong case all give the same "missing required key" text.
constexpr DecodeRow kDecodeRows[] = {
    // texts and flags
    {"text", "echo_text", R"({"v":"a"})", R"("a")"},
    {"text given a number", "echo_text", R"({"v":1})",
     "invalid args `v` for command `echo_text`: invalid type: ", true, true},
    {"flag", "echo_flag", R"({"v":true})", "true"},
    {"flag given the text true", "echo_flag", R"({"v":"true"})",
     "invalid args `v` for command `echo_flag`: invalid type: ", true, true},
    {"flag given 1", "echo_flag", R"({"v":1})",
     "invalid args `v` for command `echo_flag`: invalid type: ", true, true},
    // unsigned 64-bit
    {"u64 zero", "echo_u64", R"({"v":0})", "0"},
    {"u64 largest", "echo_u64", R"({"v":18446744073709551615})", "18446744073709551615"},
    {"u64 negative", "echo_u64", R"({"v":-1})",
     "invalid args `v` for command `echo_u64`: invalid value: ", true, true},
    {"u64 fraction", "echo_u64", R"({"v":1.5})",
     "invalid args `v` for command `echo_u64`: invalid type: ", true, true},
    {"u64 exponent", "echo_u64", R"({"v":1e3})",
     "invalid args `v` for command `echo_u64`: invalid type: ", true, true},
    {"u64 whole float", "echo_u64", R"({"v":1.0})",
     "invalid args `v` for command `echo_u64`: invalid type: ", true, true},
    {"u64 as text", "echo_u64", R"({"v":"1"})",
     "invalid args `v` for command `echo_u64`: invalid type: ", true, true},
    {"u64 beyond range", "echo_u64", R"({"v":18446744073709551616})",
     "invalid args `v` for command `echo_u64`: invalid type: ", true, true},
    {"u64 null", "echo_u64", R"({"v":null})",
     "invalid args `v` for command `echo_u64`: invalid type: ", true, true},
    // signed 64-bit
    {"i64 smallest", "echo_i64", R"({"v":-9223372036854775808})", "-9223372036854775808"},
    {"i64 too large", "echo_i64", R"({"v":9223372036854775808})",
     "invalid args `v` for command `echo_i64`: invalid value: ", true, true},
    {"i64 float", "echo_i64", R"({"v":-2.5})",
     "invalid args `v` for command `echo_i64`: invalid type: ", true, true},
    // narrower integers
    {"u32 largest", "echo_u32", R"({"v":4294967295})", "4294967295"},
    {"u32 beyond", "echo_u32", R"({"v":4294967296})",
     "invalid args `v` for command `echo_u32`: invalid value: ", true, true},
    {"i32 below", "echo_i32", R"({"v":-2147483649})",
     "invalid args `v` for command `echo_i32`: invalid value: ", true, true},
    {"u16 port", "echo_u16", R"({"v":65535})", "65535"},
    {"u16 beyond", "echo_u16", R"({"v":65536})",
     "invalid args `v` for command `echo_u16`: invalid value: ", true, true},
    // optionals: absent and null alike are none
    {"optional absent", "echo_opt_u32", R"({})", "null"},
    {"optional null", "echo_opt_u32", R"({"v":null})", "null"},
    {"optional value", "echo_opt_u32", R"({"v":7})", "7"},
    {"optional wrong kind", "echo_opt_u32", R"({"v":"7"})",
     "invalid args `v` for command `echo_opt_u32`: invalid type: ", true, true},
    {"optional text", "echo_opt_text", R"({"v":"x"})", R"("x")"},
    // lists
    {"texts", "echo_texts", R"({"v":["a","b"]})", R"(["a","b"])"},
    {"texts with a number", "echo_texts", R"({"v":["a",2]})",
     "invalid args `v` for command `echo_texts`: invalid type: ", true, true},
    {"texts not a list", "echo_texts", R"({"v":"a"})",
     "invalid args `v` for command `echo_texts`: invalid type: ", true, true},
    // records keep their snake_case fields; undeclared fields are ignored
    {"record", "echo_record", R"({"v":{"include_mic":true,"mic_device_id":"d","x":1}})",
     R"({"include_mic":true,"mic_device_id":"d"})"},
    {"record missing field", "echo_record", R"({"v":{"mic_device_id":"d"}})",
     "invalid args `v` for command `echo_record`: missing field `include_mic`", true},
    {"record field of the wrong kind", "echo_record", R"({"v":{"include_mic":"yes"}})",
     "invalid args `v` for command `echo_record`: invalid type: ", true, true},
    {"record camelCase field", "echo_record", R"({"v":{"includeMic":true}})",
     "invalid args `v` for command `echo_record`: missing field `include_mic`", true},
    {"optional record null", "echo_opt_record", R"({"v":null})", "null"},
    // enumerations: the name, or an object whose only key is the name
    {"enum by name", "echo_enum", R"({"v":"vertical"})", R"("vertical")"},
    {"enum as object", "echo_enum", R"({"v":{"vertical":null}})", R"("vertical")"},
    {"enum other case", "echo_enum", R"({"v":"Vertical"})",
     "invalid args `v` for command `echo_enum`: unknown variant `Vertical`", true, true},
    // any JSON value, null included; but it must be there
    {"any null", "echo_any", R"({"v":null})", "null"},
    {"any object", "echo_any", R"({"v":{"b":1,"a":[true]}})", R"({"a":[true],"b":1})"},
    {"any absent", "echo_any", R"({})",
     "invalid args `v` for command `echo_any`: command echo_any missing required key v", true},
    // the payload as a whole
    {"missing key", "echo_u64", R"({})",
     "invalid args `v` for command `echo_u64`: command echo_u64 missing required key v", true},
    {"payload not an object", "echo_u64", R"([1])",
     "invalid args `v` for command `echo_u64`: command echo_u64 missing required key v", true},
    {"camelCase key differs from snake_case", "echo_u64", R"({"V":1})",
     "invalid args `v` for command `echo_u64`: command echo_u64 missing required key v", true},
    {"extra keys ignored", "echo_u64", R"({"v":3,"w":"x"})", "3"},
    // declaration order: the first failing parameter is reported
    {"first of two wrong", "two_args", R"({"first":"x","second":"y"})",
     "invalid args `first` for command `two_args`: invalid type: ", true, true},
    {"second wrong", "two_args", R"({"first":1,"second":-1})",
     "invalid args `second` for command `two_args`: invalid value: ", true, true},
};

// Every call must answer. A valid row compares the echoed value; a refused row compares its text
// in full or by prefix.
TEST_F(DispatcherTest, DecodesEveryKindWithTheShellsTexts) {
  for (const auto& row : kDecodeRows) {
    SCOPED_TRACE(std::string(row.name));
    Outcome o = call(row.command, json::parse(row.args));
    ASSERT_TRUE(o.answered);
    if (!row.refused) {
      EXPECT_TRUE(o.ok) << o.value.dump();
      EXPECT_EQ(o.value, json::parse(row.expected));
      continue;
    }
    EXPECT_FALSE(o.ok);
    // A refusal must come back as a JSON string, not as an error object.
    ASSERT_TRUE(o.value.is_string()) << "a refusal reaches the page as a string: " << o.value;
    const std::string text = o.value.get<std::string>();
    if (row.prefix) {
      EXPECT_TRUE(text.starts_with(row.expected)) << text;
    } else {
      EXPECT_EQ(text, row.expected);
    }
  }
}

// A refusal quotes at most the first 64 bytes of the value it refuses, cut between characters and
// marked as cut, so a value of any size comes back as a short text.
TEST_F(DispatcherTest, RefusalsQuoteOnlyAShortPrefixOfTheValue) {
  // long_x is 100064 bytes and starts with x64, so the quoted part is exactly x64.
  const std::string x64(64, 'x');
  const std::string long_x = x64 + std::string(100000, 'x');
  // "я" is 2 bytes in UTF-8. "a" plus 31 letters is 63 bytes, and a 32nd letter would make 65,
  // over 64. The quote therefore stops at 63 bytes rather than splitting a letter.
  std::string cyrillic = "a";  // 1 + 2 × 31 bytes fit, the 32nd letter would not
  for (int i = 0; i < 5000; ++i) cyrillic += "я";
  std::string cyrillic_cut = "a";
  for (int i = 0; i < 31; ++i) cyrillic_cut += "я";
  struct Row {
    std::string_view name;
    bool real;  // a command of the program's own table
    std::string_view command;
    json args;
    std::string expected;
  };
  // Over 64 bytes, the quote ends with "…" after the closing quote mark. A value of exactly 64
  // bytes is quoted whole, with no mark. The cut applies the same way to record fields, enum
  // names, and an enum given as an object key.
  const Row rows[] = {
      {"a page number given a long text", true, "conferences_list",
       json{{"orgGuid", "o"}, {"page", long_x}, {"pageSize", 20}},
       "invalid args `page` for command `conferences_list`: invalid type: string \"" + x64 +
           "\"…, expected u32"},
      {"a value of exactly the prefix", false, "echo_u64", json{{"v", x64}},
       "invalid args `v` for command `echo_u64`: invalid type: string \"" + x64 +
           "\", expected u64"},
      {"cut between characters", false, "echo_u64", json{{"v", cyrillic}},
       "invalid args `v` for command `echo_u64`: invalid type: string \"" + cyrillic_cut +
           "\"…, expected u64"},
      {"a field of a record", false, "echo_record", json{{"v", {{"include_mic", long_x}}}},
       "invalid args `v` for command `echo_record`: invalid type: string \"" + x64 +
           "\"…, expected a boolean"},
      {"an enumeration's name", false, "echo_enum", json{{"v", long_x}},
       "invalid args `v` for command `echo_enum`: unknown variant `" + x64 +
           "`…, expected `horizontal` or `vertical`"},
      {"an enumeration's name as a key", false, "echo_enum", json{{"v", {{long_x, nullptr}}}},
       "invalid args `v` for command `echo_enum`: unknown variant `" + x64 +
           "`…, expected `horizontal` or `vertical`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    // real chooses between the program's table and the test rows.
    Outcome o = row.real ? call_real(row.command, row.args) : call(row.command, row.args);
    EXPECT_FALSE(o.ok);
    // Failure output is limited to 300 characters, because the value may be 100 KB long.
    ASSERT_TRUE(o.value.is_string()) << o.text.substr(0, 300);
    EXPECT_EQ(o.value.get<std::string>(), row.expected);
  }
  // The busy registry reads its kinds itself, and cuts what it quotes the same way.
  const std::string opening = "invalid args `kind` for command `busy_begin`: ";
  const std::string unknown = opening + "unknown variant `" + x64 + "`…, expected one of ";
  // The first two rows give an unknown kind as text and as an object key. The third gives a known
  // kind whose value is text rather than null, which is refused as not a unit variant. Only the
  // opening is compared, and the size limit shows that the list of kinds follows without the long
  // value.
  const std::pair<json, std::string> busy_rows[] = {
      {json{{"kind", long_x}}, unknown},
      {json{{"kind", {{long_x, nullptr}}}}, unknown},
      {json{{"kind", {{"recording", long_x}}}},
       opening + "invalid type: string \"" + x64 + "\"…, expected unit variant"},
  };
  for (const auto& [args, expected] : busy_rows) {
    Outcome o = call_real("busy_begin", args);
    ASSERT_TRUE(o.value.is_string()) << o.text.substr(0, 300);
    const std::string text = o.value.get<std::string>();
    EXPECT_TRUE(text.starts_with(expected)) << text.substr(0, 300);
    EXPECT_LT(text.size(), 600u) << "the list of kinds follows, nothing more";
  }
}

// The check that the pages' contract is made with refuses as the call itself does.
TEST_F(DispatcherTest, BindingCheckRefusesAsTheCallDoes) {
  // A default Injector supplies nothing, so check has to succeed or refuse from the arguments
  // alone.
  const Injector none;
  for (const auto& row : kDecodeRows) {
    SCOPED_TRACE(std::string(row.name));
    const CommandRow* command = Dispatcher(kTestRows, injector(), executor_).find(row.command);
    ASSERT_NE(command, nullptr);
    Call probe(std::string(row.command), json::parse(row.args), nullptr, none, executor_);
    // For every decoding row, check must refuse exactly when the real call does, and with the same
    // text.
    std::optional<Refusal> refused = command->handler.check(probe);
    Outcome o = call(row.command, json::parse(row.args));
    ASSERT_EQ(refused.has_value(), row.refused);
    if (refused) {
      EXPECT_EQ(refused->text, o.value.get<std::string>());
    }
  }
}

// A bytes payload has no keys, so the first keyed argument is refused with a text that names the
// bytes payload.
TEST_F(DispatcherTest, BytesPayloadRefusesEachArgumentButNotACommandWithout) {
  Outcome o = call("echo_u64", shell::Bytes{1, 2, 3});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.value,
            "invalid args `v` for command `echo_u64`: command echo_u64 expected a value for key v "
            "but the IPC call used a bytes payload");
  // Optional arguments are refused as well: the payload has no keys to look in.
  EXPECT_FALSE(call("echo_opt_u32", shell::Bytes{}).ok);
  // busy_snapshot takes no arguments, so a bytes payload is accepted. The registry is empty, so
  // the answer is an empty array.
  Outcome snapshot = call_real("busy_snapshot", shell::Bytes{9});
  EXPECT_TRUE(snapshot.ok);
  EXPECT_EQ(snapshot.value, json::array());
}

// ------------------------------------------------------------------------------------------------
// Injected values

TEST_F(DispatcherTest, UnregisteredStateIsRefusedWithTheManageSentence) {
  // The injector now returns no state, so the call is refused with the sentence that names the
  // field `state`.
  with_state_ = false;
  Outcome o = call_real("busy_end", json{{"id", 1}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.value,
            "state not managed for field `state` on command `busy_end`. You must call "
            "`.manage()` before using this command");
  // Arguments declared before the state are decoded first.
  Outcome early = call_real("busy_end", json{{"id", "1"}});
  EXPECT_TRUE(
      early.value.get<std::string>().starts_with("invalid args `id` for command `busy_end`"))
      << early.value;
}

// With the microphone off the pages send its id as null: the options decode (none chosen), so
// without a state the call gets as far as the state.
TEST_F(DispatcherTest, RecordingOptionsTakeANullDevice) {
  with_state_ = false;
  // Valid options with the microphone off and its id null. The calls reach the missing state,
  // which shows that decoding accepted them.
  const json off = {
      {"include_mic", false}, {"system_device_id", "sink.monitor"}, {"mic_device_id", nullptr}};
  struct Row {
    std::string_view name, command;
    json args;
    std::string expected;
  };
  // A null device decodes. A number is a type error. Leaving the key out is still refused, because
  // the field is required even though it accepts null.
  const Row rows[] = {
      {"start, microphone off", "recording_start", json{{"opts", off}},
       state_not_managed_text("state", "recording_start")},
      {"start, no devices at all", "recording_start",
       json{{"opts",
             {{"include_mic", false}, {"system_device_id", nullptr}, {"mic_device_id", nullptr}}}},
       state_not_managed_text("state", "recording_start")},
      {"preview, microphone off", "recording_preview_start", json{{"opts", off}, {"seq", 1}},
       state_not_managed_text("state", "recording_preview_start")},
      {"start, device of another kind", "recording_start",
       json{{"opts", {{"include_mic", true}, {"system_device_id", ""}, {"mic_device_id", 5}}}},
       "invalid args `opts` for command `recording_start`: invalid type: integer `5`, expected a "
       "string"},
      {"start, the key itself left out", "recording_start",
       json{{"opts", {{"include_mic", false}, {"system_device_id", ""}}}},
       "invalid args `opts` for command `recording_start`: missing field `mic_device_id`"},
      {"start without options", "recording_start", json::object(),
       "invalid args `opts` for command `recording_start`: command recording_start missing "
       "required key opts"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    Outcome o = call_real(row.command, row.args);
    ASSERT_TRUE(o.answered);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, row.expected);
  }
}

TEST_F(DispatcherTest, UnregisteredCallDetectorIsRefusedUnderItsKey) {
  // The refusal names `handle` even though `ended` and `auto` are absent, so the handle is looked
  // up before those arguments are decoded.
  handle_ = nullptr;
  Outcome o = call_real("calldetect_debug_trigger", json::object());
  EXPECT_EQ(o.value,
            "state not managed for field `handle` on command `calldetect_debug_trigger`. You must "
            "call `.manage()` before using this command");
}

// ------------------------------------------------------------------------------------------------
// Threads and answers

TEST_F(DispatcherTest, AtOnceRowsAnswerBeforeDispatchReturnsOnTheCallingThread) {
  // An at-once row runs its handler inside dispatch on the calling thread and queues nothing.
  Dispatcher dispatcher(kTestRows, injector(), executor_);
  bool answered = false;
  // Cleared first, so the check below cannot pass on a value left by another test.
  g_handler_thread = {};
  dispatcher.dispatch("where_at_once", json::object(), nullptr,
                      shell::Reply::to_function([&](bool, json) { answered = true; }));
  EXPECT_TRUE(answered);
  EXPECT_EQ(g_handler_thread, std::this_thread::get_id());
  EXPECT_EQ(executor_.pending_blocking(), 0u);
}

TEST_F(DispatcherTest, TaskRowsReturnAtOnceAndDecodeInTheTask) {
  Dispatcher dispatcher(kTestRows, injector(), executor_);
  std::optional<json> answer;
  with_state_ = false;
  // State is off when the call arrives and on when the task runs. The answer "ran" proves the
  // lookup happens inside the task.
  bool handled = dispatcher.dispatch("where_task", json::object(), nullptr,
                                     shell::Reply::to_function([&](bool, json v) { answer = v; }));
  EXPECT_TRUE(handled);
  EXPECT_FALSE(answer) << "a task row is answered by its task";
  ASSERT_EQ(executor_.pending_blocking(), 1u);
  // The state is looked up when the task runs, not when the call arrives.
  with_state_ = true;
  executor_.run_blocking();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "ran");
}

TEST_F(DispatcherTest, HandlerErrorsAreObjectsWithSortedKeys) {
  Outcome o = call_real("debug_arm_cooldown", json{{"seconds", 5}});
  EXPECT_FALSE(o.ok);
  // A handler's error reaches the page as an object whose keys are sorted: code, kind, message,
  // params.
  EXPECT_EQ(o.text, R"({"code":"generic","kind":"Internal","message":"debug builds only",)"
                    R"("params":{"message":"debug builds only"}})");
  // Arguments are decoded before the handler refuses.
  Outcome missing = call_real("debug_arm_cooldown", json::object());
  EXPECT_EQ(missing.value,
            "invalid args `seconds` for command `debug_arm_cooldown`: command debug_arm_cooldown "
            "missing required key seconds");
  // Other rows answer with an error object as well, including a task row whose arguments are all
  // valid.
  EXPECT_TRUE(call_real("debug_set_plan_limit", json::object()).value.is_object());
  Outcome task = call_real("calldetect_debug_trigger", json{{"ended", true}, {"auto", false}});
  EXPECT_TRUE(task.value.is_object());
  EXPECT_EQ(task.value["message"], "debug builds only");
}

TEST_F(DispatcherTest, ValuesKeepTheirKeyOrderToTheReply) {
  // A record in declaration order, nested records and all, from a task row.
  Outcome read =
      call("echo_reading", json::parse(R"({"v":{"opts":{"mic_device_id":null,"include_mic":true},)"
                                       R"("id":7,"email":null,"status":"ok"}})"));
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_EQ(read.text, R"({"status":"ok","id":7,"email":null,)"
                       R"("opts":{"include_mic":true,"mic_device_id":null}})");
  // One of the core's own values.
  ASSERT_TRUE(call_real("busy_begin", json{{"kind", "llm_stream"}}).ok);
  // A value from the core's own registry also keeps its key order: id, kind, elapsed_secs,
  // cancellable.
  EXPECT_EQ(call_real("busy_snapshot", json::object()).text,
            R"([{"id":1,"kind":"llm_stream","elapsed_secs":0,"cancellable":false}])");
}

TEST_F(DispatcherTest, AHandlerThatThrowsStillAnswers) {
  // An exception from the handler becomes an Internal error object carrying the exception's
  // message, so the page still gets an answer.
  Outcome o = call("throws", json::object());
  ASSERT_TRUE(o.answered);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.value["kind"], "Internal");
  EXPECT_EQ(o.value["message"], "boom");
}

// ------------------------------------------------------------------------------------------------
// The core's own rows

TEST_F(DispatcherTest, BusyCommandsFollowTheRegistry) {
  // state_ is shared, so ids count up from 1 across calls: 1, 2, 3, 4. A null ttlSecs is accepted,
  // and so is the kind as an object whose only key is the name.
  Outcome begun = call_real("busy_begin", json{{"kind", "llm_stream"}});
  ASSERT_TRUE(begun.ok) << begun.value;
  EXPECT_EQ(begun.value, 1);
  EXPECT_EQ(call_real("busy_begin", json{{"kind", "draft_sync"}, {"ttlSecs", nullptr}}).value, 2);
  EXPECT_EQ(call_real("busy_begin", json{{"kind", json{{"payment_wait", nullptr}}}}).value, 3);
  // The largest time-to-live the page can send keeps the entry alive.
  EXPECT_EQ(
      call_real("busy_begin", json{{"kind", "template_wizard"}, {"ttlSecs", UINT64_MAX}}).value, 4);

  // The snapshot lists the entries in the order they began.
  Outcome listed = call_real("busy_snapshot", json::object());
  ASSERT_EQ(listed.value.size(), 4u);
  EXPECT_EQ(listed.value[0]["kind"], "llm_stream");
  EXPECT_EQ(listed.value[3]["kind"], "template_wizard");
  EXPECT_EQ(listed.value[0]["cancellable"], false);

  // Ending an entry answers null, even for an id that was never given out. The snapshot then drops
  // from 4 entries to 3.
  EXPECT_EQ(call_real("busy_end", json{{"id", 1}}).value, nullptr);
  EXPECT_EQ(call_real("busy_end", json{{"id", 99}}).value, nullptr) << "an unknown id is no error";
  EXPECT_EQ(call_real("busy_snapshot", json::object()).value.size(), 3u);
}

TEST_F(DispatcherTest, BusyCommandsRefuseBadArguments) {
  struct Row {
    std::string_view name, command, args, opening;
  };
  // With both kind and ttlSecs wrong, kind is reported because it comes first. A negative ttl is
  // an invalid value, not a type error.
  const Row rows[] = {
      {"id -1", "busy_end", R"({"id":-1})",
       "invalid args `id` for command `busy_end`: invalid value: "},
      {"id 1.5", "busy_end", R"({"id":1.5})",
       "invalid args `id` for command `busy_end`: invalid type: "},
      {"id as text", "busy_end", R"({"id":"1"})",
       "invalid args `id` for command `busy_end`: invalid type: "},
      {"unknown kind", "busy_begin", R"({"kind":"Recording"})",
       "invalid args `kind` for command `busy_begin`: unknown variant `Recording`"},
      {"kind and ttl wrong: kind first", "busy_begin", R"({"kind":5,"ttlSecs":"x"})",
       "invalid args `kind` for command `busy_begin`: invalid type: "},
      {"ttl wrong", "busy_begin", R"({"kind":"llm_stream","ttlSecs":-5})",
       "invalid args `ttlSecs` for command `busy_begin`: invalid value: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    Outcome o = call_real(row.command, json::parse(row.args));
    ASSERT_TRUE(o.value.is_string()) << o.value;
    EXPECT_TRUE(o.value.get<std::string>().starts_with(row.opening)) << o.value;
  }
  // None of the refused busy_begin calls added an entry.
  EXPECT_EQ(call_real("busy_snapshot", json::object()).value, json::array())
      << "a refused call changes nothing";
}

TEST_F(DispatcherTest, CrashReportIsHandedOverOnce) {
  // With no report file, the answer is null.
  EXPECT_EQ(call_real("take_crash_report", json::object()).value, nullptr);
  std::filesystem::create_directories(dir_ / "crash");
  const std::string report = R"({"app_version":"0.13.0","message":"x"})";
  std::ofstream(dir_ / "crash" / "last_panic.json") << report;
  // The first take returns the file's text unparsed as a JSON string. The next take returns null,
  // so a report is handed over once.
  Outcome first = call_real("take_crash_report", json::object());
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.value, report) << "the text as read, not parsed";
  EXPECT_EQ(call_real("take_crash_report", json::object()).value, nullptr);
}

// i18n_get_locale is a task row: nothing is answered until the executor runs.
TEST_F(DispatcherTest, LocaleIsReadInATask) {
  Dispatcher dispatcher(all_rows(), injector(), executor_);
  std::optional<json> answer;
  dispatcher.dispatch("i18n_get_locale", json::object(), nullptr,
                      shell::Reply::to_function([&](bool, json v) { answer = v; }));
  EXPECT_FALSE(answer);
  executor_.run_blocking();
  EXPECT_EQ(answer, json("ru"));
}

TEST_F(DispatcherTest, FrontendLogWritesAtTheNamedLevel) {
  struct Row {
    const char* level;
    std::optional<logging::Level> written;  // none: dropped by the default filter
  };
  // Lowercase error, warn and info map to their levels. Any other text, including "WARN" and the
  // empty string, is written at Info. "debug" is written at Debug, which the default filter drops,
  // so nothing is captured.
  const Row rows[] = {
      {"error", logging::Level::Error}, {"warn", logging::Level::Warn},
      {"info", logging::Level::Info},   {"WARN", logging::Level::Info},
      {"trace", logging::Level::Info},  {"", logging::Level::Info},
      {"debug", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.level);
    mk::testing::LogCapture logs;
    Outcome o = call_real("frontend_log", json{{"level", row.level}, {"message", "x"}});
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(o.value.is_null());
    // Messages are read from the debug commands' log target, each prefixed with "[frontend] ".
    const auto written = logs.messages_from("mirekoda_recorder::commands::debug");
    if (!row.written) {
      EXPECT_TRUE(written.empty());
      continue;
    }
    ASSERT_EQ(written, std::vector<std::string>{"[frontend] x"});
    EXPECT_EQ(logs.messages_at(*row.written), std::vector<std::string>{"[frontend] x"});
  }
}

TEST_F(DispatcherTest, DefaultTargetIsStoredUnchangedAndNullClearsIt) {
  // The organisation id is stored as given, without trimming spaces. Null clears it, and a number
  // is refused.
  EXPECT_TRUE(call_real("recording_set_default_target", json{{"orgGuid", " org-1 "}}).ok);
  EXPECT_EQ(state_->default_target_org->get(), std::optional<std::string>(" org-1 "));
  EXPECT_TRUE(call_real("recording_set_default_target", json{{"orgGuid", nullptr}}).ok);
  EXPECT_EQ(state_->default_target_org->get(), std::nullopt);
  EXPECT_FALSE(call_real("recording_set_default_target", json{{"orgGuid", 5}}).ok);
}

TEST_F(DispatcherTest, PermissionsAreGrantedWithoutAsking) {
  // Every check and request reports permission granted, and checking again after the requests
  // gives the same report.
  const char* report = R"({"mic":"granted","screen":"granted","window_titles":true})";
  EXPECT_EQ(call_real("permissions_check", json::object()).text, report);
  EXPECT_EQ(call_real("permissions_request_mic", json::object()).text, R"("granted")");
  EXPECT_EQ(call_real("permissions_request_screen", json::object()).text, "true");
  EXPECT_EQ(call_real("permissions_probe_screen", json::object()).text, "true");
  EXPECT_EQ(call_real("permissions_check", json::object()).text, report);
}

}  // namespace
}  // namespace mk::commands
