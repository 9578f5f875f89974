#!/usr/bin/env bash
# Measures getting an update over HTTPS from nginx on 127.0.0.1 (scripts/https-server), in a
# Release build of its own that carries a key pair made for the measurement (a Release build
# refuses the repository's test key), each download in a fresh process:
#   1. throughput: the library's download of a 500 MB image, digest and flush included
#      (bench/download_run), against `curl -s URL | openssl dgst -sha256` on the same server,
#      warm cache, in paired rounds (each round runs both, the order alternating); the
#      median of the per-round ratios;
#   2. resume: a download cut at half by the cancel flag, then continued by a second process,
#      against an uncut download in the same round: the bytes each try fetched and the
#      ratio of the two tries' time to the uncut one;
#   3. memory: peak resident memory (/usr/bin/time -v) of a download of a 1 MB image and of
#      a 500 MB one;
#   4. check latency: many feed checks one after another in one process
#      (bench/check_latency), `holvirac-update check` in a fresh process each time, and the
#      signature verification inside a check alone (bench/feed_signature).
#
# Usage: bench/measure-download.sh [BUILD_DIR]   (default: build-release-download)
# Environment: PAIRS (throughput rounds, 9), RESUME_PAIRS (5), CHECKS (500), CHECK_PROCESSES
# (100), JOBS (build jobs, 4), WORK (where the downloads' data directories go, default
# BUILD_DIR/bench-download/work; /dev/shm/... takes the disk out of the figures), ONLY (a
# list of the parts to run, such as "1 3"), PACE (nginx's limit_rate for every answer, such
# as 50m for 50 MiB/s: a link that sets the pace, where loopback lets the disk and the CPU
# set it; unset: as fast as loopback goes). The images stay in BUILD_DIR/bench-download, so
# that a second run need not write them.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release-download}
pairs=${PAIRS:-9}
resumePairs=${RESUME_PAIRS:-5}
checks=${CHECKS:-500}
checkProcesses=${CHECK_PROCESSES:-100}
jobs=${JOBS:-4}
mkdir -p "$build"
build=$(realpath "$build")

# shellcheck source=bench/release-build.sh
source "$root/bench/release-build.sh"
releaseBuild "$build" "$jobs" "${measureDownloadTargets[@]}"
publisher=$build/update-publisher
checkTool=$build/client/tool/holvirac-update

place=$build/bench-download
releases=$place/releases
server=$place/server
work=${WORK:-$place/work}
only=${ONLY:-1 2 3 4}
part() { [[ " $only " == *" $1 "* ]]; }
sizes=(1000000 500000000)
big=500000000
for size in "${sizes[@]}"; do
  dir=$releases/$size
  [[ -f $dir/update.dmg ]] && continue
  mkdir -p "$dir"
  head -c "$size" /dev/urandom >"$dir/update.dmg.tmp" && mv "$dir/update.dmg.tmp" "$dir/update.dmg"
  "$publisher" manifest --version 1.1.0 --out "$dir/manifest.json" --image "x64=$dir/update.dmg" >/dev/null
  "$publisher" sign --key "$key/private.pem" --manifest "$dir/manifest.json" \
    --out "$dir/manifest.sig" >/dev/null
done
sha_of() { sha256sum "$releases/$1/update.dmg" | cut -d' ' -f1; }

# The feed of the 500 MB release, signed with the measurement's key.
cat >"$place/releases.json" <<JSON
{"releases": [{"version": "1.1.0", "channel": "stable", "manifestUrl": "releases/$big/manifest.json",
  "signatureUrl": "releases/$big/manifest.sig", "imageUrl": "releases/$big/update.dmg",
  "manifestFile": "$releases/$big/manifest.json", "rollout": 100}]}
JSON
rm -f "$place/feed.json" "$place/feed.json.sig"
"$publisher" feed --releases "$place/releases.json" --out "$place/feed.json" \
  --key "$key/private.pem" >/dev/null

scripts=$root/scripts
trap '"$scripts/https-server" stop "$server" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
HTTPS_SERVER_LIMIT_RATE=${PACE:-} "$scripts/https-server" start "$server" >/dev/null
# shellcheck source=/dev/null
source "$server/nginx.env"
rm -rf "$HTTPS_SERVER_ROOT/releases"
mkdir -p "$HTTPS_SERVER_ROOT/releases"
for size in "${sizes[@]}"; do cp -al "$releases/$size" "$HTTPS_SERVER_ROOT/releases/"; done
cp "$place/feed.json" "$place/feed.json.sig" "$HTTPS_SERVER_ROOT/"
url=$HTTPS_SERVER_URL
ca=$HTTPS_SERVER_CA
mkdir -p "$work"

now() { echo "${EPOCHREALTIME/./}"; }  # microseconds
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
percentile() { sort -g | awk -v p="$1" '{ v[NR] = $1 } END { i = int(p * (NR - 1) + 1.5); if (i > NR) i = NR; print v[i] }'; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }

# download SIZE DATA [--cut-at B]: one download in a fresh process; prints its line and the
# wall time in microseconds after it.
download() {
  local size=$1 data=$2
  shift 2
  local start end line
  start=$(now)
  line=$("$build/bench/download_run" --data "$data" --version 1.1.0 --size "$size" \
    --sha256 "$(cat "$releases/$size/sha")" --base "$url/releases/$size" --ca "$ca" "$@")
  end=$(now)
  echo "$line wall_us=$((end - start))"
}
for size in "${sizes[@]}"; do [[ -f $releases/$size/sha ]] || sha_of "$size" >"$releases/$size/sha"; done

echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== nginx $url${PACE:+ paced at limit_rate $PACE}, images in $releases, downloads in $work ($(stat -f -c %T "$work"))"

# Warm cache: the served files read once, and one run of each way before the rounds.
cat "$releases/$big/update.dmg" >/dev/null
bigSha=$(cat "$releases/$big/sha")
pipeline() {
  local start end digest
  start=$(now)
  digest=$(curl -s --cacert "$ca" "$url/releases/$big/update.dmg" | openssl dgst -sha256 | sed 's/.*= //')
  end=$(now)
  [[ $digest == "$bigSha" ]] || { echo "pipeline digest $digest is not $bigSha" >&2; exit 1; }
  echo $((end - start))
}
library() {
  rm -rf "$work/data" && mkdir -p "$work/data" && sync
  local line
  line=$(download "$big" "$work/data")
  [[ $(field status <<<"$line") == ok ]] || { echo "download failed: $line" >&2; exit 1; }
  field wall_us <<<"$line"
}
pipeline >/dev/null
library >/dev/null

if part 1; then
echo
echo "== 1. throughput: 500 MB over HTTPS, $pairs paired rounds (wall ms; ratio library/pipeline)"
ratios=() libraryTimes=() pipelineTimes=()
for ((round = 0; round < pairs; round++)); do
  if ((round % 2)); then
    p=$(pipeline)
    l=$(library)
  else
    l=$(library)
    p=$(pipeline)
  fi
  libraryTimes+=("$l") pipelineTimes+=("$p")
  ratios+=("$(awk -v l="$l" -v p="$p" 'BEGIN { printf "%.3f", l / p }')")
  printf '  round %d: library %8.1f ms  pipeline %8.1f ms  ratio %s\n' "$round" \
    "$(awk -v v="$l" 'BEGIN { print v / 1000 }')" "$(awk -v v="$p" 'BEGIN { print v / 1000 }')" \
    "${ratios[-1]}"
done
printf 'median: library %.1f ms (%.0f MB/s), pipeline %.1f ms (%.0f MB/s), ratio %s\n' \
  "$(printf '%s\n' "${libraryTimes[@]}" | median | awk '{ print $1 / 1000 }')" \
  "$(printf '%s\n' "${libraryTimes[@]}" | median | awk -v s="$big" '{ print s / $1 }')" \
  "$(printf '%s\n' "${pipelineTimes[@]}" | median | awk '{ print $1 / 1000 }')" \
  "$(printf '%s\n' "${pipelineTimes[@]}" | median | awk -v s="$big" '{ print s / $1 }')" \
  "$(printf '%s\n' "${ratios[@]}" | median)"
fi

if part 2; then
echo
echo "== 2. resume: 500 MB cut at half and continued by a second process, $resumePairs paired rounds"
buffer=262144
resumeRatios=()
for ((round = 0; round < resumePairs; round++)); do
  rm -rf "$work/data" && mkdir -p "$work/data" && sync
  uncut=$(download "$big" "$work/data")
  rm -rf "$work/data" && mkdir -p "$work/data" && sync
  first=$(download "$big" "$work/data" --cut-at $((big / 2)))
  second=$(download "$big" "$work/data")
  kept=$(field resumed_from <<<"$second")
  rest=$(field received <<<"$second")
  [[ $(field status <<<"$first") == canceled && $(field status <<<"$second") == ok ]] ||
    { echo "resume failed: $first / $second" >&2; exit 1; }
  total=$(($(field wall_us <<<"$first") + $(field wall_us <<<"$second")))
  resumeRatios+=("$(awk -v t="$total" -v u="$(field wall_us <<<"$uncut")" 'BEGIN { printf "%.3f", t / u }')")
  verdict=$(((rest <= big - kept + buffer) ? 1 : 0))
  printf '  round %d: try 1 fetched %d, kept %d; try 2 fetched %d (rest %d, %s); time %.1f + %.1f ms vs uncut %.1f ms: %s\n' \
    "$round" "$(field received <<<"$first")" "$kept" "$rest" $((big - kept)) \
    "$( ((verdict)) && echo "within the rest plus one buffer" || echo "MORE than the rest plus one buffer")" \
    "$(awk -v v="$(field wall_us <<<"$first")" 'BEGIN { print v / 1000 }')" \
    "$(awk -v v="$(field wall_us <<<"$second")" 'BEGIN { print v / 1000 }')" \
    "$(awk -v v="$(field wall_us <<<"$uncut")" 'BEGIN { print v / 1000 }')" "${resumeRatios[-1]}"
done
echo "median ratio (both tries / uncut): $(printf '%s\n' "${resumeRatios[@]}" | median)"
fi

if part 3; then
echo
echo "== 3. peak resident memory of a whole download (/usr/bin/time -v)"
declare -A peak
for size in "${sizes[@]}"; do
  rm -rf "$work/data" && mkdir -p "$work/data"
  /usr/bin/time -v -o "$work/time" "$build/bench/download_run" --data "$work/data" \
    --version 1.1.0 --size "$size" --sha256 "$(cat "$releases/$size/sha")" \
    --base "$url/releases/$size" --ca "$ca" >/dev/null
  peak[$size]=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
  printf '%10s bytes: %6s KiB\n' "$size" "${peak[$size]}"
done
echo "difference 500 MB - 1 MB: $((peak[$big] - peak[1000000])) KiB"
fi

if part 4; then
echo
echo "== 4. check latency: the feed of $(stat -c %s "$place/feed.json") bytes and its signature"
rm -rf "$work/data" && mkdir -p "$work/data"
"$build/bench/check_latency" --feed "$url/feed.json" --ca "$ca" --data "$work/data" \
  --installed 1.0.0 --runs "$checks" | sed 's/^/in one process:  /'
times=()
for ((run = 0; run < checkProcesses; run++)); do
  start=$(now)
  "$checkTool" check --feed "$url/feed.json" --channel stable --data "$work/data" \
    --installed 1.0.0 --ca-file "$ca" >/dev/null
  end=$(now)
  times+=($((end - start)))
done
printf 'fresh processes: holvirac-update check, runs=%d median_ms=%.2f p99_ms=%.2f\n' \
  "$checkProcesses" "$(printf '%s\n' "${times[@]}" | median | awk '{ print $1 / 1000 }')" \
  "$(printf '%s\n' "${times[@]}" | percentile 0.99 | awk '{ print $1 / 1000 }')"
"$build/bench/feed_signature" "$place/feed.json" "$place/feed.json.sig" |
  sed 's/^/signature alone: /'
fi
echo "== load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
