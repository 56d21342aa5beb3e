#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Benchmark of tessel against the floors that bound it.

Builds two images once and keeps them in the work directory: an ext4 file
system populated from real files under /usr (binaries, libraries, text, with
free space left, so that many blocks are zero) and an incompressible one of
random bytes. Packs each with tessel-pack at 4 KiB, 64 KiB, 1 MiB and 16 MiB
blocks, then times, side by side and interleaved:

  tessel            stdin and stdout on regular files, into a fresh output
                    file and over an output file already in the page cache
  tessel, 1 cpu     the same, pinned to one CPU (as taskset -c does)
  tessel, 2 cpus    the same on the first two CPUs
  inflate floors    every block inflated from memory, nothing written: with
                    zlib's uncompress (the zlib floor) and with tessel's own
                    exact inflater (one reused stream per thread, the
                    Adler-32 by libdeflate: the exact floor), each on one
                    core (pinned like tessel above) and on every core; and
                    with libdeflate's decompressor on one core, for
                    reference only (it accepts data zlib rejects)
  I/O floor         reading the stream and writing an image of that size
  qemu-img          the peer a user would pick instead: the image converted
                    once to a compressed qcow2 whose clusters are the block
                    size (2 MiB, its largest, for larger blocks), then
                    converted back to raw, into a fresh output file and over
                    an existing one, on every CPU, on one and on two
  baseline          (--baseline) another tessel binary, all CPUs and one

Each figure is the median of several runs (wall, with user and system time of
that run, MB/s of image output, peak resident memory of the child). Every
rebuilt image is compared with its original byte for byte, and the allocated
size of a fresh output file is checked against its apparent size less the
zero blocks that need no disk. The targets are reported as PASS or FAIL; they
never change the exit status, which is non-zero only when a run fails or a
rebuilt image differs.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

PROFILES = {
    "full": {"ext4_mib": 1024, "random_mib": 256, "runs": 5},
    "quick": {"ext4_mib": 96, "random_mib": 16, "runs": 3},
}

BLOCK_SIZES = {"4K": 4096, "64K": 65536, "1M": 1 << 20, "16M": 16 << 20}

# Where the ext4 image's files come from, and each tree's share of the
# file data, so that the image mixes machine code, libraries and text.
SOURCES = [("/usr/lib", 0.45), ("/usr/bin", 0.20), ("/usr/share", 0.25),
           ("/usr/include", 0.10)]
FILL = 0.68            # share of the ext4 image given to file data
LARGEST_FILE = 32 << 20
MIB = 1 << 20


def log(msg):
    print(msg, flush=True)


class BenchError(Exception):
    pass


# ---- images and streams -------------------------------------------------

def copy_tree_share(src, dst, budget, max_files):
    """Copies regular files from src into dst in sorted walk order until
    budget bytes or max_files files are reached. Returns (bytes, files)."""
    total = files = 0
    for root, dirs, names in os.walk(src):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(root, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            if st.st_size == 0 or st.st_size > LARGEST_FILE:
                continue
            if total + st.st_size > budget or files >= max_files:
                return total, files
            rel = os.path.relpath(path, src)
            target = os.path.join(dst, rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            try:
                shutil.copyfile(path, target)
            except OSError:
                continue
            total += st.st_size
            files += 1
    return total, files


def build_ext4(path, mib, work):
    staging = path + ".staging"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    budget = int(mib * MIB * FILL)
    # mke2fs gives one inode per 16 KiB; leave plenty of them free.
    max_files = (mib * MIB // 16384) * 6 // 10
    total = files = 0
    for src, share in SOURCES:
        if not os.path.isdir(src):
            continue
        name = src.strip("/").replace("/", "-")
        got, n = copy_tree_share(src, os.path.join(staging, name),
                                 int(budget * share), int(max_files * share))
        total += got
        files += n
    log(f"  staged {files} files, {total / MIB:.0f} MiB from /usr")
    tmp = path + ".tmp"
    if os.path.exists(tmp):
        os.unlink(tmp)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096",
                    "-L", "tessel-bench", "-d", staging, tmp, f"{mib}M"],
                   check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(staging, ignore_errors=True)
    os.rename(tmp, path)


def build_random(path, mib):
    rng = random.Random(20240101)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        for _ in range(mib):
            f.write(rng.randbytes(MIB))
    os.rename(tmp, path)


def count_zero_blocks(path, bs):
    zero = bytes(bs)
    count = 0
    with open(path, "rb", buffering=0) as f:
        while True:
            chunk = f.read(bs)
            if not chunk:
                break
            if chunk == zero[:len(chunk)]:
                count += 1
    return count


def image_id(path):
    st = os.stat(path)
    return f"{st.st_size}:{st.st_mtime_ns}"


class Cache:
    """A small record of what the work directory holds, so that reruns skip
    building images, counting their zero blocks and packing streams."""

    def __init__(self, work):
        self.path = os.path.join(work, "cache.json")
        try:
            with open(self.path) as f:
                self.data = json.load(f)
        except (OSError, ValueError):
            self.data = {}

    def get(self, key):
        return self.data.get(key)

    def put(self, key, value):
        self.data[key] = value
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.data, f, indent=1, sort_keys=True)
        os.rename(tmp, self.path)


def prepare_images(args, work, cache):
    images = []
    for kind in args.images:
        mib = args.ext4_mib if kind == "ext4" else args.random_mib
        path = os.path.join(work, f"{kind}-{mib}M.img")
        if args.rebuild or not os.path.exists(path):
            log(f"building {os.path.basename(path)}")
            if kind == "ext4":
                build_ext4(path, mib, work)
            else:
                build_random(path, mib)
        images.append({"kind": kind, "mib": mib, "path": path,
                       "name": f"{kind} {mib} MiB", "size": os.path.getsize(path)})
    return images


def packer_output_id(packer, work):
    """Identifies what the packer makes by the digest of its stream for a
    small fixed sample (text, random bytes, zeros), so that streams are
    repacked when its output changes, not whenever it is rebuilt."""
    rng = random.Random(7)
    text = b"".join(b"line %d of the sample, with some words in it\n" % i
                    for i in range(12000))
    sample = text[:512 * 1024] + rng.randbytes(256 * 1024) + bytes(256 * 1024)
    path = os.path.join(work, "probe.img")
    with open(path, "wb") as f:
        f.write(sample)
    digest = hashlib.sha256()
    for label in ("4K", "64K"):
        p = subprocess.run([packer, "-b", label, path], capture_output=True)
        if p.returncode != 0:
            raise BenchError(f"tessel-pack failed on a sample: {p.stderr.decode(errors='replace')}")
        digest.update(p.stdout)
    os.unlink(path)
    return digest.hexdigest()


def prepare_streams(args, work, cache, images, packer):
    packer_id = packer_output_id(packer, work)
    jobs = []
    for image in images:
        image["zero"] = {}
        image["streams"] = {}
        for label in args.block_sizes:
            bs = BLOCK_SIZES[label]
            key = f"zero:{image['path']}:{bs}"
            entry = cache.get(key)
            if not entry or entry["image"] != image_id(image["path"]):
                entry = {"image": image_id(image["path"]),
                         "count": count_zero_blocks(image["path"], bs)}
                cache.put(key, entry)
            image["zero"][label] = entry["count"]
            stream = os.path.join(work, f"{os.path.basename(image['path'])[:-4]}-{label}.zb")
            image["streams"][label] = stream
            skey = f"stream:{stream}"
            want = {"image": image_id(image["path"]), "packer": packer_id}
            have = cache.get(skey)
            if args.rebuild or not os.path.exists(stream) or not have \
                    or have.get("image") != want["image"] \
                    or have.get("packer") != want["packer"] \
                    or have.get("stream") != image_id(stream):
                jobs.append((skey, stream, want, image["path"], label))
    running = []
    for skey, stream, want, img, label in jobs:
        log(f"packing {os.path.basename(stream)}")
        out = open(stream + ".tmp", "wb")
        p = subprocess.Popen([packer, "-b", label, img], stdout=out)
        running.append((p, out, skey, stream, want))
    for p, out, skey, stream, want in running:
        p.wait()
        out.close()
        if p.returncode != 0:
            raise BenchError(f"tessel-pack failed for {stream} (status {p.returncode})")
        os.rename(stream + ".tmp", stream)
        want["stream"] = image_id(stream)
        cache.put(skey, want)


# ---- running and timing -------------------------------------------------

MARKS = re.compile(rb"(?:\r[0-9a-f]{4,})*\n")


def parse_fields(text, prefix=None):
    fields = {}
    for line in text.splitlines():
        words = line.split()
        if prefix is not None:
            if not words or words[0] != prefix:
                continue
            words = words[1:]
        elif words and words[0] == "run:":
            continue
        fields.update(w.split("=", 1) for w in words if "=" in w)
    return fields


def spawn(tools, argv, stdin_path, stdout_path, mode, stderr_path, cpu=None):
    """cpu: None (every CPU), or the CPUs to pin to ("8" or "8,9")."""
    """Runs argv with its standard streams on files, through bench-run, and
    returns its times, peak memory and exit status. mode "fresh" creates the
    output anew, "overwrite" opens the existing file as it is, without
    truncating it."""
    cmd = [tools["run"]]
    if cpu is not None:
        cmd += ["-c", str(cpu)]
    if stdout_path is None:
        pass
    elif mode == "fresh":
        try:
            os.unlink(stdout_path)
        except FileNotFoundError:
            pass
    else:
        cmd.append("-w")
    if stdin_path is not None:
        cmd += ["-i", stdin_path]
    if stdout_path is not None:
        cmd += ["-o", stdout_path]
    cmd += ["-e", stderr_path] + argv
    os.sync()
    p = subprocess.run(cmd, capture_output=True, text=True)
    f = parse_fields(p.stdout, "run:")
    if p.returncode != 0 or "wall" not in f:
        raise BenchError(f"{' '.join(cmd)}: {p.stderr.strip()}")
    return {"wall": float(f["wall"]), "user": float(f["user"]), "sys": float(f["sys"]),
            "rss": int(f["maxrss"]) * 1024, "status": int(f["status"])}


def run_floor(tools, argv, cpu=None):
    cmd = [tools["run"]] + (["-c", str(cpu)] if cpu is not None else []) + argv
    os.sync()
    p = subprocess.run(cmd, capture_output=True, text=True)
    run = parse_fields(p.stdout, "run:")
    fields = parse_fields(p.stdout)
    if p.returncode != 0 or run.get("status") != "0" or "wall" not in fields:
        raise BenchError(f"{' '.join(argv)} failed: {p.stderr.strip()} {p.stdout.strip()}")
    return {"wall": float(fields["wall"]), "user": float(fields["user"]),
            "sys": float(fields["sys"]), "rss": None, "status": 0,
            "threads": int(fields["threads"])}


def data_bytes(path):
    """Bytes of the file that lie in data extents (SEEK_DATA to SEEK_HOLE),
    which is what du counts less the file system's own extent-tree blocks."""
    total = 0
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        pos = 0
        while pos < size:
            try:
                start = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(fd, start, os.SEEK_HOLE)
            total += end - start
            pos = end
    finally:
        os.close(fd)
    return total


def cmp_files(a, b):
    p = subprocess.run(["cmp", a, b], capture_output=True, text=True)
    return p.returncode == 0, (p.stdout + p.stderr).strip()


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return float(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def median_run(runs):
    ordered = sorted(runs, key=lambda r: r["wall"])
    mid = ordered[(len(ordered) - 1) // 2]
    result = dict(mid)
    result["min"] = ordered[0]["wall"]
    result["max"] = ordered[-1]["wall"]
    result["wall"] = statistics.median(r["wall"] for r in runs)
    rss = [r["rss"] for r in runs if r["rss"] is not None]
    result["rss"] = max(rss) if rss else None
    result["n"] = len(runs)
    return result


# qcow2 clusters are 512 bytes to 2 MiB: larger blocks are matched by its
# largest cluster.
MAX_CLUSTER = 2 << 20


def cluster_size(label):
    return min(BLOCK_SIZES[label], MAX_CLUSTER)


def prepare_peer(args, work, cache, images):
    """Each image as a compressed qcow2 whose clusters are the block size
    (at most 2 MiB), made once with qemu-img for each block size (none when
    qemu-img is missing or the peer is off)."""
    if not args.peer or not tools_qemu():
        return
    for image in images:
        image["qcow2"] = {}
        for label in args.block_sizes:
            cluster = cluster_size(label)
            qcow = f"{image['path'][:-4]}-c{cluster // 1024}K.qcow2"
            key = f"qcow2:{qcow}"
            have = cache.get(key)
            if args.rebuild or not os.path.exists(qcow) or not have \
                    or have.get("image") != image_id(image["path"]) \
                    or have.get("qcow2") != image_id(qcow):
                log(f"converting {os.path.basename(image['path'])} to qcow2 with "
                    f"{cluster // 1024} KiB clusters for the peer")
                subprocess.run(["qemu-img", "convert", "-c", "-O", "qcow2", "-o",
                                f"cluster_size={cluster}", image["path"], qcow + ".tmp"],
                               check=True)
                os.rename(qcow + ".tmp", qcow)
                cache.put(key, {"image": image_id(image["path"]), "qcow2": image_id(qcow)})
            image["qcow2"][label] = qcow


def tools_qemu():
    return shutil.which("qemu-img")


def peer_pins(args, cpu, cores):
    """The CPU sets tessel and the peer are both timed on: (key suffix, the
    CPUs to pin to or None for all of them, how many)."""
    pins = [("", None, cores), (" 1cpu", str(cpu), 1)]
    if args.two_cpus:
        pins.append((" 2cpu", args.two_cpus, 2))
    return pins


def measure(args, tools, image, label, outdir, cpu, cores):
    bs = BLOCK_SIZES[label]
    stream = image["streams"][label]
    size = image["size"]
    blocks = (size + bs - 1) // bs
    out_size = blocks * bs
    errpath = os.path.join(outdir, "stderr.txt")

    # Each kind: (key, title, how to run it once, output file or None)
    kinds = []
    for mode in args.modes:
        out = os.path.join(outdir, f"tessel-{mode}.img")
        kinds.append((f"tessel {mode}", f"tessel, {mode} output",
                      ("spawn", [tools["tessel"]], mode, out, None), out))
    for mode in args.modes:
        out = os.path.join(outdir, f"tessel-1cpu-{mode}.img")
        kinds.append((f"tessel 1cpu {mode}", f"tessel on 1 cpu, {mode} output",
                      ("spawn", [tools["tessel"]], mode, out, str(cpu)), out))
    if args.two_cpus:
        for mode in args.modes:
            out = os.path.join(outdir, f"tessel-2cpu-{mode}.img")
            kinds.append((f"tessel 2cpu {mode}", f"tessel on 2 cpus, {mode} output",
                          ("spawn", [tools["tessel"]], mode, out, args.two_cpus), out))
    if args.baseline:
        for mode in args.modes:
            out = os.path.join(outdir, f"base-{mode}.img")
            kinds.append((f"base {mode}", f"baseline, {mode} output",
                          ("spawn", [args.baseline], mode, out, None), out))
            out = os.path.join(outdir, f"base-1cpu-{mode}.img")
            kinds.append((f"base 1cpu {mode}", f"baseline on 1 cpu, {mode} output",
                          ("spawn", [args.baseline], mode, out, str(cpu)), out))
    if image.get("qcow2"):
        # The peer on the same CPUs as each tessel row, with as many
        # coroutines as CPUs: fresh creates the raw output anew (qemu-img
        # leaves zero clusters as holes), overwrite (-n) writes into the
        # existing file of the image's size.
        qcow = image["qcow2"][label]
        for suffix, pin, n in peer_pins(args, cpu, cores):
            for mode in args.modes:
                out = os.path.join(outdir, f"qemu{suffix.strip()}-{mode}.img")
                argv = ["qemu-img", "convert"] + (["-n"] if mode == "overwrite" else []) + \
                    ["-O", "raw", "-m", str(n), "-W", qcow, out]
                where = f" on {n} cpu{'s' if n > 1 else ''}" if suffix else ""
                kinds.append((f"qemu{suffix} {mode}", f"qemu-img{where}, {mode} output (peer)",
                              ("peer", argv, mode, out, pin), out))
    kinds.append(("inflate 1", "zlib floor, 1 core",
                  ("floor", [tools["inflate"], "-j", "1", stream], cpu), None))
    kinds.append(("inflate all", f"zlib floor, {cores} cores",
                  ("floor", [tools["inflate"], "-j", str(cores), stream], None), None))
    kinds.append(("exact 1", "exact floor, 1 core",
                  ("floor", [tools["inflate"], "-j", "1", "-m", "exact", stream], cpu), None))
    kinds.append(("exact all", f"exact floor, {cores} cores",
                  ("floor", [tools["inflate"], "-j", str(cores), "-m", "exact", stream], None),
                  None))
    kinds.append(("libdeflate 1", "libdeflate, 1 core (reference)",
                  ("floor", [tools["inflate"], "-j", "1", "-m", "libdeflate", stream], cpu),
                  None))
    for mode in args.modes:
        out = os.path.join(outdir, f"io-{mode}.img")
        kinds.append((f"io {mode}", f"I/O floor, {mode} output",
                      ("spawn", [tools["iofloor"], str(out_size)], mode, out, None), None))

    def once(how):
        if how[0] == "floor":
            return run_floor(tools, how[1], how[2])
        kind, argv, mode, out, pin = how
        if kind == "peer":
            # qemu-img opens the output itself: a fresh one is created anew,
            # an overwritten one must exist with the image's size.
            if mode == "fresh":
                try:
                    os.unlink(out)
                except FileNotFoundError:
                    pass
            else:
                with open(out, "ab") as f:
                    if os.fstat(f.fileno()).st_size != size:
                        f.truncate(size)
            r = spawn(tools, argv, None, None, mode, errpath, pin)
        else:
            r = spawn(tools, argv, stream, out, mode, errpath, pin)
        if r["status"] != 0:
            with open(errpath, "rb") as f:
                tail = f.read()[-300:]
            raise BenchError(f"{' '.join(argv)} exited with {r['status']}: {tail!r}")
        if tools["tessel"] in argv or args.baseline in argv:
            with open(errpath, "rb") as f:
                text = f.read()
            if not MARKS.fullmatch(text):
                tail = text.replace(b"\r", b" ")[-300:]
                raise BenchError(f"tessel wrote messages: {tail!r}")
        return r

    # One untimed round warms the page cache (stream, overwrite targets).
    with open(stream, "rb") as f:
        while f.read(16 * MIB):
            pass
    for _, _, how, _ in kinds:
        once(how)
    runs = {key: [] for key, _, _, _ in kinds}
    for rep in range(args.runs):
        order = kinds[rep % len(kinds):] + kinds[:rep % len(kinds)]
        for key, _, how, _ in order:
            runs[key].append(once(how))

    result = {"image": image["name"], "kind": image["kind"], "label": label,
              "bs": bs, "blocks": blocks, "out_size": out_size,
              "stream_size": os.path.getsize(stream),
              "zero_blocks": image["zero"][label], "cores": cores, "rows": [], "checks": []}
    for key, title, how, out in kinds:
        m = median_run(runs[key])
        m["key"] = key
        m["title"] = title
        m["mbps"] = out_size / m["wall"] / 1e6
        result["rows"].append(m)

    # The last timed run of each tessel kind left its output in place.
    ok_all = True
    for key, title, how, out in kinds:
        if out is None:
            continue
        ok, why = cmp_files(image["path"], out)
        same_size = os.path.getsize(out) == size
        ok = ok and same_size
        ok_all = ok_all and ok
        result["checks"].append({"what": f"cmp {key}", "ok": ok,
                                 "detail": why if not ok else "identical"})
        if key.endswith("fresh") and not key.startswith("qemu"):
            st = os.stat(out)
            allocated = st.st_blocks * 512
            data = data_bytes(out)
            limit = st.st_size - image["zero"][label] * bs
            result["checks"].append({
                "what": f"sparse {key}", "ok": data <= limit, "sparse": True,
                "allocated": allocated, "data": data, "apparent": st.st_size,
                "limit": limit,
                "detail": f"data extents {data / MIB:.2f} MiB (du {allocated / MIB:.2f} MiB), "
                          f"apparent {st.st_size / MIB:.2f} MiB less zero blocks "
                          f"{image['zero'][label] * bs / MIB:.2f} MiB = {limit / MIB:.2f} MiB"})
    for _, _, how, out in kinds:
        if how[0] in ("spawn", "peer") and not args.keep:
            try:
                os.unlink(how[3] or out)
            except (FileNotFoundError, TypeError):
                pass
    if not ok_all:
        result["failed"] = True
    return result


# ---- report -------------------------------------------------------------

def fmt_mib(n):
    return "-" if n is None else f"{n / MIB:.1f}"


def print_result(r):
    log("")
    log(f"{r['image']}, {r['label']} blocks: {r['blocks']} blocks, "
        f"{r['zero_blocks']} zero ({100 * r['zero_blocks'] / r['blocks']:.1f} %), "
        f"stream {r['stream_size'] / MIB:.1f} MiB")
    log(f"  {'':34} {'wall s':>8} {'(min-max)':>15} {'user s':>8} {'sys s':>7} "
        f"{'MB/s':>7} {'peak MiB':>9}")
    for m in r["rows"]:
        log(f"  {m['title']:34} {m['wall']:8.3f} {m['min']:7.3f}-{m['max']:<7.3f} "
            f"{m['user']:8.3f} {m['sys']:7.3f} {m['mbps']:7.0f} {fmt_mib(m['rss']):>9}")
    one = row(r, "inflate 1")
    if one and one["user"] + one["sys"] > 0:
        share = one["wall"] / (one["user"] + one["sys"])
        log(f"  1-core floor wall / CPU time {share:.2f} (1.00 when nothing else runs on its CPU)")
    peer = peer_rows(r)
    if peer:
        log(f"  {'tessel / qemu-img':34} {'tessel s':>8} {'qemu s':>8} {'ratio':>7} "
            f"{'peak MiB':>9} {'qemu MiB':>9}")
        for p in peer:
            log(f"  {p['what']:34} {p['tessel']['wall']:8.3f} {p['qemu']['wall']:8.3f} "
                f"{p['ratio']:7.3f} {fmt_mib(p['tessel']['rss']):>9} {fmt_mib(p['qemu']['rss']):>9}")
    for c in r["checks"]:
        log(f"  {'ok  ' if c['ok'] else 'BAD '} {c['what']}: {c['detail']}")


def peer_rows(r):
    """tessel beside qemu-img on the same CPUs and output mode."""
    out = []
    for m in r["rows"]:
        if not m["key"].startswith("qemu"):
            continue
        t = row(r, "tessel" + m["key"][4:])
        if t is None:
            continue
        cpus = m["key"][5:].rsplit(" ", 1)
        n = int(cpus[0][:-3]) if len(cpus) == 2 else r["cores"]
        what = f"{n} cpu{'s' if n > 1 else ''}, {cpus[-1]}"
        out.append({"key": m["key"][4:].strip(), "what": what, "tessel": t, "qemu": m,
                    "ratio": t["wall"] / m["wall"]})
    return out


def row(r, key):
    for m in r["rows"]:
        if m["key"] == key:
            return m
    return None


def targets(args, results, cores):
    """Every target, as ratios of figures of this run."""
    lines = []
    by = {(r["kind"], r["label"]): r for r in results}

    def peak(r, prefix="tessel"):
        return max(m["rss"] for m in r["rows"] if m["key"].startswith(prefix + " ")
                   or m["key"] == prefix)

    for mode in args.modes:
        # One CPU against the zlib floor (one core inflating every record
        # with uncompress, no I/O).
        for label, limit in (("4K", 0.80), ("64K", 0.80), ("1M", 0.80)):
            r = by.get(("ext4", label))
            if not r:
                continue
            t = row(r, f"tessel 1cpu {mode}")
            one = row(r, "inflate 1")
            ratio = t["wall"] / one["wall"]
            cpu_ratio = (t["user"] + t["sys"]) / max(one["user"] + one["sys"], 1e-9)
            lines.append((ratio <= limit,
                          f"{label} {mode}, 1 cpu: tessel {t['wall']:.3f} s / zlib floor "
                          f"{one['wall']:.3f} = {ratio:.3f} (<= {limit:.2f}; "
                          f"CPU time ratio {cpu_ratio:.2f})"))
        # Two CPUs against the same floor.
        for label in ("4K", "64K", "1M"):
            r = by.get(("ext4", label))
            t2 = row(r, f"tessel 2cpu {mode}") if r else None
            if not t2:
                continue
            one = row(r, "inflate 1")
            ratio = t2["wall"] / one["wall"]
            lines.append((ratio <= 0.45,
                          f"{label} {mode}, 2 cpus: tessel {t2['wall']:.3f} s / zlib floor "
                          f"{one['wall']:.3f} = {ratio:.3f} (<= 0.45)"))
        # Every CPU against the larger of the I/O floor and the all-core
        # exact floor.
        for label in ("4K", "64K", "1M"):
            r = by.get(("ext4", label))
            if not r:
                continue
            t = row(r, f"tessel {mode}")
            io = row(r, f"io {mode}")
            allc = row(r, "exact all")
            floor = max(io["wall"], allc["wall"])
            ratio = t["wall"] / floor
            lines.append((ratio <= 1.15,
                          f"{label} {mode}: tessel {t['wall']:.3f} s / max(I/O floor {io['wall']:.3f}, "
                          f"{cores}-core exact floor {allc['wall']:.3f}) = {ratio:.3f} (<= 1.15)"))
        # Never slower on every CPU than on one.
        for r in results:
            t = row(r, f"tessel {mode}")
            t1 = row(r, f"tessel 1cpu {mode}")
            ratio = t["wall"] / t1["wall"]
            lines.append((ratio <= 1.1, f"{r['kind']} {r['label']} {mode}: tessel on {cores} cpus "
                                        f"{t['wall']:.3f} s / on 1 cpu {t1['wall']:.3f} = "
                                        f"{ratio:.3f} (<= 1.1)"))
        # 16 MiB blocks: the blocks themselves are inflated on many CPUs.
        r = by.get(("ext4", "16M"))
        if r and cores >= 8:
            t = row(r, f"tessel {mode}")
            t1 = row(r, f"tessel 1cpu {mode}")
            sp = t1["wall"] / t["wall"]
            lines.append((sp >= 4.0, f"16M {mode}: tessel on 1 cpu {t1['wall']:.3f} s / on {cores} "
                                     f"cpus {t['wall']:.3f} = {sp:.2f} x faster (>= 4.0)"))
        # The peer, on the same CPUs and output mode: clearly ahead where
        # the ext4 image's zero blocks favour it (64 KiB and 1 MiB, one and
        # two CPUs, overwriting), level with it on random data at 16 MiB
        # blocks on two CPUs, ahead everywhere else.
        for r in results:
            for p in peer_rows(r):
                if not p["key"].endswith(mode):
                    continue
                cpus = p["key"][:-len(mode)].strip()
                if r["kind"] == "ext4" and r["label"] in ("64K", "1M") \
                        and cpus in ("1cpu", "2cpu") and mode == "overwrite":
                    ok, limit = p["ratio"] <= 0.85, "<= 0.85"
                elif r["kind"] == "random" and r["label"] == "16M" and cpus == "2cpu":
                    ok, limit = p["ratio"] <= 1.00, "<= 1.00"
                else:
                    ok, limit = p["ratio"] < 1.0, "< 1"
                lines.append((ok, f"{r['kind']} {r['label']} {p['what']}: tessel "
                                  f"{p['tessel']['wall']:.3f} s / qemu-img {p['qemu']['wall']:.3f} = "
                                  f"{p['ratio']:.3f} ({limit}); peak memory "
                                  f"{fmt_mib(p['tessel']['rss'])} / {fmt_mib(p['qemu']['rss'])} MiB"))
        # Against another build of tessel: never slower on every CPU, and
        # one CPU held (5 % for noise).
        if args.baseline:
            for r in results:
                # Random data on one CPU is what the reuse of results must
                # not slow down: held exactly there.
                one = 1.00 if r["kind"] == "random" else 1.05
                for key, limit in ((f"tessel {mode}", 1.00), (f"tessel 1cpu {mode}", one)):
                    t = row(r, key)
                    b = row(r, key.replace("tessel", "base"))
                    ratio = t["wall"] / b["wall"]
                    lines.append((ratio <= limit,
                                  f"{r['kind']} {r['label']} {key}: {t['wall']:.3f} s / baseline "
                                  f"{b['wall']:.3f} = {ratio:.3f} (<= {limit:.2f})"))
    # Memory: 16 MiB blocks on every CPU within 110 MiB (on 3 CPUs, so
    # that the figure compares), and nowhere above the baseline's (within
    # the grain of a run's peak, a quarter of a MiB of stacks and libraries
    # that varies between runs of the same binary).
    for r in results:
        if r["label"] == "16M" and cores <= 3:
            p = max(row(r, f"tessel {m}")["rss"] for m in args.modes)
            lines.append((p <= 110 * MIB, f"{r['kind']} 16M on {cores} cpus: tessel peak memory "
                                           f"{p / MIB:.1f} MiB (<= 110)"))
    if args.baseline:
        for r in results:
            p = peak(r)
            b = peak(r, "base")
            lines.append((p <= b + MIB // 4, f"{r['kind']} {r['label']}: tessel peak memory "
                                             f"{p / MIB:.1f} MiB / baseline {b / MIB:.1f} MiB = "
                                             f"{p / b:.3f} (<= 1.00, + 0.25 MiB)"))
    r = by.get(("ext4", "4K"))
    if r:
        for c in r["checks"]:
            if c.get("sparse"):
                lines.append((c["ok"], f"4K sparse, {c['what'][7:]}: data extents "
                                       f"{c['data'] / MIB:.2f} MiB (du {c['allocated'] / MIB:.2f}) <= "
                                       f"apparent less zero blocks {c['limit'] / MIB:.2f} MiB"))
    log("")
    log("Targets (informational)" + (" -- quick image, indicative only" if args.quick_note else ""))
    for ok, text in lines:
        log(f"  {'PASS' if ok else 'FAIL'}  {text}")
    met = sum(1 for ok, _ in lines if ok)
    log(f"  {met} of {len(lines)} targets met")
    return [{"ok": ok, "text": text} for ok, text in lines]


def markdown(args, results, cores, tlines, describe):
    """A compact table for the README: wall seconds (system seconds) of each
    figure, the median of the runs, and tessel's output rate."""
    modes = args.modes
    cols = [(f"tessel {m}", f"tessel {m}") for m in modes]
    cols += [(f"tessel 1cpu {m}", f"tessel 1 cpu {m}") for m in modes]
    cols += [("inflate 1", "zlib floor 1 core"), ("inflate all", f"zlib floor {cores} cores"),
             ("exact 1", "exact floor 1 core"), ("exact all", f"exact floor {cores} cores"),
             ("libdeflate 1", "libdeflate 1 core")]
    cols += [(f"io {m}", f"I/O floor {m}") for m in modes]
    cols += [(f"qemu {m}", f"qemu-img {m}") for m in modes]
    cols += [(f"tessel 2cpu {m}", f"tessel 2 cpus {m}") for m in modes]
    if args.baseline:
        cols += [(f"base {m}", f"baseline {m}") for m in modes]
        cols += [(f"base 1cpu {m}", f"baseline 1 cpu {m}") for m in modes]
    out = [f"Measured {describe}. Each cell: wall seconds (system seconds).", ""]
    head = ["image", "blocks"] + [title for _, title in cols] + \
        [f"tessel MB/s ({modes[0]})", "tessel peak MiB"]
    out.append("| " + " | ".join(head) + " |")
    out.append("|" + "---|" * len(head))
    for r in results:
        cells = [r["image"], r["label"]]
        for key, _ in cols:
            m = row(r, key)
            cells.append("-" if m is None else f"{m['wall']:.3f} ({m['sys']:.2f})")
        cells.append(f"{row(r, 'tessel ' + modes[0])['mbps']:.0f}")
        peak = max(m["rss"] for m in r["rows"] if m["key"].startswith("tessel"))
        cells.append(f"{peak / MIB:.1f}")
        out.append("| " + " | ".join(cells) + " |")
    out.append("")
    peers = [(r, peer_rows(r)) for r in results]
    if any(p for _, p in peers):
        out.append("tessel beside qemu-img on the same CPUs: wall seconds, tessel / qemu-img, "
                   "and the peak memory of each (MiB).")
        out.append("")
        out.append("| image | blocks | cpus, output | tessel | qemu-img | ratio | tessel MiB | qemu-img MiB |")
        out.append("|---|---|---|---|---|---|---|---|")
        for r, rows in peers:
            for p in rows:
                out.append(f"| {r['image']} | {r['label']} | {p['what']} | {p['tessel']['wall']:.3f} | "
                           f"{p['qemu']['wall']:.3f} | {p['ratio']:.3f} | "
                           f"{fmt_mib(p['tessel']['rss'])} | {fmt_mib(p['qemu']['rss'])} |")
        out.append("")
    for t in tlines:
        out.append(f"- {'PASS' if t['ok'] else 'FAIL'}: {t['text']}")
    return "\n".join(out)


# ---- main ---------------------------------------------------------------

def git_commit():
    """The last commit that touched tessel's sources, and whether the
    working tree differs from it there."""
    top = os.path.dirname(HERE)
    try:
        p = subprocess.run(["git", "-C", top, "log", "-1", "--format=%h", "--",
                            "tools/tessel"], capture_output=True, text=True)
        d = subprocess.run(["git", "-C", top, "status", "--porcelain", "--",
                            "tools/tessel"], capture_output=True, text=True)
    except OSError:
        return "unknown"
    commit = p.stdout.strip() or "unknown"
    return commit + (" + uncommitted changes" if d.stdout.strip() else "")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True, help="CMake build directory")
    ap.add_argument("--work",
                    help="where images and streams are kept between runs (default: "
                         "bench/work in the build directory)")
    ap.add_argument("--quick", action="store_true",
                    help="small images and fewer runs (about a minute on 2 cores)")
    ap.add_argument("--runs", type=int, help="timed runs per figure (median)")
    ap.add_argument("--modes", default="fresh,overwrite",
                    help="output modes: fresh, overwrite or both")
    ap.add_argument("--block-sizes", default="4K,64K,1M,16M",
                    help="block sizes to pack and time: 4K, 64K, 1M, 16M")
    ap.add_argument("--no-peer", dest="peer", action="store_false",
                    help="leave out qemu-img, the peer timed beside tessel")
    ap.add_argument("--baseline",
                    help="another tessel binary (for example main's) timed beside this one; "
                         "the targets then include holding its figures")
    ap.add_argument("--images", default="ext4,random", help="images: ext4, random")
    ap.add_argument("--ext4-mib", type=int, help="size of the ext4 image in MiB")
    ap.add_argument("--random-mib", type=int, help="size of the random image in MiB")
    ap.add_argument("--cpu", type=int,
                    help="the CPU for the single-core runs (default: the first one available)")
    ap.add_argument("--tessel-version",
                    help="what to call the tessel measured (default: the last commit of "
                         "tools/tessel, and whether the tree differs from it)")
    ap.add_argument("--rebuild", action="store_true", help="rebuild images and streams")
    ap.add_argument("--keep", action="store_true", help="keep the rebuilt images")
    ap.add_argument("--markdown", help="also write a markdown summary to this file")
    args = ap.parse_args()

    profile = PROFILES["quick" if args.quick else "full"]
    args.runs = args.runs or profile["runs"]
    args.ext4_mib = args.ext4_mib or profile["ext4_mib"]
    args.random_mib = args.random_mib or profile["random_mib"]
    args.modes = [m for m in args.modes.split(",") if m]
    args.block_sizes = [b for b in args.block_sizes.split(",") if b]
    args.images = [i for i in args.images.split(",") if i]
    args.quick_note = args.ext4_mib != PROFILES["full"]["ext4_mib"]
    for m in args.modes:
        if m not in ("fresh", "overwrite"):
            ap.error(f"unknown mode {m}")
    for b in args.block_sizes:
        if b not in BLOCK_SIZES:
            ap.error(f"unknown block size {b} (4K, 64K, 1M or 16M)")
    for i in args.images:
        if i not in ("ext4", "random"):
            ap.error(f"unknown image {i} (ext4 or random)")

    build = os.path.abspath(args.build)
    tools = {
        "tessel": os.path.join(build, "tools", "tessel", "tessel"),
        "pack": os.path.join(build, "tools", "tessel", "tessel-pack"),
        "inflate": os.path.join(build, "bench", "bench-inflate"),
        "iofloor": os.path.join(build, "bench", "bench-iofloor"),
        "run": os.path.join(build, "bench", "bench-run"),
    }
    for name, path in tools.items():
        if not os.access(path, os.X_OK):
            sys.exit(f"bench: {path} is missing; build it first "
                     f"(cmake --build {args.build} --target tessel tessel-pack "
                     f"bench-inflate bench-iofloor bench-run)")

    work = os.path.abspath(args.work or os.path.join(build, "bench", "work"))
    os.makedirs(work, exist_ok=True)
    outdir = os.path.join(work, "out")
    os.makedirs(outdir, exist_ok=True)
    cache = Cache(work)
    affinity = sorted(os.sched_getaffinity(0))
    cores = len(affinity)
    cpu = affinity[0] if args.cpu is None else args.cpu
    if cpu not in affinity:
        ap.error(f"cpu {cpu} is not available to this process")
    others = [c for c in affinity if c != cpu]
    args.two_cpus = f"{cpu},{others[0]}" if others else None
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
        if not os.access(args.baseline, os.X_OK):
            ap.error(f"baseline {args.baseline} is not an executable")
    if args.peer and not tools_qemu():
        log("note: qemu-img not found (Debian's qemu-utils): the peer is left out")

    start = time.monotonic()
    describe = (f"{time.strftime('%Y-%m-%d')}, tessel at {args.tessel_version or git_commit()}, {cores} cores "
                f"available, {args.runs} runs per figure (median), "
                f"{'quick' if args.quick else 'full'} mode, load average "
                f"{load_average()} at the start")
    log(f"tessel benchmark: {describe}")
    log(f"work directory {work}; single-core runs pinned to cpu {cpu}, two-cpu runs to "
        f"{args.two_cpus}; cpus {','.join(map(str, affinity))}")
    load = load_average()
    if load is not None and load > 1.0:
        log(f"note: load average {load:.1f} at the start: other work is running "
            f"on this machine, so the figures will be noisy")
    try:
        images = prepare_images(args, work, cache)
        prepare_streams(args, work, cache, images, tools["pack"])
        prepare_peer(args, work, cache, images)
        results = []
        for image in images:
            for label in args.block_sizes:
                r = measure(args, tools, image, label, outdir, cpu, cores)
                print_result(r)
                results.append(r)
    except BenchError as e:
        sys.exit(f"bench: {e}")
    tlines = targets(args, results, cores)
    log(f"\nfinished in {time.monotonic() - start:.0f} s")

    summary = markdown(args, results, cores, tlines, describe)
    with open(os.path.join(work, "last.md"), "w") as f:
        f.write(summary + "\n")
    with open(os.path.join(work, "last.json"), "w") as f:
        json.dump({"describe": describe, "results": results, "targets": tlines}, f, indent=1)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(summary + "\n")
    bad = [c for r in results for c in r["checks"] if not c["ok"] and not c.get("sparse")]
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
