#!/usr/bin/env bash
# Measures delta updates in a Release build of its own (bench/release-build.sh):
#   1. size: a realistic pair of images (bench/make-bundle-pair, ~200 MB of mixed files, ~5 %
#      of them changed and a few bytes of the main executable; both images made with
#      fixtures/make-fixture) as a patch by `update-publisher delta` at levels 3, 9 and 19,
#      next to `zstd --patch-from --long=31 -19`; the time each took;
#   2. apply and verify: the library's application (bench/delta_run apply: mapped base,
#      decoded into the output file's reserved blocks through a mapping, SHA-256 of the
#      result's bytes on a second thread as they are made) against
#      `zstd -d --long=31 --patch-from OLD -c PATCH | openssl dgst -sha256`, each in fresh
#      processes, in paired rounds (order alternating), warm cache; the median of the
#      per-round ratios;
#   3. the whole update, delta against full, over nginx on 127.0.0.1 with limit_rate 10m and
#      without a limit (bench/delta_run update: manifest, base's size, patch, application,
#      verification, flush; or the full image);
#   4. peak anonymous memory of an application for a 1 MB and a 500 MB image;
#   5. one compressed container: both images gzipped, and the patch between them.
#
# Usage: bench/measure-delta.sh [BUILD_DIR]   (default: build-release-delta)
# Environment: PAIRS (apply rounds, 9), UPDATE_ROUNDS (2), JOBS (3), ONLY ("1 2 3 4 5"),
# RATES (part 3's nginx limit_rate values, "10m 0"; 0 is no limit).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release-delta}
pairs=${PAIRS:-9}
updateRounds=${UPDATE_ROUNDS:-2}
jobs=${JOBS:-3}
only=${ONLY:-1 2 3 4 5}
part() { [[ " $only " == *" $1 "* ]]; }
mkdir -p "$build"
build=$(realpath "$build")
# shellcheck source=bench/release-build.sh
source "$root/bench/release-build.sh"
releaseBuild "$build" "$jobs" "${measureDeltaTargets[@]}"
publisher=$build/update-publisher
run=$build/bench/delta_run

place=$build/bench-delta
mkdir -p "$place"
now() { echo "${EPOCHREALTIME/./}"; }  # microseconds
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The value after NAME= where NAME starts the line or follows a space ("received" is not
# "delta_received").
field() { sed -n "s/^\(.* \)\{0,1\}$1=\([^ ]*\).*/\2/p"; }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }

if [[ ! -f $place/new.dmg ]]; then
  rm -rf "$place/old" "$place/new"
  "$root/bench/make-bundle-pair" "$place/old" "$place/new"
  "$root/fixtures/make-fixture" image "$place/old.dmg" --from "$place/old" >/dev/null
  "$root/fixtures/make-fixture" image "$place/new.dmg" --from "$place/new" >/dev/null
fi
old=$place/old.dmg new=$place/new.dmg
newBytes=$(stat -c %s "$new")
newSha=$(sha256sum "$new" | cut -d' ' -f1)

echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== images: old $(stat -c %s "$old") bytes, new $newBytes bytes"

if part 1; then
  echo
  echo "== 1. patch bytes / image bytes"
  for level in 3 9 19; do
    start=$(now)
    "$publisher" delta --from "$old" --to "$new" --out "$place/patch-$level.zst" --level "$level" >/dev/null
    end=$(now)
    bytes=$(stat -c %s "$place/patch-$level.zst")
    echo "update-publisher delta --level $level: $bytes bytes ($(awk -v p="$bytes" -v i="$newBytes" 'BEGIN { printf "%.3f", 100 * p / i }') %), $(ms $((end - start))) ms"
  done
  start=$(now)
  zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$place/cli-19.zst"
  end=$(now)
  bytes=$(stat -c %s "$place/cli-19.zst")
  echo "zstd --patch-from --long=31 -19: $bytes bytes ($(awk -v p="$bytes" -v i="$newBytes" 'BEGIN { printf "%.3f", 100 * p / i }') %), $(ms $((end - start))) ms"
fi
# The patch at the publisher's default level.
patch=$place/patch.zst
[[ -f $patch ]] || "$publisher" delta --from "$old" --to "$new" --out "$patch" >/dev/null
patchBytes=$(stat -c %s "$patch")
patchSha=$(sha256sum "$patch" | cut -d' ' -f1)

if part 2; then
  echo
  echo "== 2. apply and verify, $pairs paired rounds, warm cache (ms; ratio library / zstd | openssl dgst)"
  cat "$old" "$patch" >/dev/null
  library() {
    local start end line
    rm -f "$place/out-lib.dmg"
    start=$(now)
    line=$("$run" apply --base "$old" --patch "$patch" --out "$place/out-lib.dmg" --size "$newBytes" --sha256 "$newSha")
    end=$(now)
    [[ $(field status <<<"$line") == ok ]] || { echo "apply failed: $line" >&2; exit 1; }
    echo $((end - start))
  }
  pipeline() {
    local start end digest
    start=$(now)
    digest=$(zstd -q -d -c --long=31 --patch-from="$old" "$patch" | openssl dgst -sha256 | sed 's/.*= //')
    end=$(now)
    [[ $digest == "$newSha" ]] || { echo "pipeline digest differs" >&2; exit 1; }
    echo $((end - start))
  }
  library >/dev/null
  pipeline >/dev/null
  ratios=() libs=() pipes=()
  for ((round = 0; round < pairs; round++)); do
    if ((round % 2)); then p=$(pipeline); l=$(library); else l=$(library); p=$(pipeline); fi
    libs+=("$l") pipes+=("$p")
    ratios+=("$(awk -v l="$l" -v p="$p" 'BEGIN { printf "%.3f", l / p }')")
    echo "round $round: library $(ms "$l") ms, zstd | openssl dgst $(ms "$p") ms, ratio ${ratios[-1]}"
  done
  echo "median: library $(ms "$(printf '%s\n' "${libs[@]}" | median)") ms, pipeline $(ms "$(printf '%s\n' "${pipes[@]}" | median)") ms, ratio $(printf '%s\n' "${ratios[@]}" | median)"
  rm -f "$place/out-lib.dmg"
fi

if part 3; then
  echo
  echo "== 3. the whole update, delta against full (ms; bytes fetched)"
  server=$place/server
  release=$place/release
  mkdir -p "$release"
  "$publisher" manifest --version 1.2.0 --out "$release/manifest.json" --image "x64=$new" >/dev/null
  "$publisher" sign --key "$key/private.pem" --manifest "$release/manifest.json" --out "$release/manifest.sig" >/dev/null
  ln -f "$new" "$release/update.dmg"
  ln -f "$patch" "$release/patch.zst"
  oldSha=$(sha256sum "$old" | cut -d' ' -f1)
  for rate in ${RATES:-10m 0}; do
    HTTPS_SERVER_LIMIT_RATE=$rate "$root/scripts/https-server" start "$server" >/dev/null
    # shellcheck source=/dev/null
    source "$server/nginx.env"
    rm -rf "$HTTPS_SERVER_ROOT/release"
    cp -al "$release" "$HTTPS_SERVER_ROOT/release"
    for ((round = 0; round < updateRounds; round++)); do
      for kind in delta full; do
        data=$place/data-$kind
        rm -rf "$data" && mkdir -p "$data/updates/base"
        ln -f "$old" "$data/updates/base/1.1.0.dmg"
        printf '1.1.0\n%s\n%s\n' "$(stat -c %s "$old")" "$oldSha" >"$data/updates/base/1.1.0.record"
        sync
        args=(update --data "$data" --version 1.2.0 --size "$newBytes" --sha256 "$newSha"
              --url "$HTTPS_SERVER_URL/release" --ca "$HTTPS_SERVER_CA")
        [[ $kind == delta ]] && args+=(--delta-from 1.1.0 --delta-bytes "$patchBytes" --delta-sha256 "$patchSha")
        start=$(now)
        line=$("$run" "${args[@]}")
        end=$(now)
        [[ $(field status <<<"$line") == ok ]] || { echo "update failed: $line" >&2; exit 1; }
        fetched=$(( $(field received <<<"$line") + $(field delta_received <<<"$line") ))
        echo "limit_rate $rate, $kind: $(ms $((end - start))) ms, $fetched bytes fetched, delta_used=$(field delta_used <<<"$line")"
      done
    done
    "$root/scripts/https-server" stop "$server" >/dev/null
  done
  rm -rf "$place/data-delta" "$place/data-full"
fi

if part 4; then
  echo
  echo "== 4. peak anonymous memory of an application (RssAnon sampled every millisecond)"
  for size in 1000000 500000000; do
    dir=$place/mem-$size
    mkdir -p "$dir"
    if [[ ! -f $dir/new.dmg ]]; then
      head -c "$size" /dev/urandom >"$dir/old.dmg"
      cp "$dir/old.dmg" "$dir/new.dmg"
      for offset in 1000 $((size / 3)) $((size / 2)) $((size - 5000)); do
        printf 'changed' | dd of="$dir/new.dmg" bs=1 seek="$offset" conv=notrunc status=none
      done
      "$publisher" delta --from "$dir/old.dmg" --to "$dir/new.dmg" --out "$dir/patch.zst" --level 3 >/dev/null
    fi
    line=$("$run" apply --base "$dir/old.dmg" --patch "$dir/patch.zst" --out "$dir/out.dmg" --size "$size" --sha256 "$(sha256sum "$dir/new.dmg" | cut -d' ' -f1)")
    echo "$size bytes: $line"
    rm -f "$dir/out.dmg"
  done
fi

if part 5; then
  echo
  echo "== 5. a compressed container: both images gzipped (-6)"
  gzip -6 -c "$old" >"$place/old.dmg.gz"
  gzip -6 -c "$new" >"$place/new.dmg.gz"
  gzBytes=$(stat -c %s "$place/new.dmg.gz")
  "$publisher" delta --from "$place/old.dmg.gz" --to "$place/new.dmg.gz" --out "$place/gz.zst" >/dev/null
  bytes=$(stat -c %s "$place/gz.zst")
  echo "gzipped image $gzBytes bytes; patch between the gzipped images $bytes bytes ($(awk -v p="$bytes" -v i="$gzBytes" 'BEGIN { printf "%.1f", 100 * p / i }') % of it); uncompressed: patch $patchBytes of $newBytes"
fi
