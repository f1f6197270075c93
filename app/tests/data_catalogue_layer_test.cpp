// The catalogue layer against the fixture catalogue: the URL of every request
// type, revalidation, reuse, unpacking, failures that keep the cache, the
// denied page, the movie-list cache, commit and rollback, pay information,
// posters, the episode-detail chain and unsafe names from documents.
#include "app/tests/data_catalogue_test_fixture.h"

namespace apptest {
namespace {

using Lines = std::vector<std::string>;

// Adds nothing to the base fixture; it only gives the suite its name. googletest builds a new
// object for each test, so members of the fixture do not carry over from one test to the next.
class CatalogueLayer : public CatalogueLayerTest {};

// Zeroes the whole struct, not just the counts, because the store test compares filters with
// memcmp. With every count at 0 the list address reads all_all_all for area, type and time, and h
// for the order.
category_filters no_choice() {
  category_filters f;
  std::memset(&f, 0, sizeof f);
  return f;
}

// The fetches run in dependency order: the frames come before the list, the list before the detail
// that takes its address from it, and each detail before its episode pages. Moving one up would
// change its address or get it refused.
TEST_F(CatalogueLayer, EveryRequestTypeAsksForItsAddress) {
  load_frames();
  const std::string q = suffix();
  // requests() hands over the log and empties it, so each check covers only the transfers since
  // the previous call. Here that is the three frames, main frame first.
  EXPECT_EQ((Lines{"200 /xml_mobile/main_frame.cxml" + q, "200 /xml_mobile/home_page_frame.cxml" + q,
                   "200 /xml_mobile/query_result_page_frame_movie.cxml" + q}),
            requests());

  category_filters none = no_choice();
  movie_data_request r = req();
  // The tab index becomes the tab's value in the list address: tab 1 gives "movie", and the page
  // number ends it, as in movie_list_all_all_all_movie_h_1.cxml.
  r.tab_index = 1;
  r.filters = &none;
  r.page_number = 1;
  ASSERT_EQ(0, fetch(movie_data_get_movie_list, r).status);
  r = req();
  r.movie_id = 1002;
  r.source = 0;  // from the movie list
  ASSERT_EQ(0, fetch(movie_data_get_movie_detail, r).status);
  // An index of -1 names no episode and asks for the first page, episodes_1. The page address
  // belongs to the title whose detail was just stored, so this has to follow the detail fetch.
  r.episode_index = -1;
  ASSERT_EQ(0, fetch(movie_data_get_movie_episode_list, r).status);
  ASSERT_EQ(0, fetch(movie_data_get_movie_comments, r).status);
  r = req();
  r.movie_id = 1003;
  r.source = 2;  // the movie-location service
  ASSERT_EQ(0, fetch(movie_data_get_movie_detail, r).status);
  // Pages hold 20 episodes and are numbered from 1: 25 / 20 = 1, plus 1, gives episodes_2.
  r.episode_index = 25;  // the second page of 20
  ASSERT_EQ(0, fetch(movie_data_get_movie_episode_list, r).status);
  ASSERT_EQ(0, fetch(movie_data_get_search_page_info, req()).status);
  char key[64];
  // The caller encodes the keyword: "a&b c" becomes "a%26b%20c". The expected search address holds
  // exactly that text, so the layer must not encode it a second time.
  ASSERT_EQ(2, ui_url_object_encode("a&b c", key, sizeof key));
  r = req();
  // The keyword belongs to the test. It is released only after fetch has returned with the
  // delivery, because the request refers to it until then. The length leaves out the closing zero.
  ASSERT_EQ(0, vstring_construct_from_cstr(&r.keyword, key, uint32_t(std::strlen(key))));
  ASSERT_EQ(0, fetch(movie_data_get_search_result, r).status);
  vstring_destruct(&r.keyword);
  r = req();
  r.movie_id = 1001;
  r.user_id = 42;
  ASSERT_EQ(0, fetch(movie_data_get_movie_pay_info, r, on_pay).status);
  r = req();
  r.movie_id = 1001;
  r.kind = MOVIE_DATA_POSTER_BIG;
  ASSERT_EQ(0, fetch(movie_data_get_movie_poster, r, on_poster).status);

  // The search address already has a query of its own, so the common suffix is expected to join it
  // with '&' in place of its first character.
  std::string amp = q;
  amp[0] = '&';
  const std::string peer = evm_get_peerid();
  // The lines stand in the order the requests were made. The pay address builds its own query from
  // user, peer, movie and system, and the poster address is used bare, so neither carries the
  // common suffix.
  EXPECT_EQ((Lines{
                "200 /list/movie_list_all_all_all_movie_h_1.cxml" + q,
                "200 /movie/1002/detail.cxml" + q + "&qf=mb",
                "200 /movie/1002/episodes_1.cxml" + q,
                "200 /movie/1002/comments.cxml" + q,
                "200 /mid_location?mid=1003&ver=3&qf=nb" + q + "&qf=mb",
                "200 /movie/1003/episodes_2.cxml" + q,
                "200 /xml_mobile/search_page_info.cxml" + q,
                "200 /search?key=a%26b%20c&x=2&qf=mb" + amp,
                "200 /ipad/vod?userId=42&peerId=" + peer + "&movieId=1001&ver=1.1.1.35&ios=" + get_os_text(),
                "200 /img/big/1001.jpg",
            }),
            requests());
  // The peer id in the expected pay address comes from evm_get_peerid itself, so an empty id would
  // match on both sides. The length check rules that out.
  EXPECT_EQ(16u, peer.size());
}

// A movie list whose tab is no longer in the tab list (a newer main frame
// has fewer tabs) asks with the tab value "m".
TEST_F(CatalogueLayer, MovieListBeyondTheTabListUsesM) {
  // Writes a main frame with the first `tabs` values into its own directory, which then serves as
  // a separate catalogue base. A failed ASSERT in here leaves only the lambda, not the test.
  auto frame = [&](const std::string& dir, int tabs) {
    ASSERT_EQ(0, kx_mkdir((cat_->root() + "/" + dir + "/xml_mobile").c_str()));
    std::string text = "<main_frame><tabs>";
    const char* values[] = {"home", "movie", "teleplay"};
    for (int i = 0; i < tabs; ++i) {
      // The page address is built from the fixture's root, not from the new directory, so the
      // channel frame is found whichever main frame is in use.
      text += std::string("<tab_info tab_type=\"1\" value=\"") + values[i] + "\"><title>t</title><page_url>" + base() +
              "/xml_mobile/query_result_page_frame_movie.cxml</page_url></tab_info>";
    }
    // The stream is a temporary: it closes at the end of this statement, so the file is complete
    // before the server is asked for it.
    std::ofstream(cat_->root() + "/" + dir + "/xml_mobile/main_frame.cxml") << text + "</tabs></main_frame>";
  };
  frame("three", 3);
  frame("two", 2);
  set_base(base() + "/three");
  ASSERT_EQ(0, fetch(movie_data_get_main_frame, req()).status);
  // Tab 2 is loaded while the main frame still has three tabs. This has to come before the switch
  // to two tabs, since a list request for tab 2 relies on that earlier load.
  movie_data_request r = req();
  r.tab_index = 2;
  ASSERT_EQ(0, fetch(movie_data_get_query_result_page_frame, r).status);
  // set_base changes the address the layer uses, not what base() returns, so this gives /two and
  // not /three/two.
  set_base(base() + "/two");
  // Both files may carry the same Last-Modified second: no revalidation.
  last_modify_delete_modify_time("tmp/main_frame.cxml");
  ASSERT_EQ(0, fetch(movie_data_get_main_frame, req()).status);
  // Two tabs leave only the indexes 0 and 1, so r, still at tab 2, now points past the end of the
  // list.
  ASSERT_EQ(2u, movie_data_list_size(movie_data_get_store()->main_frame));
  requests();
  category_filters none = no_choice();
  r.filters = &none;
  r.page_number = 1;
  // The 404 is expected. What matters is the address that was asked for, which has "m" where the
  // tab value would stand.
  EXPECT_EQ(8, fetch(movie_data_get_movie_list, r).status) << "the fixture has no such list";
  EXPECT_EQ((Lines{"404 /list/movie_list_all_all_all_m_h_1.cxml" + suffix()}), requests());
  r.tab_index = 3;
  EXPECT_EQ(1624, movie_data_get_movie_list(&r, on_document)) << "beyond the tab count";
}

// Calls the layer directly, without fetch, because a refusal is the return value and no delivery
// follows. In these checks 1624 answers bad arguments, and 1 answers a request for which there is
// no usable address.
TEST_F(CatalogueLayer, ArgumentsAndMissingBasesAreRefusedBeforeAnyTransfer) {
  movie_data_request r = req();
  EXPECT_EQ(1624, movie_data_get_main_frame(nullptr, on_document));
  EXPECT_EQ(1624, movie_data_get_main_frame(&r, nullptr));
  EXPECT_EQ(1624, movie_data_get_query_result_page_frame(&r, on_document)) << "tab 0 is the home page";
  EXPECT_EQ(1624, movie_data_get_movie_list(&r, on_document)) << "no filters";
  EXPECT_EQ(1624, movie_data_get_search_result(&r, on_document)) << "no keyword";
  EXPECT_EQ(1, movie_data_get_home_page_frame(&r, on_document)) << "no main frame";
  r.movie_id = 1001;
  r.source = 1;
  EXPECT_EQ(1, movie_data_get_movie_detail(&r, on_document)) << "nothing fills the related movies";
  r.source = 6;
  EXPECT_EQ(1, movie_data_get_movie_detail(&r, on_document));
  // An empty service address means the service is not used.
  set_base("");
  // Nothing has been cached in this test, so an empty address leaves no source for the main frame.
  // With a cached file the same call succeeds, as the next test shows.
  EXPECT_EQ(1, movie_data_get_main_frame(&r, on_document));
  r.user_id = 1;
  EXPECT_EQ(1, movie_data_get_movie_pay_info(&r, on_pay));
  r.source = 2;
  EXPECT_EQ(1, movie_data_get_movie_detail(&r, on_document));
  // Web links: only plain http, at most 512 bytes.
  EXPECT_EQ(1, movie_data_set_ranking_movie_info(9, "https://x/detail.cxml", 21));
  // 9 + 510 = 519 bytes, over the limit of 512. The address is plain http, so its length is the
  // only reason to refuse it.
  const std::string long_url = "http://x/" + std::string(510, 'a');
  EXPECT_EQ(1, movie_data_set_ranking_movie_info(9, long_url.c_str(), uint32_t(long_url.size())));
  // Deliveries arrive through the loop. Turning it a number of times gives a callback queued by
  // mistake the chance to show up before the checks that nothing came.
  for (int i = 0; i < 20; ++i) loop().run_once(0);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(requests().empty());
}

// A start with no catalogue address (offline or not) still has the cached
// main frame to show.
TEST_F(CatalogueLayer, MainFrameWithoutAnAddressComesFromTheCache) {
  // Fills the cache while there is still an address. The log is then emptied, so that a transfer
  // made later, without an address, would stand out.
  ASSERT_EQ(0, fetch(movie_data_get_main_frame, req()).status);
  requests();
  set_base("");
  for (uint32_t offline : {1u, 0u}) {
    movie_data_request r = req();
    r.offline = offline;
    const Delivery d = fetch(movie_data_get_main_frame, r);
    EXPECT_EQ(0, d.status) << "offline " << offline;
    EXPECT_TRUE(requests().empty());
  }
  ASSERT_NE(nullptr, movie_data_get_store()->main_frame);
  EXPECT_EQ(6u, movie_data_list_size(movie_data_get_store()->main_frame));
}

// now_s is the clock the layer stamps its records with, so the test moves time by adding to it and
// needs no waiting.
TEST_F(CatalogueLayer, RevalidatesWithIfModifiedSinceAndRestamps) {
  ASSERT_EQ(0, fetch(movie_data_get_main_frame, req()).status);
  last_modify_record first{};
  ASSERT_EQ(0, last_modify_get_modify_time("tmp/main_frame.cxml", &first));
  EXPECT_NE('\0', first.last_modify[0]);
  EXPECT_EQ(now_s, first.fetch_time);
  now_s += 30;
  const Delivery again = fetch(movie_data_get_main_frame, req());
  EXPECT_EQ(0, again.status) << "a 304 reads the cached file";
  EXPECT_TRUE(again.has_result);
  // The log was not emptied between the two fetches, so it holds both: the first full answer and
  // the conditional one.
  const Lines lines = requests();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("200", lines[0].substr(0, 3));
  EXPECT_EQ("304", lines[1].substr(0, 3));
  // The main frame keeps its first stamp on a 304; channel frames restamp.
  last_modify_record after{};
  ASSERT_EQ(0, last_modify_get_modify_time("tmp/main_frame.cxml", &after));
  EXPECT_STREQ(first.last_modify, after.last_modify);
  EXPECT_EQ(first.fetch_time, after.fetch_time);
  ASSERT_NE(nullptr, movie_data_get_store()->main_frame);
  EXPECT_EQ(6u, movie_data_list_size(movie_data_get_store()->main_frame));
}

// The age limit is 600 seconds and exclusive. At 599 the file is reused without a transfer; at 600
// the server is asked again.
TEST_F(CatalogueLayer, ChannelFrameIsReusedForTenMinutesThenRevalidated) {
  load_frames();
  const std::string record = "tmp/query_result_page_frame_movie.cxml";
  last_modify_record stamped{};
  ASSERT_EQ(0, last_modify_get_modify_time(record.c_str(), &stamped));
  requests();
  movie_data_request r = req();
  r.tab_index = 1;
  now_s += 599;
  EXPECT_EQ(0, fetch(movie_data_get_query_result_page_frame, r).status);
  EXPECT_TRUE(requests().empty()) << "reused from the file, no transfer";
  now_s += 1;
  EXPECT_EQ(0, fetch(movie_data_get_query_result_page_frame, r).status);
  const Lines lines = requests();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("304", lines[0].substr(0, 3));
  last_modify_record restamped{};
  ASSERT_EQ(0, last_modify_get_modify_time(record.c_str(), &restamped));
  EXPECT_EQ(now_s, restamped.fetch_time) << "the 304 restamps, so the next ten minutes reuse again";
  // This is 1199 seconds after the first load but only 599 after the 304. Without the new stamp
  // the frame would count as expired here.
  now_s += 599;
  EXPECT_EQ(0, fetch(movie_data_get_query_result_page_frame, r).status);
  EXPECT_TRUE(requests().empty());
  // With the use-cache flag the stored frame answers without touching the file.
  r.use_cache = 1;
  // Far beyond the 600 seconds, so a decision by the file's stamp would cause a transfer. No
  // request shows that the flag is looked at first.
  now_s += 10'000;
  EXPECT_EQ(0, fetch(movie_data_get_query_result_page_frame, r).status);
  EXPECT_TRUE(requests().empty());
}

TEST_F(CatalogueLayer, GzipBodiesAreUnpackedAndABadOneIsNeverTheCache) {
  ASSERT_EQ(0, fetch(movie_data_get_main_frame, req()).status);
  // The same file has two spellings here: the full path under tmp() for reading it, and the
  // "tmp/..." name by which the modification records are looked up.
  const std::string cached = tmp() + "main_frame.cxml";
  const std::string served = slurp(cat_->root() + "/xml_mobile/main_frame.cxml");
  EXPECT_EQ(served, slurp(cached)) << "nginx sent it packed; the cache holds the document";
  last_modify_record before{};
  ASSERT_EQ(0, last_modify_get_modify_time("tmp/main_frame.cxml", &before));

  set_base(base() + "/fault/encoding");
  // Moving the clock makes a wrong new stamp visible; at an unchanged time, the old and new
  // fetch_time would be equal.
  now_s += 5;
  EXPECT_EQ(5, fetch(movie_data_get_main_frame, req()).status);
  EXPECT_EQ(served, slurp(cached)) << "the old cache stays";
  last_modify_record after{};
  ASSERT_EQ(0, last_modify_get_modify_time("tmp/main_frame.cxml", &after));
  EXPECT_EQ(before.fetch_time, after.fetch_time);
  EXPECT_STREQ(before.last_modify, after.last_modify);
  // A body that cannot be unpacked must not leave either of these names beside the cached file.
  EXPECT_FALSE(exists(cached + ".dl"));
  EXPECT_FALSE(exists(cached + ".temp"));
}

// A failed fetch delivers its status and leaves the cached file, its record
// and the stored record as they were.
TEST_F(CatalogueLayer, FailuresKeepTheOldCacheAndRecord) {
  ASSERT_EQ(0, fetch(movie_data_get_main_frame, req()).status);
  const movie_data* store = movie_data_get_store();
  // Kept as a pointer, so the later comparison shows that the very same record is still in the
  // store, not an equal one built anew.
  const tagLIST* stored = store->main_frame;
  const std::string cached = tmp() + "main_frame.cxml";
  const std::string body = slurp(cached);
  last_modify_record before{};
  ASSERT_EQ(0, last_modify_get_modify_time("tmp/main_frame.cxml", &before));
  // Pairs each address with the status its failure delivers: an HTTP error, whether 403 or 404,
  // gives 8, and a dropped connection gives 6. The last entry is a base directory that the
  // catalogue does not have.
  struct Case {
    const char* fault;
    int status;
  } cases[] = {{"/fault/404", 8}, {"/fault/403", 8}, {"/fault/drop", 6}, {"/nowhere", 8}};
  for (const Case& c : cases) {
    set_base(base() + c.fault);
    // The clock moves before each attempt, so a failure that restamped the record would no longer
    // match the first fetch_time.
    now_s += 5;
    EXPECT_EQ(c.status, fetch(movie_data_get_main_frame, req()).status) << c.fault;
    EXPECT_EQ(body, slurp(cached)) << c.fault;
    last_modify_record after{};
    ASSERT_EQ(0, last_modify_get_modify_time("tmp/main_frame.cxml", &after)) << c.fault;
    EXPECT_EQ(before.fetch_time, after.fetch_time) << c.fault;
    EXPECT_EQ(stored, store->main_frame) << c.fault;
  }
}

// Unlike the failures above, which keep the cache, a denied answer gives status 7, opens the
// address it names in the browser, and removes both the cached document and its stamp.
TEST_F(CatalogueLayer, DeniedDocumentOpensThePageAndDropsTheCache) {
  ASSERT_EQ(0, fetch(movie_data_get_main_frame, req()).status);
  const std::string cached = tmp() + "main_frame.cxml";
  // Makes sure the stamp file exists beforehand; otherwise the check that it is gone would pass
  // without proving anything.
  ASSERT_TRUE(exists(cached + ".modify.dat"));
  set_base(base() + "/denied");
  const Delivery d = fetch(movie_data_get_main_frame, req());
  EXPECT_EQ(7, d.status);
  ASSERT_EQ(1u, browser_urls.size());
  EXPECT_EQ(base() + "/web/denied.html", browser_urls[0]);
  EXPECT_EQ(2u, browser_types[0]) << "full screen";
  EXPECT_FALSE(exists(cached));
  EXPECT_FALSE(exists(cached + ".modify.dat"));
  EXPECT_EQ('\0', g_request_denied_url[0]) << "the held address is cleared";
}

// The oldest of twenty lists has to go together with its stamp. The files are told apart by their
// filters, and so each round needs a combination not used before.
TEST_F(CatalogueLayer, TwentyMovieListsKeepNineteenFiles) {
  load_frames();
  const char* areas[] = {"all", "cn", "us"};
  const char* types[] = {"all", "act", "com"};
  const char* times[] = {"all", "2010"};
  const char* orders[] = {"h", "n"};
  std::vector<std::string> names;
  // The loops could give 2 * 2 * 3 * 3 = 36 combinations. The break leaves only the innermost
  // loop, but the outer ones then reach it again at once, so the count stays at 20: eighteen with
  // order h and two with order n.
  for (const char* o : orders) {
    for (const char* t : times) {
      for (const char* k : types) {
        for (const char* a : areas) {
          if (names.size() == 20) break;
          category_filters f = no_choice();
          // A category takes part in the name through an entry that is marked selected and lies
          // within its count. One such entry in each of the four gives names like
          // movie_list_cn_act_all_movie_h.cxml.
          std::snprintf(f.area[0].code, sizeof f.area[0].code, "%s", a);
          f.area[0].selected = 1;
          f.area_count = 1;
          std::snprintf(f.type[0].code, sizeof f.type[0].code, "%s", k);
          f.type[0].selected = 1;
          f.type_count = 1;
          std::snprintf(f.time[0].code, sizeof f.time[0].code, "%s", t);
          f.time[0].selected = 1;
          f.time_count = 1;
          std::snprintf(f.order[0].code, sizeof f.order[0].code, "%s", o);
          f.order[0].selected = 1;
          f.order_count = 1;
          movie_data_request r = req();
          r.tab_index = 1;
          r.filters = &f;
          r.page_number = 1;
          ASSERT_EQ(0, fetch(movie_data_get_movie_list, r).status) << a << k << t << o;
          // The file name has the order of area, type, time, tab value and sort order. Unlike the
          // address, it carries no page number.
          names.push_back(std::string("movie_list_") + a + "_" + k + "_" + t + "_movie_" + o + ".cxml");
        }
      }
    }
  }
  ASSERT_EQ(20u, names.size());
  EXPECT_FALSE(exists(tmp() + names[0])) << "the oldest list went";
  EXPECT_FALSE(exists(tmp() + names[0] + ".modify.dat"));
  // Starts at 1 because names[0] is the list that was dropped. The other nineteen must each have
  // both the document and its stamp.
  for (size_t i = 1; i < names.size(); ++i) {
    EXPECT_TRUE(exists(tmp() + names[i])) << names[i];
    EXPECT_TRUE(exists(tmp() + names[i] + ".modify.dat")) << names[i];
  }
}

// Two rules meet here. A request with the use-cache flag is answered from the store only if its
// key matches, and a callback that returns nonzero makes the layer put the previous record back.
TEST_F(CatalogueLayer, StoreReuseMatchesTheKeyAndARefusalRollsBack) {
  load_frames();
  category_filters none = no_choice();
  movie_data_request list = req(1);
  list.tab_index = 1;
  list.filters = &none;
  list.page_number = 1;
  // The reply still carries the choices it was asked with (the page drops a
  // reply for older ones), though the store took the list.
  bool carried = false;
  // Runs during the delivery, while the reply's request can still be read. It compares the filters
  // byte for byte, which works because no_choice clears the whole struct.
  inspect = [&](movie_data_callback_param* p) {
    carried = p->request && p->request->filters && std::memcmp(p->request->filters, &none, sizeof none) == 0;
  };
  ASSERT_EQ(0, fetch(movie_data_get_movie_list, list).status);
  // Must be taken off before the next fetch. Otherwise a later delivery would run it again and
  // overwrite `carried`.
  inspect = nullptr;
  EXPECT_TRUE(carried);
  requests();
  const movie_data* store = movie_data_get_store();
  const movie_data_movie_list* stored_list = store->movie_list;
  list.page_number = 2;  // not compared
  const Delivery again = fetch(movie_data_get_movie_list, list);
  EXPECT_EQ(0, again.status);
  // The same pointer and an empty log together show that page 2 was answered by the stored list
  // itself: tab and filters make up the key, the page number does not.
  EXPECT_EQ(stored_list, store->movie_list);
  EXPECT_TRUE(requests().empty());

  movie_data_request detail = req(1);
  detail.movie_id = 1001;
  detail.source = 0;
  ASSERT_EQ(0, fetch(movie_data_get_movie_detail, detail).status);
  const movie_data_movie_info* kept = store->detail;
  ASSERT_NE(nullptr, kept);
  EXPECT_EQ(1001u, kept->movie_id);
  requests();
  detail.movie_id = 1002;  // another title is fetched even with the flag
  answer = 1;              // and the page does not take it
  // The status is still 0 because the transfer itself succeeded. The refusal affects only what the
  // store keeps afterwards.
  EXPECT_EQ(0, fetch(movie_data_get_movie_detail, detail).status);
  EXPECT_EQ(1u, requests().size());
  EXPECT_EQ(kept, store->detail) << "the store is as it was";
  // Reads through the record, not just its address: the old detail has to stay alive until the
  // page has answered, or there would be nothing to go back to.
  EXPECT_EQ(1001u, store->detail->movie_id);
  // A refused movie list gives back the list, its tab and its filters.
  answer = 1;
  // Choosing the area "cn" changes the key, so the flag cannot be met from the store and one
  // transfer follows, which the page then refuses.
  category_filters chosen = no_choice();
  std::snprintf(chosen.area[0].code, sizeof chosen.area[0].code, "cn");
  chosen.area[0].selected = 1;
  chosen.area_count = 1;
  list.filters = &chosen;
  list.page_number = 1;
  EXPECT_EQ(0, fetch(movie_data_get_movie_list, list).status);
  EXPECT_EQ(stored_list, store->movie_list);
  // The filters must go back together with the list. Had the refused choice stayed beside the old
  // list, a later request for "cn" would match and get the wrong titles.
  EXPECT_EQ(0, std::memcmp(&none, store->movie_list_filters, sizeof none));
  EXPECT_EQ(1u, requests().size());
  answer = 0;
  detail.movie_id = 1001;
  EXPECT_EQ(0, fetch(movie_data_get_movie_detail, detail).status);
  EXPECT_TRUE(requests().empty()) << "the kept detail answers";
}

// A stored answer is reused only for the same user and movie, and only once its pay type is 0.
// While it is 1, each call asks the server again, so a payment is noticed.
TEST_F(CatalogueLayer, PayInformationIsFetchedWhileThereIsSomethingToPay) {
  movie_data_request r = req();
  r.movie_id = 1004;
  r.user_id = 42;
  Delivery d = fetch(movie_data_get_movie_pay_info, r, on_pay);
  EXPECT_EQ(0, d.status);
  // For pay deliveries, the episode_index field carries the pay type.
  EXPECT_EQ(1, d.episode_index) << "pay type 1";
  EXPECT_EQ("测试付费信息", d.text);
  d = fetch(movie_data_get_movie_pay_info, r, on_pay);
  EXPECT_EQ(0, d.episode_index) << "fetched again: paid now";
  EXPECT_EQ(2u, requests().size());
  // The second answer was type 0, so this third call is met from the store, although the request
  // does not set the use-cache flag.
  d = fetch(movie_data_get_movie_pay_info, r, on_pay);
  EXPECT_EQ(0, d.status);
  EXPECT_EQ(1004u, d.movie_id);
  EXPECT_EQ("测试付费信息", d.text);
  EXPECT_TRUE(requests().empty()) << "answered from the store";
  r.user_id = 43;
  fetch(movie_data_get_movie_pay_info, r, on_pay);
  EXPECT_EQ(1u, requests().size()) << "another user";
}

// A title poster on disk is final and is used without asking. A big poster is checked with the
// server each time, and its file serves as the fallback when that fails.
TEST_F(CatalogueLayer, PostersKeepTitleImagesReplaceBigOnesAndFallBack) {
  load_frames();
  requests();
  movie_data_request r = req();
  r.movie_id = 1002;  // in the home page's recommend section: its title poster
  Delivery d = fetch(movie_data_get_movie_poster, r, on_poster);
  EXPECT_EQ(0, d.status);
  const std::string title = tmp() + "movie/1002/pic/poster.jpg";
  EXPECT_EQ(title, d.text);
  EXPECT_EQ(slurp(cat_->root() + "/img/p/1002.jpg"), slurp(title));
  EXPECT_EQ((Lines{"200 /img/p/1002.jpg"}), requests());
  d = fetch(movie_data_get_movie_poster, r, on_poster);
  EXPECT_EQ(title, d.text);
  EXPECT_TRUE(requests().empty()) << "a title poster on disk is used as it is";

  r.movie_id = 1001;
  r.kind = MOVIE_DATA_POSTER_BIG;
  const std::string big = tmp() + "big_poster/1001.jpg";
  d = fetch(movie_data_get_movie_poster, r, on_poster);
  EXPECT_EQ(big, d.text);
  const std::string served = slurp(cat_->root() + "/img/big/1001.jpg");
  EXPECT_EQ(served, slurp(big));
  EXPECT_TRUE(exists(big + ".modify.dat"));
  // A big poster is fetched again (conditionally) and replaces the file.
  { std::ofstream(big, std::ios::trunc) << "old"; }
  // Without its stamp the next fetch is unconditional and brings the whole image. With it, the
  // server could answer 304 and the file would keep the text "old".
  last_modify_delete_modify_time("tmp/big_poster/1001.jpg");
  d = fetch(movie_data_get_movie_poster, r, on_poster);
  EXPECT_EQ(0, d.status);
  EXPECT_EQ(served, slurp(big));
  d = fetch(movie_data_get_movie_poster, r, on_poster);
  EXPECT_EQ(0, d.status);
  EXPECT_EQ(big, d.text);
  Lines lines = requests();
  // Three transfers for the big poster: the first download, the full one after the stamp was
  // removed, and the conditional one answered with 304.
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("304", lines[2].substr(0, 3));
  // A failed fetch answers with the older image; without one, status 3.
  const std::string source = cat_->root() + "/img/big/1001.jpg";
  // Moving the image away makes the server fail for this address while the local copy is still
  // there. The answer is then status 0 with the old path, and status 3 once that copy is deleted
  // too.
  ASSERT_EQ(0, ::rename(source.c_str(), (source + ".away").c_str()));
  last_modify_delete_modify_time("tmp/big_poster/1001.jpg");
  d = fetch(movie_data_get_movie_poster, r, on_poster);
  EXPECT_EQ(0, d.status);
  EXPECT_EQ(big, d.text);
  ::unlink(big.c_str());
  d = fetch(movie_data_get_movie_poster, r, on_poster);
  EXPECT_EQ(3, d.status);
  // Puts the image back, so that the catalogue directory is whole again when the test ends.
  ASSERT_EQ(0, ::rename((source + ".away").c_str(), source.c_str()));
  EXPECT_FALSE(exists(big + ".tmp"));
  // A title nothing stored knows has no poster address.
  r.movie_id = 4242;
  r.kind = MOVIE_DATA_POSTER_TITLE;
  EXPECT_EQ(1, movie_data_get_movie_poster(&r, on_poster));
  r.movie_id = 1001;
  // Neither the title kind nor the big one, so it is refused at once even though the title is
  // known.
  r.kind = 2;
  EXPECT_EQ(1, movie_data_get_movie_poster(&r, on_poster));
}

TEST_F(CatalogueLayer, PosterAddressFollowsTheLookupOrder) {
  load_frames();
  requests();
  // The stored detail wins over the home page.
  movie_data_request r = req();
  r.movie_id = 1001;
  r.source = 3;
  ASSERT_EQ(0, fetch(movie_data_get_movie_detail, r).status);
  r.episode_index = -1;
  // The episode image's address comes from the stored episode list, so both the detail and its
  // list have to be in the store before the poster is asked for.
  ASSERT_EQ(0, fetch(movie_data_get_movie_episode_list, r).status);
  requests();
  r = req();
  r.movie_id = 1001;
  ASSERT_EQ(0, fetch(movie_data_get_movie_poster, r, on_poster).status);
  // The same request now means another image: the index left by req() gives the title poster,
  // while 0 is a real episode with its own address and its own file, episode/0.jpg.
  r.episode_index = 0;
  const Delivery e = fetch(movie_data_get_movie_poster, r, on_poster);
  EXPECT_EQ(tmp() + "movie/1001/episode/0.jpg", e.text);
  EXPECT_EQ((Lines{"200 /img/p/1001.jpg", "200 /img/e/1001_0.jpg"}), requests());
  r.episode_index = 3;  // not in the list of a one-episode title
  EXPECT_EQ(1, movie_data_get_movie_poster(&r, on_poster));
}

// An episode in the stored list of the same title is answered without a transfer. Otherwise a
// chain fetches the detail first and then the page that holds the index.
TEST_F(CatalogueLayer, EpisodeDetailFromTheStoreAndThroughTheChain) {
  load_frames();
  requests();
  // Through the chain: detail from the movie-location service, then the list.
  movie_data_request r = req();
  r.movie_id = 1003;
  r.episode_index = -1;
  Delivery d = fetch(movie_data_get_episode_detail, r, on_detail);
  EXPECT_EQ(0, d.status);
  EXPECT_EQ(1003u, d.movie_id);
  // Asked for with -1, the chain answers with the title's first episode and gives its real index.
  EXPECT_EQ(0, d.episode_index);
  // A delivery at the end of the chain carries no request, while one from the store does (see
  // index 7 below). A callback must therefore be ready for either.
  EXPECT_FALSE(d.has_request);
  EXPECT_EQ(r.page, d.page);
  const std::string q = suffix();
  EXPECT_EQ((Lines{"200 /mid_location?mid=1003&ver=3&qf=nb" + q + "&qf=mb", "200 /movie/1003/episodes_1.cxml" + q}),
            requests());
  // From the store: no transfer.
  r.episode_index = 7;
  // The chain above stored page 1, which holds the indexes 0 to 19, so 7 is found there.
  d = fetch(movie_data_get_episode_detail, r, on_detail);
  EXPECT_EQ(0, d.status);
  EXPECT_EQ(7, d.episode_index);
  EXPECT_TRUE(d.has_request);
  EXPECT_TRUE(requests().empty());
  // An index inside the stored list's range (0 to 30) that its page lacks:
  // the page that holds it is fetched.
  r.episode_index = 25;
  d = fetch(movie_data_get_episode_detail, r, on_detail);
  EXPECT_EQ(25, d.episode_index);
  // 25 / 20 + 1 = 2, so page 2 is fetched. The chain starts from the beginning and asks for the
  // detail again, although the title has not changed.
  EXPECT_EQ((Lines{"200 /mid_location?mid=1003&ver=3&qf=nb" + q + "&qf=mb", "200 /movie/1003/episodes_2.cxml" + q}),
            requests());
  // Another title's detail (a detail page opened next) over that stored
  // list: the list is not the title's, so the chain fetches the title's own.
  movie_data_request other = req();
  other.movie_id = 1001;
  other.source = 2;
  ASSERT_EQ(0, fetch(movie_data_get_movie_detail, other).status);
  requests();
  r.movie_id = 1001;
  // Index 0 also exists in the stored list of 1003. A lookup by index alone would return that
  // title's episode under the name of 1001.
  r.episode_index = 0;
  d = fetch(movie_data_get_episode_detail, r, on_detail);
  EXPECT_EQ(0, d.status);
  EXPECT_EQ(1001u, d.movie_id);
  EXPECT_EQ((Lines{"200 /mid_location?mid=1001&ver=3&qf=nb" + q + "&qf=mb", "200 /movie/1001/episodes_1.cxml" + q}),
            requests());
  // A title with one episode: a missing index gives the first.
  // Its list covers 0..1 (start + total count): index 1 is looked for and
  // missing, so the first episode answers.
  r.episode_index = 1;
  d = fetch(movie_data_get_episode_detail, r, on_detail);
  EXPECT_EQ(0, d.status);
  EXPECT_EQ(0, d.episode_index);
  // A title the movie-location service does not know.
  r.movie_id = 9999;
  d = fetch(movie_data_get_episode_detail, r, on_detail);
  EXPECT_EQ(8, d.status);
  EXPECT_FALSE(d.has_result);
}

TEST_F(CatalogueLayer, EpisodeChainWhoseSecondStepCannotStartGives999) {
  // A detail whose episode-list address is not plain http.
  const std::string dir = cat_->root() + "/movie/2001";
  ::mkdir(dir.c_str(), 0755);
  // Two episodes make the chain use the multi_episode_url, and its https scheme is refused. The
  // first step can thus succeed while the second has no address to start with.
  std::ofstream(dir + "/detail.cxml")
      << "<page movie_id=\"2001\"><title>x</title><episode_count>2</episode_count>"
         "<multi_episode_url>https://127.0.0.1/e_</multi_episode_url></page>";
  movie_data_request r = req();
  r.movie_id = 2001;
  r.episode_index = 0;
  const Delivery d = fetch(movie_data_get_episode_detail, r, on_detail);
  // The call had already returned when the second step was refused, so the failure can only reach
  // the caller as a delivered status.
  EXPECT_EQ(999, d.status);
  EXPECT_EQ(nullptr, movie_data_get_store()->detail) << "the chain's detail was not taken";
}

// Names from documents that would leave the temporary directory.
TEST_F(CatalogueLayer, UnsafeTabValuesAreRefused) {
  const std::string dir = cat_->root() + "/evil/xml_mobile";
  ASSERT_EQ(0, kx_mkdir(dir.c_str()));
  std::string tabs;
  // Index 0 is the home page, 1 and 2 hold values with a path separator, and 3 is a harmless value
  // that shows the other tabs still work.
  const char* values[] = {"home", "../x", "a/b", "ok"};
  for (const char* v : values) {
    tabs += std::string("<tab_info tab_type=\"1\" value=\"") + v + "\"><title>t</title><page_url>" + base() +
            "/xml_mobile/query_result_page_frame_movie.cxml</page_url></tab_info>";
  }
  std::ofstream(dir + "/main_frame.cxml") << "<main_frame><tabs>" + tabs + "</tabs></main_frame>";
  set_base(base() + "/evil");
  // The main frame is accepted as a whole. A bad value is refused only when its tab is asked for,
  // because that is when it would become part of a file name.
  ASSERT_EQ(0, fetch(movie_data_get_main_frame, req()).status);
  requests();
  movie_data_request r = req();
  for (uint32_t tab : {1u, 2u}) {
    r.tab_index = tab;
    EXPECT_EQ(1, movie_data_get_query_result_page_frame(&r, on_document)) << values[tab];
  }
  r.tab_index = 3;
  EXPECT_EQ(0, fetch(movie_data_get_query_result_page_frame, r).status);
  EXPECT_EQ(1u, requests().size());
  EXPECT_FALSE(exists(tmp() + "../x.cxml"));
  EXPECT_TRUE(exists(tmp() + "query_result_page_frame_ok.cxml"));
}

// Everything is planted before load_frames, because loading the frames is what sets off the
// clean-up. The home page decides which numbered posters stay.
TEST_F(CatalogueLayer, BigPosterCleanUpStaysInItsDirectory) {
  const std::string dir = tmp() + "big_poster/";
  ASSERT_EQ(0, kx_mkdir(dir.c_str()));
  kxtest::TempDir outside;
  const std::string keep = outside.path() + "/1999.jpg";
  std::ofstream(keep) << "outside";
  ASSERT_EQ(0, ::mkdir((outside.path() + "/sub").c_str(), 0755));
  std::ofstream(outside.path() + "/sub/f") << "outside";
  // A link with a poster's name that is not on the home page. It has to be removed as a link,
  // leaving the file it points to untouched.
  ASSERT_EQ(0, ::symlink(keep.c_str(), (dir + "1998.jpg").c_str()));
  ASSERT_EQ(0, ::symlink((outside.path() + "/sub").c_str(), (dir + "linked").c_str()));
  // A real subdirectory goes with its contents even though its name is no poster name, whereas the
  // link to a directory stays.
  ASSERT_EQ(0, ::mkdir((dir + "old").c_str(), 0755));
  std::ofstream(dir + "old/x") << "x";
  std::ofstream(dir + "1001.jpg") << "wanted";   // on the home page
  std::ofstream(dir + "1005.jpg") << "stale";    // not on it
  std::ofstream(dir + "readme") << "no dot";     // not a poster name
  std::ofstream(dir + "abc.jpg") << "not a number";
  load_frames();
  EXPECT_TRUE(exists(dir + "1001.jpg"));
  EXPECT_FALSE(exists(dir + "1005.jpg"));
  EXPECT_FALSE(exists(dir + "1998.jpg")) << "the link itself goes";
  EXPECT_TRUE(exists(dir + "linked")) << "not a poster name; never followed";
  EXPECT_FALSE(exists(dir + "old"));
  EXPECT_TRUE(exists(dir + "readme"));
  EXPECT_TRUE(exists(dir + "abc.jpg"));
  // The contents are compared, not just the existence, so a target that had been emptied through a
  // link would be noticed as well.
  EXPECT_EQ("outside", slurp(keep));
  EXPECT_EQ("outside", slurp(outside.path() + "/sub/f"));
}

TEST_F(CatalogueLayer, WebLinkDetailIsRemembered) {
  const std::string url = base() + "/movie/1005/detail.cxml";
  ASSERT_EQ(0, movie_data_set_ranking_movie_info(1005, url.c_str(), uint32_t(url.size())));
  // The call reports success but keeps the first address; the request line checked below still
  // asks for the one set before.
  EXPECT_EQ(0, movie_data_set_ranking_movie_info(1005, "http://else/", 12)) << "same id: nothing changes";
  movie_data_request r = req();
  r.movie_id = 1005;
  r.source = 5;
  ASSERT_EQ(0, fetch(movie_data_get_movie_detail, r).status);
  EXPECT_EQ((Lines{"200 /movie/1005/detail.cxml" + suffix() + "&qf=mb"}), requests());
  // Only the remembered id has an address for this source, so another title is refused without a
  // transfer.
  r.movie_id = 1006;
  EXPECT_EQ(1, movie_data_get_movie_detail(&r, on_document));
}

// Requests still in flight when the layer stops are dropped when they
// complete; nothing is delivered and nothing leaks.
TEST_F(CatalogueLayer, RequestsInFlightAtUninitAreDropped) {
  // The server holds its answer back, so that the layer can be stopped while the transfer is still
  // running.
  set_base(base() + "/fault/sleep-300");
  const movie_data_request r = req();
  ASSERT_EQ(0, movie_data_get_main_frame(&r, on_document));
  // Confirms that the request is really under way; had it finished already, the test would prove
  // nothing about dropping it.
  EXPECT_EQ(1, app_work_outstanding());
  movie_data_uninit();
  // The work is not cut off by the stop; it runs to its end, and only then can its result be
  // dropped. The extra turns of the loop afterwards would bring out a late delivery.
  EXPECT_TRUE(pump_until([] { return app_work_outstanding() == 0; }));
  for (int i = 0; i < 20; ++i) loop().run_once(1);
  EXPECT_TRUE(got.empty());
  // Starts the layer again, so that it is running when the test ends, as it was at the beginning.
  ASSERT_EQ(0, movie_data_init());
}

}  // namespace
}  // namespace apptest
