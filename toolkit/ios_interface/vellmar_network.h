#pragma once
// A network reachability monitor over the platform's reachability service:
// the status of one route (0 none, 1 Wi-Fi or direct, 2 mobile data) and a
// "kNetworkReachabilityChangedNotification" with the monitor as object when
// it changes.
#include <cstdint>

#include "platform/object.h"
#include "platform/reachability.h"

constexpr const char* kNetworkReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";

enum : int32_t {
  NETWORK_NOT_REACHABLE = 0,
  NETWORK_VIA_WIFI = 1,
  NETWORK_VIA_WWAN = 2,
};

class VellmarNetwork : public plat::Object {
 public:
  // New monitors (the caller holds the one reference), or null when the
  // platform cannot make the reference.
  static VellmarNetwork* vellmarNetworkWithHostName(const char* host_name);
  // ipv4 in host byte order.
  static VellmarNetwork* vellmarNetworkWithAddress(uint32_t ipv4);
  static VellmarNetwork* vellmarNetworkForInternetConnection();
  static VellmarNetwork* vellmarNetworkForLocalWiFi();

  // True when `object` is a live monitor.
  static bool isVellmarNetwork(const void* object);

  bool startNotifier();
  void stopNotifier();
  int currentVellmarNetworkStatus() const;
  bool connectionRequired() const;
  int localWiFiStatusForFlags(uint32_t flags) const;
  int networkStatusForFlags(uint32_t flags) const;

  uint8_t localWiFiRef() const { return localWiFiRef_; }
  plat::Reachability* vellmarNetworkRef() const { return vellmarNetworkRef_.get(); }

 protected:
  ~VellmarNetwork() override;

 private:
  explicit VellmarNetwork(plat::Ref<plat::Reachability> ref);

  uint8_t localWiFiRef_ = 0;
  plat::Ref<plat::Reachability> vellmarNetworkRef_;
};

// The reachability callback: posts the change notification for the monitor
// in `info`. A null or foreign info is reported and ignored.
void VellmarNetworkCallback(plat::Reachability* reference, uint32_t flags, void* info);
