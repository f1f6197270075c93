#!/usr/bin/python3
"""Generates the fixture catalogue for a service address.

  generate.py --out DIR --base http://127.0.0.1:PORT [--media DIR]

Writes, under DIR: the catalogue documents (main frame with home, four
channels and search; the home page; each channel's frame and a movie list for
every filter choice; details, episode pages and reviews of twelve titles; the
search page), app_config.xml, version_control.xml, loading pictures, posters,
web pages, two short clips (MP4 and FLV), a 30-second MP4 and a 30-second FLV
with a key frame every second (made by the ffmpeg tool and kept in --media
between runs; the FLV is the download of the player titles' second part). Download addresses use the VOD link form with the
clips' real content id, gcid and size. facts.json lists the titles and clips
for stand-ins and tests.
"""
import argparse
import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import sys
import urllib.parse
from xml.sax.saxutils import escape, quoteattr

CHANNELS = [  # index, value, title
    (1, "movie", "电影"),
    (2, "teleplay", "电视剧"),
    (3, "tv", "综艺"),
    (4, "anime", "动漫"),
]
ORDERS = [("h", "最热"), ("n", "最新")]
TYPES = [("all", "全部"), ("act", "动作"), ("com", "喜剧")]
TIMES = [("all", "全部"), ("2010", "2010")]
AREAS = [("all", "全部"), ("cn", "内地"), ("us", "美国")]

# id, channel value, title, episodes, pay type, clip ("mp4"/"flv"), type word, area, year
TITLES = [
    (1001, "movie", "测试影片一", 1, 0, "mp4", "act", "cn", "2010"),
    (1002, "movie", "测试影片二", 1, 0, "flv", "com", "us", "2009"),
    (1003, "teleplay", "三十集连续剧", 30, 0, "mp4", "act", "cn", "2010"),
    (1004, "movie", "付费影片", 1, 1, "mp4", "act", "us", "2010"),
    (1005, "movie", "喜剧片", 1, 0, "flv", "com", "cn", "2008"),
    (1006, "teleplay", "短剧", 6, 0, "flv", "com", "us", "2010"),
    (1007, "tv", "综艺节目", 3, 0, "mp4", "com", "cn", "2010"),
    (1008, "tv", "访谈", 2, 0, "flv", "act", "cn", "2007"),
    (1009, "anime", "动画一", 12, 0, "mp4", "com", "us", "2010"),
    (1010, "anime", "动画二", 4, 0, "flv", "act", "cn", "2006"),
    (1011, "movie", "纪录片", 1, 0, "mp4", "act", "us", "2005"),
    (1012, "teleplay", "古装剧", 2, 0, "mp4", "com", "cn", "2010"),
]
# Titles with a detail and episode pages only (in no list): the player's
# journeys and benchmark play the 30-second clip; the second has no download
# addresses, so saving it fails.
PLAYER_TITLES = [
    (1101, "movie", "播放测试", 1, 0, "long", "act", "cn", "2010"),
    (1102, "movie", "无下载地址", 1, 0, "long", "act", "cn", "2010"),
    # A minute-long FLV whose metadata indexes a key frame every second, so
    # that a streamed title can seek; one part per episode.
    (1105, "teleplay", "拖动测试", 2, 0, "idxflv", "act", "cn", "2010"),
    # The same FLV played through nginx's slowed location: a start away from
    # the beginning is fetched before the whole file has come.
    (1106, "movie", "续播测试", 1, 0, "idxflv", "act", "cn", "2010"),
]
NO_DOWNLOAD = {1102}
SLOWED = {1106}
PER_PAGE = 20


def sha1(b):
    return hashlib.sha1(b).digest()


def file_ids(path):
    """Content id (three 20,480-byte pieces from 61,440 bytes on), gcid over the
    block digests, and size."""
    data = open(path, "rb").read()
    size = len(data)
    if size >= 61440:
        third = size // 3
        cid = sha1(data[0:20480] + data[third:third + 20480] + data[size - 20480:])
    else:
        cid = sha1(data)
    bs = 262144
    while bs < 2097152 and bs * 512 < size:
        bs *= 2
    bcid = b"".join(sha1(data[i:i + bs]) for i in range(0, size, bs))
    return {"size": size, "cid": cid.hex().upper(), "gcid": sha1(bcid).hex().upper()}


def ffmpeg(args):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y"] + args, check=True)


def made_once(path, make):
    """Runs make(tmp) when path is missing and renames tmp to path. Runs that
    share the cache wait for one maker (a lock beside the cache) and never read
    a half-written file."""
    if os.path.exists(path):
        return
    with open(os.path.join(os.path.dirname(path), ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(path):
            tmp = "%s.%d%s" % (path, os.getpid(), os.path.splitext(path)[1])
            make(tmp)
            os.replace(tmp, path)


def make_media(media):
    os.makedirs(media, exist_ok=True)
    clips = {
        "mp4": (os.path.join(media, "clip.mp4"),
                ["-f", "lavfi", "-i", "testsrc=d=4:s=320x240:r=25", "-f", "lavfi", "-i", "sine=d=4",
                 "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-shortest",
                 "-movflags", "+faststart"]),
        "flv": (os.path.join(media, "clip.flv"),
                ["-f", "lavfi", "-i", "testsrc2=d=4:s=320x240:r=25", "-f", "lavfi", "-i", "sine=d=4:f=660",
                 "-c:v", "flv1", "-q:v", "5", "-c:a", "libmp3lame", "-ar", "44100", "-shortest"]),
        "long": (os.path.join(media, "long.mp4"),
                 ["-f", "lavfi", "-i", "testsrc=d=30:s=320x240:r=25", "-f", "lavfi", "-i", "sine=d=30:f=550",
                  "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac",
                  "-shortest", "-movflags", "+faststart"]),
        # The extension names the container after "clip." and after the
        # title's id alike, and its "flv" tells the player the file type. A
        # still picture coded without loss: every frame decodes to the same
        # pixels, so a snapshot shows video and reads the same whether or not
        # a picture was shown since the last seek. (Kept apart from the older
        # black clip of the same name.)
        "idxflv": (os.path.join(media, "still", "clip.idxflv"),
                   ["-f", "lavfi", "-i", "smptebars=s=320x240:r=25:d=60", "-f", "lavfi", "-i", "sine=d=60:f=440",
                    "-c:v", "libx264", "-qp", "0", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                    "-x264-params", "keyint=25:min-keyint=25:scenecut=0", "-c:a", "libmp3lame", "-ar", "44100",
                    "-shortest", "-flvflags", "add_keyframe_index", "-f", "flv"]),
        # The second part's download of the player's titles: a task per part
        # needs content of its own (the engine runs one task per content id);
        # an FLV with a key-frame index, so that a download can be sought.
        "long2": (os.path.join(media, "long2.flv"),
                  ["-f", "lavfi", "-i", "testsrc=d=30:s=320x240:r=25", "-f", "lavfi", "-i", "sine=d=30:f=440",
                   "-c:v", "flv1", "-q:v", "8", "-g", "25", "-c:a", "libmp3lame", "-ar", "44100", "-shortest",
                   "-flvflags", "add_keyframe_index"]),
    }
    os.makedirs(os.path.join(media, "still"), exist_ok=True)
    for path, args in clips.values():
        made_once(path, lambda tmp, args=args: ffmpeg(args + [tmp]))
    return {k: v[0] for k, v in clips.items()}


IMAGE_CACHE = [""]


LABEL_FACE = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
# The ffmpeg tool's test sources; a title's picture is one of them, its hue
# turned by the title's id, with the title written across it.
SOURCES = ["testsrc2", "smptebars", "mandelbrot", "rgbtestsrc", "cellauto=rule=110:seed=%(id)d", "yuvtestsrc",
           "life=seed=%(id)d:mold=10:life_color=#f0c040:death_color=#203050", "pal75bars"]


def titled_image(path, w, h, mid, title, top=False):
    """A picture of a title: a test source, tinted per title, with its name
    in a band at the foot (at the top for a banner, whose foot the home page
    covers with its page dots)."""
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    ext = os.path.splitext(path)[1]
    key = hashlib.sha1(("%d %dx%d %s %d" % (mid, w, h, title, top)).encode("utf-8")).hexdigest()[:16]
    cached = os.path.join(IMAGE_CACHE[0], "t_%s%s" % (key, ext))
    src = SOURCES[mid % len(SOURCES)] % {"id": mid}
    src += (":" if "=" in src else "=") + "s=%dx%d:r=1" % (w, h)
    size = max(10, min(h // 6, int(w * 0.84 / max(1, len(title)))))

    def make(tmp):
        text = tmp + ".txt"
        with open(text, "w", encoding="utf-8") as f:
            f.write(title)
        try:
            band = "0" if top else "ih-%d" % (size * 2)
            text_y = "%d" % (size // 2) if top else "h-%d" % (size * 3 // 2)
            ffmpeg(["-f", "lavfi", "-i", src, "-vf",
                    "hue=h=%d,drawbox=y=%s:w=iw:h=%d:color=black@0.6:t=fill,"
                    "drawtext=fontfile=%s:textfile=%s:fontsize=%d:fontcolor=white:x=(w-tw)/2:y=%s"
                    % (mid * 47 % 360, band, size * 2, LABEL_FACE, text, size, text_y),
                    "-frames:v", "1", "-q:v", "3", tmp])
        finally:
            os.remove(text)
    made_once(cached, make)
    shutil.copyfile(cached, path)


def image(path, w, h, colour, fmt=None):
    """A plain picture made by the ffmpeg tool, kept in the media cache."""
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    ext = os.path.splitext(path)[1]
    cached = os.path.join(IMAGE_CACHE[0], "%dx%d_%s%s" % (w, h, colour, ext))
    args = ["-f", "lavfi", "-i", "color=c=%s:s=%dx%d:d=1" % (colour, w, h), "-frames:v", "1"]
    if fmt == "gif":
        args += ["-pix_fmt", "rgb8"]
    made_once(cached, lambda tmp: ffmpeg(args + [tmp]))
    shutil.copyfile(cached, path)


def write(out, rel, text):
    path = os.path.join(out, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def el(_name, _body="", **attrs):
    """An element: a body that starts with "<" is markup, any other is text."""
    a = "".join(" %s=%s" % (k, quoteattr(str(v))) for k, v in attrs.items())
    body = str(_body)
    return "<%s%s>%s</%s>" % (_name, a, body if body.startswith("<") else escape(body), _name)


def movie_info(t, H, tag="movie_info"):
    mid, chan, title, eps, pay, clip, typ, area, year = t
    body = "".join([
        el("title", title), el("single_intro", "简介 %d" % mid), el("pay_type", pay), el("version_info", "高清"),
        el("update_info", "更新至%d集" % eps if eps > 1 else ""), el("url_poster", "%s/img/p/%d.jpg" % (H, mid)),
        el("url_movie_detail", "%s/movie/%d/detail.cxml" % (H, mid)),
        el("url_comment", "%s/movie/%d/comments.cxml" % (H, mid)), el("director", "导演"), el("artist", "演员"),
        el("year", year), el("area", area), el("play_time", "90"), el("score", "8.5"),
        el("short_intro", "一部用于测试的影片"),
    ])
    return el(tag, body, movie_id=mid, movie_type=0 if eps == 1 else 1,
              is_finished=1, total_episode_num=eps)


def movie_list(titles, H, start=0, total=None, tag="movie_list"):
    total = len(titles) if total is None else total
    items = "".join(movie_info(t, H) for t in titles)
    return el(tag, "<url_next_movie_list/><url_prior_movie_list/>" + items, total_count=total,
              start_index=start, return_count=len(titles), total_page=1, current_page=1)


def vod_link(H, facts, name):
    return "%s/part/%s/%s/%X/x/%s" % (H, facts["cid"], facts["gcid"], facts["size"], name)


WEB_STYLE = (
    "body{margin:0;font-size:14px;color:#222222;background:#f2f2f2}"
    ".head{background:#1d3557;color:#ffffff;padding:8px 10px;font-size:16px;font-weight:bold}"
    ".row{display:block;background:#ffffff;border-bottom:1px solid #dddddd;padding:6px 10px;height:64px;"
    "text-decoration:none;color:#222222}"
    ".row img{float:left;width:44px;height:64px;margin-right:10px;border:1px solid #cccccc}"
    ".no{color:#e63946;font-weight:bold;font-size:18px}"
    ".t{color:#1d3557;font-size:15px}"
    ".sub{color:#777777;font-size:12px}"
    ".banner{display:block;margin:8px 10px;background:#ffffff;border:1px solid #dddddd;text-decoration:none}"
    ".banner img{display:block;width:298px;height:120px}"
    ".banner span{display:block;padding:4px 8px;color:#1d3557;font-size:15px}"
    ".note{margin:10px;padding:10px;background:#ffffff;border:1px solid #dddddd}"
    ".note ul{margin:6px 0;padding-left:20px}"
    ".button{display:block;margin:12px 10px;padding:8px;background:#1d3557;color:#ffffff;"
    "text-align:center;text-decoration:none;font-size:15px}")


def web_page(title, body):
    return ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>%s</title><style>%s</style></head>"
            "<body><div class='head'>%s</div>%s</body></html>\n" % (escape(title), WEB_STYLE, escape(title), body))


def title_link(H, mid):
    """The application's link to a title: its detail document's address after
    "vodmirelo://", with the colon before "//" left out as the service writes it."""
    return "vodmirelo://%s/movie/%d/%d_detail.cxml" % (H.replace("://", "//"), mid, mid)


def write_web_pages(out, H):
    """The service's web pages: rankings, topics, the store and the page that
    replaces a denied document, each with pictures and title links."""
    names = {"movie": "电影", "teleplay": "电视剧", "tv": "综艺", "anime": "动漫"}
    rows = "".join(
        "<a class='row' href=%s><img src='/img/p/%d.jpg'><span class='no'>%d</span> <span class='t'>%s</span><br>"
        "<span class='sub'>%s · %s · 8.5分</span></a>"
        % (quoteattr(title_link(H, t[0])), t[0], i, escape(t[2]), names[t[1]], t[8])
        for i, t in enumerate(TITLES[:5], start=1))
    write(out, "web/rank.html", web_page("排行榜", rows + "<div class='note'>本周热播榜<ul><li>每周一更新</li>"
                                         "<li>按播放次数排列</li></ul></div>"))
    banners = "".join(
        "<a class='banner' href=%s><img src='/img/big/%d.jpg'><span>%s 专题</span></a>"
        % (quoteattr(title_link(H, t[0])), t[0], escape(t[2])) for t in TITLES[:3])
    # A link inside the web page whose "&title=" part names the page it opens.
    more = "<a class='button' href='rank.html?from=topic&title=%s'>排行榜</a>" % urllib.parse.quote("排行榜")
    write(out, "web/topic.html", web_page("专题", banners + more))
    write(out, "web/store.html", web_page(
        "商店", "<div class='note'>新版本已发布<ul><li>更快的下载</li><li>更清晰的播放</li></ul></div>"
        "<a class='button' href='appstorevellmar://vodclient'>前往商店</a>"))
    write(out, "web/denied.html", web_page(
        "无权访问", "<div class='note'>该内容在您所在的地区无法观看。<ul><li>可以观看已下载的影片</li></ul></div>"
        "<a class='button' href='localvellmr://local_file'>查看本地视频</a>"))
    write(out, "web/account.html", web_page("帐号", "<div class='note'>帐号信息</div>" + "".join(
        "<a class='row' href=%s><img src='/img/p/%d.jpg'><span class='t'>%s</span></a>"
        % (quoteattr(title_link(H, t[0])), t[0], escape(t[2])) for t in TITLES[:1])))


def generate(out, H, media):
    IMAGE_CACHE[0] = os.path.join(media, "images")
    os.makedirs(IMAGE_CACHE[0], exist_ok=True)
    clips = make_media(media)
    facts = {k: file_ids(p) for k, p in clips.items()}
    os.makedirs(os.path.join(out, "media"), exist_ok=True)
    for kind, path in clips.items():
        dst = os.path.join(out, "media", os.path.basename(path))
        if not os.path.exists(dst):
            shutil.copyfile(path, dst)
        # The VOD link form serves the same bytes.
        link_dir = os.path.join(out, "part", facts[kind]["cid"], facts[kind]["gcid"], "%X" % facts[kind]["size"], "x")
        os.makedirs(link_dir, exist_ok=True)
        for mid in [t[0] for t in TITLES + PLAYER_TITLES if t[5] == kind and t[0] not in NO_DOWNLOAD]:
            lp = os.path.join(link_dir, "%d%s" % (mid, os.path.splitext(path)[1]))
            if not os.path.exists(lp):
                shutil.copyfile(path, lp)
        if kind == "long2":
            for mid in [t[0] for t in PLAYER_TITLES if t[0] not in NO_DOWNLOAD]:
                lp = os.path.join(link_dir, "%d_1.flv" % mid)
                if not os.path.exists(lp):
                    shutil.copyfile(path, lp)

    # Main frame: home, four channels, search.
    tabs = [el("tab_info", el("title", "首页") + el("page_url", "%s/xml_mobile/home_page_frame.cxml" % H),
               tab_type=0, selected=1, value="home")]
    for idx, value, title in CHANNELS:
        tabs.append(el("tab_info", el("title", title) +
                       el("page_url", "%s/xml_mobile/query_result_page_frame_%s.cxml" % (H, value)),
                       tab_type=1, value=value))
    tabs.append(el("tab_info", el("title", "搜索") + el("page_url", "%s/xml_mobile/search_page_info.cxml" % H),
                   tab_type=4, value="search"))
    write(out, "xml_mobile/main_frame.cxml", '<?xml version="1.0" encoding="utf-8"?>\n' +
          el("main_frame", el("tabs", "".join(tabs))))

    # Home page.
    big = "".join(el("big_poster_movie_info",
                     el("title", t[2]) + el("short_intro", "推荐") +
                     el("url_movie_detail", "%s/movie/%d/detail.cxml" % (H, t[0])) +
                     el("url_big_poster", "%s/img/big/%d.jpg" % (H, t[0])) +
                     el("url_movie_poster", "%s/img/p/%d.jpg" % (H, t[0])),
                     movie_id=t[0], movie_type=0) for t in TITLES[:3])
    sections = []
    for i, (idx, value, title) in enumerate(CHANNELS, start=1):
        items = "".join(el("recommend_movie_info",
                           el("title", t[2]) + el("single_intro", "简介") +
                           el("url_movie_detail", "%s/movie/%d/detail.cxml" % (H, t[0])) + el("score", "8.5") +
                           el("version", "高清") + el("pay_type", t[4]) +
                           el("url_poster", "%s/img/p/%d.jpg" % (H, t[0])),
                           movie_id=t[0], movie_type=0) for t in TITLES if t[1] == value)
        sections.append(el("recommend_info", el("recommend_title", title) + items, index=i, action=0, selected=0))
    sections.append(el("recommend_info", el("recommend_title", "专题") +
                       el("url", "%s/web/topic.html" % H, en_title="Topics", ch_title="专题", action=1),
                       index=len(CHANNELS) + 1, action=1))
    ranking = el("ranking_list", el("url", "%s/web/rank.html" % H, en_title="Top", ch_title="排行榜") +
                 "".join(el("ranking_movie_info", el("title", t[2]) +
                            el("url_movie_detail", "%s/movie/%d/detail.cxml" % (H, t[0])) +
                            el("url_movie_poster", "%s/img/p/%d.jpg" % (H, t[0])), movie_id=t[0])
                         for t in TITLES[:5]))
    write(out, "xml_mobile/home_page_frame.cxml",
          el("page", el("big_poster_list", big) + el("recommend_list", "".join(sections)) + ranking))

    # Channel frames and a movie list for every filter choice.
    def fields(choices, selected_first=True):
        return "".join(el("field", el("text", label), value=code, **({"selected": "1"} if i == 0 else {}))
                       for i, (code, label) in enumerate(choices))
    for idx, value, title in CHANNELS:
        order = "".join(el("field", "", value=c, text=l, **({"selected": "1"} if i == 0 else {}))
                        for i, (c, l) in enumerate(ORDERS))
        frame = el("page", el("order", order) + el("filter", fields(TYPES)) + el("filter", fields(TIMES)) +
                   el("filter", fields(AREAS)) + el("url_query", "%s/list/movie_list_" % H))
        write(out, "xml_mobile/query_result_page_frame_%s.cxml" % value, frame)
        for area, _ in AREAS:
            for typ, _ in TYPES:
                for tm, _ in TIMES:
                    for order_code, _ in ORDERS:
                        chosen = [t for t in TITLES if t[1] == value and area in ("all", t[7]) and
                                  typ in ("all", t[6]) and tm in ("all", t[8])]
                        if order_code == "n":
                            chosen = sorted(chosen, key=lambda t: t[8], reverse=True)
                        write(out, "list/movie_list_%s_%s_%s_%s_%s_1.cxml" % (area, typ, tm, value, order_code),
                              movie_list(chosen, H))

    # Details, episode pages, reviews.
    for t in TITLES + PLAYER_TITLES:
        mid, chan, title, eps, pay, clip, typ, area, year = t
        f = facts[clip]
        detail = el("page", el("title", title) + el("episode_count", eps) + el("pay_type", pay) +
                    el("can_be_downloaded", 1) + el("url_comment", "%s/movie/%d/comments.cxml" % (H, mid)) +
                    el("url_poster", "%s/img/p/%d.jpg" % (H, mid)) +
                    el("multi_episode_url", "%s/movie/%d/episodes_" % (H, mid)) +
                    el("intro", "%s：用于测试的节目，共%d集。" % (title, eps)) + el("short_intro_len", 40) +
                    el("score", "8.5") + el("year", year) + el("director", "导演甲") + el("artist", "演员乙") +
                    el("tags", "动作") + el("multi_episode_info", "", per_return_count=PER_PAGE),
                    movie_id=mid, movie_type=0 if eps == 1 else 1, display_type=0, is_finished=1)
        write(out, "movie/%d/detail.cxml" % mid, detail)
        # The same document under a name that starts with the title's id: a web
        # page's "vodmirelo://" link to it opens the title.
        write(out, "movie/%d/%d_detail.cxml" % (mid, mid), detail)
        pages = max(1, (eps + PER_PAGE - 1) // PER_PAGE)
        for p in range(pages):
            first, last = p * PER_PAGE, min(eps, (p + 1) * PER_PAGE)
            episodes = []
            for e in range(first, last):
                parts = []
                for part in range(2 if eps == 1 else 1):
                    levels = ""
                    for level in (1, 2, 3):
                        name = "%d.%s" % (mid, "mp4" if clip == "long" else clip)
                        media = "long.mp4" if clip == "long" else "clip." + clip
                        levels += el("url_play", "%s/%smedia/%s" % (H, "slow/" if mid in SLOWED else "", media),
                                     display_level=level)
                        if mid not in NO_DOWNLOAD and clip == "long" and part == 1:
                            levels += el("url_download", vod_link(H, facts["long2"], "%d_1.flv" % mid),
                                         display_level=level)
                        elif mid not in NO_DOWNLOAD:
                            levels += el("url_download", vod_link(H, f, name), display_level=level)
                    parts.append(el("part_info", levels, part_index=part))
                episodes.append(el("episode_info",
                                   el("episode_title", "第%d集" % (e + 1)) + el("short_intro", "") +
                                   el("date", "2010-01-01") + el("trailertime", 90) +
                                   el("url_episode_poster", "%s/img/e/%d_%d.jpg" % (H, mid, e)) + "".join(parts),
                                   episode_index=e))
            write(out, "movie/%d/episodes_%d.cxml" % (mid, p + 1),
                  el("page", el("multi_episodes", "".join(episodes), total_count=eps, start_index=first,
                                return_count=last - first, total_page=pages, current_page=p + 1), movie_id=mid))
        write(out, "movie/%d/comments.cxml" % mid,
              el("page", el("moive_reviews", "", total_count=1, start_index=0, return_count=1, total_page=1,
                            current_page=1) +
                 el("review_info", el("review_title", "好看") + el("review_content", "值得一看") +
                    el("author", "观众") + el("date", "2010-01-01") + el("star", 4) + el("recommend", 1),
                    review_index=0), movie_id=mid))
        titled_image(os.path.join(out, "img/p/%d.jpg" % mid), 120, 168, mid, t[2])
        if mid <= 1003:
            titled_image(os.path.join(out, "img/big/%d.jpg" % mid), 320, 150, mid, t[2], top=True)
        for e in range(min(eps, 4)):
            image(os.path.join(out, "img/e/%d_%d.jpg" % (mid, e)), 100, 75, "0x506070")

    # Search page.
    hot = "".join(el("sec_area", el("sec_title", title) + "".join(
        el("movie_info", el("title", t[2]) + el("url_movie_detail", "%s/movie/%d/detail.cxml" % (H, t[0])),
           movie_id=t[0], movie_type=0, total_episode_num=t[3]) for t in TITLES if t[1] == value))
                  for idx, value, title in CHANNELS)
    write(out, "xml_mobile/search_page_info.cxml",
          el("page", el("url_query", "%s/search?key=" % H) +
             el("filter", el("filter_text", "热门") + hot, value="hot", total_count=len(TITLES), start_index=0,
                return_count=len(TITLES), total_page=1, current_page=1)))

    # Configuration, version, loading pictures, web pages.
    write(out, "app_config.xml", el("config", "".join([
        el("loading_min_timeout", "", value=2), el("loading_max_timeout", "", value=5),
        el("loading_bg", "", url="%s/img/loading/bg.png" % H), el("loading_bg_640", "", url="%s/img/loading/bg640.png" % H),
        el("loading_gif", "", visible=1, url="%s/img/loading/buffer.gif" % H, left=93, top=429),
        el("high_quality_flag", "", value=0), el("download_enable_cdn", "", value=0),
        el("download_enable_cdn_threshold", "", value=0), el("download_disable_cdn_threshold", "", value=0),
        el("download_speed", "", value=0)])))
    write(out, "version_control.xml", el("version_control", "".join([
        el("latest_version", "1.1.1.35"), el("this_version", "1.1.1.35"), el("value", 0), el("data", ""),
        el("latest_url", "%s/web/store.html" % H), el("message", ""), el("introduction", ""),
        el("description", "")])))
    image(os.path.join(out, "img/loading/bg.png"), 320, 480, "0x102840")
    image(os.path.join(out, "img/loading/bg640.png"), 640, 960, "0x102840")
    image(os.path.join(out, "img/loading/buffer.gif"), 32, 32, "0xE0E0E0", "gif")
    write_web_pages(out, H)
    write(out, "deny/secret.cxml", el("page", ""))
    write(out, "facts.json", json.dumps({
        "base": H, "clips": {k: dict(facts[k], path="media/" + os.path.basename(p)) for k, p in clips.items()},
        "titles": [{"id": t[0], "channel": t[1], "title": t[2], "episodes": t[3], "pay_type": t[4], "clip": t[5]}
                   for t in TITLES],
        # Found by the search only: a person reaches them by typing a name.
        "player_titles": [{"id": t[0], "title": t[2], "episodes": t[3]} for t in PLAYER_TITLES]},
        ensure_ascii=False, indent=1))
    return facts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--base", required=True)
    ap.add_argument("--media", default="")
    a = ap.parse_args()
    generate(a.out, a.base.rstrip("/"), a.media or os.path.join(a.out, "media-cache"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
