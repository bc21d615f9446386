// The backend test server's state of uploads, recording sessions, orders, workspaces and
// recordings.
#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

std::string FakeBackend::add_organization(std::int64_t, std::string, std::vector<std::int64_t>) {
  return {};
}
void FakeBackend::add_conference(const std::string&, std::string) {}
std::vector<std::string> FakeBackend::conferences(const std::string&) const { return {}; }
int FakeBackend::chunk_receipts(const std::string&, std::uint32_t) const { return 0; }
std::optional<std::string> FakeBackend::assembled(const std::string&) const {
  return std::nullopt;
}
void FakeBackend::drop_chunk(const std::string&, std::uint32_t) {}
void FakeBackend::set_missing_chunk_status(int) {}
void FakeBackend::cut_next_chunk_bodies(int, std::size_t) {}
void FakeBackend::lose_next_chunk_answers(int) {}
void FakeBackend::set_upload_rate(std::size_t) {}
void FakeBackend::set_keep_chunk_bytes(bool) {}
std::vector<std::string> FakeBackend::sessions_started() const { return {}; }
int FakeBackend::session_stops(const std::string&) const { return 0; }
int FakeBackend::session_heartbeats(const std::string&) const { return 0; }
bool FakeBackend::session_active(const std::string&) const { return false; }
void FakeBackend::end_session(const std::string&) {}
void FakeBackend::fail_next_session_starts(int, int, std::string, std::string) {}
void FakeBackend::set_reads_until_processed(int) {}
void FakeBackend::set_session_billing_source(std::string) {}
std::vector<std::string> FakeBackend::orders() const { return {}; }
void FakeBackend::set_order_status(const std::string&, std::optional<std::string>) {}
void FakeBackend::decline_order(const std::string&, std::string) {}
void FakeBackend::forget_order(const std::string&) {}
int FakeBackend::process_calls(const std::string&) const { return 0; }
std::vector<std::string> FakeBackend::create_requests() const { return {}; }

}  // namespace mk::testing
