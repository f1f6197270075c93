#pragma once
// Files and directories. Every call returns 0 or the OS error number unless it
// says otherwise. Paths are UTF-8, 1 to 2047 bytes, and are normalised first:
// '\' becomes '/', runs of separators collapse to one, directory paths end
// with '/'. Every write is flushed to storage before the call returns.
#include <cstdint>
#include <cstdio>

constexpr int KX_MAX_PATH = 2048;          // normalised path buffer, NUL included
constexpr uint32_t KX_LOW_DISK_KB = 102400;  // free space every download keeps
constexpr uint64_t KX_ENLARGE_STEP = 1048576;

// kx_open_ex flags: bit 0 creates a missing file; the low byte 2 is read only,
// 4 write only, anything else read and write. Files are never truncated.
constexpr uint32_t KX_OPEN_CREATE = 1;
constexpr uint32_t KX_OPEN_READ = 2;
constexpr uint32_t KX_OPEN_WRITE = 4;

// One record of kx_get_sub_files.
struct kx_file_entry {
  char name[1024];
  uint32_t is_dir;    // 1 for a directory (a symbolic link is not one)
  uint32_t reserved;  // left 0
};
static_assert(sizeof(kx_file_entry) == 1032);

// Path formatting: length is the result's length without its NUL.
// 1624 for a null or empty path or one of 2048 bytes or more; 1424 when dst
// is too small; the dirpath forms give 6163 when there is no room for the
// final '/'. The conv forms go through a 2048-byte scratch buffer and give
// 1026 when the result does not fit dst.
int kx_format_filepath(const char* src, char* dst, int dst_size, int* length);
int kx_format_dirpath(const char* src, char* dst, int dst_size, int* length);
int kx_format_conv_filepath(const char* src, char* dst, int dst_size, int* length);
int kx_format_conv_dirpath(const char* src, char* dst, int dst_size, int* length);

int kx_open_ex(const char* path, uint32_t flags, int* fd);
int kx_close_ex(int fd);  // always 0

// Reads once (retried on EINTR); *count may be short, 0 at end of file.
int kx_read(int fd, void* buffer, uint32_t length, uint32_t* count);
// Reads until length bytes came or the file ended; *count says how many
// (also after an error, which is returned).
int kx_read_full(int fd, void* buffer, uint32_t length, uint32_t* count);
// Writes all of data unless the OS fails (then *count tells how much went),
// then flushes, also after a failure.
int kx_write(int fd, const void* data, uint32_t length, uint32_t* count);
// Positioned forms; 1624 when length is not 0 and buffer or count is null.
int kx_pread(int fd, void* buffer, uint32_t length, uint64_t offset, uint32_t* count);
int kx_pwrite(int fd, const void* data, uint32_t length, uint64_t offset, uint32_t* count);
// kx_pread reads once and may come back short; this one reads on until
// length bytes came or the file ended, like kx_read_full.
int kx_pread_full(int fd, void* buffer, uint32_t length, uint64_t offset, uint32_t* count);
// kx_pwrite without the flush, for writers that flush once after many writes
// (a download's data file); kx_flush_file puts everything written through the
// descriptor on storage.
int kx_pwrite_unflushed(int fd, const void* data, uint32_t length, uint64_t offset, uint32_t* count);
// Brings the file's data and size to storage: 0 or the OS error.
int kx_flush_file(int fd);
// Starts writing a written range back to storage and returns without
// waiting; it promises nothing (kx_flush_file does), but leaves a later
// flush little to wait for. 0 or the OS error.
int kx_start_writeback(int fd, uint64_t offset, uint64_t length);
int kx_setfilepos(int fd, uint64_t position);
int kx_filesize(int fd, uint64_t* size);
// One growth step towards `wanted`: at most 1 MB past *current, reserved on
// disk (fallocate; a zero byte written at the new end where the file system
// cannot reserve). Callers repeat it while *current < wanted, then flush once:
// a step does not flush.
int kx_enlarge_file(int fd, uint64_t wanted, uint64_t* current);

// -1 when new_path exists (never replaced); else 0 or the OS error.
int kx_rename_file(const char* old_path, const char* new_path);
// 0, or -1 when the source is missing, both paths name one file, or the copy
// fails. The target is replaced only once the whole copy is on disk.
int kx_copy_file(const char* src, const char* dst);
int kx_delete_file(const char* path);

// A file written beside a target and put in its place only once complete, so
// that a failure, a full disk or a kill leaves the old target and no partial
// file. Where the file system allows, the file has no name until the commit,
// so a kill leaves nothing; elsewhere it is "<dir>.<prefix>.<pid>.<n>", and
// opening one removes those of processes that no longer run.
struct kx_temp_file {
  int fd = -1;
  char target[KX_MAX_PATH] = {};
  char path[KX_MAX_PATH + 64] = {};  // the named form's name (empty while unnamed)
  char prefix[32] = {};
};
// 0 or the OS error (1624 for a bad target path or a prefix of 32 bytes or more).
int kx_temp_file_open(const char* target, const char* prefix, uint32_t mode, kx_temp_file* t);
// Flushes the file and renames it over the target; closes it either way (a
// failed commit removes it). 0 or the OS error.
int kx_temp_file_commit(kx_temp_file* t);
// Closes and removes a file that is not wanted after all.
void kx_temp_file_discard(kx_temp_file* t);
// Puts length bytes of data in place of target's contents through a
// kx_temp_file (see above): a reader sees the old or the new file, never a
// part. 0 or the OS error.
int kx_replace_file(const char* target, const char* prefix, const void* data, uint32_t length);
// For tests: false makes temporaries take the named form.
void kx_set_unnamed_temp_files(bool allowed);
// 1 when something exists at path (a symbolic link is not followed), else 0.
int kx_file_exist(const char* path);
// 1 when a directory exists at path, else 0.
int kx_dir_exist(const char* path);
// Creates the directory and its missing parents; an existing directory is
// success. 3082 when a relative path's first component is missing.
int kx_mkdir(const char* path);
int kx_ensure_path_exist(const char* path);
// Removes an empty directory: 0 or -1.
int kx_rmdir(const char* path);
// Deletes a file, or a directory and everything under it. Symbolic links are
// removed, never followed. -1 for a missing path; 1026 when a nested path
// would pass 2047 bytes; else 0 or the first OS error.
int kx_delete_dir(const char* path);
// Lists a directory (without "." and ".."). With a null array or capacity 0
// only counts. 1424 (with *count == capacity) when the array is full before
// the end; -1 when the directory cannot be opened.
int kx_get_sub_files(const char* dir, kx_file_entry* entries, uint32_t capacity, uint32_t* count);

// Free KB for the application on the path's volume (saturates at 0xFFFFFFFF).
int kx_get_free_disk(const char* path, uint32_t* free_kb);
// 3173 when the free space is below need + 102,400 KB, else 0 or the error of
// kx_get_free_disk.
int kx_check_enough_free_disk(const char* path, uint32_t need_kb);
// For tests: answer kx_get_free_disk from `source` (null restores the OS).
using kx_free_disk_source = int (*)(const char* path, uint32_t* free_kb);
void kx_set_free_disk_source(kx_free_disk_source source);

// Creates and deletes a probe file "<dir>evm_test_<n>" (n from 0 up to the
// first unused one). -1 for a null or empty dir; else 0 or the open's error.
int kx_test_path_writable(const char* dir);
// 1 when a name from outside may be joined to a directory: not empty, not
// "." or "..", at most 255 bytes, and every byte one that
// kx_is_file_name_byte_valid accepts.
int kx_is_file_name_valid(const char* name);
// 1 for a byte a file name may hold: no control character and none of
// < > / \ | : " * ?.
int kx_is_file_name_byte_valid(unsigned char c);

// Staged writes: appends data to buffer (size bytes, *used of them staged),
// writing the staged bytes out first when data would not fit, and data
// larger than the buffer straight to the file. On a failed write the error is
// returned and the bytes not yet written stay staged. The caller writes what
// is left staged at the end.
int kx_write_save_to_buffer(int fd, char* buffer, uint32_t size, uint32_t* used, const void* data,
                            uint32_t data_length);

int kx_fopen(const char* path, const char* mode, FILE** stream);
int kx_fclose(FILE* stream);
// 0 when a line (or its first size - 1 bytes) was read, -1 at the end or on error.
int kx_fgets(char* buffer, int size, FILE* stream);
int kx_fputs(const char* text, FILE* stream);
