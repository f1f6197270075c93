#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "runtime/interface/task.h"

namespace {

struct StackProbe {
  size_t stack_size = 0;
  kx_task_id self{};
};

void* probe_stack(void* arg) {
  auto* p = static_cast<StackProbe*>(arg);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &p->stack_size);
    pthread_attr_destroy(&attr);
  }
  p->self = kx_get_self_taskid();
  return nullptr;
}

TEST(Task, StacksAreNeverTooSmall) {
  const struct {
    uint32_t asked;
    size_t at_least;
  } cases[] = {{0, 65536}, {1024, 65536}, {32768, 65536}, {262144, 262144}};
  for (auto c : cases) {
    StackProbe probe;
    kx_task_id id{};
    ASSERT_EQ(0, kx_create_task(probe_stack, c.asked, &probe, &id)) << c.asked;
    ASSERT_EQ(0, kx_finish_task(id));
    EXPECT_GE(probe.stack_size, c.at_least) << c.asked;
    EXPECT_TRUE(pthread_equal(id, probe.self));
  }
}

struct Handoff {
  kx_task_lock_t lock;
  kx_task_cond_t cond;
  int stage = 0;
  int detach_rc = -1;
};

void* detached_worker(void* arg) {
  auto* h = static_cast<Handoff*>(arg);
  int rc = kx_pthread_detach();
  kx_task_lock(&h->lock);
  h->detach_rc = rc;
  h->stage = 1;
  kx_task_cond_signal(&h->cond);
  kx_task_unlock(&h->lock);
  return nullptr;
}

TEST(Task, DetachedThreadWithoutIdSignalsItsWaiter) {
  Handoff h;
  ASSERT_EQ(0, kx_init_task_lock(&h.lock));
  ASSERT_EQ(0, kx_init_task_cond(&h.cond));
  ASSERT_EQ(0, kx_create_task(detached_worker, 1024, &h, nullptr));
  kx_task_lock(&h.lock);
  while (h.stage == 0) ASSERT_EQ(0, kx_task_cond_wait(&h.cond, &h.lock));
  kx_task_unlock(&h.lock);
  EXPECT_EQ(0, h.detach_rc);
  EXPECT_EQ(0, kx_uninit_task_cond(&h.cond));
  EXPECT_EQ(0, kx_uninit_task_lock(&h.lock));
}

struct Counter {
  kx_task_lock_t lock;
  long value = 0;
};

void* count_up(void* arg) {
  auto* c = static_cast<Counter*>(arg);
  for (int i = 0; i < 20000; ++i) {
    kx_task_lock(&c->lock);
    long v = c->value;
    c->value = v + 1;
    kx_task_unlock(&c->lock);
  }
  return nullptr;
}

TEST(Task, LockSerialisesThreads) {
  Counter c;
  ASSERT_EQ(0, kx_init_task_lock(&c.lock));
  kx_task_id ids[4];
  for (auto& id : ids) ASSERT_EQ(0, kx_create_task(count_up, 0, &c, &id));
  for (auto& id : ids) ASSERT_EQ(0, kx_finish_task(id));
  EXPECT_EQ(80000, c.value);
  // A default mutex is not recursive: a second lock by its owner fails or
  // blocks, so only trylock is probed here.
  ASSERT_EQ(0, kx_task_lock(&c.lock));
  EXPECT_EQ(EBUSY, pthread_mutex_trylock(&c.lock));
  ASSERT_EQ(0, kx_task_unlock(&c.lock));
  EXPECT_EQ(0, kx_uninit_task_lock(&c.lock));
}

TEST(Task, IgnoredBrokenPipeBecomesAnError) {
  struct sigaction saved;
  sigaction(SIGPIPE, nullptr, &saved);
  EXPECT_EQ(0, kx_ignore_signal());
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  close(sv[1]);
  errno = 0;
  EXPECT_EQ(-1, write(sv[0], "x", 1));  // would end the process otherwise
  EXPECT_EQ(EPIPE, errno);
  close(sv[0]);
  sigaction(SIGPIPE, &saved, nullptr);
}

TEST(Task, SleepLastsAtLeastTheTimeAsked) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, kx_sleep(30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(0, kx_sleep(0));
}

}  // namespace
