// The asynchronous runtime: a process-wide pool of worker threads on which the
// task commands and the background tasks (pollers, watchers, probes) run.
//
// Tasks may block (health waits, child processes), so the pool grows when every
// worker is busy and idle workers retire after a while; a task never waits for
// a free worker.
#pragma once

#include <functional>

namespace zentor::runtime {

// Queues the task; it starts at once on an idle or a new worker.
void spawn(std::function<void()> task);

// As spawn, for a task that leaves much freed memory behind (a command whose
// reply is the whole server list): once no such task has run for a short quiet
// spell, the allocator gives its free memory back to the system.
void spawn_returning_memory(std::function<void()> task);

// Blocks until no task is queued or running. For the headless shell's end of
// input and for tests; a task that never ends makes this wait forever.
void wait_idle();

}  // namespace zentor::runtime
