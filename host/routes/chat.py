"""Host chat module: the conversation store, the model configuration and the
agent loop.

The store keeps one JSON file per conversation under CONFIG_DIR/conversations.
The agent loop and the model call are local stand-ins that never touch the
network; tests script them through the module-level hooks below.
"""
import datetime
import json
import os
import tempfile
import threading
import time

from flask import jsonify

import utils

# Scripting hooks: the model configuration, the events the agent loop yields
# (an Exception instance is raised at its place) and the model's reply.
_fake_llm_config = {}
_fake_agent_events = [
    {"type": "text", "content": "No agent is available on this host."},
    {"type": "done"},
]
_fake_llm_reply = None
_agent_calls = []   # (prompt, llm_config, conv_id) per agent run
_llm_calls = []     # (messages, config, stream) per model call

# A save reads the conversation it changes: a second server on the same
# home folder saving at once takes its turn (a lock file beside the store
# folder), so neither's messages are written over.
_store_lock = utils.SavesLock(lambda: _store_dir())
# The agent runs' counts live in memory only: never the store's lock, which
# would make a run wait for another server's save (or fail on its file).
_agent_count_lock = threading.Lock()


def _now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


def _store_dir():
    return os.path.join(utils.CONFIG_DIR, "conversations")


def _conv_path(conv_id):
    """The file of a conversation, or None for an id that cannot name one safely."""
    if not isinstance(conv_id, str) or not conv_id or conv_id in (".", ".."):
        return None
    if "/" in conv_id or "\\" in conv_id or ".." in conv_id or "\0" in conv_id:
        return None
    return os.path.join(_store_dir(), conv_id + ".json")


def _read(path):
    try:
        with open(path, encoding="utf-8") as fh:
            data = json.load(fh)
    except (OSError, ValueError):
        return None
    return data if isinstance(data, dict) else None


def _write(path, conv):
    text = json.dumps(conv, ensure_ascii=False, indent=1)
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".conv-", suffix=".tmp", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as fh:
            fh.write(text)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def get_conversation(conv_id):
    """The stored conversation dict, or None."""
    path = _conv_path(conv_id)
    return _read(path) if path else None


def save_conversation(conv_id, data):
    """Store a whole conversation dict, or a bare message list that replaces the
    conversation's messages (creating the conversation when missing)."""
    path = _conv_path(conv_id)
    if path is None:
        raise ValueError(f"invalid conversation id: {conv_id!r}")
    now = _now()
    with _store_lock:
        if isinstance(data, list):
            conv = _read(path) or {"id": conv_id, "title": conv_id, "messages": []}
            conv["messages"] = list(data)
        elif isinstance(data, dict):
            conv = dict(data)
        else:
            raise TypeError("a conversation is a dict or a message list")
        conv["id"] = conv_id
        conv.setdefault("title", conv_id)
        conv.setdefault("messages", [])
        conv.setdefault("created_at", now)
        conv["updated_at"] = now
        conv.setdefault("cut_time", None)
        _write(path, conv)
    return conv


def list_conversations():
    """JSON reply {"conversations": [...]}: every stored conversation, newest first."""
    convs = []
    try:
        names = os.listdir(_store_dir())
    except OSError:
        names = []
    for name in names:
        if name.endswith(".json") and not name.startswith("."):
            conv = _read(os.path.join(_store_dir(), name))
            if conv is not None:
                convs.append(conv)
    convs.sort(key=lambda c: str(c.get("updated_at") or ""), reverse=True)
    return jsonify({"conversations": convs})


def delete_conversation(conv_id):
    """True when a stored conversation was removed, False when there was none."""
    path = _conv_path(conv_id)
    if path is None:
        return False
    with _store_lock:
        try:
            os.remove(path)
        except FileNotFoundError:
            return False
    return True


def _get_main_agent_llm_config():
    return dict(_fake_llm_config)


def run_agent_loop_stream(prompt, llm_config, conv_id=None):
    """The scripted agent run: a plain iterator over `_fake_agent_events`.

    A dict item is yielded as "data: <json>\\n\\n", a str as it stands; an
    Exception instance is raised at its place; a number sleeps that many
    seconds; a threading.Event is waited for (10 s at most). With
    `_fake_agent_call_error` set, the call itself raises it."""
    _agent_calls.append((prompt, llm_config, conv_id))
    if _fake_agent_call_error is not None:
        raise _fake_agent_call_error
    return _agent_events(conv_id)


_fake_agent_call_error = None
_fake_agent_scripts = {}  # conv_id -> its own event list (else _fake_agent_events)
_agent_threads = []  # name of the thread that iterated each run
_agent_closed = []   # conv_id of each run whose iterator was closed early
_agent_running = {}  # conv_id -> runs iterating now
_agent_peak = {}     # conv_id -> most runs that iterated at once


def _agent_events(conv_id):
    _agent_threads.append(threading.current_thread().name)
    with _agent_count_lock:
        _agent_running[conv_id] = _agent_running.get(conv_id, 0) + 1
        _agent_peak[conv_id] = max(_agent_peak.get(conv_id, 0), _agent_running[conv_id])
    try:
        for event in list(_fake_agent_scripts.get(conv_id, _fake_agent_events)):
            if isinstance(event, BaseException):
                raise event
            if isinstance(event, threading.Event):
                event.wait(10)
            elif isinstance(event, (int, float)) and not isinstance(event, bool):
                time.sleep(event)
            elif isinstance(event, str):
                yield event
            else:
                yield "data: " + json.dumps(event) + "\n\n"
    except GeneratorExit:
        _agent_closed.append(conv_id)
        raise
    finally:
        with _agent_count_lock:
            _agent_running[conv_id] -= 1


def _call_llm_api(messages, config, stream=False):
    """A chat completion carrying the scripted reply, or {} when none is scripted."""
    _llm_calls.append((messages, config, stream))
    if isinstance(_fake_llm_reply, BaseException):
        raise _fake_llm_reply
    if _fake_llm_reply is None:
        return {}
    return {"choices": [{"message": {"role": "assistant", "content": _fake_llm_reply}}]}
