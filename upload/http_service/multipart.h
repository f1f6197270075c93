#pragma once
// A browser upload's body, read as it streams in: the part header with the
// file name, then the file content, which ends where the boundary of the
// body's first line appears again ("\r\n" + that line). Whatever follows the
// boundary (the form's closing bytes) is not content.
#include <cstddef>
#include <string>

namespace upload_http {

class multipart_reader {
 public:
  enum class phase { header, content, trailer, bad };

  // Longest part header taken; one that does not end within it is bad.
  static constexpr size_t max_header = 8192;

  // Takes the next body bytes. Content bytes found in them are appended to
  // *content (bytes that may begin the boundary are held back until the
  // next call shows what they are). Returns the phase after these bytes.
  phase feed(const char* bytes, size_t n, std::string* content);

  phase current() const { return phase_; }
  // Valid once the header phase is over.
  const std::string& file_name() const { return file_name_; }
  // The part header up to and including its empty line.
  const std::string& header() const { return header_; }
  size_t header_size() const { return header_.size(); }
  // Content bytes handed out so far.
  size_t content_size() const { return content_size_; }

 private:
  bool parse_header();  // true when the part header is complete

  phase phase_ = phase::header;
  std::string header_;
  std::string delimiter_;
  std::string carry_;
  std::string file_name_;
  size_t content_size_ = 0;
};

}  // namespace upload_http
