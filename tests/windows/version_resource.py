#!/usr/bin/env python3
"""Reads the version resource of a Windows executable, independently of the tools that wrote it.

    version_resource.py FILE.exe

Prints one line per value: "FILEVERSION a.b.c.d" and "PRODUCTVERSION a.b.c.d" from the fixed
part, then "NAME=value" for each string of the string table. Exits with 1 when the file has
no version resource.
"""
import struct
import sys

RT_VERSION = 16


def sections(pe):
    (lfanew,) = struct.unpack_from("<I", pe, 0x3C)
    if pe[lfanew:lfanew + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    coff = lfanew + 4
    count, = struct.unpack_from("<H", pe, coff + 2)
    optional_size, = struct.unpack_from("<H", pe, coff + 16)
    optional = coff + 20
    magic, = struct.unpack_from("<H", pe, optional)
    directories = optional + (112 if magic == 0x20B else 96)
    resource_rva, resource_size = struct.unpack_from("<II", pe, directories + 2 * 8)
    table = []
    for i in range(count):
        at = optional + optional_size + 40 * i
        vsize, vaddr, raw_size, raw_at = struct.unpack_from("<IIII", pe, at + 8)
        table.append((vaddr, max(vsize, raw_size), raw_at))
    return resource_rva, resource_size, table


def file_offset(table, rva):
    for vaddr, size, raw_at in table:
        if vaddr <= rva < vaddr + size:
            return raw_at + rva - vaddr
    raise ValueError("address %#x is in no section" % rva)


def first_entry(pe, base, directory, want=None):
    """The entry of a resource directory with the ID `want` (or the first one)."""
    named, ids = struct.unpack_from("<HH", pe, base + directory + 12)
    for i in range(named + ids):
        name, target = struct.unpack_from("<II", pe, base + directory + 16 + 8 * i)
        if want is None or (not name & 0x80000000 and name == want):
            return target
    return None


def version_block(pe):
    rva, size, table = sections(pe)
    if not rva or not size:
        return None
    base = file_offset(table, rva)
    target = first_entry(pe, base, 0, RT_VERSION)
    # type -> name -> language -> data entry
    for _ in range(2):
        if target is None or not target & 0x80000000:
            return None
        target = first_entry(pe, base, target & 0x7FFFFFFF)
    if target is None or target & 0x80000000:
        return None
    data_rva, data_size = struct.unpack_from("<II", pe, base + target)
    at = file_offset(table, data_rva)
    return pe[at:at + data_size]


def align4(n):
    return (n + 3) & ~3


def node(block, at):
    """One node of the version tree: (key, value, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", block, at)
    end = at + length
    key_end = at + 6
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = block[at + 6:key_end].decode("utf-16-le")
    value_at = align4(key_end + 2)
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = block[value_at:value_at + value_bytes]
    children = []
    child = align4(value_at + value_bytes)
    while child < end:
        c = node(block, child)
        children.append(c)
        child = align4(c[3])
    return key, value, children, end


def main():
    pe = open(sys.argv[1], "rb").read()
    block = version_block(pe)
    if block is None:
        print("%s: no version resource" % sys.argv[1], file=sys.stderr)
        return 1
    key, fixed, children, _ = node(block, 0)
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed, 0)
    if key != "VS_VERSION_INFO" or signature != 0xFEEF04BD:
        print("%s: a malformed version resource" % sys.argv[1], file=sys.stderr)
        return 1
    for name, ms, ls in (("FILEVERSION", file_ms, file_ls), ("PRODUCTVERSION", product_ms, product_ls)):
        print("%s %d.%d.%d.%d" % (name, ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF))
    for child_key, _, tables, _ in children:
        if child_key != "StringFileInfo":
            continue
        for _, _, strings, _ in tables:
            for name, value, _, _ in strings:
                print("%s=%s" % (name, value.decode("utf-16-le").rstrip("\0")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
