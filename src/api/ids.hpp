// api/ids.hpp: identifiers from outside (the backend, files on disk, the page, an assistant) on
// their way into a backend path or query.
//
// Every id goes through one encoder: control characters, the ids "", "." and ".." and ids longer
// than `kMaxIdentifierBytes` are refused, everything else is percent-encoded, so a UUID or a plain
// code comes out unchanged, "/", "?", "&" or "#" can never change what a request asks for, and no
// id can name a path segment that leads elsewhere ("/transcript/../x" would be another endpoint,
// with the user's token). The backend's ids are UUIDs, numbers and short codes, a few dozen bytes
// at most: the bound leaves them wide room and keeps a page's or an assistant's runaway text out
// of a request line.
//
//   MK_TRY(std::string id, api::id_segment(session_id));
//   c.post("/recording_session/stop?session_id=" + id);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace mk::api {

// The longest id that may reach a request, in bytes before encoding.
inline constexpr std::size_t kMaxIdentifierBytes = 256;

// Api "api.invalid_identifier" when `value` is empty, "." or "..", longer than
// `kMaxIdentifierBytes`, or holds a control character (U+0000 to U+001F, U+007F).
Status check_identifier(std::string_view value);

// `value` percent-encoded (every byte but ASCII letters, digits and "-._~"), for a path segment or
// a query value; the error of `check_identifier`.
Result<std::string> id_segment(std::string_view value);

// `value` percent-encoded for a query value that may be empty (a session the backend named with
// none, no previous speech): in a query neither "" nor dots lead elsewhere. Control characters
// and overlong ids are still refused.
Result<std::string> id_query_value(std::string_view value);

}  // namespace mk::api
