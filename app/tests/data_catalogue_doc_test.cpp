// The reader of catalogue documents: one fixture per document kind checked
// field by field, then the rules that make a document fail or bend.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/data/movie_data.h"
#include "app/data/movie_data_movie_info.h"
#include "app/data/movie_data_xml.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/catalogue.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Parses catalogue documents into result records and checks them field by field, then checks the
// rules for cut, missing, misplaced and refused content. load_file hands the reader a type number,
// a result and a path, while load_text writes its XML to a temporary file first. items() turns a
// result's list into a vector of pointers that still belong to the result, so a test reads them
// before it calls the matching clean function. Paths start at the source root, so the working
// directory does not matter.
std::string fixture(const std::string& name) {
  return std::string(KX_SOURCE_ROOT) + "/app/tests/data/catalogue/" + name;
}

// A null string is turned into "", so a comparison with "" holds both for a field that was never
// set and for one set to nothing.
std::string text(const vstring& s) {
  const char* c = vstring_cstr(&s);
  return c ? c : "";
}

// The list hands out untyped pointers and the cast is not checked, so T has to be the element type
// of that list. The vector owns nothing: cleaning the result leaves its pointers dangling.
template <class T>
std::vector<T*> items(const tagLIST& list) {
  std::vector<T*> out;
  movie_data_list_each(&list, [&](void* e) { out.push_back(static_cast<T*>(e)); });
  return out;
}

// The reader takes the display scale from a plain function pointer, which cannot carry state, so
// the value sits in a global. SetUp puts it back to 2 because one test changes it.
int g_scale = 2;
int scale() { return g_scale; }

class CatalogueDoc : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    g_scale = 2;
    movie_data_xml_set_scale_source_for_test(scale);
  }
  void TearDown() override {
    movie_data_xml_set_scale_source_for_test(nullptr);
    RuntimeTest::TearDown();
  }
  int load_file(uint32_t type, void* result, const std::string& path) {
    // Apart from the result pointer, the parameter block stays zeroed.
    movie_data_callback_param param{};
    param.result = result;
    return movie_data_xml_load_data_from_xml(type, &param, path.c_str());
  }
  // Parses a document given as text.
  int load_text(uint32_t type, void* result, const std::string& xml) {
    const std::string path = dir_.file("doc.cxml");
    // The temporary stream closes at the end of the statement, so the reader finds the whole text.
    // Each call overwrites the same file, which lets the tests load in a loop.
    std::ofstream(path, std::ios::binary) << xml;
    return load_file(type, result, path);
  }
  kxtest::TempDir dir_;
};

TEST_F(CatalogueDoc, MainFrameTabs) {
  tagLIST tabs{};
  ASSERT_EQ(0, load_file(0, &tabs, fixture("main_frame.cxml")));
  auto t = items<movie_data_main_frame_tab>(tabs);
  ASSERT_EQ(3u, t.size());
  EXPECT_EQ(0u, t[0]->index);
  EXPECT_EQ(0u, t[0]->tab_type);
  EXPECT_EQ(1u, t[0]->selected);
  EXPECT_EQ("首页", text(t[0]->title));
  EXPECT_EQ("http://h/xml_mobile/home_page_frame.cxml", text(t[0]->page_url));
  EXPECT_EQ("home", text(t[0]->value));
  EXPECT_EQ(1u, t[1]->index);
  EXPECT_EQ(1u, t[1]->tab_type);
  EXPECT_EQ(0u, t[1]->selected);
  EXPECT_EQ("电影", text(t[1]->title));  // trimmed
  EXPECT_EQ("movie", text(t[1]->value));
  EXPECT_EQ(2u, t[2]->index);
  EXPECT_EQ(4u, t[2]->tab_type);
  EXPECT_EQ(0u, t[2]->selected);  // an empty value is not selected
  movie_data_main_frame_tab_list_clean(&tabs);
}

TEST_F(CatalogueDoc, ChannelFrameFilters) {
  movie_data_query_result_page_frame f{};
  ASSERT_EQ(0, load_file(2, &f, fixture("query_result_page_frame_movie.cxml")));
  const category_filters& c = f.filters;
  ASSERT_EQ(2u, c.order_count);
  EXPECT_STREQ("h", c.order[0].code);
  EXPECT_STREQ("最热", c.order[0].label);
  EXPECT_EQ(1u, c.order[0].selected);
  EXPECT_STREQ("n", c.order[1].code);
  EXPECT_EQ(0u, c.order[1].selected);
  ASSERT_EQ(2u, c.type_count);
  EXPECT_STREQ("act", c.type[1].code);
  EXPECT_STREQ("动作", c.type[1].label);
  ASSERT_EQ(3u, c.time_count);
  EXPECT_EQ(1u, c.time[0].selected);  // selected="0" is still a value
  EXPECT_STREQ("2011", c.time[2].label);
  ASSERT_EQ(1u, c.area_count);
  EXPECT_STREQ("cn", c.area[0].code);
  EXPECT_STREQ("内地", c.area[0].label);
  EXPECT_EQ("http://h/list/movie_list_", text(f.url_query));
  movie_data_query_result_page_frame_clean(&f);
}

// Filters are told apart by position alone: the first goes to type, the second to time, the third
// and all later ones to area. With 25 entries offered in each, the counts 20, 16 and 8 are what
// the arrays hold, and order keeps 4 of its 6.
TEST_F(CatalogueDoc, ChannelFrameListsStayWithinTheirArrays) {
  std::string xml = "<page><order>";
  for (int i = 0; i < 6; ++i) xml += "<field value=\"o" + std::to_string(i) + "\" text=\"t\"/>";
  xml += "</order>";
  // A fourth and fifth filter go to the area list, which holds 8.
  for (int k = 0; k < 5; ++k) {
    xml += "<filter>";
    for (int i = 0; i < 25; ++i)
      xml += "<field value=\"f" + std::to_string(k) + "_" + std::to_string(i) + "\"><text>x</text></field>";
    xml += "</filter>";
  }
  xml += "</page>";
  movie_data_query_result_page_frame f{};
  ASSERT_EQ(0, load_text(2, &f, xml));
  EXPECT_EQ(4u, f.filters.order_count);
  EXPECT_STREQ("o3", f.filters.order[3].code);
  EXPECT_EQ(20u, f.filters.type_count);
  EXPECT_EQ(16u, f.filters.time_count);
  EXPECT_EQ(8u, f.filters.area_count);
  // The eighth entry of the third filter is still in the last place, so the fourth and fifth found
  // the list full and overwrote nothing.
  EXPECT_STREQ("f2_7", f.filters.area[7].code);
  movie_data_query_result_page_frame_clean(&f);

  // The fourth filter fills the area list when the third left room.
  movie_data_query_result_page_frame g{};
  // Empty filters still take up a position. The two at the front stand for type and time, so "a"
  // lands in area and "b" joins it there.
  ASSERT_EQ(0, load_text(2, &g,
                         "<page><filter/><filter/><filter><field value=\"a\"/></filter>"
                         "<filter><field value=\"b\"/></filter></page>"));
  ASSERT_EQ(2u, g.filters.area_count);
  EXPECT_STREQ("b", g.filters.area[1].code);
  movie_data_query_result_page_frame_clean(&g);
}

// A code may have 15 bytes. The ones with 16 and 17 characters drop their whole entry, since a
// shortened code would be a different code. Labels are only shown, so they are cut: six characters
// of 3 bytes make 18, and five of them fit into 15.
TEST_F(CatalogueDoc, LongFilterCodesDropTheirEntryLongLabelsAreCut) {
  movie_data_query_result_page_frame f{};
  ASSERT_EQ(0, load_text(2, &f,
                         "<page><order><field value=\"0123456789abcdef\" text=\"x\"/>"
                         "<field value=\"ok\" text=\"一二三四五六\"/></order>"
                         "<filter><field value=\"0123456789abcdefg\"><text>long</text></field>"
                         "<field value=\"0123456789abcde\"><text>甲乙丙丁戊己</text></field></filter></page>"));
  ASSERT_EQ(1u, f.filters.order_count);
  EXPECT_STREQ("ok", f.filters.order[0].code);
  EXPECT_STREQ("一二三四五", f.filters.order[0].label);  // 15 bytes, whole characters
  ASSERT_EQ(1u, f.filters.type_count);
  EXPECT_STREQ("0123456789abcde", f.filters.type[0].code);
  EXPECT_STREQ("甲乙丙丁戊", f.filters.type[0].label);
  // The dropped entry leaves no trace: the kept one moved up to index 0 and the next place is
  // still empty.
  EXPECT_EQ(0, f.filters.type[1].code[0]);
  movie_data_query_result_page_frame_clean(&f);
}

// One page fills three lists: big posters, sections and the ranking. Each section has a movie list
// of its own, while the ranking's address and two titles belong to the page. The single clean call
// at the end has to cover the nested lists as well.
TEST_F(CatalogueDoc, HomePage) {
  movie_data_home_page_frame h{};
  ASSERT_EQ(0, load_file(1, &h, fixture("home_page_frame.cxml")));
  auto bp = items<movie_data_big_poster_info>(h.big_posters);
  ASSERT_EQ(1u, bp.size());
  EXPECT_EQ(1001u, bp[0]->movie_id);
  EXPECT_EQ(2u, bp[0]->movie_type);
  EXPECT_EQ("Big One", text(bp[0]->title));
  EXPECT_EQ("S1", text(bp[0]->short_intro));
  EXPECT_EQ("http://h/movie/1001/detail.cxml", text(bp[0]->url_movie_detail));
  EXPECT_EQ("http://h/img/big/1001.jpg", text(bp[0]->url_big_poster));
  EXPECT_EQ("http://h/img/p/1001.jpg", text(bp[0]->url_movie_poster));

  auto sec = items<movie_data_recommend_info>(h.sections);
  ASSERT_EQ(2u, sec.size());
  EXPECT_EQ(1u, sec[0]->index);
  EXPECT_EQ(0u, sec[0]->action);
  EXPECT_EQ(3u, sec[0]->selected);
  EXPECT_EQ("热播", text(sec[0]->recommend_title));
  auto m = items<movie_data_recommend_movie_info>(sec[0]->movies);
  ASSERT_EQ(2u, m.size());
  EXPECT_EQ(1002u, m[0]->movie_id);
  EXPECT_EQ(1u, m[0]->movie_type);
  EXPECT_EQ(1u, m[0]->pay_type);
  EXPECT_EQ("Two", text(m[0]->title));
  EXPECT_EQ("I2", text(m[0]->single_intro));
  EXPECT_EQ("http://h/movie/1002/detail.cxml", text(m[0]->url_movie_detail));
  EXPECT_EQ("8.5", text(m[0]->score));
  EXPECT_EQ("高清", text(m[0]->version));
  EXPECT_EQ("http://h/img/p/1002.jpg", text(m[0]->url_poster));
  EXPECT_EQ(1003u, m[1]->movie_id);
  EXPECT_EQ(2u, sec[1]->index);
  // A section without an address, like the first one, keeps action 0.
  EXPECT_EQ(1u, sec[1]->action);  // from its url
  EXPECT_EQ("theatre text", text(sec[1]->special_theater));
  EXPECT_EQ("Topics", text(sec[1]->en_title));  // the url came later
  EXPECT_EQ("专题", text(sec[1]->ch_title));
  EXPECT_EQ("http://h/web/topic.html", text(sec[1]->url));

  EXPECT_EQ("http://h/web/rank.html", text(h.ranking_url));
  EXPECT_EQ("Top", text(h.ranking_en_title));
  EXPECT_EQ("排行榜", text(h.ranking_ch_title));
  auto rk = items<movie_data_ranking_movie_info>(h.ranking);
  ASSERT_EQ(2u, rk.size());
  EXPECT_EQ(1004u, rk[0]->movie_id);
  EXPECT_EQ(1u, rk[0]->rank);
  EXPECT_EQ("Four", text(rk[0]->title));
  EXPECT_EQ("http://h/movie/1004/detail.cxml", text(rk[0]->url_movie_detail));
  EXPECT_EQ("http://h/img/p/1004.jpg", text(rk[0]->url_movie_poster));
  EXPECT_EQ(2u, rk[1]->rank);
  movie_data_home_page_frame_clean(&h);
}

TEST_F(CatalogueDoc, MovieList) {
  movie_data_movie_list l{};
  ASSERT_EQ(0, load_file(3, &l, fixture("movie_list_all_all_all_movie_h.cxml")));
  EXPECT_EQ(40u, l.total_count);
  EXPECT_EQ(10u, l.start_index);
  // Start 10 plus the 2 returned entries gives 12. The page numbers agree with a page size of 2:
  // 40 / 2 = 20 pages, and entry 10 lies on page 10 / 2 + 1 = 6.
  EXPECT_EQ(12u, l.end_index);  // return_count came before start_index
  EXPECT_EQ(20u, l.total_page);
  EXPECT_EQ(6u, l.current_page);
  EXPECT_EQ("http://h/list/next.cxml", text(l.url_next_movie_list));
  EXPECT_EQ("http://h/list/prior.cxml", text(l.url_prior_movie_list));
  auto m = items<movie_data_movie_info>(l.movies);
  ASSERT_EQ(2u, m.size());
  const movie_data_movie_info& a = *m[0];
  EXPECT_EQ(2001u, a.movie_id);
  EXPECT_EQ(1u, a.movie_type);
  EXPECT_EQ(1u, a.is_finished);
  EXPECT_EQ(0u, a.pay_type);
  EXPECT_EQ("更新至5集", text(a.update_info));
  EXPECT_EQ("HD", text(a.version_info));
  EXPECT_EQ("Alpha", text(a.title));
  EXPECT_EQ("one line", text(a.single_intro));
  EXPECT_EQ("http://h/p/2001.jpg", text(a.url_poster));
  EXPECT_EQ("http://h/movie/2001/detail.cxml", text(a.url_movie_detail));
  EXPECT_EQ("http://h/c/2001_", text(a.url_comment));
  EXPECT_EQ("Dee", text(a.director));
  EXPECT_EQ("Art", text(a.artist));
  EXPECT_EQ(2011u, a.year);
  EXPECT_EQ("美国", text(a.area));
  EXPECT_EQ("95", text(a.play_time));
  EXPECT_EQ("短的介绍", text(a.intro));
  EXPECT_EQ(2001u, a.intro_movie_id);
  // Counted in bytes, not characters: the four characters of the intro take 3 bytes each.
  EXPECT_EQ(12u, a.short_intro_len);
  EXPECT_EQ("7.2", text(a.score));
  EXPECT_EQ("8.0", text(m[1]->score));
  movie_data_movie_list_clean(&l);
}

// These lists have no fixed size, unlike the filter arrays. The last id being 5999 shows that the
// end of the document was reached and that order was kept.
TEST_F(CatalogueDoc, LongListsReadWhole) {
  std::string xml = "<movie_list>";
  for (int i = 0; i < 6000; ++i) xml += "<movie_info movie_id=\"" + std::to_string(i) + "\"><title>t</title></movie_info>";
  xml += "</movie_list>";
  movie_data_movie_list l{};
  ASSERT_EQ(0, load_text(3, &l, xml));
  auto m = items<movie_data_movie_info>(l.movies);
  ASSERT_EQ(6000u, m.size());
  EXPECT_EQ(5999u, m.back()->movie_id);
  movie_data_movie_list_clean(&l);
}

TEST_F(CatalogueDoc, TitleDetail) {
  movie_data_movie_info d{};
  ASSERT_EQ(0, load_file(4, &d, fixture("detail.cxml")));
  EXPECT_EQ(1001u, d.movie_id);
  EXPECT_EQ(2u, d.movie_type);
  EXPECT_EQ(1u, d.display_type);
  EXPECT_EQ(0u, d.is_finished);
  EXPECT_EQ(12u, d.episode_count);
  EXPECT_EQ("Big One", text(d.title));
  EXPECT_EQ("v", text(d.version_info));
  EXPECT_EQ("u", text(d.update_info));
  EXPECT_EQ("d", text(d.director));
  EXPECT_EQ("a", text(d.artist));
  EXPECT_EQ(2010u, d.year);
  EXPECT_EQ("香港", text(d.area));
  EXPECT_EQ(1u, d.pay_type);
  EXPECT_EQ(1u, d.can_be_downloaded);
  EXPECT_EQ("http://h/c/1001_", text(d.url_comment));
  EXPECT_EQ("http://h/p/1001.jpg", text(d.url_poster));
  EXPECT_EQ("http://h/e/1001_", text(d.multi_episode_url));
  EXPECT_EQ("http://h/r/1001", text(d.related_movie_url));
  EXPECT_EQ("动作 喜剧", text(d.tags));
  EXPECT_EQ("一二三四五六七八九十", text(d.intro));
  EXPECT_EQ(1001u, d.intro_movie_id);
  // The intro has ten characters, 30 bytes in all, so the short form ends after 12 of them on a
  // character boundary.
  EXPECT_EQ(12u, d.short_intro_len);  // four CJK characters
  EXPECT_EQ("0.5", text(d.score));
  EXPECT_EQ(20u, d.per_return_count);

  // Copies are deep and leave the intro's movie id at 0.
  movie_data_movie_info copy{};
  ASSERT_EQ(0, movie_data_movie_info_copy(&copy, &d));
  EXPECT_EQ(0u, copy.intro_movie_id);
  EXPECT_EQ(1001u, copy.movie_id);
  EXPECT_EQ("一二三四五六七八九十", text(copy.intro));
  EXPECT_NE(copy.intro.data, d.intro.data);
  // The source is cleaned before the copy is read again, so a string shared between the two would
  // show up in the next check.
  movie_data_movie_info_clean(&d);
  EXPECT_EQ("Big One", text(copy.title));
  movie_data_movie_info_clean(&copy);
}

// The document gives the length in characters and the record holds it in bytes. Two of the Chinese
// characters make 6, and "a" with one of them makes 1 + 3 = 4. A length beyond the text is held to
// its end, so 60 becomes 6, and a negative one becomes 0.
TEST_F(CatalogueDoc, ShortIntroLength) {
  struct Case {
    const char* intro;
    const char* len;
    uint32_t expected;
  } cases[] = {
      {"abcdef", "3", 3}, {"abcdef", "6", 6}, {"abcdef", "60", 6}, {"中文字幕", "2", 6},
      {"a中b", "2", 4},   {"ab", "-1", 0},
  };
  for (const auto& c : cases) {
    movie_data_movie_info d{};
    ASSERT_EQ(0, load_text(4, &d, std::string("<page><intro>") + c.intro + "</intro><short_intro_len>" + c.len +
                                      "</short_intro_len></page>"));
    EXPECT_EQ(c.expected, d.short_intro_len) << c.intro << " " << c.len;
    movie_data_movie_info_clean(&d);
  }
  // A lead byte that claims more than the text holds stops at its end.
  EXPECT_EQ(2u, _movie_data_xml_strlen_sub_utf8_str("a\xE4", 5));
  EXPECT_EQ(0u, _movie_data_xml_strlen_sub_utf8_str("", 3));
}

TEST_F(CatalogueDoc, EpisodeListWithParts) {
  movie_data_movie_episode_list l{};
  ASSERT_EQ(0, load_file(5, &l, fixture("episode_list.cxml")));
  EXPECT_EQ(1001u, l.movie_id);
  EXPECT_EQ(12u, l.total_count);
  EXPECT_EQ(10u, l.start_index);
  // Unlike the movie list, which adds the number of returned entries, this adds the total: 10 + 12
  // = 22, although just 2 episodes came.
  EXPECT_EQ(22u, l.end_index);  // start + total count, total_count read after start_index
  EXPECT_EQ(2u, l.return_count);
  auto e = items<movie_data_movie_episode_info>(l.episodes);
  ASSERT_EQ(2u, e.size());
  EXPECT_EQ(1001u, e[0]->movie_id);
  EXPECT_EQ(10u, e[0]->episode_index);
  EXPECT_EQ("E10", text(e[0]->episode_title));
  EXPECT_EQ("s10", text(e[0]->short_intro));
  EXPECT_EQ("2012-01-01", text(e[0]->date));
  EXPECT_EQ(90u, e[0]->trailertime);
  EXPECT_EQ("http://h/ep/10.jpg", text(e[0]->url_episode_poster));
  auto parts = items<movie_data_movie_part_info>(e[0]->parts);
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(1001u, parts[0]->movie_id);
  EXPECT_EQ(10u, parts[0]->episode_index);
  EXPECT_EQ(0u, parts[0]->part_index);
  EXPECT_STREQ("http://h/m/10_0_1.mp4", movie_data_movie_part_info_get_play_url(parts[0], 1));
  EXPECT_STREQ("http://h/d/10_0_1.mp4", movie_data_movie_part_info_get_download_url(parts[0], 1));
  EXPECT_STREQ("http://h/m/10_0_2.mp4", movie_data_movie_part_info_get_play_url(parts[0], 2));
  EXPECT_STREQ("http://h/d/10_0_2.mp4", movie_data_movie_part_info_get_download_url(parts[0], 2));
  // The lookup goes by display level. A level the part does not have gives null, and so does a
  // null part, so callers must check before they use the address.
  EXPECT_EQ(nullptr, movie_data_movie_part_info_get_play_url(parts[0], 3));
  EXPECT_EQ(nullptr, movie_data_movie_part_info_get_play_url(nullptr, 1));
  EXPECT_EQ(1u, parts[1]->part_index);
  EXPECT_STREQ("http://h/m/10_1_3.mp4", movie_data_movie_part_info_get_play_url(parts[1], 3));
  // Play and download addresses are independent: this part has a level 3 to play but none to
  // download.
  EXPECT_EQ(nullptr, movie_data_movie_part_info_get_download_url(parts[1], 3));

  movie_data_movie_episode_info copy{};
  ASSERT_EQ(0, movie_data_movie_episode_info_copy(&copy, e[0]));
  // The whole list is cleaned before the copy is looked at. The copy must therefore own its parts
  // and their addresses, not only the episode's own strings.
  movie_data_movie_episode_list_clean(&l);
  auto copied = items<movie_data_movie_part_info>(copy.parts);
  ASSERT_EQ(2u, copied.size());
  EXPECT_STREQ("http://h/d/10_0_2.mp4", movie_data_movie_part_info_get_download_url(copied[0], 2));
  EXPECT_EQ("E10", text(copy.episode_title));
  movie_data_movie_episode_info_clean(&copy);
}

// A level is stored at index level - 1. At scale 1 the reader keeps levels 1 to 3 and ignores the
// fourth, at scale 2 it keeps all four.
TEST_F(CatalogueDoc, LevelEntriesByDisplayScale) {
  const std::string xml =
      "<page movie_id=\"1\"><multi_episodes><episode_info episode_index=\"0\"><part_info part_index=\"0\">"
      "<url_play display_level=\"1\">p1</url_play><url_download display_level=\"1\">d1</url_download>"
      "<url_play display_level=\"2\">p2</url_play><url_download display_level=\"2\">d2</url_download>"
      "<url_play display_level=\"3\">p3</url_play><url_download display_level=\"3\">d3</url_download>"
      "<url_play display_level=\"4\">p4</url_play><url_download display_level=\"4\">d4</url_download>"
      "</part_info></episode_info></multi_episodes></page>";
  for (int s : {1, 2}) {
    // The scale takes effect with the next parse, so changing the global between two loads is
    // enough.
    g_scale = s;
    movie_data_movie_episode_list l{};
    ASSERT_EQ(0, load_text(5, &l, xml));
    auto e = items<movie_data_movie_episode_info>(l.episodes);
    ASSERT_EQ(1u, e.size());
    auto parts = items<movie_data_movie_part_info>(e[0]->parts);
    ASSERT_EQ(1u, parts.size());
    const auto* p = parts[0];
    for (uint32_t level = 1; level <= 3; ++level) {
      EXPECT_EQ(level, p->levels[level - 1].display_level);
      EXPECT_EQ("p" + std::to_string(level), text(p->levels[level - 1].play_url));
      EXPECT_EQ("d" + std::to_string(level), text(p->levels[level - 1].download_url));
    }
    if (s == 1) {
      // The unused place stays zeroed, and that is what makes the lookup for level 4 return null.
      EXPECT_EQ(0u, p->levels[3].display_level);
      EXPECT_EQ(nullptr, movie_data_movie_part_info_get_play_url(p, 4));
      EXPECT_EQ("p3", text(p->levels[2].play_url));  // the fourth level did not overwrite the third
    } else {
      EXPECT_STREQ("p4", movie_data_movie_part_info_get_play_url(p, 4));
      EXPECT_STREQ("d4", movie_data_movie_part_info_get_download_url(p, 4));
    }
    movie_data_movie_episode_list_clean(&l);
  }
}

TEST_F(CatalogueDoc, Reviews) {
  movie_data_movie_comments c{};
  ASSERT_EQ(0, load_file(8, &c, fixture("comments.cxml")));
  EXPECT_EQ(1001u, c.movie_id);
  EXPECT_EQ(30u, c.total_count);
  EXPECT_EQ(0u, c.start_index);
  // Start 0 plus 2 returned reviews. With 2 to a page, 30 reviews make the 15 pages checked below.
  EXPECT_EQ(2u, c.end_index);
  EXPECT_EQ(15u, c.total_page);
  EXPECT_EQ(1u, c.current_page);
  EXPECT_EQ("http://h/rv/prior", text(c.url_prior_movie_reviews));
  EXPECT_EQ("http://h/rv/next", text(c.url_next_movie_reviews));
  auto r = items<movie_data_movie_comment_content>(c.comments);
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(1001u, r[0]->movie_id);
  EXPECT_EQ(0u, r[0]->review_index);
  EXPECT_EQ("Good", text(r[0]->review_title));
  EXPECT_EQ("Liked it", text(r[0]->review_content));
  EXPECT_EQ("amy", text(r[0]->author));
  EXPECT_EQ("2012-02-02", text(r[0]->date));
  EXPECT_EQ(4u, r[0]->star);
  EXPECT_EQ(1u, r[0]->recommend);
  EXPECT_EQ(1u, r[1]->review_index);
  EXPECT_EQ(1u, r[1]->star);

  movie_data_movie_comment_content copy{};
  ASSERT_EQ(0, movie_data_movie_comment_content_copy(&copy, r[0]));
  // Cleaning the source first shows that the copied review has strings of its own.
  movie_data_movie_comments_clean(&c);
  EXPECT_EQ("Liked it", text(copy.review_content));
  EXPECT_EQ(4u, copy.star);
  movie_data_movie_comment_content_clean(&copy);
}

// The result nests three deep: filters hold areas, and areas hold movies. Each level is a list of
// its own, so items() is called again with the element type of that level.
TEST_F(CatalogueDoc, SearchPage) {
  movie_data_search_page_info s{};
  ASSERT_EQ(0, load_file(11, &s, fixture("search_page_info.cxml")));
  EXPECT_EQ("http://h/search?key=", text(s.url_query));
  auto f = items<movie_data_search_filter>(s.filters);
  ASSERT_EQ(2u, f.size());
  EXPECT_EQ("hot", text(f[0]->value));
  EXPECT_EQ(5u, f[0]->total_count);
  EXPECT_EQ(1u, f[0]->start_index);
  EXPECT_EQ(4u, f[0]->end_index);
  EXPECT_EQ(2u, f[0]->total_page);
  EXPECT_EQ("热门", text(f[0]->filter_text));
  auto a = items<movie_data_search_area>(f[0]->areas);
  ASSERT_EQ(2u, a.size());
  EXPECT_EQ("电影", text(a[0]->sec_title));
  auto m = items<movie_data_search_hot_movie>(a[0]->movies);
  ASSERT_EQ(2u, m.size());
  EXPECT_EQ(3001u, m[0]->movie_id);
  EXPECT_EQ(1u, m[0]->movie_type);
  EXPECT_EQ(1u, m[0]->total_episode_num);
  EXPECT_EQ("Gamma", text(m[0]->title));
  EXPECT_EQ("http://h/movie/3001/detail.cxml", text(m[0]->url_movie_detail));
  EXPECT_EQ(24u, m[1]->total_episode_num);
  // An area without movies is kept with an empty list; it is not an error and does not drop the
  // area.
  EXPECT_EQ(0u, movie_data_list_size(&a[1]->movies));
  EXPECT_EQ("最新", text(f[1]->filter_text));
  movie_data_search_page_info_clean(&s);
}

// One document fills two movie lists, each with its own paging numbers. The recommended list
// starts at 5 and holds one movie, so its end is 6, whatever the numbers of the result list are.
TEST_F(CatalogueDoc, SearchResult) {
  movie_data_search_result_movie_list r{};
  ASSERT_EQ(0, load_file(12, &r, fixture("search_page_result.cxml")));
  EXPECT_EQ(2u, r.result.total_count);
  EXPECT_EQ(2u, r.result.end_index);
  auto m = items<movie_data_movie_info>(r.result.movies);
  ASSERT_EQ(2u, m.size());
  EXPECT_EQ(4001u, m[0]->movie_id);
  EXPECT_EQ(3u, m[0]->episode_count);
  EXPECT_EQ("", text(m[0]->update_info));  // not read in search results
  EXPECT_EQ("si", text(m[0]->intro));
  // A score has room for three characters, so a longer one starting with "10." is cut right after
  // the point; the Scores test lists the rules.
  EXPECT_EQ("10.", text(m[0]->score));
  EXPECT_EQ(5u, r.recommend.start_index);
  EXPECT_EQ(6u, r.recommend.end_index);
  auto rec = items<movie_data_movie_info>(r.recommend.movies);
  ASSERT_EQ(1u, rec.size());
  EXPECT_EQ(4003u, rec[0]->movie_id);
  EXPECT_EQ(7u, rec[0]->episode_count);
  EXPECT_EQ("10", text(rec[0]->score));
  movie_data_search_result_movie_list_clean(&r);
}

TEST_F(CatalogueDoc, PayInformation) {
  movie_data_movie_pay_info p{};
  ASSERT_EQ(0, load_file(13, &p, fixture("movie_pay_info.cxml")));
  EXPECT_EQ(1001u, p.movie_id);
  EXPECT_EQ(42u, p.user_id);
  EXPECT_EQ("AABBCCDDEEFF001V", text(p.peerid));
  EXPECT_EQ(1u, p.pay_type);
  EXPECT_EQ("请先付费", text(p.info));
  movie_data_movie_pay_info_clean(&p);
}

// A score is brought into three characters and a terminator. A missing side of the point is filled
// with 0, so ".5" becomes "0.5" and "8" becomes "8.0". Longer text is cut and not rounded: "7.25"
// gives "7.2" and "100" gives "10". Negative numbers and text that is no number give "0.0".
TEST_F(CatalogueDoc, Scores) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "0.0"},    {".5", "0.5"}, {"8.", "8.0"},   {"8.5", "8.5"}, {"10", "10"},  {"12.3", "12."},
               {"7.25", "7.2"}, {"10.0", "10."}, {"8", "8.0"},  {"100", "10"},  {"-3", "0.0"}, {"x", "0.0"},
               {".", "0.0"},    {"-3.", "0.0"}, {"10.", "10"}};
  for (const auto& c : cases) {
    // Filled with a visible character, so a missing terminator could not pass unnoticed.
    char out[4] = {'?', '?', '?', '?'};
    ASSERT_EQ(0, _movie_data_xml_format_score_str(out, sizeof out, c.in)) << c.in;
    EXPECT_STREQ(c.out, out) << c.in;
  }
  char small[3];
  // Three bytes cannot hold a form like "8.0" with its terminator, so the call is refused with
  // 1624, as it is for a null buffer.
  EXPECT_EQ(1624, _movie_data_xml_format_score_str(small, sizeof small, "8"));
  EXPECT_EQ(1624, _movie_data_xml_format_score_str(nullptr, 4, "8"));
}

// A refusal returns 2, apart from the 1 of a broken document, and its address is kept in a global.
// The 600 characters are cut to 511. Odd types get the element as the root and even types get it
// inside a page, so both places are covered.
TEST_F(CatalogueDoc, DeniedDocuments) {
  const std::string url(600, 'u');
  for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 11u, 12u, 13u}) {
    alignas(16) unsigned char result[4096] = {};  // room for any result record
    // The denied element as the root, or anywhere inside; what follows is skipped.
    const std::string xml = type % 2 ? "<request_denied>" + url + "</request_denied>"
                                     : "<page><request_denied>" + url + "</request_denied><title>x</title></page>";
    EXPECT_EQ(2, load_text(type, result, xml)) << type;
    EXPECT_EQ(511u, std::strlen(g_request_denied_url));
    // The raw buffer does not say which record it holds, so the clean call needs the type that was
    // parsed into it.
    movie_data_result_clean(type, result);
  }
  // A later parse clears the held address.
  tagLIST tabs{};
  // The address tells about the latest parse only, so code that needs it must read it before
  // loading another document.
  ASSERT_EQ(0, load_file(0, &tabs, fixture("main_frame.cxml")));
  EXPECT_EQ(0, g_request_denied_url[0]);
  movie_data_main_frame_tab_list_clean(&tabs);
}

// Each case breaks the structure: a field or entry without the element it belongs to, an element
// inside another that may not hold it, or text that ends too early. All of them return 1, whatever
// the type.
TEST_F(CatalogueDoc, FailuresKeepWhatWasAppended) {
  struct Case {
    uint32_t type;
    const char* xml;
  } cases[] = {
      {0, "<tabs><title>outside a tab</title></tabs>"},
      {0, "<tabs><tab_info value=\"a\"><tab_info/></tab_info></tabs>"},
      {1, "<page><big_poster_movie_info><ranking_movie_info/></big_poster_movie_info></page>"},
      {1, "<page><recommend_movie_info movie_id=\"1\"/></page>"},
      {1, "<page><recommend_title>no section</recommend_title></page>"},
      {3, "<movie_list><title>no title open</title></movie_list>"},
      {5, "<page><part_info/></page>"},
      {8, "<page><star>3</star></page>"},
      {11, "<page><filter><movie_info/></filter></page>"},
      {12, "<page><movie_info movie_id=\"1\"/></page>"},
      {4, "<page><title>cut short"},
  };
  for (const auto& c : cases) {
    alignas(16) unsigned char result[4096] = {};
    EXPECT_EQ(1, load_text(c.type, result, c.xml)) << c.xml;
    // A failed parse may have filled part of the record, so the caller still has to clean it.
    movie_data_result_clean(c.type, result);
  }
  // Tabs read before the failure stay in the list.
  tagLIST tabs{};
  // The first tab is complete before the stray title stops the parse, and the tab after it is not
  // reached, so exactly one entry remains.
  ASSERT_EQ(1, load_text(0, &tabs, "<tabs><tab_info value=\"a\"/><title>x</title><tab_info value=\"b\"/></tabs>"));
  auto t = items<movie_data_main_frame_tab>(tabs);
  ASSERT_EQ(1u, t.size());
  EXPECT_EQ("a", text(t[0]->value));
  movie_data_main_frame_tab_list_clean(&tabs);
}

// Here misplaced fields are skipped and the parse still succeeds. A title directly under the root,
// which fails a tab or movie list, is harmless on a home page. The same goes for a field that a
// poster does not have, and for a title one level too deep.
TEST_F(CatalogueDoc, FieldsOutsideTheirPlaceAreIgnored) {
  movie_data_home_page_frame h{};
  ASSERT_EQ(0, load_text(1, &h,
                         "<page><title>root title</title><url>root url</url>"
                         "<big_poster_movie_info movie_id=\"1\"><single_intro>not a poster field</single_intro>"
                         "<x><title>nested deeper</title></x></big_poster_movie_info></page>"));
  auto bp = items<movie_data_big_poster_info>(h.big_posters);
  ASSERT_EQ(1u, bp.size());
  EXPECT_EQ("", text(bp[0]->title));
  EXPECT_EQ("", text(h.ranking_url));
  movie_data_home_page_frame_clean(&h);
}

TEST_F(CatalogueDoc, ArgumentsAndTypesWithoutDocuments) {
  movie_data_callback_param param{};
  movie_data_movie_info d{};
  param.result = &d;
  EXPECT_EQ(1624, movie_data_xml_load_data_from_xml(4, nullptr, fixture("detail.cxml").c_str()));
  EXPECT_EQ(1624, movie_data_xml_load_data_from_xml(4, &param, nullptr));
  // A file that does not exist is reported like a bad argument, with 1624, and not with the 1 of a
  // document that fails to parse.
  EXPECT_EQ(1624, movie_data_xml_load_data_from_xml(4, &param, dir_.file("missing.cxml").c_str()));
  // Type 10 has no document reader, so the call succeeds without reading anything. The same file
  // gives movie id 1001 when loaded as type 4, yet the id stays 0 here.
  EXPECT_EQ(0, movie_data_xml_load_data_from_xml(10, &param, fixture("detail.cxml").c_str()));
  EXPECT_EQ(0u, d.movie_id);
}

// Every document the catalogue stand-in serves must read.
TEST_F(CatalogueDoc, FixtureCatalogueDocumentsParse) {
  kxtest::Catalogue catalogue;
  std::string error;
  ASSERT_TRUE(catalogue.start("", &error)) << error;
  const fs::path root = catalogue.root();
  int seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".cxml") continue;
    const std::string name = entry.path().filename().string();
    // 99 marks a name that no rule below matches. The rules are tried in order and the first match
    // wins, so the exact name search_page_info.cxml has to come before the general test for
    // "search", which would make it type 12.
    uint32_t type = 99;
    if (name == "main_frame.cxml") type = 0;
    else if (name == "home_page_frame.cxml") type = 1;
    else if (name.rfind("query_result_page_frame_", 0) == 0) type = 2;
    else if (name.rfind("movie_list_", 0) == 0) type = 3;
    else if (name == "detail.cxml" || name.find("detail") != std::string::npos) type = 4;
    else if (name.find("episode") != std::string::npos) type = 5;
    else if (name.find("comment") != std::string::npos) type = 8;
    else if (name == "search_page_info.cxml") type = 11;
    else if (name.find("search") != std::string::npos) type = 12;
    else if (name.find("pay") != std::string::npos) type = 13;
    if (type == 99) continue;
    // A fresh zeroed buffer for every file, so nothing from the document before can reach the next
    // parse or its clean call.
    alignas(16) unsigned char result[4096] = {};
    const int rc = load_file(type, result, entry.path().string());
    // A refusal counts as readable too; only a broken document or a bad argument fails here. The
    // path in the message names the file to look at.
    EXPECT_TRUE(rc == 0 || rc == 2) << entry.path() << " " << rc;
    movie_data_result_clean(type, result);
    ++seen;
  }
  // Without this the test would also pass when the walk finds no document at all.
  EXPECT_GT(seen, 0);
}

}  // namespace
