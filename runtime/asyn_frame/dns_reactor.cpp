/*
 * Moves blocking name lookups off the frame thread. A registered message waits in the queue of
 * g_dns.base until the single DNS thread pops it, answers it from the cache or the resolver, and
 * posts the result for the frame thread to collect. The thread holds the DNS lock while popping
 * and posting, but not while resolving. Set-up must succeed before messages are registered, and
 * shutdown stops the thread before releasing what it uses.
 */
#include "runtime/asyn_frame/dns_reactor.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "runtime/asyn_frame/device.h"
#include "runtime/asyn_frame/reactor.h"
#include "runtime/asyn_frame/worker.h"
#include "runtime/common/clock.h"
#include "runtime/common/errcode.h"

namespace {

// The resolver runs on this stack, which is eight times that of a file worker (32768).
constexpr uint32_t kDnsStack = 262144;

// Takes the first IPv4 answer and writes `address` only on success. Asking for one socket type
// keeps getaddrinfo from repeating each address per type.
int system_resolver(const char* name, uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answers = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &answers) != 0) return -1;
  int rc = -1;
  for (addrinfo* a = answers; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in in;
    std::memcpy(&in, a->ai_addr, sizeof in);
    *address = in.sin_addr.s_addr;
    rc = 0;
    break;
  }
  freeaddrinfo(answers);
  return rc;
}

// Atomic because the DNS thread loads it for each uncached lookup while another thread may replace
// it. Answers already cached outlive a change.
std::atomic<kx_dns_resolver> g_resolver{system_resolver};

// base_up and started record how far set-up got, so that uninit_dns_reactor can undo a partial
// one.
struct DnsReactor {
  kx_device_reactor base;
  bool base_up = false;
  std::mutex lock;  // the DNS lock
  kx_selector* container = nullptr;
  kx_thread_state state{KX_THREAD_FINISHED};
  kx_task_id thread{};
  bool started = false;
  std::atomic<int32_t> exit_code{0};
  kx_dns_cache cache;  // the DNS thread's alone
};

DnsReactor g_dns;

// Resolves one lookup through the cache; the result of the operation.
int resolve(kx_msg* m) {
  // Withdrawn meanwhile, or the reactor is stopping: no lookup.
  if (!msg_is_active(m) || g_dns.state.load() != KX_THREAD_RUNNING) return KX_MSG_TIMEOUT;
  auto* p = static_cast<kx_op_dns_para*>(m->_info._para);
  if (!p || !p->_host_name) return KX_DNS_FAILED;
  const char* name = p->_host_name;
  kx_dns_cache_record record;
  if (dns_cache_query(&g_dns.cache, name, &record) == 0) {
    // A remembered failure is still a failure.
    if (record._result) return record._result;
    // Room for 4 and one cached address gives 1. No room gives a count of 0, and the lookup still
    // succeeds.
    const uint32_t n = std::min(p->_ip_count, record._ip_count);
    if (n && p->_ip_list) std::copy_n(record._ips, n, p->_ip_list);
    p->_ip_count = n;
    return 0;
  }
  std::memset(&record, 0, sizeof record);
  const size_t length = strnlen(name, KX_DNS_NAME_SIZE);
  // Copies at most 127 bytes, so the zeroed record keeps its terminator. A name cut short here
  // must not be cached, or it would answer for other names with the same beginning.
  std::memcpy(record._host_name, name, std::min<size_t>(length, KX_DNS_NAME_SIZE - 1));
  record._name_len = static_cast<uint32_t>(length + 1);
  // Stamped before the lookup, so its duration counts against the lifetime: an answer that took
  // 2000 ms has 28000 of its 30000 left.
  record._timestamp = kx_clock_ms32();
  uint32_t address = 0;
  int result = 0;
  if (g_resolver.load()(name, &address) == 0) {
    // The cache keeps the answer even when the caller had no room for it.
    record._ips[0] = address;
    record._lifetimes[0] = KX_DNS_SUCCESS_LIFETIME_MS;
    record._ip_count = 1;
    const uint32_t n = std::min<uint32_t>(p->_ip_count, 1);
    if (n && p->_ip_list) p->_ip_list[0] = address;
    p->_ip_count = n;
  } else {
    record._result = KX_DNS_FAILED;
    record._lifetimes[0] = KX_DNS_FAILURE_LIFETIME_MS;
    result = KX_DNS_FAILED;
  }
  // Names too long for the cache are looked up every time.
  if (length < static_cast<size_t>(KX_DNS_NAME_SIZE)) dns_cache_append(&g_dns.cache, &record);
  return result;
}

void* dns_handler(void*) {
  kx_ignore_signal();
  g_dns.state.store(KX_THREAD_RUNNING);
  int rc = 0;
  while (!rc) {
    wait_for_registration(&g_dns.base, g_dns.container, -1);
    // Drains the queue before the state is checked again. After a stop request the remaining
    // lookups are still popped and completed, but resolve() gives each KX_MSG_TIMEOUT without
    // calling the resolver.
    for (;;) {
      kx_msg* m = nullptr;
      {
        std::lock_guard<std::mutex> hold(g_dns.lock);
        rc = pop_register_event_with_lock(&g_dns.base, &m);
      }
      if (rc || !m) break;
      const int result = resolve(m);
      std::lock_guard<std::mutex> hold(g_dns.lock);
      if ((rc = notice_complete_event(&g_dns.base, result, m))) break;
    }
    if (!rc && g_dns.state.load() != KX_THREAD_RUNNING) break;
  }
  end_reactor_thread(&g_dns.state, &g_dns.exit_code, rc);
  return nullptr;
}

}  // namespace

void kx_set_dns_resolver(kx_dns_resolver resolver) { g_resolver.store(resolver ? resolver : system_resolver); }

// Each step runs only if those before it succeeded. `notice` may be set before a later step fails,
// so it is usable only when 0 is returned.
int init_dns_reactor(int* notice) {
  if (!notice) return kx::INVALID_ARGUMENT;
  g_dns.exit_code.store(0);
  int rc = device_reactor_init(&g_dns.base);
  g_dns.base_up = rc == 0;
  if (!rc) *notice = reactor_complete_notice(&g_dns.base);
  if (!rc) rc = create_waitable_container(&g_dns.container);
  if (!rc) rc = add_notice_handle(g_dns.container, reactor_register_notice(&g_dns.base));
  // Must come before the thread starts, since the cache has no lock.
  if (!rc) rc = dns_cache_clear(&g_dns.cache);
  if (!rc) rc = start_reactor_thread(dns_handler, kDnsStack, nullptr, &g_dns.state, &g_dns.thread, &g_dns.started);
  if (rc) uninit_dns_reactor();
  return rc;
}

int uninit_dns_reactor() {
  if (g_dns.started) {
    stop_reactor_thread(&g_dns.state, g_dns.thread, &g_dns.base);
    g_dns.started = false;
  }
  destory_waitable_container(g_dns.container);
  g_dns.container = nullptr;
  if (g_dns.base_up) device_reactor_uninit(&g_dns.base);
  g_dns.base_up = false;
  dns_cache_clear(&g_dns.cache);
  return 0;
}

int register_dns_event(kx_msg* msg) {
  kx_queue_node* slot = nullptr;
  if (int rc = register_event(&g_dns.base, msg, &slot)) return rc;
  // unregister_dns needs this slot to withdraw the message.
  msg->_reactor_link = slot;
  return 0;
}

int unregister_dns(kx_msg* msg, uint8_t reason) {
  return unregister_event_immediately(&g_dns.base, msg, reason, static_cast<kx_queue_node*>(msg->_reactor_link));
}

int get_complete_dns_msg(kx_msg** msg) { return pop_complete_event(&g_dns.base, msg); }

bool dns_reactor_has_completion() { return has_completion(&g_dns.base); }
