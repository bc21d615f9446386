// The owner of a loopback peer's socket, found both ways (netlink and /proc/net), over real
// connections on IPv4, IPv6 and a dual-stack listener reached over IPv4; another user's socket (as
// root, through a child running as nobody); and the ends that have no owner to find.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/peer_owner.hpp"
#include "support/other_user.hpp"

namespace mk::peer_owner {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
};

enum class Family { V4, V6, DualStackOverV4 };

// A listener on loopback and the address a client uses to reach it.
struct Listener {
  Fd fd;
  sockaddr_storage target{};
  socklen_t target_length = 0;
};

Listener listen_on(Family family) {
  Listener l;
  if (family == Family::V4) {
    l.fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(l.fd.fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(l.fd.fd, 8) != 0 ||
        ::getsockname(l.fd.fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return {};
    }
    std::memcpy(&l.target, &a, sizeof a);
    l.target_length = sizeof a;
    return l;
  }
  l.fd = Fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int v6_only = family == Family::V6 ? 1 : 0;
  ::setsockopt(l.fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = family == Family::V6 ? in6addr_loopback : in6addr_any;
  socklen_t n = sizeof a;
  if (::bind(l.fd.fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(l.fd.fd, 8) != 0 ||
      ::getsockname(l.fd.fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    return {};
  }
  if (family == Family::V6) {
    std::memcpy(&l.target, &a, sizeof a);
    l.target_length = sizeof a;
  } else {
    // The dual-stack listener sees this IPv4 client as ::ffff:127.0.0.1.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = a.sin6_port;
    std::memcpy(&l.target, &v4, sizeof v4);
    l.target_length = sizeof v4;
  }
  return l;
}

Fd connect_to(const Listener& l) {
  Fd fd(::socket(l.target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&l.target), l.target_length) != 0) {
    return Fd();
  }
  return fd;
}

struct Way {
  const char* name;
  std::function<std::optional<uid_t>(int)> lookup;
};
const Way kWays[] = {
    {"either", peer_uid}, {"netlink", peer_uid_by_netlink}, {"proc", peer_uid_by_proc}};
const std::pair<Family, const char*> kFamilies[] = {
    {Family::V4, "IPv4"}, {Family::V6, "IPv6"}, {Family::DualStackOverV4, "dual stack over IPv4"}};

TEST(PeerOwner, OwnConnectionIsOursEveryWayAndFamily) {
  for (const auto& [family, family_name] : kFamilies) {
    SCOPED_TRACE(family_name);
    const Listener l = listen_on(family);
    ASSERT_GE(l.fd.fd, 0);
    const Fd client = connect_to(l);
    ASSERT_GE(client.fd, 0);
    const Fd accepted(::accept4(l.fd.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.fd, 0);
    for (const Way& way : kWays) {
      EXPECT_EQ(way.lookup(accepted.fd), ::geteuid()) << way.name;
      // Looked up from the client's side the peer is the accepted socket: ours as well.
      EXPECT_EQ(way.lookup(client.fd), ::geteuid()) << way.name << " (client side)";
    }
    EXPECT_TRUE(is_own_user(accepted.fd));
  }
}

TEST(PeerOwner, AnotherUsersConnectionIsTheirsEveryWayAndFamily) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  for (const auto& [family, family_name] : kFamilies) {
    SCOPED_TRACE(family_name);
    const Listener l = listen_on(family);
    ASSERT_GE(l.fd.fd, 0);
    testing::OtherUserConnection other(l.target, l.target_length, "x");
    ASSERT_TRUE(other.connected());
    const Fd accepted(::accept4(l.fd.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.fd, 0);
    for (const Way& way : kWays) {
      EXPECT_EQ(way.lookup(accepted.fd), testing::kNobody) << way.name;
    }
    EXPECT_FALSE(is_own_user(accepted.fd));
  }
}

TEST(PeerOwner, EndsWithoutAnOwnerAreNobodys) {
  // A peer that has already closed its socket: the kernel still lists its end (closing, or waiting
  // out TIME-WAIT under user 0), but nobody holds it any more, so it must not pass for root.
  {
    const Listener l = listen_on(Family::V4);
    ASSERT_GE(l.fd.fd, 0);
    {
      const Fd client = connect_to(l);
      ASSERT_GE(client.fd, 0);
    }
    const Fd accepted(::accept4(l.fd.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.fd, 0);
    for (const Way& way : kWays) EXPECT_EQ(way.lookup(accepted.fd), std::nullopt) << way.name;
    EXPECT_FALSE(is_own_user(accepted.fd));
  }
  // Not a connected TCP socket.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const Fd a(pair[0]), b(pair[1]);
  const Listener unconnected = listen_on(Family::V4);
  for (const int fd : {a.fd, unconnected.fd.fd, -1}) {
    for (const Way& way : kWays) EXPECT_EQ(way.lookup(fd), std::nullopt) << way.name << " " << fd;
    EXPECT_FALSE(is_own_user(fd));
  }
}

}  // namespace
}  // namespace mk::peer_owner
