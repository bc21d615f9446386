// The encoders of identifiers and query values. What the identifier encoder lets through can
// only be one path segment; every encoding decodes back to the bytes it was given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/ids.hpp"
#include "core/percent.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

bool unreserved_or_escape(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '%';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mk;
  const std::string_view text = fuzz::as_text(data, size);

  auto segment = api::id_segment(text);
  fuzz::check(static_cast<bool>(segment) == static_cast<bool>(api::check_identifier(text)),
              "the encoder refuses what the check refuses");
  if (segment) {
    const std::string& s = segment.value();
    fuzz::check(!s.empty() && s != "." && s != "..", "a segment names no path step");
    for (char c : s) fuzz::check(unreserved_or_escape(c), "a segment holds only plain bytes");
    fuzz::check(percent::decode(s) == text, "a segment decodes to the identifier");
  }

  fuzz::check(percent::decode(percent::encode(text)) == text, "an encoding decodes back");
  // A form's "+" is a space; decode leaves it, so it is turned back first.
  std::string form = percent::form_encode(text);
  for (std::size_t at = form.find('+'); at != std::string::npos; at = form.find('+', at + 3)) {
    form.replace(at, 1, "%20");
  }
  fuzz::check(percent::decode(form) == text, "a form value decodes back");
  (void)percent::decode(text);
  return 0;
}
