#pragma once
// The local file name a URL suggests, shared by the public URL utility and the
// download-task side. Runs on any thread.
#include <cstdint>
#include <string>

constexpr uint32_t EM_URL_NAME_MAX = 247;

// False when the URL gives no name. The name is always one that may be joined
// to a directory (kx_is_file_name_valid), at most 247 bytes.
bool em_get_file_name_from_url(const char* url, uint32_t length, std::string* name);
