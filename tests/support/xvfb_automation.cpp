#include "support/xvfb_automation.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace mk::testing {

Result<std::unique_ptr<AutomationClient>> AutomationClient::connect(
    const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) {
    return AppError::internal("automation socket path too long");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return AppError::io(std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      return std::unique_ptr<AutomationClient>(new AutomationClient(fd));
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      return AppError::internal("the automation socket did not appear: " + path.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

AutomationClient::~AutomationClient() {
  if (fd_ >= 0) ::close(fd_);
}

Result<nlohmann::json> AutomationClient::request(const nlohmann::json& request,
                                                 std::chrono::milliseconds timeout) {
  std::string line = request.dump() + "\n";
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t n = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AppError::io(std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return AppError::internal("the program did not answer in time");
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AppError::internal("the program closed the automation socket");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t nl = buffer_.find('\n');
  auto answer = nlohmann::json::parse(buffer_.substr(0, nl), nullptr, false);
  buffer_.erase(0, nl + 1);
  if (!answer.is_object()) return AppError::internal("the answer is not a JSON object");
  if (answer.value("ok", false)) return answer.contains("value") ? answer["value"] : nullptr;
  return AppError::internal(answer.value("error", std::string("failed")));
}

Status AutomationClient::snapshot(const std::string& window, const std::filesystem::path& png) {
  auto r = request({{"op", "snapshot"}, {"window", window}, {"path", png.string()}});
  if (!r) return std::move(r).error();
  return ok_status();
}

Status AutomationClient::close(const std::string& window) {
  auto r = request({{"op", "close"}, {"window", window}});
  if (!r) return std::move(r).error();
  return ok_status();
}

}  // namespace mk::testing
