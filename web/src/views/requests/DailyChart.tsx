import { useState } from 'react';
import type { Translate } from '../../i18n/translate';
import { formatNumber, type DayBucket } from './format';

// One stacked column per day: input at the bottom, output on top, heights
// relative to the busiest day. Each column takes the focus and shows a tip.

const HEIGHT = 160;
const GAP_RATIO = 0.28;

export function dayLabel(bucket: DayBucket, t: Translate): string {
  return `${bucket.day}: ${t('Input')} ${formatNumber(bucket.input)}, ${t('Output')} ${formatNumber(bucket.output)}, ${t('Requests')} ${formatNumber(bucket.requests)}`;
}

export function DailyChart({ buckets, t }: { buckets: DayBucket[]; t: Translate }) {
  const [active, setActive] = useState<number | null>(null);
  const peak = Math.max(1, ...buckets.map((b) => b.input + b.output));
  const count = buckets.length;
  const slot = 100 / count;
  const barWidth = slot * (1 - GAP_RATIO);
  const tip = active === null ? null : buckets[active];
  return (
    <div className="daily-chart">
      <div className="daily-chart__plot">
        <svg className="daily-chart__svg" viewBox={`0 0 100 ${HEIGHT}`} preserveAspectRatio="none" role="group"
          aria-label={t('Daily input and output tokens')}>
          <line x1="0" x2="100" y1={HEIGHT - 0.5} y2={HEIGHT - 0.5} className="daily-chart__axis" vectorEffect="non-scaling-stroke" />
          {buckets.map((bucket, index) => {
            const inputH = (bucket.input / peak) * HEIGHT;
            const outputH = (bucket.output / peak) * HEIGHT;
            const x = index * slot + (slot - barWidth) / 2;
            return (
              <g key={bucket.day} className={`daily-chart__column${active === index ? ' is-active' : ''}`} tabIndex={0} role="img"
                aria-label={dayLabel(bucket, t)}
                onMouseEnter={() => setActive(index)} onMouseLeave={() => setActive(null)}
                onFocus={() => setActive(index)} onBlur={() => setActive(null)}>
                <rect x={index * slot} y={0} width={slot} height={HEIGHT} className="daily-chart__hit" />
                <rect x={x} y={HEIGHT - inputH} width={barWidth} height={inputH} className="daily-chart__input" />
                <rect x={x} y={HEIGHT - inputH - outputH} width={barWidth} height={outputH} className="daily-chart__output" />
              </g>
            );
          })}
        </svg>
        {tip ? (
          <div className="daily-chart__tip" role="tooltip"
            style={{ left: `${Math.min(88, Math.max(12, (active! + 0.5) * slot))}%` }}>
            <div className="daily-chart__tip-day">{tip.day}</div>
            <div>{t('Input')}: {formatNumber(tip.input)}</div>
            <div>{t('Output')}: {formatNumber(tip.output)}</div>
            <div>{t('Requests')}: {formatNumber(tip.requests)}</div>
          </div>
        ) : null}
      </div>
      <div className="daily-chart__dates">
        <span>{buckets[0]?.day}</span>
        <span>{buckets[count - 1]?.day}</span>
      </div>
    </div>
  );
}
