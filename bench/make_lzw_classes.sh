#!/bin/bash
# Builds a benchmark corpus of LZW-compressed single-channel TIFFs in content
# classes, written both by libtiff (tiffcp) and by ImageMagick (convert), each
# with and without Predictor 2 (horizontal differencing), at 8 and 16 bits.
#
#   make_lzw_classes.sh OUTDIR [SIZE]      SIZE x SIZE pixels, default 4096
#   make_lzw_classes.sh --verify OUTDIR    check a corpus made earlier
#
# Output: OUTDIR/<class>-<bits>-<writer>[-p2].tif and OUTDIR/list.txt.
# Classes: noise8 (8-bit only), noise12, noise16 (16-bit only), gradient,
# ramp, flat, photo (ImageMagick's built-in wizard: image, grey, scaled up).
# Sources are written uncompressed into a temporary folder inside OUTDIR and
# removed at the end. All randomness uses fixed seeds.
#
# Needs: bash >= 4.3, tiffcp/tiffinfo (libtiff-tools), ImageMagick's convert,
# python3 with numpy and tifffile (make_lzw_classes.py next to this script).
# Environment: PYTHON (interpreter to use), CONVERT (default convert),
# JOBS (parallel jobs, default: number of CPUs).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
helper=$here/make_lzw_classes.py
CONVERT=${CONVERT:-convert}

die() { echo "make_lzw_classes.sh: $*" >&2; exit 1; }
usage() { echo "usage: make_lzw_classes.sh OUTDIR [SIZE] | make_lzw_classes.sh --verify OUTDIR" >&2; exit 2; }

# An interpreter that has numpy and tifffile: $PYTHON, python3 on PATH, or
# python3 on the system's default PATH (a pyenv python may lack them).
find_python() {
    local c
    for c in "${PYTHON:-}" python3 "$(command -p -v python3 || true)"; do
        [ -n "$c" ] || continue
        if "$c" -c 'import numpy, tifffile' >/dev/null 2>&1; then
            PY=$c
            return 0
        fi
    done
    die "no python3 with numpy and tifffile found (set PYTHON=...)"
}

[ -f "$helper" ] || die "missing helper make_lzw_classes.py next to this script"
for tool in tiffcp tiffinfo "$CONVERT"; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool not found"
done
find_python

if [ "${1:-}" = "--verify" ]; then
    [ $# -eq 2 ] || usage
    exec "$PY" "$helper" verify "$2"
fi

if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
outdir=$1
size=${2:-4096}
if ! [[ $size =~ ^[0-9]+$ ]] || [ "$size" -lt 16 ]; then
    die "SIZE must be an integer >= 16"
fi
mkdir -p "$outdir"
tmp=$(mktemp -d "$outdir/.lzwsrc.XXXXXX")

running=0
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

# Small job pool: at most $jobs background jobs; a failed job stops the script.
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
spawn() {
    "$@" &
    pids+=($!)
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || die "a job failed"
        running=$((running - 1))
    fi
}
drain() {
    while [ "$running" -gt 0 ]; do
        wait -n || die "a job failed"
        running=$((running - 1))
    done
    pids=()
}

made() { echo "$1 $(stat -c %s "$1") bytes"; }

# Photo sources: ImageMagick's built-in wizard: picture, grey, scaled up with
# a smooth filter (so the 16-bit version has real 16-bit variation).
photo_src() {
    local bits=$1
    "$CONVERT" wizard: -alpha off -colorspace Gray -filter Mitchell \
        -resize "${size}x${size}^" -gravity center -extent "${size}x${size}" \
        -depth "$bits" -type Grayscale -compress None "$tmp/photo-$bits-im.tif"
}

by_tiffcp() {   # SRC OUT CODEC
    tiffcp -c "$3" "$1" "$2"
    made "$2"
}

# ImageMagick 6 turns Predictor 2 on by itself for 8/16-bit LZW, so the
# predictor is always given explicitly (1 = none, 2 = horizontal).
by_magick() {   # SRC OUT BITS PREDICTOR
    "$CONVERT" "$1" -depth "$3" -type Grayscale -compress LZW \
        -define "tiff:predictor=$4" "$2"
    made "$2"
}

spawn photo_src 8
spawn photo_src 16
drain

# Uncompressed sources, one strip each; the helper prints their names.
"$PY" "$helper" gen "$tmp" "$size" > "$tmp/sources.txt"
mapfile -t sources < "$tmp/sources.txt"
[ "${#sources[@]}" -gt 0 ] || die "no sources generated"

list=()
for s in "${sources[@]}"; do
    bits=${s##*-}
    src=$tmp/$s.tif
    [ -f "$src" ] || die "missing source $s"
    for writer in tiffcp magick; do
        for p in "" -p2; do
            out=$outdir/$s-$writer$p.tif
            rm -f "$out"
            list+=("$s-$writer$p.tif")
            if [ "$writer" = tiffcp ]; then
                spawn by_tiffcp "$src" "$out" "lzw${p:+:2}"
            else
                spawn by_magick "$src" "$out" "$bits" "$([ -n "$p" ] && echo 2 || echo 1)"
            fi
        done
    done
done
drain

printf '%s\n' "${list[@]}" > "$outdir/list.txt"
echo "$outdir/list.txt: ${#list[@]} files"
