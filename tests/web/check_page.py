#!/usr/bin/python3
"""The web page in headless Chromium, driven through Selenium.

  check_page.py PAGE CHECK REFS BUILD

PAGE is the built page (build/web), CHECK the folder of the renders' inputs
(host_check inputs) where this writes its results and screenshots, REFS the
native references (build/refs), BUILD the native build (its morvek and
host_check). The page is served on 127.0.0.1 by this script.

  - the module called directly in the page (the host check's render, sweep
    and block render) and the page's worklet in an OfflineAudioContext (the
    block render's signal and decay at 44.1, 48 and 96 kHz), to the native
    bits;
  - files through the page (a 32-bit float WAV and a 16-bit one): the
    downloaded WAV against `morvek render` of the same file, as float and
    as 16-bit;
  - a file the browser cannot decode and a rate no browser processes give
    the page's message, and the page keeps working; no browser without
    AudioWorklet or WebAssembly SIMD is left without a word;
  - no error in the console;
  - the layout at 1280x800 and 390x844 (screenshots written): every control
    visible, inside the viewport's width, none overlapping another;
  - every control reached with Tab and working from the keyboard.
"""
import os
import shutil
import struct
import subprocess
import sys

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait, Select

import served

PAGE, CHECK, REFS, BUILD = (os.path.abspath(a) for a in sys.argv[1:5])
HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(CHECK, 'page')
# Waits are for states the page reaches (a title, a message, a file); the
# limit only ends a run that never gets there.
LIMIT = 600
CONTROLS = ['file', 'demo', 'play', 'wet', 'loop', 'position', 'encoding', 'render']
failures = []


def check(ok, what):
    print(('ok: ' if ok else 'FAIL: ') + what, flush=True)
    if not ok:
        failures.append(what)


def browser(downloads, before_load=None):
    return served.browser(RESULTS, downloads, before_load, LIMIT)


def wait(d, condition, what):
    try:
        WebDriverWait(d, LIMIT, poll_frequency=0.1).until(lambda _: condition())
        return True
    except Exception:
        check(False, f'the page reaches: {what}')
        return False


def message(d):
    return d.find_element(By.ID, 'message').text


def compare(a, b, what):
    r = subprocess.run([os.path.join(BUILD, 'host_check'), 'compare', a, b, '0'], capture_output=True, text=True)
    check(r.returncode == 0, f'{what}: {r.stdout.strip()}')


def wav_data(path):
    """The format code, bits and data chunk of a WAV file."""
    with open(path, 'rb') as f:
        b = f.read()
    at, fmt, data = 12, None, None
    while at + 8 <= len(b):
        tag, size = b[at:at + 4], struct.unpack('<I', b[at + 4:at + 8])[0]
        if tag == b'fmt ':
            code, _, _, _, _, bits = struct.unpack('<HHIIHH', b[at + 8:at + 24])
            if code == 0xFFFE:
                code = struct.unpack('<H', b[at + 32:at + 34])[0]
            fmt = (code, bits)
        elif tag == b'data':
            data = b[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    return fmt, data


def same_wav(got, want, what):
    (gf, gd), (wf, wd) = wav_data(got), wav_data(want)
    width = gf[1] // 8
    differ = sum(gd[i:i + width] != wd[i:i + width] for i in range(0, min(len(gd), len(wd)), width))
    check(gf == wf and len(gd) == len(wd) and differ == 0,
          f'{what}: format {gf} against {wf}, {len(gd) // width} samples, {differ} differ')


def write_wav(path, rate, interleaved, encoding):
    if encoding == 'float':
        data = struct.pack(f'<{len(interleaved)}f', *interleaved)
        fmt = struct.pack('<HHIIHHH', 3, 2, rate, rate * 8, 8, 32, 0)
        chunks = b'fmt ' + struct.pack('<I', len(fmt)) + fmt + b'fact' + struct.pack('<II', 4, len(interleaved) // 2)
    else:
        data = struct.pack(f'<{len(interleaved)}h', *(max(-32768, min(32767, round(x * 32768))) for x in interleaved))
        fmt = struct.pack('<HHIIHH', 1, 2, rate, rate * 4, 4, 16)
        chunks = b'fmt ' + struct.pack('<I', len(fmt)) + fmt
    body = b'WAVE' + chunks + b'data' + struct.pack('<I', len(data)) + data
    with open(path, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', len(body)) + body)


def downloaded(d, folder, name):
    """Waits for the page's download of name into folder; returns its path
    (moved aside, so that the next download gets the same name)."""
    path = os.path.join(folder, name)
    if not wait(d, lambda: os.path.exists(path) and not os.path.exists(path + '.crdownload'), f'{name} downloaded'):
        return None
    kept = os.path.join(RESULTS, f'{len(os.listdir(RESULTS))}-{name}')
    shutil.move(path, kept)
    return kept


def console_errors(d, what):
    errors = [e['message'] for e in d.get_log('browser') if e['level'] == 'SEVERE']
    check(not errors, f'no error in the console ({what})' + (': ' + '; '.join(errors) if errors else ''))


def open_page(d, url):
    d.get(url)
    return wait(d, lambda: message(d).startswith('Ready'), 'ready')


def renders(d, url):
    """The module called directly, and the worklet, in the page."""
    d.get(url + 'test/harness.html')
    if not wait(d, lambda: d.title != 'running', 'the renders done'):
        return
    check(d.title == 'done', f'the renders ran in the page ({d.title})')
    for name in ('render', 'sweep', 'blocks'):
        compare(os.path.join(REFS, f'{name}.raw'), os.path.join(RESULTS, f'direct-{name}.raw'),
                f'direct calls in Chromium, {name}')
    # The native block render holds each rate's six block patterns of 60,000
    # frames in turn; the fourth is the one in blocks of 512.
    with open(os.path.join(REFS, 'blocks.raw'), 'rb') as f:
        blocks = f.read()
    rates = [8000, 11025, 22050, 44100, 48000, 88200, 96000, 192000]
    size = 60000 * 2 * 4
    for rate in (44100, 48000, 96000):
        at = (rates.index(rate) * 6 + 3) * size
        ref = os.path.join(RESULTS, f'native-{rate}.raw')
        with open(ref, 'wb') as f:
            f.write(blocks[at:at + size])
        compare(ref, os.path.join(RESULTS, f'worklet-{rate}.raw'), f'the worklet at {rate} Hz, with its decay')
    console_errors(d, 'the renders')


def files(d, url, downloads):
    """Files through the page against morvek render."""
    with open(os.path.join(CHECK, 'render-in.raw'), 'rb') as f:
        raw = f.read()
    signal = struct.unpack(f'<{len(raw) // 4}f', raw)
    morvek = os.path.join(BUILD, 'morvek')
    cases = [('float-44100.wav', 44100, 'float'), ('pcm16-96000.wav', 96000, 'pcm16')]
    if not open_page(d, url):
        return
    for name, rate, encoding in cases:
        source = os.path.join(RESULTS, name)
        write_wav(source, rate, signal, encoding)
        stem = name[:-4]
        native_float = os.path.join(RESULTS, f'native-{stem}-float.wav')
        native_pcm16 = os.path.join(RESULTS, f'native-{stem}-pcm16.wav')
        for out, enc in ((native_float, 'float'), (native_pcm16, 'pcm16')):
            subprocess.run([morvek, 'render', '--quiet', '--encoding', enc, source, out], check=True)
        d.find_element(By.ID, 'file').send_keys(source)
        if not wait(d, lambda: message(d) == f'Loaded {name}.', f'{name} loaded'):
            continue
        for enc, native in (('float', native_float), ('pcm16', native_pcm16)):
            Select(d.find_element(By.ID, 'encoding')).select_by_value(enc)
            d.find_element(By.ID, 'render').click()
            got = downloaded(d, downloads, f'{stem}-morvek.wav')
            check(d.find_element(By.ID, 'progress').get_attribute('value') == '1', f'{name}: the progress bar full')
            if got:
                same_wav(got, native, f'{name} rendered by the page as {enc}, against morvek render')

    # A file no browser decodes, and a rate none processes: the page's
    # message, and the page still works.
    bad = os.path.join(RESULTS, 'not-audio.wav')
    with open(bad, 'wb') as f:
        f.write(b'RIFF\x10\x00\x00\x00WAVEjunk' + bytes(range(256)) * 8)
    d.find_element(By.ID, 'file').send_keys(bad)
    check(wait(d, lambda: 'cannot decode' in message(d), 'the message for a bad file'),
          f'a bad file gives the page\'s message ({message(d)})')
    slow = os.path.join(RESULTS, 'rate-1000.wav')
    write_wav(slow, 1000, signal[:2000], 'float')
    d.find_element(By.ID, 'file').send_keys(slow)
    check(wait(d, lambda: 'outside what a browser can process' in message(d), 'the message for the rate'),
          f'a rate no browser processes gives the page\'s message ({message(d)})')
    d.find_element(By.ID, 'demo').click()
    check(wait(d, lambda: message(d) == 'Loaded demo.wav.', 'the demo loaded after them'),
          'the page still works after them')
    console_errors(d, 'the files')


def missing_features(url, downloads):
    for script, words in (('delete window.AudioWorkletNode;', 'no AudioWorklet'),
                          ('WebAssembly.validate = () => false;', 'no WebAssembly SIMD')):
        d = browser(downloads, script)
        try:
            d.get(url)
            ok = wait(d, lambda: words in message(d), f'the message: {words}')
            check(ok, f'a browser with {words} is told so ({message(d)})')
        finally:
            d.quit()


LAYOUT = """
const controls = [...document.querySelectorAll('button, input, select, a[href], meter, progress, [tabindex]')]
  .filter((e) => !e.closest('[hidden]'));
const problems = [];
const w = document.documentElement.clientWidth;
if (document.documentElement.scrollWidth > w) problems.push(`the page is ${document.documentElement.scrollWidth} px wide in ${w}`);
const rects = controls.map((e) => [e, e.getBoundingClientRect()]);
for (const [e, r] of rects) {
  const s = getComputedStyle(e);
  if (r.width < 1 || r.height < 1 || s.visibility !== 'visible' || s.display === 'none') problems.push(`${e.id} not visible`);
  if (r.left < 0 || r.right > w + 0.5) problems.push(`${e.id} off-screen (${r.left}..${r.right} of ${w})`);
  const label = e.labels && e.labels.length ? e.labels[0].textContent.trim() : (e.getAttribute('aria-label') || e.textContent.trim());
  if (!label) problems.push(`${e.id} has no label`);
}
for (let i = 0; i < rects.length; ++i)
  for (let j = i + 1; j < rects.length; ++j) {
    const [a, p] = rects[i], [b, q] = rects[j];
    const x = Math.min(p.right, q.right) - Math.max(p.left, q.left), y = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
    if (x > 0.5 && y > 0.5) problems.push(`${a.id} overlaps ${b.id}`);
  }
return {problems, count: controls.length};
"""


def layout(d, url):
    if not open_page(d, url):
        return
    d.find_element(By.ID, 'demo').click()
    if not wait(d, lambda: message(d) == 'Loaded demo.wav.', 'the demo loaded'):
        return
    for width, height, mobile in ((1280, 800, False), (390, 844, True)):
        d.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                          {'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': mobile})
        d.execute_script('window.scrollTo(0, 0)')
        shot = os.path.join(CHECK, f'page-{width}x{height}.png')
        d.save_screenshot(shot)
        r = d.execute_script(LAYOUT)
        check(not r['problems'], f'the layout at {width}x{height}, {r["count"]} controls ({shot})' +
              (': ' + '; '.join(r['problems']) if r['problems'] else ''))
    d.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})


def keyboard(d, url, downloads):
    if not open_page(d, url):
        return
    body = d.find_element(By.TAG_NAME, 'body')

    def press(*keys):
        webdriver.ActionChains(d).send_keys(*keys).perform()

    def focused():
        return d.execute_script('return document.activeElement && document.activeElement.id')

    def tab_to(target):
        for _ in range(40):
            if focused() == target:
                return True
            press(Keys.TAB)
        return focused() == target

    body.click()
    check(tab_to('demo'), 'Tab reaches the demo button')
    press(Keys.ENTER)
    if not wait(d, lambda: message(d) == 'Loaded demo.wav.', 'the demo loaded from the keyboard'):
        return
    reached = set()
    for _ in range(60):
        press(Keys.TAB)
        reached.add(focused())
    missing = [c for c in CONTROLS if c not in reached]
    check(not missing, 'Tab reaches every control' + (f' but {missing}' if missing else ''))

    def pressed(id):
        return d.find_element(By.ID, id).get_attribute('aria-pressed')

    tab_to('play')
    press(Keys.SPACE)
    check(wait(d, lambda: pressed('play') == 'true', 'playing'), 'Space on Play plays')
    press(Keys.SPACE)
    check(wait(d, lambda: pressed('play') == 'false', 'paused'), 'Space on Pause pauses')
    tab_to('wet')
    press(Keys.ENTER)
    check(pressed('wet') == 'false', 'Enter on the Morvek switch turns it off')
    press(Keys.SPACE)
    check(pressed('wet') == 'true', 'Space turns it on again')
    tab_to('loop')
    was = d.find_element(By.ID, 'loop').is_selected()
    press(Keys.SPACE)
    check(d.find_element(By.ID, 'loop').is_selected() != was, 'Space on Loop toggles it')
    tab_to('position')
    before = d.find_element(By.ID, 'position').get_attribute('value')
    press(Keys.ARROW_RIGHT)
    check(d.find_element(By.ID, 'position').get_attribute('value') != before, 'the arrow keys move the position')
    tab_to('encoding')
    press(Keys.ARROW_DOWN)
    check(Select(d.find_element(By.ID, 'encoding')).first_selected_option.get_attribute('value') == 'pcm16',
          'the arrow keys choose the format')
    tab_to('render')
    press(Keys.ENTER)
    check(downloaded(d, downloads, 'demo-morvek.wav') is not None, 'Enter on Render renders and downloads')
    check(tab_to('download'), 'Tab reaches the download link')
    press(Keys.ENTER)
    check(downloaded(d, downloads, 'demo-morvek.wav') is not None, 'Enter on the link downloads again')
    console_errors(d, 'the keyboard')


def main():
    shutil.rmtree(RESULTS, ignore_errors=True)
    os.makedirs(RESULTS)
    downloads = os.path.join(RESULTS, 'downloads')
    os.makedirs(downloads)
    server, url = served.serve(PAGE, {'/test/': HERE, '/check/': CHECK, '/fixtures/': RESULTS}, RESULTS)
    d = browser(downloads)
    try:
        renders(d, url)
        files(d, url, downloads)
        layout(d, url)
        keyboard(d, url, downloads)
    finally:
        d.quit()
    missing_features(url, downloads)
    server.shutdown()
    print(f'page checks: {len(failures)} failed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
