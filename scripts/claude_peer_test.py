#!/usr/bin/env python3
"""scripts/claude_peer.sh, which scripts/test.sh asks for the pinned claude program: whatever
keeps the program from being installed, the suite still runs and one line says why."""
import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
# What the two scripts run besides the stand-ins each case puts first on PATH.
TOOLS = ('bash', 'python3', 'tar', 'gzip', 'grep', 'sed', 'mktemp', 'rm', 'mkdir', 'cat', 'tail',
         'head', 'chmod', 'mv', 'dirname', 'id', 'uname', 'env')

NPM_OFFLINE = '''#!/bin/sh
echo "npm error code EAI_AGAIN" >&2
echo "npm error syscall getaddrinfo" >&2
echo "npm error errno EAI_AGAIN" >&2
echo "npm error request to https://registry.npmjs.org/x failed, reason: getaddrinfo EAI_AGAIN registry.npmjs.org" >&2
echo "npm error A complete log of this run can be found in: /tmp/x.log" >&2
exit 1
'''
NPM_MUTE = '#!/bin/sh\nexit 1\n'
# A tarball of the right name whose bytes are not the pinned ones.
NPM_WRONG = '''#!/bin/sh
mkdir -p package && echo fake > package/claude
tar -czf "anthropic-ai-claude-code-linux-x64-$(echo "$@" | sed 's/.*@//').tgz" package
'''
UNAME_MAC = '#!/bin/sh\ncase "$1" in -s) echo Darwin ;; -m) echo arm64 ;; esac\n'
UNAME_LINUX = '#!/bin/sh\ncase "$1" in -s) echo Linux ;; -m) echo x86_64 ;; esac\n'
APT_FAILS = '#!/bin/sh\necho "E: could not resolve deb.debian.org" >&2\nexit 100\n'


class ClaudePeer(unittest.TestCase):
    def run_peer(self, fakes, installed=False):
        with tempfile.TemporaryDirectory() as d:
            tools = os.path.join(d, 'tools')
            os.makedirs(tools)
            for tool in TOOLS:
                found = shutil.which(tool)
                if found:
                    os.symlink(found, os.path.join(tools, tool))
            fake_dir = os.path.join(d, 'fakes')
            os.makedirs(fake_dir)
            for name, text in {'uname': UNAME_LINUX, **fakes}.items():
                path = os.path.join(fake_dir, name)
                with open(path, 'w', encoding='utf-8') as f:
                    f.write(text)
                os.chmod(path, 0o755)
            cache = os.path.join(d, 'cache')
            if installed:
                program = os.path.join(cache, 'tolvo', 'claude-code', self.version(), 'claude')
                os.makedirs(os.path.dirname(program))
                with open(program, 'w', encoding='utf-8') as f:
                    f.write('#!/bin/sh\n')
                os.chmod(program, 0o755)
            env = {'PATH': fake_dir + os.pathsep + tools, 'HOME': d, 'XDG_CACHE_HOME': cache}
            done = subprocess.run([shutil.which('bash'), os.path.join(SCRIPTS, 'claude_peer.sh')], env=env,
                                  capture_output=True, text=True, timeout=60)
            return done.returncode, done.stdout, done.stderr, cache

    @staticmethod
    def version():
        with open(os.path.join(SCRIPTS, 'install_claude.sh'), encoding='utf-8') as f:
            return next(line.split('=', 1)[1].strip() for line in f if line.startswith('version='))

    def test_each_reason_is_one_line_and_the_suite_goes_on(self):
        prefix = 'claude_peer.sh: the tests that drive the claude program are skipped: '
        cases = [
            ('offline', {'npm': NPM_OFFLINE},
             'npm could not fetch @anthropic-ai/claude-code-linux-x64@' + self.version() +
             ': request to https://registry.npmjs.org/x failed, reason: getaddrinfo EAI_AGAIN registry.npmjs.org'),
            ('npm fails without a word', {'npm': NPM_MUTE},
             'npm could not fetch @anthropic-ai/claude-code-linux-x64@' + self.version() +
             ': npm exited without saying why'),
            ('no program pinned for the platform', {'uname': UNAME_MAC}, 'no pinned claude program for Darwin arm64'),
            ('no npm, and apt-get cannot install it', {'apt-get': APT_FAILS},
             'npm is not installed and apt-get could not install it'),
        ]
        for what, fakes, reason in cases:
            with self.subTest(what):
                status, out, err, _ = self.run_peer(fakes)
                self.assertEqual(status, 0, err)
                self.assertEqual(out, '')
                self.assertEqual(err.splitlines()[-1], prefix + reason, err)
                self.assertEqual(sum(line.startswith('claude_peer.sh:') for line in err.splitlines()), 1)

    def test_a_tarball_that_is_not_the_pinned_one_installs_nothing(self):
        status, out, err, cache = self.run_peer({'npm': NPM_WRONG})
        self.assertEqual((status, out), (0, ''))
        self.assertIn('does not match its pinned sha512', err.splitlines()[-1])
        self.assertFalse(os.path.exists(os.path.join(cache, 'tolvo', 'claude-code', self.version(), 'claude')))

    def test_an_installed_program_is_named_without_asking_npm(self):
        status, out, err, cache = self.run_peer({'npm': NPM_OFFLINE}, installed=True)
        self.assertEqual(status, 0)
        self.assertEqual(out.strip(), os.path.join(cache, 'tolvo', 'claude-code', self.version(), 'claude'))
        self.assertEqual(err, '')


if __name__ == '__main__':
    unittest.main()
