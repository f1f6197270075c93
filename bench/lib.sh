# Sourced by the bench scripts: a free loopback port and a throw-away nginx
# serving a directory. Needs `dir`, a temporary directory the script removes;
# bench_stop_nginx belongs in the script's exit trap.

command -v nginx >/dev/null || PATH="$PATH:/usr/sbin"
nginx_pid=

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# bench_start_nginx <port> <root> <worker connections> [http lines] [server lines]
# Runs nginx in the foreground, without the caller's descriptor 3 (a server's
# standard input must not be held open), and returns once it answers.
bench_start_nginx() {
  local port=$1 root=$2 connections=$3 http_extra=${4:-} server_extra=${5:-}
  mkdir -p "$dir/tmp"
  cat > "$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections $connections; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  $http_extra
  server {
    listen 127.0.0.1:$port;
    root $root;
    $server_extra
  }
}
CONF
  nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" 3>&- &
  nginx_pid=$!
  # Any answer, even an error status, means it listens.
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
}

bench_stop_nginx() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  return 0
}
