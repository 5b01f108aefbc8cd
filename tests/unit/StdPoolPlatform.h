#pragma once
// The worker pool's platform on the standard library, for tests that run the
// pool natively (and under Wine) with fake jobs. Counts the threads it starts
// and can be told to refuse new ones.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "workers/PoolPlatform.h"

class StdPoolPlatform final : public PoolPlatform {
public:
  struct Counters {
    std::atomic<int> started{0};
    std::atomic<int> running{0};  // started and not yet ended
    std::atomic<bool> refuseThreads{false};
  };

  explicit StdPoolPlatform(Counters& counters) : counters_(counters) {}

  void Lock() noexcept override { mutex_.lock(); }
  void Unlock() noexcept override { mutex_.unlock(); }

  bool Wait(Signal signal, unsigned milliseconds) noexcept override {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    const bool woken = Of(signal).wait_for(held, std::chrono::milliseconds(milliseconds)) == std::cv_status::no_timeout;
    held.release();
    return woken;
  }
  void WakeOne(Signal signal) noexcept override { Of(signal).notify_one(); }
  void WakeAll(Signal signal) noexcept override { Of(signal).notify_all(); }
  std::uint64_t NowMs() noexcept override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }

  void* StartThread(ThreadBody body, void* argument) noexcept override {
    if (counters_.refuseThreads) return nullptr;
    try {
      auto* thread = new Thread;
      ++counters_.started;
      ++counters_.running;
      Counters& counters = counters_;
      thread->thread = std::thread([thread, body, argument, &counters] {
        body(argument);
        --counters.running;
        std::lock_guard<std::mutex> hold(thread->mutex);
        thread->ended = true;
        thread->endedSignal.notify_all();
      });
      return thread;
    } catch (...) {
      return nullptr;
    }
  }
  bool WaitThread(void* handle, unsigned milliseconds) noexcept override {
    Thread& thread = *static_cast<Thread*>(handle);
    std::unique_lock<std::mutex> hold(thread.mutex);
    return thread.endedSignal.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return thread.ended; });
  }
  // A test sees what went wrong in its own checks: nothing to note here.
  void NoteSwallowedException(const char*) noexcept override {}
  // Joins: a test lets every hanging job go before it destroys its pool.
  void CloseThread(void* handle) noexcept override {
    auto* thread = static_cast<Thread*>(handle);
    thread->thread.join();
    delete thread;
  }

private:
  struct Thread {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable endedSignal;
    bool ended = false;
  };

  std::condition_variable& Of(Signal signal) { return signal == Signal::WorkQueued ? workQueued_ : stopping_; }

  Counters& counters_;
  std::mutex mutex_;
  std::condition_variable workQueued_;
  std::condition_variable stopping_;
};
