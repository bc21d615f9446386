// An update installed where the program is installed: a stand-in program (update_probe) in a
// folder of its own, with a media tool beside it, downloads a signed update from a loopback server
// and installs it over its own running file. Started again from its path, as the launcher, start
// at login and a restart do, it is the new version. A folder the user cannot write and a crash
// between the write and the rename both leave the old program whole.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_listen.hpp"
#include "support/temp_dir.hpp"
#include "support/update_signer.hpp"

namespace mk {
namespace {

namespace fsys = std::filesystem;

constexpr uid_t kNobody = 65534;

// Serves the update to 0.14.0: the new stand-in program, signed by the test's key.
class UpdateServer {
 public:
  explicit UpdateServer(const testing::UpdateSigner& signer)
      : package_(testing::read_text(MK_PROBE_NEW)), signature_(signer.sign(package_)) {
    server_.Get("/u/linux/x86_64/0.13.0", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          nlohmann::json{
              {"version", "0.14.0"}, {"url", origin() + "/pkg"}, {"signature", signature_}}
              .dump(),
          "application/json");
    });
    server_.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = testing::listen_in_thread(server_);
  }
  ~UpdateServer() {
    server_.stop();
    thread_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return origin() + "/u/{{target}}/{{arch}}/{{current_version}}"; }
  const std::string& package() const { return package_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::string package_;
  std::string signature_;
};

struct Ran {
  int exit_code = -1;
  std::string output;  // stdout and stderr
};

// Starts `args` as a launcher does (no shell), as the user `nobody` when `as_nobody`, and waits.
Ran run(std::vector<std::string> args, bool as_nobody = false) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    if (as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      _exit(99);
    }
    ::execv(argv[0], argv.data());
    _exit(98);
  }
  ::close(pipe_fds[1]);
  Ran ran;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ran.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.exit_code = WEXITSTATUS(status);
  return ran;
}

std::vector<std::string> names_in(const fsys::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fsys::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UpdateInstallTest : public ::testing::Test {
 protected:
  UpdateInstallTest() {
    // Other users (the read-only case runs as nobody) may pass through, and write in "shared".
    fsys::permissions(dir_.path(), fsys::perms::owner_all | fsys::perms::group_exec |
                                       fsys::perms::group_read | fsys::perms::others_exec |
                                       fsys::perms::others_read);
    fsys::create_directories(install_dir_);
    fsys::copy_file(MK_PROBE_OLD, program_);
    fsys::permissions(program_, fsys::perms::owner_all | fsys::perms::group_read |
                                    fsys::perms::group_exec | fsys::perms::others_read |
                                    fsys::perms::others_exec);
    testing::write_text(install_dir_ / "ffmpeg", "#!/bin/sh\n");
    fsys::create_directories(dir_ / "shared");
    fsys::permissions(dir_ / "shared", fsys::perms::all);
  }

  Ran update(const std::vector<std::string>& extra = {}, bool as_nobody = false) {
    std::vector<std::string> args = {program_.string(), "--update", server_.endpoint(),
                                     signer_.public_key_text(),
                                     (dir_ / "shared" / "updates").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, as_nobody);
  }

  std::string version() { return run({program_.string(), "--version"}).output; }

  testing::TempDir dir_;
  testing::UpdateSigner signer_ = testing::UpdateSigner::generate();
  UpdateServer server_{signer_};
  const fsys::path install_dir_ = dir_ / "opt" / "mirekoda-recorder";
  const fsys::path program_ = install_dir_ / "mirekoda-recorder";
};

TEST_F(UpdateInstallTest, TheNextStartFromTheSamePathIsTheNewVersion) {
  ASSERT_EQ(version(), "0.13.0\n");
  Ran ran = update();
  ASSERT_EQ(ran.exit_code, 0) << ran.output;
  // The running program replaced its own file, and started again from its path got the new one.
  EXPECT_EQ(ran.output, "installed at " + program_.string() + "\n0.14.0\n");
  EXPECT_EQ(version(), "0.14.0\n");
  EXPECT_EQ(testing::read_text(program_), server_.package());
  // The tools beside it are still beside it, and nothing else was left there.
  EXPECT_EQ(names_in(install_dir_), (std::vector<std::string>{"ffmpeg", "mirekoda-recorder"}));
  EXPECT_TRUE(fsys::is_empty(dir_ / "shared" / "updates"));
}

TEST_F(UpdateInstallTest, AFailedInstallLeavesTheOldProgramWhole) {
  const std::string old_program = testing::read_text(program_);
  struct Row {
    const char* name;
    bool read_only;
    int exit_code;
    const char* output;        // a part of it
    bool leaves_partial_file;  // the new program's file, unfinished, beside the old one
  };
  const Row rows[] = {
      // The page reads "denied" as a failure to install.
      {"a folder the user cannot write", true, 1, "Permission denied", false},
      {"a crash between the write and the rename", false, 70, "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.read_only) {
      fsys::permissions(install_dir_, fsys::perms::owner_write, fsys::perm_options::remove);
    }
    // Root writes anywhere: the read-only case runs as an ordinary user.
    Ran ran = update(r.read_only ? std::vector<std::string>{}
                                 : std::vector<std::string>{"--crash-before-rename"},
                     r.read_only && ::geteuid() == 0);
    fsys::permissions(install_dir_, fsys::perms::owner_write, fsys::perm_options::add);
    EXPECT_EQ(ran.exit_code, r.exit_code) << ran.output;
    EXPECT_NE(ran.output.find(r.output), std::string::npos) << ran.output;
    EXPECT_EQ(testing::read_text(program_), old_program);
    EXPECT_EQ(version(), "0.13.0\n");
    std::vector<std::string> names = names_in(install_dir_);
    EXPECT_EQ(names.size(), r.leaves_partial_file ? 3u : 2u) << ::testing::PrintToString(names);
  }

  // The next install clears what the crash left and goes through.
  Ran ran = update();
  ASSERT_EQ(ran.exit_code, 0) << ran.output;
  EXPECT_EQ(version(), "0.14.0\n");
  EXPECT_EQ(names_in(install_dir_), (std::vector<std::string>{"ffmpeg", "mirekoda-recorder"}));
}

}  // namespace
}  // namespace mk
