#!/usr/bin/env bash
# Measures the image verification in an optimised build:
#   1. throughput of verifiedWithKey and verified against a bare OpenSSL SHA-256 loop over
#      the same 1 MB, 100 MB and 500 MB images (Google Benchmark, median of 3);
#   2. throughput of `openssl dgst -sha256` on the 500 MB image (best of 3);
#   3. peak resident memory (/usr/bin/time -v) of a whole mac-bootstrap run that verifies a
#      500 MB image against one that verifies a 1 MB image, and of `update-publisher check`
#      on the same job directories.
# The bootstrap runs through preflight and verification with minimal stand-in tools and
# stops at the image attach, which the stand-in refuses: the tools then add next to
# nothing to the process tree's peak, which is therefore the bootstrap's own.
#
# Usage: bench/measure.sh [BUILD_DIR]   (default: build-bench beside this directory)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
jobs=${JOBS:-4}

tools=$build/measure-tools
mkdir -p "$tools"
cat >"$tools/plutil" <<'TOOL'
#!/bin/sh
# plutil -extract KEY raw -o - FILE
case "$2" in
  CFBundleIdentifier) echo com.holvirac.client ;;
  CFBundleShortVersionString) echo 1.0.0 ;;
  *) exit 1 ;;
esac
TOOL
for tool in hdiutil ditto codesign; do
  printf '#!/bin/sh\necho "%s: refused by the measuring stand-in" >&2\nexit 1\n' "$tool" >"$tools/$tool"
done
chmod 755 "$tools"/*

# A Release build refuses the test key; RelWithDebInfo is optimised (-O2) and carries it.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOOTSTRAP_BENCH=ON \
  -DBOOTSTRAP_TESTS=OFF -DBOOTSTRAP_SANITIZE=OFF -DBOOTSTRAP_TOOL_DIR="$tools" >/dev/null
ninja -C "$build" -j"$jobs" verify_bench mac-bootstrap update-publisher >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/verify-measure-XXXXXX")
work=$(realpath "$work")
trap 'rm -rf "$work"' EXIT
images=$work/images

echo "== verification throughput (median of 3 repetitions)"
BOOTSTRAP_BENCH_DIR=$images "$build/bench/verify_bench" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out="$work/bench.json" \
  --benchmark_out_format=json >/dev/null
python3 - "$work/bench.json" <<'PY'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name, size = b["run_name"].split("/")[:2]
    rows.setdefault(int(size), {})[name] = b["bytes_per_second"]
print(f"{'image':>12} {'bare SHA-256':>14} {'verifiedWithKey':>16} {'ratio':>6} {'verified':>10} {'ratio':>6}")
for size in sorted(rows):
    r = rows[size]
    bare, withKey, builtIn = r["BM_BareSha256"], r["BM_VerifiedWithKey"], r.get("BM_Verified", 0)
    print(f"{size:>12} {bare / 1e6:>10.0f} MB/s {withKey / 1e6:>11.0f} MB/s {withKey / bare:>6.3f}"
          f" {builtIn / 1e6:>5.0f} MB/s {builtIn / bare:>6.3f}")
PY

big=$images/500000000/update.dmg
echo
echo "== openssl dgst -sha256 on the 500 MB image (best of 3)"
best=0
for _ in 1 2 3; do
  start=$(date +%s%N)
  openssl dgst -sha256 "$big" >/dev/null
  took=$(($(date +%s%N) - start))
  if ((best == 0 || took < best)); then best=$took; fi
done
python3 -c "import sys; ns=int(sys.argv[1]); print(f'{ns/1e9:.3f} s, {500000000/(ns/1e9)/1e6:.0f} MB/s')" "$best"

echo
echo "== peak resident memory"
id=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d
peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
declare -A bootstrapPeak checkPeak
for size in 1000000 500000000; do
  tree=$work/run-$size
  data=$tree/data
  job=$data/updates/mac/$id
  app=$tree/Applications/Holvirac.app
  mkdir -p "$job" "$app/Contents"
  for file in manifest.json manifest.sig update.dmg; do ln "$images/$size/$file" "$job/$file"; done
  printf '{"id":"%s","app":"%s","data":"%s","parent":%d}' "$id" "$app" "$data" $$ >"$job/job.json"

  set +e
  /usr/bin/time -v -o "$tree/time-bootstrap" "$build/mac-bootstrap" -job "$job/job.json" \
    2>"$tree/stderr" >/dev/null
  status=$?
  /usr/bin/time -v -o "$tree/time-check" "$build/update-publisher" check \
    --key "$root/test-keys/update-test-public.pem" --job "$job" --installed 1.0.0 >/dev/null
  checkStatus=$?
  set -e
  bootstrapPeak[$size]=$(peak "$tree/time-bootstrap")
  checkPeak[$size]=$(peak "$tree/time-check")
  printf '%10s bytes: mac-bootstrap %6s KiB (exit %s: %s)\n' "$size" "${bootstrapPeak[$size]}" \
    "$status" "$(head -n 1 "$tree/stderr")"
  printf '%10s bytes: update-publisher check %6s KiB (exit %s)\n' "$size" "${checkPeak[$size]}" \
    "$checkStatus"
done
echo "difference 500 MB - 1 MB: mac-bootstrap $((bootstrapPeak[500000000] - bootstrapPeak[1000000])) KiB," \
  "update-publisher check $((checkPeak[500000000] - checkPeak[1000000])) KiB"
