"""The report: the Markdown file of a run (date, machine, commit and peers' versions; the targets
with their verdicts; one table per section; the main process over the run; syscall counts; notes).
Every figure is summarised over the rounds as median (min–max); each ratio is taken inside one round
first."""
import os
import platform
import statistics
import subprocess

from common import GiB, MiB, ROOT, SMALL_SIZE, run
from workloads import BARE, OPEN_REF, PIPELINING


def spread(values, fmt):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    med = statistics.median(values)
    if len(values) == 1:
        return fmt.format(med)
    return f"{fmt.format(med)} ({fmt.format(min(values))}–{fmt.format(max(values))})"


def per_round(bench, section, row, key):
    results = bench.rows.get((section, row), [None] * bench.size["rounds"])
    return [res.get(key) if res else None for res in results]


def ratio_rounds(bench, section, num_row, den_rows, key, pick=max):
    """Per round: value of num_row over the best (pick) of den_rows, None where one is missing."""
    nums = per_round(bench, section, num_row, key)
    dens = [per_round(bench, section, row, key) for row in den_rows]
    out = []
    for i, num in enumerate(nums):
        ds = [d[i] for d in dens if d[i] is not None]
        out.append(num / pick(ds) if num is not None and ds and pick(ds) else None)
    return out


def is_peer(row):
    return any(name in row.split("->")[0] for name in ("tinyproxy", "privoxy", "haproxy", "microsocks"))


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def verdict(value, target, at_most=False):
    if value is None:
        return "no figure"
    ok = value <= target if at_most else value >= target
    return "met" if ok else "missed"


def report(bench, out_path, started, elapsed):
    s = bench.size
    rounds = s["rounds"]
    lines = []
    add = lines.append
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True).stdout.decode().strip()
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True).stdout.decode().strip()
    cpu = "unknown"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    add("# tamsioproxy side-by-side benchmark" + (" (smoke run)" if bench.opts.smoke else ""))
    add("")
    add(f"- Date: {started.strftime('%Y-%m-%d %H:%M:%S %Z').strip()} (took {elapsed / 60:.1f} min)")
    add(f"- Machine: `{' '.join(platform.uname())}`")
    add(f"- CPU: {cpu}, {os.cpu_count()} cores; memory {os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES') // GiB} GiB")
    add(f"- Code: commit {commit}{' with local changes' if dirty else ''}; tamsioproxy binary `{os.path.relpath(bench.opts.bin, ROOT)}`")
    versions = []
    for name, cmd in (("nginx", ["nginx", "-v"]), ("haproxy", ["haproxy", "-v"]), ("tinyproxy", ["tinyproxy", "-v"]),
                      ("privoxy", ["privoxy", "--version"]), ("curl", ["curl", "--version"])):
        rc, o, e = run(cmd, 10)
        text = (o + e).decode(errors="replace").strip().splitlines()
        versions.append(text[0] if text else name)
    add("- Peers: " + "; ".join(versions) + "; microsocks and hey from Debian 12")
    add(f"- Rounds: {rounds}. Each cell: median (min–max) over the rounds; each ratio is taken inside one round, "
        "then summarised the same way.")
    add(f"- Everything on 127.0.0.1. Origin: nginx, 1 worker, sendfile on, keep-alive; bulk file "
        f"{s['bulk'] // MiB} MiB, small file {SMALL_SIZE} bytes. Upstreams: microsocks (user name and password), "
        "the bundled local service's v5 node and v6 node (dynamic line). tinyproxy and privoxy are chained to the "
        "same microsocks; haproxy forwards TCP straight to nginx with forced splice.")
    add("")

    # targets
    add("## Targets")
    add("")
    add("| figure | target | value (median, min–max) | verdict |")
    add("|---|---|---|---|")
    targets = []
    for side in ("plain", "CONNECT", "SOCKS5"):
        row = f"tamsioproxy {side} -> node5"
        vals = ratio_rounds(bench, "bulk", row, ["haproxy, TCP, forced splice"], "cpu")
        cpu = per_round(bench, "bulk", row, "cpu")
        targets.append((f"CPU per GiB relayed, {side} (via v5 node), over haproxy's with forced splice", "≤ 1.0x",
                        f"{spread(vals, '{:.2f}x')}; {spread(cpu, '{:.2f}')} s/GiB", verdict(median(vals), 1.0, True)))
    for side in ("plain", "CONNECT", "SOCKS5"):
        vals = ratio_rounds(bench, "bulk", f"tamsioproxy {side} -> node5", ["bundled v5 node, SOCKS5 straight"], "mbps")
        targets.append((f"Bulk MB/s, {side} via v5 node, over the same download straight through the node",
                        "≥ 0.9x", spread(vals, "{:.2f}x"), verdict(median(vals), 0.9)))
    for side in ("plain", "SOCKS5", "CONNECT"):
        vals = ratio_rounds(bench, "short-new", f"curl: tamsioproxy {side} -> microsocks",
                            ["curl: microsocks, SOCKS5 straight"], "rps")
        targets.append((f"New tunnel per request, {side} -> microsocks, over curl straight through microsocks",
                        "≥ 0.9x", spread(vals, "{:.2f}x"), verdict(median(vals), 0.9)))
    vals = ratio_rounds(bench, "short-ka", "curl: tamsioproxy CONNECT -> microsocks",
                        ["curl: tinyproxy CONNECT -> microsocks", "curl: privoxy CONNECT -> microsocks"], "rps")
    targets.append(("Keep-alive CONNECT req/s over the best of tinyproxy and privoxy", "≥ 2x",
                    spread(vals, "{:.2f}x"), verdict(median(vals), 2.0)))
    vals = ratio_rounds(bench, "short-ka", "curl: tamsioproxy CONNECT -> microsocks",
                        ["curl: microsocks, SOCKS5 straight"], "rps")
    targets.append(("Keep-alive CONNECT req/s -> microsocks, over the same requests straight through microsocks "
                    "(plain HTTP inside the tunnel)", "≥ 0.9x", spread(vals, "{:.2f}x"), verdict(median(vals), 0.9)))
    vals = ratio_rounds(bench, "short-ka", "curl TLS: tamsioproxy CONNECT -> microsocks",
                        ["curl TLS: microsocks, SOCKS5 straight"], "rps")
    targets.append(("Keep-alive CONNECT req/s -> microsocks, over the same TLS requests straight through microsocks",
                    "≥ 0.9x", spread(vals, "{:.2f}x"), verdict(median(vals), 0.9)))
    vals = ratio_rounds(bench, "short-ka", "hey: tamsioproxy plain -> microsocks",
                        ["hey: tinyproxy plain -> microsocks", "hey: privoxy plain -> microsocks"], "rps")
    targets.append(("Keep-alive plain req/s (hey) over the best of tinyproxy and privoxy (no target; tamsioproxy "
                    "carries one plain request per connection)", "—", spread(vals, "{:.2f}x"), "—"))
    for side in ("plain", "CONNECT", "SOCKS5"):
        row = f"tamsioproxy {side} -> node5"
        vals = ratio_rounds(bench, "open-cpu", row, [OPEN_REF], "us")
        us = per_round(bench, "open-cpu", row, "us")
        targets.append((f"CPU per new tunnel, {side} via v5 node, over haproxy's (TCP) per new connection", "≤ 1.25x",
                        f"{spread(vals, '{:.2f}x')}; {spread(us, '{:.0f}')} µs", verdict(median(vals), 1.25, True)))
    for side in ("CONNECT", "SOCKS5"):
        row = f"{BARE} {side} -> node5"
        if (("open-cpu", row)) not in bench.rows:
            continue
        vals = ratio_rounds(bench, "open-cpu", row, [OPEN_REF], "us")
        us = per_round(bench, "open-cpu", row, "us")
        targets.append((f"CPU per new tunnel, {side} via v5 node, of the bare opening loop over haproxy's (what the "
                        "opening's messages cost; no target)", "—",
                        f"{spread(vals, '{:.2f}x')}; {spread(us, '{:.0f}')} µs", "—"))
    for row in ("tamsioproxy CONNECT -> microsocks", "tamsioproxy SOCKS5 -> microsocks"):
        vals = per_round(bench, "idle", row, "kib")
        targets.append((f"RSS per idle tunnel, {row[12:]}, {s['tunnels']} tunnels", "≤ 2 KiB",
                        spread(vals, "{:.2f} KiB"), verdict(median(vals), 2.0, True)))
    vals = per_round(bench, "ports", f"{s['ports']} static lines in one call", "kib")
    targets.append((f"RSS per idle bound port, {s['ports']} ports", "≤ 4 KiB", spread(vals, "{:.2f} KiB"),
                    verdict(median(vals), 4.0, True)))
    answered = per_round(bench, "ports", f"{s['ports']} static lines in one call", "answered")
    targets.append((f"Ports answering after one call binding {s['ports']}", f"{s['ports']}",
                    spread(answered, "{:.0f}"), "met" if answered and all(a == s["ports"] for a in answered) else "missed"))
    total_errors = sum(res.get("errors", 0) for results in bench.rows.values() for res in results if res)
    peer_errors = sum(res.get("errors", 0) for (sec, row), results in bench.rows.items() if is_peer(row)
                      for res in results if res)
    own_errors = total_errors - peer_errors
    missing = sum(1 for results in bench.rows.values() for res in results if res is None)
    targets.append(("Errors through tamsioproxy and the straight references, all runs", "0", f"{own_errors}",
                    "met" if own_errors == 0 else "missed"))
    targets.append(("Errors of the peers (tinyproxy, privoxy, haproxy, microsocks rows), all runs", "—",
                    f"{peer_errors}", "—"))
    leak = [res.get("fd_leak") for (sec, row), results in bench.rows.items() if sec == "idle" and
            row.startswith("tamsioproxy") for res in results if res]
    targets.append(("tamsioproxy descriptors after idle tunnels close, over the count before",
                    "0", ", ".join(str(v) for v in leak) or "n/a",
                    "met" if leak and all(v == 0 for v in leak) else "missed"))
    st = bench.state
    if "start" in st and "end" in st:
        add_rss = st["end"][0] - st["start"][0]
        targets.append(("Main tamsioproxy after all bulk and short-request load: RSS and descriptors",
                        "no growth", f"RSS {st['start'][0]} → {st['after_load_2s'][0]} KiB; descriptors "
                        f"{st['start'][1]} → {st['after_load_2s'][1]}",
                        "met" if st["after_load_2s"][1] == st["start"][1] else "missed"))
    for t in targets:
        add("| " + " | ".join(t) + " |")
    add("")

    # sections
    def table(section, title, cols, note=""):
        names = [row for (sec, row) in bench.rows if sec == section]
        if not names:
            return
        add(f"## {title}")
        add("")
        if note:
            add(note)
            add("")
        add("| path | " + " | ".join(c[0] for c in cols) + " | errors |")
        add("|---|" + "---|" * (len(cols) + 1))
        for name in names:
            cells = []
            for _, key, fmt, ref in cols:
                if ref:
                    has = any(v is not None for v in per_round(bench, section, name, key))
                    cells.append(spread(ratio_rounds(bench, section, name, [ref], key), fmt) if has else "")
                else:
                    cells.append(spread(per_round(bench, section, name, key), fmt))
            errors = sum(res.get("errors", 0) for res in bench.rows[(section, name)] if res)
            add(f"| {name} | " + " | ".join(cells) + f" | {errors} |")
        add("")

    table("bulk", f"1. Bulk: one {s['bulk'] // MiB} MiB download through one tunnel (curl)",
          [("MB/s", "mbps", "{:.0f}", None), ("÷ direct", "mbps", "{:.2f}x", "direct (curl to nginx)"),
           ("÷ v5 node straight", "mbps", "{:.2f}x", "bundled v5 node, SOCKS5 straight"),
           ("CPU s/GiB of the proxy", "cpu", "{:.2f}", None),
           ("CPU ÷ haproxy's", "cpu", "{:.2f}x", "haproxy, TCP, forced splice")],
          "MB = 10^6 bytes. CPU: utime + stime of the proxy process (all threads) from /proc/PID/stat around the "
          "transfer, per GiB relayed; not counted for curl, nginx or the upstream node.")
    note = (f"{s['clients']} clients. hey sends plain proxy requests (`-x`); curl (`--parallel`) drives the rows hey "
            "cannot (CONNECT with `-p`, SOCKS5). Compare rows of the same tool only.")
    table("short-ka", f"2a. Short requests ({SMALL_SIZE}-byte file), keep-alive: requests/s, {s['short_ka']} requests",
          [("req/s", "rps", "{:.0f}", None)],
          note + " `curl TLS` rows ask the origin's TLS server (HTTPS, the certificate checked against the test CA): "
          "through an HTTP proxy curl opens a CONNECT tunnel for them, as browsers do.")
    table("short-new", f"2b. Short requests ({SMALL_SIZE}-byte file), new connection and tunnel per request: "
          f"requests/s, {s['short_new']} requests",
          [("req/s", "rps", "{:.0f}", None),
           ("÷ curl through microsocks", "rps", "{:.2f}x", "curl: microsocks, SOCKS5 straight")],
          note + " hey `-disable-keepalive`; curl sends `Connection: close`.")
    names = [row for (sec, row) in bench.rows if sec == "idle"]
    if names:
        add(f"## 3. Idle tunnels: {s['tunnels']} open tunnels through one port")
        add("")
        add("Each tunnel is opened (CONNECT or SOCKS5 to nginx; for haproxy a plain TCP connection), left idle, "
            "then answers one request at the end. No plain-HTTP row: tamsioproxy carries one plain request per "
            "connection (it asks the origin for `Connection: close`), so a plain connection never sits idle. RSS growth = VmRSS with all tunnels open minus before, over the tunnel count; "
            "fresh proxy process per round. Descriptors: the proxy's before → with the tunnels → after they close.")
        add("")
        add("'after malloc_trim': the same growth once the proxy's allocator has handed its free pages back "
            "(`malloc_trim(0)` called through gdb, tamsioproxy only): the rest is memory in use by the tunnels.")
        add("")
        add("| path | RSS KiB per tunnel | after malloc_trim | answering | descriptors | RSS KiB before → open → "
            "after | errors |")
        add("|---|---|---|---|---|---|---|")
        for name in names:
            res = bench.rows[("idle", name)]
            last = next((x for x in reversed(res) if x), None)
            errors = sum(x.get("errors", 0) for x in res if x)
            fds = f"{last['fds0']} → {last['fds_open']} → {last['fds_end']}" if last else "n/a"
            rss = f"{last['rss0']} → {last['rss_open']} → {last['rss_end']}" if last else "n/a"
            add(f"| {name} | {spread(per_round(bench, 'idle', name, 'kib'), '{:.2f}')} | "
                f"{spread(per_round(bench, 'idle', name, 'kib_trim'), '{:.2f}')} | "
                f"{spread(per_round(bench, 'idle', name, 'answered'), '{:.0f}')} | {fds} (last round) | {rss} "
                f"(last round) | {errors} |")
        add("")
    names = [row for (sec, row) in bench.rows if sec == "ports"]
    if names:
        add(f"## 4. Ports: one control call binding {s['ports']} static lines to {s['ports']} ports")
        add("")
        add("Fresh tamsioproxy per round; lines go to the bundled v5 node. Duration of the one /set_static_port call; "
            "RSS growth once the deduction fetches are over, per port; then one plain request through every port.")
        add("")
        add("Peak: VmHWM growth during the call and its deduction fetches, per port. After malloc_trim: the "
            "growth once the allocator has handed its free pages back (through gdb).")
        add("")
        add("| call | seconds | RSS KiB per bound port | peak | after malloc_trim | ports answering | "
            "descriptors held per port | errors |")
        add("|---|---|---|---|---|---|---|---|")
        for name in names:
            res = bench.rows[("ports", name)]
            fdsper = [x["fds_bound"] / s["ports"] if x else None for x in res]
            add(f"| {name} | {spread(per_round(bench, 'ports', name, 'seconds'), '{:.2f}')} | "
                f"{spread(per_round(bench, 'ports', name, 'kib'), '{:.2f}')} | "
                f"{spread(per_round(bench, 'ports', name, 'kib_peak'), '{:.2f}')} | "
                f"{spread(per_round(bench, 'ports', name, 'kib_trim'), '{:.2f}')} | "
                f"{spread(per_round(bench, 'ports', name, 'answered'), '{:.0f}')} | {spread(fdsper, '{:.2f}')} | "
                f"{sum(x.get('errors', 0) for x in res if x)} |")
        add("")
    table("open-cpu", f"5a. Openings: CPU per new tunnel, {s['openings']} new connections per row",
          [("CPU µs per connection", "us", "{:.0f}", None), ("÷ haproxy's", "us", "{:.2f}x", OPEN_REF),
           ("connections/s", "rps", "{:.0f}", None)],
          f"Each connection: the opening (none for plain HTTP and haproxy), one request for the {SMALL_SIZE}-byte "
          f"file, closed by the client once answered; {s['opening_clients']} clients at a time (a Python selector "
          "loop). tamsioproxy through a static line to the bundled v5 node; haproxy TCP straight to nginx. CPU: "
          "utime + stime of the proxy process from /proc/PID/stat, from the first connect until its descriptors "
          "are back to their count before, over the connections answered; fresh connections, one long-running "
          f"process per proxy. The `{PIPELINING}` rows are a second program with that switch (off by default), "
          "whose opening sends the node one write instead of three. The bare opening loop "
          "(bench/bare_opening.cpp, not part of the program) makes the same opening through the same node with "
          "nothing else: one thread, no deadlines, counters or error replies; it shows what the opening's "
          "messages cost on this machine.")
    if "open_syscalls" in st:
        count, counted = st["open_syscalls"]
        add(f"## 5b. Openings: syscalls per new tunnel (strace -c -f, {count} new connections per path)")
        add("")
        add("The same connections as 5a under `strace -c -f -p PID`, counted until the proxy has closed the last; "
            "calls over the connections answered. Rows: the total and every call that makes at least 0.5 per "
            "connection in one of the paths.")
        add("")
        names = [name for name, _ in counted]
        calls = sorted({call for _, c in counted for call, n in c.items() if n >= 0.5 and call != "total"},
                       key=lambda call: -max(c.get(call, 0) for _, c in counted))
        add("| syscall | " + " | ".join(names) + " |")
        add("|---|" + "---|" * len(names))
        for call in ["total"] + calls:
            add(f"| {call} | " + " | ".join(f"{c.get(call, 0):.1f}" for _, c in counted) + " |")
        add("")
    delay = s["delay_ms"]
    table("open-delay", f"5c. Openings: latency with {delay} ms held in each direction in front of the node, "
          f"{s['delayed']} openings per row, one at a time",
          [("opening ms", "open_ms", "{:.1f}", None), ("p90", "open_p90", "{:.1f}", None),
           ("round trips", "open_rtt", "{:.2f}", None), ("first response byte ms", "ms", "{:.1f}", None),
           ("p90", "p90", "{:.1f}", None), ("round trips", "rtt", "{:.2f}", None)],
          f"`bench/delay_relay.py` sits between the program and the bundled v5 node (a static line whose node "
          f"address is the relay) and holds every chunk {delay} ms in each direction, so one round trip to the "
          f"node is {2 * delay} ms; the TCP handshake with the relay is not delayed. A raw client connects, makes "
          f"the opening step by step (CONNECT, or SOCKS5 greeting then request), then asks for the {SMALL_SIZE}-byte "
          f"file. Opening: connect to the proxy's success answer; first response byte: connect to the origin's "
          f"first byte. Round trips: the median over {2 * delay} ms. Medians and p90 within a round, then median "
          f"(min–max) over the rounds. The straight row is a SOCKS5 client with user name and password going to "
          f"the node through the relay itself. `{PIPELINING}` rows run a second program with that switch; its "
          f"microsocks rows (no relay) check that every opening succeeds against a node that reads one message "
          f"per segment.")
    if "start" in st:
        add("## Main tamsioproxy process over the run")
        add("")
        add("| when | RSS KiB | descriptors |")
        add("|---|---|---|")
        for key, label in (("start", "lines bound, one 16 MiB download through each port"), ("after_load", "right after bulk and short requests"),
                           ("after_load_2s", "2 s later"), ("end", "end of the run")):
            if key in st:
                add(f"| {label} | {st[key][0]} | {st[key][1]} |")
        add("")
    if bench.strace:
        add("## Syscall counts (strace -c -f on the proxy process)")
        add("")
        for title, text in bench.strace:
            add(f"{title}:")
            add("")
            add("```")
            add(text)
            add("```")
            add("")
    if bench.notes:
        add("## Notes")
        add("")
        for n in bench.notes:
            add(f"- {n}")
        add("")
    add("The reading of these figures (which targets are missed, measured causes, what would reach them) is in "
        "`bench/analysis.md`, written for the commit it names.")
    add("")
    with open(out_path, "w") as f:
        f.write("\n".join(lines))
    return (total_errors if bench.opts.smoke else own_errors), missing

