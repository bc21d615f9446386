/*
 * Builds the body that creates an order by hand: one object per file under "files", keys in a
 * fixed order, with "recording_session_id" only when it is set.
 */
#include "api/models/orders.hpp"

#include <nlohmann/json.hpp>

namespace mk::api::models {

std::string write_create_order_request(const CreateOrderRequest& request) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const OrderFile& f : request.files) {
    nlohmann::ordered_json file;
    file["language"] = f.language;
    file["speakers_count"] = f.speakers_count;
    file["denoiser"] = f.denoiser;
    file["filename"] = f.filename;
    file["identifier"] = f.identifier;
    if (f.recording_session_id) file["recording_session_id"] = *f.recording_session_id;
    files.push_back(std::move(file));
  }
  nlohmann::ordered_json body;
  body["files"] = std::move(files);
  // Written compact (indent -1), non-ASCII left unescaped, and invalid UTF-8 replaced with U+FFFD
  // instead of throwing.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace mk::api::models
