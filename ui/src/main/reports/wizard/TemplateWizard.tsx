// The dialog "Свой шаблон": describe a report, have a template draft generated, test it on the
// recording, publish, rename or delete it. Open while `useTemplateWizard` has a target.
import * as Dialog from '@radix-ui/react-dialog';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { CheckCircle2, FileQuestion, Loader2, X } from 'lucide-react';
import { type Dispatch, type ReactNode, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { command } from '../../../shared/command';
import { track } from '../../app/analytics';
import { useBusyWhile, withBusy } from '../../app/busy';
import { InputFields } from '../InputFields';
import {
  type FieldValue,
  type FieldValues,
  type TemplateDetail,
  draftDetailQuery,
  fieldsOf,
  initialValues,
  inputValuesOf,
  missingRequired,
  refreshOwnTemplates,
  templateKeys,
} from '../templateData';
import { type WizardTarget, useTemplateWizard } from '../wizardStore';
import { type WizardAction, type WizardState, backStep, canTest, fieldLine, generateArgs, initialWizard, renameBody, reworkedGuid, wizardReducer } from './rules';
import './wizard.css';

type Running = 'generate' | 'test' | 'publish' | 'delete' | 'rename';

export function TemplateWizard() {
  const target = useTemplateWizard((s) => s.target);
  const confId = useTemplateWizard((s) => s.confId);
  if (target === null) return null;
  const key = `${confId ?? ''}:${target.kind === 'draft' ? `draft:${target.guid}` : 'new'}`;
  return <Wizard key={key} target={target} confId={confId ?? ''} />;
}

function Wizard({ target, confId }: { target: WizardTarget; confId: string }) {
  const { t } = useTranslation('reports');
  const queryClient = useQueryClient();
  const close = useTemplateWizard((s) => s.close);
  useBusyWhile('template_wizard', true);
  const [state, dispatch] = useReducer(wizardReducer, target, initialWizard);
  const [running, setRunning] = useState<Running | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  // A command that ends after the dialog closed must not touch the next one.
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const openedGuid = target.kind === 'draft' ? target.guid : '';
  const detail = useQuery({ ...draftDetailQuery(openedGuid), enabled: openedGuid !== '' });
  useEffect(() => {
    if (state.step !== 'loading') return;
    if (openedGuid === '') dispatch({ type: 'load_failed' });
    else if (detail.isFetching) return;
    // An answer that is not a draft counts as a draft that cannot be read.
    else if (detail.isSuccess && detail.data !== null && typeof detail.data === 'object') dispatch({ type: 'loaded', draft: detail.data });
    else if (detail.isError || detail.isSuccess) dispatch({ type: 'load_failed' });
  }, [state.step, openedGuid, detail.isFetching, detail.isSuccess, detail.isError, detail.data]);

  const go = (action: WizardAction) => {
    setError(null);
    setConfirmDelete(false);
    dispatch(action);
  };
  const guid = state.draft?.guid || openedGuid;

  /** Runs one command of the dialog; its failure shows `failure` under the step. */
  const run = async (kind: Running, failure: string, work: () => Promise<void>) => {
    if (running !== null) return;
    setRunning(kind);
    setError(null);
    try {
      await work();
    } catch (problem) {
      console.warn(`[wizard] ${kind} failed:`, problem);
      if (alive.current) setError(failure);
    } finally {
      if (alive.current) setRunning(null);
    }
  };

  const generate = () =>
    run('generate', t('wizard.request.failed'), async () => {
      const args = generateArgs(state.description, state.fieldsDescription, reworkedGuid(state));
      const draft = await withBusy('llm_stream', () => command('draft_generate', args));
      if (draft.guid !== '') queryClient.setQueryData(templateKeys.draft(draft.guid), draft);
      void queryClient.invalidateQueries({ queryKey: templateKeys.drafts });
      if (alive.current) go({ type: 'generated', draft });
    });

  const runTest = (inputValues: Record<string, unknown>) =>
    run('test', t('wizard.test.failed'), async () => {
      await withBusy('llm_stream', () => command('draft_test', { guid, conferenceGuid: confId, inputValues }));
      void queryClient.invalidateQueries({ queryKey: ['reports', confId] });
      if (alive.current) go({ type: 'test_started' });
    });

  const publish = () =>
    run('publish', t('wizard.overview.publish_failed'), async () => {
      await command('draft_confirm', { guid });
      track('smart_report_template_created');
      toast.success(t('wizard.overview.published'));
      // The draft is a template now: its draft record is gone.
      queryClient.removeQueries({ queryKey: templateKeys.draft(guid) });
      void refreshOwnTemplates(queryClient);
      if (alive.current) close();
    });

  const remove = () =>
    run('delete', t('wizard.overview.delete_failed'), async () => {
      await command('draft_delete', { guid });
      queryClient.removeQueries({ queryKey: templateKeys.draft(guid) });
      void refreshOwnTemplates(queryClient);
      if (alive.current) close();
    });

  const rename = (name: string, description: string) =>
    run('rename', t('wizard.rename.failed'), async () => {
      if (state.draft === null) return;
      const draft = await command('draft_update', { guid, body: renameBody(state.draft, name, description) });
      queryClient.setQueryData(templateKeys.draft(guid), draft);
      void refreshOwnTemplates(queryClient);
      if (alive.current) go({ type: 'renamed', draft });
    });

  let body: ReactNode;
  switch (state.step) {
    case 'loading':
      body = (
        <div className="mk-wizard-center" data-testid="wizard-loading" aria-busy="true">
          <Loader2 size={24} className="mk-spin" aria-label={t('wizard.loading')} />
        </div>
      );
      break;
    case 'not_found':
      body = (
        <div className="mk-wizard-center" data-testid="wizard-not-found">
          <FileQuestion size={28} className="mk-wizard-icon" aria-hidden />
          <p className="mk-wizard-lead">{t('wizard.not_found.title')}</p>
          <p className="mk-muted">{t('wizard.not_found.text')}</p>
          <div className="mk-dialog-buttons">
            <button type="button" className="mk-button mk-button-secondary" onClick={close}>
              {t('wizard.close')}
            </button>
          </div>
        </div>
      );
      break;
    case 'request':
      body = <RequestStep state={state} dispatch={go} running={running} onGenerate={() => void generate()} />;
      break;
    case 'draft':
      body = (
        <DraftStep
          state={state}
          dispatch={go}
          running={running}
          onTest={(fields) => {
            if (fields) go({ type: 'values' });
            else void runTest({});
          }}
        />
      );
      break;
    case 'values':
      body = <ValuesStep draft={state.draft} running={running} onBack={() => go({ type: 'back' })} onRun={(values) => void runTest(values)} />;
      break;
    case 'started':
      body = (
        <div className="mk-wizard-center" data-testid="wizard-test-started" role="status">
          <CheckCircle2 size={28} className="mk-wizard-ok" aria-hidden />
          <p className="mk-wizard-lead">{t('wizard.test.started_title')}</p>
          <p className="mk-muted">{t('wizard.test.started_text')}</p>
          <p className="mk-muted">{t('wizard.test.started_next')}</p>
          <div className="mk-dialog-buttons">
            <button type="button" className="mk-button mk-button-primary" onClick={close}>
              {t('wizard.close')}
            </button>
          </div>
        </div>
      );
      break;
    case 'overview':
      body = (
        <OverviewStep
          state={state}
          running={running}
          confirmDelete={confirmDelete}
          onPublish={() => void publish()}
          onRestructure={() => go({ type: 'restructure' })}
          onRename={() => go({ type: 'rename' })}
          onAskDelete={() => {
            setError(null);
            setConfirmDelete(true);
          }}
          onCancelDelete={() => setConfirmDelete(false)}
          onDelete={() => void remove()}
        />
      );
      break;
    case 'rename':
      body = <RenameStep draft={state.draft} running={running} onBack={() => go({ type: 'back' })} onSave={(name, description) => void rename(name, description)} />;
      break;
  }

  return (
    <Dialog.Root open onOpenChange={(open) => !open && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        {/* Closed by its button or Escape only: a click or focus elsewhere (the catalogue closing
            under it hands the focus back to its opener) must not drop the user's work. */}
        <Dialog.Content
          className="mk-dialog mk-wizard"
          data-testid="template-wizard"
          data-step={state.step}
          aria-describedby={undefined}
          onInteractOutside={(e) => e.preventDefault()}
        >
          <div className="mk-wizard-head">
            <Dialog.Title className="mk-dialog-title">{t('wizard.title')}</Dialog.Title>
            <Dialog.Close asChild>
              <button type="button" className="mk-icon-button" data-testid="wizard-close" aria-label={t('wizard.close')} title={t('wizard.close')}>
                <X size={18} aria-hidden />
              </button>
            </Dialog.Close>
          </div>
          {body}
          {error !== null && (
            <p className="mk-form-message mk-wizard-error" role="alert" data-testid="wizard-error">
              {error}
            </p>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

interface StepProps {
  state: WizardState;
  dispatch: Dispatch<WizardAction>;
  running: Running | null;
}

function RequestStep({ state, dispatch, running, onGenerate }: StepProps & { onGenerate: () => void }) {
  const { t } = useTranslation('reports');
  const busy = running === 'generate';
  const hasBack = backStep(state) !== 'request';
  const label = busy ? t(hasBack ? 'wizard.request.generating_short' : 'wizard.request.generating') : t('wizard.request.generate');
  return (
    <form
      className="mk-wizard-step"
      data-testid="wizard-request"
      onSubmit={(e) => {
        e.preventDefault();
        if (state.description.trim() !== '') onGenerate();
      }}
    >
      <div className="mk-field">
        <label htmlFor="mk-wizard-description">{t('wizard.request.description')} *</label>
        <textarea
          id="mk-wizard-description"
          data-testid="wizard-description"
          rows={4}
          autoFocus
          required
          value={state.description}
          disabled={busy}
          placeholder={t('wizard.request.description_placeholder')}
          onChange={(e) => dispatch({ type: 'request', description: e.target.value })}
        />
      </div>
      <div className="mk-field">
        <label htmlFor="mk-wizard-fields">{t('wizard.request.fields')}</label>
        <textarea
          id="mk-wizard-fields"
          data-testid="wizard-fields-description"
          rows={2}
          value={state.fieldsDescription}
          disabled={busy}
          placeholder={t('wizard.request.fields_placeholder')}
          onChange={(e) => dispatch({ type: 'request', fieldsDescription: e.target.value })}
        />
      </div>
      <div className="mk-dialog-buttons">
        {hasBack && (
          <button type="button" className="mk-button mk-button-secondary" disabled={busy} onClick={() => dispatch({ type: 'back' })}>
            {t('wizard.back')}
          </button>
        )}
        <button type="submit" className="mk-button mk-button-primary" data-testid="wizard-generate" disabled={busy || state.description.trim() === ''}>
          {busy && <Loader2 size={16} className="mk-spin" aria-hidden />}
          {label}
        </button>
      </div>
    </form>
  );
}

function DraftStep({ state, dispatch, running, onTest }: StepProps & { onTest: (hasFields: boolean) => void }) {
  const { t } = useTranslation('reports');
  const fields = useMemo(() => fieldsOf(state.draft?.input_schema), [state.draft]);
  const busy = running === 'test';
  const testable = canTest(state);
  return (
    <div className="mk-wizard-step" data-testid="wizard-draft">
      <div className="mk-field">
        <label htmlFor="mk-wizard-draft-name">{t('wizard.draft.name')}</label>
        <input
          id="mk-wizard-draft-name"
          data-testid="wizard-draft-name"
          value={state.draftName}
          disabled={busy}
          onChange={(e) => dispatch({ type: 'draft_text', name: e.target.value })}
        />
      </div>
      <div className="mk-field">
        <label htmlFor="mk-wizard-draft-description">{t('wizard.draft.description')}</label>
        <textarea
          id="mk-wizard-draft-description"
          data-testid="wizard-draft-description"
          rows={3}
          value={state.draftDescription}
          disabled={busy}
          onChange={(e) => dispatch({ type: 'draft_text', description: e.target.value })}
        />
      </div>
      <div className="mk-wizard-fields-list">
        <p className="mk-wizard-label">{t('wizard.draft.fields')}</p>
        {fields.length === 0 ? (
          <p className="mk-muted">{t('wizard.draft.no_fields')}</p>
        ) : (
          <ul data-testid="wizard-field-lines">
            {fields.map((f) => (
              <li key={f.key}>{fieldLine(f)}</li>
            ))}
          </ul>
        )}
      </div>
      <p className="mk-wizard-note">{t('wizard.draft.note')}</p>
      {!testable && <p className="mk-muted">{t('wizard.draft.test_needs_generation')}</p>}
      <div className="mk-dialog-buttons">
        <button type="button" className="mk-button mk-button-secondary" disabled={busy} onClick={() => dispatch({ type: 'back' })}>
          {t('wizard.back')}
        </button>
        <button type="button" className="mk-button mk-button-primary" data-testid="wizard-test" disabled={busy || !testable} onClick={() => onTest(fields.length > 0)}>
          {busy && <Loader2 size={16} className="mk-spin" aria-hidden />}
          {busy ? t('wizard.draft.testing') : t('wizard.draft.test')}
        </button>
      </div>
    </div>
  );
}

function ValuesStep({
  draft,
  running,
  onBack,
  onRun,
}: {
  draft: TemplateDetail | null;
  running: Running | null;
  onBack: () => void;
  onRun: (values: Record<string, unknown>) => void;
}) {
  const { t } = useTranslation('reports');
  const fields = useMemo(() => fieldsOf(draft?.input_schema), [draft]);
  const [values, setValues] = useState<FieldValues>(() => initialValues(fields));
  const busy = running === 'test';
  const missing = missingRequired(fields, values).length > 0;
  return (
    <div className="mk-wizard-step" data-testid="wizard-values">
      <p className="mk-muted">{t('wizard.values.intro')}</p>
      <InputFields
        fields={fields}
        values={values}
        onChange={(key: string, value: FieldValue) => setValues((v) => ({ ...v, [key]: value }))}
        showProblems={false}
        disabled={busy}
        emptyChoice={t('wizard.values.empty_choice')}
        requiredText={t('wizard.values.required')}
      />
      <div className="mk-dialog-buttons">
        <button type="button" className="mk-button mk-button-secondary" disabled={busy} onClick={onBack}>
          {t('wizard.back')}
        </button>
        <button
          type="button"
          className="mk-button mk-button-primary"
          data-testid="wizard-values-run"
          disabled={busy || missing}
          onClick={() => onRun(inputValuesOf(fields, values))}
        >
          {busy && <Loader2 size={16} className="mk-spin" aria-hidden />}
          {busy ? t('wizard.values.testing') : t('wizard.values.run')}
        </button>
      </div>
    </div>
  );
}

function OverviewStep({
  state,
  running,
  confirmDelete,
  onPublish,
  onRestructure,
  onRename,
  onAskDelete,
  onCancelDelete,
  onDelete,
}: {
  state: WizardState;
  running: Running | null;
  confirmDelete: boolean;
  onPublish: () => void;
  onRestructure: () => void;
  onRename: () => void;
  onAskDelete: () => void;
  onCancelDelete: () => void;
  onDelete: () => void;
}) {
  const { t } = useTranslation('reports');
  const draft = state.draft;
  const busy = running !== null;
  const reportText = draft?.user_report_description ?? '';
  const fieldsText = draft?.user_input_fields_description ?? '';
  return (
    <div className="mk-wizard-step" data-testid="wizard-overview">
      <div className="mk-wizard-summary">
        <h3 className="mk-wizard-name" data-testid="wizard-overview-name">
          {draft?.name}
        </h3>
        {draft?.description ? <p className="mk-muted">{draft.description}</p> : null}
      </div>
      {(reportText !== '' || fieldsText !== '') && (
        <section className="mk-wizard-request" data-testid="wizard-overview-request">
          <p className="mk-wizard-label">{t('wizard.overview.request')}</p>
          {reportText !== '' && (
            <div>
              <p className="mk-wizard-sublabel">{t('wizard.overview.report_description')}</p>
              <p className="mk-wizard-quote">{reportText}</p>
            </div>
          )}
          {fieldsText !== '' && (
            <div>
              <p className="mk-wizard-sublabel">{t('wizard.overview.fields_description')}</p>
              <p className="mk-wizard-quote">{fieldsText}</p>
            </div>
          )}
        </section>
      )}
      <button type="button" className="mk-button mk-button-primary mk-wizard-wide" data-testid="wizard-publish" disabled={busy} onClick={onPublish}>
        {running === 'publish' && <Loader2 size={16} className="mk-spin" aria-hidden />}
        {running === 'publish' ? t('wizard.overview.publishing') : t('wizard.overview.publish')}
      </button>
      <div className="mk-wizard-actions">
        <button type="button" className="mk-button mk-button-secondary" data-testid="wizard-restructure" disabled={busy} onClick={onRestructure}>
          {t('wizard.overview.restructure')}
        </button>
        <button type="button" className="mk-button mk-button-secondary" data-testid="wizard-rename" disabled={busy} onClick={onRename}>
          {t('wizard.overview.rename')}
        </button>
        <button type="button" className="mk-button mk-button-secondary mk-wizard-danger" data-testid="wizard-delete" disabled={busy} onClick={onAskDelete}>
          {t('wizard.overview.delete')}
        </button>
      </div>
      {confirmDelete && (
        <div className="mk-wizard-confirm" role="alertdialog" aria-label={t('wizard.overview.delete_question')} data-testid="wizard-delete-question">
          <p className="mk-wizard-lead">{t('wizard.overview.delete_question')}</p>
          <div className="mk-wizard-confirm-buttons">
            <button type="button" className="mk-button mk-button-secondary" disabled={running === 'delete'} onClick={onCancelDelete}>
              {t('wizard.overview.delete_cancel')}
            </button>
            <button type="button" className="mk-button mk-button-danger" data-testid="wizard-delete-confirm" disabled={running === 'delete'} onClick={onDelete}>
              {running === 'delete' && <Loader2 size={16} className="mk-spin" aria-hidden />}
              {t('wizard.overview.delete_confirm')}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

function RenameStep({
  draft,
  running,
  onBack,
  onSave,
}: {
  draft: TemplateDetail | null;
  running: Running | null;
  onBack: () => void;
  onSave: (name: string, description: string) => void;
}) {
  const { t } = useTranslation('reports');
  const [name, setName] = useState(draft?.name ?? '');
  const [description, setDescription] = useState(draft?.description ?? '');
  const busy = running === 'rename';
  const blank = name.trim() === '';
  return (
    <form
      className="mk-wizard-step"
      data-testid="wizard-rename-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (!blank && !busy) onSave(name, description);
      }}
    >
      <div className="mk-field">
        <label htmlFor="mk-wizard-rename-name">{t('wizard.rename.name')}</label>
        <input id="mk-wizard-rename-name" data-testid="wizard-rename-name" autoFocus value={name} disabled={busy} onChange={(e) => setName(e.target.value)} />
      </div>
      <div className="mk-field">
        <label htmlFor="mk-wizard-rename-description">{t('wizard.rename.description')}</label>
        <textarea
          id="mk-wizard-rename-description"
          data-testid="wizard-rename-description"
          rows={3}
          value={description}
          disabled={busy}
          onChange={(e) => setDescription(e.target.value)}
        />
      </div>
      <div className="mk-dialog-buttons">
        <button type="button" className="mk-button mk-button-secondary" disabled={busy} onClick={onBack}>
          {t('wizard.back')}
        </button>
        <button type="submit" className="mk-button mk-button-primary" data-testid="wizard-rename-save" disabled={busy || blank}>
          {busy && <Loader2 size={16} className="mk-spin" aria-hidden />}
          {busy ? t('wizard.rename.saving') : t('wizard.rename.save')}
        </button>
      </div>
    </form>
  );
}
