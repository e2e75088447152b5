#!/usr/bin/env python3
"""A fake model provider for the assistant's tests.

HTTPS on 127.0.0.1 with a certificate that the fixture's test authority
signed (tests/support/FakeModelProvider.h makes both and trusts the
authority). It speaks the three streaming interfaces the way the providers
stream them, as server-sent events over a chunked HTTP/1.1 body:

  POST <any prefix>/chat/completions   OpenAI-style Chat Completions: every
      chunk an object "chat.completion.chunk" with id, object, created, model,
      system_fingerprint and choices [{index, delta, logprobs: null,
      finish_reason}]; the first delta carries role "assistant"; tool calls
      arrive as delta.tool_calls [{index, id, type "function", function
      {name, arguments}}] whose arguments come in pieces after the first
      piece named the call; finish_reason "stop" or "tool_calls"; with
      stream_options.include_usage every chunk carries "usage": null and a
      last chunk has empty choices and the usage; then "data: [DONE]".
  POST <any prefix>/responses           OpenAI Responses events, each with
      "type" and "sequence_number", sent under an SSE event name equal to
      the type: response.created, response.in_progress,
      response.output_item.added, response.content_part.added,
      response.output_text.delta, response.output_text.done,
      response.content_part.done, response.output_item.done (message items),
      response.function_call_arguments.delta / .done (function_call items),
      response.completed (with usage), or response.incomplete when the turn
      says so; an "error" event when the turn asks for a stream error.
  POST <any prefix>/messages            Anthropic Messages events: message_start
      (with usage input_tokens and output_tokens 1), ping, content_block_start
      (text or tool_use), content_block_delta (text_delta, input_json_delta,
      thinking_delta), content_block_stop, message_delta (stop_reason
      "end_turn" or "tool_use", usage output_tokens), message_stop; an "error"
      event when asked.
  GET  <any prefix>/models              the model list: OpenAI's shape
      {"object": "list", "data": [{"id", "object": "model", "created",
      "owned_by"}]}, or Anthropic's {"data": [{"type": "model", "id",
      "display_name", "created_at"}], "has_more", "first_id", "last_id"}
      when the request carries "x-api-key".

Errors use each provider's JSON error body: OpenAI's {"error": {"message",
"type", "param", "code"}}, Anthropic's {"type": "error", "error": {"type",
"message"}, "request_id"}.

Control (re-read for every request) is the JSON file <state>/control.json:
  apiKey: when set, a request without this key ("Authorization: Bearer <key>"
      or "x-api-key: <key>") is refused with 401 and the provider's body.
  models: ["id", ...]: the ids /models lists (default two ids).
  turns: [turn, ...]: the streamed replies, in order: the n-th streamed
      request since the control file was last written plays turns[n], and
      every later one the last turn. Without turns a request plays
      {"text": "你好"}. A turn holds:
    text: the reply text, sent in pieces of "pieceSize" characters (default 4)
    reasoning: reasoning text sent before the reply (Chat:
        delta.reasoning_content; Responses: response.reasoning_summary_text.delta
        inside a reasoning item; Anthropic: a thinking block)
    toolCalls: [{"id", "name", "arguments" (text)}]: calls sent after the
        text, their arguments in pieces of "argumentPieceSize" (default 5)
    usage: {"input": n, "output": n} (default 12 and 7)
    finishReason: Chat finish_reason / Anthropic stop_reason to send instead
        of the natural one (e.g. "length", "max_tokens")
    incomplete: true: Responses ends with response.incomplete
    failed: true: Responses ends with response.failed (status "failed" and
        the response's error object)
    status: answer with this HTTP status and the provider's error body
        (401, 403, 404, 429, 500, 503, ...) instead of a stream
    errorBody: a body (object or text) to send with "status" instead
    redirect: {"status": 307, "location": "/v1/elsewhere"}: answer with a
        redirect to that location (a location ending in "/" is completed
        with the style's path: "chat/completions", "responses", "messages")
    contentType: the Content-Type of the stream (default
        "text/event-stream; charset=utf-8")
    noEnd: true: end the body cleanly without the style's end marker
    cut: true: drop the connection in the middle of the body (after the
        first events), without the chunked body's end
    cutDelay: seconds to wait, with the first events sent, before the cut
        (default 0), so that a client has read them when it comes
    streamError: true: send the provider's error event after the first text
        piece, then end (Chat: a data chunk holding "error")
    drip: true: write the body one byte at a time ("dripDelay" seconds
        between bytes, default 0.002)
    stallSeconds: wait this long after the head, before the first event
    stallBeforeHeadSeconds: wait this long before the head
    paddingBytes: n: after the text, send text deltas of filler ("x")
        totalling n bytes of text, as fast as the socket takes them
    headers: {"name": "value"}: extra response headers
    echoProbe: true: answer like a model that follows a nonce-echo probe:
        while the request offers a tool whose schema fixes "echo" (a
        "const"), call that tool once with {"echo": <that value>}; on a
        request without tools, reply with a text that repeats the last
        upper-case UUID found in the request body (the tool result)
  responses: {"GET /v1/models": {"status": 302, "body": ..., "headers":
      {...}, "contentType": "...", "stallSeconds": s}}: a fixed answer for
      one method and path, ahead of everything else.

Every request is appended to <state>/requests.jsonl: method, path, query,
headers (names lower-cased, values as sent), body (text), time (seconds
since the epoch), peer (the client's port: one per connection). A streamed answer that the client stopped taking (the
connection closed or reset while the body was being written) is appended to
<state>/abandoned.jsonl: path, events written, time. The server ends when
its standard input closes.
"""

import argparse
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

LOCK = threading.Lock()
TURN_STATE = {"stamp": None, "served": 0}
DEFAULT_MODELS = ["fake-chat-small", "fake-chat-large"]


def read_control(state):
    try:
        with open(os.path.join(state, "control.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def control_stamp(state):
    try:
        st = os.stat(os.path.join(state, "control.json"))
        return (st.st_mtime_ns, st.st_ino, st.st_size)
    except OSError:
        return None


def next_turn(state, control):
    """The turn the next streamed request plays; the count starts again
    whenever the control file is rewritten."""
    stamp = control_stamp(state)
    with LOCK:
        if TURN_STATE["stamp"] != stamp:
            TURN_STATE["stamp"] = stamp
            TURN_STATE["served"] = 0
        index = TURN_STATE["served"]
        TURN_STATE["served"] += 1
    turns = control.get("turns") or [{"text": "你好"}]
    return turns[min(index, len(turns) - 1)]


UUID_TEXT = re.compile(rb"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")


def echo_probe_turn(turn, body, raw_body):
    """The turn a cooperative model plays for a nonce-echo probe: a call of
    the offered tool with the fixed echo value, or, once no tool is offered,
    a text that repeats the nonce."""
    turn = dict(turn)
    turn.pop("echoProbe", None)
    for tool in body.get("tools") or []:
        if not isinstance(tool, dict):
            continue
        function = tool.get("function") if isinstance(tool.get("function"), dict) else tool
        schema = function.get("parameters") or function.get("input_schema") or {}
        echo = ((schema.get("properties") or {}).get("echo") or {}).get("const")
        if isinstance(echo, str):
            turn.setdefault("text", "")
            turn["toolCalls"] = [{"id": "call_" + uuid.uuid4().hex[:24], "name": function.get("name", ""),
                                  "arguments": json.dumps({"echo": echo})}]
            return turn
    found = UUID_TEXT.findall(raw_body or b"")
    turn["text"] = "Tool result received: " + (found[-1].decode() if found else "")
    return turn


def pieces(text, size):
    size = max(1, int(size))
    return [text[i:i + size] for i in range(0, len(text), size)] if text else []


def style_of(path):
    if path.endswith("/chat/completions"):
        return "chat"
    if path.endswith("/responses"):
        return "responses"
    if path.endswith("/messages"):
        return "anthropic"
    return None


def openai_error(status):
    kinds = {
        400: ("invalid_request_error", None, "Invalid request."),
        401: ("invalid_request_error", "invalid_api_key", "Incorrect API key provided."),
        403: ("invalid_request_error", "unsupported_country_region_territory", "Country, region, or territory not supported."),
        404: ("invalid_request_error", "model_not_found", "The model does not exist or you do not have access to it."),
        429: ("requests", "rate_limit_exceeded", "Rate limit reached for requests."),
        500: ("server_error", None, "The server had an error while processing your request."),
        503: ("server_error", None, "The engine is currently overloaded, please try again later."),
    }
    kind, code, message = kinds.get(status, ("server_error", None, "Unexpected error."))
    return {"error": {"message": message, "type": kind, "param": None, "code": code}}


def anthropic_error(status):
    kinds = {
        400: ("invalid_request_error", "Invalid request."),
        401: ("authentication_error", "invalid x-api-key"),
        403: ("permission_error", "Your API key does not have permission to use the specified resource."),
        404: ("not_found_error", "The requested resource could not be found."),
        413: ("request_too_large", "Request exceeds the maximum allowed number of bytes."),
        429: ("rate_limit_error", "Number of requests has exceeded your rate limit."),
        500: ("api_error", "An unexpected error has occurred internal to Anthropic's systems."),
        529: ("overloaded_error", "Overloaded"),
    }
    kind, message = kinds.get(status, ("api_error", "Internal server error"))
    return {"type": "error", "error": {"type": kind, "message": message},
            "request_id": "req_" + uuid.uuid4().hex[:24]}


class Stream:
    """The body of one streamed answer: SSE events written as chunks of a
    chunked HTTP/1.1 body, one byte per chunk when dripping."""

    def __init__(self, handler, turn):
        self.handler = handler
        self.drip = bool(turn.get("drip"))
        self.drip_delay = float(turn.get("dripDelay", 0.002))
        self.events = 0
        self.cut_after = 2 if turn.get("cut") else None
        self.cut_delay = float(turn.get("cutDelay", 0))

    def raw(self, data):
        wfile = self.handler.wfile
        if self.drip:
            for i in range(len(data)):
                wfile.write(b"1\r\n" + data[i:i + 1] + b"\r\n")
                wfile.flush()
                time.sleep(self.drip_delay)
        else:
            wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
            wfile.flush()

    def event(self, data, name=None):
        if self.cut_after is not None and self.events >= self.cut_after:
            time.sleep(self.cut_delay)
            raise ConnectionAbortedError("cut")
        text = ""
        if name:
            text += "event: " + name + "\n"
        if not isinstance(data, str):
            data = json.dumps(data, ensure_ascii=False, separators=(",", ":"))
        text += "data: " + data + "\n\n"
        self.raw(text.encode("utf-8"))
        self.events += 1

    def end(self):
        self.handler.wfile.write(b"0\r\n\r\n")
        self.handler.wfile.flush()


def usage_of(turn):
    usage = turn.get("usage") or {}
    return int(usage.get("input", 12)), int(usage.get("output", 7))


def filler(turn):
    total = int(turn.get("paddingBytes", 0))
    block = 16384
    while total > 0:
        n = min(block, total)
        total -= n
        yield "x" * n


def stream_chat(out, turn, body, model):
    cid = "chatcmpl-" + uuid.uuid4().hex[:24]
    created = int(time.time())
    include_usage = bool((body.get("stream_options") or {}).get("include_usage"))

    def chunk(delta, finish=None, choices=True):
        c = {"id": cid, "object": "chat.completion.chunk", "created": created, "model": model,
             "system_fingerprint": "fp_fake0001",
             "choices": [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}] if choices else []}
        if include_usage:
            c["usage"] = None
        return c

    out.event(chunk({"role": "assistant", "content": "", "refusal": None}))
    for piece in pieces(turn.get("reasoning", ""), turn.get("pieceSize", 4)):
        out.event(chunk({"reasoning_content": piece}))
    for i, piece in enumerate(pieces(turn.get("text", ""), turn.get("pieceSize", 4))):
        out.event(chunk({"content": piece}))
        if i == 0 and turn.get("streamError"):
            out.event({"error": {"message": "The server had an error while processing your request.",
                                 "type": "server_error", "param": None, "code": None}})
            return
    for piece in filler(turn):
        out.event(chunk({"content": piece}))
    for index, call in enumerate(turn.get("toolCalls") or []):
        out.event(chunk({"tool_calls": [{"index": index, "id": call["id"], "type": "function",
                                         "function": {"name": call["name"], "arguments": ""}}]}))
        for piece in pieces(call.get("arguments", ""), turn.get("argumentPieceSize", 5)):
            out.event(chunk({"tool_calls": [{"index": index, "function": {"arguments": piece}}]}))
    natural = "tool_calls" if turn.get("toolCalls") else "stop"
    out.event(chunk({}, turn.get("finishReason", natural)))
    if turn.get("noEnd"):
        return
    if include_usage:
        prompt, completion = usage_of(turn)
        last = chunk({}, choices=False)
        last["usage"] = {"prompt_tokens": prompt, "completion_tokens": completion,
                         "total_tokens": prompt + completion,
                         "prompt_tokens_details": {"cached_tokens": 0, "audio_tokens": 0},
                         "completion_tokens_details": {"reasoning_tokens": 0, "audio_tokens": 0,
                                                       "accepted_prediction_tokens": 0,
                                                       "rejected_prediction_tokens": 0}}
        out.event(last)
    out.event("[DONE]")


def stream_responses(out, turn, body, model):
    rid = "resp_" + uuid.uuid4().hex
    created = int(time.time())
    seq = [0]

    def send(event):
        event["sequence_number"] = seq[0]
        seq[0] += 1
        out.event(event, event["type"])

    def response(status, output, usage=None, incomplete=None):
        return {"id": rid, "object": "response", "created_at": created, "status": status, "error": None,
                "incomplete_details": incomplete, "instructions": body.get("instructions"),
                "max_output_tokens": body.get("max_output_tokens"), "model": model, "output": output,
                "parallel_tool_calls": True, "previous_response_id": None, "store": body.get("store", True),
                "temperature": body.get("temperature", 1.0), "tool_choice": "auto", "tools": body.get("tools", []),
                "top_p": 1.0, "truncation": "disabled", "usage": usage, "metadata": {}}

    send({"type": "response.created", "response": response("in_progress", [])})
    send({"type": "response.in_progress", "response": response("in_progress", [])})
    output = []
    index = 0
    reasoning = turn.get("reasoning", "")
    if reasoning:
        item = {"id": "rs_" + uuid.uuid4().hex, "type": "reasoning", "summary": []}
        send({"type": "response.output_item.added", "output_index": index, "item": item})
        for piece in pieces(reasoning, turn.get("pieceSize", 4)):
            send({"type": "response.reasoning_summary_text.delta", "item_id": item["id"], "output_index": index,
                  "summary_index": 0, "delta": piece})
        done = dict(item, summary=[{"type": "summary_text", "text": reasoning}])
        send({"type": "response.output_item.done", "output_index": index, "item": done})
        output.append(done)
        index += 1
    text = turn.get("text", "")
    if text or turn.get("paddingBytes") or not turn.get("toolCalls"):
        mid = "msg_" + uuid.uuid4().hex
        item = {"id": mid, "type": "message", "status": "in_progress", "role": "assistant", "content": []}
        send({"type": "response.output_item.added", "output_index": index, "item": item})
        part = {"type": "output_text", "text": "", "annotations": [], "logprobs": []}
        send({"type": "response.content_part.added", "item_id": mid, "output_index": index, "content_index": 0,
              "part": part})
        for i, piece in enumerate(pieces(text, turn.get("pieceSize", 4))):
            send({"type": "response.output_text.delta", "item_id": mid, "output_index": index, "content_index": 0,
                  "delta": piece, "logprobs": []})
            if i == 0 and turn.get("streamError"):
                send({"type": "error", "code": "server_error", "message": "The server had an error.",
                      "param": None})
                return
        for piece in filler(turn):
            send({"type": "response.output_text.delta", "item_id": mid, "output_index": index, "content_index": 0,
                  "delta": piece, "logprobs": []})
        send({"type": "response.output_text.done", "item_id": mid, "output_index": index, "content_index": 0,
              "text": text, "logprobs": []})
        done_part = dict(part, text=text)
        send({"type": "response.content_part.done", "item_id": mid, "output_index": index, "content_index": 0,
              "part": done_part})
        done = dict(item, status="completed", content=[done_part])
        send({"type": "response.output_item.done", "output_index": index, "item": done})
        output.append(done)
        index += 1
    for call in turn.get("toolCalls") or []:
        fid = "fc_" + uuid.uuid4().hex
        item = {"id": fid, "type": "function_call", "status": "in_progress", "arguments": "",
                "call_id": call["id"], "name": call["name"]}
        send({"type": "response.output_item.added", "output_index": index, "item": item})
        arguments = call.get("arguments", "")
        for piece in pieces(arguments, turn.get("argumentPieceSize", 5)):
            send({"type": "response.function_call_arguments.delta", "item_id": fid, "output_index": index,
                  "delta": piece})
        send({"type": "response.function_call_arguments.done", "item_id": fid, "output_index": index,
              "arguments": arguments})
        done = dict(item, status="completed", arguments=arguments)
        send({"type": "response.output_item.done", "output_index": index, "item": done})
        output.append(done)
        index += 1
    if turn.get("noEnd"):
        return
    prompt, completion = usage_of(turn)
    usage = {"input_tokens": prompt, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": completion,
             "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": prompt + completion}
    if turn.get("failed"):
        failed = response("failed", output, usage)
        failed["error"] = {"code": "server_error", "message": "The model failed to generate a response."}
        send({"type": "response.failed", "response": failed})
    elif turn.get("incomplete"):
        send({"type": "response.incomplete",
              "response": response("incomplete", output, usage, {"reason": "max_output_tokens"})})
    else:
        send({"type": "response.completed", "response": response("completed", output, usage)})


def stream_anthropic(out, turn, body, model):
    mid = "msg_" + uuid.uuid4().hex[:24]
    prompt, completion = usage_of(turn)
    out.event({"type": "message_start", "message": {
        "id": mid, "type": "message", "role": "assistant", "model": model, "content": [], "stop_reason": None,
        "stop_sequence": None, "usage": {"input_tokens": prompt, "cache_creation_input_tokens": 0,
                                         "cache_read_input_tokens": 0, "output_tokens": 1}}}, "message_start")
    out.event({"type": "ping"}, "ping")
    index = 0
    reasoning = turn.get("reasoning", "")
    if reasoning:
        out.event({"type": "content_block_start", "index": index,
                   "content_block": {"type": "thinking", "thinking": "", "signature": ""}}, "content_block_start")
        for piece in pieces(reasoning, turn.get("pieceSize", 4)):
            out.event({"type": "content_block_delta", "index": index,
                       "delta": {"type": "thinking_delta", "thinking": piece}}, "content_block_delta")
        out.event({"type": "content_block_delta", "index": index,
                   "delta": {"type": "signature_delta", "signature": "c2lnbmF0dXJl"}}, "content_block_delta")
        out.event({"type": "content_block_stop", "index": index}, "content_block_stop")
        index += 1
    text = turn.get("text", "")
    if text or turn.get("paddingBytes") or not turn.get("toolCalls"):
        out.event({"type": "content_block_start", "index": index, "content_block": {"type": "text", "text": ""}},
                  "content_block_start")
        for i, piece in enumerate(pieces(text, turn.get("pieceSize", 4))):
            out.event({"type": "content_block_delta", "index": index,
                       "delta": {"type": "text_delta", "text": piece}}, "content_block_delta")
            if i == 0 and turn.get("streamError"):
                out.event({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}},
                          "error")
                return
        for piece in filler(turn):
            out.event({"type": "content_block_delta", "index": index,
                       "delta": {"type": "text_delta", "text": piece}}, "content_block_delta")
        out.event({"type": "content_block_stop", "index": index}, "content_block_stop")
        index += 1
    for call in turn.get("toolCalls") or []:
        out.event({"type": "content_block_start", "index": index,
                   "content_block": {"type": "tool_use", "id": call["id"], "name": call["name"], "input": {}}},
                  "content_block_start")
        for piece in pieces(call.get("arguments", ""), turn.get("argumentPieceSize", 5)):
            out.event({"type": "content_block_delta", "index": index,
                       "delta": {"type": "input_json_delta", "partial_json": piece}}, "content_block_delta")
        out.event({"type": "content_block_stop", "index": index}, "content_block_stop")
        index += 1
    natural = "tool_use" if turn.get("toolCalls") else "end_turn"
    out.event({"type": "message_delta", "delta": {"stop_reason": turn.get("finishReason", natural),
                                                  "stop_sequence": None},
               "usage": {"output_tokens": completion}}, "message_delta")
    if turn.get("noEnd"):
        return
    out.event({"type": "message_stop"}, "message_stop")


STREAMERS = {"chat": stream_chat, "responses": stream_responses, "anthropic": stream_anthropic}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-model-provider/1.0"
    wbufsize = 1 << 16

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def record(self, method, split, body):
        entry = {"method": method, "path": split.path, "query": split.query, "peer": self.client_address[1],
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace"), "time": time.time()}
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with LOCK:
            with open(os.path.join(self.server.state, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(line)

    def send_plain(self, status, body, content_type="application/json", headers=None):
        if isinstance(body, (dict, list)) or body is None:
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def anthropic_request(self, style):
        return style == "anthropic" or (style is None and "x-api-key" in {k.lower() for k in self.headers.keys()})

    def send_error_body(self, status, style, body=None):
        if body is None:
            body = anthropic_error(status) if self.anthropic_request(style) else openai_error(status)
        extra = {"request-id": "req_" + uuid.uuid4().hex[:24]} if self.anthropic_request(style) else \
            {"x-request-id": "req_" + uuid.uuid4().hex}
        self.send_plain(status, body, headers=extra)

    def authorised(self, control):
        key = control.get("apiKey")
        if not key:
            return True
        return self.headers.get("Authorization") == "Bearer " + key or self.headers.get("x-api-key") == key

    def handle_any(self, method):
        split = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(method, split, body)
        control = read_control(self.server.state)
        fixed = (control.get("responses") or {}).get(method + " " + split.path)
        try:
            if fixed is not None:
                time.sleep(float(fixed.get("stallSeconds", 0)))
                self.send_plain(int(fixed.get("status", 200)), fixed.get("body", ""),
                                fixed.get("contentType", "application/json"), fixed.get("headers"))
                return
            style = style_of(split.path)
            if not self.authorised(control):
                self.send_error_body(401, style)
                return
            if method == "GET" and split.path.endswith("/models"):
                self.models(control)
            elif method == "POST" and style is not None:
                self.stream(control, style, split, body)
            else:
                self.send_error_body(404, style)
        except (ConnectionError, ssl.SSLError, OSError):
            self.close_connection = True

    def models(self, control):
        ids = control.get("models", DEFAULT_MODELS)
        if self.anthropic_request(None):
            data = [{"type": "model", "id": i, "display_name": i, "created_at": "2025-01-01T00:00:00Z"} for i in ids]
            self.send_plain(200, {"data": data, "has_more": False, "first_id": ids[0] if ids else None,
                                  "last_id": ids[-1] if ids else None})
        else:
            data = [{"id": i, "object": "model", "created": 1700000000, "owned_by": "system"} for i in ids]
            self.send_plain(200, {"object": "list", "data": data})

    def stream(self, control, style, split, raw_body):
        turn = next_turn(self.server.state, control)
        try:
            body = json.loads(raw_body or b"{}")
        except ValueError:
            body = {}
        if not isinstance(body, dict):
            body = {}
        model = body.get("model") or "fake-model"
        if turn.get("echoProbe"):
            turn = echo_probe_turn(turn, body, raw_body)
        time.sleep(float(turn.get("stallBeforeHeadSeconds", 0)))
        redirect = turn.get("redirect")
        if redirect:
            location = redirect.get("location", "/v1/elsewhere/")
            if location.endswith("/"):
                location += {"chat": "chat/completions", "responses": "responses", "anthropic": "messages"}[style]
            self.send_plain(int(redirect.get("status", 307)), "", "text/html", {"Location": location})
            return
        if "status" in turn:
            self.send_error_body(int(turn["status"]), style, turn.get("errorBody"))
            return
        self.send_response(200)
        self.send_header("Content-Type", turn.get("contentType", "text/event-stream; charset=utf-8"))
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        if style == "anthropic":
            self.send_header("request-id", "req_" + uuid.uuid4().hex[:24])
        else:
            self.send_header("x-request-id", "req_" + uuid.uuid4().hex)
        for name, value in (turn.get("headers") or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.flush()
        time.sleep(float(turn.get("stallSeconds", 0)))
        out = Stream(self, turn)
        try:
            STREAMERS[style](out, turn, body, model)
            out.end()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError) as error:
            entry = {"path": split.path, "events": out.events, "time": time.time(), "error": type(error).__name__}
            with LOCK:
                with open(os.path.join(self.server.state, "abandoned.jsonl"), "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")
            self.close_connection = True
            return
        except ConnectionAbortedError:
            # A cut body: the connection goes without the chunked end.
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, state, context):
        self.state = state
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, address = self.socket.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        pass  # dropped connections and refused handshakes are expected


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(args.state, context)
    port_file = os.path.join(args.state, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    # Ends with the parent: stdin closes when the test process goes.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
