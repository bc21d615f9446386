// A stand-in for the installed program in the update tests, built once as the running version and
// once as the update. It says its version; and, like the program's updater, it installs an update
// over its own file and then starts again from its path, as a restart does.
//
//   update_probe --version
//   update_probe --update <check address> <public key> <updates folder> [--crash-before-rename]
//
// The update run prints "installed at <path>" and then, from the program started again, that
// program's version; or "failed: <error>" and exits 1. A crash before the rename exits 70.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "update/updater.hpp"

namespace {

int fail(const std::string& what) {
  std::printf("failed: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--version") {
    std::printf("%s\n", MK_PROBE_VERSION);
    return 0;
  }
  if (mode != "--update" || argc < 5) return 2;
  auto updater = mk::update::Updater::create({.endpoints = {argv[2]},
                                              .pubkey = argv[3],
                                              .current_version = MK_PROBE_VERSION,
                                              .allow_loopback_http = true});
  if (!updater) return fail(updater.error().message());
  auto offer = (*updater)->check("linux", 30s);
  if (!offer) return fail(offer.error().message());
  if (!offer.value()) return fail("no update offered");
  auto rid = (*updater)->claim(0);
  if (!rid) return fail(rid.error().message());
  if (auto s = (*updater)->download(*rid, argv[4], 300s, nullptr); !s) {
    return fail(s.error().message());
  }
  auto self = mk::fs::own_executable();
  if (!self) return fail(self.error().message());
  std::function<void()> before_rename;
  if (argc > 5 && std::string_view(argv[5]) == "--crash-before-rename") {
    before_rename = [] { _exit(70); };
  }
  if (auto s = (*updater)->install(*rid, *self, before_rename); !s) {
    return fail(s.error().message());
  }
  // This process still runs the old file; its path now holds the new one.
  auto again = mk::fs::own_executable();
  if (!again) return fail(again.error().message());
  std::printf("installed at %s\n", again->c_str());
  std::fflush(stdout);
  std::string path = again->string();
  std::string version_flag = "--version";
  char* args[] = {path.data(), version_flag.data(), nullptr};
  execv(path.c_str(), args);
  return fail("the new program did not start");
}
