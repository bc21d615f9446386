// The tab "AI Чат" of the recording view: a chat with a language model about the recording.
import * as Dialog from '@radix-ui/react-dialog';
import { useQuery } from '@tanstack/react-query';
import { Copy, Loader2, Send } from 'lucide-react';
import { type ReactNode, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Markdown } from '../../shared/Markdown';
import { command } from '../../shared/command';
import { errorText } from '../../shared/i18n';
import { SUPPORT_EMAIL } from '../../shared/i18n/support';
import { openExternal } from '../../shared/links';
import { track } from '../app/analytics';
import { openBilling } from '../app/billing';
import { queryClient } from '../app/queryClient';
import { toastError } from '../app/toasts';
import { PlanNote, TermsGate, useAiGate } from '../reports/gate';
import '../reports/reports.css';
import './chat.css';
import {
  type ChatBlock,
  type ChatHistory,
  type Segment,
  type SpeakerLike,
  blockOfHistory,
  dayLongMonth,
  isUserRole,
  lastContextUsage,
  lowQuota,
  openSuggestions,
  participants,
  segmentsOf,
} from './rules';
import { type StreamEntry, askQuestion, ensureChunkListener, historyKey, readHistory, useChatStreams } from './stream';

export interface ChatTabProps {
  /** The recording's guid (what the chat commands call `confId`). */
  confId: string;
}

/** The list follows new text unless the user scrolled up more than this. */
const STICK_PX = 40;
/** Participants shown before "Показать всех участников". */
const PARTICIPANTS_SHOWN = 6;

export function ChatTab({ confId }: ChatTabProps) {
  const gate = useAiGate('chat');
  useEffect(() => ensureChunkListener(), []);
  return (
    <div className="mk-chat" data-tab="chat" data-conf={confId}>
      {!gate.termsAccepted ? <TermsGate /> : <ChatBody confId={confId} gate={gate} />}
    </div>
  );
}

type Gate = ReturnType<typeof useAiGate>;

function ChatBody({ confId, gate }: { confId: string; gate: Gate }) {
  const { t } = useTranslation('chat');
  const history = useQuery({ queryKey: historyKey(confId), queryFn: () => readHistory(confId) });
  const speeches = useQuery({ queryKey: ['speeches', confId], queryFn: () => command('conference_speeches', { id: confId }) });
  const speakers = useQuery({ queryKey: ['speakers', confId], queryFn: () => command('conference_speakers', { id: confId }) });
  const entry = useChatStreams((s) => s.entries[confId]) as StreamEntry | undefined;
  const override = useChatStreams((s) => s.overrides[confId]);
  const streaming = entry?.status === 'streaming';
  const locked = !gate.available || override?.featureLocked === true;
  const block = override?.block ?? blockOfHistory(history.data);

  useEffect(() => {
    if (block && block.kind !== 'conference_limit') {
      track('paywall_shown', { feature: 'chat_quota', conference_id: confId, reason: block.kind });
    }
  }, [block?.kind, confId]); // eslint-disable-line react-hooks/exhaustive-deps

  const people = useMemo(
    () => participants(Array.isArray(speeches.data) ? speeches.data : [], Array.isArray(speakers.data) ? speakers.data : []),
    [speeches.data, speakers.data],
  );

  if (history.isPending) {
    return (
      <p className="mk-muted" data-testid="chat-loading">
        <Loader2 size={16} className="mk-spin" />
      </p>
    );
  }
  if (history.isError) {
    return (
      <div className="mk-ai-gate" role="alert" data-testid="chat-failed">
        <p>{errorText(history.error)}</p>
        <button type="button" className="mk-button mk-button-secondary" onClick={() => void history.refetch()}>
          {t('retry')}
        </button>
      </div>
    );
  }
  const data = history.data;
  const usage = (streaming && entry ? lastContextUsage(entry.chunks) : null) ?? data.context_usage;
  return (
    <>
      <ChatHead confId={confId} usage={usage} disabled={streaming} />
      <Conversation history={data} entry={entry && !entry.absorbed ? entry : undefined} people={people} />
      {locked ? (
        <PlanNote feature="chat" />
      ) : block ? (
        <BlockNote block={block} gate={gate} />
      ) : (
        <Composer confId={confId} history={data} streaming={streaming} pending={entry && !entry.absorbed ? entry.question : null} />
      )}
    </>
  );
}

function ChatHead({ confId, usage, disabled }: { confId: string; usage: number; disabled: boolean }) {
  const { t } = useTranslation('chat');
  const [asking, setAsking] = useState(false);
  const [clearing, setClearing] = useState(false);
  const clear = async () => {
    setClearing(true);
    try {
      await command('llm_clear', { confId });
      useChatStreams.getState().drop(confId);
      useChatStreams.getState().setOverride(confId, null);
      await queryClient.refetchQueries({ queryKey: historyKey(confId) });
      setAsking(false);
    } catch (failure) {
      toastError(failure);
    } finally {
      setClearing(false);
    }
  };
  const percent = Math.max(0, Math.min(100, Math.round(usage)));
  return (
    <div className="mk-chat-head">
      <div className="mk-chat-context" title={t('context.label')} data-testid="chat-context" data-usage={percent}>
        <svg width="22" height="22" viewBox="0 0 36 36" aria-hidden>
          <circle cx="18" cy="18" r="15.9" fill="none" stroke="var(--mk-surface-2)" strokeWidth="4" />
          <circle
            cx="18"
            cy="18"
            r="15.9"
            fill="none"
            stroke="var(--mk-accent)"
            strokeWidth="4"
            strokeDasharray={`${percent} 100`}
            transform="rotate(-90 18 18)"
          />
        </svg>
        <span className="mk-muted">
          {t('context.label')} · {percent}%
        </span>
      </div>
      <button type="button" className="mk-link-button" disabled={disabled} onClick={() => setAsking(true)}>
        {t('context.clear')}
      </button>
      <Dialog.Root open={asking} onOpenChange={(open) => !clearing && setAsking(open)}>
        <Dialog.Portal>
          <Dialog.Overlay className="mk-dialog-overlay" />
          <Dialog.Content className="mk-dialog" data-testid="chat-clear-dialog" aria-describedby={undefined}>
            <Dialog.Title className="mk-dialog-title">{t('context.clear_title')}</Dialog.Title>
            <p className="mk-dialog-text">{t('context.clear_text')}</p>
            <div className="mk-dialog-buttons">
              <button type="button" className="mk-button mk-button-secondary" disabled={clearing} onClick={() => setAsking(false)}>
                {t('context.clear_cancel')}
              </button>
              <button type="button" className="mk-button mk-button-danger" disabled={clearing} onClick={() => void clear()}>
                {t('context.clear_confirm')}
              </button>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </div>
  );
}

function CopyButton({ text, label }: { text: string; label: string }) {
  const { t } = useTranslation('chat');
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const timer = setTimeout(() => setDone(false), 1_500);
    return () => clearTimeout(timer);
  }, [done]);
  return (
    <button
      type="button"
      className="mk-chat-copy"
      onClick={() => {
        navigator.clipboard.writeText(text).then(
          () => setDone(true),
          () => {},
        );
      }}
    >
      <Copy size={12} /> {done ? t('copied') : label}
    </button>
  );
}

function Conversation({ history, entry, people }: { history: ChatHistory; entry: StreamEntry | undefined; people: SpeakerLike[] }) {
  const { t } = useTranslation('chat');
  const list = useRef<HTMLDivElement | null>(null);
  const stick = useRef(true);
  const segments = useMemo(() => (entry ? segmentsOf(entry.chunks) : []), [entry]);
  useLayoutEffect(() => {
    const el = list.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  });
  const empty = history.messages.length === 0 && history.short_summary.trim() === '' && !entry;
  return (
    <div
      className="mk-chat-list"
      ref={list}
      data-testid="chat-messages"
      onScroll={(e) => {
        const el = e.currentTarget;
        stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= STICK_PX;
      }}
    >
      {empty && (
        <div className="mk-chat-empty" data-testid="chat-empty">
          <p className="mk-report-state-title">{t('empty.title')}</p>
          <p className="mk-muted">{t('empty.text')}</p>
        </div>
      )}
      {history.short_summary.trim() !== '' && <Summary text={history.short_summary} people={people} />}
      {history.messages.map((m) =>
        isUserRole(m.role) ? (
          <Question key={m.id} text={m.text} />
        ) : (
          <Answer
            key={m.id}
            segments={[
              ...(m.reasoning_text ? [{ kind: 'reasoning', text: m.reasoning_text } as Segment] : []),
              { kind: 'text', text: m.text },
            ]}
          />
        ),
      )}
      {entry && (
        <>
          <Question text={entry.question} />
          <Answer segments={segments} streaming={entry.status === 'streaming'} failure={entry.status === 'failed' ? errorText(entry.error) : null} />
        </>
      )}
    </div>
  );
}

function Bubble({ who, children, className }: { who: string; children: ReactNode; className: string }) {
  return (
    <div className={`mk-chat-message ${className}`}>
      <div className="mk-chat-who">{who}</div>
      {children}
    </div>
  );
}

function Summary({ text, people }: { text: string; people: SpeakerLike[] }) {
  const { t } = useTranslation('chat');
  const [all, setAll] = useState(false);
  const shown = all ? people : people.slice(0, PARTICIPANTS_SHOWN);
  return (
    <Bubble who={`${t('assistant')} · ${t('summary.label')}`} className="mk-chat-answer">
      <div data-testid="chat-summary">
        <Markdown text={text} />
        {people.length > 0 && (
          <div className="mk-chat-people">
            <span className="mk-muted">{t('summary.participants')}:</span> {shown.map((p) => p.name).join(', ')}
            {!all && people.length > PARTICIPANTS_SHOWN && (
              <button type="button" className="mk-link-button" onClick={() => setAll(true)}>
                {t('summary.show_all')}
              </button>
            )}
          </div>
        )}
      </div>
    </Bubble>
  );
}

function Question({ text }: { text: string }) {
  const { t } = useTranslation('chat');
  return (
    <Bubble who={t('you')} className="mk-chat-question">
      <p className="mk-chat-question-text" data-testid="chat-question">
        {text}
      </p>
      <CopyButton text={text} label={t('copy_question')} />
    </Bubble>
  );
}

function Answer({ segments, streaming = false, failure = null }: { segments: Segment[]; streaming?: boolean; failure?: string | null }) {
  const { t } = useTranslation('chat');
  const text = segments
    .filter((s) => s.kind === 'text')
    .map((s) => (s as { text: string }).text)
    .join('');
  return (
    <Bubble who={t('assistant')} className="mk-chat-answer">
      <div data-testid="chat-answer" data-streaming={streaming ? 'true' : 'false'}>
        {segments.map((s, i) => {
          switch (s.kind) {
            case 'reasoning':
              return (
                <details key={i} className="mk-chat-reasoning">
                  <summary>{t('answer.reasoning')}</summary>
                  <p>{s.text}</p>
                </details>
              );
            case 'tool_call':
              return (
                <p key={i} className="mk-chat-tool mk-muted">
                  {t('answer.tool_call', { name: s.name })}
                </p>
              );
            case 'tool_result':
              return (
                <details key={i} className="mk-chat-tool">
                  <summary className="mk-muted">{t('answer.tool_result')}</summary>
                  <pre>{s.content}</pre>
                </details>
              );
            default:
              return <Markdown key={i} text={s.text} />;
          }
        })}
        {streaming && text === '' && (
          <p className="mk-muted">
            <Loader2 size={14} className="mk-spin" /> {t('answer.thinking')}
          </p>
        )}
        {failure !== null && (
          <p className="mk-form-message" role="alert" data-testid="chat-answer-failed">
            {failure}
          </p>
        )}
      </div>
      {!streaming && text !== '' && <CopyButton text={text} label={t('copy')} />}
    </Bubble>
  );
}

function Composer({ confId, history, streaming, pending }: { confId: string; history: ChatHistory; streaming: boolean; pending: string | null }) {
  const { t, i18n } = useTranslation('chat');
  const [text, setText] = useState('');
  const suggestions = openSuggestions(history, pending === null ? [] : [pending]);
  const low = lowQuota(history.chat_quota);
  const ask = (question: string) => {
    const q = question.trim();
    if (q === '' || streaming) return;
    setText('');
    void askQuestion(confId, q);
  };
  return (
    <div className="mk-chat-composer">
      {suggestions.length > 0 && (
        <div className="mk-chat-suggestions">
          {suggestions.map((s) => (
            <button key={s} type="button" className="mk-chip" disabled={streaming} onClick={() => ask(s)}>
              {s}
            </button>
          ))}
        </div>
      )}
      {low && (
        <p className="mk-muted mk-chat-quota" data-testid="chat-low-quota">
          {t('quota.low', { count: low.count, date: dayLongMonth(low.periodEnd, i18n.language) })}
          {low.bot ? ` · ${t('quota.bot')}` : ''}
        </p>
      )}
      <form
        className="mk-chat-input"
        onSubmit={(e) => {
          e.preventDefault();
          ask(text);
        }}
      >
        <textarea
          rows={2}
          value={text}
          disabled={streaming}
          placeholder={t('input.placeholder')}
          aria-label={t('input.placeholder')}
          data-testid="chat-input"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              ask(text);
            }
          }}
        />
        <button type="submit" className="mk-button mk-button-primary" disabled={streaming || text.trim() === ''} aria-label={t('input.send')}>
          {streaming ? <Loader2 size={16} className="mk-spin" /> : <Send size={16} />}
        </button>
      </form>
    </div>
  );
}

function BlockNote({ block, gate }: { block: ChatBlock; gate: Gate }) {
  const { t, i18n } = useTranslation('chat');
  let text: string;
  let action: ReactNode = null;
  const upgrade = (
    <button type="button" className="mk-button mk-button-primary" onClick={() => openBilling('subscription', null)}>
      {t('block.upgrade')}
    </button>
  );
  switch (block.kind) {
    case 'questions_limit': {
      const date = block.periodEnd ? dayLongMonth(block.periodEnd, i18n.language) : null;
      text = block.bot
        ? date
          ? t('block.bot_dated', { date })
          : t('block.bot')
        : date
          ? t('block.questions_dated', { date })
          : t('block.questions');
      if (!block.bot) {
        action = gate.customPlan ? (
          <button type="button" className="mk-button mk-button-primary" onClick={() => openExternal(`mailto:${SUPPORT_EMAIL}`)}>
            {t('block.write_us')}
          </button>
        ) : (
          upgrade
        );
      }
      break;
    }
    case 'conference_limit':
      text = t('block.conference', { count: block.max });
      break;
    case 'no_subscription':
      text = t('block.no_subscription', { org: gate.orgName });
      action = gate.canManage ? (
        <button type="button" className="mk-button mk-button-primary" onClick={() => openBilling('subscription', null)}>
          {t('block.subscribe')}
        </button>
      ) : (
        <p className="mk-muted">{t('block.subscribe_hint')}</p>
      );
      break;
    case 'no_seat':
      text = t('block.no_seat', { org: gate.orgName });
      action = gate.canManage ? (
        <button type="button" className="mk-button mk-button-primary" onClick={() => openBilling('subscription', null)}>
          {t('block.seats')}
        </button>
      ) : (
        <p className="mk-muted">{t('block.seat_hint')}</p>
      );
      break;
  }
  return (
    <div className="mk-ai-gate" data-testid="chat-block" data-block={block.kind}>
      <p>{text}</p>
      {action}
    </div>
  );
}
