// The contract with the pages: what the rows say of a few representative commands, that every
// row is described, that the sample calls are refused with the texts the calls themselves get,
// and the pages' declarations written from a description.
#include "commands/contract.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "calldetect/calldetect.hpp"
#include "command_contract/typescript.hpp"
#include "commands/table.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::commands {
namespace {

using Json = nlohmann::ordered_json;

// The description is built on the first call and the same object is returned after that, so every
// test here reads one shared description of the full table.
const Json& description() {
  static const Json described = contract::describe(all_rows());
  return described;
}

// The type entry expected for a 64-bit unsigned argument. Its bounds are JSON strings, not
// numbers; the maximum is the largest value a u64 holds.
constexpr std::string_view kU64 =
    R"({"kind":"integer","name":"u64","min":"0","max":"18446744073709551615"})";
constexpr std::string_view kText = R"({"kind":"string"})";

// Each expected entry is a command's whole description: its mode, its arguments in order with
// their keys and types, and its answer type, or null when it answers nothing.
TEST(CommandContract, DescribesWhatTheRowsSay) {
  struct Row {
    std::string_view command;
    std::string expected;  // the command's whole entry
  };
  // These are copied into std::string so the rows below can build their expected texts with
  // operator+, which std::string_view does not offer.
  const std::string u64(kU64);
  const std::string text(kText);
  // In calldetect_debug_trigger only `ended` and `auto` appear, because an injected value adds no
  // argument. mcp_set_port shows that a narrower integer carries its own name and bounds, here u16
  // from 0 to 65535.
  const Row rows[] = {
      {"busy_end",
       R"({"mode":"at_once","args":[{"key":"id","type":)" + u64 + R"(}],"answer":null})"},
      {"busy_begin",
       R"({"mode":"at_once","args":[{"key":"kind","type":{"kind":"enum","name":"BusyKind",)"
       R"("form":"name_or_map"}},{"key":"ttlSecs","type":{"kind":"optional","of":)" +
           u64 + R"(}}],"answer":null})"},
      {"recording_start", R"({"mode":"task","args":[{"key":"opts","type":{"kind":"record",)"
                          R"("name":"RecordingOptions"}}],"answer":null})"},
      {"organization_rename", R"({"mode":"task","args":[{"key":"orgGuid","type":)" + text +
                                  R"(},{"key":"newName",)"
                                  R"("type":)" +
                                  text + R"(}],"answer":{"kind":"record","name":"Organization"}})"},
      // Injected values take no key, whatever their place.
      {"calldetect_debug_trigger",
       R"({"mode":"task","args":[{"key":"ended","type":{"kind":"boolean"}},{"key":"auto",)"
       R"("type":{"kind":"boolean"}}],"answer":null})"},
      {"overlay_set_orientation",
       R"({"mode":"task","args":[{"key":"orientation","type":{"kind":"enum",)"
       R"("name":"Orientation","form":"name"}}],"answer":null})"},
      {"draft_test", R"({"mode":"task","args":[{"key":"guid","type":)" + text +
                         R"(},{"key":"conferenceGuid",)"
                         R"("type":)" +
                         text +
                         R"(},{"key":"inputValues","type":{"kind":"map"}}],)"
                         R"("answer":{"kind":"record","name":"DraftTestResponse"}})"},
      {"my_templates", R"({"mode":"task","args":[],"answer":{"kind":"list","of":{"kind":"record",)"
                       R"("name":"ReportTemplateMeta"}}})"},
      // A body run with an event sink of its row.
      {"mcp_set_port",
       R"({"mode":"task","args":[{"key":"port","type":{"kind":"integer","name":"u16",)"
       R"("min":"0","max":"65535"}}],"answer":{"kind":"record","name":"McpStatus"}})"},
  };
  // at() throws when a command is missing from the description, so a missing row fails the test
  // rather than being skipped. The expected text is parsed first, so the comparison is between
  // JSON values and spacing does not matter.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command));
    EXPECT_EQ(description().at("commands").at(std::string(row.command)), Json::parse(row.expected));
  }
}

// Three flags per field are checked: the rule (required or optional), whether null is accepted,
// and the type. Field 1 is not checked here.
TEST(CommandContract, RecordsSayWhichFieldsTakeNull) {
  const Json fields = description().at("records").at("RecordingOptions").at("fields");
  // ASSERT rather than EXPECT, so that the indexing below never reads past the end.
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0], Json::parse(R"({"key":"include_mic","type":{"kind":"boolean"},)"
                                   R"("rule":"required","null":false})"));
  // A device given as null is none chosen; the key is still required.
  EXPECT_EQ(fields[2], Json::parse(R"({"key":"mic_device_id","type":{"kind":"string"},)"
                                   R"("rule":"required","null":true})"));
  // An optional field is both allowed to be absent and allowed to be null.
  EXPECT_EQ(fields[3], Json::parse(R"({"key":"target_org_guid","type":{"kind":"optional",)"
                                   R"("of":{"kind":"string"}},"rule":"optional","null":true})"));
  // RecordingOptions is marked as decoded by position.
  EXPECT_TRUE(description().at("records").at("RecordingOptions").at("by_position").get<bool>());
  // An enumeration is described as its accepted names, in declaration order.
  EXPECT_EQ(description().at("enums").at("Orientation"),
            Json::parse(R"(["horizontal","vertical"])"));
}

// Every row is there once, and every record or enumeration a description names is described.
TEST(CommandContract, EveryRowIsDescribed) {
  const Json& commands = description().at("commands");
  // Commands form a JSON object keyed by name, so two rows with the same name would merge into one
  // key and the counts would no longer match.
  EXPECT_EQ(commands.size(), all_rows().size());
  std::set<std::string> named;
  // Walks a type and every type nested under "of" (inside optionals and lists). It records each
  // record or enumeration name with its kind as a prefix, so a record and an enum that share a
  // name stay separate. A map has no "of", so the walk stops there.
  std::function<void(const Json&)> walk = [&](const Json& type) {
    const std::string kind = type.at("kind").get<std::string>();
    if (kind == "record" || kind == "enum")
      named.insert(kind + ":" + type.at("name").get<std::string>());
    if (type.contains("of")) walk(type.at("of"));
  };
  for (const auto& [name, command] : commands.items()) {
    for (const Json& arg : command.at("args")) walk(arg.at("type"));
    if (!command.at("answer").is_null()) walk(command.at("answer"));
  }
  // Record fields are walked as well, so a record that is named only inside another record must
  // also be described.
  for (const auto& [name, record] : description().at("records").items()) {
    for (const Json& field : record.at("fields")) walk(field.at("type"));
  }
  for (const std::string& entry : named) {
    SCOPED_TRACE(entry);
    const bool is_record = entry.starts_with("record:");
    // The name is the text after the first colon. For example, "record:Opts" gives "Opts", which
    // is then looked up under "records".
    const std::string name = entry.substr(entry.find(':') + 1);
    EXPECT_TRUE(description().at(is_record ? "records" : "enums").contains(name));
  }
}

// The pages' copy of the rules is checked against these samples; each refusal must be the one
// the call itself gets from the dispatcher's row.
TEST(CommandContract, SamplesAreRefusedAsTheCallsAre) {
  // A full environment for running handlers: a temporary data directory, a manual clock and
  // executor, and a state. The injector always returns that state and handle, so any refusal comes
  // from argument decoding and never from a missing injected value.
  mk::testing::TempDir dir;
  rt::ManualClock clock;
  test::ManualExecutor executor(clock);
  auto state =
      AppState::create(std::make_shared<api::ApiClient>(), nullptr, nullptr, dir.path(), nullptr);
  auto handle = std::make_shared<calldetect::CallDetectorHandle>();
  const Injector injector{.app_state = [&](shell::Application*) { return state; },
                          .call_detector = [&](shell::Application*) { return handle; }};

  // Each sample names a command and its arguments, plus the refusal text expected for them, or
  // null when every argument is valid.
  const Json samples = contract::samples(all_rows(), description());
  std::set<std::string> decoded;
  std::size_t refused = 0;
  for (const Json& sample : samples) {
    const std::string command = sample.at("command").get<std::string>();
    // Valid samples are only counted, not run; running them could start real work.
    if (sample.at("refusal").is_null()) {
      decoded.insert(command);
      continue;
    }
    ++refused;
    SCOPED_TRACE(command + " " + sample.at("args").dump());
    const CommandRow* row = nullptr;
    // A linear search by name. If no row has the sample's name, the ASSERT below ends the test.
    for (const CommandRow& r : all_rows())
      if (r.name == command) row = &r;
    ASSERT_NE(row, nullptr);
    // The handler is called directly through its row, not through a dispatcher, so the refusal
    // comes straight from that row's decoding.
    Call call(command, nlohmann::json(sample.at("args")), nullptr, injector, executor);
    Answer answer = row->handler(call);
    ASSERT_TRUE(answer.is_refusal());
    EXPECT_EQ(answer.refusal().text, sample.at("refusal").get<std::string>());
  }
  // Each command's call with every argument valid decodes.
  EXPECT_EQ(decoded.size(), all_rows().size());
  // Refusal samples must outnumber the rows.
  EXPECT_GT(refused, all_rows().size());
}

// The pages' declarations from a small description.
TEST(ContractTypescript, DeclaresArgumentsAnswersRecordsAndEnums) {
  // A hand-made description that uses every field rule once (required, required but nullable,
  // optional, default, custom, null_as_default, omitted), a record that contains a list of itself,
  // and an enumeration.
  const Json contract = Json::parse(R"({
    "commands": {
      "a_plain": {"mode": "task", "args": [], "answer": null},
      "a_start": {"mode": "task", "args": [
          {"key": "opts", "type": {"kind": "record", "name": "Opts"}},
          {"key": "ttlSecs", "type": {"kind": "optional", "of": {"kind": "integer"}}},
          {"key": "side", "type": {"kind": "enum", "name": "Side", "form": "name"}}],
        "answer": {"kind": "list", "of": {"kind": "record", "name": "Tree"}}}
    },
    "records": {
      "Opts": {"by_position": true, "fields": [
        {"key": "include_mic", "type": {"kind": "boolean"}, "rule": "required", "null": false},
        {"key": "mic_device_id", "type": {"kind": "string"}, "rule": "required", "null": true},
        {"key": "target", "type": {"kind": "optional", "of": {"kind": "string"}},
         "rule": "optional", "null": true},
        {"key": "count", "type": {"kind": "integer"}, "rule": "default", "null": false},
        {"key": "raw", "type": {"kind": "string"}, "rule": "required", "null": false,
         "custom": true}]},
      "Tree": {"by_position": true, "fields": [
        {"key": "name", "type": {"kind": "string"}, "rule": "null_as_default", "null": true},
        {"key": "note", "type": {"kind": "optional", "of": {"kind": "string"}},
         "rule": "optional", "null": true, "omit": true},
        {"key": "children", "type": {"kind": "list", "of": {"kind": "record", "name": "Tree"}},
         "rule": "required", "null": false}]}
    },
    "enums": {"Side": ["left", "right"]}
  })");
  const std::string ts = tools::contract_typescript(contract);
  // Each expected fragment shows one mapping. A record used as an argument gets an "Arg" suffix.
  // "null": true adds `| null`. Optional and default fields get `?`, but only the optional one
  // also takes null. A custom field becomes unknown. In an answer record, null_as_default gives a
  // plain type and an omitted field gives `?` without null. A command with no arguments takes
  // Record<string, never>, and a null answer becomes unknown. a_plain and a_start each appear
  // twice, once among the argument types and once among the answer types.
  const char* expected[] = {
      "export type Side = \"left\" | \"right\";\n",
      "export type OptsArg = {\n"
      "  include_mic: boolean;\n"
      "  mic_device_id: string | null;\n"
      "  target?: string | null;\n"
      "  count?: number;\n"
      "  raw: unknown;\n"
      "};\n",
      // An answer's record as written: every key there, null where absent, unless left out.
      "export type Tree = {\n"
      "  name: string;\n"
      "  note?: string;\n"
      "  children: Array<Tree>;\n"
      "};\n",
      "  a_plain: Record<string, never>;\n",
      "  a_start: { opts: OptsArg; ttlSecs?: number | null; side: Side; };\n",
      "  a_plain: unknown;\n",
      "  a_start: Array<Tree>;\n",
      "export type CommandName = keyof CommandArgs;\n",
  };
  // Each fragment only has to appear somewhere in the output. The whole generated text is printed
  // when one is missing.
  for (const char* part : expected) {
    SCOPED_TRACE(part);
    EXPECT_NE(ts.find(part), std::string::npos) << ts;
  }
}

}  // namespace
}  // namespace mk::commands
