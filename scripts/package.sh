#!/usr/bin/env bash
# Builds the Debian package of the service and prints the path of the .deb.
#
#   scripts/package.sh            configures and builds the release preset, packages build/release
#   scripts/package.sh BUILD_DIR  packages what is already built in BUILD_DIR (nothing is compiled)
#
# The package is made by CPack's DEB generator from packaging/package.cmake and written to
# BUILD_DIR/package/. Everything but the path goes to standard error.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
targets=(slideshow-socket slideshow-display slideshow-relay-publish)

usage() {
  echo "usage: $0 [BUILD_DIR]" >&2
  exit 2
}
[ $# -le 1 ] || usage
case "${1:-}" in -h | --help) usage ;; esac

if [ $# -eq 1 ]; then
  [ -d "$1" ] || { echo "package: $1 is not a directory" >&2; exit 2; }
  build="$(cd "$1" && pwd)"
  [ -f "$build/CMakeCache.txt" ] || { echo "package: $build is not a CMake build directory" >&2; exit 2; }
fi

"$root/scripts/install-deps.sh" >&2

# Runs a configure step without its status lines, which are no news here: among them gRPC's
# CMake package first looks for a c-ares config file that Debian does not ship ("Could NOT find
# c-ares"), before its own module finds the library. CMake prints that line whatever its log
# level, so it is left out here. Anything else (warnings) still shows, and everything when the
# step fails.
configure() {
  local out status=0
  out=$("$@" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    printf '%s\n' "$out" >&2
  else
    printf '%s\n' "$out" | grep -v '^-- ' >&2 || true
  fi
  return "$status"
}

if [ $# -eq 0 ]; then
  build="$root/build/release"
  (cd "$root" && configure cmake --preset release &&
    cmake --build --preset release --target "${targets[@]}") >&2
else
  # Configuring again is cheap and writes CPackConfig.cmake for a tree configured before the
  # packaging existed; it compiles nothing.
  configure cmake "$build"
fi

missing=()
for t in "${targets[@]}"; do
  found="$(find "$build/src" "$build/tools" -maxdepth 1 -type f -name "$t" -perm -u+x 2>/dev/null | head -n1)"
  [ -n "$found" ] || missing+=("$t")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "package: not built in $build: ${missing[*]}" >&2
  exit 1
fi

out="$build/package"
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB --config CPackConfig.cmake -B "$out") >&2
# CPack leaves its staging tree beside the package.
rm -rf "$out/_CPack_Packages"

debs=("$out"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package: expected one .deb in $out" >&2
  exit 1
fi
echo "${debs[0]}"
