#!/usr/bin/env python3
"""Whole runs of install, script, terminate and uninstall under Wine, as far as Wine goes.

The sample suite is packed by examples/build-repo from the Windows build's programs and served
by the Linux build's tolvar-server. An install runs under the owner window on a fresh machine
and stops where the image tool first runs: there is no Windows build of the tool (the server
publishes the host's program, which Wine starts without a process handle), so the install
cannot apply its image. The other cases start from what that install would have laid down,
the image applied by the host's tool into series S1 with `latest` a link of the host (Wine 8
makes no directory links), and run the engine's script, terminate and uninstall modes on it.

    suite_runs.py --build BUILD --linux-build LINUX_BUILD --source SOURCE CASE

Exit code 0 when the case passed, 1 when it failed, 77 when it cannot run here (said why).
TOLVAR_WINE_KEEP=1 keeps the prefix of a case and prints its path.
"""

import contextlib
import hashlib
import json
import os
import subprocess
import sys

from wine_machine import (ERROR_STATE, PRODUCT, PROGRESS, RESULT, SETUP_KEY, Failure, Server, Skipped,
                          check, read_text, result_texts, run, values_of, wait_for)

VERSION = "1.0.0"
PACKAGE = "tolvar-suite-master-public-%s.wim.zst" % VERSION
SUITE_KEY = r"HKLM\SOFTWARE\Norvane\Tolvar Stratock"
DESKTOP_LINK = r"C:\users\Public\Desktop\Tolvar Ledger.lnk"
START_MENU = r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs"
INSTALLED_CONFIG = PRODUCT + r"\latest\stratock\meta\install.json"
SCRIPTS_JOURNAL = r"C:\ProgramData\tolvar-suite-scripts.journal"
# Cut once, so that the download resumes with a range request.
CUT_AFTER_BYTES = 1000000


def wine_note(text):
    print("[ WINE     ] " + text)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def build_repository(args, work):
    """The sample suite's repository, packed from the Windows build's programs."""
    repo = os.path.join(work, "repo")
    built = subprocess.run([os.path.join(args.source, "examples", "build-repo"), "--build",
                            args.linux_build, "--programs", args.build, repo, VERSION],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if built.returncode != 0:
        if "missing " + args.linux_build in built.stdout:
            raise Skipped("the Linux build lacks a program: " + built.stdout.strip())
        raise Failure("examples/build-repo failed:\n" + built.stdout)
    return repo


def catalogue_entry(repo):
    with open(os.path.join(repo, "catalogue.json")) as file:
        return json.load(file)["Packages"][0]


def lay_down_installed_suite(m, repo):
    """What the install would have laid down with a Windows image tool: the image applied into
    S1 (by the host's tool), `latest` naming it (a link of the host), the installation folder
    stored, and the updater service installed from the series and running."""
    m.copy_programs()
    image = os.path.join(m.work, "suite.wim")
    with open(image, "wb") as out:
        subprocess.run(["zstd", "-dc", os.path.join(repo, "packages", PACKAGE)], stdout=out,
                       check=True)
    series = m.path(PRODUCT + r"\S1")
    os.makedirs(series)
    applied = subprocess.run(["wimlib-imagex", "apply", image, "1", series],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    check(applied.returncode == 0, "the host's tool did not apply the image:\n" + applied.stdout)
    os.symlink("S1", m.path(PRODUCT + r"\latest"))
    m.reg_add(SETUP_KEY, "InstallDir", PRODUCT)
    m.reg_add(SETUP_KEY, "Language", "EN")
    m.install_updater()


@contextlib.contextmanager
def installed_suite(m, args, work):
    """The laid-down suite on `m` and the server of its repository, stopped at the end."""
    repo = build_repository(args, work)
    server = Server(args, work, repo)
    try:
        lay_down_installed_suite(m, repo)
        yield server
    finally:
        server.close()


def integration_run(m, server, engine_args, date_time):
    """One run of the engine under the owner that must succeed; returns its log."""
    code, owner = m.owned(engine_args + ["--url", server.url, "--datetime", date_time,
                                         "--locale", "en-us"], seconds=120)
    log = m.log(date_time)
    check(code == 0, "tolvar-owner ended with %d:\n%s\n%s" % (code, m.output(owner), log))
    messages = m.messages()
    check(values_of(messages, RESULT)[-1:] == [0] and result_texts(messages) == [],
          "results: %r %r" % (values_of(messages, RESULT), result_texts(messages)))
    progress = values_of(messages, PROGRESS)
    check(progress[-1:] == [100] and progress == sorted(progress), "progress: %r" % progress)
    check(server.crash_report_logs() == [], "crash reports: %r" % server.crash_report_logs())
    return log


def link_target(m, windows_path):
    """The target a shell link names, read by the host's lnkinfo."""
    shown = subprocess.run(["lnkinfo", m.path(windows_path)], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True).stdout
    for line in shown.splitlines():
        if line.strip().startswith("Local path"):
            return line.split(":", 1)[1].strip()
    raise Failure("no target in %s:\n%s" % (windows_path, shown))


def expect_integrated(m, global_entries=True):
    """The registry environment (the modules' entries, and the suite's own unless the run ends
    legacy modules), the shortcuts and the updater of the installed suite."""
    ledger = m.reg_values(SUITE_KEY + r"\Modules\tv.ledger")
    check(ledger.get("ExecutablePath") == ("REG_SZ", PRODUCT + r"\latest\ledger\ledger.exe"),
          "tv.ledger: %r" % ledger)
    suite = m.reg_values(SUITE_KEY + r"\Suite")
    expected = ("REG_SZ", VERSION) if global_entries else None
    check(suite.get("Version") == expected, "Suite: %r" % suite)
    for link in (DESKTOP_LINK, START_MENU + r"\Tolvar Ledger.lnk"):
        target = link_target(m, link)
        check(target.lower() == (PRODUCT + r"\latest\ledger\ledger.exe").lower(),
              "%s names %s" % (link, target))
    check(os.path.exists(m.path(START_MENU + r"\Tolvar Invoicing.lnk")), "no invoicing link")
    check(m.service_state() == "RUNNING", "the updater service is " + m.service_state())
    words = m.journal_since_install()
    check(words[:1] == ["stop"] and words[-1:] == ["service running"], "journal: %r" % words)


def error_states(m):
    return [msg["text"] for msg in m.messages() if msg["type"] == ERROR_STATE and "text" in msg]


def script_lines(m):
    return [line.split(" ")[0] for line in read_text(m.path(SCRIPTS_JOURNAL)).splitlines()]


# ---- the cases


def install_stops_where_the_image_tool_first_runs(m, args, work):
    repo = build_repository(args, work)
    package = catalogue_entry(repo)
    with open(os.path.join(repo, "faults.json"), "w") as file:
        json.dump([{"Path": "/files/packages/*", "Method": "GET", "DropAfterBytes": CUT_AFTER_BYTES,
                    "Times": 1}], file)
    server = Server(args, work, repo)
    try:
        m.copy_programs()
        code, owner = m.owned(["--url", server.url, "--datetime", "fresh", "--locale", "en-us"],
                              seconds=120)
        log = m.log("fresh")
        check(code == 2, "tolvar-owner ended with %d:\n%s\n%s" % (code, m.output(owner), log))

        # The package came whole after a cut: resumed where the cut left it, checked, decompressed.
        transfers = [r for r in server.requests() if r[0] == "GET" and r[1].endswith(PACKAGE)]
        check(len(transfers) == 2 and transfers[0][2] == "" and
              transfers[1][2].startswith("bytes=%d-" % CUT_AFTER_BYTES), "transfers: %r" % transfers)
        downloaded = m.path(PRODUCT + r"\stratock\source\downloaded")
        check(sha256(os.path.join(downloaded, PACKAGE)) == package["Checksum"],
              "the downloaded package differs from the server's")
        image = os.path.join(downloaded, PACKAGE[:-len(".zst")])
        expected = subprocess.run(["zstd", "-dc", os.path.join(repo, "packages", PACKAGE)],
                                  stdout=subprocess.PIPE, check=True).stdout
        check(os.path.exists(image) and sha256(image) == hashlib.sha256(expected).hexdigest(),
              "the decompressed image differs from the package's")
        for line in ("File downloaded", "Package decompressed successfully",
                     "WIM tool wimlib-imagex has been downloaded"):
            check(line in log, "the log lacks %r:\n%s" % (line, log))

        # The tool was fetched and checked against the server's digest, then refused to run.
        tool = m.path(PRODUCT + r"\stratock\wimlib-imagex.exe")
        published = os.path.join(repo, "tools", "wimlib-imagex-win-x64.exe")
        check(os.path.exists(tool) and sha256(tool) == sha256(published),
              "the tool kept is not the one published")
        refusal = "is not a valid Win32 application"
        check(any(refusal in text for text in result_texts(m.messages())),
              "the owner was not told why: %r" % result_texts(m.messages()))
        wine_note("the install stops where the image tool first runs (reading the package's "
                  "install.json): no Windows build of the tool can be made from Debian (see "
                  "deps/wimlib/unavailable), and the host's tool that the server publishes is "
                  "refused as not a Windows program. The apply step, the `latest` link (Wine 8 "
                  "makes none: the backend's check reports it), fonts and the prerequisite come "
                  "after it and are not reached here.")

        # Nothing past the download step; the owner and the server were told.
        check(not os.path.lexists(m.path(PRODUCT + r"\latest")) and
              not os.path.exists(m.path(PRODUCT + r"\S1")), "a series was made")
        check("Could not install tolvar updater" in log, "log:\n" + log)
        check(len(server.crash_report_logs()) == 1, "crash reports: %r" % server.crash_report_logs())
        check(values_of(m.messages(), RESULT) == [], "a value result besides the failure text")
    finally:
        server.close()


def script_mode_integrates_the_installed_suite(m, args, work):
    with installed_suite(m, args, work) as server:
        log = integration_run(m, server, ["--script", INSTALLED_CONFIG], "script")
        expect_integrated(m)
        check(wait_for(lambda: "after-install" in script_lines(m), 20),
              "scripts: %r" % script_lines(m))
        check(script_lines(m)[:2] == ["pre-set-environment", "post-set-environment"],
              "scripts: %r" % script_lines(m))
        check("action=install version=%s" % VERSION in read_text(m.path(SCRIPTS_JOURNAL)),
              "scripts:\n" + read_text(m.path(SCRIPTS_JOURNAL)))
        for line in ("load metadata: end", "handle shortcuts: end", "set environment: end",
                     "launch after install: end", "restart updater: end"):
            check(line in log, "the log lacks %r:\n%s" % (line, log))


def terminate_mode_integrates_without_the_after_install_script(m, args, work):
    with installed_suite(m, args, work) as server:
        log = integration_run(m, server, ["--terminate", "tv.ledger:migrated"], "terminate")
        expect_integrated(m, global_entries=False)
        check(script_lines(m) == ["pre-set-environment", "post-set-environment"],
              "scripts: %r" % script_lines(m))
        check("terminate modules: end" in log and "get machine info : begin" not in log,
              "log:\n" + log)


def uninstall_removes_the_installed_suite(m, args, work):
    with installed_suite(m, args, work) as server:
        integration_run(m, server, ["--script", INSTALLED_CONFIG, "--no-after-install"], "script")
        expect_integrated(m)
        owner = m.start_owned(["--uninstall", "--url", server.url, "--datetime", "uninstall",
                               "--locale", "en-us"])
        # Wine shows a link of the host as a reparse point that it cannot read back: the engine
        # leaves such a link alone and waits for the user, who removes it.
        unreadable = "the system does not read this link back"
        check(wait_for(lambda: any(unreadable in text for text in error_states(m)) or
                       owner.poll() is not None, 60),
              "no error state for the link:\n" + m.output(owner))
        if owner.poll() is None:
            wine_note("a link made on its host is a reparse point that it does not read back "
                      "(FSCTL_GET_REPARSE_POINT): the uninstall leaves it alone and waits; the "
                      "test removes it as a user would")
            os.unlink(m.path(PRODUCT + r"\latest"))
        code = m.finish(owner, 120)
        log = read_text(m.path(r"C:\ProgramData\Norvane\Uninstallations\Install uninstall.log"))
        check("remove stratock files: end" in log and "Uninstallation Error" not in log,
              "the uninstall did not end well:\n" + log)
        check(code == 0, "tolvar-owner ended with %d:\n%s\n%s" % (code, m.output(owner), log))
        # The environment, the shortcuts, the product folder and the updater are gone.
        check(m.reg_values(SUITE_KEY + r"\Modules\tv.ledger") == {} and
              "Version" not in m.reg_values(SUITE_KEY + r"\Suite"), "the environment is left")
        for link in (DESKTOP_LINK, START_MENU + r"\Tolvar Ledger.lnk",
                     START_MENU + r"\Tolvar Invoicing.lnk"):
            check(not os.path.exists(m.path(link)), "left: " + link)
        left = os.listdir(m.path(PRODUCT)) if os.path.exists(m.path(PRODUCT)) else []
        check(left == [], "left in the product folder: %r" % left)
        check(wait_for(lambda: m.service_state() == "MISSING", 10),
              "the updater service is " + m.service_state())
        check(script_lines(m)[-2:] == ["pre-unset-environment", "post-unset-environment"],
              "scripts: %r" % script_lines(m))


CASES = {f.__name__: f for f in (
    install_stops_where_the_image_tool_first_runs, script_mode_integrates_the_installed_suite,
    terminate_mode_integrates_without_the_after_install_script,
    uninstall_removes_the_installed_suite)}


if __name__ == "__main__":
    sys.exit(run(CASES, __doc__.split("\n\n")[0]))
