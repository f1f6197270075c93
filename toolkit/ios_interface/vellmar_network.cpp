/*
 * Turns the platform's reachability flags into one of three statuses and relays change callbacks
 * as notifications. Each monitor enters its address in a locked set when built and leaves it when
 * destroyed, so the callback, which gets a bare pointer, can check it before posting. No status is
 * cached: each query reads the flags afresh and applies either the local Wi-Fi rule or the general
 * one.
 */
#include "toolkit/ios_interface/vellmar_network.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "platform/notification.h"
#include "runtime/common/log.h"

namespace {

std::mutex g_live_mu;
std::set<const void*>& live() {
  static std::set<const void*> s;
  return s;
}

// The platform's assertion report; a programming error that must not take
// the application down.
void report_assertion(const char* function, int line, const char* text) {
  kx_log_error("*** Assertion failure in %s, vellmar_network.cpp:%d\n%s\n", function, line, text);
}

}  // namespace

VellmarNetwork::VellmarNetwork(plat::Ref<plat::Reachability> ref) : vellmarNetworkRef_(std::move(ref)) {
  std::lock_guard<std::mutex> g(g_live_mu);
  live().insert(this);
}

VellmarNetwork::~VellmarNetwork() {
  {
    // The address goes first, so a callback arriving from here on is reported and not posted. The
    // lock ends before the notifier is stopped, because the callback takes the same mutex.
    std::lock_guard<std::mutex> g(g_live_mu);
    live().erase(this);
  }
  stopNotifier();
  vellmarNetworkRef_.reset();
}

bool VellmarNetwork::isVellmarNetwork(const void* object) {
  if (!object) return false;
  std::lock_guard<std::mutex> g(g_live_mu);
  // Compares addresses without dereferencing, so a pointer to something already destroyed or of
  // another type can be asked about.
  return live().count(object) != 0;
}

VellmarNetwork* VellmarNetwork::vellmarNetworkWithHostName(const char* host_name) {
  auto ref = plat::Reachability::with_host_name(host_name);
  return ref ? new VellmarNetwork(std::move(ref)) : nullptr;
}

VellmarNetwork* VellmarNetwork::vellmarNetworkWithAddress(uint32_t ipv4) {
  auto ref = plat::Reachability::with_address(ipv4);
  return ref ? new VellmarNetwork(std::move(ref)) : nullptr;
}

VellmarNetwork* VellmarNetwork::vellmarNetworkForInternetConnection() { return vellmarNetworkWithAddress(0); }

VellmarNetwork* VellmarNetwork::vellmarNetworkForLocalWiFi() {
  VellmarNetwork* n = vellmarNetworkWithAddress(0xA9FE0000u);  // 169.254.0.0, the link-local network
  // Selects localWiFiStatusForFlags for later status queries; the other factories leave it 0.
  if (n) n->localWiFiRef_ = 1;
  return n;
}

bool VellmarNetwork::startNotifier() {
  if (!vellmarNetworkRef_) return false;
  // The registration captures a raw pointer and holds no reference, so it does not keep the
  // monitor alive; the destructor ends it.
  void* info = this;
  return vellmarNetworkRef_->start_notifier(
      [info](plat::Reachability& r, uint32_t flags) { VellmarNetworkCallback(&r, flags, info); });
}

void VellmarNetwork::stopNotifier() {
  if (vellmarNetworkRef_) vellmarNetworkRef_->stop_notifier();
}

int VellmarNetwork::currentVellmarNetworkStatus() const {
  uint32_t flags = 0;
  // Flags that cannot be read count as not reachable.
  if (!vellmarNetworkRef_ || !vellmarNetworkRef_->get_flags(&flags)) return NETWORK_NOT_REACHABLE;
  return localWiFiRef_ ? localWiFiStatusForFlags(flags) : networkStatusForFlags(flags);
}

bool VellmarNetwork::connectionRequired() const {
  uint32_t flags = 0;
  if (!vellmarNetworkRef_ || !vellmarNetworkRef_->get_flags(&flags)) return false;
  return (flags & plat::kConnectionRequired) != 0;
}

int VellmarNetwork::localWiFiStatusForFlags(uint32_t flags) const {
  return (flags & plat::kReachable) && (flags & plat::kIsDirect) ? NETWORK_VIA_WIFI : NETWORK_NOT_REACHABLE;
}

int VellmarNetwork::networkStatusForFlags(uint32_t flags) const {
  if (!(flags & plat::kReachable)) return NETWORK_NOT_REACHABLE;
  // Tested before the connection flags, so a mobile route that still needs a connection answers 2,
  // not 0.
  if (flags & plat::kIsWWAN) return NETWORK_VIA_WWAN;
  if (!(flags & plat::kConnectionRequired)) return NETWORK_VIA_WIFI;
  // A connection that comes up by itself counts as present: reachable, required and on-demand
  // gives 1, while adding intervention-required gives 0.
  if ((flags & (plat::kConnectionOnDemand | plat::kConnectionOnTraffic)) && !(flags & plat::kInterventionRequired))
    return NETWORK_VIA_WIFI;
  return NETWORK_NOT_REACHABLE;
}

void VellmarNetworkCallback(plat::Reachability*, uint32_t, void* info) {
  if (!info) {
    report_assertion("VellmarNetworkCallback", 23, "info was NULL in VellmarNetworkCallback");
    return;
  }
  if (!VellmarNetwork::isVellmarNetwork(info)) {
    report_assertion("VellmarNetworkCallback", 24, "info was wrong class in ReachabilityCallback");
    return;
  }
  // The flags are not passed on: observers ask the monitor.
  plat::NotificationCenter::default_center().post(kNetworkReachabilityChangedNotification, info);
}
