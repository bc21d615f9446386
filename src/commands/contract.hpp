// commands/contract.hpp: the contract between the core and the pages, written from the command
// table itself: each command's name, mode, page arguments (key and type, in the terms of
// `json::describe`) and answer, with the records and enumerations they use. The build writes it
// out for the pages (tools/command_contract): their `command(...)` calls are typed from it, and
// the fake core of their browser tests refuses what the core refuses.
//
//   nlohmann::ordered_json contract = commands::contract::describe(commands::all_rows());
//   contract["commands"]["busy_end"]  // {"mode":"at_once","args":[{"key":"id","type":{...}}],
//                                     //  "answer":null}
//
// `samples` gives calls made from the description, each with the refusal the row's own binding
// gives it, so the pages' copy of the rules is checked against the core's texts.
//
// Pure functions of the rows; no handler runs. Any thread.
#pragma once

#include <span>

#include <nlohmann/json.hpp>

#include "commands/call.hpp"

namespace mk::commands::contract {

// {"commands": {name: {"mode": "at_once" or "task", "args": [{"key", "type"}, ...],
//  "answer": type or null (not known)}, ...}, "records": {...}, "enums": {...}}; commands in the
// order of the rows. Throws std::logic_error when two records or enumerations share a name.
nlohmann::ordered_json describe(std::span<const CommandRow> rows);

// For every command of `description`: the call with every argument valid, the call with none,
// and calls where one argument (or one field of a record argument, down to records inside
// records) is left out or given a value of another kind. Each is {"command", "args", "refusal"}
// with the refusal text of the row's binding, or null when the arguments decode.
nlohmann::ordered_json samples(std::span<const CommandRow> rows,
                               const nlohmann::ordered_json& description);

}  // namespace mk::commands::contract
