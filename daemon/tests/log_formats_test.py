#!/usr/bin/env python3
"""The daemon's log lines, checked in its sources: no log format prints a pointer (%p) -- what
names a connection, server or operation in a line is its id -- and nothing but the log writer and
the command line's answers writes to standard output or standard error, so that every line of the
log carries its time, tag and level.

Usage: log_formats_test.py DAEMON_SOURCE_DIR"""
import re
import sys
from pathlib import Path

LOG_CALL = re.compile(r'\bDLOG_(?:ERR|INF|DBG)\s*\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)')
POINTER = re.compile(r'%[-#0 +]*\d*(?:\.\d+)?p')
# Writers of their own: the log writer, the command line's usage and version texts, and the tree
# dump that only tests call.
OWN_OUTPUT = re.compile(r'\b(?:std::)?(?:printf|puts|putchar|fputs|fprintf|fwrite|perror)\s*\(')
ALLOWED = {"daemon_log.cpp": None, "daemon_main.cpp": ("print_usage", "print_versions", "command_line",
                                                         "config_file_readable", "qyv_daemon_main"),
           "avl_tree.cpp": ("print_tree", "is_avl_tree")}


def function_at(text, pos):
    """The name of the function whose body holds `pos` (the last definition before it)."""
    names = re.findall(r'^[A-Za-z_][\w:<>*& ]*?\b([A-Za-z_]\w*)\s*\([^;{]*\)\s*(?:const\s*)?\{', text[:pos], re.M)
    return names[-1] if names else ""


def main():
    root = Path(sys.argv[1])
    faults = []
    for path in sorted(list((root / "src").glob("*.cpp")) + list((root / "evmt").glob("*.cpp"))):
        text = path.read_text()
        for m in LOG_CALL.finditer(text):
            if POINTER.search(m.group(1)):
                line = text.count("\n", 0, m.start()) + 1
                faults.append(f"{path.name}:{line}: a log line prints a pointer: {m.group(1).strip()}")
        for m in OWN_OUTPUT.finditer(text):
            start = text.rfind("\n", 0, m.start()) + 1
            if text[start:m.start()].lstrip().startswith("//"):
                continue
            allowed = ALLOWED.get(path.name, ())
            if allowed is None or (allowed and function_at(text, m.start()) in allowed):
                continue
            line = text.count("\n", 0, m.start()) + 1
            faults.append(f"{path.name}:{line}: output outside the log writer: {text[start:m.end()].strip()}")
    for f in faults:
        print(f)
    print(f"{len(faults)} fault(s)" if faults else "every log format names ids; no output outside the log writer")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
