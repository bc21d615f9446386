// The recording controller's stop and start against a scripted command channel.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandError } from '../../shared/command';
import { useBillingGate } from '../stores/billingGate';
import { useRecording } from '../stores/recording';
import { useSession } from '../stores/session';
import { useUpdate } from '../stores/update';
import { useView } from '../stores/view';
import { useWorkspace } from '../stores/workspace';

const toasts = vi.hoisted(() => ({ warning: vi.fn(), error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock('sonner', () => ({ toast: Object.assign(vi.fn(), toasts) }));

const controller = await import('./controller');

let answers: Record<string, unknown[]>;
let calls: Array<{ cmd: string; args: unknown }>;

const err = (code: string, params: Record<string, string> = {}): CommandError => ({ kind: 'Api', code, params, message: code });
const rejects = (e: CommandError) => ({ reject: e });

beforeEach(() => {
  vi.useFakeTimers({ now: new Date(2026, 2, 5, 14, 7) });
  answers = {};
  calls = [];
  (globalThis as Record<string, unknown>).window = {
    __MK__: {
      invoke: (cmd: string, args: unknown) => {
        calls.push({ cmd, args });
        const queue = answers[cmd];
        const reply = (queue && queue.length > 1 ? queue.shift() : queue?.[0]) as { reject?: CommandError } | undefined;
        if (reply && typeof reply === 'object' && 'reject' in reply) return Promise.reject(reply.reject);
        return Promise.resolve(reply ?? null);
      },
    },
  };
  useSession.setState({ sessionExpired: false });
  useRecording.getState().reset();
  useRecording.setState({ target: null, pendingTarget: null });
  useUpdate.setState({ phase: 'idle', deferredDraftId: null });
  useView.setState({ mainView: 'recording', viewStack: [], selectedDraftId: null });
  useWorkspace.setState({ activeOrgGuid: 'org-a', activeOrgName: 'A', listScope: { kind: 'all' } });
  useBillingGate.getState().reset();
  for (const fn of Object.values(toasts)) fn.mockReset();
});

afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as Record<string, unknown>).window;
});

const called = (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const TOPIC_OPTS = { topic: 'Mirekoda_2026-03-05_14-07', language: 'auto', speakers_count: -1, denoiser: 0 };

describe('stop step', () => {
  const rows: Array<{ name: string; expired: boolean; submit: boolean; sentSubmit: boolean; view: string }> = [
    { name: 'submitting shows the target folder in its workspace', expired: false, submit: true, sentSubmit: true, view: 'list' },
    { name: 'an expired session only saves, and the draft opens', expired: true, submit: true, sentSubmit: false, view: 'draft' },
    { name: 'saving only opens the draft', expired: false, submit: false, sentSubmit: false, view: 'draft' },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      useSession.setState({ sessionExpired: row.expired });
      useRecording.setState({ status: 'recording', recordingId: 'r-1', durationMs: 61_600, sizeBytes: 1024 ** 2, target: { orgGuid: 'org-b', folderGuid: 'f-1' } });
      answers.recording_stop = ['d-1'];
      expect(await controller.confirmStop(controller.defaultSaveOptions(), row.submit)).toBe('d-1');
      expect(called('recording_stop')).toEqual([{ id: 'r-1', saveOpts: TOPIC_OPTS, submit: row.sentSubmit }]);
      expect(useRecording.getState()).toMatchObject({ status: 'idle', recordingId: null });
      expect(useUpdate.getState().deferredDraftId).toBe('d-1');
      expect(useView.getState().mainView).toBe(row.view);
      if (row.view === 'list') {
        expect(useWorkspace.getState().activeOrgGuid).toBe('org-b');
        expect(useWorkspace.getState().listScope).toEqual({ kind: 'folder', folderGuid: 'f-1' });
      } else expect(useView.getState().selectedDraftId).toBe('d-1');
    });
  }

  it('without a stored id asks the core; with none there, nothing happens', async () => {
    answers.recording_get_overlay_state = [{ status: 'stopped', recording_id: 'r-9' }, rejects(err('recording.not_active'))];
    answers.recording_stop = ['d-9'];
    expect(await controller.confirmStop(controller.defaultSaveOptions(), false)).toBe('d-9');
    expect(called('recording_stop')).toEqual([{ id: 'r-9', saveOpts: TOPIC_OPTS, submit: false }]);
    expect(await controller.confirmStop(controller.defaultSaveOptions(), false)).toBeNull();
    expect(called('recording_stop')).toHaveLength(1);
  });

  it('one stop at a time: a second request joins the first', async () => {
    useRecording.setState({ status: 'recording', recordingId: 'r-1' });
    answers.recording_stop = ['d-1'];
    const [a, b] = await Promise.all([
      controller.confirmStop(controller.defaultSaveOptions(), true),
      controller.confirmStop(controller.defaultSaveOptions(), true),
    ]);
    expect([a, b]).toEqual(['d-1', 'd-1']);
    expect(called('recording_stop')).toHaveLength(1);
  });

  it('the finishing step shows its text once a draft came back, and the error when it fails', async () => {
    useRecording.setState({ status: 'recording', recordingId: 'r-1' });
    answers.recording_stop = ['d-1'];
    await controller.finishRecording({ submit: true, text: 'готово', level: 'warning' });
    expect(toasts.warning).toHaveBeenCalledWith('готово');
    useRecording.setState({ status: 'recording', recordingId: 'r-2' });
    useView.setState({ mainView: 'list' });
    answers.recording_stop = [rejects(err('recording.save_failed'))];
    answers.recording_get_overlay_state = [{ status: 'stopped', recording_id: 'r-2' }];
    await controller.finishRecording({ submit: true, text: 'готово' });
    expect(toasts.success).not.toHaveBeenCalled();
    expect(toasts.error).toHaveBeenCalledTimes(1);
    expect(useRecording.getState().status).toBe('stopped');
    expect(useView.getState().mainView).toBe('recording');
  });
});

describe('start', () => {
  const opts = { source: 'panel', include_mic: true, system_device_id: 's', mic_device_id: 'm' };

  it('records into the pending target, else the active workspace, and clears the pending one', async () => {
    answers.recording_start = ['r-1'];
    useRecording.setState({ pendingTarget: { orgGuid: 'org-b', folderGuid: 'f-2' } });
    expect(await controller.startRecording(opts)).toBe('started');
    useRecording.getState().reset();
    expect(await controller.startRecording(opts)).toBe('started');
    expect(called('recording_start').map((a) => (a as { opts: Record<string, unknown> }).opts)).toEqual([
      { ...opts, target_org_guid: 'org-b', target_folder_guid: 'f-2' },
      { ...opts, target_org_guid: 'org-a', target_folder_guid: null },
    ]);
    expect(useRecording.getState()).toMatchObject({ status: 'recording', recordingId: 'r-1', pendingTarget: null });
  });

  it('a cooldown refusal stores its end and opens the dialog', async () => {
    answers.recording_start = [rejects(err('recording.cooldown', { remaining_ms: '90000' }))];
    expect(await controller.startRecording(opts)).toBe('cooldown');
    expect(useBillingGate.getState()).toMatchObject({ cooldownOpen: true, cooldownTrigger: 'modal', cooldownUntilMs: Date.now() + 90_000 });
    expect(useRecording.getState().status).toBe('idle');
  });

  const phases: Array<{ phase: 'downloading' | 'installing' | 'installed' | 'available'; refused: boolean }> = [
    { phase: 'downloading', refused: true },
    { phase: 'installing', refused: true },
    { phase: 'installed', refused: true },
    { phase: 'available', refused: false },
  ];
  for (const row of phases) {
    it(`update ${row.phase}: ${row.refused ? 'refused with the warning' : 'starts'}`, async () => {
      useUpdate.setState({ phase: row.phase });
      answers.recording_start = ['r-1'];
      expect(await controller.startRecording(opts)).toBe(row.refused ? 'refused' : 'started');
      expect(called('recording_start')).toHaveLength(row.refused ? 0 : 1);
      if (row.refused) expect(toasts.warning).toHaveBeenCalledWith('Идёт обновление приложения. Начать запись можно будет после перезапуска.');
    });
  }
});
