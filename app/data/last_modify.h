#pragma once
// Last-Modified values and fetch times of cached files, one record tree per
// file at home path + name + ".modify.dat".
#include <cstdint>

constexpr uint32_t LAST_MODIFY_NAME_SIZE = 256;
constexpr uint32_t LAST_MODIFY_VALUE_SIZE = 64;
constexpr uint32_t LAST_MODIFY_RECORD_BYTES = 328;

struct last_modify_record {
  char name[LAST_MODIFY_NAME_SIZE];          // relative to the home path
  char last_modify[LAST_MODIFY_VALUE_SIZE];  // as received; empty when none
  uint64_t fetch_time;                       // seconds since 1970; 0 when not stamped
};

// 0 with the record; -1 when the cached file or its record tree is missing or
// the stored record is damaged; the tree's code when it cannot be opened;
// 1624 for a missing argument or a name of 256 bytes or more.
int last_modify_get_modify_time(const char* name, last_modify_record* out);
// Stores the record, stamping a fetch time of 0 with the current time.
// 1624 for a missing argument or an unterminated name or value.
int last_modify_set_modify_time(const last_modify_record* record);
// The result of destroying the record tree; 1624 for a missing argument.
int last_modify_delete_modify_time(const char* name);

// Current time in seconds, as stamped into records.
uint64_t last_modify_now();
