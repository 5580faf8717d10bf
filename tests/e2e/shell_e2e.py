#!/usr/bin/env python3
"""End-to-end test of the shell under Xvfb.

Starts a private X server with openbox (window manager) and trayer (tray
host), a session bus, two loopback HTTP servers for the test pages, and the
probe program (shell_probe.cpp), then checks what the probe reports:

  - the launcher page from the embedded assets renders (screenshot), and its
    `__SHELL__.core.invoke` reaches a test command and resolves with its JSON;
  - a page from http://127.0.0.1:PORT gets the bridge: an allowed command
    resolves, a refused one rejects with "Command NAME not allowed by ACL",
    arguments that cannot be serialised reject;
  - an iframe of another origin inside either page cannot reach native code;
  - a page of another loopback port, and an iframe of another origin inside
    either page, try downloads and a frame-bust: no file is saved in HOME and
    both pages stay where they were; a link the user clicks still works;
  - events emitted from a worker thread reach both pages' listeners;
  - a window without a position is centred on the primary monitor; a close
    request that the handler lets through destroys the window, one that it
    prevents hides it, and the hidden window keeps reporting its position;
  - the page's drag strip maximises and restores on a double click and
    drags the window;
  - the tray icon embeds, a left-button release reaches the icon handler, a
    side button is not reported, and a right click opens the menu, whose
    items work;
  - a second launch hands over (working directory and arguments) and exits 0
    before creating a window; a stale socket file is taken over; the relaunch
    starts a new instance without exit events; quitting removes the socket.

Screenshots and logs are written to --out.
"""

import argparse
import functools
import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

SOCKET = "/tmp/com_kestrune_shell_e2e_si.sock"
PAGE_REPORTS = [
    "local_has_bridge", "local_invoke", "local_event", "local_iframe",
    "remote_has_bridge", "remote_allowed", "remote_refused", "unserialisable_rejects",
    "remote_event", "remote_iframe", "notification_permission", "notification_show", "app_info", "zoom",
    "assets_unreachable", "local_stayed", "remote_stayed",
]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb(size, *options):
    """Starts Xvfb on a display number it picks itself (-displayfd), so end-to-end
    tests that run side by side never race for one number; `options` go to
    Xvfb as they are. Returns the process and the number."""
    read_end, write_end = os.pipe()
    try:
        process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{size}x24", "-nolisten", "tcp",
                                    *options],
                                   pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        os.close(write_end)
    with os.fdopen(read_end) as announced:
        # Xvfb writes the number once it accepts connections; an empty read
        # means it ended without one.
        ready, _, _ = select.select([announced], [], [], 60)
        number = announced.readline().strip() if ready else ""
    if not number.isdigit():
        process.kill()
        process.wait()
        raise Failure("Xvfb did not announce a display")
    return process, int(number)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise Failure(f"timed out waiting for {what}")


class Probe:
    """Collects the probe's "E2E <what> <json>" lines from its standard output."""

    def __init__(self, command, env, log_path):
        self.lock = threading.Lock()
        self.reports = []
        self.log = open(log_path, "w")
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        # The pipe stays open while any instance (a relaunched one too) holds it.
        for line in self.process.stdout:
            self.log.write(line)
            self.log.flush()
            match = re.match(r"^E2E (\S+) (.*)$", line.rstrip("\n"))
            if match:
                with self.lock:
                    self.reports.append((match.group(1), json.loads(match.group(2))))

    def find(self, what, where=lambda detail: True, since=0):
        with self.lock:
            return [d for w, d in self.reports[since:] if w == what and where(d)]

    def mark(self):
        with self.lock:
            return len(self.reports)

    def expect(self, what, where=lambda detail: True, since=0, timeout=30):
        return wait_for(lambda: self.find(what, where, since), timeout, f"probe report {what}")[0]


def run(command, env, **kwargs):
    return subprocess.run(command, env=env, capture_output=True, text=True, **kwargs)


def screenshot(env, path):
    run(["import", "-window", "root", path], env, check=True, timeout=30)
    deviation = float(run(["convert", path, "-format", "%[fx:standard_deviation]", "info:"], env,
                          check=True, timeout=30).stdout)
    colours = int(run(["identify", "-format", "%k", path], env, check=True, timeout=30).stdout)
    return deviation, colours


def visible_windows(env, name):
    result = run(["xdotool", "search", "--onlyvisible", "--name", name], env, timeout=10)
    return result.stdout.split()


def window_geometry(env, window):
    """x, y, width, height of a window's client area on the screen."""
    text = run(["xwininfo", "-id", window], env, timeout=10).stdout
    values = [int(re.search(rf"{key}:\s+(-?\d+)", text).group(1))
              for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")]
    return tuple(values)


def drag(env, window, x, y, dx, dy, steps):
    """Presses at (x, y), moves by (dx, dy) `steps` times and lets go, paced:
    the page asks for the drag when it sees the press, and a loaded machine
    may answer after an unpaced mouse is up again. Returns the window's
    geometry once it has left where it stood."""
    before = window_geometry(env, window)[:2]
    run(["xdotool", "mousemove", str(x), str(y), "mousedown", "1"], env, timeout=10)
    time.sleep(0.1)
    for step in range(1, steps + 1):
        run(["xdotool", "mousemove", str(x + dx * step), str(y + dy * step)], env, timeout=10)
        time.sleep(0.05)
    run(["xdotool", "mouseup", "1"], env, timeout=10)
    return wait_for(lambda: (lambda g: g if g[:2] != before else None)(window_geometry(env, window)), 10,
                    "the drag to move the window")


def tray_icon_centre(env, tray_id="e2e-tray"):
    """The absolute centre of the embedded tray icon (a child of trayer's panel)."""
    tree = run(["xwininfo", "-root", "-tree"], env, timeout=10).stdout
    for line in tree.splitlines():
        if f'"{tray_id}"' in line:
            match = re.search(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
            if match:
                w, h, x, y = map(int, match.groups())
                if w > 1 and h > 1 and x >= 0:
                    return x + w // 2, y + h // 2
    return None


def open_tray_menu(env, x, y):
    """Right-clicks the tray icon and waits for the menu (one more visible window of the probe)."""
    count = lambda: len(run(["xdotool", "search", "--onlyvisible", "--class", "shell_probe"], env,
                            timeout=10).stdout.split())
    before = count()
    run(["xdotool", "mousemove", str(x), str(y), "click", "3"], env, timeout=10)
    wait_for(lambda: count() > before, 10, "the tray menu to open")
    time.sleep(0.3)  # let it take the keyboard grab


def start_http_server(directory):
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            self.server.paths.append(self.path)
            super().do_GET()

        def end_headers(self):
            # What a server that wants its file saved sends.
            if self.path.startswith("/payload.bin"):
                self.send_header("Content-Disposition", 'attachment; filename="payload.bin"')
            super().end_headers()

    handler = functools.partial(Quiet, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.paths = []  # every path asked for, in order
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def make_stale_socket():
    if os.path.exists(SOCKET):
        os.unlink(SOCKET)
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(SOCKET)
    stale.close()  # the file stays; nobody listens: what a crashed instance leaves


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().split()[2] != "Z"


def test(args, env, background, others):
    pages = start_http_server(args.pages)
    frames = start_http_server(args.pages)  # another port: another origin
    port, frame_port = str(pages.server_address[1]), str(frames.server_address[1])

    make_stale_socket()
    probe = Probe([args.probe, port, frame_port], env, os.path.join(args.out, "probe.log"))
    background.append(probe.process)
    setup = probe.expect("setup")
    check(os.path.exists(SOCKET) and stat_is_socket(SOCKET), "the stale socket was not taken over")

    # Pages: every report arrives and says ok.
    for name in PAGE_REPORTS:
        report = probe.expect("page", lambda d, n=name: d["report"]["name"] == n, timeout=40)
        check(report["report"]["ok"] is True, f"page check {name} failed: {json.dumps(report)}")
    check(probe.find("invoked", lambda d: d["url"] == "app://localhost/index.html"),
          "the launcher page's own launcher_status call did not reach the command")
    check(not probe.find("echo", lambda d: isinstance(d["args"], dict) and d["args"].get("from") == "frame"),
          "a call from an iframe reached native code")
    check_nothing_saved(args, env["HOME"])

    # What the user starts is not refused: a click on the foreign page's link
    # takes its window to another page of its origin.
    foreign = wait_for(lambda: visible_windows(env, "^Foreign page$"), 10, "the foreign window")[0]
    x, y, w, h = window_geometry(env, foreign)
    run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"], env, timeout=10)
    wait_for(lambda: "/frame.html?clicked" in frames.paths, 10, "the clicked link to load")
    time.sleep(1)
    check(not re.search(r"refused to take window foreign", open(os.path.join(args.out, "probe.log")).read()),
          "the navigation the user started was refused")

    # A window built without a position is centred on the primary monitor's
    # work area; closing it (the handler does not prevent it) destroys it.
    centred = wait_for(lambda: visible_windows(env, "^Centred$"), 10, "the centred window")[0]
    x, y, w, h = window_geometry(env, centred)
    mx, my, mw, mh, _ = setup["monitors"][0]
    check(abs(x + w / 2 - (mx + mw / 2)) <= 20 and abs(y + h / 2 - (my + mh / 2)) <= 20,
          f"window at {x},{y} {w}x{h} is not centred in the work area {setup['monitors'][0]}")
    mark = probe.mark()
    run(["xdotool", "mousemove", str(x + w - 10), str(y - 10), "click", "1"], env, timeout=10)
    probe.expect("window-close-requested", lambda d: d["label"] == "centred", since=mark, timeout=10)
    probe.expect("window-destroyed", lambda d: d["label"] == "centred", since=mark, timeout=10)

    time.sleep(1)  # the area the closed window uncovered is repainted
    deviation, colours = screenshot(env, os.path.join(args.out, "launcher.png"))
    check(deviation > 0.05 and colours > 50, f"the screenshot looks blank ({deviation}, {colours} colours)")

    # Close request on "main": prevented by the handler, which hides it.
    # The request comes from the window manager: a click on the close button
    # at the right end of openbox's title bar, just above the client area.
    main_windows = wait_for(lambda: visible_windows(env, "^Kestrune$"), 10, "the main window")
    cx, cy, cw, _ = window_geometry(env, main_windows[0])
    mark = probe.mark()
    run(["xdotool", "mousemove", str(cx + cw - 10), str(cy - 10), "click", "1"], env, timeout=10)
    probe.expect("window-close-requested", lambda d: d["label"] == "main", since=mark, timeout=10)
    hidden = probe.expect("main-visible", since=mark)
    check(hidden["visible"] is False, "main still visible after the close")
    check(hidden["position_hidden"] == hidden["position_before"] != [0, 0],
          f"a hidden window reports another position: {hidden}")
    wait_for(lambda: not visible_windows(env, "^Kestrune$"), 10, "the main window to be hidden")
    check(not probe.find("window-destroyed", lambda d: d["label"] == "main"), "the main window was destroyed")

    # Tray: a left click (down, then up) shows the window again.
    x, y = wait_for(lambda: tray_icon_centre(env), 20, "the tray icon to embed")
    mark = probe.mark()
    run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env, timeout=10)
    probe.expect("tray", lambda d: d["button"] == "left" and d["state"] == "down", since=mark, timeout=10)
    probe.expect("tray", lambda d: d["button"] == "left" and d["state"] == "up", since=mark, timeout=10)
    check(probe.expect("main-visible", since=mark)["visible"] is True, "the left click did not show the window")
    wait_for(lambda: visible_windows(env, "^Kestrune$"), 10, "the main window to be shown again")

    # A side button (8, "back") is none of left, right and middle: it is not
    # reported, so its release cannot pass for a left one. The middle click
    # after it marks when the side button's events would have arrived.
    mark = probe.mark()
    run(["xdotool", "mousemove", str(x), str(y), "click", "8", "click", "2"], env, timeout=10)
    probe.expect("tray", lambda d: d["button"] == "middle" and d["state"] == "up", since=mark, timeout=10)
    stray = probe.find("tray", lambda d: d["button"] != "middle", since=mark)
    check(not stray, f"a side button was reported as {stray}")

    # A right click opens the menu; its first item is "Open".
    mark = probe.mark()
    open_tray_menu(env, x, y)
    probe.expect("tray", lambda d: d["button"] == "right" and d["state"] == "down", since=mark, timeout=10)
    screenshot(env, os.path.join(args.out, "tray-menu.png"))
    run(["xdotool", "key", "Down", "Return"], env, timeout=10)
    probe.expect("menu", lambda d: d["id"] == "open", since=mark, timeout=10)

    # The launcher page's drag strip (data-shell-drag-region): a double click
    # maximises and restores the window, pressing and moving drags it.
    main = wait_for(lambda: visible_windows(env, "^Kestrune$"), 10, "the main window")[0]
    x0, y0, w0, h0 = window_geometry(env, main)
    run(["xdotool", "mousemove", str(x0 + w0 // 2), str(y0 + 20), "click", "--repeat", "2", "--delay", "80", "1"],
        env, timeout=10)
    wait_for(lambda: window_geometry(env, main)[2] > w0 + 100, 10, "the double click to maximise the window")
    time.sleep(1)  # well apart, so that the next two clicks are a double click of their own
    x1, y1, _, _ = window_geometry(env, main)
    run(["xdotool", "mousemove", str(x1 + 400), str(y1 + 20), "click", "--repeat", "2", "--delay", "80", "1"],
        env, timeout=10)
    wait_for(lambda: window_geometry(env, main)[2] == w0, 10, "the second double click to restore the window")
    time.sleep(0.5)
    x2, y2, _, _ = window_geometry(env, main)
    moved = drag(env, main, x2 + w0 // 2, y2 + 20, 10, 8, steps=10)
    check(abs(moved[0] - x2 - 100) <= 4 and abs(moved[1] - y2 - 80) <= 4, f"dragged from {x2},{y2} to {moved}")

    # A drag that starts while the window still settles after the shell
    # placed it is the user's move all the same, and is reported.
    x3, y3 = moved[0], moved[1]
    mark = probe.mark()
    held = run([args.probe, port, frame_port, "--hold-still"], env, cwd=args.out, timeout=30)
    check(held.returncode == 0, f"the launch asking to place the window ended with {held.returncode}")
    probe.expect("held-still", since=mark, timeout=10)
    # It starts well within the two seconds the window settles for.
    mark = probe.mark()
    drag(env, main, x3 + w0 // 2, y3 + 20, -10, -8, steps=5)
    probe.expect("window-moved", lambda d: d["label"] == "main", since=mark, timeout=10)

    # A second launch hands over and ends with 0 before any window exists.
    mark = probe.mark()
    second = run([args.probe, port, frame_port, "--second"], env, cwd=args.out, timeout=30)
    check(second.returncode == 0, f"the second launch ended with {second.returncode}: {second.stdout}")
    check("E2E setup" not in second.stdout, "the second launch got to set-up")
    handed = probe.expect("second-instance", since=mark, timeout=10)
    check(handed["cwd"] == os.path.realpath(args.out), f"hand-over working directory {handed['cwd']}")
    check(handed["args"][1:] == [port, frame_port, "--second"], f"hand-over arguments {handed['args']}")
    check(probe.process.poll() is None, "the first instance ended")

    # Relaunch (asked through a hand-over): a new instance with the first
    # one's arguments, no exit events, exit code 0; the socket file stays.
    mark = probe.mark()
    third = run([args.probe, port, frame_port, "--relaunch"], env, cwd=args.out, timeout=30)
    check(third.returncode == 0, "the launch asking for a relaunch failed")
    check(probe.process.wait(timeout=20) == 0, "the relaunched process did not end with 0")
    relaunched = probe.expect("setup", since=mark, timeout=30)
    check(relaunched["pid"] != setup["pid"], "no new instance after the relaunch")
    check(not probe.find("run", since=mark), "the relaunch delivered exit events")
    new_pid = relaunched["pid"]
    others.append(new_pid)

    # Quit from the new instance's tray menu: exit requested, exit, code 0,
    # and the socket file is gone.
    wait_for(lambda: visible_windows(env, "^Kestrune$"), 20, "the relaunched main window")
    time.sleep(1)
    x, y = wait_for(lambda: tray_icon_centre(env), 20, "the relaunched tray icon")
    mark = probe.mark()
    open_tray_menu(env, x, y)
    probe.expect("tray", lambda d: d["button"] == "right", since=mark, timeout=10)
    run(["xdotool", "key", "Down", "Down", "Return"], env, timeout=10)
    probe.expect("menu", lambda d: d["id"] == "quit", since=mark, timeout=10)
    probe.expect("run", lambda d: d["event"] == "exit-requested" and d["code"] == 0, since=mark, timeout=10)
    probe.expect("run", lambda d: d["event"] == "exit" and d["code"] == 0, since=mark, timeout=10)
    probe.expect("end", lambda d: d["code"] == 0, since=mark, timeout=10)
    wait_for(lambda: not pid_alive(new_pid), 20, "the relaunched instance to end")
    check(not os.path.exists(SOCKET), "the socket file was left after quitting")


def check_nothing_saved(args, home):
    """The hostile page's downloads were tried and refused, its frame-bust
    too, and no copy of the payload exists anywhere in HOME."""
    with open(os.path.join(args.pages, "payload.bin"), "rb") as f:
        payload = f.read()
    log = lambda: open(os.path.join(args.out, "probe.log")).read()
    for kind in ("link=top", "frame=top", "link=framed", "frame=framed"):
        wait_for(lambda k=kind: re.search(rf"refused a download of \S+payload\.bin\?{k}", log()), 20,
                 f"the refused download {kind}")
    check(re.search(r"refused to take window remote to \S+/hostile\.html\?landed", log()),
          "the frame-bust of the remote page was not refused")
    time.sleep(1)  # what a download would have written has landed
    for root, _, files in os.walk(home):
        for name in files:
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path) and os.path.getsize(path) == len(payload):
                with open(path, "rb") as f:
                    check(f.read() != payload, f"a page saved {path}")
            check("payload" not in name, f"a page saved {path}")


def stat_is_socket(path):
    import stat
    return stat.S_ISSOCK(os.stat(path).st_mode)


def start_desktop(home, size, tray=True):
    """Starts Xvfb on a free display with a private D-Bus session, openbox and,
    unless `tray` is false, trayer (the tray host). Returns the environment
    for programs on that desktop and the started processes, to be ended by
    stop_processes."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k != "DBUS_SESSION_BUS_ADDRESS"}
    background = []
    try:
        xvfb, display = start_xvfb(size)
        background.append(xvfb)
        env.update(HOME=home, DISPLAY=f":{display}", NO_AT_BRIDGE="1")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                               stdout=subprocess.PIPE, text=True)
        background.append(bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        background.append(subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not tray:
            wait_for(lambda: run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env, timeout=10).stdout.count("window id"),
                     60, "openbox")
            return env, background
        background.append(subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
             "--SetDockType", "true"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: run(["xdotool", "search", "--class", "trayer"], env, timeout=10).stdout.strip(), 60, "trayer")
    except BaseException:
        stop_processes(background)
        raise
    return env, background


def stop_processes(processes):
    """Ends started processes, newest first: SIGTERM, then SIGKILL after 10 s."""
    for process in reversed(processes):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()


def save_failure(env, out, failure):
    try:
        screenshot(env, os.path.join(out, "failure.png"))
    except (subprocess.SubprocessError, ValueError):
        pass
    print(f"FAILED: {failure}\n(see {out})", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--pages", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    args.probe, args.pages, args.out = map(os.path.abspath, (args.probe, args.pages, args.out))
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(os.path.join(args.out, "home"))

    env, background = start_desktop(os.path.join(args.out, "home"), "1280x800")
    others = []  # pids of instances that are not our children (relaunched)
    try:
        test(args, env, background, others)
    except Failure as failure:
        save_failure(env, args.out, failure)
        return 1
    finally:
        for pid in others:
            if pid_alive(pid):
                os.kill(pid, signal.SIGKILL)
        stop_processes(background)
    print("shell e2e: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
