#!/usr/bin/env bash
# A generated movie list of 5,000 titles read into catalogue records, against
# Python's xml.parsers.expat with empty handlers and `xmllint --stream --noout`
# over the same file in the same run. Each reads it ROUNDS times in one
# process; prints seconds per read, the ratios of throughputs (ours / peer)
# and each process's peak memory. Usage: movie_list_vs_expat.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
tool="$build/bench-tools/movie_list_read"
[[ -x "$tool" ]] || { echo "movie_list_vs_expat: $tool missing" >&2; exit 1; }
command -v xmllint >/dev/null || { echo "movie_list_vs_expat: xmllint missing (libxml2-utils)" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir" "$tool" "${MOVIE_LIST_ROUNDS:-20}" "${MOVIE_LIST_TITLES:-5000}" <<'PY'
import os, subprocess, sys, time
d, tool, rounds, titles = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
doc = os.path.join(d, "movie_list_all_all_all_movie_h.cxml")
with open(doc, "w", encoding="utf-8") as f:
    f.write(f'<movie_list total_count="{titles}" start_index="0" return_count="{titles}" total_page="1" current_page="1">\n')
    f.write("<url_next_movie_list>http://h/list/next.cxml</url_next_movie_list>\n")
    for i in range(titles):
        f.write(f'<movie_info movie_id="{100000 + i}" movie_type="{i % 4}" is_finished="{i % 2}">'
                f"<pay_type>{i % 3 == 0:d}</pay_type><update_info>更新至{i % 40}集</update_info>"
                f"<version_info>高清</version_info><title>电影标题 {i}</title><single_intro>一句话介绍 {i}</single_intro>"
                f"<url_poster>http://img.example/p/{i}.jpg</url_poster>"
                f"<url_movie_detail>http://cat.example/movie/{i}/detail.cxml</url_movie_detail>"
                f"<url_comment>http://cat.example/c/{i}_</url_comment><director>导演{i % 97}</director>"
                f"<artist>演员甲 演员乙 演员{i % 13}</artist><year>{1990 + i % 30}</year><area>内地</area>"
                f"<play_time>{80 + i % 60}</play_time><short_intro>{'简短的介绍文字' * 4}</short_intro>"
                f"<score>{i % 10}.{i % 7}</score></movie_info>\n")
    f.write("</movie_list>\n")
size_mb = os.path.getsize(doc) / 1e6

peer_py = ("import sys, xml.parsers.expat\n"
           "for _ in range(int(sys.argv[2])):\n"
           "    p = xml.parsers.expat.ParserCreate()\n"
           "    p.StartElementHandler = lambda n, a: None\n"
           "    p.EndElementHandler = lambda n: None\n"
           "    p.CharacterDataHandler = lambda t: None\n"
           "    with open(sys.argv[1], 'rb') as f: p.ParseFile(f)\n")

def run(argv):
    best = None
    peak = 0
    for _ in range(3):
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"{argv[0]} failed: {err.decode(errors='replace')[:300]}")
        best = elapsed if best is None else min(best, elapsed)
    # Peak memory of one more run, from the kernel's accounting of the child.
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        os.execvp(argv[0], argv)
    _, _, usage = os.wait4(pid, 0)
    return best / rounds, usage.ru_maxrss / 1024

ours, ours_mb = run([tool, doc, str(rounds)])
py, py_mb = run(["python3", "-c", peer_py, doc, str(rounds)])
lint, lint_mb = run(["xmllint", "--stream", "--noout"] + [doc] * rounds)
print(f"movie list of {titles} titles, {size_mb:.1f} MB, {rounds} reads per process")
print(f"records: {ours * 1000:.1f} ms/read, peak {ours_mb:.1f} MiB")
print(f"python expat (empty handlers): {py * 1000:.1f} ms/read, peak {py_mb:.1f} MiB")
print(f"xmllint --stream: {lint * 1000:.1f} ms/read, peak {lint_mb:.1f} MiB")
print(f"ratio movie_list_records vs python_expat: {py / ours:.2f}x (higher is better; target >= 1.0x)")
print(f"ratio movie_list_records vs xmllint_stream: {lint / ours:.2f}x (higher is better; target >= 0.3x)")
PY
