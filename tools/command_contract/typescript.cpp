#include "command_contract/typescript.hpp"

#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace mk::tools {
namespace {

using Json = nlohmann::ordered_json;

// How a record is seen: as the core reads it (an argument) or writes it (an answer).
enum class Side { Read, Write };

bool is_identifier(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '$';
    if (!ok) return false;
  }
  return true;
}

std::string property(const std::string& key) { return is_identifier(key) ? key : Json(key).dump(); }

const std::string& text(const Json& value, const char* key) {
  return value.at(key).get_ref<const std::string&>();
}

class Writer {
 public:
  explicit Writer(const Json& contract) : contract_(contract) {}

  std::string module() {
    std::string args = "export interface CommandArgs {\n";
    std::string answers = "export interface CommandAnswers {\n";
    for (const auto& [name, command] : contract_.at("commands").items()) {
      args += "  " + property(name) + ": " + arguments(command.at("args")) + ";\n";
      const Json& answer = command.at("answer");
      answers += "  " + property(name) + ": " +
                 (answer.is_null() ? std::string("unknown") : type(answer, Side::Write)) + ";\n";
    }
    args += "}\n";
    answers += "}\n";

    std::string records;
    for (std::size_t i = 0; i < queue_.size(); ++i) {
      const auto [name, side] = queue_[i];
      records += record(name, side);
    }
    std::string enums;
    for (const std::string& name : enum_order_) {
      enums += "export type " + declare(name) + " =";
      bool first = true;
      for (const Json& variant : contract_.at("enums").at(name)) {
        enums += first ? " " : " | ";
        enums += variant.dump();
        first = false;
      }
      enums += ";\n";
    }
    return "// Generated at build time from the core's command table (tools/command_contract);\n"
           "// do not edit.\n\n" +
           enums + "\n" + records + args + "\n" + answers +
           "\nexport type CommandName = keyof CommandArgs;\n";
  }

 private:
  // A declared name, once.
  const std::string& declare(const std::string& name) {
    if (!declared_.insert(name).second) {
      throw std::logic_error("two declarations are named " + name);
    }
    return name;
  }

  std::string record_name(const std::string& name, Side side) {
    return side == Side::Read ? name + "Arg" : name;
  }

  std::string type(const Json& t, Side side) {
    const std::string& kind = text(t, "kind");
    if (kind == "string") return "string";
    if (kind == "boolean") return "boolean";
    if (kind == "integer" || kind == "number") return "number";
    if (kind == "any") return "unknown";
    if (kind == "map") return "Record<string, unknown>";
    if (kind == "optional") return type(t.at("of"), side) + " | null";
    if (kind == "list") return "Array<" + type(t.at("of"), side) + ">";
    if (kind == "enum") {
      const std::string& name = text(t, "name");
      if (enums_.insert(name).second) enum_order_.push_back(name);
      return name;
    }
    if (kind == "record") {
      const std::string& name = text(t, "name");
      if (queued_.insert({name, side}).second) queue_.emplace_back(name, side);
      return record_name(name, side);
    }
    throw std::logic_error("no TypeScript for a type of kind " + kind);
  }

  std::string arguments(const Json& args) {
    if (args.empty()) return "Record<string, never>";
    std::string out = "{";
    for (const Json& arg : args) {
      const Json& t = arg.at("type");
      const bool optional = text(t, "kind") == "optional";
      out +=
          " " + property(text(arg, "key")) + (optional ? "?: " : ": ") + type(t, Side::Read) + ";";
    }
    return out + " }";
  }

  std::string record(const std::string& name, Side side) {
    // A type, not an interface: it then fits a page's type that allows further keys.
    std::string out = "export type " + declare(record_name(name, side)) + " = {\n";
    for (const Json& field : contract_.at("records").at(name).at("fields")) {
      const Json& t = field.at("type");
      const std::string& kind = text(t, "kind");
      std::string key = property(text(field, "key"));
      if (side == Side::Read) {
        const bool may_leave_out = text(field, "rule") != "required";
        std::string value = field.value("custom", false) ? "unknown" : type(t, side);
        if (field.at("null").get<bool>() && kind != "optional" && kind != "any") value += " | null";
        out += "  " + key + (may_leave_out ? "?: " : ": ") + value + ";\n";
      } else if (field.value("omit", false) && kind == "optional") {
        out += "  " + key + "?: " + type(t.at("of"), side) + ";\n";
      } else {
        out += "  " + key + ": " + type(t, side) + ";\n";
      }
    }
    return out + "};\n\n";
  }

  const Json& contract_;
  std::vector<std::pair<std::string, Side>> queue_;
  std::set<std::pair<std::string, Side>> queued_;
  std::set<std::string> enums_;
  std::vector<std::string> enum_order_;
  std::set<std::string> declared_;
};

}  // namespace

std::string contract_typescript(const nlohmann::ordered_json& contract) {
  return Writer(contract).module();
}

}  // namespace mk::tools
