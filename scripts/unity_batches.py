#!/usr/bin/env python3
"""Groups C++ sources into unity batches whose files declare no name in common.

Usage: unity_batches.py [--size N] SOURCE...

Prints one batch a line, its sources separated by spaces, in the order given (each source
goes to the first batch that has room and no clash). Two sources clash when one declares at
namespace scope (in any namespace, anonymous ones included) a name the other declares too:
a type, alias, function, variable or GoogleTest test, or when one defines a macro that the
other uses as a word. Test files are written as units of their own, so their helpers share
names (a Harness, a spec()) that in one unit would be redefinitions or, worse, overloads of
each other; the scan over-approximates what a unit declares, and a batch without a clash
means the same code as its files compiled alone.
"""

import argparse
import re
import sys

KEYWORDS = {
    "alignas", "alignof", "auto", "bool", "char", "class", "const", "consteval", "constexpr",
    "constinit", "decltype", "double", "enum", "explicit", "extern", "final", "float", "friend",
    "inline", "int", "long", "mutable", "namespace", "noexcept", "operator", "override",
    "private", "protected", "public", "return", "short", "signed", "sizeof", "static",
    "struct", "template", "thread_local", "typename", "union", "unsigned", "using", "virtual",
    "void", "volatile", "requires", "concept", "typedef",
}
# GoogleTest and GoogleMock macros that declare a name from their first arguments.
TEST_MACROS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "FRIEND_TEST"}
NAMED_MACROS = {
    "MATCHER", "MATCHER_P", "MATCHER_P2", "MATCHER_P3", "MATCHER_P4", "ACTION", "ACTION_P",
    "ACTION_P2", "ACTION_P3", "TYPED_TEST_SUITE", "TYPED_TEST_SUITE_P",
    "REGISTER_TYPED_TEST_SUITE_P", "INSTANTIATE_TEST_SUITE_P", "INSTANTIATE_TYPED_TEST_SUITE_P",
    "GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST",
}

TOKEN_RE = re.compile(r"[A-Za-z_]\w*|::|->|\d[\w.']*|\S")


def strip(text):
    """The text without comments, literals and line continuations; directives kept a line each."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            i = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""')
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""' if c == '"' else "0")
        elif c == "\\" and text.startswith("\\\n", i):
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def scan(text):
    """(declared names, defined macros, words, namespaces of its using-directives) of one source."""
    stripped = strip(text)
    macros, code_lines = set(), []
    for line in stripped.split("\n"):
        m = re.match(r"\s*#\s*(\w+)\s*(\w*)", line)
        if m:
            if m.group(1) == "define":
                macros.add(m.group(2))
            elif m.group(1) == "undef":
                macros.discard(m.group(2))
            code_lines.append("")
        else:
            code_lines.append(line)
    tokens = TOKEN_RE.findall("\n".join(code_lines))
    # The words that lookup could find elsewhere: not members (after '.' or '->') or
    # qualified names (after '::').
    words = {t for k, t in enumerate(tokens)
             if re.match(r"[A-Za-z_]", t) and (k == 0 or tokens[k - 1] not in (".", "->", "::"))}
    names = set()
    directives = set()
    i, n = 0, len(tokens)
    decl = []
    while i < n:
        t = tokens[i]
        if t == ";":
            names |= declared(decl)
            if len(decl) > 2 and decl[0] == "using" and decl[1] == "namespace" and not decl[-1].endswith("literals"):
                directives.add("".join(decl[2:]))
            decl = []
        elif t == "{":
            if is_namespace(decl):
                # A namespace body: what follows is at namespace scope again.
                decl = []
            else:
                names |= declared(decl)
                depth = 1
                i += 1
                while i < n and depth:
                    depth += {"{": 1, "}": -1}.get(tokens[i], 0)
                    i += 1
                # What follows the body of a class (its declarators) or of an initializer
                # belongs to the same declaration; a function's body ends it.
                head = decl[: decl.index("(")] if "(" in decl else decl
                carries = any(kw in head for kw in ("=", "struct", "class", "union", "enum"))
                decl = ["<body>"] if carries else []
                continue
        elif t == "}":
            decl = []
        else:
            decl.append(t)
        i += 1
    return names, macros, words, frozenset(directives)


def is_namespace(decl):
    d = [t for t in decl if t != "inline"]
    return bool(d) and (d[0] == "namespace" or d == ["extern", '""'] or d == ["extern"])


def skip_group(decl, i, open_, close):
    depth = 0
    while i < len(decl):
        if decl[i] == open_:
            depth += 1
        elif decl[i] == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def declared(decl):
    """The names a namespace-scope declaration or definition head declares."""
    if not decl:
        return set()
    if decl[0] == "<body>":
        # `} name;` after a class body, or the rest of an initializer.
        if "(" in decl and len(decl) > 1 and re.match(r"[A-Za-z_]", decl[1]):
            return declared(decl[1:])  # a function after a class body's `};`
        rest = [t for t in decl[1:] if re.match(r"[A-Za-z_]\w*$", t) and t not in KEYWORDS]
        return {rest[0]} if rest and decl[1] != "=" and decl[1] != "," and decl[1] != ")" else set()
    d = list(decl)
    # Leading template heads and attributes.
    while d:
        if d[0] == "template" and len(d) > 1 and d[1] == "<":
            d = d[skip_group(d, 1, "<", ">"):]
        elif d[0] == "[" and len(d) > 1 and d[1] == "[":
            d = d[skip_group(d, 0, "[", "]"):]
        else:
            break
    if not d:
        return set()
    first = d[0]
    if first in TEST_MACROS or first in NAMED_MACROS:
        args = [t for t in d[1:] if re.match(r"\w+$", t)]
        if first in TEST_MACROS:
            return {f"test:{'_'.join(args[:2])}"} if args else set()
        return {f"{first}:{'_'.join(args[:2])}"} | set(args[:1]) if args else set()
    if first == "using":
        if len(d) > 1 and d[1] == "namespace":
            return set()
        if "=" in d:
            return {f"{d[1]}={''.join(d[d.index('=') + 1:])}"}
        return set()  # a using-declaration names something declared elsewhere
    if first == "namespace":
        return {f"{d[1]}={''.join(d[3:])}"} if len(d) > 2 and d[2] == "=" else set()
    if first == "static_assert":
        return set()
    # Where the declarator ends: an initializer or a body starts.
    head = d[: d.index("=")] if "=" in d else d
    for kw in ("struct", "class", "union", "enum"):
        if kw in head:
            j = head.index(kw) + 1
            while j < len(head) and (head[j] in ("class", "struct") or head[j] == "["):
                j = skip_group(head, j, "[", "]") if head[j] == "[" else j + 1
            if j < len(head) and re.match(r"[A-Za-z_]\w*$", head[j]):
                return {head[j]}
    # A function: the name before the first '(' outside template arguments.
    depth = 0
    for j, t in enumerate(head):
        if t == "<":
            depth += 1
        elif t == ">":
            depth = max(0, depth - 1)
        elif t == "(" and depth == 0:
            if j > 0 and head[j - 1] == "operator" or (j > 1 and "operator" in head[max(0, j - 3):j]):
                return set()
            if j > 0 and re.match(r"[A-Za-z_]\w*$", head[j - 1]) and head[j - 1] not in KEYWORDS:
                if j > 1 and head[j - 2] == "::":
                    return set()  # the definition of a member declared in its class or namespace
                name = head[j - 1]
                if name.isupper() and j + 1 < len(head) and re.match(r"\w+$", head[j + 1]):
                    return {name, f"{name}:{head[j + 1]}"}  # another declaring macro
                return {name}
            break
    # A variable: its last word, unless it qualifies a member declared elsewhere.
    words = [k for k, t in enumerate(head) if re.match(r"[A-Za-z_]\w*$", t) and t not in KEYWORDS]
    if not words or (words[-1] > 0 and head[words[-1] - 1] == "::"):
        return set()
    return {head[words[-1]]}


def clash(a, b):
    """Whether one source declares a name that the other uses (same aliases aside)."""
    (names_a, macros_a, words_a, _), (names_b, macros_b, words_b, _) = a, b
    same = {x.split("=", 1)[0] for x in names_a & names_b if "=" in x}
    plain_a = {x.split("=", 1)[0] for x in names_a} - same
    plain_b = {x.split("=", 1)[0] for x in names_b} - same
    tests_a = {x for x in names_a if x.startswith("test:")}
    return bool(plain_a & (words_b | plain_b) or plain_b & words_a or tests_a & names_b
                or macros_a & words_b or macros_b & words_a)


def batches(sources, size):
    """The batches of <sources>, each at most <size>. A using-directive at namespace scope
    changes what the code after it names: the sources with directives come last in a batch,
    and all of them have the same ones."""
    scanned = {}
    for path in sources:
        with open(path, encoding="utf-8", errors="replace") as f:
            scanned[path] = scan(f.read())
    groups = []  # [sources without directives, sources with them, their directives]
    for path in sources:
        mine = scanned[path]
        for group in groups:
            members = group[0] + group[1]
            if len(members) >= size or (mine[3] and group[1] and mine[3] != group[2]):
                continue
            if any(clash(mine, scanned[other]) for other in members):
                continue
            if mine[3]:
                group[1].append(path)
                group[2] = mine[3]
            else:
                group[0].append(path)
            break
        else:
            groups.append([[], [path], mine[3]] if mine[3] else [[path], [], None])
    return [g[0] + g[1] for g in groups]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size", type=int, default=8)
    parser.add_argument("--names", action="store_true", help="print each source's names instead")
    parser.add_argument("sources", nargs="+")
    args = parser.parse_args()
    if args.names:
        for path in args.sources:
            with open(path, encoding="utf-8", errors="replace") as f:
                names, macros, _, directives = scan(f.read())
            print(path, sorted(names), sorted(macros), sorted(directives))
        return 0
    for batch in batches(args.sources, args.size):
        print(" ".join(batch))
    return 0


if __name__ == "__main__":
    sys.exit(main())
