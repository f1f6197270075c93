#pragma once
// The Wi-Fi upload server: a small HTTP/1.0 server on a thread of its own that
// serves the upload page from the document root and takes uploaded files into
// the upload directory, reporting each upload to one application callback.
#include <cstdint>

// One record owned by the server, overwritten for every event: the callback
// copies what it needs before it returns.
struct http_upload_event {
  uint32_t event;  // 0 new file, 1 continued, 2 progress, 3 complete, 4 failed, 5 write failure
  uint32_t file_id;
  char file_name[1024];
  uint32_t total_length;  // bytes the file holds once complete
  uint32_t offset;        // bytes of the file accounted for so far
  uint32_t kind;          // 1 client upload, 2 browser upload
};

// Runs on the server thread; the result is ignored.
using http_server_callback = int (*)(http_upload_event* event);

// Opens the listening socket and starts the server thread: 0, or -1 when no
// socket could be opened (nothing is started then).
int http_start_server();
// Stores the callback (it may replace an earlier one) and returns it.
http_server_callback http_set_server_callback(http_server_callback callback);
// Wakes the server thread, waits for it to end, then closes every connection
// and the listening socket. -1 when no server runs.
int http_stop_server();
// The port bound by the last start.
int http_get_server_port();
// Tests: the listen address and port settings are read again at the next
// start, the search starting afresh (no server running).
void http_reread_port_settings_for_test();
// The name of the partial file that an unfinished upload of `name` is written
// to, beside the final file in the upload directory: 0, or 1624 for a name no
// upload may take or a buffer too small for the name and its zero.
int http_get_partial_file_name(const char* name, char* out, uint32_t size);
