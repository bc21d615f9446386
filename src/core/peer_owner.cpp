// The owner of a loopback peer's socket: one exact lookup in the kernel's socket table through the
// socket diagnostics netlink interface, or a scan of /proc/net/tcp{,6} when netlink is unavailable.
#include "core/peer_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"

namespace mk::peer_owner {
namespace {

// One end of a TCP connection. IPv4 addresses are kept in their IPv4-mapped IPv6 form, so an end
// seen through an IPv4 socket and the same end seen through a dual-stack IPv6 socket compare
// equal. The words are the address's bytes as the kernel prints and sends them (network order).
struct End {
  std::array<std::uint32_t, 4> words{};
  std::uint16_t port = 0;  // host order
  bool operator==(const End&) const = default;
  bool v4() const { return words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff); }
};

End v4_end(std::uint32_t address, std::uint16_t port) {
  return {{0, 0, htonl(0xffff), address}, port};
}

std::optional<End> end_of(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    return v4_end(in.sin_addr.s_addr, ntohs(in.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    End end;
    std::memcpy(end.words.data(), &in6.sin6_addr, sizeof end.words);
    end.port = ntohs(in6.sin6_port);
    return end;
  }
  return std::nullopt;
}

// Our end and the peer's end of `fd`.
struct Connection {
  End ours;
  End peer;
};

std::optional<Connection> connection_of(int fd) {
  int type = 0;
  socklen_t type_length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM) {
    return std::nullopt;
  }
  sockaddr_storage ours{}, peer{};
  socklen_t ours_length = sizeof ours, peer_length = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return std::nullopt;
  }
  auto our_end = end_of(ours);
  auto peer_end = end_of(peer);
  if (!our_end || !peer_end) return std::nullopt;
  return Connection{*our_end, *peer_end};
}

// The kernel's answer names a socket by its family and two raw address arrays.
End diag_end(std::uint8_t family, const __be32 (&words)[4], __be16 port) {
  if (family == AF_INET) return v4_end(words[0], ntohs(port));
  End end;
  std::memcpy(end.words.data(), words, sizeof end.words);
  end.port = ntohs(port);
  return end;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6), as /proc/net prints them: each 32-bit
// word of the address in the machine's order of the bytes it holds, the port in host order.
std::optional<End> proc_end(std::string_view text) {
  const auto colon = text.find(':');
  if (colon != 8 && colon != 32) return std::nullopt;
  std::array<std::uint32_t, 4> words{};
  const std::size_t count = colon / 8;
  for (std::size_t i = 0; i < count; ++i) {
    const char* first = text.data() + i * 8;
    if (std::from_chars(first, first + 8, words[i], 16).ptr != first + 8) return std::nullopt;
  }
  std::uint16_t port = 0;
  const std::string_view port_text = text.substr(colon + 1);
  if (port_text.size() != 4 ||
      std::from_chars(port_text.data(), port_text.data() + 4, port, 16).ptr !=
          port_text.data() + 4) {
    return std::nullopt;
  }
  if (count == 1) return v4_end(words[0], port);
  return End{words, port};
}

// Finds the row whose local end is the peer and whose remote end is ours; its uid, when the socket
// still has its owner's descriptor (inode not 0).
std::optional<uid_t> scan_proc_table(const std::string& path, const Connection& c) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string line;
  std::getline(file, line);  // the header
  while (std::getline(file, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const auto local_end = proc_end(local);
    const auto remote_end = proc_end(remote);
    if (!local_end || !remote_end || *local_end != c.peer || *remote_end != c.ours) continue;
    if (inode == "0") return std::nullopt;
    uid_t value = 0;
    if (std::from_chars(uid.data(), uid.data() + uid.size(), value).ptr !=
        uid.data() + uid.size()) {
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> peer_uid_by_netlink(int fd) {
  const auto c = connection_of(fd);
  if (!c) return std::nullopt;
  const bool v4 = c->ours.v4() && c->peer.v4();
  if (c->ours.v4() != c->peer.v4()) return std::nullopt;

  const fs::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return std::nullopt;
  const timeval limit{1, 0};
  ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // An exact lookup (no dump): the socket whose own end is the peer's and whose remote end is ours.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = v4 ? AF_INET : AF_INET6;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(c->peer.port);
  request.id.idiag_dport = htons(c->ours.port);
  if (v4) {
    request.id.idiag_src[0] = c->peer.words[3];
    request.id.idiag_dst[0] = c->ours.words[3];
  } else {
    std::memcpy(request.id.idiag_src, c->peer.words.data(), sizeof request.id.idiag_src);
    std::memcpy(request.id.idiag_dst, c->ours.words.data(), sizeof request.id.idiag_dst);
  }
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }

  alignas(nlmsghdr) char buffer[8192];
  ssize_t n;
  do {
    n = ::recv(diag.get(), buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  auto length = static_cast<unsigned int>(n);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // error or done
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The lookup falls back to a listening socket on the peer's port: the ends must match exactly.
    if (diag_end(found->idiag_family, found->id.idiag_src, found->id.idiag_sport) != c->peer ||
        diag_end(found->idiag_family, found->id.idiag_dst, found->id.idiag_dport) != c->ours) {
      return std::nullopt;
    }
    // A socket its owner has closed (orphaned, or waiting out TIME-WAIT) reports no real owner.
    if (found->idiag_inode == 0) return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
  }
  return std::nullopt;
}

std::optional<uid_t> peer_uid_by_proc(int fd) {
  const auto c = connection_of(fd);
  if (!c) return std::nullopt;
  // A dual-stack IPv6 socket talking IPv4 shows in tcp6 with mapped addresses, so an IPv4
  // connection may be in either table.
  if (c->peer.v4()) {
    if (auto uid = scan_proc_table("/proc/net/tcp", *c)) return uid;
  }
  return scan_proc_table("/proc/net/tcp6", *c);
}

std::optional<uid_t> peer_uid(int fd) {
  if (auto uid = peer_uid_by_netlink(fd)) return uid;
  return peer_uid_by_proc(fd);
}

bool is_own_user(int fd) {
  const auto uid = peer_uid(fd);
  return uid && *uid == ::geteuid();
}

}  // namespace mk::peer_owner
