// The catalogue layer on the real task manager and download engine: documents
// fetched, revalidated by a second process on the same home, and read from
// the cache by a third one with no network; a reply slower than the transfer
// time-out.
#include <unistd.h>

#include "app/tests/data_catalogue_test_fixture.h"
#include "testing/support/command.h"

namespace apptest {
namespace {

using Lines = std::vector<std::string>;

class RealEngineCatalogue : public CatalogueLayerTest {
 protected:
  bool real_engine() const override { return true; }
  bool offline() const override { return std::getenv("KX_APP_TEST_OFFLINE") != nullptr; }

  std::string run_helper(const std::string& test, bool no_network) {
    int status = -1;
    const std::string out = kxtest::run_command(
        "KX_APP_TEST_DOCS='" + docs_.path() + "' KX_APP_TEST_CATALOGUE='" + base() + "' " +
            (no_network ? "KX_APP_TEST_OFFLINE=1 " : "") + "/proc/" + std::to_string(getpid()) +
            "/exe --gtest_filter=RealEngineCatalogue." + test + " 2>&1",
        &status);
    EXPECT_EQ(0, status) << out;
    return out;
  }
};

// Run by FetchedRevalidatedAndReadOffline in processes of their own.
TEST_F(RealEngineCatalogue, HelperRevalidates) {
  if (!std::getenv("KX_APP_TEST_DOCS")) GTEST_SKIP() << "helper of FetchedRevalidatedAndReadOffline";
  std::printf("GOT main %d\n", fetch(movie_data_get_main_frame, req()).status);
  movie_data_request r = req();
  r.tab_index = 1;
  now_s += 700;  // past the reuse time: asked again, conditionally
  std::printf("GOT channel %d\n", fetch(movie_data_get_query_result_page_frame, r).status);
}

TEST_F(RealEngineCatalogue, HelperReadsOffline) {
  if (!std::getenv("KX_APP_TEST_DOCS")) GTEST_SKIP() << "helper of FetchedRevalidatedAndReadOffline";
  now_s += 700;  // where the helper before left the clock
  movie_data_request r = req();
  r.offline = 1;
  std::printf("GOT main %d\n", fetch(movie_data_get_main_frame, r).status);
  r = req();
  r.tab_index = 1;
  std::printf("GOT channel %d\n", fetch(movie_data_get_query_result_page_frame, r).status);
}

TEST_F(RealEngineCatalogue, FetchedRevalidatedAndReadOffline) {
  load_frames();
  const std::string q = suffix();
  EXPECT_EQ((Lines{"200 /xml_mobile/main_frame.cxml" + q, "200 /xml_mobile/home_page_frame.cxml" + q,
                   "200 /xml_mobile/query_result_page_frame_movie.cxml" + q}),
            requests());
  EXPECT_EQ(slurp(cat_->root() + "/xml_mobile/home_page_frame.cxml"), slurp(tmp() + "home_page_frame.cxml"));
  // The application ends; the next run finds the cache and its records.
  movie_data_uninit();
  evm_uninit();
  std::string out = run_helper("HelperRevalidates", false);
  EXPECT_NE(std::string::npos, out.find("GOT main 0")) << out;
  EXPECT_NE(std::string::npos, out.find("GOT channel 0")) << out;
  EXPECT_EQ((Lines{"304 /xml_mobile/main_frame.cxml" + q, "304 /xml_mobile/query_result_page_frame_movie.cxml" + q}),
            requests());
  out = run_helper("HelperReadsOffline", true);
  EXPECT_NE(std::string::npos, out.find("GOT main 0")) << out;
  EXPECT_NE(std::string::npos, out.find("GOT channel 0")) << out;
  EXPECT_TRUE(requests().empty());
}

TEST_F(RealEngineCatalogue, ReplySlowerThanTheTimeOutFails) {
  ASSERT_EQ(0, fetch(movie_data_get_main_frame, req()).status);
  const std::string body = slurp(tmp() + "main_frame.cxml");
  set_base(base() + "/fault/sleep-30000");
  const movie_data_request r = req();
  ASSERT_EQ(0, movie_data_get_main_frame(&r, on_document));
  // The reply never comes within the 20 s of the transfer (on the runtime
  // clock); the transfer fails by then, the old cache stays.
  int steps = 0;
  for (; steps < 210 && got.size() == 1; ++steps) {
    kx_clock_advance(100);
    em_call([] { return em_run_expiry_pass(); });
    loop().run_once(2);
  }
  EXPECT_EQ(2u, got.size()) << "still waiting after " << steps << " steps of 100 ms";
  ASSERT_TRUE(wait_for(2));
  EXPECT_EQ(6, got.back().status);
  EXPECT_EQ(body, slurp(tmp() + "main_frame.cxml"));
}

}  // namespace
}  // namespace apptest
