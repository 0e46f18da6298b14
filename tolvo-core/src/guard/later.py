# ---- the code only some calls need, compiled the first time one does (see `later` in the
# ---- head): what a computed path's program prints, ${NAME:-word} and ${NAME%pattern}, brace
# ---- lists, find, the programs that take a tree whole or change directory by an option,
# ---- env -S, and the text echo or printf pipe into a shell. It runs in the script's own
# ---- namespace, after the rest is defined.

# The questions to git rev-parse whose answers are paths of the checkout.
REV_PARSE_PATHS = frozenset(("--show-toplevel", "--git-dir", "--absolute-git-dir", "--show-cdup",
                             "--show-prefix"))
# The options of realpath and of readlink -f after which what they print is still a path (none
# of them takes a value).
REALPATH_LETTERS = frozenset("emqsLPz")
REALPATH_LONG = frozenset(("--canonicalize-existing", "--canonicalize-missing", "--quiet", "--strip",
                           "--no-symlinks", "--logical", "--physical", "--zero"))
READLINK_LETTERS = frozenset("femnqsvz")
READLINK_LONG = frozenset(("--canonicalize", "--canonicalize-existing", "--canonicalize-missing",
                           "--no-newline", "--quiet", "--silent", "--verbose", "--zero"))


def dirname_text(text):
    """What dirname prints for `text`. When the last part holds a part only known when it runs,
    which may hold slashes, the directory may lie anywhere above the text: the text followed by
    UP."""
    if not text:
        return "."
    stripped = text.rstrip("/")
    if not stripped:
        return "/"
    slash = stripped.rfind("/")
    if UNKNOWN in stripped[slash + 1:]:
        return UP if stripped in (UNKNOWN, UP) else stripped + UP
    if slash < 0:
        return "."
    return stripped[:slash].rstrip("/") or "/"


def basename_text(text, suffix):
    """What basename prints for `text`, `suffix` taken off; a last part that holds a part only
    known when it runs is the known end of a name."""
    stripped = text.rstrip("/")
    if not stripped:
        return "/" if text else ""
    name = stripped[stripped.rfind("/") + 1:]
    if UNKNOWN in name:
        name = UNKNOWN + name[name.rfind(UNKNOWN) + 1:]
    if suffix and name.endswith(suffix) and name != suffix:
        name = name[:-len(suffix)]
    return name


def operands_of(argv, letters, longs):
    """(the operands, whether every option is one of `letters` or `longs`) of a program that
    takes no option values."""
    operands = []
    known = True
    for i, word in enumerate(argv[1:], 1):
        if word == "--":
            operands.extend(argv[i + 1:])
            break
        if word.startswith("--"):
            known = known and word in longs
        elif word.startswith("-") and len(word) > 1:
            known = known and all(letter in letters for letter in word[1:])
        else:
            operands.append(word)
    return operands, known


def path_text(word, cwd):
    """The absolute path `word` names from `cwd`, links followed, as realpath prints it; the
    text of a path only known when it runs as place_of gives it."""
    if UNKNOWN in word or UNKNOWN in cwd:
        return place_of(word, cwd) or UNKNOWN
    path = resolve(word, cwd)
    return UNKNOWN if path is None else os.path.realpath(path)


GIT_PLACE_VARIABLES = ("GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES",
                       "GIT_DISCOVERY_ACROSS_FILESYSTEM")


def git_dirs(cwd, judgement):
    """(the checkout's top, its git directory) as git finds them from `cwd`; None when that is
    only known when the call runs: `cwd` not known or not there, no repository above it, a
    .git that is no repository, git told by the environment or by core.worktree where the
    work tree is or how far to look."""
    if UNKNOWN in cwd or not os.path.isdir(cwd) or judgement.worktree:
        return None
    if any(exported(name, judgement) for name in GIT_PLACE_VARIABLES):
        return None
    path = os.path.realpath(cwd)
    while True:
        dotgit = path.rstrip("/") + "/.git"
        if os.path.isdir(dotgit):
            # A directory named .git that git would pass over (no HEAD, objects, refs) leaves
            # the top above it.
            if not (os.path.isfile(dotgit + "/HEAD") and os.path.isdir(dotgit + "/objects")
                    and os.path.isdir(dotgit + "/refs")):
                return None
            gitdir = dotgit
            break
        if os.path.isfile(dotgit):
            try:
                with open(dotgit, encoding="utf-8", errors="replace") as f:
                    line = f.read(4096).strip()
            except OSError:
                return None
            if not line.startswith("gitdir:"):
                return None
            gitdir = os.path.normpath(os.path.join(path, line[len("gitdir:"):].strip()))
            break
        if path == "/":
            return None
        path = os.path.dirname(path)
    for config in (gitdir + "/config", gitdir + "/commondir"):
        try:
            with open(config, encoding="utf-8", errors="replace") as f:
                text = f.read(1024 * 1024)
        except OSError:
            continue
        if config.endswith("commondir") or "worktree" in text.lower():
            return None
    return path, gitdir


def rev_parse(question, cwd, judgement):
    found = git_dirs(cwd, judgement)
    if found is None:
        return UNKNOWN
    top, gitdir = found
    here = os.path.realpath(cwd)
    if question == "--show-toplevel":
        return top
    if question == "--show-cdup":
        return "" if here == top else os.path.relpath(top, here) + "/"
    if question == "--show-prefix":
        return "" if here == top else os.path.relpath(here, top) + "/"
    return gitdir


def temporary_path(argv, cwd, judgement):
    """The path mktemp makes: its template (tmp.XXXXXXXXXX by default, the X's kept as written:
    the name is a new one) in the directory of -p or --tmpdir, of TMPDIR for -t or no template,
    else where the template says from `cwd`. A TMPDIR the call does not set is only known when
    it runs (a tool's shell may set its own), though the name in it is new all the same."""
    directory = None
    under_tmp = False
    suffix = ""
    operands = []
    i = 1
    n = len(argv)
    while i < n:
        word = argv[i]
        i += 1
        if word == "--":
            operands.extend(argv[i:])
            break
        if word.startswith("--"):
            key, eq, value = word.partition("=")
            if key == "--tmpdir":
                directory = value
            elif key == "--suffix":
                if not eq:
                    value = argv[i] if i < n else ""
                    i += 1
                suffix = value
            continue
        if word.startswith("-") and len(word) > 1:
            for k in range(1, len(word)):
                if word[k] == "p":
                    directory = word[k + 1:]
                    if not directory:
                        directory = argv[i] if i < n else ""
                        i += 1
                    break
                under_tmp = under_tmp or word[k] == "t"
            continue
        operands.append(word)
    template = operands[0] if operands else None
    if template is None or directory is not None or under_tmp:
        if not directory:
            values = judgement.prefix.get("TMPDIR") or judgement.env.get("TMPDIR") or [UNKNOWN]
            directory = (values[0] or "/tmp") if len(values) == 1 else UNKNOWN
        path = directory + "/" + (template or "tmp.XXXXXXXXXX")
    else:
        path = template
    return path_text(path + suffix, cwd) if UNKNOWN in path else resolve(path + suffix, cwd) or UNKNOWN


def capture_one(kind, argv, cwd, judgement):
    """What the program of a Capture prints, given `argv`, from `cwd`."""
    if kind == "pwd":
        if not all(word in ("-L", "-P") for word in argv[1:]):
            return UNKNOWN
        return path_text(".", cwd) if "-P" in argv[1:] else cwd
    if kind == "git":
        questions = argv[2:]
        if argv[1:2] != ["rev-parse"] or len(questions) != 1 or questions[0] not in REV_PARSE_PATHS:
            return UNKNOWN
        return rev_parse(questions[0], cwd, judgement)
    if kind == "mktemp":
        return temporary_path(argv, cwd, judgement)
    if kind == "dirname" or kind == "basename":
        operands, known = operands_of(argv, "", ())
        if not known or not operands:
            return UNKNOWN
        if kind == "basename":
            if len(operands) > 2:
                return UNKNOWN
            return basename_text(expand(operands[0]) or UNKNOWN, operands[1] if len(operands) == 2 else "")
        return "\n".join(dirname_text(expand(operand) or UNKNOWN) for operand in operands)
    if kind == "readlink":
        operands, known = operands_of(argv, READLINK_LETTERS, READLINK_LONG)
        known = known and any(word.startswith("--canonicalize") or (
            not word.startswith("--") and word.startswith("-") and any(letter in word for letter in "fem"))
            for word in argv[1:])
    else:
        operands, known = operands_of(argv, REALPATH_LETTERS, REALPATH_LONG)
    if not known or not operands:
        return UNKNOWN
    return "\n".join(path_text(operand, cwd) for operand in operands)


def captured(capture, argvs, judgement):
    """Fills in what the program of `capture` prints, for each reading of its words and each
    directory the call may be working in."""
    values = []
    for argv in argvs:
        for cwd in judgement.cwds:
            values.append(capture_one(capture.kind, argv, cwd, judgement) if argv else UNKNOWN)
    values = list(dict.fromkeys(values))
    if len(values) > MAX_READINGS:
        raise Unjudgeable("more readings of a word than the guard judges")
    capture.values = values


def brace_expand(parts):
    """The part lists a word's unquoted brace lists ({a,b}, {1..3}) expand to, in order. A word
    that expands to more than the guard judges one by one cannot be judged."""
    if not any(part[0] == "u" and "{" in part[1] for part in parts):
        return [parts]
    atoms = []
    for part in parts:
        if part[0] != "u" or "{" not in part[1] and "}" not in part[1] and "," not in part[1]:
            atoms.append(part)
            continue
        for piece in re.split(r"([{},])", part[1]):
            if piece in ("{", "}", ","):
                atoms.append(("b", piece))
            elif piece:
                atoms.append(("u", piece))
    if len(atoms) > MAX_READINGS:
        raise Unjudgeable("a brace list longer than the guard reads")
    done = []
    work = [atoms]
    while work:
        current = work.pop()
        group = brace_group(current)
        if group is TOO_MANY:
            raise Unjudgeable("a brace list of more words than the guard judges")
        if group is None:
            done.append([("u", atom[1]) if atom[0] == "b" else atom for atom in current])
        else:
            start, end, choices = group
            work.extend(current[:start] + choice + current[end + 1:] for choice in reversed(choices))
        if len(done) + len(work) > MAX_READINGS:
            raise Unjudgeable("a brace list of more words than the guard judges")
    return done


def brace_group(atoms):
    """(start, end, choices) of the first brace list that expands, else None."""
    opens = []
    for i, atom in enumerate(atoms):
        if atom[0] != "b":
            continue
        if atom[1] == "{":
            opens.append([i, []])
        elif atom[1] == "," and opens:
            opens[-1][1].append(i)
        elif atom[1] == "}" and opens:
            start, commas = opens.pop()
            if commas:
                bounds = [start] + commas + [i]
                return start, i, [atoms[a + 1:b] for a, b in zip(bounds, bounds[1:])]
            inside = atoms[start + 1:i]
            if len(inside) == 1 and inside[0][0] == "u":
                values = sequence(inside[0][1])
                if values is TOO_MANY:
                    return TOO_MANY
                if values is not None:
                    return start, i, [[("u", value)] for value in values]
    return None


TOO_MANY = object()
SEQUENCE = re.compile(r"(-?[0-9]+|[A-Za-z])\.\.(-?[0-9]+|[A-Za-z])(?:\.\.(-?[0-9]+))?$")


def sequence(text):
    """The values of a brace sequence such as 1..5, a..e or 10..1..3; None when `text` is none,
    TOO_MANY when it has more values than are judged one by one."""
    m = SEQUENCE.match(text)
    if not m:
        return None
    first, last, step = m.group(1), m.group(2), m.group(3)
    numbers = first.lstrip("-").isdigit() and last.lstrip("-").isdigit()
    if not numbers and (first.lstrip("-").isdigit() or last.lstrip("-").isdigit()):
        return None
    a, b = (int(first), int(last)) if numbers else (ord(first), ord(last))
    step = abs(int(step)) if step and int(step) else 1
    if abs(b - a) // step + 1 > MAX_READINGS:
        return TOO_MANY
    values = range(a, b + 1, step) if a <= b else range(a, b - 1, -step)
    if not numbers:
        return [chr(v) for v in values]
    padded = first.lstrip("-").startswith("0") or last.lstrip("-").startswith("0")
    width = max(len(first), len(last)) if padded else 0
    return [str(v).zfill(width) for v in values]


def chosen(part, readings, judgement, split):
    """The readings of ${NAME:-word} and its kin: the variable's value or the word's (the
    word's or nothing, for +). Both are judged, whatever the variable holds: an assignment the
    reader has seen may not have run (`if …; then X=a; fi`)."""
    _, name, operator, word, quoted = part
    out = []
    if operator[-1] == "+":
        out.extend(copied(readings))
    else:
        out.extend(with_values(copied(readings), lookup(name, judgement), quoted, split))
    if operator[-1] != "?":
        out.extend(grow(word, copied(readings), judgement, split and not quoted))
    if len(out) > MAX_READINGS:
        raise Unjudgeable("more readings of a word than the guard judges")
    return out


GLOB_SPECIAL = re.compile(r"([*?\[\\])")


# The longest value a ${NAME%pattern} is worked out on.
MAX_CUT = 4096


def pattern_texts(parts, judgement):
    """The glob patterns the pattern of ${NAME%pattern} may be, quoted text matching itself; None
    when a part of it is only known when it runs."""
    texts = [""]
    for part in parts:
        kind = part[0]
        if kind == "u" or kind == "s":
            pieces = [part[1]]
        elif kind == "q":
            pieces = [GLOB_SPECIAL.sub(r"\\\1", part[1])]
        elif kind == "v":
            values = lookup(part[1], judgement)
            if any(UNKNOWN in value for value in values):
                return None
            pieces = [GLOB_SPECIAL.sub(r"\\\1", value) if part[2] else value for value in values]
        else:
            return None
        texts = [text + piece for text in texts for piece in pieces]
        if len(texts) > MAX_FORMS:
            return None
    return texts


def cut(value, operator, pattern):
    """`value` with the shortest (# and %) or longest (## and %%) start (#) or end (%) that the
    glob `pattern` matches taken off, as ${NAME#pattern} takes it."""
    matcher = glob_pattern(pattern, False)
    size = len(value)
    if operator[0] == "#":
        ends = range(size + 1) if operator == "#" else range(size, -1, -1)
        for end in ends:
            if matcher.fullmatch(value, 0, end):
                return value[end:]
    else:
        starts = range(size, -1, -1) if operator == "%" else range(size + 1)
        for start in starts:
            if matcher.fullmatch(value, start):
                return value[:start]
    return value


def cut_values(part, judgement):
    """The values of ${NAME#pattern} and its kin, worked out where the value and the pattern
    are known."""
    _, name, operator, word, _ = part
    patterns = pattern_texts(word, judgement)
    out = []
    for value in lookup(name, judgement):
        if patterns is None or UNKNOWN in value or len(value) > MAX_CUT:
            out.append(UNKNOWN)
            continue
        for pattern in patterns:
            out.append(cut(value, operator, pattern))
    return list(dict.fromkeys(out))


FIND_ACTIONS = frozenset(("-exec", "-execdir", "-ok", "-okdir"))


def parse_options(argv, shorts, longs, traditional):
    """getopt's reading of argv[1:]: ([(option, value)], operands). GNU programs take options
    after operands too; "--" ends them. A long option may be a unique abbreviation of one that
    takes a value (--dir for --directory). `traditional`: a first word without a dash may be a
    run of option letters (tar cf x), whose values follow it in order."""
    options = []
    operands = []
    n = len(argv)
    i = 1
    if traditional and n > 1 and argv[1].isalpha():
        i = 2
        for letter in argv[1]:
            value = ""
            if letter in shorts:
                value = argv[i] if i < n else ""
                i += 1
            options.append((letter, value))
    while i < n:
        word = argv[i]
        i += 1
        if word == "--":
            operands.extend(argv[i:])
            break
        if word.startswith("--"):
            key, eq, value = word.partition("=")
            key = long_option(key, longs)
            if key in longs and not eq:
                value = argv[i] if i < n else ""
                i += 1
            options.append((key, value))
        elif word.startswith("-") and len(word) > 1 and UNKNOWN not in word:
            for k in range(1, len(word)):
                letter = word[k]
                if letter in shorts:
                    value = word[k + 1:]
                    if not value:
                        value = argv[i] if i < n else ""
                        i += 1
                    options.append((letter, value))
                    break
                options.append((letter, ""))
        else:
            operands.append(word)
    return options, operands


# The options by which each program of CHDIRS changes its directory.
CHDIR_KEYS = {"tar": ("C", "--directory"), "make": ("C", "--directory"), "gmake": ("C", "--directory"),
              "patch": ("d", "--directory")}


# tar's options that make it write (extract) or take (read from a list of names) whatever an
# archive or a list names under the directory it works in.
TAR_WHOLE = frozenset(("x", "T", "--extract", "--get", "--files-from"))


def with_tar_options(argv, judgement):
    """tar's words with the options TAR_OPTIONS gives it (a -C to a directory only known when
    it runs where that value is not known)."""
    values = exported("TAR_OPTIONS", judgement)
    if not values:
        return argv
    words = []
    for value in values:
        words.extend(["-C", UNKNOWN] if UNKNOWN in value else value.split())
    return argv + words


def unzip_trees(argv, judgement):
    """unzip writes whatever the archive holds under its -d directory, or where it works."""
    target = "."
    for i, word in enumerate(argv[1:], 1):
        if word == "-d" and i + 1 < len(argv):
            target = argv[i + 1]
        elif word.startswith("-d") and len(word) > 2:
            target = word[2:]
    judgement.roots.append((target, judgement.cwds))


def take_trees(run, judgement):
    """A program that changes its directory by an option, or takes trees whole: the words after
    the change taken from the new directory, and the trees noted with where they are taken
    from (a file given to it, or the directory it works in)."""
    name = run.name
    argv = with_tar_options(run.argv, judgement) if name == "tar" else run.argv
    shape = TREES.get(name)
    shorts, longs = CHDIRS[name] if name in CHDIRS else shape[1]
    options, operands = parse_options(argv, shorts, longs, name == "tar")
    cwds = judgement.cwds
    if name in CHDIRS:
        keys = CHDIR_KEYS[name]
        targets = [value for key, value in options if key in keys]
        if targets:
            cwds = bounded(cwds + enter(judgement, targets, [word for word in argv[1:] if word not in targets]))
    keys = [key for key, _ in options]
    if name == "patch" or (name == "tar" and any(
            key in TAR_WHOLE or (len(key) > 4 and "--extract".startswith(key)) for key in keys)):
        judgement.roots.append((".", cwds))
    if shape is None:
        return
    takes, _, pattern_first, here = shape
    if takes is not None and not any((len(key) == 1 and key in takes[0]) or key in takes[1] for key in keys) and not any(
            value == "recurse" for key, value in options if key in ("d", "--directories")):
        return
    # A search given its pattern by option, or listing files, takes every operand as a file.
    if pattern_first and not (here and any(key in ("e", "f", "--regexp", "--file", "--files") for key in keys)):
        operands = operands[1:]
    if not operands and here:
        operands = ["."]
        saved = judgement.cwds
        judgement.cwds = cwds
        note(judgement, ".", False)
        judgement.cwds = saved
    for word in operands:
        judgement.roots.append((word, cwds))


ENV_BLANKS = " \t\n\r\f\v"
ENV_ESCAPES = {"f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v", "\"": "\"", "#": "#", "$": "$",
               "'": "'", "\\": "\\"}


ENV_VARIABLE = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}")


def env_split(text, judgement):
    """The words GNU env -S makes of `text`: split at blanks; single quotes keep all but \\\\ and
    \\'; double quotes and bare text take env's escapes (\\_ a space in double quotes and a
    word break outside, \\c the end of the string) and ${NAME}; a # that starts a word starts a
    comment. No ~, no globs, no $(...): env is no shell. A string env refuses cannot be
    judged."""
    words = []
    word = None
    quote = None
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if quote is None and c in ENV_BLANKS:
            if word is not None:
                words.append(word)
                word = None
            i += 1
            continue
        if quote is None and c == "#" and word is None:
            break
        if c == quote:
            quote = None
            i += 1
            continue
        if quote is None and c in "'\"":
            quote = c
            word = word or ""
            i += 1
            continue
        if c == "\\":
            following = text[i + 1:i + 2]
            if quote == "'":
                piece = following if following in ("\\", "'") else "\\"
                word = (word or "") + piece
                i += 2 if piece != "\\" or following == "\\" else 1
                continue
            if following == "_":
                if quote is None:
                    if word is not None:
                        words.append(word)
                        word = None
                    i += 2
                    continue
                piece = " "
            elif following == "c" and quote is None:
                n = i
                break
            elif following in ENV_ESCAPES:
                piece = ENV_ESCAPES[following]
            else:
                raise Unjudgeable("an env -S string env does not read")
            word = (word or "") + piece
            i += 2
            continue
        if c == "$" and quote != "'":
            m = ENV_VARIABLE.match(text, i)
            if not m:
                raise Unjudgeable("an env -S string env does not read")
            values = judgement.prefix.get(m.group(1)) or lookup(m.group(1), judgement)
            word = (word or "") + (values[0] if len(values) == 1 else UNKNOWN)
            i = m.end()
            continue
        word = (word or "") + c
        i += 1
    if quote is not None:
        raise Unjudgeable("an unbalanced quote")
    if word is not None:
        words.append(word)
    return words


def piped_text(producer, judgement):
    """What a command piped to a shell prints, in each way a shell may print it: the words of
    echo or printf with their escapes decoded; the output of any other program is only known
    when it runs."""
    texts = []
    for argv in command_argvs(producer, judgement, False):
        name = program_name(argv[0]) if argv else None
        if name == "echo":
            texts.extend(echo_texts(argv[1:]))
        elif name == "printf":
            texts.append(printf_text(argv[1:]))
        else:
            texts.append(" ".join(argv) + " | " + UNKNOWN)
    return list(dict.fromkeys(texts))


# The escapes of bash's echo -e (\0 and up to three octal digits, \x, \u, \U), of dash's echo,
# which decodes them without being asked (octal with or without the 0, no \x), and of printf's
# %b (both octal forms and \x).
BASH_ECHO = re.compile(r"\\(0[0-7]{0,3}|x[0-9A-Fa-f]{1,2}|u[0-9A-Fa-f]{1,4}|U[0-9A-Fa-f]{1,8}|.)", re.S)
DASH_ECHO = re.compile(r"\\(0[0-7]{0,3}|[0-7]{1,3}|.)", re.S)


PRINTF_B = re.compile(r"\\(0[0-7]{0,3}|[0-7]{1,3}|x[0-9A-Fa-f]{1,2}|u[0-9A-Fa-f]{1,4}|U[0-9A-Fa-f]{1,8}|.)", re.S)
PRINTF_ESCAPE = re.compile(r"\\([0-7]{1,3}|x[0-9A-Fa-f]{1,2}|u[0-9A-Fa-f]{1,4}|U[0-9A-Fa-f]{1,8}|.)", re.S)


PRINTF_SPEC = re.compile(r"%([-+ #0]*)(\*|[0-9]*)(?:\.(\*|[0-9]*))?([diouxXeEfFgGaAcsbq%])")
ECHO_LETTERS = {"a": "\a", "b": "\b", "e": "\x1b", "E": "\x1b", "f": "\f", "n": "\n", "r": "\r",
                "t": "\t", "v": "\v", "\\": "\\"}


def decode_escapes(text, pattern):
    """`text` with the escapes `pattern` finds decoded, and whether a \\c ended the output
    there."""
    out = []
    at = 0
    for m in pattern.finditer(text):
        out.append(text[at:m.start()])
        at = m.end()
        code = m.group(1)
        if code[0] in "01234567":
            value = int(code, 8) & 0xFF
        elif code[0] in "xuU" and len(code) > 1:
            value = int(code[1:], 16)
        elif code == "c":
            return "".join(out), True
        else:
            out.append(ECHO_LETTERS.get(code, "\\" + code))
            continue
        # The shell ends a string at NUL; an escape cannot forge the mark of an unknown part.
        out.append(chr(value) if 0 < value <= 0x10FFFF else "")
    out.append(text[at:])
    return "".join(out), False


def echo_texts(args):
    """What echo prints of `args`: as bash prints it (escapes decoded with -e, else as written
    or, with xpg_echo, decoded) and as dash prints it (only -n is an option, escapes always
    decoded)."""
    words = args
    escapes = None
    while words and re.match(r"-[neE]+$", words[0]):
        for letter in words[0][1:]:
            escapes = True if letter == "e" else False if letter == "E" else escapes
        words = words[1:]
    plain = " ".join(words)
    texts = [] if escapes else [plain]
    texts.append(decode_escapes(plain, BASH_ECHO)[0])
    words = args
    while words and words[0] == "-n":
        words = words[1:]
    texts.append(decode_escapes(" ".join(words), DASH_ECHO)[0])
    return texts


def printf_text(args):
    """What printf prints of its format and `args`: the format's escapes decoded and its
    conversions filled, the format used again while arguments are left."""
    if args[:1] == ["--"]:
        args = args[1:]
    if not args or args[0] == "-v":
        return ""
    form = args[0]
    rest = list(args[1:])
    out = []
    while True:
        used = len(rest)
        stop = fill_format(form, rest, out)
        if stop or not rest or len(rest) == used:
            return "".join(out)


def fill_format(form, rest, out):
    """Appends one pass of the printf format `form` to `out`, taking arguments from `rest`;
    True when a %b's \\c ended the output."""
    at = 0
    while at < len(form):
        c = form[at]
        if c == "\\":
            m = PRINTF_ESCAPE.match(form, at)
            if m and m.group(1) != "c":
                out.append(decode_escapes(m.group(), PRINTF_ESCAPE)[0])
                at = m.end()
                continue
        if c == "%":
            m = PRINTF_SPEC.match(form, at)
            if m:
                at = m.end()
                flags, width, precision, kind = m.groups()
                if kind == "%":
                    out.append("%")
                    continue
                if width == "*":
                    width = rest.pop(0) if rest else ""
                if precision == "*":
                    precision = rest.pop(0) if rest else ""
                value = rest.pop(0) if rest else ""
                if kind == "b":
                    value, stop = decode_escapes(value, PRINTF_B)
                    if stop:
                        out.append(value)
                        return True
                elif kind == "c":
                    value = value[:1]
                elif kind != "s" and kind != "q":
                    value = value if re.match(r"[-+]?[0-9.]+$", value) else "0"
                if precision and precision.isdigit() and kind in "sbq":
                    value = value[:int(precision)]
                if width.isdigit() and int(width) <= MAX_FORMS:
                    value = value.ljust(int(width)) if "-" in flags else value.rjust(int(width))
                out.append(value)
                continue
        out.append(c)
        at += 1
    return False


FIND_NAMES = frozenset(("-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename", "-lname", "-ilname"))
FIND_REGEXES = frozenset(("-regex", "-iregex"))


# find's -regextype names, by the syntax they take: "extended" (as egrep), "basic" (as grep:
# \( \) \{ \} \| \+ \? are the operators), else Emacs's (\( \) \| are, + ? are bare).
EXTENDED_REGEXES = frozenset(("posix-extended", "posix-egrep", "egrep", "posix-awk", "awk", "gnu-awk"))
BASIC_REGEXES = frozenset(("posix-basic", "grep", "sed", "ed", "posix-minimal-basic"))


REGEX_CANDIDATES = []


def find_regex(pattern, kind, icase):
    """find's regular expression `pattern` of syntax `kind` as a compiled Python pattern; None
    when it cannot be read."""
    syntax = "extended" if kind in EXTENDED_REGEXES else "basic" if kind in BASIC_REGEXES else "emacs"
    out = []
    i = 0
    n = len(pattern)
    while i < n:
        c = pattern[i]
        i += 1
        if c == "\\" and i < n:
            c = pattern[i]
            i += 1
            if syntax != "extended" and c in "(){}|" or syntax == "basic" and c in "+?":
                out.append(c)
            elif c in "wWsSbB" or c.isdigit():
                out.append("\\" + c)
            elif c in "<>":
                out.append("\\b")
            elif c == "`":
                out.append("^")
            elif c == "'":
                out.append("$")
            else:
                out.append(re.escape(c))
        elif c == "[":
            bracket = bracket_class(pattern, i, False)
            if bracket is None:
                out.append("\\[")
            else:
                i, body = bracket
                out.append(body)
        elif c in "(){}|":
            out.append(c if syntax == "extended" else "\\" + c)
        elif c in "+?":
            out.append("\\" + c if syntax == "basic" else c)
        elif c in ".*^$":
            out.append(c)
        else:
            out.append(re.escape(c))
    try:
        return re.compile("".join(out), re.S | (re.I if icase else 0))
    except (re.error, OverflowError, RecursionError):
        return None


def regex_candidates():
    """The paths find may print for a protected place (and for a few names inside one) from a
    starting point that may be any directory above it: each whole, and from each directory
    above it as ".", as find prints them."""
    if not REGEX_CANDIDATES:
        paths = []
        for place in protected_places():
            paths.append(place[0])
            try:
                names = sorted(os.listdir(place[0]))[:20] if os.path.isdir(place[0]) else []
            except OSError:
                names = []
            paths.extend(place[0] + "/" + name for name in names)
        out = set()
        for path in paths:
            out.add(path)
            at = path.find("/", 1)
            while at > 0:
                out.add("." + path[at:])
                at = path.find("/", at + 1)
        REGEX_CANDIDATES.extend(sorted(out))
    return REGEX_CANDIDATES


def regex_may_name(pattern, kind, icase):
    """True when find's -regex `pattern` may match a protected place under a starting point only
    known when it runs; one that cannot be read may."""
    matcher = find_regex(pattern, kind, icase)
    if matcher is None:
        return True
    return any(matcher.fullmatch(candidate) for candidate in regex_candidates())


def find(argv, judgement, depth):
    """find's own words, the trees it searches (its starting points, else its working
    directory), the names it looks for under each starting point only known when it runs, and
    the command of each -exec, -execdir, -ok and -okdir, whose {} is a file name only known when
    it runs."""
    n = len(argv)
    i = 1
    while i < n and (argv[i] in ("-H", "-L", "-P") or argv[i].startswith("-O") or argv[i] == "-D"):
        i += 2 if argv[i] == "-D" else 1
    roots = []
    while i < n and not (argv[i].startswith("-") or argv[i] in ("(", "!", ",")):
        roots.append(argv[i])
        i += 1
    if not roots:
        roots = ["."]
        note(judgement, ".", False)
    for root in roots:
        judgement.roots.append((root, judgement.cwds))
    # Under a starting point that may be any directory, a name it looks for is a path there.
    unknown = [root for root in roots if UNKNOWN in root or any(UNKNOWN in cwd for cwd in judgement.cwds)]
    kind = "emacs"
    for k in range(i, n - 1):
        if argv[k] == "-regextype":
            kind = argv[k + 1]
        if unknown and argv[k] in FIND_NAMES:
            pattern = argv[k + 1].lower() if argv[k].startswith("-i") else argv[k + 1]
            for root in unknown:
                note(judgement, root.rstrip("/") + "/" + pattern, True)
        if unknown and argv[k] in FIND_REGEXES and regex_may_name(argv[k + 1], kind, argv[k] == "-iregex"):
            judgement.named.extend(root + " " + argv[k] + " " + argv[k + 1] for root in unknown)
    i = 1
    while i < n:
        if argv[i] not in FIND_ACTIONS:
            judgement.config.append(argv[i])
            i += 1
            continue
        k = i + 1
        while k < n and argv[k] != ";" and not (argv[k] == "+" and argv[k - 1] == "{}"):
            k += 1
        if depth + 1 > MAX_DEPTH:
            raise Unjudgeable("nesting too deep")
        inner = [word.replace("{}", UNKNOWN) for word in argv[i + 1:k]]
        for word, given in zip(inner, argv[i + 1:k]):
            if word != given:
                note(judgement, word, SHELL_GLOB.search(word) is not None)
        unwrap(inner, None, (), judgement, depth + 1)
        i = k + 1
