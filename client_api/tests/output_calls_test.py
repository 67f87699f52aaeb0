#!/usr/bin/env python3
"""Where the client API writes, checked in its sources: its diagnostics go through vorlin::diag
(standard error, or the sink a program installed), and only the functions whose purpose is to show
something -- a dump, a listing, a prompt -- write to standard output. A printf anywhere else would
put an error among a program's output.

Usage: output_calls_test.py CLIENT_API_SOURCE_DIR"""
import re
import sys
from pathlib import Path

# Calls that write to standard output or standard error (fprintf and fwrite only with those).
OUTPUT = re.compile(r'\b(?:std::)?(?:printf|vprintf|puts|putchar|perror)\s*\(|'
                    r'\b(?:std::)?(?:fprintf|vfprintf|fputs|fwrite|fputc|putc)\s*\([^;]*\b(?:stdout|stderr)\b')
# The functions that show what a caller asked for, by file.
SHOWS = {
    "vorlin_common.cpp": ("hex_dump",),
    "vorlin_local.cpp": ("Vqx2ListAttributes", "print_policy_str", "dump_user_info", "dump_user_attr_to_file",
                         "dump_smAppDiagInfo", "print_smAppStatus"),
    "vorlin_token.cpp": ("Vqx2PrintToken",),
    "vorlin_template_util.cpp": ("dumpAttribute_utils",),
    "vorlin_firmware.cpp": ("Vqx2GetCoreDump", "Vqx2GetHSMErrorLogs"),
    "vorlin_prompt.cpp": ("stop_and_go_on", "read_hidden_line"),
}
# The one writer of diagnostics.
DIAG = "diag.cpp"


def function_at(text, pos):
    """The name of the outermost function whose body holds `pos`: braces are counted (namespaces
    and classes do not count as functions), strings, characters and comments skipped."""
    depth = 0          # braces that belong to functions
    name = ""
    opened = []        # per open brace: whether it opened a function body
    i = 0
    token = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'|[{}]', re.S)
    for m in token.finditer(text, 0, pos):
        t = m.group(0)
        if t == "{":
            head = text[text.rfind(";", 0, m.start()) + 1:m.start()]
            head = head[head.rfind("}") + 1:]
            head = re.sub(r'//[^\n]*|/\*.*?\*/', ' ', head, flags=re.S).strip()
            is_function = depth == 0 and re.search(r'\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?$', head) \
                and not re.search(r'\b(?:namespace|class|struct|enum|union)\b', head)
            if is_function:
                found = re.findall(r'([A-Za-z_]\w*)\s*\(', head)
                name = found[0] if found else ""
            opened.append(bool(is_function) or depth > 0)
            if opened[-1]:
                depth += 1
        elif t == "}":
            if opened and opened.pop():
                depth -= 1
                if depth == 0:
                    name = ""
    return name if depth > 0 else ""


def main():
    root = Path(sys.argv[1])
    faults = []
    for path in sorted(list((root / "src").glob("*.cpp")) + list((root / "send").glob("*.cpp"))):
        if path.name == DIAG:
            continue
        text = path.read_text()
        for m in OUTPUT.finditer(text):
            start = text.rfind("\n", 0, m.start()) + 1
            if text[start:m.start()].lstrip().startswith("//"):
                continue
            name = function_at(text, m.start())
            if name in SHOWS.get(path.name, ()) and "stderr" not in m.group(0):
                continue
            line = text.count("\n", 0, m.start()) + 1
            faults.append(f"{path.name}:{line}: written outside vorlin::diag in {name}: {text[start:m.end()].strip()}")
    for f in faults:
        print(f)
    print(f"{len(faults)} fault(s)" if faults else "every diagnostic goes through vorlin::diag")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
