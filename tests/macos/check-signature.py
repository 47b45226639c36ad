#!/usr/bin/env python3
"""Checks the code signature of every slice of Mach-O files as the kernel
checks it when it maps a page: the CodeDirectory's page hashes against the
file's final bytes, and its code limit against where the signature begins.

    tests/macos/check-signature.py [--require-arch arm64]... <Mach-O file>...

Prints one line per slice ("ok    <file> [<arch>]: ..." or "FAIL  ...") and
exits 1 when any failed: a slice of a required architecture without
LC_CODE_SIGNATURE, a signature that is not a superblob holding a
CodeDirectory, a code limit other than the signature's offset, a page count
that does not cover it, or a page whose hash differs. A slice of another
architecture without a signature is reported and passes (on Intel Macs
unsigned code loads; on Apple silicon an arm64 image must be signed)."""
import hashlib
import struct
import sys

CPU_NAMES = {0x01000007: "x86_64", 0x0100000C: "arm64"}
LC_CODE_SIGNATURE = 0x1D
SUPERBLOB = 0xFADE0CC0
CODEDIRECTORY = 0xFADE0C02
HASHES = {1: hashlib.sha1, 2: hashlib.sha256, 3: hashlib.sha256, 4: hashlib.sha384}


def slices(data):
    magic = struct.unpack_from(">I", data, 0)[0]
    if magic in (0xCAFEBABE, 0xCAFEBABF):
        wide = magic == 0xCAFEBABF
        count = struct.unpack_from(">I", data, 4)[0]
        for i in range(count):
            if wide:
                cpu, _, offset, size = struct.unpack_from(">iiQQ", data, 8 + i * 32)
            else:
                cpu, _, offset, size = struct.unpack_from(">iiII", data, 8 + i * 20)
            yield cpu & 0xFFFFFFFF, data[offset:offset + size]
    else:
        yield struct.unpack_from("<I", data, 4)[0], data


def check_slice(slice_bytes):
    """None when the slice has no signature, else a list of faults (empty: sound)."""
    if struct.unpack_from("<I", slice_bytes, 0)[0] != 0xFEEDFACF:
        return ["not a 64-bit Mach-O file"]
    ncmds = struct.unpack_from("<I", slice_bytes, 16)[0]
    at = 32
    signature = None
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", slice_bytes, at)
        if cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", slice_bytes, at + 8)
        at += size
    if signature is None:
        return None
    offset, size = signature
    blob = slice_bytes[offset:offset + size]
    if len(blob) < 12 or struct.unpack_from(">I", blob, 0)[0] != SUPERBLOB:
        return ["the signature is not a superblob"]
    count = struct.unpack_from(">I", blob, 8)[0]
    directory = None
    for i in range(count):
        kind, where = struct.unpack_from(">II", blob, 12 + i * 8)
        if kind == 0 and struct.unpack_from(">I", blob, where)[0] == CODEDIRECTORY:
            directory = blob[where:]
    if directory is None:
        return ["no CodeDirectory"]
    (_, _, _, _, hash_offset, _, _, code_slots, code_limit, hash_size, hash_type, _, page_log2) = \
        struct.unpack_from(">IIIIIIIIIBBBB", directory, 0)
    faults = []
    if code_limit != offset:
        faults.append("codeLimit %d is not the signature's offset %d" % (code_limit, offset))
    page = 1 << page_log2 if page_log2 else code_limit
    if code_slots != (code_limit + page - 1) // page:
        faults.append("%d page hashes for a code limit of %d" % (code_slots, code_limit))
    digest = HASHES.get(hash_type)
    if digest is None:
        return faults + ["hash type %d" % hash_type]
    for i in range(code_slots):
        start = i * page
        want = directory[hash_offset + i * hash_size:hash_offset + (i + 1) * hash_size]
        got = digest(slice_bytes[start:min(start + page, code_limit)]).digest()[:hash_size]
        if got != want:
            faults.append("page %d (bytes %d to %d) does not match its hash" %
                          (i, start, min(start + page, code_limit)))
    return faults


def main(argv):
    required = set()
    files = []
    args = iter(argv)
    for arg in args:
        if arg == "--require-arch":
            required.add(next(args, ""))
        else:
            files.append(arg)
    if not files:
        print(__doc__, file=sys.stderr)
        return 2
    failed = False
    for name in files:
        try:
            with open(name, "rb") as f:
                data = f.read()
            found = list(slices(data))
        except (OSError, struct.error) as error:
            print("FAIL  %s: cannot be read (%s)" % (name, error))
            failed = True
            continue
        for cpu, slice_bytes in found:
            arch = CPU_NAMES.get(cpu, hex(cpu))
            label = "%s [%s]" % (name, arch)
            try:
                faults = check_slice(slice_bytes)
            except struct.error as error:
                faults = ["truncated (%s)" % error]
            if faults is None:
                if arch in required:
                    print("FAIL  %s: no LC_CODE_SIGNATURE" % label)
                    failed = True
                else:
                    print("ok    %s: not signed" % label)
            elif faults:
                print("FAIL  %s: %s" % (label, "; ".join(faults)))
                failed = True
            else:
                print("ok    %s: every page matches its hash, codeLimit at the signature" % label)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
