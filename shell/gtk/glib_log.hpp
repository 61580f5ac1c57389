#pragma once
// GLib's log writer, which the process can have only one of: GTK, GDK, WebKit and
// GLib write their records through it. Records reach the watcher first, then the
// shell's log when the log plug-in routes them there, else GLib's default writer.

#include <glib.h>

#include <string_view>

namespace shell::gtk {

// Sees every record, whatever its level, on the thread that wrote it.
using GLibRecordWatcher = void (*)(std::string_view domain, GLogLevelFlags, std::string_view message);

// Installs the writer once; later calls do nothing.
void install_glib_writer();

// From here on records go to the shell's log under the libraries' targets.
void route_glib_records_to_log();

// Replaces the watcher (none at first).
void watch_glib_records(GLibRecordWatcher);

// True for the record GDK writes just before it ends the process with _exit(1),
// because its connection to the display failed.
bool gdk_lost_its_display(std::string_view domain, std::string_view message);

}
