#!/usr/bin/env bash
# Installs vandrel into a temporary root, lints the man pages, builds the Debian package, unpacks
# it with dpkg -x and converts the bundled samples with the unpacked programs, through a window
# from the unpacked vandrel-window.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DVANDREL_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build-pkg -j"$(nproc)" >/dev/null

DESTDIR="$work/install" cmake --install build-pkg >/dev/null
for command in vandrel vandrel-window vandrel-parallel vandrel-slurm; do
  test -x "$work/install/usr/bin/$command"
  test -f "$work/install/usr/share/man/man1/$command.1"
  mandoc -T lint -W warning "man/$command.1"
  groff -ww -z -mandoc "man/$command.1"
done
"$work/install/usr/bin/vandrel" --version | grep -qx "vandrel [0-9.]*"
echo "install and man pages: ok"

(cd build-pkg && cpack -G DEB >/dev/null 2>&1)
package=$(ls build-pkg/vandrel_*.deb)
for library in libtiff libdeflate libisal; do
  dpkg-deb --field "$package" Depends | grep -q "$library" || { echo "no $library dependency in $package"; exit 1; }
done
for suggested in parallel slurm-client; do
  dpkg-deb --field "$package" Suggests | grep -q "$suggested" || { echo "$package does not suggest $suggested"; exit 1; }
done
dpkg -x "$package" "$work/unpacked"
cp examples/*.tif examples/*.txt "$work/"
cd "$work"
for args in "samples16.txt 0 65535" "samples12.txt 0 4095" "samples8.txt 0 255" "samples4.txt 0 15 1"; do
  # shellcheck disable=SC2086
  "$work/unpacked/usr/bin/vandrel" $args > /dev/null
done
# shellcheck disable=SC2046 # the window is two words
"$work/unpacked/usr/bin/vandrel" samples12.txt $("$work/unpacked/usr/bin/vandrel-window" samples12.txt 2> /dev/null) \
  > /dev/null
test -x "$work/unpacked/usr/bin/vandrel-parallel" && test -x "$work/unpacked/usr/bin/vandrel-slurm"
for name in $(cat samples*.txt); do
  tiffinfo "o-$name" > /dev/null 2>&1 || { echo "o-$name is not a readable TIFF"; exit 1; }
done
echo "package $(basename "$package"): unpacked program converted $(cat samples*.txt | wc -w) samples"
cd "$root"
