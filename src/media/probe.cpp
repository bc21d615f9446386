#include "media/probe.hpp"

namespace mk::media::probe {

std::string ProbeError::log_text() const { return "SidecarUnavailable"; }

ProbeResult probe(const std::filesystem::path&) {
  return ProbeError{.kind = ProbeError::Kind::SidecarUnavailable};
}

}  // namespace mk::media::probe
