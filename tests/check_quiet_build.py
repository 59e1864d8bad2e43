#!/usr/bin/env python3
"""The units of the build tree under FOLDER compiled again exactly as the
build compiles them, into nothing: the compiler prints nothing at all.
Warnings are errors in the build already; this holds the notes too, which
no flag makes errors.
    tests/check_quiet_build.py BUILD_DIR FOLDER
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

build, folder = sys.argv[1], os.path.join(os.path.realpath(sys.argv[2]), "")
with open(os.path.join(build, "compile_commands.json")) as f:
    units = [u for u in json.load(f) if os.path.realpath(u["file"]).startswith(folder)]


def compile_quietly(unit):
    args = shlex.split(unit["command"])
    kept = []
    skip = False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True  # the object and dependency files are the build's own
        elif a not in ("-MD", "-MMD"):
            kept.append(a)
    run = subprocess.run(kept + ["-o", os.devnull], cwd=unit["directory"], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    return unit["file"], run.returncode, run.stdout


noisy = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
    for name, status, output in pool.map(compile_quietly, units):
        if status != 0 or output:
            noisy += 1
            print(f"FAIL: {name} (exit {status}):\n{output}")
if noisy:
    sys.exit(1)
print(f"{len(units)} units compiled as the build compiles them: the compiler printed nothing")
