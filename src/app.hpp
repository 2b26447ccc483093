// Start-up shared by both shells (the desktop program and zentor-headless).
//
// Order, as both shells run it:
//   1. start_process()            SIGPIPE ignored, logging, the "[build]" record
//   2. (desktop only) the single-instance guard
//   3. register_shared_states()   states that exist from the moment the shell is built
//   4. setup_app()                once the shell's main loop is ready
// Then the shell hands every front-end invocation to commands::dispatch.
#pragma once

#include <expected>
#include <string>

#include "shell/app_handle.hpp"
#include "utils/log.hpp"

namespace zentor::app {

// Where records go when the log file cannot be used. The program uses standard
// output; zentor-headless keeps its stdout for replies.
enum class LogFallback { Stdout, Stderr, Drop };

// Ignores SIGPIPE, sets up the diagnostic log (log::init_from_environment) and
// writes the "[build]" record (INFO, target "zentor_lib"). Call once, first
// thing, on the main thread. Returns where the records go.
log::InitOutcome start_process(LogFallback fallback = LogFallback::Stdout);

// Registers, in this order, the engine supervisor state, the proxy state and
// the connection state with their initial values. Each owning module adds its
// one line here; no code replaces a state later.
void register_shared_states(shell::AppHandle& app);

// The setup hook: run once on the main thread when the shell is ready, before
// any command is dispatched. Keeps the process-wide handle, registers the states
// created from the data folder (activity log, statistics) and the native
// listeners. An error text is fatal for the shell ("Failed to setup app: {}").
std::expected<void, std::string> setup_app(shell::AppHandle& app);

}  // namespace zentor::app
