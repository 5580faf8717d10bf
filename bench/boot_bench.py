#!/usr/bin/python3
"""Boot of the packaged launcher, from process start to the engine's page
drawn, against the sample engine started alone (see bench/README.md).

  boot_bench.py prepare PACKAGE WORK   a copy of the package whose seed engine
                                       page reports when it is drawn, and a home
                                       in which that seed is installed (one start)
  boot_bench.py launcher WORK          one start: exits when the page is drawn
  boot_bench.py engine WORK            the installed engine alone, started with
                                       the packaged runtime: exits when
                                       /api/health answers
  boot_bench.py memory WORK [SECONDS]  one start, then the peak resident set of
                                       the launcher and each of its descendants
                                       SECONDS (default 5) after the page is drawn

Every mode needs DISPLAY (an Xvfb of one's own) and the engine port 47231 and
the beacon port 47251 free; run it in a private network namespace and /tmp.
`launcher` and `engine` leave their children running for the caller to end
(a timing harness that kills the command's process group); `prepare` and
`memory` end theirs. With --trace, `launcher` prints the launcher's output
lines with the offset at which each arrived, and ends what it started.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import zipfile

ENGINE_PORT = 47231
BEACON_PORT = 47251
APP_ID = "com.orbelline.maelvarn"
SOCKET = "/tmp/com_orbelline_maelvarn_si.sock"

# Two animation frames after the script runs: the first callback comes before
# the first paint of the document, the second after it.
BEACON = (
    "<script>requestAnimationFrame(() => requestAnimationFrame(() => "
    f"fetch('http://127.0.0.1:{BEACON_PORT}/drawn', {{ mode: 'no-cors' }}).catch(() => {{}})));</script>\n"
)


def fail(message):
    print(f"boot_bench: {message}", file=sys.stderr)
    sys.exit(1)


def environment(work):
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env["HOME"] = os.path.join(work, "home")
    env["NO_AT_BRIDGE"] = "1"
    if not env.get("DISPLAY"):
        fail("DISPLAY is not set")
    return env


def data_dir(work):
    return os.path.join(work, "home", ".local", "share", APP_ID)


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            fail(f"timed out waiting for {what}")
        time.sleep(0.002)


def wait_idle():
    """What a previous run left (killed by the harness) is gone."""
    def idle():
        if listening(ENGINE_PORT):
            return False
        if not os.path.exists(SOCKET):
            return True
        with socket.socket(socket.AF_UNIX) as s:
            return s.connect_ex(SOCKET) != 0
    wait_until(idle, 30, "the previous launcher and engine to end")


def beacon_listener():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", BEACON_PORT))
    server.listen(8)
    return server


def wait_drawn(server, seconds=60):
    """Time of the beacon's request, answered with an empty 204."""
    server.settimeout(seconds)
    try:
        connection, _ = server.accept()
    except socket.timeout:
        fail("the engine page did not report drawn")
    drawn = time.monotonic()
    with connection:
        connection.settimeout(2)
        try:
            connection.recv(4096)
            connection.sendall(b"HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n")
        except OSError:
            pass
    return drawn


def start_launcher(work, trace=False):
    env = environment(work)
    executable = os.path.join(work, "package", "Kestrune", "Kestrune")
    output = subprocess.PIPE if trace else subprocess.DEVNULL
    start = time.monotonic()
    launcher = subprocess.Popen([executable], env=env, stdout=output, stderr=subprocess.STDOUT)
    if trace:
        print(f"started at {start:.6f} (monotonic)", flush=True)

        def echo():
            for line in launcher.stdout:
                print(f"{time.monotonic() - start:7.3f} {line.decode(errors='replace').rstrip()}", flush=True)
        threading.Thread(target=echo, daemon=True).start()
    return launcher, start


def descendants(root):
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(parent, []).append(int(pid))
        except (OSError, ValueError, IndexError):
            pass
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def peak_rss(pid):
    """(name, VmHWM in KiB) of a live process."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields.get("Name", "?"), int(fields.get("VmHWM", "0 kB").split()[0])


def end_tree(root):
    pids = descendants(root)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_until(lambda: not listening(ENGINE_PORT), 10, "the engine port to be free")


def prepare(package, work):
    package, work = os.path.abspath(package), os.path.abspath(work)
    shutil.rmtree(work, ignore_errors=True)
    copy = os.path.join(work, "package", "Kestrune")
    shutil.copytree(package, copy)
    seed = os.path.join(copy, "resources", "seed-bundle", "bundle.zip")
    with zipfile.ZipFile(seed) as archive:
        entries = [(info, archive.read(info)) for info in archive.infolist()]
    with zipfile.ZipFile(seed, "w", zipfile.ZIP_DEFLATED) as archive:
        for info, data in entries:
            if info.filename == "server.js":
                text = data.decode()
                if text.count("</body>") != 1:
                    fail("server.js does not hold exactly one </body>")
                data = text.replace("</body>", BEACON + "</body>").encode()
            archive.writestr(info, data)
    os.makedirs(os.path.join(work, "home"))
    wait_idle()
    server = beacon_listener()
    launcher, _ = start_launcher(work)
    wait_drawn(server)
    end_tree(launcher.pid)
    with open(os.path.join(data_dir(work), "active.json")) as f:
        print(f"prepared {work}: bundle {json.load(f)['version']} installed")


def launcher_mode(work, trace):
    wait_idle()
    server = beacon_listener()
    launcher, start = start_launcher(os.path.abspath(work), trace)
    drawn = wait_drawn(server)
    print(f"drawn {drawn - start:.3f} s", flush=True)
    if trace:
        time.sleep(0.2)
        end_tree(launcher.pid)


def engine_mode(work):
    work = os.path.abspath(work)
    wait_idle()
    with open(os.path.join(data_dir(work), "active.json")) as f:
        active = json.load(f)
    bundle = os.path.join(data_dir(work), "bundles", f"v{active['version']}")
    env = environment(work)
    env.update(HOSTNAME="127.0.0.1", PORT=str(ENGINE_PORT), NODE_ENV="production",
               KESTRUNE_HOME=data_dir(work), KESTRUNE_BUNDLE_VERSION=active["version"])
    runtime = os.path.join(work, "package", "Kestrune", "node")
    request = f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{ENGINE_PORT}\r\nConnection: close\r\n\r\n".encode()
    start = time.monotonic()
    subprocess.Popen([runtime, os.path.join(bundle, "server.js")], cwd=bundle, env=env,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            with socket.create_connection(("127.0.0.1", ENGINE_PORT), timeout=1) as s:
                s.sendall(request)
                reply = b""
                while chunk := s.recv(4096):
                    reply += chunk
            if reply.startswith(b"HTTP/1.1 200"):
                break
        except OSError:
            pass
        if time.monotonic() - start > 30:
            fail("the engine did not answer /api/health")
        time.sleep(0.002)
    print(f"healthy {time.monotonic() - start:.3f} s")


def memory_mode(work, settle):
    work = os.path.abspath(work)
    wait_idle()
    server = beacon_listener()
    launcher, start = start_launcher(work)
    drawn = wait_drawn(server)
    time.sleep(settle)
    print(f"drawn {drawn - start:.3f} s; peak resident sets {settle:g} s later:")
    for pid in descendants(launcher.pid):
        try:
            name, kib = peak_rss(pid)
        except OSError:
            continue
        print(f"  {name:<20} {kib / 1024:7.1f} MiB")
    end_tree(launcher.pid)


def main(argv):
    trace = "--trace" in argv
    argv = [a for a in argv if a != "--trace"]
    if len(argv) == 3 and argv[0] == "prepare":
        prepare(argv[1], argv[2])
    elif len(argv) == 2 and argv[0] == "launcher":
        launcher_mode(argv[1], trace)
    elif len(argv) == 2 and argv[0] == "engine":
        engine_mode(argv[1])
    elif len(argv) in (2, 3) and argv[0] == "memory":
        memory_mode(argv[1], float(argv[2]) if len(argv) == 3 else 5.0)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
