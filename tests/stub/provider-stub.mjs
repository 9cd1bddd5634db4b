// A stand-in for the AI providers and the hosted rewriting service: a plain
// HTTP server on 127.0.0.1 with an ephemeral port that speaks chat
// completions, Messages, generateContent and the hosted /v1/rewrite and
// /v1/health, and records every request it receives.
//
//   const stub = await startProviderStub();
//   stub.reply({ status: 429, body: { error: { message: 'slow down' } } });   // the next request
//   stub.reply(chatAnswer({ text: 'Fixed.', language: 'en' }));              // the one after
//   ... point a provider's base URL at stub.url, run the engine ...
//   stub.requests[0];   // { method, path, headers, body, json }
//   await stub.close();
//
// Without a scripted reply each endpoint answers `stub.answer` in its own
// format. A reply may be a function of the request; `delayMs` holds it back,
// `until` holds it until that promise settles, `hang` never answers (until
// close), a string body goes out unchanged.

import { createServer } from 'node:http';

/**
 * @typedef {object} StubRequest
 * @property {string} method
 * @property {string} path the path with its query
 * @property {Record<string, string | string[] | undefined>} headers names in lower case
 * @property {string} body
 * @property {unknown} json the parsed body, undefined when it is not JSON
 */

/**
 * @typedef {object} StubReply
 * @property {number} [status] 200 by default
 * @property {Record<string, string>} [headers]
 * @property {unknown} [body] a string goes out as it is, anything else as JSON
 * @property {number} [delayMs] wait before answering
 * @property {Promise<unknown>} [until] answer once this settles
 * @property {boolean} [hang] never answer
 */

/** @param {unknown} content a model's text; an object is sent as its JSON text */
const modelText = (content) => (typeof content === 'string' ? content : JSON.stringify(content));

/** A chat-completions success answer whose message content is `content`. */
export function chatAnswer(content) {
  return { body: { id: 'chatcmpl-stub', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: modelText(content) }, finish_reason: 'stop' }] } };
}

/** A Messages success answer with one text block. */
export function messagesAnswer(content) {
  return { body: { id: 'msg_stub', type: 'message', role: 'assistant', content: [{ type: 'text', text: modelText(content) }], stop_reason: 'end_turn' } };
}

/** A generateContent success answer with one text part. */
export function generateContentAnswer(content) {
  return { body: { candidates: [{ content: { role: 'model', parts: [{ text: modelText(content) }] }, finishReason: 'STOP' }] } };
}

/** A hosted-service success answer. */
export function hostedAnswer(answer) {
  return { body: answer };
}

/**
 * @param {StubRequest} request
 * @param {{ text: string, language: string }} answer
 * @returns {StubReply}
 */
function defaultReply(request, answer) {
  const path = request.path.split('?')[0];
  if (request.method === 'POST' && path.endsWith('/chat/completions')) return chatAnswer(answer);
  if (request.method === 'POST' && path.endsWith('/v1/messages')) return messagesAnswer(answer);
  if (request.method === 'POST' && path.endsWith(':generateContent')) return generateContentAnswer(answer);
  if (request.method === 'POST' && path.endsWith('/v1/rewrite')) return hostedAnswer(answer);
  if (request.method === 'GET' && path.endsWith('/v1/health')) return { body: { status: 'ok' } };
  return { status: 404, body: { error: { message: `no such endpoint: ${request.method} ${path}` } } };
}

/**
 * Starts a stub on 127.0.0.1 with a port of the system's choosing.
 * @returns {Promise<ProviderStub>}
 */
export async function startProviderStub() {
  /** @type {StubRequest[]} */
  const requests = [];
  /** @type {(StubReply | ((request: StubRequest) => StubReply))[]} */
  const queue = [];
  /** @type {{ count: number, resolve: () => void }[]} */
  const waiters = [];
  /** @type {Set<NodeJS.Timeout>} */
  const timers = new Set();

  const stub = {
    /** The base URL, "http://127.0.0.1:{port}", without a trailing "/". */
    url: '',
    port: 0,
    /** Every request received, oldest first. */
    requests,
    /** What every endpoint answers when nothing is scripted. */
    answer: { text: 'Stub answer.', language: 'en' },

    /**
     * Scripts the answers of the next requests, one reply each, in order.
     * @param {...(StubReply | ((request: StubRequest) => StubReply))} replies
     */
    reply(...replies) {
      queue.push(...replies);
      return stub;
    },

    /** Resolves once `count` requests have been received in all. @param {number} count */
    received(count) {
      if (requests.length >= count) return Promise.resolve();
      return new Promise((resolve) => waiters.push({ count, resolve: () => resolve(undefined) }));
    },

    /** Forgets the requests and the scripted replies. */
    reset() {
      requests.length = 0;
      queue.length = 0;
      stub.answer = { text: 'Stub answer.', language: 'en' };
    },

    /** Stops the server, dropping requests that are still held. */
    close() {
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve(undefined)));
    },
  };

  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      let json;
      try {
        json = body ? JSON.parse(body) : undefined;
      } catch {
        json = undefined;
      }
      /** @type {StubRequest} */
      const request = { method: req.method ?? '', path: req.url ?? '', headers: { ...req.headers }, body, json };
      requests.push(request);
      for (const waiter of waiters.filter((w) => requests.length >= w.count)) {
        waiters.splice(waiters.indexOf(waiter), 1);
        waiter.resolve();
      }

      const next = queue.shift();
      const reply = typeof next === 'function' ? next(request) : (next ?? defaultReply(request, stub.answer));
      if (reply.hang) return;
      const answer = () => {
        const text = typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body ?? {});
        const type = typeof reply.body === 'string' ? 'text/plain; charset=utf-8' : 'application/json';
        res.writeHead(reply.status ?? 200, { 'content-type': type, ...reply.headers });
        res.end(text);
      };
      if (reply.until) {
        reply.until.then(answer, answer);
      } else if (reply.delayMs) {
        const timer = setTimeout(() => {
          timers.delete(timer);
          answer();
        }, reply.delayMs);
        timers.add(timer);
      } else {
        answer();
      }
    });
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(undefined));
  });
  const address = server.address();
  stub.port = typeof address === 'object' && address ? address.port : 0;
  stub.url = `http://127.0.0.1:${stub.port}`;
  return stub;
}

/** @typedef {Awaited<ReturnType<typeof startProviderStub>>} ProviderStub */
