# Shared by bench/http-health and bench/http-edge: one measured wrk run against a server, with the
# CPU time the server spent on it.
#
# Both servers run in a session of their own (nginx daemonizes; kiv is started with setsid), so
# that the kernel's per-session scheduling groups treat them alike: a server left in the script's
# session would share its CPU share with wrk.

# cpu_ticks PID...: user plus system clock ticks of the processes and their children's threads.
cpu_ticks() {
  local total=0 pid child
  for pid in "$@"; do
    for child in "$pid" $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do
      [ -r "/proc/$child/stat" ] || continue
      total=$(( total + $(sed 's/^.*) //' "/proc/$child/stat" | awk '{print $12 + $13}') ))
    done
  done
  echo "$total"
}

# measure PID CONNECTIONS THREADS DURATION URL [HEADER]: prints "requests/s cpu-µs-per-request"
# for one wrk run, the CPU being that of PID and its children during the run.
measure() {
  local pid="$1" conns="$2" wrk_threads="$3" secs="$4" url="$5" header="${6:-}"
  local args=(-t "$wrk_threads" -c "$conns" -d "${secs}s")
  [ -n "$header" ] && args+=(-H "$header")
  local before after out
  before="$(cpu_ticks "$pid")"
  out="$(taskset -c "$client_cpus" wrk "${args[@]}" "$url")"
  after="$(cpu_ticks "$pid")"
  awk -v ticks="$(( after - before ))" -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%s %.2f\n", rps, (n > 0 ? ticks * 1e6 / hz / n : 0) }' <<<"$out"
}

# row NAME KIV_RESULT NGINX_RESULT: one line of the table from two measure results.
print_row() {
  awk -v name="$1" -v k="$2" -v n="$3" 'BEGIN {
    split(k, a, " "); split(n, b, " ");
    printf "%-22s %12.0f %12.0f %7.2f %10.2f %10.2f\n", name, a[1], b[1], a[1] / b[1], a[2], b[2] }'
}

print_header() {
  printf '%-22s %12s %12s %7s %10s %10s\n' "row" "kiv req/s" "nginx req/s" "ratio" "kiv µs/req" \
    "nginx µs/req"
}
