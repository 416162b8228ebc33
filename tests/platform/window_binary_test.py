#!/usr/bin/python3
"""The real program with its Linux app window, under Xvfb.

Run: /usr/bin/python3 tests/platform/window_binary_test.py [--screenshot PATH] [-v]

The program is VELMORA_BIN (default build/velmora). Each test gets its own X
server, scratch home and an xdg-open on PATH that notes what it is asked to
open (the stand-in for the browser). Needs what window_script_test.py needs.
"""
import argparse
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_script_test import ROOT, XServer, wait_for  # noqa: E402

BIN = os.environ.get("VELMORA_BIN") or os.path.join(ROOT, "build", "velmora")
SCREENSHOT = None  # set from --screenshot


def no_proxy_opener():
    return urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Program:
    """One run of the program in a scratch home, its window on xserver (or no display)."""

    def __init__(self, home, xserver=None, env=None, terminal=False, print_url=True):
        self.home = home
        self.data = os.path.join(home, "data")
        self.bin_dir = os.path.join(home, "bin")
        self.opened_file = os.path.join(home, "opened")
        os.makedirs(self.bin_dir, exist_ok=True)
        stub = os.path.join(self.bin_dir, "xdg-open")
        if not os.path.exists(stub):
            with open(stub, "w") as f:
                f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\nexit "${STUB_STATUS:-0}"\n'
                        % self.opened_file)
            os.chmod(stub, 0o755)
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith("VELMORA_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        if xserver:
            environment["DISPLAY"] = xserver.display
        environment.update(HOME=home, PATH=self.bin_dir + os.pathsep + os.environ.get("PATH", ""),
                           VELMORA_DATA=self.data, VELMORA_OUT=os.path.join(home, "out"),
                           VELMORA_TEST_GITHUB_API="http://127.0.0.1:9")
        if print_url:
            environment["VELMORA_PRINT_URL"] = "1"
        environment.update(env or {})
        self.output = ""
        self.lock = threading.Lock()
        if terminal:
            master, slave = pty.openpty()
            self.proc = subprocess.Popen([BIN], env=environment, stdin=subprocess.DEVNULL,
                                         stdout=slave, stderr=subprocess.DEVNULL, close_fds=True)
            os.close(slave)
            self.fd = master
        else:
            self.proc = subprocess.Popen([BIN], env=environment, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.fd = self.proc.stdout.fileno()
        threading.Thread(target=self._read, daemon=True).start()
        self.url = None
        if print_url:
            self.url = self.wait_output(r"^(http://127\.0\.0\.1:\d+/\?t=[0-9a-f]{48})$", 20).group(1)
            self.token = self.url.rsplit("=", 1)[1]

    def _read(self):
        while True:
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.output += chunk.decode("utf-8", "replace").replace("\r\n", "\n")

    def wait_output(self, pattern, timeout):
        found = []

        def check():
            with self.lock:
                m = re.search(pattern, self.output, re.M)
            if m:
                found.append(m)
            return bool(m)

        if not wait_for(check, timeout):
            raise AssertionError("no %r in the program's output: %r" % (pattern, self.output))
        return found[0]

    def api(self, route):
        req = urllib.request.Request(self.url.split("/?")[0] + "/api/" + route, data=b"{}",
                                     headers={"X-Token": self.token}, method="POST")
        with no_proxy_opener().open(req, timeout=5) as r:
            return r.status

    def log(self):
        try:
            with open(os.path.join(self.data, "velmora.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def window_pid(self):
        try:
            with open(os.path.join(self.data, "window.pid")) as f:
                return int(f.read())
        except (FileNotFoundError, ValueError):
            return None

    def opened(self):
        try:
            with open(self.opened_file) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def forward_page(self):
        """The private page the browser is given instead of the address."""
        return os.path.join(self.data, "open.html")

    def forwarded_to(self):
        """Where the forwarding page sends the browser; checks that only the user may read it."""
        path = self.forward_page()
        mode = os.stat(path).st_mode & 0o777
        if mode != 0o600:
            raise AssertionError("%s has mode %o" % (path, mode))
        with open(path, encoding="utf-8") as f:
            return re.search(r'http-equiv="refresh" content="0; url=([^"]+)"', f.read()).group(1)

    def alive(self):
        return self.proc.poll() is None

    def exit_status(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        pid = self.window_pid()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        if pid:  # the window runs in a process group of its own
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
        if self.proc.stdout:
            self.proc.stdout.close()
        else:
            os.close(self.fd)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A killed window may linger as a zombie of the orphan reaper for a moment.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def fake_gi(folder, body):
    """A gi package that stands in for PyGObject: it fails or hangs as body says."""
    os.makedirs(os.path.join(folder, "gi"), exist_ok=True)
    with open(os.path.join(folder, "gi", "__init__.py"), "w") as f:
        f.write(body)
    return folder


class WindowBinaryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "xdotool", "xwininfo"):
            if shutil.which(tool) is None:
                raise RuntimeError("%s is missing (Debian: xvfb, xdotool, x11-utils)" % tool)
        if not os.access(BIN, os.X_OK):
            raise RuntimeError("no program at %s (set VELMORA_BIN)" % BIN)

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="velmora-winbin-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.x = XServer(1920, 1080)
        self.addCleanup(self.x.close)

    def start(self, **kw):
        p = Program(self.home, **kw)
        self.addCleanup(p.stop)
        return p

    def visible_windows(self, name="^Velmora$"):
        return self.x.run("xdotool", "search", "--onlyvisible", "--name", name, check=False).split()

    def test_window_shows_the_page_is_focused_by_a_second_start_and_closing_ends_the_program(self):
        os.makedirs(os.path.join(self.home, "data"))
        with open(os.path.join(self.home, "data", "settings.json"), "w") as f:
            f.write('{"theme":"system","lang":"ru"}')
        started = time.monotonic()
        p = self.start(xserver=self.x)
        self.assertTrue(wait_for(lambda: p.window_pid(), 10), "no window.pid")
        pid = p.window_pid()
        ids = []
        self.assertTrue(wait_for(lambda: ids.extend(self.x.run(
            "xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Velmora$",
            check=False).split()) or ids, 20), "the window process shows no Velmora window")
        win = ids[0]
        # The page inside the window pinged (nothing else loads it here).
        self.assertTrue(wait_for(lambda: "page: first ping" in p.log(), 20), p.log())
        if SCREENSHOT:
            # The page shows itself once the first state document has come.
            def drawn():
                self.x.run("import", "-window", "root", SCREENSHOT)
                return int(self.x.run("identify", "-format", "%k", SCREENSHOT)) > 50
            wait_for(drawn, 10, step=0.5)
        # The page came in time: the browser is never asked, past the 10 seconds too.
        time.sleep(max(0, 11 - (time.monotonic() - started)))
        self.assertEqual(p.opened(), [])
        self.assertTrue(p.alive())

        # A second start brings this window to the front instead of opening another.
        cover = subprocess.Popen(
            ["/usr/bin/python3", "-c",
             "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk\n"
             "w = Gtk.Window(title='cover'); w.set_default_size(1920, 1080); w.move(0, 0)\n"
             "w.connect('destroy', Gtk.main_quit); w.show_all(); w.present(); Gtk.main()"],
            env=self.x.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (cover.kill(), cover.wait()))
        self.assertTrue(wait_for(lambda: self.visible_windows("^cover$"), 15))
        self.x.run("xdotool", "search", "--onlyvisible", "--name", "^cover$", "windowraise",
                   "windowfocus", "--sync")
        self.assertTrue(wait_for(lambda: self.x.run("xdotool", "getwindowfocus").strip() != win, 5))
        second = Program(self.home, xserver=self.x, print_url=False)
        self.addCleanup(second.stop)
        self.assertEqual(second.exit_status(10), 0)
        self.assertTrue(wait_for(lambda: self.x.run("xdotool", "getwindowfocus").strip() == win, 5),
                        "the running window did not come to the front")
        self.assertEqual(self.visible_windows(), [win], "a second window appeared")
        self.assertEqual(p.window_pid(), pid)
        cover.kill()
        cover.wait()

        # Closing the window ends the program at once, without the goodbye delay.
        self.x.run("xdotool", "windowfocus", "--sync", win)
        closed = time.monotonic()
        self.x.run("xdotool", "key", "ctrl+w")
        self.assertEqual(p.exit_status(10), 0)
        self.assertLess(time.monotonic() - closed, 3)
        self.assertIsNone(p.window_pid())
        self.assertFalse(os.path.exists(os.path.join(p.data, "instance.url")))
        self.assertEqual(p.opened(), [])
        self.assertFalse(os.path.exists(p.forward_page()))

    def test_closing_the_window_leaves_the_program_to_an_open_tab(self):
        p = self.start(xserver=self.x)
        self.assertTrue(wait_for(lambda: "page: first ping" in p.log(), 30), p.log())
        pid = p.window_pid()
        ids = []
        self.assertTrue(wait_for(lambda: ids.extend(self.x.run(
            "xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Velmora$",
            check=False).split()) or ids, 20), "no Velmora window")
        base = p.url.split("/?")[0]

        def tab(route, data=b"{}"):
            req = urllib.request.Request(base + route, data=data, method="POST",
                                         headers={"X-Token": p.token, "X-Page": "tab-1"})
            with no_proxy_opener().open(req, timeout=5) as r:
                return r.status

        # A browser tab polls as the page does.
        stop = threading.Event()

        def poll():
            while not stop.is_set() and p.alive():
                try:
                    tab("/api/state")
                except OSError:
                    pass
                stop.wait(1.5)
        poller = threading.Thread(target=poll, daemon=True)
        poller.start()
        self.addCleanup(stop.set)
        time.sleep(2)
        self.x.run("xdotool", "windowfocus", "--sync", ids[0])
        self.x.run("xdotool", "key", "ctrl+w")
        self.assertTrue(wait_for(lambda: p.window_pid() is None, 10), "the window did not close")
        time.sleep(6)
        self.assertTrue(p.alive(), "the program quit with a tab still open")
        # The tab's goodbye is the last page's: the program ends after its 3 s.
        stop.set()
        poller.join()
        tab("/bye?t=" + p.token + "&page=tab-1", data=b"")
        self.assertEqual(p.exit_status(10), 0)

    def test_focus_requests_from_its_first_moment_do_not_end_the_window(self):
        # A second start sends SIGUSR1 as soon as window.pid names the window,
        # which may be before the window's Python has run a line.
        p = self.start(xserver=self.x)
        pid = None
        deadline = time.monotonic() + 10
        while pid is None and time.monotonic() < deadline:
            pid = p.window_pid()
        self.assertIsNotNone(pid, "no window.pid")
        end = time.monotonic() + 3
        while time.monotonic() < end:
            try:
                os.kill(pid, signal.SIGUSR1)
            except ProcessLookupError:
                self.fail("the window process ended: " + p.log())
            time.sleep(0.005)
        self.assertTrue(wait_for(lambda: "page: first ping" in p.log(), 20), p.log())
        self.assertEqual(p.window_pid(), pid)
        self.assertTrue(p.alive())
        self.assertEqual(p.opened(), [])

    def test_window_that_fails_at_once_hands_over_to_the_browser_once(self):
        folder = fake_gi(os.path.join(self.home, "nogi"), "raise ImportError(\"No module named 'gi'\")\n")
        p = self.start(xserver=self.x, env={"PYTHONPATH": folder})
        self.assertTrue(wait_for(lambda: p.opened(), 10), "the browser was not asked")
        self.assertEqual(p.opened(), [p.forward_page()])
        self.assertEqual(p.forwarded_to(), p.url)
        self.assertIn("window: closed before the page came: exit status 1 (velmora window:", p.log())
        time.sleep(1.5)
        self.assertEqual(p.opened(), [p.forward_page()], "the browser was asked more than once")
        self.assertTrue(p.alive())
        self.assertEqual(p.api("ping"), 200)  # the page lives on in the browser
        self.assertIsNone(p.window_pid())

    def test_window_that_never_shows_the_page_is_replaced_by_the_browser_after_10_seconds(self):
        folder = fake_gi(os.path.join(self.home, "slowgi"), "import time\ntime.sleep(3600)\n")
        started = time.monotonic()
        p = self.start(xserver=self.x, env={"PYTHONPATH": folder})
        self.assertTrue(wait_for(lambda: p.window_pid(), 10))
        pid = p.window_pid()
        self.assertTrue(wait_for(lambda: p.opened(), 16), "the browser was not asked")
        self.assertGreaterEqual(time.monotonic() - started, 9.5)
        self.assertEqual(p.opened(), [p.forward_page()])
        self.assertEqual(p.forwarded_to(), p.url)
        self.assertIn("window: no page, the browser takes over", p.log())
        self.assertTrue(wait_for(lambda: not pid_alive(pid), 5), "the window was not killed")
        time.sleep(1.5)
        self.assertEqual(p.opened(), [p.forward_page()], "the browser was asked more than once")
        self.assertTrue(p.alive())
        self.assertIsNone(p.window_pid())

    def test_without_webview_the_browser_opens_at_once(self):
        p = self.start(xserver=self.x, env={"VELMORA_NO_WEBVIEW": "1"})
        self.assertTrue(wait_for(lambda: p.opened(), 5))
        self.assertEqual(p.opened(), [p.forward_page()])
        self.assertEqual(p.forwarded_to(), p.url)
        self.assertIsNone(p.window_pid())
        self.assertEqual(self.visible_windows(), [])

    def test_terminal_without_display_or_browser_gets_the_address(self):
        # What a new user sees on a machine without a display: the window script and the
        # opener (status 3: no browser) both fail; the terminal shows the way in.
        p = self.start(terminal=True, print_url=False, env={"STUB_STATUS": "3"})
        url = p.wait_output(r"^Velmora: (http://127\.0\.0\.1:\d+/\?t=[0-9a-f]{48})$", 15).group(1)
        p.wait_output(r"^Откройте в браузере: " + re.escape(url) + "$", 15)
        self.assertEqual(p.opened(), [p.forward_page()])
        self.assertFalse(os.path.exists(p.forward_page()), "a page nobody opened is left")
        self.assertTrue(p.alive())


def main():
    global SCREENSHOT
    parser = argparse.ArgumentParser()
    parser.add_argument("--screenshot", help="write a PNG of the screen with the program's window")
    parser.add_argument("-v", "--verbose", action="store_true")
    args, rest = parser.parse_known_args()
    SCREENSHOT = args.screenshot and os.path.abspath(args.screenshot)
    started = time.monotonic()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(WindowBinaryTest)
    if rest:
        suite = unittest.TestSuite(t for t in suite if any(r in t.id() for r in rest))
    result = unittest.TextTestRunner(verbosity=2 if args.verbose else 1).run(suite)
    failed = len({getattr(t, "test_case", t).id() for t, _ in result.failures + result.errors})
    print("window with the program: %.1f s" % (time.monotonic() - started))
    print("%d passed, %d failed" % (result.testsRun - failed - len(result.skipped), failed))
    return 0 if result.wasSuccessful() and result.testsRun else 1


if __name__ == "__main__":
    sys.exit(main())
