// The test extension's side of the bridge. The end-to-end test calls
// `exchange` in this service worker: it opens one native-messaging port to
// the host, sends the requests in order and resolves with the replies (one
// per request, in order), or with what ended the port early.
const HOST = 'com.quorvel.desktop';

self.exchange = (requests) =>
  new Promise((resolve) => {
    const replies = [];
    const port = chrome.runtime.connectNative(HOST);
    port.onMessage.addListener((reply) => {
      replies.push(reply);
      if (replies.length === requests.length) {
        port.disconnect();
        resolve({ replies });
      }
    });
    port.onDisconnect.addListener(() => {
      resolve({ replies, disconnected: chrome.runtime.lastError?.message ?? 'disconnected' });
    });
    for (const request of requests) port.postMessage(request);
  });

// One request through the one-shot API.
self.sendOne = (request) =>
  new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(HOST, request, (reply) => {
      resolve({ reply, error: chrome.runtime.lastError?.message });
    });
  });
