// api/models/release_notes.hpp: one version's entry of the release notes.
//
// Read strictly (core/json.hpp): all three keys required and not null, unknown keys skipped.
// Written for the page with the same keys in the same order.
#pragma once

#include <string>

#include "core/json.hpp"

namespace mk::api::models {

struct ReleaseNote {
  std::string version;
  std::string pub_date;  // as the backend writes it
  std::string notes;

  friend bool operator==(const ReleaseNote&, const ReleaseNote&) = default;
};
MK_RECORD(ReleaseNote, MK_FIELD(version), MK_FIELD(pub_date), MK_FIELD(notes))

}  // namespace mk::api::models
