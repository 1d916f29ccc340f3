# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Shared by scripts/test, scripts/demo, scripts/bench and scripts/fuzz: the
# Debian packages the project needs, and the build. Sourced, not run.

WSFOCUS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Everything the build, the tests, the demo, the benchmarks and the fuzzer
# use (clang's libFuzzer and sanitizer runtimes are libclang-rt-14-dev,
# which clang only recommends; llvm brings llvm-symbolizer for reports;
# systemd brings systemd-analyze, which checks the service's unit;
# onvif-tools brings onvif-util and libonvif-dev libonvif's C API, clients
# of the tests, and iproute2 the links of the network namespaces they make;
# python3-requests and python3-zeep are the HTTP digest clients of the
# tests, and openssl makes their TLS certificates; chromium is the browser
# of the focus page's tests, with a font of its own for their screenshots).
WSFOCUS_PACKAGES=(
  cmake make g++ pkg-config clang-format git
  libglib2.0-dev libglib2.0-bin
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus-daemon valgrind
  doxygen scdoc man-db abigail-tools
  build-essential debhelper dpkg-dev lintian libmicrohttpd-dev libxml2-dev
  shellcheck clang-tidy gcovr
  python3-xmlschema python3-requests python3-zeep systemd curl ca-certificates openssl
  onvif-tools libonvif-dev iproute2
  clang libclang-rt-14-dev llvm
  chromium fonts-dejavu-core
)
# Node and npm for the ONVIF client of the end-to-end tests and the demo:
# Debian's only where there is no node at all (a machine may have Node
# from another source, whose package already brings npm).
if ! command -v node >/dev/null 2>&1; then
  WSFOCUS_PACKAGES+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  WSFOCUS_PACKAGES+=(npm)
fi

# wsfocus_ensure_packages: installs what is missing of WSFOCUS_PACKAGES
# when run as root (apt-get update once); otherwise prints the one command
# that would, and fails. wsfocus_ensure_these_packages PACKAGE...: the same
# for the packages named.
wsfocus_ensure_packages() {
  wsfocus_ensure_these_packages "${WSFOCUS_PACKAGES[@]}"
}
wsfocus_ensure_these_packages() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "Installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# wsfocus_cross_triplet ARCH: Debian's triplet of a cross target (arm64,
# armhf), which names its toolchain file in cmake/toolchains/.
wsfocus_cross_triplet() {
  case $1 in
    arm64) echo aarch64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    *) echo "no cross build for '$1' (arm64 or armhf)" >&2; return 2 ;;
  esac
}

# wsfocus_ensure_cross ARCH [PACKAGE...]: the cross compilers of ARCH and
# the target's GLib, with the packages named (ARCH's own as PACKAGE:ARCH),
# ARCH added to dpkg's architectures first.
wsfocus_ensure_cross() {
  local arch=$1
  shift
  # Not a pipe: grep -q ends early, and pipefail would count dpkg's SIGPIPE.
  if ! grep -qx "$arch" <<<"$(dpkg --print-foreign-architectures)"; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "Add $arch to dpkg's architectures: sudo dpkg --add-architecture $arch" >&2
      return 1
    fi
    echo "Adding $arch to dpkg's architectures" >&2
    dpkg --add-architecture "$arch"
  fi
  wsfocus_ensure_these_packages "crossbuild-essential-$arch" "libglib2.0-dev:$arch" "$@"
}

# wsfocus_build DIR [cmake options...]: configures (once) and builds, with
# warnings as errors. A second run reuses DIR.
wsfocus_build() {
  local dir=$1
  shift
  cmake -S "$WSFOCUS_ROOT" -B "$dir" -DWSFOCUS_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)"
}

# wsfocus_build_targets DIR TARGET... [-- cmake options...]: as wsfocus_build,
# but builds only the named targets and what they need, so that a build type
# other than the tests' own does not depend on every other target compiling
# warning-free under it.
wsfocus_build_targets() {
  local dir=$1 targets=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    targets+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  cmake -S "$WSFOCUS_ROOT" -B "$dir" -DWSFOCUS_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)" --target "${targets[@]}"
}

# The library alone (docs/building.md): every other part off, the platform
# libraries the stand-ins.
# shellcheck disable=SC2034 # for the scripts that source this file
WSFOCUS_LIBRARY_ALONE_OPTIONS=(
  -DWSFOCUS_BUILD_SERVICE=OFF -DWSFOCUS_BUILD_TOOLS=OFF -DWSFOCUS_BUILD_SIMULATORS=OFF
  -DBUILD_TESTING=OFF -DWSFOCUS_BUILD_BENCHMARKS=OFF -DWSFOCUS_BUILD_DOCS=OFF
)

# ONVIF's WSDL and schema files, which the end-to-end tests validate replies
# against and which may not be copied into the repository: the folder
# WSFOCUS_ONVIF_SPECS names, else ../shared/onvif-specs beside the checkout,
# else a cache filled from ONVIF's public repository of its documents at a
# pinned commit, every file checked against tests/onvif-e2e/onvif-specs.sha256.
WSFOCUS_ONVIF_SPECS_COMMIT=ae44f9e
WSFOCUS_ONVIF_SPECS_URL=https://github.com/onvif/specs/archive/$WSFOCUS_ONVIF_SPECS_COMMIT.tar.gz

# Exports WSFOCUS_ONVIF_SPECS as the folder found or fetched. With none,
# prints one line and leaves it empty (the tests then skip only the schema
# check), or fails when WSFOCUS_REQUIRE_ONVIF_SPECS is set (CI).
wsfocus_ensure_onvif_specs() {
  local cache=${XDG_CACHE_HOME:-$HOME/.cache}/wsfocus/onvif-specs-$WSFOCUS_ONVIF_SPECS_COMMIT
  local sums=$WSFOCUS_ROOT/tests/onvif-e2e/onvif-specs.sha256 dir fetched
  for dir in "${WSFOCUS_ONVIF_SPECS:-}" "$WSFOCUS_ROOT/../shared/onvif-specs" "$cache"; do
    if [ -n "$dir" ] && [ -d "$dir/wsdl" ]; then
      export WSFOCUS_ONVIF_SPECS=$dir
      return 0
    fi
  done
  echo "Fetching ONVIF's schema files ($WSFOCUS_ONVIF_SPECS_COMMIT) into $cache" >&2
  fetched=$(mktemp -d)
  if curl -fsSL --connect-timeout 10 --max-time 120 "$WSFOCUS_ONVIF_SPECS_URL" 2>/dev/null |
    tar -xzf - -C "$fetched" --strip-components=1 --wildcards '*/wsdl/*' 2>/dev/null &&
    (cd "$fetched" && sha256sum --quiet --strict -c "$sums" >/dev/null 2>&1); then
    mkdir -p "$(dirname "$cache")"
    rm -rf "$cache"
    mv "$fetched" "$cache"
    export WSFOCUS_ONVIF_SPECS=$cache
    return 0
  fi
  rm -rf "$fetched"
  local how="put a copy at ../shared/onvif-specs, set WSFOCUS_ONVIF_SPECS, or let scripts/test reach $WSFOCUS_ONVIF_SPECS_URL"
  if [ -n "${WSFOCUS_REQUIRE_ONVIF_SPECS:-}" ]; then
    echo "ONVIF's schema files are required here and could not be had: $how" >&2
    return 1
  fi
  echo "No ONVIF schema files: the end-to-end tests skip their schema check ($how)" >&2
  export WSFOCUS_ONVIF_SPECS=
}

# wsfocus_npm_ci DIR WHAT: installs DIR's npm packages from its committed
# lock file (npm ci), quietly, unless that lock file is already installed.
wsfocus_npm_ci() {
  local dir=$WSFOCUS_ROOT/$1
  if [ -f "$dir/node_modules/.package-lock.json" ] &&
    [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
    return 0
  fi
  echo "Installing $2 (npm ci in $1)" >&2
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
}

# The npm `onvif` client of tools/onvif-client.
wsfocus_ensure_onvif_client() {
  wsfocus_npm_ci tools/onvif-client "the npm onvif client"
}

# puppeteer-core for the focus page's browser tests (tests/focus-page). It
# drives Debian's chromium and never downloads a browser of its own.
wsfocus_ensure_page_test_driver() {
  wsfocus_npm_ci tests/focus-page "puppeteer-core"
}
