// The recording's device, preview, overlay and folder commands.
#include "commands/table.hpp"

namespace mk::commands {
namespace {

const CommandRow kRecordingDeviceRows[] = {
    {.name = "recording_device_rows_placeholder", .mode = Mode::Invalid, .handler = nullptr},
};

}  // namespace

std::span<const CommandRow> recording_device_rows() { return {kRecordingDeviceRows, 0}; }

}  // namespace mk::commands
