"""Python's plistlib as a third oracle of the Info.plist reader, for the
structure of a property list: every document of the corpus and every staged
bundle's Info.plist that the reader reads, plistlib reads too, as a
dictionary with the same top-level strings.

    python3 PlistlibOracle.py <infoplist-strings> <corpus folder> <stage folder>
"""
import glob
import os
import plistlib
import subprocess
import sys

READ = 0  # infoplist::Status::kRead


def main():
    strings_tool, corpus, stage = sys.argv[1:4]
    files = sorted(glob.glob(os.path.join(corpus, '*')))
    files += sorted(glob.glob(os.path.join(stage, '*', 'Contents', 'Info.plist')))
    lines = subprocess.run([strings_tool] + files, check=True, capture_output=True).stdout.splitlines()
    failures = read = 0
    for line in lines:
        fields = line.split(b'\t')
        path, status = os.fsdecode(fields[0]), int(fields[1])
        if status != READ:
            continue
        read += 1
        ours = {}
        for field in fields[2:]:
            key, value = field.split(b'=')
            ours[bytes.fromhex(key.decode()).decode('utf-8')] = bytes.fromhex(value.decode()).decode('utf-8')
        with open(path, 'rb') as document:
            data = document.read()
        try:
            theirs = plistlib.loads(data, fmt=plistlib.FMT_XML)
        except Exception as error:  # plistlib refuses it: ours must not read it
            print(f'{path}: the reader reads it, plistlib refuses it: {error!r}')
            failures += 1
            continue
        if not isinstance(theirs, dict):
            print(f'{path}: the reader reads a dictionary, plistlib a {type(theirs).__name__}')
            failures += 1
            continue
        strings = {key: value for key, value in theirs.items() if isinstance(value, str)}
        if strings != ours:
            print(f'{path}: top-level strings differ\n  reader:   {ours}\n  plistlib: {strings}')
            failures += 1
    print(f'{read} documents read, {failures} that plistlib reads otherwise')
    if read < 15:
        print('too few documents read for the comparison to mean anything')
        return 1
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
