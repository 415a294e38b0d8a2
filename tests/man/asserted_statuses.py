#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the exit statuses that the tests in the given folders expect, one per line.

Read from the GoogleTest sources as they are written here: a case table's exit status field
(an int member named exitStatus or status, given by position or by designator in a named
initializer such as RegpokeCase{...}), and an expectation of a literal status
(EXPECT_EQ(result.exitStatus, 2), EXPECT_EQ(status, 0), EXPECT_EQ(service.wait(), 1)).
"""
import pathlib
import re
import sys

FIELD = re.compile(r"\bstruct\s+(\w+)\s*\{(.*?)\n\};", re.S)
MEMBER = re.compile(r"^\s*([\w:<>,*& ]+?)\s*\b(\w+)\s*(?:=[^;]*)?;", re.M)
LITERAL_EXPECT = re.compile(r"\b(?:EXPECT|ASSERT)_EQ\(\s*(?:[\w.()]*exitStatus|status|[\w.]*\.wait\(\))\s*,\s*(-?\d+)\s*\)")


def split_top(text):
    """The comma-separated items of an initializer body, nested braces, parentheses and
    string literals left whole."""
    items, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c == "'":
            i += 3 if text[i + 1] != "\\" else 4
            continue
        elif c in "{(":
            depth += 1
        elif c in "})":
            depth -= 1
        elif c == "," and depth == 0:
            items.append(text[start:i].strip())
            start = i + 1
        i += 1
    items.append(text[start:].strip())
    return items


def initializers(source, name):
    """The bodies of every Name{...} in source."""
    for match in re.finditer(r"\b" + name + r"\{", source):
        depth, i = 1, match.end()
        while depth:
            c = source[i]
            if c == '"':
                i += 1
                while source[i] != '"':
                    i += 2 if source[i] == "\\" else 1
            elif c == "{":
                depth += 1
            elif c == "}":
                depth -= 1
            i += 1
        yield source[match.end():i - 1]


def statuses(source):
    found = {int(n) for n in LITERAL_EXPECT.findall(source)}
    for struct, body in FIELD.findall(source):
        members = [m.group(2) for m in MEMBER.finditer(body) if "(" not in m.group(0)]
        field = next((f for f in ("exitStatus", "status") if f in members), None)
        if field is None or not re.search(r"\bint\s+" + field + r"\b", body):
            continue
        index = members.index(field)
        for init in initializers(source, struct):
            items = split_top(init)
            designated = [i for i in items if i.startswith(".")]
            value = None
            if designated:
                for item in designated:
                    m = re.fullmatch(r"\." + field + r"\s*=\s*(-?\d+)", item)
                    if m:
                        value = m.group(1)
                default = re.search(r"\bint\s+" + field + r"\s*=\s*(-?\d+)", body)
                if value is None and default:
                    value = default.group(1)
            elif index < len(items) and re.fullmatch(r"-?\d+", items[index]):
                value = items[index]
            if value is not None:
                found.add(int(value))
    return found


def main():
    found = set()
    for folder in sys.argv[1:]:
        for path in sorted(pathlib.Path(folder).glob("*.cpp")):
            found |= statuses(path.read_text())
    for status in sorted(found):
        print(status)


if __name__ == "__main__":
    main()
