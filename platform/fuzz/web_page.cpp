// Arbitrary bytes as a web page: read in the charset it names, laid out,
// drawn at both scales, and tapped, with every picture it asks for answered
// by the same bytes (so broken pictures come through the decoders too).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/web_view_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto text = plat::page_text_to_utf8(bytes, plat::page_charset("", bytes));
  if (!text) return 0;
  for (float scale : {1.0f, 2.0f}) {
    plat::PageLayout page(scale);
    std::vector<std::string> asked;
    page.set_request([&](const std::string& url, bool) { asked.push_back(url); });
    page.set_html(*text, "http://127.0.0.1/dir/page.html");
    page.layout(320, 240);
    for (const std::string& url : asked) page.set_image(url, plat::decode_page_image(bytes));
    page.layout(320, 240);
    plat::PageCanvas canvas;
    canvas.reset(int(160 * scale), int(120 * scale), 0xFFFFFFFF);
    page.draw(canvas, 0, 0);
    page.draw(canvas, 10, page.content_height() / 2);
    (void)page.link_at(20, 20);
  }
  return 0;
}
