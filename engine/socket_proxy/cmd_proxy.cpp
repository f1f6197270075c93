/*
 * Takes down proxied command connections, which the module keeps in one shared list. The socket
 * comes first: while operations are outstanding on it, it is cancelled and the proxy's queues,
 * buffers and record stay in place. They are freed only when a call finds the socket closed or can
 * close it, so teardown may need more than one call.
 */
#include "engine/socket_proxy/cmd_proxy.h"

#include "engine/socket_proxy/socket_proxy.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/common/mempool.h"

namespace {
ev_cmd_proxy_state& S() { return ev_g().cmd_proxy; }
}  // namespace

int init_cmd_proxy_module() { return list_init(&S().g_cmd_proxy_manager); }

int uninit_cmd_proxy_module() {
  // Destroying a proxy leaves the list node that points to it alone, so stepping to the next node
  // stays valid; list_clear drops the nodes afterwards.
  for (t_list_node* n = list_begin(&S().g_cmd_proxy_manager); n != list_end(&S().g_cmd_proxy_manager);
       n = n->_nxt_node) {
    cmd_proxy_destroy(static_cast<cmd_proxy*>(n->_data));
  }
  list_clear(&S().g_cmd_proxy_manager);
  return 0;
}

int cmd_proxy_try_close_socket(cmd_proxy* proxy) {
  if (proxy->_state == CMD_PROXY_STATE_CLOSED) return 0;
  if (proxy->_socket != -1) {
    uint32_t pending = 0;
    socket_proxy_peek_op_count(proxy->_socket, proxy->_device_type, &pending);
    if (pending > 0) {
      // The cancel is issued once. With two operations pending, a working proxy is cancelled and
      // moves to closing; later calls just return -1 until the count reaches 0, and then the
      // socket is closed.
      if (proxy->_state != CMD_PROXY_STATE_CLOSING) {
        socket_proxy_cancel(proxy->_socket, proxy->_device_type);
        proxy->_state = CMD_PROXY_STATE_CLOSING;
      }
      return -1;
    }
    socket_proxy_close(proxy->_socket);
  }
  proxy->_state = CMD_PROXY_STATE_CLOSED;
  proxy->_socket = -1;
  return 0;
}

int cmd_proxy_free_cmd_info(cmd_proxy_cmd_info* info) {
  if (!info) return 0;
  if (info->_data) kx_free(info->_data);
  kx_free(info);
  return 0;
}

int cmd_proxy_uninit_recv_info(cmd_proxy_recv_info* info) {
  if (!info) return 0;
  if (info->_text) kx_free(info->_text);
  kx_free(info);
  return 0;
}

int cmd_proxy_final_close(cmd_proxy* proxy) {
  cmd_proxy_free_cmd_info(proxy->_cur_cmd);
  proxy->_cur_cmd = nullptr;
  if (proxy->_recv_buffer) kx_free(proxy->_recv_buffer);
  proxy->_recv_buffer = nullptr;
  proxy->_recv_buffer_len = 0;
  return 0;
}

int cmd_proxy_destroy(cmd_proxy* proxy) {
  if (!proxy) return 0;
  // This check must come before any free: on -1 the proxy is still whole and the caller has to
  // call again.
  if (cmd_proxy_try_close_socket(proxy) == -1) return -1;
  void* element = nullptr;
  while (list_size(&proxy->_cmd_list) > 0) {
    list_pop(&proxy->_cmd_list, &element);
    cmd_proxy_free_cmd_info(static_cast<cmd_proxy_cmd_info*>(element));
  }
  while (list_size(&proxy->_recv_list) > 0) {
    list_pop(&proxy->_recv_list, &element);
    cmd_proxy_uninit_recv_info(static_cast<cmd_proxy_recv_info*>(element));
  }
  if (proxy->_buffer) kx_free(proxy->_buffer);
  proxy->_buffer = nullptr;
  cmd_proxy_final_close(proxy);
  kx_free(proxy);
  return 0;
}
