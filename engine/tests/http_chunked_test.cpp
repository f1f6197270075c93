/*
 * Runs the chunked-body parser on in-memory strings, without a connection. The decode helper keeps
 * one parser record across all pieces of a body and returns the joined output with the record's
 * final state and carried bytes. The last test calls the parser directly because it needs the
 * record's size fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/http_data_pipe/http_chunked.h"

namespace {

struct Decoded {
  int rc = 0;
  std::string data;
  uint32_t state = 0;
  std::string carry;
};

// Feeds the body in pieces of `piece` bytes (0: all at once) into a buffer
// with `room` bytes.
Decoded decode(const std::string& body, uint32_t piece = 0, uint32_t room = 1024) {
  http_chunk_record c{};
  Decoded d;
  std::vector<char> out(room);
  for (size_t pos = 0; pos < body.size() && d.rc == 0;) {
    const size_t n = piece ? std::min<size_t>(piece, body.size() - pos) : body.size();
    uint32_t got = 0;
    // Each call writes from the start of out again, so the bytes are appended to d.data before the
    // next one. The room passed shrinks by what was already delivered, which makes it a limit for
    // the whole body.
    d.rc = http_pipe_parse_chunked_header(&c, body.data() + pos, uint32_t(n), out.data(),
                                          uint32_t(room - d.data.size()), &got);
    d.data.append(out.data(), got);
    pos += n;
  }
  d.state = c._state;
  d.carry.assign(c._carry, c._carry_len);
  return d;
}

TEST(HttpChunked, ChunksOfFiveAndThreeFillEightBytesInAnySplit) {
  const std::string body = "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n";
  for (uint32_t piece : {0u, 1u, 2u, 3u, 7u}) {
    SCOPED_TRACE(piece);
    const Decoded d = decode(body, piece);
    EXPECT_EQ(0, d.rc);
    EXPECT_EQ("helloabc", d.data);
    EXPECT_EQ(HTTP_CHUNK_LAST, d.state);
  }
  const Decoded lf = decode("5  \nhello\n3\nabc\n0\n\n");
  EXPECT_EQ(0, lf.rc);
  EXPECT_EQ("helloabc", lf.data);
  EXPECT_EQ(HTTP_CHUNK_LAST, lf.state);
  const Decoded upper = decode("A\r\n0123456789\r\n0\r\n\r\n");
  EXPECT_EQ("0123456789", upper.data);
}

TEST(HttpChunked, OnlyTheLastChunkEndsTheBody) {
  // The second chunk announces 3 bytes and brings 2. That is no parse error, so only the state
  // tells a cut body from a finished one.
  const Decoded cut = decode("5\r\nhello\r\n3\r\nab");
  EXPECT_EQ(0, cut.rc);
  EXPECT_EQ("helloab", cut.data);
  EXPECT_NE(HTTP_CHUNK_LAST, cut.state) << "a close here is a failure, not the end";
  const Decoded after = decode("1\r\nx\r\n0\r\n\r\ntrailing junk");
  EXPECT_EQ(0, after.rc);
  EXPECT_EQ("x", after.data);
}

TEST(HttpChunked, BadSizeLines) {
  for (const std::string& body : {std::string("000000000005\r\nhello"), std::string("00000000000"),
                                  std::string("zz\r\n"), std::string("5;ext=1\r\nhello"), std::string("\r\n")}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(HTTP_ERR_BAD_CHUNK, decode(body).rc);
  }
  EXPECT_EQ(0, decode("0000000005\r\nhello\r\n0\r\n\r\n").rc) << "ten digits with their line end in sight";
  // Nine digits and the CR make ten bytes before the LF arrives; one more digit makes eleven,
  // which is refused.
  EXPECT_EQ("hello", decode("000000005\r\nhello\r\n0\r\n\r\n", 1).data) << "a line of ten bytes waits";
  EXPECT_EQ(HTTP_ERR_BAD_CHUNK, decode("0000000005\r\nhello", 1).rc) << "eleven bytes without an end";
}

TEST(HttpChunked, DataBeyondTheBufferWaitsInTheCarryAreaUpToEightBytes) {
  // Of 12 bytes, 3 fit and 9 remain, one over the carry limit; with room for 6, the other 6 are
  // carried.
  const Decoded d = decode("c\r\n0123456789ab\r\n0\r\n\r\n", 0, 3);
  EXPECT_EQ(HTTP_ERR_CHUNK_OVERFLOW, d.rc);
  const Decoded e = decode("c\r\n0123456789ab\r\n0\r\n\r\n", 0, 6);
  EXPECT_EQ(0, e.rc);
  EXPECT_EQ("012345", e.data);
  EXPECT_EQ("6789ab", e.carry);
}

TEST(HttpChunked, SizesAreHeldInSixtyFourBits) {
  http_chunk_record c{};
  char out[4];
  uint32_t got = 0;
  // Eleven hex digits give a 44-bit size, which a 32-bit field would cut.
  ASSERT_EQ(0, http_pipe_parse_chunked_header(&c, "FFFFFFFFFFF\r\nab", 15, out, sizeof out, &got));
  EXPECT_EQ(0xFFFFFFFFFFFull, c._chunk_size);
  EXPECT_EQ(0xFFFFFFFFFFFull - 2, http_chunk_left(&c));
  EXPECT_EQ(2u, got);
}

}  // namespace
