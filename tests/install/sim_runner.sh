#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The virtual camera as an application developer gets it: installs the build into a temporary
# prefix, builds the out-of-tree programs of sim_consumer/ against it (CMake package and
# pkg-config), and runs the application's program under the installed vexa-sim-run with 0, 1
# and 3 cameras, an event script (unplug, replug), faults (busy, stall); then a test program
# with cameras of its own (libvexa-sim), and the installed tool's --virtual flash round trip.
# Usage: sim_runner.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
consumer=$src/tests/install/sim_consumer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/vexa-sim-run lib/libvexa-sim.so.1 lib/libvexa-sim.so include/vexa/vexa_sim.h \
         lib/pkgconfig/vexa-sim.pc lib/cmake/vexa/vexa-simTargets.cmake; do
  [[ -e $prefix/$f ]] || fail "$f not installed"
done
run=$prefix/bin/vexa-sim-run

bdir=$work/build
cmake -S "$consumer" -B "$bdir" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail configure; }
cmake --build "$bdir" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail build; }
# The application's program as the README builds it: pkg-config, libvexa only.
pcdir=$prefix/lib/pkgconfig
app=$work/app
cc -std=c11 -Wall -Werror "$consumer/main.c" $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs vexa) \
   -Wl,-rpath,"$prefix/lib" -o "$app"
ldd "$app" | grep -q libumockdev && fail "the application's program links umockdev"

# expect STATUS CMD...: runs CMD in an empty directory, checks its exit status.
expect() {
  local want=$1 rc=0
  shift
  local t0=$SECONDS
  (cd "$(mktemp -d -p "$work")" && "$@") >"$work/out" 2>&1 || rc=$?
  echo "  [$((SECONDS - t0)) s] $*" >&2
  [[ $rc == "$want" ]] || { cat "$work/out"; fail "'$*' exited with $rc, not $want"; }
  echo "  $(tail -n 1 "$work/out")"
}

echo "== vexa-sim-run"
expect 0 "$run" --quiet --cameras 0 -- "$app" count 0
expect 0 "$run" --quiet -- "$app" count 1
expect 0 "$run" --quiet --cameras 3 --place 2-1 -- "$app" count 3
expect 0 "$run" --quiet --cameras 2 --product pattern -- "$bdir/sim_consumer" count 2
expect 7 "$run" --quiet -- sh -c 'exit 7'
expect 1 "$run" --quiet -- sh -c '[ -z "$VEXA_SIM_RUN" ]'
expect 125 "$run" --quiet --fps 61 -- true
expect 127 "$run" --quiet -- "$work/no-such-program"

echo "== event script and faults"
cat >"$work/replug.script" <<'SCRIPT'
# the camera goes once the program has had its frames, and comes back
when 1 frames 5 unplug 1
after 300ms replug 1
SCRIPT
expect 0 "$run" --quiet --script "$work/replug.script" -- "$app" replug
expect 0 "$run" --quiet --fault busy:forever -- "$app" busy
expect 0 "$run" --quiet --fault stall:forever -- "$app" stall

echo "== libvexa-sim in a test program"
expect 0 "$bdir/sim_inproc"

echo "== vexa --virtual"
head -c 3000 /dev/urandom >"$work/image.bin"
flash=$work/flash
expect 0 "$prefix/bin/vexa" fw-upgrade "$work/image.bin" --version 4 --type 5 --virtual \
       --virtual-flash-dir "$flash"
expect 0 "$prefix/bin/vexa" data-read "$work/read.bin" --type 5 --virtual --virtual-flash-dir "$flash"
cmp -s "$work/image.bin" "$work/read.bin" || fail "data-read gave back other bytes"
echo "virtual cameras: runner, script, faults, C API and tool all behaved"
