import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, getGatewayHealth, resetGatewayHealth } from '../../api/commands';
import type { DashboardSnapshot, HealthStatus } from '../../api/types';

export const HEALTH_POLL_MS = 3000;

/**
 * The gateway's circuit states while the view is shown: at once and every 3 s,
 * one query at a time. A generation counter orders a cool-down clearing before
 * any query already under way, so such a query cannot bring the cleared state back.
 */
export function useGatewayHealth(initial: HealthStatus[] | undefined, hooks: {
  replaceSnapshot: (snapshot: DashboardSnapshot) => void;
  onCleared: () => void;
  onError: (message: string) => void;
}) {
  const [health, setHealth] = useState<HealthStatus[]>(() => initial ?? []);
  const [clearing, setClearing] = useState<ReadonlySet<string>>(new Set());
  const generation = useRef(0);
  const shown = useRef(true);
  const hooksRef = useRef(hooks);
  hooksRef.current = hooks;

  useEffect(() => {
    shown.current = true;
    let waiting = false;
    const query = async () => {
      if (waiting) return;
      waiting = true;
      const started = generation.current;
      try {
        const list = await getGatewayHealth();
        if (shown.current && generation.current === started) setHealth(list);
      } catch {
        // A failed query keeps the list as it was.
      } finally {
        waiting = false;
      }
    };
    void query();
    const timer = setInterval(() => void query(), HEALTH_POLL_MS);
    return () => {
      shown.current = false;
      clearInterval(timer);
    };
  }, []);

  const clearCooldown = useCallback(async (modelId: string) => {
    if (clearing.has(modelId)) return;
    generation.current += 1;
    setClearing((s) => new Set(s).add(modelId));
    try {
      const snapshot = await resetGatewayHealth(modelId);
      generation.current += 1;
      if (shown.current) setHealth(snapshot.health ?? []);
      hooksRef.current.replaceSnapshot(snapshot);
      hooksRef.current.onCleared();
    } catch (error) {
      hooksRef.current.onError(errorText(error));
    } finally {
      if (shown.current) {
        setClearing((s) => {
          const next = new Set(s);
          next.delete(modelId);
          return next;
        });
      }
    }
  }, [clearing]);

  return { health, clearing, clearCooldown };
}
