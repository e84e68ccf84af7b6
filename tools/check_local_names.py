#!/usr/bin/env python3
"""Fails when two source files of one program declare the same file-local name.

The test programs are compiled in unity batches: several files in one unit,
so every file's anonymous namespace is one namespace. Two files' helpers of
one name then either fail to compile or, where their parameters differ,
become overloads, and a case may silently call the other file's helper.
This keeps every file-local name (anonymous namespaces, file-scope `static`,
`const` and `constexpr` variables, `static` functions, definitions,
using-declarations, macros, gMock matchers and actions) unique within a
program or library, and keeps file-local names
from taking the name of one that a header declares in the same namespace or
that another file's `using namespace` brings in: a function would overload
it, and any name declared in the batch's anonymous namespace hides it from
the code in that namespace (a constant silently gives another value).

  tools/check_local_names.py [--headers <folder>]... <list>
<list>: lines "<program> <source>" (tests/CMakeLists.txt writes it), or
  tools/check_local_names.py [--headers <folder>]... --program <source>...
"""
import argparse
import os
import re
import sys
from collections import defaultdict

TOKEN = re.compile(
    r"""
    (?P<raw>R"(?P<delim>[^(\s]*)\((?:.|\n)*?\)(?P=delim)")
  | (?P<str>"(?:\\.|[^"\\\n])*")
  | (?P<chr>'(?:\\.|[^'\\\n])+')
  | (?P<comment>//[^\n]*|/\*(?:.|\n)*?\*/)
  | (?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<num>\d(?:[\w.']|[eEpP][+-])*)
  | (?P<id>[A-Za-z_]\w*)
  | (?P<op>::|->|<<|>>|[^\s\w])
""",
    re.VERBOSE | re.MULTILINE,
)

# Names found by argument-dependent lookup for the types of their own file.
ADL_HOOKS = {"PrintTo", "AbslStringify", "swap"}
# gMock's macros that define a matcher or action named by their first argument.
NAMING_MACRO = re.compile(r"^(MATCHER|ACTION)(_P\d*)?$")
CLASS_KEYS = {"class", "struct", "union", "enum"}
SPECIFIERS = {"static", "const", "constexpr", "constinit", "inline", "thread_local"}


def tokens(text):
    """Yields (kind, value, line) with comments dropped."""
    line, seen = 1, 0
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind == "delim":
            kind = "raw"
        line += text.count("\n", seen, m.start())
        seen = m.start()
        if kind == "comment":
            continue
        yield kind, m.group(), line


def skip_template_head(stmt):
    """Drops leading `template <...>` heads and attributes."""
    i = 0
    while i < len(stmt):
        if stmt[i][1] == "template" and i + 1 < len(stmt) and stmt[i + 1][1] == "<":
            depth = 0
            i += 1
            while i < len(stmt):
                v = stmt[i][1]
                if v == "<":
                    depth += 1
                elif v == ">":
                    depth -= 1
                elif v == ">>":
                    depth -= 2
                i += 1
                if depth <= 0:
                    break
        elif stmt[i][1] == "[" and i + 1 < len(stmt) and stmt[i + 1][1] == "[":
            while i < len(stmt) and not (stmt[i][1] == "]" and i + 1 < len(stmt) and stmt[i + 1][1] == "]"):
                i += 1
            i += 2
        else:
            return stmt[i:]
    return []


def declared_name(stmt, opener):
    """The name a namespace-scope statement declares, with its kind, or None.

    stmt: the statement's tokens up to `opener` ("{" or ";")."""
    stmt = skip_template_head(stmt)
    if not stmt:
        return None
    words = [v for _, v, _ in stmt]
    first = words[0]
    if first in ("using",):
        if len(words) >= 3 and words[1] != "namespace" and words[2] == "=":
            # The same alias in two files is one type: no harm.
            return words[1], stmt[1][2], False, " ".join(words[3:]), False
        if len(words) >= 3 and words[1] != "namespace" and words[-2] == "::" and stmt[-1][0] == "id":
            # A using-declaration reaches the rest of the batch as well; the
            # same one in two files is harmless.
            return words[-1], stmt[-1][2], True, "using " + "".join(words[1:]).lstrip(":"), False
        return None
    if first in ("extern", "static_assert", "friend", "namespace", "operator") or "operator" in words:
        return None
    if first == "typedef":
        for kind, v, line in reversed(stmt):
            if kind == "id":
                return v, line, False, None, False
        return None
    rest = [t for t in stmt if t[1] not in SPECIFIERS]
    if rest and rest[0][1] in CLASS_KEYS:
        j = 1
        if j < len(rest) and rest[j][1] in ("class", "struct"):
            j += 1
        while j < len(rest) and rest[j][1] in ("[", "alignas"):
            # attributes before the name
            depth = 0
            while j < len(rest):
                if rest[j][1] in ("[", "("):
                    depth += 1
                elif rest[j][1] in ("]", ")"):
                    depth -= 1
                j += 1
                if depth == 0:
                    break
        if j + 1 < len(rest) and rest[j + 1][1] == "::":
            return None  # a nested class of another class or namespace defined here
        if j < len(rest) and rest[j][0] == "id" and opener == "{" or (
            j < len(rest) and rest[j][0] == "id" and j + 1 < len(rest) and rest[j + 1][1] in (":", "final", "{")
        ):
            return rest[j][1], rest[j][2], True, None, False
        if opener == ";" and j < len(rest) and rest[j][0] == "id" and j + 1 == len(rest):
            return None  # a forward declaration
    # The declarator's name: the identifier before the first top-level
    # `=`, `(`, `{`, `[` or the end, outside template arguments.
    depth = 0
    prev = None
    function = False
    for idx, (kind, v, line) in enumerate(stmt):
        if v == "<" and prev is not None:
            depth += 1
        elif v == ">" and depth > 0:
            depth -= 1
        elif v == ">>" and depth > 0:
            depth = max(0, depth - 2)
        elif depth == 0 and v in ("=", "(", "[", "{"):
            function = v == "("
            break
        prev = (kind, v, line, idx)
    else:
        prev = (stmt[-1][0], stmt[-1][1], stmt[-1][2], len(stmt) - 1)
    if prev is None:
        return None
    kind, v, line, idx = prev
    if kind != "id" or v in SPECIFIERS:
        return None
    if idx > 0 and stmt[idx - 1][1] in ("::", "~"):
        return None  # a member (or destructor) or a name of another namespace defined here
    if idx == 0 and re.fullmatch(r"[A-Z][A-Z0-9_]*", v) and len(stmt) > 1 and stmt[1][1] == "(":
        if NAMING_MACRO.match(v):
            args = [t for t in stmt[idx + 2 :] if t[0] == "id"]
            if args:
                return args[0][1], args[0][2], True, None, True
        return None  # TEST(...), INSTANTIATE_TEST_SUITE_P(...) and the like
    if v in ADL_HOOKS:
        return None
    if function and opener == ";" and any(t[0] in ("str", "num", "chr") for t in stmt[idx + 1 :]):
        function = False  # a variable initialised in parentheses
    # Only the words before the name say what it is: a `const` of a
    # parameter or of a function's return type leaves the function as
    # visible as its header's declaration, while a `const` or `constexpr`
    # variable at namespace scope is the file's own.
    leading = {w for _, w, _ in stmt[:idx]}
    internal = "static" in leading or (not function and bool(leading & {"const", "constexpr"}))
    return v, line, internal, None, function


def opens_inside(stmt):
    """Whether a `{` after these namespace-scope tokens opens braces inside
    the statement (a lambda's body in an argument, a member's braced
    initialiser in a constructor's initialiser list), not the body or
    initialiser that the statement ends with."""
    depth = 0
    initialisers = False
    for i, (_, v, _) in enumerate(stmt):
        if v in ("(", "["):
            depth += 1
        elif v in (")", "]"):
            depth -= 1
        elif v == ":" and depth == 0 and i > 0 and stmt[i - 1][1] in (")", "noexcept"):
            initialisers = True
    if depth > 0:
        return True
    # A member's braces follow its name; the constructor's body follows the
    # last initialiser's closing parenthesis or brace.
    return initialisers and (stmt[-1][0] == "id" or stmt[-1][1] == ">")


def scan(path):
    """The file's local names {name: (first line, alias target or None,
    whether a function, whether internal, whether in an anonymous
    namespace)}, the names other than aliases it
    declares in named namespaces or the global one {namespace: {name}}, and
    the namespaces it brings in with `using namespace` at namespace scope."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    names = {}
    named = defaultdict(set)
    usings = set()

    def add(name, line, alias=None, function=False, internal=True):
        anon = any(s[0] == "anon" for s in stack)
        names.setdefault(name, (line, alias, function, internal, anon))

    # scope stack: ("anon",), ("ns", name) (named namespace or extern "C"
    # block, name ""), ("block",), ("inner",) (braces inside a statement:
    # the statement goes on after them)
    stack = []
    stmt = []
    pending_end = None  # after a body at namespace scope: ";" or "}"

    def at_namespace_scope():
        return all(s[0] in ("anon", "ns") for s in stack)

    def record(found, definition):
        if not found:
            return
        path = "::".join(s[1] for s in stack if s[0] == "ns" and s[1])
        qualified = f"{path}::{found[0]}" if path else found[0]
        if any(s[0] == "anon" for s in stack) or found[2]:
            add(qualified, found[1], found[3], found[4])
        elif definition:
            # Defined here with external linkage: just as visible to the
            # other files of a batch.
            add(qualified, found[1], found[3], found[4], False)
        if found[3] is None and not any(s[0] == "anon" for s in stack):
            named[path].add(found[0])

    for kind, v, line in tokens(text):
        if kind == "pp":
            m = re.match(r"\s*#\s*define\s+(\w+)", v)
            if m and not m.group(1).endswith("_H"):
                add(m.group(1), line)
            continue
        if not at_namespace_scope():
            if v == "{":
                stack.append(("block",))
            elif v == "}":
                closed = stack.pop()
                if at_namespace_scope():
                    if closed[0] == "inner":
                        stmt.append((kind, v, line))
                    elif pending_end == "}":
                        stmt, pending_end = [], None
            continue
        if v == "{":
            words = [w for _, w, _ in stmt]
            if words and words[0] == "namespace":
                stack.append(("ns", "".join(words[1:])) if len(words) > 1 else ("anon",))
                stmt = []
                continue
            if words[:1] == ["extern"] and len(stmt) == 2 and stmt[1][0] == "str":
                stack.append(("ns", ""))
                stmt = []
                continue
            if pending_end is None and stmt and opens_inside(stmt):
                # Kept as a pair, so that what follows still reads as the
                # statement's own tokens.
                stmt.append((kind, v, line))
                stack.append(("inner",))
                continue
            if pending_end is None:
                record(declared_name(stmt, "{"), True)
                head = skip_template_head(stmt)
                # A body after a parameter list (default arguments aside) ends
                # at its brace; an initialiser or a class at its semicolon.
                paren = words.index("(") if "(" in words else None
                equals = words.index("=") if "=" in words else None
                is_function = (
                    paren is not None
                    and (equals is None or paren < equals)
                    and not (head and head[0][1] in CLASS_KEYS)
                )
                pending_end = "}" if is_function else ";"
            stack.append(("block",))
            continue
        if v == "}":
            if stack:
                stack.pop()
            stmt, pending_end = [], None
            continue
        if v == ";":
            if pending_end is None and stmt:
                words = [w for _, w, _ in stmt]
                if words[:2] == ["using", "namespace"]:
                    usings.add("".join(words[2:]).lstrip(":"))
                else:
                    record(declared_name(stmt, ";"), "=" in words)
            stmt, pending_end = [], None
            continue
        if pending_end is None:
            stmt.append((kind, v, line))
    return names, named, usings


def local_names(path):
    return scan(path)[0]


def header_names(roots):
    """{namespace: {name}} declared by the headers below the folders."""
    named = defaultdict(set)
    for root in roots:
        for folder, _, files in os.walk(root):
            for name in files:
                if name.endswith((".h", ".hpp")):
                    for ns, found in scan(os.path.join(folder, name))[1].items():
                        named[ns] |= found
    return named


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--headers", action="append", default=[], help="a folder of headers the sources include")
    parser.add_argument("--program", action="store_true", help="the arguments are one program's sources")
    parser.add_argument("inputs", nargs="+")
    args = parser.parse_args(argv)
    programs = defaultdict(list)
    if args.program:
        programs["program"] = args.inputs
    else:
        for listing in args.inputs:
            with open(listing, encoding="utf-8") as f:
                for row in f:
                    parts = row.split()
                    if len(parts) == 2 and parts[1].endswith((".cpp", ".cc", ".c")):
                        programs[parts[0]].append(parts[1])
    shared = header_names(args.headers)
    failed = 0
    for program, sources in sorted(programs.items()):
        where = defaultdict(list)
        own = set()  # file-local names that could stand in for a header's
        brought = defaultdict(set)  # namespace -> the files with `using namespace` of it
        for src in sorted(set(sources)):
            names, _, usings = scan(src)
            for name, (line, alias, function, internal, anon) in names.items():
                where[name].append((src, line, alias))
                # Outside an anonymous namespace only a function can take the
                # other name's place (an overload); the rest are ambiguous.
                if internal and alias is None and (function or anon):
                    own.add(name)
            for ns in usings:
                brought[ns].add(src)
        for name, found in sorted(where.items()):
            aliases = {alias for _, _, alias in found}
            if len(found) > 1 and (None in aliases or len(aliases) > 1):
                failed += 1
                places = ", ".join(f"{src}:{line}" for src, line, _ in found)
                print(f"{program}: '{name}' is file-local in more than one file: {places}")
        # A header any file of the batch includes declares its names in the
        # batch too, and another file's `using namespace` reaches every file
        # of the batch: a file-local function would overload such a name, and
        # any file-local name hides it from the code of the batch's anonymous
        # namespace, which then takes the wrong constant or helper without a
        # word (a name defined with external linkage is a header's own).
        for qualified in sorted(own):
            path, _, name = qualified.rpartition("::")
            for src, line, _ in where[qualified]:
                if name in shared.get(path, ()):
                    failed += 1
                    print(f"{program}: '{name}' of {src}:{line} is also {qualified} of a header")
                for ns, users in sorted(brought.items()):
                    others = sorted(users - {src})
                    if others and any(
                        name in found for key, found in shared.items() if key == ns or key.endswith("::" + ns)
                    ):
                        failed += 1
                        print(
                            f"{program}: '{name}' of {src}:{line} is also {ns}::{name}, "
                            f"which `using namespace {ns}` in {others[0]} brings into its batch"
                        )
    if failed:
        print(f"check_local_names: {failed} name(s) FAILED: give each file's helper a name of its own")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
