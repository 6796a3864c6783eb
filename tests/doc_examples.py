#!/usr/bin/python3
"""Runs the examples that README.md and docs/ mark as runnable.

A fenced block right after a line `<!-- run -->` is run; one after
`<!-- run: file NAME -->` is written to NAME for the page's later blocks.
Blocks without a marker (hardware, root, a broker on a fixed port) are not
run. Each page runs in a temporary folder that links to the source tree's
folders, with `build` the build tree, the build's tools first on PATH, its
Python module importable, and every `/tmp/` of a block in that folder.

    sh, bash   run with bash -e; a line ending in `&` runs in the
               background, and a background `--pty PATH` is waited for
    console    `$ ` lines are commands, the others their expected output
               (times and decimal figures may differ)
    python     run with the build's Python

Usage: doc_examples.py SOURCE_DIR BUILD_DIR PAGE...
"""

import os
import pathlib
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

MARK = re.compile(r"^<!-- run(?:: file (\S+))? -->$")
FENCE = re.compile(r"^```(\w*)\s*$")
SLOWDOWN = max(1, int(os.environ.get("CNET_TEST_SLOWDOWN", "1") or 1))
BLOCK_SECONDS = 60 * SLOWDOWN


def blocks(page):
    lines = page.read_text().split("\n")
    i = 0
    while i < len(lines):
        mark = MARK.match(lines[i])
        if mark and i + 1 < len(lines) and FENCE.match(lines[i + 1]):
            language = FENCE.match(lines[i + 1]).group(1)
            end = i + 2
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            yield i + 2, language, mark.group(1), "\n".join(lines[i + 2:end]) + "\n"
            i = end
        i += 1


def shell_script(code, folder):
    out = ["set -e"]
    for line in code.replace("/tmp/", folder + "/").split("\n"):
        out.append(line)
        pty = re.search(r"--pty\s+(\S+)", line)
        if pty and line.rstrip().endswith("&"):
            path = shlex.quote(pty.group(1))
            out.append(f"for i in $(seq {100 * SLOWDOWN}); do [ -e {path} ] && break; sleep 0.1; done")
    return "\n".join(out) + "\n"


def pattern(expected):
    parts = re.split(r"(\d\d:\d\d:\d\d\.\d+|\d+\.\d+)", expected.rstrip())
    return "".join(r"[\d:.]+" if i % 2 else re.escape(p) for i, p in enumerate(parts))


def run_console(code, folder, env):
    """The `$ ` lines as one script, each foreground command's output checked
    against the lines the page shows under it."""
    commands, expected = [], []
    for line in code.rstrip("\n").split("\n"):
        if line.startswith("$ "):
            commands.append(line[2:])
            expected.append([])
        elif commands and line.strip():
            expected[-1].append(line)
    script = []
    for n, command in enumerate(commands):
        if command.rstrip().endswith("&"):
            script.append(shell_script(command, folder).replace("set -e\n", ""))
        else:
            script.append(f"printf '\\n@@cmd {n}\\n'; {command.replace('/tmp/', folder + '/')}\n"
                          f"rc=$?; printf '\\n@@rc {n} %d\\n' $rc; [ $rc = 0 ] || exit $rc")
    code_, out = run(["bash", "-c", "\n".join(script)], folder, env)
    if code_ != 0:
        return code_, out, False, f"exit {code_}"
    for n, command in enumerate(commands):
        if command.rstrip().endswith("&"):
            continue
        got = re.search(rf"@@cmd {n}\n(.*?)\n@@rc {n} ", out, re.S)
        got = got.group(1).split("\n") if got else []
        for want in expected[n]:
            if not any(re.fullmatch(pattern(want), g.rstrip()) for g in got):
                return code_, out, False, f"'{command}' did not print: {want}"
    return code_, out, True, ""


def run(argv, folder, env):
    """Runs a block to its end (what it started in the background is stopped
    then); the output goes to a file, which background programs may hold."""
    with tempfile.TemporaryFile(mode="w+") as output:
        child = subprocess.Popen(argv, cwd=folder, env=env, stdout=output, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, text=True, start_new_session=True)
        try:
            code = child.wait(timeout=BLOCK_SECONDS)
            late = ""
        except subprocess.TimeoutExpired:
            code, late = -1, f"\n(still running after {BLOCK_SECONDS} s)"
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(child.pid, sig)
            except ProcessLookupError:
                break
            if sig == signal.SIGTERM:
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
                time.sleep(0.2)  # what else the group holds ends at SIGTERM, or at the SIGKILL
        child.wait()
        output.seek(0)
        return code, output.read() + late


def run_page(page, source, build, python):
    failures = 0
    with tempfile.TemporaryDirectory(prefix="cnet-doc-") as folder:
        for entry in source.iterdir():
            if entry.name not in ("build", ".git"):
                os.symlink(entry, os.path.join(folder, entry.name))
        os.symlink(build, os.path.join(folder, "build"))
        env = dict(os.environ)
        env["PATH"] = str(build / "bin") + os.pathsep + env.get("PATH", "")
        env["PYTHONPATH"] = str(build / "python")
        env["LD_LIBRARY_PATH"] = str(build / "lib")
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        for line, language, name, code in blocks(page):
            where = f"{page.name}:{line}"
            if name:
                pathlib.Path(folder, name).write_text(code)
                continue
            if language in ("sh", "bash", ""):
                code_, out = run(["bash", "-c", shell_script(code, folder)], folder, env)
                ok, why = code_ == 0, f"exit {code_}"
            elif language == "console":
                code_, out, ok, why = run_console(code, folder, env)
            elif language == "python":
                code_, out = run([python, "-c", code.replace("/tmp/", folder + "/")], folder, env)
                ok, why = code_ == 0, f"exit {code_}"
            else:
                print(f"{where}: a block marked to run in {language!r}, which this runner does not run")
                failures += 1
                continue
            print(f"{where}: {'ok' if ok else 'FAILED (' + why + ')'}")
            if not ok:
                print("    " + out.rstrip().replace("\n", "\n    "))
                failures += 1
    return failures


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    source, build = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    python = os.environ.get("CNET_DOC_PYTHON", "/usr/bin/python3")
    failures = sum(run_page(pathlib.Path(p).resolve(), source, build, python) for p in sys.argv[3:])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
