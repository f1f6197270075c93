#pragma once
// The user-action file "<dir>/uac": a 16-byte header {u64 upload offset,
// u64 batch end} and records appended back to back, uploaded to the emb hub
// in batches of at most 10 records and 512 bytes by the report timer. The
// file outlives the process, so actions taken offline go later.
//
// Appends come from any thread (the engine's own records, posted ev_ calls,
// the media player's threads); every use of the file is under one lock and
// each append builds its record in a buffer of its own.
#include <cstdint>

#include "engine/build/ev_codes.h"

struct reporter_cmd;

constexpr uint32_t UAC_HEADER_LEN = 16;
constexpr uint32_t UAC_MAX_RECORD = 511;
// A batch carries a 20-byte head and each item as u32 L and L bytes; a record
// (L + 12 bytes) longer than this could never be uploaded.
constexpr uint32_t UAC_MAX_BATCH = 512;
constexpr uint32_t UAC_MAX_UPLOADABLE_RECORD = UAC_MAX_BATCH - 20 - 4 + 12;
constexpr uint32_t UAC_MAX_BATCH_RECORDS = 10;
constexpr uint64_t UAC_FULL_SIZE = 1024000;
constexpr uint32_t UAC_MAX_DIR_LEN = 236;

// Action categories and types of the engine's own records.
constexpr int32_t UAC_CATEGORY_ENGINE = 0;
constexpr int32_t UAC_TYPE_NEW_INSTALL = 1;
constexpr int32_t UAC_TYPE_START = 2;
constexpr int32_t UAC_TYPE_EXIT = 3;

// The directory of the action file; -1 for a null one or one above 236
// characters. Any thread.
int reporter_init(const char* dir, uint32_t length);
// Appends the exit record when a directory is set.
int reporter_uninit();
// One record: 0; -1 for a record that is too long; 2298 for a full file; or
// a file error. Any thread.
int reporter_mobile_user_action_to_file(int32_t category, int32_t type, const void* data, uint32_t length);
// The new-install record when there is no action file yet or flag is set,
// then always the start record.
int reporter_new_install(int32_t flag);
// The file's path into buffer (at least 256 bytes); -1 without a buffer or
// before reporter_init.
int get_action_filename(char* buffer);

// Upload of the next batch (engine thread, from the report timer). Nothing
// while a batch is on its way, nor when the emb hub is unset.
int reporter_from_file();
// Takes the record at *pos into the batch (batch_len bytes so far): 0 taken
// and *pos moved past it; 1 the batch is full; 2 end of the file; 1927 a
// malformed record. Reads through fd; the peer id goes into the id field.
int reporter_fill_one_record_from_file(int fd, uint64_t file_size, uint64_t* pos, uint8_t* batch,
                                       uint32_t* batch_len, const char* peerid);
// The emb hub accepted the batch `cmd`.
int reporter_from_file_callback(const reporter_cmd* cmd);
// The batch `cmd` was given up (no answer after its tries, or dropped).
void reporter_from_file_dropped(const reporter_cmd* cmd);
// Forgets the batch on its way (module start and stop).
void reporter_file_reset_state();
// Tests only: the file's state as a new process has it (no directory).
void reporter_file_reset_for_test();
