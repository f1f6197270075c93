#pragma once
// The node data of "local_task_info.dat", little-endian u32 fields written
// and read one by one:
//   local_download_task: id, n, n name bytes, movie id, episode, status,
//                        k, k part task ids (n + 24 + 4k bytes)
//   local_wifi_task:     size low, size high, n, n name bytes (n + 12 bytes)
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/local/local.h"

std::vector<uint8_t> local_encode_download_record(const local_download_task_info& record);
std::vector<uint8_t> local_encode_wifi_record(const local_wifi_task_info& record);
// False for data shorter than its fields need (the record is rejected whole)
// and for a download record without parts.
bool local_decode_download_record(const uint8_t* data, size_t length, local_download_task_info* out);
bool local_decode_wifi_record(const uint8_t* data, size_t length, local_wifi_task_info* out);
