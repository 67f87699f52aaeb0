#!/usr/bin/env python3
"""A Java program of the user's own (tests/java_user: package org.example.orvuser, module
org.example.orvuser) against a simulated cluster: compiled against the provider's jar on the
module path, then run from the module path and from the class path. It uses the classes through
their public factories, is told a wrong attribute type as an AttributeException, and a
configuration that cannot be read as a ProviderInitializationException that gives the reason (the
JSON reader's line and column). The provider keeps the cluster's membership in its
cluster-information file, every server with its zone and node.

Usage: java_user_test.py --source DIR --build DIR --java JAVA --javac JAVAC [--java-env K=V ...]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from readme_test import Cluster, Failure, kill_group, pki_dir  # noqa: E402  (the README test's cluster)

LIMIT_S = 180


def run(cmd, env, what):
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=LIMIT_S)
    except subprocess.TimeoutExpired:
        kill_group(proc)
        out, err = proc.communicate()
        raise Failure(f"{what}: still running after {LIMIT_S} s")
    finally:
        kill_group(proc)
    out, err = out.decode(errors="replace"), err.decode(errors="replace")
    if "WARNING in native method" in out + err or "FATAL ERROR in native method" in out + err:
        raise Failure(f"{what}: the JVM reported a JNI fault\n{out}{err}")
    return proc.returncode, out, err


def expect(cond, what, text):
    if not cond:
        raise Failure(f"{what}\n--- output ---\n{text}")


def provider_config(cluster, pki, info_file):
    return {
        "clusters": [{
            "type": "zeph1",
            "cluster": {
                "servers": [{"hostname": "127.0.0.1", "port": cluster.port, "enable": True}],
                "hsm_ca_file": str(pki / "owner.crt"),
                "ca_cert_path": str(pki / "cadir"),
                "client_cert_path": str(pki / "client.crt"),
                "client_key_path": str(pki / "client.key"),
                "options": {"cluster_info_file": str(info_file)},
            },
        }],
        "logging": {"log_type": "term", "log_level": "warn"},
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--java", required=True)
    parser.add_argument("--javac", required=True)
    parser.add_argument("--java-env", action="append", default=[])
    args = parser.parse_args()
    source, tree = Path(args.source), Path(args.build)
    jar = tree / "jce" / "java" / "orvelant-jce.jar"
    library_dir = tree / "jce" / "jni"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVELANT_", "LD_PRELOAD", "JAVA_TOOL"))}
    java_env = dict(env)
    for setting in args.java_env:
        if setting:
            k, v = setting.split("=", 1)
            java_env[k] = v
    with tempfile.TemporaryDirectory(prefix="orv-java-user-") as tmp:
        tmp = Path(tmp)
        work = tmp / "sim"
        work.mkdir()

        class Rig:
            pass
        rig = Rig()
        rig.tree = tree
        cluster = Cluster(tree / "hsm_sim" / "hsm_sim", pki_dir(rig), work)
        try:
            # Compiled as a module that requires the provider's automatic module.
            classes = tmp / "classes"
            code, out, err = run([args.javac, "--release", "17", "-Werror", "--module-path", str(jar),
                                  "-d", str(classes), str(source / "tests/java_user/module-info.java"),
                                  str(source / "tests/java_user/org/example/orvuser/UserProgram.java")],
                                 env, "javac")
            expect(code == 0, "javac --module-path failed", out + err)
            info_file = tmp / "cluster-info.json"
            config = tmp / "provider.json"
            config.write_text(json.dumps(provider_config(cluster, pki_dir(rig), info_file)))
            broken = tmp / "broken.json"
            broken.write_text('{"clusters": [\n  {"type": "zeph1",\n   "cluster": }\n]}\n')
            run_env = dict(java_env, ORVELANT_TEST_PASSWORD=cluster.password)
            library = f"-Djava.library.path={library_dir}"
            forms = {
                "module path": ([args.java, "-Xcheck:jni", library, "--module-path", f"{jar}:{classes}",
                                 "-m", "org.example.orvuser/org.example.orvuser.UserProgram"],
                                # A package of a named module carries no manifest version (the manifest is
                                # checked below).
                                "module com.quendozxo.orvelant.jce, version null, caller org.example.orvuser"),
                "class path": ([args.java, "-Xcheck:jni", library, "-cp", f"{jar}:{classes}",
                                "org.example.orvuser.UserProgram"],
                               "module null, version 5.7.0, caller null"),
            }
            for form, (command, banner) in forms.items():
                code, out, err = run(command + ["session", str(config), cluster.user], run_env, form)
                text = out + err
                expect(code == 0, f"{form}: exit status {code}", text)
                for line in (banner, "connected: ", "logged in",
                             "wrong type: AttributeException: Value of an attribute being specified is invalid: "
                             "The value of attribute SIZE is not a java/lang/Integer",
                             "encrypted and decrypted", "done"):
                    expect(line in out, f"{form}: missing {line!r}", text)
                if form != "module path":
                    continue
                # A file that is read but cannot be used, then the broken one: the second refusal is
                # the broken file's, not a stale one of the configuration read before it.
                unusable = tmp / "unusable.json"
                unusable.write_text('{"clusters": {}}\n')
                code, out, err = run(command + ["config", str(unusable), str(broken)], run_env, form + ", broken file")
                text = out + err
                expect(code == 0, f"{form}, broken file: exit status {code}", text)
                expect("refused: ProviderInitializationException: Invalid config when initializing Provider: Error "
                       f"retrieving configuration: The config file {broken} is not valid JSON: " in out,
                       f"{form}: the refusal does not give the reader's reason", text)
                expect("at line 3, column 15" in out, f"{form}: the refusal does not name the line and column", text)
                expect(out.count("Expected JsonArray") == 1,
                       f"{form}: the broken file was refused with the error of the configuration read before it", text)
                expect("is not valid JSON" in err and "at line 3, column 15" in err,
                       f"{form}: the reader's reason is not logged", text)
            # A cluster that cannot be used because of its configuration (here the partition's FIPS
            # state) is the caller's to mend: a ProviderInitializationException, no InternalException.
            command = forms["class path"][0]
            control = socket.socket(socket.AF_UNIX)
            control.connect(str(work / "control.sock"))
            control.sendall(b'{"cmd":"fips","state":1}\n')
            control.recv(100)
            control.close()
            code, out, err = run(command + ["config", str(config)], run_env, "FIPS state 1")
            expect("refused: ProviderInitializationException: Invalid config when initializing Provider: " in out and
                   "Invalid FIPS state 1. Must be greater than or equal to 2" in out,
                   "a partition in FIPS state 1 is not a ProviderInitializationException", out + err)
            # The jar names its automatic module and its release.
            with zipfile.ZipFile(jar) as z:
                manifest = z.read("META-INF/MANIFEST.MF").decode()
            for line in ("Automatic-Module-Name: com.quendozxo.orvelant.jce", "Implementation-Version: 5.7.0"):
                expect(line in manifest, f"the jar's manifest lacks {line!r}", manifest)
            # The membership, with every server's zone and node (the first message of the cluster
            # came from a server whose ids its own start-up was still learning).
            document = json.loads(info_file.read_text())
            servers = [s for z in document["servers"]["zones"] for s in z["server_list"]]
            hosts = sorted(s["hostname"] for s in servers)
            expect(hosts == ["127.0.0.1", "127.0.0.2", "127.0.0.3"], "the cluster-information file lacks servers",
                   json.dumps(document, indent=2))
            expect(all("nodeid" in s for s in servers), "a server without its node", json.dumps(document))
            print("the program of its own package ran from the module path and the class path")
        except Failure as e:
            print(f"FAILED: {e}")
            return 1
        finally:
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
