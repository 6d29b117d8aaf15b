#!/usr/bin/env python3
"""Whole runs of signed releases under Wine: the Windows engine checks statements with BCrypt.

The sample suite is packed from the Windows build's programs and signed with a key made by the
Linux build's tolvar-pack keygen, which the machine's policy value trusts; the Linux build's
tolvar-server serves it. A signed install is accepted as far as Wine goes (to where the image
tool first runs, see suite_runs.py), and the attacks that the package check stops are refused
before anything is downloaded, with nothing changed.

    signed_runs.py --build BUILD --linux-build LINUX_BUILD --source SOURCE CASE

Exit code 0 when the case passed, 1 when it failed, 77 when it cannot run here (said why).
"""

import json
import os
import subprocess
import sys

from wine_machine import PRODUCT, SETUP_KEY, Failure, Server, Skipped, check, result_texts, run

POLICY_KEY = r"HKLM\SOFTWARE\Policies\Norvane\Tolvar Setup"
PACKAGE = "tolvar-suite-master-public-1.0.0"


def pack_tool(args):
    return os.path.join(args.linux_build, "tools", "tolvar-pack", "tolvar-pack")


def pack(args, *arguments):
    done = subprocess.run([pack_tool(args)] + list(arguments), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise Failure("tolvar-pack %s failed:\n%s" % (arguments[0], done.stdout))
    return done.stdout


def signed_repository(args, work):
    """Two release keys in `work/keys` (one trusted, one not), and the sample suite packed from
    the Windows build's programs, signed with the trusted one."""
    if not os.access(pack_tool(args), os.X_OK):
        raise Skipped("the Linux build's tolvar-pack is missing: " + pack_tool(args))
    keys = os.path.join(work, "keys")
    os.makedirs(keys)
    for name in ("release", "rogue"):
        pack(args, "keygen", "--output", os.path.join(keys, name + ".pem"))
    repo = os.path.join(work, "repo")
    built = subprocess.run([os.path.join(args.source, "examples", "build-repo"), "--build",
                            args.linux_build, "--programs", args.build, "--sign",
                            os.path.join(keys, "release.pem"), repo, "1.0.0"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if built.returncode != 0:
        if "missing " + args.linux_build in built.stdout:
            raise Skipped("the Linux build lacks a program: " + built.stdout.strip())
        raise Failure("examples/build-repo failed:\n" + built.stdout)
    return keys, repo


def trust(m, keys):
    with open(os.path.join(keys, "release.pem.pub")) as file:
        key = file.read().strip()
    added = m.wine(["reg", "add", POLICY_KEY, "/v", "TrustedReleaseKeys", "/t", "REG_MULTI_SZ",
                    "/d", key, "/f"])
    check(added.returncode == 0, "reg add of the trusted key failed: %r" % added.stderr)


def signed_install_is_accepted_up_to_the_image_tool(m, args, work):
    keys, repo = signed_repository(args, work)
    trust(m, keys)
    server = Server(args, work, repo)
    try:
        m.copy_programs()
        code, owner = m.owned(["--url", server.url, "--datetime", "signed", "--locale", "en-us"],
                              seconds=120)
        log = m.log("signed")
        check(code == 2, "tolvar-owner ended with %d:\n%s\n%s" % (code, m.output(owner), log))
        for line in ("release statements are checked against the trusted keys",
                     "release statement of package %s accepted: version 1.0.0, serial 1" % PACKAGE,
                     "release statement of tool wimlib-imagex accepted",
                     "WIM tool wimlib-imagex has been downloaded"):
            check(line in log, "the log lacks %r:\n%s" % (line, log))
        check("refused" not in log, "a release was refused:\n" + log)
        # The install did not succeed (the tool cannot run here): no serial is recorded.
        check(not any(name.startswith("ReleaseSerial") or name.startswith("ToolReleaseSerial")
                      for name in m.reg_values(SETUP_KEY)), "a serial was recorded")
    finally:
        server.close()


def refused_releases_change_nothing(m, args, work):
    keys, repo = signed_repository(args, work)
    trust(m, keys)
    catalogue_path = os.path.join(repo, "catalogue.json")
    with open(catalogue_path) as file:
        built = file.read()
    package_file = os.path.join(repo, "packages", PACKAGE + ".wim.zst")
    with open(package_file, "rb") as file:
        package = file.read()

    def sign_again(*options):
        pack(args, "sign", "--repo", repo, "--version", "1.0.0", *options)

    def drop_statements():
        catalogue = json.loads(built)
        catalogue["Packages"][0].pop("SignedStatement")
        with open(catalogue_path, "w") as file:
            json.dump(catalogue, file)

    def swap_package():
        with open(package_file, "wb") as file:
            file.write(package[:-1] + bytes([package[-1] ^ 1]))

    refused = "release of package %s refused: " % PACKAGE
    attacks = [
        ("a statement signed by an unknown key",
         lambda: sign_again("--key", os.path.join(keys, "rogue.pem")),
         refused + "the statement is signed by an unknown key"),
        ("an expired statement",
         lambda: sign_again("--key", os.path.join(keys, "release.pem"), "--expires", "2020-01-01"),
         refused + "the statement expired at 2020-01-01T00:00:00Z"),
        ("a package swapped, its digest recomputed by the server", swap_package,
         refused + "mismatch of SHA256"),
        ("a server that drops the new fields", drop_statements,
         refused + "the answer carries no signed release statement"),
    ]
    m.copy_programs()
    server = Server(args, work, repo)
    try:
        for number, (name, prepare, reason) in enumerate(attacks):
            with open(catalogue_path, "w") as file:
                file.write(built)
            with open(package_file, "wb") as file:
                file.write(package)
            prepare()
            before = (server.requests(), server.crash_report_logs())
            date_time = "attack-%d" % number
            code, owner = m.owned(["--url", server.url, "--datetime", date_time, "--locale",
                                   "en-us"], seconds=120)
            log = m.log(date_time)
            check(code == 2, "%s: tolvar-owner ended with %d:\n%s" % (name, code, m.output(owner)))
            check(any(reason in text for text in result_texts(m.messages())),
                  "%s: the owner was told %r" % (name, result_texts(m.messages())))
            check(reason in log, "%s: the log lacks the reason:\n%s" % (name, log))
            check(server.requests() == before[0], "%s: files were fetched: %r" %
                  (name, server.requests()[len(before[0]):]))
            check(len(server.crash_report_logs()) == len(before[1]) + 1, "%s: no crash report" % name)
            check(not os.path.exists(m.path(PRODUCT + r"\S1")), "%s: a series was made" % name)
            check(not any(value.startswith("ReleaseSerial") for value in m.reg_values(SETUP_KEY)),
                  "%s: a serial was recorded" % name)
    finally:
        server.close()


CASES = {f.__name__: f for f in (signed_install_is_accepted_up_to_the_image_tool,
                                 refused_releases_change_nothing)}


if __name__ == "__main__":
    sys.exit(run(CASES, __doc__.split("\n\n")[0]))
