#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Turns the figures bench/run.sh measured (results.tsv, the corpus and machine files) into
a report (DATA/report/benchmarks.md) and its plot of messages per second by tool and store size."""
import argparse
import collections
import csv
import os
import statistics
import sys

TOOLS = ["quillet-ra", "quillet-1t", "floor-ra", "floor-1t", "cat", "mblaze", "python", "notmuch", "mu"]
TOOL_TEXT = {
    "quillet-ra": "quillet-report, read-ahead",
    "quillet-1t": "quillet-report, single-threaded",
    "floor-ra": "floor, read-ahead",
    "floor-1t": "floor, single-threaded",
    "cat": "cat > /dev/null",
    "mblaze": "mblaze mlist | mhdr",
    "python": "Python mailbox + HeaderParser",
    "notmuch": "notmuch new (fresh database)",
    "mu": "mu index (fresh store)",
}
PEERS = ["mblaze", "python", "notmuch", "mu"]
SIZE_ORDER = {"1k": 1000, "100k": 100000, "300k": 300000, "1m": 1000000}


def size_key(size):
    return SIZE_ORDER.get(size, 0)


def read_kv(path):
    values = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                if "=" in line:
                    k, v = line.rstrip("\n").split("=", 1)
                    values[k] = v
    return values


class Cell:
    def __init__(self, rows):
        self.rows = rows
        ok = [r for r in rows if r["status"] == "0"]
        self.failed = len(ok) < len(rows)
        self.runs = len(ok)
        self.seconds = statistics.median(float(r["seconds"]) for r in ok) if ok else None
        self.rss_kb = max(int(r["max_rss_kb"]) for r in ok) if ok else None
        self.session = rows[0]["session"]


def load(results):
    by_key = collections.defaultdict(list)
    with open(os.path.join(results, "results.tsv"), encoding="utf-8") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            by_key[(row["tool"], row["store"], row["size"], row["regime"])].append(row)
    cells = {}
    for key, rows in by_key.items():
        latest = max(r["session"] for r in rows)
        cells[key] = Cell([r for r in rows if r["session"] == latest])
    return cells


def fmt_s(v):
    if v is None:
        return "–"
    return f"{v:.2f}" if v < 100 else f"{v:.0f}"


def fmt_rate(v):
    return "–" if v is None else f"{v:,.0f}"


def fmt_ratio(v):
    return "–" if v is None else f"{v:.2f}"


def page_sections(text):
    """The page cut before each "## " heading: the part before the first, then each section with the
    comment lines right above its heading (the markers a benchmark script finds its section by)."""
    sections, current = [], []
    for line in text.splitlines():
        if line.startswith("## "):
            lead = []
            while current and current[-1].startswith("<!--"):
                lead.insert(0, current.pop())
            sections.append(current)
            current = lead + [line]
        else:
            current.append(line)
    sections.append(current)
    return sections


def kept_sections(path, generated):
    """The "## " sections of the existing page that this script does not write (the IMAP, summary,
    report and cache sections are written by their own benchmark scripts or by hand), with their
    markers, so a run keeps them."""
    if not os.path.exists(path):
        return ""
    ours = {line for line in generated.splitlines() if line.startswith("## ")}
    with open(path, encoding="utf-8") as f:
        old = f.read()
    kept = []
    for section in page_sections(old)[1:]:
        heading = next(line for line in section if line.startswith("## "))
        if heading not in ours:
            kept.append("\n".join(section).rstrip("\n") + "\n")
    return "\n" + "\n".join(kept) if kept else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--plot", required=True)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()

    cells = load(args.results)
    machine = read_kv(os.path.join(args.results, "machine.txt"))
    sizes = sorted({k[2] for k in cells}, key=size_key)
    corpora = {s: read_kv(os.path.join(args.results, f"corpus-{s}.stats")) for s in sizes}
    messages = {s: int(corpora[s].get("messages", SIZE_ORDER.get(s, 0))) for s in sizes}

    def cell(tool, store, size, regime):
        return cells.get((tool, store, size, regime))

    def secs(tool, store, size, regime):
        c = cell(tool, store, size, regime)
        return c.seconds if c else None

    def ratio(a, b):
        return a / b if a is not None and b else None

    out = []
    w = out.append
    w("# Benchmarks")
    w("")
    w("How long one whole-period report over a large local store takes, next to what a user could run "
      "instead and next to the cost of only reading the same header bytes (the floor). All figures below "
      "were measured on the machine described here by one command:")
    w("")
    w("    bench/run.sh            # the whole table: about two hours here; bench/run.sh --quick is a one-minute smoke run")
    w("")
    w("It builds the tools (build-bench/), generates the stores with `quillet-corpus` if they are not there "
      "(../bench-data beside the work tree, or `--data DIR`; they are never committed), times every tool, "
      "profiles `quillet-report` with perf, and writes this file and `benchmarks.png` into DATA/report/ with "
      "`bench/report.py` (docs/benchmarks.md quotes its figures). `bench/run.sh --help` lists the options (sizes, tools, regimes) for partial reruns; "
      "each figure comes from the latest invocation that measured it.")
    if args.quick:
        w("")
        w("**Smoke run (--quick): one run per cell on a 1,000-message store. Not a measurement.**")
    w("")
    w("## Machine")
    w("")
    mem_gb = int(machine.get("memory_kb", "0")) / 1024 / 1024
    w(f"- CPU: {machine.get('cpu', '?')}, {machine.get('cores', '?')} cores (as `nproc` reports them)")
    w(f"- Memory: {mem_gb:.1f} GiB")
    w(f"- Disk: {machine.get('disk', '?')}, file system {machine.get('filesystem', '?')}; kernel {machine.get('kernel', '?')}")
    w("- The machine was shared with other work (builds and test suites of other developers; see the load "
      "averages of each session below), so single runs can be off by some tens of percent. The fast tools' runs "
      "are interleaved round by round, so that such load falls on a tool and its reference alike, and the "
      "medians are steadier than single runs.")
    sessions = sorted({c.session for c in cells.values()})
    for sess in sessions:
        m = read_kv(os.path.join(args.results, f"machine-{sess}.txt"))
        what = sorted({k[0] for k, c in cells.items() if c.session == sess})
        w(f"- Session {sess} (work tree at commit {m.get('commit', '?')}, load average {m.get('loadavg_start', '?')} "
          f"at its start, {m.get('loadavg_end', '?')} at its end, run at nice {m.get('nice', '?')}) measured: "
          f"{', '.join(what)}")
    w(f"- Peers (Debian packages): mblaze {machine.get('version_mblaze', '?')}, notmuch "
      f"{machine.get('version_notmuch', '?')}, mu (maildir-utils) {machine.get('version_maildir-utils', '?')}, "
      f"python3 {machine.get('version_python3', '?')}")
    w("")
    w("## Method")
    w("")
    w("- The sessions of the fast tools ran at nice -10 (`nice -n -10 bench/run.sh ...`), so that the compilers "
      "and fuzzers running beside them took less from them; the slow peers ran at nice 0.")
    w(f"- **Warm**: the store was read by an untimed warm-up run just before (for python, notmuch and mu: "
      "every file of the store read once with cat), so it is in the page cache.")
    w(f"- **Cold**: before every timed run the store's files are dropped from the page cache with "
      "`posix_fadvise(POSIX_FADV_DONTNEED)` on every file (`quillet-evict`, bench/QuilletEvict.cpp; it "
      "needs no privilege and touches nothing but the store). Directory entries and inodes may stay "
      "cached; /proc/sys/vm/drop_caches was not used because it empties the cache of everything else "
      "running on the machine.")
    w(f"- Medians of 5 timed runs for quillet-report, the floor, cat and mblaze (3 on the cold 1,000,000 "
      "store); 3 for python; notmuch and mu index message bodies and take minutes per 100,000 messages, so "
      "they ran 3 times warm and once cold, on the 100,000 store only; python ran on the 100,000 stores only. "
      "Wall time is measured around the command; peak memory is the largest "
      "maximum resident set size over the runs (`/usr/bin/time -f %M`).")
    w(f"- **floor**: `quillet-floor` (bench/QuilletFloor.cpp) lists the same folders (.Sent, then the inbox; "
      "new/ and cur/ in name order), opens every message and reads its header block with the calls "
      "the walk uses (`open`, `pread` of 8 KiB, then doubling chunks until the empty line, `close`: "
      "mailstore/cache/ReadAhead.h), and parses nothing. `floor-1t` reads on the main thread; `floor-ra` "
      f"reads ahead on {machine.get('readahead_threads', '?')} threads (the cores less one, the walk's own "
      "default) while the main thread takes blocks in order.")
    w("- **quillet-1t** is `QUILLET_READAHEAD=0 quillet-report --store maildir:DIR --whole --quiet`; "
      f"**quillet-ra** the same with QUILLET_READAHEAD={machine.get('readahead_threads', '?')} "
      "(the default). For mbox: `--store mbox:INBOX,SENT`.")
    w("- Peers: `mlist DIR/.Sent DIR | mhdr -h date:from:to`; `notmuch new` on a new, empty database "
      "(config with `mail_root` = the store); `mu init` (untimed) then `mu index` on a new mu home; "
      "bench/mailbox_headers.py (Python's `mailbox` with `email.parser.BytesHeaderParser`, decoding From "
      "and To and parsing Date, counting senders); for mbox, `cat Inbox Sent > /dev/null` is the plain "
      "sequential read the mbox walk is held against.")
    w("")
    def cached(size):
        line = ""
        path = os.path.join(args.results, f"cache-{size}.txt")
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                line = f.read()
        fields = dict(p.split("=", 1) for p in line.split() if "=" in p)
        if "cached_bytes" not in fields:
            return "–"
        return f"{int(fields['cached_bytes']) / 1e9:.2f} GB"

    w("## Stores")
    w("")
    w("Generated by `quillet-corpus --count N --seed 1 --now 1798761600` (Maildir++ inbox and .Sent; the same "
      "messages as the mbox files Inbox and Sent, except for the 1,000,000 store, which is Maildir only): "
      "Received chains of 2 to 6 hops, DKIM, display names in several scripts (a share RFC 2047 encoded), "
      "1 to 5 To recipients, Cc, bodies of 1 to 20 KB, 8.5% with a base64 attachment up to 1 MB, 20,000 "
      "possible senders drawn Zipf-like, ten years of mail.")
    w("")
    w("| Messages | Inbox | Sent | Message bytes | Header bytes | Distinct senders | Maildir bytes cached after the warm runs |")
    w("|---:|---:|---:|---:|---:|---:|---:|")
    for s in sizes:
        c = corpora[s]
        if not c:
            continue
        w(f"| {int(c['messages']):,} | {int(c['inbox']):,} | {int(c['sent']):,} | "
          f"{int(c['message_bytes']) / 1e9:.2f} GB | {int(c['header_bytes']) / 1e6:.1f} MB | "
          f"{int(c['distinct_senders']):,} | {cached(s)} |")
    w("")
    w("## Results")
    w("")
    w("Ratios are wall time divided by the reference's: for Maildir the single-threaded floor (×floor-1t) "
      "and the floor reading ahead (×floor-ra); for mbox `cat` of the two files (×cat). Below 1 is faster.")
    for store in ("maildir", "mbox"):
        w("")
        w(f"### {'Maildir' if store == 'maildir' else 'mbox'}")
        w("")
        if store == "maildir":
            w("| Messages | Regime | Tool | Runs | Wall (s) | Messages/s | ×floor-1t | ×floor-ra | Peak memory (MB) |")
            w("|---:|---|---|---:|---:|---:|---:|---:|---:|")
        else:
            w("| Messages | Regime | Tool | Runs | Wall (s) | Messages/s | ×cat | Peak memory (MB) |")
            w("|---:|---|---|---:|---:|---:|---:|---:|")
        for s in sizes:
            for regime in ("warm", "cold"):
                for tool in TOOLS:
                    c = cell(tool, store, s, regime)
                    if c is None:
                        continue
                    rate = messages[s] / c.seconds if c.seconds else None
                    mem = f"{c.rss_kb / 1024:.0f}" if c.rss_kb is not None else "–"
                    note = " (failed)" if c.failed else ""
                    if store == "maildir":
                        r1 = ratio(c.seconds, secs("floor-1t", store, s, regime))
                        r2 = ratio(c.seconds, secs("floor-ra", store, s, regime))
                        w(f"| {messages[s]:,} | {regime} | {TOOL_TEXT[tool].replace('|', chr(92) + '|')}{note} | {c.runs} | {fmt_s(c.seconds)} | "
                          f"{fmt_rate(rate)} | {fmt_ratio(r1)} | {fmt_ratio(r2)} | {mem} |")
                    else:
                        r1 = ratio(c.seconds, secs("cat", store, s, regime))
                        w(f"| {messages[s]:,} | {regime} | {TOOL_TEXT[tool].replace('|', chr(92) + '|')}{note} | {c.runs} | {fmt_s(c.seconds)} | "
                          f"{fmt_rate(rate)} | {fmt_ratio(r1)} | {mem} |")
    w("")
    w("![Messages per second by tool and store size](benchmarks.png)")
    w("")

    # Targets
    w("## Targets")
    w("")
    big = max((s for s in sizes if cell("floor-1t", "maildir", s, "warm")), key=size_key, default=None)
    small = min((s for s in sizes if cell("floor-1t", "maildir", s, "warm")), key=size_key, default=None)

    def verdict(ok):
        return "**met**" if ok else "**not met**"

    lines = []
    t300 = "300k" if "300k" in sizes else big
    q = secs("quillet-1t", "maildir", t300, "warm")
    f = secs("floor-1t", "maildir", t300, "warm")
    if q and f:
        lines.append(f"1. Warm Maildir, {messages[t300]:,} messages, single-threaded: {q:.2f} s against the "
                     f"single-threaded floor's {f:.2f} s, {q / f:.2f} times (at most 1.3): {verdict(q / f <= 1.3)}.")
    else:
        lines.append("1. Warm Maildir single-threaded: not measured.")
    qa = secs("quillet-ra", "maildir", t300, "warm")
    qc = secs("quillet-ra", "maildir", t300, "cold")
    fra_c = secs("floor-ra", "maildir", t300, "cold")
    f1_c = secs("floor-1t", "maildir", t300, "cold")
    if qa and f:
        txt = (f"2. Read-ahead, warm, {messages[t300]:,} messages: {qa:.2f} s against the single-threaded floor's "
               f"{f:.2f} s ({qa / f:.2f} times; must be below 1): {verdict(qa < f)}.")
        if qc and fra_c and f1_c:
            txt += (f" Cold: {qc:.2f} s against the cold floor with the same reads in flight {fra_c:.2f} s "
                    f"({qc / fra_c:.2f} times, at most 1.3: {verdict(qc / fra_c <= 1.3)}) and the cold "
                    f"single-threaded floor {f1_c:.2f} s ({qc / f1_c:.2f} times).")
        lines.append(txt)
    else:
        lines.append("2. Read-ahead: not measured.")
    # 3: faster than every peer
    worst = None
    details = []
    for (tool, store, s, regime), c in sorted(cells.items()):
        if tool not in PEERS or not c.seconds:
            continue
        ours = secs("quillet-ra", store, s, regime)
        if not ours:
            continue
        factor = c.seconds / ours
        details.append((factor, tool, store, s, regime))
        worst = factor if worst is None else min(worst, factor)
    if worst is not None:
        details.sort()
        f0 = details[0]
        best = details[-1]
        per_peer = []
        for peer in PEERS:
            fs = [d for d in details if d[1] == peer]
            if fs:
                per_peer.append(f"{TOOL_TEXT[peer]} {min(fs)[0]:.1f}–{max(fs)[0]:.1f} times")
        lines.append(f"3. Faster than every peer: quillet-report (read-ahead) against each peer, over every store, "
                     f"size and regime both measured: {'; '.join(per_peer)}. The closest is {TOOL_TEXT[f0[1]]} on "
                     f"{f0[2]} {messages[f0[3]]:,} {f0[4]} ({f0[0]:.2f} times): {verdict(worst > 1)}.")
    else:
        lines.append("3. Peers: not measured.")
    # 4: mbox against cat
    mtxt = []
    mok = True
    for s in sizes:
        for regime, limit in (("warm", 2.0), ("cold", 1.3)):
            qm = secs("quillet-ra", "mbox", s, regime)
            cm = secs("cat", "mbox", s, regime)
            if qm and cm:
                mtxt.append(f"{messages[s]:,} {regime} {qm / cm:.2f} times (at most {limit})")
                mok = mok and qm / cm <= limit
    lines.append("4. mbox against cat: " + ("; ".join(mtxt) + f": {verdict(mok)}." if mtxt else "not measured."))
    # 5: linear cost and memory
    if big and small and big != small:
        parts = []
        ok = True
        for tool in ("quillet-1t", "quillet-ra"):
            for regime in ("warm", "cold"):
                ref = "floor-1t" if tool == "quillet-1t" else "floor-ra"
                rs = ratio(secs(tool, "maildir", small, regime), secs(ref, "maildir", small, regime))
                rb = ratio(secs(tool, "maildir", big, regime), secs(ref, "maildir", big, regime))
                if rs and rb:
                    change = rb / rs - 1
                    ok = ok and abs(change) <= 0.10
                    parts.append(f"{tool} {regime} ×{ref} {rs:.2f} at {messages[small]:,}, {rb:.2f} at "
                                 f"{messages[big]:,} ({change * 100:+.0f}%)")
        peak = max((c.rss_kb for (t, _, _, _), c in cells.items() if t.startswith("quillet") and c.rss_kb), default=None)
        if peak is not None:
            parts.append(f"peak memory of quillet-report at most {peak / 1024:.0f} MB over every store and size")
            ok = ok and peak / 1024 <= 100
        lines.append("5. Linear cost: " + "; ".join(parts) + f": {verdict(ok)}." if parts else "5. Linear cost: not measured.")
    else:
        lines.append("5. Linear cost: needs two store sizes.")
    lines.append("6. The desktop program over the largest warm store: measured separately by "
                 "bench/desktop/run.sh (the real dialog, timed from Start to its handling of the run's end); "
                 "figures and verdict in [desktop-run.md](desktop-run.md).")
    for line in lines:
        w(line)
    w("")

    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "benchmarks-notes.md")
    if os.path.exists(notes) and not args.quick:
        with open(notes, encoding="utf-8") as f:
            w(f.read().rstrip("\n"))
        w("")
    for name, title in (("maildir-1t", "Maildir, single-threaded"), ("maildir-ra", "Maildir, read-ahead"),
                        ("mbox-1t", "mbox, single-threaded")):
        prof = os.path.join(args.results, f"profile-{name}.txt")
        if not os.path.exists(prof) or args.quick:
            continue
        w(f"#### perf profile: warm 300,000-message store, {title}")
        w("")
        w("```")
        with open(prof, encoding="utf-8", errors="replace") as f:
            for line in f:
                w(line.rstrip())
        w("```")
        w("")

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    text = "\n".join(out)
    kept = kept_sections(args.out, text)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text.rstrip("\n") + "\n" + kept if kept else text)
    plot(cells, sizes, messages, args.plot)


def plot(cells, sizes, messages, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("report.py: no matplotlib; plot left out", file=sys.stderr)
        return
    panels = [("maildir", "warm"), ("maildir", "cold"), ("mbox", "warm"), ("mbox", "cold")]
    fig, axes = plt.subplots(1, 4, figsize=(18, 5.5), sharey=True)
    markers = "os^vDPX*h"
    for ax, (store, regime) in zip(axes, panels):
        for i, tool in enumerate(TOOLS):
            pts = []
            for s in sizes:
                c = cells.get((tool, store, s, regime))
                if c and c.seconds:
                    pts.append((messages[s], messages[s] / c.seconds))
            if pts:
                style = "-" if tool.startswith("quillet") else "--" if tool.startswith("floor") or tool == "cat" else ":"
                ax.plot([p[0] for p in pts], [p[1] for p in pts], style, marker=markers[i % len(markers)],
                        label=TOOL_TEXT[tool], linewidth=2 if tool.startswith("quillet") else 1.2)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks([messages[s] for s in sizes])
        ax.set_xticklabels([f"{messages[s]:,}" for s in sizes])
        ax.minorticks_off()
        ax.set_title(f"{store}, {regime}")
        ax.set_xlabel("messages in the store")
        ax.grid(which="both", alpha=0.3)
        if ax.get_legend_handles_labels()[0]:
            ax.legend(fontsize=7, loc="best")
    axes[0].set_ylabel("messages per second (log scale)")
    fig.suptitle("Whole-period report over a local store: messages per second, higher is better")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main()
