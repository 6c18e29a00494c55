import type { DashboardSnapshot } from '../../api/types';

// One pass of "Batch update configurations": every agent in turn, whatever
// happened to the one before.

export interface BatchItem { id: string; name: string; bindings: string[] }
export interface BatchResult { succeeded: string[]; failed: Array<{ name: string; message: string }> }

export async function runBatch(
  items: readonly BatchItem[],
  connect: (args: { id: string; routeId: string; routeIds: string[]; onlyConnected: true }) => Promise<DashboardSnapshot>,
  hooks: {
    onSuccess: (item: BatchItem, snapshot: DashboardSnapshot) => void;
    onProgress: (done: number) => void;
    message: (error: unknown) => string;
  },
): Promise<BatchResult> {
  const result: BatchResult = { succeeded: [], failed: [] };
  for (const [index, item] of items.entries()) {
    try {
      const snapshot = await connect({ id: item.id, routeId: item.bindings[0], routeIds: [...item.bindings], onlyConnected: true });
      hooks.onSuccess(item, snapshot);
      result.succeeded.push(item.name);
    } catch (error) {
      result.failed.push({ name: item.name, message: hooks.message(error) });
    }
    hooks.onProgress(index + 1);
  }
  return result;
}
