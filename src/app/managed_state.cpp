/*
 * Raises the panic for a state lookup that found nothing, naming the C++ type in readable form.
 */
#include "app/managed_state.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/crash.hpp"

namespace mk::app {

void state_not_managed(const std::type_info& type) {
  int status = 0;
  // The demangler returns a malloc'd buffer and status 0 on success; otherwise the raw type name
  // is used, and freeing null does nothing.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  const std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  crash::panic(fmt::format("state() called before manage() for {}", name));
}

}  // namespace mk::app
