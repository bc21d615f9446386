// The dialog "Новый отчёт": the template catalogue in sections with a search, one template open
// at a time with its input fields, and the way to create a report from it.
import * as Dialog from '@radix-ui/react-dialog';
import { ChevronDown, FileText, Plus, Search, Sparkles, X } from 'lucide-react';
import { type ReactNode, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { SUPPORT_EMAIL } from '../../../shared/i18n/support';
import { openExternal } from '../../../shared/links';
import { openBilling } from '../../app/billing';
import type { ReportItem } from '../rules';
import type { TemplateMeta } from '../templateData';
import { useTemplateWizard } from '../wizardStore';
import { deleteReport, generateReport } from './create';
import { type SectionId, createOffer, sameSection, searchTemplates, sectionKey, sectionTestId, showSlotsBanner } from './rules';
import { TemplateForm } from './TemplateForm';
import { useCatalog } from './useCatalog';
import './catalog.css';

/** Where the dialog opens: a section, maybe with a template open and a failed report to replace. */
export interface DialogStart {
  section: SectionId;
  templateGuid: string | null;
  replacing: string | null;
}

export const FIRST_SECTION: DialogStart = { section: { kind: 'recommended' }, templateGuid: null, replacing: null };

export interface NewReportDialogProps {
  confId: string;
  start: DialogStart;
  /** The recording's reports. */
  reports: ReportItem[];
  /** Reports per recording; null when unlimited or not known. */
  max: number | null;
  customPlan: boolean;
  onClose: () => void;
  onSelectReport: (reportGuid: string) => void;
}

const PLACEHOLDER_ROWS = 4;

export function NewReportDialog({ confId, start, reports, max, customPlan, onClose, onSelectReport }: NewReportDialogProps) {
  const { t } = useTranslation('reports');
  const read = useCatalog(true);
  const [section, setSection] = useState<SectionId>(start.section);
  const [search, setSearch] = useState('');
  const [openGuid, setOpenGuid] = useState<string | null>(start.templateGuid);
  const [replacing, setReplacing] = useState<string | null>(start.replacing);
  const [creating, setCreating] = useState(false);

  const { catalog } = read;
  const results = searchTemplates(catalog.all, search);
  const current = catalog.sections.find((s) => sameSection(s.id, section)) ?? catalog.sections[0];

  const chooseSection = (id: SectionId) => {
    setSection(id);
    setSearch('');
    setOpenGuid(null);
  };
  const openWizard = (target: { kind: 'new' } | { kind: 'draft'; guid: string }) => {
    onClose();
    useTemplateWizard.getState().open(confId, target);
  };
  const openReport = (reportGuid: string) => {
    onSelectReport(reportGuid);
    onClose();
  };
  const create = async (templateGuid: string, inputValues: Record<string, unknown>) => {
    setCreating(true);
    try {
      // The failed report goes first, so that its slot is free for the new one.
      if (replacing !== null) {
        if (!(await deleteReport(confId, replacing))) {
          toast.error(t('delete.failed'));
          return;
        }
        setReplacing(null);
      }
      const outcome = await generateReport(t, confId, templateGuid, inputValues);
      if (outcome.kind === 'created') openReport(outcome.reportGuid);
      else if (outcome.kind === 'paywall') onClose();
    } finally {
      setCreating(false);
    }
  };

  const row = (template: TemplateMeta) => (
    <TemplateRow
      key={template.guid}
      template={template}
      open={openGuid === template.guid}
      scrollOnMount={start.templateGuid === template.guid}
      onToggle={() => setOpenGuid((g) => (g === template.guid ? null : template.guid))}
    >
      <TemplateForm
        guid={template.guid}
        own={catalog.places.get(template.guid)?.section.kind === 'mine'}
        offer={createOffer(max, reports, template.guid, replacing)}
        max={max}
        creating={creating}
        onCreate={(values) => void create(template.guid, values)}
        onOpenReport={openReport}
      />
    </TemplateRow>
  );

  let body: ReactNode;
  if (read.failed) {
    body = (
      <div className="mk-catalog-state" role="alert" data-testid="templates-failed">
        <p>{t('catalog.load_failed')}</p>
        <button type="button" className="mk-button mk-button-secondary" onClick={read.retry}>
          {t('catalog.retry')}
        </button>
      </div>
    );
  } else if (read.pending) {
    body = (
      <ul className="mk-catalog-list" data-testid="templates-loading" aria-busy="true">
        {Array.from({ length: PLACEHOLDER_ROWS }, (_, i) => (
          <li key={i} className="mk-catalog-placeholder" />
        ))}
      </ul>
    );
  } else if (results !== null) {
    body = (
      <>
        <p className="mk-muted mk-catalog-found" data-testid="template-search-count">
          {results.length > 0 ? t('catalog.found', { count: results.length }) : t('catalog.nothing_found')}
        </p>
        <ul className="mk-catalog-list">{results.map(row)}</ul>
      </>
    );
  } else if (current.id.kind === 'mine') {
    body = (
      <ul className="mk-catalog-list">
        <li className="mk-catalog-row">
          <button type="button" className="mk-catalog-row-head mk-catalog-create" data-testid="template-create" onClick={() => openWizard({ kind: 'new' })}>
            <Plus size={18} className="mk-catalog-icon" />
            <span className="mk-catalog-row-text">
              <span className="mk-catalog-row-name">{t('catalog.create_template')}</span>
              <span className="mk-muted mk-catalog-row-desc">{t('catalog.create_template_hint')}</span>
            </span>
          </button>
        </li>
        {read.drafts.map((d) => (
          <li key={d.guid} className="mk-catalog-row mk-catalog-draft" data-testid={`draft-row-${d.guid}`}>
            <div className="mk-catalog-row-head">
              <Sparkles size={18} className="mk-catalog-icon" />
              <span className="mk-catalog-row-text">
                <span className="mk-catalog-row-name">
                  {d.name || d.description}
                  <span className="mk-catalog-badge">{t('catalog.draft')}</span>
                </span>
                {d.name !== '' && d.description !== '' && <span className="mk-muted mk-catalog-row-desc">{d.description}</span>}
              </span>
              <button
                type="button"
                className="mk-button mk-button-secondary"
                data-testid={`draft-edit-${d.guid}`}
                onClick={() => openWizard({ kind: 'draft', guid: d.guid })}
              >
                {t('catalog.edit')}
              </button>
            </div>
          </li>
        ))}
        {current.templates.map(row)}
        {current.templates.length === 0 && <li className="mk-muted mk-catalog-empty">{t('catalog.empty_mine')}</li>}
      </ul>
    );
  } else {
    body = (
      <ul className="mk-catalog-list">
        {current.templates.map(row)}
        {current.templates.length === 0 && <li className="mk-muted mk-catalog-empty">{t('catalog.empty_category')}</li>}
      </ul>
    );
  }

  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog mk-catalog" data-testid="new-report-dialog" aria-describedby={undefined}>
          <div className="mk-catalog-head">
            <Dialog.Title className="mk-dialog-title">{t('catalog.title')}</Dialog.Title>
            <Dialog.Close asChild>
              <button type="button" className="mk-icon-button" aria-label={t('catalog.close')}>
                <X size={18} />
              </button>
            </Dialog.Close>
          </div>
          <div className="mk-catalog-body">
            <aside className="mk-catalog-aside">
              <label className="mk-catalog-search">
                <Search size={16} className="mk-muted" />
                <input
                  type="search"
                  data-testid="template-search"
                  placeholder={t('catalog.search')}
                  aria-label={t('catalog.search')}
                  value={search}
                  onChange={(e) => setSearch(e.target.value)}
                />
              </label>
              {!read.pending && !read.failed && (
                <nav className="mk-catalog-sections" aria-label={t('catalog.sections')}>
                  {catalog.sections.map((s) => {
                    const marked = results === null && sameSection(s.id, current.id);
                    return (
                      <button
                        key={sectionKey(s.id)}
                        type="button"
                        className="mk-catalog-section"
                        data-testid={`template-section-${sectionTestId(s.id)}`}
                        aria-current={marked ? 'true' : undefined}
                        onClick={() => chooseSection(s.id)}
                      >
                        {s.id.kind === 'recommended' ? t('catalog.recommended') : s.id.kind === 'mine' ? t('catalog.mine') : s.name}
                      </button>
                    );
                  })}
                </nav>
              )}
            </aside>
            <div className="mk-catalog-main">
              {showSlotsBanner(max, reports, replacing) && max !== null && <SlotsBanner max={max} customPlan={customPlan} onLeave={onClose} />}
              {body}
            </div>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function TemplateRow({
  template,
  open,
  scrollOnMount,
  onToggle,
  children,
}: {
  template: TemplateMeta;
  open: boolean;
  scrollOnMount: boolean;
  onToggle: () => void;
  children: ReactNode;
}) {
  const ref = useRef<HTMLLIElement | null>(null);
  useEffect(() => {
    if (scrollOnMount) ref.current?.scrollIntoView?.({ block: 'nearest' });
    // Only where the dialog opened on this template.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <li ref={ref} className="mk-catalog-row" data-testid={`template-row-${template.guid}`} data-open={open}>
      <button type="button" className="mk-catalog-row-head" aria-expanded={open} onClick={onToggle}>
        <FileText size={18} className="mk-catalog-icon" />
        <span className="mk-catalog-row-text">
          <span className="mk-catalog-row-name">{template.name}</span>
          {template.description !== '' && <span className="mk-muted mk-catalog-row-desc">{template.description}</span>}
        </span>
        <ChevronDown size={16} className="mk-catalog-chevron" />
      </button>
      {open && <div className="mk-catalog-row-body">{children}</div>}
    </li>
  );
}

/** No slot left: what the plan allows, and the way to more (plans, or a letter for a contract). */
function SlotsBanner({ max, customPlan, onLeave }: { max: number; customPlan: boolean; onLeave: () => void }) {
  const { t } = useTranslation('reports');
  return (
    <div className="mk-catalog-banner" data-testid="slots-banner" role="status">
      <p className="mk-catalog-banner-title">{t('catalog.banner_title', { max })}</p>
      <p className="mk-muted">{customPlan ? t('catalog.banner_custom') : t('catalog.banner_text')}</p>
      {customPlan ? (
        <button type="button" className="mk-button mk-button-secondary" onClick={() => openExternal(`mailto:${SUPPORT_EMAIL}`)}>
          {t('catalog.banner_write')}
        </button>
      ) : (
        <button
          type="button"
          className="mk-button mk-button-primary"
          onClick={() => {
            onLeave();
            openBilling('subscription', null);
          }}
        >
          {t('catalog.banner_plans')}
        </button>
      )}
    </div>
  );
}
