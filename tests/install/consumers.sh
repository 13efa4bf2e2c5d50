#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a temporary prefix and builds the consumer programs against it
# through the CMake package and through pkg-config; then makes the Debian packages, checks
# their names and dependencies, unpacks them and builds the consumers against that tree.
# Every program must find libvexa in the tree it was built against, never in the build.
# Usage: consumers.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
consumer=$src/tests/install/consumer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Runs a consumer in an empty directory and checks where its libvexa came from.
run_consumer() {
  local exe=$1 root=$2 out
  local lib
  lib=$(ldd "$exe" | awk '/libvexa\.so/ {print $3}')
  [[ $lib == "$root"/* ]] || fail "$exe loads libvexa from '$lib', not from $root"
  out=$(cd "$(mktemp -d -p "$work")" && "$exe") || fail "$exe exited with $?"
  [[ $out == cameras=*" error(-1)="* ]] || fail "$exe printed '$out'"
  echo "  $(basename "$exe"): $out"
}

# Builds both consumers with the CMake package found under PREFIX and runs them.
cmake_consumers() {
  local prefix=$1 bdir=$work/cmake-$2
  cmake -S "$consumer" -B "$bdir" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_BUILD_TYPE=Release >"$bdir.log" 2>&1 || { cat "$bdir.log"; fail "configure ($2)"; }
  cmake --build "$bdir" >>"$bdir.log" 2>&1 || { cat "$bdir.log"; fail "build ($2)"; }
  run_consumer "$bdir/consumer_c" "$prefix"
  run_consumer "$bdir/consumer_cxx" "$prefix"
}

# Builds both consumers with the flags pkg-config gives for the .pc under PREFIX.
pkgconfig_consumers() {
  local prefix=$1 pcdir flags libdir
  pcdir=$(dirname "$(find "$prefix" -name vexa.pc | head -n 1)")
  [[ -n $pcdir ]] || fail "no vexa.pc under $prefix"
  flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs vexa)
  libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir vexa)
  cc -std=c11 -Wall -Werror "$consumer/main.c" $flags -Wl,-rpath,"$libdir" -o "$work/pc_c$2"
  c++ -std=c++20 -Wall -Werror "$consumer/main.cpp" $flags -Wl,-rpath,"$libdir" -o "$work/pc_cxx$2"
  run_consumer "$work/pc_c$2" "$prefix"
  run_consumer "$work/pc_cxx$2" "$prefix"
}

# The Python package under ROOT, when the build made one: imported by the interpreter it was
# built for, with the libvexa of ROOT.
python=""
if grep -q '^VEXA_BUILD_PYTHON:BOOL=ON' "$build/CMakeCache.txt"; then
  python=$(awk -F= '/^VEXA_PYTHON_EXECUTABLE:/ {print $2}' "$build/CMakeCache.txt")
  python=${python:-python3}
fi
python_consumer() {
  [[ -n $python ]] || return 0
  local root=$1 so lib out
  so=$(find "$root" -name '_vexa*.so' | head -n 1)
  [[ -n $so ]] || fail "no Python module under $root"
  lib=$(ldd "$so" | awk '/libvexa\.so/ {print $3}')
  [[ $lib == "$root"/* ]] || fail "$so loads libvexa from '$lib', not from $root"
  out=$(cd "$(mktemp -d -p "$work")" &&
        PYTHONPATH=$(dirname "$(dirname "$so")") "$python" -c \
          'import vexa; assert vexa.__file__.startswith("'"$root"'"); print(vexa.__version__, vexa.cameras())') ||
    fail "import vexa from $root"
  echo "  python: $out"
}

echo "== install tree"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/libvexa.so lib/pkgconfig/vexa.pc lib/cmake/vexa/vexaConfig.cmake \
         lib/cmake/vexa/vexaConfigVersion.cmake lib/cmake/vexa/vexaTargets.cmake \
         include/vexa/vexa.h bin/vexa lib/udev/rules.d/60-vexa.rules; do
  [[ -e $prefix/$f ]] || fail "$f not installed"
done
soname=$(objdump -p "$prefix/lib/libvexa.so" | awk '/SONAME/ {print $2}')
[[ $soname == libvexa.so.1 ]] || fail "SONAME is '$soname'"
if find "$prefix" \( -name '*test*' -o -name '*bench*' -o -name '*fuzz*' \) | grep . >/dev/null; then
  fail "tests, benchmarks or fuzzers installed: $(find "$prefix" -name '*test*' -o -name '*bench*')"
fi
grep -q 'ATTR{idVendor}=="[0-9a-f]\{4\}", ATTR{idProduct}=="[0-9a-f]\{4\}", MODE="0660", GROUP="plugdev", TAG+="uaccess"' \
  "$prefix/lib/udev/rules.d/60-vexa.rules" || fail "udev rule: $(cat "$prefix/lib/udev/rules.d/60-vexa.rules")"
# Every installed header compiles alone from the install tree.
for h in "$prefix"/include/vexa/*.h; do
  printf '#include <vexa/%s>\n' "$(basename "$h")" |
    cc -std=c11 -Wall -Werror -fsyntax-only -I"$prefix/include" -x c - || fail "$h alone (C)"
done
cmake_consumers "$prefix" prefix
pkgconfig_consumers "$prefix" prefix
python_consumer "$prefix"
"$prefix/bin/vexa" help >/dev/null || fail "the installed tool does not run from the prefix"
# The viewer is installed with the tools when the build made it.
if [[ -x $build/viewer/vexa-viewer ]]; then
  "$prefix/bin/vexa-viewer" --help >/dev/null || fail "the installed viewer does not run"
fi

echo "== Debian packages"
debs=$work/debs
(cd "$build" && cpack -G DEB -B "$debs" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail cpack; }
version=$(awk -F'"' '/CPACK_PACKAGE_VERSION /{print $2; exit}' "$build/CPackConfig.cmake")
# grep reads its whole input here: with pipefail, grep -q closing the pipe early fails the
# producer (dpkg-deb -c) with SIGPIPE.
field() { dpkg-deb -f "$1" "$2"; }
packages=(libvexa1 libvexa-dev vexa-tools libvexa-sim1 libvexa-sim-dev)
[[ -n $python ]] && packages+=(python3-vexa)
for pkg in "${packages[@]}"; do
  deb=$(ls "$debs"/"${pkg}"_*.deb 2>/dev/null | head -n 1)
  [[ -n $deb ]] || fail "no $pkg package in $(ls "$debs")"
  [[ $(field "$deb" Package) == "$pkg" ]] || fail "$deb is $(field "$deb" Package)"
  depends=$(field "$deb" Depends)
  echo "  $pkg $(field "$deb" Version): Depends: $depends"
  case $pkg in
    libvexa1) [[ $depends == *libusb-1.0-0* && $depends == *libzip4* && $depends == *libpng16* ]] ||
                fail "$pkg misses its shared-library dependencies" ;;
    libvexa-dev) [[ $depends == *"libvexa1 (= $version)"* && $depends == *libusb-1.0-0-dev* ]] ||
                   fail "$pkg depends on '$depends'" ;;
    vexa-tools) [[ $depends == *"libvexa1 (= $version)"* ]] || fail "$pkg depends on '$depends'" ;;
    libvexa-sim1) [[ $depends == *libumockdev0* ]] || fail "$pkg depends on '$depends'" ;;
    libvexa-sim-dev) [[ $depends == *"libvexa-sim1 (= $version)"* && $depends == *libumockdev-dev* ]] ||
                       fail "$pkg depends on '$depends'" ;;
    python3-vexa) [[ $depends == *"libvexa1 (= $version)"* && $depends == *python3-numpy* ]] ||
                    fail "$pkg depends on '$depends'" ;;
  esac
  dpkg-deb -c "$deb" | grep "usr/share/doc/$pkg/copyright" >/dev/null || fail "$pkg has no copyright"
  dpkg-deb -x "$deb" "$work/root"
done
dpkg-deb -c "$debs"/libvexa1_*.deb | grep 'usr/lib/udev/rules.d/60-vexa.rules' >/dev/null ||
  fail "libvexa1 lacks the udev rules"
# has PKG PATTERN: the package lists a path matching PATTERN (listed whole first, so that
# grep stopping early breaks no pipe under pipefail).
has() { dpkg-deb -c "$debs"/"$1"_*.deb >"$work/contents"; grep -q "$2" "$work/contents"; }
has vexa-tools 'usr/bin/vexa-sim-run$' || fail "vexa-tools lacks vexa-sim-run"
has libvexa-sim1 'libvexa-sim\.so\.1' || fail "libvexa-sim1 lacks libvexa-sim.so.1"
has libvexa-sim-dev 'usr/include/vexa/vexa_sim\.h$' || fail "libvexa-sim-dev lacks vexa_sim.h"
if has libvexa-dev 'vexa_sim\.h'; then fail "libvexa-dev carries vexa_sim.h"; fi
if [[ -x $build/viewer/vexa-viewer ]]; then
  has vexa-tools 'usr/bin/vexa-viewer$' || fail "vexa-tools lacks vexa-viewer"
  [[ $(field "$(ls "$debs"/vexa-tools_*.deb)" Depends) == *libglfw3* ]] ||
    fail "vexa-tools does not depend on GLFW"
fi
cmake_consumers "$work/root/usr" deb
pkgconfig_consumers "$work/root/usr" deb
python_consumer "$work/root/usr"
if [[ -n $python ]]; then
  listing=$(dpkg-deb -c "$debs"/python3-vexa_*.deb)
  [[ $listing == *usr/lib/python3/dist-packages/vexa/__init__.py* ]] ||
    fail "python3-vexa does not put the package where Debian's python3 looks"
fi
echo "install tree, CMake package, pkg-config and Debian packages: all consumers ran"
