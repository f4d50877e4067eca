#!/usr/bin/env python3
"""Checks a site after a kill test (tests/torture/kill-windows.sh) and prints its result.

Every input file K<nnnnn>.INP must be filed exactly once, unchanged, in the archive or
error tree, with whole side files, and nothing but temporary files may be left in the
inbox or the processing directory, and the stand-in terminal must have signed each file's
invoice exactly once (a kill between the signing and the filing is settled by the saved
answer or the terminal's journal). However the kills landed, these hold. The files that
were settled that way are counted from the agent's log.

Usage: kill_check.py SITE FILES TERMINAL-URL
Exit code 0 when every check holds, 1 otherwise.
"""
import json
import os
import re
import sys
import urllib.request

ITEM = "KillItem"


def file_name(i):
    return f"K{i:05d}.INP"


def content(i):
    """The input file i; its item name is unique, so its invoices can be told apart."""
    return f"S;{ITEM}{i:05d};{1 + i % 50}.{i % 100:02d};1;;;2;;3870000000017\nT;0\n".encode()


def original_name(filed):
    """What a filed name stands for: "K00012~2.INP" -> "K00012.INP"."""
    m = re.fullmatch(r"(.*)~[0-9]+(\.INP)", filed)
    return m.group(1) + m.group(2) if m else filed


def is_inp(name):
    return name.endswith(".INP") and not name.startswith(".")


def is_temp(name):
    """Temporary files of the atomic writes: ".<name>.tmp-<16 hex digits>"."""
    return name.startswith(".") and ".tmp-" in name


def files_under(root):
    out = []
    for top, _, names in os.walk(root):
        out.extend(os.path.join(top, n) for n in names)
    return sorted(out)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    site, files, terminal = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    problems, temps, leftovers = [], [], []

    for d in ("inbox", "processing"):
        for p in files_under(os.path.join(site, d)):
            if os.path.basename(p) == ".kvxagent.lock":
                continue  # the agent's lock file, kept for the next start
            (temps if is_temp(os.path.basename(p)) else leftovers).append(p)
    for p in leftovers:
        problems.append(f"left behind: {p}")

    filed = {}
    archived = errored = 0
    no_response = []
    three_lines = re.compile(r"Timestamp: [^\n]+\nFile: [^\n]+\nReason: [^\n]*\n")
    for root in ("archive", "error"):
        for p in files_under(os.path.join(site, root)):
            name = os.path.basename(p)
            if is_temp(name):
                temps.append(p)
                continue
            if not is_inp(name):
                continue
            original = original_name(name)
            filed[original] = filed.get(original, 0) + 1
            if root == "archive":
                archived += 1
            else:
                errored += 1
            m = re.fullmatch(r"K([0-9]{5})\.INP", original)
            if not m or int(m.group(1)) >= files:
                problems.append(f"unknown file filed: {p}")
                continue
            if read(p) != content(int(m.group(1))):
                problems.append(f"content changed: {p}")

            response = p + ".response.json"
            if os.path.exists(response):
                try:
                    answer = json.loads(read(response))
                    if not isinstance(answer, dict):
                        raise ValueError("not an object")
                except ValueError:
                    problems.append(f"response file is not whole JSON: {response}")
                else:
                    receipt = p + ".receipt.txt"
                    if os.path.exists(receipt) and answer.get("journal", "") != read(receipt).decode("utf-8", "replace"):
                        problems.append(f"receipt text differs from the journal: {receipt}")
            if root == "archive":
                # An archived file whose answer was never written has lost the record of its invoice.
                if not os.path.exists(response):
                    no_response.append(name)
                    problems.append(f"archived without response file: {p}")
            else:
                reason = read(p + ".error.txt").decode("utf-8", "replace") if os.path.exists(p + ".error.txt") else ""
                if not three_lines.fullmatch(reason):
                    problems.append(f"reason file is not three whole lines: {p}.error.txt")
                else:
                    problems.append(f"filed as an error: {p} - {reason[reason.find('Reason: '):].strip()}")

    lost = [file_name(i) for i in range(files) if filed.get(file_name(i), 0) == 0]
    doubled = [file_name(i) for i in range(files) if filed.get(file_name(i), 0) > 1]
    problems += [f"lost: {n}" for n in lost] + [f"filed more than once: {n}" for n in doubled]

    # Invoices signed per input file, told apart by the unique item names.
    with urllib.request.urlopen(terminal.rstrip("/") + "/_control/invoices", timeout=30) as r:
        invoices = json.load(r)
    signed = {}
    for inv in invoices:
        m = re.search(ITEM + r"[0-9]{5}", inv.get("requestBody", ""))
        if m:
            signed[m.group(0)] = signed.get(m.group(0), 0) + 1
    twice = sum(1 for n in signed.values() if n > 1)
    extra = sum(n - 1 for n in signed.values() if n > 1)
    problems += [f"signed {n} times: {item}" for item, n in sorted(signed.items()) if n > 1]

    log_path = os.path.join(site, "agent.log")
    log = read(log_path).decode("utf-8", "replace") if os.path.exists(log_path) else ""
    from_journal = log.count("with the answer found in the terminal's journal")
    from_saved = log.count("with the answer saved before the interruption")

    print(f"kill test result: files {files}, archived {archived}, filed as errors {errored}, lost {len(lost)}, "
          f"filed more than once {len(doubled)}, archived without response file {len(no_response)}, "
          f"files signed more than once {twice} ({extra} extra signings), settled from the journal {from_journal}, "
          f"from a saved answer {from_saved}, temporary files left {len(temps)}")
    for t in temps:
        print(f"  temporary file left: {t}")
    for p in problems:
        print(f"  PROBLEM: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
