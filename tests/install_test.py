#!/usr/bin/env python3
"""`cmake --install --strip` of the tree below a DESTDIR, for the prefixes /usr and /opt/orvelant:
every file and directory where the layout puts it (the GNU directories: the configuration in
/etc, logs and state in /var, the JNI library where the JDK looks for it under /usr), nothing
else, with the permissions each needs (the JNI library, which holds the built-in client key,
readable by its owner and group only) even under the umask 000, nothing world-writable, the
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
                  f"{p}/share/doc/orvelant/examples/Example.java": 0o644})
    files.update({f"{conf}/{c}": 0o644 for c in CONFIGS})
    dirs = {log, state}
    return files, dirs, conf


def symbols(path):
    """The section names of an ELF file (readelf -S)."""
    out = subprocess.run(["readelf", "-S", "-W", str(path)], capture_output=True, text=True, check=True).stdout
    return {line.split()[1] for line in out.splitlines() if line.strip().startswith("[") and "]" in line
            and len(line.split()) > 1 and not line.strip().startswith("[Nr]")}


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
    # The most permissive umask an installer may have: the install's own modes must hold.
    old_umask = os.umask(0o000)
    try:
        for prefix in ("/usr", "/opt/orvelant"):
            with tempfile.TemporaryDirectory(prefix="orv-install-") as tmp:
                destdir = Path(tmp)
                r = install(build, prefix, destdir)
                if r.returncode != 0:
                    faults.append(f"{prefix}: cmake --install failed\n{r.stdout}{r.stderr}")
                    continue
                files, dirs, conf = expected(prefix, args.arch)
                found_files, found_dirs = {}, set()
                for path in destdir.rglob("*"):
                    rel = str(path.relative_to(destdir))
                    if path.is_dir():
                        found_dirs.add(rel)
                    else:
                        found_files[rel] = stat.S_IMODE(path.stat().st_mode)
                for rel, mode in sorted(files.items()):
                    if rel not in found_files:
                        faults.append(f"{prefix}: {rel} is not installed")
                    elif found_files[rel] != mode:
                        faults.append(f"{prefix}: {rel} has mode {found_files[rel]:o}, not {mode:o}")
                for rel in sorted(set(found_files) - set(files)):
                    faults.append(f"{prefix}: {rel} is installed, and no installation has it")
                for rel in sorted(dirs - found_dirs):
                    faults.append(f"{prefix}: the directory {rel} is missing")
                # Nothing others may write: not a directory of programs, of the library or of
                # configuration, nor any file.
                for rel in sorted(set(found_files) | found_dirs | {"."}):
                    if (destdir / rel).stat().st_mode & 0o002:
                        faults.append(f"{prefix}: {rel} is world-writable")
                # The example configurations name this layout's directories, no other's.
                layout = {"/" + conf, "/" + dirs_of(prefix)[0], "/" + dirs_of(prefix)[1]}
                for c in CONFIGS:
                    path = destdir / conf / c
                    text = path.read_text() if path.exists() else ""
                    for named in re.findall(r'"(/(?:etc|var)/[^"]*)"', text):
                        if not any(named == d or named.startswith(d + "/") for d in layout):
                            faults.append(f"{prefix}: {conf}/{c} names {named}, outside the layout's directories")
                for rel, mode in files.items():
                    if mode & 0o100 and rel in found_files and ".symtab" in symbols(destdir / rel):
                        faults.append(f"{prefix}: {rel} is not stripped")
                # An edited configuration is kept by the next install.
                edited = destdir / conf / "qyv_client_daemon.cfg"
                if edited.exists():
                    edited.write_text("edited\n")
                    r = install(build, prefix, destdir)
                    if r.returncode != 0 or edited.read_text() != "edited\n":
                        faults.append(f"{prefix}: a second install did not keep the edited configuration")
    finally:
        os.umask(old_umask)
    for f in faults:
        print(f)
    print(f"{len(faults)} fault(s)" if faults else "both installations as the layout says")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
