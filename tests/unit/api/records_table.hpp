// A table of record fixtures for the backend records: input JSON, then what a read and a write
// give (the written bytes, or one part of them) or the reader's error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace mk::api::models::testing {

struct RecordCase {
  const char* name;
  std::string input;
  // Where to look in the written text: "" for all of it (compared byte for byte), else a JSON
  // pointer whose value is compared in its compact form ("/items/0/user").
  const char* pointer;
  // The written JSON, or "ERR <message>" (the reader's message; its place is checked elsewhere).
  std::string want;
};

// The written text of a read, or "ERR <message>".
template <class T>
std::string written_or_error(std::string_view input) {
  auto read = json::read_value<T>(input);
  if (!read.ok()) return "ERR " + read.error().message;
  // Both writers must agree: the direct one is what reaches the page.
  const std::string text = json::to_json_text(read.value());
  EXPECT_EQ(text, json::dump_compact(json::write_record(read.value()))) << input;
  return text;
}

template <class T>
void check_cases(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases) {
    const std::string got = written_or_error<T>(c.input);
    if (std::string_view(c.pointer).empty() || got.rfind("ERR ", 0) == 0) {
      EXPECT_EQ(got, c.want) << c.name << "\n  input: " << c.input;
      continue;
    }
    const auto tree = nlohmann::ordered_json::parse(got);
    const auto ptr = nlohmann::ordered_json::json_pointer(c.pointer);
    ASSERT_TRUE(tree.contains(ptr)) << c.name << ": no " << c.pointer << " in " << got;
    EXPECT_EQ(json::dump_compact(tree.at(ptr)), c.want) << c.name << "\n  input: " << c.input;
  }
}

// The reader's full error text (message and place), or "" when the input reads.
template <class T>
std::string error_text(std::string_view input) {
  auto read = json::read_value<T>(input);
  return read.ok() ? "" : read.error().text();
}

}  // namespace mk::api::models::testing
