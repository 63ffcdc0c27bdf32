#!/usr/bin/env bash
# fuzz.sh TARGET SECONDS [JOBS]: builds a fuzz target with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz-TARGET/ (apart from the
# normal build) and fuzzes it for SECONDS seconds. The targets:
#   compiler  query texts given to the query compiler;
#   open      damaged database files (short lists of patches to a valid file) opened;
#   message   arbitrary bytes parsed as a mail message;
#   pop3      a POP3 session against a server whose replies are the input.
# It starts from the saved inputs in tests/engine/TARGET_corpus (tests/mail/ for the
# mail targets); new inputs go to build-fuzz-TARGET/corpus and crashing ones to
# build-fuzz-TARGET/crashes/. To save interesting new inputs, merge them into a small set:
#   build-fuzz-TARGET/fuzz_TARGET -merge=1 tests/engine/TARGET_corpus build-fuzz-TARGET/corpus
# To replay one input: build-fuzz-TARGET/fuzz_TARGET FILE
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: scripts/fuzz.sh compiler|open|message|pop3 SECONDS [JOBS]"
target=${1:?$usage}
seconds=${2:?$usage}
jobs=${3:-1}
area=engine
libraries=(engine/libkeldra.a)
case "$target" in
  compiler) sources=(tests/engine/fuzz_compiler.cpp); limits=(-max_len=4096 -timeout=10) ;;
  # The damaged files are written to open-work-PID/ under build-fuzz-open/.
  open) sources=(tests/engine/openharness.cpp tests/engine/fuzz_open.cpp tests/support/testsupport.cpp); limits=(-max_len=512 -timeout=20) ;;
  message | pop3)
    area=mail
    sources=(tests/mail/mailharness.cpp "tests/mail/fuzz_$target.cpp")
    libraries=(mail/libpostsift_mail.a mail/libpostsift_mime.a rules/libpostsift_rules.a app/libpostsift_logic.a engine/libkeldra.a)
    limits=(-max_len=65536 -timeout=20)
    ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
out=$PWD/build-fuzz-$target
mkdir -p "$out/corpus" "$out/crashes"

flags="-g -O1 -fno-omit-frame-pointer -fPIC -fsanitize=address,undefined -fno-sanitize-recover=undefined"
cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPOSTSIFT_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$flags -fsanitize=fuzzer-no-link" >/dev/null
if [ "$area" = mail ]; then
  cmake --build "$out/build" --target postsift_mail
  system=$(pkg-config --cflags --libs Qt6Core Qt6Network gmime-3.0)
else
  cmake --build "$out/build" --target keldra
  system=""
fi
# shellcheck disable=SC2086  # the flags are words
clang++ -std=c++20 $flags -fsanitize=fuzzer -Iengine/src -Itests/engine -Itests/support -Imail -Irules -Iapp \
  "${sources[@]}" "${libraries[@]/#/$out/build/}" $system -lpthread -o "$out/fuzz_$target"

# -timeout catches hangs.
parallel=()
if [ "$jobs" -gt 1 ]; then parallel=(-jobs="$jobs" -workers="$jobs"); fi
cd "$out"  # parallel jobs write their fuzz-N.log files here
"./fuzz_$target" \
  -max_total_time="$seconds" "${limits[@]}" -rss_limit_mb=2048 "${parallel[@]}" \
  -dict="../tests/$area/fuzz_$target.dict" -artifact_prefix="$out/crashes/" -print_final_stats=1 \
  corpus "../tests/$area/${target}_corpus"
