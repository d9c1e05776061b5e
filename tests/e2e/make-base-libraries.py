#!/usr/bin/python3
"""The system library folder of a desktop that has nothing beyond its base, for the sandbox in which
the end-to-end tests run the launcher's bundle.

    make-base-libraries.py --packages FILE --out DIR --list LIST [--also PACKAGE ...]

DIR becomes a copy of /usr/lib/x86_64-linux-gnu that holds only the files (and links) of the
packages in FILE and of the --also packages (what the system's own tools need, which the sandboxed
launcher runs through update.sh): hard links where DIR is on the same file system, copies elsewhere.
The sandbox mounts it over the system's folder. LIST names, one a line, the paths below DIR that
belong to the packages of FILE alone: what the bundle may use of the system.
"""
import argparse
import os
import shutil
import subprocess
import sys

LIBS = "/usr/lib/x86_64-linux-gnu"


def files_of(package):
    listed = subprocess.run(["dpkg-query", "-L", package], capture_output=True, text=True)
    if listed.returncode != 0:
        sys.exit(f"make-base-libraries.py: {package} is not installed")
    return listed.stdout.splitlines()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packages", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--list", required=True)
    parser.add_argument("--also", nargs="*", default=[])
    args = parser.parse_args()
    with open(args.packages, encoding="utf-8") as f:
        packages = [line.strip() for line in f if line.strip() and not line.startswith("#")]

    out = args.out
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    base = set()
    for package in packages + args.also:
        for path in files_of(package):
            # Debian 12 merges /lib into /usr/lib: a package may list either name.
            for prefix in (LIBS, "/lib/x86_64-linux-gnu"):
                if path == prefix or not path.startswith(prefix + "/"):
                    continue
                relative = os.path.relpath(path, prefix)
                if package in packages:
                    base.add(relative)
                target = os.path.join(out, relative)
                if os.path.islink(path):
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    if not os.path.lexists(target):
                        os.symlink(os.readlink(path), target)
                elif os.path.isfile(path):
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    if not os.path.lexists(target):
                        try:
                            os.link(path, target)
                        except OSError:
                            shutil.copy2(path, target)
    with open(args.list, "w", encoding="utf-8") as f:
        f.writelines(name + "\n" for name in sorted(base))
    count = sum(len(names) for _, _, names in os.walk(out))
    print(f"base libraries {out}: {count} files of {len(packages) + len(args.also)} packages")


if __name__ == "__main__":
    main()
