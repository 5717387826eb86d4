#!/usr/bin/env python3
"""Times vandrel against the baseline converter on each benchmark set, alternately, and checks
that both write identical outputs.

    runner.py [--replace | --both] VANDREL BASELINE CORPUS [ROUNDS]

Prints per set and per mode of timing: the median time of each, the median of the per-round
ratios vandrel / baseline and their range (lowest to highest, the machine's noise as this run
saw it); then the peak resident memory of each over all runs (GNU time).

Two modes of timing. "new" (the default): before every timed run the outputs of the program
about to run are removed and the file system is synced, untimed, so that each run writes new
files on an idle disk, as a first conversion of a folder does. "replace" (--replace): the
outputs of the previous round stay and are replaced: on ext4 that makes both programs write the
replaced files' data out to disk before they end (ext4 does so for a file truncated or renamed
over an existing one), so the times then include disk writes and vary much more. --both times
each set in both modes, one after the other, and prints a column group for each.

A program that fails on a set (a compression it does not read yet, say) does not stop the run:
its cells of that set read "failed", the other program is still timed, the reason is printed
after the table and the runner exits with status 1, as it does when outputs differ."""
import filecmp
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WINDOW = ["0", "4095"]
PROGRAMS = {"vandrel": "o-", "baseline": "b-"}


class Failed(Exception):
    """A program that ended with an error status on a set, with the last line it wrote to stderr."""


def timed(command, directory, outputs_prefix=None, names=()):
    if outputs_prefix is not None:
        for name in names:
            (directory / f"{outputs_prefix}{name}").unlink(missing_ok=True)
        os.sync()
    with tempfile.NamedTemporaryFile("r") as rss:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name, *command], cwd=directory,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
        elapsed = time.perf_counter() - start
        if done.returncode != 0:
            said = done.stderr.strip().splitlines()
            raise Failed(f"exit status {done.returncode}" + (f": {said[-1].strip()}" if said else ""))
        return elapsed, int(rss.read().split()[-1])


def megapixels(names):
    total = 0
    for name in names:
        size = re.search(r"(\d+)x(\d+)", Path(name).name)
        total += int(size[1]) * int(size[2]) if size else 0
    return total / 1e6


def in_turn(who_runs, rounds, run_one):
    """Runs each of who_runs once a round, the first of them turning from round to round, so the
    machine's drift falls on all alike; run_one(who) returns (seconds, KiB). Returns the times of
    each and the peak resident memory of each."""
    times = {who: [] for who in who_runs}
    rss = {who: 0 for who in who_runs}
    for r in range(rounds):
        for who in who_runs[r % len(who_runs):] + who_runs[:r % len(who_runs)]:
            elapsed, kib = run_one(who)
            times[who].append(elapsed)
            rss[who] = max(rss[who], kib)
    return times, rss


def each_set(corpus, time_set, row):
    """Times every set of corpus (a folder with a list.txt) with time_set(folder) and prints the
    table row that row(folder, names, times, rss) makes of it; a set that fails is said so and the
    next is timed. Returns 1 when any set failed, else 0."""
    status = 0
    for folder in sorted(p for p in corpus.iterdir() if (p / "list.txt").exists()):
        try:
            names, times, rss = time_set(folder)
        except Failed as failure:
            print(f"| {folder.name} | failed: {failure} |")
            status = 1
            continue
        print(row(folder, names, times, rss), flush=True)
    return status


def median_ratio(times, a, b):
    """The median of the per-round ratios of a's time to b's."""
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


def time_mode(mode, commands, folder, names, rounds, rss, failures):
    """Alternates the programs round by round (the first to run changes each round) and returns
    the median time of each, the per-round ratios and whether the outputs are identical. A
    program that fails is recorded in failures and not run again on this set; the ratios and the
    comparison of outputs then stay empty."""
    times = {who: [] for who in commands}
    for r in range(rounds):
        order = list(commands) if r % 2 == 0 else list(reversed(commands))
        for who in order:
            if who in failures:
                continue
            prefix = PROGRAMS[who] if mode == "new" else None
            try:
                seconds, kib = timed(commands[who], folder, prefix, names)
            except Failed as failure:
                failures[who] = f"{failure} ({mode}, round {r + 1})"
                continue
            times[who].append(seconds)
            rss[who] = max(rss[who], kib)
    medians = {who: statistics.median(t) for who, t in times.items() if t and who not in failures}
    if len(medians) < 2:
        return medians, [], None
    same = all(filecmp.cmp(folder / f"o-{n}", folder / f"b-{n}", shallow=False) for n in names)
    ratios = [v / b for v, b in zip(times["vandrel"], times["baseline"])]
    return medians, ratios, same


def main():
    args = sys.argv[1:]
    flags = [a for a in args if a.startswith("--")]
    args = [a for a in args if not a.startswith("--")]
    if any(f not in ("--replace", "--both") for f in flags) or len(args) not in (3, 4):
        sys.exit(__doc__)
    modes = ["new", "replace"] if "--both" in flags else ["replace"] if "--replace" in flags else ["new"]
    vandrel, baseline, corpus = (Path(a).resolve() for a in args[0:3])
    rounds = int(args[3]) if len(args) > 3 else 5
    heads = ["set", "Mpx"]
    for mode in modes:
        heads += [f"vandrel s {mode}", f"baseline s {mode}", f"vandrel / baseline {mode}", f"ratio range {mode}"]
    heads += ["vandrel MiB", "baseline MiB"]
    print("| " + " | ".join(heads) + " |")
    print("|" + "---|" * len(heads))
    failed = False
    reasons = []
    spreads = {mode: [] for mode in modes}
    for folder in sorted(p for p in corpus.iterdir() if (p / "list.txt").exists()):
        commands = {who: [str(program), "list.txt", *WINDOW] for who, program in
                    (("vandrel", vandrel), ("baseline", baseline))}
        names = (folder / "list.txt").read_text().split()
        failures = {}
        for who, command in commands.items():
            try:
                timed(command, folder)  # warm-up; also leaves the outputs that "replace" replaces
            except Failed as failure:
                failures[who] = f"{failure} (warm-up)"
        rss = {who: 0 for who in commands}
        cells = [folder.name, f"{megapixels(names):.0f}"]
        same = True
        for mode in modes:
            medians, ratios, same_here = time_mode(mode, commands, folder, names, rounds, rss, failures)
            same &= same_here is not False
            if ratios:
                spreads[mode].append((max(ratios) / min(ratios) - 1, folder.name))
            cells += [f"{medians[who]:.3f}" if who in medians else "failed" for who in commands]
            if ratios:
                cells += [f"{statistics.median(ratios):.2f}", f"{min(ratios):.2f}-{max(ratios):.2f}"]
            else:
                cells += ["-", "-"]
        cells += ["failed" if who in failures else f"{rss[who] / 1024:.0f}" for who in commands]
        if not same:
            cells[-1] += " OUTPUTS DIFFER"
        failed |= not same or bool(failures)
        reasons += [f"{folder.name}: {who} failed, {reason}" for who, reason in failures.items()]
        print("| " + " | ".join(cells) + " |", flush=True)
    for mode, spread in spreads.items():
        if spread:
            widest = max(spread)
            print(f"{mode}: ratio range as highest / lowest - 1, median over sets "
                  f"{statistics.median(s for s, _ in spread):.0%}, widest {widest[0]:.0%} ({widest[1]})")
    for reason in reasons:
        print(reason)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
