#!/usr/bin/env python3
"""Whole runs of install, script, terminate and uninstall under Wine, as far as Wine goes.

The sample suite is packed by examples/build-repo from the Windows build's programs and served
by the Linux build's tolvar-server, with the Windows build of the image tool (scripts/
windows-deps builds it from the wimlib source release that TOLVAR_WIMLIB_SOURCE names) as the
tool the engine fetches. An install runs under the owner window on a fresh machine: it applies
the image, checks it and moves the series to S1, and stops at the `latest` link (Wine 8 makes
no directory links); suites with names Windows' tool lists cut short, deep paths, or names that
differ only in case are installed or refused as on Linux, and the uninstall of what the install
laid down removes it. Without a Windows build of the tool the installs stop where the tool
first runs (the host's tool is no Windows program) and say so. The other cases start from what
an install would have laid down with the `latest` link, the image applied by the host's tool
into series S1 with `latest` a link of the host, and run the engine's script, terminate and
uninstall modes on it.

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

from wine_machine import (ERROR_STATE, PRODUCT, PROGRESS, RESULT, SETUP, SETUP_KEY, Failure, Server, Skipped,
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


def windows_wim_tool(args):
    """The Windows build of the image tool (scripts/windows-deps) and its version, or None and
    the reason why there is none."""
    folder = os.path.join(args.build, "deps", "wimlib")
    tool = os.path.join(folder, "bin", "wimlib-imagex.exe")
    if os.path.exists(tool):
        return tool, read_text(os.path.join(folder, "bin", "VERSION")).strip()
    return None, read_text(os.path.join(folder, "unavailable")).strip() or "deps/wimlib holds no tool"


def build_repository(args, work, options=()):
    """The sample suite's repository, packed from the Windows build's programs; the image tool
    it publishes is the Windows build's when there is one (the host's otherwise)."""
    repo = os.path.join(work, "repo")
    tool, version = windows_wim_tool(args)
    tool_options = ["--wim-tool", tool, "--wim-tool-version", version] if tool else []
    built = subprocess.run([os.path.join(args.source, "examples", "build-repo"), "--build",
                            args.linux_build, "--programs", args.build] + list(options) +
                           tool_options + [repo, VERSION],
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


def fetched_package_checks(m, repo, server, log):
    """The package came whole after a cut (resumed where the cut left it), checked and
    decompressed; the image tool was fetched and checked against the server's digest."""
    package = catalogue_entry(repo)
    transfers = [r for r in server.requests() if r[0] == "GET" and r[1].endswith(PACKAGE)]
    check(len(transfers) == 2 and transfers[0][2] == "" and
          transfers[1][2].startswith("bytes=%d-" % CUT_AFTER_BYTES), "transfers: %r" % transfers)
    for line in ("File downloaded", "Package decompressed successfully",
                 "WIM tool wimlib-imagex has been downloaded"):
        check(line in log, "the log lacks %r:\n%s" % (line, log))
    tool = m.path(PRODUCT + r"\stratock\wimlib-imagex.exe")
    published = os.path.join(repo, "tools", "wimlib-imagex-win-x64.exe")
    check(os.path.exists(tool) and sha256(tool) == sha256(published),
          "the tool kept is not the one published")
    return package


def run_install(m, args, work, options=(), extra=None):
    """Packs the suite (build-repo `options`, the files of the folder `extra` added), serves it
    with one cut in the package's transfer and installs it under the owner; returns the
    repository, the server (to close), tolvar-owner's exit code and the run's log."""
    if extra is not None:
        options = list(options) + ["--extra", extra]
    repo = build_repository(args, work, options)
    with open(os.path.join(repo, "faults.json"), "w") as file:
        json.dump([{"Path": "/files/packages/*", "Method": "GET", "DropAfterBytes": CUT_AFTER_BYTES,
                    "Times": 1}], file)
    server = Server(args, work, repo)
    m.copy_programs()
    code, owner = m.owned(["--url", server.url, "--datetime", "fresh", "--locale", "en-us"],
                          seconds=120)
    log = m.log("fresh")
    check(code == 2, "tolvar-owner ended with %d:\n%s\n%s" % (code, m.output(owner), log))
    return repo, server, log


def expect_stop_at_the_image_tool(m, repo, server, log, reason):
    """Without a Windows build of the tool the install stops where the tool first runs (the
    host's tool that the server publishes is refused as not a Windows program)."""
    fetched_package_checks(m, repo, server, log)
    refusal = "is not a valid Win32 application"
    check(any(refusal in text for text in result_texts(m.messages())),
          "the owner was not told why: %r" % result_texts(m.messages()))
    check(not os.path.exists(m.path(PRODUCT + r"\S1")), "a series was made")
    print("the install stops where the image tool first runs: there is no Windows build of the "
          "tool (%s); the server publishes the host's tool, which is refused as not a Windows "
          "program" % reason)


def host_applied(work, repo):
    """The package's image applied by the host's tool: the tree a series must hold."""
    image = os.path.join(work, "reference.wim")
    with open(image, "wb") as out:
        subprocess.run(["zstd", "-dc", os.path.join(repo, "packages", PACKAGE)], stdout=out,
                       check=True)
    tree = os.path.join(work, "reference")
    os.makedirs(tree)
    applied = subprocess.run(["wimlib-imagex", "apply", image, "1", tree],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    check(applied.returncode == 0, "the host's tool did not apply the image:\n" + applied.stdout)
    return tree


def files_of(tree):
    """Every entry below `tree`: its relative path, and the digest of a file's content."""
    entries = {}
    for folder, folders, files in os.walk(tree):
        for name in folders + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, tree)
            entries[relative] = None if os.path.isdir(path) else sha256(path)
    return entries


def expect_applied_and_stopped_at_the_latest_link(m, work, repo, server, log):
    """The series holds the image as the host's tool applies it; the run stops at the `latest`
    link, with the backend's own words for what Wine 8 does."""
    fetched_package_checks(m, repo, server, log)
    applies = [line for line in log.splitlines() if "launching wim tool " in line and " apply " in line]
    check(len(applies) == 1, "apply runs: %r" % applies)
    # The line is the command that ran, quoted as Windows quotes it, without UNIX data.
    tool = PRODUCT + r"\stratock\wimlib-imagex.exe"
    image = PRODUCT + r"\stratock\source\downloaded\tolvar-suite-master-public-%s.wim" % VERSION
    expected = 'launching wim tool "%s" apply "%s" "%s\\S-' % (tool, image, PRODUCT)
    check(expected in applies[0] and applies[0].endswith('" --no-acls'), "apply: " + applies[0])
    for line in ("Decompress: end", "Create latest link: begin"):
        check(line in log, "the log lacks %r:\n%s" % (line, log))
    applied, reference = files_of(m.path(PRODUCT + r"\S1")), files_of(host_applied(work, repo))
    check(applied == reference, "S1 differs from the image:\n%r\n%r" % (sorted(applied), sorted(reference)))
    left = [name for name in os.listdir(m.path(PRODUCT)) if name.startswith("S-")]
    check(left == [], "temporary series left: %r" % left)
    failure = "the system reported the directory link as created, but no link exists at " + \
        PRODUCT + r"\latest"
    check(any(failure in text for text in result_texts(m.messages())),
          "results: %r" % result_texts(m.messages()))
    check(values_of(m.messages(), RESULT) == [], "a value result besides the failure text")
    check(len(server.crash_report_logs()) == 1, "crash reports: %r" % server.crash_report_logs())
    raw = open(m.path(r"C:\ProgramData\Norvane\Installations\Install fresh.log"), "rb").read()
    check(raw.count(b"\n") == raw.count(b"\r\n"), "the log mixes line ends")
    wine_note("Wine 8 makes no directory links (CreateSymbolicLinkW reports success and makes "
              "nothing, junctions are refused): the install applies, checks and moves the series "
              "to S1 and stops at the `latest` link with the backend's error; fonts, the "
              "prerequisite and the updater's install come after it")


def install_with_the_windows_tool(m, args, work, options=(), extra=None):
    tool, reason = windows_wim_tool(args)
    repo, server, log = run_install(m, args, work, options, extra)
    try:
        if tool is None:
            expect_stop_at_the_image_tool(m, repo, server, log, reason)
            return None
        expect_applied_and_stopped_at_the_latest_link(m, work, repo, server, log)
        return log
    finally:
        server.close()


def install_applies_the_suite_and_stops_at_the_latest_link(m, args, work):
    # tolvar-pack keeps UNIX data by default; Windows' tool refuses to apply it.
    log = install_with_the_windows_tool(m, args, work)
    if log is not None:
        check("[WARNING] Ignoring UNIX metadata" in log, "the tool's warning was not logged:\n" + log)


def install_of_a_suite_packed_without_unix_data_applies_it_too(m, args, work):
    log = install_with_the_windows_tool(m, args, work, ["--no-unix-data"])
    if log is not None:
        check("UNIX metadata" not in log, "log:\n" + log)


def names_folder(work, names):
    """A folder of extra files for the suite: `names` maps a relative path to its content."""
    extra = os.path.join(work, "extra")
    for relative, content in names.items():
        path = os.path.join(extra, *relative.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as file:
            file.write(content)
    return extra


def install_applies_names_beyond_latin1_and_deep_paths(m, args, work):
    # Windows' tool lists these names cut short (x日本.txt as \docs\x, €uro.txt as \docs\): the
    # content check does not depend on them. The deep file lies beyond MAX_PATH below the
    # temporary series.
    deep = "/".join("a-folder-name-that-is-long-%02d" % i for i in range(8)) + "/deep.txt"
    names = {"docs/x\u65e5\u672c.txt": "kanji", "docs/\u20acuro.txt": "euro",
             "docs/Z\u00fcrich.txt": "umlaut", "docs/\u65e5\u672c/inside.txt": "inside", deep: "deep"}
    check(len(PRODUCT + r"\S-" + "0" * 32 + "\\" + deep) > 260, "the deep path is not deep")
    log = install_with_the_windows_tool(m, args, work, extra=names_folder(work, names))
    if log is not None:
        for relative, content in names.items():
            check(read_text(m.path(PRODUCT + "\\S1\\" + relative.replace("/", "\\"))) == content,
                  "S1 lacks " + relative)
        wine_note("Wine does not hold plain paths to MAX_PATH: the deep file would be reached "
                  "without the long form too (a unit test of the backend checks the form)")


def install_refuses_names_that_differ_only_in_case(m, args, work):
    tool, reason = windows_wim_tool(args)
    extra = names_folder(work, {"docs/README.txt": "upper", "docs/readme.txt": "lower"})
    repo, server, log = run_install(m, args, work, extra=extra)
    try:
        if tool is None:
            expect_stop_at_the_image_tool(m, repo, server, log, reason)
            return
        refusals = [text for text in result_texts(m.messages()) if
                    "which Windows cannot hold side by side: their names differ only in letter "
                    "case" in text]
        check(len(refusals) == 1 and r"\docs\README.txt" in refusals[0] and
              r"\docs\readme.txt" in refusals[0], "results: %r" % result_texts(m.messages()))
        check(not any("launching wim tool " in line and '.exe" apply ' in line
                      for line in log.splitlines()), "the image was applied:\n" + log)
        check(not os.path.exists(m.path(PRODUCT + r"\S1")), "a series was made")
    finally:
        server.close()


def install_folder_on_a_drive_that_is_not_there_is_refused(m, args, work):
    m.copy_programs()
    ran = m.wine([SETUP, "--install-folder", r"Q:\Tolvar", "--datetime", "missing-drive"])
    error = ran.stderr.decode("utf-8", errors="replace")
    check(ran.returncode == 1, "the engine ended with %d:\n%s" % (ran.returncode, error))
    check(r'"Q:\\Tolvar" is on drive Q:, which this machine does not have' in error, error)
    check(not os.path.exists(m.path(PRODUCT)), "the product folder was made")
    check(m.log("missing-drive") == "", "a log was written")


def uninstall_removes_what_the_install_laid_down(m, args, work):
    tool, reason = windows_wim_tool(args)
    if tool is None:
        raise Skipped("no Windows build of the image tool (%s): the install lays nothing down" % reason)
    repo, server, log = run_install(m, args, work)
    try:
        check(os.path.isdir(m.path(PRODUCT + r"\S1\stratock")), "the install laid down no series")
        code, owner = m.owned(["--uninstall", "--url", server.url, "--datetime", "uninstall",
                               "--locale", "en-us"], seconds=120)
        uninstall_log = read_text(m.path(r"C:\ProgramData\Norvane\Uninstallations\Install uninstall.log"))
        check(code == 0, "tolvar-owner ended with %d:\n%s\n%s" % (code, m.output(owner), uninstall_log))
        check("remove stratock files: end" in uninstall_log, "log:\n" + uninstall_log)
        # The series and every file of the engine's own folder are gone (the folder stays).
        left = os.listdir(m.path(PRODUCT)) if os.path.exists(m.path(PRODUCT)) else []
        check(left in ([], ["stratock"]), "left in the product folder: %r" % left)
        check(left == [] or os.listdir(m.path(PRODUCT + r"\stratock")) == [],
              "left in stratock: %r" % os.listdir(m.path(PRODUCT + r"\stratock")))
        check(len(server.crash_report_logs()) == 1, "crash reports: %r" % server.crash_report_logs())
    finally:
        server.close()


def update_by_delta_rebuilds_the_image_and_applies_it(m, args, work):
    """From a laid-down 1.0.0 whose installed folder keeps its package and image, the update to
    2.0.0 goes by delta: only the delta package is fetched, the image is rebuilt on the Windows
    backend's mapped files, applied by the Windows tool into S2 and checked, and the run stops
    at the `latest` link as the installs do."""
    tool, version = windows_wim_tool(args)
    if tool is None:
        raise Skipped("no Windows build of the image tool (%s): nothing applies the rebuilt image" % version)
    repo = os.path.join(work, "repo")
    built = subprocess.run([os.path.join(args.source, "examples", "build-repo"), "--build",
                            args.linux_build, "--programs", args.build, "--deltas", "--wim-tool",
                            tool, "--wim-tool-version", version, repo, VERSION, "2.0.0"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    check(built.returncode == 0, "examples/build-repo failed:\n" + built.stdout)
    lay_down_installed_suite(m, repo)
    installed = m.path(PRODUCT + r"\stratock\source\installed")
    os.makedirs(installed)
    first = os.path.join(repo, "packages", PACKAGE)
    subprocess.run(["cp", first, installed], check=True)
    subprocess.run(["zstd", "-q", "-d", first, "-o", os.path.join(installed, PACKAGE[:-len(".zst")])],
                   check=True)
    server = Server(args, work, repo)
    try:
        code, owner = m.owned(["--url", server.url, "--datetime", "delta", "--locale", "en-us"],
                              seconds=120)
        log = m.log("delta")
        check(code == 2, "tolvar-owner ended with %d:\n%s\n%s" % (code, m.output(owner), log))
        delta = "tolvar-suite-master-public-1.0.0@tolvar-suite-master-public-2.0.0@delta"
        fetched = [r[1] for r in server.requests() if r[0] == "GET" and "/packages/" in r[1]]
        check(fetched == ["/files/packages/%s.hpatch.zst" % delta], "transfers: %r" % fetched)
        for line in ("downloading delta package " + delta, "tolvar-suite-master-public-2.0.0.wim rebuilt (",
                     "Decompress: end", "Create latest link: begin"):
            check(line in log, "the log lacks %r:\n%s" % (line, log))
        image = os.path.join(work, "2.0.0.wim")
        subprocess.run(["zstd", "-q", "-d", os.path.join(repo, "packages",
                                                         "tolvar-suite-master-public-2.0.0.wim.zst"),
                        "-o", image], check=True)
        reference = os.path.join(work, "reference")
        os.makedirs(reference)
        applied = subprocess.run(["wimlib-imagex", "apply", image, "1", reference],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        check(applied.returncode == 0, "the host's tool did not apply the image:\n" + applied.stdout)
        series = files_of(m.path(PRODUCT + r"\S2"))
        check(series == files_of(reference), "S2 differs from the image of 2.0.0")
        wine_note("the update by delta stops at the `latest` link, as the installs do: Wine 8 makes "
                  "no directory links and cannot replace the host's link of the laid-down suite")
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
    install_applies_the_suite_and_stops_at_the_latest_link,
    install_of_a_suite_packed_without_unix_data_applies_it_too,
    install_applies_names_beyond_latin1_and_deep_paths, install_refuses_names_that_differ_only_in_case,
    install_folder_on_a_drive_that_is_not_there_is_refused, uninstall_removes_what_the_install_laid_down,
    update_by_delta_rebuilds_the_image_and_applies_it, script_mode_integrates_the_installed_suite,
    terminate_mode_integrates_without_the_after_install_script,
    uninstall_removes_the_installed_suite)}


if __name__ == "__main__":
    sys.exit(run(CASES, __doc__.split("\n\n")[0]))
