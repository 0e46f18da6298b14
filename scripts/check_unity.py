#!/usr/bin/env python3
"""Checks that the files of one compile batch keep their private names apart.

The library and the test programs compile a folder's files in batches that share one
translation unit (CMakeLists.txt). A name a file keeps to itself is then visible to the other
files of its batch: the same name in two of them is a redefinition, or, for functions,
silently one overload set. A private name is one defined at namespace scope in an anonymous
namespace (the enumerators of an unscoped enum there included), or, in a named namespace, a
`static` one (`static inline` included), a `const`/`constexpr` variable that is neither
`inline` nor `extern`, or a name each file may define once for itself: a type, a template,
an `inline` or `constexpr` function or variable (those clash only within one namespace).
Attributes (`[[nodiscard]]` …) change none of this. Batches are cut from a folder's sorted files, so a file
added anywhere in a folder can move the others between batches; the rule that holds whatever
the batches are is the README's: no two files of one folder define the same private name.

Usage: check_unity.py [source root]. Prints one line per clash; exits 1 when there is any.
"""
import os
import re
import sys

FOLDERS = ('tolvo-core/src', 'tolvo-cli/src', 'tests')
TOKEN = re.compile(r'''
    (?P<ws>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>R"(?P<delim>[^(\s]{0,16})\(.*?\)(?P=delim)")
  | (?P<string>"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')
  | (?P<pre>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<punct>::|->|.)
''', re.S | re.M | re.X)
DONE = ('done', '')
TYPE_KEYS = {'struct', 'class', 'enum', 'union'}
KEYWORDS = {
    'const', 'constexpr', 'consteval', 'constinit', 'static', 'inline', 'extern', 'volatile',
    'mutable', 'thread_local', 'unsigned', 'signed', 'typename', 'auto', 'void', 'bool', 'char',
    'int', 'long', 'short', 'double', 'float', 'noexcept', 'override', 'final', 'operator',
    'decltype', 'explicit', 'friend', 'virtual', 'struct', 'class', 'enum', 'union',
}


def tokens(text):
    for m in TOKEN.finditer(text):
        kind = m.lastgroup if m.lastgroup != 'delim' else 'raw'
        if kind in ('ws', 'comment', 'pre'):
            continue
        yield kind, m.group(0)


def skip_group(toks, i, open_, close):
    """Index just past the group that opens at toks[i]."""
    depth = 0
    while i < len(toks):
        t = toks[i][1]
        if t == open_:
            depth += 1
        elif t == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def skip_template_args(toks, i):
    """Index past a `<…>` list at toks[i] (a declaration's tokens: groups are one token)."""
    depth = 0
    while i < len(toks):
        t = toks[i][1]
        if t == '<':
            depth += 1
        elif t == '>':
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def declared_name(decl):
    """The name one declaration at namespace scope defines, or None."""
    words = [t for _, t in decl]
    if not words:
        return None
    i = 0
    if words[0] == 'template':
        i = skip_template_args(decl, 1)
    if i < len(words) and words[i] == 'using':
        # An alias names a type; `using a::b;` brings b in, which clashes with any other b of
        # the batch but the same one brought in again; `using namespace …` names nothing.
        if i + 2 < len(words) and decl[i + 1][0] == 'ident' and words[i + 2] == '=':
            return words[i + 1] + ' = ' + ' '.join(words[i + 3:])
        if i + 1 < len(words) and words[i + 1] != 'namespace' and '::' in words[i + 1:]:
            idents = [t for k, t in decl[i + 1:] if k == 'ident']
            target = words[i + 1:]
            # The program's names, written from inside its namespace or from outside.
            while target[:1] == ['::'] or target[:2] == ['tolvo', '::']:
                target = target[1:] if target[0] == '::' else target[2:]
            if idents:
                return idents[-1] + ' = using ' + ' '.join(target)
        return None
    if i < len(words) and words[i] in ('static_assert', 'asm'):
        return None
    if i < len(words) and words[i] == 'namespace':
        # An alias of a namespace may be declared again for the same namespace.
        return None
    if words[i].isupper() and len(words) > i + 1 and words[i + 1][:1] == '(':
        return None  # a macro's use, such as a test's definition
    if i < len(words) and words[i] == 'typedef':
        idents = [t for k, t in decl if k == 'ident']
        return idents[-1] if idents else None
    for j in range(i, len(words)):
        if words[j] in ('struct', 'class', 'enum', 'union'):
            k = j + 1
            while k < len(words) and words[k] in ('class', 'struct'):
                k += 1
            if k >= len(words) or decl[k][0] != 'ident':
                return None
            # `struct Outer::Inner {…}` defines Inner of Outer, not Outer.
            name = [words[k]]
            while k + 2 < len(words) and words[k + 1] == '::' and decl[k + 2][0] == 'ident':
                name.append(words[k + 2])
                k += 2
            return '::'.join(name)
        if words[j] == '<':
            continue
        break
    # A function or a variable: the last name before the first '(', '=', '{', '[' or ';'
    # that stands outside template arguments.
    last = None
    j = i
    while j < len(words):
        w = words[j]
        if w == '<' and last is not None:
            j = skip_template_args(decl, j)
            continue
        if w[:1] in ('(', '[') or w in ('=', '{', ';', ':'):
            break
        if decl[j][0] == 'ident' and w not in KEYWORDS:
            last = w
        if w == 'operator':
            return None
        j += 1
    return last


def enumerators(toks, open_, close):
    """The enumerators of the enum body toks[open_:close] (the braces included)."""
    names = []
    depth = 0
    expect = True
    for i in range(open_ + 1, close - 1):
        t = toks[i][1]
        if t in ('(', '{', '['):
            depth += 1
        elif t in (')', '}', ']'):
            depth -= 1
        elif depth == 0 and t == ',':
            expect = True
        elif depth == 0 and expect and toks[i][0] == 'ident':
            names.append(t)
            expect = False
    return names


def is_unscoped_enum(words):
    return 'enum' in words and not {'class', 'struct'} & set(words[words.index('enum'):])


def internal_linkage(decl):
    """True when the declaration, at namespace scope, gives its name internal linkage."""
    words = [w for _, w in decl]
    if words[:1] == ['template']:
        # A template's own parameters say nothing of its linkage.
        decl = decl[skip_template_args(decl, 1):]
        words = [w for _, w in decl]
    if not words or words[0] in ('template', 'using', 'typedef', 'namespace', 'friend'):
        return False
    if TYPE_KEYS & set(words) or 'extern' in words:
        return False
    # `static inline` is still static: `inline` only lets one name be defined again elsewhere.
    if 'static' in words:
        return True
    if 'inline' in words:
        return False
    if not {'const', 'constexpr'} & set(words):
        return False
    # A variable, not a function: no parameter list before its initialiser or its end.
    for w in words:
        if w in ('=', '{', ';'):
            break
        if w[:1] == '(':
            return False
    # `const T* p` points at constant data; the pointer itself is a variable like any other.
    name = declared_name(decl)
    if name is None:
        return False
    at = words.index(name) if name in words else len(words)
    return 'constexpr' in words[:at] or words[at - 1:at] == ['const'] or \
        ('const' in words[:at] and '*' not in words[:at])


def defined_once(decl):
    """True when the declaration, at namespace scope, defines a type or an inline entity: a
    name two files may each define alone (the same definition, as the one-definition rule
    allows), but that one translation unit may define only once."""
    words = [w for _, w in decl]
    template = words[:1] == ['template']
    if template:
        words = [w for _, w in decl[skip_template_args(decl, 1):]]
    if not words or words[0] in ('using', 'typedef', 'namespace', 'friend', 'extern'):
        return False
    defines = '=' in words or '{' in words
    if words[-1] == '{' and words[0] in TYPE_KEYS:
        return True
    # A template, like an inline or constexpr function, may be defined in every file.
    function = any(w[:1] == '(' for w in words[:words.index('{')]) if '{' in words else False
    return defines and ('inline' in words or template or
                        (function and {'constexpr', 'consteval'} & set(words)))


def private_names(text):
    """The private names this file defines: a name in an anonymous namespace as it is, one of
    internal linkage in a named namespace qualified with that namespace ("a::b::name")."""
    toks = list(tokens(text))
    names = set()

    def note(decl, anonymous, scope):
        name = declared_name(decl)
        if not name:
            return
        if anonymous:
            names.add(name)
        elif internal_linkage(decl) or defined_once(decl):
            names.add('::'.join(scope + [name]))

    def walk(i, end, anonymous, scope):
        decl = []
        while i < end:
            kind, t = toks[i]
            if t == 'namespace':
                j = i + 1
                path = []
                while j < end and (toks[j][0] == 'ident' or toks[j][1] == '::'):
                    if toks[j][0] == 'ident':
                        path.append(toks[j][1])
                    j += 1
                if j < end and toks[j][1] == '{':
                    close = skip_group(toks, j, '{', '}')
                    named = j > i + 1
                    if anonymous and named:
                        names.add(toks[i + 1][1])
                    walk(j + 1, close - 1, anonymous or not named, scope + path)
                    i, decl = close, []
                    continue
            if t == 'extern' and i + 1 < end and toks[i + 1][0] == 'string' and i + 2 < end \
                    and toks[i + 2][1] == '{':
                close = skip_group(toks, i + 2, '{', '}')
                walk(i + 3, close - 1, anonymous, scope)
                i, decl = close, []
                continue
            if t == '[' and i + 1 < end and toks[i + 1][1] == '[':
                # An attribute (`[[nodiscard]]`, `[[maybe_unused]]`) changes neither the name
                # nor its linkage: it is left out, wherever it stands.
                i = skip_group(toks, i, '[', ']')
                continue
            if t == 'alignas' and i + 1 < end and toks[i + 1][1] == '(':
                i = skip_group(toks, i + 1, '(', ')')
                continue
            if t in ('(', '['):
                # A parameter list or an index stands for one token: what is inside it
                # (default arguments, lambdas' captures) declares nothing here.
                j = skip_group(toks, i, t, ')' if t == '(' else ']')
                decl.append(('group', ' '.join(w for _, w in toks[i:j])))
                i = j
                continue
            if t == '{':
                j = skip_group(toks, i, '{', '}')
                words = [w for _, w in decl]
                if decl != [DONE]:
                    if anonymous and is_unscoped_enum(words):
                        names.update(enumerators(toks, i, j))
                    decl.append(toks[i])
                    note(decl, anonymous, scope)
                # A type or a braced value goes on to its ';'; a function body ends here
                # (`template <class T>` makes no type of a function).
                own = words[skip_template_args(decl, 1):] if words[:1] == ['template'] else words
                if any(w[:1] == '(' for w in own) and '=' not in own and not TYPE_KEYS & set(own):
                    decl = []
                else:
                    decl = [DONE]
                i = j
                continue
            if t == ';':
                if decl and decl != [DONE]:
                    note(decl, anonymous, scope)
                decl = []
                i += 1
                continue
            decl.append(toks[i])
            i += 1

    walk(0, len(toks), False, [])
    return names


def clashes(root):
    """One line per private name that two files of one folder under `root` define."""
    folders = {}
    for top in FOLDERS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if name.endswith('.cpp'):
                    folders.setdefault(os.path.relpath(folder, root), []).append(name)
    faults = []
    for folder, files in sorted(folders.items()):
        seen = {}
        for name in files:
            with open(os.path.join(root, folder, name), encoding='utf-8') as f:
                for private in sorted(private_names(f.read())):
                    # A type alias clashes only when the two name different types.
                    private, _, target = private.partition(' = ')
                    if private in seen and not (target and seen[private][1] == target):
                        faults.append(f'{folder}: {seen[private][0]} and {name} both define '
                                      f'the private name `{private}`, and the files of a folder '
                                      'compile in batches: give one of them another name, or '
                                      'share one definition')
                    elif private not in seen:
                        seen[private] = (name, target)
    return faults


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    faults = clashes(root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
