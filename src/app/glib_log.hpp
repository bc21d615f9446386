// app/glib_log.hpp: the records of the libraries under the shell (GLib, GTK, WebKit, libsoup) go
// into the program's logger, so they pass its filter and reach the log file and the feedback tail
// instead of standard error.
//
// Each GLib record keeps its domain as its target ("Gtk", "libsoup", "GLib-GObject"; "glib" for a
// record without one); GLib's levels map to ours: error and critical to ERROR, warning to WARN,
// message and info to INFO, debug to DEBUG. Under the default filter a library's records pass
// from WARN up.
#pragma once

#include <string_view>

namespace mk::app::glib_log {

// The target of a GLib record without a domain.
inline constexpr std::string_view kNoDomainTarget = "glib";

// Installs the process's GLib log writer. Call once, after `logging::init`; later calls do
// nothing. Any thread.
void install();

}  // namespace mk::app::glib_log
