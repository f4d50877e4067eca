#!/usr/bin/env python3
"""Performance run of the agent against the stand-in terminal, side by side with the floors
that this machine allows. Prints one table: measured value, floor, ratio, goal, pass/fail.

Every scenario uses the Release binaries given on the command line:
  start-up     exec of the agent to "running" in status.json (median of several starts)
  idle         resident memory after start-up, CPU seconds spent while idle
  latency      one file at a time, 1 s apart; time from the rename into the inbox to the
               .response.json in the dated archive directory; floor = 0.5 s readiness wait
               + one status request + one submission made directly against the terminal
  burst        N files renamed into the inbox within one second; wall time until all are
               filed; floor = 0.5 s + the terminal serving the same 2N requests to an
               efficient client one after another (the agent's default MaxConcurrent=1)
               + N synced record writes one after another on the site's disk (what a
               durable agent must write before each send); peak memory; the same with
               MaxConcurrent=8 against 8 client threads and 8 writers
  backlog      N files in the inbox at start-up, a terminal that signs one invoice at a
               time in 20 ms; wall time against 0.5 s + the same 2N requests one after
               another; peak threads, memory and descriptors; files in error; invoices
               signed out of the files' order
  translation  the project's Google Benchmark driver (log to a null sink)
  journal      the search of the terminal's journal after an interrupted send, with N
               invoices after the recorded one: lookups against their bound, wall time

Files are written to a temporary name outside the inbox and renamed in, so the agent sees
one complete file per name. Exit status: 0 when every driver ran (goals never fail the run
in --quick mode), 1 when a driver broke, 2 when a goal was missed in a full run.
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TOKEN = "bench-token-7f3a"

RECEIPT = (
    "S;Hljeb bijeli 500g;1.20;2;;;2;;3870000000017\r\n"
    "S;Mlijeko 2,8% 1l;2.35;1;;;2;;387-0000-000024;10\r\n"
    "S;Jabuke Idared;3.10;1.250;;;1;;\r\n"
    "S;Sok jabuka 1l;2.80;3;;;4;;3870000000055\r\n"
    "T;0\r\n"
)


def log(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


def percentile(values, p):
    s = sorted(values)
    if not s:
        return float("nan")
    k = (len(s) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def proc_status(pid, key, raw=False):
    """A kB value of /proc/<pid>/status (VmRSS, VmHWM), in MB; with `raw` the number as
    it stands (Threads)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                n = int(line.split()[1])
                return n if raw else n / 1024.0
    return float("nan")


def machine_busy_seconds():
    """CPU seconds all processes of the machine have spent so far (user, nice, system,
    interrupts), from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:8]]
    user, nice, system, _idle, _iowait, irq, softirq = fields
    return (user + nice + system + irq + softirq) / os.sysconf("SC_CLK_TCK")


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line (11 and 12 after the name).
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Terminal:
    def __init__(self, sim_path, workdir, *extra, name="terminal"):
        port_file = os.path.join(workdir, name + ".port")
        self.proc = subprocess.Popen(
            [sim_path, "--port", "0", "--port-file", port_file, "--token", TOKEN, *extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
                self.port = int(open(port_file).read().strip())
                return
            time.sleep(0.01)
        raise RuntimeError("the stand-in terminal did not start")

    def conn(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def control(self, path):
        c = self.conn()
        c.request("GET", "/_control/" + path)
        body = c.getresponse().read()
        c.close()
        return json.loads(body)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def floor_client(client, term, body_path, *args):
    """Runs the floors' client (bench/floor_client.cpp) against the terminal; returns the
    seconds it prints. A C++ client on raw sockets: its own cost per request is a small
    fraction of the terminal's, so the floor is what the terminal needs."""
    out = subprocess.run([client, "--port", str(term.port), "--token", TOKEN, "--body", body_path,
                          *map(str, args)], check=True, capture_output=True, text=True)
    return float(out.stdout.split()[0])


# A submission record holds the body as sent and a few fields (terminal, last known invoice,
# times, digest): about this many bytes more than the body (the bench receipt's record has
# 1,519 bytes for a body of 1,050).
RECORD_FIELDS_BYTES = 470


def floor_records(client, directory, body_path, count, threads):
    """`count` synced record writes (temporary name, fsync, rename, fsync of the directory) in
    `directory`, from `threads` writers, by floor_client. Returns (seconds, median of one
    write, p99 of one write): with one writer the seconds are the sum of the writes' times,
    with more the wall time of all of them."""
    os.makedirs(directory, exist_ok=True)
    size = os.path.getsize(body_path) + RECORD_FIELDS_BYTES
    out = subprocess.run([client, "--dir", directory, "--size", str(size), "--body", body_path,
                          "records", str(count), str(threads)],
                         check=True, capture_output=True, text=True)
    total, med, p99 = (float(x) for x in out.stdout.split()[:3])
    return total, med, p99


def floor_one_pair(client, term, body_path, runs):
    """Median cost of one status request and one submission, each on a fresh connection
    (the agent opens one per request as well)."""
    return floor_client(client, term, body_path, "pair", runs)


def floor_burst(client, term, body_path, pairs, clients):
    """Wall time for the terminal to serve `pairs` status+submission pairs to `clients`
    client threads working at once."""
    return floor_client(client, term, body_path, "burst", pairs, clients)


def receipt_for(i):
    """The bench receipt with a first item named after the file, so that the terminal's
    journal shows which file each invoice came from."""
    return RECEIPT.replace("Hljeb bijeli 500g", f"Hljeb {i:05d}", 1)


class Site:
    def __init__(self, agent_path, root, port, service=""):
        self.root = root
        self.inbox = os.path.join(root, "Inbox")
        self.archive = os.path.join(root, "Archive")
        self.error = os.path.join(root, "Error")
        self.staging = os.path.join(root, "staging")
        for d in (self.inbox, self.archive, self.error, os.path.join(root, "Processing"),
                  self.staging):
            os.makedirs(d, exist_ok=True)
        self.exe = os.path.join(root, "kvxagent")
        shutil.copy2(agent_path, self.exe)
        with open(os.path.join(root, "config.ini"), "w") as f:
            f.write(f"""[Paths]
WatchDir={self.inbox}
ArchiveDir={self.archive}
ErrorDir={self.error}
ProcessingDir={root}/Processing

[API]
Endpoint=http://127.0.0.1:{port}/api/invoices
BearerToken={TOKEN}
RequestID=bench
Timeout=60

[Logging]
FilePath={root}/Logs/agent.log
Console=no

[Service]
{service}
""")
        self.proc = None

    def start(self):
        """Starts the agent; returns the seconds from exec to status "running"."""
        status = os.path.join(self.root, "status.json")
        if os.path.exists(status):
            os.remove(status)
        t0 = time.perf_counter()
        self.proc = subprocess.Popen([self.exe], cwd=self.root, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = t0 + 10
        while time.perf_counter() < deadline:
            try:
                with open(status) as f:
                    if '"running"' in f.read():
                        return time.perf_counter() - t0
            except OSError:
                pass
            if self.proc.poll() is not None:
                raise RuntimeError(f"the agent exited with {self.proc.returncode}")
            time.sleep(0.0005)
        raise RuntimeError("the agent did not report running within 10 s")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=40)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def dated(self):
        return os.path.join(self.archive, time.strftime("%Y-%m-%d"))

    def drop(self, name, text=RECEIPT):
        tmp = os.path.join(self.staging, name)
        with open(tmp, "w", newline="") as f:
            f.write(text)
        os.rename(tmp, os.path.join(self.inbox, name))

    def left_over(self):
        """Entries left in the inbox and the processing directory, less the agent's lock
        file, which stays in the processing directory between runs."""
        processing = os.path.join(self.root, "Processing")
        return (len(os.listdir(self.inbox))
                + sum(1 for f in os.listdir(processing) if f != ".kvxagent.lock"))

    def filed_errors(self):
        n = 0
        for _, _, files in os.walk(self.error):
            n += sum(1 for f in files if f.upper().endswith(".INP"))
        return n


def run_latency(site, count, spacing):
    """Drops `count` files `spacing` seconds apart; returns the latencies in seconds."""
    pending = {}
    done = []
    t_start = time.perf_counter() + 0.05
    nxt = 0
    deadline = t_start + count * spacing + 60
    while (nxt < count or pending) and time.perf_counter() < deadline:
        now = time.perf_counter()
        if nxt < count and now >= t_start + nxt * spacing:
            name = f"L{nxt:05d}.INP"
            site.drop(name)
            pending[name] = time.perf_counter()
            nxt += 1
        dated = site.dated()
        for name in list(pending):
            if os.path.exists(os.path.join(dated, name + ".response.json")):
                done.append(time.perf_counter() - pending.pop(name))
        time.sleep(0.0005)
    if pending:
        raise RuntimeError(f"{len(pending)} latency files were not archived")
    return done


def run_burst(site, count):
    """Renames `count` files into the inbox within one second; returns (wall seconds,
    archived, errors, seconds the drop took, each archived file's filing time in seconds
    after the first rename, sorted)."""
    for i in range(count):
        with open(os.path.join(site.staging, f"B{i:05d}.INP"), "w", newline="") as f:
            f.write(RECEIPT)
    dated = site.dated()
    t0_wall = time.time()
    t0 = time.perf_counter()
    for i in range(count):
        name = f"B{i:05d}.INP"
        os.rename(os.path.join(site.staging, name), os.path.join(site.inbox, name))
    t_drop = time.perf_counter() - t0
    deadline = t0 + 120
    archived = 0
    while time.perf_counter() < deadline:
        try:
            archived = sum(1 for f in os.listdir(dated)
                           if f.startswith("B") and f.endswith(".response.json"))
        except FileNotFoundError:
            archived = 0
        if archived + site.filed_errors() >= count:
            break
        time.sleep(0.005)
    wall = time.perf_counter() - t0
    # The answer files' modification times show how the filings spread over the burst.
    filed = []
    for f in os.listdir(dated) if os.path.isdir(dated) else []:
        if f.startswith("B") and f.endswith(".response.json"):
            filed.append(os.stat(os.path.join(dated, f)).st_mtime - t0_wall)
    return wall, archived, site.filed_errors(), t_drop, sorted(filed)


def run_backlog(agent_path, root, term, count, body_path, floor_client_path):
    """`count` files in the inbox before the agent starts, against a terminal that signs one
    invoice at a time. Returns a dict of figures: wall time from the start to the last
    filing, peak threads, peak RSS, peak open descriptors, files in error, order violations
    (invoices signed out of the files' order) and what is left unfiled."""
    site = Site(agent_path, root, term.port)
    for i in range(count):
        with open(os.path.join(site.inbox, f"K{i:06d}.INP"), "w", newline="") as f:
            f.write(receipt_for(i))
    dated = site.dated()
    t0 = time.perf_counter()
    site.start()
    pid = site.proc.pid
    threads = fds = 0
    deadline = t0 + max(120, count * 0.2)
    archived = errors = 0
    while time.perf_counter() < deadline:
        threads = max(threads, int(proc_status(pid, "Threads", raw=True)))
        try:
            fds = max(fds, len(os.listdir(f"/proc/{pid}/fd")))
        except OSError:
            pass
        try:
            archived = sum(1 for f in os.listdir(dated) if f.endswith(".response.json"))
        except FileNotFoundError:
            archived = 0
        errors = site.filed_errors()
        if archived + errors >= count:
            break
        time.sleep(0.05)
    wall = time.perf_counter() - t0
    hwm = proc_status(pid, "VmHWM")
    site.stop()
    left = site.left_over()
    signed = [inv["invoiceRequest"]["items"][0]["name"] for inv in term.control("invoices")]
    order = [int(n.split()[-1]) for n in signed if n.startswith("Hljeb ")]
    violations = sum(1 for a, b in zip(order, order[1:]) if b < a)
    return {"wall": wall, "threads": threads, "fds": fds, "hwm": hwm, "archived": archived,
            "errors": errors, "violations": violations, "left": left, "signed": len(order)}


def run_journal(bench_path, quick):
    """The journal search driver (bench/journal_bench.cpp): a dict per case ("end", "middle",
    "one lookup") of what it printed."""
    out = subprocess.run([bench_path] + (["--quick"] if quick else []), check=True,
                         capture_output=True, text=True).stdout
    return {d["case"]: d for d in (json.loads(line) for line in out.splitlines() if line.strip())}


def run_translation(bench_path, quick):
    args = [bench_path, "--benchmark_format=json"]
    if quick:
        args.append("--benchmark_min_time=0.01")
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    res = {}
    for b in json.loads(out)["benchmarks"]:
        res[b["name"]] = b
    return res


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--translate-bench", required=True)
    ap.add_argument("--floor-client", required=True)
    ap.add_argument("--journal-bench", required=True)
    ap.add_argument("--quick", action="store_true", help="tiny mode: prove the drivers work")
    ap.add_argument("--latency-files", type=int)
    ap.add_argument("--burst-files", type=int)
    ap.add_argument("--idle-seconds", type=float)
    ap.add_argument("--backlog-files", type=int)
    ap.add_argument("--keep", action="store_true", help="keep the temporary site")
    a = ap.parse_args()
    lat_n = a.latency_files or (5 if a.quick else 200)
    burst_n = a.burst_files or (50 if a.quick else 1000)
    idle_s = a.idle_seconds or (3 if a.quick else 60)
    backlog_n = a.backlog_files or (100 if a.quick else 10000)
    starts = 3 if a.quick else 10

    work = tempfile.mkdtemp(prefix="kvx-bench-")
    term = Terminal(a.sim, work)
    rows = []
    broken = []

    def row(name, value, unit, floor, goal_text, ok, ratio=None):
        if ratio is None and floor:
            ratio = value / floor
        rows.append((name, value, unit, floor, ratio, goal_text, ok))

    try:
        # Start-up, idle, latency and burst use one site; each start is a fresh process.
        site = Site(a.agent, os.path.join(work, "site"), term.port)
        log(f"start-up: {starts} starts")
        times = []
        for _ in range(starts):
            times.append(site.start())
            site.stop()
        st = statistics.median(times)
        row("start-up, exec to \"running\" (median)", st * 1000, "ms", None,
            "< 50 ms", st < 0.050)

        log(f"idle: {idle_s:.0f} s")
        site.start()
        time.sleep(0.2)
        rss0 = proc_status(site.proc.pid, "VmRSS")
        cpu0 = proc_cpu_seconds(site.proc.pid)
        time.sleep(idle_s)
        cpu1 = proc_cpu_seconds(site.proc.pid)
        rss1 = proc_status(site.proc.pid, "VmRSS")
        row("idle RSS after start-up", rss0, "MB", None, "< 6 MB", rss0 < 6.0)
        row(f"idle RSS after {idle_s:.0f} s", rss1, "MB", None, "< 6 MB", rss1 < 6.0)
        row(f"idle CPU over {idle_s:.0f} s", cpu1 - cpu0, "s", None, "report", True)

        # A warm-up file gives the exact submission body the agent sends.
        site.drop("W00000.INP")
        deadline = time.time() + 30
        while not os.path.exists(os.path.join(site.dated(), "W00000.INP.response.json")):
            if time.time() > deadline:
                raise RuntimeError("the warm-up file was not archived")
            time.sleep(0.01)
        body = term.control("invoices")[-1]["requestBody"].encode()
        body_path = os.path.join(work, "submission.json")
        with open(body_path, "wb") as f:
            f.write(body)
        # The HTTP library is loaded with the first request; show what it adds.
        time.sleep(0.2)
        row("RSS after the first file", proc_status(site.proc.pid, "VmRSS"), "MB", None,
            "report", True)

        log("floors: status + submission against the terminal")
        pair_med = floor_one_pair(a.floor_client, term, body_path, 20 if a.quick else 200)
        lat_floor = 0.5 + pair_med

        log(f"latency: {lat_n} files, 1 s apart")
        lats = run_latency(site, lat_n, 1.0)
        p50, p99 = percentile(lats, 50), percentile(lats, 99)
        row(f"latency p50 ({lat_n} files)", p50 * 1000, "ms", lat_floor * 1000,
            "<= 1.05 x floor", p50 <= 1.05 * lat_floor)
        row(f"latency p99 ({lat_n} files)", p99 * 1000, "ms", lat_floor * 1000,
            "<= 1.20 x floor", p99 <= 1.20 * lat_floor)

        log(f"burst: {burst_n} files")
        busy0, agent0 = machine_busy_seconds(), proc_cpu_seconds(site.proc.pid)
        term0, self0 = proc_cpu_seconds(term.proc.pid), proc_cpu_seconds(os.getpid())
        wall, archived, errors, t_drop, filed_at = run_burst(site, burst_n)
        agent_cpu = proc_cpu_seconds(site.proc.pid) - agent0
        term_cpu = proc_cpu_seconds(term.proc.pid) - term0
        others_cpu = (machine_busy_seconds() - busy0 - agent_cpu - term_cpu
                      - (proc_cpu_seconds(os.getpid()) - self0))
        hwm = proc_status(site.proc.pid, "VmHWM")
        rss_after = proc_status(site.proc.pid, "VmRSS")
        site.stop()
        leftover = site.left_over()
        # The agent takes MaxConcurrent (default 1) files to the terminal at a time, so the
        # floor is the terminal serving the same requests one after another, plus the
        # record each receipt must have on disk before its request leaves (in the same slot,
        # so in series with the terminal), written on the site's disk.
        log(f"burst floor: {2 * burst_n} requests one after another")
        serve = floor_burst(a.floor_client, term, body_path, burst_n, 1)
        log(f"burst floor: {burst_n} synced record writes one after another")
        rec, rec_med, rec_p99 = floor_records(a.floor_client, os.path.join(site.root, "floor-records"),
                                              body_path, burst_n, 1)
        burst_floor = 0.5 + serve + rec
        row(f"burst wall time ({burst_n} files, drop {t_drop * 1000:.0f} ms)", wall,
            "s", burst_floor, "<= 1.5 x floor", wall <= 1.5 * burst_floor)
        row(f"burst floor: terminal ({2 * burst_n} requests)", serve, "s", None, "report", True)
        row(f"burst floor: synced record writes ({burst_n})", rec, "s", None, "report", True)
        row("synced record write, median", rec_med * 1000, "ms", None, "report", True)
        row("synced record write, p99", rec_p99 * 1000, "ms", None, "report", True)
        row("burst files archived", archived, "", burst_n, "all, none lost",
            archived == burst_n and errors == 0 and leftover == 0)
        # When the first file, half of them and 90 % were filed: the first one can only
        # follow the readiness wait, the rest show how fast the backlog drains after it.
        for label, q in (("first file", 0), ("half of the files", 50), ("90 % of the files", 90)):
            if filed_at:
                at = filed_at[min(len(filed_at) - 1, len(filed_at) * q // 100)]
                row(f"burst: {label} filed after", at, "s", None, "report", True)
        # Where the CPU went during the burst: the agent, the terminal, and anything else
        # running on the machine at the time (which the floor does not see).
        row("burst CPU: agent", agent_cpu, "s", None, "report", True)
        row("burst CPU: stand-in terminal", term_cpu, "s", None, "report", True)
        row("burst CPU: other processes", max(0.0, others_cpu), "s", None, "report", True)
        row("burst peak RSS (VmHWM)", hwm, "MB", None, "< 128 MB", hwm < 128)
        row("RSS after the burst", rss_after, "MB", None, "report", True)

        # The same burst with eight terminal slots, against a floor formed the same way with
        # eight of each: eight clients for the terminal's part, eight writers (sharing their
        # directory syncs, as the slots do) for the records' part.
        log(f"burst with MaxConcurrent=8: {burst_n} files")
        site8 = Site(a.agent, os.path.join(work, "site8"), term.port, "MaxConcurrent=8")
        site8.start()
        wall8, archived8, errors8, t_drop8, _ = run_burst(site8, burst_n)
        site8.stop()
        serve8 = floor_burst(a.floor_client, term, body_path, burst_n, 8)
        rec8, _, _ = floor_records(a.floor_client, os.path.join(site8.root, "floor-records"),
                                   body_path, burst_n, 8)
        row(f"burst, MaxConcurrent=8 ({burst_n} files)", wall8, "s", 0.5 + serve8 + rec8, "report",
            archived8 == burst_n and errors8 == 0)
        row("burst, MaxConcurrent=8, floor: terminal (8 clients)", serve8, "s", None, "report", True)
        row("burst, MaxConcurrent=8, floor: record writes (8 writers)", rec8, "s", None, "report",
            True)

        # A backlog at start-up against a terminal that signs one invoice at a time, 20 ms
        # each: the agent must keep that terminal busy, in order, with bounded resources.
        log(f"backlog: {backlog_n} files at start-up, one-thread terminal, 20 ms per invoice")
        slow = Terminal(a.sim, work, "--threads", "1", "--fault",
                        '{"endpoint":"/api/invoices","method":"POST","delayMs":20}', name="slow")
        try:
            bl = run_backlog(a.agent, os.path.join(work, "backlog"), slow, backlog_n, body_path,
                             a.floor_client)
            log(f"backlog floor: {2 * backlog_n} requests one after another")
            bl_floor = 0.5 + floor_burst(a.floor_client, slow, body_path, backlog_n, 1)
        finally:
            slow.stop()
        row(f"backlog wall time ({backlog_n} files)", bl["wall"], "s", bl_floor,
            "<= 1.3 x floor", bl["wall"] <= 1.3 * bl_floor)
        row("backlog files archived", bl["archived"], "", backlog_n, "all, none lost",
            bl["archived"] == backlog_n and bl["left"] == 0)
        row("backlog files in error", bl["errors"], "", None, "0", bl["errors"] == 0)
        row("backlog order violations", bl["violations"], "", None, "0",
            bl["violations"] == 0 and bl["signed"] == backlog_n)
        row("backlog peak threads", bl["threads"], "", None, "< 32", bl["threads"] < 32)
        row("backlog peak RSS (VmHWM)", bl["hwm"], "MB", None, "< 64 MB", bl["hwm"] < 64)
        row("backlog peak open descriptors", bl["fds"], "", None, "< 256", bl["fds"] < 256)

        log("translation: Google Benchmark driver")
        tb = run_translation(a.translate_bench, a.quick)
        r50 = tb["BM_TranslateReceipt50Lines"]
        t50_us = r50["real_time"] * {"ns": 1e-3, "us": 1, "ms": 1e3}[r50["time_unit"]]
        row("translate 50-line receipt", t50_us, "us", None, "< 100 us", t50_us < 100)
        big = tb["BM_TranslateFile10000Lines"]
        mbs = big["bytes_per_second"] / 1e6
        row("translate 10,000-line file", mbs, "MB/s", None, "> 50 MB/s", mbs > 50)
        # The same inputs with every log line formatted, as for a real log file.
        r50f = tb["BM_TranslateReceipt50LinesFormattedLog"]
        t50f = r50f["real_time"] * {"ns": 1e-3, "us": 1, "ms": 1e3}[r50f["time_unit"]]
        row("translate 50-line receipt, log formatted", t50f, "us", None, "report", True)
        mbsf = tb["BM_TranslateFile10000LinesFormattedLog"]["bytes_per_second"] / 1e6
        row("translate 10,000-line file, log formatted", mbsf, "MB/s", None, "report", True)

        # The journal search after an interrupted send: lookups against the bound
        # 2*floor(log2(N+1)) + W + 2, and the time the search takes.
        log("journal search: against a stand-in terminal with a prefilled journal")
        js = run_journal(a.journal_bench, a.quick)
        for case, where in (("end", "window at the end"), ("middle", "window in the middle")):
            d = js[case]
            label = f"journal search, {d['after']:,} invoices after the recorded number, {where}"
            row(f"{label}: lookups", d["lookups"], "", None,
                f"<= {d['bound']} (bound, W = {d['window']})", d["lookups"] <= d["bound"])
            row(f"{label}: wall time", d["seconds"] * 1000, "ms", None, "report", True)
        row("journal lookup, one request (median)", js["one lookup"]["seconds"] * 1000, "ms", None,
            "report", True)
    except Exception as e:  # noqa: BLE001 - a broken driver fails the run
        broken.append(str(e))
        log(f"DRIVER FAILED: {e}")
    finally:
        try:
            site.stop()  # noqa: F821 - may not exist when the terminal failed
        except Exception:  # noqa: BLE001
            pass
        term.stop()
        if a.keep or broken:
            log(f"site kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)

    mode = "quick (tiny sizes, goals not enforced)" if a.quick else "full"
    print(f"\nkvxagent performance, {mode}, {time.strftime('%Y-%m-%d %H:%M %Z')}, "
          f"{os.cpu_count()} CPUs\n")
    hdr = ("scenario", "measured", "floor", "ratio", "goal", "result")
    lines = []
    for name, value, unit, floor, ratio, goal, ok in rows:
        fmtv = lambda v: "-" if v is None else (f"{v:.0f}" if unit == "" else f"{v:.3g} {unit}")
        lines.append((name, fmtv(value), fmtv(floor), "-" if ratio is None else f"{ratio:.2f}",
                      goal, "pass" if ok else "FAIL"))
    widths = [max(len(str(x[i])) for x in [hdr] + lines) for i in range(len(hdr))]
    sep = "|" + "|".join("-" * (w + 2) for w in widths) + "|"
    print("| " + " | ".join(h.ljust(w) for h, w in zip(hdr, widths)) + " |")
    print(sep)
    for ln in lines:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(ln, widths)) + " |")
    if broken:
        print(f"\nbroken driver: {broken[0]}")
        return 1
    if not a.quick and not all(r[6] for r in rows):
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
