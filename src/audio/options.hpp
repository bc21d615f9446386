// audio/options.hpp: the arguments with which the page describes a recording, a save and a
// level preview.
//
// JSON objects with snake_case keys, read strictly by the record tables of core/json.hpp: keys
// match exactly, undeclared keys are skipped, a key given twice fails ("duplicate field `x`"), the
// first missing required key in declaration order fails ("missing field `x`"), a value of the
// wrong type fails with the reader's invalid-type text; each record may also come as an array of
// its values by position. Texts are kept as given (no trimming, no check that a device exists).
//
//   auto opts = audio::read_recording_options(args["opts"]);
//   if (!opts.ok()) return fail(opts.error().message);   // "missing field `include_mic`"
//
// Device conventions: an empty system device id or "none" means no system audio; an empty
// microphone id or "default" means the server's default source. A device id given as null is no
// device chosen, the same as an empty one: the pages send null for the microphone when it is off
// (the key itself is still required).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace mk::audio {

// Argument "opts" of `recording_start`.
struct RecordingOptions {
  bool include_mic = false;
  std::string system_device_id;
  std::string mic_device_id;
  std::optional<std::string> target_org_guid;
  std::optional<std::string> target_folder_guid;
  std::optional<std::string> source;  // where the recording came from; only kept

  friend bool operator==(const RecordingOptions&, const RecordingOptions&) = default;
};
MK_POSITIONAL_RECORD(RecordingOptions, MK_FIELD(include_mic),
                     MK_FIELD(system_device_id).read_with(json::null_as_default<std::string>),
                     MK_FIELD(mic_device_id).read_with(json::null_as_default<std::string>),
                     MK_FIELD(target_org_guid), MK_FIELD(target_folder_guid), MK_FIELD(source))

// Argument "saveOpts" of `recording_stop` and `drafts_submit`.
struct SaveOptions {
  std::string topic;
  std::string language;
  std::int32_t speakers_count = 0;
  std::int32_t denoiser = 0;

  friend bool operator==(const SaveOptions&, const SaveOptions&) = default;
};
MK_POSITIONAL_RECORD(SaveOptions, MK_FIELD(topic), MK_FIELD(language), MK_FIELD(speakers_count),
                     MK_FIELD(denoiser))

// Argument "opts" of `recording_preview_start`.
struct PreviewOptions {
  bool include_mic = false;
  std::string system_device_id;
  std::string mic_device_id;

  friend bool operator==(const PreviewOptions&, const PreviewOptions&) = default;
};
MK_POSITIONAL_RECORD(PreviewOptions, MK_FIELD(include_mic),
                     MK_FIELD(system_device_id).read_with(json::null_as_default<std::string>),
                     MK_FIELD(mic_device_id).read_with(json::null_as_default<std::string>))

// Readers from a JSON value as the command glue holds it. The error is the reader's message
// without a place (a value has no lines).
json::ReadResult<RecordingOptions> read_recording_options(const nlohmann::json& value);
json::ReadResult<SaveOptions> read_save_options(const nlohmann::json& value);
json::ReadResult<PreviewOptions> read_preview_options(const nlohmann::json& value);

// True when the id names no system audio ("" or "none").
bool is_no_system_device(std::string_view system_device_id);
// True when the id names the server's default microphone ("" or "default").
bool is_default_mic(std::string_view mic_device_id);

}  // namespace mk::audio
