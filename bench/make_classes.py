"""Helper for make_classes.sh: builds uncompressed single-channel sources for
the benchmark corpora by content (LZW and Deflate), writes the tifffile
variants of the Deflate corpus, and checks a finished corpus.

  make_classes.py gen TMPDIR SIZE [CLASS-BITS...]
      Writes TMPDIR/<class>-<bits>.tif (uncompressed, one strip, no extra
      tags) for every synthetic class named (all when none is), plus the
      photo class from TMPDIR/photo-<bits>-im.tif made beforehand by
      ImageMagick. Prints the source names (one per line, in a fixed order).

  make_classes.py tifffile SRC OUT LEVEL PREDICTOR [ROWSPERSTRIP]
      Writes SRC's pixels to OUT with tifffile, Deflate at zlib level LEVEL
      (Python's zlib when imagecodecs is absent), Predictor 2 when PREDICTOR
      is 2, in tifffile's own strips unless ROWSPERSTRIP is given.

  make_classes.py verify OUTDIR
      Checks every file named in OUTDIR/list.txt (tiffinfo fields and the
      tags: compression and predictor as the name says; libtiff decode via
      `tiffcp -c none`, identical pixels across writer/level/predictor
      variants of one class, bit depth and size) and prints a table.

Needs numpy and tifffile (Debian: python3-numpy, python3-tifffile).
Everything random uses fixed seeds, so the output is reproducible.
"""

import os
import re
import subprocess
import sys
import tempfile

import numpy as np
import tifffile

# (class, bits) in output order.  8-bit noise is only the full range
# ("noise8"); 12 and 16 significant bits exist only at 16 bits.
SYNTHETIC = [
    ("noise8", 8),
    ("noise12", 16),
    ("noise16", 16),
    ("gradient", 8),
    ("gradient", 16),
    ("ramp", 8),
    ("ramp", 16),
    ("flat", 8),
    ("flat", 16),
]
PHOTO = [("photo", 8), ("photo", 16)]
ALL = SYNTHETIC + PHOTO


def rng_for(name, bits):
    # A fixed seed per class/bit depth, independent of generation order.
    seed = sum(ord(c) * 131 ** i for i, c in enumerate(name)) % (2**31) + bits
    return np.random.default_rng(seed)


def noise(size, bits, sig):
    rng = rng_for("noise%d" % sig, bits)
    dtype = np.uint8 if bits == 8 else np.uint16
    return rng.integers(0, 1 << sig, size=(size, size), dtype=dtype)


def gradient(size, bits):
    # Diagonal ramp with slight curvature; spans the whole range once across
    # the image, so neighbouring values change slowly.
    t = np.linspace(0.0, 1.0, size, dtype=np.float64)
    x = t[np.newaxis, :]
    y = t[:, np.newaxis]
    v = 0.55 * x + 0.45 * y + 0.10 * (x - 0.5) ** 2 - 0.07 * (y - 0.5) ** 2 \
        + 0.03 * np.sin(np.pi * x) * np.sin(2.0 * np.pi * y)
    v -= v.min()
    v /= v.max()
    top = (1 << bits) - 1
    out = np.rint(v * top)
    return out.astype(np.uint8 if bits == 8 else np.uint16)


def ramp(size, bits):
    # Each row is the ramp 0..63 repeated, shifted by 3 per row.  Stored as
    # 4*r (8-bit) and 4*r*257 (16-bit) so both bytes of a 16-bit sample vary.
    x = np.arange(size, dtype=np.int64)[np.newaxis, :]
    y = np.arange(size, dtype=np.int64)[:, np.newaxis]
    r = (x + 3 * y) % 64
    if bits == 8:
        return (4 * r).astype(np.uint8)
    return (4 * r * 257).astype(np.uint16)


def flat(size, bits):
    # A constant background with sparse small spots and a few thin lines.
    rng = rng_for("flat", bits)
    dtype = np.uint8 if bits == 8 else np.uint16
    top = (1 << bits) - 1
    img = np.full((size, size), (200 * top) // 255, dtype=dtype)
    nspots = max(8, size * size // 65536)
    ys = rng.integers(0, size, nspots)
    xs = rng.integers(0, size, nspots)
    hs = rng.integers(1, 7, nspots)
    ws = rng.integers(1, 7, nspots)
    vals = rng.integers(0, top + 1, nspots)
    for y, x, h, w, v in zip(ys, xs, hs, ws, vals):
        img[y:y + h, x:x + w] = v
    nlines = max(2, size // 256)
    ys = rng.integers(0, size, nlines)
    xs = rng.integers(0, size, nlines)
    ls = rng.integers(max(2, size // 32), max(3, size // 4), nlines)
    vert = rng.integers(0, 2, nlines)
    vals = rng.integers(0, top + 1, nlines)
    for y, x, n, vt, v in zip(ys, xs, ls, vert, vals):
        if vt:
            img[y:y + n, x] = v
        else:
            img[y, x:x + n] = v
    return img


def make(name, bits, size, tmpdir):
    if name == "noise8":
        return noise(size, 8, 8)
    if name == "noise12":
        return noise(size, 16, 12)
    if name == "noise16":
        return noise(size, 16, 16)
    if name == "gradient":
        return gradient(size, bits)
    if name == "ramp":
        return ramp(size, bits)
    if name == "flat":
        return flat(size, bits)
    if name == "photo":
        img = tifffile.imread(os.path.join(tmpdir, "photo-%d-im.tif" % bits))
        want = np.uint8 if bits == 8 else np.uint16
        if img.dtype != want or img.shape != (size, size):
            sys.exit("photo-%d: ImageMagick gave %s %s" % (bits, img.dtype, img.shape))
        return img
    raise ValueError(name)


def gen(tmpdir, size, wanted):
    for name, bits in ALL:
        if wanted and "%s-%d" % (name, bits) not in wanted:
            continue
        img = make(name, bits, size, tmpdir)
        path = os.path.join(tmpdir, "%s-%d.tif" % (name, bits))
        # One strip, no description/software tags: tiffcp then picks its own
        # default strip size and ImageMagick its own.
        tifffile.imwrite(path, img, photometric="minisblack",
                         metadata=None, software=False)
        print("%s-%d" % (name, bits))


def write_tifffile(src, out, level, predictor, rowsperstrip):
    img = tifffile.imread(src)
    tifffile.imwrite(out, img, photometric="minisblack", compression="zlib",
                     compressionargs={"level": level}, predictor=predictor == 2,
                     rowsperstrip=rowsperstrip, metadata=None, software=False)


# ---------------------------------------------------------------- verify

LZW_WRITERS = ("tiffcp", "magick")
DEFLATE_WRITERS = ("tiffcp", "tiffcp-onestrip", "tifffile", "tifffile-rows", "gdal",
                   "gdal-tiled", "magick")

# LZW: class-bits-writer[-p2].tif; Deflate: class-bits-writer-lLEVEL[-p2]-WxH.tif.
NAME_RE = re.compile(r"^(?P<cls>[a-z0-9]+)-(?P<bits>8|16)-(?P<writer>[a-z-]+?)"
                     r"(?:-l(?P<level>[1-9]))?(?P<p2>-p2)?(?:-(?P<size>\d+x\d+))?\.tif$")


def tiffinfo_fields(path):
    out = subprocess.run(["tiffinfo", path], capture_output=True, text=True)
    if out.returncode != 0:
        return None, out.stderr.strip()
    text = out.stdout
    f = {}
    m = re.search(r"Image Width:\s*(\d+)\s+Image Length:\s*(\d+)", text)
    f["size"] = (int(m.group(1)), int(m.group(2))) if m else None
    m = re.search(r"Bits/Sample:\s*(\d+)", text)
    f["bits"] = int(m.group(1)) if m else None
    m = re.search(r"Samples/Pixel:\s*(\d+)", text)
    f["spp"] = int(m.group(1)) if m else 1
    m = re.search(r"Compression Scheme:\s*(.+)", text)
    f["comp"] = m.group(1).strip() if m else None
    m = re.search(r"Predictor:.*\((0x[0-9a-fA-F]+)\)", text)
    f["pred"] = int(m.group(1), 16) if m else 1
    m = re.search(r"Rows/Strip:\s*(\d+)", text)
    f["rps"] = int(m.group(1)) if m else None
    m = re.search(r"Photometric Interpretation:\s*(.+)", text)
    f["photo"] = m.group(1).strip() if m else None
    return f, out.stderr.strip()


def verify(outdir):
    with open(os.path.join(outdir, "list.txt")) as fh:
        names = [ln.strip() for ln in fh if ln.strip()]
    problems = []
    rows = []
    decoded = {}   # (cls, bits) -> (first name, digest array)
    with tempfile.TemporaryDirectory(dir=outdir, prefix=".verify-") as tmp:
        for name in names:
            path = os.path.join(outdir, name)
            m = NAME_RE.match(name)
            if not m:
                problems.append("%s: unexpected name" % name)
                continue
            bits = int(m.group("bits"))
            want_pred = 2 if m.group("p2") else 1
            # A level in the name means Deflate (either of its two codes), else LZW.
            deflate = m.group("level") is not None
            want_comp = {8, 32946} if deflate else {5}
            if m.group("writer") not in (DEFLATE_WRITERS if deflate else LZW_WRITERS):
                problems.append("%s: unknown writer %s" % (name, m.group("writer")))
            f, err = tiffinfo_fields(path)
            if f is None:
                problems.append("%s: tiffinfo failed: %s" % (name, err))
                continue
            if err:
                problems.append("%s: tiffinfo warned: %s" % (name, err))
            if f["spp"] != 1:
                problems.append("%s: %d samples per pixel" % (name, f["spp"]))
            if f["bits"] != bits:
                problems.append("%s: BitsPerSample %s" % (name, f["bits"]))
            if f["comp"] not in (("AdobeDeflate", "Deflate") if deflate else ("LZW",)):
                problems.append("%s: compression %s" % (name, f["comp"]))
            if f["pred"] != want_pred:
                problems.append("%s: predictor %s, wanted %d" % (name, f["pred"], want_pred))
            if f["photo"] != "min-is-black":
                problems.append("%s: photometric %s" % (name, f["photo"]))
            # Strip or tile layout straight from the tags (no decoding needed).
            with tifffile.TiffFile(path) as t:
                page = t.pages[0]
                tags = page.tags
                tiled = "TileOffsets" in tags
                nstrips = len(tags["TileOffsets" if tiled else "StripOffsets"].value)
                layout = ("tiles %dx%d" % (page.tilewidth, page.tilelength) if tiled
                          else "rows %d" % min(page.rowsperstrip, page.imagelength))
                tag_comp = tags["Compression"].value
                tag_pred = tags["Predictor"].value if "Predictor" in tags else 1
                width, height = page.imagewidth, page.imagelength
            if int(tag_comp) not in want_comp or int(tag_pred) != want_pred:
                problems.append("%s: tags say compression %s predictor %s"
                                % (name, int(tag_comp), int(tag_pred)))
            raw = width * height * bits // 8
            plain = os.path.join(tmp, "plain.tif")
            dec = subprocess.run(["tiffcp", "-c", "none", path, plain],
                                 capture_output=True, text=True)
            if dec.returncode != 0 or dec.stderr.strip():
                problems.append("%s: tiffcp -c none: rc=%d %s"
                                % (name, dec.returncode, dec.stderr.strip()))
                continue
            img = tifffile.imread(plain)
            os.unlink(plain)
            key = (m.group("cls"), bits, img.shape)
            if key in decoded:
                first, ref = decoded[key]
                if img.dtype != ref.dtype:
                    problems.append("%s: %s differs from %s" % (name, img.dtype, first))
                elif not np.array_equal(img, ref):
                    diff = np.count_nonzero(img != ref)
                    problems.append("%s: %d pixels differ from %s" % (name, diff, first))
            else:
                decoded[key] = (name, img)
                # Synthetic classes can be rebuilt: the decoded pixels must be
                # exactly what was generated (catches value changes by a writer).
                if key[:2] in SYNTHETIC:
                    if img.ndim != 2 or img.shape[0] != img.shape[1]:
                        problems.append("%s: shape %s" % (name, img.shape))
                    elif not np.array_equal(img, make(key[0], bits, img.shape[0], tmp)):
                        problems.append("%s: pixels differ from the generated content" % name)
            size = os.path.getsize(path)
            rows.append((name, size, raw / size, nstrips, layout,
                         int(img.min()), int(img.max()),
                         int(np.count_nonzero(np.bincount(img.ravel())))))
    hdr = ("file", "bytes", "ratio", "strips", "layout", "min", "max", "distinct")
    print("%-48s %10s %7s %7s %14s %6s %6s %8s" % hdr)
    for r in rows:
        print("%-48s %10d %7.3f %7d %14s %6d %6d %8d" % r)
    if problems:
        print("\nPROBLEMS:")
        for p in problems:
            print("  " + p)
        return 1
    print("\nall %d files: 1 sample/pixel, bits, compression and predictor as named, "
          "libtiff decodes them, pixels identical within each class/bits/size "
          "(and to freshly generated content for the synthetic classes)" % len(rows))
    return 0


def main(argv):
    if len(argv) >= 4 and argv[1] == "gen":
        gen(argv[2], int(argv[3]), set(argv[4:]))
        return 0
    if len(argv) in (6, 7) and argv[1] == "tifffile":
        write_tifffile(argv[2], argv[3], int(argv[4]), int(argv[5]),
                       int(argv[6]) if len(argv) == 7 else None)
        return 0
    if len(argv) == 3 and argv[1] == "verify":
        return verify(argv[2])
    sys.stderr.write("usage: %s gen TMPDIR SIZE [CLASS-BITS...] | "
                     "tifffile SRC OUT LEVEL PREDICTOR [ROWSPERSTRIP] | verify OUTDIR\n" % argv[0])
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
