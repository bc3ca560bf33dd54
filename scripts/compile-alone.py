#!/usr/bin/env python3
"""Compiles every C++ source of a configured build on its own (-fsyntax-only).

A unity build compiles a target's sources in batches: a file that uses a
name it never includes, or calls a function of another namespace without its
qualifier, compiles there as long as an earlier file of its batch brought the
name in, and breaks the build without batches (or the next time the batches
change). This takes each source's own command from the build's
compile_commands.json (for a batch, the command of the batch its file is in)
and checks the file alone (all but the first of each batch, which the build
compiled with nothing before it), as many at once as there are cores. With --headers
every header under src/ tests/ bench/ fuzz/ is checked alone too, with the
command of a source of its folder.

Usage: scripts/compile-alone.py BUILD_DIR [--headers] [--jobs N] [--only REGEX]
Exits 1 and lists the files that do not compile alone, with the compiler's
first lines for each.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def own_command(entry):
    """The entry's compiler arguments without its output and input."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-c"):
            skip = True
        elif not a.startswith(("-MD", "-MF", "-MT")) and a != entry["file"]:
            out.append(a)
    return out


def sources_of(build_dir):
    """(source, compiler arguments, folder) for every source of the build."""
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    found = []
    for e in entries:
        path = e["file"]
        cmd = own_command(e)
        if "/Unity/unity_" in path:
            with open(path) as u:
                batch = re.findall(r'^#include "([^"]+)"', u.read(), re.M)
            # The first file of a batch has nothing before it there: the build
            # has compiled it alone already.
            for inc in batch[1:]:
                found.append((inc, cmd, e["directory"]))
        # A source outside the batches is compiled alone by the build itself.
    return found


def headers_of(sources):
    """(header, arguments, folder): each header with the command of a source
    that includes it (else of a source of its folder), without the
    precompiled header a test program forces in first."""
    texts = {}
    for path, cmd, cwd in sources:
        with open(path, errors="replace") as f:
            texts[path] = (f.read(), cmd, cwd)
    by_dir = {}
    for path, cmd, cwd in sources:
        by_dir.setdefault(os.path.dirname(path), (cmd, cwd))
    found = []
    for top in ("src", "tests", "bench", "fuzz"):
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for name in sorted(files):
                if not name.endswith(".h"):
                    continue
                header = os.path.join(dirpath, name)
                # Named as the sources name it: from src/ or tests/, or beside them.
                names = {os.path.relpath(header, os.path.join(ROOT, d)) for d in ("src", "tests")} | {name}
                use = None
                for text, cmd, cwd in texts.values():
                    if any(f'#include "{n}"' in text for n in names):
                        use = (cmd, cwd)
                        break
                d = dirpath
                while use is None and d.startswith(ROOT + os.sep):
                    use = by_dir.get(d)
                    d = os.path.dirname(d)
                if use is None:
                    continue
                cmd, cwd = use
                plain, skip = [], False
                for arg in cmd:
                    if skip:
                        skip = False
                    elif arg == "-include":
                        skip = True
                    elif arg != "-Winvalid-pch":
                        plain.append(arg)
                found.append((header, plain + ["-x", "c++-header"], cwd))
    return found


def check(item):
    path, cmd, cwd = item
    r = subprocess.run(cmd + ["-fsyntax-only", "-w", path], cwd=cwd, capture_output=True, text=True)
    return path, r.returncode, r.stderr


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build_dir")
    p.add_argument("--headers", action="store_true")
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    p.add_argument("--only", metavar="REGEX", help="check only the files whose path matches")
    a = p.parse_args()
    start = time.monotonic()
    items = sources_of(a.build_dir)
    if a.headers:
        items += headers_of(items)
    if a.only:
        items = [it for it in items if re.search(a.only, it[0])]
    # Each file once (a source of two targets is checked with the first).
    seen, unique = set(), []
    for it in items:
        if it[0] not in seen:
            seen.add(it[0])
            unique.append(it)
    with ThreadPoolExecutor(max_workers=a.jobs) as pool:
        results = list(pool.map(check, unique))
    bad = [(path, err) for path, rc, err in results if rc != 0]
    for path, err in bad:
        print(f"does not compile alone: {os.path.relpath(path, ROOT)}", file=sys.stderr)
        lines = [l for l in err.splitlines() if "error" in l][:5] or err.splitlines()[:5]
        for l in lines:
            print(f"    {l}", file=sys.stderr)
    print(
        f"compile-alone: {len(unique) - len(bad)} of {len(unique)} files compile alone "
        f"({time.monotonic() - start:.0f}s)",
        file=sys.stderr,
    )
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
