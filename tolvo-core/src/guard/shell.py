# ---- reading a Bash command as the shell will: quotes taken off, line continuations joined,
# ---- every command found wherever one may start, the text of shells run by shells read in
# ---- turn. Nothing here recurses without a bound, and every pattern reads its text once.

MAX_DEPTH = 32             # substitutions, subshells and shells inside each other
MAX_TOKENS = 100000        # words and operators of one call, nested shells included
MAX_WORDS = 20000          # words of the commands of one call, nested shells included
MAX_READ = 8 * 1024 * 1024  # characters read as shell code, nested shells included
MAX_FORMS = 64             # readings of one command's words, and of a pattern
MAX_READINGS = 4096        # readings of one word (brace lists, several values), values of a variable
MAX_CWDS = 64              # directories a call may be working in at one point
MAX_PATHS = 50000          # different words of one call taken as paths
# A part of a word that is only known when the command runs: the output of a command, a
# variable of unknown value. Nothing the shell reads holds it (a command cannot hold NUL).
UNKNOWN = "\0"
# A directory only known when it runs that may lie above the one it was taken from: what
# dirname prints. It follows UNKNOWN, so no text a command holds can spell it.
UP = UNKNOWN + "\x01"

PLAIN = re.compile(r"[^ \t\n;&|()<>'\"\\$`]+")
BLANKS = re.compile(r"(?:[ \t]|\\\n)+")
OPERATOR = re.compile(r"&&|\|\||;;&|;;|;&|\|&|&>>|&>|>>|>\||>&|<<<|<<-|<<|<&|<>|[;&|()<>\n]")
IO_NUMBER = re.compile(r"(?:[0-9]+|\{[A-Za-z_][A-Za-z0-9_]*\})(?=[<>])")
DQ_PLAIN = re.compile(r"[^\"\\$`]+")
HEREDOC_PLAIN = re.compile(r"[^\\$`]+")
BQ_PLAIN = re.compile(r"[^`\\]+")
BRACE_PLAIN = re.compile(r"[^{}'\"\\$`]+")
ARITH_PLAIN = re.compile(r"[^()'\"\\$`]+")
NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# A variable's name after $, which a line continuation may split: $G\<newline>IT is $GIT.
SPLIT_NAME = re.compile(r"[A-Za-z_](?:[A-Za-z0-9_]|\\\n)*")
# $1, $*, $#, $?, $$, $!, $- and $ followed by an at sign (written \x40: the script's text holds
# no at sign but in the markers tolvo fills).
SPECIAL_PARAMETERS = "0123456789*#?$!-\x40"
BRACED_NAME = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\}")
# ${NAME:-word} and the other forms whose value is the variable's or a word's (-, =, +, ?, each
# with or without the colon), and ${NAME#pattern}, ##, % and %%, which cut the value.
PARAMETER_OPERATOR = re.compile(r"([A-Za-z_][A-Za-z0-9_]*|[0-9]+|[*?$!\x40-])(:?[-=+?]|##?|%%?)")
BRACE_WORD = re.compile(r"[^}'\"\\$`]+")
BRACE_WORD_QUOTED = re.compile(r"[^}\"\\$`]+")
ASSIGNMENT = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)(?:\[[^\]]*\])?\+?=")
ESCAPE_TEXT = r"\\(?:x[0-9A-Fa-f]{1,2}|u[0-9A-Fa-f]{1,4}|U[0-9A-Fa-f]{1,8}|[0-7]{1,3}|c.|.)"
ESCAPE = re.compile(ESCAPE_TEXT, re.S)
ANSI_C = re.compile(r"[^'\\]+|" + ESCAPE_TEXT, re.S)
IFS = re.compile(r"[ \t\n]+")
SHELL_GLOB = re.compile(r"[*?\[]")
C_ESCAPES = {"a": "\a", "b": "\b", "e": "\x1b", "E": "\x1b", "f": "\f", "n": "\n", "r": "\r",
             "t": "\t", "v": "\v", "\\": "\\", "'": "'", "\"": "\"", "?": "?"}
SKIPPED_WORDS = frozenset(("if", "then", "else", "elif", "fi", "do", "done", "while", "until",
                           "{", "}", "!"))
SEPARATORS = frozenset((";", "&", "\n", "&&", "||", "|", "|&", ";;", ";&", ";;&"))
REDIRECTIONS = frozenset(("<", ">", ">>", ">|", "<>", "&>", "&>>", ">&", "<&", "<<", "<<-", "<<<"))
WRITES = frozenset((">", ">>", ">|", "<>", "&>", "&>>", ">&"))
CONDITION_OPERATORS = frozenset(("&&", "||", "(", ")", "<", ">", "\n"))
START, ARGS, REDIRECT, FOR_NAME, FOR_IN, FOR_WORDS, CASE_WORD, CASE_IN, PATTERN, FUNCTION, \
    CONDITION, FUNCTION_PARENS, ARRAY, COPROC, COPROC_NAME, TIME = range(16)


class Scope(object):
    """Where a subshell, a command substitution or another shell's code begins and ends:
    directories changed and variables set inside do not last past it."""
    __slots__ = ("opens",)

    def __init__(self, opens):
        self.opens = opens


OPEN = Scope(True)
CLOSE = Scope(False)


class Capture(object):
    """What a substitution whose program prints a path the guard can work out prints: pwd
    (the directories the call may be working in), dirname, basename, realpath, readlink -f,
    mktemp and git rev-parse --show-toplevel (and its kin), after nothing but changes of
    directory. Its values are filled in when its program is followed (see `captured`)."""
    __slots__ = ("kind", "values")

    def __init__(self, kind):
        self.kind = kind
        self.values = [UNKNOWN]


class Word(object):
    """One word as written, in parts: ("u", text) unquoted, ("q", text) quoted or escaped,
    ("v", name, quoted) a variable, ("x", quoted, value) a part only known when it runs (value:
    the name a lookup such as $(which git) gives, a Capture for what a program such as pwd or
    dirname prints, else None), ("p", name, operator, parts, quoted) a ${NAME:-word} and its
    kin, ("c", name, operator, parts, quoted) a ${NAME%pattern} and its kin, ("s", text)
    unquoted text inside one of those."""
    __slots__ = ("parts", "text", "start", "end")

    def __init__(self, parts, text, start, end):
        self.parts = parts
        self.text = text
        self.start = start
        self.end = end

    def plain(self):
        """The word when it is unquoted literal text (a keyword only counts unquoted)."""
        parts = self.parts
        if len(parts) == 1 and parts[0][0] == "u":
            return parts[0][1]
        if parts and all(part[0] == "u" for part in parts):
            return "".join(part[1] for part in parts)
        return None

    def source(self):
        return self.text[self.start:self.end]


class Command(object):
    """A simple command: its words, leading assignments, redirections with their targets, the
    bodies of its here-documents, and the command whose output it reads through a pipe. A
    `for` list is a command too: `loop` holds the variable's name and `words` its values."""
    __slots__ = ("words", "assigns", "redirs", "heredocs", "loop", "pipe_from", "capture")

    def __init__(self):
        self.words = []
        self.assigns = []
        self.redirs = []
        self.heredocs = []
        self.loop = None
        self.pipe_from = None
        self.capture = None  # the Capture of the substitution whose pwd this is

    def empty(self):
        return not (self.words or self.assigns or self.redirs or self.loop is not None)


class Budget(object):
    __slots__ = ("read", "tokens", "words")

    def __init__(self):
        self.read = 0
        self.tokens = 0
        self.words = 0


def c_escape(piece):
    """The character an escape such as \\n, \\x41, \\101 or \\u00e9 stands for; others stay."""
    kind = piece[1:2]
    if kind in C_ESCAPES:
        return C_ESCAPES[kind]
    if kind in ("x", "u", "U"):
        if len(piece) == 2:
            return piece
        value = int(piece[2:], 16)
    elif kind and kind in "01234567":
        value = int(piece[1:], 8) & 0xFF
    elif kind == "c" and len(piece) == 3:
        value = ord(piece[2]) & 0x1F
    else:
        return piece
    # The shell ends a string at NUL; an escape cannot forge the mark of an unknown part.
    return chr(value) if 0 < value <= 0x10FFFF else ""


def c_escapes(text):
    return ESCAPE.sub(lambda m: c_escape(m.group()), text)


class Reader(object):
    """Reads shell code into commands and scope marks, appended to `out` in the order the
    shell runs them (a command substitution before the command that holds it)."""

    def __init__(self, text, depth, out, budget):
        if depth > MAX_DEPTH:
            raise Unjudgeable("nesting too deep")
        budget.read += len(text)
        if budget.read > MAX_READ:
            raise Unjudgeable("more shell code than the guard reads")
        self.text = text
        self.n = len(text)
        self.pos = 0
        self.depth = depth
        self.out = out
        self.budget = budget
        self.pending = []
        self.substitutions = 0  # $( ... ) being read, where `EOF)` also ends a here-document
        self.not_arithmetic = set()

    def deeper(self):
        self.depth += 1
        if self.depth > MAX_DEPTH:
            raise Unjudgeable("nesting too deep")

    def token(self):
        """The next Word or operator text, None at the end. Blanks, comments and line
        continuations are passed over; a newline reads the here-documents waiting for it."""
        budget = self.budget
        budget.tokens += 1
        if budget.tokens > MAX_TOKENS:
            raise Unjudgeable("more words than the guard reads")
        text = self.text
        while True:
            m = BLANKS.match(text, self.pos)
            if m:
                self.pos = m.end()
            if self.pos >= self.n:
                return None
            if text[self.pos] != "#":
                break
            end = text.find("\n", self.pos)
            self.pos = self.n if end < 0 else end
        c = text[self.pos]
        if (c == "<" or c == ">") and text.startswith("(", self.pos + 1):
            # <(...) and >(...): a command whose output or input stands in for a file name.
            start = self.pos
            self.pos += 2
            parts = []
            self.substitution(parts, False, False)
            return self.word(parts, start)
        m = IO_NUMBER.match(text, self.pos)
        if m:
            self.pos = m.end()
        m = OPERATOR.match(text, self.pos)
        if m:
            self.pos = m.end()
            op = m.group()
            if op == "\n" and self.pending:
                self.here_documents()
            return op
        return self.word([], self.pos)

    def single_quoted(self):
        """The text of the single-quoted span at the reader's position, which moves past it."""
        end = self.text.find("'", self.pos + 1)
        if end < 0:
            raise Unjudgeable("an unbalanced quote")
        quoted = self.text[self.pos + 1:end]
        self.pos = end + 1
        return quoted

    def word(self, parts, start):
        budget = self.budget
        budget.words += 1
        if budget.words > MAX_WORDS:
            raise Unjudgeable("more words than the guard reads")
        text = self.text
        n = self.n
        while self.pos < n:
            m = PLAIN.match(text, self.pos)
            if m:
                parts.append(("u", m.group()))
                self.pos = m.end()
                continue
            c = text[self.pos]
            if c == "'":
                parts.append(("q", self.single_quoted()))
            elif c == "\"":
                # An empty pair of quotes is still a word: ("q", "") keeps it.
                parts.append(("q", ""))
                self.pos += 1
                self.double_quoted(parts, True)
            elif c == "\\":
                following = text[self.pos + 1:self.pos + 2]
                if following != "\n":
                    parts.append(("q", following) if following else ("u", "\\"))
                self.pos += 2
            elif c == "$":
                self.dollar(parts, False)
            elif c == "`":
                self.backquote(parts, False)
            else:
                break
        return Word(parts, text, start, min(self.pos, n))

    def double_quoted(self, parts, closing):
        """The inside of double quotes up to the closing one, or, when not `closing`, a
        here-document body up to its end (where a double quote is plain text)."""
        text = self.text
        n = self.n
        plain = DQ_PLAIN if closing else HEREDOC_PLAIN
        escapable = "\"\\$`" if closing else "\\$`"
        while True:
            m = plain.match(text, self.pos)
            if m:
                parts.append(("q", m.group()))
                self.pos = m.end()
            if self.pos >= n:
                if closing:
                    raise Unjudgeable("an unbalanced quote")
                return
            c = text[self.pos]
            if c == "\"":
                self.pos += 1
                return
            if c == "\\":
                following = text[self.pos + 1:self.pos + 2]
                if following == "\n":
                    self.pos += 2
                elif following and following in escapable:
                    parts.append(("q", following))
                    self.pos += 2
                else:
                    parts.append(("q", "\\"))
                    self.pos += 1
            elif c == "$":
                self.dollar(parts, True)
            else:
                self.backquote(parts, True)

    def dollar(self, parts, quoted):
        text = self.text
        at = self.pos + 1
        while text.startswith("\\\n", at):
            at += 2
        c = text[at:at + 1]
        if c == "(":
            if text.startswith("(", at + 1) and self.arithmetic(at + 2):
                parts.append(("x", quoted, None))
                return
            self.pos = at + 1
            self.substitution(parts, quoted, True)
        elif c == "{":
            self.pos = at + 1
            self.parameter(parts, quoted)
        elif c == "'" and not quoted:
            self.pos = at + 1
            parts.append(("q", self.ansi_c()))
        elif c == "\"" and not quoted:
            parts.append(("q", ""))
            self.pos = at + 1
            self.double_quoted(parts, True)
        else:
            m = SPLIT_NAME.match(text, at)
            if m:
                parts.append(("v", m.group().replace("\\\n", ""), quoted))
                self.pos = m.end()
            elif c and c in SPECIAL_PARAMETERS:
                parts.append(("x", quoted, None))
                self.pos = at + 1
            else:
                parts.append(("q" if quoted else "u", "$"))
                self.pos = at

    def substitution(self, parts, quoted, printed):
        """$( ... ) from just inside the parenthesis: its commands are read like any others.
        `printed`: the word gets what they print (not so for <( ... ), a file name)."""
        first = len(self.out)
        self.deeper()
        self.substitutions += 1
        self.out.append(OPEN)
        self.commands(True)
        self.out.append(CLOSE)
        self.substitutions -= 1
        self.depth -= 1
        parts.append(("x", quoted, program_lookup(self.out, first) if printed else None))

    def arithmetic(self, start):
        """((...)) from `start`, just inside both parentheses. True, with the position past
        the closing pair, when it is arithmetic; False, with nothing read, when the
        parentheses close apart and so open two subshells."""
        if start in self.not_arithmetic:
            return False
        text = self.text
        n = self.n
        saved = self.pos
        mark = len(self.out)
        self.pos = start
        self.deeper()
        level = 0
        found = False
        scratch = []
        while True:
            m = ARITH_PLAIN.match(text, self.pos)
            if m:
                self.pos = m.end()
            if self.pos >= n:
                break
            c = text[self.pos]
            if c == "(":
                level += 1
                self.pos += 1
            elif c == ")":
                if level:
                    level -= 1
                    self.pos += 1
                    continue
                found = text.startswith(")", self.pos + 1)
                self.pos += 2
                break
            elif c == "'":
                end = text.find("'", self.pos + 1)
                if end < 0:
                    break
                self.pos = end + 1
            elif c == "\\":
                self.pos += 2
            else:
                self.inner(c, scratch)
        self.depth -= 1
        if not found:
            self.not_arithmetic.add(start)
            self.pos = saved
            del self.out[mark:]
        return found

    def parameter(self, parts, quoted):
        """${ ... } from just inside the brace. A bare ${NAME} is that variable; ${NAME:-word}
        and its kin are the variable's value or the word's, ${NAME%pattern} and its kin the value
        cut; any other form is only known when it runs, but the commands inside it are read."""
        text = self.text
        n = self.n
        m = BRACED_NAME.match(text, self.pos)
        if m:
            parts.append(("v", m.group(1), quoted))
            self.pos = m.end()
            return
        m = PARAMETER_OPERATOR.match(text, self.pos)
        if m:
            self.pos = m.end()
            self.deeper()
            word = []
            self.brace_word(word, quoted)
            self.depth -= 1
            parts.append(("p" if m.group(2)[-1] in "-=+?" else "c", m.group(1), m.group(2), word, quoted))
            return
        self.deeper()
        level = 0
        scratch = []
        while True:
            m = BRACE_PLAIN.match(text, self.pos)
            if m:
                self.pos = m.end()
            if self.pos >= n:
                raise Unjudgeable("an unbalanced brace")
            c = text[self.pos]
            if c == "}":
                self.pos += 1
                if not level:
                    break
                level -= 1
            elif c == "{":
                level += 1
                self.pos += 1
            elif c == "\\":
                self.pos += 2
            elif c == "'":
                if quoted:
                    self.pos += 1
                    continue
                self.single_quoted()
            else:
                self.inner(c, scratch)
        self.depth -= 1
        parts.append(("x", quoted, None))

    def brace_word(self, parts, quoted):
        """The word of ${NAME:-word} and its kin, in parts as a word's, up to the first brace
        that closes it (a brace inside is text, as bash reads it). Its plain text ("s") is, out
        of double quotes, split into fields and globbed as the value of an unquoted variable
        is, and in a pattern a glob even in double quotes; in double quotes a single quote is
        plain text."""
        text = self.text
        n = self.n
        plain = BRACE_WORD_QUOTED if quoted else BRACE_WORD
        while True:
            m = plain.match(text, self.pos)
            if m:
                parts.append(("s", m.group()))
                self.pos = m.end()
            if self.pos >= n:
                raise Unjudgeable("an unbalanced brace")
            c = text[self.pos]
            if c == "}":
                self.pos += 1
                return
            if c == "'":
                parts.append(("q", self.single_quoted()))
            elif c == "\"":
                parts.append(("q", ""))
                self.pos += 1
                self.double_quoted(parts, True)
            elif c == "\\":
                following = text[self.pos + 1:self.pos + 2]
                if following != "\n":
                    escaped = not quoted or (following and following in "\"\\$`}")
                    parts.append(("q", following if escaped else "\\" + following))
                self.pos += 2
            elif c == "$":
                self.dollar(parts, quoted)
            else:
                self.backquote(parts, quoted)

    def inner(self, c, scratch):
        """A double-quoted span, an expansion or a backquoted command inside arithmetic or a
        ${ ... }, read for the commands in it."""
        if c == "\"":
            self.pos += 1
            self.double_quoted(scratch, True)
        elif c == "$":
            self.dollar(scratch, True)
        else:
            self.backquote(scratch, True)

    def backquote(self, parts, quoted):
        """`...`: the text up to the closing backquote, with the backslashes that only served
        the backquotes taken off, read as code of its own."""
        text = self.text
        n = self.n
        self.pos += 1
        pieces = []
        while True:
            m = BQ_PLAIN.match(text, self.pos)
            if m:
                pieces.append(m.group())
                self.pos = m.end()
            if self.pos >= n:
                raise Unjudgeable("an unbalanced backquote")
            if text[self.pos] == "`":
                self.pos += 1
                break
            following = text[self.pos + 1:self.pos + 2]
            if following in ("$", "`", "\\") or (quoted and following == "\""):
                pieces.append(following)
            elif following != "\n":
                pieces.append("\\" + following)
            self.pos += 2
        first = len(self.out)
        self.out.append(OPEN)
        Reader("".join(pieces), self.depth + 1, self.out, self.budget).commands(False)
        self.out.append(CLOSE)
        parts.append(("x", quoted, program_lookup(self.out, first)))

    def ansi_c(self):
        """$'...' from just inside the quote: the text with its escapes decoded."""
        text = self.text
        out = []
        while True:
            if self.pos >= self.n:
                raise Unjudgeable("an unbalanced quote")
            if text[self.pos] == "'":
                self.pos += 1
                return "".join(out)
            m = ANSI_C.match(text, self.pos)
            if not m:
                raise Unjudgeable("an unbalanced quote")
            self.pos = m.end()
            piece = m.group()
            out.append(c_escape(piece) if piece[0] == "\\" else piece)

    def here_documents(self):
        """The bodies of the here-documents opened on the line just ended, in order."""
        text = self.text
        for word, strip, command in self.pending:
            delimiter, quoted = here_delimiter(word)
            ending = r"(?:$|(?=\)))" if self.substitutions else r"$"
            pattern = re.compile((r"^\t*" if strip else r"^") + re.escape(delimiter) + ending, re.M)
            m = pattern.search(text, self.pos)
            end = m.start() if m else self.n
            body = text[self.pos:end]
            if not m:
                self.pos = self.n
            elif text.startswith(")", m.end()):
                self.pos = m.end()
            else:
                self.pos = min(m.end() + 1, self.n)
            if quoted:
                command.heredocs.append(body)
                continue
            parts = []
            Reader(body, self.depth + 1, self.out, self.budget).double_quoted(parts, False)
            command.heredocs.append(Word(parts, body, 0, len(body)))
        self.pending = []

    def finish(self, command):
        if command is None or command.empty():
            return None
        self.out.append(command)
        return command

    def commands(self, closing):
        """Reads commands to the end of the text or, when `closing`, to the parenthesis that
        closes a command substitution."""
        state = START
        after = START
        command = Command()
        loop = None
        redirection = None
        open_marks = []  # "(" for a subshell, "case" for a case statement
        array = False    # the last word was NAME= and may open an array: NAME=(a b)
        name = None      # the word after coproc, a name or the program
        while True:
            tok = self.token()
            if state == COPROC_NAME:
                # coproc NAME { ...; } names the coprocess; coproc cmd args runs cmd.
                if tok.__class__ is Word and tok.plain() != "{" or tok.__class__ is not Word and tok != "(":
                    command.words.append(name)
                    state = ARGS
                else:
                    state = START
            if state == TIME:
                # time [-p] times the pipeline that follows, whatever it starts with.
                if tok.__class__ is Word and tok.plain() in ("-p", "--"):
                    continue
                state = START
            opens_array = array and tok == "("
            array = False
            if tok is None:
                if state == REDIRECT:
                    raise Unjudgeable("a redirection without its target")
                self.finish(command)
                self.finish(loop)
                if closing or open_marks:
                    raise Unjudgeable("an unbalanced parenthesis")
                return
            if tok.__class__ is Word:
                plain = tok.plain()
                if state == REDIRECT:
                    command.redirs.append((redirection, tok))
                    if redirection == "<<" or redirection == "<<-":
                        self.pending.append((tok, redirection == "<<-", command))
                    state = after
                elif state == START:
                    if plain in SKIPPED_WORDS:
                        continue
                    if plain == "for" or plain == "select":
                        state = FOR_NAME
                    elif plain == "case":
                        state = CASE_WORD
                    elif plain == "function":
                        state = FUNCTION
                    elif plain == "coproc":
                        state = COPROC
                    elif plain == "time":
                        state = TIME
                    elif plain == "esac" and open_marks and open_marks[-1] == "case":
                        open_marks.pop()
                    elif is_assignment(tok):
                        command.assigns.append(tok)
                        array = len(tok.parts) == 1 and tok.parts[0][1].endswith("=")
                    else:
                        command.words.append(tok)
                        state = CONDITION if plain == "[[" else ARGS
                elif state == ARGS:
                    command.words.append(tok)
                elif state == CONDITION:
                    command.words.append(tok)
                    if plain == "]]":
                        state = ARGS
                elif state == FOR_NAME:
                    loop = Command()
                    loop.loop = plain or ""
                    state = FOR_IN
                elif state == FOR_IN:
                    if plain == "in":
                        state = FOR_WORDS
                    else:
                        self.finish(loop)
                        loop = None
                        state = START
                elif state == FOR_WORDS:
                    loop.words.append(tok)
                elif state == CASE_WORD:
                    subject = Command()
                    subject.loop = ""
                    subject.words.append(tok)
                    self.finish(subject)
                    state = CASE_IN
                elif state == CASE_IN:
                    if plain != "in":
                        raise Unjudgeable("a case without its in")
                    open_marks.append("case")
                    state = PATTERN
                elif state == PATTERN:
                    if plain == "esac":
                        open_marks.pop()
                        state = START
                elif state == FUNCTION:
                    state = START
                elif state == ARRAY:
                    loop.words.append(tok)
                elif state == COPROC:
                    name = tok
                    state = COPROC_NAME
                continue
            op = tok
            if state == REDIRECT:
                raise Unjudgeable("a redirection without its target")
            if opens_array:
                loop = Command()
                loop.loop = ""
                state = ARRAY
                continue
            if state == ARRAY:
                if op == ")":
                    self.finish(loop)
                    loop = None
                    state = START
                elif op != "\n":
                    raise Unjudgeable("%s out of place" % op)
                continue
            if state == COPROC:
                state = START
            if state == CONDITION and op in CONDITION_OPERATORS:
                continue
            if state == PATTERN:
                if op == ")":
                    state = START
                continue
            if op in REDIRECTIONS:
                redirection = op
                after = state if state == ARGS else START
                state = REDIRECT
                continue
            if op in SEPARATORS:
                if state == FOR_IN or state == FOR_WORDS:
                    self.finish(loop)
                    loop = None
                done = self.finish(command)
                command = Command()
                if op == "|" or op == "|&":
                    command.pipe_from = done
                if op in (";;", ";&", ";;&") and open_marks and open_marks[-1] == "case":
                    state = PATTERN
                else:
                    state = START
                continue
            if op == "(":
                if (state == START or state == FOR_NAME) and not command.words:
                    if self.text.startswith("(", self.pos) and self.arithmetic(self.pos + 1):
                        state = ARGS if state == START else START
                        continue
                    if state == START:
                        if len(open_marks) >= MAX_DEPTH:
                            raise Unjudgeable("nesting too deep")
                        open_marks.append("(")
                        self.out.append(OPEN)
                        continue
                if state == ARGS and len(command.words) == 1 and not command.assigns:
                    state = FUNCTION_PARENS
                    continue
                raise Unjudgeable("a parenthesis out of place")
            if op == ")":
                if state == FUNCTION_PARENS:
                    command = Command()
                    state = START
                    continue
                self.finish(command)
                command = Command()
                if open_marks and open_marks[-1] == "(":
                    open_marks.pop()
                    self.out.append(CLOSE)
                    state = START
                    continue
                if closing and not open_marks:
                    return
                raise Unjudgeable("an unbalanced parenthesis")
            raise Unjudgeable("%s out of place" % op)


def is_assignment(word):
    parts = word.parts
    return bool(parts) and parts[0][0] == "u" and ASSIGNMENT.match(parts[0][1]) is not None


def split_assignment(word):
    """(name, value word) of an assignment word such as NAME=value or NAME+=value."""
    first = word.parts[0][1]
    m = ASSIGNMENT.match(first)
    rest = first[m.end():]
    parts = ([("u", rest)] if rest else []) + list(word.parts[1:])
    return m.group(1), Word(parts, word.text, word.start, word.end)


def here_delimiter(word):
    """The line that ends a here-document, and whether any of it was quoted (then the body is
    taken as it is written)."""
    quoted = False
    out = []
    for part in word.parts:
        if part[0] == "q":
            quoted = True
            out.append(part[1])
        elif part[0] == "u":
            out.append(part[1])
        else:
            return re.sub(r"['\"\\]", "", word.source()), True
    return "".join(out), quoted


def literal(word):
    """The text of a word without expansions, quoted or not; None when it holds one."""
    parts = word.parts
    if all(part[0] == "u" or part[0] == "q" for part in parts):
        return "".join(part[1] for part in parts)
    return None


def program_lookup(out, first):
    """What a substitution prints, as far as it can be told before the command runs: the
    program it names when it only looks one up ($(which git), $(command -v git), $(type -P
    git)); a Capture for a program whose output the guard works out (see Capture), after
    nothing but changes of directory. None for anything else."""
    # Only its own commands (out[first] opens its scope): a substitution or subshell inside it
    # prints into another word.
    found = []
    level = -1
    for item in out[first:]:
        if item.__class__ is Command:
            if not level:
                found.append(item)
        else:
            level += 1 if item.opens else -1
    if not found or any(command.assigns or command.loop is not None for command in found):
        return None
    names = []
    for command in found:
        name = literal(command.words[0]) if command.words else None
        names.append(None if name is None else name[name.rfind("/") + 1:])
    if names[-1] in CAPTURED and all(name in ("cd", "pushd") for name in names[:-1]):
        found[-1].capture = Capture(names[-1])
        return found[-1].capture
    if len(found) != 1:
        return None
    words = [word.plain() for word in found[0].words]
    if None in words:
        return None
    if len(words) == 2 and words[0] == "which":
        return words[1]
    if len(words) == 3 and (words[0], words[1]) in (("command", "-v"), ("type", "-P"), ("type", "-p")):
        return words[2]
    return None


# Programs whose output a substitution gives the word, worked out from their words.
CAPTURED = frozenset(("pwd", "dirname", "basename", "realpath", "readlink", "mktemp", "git"))


# ---- the words a command becomes: brace lists expanded, ~ and variables filled in where
# ---- their value can be told, unquoted values split into fields.


# Variables the shell itself sets as it runs, whose values in the guard's own environment say
# nothing of what the call's shell holds: they are only known when it runs, unless the call
# sets them (cd sets OLDPWD, every command sets $_).
SHELL_SET = frozenset(("OLDPWD", "_", "REPLY", "RANDOM", "SRANDOM", "LINENO", "SECONDS", "EPOCHSECONDS",
                       "EPOCHREALTIME", "BASHPID", "PPID", "SHLVL", "DIRSTACK", "PIPESTATUS", "OPTARG",
                       "OPTIND", "BASH_COMMAND", "BASH_SOURCE", "BASH_ARGV", "BASH_ARGC", "BASH_REMATCH",
                       "BASH_LINENO", "FUNCNAME", "MAPFILE", "COPROC"))


def lookup(name, judgement):
    """The values a variable may hold at this point of the call."""
    values = judgement.env.get(name)
    if values is not None:
        return values
    if name == "HOME":
        return [home_dir()]
    if name == "PWD":
        return list(judgement.cwds)
    if name == "TOLVO_HOME":
        return [tolvo_home() or UNKNOWN]
    value = None if name in SHELL_SET else os.environ.get(name)
    return [UNKNOWN] if value is None else [value]


def exported(name, judgement):
    """The values of a variable a program reads from its environment (TAR_OPTIONS, TMPDIR ...):
    the assignment in front of the command, one made earlier in the call, or the guard's own
    environment; None when it is set nowhere."""
    values = judgement.prefix.get(name) or judgement.env.get(name)
    if values is None and name in os.environ:
        values = [os.environ[name]]
    return values


def add_text(fields, text, quoted, split):
    """Appends the text of a literal part to the field being built."""
    field = fields[-1]
    field[0] += text
    if quoted or text:
        field[1] = True
    if split and not quoted and SHELL_GLOB.search(text):
        field[2] = True


def add_value(fields, value, quoted, split):
    """Appends the value of an expansion; unquoted, it is split into fields at blanks."""
    if not split or quoted or UNKNOWN in value:
        add_text(fields, value, True, False)
        return
    pieces = IFS.split(value)
    glob = SHELL_GLOB.search(value) is not None
    field = fields[-1]
    field[0] += pieces[0]
    field[1] = field[1] or bool(pieces[0])
    field[2] = field[2] or glob
    for piece in pieces[1:]:
        fields.append([piece, bool(piece), glob])


def with_values(readings, values, quoted, split):
    """Each reading followed by each value."""
    if len(values) == 1:
        for fields in readings:
            add_value(fields, values[0], quoted, split)
        return readings
    grown = []
    for fields in readings:
        for value in values:
            copy = [field[:] for field in fields]
            add_value(copy, value, quoted, split)
            grown.append(copy)
    if len(grown) > MAX_READINGS:
        raise Unjudgeable("more readings of a word than the guard judges")
    return grown


def copied(readings):
    return [[field[:] for field in fields] for fields in readings]


def tilde_values(user, judgement):
    """What a leading ~user stands for, or None when it stays as written: ~ and ~/ are read as
    the home by the path rules, unless the call has set HOME; ~+ is the working directory, ~-
    the one before; another user's home cannot be told."""
    if not user:
        return judgement.env.get("HOME")
    if user == "+":
        return list(judgement.cwds)
    if user == "-":
        return lookup("OLDPWD", judgement)
    return [UNKNOWN]


def grow(parts, readings, judgement, split):
    """`readings` (each a list of fields, a field being [text, present, globbed]) with the parts
    of a word appended to each: a word's own, or the word of a ${NAME:-word}."""
    for index, part in enumerate(parts):
        kind = part[0]
        if kind == "u" or kind == "q" or kind == "s":
            text = part[1]
            if index == 0 and kind != "q" and text.startswith("~"):
                user, slash, rest = text[1:].partition("/")
                values = tilde_values(user, judgement)
                if values is not None:
                    readings = with_values(readings, values, True, split)
                    text = slash + rest
            for fields in readings:
                if kind == "s":
                    add_value(fields, text, False, split)
                else:
                    add_text(fields, text, kind == "q", split)
            continue
        if kind == "p":
            readings = later("chosen")(part, readings, judgement, split)
            continue
        if kind == "c":
            values, quoted = later("cut_values")(part, judgement), part[4]
        elif kind == "v":
            values, quoted = lookup(part[1], judgement), part[2]
        elif part[2].__class__ is Capture:
            values, quoted = part[2].values, part[1]
        else:
            values, quoted = [part[2] or UNKNOWN], part[1]
        readings = with_values(readings, values, quoted, split)
    return readings


def expand_parts(parts, judgement, split):
    """The readings of one brace-expanded part list: each a list of (text, globbed) fields."""
    readings = grow(parts, [[["", False, False]]], judgement, split)
    return [[(field[0], field[2]) for field in fields if field[1]] for fields in readings]


def word_forms(word, judgement, split):
    """The readings of `word`: each a list of (text, globbed) fields. A word with more readings
    than the guard judges (brace lists, variables of many values) cannot be judged."""
    parts = word.parts
    if len(parts) == 1:
        kind, text = parts[0][0], parts[0][1]
        if kind == "q":
            return [[(text, False)]]
        if kind == "u" and not text.startswith("~") and not (split and ("{" in text or "}" in text)):
            return [[(text, split and SHELL_GLOB.search(text) is not None)]]
    braces = split and any(part[0] == "u" and "{" in part[1] for part in parts)
    lists = later("brace_expand")(parts) if braces else [parts]
    readings = [[]]
    for part_list in lists:
        expanded = expand_parts(part_list, judgement, split)
        if len(readings) * len(expanded) > MAX_READINGS:
            raise Unjudgeable("more readings of a word than the guard judges")
        readings = [reading + more for reading in readings for more in expanded]
    return readings


def word_texts(word, judgement):
    """The texts a word that is not split (an assignment's value, a here-document) may have."""
    return ["".join(text for text, _ in fields) for fields in word_forms(word, judgement, False)]

# ---- what a call runs: every command with its words as the program will get them, wrappers
# ---- taken off, and the code of shells, eval and find -exec read in turn.

# Programs that start the command that follows their own options: (options that take a value,
# long options that take a value, words before the command).
WRAPPERS = {
    "env": ("uCS", ("--unset", "--chdir", "--split-string"), 0),
    "exec": ("a", (), 0),
    "nohup": ("", (), 0),
    "timeout": ("sk", ("--signal", "--kill-after"), 1),
    "xargs": ("adEILnPs", ("--arg-file", "--delimiter", "--eof", "--max-lines", "--max-args",
                           "--max-procs", "--max-chars", "--process-slot-var"), 0),
    "command": ("", (), 0),
    "nice": ("n", ("--adjustment",), 0),
    "setsid": ("", (), 0),
    "time": ("fo", ("--format", "--output"), 0),
    "builtin": ("", (), 0),
    "stdbuf": ("ioe", ("--input", "--output", "--error"), 0),
    "busybox": ("", (), 0),
    "sudo": ("CDghpRrTtUu", ("--close-from", "--chdir", "--group", "--host", "--prompt", "--chroot",
                             "--role", "--command-timeout", "--type", "--other-user", "--user"), 0),
    "doas": ("Cu", (), 0),
}
WRAPPER_TOKEN = re.compile(r"[0-9]+$|-.|[^-][^=]*=")
SHELLS = frozenset(("sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "posh", "rbash", "lksh"))
STDIN_FILES = frozenset(("/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"))
# Programs that only read the files they are given: .git/config may be handed to them.
READERS = frozenset(("cat", "head", "tail", "less", "more", "grep", "egrep", "fgrep", "rg", "wc",
                     "diff", "cmp", "file", "stat", "ls", "od", "xxd", "hexdump", "strings", "nl",
                     "md5sum", "sha1sum", "sha256sum", "sha512sum", "bat", "batcat", "readlink",
                     "realpath", "test", "["))
DECLARATIONS = frozenset(("export", "declare", "typeset", "local", "readonly"))
PYTHON = re.compile(r"python[0-9.]*$")
GIT_VALUED = frozenset(("-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix",
                        "--config-env", "--attr-source", "--list-cmds"))


class Run(object):
    """One program a call starts: its words and name (None when only known at run time) and,
    for git, its subcommand (None when only known at run time), the words after it and the
    settings given with -c or --config-env."""
    __slots__ = ("argv", "name", "sub", "args", "settings", "chdirs", "trees")

    def __init__(self, argv, name):
        self.argv = argv
        self.name = name
        self.sub = ""
        self.args = argv[1:]
        self.settings = []
        self.chdirs = []
        self.trees = []


class Judgement(object):
    """What one Bash call would run, gathered for the rules."""

    def __init__(self, cwd):
        self.cwds = (cwd,)   # where the call may be working at this point
        self.seen = {cwd: True}  # every directory it may have worked in, in order
        self.env = {}        # variables set by the call: name -> values it may hold
        self.runs = []       # every program started, wrappers and what they start alike
        self.data = []       # every word as the program gets it, for the rules on text
        self.config = []     # what may be written to: all but what a reader program is handed
        self.paths = {}      # (word, directories) -> times noted * 2 + whether the shell globs it
        self.roots = []      # (word, directories) of trees a program takes whole
        self.built = []      # code only put together when it runs
        self.named = []      # what a search under a directory only known when it runs may name
        self.prefix = {}     # the assignments in front of the command being followed
        self.worktree = False  # whether the call names a work tree (core.worktree ...)
        self.budget = Budget()


def show(text):
    text = " ".join(text.replace(UP, "…").replace(UNKNOWN, "…").split())
    return text if len(text) <= 80 else text[:79] + "…"


def read_code(text, judgement, depth):
    """Reads `text` as shell code and notes every command in it."""
    out = []
    Reader(text, depth, out, judgement.budget).commands(False)
    scopes = []
    for item in out:
        if item.__class__ is Command:
            prepare(item, judgement, depth)
        elif item.opens:
            scopes.append((judgement.cwds, judgement.env))
            judgement.env = dict(judgement.env)
        elif scopes:
            judgement.cwds, judgement.env = scopes.pop()


def read_nested(code, judgement, depth, scoped):
    """Reads code a command hands to a shell (sh -c, eval ...). Code only put together when it
    runs cannot be read: it is noted to be refused."""
    if UNKNOWN in code:
        judgement.built.append(code)
        return
    if not scoped:
        read_code(code, judgement, depth)
        return
    saved = judgement.cwds, judgement.env, judgement.prefix
    # The shell starts with the environment the command was given (HOME=... sh -c '...').
    judgement.env = dict(saved[1])
    judgement.env.update(saved[2])
    judgement.prefix = {}
    read_code(code, judgement, depth)
    judgement.cwds, judgement.env, judgement.prefix = saved


def note(judgement, text, glob):
    judgement.data.append(text)
    key = (text, judgement.cwds)
    judgement.paths[key] = (judgement.paths.get(key, 0) + 2) | glob


def assign(judgement, name, values):
    """Notes that `name` may now hold `values`. A variable already set, or one the shell starts
    with a value the guard knows, may still hold what it held."""
    old = judgement.env.get(name)
    if old is None and name in ("HOME", "PWD", "TOLVO_HOME"):
        old = lookup(name, judgement)
    merged = list(values) if old is None else old + [value for value in values if value not in old]
    if len(merged) > MAX_READINGS:
        raise Unjudgeable("a variable of more values than the guard follows")
    judgement.env[name] = merged


def prepare(command, judgement, depth):
    if command.loop is not None:
        values = []
        for word in command.words:
            for fields in word_forms(word, judgement, True):
                for text, glob in fields:
                    note(judgement, text, glob)
                    values.append(text)
        if command.loop:
            assign(judgement, command.loop, values or [UNKNOWN])
        return
    prefix = {}
    for word in command.assigns:
        name, value = split_assignment(word)
        texts = word_texts(value, judgement)
        for text in texts:
            note(judgement, name + "=" + text, False)
            judgement.config.append(text)
        if command.words:
            prefix[name] = texts
        else:
            assign(judgement, name, texts)
    for op, word in command.redirs:
        for fields in word_forms(word, judgement, op != "<<<"):
            for text, glob in fields:
                note(judgement, text, glob)
                if op in WRITES:
                    judgement.config.append(text)
    bodies = []
    for body in command.heredocs:
        bodies.extend([body] if body.__class__ is str else word_texts(body, judgement))
    for body in bodies:
        note(judgement, body, False)
    # Each reading of the command starts where the command starts; a cd in any of them may
    # have been the one that ran.
    before = judgement.cwds
    after = []
    capture = command.capture
    if capture is not None and capture.kind in ("dirname", "basename"):
        # What dirname and basename print is judged where it is used: the path they are
        # given is only text to them (dirname ~/.tolvo on the way to the home is no reach).
        argvs = command_argvs(command, judgement, False)
        later("captured")(capture, argvs, judgement)
        if any(UNKNOWN in value for value in capture.values):
            command_argvs(command, judgement, True)
        else:
            for argv in argvs:
                judgement.data.extend(argv)
    else:
        argvs = command_argvs(command, judgement, True)
        if capture is not None:
            later("captured")(capture, argvs, judgement)
    judgement.prefix = prefix
    for argv in argvs:
        judgement.cwds = before
        unwrap(argv, command, bodies, judgement, depth)
        after.extend(judgement.cwds)
    judgement.prefix = {}
    judgement.cwds = bounded(after) if after else before
    if command.words:
        # $_ is the last word of the command before.
        judgement.env["_"] = list(dict.fromkeys(argv[-1] if argv else "" for argv in argvs))


def program_name(word):
    """The name a program is judged by: the last part of a path; None when only known at run
    time. git's own programs (git-push ...) are git."""
    name = word[word.rfind("/") + 1:]
    if UNKNOWN in name:
        return None
    return "git" if name.startswith("git-") else name


def unwrap(argv, command, bodies, judgement, depth):
    """Notes the program `argv` starts and, in turn, the command it starts in its place: a
    wrapper's command, the code of a shell or eval, the command of find -exec."""
    before = judgement.cwds
    entered = False
    while argv:
        run = Run(argv, program_name(argv[0]))
        judgement.runs.append(run)
        name = run.name
        if name is None:
            judgement.config.extend(argv[1:])
            break
        if name == "git":
            read_git(run)
            cwds = judgement.cwds
            if run.chdirs:
                cwds = enter(judgement, run.chdirs, ([run.sub] if run.sub else []) + run.args)
            git_trees(run, judgement, cwds)
        elif name in WRAPPERS:
            inner, own, options, added = skip_wrapper(name, argv, judgement)
            judgement.config.extend(own)
            for word in added:
                note(judgement, word, False)
            if name == "command" and ("v" in options or "V" in options):
                # command -v and -V say what a name is; they run nothing.
                break
            if name == "xargs":
                words = inner
                inner = xargs_command(inner, options)
                for word, given in zip(inner, words):
                    if word != given:
                        note(judgement, word, SHELL_GLOB.search(word) is not None)
            target = options.get("C", options.get("--chdir")) if name == "env" else None
            if target is not None:
                # The command env starts works there; the call goes on where it was.
                judgement.cwds = enter(judgement, [target], inner)
                entered = True
            argv = inner
            continue
        elif name in SHELLS:
            shell(argv, command, bodies, judgement, depth)
            break
        elif name == "eval":
            judgement.env.update(judgement.prefix)
            read_nested(" ".join(argv[1:]), judgement, depth + 1, False)
            break
        elif name == "source" or name == ".":
            if argv[1:2] and argv[1] in STDIN_FILES:
                read_stdin(command, bodies, judgement, depth)
            break
        elif name == "find":
            later("find")(argv, judgement, depth)
            break
        elif name == "cd" or name == "pushd" or name == "popd":
            change_directory(name, argv, judgement)
        elif name in DECLARATIONS:
            for word in argv[1:]:
                m = ASSIGNMENT.match(word)
                if m:
                    assign(judgement, m.group(1), [word[m.end():]])
        elif name == "read" or name == "mapfile" or name == "readarray":
            for word in argv[1:]:
                if NAME.match(word) and NAME.match(word).end() == len(word):
                    assign(judgement, word, [UNKNOWN])
        elif name == "alias":
            for word in argv[1:]:
                if "=" in word:
                    read_nested(word.split("=", 1)[1], judgement, depth + 1, False)
        elif name == "trap":
            operands = [word for word in argv[1:] if not word.startswith("-")]
            if operands:
                read_nested(operands[0], judgement, depth + 1, False)
        elif PYTHON.match(name) and "-m" in argv[1:-1]:
            # python -m twine upload is twine upload.
            argv = argv[argv.index("-m", 1) + 1:]
            continue
        elif name in TREES or name in CHDIRS:
            later("take_trees")(run, judgement)
        elif name == "unzip":
            later("unzip_trees")(argv, judgement)
        if name not in READERS:
            judgement.config.extend(argv[1:])
            judgement.config.extend(bodies)
        break
    if entered:
        judgement.cwds = before


# Programs that change their directory by an option before they take their words, by name:
# (option letters that take a value, long options that take a value). Their option is -C,
# -C<dir> or --directory[=]<dir>; tar's first word may be a run of option letters (tar cCf).
CHDIRS = {
    "tar": ("bCfFgHIKLNTVX", ("--directory", "--file", "--files-from", "--exclude-from", "--exclude",
                              "--blocking-factor", "--record-size", "--format", "--listed-incremental",
                              "--newer", "--after-date", "--newer-mtime", "--owner", "--group", "--mode",
                              "--mtime", "--transform", "--xform", "--use-compress-program", "--to-command",
                              "--label", "--tape-length", "--strip-components", "--suffix", "--index-file")),
    "make": ("CfIoW", ("--directory", "--file", "--makefile", "--include-dir", "--old-file",
                       "--assume-old", "--what-if", "--new-file", "--assume-new", "--eval")),
}
CHDIRS["gmake"] = CHDIRS["make"]
CHDIRS["patch"] = ("BDFVYzdiporg", ("--directory", "--input", "--output", "--strip", "--prefix", "--fuzz",
                                    "--basename-prefix", "--ifdef", "--version-control", "--suffix",
                                    "--reject-file", "--get", "--quoting-style", "--reject-format", "--read-only"))
GREP_OPTIONS = ("efmABCdDX", ("--regexp", "--file", "--max-count", "--after-context", "--before-context",
                              "--context", "--directories", "--devices", "--include", "--exclude",
                              "--exclude-dir", "--exclude-from", "--label", "--binary-files",
                              "--group-separator"))
SEARCH_OPTIONS = ("efgjmMtTABCrdEGpW", ("--regexp", "--file", "--glob", "--iglob", "--type", "--type-not",
                                        "--max-count", "--after-context", "--before-context", "--context",
                                        "--threads", "--replace", "--max-depth", "--depth", "--encoding",
                                        "--type-add", "--ignore-file", "--pager", "--file-search-regex"))
# Programs that take the directories they are given whole, reading, copying, moving, linking,
# archiving, changing or deleting everything inside them, by name: (None when they always do,
# else the option letters and long options that make them; their options that take a value;
# whether the first operand is not a file (a pattern, a mode, an owner); whether, given no
# file, they take their working directory).
RECURSIVE = ("rR", ("--recursive", "--dereference-recursive"))
TREES = {
    "grep": (RECURSIVE, GREP_OPTIONS, True, True),
    "rg": (None, SEARCH_OPTIONS, True, True),
    "ag": (None, SEARCH_OPTIONS, True, True),
    "ack": (None, SEARCH_OPTIONS, True, True),
    "tar": (None, CHDIRS["tar"], False, False),
    "zip": (("rR", ("--recurse-paths", "--recurse-patterns")), ("bnt", ("--temp-path", "--suffixes")), False, False),
    "cp": (("rRa", ("--recursive", "--archive")), ("St", ("--suffix", "--target-directory")), False, False),
    "mv": (None, ("St", ("--suffix", "--target-directory")), False, False),
    "ln": (None, ("St", ("--suffix", "--target-directory")), False, False),
    "rm": (("rR", ("--recursive",)), ("", ()), False, False),
    "chmod": (("R", ("--recursive",)), ("", ("--reference",)), True, False),
    "chown": (("R", ("--recursive",)), ("", ("--reference", "--from")), True, False),
    "diff": (("r", ("--recursive",)), ("xXSCUFIL", ("--exclude", "--exclude-from", "--starting-file",
                                                     "--label", "--ignore-matching-lines")), False, False),
}
for _name in ("egrep", "fgrep", "zgrep"):
    TREES[_name] = TREES["grep"]
for _name in ("ack-grep", "rga"):
    TREES[_name] = TREES["ack"]
TREES["chgrp"] = TREES["chown"]


def long_option(key, longs):
    """The long option of `longs` that `key` names: itself, or the one it is a unique
    abbreviation of, as getopt takes it (--ch for --chdir); else `key` as it is."""
    if key in longs or len(key) <= 2:
        return key
    named = [full for full in longs if full.startswith(key)]
    return named[0] if len(named) == 1 else key


# git's commands that read or write the files of a work tree: the directory git works in (or
# its --work-tree) is taken whole.
GIT_TREE_SUBS = frozenset(("grep", "apply", "am", "clean", "archive", "add", "stash", "checkout", "switch",
                           "restore", "reset", "commit", "diff", "mv", "rm", "merge", "pull", "rebase",
                           "cherry-pick", "revert"))


def git_trees(run, judgement, cwds):
    """The trees a git command takes whole: its work tree (the directory it works in, after
    -C, or the one --work-tree or GIT_WORK_TREE names) when it reads or writes the files
    there; for apply and am also the --directory the patch is written under, and every
    directory with --unsafe-paths; for diff --no-index the directories it compares."""
    if run.sub not in GIT_TREE_SUBS:
        return
    trees = run.trees + (exported("GIT_WORK_TREE", judgement) or [])
    for tree in trees or ["."]:
        judgement.roots.append((tree, cwds))
    args = run.args
    for i, word in enumerate(args):
        if run.sub in ("apply", "am"):
            if word.startswith("--directory="):
                judgement.roots.append((word[len("--directory="):], cwds))
            elif word == "--directory" and i + 1 < len(args):
                judgement.roots.append((args[i + 1], cwds))
            elif word == "--unsafe-paths":
                judgement.roots.append(("/", cwds))
        elif run.sub == "diff" and "--no-index" in args and not word.startswith("-"):
            judgement.roots.append((word, cwds))


def skip_wrapper(name, argv, judgement):
    """(the command a wrapper starts, the wrapper's own words, its options: letter or long name
    -> value, "" for a flag, the words env -S added). env's -S string is split as env splits it
    (see env_split) and its words read in its place: options, assignments and the command
    alike, so a -C anywhere is where that command works. The assignments env makes are put in
    the environment of the command it starts."""
    shorts, longs, operands = WRAPPERS[name]
    options = {}
    added = []
    argv = list(argv)
    i = 1
    n = len(argv)
    while i < n:
        word = argv[i]
        if UNKNOWN in word:
            break
        if word == "--":
            i += 1
            break
        start = i
        split = None
        if word.startswith("--"):
            key, eq, value = word.partition("=")
            key = long_option(key, longs)
            if key in longs and not eq:
                value = argv[i + 1] if i + 1 < n else ""
                i += 1
            options[key] = value
            i += 1
            if key == "--split-string":
                split = value
        elif word.startswith("-") and len(word) > 1:
            for k in range(1, len(word)):
                letter = word[k]
                if letter in shorts:
                    value = word[k + 1:]
                    if not value:
                        value = argv[i + 1] if i + 1 < n else ""
                        i += 1
                    options[letter] = value
                    if letter == "S":
                        split = value
                    break
                options[letter] = ""
            i += 1
        elif name == "env" and (word == "-" or "=" in word[1:]):
            if word != "-":
                key, _, value = word.partition("=")
                judgement.prefix[key] = [value]
            i += 1
            continue
        else:
            break
        if split is not None and name == "env":
            if len(added) > MAX_WORDS:
                raise Unjudgeable("more words than the guard reads")
            words = later("env_split")(split, judgement)
            added.extend(words)
            argv[start:i] = words
            n = len(argv)
            i = start
    i = min(i + operands, n)
    # Numbers, options and assignments after them are passed over too, as the command words
    # they might stand before: `timeout 5 5 ssh` and `command X=1 ssh` are judged as ssh.
    while i < n and WRAPPER_TOKEN.match(argv[i]):
        i += 1
    return argv[i:], argv[1:i], options, added


def xargs_command(inner, options):
    """What xargs runs: its command (echo when none) with the words it reads, which are only
    known when it runs, put in place of the replace string or after the command."""
    inner = inner or ["echo"]
    replace = options.get("I") or options.get("--replace")
    if not replace and ("i" in options or "--replace" in options):
        replace = "{}"
    if replace:
        return [word.replace(replace, UNKNOWN) for word in inner]
    return inner + [UNKNOWN]


def shell(argv, command, bodies, judgement, depth):
    """A shell started by the call: the code of -c is read, and so is what it reads from its
    standard input; a script file it runs cannot be seen."""
    i = 1
    n = len(argv)
    string = stdin = False
    while i < n:
        word = argv[i]
        if UNKNOWN in word:
            judgement.built.append(" ".join(argv))
            return
        if word == "--" or word == "-":
            i += 1
            break
        if word.startswith("--"):
            i += 2 if word in ("--rcfile", "--init-file") else 1
            continue
        if len(word) > 1 and word[0] in "-+":
            letters = word[1:]
            string = string or "c" in letters
            stdin = stdin or "s" in letters
            if "o" in letters or "O" in letters:
                i += 1
            i += 1
            continue
        break
    operands = argv[i:]
    if string:
        if operands:
            read_nested(operands[0], judgement, depth + 1, True)
        return
    if operands and not stdin and operands[0] not in STDIN_FILES:
        return
    read_stdin(command, bodies, judgement, depth)


def read_stdin(command, bodies, judgement, depth):
    """Reads as code what a shell gets on its standard input: a here-document or here-string,
    or the output of echo or printf piped to it. Other piped output cannot be read."""
    if command is None:
        return
    codes = list(bodies)
    for op, word in command.redirs:
        if op == "<<<":
            codes.extend(word_texts(word, judgement))
        elif op == "<":
            return
    if not codes and command.pipe_from is not None:
        codes = later("piped_text")(command.pipe_from, judgement)
    for code in codes:
        read_nested(code, judgement, depth + 1, True)


def command_argvs(command, judgement, noting):
    """The words a command's program may get, one list per reading; `noting` notes every word
    for the rules on text and paths."""
    argvs = [[]]
    for word in command.words:
        readings = word_forms(word, judgement, True)
        if noting:
            for fields in readings:
                for text, glob in fields:
                    note(judgement, text, glob)
        # Every reading is judged as a path; past a few, the program gets a word only known
        # when it runs, which the rules on programs refuse where it matters.
        if len(argvs) * len(readings) > MAX_FORMS:
            readings = [[(UNKNOWN, True)]]
        if len(readings) == 1:
            for argv in argvs:
                argv.extend(text for text, _ in readings[0])
        else:
            argvs = [argv + [text for text, _ in fields] for argv in argvs for fields in readings]
            argvs = [list(argv) for argv in dict.fromkeys(tuple(argv) for argv in argvs)]
    return argvs


def bounded(cwds):
    out = []
    for cwd in cwds:
        if cwd not in out:
            out.append(cwd)
    if len(out) > MAX_CWDS:
        raise Unjudgeable("more working directories than the guard follows")
    return tuple(out)


PUSHD_ROTATION = re.compile(r"[+-][0-9]+$")


def change_directory(name, argv, judgement):
    """Follows cd, pushd and popd: where the call may now be working. A directory that does
    not exist yet may not be entered, nor may one only known when it runs, so the directories
    before stay possible too; one only known when it runs is the text of its path (see
    place_of), or wholly unknown when not even its start can be told. A bare cd goes home (to
    HOME as the call has set it), cd - to OLDPWD, a relative name also under each directory of
    CDPATH. popd, and pushd of no directory or of +N or -N, go back to a directory on the stack:
    any the call has been in (a stack left by an earlier call is not known)."""
    operands = [word for word in argv[1:]
                if not (word.startswith("-") and len(word) > 1 and not PUSHD_ROTATION.match(word))]
    before = judgement.cwds
    if name == "popd" or (name == "pushd" and (not operands or PUSHD_ROTATION.match(operands[0]))):
        judgement.cwds = bounded(before + tuple(judgement.seen))
    else:
        if not operands:
            targets = judgement.prefix.get("HOME") or lookup("HOME", judgement)
        elif operands[0] == "-":
            targets = lookup("OLDPWD", judgement)
        else:
            target = operands[0]
            targets = [target]
            first = target.split("/", 1)[0]
            if not target.startswith("/") and first not in (".", "..") and not target.startswith("~"):
                for value in exported("CDPATH", judgement) or ():
                    targets.extend(entry.rstrip("/") + "/" + target for entry in value.split(":") if entry)
        now = []
        for target in targets:
            now.extend(directories_after(judgement, before, [target]))
        judgement.cwds = bounded(now)
    judgement.env["OLDPWD"] = list(before)


def directories_after(judgement, cwds, targets):
    """Where a program works after changing to each of `targets` in turn from `cwds`, as cd
    does; each directory is noted as seen."""
    for target in targets:
        now = []
        for cwd in cwds:
            path = place_of(target, cwd)
            if path is None:
                path = UNKNOWN
            now.append(path)
            if UNKNOWN in path or not os.path.isdir(path):
                now.append(cwd)
        if now:
            cwds = bounded(now)
            for path in now:
                judgement.seen[path] = True
    return cwds


def enter(judgement, targets, words):
    """A program that changes its directory by an option (-C, --chdir, --directory) before it
    takes `words`: the targets are noted as directories and the words as taken from where the
    program may then work (and, as tar's -C only counts for the words after it, from where it
    started). Returns the directories it works in."""
    before = judgement.cwds
    after = directories_after(judgement, before, targets)
    judgement.cwds = bounded(before + after)
    for word in words:
        note(judgement, word, SHELL_GLOB.search(word) is not None)
    judgement.cwds = before
    return after


def read_git(run):
    """git's subcommand, the words after it and the settings it is given, past its global
    options."""
    argv = run.argv
    base = argv[0][argv[0].rfind("/") + 1:]
    if base.startswith("git-"):
        run.sub = base[4:]
        return
    i = 1
    n = len(argv)
    while i < n:
        word = argv[i]
        if UNKNOWN in word:
            run.sub = None
            run.args = argv[i:]
            return
        if word in GIT_VALUED:
            if word in ("-c", "--config-env") and i + 1 < n:
                run.settings.append(argv[i + 1])
            if word == "-C" and i + 1 < n:
                run.chdirs.append(argv[i + 1])
            if word == "--work-tree" and i + 1 < n:
                run.trees.append(argv[i + 1])
            i += 2
            continue
        if word.startswith("--config-env="):
            run.settings.append(word[len("--config-env="):])
        elif word.startswith("--work-tree="):
            run.trees.append(word[len("--work-tree="):])
        elif not word.startswith("-"):
            run.sub = word
            run.args = argv[i + 1:]
            return
        i += 1
    run.args = []
