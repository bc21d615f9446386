// upload/pipeline.hpp: the road of a finished draft to the backend.
//
// `upload_and_process` is started detached by the stop of a recording and by the draft commands;
// nobody waits for it. At most one pipeline works on a draft at a time: it claims the draft's id
// in the process-wide in-flight set and a second start for the same draft ends at once.
//
// This build does not send drafts yet: the pipeline claims the draft, says so in the log and
// leaves the draft `recorded`, to be sent once sending exists.
//
// Both functions block their thread (the blocking pool).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace mk::api {
class ApiClient;
}
namespace mk::storage::drafts {
class DraftStore;
}
namespace mk::busy {
class BusyRegistry;
}

namespace mk::upload {

// Sends an event to every page; failures are dropped.
using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// The whole upload of draft `draft_id`. Logs "Upload pipeline for draft {} already running —
// duplicate start ignored" when another pipeline holds the draft.
void upload_and_process(std::shared_ptr<api::ApiClient> api,
                        std::shared_ptr<storage::drafts::DraftStore> store,
                        std::shared_ptr<busy::BusyRegistry> busy, const std::string& draft_id,
                        const Emit& emit);

// Stops the backend recording session `session_id`.
Status close_recording_session(const api::ApiClient& api, std::string_view session_id);

}  // namespace mk::upload
