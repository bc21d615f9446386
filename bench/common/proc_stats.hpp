// What the benchmarks read of other processes in /proc: CPU seconds of a process or a thread, a
// memory figure, and the web processes below the program. Linux only.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace mk::bench {

// CPU seconds (user + system) from a /proc stat file ("/proc/<pid>/stat" or
// "/proc/<pid>/task/<tid>/stat"); nothing when it is gone.
inline std::optional<double> stat_cpu(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
  if (f.size() < 13) return std::nullopt;  // utime and stime are the 12th and 13th after the name
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline std::optional<double> process_cpu(pid_t pid) {
  return stat_cpu(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
}

// CPU seconds of each thread of `pid` so far, summed by thread name (threads of one name, such
// as a pool's, count together); empty when the process is gone.
inline std::map<std::string, double> thread_cpu_by_name(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;
    if (const auto cpu = stat_cpu(task.path() / "stat")) out[name] += *cpu;
  }
  return out;
}

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); 0 when missing.
inline double status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1);
  }
  return 0;
}

// The processes below `root` (children, their children, ...) whose command name starts with
// `name`: the web processes may sit under a sandbox launcher rather than under the program.
inline std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> command;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    const pid_t pid = std::atoi(pid_text.c_str());
    parent[pid] = ppid;
    command[pid] = line.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> found;
  for (const auto& [pid, cmd] : command) {
    if (cmd.rfind(name, 0) != 0) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

}  // namespace mk::bench
