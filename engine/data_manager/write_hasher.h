#pragma once
// Hashes blocks on their way to the file on a thread of its own, so that the
// engine thread, which receives and writes them, spends no time on SHA-1.
// Feeds are taken in the order given; the bytes are copied at the feed.
// Engine thread only, but for the hashing itself.
#include <cstdint>

#include "engine/data_manager/file_info.h"

// Queues bytes for the hash; with finish, the digest follows them. Waits
// while the bytes queued are many, so memory stays bounded.
void write_hasher_feed(fi_write_hash* h, const void* data, uint32_t length, bool finish);
// Returns once every feed queued for one of count hashes from first is done:
// before their context or digest is read, or they are begun again.
void write_hasher_wait(const fi_write_hash* first, uint32_t count);
// Ends the thread (after the feeds queued).
void write_hasher_stop();
