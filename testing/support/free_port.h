#pragma once
// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released), for servers that tests start.
namespace kxtest {
int free_tcp_port();
}
