// A model provider on loopback for the browser suite: OpenAI chat completions
// (JSON or SSE) and a model list. Records every request it answers.
import { createServer } from 'node:http';

export function startFakeUpstream() {
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, body, headers: req.headers });
      // Markers in the model name: "unauthorized" answers 401, "rate-limited" 429 with a Retry-After.
      const refusal = body.includes('unauthorized') ? 401 : body.includes('rate-limited') ? 429 : 0;
      if (refusal) {
        res.writeHead(refusal, { 'Content-Type': 'application/json', ...(refusal === 429 ? { 'Retry-After': '90' } : {}) });
        res.end(JSON.stringify({ error: { message: refusal === 401 ? 'Incorrect API key provided' : 'Rate limit reached', type: 'invalid_request_error' } }));
        return;
      }
      if (req.url.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'fake-model', object: 'model' }] }));
        return;
      }
      let parsed = {};
      try { parsed = JSON.parse(body); } catch { /* answered as a plain request */ }
      const text = 'Hello from the fake upstream.';
      // Markers in the prompt: "limit" ends at the output limit; "slowly" streams
      // in pieces with pauses; "hold-open" sends one piece and never finishes.
      const limit = body.includes('limit');
      const finishReason = limit ? 'length' : 'stop';
      if (parsed.stream && (body.includes('slowly') || body.includes('hold-open'))) {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
        const chunk = (delta, finish = null) => ({ id: 'chatcmpl-fake', object: 'chat.completion.chunk', created: 0, model: parsed.model ?? 'fake-model', choices: [{ index: 0, delta, finish_reason: finish }] });
        const pieces = ['Streamed ', 'in ', 'three pieces.'];
        let i = 0;
        const timer = setInterval(() => {
          if (res.destroyed) return clearInterval(timer);
          if (i < pieces.length) {
            res.write(`data: ${JSON.stringify(chunk(i === 0 ? { role: 'assistant', content: pieces[i] } : { content: pieces[i] }))}\n\n`);
            i += 1;
            if (body.includes('hold-open')) i = pieces.length + 1;
            return;
          }
          if (i === pieces.length) {
            clearInterval(timer);
            res.write(`data: ${JSON.stringify({ ...chunk({}, finishReason), usage: { prompt_tokens: 12, completion_tokens: 7, total_tokens: 19 } })}\n\n`);
            res.end('data: [DONE]\n\n');
          }
        }, 400);
        res.on('close', () => clearInterval(timer));
        return;
      }
      if (parsed.stream) {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
        const chunk = (delta, finish = null) => ({ id: 'chatcmpl-fake', object: 'chat.completion.chunk', created: 0, model: parsed.model ?? 'fake-model', choices: [{ index: 0, delta, finish_reason: finish }] });
        res.write(`data: ${JSON.stringify(chunk({ role: 'assistant', content: text }))}\n\n`);
        res.write(`data: ${JSON.stringify({ ...chunk({}, finishReason), usage: { prompt_tokens: 12, completion_tokens: 7, total_tokens: 19 } })}\n\n`);
        res.end('data: [DONE]\n\n');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        id: 'chatcmpl-fake', object: 'chat.completion', created: 0, model: parsed.model ?? 'fake-model',
        choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: finishReason }],
        usage: { prompt_tokens: 12, completion_tokens: 7, total_tokens: 19 },
      }));
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}`,
      requests,
      close: () => new Promise((done) => server.close(done)),
    }));
  });
}
