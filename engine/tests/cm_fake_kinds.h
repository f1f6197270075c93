/*
 * Stands in for the manager's per-kind function table with static functions that allocate small
 * structs and record them in the installed FakeKinds object. The create functions put pointers
 * into its sets, and destroy and close take them out, so a test can tell whether the manager gave
 * back what it made. install() has to run before the table is used, because the functions reach
 * the sets, counters and result settings through current(). open() only moves a pipe to
 * connecting; later states and speeds are written by the test.
 */
#pragma once
// Fake source and pipe kinds for the connect manager tests: resources and
// pipes held in memory, opened and closed at once, their states and speeds
// set by the test. Installed in the manager's kind table for every kind.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "engine/connect_manager/connect_manager.h"
#include "runtime/common/clock.h"

namespace cmtest {

// base has to stay the first member: the manager holds a pointer to it, and the functions below
// cast that pointer back to FakeRes.
struct FakeRes {
  resource base;
  std::string url;
  cm_peer_info info;
};

struct FakePipe {
  data_pipe base;
};

struct FakeKinds {
  static FakeKinds*& current() {
    static FakeKinds* k = nullptr;
    return k;
  }
  // A nonzero value is returned by open() before the pipe or the counter changes.
  int open_rc = 0;
  uint32_t connect_type = 3;
  bool ever_unchoked = false;
  std::set<void*> resources;
  std::set<void*> pipes;
  uint32_t opens = 0;
  uint32_t closes = 0;

  static int server_create(const char* url, uint32_t len, const char*, uint32_t, uint32_t, resource** out) {
    auto* r = new FakeRes{};
    r->url.assign(url, len);
    // rfind with position 0 tests the prefix only, so a URL that does not start with lower-case
    // "ftp" becomes HTTP.
    init_resource_info(&r->base, r->url.rfind("ftp", 0) == 0 ? RESOURCE_TYPE_FTP : RESOURCE_TYPE_HTTP);
    current()->resources.insert(r);
    *out = &r->base;
    return 0;
  }
  static int peer_create(const cm_peer_info* info, resource** out) {
    auto* r = new FakeRes{};
    r->info = *info;
    init_resource_info(&r->base, RESOURCE_TYPE_PEER);
    current()->resources.insert(r);
    *out = &r->base;
    return 0;
  }
  static int destroy(resource* res) {
    auto* r = reinterpret_cast<FakeRes*>(res);
    current()->resources.erase(r);
    delete r;
    return 0;
  }
  static int info(const resource* res, cm_peer_info* out) {
    *out = reinterpret_cast<const FakeRes*>(res)->info;
    return 0;
  }
  static const char* host(resource* res) {
    // The returned text lives here, so it holds only until the next host() call on the same
    // thread.
    static thread_local std::string h;
    const std::string& u = reinterpret_cast<FakeRes*>(res)->url;
    const size_t start = u.find("://");
    if (start == std::string::npos) return nullptr;
    h = u.substr(start + 3, u.find_first_of(":/", start + 3) - (start + 3));
    return h.c_str();
  }
  static int pipe_create(resource* res, pipe_interface* pi, data_manager* owner, data_pipe** out) {
    auto* p = new FakePipe{};
    const uint32_t type = res->_type == RESOURCE_TYPE_PEER ? PIPE_TYPE_PEER
                          : res->_type == RESOURCE_TYPE_FTP ? PIPE_TYPE_FTP
                                                            : PIPE_TYPE_HTTP;
    init_pipe_info(&p->base, type, res, owner);
    p->base._interface = pi;
    current()->pipes.insert(p);
    *out = &p->base;
    return 0;
  }
  static int open(data_pipe* pipe) {
    if (current()->open_rc) return current()->open_rc;
    ++current()->opens;
    pipe->_state = PIPE_STATE_CONNECTING;
    pipe->_state_time = kx_clock_ms32();
    return 0;
  }
  static int close(data_pipe* pipe) {
    auto* p = reinterpret_cast<FakePipe*>(pipe);
    current()->pipes.erase(p);
    ++current()->closes;
    delete p;
    return 0;
  }
  static int speed(data_pipe*) { return 0; }
  static int change(data_pipe*, const kx_range*, int) { return 0; }
  static int unchoke(data_pipe*) { return current()->ever_unchoked ? 1 : 0; }
  static uint32_t type_of(uint8_t) { return current()->connect_type; }

  static cm_pipe_kind row() {
    return cm_pipe_kind{server_create, peer_create, destroy, info, [](const resource*) { return 1u; },
                        nullptr,       host,        pipe_create, open, close, speed, change, unchoke, type_of};
  }
  void install() {
    current() = this;
    const cm_pipe_kind r = row();
    for (uint32_t k = 0; k < CM_KIND_COUNT; ++k) cm_set_pipe_kind(k, &r);
  }
  void uninstall() {
    for (uint32_t k = 0; k < CM_KIND_COUNT; ++k) cm_set_pipe_kind(k, nullptr);
    current() = nullptr;
  }
};

}  // namespace cmtest
