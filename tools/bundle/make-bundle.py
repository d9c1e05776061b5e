#!/usr/bin/python3
"""Makes the launcher's self-contained bundle: the executable and one folder of libraries beside it.

    make-bundle.py --launcher EXE --out DIR --lib-folder NAME --base-packages FILE
                   --plugin TYPE=FILE ... [--loaded-by-name SONAME ...] [--strip STRIP] [--patchelf PATCHELF]

DIR/korvalen-launcher is EXE, stripped, with the RUNPATH $ORIGIN/NAME. DIR/NAME holds, under their
sonames, every shared library that EXE, the plugins and the libraries loaded by name need beyond the
files of the base packages, each stripped with the RUNPATH $ORIGIN; DIR/NAME/plugins/TYPE/ holds the
plugins with the RUNPATH $ORIGIN/../.. . Every file is a regular file (no links), so that the folder
publishes as ordinary client files. Whatever resolves neither to the bundle nor to the base fails the
build, as does anything that does not resolve at all.
"""
import argparse
import os
import shutil
import subprocess
import sys


def die(message):
    sys.exit(f"make-bundle.py: {message}")


def base_files(packages_file):
    """The real paths of every file of the base packages, as the build machine has them."""
    with open(packages_file, encoding="utf-8") as f:
        packages = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    files = set()
    for package in packages:
        listed = subprocess.run(["dpkg-query", "-L", package], capture_output=True, text=True)
        if listed.returncode != 0:
            die(f"the base package {package} is not installed on the build machine")
        for path in listed.stdout.splitlines():
            if os.path.isfile(path):
                files.add(os.path.realpath(path))
    return files


def needed(path):
    """(soname, resolved path or None) for every library that path loads, as the loader resolves them."""
    listed = subprocess.run(["ldd", path], capture_output=True, text=True)
    if listed.returncode != 0:
        die(f"ldd {path} failed: {listed.stderr.strip()}")
    out = []
    for line in listed.stdout.splitlines():
        line = line.strip()
        if "=>" in line:
            name, rest = (part.strip() for part in line.split("=>", 1))
            out.append((name, None if rest.startswith("not found") else rest.split(" (")[0]))
        elif line.startswith("/"):
            # The dynamic loader itself, named by its path.
            out.append((os.path.basename(line.split(" (")[0]), line.split(" (")[0]))
    return out


def by_name(soname):
    """Where the loader finds a library that a program opens by name at run time."""
    listed = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True)
    for line in listed.stdout.splitlines():
        fields = line.strip().split(" => ")
        if len(fields) == 2 and fields[0].split(" (")[0] == soname and "x86-64" in fields[0]:
            return fields[1]
    die(f"{soname} is not installed on the build machine")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--lib-folder", required=True)
    parser.add_argument("--base-packages", required=True)
    parser.add_argument("--plugin", action="append", default=[], help="TYPE=FILE: a Qt plugin and its type")
    parser.add_argument("--loaded-by-name", action="append", default=[])
    parser.add_argument("--strip", default="strip")
    parser.add_argument("--patchelf", default="patchelf")
    args = parser.parse_args()

    base = base_files(args.base_packages)
    plugins = []
    for spec in args.plugin:
        kind, _, path = spec.partition("=")
        plugins.append((kind, path))

    roots = [args.launcher] + [path for _, path in plugins] + [by_name(n) for n in args.loaded_by_name]
    libraries = {}  # soname -> real path
    unresolved = []
    for root in roots:
        if root not in (args.launcher, *[p for _, p in plugins]):
            libraries[os.path.basename(root)] = os.path.realpath(root)
        for soname, path in needed(root):
            if path is None:
                unresolved.append(f"{soname} (needed by {root})")
            elif os.path.realpath(path) not in base:
                libraries.setdefault(soname, os.path.realpath(path))
    if unresolved:
        die("the build machine cannot resolve " + ", ".join(unresolved))

    out = args.out
    lib_dir = os.path.join(out, args.lib_folder)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(lib_dir)
    placed = []  # (path in the bundle, RUNPATH, strip option)
    exe = os.path.join(out, "korvalen-launcher")
    shutil.copyfile(args.launcher, exe)
    os.chmod(exe, 0o755)
    placed.append((exe, "$ORIGIN/" + args.lib_folder, "--strip-all"))
    for soname, path in sorted(libraries.items()):
        target = os.path.join(lib_dir, soname)
        shutil.copyfile(path, target)
        os.chmod(target, 0o644)
        placed.append((target, "$ORIGIN", "--strip-unneeded"))
    for kind, path in plugins:
        folder = os.path.join(lib_dir, "plugins", kind)
        os.makedirs(folder, exist_ok=True)
        target = os.path.join(folder, os.path.basename(path))
        shutil.copyfile(path, target)
        os.chmod(target, 0o644)
        placed.append((target, "$ORIGIN/../..", "--strip-unneeded"))
    for path, runpath, option in placed:
        subprocess.run([args.strip, option, path], check=True)
        subprocess.run([args.patchelf, "--set-rpath", runpath, path], check=True)

    # The bundle as the loader now sees it: everything inside it or in the base.
    inside = os.path.realpath(out) + os.sep
    for path, _, _ in placed:
        for soname, resolved in needed(path):
            if resolved is None:
                die(f"{path}: {soname} does not resolve")
            real = os.path.realpath(resolved)
            if not real.startswith(inside) and real not in base:
                die(f"{path}: {soname} resolves to {resolved}, neither in the bundle nor in the base")
    size = sum(os.path.getsize(p) for p, _, _ in placed)
    print(f"bundle {out}: the launcher and {len(placed) - 1} libraries and plugins, {size / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
