#!/usr/bin/python3
"""The stand-in services the client talks to, on free 127.0.0.1 ports: nginx
with the generated fixture catalogue, the catalogue's dynamic services, the
hub servers (answering with the fixture clips) and the account service. It
writes the client's settings file (KX_SETTINGS_FILE) with every address.

  service_set.py --dir RUN_DIR [--time-limit S] [--pay JSON] [--run PROGRAM [ARGS...]]

RUN_DIR keeps what lasts between runs: the client's documents (home/), the
generated media (media/) and the demo account (account.json, a password
made once per home). With --run, PROGRAM runs with the settings and the
platform variables set (KX_SETTINGS_FILE, KX_BUNDLE_DIR, KX_DOCUMENTS_DIR,
and without a display KX_SNAPSHOT_DIR); everything stops when it ends.
--pay (default: the variable KX_CATALOGUE_PAY) scripts the pay answers of the
catalogue's stand-in (its --pay). Without --run it prints "ready <catalogue port>" and the variables, and runs
until SIGTERM, standard input closes, or the time limit. Every child is
asked to end when this process ends, even when it is killed.
"""
import argparse
import ctypes
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PR_SET_PDEATHSIG = 1


def die_with_parent():
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except OSError:
        pass


class Services:
    def __init__(self, run_dir):
        self.run_dir = run_dir
        self.children = []

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=die_with_parent,
                             **kw)
        self.children.append(p)
        return p

    def stand_in(self, script, args, deadline=20):
        p = self.spawn(["/usr/bin/python3", os.path.join(HERE, script)] + args)
        end = time.time() + deadline
        while time.time() < end:
            line = p.stdout.readline().decode()
            if line.startswith("ready "):
                return [int(x) for x in line.split()[1:]]
            if not line and p.poll() is not None:
                break
        raise RuntimeError("%s did not start" % script)

    def stop(self):
        # Stand-ins end when their standard input closes; nginx and anything
        # left over get SIGTERM.
        for p in self.children:
            try:
                p.stdin.close()
            except OSError:
                pass
        end = time.time() + 3
        while time.time() < end and any(p.poll() is None for p in self.children[1:]):
            time.sleep(0.05)
        for p in reversed(self.children):
            if p.poll() is None:
                p.terminate()
        for p in self.children:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        self.children = []


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def start_nginx(svc, root, catalogue_port, prefix, first_port):
    os.makedirs(prefix, exist_ok=True)
    # A run in the directory of an earlier one reads only its own requests.
    if os.path.exists(os.path.join(prefix, "access.log")):
        os.unlink(os.path.join(prefix, "access.log"))
    with open(os.path.join(HERE, "catalogue", "nginx_locations.conf")) as f:
        locations = f.read().replace("@CATALOGUE@", "127.0.0.1:%d" % catalogue_port)
    for attempt in range(5):
        port = first_port if attempt == 0 else free_port()
        conf = """daemon off;
master_process off;
worker_processes 1;
pid {p}/nginx.pid;
error_log {p}/error.log info;
events {{ worker_connections 256; }}
http {{
  # The combined format, then the conditional and range headers a request carried.
  log_format standin '$remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent '
                     '"$http_referer" "$http_user_agent" ims="$http_if_modified_since" range="$http_range"';
  access_log {p}/access.log standin;
  client_body_temp_path {p}/body;
  proxy_temp_path {p}/proxy;
  fastcgi_temp_path {p}/fastcgi;
  uwsgi_temp_path {p}/uwsgi;
  scgi_temp_path {p}/scgi;
  default_type application/octet-stream;
  types {{ image/jpeg jpg; image/png png; image/gif gif; video/mp4 mp4; video/x-flv flv; text/html html; }}
  server {{
    listen 127.0.0.1:{port};
    root {root};
{locations}
  }}
}}
""".format(p=prefix, port=port, root=root, locations=locations)
        path = os.path.join(prefix, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        # Another process may hold the port: nginx then retries its bind for
        # a while, and an answer on the port is not from it. It writes its
        # pid file only once it listens.
        pid_file = os.path.join(prefix, "nginx.pid")
        if os.path.exists(pid_file):
            os.unlink(pid_file)
        p = svc.spawn(["/usr/sbin/nginx", "-p", prefix, "-c", path, "-e", os.path.join(prefix, "error.log")])

        def listening():
            try:
                with open(pid_file) as f:
                    ours = f.read().strip() == str(p.pid)
            except OSError:
                ours = False
            return ours and answers(port)

        end = time.time() + 10
        while time.time() < end and p.poll() is None and not listening():
            time.sleep(0.05)
        if p.poll() is None and listening():
            return port
        svc.children.remove(p)
        if p.poll() is None:
            p.kill()
    raise RuntimeError("nginx did not start")


def demo_account(run_dir):
    path = os.path.join(run_dir, "account.json")
    if os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    account = {"name": "demo", "password": secrets.token_urlsafe(9)}
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(account, f)
    return account


def rsa_modulus():
    with open(os.path.join(HERE, "account_test_key.txt")) as f:
        for line in f:
            if line.startswith("n "):
                return line.split()[1]
    return ""


def check_run_dir(run_dir):
    """Run output stays out of the source tree: under build/ or elsewhere."""
    top = os.path.realpath(os.path.join(HERE, "..", ".."))
    real = os.path.realpath(run_dir)
    if os.path.commonpath([top, real]) == top and not os.path.relpath(real, top).startswith("build"):
        sys.exit("service_set: --dir %s is inside the source tree; use build/... or a temporary directory" % run_dir)


def start(run_dir, time_limit, bundle=None, pay=""):
    run_dir = os.path.abspath(run_dir)
    check_run_dir(run_dir)
    for sub in ("home", "media", "bundle/Resource/640", "snapshots", "logs"):
        os.makedirs(os.path.join(run_dir, sub), exist_ok=True)
    # Made clips and pictures, shared by the runs of one build when it names a
    # cache: making them takes minutes on a loaded machine.
    media = os.environ.get("KX_MEDIA_CACHE") or os.path.join(run_dir, "media")
    os.makedirs(media, exist_ok=True)
    # The program's resource bundle (built beside it), under the catalogue's
    # main frame written below.
    if bundle and os.path.isdir(os.path.join(bundle, "Resource")):
        import shutil
        shutil.copytree(os.path.join(bundle, "Resource"), os.path.join(run_dir, "bundle", "Resource"),
                        dirs_exist_ok=True)
    svc = Services(run_dir)
    root = os.path.join(run_dir, "catalogue")
    limit = ["--time-limit", str(time_limit)]
    # The catalogue is generated for nginx's address, which is chosen first.
    port = free_port()
    base = "http://127.0.0.1:%d" % port
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "catalogue", "generate.py"), "--out", root, "--base", base,
                    "--media", media], check=True)
    dynamic = svc.stand_in("catalogue/catalogue.py", ["--root", root, "--log",
                                                      os.path.join(run_dir, "logs", "catalogue.log")] + limit +
                           (["--pay", pay] if pay else []))[0]
    nginx_port = start_nginx(svc, root, dynamic, os.path.join(run_dir, "nginx"), port)
    if nginx_port != port:
        base = "http://127.0.0.1:%d" % nginx_port
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "catalogue", "generate.py"), "--out", root, "--base",
                        base, "--media", media], check=True)
    with open(os.path.join(root, "facts.json"), encoding="utf-8") as f:
        facts = json.load(f)
    clip = facts["clips"]["mp4"]
    # Each clip's query is answered with that clip; others with the mp4 clip.
    def clip_answer(c, path=None):
        return {"file": os.path.join(root, c["path"]),
                "servers": [{"url": base + "/" + (path or c["path"]), "ref": base + "/", "type": 0}]}
    by_url = {key: clip_answer(c) for c in facts["clips"].values()
              for key in (base + "/" + c["path"], c["gcid"].lower())}
    # A slowed copy names only itself, so that no fast source takes over.
    by_url.update({base + "/slow/" + c["path"]: clip_answer(c, "slow/" + c["path"]) for c in facts["clips"].values()})
    hub_script = {"shub": clip_answer(clip),
                  # A download address of the VOD link form is asked by its gcid.
                  "by_url": {"shub": by_url},
                  "phub": {"peers": []}, "tracker": {"peers": []}, "cdn": {"nodes": []}}
    with open(os.path.join(run_dir, "hub.json"), "w") as f:
        json.dump(hub_script, f)
    hubs = svc.stand_in("hub.py", ["--script", os.path.join(run_dir, "hub.json"), "--log",
                                   os.path.join(run_dir, "logs", "hub.log")] + limit)
    account = demo_account(run_dir)
    with open(os.path.join(run_dir, "account_script.json"), "w") as f:
        json.dump({"users": {account["name"]: account["password"]}}, f)
    acc = svc.stand_in("account_server.py", ["serve", "--script", os.path.join(run_dir, "account_script.json"),
                                             "--key", os.path.join(HERE, "account_test_key.txt"), "--log",
                                             os.path.join(run_dir, "logs", "account.log")] + limit)[0]

    settings = {
        "ui.server.catalogue": base, "ui.server.movie_location": base, "ui.server.pay": base,
        "ui.server.config": base + "/app_config.xml", "ui.server.version": base + "/ipad_version?",
        "ui.server.store_page": base + "/web/store.html", "ui.server.feedback": base,
        "ui.server.account_web": base + "/web/account.html",
        "res_query_setting.shub_addr": "127.0.0.1", "res_query_setting.shub_port": hubs[0],
        "res_query_setting.phub_addr": "127.0.0.1", "res_query_setting.phub_port": hubs[1],
        "res_query_setting.tracker_addr": "127.0.0.1", "res_query_setting.tracker_port": hubs[2],
        "res_query_setting.cdn_manager_addr": "127.0.0.1", "res_query_setting.cdn_manager_port": hubs[3],
        "res_query_setting.partner_cdn_addr": "", "rc.server_host": "",
        "member.main_server_host": "127.0.0.1", "member.main_server_port": acc,
        "member.portal_server_host": "127.0.0.1", "member.portal_server_port": acc,
        "member.vip_main_server_host": "127.0.0.1", "member.vip_main_server_port": acc,
        "member.vip_portal_server_host": "127.0.0.1", "member.vip_portal_server_port": acc,
        "member.rsa_modulus": rsa_modulus(),
        "upload.listen": "127.0.0.1", "system.local_ip": "127.0.0.1",
        # Peer ports of the engine's transfer layer: free ones, beside other clients on this host.
        "ptl_setting.tcp_port": 0, "ptl_setting.udp_port": 0,
        # The Wi-Fi upload server on a port of its own, so that runs side by side never meet.
        "upload.port": free_port(),
    }
    settings_path = os.path.join(run_dir, "settings.cfg")
    with open(settings_path, "w") as f:
        for k, v in settings.items():
            f.write("%s=%s\n" % (k, v))
    # The shipped main frame points at the stand-in catalogue as well.
    with open(os.path.join(root, "xml_mobile", "main_frame.cxml"), "rb") as f:
        frame = f.read()
    for res in ("bundle/Resource", "bundle/Resource/640"):
        with open(os.path.join(run_dir, res, "main_frame.cxml"), "wb") as f:
            f.write(frame)
    env = {"KX_SETTINGS_FILE": settings_path, "KX_BUNDLE_DIR": os.path.join(run_dir, "bundle"),
           "KX_DOCUMENTS_DIR": os.path.join(run_dir, "home")}
    return svc, base, env, account


def headless():
    backend = os.environ.get("KX_BACKEND", "")
    if backend:
        return backend != "sdl"
    return not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--time-limit", type=float, default=3600)
    ap.add_argument("--bundle", help="directory holding Resource/ (default: the program's)")
    ap.add_argument("--pay", default=os.environ.get("KX_CATALOGUE_PAY", ""),
                    help='pay answers of the catalogue stand-in, e.g. {"1004": [1, 0]}')
    ap.add_argument("--run", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    stop = {"now": False}
    signal.signal(signal.SIGTERM, lambda *_: stop.update(now=True))
    bundle = a.bundle or (os.path.dirname(os.path.abspath(a.run[0])) if a.run else None)
    svc, base, env, account = start(a.dir, a.time_limit, bundle, a.pay)
    try:
        print("services: catalogue %s" % base, flush=True)
        print("demo account: %s / %s" % (account["name"], account["password"]), flush=True)
        if a.run:
            child_env = dict(os.environ, **env)
            if headless():
                # An empty KX_SNAPSHOT_DIR from the caller means no snapshots.
                child_env.setdefault("KX_SNAPSHOT_DIR", os.path.join(os.path.abspath(a.dir), "snapshots"))
                child_env.setdefault("ALSOFT_DRIVERS", "null")
                if child_env["KX_SNAPSHOT_DIR"]:
                    print("no display: snapshots go to %s" % child_env["KX_SNAPSHOT_DIR"], flush=True)
            client = subprocess.Popen(a.run, env=child_env, preexec_fn=die_with_parent)
            signal.signal(signal.SIGTERM, lambda *_: client.terminate())
            signal.signal(signal.SIGINT, lambda *_: client.terminate())
            return client.wait()
        print("ready %d" % int(base.rsplit(":", 1)[1]), flush=True)
        for k, v in env.items():
            print("%s=%s" % (k, v), flush=True)
        end = time.time() + a.time_limit
        import select
        while not stop["now"] and time.time() < end:
            r, _, _ = select.select([sys.stdin], [], [], 0.5)
            if r and not os.read(sys.stdin.fileno(), 4096):
                break
        return 0
    finally:
        svc.stop()


if __name__ == "__main__":
    sys.exit(main())
