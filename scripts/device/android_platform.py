# SPDX-License-Identifier: Apache-2.0
"""The Android platform that the device build compiles and links against:
bionic's headers, symbol maps and start-up sources, liblog's vendor headers
and map, libcutils' headers, in the layout of a device tree
(PLATFORM/bionic, PLATFORM/liblog, PLATFORM/libcutils).

From it come what a vendor module at API 33 sees: the include path, the
start-up objects built from bionic's own sources, and stub libraries made
from the maps at API 33 by stubgen.py, so that a call the platform does not
offer there fails to link.
"""

import os
import re
import subprocess
import sys

import stubgen

API_LEVEL = 33
TARGET = f"aarch64-linux-android{API_LEVEL}"
ENVIRONMENT = "TOVRA_ANDROID_PLATFORM"

# What each library's stub comes from, below the platform's root.
MAPS = {
    "libc.so": "bionic/libc/libc.map.txt",
    "libm.so": "bionic/libm/libm.map.txt",
    "libdl.so": "bionic/libdl/libdl.map.txt",
    # liblog is LL-NDK: a vendor module links the stub of its map.
    "liblog.so": "liblog/liblog/liblog.map.txt",
}
REQUIRED = list(MAPS.values()) + [
    "bionic/libc/include/stdio.h",
    "bionic/libc/kernel/uapi/asm-arm64/asm/unistd.h",
    "bionic/libc/kernel/android/uapi",
    "bionic/libc/arch-common/bionic/crtbegin_so.c",
    "liblog/liblog/include_vndk/log/log.h",
    "libcutils/libcutils/include/cutils/properties.h",
]
# libcutils is vendor_available, not LL-NDK: it has no map, and a vendor
# module links its vendor variant. What the project calls of it is listed
# here, each name checked against the platform's libcutils headers, so the
# stub offers nothing the real library lacks.
LIBCUTILS_EXPORTS = {
    "cutils/properties.h": ["property_get", "property_set"],
    "cutils/trace.h": ["atrace_begin_body", "atrace_end_body", "atrace_int_body",
                       "atrace_get_enabled_tags", "atrace_setup"],
    # The variables that trace.h's inline functions read.
    "cutils/trace.h vars": ["atrace_is_ready", "atrace_enabled_tags"],
}


DECLARED_TYPES = r"(?:void|int|int8_t|int32_t|int64_t|uint64_t|bool)"


class PlatformError(Exception):
    pass


CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BESIDE_THE_CHECKOUT = os.path.join(CHECKOUT, "..", "shared", "android")


def locate(option, default=BESIDE_THE_CHECKOUT):
    """The platform's root: --android-platform, else $TOVRA_ANDROID_PLATFORM,
    else ../shared/android beside the checkout. None when there is none; a
    folder named by the option or the variable must be a platform."""
    for candidate, source in ((option, "--android-platform"),
                              (os.environ.get(ENVIRONMENT), ENVIRONMENT),
                              (default, None)):
        if not candidate:
            continue
        path = os.path.abspath(candidate)
        missing = [f for f in REQUIRED if not os.path.exists(os.path.join(path, f))]
        if not missing:
            return path
        if source:
            raise PlatformError(f"{source} names {path}, which is no Android "
                                f"platform: it lacks {', '.join(missing)}")
    return None


class Platform:

    def __init__(self, root, out):
        self.root, self.out = root, out
        bionic = os.path.join(root, "bionic/libc")
        # An NDK ships android/ndk-version.h, which libc++'s headers include
        # for bionic; a platform build has none, so it is made here.
        extra = os.path.join(out, "include")
        os.makedirs(os.path.join(extra, "android"), exist_ok=True)
        with open(os.path.join(extra, "android/ndk-version.h"), "w") as header:
            header.write("#pragma once\n/* Made by the device build: no NDK. */\n"
                         "#define __NDK_MAJOR__ 25\n#define __NDK_MINOR__ 0\n")
        self.system_includes = [
            extra, os.path.join(bionic, "include"),
            os.path.join(bionic, "kernel/uapi"),
            os.path.join(bionic, "kernel/uapi/asm-arm64"),
            os.path.join(bionic, "kernel/android/uapi")]
        self.exports = {
            "liblog": [os.path.join(root, "liblog/liblog/include_vndk")],
            "libcutils": [os.path.join(root, "libcutils/libcutils/include")],
        }
        self.stubs = os.path.join(out, "stubs")
        self.crt = os.path.join(out, "crt")

    @staticmethod
    def target_flags():
        # Android 13's libc has ELF TLS and no __emutls_get_address.
        return [f"--target={TARGET}", "-nostdlibinc", "-fno-emulated-tls"]

    def system_includes_flags(self):
        """bionic's headers; libc++'s go before them in C++."""
        flags = []
        for include in self.system_includes:
            flags += ["-isystem", include]
        return flags

    def compile(self, source, output, extra=()):
        command = ["clang-14"] + self.target_flags() + self.system_includes_flags() + [
            "-O2", "-fPIC", "-Wall", "-Werror", "-Wno-gcc-compat"] + list(extra) + [
            "-c", source, "-o", output]
        run(command)
        return output

    def build_crt(self):
        """crtbegin_so/crtend_so for libraries, crtbegin_dynamic/
        crtend_android for executables, from bionic's own sources."""
        os.makedirs(self.crt, exist_ok=True)
        sources = os.path.join(self.root, "bionic/libc/arch-common/bionic")
        private = ["-I", os.path.join(self.root, "bionic/libc")]
        brand = self.compile(os.path.join(sources, "crtbrand.S"),
                             os.path.join(self.crt, "crtbrand.o"),
                             private + ["-D__ASSEMBLY__",
                                        f"-DPLATFORM_SDK_VERSION={API_LEVEL}"])
        objects = {}
        for name, source, assembly in (("crtbegin_so", "crtbegin_so.c", False),
                                       ("crtend_so", "crtend_so.S", True),
                                       ("crtbegin_dynamic", "crtbegin.c", False),
                                       ("crtend_android", "crtend.S", True)):
            begin = name.startswith("crtbegin")
            obj = self.compile(os.path.join(sources, source),
                               os.path.join(self.crt, name + (".part.o" if begin else ".o")),
                               private + (["-D__ASSEMBLY__"] if assembly else []))
            # The crtbegin objects carry the note that names the API level.
            if begin:
                merged = os.path.join(self.crt, name + ".o")
                run(["ld.lld-14", "-r", obj, brand, "-o", merged])
                obj = merged
            objects[name] = obj
        return objects

    def build_stubs(self, libcxx_lib):
        os.makedirs(self.stubs, exist_ok=True)
        for name, map_file in MAPS.items():
            path = os.path.join(self.root, map_file)
            with open(path) as stream:
                versions = stubgen.parse(stream.read(), path)
            self.link_stub(name, stubgen.stub(versions, "arm64", API_LEVEL, path))
        self.link_stub("libcutils.so", self.libcutils_symbols())
        self.link_stub("libc++.so", libcxx_symbols(libcxx_lib))

    def link_stub(self, name, symbols):
        base = os.path.join(self.stubs, name[:-3])
        with open(base + ".stub.c", "w") as stream:
            stream.write(stubgen.source(symbols))
        obj = self.compile(base + ".stub.c", base + ".stub.o",
                           ["-fno-builtin", "-Wno-incompatible-library-redeclaration",
                            "-Wno-builtin-requires-header"])
        script = stubgen.version_script(symbols)
        versions = []
        if script:
            with open(base + ".stub.map", "w") as stream:
                stream.write(script)
            versions = ["--version-script", base + ".stub.map"]
        run(["ld.lld-14", "-shared", "-soname", name] + versions +
            [obj, "-o", os.path.join(self.stubs, name)])

    def libcutils_symbols(self):
        include = os.path.join(self.root, "libcutils/libcutils/include")
        symbols = []
        for header, names in LIBCUTILS_EXPORTS.items():
            is_var = header.endswith(" vars")
            with open(os.path.join(include, header.split()[0])) as stream:
                text = stream.read()
            for name in names:
                shape = (rf"^\s*extern\s+\w+\s+{name}\s*;" if is_var else
                         rf"^\s*{DECLARED_TYPES}\s+{name}\s*\(")
                if not re.search(shape, text, re.M):
                    raise PlatformError(f"libcutils stub: {name} is not declared "
                                        f"in the platform's {header.split()[0]}")
                symbols.append(stubgen.StubSymbol(name, None, is_var, False))
        return symbols


# Debian's libc++ was built against glibc, whose C types behind a few of its
# names differ from bionic's: a libc++ built for bionic mangles these.
BIONIC_TYPE_NAMES = [("11__mbstate_t", "9mbstate_t"),
                     ("15__locale_struct", "10__locale_t")]


def libcxx_symbols(libcxx_lib):
    """What the platform's libc++.so offers, as Debian's libc++ 14 for arm64
    exports it: libc++ and libc++abi, and the unwinder's _Unwind_ API (the
    platform's libc++.so carries the unwinder). __cxa_demangle is left out:
    the platform's libc++.so does not export it."""
    symbols, seen = [], set()
    for library, keep in (("libc++.so.1", None), ("libc++abi.so.1", None),
                          ("libunwind.so.1", "_Unwind_")):
        listing = subprocess.run(
            ["llvm-nm-14", "-D", "--defined-only", os.path.join(libcxx_lib, library)],
            capture_output=True, text=True, check=True).stdout
        for line in listing.splitlines():
            _, kind, name = line.split()
            name = name.split("@")[0]
            for glibc, bionic in BIONIC_TYPE_NAMES:
                name = name.replace(glibc, bionic)
            if (keep and not name.startswith(keep)) or name in seen or \
                    name == "__cxa_demangle" or name in ("_edata", "_end", "__bss_start"):
                continue
            seen.add(name)
            symbols.append(stubgen.StubSymbol(name, None, kind in "BDRVbdr",
                                              kind in "VW"))
    return symbols


def run(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"device-build: failed ({result.returncode}): "
                 f"{' '.join(command)}\n{result.stdout}{result.stderr}")
