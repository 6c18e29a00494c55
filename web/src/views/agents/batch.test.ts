import { expect, it } from 'vitest';
import type { DashboardSnapshot } from '../../api/types';
import { runBatch } from './batch';

it('a failure in the middle is recorded and the pass goes on', async () => {
  const calls: unknown[] = [];
  const progress: number[] = [];
  const stored: string[] = [];
  const result = await runBatch(
    [{ id: 'a', name: 'A', bindings: ['r1', 'model/m'] }, { id: 'b', name: 'B', bindings: ['r2'] }, { id: 'c', name: 'C', bindings: ['r3'] }],
    async (args) => {
      calls.push(args);
      if (args.id === 'b') throw new Error('Agent disconnected; configuration update skipped.');
      return { install_id: args.id } as unknown as DashboardSnapshot;
    },
    { onSuccess: (item, snapshot) => stored.push(`${item.id}:${snapshot.install_id}`), onProgress: (n) => progress.push(n), message: (e) => (e as Error).message },
  );
  expect(result).toEqual({ succeeded: ['A', 'C'], failed: [{ name: 'B', message: 'Agent disconnected; configuration update skipped.' }] });
  expect(progress).toEqual([1, 2, 3]);
  expect(stored).toEqual(['a:a', 'c:c']);
  expect(calls[0]).toEqual({ id: 'a', routeId: 'r1', routeIds: ['r1', 'model/m'], onlyConnected: true });
});
