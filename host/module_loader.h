// Loads an X input-driver module the way the X server's loader does, and checks its version record.
#ifndef ZELVO_HOST_MODULE_LOADER_H
#define ZELVO_HOST_MODULE_LOADER_H

#include "xf86_input.h"

#include <optional>
#include <string>

namespace xhost {

// The loader's name for a module file: the file name without directories, a leading "lib",
// everything from the first '.' and a trailing "_drv" ("/x/zelvotouch_drv.so" -> "zelvotouch").
std::string module_name(const std::string &path);

// Why this server cannot take a module with this version record; nothing when it can.
std::optional<std::string> version_problem(const XF86ModuleVersionInfo *version);

// Loads the module file (a name without a slash is in the current directory, not searched for),
// checks its "<name>ModuleData" record and runs its set-up function, which registers its drivers.
// Every symbol the module asks for with xf86LoaderReqSymLists that this program does not export is
// warned about. On failure answers false with `error` set.
bool load_module(const std::string &path, std::string &error);

} // namespace xhost

#endif
