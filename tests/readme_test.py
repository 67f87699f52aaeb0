#!/usr/bin/env python3
"""Runs the README's commands and checks its examples, so that the README cannot drift from the code.

Every fenced block of README.md follows a tag line `<!-- test: KIND [ARGUMENT] -->`:

  diagram            not run (the picture of the system)
  walkthrough        shell commands, run in README order in one bash session against the demo's
                     cluster: scripts/demo runs (its slow steps stood in for) and the commands
                     run from a checkout whose build/ is the tree under test
  installed          shell commands, run in README order in one bash session: the tree is
                     installed (below DESTDIR, a temporary directory) and the commands run
                     against a simulated cluster, with the installation's directories in them
                     (/opt/orvelant, /etc/opt/orvelant, /var/opt/orvelant) standing for theirs
                     below DESTDIR; the example configurations are edited for that cluster after
                     the block tagged `installed configure`
  stdin              what is typed into the program of the block before it (fed as its input)
  output             what the commands of the session's block before it print: every line
                     is found, in this order, in the session's output (<...> stands for any
                     text)
  file PATH          the whole content of PATH
  excerpt PATH       lines that stand in PATH as they stand in the block
  message CASE       the messages of a start-up failure: the test brings the failure about and
                     finds every line of the block in what the programs print
  dev                developer commands: the scripts they name exist, and the ctest labels,
                     ctest name patterns and build targets they name exist in the tree

Usage: readme_test.py --source DIR --build DIR [--java JAVA] [--java-env K=V ...] CASE
CASE is blocks, walkthrough, installed or troubleshooting.
"""
import argparse
import fcntl
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TAG = re.compile(r"^<!-- test: ([a-z]+)(?: (.+?))? -->$")
KINDS = {"diagram", "walkthrough", "installed", "stdin", "output", "file", "excerpt", "message", "dev"}
JVM_FAILURE = re.compile(r"WARNING in native method|FATAL ERROR in native method")
# The example configurations name these servers; the tests' cluster is on 127.0.0.1-3.
EXAMPLE_SERVERS = {"192.0.2.11": "127.0.0.1", "192.0.2.12": "127.0.0.2", "192.0.2.13": "127.0.0.3"}
EXAMPLE_PORT = 2223
CONFIGS = ("qyv_client_daemon.cfg", "brennmoor_mgmt_util.cfg", "orvelant-jce.cfg")
# The directories of an installation for the prefix /opt/orvelant, which the README's commands and
# the example configurations name.
INSTALL_ROOTS = re.compile(r"(?<![\w./-])(/etc/opt/orvelant|/var/opt/orvelant|/opt/orvelant)")


def below(text, root):
    """The installation's directories in `text` moved below `root` (a DESTDIR)."""
    return INSTALL_ROOTS.sub(lambda m: f"{root}{m.group(1)}", text)
# Hang guard of one bash session or one program start.
LIMIT_S = 240


class Failure(Exception):
    pass


class Block:
    def __init__(self, kind, arg, text, line):
        self.kind, self.arg, self.text, self.line = kind, arg, text, line

    def where(self):
        return f"README.md:{self.line}"


def parse(readme):
    """The fenced blocks with their tags; every block must have one."""
    lines = readme.read_text(encoding="utf-8").split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        line = lines[i]
        tag = TAG.match(line)
        if tag:
            if tag.group(1) not in KINDS:
                raise Failure(f"README.md:{i + 1}: unknown test tag {tag.group(1)!r}")
            if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
                raise Failure(f"README.md:{i + 1}: a test tag must stand right above a fenced block")
        elif line.startswith("```"):
            end = i + 1
            while end < len(lines) and lines[end] != "```":
                end += 1
            if end == len(lines):
                raise Failure(f"README.md:{i + 1}: the block is not closed")
            above = TAG.match(lines[i - 1]) if i > 0 else None
            if not above:
                raise Failure(f"README.md:{i + 1}: a block without a test tag above it")
            text = "\n".join(lines[i + 1:end]) + "\n"
            blocks.append(Block(above.group(1), above.group(2) or "", text, i + 1))
            i = end
        i += 1
    return blocks


# ---- processes -----------------------------------------------------------------------------------

def kill_group(proc):
    """Ends a process started in a session of its own with everything it started (SIGTERM, then
    SIGKILL for what is left after 20 s)."""
    def alive():
        proc.poll()  # reaps the leader, whose zombie would keep the group
        try:
            os.killpg(proc.pid, 0)
            return True
        except ProcessLookupError:
            return False
    for sig, grace_s in ((signal.SIGTERM, 20), (signal.SIGKILL, 10)):
        if not alive():
            return
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + grace_s
        while alive() and time.monotonic() < deadline:
            time.sleep(0.05)


def run_bash(script, cwd, env, what):
    """One bash session; fails with its output unless it ends with status 0."""
    proc = subprocess.Popen(["bash", "-c", script], cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=LIMIT_S)
    except subprocess.TimeoutExpired:
        kill_group(proc)
        out, _ = proc.communicate()
        raise Failure(f"{what}: still running after {LIMIT_S} s\n{out.decode(errors='replace')}")
    finally:
        kill_group(proc)
    text = out.decode(errors="replace")
    if proc.returncode != 0:
        raise Failure(f"{what}: exit status {proc.returncode}\n--- script ---\n{script}\n--- output ---\n{text}")
    if JVM_FAILURE.search(text):
        raise Failure(f"{what}: the JVM reported a JNI fault\n{text}")
    return text


def run(cmd, env, cwd=None, stdin=None):
    """A program's exit status and everything it printed."""
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(input=stdin.encode() if stdin is not None else None, timeout=LIMIT_S)
    except subprocess.TimeoutExpired:
        kill_group(proc)
        out, _ = proc.communicate()
    finally:
        kill_group(proc)
    return proc.returncode, out.decode(errors="replace")


def wait_for(predicate, what, limit_s=LIMIT_S):
    deadline = time.monotonic() + limit_s
    while not predicate():
        if time.monotonic() > deadline:
            raise Failure(f"waited {limit_s} s for {what}")
        time.sleep(0.05)


class Cluster:
    """hsm_sim on 127.0.0.1-3 (one port) with one crypto user, in FIPS state 2."""

    def __init__(self, sim, pki, work, fips_state=2):
        self.user = "readme_user"
        self.password = secrets.token_urlsafe(12)
        config = {
            "control_socket": str(work / "control.sock"),
            "ready_file": str(work / "ready.json"),
            "tls": {"ca": str(pki / "ca.crt"), "cert": str(pki / "server.crt"), "key": str(pki / "server.key")},
            "firmware": {"cert": str(pki / "firmware.crt"), "key": str(pki / "firmware.key"),
                         "ca": str(pki / "owner.crt")},
            "users": [{"name": self.user, "password": self.password, "type": "CU"}],
            "nodes": [{"address": f"127.0.0.{n + 1}", "port": 0, "node_id": n, "zone_id": 1,
                       "fips_state": fips_state} for n in range(3)],
        }
        (work / "hsm_sim.json").write_text(json.dumps(config))
        self.log = open(work / "sim.log", "wb")
        self.proc = subprocess.Popen([str(sim), "--config", str(work / "hsm_sim.json")], stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        ready = work / "ready.json"

        def up():
            if self.proc.poll() is not None:
                raise Failure(f"hsm_sim ended: {(work / 'sim.log').read_text(errors='replace')}")
            return ready.exists() and ready.stat().st_size > 0
        wait_for(up, "hsm_sim")
        self.port = json.loads(ready.read_text())["nodes"][0]["port"]

    def close(self):
        kill_group(self.proc)
        self.log.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def daemon_socket_answers(daemon_id):
    with socket.socket(socket.AF_UNIX) as s:
        try:
            s.connect(f"\0/etc/vorlin/daemon_socket{daemon_id}".encode().ljust(108, b"\0"))
            return True
        except OSError:
            return False


def lock_daemon_id():
    """A daemon id no other test process uses while this one runs: the scheme of
    tests/daemon_app_support.h (ids 100 to 999, each held through an exclusive lock on
    <temporary directory>/orv_test_daemon_ids/<id>.lock), so that tests side by side never give two
    daemons one socket name. Gives the id and the open lock file."""
    directory = Path(tempfile.gettempdir()) / "orv_test_daemon_ids"
    directory.mkdir(exist_ok=True)
    first = os.getpid() % 900
    for i in range(900):
        daemon_id = 100 + (first + i) % 900
        lock = open(directory / f"{daemon_id}.lock", "a")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        if not daemon_socket_answers(daemon_id):
            return daemon_id, lock
        lock.close()
    raise Failure("no free daemon id")


def with_daemon_id(text, readme_id, daemon_id):
    """The README's daemon id in commands and configurations replaced with the test's."""
    return re.sub(rf'(brennmoorvalex_daemon_id=|"daemon_id": ){readme_id}\b', rf"\g<1>{daemon_id}", text)


# ---- the test's surroundings --------------------------------------------------------------------

class Rig:
    def __init__(self, args):
        self.source = Path(args.source).resolve()
        self.tree = Path(args.build).resolve()
        self.blocks = parse(self.source / "README.md")
        self.daemon_id, self.daemon_id_lock = lock_daemon_id()
        # Short paths: the shell's configuration takes paths of at most 99 characters.
        self.tmp = Path(tempfile.mkdtemp(prefix="orv-readme-"))
        self.java_bin = self.tmp / "java-bin"
        self.java_bin.mkdir()
        # `java` runs the JDK the tree was built with under -Xcheck:jni, with what a JVM that loads
        # this tree's library needs (the sanitizer runtime first, in the instrumented tree).
        exports = "".join(f"export {shlex.quote(e)}\n" for e in args.java_env if e)
        wrapper = self.java_bin / "java"
        wrapper.write_text(f"#!/bin/sh\n{exports}exec {shlex.quote(args.java)} -Xcheck:jni \"$@\"\n")
        wrapper.chmod(0o755)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("brennmoorvalex_", "ORVELANT_", "LD_PRELOAD", "JAVA_TOOL"))}
        self.env.update({"PATH": f"{self.java_bin}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                         "TMPDIR": str(self.tmp), "QTBENCH_SECOND_MS": "250", "LC_ALL": "C"})

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
        self.daemon_id_lock.close()

    def of(self, kind):
        return [b for b in self.blocks if b.kind == kind]

    def checkout(self, name):
        """A directory standing for the checkout: scripts/ of the source, build/ the tree under test."""
        root = self.tmp / name
        root.mkdir()
        (root / "scripts").symlink_to(self.source / "scripts")
        (root / "build").symlink_to(self.tree)
        return root

    def session(self, kind, rewrite=lambda text: text, after=None):
        """The bash script of every block of `kind`, each fed the stdin block that follows it,
        and the output blocks that belong to those blocks."""
        parts = ["set -euo pipefail"]
        outputs = []
        command = None  # the index in parts of the last block of `kind`
        for b in self.blocks:
            if b.kind == kind:
                parts.append(f"echo '>>> {b.where()}'\n" + rewrite(b.text))
                command = len(parts) - 1
                if after and b.arg in after:
                    parts.append(after[b.arg])
            elif b.kind == "stdin" and self.belongs(b, kind):
                if "README_INPUT" in b.text:
                    raise Failure(f"{b.where()}: the input holds the test's end marker")
                parts[command] = parts[command].rstrip("\n") + " <<'README_INPUT'\n" + b.text + "README_INPUT\n"
            elif b.kind == "output" and self.belongs(b, kind):
                outputs.append(b)
        return "\n".join(parts), outputs

    def belongs(self, block, kind):
        """Whether an output or stdin block follows a block of `kind` (stdin blocks between)."""
        i = self.blocks.index(block) - 1
        while i >= 0 and self.blocks[i].kind in ("stdin", "output"):
            i -= 1
        return i >= 0 and self.blocks[i].kind == kind


def check_outputs(outputs, text):
    """Every line of every output block, in order, in the session's output."""
    lines = untangled(text).splitlines()
    at = 0
    for b in outputs:
        for want in b.text.splitlines():
            if not want.strip():
                continue
            pattern = message_pattern(want)
            while at < len(lines) and not pattern.search(lines[at]):
                at += 1
            if at == len(lines):
                raise Failure(f"{b.where()}: not printed (in this order): {want}\n--- output ---\n{text}")
            at += 1


# ---- blocks ----------------------------------------------------------------------------------------

def case_blocks(rig):
    shown = set()
    for b in rig.blocks:
        if b.kind in ("file", "excerpt"):
            path = rig.source / b.arg
            if not path.is_file():
                raise Failure(f"{b.where()}: no file {b.arg}")
            content = path.read_text(encoding="utf-8")
            if b.kind == "file" and b.text != content:
                raise Failure(f"{b.where()}: the block differs from {b.arg}")
            if b.kind == "excerpt" and b.text not in content:
                raise Failure(f"{b.where()}: the block is no excerpt of {b.arg}")
            shown.add(b.arg)
        if b.kind in ("stdin", "output") and not (rig.belongs(b, "walkthrough") or rig.belongs(b, "installed")):
            raise Failure(f"{b.where()}: {b.kind} that follows no command block")
    for config in CONFIGS:
        if f"etc/{config}" not in shown:
            raise Failure(f"README.md does not show etc/{config}")
    for kind in ("walkthrough", "installed", "message", "dev"):
        if not rig.of(kind):
            raise Failure(f"README.md has no {kind} block")
    cases = {b.arg for b in rig.of("message")}
    if cases != set(PROVOKE):
        raise Failure(f"message blocks {sorted(cases)}, the test brings about {sorted(PROVOKE)}")
    check_dev_commands(rig)
    check_attribute_types(rig)
    print(f"{len(rig.blocks)} blocks, every one tagged; files and excerpts as in the tree")


# The Java type the README gives an attribute's value, by the library's kind of value.
JAVA_TYPES = {"ObjectClass": "`ObjectClassType`", "KeyType": "`KeyType`", "Bytes": "`byte[]`",
              "BigInt": "`byte[]`: an unsigned big-endian number", "Text": "`String`", "Integer": "`Integer`",
              "Boolean": "`Boolean`"}


def check_attribute_types(rig):
    """Every attribute name the Java layer takes stands in the README's table with the Java type
    the library converts its value from (jce/jni/attribute_conversion.cpp, kNames)."""
    code = (rig.source / "jce" / "jni" / "attribute_conversion.cpp").read_text()
    rows = re.findall(r'\{"([A-Z_0-9]+)", AT::\w+, JavaValue::(\w+)\}', code)
    if not rows:
        raise Failure("attribute_conversion.cpp: no attribute table found")
    readme = (rig.source / "README.md").read_text().split("\n")
    table = {}
    for line in readme:
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("| `") else []
        if len(cells) == 2:
            for name in re.findall(r"`([A-Z_0-9]+)`", cells[0]):
                table[name] = cells[1]
    for name, kind in rows:
        if name not in table:
            raise Failure(f"README.md: the attribute table lacks {name}")
        if not table[name].startswith(JAVA_TYPES[kind]):
            raise Failure(f"README.md: {name} is given as {table[name]!r}, the library takes {JAVA_TYPES[kind]}")


def check_dev_commands(rig):
    targets = None
    for b in rig.of("dev"):
        for line in b.text.splitlines():
            for command in re.split(r"&&|;", line.split("#")[0]):
                words = [w for w in shlex.split(command) if not re.match(r"^[A-Z_]+=", w)]
                if not words:
                    continue
                program = words[0]
                if program.startswith("scripts/"):
                    script = rig.source / program
                    if not (script.is_file() and os.access(script, os.X_OK)):
                        raise Failure(f"{b.where()}: no script {program}")
                    if program == "scripts/build":
                        for name in (w for w in words[1:] if not w.startswith("-")):
                            if targets is None:
                                _, listing = run(["cmake", "--build", str(rig.tree), "--target", "help"], rig.env)
                                targets = {t.split(":")[0] for t in listing.splitlines()}
                            if name not in targets:
                                raise Failure(f"{b.where()}: no build target {name}")
                elif program == "ctest":
                    for flag, value in zip(words, words[1:]):
                        if flag in ("-L", "-R"):
                            _, listing = run(["ctest", "-N", flag, value], rig.env, cwd=rig.tree)
                            found = re.search(r"Total Tests: (\d+)", listing)
                            if not found or found.group(1) == "0":
                                raise Failure(f"{b.where()}: ctest {flag} {value} selects no test")
                elif program == "cd":
                    if len(words) != 2 or not words[1].startswith("build"):
                        raise Failure(f"{b.where()}: the test knows no directory {words[1:]}")
                else:
                    raise Failure(f"{b.where()}: the test does not know {program!r}")


# ---- walkthrough ------------------------------------------------------------------------------------

STUB = "#!/bin/sh\necho \"(a stand-in: the walkthrough runs this itself)\"\n"


def demo_checkout(rig):
    """The checkout scripts/demo runs in: its own scripts, no set-up and no build (the tree is
    built), the simulator, the daemon and provider_probe of the tree, and stand-ins for the demo's
    client sessions, selfcheck, shell session and Java sessions, which the walkthrough runs itself."""
    root = rig.tmp / "demo"
    (root / "scripts").mkdir(parents=True)
    for script in ("demo", "make_test_pki"):
        (root / "scripts" / script).symlink_to(rig.source / "scripts" / script)
    build = root / "build"
    for path in ("scripts/setup", "scripts/build", "build/tests/demo_client", "build/tools/selfcheck/selfcheck",
                 "build/mgmt_util/brennmoor_mgmt_util", "jdk/bin/java"):
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(STUB)
        (root / path).chmod(0o755)
    for path in ("hsm_sim", "daemon"):
        (build / path).symlink_to(rig.tree / path)
    (build / "provider").mkdir()
    (build / "provider" / "provider_probe").symlink_to(rig.tree / "provider" / "provider_probe")
    (build / "CMakeCache.txt").write_text(f"ORV_JAVA_HOME:PATH={root / 'jdk'}\n")
    return root


def start_demo(rig, root):
    """scripts/demo, once it waits with everything running. The demo draws its daemon id at random;
    when another test's daemon holds that id the demo's daemon cannot listen and the demo ends:
    it is started again (three times at most)."""
    env = dict(rig.env, DEMO_SECONDS="3600")
    for attempt in range(3):
        out_path = rig.tmp / f"demo-{attempt}.out"
        with open(out_path, "wb") as out:
            demo = subprocess.Popen([str(root / "scripts" / "demo")], cwd=root, env=env, stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        wait_for(lambda: demo.poll() is not None or "How to reach it:" in out_path.read_text(errors="replace"),
                 "scripts/demo to reach its waiting point")
        if demo.poll() is None:
            return demo
        kill_group(demo)
        text = out_path.read_text(errors="replace")
        if "Server listen failed" not in text:
            raise Failure(f"scripts/demo ended ({demo.returncode}):\n{text}")
    raise Failure("scripts/demo found its daemon id taken three times")


def case_walkthrough(rig):
    demo = start_demo(rig, demo_checkout(rig))
    try:
        if len(list(rig.tmp.glob("orvelant-demo.*"))) != 1:
            raise Failure("scripts/demo made no single directory in TMPDIR")
        script, outputs = rig.session("walkthrough", lambda t: with_daemon_id(t, 7, rig.daemon_id))
        text = run_bash(script, rig.checkout("checkout"), rig.env, "the walkthrough")
    finally:
        kill_group(demo)
    print(text)
    check_outputs(outputs, text)


# ---- installed ---------------------------------------------------------------------------------------

def edit_configs(etc, root, port, source, daemon_id):
    """The example configurations, installed unchanged in `etc`, edited for the tests' cluster (the
    installation's directories moved below `root`, and the daemon id this test holds)."""
    for config in CONFIGS:
        path = Path(etc) / config
        text = path.read_text()
        if text != (Path(source) / "etc" / config).read_text():
            raise Failure(f"the installed {config} differs from etc/{config}")
        text = below(text, root).replace(f'"port": {EXAMPLE_PORT}', f'"port": {port}')
        # The shell's wait after disconnecting is no part of what the tests look at.
        text = text.replace('"disconnect_wait": 5', '"disconnect_wait": 0')
        text = with_daemon_id(text, 1, daemon_id)
        for example, local in EXAMPLE_SERVERS.items():
            text = text.replace(f'"{example}"', f'"{local}"')
        path.write_text(text)


def pki_dir(rig):
    return Path(os.environ.get("ORV_TEST_PKI_DIR", rig.tree / "test-pki"))


def case_installed(rig):
    destdir = rig.tmp / "d"
    work = rig.tmp / "sim"
    work.mkdir()
    cluster = Cluster(rig.tree / "hsm_sim" / "hsm_sim", pki_dir(rig), work)
    try:
        # The installed daemon runs as this test's account, standing in for the root of a real
        # installation: the applications are told to trust it.
        env = dict(rig.env, DESTDIR=str(destdir), ORVELANT_ROOT=str(destdir / "opt" / "orvelant"),
                   pki=str(pki_dir(rig)), user=cluster.user, password=cluster.password,
                   brennmoorvalex_daemon_uid=str(os.geteuid()))
        configure = (f"{shlex.quote(sys.executable)} {shlex.quote(str(Path(__file__).resolve()))} "
                     f"edit-configs {shlex.quote(str(destdir / 'etc/opt/orvelant'))} {shlex.quote(str(destdir))} "
                     f"{cluster.port} {shlex.quote(str(rig.source))} {rig.daemon_id}\n")

        def rewrite(text):
            # The install itself keeps its prefix (DESTDIR moves it); every other command names
            # the installed files below DESTDIR.
            lines = [line if line.startswith("cmake --install") else below(line, destdir) for line in text.split("\n")]
            return with_daemon_id("\n".join(lines), 1, rig.daemon_id)
        script, outputs = rig.session("installed", rewrite, after={"configure": configure})
        if "edit-configs" not in script:
            raise Failure("no installed block is tagged `installed configure`")
        text = run_bash(script, rig.checkout("checkout"), env, "the installed commands")
        print(text)
        check_outputs(outputs, text)
    finally:
        cluster.close()


# ---- troubleshooting ---------------------------------------------------------------------------------

def mapped_configs(rig, port):
    """The example configurations for the tests' cluster, in an installation's directories below
    a directory of their own."""
    root = rig.tmp / "o"
    etc = root / "etc" / "opt" / "orvelant"
    etc.mkdir(parents=True)
    (root / "var" / "opt" / "orvelant" / "log").mkdir(parents=True)
    shutil.copytree(pki_dir(rig), etc / "pki")
    for config in CONFIGS:
        shutil.copy(rig.source / "etc" / config, etc / config)
    edit_configs(etc, str(root), port, rig.source, rig.daemon_id)
    return root, etc


def changed(path, out, change):
    config = json.loads(Path(path).read_text())
    change(config)
    Path(out).write_text(json.dumps(config))
    return str(out)


def provoke_app_without_daemon(rig, ctx):
    env = dict(rig.env, brennmoorvalex_daemon_socket_type="UNIXSOCKET", brennmoorvalex_daemon_id="1023")
    return run([str(rig.tree / "tools/selfcheck/selfcheck"), "-s", "user", "-p", "password"], env)[1] + \
        run([str(rig.tree / "tools/selfcheck/selfcheck"), "-s", "user", "-p", "password"], rig.env)[1]


def daemon_output(rig, ctx, change, until):
    """The daemon started with a changed example configuration: what it printed until it ended or
    printed `until`."""
    cfg = changed(ctx["etc"] / "qyv_client_daemon.cfg", rig.tmp / f"daemon-{secrets.token_hex(4)}.cfg", change)
    env = dict(rig.env, ORVELANT_ROOT=str(ctx["prefix"]))
    log = rig.tmp / f"daemon-{secrets.token_hex(4)}.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen([str(rig.tree / "daemon/qyv_client_daemon"), cfg], env=env, stdout=out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_for(lambda: proc.poll() is not None or until in log.read_text(errors="replace"),
                 f"the daemon to print {until!r}")
    finally:
        kill_group(proc)
    return log.read_text(errors="replace")


def provoke_daemon_config(rig, ctx):
    missing = rig.tmp / "none.cfg"
    code, first = run([str(rig.tree / "daemon/qyv_client_daemon"), str(missing)], rig.env)

    def drop_id(c):
        del c["client"]["daemon_id"]
    second = daemon_output(rig, ctx, drop_id, "Client Configuration file error !")
    return first + second


def provoke_tls(rig, ctx):
    def bad_key(c):
        c["ssl"]["pkey"] = str(ctx["etc"] / "pki" / "absent.key")
    first = daemon_output(rig, ctx, bad_key, "Could not load the certificate/key")

    def other_trust(c):
        c["ssl"]["CApath"] = str(ctx["etc"] / "pki" / "owner.crt")
    second = daemon_output(rig, ctx, other_trust, "Certificate ERROR")
    return first + second


def provoke_unreachable(rig, ctx):
    port = free_port()

    def closed(c):
        c["server"]["port"] = port
    first = daemon_output(rig, ctx, closed, "failed")
    shell_cfg = changed(ctx["etc"] / "brennmoor_mgmt_util.cfg", rig.tmp / "shell.cfg",
                        lambda c: c["servers"][1].update(port=port))
    return first + run([str(rig.tree / "mgmt_util/brennmoor_mgmt_util"), shell_cfg], rig.env)[1]


# One record of the provider's log. Its writer thread writes whole records to standard error while
# the JVM prints an uncaught exception in pieces: a record can land inside the exception's line.
LOG_RECORD = re.compile(r"\d{4}-\d\d-\d\dT[\d:.]+Z [A-Z]+ \[\d+\] ThreadId\(\d+\) \[[^\]\n]*\][^\n]*\n")


def untangled(text):
    """The output with the provider's log records taken out of the JVM's lines and put after them."""
    return LOG_RECORD.sub("", text) + "".join(LOG_RECORD.findall(text))


def provoke_java(rig, ctx):
    classpath = f"{rig.tree}/jce/java/orvelant-jce.jar:{rig.tree}/jce/examples/orvelant-jce-example.jar"
    java = [str(rig.java_bin / "java"), "-cp", classpath]
    main = "com.quendozxo.orvelant.jce.example.Example"
    env = dict(rig.env, ORVELANT_EXAMPLE_PASSWORD=ctx["cluster"].password)
    library = f"-Djava.library.path={rig.tree}/jce/jni"
    config = str(ctx["etc"] / "orvelant-jce.cfg")
    out = untangled(run(java + ["-Djava.library.path=" + str(rig.tmp), main, config, ctx["cluster"].user], env)[1])
    out += untangled(run(java + [library, main, str(rig.tmp / "absent.cfg"), ctx["cluster"].user], env)[1])
    # The partition's FIPS state is 1 on every node.
    control = socket.socket(socket.AF_UNIX)
    control.connect(str(rig.tmp / "sim" / "control.sock"))
    control.sendall(b'{"cmd":"fips","state":1}\n')
    control.recv(100)
    control.close()
    return out + untangled(run(java + [library, main, config, ctx["cluster"].user], env)[1])


def provoke_daemon_without_servers(rig, ctx):
    """A daemon whose configured server does not answer, and an application through it."""
    port = free_port()
    cfg = changed(ctx["etc"] / "qyv_client_daemon.cfg", rig.tmp / "noservers.cfg",
                  lambda c: c["server"].update(port=port))
    env = dict(rig.env, ORVELANT_ROOT=str(ctx["prefix"]))
    log = rig.tmp / "noservers.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen([str(rig.tree / "daemon/qyv_client_daemon"), cfg], env=env, stdout=out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_for(lambda: proc.poll() is not None or daemon_socket_answers(rig.daemon_id), "the daemon to listen")
        # The daemon runs as this test's account, which applications trust only when named.
        app_env = dict(rig.env, brennmoorvalex_daemon_socket_type="UNIXSOCKET",
                       brennmoorvalex_daemon_id=str(rig.daemon_id), brennmoorvalex_daemon_uid=str(os.geteuid()))
        text = run([str(rig.tree / "tools/selfcheck/selfcheck"), "-s", "user", "-p", "password"], app_env)[1]
    finally:
        kill_group(proc)
    return text + log.read_text(errors="replace")


PROVOKE = {
    "app-without-daemon": provoke_app_without_daemon,
    "daemon-without-servers": provoke_daemon_without_servers,
    "daemon-configuration": provoke_daemon_config,
    "tls": provoke_tls,
    "server-unreachable": provoke_unreachable,
    "java": provoke_java,
}


def message_pattern(line):
    parts = re.split(r"<[^>]+>", line.strip())
    return re.compile(".*".join(re.escape(p) for p in parts))


def case_troubleshooting(rig):
    work = rig.tmp / "sim"
    work.mkdir()
    cluster = Cluster(rig.tree / "hsm_sim" / "hsm_sim", pki_dir(rig), work)
    try:
        port_cluster = cluster.port
        root, etc = mapped_configs(rig, port_cluster)
        ctx = {"cluster": cluster, "prefix": root / "opt" / "orvelant", "etc": etc}
        # The Java case changes the cluster's FIPS state: it goes last.
        for b in sorted(rig.of("message"), key=lambda b: b.arg == "java"):
            out = PROVOKE[b.arg](rig, ctx)
            for line in b.text.splitlines():
                if line.strip() and not any(message_pattern(line).search(o) for o in out.splitlines()):
                    raise Failure(f"{b.where()} ({b.arg}): no such message: {line.strip()}\n--- output ---\n{out}")
            print(f"{b.arg}: every message found")
            if os.environ.get("README_TEST_VERBOSE"):
                print(out)
    finally:
        cluster.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--java", default="/usr/lib/jvm/java-17-openjdk-amd64/bin/java")
    parser.add_argument("--java-env", action="append", default=[])
    parser.add_argument("case", choices=["blocks", "walkthrough", "installed", "troubleshooting"])
    args = parser.parse_args()
    rig = Rig(args)
    try:
        {"blocks": case_blocks, "walkthrough": case_walkthrough, "installed": case_installed,
         "troubleshooting": case_troubleshooting}[args.case](rig)
    except Failure as e:
        print(f"FAILED: {e}")
        return 1
    finally:
        rig.close()
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "edit-configs":
        edit_configs(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], int(sys.argv[6]))
        sys.exit(0)
    sys.exit(main())
