#include "utils/runtime.hpp"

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

}  // namespace zentor::runtime
