#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and benchmarking need, when any
# is missing. Needs root (or sudo) only when something must be installed.
#   scripts/install-deps.sh [--all] [--slurm]
# --all adds the benchmark's packages, --slurm Slurm and munge for the cluster recipe's check.
set -euo pipefail

packages=(
  cmake make g++ pkg-config     # the build
  libtiff-dev libtiff-tools     # libtiff for the outputs; tiffcp and tiffinfo for the tests
  libdeflate-dev libisal-dev    # libdeflate and ISA-L, which inflate Deflate strips
  zlib1g-dev                    # zlib, which makes Deflate streams for the tests
  libgtest-dev                  # the tests
  imagemagick python3-tifffile python3-numpy gdal-bin  # sources written by other tools, for the tests
  python3                       # the sample generator and the benchmark corpus
  clang libclang-rt-14-dev      # the fuzzer (libFuzzer) and its sanitizers
  afl++                         # fuzzing the whole program
  mandoc parallel dpkg-dev file clang-format  # man page lint, parallel recipe, package, format
  libxml2-utils librsvg2-bin    # vandrel-window's plot: xmllint checks it, rsvg-convert draws it
)
for option in "$@"; do
  case $option in
    --all) packages+=(libbenchmark-dev hyperfine time fonts-dejavu-core libvips-tools) ;;
    --slurm) packages+=(slurm-wlm munge) ;;
    *) echo "usage: $0 [--all] [--slurm]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
