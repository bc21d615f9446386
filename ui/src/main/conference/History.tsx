// "История": the saved versions of the transcript, to restore or delete.
import * as Dialog from '@radix-ui/react-dialog';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { command } from '../../shared/command';
import { snapshotsQuery, type Snapshot, trackEdit } from './data';
import { type Question, QuestionDialog } from './dialogs';
import { triggerKind } from './rules';
import { changeFailed } from './store';

export function snapshotDate(text: string, language: string): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleString(language.startsWith('en') ? 'en-GB' : 'ru-RU', {
    day: 'numeric',
    month: 'long',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

function HistoryList({ id }: { id: string }) {
  const { t, i18n } = useTranslation('conferences');
  const client = useQueryClient();
  const list = useQuery(snapshotsQuery(id));
  const [question, setQuestion] = useState<Question | null>(null);
  const items = list.data?.items ?? [];
  const refresh = () => {
    for (const key of ['speeches', 'speakers', 'snapshots']) void client.invalidateQueries({ queryKey: [key, id] });
  };
  const restore = async (s: Snapshot) => {
    try {
      await trackEdit(() => command('snapshot_restore', { confId: id, snapshotGuid: s.guid }));
      toast.success(t('view.history.restored'));
    } catch (failure) {
      if ((failure as { code?: string })?.code === 'conferences.access_expired') changeFailed(id, failure);
      else toast.error(t('view.history.restore_failed'));
    } finally {
      refresh();
    }
  };
  const remove = async (s: Snapshot) => {
    try {
      await command('snapshot_delete', { confId: id, snapshotGuid: s.guid });
      toast.success(t('view.history.deleted'));
    } catch (failure) {
      if ((failure as { code?: string })?.code === 'conferences.access_expired') changeFailed(id, failure);
      else toast.error(t('view.history.delete_failed'));
    } finally {
      void client.invalidateQueries({ queryKey: ['snapshots', id] });
    }
  };
  if (list.isPending) return <div className="mk-placeholder-row" aria-busy />;
  if (list.isError) return <p className="mk-muted">{t('view.history.load_failed')}</p>;
  if (items.length === 0) return <p className="mk-muted" data-testid="history-empty">{t('view.history.none')}</p>;
  return (
    <>
      <ul className="mk-cv-history" data-testid="history-list">
        {items.map((s) => {
          const kind = triggerKind(s.trigger_type);
          const date = snapshotDate(s.created_at, i18n.language);
          return (
            <li key={s.guid} className="mk-cv-history-row" data-snapshot={s.guid}>
              <div>
                <div>{s.user?.email || t('view.history.system')}</div>
                <div className="mk-muted mk-cv-small-text">
                  {date}
                  {kind !== 'other' && ` · ${t(`view.history.${kind}`)}`}
                </div>
              </div>
              <span className="mk-cv-grow" />
              <button
                type="button"
                className="mk-link-button"
                onClick={() =>
                  setQuestion({
                    title: t('view.history.restore_question'),
                    text: t('view.history.restore_text', { date }),
                    confirm: t('view.history.restore'),
                    run: () => void restore(s),
                  })
                }
              >
                {t('view.history.restore')}
              </button>
              <button
                type="button"
                className="mk-link-button mk-cv-danger-text"
                onClick={() =>
                  setQuestion({
                    title: t('view.history.delete_question'),
                    text: t('view.history.delete_text'),
                    confirm: t('view.delete'),
                    danger: true,
                    run: () => void remove(s),
                  })
                }
              >
                {t('view.delete')}
              </button>
            </li>
          );
        })}
      </ul>
      <QuestionDialog question={question} onClose={() => setQuestion(null)} />
    </>
  );
}

export function HistoryButton({ id }: { id: string }) {
  const { t } = useTranslation('conferences');
  const [open, setOpen] = useState(false);
  return (
    <Dialog.Root open={open} onOpenChange={setOpen}>
      <Dialog.Trigger asChild>
        <button type="button" className="mk-link-button" data-testid="history-button">
          {t('view.panel.history')}
        </button>
      </Dialog.Trigger>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog mk-cv-history-dialog" data-testid="history-dialog">
          <Dialog.Title className="mk-dialog-title">{t('view.history.title')}</Dialog.Title>
          <Dialog.Description className="mk-dialog-small mk-muted">{t('view.history.subtitle')}</Dialog.Description>
          {open && <HistoryList id={id} />}
          <div className="mk-dialog-buttons">
            <Dialog.Close asChild>
              <button type="button" className="mk-button mk-button-secondary">
                {t('view.sharing.close')}
              </button>
            </Dialog.Close>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
