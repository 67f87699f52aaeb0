#!/usr/bin/env python3
"""Which stream the shell's lines take, checked in its sources: a printf to standard output whose
text says that something failed, was refused or is invalid belongs on standard error, through
shell_error (which also fails the running command), unless it is one of the dialogue's own lines
listed below (a re-ask after a mistyped answer, a warning before a question, a listing column, the
end of a line that began on standard output). A new failure line printed with printf fails here.

Usage: failure_lines_test.py SHELL_SOURCE_DIR"""
import re
import sys
from pathlib import Path

CALL = re.compile(r'\b(?:std::)?(?:printf\s*\(|fprintf\s*\(\s*(?:stdout|out)\s*,)\s*((?:"(?:[^"\\]|\\.)*"\s*)+)')
FAILURE = re.compile(r'fail|error|invalid|inavlid|unable|cannot|can.t|couldn|could not|not connected|disconnected|'
                     r'not found|mismatch|wrong|not supported|exceed|must|too (?:long|short|many|big)|denied|'
                     r'not (?:allowed|present|exist|enabled|logged|a regular)|missing|improper|doesn.t|does not|'
                     r'shouldn|is more than|expired|terminated|something (?:gone|went) wrong|not required|'
                     r'specify|is empty|empty file|no space|no signature|no server|no users|unknown', re.I)
# The dialogue's lines that keep standard output, by file and the start of their text.
DIALOGUE = {
    ("mgmt_backup.cpp", "\"\\n'%s' is not empty"),         # the warning before the question
    ("mgmt_backup.cpp", '"Invalid Option\\n"'),            # re-ask
    ("mgmt_cli.cpp", '"Invalid option, please type'),      # re-ask
    ("mgmt_cli.cpp", '"Invalid option\\n"'),               # re-ask of Retry/Ignore/Abort
    ("mgmt_commands.cpp", '"%-5d\\t%-20s'),                 # the server list's row
    ("mgmt_commands.cpp", '"\\t Not logged in'),
    ("mgmt_commands.cpp", '"Server is in disconnected state'),   # server mode is still entered
    ("mgmt_commands.cpp", '"Connection terminated for server'),  # reconnect: before it reconnects
    ("mgmt_commands.cpp", '"\\tAudit Log Status'),          # a partition information field
    ("mgmt_mofn.cpp", '"Invalid option\\n"'),               # re-ask
    ("mgmt_token.cpp", '"Invalid option\\n"'),              # re-ask
    ("mgmt_token.cpp", '"Required num of approvers'),       # a token listing field
    ("mgmt_users.cpp", '"Invalid option\\n"'),              # re-ask
    ("mgmt_users.cpp", '"\\n    User Id'),                  # the users listing's heading
    ("libcommand.cpp", '"\\n%% Unrecognized Command"'),     # completion hints while typing
    ("libcommand.cpp", '"\\n%%Invalid Argument"'),
    ("libcommand.cpp", '"\\n%% Ambiguous command"'),
}


def dialogue(name, text):
    for f, start in DIALOGUE:
        if f == name and (start is None or text.startswith(start)):
            return True
    return False


def main():
    root = Path(sys.argv[1])
    faults = []
    for path in sorted((root / "src").glob("*.cpp")):
        text = path.read_text()
        for m in CALL.finditer(text):
            start = text.rfind("\n", 0, m.start()) + 1
            if text[start:m.start()].lstrip().startswith("//"):
                continue
            fmt = m.group(1).strip()
            if not FAILURE.search(fmt) or dialogue(path.name, fmt):
                continue
            line = text.count("\n", 0, m.start()) + 1
            faults.append(f"{path.name}:{line}: a failure line on standard output: {fmt[:100]}")
    for f in faults:
        print(f)
    print(f"{len(faults)} fault(s)" if faults else "every failure line goes through shell_error")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
