# Streaming a command's output to the stand-in collector over loopback TLS
# (run by bench/stream.sh).

# shellcheck source=../../tests/system/standins/api/api.sh
source "$TW_SYSTEST/standins/api/api.sh"
# shellcheck source=../../tests/system/standins/collector/collector.sh
source "$TW_SYSTEST/standins/collector/collector.sh"

test_stream_throughput() {
  collector_start --direct --count-only
  local n cmd runs=${RUNS:-5}
  for n in 100000 1000000; do
    cmd="seq -f %0100g 1 $n"
    echo "== $n lines of 100 bytes, best of $runs"
    /usr/bin/python3 - "$runs" "$n" "$HALVET_PROBE" "$API_CERTNAME" "$cmd" <<'PY'
import resource, subprocess, sys, time
runs, n, probe, cert, cmd = int(sys.argv[1]), int(sys.argv[2]), *sys.argv[3:]
def best(argv, **kw):
    walls = []
    for _ in range(runs):
        t = time.monotonic()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)
        walls.append(time.monotonic() - t)
    return min(walls)
base = best(["/bin/bash", "-c", cmd])
stream = best([probe, "--certname", cert, cmd])
rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"to /dev/null     {base*1000:8.0f} ms")
print(f"streamed         {stream*1000:8.0f} ms  {n/stream/1000:.0f}k lines/s  {stream/base:.1f}x")
print(f"peak RSS so far  {rss:8.1f} MiB (largest child: the streaming process)")
PY
  done
}
