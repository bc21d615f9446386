// The backend test server's routes of the recordings library (library): topic edits, deletion,
// audio links and public links, and a short silent audio file behind the audio links. The list
// and the detail read stay with the workspace routes (routes_orders.cpp), which the drafts use too.
#include <cstdint>
#include <string>
#include <utility>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

std::string conference_id(const httplib::Request& req) {
  return req.get_param_value("conference_id");
}

void change_topic(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.change_topic(*user, conference_id(req), req.get_param_value("new_topic")));
}

void delete_recording(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.delete_recording(*user, conference_id(req)));
}

void audio_link(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.audio_link(*user, req.matches[1]));
}

void public_link_enable(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  const std::string regenerate = req.get_param_value("regenerate");
  if (regenerate != "true" && regenerate != "false") {
    reply_json(res, 422, R"({"detail":[{"type":"bool_parsing","loc":["query","regenerate"]}]})");
    return;
  }
  answer(res, backend.public_link_enable(*user, conference_id(req), regenerate == "true"));
}

void public_link_revoke(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  answer(res, backend.public_link_revoke(*user, conference_id(req)));
}

// One second of silence, 8 kHz 16-bit mono WAV: what an audio link downloads.
void test_audio(FakeBackend&, const httplib::Request&, httplib::Response& res) {
  constexpr std::uint32_t kRate = 8000;
  constexpr std::uint32_t kData = kRate * 2;
  std::string wav;
  auto u32 = [&wav](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&wav](std::uint16_t v) {
    wav += static_cast<char>(v & 0xFF);
    wav += static_cast<char>(v >> 8);
  };
  wav += "RIFF";
  u32(36 + kData);
  wav += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  wav += "data";
  u32(kData);
  wav.append(kData, '\0');
  res.status = 200;
  res.set_content(wav, "audio/wav");
}

const Route kRoutes[] = {
    {.method = "POST", .pattern = "/conference/change_topic", .handler = change_topic},
    {.method = "DELETE", .pattern = "/conference/delete", .handler = delete_recording},
    {.method = "GET", .pattern = R"(/conference/(.+)/link)", .handler = audio_link},
    {.method = "POST", .pattern = "/conference/public-link", .handler = public_link_enable},
    {.method = "DELETE", .pattern = "/conference/public-link", .handler = public_link_revoke},
    {.method = "GET", .pattern = R"(/_test/audio/(.+))", .handler = test_audio},
};

}  // namespace

std::span<const Route> library_routes() { return kRoutes; }

}  // namespace mk::testing
