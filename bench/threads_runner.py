#!/usr/bin/env python3
"""Times vandrel on one thread and on every core against the baseline converter and libvips, on
each benchmark set, side by side.

    threads_runner.py VANDREL BASELINE CORPUS [ROUNDS]

Each round runs, in an order that turns from round to round: vandrel with VANDREL_THREADS=1,
vandrel with the variable unset (every online core), the baseline, and `vips linear ... --uchar`
once per image (libvips with its default threads: read, scale, write an 8-bit TIFF). Outputs
are removed and the disk synced before every run, untimed, as in the runner's "new" mode. The
outputs of vandrel's two runs must be identical, and identical to the baseline's. Prints per set
the median time of each and the medians of the per-round ratios, then the peak resident memory of
each (GNU time)."""
import filecmp
import os
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from runner import Failed, megapixels, timed  # noqa: E402

WINDOW = ["0", "4095"]
# vips's linear takes a scale and an offset: 255 / 4095, as the window 0..4095 maps.
VIPS_SCALE = str(255 / 4095)
WHO = ["one", "all", "baseline", "vips"]
PREFIX = {"one": "o-", "all": "o-", "baseline": "b-", "vips": "v-"}


def commands(vandrel, baseline, names):
    vips_loop = 'for f; do vips linear "$f" "v-$f" ' + VIPS_SCALE + ' 0 --uchar || exit 1; done'
    return {
        "one": ["env", "VANDREL_THREADS=1", vandrel, "list.txt", *WINDOW],
        "all": ["env", "-u", "VANDREL_THREADS", vandrel, "list.txt", *WINDOW],
        "baseline": [baseline, "list.txt", *WINDOW],
        "vips": ["sh", "-c", vips_loop, "sh", *names],
    }


def same_outputs(folder, names, saved):
    return all(filecmp.cmp(folder / f"o-{n}", saved / f"o-{n}", shallow=False) for n in names)


def time_set(folder, vandrel, baseline, rounds):
    names = (folder / "list.txt").read_text().split()
    runs = commands(vandrel, baseline, names)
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
    times = {who: [] for who in WHO}
    rss = {who: 0 for who in WHO}
    for r in range(rounds):
        order = WHO[r % len(WHO):] + WHO[:r % len(WHO)]
        for who in order:
            elapsed, kib = timed(runs[who], folder, PREFIX[who], names)
            times[who].append(elapsed)
            rss[who] = max(rss[who], kib)
    return names, times, rss


def ratio(times, a, b):
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    vandrel, baseline = (str(Path(p).resolve()) for p in sys.argv[1:3])
    corpus = Path(sys.argv[3])
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    print("| set | Mpx | one thread s | every core s | baseline s | vips s | one / every | "
          "every / baseline | one / baseline | every / vips | MiB one, every, baseline, vips |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    status = 0
    for folder in sorted(p for p in corpus.iterdir() if (p / "list.txt").exists()):
        try:
            names, times, rss = time_set(folder, vandrel, baseline, rounds)
        except Failed as failure:
            print(f"| {folder.name} | failed: {failure} |")
            status = 1
            continue
        med = {who: statistics.median(times[who]) for who in WHO}
        mib = ", ".join(str(round(rss[who] / 1024)) for who in WHO)
        print(f"| {folder.name} | {megapixels(names):.0f} | {med['one']:.3f} | {med['all']:.3f} | "
              f"{med['baseline']:.3f} | {med['vips']:.3f} | {ratio(times, 'one', 'all'):.2f} | "
              f"{ratio(times, 'all', 'baseline'):.2f} | {ratio(times, 'one', 'baseline'):.2f} | "
              f"{ratio(times, 'all', 'vips'):.2f} | {mib} |", flush=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
