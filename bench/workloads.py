"""Workloads: the load tools (curl, hey), a small selector loop for idle tunnels and bound ports, and
the sections of a run (bulk, short requests, idle tunnels, ports, syscall counts). Each section takes
the run (bench.Bench): its servers, its sizes, and record() for every figure."""
import re
import selectors
import shutil
import signal
import socket
import subprocess
import time

from common import GiB, MiB, PWD, USER, run
from processes import (cpu_seconds, fd_count, free_port_range, rss_kib, rss_peak_kib, trimmed_rss_kib, wait_port,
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


def run_steps(conns, window, deadline):
    """Drives each connection through its steps, at most `window` at a time; a connection without a
    socket is connected first. Gives the connections that finished every step; failed ones are
    closed and left out. Finished ones keep their open socket."""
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
        else:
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
    if mode == "tcp":  # straight TCP to something that forwards to the origin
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
        summary = bench.workspace.path("strace.txt")
        tracer = subprocess.Popen(["strace", "-c", "-f", "-o", summary, "-p", str(pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        run(cmd, 300)
        tracer.send_signal(signal.SIGINT)
        try:
            tracer.wait(timeout=30)
        except subprocess.TimeoutExpired:
            tracer.kill()
            tracer.wait()
        try:
            text = open(summary).read()
        except OSError:
            text = "(no summary)"
        lines = [l for l in text.splitlines() if l.strip()]
        out.append((title, "\n".join(lines[:14] + lines[-2:])))
    bench.strace = out
