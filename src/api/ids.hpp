// api/ids.hpp: identifiers from outside (the backend, files on disk, the page) on their way into
// a backend path or query.
//
// Every id goes through one encoder: control characters are refused, everything else is
// percent-encoded, so a UUID or a plain code comes out unchanged and "/", "?", "&" or "#" can
// never change what a request asks for.
//
//   MK_TRY(std::string id, api::id_segment(session_id));
//   c.post("/recording_session/stop?session_id=" + id);
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace mk::api {

// Api "api.invalid_identifier" when `value` holds a control character (U+0000 to U+001F, U+007F).
Status check_identifier(std::string_view value);

// `value` percent-encoded (every byte but ASCII letters, digits and "-._~"), for a path segment or
// a query value; the error of `check_identifier`.
Result<std::string> id_segment(std::string_view value);

}  // namespace mk::api
