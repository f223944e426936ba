# SPDX-License-Identifier: Apache-2.0
"""A strict reader of the Blueprint that Android.bp uses, for the device
build: flat modules of literal values, with commas where Blueprint requires
them, and only the properties that the device build models. Whatever it does
not model is an error that names the property and its place, never dropped.

load(path) returns {name: (kind, properties)} with each module's defaults and
its target.android properties merged in, as Soong merges them for a device.
Errors are BlueprintError, whose text is "FILE:LINE:COLUMN: message".
"""

import json
import os
import re

LIST_PROPERTIES = {"srcs", "cflags", "cppflags", "conlyflags", "defaults",
                   "local_include_dirs", "export_include_dirs", "shared_libs",
                   "static_libs", "header_libs", "whole_static_libs",
                   "ldflags", "test_suites", "default_applicable_licenses",
                   "license_kinds", "license_text", "visibility"}
STRING_PROPERTIES = {"name", "cpp_std", "c_std", "version_script",
                     "compile_multilib"}
# The values Soong takes for compile_multilib.
MULTILIB_VALUES = {"both", "first", "32", "64", "prefer32", "first_prefer32"}
BOOL_PROPERTIES = {"vendor"}
# target: android is merged for a device; linux_glibc is the host's, which a
# device build leaves out. Any other key would change what a device builds.
TARGETS = {"android", "linux_glibc"}
MODULE_KINDS = {"cc_defaults", "cc_library_shared", "cc_library_host_shared",
                "cc_binary", "cc_test", "package", "license"}
# Modules that build nothing and need no name (package) or no sources.
METADATA_KINDS = {"package", "license"}
# Properties whose values name files of the tree.
PATH_PROPERTIES = {"srcs", "local_include_dirs", "export_include_dirs",
                   "version_script", "license_text"}


class BlueprintError(Exception):
    pass


TOKEN = re.compile(
    r'(?P<space>\s+)|(?P<comment>//[^\n]*|/\*.*?\*/)|'
    r'(?P<string>"(?:[^"\\\n]|\\.)*")|(?P<word>[A-Za-z_][A-Za-z0-9_]*)|'
    r'(?P<number>-?[0-9]+)|(?P<punct>[{}\[\]:,=+])', re.S)


class Token:
    def __init__(self, kind, text, line, column):
        self.kind, self.text, self.line, self.column = kind, text, line, column


class Parser:
    def __init__(self, text, path):
        self.path = path
        self.tokens = []
        self.end = None
        line, start, position = 1, 0, 0
        while position < len(text):
            match = TOKEN.match(text, position)
            if match is None:
                self.fail_at(line, position - start + 1,
                             "unexpected %r" % text[position])
            kind = match.lastgroup
            if kind not in ("space", "comment"):
                self.tokens.append(Token(kind, match.group(0), line,
                                         position - start + 1))
            for offset in [m.start() for m in re.finditer("\n", match.group(0))]:
                line += 1
                start = position + offset + 1
            position = match.end()
        self.end = (line, position - start + 1)
        self.index = 0

    def fail_at(self, line, column, message):
        raise BlueprintError("%s:%d:%d: %s" % (self.path, line, column, message))

    def fail(self, token, message):
        if token is None:
            self.fail_at(self.end[0], self.end[1], message)
        self.fail_at(token.line, token.column, message)

    def peek(self):
        return self.tokens[self.index] if self.index < len(self.tokens) else None

    def take(self, expected=None, kind=None):
        token = self.peek()
        if token is None or (expected is not None and token.text != expected) \
                or (kind is not None and token.kind != kind):
            want = repr(expected) if expected else kind
            self.fail(token, "expected %s, found %s" %
                      (want, "the end of the file" if token is None
                       else repr(token.text)))
        self.index += 1
        return token

    def value(self):
        token = self.peek()
        if token is None:
            self.fail(token, "expected a value, found the end of the file")
        if token.text == "{":
            return self.properties()
        if token.text == "[":
            return self.list()
        self.take()
        if token.kind == "string":
            return json.loads(token.text)
        if token.text in ("true", "false"):
            return token.text == "true"
        if token.kind == "number":
            return int(token.text)
        self.fail(token, "expected a literal value, found %r (variables and "
                  "operators are not supported)" % token.text)

    def list(self):
        self.take("[")
        items = []
        while self.peek() is not None and self.peek().text != "]":
            items.append((self.peek(), self.value()))
            if self.peek() is not None and self.peek().text == ",":
                self.take(",")
            elif self.peek() is None or self.peek().text != "]":
                self.fail(self.peek(), "expected ',' or ']' after a list item, "
                          "found %s" % (repr(self.peek().text) if self.peek()
                                        else "the end of the file"))
        self.take("]")
        return Located(items)

    def properties(self):
        self.take("{")
        result = {}
        while self.peek() is not None and self.peek().text != "}":
            name = self.take(kind="word")
            if name.text in result:
                self.fail(name, "property %r is set twice" % name.text)
            self.take(":")
            result[name.text] = (name, self.value())
            if self.peek() is not None and self.peek().text == ",":
                self.take(",")
            elif self.peek() is None or self.peek().text != "}":
                self.fail(self.peek(), "expected ',' or '}' after property %r" %
                          name.text)
        self.take("}")
        return result

    def modules(self):
        while self.peek() is not None:
            kind = self.take(kind="word")
            following = self.peek()
            if following is not None and following.text in ("=", "+"):
                self.fail(kind, "Blueprint variables (%s = ...) are not "
                          "modelled by the device build" % kind.text)
            if kind.text not in MODULE_KINDS:
                self.fail(kind, "module type %r is not modelled" % kind.text)
            yield kind, self.properties()


class Located(list):
    """A list of (token, value) pairs, so that errors can point at items."""


def check(parser, kind, properties, root, inner=False):
    """Checks the types and names of one module's properties and returns
    them as plain values."""
    plain = {}
    for name, (token, value) in properties.items():
        if name == "target" and not inner:
            if not isinstance(value, dict):
                parser.fail(token, "property 'target' must be a map")
            targets = {}
            for target, (target_token, target_value) in value.items():
                if target not in TARGETS:
                    parser.fail(target_token, "target %r is not modelled by the "
                                "device build" % target)
                if not isinstance(target_value, dict):
                    parser.fail(target_token, "target %r must be a map" % target)
                targets[target] = check(parser, kind, target_value, root, True)
            plain[name] = targets
        elif name in LIST_PROPERTIES:
            if not isinstance(value, Located):
                parser.fail(token, "property %r must be a list of strings" % name)
            items = []
            for item_token, item in value:
                if not isinstance(item, str):
                    parser.fail(item_token, "property %r must hold strings" % name)
                items.append(item)
            plain[name] = items
        elif name in STRING_PROPERTIES and not (inner and name == "name"):
            if not isinstance(value, str):
                parser.fail(token, "property %r must be a string" % name)
            if name == "compile_multilib" and value not in MULTILIB_VALUES:
                parser.fail(token, "compile_multilib %r is none of Soong's "
                            "values (%s)" % (value, ", ".join(sorted(MULTILIB_VALUES))))
            plain[name] = value
        elif name in BOOL_PROPERTIES:
            if not isinstance(value, bool):
                parser.fail(token, "property %r must be true or false" % name)
            plain[name] = value
        else:
            parser.fail(token, "property %r is not modelled by the device build"
                        % name)
        if name in PATH_PROPERTIES:
            paths = plain[name] if isinstance(plain[name], list) else [plain[name]]
            for path in paths:
                inside = os.path.normpath(os.path.join(root, path))
                if os.path.isabs(path) or not inside.startswith(root + os.sep):
                    parser.fail(token, "%r in %r is outside the tree" % (path, name))
    return plain


def merge(into, extra):
    """Soong's rule: lists append, maps merge, scalars are replaced."""
    for key, value in extra.items():
        if isinstance(value, list):
            into[key] = into.get(key, []) + value
        elif isinstance(value, dict):
            merge(into.setdefault(key, {}), value)
        else:
            into[key] = value


def parse(text, path, root):
    parser = Parser(text, path)
    modules = {}
    for kind, properties in parser.modules():
        plain = check(parser, kind.text, properties, root)
        if kind.text == "package":
            if "package" in modules:
                parser.fail(kind, "a second package module")
            plain["name"] = "package"
        if "name" not in plain:
            parser.fail(kind, "a %s has no name" % kind.text)
        if plain["name"] in modules:
            parser.fail(properties["name"][0],
                        "module %r is defined twice" % plain["name"])
        modules[plain["name"]] = (kind.text, plain, kind)
    resolved = {}
    for name, (kind, plain, token) in modules.items():
        module = {}
        for default in plain.get("defaults", []):
            if default not in modules or modules[default][0] != "cc_defaults":
                parser.fail(token, "%r names defaults %r, which is no "
                            "cc_defaults module" % (name, default))
            merge(module, modules[default][1])
        merge(module, plain)
        # A device build takes the android target's properties as well.
        merge(module, module.get("target", {}).get("android", {}))
        module.pop("target", None)
        module.pop("defaults", None)
        resolved[name] = (kind, module)
    return resolved


def load(path, root=None):
    root = os.path.realpath(root or os.path.dirname(os.path.abspath(path)))
    try:
        with open(path, encoding="utf-8") as blueprint:
            text = blueprint.read()
    except UnicodeDecodeError as error:
        raise BlueprintError("%s: not UTF-8: %s" % (path, error)) from None
    return parse(text, os.path.relpath(path), root)
