/*
 * Builds the page contract from the command rows and derives sample calls from it so refusals can
 * be compared. describe has each row's handler describe itself into one shared Definitions, and
 * emits each command's mode, args and answer along with the records and enumerations gathered.
 * samples reads that description back. For each command it builds an all-valid argument object
 * with valid, the empty object, and calls from variants that leave out or replace one argument; it
 * drops duplicates and runs only the binding's check on a Call whose executor does nothing.
 * samples looks each row's name up in the description, so it must come from describe over the same
 * rows.
 */
#include "commands/contract.hpp"

#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "rt/executor.hpp"

namespace mk::commands::contract {
namespace {

using Json = nlohmann::ordered_json;

// How deep samples go into records inside records (and lists of them).
constexpr int kSampleDepth = 2;
// Beyond this a recursive record gets no further items in its samples.
constexpr int kValidDepth = 6;

// The executor of a call whose body never runs.
class NoWork final : public rt::Executor {
 public:
  // Each of these drops its work: samples builds a Call only so the binding's check can run, and
  // nothing handed to this executor ever starts.
  void spawn_blocking(std::function<void()>) override {}
  void spawn_long(std::string, std::function<void()>) override {}
  void after(std::chrono::steady_clock::duration, std::function<void()>) override {}
  const rt::Clock& clock() const override { return rt::system_clock(); }
};

// Invalid, and any value outside the enum, fall out of the switch to "invalid"; describe writes
// that name without rejecting the row.
std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::AtOnce:
      return "at_once";
    case Mode::Task:
      return "task";
    case Mode::Invalid:
      break;
  }
  return "invalid";
}

// Values that stand where a slot of another kind is expected. Numbers stay within what a page's
// number holds exactly, so that both sides read the same value.
const std::vector<Json>& probes() {
  // Built once and returned by reference; variants copies the whole list into every result. -1 and
  // 4294967296 (2^32) both lie outside std::uint32_t, and 1.5 is not an integer.
  static const std::vector<Json> values = {
      nullptr,
      true,
      0,
      -1,
      1.5,
      4294967296,
      1e300,
      "x",
      Json::array(),
      Json::array({"x"}),
      Json::object(),
      Json{{"x", nullptr}},
  };
  return values;
}

// A value that `type` takes.
Json valid(const Json& type, const Json& description, int depth) {
  // Gives one fixed value per kind: an enumeration takes the first of its names and a record fills
  // every field. A type missing "kind", or an enum or record name absent from the description,
  // makes at() throw.
  const std::string& kind = type.at("kind").get_ref<const std::string&>();
  if (kind == "string") return "x";
  if (kind == "boolean") return true;
  if (kind == "integer") return 1;
  if (kind == "number") return 0.5;
  if (kind == "any") return Json{{"a", 1}};
  if (kind == "map") return Json{{"k", 1}};
  if (kind == "enum") return description.at("enums").at(type.at("name").get<std::string>()).at(0);
  // The depth cap acts only at optional and list: past kValidDepth an optional gives null and a
  // list an empty array, so a record nested through them stops there.
  if (kind == "optional") {
    if (depth > kValidDepth) return nullptr;
    return valid(type.at("of"), description, depth + 1);
  }
  if (kind == "list") {
    if (depth > kValidDepth) return Json::array();
    return Json::array({valid(type.at("of"), description, depth + 1)});
  }
  if (kind == "record") {
    Json out = Json::object();
    const Json& record = description.at("records").at(type.at("name").get<std::string>());
    for (const Json& field : record.at("fields")) {
      out[field.at("key").get<std::string>()] = valid(field.at("type"), description, depth + 1);
    }
    return out;
  }
  // A kind none of the branches knows is thrown as std::logic_error naming it.
  throw std::logic_error(fmt::format("no sample for a type of kind {}", kind));
}

// Values of other kinds (and, for records, the valid record with one field changed) for a slot
// of `type`.
std::vector<Json> variants(const Json& type, const Json& description, int depth) {
  // Starts from every probe, including ones the slot accepts, such as "x" for a string, so not
  // every variant is refused.
  std::vector<Json> out = probes();
  const std::string& kind = type.at("kind").get_ref<const std::string&>();
  if (kind == "enum") {
    const Json& names = description.at("enums").at(type.at("name").get<std::string>());
    const std::string first = names.at(0).get<std::string>();
    out.push_back("no_such_variant");
    out.push_back(Json{{first, nullptr}});
    out.push_back(Json{{first, 1}});
    out.push_back(Json{{"no_such_variant", nullptr}});
    if (names.size() > 1) out.push_back(Json{{first, nullptr}, {names.at(1), nullptr}});
  }
  // From kSampleDepth on, only the probes and enum extras remain. For a list of lists of integers,
  // depth 0 recurses at 1 and then at 2, where the integer gets probes only, each wrapped in two
  // arrays.
  if (depth >= kSampleDepth) return out;
  if (kind == "optional") {
    // An optional does not count as a level, so its inner type's variants are made at the same
    // depth.
    for (Json& v : variants(type.at("of"), description, depth)) out.push_back(std::move(v));
  } else if (kind == "list") {
    for (Json& v : variants(type.at("of"), description, depth + 1)) {
      out.push_back(Json::array({std::move(v)}));
    }
  } else if (kind == "record") {
    const Json base = valid(type, description, depth);
    const Json& record = description.at("records").at(type.at("name").get<std::string>());
    for (const Json& field : record.at("fields")) {
      const std::string key = field.at("key").get<std::string>();
      Json without = base;
      without.erase(key);
      out.push_back(std::move(without));
      for (Json& v : variants(field.at("type"), description, depth + 1)) {
        Json changed = base;
        changed[key] = std::move(v);
        out.push_back(std::move(changed));
      }
    }
    // base was filled in field order, and ordered_json keeps that order, so this array lists the
    // values by position. A copy missing the last value and one with an extra 1 follow.
    if (record.at("by_position").get<bool>()) {
      Json by_position = Json::array();
      for (const auto& [key, value] : base.items()) by_position.push_back(value);
      out.push_back(by_position);
      if (!by_position.empty()) {
        Json shorter = by_position;
        shorter.erase(shorter.size() - 1);
        out.push_back(std::move(shorter));
      }
      Json longer = std::move(by_position);
      longer.push_back(1);
      out.push_back(std::move(longer));
    }
  }
  return out;
}

}  // namespace

// One Definitions gathers the records and enumerations of all rows, so a record that several
// commands use is listed once. A row without describe throws std::logic_error.
Json describe(std::span<const CommandRow> rows) {
  json::Definitions defs;
  Json commands = Json::object();
  for (const CommandRow& row : rows) {
    if (row.handler.describe == nullptr) {
      throw std::logic_error(fmt::format("command {} has no description", row.name));
    }
    Json signature = row.handler.describe(defs);
    commands[std::string(row.name)] = {{"mode", mode_name(row.mode)},
                                       {"args", std::move(signature.at("args"))},
                                       {"answer", std::move(signature.at("answer"))}};
  }
  return {{"commands", std::move(commands)},
          {"records", std::move(defs.records)},
          {"enums", std::move(defs.enums)}};
}

Json samples(std::span<const CommandRow> rows, const Json& description) {
  NoWork executor;
  const Injector injector;
  Json out = Json::array();
  for (const CommandRow& row : rows) {
    const std::string name(row.name);
    const Json& args = description.at("commands").at(name).at("args");
    Json all_valid = Json::object();
    for (const Json& arg : args) {
      all_valid[arg.at("key").get<std::string>()] = valid(arg.at("type"), description, 0);
    }
    std::vector<Json> calls = {all_valid, Json::object()};
    for (const Json& arg : args) {
      const std::string key = arg.at("key").get<std::string>();
      Json without = all_valid;
      without.erase(key);
      calls.push_back(std::move(without));
      for (Json& v : variants(arg.at("type"), description, 0)) {
        Json changed = all_valid;
        changed[key] = std::move(v);
        calls.push_back(std::move(changed));
      }
    }
    // Duplicates are dropped by their dump. For a string argument the probe "x" equals its valid
    // value, so that changed call matches all_valid and is skipped. A command without arguments
    // gives {} twice and keeps one.
    std::set<std::string> seen;
    for (Json& call_args : calls) {
      if (!seen.insert(call_args.dump()).second) continue;
      // The shell hands the dispatcher a plain tree, whose objects keep their keys sorted.
      Call call(name, nlohmann::json(call_args), nullptr, injector, executor);
      // Only the binding's check runs, never the handler, so no command does any work while the
      // samples are made.
      std::optional<Refusal> refused = row.handler.check(call);
      out.push_back({{"command", name},
                     {"args", std::move(call_args)},
                     {"refusal", refused ? Json(refused->text) : Json(nullptr)}});
    }
  }
  return out;
}

}  // namespace mk::commands::contract
