"""Workloads: the load tools (curl, hey), a small selector loop for idle tunnels, bound ports and new
tunnels, and the sections of a run (bulk, short requests, idle tunnels, ports, syscall counts,
openings). Each section takes the run (bench.Bench): its servers, its sizes, and record() for every
figure."""
import os
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import time

from common import GiB, MiB, PWD, USER, run
from processes import (CA, cpu_seconds, fd_count, free_port_range, rss_kib, rss_peak_kib, trimmed_rss_kib, wait_port,
                       wait_settled)


# --- load tools ----------------------------------------------------------------------------------

def curl_bulk(url, size, proxy_args, cpu_pids, timeout):
    """One download; gives MB/s (10^6 bytes per second), CPU seconds per GiB of each pid, errors."""
    before = {pid: cpu_seconds(pid) for pid in cpu_pids}
    rc, out, err = run(["curl", "-s", "-o", "/dev/null", "--max-time", str(timeout),
                        "-w", "%{http_code} %{size_download} %{time_total}"] + proxy_args + [url], timeout + 10)
    after = {pid: cpu_seconds(pid) for pid in cpu_pids}
    try:
        code, got, total = out.decode().split()
        got, total = int(got), float(total)
    except ValueError:
        return {"errors": 1, "detail": f"curl status {rc}: {err.decode(errors='replace')[:200]}"}
    if rc != 0 or code != "200" or got != size:
        return {"errors": 1, "detail": f"curl status {rc}, http {code}, {got} of {size} bytes"}
    result = {"mbps": got / total / 1e6, "errors": 0}
    for pid in cpu_pids:
        result[f"cpu{pid}"] = (after[pid] - before[pid]) / (got / GiB)
    return result


def hey_short(url, proxy, keepalive, count, clients, timeout):
    """hey against the small file; gives requests/s and the count of errors and of non-200 answers."""
    args = ["hey", "-n", str(count), "-c", str(clients), "-t", "20"]
    if proxy:
        args += ["-x", "http://" + proxy]
    if not keepalive:
        args.append("-disable-keepalive")
    rc, out, err = run(args + [url], timeout)
    text = out.decode(errors="replace")
    rate = re.search(r"Requests/sec:\s+([0-9.]+)", text)
    ok = sum(int(n) for n in re.findall(r"\[200\]\s+(\d+) responses", text))
    if rc != 0 or rate is None:
        return {"errors": count, "detail": f"hey status {rc}: {(err or out).decode(errors='replace')[:200]}"}
    errors = count - ok
    result = {"rps": float(rate.group(1)), "errors": errors}
    if errors:
        result["detail"] = text[text.find("Status code"):][:400]
    return result


def curl_short(url, proxy_args, keepalive, count, clients, timeout):
    """curl --parallel over `count` URLs; a new connection per request unless keepalive."""
    args = ["curl", "-s", "--no-progress-meter", "--parallel", "--parallel-immediate", "--parallel-max",
            str(clients), "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}\\n"] + proxy_args
    if not keepalive:
        args += ["-H", "Connection: close"]
    start = time.monotonic()
    rc, out, err = run(args + [f"{url}?[1-{count}]"], timeout)
    elapsed = time.monotonic() - start
    codes = out.decode().split()
    ok = codes.count("200")
    errors = count - ok
    if ok == 0:
        return {"errors": count, "detail": f"curl status {rc}: {err.decode(errors='replace')[:200]}"}
    result = {"rps": count / elapsed, "errors": errors}
    if errors:
        result["detail"] = f"curl status {rc}; codes {sorted(set(codes))}"
    return result


# --- idle tunnels and bound ports, by a small selector loop ------------------------------------

class Conn:
    """One client connection driven through steps: send bytes, then read until a check passes."""
    __slots__ = ("port", "sock", "phase", "buf", "steps")

    def __init__(self, port, steps):
        self.port = port
        self.sock = None
        self.phase = 0
        self.buf = b""
        self.steps = steps  # list of (bytes to send, check(buf) -> True done / False more / None bad)


def head_done(buf):
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return False
    return (buf.startswith(b"HTTP/1.") and buf[9:12] == b"200") or None


def small_done(buf):
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return False
    if not (buf.startswith(b"HTTP/1.") and buf[9:12] == b"200"):
        return None
    length = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", buf[:end])
    if not length:
        return None
    return len(buf) - end - 4 >= int(length.group(1))


def exact(n, check):
    return lambda buf: (check(buf[:n]) or None) if len(buf) >= n else False


def run_steps(conns, window, deadline, close_done=False):
    """Drives each connection through its steps, at most `window` at a time; a connection without a
    socket is connected first. Gives the connections that finished every step; failed ones are
    closed and left out. Finished ones keep their open socket, unless close_done."""
    sel = selectors.DefaultSelector()
    pending = list(reversed(conns))
    active = 0
    done = []

    def finish(c, ok):
        nonlocal active
        try:
            sel.unregister(c.sock)
        except (KeyError, ValueError):
            pass
        active -= 1
        if ok:
            done.append(c)
        if close_done or not ok:
            c.sock.close()

    def advance(c):
        if c.phase >= len(c.steps):
            finish(c, True)
            return
        data = c.steps[c.phase][0]
        if data:
            c.sock.sendall(data)  # small, fits in an empty send buffer
        c.buf = b""
        sel.modify(c.sock, selectors.EVENT_READ, c)

    while (pending or active) and time.monotonic() < deadline:
        while pending and active < window:
            c = pending.pop()
            active += 1
            if c.sock is None:
                c.sock = socket.socket()
                c.sock.setblocking(False)
                c.sock.connect_ex(("127.0.0.1", c.port))
                sel.register(c.sock, selectors.EVENT_WRITE, c)
                continue
            sel.register(c.sock, selectors.EVENT_READ, c)
            try:
                advance(c)
            except OSError:
                finish(c, False)
        for key, events in sel.select(timeout=0.2):
            c = key.data
            if events & selectors.EVENT_WRITE:
                if c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    finish(c, False)
                    continue
                try:
                    advance(c)
                except OSError:
                    finish(c, False)
                continue
            try:
                data = c.sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                finish(c, False)
                continue
            if not data:
                finish(c, False)
                continue
            c.buf += data
            state = c.steps[c.phase][1](c.buf)
            if state is None:
                finish(c, False)
            elif state:
                c.phase += 1
                try:
                    advance(c)
                except OSError:
                    finish(c, False)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    sel.close()
    return done


def open_steps(mode, target_port):
    target = f"127.0.0.1:{target_port}".encode()
    if mode == "connect":
        return [(b"CONNECT " + target + b" HTTP/1.1\r\nHost: " + target + b"\r\n\r\n", head_done)]
    if mode == "socks5":
        return [(b"\x05\x01\x00", exact(2, lambda b: b == b"\x05\x00")),
                (b"\x05\x01\x00\x01\x7f\x00\x00\x01" + target_port.to_bytes(2, "big"),
                 exact(10, lambda b: b[:2] == b"\x05\x00"))]
    if mode == "socks5-auth":  # straight to a node, with the account's user name and password
        auth = bytes([1, len(USER)]) + USER.encode() + bytes([len(PWD)]) + PWD.encode()
        return [(b"\x05\x01\x02", exact(2, lambda b: b == b"\x05\x02")),
                (auth, exact(2, lambda b: b == b"\x01\x00"))] + open_steps("socks5", target_port)[1:]
    if mode in ("tcp", "plain"):  # straight TCP to something that forwards to the origin; a plain proxy request
        return []
    raise ValueError(mode)


def get_small_steps(target_port, absolute):
    path = f"http://127.0.0.1:{target_port}/small" if absolute else "/small"
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n".encode()
    return [(request, small_done)]


# --- the sections --------------------------------------------------------------------------------

def warm_origin(bench):
    """Reads the bulk file once so that no round pays for filling the page cache."""
    curl_bulk(bench.servers.url("bulk"), bench.size["bulk"], [], [], 120)


def warm_program(bench):
    """The first 16 MiB of the bulk file once through each of the main program's ports (CONNECT), so
    that the relay's bounded caches (spare splice pipes per thread) are in place before the
    program's descriptors are first counted."""
    sv = bench.servers
    for port in sv.line_ports.values():
        run(["curl", "-s", "-o", "/dev/null", "--max-time", "60", "-r", "0-16777215", "-p", "-x",
             f"http://127.0.0.1:{port}", sv.url("bulk")], 70)


def bulk_rows(bench):
    """(row, curl proxy arguments, pids whose CPU counts, url host:port)"""
    sv = bench.servers
    p, ms, n5 = sv.program.pid, sv.ms_port, sv.node5_port
    rows = [("direct (curl to nginx)", [], [], sv.url("bulk")),
            ("haproxy, TCP, forced splice", [], [sv.haproxy.pid],
             f"http://127.0.0.1:{sv.haproxy_port}/bulk"),
            ("microsocks, SOCKS5 straight", ["--socks5-hostname", f"127.0.0.1:{ms}", "-U", f"{USER}:{PWD}"], [],
             None),
            ("bundled v5 node, SOCKS5 straight", ["--socks5-hostname", f"127.0.0.1:{n5}", "-U", f"{USER}:{PWD}"],
             [], None),
            ("tinyproxy plain -> microsocks", ["-x", f"http://127.0.0.1:{sv.tiny_port}"], [sv.tiny.pid], None),
            ("tinyproxy CONNECT -> microsocks", ["-p", "-x", f"http://127.0.0.1:{sv.tiny_port}"],
             [sv.tiny.pid], None),
            ("privoxy plain -> microsocks", ["-x", f"http://127.0.0.1:{sv.privoxy_port}"],
             [sv.privoxy.pid], None),
            ("privoxy CONNECT -> microsocks", ["-p", "-x", f"http://127.0.0.1:{sv.privoxy_port}"],
             [sv.privoxy.pid], None)]
    for upstream, port in sv.line_ports.items():
        rows += [(f"tamsioproxy plain -> {upstream}", ["-x", f"http://127.0.0.1:{port}"], [p], None),
                 (f"tamsioproxy CONNECT -> {upstream}", ["-p", "-x", f"http://127.0.0.1:{port}"], [p], None),
                 (f"tamsioproxy SOCKS5 -> {upstream}", ["--socks5-hostname", f"127.0.0.1:{port}"], [p], None)]
    return [(name, args, pids, url or sv.url("bulk")) for name, args, pids, url in rows]


def measure_bulk(bench, r):
    timeout = max(60, int(bench.size["bulk"] / (5 * MiB)))
    for name, args, pids, url in bulk_rows(bench):
        if not bench.wanted(name):
            continue
        result = curl_bulk(url, bench.size["bulk"], args, pids, timeout)
        if pids and "mbps" in result:
            result["cpu"] = result.pop(f"cpu{pids[0]}")
        bench.record("bulk", name, r, result)


def short_rows(bench):
    sv = bench.servers
    ms, n5 = sv.ms_port, sv.node5_port
    msPort = sv.line_ports["microsocks"]
    hey = [("hey: direct (nginx)", None, sv.url("small")),
           ("hey: haproxy, TCP, forced splice", None, f"http://127.0.0.1:{sv.haproxy_port}/small"),
           ("hey: tinyproxy plain -> microsocks", f"127.0.0.1:{sv.tiny_port}", sv.url("small")),
           ("hey: privoxy plain -> microsocks", f"127.0.0.1:{sv.privoxy_port}", sv.url("small")),
           ("hey: tamsioproxy plain -> microsocks", f"127.0.0.1:{msPort}", sv.url("small"))]
    curl = [("curl: direct (nginx)", []),
            ("curl: microsocks, SOCKS5 straight", ["--socks5-hostname", f"127.0.0.1:{ms}", "-U", f"{USER}:{PWD}"]),
            ("curl: bundled v5 node, SOCKS5 straight",
             ["--socks5-hostname", f"127.0.0.1:{n5}", "-U", f"{USER}:{PWD}"]),
            ("curl: tinyproxy CONNECT -> microsocks", ["-p", "-x", f"http://127.0.0.1:{sv.tiny_port}"]),
            ("curl: privoxy CONNECT -> microsocks", ["-p", "-x", f"http://127.0.0.1:{sv.privoxy_port}"]),
            ("curl: tamsioproxy plain -> microsocks", ["-x", f"http://127.0.0.1:{msPort}"]),
            ("curl: tamsioproxy CONNECT -> microsocks", ["-p", "-x", f"http://127.0.0.1:{msPort}"]),
            ("curl: tamsioproxy SOCKS5 -> microsocks", ["--socks5-hostname", f"127.0.0.1:{msPort}"])]
    return hey, curl


def tls_rows(bench):
    """HTTPS requests to the origin's TLS server, the way browsers and scrapers use a CONNECT tunnel."""
    sv = bench.servers
    ca = ["--cacert", CA]
    return [("curl TLS: microsocks, SOCKS5 straight",
             ca + ["--socks5-hostname", f"127.0.0.1:{sv.ms_port}", "-U", f"{USER}:{PWD}"]),
            ("curl TLS: tinyproxy CONNECT -> microsocks", ca + ["-x", f"http://127.0.0.1:{sv.tiny_port}"]),
            ("curl TLS: privoxy CONNECT -> microsocks", ca + ["-x", f"http://127.0.0.1:{sv.privoxy_port}"]),
            ("curl TLS: tamsioproxy CONNECT -> microsocks",
             ca + ["-x", f"http://127.0.0.1:{sv.line_ports['microsocks']}"])]


def measure_short(bench, r):
    hey, curl = short_rows(bench)
    clients = bench.size["clients"]
    for keepalive, section, count in ((True, "short-ka", bench.size["short_ka"]),
                                      (False, "short-new", bench.size["short_new"])):
        for name, proxy, url in hey:
            if not bench.wanted(name):
                continue
            bench.record(section, name, r, hey_short(url, proxy, keepalive, count, clients, 300))
        for name, args in curl:
            if not bench.wanted(name):
                continue
            bench.record(section, name, r, curl_short(bench.servers.url("small"), args, keepalive, count, clients,
                                                      300))
        if not keepalive:
            continue
        for name, args in tls_rows(bench):
            if not bench.wanted(name):
                continue
            bench.record(section, name, r, curl_short(bench.servers.tls_url("small"), args, keepalive, count,
                                                      clients, 300))


def idle_once(bench, pid, port, mode, count, fds_per_tunnel=None, trim=False):
    """Opens `count` tunnels through port, lets them sit, answers a request on each, closes
    them. Gives RSS growth per tunnel (KiB), tunnels answering, descriptors before and after."""
    nginx_port = bench.servers.nginx_port
    deadline = time.monotonic() + max(120, count / 50)
    # A few tunnels first, so that what each thread makes once (splice pipes, say) is there
    # before the count starts.
    warm = run_steps([Conn(port, open_steps(mode, nginx_port) +
                           get_small_steps(nginx_port, absolute=mode == "tcp")) for _ in range(8)],
                     8, deadline)
    for c in warm:
        c.sock.close()
    wait_settled(pid)
    fds0, rss0 = fd_count(pid), rss_kib(pid)
    conns = [Conn(port, open_steps(mode, nginx_port)) for _ in range(count)]
    opened = run_steps(conns, 256, deadline)
    want = fds0 + fds_per_tunnel * len(opened) if fds_per_tunnel else None
    fds_open = wait_settled(pid, want=want, timeout=60)
    time.sleep(1)
    rss_open = rss_kib(pid)
    rss_trim = trimmed_rss_kib(pid) if bench.diagnose and trim else None
    for c in opened:
        c.phase, c.steps = 0, get_small_steps(nginx_port, absolute=mode == "tcp")
    answered = run_steps(opened, len(opened) or 1, deadline + 60)
    for c in opened:
        c.sock.close()
    fds_end = wait_settled(pid, want=fds0, timeout=30)
    time.sleep(0.5)
    return {"kib": (rss_open - rss0) / max(1, count), "answered": len(answered), "errors": count - len(answered),
            "fds0": fds0, "fds_open": fds_open, "fds_end": fds_end, "fd_leak": fds_end - fds0,
            "rss0": rss0, "rss_open": rss_open, "rss_end": rss_kib(pid),
            "kib_trim": (rss_trim - rss0) / max(1, count) if rss_trim is not None else None}


def measure_idle(bench, r):
    sv = bench.servers
    count = bench.size["tunnels"]
    runs = [("tamsioproxy CONNECT -> microsocks", "program", "connect"),
            ("tamsioproxy SOCKS5 -> microsocks", "program", "socks5"),
            ("haproxy, TCP, forced splice", "haproxy", "tcp"),
            ("tinyproxy CONNECT -> microsocks", "tinyproxy", "connect"),
            ("privoxy CONNECT -> microsocks", "privoxy", "connect")]
    for name, kind, mode in runs:
        if not bench.wanted(name):
            continue
        if kind == "program":
            proc = sv.start_program(tag="-idle")
            port = free_port_range(1)
            sv.bind(proc, f"/set_static_port?port={port}&ip=count:1", port, 1)
            wait_port(port, proc)
            time.sleep(0.5)
            wait_settled(proc.pid)
        else:
            proc, port = {"haproxy": sv.start_haproxy, "tinyproxy": sv.start_tinyproxy,
                          "privoxy": sv.start_privoxy}[kind](tag="-idle")
            time.sleep(0.3)
        try:
            result = idle_once(bench, proc.pid, port, mode, count, 2 if kind in ("program", "haproxy") else None,
                               trim=kind == "program")
            if kind == "program":
                result["fds_ok"] = result["fd_leak"] == 0
            bench.record("idle", name, r, result)
        finally:
            sv.stop(proc)


def measure_ports(bench, r):
    sv = bench.servers
    count = bench.size["ports"]
    proc = sv.start_program(tag="-ports")
    try:
        time.sleep(0.5)
        rss0, fds0 = rss_kib(proc.pid), fd_count(proc.pid)
        base = free_port_range(count)
        start = time.monotonic()
        body = sv.control(proc, f"/set_static_port?port={base}&ip=count:{count},node5", timeout=300)
        took = time.monotonic() - start
        want = "".join(f"127.0.0.1:{p}\r\n" for p in range(base, base + count))
        result = {"seconds": took, "errors": 0 if body == want else count}
        # The deduction fetch of each new port comes and goes; wait until it is over.
        time.sleep(1)
        wait_settled(proc.pid, timeout=60, quiet=2)
        result["rss_bound"] = rss_kib(proc.pid)
        result["kib"] = (result["rss_bound"] - rss0) / count
        result["kib_peak"] = (rss_peak_kib(proc.pid) - rss0) / count
        trimmed = trimmed_rss_kib(proc.pid) if bench.diagnose else None
        result["kib_trim"] = (trimmed - rss0) / count if trimmed is not None else None
        result["fds_bound"] = fd_count(proc.pid) - fds0
        deadline = time.monotonic() + max(60, count / 20)
        conns = [Conn(port, get_small_steps(sv.nginx_port, absolute=True)) for port in range(base, base + count)]
        answered = run_steps(conns, 200, deadline)
        for c in answered:
            c.sock.close()
        result["answered"] = len(answered)
        result["errors"] += count - len(answered)
        bench.record("ports", f"{count} static lines in one call", r, result)
    finally:
        sv.stop(proc)


def traced(bench, pid, action):
    """Runs action() with `strace -c -f` attached to every thread of pid. Gives strace's summary
    (None when it made none) and what action gave."""
    summary = bench.workspace.path("strace.txt")
    if os.path.exists(summary):
        os.unlink(summary)
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", summary, "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    try:
        result = action()
    finally:
        tracer.send_signal(signal.SIGINT)
        try:
            tracer.wait(timeout=30)
        except subprocess.TimeoutExpired:
            tracer.kill()
            tracer.wait()
    try:
        return open(summary).read(), result
    except OSError:
        return None, result


def syscall_calls(summary):
    """The calls column of a `strace -c` summary: syscall -> calls, and "total"."""
    calls = {}
    for line in (summary or "").splitlines():
        parts = line.split()
        if len(parts) >= 5 and parts[3].isdigit():
            calls[parts[-1]] = int(parts[3])
    return calls


def strace_counts(bench):
    """Syscall counts of one transfer and of one short-request run, the program against haproxy."""
    sv = bench.servers
    if shutil.which("strace") is None:
        bench.notes.append("strace is not installed; no syscall counts.")
        return
    out = []
    size = min(bench.size["bulk"], 256 * MiB)
    runs = [("tamsioproxy SOCKS5 -> node5, bulk", sv.program.pid,
             ["curl", "-s", "-o", "/dev/null", "--socks5-hostname", f"127.0.0.1:{sv.line_ports['node5']}",
              sv.url("bulk")], size),
            ("haproxy, bulk", sv.haproxy.pid,
             ["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{sv.haproxy_port}/bulk"], size),
            ("tamsioproxy plain -> microsocks, 500 requests, new tunnel each", sv.program.pid,
             ["hey", "-n", "500", "-c", "50", "-disable-keepalive", "-x",
              f"http://127.0.0.1:{sv.line_ports['microsocks']}", sv.url("small")], None),
            ("tamsioproxy CONNECT -> microsocks, 2000 requests, keep-alive", sv.program.pid,
             ["curl", "-s", "--no-progress-meter", "--parallel", "--parallel-immediate", "--parallel-max", "50",
              "-o", "/dev/null", "-p", "-x", f"http://127.0.0.1:{sv.line_ports['microsocks']}",
              sv.url("small") + "?[1-2000]"], None)]
    for title, pid, cmd, limit in runs:
        if limit is not None and limit < bench.size["bulk"]:
            cmd = cmd[:-1] + ["-r", f"0-{limit - 1}"] + cmd[-1:]
        text, _ = traced(bench, pid, lambda: run(cmd, 300))
        lines = [l for l in (text or "(no summary)").splitlines() if l.strip()]
        out.append((title, "\n".join(lines[:14] + lines[-2:])))
    bench.strace = out


# --- openings: what a new tunnel costs ----------------------------------------------------------

OPEN_REF = "haproxy, TCP, forced splice"
PIPELINING = "-node_pipelining"
BARE = "bare opening loop"


def opening_steps(mode, nginx_port):
    """A new connection's steps: its opening (none for plain and tcp), then one request for the small file."""
    return open_steps(mode, nginx_port) + get_small_steps(nginx_port, absolute=mode in ("tcp", "plain"))


def openings_setup(bench):
    """The processes of the openings section: haproxy; the delaying relay in front of the v5 node;
    a tamsioproxy with static lines to the v5 node, to the relay and to microsocks; when the program
    knows -node_pipelining, a second one with it and the same lines."""
    sv = bench.servers
    setup = {"procs": [], "programs": {}}
    haproxy, setup["haproxy_port"] = sv.start_haproxy(tag="-open")
    relay, relay_port = sv.start_delay_relay(sv.node5_port, bench.size["delay_ms"])
    setup["procs"] += [haproxy, relay]
    setup["haproxy"], setup["relay_port"] = haproxy, relay_port
    setup["bare"], setup["bare_port"] = sv.start_bare_opening(sv.node5_port)
    if setup["bare"] is None:
        bench.notes.append("Openings: no C++ compiler, so the bare opening loop's rows are left out.")
    else:
        setup["procs"].append(setup["bare"])
    variants = [""]
    if sv.program_has_flag(PIPELINING[1:]):
        variants.append(PIPELINING)
    else:
        bench.notes.append(f"Openings: the program's -h names no {PIPELINING[1:]}, so the rows with "
                           f"{PIPELINING} are left out.")
    for variant in variants:
        proc = sv.start_program(tag="-open" + variant, flags=[variant] if variant else [])
        setup["procs"].append(proc)
        base = free_port_range(3)
        filters = {"node5": "node5", "relay": f"upstream:127.0.0.1:{relay_port}",
                   "microsocks": f"upstream:127.0.0.1:{sv.ms_port}"}
        proc.line_ports = {}
        for i, (line, text) in enumerate(filters.items()):
            sv.bind(proc, f"/set_static_port?port={base + i}&ip={text},count:1", base + i, 1)
            wait_port(base + i, proc)
            proc.line_ports[line] = base + i
        setup["programs"][variant] = proc
    time.sleep(1)  # deduction fetches of the bound lines
    return setup


def openings_stop(bench, setup):
    for proc in reversed(setup["procs"]):
        bench.servers.stop(proc)


def cpu_rows(setup):
    """(row, pid, port, mode) of the CPU and syscall figures of new tunnels: the program as it
    starts by default, and with -node_pipelining when it has it."""
    rows = [(OPEN_REF, setup["haproxy"].pid, setup["haproxy_port"], "tcp")]
    if setup.get("bare") is not None:
        rows += [(f"{BARE} {side} -> node5", setup["bare"].pid, setup["bare_port"], mode)
                 for side, mode in (("CONNECT", "connect"), ("SOCKS5", "socks5"))]
    for variant, program in setup["programs"].items():
        suffix = f", {variant}" if variant else ""
        rows += [(f"tamsioproxy {side} -> node5{suffix}", program.pid, program.line_ports["node5"], mode)
                 for side, mode in (("plain", "plain"), ("CONNECT", "connect"), ("SOCKS5", "socks5"))]
    return rows


def new_connections(bench, pid, port, mode, count):
    """`count` new connections through port, a few at a time, each with its opening and one request
    for the small file, closed by the client once answered; waits until the proxy has closed its
    side. Gives the connections answered, the seconds they took and the proxy's CPU seconds (utime +
    stime) from the first connect until it has closed the last."""
    nginx = bench.servers.nginx_port
    fds0 = wait_settled(pid, quiet=0.5)
    cpu0, start = cpu_seconds(pid), time.monotonic()
    done = run_steps([Conn(port, opening_steps(mode, nginx)) for _ in range(count)], bench.size["opening_clients"],
                     start + max(60, count / 20), close_done=True)
    took = time.monotonic() - start
    wait_settled(pid, want=fds0, timeout=30, quiet=0.5)
    return len(done), took, cpu_seconds(pid) - cpu0


def cpu_per_opening(bench, pid, port, mode):
    """The proxy's CPU per new connection (µs), connections per second, errors."""
    new_connections(bench, pid, port, mode, 8)  # what a thread makes once is there before the count
    count = bench.size["openings"]
    answered, took, cpu = new_connections(bench, pid, port, mode, count)
    return {"us": cpu / max(1, answered) * 1e6, "rps": answered / took, "errors": count - answered}


def timed_opening(port, steps, timeout):
    """One connection through its steps, one after another, on a blocking socket. Gives the seconds
    from the connect to the end of the opening (every step but the last) and to the first byte
    answering the last step."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        opened = first = time.perf_counter() - start
        for i, (data, check) in enumerate(steps):
            sock.sendall(data)
            buf = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionError(f"closed after {buf[:40]!r}")
                if not buf:
                    first = time.perf_counter() - start
                buf += chunk
                state = check(buf)
                if state is None:
                    raise ConnectionError(f"answered {buf[:40]!r}")
                if state:
                    break
            if i < len(steps) - 1:
                opened = time.perf_counter() - start
    return opened, first


def percentile(values, share):
    values = sorted(values)
    return values[min(len(values) - 1, int(share * len(values)))] if values else None


def opening_latency(bench, port, mode, round_trip_ms):
    """`delayed` openings through port, one at a time, each with one request for the small file:
    milliseconds from the connect to the opening's answer and to the origin's first byte (median,
    p90), and those medians in round trips of round_trip_ms (when given)."""
    steps = opening_steps(mode, bench.servers.nginx_port)
    opens, firsts, errors, detail = [], [], 0, ""
    for _ in range(bench.size["delayed"]):
        try:
            opened, first = timed_opening(port, steps, 10)
        except OSError as e:
            errors, detail = errors + 1, f"{type(e).__name__}: {e}"
            continue
        opens.append(opened * 1000)
        firsts.append(first * 1000)
    result = {"errors": errors, "detail": detail}
    if firsts:
        result.update(ms=statistics.median(firsts), p90=percentile(firsts, 0.9), open_ms=statistics.median(opens),
                      open_p90=percentile(opens, 0.9))
        if round_trip_ms:
            result.update(rtt=result["ms"] / round_trip_ms, open_rtt=result["open_ms"] / round_trip_ms)
    return result


def delayed_rows(bench, setup):
    """(row, port, mode, round trip in ms or None) of the opening latencies."""
    delay = bench.size["delay_ms"]
    rows = [(f"SOCKS5 straight to the v5 node behind the {delay} ms relay", setup["relay_port"], "socks5-auth",
             2 * delay)]
    for variant, proc in setup["programs"].items():
        suffix = f", {variant}" if variant else ""
        rows += [(f"tamsioproxy {side} -> node5 behind the {delay} ms relay{suffix}", proc.line_ports["relay"], mode,
                  2 * delay) for side, mode in (("CONNECT", "connect"), ("SOCKS5", "socks5"))]
        if variant:
            rows += [(f"tamsioproxy {side} -> microsocks{suffix}", proc.line_ports["microsocks"], mode, None)
                     for side, mode in (("CONNECT", "connect"), ("SOCKS5", "socks5"))]
    return rows


def measure_openings(bench, r, setup):
    for name, pid, port, mode in cpu_rows(setup):
        if bench.wanted(name):
            bench.record("open-cpu", name, r, cpu_per_opening(bench, pid, port, mode))
    for name, port, mode, round_trip in delayed_rows(bench, setup):
        if bench.wanted(name):
            bench.record("open-delay", name, r, opening_latency(bench, port, mode, round_trip))


def openings_syscalls(bench, setup):
    """strace -c over `traced` new tunnels of each CPU row: calls per tunnel, in total and by syscall."""
    if shutil.which("strace") is None:
        bench.notes.append("strace is not installed; no syscall counts of new tunnels.")
        return
    count = bench.size["traced"]
    out = []
    for name, pid, port, mode in cpu_rows(setup):
        if not bench.wanted(name):
            continue
        new_connections(bench, pid, port, mode, 8)
        summary, (answered, _, _) = traced(bench, pid, lambda: new_connections(bench, pid, port, mode, count))
        calls = syscall_calls(summary)
        if not calls or not answered:
            bench.notes.append(f"Syscalls of new tunnels, {name}: strace gave no counts.")
            continue
        out.append((name, {call: n / answered for call, n in calls.items()}))
    bench.state["open_syscalls"] = (count, out)
