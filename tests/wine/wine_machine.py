"""What the whole runs under Wine share: a fresh Windows machine with the build's programs at
hand, the Linux build's tolvar-server on loopback, and the command line of a harness.

Each case gets a fresh Windows machine: a copy of the template prefix (scripts/wine-prefix)
with one wine server for the whole case (services live only as long as its session). Results
are read on Linux, where a user would look: the registry (wine reg query), the files of
drive_c, the service manager (wine sc query), and what tolvar-server kept.
"""

import argparse
import json
import os
import shutil
import subprocess
import tempfile
import time
import glob

SKIP = 77
SETUP_KEY = r"HKLM\SOFTWARE\Norvane\Tolvar Stratock\Setup"
SERVICE = "TolvarUpdaterService"
PRODUCT = r"C:\Program Files\Tolvar"
UPDATER = PRODUCT + r"\latest\stratock\tolvar-update.exe"
TOOLS = r"C:\tolvar"
SETUP = TOOLS + r"\tolvar-setup.exe"
OWNER = TOOLS + r"\tolvar-owner.exe"
LAUNCH = TOOLS + r"\tolvar-wine-launch.exe"
PROGRESS, STEP, NETWORK, RESULT, ERROR_STATE, CANCELLABLE = 0, 1, 2, 3, 4, 6


class Failure(Exception):
    pass


class Skipped(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(done, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def read_text(path):
    try:
        with open(path, "rb") as file:
            return file.read().decode("utf-8", errors="replace")
    except OSError:
        return ""


class Machine:
    """A fresh Windows machine with the suite's updater installed and the programs at hand."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        env = dict(os.environ, TOLVAR_BUILD_DIR=args.build)
        made = subprocess.run([os.path.join(args.source, "scripts", "wine-prefix")], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if made.returncode != 0:
            raise Failure("cannot make a Wine prefix: " + made.stderr)
        self.prefix = made.stdout.strip()
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        # Loopback only, and the server address only where a case gives it.
        for name in ("NORVANE_STRATOCK_SERVER_HOST", "http_proxy", "https_proxy", "all_proxy",
                     "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            self.env.pop(name, None)
        self.drive_c = os.path.join(self.prefix, "drive_c")
        self.started = []
        self.runs = 0
        self.journal_mark = 0
        subprocess.run(["wineserver", "-p"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        try:
            self.wine(["cmd", "/c", "exit"])
        except BaseException:
            # The machine is not handed out: its wine server must not outlive the case.
            self.close()
            raise

    def path(self, windows_path):
        relative = windows_path[3:] if windows_path[1:3] == ":\\" else windows_path
        return os.path.join(self.drive_c, *relative.split("\\"))

    def wine(self, argv, timeout=60):
        """Runs a program to its end; its output is read from files, since the processes a
        first run starts in the Wine session (services, explorer) would keep pipes open."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            code = subprocess.run(["wine"] + argv, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=err, timeout=timeout).returncode
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(argv, code, out.read(), err.read())

    def start(self, argv):
        self.runs += 1
        stem = os.path.join(self.work, "out-%d" % self.runs)
        out = open(stem + ".out", "wb")
        err = open(stem + ".err", "wb")
        process = subprocess.Popen(["wine"] + argv, env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err)
        process.stem = stem
        out.close()
        err.close()
        self.started.append(process)
        return process

    def finish(self, process, seconds):
        try:
            code = process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise Failure("%s did not end within %d s" % (process.args[1:], seconds))
        return code

    def output(self, process):
        return read_text(process.stem + ".out") + read_text(process.stem + ".err")

    def close(self):
        for process in self.started:
            if process.poll() is None:
                process.kill()
                process.wait()
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        if os.environ.get("TOLVAR_WINE_KEEP") == "1":
            print("wine prefix kept: " + self.prefix)
        else:
            shutil.rmtree(self.prefix, ignore_errors=True)

    # ---- the programs and the updater

    def copy_programs(self):
        """The engine, the owner window and the launcher, in C:\\tolvar."""
        os.makedirs(self.path(TOOLS), exist_ok=True)
        for name, built in (("tolvar-setup.exe", "src/installer/tolvar-setup.exe"),
                            ("tolvar-owner.exe", "tools/tolvar-owner/tolvar-owner.exe"),
                            ("tolvar-wine-launch.exe", "tests/wine/tolvar-wine-launch.exe")):
            shutil.copy(os.path.join(self.args.build, built), os.path.join(self.path(TOOLS), name))

    def install_updater(self):
        """Installs and starts the updater service from the latest series, as an install's
        closing step does; the updater's journal is read from here on."""
        installed = self.wine([UPDATER, "install", "start"])
        check(installed.returncode == 0, "the updater did not install: %r" % installed.stderr)
        self.journal_mark = len(self.journal())

    def reg_add(self, key, name, data):
        added = self.wine(["reg", "add", key, "/v", name, "/d", data, "/f"])
        check(added.returncode == 0, "reg add %s %s failed (%d): %s" % (
            key, name, added.returncode, added.stderr.decode("utf-8", errors="replace").strip()))

    def reg_values(self, key):
        """The values of a key as reg.exe lists them: name -> (type, data)."""
        query = self.wine(["reg", "query", key])
        values = {}
        for line in query.stdout.decode("utf-8", errors="replace").splitlines():
            if not line.startswith("    "):
                continue
            fields = line.strip().split(None, 2)
            if len(fields) >= 2:
                values[fields[0]] = (fields[1], fields[2] if len(fields) > 2 else "")
        return values

    def service_state(self):
        query = self.wine(["sc", "query", SERVICE]).stdout.decode("utf-8", errors="replace")
        for line in query.splitlines():
            if "STATE" in line:
                return line.split(":", 1)[1].split()[1]
        return "MISSING"

    def set_switches(self, text):
        with open(self.path(r"C:\ProgramData\tolvar-update.switches"), "w") as file:
            file.write(text)

    def journal(self):
        """(time, pid, word) of each line the updater journalled."""
        entries = []
        for line in read_text(self.path(r"C:\ProgramData\tolvar-update.journal")).splitlines():
            fields = line.split(" ", 2)
            if len(fields) == 3:
                entries.append((fields[0], fields[1], fields[2]))
        return entries

    def journal_since_install(self):
        return [word for _, _, word in self.journal()[self.journal_mark:]]

    def log(self, date_time):
        return read_text(self.path(r"C:\ProgramData\Norvane\Installations\Install %s.log" % date_time))

    def messages(self):
        messages = []
        for line in read_text(self.path(TOOLS + r"\record.jsonl")).splitlines():
            try:
                messages.append(json.loads(line))
            except ValueError:
                pass
        return [m for m in messages if "type" in m]

    def start_owned(self, engine_args):
        """Starts tolvar-owner running the engine, recording every message."""
        return self.start([OWNER, "--owner-name", "tolvar-owner", "--record",
                           TOOLS + r"\record.jsonl", "--", SETUP] + engine_args)

    def owned(self, engine_args, seconds=60):
        """tolvar-owner running the engine to its end; its exit code and process."""
        owner = self.start_owned(engine_args)
        return self.finish(owner, seconds), owner

    def updater_processes(self):
        """Linux identifiers of this machine's processes of tolvar-update.exe."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                command = read_text("/proc/%s/cmdline" % pid)
                environ = read_text("/proc/%s/environ" % pid)
            except OSError:
                continue
            if "tolvar-update.exe" in command and ("WINEPREFIX=" + self.prefix + "\0") in environ:
                found.append(int(pid))
        return found


class Server:
    """The Linux build's tolvar-server on loopback, keeping the reports it receives; it serves
    the repository `repo` (an empty one when none is given)."""

    def __init__(self, args, work, repo=None):
        program = os.path.join(args.linux_build, "tools", "tolvar-server", "tolvar-server")
        if not os.access(program, os.X_OK):
            raise Skipped("the Linux build's tolvar-server is missing: %s (scripts/build release "
                          "tolvar-server)" % program)
        self.repo = repo or os.path.join(work, "repo")
        os.makedirs(self.repo, exist_ok=True)
        self.process = subprocess.Popen([program, "--repo", self.repo, "--max-seconds", "600"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.process.stdout.readline().strip()
        check(first.startswith("listening on "), "tolvar-server did not start: " + first)
        self.url = first[len("listening on "):]

    def requests(self):
        """The requests the server journalled: (method, path, range)."""
        entries = []
        for line in read_text(os.path.join(self.repo, "requests.jsonl")).splitlines():
            entry = json.loads(line)
            entries.append((entry["Method"], entry["Path"], entry["Range"]))
        return entries

    def crash_report_logs(self):
        return sorted(glob.glob(os.path.join(self.repo, "reports", "crashreport-*.log")))

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def free_port_url():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d" % s.getsockname()[1]


def values_of(messages, kind):
    return [m["value"] for m in messages if m["type"] == kind and m.get("form") == "value"]


def result_texts(messages):
    return [m["text"] for m in messages if m["type"] == RESULT and m.get("form") == "text"]


def seconds_between(first, last):
    """Seconds between two journal times (2026-12-15T19:54:30.824Z)."""
    def parse(stamp):
        date, clock = stamp.rstrip("Z").split("T")
        hours, minutes, seconds = clock.split(":")
        return int(hours) * 3600 + int(minutes) * 60 + float(seconds)
    return parse(last) - parse(first)



def run(cases, description):
    """The command line of a harness of whole runs: runs one case on a fresh machine."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--build", required=True, help="the Windows build folder")
    parser.add_argument("--linux-build", required=True, help="the Linux build folder (tolvar-server)")
    parser.add_argument("--source", required=True, help="the source folder (scripts/)")
    parser.add_argument("case", choices=sorted(cases))
    args = parser.parse_args()
    if shutil.which("wine") is None:
        print("SKIPPED: Wine is not installed")
        return SKIP
    work = tempfile.mkdtemp(prefix="tolvar-wine-run-")
    started = time.monotonic()
    machine = None
    try:
        machine = Machine(args, work)
        cases[args.case](machine, args, work)
        print("PASSED %s (%.1f s)" % (args.case, time.monotonic() - started))
        return 0
    except Skipped as reason:
        print("SKIPPED %s: %s" % (args.case, reason))
        return SKIP
    except (Failure, subprocess.SubprocessError, OSError) as failure:
        print("FAILED %s: %s" % (args.case, failure))
        if machine is not None:
            for process in machine.started:
                print("--- output of %s\n%s" % (process.args[1:], machine.output(process)))
        return 1
    finally:
        if machine is not None:
            machine.close()
        shutil.rmtree(work, ignore_errors=True)
