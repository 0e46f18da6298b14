#!/usr/bin/env python3
"""The scanner of check_unity.py on snippets of C++: which names a file keeps to itself."""
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_unity  # noqa: E402

CASES = [
    # (what, source, the private names)
    ('a function in an anonymous namespace',
     'namespace tolvo::x { namespace { int twice(int a) { return a * 2; } } }', {'twice'}),
    ('a function outside one is shared', 'namespace tolvo::x { int twice(int a) { return 2 * a; } }', set()),
    ('constants, a type, an alias and a template',
     'namespace { constexpr int kMax = 3; const std::string kName = "x"; struct Row { int a; };\n'
     'using Rows = std::vector<Row>; template <class T> T id(T t) { return t; } }',
     {'kMax', 'kName', 'Row', 'Rows = std :: vector < Row >', 'id'}),
    ('a variable holding a lambda', 'namespace { const auto pick = [](int a) { return a; }; }', {'pick'}),
    ('the enumerators of an unscoped enum',
     'namespace { enum Field : int { kId, kTitle = 2, kBody }; enum class Kind { A, B }; }',
     {'Field', 'kId', 'kTitle', 'kBody', 'Kind'}),
    ('a struct\'s members and a function\'s locals are no namespace names',
     'namespace { struct S { static int count; int get() const { int local = 1; return local; } }; '
     'void f() { static int calls = 0; const int n = 2; } }', {'S', 'f'}),
    ('default arguments and parameter names declare nothing',
     'namespace { void f(int a = g(1), std::string b = "x;y") {} }', {'f'}),
    ('comments, strings and raw strings hide their words',
     'namespace { // int fake() {}\n/* void also(); */ const char* kText = R"(namespace { int raw; })"; }',
     {'kText'}),
    ('static and const at namespace scope, named',
     'namespace tolvo::run { static int helper() { return 1; } constexpr int kTries = 3; '
     'const int kLimit = 4; inline constexpr int kShared = 5; extern const int kOutside; '
     'const char* pointer = "p"; int plain = 1; const std::string& name(); }',
     {'tolvo::run::helper', 'tolvo::run::kTries', 'tolvo::run::kLimit', 'tolvo::run::kShared'}),
    ('attributes hide no name',
     'namespace { [[nodiscard]] int parse(int a) { return a; } [[maybe_unused]] constexpr int kOne = 1; '
     'struct [[nodiscard]] Row { int a; }; int late [[maybe_unused]] = 2; alignas(8) char buf[8]; }\n'
     'namespace a { [[noreturn]] static void fail() { throw 1; } [[nodiscard]] static inline int two() '
     '{ return 2; } }',
     {'parse', 'kOne', 'Row', 'late', 'buf', 'a::fail', 'a::two'}),
    ('a static template, a type and an inline function of a named namespace',
     'namespace a { template <class T> static T id(T t) { return t; } struct Row { int a; }; '
     'struct Outer::Inner { int b; }; inline int once() { return 1; } struct Later; int shared(); }',
     {'a::id', 'a::Row', 'a::Outer::Inner', 'a::once'}),
    ('a static assertion declares nothing', 'namespace { static_assert(sizeof(int) == 4); }', set()),
    ('a const pointer is itself const', 'namespace a { const char* const kWord = "w"; }', {'a::kWord'}),
    ('a named namespace inside an anonymous one is a private name',
     'namespace { namespace detail { int inner() { return 0; } } }', {'detail', 'inner'}),
    ('a namespace alias and a using directive name nothing new',
     'namespace { namespace fs = std::filesystem; using namespace std::chrono; }', set()),
    ('a using declaration brings a name in', 'namespace { using testing::has; }', {'has = using testing :: has'}),
    ('a test macro is no definition', 'namespace { TEST(Suite, Name) { EXPECT_TRUE(true); } }', set()),
    ('extern "C" blocks are walked', 'namespace { extern "C" { void on_signal(int) {} } }', {'on_signal'}),
]


class PrivateNames(unittest.TestCase):
    def test_table(self):
        for what, source, expected in CASES:
            with self.subTest(what):
                self.assertEqual(check_unity.private_names(source), expected)


class Folders(unittest.TestCase):
    @staticmethod
    def clashes(files):
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, 'w', encoding='utf-8') as f:
                    f.write(text)
            return check_unity.clashes(root)

    def test_clashes_within_a_folder_only(self):
        cases = [
            ('one name in two files of a folder, whatever their signatures',
             {'tolvo-cli/src/run/a.cpp': 'namespace { bool has(int) { return true; } }',
              'tolvo-cli/src/run/b.cpp': 'namespace { bool has(long) { return false; } }'}, 1),
            ('one name in two folders',
             {'tolvo-cli/src/run/a.cpp': 'namespace { bool has(int) { return true; } }',
              'tolvo-cli/src/queue/b.cpp': 'namespace { bool has(int) { return true; } }'}, 0),
            ('one alias of one type',
             {'tests/core/a_test.cpp': 'namespace { using Rows = std::vector<int>; }',
              'tests/core/b_test.cpp': 'namespace { using Rows = std::vector<int>; }'}, 0),
            ('one alias of two types',
             {'tests/core/a_test.cpp': 'namespace { using Rows = std::vector<int>; }',
              'tests/core/b_test.cpp': 'namespace { using Rows = std::vector<long>; }'}, 1),
            ('one name brought in twice',
             {'tests/run/a_test.cpp': 'namespace { using testing::has; }',
              'tests/run/b_test.cpp': 'namespace { using testing::has; }'}, 0),
            ('one name brought in from outside the namespace and from inside it',
             {'tests/run/a_test.cpp': 'namespace { using tolvo::testing::TempDir; }',
              'tests/run/b_test.cpp': 'namespace { using testing::TempDir; }'}, 0),
            ('a name brought in beside one defined',
             {'tests/run/a_test.cpp': 'namespace { using testing::message_of; }',
              'tests/run/b_test.cpp': 'namespace { std::string message_of(int) { return {}; } }'}, 1),
            ('static in one named namespace',
             {'tolvo-core/src/a.cpp': 'namespace tolvo::x { static int n = 0; }',
              'tolvo-core/src/b.cpp': 'namespace tolvo::x { static int n = 1; }'}, 1),
            ('static in two named namespaces',
             {'tolvo-core/src/a.cpp': 'namespace tolvo::x { static int n = 0; }',
              'tolvo-core/src/b.cpp': 'namespace tolvo::y { static int n = 1; }'}, 0),
        ]
        for what, files, faults in cases:
            with self.subTest(what):
                found = self.clashes(files)
                self.assertEqual(len(found), faults, found)


# Declarations a file may keep to itself, in the spellings the code base uses: {a} is an
# attribute, {s} the specifiers, {v} what tells the two files' copies apart.
SHAPES = [
    '{a} {s} int helper(int x) {{ return x + {v}; }}',
    '{s} {a} int helper(int x) {{ return x + {v}; }}',
    '[[noreturn]] {s} void fail() {{ throw {v}; }}',
    '{a} {s} int counter = {v};',
    '{a} {s} const int kLimit = {v};',
    '{a} {s} constexpr int kLimit = {v};',
    'template <class T> {a} {s} T twice(T t) {{ return t * {v}; }}',
    '{a} {s} auto pick = [](int x) {{ return x + {v}; }};',
    'struct {a} Row {{ int a = {v}; }};',
    'enum class {a} Kind {{ A = {v} }};',
    'int late {a} = {v};',
]
ATTRIBUTES = ['', '[[nodiscard]]', '[[maybe_unused]]', '[[nodiscard, maybe_unused]]', '[[gnu::unused]]']
SPECIFIERS = ['', 'static', 'static inline', 'inline static', 'inline', 'constexpr', 'static constexpr']
SCOPES = ['namespace {{ {} }}', 'namespace tolvo::x {{ {} }}']


class AgainstTheCompiler(unittest.TestCase):
    """Every shape the compiler takes in two files alone, that links, and that a batch of the
    two refuses, is a clash the checker reports: the compiler is the judge, not a list. All the
    cases go through a few compiler runs, each case on a line and in a namespace of its own, so
    that a diagnostic names its case by its line or its symbol."""

    @staticmethod
    def gxx(directory, name, lines, *flags):
        """The lines the compiler refused (1-based), and the output."""
        path = os.path.join(directory, name)
        with open(path, 'w', encoding='utf-8') as f:
            f.write('\n'.join(lines) + '\n')
        done = subprocess.run(['g++', '-std=c++20', '-w', '-fmax-errors=0', *flags, path],
                              capture_output=True, text=True, cwd=directory)
        at = re.compile(re.escape(name) + r':(\d+):\d+: error')
        return {int(m.group(1)) for m in at.finditer(done.stderr)}, done

    @unittest.skipUnless(shutil.which('g++'), 'needs g++')
    def test_every_batch_the_compiler_refuses_is_reported(self):
        cases = list(itertools.product(SCOPES, SHAPES, ATTRIBUTES, SPECIFIERS))
        copies = [[scope.format(shape.format(a=a, s=sp, v=v)) for v in (1, 2)] for scope, shape, a, sp in cases]
        wrap = 'namespace case{} {{ {} }}'
        with tempfile.TemporaryDirectory() as d:
            bad = set()
            for v in (0, 1):
                refused, _ = self.gxx(d, f'f{v}.cpp', [wrap.format(i, c[v]) for i, c in enumerate(copies)],
                                      '-c', '-o', f'f{v}.o')
                bad |= {n - 1 for n in refused}
            # The copies that would not even link side by side: two definitions of one name
            # of external linkage, which a file can never keep to itself.
            for v in (0, 1):
                self.gxx(d, f'f{v}.cpp', [wrap.format(i, c[v]) if i not in bad else ''
                                          for i, c in enumerate(copies)], '-c', '-o', f'f{v}.o')
            self.gxx(d, 'main.cpp', ['int main() { return 0; }'], '-c', '-o', 'main.o')
            linked = subprocess.run(['g++', 'f0.o', 'f1.o', 'main.o', '-o', 'a.out'], capture_output=True,
                                    text=True, cwd=d)
            bad |= {int(n) for n in re.findall(r'multiple definition of `case(\d+)::', linked.stderr)}
            refused, _ = self.gxx(d, 'batch.cpp', [wrap.format(i, c[0] + ' ' + c[1]) if i not in bad else ''
                                                   for i, c in enumerate(copies)], '-fsyntax-only')
        refused = {n - 1 for n in refused}
        for i in sorted(refused):
            with self.subTest(copies[i][0]):
                found = Folders.clashes({'tolvo-cli/src/run/a.cpp': copies[i][0],
                                         'tolvo-cli/src/run/b.cpp': copies[i][1]})
                self.assertEqual(len(found), 1, found)
        # The table is no table if the compiler refused little of it.
        self.assertGreater(len(refused), 100)
        self.assertGreater(len(cases) - len(bad), 300)

if __name__ == '__main__':
    unittest.main()
