#!/bin/bash
# Builds a benchmark corpus of compressed single-channel TIFFs in content
# classes, LZW or Deflate, 8 and 16 bits, with and without Predictor 2
# (horizontal differencing).
#
#   make_classes.sh lzw OUTDIR [SIZE]     SIZE x SIZE pixels, default 4096
#   make_classes.sh deflate OUTDIR        4096 x 4096, and 8192 x 8192 in one strip
#   make_classes.sh --verify OUTDIR       check a corpus made earlier
#
# Classes: noise8 (8-bit only), noise12, noise16 (16-bit only), gradient,
# ramp, flat, photo (ImageMagick's built-in wizard: image, grey, scaled up).
# The uncompressed sources come from make_classes.py (next to this script);
# they are written into a temporary folder inside OUTDIR and removed at the
# end. All randomness uses fixed seeds.
#
# LZW: OUTDIR/<class>-<bits>-<writer>[-p2].tif, every class written by
# libtiff (tiffcp, 8 KiB strips) and by ImageMagick (convert, 1 MiB strips).
#
# Deflate: OUTDIR/<class>-<bits>-<writer>-l<level>[-p2]-<W>x<H>.tif, level
# being the zlib level (1, 6, 9). Writers:
#   tiffcp           tiffcp -c zip[:2], strips of 8 KiB, level 6 only
#   tiffcp-onestrip  the same with the whole image in one strip (-r height)
#   tifffile         tifffile's own strips (64 KiB), Python's zlib
#   tifffile-rows    tifffile with one row per strip
#   gdal             gdal_translate -co COMPRESS=DEFLATE, its strips (8 KiB)
#   gdal-tiled       the same in tiles of 256 x 256
#   magick           convert -compress zip -quality N0 (level N), 1 MiB strips
# Which sets are made: the lists below (deflate_sets).
#
# Needs: bash >= 4.3, tiffcp/tiffinfo (libtiff-tools), ImageMagick's convert,
# python3 with numpy and tifffile; for Deflate also gdal_translate.
# Environment: PYTHON (interpreter to use), CONVERT (default convert),
# JOBS (parallel jobs, default: number of CPUs).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
helper=$here/make_classes.py
CONVERT=${CONVERT:-convert}

die() { echo "make_classes.sh: $*" >&2; exit 1; }
usage() {
    echo "usage: make_classes.sh lzw OUTDIR [SIZE] | make_classes.sh deflate OUTDIR |" \
         "make_classes.sh --verify OUTDIR" >&2
    exit 2
}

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

[ -f "$helper" ] || die "missing helper make_classes.py next to this script"
for tool in tiffcp tiffinfo "$CONVERT"; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool not found"
done
find_python

if [ "${1:-}" = "--verify" ]; then
    [ $# -eq 2 ] || usage
    exec "$PY" "$helper" verify "$2"
fi

[ $# -ge 2 ] || usage
kind=$1
outdir=$2
size=4096
case $kind in
    lzw)
        [ $# -le 3 ] || usage
        size=${3:-4096}
        if ! [[ $size =~ ^[0-9]+$ ]] || [ "$size" -lt 16 ]; then
            die "SIZE must be an integer >= 16"
        fi
        ;;
    deflate)
        [ $# -eq 2 ] || usage
        command -v gdal_translate >/dev/null 2>&1 || die "gdal_translate not found"
        ;;
    *) usage ;;
esac
mkdir -p "$outdir"
tmp=$(mktemp -d "$outdir/.classes-src.XXXXXX")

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
photo_src() {   # DIR SIZE BITS
    "$CONVERT" wizard: -alpha off -colorspace Gray -filter Mitchell \
        -resize "$2x$2^" -gravity center -extent "$2x$2" \
        -depth "$3" -type Grayscale -compress None "$1/photo-$3-im.tif"
}

# Uncompressed sources of SIZE x SIZE in TMP/SIZE, one strip each, for the
# classes named (class-bits) or all of them; prints their names.
sources() {   # SIZE [CLASS-BITS...]
    local dir=$tmp/$1 n=$1 b
    shift
    mkdir -p "$dir"
    for b in 8 16; do
        if [ $# -eq 0 ] || [[ " $* " == *" photo-$b "* ]]; then
            spawn photo_src "$dir" "$n" "$b"
        fi
    done
    drain
    "$PY" "$helper" gen "$dir" "$n" "$@"
}

lzw_tiffcp() {   # SRC OUT CODEC
    tiffcp -c "$3" "$1" "$2"
    made "$2"
}

# ImageMagick 6 turns Predictor 2 on by itself for 8/16-bit LZW and Deflate,
# so the predictor is always given explicitly (1 = none, 2 = horizontal).
lzw_magick() {   # SRC OUT BITS PREDICTOR
    "$CONVERT" "$1" -depth "$3" -type Grayscale -compress LZW \
        -define "tiff:predictor=$4" "$2"
    made "$2"
}

# Deflate: one writer, one level, one predictor.
deflate_write() {   # WRITER SRC OUT BITS LEVEL PREDICTOR
    local writer=$1 src=$2 out=$3 bits=$4 level=$5 p=$6
    local gdal=(-q -co COMPRESS=DEFLATE -co "ZLEVEL=$level" -co "PREDICTOR=$p")
    # As the LZW sets: no Predictor tag at all without the predictor. tiffcp 4.5 does not set
    # the level it is given (-c zip:pN: "Unknown pseudo-tag"), so it writes its default, level 6
    # (the same bytes as GDAL's ZLEVEL=6): its sets are all of level 6.
    local zip=zip
    [ "$p" = 2 ] && zip=zip:2
    case $writer in tiffcp*) [ "$level" = 6 ] || die "tiffcp writes level 6 only" ;; esac
    case $writer in
        tiffcp) tiffcp -c "$zip" "$src" "$out" ;;
        # RowsPerStrip 2^32 - 1 means "all rows"; tiffcp writes the image's height in its place.
        tiffcp-onestrip) tiffcp -c "$zip" -r 4294967295 "$src" "$out" ;;
        tifffile) "$PY" "$helper" tifffile "$src" "$out" "$level" "$p" ;;
        tifffile-rows) "$PY" "$helper" tifffile "$src" "$out" "$level" "$p" 1 ;;
        gdal) gdal_translate "${gdal[@]}" "$src" "$out" ;;
        gdal-tiled)
            gdal_translate "${gdal[@]}" -co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=256 "$src" "$out"
            ;;
        # ImageMagick's zip level for TIFF is its quality / 10.
        magick)
            "$CONVERT" "$src" -depth "$bits" -type Grayscale -compress Zip -quality "$((level * 10))" \
                -define "tiff:predictor=$p" "$out"
            ;;
        *) die "unknown writer $writer" ;;
    esac
    made "$out"
}

list=()

make_lzw() {
    local s bits src writer p out
    sources "$size" > "$tmp/sources.txt"
    mapfile -t names < "$tmp/sources.txt"
    [ "${#names[@]}" -gt 0 ] || die "no sources generated"
    for s in "${names[@]}"; do
        bits=${s##*-}
        src=$tmp/$size/$s.tif
        for writer in tiffcp magick; do
            for p in "" -p2; do
                out=$outdir/$s-$writer$p.tif
                rm -f "$out"
                list+=("$s-$writer$p.tif")
                if [ "$writer" = tiffcp ]; then
                    spawn lzw_tiffcp "$src" "$out" "lzw${p:+:2}"
                else
                    spawn lzw_magick "$src" "$out" "$bits" "$([ -n "$p" ] && echo 2 || echo 1)"
                fi
            done
        done
    done
    drain
}

# The Deflate sets: every class at level 6 by tiffcp; a few classes by the
# other writers, and by GDAL (strips as tiffcp's) at levels 1 and 9; two
# classes at 8192 x 8192 in one strip. Each line: SIZE WRITER LEVEL CLASS-BITS...; every set is made with
# and without Predictor 2.
few="gradient-16 noise12-16 photo-8 photo-16"
deflate_sets() {
    cat <<EOF
4096 tiffcp 6 noise8-8 noise12-16 noise16-16 gradient-8 gradient-16 ramp-8 ramp-16 flat-8 flat-16 photo-8 photo-16
4096 tifffile 6 $few
4096 tifffile-rows 6 $few
4096 gdal 1 $few
4096 gdal 6 $few
4096 gdal 9 $few
4096 gdal-tiled 6 $few
4096 magick 6 $few
8192 tiffcp-onestrip 6 gradient-16 noise12-16
EOF
}

make_deflate() {
    local n writer level classes s p suffix out
    # Sources first, per size, only of the classes some set takes.
    declare -A wanted=()
    while read -r n writer level classes; do
        wanted[$n]+=" $classes"
    done < <(deflate_sets)
    for n in "${!wanted[@]}"; do
        # shellcheck disable=SC2086  # the list of classes is split on purpose
        sources "$n" $(tr ' ' '\n' <<<"${wanted[$n]}" | sort -u) >/dev/null
    done
    while read -r n writer level classes; do
        for s in $classes; do
            [ -f "$tmp/$n/$s.tif" ] || die "missing source $n/$s"
            for p in 1 2; do
                suffix=
                [ "$p" = 2 ] && suffix=-p2
                out=$s-$writer-l$level$suffix-${n}x$n.tif
                rm -f "$outdir/$out"
                list+=("$out")
                spawn deflate_write "$writer" "$tmp/$n/$s.tif" "$outdir/$out" "${s##*-}" "$level" "$p"
            done
        done
    done < <(deflate_sets)
    drain
}

"make_$kind"
printf '%s\n' "${list[@]}" > "$outdir/list.txt"
echo "$outdir/list.txt: ${#list[@]} files"
