#!/usr/bin/env python3
"""The scanner of check_unity.py on snippets of C++: which names a file keeps to itself."""
import os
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
     {'tolvo::run::helper', 'tolvo::run::kTries', 'tolvo::run::kLimit'}),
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


if __name__ == '__main__':
    unittest.main()
