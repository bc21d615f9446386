// The tab "Отчёты" of the recording view: the recording's AI reports.
import * as Menu from '@radix-ui/react-dropdown-menu';
import { useQuery } from '@tanstack/react-query';
import { AlertTriangle, FlaskConical, Loader2, Plus } from 'lucide-react';
import { useEffect, useMemo, useReducer, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { command } from '../../shared/command';
import { saveDialog } from '../../shared/plugins';
import { track } from '../app/analytics';
import { queryClient } from '../app/queryClient';
import { ConfirmDialog } from '../conference/dialogs';
import { usePlan } from '../conference/plan';
import { deleteReport, reportsListKey } from './catalog/create';
import { type DialogStart, FIRST_SECTION, NewReportDialog } from './catalog/NewReportDialog';
import { type Catalog, slotsLeft } from './catalog/rules';
import { readCatalog, useCatalog } from './catalog/useCatalog';
import { PlanNote, TermsGate, useAiGate } from './gate';
import { ReportMarkdown } from './ReportMarkdown';
import { type Section, dropBulletDashes, reportSections, TOC_MIN_SECTIONS } from './markdown';
import {
  type ReportItem,
  type ReportState,
  backendTimeMs,
  exportFileName,
  neighbourAfterRemoval,
  nextExpiryMs,
  pollInterval,
  reportMarkdown,
  reportState,
  selectedGuid,
  sortReports,
  splitTabs,
} from './rules';
import { telegramText } from './telegram';
import { TemplateWizard } from './wizard/TemplateWizard';
import { useTemplateWizard } from './wizardStore';
import './reports.css';

export interface ReportsTabProps {
  /** The recording's guid (what the report commands call `confId`). */
  confId: string;
  /** The recording's title, for file names and texts. */
  title: string;
}

export const reportsKey = reportsListKey;

export function ReportsTab({ confId, title }: ReportsTabProps) {
  const gate = useAiGate('reports');
  return (
    <div className="mk-reports" data-tab="reports" data-conf={confId}>
      {!gate.termsAccepted ? (
        <TermsGate />
      ) : !gate.available ? (
        <PlanNote feature="reports" />
      ) : (
        <ReportsBody confId={confId} title={title} customPlan={gate.customPlan} />
      )}
      <TemplateWizard />
    </div>
  );
}

type Question = { kind: 'failed' | 'test'; report: ReportItem };

function ReportsBody({ confId, customPlan }: ReportsTabProps & { customPlan: boolean }) {
  const { t } = useTranslation('reports');
  const plan = usePlan();
  const known = useCatalog(false);
  const list = useQuery({
    queryKey: reportsKey(confId),
    queryFn: () => command('reports_list', { confId }),
    refetchInterval: (query) => pollInterval(query.state.data, Date.now()),
  });
  // Redraw when the oldest generating report turns failed, even without a new answer.
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const reports = useMemo(() => sortReports(Array.isArray(list.data?.reports) ? list.data.reports : []), [list.data]);
  const now = Date.now();
  const expiry = nextExpiryMs(reports, now);
  useEffect(() => {
    if (expiry === null) return;
    const timer = setTimeout(redraw, expiry + 50);
    return () => clearTimeout(timer);
  }, [expiry]);
  const [chosen, setChosen] = useState<string | null>(null);
  const [dialog, setDialog] = useState<(DialogStart & { seq: number }) | null>(null);
  const [question, setQuestion] = useState<Question | null>(null);
  const openDialog = (start: DialogStart) => setDialog((old) => ({ ...start, seq: (old?.seq ?? 0) + 1 }));

  const recreate = async (report: ReportItem) => {
    let catalog: Catalog;
    try {
      catalog = await readCatalog(queryClient);
    } catch {
      toast.error(t('catalog.load_failed'));
      return;
    }
    const place = catalog.places.get(report.report_template_guid ?? '');
    if (!place) {
      toast.error(t('catalog.errors.not_found'));
      return;
    }
    openDialog({ section: place.section, templateGuid: place.template.guid, replacing: report.guid });
  };
  const remove = async (report: ReportItem) => {
    const next = neighbourAfterRemoval(reports, report.guid);
    if (!(await deleteReport(confId, report.guid))) {
      toast.error(t('delete.failed'));
      return;
    }
    setChosen(next);
    toast.success(t('delete.done'));
  };

  if (list.isPending) {
    return (
      <p className="mk-muted" data-testid="reports-loading">
        {t('list.loading')}
      </p>
    );
  }
  if (list.isError) {
    return (
      <div className="mk-ai-gate" role="alert" data-testid="reports-failed">
        <p>{t('list.load_failed')}</p>
        <button type="button" className="mk-button mk-button-secondary" onClick={() => void list.refetch()}>
          {t('list.retry')}
        </button>
      </div>
    );
  }
  const selected = selectedGuid(reports, chosen);
  const { shown, more } = splitTabs(reports, selected);
  const current = reports.find((r) => r.guid === selected) ?? null;
  const left = slotsLeft(plan.maxReports, reports);
  const place = current?.report_template_guid ? known.catalog.places.get(current.report_template_guid) : undefined;
  const category = place ? (place.section.kind === 'mine' ? t('report.my_template') : place.categoryName) : '';
  return (
    <>
      <div className="mk-report-tabs" role="tablist" aria-label={t('tabs.label')}>
        {shown.map((r) => (
          <ReportTab key={r.guid} report={r} state={reportState(r, now)} selected={r.guid === selected} onSelect={() => setChosen(r.guid)} />
        ))}
        {more.length > 0 && (
          <Menu.Root>
            <Menu.Trigger className="mk-report-tab" data-testid="reports-more">
              {t('tabs.more')} · {more.length}
            </Menu.Trigger>
            <Menu.Portal>
              <Menu.Content className="mk-menu" align="start" sideOffset={6}>
                {more.map((r) => (
                  <Menu.Item key={r.guid} className="mk-menu-item" onSelect={() => setChosen(r.guid)}>
                    {r.report_template_name}
                  </Menu.Item>
                ))}
              </Menu.Content>
            </Menu.Portal>
          </Menu.Root>
        )}
        <button type="button" className="mk-report-new" data-testid="reports-new" onClick={() => openDialog(FIRST_SECTION)}>
          <Plus size={14} />
          {t('tabs.new')}
          {left !== null && plan.maxReports !== null && (
            <span className="mk-report-new-slots" data-testid="reports-slots">
              · {left > 0 ? t('tabs.slots_left', { left, max: plan.maxReports }) : t('tabs.no_slots')}
            </span>
          )}
        </button>
      </div>
      {current === null ? (
        <p className="mk-muted" data-testid="reports-empty">
          {t('list.empty')}
        </p>
      ) : (
        <ReportBody
          key={current.guid}
          confId={confId}
          report={current}
          state={reportState(current, now)}
          category={category}
          onRecreate={() => void recreate(current)}
          onDelete={(kind) => setQuestion({ kind, report: current })}
        />
      )}
      {dialog && (
        <NewReportDialog
          key={dialog.seq}
          confId={confId}
          start={dialog}
          reports={reports}
          max={plan.maxReports}
          customPlan={customPlan}
          onClose={() => setDialog(null)}
          onSelectReport={setChosen}
        />
      )}
      <ConfirmDialog
        open={question !== null}
        testId="report-delete-confirm"
        title={
          question?.kind === 'test'
            ? t('report.delete_draft_question', { name: question.report.report_template_name })
            : t('failed.delete_question', { name: question?.report.report_template_name ?? '' })
        }
        confirm={t('delete.confirm')}
        danger
        onConfirm={() => question && void remove(question.report)}
        onClose={() => setQuestion(null)}
      />
    </>
  );
}

function ReportTab({ report, state, selected, onSelect }: { report: ReportItem; state: ReportState; selected: boolean; onSelect: () => void }) {
  const { t } = useTranslation('reports');
  return (
    <button
      type="button"
      role="tab"
      aria-selected={selected}
      className="mk-report-tab"
      data-report={report.guid}
      data-state={state}
      onClick={onSelect}
    >
      {state === 'generating' && <Loader2 size={14} className="mk-spin" aria-label={t('tabs.generating')} />}
      {state === 'failed' && <AlertTriangle size={14} className="mk-report-failed-mark" aria-label={t('tabs.failed')} />}
      {state === 'draft' && <FlaskConical size={14} aria-label={t('tabs.test')} />}
      <span>{report.report_template_name}</span>
    </button>
  );
}

interface ReportBodyProps {
  confId: string;
  report: ReportItem;
  state: ReportState;
  /** The template's category name ("Мой шаблон" for an own one); empty when not known. */
  category: string;
  onRecreate: () => void;
  onDelete: (kind: 'failed' | 'test') => void;
}

function ReportBody({ confId, report, state, category, onRecreate, onDelete }: ReportBodyProps) {
  const { t } = useTranslation('reports');
  if (state === 'generating') {
    return (
      <div className="mk-report-state" data-testid="report-generating">
        <Loader2 size={22} className="mk-spin" />
        <p className="mk-report-state-title">{t('generating.title')}</p>
        <p className="mk-muted">{t('generating.text')}</p>
      </div>
    );
  }
  if (state === 'failed') {
    return (
      <div className="mk-report-state" data-testid="report-failed">
        <AlertTriangle size={22} className="mk-report-failed-mark" />
        <p className="mk-report-state-title">{t('failed.title')}</p>
        <p className="mk-muted">{t('failed.text')}</p>
        <div className="mk-report-state-actions">
          <button type="button" className="mk-button mk-button-primary" data-testid="report-recreate" onClick={onRecreate}>
            {t('failed.recreate')}
          </button>
          <button type="button" className="mk-button mk-button-secondary" data-testid="report-delete" onClick={() => onDelete('failed')}>
            {t('failed.delete')}
          </button>
        </div>
      </div>
    );
  }
  const test = state === 'draft';
  return <ReadyReport confId={confId} report={report} test={test} category={test ? '' : category} onDeleteDraft={() => onDelete('test')} />;
}

function formatDate(text: string | null | undefined, language: string): string {
  const ms = backendTimeMs(text);
  if (ms === null) return '';
  return new Intl.DateTimeFormat(language === 'en' ? 'en-GB' : 'ru-RU', { day: 'numeric', month: 'long', year: 'numeric' }).format(new Date(ms));
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

function ReadyReport({
  confId,
  report,
  test,
  category,
  onDeleteDraft,
}: {
  confId: string;
  report: ReportItem;
  test: boolean;
  category: string;
  onDeleteDraft: () => void;
}) {
  const { t, i18n } = useTranslation('reports');
  const detail = useQuery({
    queryKey: ['report', confId, report.guid],
    queryFn: () => command('report_get', { confId, reportId: report.guid }),
  });
  const [telegram, setTelegram] = useState<string | null>(null);
  const name = detail.data?.report_template_name || report.report_template_name;
  const markdown = detail.data ? reportMarkdown(detail.data.output_payload) : '';
  const prepared = useMemo(() => dropBulletDashes(markdown), [markdown]);
  const sections = useMemo(() => (markdown.trim() === '' ? [] : reportSections(markdown, name)), [markdown, name]);

  if (detail.isPending) {
    return (
      <p className="mk-muted" data-testid="report-loading">
        <Loader2 size={16} className="mk-spin" />
      </p>
    );
  }
  if (detail.isError) {
    return (
      <div className="mk-report-state" role="alert" data-testid="report-open-failed">
        <p>{t('report.open_failed')}</p>
        <button type="button" className="mk-button mk-button-secondary" onClick={() => void detail.refetch()}>
          {t('report.retry')}
        </button>
      </div>
    );
  }
  if (markdown.trim() === '') {
    return (
      <div className="mk-report-state" data-testid="report-empty">
        <p className="mk-report-state-title">{t('report.empty_title')}</p>
        <p className="mk-muted">{t('report.empty_text')}</p>
      </div>
    );
  }

  const copy = async () => {
    if (await copyText(markdown)) toast.success(t('report.copied'));
    else toast.error(t('report.copy_failed'));
  };
  const forTelegram = async () => {
    const text = telegramText(prepared);
    setTelegram(text);
    if (await copyText(text)) toast.success(t('report.telegram_copied'));
    else toast.error(t('report.copy_failed'));
  };
  const exportAs = async (format: 'pdf' | 'docx') => {
    try {
      const savePath = await saveDialog({
        defaultPath: exportFileName(name, format),
        filters: [{ name: t(format === 'pdf' ? 'report.filter_pdf' : 'report.filter_docx'), extensions: [format] }],
      });
      if (!savePath) return;
      await command('report_export', { confId, reportId: report.guid, format, savePath });
      toast.success(t('report.exported', { format: format.toUpperCase() }));
      track('transcript_exported', { conference_id: confId, format: `report_${format}` });
    } catch {
      toast.error(t('report.export_failed'));
    }
  };

  return (
    <article className="mk-report" data-testid="report-ready" data-report={report.guid}>
      <header className="mk-report-head">
        <div>
          <h2 className="mk-report-title">{name}</h2>
          <p className="mk-muted">
            {test ? `${t('report.test')} · ` : category !== '' ? `${category} · ` : ''}
            {formatDate(report.created_at, i18n.language)}
          </p>
        </div>
        <div className="mk-report-actions">
          {test && report.report_template_guid && (
            <button
              type="button"
              className="mk-button mk-button-secondary"
              data-testid="report-open-template"
              onClick={() => useTemplateWizard.getState().open(confId, { kind: 'draft', guid: report.report_template_guid ?? '' })}
            >
              {t('report.open_template')}
            </button>
          )}
          {test && (
            <button type="button" className="mk-button mk-button-secondary" data-testid="report-delete-draft" onClick={onDeleteDraft}>
              {t('report.delete_draft')}
            </button>
          )}
          <button type="button" className="mk-button mk-button-secondary" onClick={() => void copy()}>
            {t('report.copy')}
          </button>
          <button type="button" className="mk-button mk-button-secondary" onClick={() => void forTelegram()}>
            {t('report.telegram')}
          </button>
          <Menu.Root>
            <Menu.Trigger className="mk-button mk-button-secondary" data-testid="report-export">
              {t('report.export')}
            </Menu.Trigger>
            <Menu.Portal>
              <Menu.Content className="mk-menu" align="end" sideOffset={6}>
                <Menu.Item className="mk-menu-item" onSelect={() => void exportAs('docx')}>
                  {t('report.export_docx')}
                </Menu.Item>
                <Menu.Item className="mk-menu-item" onSelect={() => void exportAs('pdf')}>
                  {t('report.export_pdf')}
                </Menu.Item>
              </Menu.Content>
            </Menu.Portal>
          </Menu.Root>
        </div>
      </header>
      {telegram !== null && (
        <pre className="mk-report-telegram" data-testid="report-telegram">
          {telegram}
        </pre>
      )}
      <div className={sections.length >= TOC_MIN_SECTIONS ? 'mk-report-layout mk-report-with-toc' : 'mk-report-layout'}>
        <ReportMarkdown text={prepared} name={name} />
        {sections.length >= TOC_MIN_SECTIONS && <Contents sections={sections} />}
      </div>
    </article>
  );
}

/** The table of contents; the section in view is marked as the report scrolls. */
function Contents({ sections }: { sections: Section[] }) {
  const { t } = useTranslation('reports');
  const [active, setActive] = useState(sections[0]?.id ?? '');
  const nav = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const root = nav.current?.closest('.mk-report-layout');
    if (!root || typeof IntersectionObserver === 'undefined') return;
    const seen = new Map<string, boolean>();
    const observer = new IntersectionObserver((entries) => {
      for (const e of entries) seen.set(e.target.id, e.isIntersecting);
      const first = sections.find((s) => seen.get(s.id));
      if (first) setActive(first.id);
    });
    for (const s of sections) {
      const el = root.querySelector(`#${s.id}`);
      if (el) observer.observe(el);
    }
    return () => observer.disconnect();
  }, [sections]);
  return (
    <nav className="mk-report-toc" ref={nav} data-testid="report-toc" aria-label={t('report.toc')}>
      <p className="mk-report-toc-title">{t('report.toc')}</p>
      {sections.map((s) => (
        <a
          key={s.id}
          href={`#${s.id}`}
          className={s.id === active ? 'mk-report-toc-item mk-report-toc-active' : 'mk-report-toc-item'}
          onClick={(e) => {
            e.preventDefault();
            setActive(s.id);
            nav.current?.closest('.mk-report-layout')?.querySelector(`#${s.id}`)?.scrollIntoView({ behavior: 'smooth', block: 'start' });
          }}
        >
          {s.title}
        </a>
      ))}
    </nav>
  );
}
