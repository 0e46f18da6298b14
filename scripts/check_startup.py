#!/usr/bin/env python3
"""Checks that the `tolvo` executable loads only light libraries at start.

Every command pays for each library the loader opens before `main`; the heavier ones (libgit2,
SQLite, OpenSSL, libyaml, RE2, libcurl and what they pull in) are loaded on first use instead
(scripts/lazy_stubs.py). A library that turns up here was linked in
a way the stubs cannot cover, such as the program using its data directly.

Usage: check_startup.py <tolvo executable>. Prints the unexpected libraries; exits 1 if any.
"""
import re
import subprocess
import sys

# The C and C++ runtimes, the sanitizers of a test build, the formatting library start-up
# itself uses, and zlib.
LIGHT = re.compile(r'^(ld-linux.*|libc|libm|libdl|libpthread|librt|libgcc_s|libstdc\+\+|libasan|libubsan|'
                   r'libfmt|libz)\.so(\.\d+)*$')


def main():
    out = subprocess.run(['readelf', '-dW', sys.argv[1]], check=True, capture_output=True, text=True).stdout
    needed = re.findall(r'\(NEEDED\).*\[(.+)\]', out)
    heavy = [lib for lib in needed if not LIGHT.match(lib)]
    for lib in heavy:
        print(f'{sys.argv[1]} loads {lib} at start: call it through a lazily loaded stub instead')
    return 1 if heavy else 0


if __name__ == '__main__':
    sys.exit(main())
