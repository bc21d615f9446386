// command_contract/typescript.hpp: the pages' declarations of the core's commands, written from
// the contract (commands/contract.hpp).
//
// For each command the arguments' object (`CommandArgs`) and the answer (`CommandAnswers`,
// `unknown` where the core does not say). A record an argument carries is declared as the core
// reads it, under its name with "Arg" after it (keys that may be left out are optional, null only
// where the core takes null); a record an answer carries as the core writes it, under its name.
// Enumerations are unions of their names. Records are object types (not interfaces), so that a
// page's own type that allows further keys takes them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace mk::tools {

// The TypeScript module. Throws std::logic_error on a description it cannot declare (an unknown
// kind, two declarations of one name).
std::string contract_typescript(const nlohmann::ordered_json& contract);

}  // namespace mk::tools
