#!/usr/bin/env python3
"""End-to-end test of the packaged launcher (the e2e build: loopback bundle
server and release endpoint, test keys) under Xvfb with openbox and trayer.

A temporary home, a copy of the package, a loopback bundle server at the
build's bundle server address offering a newer engine bundle (the sample
engine) and a release endpoint at the build's address offering a newer
launcher (the package with a marker file); both are made by
scripts/publish.sh with the test keys, as a publisher makes them. The
build's engine port, addresses and identifier come from its CMake cache, on
the command line. Checks:

  - the first start installs the shipped seed bundle, runs the engine on the
    build's engine port and shows its page in the main window;
  - the background update leaves the server's bundle pending, the engine's
    page offers it, and its "Refresh now" button switches the running
    engine to it (pointer files switched, the old bundle pruned);
  - the launcher's own update check installs the published release over
    the package copy and announces it;
  - a second launch hands over and exits 0; the first instance logs it;
  - the tray's "Quit" ends the launcher with exit code 0, stops the engine,
    saves the window geometry and removes the single-instance socket;
  - the launcher's log has no error and no warning record (the libraries'
    own included) but the one for the release's plain-HTTP loopback address.

Screenshots, the launcher's output and the home directory stay in --out.
"""

import argparse
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from shell_e2e import (Failure, check, pid_alive, run, save_failure, screenshot, start_desktop,  # noqa: E402
                       stop_processes, tray_icon_centre, visible_windows, wait_for, window_geometry)

SEED_VERSION = "1.0.0"
NEW_VERSION = "1.0.1"
TRAY_ID = "kestrune-tray"
# Below the launcher's 60 s limit for a self-update request.
GATE_TIMEOUT = 45
RELEASE_MARKER = "published-release"


class Build:
    """The e2e build's constants, as its CMake cache holds them."""

    def __init__(self, args):
        self.identifier = args.app_identifier
        self.engine_port = args.engine_port
        self.engine = f"http://127.0.0.1:{args.engine_port}"
        self.bundle_server_port = urllib.parse.urlsplit(args.bundle_server).port
        self.release_port = urllib.parse.urlsplit(args.release_endpoint).port
        # The launcher's shared socket: the identifier with '.' and '-' made '_'.
        self.socket = "/tmp/" + re.sub("[.-]", "_", self.identifier) + "_si.sock"

    def data_dir(self, home):
        return os.path.join(home, ".local", "share", self.identifier)

    def log_file(self, home):
        return os.path.join(home, ".local", "state", self.identifier, "Kestrune.log")


def add_build_arguments(parser):
    parser.add_argument("--engine-port", type=int, required=True, help="KESTRUNE_TEST_ENGINE_PORT")
    parser.add_argument("--app-identifier", required=True, help="KESTRUNE_TEST_APP_IDENTIFIER")
    parser.add_argument("--bundle-server", required=True, help="KESTRUNE_TEST_BUNDLE_SERVER")
    parser.add_argument("--release-endpoint", required=True, help="KESTRUNE_TEST_RELEASE_ENDPOINT")


def desktop_test_arguments():
    """The arguments of a test that runs the package on a desktop of its own:
    --package, --out and the build's values, paths made absolute."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True, help="the packaged launcher's directory")
    parser.add_argument("--out", required=True)
    add_build_arguments(parser)
    args = parser.parse_args()
    args.build = Build(args)
    args.package, args.out = map(os.path.abspath, (args.package, args.out))
    return args


def check_quiet_log(log_file, allowed=()):
    """Fails on an ERROR or WARN record of the launcher's log, other than
    those holding one of the `allowed` texts."""
    records = [line for line in read_text(log_file).splitlines()
               if ("][ERROR]" in line or "][WARN]" in line) and not any(text in line for text in allowed)]
    check(not records, "the log has error or warning records:\n" + "\n".join(records))


def publish(args, *command):
    """Runs scripts/publish.sh; the paths it printed (archive, manifest)."""
    script = os.path.join(args.source, "scripts", "publish.sh")
    done = subprocess.run(["bash", script, *command], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise Failure(f"publish.sh {command[0]} failed:\n{done.stderr}")
    return done.stdout.split()


def copy_tree(source, target):
    """A copy of `source` whose files are hard links where the file system allows."""
    try:
        shutil.copytree(source, target, symlinks=True, copy_function=os.link)
    except (OSError, shutil.Error):
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(source, target, symlinks=True)


def next_patch(version):
    major, minor, patch = version.split("+")[0].split("-")[0].split(".")
    return f"{major}.{minor}.{int(patch) + 1}"


def serve(port, routes):
    """A loopback HTTP server answering GET paths (query ignored) from `routes`:
    path -> (status, body bytes, delay in seconds, or an event to wait for
    up to GATE_TIMEOUT; unset by then, the answer is 503)."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            status, body, delay = routes.get(self.path.split("?")[0], (404, b"not found", 0))
            if isinstance(delay, threading.Event):
                if not delay.wait(GATE_TIMEOUT):
                    status, body = 503, b"the test did not open the gate"
            else:
                time.sleep(delay)
            self.send_response(status)
            if status != 204:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if status != 204:
                self.wfile.write(body)

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = wait_for(lambda: try_bind(port, Handler), 60, f"port {port} to be free")
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def try_bind(port, handler):
    try:
        return http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    except OSError:
        return None


def engine_health(build):
    try:
        with urllib.request.urlopen(build.engine + "/api/health", timeout=1) as reply:
            return json.load(reply)["data"]
    except (OSError, ValueError, KeyError):
        return None


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def main_window(env):
    windows = visible_windows(env, "^Kestrune$")
    return windows[0] if windows else None


def engine_processes(data):
    """Processes whose command line names a bundle in this data directory."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if os.path.join(data, "bundles").encode() in f.read() and pid_alive(int(pid)):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def tear_down(build, env, background):
    """Stops the servers and processes a run started, and any engine left behind."""
    for item in reversed(background):
        if isinstance(item, http.server.HTTPServer):
            item.shutdown()
            item.server_close()
    stop_processes([p for p in background if isinstance(p, subprocess.Popen)])
    for pid in engine_processes(build.data_dir(env["HOME"])):
        os.kill(pid, signal.SIGKILL)


def run_on_desktop(name, test, args, size, tray=True):
    """Runs `test` on a fresh desktop with a fresh home in args.out and tears
    both down; a failure keeps what the desktop showed. The exit status."""
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(os.path.join(args.out, "home"))
    env, background = start_desktop(os.path.join(args.out, "home"), size, tray=tray)
    try:
        test(args, env, background)
    except (Failure, subprocess.SubprocessError) as failure:
        save_failure(env, args.out, failure)
        return 1
    finally:
        tear_down(args.build, env, background)
    print(f"{name}: all checks passed")
    return 0


def test(args, env, background):
    build = args.build
    home = env["HOME"]
    data = build.data_dir(home)
    log_file = build.log_file(home)
    # The launcher updates itself over its install directory: a copy, not the build's package.
    install = os.path.join(args.out, "install", "Kestrune")
    copy_tree(args.package, install)
    executable = os.path.join(install, "Kestrune")

    bundle_url = f"http://127.0.0.1:{build.bundle_server_port}/bundle.zip"
    archive_path, manifest_path = publish(args, "bundle", "--engine", os.path.join(args.source, "engine"),
                                          "--version", NEW_VERSION, "--key", args.key, "--url", bundle_url,
                                          "--out", os.path.join(args.out, "bundle-server"))
    check_reply = {"update": False, "version": NEW_VERSION}
    # The archive comes late, so the engine's page is up before the bundle is pending.
    bundles = serve(build.bundle_server_port, {"/manifest.json": (200, read_bytes(manifest_path), 0),
                                               "/bundle.zip": (200, read_bytes(archive_path), 2),
                                               "/update-check": (200, json.dumps(check_reply).encode(), 0)})

    # The release: the package with a marker file, one patch version up, as
    # a package built as that version records it (publish.sh refuses a
    # package of another version). The copy's files may be hard links to the
    # build's package: the version file is replaced, not written through.
    release_version = next_patch(args.app_version)
    release_source = os.path.join(args.out, "release-source", "Kestrune")
    copy_tree(args.package, release_source)
    with open(os.path.join(release_source, RELEASE_MARKER), "w") as f:
        f.write(release_version)
    os.remove(os.path.join(release_source, "version"))
    with open(os.path.join(release_source, "version"), "w") as f:
        f.write(release_version + "\n")
    release_name = f"Kestrune-{release_version}-linux-x86_64.tar.gz"
    release_path, latest_path = publish(args, "release", "--package", release_source, "--version", release_version,
                                        "--key", args.release_key,
                                        "--url", f"http://127.0.0.1:{build.release_port}/{release_name}",
                                        "--notes", "End-to-end test release", "--out",
                                        os.path.join(args.out, "release-server"))
    # The check comes 8 s after the boot, while the bundle switch below may
    # still run; the archive waits for the switch, so that the page offers
    # "Restart to update" only after "Refresh now" was pressed.
    switch_done = threading.Event()
    releases = serve(build.release_port, {"/updater/latest.json": (200, read_bytes(latest_path), 0),
                                          f"/{release_name}": (200, read_bytes(release_path), switch_done)})
    background.extend([bundles, releases])
    # Another test run on this machine may hold the engine port for a while.
    wait_for(lambda: not port_open(build.engine_port), 120, "the engine port to be free")

    output = open(os.path.join(args.out, "kestrune.out"), "w")
    launcher = subprocess.Popen([executable], env=env, stdout=output, stderr=subprocess.STDOUT)
    background.append(launcher)

    # First start: the seed bundle is installed and runs as the engine.
    wait_for(lambda: (read_json(os.path.join(data, "active.json")) or {}).get("version") == SEED_VERSION, 60,
             "active.json to name the seed bundle")
    wait_for(lambda: "listening" in read_text(os.path.join(data, "logs", "server.log")), 60, "the engine to listen")
    health = engine_health(build)
    check(health == {"app": "kestrune", "bundleVersion": SEED_VERSION}, f"engine health {health}")

    # The background update leaves the server's bundle pending; the engine's
    # page in the main window offers it.
    wait_for(lambda: (read_json(os.path.join(data, "pending.json")) or {}).get("version") == NEW_VERSION, 60,
             "the new bundle to be pending")
    window = wait_for(lambda: main_window(env), 20, "the main window")
    time.sleep(2)  # the event reaches the page and it repaints
    screenshot(env, os.path.join(args.out, "engine-page.png"))

    # "Refresh now" is the page's first focusable element: a click on the
    # page's empty lower part gives it the keyboard, then Tab and Return
    # press the button. A busy machine may drop the keys; pressing again is
    # harmless, since the page disables the button while the switch runs.
    x, y, w, h = window_geometry(env, window)
    switched = lambda: (engine_health(build) or {}).get("bundleVersion") == NEW_VERSION
    for _ in range(3):
        run(["xdotool", "mousemove", str(x + w // 2), str(y + h - 40), "click", "1"], env, timeout=10)
        time.sleep(0.5)
        run(["xdotool", "key", "Tab", "Return"], env, timeout=10)
        try:
            wait_for(switched, 20, "the engine to run the new bundle")
            break
        except Failure:
            pass
    check(switched(), "the engine does not run the new bundle")
    # The pointers change once the new engine has answered healthy, just
    # after the health answer seen here.
    wait_for(lambda: (read_json(os.path.join(data, "active.json")) or {}).get("version") == NEW_VERSION, 10,
             "active.json to name the new bundle")
    wait_for(lambda: not os.path.exists(os.path.join(data, "pending.json")), 10, "pending.json to go")
    wait_for(lambda: sorted(os.listdir(os.path.join(data, "bundles"))) == [f"v{NEW_VERSION}"], 10,
             "the old bundle to be pruned")
    time.sleep(2)  # the reloaded page renders
    screenshot(env, os.path.join(args.out, "after-refresh.png"))
    switch_done.set()

    # The launcher's own update: the published release is installed in place
    # of the running copy and announced.
    wait_for(lambda: f"launcher v{release_version} installed; waiting for restart" in read_text(log_file), 90,
             "the launcher release to be installed")
    check(read_text(os.path.join(install, RELEASE_MARKER)) == release_version,
          "the install directory is not the published release")
    check(os.access(executable, os.X_OK), "the installed release has no executable")
    time.sleep(1)  # the page shows the offer
    screenshot(env, os.path.join(args.out, "app-update-ready.png"))

    # A second launch hands over to this instance and exits 0.
    second = run([executable], env, timeout=60)
    check(second.returncode == 0, f"the second launch exited {second.returncode}")
    wait_for(lambda: "second Kestrune instance requested; focusing existing window" in read_text(log_file), 10,
             "the hand-over record")
    check(launcher.poll() is None, "the first instance ended on the hand-over")

    # Tray "Quit": exit code 0, the engine stopped, geometry saved, socket gone.
    x, y = wait_for(lambda: tray_icon_centre(env, TRAY_ID), 20, "the tray icon to embed")
    menus = lambda: len(run(["xdotool", "search", "--onlyvisible", "--class", "Kestrune"], env,
                            timeout=10).stdout.split())
    before = menus()
    run(["xdotool", "mousemove", str(x), str(y), "click", "3"], env, timeout=10)
    wait_for(lambda: menus() > before, 10, "the tray menu to open")
    time.sleep(0.3)
    screenshot(env, os.path.join(args.out, "tray-menu.png"))
    run(["xdotool", "key", "Down", "Down", "Return"], env, timeout=10)
    try:
        code = launcher.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("the launcher did not end after Quit")
    check(code == 0, f"the launcher exited {code} after Quit")
    check(not port_open(build.engine_port), "the engine still listens after Quit")
    wait_for(lambda: not engine_processes(data), 10, "the engine process to end")
    check(read_json(os.path.join(data, "window.json")) is not None, "window.json was not saved on Quit")
    check(not os.path.exists(build.socket), "the single-instance socket was left after Quit")
    check("startup failed" not in read_text(log_file), "the log has a failed boot")
    # The loopback release server has no TLS, and the launcher says so.
    check_quiet_log(log_file, allowed=("downloading the update over an unencrypted connection",))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True, help="the packaged launcher's directory")
    parser.add_argument("--source", required=True, help="the source tree (for engine/)")
    parser.add_argument("--key", required=True, help="the bundle test key (PEM)")
    parser.add_argument("--release-key", required=True, help="the release test key (minisign)")
    parser.add_argument("--app-version", required=True, help="the launcher's version (project(VERSION))")
    parser.add_argument("--out", required=True)
    add_build_arguments(parser)
    args = parser.parse_args()
    args.build = Build(args)
    args.package, args.source, args.key, args.release_key, args.out = map(
        os.path.abspath, (args.package, args.source, args.key, args.release_key, args.out))
    return run_on_desktop("launcher e2e", test, args, "1600x1000")


if __name__ == "__main__":
    sys.exit(main())
