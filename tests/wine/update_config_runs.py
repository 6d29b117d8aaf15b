#!/usr/bin/env python3
"""Whole runs of the updater-configuration change under Wine.

On a fresh Windows machine (wine_machine.py) the Windows programs of the build run: the owner
window tolvar-owner.exe, the engine tolvar-setup.exe, the real updater service
tolvar-update.exe, and tolvar-wine-launch.exe where a case needs a Windows identifier or a
whole exit code. The results are read on Linux: the registry, the owner's record, the
updater's journal, the run's log, the service manager, and the crash reports kept by the Linux
build's tolvar-server on loopback.

    update_config_runs.py --build BUILD --linux-build LINUX_BUILD --source SOURCE CASE

Exit code 0 when the case passed, 1 when it failed, 77 when it cannot run here (said why).
TOLVAR_WINE_KEEP=1 keeps the prefix of a case and prints its path.
"""

import json
import os
import shutil
import subprocess
import sys
import time

from wine_machine import (CANCELLABLE, LAUNCH, PRODUCT, PROGRESS, RESULT, SETUP, SETUP_KEY,
                          STEP, TOOLS, UPDATER, Server, Skipped, check, free_port_url, read_text,
                          result_texts, run, seconds_between, values_of, wait_for)

GERMAN_WAITING_TEXT = "Warten Sie einen Moment..."
RESTART_WORDS = ["stop", "control 1", "service stopped", "start", "service running"]


def wine_note(text):
    print("[ WINE     ] " + text)


def install_suite(m):
    """The installed product: series S1 holding the updater, `latest` pointing at it, the
    stored setup in German, and the updater service installed and running."""
    m.copy_programs()
    series = m.path(PRODUCT + r"\S1\stratock")
    os.makedirs(series)
    shutil.copy(os.path.join(m.args.build, "tools/tolvar-update/tolvar-update.exe"), series)
    # A link of the host: Wine follows it as a folder.
    os.symlink("S1", m.path(PRODUCT + r"\latest"))
    m.reg_add(SETUP_KEY, "InstallDir", PRODUCT)
    m.reg_add(SETUP_KEY, "Language", "DE")
    m.install_updater()


# ---- the cases


def change_is_stored_and_updater_restarted(m, args, work):
    install_suite(m)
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
    install_suite(m)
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
    install_suite(m)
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


def owner_gone_before_the_start_ends_the_engine_before_any_change(m, args, work):
    install_suite(m)
    # No Windows process has this identifier (they are multiples of 4).
    for run_number in range(3):
        date_time = "dead-owner-%d" % run_number
        engine = m.start([LAUNCH, "--exit-file", TOOLS + r"\engine.exit", "--", SETUP,
                          "--updateConfig", "AutoUpdateEnabled:false", "--pid", "99999",
                          "--datetime", date_time])
        m.finish(engine, 30)
        exit_code = read_text(m.path(TOOLS + r"\engine.exit")).strip()
        check(exit_code == "3", "run %d ended with %r" % (run_number, exit_code))
        log = m.log(date_time)
        check("Owner process has exited, exiting" in log, "log:\n" + log)
        check("updating config dynamically" not in log, "the change began:\n" + log)
    check("AutoUpdateEnabled" not in m.reg_values(SETUP_KEY), "the value was stored")
    check(m.journal_since_install() == [], "the updater was touched: %r" % m.journal_since_install())


def console_output_has_one_line_end_and_its_letters(m, args, work):
    install_suite(m)
    date_time = "Z\u00fcrich-\u65e5\u672c"
    engine = m.start([SETUP, "--updateConfig", "Channel:beta", "--url", free_port_url(),
                      "--datetime", date_time])
    check(m.finish(engine, 60) == 0, "the engine failed:\n" + m.output(engine))
    with open(engine.stem + ".out", "rb") as file:
        output = file.read()
    check(b"\r\r\n" not in output and output.replace(b"\r\n", b"").count(b"\n") == 0,
          "line ends: %r" % output[:400])
    check(("--datetime " + date_time).encode("utf-8") in output,
          "the arguments' letters are lost: %r" % output[:400])
    with open(m.path(r"C:\ProgramData\Norvane\Installations\Install %s.log" % date_time), "rb") as file:
        log = file.read()
    check(log.count(b"\n") == log.count(b"\r\n") and b"\r\r\n" not in log,
          "the log mixes line ends: %r" % log[:400])
    wine_note("a console is not shown here: what the engine writes to one goes through "
              "WriteConsoleW (UTF-16), which only a console window would show")


def refused_change_reaches_owner_and_server(m, args, work):
    server = Server(args, work)
    try:
        install_suite(m)
        owner = m.start_owned(["--updateConfig", "AutoUpdateEnabled:yes", "--url", server.url,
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
    install_suite(m)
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
    install_suite(m)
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
    engine_ends_when_its_owner_ends, owner_gone_before_the_start_ends_the_engine_before_any_change,
    console_output_has_one_line_end_and_its_letters, refused_change_reaches_owner_and_server,
    two_changes_at_once_are_serialized, measure)}




if __name__ == "__main__":
    sys.exit(run(CASES, __doc__.split("\n\n")[0]))
