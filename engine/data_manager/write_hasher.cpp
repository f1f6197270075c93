#include "engine/data_manager/write_hasher.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/common/sha1.h"
#include "runtime/interface/task.h"

namespace {

// About 8 ms of hashing: the engine thread, which waits for a block's digest
// once its bytes are on disk, seldom waits long.
constexpr size_t kMostQueued = 8u << 20;
constexpr uint32_t kStack = 65536;

struct Feed {
  fi_write_hash* h;
  std::vector<char> bytes;
  bool finish;
};

struct Hasher {
  std::mutex lock;
  // Wake-ups only for a side that sleeps: a feed costs no system call while
  // the thread is busy, a finished feed none while nobody waits for it.
  std::condition_variable work;
  std::condition_variable progress;
  bool idle = false;
  uint32_t waiters = 0;
  std::deque<Feed> queue;
  std::vector<std::vector<char>> spare;
  const fi_write_hash* busy = nullptr;  // the hash the thread is feeding now
  size_t queued = 0;
  bool running = false;
  bool stopping = false;
  kx_task_id thread{};
};

Hasher& H() {
  static Hasher* h = new Hasher;  // outlives every engine object that could use it
  return *h;
}

void* run(void*) {
  Hasher& s = H();
  std::unique_lock<std::mutex> hold(s.lock);
  for (;;) {
    s.idle = true;
    s.work.wait(hold, [&] { return s.stopping || !s.queue.empty(); });
    s.idle = false;
    if (s.queue.empty()) return nullptr;
    Feed f = std::move(s.queue.front());
    s.queue.pop_front();
    s.busy = f.h;
    hold.unlock();
    sha1_update(&f.h->_ctx, f.bytes.data(), uint32_t(f.bytes.size()));
    if (f.finish) sha1_finish(&f.h->_ctx, f.h->_digest);
    hold.lock();
    s.busy = nullptr;
    s.queued -= f.bytes.size();
    if (s.spare.size() < 16) s.spare.push_back(std::move(f.bytes));
    if (s.waiters) s.progress.notify_all();
  }
}

bool waits_on(const Hasher& s, const fi_write_hash* first, uint32_t count) {
  const auto inside = [&](const fi_write_hash* h) { return h && h >= first && h < first + count; };
  if (inside(s.busy)) return true;
  for (const Feed& f : s.queue) {
    if (inside(f.h)) return true;
  }
  return false;
}

}  // namespace

void write_hasher_feed(fi_write_hash* h, const void* data, uint32_t length, bool finish) {
  Hasher& s = H();
  std::unique_lock<std::mutex> hold(s.lock);
  if (!s.running) {
    s.stopping = false;
    if (kx_create_task(run, kStack, nullptr, &s.thread) != 0) {
      // No thread: hash here.
      hold.unlock();
      sha1_update(&h->_ctx, data, length);
      if (finish) sha1_finish(&h->_ctx, h->_digest);
      return;
    }
    s.running = true;
  }
  ++s.waiters;
  s.progress.wait(hold, [&] { return s.queued < kMostQueued; });
  --s.waiters;
  std::vector<char> bytes;
  if (!s.spare.empty()) {
    bytes = std::move(s.spare.back());
    s.spare.pop_back();
  }
  hold.unlock();
  bytes.resize(length);
  if (length) std::memcpy(bytes.data(), data, length);
  hold.lock();
  s.queued += length;
  s.queue.push_back(Feed{h, std::move(bytes), finish});
  if (s.idle) s.work.notify_one();
}

void write_hasher_wait(const fi_write_hash* first, uint32_t count) {
  Hasher& s = H();
  std::unique_lock<std::mutex> hold(s.lock);
  ++s.waiters;
  s.progress.wait(hold, [&] { return !waits_on(s, first, count); });
  --s.waiters;
}

void write_hasher_stop() {
  Hasher& s = H();
  std::unique_lock<std::mutex> hold(s.lock);
  if (!s.running) return;
  s.stopping = true;
  s.work.notify_one();
  hold.unlock();
  kx_finish_task(s.thread);
  hold.lock();
  s.running = false;
  s.spare.clear();
}
