# SPDX-License-Identifier: Apache-2.0
"""Stub libraries from the platform's symbol maps (.map.txt), as the
platform's build system makes them for a vendor module: the symbols that a
library offers at one API level on one architecture, each under the version
the map gives it, with nothing behind them. Linking against a stub is what
makes a call that came in at a later level fail to link.

A map is a linker version script whose comments carry tags:
  introduced=N, introduced-ARCH=N  the level a symbol or version came in
                                   (N is a number or a codename such as S or
                                   Tiramisu); the ARCH form wins for ARCH
  ARCH (arm, arm64, x86, x86_64, riscv64)  only on the architectures named
  var, weak                        a data symbol; a weak one
  versioned=N                      unversioned below level N
  llndk                            offered to vendor modules only (LL-NDK)
  apex, systemapi                  offered to APEX modules only
  platform-only, future            never in a stub for a vendor module
Versions whose names end in _PRIVATE or _PLATFORM are the platform's own.

parse(text, path) returns the versions; stub(versions, arch, api) the
symbols a vendor module at API level `api` may link; source() and
version_script() write them out for the compiler and the linker.
"""

import re

ARCHES = {"arm", "arm64", "x86", "x86_64", "riscv64"}
# Codenames of the levels, as the platform's api map numbers them. A level
# after this table is not known to the platform this build targets.
CODENAMES = {"G": 9, "I": 14, "J": 16, "J-MR1": 17, "J-MR2": 18, "K": 19,
             "L": 21, "L-MR1": 22, "M": 23, "N": 24, "N-MR1": 25, "O": 26,
             "O-MR1": 27, "OMR1": 27, "P": 28, "Q": 29, "R": 30, "S": 31,
             "Sv2": 32, "Tiramisu": 33}
KNOWN_TAGS = ARCHES | {"var", "weak", "llndk", "apex", "systemapi",
                       "platform-only", "future"}


class MapError(Exception):
    pass


class Symbol:
    def __init__(self, name, tags):
        self.name, self.tags = name, tags


class Version:
    def __init__(self, name, base, tags):
        self.name, self.base, self.tags, self.symbols = name, base, tags, []


def level(value, where):
    if value.isdigit():
        return int(value)
    if value in CODENAMES:
        return CODENAMES[value]
    raise MapError(f"{where}: unknown API level {value!r}")


def parse_tags(comment, where):
    tags = comment.split() if comment else []
    for tag in tags:
        key = tag.split("=", 1)[0]
        # introduced-ARCH for an architecture nobody builds (libc's map has
        # an introduced-x64_64) names none: the platform's build takes it.
        if tag in KNOWN_TAGS or key in ("introduced", "versioned") or (
                key.startswith("introduced-")):
            continue
        # Words that are not tags are prose ("Used by libcutils"): the
        # platform's generator ignores them too, so only tag-like words fail.
        if "=" in tag:
            raise MapError(f"{where}: unknown tag {tag!r}")
    return tags


VERSION_START = re.compile(r"^([A-Za-z0-9_]+)\s*\{\s*(?:#(.*))?$")
VERSION_END = re.compile(r"^\}\s*([A-Za-z0-9_]+)?\s*;\s*(?:#.*)?$")
SYMBOL = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)\s*;\s*(?:#(.*))?$")


def parse(text, path="map"):
    versions, current = [], None
    for number, raw in enumerate(text.splitlines(), 1):
        where = f"{path}:{number}"
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if current is None:
            match = VERSION_START.match(line)
            if not match:
                raise MapError(f"{where}: expected a version, got {line!r}")
            current = Version(match.group(1), None, parse_tags(match.group(2), where))
            continue
        match = VERSION_END.match(line)
        if match:
            current.base = match.group(1)
            versions.append(current)
            current = None
            continue
        if re.match(r"^(global|local):\s*(#.*)?$", line) or line.startswith("*;"):
            continue
        match = SYMBOL.match(line)
        if not match:
            raise MapError(f"{where}: expected a symbol, got {line!r}")
        current.symbols.append(Symbol(match.group(1), parse_tags(match.group(2), where)))
    if current is not None:
        raise MapError(f"{path}: version {current.name} is not closed")
    return versions


def introduced(tags, arch, where):
    found = None
    for tag in tags:
        if tag.startswith(f"introduced-{arch}="):
            return level(tag.split("=", 1)[1], where)
        if tag.startswith("introduced="):
            found = level(tag.split("=", 1)[1], where)
    return found


def offered(tags, arch, api, where):
    """Whether tags let a vendor module at level api on arch see it."""
    if "platform-only" in tags or "future" in tags:
        return False
    arches = ARCHES.intersection(tags)
    if arches and arch not in arches:
        return False
    # An LL-NDK stub keeps what is tagged llndk, whatever else it is tagged
    # with; what is only for APEX modules is left out.
    if ("apex" in tags or "systemapi" in tags) and "llndk" not in tags:
        return False
    since = introduced(tags, arch, where)
    return since is None or since <= api


class StubSymbol:
    def __init__(self, name, version, is_var, is_weak):
        self.name, self.version, self.is_var, self.is_weak = name, version, is_var, is_weak


def stub(versions, arch, api, path="map"):
    """The symbols of the stub, in map order. version is None for a symbol
    that is unversioned at this level (versioned=N above api)."""
    symbols, seen = [], set()
    for version in versions:
        if version.name.endswith(("_PRIVATE", "_PLATFORM")):
            continue
        if not offered(version.tags, arch, api, f"{path}: {version.name}"):
            continue
        for symbol in version.symbols:
            where = f"{path}: {symbol.name}"
            if not offered(symbol.tags, arch, api, where) or symbol.name in seen:
                continue
            seen.add(symbol.name)
            versioned_since = None
            for tag in symbol.tags:
                if tag.startswith("versioned="):
                    versioned_since = level(tag.split("=", 1)[1], where)
            name = version.name
            if versioned_since is not None and api < versioned_since:
                name = None
            symbols.append(StubSymbol(symbol.name, name, "var" in symbol.tags,
                                      "weak" in symbol.tags))
    return symbols


def source(symbols):
    """A C file that defines every symbol, functions as empty bodies."""
    lines = ["/* Generated stub: the symbols exist; nothing runs. */"]
    for symbol in symbols:
        weak = "__attribute__((weak)) " if symbol.is_weak else ""
        if symbol.is_var:
            lines.append(f"{weak}int {symbol.name} = 0;")
        else:
            lines.append(f"{weak}void {symbol.name}(void) {{}}")
    return "\n".join(lines) + "\n"


def version_script(symbols):
    """The versions of the stub, each naming its symbols. It hides nothing:
    a symbol it does not name (an unversioned one) stays global, as in the
    library the stub stands for."""
    order, by_version = [], {}
    for symbol in symbols:
        if symbol.version is None:
            continue
        if symbol.version not in by_version:
            order.append(symbol.version)
            by_version[symbol.version] = []
        by_version[symbol.version].append(symbol.name)
    blocks = []
    for version in order:
        names = "".join(f"    {name};\n" for name in by_version[version])
        blocks.append(f"{version} {{\n  global:\n{names}}};\n")
    return "\n".join(blocks)
