// shell/plugins/file_drop.hpp: files dragged onto a window from outside it, delivered to the
// window's page as local paths.
//
// Events, sent to the listeners of the window under the pointer only:
//   "window://drag-enter" {paths: ["/home/u/a.mp3", ...], position: {x, y}}  files came over
//   "window://drag-over"  {position: {x, y}}                                 they moved
//   "window://drag-drop"  {paths: [...], position: {x, y}}                   they were dropped
//   "window://drag-leave" null                                               they left
// Positions are CSS pixels from the page's top-left corner. Only local files count: a drag from
// outside whose text/uri-list names no local file (web addresses, text only) is refused by the
// window, and drags that begin in one of the program's own pages (the page's own HTML drag and
// drop) are left to the web view. The page gets no HTML drop event for files.
//
// Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/plugin.hpp"
#include "shell/types.hpp"

namespace mk::shell::plugins {

inline constexpr const char* kDragEnterEvent = "window://drag-enter";
inline constexpr const char* kDragOverEvent = "window://drag-over";
inline constexpr const char* kDragDropEvent = "window://drag-drop";
inline constexpr const char* kDragLeaveEvent = "window://drag-leave";

namespace file_drop {

// The local paths named by `uris` (as a text/uri-list gives them): "file:" URIs with no host or
// "localhost", percent-decoded; every other URI is skipped. Order is kept.
std::vector<std::string> local_paths(const std::vector<std::string>& uris);

// The URIs of a text/uri-list: one per line, "#" lines are comments, blank lines skipped.
std::vector<std::string> parse_uri_list(std::string_view text);

struct PageEvent {
  std::string name;
  nlohmann::json payload;
};

// DropTracker: one drag from outside over one view, from its first motion to its drop or
// leave, turned into the page's events. The drag's data (its paths) arrives some time after the
// first motion; a drop may come before it.
class DropTracker {
 public:
  enum class Phase { Idle, Waiting, Files, NoFiles };

  // The pointer moved to `p` (view coordinates). Starts a drag when idle.
  std::vector<PageEvent> motion(Point p);
  // The drag's data arrived with its local paths (none: the drag is refused).
  std::vector<PageEvent> data(std::vector<std::string> paths);
  // The pointer left the view without a drop. Ends the drag.
  std::vector<PageEvent> leave();
  // Released at `p`. Ends the drag, unless its data has not arrived yet (`drop_pending`): then
  // the drop is sent (or not) when `data` comes.
  std::vector<PageEvent> drop(Point p);

  Phase phase() const { return phase_; }
  bool drop_pending() const { return drop_pending_; }
  // Whether the window would take the files now (a refused drag says no).
  bool accepting() const { return phase_ == Phase::Waiting || phase_ == Phase::Files; }

 private:
  void reset();
  nlohmann::json position_json(Point p) const { return {{"x", p.x}, {"y", p.y}}; }

  Phase phase_ = Phase::Idle;
  std::vector<std::string> paths_;
  Point last_;
  bool drop_pending_ = false;
};

}  // namespace file_drop

class FileDrop final : public Plugin {
 public:
  FileDrop();
  ~FileDrop() override;
  FileDrop(const FileDrop&) = delete;
  FileDrop& operator=(const FileDrop&) = delete;

  std::string_view name() const override { return "file-drop"; }
  void on_window_created(Application& app, Window& window) override;
  void on_window_event(Application& app, Window& window, const WindowEvent& event) override;

  struct View;

 private:
  std::map<std::string, std::unique_ptr<View>, std::less<>> views_;
};

}  // namespace mk::shell::plugins
