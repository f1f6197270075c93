#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/common/url.h"
#include "runtime/common/urlcode.h"

namespace {

struct Parsed {
  int result;
  kx_url_object o;
};

Parsed parse(const std::string& url) {
  Parsed p{};
  p.result = kx_url_to_object(url.c_str(), int(url.size()), &p.o);
  return p;
}

std::string dir(const kx_url_object& o) {
  return o.directory() ? std::string(o.directory(), size_t(o.directory_length)) : "(none)";
}
std::string file(const kx_url_object& o) {
  return o.file_name() ? std::string(o.file_name(), o.file_name_length) : "(none)";
}

TEST(UrlObject, ParsesTheServiceUrls) {
  struct Case {
    std::string url;
    int type;
    std::string user, password, host;
    uint32_t port;
    std::string path, dir, file, suffix;
    int query, binary;
  };
  const Case cases[] = {
      {"http://www.a.com", KX_URL_HTTP, "", "", "www.a.com", 80, "/", "(none)", "(none)", ".html", 0, 0},
      {"ftp://ftp.a.com", KX_URL_FTP, "", "", "ftp.a.com", 21, "/", "/", "/", "", 0, 0},
      {"https://a.com/", KX_URL_HTTPS, "", "", "a.com", 443, "/", "(none)", "(none)", ".html", 0, 0},
      {"http://us%40er:pa%3Ass@host.x:8080/a/b/movie.rmvb", KX_URL_HTTP, "us@er", "pa:ss", "host.x", 8080,
       "/a/b/movie.rmvb", "/a/b/", "movie.rmvb", ".rmvb", 0, 1},
      {"http://a.com/movie.mp4", KX_URL_HTTP, "", "", "a.com", 80, "/movie.mp4", "(none)", "movie.mp4", ".mp4", 0, 0},
      {"http://a.com:/x/Song.MP3", KX_URL_HTTP, "", "", "a.com", 80, "/x/Song.MP3", "/x/", "Song.MP3", ".mp3", 0, 1},
      {"ftp://a.com:0/pub/", KX_URL_FTP, "", "", "a.com", 21, "/pub/", "/pub/", "/pub/", "", 0, 0},
      {"http://a.com/dl/?file=a%20b.mp3", KX_URL_HTTP, "", "", "a.com", 80, "/dl/?file=a%20b.mp3", "/dl/",
       "a%20b.mp3", ".mp3", 1, 1},
      {"http://a.com/dl/?abc.flv_123", KX_URL_HTTP, "", "", "a.com", 80, "/dl/?abc.flv_123", "/dl/", "abc.flv",
       ".flv", 1, 1},
      {"http://a.com/dl/?_abc.x", KX_URL_HTTP, "", "", "a.com", 80, "/dl/?_abc.x", "/dl/", "_abc.x", ".x", 1, 0},
      {"http://a.com/v/get.php?id=7", KX_URL_HTTP, "", "", "a.com", 80, "/v/get.php?id=7", "/v/", "get.php", ".php",
       1, 0},
      {"http://a.com?domain=b.com/x/a.mp3", KX_URL_HTTP, "", "", "a.com", 80, "/x/a.mp3", "/x/", "a.mp3", ".mp3", 0, 1},
      {"http://a.com?domain=b/x/a.asp?q=1", KX_URL_HTTP, "", "", "a.com", 80, "/x/a.asp?q=1", "/x/", "a.asp", ".asp",
       1, 0},
      // A user name without password: the ":" comes before the host's dots.
      {"http://guest:a.com/x", KX_URL_HTTP, "guest", "", "a.com", 80, "/x", "(none)", "x", "", 0, 0},
      // A text that starts with a scheme is that URL, whatever its query holds;
      // the file name is the query's last value.
      {"https://a.com/?u=http://b.com/x.mp3", KX_URL_HTTPS, "", "", "a.com", 443, "/?u=http://b.com/x.mp3", "(none)",
       "http://b.com/x.mp3", ".mp3", 1, 1},
      // Without a query an embedded URL is dropped.
      {"http://a.com/x/http://b.com/y", KX_URL_HTTP, "", "", "a.com", 80, "/x/", "/x/", "(none)", ".html", 0, 0},
      // Blanks around, and a URL found inside other text.
      {" \thttp://a.com/x.zip \r\n", KX_URL_HTTP, "", "", "a.com", 80, "/x.zip", "(none)", "x.zip", ".zip", 0, 1},
      {"link: ftp://a.com/p/x.iso http://b.com/", KX_URL_FTP, "", "", "a.com", 21, "/p/x.iso", "/p/", "x.iso", ".iso",
       0, 1},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.url);
    ASSERT_EQ(0, p.result) << c.url;
    const kx_url_object& o = p.o;
    EXPECT_EQ(c.type, o.type) << c.url;
    EXPECT_EQ(c.user, o.user) << c.url;
    EXPECT_EQ(c.password, o.password) << c.url;
    EXPECT_EQ(c.host, o.host) << c.url;
    EXPECT_EQ(c.port, o.port) << c.url;
    EXPECT_EQ(c.path, o.path) << c.url;
    EXPECT_EQ(c.dir, dir(o)) << c.url;
    EXPECT_EQ(c.file, file(o)) << c.url;
    EXPECT_EQ(c.suffix, o.suffix) << c.url;
    EXPECT_EQ(c.query, o.query_flag) << c.url;
    EXPECT_EQ(c.binary, o.binary_flag) << c.url;
  }
}

TEST(UrlObject, RefusesMalformedUrls) {
  const std::string long_host(123, 'h');
  const std::string long_user(64, 'u');
  const char* cases[] = {
      "http://a.com?x=1/a.mp4",           // "?" before any "/" without "?domain="
      "http://a.com?domain=b?q/x",        // a second "?" before the path
      "http://localhost/x.mp3",           // no "." in the host
      "http://ab/x.mp3",                  // two characters
      "http://.ab/x",                     // the only "." first
      "http://a.com:8a/x",                // a port with a non-digit
      "http://host:8080/x",               // a ":" and no "." at all
      "mms://a.com/x.wmv",                // unknown scheme
      "http://ab",                        // too short to hold a URL
      "http://@/x",
      "http://a.com:65536/x",                  // past the largest port
      "http://a.com:18446744073709551617/x",   // would wrap to a small port
      "http://a.com:99999999999999999999/x",
  };
  for (const char* url : cases) EXPECT_EQ(-1, parse(url).result) << url;
  EXPECT_EQ(65535u, parse("http://a.com:65535/x").o.port);
  EXPECT_EQ(8080u, parse("http://a.com:0000008080/x").o.port);
  EXPECT_EQ(0, parse("http://" + long_host + ".com/").result);  // 127 bytes
  EXPECT_EQ(-1, parse("http://" + long_host + ".comx/").result);
  EXPECT_EQ(-1, parse("http://" + long_user + ":p@a.com/").result);
  EXPECT_EQ(0, parse("http://" + long_user.substr(1) + ":p@a.com/").result);
  EXPECT_EQ(-1, parse("http://a.com/" + std::string(500, 'x')).result);  // above 511 bytes
  kx_url_object o;
  EXPECT_EQ(-1, kx_url_to_object(nullptr, 20, &o));
  EXPECT_EQ(-1, kx_url_to_object("http://a.com/", 13, nullptr));
}

TEST(UrlObject, EncodingModesOfDirectoryAndFileName) {
  const Parsed p = parse("http://a.com/%E4%BD%A0/%C4%E3.mp3");
  ASSERT_EQ(0, p.result);
  EXPECT_EQ(7u, p.o.directory_encoding);  // escaped UTF-8
  EXPECT_EQ(3u, p.o.file_name_encoding);  // escaped GBK
}

TEST(UrlObject, StaysValidWhenCopied) {
  auto* original = new kx_url_object(parse("http://a.com/dir/sub/name.mp3").o);
  const kx_url_object copy = *original;
  std::memset(original, 'X', sizeof *original);
  delete original;
  EXPECT_EQ("/dir/sub/", dir(copy));
  EXPECT_EQ("name.mp3", file(copy));
  EXPECT_EQ(copy.path, copy.directory());
}

TEST(UrlObject, SetPath) {
  struct Case {
    std::string path, dir, file, suffix;
    int query, binary;
  };
  const Case cases[] = {
      {"/", "(none)", "(none)", ".html", 0, 0},
      {"/x/y/", "/x/y/", "(none)", ".html", 0, 0},
      {"/d/f.mp3?x=1", "/d/", "f.mp3", ".mp3", 1, 1},
      {"/d/?x=/", "/d/", "(none)", ".html", 0, 0},
      {"/top.flv", "(none)", "top.flv", ".flv", 0, 1},
  };
  for (const auto& c : cases) {
    // An ftp object follows the http rules too.
    kx_url_object o = parse("ftp://a.com/old/name.iso").o;
    ASSERT_EQ(0, kx_url_object_set_path(&o, c.path.c_str(), int(c.path.size()))) << c.path;
    EXPECT_EQ(c.path, o.path);
    EXPECT_EQ(c.dir, dir(o)) << c.path;
    EXPECT_EQ(c.file, file(o)) << c.path;
    EXPECT_EQ(c.suffix, o.suffix) << c.path;
    EXPECT_EQ(c.query, o.query_flag) << c.path;
    EXPECT_EQ(c.binary, o.binary_flag) << c.path;
    EXPECT_EQ("a.com", std::string(o.host));
  }
  kx_url_object o = parse("http://a.com/x").o;
  EXPECT_EQ(-1, kx_url_object_set_path(&o, "", 0));
  EXPECT_EQ(-1, kx_url_object_set_path(&o, "/x", 512));
}

TEST(UrlObject, SmallHelpers) {
  EXPECT_EQ(KX_URL_HTTP, kx_get_url_type("http://a.com", 12));
  EXPECT_EQ(KX_URL_FTP, kx_get_url_type("ftp://a.com", 11));
  EXPECT_EQ(KX_URL_HTTPS, kx_get_url_type("https://a.com", 13));
  EXPECT_EQ(KX_URL_UNKNOWN, kx_get_url_type("http://", 7));
  EXPECT_EQ(KX_URL_UNKNOWN, kx_get_url_type("file:///etc/passwd", 18));
  EXPECT_EQ(0, kx_url_check_host("a.b"));
  EXPECT_EQ(-1, kx_url_check_host("ab."));
  EXPECT_EQ(-1, kx_url_check_host(".ab"));

  char text[] = "/Movie.RMVB";
  char suffix[16] = {};
  EXPECT_EQ(1, kx_is_binary_file(text, suffix));
  EXPECT_STREQ("/movie.rmvb", text);
  EXPECT_STREQ(".rmvb", suffix);  // listed before ".rm"
  char plain[] = "/index.HTML";
  EXPECT_EQ(0, kx_is_binary_file(plain, nullptr));
  EXPECT_STREQ("/index.html", plain);

  EXPECT_EQ(1, kx_is_url_has_user_name("http://me@a.com/x"));
  EXPECT_EQ(0, kx_is_url_has_user_name("http://a.com/x"));
  EXPECT_EQ(1, kx_check_if_in_nat_url("http://192.168.1.2:8080/x.mp4"));
  EXPECT_EQ(1, kx_check_if_in_nat_url("http://10.0.0.1/"));
  EXPECT_EQ(0, kx_check_if_in_nat_url("http://172.32.0.1/"));
  EXPECT_EQ(0, kx_check_if_in_nat_url("http://a.com/"));
  EXPECT_EQ(1, kx_check_if_in_nat_host("172.31.255.255"));
  EXPECT_EQ(0, kx_check_if_in_nat_host("a.b.c.d"));
}

std::string name_of(const std::string& url) {
  char name[KX_URL_FILE_NAME_SIZE];
  std::memset(name, 'Z', sizeof name);
  if (kx_get_file_name_from_url(url.c_str(), int(url.size()), name) != 0) return "(fails)";
  return std::string(name, strnlen(name, sizeof name));
}

TEST(UrlObject, FileNameFromUrl) {
  const std::string long_name(300, 'n');
  const std::pair<std::string, std::string> cases[] = {
      {"http://a.com/dir/movie%20one.rmvb", "movie one.rmvb"},
      {"http://a.com/", "a.com.html"},
      {"http://a.com/dl/?file=%E4%BD%A0.mp3", "\xE4\xBD\xA0.mp3"},
      {"http://a.com/a;jsessionid=1.mp3", "a.mp3"},            // cut at ";", suffix put back
      {"http://a.com/x.exe%00.mp4", "x.exe%00.mp4"},           // no NUL inside a name
      {"http://a.com/d/a%2Fb%3Ac%7C.mp3", "_b_c_.mp3"},        // decoded "/" and ":" replaced
      {"http://a.com/d/..", "UNKNOWN_FILE_NAME"},              // never "." or ".."
      {"http://a.com/d/%2E%2E", "UNKNOWN_FILE_NAME"},
      {"http://a.com/d/%0Aevil%09.txt", "_evil_.txt"},         // control bytes
      {"http://a.com/" + long_name + ".mp3", std::string(243, 'n') + ".mp3"},
      {"nothing here", "(fails)"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(want, name_of(url)) << url;
  char name[KX_URL_FILE_NAME_SIZE];
  EXPECT_EQ(-1, kx_get_file_name_from_url("http://a.com/x", 20, name));  // longer than the text
}

TEST(UrlObject, FileNameHelpers) {
  const auto decode = kx_decode_file_name;
  const auto valid = kx_get_valid_name;
  struct Case {
    int (*f)(char*, const char*);
    std::string in;
    const char* suffix;
    int result;
    std::string out;
  };
  const Case cases[] = {
      {decode, "a%20b", ".mp3", 1, "a b.mp3"},
      {decode, "movie.RMVB", ".rmvb", 1, "movie.RMVB"},
      {decode, ".rmvb", ".rmvb", 1, ".rmvb.rmvb"},  // a name that is only its dot part
      {decode, "x.a", ".avi", 1, "x.a.avi"},        // a dot part shorter than 3 bytes
      {decode, "x/y", nullptr, 1, "x/y"},           // a "/" tail below 3 bytes stays
      {decode, "x/yz", nullptr, 1, "/yz"},
      {decode, "", ".mp3", 0, ""},
      {valid, "a<b>c", ".mp3", 0, "a_b_c.mp3"},
      {valid, "", ".mp3", 0, "UNKNOWN_FILE_NAME.mp3"},
      {valid, "clip.MP3", ".mp3", 0, "clip.MP3"},
      {valid, "clip", "x", 0, "clip"},              // a suffix below 2 bytes is not appended
      {valid, "clip", ".m|v", 0, "clip.m_v"},
  };
  for (const auto& c : cases) {
    char name[KX_URL_FILE_NAME_SIZE] = {};
    std::strcpy(name, c.in.c_str());
    EXPECT_EQ(c.result, c.f(name, c.suffix)) << c.in;
    EXPECT_EQ(c.out, name) << c.in;
  }
}

TEST(UrlObject, NoAuthDecodedString) {
  struct Case {
    std::string url;
    int result;
    std::string out;
  };
  const Case cases[] = {
      {"http://a.com/x.mp3", 0, "http://a.com/x.mp3"},
      {"http://u:p@a.com:8080/a%20b%2Fc", 1, "http://a.com:8080/a b%2Fc"},
      {"https://a.com:443/%41%42", 2, "https://a.com/AB"},
      {"ftp://me@a.com/x", 1, "ftp://a.com/x"},  // changed, nothing decoded
  };
  for (const auto& c : cases) {
    char out[512];
    EXPECT_EQ(c.result, url_object_to_noauth_decode_string(c.url.c_str(), out, sizeof out)) << c.url;
    EXPECT_EQ(c.out, out) << c.url;
  }
  char small[511];
  EXPECT_EQ(-1, url_object_to_noauth_decode_string("http://a.com/x", small, sizeof small));
}

const std::string kCid = "0123456789ABCDEF0123456789abcdef01234567";
const std::string kGcid = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";

TEST(UrlObject, VodUrl) {
  uint8_t cid[20], gcid[20];
  char name[KX_URL_FILE_NAME_SIZE];
  uint64_t size = 77;  // whatever it held before
  const std::string url = "http://vod.a.com/vod/" + kCid + "/" + kGcid + "/1A2B/x/movie.mp4";
  ASSERT_EQ(0, kx_parse_mirelo_vod_url(url.c_str(), int(url.size()), cid, gcid, &size, name));
  EXPECT_EQ(0x1A2Bu, size);
  EXPECT_STREQ("movie.mp4", name);
  EXPECT_EQ(0x01, cid[0]);
  EXPECT_EQ(0x67, cid[19]);
  EXPECT_EQ(0xFE, gcid[0]);

  const std::string bad[] = {
      "https://vod.a.com/vod/" + kCid + "/" + kGcid + "/1A2B/movie.mp4",
      "http://vod.a.com/vod/" + kCid + "/" + kGcid + "/1A2B/",     // empty name
      "http://vod.a.com/vod/" + kCid + "/" + kGcid + "/1A2B",      // no "/" after the size
      "http://vod.a.com/vod/" + kCid.substr(1) + "x/" + kGcid + "/1A/m.mp4",  // not hex
      "http://vod.a.com/vod/" + kCid + "0/" + kGcid + "/1A/m.mp4",  // 41 bytes
      "http://vod.a.com/" + std::string(256, 'p') + "/" + kCid + "/" + kGcid + "/1A/m.mp4",
  };
  for (const auto& u : bad) {
    EXPECT_NE(0, kx_parse_mirelo_vod_url(u.c_str(), int(u.size()), cid, gcid, &size, name)) << u;
  }
  // Sizes past 64 bits fail; leading zeros do not count.
  const std::string huge = "http://h.c/p/" + kCid + "/" + kGcid + "/" + std::string(40, 'F') + "/m.mp4";
  EXPECT_EQ(-1, kx_parse_mirelo_vod_url(huge.c_str(), 0, cid, gcid, &size, name));
  const std::string just = "http://h.c/p/" + kCid + "/" + kGcid + "/10000000000000000/m.mp4";
  EXPECT_EQ(-1, kx_parse_mirelo_vod_url(just.c_str(), 0, cid, gcid, &size, name));
  const std::string padded = "http://h.c/p/" + std::string(kCid) + "/" + kGcid + "/" + std::string(24, '0') +
                             "FFFFFFFFFFFFFFFF/m.mp4";
  ASSERT_EQ(0, kx_parse_mirelo_vod_url(padded.c_str(), 0, cid, gcid, &size, name));
  EXPECT_EQ(UINT64_MAX, size);
  // A size part without hex digits is 0.
  const std::string zero = "http://h/p/" + kCid + "/" + kGcid + "/zz/m.mp4";
  ASSERT_EQ(0, kx_parse_mirelo_vod_url(zero.c_str(), 0, cid, gcid, &size, name));
  EXPECT_EQ(0u, size);
}

TEST(UrlObject, LanUrl) {
  uint8_t cid[20];
  uint64_t size = 0;
  const std::string ok = "http://192.168.1.5:8080/share/" + kCid + "_123456789012.mp4";
  ASSERT_EQ(0, kx_get_cid_filesize_from_lan_url(ok.c_str(), cid, &size));
  EXPECT_EQ(123456789012u, size);
  EXPECT_EQ(0x23, cid[1]);
  const std::string bad[] = {
      "http://h.c/" + kCid + "_12.png",
      "http://h.c/" + kCid + "_12.PNG",
      "http://h.c/" + kCid + "_12",       // no "."
      "http://h.c/" + kCid + "_1x2.mp4",  // not decimal
      "http://h.c/" + kCid + "_.mp4",
      "http://h.c/a" + kCid + "_12.mp4",  // "_" not at 40
      "http://h.c/" + kCid + "_18446744073709551616.mp4",  // past 64 bits
  };
  for (const auto& u : bad) EXPECT_EQ(-1, kx_get_cid_filesize_from_lan_url(u.c_str(), cid, &size)) << u;
  const std::string largest = "http://h.c/" + kCid + "_18446744073709551615.mp4";
  ASSERT_EQ(0, kx_get_cid_filesize_from_lan_url(largest.c_str(), cid, &size));
  EXPECT_EQ(UINT64_MAX, size);
}

TEST(UrlObject, HashAndSum) {
  uint32_t h = 0;
  int32_t sum = 0;
  EXPECT_EQ(-1, kx_get_url_hash_value("a", 0, &h));
  EXPECT_EQ(-1, kx_get_url_hash_value("a", 2, &h));  // beyond the text
  const std::pair<std::string, uint32_t> hashes[] = {
      {"a", 97u},
      {"example.com", 122462749u},
      {"\xE4", 0x0FFFFF14u},  // bytes from 0x80 count as negative
  };
  for (const auto& [text, want] : hashes) {
    ASSERT_EQ(0, kx_get_url_hash_value(text.c_str(), int(text.size()), &h));
    EXPECT_EQ(want, h) << text;
  }
  ASSERT_EQ(0, kx_get_url_sum("\xFF", 1, &sum));
  EXPECT_EQ(-1, sum);
  ASSERT_EQ(0, kx_get_url_sum("ab\x80", 3, &sum));
  EXPECT_EQ(97 + 98 - 128, sum);
  EXPECT_EQ(-1, kx_get_url_sum("", 0, &sum));
  // A long text wraps in unsigned arithmetic instead of overflowing.
  const std::string long_text(20'000'000, '\x7F');
  ASSERT_EQ(0, kx_get_url_sum(long_text.c_str(), int(long_text.size()), &sum));
  EXPECT_EQ(int32_t(uint32_t(127u * 20'000'000u)), sum);
  const std::string negative(20'000'000, '\x80');
  ASSERT_EQ(0, kx_get_url_sum(negative.c_str(), int(negative.size()), &sum));
  EXPECT_EQ(int32_t(uint32_t(0u - 128u * 20'000'000u)), sum);
}

}  // namespace
