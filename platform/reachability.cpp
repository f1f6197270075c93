/*
 * Works out whether an address or host name can be reached, asking an installed flag source first,
 * then the device's network setting, then the host's interfaces and routes. A started monitor
 * watches a routing netlink socket on the calling thread's run loop; each wake-up reads the flags
 * afresh and calls back only when they differ from the last ones. One mutex guards the shared flag
 * source and the set of started monitors, and a recheck is posted to each monitor's own loop.
 */
#include "platform/reachability.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include "platform/device.h"

namespace plat {

namespace {

std::mutex g_mu;
Reachability::FlagSource g_source;
std::set<Reachability*> g_started;

bool is_wwan(const std::string& name) {
  for (const char* prefix : {"ppp", "wwan", "wwp", "rmnet"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

struct Iface {
  std::string name;
  uint32_t addr;  // host order
  uint32_t mask;
};

// IPv4 interfaces that are up, running and not loopback.
std::vector<Iface> usable_interfaces() {
  std::vector<Iface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    unsigned f = i->ifa_flags;
    if (!(f & IFF_UP) || !(f & IFF_RUNNING) || (f & IFF_LOOPBACK)) continue;
    // A missing netmask becomes 0, which host_flags() skips, because a zero mask would match every
    // address.
    uint32_t mask = i->ifa_netmask ? ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr) : 0;
    out.push_back({i->ifa_name, ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr), mask});
  }
  freeifaddrs(list);
  return out;
}

// Interfaces that carry an IPv4 default route.
std::vector<std::string> default_route_interfaces() {
  std::vector<std::string> out;
  FILE* f = std::fopen("/proc/net/route", "re");
  if (!f) return out;
  char line[512];
  if (!std::fgets(line, sizeof line, f)) {  // header
    std::fclose(f);
    return out;
  }
  while (std::fgets(line, sizeof line, f)) {
    char name[64];
    unsigned dest, gateway, flags, refcnt, use, metric, mask;
    // A default route has destination and mask both 0. The width in %63s leaves room for the
    // terminator in name[64], and a line that does not yield all eight fields is passed over.
    if (std::sscanf(line, "%63s %x %x %x %u %u %u %x", name, &dest, &gateway, &flags, &refcnt, &use, &metric,
                    &mask) == 8 &&
        dest == 0 && mask == 0 && (flags & 0x1 /* RTF_UP */))
      out.emplace_back(name);
  }
  std::fclose(f);
  return out;
}

uint32_t default_route_flags(const std::vector<Iface>& ifs) {
  uint32_t flags = 0;
  for (const std::string& name : default_route_interfaces()) {
    if (std::none_of(ifs.begin(), ifs.end(), [&](const Iface& i) { return i.name == name; })) continue;
    if (is_wwan(name)) return kReachable | kIsWWAN;
    flags = kReachable;
  }
  return flags;
}

// Returns false for "auto" with the flags untouched, so get_flags() goes on to the host; a mode
// other than none or wifi counts as cellular.
bool override_flags(const Reachability& m, uint32_t* flags) {
  std::string mode = Device::shared().network();
  if (mode == "auto") return false;
  bool local = !m.is_host_name() && (m.address() >> 16) == 0xA9FE;  // 169.254/16
  if (mode == "none") *flags = 0;
  else if (mode == "wifi") *flags = local ? kReachable | kIsDirect : kReachable;
  else *flags = local ? 0 : kReachable | kIsWWAN;  // cellular: no local link
  return true;
}

}  // namespace

Ref<Reachability> Reachability::with_address(uint32_t ipv4) {
  return Ref<Reachability>::adopt(new Reachability(ipv4, {}));
}

Ref<Reachability> Reachability::with_host_name(const char* name) {
  if (!name || !*name) return {};
  return Ref<Reachability>::adopt(new Reachability(0, name));
}

Reachability::~Reachability() { stop_notifier(); }

bool Reachability::host_flags(const Reachability& m, uint32_t* flags) {
  std::vector<Iface> ifs = usable_interfaces();
  if (!m.is_host_name() && (m.address() >> 16) == 0xA9FE) {
    bool direct = std::any_of(ifs.begin(), ifs.end(), [](const Iface& i) { return !is_wwan(i.name); });
    *flags = direct ? kReachable | kIsDirect : 0;
    return true;
  }
  if (!m.is_host_name() && m.address() != 0) {
    for (const Iface& i : ifs) {
      if (i.mask && (i.addr & i.mask) == (m.address() & i.mask)) {
        *flags = kReachable | (is_wwan(i.name) ? kIsWWAN : kIsDirect);
        return true;
      }
    }
  }
  *flags = default_route_flags(ifs);
  return true;
}

bool Reachability::get_flags(uint32_t* flags) const {
  if (!flags) return false;
  FlagSource source;
  {
    // Copied out so that the source runs without g_mu and may itself call set_flag_source().
    std::lock_guard lock(g_mu);
    source = g_source;
  }
  if (source) return source(*this, flags);
  if (override_flags(*this, flags)) return true;
  return host_flags(*this, flags);
}

bool Reachability::start_notifier(Callback fn) {
  stop_notifier();
  // The drain loop below relies on the non-blocking socket: recv() must fail once the queue is
  // empty instead of holding up the loop's thread.
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return false;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  RunLoop& loop = RunLoop::current();
  RunLoop::WatchId watch = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    watch = loop.watch_fd(fd, EPOLLIN, [this](uint32_t) {
      char buf[8192];
      // Drain the burst; its content does not matter, only the state after it.
      for (;;) {
        ssize_t n = recv(netlink_, buf, sizeof buf, 0);
        if (n > 0 || (n < 0 && errno == ENOBUFS)) continue;  // ENOBUFS: lost some, state is read anew
        break;
      }
      check();
    });
  }
  if (!watch) {
    close(fd);
    return false;
  }
  netlink_ = fd;
  watch_ = watch;
  loop_ = &loop;
  callback_ = std::move(fn);
  // The baseline is read after the bind, so a change in between is queued on the socket and
  // checked later rather than lost. The initial state itself is not reported.
  have_last_ = get_flags(&last_);
  std::lock_guard lock(g_mu);
  g_started.insert(this);
  return true;
}

void Reachability::stop_notifier() {
  {
    // Leaving the set first, under the lock, keeps recheck_all() from reading loop_ while it is
    // cleared below.
    std::lock_guard lock(g_mu);
    g_started.erase(this);
  }
  // Unwatch before closing, since the loop passes the descriptor to epoll_ctl() to remove it.
  if (loop_) loop_->unwatch_fd(watch_);
  if (netlink_ >= 0) close(netlink_);
  netlink_ = -1;
  loop_ = nullptr;
  watch_ = 0;
  callback_ = nullptr;
}

void Reachability::check() {
  uint32_t flags = 0;
  bool ok = get_flags(&flags);
  // Two failed reads in a row count as no change, whatever value they left in flags.
  if (ok == have_last_ && (!ok || flags == last_)) return;
  have_last_ = ok;
  last_ = flags;
  if (callback_) {
    Ref<Reachability> keep(this);  // the callback may drop the last other reference
    // A copy runs because the callback may call stop_notifier(), which clears callback_.
    Callback fn = callback_;
    fn(*this, flags);
  }
}

void Reachability::set_flag_source(FlagSource source) {
  std::lock_guard lock(g_mu);
  g_source = std::move(source);
}

void Reachability::recheck_all() {
  std::lock_guard lock(g_mu);
  for (Reachability* m : g_started) {
    // A monitor lives on its loop's thread: look it up again there.
    m->loop_->post([m] {
      {
        std::lock_guard again(g_mu);
        // Only the pointer value is compared, so a monitor that stopped before this closure ran is
        // not dereferenced.
        if (!g_started.count(m)) return;
      }
      m->check();
    });
  }
}

}  // namespace plat
