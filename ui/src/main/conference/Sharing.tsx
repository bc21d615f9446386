// "Поделиться записью": the recording's public link, turned on, copied, regenerated or revoked.
import * as Dialog from '@radix-ui/react-dialog';
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { type CommandError, command } from '../../shared/command';
import { track, trackWithFirst } from '../app/analytics';
import { toastError } from '../app/toasts';
import { longDate } from '../settings/rules';
import type { Conference, PublicLink } from './data';
import { type Question, QuestionDialog } from './dialogs';

export interface SharingProps {
  id: string;
  conference: Conference;
  canManage: boolean;
  open: boolean;
  onClose: () => void;
}

type Action = 'enable' | 'regenerate' | 'revoke';

export function ShareDialog({ id, conference, canManage, open, onClose }: SharingProps) {
  const { t, i18n } = useTranslation('conferences');
  const client = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [question, setQuestion] = useState<Question | null>(null);
  const link = conference.public_link ?? null;
  useEffect(() => {
    if (open) track('share_dialog_opened', { conference_id: id, link_active: !!link, can_manage: canManage });
    // Only on opening.
  }, [open]);

  const store = (next: PublicLink | null) => {
    client.setQueryData<Conference | null>(['conference', id], (c) => (c ? { ...c, public_link: next } : c));
    void client.invalidateQueries({ queryKey: ['conference', id] });
    void client.invalidateQueries({ queryKey: ['conferences'] });
  };

  const act = async (action: Action) => {
    setBusy(true);
    try {
      if (action === 'revoke') {
        await command('conference_public_link_revoke', { id });
        store(null);
        track('public_link_revoked', { conference_id: id });
      } else {
        const next = await command('conference_public_link_enable', { id, regenerate: action === 'regenerate' });
        store(next);
        trackWithFirst('public_link_enabled', {
          conference_id: id,
          regenerated: action === 'regenerate',
          share_mode: conference.share_mode || 'none',
          has_reports: (conference.reports?.reports?.length ?? 0) > 0,
        });
      }
    } catch (failure) {
      const code = (failure as CommandError | null)?.code ?? null;
      toastError(failure);
      track('public_link_failed', { conference_id: id, action, code });
      if (code === 'conference.not_found') void client.invalidateQueries({ queryKey: ['conference', id] });
    } finally {
      setBusy(false);
    }
  };

  const copy = async () => {
    if (!link) return;
    try {
      await navigator.clipboard.writeText(link.url);
      toast.success(t('view.sharing.copied'));
      track('public_link_copied', { conference_id: id });
    } catch {
      toast.error(t('view.sharing.copy_failed'));
    }
  };

  return (
    <Dialog.Root open={open} onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog" data-testid="share-dialog" aria-describedby={undefined}>
          <Dialog.Title className="mk-dialog-title">{t('view.sharing.title')}</Dialog.Title>
          {!link ? (
            <>
              <label className="mk-cv-switch">
                <input
                  type="checkbox"
                  role="switch"
                  checked={false}
                  disabled={!canManage || busy}
                  data-testid="share-switch"
                  onChange={() => void act('enable')}
                />
                <span>{t('view.sharing.switch')}</span>
              </label>
              <p className="mk-dialog-small mk-muted">{canManage ? t('view.sharing.anyone') : t('view.sharing.no_right')}</p>
            </>
          ) : (
            <>
              <div className="mk-cv-link-row">
                <input
                  className="mk-cv-input mk-cv-grow"
                  readOnly
                  value={link.url}
                  data-testid="share-url"
                  aria-label={t('view.sharing.switch')}
                  onFocus={(e) => e.currentTarget.select()}
                />
                <button type="button" className="mk-button mk-button-primary" onClick={() => void copy()}>
                  {t('view.sharing.copy')}
                </button>
              </div>
              {link.created_at && (
                <p className="mk-dialog-small mk-muted">{t('view.sharing.created', { date: longDate(link.created_at, i18n.language) })}</p>
              )}
              {canManage && (
                <div className="mk-cv-actions">
                  <button
                    type="button"
                    className="mk-button mk-button-secondary"
                    disabled={busy}
                    onClick={() =>
                      setQuestion({
                        title: t('view.sharing.regenerate_question'),
                        text: t('view.sharing.old_stops'),
                        confirm: t('view.sharing.regenerate'),
                        run: () => void act('regenerate'),
                      })
                    }
                  >
                    {t('view.sharing.regenerate')}
                  </button>
                  <button
                    type="button"
                    className="mk-button mk-button-danger"
                    disabled={busy}
                    onClick={() =>
                      setQuestion({
                        title: t('view.sharing.revoke_question'),
                        text: t('view.sharing.old_stops'),
                        confirm: t('view.sharing.revoke'),
                        danger: true,
                        run: () => void act('revoke'),
                      })
                    }
                  >
                    {t('view.sharing.revoke')}
                  </button>
                </div>
              )}
            </>
          )}
          <div className="mk-dialog-buttons">
            <Dialog.Close asChild>
              <button type="button" className="mk-button mk-button-secondary">
                {t('view.sharing.close')}
              </button>
            </Dialog.Close>
          </div>
          <QuestionDialog question={question} onClose={() => setQuestion(null)} />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
