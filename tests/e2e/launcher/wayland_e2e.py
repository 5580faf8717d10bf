#!/usr/bin/env python3
"""End-to-end test of the packaged launcher in a Wayland session: a weston
compositor (its X11 back end, so that it has a seat with a pointer and a
keyboard as a desktop has) nested in Xvfb, and the launcher started with
WAYLAND_DISPLAY set and neither DISPLAY nor GDK_BACKEND, so GTK picks
Wayland. The e2e build, against loopback endpoints that offer no update.
Checks:

  - the launcher starts, the engine answers and the main window shows the
    page;
  - past the tray refresh (1.8 s after set-up) the launcher's log has no
    error and no warning record, GTK's and GDK's own included: where the
    display has no system tray no status icon is made or updated.

Closing the window is not driven here: weston's X11 back end does not take
a synthetic X pointer reliably. That with no tray icon the close quits is
the window test's, on X11 without a tray host.

Screenshots, the launcher's output, the compositor's log and the home
directory stay in --out.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_e2e import Failure, check, start_xvfb, wait_for  # noqa: E402
from launcher_e2e import (SEED_VERSION, check_quiet_log, desktop_test_arguments, engine_health,  # noqa: E402
                          port_open, serve, tear_down)

SCREEN = (1600, 1000)
WAYLAND_SOCKET = "wayland-kestrune"


def start_compositor(out, background):
    """Xvfb, weston on it and a session bus; the environment for Wayland
    clients (no DISPLAY)."""
    # Screenshots are read from Xvfb's frame buffer file: a screenshot taken
    # through the X server (import) grabs it, and weston then ignores the
    # pointer for good.
    xvfb, display = start_xvfb(f"{SCREEN[0]}x{SCREEN[1]}", "-fbdir", out)
    background.append(xvfb)
    x_env = {k: v for k, v in os.environ.items()
             if not k.startswith(("XDG_", "WAYLAND_", "GDK_")) and k not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    x_env["DISPLAY"] = f":{display}"
    # The compositor's socket and the launcher's own single-instance socket
    # live in a private runtime directory (mkdtemp makes it 0700).
    runtime = tempfile.mkdtemp(prefix="kestrune-wl-")
    background.append(runtime)
    weston_env = dict(x_env, XDG_RUNTIME_DIR=runtime)
    background.append(subprocess.Popen(
        ["weston", "--backend=x11-backend.so", "--no-config", f"--socket={WAYLAND_SOCKET}",
         "--idle-time=0", f"--width={SCREEN[0]}", f"--height={SCREEN[1]}"],
        env=weston_env, stdout=open(os.path.join(out, "weston.log"), "w"), stderr=subprocess.STDOUT))
    wait_for(lambda: os.path.exists(os.path.join(runtime, WAYLAND_SOCKET)), 60, "weston's socket")

    env = {k: v for k, v in x_env.items() if k != "DISPLAY"}
    env.update(HOME=os.path.join(out, "home"), XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY=WAYLAND_SOCKET,
               NO_AT_BRIDGE="1")
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                           stdout=subprocess.PIPE, text=True)
    background.append(bus)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    return env


def screenshot(out, name):
    """Saves the screen as `name` in `out` (PNG); its width, height and RGB bytes."""
    path = os.path.join(out, name)
    subprocess.run(["convert", "xwd:" + os.path.join(out, "Xvfb_screen0"), path], check=True, timeout=30)
    size = subprocess.run(["identify", "-format", "%w %h", path], check=True, capture_output=True, text=True,
                          timeout=30).stdout
    width, height = map(int, size.split())
    pixels = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], check=True, capture_output=True,
                            timeout=30).stdout
    return width, height, pixels


def page_shown(out, name):
    """Whether the screen shows the launcher page: rows where more than half
    the pixels are white (the page's background)."""
    width, height, pixels = screenshot(out, name)
    white = b"\xff\xff\xff"
    rows = 0
    for y in range(height):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        rows += sum(1 for x in range(width) if row[x * 3:x * 3 + 3] == white) > width // 2
    return rows > height // 2


def test(args, env, background):
    build = args.build
    log_file = build.log_file(env["HOME"])
    # The server's bundle is the shipped one: nothing to download, nothing to warn about.
    manifest = {"version": SEED_VERSION, "url": f"http://127.0.0.1:{build.bundle_server_port}/bundle.zip",
                "sha256": "0" * 64, "signature": "0" * 128}
    background.extend([serve(build.bundle_server_port, {"/manifest.json": (200, json.dumps(manifest).encode(), 0),
                                                  "/update-check": (200, b'{"update": false}', 0)}),
                       serve(build.release_port, {"/updater/latest.json": (204, b"", 0)})])

    wait_for(lambda: not port_open(build.engine_port), 60, "the engine port to be free")
    output = open(os.path.join(args.out, "launcher.out"), "w")
    launcher = subprocess.Popen([os.path.join(args.package, "Kestrune")], env=env, stdout=output,
                                stderr=subprocess.STDOUT)
    background.append(launcher)
    wait_for(lambda: engine_health(build), 60, "the engine to answer")
    # The tray refresh runs 0.3 s and 1.8 s after set-up; the page loads meanwhile.
    time.sleep(3)
    wait_for(lambda: page_shown(args.out, "window.png"), 30, "the window's page")
    check(launcher.poll() is None, f"the launcher ended with {launcher.returncode}")

    check_quiet_log(log_file)


def main():
    args = desktop_test_arguments()
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(os.path.join(args.out, "home"))
    background = []
    try:
        env = start_compositor(args.out, background)
        test(args, env, background)
    except (Failure, subprocess.SubprocessError) as failure:
        try:
            screenshot(args.out, "failure.png")
        except (subprocess.SubprocessError, ValueError):
            pass
        print(f"FAILED: {failure}\n(see {args.out})", file=sys.stderr)
        return 1
    finally:
        runtimes = [item for item in background if isinstance(item, str)]
        tear_down(args.build, {"HOME": os.path.join(args.out, "home")},
                  [item for item in background if not isinstance(item, str)])
        for runtime in runtimes:
            shutil.rmtree(runtime, ignore_errors=True)
    print("launcher wayland e2e: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
