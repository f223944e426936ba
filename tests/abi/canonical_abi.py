#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Puts an abidw dump into one canonical order, in place: abidw lists a
translation unit's declarations in the order it meets them in the debug
information, which differs between two builds of the same tree (another
checkout's paths change the string tables). Sorting the members of every
translation unit and namespace by their text makes the same ABI the same
file. Usage: canonical_abi.py FILE"""
import sys
import xml.etree.ElementTree as ElementTree

SORTED = {"abi-instr", "namespace-decl"}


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
    canonical(tree.getroot())
    ElementTree.indent(tree, space="  ")
    tree.write(path, encoding="unicode", xml_declaration=False)
    with open(path, "a") as stream:
        stream.write("\n")


if __name__ == "__main__":
    main()
