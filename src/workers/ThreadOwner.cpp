#include "workers/ThreadOwner.h"

#include <new>

struct ThreadOwner::Launch {
  Body body;
  void* context;
  unsigned long generation;
};

ThreadOwner::ThreadOwner(PoolPlatform& platform, std::size_t limit) : platform_(platform), limit_(limit) {}

ThreadOwner::~ThreadOwner() {
  for (void* thread : handles_) platform_.CloseThread(thread);
}

void ThreadOwner::Run(void* argument) {
  const Launch launch = *static_cast<Launch*>(argument);
  delete static_cast<Launch*>(argument);
  launch.body(launch.context, launch.generation);
}

void ThreadOwner::PruneEnded() noexcept {
  for (auto thread = handles_.begin(); thread != handles_.end();) {
    if (platform_.WaitThread(*thread, 0)) {
      platform_.CloseThread(*thread);
      thread = handles_.erase(thread);
    } else {
      ++thread;
    }
  }
}

bool ThreadOwner::Start(Body body, void* context) noexcept {
  if (running_ >= limit_) return false;
  PruneEnded();
  try {
    std::list<void*> entry(1, nullptr);  // made before the thread starts: keeping its handle cannot fail
    Launch* launch = new Launch{body, context, generation_};
    void* thread = platform_.StartThread(&ThreadOwner::Run, launch);
    if (!thread) {
      delete launch;
      return false;
    }
    entry.front() = thread;
    handles_.splice(handles_.end(), entry);
    ++running_;
    return true;
  } catch (...) {
    platform_.NoteSwallowedException("ThreadOwner: starting a thread");  // the unit goes on with the threads it has
    return false;
  }
}

void ThreadOwner::Leave(unsigned long generation) noexcept {
  if (generation == generation_ && running_ > 0) --running_;
}

void ThreadOwner::Retire() noexcept {
  ++generation_;
  running_ = 0;
}

void ThreadOwner::Join(unsigned timeoutMs) noexcept {
  std::list<void*> waiting;
  {
    PoolLock hold(platform_);
    waiting.splice(waiting.end(), handles_);
  }
  const std::uint64_t until = platform_.NowMs() + timeoutMs;
  for (auto thread = waiting.begin(); thread != waiting.end();) {
    const std::uint64_t now = platform_.NowMs();
    if (platform_.WaitThread(*thread, now >= until ? 0 : static_cast<unsigned>(until - now))) {
      platform_.CloseThread(*thread);
      thread = waiting.erase(thread);
    } else {
      ++thread;
    }
  }
  if (waiting.empty()) return;
  PoolLock hold(platform_);
  handles_.splice(handles_.end(), waiting);
}

std::size_t ThreadOwner::LiveThreads() noexcept {
  PoolLock hold(platform_);
  std::size_t live = 0;
  for (void* thread : handles_) {
    if (!platform_.WaitThread(thread, 0)) ++live;
  }
  return live;
}
