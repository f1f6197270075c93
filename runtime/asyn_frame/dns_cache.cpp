// The DNS reactor's cache: 29 records linked by index into a
// least-recently-used list, an expiry list and hash-bucket chains.
#include <cstring>

#include "runtime/asyn_frame/dns_reactor.h"
#include "runtime/common/clock.h"
#include "runtime/common/errcode.h"
#include "runtime/common/url.h"

namespace {

// Valid slots are 0 to 28, so 29 can never name a record. Check a link against it before using it
// as an index.
constexpr int32_t kNone = KX_DNS_NONE;

// Only the first lifetime counts, for answers and failures alike. The sum may wrap, which the
// signed difference in expired() allows for. A record stamped 1000 with lifetime 5000 is still
// live at 6000 and expired from 6001.
uint32_t expiry_of(const kx_dns_cache_record& r) { return r._timestamp + r._lifetimes[0]; }

// Times wrap at 32 bits: compare differences.
bool expired(const kx_dns_cache_record& r, uint32_t now) { return static_cast<int32_t>(now - expiry_of(r)) > 0; }

bool cacheable(const char* name, size_t* length) {
  *length = strnlen(name, KX_DNS_NAME_SIZE);
  // strnlen gives 128 when the field holds no zero, so names of 1 to 127 characters pass, and each
  // has the terminator that find() relies on.
  return *length > 0 && *length < static_cast<size_t>(KX_DNS_NAME_SIZE);
}

int32_t bucket_of(const char* name, size_t length) {
  uint32_t hash = 0;
  kx_get_url_hash_value(name, static_cast<int>(length), &hash);
  return static_cast<int32_t>(hash % KX_DNS_CACHE_SIZE);
}

// Doubly linked lists by index: {prev, next, head, tail}.
struct Links {
  int32_t* prev;
  int32_t* next;
  int32_t* head;
  int32_t* tail;
};

Links lru(kx_dns_cache* c) { return {c->_lru_prev, c->_lru_next, &c->_lru_head, &c->_lru_tail}; }
Links expiry(kx_dns_cache* c) { return {c->_expiry_prev, c->_expiry_next, &c->_expiry_head, &c->_expiry_tail}; }

// Record i must be in the list. A loose record has no neighbour on either side, so both else
// branches would run and set head and tail to none, losing the whole list.
void unlink(Links l, int32_t i) {
  if (l.prev[i] != kNone) {
    l.next[l.prev[i]] = l.next[i];
  } else {
    *l.head = l.next[i];
  }
  if (l.next[i] != kNone) {
    l.prev[l.next[i]] = l.prev[i];
  } else {
    *l.tail = l.prev[i];
  }
  l.prev[i] = l.next[i] = kNone;
}

// Links i after `after` (at the head when `after` is none).
void link_after(Links l, int32_t i, int32_t after) {
  l.prev[i] = after;
  // The successor has to be read before the head or the next link of `after` is overwritten below.
  l.next[i] = after == kNone ? *l.head : l.next[after];
  if (after == kNone) {
    *l.head = i;
  } else {
    l.next[after] = i;
  }
  if (l.next[i] == kNone) {
    *l.tail = i;
  } else {
    l.prev[l.next[i]] = i;
  }
}

// Hashes the name stored in the record to find its chain, so it must run before that name is
// overwritten. `link` points at the index to change, so the bucket head and a link further down
// are patched the same way.
void unlink_bucket(kx_dns_cache* c, int32_t i) {
  const kx_dns_cache_record& r = c->_records[i];
  int32_t* link = &c->_bucket_head[bucket_of(r._host_name, strnlen(r._host_name, KX_DNS_NAME_SIZE))];
  while (*link != kNone && *link != i) link = &c->_bucket_next[*link];
  if (*link == i) *link = c->_bucket_next[i];
  c->_bucket_next[i] = kNone;
}

int32_t find(kx_dns_cache* c, const char* name, size_t length) {
  for (int32_t i = c->_bucket_head[bucket_of(name, length)]; i != kNone; i = c->_bucket_next[i]) {
    // Whole names only: the stored one ends with its zero.
    if (std::strcmp(c->_records[i]._host_name, name) == 0) return i;
  }
  return kNone;
}

}  // namespace

int dns_cache_clear(kx_dns_cache* cache) {
  if (!cache) return kx::INVALID_ARGUMENT;
  std::memset(cache->_records, 0, sizeof cache->_records);
  // Zero is a valid slot, so the links need an explicit none.
  for (int32_t i = 0; i < KX_DNS_CACHE_SIZE; ++i) {
    cache->_lru_prev[i] = cache->_lru_next[i] = kNone;
    cache->_expiry_prev[i] = cache->_expiry_next[i] = kNone;
    cache->_bucket_head[i] = cache->_bucket_next[i] = kNone;
  }
  cache->_lru_head = cache->_lru_tail = kNone;
  cache->_expiry_head = cache->_expiry_tail = kNone;
  cache->_used = 0;
  return 0;
}

int dns_cache_init(kx_dns_cache* cache) { return dns_cache_clear(cache); }
int dns_cache_uninit(kx_dns_cache* cache) { return dns_cache_clear(cache); }

int dns_cache_query(kx_dns_cache* cache, const char* name, kx_dns_cache_record* record) {
  return dns_cache_query_lru_ttl(cache, name, record);
}

int dns_cache_append(kx_dns_cache* cache, const kx_dns_cache_record* record) {
  return dns_cache_append_lru_ttl(cache, record);
}

int dns_cache_query_lru_ttl(kx_dns_cache* cache, const char* name, kx_dns_cache_record* record) {
  if (!cache || !name || !record) return kx::INVALID_ARGUMENT;
  size_t length = 0;
  if (!cacheable(name, &length)) return -1;
  const int32_t i = find(cache, name, length);
  // An expired record stays linked after the miss; a later append reuses its slot.
  if (i == kNone || expired(cache->_records[i], kx_clock_ms32())) return -1;
  *record = cache->_records[i];
  unlink(lru(cache), i);
  link_after(lru(cache), i, cache->_lru_tail);
  return 0;
}

int dns_cache_append_lru_ttl(kx_dns_cache* cache, const kx_dns_cache_record* record) {
  if (!cache || !record) return kx::INVALID_ARGUMENT;
  size_t length = 0;
  if (!cacheable(record->_host_name, &length)) return kx::INVALID_ARGUMENT;
  const uint32_t now = kx_clock_ms32();
  int32_t victim = find(cache, record->_host_name, length);
  bool linked = true;
  if (victim != kNone) {
    // A live entry keeps its old answer and expiry: appending the name again does not extend it.
    if (!expired(cache->_records[victim], now)) return 0;
  } else if (cache->_used < static_cast<uint32_t>(KX_DNS_CACHE_SIZE)) {
    // A fresh slot is in no list yet, so the unlinking below must be skipped for it.
    victim = static_cast<int32_t>(cache->_used++);
    linked = false;
  } else {
    // With all 29 slots in use both lists are non-empty, so neither head is none here.
    victim = cache->_expiry_head;
    if (!expired(cache->_records[victim], now)) victim = cache->_lru_head;
  }
  if (linked) {
    unlink(lru(cache), victim);
    unlink(expiry(cache), victim);
    unlink_bucket(cache, victim);
  }
  kx_dns_cache_record& r = cache->_records[victim];
  r = *record;
  r._host_name[KX_DNS_NAME_SIZE - 1] = '\0';
  link_after(lru(cache), victim, cache->_lru_tail);
  // After the last record that expires no later, or has already expired.
  int32_t after = cache->_expiry_tail;
  // Walks back from the tail to keep the list in expiry order. A failure stamped 2000 expires at
  // 7000; against a success expiring at 31000 the difference is 24000, so the walk goes on and the
  // failure lands in front.
  while (after != kNone) {
    const kx_dns_cache_record& o = cache->_records[after];
    if (expired(o, now) || static_cast<int32_t>(expiry_of(o) - expiry_of(r)) <= 0) break;
    after = cache->_expiry_prev[after];
  }
  link_after(expiry(cache), victim, after);
  int32_t* link = &cache->_bucket_head[bucket_of(r._host_name, length)];
  while (*link != kNone) link = &cache->_bucket_next[*link];
  *link = victim;
  cache->_bucket_next[victim] = kNone;
  return 0;
}
