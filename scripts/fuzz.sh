#!/usr/bin/env bash
# Builds the fuzz preset (clang-16 and libFuzzer, with ASan and UBSan) and fuzzes.
#   scripts/fuzz.sh                   every target, 60 s each, one after the other
#   scripts/fuzz.sh TARGET [SECONDS]  one target (default 60 s); "all" for every target
#   scripts/fuzz.sh merge TARGET      adds to fuzz/corpus/TARGET what runs found that raises coverage
#   scripts/fuzz.sh list              the target names
# Runs read fuzz/corpus/TARGET and write new inputs to build/fuzz/corpus/TARGET; a crash, leak,
# timeout or out-of-memory input lands in build/fuzz/artifacts/TARGET/ and the run fails. The
# log with the final statistics is build/fuzz/logs/TARGET.log.
set -euo pipefail
cd "$(dirname "$0")/.."

targets() {
  sed -n 's/^fuzz_target(\([a-z_]*\).*/\1/p' fuzz/CMakeLists.txt
}

# Options a target needs beyond the common ones.
extra_options() {
  case "$1" in
    # Room for messages over the 4096-byte limit to be sent for real.
    ws_messages) echo "-max_len=12000" ;;
    http_request) echo "-max_len=8192" ;;
    *) echo "-max_len=4096" ;;
  esac
}

install_clang() {
  local packages=(clang-16 libclang-rt-16-dev llvm-16) missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "fuzz: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

build() {
  scripts/install-deps.sh
  install_clang
  cmake --preset fuzz >/dev/null
  local jobs
  jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))
  if [ $# -gt 0 ]; then
    cmake --build build/fuzz --target "$@" -- -j"$jobs"
  else
    cmake --build --preset fuzz -- -j"$jobs"
  fi
}

run() {
  local target=$1 seconds=$2
  local work=build/fuzz/corpus/$target artifacts=build/fuzz/artifacts/$target
  mkdir -p "$work" "$artifacts" build/fuzz/logs
  local dict=() name=$target
  case "$target" in relay_envelope | client_message | json_string) name=json ;; esac
  [ -f "fuzz/dict/$name.dict" ] && dict=(-dict="fuzz/dict/$name.dict")
  echo "fuzz: $target for ${seconds}s (log build/fuzz/logs/$target.log)"
  # shellcheck disable=SC2046
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
    "build/fuzz/fuzz/fuzz_$target" "$work" "fuzz/corpus/$target" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" $(extra_options "$target") \
    >"build/fuzz/logs/$target.log" 2>&1 || {
    echo "fuzz: $target FAILED; inputs in $artifacts/:"
    ls "$artifacts"
    tail -n 40 "build/fuzz/logs/$target.log"
    return 1
  }
  grep -E "^(Done|stat::)" "build/fuzz/logs/$target.log" || true
}

# Adds to the committed corpus only the inputs of runs that reach code it does not; the
# hand-made seeds stay. Edges alone (not hit counts) keep it to a few hundred files.
merge() {
  local target=$1
  local work=build/fuzz/corpus/$target
  mkdir -p "$work"
  local before
  before=$(ls "fuzz/corpus/$target" | wc -l)
  # shellcheck disable=SC2046
  "build/fuzz/fuzz/fuzz_$target" -merge=1 -use_counters=0 $(extra_options "$target") \
    "fuzz/corpus/$target" "$work" >"build/fuzz/logs/$target.merge.log" 2>&1
  echo "fuzz: fuzz/corpus/$target: $before inputs, now $(ls "fuzz/corpus/$target" | wc -l)"
}

case "${1:-all}" in
  list)
    targets
    ;;
  merge)
    [ $# -eq 2 ] || { echo "usage: $0 merge TARGET" >&2; exit 2; }
    build "fuzz_$2"
    mkdir -p build/fuzz/logs
    merge "$2"
    ;;
  all)
    build
    status=0
    for t in $(targets); do run "$t" "${2:-60}" || status=1; done
    exit $status
    ;;
  *)
    target=$1
    if ! targets | grep -qx "$target"; then
      echo "fuzz: unknown target $target; one of: $(targets | tr '\n' ' ')" >&2
      exit 2
    fi
    build "fuzz_$target"
    run "$target" "${2:-60}"
    ;;
esac
