#pragma once
// The network VOD reader: streams a media through a VOD task of the task
// manager. A reading thread pulls the file in order into a 2.5 MiB ring;
// reads answer from the ring. Every task-manager call goes through
// ura_evm() (evm_calls.h).
#include <cstdint>

struct ura_net_download;
struct ura_movie_info;

using netdownload_interrupted_callback = void (*)(ura_net_download* stream, void* user);
using netdownload_transloading_callback = void (*)(ura_net_download* stream, int marker, void* user);

// Test only: makes every open fail at one stage: 1 its read buffer, 2 its
// reading thread; 0 restores.
void netdownload_set_open_failure_for_test(int stage);

int netdownload_init(const char* path);
ura_net_download* netdownload_open(const char* url);
ura_net_download* netdownload_open_with_user_data(const char* url, ura_movie_info* info);
void netdownload_close(ura_net_download* stream);
// Bytes in *length; the result is the count, 0 at the end, -1 all reads
// interrupted, -2 this read interrupted, -3 only *length bytes so far.
int netdownload_read(void* buffer, int* length, ura_net_download* stream);
int64_t netdownload_seek(int64_t offset, ura_net_download* stream);
int64_t netdownload_get_file_size(ura_net_download* stream);
int64_t netdownload_get_file_read_pos(ura_net_download* stream);
int64_t netdownload_havedownloaded_file_offset(ura_net_download* stream);
uint32_t netdownload_get_movie_bitrate(ura_net_download* stream);
int netdownload_get_rate(ura_net_download* stream);
int netdownload_get_buffered_percents(ura_net_download* stream);
void netdownload_io_interrupt_all(ura_net_download* stream);
void netdownload_io_interrupt_read(ura_net_download* stream);
void netdownload_io_resume_read(ura_net_download* stream);
void netdownload_do_block(ura_net_download* stream, int target);
bool netdownload_report_user_data(ura_net_download* stream, const void* data, int length);
bool netdownload_is_download_finished(ura_net_download* stream);
const char* netdownload_get_default_path();
void netdownload_set_download_interrupted_callback(netdownload_interrupted_callback callback, void* user);
void netdownload_set_transloading_callback(netdownload_transloading_callback callback, void* user);
