# Velmora's app window on Linux: GTK 3 + WebKit2GTK 4.1 through PyGObject.
#
# Run as: /usr/bin/python3 -c <this text> <page origin> <icon path, may be "">
# with the page address as one line on standard input: it carries the page
# token, and a command line is readable by every local user. The origin
# (http://127.0.0.1:PORT) tells the program that this process is its window.
# The process lives exactly as long as the window. Without the bindings or a
# display it exits at once with status 1 and one line on stderr, so the caller
# can hand the page to the browser. SIGUSR1 brings the window to the front.
import json
import os
import signal
import subprocess
import sys


# A focus request that comes while GTK is still loading must not end the process
# (SIGUSR1's default action). The program starts us with SIGUSR1 blocked, so such
# a request waits for the real handler; started otherwise, it is ignored until then.
signal.signal(signal.SIGUSR1, signal.SIG_IGN)

# WebKit's JavaScript engine suspends its threads for garbage collection with
# SIGUSR1 unless told otherwise; sharing the signal crashes or hangs the window.
# It reads this once, when WebKit loads, so it is set before anything imports it.
os.environ["JSC_SIGNAL_FOR_GC"] = str(int(signal.SIGPWR))


def fail(msg):
    sys.stderr.write("velmora window: " + msg + "\n")
    sys.stderr.flush()
    os._exit(1)


# With -c, argv[0] is "-c". Take the arguments before GTK's own init rewrites sys.argv.
if len(sys.argv) < 2 or not sys.argv[1]:
    fail("usage: python3 -c <script> <page origin> [icon] < page address")
ORIGIN = sys.argv[1]
ICON = sys.argv[2] if len(sys.argv) > 2 else ""
PAGE = sys.stdin.readline(4096).strip() if sys.stdin else ""
# The window's own helpers need nothing of the program's end of that input.
_null = os.open(os.devnull, os.O_RDONLY)
if _null != 0:
    os.dup2(_null, 0)
    os.close(_null)
if not PAGE.startswith(ORIGIN + "/"):
    # Never the line itself: it may hold the token, and this text goes to the log.
    fail("no address of %s on standard input" % ORIGIN)

# No display: fail before GTK prints its own warnings.
if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
    fail("no display")

try:
    import gi

    gi.require_version("Gdk", "3.0")
    gi.require_version("Gtk", "3.0")
    gi.require_version("WebKit2", "4.1")
    from gi.repository import GLib

    # Before Gtk loads: it fixes the window class (WM_CLASS "velmora", "Velmora",
    # the desktop entry's StartupWMClass) from the name it finds then, else "-c".
    GLib.set_prgname("velmora")
    from gi.repository import Gdk, Gtk, WebKit2
except (ImportError, ValueError) as e:
    fail("GTK 3 / WebKit2GTK 4.1 bindings are missing: %s" % e)

if not Gtk.init_check(None)[0] or Gdk.Display.get_default() is None:
    fail("cannot open the display")

# Schemes a page link may hand to the desktop; anything else stays unopened.
EXTERNAL_SCHEMES = ("http:", "https:", "mailto:")


def open_external(uri):
    if not uri or not uri.lower().startswith(EXTERNAL_SCHEMES):
        return
    try:
        # Own session so a browser that stays around is not tied to this window.
        subprocess.Popen(["xdg-open", uri], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, start_new_session=True)
    except OSError as e:
        sys.stderr.write("velmora window: xdg-open: %s\n" % e)


def origin(uri):
    parts = uri.split("/", 3)
    return "/".join(parts[:3]) if len(parts) >= 3 else uri


def on_create(view, action):
    # window.open(): the address goes to the browser; returning no view makes no window.
    open_external(action.get_request().get_uri())
    return None


def work_area(display):
    monitor = display.get_primary_monitor() or display.get_monitor(0)
    if monitor is None:
        return 1080, 860 + 32
    area = monitor.get_workarea()
    return area.width, area.height


def on_decide_policy(view, decision, kind):
    if kind == WebKit2.PolicyDecisionType.NEW_WINDOW_ACTION:
        # target=_blank links: the default browser, never a second web view.
        open_external(decision.get_navigation_action().get_request().get_uri())
        decision.ignore()
        return True
    if kind == WebKit2.PolicyDecisionType.NAVIGATION_ACTION:
        action = decision.get_navigation_action()
        uri = action.get_request().get_uri()
        if (action.get_navigation_type() == WebKit2.NavigationType.LINK_CLICKED
                and origin(uri) != origin(PAGE)):
            # A plain link to another site must not carry the app window away.
            open_external(uri)
            decision.ignore()
            return True
    return False


# Closing the window while the page runs work (a download, an install, an export) would end it:
# the close is first put to the page, whose closeQuestion() gives the question in its language,
# or "" when nothing runs. A page that does not answer within 3 s lets the window close.
closing = {"asked": False, "allowed": False}


def ask_page_before_close(win, view):
    if closing["allowed"]:
        return False
    if closing["asked"]:
        return True

    def close_now():
        closing["allowed"] = True
        win.close()
        return GLib.SOURCE_REMOVE

    def answered(v, res, _data):
        if not closing["asked"]:
            return
        closing["asked"] = False
        GLib.source_remove(timer)
        try:
            text = v.run_javascript_finish(res).get_js_value().to_string()
        except GLib.Error:
            text = ""
        q = None
        if text and text not in ("undefined", "null"):
            try:
                q = json.loads(text)
            except ValueError:
                q = None
        if not q:
            close_now()
            return
        box = Gtk.MessageDialog(transient_for=win, modal=True, message_type=Gtk.MessageType.QUESTION,
                                buttons=Gtk.ButtonsType.NONE, text=q.get("text", ""))
        box.add_button(q.get("stay", "Остаться"), Gtk.ResponseType.CANCEL)
        box.add_button(q.get("leave", "Закрыть"), Gtk.ResponseType.ACCEPT)
        box.set_default_response(Gtk.ResponseType.CANCEL)
        reply = box.run()
        box.destroy()
        if reply == Gtk.ResponseType.ACCEPT:
            close_now()

    def no_answer():
        if closing["asked"]:
            closing["asked"] = False
            close_now()
        return GLib.SOURCE_REMOVE

    closing["asked"] = True
    timer = GLib.timeout_add_seconds(3, no_answer)
    view.run_javascript("typeof closeQuestion === 'function' ? closeQuestion() : ''", None, answered, None)
    return True


def main():
    GLib.set_application_name("Velmora")

    win = Gtk.Window(title="Velmora")
    free_w, free_h = work_area(Gdk.Display.get_default())
    free_h -= 32
    width, height = max(1, min(1080, free_w)), max(1, min(860, free_h))
    geometry = Gdk.Geometry()
    geometry.min_width = max(1, min(1000, free_w))
    geometry.min_height = max(1, min(680, free_h))
    win.set_geometry_hints(None, geometry, Gdk.WindowHints.MIN_SIZE)
    win.set_default_size(width, height)
    win.set_position(Gtk.WindowPosition.CENTER)
    if ICON:
        try:
            win.set_icon_from_file(ICON)
        except GLib.Error:
            pass  # an unreadable icon leaves the default one

    # Ephemeral: the page keeps nothing between runs, so WebKit writes no cache or storage to disk.
    view = WebKit2.WebView.new_with_context(WebKit2.WebContext.new_ephemeral())
    view.connect("decide-policy", on_decide_policy)
    view.connect("create", on_create)
    # The page closes its own window before a restart (window.close()).
    view.connect("close", lambda v: (closing.update(allowed=True), win.close()))
    # A crashed web process would leave a blank window that never pings again.
    view.connect("web-process-terminated", lambda v, reason: v.reload())
    win.add(view)
    win.connect("delete-event", lambda w, e: ask_page_before_close(win, view))

    accel = Gtk.AccelGroup()
    for key in (Gdk.KEY_q, Gdk.KEY_w):
        accel.connect(key, Gdk.ModifierType.CONTROL_MASK, 0,
                      lambda *a: (win.close(), True)[1])
    win.add_accel_group(accel)
    win.connect("destroy", lambda w: Gtk.main_quit())

    def bring_to_front():
        stamp = Gtk.get_current_event_time()
        gdk_win = win.get_window()
        if gdk_win is not None and not stamp:
            try:
                gi.require_version("GdkX11", "3.0")
                from gi.repository import GdkX11

                if isinstance(gdk_win, GdkX11.X11Window):
                    stamp = GdkX11.x11_get_server_time(gdk_win)
            except (ImportError, ValueError):
                pass
        win.present_with_time(stamp or Gdk.CURRENT_TIME)
        return GLib.SOURCE_CONTINUE

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, bring_to_front)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1})
    # Python's own SIGINT handler would wait for Python code that never runs inside Gtk.main.
    signal.signal(signal.SIGINT, signal.SIG_DFL)

    view.load_uri(PAGE)
    win.show_all()
    win.present()
    Gtk.main()


main()
sys.exit(0)
