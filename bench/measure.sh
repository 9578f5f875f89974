#!/usr/bin/env bash
# Measures the image verification in a Release build of its own:
#   1. paired_timing: each way of digesting an image in a fresh process, paired rounds, warm
#      and cold cache, on 1 MB, 100 MB and 500 MB signed job directories and one image above
#      the size limit; medians and ratios to the plain libcrypto loop and `openssl dgst`;
#   2. peak resident memory (/usr/bin/time -v) of a whole mac-bootstrap run that verifies a
#      500 MB image against one that verifies a 1 MB image;
#   3. with IN_PROCESS=1, the in-process Google Benchmark view (verify_bench).
# A Release build refuses the repository's test key, so the build carries a key pair made
# for the measurement (kept in BUILD_DIR/bench-key). The bootstrap runs through preflight
# and verification with minimal stand-in tools and stops at the image attach, which the
# stand-in refuses: the tools then add next to nothing to the process tree's peak, which is
# therefore the bootstrap's own.
#
# Usage: bench/measure.sh [BUILD_DIR] [paired_timing options]   (default: build-release)
# The images stay in BUILD_DIR/bench-images, so that a second run need not write them.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
shift || true
jobs=${JOBS:-4}
mkdir -p "$build"
build=$(realpath "$build")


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

# shellcheck source=bench/release-build.sh
source "$root/bench/release-build.sh"
releaseBuild "$build" "$jobs" "${measureTargets[@]}" -- -DBOOTSTRAP_TOOL_DIR="$tools"

images=$build/bench-images
echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
echo "== paired_timing --dir $images --key $key/private.pem $*"
"$build/bench/paired_timing" --dir "$images" --key "$key/private.pem" "$@"

echo
echo "== peak resident memory of a whole run (/usr/bin/time -v)"
work=$(mktemp -d "${TMPDIR:-/tmp}/verify-measure-XXXXXX")
work=$(realpath "$work")
trap 'rm -rf "$work"' EXIT
id=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d
peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
declare -A bootstrapPeak
for size in 1000000 500000000; do
  [[ -f $images/$size/update.dmg ]] || "$build/bench/paired_timing" --dir "$images" \
    --key "$key/private.pem" --sizes "$size" --oversize 0 --pairs 1 --cold-pairs 0 >/dev/null
  tree=$work/run-$size
  data=$tree/data
  job=$data/updates/mac/$id
  app=$tree/Applications/Holvirac.app
  mkdir -p "$job" "$app/Contents"
  for file in manifest.json manifest.sig update.dmg; do ln "$images/$size/$file" "$job/$file"; done
  printf '{"id":"%s","app":"%s","data":"%s","parent":%d}' "$id" "$app" "$data" $$ >"$job/job.json"
  set +e
  /usr/bin/time -v -o "$tree/time" "$build/mac-bootstrap" -job "$job/job.json" \
    2>"$tree/stderr" >/dev/null
  status=$?
  set -e
  bootstrapPeak[$size]=$(peak "$tree/time")
  printf '%10s bytes: mac-bootstrap %6s KiB (exit %s: %s)\n' "$size" "${bootstrapPeak[$size]}" \
    "$status" "$(head -n 1 "$tree/stderr")"
done
echo "difference 500 MB - 1 MB: $((bootstrapPeak[500000000] - bootstrapPeak[1000000])) KiB"

if [[ ${IN_PROCESS:-0} == 1 ]]; then
  echo
  echo "== in-process view (verify_bench: repeated calls in one process, median of 3)"
  BOOTSTRAP_BENCH_DIR=$images BOOTSTRAP_BENCH_KEY=$key/private.pem "$build/bench/verify_bench" \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
fi
