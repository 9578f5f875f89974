# shellcheck shell=bash
# Sourced by the measuring scripts: a Release build of their own, which carries a key pair
# made for the measurement, since a Release build refuses the repository's test key.
#
#   releaseBuild BUILD_DIR JOBS TARGET... [-- CMAKE_OPTION...]
#
# Makes the key pair in BUILD_DIR/bench-key once (private.pem, public.pem), sets `key` to
# that folder, configures BUILD_DIR with the public key built in and builds the targets.
#
# The targets each measuring script builds; ./run-tests builds them all in this
# configuration (without measuring), so that a warning only -O3 shows cannot stop them.
measureTargets=(paired_timing digest_variant verify_bench mac-bootstrap)
measureDownloadTargets=(download_run check_latency feed_signature update-publisher holvirac-update)
measureDeltaTargets=(delta_run update-publisher)
releaseBuild() {
  local build=$1 jobs=$2
  shift 2
  local targets=()
  while (($#)) && [[ $1 != -- ]]; do
    targets+=("$1")
    shift
  done
  (($#)) && shift
  key=$build/bench-key
  if [[ ! -f $key/private.pem ]]; then
    mkdir -p "$key"
    openssl genpkey -algorithm ed25519 -out "$key/private.pem"
    openssl pkey -in "$key/private.pem" -pubout -out "$key/public.pem"
  fi
  cmake -S "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DBOOTSTRAP_BENCH=ON -DBOOTSTRAP_TESTS=OFF \
    -DBOOTSTRAP_SANITIZE=OFF -DBOOTSTRAP_WERROR=ON -DBOOTSTRAP_UPDATE_KEY="$key/public.pem" \
    "$@" >/dev/null
  # Quiet unless it fails: then the compiler's words are what matters.
  ninja -C "$build" -j"$jobs" "${targets[@]}" >"$build/ninja.log" ||
    { cat "$build/ninja.log" >&2; return 1; }
}
