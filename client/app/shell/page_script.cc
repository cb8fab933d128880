/*
 * Holds the JavaScript that gives a page its calling interface, and builds the short scripts that
 * call back into it. A call from the page takes a number and stores its promise under it;
 * reply_script settles the promise by that number, while event_script and channel_script reach
 * listeners and channels.
 */
#include "shell/page_script.h"

#include <fmt/format.h>

#include "core/json.h"

namespace shell {

namespace {

// A second run in the same page returns at once and keeps the pending calls. The page token is 16
// random bytes written as 32 hex digits. `page` and `id` come first in the posted object because
// call_address_of reads them from the front of a damaged message. A reply removes its call from
// the map, so a repeat finds nothing.
constexpr const char* kBootstrap = R"JS((function () {
  'use strict';
  if (window.__VESPERLYN__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers ? handlers.vesperlyn : null;
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  const page = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  let nextCall = 1;
  let nextChannel = 1;
  const calls = new Map();
  const channels = new Map();
  const listeners = new Map();
  const parse = (text) => { try { return { ok: true, value: JSON.parse(text) }; } catch (e) { return { ok: false, value: String(e) }; } };
  const post = (message) => new Promise((resolve, reject) => {
    if (!handler) { reject('command channel unavailable'); return; }
    const id = nextCall++;
    calls.set(id, { resolve, reject });
    try {
      handler.postMessage(JSON.stringify(Object.assign({ page, id }, message)));
    } catch (e) {
      calls.delete(id);
      reject(String(e));
    }
  });
  const api = Object.freeze({
    invoke(name, args) {
      return post({ name: String(name), args: args === undefined ? {} : args });
    },
    shell(module, name, args) {
      return post({ module: String(module), name: String(name), args: args === undefined ? {} : args });
    },
    listen(event, cb) {
      const key = String(event);
      if (!listeners.has(key)) listeners.set(key, new Set());
      listeners.get(key).add(cb);
      return () => { const set = listeners.get(key); if (set) set.delete(cb); };
    },
    channel(onmessage) {
      const id = nextChannel++;
      const ch = { onmessage: onmessage || null, toJSON() { return { __channel__: id }; } };
      channels.set(id, ch);
      return ch;
    },
  });
  const internal = Object.freeze({
    reply(p, id, ok, text) {
      if (p !== page) return;
      const call = calls.get(id);
      if (!call) return;
      calls.delete(id);
      const v = parse(text);
      if (ok && v.ok) call.resolve(v.value); else call.reject(v.value);
    },
    event(name, text) {
      const set = listeners.get(name);
      if (!set) return;
      const v = parse(text);
      if (!v.ok) return;
      for (const cb of Array.from(set)) { try { cb(v.value); } catch (e) { console.error(e); } }
    },
    channel(p, id, text) {
      if (p !== page) return;
      const ch = channels.get(id);
      const v = parse(text);
      if (ch && v.ok && typeof ch.onmessage === 'function') { try { ch.onmessage(v.value); } catch (e) { console.error(e); } }
    },
  });
  Object.defineProperty(window, '__VESPERLYN__', { value: api, writable: false, configurable: false });
  Object.defineProperty(window, '__VESPERLYN_INTERNAL__', { value: internal, writable: false, configurable: false });
})();
)JS";

}  // namespace

const std::string& page_bootstrap_script() {
  static const std::string script(kBootstrap);
  return script;
}

std::string reply_script(std::string_view page, uint64_t call_id, bool ok, std::string_view json_text) {
  // json_text is quoted a second time: {"a":1} travels as the string literal "{\"a\":1}", which
  // the page hands to JSON.parse instead of running it as script. The `&&` test makes the script
  // do nothing where the bootstrap has not run.
  return fmt::format("window.__VESPERLYN_INTERNAL__&&window.__VESPERLYN_INTERNAL__.reply({},{},{},{});",
                     core::json::quote(page), call_id, ok ? "true" : "false", core::json::quote(json_text));
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // Carries no page token, so the event reaches the listeners of whichever page runs the script.
  return fmt::format("window.__VESPERLYN_INTERNAL__&&window.__VESPERLYN_INTERNAL__.event({},{});",
                     core::json::quote(event), core::json::quote(payload_json));
}

std::string channel_script(std::string_view page, uint64_t channel_id, std::string_view message_json) {
  // The token matters because channel numbers restart at 1 with each page load: a late message for
  // the previous page's channel 1 would otherwise reach the new page's channel 1.
  return fmt::format("window.__VESPERLYN_INTERNAL__&&window.__VESPERLYN_INTERNAL__.channel({},{},{});",
                     core::json::quote(page), channel_id, core::json::quote(message_json));
}

}  // namespace shell
