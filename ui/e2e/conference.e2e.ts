// Flows of the recording view: a ready recording (transcript, speaker rename, speech edit, export,
// public link), a locked one and a failed one.
import { describe, expect, it } from 'vitest';
import { ONBOARDED, USER, fail, ok, type OpenPage, type Script, pagesPerFile, wait } from './harness';

const openPage = pagesPerFile();

const ID = 'c-1';

const CONFERENCE = {
  id: ID,
  guid: ID,
  user_id: 7,
  topic: 'Планёрка',
  duration: 3725.0,
  create_datetime: '2026-03-01T10:00:00Z',
  processed_datetime: null,
  is_processed: true,
  share_mode: '',
  language: 'ru',
  speakers_count: 2,
  reports: { report_status: '', reports: [], should_poll: false, retry_after_ms: null },
  policy: { share: true },
  has_public_link: false,
  public_link: null,
  access_until: null,
  is_access_locked: false,
  access_channel: null,
};

const SPEECHES = [
  {
    id: 1,
    speaker_id: 1,
    timestamp: 0.0,
    uuid: 's-1',
    text: [
      [0.2, 0.6, 0.9, 'добрый'],
      [0.6, 1.0, 0.8, 'день'],
      [1.0, 1.7, 0.7, 'коллеги'],
    ],
  },
  { id: 2, speaker_id: 2, timestamp: 65.0, uuid: 's-2', text: [[65.0, 65.5, 0.9, 'Привет']] },
];

const SPEAKERS = [
  { id: 1, name: 'Иван Петров', icon: null },
  { id: 2, name: '', icon: null },
];

function readyScript(extra: Script = {}): Script {
  return {
    auth_current_user: [ok(USER)],
    conference_get: [ok(CONFERENCE)],
    conference_speeches: [ok(SPEECHES)],
    conference_speakers: [ok(SPEAKERS)],
    reports_list: [ok({ report_status: '', reports: [], should_poll: false, retry_after_ms: null })],
    conference_audio_url: [ok('https://media.example.com/a.mp3')],
    conference_local_recording: [ok(null)],
    ...extra,
  };
}

/** Opens the recording the way a ready notification does. */
async function openRecording(p: OpenPage, kind: 'ready' | 'failed' = 'ready', reason: string | null = null): Promise<void> {
  await p.page.getByTestId('profile-menu').waitFor();
  await p.emit('record-notification', { kind, title: 'Планёрка', conference_id: ID, draft_id: null, reason_code: reason, os_shown: false });
  await p.page.getByRole('button', { name: 'Открыть' }).click();
  await p.page.locator('[data-view="conference"]').waitFor();
}

const args = async (p: OpenPage, cmd: string) => (await p.calls(cmd)).map((c) => c.args);

describe('a ready recording', () => {
  it('paints the transcript, renames a speaker, edits a speech, exports DOCX after the edit and turns on a public link', async () => {
    const p = await openPage({
      storage: ONBOARDED,
      script: readyScript({
        transcript_rename_speaker: [ok(null)],
        transcript_update_speech_text: [wait],
        'plugin:dialog|save': [ok('/home/olga/Планёрка.docx')],
        conference_export_docx: [ok(null)],
        conference_public_link_enable: [ok({ token: 't', url: 'https://mirekoda.ru/s/t', created_at: '2026-03-02T09:00:00Z' })],
      }),
    });
    await openRecording(p);
    // Without the AI terms the panel opens by itself.
    const ready = p.page.getByTestId('transcript-ready');
    await ready.waitFor();
    await expect.poll(() => p.page.getByTestId('speech').count()).toBe(2);
    await p.page.getByTestId('conference-title').getByText('Планёрка').waitFor();
    await p.page.getByTestId('conference-duration').getByText('1:02:05').waitFor();
    const first = p.page.locator('[data-speech="s-1"]');
    await first.getByText('Иван П.').waitFor();
    await first.getByText('00:00').waitFor();
    await p.page.locator('[data-speech="s-2"]').getByText('Спикер 2').waitFor();
    await p.page.getByTestId('player-controls').waitFor();
    await p.screenshot('conference-ready');

    // Rename: double click, a name over 64 characters, Enter.
    await p.answer('conference_speakers', ok([{ id: 1, name: 'Ольга Смирнова', icon: null }, SPEAKERS[1]]));
    await p.page.locator('[data-speaker="1"] .mk-cv-speaker-name').dblclick();
    const long = `Ольга Смирнова${'а'.repeat(60)}`;
    await p.page.locator('[data-speaker="1"] input').fill(`  ${long} `);
    await p.page.locator('[data-speaker="1"] input').press('Enter');
    await expect.poll(() => args(p, 'transcript_rename_speaker')).toEqual([{ id: ID, speakerId: 1, name: Array.from(long).slice(0, 64).join('') }]);
    await first.getByText('Ольга С.').waitFor();

    // Edit: the same three words plus a fourth; the save waits until the test lets it through.
    await first.getByTestId('speech-menu').click();
    await p.page.getByRole('menuitem', { name: 'Редактировать' }).click();
    await p.page.getByTestId('speech-editor').fill('добрый день коллеги всем');
    await p.page.getByTestId('speech-editor').press('Enter');
    await first.getByText('добрый день коллеги всем').waitFor();
    await expect.poll(() => p.waiting('transcript_update_speech_text')).toBe(1);
    expect(await args(p, 'transcript_update_speech_text')).toEqual([
      {
        id: ID,
        speechUuid: 's-1',
        text: [
          [0.2, 0.6, 0.9, 'добрый'],
          [0.6, 1.0, 0.8, 'день'],
          [1.0, 1.7, 0.7, 'коллеги'],
          [1.7, 1.7, 0, 'всем'],
        ],
      },
    ]);

    // Export while the edit is still being saved: the file is asked for only after it.
    await p.page.getByTestId('transcript-toggle').click();
    await p.page.getByTestId('export-menu').click();
    await p.page.getByRole('menuitem', { name: 'Транскрипт DOCX' }).click();
    await expect.poll(async () => (await p.calls('plugin:dialog|save')).length).toBe(1);
    expect((await p.calls('plugin:dialog|save'))[0].args).toEqual({
      options: { defaultPath: 'Планёрка.docx', filters: [{ name: 'Word Document', extensions: ['docx'] }] },
    });
    await p.page.waitForTimeout(300);
    expect(await p.calls('conference_export_docx')).toEqual([]);
    await p.release('transcript_update_speech_text', { ok: null });
    await expect.poll(() => args(p, 'conference_export_docx')).toEqual([{ id: ID, savePath: '/home/olga/Планёрка.docx' }]);
    await p.page.getByText('DOCX экспортирован').waitFor();

    // Sharing: the switch asks for a link, which then shows.
    await p.page.getByTestId('share-button').click();
    await p.page.getByText('Любой, у кого есть ссылка. Только чтение.').waitFor();
    const link = { token: 't', url: 'https://mirekoda.ru/s/t', created_at: '2026-03-02T09:00:00Z' };
    await p.answer('conference_get', ok({ ...CONFERENCE, has_public_link: true, public_link: link }));
    await p.page.getByTestId('share-switch').click();
    await expect.poll(() => args(p, 'conference_public_link_enable')).toEqual([{ id: ID, regenerate: false }]);
    await expect.poll(() => p.page.getByTestId('share-url').inputValue()).toBe('https://mirekoda.ru/s/t');
    await p.page.getByText('Создана 2 марта 2026', { exact: false }).waitFor();
    await p.page.getByRole('button', { name: 'Перевыпустить' }).waitFor();
    await p.screenshot('conference-share');
  });

  it('searches with Ctrl+F, adds a speech, and a busy speaker cannot be deleted', async () => {
    const p = await openPage({
      storage: ONBOARDED,
      script: readyScript({
        transcript_delete_speaker: [fail('Api', 'api.http_error', { status: '409', body: '{"detail":[{"key":"speaker_is_busy"}]}' })],
        transcript_add_speech: [ok({ id: 3, speaker_id: 1, timestamp: 0, uuid: 's-3', text: [] })],
      }),
    });
    await openRecording(p);
    await p.page.getByTestId('transcript-ready').waitFor();
    await p.page.keyboard.press('Control+f');
    await p.page.getByTestId('transcript-search').fill('ПРИВ');
    await expect.poll(() => p.page.getByTestId('speech').count()).toBe(1);
    await p.page.getByTestId('transcript-search').fill('нет такого');
    await p.page.getByText('Ничего не найдено').waitFor();
    await p.page.getByTestId('transcript-search').fill('');
    await p.page.getByTestId('transcript-search').press('Escape');
    await expect.poll(() => p.page.getByTestId('transcript-search').count()).toBe(0);

    // Escape drops an edit: nothing is sent, also not by the save on leaving the field.
    await p.page.locator('[data-speech="s-2"] .mk-cv-words').dblclick();
    await p.page.getByTestId('speech-editor').fill('Пока');
    await p.page.getByTestId('speech-editor').press('Escape');
    await p.page.locator('[data-speech="s-2"]').getByText('Привет').waitFor();
    await p.page.waitForTimeout(600);
    expect(await p.calls('transcript_update_speech_text')).toEqual([]);

    // A speech added after the first one, by its speaker.
    await p.page.getByTestId('add-speech').nth(1).click();
    await p.page.getByPlaceholder('Введите текст реплики...').fill(' Новая  реплика ');
    await p.page.getByPlaceholder('Введите текст реплики...').press('Enter');
    await expect.poll(() => args(p, 'transcript_add_speech')).toEqual([
      { id: ID, speakerId: 1, prevSpeechUuid: 's-1', text: [[0, 0, 0, 'Новая'], [0, 0, 0, 'реплика']] },
    ]);

    await p.page.getByRole('button', { name: 'Удалить Иван Петров' }).click();
    await p.page.getByText('Удалить спикера Иван Петров?').waitFor();
    await p.page.getByRole('button', { name: 'Удалить', exact: true }).click();
    await p.page.getByText('Невозможно удалить спикера, пока к нему привязаны реплики.', { exact: false }).waitFor();
    expect(await args(p, 'transcript_delete_speaker')).toEqual([{ id: ID, speakerId: 1 }]);
  });

  it('a change refused for expired access turns the view into the access page', async () => {
    const p = await openPage({
      storage: ONBOARDED,
      script: readyScript({
        transcript_delete_speech: [fail('Api', 'conferences.access_expired', { until: '2026-02-01T00:00:00Z', days: '' })],
      }),
    });
    await openRecording(p);
    await p.page.getByTestId('transcript-ready').waitFor();
    await p.page.locator('[data-speech="s-2"]').getByTestId('speech-menu').click();
    await p.page.getByRole('menuitem', { name: 'Удалить реплику' }).click();
    await p.page.getByText('Удалить реплику?').waitFor();
    await p.page.getByRole('button', { name: 'Удалить', exact: true }).click();
    await p.page.getByTestId('conference-locked').waitFor();
    await p.page.getByText(/Доступ закрылся 1 февраля 2026.* по сроку тарифа/).waitFor();
  });
});

describe('version history', () => {
  it('restores a version after asking and rereads the transcript', async () => {
    const p = await openPage({
      storage: ONBOARDED,
      script: readyScript({
        snapshot_list: [
          ok({
            items: [
              { guid: 'v-2', created_at: '2026-03-02T09:30:00Z', trigger_type: 'manual', user_id: 7, user: { email: 'olga@example.com' } },
              { guid: 'v-1', created_at: '2026-03-02T09:00:00Z', trigger_type: 'auto', user_id: null, user: null },
            ],
            total: 2,
          }),
        ],
        snapshot_restore: [ok({ guid: 'v-3', created_at: '2026-03-02T10:00:00Z', trigger_type: 'before_restore' })],
      }),
    });
    await openRecording(p);
    await p.page.getByTestId('transcript-ready').waitFor();
    await p.page.getByTestId('history-button').click();
    await p.page.getByText('История версий').waitFor();
    await p.page.getByText('Автосохранение каждые 3 мин').waitFor();
    const system = p.page.locator('[data-snapshot="v-1"]');
    await system.getByText('Система').waitFor();
    await system.getByText(/Авто/).waitFor();
    await p.page.locator('[data-snapshot="v-2"]').getByText(/Ручная/).waitFor();
    const readsBefore = (await p.calls('conference_speeches')).length;
    await system.getByRole('button', { name: 'Восстановить' }).click();
    await p.page.getByText('Восстановить версию?').waitFor();
    await p.page.getByText(/Текущий транскрипт будет заменён на версию от 2 марта 2026/).waitFor();
    await p.page.getByRole('button', { name: 'Восстановить' }).last().click();
    await expect.poll(() => args(p, 'snapshot_restore')).toEqual([{ confId: ID, snapshotGuid: 'v-1' }]);
    await p.page.getByText('Транскрипт восстановлен из сохранённой версии').waitFor();
    await expect.poll(async () => (await p.calls('conference_speeches')).length).toBeGreaterThan(readsBefore);
  });
});

describe('a locked recording', () => {
  it('shows the access page with the plan, the days and the date from the error', async () => {
    const p = await openPage({
      storage: ONBOARDED,
      script: {
        auth_current_user: [ok(USER)],
        conference_get: [fail('Api', 'conferences.access_expired', { until: '2026-02-01T00:00:00Z', days: '30' })],
        subscription_get: [ok({ subscription: { plan_code: 'start', plan: { name: 'Старт' } } })],
      },
    });
    await openRecording(p);
    await p.page.getByTestId('conference-locked').waitFor();
    await p.page.getByText('Доступ к записи закрыт').waitFor();
    await p.page.getByText(/Тариф Старт хранит записи 30 дней, доступ закрылся 1 февраля 2026/).waitFor();
    await p.page.getByRole('button', { name: 'Улучшить тариф' }).waitFor();
    // The read is not repeated for an expired access.
    expect((await p.calls('conference_get')).length).toBe(1);
    await p.screenshot('conference-locked');
    await p.page.getByRole('button', { name: 'К списку' }).click();
    await p.page.locator('[data-view="list"]').waitFor();
  });
});

describe('a failed recording', () => {
  it('without speech and without duration shows the plain hint, the code, and deletes after asking', async () => {
    const p = await openPage({
      storage: ONBOARDED,
      script: {
        auth_current_user: [ok(USER)],
        conference_get: [ok({ ...CONFERENCE, topic: 'Звонок.m4a', duration: 0, is_processed: false })],
        conference_delete: [ok(null)],
      },
    });
    await openRecording(p, 'failed', '010');
    await p.page.getByTestId('conference-failed').waitFor();
    await p.page.getByText('В записи не нашлось речи').waitFor();
    await p.page.getByText('В записи никто не говорит.', { exact: false }).waitFor();
    await p.page.getByText('Код 010').waitFor();
    await p.page.getByText('Не обработана', { exact: true }).waitFor();
    await p.page.getByTestId('conference-title').getByText('Звонок', { exact: true }).waitFor();
    await p.page.getByRole('button', { name: 'Записать заново' }).waitFor();
    await p.screenshot('conference-failed');
    await p.page.getByRole('button', { name: 'Удалить запись' }).click();
    await p.page.getByText('Удалить запись безвозвратно?').waitFor();
    await p.page.getByRole('button', { name: 'Да, удалить' }).click();
    await expect.poll(() => args(p, 'conference_delete')).toEqual([{ id: ID }]);
    await p.page.locator('[data-view="list"]').waitFor();
  });
});
