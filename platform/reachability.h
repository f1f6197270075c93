#pragma once
// Network reachability for an address or a host name, with change
// notification on a run loop.
//
// Flags mean what the toolkit expects of them: for the default route
// (0.0.0.0) and for host names, reachable when an IPv4 default route leads
// through an interface that is up, running and not loopback, plus "mobile
// data" when that interface is a WWAN or PPP link; for 169.254.0.0 (the
// local link), reachable and direct when such an interface that is not
// mobile data has an IPv4 address; for any other address, reachable and
// direct inside a connected subnet, else as the default route. Changes are
// seen through rtnetlink (links, IPv4 addresses and routes).
//
// The KX_NETWORK setting overrides the host: none, wifi or cellular.
// A monitor belongs to the thread whose run loop its notifier was started on.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/object.h"
#include "platform/run_loop.h"

namespace plat {

enum ReachabilityFlags : uint32_t {
  kReachable = 0x2,
  kConnectionRequired = 0x4,
  kConnectionOnTraffic = 0x8,
  kInterventionRequired = 0x10,
  kConnectionOnDemand = 0x20,
  kIsDirect = 0x20000,
  kIsWWAN = 0x40000,
};

class Reachability : public Object {
 public:
  using Callback = std::function<void(Reachability& monitor, uint32_t flags)>;
  using FlagSource = std::function<bool(const Reachability& monitor, uint32_t* flags)>;

  // ipv4 in host byte order (0 for the default route).
  static Ref<Reachability> with_address(uint32_t ipv4);
  // Null or empty names give no monitor.
  static Ref<Reachability> with_host_name(const char* name);

  bool is_host_name() const { return !host_.empty(); }
  uint32_t address() const { return address_; }
  const std::string& host_name() const { return host_; }

  // The current flags; false when they cannot be read.
  bool get_flags(uint32_t* flags) const;
  // Calls fn on the calling thread's run loop whenever the flags change.
  bool start_notifier(Callback fn);
  void stop_notifier();

  // Replaces where flags come from (tests); an empty source restores the
  // host and the override.
  static void set_flag_source(FlagSource source);
  // Makes every started monitor read its flags again and report a change.
  static void recheck_all();
  // The flags the host's interfaces and routes give (no override).
  static bool host_flags(const Reachability& monitor, uint32_t* flags);

 protected:
  ~Reachability() override;

 private:
  Reachability(uint32_t address, std::string host) : address_(address), host_(std::move(host)) {}
  void check();

  uint32_t address_;
  std::string host_;
  Callback callback_;
  RunLoop* loop_ = nullptr;
  RunLoop::WatchId watch_ = 0;
  int netlink_ = -1;
  bool have_last_ = false;
  uint32_t last_ = 0;
};

}  // namespace plat
