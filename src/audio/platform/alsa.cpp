/*
 * Builds the fallback device list from ALSA's PCM name hints, giving each named hint its
 * directions and taking the entry named "default" as the default input, output or both.
 */
#include "audio/platform/alsa.hpp"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <memory>

namespace mk::audio::platform::alsa {
namespace {

// The PCM name ALSA opens when no device is named.
constexpr std::string_view kDefaultPcm = "default";

using HintText = std::unique_ptr<char, decltype(&std::free)>;

// Null when the hint lacks the field; otherwise text ALSA allocated, freed with std::free.
HintText hint(void* h, const char* id) {
  return HintText(snd_device_name_get_hint(h, id), &std::free);
}

}  // namespace

Result<AlsaDeviceList> list_pcm_devices() {
  void** hints = nullptr;
  // Card -1 gathers the hints of every card.
  if (const int err = snd_device_name_hint(-1, "pcm", &hints); err < 0) {
    return AppError::audio(snd_strerror(err));
  }
  AlsaDeviceList out;
  for (void** h = hints; *h != nullptr; ++h) {
    HintText name = hint(*h, "NAME");
    if (!name) continue;               // nothing to open it by
    HintText ioid = hint(*h, "IOID");  // absent: both directions
    AlsaDevice d{.name = name.get(), .has_input = true, .has_output = true};
    if (ioid) {
      const std::string_view dir = ioid.get();
      // Any IOID other than these two leaves both directions false.
      d.has_input = dir == "Input";
      d.has_output = dir == "Output";
    }
    if (d.name == kDefaultPcm) {
      if (d.has_input) out.default_input = d.name;
      if (d.has_output) out.default_output = d.name;
    }
    out.devices.push_back(std::move(d));
  }
  snd_device_name_free_hint(hints);
  return out;
}

}  // namespace mk::audio::platform::alsa
