#!/bin/sh
# The template engine's libFuzzer target: bench/fuzz_tmpl.sh [seconds] [libFuzzer flags...]
# (see bench/fuzz.sh).
exec "$(dirname "$0")/fuzz.sh" tmpl "$@"
