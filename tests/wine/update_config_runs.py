#!/usr/bin/env python3
"""Whole runs of the updater-configuration change under Wine.

Each case gets a fresh Windows machine: a copy of the template prefix (scripts/wine-prefix)
with one wine server for the whole case (services live only as long as its session). The
Windows programs of the build run on it: the owner window tolvar-owner.exe, the engine
tolvar-setup.exe, the real updater service tolvar-update.exe, and tolvar-wine-launch.exe where a
case needs a Windows identifier or a whole exit code. The results are read on Linux, where a
user would look: the registry (wine reg query), the files of drive_c (the owner's record, the
updater's journal, the run's log), the service manager (wine sc query), and the crash reports
kept by the Linux build's tolvar-server on loopback.

    update_config_runs.py --build BUILD --linux-build LINUX_BUILD --source SOURCE CASE

Exit code 0 when the case passed, 1 when it failed, 77 when it cannot run here (said why).
TOLVAR_WINE_KEEP=1 keeps the prefix of a case and prints its path.
"""

import argparse
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
SETUP_KEY = r"HKLM\SOFTWARE\Norvane\Tolvar Stratock\Setup"
SERVICE = "TolvarUpdaterService"
PRODUCT = r"C:\Program Files\Tolvar"
UPDATER = PRODUCT + r"\latest\stratock\tolvar-update.exe"
TOOLS = r"C:\tolvar"
SETUP = TOOLS + r"\tolvar-setup.exe"
OWNER = TOOLS + r"\tolvar-owner.exe"
LAUNCH = TOOLS + r"\tolvar-wine-launch.exe"
GERMAN_WAITING_TEXT = "Warten Sie einen Moment..."
PROGRESS, STEP, NETWORK, RESULT, CANCELLABLE = 0, 1, 2, 3, 6
RESTART_WORDS = ["stop", "control 1", "service stopped", "start", "service running"]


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
        subprocess.run(["wineserver", "-p"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.wine(["cmd", "/c", "exit"])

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

    # ---- the installed suite

    def install_suite(self):
        """The installed product: series S1 holding the updater, `latest` pointing at it, the
        stored setup in German, and the updater service installed and running."""
        os.makedirs(self.path(TOOLS))
        for name, built in (("tolvar-setup.exe", "src/installer/tolvar-setup.exe"),
                            ("tolvar-owner.exe", "tools/tolvar-owner/tolvar-owner.exe"),
                            ("tolvar-wine-launch.exe", "tests/wine/tolvar-wine-launch.exe")):
            shutil.copy(os.path.join(self.args.build, built), os.path.join(self.path(TOOLS), name))
        series = self.path(PRODUCT + r"\S1\stratock")
        os.makedirs(series)
        shutil.copy(os.path.join(self.args.build, "tools/tolvar-update/tolvar-update.exe"), series)
        # A link of the host: Wine follows it as a folder.
        os.symlink("S1", self.path(PRODUCT + r"\latest"))
        self.reg_add(SETUP_KEY, "InstallDir", PRODUCT)
        self.reg_add(SETUP_KEY, "Language", "DE")
        installed = self.wine([UPDATER, "install", "start"])
        check(installed.returncode == 0, "the updater did not install: %r" % installed.stderr)
        self.journal_mark = len(self.journal())

    def reg_add(self, key, name, data):
        added = self.wine(["reg", "add", key, "/v", name, "/d", data, "/f"])
        check(added.returncode == 0, "reg add %s %s failed" % (key, name))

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

    def owned(self, engine_args, seconds=60):
        """tolvar-owner running the engine, recording every message; its exit code."""
        owner = self.start([OWNER, "--owner-name", "tolvar-owner", "--record",
                            TOOLS + r"\record.jsonl", "--", SETUP] + engine_args)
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
    """The Linux build's tolvar-server on loopback, keeping the reports it receives."""

    def __init__(self, args, work):
        program = os.path.join(args.linux_build, "tools", "tolvar-server", "tolvar-server")
        if not os.access(program, os.X_OK):
            raise Skipped("the Linux build's tolvar-server is missing: %s (scripts/build release "
                          "tolvar-server)" % program)
        self.repo = os.path.join(work, "repo")
        os.makedirs(self.repo)
        self.process = subprocess.Popen([program, "--repo", self.repo, "--max-seconds", "600"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.process.stdout.readline().strip()
        check(first.startswith("listening on "), "tolvar-server did not start: " + first)
        self.url = first[len("listening on "):]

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


# ---- the cases


def change_is_stored_and_updater_restarted(m, args, work):
    m.install_suite()
    started = time.monotonic()
    code, owner = m.owned(["--updateConfig", "AutoUpdateEnabled:false", "--url", free_port_url(),
                           "--datetime", "success"])
    took = time.monotonic() - started
    check(code == 0, "tolvar-owner ended with %d:\n%s" % (code, m.output(owner)))
    values = m.reg_values(SETUP_KEY)
    check(values.get("AutoUpdateEnabled") == ("REG_DWORD", "0x0"), "stored: %r" % values)
    # The updater was stopped and started again by one run of its program, and runs again.
    check(m.journal_since_install() == RESTART_WORDS, "journal: %r" % m.journal_since_install())
    check(m.service_state() == "RUNNING", "the updater service is " + m.service_state())

    messages = m.messages()
    steps = [msg["text"] for msg in messages if msg["type"] == STEP]
    check(steps[:1] == [GERMAN_WAITING_TEXT], "steps: %r" % steps)
    check(0 in values_of(messages, CANCELLABLE) and 1 not in values_of(messages, CANCELLABLE),
          "cancellable states: %r" % values_of(messages, CANCELLABLE))
    progress = values_of(messages, PROGRESS)
    check(70 in progress and progress[-1:] == [100] and progress == sorted(progress),
          "progress: %r" % progress)
    check(messages and messages[-1]["type"] == RESULT and messages[-1].get("value") == 0,
          "last message: %r" % (messages[-1:],))
    check(result_texts(messages) == [], "result texts: %r" % result_texts(messages))

    log = m.log("success")
    for line in ("tolvar-setup started with args: [", "updating config dynamically using AutoUpdateEnabled:false",
                 "Setting registry integer value SOFTWARE\\Norvane\\Tolvar Stratock\\Setup\\AutoUpdateEnabled with 0",
                 "Restarting updater", GERMAN_WAITING_TEXT):
        check(line in log, "the log lacks %r:\n%s" % (line, log))
    check("Error" not in log, "the log reports an error:\n" + log)
    journal = m.journal()[m.journal_mark:]
    print("whole run under the owner: %.1f s; updater restart (stop to running): %.2f s"
          % (took, seconds_between(journal[0][0], journal[-1][0])))


def ignored_stop_is_escalated_to_termination(m, args, work):
    m.install_suite()
    # The updater's program hangs on "stop" and its service no longer takes controls.
    m.set_switches("hang stop\nignore-controls\n")
    started = time.monotonic()
    code, owner = m.owned(["--updateConfig", "AutoUpdateEnabled:false", "--datetime", "escalated"],
                          seconds=90)
    took = time.monotonic() - started
    check(code == 0, "tolvar-owner ended with %d:\n%s" % (code, m.output(owner)))
    check(m.reg_values(SETUP_KEY).get("AutoUpdateEnabled") == ("REG_DWORD", "0x0"),
          "the change was not stored")
    log = m.log("escalated")
    lines = ["cannot restart service, timeout reached", "trying to send custom kill command",
             "cannot send custom kill command: could not send command 201 to service: ",
             "trying to manually kill the service"]
    positions = [log.find(line) for line in lines]
    check(all(p >= 0 for p in positions) and positions == sorted(positions),
          "escalation lines missing or out of order:\n" + log)
    words = m.journal_since_install()
    check("hang stop" in words and "controls ignored" in words, "journal: %r" % words)
    check(took >= 20, "the restart was given %.1f s, not its 20 s" % took)
    # Every process of the updater's program was ended: the hanging run and the deaf service.
    check(wait_for(lambda: not m.updater_processes(), 10),
          "updater processes left: %r" % m.updater_processes())
    check(m.service_state() == "STOPPED", "the updater service is " + m.service_state())
    messages = m.messages()
    check(values_of(messages, PROGRESS)[-1:] == [100] and values_of(messages, RESULT) == [0],
          "messages: %r" % messages)
    print("escalated restart: %.1f s" % took)


def engine_ends_when_its_owner_ends(m, args, work):
    m.install_suite()
    m.set_switches("hang stop\n")
    owner = m.start([LAUNCH, "--pid-file", TOOLS + r"\owner.pid", "--sleep-ms", "120000"])
    check(wait_for(lambda: read_text(m.path(TOOLS + r"\owner.pid")).strip().isdigit(), 20),
          "the owner stand-in did not start")
    owner_pid = read_text(m.path(TOOLS + r"\owner.pid")).strip()
    engine = m.start([LAUNCH, "--exit-file", TOOLS + r"\engine.exit", "--", SETUP, "--updateConfig",
                      "AutoUpdateEnabled:false", "--pid", owner_pid, "--ownerName",
                      "tolvar-wine-launch", "--datetime", "orphan"])
    check(wait_for(lambda: m.journal_since_install().count("hang stop") == 1, 20),
          "the updater's stop did not begin: %r" % m.journal_since_install())
    # The owner goes away as a crashed program does.
    gone = time.monotonic()
    owner.kill()
    owner.wait()
    code = m.finish(engine, 20)
    took = time.monotonic() - gone
    exit_code = read_text(m.path(TOOLS + r"\engine.exit")).strip()
    check(exit_code == "3" and code == 3, "the engine ended with %r (%d)" % (exit_code, code))
    check(took < 5, "the engine took %.1f s to notice" % took)
    log = m.log("orphan")
    check("Owner process has exited, exiting" in log, "log:\n" + log)
    check("Updater config change Error" not in log, "log:\n" + log)
    print("engine ended %.1f s after its owner" % took)


def refused_change_reaches_owner_and_server(m, args, work):
    server = Server(args, work)
    try:
        m.install_suite()
        owner = m.start([OWNER, "--owner-name", "tolvar-owner", "--record", TOOLS + r"\record.jsonl",
                         "--", SETUP, "--updateConfig", "AutoUpdateEnabled:yes", "--url", server.url,
                         "--datetime", "refused"])
        ended = wait_for(lambda: owner.poll() is not None, 30)
        log = m.log("refused")
        if not ended and "no HTTP transport yet" in m.output(owner):
            raise Skipped("this Windows build has no HTTP transport yet: the crash report cannot "
                          "reach the server")
        check(ended, "tolvar-owner did not end:\n" + log)
        check(owner.returncode == 2, "tolvar-owner ended with %d" % owner.returncode)
        failure = "config value yes must be 'true' or 'false'"
        messages = m.messages()
        check(result_texts(messages) == [failure], "result texts: %r" % result_texts(messages))
        check(values_of(messages, RESULT) == [], "a value result besides the text")
        values = m.reg_values(SETUP_KEY)
        check(sorted(values) == ["InstallDir", "Language"], "stored: %r" % values)
        check(m.journal_since_install() == [], "the updater was touched: %r" % m.journal_since_install())
        reports = server.crash_report_logs()
        check(len(reports) == 1, "crash reports: %r" % reports)
        reported = read_text(reports[0]).replace("\r\n", "\n")
        check(reported and log.replace("\r\n", "\n").startswith(reported), "the report is not the log's start")
        check("Updater config change Error " + failure in reported, "report:\n" + reported)
        with open(reports[0][:-len(".log")] + ".json") as file:
            report = json.load(file)
        check(report["OS"] == "win" and report["Context"]["IsManualOperation"] is True and
              report["Context"]["SoftwareLocale"] == "de-ch", "report: %r" % report)
    finally:
        server.close()


def two_changes_at_once_are_serialized(m, args, work):
    m.install_suite()
    url = free_port_url()
    first = m.start([SETUP, "--updateConfig", "Channel:beta", "--url", url, "--datetime", "first"])
    second = m.start([SETUP, "--updateConfig", "AutoUpdateEnabled:false", "--url", url,
                      "--datetime", "second"])
    check(m.finish(first, 60) == 0 and m.finish(second, 60) == 0, "an engine failed")
    values = m.reg_values(SETUP_KEY)
    check(values.get("Channel") == ("REG_SZ", "beta") and
          values.get("AutoUpdateEnabled") == ("REG_DWORD", "0x0"), "stored: %r" % values)
    check(m.journal_since_install() == RESTART_WORDS + RESTART_WORDS,
          "the restarts did not take turns: %r" % m.journal_since_install())
    check(m.service_state() == "RUNNING", "the updater service is " + m.service_state())
    for run in ("first", "second"):
        check("Error" not in m.log(run), "%s:\n%s" % (run, m.log(run)))


def measure(m, args, work):
    """A window message round trip and an updater restart, under Wine and on the emulated
    machine, in one run."""
    m.install_suite()
    rows = []
    wine_messages = m.wine([LAUNCH, "--measure-messages", "500"]).stdout.decode().strip()
    check("round trip" in wine_messages, "no measurement under Wine: " + wine_messages)
    mark = len(m.journal())
    started = time.monotonic()
    restarted = m.wine([UPDATER, "stop", "start"])
    wine_restart = time.monotonic() - started
    check(restarted.returncode == 0, "the restart under Wine failed")
    journal = m.journal()[mark:]
    rows.append(("Wine", wine_messages, wine_restart, seconds_between(journal[0][0], journal[-1][0])))

    linux = args.linux_build
    machine_tool = os.path.join(linux, "tools", "tolvar-machine", "tolvar-machine")
    launch = os.path.join(linux, "tests", "wine", "tolvar-wine-launch")
    updater = os.path.join(linux, "tools", "tolvar-update", "tolvar-update.exe")
    if all(os.access(p, os.X_OK) for p in (machine_tool, launch, updater)):
        root = os.path.join(work, "machine")
        env = dict(os.environ, TOLVAR_MACHINE_ROOT=root)
        subprocess.run([machine_tool, "init", root], env=env, check=True, stdout=subprocess.DEVNULL)
        folder = os.path.join(root, "Program Files", "Tolvar", "S1", "stratock")
        os.makedirs(folder)
        shutil.copy(updater, folder)
        program = os.path.join(folder, "tolvar-update.exe")
        emulated = subprocess.run([launch, "--measure-messages", "500"], env=env,
                                  stdout=subprocess.PIPE, text=True).stdout.strip()
        subprocess.run([program, "install", "start"], env=env, check=True)
        started = time.monotonic()
        subprocess.run([program, "stop", "start"], env=env, check=True)
        emulated_restart = time.monotonic() - started
        entries = [line.split(" ", 2) for line in
                   read_text(os.path.join(root, "ProgramData", "tolvar-update.journal")).splitlines()]
        stops = [i for i, e in enumerate(entries) if e[2:] == ["stop"]]
        rows.append(("emulated machine", emulated, emulated_restart,
                     seconds_between(entries[stops[-1]][0], entries[-1][0])))
        subprocess.run([program, "uninstall"], env=env)
    else:
        print("the emulated machine is not measured: build release tolvar-machine tolvar-update "
              "tolvar-wine-launch first")
    print("%-18s %-48s %s" % ("machine", "window message", "updater restart (run / stop to running)"))
    for name, messages, run, journalled in rows:
        print("%-18s %-48s %.2f s / %.2f s" % (name, messages, run, journalled))


CASES = {f.__name__: f for f in (
    change_is_stored_and_updater_restarted, ignored_stop_is_escalated_to_termination,
    engine_ends_when_its_owner_ends, refused_change_reaches_owner_and_server,
    two_changes_at_once_are_serialized, measure)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the Windows build folder")
    parser.add_argument("--linux-build", required=True, help="the Linux build folder (tolvar-server)")
    parser.add_argument("--source", required=True, help="the source folder (scripts/)")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    if shutil.which("wine") is None:
        print("SKIPPED: Wine is not installed")
        return SKIP
    work = tempfile.mkdtemp(prefix="tolvar-wine-run-")
    started = time.monotonic()
    machine = None
    try:
        machine = Machine(args, work)
        CASES[args.case](machine, args, work)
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


if __name__ == "__main__":
    sys.exit(main())
