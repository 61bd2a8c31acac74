"""A verified download of 1 GiB from a real web server on loopback.

Starts Debian's nginx (package nginx-light) with a generated configuration on a
free loopback port, serving a 1 GiB file from a scratch folder, and times, in
interleaved rounds (medians after one warm-up round, os.sync() before each run):

- hashing alone: hashlib.file_digest over the served file (in the page cache);
- the server's bytes alone: urlopen(...).readinto into one buffer, kept nowhere;
- writing alone: the bytes of the file written to a new file and flushed to the
  disk (os.fsync), as a durable placement must;
- the plain loop a user would write: urllib + hashlib, hashing while writing a
  file, checking the digest, renaming (no flush to the disk);
- tavro: weights._place over urlopen, as the download makes it (hashing beside
  the writing, the file flushed before its rename and the folder after it);
- tavro without the flushes: the same in a child process whose flushes are
  no-ops (bench_place's shim), to compare like with like with the loop.

Prints the time ratios tavro / max(hashing alone, server's bytes alone) (goal
<= 1.3) and plain loop / tavro (goal >= 1.5), with the load average.
Skips with a message when nginx is not installed.

    python bench/bench_download.py [--size-mib 1024] [--rounds 3]
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.request
from pathlib import Path
from typing import Iterator

import _bench
import bench_place

import tavro.weights as w

BLOCK = 1 << 20

CONFIG = """
daemon off;
master_process off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    default_type application/octet-stream;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {prefix}/www;
    }}
}}
"""


def find_nginx() -> str | None:
    return shutil.which("nginx") or next(
        (p for p in ("/usr/sbin/nginx", "/sbin/nginx") if os.access(p, os.X_OK)), None)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def nginx(binary: str, prefix: Path) -> Iterator[int]:
    """Runs nginx serving prefix/www on a free loopback port; yields the port."""
    port = free_port()
    conf = prefix / "nginx.conf"
    conf.write_text(CONFIG.format(prefix=prefix, port=port))
    proc = subprocess.Popen([binary, "-p", str(prefix), "-e", str(prefix / "error.log"), "-c", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while True:
            if proc.poll() is not None:
                raise RuntimeError(f"nginx ended at start: {proc.stderr.read().decode(errors='replace')}")
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
                break
            if time.monotonic() > deadline:
                raise RuntimeError("nginx did not listen within 10 s")
            time.sleep(0.05)
        yield port
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def hash_alone(src: Path, sha: str) -> None:
    with open(src, "rb") as f:
        assert hashlib.file_digest(f, "sha256").hexdigest() == sha


def bytes_alone(url: str, size: int) -> None:
    buf = memoryview(bytearray(BLOCK))
    got = 0
    with urllib.request.urlopen(url, timeout=60) as r:
        while n := r.readinto(buf):
            got += n
    assert got == size


def write_alone(src: Path, out: Path) -> None:
    with open(src, "rb") as fin, open(out, "wb") as fout:
        while block := fin.read(BLOCK):
            fout.write(block)
        fout.flush()
        os.fsync(fout.fileno())


def plain_loop(url: str, out: Path, sha: str) -> None:
    tmp = out.with_name(out.name + ".part")
    h = hashlib.sha256()
    with urllib.request.urlopen(url, timeout=60) as r, open(tmp, "wb") as f:
        while block := r.read(BLOCK):
            h.update(block)
            f.write(block)
    if h.hexdigest() != sha:
        raise RuntimeError("digest mismatch")
    os.replace(tmp, out)


def tavro(url: str, out: Path, sha: str, size: int) -> None:
    w._place(lambda: urllib.request.urlopen(url, timeout=60), out, sha, size, None)


# tavro in a child process whose flushes are no-ops; prints the seconds of _place.
UNFLUSHED_CHILD = """
import sys, time, urllib.request
import tavro.weights as w
url, out, sha, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
start = time.perf_counter()
w._place(lambda: urllib.request.urlopen(url, timeout=60), out, sha, size, None)
print(time.perf_counter() - start)
"""


def tavro_unflushed(shim: Path, url: str, out: Path, sha: str, size: int) -> float:
    env = dict(os.environ, LD_PRELOAD=f"{shim} {os.environ.get('LD_PRELOAD', '')}".strip())
    done = subprocess.run([sys.executable, "-c", UNFLUSHED_CHILD, url, str(out), sha, str(size)],
                          env=env, capture_output=True, text=True, check=True)
    return float(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    binary = find_nginx()
    if binary is None:
        print("bench_download: skipped, nginx is not installed (Debian package nginx-light)")
        return
    size = args.size_mib * _bench.MiB
    with _bench.scratch() as folder:
        (folder / "www").mkdir()
        src = folder / "www" / "model.bin"
        _bench.make_file(src, size)
        sha = _bench.file_sha256(src)
        out = folder / "out"
        out.mkdir()
        dest = out / "model.bin"
        with nginx(binary, folder) as port:
            url = f"http://127.0.0.1:{port}/model.bin"
            runs = {
                "hashing alone": lambda: hash_alone(src, sha),
                "server's bytes alone": lambda: bytes_alone(url, size),
                "writing alone (flushed)": lambda: write_alone(src, dest),
                "plain urllib+hashlib loop": lambda: plain_loop(url, dest, sha),
                "tavro _place over urlopen": lambda: tavro(url, dest, sha, size),
            }
            shim = bench_place.build_shim(folder)
            if shim is not None:  # timed inside the child, like the others
                runs["tavro without the flushes"] = lambda: tavro_unflushed(shim, url, dest, sha, size)
            times: dict[str, list[float]] = {k: [] for k in runs}
            for i in range(args.rounds + 1):
                for key, run in runs.items():
                    shutil.rmtree(out)
                    out.mkdir()
                    os.sync()
                    start = time.perf_counter()
                    inner = run()
                    took = inner if isinstance(inner, float) else time.perf_counter() - start
                    if i:  # the first round warms the caches
                        times[key].append(took)
        m = {k: statistics.median(v) for k, v in times.items()}
        print(f"download of {args.size_mib} MiB from nginx on loopback, medians of {args.rounds} "
              f"interleaved rounds, load {os.getloadavg()}")
        for key, t in m.items():
            print(f"  {key:28s} {t:7.3f} s")
        limit = max(m["hashing alone"], m["server's bytes alone"])
        ours = m["tavro _place over urlopen"]
        print(f"time ratio tavro / max(hashing alone, server's bytes alone) = {ours / limit:.2f}  (goal <= 1.3)")
        print(f"time ratio plain loop / tavro = {m['plain urllib+hashlib loop'] / ours:.2f}  (goal >= 1.5)")
        print(f"(tavro / max(hashing, bytes, writing flushed) = "
              f"{ours / max(limit, m['writing alone (flushed)']):.2f})")
        if "tavro without the flushes" in m:
            bare = m["tavro without the flushes"]
            print(f"(without its flushes, like the loop: tavro / max(hashing, bytes) = {bare / limit:.2f}, "
                  f"plain loop / tavro = {m['plain urllib+hashlib loop'] / bare:.2f})")


if __name__ == "__main__":
    main()
