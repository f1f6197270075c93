#pragma once
// The DNS reactor: name lookups of the asynchronous frame (device type 0,
// operation type 1) resolved one at a time on one DNS thread, through a cache
// of 29 entries that keeps answers for 30 seconds and failures for 5 (on the
// runtime clock). Names longer than the cache's name field bypass the cache.
#include <cstdint>

#include "runtime/asyn_frame/msg.h"

constexpr int32_t KX_DNS_CACHE_SIZE = 29;
constexpr int32_t KX_DNS_NONE = KX_DNS_CACHE_SIZE;  // "no record" in the cache's links
constexpr int32_t KX_DNS_NAME_SIZE = 128;
constexpr int32_t KX_DNS_MAX_ADDRESSES = 12;
constexpr uint32_t KX_DNS_SUCCESS_LIFETIME_MS = 30000;
constexpr uint32_t KX_DNS_FAILURE_LIFETIME_MS = 5000;

struct kx_dns_cache_record {
  char _host_name[KX_DNS_NAME_SIZE];
  uint32_t _name_len;  // counts the terminating zero
  uint32_t _ips[KX_DNS_MAX_ADDRESSES];        // network order
  uint32_t _lifetimes[KX_DNS_MAX_ADDRESSES];  // a failure keeps its lifetime in the first
  uint32_t _timestamp;                        // runtime clock when resolved
  uint32_t _ip_count;
  int32_t _result;  // 0, or 2750 for a failed lookup
};

// Each record sits in a least-recently-used list, an expiry list ordered by
// expiry time, and the chain of its name's hash bucket.
struct kx_dns_cache {
  kx_dns_cache_record _records[KX_DNS_CACHE_SIZE];
  int32_t _lru_prev[KX_DNS_CACHE_SIZE];
  int32_t _lru_next[KX_DNS_CACHE_SIZE];
  int32_t _lru_head;  // least recent
  int32_t _lru_tail;
  int32_t _expiry_prev[KX_DNS_CACHE_SIZE];
  int32_t _expiry_next[KX_DNS_CACHE_SIZE];
  int32_t _expiry_head;  // first to expire
  int32_t _expiry_tail;
  int32_t _bucket_head[KX_DNS_CACHE_SIZE];
  int32_t _bucket_next[KX_DNS_CACHE_SIZE];
  uint32_t _used;  // records handed out so far
};

// 1624 for null arguments.
int dns_cache_init(kx_dns_cache* cache);
int dns_cache_uninit(kx_dns_cache* cache);
int dns_cache_clear(kx_dns_cache* cache);
// 0 and the record for a live entry of that name (which becomes the most
// recently used); -1 for none or an expired one.
int dns_cache_query(kx_dns_cache* cache, const char* name, kx_dns_cache_record* record);
int dns_cache_query_lru_ttl(kx_dns_cache* cache, const char* name, kx_dns_cache_record* record);
// A live entry of the same name is kept; an expired one is replaced; else a
// fresh record, an expired one, or the least recently used is reused.
int dns_cache_append(kx_dns_cache* cache, const kx_dns_cache_record* record);
int dns_cache_append_lru_ttl(kx_dns_cache* cache, const kx_dns_cache_record* record);

// The blocking lookup behind the cache: 0 and the first IPv4 address of the
// name (network order), or non-zero. Tests install their own; null restores
// the system's (getaddrinfo).
typedef int (*kx_dns_resolver)(const char* name, uint32_t* address);
void kx_set_dns_resolver(kx_dns_resolver resolver);

// Frame thread. The out notice is the completion notice.
int init_dns_reactor(int* notice);
int uninit_dns_reactor();
int register_dns_event(kx_msg* msg);
// Withdraws a lookup the thread has not taken; one in progress is finished.
int unregister_dns(kx_msg* msg, uint8_t reason);
int get_complete_dns_msg(kx_msg** msg);
bool dns_reactor_has_completion();
