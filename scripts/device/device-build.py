#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Builds libtovra and libtovra_unit_tests the way a device tree builds them.

The modules' sources and flags are read from Android.bp, so nothing here can
drift from what the platform's build system compiles. Around them go the
platform's global flags for an arm64 device module (clang 14.0.6 era), in the
platform's order, with clang 14 for aarch64, libc++ 14 and lld. glibc for
arm64 stands in for bionic, and two small libraries named liblog.so and
libcutils.so, built from the host stand-ins, stand in for the platform's.

Usage: device-build.py [--out DIR] [--libcxx DIR] [--no-run]
                       [--blueprint FILE] [--parse-only]
Builds two forms of the library, OUT/module (the module's own flags) and
OUT/no-exceptions (the module's flags without -fexceptions, as a module that
asks for nothing gets), and runs the unit tests against both under
qemu-aarch64.
"""

import argparse
import concurrent.futures
import os
import re
import shlex
import subprocess
import sys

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


def module_includes(modules, name):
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
        elif library in PLATFORM_EXPORTS:
            exported = PLATFORM_EXPORTS[library]
        else:
            sys.exit(f"device-build: {name} lists {library}, which is neither "
                     f"a module of Android.bp nor a platform library modelled "
                     f"here ({', '.join(sorted(PLATFORM_EXPORTS))})")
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

    def __init__(self, libcxx):
        self.libcxx_include = os.path.join(libcxx, "usr/lib/llvm-14/include/c++/v1")
        self.libcxx_lib = os.path.join(libcxx, "usr/lib/llvm-14/lib")
        # The platform compiles against its sysroot alone (-nostdlibinc):
        # here that is glibc's arm64 headers, never the host's /usr/include,
        # which would offer headers (gmock, say) no module exported.
        self.target = ["--target=aarch64-linux-gnu", "-nostdlibinc",
                       "-idirafter", GLIBC_ARM64 + "/include"]
        self.cxx_runtime = ["-nostdinc++", "-isystem",
                            self.libcxx_include]

    def compile_flags(self, source, module_flags, includes):
        cpp = not source.endswith(".c")
        flags = ["clang++-14" if cpp else "clang-14"] + self.target
        if cpp:
            flags += self.cxx_runtime
        flags += COMMON_GLOBAL + DEVICE_GLOBAL
        # C as the platform compiles it, and as CMake does (C 11, extensions).
        flags += CPP_GLOBAL if cpp else ["-std=gnu11"]
        # Soong compiles every device object position-independent.
        flags += ARM64 + ["-fPIC"] + module_flags(cpp)
        for include in includes:
            flags += ["-I", include]
        return flags + NO_OVERRIDE

    def link(self, output, objects, extra):
        command = (["clang++-14", self.target[0], "-stdlib=libc++"] +
                   DEVICE_LDFLAGS + objects + ["-L", self.libcxx_lib] + extra +
                   ["-o", output])
        run(command)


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
    """liblog.so and libcutils.so with the calls the library needs."""
    no_module_flags = lambda cpp: ["-fvisibility=hidden"]
    for name, sources in (("liblog.so", ["platform/host/host_log.cpp"]),
                          ("libcutils.so", ["platform/host/host_properties.cpp",
                                            "platform/host/host_trace.cpp"])):
        objects = compile_all(toolchain, sources, out_dir, no_module_flags, [])
        toolchain.link(os.path.join(out_dir, name), objects,
                       ["-shared", f"-Wl,-soname,{name}"])


def build_library(toolchain, modules, out_dir, drop=()):
    _, module = modules["libtovra"]
    includes = module_includes(modules, "libtovra")
    objects = compile_all(toolchain, module["srcs"], out_dir,
                          module_flag_reader(module, drop), includes)
    libs = [f"-l{lib[3:]}" for lib in module.get("shared_libs", [])]
    toolchain.link(
        os.path.join(out_dir, "libtovra.so"), objects,
        ["-shared", "-Wl,-soname,libtovra.so", "-Wl,--no-undefined",
         "-Wl,--version-script," + os.path.join(ROOT, module["version_script"]),
         "-L", out_dir] + libs + module.get("ldflags", []))
    return os.path.join(out_dir, "libtovra.so")


def build_gtest(toolchain, out_dir):
    includes = [f"{GTEST}/googletest/include", f"{GTEST}/googletest",
                f"{GTEST}/googlemock/include", f"{GTEST}/googlemock"]
    sources = [f"{GTEST}/googletest/src/gtest-all.cc",
               f"{GTEST}/googlemock/src/gmock-all.cc",
               f"{GTEST}/googletest/src/gtest_main.cc"]
    archive = os.path.join(out_dir, "libgtest_all.a")
    if not os.path.exists(archive):
        flags = lambda cpp: ["-std=c++17", "-w"]
        objects = compile_all(toolchain, sources, out_dir, flags, includes,
                              warnings_fail=False)
        run(["llvm-ar-14", "rcs", archive] + objects)
    return archive


def build_test(toolchain, modules, out_dir, library_dir, gtest, name,
               srcs=None, extra_flags=()):
    """A test linked like the cc_test `name`, optionally with other sources."""
    _, module = modules[name]
    archive = gtest
    includes = module_includes(modules, name)
    sources, output = module["srcs"], os.path.join(out_dir, name)
    if srcs:
        # Keep the module's fakes, swap its test files for the given ones.
        sources = [s for s in sources if s.startswith("tests/fakes/")] + srcs
        output = os.path.join(out_dir, os.path.basename(srcs[-1]).split(".")[0])
    flags = module_flag_reader(module)
    objects = compile_all(toolchain, sources, out_dir,
                          lambda cpp: flags(cpp) + list(extra_flags), includes)
    toolchain.link(output, objects,
                   ["-pie", archive, "-L", library_dir, "-ltovra", "-lpthread",
                    "-ldl"] + module.get("ldflags", []))
    return output


def compile_android_branches(toolchain, modules, out_dir):
    """The tools' __ANDROID__ code, compiled as on a device (not linked: the
    host's libcutils stand-in has no property_set)."""
    for name, (kind, module) in modules.items():
        if kind != "cc_binary":
            continue
        includes = module_includes(modules, name)
        flags = module_flag_reader(module)
        compile_all(toolchain, module["srcs"], os.path.join(out_dir, name),
                    lambda cpp: ["-D__ANDROID__"] + flags(cpp), includes)
        print(f"::: compiled {name} with __ANDROID__", flush=True)


def build_example(toolchain, modules, out_dir, library_dir):
    """The C++ example as a device program is built: clang and libc++, so
    that the kernel job's device form runs it against this libtovra."""
    _, library = modules["libtovra"]
    includes = [os.path.join(ROOT, d) for d in library.get("export_include_dirs", [])]
    objects = compile_all(toolchain, ["examples/typical_use.cpp"], out_dir,
                          lambda cpp: ["-std=c++17"], includes)
    output = os.path.join(out_dir, "tovra_example_cxx")
    toolchain.link(output, objects, ["-pie", "-L", library_dir, "-ltovra"])
    return output


def run_tests(toolchain, binary, library_dir):
    environment = dict(os.environ,
                       QEMU_LD_PREFIX=GLIBC_ARM64,
                       LD_LIBRARY_PATH=f"{library_dir}:{toolchain.libcxx_lib}")
    print(f"::: {os.path.relpath(binary, ROOT)} against "
          f"{os.path.relpath(library_dir, ROOT)}/libtovra.so", flush=True)
    run(["qemu-aarch64", binary, "--gtest_brief=1"], env=environment)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(ROOT, "build/device"))
    parser.add_argument("--libcxx", default=None)
    parser.add_argument("--no-run", action="store_true")
    parser.add_argument("--blueprint", default=os.path.join(ROOT, "Android.bp"),
                        help="the module file (default: Android.bp)")
    parser.add_argument("--parse-only", action="store_true",
                        help="only read the module file and report its faults")
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    toolchain = Toolchain(os.path.abspath(args.libcxx or os.path.join(out, "libcxx")))
    modules = load_modules(args.blueprint)
    check_multilib(modules)
    if args.parse_only:
        print("::: %s: %d modules" % (os.path.relpath(args.blueprint), len(modules)))
        return

    stand_ins = os.path.join(out, "platform")
    build_platform_stand_ins(toolchain, stand_ins)
    gtest = build_gtest(toolchain, os.path.join(out, "googletest"))

    forms = {"module": (), "no-exceptions": ("-fexceptions",)}
    for form, drop in forms.items():
        form_dir = os.path.join(out, form)
        os.makedirs(form_dir, exist_ok=True)
        for name in ("liblog.so", "libcutils.so"):
            target = os.path.join(form_dir, name)
            if not os.path.lexists(target):
                os.symlink(os.path.join(stand_ins, name), target)
        library = build_library(toolchain, modules, form_dir, drop)
        print(f"::: built {os.path.relpath(library, ROOT)}", flush=True)
    compile_android_branches(toolchain, modules, os.path.join(out, "android"))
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
    if not args.no_run:
        for form in forms:
            for test in tests:
                run_tests(toolchain, test, os.path.join(out, form))

if __name__ == "__main__":
    main()
