// Runs at document start in the top frame of the application's own pages. The host calls this
// function expression with {scheme, bridge, assetBase, key}. It gives the page's bridge client its
// endpoint (window.__VLM_HOST__) and applies the URL opener's link rule. Every call carries the
// key first: the handler exists in every frame, and the host answers keyed calls only.
(function (config) {
  'use strict';
  if (window.location.protocol !== config.scheme + ':') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers[config.bridge]) return;
  // Bound now, before any script of the page runs, so nothing the page changes later sees the key.
  const handler = handlers[config.bridge];
  const post = handler.postMessage.bind(handler);
  const send = (body) => post(config.key + body);

  // postMessage(handlerName, jsonText) resolves with the handler's reply: JSON text of an envelope.
  Object.defineProperty(window, '__VLM_HOST__', {
    value: Object.freeze({
      assetBase: config.assetBase,
      postMessage(name, body) {
        if (name !== config.bridge) return Promise.reject(new Error('No message handler named ' + name));
        return send(String(body));
      },
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });

  const openableSchemes = ['http:', 'https:', 'mailto:', 'tel:'];

  // A primary click on a link that opens a new window, or with Ctrl or Shift held, goes to the
  // system's handler, unless the page handled the click or Meta or Alt is held.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const target = event.target instanceof Element ? event.target : null;
    const link = target ? target.closest('a[href]') : null;
    if (!link || typeof link.href !== 'string') return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href);
    } catch {
      return;
    }
    if (!openableSchemes.includes(url.protocol)) return;
    event.preventDefault();
    const call = JSON.stringify({ cmd: 'plugin:opener|open_url', args: { url: url.href } });
    send(call).catch(() => undefined);
  });
})
