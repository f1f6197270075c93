#pragma once
// The list of cached movie-list files, newest last, at most 19 of them.
#include <cstdint>

constexpr uint32_t MOVIE_DATA_FIFO_CAPACITY = 19;
constexpr uint32_t MOVIE_DATA_FIFO_ENTRY_BYTES = 512;

struct movie_data_fifo_entry {
  char name[256];  // cache file name, the key
  char path[256];  // full path of the cached file
};

struct movie_data_fifo {
  uint32_t capacity;
  char path[256];  // temporary path + the list's file name
};

// 0, the allocation status, -1 without a temporary path, 1624 for a missing
// argument or a path that does not fit.
int movie_data_fifo_create(movie_data_fifo** handle, const char* file_name);
int movie_data_fifo_destroy(movie_data_fifo* handle);
// Puts the entry at the newest end (moving it when listed); *evicted tells
// whether the oldest entries went, the first of them copied to evicted_entry
// (may be null). 0, the tree's code, -1 for a stored entry of the wrong size,
// 1624 for a missing argument or an unterminated name or path.
int movie_data_fifo_set(movie_data_fifo* handle, const movie_data_fifo_entry* entry, uint32_t* evicted,
                        movie_data_fifo_entry* evicted_entry);
// Finds the entry of the name (cleared output when not listed) and moves it
// to the newest end. 0, the tree's code or -1 as above.
int movie_data_fifo_get(movie_data_fifo* handle, const char* name, movie_data_fifo_entry* out);
