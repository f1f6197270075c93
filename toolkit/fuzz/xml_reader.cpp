// Feeds arbitrary bytes to the XML reader and checks that the callbacks stay
// consistent: depths nest, every end matches the open element's handle, and
// texts are terminated, non-empty and within the cap.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/common/mempool.h"
#include "toolkit/xml/xml_service.h"

namespace {

struct Open {
  void* node;
  int32_t code;
};

struct Trace {
  std::vector<Open> open;
  int32_t next_code = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

Trace* of(void* user) { return static_cast<Trace*>(user); }

void opened(Trace* t, void* parent, int32_t parent_code, int32_t depth, void** node, int32_t* code) {
  check(depth == static_cast<int32_t>(t->open.size()));
  check(t->open.empty() ? parent == nullptr && parent_code == 0
                        : parent == t->open.back().node && parent_code == t->open.back().code);
  *code = ++t->next_code;
  *node = reinterpret_cast<void*>(static_cast<uintptr_t>(*code) * 16);
  t->open.push_back({*node, *code});
}

int start(void* user, void* parent, int32_t parent_code, int32_t depth, const char* name, void** node,
          int32_t* code) {
  check(name && *node == nullptr && *code == 0);
  opened(of(user), parent, parent_code, depth, node, code);
  return 0;
}

int start_ex(void* user, void* parent, int32_t parent_code, int32_t depth, const char* name, const char** attrs,
             int32_t count, void** node, int32_t* code) {
  check(name && attrs[2 * count] == nullptr && *node == nullptr && *code == 0);
  for (int32_t i = 0; i < count; ++i) check(attrs[2 * i] && attrs[2 * i + 1]);
  opened(of(user), parent, parent_code, depth, node, code);
  return 0;
}

bool is_current(Trace* t, void* node, int32_t code, int32_t depth) {
  return !t->open.empty() && depth + 1 == static_cast<int32_t>(t->open.size()) && t->open.back().node == node &&
         t->open.back().code == code;
}

int attr(void* user, void* node, int32_t code, int32_t depth, const char* name, const char* value) {
  check(name && value && is_current(of(user), node, code, depth));
  return 0;
}

int text(void* user, void* node, int32_t code, int32_t depth, const char* value) {
  const size_t len = std::strlen(value);
  check(len > 0 && len < static_cast<size_t>(XML_MAX_TEXT) && is_current(of(user), node, code, depth));
  return 0;
}

int end(void* user, void* node, int32_t code, int32_t depth, const char* name) {
  Trace* t = of(user);
  check(name && is_current(t, node, code, depth));
  t->open.pop_back();
  return 0;
}

// Expat is not instrumented, so random bytes seldom reach past its first
// check. Inputs whose first byte is odd are read as a string of XML pieces;
// bit 1 of that byte sends the document through a file.
constexpr const char* kPieces[] = {
    "<a>", "</a>", "<b x='1' y=\"&amp;\">", "</b>", "<c/>", "<?xml version='1.0'?>", "text", " ", "\n", "\t",
    "\r\n", "&amp;", "&lt;", "&#233;", "&#x10FFFF;", "<![CDATA[", "]]>", "<!-- c -->", "<!DOCTYPE a [",
    "<!ENTITY e 'ee'>", "]>", "&e;", "\xC3\xA9", "\xFF", "<a b='", "'", ">", "/>", "</",
};

std::string assemble(const uint8_t* data, size_t size) {
  std::string doc;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    constexpr size_t n = sizeof(kPieces) / sizeof(kPieces[0]);
    if (b < n) {
      doc += kPieces[b];
    } else if (b >= 0xF0 && i + 1 < size) {
      doc.append(static_cast<size_t>(data[++i]) * 4, static_cast<char>('a' + (b & 0x0F)));  // long texts
    } else {
      doc += static_cast<char>(b);
    }
  }
  return doc;
}

// On tmpfs where there is one: rewriting a disk file forces a flush each time.
std::string scratch_path() {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  static std::string path = std::string(dir) + "/fuzz_xml_reader." + std::to_string(getpid()) + ".xml";
  std::atexit([] { unlink(path.c_str()); });
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = ev_os_init("log.conf") == 0;
  if (!started || size > (1u << 20)) return 0;
  XML_SERVICE* service = create_xml_service();
  if (!service) return 0;
  const std::string doc = size && (data[0] & 1) ? assemble(data + 1, size - 1)
                                                 : std::string(reinterpret_cast<const char*>(data), size);
  Trace trace;
  int rc;
  if (size && (data[0] & 2)) {
    // Through a file, fed to the parser in pieces.
    static const std::string path = scratch_path();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(doc.data(), 1, doc.size(), f);
    std::fclose(f);
    rc = read_xml_file_ex(service, path.c_str(), 0, &trace, start_ex, end, text);
  } else {
    rc = read_xml_buffer(service, doc.data(), static_cast<int32_t>(doc.size()), &trace, start, end, attr, text);
  }
  check(rc == XML_READ_OK || rc == XML_READ_FAILED);
  // A document read whole closes every element it opened.
  if (rc == XML_READ_OK) check(trace.open.empty() && trace.next_code > 0);
  destroy_xml_service(service);
  return 0;
}
