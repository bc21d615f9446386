// The plan catalogue: one card per plan in the core's order, the enterprise card, and the
// detailed comparison table behind its toggle.
import { Check, ChevronDown, Minus } from 'lucide-react';
import { forwardRef, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { openExternal } from '../../../shared/links';
import type { Plan, Subscription } from '../data';
import {
  type CardButton,
  type FeatureLine,
  type RowKind,
  cardButton,
  catalogueRows,
  featureLimit,
  featureLine,
  formatNumber,
  hasFeature,
  isFreePlan,
  lengthSpan,
  planQuota,
  priorityLevel,
  retentionSpan,
} from './rules';
import { Mark, SUPPORT_MAILTO, type Translate } from './texts';

const TAGLINES = new Set(['free', 'standard', 'pro']);

export interface CatalogueProps {
  plans: readonly Plan[];
  subscription: Subscription | null;
  currentPlan: Plan | null;
  onChoose: (plan: Plan, action: Exclude<CardButton, 'current' | 'none'>) => void;
}

/** The text of a feature line of a plan card. */
export function lineText(line: FeatureLine, t: Translate, language: string): string {
  if (line.text === null) return '';
  const options = line.count === undefined ? {} : { count: line.count, n: formatNumber(line.count, language) };
  return t(`plans.line.${line.text}`, options);
}

function Figure({ value, label }: { value: string; label: string }) {
  return (
    <div className="mk-plan-figure">
      <span className="mk-plan-figure-value">{value}</span>
      <span className="mk-plan-figure-label">{label}</span>
    </div>
  );
}

function PlanCard({ plan, plans, rows, subscription, currentPlan, onChoose }: CatalogueProps & { plan: Plan; rows: RowKind[] }) {
  const { t, i18n } = useTranslation('subscription');
  const language = i18n.language;
  const button = cardButton(plan, subscription, currentPlan);
  const current = button === 'current';
  const popular = plan.code === 'standard';
  const quota = planQuota(plan);
  return (
    <article className="mk-plan-card" data-testid={`plan-card-${plan.code}`} data-popular={popular || undefined} data-current={current || undefined}>
      {popular ? (
        <span className="mk-plan-badge mk-plan-badge-popular">{t('plans.badge_popular')}</span>
      ) : current ? (
        <span className="mk-plan-badge">{t('plans.badge_current')}</span>
      ) : null}
      <h3 className="mk-plan-name">{plan.name || plan.code}</h3>
      <p className="mk-plan-tagline">{TAGLINES.has(plan.code) ? t(`plans.tagline.${plan.code}`) : ' '}</p>
      <p className="mk-plan-price">
        {isFreePlan(plan) ? (
          t('plans.price_free')
        ) : (
          <>
            {t('plans.price', { price: formatNumber(plan.price_rub ?? 0, language) })}
            <span className="mk-plan-per">{t('plans.per_month')}</span>
          </>
        )}
      </p>
      <div className="mk-plan-figures">
        <Figure value={t('plans.unlimited')} label={t('plans.recording')} />
        {quota === null ? (
          <Figure value={t('plans.quota_infinite')} label={t('plans.quota_infinite_label')} />
        ) : (
          <Figure value={t('plans.quota', { n: formatNumber(quota, language) })} label={t('plans.quota_label')} />
        )}
      </div>
      <ul className="mk-plan-lines">
        {rows.map((row) => {
          const line = featureLine(plans, plan, row);
          return (
            <li key={row} className="mk-plan-line" data-row={row} data-mark={line.mark} data-subdued={line.subdued || undefined}>
              {line.mark === 'check' && <Check size={15} aria-hidden className="mk-plan-check" />}
              {line.mark === 'minus' && <Minus size={15} aria-hidden className="mk-plan-minus" />}
              <span>{lineText(line, t, language) || ' '}</span>
            </li>
          );
        })}
      </ul>
      <div className="mk-plan-action">
        {current ? (
          <span className="mk-plan-current">
            <Check size={16} aria-hidden /> {t('plans.current')}
          </span>
        ) : button === 'none' ? null : (
          <button
            type="button"
            className={`mk-button ${popular ? 'mk-button-primary' : 'mk-button-secondary'}`}
            data-testid={`plan-choose-${plan.code}`}
            onClick={() => onChoose(plan, button)}
          >
            {button === 'to_free' ? t('plans.to_free') : button === 'change' ? t('plans.change') : t('plans.choose')}
          </button>
        )}
      </div>
    </article>
  );
}

function EnterpriseCard() {
  const { t } = useTranslation('subscription');
  const lines = ['line_all', 'line_seats', 'line_sla', 'line_manager', 'line_data'];
  return (
    <article className="mk-plan-card mk-plan-enterprise" data-testid="plan-card-enterprise">
      <h3 className="mk-plan-name">{t('plans.enterprise.name')}</h3>
      <p className="mk-plan-tagline">{t('plans.enterprise.tagline')}</p>
      <p className="mk-plan-price">{t('plans.enterprise.price')}</p>
      <div className="mk-plan-figures">
        <Figure value={t('plans.unlimited')} label={t('plans.recording')} />
        <Figure value={t('plans.enterprise.contract')} label={t('plans.enterprise.invoice')} />
      </div>
      <ul className="mk-plan-lines">
        {lines.map((key) => (
          <li key={key} className="mk-plan-line" data-mark="check">
            <Check size={15} aria-hidden className="mk-plan-check" />
            <span>{t(`plans.enterprise.${key}`)}</span>
          </li>
        ))}
      </ul>
      <div className="mk-plan-action">
        <button type="button" className="mk-button mk-button-secondary" data-testid="plan-contact" onClick={() => openExternal(SUPPORT_MAILTO)}>
          {t('plans.enterprise.contact')}
        </button>
      </div>
    </article>
  );
}

type Cell = string | boolean;

function CompareCell({ value }: { value: Cell }) {
  return <td>{typeof value === 'boolean' ? <Mark yes={value} /> : value}</td>;
}

/** The comparison's rows: the label, each plan's value and the enterprise value. */
function compareRows(plans: readonly Plan[], rows: RowKind[], t: Translate, language: string): Array<{ key: string; label: string; values: Cell[]; enterprise: Cell }> {
  const limitCell = (plan: Plan, feature: 'chat' | 'mcp'): Cell => {
    if (!hasFeature(plan, feature)) return false;
    const limit = featureLimit(plan, feature);
    return limit === null ? t('plans.compare.infinite') : formatNumber(limit, language);
  };
  const out = [
    { key: 'recording', label: t('plans.compare.recording'), values: plans.map(() => t('plans.compare.unlimited')), enterprise: t('plans.compare.unlimited') },
    {
      key: 'upload',
      label: t('plans.compare.upload'),
      values: plans.map((p) => {
        const q = planQuota(p);
        return q === null ? t('plans.compare.infinite') : formatNumber(q, language);
      }),
      enterprise: t('plans.compare.by_contract'),
    },
    {
      key: 'length',
      label: t('plans.compare.length'),
      values: plans.map((p) => {
        const span = lengthSpan(p.entitlements?.max_recording_minutes);
        return span.kind === 'none' ? t('plans.compare.dash') : t(`plans.compare.length_${span.kind}`, { count: span.count });
      }),
      enterprise: t('plans.compare.any'),
    },
    {
      key: 'retention',
      label: t('plans.compare.retention'),
      values: plans.map((p) => {
        const span = retentionSpan(p.entitlements?.retention_days);
        return span.kind === 'none' ? t('plans.compare.all_history') : t(`plans.compare.retention_${span.kind}`, { count: span.count });
      }),
      enterprise: t('plans.compare.all_history'),
    },
    {
      key: 'reports',
      label: t('plans.compare.reports'),
      values: plans.map((p): Cell => (hasFeature(p, 'reports') ? formatNumber(featureLimit(p, 'reports') ?? 0, language) : false)),
      enterprise: t('plans.compare.infinite'),
    },
    { key: 'chat', label: t('plans.compare.chat'), values: plans.map((p) => limitCell(p, 'chat')), enterprise: t('plans.compare.infinite') },
    { key: 'mcp', label: t('plans.compare.mcp'), values: plans.map((p) => limitCell(p, 'mcp')), enterprise: t('plans.compare.infinite') },
    { key: 'api', label: t('plans.compare.api'), values: plans.map((p) => hasFeature(p, 'api')), enterprise: true },
  ];
  if (rows.includes('priority')) {
    out.push({
      key: 'priority',
      label: t('plans.compare.priority'),
      values: plans.map((p) => t(`plans.compare.priority_${priorityLevel(plans, p)}`)),
      enterprise: t('plans.compare.priority_highest'),
    });
  }
  out.push(
    { key: 'invoice', label: t('plans.compare.invoice'), values: plans.map(() => false), enterprise: true },
    { key: 'data', label: t('plans.compare.data'), values: plans.map(() => false), enterprise: t('plans.compare.optional') },
  );
  return out;
}

function Comparison({ plans, rows }: { plans: readonly Plan[]; rows: RowKind[] }) {
  const { t, i18n } = useTranslation('subscription');
  const table = compareRows(plans, rows, t, i18n.language);
  return (
    <div className="mk-plan-compare-wrap">
      <table className="mk-plan-compare" data-testid="plan-compare">
        <thead>
          <tr>
            <th />
            {plans.map((p) => (
              <th key={p.code} data-popular={p.code === 'standard' || undefined}>
                {p.name || p.code}
              </th>
            ))}
            <th>{t('plans.enterprise.name')}</th>
          </tr>
        </thead>
        <tbody>
          {table.map((row) => (
            <tr key={row.key} data-row={row.key}>
              <th scope="row">{row.label}</th>
              {row.values.map((value, i) => (
                <CompareCell key={plans[i].code} value={value} />
              ))}
              <CompareCell value={row.enterprise} />
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export const Catalogue = forwardRef<HTMLElement, CatalogueProps>(function Catalogue(props, ref) {
  const { t } = useTranslation('subscription');
  const [comparing, setComparing] = useState(false);
  const rows = useMemo(() => catalogueRows(props.plans), [props.plans]);
  return (
    <section className="mk-plans" ref={ref} data-testid="plan-catalogue">
      <header className="mk-plans-head">
        <h2 className="mk-plans-title">{t('plans.title')}</h2>
        <p className="mk-muted">{t('plans.subtitle')}</p>
      </header>
      <div className="mk-plan-cards">
        {props.plans.map((plan) => (
          <PlanCard key={plan.code} {...props} plan={plan} rows={rows} />
        ))}
        <EnterpriseCard />
      </div>
      <button
        type="button"
        className="mk-link-button mk-plans-compare-toggle"
        data-testid="plan-compare-toggle"
        aria-expanded={comparing}
        onClick={() => setComparing((v) => !v)}
      >
        {t('plans.compare.toggle')} <ChevronDown size={14} aria-hidden data-open={comparing || undefined} />
      </button>
      {comparing && <Comparison plans={props.plans} rows={rows} />}
    </section>
  );
});
