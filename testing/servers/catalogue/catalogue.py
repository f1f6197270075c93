#!/usr/bin/python3
"""Stand-in for the catalogue's dynamic services, behind nginx (which serves
the generated documents itself).

  catalogue.py --root DIR [--port 0] [--pay JSON] [--feedback JSON] [--log FILE] [--time-limit S]

Endpoints:
  /ipad/vod?userId=&peerId=&movieId=   pay information; the pay type of a title
        comes from --pay ({"1004": [1, 0]}: answers in turn, the last one
        repeating) or else from the catalogue (facts.json); an answer may be
        {"pay_type": 0, "movie_id": 9, "user_id": "7"} to name another title
        or account than the request's
  /mid_location?mid=N&ver=3&qf=nb?ver=...   the detail document of title N
        (the address carries two "?", taken as it stands)
  /search?key=K&x=2&qf=mb&...          a result list of the titles whose name
        holds K, the player's titles (in no list) among them, and
        "yesterday's hot" list
  /denied/...                          a document that refuses the request
  /accordServer                        feedback POST: its c= body decoded and logged
        ("request"), answered from --feedback (a JSON list of answers in turn,
        the last one repeating; default ["ok"]): ok (Result 1), fail (Result
        0), lower (lower-case names, Result 1), no-result, malformed, empty,
        500, late (answers after 25 s, past the client's 20 s)
  /fault/<kind>/<path>                 the file <path> of the root with a fault:
        sleep-<ms>, drop (half the body, then the connection closes), encoding
        (a plain body labelled gzip), 403, 404
Every request is logged as one JSON line (--log). Prints "ready <port>"; ends
on SIGTERM, when standard input closes, or after --time-limit seconds.
"""
import argparse
import base64
import http.server
import json
import os
import re
import signal
import socketserver
import sys
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape, quoteattr


class State:
    def __init__(self, root, pay, log_path, feedback=None):
        self.root = root
        self.feedback = list(feedback or ["ok"])
        self.feedback_count = 0
        self.pay = {str(k): list(v) if isinstance(v, list) else [v] for k, v in (pay or {}).items()}
        self.pay_count = {}
        self.lock = threading.Lock()
        self.log_path = log_path

    @property
    def facts(self):
        # Read per request: the catalogue may be generated again for another address.
        path = os.path.join(self.root, "facts.json")
        if not os.path.exists(path):
            return {"titles": []}
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def log(self, entry):
        if not self.log_path:
            return
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def feedback_answer(self):
        with self.lock:
            n = self.feedback_count
            self.feedback_count += 1
            return self.feedback[min(n, len(self.feedback) - 1)]

    def pay_answer(self, mid, user):
        """(movie id, user id, pay type) of the next answer for title mid."""
        with self.lock:
            seq = self.pay.get(str(mid))
            n = self.pay_count.get(str(mid), 0)
            step = seq[min(n, len(seq) - 1)] if seq else None
            if isinstance(step, dict):
                self.pay_count[str(mid)] = n + 1
                return (int(step.get("movie_id", mid)), str(step.get("user_id", user)),
                        int(step.get("pay_type", 0)))
        return mid, user, self.pay_type(mid)

    def pay_type(self, mid):
        with self.lock:
            seq = self.pay.get(str(mid))
            if seq:
                n = self.pay_count.get(str(mid), 0)
                self.pay_count[str(mid)] = n + 1
                return seq[min(n, len(seq) - 1)]
        for t in self.facts["titles"]:
            if t["id"] == mid:
                return t["pay_type"]
        return 0


def query_of(raw_path):
    """Query fields of a path, reading past a second "?" as another "&"."""
    q = raw_path.split("?", 1)[1] if "?" in raw_path else ""
    fields = {}
    for part in re.split(r"[&?]", q):
        if "=" in part:
            k, v = part.split("=", 1)
            fields.setdefault(k, urllib.parse.unquote(v))
    return fields


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="text/xml; charset=utf-8", extra=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def file_bytes(self, rel):
        root = os.path.realpath(self.state.root)
        path = os.path.realpath(os.path.join(root, rel.lstrip("/")))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            return None
        return open(path, "rb").read()

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        raw = self.path
        path = raw.split("?", 1)[0]
        q = query_of(raw)
        self.state.log({"method": self.command, "path": raw, "headers": dict(self.headers.items())})
        if path == "/ipad/vod":
            mid = int(q.get("movieId", "0") or 0)
            ans_mid, ans_user, ans_type = self.state.pay_answer(mid, q.get("userId", ""))
            body = '<movie_pay_info movie_id="%d" user_id=%s peerid=%s pay_type="%d"><info>%s</info></movie_pay_info>' % (
                ans_mid, quoteattr(ans_user), quoteattr(q.get("peerId", "")), ans_type,
                escape("测试付费信息"))
            return self.send(200, body)
        if path == "/mid_location":
            mid = q.get("mid", "")
            data = self.file_bytes("movie/%s/detail.cxml" % mid) if mid.isdigit() else None
            return self.send(200, data) if data is not None else self.send(404, "")
        if path == "/search":
            key = q.get("key", "")
            facts = self.state.facts
            found = [t for t in facts["titles"] + facts.get("player_titles", []) if key and key in t["title"]]
            hot = facts["titles"][:4]
            base = self.state.facts.get("base", "")

            def lst(tag, titles):
                items = "".join(
                    '<movie_info movie_id="%d" movie_type="%d" is_finished="1"><title>%s</title>'
                    '<url_poster>%s/img/p/%d.jpg</url_poster><url_movie_detail>%s/movie/%d/detail.cxml'
                    '</url_movie_detail><score>8.5</score></movie_info>' % (
                        t["id"], 0 if t["episodes"] == 1 else 1, escape(t["title"]), base, t["id"], base, t["id"])
                    for t in titles)
                return '<%s total_count="%d" start_index="0" return_count="%d" total_page="1" current_page="1">%s</%s>' % (
                    tag, len(titles), len(titles), items, tag)
            return self.send(200, "<page>%s%s</page>" % (lst("query_result_movie_list", found),
                                                         lst("recommend_movie_list", hot)))
        if path.startswith("/denied/"):
            base = self.state.facts.get("base", "")
            return self.send(200, "<page><request_denied>%s/web/denied.html</request_denied></page>" % base)
        m = re.match(r"^/fault/([a-z0-9-]+)(/.*)$", path)
        if m:
            return self.fault(m.group(1), m.group(2))
        self.send(404, "")

    def fault(self, kind, rel):
        data = self.file_bytes(rel)
        if kind == "403":
            return self.send(403, "forbidden", "text/plain")
        if kind == "404" or data is None:
            return self.send(404, "", "text/plain")
        if kind.startswith("sleep-"):
            time.sleep(int(kind[6:] or 0) / 1000.0)
            return self.send(200, data)
        if kind == "encoding":
            return self.send(200, data, extra={"Content-Encoding": "gzip"})
        if kind == "drop":
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.send(400, "unknown fault", "text/plain")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(n) if n > 0 else b""
        entry = {"method": "POST", "path": self.path, "body": body.decode("latin-1")}
        # A client may send the whole address in the request line.
        path = urllib.parse.urlsplit(self.path).path if "://" in self.path else self.path.split("?", 1)[0]
        if path == "/accordServer":
            entry["request"] = feedback_request(body)
            self.state.log(entry)
            return self.feedback_reply(self.state.feedback_answer())
        self.state.log(entry)
        self.send(404, "")

    FEEDBACK = {
        "ok": '<MemberRegisterReturnValue><Result value="1"/><Respno value="ok"/></MemberRegisterReturnValue>',
        "fail": '<MemberRegisterReturnValue><Result value="0"/><Respno value="fail"/></MemberRegisterReturnValue>',
        "lower": '<memberregisterreturnvalue><result value="1"/><respno value="ok"/></memberregisterreturnvalue>',
        "no-result": '<MemberRegisterReturnValue><Respno value="ok"/></MemberRegisterReturnValue>',
        "malformed": '<MemberRegisterReturnValue><Result value="1"',
        "empty": '',
    }

    def feedback_reply(self, kind):
        if kind == "500":
            return self.send(500, "<html><body>Internal Server Error</body></html>", "text/html")
        if kind == "late":
            time.sleep(25)
            kind = "ok"
        return self.send(200, self.FEEDBACK.get(kind, ""))


def feedback_request(body):
    """The request text of a feedback body "c=<base64>", %2B and %26 undone;
    None when the body is not of that form."""
    text = body.decode("latin-1")
    if not text.startswith("c="):
        return None
    try:
        return base64.b64decode(urllib.parse.unquote(text[2:]), validate=True).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        return None


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--pay", default="")
    ap.add_argument("--feedback", default="")
    ap.add_argument("--log", default="")
    ap.add_argument("--time-limit", type=float, default=3600)
    a = ap.parse_args()
    pay = json.loads(a.pay) if a.pay else {}
    Handler.state = State(a.root, pay, a.log, json.loads(a.feedback) if a.feedback else None)
    server = Server(("127.0.0.1", a.port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready %d" % server.server_address[1], flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())

    def watch_stdin():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        done.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    done.wait(a.time_limit)
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
