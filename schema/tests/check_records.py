#!/usr/bin/python3
"""Validates the project's records against its JSON Schemas (draft 2020-12)
with python3-jsonschema, an implementation independent of the library.

A record does not name its kind, so each document is checked against the
schemas its context gives:
  --golden   echoes kept by the test programs, <suite>.<test>.<n>.json, and
  --samples  echoes of lumenfold_schema_samples, sample.<kind>.<case>.json:
             by the first row of echo-kinds.txt whose pattern matches the name;
  --host-log the sample host's log file (pretty JSON objects one after the
             other) and --host-lines its JSON Lines output: the n-th echo is
             the n-th line's event, so the line's type gives the echo's kind;
  --cases    accepted.jsonl (documents each schema must accept) and
             refused.jsonl (one failing fixture per rule, each must be refused).
An echo a schema refuses is an error, unless it equals a failing fixture of
that schema (the library's own output of a case the schema exists to catch).
"""

import argparse
import copy
import fnmatch
import json
import pathlib
import re
import sys

import jsonschema
from jsonschema import Draft202012Validator, RefResolver

ECHO = "echo.schema.json"
LINE = "jsonl-line.schema.json"
ANONYMISED_LINE = LINE + "#/$defs/anonymisedLine"


class RecordError(Exception):
    pass


def reject_constant(name):
    raise ValueError(f"{name} is not JSON")


def unique_members(pairs):
    names = [name for name, _ in pairs]
    for name in names:
        if names.count(name) > 1:
            raise ValueError(f'member "{name}" appears twice')
    return dict(pairs)


# Strict JSON: no NaN or Infinity (Python's json accepts them) and no member
# named twice in one object (Python's json keeps the last one).
DECODER = json.JSONDecoder(object_pairs_hook=unique_members, parse_constant=reject_constant)


def parse(text, where):
    try:
        value, end = DECODER.raw_decode(text)
    except ValueError as e:
        raise RecordError(f"{where}: {e}") from None
    if text[end:].strip():
        raise RecordError(f"{where}: text after the JSON value")
    return value


def read_text(path):
    try:
        return path.read_bytes().decode("utf-8")
    except UnicodeDecodeError as e:
        raise RecordError(f"{path}: not UTF-8: {e}") from None


def split_concatenated(text, where):
    """The JSON values of a text that holds them one after the other."""
    values = []
    position = 0
    space = re.compile(r"[ \t\r\n]*")
    while True:
        position = space.match(text, position).end()
        if position == len(text):
            return values
        try:
            value, position = DECODER.raw_decode(text, position)
        except ValueError as e:
            raise RecordError(f"{where}: {e}") from None
        values.append(value)


def read_lines(path):
    """The JSON value of every line; each line ends with a line feed."""
    text = read_text(path)
    if text and not text.endswith("\n"):
        raise RecordError(f"{path}: the last line has no line feed")
    values = []
    for number, line in enumerate(text.split("\n")[:-1], start=1):
        where = f"{path}:{number}"
        # A reader that splits lines at U+2028/U+2029 must see the same lines.
        if "\u2028" in line or "\u2029" in line:
            raise RecordError(f"{where}: U+2028 or U+2029 not escaped")
        values.append(parse(line, where))
    return values


class Schemas:
    def __init__(self, folder):
        self.documents = {}
        for path in sorted(folder.glob("*.schema.json")):
            schema = parse(read_text(path), str(path))
            Draft202012Validator.check_schema(schema)
            if schema.get("$id") != path.name:
                raise RecordError(f'{path}: "$id" must be its file name, "{path.name}"')
            self.documents[path.name] = schema
        self.validators = {}

    def validator(self, name):
        if name not in self.validators:
            file, _, fragment = name.partition("#")
            if file not in self.documents:
                raise RecordError(f"no schema {file}")

            def no_network(uri):
                raise RecordError(f"reference to {uri} outside the schema folder")

            # A fragment is reached through a reference from a schema of its
            # own; every reference resolves within the folder's documents.
            root = {"$ref": name} if fragment else self.documents[file]
            resolver = RefResolver(
                base_uri="" if fragment else file,
                referrer=root,
                store=dict(self.documents),
                handlers={"http": no_network, "https": no_network, "file": no_network},
            )
            self.validators[name] = Draft202012Validator(root, resolver=resolver)
        return self.validators[name]

    def problems(self, name, document):
        errors = sorted(self.validator(name).iter_errors(document), key=lambda e: list(e.path))
        return [f"{'/'.join(map(str, e.absolute_path)) or '(root)'}: {e.message}" for e in errors]


def pointer_parts(pointer):
    if not pointer.startswith("/"):
        raise RecordError(f'"{pointer}" is not a JSON pointer')
    return [p.replace("~1", "/").replace("~0", "~") for p in pointer[1:].split("/")]


def build_case(row, bases, where):
    """The document of a case row: "document" as given, or "base" with "set"
    (pointer -> value) applied and then the members under "remove" removed."""
    if "document" in row:
        return row["document"]
    if row.get("base") not in bases:
        raise RecordError(f"{where}: no base {row.get('base')}")
    document = copy.deepcopy(bases[row["base"]])
    for pointer, value in row.get("set", {}).items():
        *parents, last = pointer_parts(pointer)
        node = document
        for part in parents:
            node = node[part]
        node[last] = value
    for pointer in row.get("remove", []):
        *parents, last = pointer_parts(pointer)
        node = document
        for part in parents:
            node = node[part]
        if last not in node:
            raise RecordError(f"{where}: nothing to remove at {pointer}")
        del node[last]
    return document


def read_kinds(path):
    """Rows of echo-kinds.txt: (pattern, [(schema, must_be_valid), ...])."""
    rows = []
    for number, line in enumerate(read_text(path).splitlines(), start=1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        pattern, *names = line.split()
        if not names:
            raise RecordError(f"{path}:{number}: a pattern without schemas")
        expectations = [(n[1:], False) if n.startswith("!") else (n, True) for n in names]
        rows.append((pattern, [(n + ".schema.json", valid) for n, valid in expectations]))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--schemas", "--cases", "--golden", "--samples", "--host-log", "--host-lines"):
        parser.add_argument(option, required=True, type=pathlib.Path)
    args = parser.parse_args()

    schemas = Schemas(args.schemas)
    failures = []
    counts = {"test echoes": 0, "sample echoes": 0, "host echoes": 0, "host lines": 0,
              "accepted cases": 0}

    bases = {p.name: parse(read_text(p), str(p)) for p in sorted((args.cases / "bases").glob("*.json"))}
    refused_rows = [(i, parse(line, f"refused.jsonl:{i}"))
                    for i, line in enumerate(read_text(args.cases / "refused.jsonl").splitlines(), 1)
                    if line.strip()]
    accepted_rows = [(i, parse(line, f"accepted.jsonl:{i}"))
                     for i, line in enumerate(read_text(args.cases / "accepted.jsonl").splitlines(), 1)
                     if line.strip()]

    # Every failing fixture must be refused, and a fixture built on a base
    # changes a document that is valid itself, so that its one change is what
    # the schema refuses.
    fixtures_refused = 0
    known = []  # (schema, document) of the fixtures
    for number, row in refused_rows:
        where = f"refused.jsonl:{number} ({row.get('rule', '?')})"
        document = build_case(row, bases, where)
        if "base" in row and schemas.problems(row["schema"], bases[row["base"]]):
            failures.append(f"{where}: its base {row['base']} is not valid for {row['schema']}")
        if schemas.problems(row["schema"], document):
            fixtures_refused += 1
            known.append((row["schema"], document))
        else:
            failures.append(f"{where}: accepted by {row['schema']}")

    for number, row in accepted_rows:
        where = f"accepted.jsonl:{number} ({row.get('case', '?')})"
        problems = schemas.problems(row["schema"], build_case(row, bases, where))
        failures.extend(f"{where}: {row['schema']}: {p}" for p in problems)
        if not problems:
            counts["accepted cases"] += 1

    known_refusals = []

    def check(document, expectations, where, count):
        valid = True
        for name, must_be_valid in [(ECHO, True)] + expectations:
            problems = schemas.problems(name, document)
            if must_be_valid and problems:
                valid = False
                if (name, document) in known:
                    known_refusals.append(f"{where} by {name}")
                else:
                    failures.extend(f"{where}: {name}: {p}" for p in problems)
            elif not must_be_valid and not problems:
                valid = False
                failures.append(f"{where}: accepted by {name}, which must refuse it")
        if valid:
            counts[count] += 1

    kinds = read_kinds(args.cases / "echo-kinds.txt")
    used = set()
    for folder, count in ((args.golden, "test echoes"), (args.samples, "sample echoes")):
        paths = sorted(folder.glob("*.json"))
        if not paths:
            failures.append(f"{folder}: no echo kept")
        for path in paths:
            name = re.sub(r"(\.[0-9]+)?\.json$", "", path.name)
            row = next((r for r in kinds if fnmatch.fnmatchcase(name, r[0])), None)
            if row is None:
                failures.append(f"{path.name}: no row of echo-kinds.txt matches")
                continue
            used.add(row[0])
            check(parse(read_text(path), str(path)), [e for e in row[1] if e[0] != ECHO],
                  path.name, count)
    failures.extend(f'echo-kinds.txt: "{p}" matches no echo kept'
                    for p, _ in kinds if p not in used)

    # The sample host: the n-th echo is the event of the n-th line.
    echoes = split_concatenated(read_text(args.host_log), str(args.host_log))
    lines = read_lines(args.host_lines)
    if not lines or len(echoes) != len(lines):
        failures.append(f"the sample host wrote {len(echoes)} echoes and {len(lines)} lines")
    for number, (echo, line) in enumerate(zip(echoes, lines), start=1):
        action = isinstance(line, dict) and line.get("type") == "AnalyticsEvent"
        # The sample host submits every event that is not an action through
        # the anonymised path.
        echo_kind = "action-echo.schema.json" if action else "anonymised-echo.schema.json"
        check(echo, [(echo_kind, True)], f"{args.host_log.name} echo {number}", "host echoes")
        line_kind = LINE if action else ANONYMISED_LINE
        line_problems = schemas.problems(line_kind, line)
        failures.extend(f"{args.host_lines.name}:{number}: {line_kind}: {p}" for p in line_problems)
        if not line_problems:
            counts["host lines"] += 1

    valid = sum(counts.values())
    print(f"{valid} documents valid ({', '.join(f'{n} {k}' for k, n in counts.items())})")
    if known_refusals:
        print(f"{len(known_refusals)} echoes refused as failing fixtures say they must be:")
        for refusal in known_refusals:
            print(f"  {refusal}")
    print(f"{fixtures_refused} of {len(refused_rows)} failing fixtures refused")
    print(f"(python3-jsonschema {jsonschema_version()}, draft 2020-12)")
    if failures:
        for failure in failures:
            print(f"error: {failure}", file=sys.stderr)
        return 1
    return 0


def jsonschema_version():
    try:
        from importlib.metadata import version
        return version("jsonschema")
    except Exception:  # the version is only reported
        return "?"


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RecordError, jsonschema.exceptions.SchemaError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        sys.exit(1)
