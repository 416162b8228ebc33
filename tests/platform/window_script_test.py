#!/usr/bin/python3
"""The Linux app window script, run for real under Xvfb.

Run: /usr/bin/python3 tests/platform/window_script_test.py [--screenshot PATH] [-v]

Needs Debian's xvfb, xdotool, x11-utils, python3-gi, gir1.2-gtk-3.0 and
gir1.2-webkit2-4.1 (imagemagick only for --screenshot). Everything it talks to
is on this machine: an X server of its own and a loopback HTTP server whose
page pings back. The environment variable VELMORA_WINDOW_SCRIPT may name the
script when it is not at src/platform/window/window_linux.py.
"""
import argparse
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.environ.get("VELMORA_WINDOW_SCRIPT",
                        os.path.join(ROOT, "src", "platform", "window", "window_linux.py"))
PYTHON = "/usr/bin/python3"
SCREENSHOT = None  # set from --screenshot

PAGE = """<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>window test</title>
<style>
  body { margin: 0; font: 22px sans-serif; background: #f4f5f7; color: #15171c; }
  header { background: #15171c; color: #f7f8fa; padding: 18px 28px; font-size: 28px; }
  .zones { display: flex; height: 600px; }
  .zones > * { flex: 1; margin: 24px; border-radius: 16px; border: 0; font: inherit;
               display: flex; align-items: center; justify-content: center; color: #fff;
               text-decoration: none; cursor: pointer; }
  #blank { background: #2b6cb0; } #open { background: #2f855a; } #away { background: #b7791f; }
</style></head>
<body>
<header>Velmora — окно приложения</header>
<div class="zones">
  <a id="blank" href="{other}/via-blank" target="_blank">target=_blank</a>
  <button id="open" onclick="window.open('{other}/via-open')">window.open</button>
  <a id="away" href="{other}/via-link">другой сайт</a>
</div>
<script>fetch('/ping?ua=' + encodeURIComponent(navigator.userAgent));</script>
</body></html>
"""


# A page that closes its own window, as the page does before a restart.
CLOSING = """<!doctype html><html><body>closing
<script>fetch('/ping'); setTimeout(() => window.close(), 300);</script></body></html>
"""


# A page with work running: the window puts its close to the page first.
BUSY = """<!doctype html><html><body>busy
<script>function closeQuestion() { return JSON.stringify({text: "Work runs. Close?", stay: "Stay", leave: "Close"}); }
fetch('/ping');</script></body></html>
"""


class PageServer:
    """Loopback HTTP server: "/" is the page, "/ping" marks that the page ran."""

    def __init__(self):
        self.paths = []
        self.pinged = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                if self.path.startswith("/ping"):
                    outer.pinged.set()
                    body, kind = b"", "text/plain"
                elif self.path == "/closing":
                    body, kind = CLOSING.encode(), "text/html; charset=utf-8"
                elif self.path == "/busy":
                    body, kind = BUSY.encode(), "text/html; charset=utf-8"
                elif self.path == "/":
                    # The same server under another host name is another origin.
                    other = "http://localhost:%d" % outer.port
                    body, kind = PAGE.replace("{other}", other).encode(), "text/html; charset=utf-8"
                else:
                    body, kind = b"not here", "text/plain"
                self.send_response(200 if body != b"not here" else 404)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.url = "http://127.0.0.1:%d/" % self.port
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class XServer:
    """An Xvfb of its own; the display number is chosen by Xvfb (-displayfd)."""

    def __init__(self, width=1920, height=1080):
        rfd, wfd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(wfd), "-screen", "0", "%dx%dx24" % (width, height),
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(wfd)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(rfd, 16)
            if not chunk:
                break
            number += chunk
        os.close(rfd)
        if not number.strip():
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def env(self, **extra):
        env = dict(os.environ, DISPLAY=self.display)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(extra)
        return env

    def run(self, *args, check=True):
        out = subprocess.run(list(args), env=self.env(), capture_output=True, text=True, timeout=20)
        if check and out.returncode != 0:
            raise AssertionError("%s failed: %s" % (args, out.stderr.strip()))
        return out.stdout

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def script_text():
    with open(SCRIPT, encoding="utf-8") as f:
        return f.read()


def origin_of(url):
    return "/".join(url.split("/", 3)[:3])


class Window:
    """One run of the window script: python3 -c <script> <origin> <icon>, the address on stdin."""

    def __init__(self, xserver, url, icon="", env=None):
        self.x = xserver
        self.home = tempfile.mkdtemp(prefix="velmora-win-home-")
        self.stub_dir = tempfile.mkdtemp(prefix="velmora-win-bin-")
        self.opened_file = os.path.join(self.stub_dir, "opened")
        stub = os.path.join(self.stub_dir, "xdg-open")
        with open(stub, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened_file)
        os.chmod(stub, 0o755)
        environment = xserver.env(HOME=self.home,
                                  PATH=self.stub_dir + os.pathsep + os.environ.get("PATH", ""))
        environment.update(env or {})
        # Started as the program starts it: SIGUSR1 blocked until the script handles it.
        self.proc = subprocess.Popen([PYTHON, "-c", script_text(), origin_of(url), icon], env=environment,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True,
                                     preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1}))
        self.proc.stdin.write(url + "\n")
        self.proc.stdin.close()
        self.id = None

    def wait_mapped(self, timeout=20):
        """The id of the script's visible window titled exactly "Velmora"."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("window script ended early (%s): %s"
                                     % (self.proc.returncode, self.proc.stderr.read()))
            out = self.x.run("xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid),
                             "--name", "^Velmora$", check=False)
            ids = out.split()
            if ids:
                self.id = ids[0]
                return self.id
            time.sleep(0.1)
        raise AssertionError("no visible Velmora window within %ss" % timeout)

    def geometry(self):
        info = self.x.run("xwininfo", "-id", self.id)
        get = lambda key: int(re.search(key + r":\s+(-?\d+)", info).group(1))
        return (get("Absolute upper-left X"), get("Absolute upper-left Y"),
                get("Width"), get("Height"))

    def prop(self, name):
        return self.x.run("xprop", "-id", self.id, name)

    def opened(self):
        try:
            with open(self.opened_file) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def focused(self):
        return self.x.run("xdotool", "getwindowfocus").strip() == self.id

    def on_top(self):
        """Whether the window is the topmost mapped child of the root."""
        tree = self.x.run("xwininfo", "-root", "-children")
        kids = [int(m.group(1), 16) for m in re.finditer(r"^\s+(0x[0-9a-f]+) ", tree, re.M)]
        mapped = [k for k in kids
                  if "IsViewable" in self.x.run("xwininfo", "-id", str(k), check=False)]
        return bool(mapped) and mapped[0] == int(self.id)  # xwininfo lists the top first

    def exit_status(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.stub_dir, ignore_errors=True)


def wait_for(check, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(step)
    return check()


def make_icon(path):
    """A 64x64 opaque PNG without outside tools."""
    import struct
    import zlib
    w = h = 64
    raw = b"".join(b"\x00" + b"\x2b\x6c\xb0" * w for _ in range(h))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data
                                + struct.pack(">I", zlib.crc32(kind + data)))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class WindowScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "xdotool", "xwininfo", "xprop"):
            if shutil.which(tool) is None:
                raise RuntimeError("%s is missing (Debian: xvfb, xdotool, x11-utils)" % tool)
        cls.server = PageServer()
        cls.x = XServer(1920, 1080)
        cls.tmp = tempfile.mkdtemp(prefix="velmora-win-")

    @classmethod
    def tearDownClass(cls):
        cls.x.close()
        cls.server.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def open_window(self, xserver=None, url=None, icon=""):
        self.server.pinged.clear()
        win = Window(xserver or self.x, url or self.server.url, icon)
        self.addCleanup(win.close)
        win.wait_mapped()
        return win

    def test_page_pings_and_window_has_title_size_place_icon(self):
        icon = os.path.join(self.tmp, "icon.png")
        make_icon(icon)
        win = self.open_window(icon=icon)
        self.assertTrue(self.server.pinged.wait(20), "the page inside the window never pinged")
        self.assertIn("AppleWebKit", [p for p in self.server.paths if p.startswith("/ping")][-1])
        self.assertEqual(win.geometry(), (420, 110, 1080, 860))  # centred on 1920x1080
        hints = win.prop("WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 1000 by 680", hints)
        self.assertRegex(win.prop("_NET_WM_ICON"), r"Icon \(64 x 64\)")
        # The desktop entry's StartupWMClass is "Velmora".
        self.assertIn('= "velmora", "Velmora"', win.prop("WM_CLASS"))
        if SCREENSHOT:
            wait_for(lambda: False, 1.0)  # let the first frame settle
            self.x.run("import", "-window", "root", SCREENSHOT)

    def test_size_follows_small_screens(self):
        # screen, window size, minimum size; the height loses 32 to panels
        cases = [((1280, 800), (1080, 768), (1000, 680)),
                 ((1024, 600), (1024, 568), (1000, 568)),
                 ((800, 600), (800, 568), (800, 568))]
        for screen, size, minimum in cases:
            with self.subTest(screen=screen):
                x = XServer(*screen)
                self.addCleanup(x.close)
                win = self.open_window(xserver=x, icon="/nonexistent/icon.png")
                _, _, w, h = win.geometry()
                self.assertEqual((w, h), size)
                self.assertIn("program specified minimum size: %d by %d" % minimum,
                              win.prop("WM_NORMAL_HINTS"))
                self.assertNotIn("Icon (", win.prop("_NET_WM_ICON"))
                win.close()

    def test_links_that_leave_the_page_go_to_the_browser(self):
        win = self.open_window()
        self.assertTrue(self.server.pinged.wait(20))
        _, _, w, h = win.geometry()
        other = "http://localhost:%d" % self.server.port
        # The page's three zones side by side: target=_blank, window.open, a link elsewhere.
        clicks = [(w // 6, "/via-blank"), (w // 2, "/via-open"), (5 * w // 6, "/via-link")]
        for n, (x, path) in enumerate(clicks, 1):
            with self.subTest(path=path):
                self.x.run("xdotool", "mousemove", "--window", win.id, str(x), str(h // 2),
                           "click", "1")
                self.assertTrue(wait_for(lambda: len(win.opened()) >= n, 10),
                                "xdg-open not called for %s" % path)
                self.assertEqual(win.opened()[n - 1], other + path)
        time.sleep(0.5)
        self.assertFalse([p for p in self.server.paths if p.startswith("/via-")],
                         "the web view itself loaded an address meant for the browser")
        self.assertEqual(len(win.opened()), 3)
        self.assertIsNone(win.proc.poll())
        self.assertEqual(len(self.x.run("xdotool", "search", "--onlyvisible", "--pid",
                                        str(win.proc.pid), "--name", ".").split()), 1,
                         "a second window appeared")

    def test_sigusr1_brings_the_window_to_the_front(self):
        win = self.open_window()
        cover = subprocess.Popen(
            [PYTHON, "-c",
             "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk\n"
             "w = Gtk.Window(title='cover'); w.set_default_size(1920, 1080); w.move(0, 0)\n"
             "w.connect('destroy', Gtk.main_quit); w.show_all(); w.present(); Gtk.main()"],
            env=self.x.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (cover.kill(), cover.wait()))
        self.assertTrue(wait_for(lambda: self.x.run("xdotool", "search", "--onlyvisible",
                                                     "--name", "^cover$", check=False), 15))
        self.x.run("xdotool", "search", "--onlyvisible", "--name", "^cover$",
                   "windowraise", "windowfocus", "--sync")
        self.assertTrue(wait_for(lambda: not win.on_top() and not win.focused(), 5),
                        "the cover window did not get above the app window")
        for _ in range(2):  # handled every time, not once
            win.proc.send_signal(signal.SIGUSR1)
            self.assertTrue(wait_for(lambda: win.on_top() and win.focused(), 5),
                            "SIGUSR1 did not raise and focus the window")
            self.assertIsNone(win.proc.poll())
            self.x.run("xdotool", "search", "--onlyvisible", "--name", "^cover$",
                       "windowraise", "windowfocus", "--sync")

    def test_sigusr1_while_starting_is_harmless(self):
        self.server.pinged.clear()
        win = Window(self.x, self.server.url)
        self.addCleanup(win.close)
        # Before Python runs at all, then while GTK and WebKit are still loading.
        win.proc.send_signal(signal.SIGUSR1)
        time.sleep(0.3)
        win.proc.send_signal(signal.SIGUSR1)
        win.wait_mapped()
        self.assertTrue(self.server.pinged.wait(20))
        self.assertIsNone(win.proc.poll())

    def test_ctrl_w_and_ctrl_q_close_with_status_0(self):
        for key in ("ctrl+w", "ctrl+q"):
            with self.subTest(key=key):
                win = self.open_window()
                self.assertTrue(self.server.pinged.wait(20))
                self.x.run("xdotool", "windowfocus", "--sync", win.id)
                started = time.monotonic()
                # Typed through XTEST at the focused window: with --window xdotool would send
                # the key release to a window that is already gone and leave the key held down.
                self.x.run("xdotool", "key", key)
                self.assertEqual(win.exit_status(10), 0)
                self.assertLess(time.monotonic() - started, 5)
                self.assertFalse(self.x.run("xdotool", "search", "--onlyvisible", "--name",
                                            "^Velmora$", check=False).strip())

    def test_close_is_put_to_a_page_with_work_running(self):
        win = self.open_window(url=self.server.url + "busy")
        self.assertTrue(self.server.pinged.wait(20))

        def ask_close():
            """Closes the window; returns the question's window, which Xvfb has no manager to focus."""
            self.x.run("xdotool", "windowfocus", "--sync", win.id)
            self.x.run("xdotool", "key", "ctrl+w")
            others = lambda: [i for i in self.x.run("xdotool", "search", "--onlyvisible", "--class", "velmora",
                                                      check=False).split() if i != win.id]
            self.assertTrue(wait_for(lambda: bool(others()), 10), "no question shown")
            self.x.run("xdotool", "windowfocus", "--sync", others()[0])

        ask_close()
        self.assertIsNone(win.exit_status(1))
        # "Stay" is the default answer: the window goes on.
        self.x.run("xdotool", "key", "Return")
        time.sleep(1)
        self.assertIsNone(win.proc.poll())
        # Asked again and answered "Close" (the next button): the window ends.
        ask_close()
        self.x.run("xdotool", "key", "Tab", "Return")
        self.assertEqual(win.exit_status(10), 0)

    def test_page_that_closes_its_window_ends_the_process(self):
        win = self.open_window(url=self.server.url + "closing")
        self.assertTrue(self.server.pinged.wait(20))
        self.assertEqual(win.exit_status(10), 0)

    def test_fails_at_once_without_display_or_bindings(self):
        fake = os.path.join(self.tmp, "fake")
        os.makedirs(os.path.join(fake, "nogi"), exist_ok=True)
        os.makedirs(os.path.join(fake, "nowebkit", "gi"), exist_ok=True)
        with open(os.path.join(fake, "nogi", "gi.py"), "w") as f:
            f.write("raise ImportError(\"No module named 'gi'\")\n")
        with open(os.path.join(fake, "nowebkit", "gi", "__init__.py"), "w") as f:
            f.write("def require_version(name, version):\n"
                    "    if name == 'WebKit2':\n"
                    "        raise ValueError('Namespace %s not available' % name)\n")
        base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        cases = [
            ("no display", base),
            ("display that does not answer", dict(base, DISPLAY=":%d" % (os.getpid() % 50000 + 10000))),
            ("no gi", dict(base, DISPLAY=self.x.display, PYTHONPATH=os.path.join(fake, "nogi"))),
            ("no WebKit2", dict(base, DISPLAY=self.x.display,
                                PYTHONPATH=os.path.join(fake, "nowebkit"))),
        ]
        for name, env in cases:
            with self.subTest(name):
                started = time.monotonic()
                out = subprocess.run([PYTHON, "-c", script_text(), origin_of(self.server.url), ""], env=env,
                                     input=self.server.url + "\n", capture_output=True, text=True, timeout=30)
                took = time.monotonic() - started
                self.assertNotEqual(out.returncode, 0)
                self.assertLess(took, 5)
                self.assertRegex(out.stderr, r"^velmora window: \S.*\n\Z")

    def test_missing_address_is_refused(self):
        origin = origin_of(self.server.url)
        token_line = "http://127.0.0.1:1/?t=secret-token\n"
        # arguments, standard input, what stderr says
        cases = [([], "", "usage"),
                 ([origin], "", "no address of " + origin),
                 ([origin], token_line, "no address of " + origin)]
        for args, given, says in cases:
            with self.subTest(args=args, given=given):
                out = subprocess.run([PYTHON, "-c", script_text()] + args, env=self.x.env(), input=given,
                                     capture_output=True, text=True, timeout=30)
                self.assertEqual(out.returncode, 1)
                self.assertIn(says, out.stderr)
                self.assertNotIn("secret-token", out.stderr)


def main():
    global SCREENSHOT
    parser = argparse.ArgumentParser()
    parser.add_argument("--screenshot", help="write a PNG of the screen with the window")
    parser.add_argument("-v", "--verbose", action="store_true")
    args, rest = parser.parse_known_args()
    SCREENSHOT = args.screenshot and os.path.abspath(args.screenshot)
    started = time.monotonic()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(WindowScriptTest)
    if rest:
        suite = unittest.TestSuite(t for t in suite if any(r in t.id() for r in rest))
    result = unittest.TextTestRunner(verbosity=2 if args.verbose else 1).run(suite)
    # Sub-tests report one failure each; count each test once.
    failed = len({getattr(t, "test_case", t).id() for t, _ in result.failures + result.errors})
    passed = result.testsRun - failed - len(result.skipped)
    print("window script: %.1f s" % (time.monotonic() - started))
    print("%d passed, %d failed" % (passed, failed))
    return 0 if result.wasSuccessful() and result.testsRun else 1


if __name__ == "__main__":
    sys.exit(main())
