#!/bin/sh
# Builds and runs the libFuzzer target for the template engine.
#   bench/fuzz_tmpl.sh [seconds] [extra libFuzzer flags...]
# The project needs g++ (clang 14 cannot compile its C++23 library use), so the target is built
# with g++'s AddressSanitizer/UBSan and -fsanitize-coverage=trace-pc,trace-cmp and linked with
# clang's libFuzzer runtime; bench/fuzz_trace_pc.cpp turns g++'s per-block calls into the 8-bit
# counters libFuzzer reads (the runtime's own trace_pc hook is weakened away). Seeds: every
# template of the recorded render cases. Findings (crash-*, timeout-*, oom-*) land in
# build-fuzz/findings.
set -eu
cd "$(dirname "$0")/.."
secs=${1:-600}
[ $# -gt 0 ] && shift
out=build-fuzz
mkdir -p "$out/obj" "$out/corpus" "$out/findings"
fuzzer_rt=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a | head -n 1)
flags="-std=c++23 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined
  -fno-sanitize-recover=undefined -Isrc"
objs=""
for src in $(ls src/json/*.cpp src/tmpl/*.cpp | grep -v '_test\.cpp$') \
           src/base/strconv.cpp src/engine/renderer.cpp bench/fuzz_tmpl.cpp; do
  obj="$out/obj/$(echo "$src" | tr / _).o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ]; then
    g++ $flags -fsanitize-coverage=trace-pc,trace-cmp -c "$src" -o "$obj"
  fi
  objs="$objs $obj"
done
objcopy --weaken-symbol=__sanitizer_cov_trace_pc "$fuzzer_rt" "$out/libfuzzer.a"
g++ $flags -c bench/fuzz_trace_pc.cpp -o "$out/obj/trace_pc.o"
g++ $flags $objs "$out/obj/trace_pc.o" "$out/libfuzzer.a" -lpthread -ldl -o "$out/fuzz_tmpl"
# Seed corpus: the templates of the recorded render cases.
python3 - "$out/corpus" <<'PY'
import json, sys, hashlib, os
for line in open('tests/data/golden/render.jsonl'):
    t = json.loads(line)['template'].encode()
    open(os.path.join(sys.argv[1], hashlib.sha1(t).hexdigest()), 'wb').write(t)
PY
exec "$out/fuzz_tmpl" "$out/corpus" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -dict=bench/fuzz_tmpl.dict -artifact_prefix="$out/findings/" \
  -print_final_stats=1 "$@"
