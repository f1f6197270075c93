#pragma once
// The toolkit's event-driven XML reader over Expat. Each open element carries a
// node handle and a code chosen by the caller's start callback; they come back
// with the element's attributes, its trimmed text and its end. Only elements
// without child elements deliver text.
#include <cstdint>

#include "runtime/common/list.h"

// Callbacks. Their results are not read. Strings are UTF-8 and valid only
// during the call.
typedef int (*XML_NODE_PROC)(void* user_data, void* parent_node, int32_t parent_code, int32_t depth,
                             const char* name, void** node, int32_t* code);
typedef int (*XML_ATTR_PROC)(void* user_data, void* node, int32_t code, int32_t depth, const char* name,
                             const char* value);
// attrs: name, value, name, value, ..., nullptr; count is the number of pairs.
typedef int (*XML_NODE_EX_PROC)(void* user_data, void* parent_node, int32_t parent_code, int32_t depth,
                                const char* name, const char** attrs, int32_t count, void** node,
                                int32_t* code);
typedef int (*XML_VALUE_PROC)(void* user_data, void* node, int32_t code, int32_t depth, const char* text);
typedef int (*XML_NODE_END_PROC)(void* user_data, void* node, int32_t code, int32_t depth, const char* name);

// Results of the reads.
constexpr int XML_READ_OK = 0;
constexpr int XML_READ_NO_PARSER = 1;
// The document was malformed or cut short, the file could not be opened or
// read, or an element's text could not be kept: the callbacks made so far
// stand, but the document was not read whole.
constexpr int XML_READ_FAILED = 2;

constexpr int32_t XML_INLINE_TEXT = 256;
// Longest element text kept (terminator included); a longer one fails the read.
constexpr int32_t XML_MAX_TEXT = 1 << 20;
// Files are fed to the parser in pieces of this size.
constexpr int32_t XML_FILE_PIECE = 1024;
// Deepest nesting read; a deeper element fails the read.
constexpr int32_t XML_MAX_DEPTH = 1024;

struct XML_SERVICE {
  int32_t depth;                     // the root element has depth 0
  char inline_text[XML_INLINE_TEXT];
  char* heap_text;                   // once used, all text goes here until destroy
  int32_t text_length;
  int32_t heap_capacity;
  int32_t state;                     // XML_STATE_*
  int32_t cdata_flag;
  int32_t pending_space;             // trailing white space was cut from a piece of this text
  int32_t seam_space;                // white space since the last piece kept
  tagLIST node_stack;                // node handles of the open elements, top at the tail
  tagLIST code_stack;                // their codes, as intptr_t
  void* user_data;
  XML_NODE_PROC node_proc;
  XML_NODE_END_PROC node_end_proc;
  XML_NODE_EX_PROC node_ex_proc;
  XML_ATTR_PROC attr_proc;
  XML_VALUE_PROC value_proc;
  void* parser;                      // the Expat parser of the running read
  int32_t failed;                    // the running read lost something
};

constexpr int32_t XML_STATE_NONE = 0;
constexpr int32_t XML_STATE_END = 1;
constexpr int32_t XML_STATE_START = 2;
constexpr int32_t XML_STATE_CDATA = 3;

XML_SERVICE* create_xml_service();
int destroy_xml_service(XML_SERVICE* service);

// Results: XML_READ_OK, XML_READ_NO_PARSER, XML_READ_FAILED. path_len is not used.
int read_xml_file(XML_SERVICE* service, const char* path, int32_t path_len, void* user_data,
                  XML_NODE_PROC node_proc, XML_NODE_END_PROC node_end_proc, XML_ATTR_PROC attr_proc,
                  XML_VALUE_PROC value_proc);
int read_xml_buffer(XML_SERVICE* service, const char* data, int32_t length, void* user_data,
                    XML_NODE_PROC node_proc, XML_NODE_END_PROC node_end_proc, XML_ATTR_PROC attr_proc,
                    XML_VALUE_PROC value_proc);
int read_xml_file_ex(XML_SERVICE* service, const char* path, int32_t path_len, void* user_data,
                     XML_NODE_EX_PROC node_ex_proc, XML_NODE_END_PROC node_end_proc,
                     XML_VALUE_PROC value_proc);
