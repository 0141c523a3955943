#!/usr/bin/python3
"""The sources a set of test files needs at link time, found from the tree's text.

    python3 tools/reached_sources.py SRC_ROOT [--program NAME=MAIN]... --from FILE... --among FILE...
    python3 tools/reached_sources.py --unmatched FILTER --suites SUITE...
    python3 tools/reached_sources.py --self-test

Prints "source PATH" for each file among the --among list (the product and test-helper sources a
build would compile) that the --from files (the test files it keeps) need, and "program NAME" for
each program they start. The build links with --gc-sections, so a source's functions that nothing
live calls may name what is not compiled; what must be found is every definition live code uses.

Live code is the --from files whole, and in a source the top-level definitions (the tree puts
them at the start of a line) whose name is wanted, with the file-scope variables and anything
not recognised as a definition. A name live code uses is wanted from each header the file
includes, directly or through others, that declares it: a class (then every "Class::" member
counts), a function or an extern variable; a header's own inline code and default arguments
use what they call. A wanted name is looked for in the sources that include its header and sit
in the header's neighbourhood (its folder's parent: a platform folder, a subfolder, a sibling's
platform folder). A test or test helper that names a program in a string ("ZorvaneHost") needs
that program's MAIN (relative to SRC_ROOT), read whole. This repeats until nothing new is wanted.
It errs on the side of too much; a definition it misses is found at link time by
tools/link_closure.py, which asks symbol_definers below where it may be defined.

With --unmatched it prints, for each positive pattern of a GoogleTest filter that matches none of
the suites given, one line naming the pattern and the suites nearest it.
Standard library only.
"""

import argparse
import difflib
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
PLATFORMS = ("linux", "win32")
TEST_CODE = re.compile(r"_(test|testing)\.(cpp|h)$")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRING = re.compile(r'(u8|u|U|L|\w*R)?"((?:[^"\\\n]|\\.)*)"')
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
CALLED = re.compile(r"([A-Za-z_]\w*)\s*\(")
MEMBER = re.compile(r"(?:\.|->)\s*~?[A-Za-z_]\w*")
# A function a default member initialiser or default argument names as its value ("= &name;").
VALUE_NAME = re.compile(r"(?<![=!<>])=\s*&?\s*(?:\w+::)*(\w+)\s*[;,})]")

# What a header declares at namespace scope (the tree writes it at the start of a line).
DECLARED_CLASS = re.compile(r"^\s*(?:template\s*<[^>]*>\s*)?(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\b(?!\s*;)", re.M)
# A parameter's default may be braces ("= {}").
DECLARED_FUNCTION = re.compile(r"^(?:\[\[[^\]]*\]\][ \t]*)?[\w:<>,*& \t]*?[ \t*&](\w+)\s*\((?:[^;{}]|\{\})*\)[^;{]*;", re.M)
DECLARED_VARIABLE = re.compile(r"^extern[ \t]+[\w:<>,*& \t]*?[ \t*&](\w+)\s*(?:\[[^\]]*\]\s*)?;", re.M)
# An operator has no name to be called by: it is wanted with any other name of its header.
DECLARED_OPERATOR = re.compile(r"\boperator\s*(?:[^\w\s(]+|\(\))\s*\([^;{]*\)[^;{]*;")
OPERATOR = "operator"
NOT_NAMES = {"operator", "if", "while", "for", "switch", "return", "sizeof", "decltype", "static_assert"}

# The start of a top-level definition in a source, and what its head names.
# An access specifier written at the start of a line is inside its class.
TOP_LEVEL = re.compile(r"^(?![\s}#/]|namespace\b|using namespace\b|extern \"C\"|(?:public|protected|private)\s*:)",
                       re.M)
HEAD_MEMBER = re.compile(r"\b(\w+)(?:<[^<>]*>)?::~?(?:\w+|operator\s*\S+?)\s*\(")
HEAD_OPERATOR = re.compile(r"\boperator\s*(?:[^\w\s(]+|\(\))\s*\(")
HEAD_TYPE = re.compile(r"^(?:template\s*<[^>]*>\s*)?(?:class|struct|union|enum(?:\s+class)?)\s+(\w+)")
HEAD_FUNCTION = re.compile(r"(\w+)\s*\($")
HEAD_VARIABLE = re.compile(r"(\w+)\s*(?:\[[^\]]*\]\s*)?$")


def read(path, cache={}):
    if path not in cache:
        with open(path, encoding="utf-8", errors="replace") as f:
            cache[path] = f.read()
    return cache[path]


def bare(path, cache={}):
    """The text without comments, and a narrow string literal as one word (STRING_ and its
    letters, digits and underscores): names in strings are no uses, a program's file name is."""
    if path not in cache:
        cache[path] = STRING.sub(lambda m: " %s " % string_word(m), COMMENT.sub("", read(path)))
    return cache[path]


def string_word(match):
    if match.group(1):
        return '""'
    return "STRING_" + re.sub(r"\W", "_", match.group(2))


def includes(path, cache={}):
    if path not in cache:
        cache[path] = INCLUDE.findall(read(path))
    return cache[path]


def used_names(text, calls_only=False):
    """The names a piece of code uses, not a member after "." or "->"; with calls_only, only
    what it calls."""
    text = MEMBER.sub(" ", text)
    return set((CALLED if calls_only else IDENTIFIER).findall(text))


def call_counts(text):
    """How many arguments the code passes a name, as words "name#N"; "name#*" where it names
    it without calling it (a function passed as a value)."""
    text = MEMBER.sub(" ", text)
    found = set()
    for match in IDENTIFIER.finditer(text):
        name, at = match.group(0), match.end()
        while at < len(text) and text[at] in " \t\n":
            at += 1
        if at >= len(text) or text[at] != "(":
            found.add(name + "#*")
            continue
        found.add("%s#%s" % (name, arguments(text, at)))
    return found


def arguments(text, opening):
    """The number of arguments in the parenthesis at opening ("*" where it does not close)."""
    depth, commas, template, empty = 0, 0, 0, True
    for at in range(opening, len(text)):
        c = text[at]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return 0 if empty else commas + 1
        elif depth == 1:
            if c == "<" and text[at - 1:at].isalnum():
                template += 1
            elif c == ">" and template:
                template -= 1
            elif c == "," and not template:
                commas += 1
            if not c.isspace():
                empty = False
    return "*"


def declared(header, cache={}):
    """The classes, functions and extern variables a header declares."""
    if header not in cache:
        text = bare(header)
        names = (set(DECLARED_CLASS.findall(text)) | set(DECLARED_FUNCTION.findall(text))
                 | set(DECLARED_VARIABLE.findall(text))) - NOT_NAMES
        if DECLARED_OPERATOR.search(text):
            names.add(OPERATOR)
        cache[header] = names
    return cache[header]


def classes(header, cache={}):
    if header not in cache:
        cache[header] = set(DECLARED_CLASS.findall(bare(header)))
    return cache[header]


def header_uses(root, header, cache={}):
    """What a header's inline code and default arguments call or name as a value ("= &name;"),
    and the classes it names (a member's type): not its fields and parameters, which may share a
    function's name. Of its own functions, those named more often than declared."""
    if header not in cache:
        text = bare(header)
        declarations = DECLARED_FUNCTION.findall(text)
        called = used_names(text, calls_only=True)
        own = set(declarations)
        types = set().union(*(classes(h) for h in headers_below(root, header))) & used_names(text)
        named = set(VALUE_NAME.findall(text)) - NOT_NAMES
        cache[header] = (called | named) - own | types | {
            n for n in own & (called | named) if len(re.findall(r"\b%s\b" % n, text)) > declarations.count(n)}
    return cache[header]


def definitions(source, cache={}):
    """A source's top-level pieces: (names it defines, or None for code that is live whenever
    the source is, and the names it uses)."""
    if source not in cache:
        text = bare(source)
        starts = [m.start() for m in TOP_LEVEL.finditer(text)]
        pieces = []
        for begin, end in zip(starts, starts[1:] + [len(text)]):
            piece = text[begin:end]
            if not piece.strip():
                continue
            defined = defined_by(piece)
            variable = None if defined else HEAD_VARIABLE.search(head_of(piece))
            pieces.append(({variable.group(1)} if variable else defined, used_names(piece) | call_counts(piece),
                           parameters(piece, defined), defined is None))
        cache[source] = pieces
    return cache[source]


def parameters(piece, defined):
    """How many parameters a free function's definition takes, or None."""
    if not defined or len(defined) != 1 or OPERATOR in defined:
        return None
    name = next(iter(defined))
    match = re.match(r"[^;{=]*?(?<![\w:])%s\s*\(" % re.escape(name), piece)
    if not match:
        return None
    count = arguments(piece, match.end() - 1)
    return None if count == "*" else count


def head_of(piece):
    return re.split(r"[{;]|(?<![=!<>+\-*/%&|^])=(?!=)", piece, maxsplit=1)[0]


def before_parameters(head):
    """A definition's head up to its parameter list's opening (an operator()'s own brackets
    passed over): a parameter's type ("std::chrono::steady_clock::time_point()") names no class
    the piece defines a member of."""
    for match in re.finditer(r"\(", head):
        if not re.search(r"\boperator\s*$", head[:match.start()]):
            return head[:match.end()]
    return head


def defined_by(piece):
    """The names one top-level piece defines; None for a variable or what is not understood."""
    head = head_of(piece)
    member = HEAD_MEMBER.search(before_parameters(head))
    if member:
        return {member.group(1)}
    if HEAD_OPERATOR.search(head):
        return {OPERATOR}
    kind = HEAD_TYPE.match(head)
    if kind:
        return {kind.group(1)}
    call = re.match(r"(.*?)\(", head, re.S)
    if call:
        function = HEAD_FUNCTION.search(call.group(1) + "(")
        if function:
            return {function.group(1)}
    return None


def folder_of(path):
    """A path's folder, a platform folder counted as its parent's."""
    folder = os.path.dirname(path)
    if os.path.basename(folder) in PLATFORMS:
        folder = os.path.dirname(folder)
    return folder


def neighbourhood(root, header):
    """Where a header's definitions may sit: its folder's parent, or the top-level folder itself
    for a header in one."""
    folder = folder_of(header)
    parent = os.path.dirname(folder)
    return (parent if parent != root else folder) + os.sep


def headers_below(root, path, cache={}):
    """The tree's headers a file includes, directly or through other headers."""
    if path not in cache:
        cache[path] = found = []
        pending, seen = [path], {path}
        while pending:
            for name in includes(pending.pop()):
                header = os.path.join(root, name)
                if header not in seen and os.path.isfile(header):
                    seen.add(header)
                    found.append(header)
                    pending.append(header)
    return cache[path]


def reached(root, starts, among, programs):
    among = [os.path.abspath(p) for p in among]
    includers = {}
    for source in among:
        for header in headers_below(root, source):
            includers.setdefault(header, []).append(source)
    mains = {name: os.path.join(root, main) for name, main in programs.items()}

    wanted = {}       # header -> its names that live code uses
    wanted_of = {}    # taken source -> the names wanted of it
    live = {}         # taken source -> indexes of its live pieces
    started = set()
    calls = {}        # name -> its words "name#N" in live code
    held = {}         # name -> sources with an overload of it passed over
    whole = [os.path.abspath(p) for p in starts]
    seen_whole = set(whole)
    uses = []         # (file, names its new live code uses)
    for path in whole:
        uses.append((path, used_names(bare(path)) | call_counts(bare(path))))

    def want_of(source, names):
        names = names - wanted_of.setdefault(source, set())
        if not names:
            return
        wanted_of[source] |= names
        light(source)

    def callable_with(source, defined, count):
        """Whether some live code may call this overload: one of several pieces of a source
        that define one function is passed over while every call seen passes more arguments
        than it takes."""
        name = next(iter(defined))
        if count is None or sum(1 for d, _, _, _ in definitions(source) if d == defined) < 2:
            return True
        held.setdefault(name, set()).add(source)
        return any(word.startswith(name + "#") and (word.endswith("*") or int(word.split("#")[1]) <= count)
                   for word in calls.get(name, ()))

    def light(source):
        pieces = definitions(source)
        lit = live.setdefault(source, set())
        if not lit and not any(d and d & wanted_of[source] for d, _, _, _ in pieces):
            return
        grew = True
        new_uses = set()
        while grew:
            grew = False
            for i, (defined, used, count, always) in enumerate(pieces):
                if i in lit:
                    continue
                if always or (defined & wanted_of[source] and callable_with(source, defined, count)):
                    lit.add(i)
                    grew = True
                    new_uses |= used
                    # The source's own helpers are found in it, not through a header.
                    wanted_of[source] |= used
        uses.append((source, new_uses))

    while uses:
        path, names = uses.pop()
        again = set()
        for word in names:
            if "#" in word:
                name = word.split("#")[0]
                if word not in calls.setdefault(name, set()):
                    calls[name].add(word)
                    again |= held.get(name, set())
        for source in again:
            light(source)
        for name, main in mains.items():
            if name not in started and {"STRING_" + name, "STRING_%s_exe" % name} & names:
                started.add(name)
                if main not in seen_whole:
                    seen_whole.add(main)
                    uses.append((main, used_names(bare(main)) | call_counts(bare(main))))
        own = [path] if path.endswith(".h") else []
        for header in own + headers_below(root, path):
            if header not in wanted:
                wanted[header] = set()
                found = header_uses(root, header)
                uses.append((header, found | {n + "#*" for n in found}))
            new = (declared(header) & names) - wanted[header]
            if not new:
                continue
            if OPERATOR in declared(header):
                new.add(OPERATOR)
            wanted[header] |= new
            near = neighbourhood(root, header)
            for source in includers.get(header, ()):
                if source.startswith(near) and source not in seen_whole:
                    want_of(source, new)
    return [p for p in among if live.get(p)], sorted(started)


def filter_patterns(text):
    """Each positive pattern of a GoogleTest filter with its suite part ("A*:B.c-C.d": ("A*", "A*"),
    ("B.c", "B")): what a build that keeps only some suites selects its test files by."""
    positive = text.split("-", 1)[0]
    return [(p, p.split(".", 1)[0]) for p in positive.split(":") if p.split(".", 1)[0]] or [("*", "*")]


def suite_pattern(pattern):
    """A suite pattern as a regular expression: "*" any run of a name's letters, "?" one."""
    return re.compile("".join("[A-Za-z0-9_]*" if c == "*" else "[A-Za-z0-9_]" if c == "?" else re.escape(c)
                              for c in pattern))


def nearest_suites(pattern, suites, count=5):
    """The suites whose names are most like a suite pattern's letters: the pattern's fixed part
    against the suite's start where the pattern ends open ("ClipbordWorker*"), anywhere in it where
    it starts open, else against the whole name. Ties by name."""
    letters = pattern.replace("*", "").replace("?", "")
    if not letters:
        return []

    def likeness(suite):
        name, wanted = suite.lower(), letters.lower()
        if pattern.startswith(("*", "?")):
            windows = [name[i:i + len(wanted)] for i in range(max(1, len(name) - len(wanted) + 1))]
        elif pattern.endswith(("*", "?")):
            windows = [name[:len(wanted)]]
        else:
            windows = [name]
        return max(difflib.SequenceMatcher(None, wanted, w).ratio() for w in windows)

    ranked = sorted(((likeness(s), s) for s in suites), key=lambda r: (-r[0], r[1]))
    if not ranked:
        return []
    # The few near the best, or the best three when none is near.
    near = [s for score, s in ranked if score >= max(0.5, ranked[0][0] - 0.15)]
    return (near or [s for _, s in ranked[:3]])[:count]


def unmatched_patterns(text, suites):
    """One line for each pattern of the filter that matches no suite, with the suites nearest it."""
    lines = []
    for pattern, suite in filter_patterns(text):
        if any(suite_pattern(suite).fullmatch(s) for s in suites):
            continue
        lines.append('"%s" matches no test suite of this build (nearest: %s)'
                     % (pattern, ", ".join(nearest_suites(suite, suites)) or "none"))
    return lines


# What lld's demangled "undefined symbol" names say before the entity itself.
SYMBOL_KINDS = re.compile(r"^(?:(?:vtable|typeinfo|typeinfo name|VTT|construction vtable|guard variable|"
                          r"TLS init function|thread-local wrapper routine) for |(?:non-)?virtual thunk to )+")


def strip_brackets(text, opening, closing):
    """The text without what stands between each outermost pair of the brackets."""
    out, depth = [], 0
    for c in text:
        if c == opening:
            depth += 1
        elif c == closing and depth:
            depth -= 1
        elif not depth:
            out.append(c)
    return "".join(out)


def symbol_definers(symbol, sources):
    """Of `sources`, those that may define a symbol lld names undefined (demangled, as
    "ns::Class::member(int) const", "vtable for ns::Class", "ns::kValue"): a member's or a class's
    under its class, a free function or variable under its name, an operator with its
    operand's type. Errs on the side of too many."""
    entity = SYMBOL_KINDS.sub("", symbol.strip()).replace("(anonymous namespace)", "")
    classy = entity != symbol.strip()  # a vtable, typeinfo, ...: the class itself
    plain = strip_brackets(entity, "<", ">")
    at = plain.find("(")
    operator = re.search(r"(?<!\w)operator(?!\w)", plain)
    operands = ""
    if operator:
        head, operands = plain[:operator.end()], plain[operator.end():]
    else:
        head = plain[:at] if at >= 0 else plain
    parts = [p for p in head.split("::") if p]
    if not parts:
        return []
    name = parts[-1].strip()
    # A member's class: the tree's types are PascalCase, its namespaces and functions are not.
    owner = parts[-2].strip() if len(parts) > 1 and parts[-2].strip()[:1].isupper() else None
    types = set()
    if classy:
        wanted = {name}
    elif owner:
        # A static member variable is found under its own name, a member function under its class.
        wanted = {owner} if at >= 0 or name == "operator" else {owner, name}
    elif name == "operator":
        wanted = {OPERATOR}
        types = {t for t in IDENTIFIER.findall(operands) if t[:1].isupper()}
    else:
        wanted = {name}
    found = []
    for source in sources:
        if not any(defined and defined & wanted for defined, _, _, _ in definitions(source)):
            continue
        if types and not types & set(IDENTIFIER.findall(bare(source))):
            continue
        found.append(source)
    return found


def self_test():
    """The closure of small trees: what each rule takes, and what it leaves out."""
    cases = [
        # (files: path -> text, the test file, programs, the sources expected, and programs)
        # A header's own source, and a binding under another name in a sibling's platform
        # folder, with the helper the binding's function calls; a neighbour that only uses the
        # header and a far source that defines the same name for itself are left out.
        ({"a/b/x.h": "namespace h {\nint f();\nint g();\n}\n",
          "a/b/x.cpp": '#include "a/b/x.h"\nint f() { return 1; }\n',
          "a/linux/x_linux.cpp": '#include "a/b/x.h"\n#include "a/z.h"\nnamespace {\n'
                                 'int local() { return z(); }\n}\nint g() { return local(); }\n',
          "a/z.h": "int z();\n",
          "a/z.cpp": '#include "a/z.h"\nint z() { return 3; }\n',
          "a/b/user.cpp": '#include "a/b/x.h"\nint u() { return f(); }\n',
          "a/b/table.cpp": '#include "a/b/x.h"\nconst int kUnused = 5;\nint other() { return 6; }\n',
          "c/far.cpp": '#include "a/b/x.h"\nstatic int g() { return 4; }\n',
          "t_test.cpp": '#include "a/b/x.h"\nint t() { return f() + g(); }\n'},
         {}, ["a/b/x.cpp", "a/linux/x_linux.cpp", "a/z.cpp"], []),
        # A class's members in a subfolder's source; the composition root that one overload
        # of a wanted function names stays out while every call passes more arguments.
        ({"s/run.h": "class Runner {\n public:\n  void go();\n};\n"
                     "void run(const Runner& r, int n);\nvoid run(int n);\nRunner platformRunner();\n",
          "s/parts/go.cpp": '#include "s/run.h"\nvoid Runner::go() {}\n',
          "s/run.cpp": '#include "s/run.h"\nvoid run(const Runner& r, int n) { Runner(r).go(); }\n'
                       'void run(int n) {\n  run(platformRunner(), n);\n}\n',
          "s/root.cpp": '#include "s/run.h"\nRunner platformRunner() { return {}; }\n',
          "t_test.cpp": '#include "s/run.h"\nvoid t() { run(Runner{}, 1); }\n'},
         {}, ["s/parts/go.cpp", "s/run.cpp"], []),
        # A table of modes beside a helper: the helper's callers take the source, and the modes
        # it names elsewhere stay out, as does the program only the table would start.
        ({"e/entry.h": "int helper();\nint dispatch();\n",
          "e/modes.h": "int workerMode();\n",
          "e/entry.cpp": '#include "e/entry.h"\n#include "e/modes.h"\nint helper() { return 0; }\n'
                         'int dispatch() {\n  return workerMode() + launch("Tool");\n}\n',
          "e/worker/mode.cpp": '#include "e/modes.h"\nint workerMode() { return 1; }\n',
          "t_test.cpp": '#include "e/entry.h"\nint t() { return helper(); }\n'},
         {"Tool": "e/tool_main.cpp"}, ["e/entry.cpp"], []),
        # A header's inline code (of its own functions and of another header's), an operator
        # wanted with a type that only a header names, a taken source's file-scope initialiser, a
        # variable defined in a source nothing else of is wanted, and a program that live code starts by its file name (a wide string names none).
        ({"m/item.h": "struct Item {\n  int v;\n  friend bool operator==(const Item& a, const Item& b);\n};\n",
          "m/x.h": '#include "m/c.h"\nvoid record(int v);\ninline void note(int v) { record(v + count()); }\n',
          "m/y.h": '#include "m/item.h"\nstruct List {\n  std::vector<Item> items;\n};\n',
          "m/c.h": "int count();\n",
          "m/c.cpp": '#include "m/c.h"\nint count() { return 2; }\n',
          "m/x.cpp": '#include "m/x.h"\n#include "m/h.h"\n#include "m/flag.h"\nconst int kStart = startHelper();\n'
                     'void record(int v) { flagged = v > 0; }\n',
          "m/flag.h": "extern bool flagged;\nint unusedFlag();\n",
          "m/flag.cpp": '#include "m/flag.h"\nbool flagged{false};\nint unusedFlag() { return 1; }\n',
          "m/eq.cpp": '#include "m/item.h"\nbool operator==(const Item& a, const Item& b) { return a.v == b.v; }\n',
          "m/h.h": "int startHelper();\n",
          "m/h.cpp": '#include "m/h.h"\nint startHelper() { return spawn("Helper") + name(u"Host"); }\n',
          "m/host_main.cpp": "int main() { return 0; }\n",
          "m/helper_main.cpp": '#include "m/c.h"\nint main() { return count(); }\n',
          "t_test.cpp": '#include "m/y.h"\n#include "m/x.h"\nvoid t() { note(1); List l; }\n'},
         {"Helper": "m/helper_main.cpp", "Host": "m/host_main.cpp"},
         ["m/c.cpp", "m/x.cpp", "m/eq.cpp", "m/h.cpp", "m/flag.cpp"], ["Helper"]),
    ]
    cases += [
        # A declaration whose parameter defaults to braces, called without it; and a class in a
        # source whose access specifiers stand at the start of their lines, whose member calls a
        # binding of another folder's header.
        ({"r/relay.h": "struct Access {\n  int n;\n};\nint startRelay(int relay, Access access = {});\n",
          "r/relay.cpp": '#include "r/relay.h"\nint startRelay(int relay, Access access) { return relay + access.n; }\n',
          "d/driver.h": "int driverCall(int code);\n",
          "d/linux/driver_linux.cpp": '#include "d/driver.h"\nint driverCall(int code) { return code; }\n',
          "c/transport.h": "int openTransport();\n",
          "c/linux/transport_linux.cpp": '#include "c/transport.h"\n#include "d/driver.h"\nnamespace {\n'
                                         'class Simulated {\npublic:\n  int call() { return driverCall(1); }\n};\n'
                                         '}\nint openTransport() { return Simulated{}.call(); }\n',
          "t_test.cpp": '#include "r/relay.h"\n#include "c/transport.h"\n'
                        'int t() { return startRelay(1) + openTransport(); }\n'},
         {}, ["c/linux/transport_linux.cpp", "d/linux/driver_linux.cpp", "r/relay.cpp"], []),
        # A function a default member initialiser names as its value, defined in a platform
        # folder; and a definition whose parameter's type names a member of another class
        # ("steady_clock::time_point()"), which defines no member of it.
        ({"w/state.h": "unsigned processId();\n",
          "w/linux/state_linux.cpp": '#include "w/state.h"\nunsigned processId() { return 4; }\n',
          "d/server.h": '#include "w/state.h"\nstruct Options {\n  unsigned (*redirector)() = &processId;\n};\n'
                        "int serve(Options options);\n",
          "d/server.cpp": '#include "d/server.h"\nint serve(Options options) { return options.redirector(); }\n',
          "s/settle.h": "int settle(const std::function<std::chrono::steady_clock::time_point()>& clock);\n",
          "s/settle.cpp": '#include "s/settle.h"\n'
                          "int settle(\n    const std::function<std::chrono::steady_clock::time_point()>& clock) {\n"
                          "  return 1;\n}\n",
          "t_test.cpp": '#include "d/server.h"\n#include "s/settle.h"\nint t() { return serve(Options{}) + settle({}); }\n'},
         {}, ["d/server.cpp", "s/settle.cpp", "w/linux/state_linux.cpp"], []),
    ]
    failures = 0
    for number, (files, programs, expected, expected_programs) in enumerate(cases):
        with tempfile.TemporaryDirectory() as src:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
                with open(os.path.join(src, path), "w", encoding="utf-8") as f:
                    f.write(text)
            among = [os.path.join(src, p) for p in files
                     if p.endswith(".cpp") and not p.endswith(("_test.cpp", "_main.cpp"))]
            sources, started = reached(src, [os.path.join(src, "t_test.cpp")], among, programs)
            got = sorted(os.path.relpath(p, src) for p in sources)
        if got != sorted(expected) or started != sorted(expected_programs):
            failures += 1
            print("self-test case %d: expected %r and %r, got %r and %r"
                  % (number, sorted(expected), expected_programs, got, started))
    checks = len(cases)

    # Where the linker's undefined symbols may be defined (tools/link_closure.py).
    definers = {
        "a/free.cpp": "namespace host {\nunsigned webClientProcessId() { return 1; }\n}\n",
        "a/server.cpp": "namespace host {\nvoid LoopbackServer::start() {}\nLoopbackServer::~LoopbackServer() {}\n}\n",
        "a/limits.cpp": "namespace host {\nconst int Limits::kMax = 3;\n}\n",
        "a/item.cpp": "bool operator==(const Item& a, const Item& b) { return a.v == b.v; }\n",
        "a/other.cpp": "bool operator==(const Other& a, const Other& b) { return true; }\nint start() { return 0; }\n",
    }
    symbols = [
        ("host::drive::webClientProcessId()", ["a/free.cpp"]),
        ("host::LoopbackServer::start()", ["a/server.cpp"]),
        ("vtable for host::LoopbackServer", ["a/server.cpp"]),
        ("host::Limits::kMax", ["a/limits.cpp"]),
        ("operator==(host::Item const&, host::Item const&)", ["a/item.cpp"]),
        ("host::nothing(std::vector<int, std::allocator<int> > const&)", []),
    ]
    with tempfile.TemporaryDirectory() as src:
        for path, text in definers.items():
            os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
            with open(os.path.join(src, path), "w", encoding="utf-8") as f:
                f.write(text)
        sources = sorted(os.path.join(src, p) for p in definers)
        for symbol, expected in symbols:
            got = sorted(os.path.relpath(p, src) for p in symbol_definers(symbol, sources))
            checks += 1
            if got != expected:
                failures += 1
                print("self-test symbol %s: expected %r, got %r" % (symbol, expected, got))

    # A filter's patterns that match no suite, each with the suites nearest it.
    suites = ["ClipboardWorkerChannel", "ClipboardWorkerLife", "DavListenerFlood", "DavServerPropfind", "SendQueue",
              "SendQueueClassify", "UsbIpServerFlood"]
    filters = [
        ("SendQueue*:ClipbordWorker*", ['"ClipbordWorker*" matches no test suite of this build '
                                        "(nearest: ClipboardWorkerChannel, ClipboardWorkerLife)"]),
        ("DavServerPropfnd.*:*Flod*-SendQueue.*", [
            '"DavServerPropfnd.*" matches no test suite of this build (nearest: DavServerPropfind)',
            '"*Flod*" matches no test suite of this build (nearest: DavListenerFlood, UsbIpServerFlood)']),
        ("Send?ueue.*:*Flood.*:-Nothing.*", []),
    ]
    for text, expected in filters:
        got = unmatched_patterns(text, suites)
        checks += 1
        if got != expected:
            failures += 1
            print("self-test filter %s: expected %r, got %r" % (text, expected, got))
    print("self-test: %d of %d checks failed" % (failures, checks))
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if argv[1:2] == ["--unmatched"] and argv[3:4] == ["--suites"]:
        for line in unmatched_patterns(argv[2], argv[4:]):
            print(line)
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("--program", action="append", default=[], metavar="NAME=MAIN")
    parser.add_argument("--from", dest="starts", nargs="+", required=True)
    parser.add_argument("--among", nargs="+", required=True)
    args = parser.parse_args(argv[1:])
    programs = dict(p.split("=", 1) for p in args.program)
    sources, started = reached(os.path.abspath(args.root), args.starts, args.among, programs)
    for path in sources:
        print("source", path)
    for name in started:
        print("program", name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
