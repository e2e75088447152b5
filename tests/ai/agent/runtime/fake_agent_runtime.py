#!/usr/bin/env python3
"""A fake agent runtime for the client's tests: JSON-RPC 2.0 over standard
input and output, one JSON text per line.

Options:
  --log FILE          append every received line (raw bytes, with its line feed)
  --env FILE          write the environment, argv and working directory as JSON at start
  --init-result JSON  the "initialize" result (default: the expected identity)
  --ignore-term       ignore SIGTERM
  --exit-after-init   close standard output and exit after answering "initialize"
  --hold-on-eof       keep running after standard input has ended

Requests:
  initialize       answers --init-result
  session/prompt   a text starting with "script:" is a JSON list of steps run in
                   order: {"write": text} (written as is, "%ID%" replaced by the
                   request id), {"repeat": n, "write": text}, {"sleep": seconds},
                   {"pad": n} (a response line of exactly n bytes before its line
                   feed), {"raw_unterminated": n} (n bytes without a line feed).
                   Any other text answers {"messageId": "msg-<id>"}.
  echo             answers its params as the result
  silent*          never answered
  shutdown         answers {} and exits
"""
import json
import os
import signal
import sys
import time

args = sys.argv[1:]
options = {}
i = 0
while i < len(args):
    name = args[i]
    if name in ("--ignore-term", "--exit-after-init", "--hold-on-eof"):
        options[name] = True
        i += 1
    else:
        options[name] = args[i + 1]
        i += 2

if options.get("--ignore-term"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

if "--env" in options:
    with open(options["--env"], "w") as f:
        json.dump({"env": dict(os.environ), "argv": sys.argv[1:], "cwd": os.getcwd()}, f)

init_result = json.loads(options.get(
    "--init-result",
    '{"serverInfo": {"name": "deepseek-harness-sdk-runtime", "version": "0.1.5-rc.2"}}'))
log = open(options["--log"], "ab") if "--log" in options else None
out = sys.stdout.buffer


def send(data):
    out.write(data)
    out.flush()


def respond(request_id, result):
    send(json.dumps({"jsonrpc": "2.0", "id": request_id, "result": result}).encode() + b"\n")


def run_script(request_id, steps):
    for step in steps:
        if "sleep" in step:
            time.sleep(step["sleep"])
        elif "pad" in step:
            head = '{"jsonrpc":"2.0","id":%d,"result":{"messageId":"padded","fill":"' % request_id
            tail = '"}}'
            fill = step["pad"] - len(head) - len(tail)
            send((head + "x" * fill + tail).encode() + b"\n")
        elif "raw_unterminated" in step:
            send(b"x" * step["raw_unterminated"])
        else:
            text = step["write"].replace("%ID%", str(request_id)).encode()
            send(text * step.get("repeat", 1))


for line in sys.stdin.buffer:
    if log:
        log.write(line)
        log.flush()
    message = json.loads(line)
    method = message.get("method")
    request_id = message.get("id")
    params = message.get("params")
    if method == "initialize":
        respond(request_id, init_result)
        if options.get("--exit-after-init"):
            out.close()
            sys.exit(0)
    elif method == "session/prompt":
        text = params["contentBlocks"][0]["text"]
        if text.startswith("script:"):
            run_script(request_id, json.loads(text[len("script:"):]))
        else:
            respond(request_id, {"messageId": "msg-%d" % request_id})
    elif method == "echo":
        respond(request_id, params)
    elif method.startswith("silent"):
        pass
    elif method == "shutdown":
        respond(request_id, {})
        sys.exit(0)
    else:
        send(json.dumps({"jsonrpc": "2.0", "id": request_id,
                         "error": {"code": -32601, "message": "unknown method"}}).encode() + b"\n")

if options.get("--hold-on-eof"):
    while True:
        time.sleep(60)
