// app/managed_state.hpp: a value of the shell's state manager that setup has handed over.
//
//   std::shared_ptr<AppState> state = managed_state<AppState>(app);
//
// The setup step manages the application state before anything that reads it can run, so a
// lookup that finds nothing is a broken invariant: a panic "state() called before manage() for
// {type}" (with a crash report), never an empty pointer. Any thread.
#pragma once

#include <memory>
#include <typeinfo>

#include "shell/application.hpp"

namespace mk::app {

// Raises the panic for a lookup of `type` that found nothing.
[[noreturn]] void state_not_managed(const std::type_info& type);

template <class T>
std::shared_ptr<T> managed_state(const shell::Application& app) {
  if (std::shared_ptr<T> value = app.state<T>()) return value;
  state_not_managed(typeid(T));
}

}  // namespace mk::app
