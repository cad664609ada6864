#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each one for a while on a scratch copy
# of its seed corpus, so the corpus in the repository stays as reviewed.
#
#   fuzz/run.sh [SECONDS] [BUILD_DIR]     (defaults: 60, <repo>/build-fuzz)
#
# Exits non-zero when the build fails or any target finds a crash. On a fresh
# Debian 12 box this needs only:
#   apt-get install clang libclang-rt-14-dev cmake ninja-build
set -euo pipefail

seconds=${1:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${2:-$root/build-fuzz}
targets=(fuzz_entry fuzz_exchange fuzz_port fuzz_reply fuzz_textlines)

if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS] [BUILD_DIR]" >&2
  exit 2
fi

if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: apt-get install clang libclang-rt-14-dev" >&2
  exit 1
fi
# clang itself installs without the fuzzer runtime; a tiny link says whether it is there.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/err"; then
  cat "$probe/err" >&2
  echo "clang++ cannot link libFuzzer: apt-get install libclang-rt-14-dev" >&2
  exit 1
fi

CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTELVO_FUZZ=ON -DTELVO_SANITIZE=ON -DTELVO_TESTS=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvo-fuzz.XXXXXX")
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
summary=()
for target in "${targets[@]}"; do
  corpus=$work/$target/corpus
  mkdir -p "$corpus" "$work/$target/artifacts"
  cp -R "$here/corpus/$target/." "$corpus/"
  log=$work/$target/log
  status=0
  "$build/fuzz/$target" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/" >"$log" 2>&1 || status=$?

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  units=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  artifacts=$(find "$work/$target/artifacts" -type f | tr '\n' ' ')
  if [[ $status -ne 0 || -n $artifacts ]]; then
    failed=1
    summary+=("$target: FAILED (exit $status) after ${runs:-?} execs; log $log; inputs: ${artifacts:-none}")
  else
    summary+=("$target: ok, ${runs:-?} execs in ${seconds}s, cov ${cov:-?}, ft ${ft:-?}, corpus ${units:-?}")
  fi
done

printf '%s\n' "${summary[@]}"
if [[ $failed -ne 0 ]]; then
  # Keep the logs and crashing inputs for whoever looks next.
  echo "kept $work" >&2
  exit 1
fi
rm -rf "$work"
