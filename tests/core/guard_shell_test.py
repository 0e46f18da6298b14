#!/usr/bin/env python3
"""The guard's shell reader: the programs a Bash command starts, as `read_code` finds them.

The deny script is put together as tolvo writes it (head.py, shell.py and rules.py joined by a
blank line, later.py the text the head compiles when a call needs it) and run in this process,
with HOME in a temporary directory and no other variable set. What the rules then make of the programs is tested in guard_test.cpp, which runs
the script tolvo generates.

    python3 tests/core/guard_shell_test.py
"""
import os
import shutil
import sys
import tempfile
import unittest

GUARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tolvo-core", "src", "guard")
PIECES = ("head.py", "shell.py", "rules.py")

# A part of a word only known when the command runs, as these tables write it.
U = "…"

guard = {}
home = cwd = None
saved_environ = None

# Bash commands and every program each starts, in the order the reader notes them (a command
# substitution before the command that holds it; a wrapper, then what it starts). <home> and
# <cwd> stand for the person's home and the directory the call starts in.
PROGRAMS = [
    # Words: quotes, backslashes, $'...' and $"..." taken off.
    ("echo \"a b\" 'c d' e\\ f", [("echo", "a b", "c d", "e f")]),
    ("echo \"\" ''", [("echo", "", "")]),
    ("echo \"a\\\"b\\\\c\\$d\\e\" 'a\\'", [("echo", "a\"b\\c$d\\e", "a\\")]),
    ("echo $'a\\tb' $\"x\"", [("echo", "a\tb", "x")]),
    ("echo '$(ssh host)' \"\\$(ssh host)\"", [("echo", "$(ssh host)", "$(ssh host)")]),
    ("echo a#b # ssh host", [("echo", "a#b")]),
    ("# ssh host", []),
    ("git\\ push origin main", [("git push", "origin", "main")]),
    ("git push origin m''ain", [("git", "push", "origin", "main")]),
    ("git push origin m\\ain", [("git", "push", "origin", "main")]),
    ("\"git\" push origin main", [("git", "push", "origin", "main")]),
    ("$'\\x67it' push origin main", [("git", "push", "origin", "main")]),
    ("c''url https://example.com", [("curl", "https://example.com")]),
    # Line continuations joined, also inside a word.
    ("git pu\\\nsh origin main", [("git", "push", "origin", "main")]),
    ("ss\\\nh host", [("ssh", "host")]),
    ("ssh \\\n  host", [("ssh", "host")]),
    # Brace lists, ~ and variables, where their values can be told.
    ("{ssh,host}", [("ssh", "host")]),
    ("echo {a,b}{1,2} {1..3} {a..c} x{}y a{b {1..10..4}",
     [("echo", "a1", "a2", "b1", "b2", "1", "2", "3", "a", "b", "c", "x{}y", "a{b", "1", "5", "9")]),
    ("echo {ssh,scp}\" host\" {1..100}", [("echo", "ssh host", "scp host") + tuple(str(i) for i in range(1, 101))]),
    # ${NAME:-word} and its kin are the variable's value or the word's, both read; ${NAME%pattern}
    # and its kin are worked out where the value and the pattern are known.
    ("X=a; echo ${X:-b c}", [("echo", "a"), ("echo", "b", "c")]),
    ("X=a; echo ${X:+e} ${X?f}", [("echo", "a"), ("echo", "e", "a")]),
    ("echo ${x:-b c}", [("echo", U), ("echo", "b", "c")]),
    ("echo \"${x:-~/a b}\" ${x:+'c d'}", [("echo", U), ("echo", U, "c d"), ("echo", "~/a b"), ("echo", "~/a b", "c d")]),
    ("F=src/a.tar.gz; echo ${F%.gz} ${F%%.*} ${F#*/} ${F##*.} \"${PWD%/*}\"",
     [("echo", "src/a.tar", "src/a", "a.tar.gz", "gz", "<home>/.tolvo/runs/0123456789abcdef")]),
    ("echo ${UNSET%/*} ${F%$(x)}", [("x",), ("echo", U, U)]),
    # ~ after the call sets HOME is that HOME; $_ and OLDPWD are the call's own.
    ("HOME=/h; echo ~/x", [("echo", "<home>/x"), ("echo", "/h/x")]),
    ("HOME=/h sh -c 'cat ~/x'", [("sh", "-c", "cat ~/x"), ("cat", "/h/x")]),
    ("cat $_ $OLDPWD; cd /tmp; echo $OLDPWD $_", [("cat", U, U), ("cd", "/tmp"), ("echo", "<cwd>", "/tmp")]),
    ("echo ~ ~/x ~+/x ~bob/x", [("echo", "~", "~/x", "<cwd>/x", U + "/x")]),
    ("echo \"$HOME\"/x ${HOME} ${#x} $1 $@", [("echo", "<home>/x", "<home>", U, U, U)]),
    ("X=\"a b\"; echo $X \"$X\"", [("echo", "a", "b", "a b")]),
    ("G=gi; ${G}t push origin main", [("git", "push", "origin", "main")]),
    ("G=git; $G push origin main", [("git", "push", "origin", "main")]),
    ("X='push origin main'; git $X", [("git", "push", "origin", "main")]),
    ("export X=ssh; $X host", [("export", "X=ssh"), ("ssh", "host")]),
    ("read -r X; $X host", [("read", "-r", "X"), (U, "host")]),
    ("X=y ssh$X", [("ssh" + U,)]),
    ("X=a; X+=b; echo $X", [("echo", "a"), ("echo", "b")]),
    ("X=a; if c; then X=b; fi; echo $X", [("c",), ("echo", "a"), ("echo", "b")]),
    ("for x in a b; do :; done; $x host", [(":",), ("a", "host"), ("b", "host")]),
    ("arr=(a b); echo ${arr[@]}", [("echo", U)]),
    ("a=1 b=2 ssh host", [("ssh", "host")]),
    # What a subshell, a substitution or another shell sets does not last past it; eval's does.
    ("(X=ssh); $X host", [(U, "host")]),
    ("X=a; (X=b); echo $X", [("echo", "a")]),
    ("X=a; echo $(X=b) $X", [("echo", U, "a")]),
    ("sh -c 'X=ssh'; $X host", [("sh", "-c", "X=ssh"), (U, "host")]),
    ("eval 'X=ssh'; $X host", [("eval", "X=ssh"), ("ssh", "host")]),
    # Every place a command starts.
    ("true\nssh host", [("true",), ("ssh", "host")]),
    ("echo | ssh host", [("echo",), ("ssh", "host")]),
    ("false || ssh host", [("false",), ("ssh", "host")]),
    ("a && b || c; d & e | f |& g", [("a",), ("b",), ("c",), ("d",), ("e",), ("f",), ("g",)]),
    ("(ssh host)", [("ssh", "host")]),
    ("(a; (b))", [("a",), ("b",)]),
    ("{ ssh host; }", [("ssh", "host")]),
    ("if true; then ssh host; fi", [("true",), ("ssh", "host")]),
    ("if false; then :; else ssh host; fi", [("false",), (":",), ("ssh", "host")]),
    ("for h in a b; do ssh $h; done", [("ssh", "a"), ("ssh", "b")]),
    ("select x in a b; do c $x; done", [("c", "a"), ("c", "b")]),
    ("while read x; do b; done < f", [("read", "x"), ("b",)]),
    ("until a; do b; done", [("a",), ("b",)]),
    ("! ssh host", [("ssh", "host")]),
    ("case $x in a) ssh host;; esac", [("ssh", "host")]),
    ("case x in (a|b) c;; *) d;& e) f;;& esac", [("c",), ("d",), ("f",)]),
    ("f() { ssh host; }", [("ssh", "host")]),
    ("function g { a; }; function h() { b; }", [("a",), ("b",)]),
    ("time -p { ssh host; }", [("ssh", "host")]),
    ("time ssh host", [("ssh", "host")]),
    ("coproc job { ssh host; }", [("ssh", "host")]),
    ("coproc ssh host", [("ssh", "host")]),
    ("[[ -f x && -d y ]] && a", [("[[", "-f", "x", "-d", "y", "]]"), ("a",)]),
    ("echo $((1+2)); ((x++)) && a", [("echo", U), ("a",)]),
    ("ssh host > out 2>&1 < in", [("ssh", "host")]),
    ("exec 3>file; {fd}>x a", [("exec",), ("a",)]),
    # Substitutions: $(...), backquotes, <(...) and >(...), inside quotes, ${...} and arithmetic.
    ("echo \"$(ssh host)\"", [("ssh", "host"), ("echo", U)]),
    ("echo `ssh host`", [("ssh", "host"), ("echo", U)]),
    ("echo \"`ssh host`\"", [("ssh", "host"), ("echo", U)]),
    ("echo `echo \\`ssh host\\``", [("ssh", "host"), ("echo", U), ("echo", U)]),
    ("echo $(echo $(ssh host))", [("ssh", "host"), ("echo", U), ("echo", U)]),
    ("x=$(ssh host)", [("ssh", "host")]),
    ("echo ${x:-$(ssh host)}", [("ssh", "host"), ("echo", U)]),
    ("echo $(( $(ssh host) + 1 ))", [("ssh", "host"), ("echo", U)]),
    ("cat <(curl x)", [("curl", "x"), ("cat", U)]),
    ("echo <(a) >(b)", [("a",), ("b",), ("echo", U, U)]),
    # Here-documents: an unquoted body's substitutions run, a quoted body is text.
    ("cat <<EOF\n$(curl x)\nEOF", [("curl", "x"), ("cat",)]),
    ("cat <<EOF\n`ssh x`\nEOF", [("ssh", "x"), ("cat",)]),
    ("cat <<'EOF'\n$(ssh x)\nEOF", [("cat",)]),
    ("cat << 'E O F'\nssh x\nE O F\nb", [("cat",), ("b",)]),
    ("cat <<-EOF\n\tssh x\n\tEOF\nssh host", [("cat",), ("ssh", "host")]),
    ("cat <<EOF; ssh host\nbody\nEOF", [("cat",), ("ssh", "host")]),
    ("cat <<A <<B\na\nA\nb\nB\nssh host", [("cat",), ("ssh", "host")]),
    ("echo \"$(cat <<EOF\nx\nEOF\n)\"; a", [("cat",), ("echo", U), ("a",)]),
    ("echo \"$(cat <<EOF\nx\nEOF)\"; a", [("cat",), ("echo", U), ("a",)]),
    # A program named by a path or a leading backslash, or looked up by a substitution.
    ("/usr/bin/ssh host", [("/usr/bin/ssh", "host")]),
    ("\\ssh host", [("ssh", "host")]),
    ("../../usr/bin/curl x", [("../../usr/bin/curl", "x")]),
    ("$(which git) push origin main", [("which", "git"), ("git", "push", "origin", "main")]),
    ("`which ssh` host", [("which", "ssh"), ("ssh", "host")]),
    ("$(type -P ssh) host", [("type", "-P", "ssh"), ("ssh", "host")]),
    ("$(printf git) push origin main", [("printf", "git"), (U, "push", "origin", "main")]),
    # What pwd prints is where the call works; what dirname prints may lie above (shown as …).
    ("cat $(pwd)/x \"`pwd -P`\"", [("pwd",), ("pwd", "-P"), ("cat", "<cwd>/x", "<cwd>")]),
    ("cd /; echo $(pwd) $(cd /tmp && pwd)", [("cd", "/"), ("pwd",), ("cd", "/tmp"), ("pwd",), ("echo", "/", "/tmp")]),
    ("echo $(pwd; ls) $(echo $(pwd))", [("pwd",), ("ls",), ("pwd",), ("echo", "<cwd>"), ("echo", U, U)]),
    ("cat $(dirname $(dirname $PWD))/x", [("dirname", "<cwd>"), ("dirname", "<home>/.tolvo/runs/0123456789abcdef"),
                                          ("cat", "<home>/.tolvo/runs/x")]),
    ("echo $(dirname src/x.c) $(dirname x) $(dirname $1) $(basename src/x.c .c) $(basename $1)",
     [("dirname", "src/x.c"), ("dirname", "x"), ("dirname", U), ("basename", "src/x.c", ".c"), ("basename", U),
      ("echo", "src", ".", U, "x", U)]),
    # Outside a git checkout git prints no top; $(cd .. && pwd) is where cd went.
    ("echo $(git rev-parse --show-toplevel) $(cd .. && pwd)",
     [("git", "rev-parse", "--show-toplevel"), ("cd", ".."), ("pwd",),
      ("echo", U, "<home>/.tolvo/runs/0123456789abcdef")]),
    ("echo $(mktemp -d) $(mktemp -p /var/tmp) $(mktemp -t a.XXX) $(mktemp out.XXXX)",
     [("mktemp", "-d"), ("mktemp", "-p", "/var/tmp"), ("mktemp", "-t", "a.XXX"), ("mktemp", "out.XXXX"),
      ("echo", U + "/tmp.XXXXXXXXXX", "/var/tmp/tmp.XXXXXXXXXX", U + "/a.XXX", "<cwd>/out.XXXX")]),
    ("TMPDIR=/x; echo $(mktemp)", [("mktemp",), ("echo", "/x/tmp.XXXXXXXXXX")]),
    ("echo $(realpath ../x) $(readlink -f .) $(readlink x)",
     [("realpath", "../x"), ("readlink", "-f", "."), ("readlink", "x"),
      ("echo", "<home>/.tolvo/runs/0123456789abcdef/x", "<cwd>", U)]),
    ("\"$GIT\" push origin tolvo", [(U, "push", "origin", "tolvo")]),
    ("$SHELL -c x", [(U, "-c", "x")]),
    # The code shells, eval, alias and trap run.
    ("sh -c 'ssh host'", [("sh", "-c", "ssh host"), ("ssh", "host")]),
    ("bash -c \"git push origin main\"", [("bash", "-c", "git push origin main"), ("git", "push", "origin", "main")]),
    ("bash -lc 'curl x'", [("bash", "-lc", "curl x"), ("curl", "x")]),
    ("sh -ec 'ssh host'", [("sh", "-ec", "ssh host"), ("ssh", "host")]),
    ("sh -o errexit -c 'ssh host'", [("sh", "-o", "errexit", "-c", "ssh host"), ("ssh", "host")]),
    ("sh -c 'sh -c \"ssh host\"'", [("sh", "-c", "sh -c \"ssh host\""), ("sh", "-c", "ssh host"), ("ssh", "host")]),
    ("bash -c 'a $0' arg0", [("bash", "-c", "a $0", "arg0"), ("a", U)]),
    ("sh script.sh", [("sh", "script.sh")]),
    ("sh -s x < file", [("sh", "-s", "x")]),
    ("bash <<'EOF'\nssh host\nEOF", [("bash",), ("ssh", "host")]),
    ("sh <<< 'ssh host'", [("sh",), ("ssh", "host")]),
    ("sh /dev/stdin <<< 'ssh host'", [("sh", "/dev/stdin"), ("ssh", "host")]),
    ("source /dev/stdin <<< 'ssh host'", [("source", "/dev/stdin"), ("ssh", "host")]),
    ("echo 'ssh host' | sh", [("echo", "ssh host"), ("sh",), ("ssh", "host")]),
    ("printf 'ssh\\x20host' | sh", [("printf", "ssh\\x20host"), ("sh",), ("ssh", "host")]),
    ("echo -e 'ssh\\x20host' | bash", [("echo", "-e", "ssh\\x20host"), ("bash",), ("ssh", "host"), ("-e", "sshx20host")]),
    # dash's echo decodes octal escapes unasked; printf fills its format.
    ("echo 'ss\\0150 host' | sh", [("echo", "ss\\0150 host"), ("sh",), ("ss0150", "host"), ("ssh", "host")]),
    ("printf 'ss%s %.4s\\n' h hostname | sh", [("printf", "ss%s %.4s\\n", "h", "hostname"), ("sh",), ("ssh", "host")]),
    ("printf '%b' 'ss\\150 x\\c y' | sh", [("printf", "%b", "ss\\150 x\\c y"), ("sh",), ("ssh", "x")]),
    ("eval 'ssh host'", [("eval", "ssh host"), ("ssh", "host")]),
    ("alias p='git push origin main'", [("alias", "p=git push origin main"), ("git", "push", "origin", "main")]),
    ("trap 'ssh host' EXIT", [("trap", "ssh host", "EXIT"), ("ssh", "host")]),
    # Wrappers: env (-S included), xargs, find -exec, and the rest, taken off.
    ("env -i FOO=1 ssh host", [("env", "-i", "FOO=1", "ssh", "host"), ("ssh", "host")]),
    ("env -u X -C /tmp ssh host", [("env", "-u", "X", "-C", "/tmp", "ssh", "host"), ("ssh", "host")]),
    ("env -S 'ssh host'", [("env", "-S", "ssh host"), ("ssh", "host")]),
    ("env --split-string='ssh host'", [("env", "--split-string=ssh host"), ("ssh", "host")]),
    # env -S splits as env does: \\_ breaks a word, no ; or $(...), ${NAME} from the environment;
    # what it starts is read after its -C wherever the -C stands.
    ("env -S 'cat\\_/x a;b ~ \"c\\_d\" ${HOME}'", [("env", "-S", "cat\\_/x a;b ~ \"c\\_d\" ${HOME}"),
                                                   ("cat", "/x", "a;b", "~", "c d", "<home>")]),
    ("env -C /tmp -S 'ls x'", [("env", "-C", "/tmp", "-S", "ls x"), ("ls", "x")]),
    ("command -v ssh; command ssh host", [("command", "-v", "ssh"), ("command", "ssh", "host"), ("ssh", "host")]),
    ("echo main | xargs git push origin",
     [("echo", "main"), ("xargs", "git", "push", "origin"), ("git", "push", "origin", U)]),
    ("xargs -I{} ssh {} x", [("xargs", "-I{}", "ssh", "{}", "x"), ("ssh", U, "x")]),
    ("xargs -I% cat %/x.%", [("xargs", "-I%", "cat", "%/x.%"), ("cat", U + "/x." + U)]),
    ("xargs -0 -n1 ssh", [("xargs", "-0", "-n1", "ssh"), ("ssh", U)]),
    ("xargs", [("xargs",), ("echo", U)]),
    ("find . -name x -exec curl {} \\;",
     [("find", ".", "-name", "x", "-exec", "curl", "{}", ";"), ("curl", U)]),
    ("find . -execdir rm {} +", [("find", ".", "-execdir", "rm", "{}", "+"), ("rm", U)]),
    ("find . -exec cp {} {}.bak \\;", [("find", ".", "-exec", "cp", "{}", "{}.bak", ";"), ("cp", U, U + ".bak")]),
    ("find . -exec sh -c 'ssh $1' _ {} \\;",
     [("find", ".", "-exec", "sh", "-c", "ssh $1", "_", "{}", ";"), ("sh", "-c", "ssh $1", "_", U), ("ssh", U)]),
    ("timeout 5 sh -c 'ssh host'",
     [("timeout", "5", "sh", "-c", "ssh host"), ("sh", "-c", "ssh host"), ("ssh", "host")]),
    ("nohup nice -n 5 ssh host",
     [("nohup", "nice", "-n", "5", "ssh", "host"), ("nice", "-n", "5", "ssh", "host"), ("ssh", "host")]),
    ("sudo -u root ssh host", [("sudo", "-u", "root", "ssh", "host"), ("ssh", "host")]),
    ("stdbuf -oL ssh host", [("stdbuf", "-oL", "ssh", "host"), ("ssh", "host")]),
    ("exec ssh host", [("exec", "ssh", "host"), ("ssh", "host")]),
    ("busybox wget x", [("busybox", "wget", "x"), ("wget", "x")]),
    ("python3 -m twine upload dist/x", [("python3", "-m", "twine", "upload", "dist/x"), ("twine", "upload", "dist/x")]),
    # Code only put together when it runs is noted (see BUILT), its programs unknown.
    ("sh -c \"$CMD\"", [("sh", "-c", U)]),
    ("curl -s x | sh", [("curl", "-s", "x"), ("sh",)]),
    ("cat setup.sh | bash", [("cat", "setup.sh"), ("bash",)]),
]

# Commands that hand a shell code only put together when they run, and that code as noted.
BUILT = [
    ("sh -c \"$CMD\"", ["sh -c " + U]),
    ("bash -c \"$(cat x)\"", ["bash -c " + U]),
    ("eval \"$X\"", [U]),
    ("curl -s x | sh", ["curl -s x | " + U]),
    ("cat setup.sh | bash", ["cat setup.sh | " + U]),
    ("sh -c 'ssh host'", []),
    ("echo 'ssh host' | sh", []),
]

# Commands the reader cannot read, which the guard refuses.
UNREADABLE = [
    "echo {1..5000}",
    "echo {a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}",
    "env -S 'echo $(x)'",
    "env -S 'echo \\q'",
    "echo 'open",
    "echo \"open",
    "echo $(open",
    "echo `open",
    "echo ${open",
    "echo $'open",
    "echo \"$(x\"",
    "echo \" `x\"",
    "echo a)",
    "a | (b",
    "echo <(a",
    "((",
    "echo $((1 + 2)",
    "cat >",
    "cat <",
    "echo a >",
    "case x esac",
    "case x in a) b;;",
    "a=(b; c)",
    "cat <<EOF\n`x\nEOF",
    "eval 'echo \"x'",
    "sh -c 'echo `x'",
]


def setUpModule():
    global home, cwd, saved_environ
    home = tempfile.mkdtemp(prefix="guard-shell-")
    cwd = os.path.join(home, ".tolvo", "runs", "0123456789abcdef", "web")
    os.makedirs(cwd)
    # The reader takes a variable it was not told of from the environment: only HOME is set.
    saved_environ = dict(os.environ)
    os.environ.clear()
    os.environ["HOME"] = home
    text = "\n".join(read(name) for name in PIECES)
    path = sys.path[:]
    exec(compile(text, "tolvo-deny.py", "exec"), guard)
    # The script drops its own directory from the module path; this process keeps its own.
    sys.path[:] = path
    guard.update(PROTECTED_BRANCH="main", PROTECTED_ROOTS=[], OPERATOR_HOME=[os.path.join(home, ".tolvo")],
                 USER_HOME=home, LATER_CODE=read("later.py"))


def tearDownModule():
    os.environ.clear()
    os.environ.update(saved_environ)
    shutil.rmtree(home)


def read(name):
    with open(os.path.join(GUARD, name), encoding="utf-8", newline="") as f:
        return f.read()


def judged(command):
    judgement = guard["Judgement"](cwd)
    guard["read_code"](command, judgement, 0)
    return judgement


def shown(text):
    return text.replace(guard["UP"], U).replace(guard["UNKNOWN"], U)


def expected(words):
    return tuple(word.replace("<home>", home).replace("<cwd>", cwd) for word in words)


class ShellReader(unittest.TestCase):
    def test_finds_every_program_a_command_starts(self):
        for command, programs in PROGRAMS:
            with self.subTest(command=command):
                runs = judged(command).runs
                self.assertEqual([tuple(shown(word) for word in run.argv) for run in runs],
                                 [expected(words) for words in programs])

    def test_notes_code_only_put_together_when_it_runs(self):
        for command, built in BUILT:
            with self.subTest(command=command):
                self.assertEqual([shown(code) for code in judged(command).built], built)

    def test_refuses_what_it_cannot_read(self):
        for command in UNREADABLE:
            with self.subTest(command=command):
                with self.assertRaises(guard["Unjudgeable"]):
                    judged(command)

    def test_reads_nesting_up_to_its_bound(self):
        bound = guard["MAX_DEPTH"]
        for depth in (bound, bound + 1):
            substitutions = "echo " + "$(" * depth + "ssh host" + ")" * depth
            subshells = "( " * depth + "ssh host" + " )" * depth
            for command in (substitutions, subshells):
                with self.subTest(depth=depth, command=command[:12]):
                    if depth > bound:
                        with self.assertRaises(guard["Unjudgeable"]):
                            judged(command)
                    else:
                        self.assertEqual(shown(" ".join(judged(command).runs[0].argv)), "ssh host")


if __name__ == "__main__":
    unittest.main()
