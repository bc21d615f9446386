// audio/platform/alsa.hpp: the ALSA PCM device enumeration (the fallback device list).
//
// Reads ALSA's device name hints; touches no hardware. Blocks briefly on configuration files.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace mk::audio::platform::alsa {

struct AlsaDevice {
  std::string name;  // the PCM name, as a capture would be given it
  bool has_input = false;
  bool has_output = false;
};

struct AlsaDeviceList {
  std::vector<AlsaDevice> devices;  // ALSA's order; devices without a name are left out
  std::string default_input;        // empty when there is no default input device
  std::string default_output;       // empty likewise
};

// Error: `AppError::audio` with ALSA's text.
Result<AlsaDeviceList> list_pcm_devices();

}  // namespace mk::audio::platform::alsa
