// From the forwarding settings as written (Config.h) to the forwarder's settings: numbers
// checked, the URL checked, the password read from its file, the collector's name defaulting to
// the host name. Every setting that cannot be used raises EConfigError naming it, so the
// collector does not start with it.
//
// The password file must be readable by the service alone: Linux, a regular file without any
// permission for group or others; Windows, a file whose access list lets nobody but SYSTEM
// and Administrators read it. Otherwise it is refused. One trailing line end is dropped.
//
// Text: UTF-8.
#pragma once

#include "Config.h"
#include "Forwarder.h"

#include <optional>
#include <string>

namespace tessel {

// Nothing when ForwardUrl is not set (no forwarding).
std::optional<TForwardSettings> MakeForwardSettings(const TForwardConfig& Config);

// The password in Path, after the permission check above. Raises EConfigError.
std::string ReadPasswordFile(const std::string& Path);

// This machine's name (the default Collector).
std::string HostName();

} // namespace tessel
