#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Builds libtovra, its tools and its tests the way a device tree builds them.

The modules' sources and flags are read from Android.bp, so nothing here can
drift from what the platform's build system compiles. Around them go the
platform's global flags for an arm64 device module (clang 14.0.6 era), in the
platform's order, with clang 14 for aarch64, libc++ 14 and lld. Two variants
come from the same sources and flags:

  android33  for aarch64-linux-android33 against the Android platform
             (bionic's headers, liblog's vendor headers, libcutils' headers),
             linked as a vendor module is linked: bionic's start-up objects,
             stub libraries made from the platform's maps at API 33, the
             version script with --no-undefined-version. Every device module
             (library, tools, cc_test) is linked; nothing here can run it.
  glibc      for aarch64-linux-gnu, glibc standing in for bionic and small
             liblog.so and libcutils.so built from the host stand-ins: the
             unit tests run from it under qemu-aarch64.

Usage: device-build.py [--out DIR] [--libcxx DIR] [--no-run] [--glibc-only]
                       [--android-platform DIR] [--blueprint FILE]
                       [--parse-only]
The platform is --android-platform, else $TOVRA_ANDROID_PLATFORM, else
../shared/android beside the checkout; without one the android33 variant is
skipped with a note, and with CI=true that fails the build.
Each variant has two forms of the library, module (the module's own flags)
and no-exceptions (without -fexceptions, as a module that asks for nothing
gets): the glibc variant's in OUT/module and OUT/no-exceptions, its tests in
OUT/tests, run against both; the android33 variant's all in OUT/android33.
"""

import argparse
import concurrent.futures
import os
import re
import shlex
import subprocess
import sys

import android_platform
import blueprint

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Common global C and C++ flags.
COMMON_GLOBAL = """
-DANDROID -fmessage-length=0 -W -Wall -Wno-unused -Winit-self -Wpointer-arith
-Wunreachable-code-loop-increment -no-canonical-prefixes -DNDEBUG -UDEBUG
-fno-exceptions -Wno-multichar -O2 -g -fdebug-default-version=5
-fno-strict-aliasing -Werror=date-time -Werror=pragma-pack
-Werror=pragma-pack-suspicious-include -Werror=string-plus-int
-Werror=unreachable-code-loop-increment -D__compiler_offsetof=__builtin_offsetof
-faddrsig -fcommon -Werror=int-conversion -Wno-reserved-id-macro
-fcolor-diagnostics -Wno-sign-compare -Wno-defaulted-function-deleted
-Wno-inconsistent-missing-override -Wno-c99-designator -Wno-gnu-designator
-Wno-gnu-folding-constant -Wunguarded-availability
-D__ANDROID_UNAVAILABLE_SYMBOLS_ARE_WEAK__ -ffp-contract=off
-ftrivial-auto-var-init=zero
-enable-trivial-auto-var-init-zero-knowing-it-will-be-removed-from-clang
""".split()

# Device global flags; -nostdlibinc comes with the target (Toolchain), whose
# sysroot stands in for the platform's.
DEVICE_GLOBAL = """
-ffunction-sections -fdata-sections -fno-short-enums -funwind-tables
-fstack-protector-strong -Wa,--noexecstack -D_FORTIFY_SOURCE=2
-fomit-frame-pointer -Wstrict-aliasing=2 -Werror=return-type
-Werror=non-virtual-dtor -Werror=address -Werror=sequence-point
-Werror=format-security
""".split()

CPP_GLOBAL = """
-Wsign-promo -Wimplicit-fallthrough -D_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS
-Wno-gnu-include-next -fvisibility-inlines-hidden -std=gnu++17
""".split()

ARM64 = ["-Werror=implicit-function-declaration", "-march=armv8-a"]

NO_OVERRIDE = """
-Werror=bool-operation -Werror=implicit-int-float-conversion
-Werror=int-in-bool-context -Werror=int-to-pointer-cast
-Werror=pointer-to-int-cast -Werror=string-compare -Werror=xor-used-as-pow
-Wno-void-pointer-to-enum-cast -Wno-void-pointer-to-int-cast
-Wno-pointer-to-int-cast -Werror=fortify-source -Werror=address-of-temporary
-Werror=return-type -Wno-tautological-constant-compare
-Wno-tautological-type-limit-compare -Wno-reorder-init-list
-Wno-implicit-int-float-conversion -Wno-sizeof-array-div
-Wno-tautological-overlap-compare -Wno-deprecated-copy
-Wno-range-loop-construct -Wno-misleading-indentation
-Wno-zero-as-null-pointer-constant -Wno-deprecated-anon-enum-enum-conversion
-Wno-string-compare -Wno-pessimizing-move -Wno-non-c-typedef-for-linkage
-Wno-align-mismatch -Wno-error=unused-but-set-variable
-Wno-error=unused-but-set-parameter
""".split()

DEVICE_LDFLAGS = """
-fuse-ld=lld -Wl,-z,noexecstack -Wl,-z,relro -Wl,-z,now -Wl,--build-id=md5
-Wl,--fatal-warnings -Wl,--no-undefined-version -Wl,--icf=safe
-Wl,-z,separate-code -Wl,-z,separate-loadable-segments
-Wl,-z,max-page-size=4096
""".split()

GLIBC_ARM64 = "/usr/aarch64-linux-gnu"
# Debian's libcutils headers, and the bionic limits they include.
ANDROID_HEADERS = ["/usr/include/android", os.path.join(ROOT, "platform/bionic-shim")]
GTEST = "/usr/src/googletest"

# What the platform's prebuilt libraries export to a module that lists them,
# as Soong passes it on: nothing else is on a module's include path.
PLATFORM_EXPORTS = {
    "libgtest": [f"{GTEST}/googletest/include"],
    "libgtest_main": [f"{GTEST}/googletest/include"],
    # libgmock re-exports libgtest's headers.
    "libgmock": [f"{GTEST}/googlemock/include", f"{GTEST}/googletest/include"],
    "liblog": [],
    "libcutils": ANDROID_HEADERS,
}
# Soong adds these to every cc_test (gtest: true, its default).
CC_TEST_IMPLICIT_LIBS = ["libgtest", "libgtest_main"]
# compile_multilib when a module does not say: a library and a test are
# built for both architectures of a device with a 32-bit secondary one.
DEFAULT_MULTILIB = {"cc_library_shared": "both", "cc_binary": "first",
                    "cc_test": "both"}


# ---- Android.bp: read strictly by blueprint.py


def module_includes(modules, name, platform_exports):
    """A module's include path as Soong makes it: its own local include dirs
    (and export dirs), then what each library it lists exports."""
    kind, module = modules[name]
    includes = [os.path.join(ROOT, d) for d in
                module.get("local_include_dirs", []) +
                module.get("export_include_dirs", [])]
    libraries = (module.get("header_libs", []) + module.get("static_libs", []) +
                 module.get("whole_static_libs", []) + module.get("shared_libs", []))
    if kind == "cc_test":
        libraries = CC_TEST_IMPLICIT_LIBS + libraries
    for library in libraries:
        if library in modules:
            exported = [os.path.join(ROOT, d) for d in
                        modules[library][1].get("export_include_dirs", [])]
        elif library in platform_exports:
            exported = platform_exports[library]
        else:
            sys.exit(f"device-build: {name} lists {library}, which is neither "
                     f"a module of Android.bp nor a platform library modelled "
                     f"here ({', '.join(sorted(platform_exports))})")
        includes += [d for d in exported if d not in includes]
    return includes


def check_multilib(modules):
    """libtovra is for 64-bit ARM: a device module that Soong would also
    build for a 32-bit secondary architecture is refused, since nothing
    builds or tests that variant."""
    wrong = []
    for name, (kind, module) in sorted(modules.items()):
        if kind not in DEFAULT_MULTILIB:
            continue
        multilib = module.get("compile_multilib", DEFAULT_MULTILIB[kind])
        if multilib not in ("64", "first"):
            wrong.append(f"{name} ({kind}): compile_multilib "
                         f"{multilib!r}{' (the default)' if 'compile_multilib' not in module else ''}"
                         " gives a 32-bit variant on a device with a 32-bit "
                         "secondary architecture; say compile_multilib: \"64\"")
    if wrong:
        sys.exit("device-build: " + "\ndevice-build: ".join(wrong))


def load_modules(path):
    try:
        modules = blueprint.load(path, ROOT)
    except blueprint.BlueprintError as error:
        sys.exit("device-build: %s" % error)
    for needed in ("libtovra", "libtovra_unit_tests"):
        if needed not in modules:
            sys.exit(f"device-build: {os.path.relpath(path)} has no module "
                     f"{needed!r}, which the device build builds")
    return modules


# ---- compiling and linking


class Toolchain:
    """The glibc variant: glibc's arm64 headers and libraries in place of
    bionic's, so that what it builds runs under qemu-aarch64."""

    name = "glibc"

    def __init__(self, libcxx):
        self.libcxx_include = os.path.join(libcxx, "usr/lib/llvm-14/include/c++/v1")
        self.libcxx_lib = os.path.join(libcxx, "usr/lib/llvm-14/lib")
        # The platform compiles against its sysroot alone (-nostdlibinc):
        # here that is glibc's arm64 headers, never the host's /usr/include,
        # which would offer headers (gmock, say) no module exported.
        self.target = ["--target=aarch64-linux-gnu", "-nostdlibinc"]
        self.system_includes = ["-idirafter", GLIBC_ARM64 + "/include"]
        self.exports = PLATFORM_EXPORTS
        self.gtest_flags = []

    def compile_flags(self, source, module_flags, includes):
        cpp = not source.endswith(".c")
        flags = ["clang++-14" if cpp else "clang-14"] + self.target
        if cpp:
            # libc++'s headers wrap the C library's, so they come first.
            flags += ["-nostdinc++", "-isystem", self.libcxx_include]
        flags += self.system_includes + COMMON_GLOBAL + DEVICE_GLOBAL
        # C as the platform compiles it, and as CMake does (C 11, extensions).
        flags += CPP_GLOBAL if cpp else ["-std=gnu11"]
        # Soong compiles every device object position-independent.
        flags += ARM64 + ["-fPIC"] + module_flags(cpp)
        for include in includes:
            flags += ["-I", include]
        return flags + NO_OVERRIDE

    def link_command(self, output, objects, extra, shared):
        return (["clang++-14", self.target[0], "-stdlib=libc++"] + DEVICE_LDFLAGS +
                (["-shared"] if shared else ["-pie"]) + objects +
                ["-L", self.libcxx_lib] + extra +
                ([] if shared else ["-lpthread", "-ldl"]) + ["-o", output])

    def link(self, output, objects, extra, shared):
        run(self.link_command(output, objects, extra, shared))
        return output


class AndroidToolchain(Toolchain):
    """The android33 variant: bionic's headers, its start-up objects and
    stub libraries at API 33, linked as Soong links a vendor module."""

    name = "android33"

    def __init__(self, libcxx, platform, out):
        super().__init__(libcxx)
        self.platform = android_platform.Platform(platform, out)
        self.target = self.platform.target_flags()
        self.system_includes = self.platform.system_includes_flags()
        self.exports = dict(PLATFORM_EXPORTS, **self.platform.exports)
        # The platform links the static libc++demangle for __cxa_demangle,
        # which its libc++.so lacks; Debian has no bionic build of it, so
        # this GoogleTest names types as the compiler mangles them.
        self.gtest_flags = ["-DGTEST_HAS_CXXABI_H_=0"]
        self.crt = self.platform.build_crt()
        self.platform.build_stubs(self.libcxx_lib)

    def link_command(self, output, objects, extra, shared):
        if shared:
            start, end = self.crt["crtbegin_so"], self.crt["crtend_so"]
            kind = ["-shared", "-Wl,--no-undefined"]
        else:
            start, end = self.crt["crtbegin_dynamic"], self.crt["crtend_android"]
            kind = ["-pie", "-Wl,-dynamic-linker,/system/bin/linker64",
                    "-Wl,--gc-sections", "-Wl,-z,nocopyreloc"]
        # Every module gets libc++, libc, libm and libdl, in Soong's order.
        return (["clang++-14", self.target[0], "-nostdlib"] + DEVICE_LDFLAGS + kind +
                [start] + objects + ["-L", self.platform.stubs] + extra +
                ["-lc++", "-lc", "-lm", "-ldl", end, "-o", output])


def run(command, **kwargs):
    result = subprocess.run(command, **kwargs)
    if result.returncode != 0:
        sys.exit(f"device-build: failed ({result.returncode}): {shlex.join(command)}")


def compile_all(toolchain, sources, out_dir, module_flags, includes,
                warnings_fail=True):
    """Compiles in parallel. Our sources must build warning-free, not only
    error-free; code that is not ours (GoogleTest) passes warnings_fail=False."""
    jobs = []
    for source in sources:
        obj = os.path.join(out_dir, "obj",
                           re.sub(r"\.(c|cpp|cc)$", ".o", source.lstrip("/")))
        os.makedirs(os.path.dirname(obj), exist_ok=True)
        path = source if os.path.isabs(source) else os.path.join(ROOT, source)
        command = toolchain.compile_flags(source, module_flags, includes)
        jobs.append((command + ["-c", path, "-o", obj], obj))
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        results = list(pool.map(lambda job: subprocess.run(
            job[0], capture_output=True, text=True), jobs))
    failed = False
    for (command, _), result in zip(jobs, results):
        if result.returncode != 0 or (warnings_fail and result.stderr.strip()):
            print(shlex.join(command), file=sys.stderr)
            print(result.stderr, file=sys.stderr)
            failed = True
    if failed:
        sys.exit("device-build: compilation failed or warned")
    return [obj for _, obj in jobs]


def module_flag_reader(module, drop=()):
    def flags(cpp):
        chosen = list(module.get("cflags", []))
        if cpp:
            chosen += module.get("cppflags", [])
            if "cpp_std" in module:
                chosen.append("-std=" + module["cpp_std"])
        else:
            chosen += module.get("conlyflags", [])
        return [flag for flag in chosen if flag not in drop]
    return flags


def build_platform_stand_ins(toolchain, out_dir):
    """liblog.so and libcutils.so with the calls the library needs, for the
    glibc variant: the android33 variant links the platform's stubs."""
    no_module_flags = lambda cpp: ["-fvisibility=hidden"]
    for name, sources in (("liblog.so", ["platform/host/host_log.cpp"]),
                          ("libcutils.so", ["platform/host/host_properties.cpp",
                                            "platform/host/host_trace.cpp"])):
        objects = compile_all(toolchain, sources, out_dir, no_module_flags, [])
        toolchain.link(os.path.join(out_dir, name), objects,
                       [f"-Wl,-soname,{name}"], shared=True)


def library_objects(toolchain, modules, out_dir, drop=()):
    _, module = modules["libtovra"]
    includes = module_includes(modules, "libtovra", toolchain.exports)
    return compile_all(toolchain, module["srcs"], out_dir,
                       module_flag_reader(module, drop), includes)


def library_link_flags(modules, library_dir, version_script=None):
    _, module = modules["libtovra"]
    libs = [f"-l{lib[3:]}" for lib in module.get("shared_libs", [])]
    script = version_script or os.path.join(ROOT, module["version_script"])
    return (["-Wl,-soname,libtovra.so", "-Wl,--no-undefined",
             "-Wl,--version-script," + script, "-L", library_dir] + libs +
            module.get("ldflags", []))


def build_library(toolchain, modules, out_dir, drop=()):
    objects = library_objects(toolchain, modules, out_dir, drop)
    return toolchain.link(os.path.join(out_dir, "libtovra.so"), objects,
                          library_link_flags(modules, out_dir), shared=True)


def build_gtest(toolchain, out_dir):
    includes = [f"{GTEST}/googletest/include", f"{GTEST}/googletest",
                f"{GTEST}/googlemock/include", f"{GTEST}/googlemock"]
    sources = [f"{GTEST}/googletest/src/gtest-all.cc",
               f"{GTEST}/googlemock/src/gmock-all.cc",
               f"{GTEST}/googletest/src/gtest_main.cc"]
    archive = os.path.join(out_dir, "libgtest_all.a")
    if not os.path.exists(archive):
        flags = ["-std=c++17", "-w"] + toolchain.gtest_flags
        objects = compile_all(toolchain, sources, out_dir, lambda cpp: flags,
                              includes, warnings_fail=False)
        run(["llvm-ar-14", "rcs", archive] + objects)
    return archive


def build_test(toolchain, modules, out_dir, library_dir, gtest, name,
               srcs=None, extra_flags=()):
    """A test linked like the cc_test `name`, optionally with other sources."""
    _, module = modules[name]
    includes = module_includes(modules, name, toolchain.exports)
    sources, output = module["srcs"], os.path.join(out_dir, name)
    if srcs:
        # Keep the module's fakes, swap its test files for the given ones.
        sources = [s for s in sources if s.startswith("tests/fakes/")] + srcs
        output = os.path.join(out_dir, os.path.basename(srcs[-1]).split(".")[0])
    flags = module_flag_reader(module)
    objects = compile_all(toolchain, sources, out_dir,
                          lambda cpp: flags(cpp) + toolchain.gtest_flags +
                          list(extra_flags), includes)
    return toolchain.link(output, objects,
                          [gtest, "-L", library_dir, "-ltovra"] +
                          module.get("ldflags", []), shared=False)


def build_binaries(toolchain, modules, out_dir, library_dir):
    """Every cc_binary of Android.bp, linked as on a device."""
    built = []
    for name, (kind, module) in sorted(modules.items()):
        if kind != "cc_binary":
            continue
        includes = module_includes(modules, name, toolchain.exports)
        objects = compile_all(toolchain, module["srcs"], os.path.join(out_dir, "obj", name),
                              module_flag_reader(module), includes)
        libs = [f"-l{lib[3:]}" for lib in module.get("shared_libs", [])]
        built.append(toolchain.link(os.path.join(out_dir, name), objects,
                                    ["-L", library_dir] + libs +
                                    module.get("ldflags", []), shared=False))
    return built


def build_example(toolchain, modules, out_dir, library_dir):
    """The C++ example as a device program is built: clang and libc++, so
    that the kernel job's device form runs it against this libtovra."""
    _, library = modules["libtovra"]
    includes = [os.path.join(ROOT, d) for d in library.get("export_include_dirs", [])]
    objects = compile_all(toolchain, ["examples/typical_use.cpp"], out_dir,
                          lambda cpp: ["-std=c++17"], includes)
    return toolchain.link(os.path.join(out_dir, "tovra_example_cxx"), objects,
                          ["-L", library_dir, "-ltovra"], shared=False)


def run_tests(toolchain, binary, library_dir):
    environment = dict(os.environ,
                       QEMU_LD_PREFIX=GLIBC_ARM64,
                       LD_LIBRARY_PATH=f"{library_dir}:{toolchain.libcxx_lib}")
    print(f"::: {os.path.relpath(binary, ROOT)} against "
          f"{os.path.relpath(library_dir, ROOT)}/libtovra.so", flush=True)
    run(["qemu-aarch64", binary, "--gtest_brief=1"], env=environment)


FORMS = {"module": (), "no-exceptions": ("-fexceptions",)}


def build_glibc(toolchain, modules, out, run_them):
    stand_ins = os.path.join(out, "platform")
    build_platform_stand_ins(toolchain, stand_ins)
    gtest = build_gtest(toolchain, os.path.join(out, "googletest"))
    for form, drop in FORMS.items():
        form_dir = os.path.join(out, form)
        os.makedirs(form_dir, exist_ok=True)
        for name in ("liblog.so", "libcutils.so"):
            target = os.path.join(form_dir, name)
            if not os.path.lexists(target):
                os.symlink(os.path.join(stand_ins, name), target)
        library = build_library(toolchain, modules, form_dir, drop)
        print(f"::: built {os.path.relpath(library, ROOT)}", flush=True)
    # The test binaries are built once; each form of the library is swapped
    # in at load time.
    tests_dir = os.path.join(out, "tests")
    library_dir = os.path.join(out, "module")
    tests = [build_test(toolchain, modules, tests_dir, library_dir, gtest,
                        "libtovra_unit_tests")]
    # The allocation tests replace glibc's malloc, so they are no device
    # module; they run here to show the out-of-memory path in both forms.
    tests.append(build_test(toolchain, modules, tests_dir, library_dir, gtest,
                            "libtovra_unit_tests",
                            srcs=["tests/alloc/allocation_test.cpp"],
                            extra_flags=["-fexceptions"]))
    example = build_example(toolchain, modules, os.path.join(out, "examples"),
                            library_dir)
    print(f"::: built {os.path.relpath(example, ROOT)}", flush=True)
    if run_them:
        for form in FORMS:
            for test in tests:
                run_tests(toolchain, test, os.path.join(out, form))


# What a device loads for each module, as the stubs name it.
ANDROID_NEEDED = {
    "libtovra.so": ["liblog.so", "libcutils.so", "libc++.so", "libc.so", "libm.so",
                    "libdl.so"],
}
INTERPRETER = "/system/bin/linker64"


def check_android_binary(path, shared):
    """An Android binary: bionic's linker, NEEDED only what the platform has,
    no glibc symbol version."""
    dynamic = subprocess.run(["llvm-readelf-14", "-d", "-l", "-V", path],
                             capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    problems = [f"needs {n}, which a device does not have" for n in needed
                if n not in ANDROID_NEEDED["libtovra.so"] + ["libtovra.so"]]
    interpreter = re.search(r"Requesting program interpreter: ([^\]]+)\]", dynamic)
    if shared and interpreter:
        problems.append(f"asks for an interpreter ({interpreter.group(1)})")
    if not shared and (not interpreter or interpreter.group(1) != INTERPRETER):
        problems.append(f"interpreter {interpreter and interpreter.group(1)}, not {INTERPRETER}")
    if "GLIBC_" in dynamic:
        problems.append("refers to a glibc symbol version")
    expected = ANDROID_NEEDED.get(os.path.basename(path))
    if expected is not None and sorted(needed) != sorted(expected):
        problems.append(f"NEEDED {needed}, want {expected}")
    if problems:
        sys.exit(f"device-build: {os.path.relpath(path, ROOT)}: " + "; ".join(problems))


def link_must_fail(toolchain, output, objects, extra, want):
    """A link that the device's link rules must refuse, with `want` in
    lld's message."""
    result = subprocess.run(toolchain.link_command(output, objects, extra, shared=True),
                            capture_output=True, text=True)
    if result.returncode == 0 or want not in result.stderr:
        sys.exit(f"device-build: a link that must fail ({want!r}) "
                 f"{'passed' if result.returncode == 0 else 'failed otherwise'}:\n"
                 f"{result.stderr}")
    print(f"::: refused as it must be: {want}", flush=True)


def prove_link_rules(toolchain, modules, out):
    """The link refuses a libc call that API 33 lacks and a version script
    that names a symbol the library does not define."""
    proof = os.path.join(out, "link-proof")
    os.makedirs(proof, exist_ok=True)
    objects = library_objects(toolchain, modules, os.path.join(out, "module"))
    late_call = os.path.join(proof, "late_call.c")
    with open(late_call, "w") as stream:
        stream.write("/* bionic has it from API 35; its API-33 headers do not\n"
                     " * declare it, so a source that wants it declares it. */\n"
                     "const char* strerrorname_np(int error);\n"
                     "const char* tovraLateCall(int error) {\n"
                     "  return strerrorname_np(error);\n}\n")
    late = compile_all(toolchain, [late_call], proof, lambda cpp: [], [])
    link_must_fail(toolchain, os.path.join(proof, "late.so"), objects + late,
                   library_link_flags(modules, out),
                   "undefined symbol: strerrorname_np")
    _, module = modules["libtovra"]
    with open(os.path.join(ROOT, module["version_script"])) as stream:
        script = stream.read()
    broken = os.path.join(proof, "missing.map")
    with open(broken, "w") as stream:
        stream.write(script.replace("global:", "global:\n    tovraNoSuchFunction;", 1))
    link_must_fail(toolchain, os.path.join(proof, "missing.so"), objects,
                   library_link_flags(modules, out, broken),
                   "version script assignment of 'TOVRA_1' to symbol "
                   "'tovraNoSuchFunction' failed: symbol not defined")


def build_android(toolchain, modules, out):
    for form, drop in FORMS.items():
        library = build_library(toolchain, modules, os.path.join(out, form), drop)
        check_android_binary(library, shared=True)
        print(f"::: built {os.path.relpath(library, ROOT)}", flush=True)
    library_dir = os.path.join(out, "module")
    for binary in build_binaries(toolchain, modules, os.path.join(out, "bin"),
                                 library_dir):
        check_android_binary(binary, shared=False)
        print(f"::: built {os.path.relpath(binary, ROOT)}", flush=True)
    gtest = build_gtest(toolchain, os.path.join(out, "googletest"))
    test = build_test(toolchain, modules, os.path.join(out, "tests"), library_dir,
                      gtest, "libtovra_unit_tests")
    check_android_binary(test, shared=False)
    print(f"::: built {os.path.relpath(test, ROOT)} (linked, not run: no bionic "
          f"runtime here)", flush=True)
    prove_link_rules(toolchain, modules, out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(ROOT, "build/device"))
    parser.add_argument("--libcxx", default=None)
    parser.add_argument("--no-run", action="store_true")
    parser.add_argument("--glibc-only", action="store_true",
                        help="only the variant that runs under qemu")
    parser.add_argument("--android-platform", metavar="DIR",
                        help=f"the platform's root (default: ${android_platform.ENVIRONMENT}, "
                             "else ../shared/android beside the checkout)")
    parser.add_argument("--blueprint", default=os.path.join(ROOT, "Android.bp"),
                        help="the module file (default: Android.bp)")
    parser.add_argument("--parse-only", action="store_true",
                        help="only read the module file and report its faults")
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    libcxx = os.path.abspath(args.libcxx or os.path.join(out, "libcxx"))
    modules = load_modules(args.blueprint)
    check_multilib(modules)
    if args.parse_only:
        print("::: %s: %d modules" % (os.path.relpath(args.blueprint), len(modules)))
        return

    platform = None
    if not args.glibc_only:
        try:
            platform = android_platform.locate(args.android_platform)
        except android_platform.PlatformError as error:
            sys.exit(f"device-build: {error}")
        if platform is None:
            message = (f"no Android platform: give --android-platform DIR or "
                       f"${android_platform.ENVIRONMENT} (the folder with bionic/, "
                       f"liblog/ and libcutils/)")
            if os.environ.get("CI") == "true":
                sys.exit(f"device-build: {message}; CI builds for Android")
            print(f"device-build: {message}; only the glibc variant is built",
                  file=sys.stderr, flush=True)
    if platform:
        android_out = os.path.join(out, "android33")
        try:
            toolchain = AndroidToolchain(libcxx, platform, android_out)
        except android_platform.PlatformError as error:
            sys.exit(f"device-build: {error}")
        print(f"::: android33 against {platform}", flush=True)
        build_android(toolchain, modules, android_out)
    build_glibc(Toolchain(libcxx), modules, out, not args.no_run)


if __name__ == "__main__":
    main()
