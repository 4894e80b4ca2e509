#!/usr/bin/env python3
"""Side-by-side benchmark of tamsioproxy against peer proxies, on 127.0.0.1 only.

Starts everything it measures (nginx as origin, microsocks as an independent SOCKS5 node, the bundled
local service with its own nodes, tinyproxy, privoxy, haproxy, a relay that delays the v5 node and
tamsioproxy itself), each with its own configuration in a temporary folder, measures, stops all of it,
and writes a Markdown table.

  bench.py --bin build/tamsioproxy --localservice build/tamsio-localservice [--smoke] [--out FILE]
           [--only SECTION[,SECTION]] [--rows TEXT]

Every figure is taken in each of several rounds; each ratio is taken inside one round (the machine is
shared and noisy) and reported as median with min and max over the rounds. --smoke runs one round
with tiny sizes and exits non-zero unless every row produced a figure without errors.
"""
# The entry point and the order of a run. The parts live next to it: common.py (sizes, account,
# logging), processes.py (workspace, starting and stopping every server, ports, /proc), workloads.py
# (load tools and the sections) and report.py (tables, ratios, targets, the results file).
import argparse
import datetime
import os
import shutil
import signal
import subprocess
import sys
import time

import workloads
from common import FULL, ROOT, SECTIONS, SMOKE, BenchError, log
from processes import Servers, Workspace, fd_count, raise_nofile, rss_kib, wait_settled
from report import report


class Bench:
    """One run: its options and sizes, its servers, and every figure taken."""

    def __init__(self, opts):
        self.opts = opts
        self.size = SMOKE if opts.smoke else FULL
        if opts.rounds:
            self.size = dict(self.size, rounds=opts.rounds)
        self.workspace = Workspace()
        self.tmp = self.workspace.tmp
        self.servers = Servers(opts, self.workspace)
        self.rows = {}  # (section, row) -> list of per-round result dicts
        self.notes = []
        self.state = {}
        self.strace = []
        self.diagnose = not opts.smoke
        self.only = set(opts.only)

    def record(self, section, row, round_index, result):
        self.rows.setdefault((section, row), [None] * self.size["rounds"])[round_index] = result
        if result.get("errors"):
            log(f"  {section} / {row}: {result['errors']} errors {result.get('detail', '')}")

    def wanted(self, row):
        return not self.opts.rows or any(part in row for part in self.opts.rows)

    def run(self):
        sv = self.servers
        sv.nofile = raise_nofile(200000)
        log("workspace", self.tmp, "descriptor limit", sv.nofile)
        # A tunnel holds two descriptors in the proxy and two in microsocks; keep both under the limit.
        fit = (sv.nofile - 200) // 2
        if self.size["tunnels"] > fit and "idle" in self.only:
            self.notes.append(f"Idle tunnels: {self.size['tunnels']} would need {2 * self.size['tunnels']} descriptors "
                              f"in the proxy and in microsocks, but the descriptor limit here is {sv.nofile} and "
                              f"cannot be raised (no CAP_SYS_RESOURCE), so {fit} tunnels are measured.")
            self.size = dict(self.size, tunnels=fit)
        sv.start_origin(self.size["bulk"])
        workloads.warm_origin(self)
        sv.start_microsocks()
        sv.start_service()
        # The long-running instance serves the load sections and the syscall counts only.
        main = bool(self.only & {"bulk", "short", "syscalls"})
        if main:
            sv.start_main()
            workloads.warm_program(self)
            self.state["start"] = (rss_kib(sv.program.pid), wait_settled(sv.program.pid, timeout=20))
        self.strace = []
        rounds = self.size["rounds"]
        for r in range(rounds):
            if "bulk" in self.only:
                log(f"round {r + 1}/{rounds}: bulk")
                workloads.measure_bulk(self, r)
            if "short" in self.only:
                log(f"round {r + 1}/{rounds}: short requests")
                workloads.measure_short(self, r)
        if main:
            self.state["after_load"] = (rss_kib(sv.program.pid), wait_settled(sv.program.pid, timeout=20))
            time.sleep(2)
            self.state["after_load_2s"] = (rss_kib(sv.program.pid), wait_settled(sv.program.pid, timeout=20))
        for r in range(rounds):
            if "idle" in self.only:
                log(f"round {r + 1}/{rounds}: idle tunnels")
                workloads.measure_idle(self, r)
            if "ports" in self.only:
                log(f"round {r + 1}/{rounds}: ports")
                workloads.measure_ports(self, r)
        if "openings" in self.only:
            setup = workloads.openings_setup(self)
            try:
                for r in range(rounds):
                    log(f"round {r + 1}/{rounds}: openings")
                    workloads.measure_openings(self, r, setup)
                log("syscall counts of new tunnels")
                workloads.openings_syscalls(self, setup)
            finally:
                workloads.openings_stop(self, setup)
        if not self.opts.smoke and "syscalls" in self.only:
            log("syscall counts")
            workloads.strace_counts(self)
        if main:
            self.state["end"] = (rss_kib(sv.program.pid), fd_count(sv.program.pid))

    def cleanup(self):
        self.servers.stop_all()
        if not self.opts.keep:
            self.workspace.remove()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="tamsioproxy binary")
    parser.add_argument("--localservice", required=True, help="tamsio-localservice binary")
    parser.add_argument("--smoke", action="store_true", help="one short round with tiny sizes")
    parser.add_argument("--rounds", type=int, default=0, help="rounds (default 5, smoke 1)")
    parser.add_argument("--out", help="results file (default bench/results.md; smoke or partial: next to the workspace)")
    parser.add_argument("--port-wait", type=float, default=1200,
                        help="seconds to wait for the local service's fixed ports to be free")
    parser.add_argument("--keep", action="store_true", help="keep the workspace (configs and logs)")
    parser.add_argument("--only", default=",".join(SECTIONS), metavar="SECTION[,SECTION]",
                        help="sections to run, of " + ", ".join(SECTIONS) + " (default all)")
    parser.add_argument("--rows", action="append", default=[], metavar="TEXT",
                        help="bulk, short, idle and openings sections: only the rows whose name contains TEXT "
                             "(repeatable)")
    opts = parser.parse_args()
    opts.only = [part.strip() for part in opts.only.split(",") if part.strip()]
    unknown = [part for part in opts.only if part not in SECTIONS]
    if unknown or not opts.only:
        parser.error(f"--only takes sections of {', '.join(SECTIONS)}; not {', '.join(unknown) or 'empty'}")
    opts.bin = os.path.abspath(opts.bin)
    opts.localservice = os.path.abspath(opts.localservice)
    for tool in ("nginx", "microsocks", "tinyproxy", "privoxy", "haproxy", "hey", "curl"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            print(f"{tool} is missing: run bash scripts/setup.sh", file=sys.stderr)
            return 2
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"

    bench = Bench(opts)
    started = datetime.datetime.now().astimezone()
    t0 = time.monotonic()

    def on_signal(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)
    failure = None
    try:
        bench.run()
    except (BenchError, KeyboardInterrupt, OSError, subprocess.SubprocessError) as e:
        failure = f"{type(e).__name__}: {e}"
        log("stopped:", failure)
    finally:
        bench.cleanup()
    # A partial run never replaces the full run's results file unless asked to.
    partial = opts.smoke or set(opts.only) != set(SECTIONS) or bool(opts.rows)
    out = opts.out or (bench.tmp + "-results.md" if partial else os.path.join(ROOT, "bench", "results.md"))
    if failure:
        bench.notes.append("The run stopped early: " + failure)
    errors, missing = report(bench, out, started, time.monotonic() - t0)
    log("results in", out)
    if opts.smoke:
        print(open(out).read())
    empty = [f"{sec} / {row}" for (sec, row), results in bench.rows.items()
             if any(r is None or not any(k in r for k in ("mbps", "rps", "kib", "seconds", "ms")) for r in results)]
    if failure or errors or empty or (not bench.rows and set(opts.only) - {"syscalls"}):
        for e in empty:
            log("no figure:", e)
        log(f"FAILED: {failure or ''} errors={errors} rows without a figure={len(empty)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
