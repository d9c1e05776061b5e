#!/usr/bin/python3
"""Launcher benchmark, on a virtual X server (Xvfb, openbox, xcompmgr) with a private session bus.

    bench/launcher.py [BUILD_DIR] [MEGABYTES]        (defaults: build, 320)

Update: the real launcher window updating an empty folder with the client of bench/update.sh,
against korvalen-update on the same client from the same server in the same run (target: ratio
<= 1.05, the window's hand-overs and repaints cost nothing that shows). The launcher is done when
its log, switched on by QT_LOGGING_RULES, shows "You may start the game"; korvalen-update when it
ends. RUNS=N (default 3) rounds, the contenders taking turns; the best of each is compared.

Start-up: from the launcher's process start to the first frame of both its windows on the screen,
the median of 10 starts on an up-to-date folder (target: <= 150 ms).

Both are measured twice: for the launcher as built (on the system's libraries), and for its bundle
(korvalen-bundle) run as on a player's machine that has nothing beyond a desktop's base: in a
bubblewrap sandbox whose system library folder holds only the base packages' files (skipped, and
said so, where bubblewrap cannot make its sandbox). The clock starts when the launcher is started
inside the sandbox, which is made before.

Builds korvalen-update, korvalen-publish, korvalen-launcher-bench and its bundle in BUILD_DIR
(configured with -DKORVALEN_BENCH=ON and the server's port); the data goes to a temporary folder
(or $BENCH_DIR, which is kept).
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from sampledata import update_client  # noqa: E402


def die(message):
    sys.exit(f"bench/launcher.py: {message}")


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            die(f"{what} did not come up")
        time.sleep(0.02)


class Processes:
    """What the benchmark starts, ended by id when it is done."""

    def __init__(self):
        self.started = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.started.append(process)
        return process

    def end_all(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def line_of(path, test):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if test(line.strip()):
                    return line.strip()
    except FileNotFoundError:
        pass
    return None


def main():
    build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 320
    runs = int(os.environ.get("RUNS", "3"))
    for tool in ("Xvfb", "openbox", "xcompmgr", "dbus-daemon", "cmake", "xprop"):
        if shutil.which(tool) is None:
            die(f"{tool} is missing (scripts/deps)")

    work = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="korvalen-bench-launcher.")
    os.makedirs(work, exist_ok=True)
    processes = Processes()
    try:
        run(build, megabytes, runs, work, processes)
    finally:
        processes.end_all()
        if not os.environ.get("BENCH_DIR"):
            shutil.rmtree(work, ignore_errors=True)


def run(build, megabytes, runs, work, processes):
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "korvalen-update", "korvalen-publish"], check=True,
                   stdout=subprocess.DEVNULL)
    bin_dir = os.path.join(build, "bin")

    client = os.path.join(work, "client")
    shutil.rmtree(client, ignore_errors=True)
    update_client(client, megabytes)
    files = sum(len(names) for _, _, names in os.walk(client))
    size = sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(client) for n in names)
    out = os.path.join(work, "served")
    subprocess.run([os.path.join(bin_dir, "korvalen-publish"), "--source", client, "--out", out], check=True,
                   stdout=subprocess.DEVNULL)
    served = os.path.join(out, "current") if os.path.isdir(os.path.join(out, "current")) else out
    print(f"client: {files} files, {size / 1e6:.1f} MB, {os.cpu_count()} cores")

    server_out = os.path.join(work, "server.out")
    with open(server_out, "w") as f:
        processes.start([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                         served], stdout=f, stderr=subprocess.DEVNULL)
    wait_for(lambda: line_of(server_out, lambda l: " port " in l), 10, "the HTTP server")
    port = line_of(server_out, lambda l: " port " in l).split(" port ")[1].split()[0]
    url = f"http://127.0.0.1:{port}/"

    # The launcher's server is built in: a build of it for this port.
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DKORVALEN_BENCH=ON", f"-DKORVALEN_BENCH_PORT={port}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "korvalen-launcher-bench", "korvalen-bundle-bench"],
                   check=True, stdout=subprocess.DEVNULL)
    bundle = os.path.join(build, "bench", "bundle")
    base_libraries = os.path.join(work, "base-libraries")
    subprocess.run([sys.executable, os.path.join(ROOT, "tests", "e2e", "make-base-libraries.py"), "--packages",
                    os.path.join(ROOT, "tools", "bundle", "base-packages.txt"), "--out", base_libraries, "--list",
                    base_libraries + ".list"], check=True, stdout=subprocess.DEVNULL)
    sandbox = ["bwrap", "--ro-bind", "/", "/", "--ro-bind", base_libraries, "/usr/lib/x86_64-linux-gnu", "--dev",
               "/dev", "--proc", "/proc", "--bind", "/tmp", "/tmp", "--bind", work, work, "--die-with-parent", "--"]
    sandboxed = shutil.which("bwrap") is not None and subprocess.run(
        sandbox + ["/bin/true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    # The desktop.
    display_out = os.path.join(work, "display")
    with open(display_out, "w") as f:
        processes.start(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                        stdout=f, stderr=subprocess.DEVNULL)
    wait_for(lambda: line_of(display_out, str.isdigit), 20, "Xvfb")
    bus_out = os.path.join(work, "bus")
    with open(bus_out, "w") as f:
        processes.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=f,
                        stderr=subprocess.DEVNULL)
    wait_for(lambda: line_of(bus_out, lambda l: l.startswith("unix:")), 10, "dbus-daemon")
    env = dict(os.environ, DISPLAY=":" + line_of(display_out, str.isdigit),
               DBUS_SESSION_BUS_ADDRESS=line_of(bus_out, lambda l: l.startswith("unix:")),
               QT_QPA_PLATFORM="xcb", QT_LOGGING_RULES="korvalen.window.debug=true",
               XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    processes.start(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    processes.start(["xcompmgr"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: b"window id" in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                                                    capture_output=True).stdout, 10, "openbox")

    game = os.path.join(work, "game")
    launcher = os.path.join(game, "korvalen-launcher")
    bundled = False  # which of the two is measured

    def fresh_game():
        shutil.rmtree(game, ignore_errors=True)
        if bundled:
            shutil.copytree(bundle, game)
        else:
            os.makedirs(game)
            shutil.copy2(os.path.join(bin_dir, "korvalen-launcher-bench"), launcher)
        subprocess.run(["sync"], check=True)

    def start_launcher():
        """The launcher's process and the moment it was started. The sandbox is made first and the
        launcher started in it only once it is up: making the sandbox is the benchmark's own cost,
        which a player's machine does not have."""
        if not bundled:
            t0 = time.monotonic()
            return subprocess.Popen([launcher], cwd=game, env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True, errors="replace"), t0
        process = subprocess.Popen(sandbox + ["/bin/sh", "-c", "echo up; read go; exec ./korvalen-launcher"],
                                   cwd=game, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, errors="replace")
        if process.stdout.readline().strip() != "up":
            die("the sandbox did not come up")
        t0 = time.monotonic()
        process.stdin.write("go\n")
        process.stdin.flush()
        return process, t0

    def end(process):
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def time_launcher():
        fresh_game()
        process, t0 = start_launcher()
        for line in process.stderr:
            if "lblStatus: You may start the game" in line:
                seconds = time.monotonic() - t0
                end(process)
                return seconds
            if "lblStatus: Could not update files" in line:
                break
        end(process)
        die("the launcher's update failed")

    def time_update():
        fresh_game()
        t0 = time.monotonic()
        done = subprocess.run([os.path.join(bin_dir, "korvalen-update"), "--base-url", url, "--dir", game,
                               "--game-exe", "game.sh"], capture_output=True, text=True)
        seconds = time.monotonic() - t0
        if done.returncode != 0 or not done.stdout.rstrip().endswith("You may start the game"):
            die(f"korvalen-update ended with {done.returncode}: {done.stdout[-200:]}{done.stderr[-200:]}")
        return seconds

    # Every contender reads the archives from the page cache.
    for d, _, names in os.walk(served):
        for n in names:
            with open(os.path.join(d, n), "rb") as f:
                while f.read(1 << 20):
                    pass
    def measure(label):
        best = {"launcher": float("inf"), "update": float("inf")}
        for round_ in range(runs):
            best["launcher"] = min(best["launcher"], time_launcher())
            best["update"] = min(best["update"], time_update())
            print(f"{label}: round {round_ + 1} of {runs} done", file=sys.stderr)

        # Start-up, on the folder the last update left complete (korvalen-update's, so the launcher
        # goes in again).
        fresh_game()
        done = subprocess.run([os.path.join(bin_dir, "korvalen-update"), "--base-url", url, "--dir", game,
                               "--game-exe", "game.sh"], capture_output=True, text=True)
        if done.returncode != 0:
            die("korvalen-update could not prepare the folder for the start-up runs")
        frames = []
        for _ in range(10):
            process, t0 = start_launcher()
            shown = set()
            for line in process.stderr:
                if "first frame shown" in line:
                    shown.add(line.split()[1])
                    if len(shown) == 2:
                        frames.append(time.monotonic() - t0)
                        break
            end(process)
            if len(shown) != 2:
                die("the launcher showed no frame")
        return best, frames

    results = []
    for bundled in ([False, True] if sandboxed else [False]):
        label = "bundle in the base sandbox" if bundled else "launcher on the system's libraries"
        results.append((label, *measure(label)))

    if not sandboxed:
        print("bubblewrap cannot make its sandbox here: the bundle is not measured")
    bundle_size = sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(bundle) for n in names)
    print(f"bundle: {bundle_size / 1e6:.1f} MB in {sum(len(n) for _, _, n in os.walk(bundle))} files")
    for label, best, frames in results:
        ratio = best["launcher"] / best["update"]
        median = statistics.median(frames) * 1000
        print()
        print(f"{label}")
        print(f"{'best of ' + str(runs):<46} {'seconds':>9} {'MB/s':>9}")
        for name, key in (("launcher window, update into an empty folder", "launcher"),
                          ("korvalen-update, the same", "update")):
            print(f"{name:<46} {best[key]:>9.2f} {size / best[key] / 1e6:>9.1f}")
        print(f"start to both windows' first frame, ms: {' '.join(f'{f * 1000:.0f}' for f in sorted(frames))}")
        print(f"{'launcher update / korvalen-update':<46} {ratio:>9.3f}  (target <= 1.05, "
              f"{'met' if ratio <= 1.05 else 'MISSED'})")
        print(f"{'start to first frames, median of 10, ms':<46} {median:>9.0f}  (target <= 150, "
              f"{'met' if median <= 150 else 'MISSED'})")


if __name__ == "__main__":
    main()
