#!/usr/bin/env bash
# Measures the HTTP layer of the dry-run service on loopback, beside nginx serving the same bytes.
#
#   scripts/bench.sh [CONFIG]        default CONFIG: control-unit/config/config.yaml
#
# Starts `build/control-unit/control-unit --dry-run --config CONFIG` (build it first) from the
# config's directory, as scripts/run-dry-run.sh does. The API port is `port:` of the `api:` block
# of CONFIG and the metrics port `port:` of its `prometheus:` block (read with awk: keep each on a
# line of its own). The API must speak plain HTTP (empty TLS paths), and the ports must be free.
# To measure a server that is already running instead, set BENCH_PID, BENCH_API_PORT and
# BENCH_METRICS_PORT; nothing is started then but nginx.
#
# Installs wrk, nginx and python3 from Debian when they are missing. Prints, for rounds that run
# wrk against the service and nginx in turn: requests per second, p99 latency and CPU time per
# request (from /proc/<pid>/stat; nginx runs as one process, one worker), with the ratios
# service/nginx. Then the idle-flood figure (IDLE idle and TRICKLE one-byte-per-second
# connections open, then FRESH sequential requests on new connections: answered count, p50/p99)
# and the metrics figure (two keep-alive scrapers and twenty idle connections open, then fresh
# scrapes: slowest answer). Last, the non-reading flood, over plain HTTP and over TLS, each against a
# fresh dry-run service of its own (not with BENCH_PID): FLOOD clients with small receive buffers
# each pipeline three requests for the largest swagger UI file and read nothing, for FLOOD_HOLD
# seconds; printed are the service's resident memory idle, at its peak and FLOOD_AFTER seconds after
# the clients have gone, its threads idle and at their peak, fresh GET /battery and GET /metrics
# p50/p99 during the flood, and the status of a PUT /cameras/restart sent during it.
#
# With enough CPUs, the service and nginx run on one and the same CPU and wrk on others, so that
# where the scheduler puts them (which moves figures by a third on a shared machine) does not count;
# the median of the rounds' ratios is printed last.
#
# Settings (environment): BENCH_PATH (GET path, default /beacon), BENCH_SECONDS (5 per wrk run),
# BENCH_CONNECTIONS (64), BENCH_THREADS (2), BENCH_ROUNDS (5), BENCH_NGINX_PORT (18080),
# BENCH_IDLE (500), BENCH_TRICKLE (50), BENCH_FRESH (100), BENCH_FLOOD (1000), BENCH_FLOOD_HOLD (10),
# BENCH_FLOOD_AFTER (60; 0 skips the flood), BENCH_PIN (1; 0 leaves placement to the scheduler; never
# applied to a server given by BENCH_PID, nor then to nginx).
set -euo pipefail
cd "$(dirname "$0")/.."

config=$(realpath "${1:-control-unit/config/config.yaml}")
path=${BENCH_PATH:-/beacon}
seconds=${BENCH_SECONDS:-5}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-2}
rounds=${BENCH_ROUNDS:-5}
nginx_port=${BENCH_NGINX_PORT:-18080}

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
command -v python3 >/dev/null || missing+=(python3)
command -v curl >/dev/null || missing+=(curl)
command -v openssl >/dev/null || missing+=(openssl)
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

cpus=$(nproc)
pin_server=()
pin_client=()
if [ "${BENCH_PIN:-1}" = 1 ] && [ -z "${BENCH_PID:-}" ] && [ "$cpus" -ge $((threads + 2)) ] && command -v taskset >/dev/null; then
  pin_server=(taskset -c $((cpus - 1)))
  pin_client=(taskset -c $((cpus - 1 - threads))-$((cpus - 2)))
fi

work=$(mktemp -d)
service_pid=""
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# `port:` inside the top-level block `$1:` of the config.
config_port() {
  awk -v block="$1:" '
    /^[^ #]/ { inside = ($1 == block) }
    inside && $1 == "port:" { print $2; exit }' "$config"
}

wait_for_port() {
  for _ in $(seq 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/"; then return 0; fi
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

if [ -n "${BENCH_PID:-}" ]; then
  pid=$BENCH_PID
  api_port=$BENCH_API_PORT
  metrics_port=$BENCH_METRICS_PORT
else
  binary=$PWD/build/control-unit/control-unit
  [ -x "$binary" ] || { echo "build $binary first" >&2; exit 1; }
  api_port=$(config_port api)
  metrics_port=$(config_port prometheus)
  (cd "$(dirname "$config")" && exec "${pin_server[@]}" "$binary" --dry-run --config "$config" >"$work/service.log" 2>&1) &
  service_pid=$!
  pid=$service_pid
fi
wait_for_port "$api_port"
if [ -z "${BENCH_PID:-}" ] && [ "$path" = /beacon ]; then
  # GET /beacon answers 500 until the status file holds the beacon; a fresh dry run has none yet.
  curl -s -o /dev/null -X PUT -H 'Content-Type: application/json' -d '{"enabled": false}' \
    "http://127.0.0.1:$api_port/beacon"
fi

# The same bytes and content type from nginx, kept in memory (no file read per request).
curl -s -D "$work/headers" -o "$work/body" "http://127.0.0.1:$api_port$path"
status=$(awk 'NR == 1 { print $2 }' "$work/headers")
content_type=$(awk 'tolower($1) == "content-type:" { sub(/^[^:]*: */, ""); sub(/\r$/, ""); print }' "$work/headers")
[ "$status" = 200 ] || { echo "GET $path answered $status" >&2; exit 1; }
# Quoted for nginx: backslash and quote escaped, and "$" (which would start a variable) spelled ${dollar}.
body=$(sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g" -e 's/\$/${dollar}/g' "$work/body")
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  geo \$dollar { default "\$"; }
  server {
    listen 127.0.0.1:$nginx_port;
    location = $path { default_type "$content_type"; return 200 '$body'; }
  }
}
EOF
"${pin_server[@]}" "$nginx_bin" -c "$work/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
wait_for_port "$nginx_port"
cmp -s "$work/body" <(curl -s "http://127.0.0.1:$nginx_port$path") || { echo "nginx serves other bytes" >&2; exit 1; }

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# One wrk run: "requests per_second p99_ms cpu_us_per_request".
measure() {
  local port=$1 target_pid=$2 before after out
  before=$(cpu_ticks "$target_pid")
  out=$("${pin_client[@]}" wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$port$path")
  after=$(cpu_ticks "$target_pid")
  echo "$out" | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    / requests in / { requests = $1 }
    /Requests\/sec:/ { rate = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx|Socket errors/ { print "wrk: " $0 > "/dev/stderr" }
    END { printf "%d %.0f %.3f %.2f\n", requests, rate, p99, ticks * 1e6 / hz / requests }'
}

placement="left to the scheduler"
if [ "${#pin_server[@]}" -gt 0 ]; then placement="servers on CPU ${pin_server[2]}, wrk on CPUs ${pin_client[2]}"; fi
echo "GET $path, $(wc -c <"$work/body") body bytes, wrk -t$threads -c$connections -d${seconds}s, $rounds rounds, $placement"
printf "%-8s %-8s %10s %12s %10s %14s\n" round server requests requests/s p99_ms cpu_us/request
declare -a ratios_rate ratios_p99 ratios_cpu
for round in $(seq "$rounds"); do
  read -r s_req s_rate s_p99 s_cpu < <(measure "$api_port" "$pid")
  read -r n_req n_rate n_p99 n_cpu < <(measure "$nginx_port" "$nginx_pid")
  printf "%-8s %-8s %10s %12s %10s %14s\n" "$round" service "$s_req" "$s_rate" "$s_p99" "$s_cpu" "$round" nginx "$n_req" "$n_rate" "$n_p99" "$n_cpu"
  ratios_rate+=("$(awk -v a="$s_rate" -v b="$n_rate" 'BEGIN { printf "%.2f", a / b }')")
  ratios_p99+=("$(awk -v a="$s_p99" -v b="$n_p99" 'BEGIN { printf "%.2f", a / b }')")
  ratios_cpu+=("$(awk -v a="$s_cpu" -v b="$n_cpu" 'BEGIN { printf "%.2f", a / b }')")
done
echo "service/nginx per round: throughput ${ratios_rate[*]}; p99 ${ratios_p99[*]}; CPU per request ${ratios_cpu[*]}"
median() { printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "service/nginx median: throughput $(median "${ratios_rate[@]}"); p99 $(median "${ratios_p99[@]}"); CPU per request $(median "${ratios_cpu[@]}")"

# The HTTP client that the measurements below share: fresh connections, one request each.
cat >"$work/bench_client.py" <<'EOF'
import math, socket, ssl, time

context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE

def connect(port, secure=False, receive_buffer=0, timeout=5):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return context.wrap_socket(s) if secure else s

# The status of the next reply, once its body is in; None when the connection ends first.
def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            return None
        body += chunk
    return int(head.split(b" ")[1])

def request(target, method="GET"):
    return f"{method} {target} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n".encode()

# (status, milliseconds) of one request on a fresh connection.
def fresh(port, target, method="GET", secure=False, timeout=5):
    start = time.monotonic()
    try:
        with connect(port, secure, timeout=timeout) as s:
            s.sendall(request(target, method))
            status = read_reply(s)
    except OSError:
        status = None
    return status, (time.monotonic() - start) * 1000

def percentile(values, p):
    values = sorted(values)
    return values[max(0, math.ceil(p / 100 * len(values)) - 1)]
EOF
export PYTHONPATH="$work"

python3 - "$api_port" "$metrics_port" "$path" "${BENCH_IDLE:-500}" "${BENCH_TRICKLE:-50}" "${BENCH_FRESH:-100}" <<'EOF'
import sys, threading, time
from bench_client import connect, fresh, percentile, read_reply, request

api_port, metrics_port, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
idle_count, trickle_count, fresh_count = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])

# Idle flood: silent connections, and connections that send their header one byte a second.
idle = [connect(api_port) for _ in range(idle_count)]
trickle = [connect(api_port) for _ in range(trickle_count)]
stop = threading.Event()
def trickle_bytes():
    text = request(path) * 100
    at = 0
    while not stop.wait(1.0):
        for s in trickle:
            try:
                s.send(text[at:at + 1])
            except OSError:
                pass
        at += 1
sender = threading.Thread(target=trickle_bytes)
sender.start()
time.sleep(1.5)
results = [fresh(api_port, path) for _ in range(fresh_count)]
stop.set()
sender.join()
for s in idle + trickle:
    s.close()
answered = [ms for status, ms in results if status == 200]
print(f"idle flood ({idle_count} idle, {trickle_count} trickling): {len(answered)}/{fresh_count} fresh requests "
      f"answered 200" + (f", p50 {percentile(answered, 50):.2f} ms, p99 {percentile(answered, 99):.2f} ms, "
      f"max {max(answered):.2f} ms" if answered else ""))

# Metrics: two keep-alive scrapers and twenty idle connections, then fresh scrapes.
idle = [connect(metrics_port) for _ in range(20)]
stop = threading.Event()
def scrape():
    with connect(metrics_port) as s:
        while not stop.is_set():
            s.sendall(request("/metrics"))
            if read_reply(s) != 200:
                return
scrapers = [threading.Thread(target=scrape) for _ in range(2)]
for t in scrapers:
    t.start()
time.sleep(0.5)
results = [fresh(metrics_port, "/metrics") for _ in range(20)]
stop.set()
for t in scrapers:
    t.join()
for s in idle:
    s.close()
answered = [ms for status, ms in results if status == 200]
print(f"metrics (2 keep-alive scrapers, 20 idle): {len(answered)}/20 fresh scrapes answered 200"
      + (f", slowest {max(answered):.2f} ms" if answered else ""))
EOF

if [ -n "${BENCH_PID:-}" ] || [ "${BENCH_FLOOD_AFTER:-60}" = 0 ]; then exit 0; fi
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=localhost >/dev/null 2>&1
for mode in plain tls; do
  python3 - "$binary" "$config" "$work" "$mode" "${BENCH_FLOOD:-1000}" "${BENCH_FLOOD_HOLD:-10}" \
    "${BENCH_FLOOD_AFTER:-60}" "${pin_server[@]}" <<'EOF'
import os, re, resource, signal, socket, subprocess, sys, threading, time
from bench_client import connect, fresh, percentile, request

binary, config, work, mode = sys.argv[1:5]
count, hold, after = int(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7])
pin = sys.argv[8:]
tls = mode == "tls"
target = "/swagger/swagger-ui-bundle.js"
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

# The configuration with the ports, files and TLS of this run.
directory = os.path.join(work, "flood-" + mode)
os.makedirs(directory)
api_port, metrics_port = free_port(), free_port()
values = {("api", "port"): api_port, ("prometheus", "port"): metrics_port,
          ("log", "directory"): directory + "/logs", ("global", "status_file"): directory + "/state.json"}
if tls:
    values[("api", "ssl_certificate_chain")] = work + "/cert.pem"
    values[("api", "private_key_file")] = work + "/key.pem"
block, lines = None, []
for line in open(config).read().splitlines():
    top = re.match(r"^([A-Za-z_]+):", line)
    if top:
        block = top.group(1)
    key = line.strip().split(":")[0]
    if line.startswith("  ") and (block, key) in values:
        line = f"  {key}: {values[(block, key)]}"
    lines.append(line)
with open(directory + "/config.yaml", "w") as f:
    f.write("\n".join(lines) + "\n")
log = open(directory + "/service.log", "w")
service = subprocess.Popen(pin + [binary, "--dry-run", "--config", "config.yaml"], cwd=directory, stdout=log,
                           stderr=subprocess.STDOUT)

def status_of(pid):
    fields = {}
    for line in open(f"/proc/{pid}/status"):
        name, _, value = line.partition(":")
        fields[name] = value.split()
    return int(fields["VmRSS"][0]) / 1024, int(fields["Threads"][0])

def figures(results):
    answered = [ms for status, ms in results if status == 200]
    if not answered:
        return f"0/{len(results)} answered 200"
    return (f"{len(answered)}/{len(results)} answered 200, p50 {percentile(answered, 50):.1f} ms, "
            f"p99 {percentile(answered, 99):.1f} ms")

try:
    for _ in range(300):
        if fresh(api_port, "/battery", secure=tls)[0] == 200:
            break
        time.sleep(0.1)
    fresh(metrics_port, "/metrics")
    fresh(api_port, target, secure=tls)
    time.sleep(1)
    idle_rss, idle_threads = status_of(service.pid)

    peak = [idle_rss, idle_threads]
    sampling = threading.Event()
    def sample():
        while not sampling.wait(0.1):
            rss, threads = status_of(service.pid)
            peak[0], peak[1] = max(peak[0], rss), max(peak[1], threads)
    sampler = threading.Thread(target=sample)
    sampler.start()

    # Connections that ask for the file three times and never read; they stay open for the hold.
    flood = []
    burst = request(target) * 3
    for _ in range(count):
        try:
            s = connect(api_port, tls, 2048, timeout=30)
            s.sendall(burst)
            flood.append(s)
        except OSError:
            pass
    restart = {}
    def restart_cameras():
        restart["result"] = fresh(api_port, "/cameras/restart", "PUT", secure=tls, timeout=30)
    restarter = threading.Thread(target=restart_cameras)
    restarter.start()
    battery, metrics = [], []
    end = time.monotonic() + hold
    while time.monotonic() < end:
        battery.append(fresh(api_port, "/battery", secure=tls))
        metrics.append(fresh(metrics_port, "/metrics"))
        time.sleep(0.02)
    restarter.join()
    for s in flood:
        s.close()
    sampling.set()
    sampler.join()
    time.sleep(after)
    after_rss, after_threads = status_of(service.pid)
    status, ms = restart.get("result", (None, 0))
    print(f"non-reading flood over {'TLS' if tls else 'plain HTTP'}: {len(flood)} clients x 3 GET {target}, "
          f"reading nothing for {hold:.0f} s")
    print(f"  resident memory: idle {idle_rss:.1f} MB, peak {peak[0]:.1f} MB, {after:.0f} s after {after_rss:.1f} MB; "
          f"threads: idle {idle_threads}, peak {peak[1]}, after {after_threads}")
    print(f"  during it: fresh GET /battery {figures(battery)}; fresh GET /metrics {figures(metrics)}; "
          f"PUT /cameras/restart {status} in {ms:.0f} ms")
finally:
    service.send_signal(signal.SIGTERM)
    service.wait(60)
EOF
done
