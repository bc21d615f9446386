// The backend test server's routes of the recordings library (reports and exports).
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

// Each provider call writes at most 64 KiB, so a large export goes out in several writes.
constexpr std::size_t kPieceBytes = 64 * 1024;

// The 404 for a report or export that is not found; detail_body wraps the key "item_not_found".
void not_found(httplib::Response& res) { reply_json(res, 404, detail_body("item_not_found")); }

// The caller is only authorized; which user it is does not matter for the lookup.
void reports_list(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  if (!backend.authorize(req, res)) return;
  if (auto body = backend.reports_of(req.matches[1])) {
    reply_json(res, 200, *body);
  } else {
    not_found(res);
  }
}

void report_get(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  if (!backend.authorize(req, res)) return;
  if (auto body = backend.report_of(req.matches[1], req.matches[2])) {
    reply_json(res, 200, *body);
  } else {
    not_found(res);
  }
}

// Answers an export: its body streamed piece by piece, with or without a length, and dropped
// mid-way when told.
void answer_export(const std::optional<FakeBackend::ExportAnswer>& found, httplib::Response& res) {
  if (!found) {
    not_found(res);
    return;
  }
  // Copied into shared ownership because the content providers run after this function returns.
  auto answer = std::make_shared<const FakeBackend::ExportAnswer>(*found);
  res.status = answer->status;
  // A given body sets the size; without one, the declared size is used and each byte comes from
  // export_byte at its offset.
  const std::size_t size = answer->body ? answer->body->size() : answer->size;
  // An empty answer with no cut is sent as plain empty content, with no provider at all.
  if (size == 0 && !answer->cut_after) {
    res.set_content("", answer->content_type);
    return;
  }
  // Writes from `offset` on; false once the cut is reached.
  auto write = [answer, size](std::size_t offset, httplib::DataSink& sink) {
    // Example: size 200000 and cut_after 100000 give end 100000. Writes at offset 0 (65536 bytes)
    // and 65536 (34464 bytes), then offset 100000 returns false and the connection drops.
    const std::size_t end = std::min(size, answer->cut_after.value_or(size));
    if (offset >= end) return false;
    const std::size_t n = std::min(kPieceBytes, end - offset);
    std::string piece(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      piece[i] = answer->body ? (*answer->body)[offset + i] : FakeBackend::export_byte(offset + i);
    }
    return sink.write(piece.data(), piece.size());
  };
  if (answer->chunked) {
    res.set_chunked_content_provider(answer->content_type,
                                     [write, size](std::size_t offset, httplib::DataSink& sink) {
                                       // Reached only when there is no cut before the size; it
                                       // finishes the chunked body.
                                       if (offset >= size) {
                                         sink.done();
                                         return true;
                                       }
                                       return write(offset, sink);
                                     });
  } else {
    // The full size is announced up front, so a cut leaves the client with fewer bytes than the
    // length it was promised.
    res.set_content_provider(size, answer->content_type,
                             [write](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return write(offset, sink);
                             });
  }
}

// An absent conference_id becomes an empty string, which is looked up like any other key.
std::string query_id(const httplib::Request& req) {
  return req.has_param("conference_id") ? req.get_param_value("conference_id") : std::string();
}

void export_by_query(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  if (!backend.authorize(req, res)) return;
  answer_export(backend.export_of(query_id(req)), res);
}

void export_tags(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  if (!backend.authorize(req, res)) return;
  answer_export(backend.export_of(req.matches[1]), res);
}

void export_report(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  if (!backend.authorize(req, res)) return;
  // The export key joins the two captures with a slash, e.g. "abc" and "r1" give "abc/r1".
  answer_export(backend.export_of(std::string(req.matches[1]) + "/" + std::string(req.matches[2])),
                res);
}

// The rows use positional fields: method, pattern, handler. Both docx and xlsx share
// export_by_query, so they answer from the same export entry for the id.
const Route kReportRoutes[] = {
    {"GET", R"(/smart-reports/(.+)/reports)", reports_list},
    {"GET", R"(/smart-reports/(.+)/reports/([^/]+))", report_get},
    {"POST", R"(/smart-reports/(.+)/reports/([^/]+)/export)", export_report},
    {"POST", R"(/conference/docx)", export_by_query},
    {"POST", R"(/conference/xlsx)", export_by_query},
    {"GET", R"(/conference/get_srt_subtitles)", export_by_query},
    {"GET", R"(/conference/(.+)/tags/export)", export_tags},
};

}  // namespace

// The report and export routes as a span over the static table.
std::span<const Route> report_routes() { return kReportRoutes; }

}  // namespace mk::testing
