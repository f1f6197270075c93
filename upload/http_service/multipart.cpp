/*
 * Splits a form upload that arrives in pieces of any size into part header and file content. Bytes
 * gather in header_ until parse_header accepts them and derives the file name and the delimiter;
 * from then on feed passes content out while searching for that delimiter. Fewer bytes than one
 * delimiter are held in carry_ between calls, so one cut across two calls is still found. Once the
 * phase is trailer or bad, further bytes are ignored.
 */
#include "upload/http_service/multipart.h"

#include <cstring>
#include <string_view>

namespace upload_http {

// Scans all of header_ again on each call. False means either incomplete or bad, and phase_ tells
// which.
bool multipart_reader::parse_header() {
  const std::string_view h(header_);
  const size_t boundary_end = h.find("\r\n");
  if (boundary_end == std::string_view::npos) return false;
  const size_t filename = h.find("filename", boundary_end);
  const size_t blank = h.find("\r\n\r\n", boundary_end);
  if (blank != std::string_view::npos && (filename == std::string_view::npos || blank < filename)) {
    // A part header that ended without a file name is not an upload.
    phase_ = phase::bad;
    return false;
  }
  if (filename == std::string_view::npos) return false;
  const size_t name_start = filename + 10;
  if (name_start > h.size()) return false;
  const size_t line_end = h.find("\r\n", name_start);
  if (line_end == std::string_view::npos) return false;
  const size_t end = h.find("\r\n\r\n", line_end);
  if (end == std::string_view::npos) return false;
  if (end + 4 > max_header) {
    phase_ = phase::bad;
    return false;
  }
  // The 10 skips filename=" and the 1 drops the closing quote, so "a.txt" in quotes gives 5
  // characters. The test keeps the length from wrapping below zero.
  file_name_ = line_end > name_start ? std::string(h.substr(name_start, line_end - 1 - name_start)) : std::string();
  delimiter_ = "\r\n" + std::string(h.substr(0, boundary_end));
  header_.resize(end + 4);
  return true;
}

multipart_reader::phase multipart_reader::feed(const char* bytes, size_t n, std::string* content) {
  if (phase_ == phase::header) {
    const size_t before = header_.size();
    header_.append(bytes, n);
    if (!parse_header()) {
      if (phase_ != phase::bad && header_.size() > max_header) phase_ = phase::bad;
      return phase_;
    }
    // What came behind the part header is content.
    const size_t used = header_.size() - before;
    // With 100 bytes held, 80 new ones and a header of 130, 30 are skipped and 50 are content.
    bytes += used;
    n -= used;
    phase_ = phase::content;
  }
  if (phase_ != phase::content || n == 0) return phase_;

  const size_t dlen = delimiter_.size();
  // carry_ is shorter than dlen, so n exceeds dlen here and taking dlen - 1 bytes below stays in
  // range.
  if (carry_.size() + n >= 2 * dlen) {
    // Most chunks: only the junction with the held-back bytes needs a copy.
    if (!carry_.empty()) {
      std::string junction = carry_;
      junction.append(bytes, dlen - 1);
      const size_t at = junction.find(delimiter_);
      if (at != std::string::npos && at < carry_.size()) {
        content->append(carry_, 0, at);
        content_size_ += at;
        carry_.clear();
        phase_ = phase::trailer;
        return phase_;
      }
      content->append(carry_);
      content_size_ += carry_.size();
      carry_.clear();
    }
    const size_t at = std::string_view(bytes, n).find(delimiter_);
    if (at != std::string_view::npos) {
      content->append(bytes, at);
      content_size_ += at;
      phase_ = phase::trailer;
      return phase_;
    }
    // With a 10-byte delimiter, 100 bytes give out 91 and hold back 9.
    const size_t out = n - (dlen - 1);
    content->append(bytes, out);
    content_size_ += out;
    carry_.assign(bytes + out, dlen - 1);
    return phase_;
  }

  std::string window;
  window.reserve(carry_.size() + n);
  window.append(carry_);
  window.append(bytes, n);
  carry_.clear();
  const size_t at = std::string_view(window).find(delimiter_);
  if (at != std::string_view::npos) {
    content->append(window, 0, at);
    content_size_ += at;
    phase_ = phase::trailer;
    return phase_;
  }
  const size_t keep = window.size() < dlen - 1 ? window.size() : dlen - 1;
  const size_t out = window.size() - keep;
  content->append(window, 0, out);
  content_size_ += out;
  carry_.assign(window, out, keep);
  return phase_;
}

}  // namespace upload_http
