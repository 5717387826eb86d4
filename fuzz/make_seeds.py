#!/usr/bin/env python3
"""Writes small seed sources for the fuzzer: every depth, byte order, FillOrder, predictor,
sample format and strip layout, uncompressed and, through libtiff's tiffcp, LZW and PackBits;
and the regression corpus. Every seed is a read-mode byte (see fuzz_reader.cpp) and a file."""
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from make_examples import phantom, write_tiff  # noqa: E402


READ_MODES = 32
# Deflate sources also get the modes that compare strips inflated whole with incremental ones.
DEFLATE_READ_MODES = 64


def prefix_read_modes(folder):
    """Each file becomes one seed per read mode: the mode byte, then the file."""
    for path in sorted(folder.iterdir()):
        data = path.read_bytes()
        for mode in range(DEFLATE_READ_MODES if "zip" in path.stem else READ_MODES):
            (folder / f"{path.stem}.m{mode}").write_bytes(bytes([mode]) + data)
        path.unlink()


def main(folder):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    corpus = Path(__file__).resolve().parent / "corpus"
    for path in corpus.glob("*.tif"):
        (folder / f"corpus-{path.name}").write_bytes(path.read_bytes())
    n = 0
    for bits in (1, 2, 4, 7, 8, 12, 16):
        rows = phantom(23, 9, bits)
        for little in (True, False):
            for fill_order in (1, 2):
                for predictor in (1, 2):
                    for rows_per_strip in (1, 4, 100):
                        n += 1
                        write_tiff(folder / f"seed{n:03}.tif", rows, bits, little=little,
                                   fill_order=fill_order, predictor=predictor,
                                   rows_per_strip=rows_per_strip,
                                   description="seed" if n % 3 == 0 else None,
                                   sample_format=(None, 1, 2, 4)[n % 4],
                                   planar=1 + n % 2)
        plain = folder / f"plain{bits}.tif"
        write_tiff(plain, phantom(40, 12, bits), bits, little=False, rows_per_strip=5)
        variants = [["-c", "lzw"], ["-c", "packbits"], ["-c", "lzw", "-r", "1", "-L"],
                    ["-c", "zip"], ["-c", "zip:p1", "-r", "2", "-L"],
                    ["-t", "-w", "16", "-l", "16"], ["-t", "-w", "32", "-l", "16", "-c", "lzw"],
                    ["-8"], ["-8", "-t", "-w", "16", "-l", "16", "-c", "packbits", "-B"]]
        if bits in (8, 16):
            variants += [["-c", "lzw:2"], ["-c", "zip:2"]]
        for i, options in enumerate(variants):
            kind = "-zip" if any(o.startswith("zip") for o in options) else ""
            subprocess.run(["tiffcp", *options, str(plain), str(folder / f"tiffcp{bits}-{i}{kind}.tif")],
                           check=True)
    prefix_read_modes(folder)


if __name__ == "__main__":
    main(sys.argv[1])
