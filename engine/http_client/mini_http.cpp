/*
 * Stateless replies that return 0: null output pointers are skipped, and any sent count finishes
 * the body.
 */
#include "engine/http_client/mini_http.h"

int mini_http_set_header(data_pipe*, http_response_header*, uint32_t) { return 0; }

int mini_http_get_post_data(data_pipe*, char** piece, uint32_t* len) {
  if (piece) *piece = nullptr;
  if (len) *len = 0;
  return 0;
}

int mini_http_notify_sent_data(data_pipe*, uint32_t, int* finished) {
  if (finished) *finished = 1;
  return 0;
}
