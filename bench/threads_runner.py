#!/usr/bin/env python3
"""Times vandrel on one thread and on every core against the baseline converter and libvips, on
each benchmark set, side by side.

    threads_runner.py VANDREL BASELINE CORPUS [ROUNDS] [--before VANDREL] [--floor]

Each round runs, in an order that turns from round to round: vandrel with VANDREL_THREADS=1,
vandrel with the variable unset (every online core), the baseline, and `vips linear ... --uchar`
once per image (libvips with its default threads: read, scale, write an 8-bit TIFF). Outputs
are removed and the disk synced before every run, untimed, as in the runner's "new" mode. The
outputs of vandrel's two runs must be identical, and identical to the baseline's. Prints per set
the median time of each and the medians of the per-round ratios, then the peak resident memory of
each (GNU time).

--before VANDREL also times another build of vandrel (the program before a change) on one thread
and on every core, whose outputs must be the same, and prints its ratios to the baseline beside
the new ones. --floor also times vandrel on one thread on an uncompressed copy of each image
(made once with tiffcp in the set's folder floor/): reading the source and writing the output
with nothing to decode, the floor under any codec, as a ratio to the baseline."""
import filecmp
import os
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from runner import Failed, each_set, in_turn, median_ratio as ratio, megapixels, timed  # noqa: E402

WINDOW = ["0", "4095"]
# vips's linear takes a scale and an offset: 255 / 4095, as the window 0..4095 maps.
VIPS_SCALE = str(255 / 4095)
PREFIX = {"one": "o-", "all": "o-", "baseline": "b-", "vips": "v-", "before one": "p-", "before all": "p-",
          "floor": "o-"}


def commands(vandrel, baseline, names, before=None, floor=False):
    vips_loop = 'for f; do vips linear "$f" "v-$f" ' + VIPS_SCALE + ' 0 --uchar || exit 1; done'
    # The program before a change writes its outputs as o- too; they are renamed p- at once.
    renamed = 'for f in $(cat list.txt); do mv "o-$f" "p-$f" || exit 1; done'
    runs = {
        "one": ["env", "VANDREL_THREADS=1", vandrel, "list.txt", *WINDOW],
        "all": ["env", "-u", "VANDREL_THREADS", vandrel, "list.txt", *WINDOW],
        "baseline": [baseline, "list.txt", *WINDOW],
        "vips": ["sh", "-c", vips_loop, "sh", *names],
    }
    if before:
        for who, threads in (("before one", "VANDREL_THREADS=1"), ("before all", "-u VANDREL_THREADS")):
            runs[who] = ["sh", "-c", f'env {threads} "$0" list.txt {" ".join(WINDOW)} && {renamed}', before]
    if floor:
        runs["floor"] = ["env", "VANDREL_THREADS=1", vandrel, "list.txt", *WINDOW]  # run in floor/
    return runs


def make_floor(folder, names):
    floor = folder / "floor"
    if (floor / "list.txt").exists():
        return
    floor.mkdir(exist_ok=True)
    for n in names:
        subprocess.run(["tiffcp", "-c", "none", str(folder / n), str(floor / n)], check=True)
    (floor / "list.txt").write_text("\n".join(names) + "\n")


def same_outputs(folder, names, saved):
    return all(filecmp.cmp(folder / f"o-{n}", saved / f"o-{n}", shallow=False) for n in names)


def time_set(folder, vandrel, baseline, rounds, before=None, floor=False):
    names = (folder / "list.txt").read_text().split()
    runs = commands(vandrel, baseline, names, before, floor)
    if floor:
        make_floor(folder, names)
    saved = folder / "one-thread"
    saved.mkdir(exist_ok=True)
    timed(runs["one"], folder, "o-", names)
    for n in names:
        os.replace(folder / f"o-{n}", saved / f"o-{n}")
    timed(runs["all"], folder, "o-", names)
    if not same_outputs(folder, names, saved):
        raise Failed("outputs of one thread and of every core differ")
    for who in ("baseline", "vips"):
        timed(runs[who], folder, PREFIX[who], names)
    if not all(filecmp.cmp(folder / f"o-{n}", folder / f"b-{n}", shallow=False) for n in names):
        raise Failed("outputs of vandrel and of the baseline differ")
    if before:
        timed(runs["before one"], folder, "p-", names)
        if not all(filecmp.cmp(saved / f"o-{n}", folder / f"p-{n}", shallow=False) for n in names):
            raise Failed("outputs of vandrel and of the program before differ")
    times, rss = in_turn(list(runs), rounds,
                         lambda who: timed(runs[who], folder / "floor" if who == "floor" else folder, PREFIX[who], names))
    return names, times, rss


def main():
    args = sys.argv[1:]
    before = None
    if "--before" in args:
        at = args.index("--before")
        before = str(Path(args[at + 1]).resolve())
        del args[at:at + 2]
    floor = "--floor" in args
    args = [a for a in args if a != "--floor"]
    if len(args) < 3:
        sys.exit(__doc__)
    vandrel, baseline = (str(Path(p).resolve()) for p in args[0:2])
    corpus = Path(args[2])
    rounds = int(args[3]) if len(args) > 3 else 5
    extra = (" before one / baseline | before every / baseline |" if before else "") + \
        (" floor / baseline |" if floor else "")
    print("| set | Mpx | one thread s | every core s | baseline s | vips s | one / every | "
          "every / baseline | one / baseline | every / vips |" + extra + " MiB one, every, baseline, vips |")
    print("|---|---|---|---|---|---|---|---|---|---|" + "---|" * extra.count("|") + "---|")

    def row(folder, names, times, rss):
        med = {who: statistics.median(times[who]) for who in times}
        mib = ", ".join(str(round(rss[who] / 1024)) for who in ("one", "all", "baseline", "vips"))
        columns = ""
        if before:
            columns += f" {ratio(times, 'before one', 'baseline'):.2f} | {ratio(times, 'before all', 'baseline'):.2f} |"
        if floor:
            columns += f" {ratio(times, 'floor', 'baseline'):.2f} |"
        return (f"| {folder.name} | {megapixels(names):.0f} | {med['one']:.3f} | {med['all']:.3f} | "
                f"{med['baseline']:.3f} | {med['vips']:.3f} | {ratio(times, 'one', 'all'):.2f} | "
                f"{ratio(times, 'all', 'baseline'):.2f} | {ratio(times, 'one', 'baseline'):.2f} | "
                f"{ratio(times, 'all', 'vips'):.2f} |{columns} {mib} |")

    sys.exit(each_set(corpus, lambda folder: time_set(folder, vandrel, baseline, rounds, before, floor), row))


if __name__ == "__main__":
    main()
