#!/usr/bin/python3
"""Groups the source files of one library or program for its unity build.

    python3 tools/unity_groups.py SIZE FILE...
    python3 tools/unity_groups.py --why SIZE FILE...

Prints one line per file, "GROUP FILE", with at most SIZE files a group; with --why, the names
that kept files out of a group instead, the most frequent first. Files compiled in one
unity source share one anonymous namespace, so a file that defines a name at file scope (a
helper, a constant, a fixture) never shares a group with a file that defines or merely uses the
same name (which the definition could hide or make ambiguous), nor do two files whose headers
define one name in two places (unless both are types or constants in namespaces neither of which
holds the other). A use is a name outside comments and literals, not a member after "." or "->",
and not qualified by std:: or boost::. A file gets a group of its own when what it declares at file scope
would reach the files after it (a macro it defines or removes, a using-directive; see below), and
when it has a line "// Unity build: alone". Definitions are found at the start of a line, the tree's
style, behind any [[attributes]]. A forward declaration defines nothing, and operators are told
apart by their operand types, not their names. A file's definition of what a header it includes
declares, outside an anonymous namespace and not static, is that header's entity: it clashes only
with files that see the name elsewhere or not at all; so is one alias of a standard type spelled
alike in one namespace. Files that include Boost are placed first, to share the parse of its
headers. Standard library only.
"""

import os
import re
import sys

DEFINITION = re.compile(
    r'^(?:template\s*<[^>]*>\s*)?(?:static |inline |constexpr |const |extern )*'
    r'(?:(?:struct|class|enum class|enum|union)\s+(\w+)'
    r'|using\s+(\w+)\s*='
    r'|[\w:<>,*&\s]+?[\s*&](\w+)\s*(?:\(|=|\{|\[|;))')
SKIPPED = ("TEST", "namespace", "#", "return", "using namespace", "}", "//")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
ATTRIBUTES = re.compile(r"^(?:\[\[[^\]]*\]\]\s*)+")
ALONE = re.compile(r"^// Unity build: alone", re.M)
# A macro defined only where the platform's headers lack it ("#ifndef NAME" on the line before)
# means the same in every file; any other reaches the files after it. So do using-directives,
# except those of literal operators and of GoogleTest, which the test files share.
MACRO = re.compile(r"^#\s*(?:define|undef)\s+(\w+)", re.M)
USING = re.compile(r"^using namespace (?!std::\w*literals;|testing;)", re.M)


INCLUDE = re.compile(r'\s*#\s*include\s*"([^"]+)"')
_headers = {}


# "operator" (overloads are told apart by their operand types) and the underlying type of an
# unnamed enumeration ("enum : int {").
NOT_NAMES = {"operator", "int", "unsigned", "char", "short", "long", "bool"}
FORWARD = re.compile(r"^(?:struct|class|union)\s+\w+\s*;")
NAMESPACE_OPEN = re.compile(r"^namespace(\s+[\w:]+)?\s*\{")
NAMESPACE_CLOSE = re.compile(r"^\}\s*//\s*(?:anonymous\s+)?namespace\b")


STD_ALIAS = re.compile(r"^using\s+(\w+)\s*=\s*(std::[^;]*);\s*(?://.*)?$")
STD_ALIAS_NAMES = {"std", "unsigned", "signed", "char", "short", "int", "long", "bool", "float",
                   "double", "const"}


# The named namespace of each type or variable a file defines there, (path, name) -> components.
# Unqualified lookup searches only the namespaces that enclose its scope, so two such entities in
# namespaces neither of which encloses the other never hide one another (functions may: argument
# dependent lookup finds them anywhere).
NAMED = {}


def apart(where, elsewhere, name):
    """Two headers' definitions of one name that no lookup can confuse."""
    one, other = NAMED.get((where, name)), NAMED.get((elsewhere, name))
    if one is None or other is None or where == elsewhere:
        return False
    shorter = min(len(one), len(other))
    return one[:shorter] != other[:shorter]


def definitions(path):
    """File-scope definitions of one file, name -> path, the tree's headers it includes, and the
    names among them that have external linkage (in a named namespace only, not static; empty
    when the file's namespaces cannot be followed by their closing comments)."""
    defined, includes, external, named = {}, [], set(), {}
    namespaces, followed, scope = [], True, []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            include = INCLUDE.match(line)
            if include:
                includes.append(include.group(1))
                continue
            opened = NAMESPACE_OPEN.match(line)
            if opened:
                namespaces.append(bool(opened.group(1)))
                scope.append((opened.group(1) or "").strip())
                continue
            if NAMESPACE_CLOSE.match(line):
                if namespaces:
                    namespaces.pop()
                    scope.pop()
                else:
                    followed = False
                continue
            line = ATTRIBUTES.sub("", line)
            if not line[:1].isalpha() or line.startswith(SKIPPED) or FORWARD.match(line):
                continue
            match = DEFINITION.match(line)
            if match:
                name = next(g for g in match.groups() if g)
                if name in NOT_NAMES:
                    continue
                alias = STD_ALIAS.match(line)
                if alias and used_names(alias.group(2)) <= STD_ALIAS_NAMES:
                    # One alias of a standard type, spelled alike in one namespace, may be
                    # declared again: it is one entity for every file that declares it.
                    defined[name] = ("alias", re.sub(r"\s+", "", alias.group(2)), tuple(scope))
                    continue
                defined[name] = path
                if namespaces and all(namespaces) and not line.startswith("static "):
                    external.add(name)
                    if not (match.group(3) and line[match.end() - 1] == "("):
                        named[name] = tuple("::".join(scope).split("::"))
    if namespaces or not followed:
        external, named = set(), {}
    for name, where in named.items():
        NAMED[(path, name)] = where
    return defined, includes, external


def header_definitions(header, src):
    """What a header of the tree defines, with what it includes in turn."""
    if header in _headers:
        return _headers[header]
    _headers[header] = {}
    path = os.path.join(src, header)
    if not os.path.isfile(path):
        return {}
    defined, includes, _ = definitions(path)
    merged = {}
    for included in includes:
        merged.update(header_definitions(included, src))
    merged.update(defined)
    _headers[header] = merged
    return merged


def names_of(path, src):
    """The names a file sees defined (its own and its headers', name -> where) and every
    identifier it uses; None for "alone"."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if ALONE.search(text) or USING.search(text):
        return None
    for macro in MACRO.finditer(text):
        before = text[:macro.start()].rstrip("\n").rsplit("\n", 1)[-1]
        if not re.match(r"#\s*ifndef\s+%s\s*$" % macro.group(1), before):
            return None
    own, includes, external = definitions(path)
    defined = {}
    for included in includes:
        defined.update(header_definitions(included, src))
    for name, where in own.items():
        if name not in external or name not in defined:
            defined[name] = where
    return defined, used_names(text)


# Tokens that hide a name from the file's uses: comments, string and character literals (a
# pp-number first, so that a digit separator opens no character literal), the operators a
# member's name follows, and the scope operator after std or boost, whose members no file of the
# tree defines.
TOKEN = re.compile(
    r'//[^\n]*|/\*.*?\*/'
    r'|(?:u8|u|U|L)?R"(?P<delimiter>[^(\s\\]{0,16})\(.*?\)(?P=delimiter)"'
    r'|(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*"|(?:u8|u|U|L)?\'(?:\\.|[^\'\\\n])*\''
    r"|\.?\d(?:[eEpP][+-]|'?[\w.])*"
    r'|(?P<name>[A-Za-z_]\w*)'
    r'|(?P<member>(?<![\s(.])\.|(?<=[\w\]])->)(?=[A-Za-z_])'
    r'|(?P<scope>::)', re.S)
OUTSIDE = {"std", "boost"}


def used_names(text):
    """Every identifier a file uses as a name: not inside a comment or a literal, not as
    "a.name" or "a->name", a member that no file-scope name can hide, and not as a member of
    std or boost ("boost::asio::ip::tcp" uses only "boost"). An identifier after "->" that
    follows a ")" may be a trailing return type, and one after "." that follows white space or
    "(" may not name a member; both count."""
    used, member, outside, previous = set(), False, False, None
    for token in TOKEN.finditer(text):
        name = token.group("name")
        if name is not None:
            qualified = previous == "scope"
            if not member and not (qualified and outside):
                used.add(name)
            if not qualified:
                outside = name in OUTSIDE
            previous = "name"
        elif token.group("scope") is not None:
            if previous != "name":
                outside = False  # "::name": the global namespace
            previous = "scope"
        else:
            previous = None
        member = token.group("member") is not None
    return used


def clashes(defined, used, other_defined, other_used):
    """The names one side defines that the other side uses or sees defined elsewhere."""
    names = []
    for name, where in defined.items():
        elsewhere = other_defined.get(name, where)
        if elsewhere != where or (name in other_used and other_defined.get(name) != where):
            if not apart(where, elsewhere, name):
                names.append(name)
    return names


def clash(defined, used, other_defined, other_used):
    return bool(clashes(defined, used, other_defined, other_used)
                or clashes(other_defined, other_used, defined, used))


# Boost.Asio and Beast are the heaviest headers: files that include them (or a header of the tree
# that does) are placed first, so that they share a group and its parse.
HEAVY = re.compile(r'^\s*#\s*include\s*<boost/', re.M)
_heavy = {}


def heavy(path, src):
    if path not in _heavy:
        _heavy[path] = False
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            return False
        _heavy[path] = bool(HEAVY.search(text)) or any(
            heavy(os.path.join(src, m.group(1)), src) for m in INCLUDE.finditer(text))
    return _heavy[path]


def groups(size, files, src, why=None):
    placed = []  # [defined, used, members], or None for a file alone
    out = []
    for path in sorted(files, key=lambda path: (not heavy(path, src), path)):
        names = names_of(path, src)
        if names is None:
            placed.append(None)
            out.append((len(placed) - 1, path))
            continue
        defined, used = names
        for index, group in enumerate(placed):
            if group is None or len(group[2]) >= size:
                continue
            if clash(defined, used, group[0], group[1]):
                if why is not None:
                    why.append((path, index, clashes(defined, used, group[0], group[1])
                                + clashes(group[0], group[1], defined, used)))
                continue
            group[0].update(defined)
            group[1].update(used)
            group[2].append(path)
            out.append((index, path))
            break
        else:
            placed.append([dict(defined), set(used), [path]])
            out.append((len(placed) - 1, path))
    return out


def explain(size, files, src):
    """Why files share no group: each name that kept a file out of an open group, how often,
    and where."""
    why = []
    groups(size, files, src, why)
    counts = {}
    for path, index, names in why:
        for name in set(names):
            counts.setdefault(name, []).append((path, index))
    for name, kept in sorted(counts.items(), key=lambda item: (-len(item[1]), item[0])):
        print("%4d %s: %s" % (len(kept), name, ", ".join(
            "%s from %d" % (os.path.relpath(path), index) for path, index in kept[:4])))


def main():
    arguments = sys.argv[1:]
    explaining = arguments[:1] == ["--why"]
    if explaining:
        arguments = arguments[1:]
    size = int(arguments[0])
    src = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
    if explaining:
        explain(size, arguments[1:], src)
        return
    for index, path in groups(size, arguments[1:], src):
        print(index, path)


if __name__ == "__main__":
    main()
