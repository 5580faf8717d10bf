#!/usr/bin/env python3
"""End-to-end test of the packaged launcher's main window on a desktop
without a tray host (Xvfb with openbox, no trayer), the e2e build against
loopback endpoints that offer no update. Checks:

  - a saved geometry is restored and never saved back: for each saved
    rectangle of the table (inside the work area, past its right edge, above
    its top) the window stands at the place pulled into the work area and,
    after 3 s without input, window.json is byte for byte as it was; a first
    start (no window.json) writes none; a move by the user is still saved;
  - Ctrl+Q quits as the application menu's quit does: exit code 0, the
    engine stopped, the geometry not saved;
  - with no tray icon to click, closing the main window quits as the tray's
    "Quit" does: exit code 0, the engine stopped, the geometry saved, the
    single-instance socket removed;
  - the launcher's log has no error and no warning record.

Screenshots, the launcher's output and the home directory stay in --out.
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_e2e import (Failure, check, run, screenshot, visible_windows, wait_for,  # noqa: E402
                       window_geometry)
from launcher_e2e import (SEED_VERSION, check_quiet_log, desktop_test_arguments, engine_health,  # noqa: E402
                          engine_processes, port_open, run_on_desktop, serve)

SCREEN = (1600, 1000)  # no panel: the work area is the whole screen
# Saved rectangle -> where the window's frame must stand: the saved position
# pulled into the work area, each axis by itself.
RESTORES = [
    ("inside the work area", {"width": 1000.0, "height": 700.0, "x": 200.0, "y": 150.0}, (200, 150)),
    ("past the right edge", {"width": 1000.0, "height": 700.0, "x": 5000.0, "y": 100.0}, (600, 100)),
    ("above the top", {"width": 1000.0, "height": 700.0, "x": 300.0, "y": -200.0}, (300, 0)),
]
# The window manager keeps a frame on screen with its borders, which the
# saved inner width does not count: it may nudge the window by that much.
BORDER_SLACK = 4


def frame_geometry(env, window):
    """x, y of the window manager's frame and width, height of the client area."""
    text = run(["xwininfo", "-id", window], env, timeout=10).stdout
    value = lambda key: int(text.split(key + ":", 1)[1].split()[0])
    return (value("Absolute upper-left X") - value("Relative upper-left X"),
            value("Absolute upper-left Y") - value("Relative upper-left Y"),
            value("Width"), value("Height"))


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


class Launcher:
    def __init__(self, args, env, background, name):
        self.env = env
        self.build = args.build
        output = open(os.path.join(args.out, f"{name}.out"), "w")
        wait_for(lambda: not port_open(self.build.engine_port), 60, "the engine port to be free")
        self.process = subprocess.Popen([os.path.join(args.package, "Kestrune")], env=env, stdout=output,
                                        stderr=subprocess.STDOUT)
        background.append(self.process)
        self.window = wait_for(lambda: visible_windows(env, "^Kestrune$"), 30, "the main window")[0]
        wait_for(lambda: engine_health(self.build), 60, "the engine to answer")

    def end(self, what):
        try:
            code = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure(f"the launcher did not end after {what}")
        check(code == 0, f"the launcher exited {code} after {what}")
        check(not port_open(self.build.engine_port), f"the engine still listens after {what}")

    def ctrl_q(self):
        # The key goes to the focused window; a busy window manager may take
        # a moment to give the focus, so the key is pressed again if need be.
        for _ in range(3):
            run(["xdotool", "windowactivate", self.window], self.env, timeout=10)
            time.sleep(0.3)
            run(["xdotool", "key", "ctrl+q"], self.env, timeout=10)
            try:
                self.process.wait(timeout=10)
                break
            except subprocess.TimeoutExpired:
                pass
        self.end("Ctrl+Q")


def test(args, env, background):
    build = args.build
    home = env["HOME"]
    data = build.data_dir(home)
    geometry_file = os.path.join(data, "window.json")
    log_file = build.log_file(home)
    # The server's bundle is the shipped one: nothing to download.
    manifest = {"version": SEED_VERSION, "url": f"http://127.0.0.1:{build.bundle_server_port}/bundle.zip",
                "sha256": "0" * 64, "signature": "0" * 128}
    background.extend([serve(build.bundle_server_port, {"/manifest.json": (200, json.dumps(manifest).encode(), 0),
                                                        "/update-check": (200, b'{"update": false}', 0)}),
                       serve(build.release_port, {"/updater/latest.json": (204, b"", 0)})])

    # A first start: centred, and nothing saved without input. Ctrl+Q saves nothing either.
    launcher = Launcher(args, env, background, "first-start")
    time.sleep(3)
    check(read_bytes(geometry_file) is None, "a first start saved the centred geometry without input")
    x, y, w, h = frame_geometry(env, launcher.window)
    check((w, h) == (1280, 840), f"first start at {w}x{h}")
    launcher.ctrl_q()
    check(read_bytes(geometry_file) is None, "Ctrl+Q saved the geometry")

    for name, saved, (want_x, want_y) in RESTORES:
        text = (json.dumps(saved, indent=2) + "\n").encode()
        with open(geometry_file, "wb") as f:
            f.write(text)
        launcher = Launcher(args, env, background, name.replace(" ", "-"))
        time.sleep(3)
        x, y, w, h = frame_geometry(env, launcher.window)
        check((w, h) == (1000, 700), f"{name}: restored at {w}x{h}")
        check(abs(x - want_x) <= BORDER_SLACK and abs(y - want_y) <= BORDER_SLACK,
              f"{name}: the frame stands at {x},{y}, not at {want_x},{want_y}")
        check(read_bytes(geometry_file) == text, f"{name}: window.json was rewritten: {read_bytes(geometry_file)}")
        screenshot(env, os.path.join(args.out, f"{name.replace(' ', '-')}.png"))
        launcher.ctrl_q()
        check(read_bytes(geometry_file) == text, f"{name}: window.json was rewritten by Ctrl+Q")

    # After the restore a move by the user is saved; with no tray icon to
    # bring a hidden window back, closing it quits as the tray's Quit does.
    launcher = Launcher(args, env, background, "close")
    time.sleep(1)
    run(["xdotool", "windowmove", launcher.window, "100", "200"], env, timeout=10)
    moved = wait_for(lambda: (lambda g: g if g and g["x"] != RESTORES[-1][1]["x"] else None)(
        json.loads(read_bytes(geometry_file) or b"null")), 10, "the move to be saved")
    check(abs(moved["x"] - 100) <= 30 and abs(moved["y"] - 200) <= 30, f"the move was saved as {moved}")
    x, y, w, _ = window_geometry(env, launcher.window)
    run(["xdotool", "mousemove", str(x + w - 10), str(y - 10), "click", "1"], env, timeout=10)  # openbox's close button
    launcher.end("closing the window")
    wait_for(lambda: not engine_processes(data), 10, "the engine process to end")
    check(not os.path.exists(build.socket), "the single-instance socket was left after the close")
    closed = json.loads(read_bytes(geometry_file) or b"null")
    check(closed is not None and closed["width"] == 1000 and closed["height"] == 700,
          f"the close saved {closed}")

    check_quiet_log(log_file)


def main():
    args = desktop_test_arguments()
    return run_on_desktop("launcher window e2e", test, args, f"{SCREEN[0]}x{SCREEN[1]}", tray=False)


if __name__ == "__main__":
    sys.exit(main())
