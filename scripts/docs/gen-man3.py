#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Makes the section 3 man pages of the C API from the public header.

Usage: gen-man3.py HEADER OUTDIR VERSION

Writes OUTDIR/libtovra.3 (the overview: the header's own introduction and
every prototype) and one page per exported function or variable, made from
its documentation comment, so that the pages say what the header says.
"""
import os
import re
import sys

DATE = "2026-12-23"


def roff(text):
    """Escapes text for troff: backslashes, and dots or quotes that start a
    line."""
    text = text.replace("\\", "\\e")
    return "\n".join("\\&" + line if line[:1] in (".", "'") else line
                     for line in text.split("\n"))


# A log line's format as the reader sees the line: each conversion becomes
# an italic word for what it prints, and the trailing newline goes.
CONVERSIONS = {"s": "text", "d": "N", "zu": "N", "u": "N", "lx": "hex",
               "llx": "hex", "lu": "N", "ld": "N"}
ITALIC_START, ITALIC_END = "\x01", "\x02"


def message_text(text):
    """Rewrites each quoted format string of a comment for the page."""
    def rewrite(match):
        body = match.group(1)
        if body.endswith("\\n"):
            body = body[:-2]
        body = re.sub(r"%(zu|llx|lx|lu|ld|s|d|u)",
                      lambda m: ITALIC_START + CONVERSIONS[m.group(1)] +
                      ITALIC_END, body)
        return '"' + body + '"'
    return re.sub(r'"([^"]*)"', rewrite, text)


def finish(text):
    """roff() of a comment's text, its messages' placeholders in italics."""
    return (roff(message_text(text)).replace(ITALIC_START, "\\fI")
            .replace(ITALIC_END, "\\fP"))


def comment_text(body):
    lines = []
    for line in body.split("\n"):
        line = re.sub(r"^\s*\*( ?)", "", line)
        lines.append(line.rstrip())
    while lines and not lines[0]:
        lines.pop(0)
    while lines and not lines[-1]:
        lines.pop()
    return lines


def sections(lines):
    """Splits a comment into its description, @return and Thread-safety."""
    parts = {"description": [], "return": [], "threads": []}
    current = "description"
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("@return"):
            current = "return"
            line = stripped[len("@return"):].strip()
        elif stripped.startswith("Thread-safety:"):
            current = "threads"
            line = stripped[len("Thread-safety:"):].strip()
        parts[current].append(line.strip())
    return {key: " ".join(value).strip() for key, value in parts.items()}


def list_paragraphs(text):
    """'- item' runs inside a text become separate indented paragraphs."""
    pieces = re.split(r"\s+-\s+(?=[a-z])", text)
    out = [finish(pieces[0])]
    for piece in pieces[1:]:
        out.append(".IP \\(bu 2\n" + finish(piece))
    return "\n".join(out)


def page(name, prototype, parts, version):
    # A comment that starts with @return describes its symbol by what it
    # gives back.
    summary = parts["description"] or "Returns " + parts["return"]
    out = [
        '.TH %s 3 "%s" "libtovra %s" "libtovra"' % (name, DATE, version),
        # Names of functions are not to be hyphenated.
        ".nh",
        ".SH NAME",
        "%s \\- %s" % (name, roff(first_sentence(summary))),
        ".SH SYNOPSIS",
        ".nf",
        ".B #include <tovra/tovra_qos.h>",
        ".PP",
        ".B %s" % roff(prototype),
        ".fi",
        ".SH DESCRIPTION",
        list_paragraphs(parts["description"] or summary),
    ]
    if parts["return"]:
        out += [".SH RETURN VALUE", list_paragraphs(parts["return"])]
        errors = error_entries(parts["return"])
        if errors:
            out.append(".SH ERRORS")
            for code, condition in errors:
                out += [".TP", ".B %s" % roff(code), finish(condition)]
    if parts["threads"]:
        out += [".SH THREAD SAFETY", finish(parts["threads"])]
    out += [".SH SEE ALSO", ".BR libtovra (3),", ".BR tovra (7)"]
    return "\n".join(out) + "\n"


def error_entries(text):
    """The failures a @return text names, one (code, condition) each: its
    clauses (split at ';') that start with a result code's macro and value,
    or with the driver's positive errno."""
    entries = []
    for clause in re.split(r";\s*", text):
        clause = clause.strip().rstrip(".")
        named = re.match(r"(QOS_ERR_\w+ \(-\d+\))\s+(.*)", clause, re.S)
        driver = re.match(r"(a positive errno)\s+(.*)", clause, re.S)
        match = named or driver
        if match:
            code = match.group(1)
            if driver:
                code = "errno > 0"
            # Only the clause's first sentence: what follows is about all.
            condition = re.split(r"(?<=[a-z0-9)\"])\.\s", match.group(2),
                                 maxsplit=1)[0]
            entries.append((code, condition))
    return entries


def readme_example(header):
    """The README's C example (its "Using it from C"), as lines, or None."""
    readme = os.path.join(os.path.dirname(header), "..", "..", "README.md")
    try:
        with open(readme, encoding="utf-8") as stream:
            text = stream.read()
    except OSError:
        return None
    match = re.search(r"^## Using it from C\n.*?^```c\n(.*?)^```", text,
                      re.M | re.S)
    return match.group(1).rstrip("\n").split("\n") if match else None


def first_sentence(text):
    sentence = re.split(r"(?<=[a-z0-9)])\.\s", text + " ", maxsplit=1)[0]
    return sentence.rstrip(".") or text


def main():
    header, outdir, version = sys.argv[1:4]
    with open(header, encoding="utf-8") as stream:
        source = stream.read()
    intro = comment_text(re.search(r"/\*\n(.*?)\*/", source, re.S).group(1))
    # Each declaration's own comment: the one that ends right before it, and
    # no text of the header in between (a comment body holds no "*/").
    entries = re.findall(
        r"/\*\*((?:(?!\*/).)*)\*/\s*TOVRA_EXPORT\s+((?:extern\s+)?[^;{]*?)"
        r"\s*(?:TOVRA_NOEXCEPT)?\s*;", source, re.S)
    os.makedirs(outdir, exist_ok=True)
    names = []
    for body, prototype in entries:
        prototype = re.sub(r"\s+", " ", prototype)
        name = re.search(r"(\w+)\s*(\(|$)", prototype).group(1)
        names.append((name, prototype + ";"))
        parts = sections(comment_text(body))
        with open(os.path.join(outdir, name + ".3"), "w") as out:
            out.write(page(name, prototype + ";", parts, version))
    if len(names) != 14:
        sys.exit("gen-man3: found %d entries in %s, expected 13 functions "
                 "and gLogLevel" % (len(names), header))

    overview = [
        '.TH libtovra 3 "%s" "libtovra %s" "libtovra"' % (DATE, version),
        ".nh",
        ".SH NAME",
        "libtovra \\- QoS hints and boosts for Android threads through /dev/tovra",
        ".SH SYNOPSIS",
        ".nf",
        ".B #include <tovra/tovra_qos.h>",
        ".PP",
    ]
    overview += [".BI \"%s\"" % roff(prototype).replace('"', '\\(dq')
                 for _, prototype in names]
    overview += [".fi", ".PP", "Link with \\fI\\-ltovra\\fP.",
                 ".SH DESCRIPTION", ".nf"]
    overview += [roff(line) for line in intro]
    see_also = ["%s (3)" % name for name, _ in names] + [
        "tovractl (1)", "tovra-emu (1)", "tovra-driver-check (1)", "tovra (7)"]
    # The comma goes with the section number: ".BR name (3),".
    overview += [".fi"]
    example = readme_example(header)
    if example:
        overview += [".SH EXAMPLES", "Boost a set of threads with the "
                     "defaults of hint 1 and a CPU boost of 60:", ".PP",
                     ".RS", ".nf"] + [roff(line) for line in example] + [
                     ".fi", ".RE"]
    overview += [".SH SEE ALSO"] + [
        ".BR %s%s" % (entry, "," if index < len(see_also) - 1 else "")
        for index, entry in enumerate(see_also)]
    with open(os.path.join(outdir, "libtovra.3"), "w") as out:
        out.write("\n".join(overview) + "\n")


if __name__ == "__main__":
    main()
