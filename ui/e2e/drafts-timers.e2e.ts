// The drafts' timers: stalled uploads failed once, network failures retried on their back-off,
// processing orders settled with a limit, and drafts linked to the recordings list.
import { describe, expect, it } from 'vitest';
import { args, draft, ok, openLocal, row, start } from './draftPages';

describe('drafts timers', () => {
  it('reports a stalled upload once, after 3 minutes without progress', async () => {
    const drafts = [draft('u1', { status: 'uploading' })];
    const p = await openLocal({ drafts_check_stale: [ok(drafts)], drafts_list: [ok(drafts)] }, { clock: true });
    await row(p, 'u1').waitFor();
    // A progress at 60 s moves the clock; the first sight was the tick at 30 s.
    await p.page.clock.runFor(60_000);
    await p.emit('upload-progress', { draft_id: 'u1', chunks_uploaded: 1, total_chunks: 10 });
    await p.page.clock.runFor(180_000);
    expect(await args(p, 'drafts_fail_stalled_upload')).toEqual([]);
    await p.page.clock.runFor(30_000);
    await expect.poll(() => args(p, 'drafts_fail_stalled_upload')).toEqual([{ id: 'u1' }]);
    await p.page.clock.runFor(600_000);
    expect(await args(p, 'drafts_fail_stalled_upload')).toEqual([{ id: 'u1' }]);
  });

  it('retries a draft failed for the network on its back-off and at once when the network returns', async () => {
    const drafts = [draft('n1', { status: 'failed', error_code: 'network' })];
    const p = await openLocal({ drafts_check_stale: [ok(drafts)], drafts_list: [ok(drafts)] }, { clock: true });
    await row(p, 'n1').waitFor();
    await p.page.clock.runFor(60_000);
    expect(await args(p, 'drafts_retry_upload')).toEqual([]);
    await p.page.clock.runFor(30_000);
    await expect.poll(() => args(p, 'drafts_retry_upload')).toHaveLength(1);
    await p.page.clock.runFor(90_000);
    expect(await args(p, 'drafts_retry_upload')).toHaveLength(1);
    await p.page.clock.runFor(30_000);
    await expect.poll(() => args(p, 'drafts_retry_upload')).toHaveLength(2);
    await p.page.evaluate(() => window.dispatchEvent(new Event('online')));
    await expect.poll(() => args(p, 'drafts_retry_upload')).toHaveLength(3);
    expect((await args(p, 'drafts_retry_upload'))[2]).toEqual({ id: 'n1', targetOrgGuid: null, targetFolderGuid: null });
  });

  it('asks the core to settle an order six times, then stops', async () => {
    const drafts = [draft('f1', { status: 'failed', order_code: 'ord-1', error_code: 'upload_interrupted' })];
    const p = await openLocal(
      { drafts_check_stale: [ok(drafts)], drafts_list: [ok(drafts)], drafts_resolve_processing: [ok(0)] },
      { clock: true },
    );
    await row(p, 'f1').waitFor();
    // Between the calls: 1.5, 3, 6, 12, 15 and 15 s.
    await p.page.clock.runFor(1_000);
    expect(await p.calls('drafts_resolve_processing')).toHaveLength(0);
    await expect
      .poll(
        async () => {
          await p.page.clock.runFor(5_000);
          return (await p.calls('drafts_resolve_processing')).length;
        },
        { timeout: 15_000 },
      )
      .toBe(6);
    await p.page.clock.runFor(120_000);
    expect(await p.calls('drafts_resolve_processing')).toHaveLength(6);
  });

  it('a processing draft is linked to its recording when the list loads; a title alone links nothing', async () => {
    const drafts = [
      draft('p1', { topic: 'Планёрка', status: 'processing', order_code: 'ord-1' }),
      draft('p2', { topic: 'Итоги', status: 'processing', order_code: 'ord-2' }),
    ];
    const p = await start({
      drafts_check_stale: [ok(drafts)],
      drafts_list: [ok(drafts)],
      conferences_list: [
        ok({
          items: [
            { id: 5, status: 2, draft_id: 'p1-2', topic: 'Планёрка', conference: { guid: 'conf-9', topic: 'Планёрка' } },
            // Someone else's recording of the same name in a team workspace.
            { id: 6, status: 2, topic: 'Итоги', conference: { guid: 'conf-other', topic: 'Итоги' } },
          ],
          total_count: 2,
        }),
      ],
    });
    await expect.poll(async () => (await p.calls('busy_begin')).map((c) => c.args)).toContainEqual({ kind: 'draft_sync', ttlSecs: null });
    // The pass's entry ends once every link of it is made.
    await expect.poll(() => args(p, 'busy_end')).toContainEqual({ id: 1 });
    expect(await args(p, 'drafts_link_conference')).toEqual([
      { draftId: 'p1', conferenceGuid: 'conf-9', conferenceStatus: 2, decliningReasonCode: null, topic: 'Планёрка' },
    ]);
  });
});

describe('processing events', () => {
  it('a status clears the draft progress and rereads the list', async () => {
    const uploading = [draft('u1', { status: 'uploading' })];
    const p = await openLocal({ drafts_check_stale: [ok(uploading)], drafts_list: [ok(uploading)] });
    await p.emit('upload-progress', { draft_id: 'u1', chunks_uploaded: 5, total_chunks: 10 });
    await row(p, 'u1').getByText('загрузка 50%').waitFor();
    const before = (await p.calls('drafts_list')).length;
    await p.emit('processing-status', { draft_id: 'u1', status: 'failed', order_code: null, error_code: 'upload_interrupted' });
    await expect.poll(async () => (await p.calls('drafts_list')).length).toBe(before + 1);
    // The core still says uploading: the row starts again from nothing.
    await row(p, 'u1').getByText('загрузка 0%').waitFor();
    await p.answer('drafts_list', ok([draft('u1', { status: 'processing', order_code: 'ord-1' })]));
    await p.emit('processing-status', { draft_id: 'u1', status: 'processing', order_code: 'ord-1', error_code: null });
    await row(p, 'u1').getByText('отправлена, обрабатывается').waitFor();
  });
});
