#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Puts an abidw dump into one canonical order, in place: abidw lists a
translation unit's declarations in the order it meets them in the debug
information, and numbers its types in that order too, which differ between
two builds of the same tree (another checkout's paths change the string
tables). Numbering the types by their text and sorting the members of every
translation unit and namespace makes the same ABI the same file. Usage: canonical_abi.py FILE"""
import re
import sys
import xml.etree.ElementTree as ElementTree

SORTED = {"abi-instr", "namespace-decl"}


TYPE_ID = re.compile(r"type-id-\d+")


def renumber_types(root):
    """abidw numbers types in the order it meets them, too: number them by
    what they are instead (their text with every type id blanked out), and
    rewrite every reference."""
    types = [element for element in root.iter()
             if TYPE_ID.fullmatch(element.get("id", ""))]
    def key(indexed):
        index, element = indexed
        text = ElementTree.tostring(element, encoding="unicode")
        return (TYPE_ID.sub("T", text), index)
    mapping = {}
    for number, (_, element) in enumerate(sorted(enumerate(types), key=key)):
        mapping[element.get("id")] = "type-id-%d" % (number + 1)
    for element in root.iter():
        for name, value in element.attrib.items():
            if TYPE_ID.fullmatch(value):
                element.set(name, mapping.get(value, value))


def canonical(element):
    for child in element:
        canonical(child)
    if element.tag in SORTED:
        children = sorted(element, key=lambda child: ElementTree.tostring(child))
        for child in list(element):
            element.remove(child)
        element.extend(children)


def main():
    path = sys.argv[1]
    tree = ElementTree.parse(path)
    renumber_types(tree.getroot())
    canonical(tree.getroot())
    ElementTree.indent(tree, space="  ")
    tree.write(path, encoding="unicode", xml_declaration=False)
    with open(path, "a") as stream:
        stream.write("\n")


if __name__ == "__main__":
    main()
