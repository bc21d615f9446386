// The transcript panel: speakers, speeches with the spoken word, search, edits and the footer with
// the player controls.
import * as Menu from '@radix-ui/react-dropdown-menu';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { type CSSProperties, type ReactNode, memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { TFunction } from 'i18next';
import { useTranslation } from 'react-i18next';
import { Maximize2, Minimize2, MoreHorizontal, Search, X } from 'lucide-react';
import { toast } from 'sonner';
import { command } from '../../shared/command';
import { errorMentions } from '../../shared/i18n';
import { track } from '../app/analytics';
import { usePlayer } from '../player/store';
import { holdEdit, speakersQuery, speechesQuery, trackEdit } from './data';
import { type Question, NameDialog, QuestionDialog } from './dialogs';
import { HistoryButton } from './History';
import {
  SPEAKER_HUES,
  SPEAKER_NAME_MAX,
  type Speaker,
  type Speech,
  type WordTuple,
  cutSpeakerName,
  editWords,
  formatClock,
  newSpeechWords,
  shortName,
  speakerHue,
  speakerName,
  speechMatches,
  speechText,
  spokenSpeech,
  spokenWord,
  wordsOf,
} from './rules';
import { type PanelState, changeFailed } from './store';

const SAVE_ON_LEAVE_MS = 300;
const FIRST_SLICE = 120;
const NEXT_SLICE = 400;

function speakerColor(hue: number): CSSProperties {
  return { '--mk-speaker-hue': String(hue) } as CSSProperties;
}

/** The transcript's change commands for one recording; each refreshes what it changed. */
function useChanges(id: string) {
  const client = useQueryClient();
  return useMemo(() => {
    const refresh = (speakers: boolean) => {
      void client.invalidateQueries({ queryKey: ['speeches', id] });
      if (speakers) void client.invalidateQueries({ queryKey: ['speakers', id] });
    };
    const run = async (work: () => Promise<unknown>, speakers: boolean): Promise<boolean> => {
      try {
        await trackEdit(work);
        return true;
      } catch (failure) {
        changeFailed(id, failure);
        return false;
      } finally {
        refresh(speakers);
      }
    };
    return {
      renameSpeaker: (speakerId: number, name: string) =>
        run(() => command('transcript_rename_speaker', { id, speakerId, name }), true),
      addSpeaker: async (name: string): Promise<Speaker | null> => {
        let added: Speaker | null = null;
        await run(async () => {
          added = await command('transcript_add_speaker', { id, name });
        }, true);
        return added;
      },
      deleteSpeaker: async (speakerId: number, texts: { busy: string; failed: string }) => {
        try {
          await trackEdit(() => command('transcript_delete_speaker', { id, speakerId }));
        } catch (failure) {
          if (errorMentions(failure, 'speaker_is_busy')) toast.error(texts.busy);
          else if ((failure as { code?: string })?.code === 'conferences.access_expired') changeFailed(id, failure);
          else toast.error(texts.failed);
        } finally {
          refresh(true);
        }
      },
      changeSpeaker: (speechUuid: string, speakerId: number) =>
        run(() => command('transcript_change_speech_speaker', { id, speechUuid, speakerId }), false),
      updateText: async (speechUuid: string, text: WordTuple[]) => {
        const before = client.getQueryData<Speech[]>(['speeches', id]);
        client.setQueryData<Speech[]>(['speeches', id], (list) =>
          list?.map((s) => (s.uuid === speechUuid ? { ...s, text } : s)),
        );
        const done = await run(() => command('transcript_update_speech_text', { id, speechUuid, text }), false);
        if (done) track('transcript_edited', { conference_id: id });
        else if (before) client.setQueryData(['speeches', id], before);
      },
      deleteSpeech: (speechUuid: string) => run(() => command('transcript_delete_speech', { id, speechUuid }), false),
      addSpeech: (speakerId: number, prevSpeechUuid: string | null, text: WordTuple[]) =>
        run(() => command('transcript_add_speech', { id, speakerId, prevSpeechUuid, text }), false),
    };
  }, [client, id]);
}

type Changes = ReturnType<typeof useChanges>;

// ---- Speakers ----

function SpeakerChip({ speaker, index, changes, onAsk }: { speaker: Speaker; index: number; changes: Changes; onAsk: (q: Question) => void }) {
  const { t } = useTranslation('conferences');
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState(speaker.name);
  const cancelled = useRef(false);
  const label = speaker.name.trim() || t('view.panel.speaker_default', { id: speaker.id });
  const save = () => {
    setEditing(false);
    if (cancelled.current) return;
    const name = cutSpeakerName(value);
    if (name !== '' && name !== speaker.name) void changes.renameSpeaker(speaker.id, name);
  };
  return (
    <li className="mk-cv-speaker" style={speakerColor(SPEAKER_HUES[index % SPEAKER_HUES.length])} data-testid="speaker-chip" data-speaker={speaker.id}>
      <span className="mk-cv-dot" aria-hidden />
      {editing ? (
        <input
          className="mk-cv-input mk-cv-speaker-input"
          autoFocus
          value={value}
          aria-label={t('view.panel.speaker_filter')}
          onChange={(e) => setValue(e.target.value)}
          onBlur={save}
          onKeyDown={(e) => {
            if (e.key === 'Enter') e.currentTarget.blur();
            if (e.key === 'Escape') {
              cancelled.current = true;
              e.currentTarget.blur();
            }
          }}
        />
      ) : (
        <span
          className="mk-cv-speaker-name"
          title={t('view.panel.rename_hint')}
          onDoubleClick={() => {
            cancelled.current = false;
            setValue(speaker.name);
            setEditing(true);
          }}
        >
          {label}
        </span>
      )}
      <button
        type="button"
        className="mk-icon-button mk-cv-small"
        aria-label={`${t('view.delete')} ${label}`}
        onClick={() =>
          onAsk({
            title: t('view.panel.delete_speaker_question', { name: label }),
            confirm: t('view.delete'),
            danger: true,
            run: () =>
              void changes.deleteSpeaker(speaker.id, {
                busy: t('view.panel.speaker_busy'),
                failed: t('view.panel.delete_speaker_failed'),
              }),
          })
        }
      >
        <X size={12} />
      </button>
    </li>
  );
}

function Speakers({ speakers, changes, onAsk }: { speakers: Speaker[]; changes: Changes; onAsk: (q: Question) => void }) {
  const { t } = useTranslation('conferences');
  const [filter, setFilter] = useState('');
  const [adding, setAdding] = useState(false);
  const q = filter.trim().toLocaleLowerCase();
  return (
    <section className="mk-cv-speakers" data-testid="speakers">
      <div className="mk-cv-speakers-head">
        <span className="mk-cv-label">{t('view.panel.speakers', { count: speakers.length })}</span>
        <input
          className="mk-cv-input mk-cv-filter"
          value={filter}
          placeholder={t('view.panel.speaker_filter')}
          aria-label={t('view.panel.speaker_filter')}
          onChange={(e) => setFilter(e.target.value)}
        />
        <button type="button" className="mk-link-button" onClick={() => setAdding(true)}>
          {t('view.panel.add_speaker')}
        </button>
      </div>
      <ul className="mk-cv-speaker-list">
        {speakers.map((s, i) =>
          q === '' || s.name.toLocaleLowerCase().includes(q) ? (
            <SpeakerChip key={s.id} speaker={s} index={i} changes={changes} onAsk={onAsk} />
          ) : null,
        )}
      </ul>
      <NameDialog
        open={adding}
        title={t('view.panel.add_speaker')}
        placeholder={t('view.panel.speaker_filter')}
        onSubmit={(name) => void changes.addSpeaker(cutSpeakerName(name))}
        onClose={() => setAdding(false)}
      />
    </section>
  );
}

// ---- Speeches ----

interface SpeechMenuProps {
  speech: Speech;
  speakers: Speaker[];
  changes: Changes;
  onEdit: () => void;
  onAsk: (q: Question) => void;
  onNewSpeaker: (speechUuid: string) => void;
  onClosed: () => void;
}

/** A speech's menu, mounted only while open: a long transcript has thousands of speeches. */
function SpeechMenu({ speech, speakers, changes, onEdit, onAsk, onNewSpeaker, onClosed }: SpeechMenuProps) {
  const { t } = useTranslation('conferences');
  return (
    <Menu.Root modal={false} open onOpenChange={(open) => !open && onClosed()}>
      <Menu.Trigger asChild>
        <button type="button" className="mk-icon-button mk-cv-small" aria-label={t('view.panel.speech_menu')} data-testid="speech-menu">
          <MoreHorizontal size={16} />
        </button>
      </Menu.Trigger>
      <Menu.Portal>
        {/* Focus stays where the chosen action puts it (the editor), not on the trigger. */}
        <Menu.Content className="mk-menu" align="end" onCloseAutoFocus={(e) => e.preventDefault()}>
          <Menu.Sub>
            <Menu.SubTrigger className="mk-menu-item">{t('view.panel.change_speaker')}</Menu.SubTrigger>
            <Menu.Portal>
              <Menu.SubContent className="mk-menu">
                {speakers.map((s) => (
                  <Menu.Item
                    key={s.id}
                    className="mk-menu-item"
                    disabled={s.id === speech.speaker_id}
                    onSelect={() => void changes.changeSpeaker(speech.uuid, s.id)}
                  >
                    {s.name.trim() || t('view.panel.speaker_default', { id: s.id })}
                  </Menu.Item>
                ))}
                <Menu.Item className="mk-menu-item" onSelect={() => onNewSpeaker(speech.uuid)}>
                  {t('view.panel.new_speaker')}
                </Menu.Item>
              </Menu.SubContent>
            </Menu.Portal>
          </Menu.Sub>
          <Menu.Item className="mk-menu-item" onSelect={onEdit}>
            {t('view.panel.edit')}
          </Menu.Item>
          <Menu.Item
            className="mk-menu-item"
            onSelect={() =>
              onAsk({
                title: t('view.panel.delete_speech_question'),
                confirm: t('view.delete'),
                danger: true,
                run: () => void changes.deleteSpeech(speech.uuid),
              })
            }
          >
            {t('view.panel.delete_speech')}
          </Menu.Item>
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}

interface SpeechRowProps {
  speech: Speech;
  speakers: Speaker[];
  /** The spoken word's index in this speech, -1 for none; null when this speech is not playing. */
  activeWord: number | null;
  changes: Changes;
  onSeek: (seconds: number) => void;
  onAsk: (q: Question) => void;
  onNewSpeaker: (speechUuid: string) => void;
  /** The "conferences" table, handed down: a long transcript has thousands of rows. */
  t: TFunction;
}

const SpeechRow = memo(function SpeechRow({ speech, speakers, activeWord, changes, onSeek, onAsk, onNewSpeaker, t }: SpeechRowProps) {
  const [editing, setEditing] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [draft, setDraft] = useState('');
  const leaveTimer = useRef<{ timer: ReturnType<typeof setTimeout>; release: () => void } | null>(null);
  // Set once Enter or Escape ended the edit, so that the editor's blur on leaving saves nothing.
  const ended = useRef(false);
  const named = speakerName(speakers, speech.speaker_id);
  const name = named ?? t('view.panel.speaker_default', { id: speech.speaker_id });
  const words = activeWord !== null ? wordsOf(speech.text) : null;
  const stopTimer = () => {
    if (leaveTimer.current) {
      clearTimeout(leaveTimer.current.timer);
      leaveTimer.current.release();
      leaveTimer.current = null;
    }
  };
  useEffect(() => stopTimer, []);
  const save = (text: string) => {
    stopTimer();
    setEditing(false);
    const tuples = editWords(wordsOf(speech.text), text);
    if (tuples) void changes.updateText(speech.uuid, tuples);
  };
  const startEdit = () => {
    ended.current = false;
    setDraft(speechText(speech.text));
    setEditing(true);
  };
  return (
    <li className="mk-cv-speech" data-testid="speech" data-speech={speech.uuid} style={speakerColor(speakerHue(speakers, speech.speaker_id))}>
      <div className="mk-cv-speech-head">
        <span className="mk-cv-speech-speaker" title={name}>
          <span className="mk-cv-dot" aria-hidden />
          {named ? shortName(named) : name}
        </span>
        <button type="button" className="mk-cv-time" onClick={() => onSeek(speech.timestamp)}>
          {formatClock(speech.timestamp)}
        </button>
        {menuOpen ? (
          <SpeechMenu
            speech={speech}
            speakers={speakers}
            changes={changes}
            onEdit={startEdit}
            onAsk={onAsk}
            onNewSpeaker={onNewSpeaker}
            onClosed={() => setMenuOpen(false)}
          />
        ) : (
          <button
            type="button"
            className="mk-icon-button mk-cv-small"
            aria-label={t('view.panel.speech_menu')}
            data-testid="speech-menu"
            onClick={() => setMenuOpen(true)}
          >
            <MoreHorizontal size={16} />
          </button>
        )}
      </div>
      {editing ? (
        <textarea
          className="mk-cv-input mk-cv-edit"
          autoFocus
          value={draft}
          data-testid="speech-editor"
          onChange={(e) => setDraft(e.target.value)}
          onFocus={stopTimer}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              ended.current = true;
              save(draft);
            } else if (e.key === 'Escape') {
              ended.current = true;
              stopTimer();
              setEditing(false);
            }
          }}
          onBlur={() => {
            if (ended.current) return;
            const text = draft;
            stopTimer();
            // Counted as pending at once, so that an export started now waits for it.
            const release = holdEdit();
            leaveTimer.current = { timer: setTimeout(() => {
              leaveTimer.current = null;
              save(text);
              release();
            }, SAVE_ON_LEAVE_MS), release };
          }}
        />
      ) : (
        <p className="mk-cv-words" onClick={() => onSeek(speech.timestamp)} onDoubleClick={startEdit}>
          {words
            ? words.map((w, i) => (
                <span key={i} className={i === activeWord ? 'mk-cv-word mk-cv-word-active' : 'mk-cv-word'} data-active={i === activeWord || undefined}>
                  {i > 0 ? ' ' : ''}
                  {w[3]}
                </span>
              ))
            : speechText(speech.text)}
        </p>
      )}
    </li>
  );
});

/** The "+" between speeches: no state of its own, the panel knows which gap is open. */
function AddSpeechGap({ label, onOpen }: { label: string; onOpen: () => void }) {
  return (
    <li className="mk-cv-gap">
      <button type="button" className="mk-cv-gap-button" aria-label={label} data-testid="add-speech" onClick={onOpen}>
        +
      </button>
    </li>
  );
}

interface AddSpeechProps {
  speakers: Speaker[];
  defaultSpeaker: number | null;
  prevUuid: string | null;
  changes: Changes;
  onClose: () => void;
}

function AddSpeechForm({ speakers, defaultSpeaker, prevUuid, changes, onClose }: AddSpeechProps) {
  const { t } = useTranslation('conferences');
  const [speaker, setSpeaker] = useState<number | null>(null);
  const [text, setText] = useState('');
  const chosen = speaker ?? defaultSpeaker ?? speakers[0]?.id ?? null;
  const submit = () => {
    const words = newSpeechWords(text);
    onClose();
    if (!words || chosen === null) return;
    void changes.addSpeech(chosen, prevUuid, words);
  };
  return (
    <li className="mk-cv-add" data-testid="add-speech-form">
      <select className="mk-cv-input" value={chosen ?? ''} onChange={(e) => setSpeaker(Number(e.target.value))} aria-label={t('view.panel.change_speaker')}>
        {speakers.map((s) => (
          <option key={s.id} value={s.id}>
            {s.name.trim() || t('view.panel.speaker_default', { id: s.id })}
          </option>
        ))}
      </select>
      <textarea
        className="mk-cv-input mk-cv-edit"
        autoFocus
        value={text}
        placeholder={t('view.panel.speech_placeholder')}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            submit();
          } else if (e.key === 'Escape') {
            onClose();
          }
        }}
      />
      <div className="mk-cv-actions">
        <button type="button" className="mk-button mk-button-secondary" onClick={onClose}>
          {t('view.cancel')}
        </button>
        <button type="button" className="mk-button mk-button-primary" onClick={submit}>
          {t('view.add')}
        </button>
      </div>
    </li>
  );
}

// ---- Panel ----

export interface TranscriptPanelProps {
  id: string;
  title: string;
  state: PanelState;
  onState: (state: PanelState) => void;
  footer: ReactNode;
}

export function TranscriptPanel({ id, title, state, onState, footer }: TranscriptPanelProps) {
  const { t } = useTranslation('conferences');
  const speeches = useQuery(speechesQuery(id));
  const speakersRead = useQuery(speakersQuery(id));
  const speakers = useMemo(() => speakersRead.data ?? [], [speakersRead.data]);
  const changes = useChanges(id);
  const [searchOpen, setSearchOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [question, setQuestion] = useState<Question | null>(null);
  const [newSpeakerFor, setNewSpeakerFor] = useState<string | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const time = usePlayer((s) => (s.recordingId === id ? s.currentTime : null));
  const list = useMemo(() => speeches.data ?? [], [speeches.data]);
  const active = time === null ? -1 : spokenSpeech(list, time);
  const activeWord = active >= 0 && time !== null ? spokenWord(wordsOf(list[active].text), time) : -1;
  const onSeek = useCallback((seconds: number) => usePlayer.getState().seek(id, title, seconds), [id, title]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        setSearchOpen(true);
        setTimeout(() => searchRef.current?.focus(), 0);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const shown = useMemo(() => (query.trim() === '' ? list : list.filter((s) => speechMatches(s.text, query))), [list, query]);
  // A long transcript is painted in slices, the first at once, the rest between frames.
  const [limit, setLimit] = useState(FIRST_SLICE);
  useEffect(() => {
    if (limit >= shown.length) return;
    const timer = setTimeout(() => setLimit((n) => n + NEXT_SLICE), 0);
    return () => clearTimeout(timer);
  }, [limit, shown.length]);
  const [addingAfter, setAddingAfter] = useState<string | null | undefined>(undefined);
  const gap = (prevUuid: string | null, speakerId: number | null) =>
    addingAfter === prevUuid ? (
      <AddSpeechForm
        key={`add-${prevUuid ?? 'top'}`}
        speakers={speakers}
        defaultSpeaker={speakerId}
        prevUuid={prevUuid}
        changes={changes}
        onClose={() => setAddingAfter(undefined)}
      />
    ) : (
      <AddSpeechGap key={`add-${prevUuid ?? 'top'}`} label={t('view.panel.add_speech')} onOpen={() => setAddingAfter(prevUuid)} />
    );
  const searching = query.trim() !== '';
  const failed = speeches.isError && !speeches.isFetching;
  return (
    <aside className="mk-cv-panel" data-testid="transcript-panel" data-state={state}>
      <div className="mk-cv-panel-head">
        <button type="button" className="mk-icon-button" aria-label={t('view.panel.search')} onClick={() => {
          setSearchOpen(true);
          setTimeout(() => searchRef.current?.focus(), 0);
        }}>
          <Search size={16} />
        </button>
        <HistoryButton id={id} />
        <span className="mk-cv-grow" />
        <button
          type="button"
          className="mk-icon-button"
          aria-label={state === 'full' ? t('view.panel.collapse') : t('view.panel.expand')}
          title={state === 'full' ? t('view.panel.collapse') : t('view.panel.expand')}
          onClick={() => onState(state === 'full' ? 'open' : 'full')}
        >
          {state === 'full' ? <Minimize2 size={16} /> : <Maximize2 size={16} />}
        </button>
        <button type="button" className="mk-icon-button" aria-label={t('view.panel.close')} title={t('view.panel.close')} onClick={() => onState('closed')}>
          <X size={16} />
        </button>
      </div>
      {searchOpen && (
        <input
          ref={searchRef}
          className="mk-cv-input mk-cv-search"
          value={query}
          placeholder={t('view.panel.search_placeholder')}
          aria-label={t('view.panel.search_placeholder')}
          data-testid="transcript-search"
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Escape' && query === '') setSearchOpen(false);
          }}
        />
      )}
      {speakersRead.isSuccess && <Speakers speakers={speakers} changes={changes} onAsk={setQuestion} />}
      <div className="mk-cv-scroll">
        {speeches.isPending && (
          <div className="mk-placeholder-rows" aria-busy data-testid="transcript-loading">
            {[0, 1, 2, 3].map((i) => (
              <div key={i} className="mk-placeholder-row" />
            ))}
          </div>
        )}
        {failed && (
          <div className="mk-cv-state" role="alert" data-testid="transcript-failed">
            <p>{t('view.panel.empty')}</p>
            <p className="mk-muted">{t('view.panel.load_failed')}</p>
            <button type="button" className="mk-button mk-button-secondary" onClick={() => void speeches.refetch()}>
              {t('view.retry')}
            </button>
          </div>
        )}
        {speeches.isSuccess && list.length === 0 && (
          <p className="mk-muted mk-cv-empty" data-testid="transcript-empty">
            {t('view.panel.empty')}
          </p>
        )}
        {speeches.isSuccess && list.length > 0 && searching && shown.length === 0 && (
          <p className="mk-muted mk-cv-empty">{t('view.panel.nothing_found')}</p>
        )}
        {speeches.isSuccess && list.length > 0 && (
          <ul className="mk-cv-speeches" data-testid="transcript-ready" data-count={list.length}>
            {!searching && gap(null, list[0]?.speaker_id ?? null)}
            {shown.slice(0, limit).map((s) => {
              const playing = s === list[active];
              return [
                <SpeechRow
                  key={s.uuid}
                  speech={s}
                  speakers={speakers}
                  activeWord={playing ? activeWord : null}
                  changes={changes}
                  onSeek={onSeek}
                  onAsk={setQuestion}
                  onNewSpeaker={setNewSpeakerFor}
                  t={t}
                />,
                !searching && gap(s.uuid, s.speaker_id),
              ];
            })}
          </ul>
        )}
      </div>
      <footer className="mk-cv-panel-foot">{footer}</footer>
      <QuestionDialog question={question} onClose={() => setQuestion(null)} />
      <NameDialog
        open={newSpeakerFor !== null}
        title={t('view.panel.new_speaker')}
        placeholder={t('view.panel.speaker_filter')}
        maxLength={SPEAKER_NAME_MAX * 2}
        onSubmit={(name) => {
          const speechUuid = newSpeakerFor;
          void changes.addSpeaker(cutSpeakerName(name)).then((added) => {
            if (added && speechUuid) void changes.changeSpeaker(speechUuid, added.id);
          });
        }}
        onClose={() => setNewSpeakerFor(null)}
      />
    </aside>
  );
}
