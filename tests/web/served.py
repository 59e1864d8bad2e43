"""The web tests' and the web benchmark's server and browser: folders served
on 127.0.0.1 under their prefixes (POST /result/NAME writes NAME into a
results folder), and headless Chromium from Debian through Selenium."""
import http.server
import os
import tempfile
import threading
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def serve(default, folders, results):
    """Serves default at / and each folders[prefix] at prefix; returns the
    server and its URL."""

    class Handler(http.server.SimpleHTTPRequestHandler):
        extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                          '.js': 'text/javascript', '.mjs': 'text/javascript', '.wasm': 'application/wasm'}

        def translate_path(self, path):
            path = urllib.parse.unquote(urllib.parse.urlsplit(path).path)
            for prefix, root in folders.items():
                if path.startswith(prefix):
                    return os.path.join(root, os.path.normpath(path[len(prefix):]).lstrip('/'))
            return os.path.join(default, os.path.normpath(path).lstrip('/'))

        def do_POST(self):
            body = self.rfile.read(int(self.headers['Content-Length']))
            with open(os.path.join(results, os.path.basename(self.path)), 'wb') as f:
                f.write(body)
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f'http://127.0.0.1:{server.server_address[1]}/'


def browser(profiles, downloads=None, before_load=None, script_timeout=600):
    """Headless Chromium with a fresh profile under profiles; downloads go to
    downloads; before_load runs in every page before its own scripts."""
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for a in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
              '--autoplay-policy=no-user-gesture-required', f'--user-data-dir={tempfile.mkdtemp(dir=profiles)}'):
        options.add_argument(a)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    d = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
    d.set_script_timeout(script_timeout)
    if downloads:
        d.execute_cdp_cmd('Browser.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': downloads})
    if before_load:
        d.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': before_load})
    return d
