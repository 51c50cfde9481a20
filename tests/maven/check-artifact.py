#!/usr/bin/env python3
"""Checks the Maven artifact that scripts/build-jar.sh publishes: the repository layout of
talvoric:talvoric-smartcard:<VERSION>, the checksums beside every file, the pom and the
metadata, the jar's manifest, version resource and licence, Java 8 bytecode in every class,
a source for every class, and a Javadoc page for every public class outside the tool.

    check-artifact.py --repo DIR [--jar FILE]

--repo: the repository (dist/maven); --jar: a jar the artifact's jar must equal byte for byte
(dist/talvoric-smartcard.jar). Prints one line per check and "N passed, N failed" at the end.
"""

import argparse
import hashlib
import os
import re
import sys
import xml.etree.ElementTree as ET
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GROUP, ARTIFACT = "talvoric", "talvoric-smartcard"
POM_NS = {"p": "http://maven.apache.org/POM/4.0.0"}
JAVA_8_MAJOR = 52

results = []


def check(name, ok, detail=""):
    results.append(bool(ok))
    print(("ok   " if ok else "FAIL ") + name + ("" if ok or not detail else "\n       " + str(detail)))


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def manifest(jar):
    attributes = {}
    # A line that starts with a space continues the one before it.
    text = jar.read("META-INF/MANIFEST.MF").decode("utf-8").replace("\r\n", "\n").replace("\n ", "")
    for line in text.splitlines():
        if ": " in line:
            key, value = line.split(": ", 1)
            attributes[key] = value
    return attributes


def public_api_classes():
    """Binary names of the public top-level types in the sources, the tool's left out."""
    names = []
    src = os.path.join(ROOT, "java", "src")
    for directory, _, files in os.walk(src):
        for f in files:
            if not f.endswith(".java") or f == "package-info.java":
                continue
            rel = os.path.relpath(os.path.join(directory, f), src)[: -len(".java")]
            if rel.startswith("talvoric/smartcard/tool/"):
                continue
            text = read(os.path.join(directory, f))
            if re.search(r"^public (?:(?:final|abstract) )*(?:class|interface|enum|@interface) ", text, re.M):
                names.append(rel)
    return sorted(names)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--jar")
    args = parser.parse_args()

    version = read(os.path.join(ROOT, "VERSION")).strip()
    artifact_dir = os.path.join(args.repo, GROUP, ARTIFACT)
    version_dir = os.path.join(artifact_dir, version)
    base = os.path.join(version_dir, "%s-%s" % (ARTIFACT, version))
    primary = [base + ".jar", base + "-sources.jar", base + "-javadoc.jar", base + ".pom",
               os.path.join(artifact_dir, "maven-metadata.xml")]

    # --- the layout: the five files, each with its two checksums, and nothing else
    expected = sorted(p + suffix for p in primary for suffix in ("", ".sha1", ".md5"))
    present = sorted(os.path.join(d, f) for d, _, fs in os.walk(args.repo) for f in fs)
    check("the repository holds exactly the artifact's files and their checksums",
          present == expected, "extra: %s; missing: %s" % (sorted(set(present) - set(expected)),
                                                            sorted(set(expected) - set(present))))
    if present != expected and not all(os.path.isfile(p) for p in primary):
        return

    for path in primary:
        data = read(path, "rb")
        for suffix, algorithm, digits in ((".sha1", hashlib.sha1, 40), (".md5", hashlib.md5, 32)):
            written = read(path + suffix, "rb")
            check("%s%s is the bare lowercase hex of the file" % (os.path.basename(path), suffix),
                  re.fullmatch(rb"[0-9a-f]{%d}" % digits, written) and written.decode() == algorithm(data).hexdigest(),
                  repr(written))

    # --- the pom: coordinates, name, description, licence, no runtime dependencies
    pom = ET.parse(base + ".pom").getroot()

    def pom_text(path):
        element = pom.find(path, POM_NS)
        return None if element is None else (element.text or "").strip()

    check("the pom's coordinates are %s:%s:%s, packaging jar" % (GROUP, ARTIFACT, version),
          (pom_text("p:groupId"), pom_text("p:artifactId"), pom_text("p:version"), pom_text("p:packaging"))
          == (GROUP, ARTIFACT, version, "jar"))
    check("the pom has a name and a description", pom_text("p:name") and pom_text("p:description"))
    licences = [(pom_text_of(l, "p:name"), pom_text_of(l, "p:url")) for l in pom.findall("p:licenses/p:license", POM_NS)]
    check("the pom names the Apache License 2.0",
          len(licences) == 1 and "Apache License" in licences[0][0] and "2.0" in licences[0][0]
          and licences[0][1].endswith("LICENSE-2.0.txt"), licences)
    check("the pom declares no dependencies and no parent",
          pom.find("p:dependencies", POM_NS) is None and pom.find("p:parent", POM_NS) is None)

    # --- the artifact's metadata
    metadata = ET.parse(os.path.join(artifact_dir, "maven-metadata.xml")).getroot()
    check("maven-metadata.xml names the artifact and its one version as latest and release",
          (metadata.findtext("groupId"), metadata.findtext("artifactId"), metadata.findtext("versioning/latest"),
           metadata.findtext("versioning/release"), [v.text for v in metadata.findall("versioning/versions/version")])
          == (GROUP, ARTIFACT, version, version, [version]))
    check("maven-metadata.xml has a lastUpdated stamp",
          re.fullmatch(r"\d{14}", metadata.findtext("versioning/lastUpdated") or ""))

    # --- the jar
    licence = read(os.path.join(ROOT, "LICENSE"), "rb")
    if args.jar:
        check("the artifact's jar is %s" % args.jar, read(args.jar, "rb") == read(base + ".jar", "rb"))
    with zipfile.ZipFile(base + ".jar") as jar:
        attributes = manifest(jar)
        for key, value in (("Implementation-Version", version), ("Automatic-Module-Name", "talvoric.smartcard"),
                           ("Main-Class", "talvoric.smartcard.tool.Main"), ("Enable-Native-Access", "ALL-UNNAMED")):
            check("the manifest has %s: %s" % (key, value), attributes.get(key) == value, attributes.get(key))
        check("the jar's version resource holds %s" % version,
              jar.read("talvoric/smartcard/version").decode().strip() == version)
        check("the jar carries META-INF/LICENSE", jar.read("META-INF/LICENSE") == licence)
        classes = [n for n in jar.namelist() if n.endswith(".class")]
        wrong = []
        for name in classes:
            head = jar.read(name)[:8]
            if head[:4] != b"\xca\xfe\xba\xbe" or int.from_bytes(head[6:8], "big") != JAVA_8_MAJOR:
                wrong.append("%s: %s" % (name, head.hex()))
        check("all %d classes are Java 8 bytecode (class-file version %d)" % (len(classes), JAVA_8_MAJOR),
              classes and not wrong, wrong)
        natives = sorted(n for n in jar.namelist() if n.startswith("natives/") and not n.endswith("/"))
        print("     natives: %s" % ", ".join(natives))

    # --- the sources: one per top-level class
    with zipfile.ZipFile(base + "-sources.jar") as sources:
        names = set(sources.namelist())
        missing = sorted({c[: -len(".class")].split("$")[0] + ".java" for c in classes} - names)
        check("the sources jar has the source of every class", not missing, missing)
        check("the sources jar carries META-INF/LICENSE", sources.read("META-INF/LICENSE") == licence)

    # --- the Javadoc: a page per public class outside the tool, none for the tool
    with zipfile.ZipFile(base + "-javadoc.jar") as javadoc:
        names = set(javadoc.namelist())
        api = public_api_classes()
        missing = [c for c in api if c + ".html" not in names]
        check("the Javadoc jar has index.html and a page for each of %s" % ", ".join(c.split("/")[-1] for c in api),
              "index.html" in names and api and not missing, missing)
        check("the Javadoc leaves the command-line tool out",
              not any(n.startswith("talvoric/smartcard/tool/") for n in names))
        check("the Javadoc jar carries META-INF/LICENSE", javadoc.read("META-INF/LICENSE") == licence)


def pom_text_of(element, path):
    found = element.find(path, POM_NS)
    return "" if found is None else (found.text or "").strip()


if __name__ == "__main__":
    main()
    failed = results.count(False)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    sys.exit(1 if failed or not results else 0)
