#!/usr/bin/python3
"""Stand-in for a system program (powershell, powercfg, reg) in tests.

Called as `fake_program.py NAME ARGS...` by the small wrappers beside it. It
records its arguments and answers as the test set up, all through files in
$VELMORA_FAKE_DIR:

  NAME.calls.jsonl   one JSON array of arguments a line, appended per call
  NAME.N.json        the answer to call N (0-based), else NAME.json, else
                     exit code 0 with no output. Keys, all optional:
                       stdout, stderr      text written as UTF-8
                       stdout_hex          bytes written as they are
                       exit                exit code (default 0)
                       sleep               seconds to wait before answering
                       copy_to_arg_after   write the file `source` to the path
                       source              that follows this argument
"""
import json
import os
import shutil
import sys
import time


def main() -> int:
    name, args = sys.argv[1], sys.argv[2:]
    folder = os.environ.get("VELMORA_FAKE_DIR")
    if not folder:
        sys.stderr.write(f"{name}: VELMORA_FAKE_DIR is not set\n")
        return 127
    calls = os.path.join(folder, f"{name}.calls.jsonl")
    index = 0
    if os.path.exists(calls):
        with open(calls, encoding="utf-8") as f:
            index = sum(1 for _ in f)
    with open(calls, "a", encoding="utf-8") as f:
        f.write(json.dumps(args, ensure_ascii=False) + "\n")

    answer = {}
    for candidate in (f"{name}.{index}.json", f"{name}.json"):
        path = os.path.join(folder, candidate)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                answer = json.load(f)
            break

    if answer.get("sleep"):
        time.sleep(float(answer["sleep"]))
    after = answer.get("copy_to_arg_after")
    if after and after in args and args.index(after) + 1 < len(args):
        shutil.copyfile(answer["source"], args[args.index(after) + 1])
    if "stdout_hex" in answer:
        sys.stdout.buffer.write(bytes.fromhex(answer["stdout_hex"]))
    else:
        sys.stdout.buffer.write(answer.get("stdout", "").encode("utf-8"))
    sys.stdout.flush()
    sys.stderr.buffer.write(answer.get("stderr", "").encode("utf-8"))
    sys.stderr.flush()
    return int(answer.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main())
