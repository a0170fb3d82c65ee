#!/bin/sh
# Builds and runs one libFuzzer target under AddressSanitizer and UBSan.
#   bench/fuzz.sh <target> [seconds] [extra libFuzzer flags...]
# Targets: tmpl (template engine), json (decoder, compaction and request binding), parser
# (regex pattern set-up and payload parsing), http (request parsing and routing), config
# (configuration loader).
# The project needs g++ (clang 14 cannot compile its C++23 library use), so a target is built
# with g++'s sanitizers and -fsanitize-coverage=trace-pc,trace-cmp and linked with clang's
# libFuzzer runtime; bench/fuzz_trace_pc.cpp turns g++'s per-block calls into the 8-bit
# counters libFuzzer reads (the runtime's own trace_pc hook is weakened away). Seeds come from
# bench/fuzz/corpus/<target> (small, kept in the repository; tmpl also takes the templates of
# the recorded render cases); what the run learns goes to build-fuzz/corpus-<target>, findings
# (crash-*, timeout-*, oom-*, leak-*) to build-fuzz/findings-<target>.
set -eu
cd "$(dirname "$0")/.."
target=${1:?target: tmpl, json, parser, http or config}
shift
secs=${1:-600}
[ $# -gt 0 ] && shift
out=build-fuzz
mkdir -p "$out/obj" "$out/corpus-$target" "$out/findings-$target"
fuzzer_rt=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a | head -n 1)
flags="-std=c++23 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined
  -fno-sanitize-recover=undefined -Isrc"
lib_srcs() { for d in "$@"; do ls src/"$d"/*.cpp | grep -v -e '_test\.cpp$' -e '_it\.cpp$'; done; }
base_srcs="$(lib_srcs base)"
libs=""
max_len=4096
dict=""
obj_dir=obj
case "$target" in
  tmpl)
    srcs="$(lib_srcs json tmpl) $base_srcs src/engine/renderer.cpp bench/fuzz_tmpl.cpp"
    dict=bench/fuzz_tmpl.dict ;;
  json)
    srcs="$(lib_srcs json) $base_srcs bench/fuzz/fuzz_json.cpp" ;;
  parser)
    srcs="$(lib_srcs json parser) $base_srcs bench/fuzz/fuzz_parser.cpp"
    libs="-lre2" ;;
  http)
    srcs="$(lib_srcs http | grep -v -e server.cpp -e fdlimit.cpp) $base_srcs
      bench/fuzz/fuzz_http.cpp"
    # Boost assertions go to the target's own handler (see fuzz_http.cpp); its objects are
    # kept apart so that the define reaches every one of them.
    flags="$flags -DBOOST_ENABLE_ASSERT_HANDLER"
    obj_dir=obj-http
    # Inputs as large as the fields and heads the server takes (its 1 MiB head limit holds
    # fields beyond 64 KiB).
    max_len=$((160 * 1024))
    libs="-ldl" ;;
  config)
    # The configuration checks Redis endpoints with the client's own parser.
    srcs="$(lib_srcs config redis metrics) $base_srcs bench/fuzz/fuzz_config.cpp"
    libs="-lyaml-cpp -lhiredis -lprometheus-cpp-core -lcrypto" ;;
  *) echo "unknown target $target" >&2; exit 2 ;;
esac
objs=""
for src in $srcs; do
  mkdir -p "$out/$obj_dir"
  obj="$out/$obj_dir/$(echo "$src" | tr / _).o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ]; then
    g++ $flags -fsanitize-coverage=trace-pc,trace-cmp -c "$src" -o "$obj"
  fi
  objs="$objs $obj"
done
objcopy --weaken-symbol=__sanitizer_cov_trace_pc "$fuzzer_rt" "$out/libfuzzer.a"
g++ $flags -c bench/fuzz_trace_pc.cpp -o "$out/obj/trace_pc.o"
g++ $flags $objs "$out/obj/trace_pc.o" "$out/libfuzzer.a" $libs -lpthread -ldl -o "$out/fuzz_$target"
seeds=bench/fuzz/corpus/$target
if [ "$target" = tmpl ]; then
  seeds="$out/seeds-tmpl"
  mkdir -p "$seeds"
  python3 - "$seeds" <<'PY'
import json, sys, hashlib, os
for line in open('tests/data/golden/render.jsonl'):
    t = json.loads(line)['template'].encode()
    open(os.path.join(sys.argv[1], hashlib.sha1(t).hexdigest()), 'wb').write(t)
PY
fi
set -- -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
  -artifact_prefix="$out/findings-$target/" -print_final_stats=1 "$@"
[ -n "$dict" ] && set -- -dict="$dict" "$@"
exec "$out/fuzz_$target" "$out/corpus-$target" "$seeds" "$@"
