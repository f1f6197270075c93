// Fetch mode of peer_node: the engine's downloading side without a task. A
// connect manager on a stand-in data side (ranges handed out as the range
// dispatcher would, data written into a file) with real peer pipes over the
// whole transfer layer; the one source is a seeding peer given on the
// command line, or, with --listen, whichever peer dials in for the GCID.
//
// peer_node --fetch --peer-id ID --gcid HEX40 --size N --out FILE
//           [--local-ip IP] [--units-per-range N] [--time-limit S] [--no-digest] [--sn-port N]
//           [--encap-state S] (2: peer TCP connections through the HTTP tunnel)
//           [--stop-on-error] (end once the seeder's resource carries an error code)
//           (--seeder IP --tcp-port N --udp-port N --remote-id ID --cap BITS | --listen)
// Prints "ready <tcp port> <udp port>", then at the end
// "fetched <bytes> seconds <s> cpu <s> sha256 <hex>" (exit 0), or
// "incomplete <bytes> error <code of the seeder's resource>" (exit 2), and
// "encap state <s>" (the setting as it ends).
#include "testing/servers/peer_node/peer_fetch.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "engine/connect_manager/connect_manager.h"
#include "engine/connect_manager/engine_hooks.h"
#include "engine/p2p_data_pipe/p2p_data_pipe.h"
#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2p_transfer_layer/ptl_interface.h"
#include "engine/p2p_transfer_layer/ptl_sn.h"
#include "engine/p2p_transfer_layer/ptl_udp_device.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/tests/cm_range_harness.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"
#include "testing/servers/peer_node/peer_seed.h"

namespace {

using Clock = std::chrono::steady_clock;

struct fetch_options {
  std::string peer_id, gcid, out, local_ip, remote_id;
  uint64_t size = 0;
  uint32_t units = 64;
  int time_limit_s = 120;
  bool listen = false;
  bool digest = true;
  uint32_t seeder_ip = 0;
  uint16_t tcp_port = 0, udp_port = 0;
  uint8_t cap = 0;
  int sn_port = 0;
  int encap = -1;
  bool stop_on_error = false;
};
fetch_options g_fetch;
bool g_added = false;
uint8_t g_gcid[20];
std::unique_ptr<cmtest::RangeHarness> g_harness;
connect_manager g_manager;
int g_owner_word = 0;
uint32_t g_error = 0;

int fetch_start(void*) {
  int rc = init_socket_proxy_module();
  if (rc == 0) rc = init_ptl_modular();
  if (rc == 0) rc = init_p2p_module();
  if (rc == 0) rc = init_connect_manager_module();
  if (rc == 0) rc = cm_init_connect_manager(&g_manager, reinterpret_cast<data_manager*>(&g_owner_word), nullptr);
  if (rc != 0) return rc;
  g_harness->attach(&g_manager);
  std::printf("ready %u %u\n", unsigned(ptl_get_local_tcp_port()), unsigned(ptl_get_local_udp_port()));
  std::fflush(stdout);
  return 0;
}

// The seeder becomes a source once this peer may reach it: at once, or
// with an SN once registered there.
int add_seeder() {
  if (g_added || g_fetch.listen || (g_fetch.sn_port && !ptl_get_mysn_info()._known)) return 0;
  g_added = true;
  if (g_fetch.sn_port) {
    std::printf("registered\n");
    std::fflush(stdout);
  }
  return cm_add_active_peer_resource(&g_manager, -1, g_fetch.remote_id.c_str(), g_gcid, g_fetch.size, g_fetch.cap,
                                     g_fetch.seeder_ip, g_fetch.tcp_port, g_fetch.udp_port, 1, 0);
}

int fetch_stop(void*) {
  uninit_connect_manager_module();
  uninit_p2p_module();
  uninit_ptl_modular();
  return uninit_socket_proxy_module();
}

template <class F>
void on_frame(F fn) {
  struct Job {
    F fn;
    std::atomic<bool> done{false};
  };
  Job job{fn};
  post_message_from_other_thread(
      [](void* arg) {
        auto* j = static_cast<Job*>(arg);
        j->fn();
        j->done = true;
        return 0;
      },
      &job);
  while (!job.done) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// The last error code any peer resource of the manager carries.
uint32_t peer_error() {
  uint32_t code = 0;
  for (tagLIST* list : {&g_manager._idle_peer_res_list, &g_manager._using_peer_res_list,
                        &g_manager._candidate_peer_res_list, &g_manager._retry_peer_res_list,
                        &g_manager._discard_peer_res_list}) {
    for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) {
      const auto* res = static_cast<resource*>(n->_data);
      if (res->_error_code) code = res->_error_code;
    }
  }
  return code;
}

bool parse_fetch(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--fetch") continue;
    if (a == "--peer-id") g_fetch.peer_id = next();
    else if (a == "--gcid") g_fetch.gcid = next();
    else if (a == "--size") g_fetch.size = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--out") g_fetch.out = next();
    else if (a == "--local-ip") g_fetch.local_ip = next();
    else if (a == "--units-per-range") g_fetch.units = uint32_t(std::atoi(next().c_str()));
    else if (a == "--time-limit") g_fetch.time_limit_s = std::atoi(next().c_str());
    else if (a == "--listen") g_fetch.listen = true;
    else if (a == "--no-digest") g_fetch.digest = false;
    else if (a == "--remote-id") g_fetch.remote_id = next();
    else if (a == "--tcp-port") g_fetch.tcp_port = uint16_t(std::atoi(next().c_str()));
    else if (a == "--udp-port") g_fetch.udp_port = uint16_t(std::atoi(next().c_str()));
    else if (a == "--cap") g_fetch.cap = uint8_t(std::strtol(next().c_str(), nullptr, 0));
    else if (a == "--sn-port") g_fetch.sn_port = std::atoi(next().c_str());
    else if (a == "--encap-state") g_fetch.encap = std::atoi(next().c_str());
    else if (a == "--stop-on-error") g_fetch.stop_on_error = true;
    else if (a == "--seeder") {
      in_addr addr{};
      if (inet_pton(AF_INET, next().c_str(), &addr) != 1) return false;
      g_fetch.seeder_ip = addr.s_addr;
    } else {
      return false;
    }
  }
  if (g_fetch.peer_id.size() != 16 || g_fetch.gcid.size() != 40 || g_fetch.out.empty() || g_fetch.size == 0) {
    return false;
  }
  for (size_t i = 0; i < 20; ++i) g_gcid[i] = uint8_t(std::strtol(g_fetch.gcid.substr(2 * i, 2).c_str(), nullptr, 16));
  return g_fetch.listen || (g_fetch.seeder_ip && g_fetch.remote_id.size() == 16);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int peer_fetch_main(int argc, char** argv) {
  if (!parse_fetch(argc, argv)) {
    std::fprintf(stderr,
                 "usage: %s --fetch --peer-id ID --gcid HEX40 --size N --out FILE [--local-ip IP] "
                 "[--units-per-range N] [--time-limit S] (--seeder IP --tcp-port N --udp-port N --remote-id ID "
                 "--cap BITS | --listen)\n",
                 argv[0]);
    return 64;
  }
  g_harness = std::make_unique<cmtest::RangeHarness>(g_fetch.size, g_fetch.units);
  if (!g_harness->write_into(g_fetch.out)) return 73;
  if (ev_os_init("log.conf") != 0 || settings_initialize() != 0 || init_range_module() != 0) return 1;
  settings_set_str_item(KX_PEERID_SETTING, g_fetch.peer_id.c_str());
  if (!g_fetch.local_ip.empty()) settings_set_str_item(KX_LOCAL_IP_SETTING, g_fetch.local_ip.c_str());
  settings_set_int_item(PTL_UDP_PORT_SETTING, 0);
  settings_set_int_item(PTL_TCP_PORT_SETTING, 0);
  if (g_fetch.encap >= 0) settings_set_int_item("p2p.http_encap_state", g_fetch.encap);
  if (g_fetch.sn_port) {
    settings_set_str_item(PTL_NET_SERVER_ADDR_SETTING, "127.0.0.1");
    settings_set_int_item(PTL_NET_SERVER_PORT_SETTING, g_fetch.sn_port);
  }
  engine_upcall_hooks hooks = cmtest::RangeHarness::hooks();
  // The stand-in task holds its block ids, so peers may serve it; it runs for the GCID given.
  hooks.dm_bcid_is_valid = [](data_manager*) { return 1; };
  // A closed pipe gives a held buffer back to the pool, not to its owner.
  hooks.dm_free_buffer_to_data_buffer = [](uint32_t, char** buffer) {
    std::free(*buffer);
    *buffer = nullptr;
    return 0;
  };
  hooks.tm_is_task_exist = [](const uint8_t* gcid) { return std::memcmp(gcid, g_gcid, 20) == 0 ? 1 : 0; };
  hooks.tm_get_task_connect_manager = [](const uint8_t* gcid, int32_t* index) {
    if (index) *index = -1;
    return std::memcmp(gcid, g_gcid, 20) == 0 ? &g_manager : nullptr;
  };
  set_engine_upcall_hooks(&hooks);
  kx_init_network(0, nullptr);
  kx_check_net_connection_result();
  const double cpu_before = cpu_seconds();
  const auto begin = Clock::now();
  if (start_asyn_frame(fetch_start, nullptr, fetch_stop, nullptr) != 0) {
    std::fprintf(stderr, "peer_node: start failed\n");
    return 1;
  }
  bool complete = false;
  uint64_t last_round = ~0ull;
  while (!complete && !(g_fetch.stop_on_error && g_error) &&
         Clock::now() - begin < std::chrono::seconds(g_fetch.time_limit_s)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto ms = uint64_t(std::chrono::duration<double>(Clock::now() - begin).count() * 1000);
    on_frame([&] {
      add_seeder();
      if (ms / 1000 != last_round) {
        last_round = ms / 1000;
        cm_create_pipes(&g_manager);
      }
      g_harness->hand_ranges();
      complete = g_harness->complete();
      g_error = peer_error();
    });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  on_frame([] { cm_uninit_connect_manager(&g_manager); });
  for (int i = 0; i < 300; ++i) {
    uint32_t left = 1;
    on_frame([&] { left = p2p_pipe_count(); });
    if (left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop_asyn_frame();
  int encap = 0;
  settings_get_int_item("p2p.http_encap_state", &encap);
  std::printf("encap state %d\n", encap);
  const double cpu = cpu_seconds() - cpu_before;
  if (!complete || g_harness->put_errors()) {
    std::printf("incomplete %llu error %u\n", static_cast<unsigned long long>(g_harness->received()), g_error);
    return 2;
  }
  const uint64_t bytes = g_harness->received();
  g_harness.reset();  // closes the file
  std::string digest = "-";
  if (g_fetch.digest) {
    std::ifstream in(g_fetch.out, std::ios::binary);
    digest = peer_sha256_hex(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  std::printf("fetched %llu seconds %.3f cpu %.3f sha256 %s\n", static_cast<unsigned long long>(bytes), seconds, cpu,
              digest.c_str());
  return 0;
}
