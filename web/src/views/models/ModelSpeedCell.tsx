import type { PerformanceJob, PerformanceSummary } from '../../api/types';
import { Spinner } from '../../components/Spinner';
import { useT } from '../../prefs/PreferencesProvider';

export const FIRST_CONTENT_HINT = 'Time until the first content arrives. Lower is faster.';
export const OUTPUT_SPEED_HINT = 'Output tokens per second after the first content. Higher is faster.';

/** A model's measured speed: first content in ms and output tokens per second, or why there is none. */
export function ModelSpeedCell({ modelId, summary, job }: {
  modelId: string;
  summary: PerformanceSummary | undefined;
  job: PerformanceJob | undefined;
}) {
  const t = useT();
  if (job?.running && job.current_models.includes(modelId)) {
    return <span className="speed-cell speed-cell--testing"><Spinner />{t('Testing…')}</span>;
  }
  if (!summary || summary.last_test_at === null || summary.last_test_at === undefined) {
    return <span className="speed-cell speed-cell--none" title={t('Not measured')}>—</span>;
  }
  const title = [
    t('First content'),
    `${t('Samples')}: ${summary.samples}`,
    `${t('Success rate')}: ${Math.round(summary.success_rate * 100)}%`,
    new Date(summary.last_test_at).toLocaleString(),
  ].join(' · ');
  if (summary.stale) {
    return <span className="speed-cell speed-cell--stale" title={title}>{t('Measurements expired')}</span>;
  }
  if (summary.first_content_ms === null) {
    return <span className="speed-cell" title={title}>—</span>;
  }
  return (
    <span className="speed-cell" title={title}>
      <span title={t(FIRST_CONTENT_HINT)}>{Math.round(summary.first_content_ms)} ms /</span>{' '}
      {summary.tokens_per_second === null ? (
        <span title={t('Complete token usage is unavailable, so output speed cannot be calculated.')}>—</span>
      ) : (
        <span title={t(OUTPUT_SPEED_HINT)}>{summary.tokens_per_second.toFixed(1)} tok/s</span>
      )}
    </span>
  );
}
