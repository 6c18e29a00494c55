import type { ShellApi } from '../shell/shellApi';

type Answer = (args: Record<string, unknown>) => unknown;

/** A page host answering commands from a table; records every call with its arguments. */
export function installFakeShell(answers: Record<string, Answer>) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  let nextChannel = 1;
  const shell: ShellApi = {
    kind: 'http',
    invoke: async <T,>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (!answer) throw new Error(`Command ${cmd} not found`);
      return (await answer(args)) as T;
    },
    listen: async () => () => {},
    Channel: class<T> {
      readonly id = nextChannel++;
      onmessage: (message: T) => void = () => {};
    },
  };
  window.__VANTREL_SHELL__ = shell;
  return {
    calls,
    answers,
    count: (cmd: string) => calls.filter((c) => c.cmd === cmd).length,
    remove: () => { delete window.__VANTREL_SHELL__; },
  };
}
