#pragma once
// The update check: every time the main frame is shown, the version
// document fetched last time is read and may prompt (once per process); then
// a fresh copy is fetched for the next time.
#include <cstdint>

struct WINDOW;

// Element codes of version_control.xml.
enum : int32_t {
  UPDATE_XML_OTHER = 3,
  UPDATE_XML_VERSION_CONTROL = 0x1180001,
  UPDATE_XML_LATEST_VERSION = 0x1180002,
  UPDATE_XML_THIS_VERSION = 0x1180003,
  UPDATE_XML_VALUE = 0x1180004,
  UPDATE_XML_DATA = 0x1180005,
  UPDATE_XML_LATEST_URL = 0x1180006,
  UPDATE_XML_MESSAGE = 0x1180007,
  UPDATE_XML_INTRODUCTION = 0x1180008,
  UPDATE_XML_DESCRIPTION = 0x1180009,
};

// The version document's texts (owned copies; null when absent) and rule:
// 1 or 2 update offered, 3 update required, anything else no prompt.
struct update_version_record {
  void* owner;  // always null
  char* latest_version;
  char* this_version;
  int32_t value;
  char* data;
  char* latest_url;
  char* message;
  char* introduction;
  char* description;
  int32_t root_ended;  // the root element closed: the decision may run
};

constexpr const char UPDATE_THIS_CLIENT_VERSION[] = "1.1.1.35";

// 0; 1 when the main window is missing.
int update_version_infomation(WINDOW* main_window);

// The reader's callbacks (user data: an update_version_record).
int _update_xml_node_proc(void* user_data, void* parent_node, int32_t parent_code, int32_t depth, const char* name,
                          void** node, int32_t* code);
int _update_xml_node_end_proc(void* user_data, void* node, int32_t code, int32_t depth, const char* name);
int _update_xml_attr_proc(void* user_data, void* node, int32_t code, int32_t depth, const char* name,
                          const char* value);
int _update_xml_value_proc(void* user_data, void* node, int32_t code, int32_t depth, const char* text);

// Reads a whole document into a new record; null for a missing or malformed
// document or when memory is short.
update_version_record* update_read_version_file(const char* path);
update_version_record* update_read_version_buffer(const char* data, int32_t length);
void update_version_record_free(update_version_record* record);
// Whether the document asks this client to update: "this_version" is the
// running version and the rule is 1, 2 or 3.
bool update_version_wants_prompt(const update_version_record* record);
