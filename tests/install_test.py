#!/usr/bin/env python3
"""`cmake --install --strip` of the tree below a DESTDIR, for the prefixes /usr and /opt/orvelant:
every file and directory where the layout puts it (the GNU directories: the configuration in
/etc, logs and state in /var, the JNI library where the JDK looks for it under /usr), nothing
else, with the permissions each needs (the JNI library, which holds the built-in client key,
readable by its owner and group only) under the umasks 000 and 077, every directory the install
made 0755 and the programs run by another account (when the test runs as root), nothing
world-writable, the
example configurations naming the layout's own directories, the programs and the library
stripped; a second install keeps a configuration that was edited.

Usage: install_test.py --build DIR --arch MULTIARCH
"""
import argparse
import os
import re
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

PROGRAMS = ["qyv_client_daemon", "brennmoor_mgmt_util", "selfcheck", "qtbench"]
CONFIGS = ["qyv_client_daemon.cfg", "brennmoor_mgmt_util.cfg", "orvelant-jce.cfg", "application.cfg"]


def dirs_of(prefix):
    """The log and state directories of the layout (relative)."""
    return ("var/log/orvelant", "var/lib/orvelant") if prefix == "/usr" else ("var/opt/orvelant/log", "var/opt/orvelant")


def expected(prefix, arch):
    """The files (path: mode) and the directories of an installation below `prefix`."""
    p = prefix.lstrip("/")
    if prefix == "/usr":
        conf, log, state, jni = "etc/orvelant", "var/log/orvelant", "var/lib/orvelant", f"usr/lib/{arch}/jni"
    else:
        conf, log, state, jni = "etc/opt/orvelant", "var/opt/orvelant/log", "var/opt/orvelant", "opt/orvelant/lib"
    files = {f"{p}/bin/{name}": 0o755 for name in PROGRAMS}
    files.update({f"{jni}/liborvelant_jce.so": 0o750,
                  f"{p}/share/java/orvelant-jce.jar": 0o644,
                  f"{p}/share/java/orvelant-jce-example.jar": 0o644,
                  f"{p}/share/doc/orvelant/README.md": 0o644,
                  f"{p}/share/doc/orvelant/examples/Example.java": 0o644,
                  f"{p}/share/doc/orvelant/examples/qyv_client_daemon.service": 0o644})
    files.update({f"{conf}/{c}": 0o644 for c in CONFIGS})
    if prefix != "/usr":
        # The provider's default configuration path, linked to the layout's.
        files[f"{p}/etc/orvelant-jce.cfg"] = "-> /etc/opt/orvelant/orvelant-jce.cfg"
    dirs = {log, state}
    return files, dirs, conf


def symbols(path):
    """The section names of an ELF file (readelf -S)."""
    out = subprocess.run(["readelf", "-S", "-W", str(path)], capture_output=True, text=True, check=True).stdout
    return {line.split()[1] for line in out.splitlines() if line.strip().startswith("[") and "]" in line
            and len(line.split()) > 1 and not line.strip().startswith("[Nr]")}


def p_rel(prefix):
    """The prefix as a path below the DESTDIR."""
    return prefix.lstrip("/")


def describe(mode):
    """A mode as the faults name it: octal, or a link's target."""
    return f"mode {mode:o}" if isinstance(mode, int) else f"a link {mode}"


def run_as_other_account(destdir, files, conf):
    """Faults found when the account nobody runs the installed programs and reads the installed
    configuration (as a daemon under a service account does); none when the test cannot switch
    accounts (not root, no runuser), which it says."""
    runuser = "/usr/sbin/runuser" if os.path.exists("/usr/sbin/runuser") else "/sbin/runuser"
    if os.geteuid() != 0 or not os.path.exists(runuser):
        print("skipped: running the programs as another account needs root and runuser")
        return []
    reach = subprocess.run([runuser, "-u", "nobody", "--", "test", "-x", str(destdir)], capture_output=True)
    if reach.returncode != 0:
        print(f"skipped: the account nobody cannot enter {destdir.parent}, where the test installs")
        return []
    faults = []
    programs = [rel for rel in files if "/bin/" in rel]
    configs = [f"{conf}/{c}" for c in CONFIGS]
    for rel in programs + configs:
        command = [str(destdir / rel), "--version"] if rel in programs else ["cat", str(destdir / rel)]
        r = subprocess.run([runuser, "-u", "nobody", "--"] + command, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            faults.append(f"the account nobody cannot {'run' if rel in programs else 'read'} {rel}: "
                          f"status {r.returncode}: {(r.stdout + r.stderr).strip()[:200]}")
    return faults


def install(build, prefix, destdir):
    return subprocess.run(["cmake", "--install", str(build), "--prefix", prefix, "--strip"], capture_output=True,
                          text=True, env=dict(os.environ, DESTDIR=str(destdir)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--arch", required=True)
    args = parser.parse_args()
    build = Path(args.build)
    faults = []
    # The most permissive umask an installer may have and a restrictive one: the install's own
    # modes must hold under both.
    old_umask = os.umask(0o000)
    try:
        for mask, prefix in [(m, p) for m in (0o000, 0o077) for p in ("/usr", "/opt/orvelant")]:
            os.umask(mask)
            with tempfile.TemporaryDirectory(prefix="orv-install-") as tmp:
                destdir = Path(tmp)
                # The temporary directory stands for the root: others may enter it.
                destdir.chmod(0o755)
                r = install(build, prefix, destdir)
                label = f"{prefix} (umask {mask:03o})"
                if r.returncode != 0:
                    faults.append(f"{label}: cmake --install failed\n{r.stdout}{r.stderr}")
                    continue
                files, dirs, conf = expected(prefix, args.arch)
                found_files, found_dirs = {}, set()
                for path in destdir.rglob("*"):
                    rel = str(path.relative_to(destdir))
                    if path.is_symlink():
                        found_files[rel] = f"-> {os.readlink(path)}"
                    elif path.is_dir():
                        found_dirs.add(rel)
                    else:
                        found_files[rel] = stat.S_IMODE(path.stat().st_mode)
                for rel, mode in sorted(files.items()):
                    if rel not in found_files:
                        faults.append(f"{label}: {rel} is not installed")
                    elif found_files[rel] != mode:
                        faults.append(f"{label}: {rel} is {describe(found_files[rel])}, not {describe(mode)}")
                for rel in sorted(set(found_files) - set(files)):
                    faults.append(f"{label}: {rel} is installed, and no installation has it")
                for rel in sorted(dirs - found_dirs):
                    faults.append(f"{label}: the directory {rel} is missing")
                for rel in sorted(found_dirs):
                    mode = stat.S_IMODE((destdir / rel).stat().st_mode)
                    if mode != 0o755:
                        faults.append(f"{label}: the directory {rel} has mode {mode:o}, not 755")
                faults += run_as_other_account(destdir, files, conf)
                # The README's removal deletes what the tree's manifest lists: every file installed.
                manifest = {line for line in (build / "install_manifest.txt").read_text().splitlines() if line}
                for rel in sorted(found_files):
                    if "/" + rel not in manifest:
                        faults.append(f"{label}: {rel} is not in install_manifest.txt")
                unit = destdir / p_rel(prefix) / "share/doc/orvelant/examples/qyv_client_daemon.service"
                want = f"ExecStart={prefix}/bin/qyv_client_daemon /{conf}/qyv_client_daemon.cfg"
                if unit.exists() and want not in unit.read_text().splitlines():
                    faults.append(f"{label}: the example unit has no line {want}")
                # Nothing others may write: not a directory of programs, of the library or of
                # configuration, nor any file.
                for rel in sorted(set(found_files) | found_dirs | {"."}):
                    if (destdir / rel).lstat().st_mode & 0o002 and not (destdir / rel).is_symlink():
                        faults.append(f"{label}: {rel} is world-writable")
                # The example configurations name this layout's directories, no other's.
                layout = {"/" + conf, "/" + dirs_of(prefix)[0], "/" + dirs_of(prefix)[1]}
                for c in CONFIGS:
                    path = destdir / conf / c
                    text = path.read_text() if path.exists() else ""
                    for named in re.findall(r'"(/(?:etc|var)/[^"]*)"', text):
                        if not any(named == d or named.startswith(d + "/") for d in layout):
                            faults.append(f"{label}: {conf}/{c} names {named}, outside the layout's directories")
                for rel, mode in files.items():
                    if isinstance(mode, int) and mode & 0o100 and rel in found_files and ".symtab" in symbols(destdir / rel):
                        faults.append(f"{label}: {rel} is not stripped")
                # An edited configuration is kept by the next install.
                edited = destdir / conf / "qyv_client_daemon.cfg"
                if edited.exists():
                    edited.write_text("edited\n")
                    r = install(build, prefix, destdir)
                    if r.returncode != 0 or edited.read_text() != "edited\n":
                        faults.append(f"{label}: a second install did not keep the edited configuration")
    finally:
        os.umask(old_umask)
    for f in faults:
        print(f)
    print(f"{len(faults)} fault(s)" if faults else "both installations as the layout says")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
