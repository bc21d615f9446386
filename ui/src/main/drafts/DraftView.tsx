// The view "draft": one recorded or failed draft with the save form of the recording panel. Any
// other status, a draft that is gone, or a later change of its status clears the selection.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { command } from '../../shared/command';
import { toastError } from '../app/toasts';
import { saveOptions } from '../recording/controller';
import { SaveFormBody } from '../recording/SaveFormBody';
import { saveDraftCopy } from '../recording/draftCopy';
import { defaultTopic, saveSummary } from '../recording/rules';
import { useView } from '../stores/view';
import { deleteDraft } from './controller';
import { readDrafts } from './rules';
import { useDrafts } from './store';

const editable = (status: string | undefined) => status === 'recorded' || status === 'failed';

function recordedAt(createdAt: number, language: string): string {
  return new Intl.DateTimeFormat(language, {
    day: 'numeric',
    month: 'long',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  }).format(new Date(createdAt * 1000));
}

export function DraftView() {
  const { t, i18n } = useTranslation('conferences');
  const { t: tr } = useTranslation('recording');
  const id = useView((s) => s.selectedDraftId);
  const clearSelection = useView((s) => s.clearSelection);
  const draft = useDrafts((s) => s.drafts.find((d) => d.id === id));
  const [read, setRead] = useState<'pending' | 'ok' | 'failed'>('pending');
  const [topic, setTopic] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let gone = false;
    command('drafts_list')
      .then((raw) => {
        if (gone) return;
        useDrafts.getState().setDrafts(readDrafts(raw));
        setRead('ok');
      })
      .catch((failure) => {
        if (gone) return;
        setRead('failed');
        toastError(failure);
      });
    return () => {
      gone = true;
    };
  }, [id]);

  // Once read, the view holds only a draft that can still be sent.
  useEffect(() => {
    if (read === 'ok' && !editable(draft?.status)) clearSelection();
  }, [read, draft?.status, clearSelection]);

  if (read === 'failed') {
    return (
      <section className="mk-view" data-view="draft">
        <p role="alert">{t('draft.failed')}</p>
      </section>
    );
  }
  if (read === 'pending' || !draft || !editable(draft.status)) {
    return <section className="mk-view" data-view="draft" aria-busy />;
  }

  const shownTopic = topic ?? draft.topic ?? defaultTopic(new Date(draft.created_at * 1000));
  const chosenTopic = () => (shownTopic.trim() !== '' ? shownTopic.trim() : defaultTopic(new Date(draft.created_at * 1000)));
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (failure) {
      toastError(failure);
    } finally {
      setBusy(false);
    }
  };
  const submit = () =>
    run(async () => {
      await command('drafts_submit', { id: draft.id, saveOpts: saveOptions(chosenTopic()) });
      clearSelection();
    });
  const audio = () =>
    run(() => saveDraftCopy(draft.id, shownTopic, tr));
  const remove = () =>
    run(async () => {
      await deleteDraft(draft.id, true);
      clearSelection();
    });

  return (
    <section className="mk-view mk-rec" data-view="draft" data-draft={draft.id}>
      <h1 className="mk-view-title">{t('draft.title')}</h1>
      <p className="mk-muted" data-testid="draft-recorded-at">
        {t('draft.recorded_at', { date: recordedAt(draft.created_at, i18n.language) })}
      </p>
      <p data-testid="draft-summary">{tr('save.summary', saveSummary(draft.duration_ms, draft.size_bytes))}</p>
      {draft.recording_session_id === null && (
        <p className="mk-rec-notice" data-testid="session-notice">
          {tr('save.quota')}
        </p>
      )}
      <SaveFormBody
        topic={shownTopic}
        onTopic={setTopic}
        busy={busy}
        onSubmit={() => void submit()}
        onAudio={() => void audio()}
        onDelete={() => void remove()}
      />
    </section>
  );
}
