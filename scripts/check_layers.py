#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

A file's layer is the first folder of its path beneath the root (src/<layer>/...); a quoted
include is resolved as the compiler does (the including file's folder first, then the root)
and mapped the same way. Headers that resolve nowhere under the root (generated ones) and
<...> includes are ignored, except that X11 headers belong to platform/linux/ and GTK and
WebKit headers to shell/gtk/. Besides the order of the layers, the Linux implementations
(platform/linux/) and the GTK code (shell/gtk/) may be included only from their own folder
and from the composition root (app/).

Usage: check_layers.py [ROOT]    (ROOT defaults to src beside this script's folder)
       check_layers.py --self-test
"""

import os
import re
import sys
import tempfile

# Bottom to top: a layer may include itself and the layers before it.
LAYERS = ["base", "platform", "core", "session", "shell", "app"]

# Folders whose headers only the listed folders (and the folder itself) may include.
PRIVATE_FOLDERS = {
    "platform/linux": ("platform/linux", "app"),
    "shell/gtk": ("shell/gtk", "app"),
}

# Toolkit headers (<prefix/...>) that only the listed folders may include.
TOOLKIT_HEADERS = {
    "X11/": ("platform/linux", "app"),
    "gtk/": ("shell/gtk", "app"),
    "gdk/": ("shell/gtk", "app"),
    "webkit2/": ("shell/gtk", "app"),
    "jsc/": ("shell/gtk", "app"),
}

SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".inc", ".cpp", ".cc", ".cxx", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def layer_of(path):
    """The layer of a path relative to the root, or None for a path outside every layer."""
    first = path.split("/", 1)[0]
    return first if first in LAYERS and "/" in path else None


def include_lines(text):
    """Yields (line number, header, quoted) for each include outside comments."""
    in_block = False
    for number, line in enumerate(text.splitlines(), 1):
        if in_block:
            end = line.find("*/")
            if end < 0:
                continue
            line = line[end + 2:]
            in_block = False
        # A block comment opened on this line and not closed on it hides the lines below.
        stripped = re.sub(r"/\*.*?\*/", " ", line)
        if "/*" in stripped:
            in_block = True
            stripped = stripped[: stripped.index("/*")]
        match = INCLUDE.match(stripped)
        if match:
            quoted = match.group(1) is not None
            yield number, match.group(1) if quoted else match.group(2), quoted


def resolve(root, file_rel, header):
    """The header's path relative to the root, or None when it is not under the root."""
    here = os.path.dirname(file_rel)
    for candidate in (os.path.join(here, header), header):
        rel = os.path.normpath(candidate).replace(os.sep, "/")
        if rel.startswith("../") or rel == "..":
            continue
        if os.path.isfile(os.path.join(root, rel)):
            return rel
    return None


def check_include(file_rel, header_rel):
    """The reason why file_rel may not include header_rel, or None when it may."""
    own = layer_of(file_rel)
    other = layer_of(header_rel)
    if other is None:
        return "which lies outside every layer"
    if LAYERS.index(other) > LAYERS.index(own):
        return f"of layer {other} above its own layer {own}"
    for folder, allowed in PRIVATE_FOLDERS.items():
        if under(header_rel, folder) and not any(under(file_rel, a) for a in allowed):
            return f"of {folder}/, which only {folder_list(allowed)} may include"
    return None


def folder_list(allowed):
    return " and ".join(a + "/" for a in allowed)


def check_toolkit_include(file_rel, header):
    """The reason why file_rel may not include <header>, or None when it may."""
    for prefix, allowed in TOOLKIT_HEADERS.items():
        if header.startswith(prefix) and not any(under(file_rel, a) for a in allowed):
            return f"<{header}>, a toolkit header that only {folder_list(allowed)} may include"
    return None


def check_tree(root, shown_root):
    """Returns the list of violation lines for every source file beneath root."""
    problems = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            file_rel = os.path.relpath(path, root).replace(os.sep, "/")
            shown = f"{shown_root}/{file_rel}"
            if layer_of(file_rel) is None:
                problems.append(f"{shown}:1: lies outside every layer ({', '.join(LAYERS)})")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for number, header, quoted in include_lines(text):
                if not quoted:
                    reason = check_toolkit_include(file_rel, header)
                    if reason:
                        problems.append(f"{shown}:{number}: includes {reason}")
                    continue
                header_rel = resolve(root, file_rel, header)
                if header_rel is None:
                    continue  # generated, or not part of the tree
                reason = check_include(file_rel, header_rel)
                if reason:
                    problems.append(f"{shown}:{number}: includes {header} {reason}")
    return problems


# (including file, include line, header files present, expected fault or None)
SELF_TEST_CASES = [
    ("base/a.cpp", '#include "base/a.h"', ["base/a.h"], None),
    ("core/a.cpp", '#include "base/b.h"', ["base/b.h"], None),
    ("app/main.cpp", '#include "shell/gtk/window.h"', ["shell/gtk/window.h"], None),
    ("app/main.cpp", '#include "platform/linux/x11/cap.h"', ["platform/linux/x11/cap.h"], None),
    ("platform/linux/x11/cap.cpp", '#include "platform/linux/xdg/dirs.h"', ["platform/linux/xdg/dirs.h"], None),
    ("shell/gtk/window.cpp", '#include "shell/gtk/view.h"', ["shell/gtk/view.h"], None),
    ("session/relay/c.cpp", '#include "c.h"', ["session/relay/c.h"], None),
    ("core/a.cpp", '#include "generated.h"', [], None),
    ("core/a.cpp", "#include <session/relay/c.h>", ["session/relay/c.h"], None),
    ("core/a.cpp", "#include <nlohmann/json.hpp>", [], None),
    ("platform/linux/x11/cap.cpp", "#include <X11/Xlib.h>", [], None),
    ("shell/gtk/window.cpp", "#include <webkit2/webkit2.h>", [], None),
    ("session/media/loop.cpp", "#include <X11/Xlib.h>", [], "<X11/Xlib.h>, a toolkit header that only platform/linux/"),
    ("shell/bridge.cpp", "#include <gtk/gtk.h>", [], "<gtk/gtk.h>, a toolkit header that only shell/gtk/"),
    ("core/a.cpp", '// #include "session/relay/c.h"', ["session/relay/c.h"], None),
    ("core/a.cpp", '/*\n#include "session/relay/c.h"\n*/', ["session/relay/c.h"], None),
    ("base/a.cpp", '#include "session/relay/relay_protocol.h"', ["session/relay/relay_protocol.h"],
     "of layer session above its own layer base"),
    ("base/a.h", '  #  include "platform/x.h"', ["platform/x.h"], "of layer platform above its own layer base"),
    ("session/a.cpp", '#include "app/runtime.h"', ["app/runtime.h"], "of layer app above its own layer session"),
    ("core/a.cpp", '#include "../shell/s.h"', ["shell/s.h"], "of layer shell above its own layer core"),
    ("platform/linux/x11/cap.cpp", '#include "../../../core/s.h"', ["core/s.h"],
     "of layer core above its own layer platform"),
    ("core/a.cpp", '/* x */ #include "session/s.h"', ["session/s.h"], "of layer session above its own layer core"),
    ("session/a.cpp", '#include "platform/linux/x11/cap.h"', ["platform/linux/x11/cap.h"],
     "of platform/linux/, which only platform/linux/ and app/ may include"),
    ("platform/desktop.cpp", '#include "linux/x11/cap.h"', ["platform/linux/x11/cap.h"],
     "of platform/linux/, which only platform/linux/ and app/ may include"),
    ("shell/bridge.cpp", '#include "shell/gtk/window.h"', ["shell/gtk/window.h"],
     "of shell/gtk/, which only shell/gtk/ and app/ may include"),
    ("core/a.cpp", '#include "tools/x.h"', ["tools/x.h"], "tools/x.h which lies outside every layer"),
    ("main.cpp", '#include "base/a.h"', ["base/a.h"], "lies outside every layer"),
]


def self_test():
    failures = 0
    for file_rel, text, headers, expected in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as root:
            for rel in headers + [file_rel]:
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "a", encoding="utf-8") as f:
                    f.write(text + "\n" if rel == file_rel else "")
            problems = check_tree(root, "src")
        if expected is None:
            ok = not problems
        else:
            own = [p for p in problems if p.startswith(f"src/{file_rel}:")]
            ok = len(own) == 1 and expected in own[0]
        if not ok:
            failures += 1
            print(f"FAIL {file_rel} with {text!r}: expected {expected or 'no fault'}, got {problems}")
    if failures:
        return 1
    print("check_layers self-test: ok")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print("usage: check_layers.py [ROOT] | --self-test", file=sys.stderr)
        return 2
    shown_root = argv[1].rstrip("/") if len(argv) == 2 else "src"
    root = shown_root if len(argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    if not os.path.isdir(root):
        print(f"check_layers: no folder {root}", file=sys.stderr)
        return 2
    problems = check_tree(root, shown_root)
    for line in problems:
        print(line)
    if problems:
        print(f"check_layers: {len(problems)} fault(s); layers bottom to top: {', '.join(LAYERS)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
