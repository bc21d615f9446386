// A page message's args text as the shell parses it, then each argument of the recording
// commands through the argument decoder, as a handler asks for it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/options.hpp"
#include "commands/call.hpp"
#include "fuzz/fuzz_check.hpp"
#include "shell/bridge.hpp"

namespace {

using namespace mk;

template <class T>
void decode(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return;
  const auto found = args.find(key);
  if (found == args.end()) return;
  T out{};
  if (auto refused = commands::ArgDecoder<T>::decode(*found, out)) {
    fuzz::check(!refused->empty(), "a refused argument says why");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = shell::detail::parse_untrusted_json(fuzz::as_text(data, size));
  if (!parsed) return 0;
  const nlohmann::json& args = parsed.value();
  decode<audio::RecordingOptions>(args, "opts");
  decode<audio::SaveOptions>(args, "saveOpts");
  decode<audio::PreviewOptions>(args, "opts");
  decode<std::string>(args, "id");
  decode<bool>(args, "submit");
  decode<std::uint64_t>(args, "seq");
  decode<std::optional<std::string>>(args, "orgGuid");
  decode<std::vector<std::string>>(args, "ids");
  decode<nlohmann::json>(args, "payload");
  return 0;
}
