// The media import view: files from the dialog and from a drop, their way through the pre-check,
// the extraction and the uploads, the estimate, the summary and the order.
import { describe, expect, it } from 'vitest';
import { wait } from './harness';
import { MIB, args, fail, ok, openLocal, type OpenPage } from './draftPages';

const GB = 2 * 1024 ** 3;
const ORGS = [{ guid: 'p', name: 'Личное', type: 'personal', owner: { id: 7 }, balance_seconds: 3600, spend_minutes_mode: 'common_bank' }];

const checked = (path: string, over: Record<string, unknown> = {}) => ({
  path,
  status: 'ok',
  size_bytes: 10 * MIB,
  duration_seconds: 600,
  has_video: false,
  probe_fail_reason: null,
  probe_exit_code: null,
  ...over,
});

async function openUpload(script: Record<string, ReturnType<typeof ok>[]> = {}, options = {}): Promise<OpenPage> {
  const p = await openLocal({ organizations_list: [ok(ORGS)], ...script }, options);
  await p.page.locator('[data-scope="local"]').getByRole('button', { name: 'Загрузить файл' }).click();
  await p.page.locator('[data-view="upload"]').waitFor();
  return p;
}

const rows = (p: OpenPage) => p.page.getByTestId('import-row');
const rowOf = (p: OpenPage, name: string) => rows(p).filter({ hasText: name });
const stateOf = (p: OpenPage, name: string) => rowOf(p, name).getByTestId('import-state').textContent();
const idOf = async (p: OpenPage, name: string) => (await rowOf(p, name).getAttribute('data-file'))!;

describe('media import', () => {
  it('takes files from the dialog through the pre-check, extraction, uploads and estimate to the order', async () => {
    const p = await openUpload({
      'plugin:dialog|open': [ok(['/home/u/talk.mp3', '/home/u/film.mp4', '/home/u/bad.mp3'])],
      order_pre_check: [wait],
      order_prepare_audio: [wait],
      order_upload_file: [wait],
      order_estimate_duration: [wait],
      order_submit: [ok('ORD-1')],
    });
    await p.page.getByText('MP3, WAV, M4A, MP4, OGG, FLAC и др. · до 10 файлов · до 1.5 ГБ каждый').waitFor();
    const zone = p.page.getByTestId('import-zone');
    expect(await zone.textContent()).toBe('Перетащите файлы сюдаили нажмите для выбора');
    await zone.click();
    await expect.poll(() => rows(p).count()).toBe(3);
    const [dialog] = await args(p, 'plugin:dialog|open');
    expect(dialog).toEqual({
      options: {
        multiple: true,
        filters: [
          {
            name: 'Audio/Video',
            extensions: ['mp3', 'm4a', 'm4v', 'ogg', 'wav', 'flac', 'wma', 'mp4', 'mov', 'mkv', 'flv', 'avi', 'wmv', 'aac', 'webm', 'opus'],
          },
        ],
      },
    });
    expect(await stateOf(p, 'talk.mp3')).toBe('проверяем…');
    expect(await zone.textContent()).toBe('Перетащите файлы сюдаили нажмите для выбора · осталось 7 мест');

    await p.release('order_pre_check', {
      ok: [
        checked('/home/u/talk.mp3'),
        checked('/home/u/film.mp4', { has_video: true, size_bytes: GB, duration_seconds: 1200 }),
        checked('/home/u/bad.mp3', { status: 'rejected_probe', probe_fail_reason: 'exit', probe_exit_code: 1 }),
      ],
    });
    await expect.poll(() => stateOf(p, 'film.mp4')).toBe('готовим аудио…');
    await expect.poll(() => stateOf(p, 'talk.mp3')).toBe('0%');
    expect(await stateOf(p, 'bad.mp3')).toBe('не распознан');
    expect(await args(p, 'order_prepare_audio')).toEqual([{ path: '/home/u/film.mp4' }]);

    const talk = await idOf(p, 'talk.mp3');
    await p.emit('order_upload_progress', { id: talk, chunks_uploaded: 3, total_chunks: 4 });
    await expect.poll(() => stateOf(p, 'talk.mp3')).toBe('75%');
    expect(await p.page.getByTestId('import-summary').textContent()).toBe('0/3 файлов загружено идёт загрузка…');

    await p.release('order_prepare_audio', {
      ok: { action: 'extracted', new_path: '/data/upload_extract/b1/film.m4a', new_size_bytes: 100 * MIB, reason: null },
    });
    await expect.poll(() => stateOf(p, 'film.m4a')).toBe('0%');
    expect(await rowOf(p, 'film.m4a').locator('[data-col="size"]').textContent()).toBe('2.0 ГБ (100 МБ)');
    const uploads = await args(p, 'order_upload_file');
    expect(uploads.map((a) => (a as Record<string, unknown>).path)).toEqual(['/home/u/talk.mp3', '/data/upload_extract/b1/film.m4a']);
    await p.screenshot('import-uploading');

    await p.release('order_upload_file', { ok: null });
    await p.release('order_upload_file', { ok: null });
    await expect.poll(() => p.waiting('order_estimate_duration')).toBe(1);
    expect(await p.page.getByTestId('import-summary').textContent()).toBe('2/3 файлов загружено оцениваем длительность…');
    expect(await stateOf(p, 'talk.mp3')).toBe('✓');
    const [{ identifiers }] = (await args(p, 'order_estimate_duration')) as Array<{ identifiers: string[] }>;
    expect(identifiers).toEqual([...identifiers].sort());
    await p.release('order_estimate_duration', {
      ok: { items: identifiers.map((identifier) => ({ identifier, status: 'ok', duration_seconds: 900 })) },
    });
    await expect.poll(() => stateOf(p, 'talk.mp3')).toBe('~15 мин 00 сек');

    // The charge: 30 minutes from a balance of 60.
    const lines = await p.page.getByTestId('import-charge').locator('[data-line]').allTextContents();
    expect(lines).toEqual(['Будет списано30 мин 00 сек', 'На балансе60 мин 00 сек', 'Останется30 мин 00 сек']);

    // A removed file leaves the queue; the rest is as it was.
    await rowOf(p, 'bad.mp3').getByRole('button', { name: 'Убрать файл' }).click();
    await expect.poll(() => rows(p).count()).toBe(2);
    expect(await p.page.getByTestId('import-count').textContent()).toBe('2/2 файлов загружено');
    await p.screenshot('import-summary');

    await p.page.getByRole('button', { name: 'Начать обработку · 30 мин 00 сек' }).click();
    await p.page.getByText('Отправлено на обработку').waitFor();
    await p.page.getByText('Записи появятся в разделе «Все записи» — обычно это занимает 2–3 минуты на файл').waitFor();
    await p.page.locator('[data-view="list"]').waitFor();
    const uploaded = uploads.map((a) => (a as { identifier: string }).identifier);
    expect([...uploaded].sort()).toEqual(identifiers);
    const [order] = await args(p, 'order_submit');
    expect(order).toEqual({
      files: [
        { identifier: uploaded[0], filename: 'talk.mp3', language: 'auto', speakers_count: -1, denoiser: 0 },
        { identifier: uploaded[1], filename: 'film.m4a', language: 'auto', speakers_count: -1, denoiser: 0 },
      ],
      orgGuid: 'p',
      folderGuid: null,
    });
  });

  it('takes dropped files up to the maximum; rejects what cannot go; a full queue hides the zone', async () => {
    const p = await openUpload({
      order_pre_check: [fail('Internal', 'generic'), ok([checked('/drop/film.mkv', { has_video: true, size_bytes: GB })])],
      order_prepare_audio: [ok({ action: 'failed', new_path: '/drop/film.mkv', new_size_bytes: null, reason: 'exit' })],
    });
    const zone = p.page.getByTestId('import-zone');
    await p.emit('window://drag-enter', { paths: ['/drop/a.mp3'], position: { x: 10, y: 10 } });
    await expect.poll(() => zone.textContent()).toBe('Отпустите файлыФайлы будут добавлены в очередь');
    await p.emit('window://drag-leave');
    await expect.poll(() => zone.textContent()).toBe('Перетащите файлы сюдаили нажмите для выбора');

    const twelve = Array.from({ length: 12 }, (_, i) => `/drop/f${i}.wav`);
    await p.emit('window://drag-enter', { paths: twelve, position: { x: 10, y: 10 } });
    await p.emit('window://drag-drop', { paths: [...twelve, '/drop/notes.txt'], position: { x: 10, y: 10 } });
    await p.page.getByText('Максимум 10 файлов одновременно').waitFor();
    await p.page.getByText('Формат не поддерживается: notes.txt').waitFor();
    // The failed pre-check: its error, and every new file is not recognised.
    await p.page.getByText('Произошла ошибка. Попробуйте позже').waitFor();
    await expect.poll(() => rows(p).count()).toBe(10);
    await expect.poll(() => p.page.locator('[data-testid="import-row"][data-status="rejected_probe"]').count()).toBe(10);
    expect(await zone.count()).toBe(0);
    expect((await args(p, 'order_pre_check'))[0]).toEqual({ paths: twelve.slice(0, 10) });

    await rowOf(p, 'f0.wav').getByRole('button', { name: 'Убрать файл' }).click();
    await expect.poll(() => zone.textContent()).toBe('Перетащите файлы сюдаили нажмите для выбора · осталось 1 мест');
    await p.emit('window://drag-drop', { paths: ['/drop/film.mkv'], position: { x: 10, y: 10 } });
    await expect.poll(() => stateOf(p, 'film.mkv')).toBe('не удалось извлечь звук, а файл больше 1,5 ГБ');
    expect(await args(p, 'order_upload_file')).toEqual([]);
    expect(await p.page.getByTestId('import-summary').textContent()).toBe('0/10 файлов загружено');
  });

  it('a failed upload can go again; an upload older than 250 minutes blocks the order until it is sent again', async () => {
    const p = await openUpload(
      {
        'plugin:dialog|open': [ok('/home/u/talk.mp3')],
        order_pre_check: [ok([checked('/home/u/talk.mp3')])],
        order_upload_file: [fail('Network', 'generic'), ok(null)],
        order_estimate_duration: [ok({ items: [] })],
      },
      { clock: true },
    );
    // Time stands still: every look moves it a little so the page's timers run.
    const until = <T>(look: () => Promise<T>) =>
      expect.poll(async () => {
        await p.page.clock.runFor(20);
        return look();
      });
    const visible = (text: string) => p.page.getByText(text).isVisible();
    await p.page.getByTestId('import-zone').click();
    await until(() => visible('Не удалось загрузить файл «talk.mp3»')).toBe(true);
    await until(() => stateOf(p, 'talk.mp3')).toBe('ошибка');
    await rowOf(p, 'talk.mp3').getByRole('button', { name: 'Повторить загрузку' }).click();
    await until(() => stateOf(p, 'talk.mp3')).toBe('✓');
    const submit = p.page.getByRole('button', { name: 'Начать обработку · 10 мин 00 сек' });
    await until(() => submit.isVisible()).toBe(true);
    // The balance covers it: no note, no block.
    expect(await p.page.getByTestId('import-gate').count()).toBe(0);
    const first = (await args(p, 'order_upload_file'))[1] as { identifier: string };

    await p.page.clock.runFor(251 * 60_000);
    await until(() => stateOf(p, 'talk.mp3')).toBe('истёк срок загрузки');
    expect(await p.page.getByTestId('import-gate').textContent()).toBe(
      'У некоторых файлов истёк срок загрузкиПовторите их загрузку, чтобы продолжить.',
    );
    expect(await p.page.getByTestId('import-submit').count()).toBe(0);

    await rowOf(p, 'talk.mp3').getByRole('button', { name: 'Повторить загрузку' }).click();
    await until(async () => (await args(p, 'order_upload_file')).length).toBe(3);
    const again = (await args(p, 'order_upload_file'))[2] as { identifier: string };
    expect(again.identifier).not.toBe(first.identifier);
    expect(await args(p, 'order_pre_check')).toHaveLength(2);
    await until(() => submit.isVisible()).toBe(true);
  });
});
