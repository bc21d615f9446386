// The import queue runner: the pre-check of new files, the extraction of a video's sound, the
// uploads three at a time, the estimate and the order, with their toasts and analytics.
import { toast } from 'sonner';
import { command, normalizeError } from '../../shared/command';
import { i18n } from '../../shared/i18n';
import { openDialog } from '../../shared/plugins';
import { track } from '../app/analytics';
import { queryClient } from '../app/queryClient';
import { toastError } from '../app/toasts';
import { useView } from '../stores/view';
import { useWorkspace } from '../stores/workspace';
import {
  ACCEPTED_EXTENSIONS,
  type Charge,
  type ImportFile,
  MAX_FILES,
  afterEstimate,
  afterExtraction,
  afterPreCheck,
  chunkPercent,
  estimateTrigger,
  identifiersKey,
  newFile,
  orderFiles,
  orderProcessedProps,
  planAdd,
  readEstimate,
  readExtraction,
  readPreCheck,
  retryKind,
  uploadsToStart,
} from './rules';
import { useImport } from './store';

const t = (key: string, options: Record<string, unknown> = {}) => i18n.t(key, { ns: 'upload', ...options });

const warn = (what: string) => (failure: unknown) =>
  console.warn(`[import] ${what} failed: ${normalizeError(failure).message}`);

/** A random UUID; works where `crypto.randomUUID` is missing (a page that is not a secure context). */
export function randomUuid(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// Answers that arrive after the queue was cleared belong to nobody.
let generation = 0;

const fileOf = (id: string) => useImport.getState().files.find((f) => f.id === id);

/** The file as it was when the work on it began, still in the state that work expects. */
function still(f: ImportFile, status: ImportFile['status'], gen: number): ImportFile | null {
  if (gen !== generation) return null;
  const current = fileOf(f.id);
  return current && current.identifier === f.identifier && current.status === status ? current : null;
}

function cleanup(path: string): void {
  command('order_cleanup_extract', { path }).catch(warn('order_cleanup_extract'));
}

const extracted = (f: ImportFile) => f.upload_path !== f.path;

/** Empties the queue (a user change); the extracted copies go with it. */
export function resetQueue(): void {
  generation += 1;
  for (const f of useImport.getState().files) if (extracted(f)) cleanup(f.upload_path);
  useImport.getState().reset();
}

/** Takes the paths the dialog or a drop gave: refusals and the maximum are told in toasts. */
export async function addPaths(raw: unknown): Promise<void> {
  const paths = Array.isArray(raw) ? raw.filter((p): p is string => typeof p === 'string') : typeof raw === 'string' ? [raw] : [];
  const plan = planAdd(useImport.getState().files, paths);
  if (plan.unsupported.length > 0) toast.error(t('unsupported', { name: plan.unsupported.join(', ') }));
  if (plan.overflow) toast.warning(t('max_files', { max: MAX_FILES }));
  if (plan.paths.length === 0) return;
  const files = plan.paths.map((p) => newFile(p, randomUuid(), randomUuid()));
  useImport.getState().add(files);
  await preCheck(files);
}

/** The file dialog: several audio or video files. */
export async function pickFiles(): Promise<void> {
  let picked: unknown;
  try {
    picked = await openDialog({ multiple: true, filters: [{ name: 'Audio/Video', extensions: [...ACCEPTED_EXTENSIONS] }] });
  } catch (failure) {
    toastError(failure);
    return;
  }
  if (picked) await addPaths(picked);
}

async function preCheck(files: ImportFile[]): Promise<void> {
  const gen = generation;
  let raw: unknown;
  try {
    raw = await command('order_pre_check', { paths: files.map((f) => f.path) });
  } catch (failure) {
    if (gen !== generation) return;
    toastError(failure);
    for (const f of files) if (still(f, 'pre_checking', gen)) useImport.getState().patchFile(f.id, { status: 'rejected_probe' });
    advance();
    return;
  }
  const results = readPreCheck(raw);
  for (const r of results) {
    if (r.probe_fail_reason) track('file_probe_failed', { reason: r.probe_fail_reason, exit_code: r.probe_exit_code });
  }
  files.forEach((f, i) => {
    const current = still(f, 'pre_checking', gen);
    if (!current) return;
    const result = results[i]?.path === f.path ? results[i] : results.find((r) => r.path === f.path);
    const next = afterPreCheck(current, result);
    useImport.getState().replaceFile(next);
    if (next.status === 'extracting') void extract(next);
  });
  advance();
}

async function extract(f: ImportFile): Promise<void> {
  const gen = generation;
  let answer: ReturnType<typeof readExtraction> | null = null;
  try {
    answer = readExtraction(await command('order_prepare_audio', { path: f.path }));
  } catch (failure) {
    warn('order_prepare_audio')(failure);
  }
  if (answer?.action === 'failed') track('audio_extract_failed', { reason: answer.reason ?? 'unknown' });
  const current = still(f, 'extracting', gen);
  if (!current) {
    // The file left the queue while its sound was being made.
    if (answer?.action === 'extracted' && answer.new_path) cleanup(answer.new_path);
    return;
  }
  const { file, cleanup: gone } = afterExtraction(current, answer);
  useImport.getState().replaceFile(file);
  if (gone) cleanup(gone);
  advance();
}

async function upload(f: ImportFile): Promise<void> {
  const gen = generation;
  useImport.getState().patchFile(f.id, { status: 'uploading', progress: 0 });
  try {
    await command('order_upload_file', { id: f.id, path: f.upload_path, identifier: f.identifier, filename: f.filename });
    if (!still(f, 'uploading', gen)) return;
    useImport.getState().patchFile(f.id, { status: 'done', progress: 100, last_chunk_at: Date.now() });
  } catch (failure) {
    if (!still(f, 'uploading', gen)) return;
    if (normalizeError(failure).code !== 'cancelled') toast.error(t('upload_failed', { name: f.filename }));
    useImport.getState().patchFile(f.id, { status: 'error' });
  }
  advance();
}

async function estimate(identifiers: string[]): Promise<void> {
  const gen = generation;
  useImport.getState().patch({ estimating: true });
  let raw: unknown;
  try {
    raw = await command('order_estimate_duration', { identifiers });
  } catch (failure) {
    if (gen !== generation) return;
    // The next change of the queue tries again.
    useImport.getState().patch({ estimating: false });
    toastError(failure);
    return;
  }
  if (gen !== generation) return;
  const items = readEstimate(raw);
  const files = useImport.getState().files.map((f) => (identifiers.includes(f.identifier) ? afterEstimate(f, items) : f));
  // The files this estimate covered that are still done: a file done meanwhile differs and runs another.
  const covered = files.filter((f) => f.status === 'done' && identifiers.includes(f.identifier)).map((f) => f.identifier);
  useImport.getState().setFiles(files);
  useImport.getState().patch({ estimating: false, lastEstimateKey: identifiersKey(covered) });
  advance();
}

/** After every change of the queue: queued files start while fewer than three upload; the estimate follows. */
export function advance(): void {
  for (const f of uploadsToStart(useImport.getState().files)) void upload(f);
  const s = useImport.getState();
  if (s.estimating) return;
  const identifiers = estimateTrigger(s.files, s.lastEstimateKey);
  if (identifiers) void estimate(identifiers);
}

export interface ImportProgress {
  id?: string;
  chunks_uploaded?: number;
  total_chunks?: number;
}

export function onUploadProgress(p: ImportProgress | null | undefined, now = Date.now()): void {
  if (!p || typeof p.id !== 'string') return;
  const f = fileOf(p.id);
  if (!f || f.status !== 'uploading') return;
  useImport.getState().patchFile(f.id, {
    progress: chunkPercent(Number(p.chunks_uploaded) || 0, Number(p.total_chunks) || 0),
    last_chunk_at: now,
  });
}

/** "Повторить загрузку": a failed upload goes back to the queue; an expired one starts over under a new name. */
export async function retryFile(id: string, now = Date.now()): Promise<void> {
  const f = fileOf(id);
  if (!f) return;
  const kind = retryKind(f, now);
  if (kind === 'upload') {
    useImport.getState().patchFile(id, { status: 'queued', progress: 0 });
    advance();
  } else if (kind === 'recheck') {
    if (extracted(f)) cleanup(f.upload_path);
    const fresh = { ...newFile(f.path, f.id, randomUuid()) };
    useImport.getState().replaceFile(fresh);
    await preCheck([fresh]);
  }
}

/** "Убрать файл": the file leaves the queue with its extracted copy. */
export function removeFile(id: string): void {
  const f = fileOf(id);
  if (!f) return;
  useImport.getState().remove(id);
  if (extracted(f)) cleanup(f.upload_path);
  advance();
}

export interface SubmitTarget {
  guid: string;
  name: string;
}

const INVALIDATED = ['organizations', 'subscription', 'conferences', 'organization', 'folders'];
export const REFRESH_AFTER_SUBMIT_MS: readonly number[] = [2_000, 5_000, 10_000];

function invalidateAfterSubmit(): void {
  const run = () => {
    for (const key of INVALIDATED) void queryClient.invalidateQueries({ queryKey: [key] });
  };
  run();
  for (const ms of REFRESH_AFTER_SUBMIT_MS) setTimeout(run, ms);
}

/** Sends the done files as one order into the target; true when it was made. */
export async function submit(target: SubmitTarget, charge: Charge): Promise<boolean> {
  const s = useImport.getState();
  const files = orderFiles(s.files);
  if (s.submitting || files.length === 0) return false;
  const gen = generation;
  s.patch({ submitting: true });
  let code: unknown;
  try {
    code = await (command('order_submit', { files, orgGuid: target.guid, folderGuid: null }) as Promise<string>);
  } catch (failure) {
    if (gen === generation) useImport.getState().patch({ submitting: false });
    toastError(failure);
    return false;
  }
  track('order_processed', orderProcessedProps(typeof code === 'string' ? code : null, files.length, charge));
  toast.success(t('sent_title'), { description: t('sent_text', { section: t('sent_section') }) });
  if (gen === generation) resetQueue();
  const ws = useWorkspace.getState();
  if (ws.activeOrgGuid !== target.guid) ws.setActive(target.guid, target.name);
  useWorkspace.getState().setScope({ kind: 'all' });
  useView.getState().setView('list');
  invalidateAfterSubmit();
  return true;
}
