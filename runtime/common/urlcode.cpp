/*
 * Decodes and encodes percent escapes and produces alternative forms of a URL part in other code
 * pages. The two kx:: functions do the coding on strings; the C-style functions check arguments,
 * call them and copy the result out through emit, which refuses a result that is too long.
 * url_convert_format leads a caller through the forms: it reads the last step from *step, chooses
 * the next, partly by the guessed code page, and stores it back. The caller therefore passes the
 * same original text and the same step variable until it gets -1. Nothing is remembered between
 * calls.
 */
#include "runtime/common/urlcode.h"

#include <cctype>
#include <cstring>
#include <optional>

#include "runtime/common/codepage.h"
#include "runtime/common/str.h"
#include "runtime/common/utility.h"

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "%" and two hexadecimal digits, all inside the text.
bool is_escape(std::string_view s, size_t i) {
  // The length test comes first, so a text ending in "%4" is rejected without reading past the
  // view.
  return s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]);
}

// strchr also matches the terminator of its set, so NUL has to be excluded before the search.
bool reserved(unsigned char c) { return c != 0 && std::strchr("$&+,/:;=?@", c) != nullptr; }

bool must_escape(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || (c != 0 && std::strchr("\"#<>[\\]^`{|}~", c) != nullptr);
}

// Copies a result into a caller's buffer, zeroed first; false when it would
// not fit with its terminator.
bool emit(const std::string& s, char* buffer, int size) {
  std::memset(buffer, 0, size_t(size));
  // A result of exactly size bytes fails too: the last zeroed byte must remain as the terminator,
  // which memcpy does not write.
  if (s.size() >= size_t(size)) return false;
  std::memcpy(buffer, s.data(), s.size());
  return true;
}

int decode_into(const char* text, char* buffer, int size, bool keep_reserved) {
  // This tests the undecoded length; emit then tests the decoded one. With size 3, "%41" succeeds
  // as "A", while "abc" passes here and fails in emit.
  if (!text || !buffer || size < kx_strlen(text)) return -1;
  std::string out;
  const int n = kx::url_decode(text, keep_reserved, out);
  return emit(out, buffer, size) ? n : -1;
}

using Conv = int (*)(const char*, int, char*, int*);

// A code-page conversion of a whole text; nothing for a failure or no text.
std::optional<std::string> convert(Conv f, const std::string& in) {
  int size = 0;
  // The first call has no output buffer and only measures; the second converts, with room for one
  // byte more. An empty result counts as a failure.
  if (f(in.c_str(), int(in.size()), nullptr, &size) != 0 || size <= 0) return std::nullopt;
  std::string out(size_t(size) + 1, '\0');
  int cap = size + 1;
  if (f(in.c_str(), int(in.size()), out.data(), &cap) != 0 || cap <= 0) return std::nullopt;
  out.resize(size_t(cap));
  return out;
}

std::optional<std::string> convert_encoded(Conv f, const std::string& in) {
  auto c = convert(f, in);
  if (!c) return std::nullopt;
  std::string out;
  kx::url_encode(*c, out);
  return out;
}

// The forms of the direct steps 1 to 8, from the part and its decoded text.
std::optional<std::string> step_form(int step, std::string_view part, const std::string& decoded) {
  std::string out;
  switch (step) {
    case 1: return decoded;
    // Encodes the original part, not the decoded text, so escapes already present are kept. The
    // conversions below need the raw bytes and start from decoded.
    case 2: kx::url_encode(part, out); return out;
    case 3: return convert_encoded(kx_gbk_2_utf8, decoded);
    case 4: return convert(kx_gbk_2_utf8, decoded);
    case 5: return convert_encoded(kx_utf8_2_gbk, decoded);
    case 6: return convert(kx_utf8_2_gbk, decoded);
    case 7: return convert_encoded(kx_big5_2_utf8, decoded);
    case 8: return convert(kx_big5_2_utf8, decoded);
    default: return std::nullopt;
  }
}

bool valid_part(const char* text, int length, const char* out, int out_size) {
  return text && out && out_size > 0 && length >= 0 && length < 512;
}

}  // namespace

namespace kx {

int url_decode(std::string_view text, bool keep_reserved, std::string& out) {
  out.clear();
  out.reserve(text.size());
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_escape(text, i)) {
      const auto byte = static_cast<unsigned char>(kx_hex_2_int(text[i + 1]) << 4 | kx_hex_2_int(text[i + 2]));
      // A refused escape falls through to the plain copy: "%" is copied here and its digits by the
      // next two rounds. Decoded bytes are not scanned again, so "%2541" becomes "%41", not "A".
      if (byte != 0 && !(keep_reserved && reserved(byte))) {
        out += char(byte);
        i += 2;
        ++n;
        continue;
      }
    }
    out += text[i];
  }
  return n;
}

int url_encode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Since valid escapes are kept, encoding a second time changes nothing: "50%" becomes "50%25"
    // and then stays so.
    if ((c == '%' && !is_escape(text, i)) || must_escape(c)) {
      char hex[3];
      char2hex(c, hex, sizeof hex);
      out += '%';
      out.append(hex, 2);
      ++n;
    } else {
      out += char(c);
    }
  }
  return n;
}

}  // namespace kx

int url_object_decode_ex(const char* text, char* buffer, int size) { return decode_into(text, buffer, size, false); }

int url_object_decode(const char* text, char* buffer, int size) { return decode_into(text, buffer, size, true); }

int url_object_encode(const char* text, char* buffer, int size) {
  if (!text || !buffer || size < kx_strlen(text)) return -1;
  std::string out;
  const int n = kx::url_encode(text, out);
  return emit(out, buffer, size) ? n : -1;
}

int url_get_encode_mode(const char* text, int length) {
  if (!text || length < 0 || length >= 512) return -1;
  const std::string part(text, size_t(length));
  std::string decoded;
  const int n = kx::url_decode(part, true, decoded);
  // Only escapes that were really decoded count. A part whose sole escape is "%2F" keeps it, gives
  // n = 0 and gets an even mode.
  const int escaped = n > 0 ? 1 : 0;
  switch (kx_conjecture_code_page((n > 0 ? decoded : part).c_str())) {
    case KX_CP_GBK: return KX_URL_ENC_GBK + escaped;
    case KX_CP_BIG5: return KX_URL_ENC_BIG5 + escaped;
    case KX_CP_UTF8: return KX_URL_ENC_UTF8 + escaped;
    default: return KX_URL_ENC_ASCII + escaped;
  }
}

int url_convert_format(const char* text, int length, char* out, int out_size, int* step) {
  if (!step) return -1;
  // The incoming step is saved before *step is reset, so every later failure leaves 9 behind, and
  // a further call with 9 ends in -1.
  const int from = *step;
  *step = KX_URL_STEP_NONE;
  if (!valid_part(text, length, out, out_size)) return -1;
  const std::string_view part(text, size_t(length));
  std::string decoded;
  const int decoded_count = kx::url_decode(part, true, decoded);

  // Tries the steps in order; the first that yields a form is the result.
  const auto first_of = [&](std::initializer_list<int> steps) -> int {
    for (int s : steps) {
      if (auto form = step_form(s, part, decoded)) {
        // A failed conversion moves on to the next candidate, but a form too long for out ends the
        // search.
        if (!emit(*form, out, out_size)) return -1;
        *step = s;
        return 0;
      }
    }
    return -1;
  };

  // Cases 0 and 1 fall through when their form would equal the input. "a b" has nothing to decode,
  // so the first call already gives step 2, "a%20b". "a%20b" gives step 1, "a b"; the next call
  // finds nothing to encode and goes on to the code pages.
  switch (from) {
    case 0:
      if (decoded_count > 0) return first_of({1});
      [[fallthrough]];
    case 1: {
      std::string encoded;
      if (kx::url_encode(part, encoded) > 0) return first_of({2});
      [[fallthrough]];
    }
    case 2:
      switch (kx_conjecture_code_page(decoded.c_str())) {
        // If every conversion succeeds, a GBK guess leads through steps 3, 4, 7, 8, 5, 6 and then
        // -1. Each odd step is the percent-encoded form, and the even step after it the same
        // conversion unencoded.
        case KX_CP_GBK: return first_of({3, 7, 5});
        case KX_CP_BIG5: return first_of({7, 5});
        case KX_CP_UTF8: return first_of({5});
        default: return -1;
      }
    case 3: return first_of({4});
    case 4: return first_of({7, 5});
    case 5: return first_of({6});
    case 7: return first_of({8});
    case 8: return first_of({5});
    default: return -1;
  }
}

int url_convert_format_to_step(const char* text, int length, char* out, int out_size, int step) {
  if (!valid_part(text, length, out, out_size) || step < 1 || step > 8) return -1;
  const std::string_view part(text, size_t(length));
  std::string decoded;
  kx::url_decode(part, true, decoded);
  // No guess or fallback here: step 1 returns a copy even when the part holds no escapes.
  const auto form = step_form(step, part, decoded);
  return form && emit(*form, out, out_size) ? 0 : -1;
}
