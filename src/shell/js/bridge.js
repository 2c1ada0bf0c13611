// Injected by the shell at document start into the top frame, before any of
// the page's own scripts. The page reaches the native side only through this
// object; the shell hashes this exact text into the page's script-src.
(function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__TESSARO_INTERNALS__")) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.tessaro;
  var listeners = new Map();
  var channels = new Map();
  var nextListenerId = 1;
  var nextChannelId = 1;

  // Under a file-size limit WebKit drops, without a word, a message between
  // the page's process and the program's that is larger than the limit (it
  // passes such messages in shared memory, which counts against the limit).
  // A message longer than the smallest part therefore asks the program, once,
  // for its part size (0: no limit) and goes in parts above it; a reply too
  // large for one part comes as {"more": id, "text": …} and its further parts
  // are fetched until one without "more".
  var SMALLEST_PART = 1024;
  var partSize = null;
  var nextTransfer = 1;

  function has(object, key) {
    return Object.prototype.hasOwnProperty.call(object, key);
  }

  function post(message) {
    return port.postMessage(message).then(function (reply) {
      return JSON.parse(reply);
    });
  }

  function bridgeMessage(command, args) {
    return JSON.stringify({ name: "plugin:bridge|" + command, args: args });
  }

  // The reply's own answer ({ok} or {err}), its further parts fetched first.
  function whole(answer) {
    if (!has(answer, "text") || has(answer, "ok") || has(answer, "err")) return answer;
    var texts = [];
    function collect(part) {
      if (has(part, "err")) return part;
      texts.push(part.text);
      if (!has(part, "more")) return JSON.parse(texts.join(""));
      return post(bridgeMessage("more", { id: part.more })).then(collect);
    }
    return collect(answer);
  }

  function send(message) {
    if (message.length <= SMALLEST_PART) return post(message).then(whole);
    if (!partSize) {
      partSize = post(bridgeMessage("part_size", {})).then(
        function (answer) {
          return typeof answer.ok === "number" ? answer.ok : 0;
        },
        function () {
          return 0;
        },
      );
    }
    return partSize.then(function (size) {
      if (!size || message.length <= size) return post(message).then(whole);
      var transfer = nextTransfer++;
      function from(start) {
        var end = Math.min(start + size, message.length);
        // Never between the halves of a surrogate pair: each would arrive alone.
        var code = message.charCodeAt(end - 1);
        if (end < message.length && code >= 0xd800 && code <= 0xdbff) end -= 1;
        var last = end === message.length;
        var part = bridgeMessage("part", { transfer: transfer, text: message.slice(start, end), last: last });
        return post(part).then(function (answer) {
          if (last || has(answer, "err")) return whole(answer);
          return from(end);
        });
      }
      return from(0);
    });
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      if (!port) throw "the native bridge is not available";
      var message;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message = JSON.stringify({ name: String(name), raw: true });
      } else {
        message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
      }
      send(message).then(function (answer) {
        if (has(answer, "err")) reject(answer.err);
        else resolve(answer.ok);
      }, function (error) {
        reject(String(error && error.message ? error.message : error));
      });
    }).catch(function (error) {
      throw typeof error === "string" ? error : String(error && error.message ? error.message : error);
    });
  }

  function listen(event, handler) {
    event = String(event);
    var id = nextListenerId++;
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    set.set(id, handler);
    // The native side only needs to know that someone listens (the close
    // request is held back only then); delivery is always by broadcast.
    invoke("plugin:event|listen", { event: event, handler: id }).catch(function () {});
    var active = true;
    return function () {
      if (!active) return;
      active = false;
      var current = listeners.get(event);
      if (current) {
        current.delete(id);
        if (current.size === 0) listeners.delete(event);
      }
      invoke("plugin:event|unlisten", { event: event, eventId: id }).catch(function () {});
    };
  }

  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.values()).forEach(function (handler) {
      try {
        handler({ event: event, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }

  function registerChannel(callback) {
    var id = nextChannelId++;
    channels.set(id, callback);
    return id;
  }

  function unregisterChannel(id) {
    channels.delete(id);
  }

  function channel(id, index, value) {
    var callback = channels.get(id);
    if (!callback) return;
    try {
      callback(index, value);
    } catch (error) {
      console.error(error);
    }
  }

  // An event or channel value too large for one message under a file-size
  // limit comes in parts of its arguments' text; the last names the call.
  var pieces = [];
  var calls = { emit: emit, channel: channel };

  function part(text, call) {
    pieces.push(String(text));
    if (call === undefined) return;
    var joined = pieces.join("");
    pieces = [];
    if (!Object.prototype.hasOwnProperty.call(calls, call)) return;
    var values;
    try {
      values = JSON.parse("[" + joined + "]");
    } catch (error) {
      console.error(error);
      return;
    }
    calls[call].apply(null, values);
  }

  Object.defineProperty(window, "__TESSARO_INTERNALS__", {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      registerChannel: registerChannel,
      unregisterChannel: unregisterChannel,
      emit: emit,
      channel: channel,
      part: part,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
