#!/usr/bin/env bash
# One entry point for people and CI: installs what is missing (Debian 12, as
# root), builds, and then runs Telvo, its tests, the sanitizer suite or the
# benchmarks, or makes the Debian package.
#   tools/build.sh run | test | sanitize | bench | fuzz [SECONDS] | package
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-run}

packages=(cmake ninja-build g++ pkg-config qt6-base-dev libqt6svg6 fonts-dejavu-core librsvg2-bin
          libgtest-dev libssl-dev libedit-dev libbsd-dev nlohmann-json3-dev libsecret-1-dev)
case $what in
  test|sanitize) packages+=(xvfb xauth xdotool desktop-file-utils appstream man-db clang-format
                            dpkg-dev file lintian
                            mvdsv ktx python3 faketime liburing-dev
                            dbus dbus-daemon gnome-keyring libsecret-tools libglib2.0-bin) ;;
  bench) packages+=(xvfb xauth xdotool strace libx11-dev mvdsv python3 liburing-dev) ;;
  fuzz) packages=(cmake ninja-build clang libclang-rt-14-dev libssl-dev) ;;
  package) packages+=(dpkg-dev file lintian) ;;
esac

install_missing() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  if ((${#missing[@]})); then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j2
}

install_missing "${packages[@]}"
case $what in
  run)
    build "$root/build"
    exec "$root/build/main/telvo"
    ;;
  test)
    build "$root/build" -DTELVO_WERROR=ON
    ctest --test-dir "$root/build" --output-on-failure -j2
    ;;
  sanitize)
    build "$root/build-sanitize" -DTELVO_WERROR=ON -DTELVO_SANITIZE=ON
    LSAN_OPTIONS=suppressions=$root/tools/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir "$root/build-sanitize" --output-on-failure -j2
    ;;
  bench)
    build "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DTELVO_BENCH=ON -DTELVO_TESTS=OFF
    "$root/bench/run.sh" "$root/build-bench"
    ;;
  fuzz)
    "$root/fuzz/run.sh" "${2:-60}"
    ;;
  package)
    # Debian's hardening flags, as its own package builds use them.
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    build "$root/build-package" -DTELVO_TESTS=OFF \
      "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
      "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
    rm -f "$root"/build-package/telvo_*.deb
    (cd "$root/build-package" && cpack -G DEB)
    lintian --fail-on error --tag-display-limit 0 "$root"/build-package/telvo_*.deb
    ;;
  *)
    echo "usage: $0 run|test|sanitize|bench|fuzz [SECONDS]|package" >&2
    exit 2
    ;;
esac
