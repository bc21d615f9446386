/*
 * Reads the page's recording, save and preview arguments by dumping a held JSON value to text and
 * parsing that text with the strict record reader, so a value is read by the same rules as text.
 * The two id checks hold the device conventions.
 */
#include "audio/options.hpp"

namespace mk::audio {
namespace {

template <class T>
json::ReadResult<T> read_from_value(const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {  // a text that is not UTF-8
    return json::ReadError{e.what()};
  }
  auto read = json::read_value<T>(text);
  if (read.ok()) return read;
  return json::ReadError{read.error().message};
}

}  // namespace

json::ReadResult<RecordingOptions> read_recording_options(const nlohmann::json& value) {
  return read_from_value<RecordingOptions>(value);
}

json::ReadResult<SaveOptions> read_save_options(const nlohmann::json& value) {
  return read_from_value<SaveOptions>(value);
}

json::ReadResult<PreviewOptions> read_preview_options(const nlohmann::json& value) {
  return read_from_value<PreviewOptions>(value);
}

// Ids are compared as given, with no trimming or case folding.
bool is_no_system_device(std::string_view system_device_id) {
  return system_device_id.empty() || system_device_id == "none";
}

bool is_default_mic(std::string_view mic_device_id) {
  return mic_device_id.empty() || mic_device_id == "default";
}

}  // namespace mk::audio
