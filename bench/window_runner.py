#!/usr/bin/env python3
"""Times vandrel-window against vandrel converting the same list, on one thread and on every
core, on each benchmark set, side by side.

    window_runner.py VANDREL VANDREL_WINDOW CORPUS [ROUNDS]

Each round runs, in an order that turns from round to round: vandrel and vandrel-window with
VANDREL_THREADS=1, then both with the variable unset (every online core). vandrel's outputs are
removed and the disk synced before each of its runs, untimed, as in the runner's "new" mode.
Prints per set the median time of each and the medians of the per-round ratios of
vandrel-window's time to vandrel's, then the peak resident memory of each (GNU time)."""
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from runner import each_set, in_turn, median_ratio as ratio, megapixels, timed  # noqa: E402

WHO = ["convert one", "window one", "convert all", "window all"]


def commands(vandrel, window):
    one, every = ["env", "VANDREL_THREADS=1"], ["env", "-u", "VANDREL_THREADS"]
    return {
        "convert one": [*one, vandrel, "list.txt", "0", "4095"],
        "window one": [*one, window, "list.txt"],
        "convert all": [*every, vandrel, "list.txt", "0", "4095"],
        "window all": [*every, window, "list.txt"],
    }


def time_set(folder, vandrel, window, rounds):
    names = (folder / "list.txt").read_text().split()
    runs = commands(vandrel, window)
    times, rss = in_turn(WHO, rounds,
                         lambda who: timed(runs[who], folder, "o-" if who.startswith("convert") else None, names))
    return names, times, rss


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    vandrel, window = (str(Path(p).resolve()) for p in sys.argv[1:3])
    corpus = Path(sys.argv[3])
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    print("| set | Mpx | window one s | vandrel one s | window / vandrel, one | window every s | "
          "vandrel every s | window / vandrel, every | MiB window, vandrel (one) |")
    print("|---|---|---|---|---|---|---|---|---|")

    def row(folder, names, times, rss):
        med = {who: statistics.median(times[who]) for who in WHO}
        return (f"| {folder.name} | {megapixels(names):.0f} | {med['window one']:.3f} | {med['convert one']:.3f} | "
                f"{ratio(times, 'window one', 'convert one'):.2f} | {med['window all']:.3f} | "
                f"{med['convert all']:.3f} | {ratio(times, 'window all', 'convert all'):.2f} | "
                f"{round(rss['window one'] / 1024)}, {round(rss['convert one'] / 1024)} |")

    sys.exit(each_set(corpus, lambda folder: time_set(folder, vandrel, window, rounds), row))


if __name__ == "__main__":
    main()
