#!/usr/bin/env python3
"""Writes the assembly of the `tolvo` executable's lazily loaded libraries.

Every command would otherwise load libgit2, SQLite, OpenSSL's libcrypto, libyaml, RE2 and
libcurl (with libgit2's ssh and TLS libraries and libcurl's two dozen) before `main`, whether it
uses them or not: most of a short command's start-up. Instead, each function of those libraries that the program
calls gets a stub in the executable, under the function's own name. The first call of a stub
hands its index to `tolvo_lazy_resolve` (tolvo-cli/lazy/resolve.cpp), which opens the library,
looks the function up and keeps its address in the stub's slot; every later call jumps there
straight away. The executable is then linked with --as-needed, so the libraries drop out of the
list the loader opens at start.

Usage: lazy_stubs.py OUT.S --archive LIB.a [--archive ...]
                           --lib FILE PACKAGE PATTERN [--lib ...]

A stub is made for every function a library FILE exports (a default-version, text symbol whose
name matches the regular expression PATTERN) that one of the archives leaves undefined. A
library's data (a C++ class's virtual table, say) cannot be reached through a stub: a program
that uses such data keeps that library at start, which the suite's start-up check reports.
PACKAGE is the Debian package that installs FILE, named when it cannot be loaded.
"""
import argparse
import os
import re
import subprocess
import sys


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def undefined_in(archives):
    names = set()
    for archive in archives:
        for line in run('nm', '--undefined-only', '-P', archive).splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[1] == 'U':
                names.add(parts[0])
    return names


def soname_of(path):
    for line in run('readelf', '-dW', path).splitlines():
        match = re.search(r'\(SONAME\).*\[(.+)\]', line)
        if match:
            return match.group(1)
    sys.exit(f'lazy_stubs.py: {path} has no SONAME')


def functions_of(path, pattern):
    found = set()
    for line in run('nm', '-D', '--defined-only', '-P', path).splitlines():
        parts = line.split()
        if len(parts) < 2 or parts[1] not in ('T', 'W', 'i'):
            continue
        name = parts[0]
        if '@' in name:
            # name@@VERSION is the default version, the one dlsym finds; name@VERSION is not.
            name, _, version = name.partition('@')
            if not version.startswith('@'):
                continue
        if re.match(pattern, name):
            found.add(name)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('out')
    parser.add_argument('--archive', action='append', default=[])
    parser.add_argument('--lib', action='append', nargs=3, default=[], metavar=('FILE', 'PACKAGE', 'PATTERN'))
    args = parser.parse_args()

    if len(args.lib) > 16:
        sys.exit('lazy_stubs.py: at most 16 libraries (the resolver keeps 16 handles)')
    wanted = undefined_in(args.archive)
    libs = []  # (soname, package)
    stubs = []  # (name, library index)
    taken = set()
    for path, package, pattern in args.lib:
        real = os.path.realpath(path)
        index = len(libs)
        libs.append((soname_of(real), package))
        for name in sorted(functions_of(real, pattern) & wanted - taken):
            stubs.append((name, index))
            taken.add(name)

    # Names and texts live in one blob addressed by offsets, so the tables need no relocation
    # at start; the slots are zero (in .bss) until their function is first called.
    blob = bytearray()

    def text(s):
        offset = len(blob)
        blob.extend(s.encode() + b'\0')
        return offset

    lib_texts = [(text(soname), text(package)) for soname, package in libs]
    name_offsets = [text(name) for name, _ in stubs]

    out = ["/* Written by scripts/lazy_stubs.py; see there. */", "\t.text"]
    for i, (name, _) in enumerate(stubs):
        out += [
            f'\t.globl {name}',
            f'\t.hidden {name}',
            f'\t.type {name}, @function',
            '\t.p2align 4',
            f'{name}:',
            f'\tmovq tolvo_lazy_slots+{8 * i}(%rip), %r11',
            '\ttestq %r11, %r11',
            f'\tjz 1f',
            '\tjmp *%r11',
            f'1:\tmovl ${i}, %r11d',
            '\tjmp tolvo_lazy_first_call',
            f'\t.size {name}, .-{name}',
        ]
    # The first call of any stub: every register that may carry an argument is kept across the
    # lookup, which then hands over to the function as if it had been called directly.
    out += [
        '\t.p2align 4',
        '\t.type tolvo_lazy_first_call, @function',
        'tolvo_lazy_first_call:',
        '\tpushq %rbp',
        '\tmovq %rsp, %rbp',
        '\tpushq %rdi', '\tpushq %rsi', '\tpushq %rdx', '\tpushq %rcx',
        '\tpushq %r8', '\tpushq %r9', '\tpushq %rax', '\tpushq %r10',
        '\tsubq $128, %rsp',
    ]
    out += [f'\tmovdqu %xmm{k}, {16 * k}(%rsp)' for k in range(8)]
    out += ['\tmovl %r11d, %edi', '\tcall tolvo_lazy_resolve', '\tmovq %rax, %r11']
    out += [f'\tmovdqu {16 * k}(%rsp), %xmm{k}' for k in range(8)]
    out += [
        '\taddq $128, %rsp',
        '\tpopq %r10', '\tpopq %rax', '\tpopq %r9', '\tpopq %r8',
        '\tpopq %rcx', '\tpopq %rdx', '\tpopq %rsi', '\tpopq %rdi',
        '\tpopq %rbp',
        '\tjmp *%r11',
        '\t.size tolvo_lazy_first_call, .-tolvo_lazy_first_call',
    ]
    out += ['\t.section .rodata', '\t.p2align 3']
    out += ['\t.globl tolvo_lazy_stub_count', '\t.hidden tolvo_lazy_stub_count', 'tolvo_lazy_stub_count:',
            f'\t.long {len(stubs)}']
    out += ['\t.globl tolvo_lazy_lib_count', '\t.hidden tolvo_lazy_lib_count', 'tolvo_lazy_lib_count:',
            f'\t.long {len(libs)}']
    out += ['\t.globl tolvo_lazy_libs', '\t.hidden tolvo_lazy_libs', 'tolvo_lazy_libs:']
    out += [f'\t.long {soname}, {package}' for soname, package in lib_texts]
    out += ['\t.globl tolvo_lazy_stubs', '\t.hidden tolvo_lazy_stubs', 'tolvo_lazy_stubs:']
    out += [f'\t.long {offset}, {lib}' for offset, (_, lib) in zip(name_offsets, stubs)]
    out += ['\t.globl tolvo_lazy_text', '\t.hidden tolvo_lazy_text', 'tolvo_lazy_text:']
    for start in range(0, len(blob), 32):
        out.append('\t.byte ' + ', '.join(str(b) for b in blob[start:start + 32]))
    out += ['\t.bss', '\t.p2align 3', '\t.globl tolvo_lazy_slots', '\t.hidden tolvo_lazy_slots', 'tolvo_lazy_slots:',
            f'\t.zero {8 * max(len(stubs), 1)}']
    out += ['\t.section .note.GNU-stack,"",@progbits', '']

    with open(args.out + '.tmp', 'w') as f:
        f.write('\n'.join(out))
    os.replace(args.out + '.tmp', args.out)


if __name__ == '__main__':
    main()
