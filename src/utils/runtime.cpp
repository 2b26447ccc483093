#include "utils/runtime.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zentor::runtime {
namespace {

struct Pool {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable idle;
  std::deque<std::function<void()>> queue;
  size_t idle_workers = 0;
  size_t running = 0;

  void worker() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle_workers;
      bool got = work_ready.wait_for(lock, std::chrono::seconds(30), [&] { return !queue.empty(); });
      --idle_workers;
      if (!got) return;  // retire after a quiet spell
      auto task = std::move(queue.front());
      queue.pop_front();
      ++running;
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A task that throws ends alone; the worker keeps serving.
      }
      lock.lock();
      --running;
      if (running == 0 && queue.empty()) idle.notify_all();
    }
  }
};

Pool& pool() {
  static Pool* p = new Pool();  // lives to process end: detached workers use it
  return *p;
}

}  // namespace

void spawn(std::function<void()> task) {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  p.queue.push_back(std::move(task));
  if (p.idle_workers >= p.queue.size()) {
    p.work_ready.notify_one();
  } else {
    std::thread([&p] { p.worker(); }).detach();
  }
}

void wait_idle() {
  auto& p = pool();
  std::unique_lock lock(p.mutex);
  p.idle.wait(lock, [&] { return p.running == 0 && p.queue.empty(); });
}

// AddressSanitizer brings a heap of its own: glibc's allocator then stays unset
// until the first malloc_trim sets it up, and a second task ending at that
// moment reads its half-built arena (a crash seen in the sanitizer build).
// Nothing of that heap is in use, so there is nothing to give back either.
#if defined(__SANITIZE_ADDRESS__)
#define ZENTOR_OWN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZENTOR_OWN_HEAP 1
#endif
#endif

namespace {

// A task's reply may be large (the whole server list is tens of megabytes as a
// JSON tree, built on a worker's own heap arena); malloc keeps such freed
// memory for later, so the idle program would stay that big. It is given back
// once no task command has run for a short quiet spell: giving it back after
// every task would make each following command fault its pages in anew, and
// the trim holds the allocator's locks while the next command wants them.
class HeapReturn {
 public:
  void task_started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void task_ended() {
    std::lock_guard lock(mutex_);
    --running_;
    pending_ = true;
    last_end_ = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }

 private:
  static constexpr auto kQuiet = std::chrono::milliseconds(300);

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return pending_ && running_ == 0; });
      const auto due = last_end_ + kQuiet;
      if (std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      pending_ = false;
#ifndef ZENTOR_OWN_HEAP
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
#endif
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  int running_ = 0;
  bool pending_ = false;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_end_;
};

HeapReturn& heap_return() {
  static auto* keeper = new HeapReturn();  // outlives every detached task
  return *keeper;
}

}  // namespace

void spawn_returning_memory(std::function<void()> task) {
  heap_return().task_started();
  spawn([task = std::move(task)] {
    struct Ended {
      ~Ended() { heap_return().task_ended(); }
    } ended;
    task();
  });
}

}  // namespace zentor::runtime
