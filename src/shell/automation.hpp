// shell/automation.hpp: the hook that lets tests drive the real web views.
//
// Present only when the environment variable MK_TEST_AUTOMATION is "1" when the Application is
// created (`Application::automation()` is null otherwise), so a delivered program offers none of
// this. With MK_TEST_AUTOMATION_SOCKET set to a path as well, the same operations are served on
// a unix socket there (mode 0600, peers of other users refused), one JSON request per line, one
// JSON answer per line, so that a test can drive the program from another process:
//   {"op":"eval","window":"main","script":"return document.title"}  -> {"ok":true,"value":"..."}
//   {"op":"snapshot","window":"main","path":"/tmp/main.png"}       -> {"ok":true,"value":null}
//   {"op":"window","window":"main"}  -> {"ok":true,"value":{"exists":true,"visible":true,
//                                        "focused":false,"x":0,"y":0,"width":1100,"height":720}}
//   {"op":"close","window":"main"}   -> asks to close, as the window manager's close button does
//   {"op":"windows"}                 -> {"ok":true,"value":["main", ...]}
// A failure answers {"ok":false,"error":"<text>"}.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace mk::shell {

class Application;

class Automation {
 public:
  explicit Automation(Application& app);
  ~Automation();
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  // Runs `script` as the body of an async function in the top frame of the window's page and
  // hands `done` the JSON form of its result (a returned promise is awaited; undefined becomes
  // null), or the error. Any thread; `done` runs on the main thread.
  void evaluate(std::string label, std::string script,
                std::function<void(Result<nlohmann::json>)> done);

  // Writes a PNG of the visible part of the window's page to `png`. Any thread; `done` runs on
  // the main thread.
  void snapshot(std::string label, std::filesystem::path png, std::function<void(Status)> done);

  // Serves the operations on a unix socket at `path` (see above). Main thread, once.
  Status serve(const std::filesystem::path& path);

 private:
  struct Server;
  Application& app_;
  std::unique_ptr<Server> server_;
};

}  // namespace mk::shell
