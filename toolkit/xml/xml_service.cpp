#include "toolkit/xml/xml_service.h"

#include <expat.h>

#include <algorithm>
#include <cstring>

#include "runtime/common/mempool.h"
#include "runtime/interface/file.h"

namespace {

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char* text_of(XML_SERVICE* s) { return s->heap_text ? s->heap_text : s->inline_text; }

// Stops the running read: what follows would be built on lost data.
void fail(XML_SERVICE* s) {
  s->failed = 1;
  XML_StopParser(static_cast<XML_Parser>(s->parser), XML_FALSE);
}

bool push(XML_SERVICE* s, void* node, int32_t code) {
  if (list_push(&s->node_stack, node)) return false;
  if (list_push(&s->code_stack, reinterpret_cast<void*>(static_cast<intptr_t>(code)))) {
    list_erase(&s->node_stack, s->node_stack._list_nil._pre_node);
    return false;
  }
  return true;
}

void* pop_tail(tagLIST* list) {
  if (list_size(list) == 0) return nullptr;
  t_list_node* top = list->_list_nil._pre_node;
  void* data = top->_data;
  list_erase(list, top);
  return data;
}

void* top_of(tagLIST* list) { return list_size(list) ? list->_list_nil._pre_node->_data : nullptr; }

int32_t code_of(void* word) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(word)); }

void clear_stacks(XML_SERVICE* s) {
  list_clear(&s->node_stack);
  list_clear(&s->code_stack);
}

// Appends an optional space and a piece to the element's text. The heap buffer
// grows geometrically so that a long text arriving in many pieces is not
// copied over and over.
bool append_text(XML_SERVICE* s, bool space, const char* piece, int32_t len) {
  const int64_t grown = static_cast<int64_t>(s->text_length) + (space ? 1 : 0) + len;
  const int64_t need = grown + 1;
  if (need > XML_MAX_TEXT) return false;
  if (s->heap_text || need > XML_INLINE_TEXT) {
    if (!s->heap_text || need > s->heap_capacity) {
      const int64_t capacity = std::min<int64_t>(XML_MAX_TEXT, std::max<int64_t>(need, 2 * int64_t{s->heap_capacity}));
      char* bigger = nullptr;
      if (kx_malloc(static_cast<uint32_t>(capacity), &bigger)) return false;
      std::memset(bigger, 0, static_cast<size_t>(capacity));
      std::memcpy(bigger, text_of(s), static_cast<size_t>(s->text_length));
      if (s->heap_text) kx_free(s->heap_text);
      s->heap_text = bigger;
      s->heap_capacity = static_cast<int32_t>(capacity);
    }
  }
  char* text = text_of(s);
  if (space) text[s->text_length++] = ' ';
  std::memcpy(text + s->text_length, piece, static_cast<size_t>(len));
  s->text_length = static_cast<int32_t>(grown);
  return true;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* s = static_cast<XML_SERVICE*>(data);
  if (s->failed) return;
  // Each open element costs memory here and in the parser.
  if (s->depth + 1 >= XML_MAX_DEPTH) return fail(s);
  ++s->depth;
  void* parent = top_of(&s->node_stack);
  const int32_t parent_code = code_of(top_of(&s->code_stack));
  void* node = nullptr;
  int32_t code = 0;
  if (s->node_proc) {
    s->node_proc(s->user_data, parent, parent_code, s->depth, name, &node, &code);
    if (!push(s, node, code)) return fail(s);
    if (s->attr_proc) {
      for (const XML_Char** a = attrs; a[0]; a += 2) s->attr_proc(s->user_data, node, code, s->depth, a[0], a[1]);
    }
  } else if (s->node_ex_proc) {
    int32_t count = 0;
    while (attrs[2 * count]) ++count;
    s->node_ex_proc(s->user_data, parent, parent_code, s->depth, name, attrs, count, &node, &code);
    if (!push(s, node, code)) return fail(s);
  }
  s->text_length = 0;
  // A parent's trailing space never reaches the child's text.
  s->pending_space = 0;
  s->seam_space = 0;
  s->state = XML_STATE_START;
}

void XMLCALL on_text(void* data, const XML_Char* piece, int len) {
  auto* s = static_cast<XML_SERVICE*>(data);
  if (s->failed) return;
  if (s->state == XML_STATE_CDATA) {
    if (!append_text(s, false, piece, len)) fail(s);
    return;
  }
  if (s->state != XML_STATE_START || s->cdata_flag) return;
  int begin = 0, end = len;
  while (begin < end && is_space(piece[begin])) ++begin;
  while (end > begin && is_space(piece[end - 1])) --end;
  if (begin == end) {
    if (len > 0) s->seam_space = 1;  // leaves no other trace
    return;
  }
  // The parser hands text over line by line and splits it at references.
  // One space stands for white space cut at a seam: once trailing white
  // space was cut, every later seam with white space gets one ("one \ntwo\n
  // three" -> "one two three"), a leading one gets one anyway; a seam with
  // no white space at all, where a reference split the text, never does
  // ("Jerry&apos;s" -> "Jerry's").
  if (begin > 0) s->seam_space = 1;
  const bool space = s->text_length > 0 && s->seam_space && (s->pending_space || begin > 0);
  if (!append_text(s, space, piece + begin, end - begin)) return fail(s);
  if (end < len) s->pending_space = 1;
  s->seam_space = end < len;
}

void XMLCALL on_cdata_start(void* data) {
  auto* s = static_cast<XML_SERVICE*>(data);
  s->state = XML_STATE_CDATA;
  s->cdata_flag = 1;
  s->text_length = 0;
}

void XMLCALL on_cdata_end(void* data) { static_cast<XML_SERVICE*>(data)->state = XML_STATE_START; }

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto* s = static_cast<XML_SERVICE*>(data);
  if (s->failed) return;
  void* node = pop_tail(&s->node_stack);
  const int32_t code = code_of(pop_tail(&s->code_stack));
  if (s->text_length > 0) {
    if (s->value_proc) {
      char* text = text_of(s);
      if (!s->cdata_flag) {
        while (s->text_length > 0 && is_space(text[s->text_length - 1])) --s->text_length;
      }
      if (s->text_length > 0) {
        text[s->text_length] = '\0';
        s->value_proc(s->user_data, node, code, s->depth, text);
      }
    }
    s->text_length = 0;
  }
  if (s->node_end_proc) s->node_end_proc(s->user_data, node, code, s->depth, name);
  --s->depth;
  s->state = XML_STATE_END;
  s->cdata_flag = 0;
  s->pending_space = 0;
  s->seam_space = 0;
}

struct Callbacks {
  XML_NODE_PROC node_proc;
  XML_NODE_EX_PROC node_ex_proc;
  XML_ATTR_PROC attr_proc;
  XML_NODE_END_PROC node_end_proc;
  XML_VALUE_PROC value_proc;
  bool ex;  // a read with attributes in one call
};

// Runs one read: `feed` hands the document to the parser and says whether all
// of it was read and accepted.
template <class Feed>
int run_read(XML_SERVICE* s, void* user_data, const Callbacks& cb, Feed&& feed) {
  if (!s) return XML_READ_NO_PARSER;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return XML_READ_NO_PARSER;
  s->depth = -1;
  s->state = XML_STATE_NONE;
  s->cdata_flag = 0;
  s->pending_space = 0;
  s->seam_space = 0;
  s->text_length = 0;
  s->failed = 0;
  clear_stacks(s);
  s->user_data = user_data;
  // Each kind of read sets only its own start callbacks.
  if (cb.ex) {
    s->node_ex_proc = cb.node_ex_proc;
  } else {
    s->node_proc = cb.node_proc;
    s->attr_proc = cb.attr_proc;
  }
  s->node_end_proc = cb.node_end_proc;
  s->value_proc = cb.value_proc;
  s->parser = parser;
  XML_SetUserData(parser, s);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetCdataSectionHandler(parser, on_cdata_start, on_cdata_end);
  const bool whole = feed(parser);
  XML_ParserFree(parser);
  s->parser = nullptr;
  return whole && !s->failed ? XML_READ_OK : XML_READ_FAILED;
}

// Feeds a file in pieces of XML_FILE_PIECE bytes; the first short piece (an
// empty one at the end of the file included) is the final one.
bool feed_file(XML_Parser parser, const char* path) {
  int fd = -1;
  if (kx_open_ex(path, KX_OPEN_READ, &fd)) return false;
  char piece[XML_FILE_PIECE];
  bool whole = false;
  for (;;) {
    // A short read before the end of the file must not end the document.
    uint32_t got = 0;
    if (kx_read_full(fd, piece, sizeof(piece), &got)) break;
    const bool last = got < sizeof(piece);
    if (XML_Parse(parser, piece, static_cast<int>(got), last) != XML_STATUS_OK) break;
    if (last) {
      whole = true;
      break;
    }
  }
  kx_close_ex(fd);
  return whole;
}

}  // namespace

XML_SERVICE* create_xml_service() {
  XML_SERVICE* s = nullptr;
  if (kx_malloc(sizeof(XML_SERVICE), &s)) return nullptr;
  std::memset(s, 0, sizeof(XML_SERVICE));
  list_init(&s->node_stack);
  list_init(&s->code_stack);
  return s;
}

int destroy_xml_service(XML_SERVICE* service) {
  if (!service) return 0;
  clear_stacks(service);
  if (service->heap_text) kx_free(service->heap_text);
  kx_free(service);
  return 0;
}

int read_xml_file(XML_SERVICE* service, const char* path, int32_t, void* user_data, XML_NODE_PROC node_proc,
                  XML_NODE_END_PROC node_end_proc, XML_ATTR_PROC attr_proc, XML_VALUE_PROC value_proc) {
  const Callbacks cb{node_proc, nullptr, attr_proc, node_end_proc, value_proc, false};
  return run_read(service, user_data, cb, [&](XML_Parser parser) { return feed_file(parser, path); });
}

int read_xml_file_ex(XML_SERVICE* service, const char* path, int32_t, void* user_data, XML_NODE_EX_PROC node_ex_proc,
                     XML_NODE_END_PROC node_end_proc, XML_VALUE_PROC value_proc) {
  const Callbacks cb{nullptr, node_ex_proc, nullptr, node_end_proc, value_proc, true};
  return run_read(service, user_data, cb, [&](XML_Parser parser) { return feed_file(parser, path); });
}

int read_xml_buffer(XML_SERVICE* service, const char* data, int32_t length, void* user_data,
                    XML_NODE_PROC node_proc, XML_NODE_END_PROC node_end_proc, XML_ATTR_PROC attr_proc,
                    XML_VALUE_PROC value_proc) {
  const Callbacks cb{node_proc, nullptr, attr_proc, node_end_proc, value_proc, false};
  return run_read(service, user_data, cb, [&](XML_Parser parser) {
    if (length < 0 || (!data && length > 0)) return false;
    return XML_Parse(parser, data, length, XML_TRUE) == XML_STATUS_OK;
  });
}
