#include "player/ura/ura_io/netdownload.h"

#include "player/ura/ura_io/evm_calls.h"

// Not built yet: no stream can be opened, so every "://" media fails to open.
int netdownload_init(const char*) { return 1; }
ura_net_download* netdownload_open(const char*) { return nullptr; }
ura_net_download* netdownload_open_with_user_data(const char*, ura_movie_info*) { return nullptr; }
void netdownload_close(ura_net_download*) {}
int netdownload_read(void*, int* length, ura_net_download*) {
  if (length) *length = 0;
  return 0;
}
int64_t netdownload_seek(int64_t, ura_net_download*) { return 0; }
int64_t netdownload_get_file_size(ura_net_download*) { return 1; }
int64_t netdownload_get_file_read_pos(ura_net_download*) { return 0; }
int64_t netdownload_havedownloaded_file_offset(ura_net_download*) { return 0; }
uint32_t netdownload_get_movie_bitrate(ura_net_download*) { return 0; }
int netdownload_get_rate(ura_net_download*) { return 0; }
int netdownload_get_buffered_percents(ura_net_download*) { return 0; }
void netdownload_io_interrupt_all(ura_net_download*) {}
void netdownload_io_interrupt_read(ura_net_download*) {}
void netdownload_io_resume_read(ura_net_download*) {}
void netdownload_do_block(ura_net_download*, int) {}
bool netdownload_report_user_data(ura_net_download*, const void*, int) { return false; }
bool netdownload_is_download_finished(ura_net_download*) { return false; }
const char* netdownload_get_default_path() { return ura_evm().get_download_path(); }
void netdownload_set_download_interrupted_callback(netdownload_interrupted_callback, void*) {}
void netdownload_set_transloading_callback(netdownload_transloading_callback, void*) {}
