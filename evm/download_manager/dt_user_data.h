#pragma once
// A task's user data block: an 8-byte header {0, 0xFFFF, 0, item count} and
// items {u16 kind, u16 length, bytes}. The caller's creation data is item 0;
// the manager adds typed items (download mode, advert mark, resources) later.
// Every walk stays inside the block, and an item shorter than its kind's
// length is never read past.
#include <cstdint>
#include <string>

constexpr uint32_t DT_USER_DATA_HEADER = 8;
constexpr uint32_t DT_RESOURCE_SIZE = 40;
constexpr int DT_NO_USER_DATA = 102447;
constexpr int DT_USER_DATA_BUFFER_SMALL = 102411;

enum dt_extra_kind : uint32_t {
  DT_ITEM_CALLER = 0,
  DT_ITEM_RESOURCE = 1,
  DT_ITEM_RESOURCE2 = 2,
  DT_ITEM_3 = 3,
  DT_ITEM_DOWNLOAD_MODE = 4,
  DT_ITEM_5 = 5,
  DT_ITEM_6 = 6,
  DT_ITEM_ADVERT = 7,
};

// Resource record of items 1 and 2: 40 bytes of u32 words, then the texts.
struct dt_resource {
  uint32_t kind = 0;  // 0 server, else peer
  uint32_t value = 0;
  uint8_t peer_key[16] = {};
  std::string url;
  std::string referrer;
  std::string third;
};

// The data length an item of `kind` carries (resources: the fixed 40 bytes).
uint32_t dt_extra_item_size(uint32_t kind);

// The block a creation writes for the caller's bytes.
std::string dt_make_caller_user_data(const void* data, uint32_t length);
bool dt_user_data_header_ok(const uint8_t* block, uint32_t length);

int dt_get_task_common_user_data(const uint8_t* block, uint32_t length, const uint8_t** data, uint32_t* data_length);
// Position of the first item of `kind`'s data within the block.
int dt_get_task_extra_item_pos(uint32_t kind, const uint8_t* block, uint32_t length, uint32_t* position,
                               uint32_t* item_length = nullptr);
// Copies the item's data (its kind's length) to `out`; 0 and `out` untouched
// when there is no such item; 102447 for a damaged block or a short item.
int dt_read_extra_item(const uint8_t* block, uint32_t length, uint32_t kind, void* out);
// Sets an item: an item of the kind already there is overwritten (for
// resources: an equal one, only on a LAN task; elsewhere it stays), else the
// item is appended. A damaged block is replaced by one holding just this
// item. `data` is the kind's length, or for resources an encoded resource.
int dt_set_extra_item(std::string* block, uint32_t kind, const void* data, uint32_t data_length,
                      bool lan_task);

std::string dt_encode_resource(const dt_resource& resource);
// The n-th resource item (kinds 1 and 2, counted from 0); false when there is
// none or it does not decode.
bool dt_get_resource_from_user_data(const uint8_t* block, uint32_t length, uint32_t n, dt_resource* out);
bool dt_decode_resource(const uint8_t* item, uint32_t length, dt_resource* out);
