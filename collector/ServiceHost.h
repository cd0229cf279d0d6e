// Hosts for a TService. The console host runs the same lifecycle in the foreground: the
// service thread runs the service, the calling thread pumps messages (the receiver's data
// events) until the service has stopped; Ctrl+C, SIGINT and SIGTERM are the stop request,
// SIGHUP the reload request. Under systemd it reports readiness once the service runs.
#pragma once

#include "Service.h"

namespace tessel {

// Returns the service's exit code (0 after a clean stop).
int RunServiceConsole(TService& Service);

// Asks a running console host to stop, as a signal would (tests, the console control handler).
void RequestConsoleStop() noexcept;
// Asks a running console host to reload, as SIGHUP would.
void RequestConsoleReload() noexcept;

#ifdef _WIN32
// The service manager host: the control dispatcher on a thread of its own, the calling
// thread pumping messages until it ends. Returns the dispatcher's error code, 0 on success.
// A dispatcher failure is written as one error entry under an event source named after the
// program file.
unsigned long RunServiceDispatcher(TService& Service);
#endif

} // namespace tessel
