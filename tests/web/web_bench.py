#!/usr/bin/python3
"""ns per stereo frame of the WebAssembly 4-lane process in headless
Chromium, as shipped (watched, flushing where needed), with every operation
flushed, and with no flush, on music and on a decaying tail, beside the
native 4-lane (SSE2) path timed by the benchmark in the same run; then a
minute of live playback through the worklet in a real-time AudioContext,
with the browser's count of late quanta (underruns).

  web_bench.py PAGE CHECK BENCH_MODULES NATIVE_BENCH
"""
import json
import os
import re
import subprocess
import sys

from selenium.webdriver.support.ui import WebDriverWait

import served

PAGE, CHECK, MODULES, NATIVE = (os.path.abspath(a) for a in sys.argv[1:5])
HERE = os.path.dirname(os.path.abspath(__file__))


def native():
    out = subprocess.run([NATIVE, '--benchmark_filter=path: 4 lanes/512/'], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, check=True).stdout
    return float(re.search(r'^path: 4 lanes/512\s+([0-9.]+)', out, re.M).group(1))


def main():
    results = os.path.join(CHECK, 'bench')
    os.makedirs(results, exist_ok=True)
    server, url = served.serve(PAGE, {'/test/': HERE, '/check/': CHECK, '/bench/': MODULES}, results)
    before = native()
    d = served.browser(results)
    try:
        for page in ('bench.html', 'live.html'):
            d.get(url + 'test/' + page)
            WebDriverWait(d, 1800, poll_frequency=0.2).until(lambda _: d.title != 'running')
            if d.title != 'done':
                print(f'{page}: {d.title}')
                return 1
    finally:
        d.quit()
        server.shutdown()
    after = native()
    with open(os.path.join(results, 'bench.json')) as f:
        wasm = json.load(f)
    sse2 = (before + after) / 2
    print('ns per stereo frame, blocks of 512, 48 kHz (medians of 9)')
    print(f'  native 4 lanes (SSE2), music                  {sse2:7.2f}   (before {before:.2f}, after {after:.2f})')
    for name, ns in wasm.items():
        print(f'  wasm 4 lanes, {name:<32} {ns:7.2f}   {ns / sse2:5.2f}x native')
    with open(os.path.join(results, 'live.json')) as f:
        live = json.load(f)
    print(f'a minute of playback in a real-time AudioContext, 128-frame quanta at 48 kHz: '
          f'{live["audioSeconds"]:.3f} s of audio in {live["wallSeconds"]:.3f} s; the browser\'s playback '
          f'statistics: {live["stats"]}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
