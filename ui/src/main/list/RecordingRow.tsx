// One row of the recordings list: a recording of the service, or a local draft on its way there.
import { AlertCircle, FileAudio, Link2, Loader2, Lock, Mic, Pencil } from 'lucide-react';
import { type PointerEvent, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { retryDraft, withToast } from '../drafts/controller';
import { type Draft, draftActions, draftTitle, failedTextKey } from '../drafts/rules';
import { useDrafts } from '../drafts/store';
import { useBillingGate } from '../stores/billingGate';
import { useView } from '../stores/view';
import { renameRecording } from './actions';
import {
  type ItemIcon,
  type ListItem,
  durationKey,
  durationParts,
  highlight,
  isDeletable,
  isFailed,
  isLocked,
  isProcessing,
  itemGuid,
  itemIcon,
  itemTime,
  itemTitle,
  ownerLine,
  showsLinkMark,
  uploadPercent,
} from './rules';

const ICONS: Record<ItemIcon, typeof Mic> = {
  locked: Lock,
  processing: Loader2,
  failed: AlertCircle,
  upload: FileAudio,
  recording: Mic,
};

function timeOfDay(ms: number, locale: string): string {
  if (!(ms > 0)) return '';
  return new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(new Date(ms));
}

function Highlighted({ text, needle }: { text: string; needle: string | null }) {
  return (
    <>
      {highlight(text, needle).map((s, n) =>
        s.hit ? (
          <mark key={n} className="mk-hit">
            {s.text}
          </mark>
        ) : (
          <span key={n}>{s.text}</span>
        ),
      )}
    </>
  );
}

function TitleEditor({ initial, onDone }: { initial: string; onDone: (value: string | null) => void }) {
  const [value, setValue] = useState(initial);
  // Enter or Escape closes the field, and its removal may blur it: the first ending counts.
  const ended = useRef(false);
  const end = (result: string | null) => {
    if (ended.current) return;
    ended.current = true;
    onDone(result);
  };
  return (
    <input
      className="mk-row-rename"
      data-testid="row-rename"
      // The field opens on a click meant for it: typing starts at once.
      autoFocus
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === 'Enter') end(value);
        if (e.key === 'Escape') end(null);
      }}
      onBlur={() => end(value)}
    />
  );
}

export interface ItemRowProps {
  item: ListItem;
  userId: number | string | null;
  search: string;
  selected: boolean;
  /** The row is among the rows being dragged. */
  dragged?: boolean;
  onSelect: (guid: string, shift: boolean) => void;
  /** A press on the row (it may become a drag). */
  onPress?: (e: PointerEvent, guid: string) => void;
  locale: string;
}

export function ItemRow({ item, userId, search, selected, dragged = false, onSelect, onPress, locale }: ItemRowProps) {
  const { t } = useTranslation('conferences');
  const [editing, setEditing] = useState(false);
  const guid = itemGuid(item);
  const title = itemTitle(item);
  const Icon = ICONS[itemIcon(item)];
  const locked = isLocked(item);
  const processing = isProcessing(item) || guid === null;
  const failed = !processing && isFailed(item);
  const parts = durationParts(item.conference?.duration);
  const duration = parts ? t(durationKey(parts), { ...parts }) : null;
  const matched = search !== '' ? (item.search_highlight?.matched_substring ?? null) : null;
  const matchedInTitle = matched !== null && title !== null && highlight(title, matched).some((s) => s.hit);

  const open = () => {
    if (guid === null || editing) return;
    const view = useView.getState();
    if (locked) {
      // Its content is closed by the plan: the access dialog says so instead of an empty view.
      useBillingGate.getState().patch({
        accessPaywall: {
          conferenceId: guid,
          topic: title,
          date: item.conference?.create_datetime ?? item.creation_date ?? null,
          channel: item.access_channel ?? null,
        },
      });
    } else if (failed) {
      view.selectConference(guid, { reasonCode: item.declining_reason_code ?? null, draftId: null, canDelete: isDeletable(item) });
    } else {
      view.selectConference(guid);
    }
  };
  const save = (value: string | null) => {
    setEditing(false);
    const next = value?.trim() ?? '';
    if (guid === null || next === '' || next === (title ?? '')) return;
    void renameRecording(guid, item.topic ?? null, next);
  };
  const status = processing ? t('list.processing') : failed ? t('list.failed') : ownerLine(item, userId);

  return (
    <li
      className="mk-row mk-list-row"
      data-testid="list-row"
      data-guid={guid ?? ''}
      data-selected={selected}
      data-locked={locked}
      data-dragged={dragged}
      onClick={open}
      onPointerDown={guid !== null && onPress && !editing ? (e) => onPress(e, guid) : undefined}
    >
      {guid !== null ? (
        <input
          type="checkbox"
          className="mk-row-box"
          data-testid="row-select"
          aria-label={t('bulk.select')}
          checked={selected}
          onClick={(e) => {
            e.stopPropagation();
            onSelect(guid, e.shiftKey);
          }}
          onChange={() => {}}
        />
      ) : (
        <span className="mk-row-box" aria-hidden />
      )}
      <span className="mk-row-icon" data-icon={itemIcon(item)} aria-hidden>
        <Icon size={18} className={processing && !locked ? 'mk-spin' : undefined} />
      </span>
      <span className="mk-row-main">
        <span className="mk-row-title-line">
          {editing ? (
            <TitleEditor initial={title ?? ''} onDone={save} />
          ) : (
            <span className="mk-row-title" data-testid="row-title">
              {title === null ? t('untitled') : <Highlighted text={title} needle={matchedInTitle ? matched : null} />}
            </span>
          )}
          {guid !== null && !editing && !locked && (
            <button
              type="button"
              className="mk-icon-button mk-row-pencil"
              title={t('list.rename')}
              aria-label={t('list.rename')}
              onClick={(e) => {
                e.stopPropagation();
                setEditing(true);
              }}
            >
              <Pencil size={14} aria-hidden />
            </button>
          )}
          {showsLinkMark(item) && (
            <span className="mk-row-link" title={t('list.public_link')} aria-label={t('list.public_link')}>
              <Link2 size={14} aria-hidden />
            </span>
          )}
        </span>
        {locked ? (
          <span className="mk-row-status mk-row-locked">{t('list.locked')}</span>
        ) : (
          status !== '' && (
            <span className="mk-row-status" data-failed={failed}>
              {status}
            </span>
          )
        )}
        {matched !== null && !matchedInTitle && matched !== '' && (
          <span className="mk-row-match" data-testid="row-match">
            <mark className="mk-hit">{matched}</mark>
          </span>
        )}
      </span>
      {locked ? (
        <button
          type="button"
          className="mk-button mk-button-secondary mk-row-open"
          onClick={(e) => {
            e.stopPropagation();
            open();
          }}
        >
          {t('list.open')}
        </button>
      ) : (
        <span className="mk-row-meta">
          {duration && <span className="mk-row-duration">{duration}</span>}
          <span className="mk-row-time">{timeOfDay(itemTime(item), locale)}</span>
        </span>
      )}
    </li>
  );
}

export function DraftListRow({ d, onRemove, locale }: { d: Draft; onRemove: (d: Draft) => void; locale: string }) {
  const { t } = useTranslation('conferences');
  const progress = useDrafts((s) => s.progress[d.id]);
  const actions = draftActions(d);
  const state =
    d.status === 'uploading'
      ? t('list.draft_uploading', { percent: uploadPercent(progress?.chunks_uploaded ?? 0, progress?.total_chunks ?? 0) })
      : d.status === 'processing'
        ? t('list.processing')
        : t(failedTextKey(d.error_code));
  return (
    <li className="mk-row mk-list-row" data-testid="list-draft-row" data-draft={d.id} onClick={() => useView.getState().selectDraft(d.id)}>
      <span className="mk-row-box" aria-hidden />
      <span className="mk-row-icon" data-icon={d.status === 'failed' ? 'failed' : 'processing'} aria-hidden>
        {d.status === 'failed' ? <AlertCircle size={18} /> : <Loader2 size={18} className="mk-spin" />}
      </span>
      <span className="mk-row-main">
        <span className="mk-row-title">{draftTitle(d)}</span>
        <span className="mk-row-status" data-failed={d.status === 'failed'}>
          {state}
        </span>
      </span>
      <span className="mk-row-meta" onClick={(e) => e.stopPropagation()}>
        {actions.retry && (
          <button type="button" className="mk-button mk-button-secondary" onClick={() => void withToast(retryDraft)(d.id, null)}>
            {t('list.draft_retry')}
          </button>
        )}
        {actions.remove && (
          <button type="button" className="mk-button mk-button-danger" onClick={() => onRemove(d)}>
            {t('list.draft_delete')}
          </button>
        )}
        <span className="mk-row-time">{timeOfDay(d.created_at * 1000, locale)}</span>
      </span>
    </li>
  );
}
