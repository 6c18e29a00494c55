import type { Endpoint } from './request';

// The cURL text of a debug request, and the parser that reads an edited one
// back. Only a POST to the local gateway's own model endpoints is accepted.

const quote = (text: string) => `'${text.replaceAll("'", "'\\''")}'`;

export function curlText(body: unknown, endpoint: Endpoint, port: number): string {
  return [
    'curl -N -X POST',
    `--url ${quote(`http://127.0.0.1:${port}/v1/${endpoint}`)}`,
    `-H ${quote('Content-Type: application/json')}`,
    `--data-raw ${quote(JSON.stringify(body, null, 2))}`,
  ].join(' \\\n  ');
}

export interface CurlRequest { endpoint: Endpoint; headers: Record<string, string>; body: Record<string, unknown> }

const OPERATORS = new Set([';', '|', '&', '<', '>', '`']);

/** Splits a command line as a POSIX shell would for plain words and quotes. */
export function splitShellWords(text: string): string[] {
  const tokens: string[] = [];
  let current = '';
  let inToken = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '\\') {
      if (i + 1 >= text.length) throw new Error('Incomplete cURL escape');
      const next = text[++i];
      if (next === '\n') continue;
      current += next;
      inToken = true;
      continue;
    }
    if (c === "'" || c === '"') {
      inToken = true;
      let closed = false;
      for (i++; i < text.length; i++) {
        const q = text[i];
        if (q === c) {
          closed = true;
          break;
        }
        if (c === '"' && q === '\\') {
          if (i + 1 >= text.length) throw new Error('Incomplete cURL escape');
          const next = text[++i];
          if (next === '\n') continue;
          current += next === '\\' || next === '$' || next === '`' || next === '"' ? next : `\\${next}`;
          continue;
        }
        current += q;
      }
      if (!closed) throw new Error('Unclosed cURL quote');
      continue;
    }
    if (/\s/.test(c)) {
      if (inToken) tokens.push(current);
      current = '';
      inToken = false;
      continue;
    }
    if (OPERATORS.has(c)) throw new Error('Shell operators are not supported');
    current += c;
    inToken = true;
  }
  if (inToken) tokens.push(current);
  return tokens;
}

const IGNORED = new Set(['-N', '--no-buffer', '-s', '-S', '-sS', '-i', '--include']);
const DATA = new Set(['-d', '--data', '--data-raw', '--data-binary', '--json']);
const ENDPOINTS = new Set<string>(['chat/completions', 'responses', 'messages']);
const GATEWAY_URL = 'Use the current local Vantrel gateway URL';

export function parseCurl(text: string, port: number): CurlRequest {
  const tokens = splitShellWords(text);
  if (tokens[0] !== 'curl') throw new Error('Start the request with curl');
  let method = 'POST';
  const headers: Record<string, string> = {};
  let body: string | null = null;
  let url: string | null = null;
  for (let i = 1; i < tokens.length; i++) {
    const token = tokens[i];
    const value = () => {
      if (i + 1 >= tokens.length) throw new Error(`Missing value: ${token}`);
      return tokens[++i];
    };
    if (IGNORED.has(token)) continue;
    if (token === '-X' || token === '--request') {
      method = value().toUpperCase();
    } else if (token === '-H' || token === '--header') {
      const header = value();
      const colon = header.indexOf(':');
      if (colon <= 0) throw new Error('Invalid cURL header');
      const name = header.slice(0, colon).trim();
      for (const existing of Object.keys(headers)) if (existing.toLowerCase() === name.toLowerCase()) delete headers[existing];
      headers[name] = header.slice(colon + 1).trim();
    } else if (DATA.has(token)) {
      const data = value();
      if (body !== null) throw new Error('Use one JSON request body');
      body = data;
    } else if (token === '--url') {
      const next = value();
      if (url !== null) throw new Error('Use one request URL');
      url = next;
    } else if (!token.startsWith('-') && url === null) {
      url = token;
    } else {
      throw new Error(`Unsupported cURL argument: ${token}`);
    }
  }
  if (url === null) throw new Error('Missing request URL');
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    throw new Error(`Invalid request URL: ${url}`);
  }
  const effectivePort = parsed.port === '' ? (parsed.protocol === 'http:' ? 80 : -1) : Number(parsed.port);
  if (parsed.protocol !== 'http:' || !['127.0.0.1', 'localhost'].includes(parsed.hostname) || effectivePort !== port ||
      parsed.search !== '' || url.includes('?') || url.includes('#') || parsed.username !== '' || parsed.password !== '' || url.includes('@')) {
    throw new Error(GATEWAY_URL);
  }
  const path = parsed.pathname.startsWith('/v1/') ? parsed.pathname.slice('/v1/'.length) : parsed.pathname;
  if (!ENDPOINTS.has(path) || method !== 'POST') throw new Error('Use POST with a supported model API endpoint');
  if (body === null) throw new Error('Missing JSON request body');
  let json: unknown;
  try {
    json = JSON.parse(body);
  } catch (error) {
    throw new Error(`Invalid JSON request body: ${error instanceof Error ? error.message : String(error)}`);
  }
  if (typeof json !== 'object' || json === null || Array.isArray(json)) throw new Error('Request body must be a JSON object');
  return { endpoint: path as Endpoint, headers, body: json as Record<string, unknown> };
}

/** UTF-8 decoding of a byte stream that arrives in pieces. */
export class Utf8Stream {
  private decoder = new TextDecoder('utf-8');

  push(bytes: readonly number[] | Uint8Array): string {
    return this.decoder.decode(bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes), { stream: true });
  }

  flush(): string {
    return this.decoder.decode();
  }
}
