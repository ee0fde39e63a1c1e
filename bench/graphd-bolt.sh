#!/usr/bin/env bash
# graphd over Bolt from several connections: the document back end's create and read by path,
# with statements per second and each statement's cost in round trips of a loopback TCP
# ping-pong of the same message sizes (the physical limit of one round trip).
#
# Usage: bench/graphd-bolt.sh [build-dir]   (default: build/i-release, a Release build)
# Environment: CONNECTIONS (default 8), OPS (statements per connection and phase, default 2000),
#              DATA_DIR (set: graphd logs every commit to disk there; unset: memory only).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build/i-release}")"
graphd="$build/cmd/graphd/graphd"
driver="$build/bench/graphd_bolt_load"
for f in "$graphd" "$driver"; do
  [[ -x "$f" ]] || { echo "missing $f: build the targets graphd_main and graphd_bolt_load" >&2; exit 1; }
done

work="$(mktemp -d)"
password="bench-$RANDOM$RANDOM"
{
  echo 'bolt_listen: "127.0.0.1:0"'
  echo 'http_listen: ""'
  [[ -n "${DATA_DIR:-}" ]] && echo "data_dir: \"$DATA_DIR\""
  echo 'users:'
  echo '  - name: bench'
  echo "    password: $password"
  echo '    roles: [admin]'
} > "$work/graphd.yaml"

"$graphd" --config "$work/graphd.yaml" > "$work/graphd.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT

# The port graphd bound, from its start-up line (bounded wait).
port=""
for _ in $(seq 1 100); do
  port="$(grep -o 'Bolt listening.*' "$work/graphd.log" | grep -oE 'port[^0-9]+[0-9]+' | grep -oE '[0-9]+$' || true)"
  [[ -n "$port" ]] && break
  kill -0 $pid 2>/dev/null || { cat "$work/graphd.log" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$port" ]] || { echo "graphd did not start" >&2; cat "$work/graphd.log" >&2; exit 1; }

"$driver" --port "$port" --user bench --password "$password" \
  --connections "${CONNECTIONS:-8}" --ops "${OPS:-2000}"
