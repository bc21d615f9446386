// The local drafts: the list with its states, filters and actions, and the draft view.
import { describe, expect, it } from 'vitest';
import { MIB, T0, args, draft, fail, ok, openLocal, row, rowIds } from './draftPages';

const EVERY_STATE = [
  draft('r1', { topic: 'Планёрка', created_at: T0 + 60 }),
  draft('u1', { topic: 'Интервью', status: 'uploading', created_at: T0 + 50 }),
  draft('p1', { topic: 'Лекция', status: 'processing', created_at: T0 + 40 }),
  draft('c1', { topic: 'Созвон', status: 'completed', conference_id: 'conf-1', target_org_guid: 'p', created_at: T0 + 30, size_bytes: 20 * MIB }),
  draft('f1', { topic: 'Вебинар', status: 'failed', error_code: 'upload_stalled', created_at: T0 + 20 }),
  draft('f2', { topic: 'Заметка', status: 'failed', error_code: 'recording_missing', created_at: T0 + 10, size_bytes: 0 }),
  draft('s1', { topic: 'Восстановленная', integrity: 'suspect', created_at: T0 }),
];

describe('local drafts list', () => {
  it('shows every state newest first, filters with counts, the disk used and upload progress', async () => {
    const p = await openLocal({ drafts_check_stale: [ok(EVERY_STATE)], drafts_list: [ok(EVERY_STATE)] });
    await p.page.getByText('Всё, что записано этим рекордером.', { exact: false }).waitFor();
    await expect.poll(() => rowIds(p)).toEqual(['r1', 'u1', 'p1', 'c1', 'f1', 'f2', 's1']);
    const states: Record<string, string> = {
      r1: 'не отправлена',
      u1: 'загрузка 0%',
      p1: 'отправлена, обрабатывается',
      c1: 'обработанаЛичное',
      f1: 'Загрузка зависла',
      f2: 'Файл записи не найден',
      s1: 'целостность под вопросом',
    };
    for (const [id, text] of Object.entries(states)) {
      expect(await row(p, id).locator('.mk-draft-state').textContent()).toBe(text);
    }
    // Actions follow the state: none while uploading or processing.
    expect(await row(p, 'r1').getByRole('button').allTextContents()).toEqual(['Планёрка', 'Обработать', 'Скачать аудио', 'Удалить с устройства']);
    expect(await row(p, 'u1').getByRole('button').allTextContents()).toEqual(['Интервью']);
    expect(await row(p, 'p1').getByRole('button').allTextContents()).toEqual(['Лекция']);
    expect(await row(p, 'f1').getByRole('button').allTextContents()).toEqual(['Вебинар', 'Повторить', 'Скачать аудио', 'Удалить с устройства']);
    expect(await row(p, 'f2').getByRole('button').allTextContents()).toEqual(['Заметка', 'Удалить с устройства']);
    // 1100 px window minus the sidebar: the list is narrower than 800, so only the date shows.
    const columns = () => row(p, 'r1').locator('[data-col]').evaluateAll((c) => c.map((e) => (e as HTMLElement).dataset.col));
    expect(await columns()).toEqual(['date']);
    await p.page.setViewportSize({ width: 1400, height: 720 });
    await expect.poll(columns).toEqual(['size', 'duration', 'date']);
    expect(await row(p, 'c1').locator('[data-col="size"]').textContent()).toBe('20 МБ');
    expect(await row(p, 'f2').locator('[data-col="size"]').textContent()).toBe('—');
    expect(await row(p, 'r1').locator('[data-col="date"]').textContent()).toBe('01.03.2026 10:01');

    const filters = await p.page.locator('[data-filter]').allTextContents();
    expect(filters).toEqual(['Все 7', 'Не отправлены 2', 'Загружаются 1', 'Ошибки 2']);
    expect(await p.page.getByTestId('draft-disk').textContent()).toBe('Занято на диске: 70 МБОчистить отправленные · 20 МБ');
    await p.page.locator('[data-filter="failed"]').click();
    await expect.poll(() => rowIds(p)).toEqual(['f1', 'f2']);
    await p.page.locator('[data-filter="uploading"]').click();
    await expect.poll(() => rowIds(p)).toEqual(['u1']);

    await p.emit('upload-progress', { draft_id: 'u1', chunks_uploaded: 3, total_chunks: 4 });
    await row(p, 'u1').getByText('загрузка 75%').waitFor();
    await p.page.locator('[data-filter="all"]').click();
    await expect.poll(() => rowIds(p)).toHaveLength(7);
    await p.screenshot('drafts-list');
    // Progress of a draft the copy does not know yet rereads the list.
    const before = (await p.calls('drafts_list')).length;
    await p.emit('upload-progress', { draft_id: 'new', chunks_uploaded: 1, total_chunks: 9 });
    await expect.poll(async () => (await p.calls('drafts_list')).length).toBe(before + 1);
    await p.emit('drafts-changed');
    await expect.poll(async () => (await p.calls('drafts_list')).length).toBe(before + 2);
  });

  it('reads the plain list when the stale check fails; an empty list offers to record', async () => {
    const p = await openLocal({ drafts_check_stale: [fail('Internal', 'generic')], drafts_list: [ok([])] });
    await p.page.getByText('Записей на этом устройстве пока нет').waitFor();
    expect(await p.calls('drafts_list')).not.toHaveLength(0);
    expect(await p.page.getByTestId('draft-disk').textContent()).toBe('Занято на диске: —');
    await p.page.getByRole('button', { name: 'Начать запись' }).click();
    await p.page.locator('[data-view="recording"]').waitFor();
  });

  it('retries, exports, deletes, sends into a folder and clears the sent files', async () => {
    const drafts = [
      draft('r1', { topic: 'Планёрка/итоги', created_at: T0 + 60 }),
      draft('f1', { topic: 'Вебинар', status: 'failed', error_code: 'network', created_at: T0 + 20 }),
      draft('c1', { topic: 'Созвон', status: 'completed', conference_id: 'conf-1', created_at: T0 + 10 }),
      draft('c2', { topic: 'Разбор', status: 'completed', conference_id: 'conf-2', created_at: T0 }),
    ];
    const p = await openLocal({
      drafts_check_stale: [ok(drafts)],
      drafts_list: [ok(drafts)],
      // The dialog answers with the filter's extension added, as the real one does.
      'plugin:dialog|save': [ok('/home/olga/копия.mp3')],
      folders_list: [ok([{ guid: 'fold-1', name: 'Проекты' }])],
    });
    await row(p, 'f1').getByRole('button', { name: 'Повторить' }).click();
    await expect.poll(() => args(p, 'drafts_retry_upload')).toEqual([{ id: 'f1', targetOrgGuid: null, targetFolderGuid: null }]);

    await row(p, 'r1').getByRole('button', { name: 'Скачать аудио' }).click();
    await p.page.getByText('Копия сохранена').waitFor();
    expect(await args(p, 'plugin:dialog|save')).toEqual([
      { options: { defaultPath: 'Планёрка_итоги.mp3', filters: [{ name: 'MP3', extensions: ['mp3'] }] } },
    ]);
    expect(await args(p, 'drafts_export_copy')).toEqual([{ id: 'r1', destPath: '/home/olga/копия.mp3' }]);

    await row(p, 'c1').getByRole('button', { name: 'Удалить с устройства' }).click();
    const dialog = p.page.getByTestId('draft-delete-dialog');
    await dialog.getByText('Файл «Созвон» будет удалён с диска. Сама расшифровка останется в воркспейсе.').waitFor();
    await dialog.getByRole('button', { name: 'Удалить' }).click();
    await expect.poll(() => args(p, 'drafts_force_delete')).toEqual([{ id: 'c1' }]);
    await expect.poll(() => rowIds(p)).toEqual(['r1', 'f1', 'c2']);

    // A failed delete keeps the row and says why.
    await p.answer('drafts_force_delete', fail('Api', 'recording.draft_in_flight'));
    await row(p, 'f1').getByRole('button', { name: 'Удалить с устройства' }).click();
    await p.page.getByTestId('draft-delete-dialog').getByText('Файл «Вебинар» будет удалён с диска безвозвратно.').waitFor();
    await p.page.getByTestId('draft-delete-dialog').getByRole('button', { name: 'Удалить' }).click();
    await expect.poll(() => args(p, 'drafts_force_delete')).toHaveLength(2);
    expect(await rowIds(p)).toEqual(['r1', 'f1', 'c2']);
    await p.answer('drafts_force_delete', ok(null));

    await p.page.getByRole('button', { name: 'Очистить отправленные · 10 МБ' }).click();
    const clear = p.page.getByTestId('clear-sent-dialog');
    await clear
      .getByText('Локальные файлы 1 отправленных записей будут удалены с диска — освободится 10 МБ. Сами записи останутся на сервере.')
      .waitFor();
    await clear.getByRole('button', { name: 'Удалить' }).click();
    await expect.poll(() => args(p, 'drafts_force_delete')).toEqual([{ id: 'c1' }, { id: 'f1' }, { id: 'c2' }]);
    await expect.poll(() => rowIds(p)).toEqual(['r1', 'f1']);

    await row(p, 'r1').getByRole('button', { name: 'Обработать' }).click();
    const picker = p.page.getByTestId('folder-picker');
    await picker.getByRole('button', { name: 'Проекты' }).click();
    await expect.poll(() => args(p, 'drafts_retry_upload')).toContainEqual({ id: 'r1', targetOrgGuid: 'p', targetFolderGuid: 'fold-1' });
    await p.page.locator('[data-view="list"]:not([data-scope="local"])').waitFor();
  });

  it('a draft short of minutes shows the shortfall instead of retrying', async () => {
    const drafts = [draft('m1', { status: 'failed', error_code: 'minutes_not_enough', duration_ms: 600_500, target_org_guid: 'p' })];
    const p = await openLocal({
      drafts_check_stale: [ok(drafts)],
      drafts_list: [ok(drafts)],
      organizations_list: [ok([{ guid: 'p', name: 'Личное', type: 'personal', owner: { id: 7 }, balance_seconds: 60 }])],
    });
    await row(p, 'm1').getByText('Недостаточно минут').waitFor();
    await row(p, 'm1').getByRole('button', { name: 'Повторить' }).click();
    await row(p, 'm1').getByText('Не хватает примерно 10 мин').waitFor();
    expect(await args(p, 'drafts_retry_upload')).toEqual([]);
    await row(p, 'm1').getByRole('button', { name: 'Пополнить минуты' }).click();
    await p.page.locator('[data-view="billing"]').waitFor();
  });
});

describe('draft view', () => {
  it('sends a recorded draft with its topic and goes back to the list', async () => {
    const drafts = [draft('r1', { recording_session_id: null })];
    const p = await openLocal({ drafts_check_stale: [ok(drafts)], drafts_list: [ok(drafts)] });
    await row(p, 'r1').getByRole('button', { name: 'r1.mp3' }).click();
    await p.page.locator('[data-view="draft"][data-draft="r1"]').waitFor();
    await p.page.getByRole('heading', { name: 'Запись' }).waitFor();
    expect(await p.page.getByTestId('draft-recorded-at').textContent()).toBe('Записано: 1 марта 2026 г. в 10:00');
    expect(await p.page.getByTestId('draft-summary').textContent()).toBe('10 мин 00 сек · 10.0 МБ');
    await p.page.getByTestId('session-notice').waitFor();
    expect(await p.page.getByRole('textbox').inputValue()).toBe('Mirekoda_2026-03-01_10-00');
    await p.page.getByRole('textbox').fill('Итоги недели');
    await p.page.getByRole('button', { name: 'Отправить на обработку' }).click();
    await p.page.locator('[data-scope="local"]').waitFor();
    expect(await args(p, 'drafts_submit')).toEqual([
      { id: 'r1', saveOpts: { topic: 'Итоги недели', language: 'auto', speakers_count: -1, denoiser: 0 } },
    ]);
  });

  it('leaves when the draft starts uploading, and shows a failed read', async () => {
    const drafts = [draft('r1')];
    const p = await openLocal({ drafts_check_stale: [ok(drafts)], drafts_list: [ok(drafts)] });
    await row(p, 'r1').getByRole('button', { name: 'r1.mp3' }).click();
    await p.page.locator('[data-view="draft"][data-draft="r1"]').waitFor();
    expect(await p.page.getByTestId('session-notice').count()).toBe(0);
    await p.answer('drafts_list', ok([draft('r1', { status: 'uploading' })]));
    await p.emit('drafts-changed');
    await p.page.locator('[data-scope="local"]').waitFor();

    await p.answer('drafts_list', ok(drafts));
    await p.emit('drafts-changed');
    await row(p, 'r1').getByText('не отправлена').waitFor();
    await p.answer('drafts_list', fail('Internal', 'generic'));
    await row(p, 'r1').getByRole('button', { name: 'r1.mp3' }).click();
    await p.page.locator('[data-view="draft"]').getByRole('alert').getByText('Ошибка').waitFor();
    await p.page.getByText('Произошла ошибка. Попробуйте позже').waitFor();
  });
});
