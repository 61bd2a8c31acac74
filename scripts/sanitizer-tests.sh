#!/usr/bin/env bash
# Builds the extension modules with AddressSanitizer and UndefinedBehaviorSanitizer
# into their own virtual environment and runs the whole test suite against them.
#
#   scripts/sanitizer-tests.sh [pytest arguments...]
#
# The interpreter itself is not instrumented, so the ASan runtime is preloaded;
# leak detection is off because the interpreter keeps memory until exit on purpose.
# Any sanitizer report aborts the test process, so a clean exit means a clean run.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv-sanitize
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
  "$venv/bin/pip" install -q scikit-build-core nanobind numpy opencv-python-headless fastapi
fi
"$venv/bin/pip" install -q --no-build-isolation \
  -C build-dir=build/sanitize \
  -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.TAVRO_SANITIZE=address,undefined \
  -C cmake.define.TAVRO_STUBS=ON \
  '.[test]'

asan_rt=$(g++ -print-file-name=libasan.so)
ubsan_rt=$(g++ -print-file-name=libubsan.so)
export LD_PRELOAD="$asan_rt $ubsan_rt"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0:strict_string_checks=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Benchmarks-sized inputs are not needed here; keep Hypothesis quick.
export HYPOTHESIS_PROFILE="${HYPOTHESIS_PROFILE:-sanitize}"
# The browser test is left out: Chromium would inherit the preloaded runtime.
exec "$venv/bin/python" -m pytest -q -p no:cacheprovider --ignore=tests/web/test_page.py "$@"
