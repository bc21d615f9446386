// The release notes: the versions' notes, 20 at a time, the running version marked.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Markdown } from '../../shared/Markdown';
import { command } from '../../shared/command';
import { errorText } from '../../shared/i18n';
import { appVersion } from '../../shared/plugins';
import { RELEASE_NOTES_PAGE, hasMoreNotes, longDate, releaseNotesLocale } from './rules';

interface ReleaseNote {
  version: string;
  pub_date: string;
  notes: string;
}

export function ReleaseNotesView() {
  const { t, i18n } = useTranslation('releaseNotes');
  const locale = releaseNotesLocale(i18n.language);
  const [notes, setNotes] = useState<ReleaseNote[]>([]);
  const [more, setMore] = useState(false);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [current, setCurrent] = useState<string | null>(null);
  // Answers of an older language or of a view that is gone are dropped.
  const generation = useRef(0);

  const load = useCallback(
    async (skip: number, replace: boolean) => {
      const mine = generation.current;
      setLoading(true);
      setError(null);
      try {
        const page = await (command('release_notes_list', { locale, skip, limit: RELEASE_NOTES_PAGE }) as Promise<ReleaseNote[]>);
        if (mine !== generation.current) return;
        const list = Array.isArray(page) ? page : [];
        setNotes((before) => (replace ? list : [...before, ...list]));
        setMore(hasMoreNotes(list.length));
      } catch (failure) {
        if (mine === generation.current) setError(errorText(failure));
      } finally {
        if (mine === generation.current) setLoading(false);
      }
    },
    [locale],
  );

  useEffect(() => {
    generation.current += 1;
    setNotes([]);
    setMore(false);
    void load(0, true);
    return () => {
      generation.current += 1;
    };
  }, [load]);
  // The main area keeps its scroll between views: start at the top.
  const top = useRef<HTMLElement | null>(null);
  useEffect(() => {
    top.current?.closest('.mk-main')?.scrollTo?.(0, 0);
  }, []);
  useEffect(() => {
    appVersion()
      .then(setCurrent)
      .catch(() => {});
  }, []);

  return (
    <section ref={top} className="mk-view mk-release-notes" data-view="release-notes">
      <h1 className="mk-view-title">{t('title')}</h1>
      <ol className="mk-notes">
        {notes.map((n) => (
          <li key={n.version} className="mk-note" data-testid="release-note" data-version={n.version}>
            <div className="mk-note-head">
              <span className="mk-note-version">{n.version}</span>
              {n.version === current && <span className="mk-note-current">{t('current')}</span>}
              <span className="mk-muted">{longDate(n.pub_date, i18n.language)}</span>
            </div>
            <Markdown text={n.notes} />
          </li>
        ))}
      </ol>
      {error !== null && (
        <div className="mk-list-state" data-testid="notes-error">
          <p role="alert">{error}</p>
          <button type="button" className="mk-button mk-button-secondary" onClick={() => void load(notes.length, false)}>
            {t('retry')}
          </button>
        </div>
      )}
      {error === null && !loading && notes.length === 0 && <p className="mk-muted mk-list-state">{t('empty')}</p>}
      {error === null && !loading && more && (
        <button type="button" className="mk-button mk-button-secondary" onClick={() => void load(notes.length, false)}>
          {t('more')}
        </button>
      )}
    </section>
  );
}
