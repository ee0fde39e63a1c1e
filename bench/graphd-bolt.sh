#!/usr/bin/env bash
# graphd over Bolt from several connections: the document back end's create and read by path,
# with statements per second and each statement's cost in round trips of a loopback TCP
# ping-pong of the same message sizes (the physical limit of one round trip).
#
# Usage: bench/graphd-bolt.sh [build-dir]   (default: build/i-release, a Release build)
# Environment: CONNECTIONS (default 8), OPS (statements per connection and phase, default 2000),
#              DATA_DIR (set: graphd logs every commit to disk there; unset: memory only).
#              DURABLE=1: instead, durable single-statement CREATE transactions from 1 and from 16
#              connections (a data directory under the build directory, so on the same disk),
#              against one fdatasync of a small append there measured in the same run. Target:
#              16 writers commit at least 8x the single writer's rate (commits share a flush), and
#              one durable commit costs at most 1.5 flushes. The transactions are the back end's
#              (BEGIN, RUN+PULL, COMMIT, which hold the database's writer lock across the client's
#              round trip to COMMIT); beside them, with their own ratios, the same transaction
#              pipelined as the driver's ExecuteQuery sends it (BEGIN, RUN, PULL and COMMIT in one
#              write) and the same CREATE in auto-commit, where the lock is held only while graphd
#              works. Last, the same ratios for bench/group_commit_floor, the least group-commit
#              server (a thread per connection, a record appended, one flush for all waiting),
#              the most this machine's disk and scheduler allow such a server. Each figure is
#              the median of ROUNDS rounds (default 3).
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
pid=""
trap '[[ -n "$pid" ]] && kill $pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# Starts graphd (logging to $1 when given) and sets $port.
start_graphd() {
  {
    echo 'bolt_listen: "127.0.0.1:0"'
    echo 'http_listen: ""'
    [[ -n "${1:-}" ]] && echo "data_dir: \"$1\""
    echo 'users:'
    echo '  - name: bench'
    echo "    password: $password"
    echo '    roles: [admin]'
  } > "$work/graphd.yaml"
  "$graphd" --config "$work/graphd.yaml" > "$work/graphd.log" 2>&1 &
  pid=$!
  # The port graphd bound, from its start-up line (bounded wait).
  port=""
  for _ in $(seq 1 100); do
    port="$(grep -o 'Bolt listening.*' "$work/graphd.log" | grep -oE 'port[^0-9]+[0-9]+' | grep -oE '[0-9]+$' || true)"
    [[ -n "$port" ]] && break
    kill -0 $pid 2>/dev/null || { cat "$work/graphd.log" >&2; exit 1; }
    sleep 0.1
  done
  [[ -n "$port" ]] || { echo "graphd did not start" >&2; cat "$work/graphd.log" >&2; exit 1; }
}

stop_graphd() {
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  pid=""
}

if [[ -z "${DURABLE:-}" ]]; then
  start_graphd "${DATA_DIR:-}"
  "$driver" --port "$port" --user bench --password "$password" \
    --connections "${CONNECTIONS:-8}" --ops "${OPS:-2000}"
  exit 0
fi

data="$build/graphd-bench-data"
floor="$build/bench/group_commit_floor"
[[ -x "$floor" ]] || { echo "missing $floor: build the target group_commit_floor" >&2; exit 1; }
# The machine's speed drifts within seconds, so every measurement is made ROUNDS times (default
# 3), the rounds one after another, and the figures are the medians over the rounds.
rounds="${ROUNDS:-3}"
declare -A rates
for round in $(seq 1 "$rounds"); do
  for mode in transaction pipelined autocommit; do
    flags=(--create-only)
    [[ "$mode" != transaction ]] && flags+=("--$mode")
    for connections in 1 16; do
      rm -rf "$data"
      start_graphd "$data"
      ops=$(( ${OPS:-4000} / connections ))
      line="$("$driver" --port "$port" --user bench --password "$password" \
        --connections "$connections" --ops "$ops" "${flags[@]}" | grep '^create')"
      rate="$(awk '{print $2}' <<<"$line")"
      rates[$mode$connections]+=" $rate"
      echo "round $round: durable create ($mode), $connections connection(s): $rate commits/s"
      stop_graphd
    done
  done
  # The least group-commit server, on the same disk: the most a 16-to-1 ratio can be here.
  mkdir -p "$data"
  for connections in 1 16; do
    rate="$("$floor" "$data/floor.log" "$connections" $(( ${OPS:-4000} / connections )) |
      awk '{print $1}')"
    rates[floor$connections]+=" $rate"
    echo "round $round: least group-commit server, $connections connection(s): $rate commits/s"
  done
  # One fdatasync of a small append, on the same disk.
  flush_us="$(python3 - "$data/flush-probe" <<'PY'
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
n = 500
start = time.perf_counter()
for _ in range(n):
    os.write(fd, b"x" * 100)
    os.fdatasync(fd)
print((time.perf_counter() - start) / n * 1e6)
os.close(fd)
PY
)"
  rates[flush]+=" $flush_us"
  printf 'round %d: fdatasync of a small append: %.1f us\n' "$round" "$flush_us"
  rm -rf "$data"
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {
  print (NR % 2 == 1) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
flush_us="$(median <<<"${rates[flush]}")"
printf 'medians over %d rounds; fdatasync of a small append: %.1f us\n' "$rounds" "$flush_us"
for mode in transaction pipelined autocommit floor; do
  r1="$(median <<<"${rates[${mode}1]}")"
  r16="$(median <<<"${rates[${mode}16]}")"
  ratio_note="(target >= 8)"
  flush_note="(target <= 1.5)"
  if [[ "$mode" == floor ]]; then
    mode="least group-commit server"
    ratio_note="(what this machine allows such a server)"
    flush_note=""
  fi
  awk -v m="$mode" -v r1="$r1" -v r16="$r16" -v f="$flush_us" -v rn="$ratio_note" \
    -v fn="$flush_note" 'BEGIN {
    printf "%s: %.0f commits/s from 1 writer, %.0f from 16\n", m, r1, r16
    printf "%s: 16 writers / 1 writer: %.2fx %s\n", m, r16 / r1, rn
    printf "%s: one durable commit: %.2f flushes %s\n", m, (1e6 / r1) / f, fn
  }'
done
