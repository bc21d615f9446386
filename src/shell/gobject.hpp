// shell/gobject.hpp: owners for the GLib and GObject handles the shell holds.
//
// Every handle GLib hands us has one owner; owners are move-only. A heap closure given to a
// signal or an idle source is freed by GLib's destroy-notify, never by hand.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace mk::shell {

struct GFreeDeleter {
  void operator()(void* p) const noexcept { g_free(p); }
};
// Strings and buffers GLib allocates.
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// A strong reference to a GObject. Adopts the reference it is given (`adopt`), or takes a new
// one (`ref`).
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* p) { return GObjectPtr(p); }
  static GObjectPtr ref(T* p) {
    if (p) g_object_ref(p);
    return GObjectPtr(p);
  }
  ~GObjectPtr() { reset(); }
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* release() { return std::exchange(p_, nullptr); }
  void reset() {
    if (auto* p = std::exchange(p_, nullptr)) g_object_unref(p);
  }

 private:
  explicit GObjectPtr(T* p) : p_(p) {}
  T* p_ = nullptr;
};

}  // namespace mk::shell
