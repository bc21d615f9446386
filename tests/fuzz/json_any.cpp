// Any JSON value from outside, read straight into its canonical text. The canonical text reads
// back to itself, and the tree of it gives the same text as the direct reading.
#include <cstddef>
#include <cstdint>

#include "core/json_any.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using mk::json::AnyValue;
  auto read = AnyValue::parse(mk::fuzz::as_text(data, size));
  if (!read.ok()) return 0;
  const AnyValue& value = read.value();
  auto again = AnyValue::parse(value.text());
  mk::fuzz::check(again.ok() && again.value() == value, "the canonical text reads to itself");
  const nlohmann::json tree = value.to_json();
  mk::fuzz::check(AnyValue::from_json(tree) == value, "the tree gives the same canonical text");
  mk::fuzz::check(value.array_size() == (tree.is_array() ? tree.size() : 0),
                  "the array size is the tree's");
  return 0;
}
