// api/models/update.hpp: the backend's version policy for this platform.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"

namespace mk::api::models {

// Read from a JSON object; undeclared keys are skipped, a key given twice fails.
struct VersionPolicyResponse {
  std::string latest_version;  // required, not null
  std::string min_version;     // required, not null
  std::string notes;           // missing or null: ""
  std::optional<std::string> pub_date;

  friend bool operator==(const VersionPolicyResponse&, const VersionPolicyResponse&) = default;
};
MK_RECORD(VersionPolicyResponse, MK_FIELD(latest_version), MK_FIELD(min_version),
          MK_NULL_AS_DEFAULT(notes), MK_FIELD(pub_date))

}  // namespace mk::api::models
