// SPDX-License-Identifier: Apache-2.0
#define FUSE_USE_VERSION 312
#include "delayed_replies.h"

#include <fuse3/fuse_lowlevel.h>

namespace tovra::emu {

void DelayedReplies::start() {
  mThread = std::thread([this] { run(); });
}

void DelayedReplies::stop() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStopping = true;
  }
  mWake.notify_all();
  if (mThread.joinable()) mThread.join();
}

size_t DelayedReplies::pending() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mQueue.size();
}

void DelayedReplies::onInterrupt(fuse_req_t, void* data) {
  // Called by libfuse with the request's own lock held: only note it here,
  // and answer from the timer thread once this has returned.
  auto* pending = static_cast<Pending*>(data);
  pending->interrupted = true;
  DelayedReplies* const owner = pending->owner;
  {
    std::lock_guard<std::mutex> lock(owner->mMutex);
    owner->mWakeUp = true;
  }
  owner->mWake.notify_all();
}

void DelayedReplies::schedule(fuse_req_t req, std::chrono::milliseconds delay,
                              Reply answer, Reply interrupted) {
  auto owned = std::make_unique<Pending>();
  Pending* const pending = owned.get();
  pending->req = req;
  pending->owner = this;
  pending->answer = std::move(answer);
  pending->answerInterrupted = std::move(interrupted);
  const auto due = std::chrono::steady_clock::now() + delay;
  // Registered before the request is queued, where the timer thread could
  // answer and free it, and outside mMutex: libfuse calls onInterrupt right
  // here when the request was interrupted already, and that takes mMutex.
  fuse_req_interrupt_func(req, onInterrupt, pending);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mQueue.emplace(due, std::move(owned));
    mWakeUp = true;  // a new deadline, maybe the earliest
  }
  mWake.notify_all();
}

void DelayedReplies::answer(std::unique_ptr<Pending> pending) {
  // As libfuse's own layer does before a reply: once this returns no
  // interrupt callback runs or will run with this request's state, which
  // can then go with the reply.
  fuse_req_interrupt_func(pending->req, nullptr, nullptr);
  if (pending->interrupted) {
    pending->answerInterrupted(pending->req);
  } else {
    pending->answer(pending->req);
  }
}

void DelayedReplies::run() {
  std::unique_lock<std::mutex> lock(mMutex);
  for (;;) {
    if (mStopping) {
      // Nobody answers these any more; let their callers go.
      while (!mQueue.empty()) {
        auto pending = std::move(mQueue.begin()->second);
        mQueue.erase(mQueue.begin());
        pending->interrupted = true;
        lock.unlock();
        answer(std::move(pending));
        lock.lock();
      }
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    std::unique_ptr<Pending> next;
    for (auto entry = mQueue.begin(); entry != mQueue.end(); ++entry) {
      if (entry->second->interrupted || entry->first <= now) {
        next = std::move(entry->second);
        mQueue.erase(entry);
        break;
      }
    }
    if (next != nullptr) {
      lock.unlock();
      answer(std::move(next));
      lock.lock();
      continue;
    }
    mWakeUp = false;
    const auto wakeUp = [&] { return mStopping || mWakeUp; };
    if (mQueue.empty()) {
      mWake.wait(lock, wakeUp);
    } else {
      mWake.wait_until(lock, mQueue.begin()->first, wakeUp);
    }
  }
}

}  // namespace tovra::emu
