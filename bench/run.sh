#!/usr/bin/env bash
# Builds vandrel, the baseline converter and the corpus tools, makes the benchmark corpus once
# (in build-bench/corpus) and times both converters side by side (bench/runner.py).
#   bench/run.sh [ROUNDS] [--replace | --both | --threads | --window] [--large] [--lzw-classes]
#                [--deflate-classes] [--before=VANDREL] [--floor]
# ROUNDS defaults to 7. --replace times runs that replace the outputs of the round before
# instead of writing new ones; --both times each set both ways, a column group for each.
# --threads times vandrel on one thread (VANDREL_THREADS=1) and on every core beside the
# baseline and libvips (bench/threads_runner.py) instead; with it, --before=VANDREL also times
# another build of vandrel (the program before a change) and --floor vandrel on uncompressed
# copies of the sources (the floor under any codec), each as ratios to the baseline. --window
# times vandrel-window against vandrel on the same lists, one thread and every core
# (bench/window_runner.py) instead.
#
# The corpus (1.8 GiB, 4.0 GiB with both programs' outputs): 16-bit sets in five layouts.
# - As libtiff writes (make_source, then tiffcp): strips of libtiff's default size (two rows of
#   2048, one of 8192), the directory after the image data; four 2048 x 2048 images and one
#   8192 x 8192, uncompressed, LZW, LZW with Predictor 2, PackBits, Deflate (tiffcp -c zip) and
#   Deflate with Predictor 2.
# - As tifffile and other writers lay it out (make_source rows, rows-packbits): the directory
#   first, one row per strip; 8192 x 8192, uncompressed and PackBits. And as tifffile writes
#   Deflate (Debian's tifffile: zlib level 6, Predictor 2, 4 rows = 64 KiB per strip, the
#   directory first): 8192 x 8192.
# - The whole image in one strip (tiffcp -r): 8192 x 8192, uncompressed and LZW.
# - Tiles of 256 x 256 (tiffcp -t -w 256 -l 256): 8192 x 8192, uncompressed, Deflate and LZW.
# - BigTIFF (tiffcp -8): 8192 x 8192, uncompressed in strips (one row each, as in 8192-none) and
#   LZW in tiles of 256 x 256.
# Each set is made only when missing; making all of them took about 55 s on a shared 2-core
# machine (the five Deflate sets about 18 s of it, the tiled and BigTIFF ones about 15 s).
#
# --large also makes (once, in build-bench/corpus-large) and times one 20000 x 20000 image of
# 400 megapixels as libtiff writes it, uncompressed (763 MiB) and LZW (594 MiB): 2.9 GiB with
# the outputs. On the same machine making it took about 25 s, and timing it 5 rounds in both
# modes about 100 s, after the default corpus.
#
# --lzw-classes also makes (once, in build-bench/corpus-lzw, 621 MiB) and times LZW files of
# 4096 x 4096 in content classes (bench/make_classes.sh lzw): noise of 8, 12 and 16 significant
# bits, smooth gradients, a repeated ramp, flat areas with sparse detail and a scaled-up
# photograph, 8- and 16-bit, with and without Predictor 2, written by tiffcp and by
# ImageMagick; one set per file. Making them took about 15 s, timing 7 rounds about 3 minutes.
# The micro-benchmarks take the same files:
#   build-bench/bench/micro build-bench/corpus build-bench/corpus-lzw/*/*.tif
#
# --deflate-classes also makes (once, in build-bench/corpus-deflate, 1.4 GiB) and times Deflate
# files in the same content classes (bench/make_classes.sh deflate), 82 sets of one file, each
# with and without Predictor 2, named class-bits-writer-lLEVEL[-p2]:
# - every class, 8- and 16-bit, 4096 x 4096, by tiffcp at level 6 (strips of 8 KiB; the tiffcp
#   of libtiff 4.5 does not set the level it is given, so it writes level 6 only): 22 sets;
# - gradient-16, noise12-16, photo-8 and photo-16, 4096 x 4096, by tifffile (Python's zlib at
#   level 6, its own 64 KiB strips, and one row per strip), by GDAL (its 8 KiB strips at levels 1,
#   6 and 9, and tiles of 256 x 256 at level 6) and by ImageMagick (level 6, 1 MiB strips): 56;
# - gradient-16 and noise12-16, 8192 x 8192 in one strip, by tiffcp: 4.
# Making them took about 90 s on the shared 2-core machine (busy with other work); timing them
# 3 rounds with --threads took 6 minutes (about 4 s a set), so 5 rounds take about 9 minutes.
# With the outputs that stay (vandrel's two, the baseline's and libvips's) it holds 7.3 GiB.
# The inflaters side by side on its strips (the tiled sets are left out):
#   build-bench/bench/inflate_libraries build-bench/corpus-deflate
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=7
modes=()
large=0
lzw_classes=0
deflate_classes=0
threads=0
thread_options=()
for arg in "$@"; do
  case $arg in
    --before=*) thread_options+=(--before "${arg#--before=}") ;;
    --floor) thread_options+=(--floor) ;;
    --replace | --both) modes=("$arg") ;;
    --threads) threads=1 ;;
    --window) threads=window ;;
    --large) large=1 ;;
    --lzw-classes) lzw_classes=1 ;;
    --deflate-classes) deflate_classes=1 ;;
    '' | *[!0-9]*)
      echo "usage: bench/run.sh [ROUNDS] [--replace | --both | --threads | --window] [--large] [--lzw-classes]" \
        "[--deflate-classes] [--before=VANDREL] [--floor]" >&2
      exit 2
      ;;
    *) rounds=$arg ;;
  esac
done
scripts/install-deps.sh --all
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVANDREL_TESTS=OFF -DVANDREL_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null

make_set() {  # CORPUS NAME COUNT SIZE [rows | rows-packbits | tifffile-deflate-predictor | TIFFCP-OPTION...]
  local set=$1/$2 count=$3 size=$4
  shift 4
  # list.txt is written last: a set interrupted while being made is made again.
  [ -f "$set/list.txt" ] && return
  mkdir -p "$set"
  local names=() i file
  for i in $(seq 1 "$count"); do
    file="${size}x${size}-$i.tif"
    case ${1:-} in
      '') build-bench/bench/make_source "$set/$file" "$size" "$size" "$i" ;;
      rows | rows-packbits) build-bench/bench/make_source "$set/$file" "$size" "$size" "$i" "$1" ;;
      tifffile-deflate-predictor)
        # Debian's Python: the python3 first on PATH may be another installation, without the
        # tifffile and numpy that install-deps.sh puts in Debian's. Without imagecodecs tifffile
        # compresses with Python's zlib at level 6 and takes differences with numpy; 4 rows per
        # strip is what it picks by itself for rows of 16 KiB (64 KiB strips), given here so
        # that the layout stays if its default changes.
        build-bench/bench/make_source "$set/plain.tif" "$size" "$size" "$i"
        /usr/bin/python3 -c 'import sys, tifffile
tifffile.imwrite(sys.argv[2], tifffile.imread(sys.argv[1]), photometric="minisblack", compression="zlib",
                 predictor=True, rowsperstrip=4)' "$set/plain.tif" "$set/$file"
        rm "$set/plain.tif"
        ;;
      *)
        build-bench/bench/make_source "$set/plain.tif" "$size" "$size" "$i"
        tiffcp "$@" "$set/plain.tif" "$set/$file"
        rm "$set/plain.tif"
        ;;
    esac
    names+=("$file")
  done
  printf '%s\n' "${names[@]}" >"$set/list.txt"
}

corpus=build-bench/corpus
for size_count in "2048 4" "8192 1"; do
  read -r size count <<<"$size_count"
  make_set "$corpus" "$size-none" "$count" "$size"
  make_set "$corpus" "$size-lzw" "$count" "$size" -c lzw
  make_set "$corpus" "$size-lzw-predictor" "$count" "$size" -c lzw:2
  make_set "$corpus" "$size-packbits" "$count" "$size" -c packbits
  make_set "$corpus" "$size-deflate" "$count" "$size" -c zip
  make_set "$corpus" "$size-deflate-predictor" "$count" "$size" -c zip:2
done
make_set "$corpus" 8192-rows-first-none 1 8192 rows
make_set "$corpus" 8192-rows-first-packbits 1 8192 rows-packbits
make_set "$corpus" 8192-tifffile-deflate-predictor 1 8192 tifffile-deflate-predictor
# RowsPerStrip 2^32 - 1 means "all rows"; tiffcp writes the image's height in its place.
make_set "$corpus" 8192-one-strip-none 1 8192 -r 4294967295
make_set "$corpus" 8192-one-strip-lzw 1 8192 -c lzw -r 4294967295
# 256 x 256 is tiffcp's default tile, given so that the layout stays if its default changes.
make_set "$corpus" 8192-tiled 1 8192 -t -w 256 -l 256
make_set "$corpus" 8192-tiled-deflate 1 8192 -t -w 256 -l 256 -c zip
make_set "$corpus" 8192-tiled-lzw 1 8192 -t -w 256 -l 256 -c lzw
make_set "$corpus" 8192-bigtiff 1 8192 -8
make_set "$corpus" 8192-bigtiff-tiled-lzw 1 8192 -8 -t -w 256 -l 256 -c lzw
corpora=("$corpus")
if [ "$large" -eq 1 ]; then
  make_set build-bench/corpus-large 20000-none 1 20000
  make_set build-bench/corpus-large 20000-lzw 1 20000 -c lzw
  corpora+=(build-bench/corpus-large)
fi
# A corpus by content (bench/make_classes.sh KIND), one set per file, named as the file without
# its size (-WxH) and .tif.
make_classes() {  # KIND CORPUS
  local classes=$2 file set
  if [ ! -f "$classes/made" ]; then
    rm -rf "$classes" && mkdir -p "$classes/all"
    bash bench/make_classes.sh "$1" "$classes/all" >/dev/null
    while read -r file; do
      set=${file%.tif}
      [[ $set =~ ^(.*)-[0-9]+x[0-9]+$ ]] && set=${BASH_REMATCH[1]}
      mkdir -p "$classes/$set"
      mv "$classes/all/$file" "$classes/$set/"
      echo "$file" >"$classes/$set/list.txt"
    done <"$classes/all/list.txt"
    rm -r "$classes/all"
    touch "$classes/made"
  fi
  corpora+=("$classes")
}
if [ "$lzw_classes" -eq 1 ]; then
  make_classes lzw build-bench/corpus-lzw
fi
if [ "$deflate_classes" -eq 1 ]; then
  make_classes deflate build-bench/corpus-deflate
fi

# A corpus with a failing set (a program that failed on it, or outputs that differ) still lets
# the next corpus be timed; the status tells of it at the end.
status=0
for c in "${corpora[@]}"; do
  if [ "$threads" = window ]; then
    python3 bench/window_runner.py build-bench/vandrel build-bench/vandrel-window "$c" "$rounds" || status=1
  elif [ "$threads" = 1 ]; then
    python3 bench/threads_runner.py build-bench/vandrel build-bench/bench/baseline "$c" "$rounds" \
      "${thread_options[@]}" || status=1
  else
    python3 bench/runner.py "${modes[@]}" build-bench/vandrel build-bench/bench/baseline "$c" "$rounds" || status=1
  fi
done
exit "$status"
