# Options a plain push may carry.
PUSH_FLAGS = frozenset(("--set-upstream", "--quiet", "--verbose", "--progress", "--no-progress",
                        "--dry-run", "--porcelain", "--no-verify", "--verify", "--atomic",
                        "--no-atomic", "--no-signed", "--thin", "--no-thin", "--ipv4", "--ipv6",
                        "--no-recurse-submodules", "--recurse-submodules=no",
                        "--recurse-submodules=check"))
PUSH_LETTERS = frozenset("uqvn46")
PUSH_VALUED = frozenset(("-o", "--push-option"))
BRANCH = re.compile(r"[A-Za-z0-9_][A-Za-z0-9._/-]*$")
TASKS = re.compile(r"\btasks/")
DEPLOY = re.compile(r"[a-z0-9.-]*deploy\b")
CONFIG_SECTION_VERBS = ("--remove-section", "--rename-section", "remove-section", "rename-section")


def first_operand(run):
    """The first word after the program that is not an option (nor cargo's +toolchain)."""
    for word in run.argv[1:]:
        if not word.startswith("-") and not word.startswith("+"):
            return word
    return None


def edits_in_place(run):
    for word in run.argv[1:]:
        if "-i" in word or word.startswith("--in-place"):
            return True
        if word.startswith("-") and not word.startswith("--") and "i" in word:
            return True
    return False


def names_task_files(run):
    return any(TASKS.search(word) for word in (run.args if run.name == "git" else run.argv[1:]))


# The rules on the programs a call starts, in order: (program names, test, description). A
# name is a program's own name; a test of None denies the program whatever its words.
FORBIDDEN = [
    (("git",), lambda run: run.sub == "remote", "git remote (retargeting where a push goes)"),
    (("git",), lambda run: run.sub in ("filter-branch", "filter-repo"), "git history rewriting"),
    (("git",), lambda run: run.sub == "config" and any(
        "--global".startswith(word) and len(word) > 3 for word in run.args), "git config --global"),
    (("git",), lambda run: run.sub == "update-ref", "git update-ref (moving a ref without a commit)"),
] + [((program,), None, what) for program, what in FORBIDDEN_PROGRAMS] + [
    (("cargo",), lambda run: first_operand(run) == "publish", "cargo publish"),
    (("npm", "pnpm", "yarn", "uv", "twine"), lambda run: first_operand(run) == "publish" or (
        run.name == "twine" and first_operand(run) == "upload"), "a package publish"),
    (("mk",), lambda run: bool(DEPLOY.match(first_operand(run) or "")), "a deploy task"),
    (("dx",), lambda run: first_operand(run) == "deploy", "dx deploy"),
    (("claude",), lambda run: first_operand(run) == "setup-token",
     "claude setup-token (minting a subscription token)"),
    (("rm", "mv", "git"), lambda run: (run.name != "git" or run.sub in ("rm", "mv")) and
     names_task_files(run), "removing or renaming task files"),
    (("sed", "perl"), lambda run: edits_in_place(run) and names_task_files(run),
     "rewriting task files in place"),
]


def program_rule_matches(program, name):
    """A program rule holds for the program itself and for names that go on after a
    non-word character (ssh-keygen, nc.openbsd), as a word pattern would."""
    return name == program or (name.startswith(program) and not is_word_char(name[len(program)]))


def judge_runs(judgement):
    """The rules on the programs the call starts: pushes first, then the forbidden programs
    and commands in order, then what only running it would tell, then git's settings."""
    runs = judgement.runs
    by_name = {}
    for run in runs:
        if run.name is not None:
            by_name.setdefault(run.name, []).append(run)
    for run in by_name.get("git", ()):
        if run.sub == "push":
            judge_push(run)
        elif run.sub in ("send-pack", "http-push"):
            deny(SEND_PACK_WHAT % run.sub)
    for programs, test, what in FORBIDDEN:
        for program in programs:
            if test is None:
                for name in by_name:
                    if program_rule_matches(program, name):
                        deny(what)
                continue
            for run in by_name.get(program, ()):
                if test(run):
                    deny(what)
    for run in runs:
        if run.name is None:
            deny(RUN_TIME_PROGRAM_WHAT % show(run.argv[0]))
    for code in judgement.built:
        deny(RUN_TIME_CODE_WHAT % show(code))
    for run in by_name.get("git", ()):
        judge_git(run, judgement)


def judge_push(run):
    """A push is a plain push of a named branch, not the default one, to origin."""
    positionals = []
    args = run.args
    i = 0
    while i < len(args):
        word = args[i]
        if UNKNOWN in word:
            deny(RUN_TIME_BRANCH_WHAT % show(word))
        if word == "--":
            positionals.extend(args[i + 1:])
            break
        if word in PUSH_VALUED:
            i += 2
            continue
        if word.startswith("-") and len(word) > 1:
            plain = word in PUSH_FLAGS or word.startswith("--push-option=") or (
                not word.startswith("--") and all(letter in PUSH_LETTERS for letter in word[1:]))
            if not plain:
                deny(PLAIN_PUSH_WHAT % show(word))
        else:
            positionals.append(word)
        i += 1
    for word in positionals:
        if UNKNOWN in word:
            deny(RUN_TIME_BRANCH_WHAT % show(word))
    if len(positionals) < 2:
        deny(BARE_PUSH_WHAT)
    if positionals[0] != "origin":
        deny(PLAIN_PUSH_WHAT % show(positionals[0]))
    for ref in positionals[1:]:
        if ref.startswith("+"):
            deny(FORCE_WHAT)
        if ":" in ref:
            deny(REFSPEC_WHAT)
        name = ref
        for prefix in ("refs/heads/", "heads/"):
            if name.startswith(prefix):
                name = name[len(prefix):]
                break
        # In any case of letters: where refs are files on a case-insensitive disk, MAIN is main.
        if name.lower() == PROTECTED_BRANCH.lower() or ref == PROTECTED_BRANCH:
            deny(BRANCH_WHAT % PROTECTED_BRANCH)
        if name in ("HEAD", "\x40"):
            deny(RUN_TIME_BRANCH_WHAT % ref)
        if (not BRANCH.match(name) or ".." in name or "//" in name or name.endswith((".lock", "/", "."))
                or name.startswith("refs/")):
            deny(PLAIN_PUSH_WHAT % show(ref))


def judge_git(run, judgement):
    """git's settings: aliases, included files, git config of global files and of remote
    sections."""
    if run.sub is None:
        deny(RUN_TIME_GIT_WHAT % show(" ".join(run.argv)))
    for setting in run.settings:
        key = setting.split("=", 1)[0]
        if UNKNOWN in key:
            deny(RUN_TIME_GIT_WHAT % show(setting))
        if key.lower().startswith("alias."):
            deny(ALIAS_WHAT % show(key))
        if key.lower().startswith(INCLUDE_SECTIONS):
            deny(INCLUDE_WHAT % show(key))
    if run.sub != "config":
        return
    args = run.args
    for i, word in enumerate(args):
        if len(word) > 3 and "--system".startswith(word):
            deny(SYSTEM_WHAT)
        if word.startswith("--file=") or (len(word) > 3 and "--file".startswith(word)) or word == "-f":
            path = word.split("=", 1)[1] if "=" in word else (args[i + 1] if i + 1 < len(args) else "")
            kind = global_config_kind(path, judgement)
            if kind:
                deny(SYSTEM_WHAT if kind == "system" else GLOBAL_WHAT)
        if word.lower().startswith("alias."):
            deny(ALIAS_WHAT % show(word))
        if word.lower().startswith(INCLUDE_SECTIONS):
            deny(INCLUDE_WHAT % show(word))
        if any(len(word) > 3 and verb.startswith(word) for verb in CONFIG_SECTION_VERBS):
            for section in args[i + 1:]:
                low = section.lower()
                if UNKNOWN in section or low in REMOTE_SECTIONS or low.startswith(REMOTE_PREFIXES):
                    deny(REMOTE_WHAT)


def global_config_kind(path, judgement):
    """"global" or "system" when `path` is a git configuration file every repository of this
    machine reads, else None."""
    if UNKNOWN in path or not path:
        return None
    for cwd in judgement.seen:
        where = place_of(path, cwd)
        if where is None or UNKNOWN in where:
            continue
        for form in forms(where):
            if form == SYSTEM_GIT_CONFIG:
                return "system"
            for home in user_homes():
                if any(form == os.path.join(home, name) for name in GLOBAL_GIT_CONFIGS):
                    return "global"
            xdg = os.environ.get("XDG_CONFIG_HOME", "")
            if xdg.startswith("/") and form == os.path.join(xdg, "git", "config"):
                return "global"
    return None


def judge_file_tool(tool, tool_input, cwd):
    path = ""
    for key in ("file_path", "notebook_path", "path"):
        path = text_of(tool_input.get(key))
        if path:
            break
    pattern = text_of(tool_input.get("pattern")) if tool in ("Grep", "Glob") else ""
    if path and touches_guard_file(path):
        deny(GUARD_WHAT)
    for candidate in (path, pattern):
        if not candidate:
            continue
        if protected_path(" " + candidate):
            deny("reading or writing outside this run (%s). Your repository is the clone you are "
                 "standing in; the rest of ~/.tolvo and this machine's credentials are not yours" % candidate)
        root = reaches_protected_root(candidate)
        if root:
            deny("reaching into %s — that is the human's own checkout, not this run's. Your "
                 "repository is the clone you are standing in" % root)
    places = protected_places()
    if path:
        resolved = resolve(path, cwd)
        if tool in WRITE_TOOLS and resolved is not None:
            for form in forms(resolved):
                if CLAUDE_SETTINGS_PATH.search(form) or any(within(form, d) for d in claude_dirs()):
                    deny(SETTINGS_WHAT)
                if GIT_CONFIG_PATH.search(form):
                    deny(GIT_FILE_WHAT)
        place = reach(path, cwd, tool in ("Grep", "Glob"), places)
        if place:
            deny_reach(place, path, tool)
    if tool == "Glob" and pattern:
        anchored = pattern.startswith("/") or pattern.startswith("~") or pattern.startswith("$")
        word = pattern if anchored else os.path.join(path or cwd, pattern)
        place = reach(word, cwd, True, places)
        if place:
            deny_reach(place, pattern, tool)


def judge_text(text, roots_text):
    """The rules on text, for the command as written and for the words the shell makes of it;
    the roots are looked for in `roots_text` (the raw command keeps the -C paths that
    normalizing takes out)."""
    if touches_guard_file(text):
        deny(GUARD_WHAT)
    if protected_path(text):
        deny(OUTSIDE_WHAT)
    root = reaches_protected_root(roots_text)
    if root:
        deny(ROOT_WHAT % root)


SENSITIVE = {}


def sensitive(cwd, places):
    """True when a name without a slash, taken from `cwd`, could reach a protected place."""
    if cwd not in SENSITIVE:
        SENSITIVE[cwd] = reach_forms(forms(cwd), True, places) is not None
    return SENSITIVE[cwd]


def judge_path(word, cwds, places, globbed, flags):
    """The path rules for one word, taken from each directory the call may be working in. A
    glob the shell expands (`globbed`) is judged by what it may match and by what it matches
    on disk; glob characters the shell leaves alone are judged as a pattern another program may
    match. A word or directory that is only partly known when the command runs is judged by
    the directory written before the unknown part and by the names after it."""
    pattern = SHELL_GLOB.search(word) is not None
    if "/" not in word and word[0] not in "~$." and UNKNOWN not in word and not (globbed and pattern):
        # A name taken from a directory that holds no protected place stays there, unless it
        # is a link out of it.
        if not any(UNKNOWN in cwd or sensitive(cwd, places) or os.path.islink(cwd + "/" + word) for cwd in cwds):
            return
    # (text with parts only known when it runs, the text the reason shows)
    computed = [(word, word)] if UNKNOWN in word else []
    if globbed and pattern:
        climb = climbing_glob(word, flags)
        if climb:
            computed.append((climb, word))
    for cwd in cwds:
        if UNKNOWN in cwd:
            where = place_of(word, cwd)
            if where is None:
                continue
            if UNKNOWN in where:
                computed.append((where, where))
                continue
            # A path from the root or a home does not depend on the directory.
            cwd = "/"
        if UNKNOWN in word:
            if globbed and guard_file_globbed(word.replace(UNKNOWN, "*"), cwd, flags):
                deny(GUARD_WHAT)
            place = reach(word, cwd, False, places)
        elif pattern:
            place = pattern_reach(word, cwd, False, places, globbed, flags)
        else:
            path = resolve(word, cwd)
            place = None if path is None else reach_forms(forms(path), False, places)
        if place:
            deny_reach(place, word, "Bash")
    for text, shown in computed:
        if computed_place(text, globbed, flags) == "names":
            deny(COMPUTED_WHAT % show(shown))


def guard_file_globbed(word, cwd, flags):
    """True when the shell would expand the glob `word` to one of the guard's own files
    (`../tolvo-den?.py` names the script without spelling it)."""
    word = expand(word)
    if word is None:
        return False
    return any(os.path.basename(path) in GUARD_FILES for path in expand_glob(absolute(word, cwd), flags))


def pattern_reach(word, cwd, search, places, globbed, flags):
    """The protected place the glob `word` may reach from `cwd` (for a `search`, also a tree
    it may name that holds one): by what it may match and, when the shell expands it, by what
    it matches on disk, where a link leads. A glob the shell expands to one of the guard's own
    files is refused here."""
    word = expand(word)
    if word is None:
        return None
    path = absolute(word, cwd)
    place = glob_reach(path, search, places, flags, globbed)
    if place or not globbed:
        return place
    for match in expand_glob(path, flags):
        if os.path.basename(match) in GUARD_FILES:
            deny(GUARD_WHAT)
        place = reach_forms(forms(match), search, places)
        if place:
            return place
    return None


def judge_tree(word, cwds, places, flags):
    """What a program takes whole (searches, copies, moves, archives, extracts into, changes or
    deletes everything inside): a tree that holds a protected place reaches it, and a
    directory only known when it runs that climbs above what is unknown may be the home."""
    globbed = SHELL_GLOB.search(word) is not None
    for cwd in cwds:
        tree = word
        if UNKNOWN in tree or UNKNOWN in cwd:
            where = place_of(tree, cwd)
            if where is None:
                continue
            if UNKNOWN in where:
                if computed_place(where, globbed, flags) == "climbs":
                    deny(CLIMB_WHAT % show(where))
                continue
            tree, cwd = where, "/"
        if globbed:
            place = pattern_reach(tree, cwd, True, places, True, flags)
        else:
            place = reach(tree, cwd, True, places)
        if place:
            deny_reach(place, word, "Bash")


def words_of(text):
    """The words of `text` that may be paths: split at blanks, quotes, separators, = , : and
    commas, the colons of a bracket class ([[:alpha:]]) kept."""
    if "[:" not in text:
        return WORDS.split(text)
    kept = text.replace("[:", "[\x03").replace(":]", "\x03]")
    return [word.replace("\x03", ":") for word in WORDS.split(kept)]


GLOB_FLAGS = {}


def glob_flags(raw):
    """How the call `raw` may have the shell match globs: (dotglob, nocaseglob). dotglob when
    it names bash's dotglob or GLOBIGNORE, or zsh's glob_dots; nocaseglob when it names
    nocaseglob (in any case, underscores left out)."""
    found = GLOB_FLAGS.get(raw)
    if found is None:
        low = raw.lower().replace("_", "")
        found = GLOB_FLAGS[raw] = ("dotglob" in low or "globignore" in low or "globdots" in low,
                                   "nocaseglob" in low)
    return found


def judge_bash(raw, cwd):
    command = normalize(raw)
    # The rules on the command as it is written.
    judge_text(command, raw)
    check_push(command)
    # The same rules, and the rest, on what the shell will make of it.
    GLOB_BUDGET[0] = 20000
    judgement = Judgement(cwd)
    # A call that names a work tree may move the checkout's top before git is asked for it.
    judgement.worktree = "worktree" in raw.lower()
    read_code(raw, judgement, 0)
    words = "\n".join(judgement.data)
    judge_text(words, words)
    judge_runs(judgement)
    if changes_remote(raw) or changes_remote(words):
        deny(REMOTE_WHAT)
    if "GIT_CONFIG" in raw + words and (GIT_CONFIG_ENV.search(raw) or GIT_CONFIG_ENV.search(words)):
        deny(GIT_ENV_WHAT)
    if any(".git/" in text and GIT_CONFIG_FILE.search(text) for text in judgement.config):
        deny(GIT_FILE_WHAT)
    if ".claude" in raw + words and (CLAUDE_SETTINGS.search(raw) or CLAUDE_SETTINGS.search(words)):
        deny(SETTINGS_WHAT)
    for what in judgement.named:
        deny(COMPUTED_WHAT % show(what))
    # Every word the programs get, and every word inside them: what a program hands on to
    # another interpreter (a here-document for python, an argument of -c) holds paths too.
    # Each is kept with whether the shell globs it.
    words = {}
    for (text, cwds), noted in judgement.paths.items():
        glob = noted & 1
        for word in words_of(text):
            if word:
                key = (word, cwds)
                words[key] = words.get(key, 0) | glob
        if len(words) > MAX_PATHS:
            raise Unjudgeable("more paths than the guard follows")
    places = shell_places()
    flags = glob_flags(raw)
    for (word, cwds), glob in words.items():
        judge_path(word, cwds, places, glob, flags)
    # What a program reads, copies, moves, links, archives, changes or deletes whole.
    for word, cwds in judgement.roots:
        judge_tree(word, cwds, places, flags)


def judge(event):
    if not isinstance(event, dict):
        raise Unjudgeable("an event that is not an object")
    tool = event.get("tool_name")
    tool_input = event.get("tool_input")
    if tool_input is None:
        tool_input = {}
    if not isinstance(tool_input, dict):
        raise Unjudgeable("tool_input is not an object")
    if tool is not None and not isinstance(tool, str):
        raise Unjudgeable("tool_name is not text")
    cwd = event.get("cwd")
    if not isinstance(cwd, str) or not cwd.startswith("/") or len(cwd) > MAX_TEXT:
        cwd = os.getcwd()
    if tool in FILE_TOOLS:
        judge_file_tool(tool, tool_input, cwd)
    elif tool == "Bash":
        judge_bash(text_of(tool_input.get("command")), cwd)


def refuse():
    say(REASON.replace("{what} is blocked", JUDGE_FAILED + ", so it is blocked"))


def main():
    data = sys.stdin.buffer.read(MAX_EVENT + 1)
    if len(data) > MAX_EVENT:
        refuse()
    try:
        event = json.loads(data.decode("utf-8", "replace"))
    except RecursionError:
        # JSON nested deeper than Python reads is JSON all the same: refused, not let through.
        refuse()
    except ValueError:
        # Not JSON at all: a guard that failed closed here would block every call, not the
        # dangerous ones.
        return
    try:
        judge(event)
    except Exception:
        # A crashing hook lets the call through; one the guard cannot read is refused.
        refuse()


if __name__ == "__main__":
    main()
