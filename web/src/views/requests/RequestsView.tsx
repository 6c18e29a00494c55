import { Activity, BarChart3, ChevronDown, ChevronRight, RefreshCw } from 'lucide-react';
import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, getRequestLogs } from '../../api/commands';
import { EmptyState } from '../../components/EmptyState';
import { PageIntro } from '../../components/PageIntro';
import { SearchSelect } from '../../components/SearchSelect/SearchSelect';
import type { Translate } from '../../i18n/translate';
import { usePreferences } from '../../prefs/PreferencesProvider';
import { DailyChart } from './DailyChart';
import {
  DASH, NO_FILTERS, PAGE_SIZE, RANGES, averageDuration, cacheHitRate, costOf, dailyBuckets, filterRows, formatCompact,
  formatDuration, formatMoney, formatNumber, groupRows, outputSpeed, pageCount, routeLine, sinceFor, sortedNames,
  statusLabel, successRate, totalsOf, type DayRange, type Filters, type Grouping, type LogRow, type Totals,
} from './format';
import './requests.css';

export type RequestsMode = 'logs' | 'usage';

const POLL_MS = 5000;

/** The request log, listed ("logs") or summed ("usage"). Each view mounts its own instance. */
export function RequestsView({ mode }: { mode: RequestsMode }) {
  const { t, language } = usePreferences();
  const [range, setRange] = useState<DayRange>(7);
  const [filters, setFilters] = useState<Filters>(NO_FILTERS);
  const [rows, setRows] = useState<LogRow[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [loadedAt, setLoadedAt] = useState<Date | null>(null);
  const [page, setPage] = useState(0);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [grouping, setGrouping] = useState<Grouping>('model');
  const counter = useRef(0);

  const load = useCallback(async (visible: boolean, days: number) => {
    const ticket = ++counter.current;
    if (visible) setLoading(true);
    try {
      const answer = (await getRequestLogs(sinceFor(days))) as LogRow[];
      if (ticket !== counter.current) return;
      setRows(Array.isArray(answer) ? answer : []);
      setLoadedAt(new Date());
      setError(null);
    } catch (failure) {
      if (ticket !== counter.current) return;
      setError(errorText(failure));
    } finally {
      if (ticket === counter.current) setLoading(false);
    }
  }, []);

  // A fresh load on opening and on each new range; polling while the page is visible.
  useEffect(() => {
    setRows([]);
    setLoadedAt(null);
    void load(true, range);
    const timer = window.setInterval(() => {
      if (document.visibilityState !== 'hidden') void load(false, range);
    }, POLL_MS);
    return () => {
      window.clearInterval(timer);
      counter.current += 1; // answers in flight are stale from here on
      setLoading(false);
    };
  }, [range, load]);

  const changeFilters = (change: Partial<Filters>) => {
    setFilters((f) => ({ ...f, ...change }));
    setPage(0);
    setExpanded(null);
  };
  const changeRange = (value: DayRange) => {
    setRange(value);
    setPage(0);
    setExpanded(null);
  };

  const filtered = useMemo(() => filterRows(rows, filters), [rows, filters]);
  const agents = useMemo(() => sortedNames(rows.map((r) => r.agent ?? ''), filters.agent), [rows, filters.agent]);
  const providers = useMemo(() => sortedNames(rows.map((r) => r.provider_name ?? ''), filters.provider), [rows, filters.provider]);

  const usage = mode === 'usage';
  const anyFilter = Boolean(filters.agent || filters.provider || (!usage && (filters.status || filters.search.trim())));
  const title = usage ? 'Usage' : 'Logs';
  const description = usage ? 'Actual upstream usage, across your agents and models.' : 'Requests from agents through Vantrel. Metadata stays on this device.';
  const locale = language === 'zh-CN' ? 'zh-CN' : 'en-US';

  const rangeOptions = RANGES.map((r) => ({ value: String(r), label: r === 1 ? t('Today') : t('Last {count} days', { count: r }) }));
  const agentOptions = [{ value: '', label: t('All agents') }, ...agents.map((a) => ({ value: a, label: t(a) }))];
  const providerOptions = [{ value: '', label: t('All providers') }, ...providers.map((p) => ({ value: p, label: p }))];
  const statusOptions = [
    { value: '', label: t('All statuses') }, { value: 'success', label: t('Success') },
    { value: 'error', label: t('Failed') }, { value: 'cancelled', label: t('Cancelled') },
  ];

  const empty = (
    <EmptyState
      icon={usage ? BarChart3 : Activity}
      title={loading ? t('Loading…') : anyFilter ? t('No matching requests') : t('No requests yet')}
      description={anyFilter ? t('Try a different filter or date range.') : t('Connect an agent and send a request through Vantrel. Completed requests appear here automatically.')}
    />
  );

  return (
    <div className={`view view--requests view--${mode}`}>
      <PageIntro
        title={t(title)}
        description={t(description)}
        actions={
          <button type="button" className="button" onClick={() => void load(true, range)} disabled={loading}>
            <RefreshCw size={15} className={loading ? 'spinner' : undefined} aria-hidden />
            {t('Refresh')}
          </button>
        }
      />
      <div className="requests-filters">
        <SearchSelect label={t('Date range')} options={rangeOptions} value={String(range)} searchable={false}
          onChange={(v) => changeRange(Number(v) as DayRange)} className="requests-filters__select" />
        <SearchSelect label={t('Agent')} options={agentOptions} value={filters.agent}
          onChange={(v) => changeFilters({ agent: v })} className="requests-filters__select" />
        <SearchSelect label={t('Provider')} options={providerOptions} value={filters.provider}
          onChange={(v) => changeFilters({ provider: v })} className="requests-filters__select" />
        {usage ? null : (
          <>
            <SearchSelect label={t('Status')} options={statusOptions} value={filters.status} searchable={false}
              onChange={(v) => changeFilters({ status: v })} className="requests-filters__select" />
            <input type="search" className="input requests-filters__search" aria-label={t('Search requests')}
              placeholder={t('Search requests')} value={filters.search} onChange={(e) => changeFilters({ search: e.target.value })} />
          </>
        )}
      </div>
      {error !== null ? (
        <div className="notice notice--danger" role="alert">
          {t('Could not load request logs. Try refreshing.')} {error}
        </div>
      ) : null}
      <div className="requests-live">
        <span className={`status-dot${loadedAt && error === null ? ' is-lit' : ''}`} aria-hidden />
        <span>{loadedAt ? t('Updated at {time}', { time: loadedAt.toLocaleTimeString(locale) }) : t('Loading…')}</span>
        <span className="requests-live__sep" aria-hidden>·</span>
        <span>{t('Refreshes every 5 seconds')}</span>
      </div>
      {usage ? (
        <UsageContent rows={filtered} range={range} grouping={grouping} setGrouping={setGrouping} t={t} empty={empty} />
      ) : (
        <LogsContent rows={filtered} page={page} setPage={setPage} expanded={expanded} setExpanded={setExpanded}
          t={t} locale={locale} empty={empty} />
      )}
      <p className="requests-note">{t('Only requests routed through Vantrel are counted. Prompt and response bodies are not stored.')}</p>
    </div>
  );
}

function LogsContent({ rows, page, setPage, expanded, setExpanded, t, locale, empty }: {
  rows: LogRow[]; page: number; setPage: (p: number) => void; expanded: string | null; setExpanded: (id: string | null) => void;
  t: Translate; locale: string; empty: React.ReactNode;
}) {
  const pages = pageCount(rows.length);
  const current = Math.min(page, pages - 1);
  useEffect(() => {
    if (page !== current) setPage(current);
  }, [page, current, setPage]);
  const visible = rows.slice(current * PAGE_SIZE, current * PAGE_SIZE + PAGE_SIZE);
  const timeFormat = useMemo(() => new Intl.DateTimeFormat(locale, {
    month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false,
  }), [locale]);

  return (
    <section className="card requests-panel">
      <div className="card__header">
        <h2 className="card__title">{t('Requests')}</h2>
        <span className="requests-panel__count">{t('{count} requests', { count: formatNumber(rows.length) })}</span>
      </div>
      {rows.length === 0 ? empty : (
        <div className="requests-table-wrap" role="region" aria-label={t('Requests')} tabIndex={0}>
          <table className="requests-table">
            <thead>
              <tr>
                <th>{t('Time / Agent')}</th>
                <th>{t('Model / Provider')}</th>
                <th>{t('Input / Output / Cache')}</th>
                <th>{t('Est. cost')}</th>
                <th>{t('First byte / Total')}</th>
                <th>{t('Status')}</th>
                <th aria-label={t('Details')} />
              </tr>
            </thead>
            <tbody>
              {visible.map((row) => {
                const id = String(row.id);
                const open = expanded === id;
                return (
                  <Fragment key={id}>
                    <LogRowView row={row} open={open} t={t} timeFormat={timeFormat}
                      onToggle={() => setExpanded(open ? null : id)} />
                    {open ? <RowDetails row={row} t={t} /> : null}
                  </Fragment>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      <div className="pager">
        <span>{t('Page {page} of {pages}', { page: current + 1, pages })}</span>
        <div className="pager__buttons">
          <button type="button" className="button button--small" disabled={current === 0} onClick={() => setPage(current - 1)}>{t('Previous')}</button>
          <button type="button" className="button button--small" disabled={current >= pages - 1} onClick={() => setPage(current + 1)}>{t('Next')}</button>
        </div>
      </div>
    </section>
  );
}

function LogRowView({ row, open, t, timeFormat, onToggle }: {
  row: LogRow; open: boolean; t: Translate; timeFormat: Intl.DateTimeFormat; onToggle: () => void;
}) {
  const created = new Date(row.created_at);
  const route = routeLine(row);
  const inputNull = row.input_tokens === null || row.input_tokens === undefined;
  const outputNull = row.output_tokens === null || row.output_tokens === undefined;
  const status = String(row.status);
  const time = Number.isNaN(created.getTime()) ? row.created_at : timeFormat.format(created);
  return (
    <tr className={open ? 'is-open' : undefined}>
      <td>
        <div className="mono">{time}</div>
        <div className="cell-sub">{t(row.agent ?? '')}</div>
      </td>
      <td className="cell-model">
        <div className="cell-main" title={row.model_id || undefined}>{row.model_name || row.requested_model || DASH}</div>
        <div className="cell-sub">{row.provider_name || DASH} · {row.streaming ? t('Stream') : 'JSON'}</div>
        {route ? (
          <div className="cell-sub cell-route">
            {t('Route ID')}: {route.routeId} · {t(route.strategy)}{route.preference ? ` · ${t(route.preference)}` : ''}
          </div>
        ) : null}
      </td>
      <td>
        <div className="mono">
          {inputNull ? DASH : formatNumber(row.input_tokens as number)} / {outputNull ? DASH : formatNumber(row.output_tokens as number)} / {inputNull ? DASH : formatNumber(row.cache_read_tokens ?? 0)}
        </div>
        <div className="cell-sub">{t('Cache hit rate: {rate}', { rate: cacheHitRate(row) })}</div>
      </td>
      <td className="mono">{formatMoney(row.estimated_cost)}</td>
      <td className="mono">{formatDuration(row.first_byte_ms)} / {formatDuration(row.duration_ms)}</td>
      <td>
        <span className={`status-label status-label--${status === 'success' || status === 'cancelled' ? status : 'error'}`}>{t(statusLabel(status))}</span>
        <div className="cell-sub mono">{row.status_code ? row.status_code : DASH}</div>
      </td>
      <td>
        <button type="button" className="icon-button" aria-label={`${t('Details')}: ${time} · ${row.model_name || row.requested_model || DASH}`} aria-expanded={open} onClick={onToggle}>
          {open ? <ChevronDown size={16} aria-hidden /> : <ChevronRight size={16} aria-hidden />}
        </button>
      </td>
    </tr>
  );
}

function RowDetails({ row, t }: { row: LogRow; t: Translate }) {
  const items: Array<[string, string]> = [
    ['Request ID', String(row.id)],
    ['Requested model', row.requested_model || DASH],
    ['Upstream model', row.model_id || DASH],
    ['Endpoint', row.endpoint || DASH],
    ['Route source', row.source || DASH],
    ['Routing reason', row.reason || DASH],
    ['Cache read', formatNumber(row.cache_read_tokens ?? 0)],
    ['Cache write', formatNumber(row.cache_write_tokens ?? 0)],
    ['Output speed', outputSpeed(row)],
  ];
  const attempts = row.attempts ?? [];
  return (
    <tr className="requests-details">
      <td colSpan={7}>
        <dl className="details-grid">
          {items.map(([label, value]) => (
            <div key={label} className="details-grid__item">
              <dt>{t(label)}</dt>
              <dd className={label === 'Routing reason' ? undefined : 'mono'}>{value}</dd>
            </div>
          ))}
        </dl>
        {attempts.length > 0 ? (
          <div className="details-attempts">
            <div className="details-attempts__title">{t('Upstream attempts')}</div>
            <ol>
              {attempts.map((a, i) => (
                <li key={i} className="mono">{a.provider} / {a.model} · HTTP {a.status} · {a.duration_ms} ms</li>
              ))}
            </ol>
          </div>
        ) : null}
        {row.error ? <p className="details-error">{t(row.error)}</p> : null}
        <p className="details-note">{t('Cost uses the prices configured when the request was made. Missing usage or cache-write pricing is shown as unknown.')}</p>
      </td>
    </tr>
  );
}

function Compact({ value }: { value: number }) {
  return <span title={formatNumber(value)}>{formatCompact(value)}</span>;
}

function UsageContent({ rows, range, grouping, setGrouping, t, empty }: {
  rows: LogRow[]; range: number; grouping: Grouping; setGrouping: (g: Grouping) => void; t: Translate;
  empty: React.ReactNode;
}) {
  const totals = useMemo(() => totalsOf(rows), [rows]);
  const buckets = useMemo(() => dailyBuckets(rows, range), [rows, range]);
  const groups = useMemo(() => groupRows(rows, grouping), [rows, grouping]);
  const allTokens = Math.max(1, totals.input + totals.output);
  const groupLabel = grouping === 'model' ? 'Model' : grouping === 'agent' ? 'Agent' : 'Provider';
  const groupOptions = [
    { value: 'model', label: t('By model') }, { value: 'agent', label: t('By agent') }, { value: 'provider', label: t('By provider') },
  ];
  const cards: Array<{ label: string; value: number | null; text?: string; sub: string }> = [
    { label: 'Total tokens', value: totals.input + totals.output, sub: t('{count} requests', { count: formatNumber(totals.requests) }) },
    { label: 'Input tokens', value: totals.input, sub: t('Includes cache reads and writes') },
    { label: 'Output tokens', value: totals.output, sub: t('Reported by upstream providers') },
    { label: 'Estimated cost', value: null, text: costOf(totals), sub: t('{count} requests with unknown cost', { count: formatNumber(totals.unpriced) }) },
  ];
  return (
    <>
      <section className="usage-cards">
        {cards.map((card) => (
          <div key={card.label} className="card stat usage-card">
            <span className="stat__label">{t(card.label)}</span>
            <span className="stat__value">{card.value === null ? card.text : <Compact value={card.value} />}</span>
            <span className="usage-card__sub">{card.sub}</span>
          </div>
        ))}
      </section>
      <div className="usage-summary">
        <span>{t('Cache read')}: <strong><Compact value={totals.cacheRead} /></strong></span>
        <span>{t('Cache write')}: <strong><Compact value={totals.cacheWrite} /></strong></span>
        <span>{t('Success rate')}: <strong>{successRate(totals)}</strong></span>
        <span>{t('Average duration')}: <strong>{averageDuration(totals)}</strong></span>
      </div>
      {totals.missing > 0 ? (
        <div className="notice notice--warning">{t('{count} requests did not report complete usage and are excluded from token totals.', { count: formatNumber(totals.missing) })}</div>
      ) : null}
      <section className="card">
        <div className="card__header">
          <h2 className="card__title">{t('Daily usage')}</h2>
          <div className="chart-legend">
            <span><i className="chart-legend__swatch chart-legend__swatch--input" />{t('Input')}</span>
            <span><i className="chart-legend__swatch chart-legend__swatch--output" />{t('Output')}</span>
          </div>
        </div>
        {rows.length === 0 ? (
          <p className="usage-empty">{t('No usage in this period. Send a request from a connected agent to get started.')}</p>
        ) : (
          <DailyChart buckets={buckets} t={t} />
        )}
      </section>
      <section className="card">
        <div className="card__header">
          <h2 className="card__title">{t('Usage breakdown')}</h2>
          <div className="usage-group">
            <span className="usage-group__label">{t('Group by')}</span>
            <SearchSelect label={t('Group by')} options={groupOptions} value={grouping} searchable={false}
              onChange={(v) => setGrouping(v as Grouping)} className="usage-group__select" />
          </div>
        </div>
        {groups.length === 0 ? empty : (
          <div className="requests-table-wrap" role="region" aria-label={t('Usage breakdown')} tabIndex={0}>
            <table className="requests-table usage-table">
              <thead>
                <tr>
                  <th>{t(groupLabel)}</th>
                  <th>{t('Requests')}</th>
                  <th>{t('Input tokens')}</th>
                  <th>{t('Output tokens')}</th>
                  <th>{t('Cache read / write')}</th>
                  <th>{t('Estimated cost')}</th>
                </tr>
              </thead>
              <tbody>
                {groups.map((g) => <GroupRow key={g.key} name={g.name} detail={g.detail} totals={g.totals} all={allTokens} t={t} />)}
              </tbody>
            </table>
          </div>
        )}
      </section>
    </>
  );
}

function GroupRow({ name, detail, totals, all, t }: { name: string; detail: string | null; totals: Totals; all: number; t: Translate }) {
  const share = ((totals.input + totals.output) / all) * 100;
  const unknown = totals.unpriced > 0 && totals.unpriced < totals.requests;
  return (
    <tr>
      <td className="cell-model">
        <div className="cell-main">{name ? t(name) : t('Unresolved')}</div>
        {detail ? <div className="cell-sub">{detail}</div> : null}
        <div className="share-bar" aria-hidden><span style={{ width: `${Math.min(100, share)}%` }} /></div>
      </td>
      <td className="mono">{formatNumber(totals.requests)}</td>
      <td className="mono"><Compact value={totals.input} /></td>
      <td className="mono"><Compact value={totals.output} /></td>
      <td className="mono"><Compact value={totals.cacheRead} /> / <Compact value={totals.cacheWrite} /></td>
      <td className="mono">
        {costOf(totals)}
        {unknown ? <div className="cell-sub">{t('{count} unknown', { count: formatNumber(totals.unpriced) })}</div> : null}
      </td>
    </tr>
  );
}
